/*
 * Runs paired read and write streams against real loopback TCP and Unix-domain sockets and checks
 * the events, bytes and error codes they give. A Pair creates both streams and registers callbacks
 * that record each event and stop the run loop, so a run that returns kRunLoopRunStopped has
 * normally delivered an event, and a timed-out one shows that nothing happened. A test opens a
 * stream, schedules it, runs the loop until the event it needs and then looks at the record.
 * Failures that are hard to provoke are made by replacing entries of the global gSys table, which
 * must be set back from kRealSyscalls afterwards.
 */
#include "platform/stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/run_loop.h"
#include "platform/syscalls.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace {

// Records the events of both streams and stops the run on each.
struct Events {
  std::vector<int> read, write;
};

// Stopping on each event lets a test act between two events, such as writing only once the stream
// can accept bytes.
void OnRead(ReadStream*, int event, void* info) {
  static_cast<Events*>(info)->read.push_back(event);
  RunLoopStop();
}
void OnWrite(WriteStream*, int event, void* info) {
  static_cast<Events*>(info)->write.push_back(event);
  RunLoopStop();
}

// Owns both streams and the record their callbacks write to. The streams keep a pointer to ev, so
// a Pair must stay where it was built and must not be copied: a copy would release the same
// streams again.
struct Pair {
  ReadStream* r = nullptr;
  WriteStream* w = nullptr;
  Events ev;
  Pair(const char* host, int port) {
    StreamCreatePairWithSocketToHost(host, port, &r, &w);
    SetClients();
  }
  explicit Pair(const std::string& unixPath) {
    StreamCreatePairWithUnixSocket(unixPath.c_str(), &r, &w);
    SetClients();
  }
  void SetClients() {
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
  // 65536 is one past the highest port and would turn into 0 if it were cut to 16 bits, hence the
  // 64-bit values.
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}}) {
    SCOPED_TRACE(port);
    // Left unset on purpose: the null checks below hold only if the call itself writes both
    // pointers.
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
    // MSG_WAITALL waits for all five bytes, since TCP may deliver them in pieces.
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
  // The write stream is closed before the reply is read, so closing it must leave the shared
  // connection usable for the read stream.
  WriteStreamClose(p.w);

  // Scheduled before it is opened, the reverse of the write stream above, so both orders are
  // covered.
  ReadStreamScheduleWithRunLoop(p.r, kRunLoopDefaultMode);
  ASSERT_TRUE(ReadStreamOpen(p.r));
  std::string got;
  char b[64];
  while (p.ev.read.empty() || p.ev.read.back() != kStreamEventEndEncountered) {
    ASSERT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 5), kRunLoopRunStopped);
    // Other events, such as the end, carry no bytes to read.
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
  // Comparing the whole list also shows that no open event came before the error.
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
  // Set back before the ASSERT below, which would leave the test on failure with the replacement
  // still in place.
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
    // A lookup limited to numeric addresses fails at once, as it would for a real name, so only
    // the full lookup reaches the sleep or the success below.
    if (hints->ai_flags & AI_NUMERICHOST) return EAI_NONAME;
    if (std::string(node) == "slow.invalid") {
      // Far longer than the run's limit of 0.3 seconds and the 2 seconds allowed below, so a
      // lookup that blocked the run would fail the test.
      sleep(3);
      return EAI_AGAIN;
    }
    return kRealSyscalls.getaddrinfo("127.0.0.1", service, hints, res);
  };
  {
    // The inner scope releases this pair while its lookup is still asleep, so a release must cope
    // with an unfinished lookup.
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
  // One event only, as the callback stops the run before the stream reports that it can accept
  // bytes.
  EXPECT_EQ(p.ev.write, std::vector<int>{kStreamEventOpenCompleted});
}

// The Nth send fails: the stream reports that errno and an error event.
TEST(Stream, FailingSendIsReported) {
  // The server holds the connection open, so the only failure the stream can meet is the one made
  // by send.
  LoopbackServer server([](int, const std::atomic<bool>& stop) { LoopbackServer::Hold(stop); });
  Pair p("127.0.0.1", server.port());
  // Replaced before the stream opens, yet connecting still succeeds because it does not go through
  // send.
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
  // The failed write returns -1 and sets the error at once; the event follows in the next run.
  ASSERT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 5), kRunLoopRunStopped);
  EXPECT_EQ(p.ev.write.back(), kStreamEventErrorOccurred);
}

// A first address that refuses is skipped for the next one.
TEST(Stream, TriesEveryAddressOfTheHost) {
  LoopbackServer server([](int, const std::atomic<bool>&) {});
  // The ports are static because the lambda below captures nothing and can still read static
  // variables.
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
    // Joins the two lists end to end, so the caller walks them as one result with the refusing
    // port first.
    addrinfo* last = dead;
    while (last->ai_next) last = last->ai_next;
    last->ai_next = live;
    *res = dead;
    return 0;
  };
  // Port 1 only has to lie in the valid range: the replaced lookup ignores it and fills in the two
  // ports above.
  Pair p("127.0.0.1", 1);
  ASSERT_TRUE(WriteStreamOpen(p.w));
  WriteStreamScheduleWithRunLoop(p.w, kRunLoopDefaultMode);
  ASSERT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 5), kRunLoopRunStopped);
  gSys = kRealSyscalls;
  EXPECT_EQ(p.ev.write.front(), kStreamEventOpenCompleted);
}

// A folder of the test's own for Unix-domain sockets, removed at the end.
class UnixStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  void TearDown() override {
    // Runs before tmp_ is destroyed, so the sockets are closed by the time their folder is
    // removed.
    for (int fd : fds_) close(fd);
  }
  // A socket bound at path (listening with backlog unless backlog < 0).
  int Bind(const std::string& path, int backlog) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf cuts a path that is too long for sun_path instead of writing past its end.
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Without listen the socket file exists but a connect to it is refused, which the failure test
    // relies on.
    if (backlog >= 0) {
      EXPECT_EQ(listen(fd, backlog), 0);
    }
    fds_.push_back(fd);
    return fd;
  }
  // Opens the write stream and runs the loop until its first event or the
  // time limit; the run's result.
  static int OpenAndWait(Pair& p, double seconds) {
    EXPECT_TRUE(WriteStreamOpen(p.w));
    WriteStreamScheduleWithRunLoop(p.w, kRunLoopDefaultMode);
    return RunLoopRunInMode(kRunLoopDefaultMode, seconds);
  }
  TempDir tmp_{"unix"};
  std::string dir_;
  // Descriptors that TearDown closes; a test that adds one here must not close it itself.
  std::vector<int> fds_;
};

TEST_F(UnixStream, CarriesTheExchange) {
  const std::string path = dir_ + "/s";
  int listener = Bind(path, 4);
  std::thread server([listener] {
    int fd = accept(listener, nullptr, nullptr);
    char b[5];
    if (fd >= 0 && recv(fd, b, 5, MSG_WAITALL) == 5) LoopbackServer::WriteAll(fd, std::string(b, 5) + "!");
    // Closing the accepted socket is what gives the read stream its end event.
    if (fd >= 0) close(fd);
  });
  Pair p(path);
  while (p.ev.write.empty() || p.ev.write.back() != kStreamEventCanAcceptBytes) {
    // The first pass opens and schedules the stream; by the next one the open event is recorded,
    // so later passes only run the loop.
    const int run = p.ev.write.empty() ? OpenAndWait(p, 5) : RunLoopRunInMode(kRunLoopDefaultMode, 5);
    ASSERT_EQ(run, kRunLoopRunStopped);
  }
  EXPECT_EQ(p.ev.write.front(), kStreamEventOpenCompleted);
  EXPECT_EQ(WriteStreamWrite(p.w, "hello", 5), 5);
  WriteStreamUnscheduleFromRunLoop(p.w);
  WriteStreamClose(p.w);
  ReadStreamScheduleWithRunLoop(p.r, kRunLoopDefaultMode);
  ASSERT_TRUE(ReadStreamOpen(p.r));
  std::string got;
  while (p.ev.read.empty() || p.ev.read.back() != kStreamEventEndEncountered) {
    ASSERT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 5), kRunLoopRunStopped);
    char b[64];
    // Called after every event, the end included, so a result of zero or less is simply not
    // appended.
    long n = ReadStreamRead(p.r, b, sizeof b);
    if (n > 0) got.append(b, static_cast<size_t>(n));
  }
  server.join();
  EXPECT_EQ(got, "hello!");
}

TEST_F(UnixStream, FailuresAreErrorEventsWithErrno) {
  const std::string notListening = dir_ + "/bound";
  Bind(notListening, -1);
  const std::string plainFile = dir_ + "/file";
  fclose(fopen(plainFile.c_str(), "w"));
  // The last path exceeds the 108 bytes that sun_path has on Linux by its 120 x's alone. It still
  // gets a pair, and the error comes as an event after opening.
  struct Case {
    const char* name;
    std::string path;
    int err;
  } cases[] = {
      {"no socket there", dir_ + "/missing", ENOENT},
      {"nobody listens", notListening, ECONNREFUSED},
      {"not a socket", plainFile, ECONNREFUSED},
      {"longer than a socket address holds", dir_ + "/" + std::string(120, 'x'), ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.path);
    ASSERT_EQ(OpenAndWait(p, 5), kRunLoopRunStopped);
    ASSERT_EQ(p.ev.write, std::vector<int>{kStreamEventErrorOccurred});
    EXPECT_EQ(WriteStreamGetError(p.w).domain, kStreamErrorDomainPOSIX);
    EXPECT_EQ(WriteStreamGetError(p.w).error, c.err);
  }
  ReadStream* r;
  WriteStream* w;
  StreamCreatePairWithUnixSocket("", &r, &w);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(w, nullptr);
}

// A listener whose queue is full refuses a non-blocking connect at once
// (EAGAIN); the stream keeps trying for as long as the wait lasts, as a TCP
// connect to a busy server waits, and connects once the listener takes the
// queued connections.
TEST_F(UnixStream, FullQueueIsWaitedFor) {
  const std::string path = dir_ + "/busy";
  // On Linux a backlog of 0 still lets one connection wait, so the second connect below is
  // expected to get EAGAIN.
  int listener = Bind(path, 0);
  std::vector<int> queued;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  for (int i = 0; i < 8; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Stored before connecting, so the socket whose connect fails is closed at the end as well.
    fds_.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 8u) << "the queue never filled";
  Pair p(path);
  // A full queue must show as a plain timeout: neither an open event nor an error is recorded.
  EXPECT_EQ(OpenAndWait(p, 0.3), kRunLoopRunTimedOut);
  EXPECT_TRUE(p.ev.write.empty());
  // Accepts exactly as many connections as were queued, since one more could block on an empty
  // queue. The accepted sockets stay open until TearDown.
  for (size_t i = 0; i < queued.size(); ++i) fds_.push_back(accept(listener, nullptr, nullptr));
  ASSERT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 5), kRunLoopRunStopped);
  EXPECT_EQ(p.ev.write, std::vector<int>{kStreamEventOpenCompleted});
}

}  // namespace
