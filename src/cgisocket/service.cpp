// Service discovery: the first service of a type in "local.", resolved to
// one IPv4 address and port.
#include "cgisocket/service.h"

#include <cstdint>

#include "cgisocket/limits.h"
#include "cgitrelm/debug_log.h"

namespace {

const char* const kDomain = "local.";

}  // namespace

int GetService(const std::string& s, double timeout, std::string& addressString, int& port) {
  addressString.clear();
  port = 0;
  addrport ad;
  std::string why;
  const dnssd::Backend* dns = dnssd::GetBackend(&why);
  if (!dns) {
    dprintf("DNS-SD is not available: %s\n", why.c_str());
    return -1;
  }
  // The browse and its resolve, the connection to the daemon included, end
  // by this deadline whatever the daemon or the bus does.
  dnssd::Browser* browser =
      dns->browserCreate(myCFNetServiceBrowserClientCallBack, &ad, timeout + kResolveSeconds);
  if (!browser) {
    dprintf("DNS-SD browser not created\n");
    return -1;
  }
  dnssd::Error error;
  if (!dns->browserSearch(browser, kDomain, s.c_str(), &error)) {
    dns->browserInvalidate(browser);
    dns->browserRelease(browser);
    // Mac OS style status: the low 16 bits, signed.
    return static_cast<int16_t>(static_cast<uint32_t>(error.error) & 0xffff);
  }
  dns->run(timeout);
  dns->browserInvalidate(browser);
  dns->browserRelease(browser);
  if (ad.port == 0 || ad.addressString.empty()) return -5;
  addressString = ad.addressString;
  port = ad.port;
  return 0;
}

void myCFNetServiceBrowserClientCallBack(dnssd::Browser*, unsigned, dnssd::Service* service,
                                         const dnssd::Error*, void* info) {
  if (!service) return;
  // The first service reported ends the browse, whether or not it resolves;
  // its flags (a removal included) do not matter.
  ResolveService(service, *static_cast<addrport*>(info));
  dnssd::GetBackend(nullptr)->stop();
}

int ResolveService(dnssd::Service* service, addrport& ad) {
  const dnssd::Backend* dns = dnssd::GetBackend(nullptr);
  dns->serviceSetClient(service, MyResolveCallback, &ad);
  dnssd::Error error;
  if (!dns->serviceResolve(service, kResolveSeconds, &error)) {
    dns->serviceSetClient(service, nullptr, nullptr);
    dprintf("CFNetServiceResolve returned (domain = %d, error = %ld)\n",
            static_cast<int>(error.domain), static_cast<long>(error.error));
    return -4;
  }
  dns->run(kResolveSeconds);
  dns->serviceSetClient(service, nullptr, nullptr);
  return 0;
}

void MyResolveCallback(dnssd::Service* service, const dnssd::Error*, void* info) {
  dprintf("MyResolveCallback\n");
  const dnssd::Backend* dns = dnssd::GetBackend(nullptr);
  auto* ad = static_cast<addrport*>(info);
  // Only the first address counts, and only if it is IPv4.
  const std::vector<std::string>* addresses = dns->serviceGetAddressing(service);
  if (addresses && !addresses->empty()) {
    std::string text;
    int p = 0;
    if (dnssd::FormatIPv4(addresses->front(), &text, &p)) {
      ad->addressString = text;
      ad->port = p;
    }
  }
  dns->stop();
}
