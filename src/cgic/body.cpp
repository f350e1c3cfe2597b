// The body of a request the library does not parse (a JSON or binary POST,
// a PUT), kept whole in a file for the program: copied in large blocks
// straight from the input to the file, so any size costs one buffer of
// memory.
#include "cgic/body.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgic/intake.h"
#include "cgic/parse_limits.h"
#include "cgic/temp_file.h"
#include "platform/files.h"
#include "platform/request_ending.h"
#include "platform/stdio_input.h"

namespace {

// Announced length: CONTENT_LENGTH as a decimal number; 0 when unset, not a
// number or negative.
int64_t AnnouncedLength() {
  const char* text = getenv("CONTENT_LENGTH");
  if (text == nullptr) return 0;
  long long v = strtoll(text, nullptr, 10);
  return v > 0 ? static_cast<int64_t>(v) : 0;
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
    if (int err = FileWriteAll(fd, buf, static_cast<size_t>(got)); err != 0) {
      Dprintf("body file: write failed, errno %d\n", err);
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
  char* buf = static_cast<char*>(malloc(kBodyCopyChunk));
  if (buf == nullptr) return cgiParseMemory;
  // The file is made exclusively and its descriptor kept, so nothing planted
  // at the name can receive the body.
  int fd = -1;
  std::string path;
  if (int err = cgicCreateTempFile(&fd, &path); err != 0) {
    Dprintf("body file: cannot create a file in %s, errno %d\n",
            cgicTempDir != nullptr ? cgicTempDir : "", err);
    free(buf);
    return cgiParseIO;
  }
  bool ok = CopyBody(fd, length, buf);
  if (FileClose(fd) != 0) ok = false;
  free(buf);
  char* name = ok ? strdup(path.c_str()) : nullptr;
  if (name == nullptr) {
    FileRemove(path);
    return ok ? cgiParseMemory : cgiParseIO;
  }
  cgiBodyFileName = name;
  cgiBodyLength = length;
  return cgiParseSuccess;
}

void cgiFreeBodyFile(void) {
  if (cgiBodyFileName != nullptr) {
    FileRemove(cgiBodyFileName);
    free(cgiBodyFileName);
  }
  cgiBodyFileName = nullptr;
  cgiBodyLength = 0;
}
