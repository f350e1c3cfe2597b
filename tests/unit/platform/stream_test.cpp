#include "platform/stream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/run_loop.h"
#include "platform/syscalls.h"
#include "support/loopback_server.h"

namespace {

// Records the events of both streams and stops the run on each.
struct Events {
  std::vector<int> read, write;
};

void OnRead(ReadStream*, int event, void* info) {
  static_cast<Events*>(info)->read.push_back(event);
  RunLoopStop();
}
void OnWrite(WriteStream*, int event, void* info) {
  static_cast<Events*>(info)->write.push_back(event);
  RunLoopStop();
}

struct Pair {
  ReadStream* r = nullptr;
  WriteStream* w = nullptr;
  Events ev;
  Pair(const char* host, int port) {
    StreamCreatePairWithSocketToHost(host, port, &r, &w);
    EXPECT_NE(r, nullptr);
    EXPECT_NE(w, nullptr);
    ReadStreamSetClient(r, 0xFF, OnRead, &ev);
    WriteStreamSetClient(w, 0xFF, OnWrite, &ev);
  }
  ~Pair() {
    ReadStreamRelease(r);
    WriteStreamRelease(w);
  }
};

TEST(Stream, PortOutsideRangeMakesNoPair) {
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}}) {
    SCOPED_TRACE(port);
    ReadStream* r;
    WriteStream* w;
    StreamCreatePairWithSocketToHost("127.0.0.1", port, &r, &w);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(w, nullptr);
  }
}

TEST(Stream, WritesThenReadsOverOneConnection) {
  LoopbackServer server([](int fd, const std::atomic<bool>&) {
    char b[5];
    ASSERT_EQ(recv(fd, b, 5, MSG_WAITALL), 5);
    LoopbackServer::WriteAll(fd, std::string(b, 5) + "!");
  });
  Pair p(nullptr, server.port());  // no host: 127.0.0.1
  ASSERT_TRUE(WriteStreamOpen(p.w));
  WriteStreamScheduleWithRunLoop(p.w, kRunLoopDefaultMode);
  // Open completes, then the stream can accept bytes.
  while (p.ev.write.empty() || p.ev.write.back() != kStreamEventCanAcceptBytes)
    ASSERT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 5), kRunLoopRunStopped);
  EXPECT_EQ(p.ev.write.front(), kStreamEventOpenCompleted);
  EXPECT_EQ(WriteStreamWrite(p.w, "hello", 5), 5);
  WriteStreamUnscheduleFromRunLoop(p.w);
  WriteStreamClose(p.w);

  ReadStreamScheduleWithRunLoop(p.r, kRunLoopDefaultMode);
  ASSERT_TRUE(ReadStreamOpen(p.r));
  std::string got;
  char b[64];
  while (p.ev.read.empty() || p.ev.read.back() != kStreamEventEndEncountered) {
    ASSERT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 5), kRunLoopRunStopped);
    if (p.ev.read.back() == kStreamEventHasBytesAvailable) {
      long n = ReadStreamRead(p.r, b, sizeof b);
      if (n > 0) got.append(b, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(got, "hello!");
  EXPECT_EQ(ReadStreamGetError(p.r).error, 0);
}

TEST(Stream, RefusedConnectionIsAnErrorEventWithErrno) {
  Pair p("127.0.0.1", UnusedLoopbackPort());
  ASSERT_TRUE(WriteStreamOpen(p.w));
  WriteStreamScheduleWithRunLoop(p.w, kRunLoopDefaultMode);
  ASSERT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 5), kRunLoopRunStopped);
  ASSERT_EQ(p.ev.write, std::vector<int>{kStreamEventErrorOccurred});
  EXPECT_EQ(WriteStreamGetError(p.w).domain, kStreamErrorDomainPOSIX);
  EXPECT_EQ(WriteStreamGetError(p.w).error, ECONNREFUSED);
  EXPECT_EQ(WriteStreamWrite(p.w, "x", 1), -1);
}

TEST(Stream, UnresolvableHostIsANetDBError) {
  // The getaddrinfo entry fails as a resolver does for an unknown name, so
  // that no DNS traffic leaves the machine.
  gSys.getaddrinfo = [](const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; };
  Pair p("no-such-host.invalid", 80);
  ASSERT_TRUE(WriteStreamOpen(p.w));
  WriteStreamScheduleWithRunLoop(p.w, kRunLoopDefaultMode);
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 5), kRunLoopRunStopped);
  gSys = kRealSyscalls;
  ASSERT_EQ(p.ev.write, std::vector<int>{kStreamEventErrorOccurred});
  EXPECT_EQ(WriteStreamGetError(p.w).domain, kStreamErrorDomainNetDB);
  EXPECT_EQ(WriteStreamGetError(p.w).error, EAI_NONAME);
}

// A host name is looked up in the background: the wait's time limit holds
// against a resolver that does not answer, and a name that resolves is
// connected to.
TEST(Stream, NameLookupRunsUnderTheTimeLimit) {
  gSys.getaddrinfo = [](const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    if (hints->ai_flags & AI_NUMERICHOST) return EAI_NONAME;
    if (std::string(node) == "slow.invalid") {
      sleep(3);
      return EAI_AGAIN;
    }
    return kRealSyscalls.getaddrinfo("127.0.0.1", service, hints, res);
  };
  {
    Pair p("slow.invalid", 80);
    ASSERT_TRUE(WriteStreamOpen(p.w));
    WriteStreamScheduleWithRunLoop(p.w, kRunLoopDefaultMode);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 0.3), kRunLoopRunTimedOut);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
    EXPECT_TRUE(p.ev.write.empty());
  }
  LoopbackServer server([](int, const std::atomic<bool>&) {});
  Pair p("server.invalid", server.port());
  ASSERT_TRUE(WriteStreamOpen(p.w));
  WriteStreamScheduleWithRunLoop(p.w, kRunLoopDefaultMode);
  ASSERT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 5), kRunLoopRunStopped);
  gSys = kRealSyscalls;
  EXPECT_EQ(p.ev.write, std::vector<int>{kStreamEventOpenCompleted});
}

// The Nth send fails: the stream reports that errno and an error event.
TEST(Stream, FailingSendIsReported) {
  LoopbackServer server([](int, const std::atomic<bool>& stop) { LoopbackServer::Hold(stop); });
  Pair p("127.0.0.1", server.port());
  gSys.send = [](int, const void*, size_t, int) -> ssize_t {
    errno = ECONNRESET;
    return -1;
  };
  ASSERT_TRUE(WriteStreamOpen(p.w));
  WriteStreamScheduleWithRunLoop(p.w, kRunLoopDefaultMode);
  while (p.ev.write.empty() || p.ev.write.back() != kStreamEventCanAcceptBytes)
    ASSERT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 5), kRunLoopRunStopped);
  EXPECT_EQ(WriteStreamWrite(p.w, "x", 1), -1);
  gSys = kRealSyscalls;
  EXPECT_EQ(WriteStreamGetError(p.w).error, ECONNRESET);
  ASSERT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 5), kRunLoopRunStopped);
  EXPECT_EQ(p.ev.write.back(), kStreamEventErrorOccurred);
}

// A first address that refuses is skipped for the next one.
TEST(Stream, TriesEveryAddressOfTheHost) {
  LoopbackServer server([](int, const std::atomic<bool>&) {});
  static int goodPort;
  goodPort = server.port();
  static int badPort;
  badPort = UnusedLoopbackPort();
  gSys.getaddrinfo = [](const char* node, const char*, const addrinfo* hints, addrinfo** res) {
    // Two IPv4 addresses for the name: a dead port first, then the server.
    addrinfo* dead = nullptr;
    addrinfo* live = nullptr;
    int r = kRealSyscalls.getaddrinfo(node, std::to_string(badPort).c_str(), hints, &dead);
    if (r != 0) return r;
    r = kRealSyscalls.getaddrinfo(node, std::to_string(goodPort).c_str(), hints, &live);
    if (r != 0) return r;
    addrinfo* last = dead;
    while (last->ai_next) last = last->ai_next;
    last->ai_next = live;
    *res = dead;
    return 0;
  };
  Pair p("127.0.0.1", 1);
  ASSERT_TRUE(WriteStreamOpen(p.w));
  WriteStreamScheduleWithRunLoop(p.w, kRunLoopDefaultMode);
  ASSERT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 5), kRunLoopRunStopped);
  gSys = kRealSyscalls;
  EXPECT_EQ(p.ev.write.front(), kStreamEventOpenCompleted);
}

}  // namespace
