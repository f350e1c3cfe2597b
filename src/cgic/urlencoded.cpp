// URL-encoded form data into form entries.
#include "cgic/urlencoded.h"

#include <cstdlib>
#include <cstring>

#include "cgic/hooks.h"
#include "cgic/intake.h"
#include "platform/build_variant.h"
#include "platform/request_ending.h"

namespace {

// A new entry taking over name and value, or null (and both released) when
// an allocation fails.
cgiFormEntry* NewEntry(char* name, char* value) {
  auto* e = static_cast<cgiFormEntry*>(calloc(1, sizeof(cgiFormEntry)));
  if (!e) {
    free(name);
    free(value);
    return nullptr;
  }
  e->attr = name;
  e->value = value;
  e->valueLength = static_cast<int>(strlen(value));
  e->fileName = static_cast<char*>(calloc(1, 1));
  e->contentType = static_cast<char*>(calloc(1, 1));
  e->tfileName = static_cast<char*>(calloc(1, 1));
  if (!e->fileName || !e->contentType || !e->tfileName) {
    cgiFreeEntry(e);
    return nullptr;
  }
  return e;
}

}  // namespace

cgiUnescapeResultType cgiUnescapeChars(char** sp, const char* cp, int len) {
  *sp = nullptr;
  if (len < 0) return cgiUnescapeMemory;
  char* s = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
  if (!s) return cgiUnescapeMemory;
  char* out = s;
  cgiEscapeState state = cgiEscapeRest;
  int escaped = 0;
  for (int i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(cp[i]);
    switch (state) {
      case cgiEscapeRest:
        if (c == '%') {
          state = cgiEscapeFirst;
        } else if (c == '+') {
          *out++ = ' ';
        } else {
          *out++ = static_cast<char>(c);
        }
        break;
      case cgiEscapeFirst:
        // A non-digit counts as 0: escapes never fail.
        escaped = cgiHexValue[c] * 16;
        state = cgiEscapeSecond;
        break;
      case cgiEscapeSecond:
        escaped += cgiHexValue[c];
        *out++ = static_cast<char>(escaped & 0xFF);
        state = cgiEscapeRest;
        break;
    }
  }
  // An escape cut off by the end of the input writes nothing.
  *out = '\0';
  *sp = s;
  return cgiUnescapeSuccess;
}

cgiParseResultType cgiParseFormInput(const char* data, int length) {
  if constexpr (!build::kLegacy) {
    Dprintf("cgiParseFormInput %d\n", pRawBody);
    if (pRawBody) StoreBody(const_cast<char*>(data), length);
  }
  if (length <= 0) return cgiParseSuccess;

  cgiFormEntry* tail = cgiFormEntryFirst;
  while (tail && tail->next) tail = tail->next;

  const char* end = data + length;
  const char* pos = data;
  while (pos != end) {
    // The name runs to the next "=", even across "&".
    const char* eq = static_cast<const char*>(memchr(pos, '=', static_cast<size_t>(end - pos)));
    if (!eq) return cgiParseSuccess;
    char* name = nullptr;
    if (cgiUnescapeChars(&name, pos, static_cast<int>(eq - pos)) != cgiUnescapeSuccess) {
      return cgiParseMemory;
    }
    const char* vstart = eq + 1;
    const char* amp =
        static_cast<const char*>(memchr(vstart, '&', static_cast<size_t>(end - vstart)));
    const char* vend = amp ? amp : end;
    char* value = nullptr;
    if (cgiUnescapeChars(&value, vstart, static_cast<int>(vend - vstart)) != cgiUnescapeSuccess) {
      free(name);
      return cgiParseMemory;
    }
    cgiFormEntry* e = NewEntry(name, value);
    if (!e) return cgiParseMemory;
    if (tail) {
      tail->next = e;
    } else {
      cgiFormEntryFirst = e;
    }
    tail = e;
    if (!amp) return cgiParseSuccess;
    pos = amp + 1;
  }
  return cgiParseSuccess;
}

cgiParseResultType cgiParsePostFormInput(void) {
  if (cgiContentLength == 0) return cgiParseSuccess;
  if (cgiContentLength < 0) return cgiParseMemory;
  char* input = static_cast<char*>(malloc(static_cast<size_t>(cgiContentLength)));
  if (!input) return cgiParseMemory;
  // A request that is ending reads nothing more: as a failed read.
  const size_t want = static_cast<size_t>(cgiContentLength);
  const size_t got = RequestEnding() ? 0 : fread(input, 1, want, cgiIn);
  cgiBodyTaken += static_cast<int64_t>(got);
  if (got != want) {
    free(input);
    return cgiParseIO;
  }
  cgiParseResultType r = cgiParseFormInput(input, cgiContentLength);
  free(input);
  return r;
}

cgiParseResultType cgiParseGetFormInput(void) {
  return cgiParseFormInput(cgiQueryString, cgiContentLength);
}
