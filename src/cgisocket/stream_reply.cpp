// A streamed reply ("strm", setting "streaming"): the start of the CGI
// response in a frame, then the rest as chunks relayed to standard output
// as they arrive, until the end chunk. The wire form is described with
// typeStreamReply in cgisocket.h.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cgisocket/cgisocket.h"
#include "platform/debug_log.h"
#include "platform/output.h"
#include "platform/request_ending.h"
#include "platform/run_loop.h"

namespace {

// The flattened descriptor's type sits after the frame's length field, the
// marker and a zero word.
constexpr size_t kTypeOffset = kFrameLengthSize + 8;
// The smallest frame: length field, marker, zero, type, data size.
constexpr size_t kFrameHeadSize = kTypeOffset + 8;

constexpr unsigned kReadEvents =
    kStreamEventHasBytesAvailable | kStreamEventErrorOccurred | kStreamEventEndEncountered;

// How the relay ended.
enum class RelayEnd { kGoing, kEndChunk, kServerClosed, kServerFailed, kOutputFailed };

// One relay in progress: what is still to be written (pending, from
// pendingAt on), whether the connection has bytes that were not read yet
// (they are read only once pending is written, so the script server is
// held back by a web server that takes its bytes slowly, and memory stays
// bounded), and how it ended.
struct Relay {
  ReadStream* in = nullptr;
  OutputStream* out = nullptr;
  StreamChunks chunks;
  std::string pending;
  size_t pendingAt = 0;
  bool readable = false;
  bool endChunk = false;  // seen; the relay ends once pending is written
  size_t afterEnd = 0;    // bytes read after the end chunk, not relayed
  uint64_t written = 0;
  RelayEnd end = RelayEnd::kGoing;
  int err = 0;
};

// Every read from the connection lands here before its chunks are sorted out.
char relayBuf[kReadBufferSize];

void Finish(Relay* r, RelayEnd end, int err = 0) {
  if (r->end == RelayEnd::kGoing) {
    r->end = end;
    r->err = err;
  }
  RunLoopStop();
}

// Reads from the connection while nothing is waiting to be written, and
// asks for standard output once something is. Called after every event.
void Pump(Relay* r) {
  while (r->end == RelayEnd::kGoing) {
    if (r->pendingAt < r->pending.size()) {
      OutputStreamWantWrite(r->out, true);
      return;
    }
    r->pending.clear();
    r->pendingAt = 0;
    OutputStreamWantWrite(r->out, false);
    if (r->endChunk) {
      Finish(r, RelayEnd::kEndChunk);
      return;
    }
    if (!r->readable) return;
    long n = ReadStreamRead(r->in, relayBuf, sizeof relayBuf);
    // 0: nothing now, or the end, which comes as its own event; -1: the
    // error event follows. Either way the next event says more.
    r->readable = false;
    if (n <= 0) return;
    size_t took = StreamChunksRead(&r->chunks, relayBuf, static_cast<size_t>(n), &r->pending);
    r->afterEnd += static_cast<size_t>(n) - took;
    if (r->chunks.state == StreamChunkState::kEnd) r->endChunk = true;
    // Bytes came: the silence is over, and the next wait has its whole limit.
    RunLoopStop();
  }
}

void OnReply(ReadStream*, int event, void* info) {
  auto* r = static_cast<Relay*>(info);
  switch (event) {
    case kStreamEventHasBytesAvailable:
      r->readable = true;
      break;
    case kStreamEventEndEncountered:
      Finish(r, RelayEnd::kServerClosed);
      return;
    case kStreamEventErrorOccurred:
      Finish(r, RelayEnd::kServerFailed, ReadStreamGetError(r->in).error);
      return;
    default:
      return;
  }
  Pump(r);
}

void OnOutput(OutputStream*, int event, void* info) {
  auto* r = static_cast<Relay*>(info);
  if (event == kStreamEventErrorOccurred) {
    Finish(r, RelayEnd::kOutputFailed, OutputStreamGetError(r->out));
    return;
  }
  long n = OutputStreamWrite(r->out, r->pending.data() + r->pendingAt, r->pending.size() - r->pendingAt);
  if (n < 0) {
    Finish(r, RelayEnd::kOutputFailed, OutputStreamGetError(r->out));
    return;
  }
  if (n > 0) {
    r->pendingAt += static_cast<size_t>(n);
    r->written += static_cast<uint64_t>(n);
    RunLoopStop();
  }
  Pump(r);
}

double MonotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The one debug-log line of the relay's end, and its status. waitErrno: the
// wait ended early without a stop, a request to end or its limit (poll
// failed), with this errno.
int Outcome(const Relay& r, bool timedOut, int waitErrno, double silenceSeconds) {
  const auto bytes = static_cast<unsigned long long>(r.written);
  if (waitErrno != 0) {
    dprintf("stream: waiting failed (errno %d) after %llu bytes\n", waitErrno, bytes);
    return -1;
  }
  if (timedOut) {
    if (RequestEnding()) {
      dprintf("stream: the web server ended the gateway after %llu bytes\n", bytes);
    } else if (r.pendingAt < r.pending.size()) {
      dprintf("stream: standard output took nothing for %g s after %llu bytes\n", silenceSeconds, bytes);
    } else {
      dprintf("stream: nothing from the script server for %g s after %llu bytes\n", silenceSeconds, bytes);
    }
    return kErrTimedOut;
  }
  switch (r.end) {
    case RelayEnd::kEndChunk:
      if (r.afterEnd) dprintf("stream: %zu bytes after the end chunk not relayed\n", r.afterEnd);
      dprintf("stream ended: %llu bytes relayed\n", bytes);
      return 0;
    case RelayEnd::kServerClosed:
      dprintf("stream cut short: the script server closed the connection after %llu bytes, "
              "before the end chunk\n", bytes);
      return kErrStreamCut;
    case RelayEnd::kServerFailed:
      dprintf("stream cut short: read error %d after %llu bytes, before the end chunk\n", r.err, bytes);
      return kErrStreamCut;
    case RelayEnd::kOutputFailed:
      dprintf("stream: standard output closed (errno %d) after %llu bytes; the client is gone\n", r.err,
              bytes);
      return r.err ? r.err : EPIPE;
    case RelayEnd::kGoing:
      break;
  }
  return -1;
}

}  // namespace

size_t StreamChunksRead(StreamChunks* c, const char* p, size_t n, std::string* out) {
  size_t i = 0;
  while (i < n && c->state != StreamChunkState::kEnd) {
    if (c->state == StreamChunkState::kLength) {
      c->length = (c->length << 8) | static_cast<unsigned char>(p[i++]);
      if (++c->lengthBytes < 4) continue;
      c->state = c->length == 0 ? StreamChunkState::kEnd : StreamChunkState::kData;
      c->left = c->length;
      c->length = 0;
      c->lengthBytes = 0;
      continue;
    }
    size_t take = std::min<size_t>(c->left, n - i);
    out->append(p + i, take);
    i += take;
    c->left -= static_cast<uint32_t>(take);
    if (c->left == 0) c->state = StreamChunkState::kLength;
  }
  return i;
}

bool IsStreamReplyHead(const std::string& data) {
  if (data.size() < kFrameHeadSize) return false;
  uint32_t length = FrameLength(data);
  return length >= kFrameHeadSize && length <= data.size() &&
         GetBE32(data.data() + kTypeOffset) == typeStreamReply;
}

int StreamRelay(ReadStream* readStream, const std::string& data, double silenceSeconds, int outFd) {
  writedate = true;
  const size_t frameSize = FrameLength(data);
  dprintf("SocketReceiveData data size=%d type=strm\n", static_cast<int>(frameSize));
  const std::string frame = data.substr(0, frameSize);
  AEDesc head;
  int err = UnFlattenDesc(&frame, head);
  if (err != 0) {
    dprintf("err=%d\n", err);
    return 0;
  }
  Relay r;
  r.in = readStream;
  r.pending.resize(AEGetDescDataSize(&head));
  AEGetDescData(&head, r.pending.data(), r.pending.size());
  AEDisposeDesc(&head);
  dprintf("   %d bytes of the head received, relaying the stream\n", static_cast<int>(r.pending.size()));
  size_t took = StreamChunksRead(&r.chunks, data.data() + frameSize, data.size() - frameSize, &r.pending);
  r.afterEnd = data.size() - frameSize - took;
  r.endChunk = r.chunks.state == StreamChunkState::kEnd;

  // Anything stdio holds goes first; from here on the descriptor is written
  // directly.
  fflush(stdout);
  r.out = OutputStreamCreate(outFd);
  OutputStreamSetClient(r.out, OnOutput, &r);
  OutputStreamScheduleWithRunLoop(r.out, kRunLoopDefaultMode);
  ReadStreamSetClient(readStream, kReadEvents, OnReply, &r);
  ReadStreamScheduleWithRunLoop(readStream, kRunLoopDefaultMode);
  // The exchange's read took everything the connection had; more is wanted
  // once the head is written.
  r.readable = true;
  Pump(&r);
  bool timedOut = false;
  int waitErrno = 0;
  // Each run waits for one piece of progress (bytes read or written), so
  // that the time limit is one for silence, not for the whole reply.
  while (r.end == RelayEnd::kGoing) {
    const double started = MonotonicNow();
    errno = 0;
    int run = RunLoopRunInMode(kRunLoopDefaultMode, silenceSeconds);
    if (r.end != RelayEnd::kGoing) break;
    if (run == kRunLoopRunStopped) continue;
    // The run ends as at its limit also when the wait itself failed; only
    // the clock tells the two apart.
    timedOut = true;
    if (!RequestEnding() && MonotonicNow() - started < silenceSeconds)
      waitErrno = errno != 0 ? errno : EINVAL;
    break;
  }
  ReadStreamUnscheduleFromRunLoop(readStream);
  ReadStreamClose(readStream);
  OutputStreamRelease(r.out);
  return Outcome(r, timedOut, waitErrno, silenceSeconds);
}
