// Raw-body capture of a body still in the request input (multipart forms).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cgic/globals.h"
#include "cgic/hooks.h"
#include "cgic/multipart.h"
#include "cgitrelm/globals.h"
#include "platform/request_ending.h"
#include "platform/text.h"

namespace {

// The buffer grows as bytes arrive rather than being sized from the declared
// length up front: a request that announces more than it sends costs only
// what it sent.
constexpr size_t kFirstBlock = 64 * 1024;

}  // namespace

void StoreBody2(FILE* f, int length) {
  // The first capture of the process wins.
  if (rawbody || f == nullptr || length <= 0) return;

  const long start = ftell(f);
  const size_t want = static_cast<size_t>(length);
  char* buf = nullptr;
  size_t cap = 0;
  size_t got = 0;
  bool outOfMemory = false;
  while (got < want) {
    if (got == cap) {
      size_t next = cap == 0 ? kFirstBlock : cap * 2;
      if (next > want) next = want;
      char* grown = static_cast<char*>(realloc(buf, next));
      if (grown == nullptr) {
        outOfMemory = true;
        break;
      }
      buf = grown;
      cap = next;
    }
    // A request that is ending reads nothing more: as an input cut short.
    size_t n = RequestEnding() ? 0 : fread(buf + got, 1, cap - got, f);
    got += n;
    if (f == cgiIn) cgiBodyTaken += static_cast<int64_t>(n);
    if (n == 0) break;  // the input ended early: keep what arrived
  }

  // The parser must find the body's first byte next. An input that can be
  // repositioned is sent back; one that cannot (a pipe) hands the bytes it
  // gave up to the parser, which reads them before the rest of the stream.
  if (start < 0 || fseek(f, start, SEEK_SET) != 0) {
    if (got > 0) cgiReplayBodyInput(buf, got);
  } else if (f == cgiIn) {
    cgiBodyTaken -= static_cast<int64_t>(got);
  }
  if (!outOfMemory) rawbody = DecodeUtf8OrLatin1(buf, got);
  free(buf);
}
