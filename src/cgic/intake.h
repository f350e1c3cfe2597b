// Request intake: the library's entry point, the environment readers, the
// shared comparisons, the entry lookup and the library's debug print.
#pragma once

#include "cgic/globals.h"

// The whole request: reads the environment into the request globals, routes
// the request to its parser, calls cgiMain once unless the parse failed, then
// releases the entry list. Returns cgiMain's result, -1 when the parse
// failed or the upload space check stopped it, or cgiTooManyFieldsResult
// when the form had more than cgiFormEntryLimit fields. argc and argv are
// not used.
int EntryPoint(int argc, char** argv);

// EntryPoint's result for a form of too many fields: the HTTP status such a
// request deserves (413 Content Too Large), so the exit status, its low 8
// bits, is 157, which no other failure gives. cgiMain must not return it.
inline constexpr int cgiTooManyFieldsResult = 413;

// cgiFormEntryLimit as it applies: kDefaultFormEntryLimit for a value
// below 1.
int cgiFormEntryLimitInForce(void);

// *s = the value of the variable, or "" when it is unset. Never freed.
void cgiGetenv(const char** s, const char* var);

// Builds cgiHexValue: the digit value of each hexadecimal digit, 0 for every
// other byte.
void cgiSetupConstants(void);

// 1 while the request comes from a capture file (legacy build only; the
// current build keeps it 0). Private to the library.
extern int cgiRestored;

// Frees every entry and deletes every temporary file an entry names
// (a failure to delete is ignored). Leaves cgiFormEntryFirst null.
void cgiFreeResources(void);

// Appends the formatted text to debugname while pDebugcgic is non-zero; no
// header, no newline of its own. Dropped when the file cannot be opened.
void Dprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// 1 when s1 and s2 are equal ignoring the case of letters, else 0.
int cgiStrEqNc(const char* s1, const char* s2);
// 1 when s1 begins with all of s2 by the same rule (an empty s2 always), else 0.
int cgiStrBeginsNc(const char* s1, const char* s2);

// Lookup by exact (case-sensitive) name. FindFirst starts a new search and
// returns the first entry named name, or null; FindNext returns the next one
// of the same search, or null. Searches do not nest. name must stay valid
// while the search runs.
cgiFormEntry* cgiFormEntryFindFirst(const char* name);
cgiFormEntry* cgiFormEntryFindNext(void);

// Splits a content type in place: cuts it at its first ";" and points
// *boundary at the value of a "boundary=" parameter inside data (or at a
// constant "" when there is none). Used by EntryPoint on cgiContentTypeData.
void cgiSplitContentType(char* data, char** boundary);
