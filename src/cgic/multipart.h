// The multipart/form-data parser of the request parsing library.
#pragma once

#include <cstddef>

#include "cgic/globals.h"

// Parses the request body on cgiIn (cgiContentLength bytes, boundary
// cgiMultipartBoundary) into entries appended to the cgiFormEntryFirst list.
// Parts with a non-empty file name are streamed into "cgic"+6 unique
// characters in cgicTempDir; every other form-data part is held in memory.
// Never takes more than cgiContentLength bytes from the input, nor any byte
// after the closing "--" (bytes read ahead are handed back to the input).
// Results: cgiParseSuccess, cgiParseMemory, cgiParseIO (body cut short, a
// temporary file not created or not fully written), cgiParseOverflow (PBTest
// refused), cgiParseTooManyFields (a form-data part beyond cgiFormEntryLimit
// entries, refused before its content is read). Entries appended before a
// failure stay in the list; the failing part's temporary file is deleted.
// The entries live in the form store (form_store.h).
cgiParseResultType cgiParsePostMultipartInput(void);

// Bytes of the request body already taken from cgiIn by someone else (the
// raw-body capture of an input that cannot be rewound). The next multipart
// parse reads them first, in order, before reading on from cgiIn; they count
// towards cgiContentLength like bytes read from cgiIn. Appends when called
// more than once. The bytes are copied.
void cgiReplayBodyInput(const char* data, size_t n);

// Largest single read from the body input, 128 KiB unless changed. Tests
// lower it so that buffer refills fall inside delimiters and headers at
// every offset; values below 1 count as 1.
extern size_t cgiMultipartReadSize;
