// A one-connection TCP server on 127.0.0.1 (a free port) for unit tests: it
// accepts one connection in a thread and runs the test's handler on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

class LoopbackServer {
 public:
  // handler gets the connected socket and a flag set when the server is
  // being destroyed; the server closes the socket afterwards.
  typedef std::function<void(int fd, const std::atomic<bool>& stop)> Handler;
  explicit LoopbackServer(Handler handler, int backlog = 4)
      : handler_(std::move(handler)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_, backlog);
    thread_ = std::thread([this] {
      pollfd p{listen_, POLLIN, 0};
      // Bounded: a test that never connects ends the wait after 10 s.
      if (poll(&p, 1, 10000) != 1) return;
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      handler_(fd, stop_);
      close(fd);
    });
  }
  ~LoopbackServer() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  int port() const { return port_; }


  // Reads one frame (by its length field), or until end of stream / 10 s.
  static std::string ReadFrame(int fd) {
    std::string data;
    char b[65536];
    for (;;) {
      if (data.size() >= 4) {
        uint32_t n = (uint32_t{static_cast<unsigned char>(data[0])} << 24) |
                     (uint32_t{static_cast<unsigned char>(data[1])} << 16) |
                     (uint32_t{static_cast<unsigned char>(data[2])} << 8) |
                     uint32_t{static_cast<unsigned char>(data[3])};
        if (data.size() >= n) return data;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return data;
      ssize_t r = read(fd, b, sizeof b);
      if (r <= 0) return data;
      data.append(b, static_cast<size_t>(r));
    }
  }
  static void WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t r = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (r <= 0) return;
      off += static_cast<size_t>(r);
    }
  }
  // Waits until the server is being destroyed (at most 10 s).
  static void Hold(const std::atomic<bool>& stop) {
    for (int i = 0; i < 1000 && !stop; ++i) usleep(10000);
  }

 private:
  Handler handler_;
  std::atomic<bool> stop_{false};
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 with nothing listening: bound, then closed.
inline int UnusedLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}
