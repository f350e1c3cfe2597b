#include "cgic/response.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgic/globals.h"

time_t (*cgiHeaderClock)(time_t*) = time;

namespace {

const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* SkipSpace(const char* p) {
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Walks the cookie names of cgiCookie, calling put(begin, length) for each
// non-empty one. A name runs to the next "=" or the end of the text, so a
// cookie without "=" takes the following cookies into its name. Stops early
// when put returns false; returns false then.
template <typename Put>
bool ForEachCookieName(Put put) {
  const char* p = cgiCookie;
  while (true) {
    p = SkipSpace(p);
    const char* eq = strchr(p, '=');
    const char* end = eq ? eq : p + strlen(p);
    if (end > p && !put(p, static_cast<size_t>(end - p))) return false;
    const char* semi = strchr(end, ';');
    if (!semi) return true;
    p = semi + 1;
  }
}

}  // namespace

cgiFormResultType cgiCookieString(const char* name, char* result, int space) {
  const char* p = cgiCookie;
  while (*p) {
    const char* n = name;
    while (*p && *n && *p == *n) {
      ++p;
      ++n;
    }
    if (*p == '\0' && *n == '\0') return cgiFormNotFound;  // "a" alone is no cookie a
    if (*n == '\0' && *p == '=') {
      ++p;
      int len = 0;
      while (*p && *p != ';' && len + 1 < space) result[len++] = *p++;
      if (space >= 1) result[len] = '\0';
      return (*p == '\0' || *p == ';') ? cgiFormSuccess : cgiFormTruncated;
    }
    p = strchr(p, ';');
    if (!p) break;
    // White space is skipped only after a ";".
    p = SkipSpace(p + 1);
  }
  if (space >= 1) result[0] = '\0';
  return cgiFormNotFound;
}

cgiFormResultType cgiCookieInteger(const char* name, int* result, int defaultV) {
  char buffer[256];
  const cgiFormResultType r = cgiCookieString(name, buffer, sizeof(buffer));
  // atoi's conversion, without its undefined behaviour on overflow.
  *result = r == cgiFormSuccess ? static_cast<int>(strtol(buffer, nullptr, 10)) : defaultV;
  return r;
}

cgiFormResultType cgiCookies(char*** result) {
  size_t total = 0;
  ForEachCookieName([&](const char*, size_t) {
    ++total;
    return true;
  });
  char** list = static_cast<char**>(calloc(total + 1, sizeof(char*)));
  if (!list) {
    *result = nullptr;
    return cgiFormMemory;
  }
  size_t i = 0;
  const bool done = ForEachCookieName([&](const char* begin, size_t len) {
    list[i] = strndup(begin, len);
    return list[i++] != nullptr;
  });
  if (!done) {
    cgiStringArrayFree(list);
    *result = nullptr;
    return cgiFormMemory;
  }
  *result = list;
  return cgiFormSuccess;
}

void cgiHeaderCookieSetString(const char* name, const char* value, int secondsToLive,
                              const char* path, const char* domain) {
  const time_t when = cgiHeaderClock(nullptr) + secondsToLive;
  struct tm gt;
  if (!gmtime_r(&when, &gt)) gt = tm{};  // out of range: the epoch's fields
  fprintf(cgiOut,
          "Set-Cookie: %s=%s; domain=%s; expires=%s, %02d-%s-%04d %02d:%02d:%02d GMT; "
          "path=%s\r\n",
          name, value, domain, days[gt.tm_wday % 7], gt.tm_mday, months[gt.tm_mon % 12],
          gt.tm_year + 1900, gt.tm_hour, gt.tm_min, gt.tm_sec, path);
}

void cgiHeaderCookieSetInteger(const char* name, int value, int secondsToLive, const char* path,
                               const char* domain) {
  char svalue[32];
  snprintf(svalue, sizeof(svalue), "%d", value);
  cgiHeaderCookieSetString(name, svalue, secondsToLive, path, domain);
}

void cgiHeaderLocation(const char* redirectUrl) {
  fprintf(cgiOut, "Location: %s\r\n\r\n", redirectUrl);
}

void cgiHeaderStatus(int status, const char* statusMessage) {
  fprintf(cgiOut, "Status: %d %s\r\n\r\n", status, statusMessage);
}

void cgiHeaderContentType(const char* mimeType) {
  fprintf(cgiOut, "Content-type: %s\r\n\r\n", mimeType);
}
