// A body without a length, and the rest of a body after the reply.
#include "cgitrelm/request_body.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cgic/intake.h"
#include "cgic/parse_limits.h"
#include "cgisocket/limits.h"
#include "platform/debug_log.h"
#include "platform/run_loop.h"
#include "platform/stdio_input.h"

namespace {

// What the client reads when its body came without a length.
constexpr char kLengthRequired[] =
    "Status: 411 Length Required\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "This request has a body but no length. Send it with a Content-Length header.\n";

// A web server still passing the body after the reply keeps the drain going
// while bytes arrive; one silent for this long (seconds, the default time
// limit of the exchange) is given up on.
constexpr double kDrainIdleSeconds = 20.0;
// No drain outlasts the gateway's longest wait, the one for the reply.
constexpr double kDrainTotalSeconds = kReplyReadSeconds;
// The most read of a body that came without a length: the largest length the
// gateway takes at all.
constexpr int64_t kUnannouncedBodyMax = INT32_MAX;
// Bytes taken per read; a pipe seldom holds more.
constexpr size_t kDrainChunk = 65536;

constexpr const char* kDrainMode = "cgirelay.drain";

bool HasText(const char* s) {
  if (s == nullptr) return false;
  for (; *s; ++s) {
    if (*s != ' ' && *s != '\t') return true;
  }
  return false;
}

bool BodyWithoutLength() {
  const char* length = getenv("CONTENT_LENGTH");
  return HasText(getenv("HTTP_TRANSFER_ENCODING")) && (length == nullptr || *length == '\0');
}

// How many bytes the request announces on standard input.
int64_t AnnouncedLength() {
  if (BodyWithoutLength()) return kUnannouncedBodyMax;
  const char* length = getenv("CONTENT_LENGTH");
  if (length == nullptr) return 0;
  long long n = strtoll(length, nullptr, 10);
  return n > 0 ? n : 0;
}

// How many bytes of the body may still come: the announced length less what
// the parse (or the document) took. A body read to its end leaves none, and
// the web server may hold the pipe open after it, so waiting for more would
// keep the gateway, and the client's answer, for the drain's whole idle
// limit.
int64_t DrainLimit() { return std::max<int64_t>(AnnouncedLength() - cgiBodyTaken, 0); }

struct Drain {
  int64_t left;
  bool done = false;
};

// Where drained bytes go.
char sink[kDrainChunk];

void OnReadable(int fd, short, void* info) {
  Drain* d = static_cast<Drain*>(info);
  size_t want = static_cast<size_t>(std::min<int64_t>(d->left, sizeof sink));
  ssize_t n = read(fd, sink, want);
  if (n > 0) {
    d->left -= n;
    d->done = d->left <= 0;
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    d->done = true;  // end of input or a read error
  }
  // EINTR: a request to end, which ends the next wait.
  RunLoopStop();
}

double Seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool RefuseBodyWithoutLength(void) {
  if (!BodyWithoutLength()) return false;
  dprintf("411 Length Required: Transfer-Encoding %s without CONTENT_LENGTH\n",
          getenv("HTTP_TRANSFER_ENCODING"));
  fputs(kLengthRequired, stdout);
  fflush(stdout);
  return true;
}

bool BodyIsNeverRead(void) {
  if (AnnouncedLength() <= 0) return false;
  // The content type as the parsers compare it: cut at its first ";" and at
  // the size of their buffer.
  const char* type = getenv("CONTENT_TYPE");
  std::string main = type ? std::string(type).substr(0, kHeaderBufSize - 1) : std::string();
  main = main.substr(0, main.find(';'));
  if (cgiStrEqNc(main.c_str(), "text/xml")) return false;  // read with the document
  const char* method = getenv("REQUEST_METHOD");
  // With the setting "body", the parsing library keeps every body but a
  // GET's in a file (cgic/body.h).
  if (pBodyFile && !(method && cgiStrEqNc(method, "get"))) return false;
  return !(method && cgiStrEqNc(method, "post") &&
           (cgiStrEqNc(main.c_str(), "application/x-www-form-urlencoded") ||
            cgiStrEqNc(main.c_str(), "multipart/form-data")));
}

void DrainRequestBody(void) {
  // Once per process: a drained input has nothing more to give.
  static bool drained = false;
  if (drained) return;
  drained = true;
  int64_t limit = DrainLimit();
  struct stat st;
  // Only a pipe's writer waits for its reader: a file, a terminal or a
  // socket handed over by the server (its client connection) is left alone.
  if (limit <= 0 || fstat(STDIN_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;

  // Whatever of the reply is written goes out first. Standard output stays
  // open: a server that relays both ways (busybox httpd) ends the connection
  // when it closes, and the client would find its unsent body refused.
  fflush(stdout);

  // Bytes stdio read ahead of the parse came off the pipe already: they are
  // taken from its buffer, not waited for.
  while (limit > 0) {
    size_t n = std::min({BufferedInput(stdin), sizeof sink, static_cast<size_t>(limit)});
    if (n == 0 || fread(sink, 1, n, stdin) != n) break;
    limit -= static_cast<int64_t>(n);
  }
  if (limit <= 0) return;

  Drain d{limit};
  RunLoopSource source;
  source.fd = STDIN_FILENO;
  source.events = POLLIN;
  source.mode = kDrainMode;
  source.callback = OnReadable;
  source.info = &d;
  RunLoopAddSource(&source);
  const double deadline = Seconds() + kDrainTotalSeconds;
  while (!d.done) {
    double wait = std::min(kDrainIdleSeconds, deadline - Seconds());
    // A time-out, a request to end or nothing left to wait on ends it.
    if (wait <= 0 || RunLoopRunInMode(kDrainMode, wait) != kRunLoopRunStopped) break;
  }
  RunLoopRemoveSource(&source);
}
