// Service discovery against a scripted DNS-SD layer: which service is used,
// which address counts, the results and the debug lines. The real daemon is
// exercised by tests/process/test_dnssd.py.
#include "cgisocket/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cgic/globals.h"
#include "cgitrelm/globals.h"
#include "platform/dnssd.h"
#include "platform/plist.h"

// The fake's own records; the test program does not load the real module.
struct dnssd::Service {
  std::string name;
  std::vector<std::string> addressing;
  bool resolveStarts = true;
  bool answers = true;  // the resolve reports back within its run
  bool resolved = false;
  dnssd::ResolveCallback callback = nullptr;
  void* info = nullptr;
};
struct dnssd::Browser {
  dnssd::BrowseCallback callback = nullptr;
  void* info = nullptr;
};

namespace {

// One browse report: a service, or (null) an error-only report.
struct Report {
  dnssd::Service* service;
  unsigned flags;
};

struct Fake {
  bool searchStarts = true;
  int searchError = 0;
  std::vector<Report> reports;
  // Observations.
  double browserLimit = -1;
  std::string domain, type;
  std::vector<double> runs;
  std::vector<std::string> resolvedNames;
  int depth = 0;
  bool stopped = false;
  bool released = false;
  dnssd::Browser browser;
  dnssd::Service* resolving = nullptr;
};
Fake* gFake;

dnssd::Browser* Create(dnssd::BrowseCallback cb, void* info, double limit) {
  gFake->browserLimit = limit;
  gFake->browser = {cb, info};
  return &gFake->browser;
}
bool Search(dnssd::Browser*, const char* domain, const char* type, dnssd::Error* error) {
  gFake->domain = domain;
  gFake->type = type;
  if (!gFake->searchStarts) *error = {dnssd::kErrorDomainAvahi, gFake->searchError};
  return gFake->searchStarts;
}
void Invalidate(dnssd::Browser*) {}
void Release(dnssd::Browser*) { gFake->released = true; }
void SetClient(dnssd::Service* s, dnssd::ResolveCallback cb, void* info) {
  s->callback = cb;
  s->info = info;
}
bool Resolve(dnssd::Service* s, double, dnssd::Error* error) {
  gFake->resolvedNames.push_back(s->name);
  if (!s->resolveStarts) {
    *error = {dnssd::kErrorDomainAvahi, -15};
    return false;
  }
  gFake->resolving = s;
  return true;
}
const std::vector<std::string>* Addressing(dnssd::Service* s) {
  return s->resolved && !s->addressing.empty() ? &s->addressing : nullptr;
}
// The outer run delivers the browse reports in order; the nested run (the
// resolve) delivers the resolve's end. Each returns when a callback stops it.
int Run(double seconds) {
  gFake->runs.push_back(seconds);
  ++gFake->depth;
  int result = dnssd::kRunTimedOut;
  if (gFake->depth == 1) {
    for (const Report& r : gFake->reports) {
      gFake->browser.callback(&gFake->browser, r.flags, r.service, nullptr, gFake->browser.info);
      if (gFake->stopped) break;
    }
  } else if (dnssd::Service* s = gFake->resolving; s && s->answers && s->callback) {
    s->resolved = true;
    s->callback(s, nullptr, s->info);
  }
  if (gFake->stopped) result = dnssd::kRunStopped;
  gFake->stopped = false;
  --gFake->depth;
  return result;
}
void Stop() { gFake->stopped = true; }

const dnssd::Backend kFake = {Create,  Search,     Invalidate, Release, SetClient,
                              Resolve, Addressing, Run,        Stop};

std::string V4(const char* a, int port) { return dnssd::MakeSocketAddress(4, a, port); }
std::string V6(const char* a, int port) { return dnssd::MakeSocketAddress(6, a, port); }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gFake = &fake;
    dnssd::UseBackend(&kFake);
    const char* tmp = getenv("CGIRELAY_TEST_TMP");
    std::string dir = tmp ? tmp : "/tmp";
    mkdir(dir.c_str(), 0755);
    logPath = dir + "/service_test_debug." + std::to_string(getpid());
    std::remove(logPath.c_str());
    savedName = debugname;
    debugname = logPath.data();
    pDebug = true;
  }
  void TearDown() override {
    dnssd::UseBackend(nullptr);
    pDebug = false;
    debugname = savedName;
    std::remove(logPath.c_str());
  }
  std::string Log() {
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int Discover() { return GetService("_scriptsrv._tcp", 20, address, port); }

  Fake fake;
  std::string logPath;
  char* savedName = nullptr;
  std::string address = "stale";
  int port = -7;
};

TEST_F(ServiceTest, FirstServiceIsResolvedAndEndsTheBrowse) {
  dnssd::Service first{"first", {V4("198.18.53.2", 4711)}};
  dnssd::Service second{"second", {V4("198.18.53.9", 80)}};
  fake.reports = {{&first, dnssd::kFlagMoreComing}, {&second, 0}};
  EXPECT_EQ(Discover(), 0);
  EXPECT_EQ(address, "198.18.53.2");
  EXPECT_EQ(port, 4711);
  EXPECT_EQ(fake.resolvedNames, std::vector<std::string>{"first"});
  EXPECT_EQ(fake.domain, "local.");
  EXPECT_EQ(fake.type, "_scriptsrv._tcp");
  // Browse for the given time, the resolve nested for 5 s, and the whole
  // discovery bounded by both together.
  EXPECT_EQ(fake.runs, (std::vector<double>{20, 5}));
  EXPECT_EQ(fake.browserLimit, 25);
  EXPECT_TRUE(fake.released);
  EXPECT_EQ(first.callback, nullptr) << "the resolve's client must be removed";
  EXPECT_NE(Log().find("MyResolveCallback\n"), std::string::npos);
}

TEST_F(ServiceTest, OnlyAFirstIPv4AddressCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> addressing;
    bool answers;
    int result;
  } cases[] = {
      {"IPv4 only", {V4("10.1.2.3", 1)}, true, 0},
      {"IPv6 before IPv4", {V6("fd53::10", 4711), V4("198.18.53.1", 4711)}, true, -5},
      {"IPv6 only", {V6("fd53::10", 4711)}, true, -5},
      {"resolved, no address", {}, true, -5},
      {"resolve never answers", {V4("198.18.53.1", 4711)}, false, -5},
      {"port 0", {V4("198.18.53.1", 0)}, true, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = Fake{};
    dnssd::Service s{"s", c.addressing};
    s.answers = c.answers;
    fake.reports = {{&s, 0}};
    address = "stale";
    port = -7;
    EXPECT_EQ(Discover(), c.result);
    if (c.result != 0) {
      EXPECT_EQ(address, "");
      EXPECT_EQ(port, 0);
    }
  }
}

TEST_F(ServiceTest, ReportsWithoutServiceAreIgnoredAndFlagsDoNotMatter) {
  dnssd::Service s{"gone", {V4("198.18.53.2", 8080)}};
  fake.reports = {{nullptr, 0}, {&s, dnssd::kFlagRemove}};
  EXPECT_EQ(Discover(), 0);
  EXPECT_EQ(port, 8080);
}

TEST_F(ServiceTest, NothingReportedGivesMinusFive) {
  EXPECT_EQ(Discover(), -5);
  EXPECT_EQ(fake.runs, std::vector<double>{20});
  EXPECT_EQ(address, "");
  EXPECT_EQ(port, 0);
}

TEST_F(ServiceTest, SearchThatCannotStartReturnsTheLow16BitsOfItsError) {
  fake.searchStarts = false;
  fake.searchError = 3 * 65536 - 26;
  EXPECT_EQ(Discover(), -26);
  EXPECT_TRUE(fake.runs.empty());
  EXPECT_TRUE(fake.released);
  EXPECT_EQ(port, 0);
}

TEST_F(ServiceTest, ResolveThatCannotStartIsLoggedAndEndsTheBrowse) {
  dnssd::Service s{"s", {V4("198.18.53.2", 4711)}};
  s.resolveStarts = false;
  dnssd::Service other{"other", {V4("198.18.53.3", 4711)}};
  fake.reports = {{&s, 0}, {&other, 0}};
  addrport ad;
  EXPECT_EQ(ResolveService(&s, ad), -4);
  EXPECT_EQ(s.callback, nullptr);
  EXPECT_NE(Log().find("CFNetServiceResolve returned (domain = 10, error = -15)\n"),
            std::string::npos);
  fake = Fake{};
  fake.reports = {{&s, 0}, {&other, 0}};
  EXPECT_EQ(Discover(), -5);
  EXPECT_EQ(fake.resolvedNames, std::vector<std::string>{"s"});
}

// "service addresses": a service elsewhere is skipped and the browse goes on
// for the next one; the first service at an allowed address is used.
TEST_F(ServiceTest, ServiceOutsideTheAllowedAddressesIsSkipped) {
  PlistRef allowed = PlistNewArray();
  PlistArrayAppend(allowed, PlistNewString("10.0.0.7"));
  PlistArrayAppend(allowed, PlistNewString("198.18.53.0/31"));
  dnssd::Service outside{"outside", {V4("198.18.53.2", 4711)}};
  dnssd::Service v6{"v6", {V6("fd53::1", 4711)}};
  dnssd::Service silent{"silent", {V4("198.18.53.1", 4711)}};
  silent.answers = false;
  dnssd::Service inside{"inside", {V4("198.18.53.1", 4712)}};
  dnssd::Service later{"later", {V4("10.0.0.7", 1)}};
  fake.reports = {{&outside, 0}, {&v6, 0}, {&silent, 0}, {&inside, 0}, {&later, 0}};
  EXPECT_EQ(GetService("_scriptsrv._tcp", 20, address, port, allowed), 0);
  EXPECT_EQ(address, "198.18.53.1");
  EXPECT_EQ(port, 4712);
  EXPECT_EQ(fake.resolvedNames,
            (std::vector<std::string>{"outside", "v6", "silent", "inside"}));
  // One browse under the same limits, a nested resolve per service.
  EXPECT_EQ(fake.runs, (std::vector<double>{20, 5, 5, 5, 5}));
  EXPECT_EQ(fake.browserLimit, 25);
  std::string log = Log();
  EXPECT_NE(log.find("Service at 198.18.53.2 port 4711 skipped: not in \"service addresses\"\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Service skipped: no IPv4 address\n"), std::string::npos) << log;

  // Nothing at an allowed address within the browse: -5.
  fake = Fake{};
  fake.reports = {{&outside, 0}, {&v6, 0}};
  EXPECT_EQ(GetService("_scriptsrv._tcp", 20, address, port, allowed), -5);
  EXPECT_EQ(address, "");
  EXPECT_EQ(port, 0);
  EXPECT_EQ(fake.resolvedNames, (std::vector<std::string>{"outside", "v6"}));
  PlistFree(allowed);

  // One string is a list of one; an empty list lets nothing through.
  struct Case {
    const char* name;
    PlistRef value;
    int result;
  } cases[] = {
      {"one address", PlistNewString("198.18.53.2"), 0},
      {"other network", PlistNewString("198.18.52.0/24"), -5},
      {"everything", PlistNewString("0.0.0.0/0"), 0},
      {"empty list", PlistNewArray(), -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = Fake{};
    fake.reports = {{&outside, 0}};
    EXPECT_EQ(GetService("_scriptsrv._tcp", 20, address, port, c.value), c.result);
    EXPECT_EQ(port, c.result == 0 ? 4711 : 0);
    PlistFree(c.value);
  }
}

TEST_F(ServiceTest, UnreadableAllowedAddressesFailBeforeBrowsing) {
  auto array = [](std::initializer_list<PlistRef> items) {
    PlistRef a = PlistNewArray();
    for (PlistRef i : items) PlistArrayAppend(a, i);
    return a;
  };
  struct Case {
    const char* name;
    PlistRef value;
    int entry;
  } cases[] = {
      {"a number", PlistNewInt(10), 1},
      {"a host name", PlistNewString("scripts.local"), 1},
      {"prefix too long", array({PlistNewString("10.0.0.0/8"), PlistNewString("10.0.0.1/33")}), 2},
      {"short form", PlistNewString("10.1"), 1},
      {"junk after the prefix", PlistNewString("10.0.0.0/8x"), 1},
      {"no prefix after the slash", PlistNewString("10.0.0.0/"), 1},
      {"IPv6", PlistNewString("fd53::/64"), 1},
      {"empty text", PlistNewString(""), 1},
      {"a dictionary in the list", array({PlistNewDict()}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = Fake{};
    std::remove(logPath.c_str());
    dnssd::Service s{"s", {V4("198.18.53.2", 4711)}};
    fake.reports = {{&s, 0}};
    EXPECT_EQ(GetService("_scriptsrv._tcp", 20, address, port, c.value), -1);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(fake.browserLimit, -1) << "nothing is browsed";
    EXPECT_NE(Log().find("\"service addresses\" in config.plist: entry " +
                         std::to_string(c.entry) + " is not an IPv4 address or network\n"),
              std::string::npos)
        << Log();
    PlistFree(c.value);
  }
}

TEST(DnssdAddress, NetworksAndTheirAddresses) {
  struct Case {
    const char* network;
    const char* address;
    bool contains;
  } cases[] = {
      {"198.18.53.1", "198.18.53.1", true},
      {"198.18.53.1", "198.18.53.10", false},
      {"198.18.53.0/31", "198.18.53.1", true},
      {"198.18.53.0/31", "198.18.53.2", false},
      {"198.18.53.77/24", "198.18.53.200", true},  // host bits are ignored
      {"198.18.53.77/24", "198.18.54.1", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "10.0.0.1 ", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    dnssd::IPv4Network net;
    ASSERT_TRUE(dnssd::ParseIPv4Network(c.network, &net));
    EXPECT_EQ(dnssd::IPv4NetworkContains(net, c.address), c.contains);
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.4/", "1.2.3.4/-1",
                          "1.2.3.4/033", "1.2.3.4/32/1", " 1.2.3.4", "256.1.1.1", "a.b.c.d"}) {
    SCOPED_TRACE(bad);
    dnssd::IPv4Network net{7, 9};
    EXPECT_FALSE(dnssd::ParseIPv4Network(bad, &net));
    EXPECT_EQ(net.address, 7u);
    EXPECT_EQ(net.prefix, 9);
  }
}

TEST(DnssdAddress, FormatsOnlyIPv4SocketAddresses) {
  std::string text = "untouched";
  int port = -1;
  EXPECT_TRUE(dnssd::FormatIPv4(V4("198.18.53.1", 65535), &text, &port));
  EXPECT_EQ(text, "198.18.53.1");
  EXPECT_EQ(port, 65535);
  text = "untouched";
  EXPECT_FALSE(dnssd::FormatIPv4(V6("::ffff:198.18.53.1", 1), &text, &port));
  EXPECT_FALSE(dnssd::FormatIPv4(V4("198.18.53.1", 1).substr(0, 8), &text, &port));
  EXPECT_FALSE(dnssd::FormatIPv4("", &text, &port));
  EXPECT_EQ(text, "untouched");
}

}  // namespace
