// multipart/form-data parsing.
//
// The body is pulled from cgiIn in large blocks into one buffer (from a pipe,
// as much as has arrived), never more than the bytes of CONTENT_LENGTH still
// owed, and scanned there: delimiters are found with memmem, file content is
// written in whole runs. The rules a reader of the entries or files can see
// are those of a byte-at-a-time reader with a small put-back: a part ends at
// the first occurrence of the full delimiter (a failed partial match is
// content), nothing after the closing "--" is consumed, and bytes read ahead
// are handed back to the input when the parse ends.
#include "cgic/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgic/form_store.h"
#include "cgic/hooks.h"
#include "cgic/intake.h"
#include "cgic/parse_limits.h"
#include "cgic/temp_file.h"
#include "platform/build_variant.h"
#include "platform/files.h"
#include "platform/request_ending.h"
#include "platform/stdio_input.h"

namespace {

// Header items (disposition, names, content type, header line name and
// value) live in fixed buffers of this size; longer text is cut, not an error.
constexpr int kItemSpace = static_cast<int>(kHeaderBufSize);
// Consumed bytes kept in front of the unread ones across a refill, so that
// the last bytes read (at most two) can always be put back.
constexpr size_t kKeep = 8;
// Longest delimiter: CR LF "--" and a boundary of at most 1023 bytes.
constexpr size_t kMaxDelimiter = 4 + 1023;
// A memory part starts with this capacity and doubles when full, so its
// buffer always has room for the final NUL.
constexpr size_t kMemStart = 256;

std::string replayBytes;  // see cgiReplayBodyInput

struct BodyStream {
  bool inputIsPipe = false;  // cgiIn cannot be repositioned (pipe, socket)
  char* buf = nullptr;
  size_t cap = 0;
  size_t chunk = 0;         // largest single read
  size_t pos = 0;           // next unread byte
  size_t end = 0;           // end of the bytes in buf
  int64_t owed = 0;         // body bytes not yet taken from the sources
  int64_t fromInput = 0;    // bytes taken from cgiIn (the rest from replay)
  std::string replay;       // bytes to deliver before cgiIn
  size_t replayPos = 0;
  bool readFailed = false;  // a read of cgiIn failed (not its end)
};

// Where afterNextBoundary puts the bytes before the delimiter.
struct Sink {
  FILE* file = nullptr;   // file part
  char* mem = nullptr;    // memory part (when wanted)
  size_t count = 0;
  size_t cap = 0;
  bool wantMem = false;
};

const char* Boundary() { return cgiMultipartBoundary != nullptr ? cgiMultipartBoundary : ""; }

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// White space within a header line: IsSpace without the line end.
bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

bool IsAlnum(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads up to n bytes of cgiIn, 0 at its end. From a pipe it takes what has
// arrived (at least one byte) rather than waiting for all n: a slow upload
// then reaches its entries, hooks and temporary file as it arrives, as it
// would byte by byte. Bytes the stream has buffered already come first. A
// failed read sets readFailed. One that a signal interrupts (EINTR) fails
// too, as a stdio read does, and is not retried: the signals a CGI program
// catches are the web server's request to end it, and a retried read would
// wait on for a client that may never send another byte. Once the request
// is ending no read starts: it fails the same way.
size_t ReadInput(BodyStream* s, char* p, size_t n) {
  if (RequestEnding()) {
    s->readFailed = true;
    return 0;
  }
  if (s->inputIsPipe) return ReadArrived(cgiIn, p, n, &s->readFailed);
  size_t got = fread(p, 1, n, cgiIn);
  if (got < n && ferror(cgiIn)) s->readFailed = true;
  return got;
}

// A large body from a pipe: the pipe is made to hold several reads' worth
// (the kernel's default holds 64 KiB, half a read), so that the writer
// hands over its blocks whole and each read takes a full one. Nothing
// changes when the kernel refuses.
void GrowPipe(int fd, size_t chunk) {
#ifdef F_SETPIPE_SZ
  int want = static_cast<int>(std::min<size_t>(8 * chunk, 1 << 20));
  if (fcntl(fd, F_GETPIPE_SZ) < want) fcntl(fd, F_SETPIPE_SZ, want);
#else
  (void)fd;
  (void)chunk;
#endif
}

// Takes up to n more body bytes from the replay bytes, then from cgiIn, into
// buf at end. Returns the number of bytes added; 0 at the end of the body.
size_t Pull(BodyStream* s, size_t n) {
  if (s->owed <= 0) return 0;
  if (static_cast<int64_t>(n) > s->owed) n = static_cast<size_t>(s->owed);
  size_t got = 0;
  if (s->replayPos < s->replay.size()) {
    got = std::min(n, s->replay.size() - s->replayPos);
    memcpy(s->buf + s->end, s->replay.data() + s->replayPos, got);
    s->replayPos += got;
  } else if (cgiIn != nullptr) {
    if constexpr (!build::kLegacy) PBBeforeRead();
    got = ReadInput(s, s->buf + s->end, n);
    s->fromInput += static_cast<int64_t>(got);
    cgiBodyTaken += static_cast<int64_t>(got);
  }
  s->end += got;
  s->owed -= static_cast<int64_t>(got);
  return got;
}

// Makes more bytes available: moves the unread bytes (and the last kKeep
// consumed ones) to the front of the buffer and reads on. False when the
// body has no more bytes.
bool Refill(BodyStream* s) {
  size_t keepFrom = s->pos > kKeep ? s->pos - kKeep : 0;
  if (keepFrom > 0) {
    memmove(s->buf, s->buf + keepFrom, s->end - keepFrom);
    s->pos -= keepFrom;
    s->end -= keepFrom;
  }
  return Pull(s, std::min(s->chunk, s->cap - s->end)) > 0;
}

// One byte, or -1 when the body has no more.
int GetByte(BodyStream* s) {
  if (s->pos == s->end && !Refill(s)) return -1;
  return static_cast<unsigned char>(s->buf[s->pos++]);
}

// Puts back the last n (at most kKeep) bytes taken with GetByte.
void PutBack(BodyStream* s, size_t n) { s->pos -= n; }

// Hands the bytes read ahead back to where they came from, so that the body
// input stands right after the last byte the parse consumed.
void GiveBack(BodyStream* s) {
  size_t unread = s->end - s->pos;
  size_t inputUnread =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(unread), s->fromInput));
  size_t replayUnread = unread - inputUnread;
  std::string rest(s->buf + s->pos, replayUnread);
  rest.append(s->replay, s->replayPos, std::string::npos);
  if (inputUnread > 0 &&
      (s->inputIsPipe || fseek(cgiIn, -static_cast<long>(inputUnread), SEEK_CUR) != 0)) {
    // An input that cannot be repositioned (a pipe) keeps them here.
    rest.append(s->buf + s->pos + replayUnread, inputUnread);
  } else {
    cgiBodyTaken -= static_cast<int64_t>(inputUnread);
  }
  rest.append(replayBytes);
  replayBytes.swap(rest);
  s->pos = s->end;
}

// Adds n content bytes to the sink. A file that does not take them (a full
// disk) fails the part at once: the upload would arrive cut short.
cgiParseResultType Emit(Sink* k, const char* p, size_t n) {
  if (n == 0) return cgiParseSuccess;
  if (k->file != nullptr) {
    if (fwrite(p, 1, n, k->file) != n) return cgiParseIO;
    k->count += n;
  } else if (k->wantMem) {
    if (k->count + n + 1 > k->cap) {
      size_t cap = k->cap;
      while (k->count + n + 1 > cap) cap *= 2;
      char* grown = static_cast<char*>(realloc(k->mem, cap));
      if (grown == nullptr) return cgiParseMemory;
      k->mem = grown;
      k->cap = cap;
    }
    memcpy(k->mem + k->count, p, n);
    k->count += n;
  }
  return cgiParseSuccess;
}

// Copies the bytes up to the next delimiter to outf, or to a new memory
// buffer returned through outP (caller frees), or discards them when both
// are null. With first set the delimiter lacks its leading CR LF (the body
// may start with it). After the delimiter two bytes are read: "-" and its
// follower are put back for the caller to see the closing "--", anything
// else (normally CR LF) is dropped. On success *bodyLengthP is the number of
// bytes copied (0 when discarded). On failure (cgiParseIO: the body ended
// first, or the file could not be written; cgiParseMemory) *bodyLengthP is
// 0 and *outP null.
cgiParseResultType afterNextBoundary(BodyStream* s, FILE* outf, char** outP, int* bodyLengthP,
                                     int first) {
  Sink k;
  k.file = outf;
  k.wantMem = outf == nullptr && outP != nullptr;
  cgiParseResultType result = cgiParseSuccess;
  std::string delimiter = std::string(first ? "--" : "\r\n--") + Boundary();
  const size_t dlen = delimiter.size();

  if (k.wantMem) {
    k.mem = static_cast<char*>(malloc(kMemStart));
    if (k.mem == nullptr) {
      result = cgiParseMemory;
      goto fail;
    }
    k.cap = kMemStart;
  }

  for (;;) {
    size_t avail = s->end - s->pos;
    if (avail < dlen) {
      if (!Refill(s)) {
        result = cgiParseIO;
        goto fail;
      }
      continue;
    }
    const char* window = s->buf + s->pos;
    const char* hit = static_cast<const char*>(memmem(window, avail, delimiter.data(), dlen));
    if (hit != nullptr) {
      result = Emit(&k, window, static_cast<size_t>(hit - window));
      if (result != cgiParseSuccess) goto fail;
      s->pos += static_cast<size_t>(hit - window) + dlen;
      break;
    }
    // No delimiter starts before the last dlen - 1 bytes: all of that is
    // content. The tail may be the start of one and waits for more bytes.
    size_t safe = avail - (dlen - 1);
    result = Emit(&k, window, safe);
    if (result != cgiParseSuccess) goto fail;
    s->pos += safe;
    if (!Refill(s)) {
      result = cgiParseIO;
      goto fail;
    }
  }
  {
    int c1 = GetByte(s);
    int c2 = c1 < 0 ? -1 : GetByte(s);
    if (c2 < 0) {
      result = cgiParseIO;
      goto fail;
    }
    if (c1 == '-') PutBack(s, 2);
  }

  if (k.wantMem) {
    k.mem[k.count] = '\0';
    char* shrunk = static_cast<char*>(realloc(k.mem, k.count + 1));
    *outP = shrunk != nullptr ? shrunk : k.mem;
  }
  *bodyLengthP = static_cast<int>(k.count);
  return cgiParseSuccess;

fail:
  // The bytes examined so far are spent, as for a reader that takes them one
  // at a time; only a success leaves unread bytes behind.
  s->pos = s->end;
  free(k.mem);
  if (outP != nullptr) *outP = nullptr;
  *bodyLengthP = 0;
  return result;
}

// Reads one header line into name and value (each NUL-terminated, cut to
// its space). Whitespace before the value is dropped; a ":" after a
// non-empty name starts the value and, like every later ":" on the line, is
// dropped together with the blanks after it. The line end is never one of
// those blanks: a header with an empty value ("Content-Type:" and CR LF)
// ends at its own line end, so the empty line after it still ends the
// header block instead of being swallowed with the next part.
// Returns 1 for a header line (a non-empty name with a value, or with a ":"
// and an empty value), else 0, which ends the header block (an empty line, a
// line without a ":" or a value, or the body ran out before the line ended).
int readHeaderLine(BodyStream* s, char* name, int nameSpace, char* value, int valueSpace) {
  int nameLen = 0;
  int valueLen = 0;
  bool inValue = false;
  for (;;) {
    int c = GetByte(s);
    if (c < 0) {
      // A line the body cuts short ends the header block unused.
      name[nameLen] = '\0';
      value[valueLen] = '\0';
      return 0;
    }
    if (c == '\r') {
      int d = GetByte(s);
      if (d >= 0 && d != '\n') PutBack(s, 1);
      break;
    }
    if (c == '\n') break;
    if (c == ':' && nameLen > 0) {
      inValue = true;
      int d;
      while ((d = GetByte(s)) >= 0 && IsBlank(d)) {
      }
      if (d >= 0) PutBack(s, 1);
      continue;
    }
    if (!inValue) {
      if (IsSpace(c)) continue;
      if (nameLen + 1 < nameSpace) name[nameLen++] = static_cast<char>(c);
    } else if (valueLen + 1 < valueSpace) {
      value[valueLen++] = static_cast<char>(c);
    }
  }
  name[nameLen] = '\0';
  value[valueLen] = '\0';
  return nameLen > 0 && (valueLen > 0 || inValue);
}

// Reads one value at *p (quoted: up to the closing quotation mark, the rest
// up to ";" skipped; plain: up to ";") into out, cut to space, and advances
// *p to the ";" or the end. Nothing is stored when space is 0.
void ReadParamValue(const char** p, char* out, int space) {
  const char* q = *p;
  int n = 0;
  if (*q == '"') {
    ++q;
    for (; *q && *q != '"'; ++q) {
      if (n + 1 < space) out[n++] = *q;
    }
    if (*q == '"') ++q;
    while (*q && *q != ';') ++q;
  } else {
    for (; *q && *q != ';'; ++q) {
      if (n + 1 < space) out[n++] = *q;
    }
  }
  if (space > 0) out[n] = '\0';
  *p = q;
}

// Splits a header value into its main value (mvalue) and the parameters
// named in argNames (argValues[i] for argNames[i], "" when absent). An
// unlisted parameter is skipped; a parameter name not followed by "=" ends
// the scan. No escapes: a backslash is an ordinary byte.
void decomposeValue(const char* value, char* mvalue, int mvalueSpace, const char* const* argNames,
                    char** argValues, int argValueSpace) {
  int nargs = 0;
  if (argNames != nullptr) {
    while (argNames[nargs] != nullptr) ++nargs;
  }
  if (argValueSpace > 0) {
    for (int i = 0; i < nargs; ++i) argValues[i][0] = '\0';
  }
  const char* p = value;
  while (IsSpace(static_cast<unsigned char>(*p))) ++p;
  ReadParamValue(&p, mvalue, mvalueSpace);
  while (*p == ';') {
    ++p;
    while (IsSpace(static_cast<unsigned char>(*p))) ++p;
    char argName[kItemSpace];
    int n = 0;
    for (; IsAlnum(static_cast<unsigned char>(*p)); ++p) {
      if (n + 1 < kItemSpace) argName[n++] = *p;
    }
    argName[n] = '\0';
    while (IsSpace(static_cast<unsigned char>(*p))) ++p;
    if (*p != '=') return;
    ++p;
    while (IsSpace(static_cast<unsigned char>(*p))) ++p;
    int found = -1;
    for (int i = 0; i < nargs && found < 0; ++i) {
      if (cgiStrEqNc(argName, argNames[i])) found = i;
    }
    if (found >= 0) {
      ReadParamValue(&p, argValues[found], argValueSpace);
    } else {
      ReadParamValue(&p, nullptr, 0);
    }
  }
}

// Creates a new empty upload file in the work directory (cgic/temp_file.h),
// puts its path into path (kItemSpace bytes) and returns it opened for
// reading and writing in *file. The descriptor of the exclusive creation is
// kept rather than the path reopened: nothing else can stand in for the file
// meanwhile, and the file is not truncated again (on some file systems a
// truncation makes the close wait for the data to reach the disk).
cgiParseResultType getTempFileName(char* path, FILE** file) {
  *file = nullptr;
  path[0] = '\0';
  int fd = -1;
  std::string made;
  if (cgicCreateTempFile(&fd, &made) != 0) return cgiParseIO;
  if (made.size() >= static_cast<size_t>(kItemSpace) ||
      (*file = fdopen(fd, "w+b")) == nullptr) {
    FileClose(fd);
    FileRemove(made);
    return cgiParseIO;
  }
  memcpy(path, made.c_str(), made.size() + 1);
  return cgiParseSuccess;
}

// Points *dst at a copy of s in the form store; an empty s keeps the
// shared "" the entry starts with. False when memory runs out.
bool StoreString(char** dst, const char* s) {
  if (s[0] == '\0') return true;
  *dst = cgiFormStoreCopy(s, strlen(s));
  return *dst != nullptr;
}

// A value held in memory up to this size is copied into the form store and
// its buffer freed; a longer one is handed to the store as it is.
constexpr int kStoreCopyMax = 512;

// Makes buffer (from afterNextBoundary, length bytes and a NUL, or null)
// the entry's value, owned by the form store. False when memory runs out
// (buffer freed).
bool StoreValue(cgiFormEntry* e, char* buffer, int length) {
  e->valueLength = length;
  if (buffer == nullptr) return true;
  if (length <= kStoreCopyMax) {
    char* copy = length > 0 ? cgiFormStoreCopy(buffer, static_cast<size_t>(length)) : nullptr;
    free(buffer);
    if (length > 0 && copy == nullptr) return false;
    if (copy != nullptr) e->value = copy;
    return true;
  }
  if (!cgiFormStoreAdopt(buffer)) return false;
  e->value = buffer;
  return true;
}

// Closes a file part: false when anything written did not reach the file.
bool CloseFile(FILE* f) {
  bool ok = fflush(f) == 0 && !ferror(f);
  return fclose(f) == 0 && ok;
}

// The parse proper, on an opened stream. tail is the last entry of the list.
cgiParseResultType ParseParts(BodyStream* s) {
  cgiFormEntry* tail = cgiFormEntryFirst;
  int count = 0;
  if (tail != nullptr) {
    for (count = 1; tail->next != nullptr; ++count) tail = tail->next;
  }
  const int limit = cgiFormEntryLimitInForce();

  {
    int length = 0;
    cgiParseResultType r = afterNextBoundary(s, nullptr, nullptr, &length, 1);
    if (r == cgiParseIO) return cgiParseSuccess;  // no usable body
    if (r != cgiParseSuccess) return r;
  }

  static const char* const kDispositionArgs[] = {"name", "filename", nullptr};
  for (;;) {
    char disposition[kItemSpace] = "";
    char fieldName[kItemSpace] = "";
    char fileName[kItemSpace] = "";
    char contentType[kItemSpace] = "";
    char path[kItemSpace] = "";

    int c1 = GetByte(s);
    int c2 = c1 < 0 ? -1 : GetByte(s);
    if (c2 < 0 || (c1 == '-' && c2 == '-')) return cgiParseSuccess;
    PutBack(s, 2);

    char attrName[kItemSpace];
    char attrValue[kItemSpace];
    while (readHeaderLine(s, attrName, kItemSpace, attrValue, kItemSpace)) {
      if (cgiStrEqNc(attrName, "Content-Disposition")) {
        char* args[] = {fieldName, fileName};
        decomposeValue(attrValue, disposition, kItemSpace, kDispositionArgs, args, kItemSpace);
      } else if (cgiStrEqNc(attrName, "Content-Type")) {
        decomposeValue(attrValue, contentType, kItemSpace, nullptr, nullptr, 0);
      }
    }
    // A part that is not form-data makes no entry; its content is read on
    // as the start of the next part.
    if (!cgiStrEqNc(disposition, "form-data")) continue;
    // One entry too many: refused before its content is read.
    if (count >= limit) return cgiParseTooManyFields;

    FILE* outf = nullptr;
    if (fileName[0] != '\0') {
      // A file that cannot be made or opened fails the parse: content kept
      // in memory instead would leave the entry naming an empty file.
      cgiParseResultType r = getTempFileName(path, &outf);
      if (r != cgiParseSuccess) return r;
      // File content goes out in runs as long as a read of the body: each
      // run is one write(2) as it arrives. Through stdio's buffer each was
      // two (its whole blocks, then the rest with the next run's start), and
      // the last bytes of a slow upload waited in memory.
      setvbuf(outf, nullptr, _IONBF, 0);
      if constexpr (!build::kLegacy) PBAddFile(fileName, path);
    }

    char* buffer = nullptr;
    int bodyLength = 0;
    cgiParseResultType r = afterNextBoundary(s, outf, &buffer, &bodyLength, 0);
    if (outf != nullptr) {
      if (!CloseFile(outf) && r == cgiParseSuccess) r = cgiParseIO;
      if (r != cgiParseSuccess) unlink(path);
    }
    if (r != cgiParseSuccess) {
      free(buffer);
      return r;
    }

    // What an entry that fails half-made took from the store stays there
    // until the store is released.
    cgiFormEntry* e = cgiFormStoreEntry();
    bool made = e != nullptr && StoreString(&e->attr, fieldName) &&
                StoreString(&e->fileName, fileName) && StoreString(&e->contentType, contentType) &&
                StoreString(&e->tfileName, path);
    if (made) {
      made = StoreValue(e, buffer, bodyLength);
    } else {
      free(buffer);
    }
    if (!made) {
      if (path[0] != '\0') unlink(path);
      return cgiParseMemory;
    }
    ++count;
    if (tail == nullptr) {
      cgiFormEntryFirst = e;
    } else {
      tail->next = e;
    }
    tail = e;

    if constexpr (!build::kLegacy) {
      uint64_t announced = static_cast<uint64_t>(static_cast<int64_t>(cgiContentLength));
      if (PBTest(e, announced) != 0) {
        if (path[0] != '\0') unlink(path);
        return cgiParseOverflow;
      }
    }
  }
}

}  // namespace

// Big enough that a read costs little per byte, small enough that an upload
// in progress shows up in its temporary file block by block.
size_t cgiMultipartReadSize = 128 * 1024;

void cgiReplayBodyInput(const char* data, size_t n) { replayBytes.append(data, n); }

cgiParseResultType cgiParsePostMultipartInput(void) {
  if (cgiContentLength == 0) return cgiParseSuccess;
  if constexpr (!build::kLegacy) {
    if (pRawBody && cgiContentLength > 0) StoreBody2(cgiIn, cgiContentLength);
  }

  BodyStream s;
  if (cgiIn != nullptr && fileno(cgiIn) >= 0) {
    s.inputIsPipe = lseek(fileno(cgiIn), 0, SEEK_CUR) < 0 && errno == ESPIPE;
  }
  s.owed = cgiContentLength;
  s.chunk = cgiMultipartReadSize > 0 ? cgiMultipartReadSize : 1;
  if (s.inputIsPipe && static_cast<uint64_t>(cgiContentLength) > 4 * s.chunk) GrowPipe(fileno(cgiIn), s.chunk);
  s.cap = kKeep + std::max(kMaxDelimiter, strlen(Boundary()) + 4) + s.chunk;
  s.buf = static_cast<char*>(malloc(s.cap));
  if (s.buf == nullptr) return cgiParseMemory;
  s.replay.swap(replayBytes);

  cgiParseResultType r = ParseParts(&s);
  // A body that ends early where a part would begin still parses; one whose
  // read failed does not, wherever that happened: the rest of the form may
  // be on its way, and the request is being ended (a handled signal).
  if (r == cgiParseSuccess && s.readFailed) r = cgiParseIO;
  GiveBack(&s);
  free(s.buf);
  return r;
}
