// Finding the script server by DNS-SD browsing in the domain "local.".
#pragma once

#include <string>
#include <vector>

#include "platform/dnssd.h"
#include "platform/plist.h"
#include "platform/settings_keys.h"

// Browses for service type s for up to timeout seconds and resolves the first
// service reported. 0 with addressString (dotted IPv4) and port set; -5 when
// no IPv4 address and port were obtained (nothing reported in time, or the
// first service's resolve failed or gave no IPv4 address); the browser's
// error (low 16 bits, e.g. -26 when no avahi-daemon answers) when the search
// cannot start; -1 when DNS-SD cannot be loaded at all. The outputs are
// cleared on every failure.
//
// allowed is the value of the setting "service addresses" (where a
// discovered script server may be: a string or an array of strings, each an
// IPv4 address or a network "a.b.c.d/n"), or null when it is absent.
// When it is given, a service that does not resolve to an IPv4 address in
// it is skipped with a debug line and browsing goes on for the next one,
// within the same time limits (-5 when none qualifies in time); a value that
// is not a list of addresses and networks fails the request with -1 and a
// debug line before anything is browsed.
int GetService(const std::string& s, double timeout, std::string& addressString, int& port,
               PlistRef allowed = nullptr);

// The result of resolving one service, filled in by MyResolveCallback.
struct addrport {
  std::string addressString;  // dotted IPv4; empty until found
  int port = 0;               // host byte order; 0 until found
  // Where the service may be; null: anywhere. Borrowed from GetService.
  const std::vector<dnssd::IPv4Network>* allowed = nullptr;
};

// The browse callback; info is the addrport being filled. A report with a
// service resolves it (ResolveService) and ends the browse, unless the
// addrport lists the allowed addresses and the service is not at one of
// them: then it is skipped and the browse goes on. A report without a
// service is ignored.
void myCFNetServiceBrowserClientCallBack(dnssd::Browser* browser, unsigned flags,
                                         dnssd::Service* service, const dnssd::Error* error,
                                         void* info);
// Resolves one service into ad, waiting up to 5 seconds: 0, or -4 when the
// resolve cannot start.
int ResolveService(dnssd::Service* service, addrport& ad);
// The resolve callback; info is the addrport.
void MyResolveCallback(dnssd::Service* service, const dnssd::Error* error, void* info);
