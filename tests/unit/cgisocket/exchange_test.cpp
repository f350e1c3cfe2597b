#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "cgisocket/cgisocket.h"
#include "support/log_fixture.h"
#include "platform/syscalls.h"
#include "support/loopback_server.h"
#include "support/frame.h"

namespace {

const std::string kAnswer = "Content-Type: text/plain\r\n\r\nanswer";

class Exchange : public LogTest {
 protected:
  // Runs one exchange of a "utf8" request; returns its status and puts what
  // reached standard output in out_ and the time taken in seconds_.
  int Run(int port, const std::string& request = "<plist/>", double timeout = 5,
          double readSeconds = 5) {
    AEDesc d;
    AECreateDesc(typeUTF8Text, request.data(), request.size(), &d);
    int status = RunDesc(port, &d, timeout, readSeconds);
    AEDisposeDesc(&d);
    return status;
  }
  int RunDesc(int port, AEDesc* d, double timeout = 5, double readSeconds = 5) {
    auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    int status = SocketSendMessageLoc(port, "127.0.0.1", d, timeout, readSeconds);
    fflush(stdout);
    out_ = testing::internal::GetCapturedStdout();
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return status;
  }
  bool Logged(const std::string& line) const { return Log().find(line) != std::string::npos; }
  std::string out_;
  double seconds_ = 0;
};

// The reply arrives a byte at a time, pieces ending inside the length
// field; the last byte comes late. The exchange ends with that byte, and
// without waiting for the connection to close.
TEST_F(Exchange, PiecewiseReplyCompletesWithItsLastByte) {
  static std::string received;
  LoopbackServer server([](int fd, const std::atomic<bool>& stop) {
    received = LoopbackServer::ReadFrame(fd);
    std::string reply = Frame(typeUTF8Text, kAnswer);
    for (size_t i = 0; i + 1 < reply.size(); ++i) {
      LoopbackServer::WriteAll(fd, reply.substr(i, 1));
      if (i < 6) usleep(20000);
    }
    usleep(300000);
    LoopbackServer::WriteAll(fd, reply.substr(reply.size() - 1));
    LoopbackServer::Hold(stop);
  });
  EXPECT_EQ(Run(server.port(), "<plist>x</plist>"), 0);
  EXPECT_EQ(out_, kAnswer);
  EXPECT_GE(seconds_, 0.3);
  EXPECT_LT(seconds_, 3.0);
  EXPECT_EQ(received, Frame(typeUTF8Text, "<plist>x</plist>"));
  EXPECT_TRUE(Logged("socket connected\n"));
}

// A request larger than the connection takes in one write goes out whole,
// each write continuing where the last stopped.
TEST_F(Exchange, LargeRequestIsSentInSeveralWrites) {
  std::string request(8 * 1024 * 1024 + 1, 'r');
  for (size_t i = 0; i < request.size(); i += 4099) request[i] = static_cast<char>('a' + i % 26);
  static std::string received;
  static int sends;
  sends = 0;
  gSys.send = [](int fd, const void* b, size_t n, int flags) {
    ++sends;
    return kRealSyscalls.send(fd, b, n, flags);
  };
  LoopbackServer server([](int fd, const std::atomic<bool>&) {
    received = LoopbackServer::ReadFrame(fd);
    LoopbackServer::WriteAll(fd, Frame(typeUTF8Text, kAnswer));
  });
  EXPECT_EQ(Run(server.port(), request), 0);
  gSys = kRealSyscalls;
  EXPECT_EQ(out_, kAnswer);
  EXPECT_EQ(received, Frame(typeUTF8Text, request));
  EXPECT_GT(sends, 1);
}

// A request whose data is kept in a file goes from the file to the
// connection (sendfile), in as many calls as the connection needs, and
// arrives as the same frame as from memory; only the frame's head (with the
// first bytes of the data) and the pad byte pass through a send of ours.
TEST_F(Exchange, RequestKeptInAFileIsSentFromIt) {
  std::string request(8 * 1024 * 1024 + 1, 'f');
  for (size_t i = 0; i < request.size(); i += 4093) request[i] = static_cast<char>('a' + i % 26);
  std::string path = MakeFile("document", request);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  lseek(fd, 12345, SEEK_SET);  // the file offset plays no part
  static std::string received;
  static int fileCalls;
  static size_t largestSend;
  fileCalls = 0;
  largestSend = 0;
  gSys.sendfile = [](int out, int in, off_t* offset, size_t n) {
    ++fileCalls;
    return kRealSyscalls.sendfile(out, in, offset, std::min<size_t>(n, 100000));
  };
  gSys.send = [](int fd, const void* b, size_t n, int flags) {
    largestSend = std::max(largestSend, n);
    return kRealSyscalls.send(fd, b, n, flags);
  };
  LoopbackServer server([](int fd, const std::atomic<bool>&) {
    received = LoopbackServer::ReadFrame(fd);
    LoopbackServer::WriteAll(fd, Frame(typeUTF8Text, kAnswer));
  });
  AEDesc d;
  AECreateDescFromFile(typeUTF8Text, fd, request.size(), &d);
  EXPECT_EQ(RunDesc(server.port(), &d), 0);
  gSys = kRealSyscalls;
  AEDisposeDesc(&d);
  close(fd);
  EXPECT_EQ(out_, kAnswer);
  EXPECT_TRUE(received == Frame(typeUTF8Text, request)) << received.size();
  EXPECT_GT(fileCalls, 80);
  EXPECT_LE(largestSend, 20 + kFrameHeadData);
}

// A document whose frame would be 4 GiB or more cannot be framed (the length
// field is 32 bits): the exchange fails at once with a line in the log,
// instead of sending nothing and waiting for a reply that cannot come.
TEST_F(Exchange, DocumentTooLargeToFrameFailsAtOnce) {
  std::string path = MakeFile("huge", "");
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const uint64_t size = (uint64_t{1} << 32) - 19;  // odd: with the pad byte, 2^32 + 2 in all
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: takes no space
  static int connections;
  connections = 0;
  LoopbackServer server([](int fd, const std::atomic<bool>& stop) {
    ++connections;
    LoopbackServer::ReadFrame(fd);
    LoopbackServer::Hold(stop);
  });
  AEDesc d;
  AECreateDescFromFile(typeUTF8Text, fd, size, &d);
  EXPECT_EQ(RunDesc(server.port(), &d, 5, /*readSeconds=*/3), -1);
  AEDisposeDesc(&d);
  close(fd);
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(Logged("request too large to frame: 4294967298 bytes, the limit is 4 GiB\n")) << Log();
  EXPECT_EQ(connections, 0);
}

// The same for a descriptor that yields no frame at all (UTF-16 text with
// an unpaired surrogate cannot become UTF-8).
TEST_F(Exchange, DescriptorWithoutAFrameFailsAtOnce) {
  LoopbackServer server([](int fd, const std::atomic<bool>& stop) {
    LoopbackServer::ReadFrame(fd);
    LoopbackServer::Hold(stop);
  });
  const char16_t lone[] = {u'a', 0xD800};
  AEDesc d;
  AECreateDesc(typeUnicodeText, lone, sizeof lone, &d);
  EXPECT_EQ(RunDesc(server.port(), &d, 5, /*readSeconds=*/3), -1);
  AEDisposeDesc(&d);
  EXPECT_TRUE(Logged("request descriptor of type utxt cannot be framed\n")) << Log();
}

TEST_F(Exchange, RepliesThatAreNotOneFrameRenderNothing) {
  struct Case {
    const char* name;
    std::string reply;
    const char* logged;
  } cases[] = {
      {"closed without a reply", "", "SocketReceiveData data size=0 err=-2763\n"},
      {"one byte too many", Frame(typeUTF8Text, kAnswer) + "x", "err=-2763\n"},
      {"a second frame after the first", Frame(typeUTF8Text, "a") + Frame(typeUTF8Text, "b"),
       "err=-2763\n"},
      {"length field only", std::string("\0\0\0\x04", 4), "err=-2763\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static const std::string* reply;
    reply = &c.reply;
    LoopbackServer server([](int fd, const std::atomic<bool>&) {
      LoopbackServer::ReadFrame(fd);
      LoopbackServer::WriteAll(fd, *reply);
    });
    EXPECT_EQ(Run(server.port()), 0);
    EXPECT_EQ(out_, "");
    EXPECT_TRUE(Logged(c.logged)) << Log();
  }
}

// A frame that a too-long reply can never match: the bytes past its length
// are not kept (so an endless reply cannot fill memory), and it still fails.
TEST_F(Exchange, EndlessReplyIsRefusedWithoutHoldingIt) {
  LoopbackServer server([](int fd, const std::atomic<bool>&) {
    LoopbackServer::ReadFrame(fd);
    std::string junk(1 << 20, 'j');
    // The excess comes with the frame, so no read ends exactly at it.
    LoopbackServer::WriteAll(fd, Frame(typeUTF8Text, "a") + junk);
    for (int i = 0; i < 63; ++i) LoopbackServer::WriteAll(fd, junk);
  });
  EXPECT_EQ(Run(server.port()), 0);
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(Logged("SocketReceiveData data size=23 err=-2763\n")) << Log();
}

TEST_F(Exchange, ServerThatNeverAnswersHitsTheReadLimit) {
  LoopbackServer server([](int fd, const std::atomic<bool>& stop) {
    LoopbackServer::ReadFrame(fd);
    LoopbackServer::Hold(stop);
  });
  // The read limit is its own: a long send limit does not stretch it.
  EXPECT_EQ(Run(server.port(), "<plist/>", /*timeout=*/30, /*readSeconds=*/0.3), kErrTimedOut);
  EXPECT_GE(seconds_, 0.3);
  EXPECT_LT(seconds_, 3.0);
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(Logged("CFStreamReadSync err=-1712\n"));
}

TEST_F(Exchange, SendLimitPassesWhenTheServerDoesNotRead) {
  LoopbackServer server([](int, const std::atomic<bool>& stop) { LoopbackServer::Hold(stop); });
  // More than the socket buffers on both sides can take.
  std::string request(64 * 1024 * 1024, 'r');
  EXPECT_EQ(Run(server.port(), request, /*timeout=*/0.5), kErrTimedOut);
  // A bound for a hang, not a speed test: without the limit the send waits
  // for as long as the server holds, and a loaded machine can take seconds
  // just to hand the kernel the buffers it will take.
  EXPECT_LT(seconds_, 20.0);
  EXPECT_TRUE(Logged("Sendata err=-1712\n"));
}

TEST_F(Exchange, ConnectionRefusedGivesTheErrno) {
  EXPECT_EQ(Run(UnusedLoopbackPort()), ECONNREFUSED);
  EXPECT_TRUE(Logged("Sendata err=111\n"));
  EXPECT_EQ(out_, "");
}

TEST_F(Exchange, NoPortMakesNoConnection) {
  EXPECT_EQ(Run(0), -1);
  EXPECT_TRUE(Logged("no connection with 127.0.0.1 port 0\n"));
}

TEST_F(Exchange, ReadErrorEmptiesTheReply) {
  LoopbackServer server([](int fd, const std::atomic<bool>& stop) {
    LoopbackServer::ReadFrame(fd);
    LoopbackServer::WriteAll(fd, Frame(typeUTF8Text, kAnswer));
    LoopbackServer::Hold(stop);
  });
  gSys.recv = [](int, void*, size_t, int) -> ssize_t {
    errno = ECONNRESET;
    return -1;
  };
  int status = Run(server.port());
  gSys = kRealSyscalls;
  EXPECT_EQ(status, ECONNRESET);
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(Logged("CFStreamReadSync_CallBack kCFStreamEventErrorOccurred\nCFStreamReadSync err=104\n"))
      << Log();
}

}  // namespace
