/*
 * Makes IPv4 TCP connections from a socket signature, sends bytes or file ranges over them and
 * hands received data to a callback. The descriptor is non-blocking: each operation tries its
 * system call first and falls back to Wait, which polls against one fixed deadline and gives up
 * when the request is ending. Receiving goes through the run loop instead, once the caller has
 * added the socket's source; OnReadable then does one read per delivery.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/request_ending.h"
#include "platform/syscalls.h"

// The run-loop source lives inside the socket and its info points back here, so a Socket must keep
// its address until the source is removed.
struct Socket {
  int fd = -1;
  SocketCallBack callout = nullptr;
  void* info = nullptr;
  unsigned types = 0;
  RunLoopSource source;
};

namespace {

// One delivery holds at most this much; a socket's receive buffer holds
// less, so in practice it is everything readable.
constexpr int kMaxDelivery = 64 << 20;

bool ToSockaddr(const SocketSignature& sig, sockaddr_in* sa) {
  if (sig.protocolFamily != 2 || sig.socketType != 1 || sig.protocol != 6) return false;
  // Eight bytes cover all that is read: family at 1, port at 2 and 3, address at 4 to 7. The zero
  // padding may be missing.
  if (sig.address.size() < 8 || static_cast<unsigned char>(sig.address[1]) != 2) return false;
  memset(sa, 0, sizeof(*sa));
  sa->sin_family = AF_INET;
  // Port and address are already in network byte order, so they are copied unswapped.
  memcpy(&sa->sin_port, sig.address.data() + 2, 2);
  memcpy(&sa->sin_addr, sig.address.data() + 4, 4);
  return true;
}

int RemainingMs(std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Never negative, because poll(2) would take that as no time limit. The upper bound keeps the
  // count within int.
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

std::chrono::steady_clock::time_point Deadline(double seconds) {
  // Written as a negation so that NaN also becomes 0. The cap below keeps the conversion to
  // milliseconds in range.
  if (!(seconds > 0)) seconds = 0;
  if (seconds > 1e7) seconds = 1e7;
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Waits until fd is ready for events or the deadline passes: 1, 0 (time
// out) or -1. When the request is ending (before or during the wait) it
// ends as a time-out, as a run of the run loop does.
int Wait(int fd, short events, std::chrono::steady_clock::time_point end) {
  while (!RequestEnding()) {
    pollfd p[2] = {{fd, events, 0}, {RequestEndingFd(), POLLIN, 0}};
    const int r = gSys.poll(p, 2, RemainingMs(end));
    // Must come before the test of r: the ending descriptor also makes poll return a positive
    // count, which would pass for fd being ready.
    if (RequestEnding()) break;
    if (r > 0) return 1;
    if (r == 0) return 0;
    // After EINTR the loop polls again with only the time left until end, so signals don't
    // lengthen the wait.
    if (errno != EINTR) return -1;
  }
  return 0;
}

void OnReadable(int, short, void* info) {
  Socket* s = static_cast<Socket*>(info);
  int avail = 0;
  // At the end of the connection FIONREAD reports 0. One byte is still asked for, since a
  // zero-length recv could not tell the end from an empty read.
  if (ioctl(s->fd, FIONREAD, &avail) != 0 || avail < 1) avail = 1;
  if (avail > kMaxDelivery) avail = kMaxDelivery;
  std::string data(static_cast<size_t>(avail), '\0');
  ssize_t n = gSys.recv(s->fd, data.data(), data.size(), 0);
  // Nothing was read, but the source stays added, so the next pass of the loop tries again.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  data.resize(n > 0 ? static_cast<size_t>(n) : 0);
  // After the end (or an error) nothing more can come: stop waiting.
  if (n <= 0) RunLoopRemoveSource(&s->source);
  // The last use of s here, because the callout may release the socket.
  if (s->callout && (s->types & kSocketDataCallBack)) s->callout(s, kSocketDataCallBack, nullptr, &data, s->info);
}

}  // namespace

Socket* SocketCreateConnectedToSocketSignature(const SocketSignature& signature,
                                               unsigned callBackTypes, SocketCallBack callout,
                                               void* info, double timeout) {
  sockaddr_in sa;
  if (!ToSockaddr(signature, &sa)) return nullptr;
  const int fd = gSys.socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return nullptr;
  int r = gSys.connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  if (r != 0 && errno == EINPROGRESS) {
    // Writable only means that the attempt is over, be it connected or refused; SO_ERROR tells
    // which.
    if (Wait(fd, POLLOUT, Deadline(timeout)) == 1) {
      int err = 0;
      socklen_t len = sizeof(err);
      r = gSys.getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
    } else {
      r = -1;
    }
  }
  if (r != 0) {
    gSys.close(fd);
    return nullptr;
  }
  Socket* s = new Socket;
  s->fd = fd;
  s->callout = callout;
  s->info = info;
  s->types = callBackTypes;
  s->source.fd = fd;
  s->source.events = POLLIN;
  s->source.callback = OnReadable;
  s->source.info = s;
  return s;
}

RunLoopSource* SocketCreateRunLoopSource(Socket* s, int) { return s ? &s->source : nullptr; }

int SocketSendData(Socket* s, const std::string* address, const std::string& data,
                   double timeout) {
  if (!s || s->fd < 0 || address) return kSocketError;
  // One deadline covers the whole transfer, not each send. After an error or time-out, part of the
  // data may already have gone out.
  const auto end = Deadline(timeout);
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = gSys.send(s->fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return kSocketError;
    const int w = Wait(s->fd, POLLOUT, end);
    if (w == 0) return kSocketTimeout;
    if (w < 0) return kSocketError;
  }
  return kSocketSuccess;
}

int SocketSendFile(Socket* s, int fd, uint64_t offset, uint64_t n, double timeout) {
  if (!s || s->fd < 0) return kSocketError;
  const auto end = Deadline(timeout);
  off_t at = static_cast<off_t>(offset);
  const off_t stop = static_cast<off_t>(offset + n);
  while (at < stop) {
    // sendfile advances at by the bytes it sent, so a partial send just loops, and the file's own
    // position is left alone.
    const ssize_t r = gSys.sendfile(s->fd, fd, &at, static_cast<size_t>(stop - at));
    if (r > 0) continue;
    if (r == 0) return kSocketError;  // the file ended early
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return kSocketError;
    const int w = Wait(s->fd, POLLOUT, end);
    if (w == 0) return kSocketTimeout;
    if (w < 0) return kSocketError;
  }
  return kSocketSuccess;
}

void SocketInvalidate(Socket* s) {
  if (!s || s->fd < 0) return;
  // The source leaves the run loop before the close, so no later pass polls a descriptor number
  // that may since belong to something else. Setting fd to -1 makes a second call do nothing,
  // which SocketRelease relies on.
  RunLoopRemoveSource(&s->source);
  gSys.close(s->fd);
  s->fd = -1;
  s->callout = nullptr;
}

void SocketRelease(Socket* s) {
  SocketInvalidate(s);
  delete s;
}

void StreamCreatePairWithPeerSocketSignature(const SocketSignature& signature,
                                             ReadStream** readStream, WriteStream** writeStream) {
  *readStream = nullptr;
  *writeStream = nullptr;
  sockaddr_in sa;
  if (!ToSockaddr(signature, &sa)) return;
  // A numeric address: nothing is looked up.
  char host[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &sa.sin_addr, host, sizeof(host))) return;
  StreamCreatePairWithSocketToHost(host, ntohs(sa.sin_port), readStream, writeStream);
}
