#include "platform/stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/run_loop.h"
#include "platform/syscalls.h"

namespace {

// A host name being looked up on a thread of its own, so that a slow
// resolver counts against the time limit of the wait like the connect
// itself. The connection and the thread each hold a reference; the thread
// reports through the pipe, and the last one out frees the record.
struct Lookup {
  std::string host;
  std::string port;
  addrinfo* result = nullptr;
  int rc = 0;
  int sysErrno = 0;
  int fds[2] = {-1, -1};
  std::atomic<bool> done{false};
  std::atomic<int> refs{2};
};

// A Unix-domain listener whose queue is full refuses a non-blocking connect
// with EAGAIN rather than letting it wait; the connect is made again after
// this long (nanoseconds), until it goes through or the wait ends.
constexpr long kUnixRetryNanoseconds = 5 * 1000 * 1000;

// The connection both streams of a pair share: TCP to host and port, or a
// Unix-domain socket at unixPath.
struct Connection {
  enum State { kIdle, kResolving, kConnecting, kRetrying, kConnected, kFailed };
  std::string host;
  std::string port;
  std::string unixPath;
  int fd = -1;
  State state = kIdle;
  int retryTimer = -1;       // while kRetrying: a timerfd
  Lookup* lookup = nullptr;  // while kResolving
  StreamError error;
  addrinfo* addrs = nullptr;
  addrinfo* next = nullptr;  // the next address to try
  int refs = 2;              // streams not yet released
  int open = 2;              // streams not yet closed
};

enum Status { kNotOpen, kOpening, kOpen, kAtEnd, kError, kClosed };

typedef void (*AnyCallBack)(void* stream, int event, void* info);

}  // namespace

// One stream of a pair; ReadStream and WriteStream only name the direction.
struct StreamBase {
  Connection* conn = nullptr;
  bool isRead = false;
  Status status = kNotOpen;
  unsigned mask = 0;
  AnyCallBack callback = nullptr;
  void* info = nullptr;
  StreamError error;
  bool armed = true;         // the data event may be delivered
  bool endPending = false;   // end event not yet delivered
  bool errorPending = false;  // error event not yet delivered
  RunLoopSource source;
};
struct ReadStream : StreamBase {};
struct WriteStream : StreamBase {};

namespace {

void CloseFd(Connection* c) {
  if (c->fd >= 0) gSys.close(c->fd);
  c->fd = -1;
  if (c->retryTimer >= 0) gSys.close(c->retryTimer);
  c->retryTimer = -1;
}

void Fail(Connection* c, long domain, int32_t error) {
  CloseFd(c);
  c->state = Connection::kFailed;
  c->error = StreamError{domain, error};
}

// Starts connecting to the next address that accepts a connect; ends in
// kConnecting, kConnected, or kFailed with the last error.
void TryNextAddress(Connection* c) {
  int lastErr = ECONNREFUSED;
  for (; c->next != nullptr; c->next = c->next->ai_next) {
    addrinfo* a = c->next;
    int fd = gSys.socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int r = gSys.connect(fd, a->ai_addr, a->ai_addrlen);
    if (r == 0 || errno == EINPROGRESS) {
      c->fd = fd;
      c->next = a->ai_next;
      c->state = r == 0 ? Connection::kConnected : Connection::kConnecting;
      return;
    }
    lastErr = errno;
    gSys.close(fd);
  }
  Fail(c, kStreamErrorDomainPOSIX, lastErr);
}

void UnrefLookup(Lookup* l) {
  if (l->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (l->result) freeaddrinfo(l->result);
  for (int fd : l->fds)
    if (fd >= 0) gSys.close(fd);
  delete l;
}

int Resolve(const std::string& host, const std::string& port, int flags, addrinfo** result, int* sysErrno) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  *result = nullptr;
  int r = gSys.getaddrinfo(host.c_str(), port.c_str(), &hints, result);
  *sysErrno = r == EAI_SYSTEM ? errno : 0;
  if (r != 0) *result = nullptr;
  return r;
}

void* LookupThread(void* arg) {
  auto* l = static_cast<Lookup*>(arg);
  l->rc = Resolve(l->host, l->port, 0, &l->result, &l->sysErrno);
  l->done.store(true, std::memory_order_release);
  char c = 0;
  ssize_t ignored = write(l->fds[1], &c, 1);
  (void)ignored;
  UnrefLookup(l);
  return nullptr;
}

// Starts looking up c->host on a thread; false when no thread can be made.
bool StartLookup(Connection* c) {
  auto* l = new Lookup;
  l->host = c->host;
  l->port = c->port;
  if (pipe2(l->fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    l->refs = 1;
    UnrefLookup(l);
    return false;
  }
  // Signals stay with the main thread, whose wait they must interrupt.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  bool started = pthread_create(&thread, &attr, LookupThread, l) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) {
    l->refs = 1;
    UnrefLookup(l);
    return false;
  }
  c->lookup = l;
  c->state = Connection::kResolving;
  return true;
}

void UseAddresses(Connection* c, int r, int sysErrno, addrinfo* addrs) {
  if (r != 0) {
    if (r == EAI_SYSTEM) Fail(c, kStreamErrorDomainPOSIX, sysErrno);
    else Fail(c, kStreamErrorDomainNetDB, r);
    return;
  }
  c->addrs = c->next = addrs;
  TryNextAddress(c);
}

// One connect to the Unix-domain socket on c->fd, in kRetrying or on the
// first try: ends in kConnected, kRetrying (queue full) or kFailed.
void ConnectUnix(Connection* c) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, c->unixPath.data(), c->unixPath.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + c->unixPath.size() + 1);
  if (gSys.connect(c->fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 || errno == EISCONN) {
    if (c->retryTimer >= 0) gSys.close(c->retryTimer);
    c->retryTimer = -1;
    c->state = Connection::kConnected;
    return;
  }
  if (errno == EINPROGRESS) {
    c->state = Connection::kConnecting;
    return;
  }
  if (errno != EAGAIN) {
    Fail(c, kStreamErrorDomainPOSIX, errno);
    return;
  }
  if (c->retryTimer < 0) {
    c->retryTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec every{{0, kUnixRetryNanoseconds}, {0, kUnixRetryNanoseconds}};
    if (c->retryTimer < 0 || timerfd_settime(c->retryTimer, 0, &every, nullptr) != 0) {
      Fail(c, kStreamErrorDomainPOSIX, errno);
      return;
    }
  }
  c->state = Connection::kRetrying;
}

void StartUnixConnection(Connection* c) {
  if (c->unixPath.size() >= sizeof(sockaddr_un{}.sun_path)) {
    Fail(c, kStreamErrorDomainPOSIX, ENAMETOOLONG);
    return;
  }
  c->fd = gSys.socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd < 0) {
    Fail(c, kStreamErrorDomainPOSIX, errno);
    return;
  }
  ConnectUnix(c);
}

// A numeric address is used at once; a name is looked up in the background.
void StartConnection(Connection* c) {
  if (!c->unixPath.empty()) {
    StartUnixConnection(c);
    return;
  }
  addrinfo* addrs;
  int sysErrno;
  int r = Resolve(c->host, c->port, AI_NUMERICHOST, &addrs, &sysErrno);
  if (r == EAI_NONAME && StartLookup(c)) return;
  if (r == EAI_NONAME) r = Resolve(c->host, c->port, 0, &addrs, &sysErrno);
  UseAddresses(c, r, sysErrno, addrs);
}

// The lookup thread has reported: connect to what it found.
void FinishLookup(Connection* c) {
  Lookup* l = c->lookup;
  if (!l->done.load(std::memory_order_acquire)) return;
  c->lookup = nullptr;
  int r = l->rc;
  int sysErrno = l->sysErrno;
  addrinfo* addrs = l->result;
  l->result = nullptr;
  UnrefLookup(l);
  UseAddresses(c, r, sysErrno, addrs);
}

// A background connect has finished, well or not: take its result, and on
// failure go on with the next address.
void FinishConnect(Connection* c) {
  int err = 0;
  socklen_t len = sizeof err;
  if (gSys.getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) {
    c->state = Connection::kConnected;
    return;
  }
  CloseFd(c);
  if (c->next == nullptr) {
    Fail(c, kStreamErrorDomainPOSIX, err);
    return;
  }
  TryNextAddress(c);
}

// Sets what the stream's run-loop source waits for.
void Update(StreamBase* s) {
  Connection* c = s->conn;
  RunLoopSource& src = s->source;
  src.fd = c->fd;
  src.events = 0;
  if (s->status == kOpening || s->status == kOpen) {
    if (c->state == Connection::kResolving) {
      src.fd = c->lookup->fds[0];
      src.events = POLLIN;
    } else if (c->state == Connection::kRetrying) {
      src.fd = c->retryTimer;
      src.events = POLLIN;
    } else if (c->state == Connection::kConnecting) {
      src.events = POLLOUT;
    } else if (c->state == Connection::kFailed ||
               (s->status == kOpening && c->state == Connection::kConnected)) {
      src.signalled = true;
    } else if (s->status == kOpen && s->armed) {
      src.events = s->isRead ? POLLIN : POLLOUT;
    }
  }
  if (s->endPending || s->errorPending) src.signalled = true;
}

void Deliver(StreamBase* s, int event) {
  if ((s->mask & event) && s->callback) s->callback(s, event, s->info);
}

void SetError(StreamBase* s, long domain, int32_t error) {
  s->status = kError;
  s->error = StreamError{domain, error};
  s->errorPending = true;
}

// After a failed recv or send: 0 when the socket only has nothing to give or
// take now (or a signal came), else -1 with the error kept on the stream.
ssize_t TransferFailed(StreamBase* s) {
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  SetError(s, kStreamErrorDomainPOSIX, errno);
  return -1;
}

void OnSource(int, short revents, void* info) {
  auto* s = static_cast<StreamBase*>(info);
  Connection* c = s->conn;
  if (c->state == Connection::kResolving && revents != 0) {
    FinishLookup(c);
    // The socket (if any) has not been polled yet.
    revents = 0;
  }
  if (c->state == Connection::kRetrying && revents != 0) {
    uint64_t expirations;
    ssize_t ignored = read(c->retryTimer, &expirations, sizeof expirations);
    (void)ignored;
    ConnectUnix(c);
    // The connected socket has not been polled yet.
    revents = 0;
  }
  if (c->state == Connection::kConnecting && revents != 0) {
    FinishConnect(c);
    // The new socket (if any) has not been polled yet.
    revents = 0;
  }
  if ((s->status == kOpening || s->status == kOpen) && c->state == Connection::kFailed) {
    SetError(s, c->error.domain, c->error.error);
  }
  if (s->status == kOpening && c->state == Connection::kConnected) {
    s->status = kOpen;
    Deliver(s, kStreamEventOpenCompleted);
  }
  if (s->status == kOpen && s->armed && revents != 0) {
    s->armed = false;
    Deliver(s, s->isRead ? kStreamEventHasBytesAvailable : kStreamEventCanAcceptBytes);
  }
  if (s->errorPending && s->status == kError) {
    s->errorPending = false;
    Deliver(s, kStreamEventErrorOccurred);
  } else if (s->endPending && s->status == kAtEnd) {
    s->endPending = false;
    Deliver(s, kStreamEventEndEncountered);
  }
  if (s->status != kClosed) Update(s);
}

void Schedule(StreamBase* s, const char* mode) {
  s->source.mode = mode;
  s->source.callback = OnSource;
  s->source.info = s;
  Update(s);
  RunLoopAddSource(&s->source);
}

bool Open(StreamBase* s) {
  if (s->status != kNotOpen) return false;
  s->status = kOpening;
  if (s->conn->state == Connection::kIdle) StartConnection(s->conn);
  Update(s);
  return true;
}

void Close(StreamBase* s) {
  if (s->status == kClosed) return;
  s->status = kClosed;
  s->endPending = s->errorPending = false;
  RunLoopRemoveSource(&s->source);
  if (--s->conn->open == 0) CloseFd(s->conn);
}

void Release(StreamBase* s) {
  if (s == nullptr) return;
  Close(s);
  Connection* c = s->conn;
  delete s;
  if (--c->refs == 0) {
    // A lookup still running finishes on its own and frees its record.
    if (c->lookup) UnrefLookup(c->lookup);
    CloseFd(c);
    if (c->addrs) freeaddrinfo(c->addrs);
    delete c;
  }
}

}  // namespace

void StreamCreatePairWithSocketToHost(const char* host, int64_t port, ReadStream** readStream,
                                      WriteStream** writeStream) {
  *readStream = nullptr;
  *writeStream = nullptr;
  if (port < 1 || port > 65535) return;
  auto* c = new Connection;
  c->host = host ? host : "127.0.0.1";
  c->port = std::to_string(port);
  auto* r = new ReadStream;
  auto* w = new WriteStream;
  r->conn = w->conn = c;
  r->isRead = true;
  *readStream = r;
  *writeStream = w;
}

void StreamCreatePairWithUnixSocket(const char* path, ReadStream** readStream,
                                    WriteStream** writeStream) {
  *readStream = nullptr;
  *writeStream = nullptr;
  if (path == nullptr || *path == '\0') return;
  auto* c = new Connection;
  c->unixPath = path;
  auto* r = new ReadStream;
  auto* w = new WriteStream;
  r->conn = w->conn = c;
  r->isRead = true;
  *readStream = r;
  *writeStream = w;
}

bool ReadStreamSetClient(ReadStream* s, unsigned events, ReadStreamCallBack cb, void* info) {
  if (s->status == kClosed) return false;
  s->mask = events;
  s->callback = reinterpret_cast<AnyCallBack>(cb);
  s->info = info;
  return true;
}

bool WriteStreamSetClient(WriteStream* s, unsigned events, WriteStreamCallBack cb, void* info) {
  if (s->status == kClosed) return false;
  s->mask = events;
  s->callback = reinterpret_cast<AnyCallBack>(cb);
  s->info = info;
  return true;
}

void ReadStreamScheduleWithRunLoop(ReadStream* s, const char* mode) { Schedule(s, mode); }
void WriteStreamScheduleWithRunLoop(WriteStream* s, const char* mode) { Schedule(s, mode); }
void ReadStreamUnscheduleFromRunLoop(ReadStream* s) { RunLoopRemoveSource(&s->source); }
void WriteStreamUnscheduleFromRunLoop(WriteStream* s) { RunLoopRemoveSource(&s->source); }

bool ReadStreamOpen(ReadStream* s) { return Open(s); }
bool WriteStreamOpen(WriteStream* s) { return Open(s); }

long ReadStreamRead(ReadStream* s, void* buf, long n) {
  if (s->status == kAtEnd) return 0;
  if (s->status != kOpen || n < 0) return -1;
  s->armed = true;
  ssize_t r = gSys.recv(s->conn->fd, buf, static_cast<size_t>(n), 0);
  if (r == 0 && n > 0) {
    s->status = kAtEnd;
    s->endPending = true;
  } else if (r < 0) {
    r = TransferFailed(s);
  }
  Update(s);
  return static_cast<long>(r);
}

long WriteStreamWrite(WriteStream* s, const void* buf, long n) {
  if (s->status != kOpen || n < 0) return -1;
  s->armed = true;
  ssize_t r = gSys.send(s->conn->fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (r < 0) r = TransferFailed(s);
  Update(s);
  return static_cast<long>(r);
}

long WriteStreamWriteFile(WriteStream* s, int fd, uint64_t offset, long n) {
  if (s->status != kOpen || n < 0) return -1;
  s->armed = true;
  off_t at = static_cast<off_t>(offset);
  ssize_t r = gSys.sendfile(s->conn->fd, fd, &at, static_cast<size_t>(n));
  if (r == 0 && n > 0) {
    errno = EIO;
    r = -1;
  }
  if (r < 0) r = TransferFailed(s);
  Update(s);
  return static_cast<long>(r);
}

void ReadStreamClose(ReadStream* s) { Close(s); }
void WriteStreamClose(WriteStream* s) { Close(s); }

StreamError ReadStreamGetError(ReadStream* s) { return s->error; }
StreamError WriteStreamGetError(WriteStream* s) { return s->error; }

void ReadStreamRelease(ReadStream* s) { Release(s); }
void WriteStreamRelease(WriteStream* s) { Release(s); }
