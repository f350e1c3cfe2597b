// Loads the DNS-SD module on demand; socket-address helpers.
#include "platform/dnssd.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <cstring>

#include "platform/dynamic_twin.h"
#include "platform/run_loop.h"

namespace dnssd {
namespace {

constexpr const char* kModuleName = "libcgirelay_dnssd.so";

const Backend* gFake = nullptr;
const Backend* gLoaded = nullptr;

// The worker's answers are waited for in a mode of their own: nothing else
// runs meanwhile, and the run ends when the request is ending.
constexpr const char* kAnswerMode = "cgirelay.dnssd.answer";

bool WaitOnRunLoop(int fd, double seconds) {
  RunLoopSource source;
  source.fd = fd;
  source.events = POLLIN;
  source.mode = kAnswerMode;
  source.callback = [](int, short, void*) { RunLoopStop(); };
  RunLoopAddSource(&source);
  const int result = RunLoopRunInMode(kAnswerMode, seconds);
  RunLoopRemoveSource(&source);
  return result == kRunLoopRunStopped;
}

// The reports' source while scheduled.
RunLoopSource gReports;
const Backend* gScheduled = nullptr;

void OnReports(int, short, void*) {
  if (gScheduled && gScheduled->deliver()) RunLoopSignal(&gReports);
}

}  // namespace

const Backend* GetBackend(std::string* why) {
  if (gFake) return gFake;
  if (gLoaded) return gLoaded;
  if (twin::Static()) {
    // The static program loads no module; a request that names a service
    // was handed to the dynamic twin at start-up, unless it could not be run.
    if (why) *why = std::string(kModuleName) + ": not loaded by a statically linked program";
    return nullptr;
  }
  std::string errors;
  for (const std::string& path : twin::Candidates(kModuleName)) {
    if (access(path.c_str(), F_OK) != 0) {
      errors += path + ": not found; ";
      continue;
    }
    // Never closed: the Avahi and D-Bus libraries do not support unloading
    // while their threads or atexit handlers may still run.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = dlerror();
      errors += e ? e : path + ": cannot be loaded";
      // A module that exists but cannot be loaded (typically the Avahi
      // client library is missing) is the answer; do not try an older copy.
      break;
    }
    using Entry = const Backend* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(h, "cgirelay_dnssd_backend"));
    if (!entry) {
      errors += path + ": no entry point cgirelay_dnssd_backend";
      break;
    }
    gLoaded = entry();
    gLoaded->useWait(WaitOnRunLoop);
    return gLoaded;
  }
  if (why) {
    if (errors.size() >= 2 && errors.compare(errors.size() - 2, 2, "; ") == 0) {
      errors.resize(errors.size() - 2);
    }
    *why = errors;
  }
  return nullptr;
}

void UseBackend(const Backend* backend) { gFake = backend; }

void ScheduleWithRunLoop(const Backend* dns, const char* mode) {
  UnscheduleFromRunLoop();
  gScheduled = dns;
  gReports = RunLoopSource{};
  gReports.fd = dns->reportFd();
  gReports.events = POLLIN;
  gReports.mode = mode;
  gReports.callback = OnReports;
  // Reports may be waiting already.
  gReports.signalled = true;
  RunLoopAddSource(&gReports);
}

void UnscheduleFromRunLoop() {
  RunLoopRemoveSource(&gReports);
  gScheduled = nullptr;
}

bool FormatIPv4(const std::string& bytes, std::string* text, int* port) {
  sockaddr_in sin;
  if (bytes.size() < sizeof sin) return false;
  std::memcpy(&sin, bytes.data(), sizeof sin);
  if (sin.sin_family != AF_INET) return false;
  char buf[1024];
  if (!inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf)) return false;
  *text = buf;
  *port = ntohs(sin.sin_port);
  return true;
}

namespace {

uint32_t PrefixMask(int prefix) {
  return prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
}

}  // namespace

bool ParseIPv4Network(const std::string& text, IPv4Network* out) {
  size_t slash = text.find('/');
  std::string address = text.substr(0, slash);
  int prefix = 32;
  if (slash != std::string::npos) {
    std::string digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 2 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    prefix = std::stoi(digits);
    if (prefix > 32) return false;
  }
  in_addr a;
  // inet_pton takes four decimal parts only (no shorter forms, no octal).
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  out->address = ntohl(a.s_addr) & PrefixMask(prefix);
  out->prefix = prefix;
  return true;
}

bool IPv4NetworkContains(const IPv4Network& net, const std::string& address) {
  in_addr a;
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) & PrefixMask(net.prefix)) == net.address;
}

std::string MakeSocketAddress(int family, const char* address, int port) {
  if (family == 4) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &sin.sin_addr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(&sin), sizeof sin);
  }
  if (family == 6) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, address, &sin6.sin6_addr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(&sin6), sizeof sin6);
  }
  return {};
}

}  // namespace dnssd
