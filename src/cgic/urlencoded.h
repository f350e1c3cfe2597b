// URL-encoded form data (a POST body or a GET query string) into form entries.
#pragma once

#include "cgic/globals.h"

typedef enum {
  cgiEscapeRest = 0,    // ordinary text
  cgiEscapeFirst = 1,   // after "%"
  cgiEscapeSecond = 2,  // after the first digit
} cgiEscapeState;

typedef enum {
  cgiUnescapeSuccess = 0,
  cgiUnescapeMemory = 1,
} cgiUnescapeResultType;

// Reads cgiContentLength bytes from cgiIn and parses them. 0 bytes: success
// without reading. cgiParseMemory for a negative length or a failed
// allocation, cgiParseIO when fewer bytes arrive, cgiParseTooManyFields for
// a form of more than cgiFormEntryLimit fields. The body is decoded where it
// was read: the entries' names and values lie in that one buffer, which the
// form store keeps.
cgiParseResultType cgiParsePostFormInput(void);

// Parses the first cgiContentLength bytes of cgiQueryString.
cgiParseResultType cgiParseGetFormInput(void);

// Splits length bytes at data (not NUL-terminated, not modified) into
// name=value entries appended to the list, decoded in a copy the form store
// keeps. Hands the raw bytes to StoreBody first while pRawBody is on.
// Entries linked before a failure stay linked; more than cgiFormEntryLimit
// entries in the list fail with cgiParseTooManyFields.
cgiParseResultType cgiParseFormInput(const char* data, int length);

// *sp = a new heap string holding the len bytes at cp decoded ("+" is a
// space, "%XY" a byte). On failure *sp is null.
cgiUnescapeResultType cgiUnescapeChars(char** sp, const char* cp, int len);
