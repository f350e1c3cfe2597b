// Finding the script server by DNS-SD browsing in the domain "local.".
#pragma once

#include <string>

#include "platform/dnssd.h"

// Browses for service type s for up to timeout seconds and resolves the first
// service reported. 0 with addressString (dotted IPv4) and port set; -5 when
// no IPv4 address and port were obtained (nothing reported in time, or the
// first service's resolve failed or gave no IPv4 address); the browser's
// error (low 16 bits, e.g. -26 when no avahi-daemon answers) when the search
// cannot start; -1 when DNS-SD cannot be loaded at all. The outputs are
// cleared on every failure.
int GetService(const std::string& s, double timeout, std::string& addressString, int& port);

// The result of resolving one service, filled in by MyResolveCallback.
struct addrport {
  std::string addressString;  // dotted IPv4; empty until found
  int port = 0;               // host byte order; 0 until found
};

// The browse callback; info is the addrport being filled. A report with a
// service resolves it (ResolveService) and ends the browse; one without a
// service is ignored.
void myCFNetServiceBrowserClientCallBack(dnssd::Browser* browser, unsigned flags,
                                         dnssd::Service* service, const dnssd::Error* error,
                                         void* info);
// Resolves one service into ad, waiting up to 5 seconds: 0, or -4 when the
// resolve cannot start.
int ResolveService(dnssd::Service* service, addrport& ad);
// The resolve callback; info is the addrport.
void MyResolveCallback(dnssd::Service* service, const dnssd::Error* error, void* info);
