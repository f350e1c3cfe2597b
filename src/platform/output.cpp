/*
 * Turns poll results on one descriptor into can-accept and error callbacks, and writes to it in
 * bounded pieces. The run loop hands OnSource the stream itself as info, and OnSource passes the
 * event on to the client. A failure found by poll or by a write is final: failed stays set and
 * later writes return -1 without a system call.
 */
#include "platform/output.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/run_loop.h"
#include "platform/stream.h"
#include "platform/syscalls.h"

struct OutputStream {
  RunLoopSource source;
  OutputStreamCallBack callback = nullptr;
  void* info = nullptr;
  bool wantWrite = false;
  bool failed = false;
  int error = 0;
};

namespace {

// poll(2) reports POLLERR and POLLHUP whatever is asked for. POLLPRI never
// comes on a pipe's write end (nor on a file or a terminal), so asking for
// it alone waits for nothing but the reader going away.
short EventsOf(const OutputStream* s) {
  if (s->failed) return 0;
  return s->wantWrite ? POLLOUT : POLLPRI;
}

void OnSource(int, short revents, void* info) {
  auto* s = static_cast<OutputStream*>(info);
  // Errors are tested first, so POLLOUT | POLLERR gives only the error event. The state is set
  // before the callback, which may read it; s is not touched afterwards.
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
    s->failed = true;
    s->error = (revents & POLLNVAL) ? EBADF : EPIPE;
    s->source.events = 0;
    if (s->callback) s->callback(s, kStreamEventErrorOccurred, s->info);
    return;
  }
  if ((revents & POLLOUT) && s->wantWrite && s->callback)
    s->callback(s, kStreamEventCanAcceptBytes, s->info);
}

}  // namespace

OutputStream* OutputStreamCreate(int fd) {
  auto* s = new OutputStream;
  s->source.fd = fd;
  s->source.callback = OnSource;
  s->source.info = s;
  s->source.events = EventsOf(s);
  return s;
}

void OutputStreamSetClient(OutputStream* s, OutputStreamCallBack cb, void* info) {
  s->callback = cb;
  s->info = info;
}

void OutputStreamScheduleWithRunLoop(OutputStream* s, const char* mode) {
  s->source.mode = mode;
  RunLoopAddSource(&s->source);
}

void OutputStreamUnscheduleFromRunLoop(OutputStream* s) { RunLoopRemoveSource(&s->source); }

void OutputStreamWantWrite(OutputStream* s, bool want) {
  s->wantWrite = want;
  s->source.events = EventsOf(s);
}

long OutputStreamWrite(OutputStream* s, const void* buf, size_t n) {
  if (s->failed) return -1;
  // With a PIPE_BUF of 4096, n = 10000 writes at most 4096; the caller advances by the count
  // returned.
  ssize_t r = gSys.write(s->source.fd, buf, std::min(n, kOutputPieceMax));
  if (r >= 0) return static_cast<long>(r);
  if (errno == EINTR || errno == EAGAIN) return 0;
  // No callback is made here: the caller learns of the failure from -1.
  s->failed = true;
  s->error = errno;
  s->source.events = 0;
  return -1;
}

int OutputStreamGetError(OutputStream* s) { return s->error; }

void OutputStreamRelease(OutputStream* s) {
  if (s == nullptr) return;
  // The source is part of the stream, so it leaves the run loop before the memory goes.
  RunLoopRemoveSource(&s->source);
  delete s;
}
