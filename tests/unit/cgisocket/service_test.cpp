// Service discovery against a scripted DNS-SD layer: which service is used,
// which address counts, the results and the debug lines. The real daemon is
// exercised by tests/process/test_dnssd.py.
#include "cgisocket/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cgic/globals.h"
#include "platform/debug_log.h"
#include "platform/dnssd.h"
#include "platform/plist.h"
#include "platform/request_ending.h"
#include "platform/syscalls.h"

// The fake's own records; the test program does not load the real module.
struct dnssd::Service {
  std::string name;
  std::vector<std::string> addressing;
  bool resolveStarts = true;
  bool answers = true;  // the resolve finds addresses (else it times out)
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
  std::vector<std::string> resolvedNames;
  bool released = false;
  std::vector<int> waitsMs;  // every poll(2) wait longer than 0
  // State.
  dnssd::Browser browser;
  bool searching = false;
  size_t next = 0;  // the next report to deliver
  bool inBrowse = false;
  dnssd::Service* resolving = nullptr;
};
Fake* gFake;
// Readable when the fake has something to deliver: the reports once the
// search has started, a resolve's end once it has started.
int gReportPipe[2] = {-1, -1};

void Ready() { EXPECT_EQ(write(gReportPipe[1], "x", 1), 1); }

bool Deliverable() {
  return (gFake->resolving && gFake->resolving->callback) ||
         (gFake->searching && !gFake->inBrowse && gFake->next < gFake->reports.size());
}

dnssd::Browser* Create(dnssd::BrowseCallback cb, void* info, double limit) {
  gFake->browserLimit = limit;
  gFake->browser = {cb, info};
  return &gFake->browser;
}
bool Search(dnssd::Browser*, const char* domain, const char* type, dnssd::Error* error) {
  gFake->domain = domain;
  gFake->type = type;
  if (!gFake->searchStarts) {
    *error = {dnssd::kErrorDomainAvahi, gFake->searchError};
    return false;
  }
  gFake->searching = true;
  Ready();
  return true;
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
  Ready();
  return true;
}
const std::vector<std::string>* Addressing(dnssd::Service* s) {
  return s->resolved && !s->addressing.empty() ? &s->addressing : nullptr;
}
int ReportFd() { return gReportPipe[0]; }
// One report per call, as the module delivers them: a resolve's end first
// (a resolve that finds nothing ends as the module's own time limit ends
// it), else the next browse report unless a browse callback still runs.
bool Deliver() {
  char buf[16];
  while (read(gReportPipe[0], buf, sizeof buf) > 0) {
  }
  if (dnssd::Service* s = gFake->resolving; s && s->callback) {
    gFake->resolving = nullptr;
    s->resolved = s->answers;
    const dnssd::Error timedOut{dnssd::kErrorDomainAvahi, -15};
    s->callback(s, s->answers ? nullptr : &timedOut, s->info);
  } else if (Deliverable()) {
    const Report r = gFake->reports[gFake->next++];
    gFake->inBrowse = true;
    gFake->browser.callback(&gFake->browser, r.flags, r.service, nullptr, gFake->browser.info);
    gFake->inBrowse = false;
  }
  return Deliverable();
}
void UseWait(dnssd::WaitReadable) {}

const dnssd::Backend kFake = {Create,    Search,   Invalidate, Release, SetClient, Resolve,
                              Addressing, ReportFd, Deliver,    UseWait};

int RecordingPoll(pollfd* fds, nfds_t n, int timeoutMs) {
  if (timeoutMs > 0 && gFake) gFake->waitsMs.push_back(timeoutMs);
  return kRealSyscalls.poll(fds, n, timeoutMs);
}

std::string V4(const char* a, int port) { return dnssd::MakeSocketAddress(4, a, port); }
std::string V6(const char* a, int port) { return dnssd::MakeSocketAddress(6, a, port); }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gFake = &fake;
    dnssd::UseBackend(&kFake);
    ASSERT_EQ(pipe2(gReportPipe, O_CLOEXEC | O_NONBLOCK), 0);
    gSys.poll = RecordingPoll;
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
    gSys.poll = kRealSyscalls.poll;
    close(gReportPipe[0]);
    close(gReportPipe[1]);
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

  // In a death test's child: 0 when discovery gave -5 within 2 s without
  // resolving anything; the request ends before it starts or 0.2 s in.
  int DiscoverWhileEnding(bool before, bool publish) {
    PrepareRequestEnding();
    dnssd::Service s{"s", {V4("198.18.53.2", 4711)}};
    if (publish) fake.reports = {{&s, 0}};
    if (before) EndRequest();
    std::thread ender([before] {
      if (before) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EndRequest();
    });
    const auto t0 = std::chrono::steady_clock::now();
    const int r = Discover();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ender.join();
    fprintf(stderr, "result %d after %.2f s, %zu resolved\n", r, took, fake.resolvedNames.size());
    const bool ok = r == -5 && took < 2.0 && fake.resolvedNames.empty() && fake.released &&
                    address.empty() && port == 0;
    return ok ? 0 : 1;
  }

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
  // The resolve waits nested for 5 s (the browse never had to wait), and
  // the whole discovery is bounded by the browse and the resolve together.
  ASSERT_EQ(fake.waitsMs.size(), 1u);
  EXPECT_GT(fake.waitsMs[0], 4900);
  EXPECT_LE(fake.waitsMs[0], 5000);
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
      {"resolve times out", {V4("198.18.53.1", 4711)}, false, -5},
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

TEST_F(ServiceTest, NothingReportedGivesMinusFiveAfterTheBrowseTime) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(GetService("_scriptsrv._tcp", 0.3, address, port), -5);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 3.0);
  ASSERT_FALSE(fake.waitsMs.empty());
  EXPECT_GT(fake.waitsMs[0], 250);
  EXPECT_LE(fake.waitsMs[0], 300);
  EXPECT_EQ(address, "");
  EXPECT_EQ(port, 0);
}

// The web server's request to end: discovery ends as at its time limit
// (nothing found, -5), not 20 s later. The fact stays set for the process,
// hence a child per case. It is set from another thread, as when the signal
// lands on a thread of the DNS-SD module: the wait must end through the
// fact's descriptor, with no EINTR to end it.
TEST_F(ServiceTest, RequestEndingEndsDiscoveryAsItsTimeLimitWould) {
  struct Case {
    const char* name;
    bool before;   // ended before discovery starts (else 0.2 s into the browse)
    bool publish;  // a service is reported at once
  } cases[] = {
      {"during a browse that finds nothing", false, false},
      {"before discovery", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(_exit(DiscoverWhileEnding(c.before, c.publish)), testing::ExitedWithCode(0), "");
  }
}

TEST_F(ServiceTest, SearchThatCannotStartReturnsTheLow16BitsOfItsError) {
  fake.searchStarts = false;
  fake.searchError = 3 * 65536 - 26;
  EXPECT_EQ(Discover(), -26);
  EXPECT_TRUE(fake.waitsMs.empty());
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
  // One browse under the same limits, a nested resolve of 5 s per service.
  ASSERT_EQ(fake.waitsMs.size(), 4u);
  for (int ms : fake.waitsMs) {
    EXPECT_GT(ms, 4900);
    EXPECT_LE(ms, 5000);
  }
  EXPECT_EQ(fake.browserLimit, 25);
  std::string log = Log();
  EXPECT_NE(log.find("Service at 198.18.53.2 port 4711 skipped: not in \"service addresses\"\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Service skipped: no IPv4 address\n"), std::string::npos) << log;

  // Nothing at an allowed address within the browse: -5 (a short browse,
  // which waits out its time after the last report).
  fake = Fake{};
  fake.reports = {{&outside, 0}, {&v6, 0}};
  EXPECT_EQ(GetService("_scriptsrv._tcp", 0.2, address, port, allowed), -5);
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
    EXPECT_EQ(GetService("_scriptsrv._tcp", 0.2, address, port, c.value), c.result);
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
