// Request intake: environment into the request globals, routing to the
// parsers, the call of cgiMain and the release of the entry list.
#include "cgic/intake.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgic/body.h"
#include "cgic/capture.h"
#include "cgic/form_store.h"
#include "cgic/hooks.h"
#include "cgic/multipart.h"
#include "cgic/parse_limits.h"
#include "cgic/urlencoded.h"
#include "platform/build_variant.h"
#include "platform/log_file.h"

static_assert(sizeof(cgiContentTypeData) == kHeaderBufSize);

// Set only by the legacy build's capture-file restore; the current build
// keeps it 0.
int cgiRestored = 0;

namespace {

const char* cgiFindTarget = nullptr;
cgiFormEntry* cgiFindPos = nullptr;

char kEmpty[1] = "";

// White space of the default POSIX locale, whatever locale is in force:
// bytes 128 to 255 never count.
bool IsPosixSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One letter-insensitive step of cgiStrEqNc/cgiStrBeginsNc.
bool SameNc(unsigned char a, unsigned char b) {
  if (isalpha(a)) return tolower(a) == tolower(b);
  return a == b;
}

}  // namespace

void cgiGetenv(const char** s, const char* var) {
  const char* v = getenv(var);
  *s = v ? v : "";
}

void cgiSetupConstants(void) {
  for (int i = 0; i < 256; ++i) cgiHexValue[i] = 0;
  for (int i = 0; i < 10; ++i) cgiHexValue['0' + i] = i;
  for (int i = 0; i < 6; ++i) {
    cgiHexValue['A' + i] = 10 + i;
    cgiHexValue['a' + i] = 10 + i;
  }
}

void cgiFreeResources(void) {
  cgiFormEntry* c = cgiFormEntryFirst;
  while (c) {
    cgiFormEntry* n = c->next;
    if (c->tfileName && c->tfileName[0] != '\0') unlink(c->tfileName);
    cgiFreeEntry(c);
    c = n;
  }
  cgiFormEntryFirst = nullptr;
  cgiFindPos = nullptr;
  cgiFormStoreRelease();
  cgiFreeBodyFile();
  if constexpr (build::kLegacy) {
    if (cgiRestored) cgiFreeRestoredEnvironment();
  }
  cgiRestored = 0;
}

void Dprintf(const char* format, ...) {
  if (!pDebugcgic) return;
  va_list ap;
  va_start(ap, format);
  // Appended as the gateway's own log lines are: not through a link at the
  // log's name, and a log this writer creates is readable by all and
  // writable by its owner only. The environment and form values it is given
  // may hold line feeds: what the %s conversions produce is escaped.
  AppendLogFile(debugname, [&] { return FormatLogText(format, ap); });
  va_end(ap);
}

int cgiStrEqNc(const char* s1, const char* s2) {
  for (;; ++s1, ++s2) {
    if (*s1 == '\0' || *s2 == '\0') return *s1 == *s2;
    if (!SameNc(static_cast<unsigned char>(*s1), static_cast<unsigned char>(*s2))) return 0;
  }
}

int cgiStrBeginsNc(const char* s1, const char* s2) {
  for (;; ++s1, ++s2) {
    if (*s2 == '\0') return 1;
    if (*s1 == '\0') return 0;
    if (!SameNc(static_cast<unsigned char>(*s1), static_cast<unsigned char>(*s2))) return 0;
  }
}

cgiFormEntry* cgiFormEntryFindFirst(const char* name) {
  cgiFindTarget = name;
  cgiFindPos = cgiFormEntryFirst;
  return cgiFormEntryFindNext();
}

cgiFormEntry* cgiFormEntryFindNext(void) {
  while (cgiFindPos) {
    cgiFormEntry* c = cgiFindPos;
    cgiFindPos = c->next;
    if (cgiFindTarget && strcmp(c->attr, cgiFindTarget) == 0) return c;
  }
  return nullptr;
}

void cgiSplitContentType(char* data, char** boundary) {
  *boundary = kEmpty;
  char* p = strchr(data, ';');
  while (p) {
    *p++ = '\0';
    while (IsPosixSpace(static_cast<unsigned char>(*p))) ++p;
    if (cgiStrBeginsNc(p, "boundary=")) {
      // Taken verbatim up to the first white space: quotes and any text
      // glued to it stay part of the boundary.
      *boundary = p + 9;
      for (char* q = *boundary; *q; ++q) {
        if (IsPosixSpace(static_cast<unsigned char>(*q))) {
          *q = '\0';
          break;
        }
      }
      return;
    }
    p = strchr(p, ';');
  }
}

namespace {

void ReadLegacyEnvironment() {
  cgiGetenv(&cgiServerSoftware, "SERVER_SOFTWARE");
  cgiGetenv(&cgiServerName, "SERVER_NAME");
  cgiGetenv(&cgiGatewayInterface, "GATEWAY_INTERFACE");
  cgiGetenv(&cgiServerProtocol, "SERVER_PROTOCOL");
  cgiGetenv(&cgiServerPort, "SERVER_PORT");
  cgiGetenv(&cgiRequestMethod, "REQUEST_METHOD");
  cgiGetenv(&cgiPathInfo, "PATH_INFO");
  cgiGetenv(&cgiPathTranslated, "PATH_TRANSLATED");
  cgiGetenv(&cgiScriptName, "SCRIPT_NAME");
  cgiGetenv(&cgiQueryString, "QUERY_STRING");
  cgiGetenv(&cgiRemoteHost, "REMOTE_HOST");
  cgiGetenv(&cgiRemoteAddr, "REMOTE_ADDR");
  cgiGetenv(&cgiAuthType, "AUTH_TYPE");
  cgiGetenv(&cgiRemoteUser, "REMOTE_USER");
  cgiGetenv(&cgiRemoteIdent, "REMOTE_IDENT");
}

// Runs cgiMain on the parsed request, then releases the entries.
int RunMain() {
  int result = cgiMain();
  cgiFreeResources();
  return result;
}

int ParseFailed() {
  cgiFreeResources();
  return -1;
}

// A form of more fields than the limit: refused whole. The program logs it
// (the gateway's main, whatever "debug cgic" says).
int TooManyFields() {
  Dprintf("more than %d fields\n", cgiFormEntryLimitInForce());
  cgiFreeResources();
  return cgiTooManyFieldsResult;
}

// The result of a form parse that failed: -1, or the refusal of a form of
// too many fields.
int FormFailed(cgiParseResultType r) {
  return r == cgiParseTooManyFields ? TooManyFields() : ParseFailed();
}

// With pBodyFile on, a body that no parser reads (the text/xml body is the
// driver's) is kept in a file for the program.
bool WantsBodyFile() { return pBodyFile && !cgiStrEqNc(cgiContentType, "text/xml"); }

// Stores that body; false when it could not be stored whole, which fails
// the request like a short form body.
bool StoreBodyFile() {
  Dprintf("Calling BodyFileInput\n");
  if (cgiParseBodyFile() != cgiParseSuccess) {
    Dprintf("BodyFileInput failed\n");
    return false;
  }
  Dprintf("BodyFileInput succeeded\n");
  return true;
}

}  // namespace

int EntryPoint(int, char**) {
  cgiSetupConstants();
  if constexpr (build::kLegacy) {
    ReadLegacyEnvironment();
  } else {
    cgiGetenv(&cgiRequestMethod, "REQUEST_METHOD");
    cgiGetenv(&cgiQueryString, "QUERY_STRING");
  }

  const char* contentType = nullptr;
  cgiGetenv(&contentType, "CONTENT_TYPE");
  // Longer content types are cut, not refused.
  strncpy(cgiContentTypeData, contentType, sizeof(cgiContentTypeData) - 1);
  cgiContentTypeData[sizeof(cgiContentTypeData) - 1] = '\0';
  cgiContentType = cgiContentTypeData;
  cgiSplitContentType(cgiContentTypeData, &cgiMultipartBoundary);

  const char* contentLength = nullptr;
  cgiGetenv(&contentLength, "CONTENT_LENGTH");
  if constexpr (build::kLegacy) {
    cgiContentLength = atoi(contentLength);
    cgiGetenv(&cgiAccept, "HTTP_ACCEPT");
    cgiGetenv(&cgiUserAgent, "HTTP_USER_AGENT");
    cgiGetenv(&cgiReferrer, "HTTP_REFERER");
    cgiGetenv(&cgiCookie, "HTTP_COOKIE");
  } else {
    // A decimal number as atoll reads it; only its low 32 bits are kept.
    long long v = strtoll(contentLength, nullptr, 10);
    cgiContentLength = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
  }
  Dprintf("%d\n%s\n%s\n", cgiContentLength, cgiRequestMethod, cgiContentType);

  cgiFormEntryFirst = nullptr;
  cgiIn = stdin;
  cgiOut = stdout;
  cgiRestored = 0;

  if (cgiStrEqNc(cgiRequestMethod, "post")) {
    Dprintf("POST recognized\n");
    Dprintf("%s", cgiContentType);
    if (cgiStrEqNc(cgiContentType, "application/x-www-form-urlencoded")) {
      Dprintf("Calling PostFormInput\n");
      cgiParseResultType r = cgiParsePostFormInput();
      if (r != cgiParseSuccess) {
        Dprintf("PostFormInput failed\n");
        return FormFailed(r);
      }
      Dprintf("PostFormInput succeeded\n");
    } else if (cgiStrEqNc(cgiContentType, "multipart/form-data")) {
      Dprintf("Calling PostMultipartInput\n");
      cgiParseResultType r = cgiParsePostMultipartInput();
      if (r == cgiParseOverflow) {
        // The space check refused the upload: the handler still reports
        // it (with the entries so far), but the request fails.
        cgiMain();
        return ParseFailed();
      }
      if (r != cgiParseSuccess) {
        Dprintf("PostMultipartInput failed\n");
        return FormFailed(r);
      }
      Dprintf("PostMultipartInput succeeded\n");
    } else if (WantsBodyFile() && !StoreBodyFile()) {
      return ParseFailed();
    }
  } else if (cgiStrEqNc(cgiRequestMethod, "get")) {
    cgiContentLength = static_cast<int>(strlen(cgiQueryString));
    cgiParseResultType r = cgiParseGetFormInput();
    if (r != cgiParseSuccess) {
      Dprintf("GetFormInput failed\n");
      return FormFailed(r);
    }
    Dprintf("GetFormInput succeeded\n");
  } else if (WantsBodyFile() && !StoreBodyFile()) {
    // PUT, PATCH, DELETE and other methods with a body.
    return ParseFailed();
  }
  return RunMain();
}
