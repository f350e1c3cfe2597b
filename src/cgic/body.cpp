// The body of a request the library does not parse (a JSON or binary POST,
// a PUT), kept whole in a file for the program: copied in large blocks
// straight from the input to the file, so any size costs one buffer of
// memory.
#include "cgic/body.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgic/intake.h"
#include "cgic/parse_limits.h"
#include "platform/request_ending.h"
#include "platform/stdio_input.h"

namespace {

// Same mode as upload files: the script server (possibly another user)
// reads it, nobody but the gateway writes it.
constexpr mode_t kBodyFileMode = 0644;

// Announced length: CONTENT_LENGTH as a decimal number; 0 when unset, not a
// number or negative.
int64_t AnnouncedLength() {
  const char* text = getenv("CONTENT_LENGTH");
  if (text == nullptr) return 0;
  long long v = strtoll(text, nullptr, 10);
  return v > 0 ? static_cast<int64_t>(v) : 0;
}

// Writes all n bytes; false on a write error (disk full).
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One read of up to n bytes of cgiIn: what has arrived, 0 at its end, -1 on
// an error. A read that a signal interrupts fails and is not retried: the
// signals the gateway catches ask it to end the request (and one that comes
// between two reads leaves an input whose reads fail). Once the request is
// ending no read starts: it fails the same way.
ssize_t ReadInput(char* p, size_t n) {
  if (RequestEnding()) return -1;
  bool failed = false;
  size_t got = ReadArrived(cgiIn, p, n, &failed);
  cgiBodyTaken += static_cast<int64_t>(got);
  return failed ? -1 : static_cast<ssize_t>(got);
}

// Copies exactly length bytes of cgiIn to fd. A short input, a read error
// (a signal ending the read included) or a write error gives false.
bool CopyBody(int fd, int64_t length, char* buf) {
  while (length > 0) {
    size_t want = length < static_cast<int64_t>(kBodyCopyChunk) ? static_cast<size_t>(length)
                                                                : kBodyCopyChunk;
    ssize_t got = ReadInput(buf, want);
    if (got <= 0) {
      Dprintf("body file: input %s %lld bytes short\n", got == 0 ? "ended" : "failed",
              static_cast<long long>(length));
      return false;
    }
    if (!WriteAll(fd, buf, static_cast<size_t>(got))) {
      Dprintf("body file: write failed, errno %d\n", errno);
      return false;
    }
    length -= got;
  }
  return true;
}

}  // namespace

cgiParseResultType cgiParseBodyFile(void) {
  cgiFreeBodyFile();
  int64_t length = AnnouncedLength();
  if (length == 0) return cgiParseSuccess;
  if (cgiIn == nullptr) return cgiParseIO;
  const char* dir = cgicTempDir != nullptr ? cgicTempDir : "";
  size_t pathSize = strlen(dir) + sizeof "cgicXXXXXX";
  char* path = static_cast<char*>(malloc(pathSize));
  char* buf = static_cast<char*>(malloc(kBodyCopyChunk));
  if (path == nullptr || buf == nullptr) {
    free(path);
    free(buf);
    return cgiParseMemory;
  }
  snprintf(path, pathSize, "%scgicXXXXXX", dir);
  // mkstemp creates the name exclusively; its descriptor is kept, so nothing
  // planted at the name can receive the body.
  int fd = mkstemp(path);
  if (fd < 0) {
    Dprintf("body file: cannot create %s, errno %d\n", path, errno);
    free(path);
    free(buf);
    return cgiParseIO;
  }
  bool ok = fchmod(fd, kBodyFileMode) == 0 && CopyBody(fd, length, buf);
  if (close(fd) != 0) ok = false;
  free(buf);
  if (!ok) {
    unlink(path);
    free(path);
    return cgiParseIO;
  }
  cgiBodyFileName = path;
  cgiBodyLength = length;
  return cgiParseSuccess;
}

void cgiFreeBodyFile(void) {
  if (cgiBodyFileName != nullptr) {
    unlink(cgiBodyFileName);
    free(cgiBodyFileName);
  }
  cgiBodyFileName = nullptr;
  cgiBodyLength = 0;
}
