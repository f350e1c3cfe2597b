// URL-encoded form data into form entries.
#include "cgic/urlencoded.h"

#include <cstdlib>
#include <cstring>

#include "cgic/form_store.h"
#include "cgic/hooks.h"
#include "cgic/intake.h"
#include "platform/build_variant.h"
#include "platform/request_ending.h"

namespace {

// Decodes the len bytes at in to out: "+" is a space, "%XY" a byte (a
// non-digit counts as 0: escapes never fail), and an escape cut off by the
// end writes nothing. out may be in itself or lie before it: every byte
// written lies at or before the byte it came from. Returns the number of
// bytes written.
size_t Unescape(char* out, const char* in, size_t len) {
  char* o = out;
  cgiEscapeState state = cgiEscapeRest;
  int escaped = 0;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    switch (state) {
      case cgiEscapeRest:
        if (c == '%') {
          state = cgiEscapeFirst;
        } else {
          *o++ = c == '+' ? ' ' : static_cast<char>(c);
        }
        break;
      case cgiEscapeFirst:
        escaped = cgiHexValue[c] * 16;
        state = cgiEscapeSecond;
        break;
      case cgiEscapeSecond:
        escaped += cgiHexValue[c];
        *o++ = static_cast<char>(escaped & 0xFF);
        state = cgiEscapeRest;
        break;
    }
  }
  return static_cast<size_t>(o - out);
}

// Splits the length bytes at data into entries appended to the list,
// decoding each name and value in place, each followed by a NUL: data (of
// length + 1 bytes, owned by the form store) becomes their storage, so a
// long value is never held twice. A decoded name or value is never longer
// than its text, and the "=" or "&" after it (or the extra byte at the end)
// takes its NUL, so what is written never overtakes what is still to read.
cgiParseResultType ParseInPlace(char* data, size_t length) {
  cgiFormEntry* tail = cgiFormEntryFirst;
  int count = 0;
  if (tail != nullptr) {
    for (count = 1; tail->next != nullptr; ++count) tail = tail->next;
  }
  const int limit = cgiFormEntryLimitInForce();

  const char* end = data + length;
  const char* pos = data;
  char* out = data;
  while (pos != end) {
    // The name runs to the next "=", even across "&".
    const char* eq = static_cast<const char*>(memchr(pos, '=', static_cast<size_t>(end - pos)));
    if (!eq) return cgiParseSuccess;
    const char* vstart = eq + 1;
    const char* amp =
        static_cast<const char*>(memchr(vstart, '&', static_cast<size_t>(end - vstart)));
    const char* vend = amp ? amp : end;
    if (count >= limit) return cgiParseTooManyFields;
    cgiFormEntry* e = cgiFormStoreEntry();
    if (!e) return cgiParseMemory;
    e->attr = out;
    out += Unescape(out, pos, static_cast<size_t>(eq - pos));
    *out++ = '\0';
    e->value = out;
    size_t n = Unescape(out, vstart, static_cast<size_t>(vend - vstart));
    // The value's length stops at a NUL it holds ("%00"), as a C string's.
    const void* nul = memchr(out, '\0', n);
    e->valueLength = static_cast<int>(nul ? static_cast<const char*>(nul) - out : n);
    out += n;
    *out++ = '\0';
    if (tail) {
      tail->next = e;
    } else {
      cgiFormEntryFirst = e;
    }
    tail = e;
    ++count;
    if (!amp) return cgiParseSuccess;
    pos = amp + 1;
  }
  return cgiParseSuccess;
}

// A buffer of length + 1 bytes handed to the form store; null when memory
// runs out.
char* StoreBuffer(size_t length) {
  char* buf = static_cast<char*>(malloc(length + 1));
  if (buf == nullptr || !cgiFormStoreAdopt(buf)) return nullptr;
  return buf;
}

}  // namespace

cgiUnescapeResultType cgiUnescapeChars(char** sp, const char* cp, int len) {
  *sp = nullptr;
  if (len < 0) return cgiUnescapeMemory;
  char* s = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
  if (!s) return cgiUnescapeMemory;
  s[Unescape(s, cp, static_cast<size_t>(len))] = '\0';
  *sp = s;
  return cgiUnescapeSuccess;
}

cgiParseResultType cgiParseFormInput(const char* data, int length) {
  if constexpr (!build::kLegacy) {
    Dprintf("cgiParseFormInput %d\n", pRawBody);
    if (pRawBody) StoreBody(const_cast<char*>(data), length);
  }
  if (length <= 0) return cgiParseSuccess;
  char* buf = StoreBuffer(static_cast<size_t>(length));
  if (buf == nullptr) return cgiParseMemory;
  memcpy(buf, data, static_cast<size_t>(length));
  return ParseInPlace(buf, static_cast<size_t>(length));
}

cgiParseResultType cgiParsePostFormInput(void) {
  if (cgiContentLength == 0) return cgiParseSuccess;
  if (cgiContentLength < 0) return cgiParseMemory;
  size_t length = static_cast<size_t>(cgiContentLength);
  // The body is read into a buffer of the form store and decoded where it
  // lies: the entries' names and values are that buffer.
  char* input = StoreBuffer(length);
  if (!input) return cgiParseMemory;
  // A request that is ending reads nothing more: as a failed read.
  const size_t got = RequestEnding() ? 0 : fread(input, 1, length, cgiIn);
  cgiBodyTaken += static_cast<int64_t>(got);
  if (got != length) return cgiParseIO;
  if constexpr (!build::kLegacy) {
    Dprintf("cgiParseFormInput %d\n", pRawBody);
    if (pRawBody) StoreBody(input, cgiContentLength);
  }
  return ParseInPlace(input, length);
}

cgiParseResultType cgiParseGetFormInput(void) {
  return cgiParseFormInput(cgiQueryString, cgiContentLength);
}
