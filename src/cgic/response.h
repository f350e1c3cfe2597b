// Legacy build only: reading cookies from the request and writing response
// header lines. The functions live in the legacy library alone; the current
// build sees the declarations but has no definitions, so a call there fails
// to link.
#pragma once

#include <ctime>

#include "cgic/query.h"

// Cookies, read from the cookie header text cgiCookie (pairs name=value
// separated by ";"). Names match byte for byte; values are not decoded.

// Copies the value of cookie `name` into result (space bytes with the NUL).
// cgiFormSuccess, cgiFormTruncated (what fitted was stored), or
// cgiFormNotFound (result emptied when space >= 1; left untouched when the
// header text ends exactly where the name ends, as in "a" for cookie "a").
cgiFormResultType cgiCookieString(const char* name, char* result, int space);
// The cookie's value as an integer; defaultV unless cgiCookieString gives
// cgiFormSuccess, whose result it returns.
cgiFormResultType cgiCookieInteger(const char* name, int* result, int defaultV);
// Every cookie name in header order, as a string array the caller frees with
// cgiStringArrayFree; null and cgiFormMemory when out of memory. A cookie
// without "=" takes the text up to the next "=" into its name.
cgiFormResultType cgiCookies(char*** result);

// Header lines, written to cgiOut. Text is written unchanged.

// "Set-Cookie: name=value; domain=...; expires=Www, DD-Mmm-YYYY HH:MM:SS GMT;
// path=...", expiring secondsToLive seconds from now (UTC).
void cgiHeaderCookieSetString(const char* name, const char* value, int secondsToLive,
                              const char* path, const char* domain);
void cgiHeaderCookieSetInteger(const char* name, int value, int secondsToLive, const char* path,
                               const char* domain);
// These three end the header with an empty line, so one of them comes last.
void cgiHeaderLocation(const char* redirectUrl);
void cgiHeaderStatus(int status, const char* statusMessage);
void cgiHeaderContentType(const char* mimeType);

// The clock the cookie expiry is computed from; time() unless a test sets it.
extern time_t (*cgiHeaderClock)(time_t*);
