// DNS-SD service browsing and resolving, on Avahi.
//
// The Avahi client library (and the D-Bus library under it) is not linked
// into the gateway: it lives in a small shared module of ours,
// libcgirelay_dnssd.so, which is loaded with dlopen the first time a browser
// is created, that is only for requests whose settings name a "service".
// Ordinary requests never map either library.
//
// The model is a browser and its services, with callbacks delivered on the
// calling thread by its run loop: ScheduleWithRunLoop makes the reports a
// source of the run loop in one mode, RunLoopRunInMode in that mode delivers
// them, and a callback ends the run with RunLoopStop. Runs nest, and a stop
// ends the innermost one. A browser or service is never called back while
// its own callback is still running: a report that arrives meanwhile waits
// until it has returned.
//
// The daemon is reached from a thread of the module's own, so that a frozen
// avahi-daemon or D-Bus cannot hold the caller: every call below returns by
// the browser's deadline (the limit given to BrowserCreate) at the latest,
// and at once when the request is ending (platform/request_ending.h): every
// wait of the caller's thread is a run of the run loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dnssd {

struct Browser;
struct Service;

// Error domains of Error::domain.
inline constexpr long kErrorDomainNone = 0;
// error is an errno value or -1 for a local failure (for instance the module
// or the Avahi library could not be loaded).
inline constexpr long kErrorDomainPosix = 1;
// error is an Avahi error code (negative, AVAHI_ERR_*): -26 no daemon,
// -15 timed out, -11 invalid service type, ...
inline constexpr long kErrorDomainAvahi = 10;

struct Error {
  long domain = kErrorDomainNone;
  int error = 0;
};

// flags of a browse report.
inline constexpr unsigned kFlagMoreComing = 1;
inline constexpr unsigned kFlagRemove = 8;

// A browse report: service is the service found (borrowed from the browser,
// valid until the browser is released), or null for a report that carries
// only an error.
using BrowseCallback = void (*)(Browser* browser, unsigned flags, Service* service,
                                const Error* error, void* info);
// The end of a resolve, successful or not.
using ResolveCallback = void (*)(Service* service, const Error* error, void* info);
// Waits on the caller's thread until fd is readable (true), or until seconds
// have passed or the request is ending (false).
using WaitReadable = bool (*)(int fd, double seconds);

// The operations, as one table: the module fills it, and tests may put a fake
// one in its place (UseBackend).
struct Backend {
  // A browser whose whole life, from now on, is bounded by limitSeconds.
  // Null only when out of memory.
  Browser* (*browserCreate)(BrowseCallback callback, void* info, double limitSeconds);
  // Starts browsing for type in domain (address family IPv4 only). Waits
  // until the search has started or failed, at most until the deadline.
  // False with *error set when it cannot start; no answer by the deadline
  // gives Avahi's -15 (timed out).
  bool (*browserSearch)(Browser* browser, const char* domain, const char* type, Error* error);
  // Ends the browse (and any resolve of its services); no callback follows.
  void (*browserInvalidate)(Browser* browser);
  void (*browserRelease)(Browser* browser);
  // Sets (or, with a null callback, removes) the client of a service.
  void (*serviceSetClient)(Service* service, ResolveCallback callback, void* info);
  // Starts resolving the service's IPv4 address and port; the client's
  // callback is called when it ends, at the latest after timeoutSeconds.
  // False with *error set when the resolve cannot start.
  bool (*serviceResolve)(Service* service, double timeoutSeconds, Error* error);
  // The resolved addresses as socket addresses (raw sockaddr bytes), or null
  // when none has been resolved. Borrowed from the service.
  const std::vector<std::string>* (*serviceGetAddressing)(Service* service);
  // A descriptor that is readable when reports may be waiting for deliver.
  int (*reportFd)();
  // Delivers the first report that can be delivered now, if any, by calling
  // its browser's or service's callback. True when another one can be
  // delivered now (one that waited for that callback to return, say): the
  // descriptor does not tell of it.
  bool (*deliver)();
  // The wait the blocking calls above use for the worker's answers;
  // GetBackend gives the module a run of the gateway's run loop.
  void (*useWait)(WaitReadable wait);
};

// The backend to use: the fake set by UseBackend, else the module's, loaded
// on the first call. Null when the module or the Avahi library cannot be
// loaded, with *why telling which file and why (dlerror's text).
const Backend* GetBackend(std::string* why);

// Tests: use this table instead of the module (null: back to the module).
void UseBackend(const Backend* backend);

// Makes the reports of dns a source of the current run loop in mode:
// RunLoopRunInMode(mode, ...) then delivers them. One schedule at a time;
// scheduling again moves it.
void ScheduleWithRunLoop(const Backend* dns, const char* mode);
void UnscheduleFromRunLoop();

// Formats an IPv4 socket address (raw sockaddr bytes as in an addressing
// list) as dotted-decimal text and its port in host byte order. False, with
// the outputs untouched, for any other address family or a short address.
bool FormatIPv4(const std::string& sockaddrBytes, std::string* text, int* port);

// An IPv4 network: an address and the length of its prefix.
struct IPv4Network {
  uint32_t address = 0;  // host byte order, host bits cleared
  int prefix = 32;       // 0 to 32
};

// Reads "a.b.c.d" (that one address) or "a.b.c.d/n" (the network of its
// first n bits, n from 0 to 32; the bits after them are ignored). Only
// dotted decimal with four parts. False, with *out untouched, for any other
// text.
bool ParseIPv4Network(const std::string& text, IPv4Network* out);

// True when the dotted-decimal IPv4 address lies in net; false for text that
// is not such an address.
bool IPv4NetworkContains(const IPv4Network& net, const std::string& address);

// An IPv4 or IPv6 socket address as raw bytes, for fakes and tests:
// family 4 or 6, address text, port in host byte order. Empty on bad text.
std::string MakeSocketAddress(int family, const char* address, int port);

}  // namespace dnssd

// The symbol the module exports: its table (C linkage, looked up by dlsym).
extern "C" const dnssd::Backend* cgirelay_dnssd_backend();
