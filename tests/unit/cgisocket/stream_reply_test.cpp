#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cgisocket/cgisocket.h"
#include "cgisocket/globals.h"
#include "support/log_fixture.h"
#include "support/loopback_server.h"
#include "support/frame.h"

namespace {

std::string Chunk(const std::string& data) {
  char len[4];
  PutBE32(len, static_cast<uint32_t>(data.size()));
  return std::string(len, 4) + data;
}

const std::string kEnd(4, '\0');
const std::string kHead = "Status: 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";

// ---------------------------------------------------------------------------
// The chunk reader

struct ChunkCase {
  const char* name;
  std::string input;
  std::string out;       // the data relayed
  size_t taken;          // bytes taken of the input
  StreamChunkState state;
};

std::vector<ChunkCase> ChunkCases() {
  const std::string two = Chunk("data: 1\n\n") + Chunk("x");
  return {
      {"one chunk and the end", Chunk("hello") + kEnd, "hello", 13, StreamChunkState::kEnd},
      {"several chunks", two + kEnd, "data: 1\n\nx", two.size() + 4, StreamChunkState::kEnd},
      {"bytes after the end chunk are not taken", Chunk("a") + kEnd + "junk", "a", 9,
       StreamChunkState::kEnd},
      {"the end chunk alone", kEnd, "", 4, StreamChunkState::kEnd},
      {"cut inside a length field", Chunk("ab") + std::string("\0\0", 2), "ab", 8,
       StreamChunkState::kLength},
      {"cut inside a chunk's data", Chunk("abcdef").substr(0, 7), "abc", 7, StreamChunkState::kData},
      // A huge announced length costs nothing until its bytes come.
      {"largest length, few bytes", std::string("\xFF\xFF\xFF\xFF", 4) + "xyz", "xyz", 7,
       StreamChunkState::kData},
      {"length with high bit bytes", std::string("\x00\x00\x01\x00", 4) + std::string(256, 'q') + kEnd,
       std::string(256, 'q'), 264, StreamChunkState::kEnd},
  };
}

// Each case whole, then split in two at every byte: the same data, the same
// bytes taken, the same state.
TEST(StreamChunks, WholeAndSplitAtEveryByte) {
  for (const ChunkCase& c : ChunkCases()) {
    SCOPED_TRACE(c.name);
    for (size_t split = 0; split <= c.input.size(); ++split) {
      SCOPED_TRACE(split);
      StreamChunks chunks;
      std::string out;
      size_t taken = StreamChunksRead(&chunks, c.input.data(), split, &out);
      if (taken == split)
        taken += StreamChunksRead(&chunks, c.input.data() + split, c.input.size() - split, &out);
      EXPECT_EQ(out, c.out);
      EXPECT_EQ(taken, c.taken);
      EXPECT_EQ(chunks.state, c.state);
    }
  }
}

TEST(StreamReplyHead, OnlyAWholeStrmFrameIsAHead) {
  const std::string strm = Frame(typeStreamReply, kHead);
  struct Row {
    const char* name;
    std::string data;
    bool head;
  } rows[] = {
      {"whole frame", strm, true},
      {"frame and stream bytes", strm + Chunk("a") + kEnd, true},
      {"one byte short", strm.substr(0, strm.size() - 1), false},
      {"another type", Frame(typeUTF8Text, kHead) + Chunk("a"), false},
      {"length field below a frame head", std::string("\0\0\0\x08", 4) + "dle2\0\0\0\0strm\0\0\0\0", false},
      {"empty", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(IsStreamReplyHead(r.data), r.head);
  }
}

// ---------------------------------------------------------------------------
// The relay, through the whole exchange

// Standard output made the write end of a pipe, whose read end a thread
// reads, noting how much has arrived. With closeAfter, the reader closes its
// end once that many bytes have arrived: the web server gone away.
class OutputPipe {
 public:
  explicit OutputPipe(size_t closeAfter = SIZE_MAX) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(stdout);
    saved_ = dup(1);
    dup2(fds[1], 1);
    close(fds[1]);
    readEnd_ = fds[0];
    thread_ = std::thread([this, closeAfter] {
      char b[65536];
      for (;;) {
        pollfd p{readEnd_, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) break;
        ssize_t n = read(readEnd_, b, sizeof b);
        if (n <= 0) break;
        {
          std::lock_guard<std::mutex> lock(mu_);
          data_.append(b, static_cast<size_t>(n));
        }
        seen_ = data_.size();
        if (data_.size() >= closeAfter) break;
      }
      close(readEnd_);
    });
  }
  // Puts standard output back and waits for the reader.
  std::string Finish() {
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
      saved_ = -1;
    }
    if (thread_.joinable()) thread_.join();
    return data_;
  }
  ~OutputPipe() { Finish(); }
  // Waits up to 5 s until at least n bytes have arrived.
  bool WaitFor(size_t n) const {
    for (int i = 0; i < 500 && seen_ < n; ++i) usleep(10000);
    return seen_ >= n;
  }

 private:
  int saved_ = -1;
  int readEnd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::string data_;
  std::atomic<size_t> seen_{0};
};

class StreamRelayTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    pStreaming = true;
    // As in the gateway: a write to a pipe nobody reads fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    pStreaming = false;
    LogTest::TearDown();
  }
  int Exchange(int port, double readSeconds) {
    AEDesc d;
    const std::string request = "<plist/>";
    AECreateDesc(typeUTF8Text, request.data(), request.size(), &d);
    auto t0 = std::chrono::steady_clock::now();
    int status = SocketSendMessageLoc(port, "127.0.0.1", &d, 5, readSeconds);
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    AEDisposeDesc(&d);
    return status;
  }
  bool Logged(const std::string& line) const { return Log().find(line) != std::string::npos; }
  double seconds_ = 0;
};

// Each piece reaches standard output before the script server sends the
// next: the server waits until the gateway has written what it sent.
TEST_F(StreamRelayTest, PiecesArriveOneByOne) {
  OutputPipe out;
  std::atomic<bool> heldBack{false};
  const std::vector<std::string> events = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"};
  LoopbackServer server([&](int fd, const std::atomic<bool>&) {
    LoopbackServer::ReadFrame(fd);
    LoopbackServer::WriteAll(fd, Frame(typeStreamReply, kHead));
    size_t expect = kHead.size();
    if (!out.WaitFor(expect)) heldBack = true;
    for (const std::string& e : events) {
      LoopbackServer::WriteAll(fd, Chunk(e));
      expect += e.size();
      if (!out.WaitFor(expect)) heldBack = true;
    }
    LoopbackServer::WriteAll(fd, kEnd);
  });
  EXPECT_EQ(Exchange(server.port(), 10), 0);
  EXPECT_EQ(out.Finish(), kHead + events[0] + events[1] + events[2]);
  EXPECT_FALSE(heldBack) << "a piece was held back until more came";
  EXPECT_TRUE(Logged("type=strm\n"));
  EXPECT_TRUE(Logged("stream ended: " + std::to_string(kHead.size() + 27) + " bytes relayed\n"));
}

// The whole stream in one-byte pieces, and the head frame with the whole
// stream in one write (the exchange's read then holds chunks after the
// frame): the same output either way.
TEST_F(StreamRelayTest, SplitReadsGiveTheSameOutput) {
  const std::string body(40000, 'b');
  const std::string wire = Frame(typeStreamReply, kHead) + Chunk("first,") + Chunk(body) + kEnd;
  for (size_t piece : {size_t{1}, wire.size()}) {
    SCOPED_TRACE(piece);
    OutputPipe out;
    LoopbackServer server([&](int fd, const std::atomic<bool>& stop) {
      LoopbackServer::ReadFrame(fd);
      for (size_t i = 0; i < wire.size(); i += piece) LoopbackServer::WriteAll(fd, wire.substr(i, piece));
      LoopbackServer::Hold(stop);
    });
    EXPECT_EQ(Exchange(server.port(), 10), 0);
    EXPECT_EQ(out.Finish(), kHead + "first," + body);
  }
}

// The reply time limit bounds each silence, not the whole reply: pieces
// 0.2 s apart pass a 0.6 s limit however long they go on; a longer silence
// ends the stream with -1712, what came before it relayed.
TEST_F(StreamRelayTest, LimitIsOneForSilence) {
  struct Row {
    const char* name;
    int pieces;
    int gapMs;
    int status;
  } rows[] = {
      {"many short silences", 8, 200, 0},
      {"one long silence", 2, 1500, kErrTimedOut},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OutputPipe out;
    LoopbackServer server([&](int fd, const std::atomic<bool>& stop) {
      LoopbackServer::ReadFrame(fd);
      LoopbackServer::WriteAll(fd, Frame(typeStreamReply, kHead));
      for (int i = 0; i < r.pieces && !stop; ++i) {
        usleep(r.gapMs * 1000);
        LoopbackServer::WriteAll(fd, Chunk("."));
      }
      LoopbackServer::WriteAll(fd, kEnd);
      LoopbackServer::Hold(stop);
    });
    EXPECT_EQ(Exchange(server.port(), 0.6), r.status);
    const std::string got = out.Finish();
    if (r.status == 0) {
      EXPECT_EQ(got, kHead + std::string(r.pieces, '.'));
      EXPECT_GT(seconds_, 0.6 * 2);
    } else {
      EXPECT_EQ(got, kHead);
      EXPECT_LT(seconds_, 1.4);
      EXPECT_TRUE(Logged("stream: nothing from the script server for 0.6 s after " +
                         std::to_string(kHead.size()) + " bytes\n"));
    }
  }
}

// A connection that ends before the end chunk, cleanly or by a reset, is a
// cut: what came is relayed, the status is kErrStreamCut and the log says so.
TEST_F(StreamRelayTest, CutShortStreamIsReported) {
  struct Row {
    const char* name;
    std::string tail;  // what follows the head frame before the end
    bool reset;
    std::string out;
    const char* line;
  } rows[] = {
      {"closed between chunks", Chunk("abc"), false, "abc", "the script server closed the connection after"},
      {"closed inside a chunk", Chunk("abcdef").substr(0, 6), false, "ab", "the script server closed the connection after"},
      {"closed inside a length field", Chunk("abc") + std::string(2, '\0'), false, "abc",
       "the script server closed the connection after"},
      {"reset", Chunk("abc"), true, "abc", "read error 104 after"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OutputPipe out;
    LoopbackServer server([&](int fd, const std::atomic<bool>&) {
      LoopbackServer::ReadFrame(fd);
      LoopbackServer::WriteAll(fd, Frame(typeStreamReply, kHead) + r.tail);
      out.WaitFor(kHead.size() + r.out.size());
      if (r.reset) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
    });
    EXPECT_EQ(Exchange(server.port(), 10), kErrStreamCut);
    EXPECT_EQ(out.Finish(), kHead + r.out);
    EXPECT_TRUE(Logged(std::string("stream cut short: ") + r.line));
    EXPECT_LT(seconds_, 5);
  }
}

// The web server goes away (the pipe's read end closes): the gateway ends
// with EPIPE and closes the connection, so the script server learns it at
// once, whether the gateway was writing or waiting for the script server.
TEST_F(StreamRelayTest, ClientGoneEndsTheStreamOnBothSides) {
  struct Row {
    const char* name;
    bool keepSending;  // the script server sends on after the first piece
  } rows[] = {{"while writing", true}, {"while the script server is silent", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OutputPipe out(kHead.size() + 1);
    std::atomic<double> closedAfter{-1};
    {
      LoopbackServer server([&](int fd, const std::atomic<bool>& stop) {
        LoopbackServer::ReadFrame(fd);
        LoopbackServer::WriteAll(fd, Frame(typeStreamReply, kHead) + Chunk("a"));
        auto t0 = std::chrono::steady_clock::now();
        // Until the gateway closes its end (at most 8 s).
        const std::string more = Chunk(std::string(1000, 'x'));
        for (int i = 0; i < 80 && !stop; ++i) {
          if (r.keepSending && send(fd, more.data(), more.size(), MSG_NOSIGNAL) < 0) break;
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 100) == 1) {
            char b[16];
            if (recv(fd, b, sizeof b, 0) <= 0) break;
          }
        }
        closedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      });
      EXPECT_EQ(Exchange(server.port(), 20), EPIPE);
    }
    out.Finish();
    EXPECT_TRUE(Logged("stream: standard output closed (errno 32)"));
    EXPECT_LT(seconds_, 5);
    EXPECT_GE(closedAfter, 0);
    EXPECT_LT(closedAfter, 5);
  }
}

// Without the setting a "strm" reply is a type the gateway does not know:
// nothing is written, as before streaming existed; and with it, a reply of
// any other type is rendered as before.
TEST_F(StreamRelayTest, OtherRepliesAndSettingOffAreUnchanged) {
  struct Row {
    const char* name;
    bool streaming;
    std::string wire;
    std::string out;
  } rows[] = {
      {"strm without the setting", false, Frame(typeStreamReply, kHead) + Chunk("a") + kEnd, ""},
      {"utf8 with the setting", true, Frame(typeUTF8Text, kHead + "body"), kHead + "body"},
      {"utf8 and trailing bytes with the setting", true, Frame(typeUTF8Text, kHead) + "xx", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    pStreaming = r.streaming;
    OutputPipe out;
    LoopbackServer server([&](int fd, const std::atomic<bool>&) {
      LoopbackServer::ReadFrame(fd);
      LoopbackServer::WriteAll(fd, r.wire);
    });
    EXPECT_EQ(Exchange(server.port(), 10), 0);
    fflush(stdout);
    EXPECT_EQ(out.Finish(), r.out);
  }
}

}  // namespace
