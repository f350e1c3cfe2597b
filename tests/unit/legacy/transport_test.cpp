/*
 * Checks the socket transport from address parsing and framing up to whole exchanges. The exchange
 * tests start a OneShotServer on a free local port, send it a Request through
 * SocketSendMessageLocSocket and compare the return code and whatever reached standard output. The
 * server runs on its own thread, so its destructor has to wake and join it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "cgisocket/cgisocket.h"
#include "cgisocket/globals.h"
#include "cgisocket/legacy_transport.h"
#include "platform/aedesc.h"
#include "support/frame.h"
#include "support/output.h"

namespace {

TEST(InetAddr, DottedDecimalWithCarry) {
  struct Row {
    const char* text;
    uint32_t addr;
  };
  const Row rows[] = {
      {"127.0.0.1", 0x7F000001},
      {"1.2.3.256", 0x01020400},  // the excess carries into the byte above
      {"255.255.255.255", 0xFFFFFFFF},
      {"10.0.0.300", 0x0A00012C},
      {"1.2.3", 0},
      {"a.b.c.d.e", 0},
      {"1.2.3.4.", 0},
      {"a.b.c.d", 0},  // four parts, each without a number
      {"", 0},
      {nullptr, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text ? row.text : "(null)");
    EXPECT_EQ(static_cast<uint32_t>(InetAddrFromCFString(row.text)), row.addr);
  }
}

TEST(InetAddr, SocketSignature) {
  const SocketSignature sig = MakeSocketSignature(8080, "127.0.0.1");
  EXPECT_EQ(sig.protocolFamily, 2);
  EXPECT_EQ(sig.socketType, 1);
  EXPECT_EQ(sig.protocol, 6);
  // Port 8080 is 0x1F90, stored high byte first and followed by the four address bytes and eight
  // zeros. The explicit 16 keeps the NULs in the string.
  EXPECT_EQ(sig.address,
            std::string("\x00\x02\x1F\x90\x7F\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00", 16));
  EXPECT_EQ(MakeSocketSignature(0x10050, nullptr).address,
            std::string("\x00\x02\x00\x50\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16))
      << "low 16 bits of the port; no address is 0.0.0.0";
}

TEST(LegacyFraming, Utf16TextTravelsInItsOwnType) {
  AEDesc d;
  AECreateDesc(typeUnicodeText, "h\0i\0", 4, &d);
  std::string frame;
  ASSERT_TRUE(FlattenDesc(d, &frame));
  AEDesc back;
  ASSERT_EQ(UnFlattenDesc(&frame, back), 0);
  EXPECT_EQ(back.descriptorType, typeUnicodeText);
  EXPECT_EQ(*back.dataHandle, std::string("h\0i\0", 4));
  // 0x18 is 24: the 4 bytes of this field, a 16-byte descriptor header and 4 bytes of text.
  EXPECT_EQ(frame.substr(0, 4), std::string("\0\0\0\x18", 4)) << "length field still big-endian";
  AEDisposeDesc(&back);
  AEDisposeDesc(&d);
}

// A one-connection server on 127.0.0.1 that reads one request frame and
// then runs `answer` on the connection.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int)> answer) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then reports which.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns.
    listen(listener_, 1);
    thread_ = std::thread([this, answer] {
      const int fd = accept(listener_, nullptr, nullptr);
      // Reached when the destructor shuts the listener down before a client came.
      if (fd < 0) return;
      std::string got;
      char buf[4096];
      // The length field counts its own four bytes. The first test keeps Length from reading a
      // string that is still too short.
      while (got.size() < 4 || got.size() < Length(got)) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // Stored before the answer goes out, so a test should read request() after it has received
      // the reply.
      request_ = got;
      answer(fd);
      close(fd);
    });
  }
  ~OneShotServer() {
    // Wakes a thread still blocked in accept. The descriptor is closed after the join, when the
    // thread no longer uses it.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  static size_t Length(const std::string& s) {
    // Read as unsigned, because a byte above 0x7F would otherwise be sign-extended.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
  }
  int listener_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

// Ties the descriptor to the scope, so it is also disposed of when a fatal assertion leaves the
// test early.
struct Request {
  AEDesc desc;
  Request() { AECreateDesc(typeUTF8Text, "<plist/>", 8, &desc); }
  ~Request() { AEDisposeDesc(&desc); }
};

TEST(SocketTransport, ReplyInOneDeliveryIsRendered) {
  const std::string reply = Frame(typeUTF8Text, "Content-type: text/plain\r\n\r\nhi");
  OneShotServer server([&](int fd) { send(fd, reply.data(), reply.size(), 0); });
  Request req;
  // A value none of the expected results has, so a call that did not run would show.
  int r = -99;
  const std::string out = Stdout([&] {
    r = SocketSendMessageLocSocket(server.port(), "127.0.0.1", &req.desc, 5, 5);
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out, "Content-type: text/plain\r\n\r\nhi");
  std::string expected;
  FlattenDesc(req.desc, &expected);
  EXPECT_EQ(server.request(), expected);
  EXPECT_EQ(sourceSocket, nullptr);
}

TEST(SocketTransport, ReplyInTwoPiecesWritesNothing) {
  const std::string reply = Frame(typeUTF8Text, "Content-type: text/plain\r\n\r\nsplit reply");
  OneShotServer server([&](int fd) {
    send(fd, reply.data(), 10, 0);
    // The pause makes the first 10 bytes arrive alone. The transport reports success but writes
    // nothing, as it does not put a split reply together.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send(fd, reply.data() + 10, reply.size() - 10, 0);
  });
  Request req;
  int r = -99;
  const std::string out = Stdout([&] {
    r = SocketSendMessageLocSocket(server.port(), "127.0.0.1", &req.desc, 5, 5);
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out, "");
}

TEST(SocketTransport, WaitForTheReplyIsBounded) {
  // Holds the connection open for 1.5 s without sending, well past the 0.3 s reply limit.
  OneShotServer server([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
  Request req;
  const auto start = std::chrono::steady_clock::now();
  int r = -99;
  const std::string out = Stdout([&] {
    r = SocketSendMessageLocSocket(server.port(), "127.0.0.1", &req.desc, 5, 0.3);
  });
  EXPECT_EQ(r, -1712);
  EXPECT_EQ(out, "");
  // Under one second, so it was the limit that ended the wait and not the server closing the
  // connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(SocketTransport, NothingListening) {
  int port;
  {
    // Borrows a port that was just in use; once the block ends, nothing listens on it.
    OneShotServer server([](int) {});
    port = server.port();
    // Let the server take its one connection and go.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // This connection closes without sending, so the server's recv returns 0 and its thread
    // finishes.
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    close(fd);
  }
  Request req;
  EXPECT_EQ(SocketSendMessageLocSocket(port, "127.0.0.1", &req.desc, 2, 2), -1);
}

// A null host name must lead to the loopback address, where the server listens.
TEST(SocketTransport, NoAddressReachesThisMachine) {
  const std::string reply = Frame(typeUTF8Text, "local");
  OneShotServer server([&](int fd) { send(fd, reply.data(), reply.size(), 0); });
  Request req;
  int r = -99;
  const std::string out =
      Stdout([&] { r = SocketSendMessageLocSocket(server.port(), nullptr, &req.desc, 5, 5); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out, "local");
}

}  // namespace
