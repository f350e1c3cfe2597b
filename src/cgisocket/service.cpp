// Service discovery: the first service of a type in "local.", resolved to
// one IPv4 address and port.
#include "cgisocket/service.h"

#include <cstdint>

#include "cgisocket/limits.h"
#include "platform/debug_log.h"
#include "platform/run_loop.h"

namespace {

const char* const kDomain = "local.";
// The private run-loop mode of discovery: while it waits, only its reports
// are delivered. A request that is ending ends its runs as their time limits
// would: nothing found (-5).
const char* const kDiscoveryMode = "dum";

// Reads the allowed addresses (a string or an array of strings). False, with
// a debug line, when the value or one of its entries is anything else.
bool ReadAllowed(PlistRef value, std::vector<dnssd::IPv4Network>* out) {
  std::vector<PlistRef> items;
  if (PlistGetType(value) == PlistType::kArray) {
    for (size_t i = 0, n = PlistArraySize(value); i < n; ++i) items.push_back(PlistArrayGet(value, i));
  } else {
    items.push_back(value);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    std::string text;
    dnssd::IPv4Network net;
    if (!PlistGetString(items[i], &text) || !dnssd::ParseIPv4Network(text, &net)) {
      dprintf("\"%s\" in config.plist: entry %zu is not an IPv4 address or network\n",
              setting::kServiceAddresses.key, i + 1);
      return false;
    }
    out->push_back(net);
  }
  return true;
}

bool IsAllowed(const std::vector<dnssd::IPv4Network>& allowed, const std::string& address) {
  for (const dnssd::IPv4Network& net : allowed) {
    if (dnssd::IPv4NetworkContains(net, address)) return true;
  }
  return false;
}

}  // namespace

int GetService(const std::string& s, double timeout, std::string& addressString, int& port,
               PlistRef allowed) {
  addressString.clear();
  port = 0;
  addrport ad;
  std::vector<dnssd::IPv4Network> networks;
  if (allowed) {
    if (!ReadAllowed(allowed, &networks)) return -1;
    ad.allowed = &networks;
  }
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
  dnssd::ScheduleWithRunLoop(dns, kDiscoveryMode);
  dnssd::Error error;
  if (!dns->browserSearch(browser, kDomain, s.c_str(), &error)) {
    dnssd::UnscheduleFromRunLoop();
    dns->browserInvalidate(browser);
    dns->browserRelease(browser);
    // Mac OS style status: the low 16 bits, signed.
    return static_cast<int16_t>(static_cast<uint32_t>(error.error) & 0xffff);
  }
  RunLoopRunInMode(kDiscoveryMode, timeout);
  dnssd::UnscheduleFromRunLoop();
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
  auto* ad = static_cast<addrport*>(info);
  // Without a list of allowed addresses the first service reported ends the
  // browse, whether or not it resolves; its flags (a removal included) never
  // matter.
  ResolveService(service, *ad);
  if (ad->allowed && !(ad->port != 0 && IsAllowed(*ad->allowed, ad->addressString))) {
    // Any host on the link can publish the type; one that is not where the
    // settings put the script server would see every request. The browse
    // goes on, under its own time limit, for the next service reported.
    if (ad->addressString.empty()) {
      dprintf("Service skipped: no IPv4 address\n");
    } else {
      dprintf("Service at %s port %d skipped: not in \"%s\"\n", ad->addressString.c_str(),
              ad->port, setting::kServiceAddresses.key);
    }
    ad->addressString.clear();
    ad->port = 0;
    return;
  }
  RunLoopStop();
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
  // Nested in the browse's run, in the same mode: it ends with this
  // service's answer (MyResolveCallback) or at its own limit.
  RunLoopRunInMode(kDiscoveryMode, kResolveSeconds);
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
  RunLoopStop();
}
