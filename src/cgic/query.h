// Reading the parsed form: text fields, numbers, choices, repeated fields,
// uploaded files and the list of field names; and writing text escaped for
// HTML to cgiOut.
//
// Every function that takes a field name looks it up with
// cgiFormEntryFindFirst, so names match as exact byte strings and the first
// entry in request order wins. None of them changes the entry list. The
// lookup state is shared, so a search is only valid until the next function
// that takes a name starts another one.
//
// Out-parameters are filled on every path, failures included, as each
// contract says. Buffer sizes count the terminating NUL.
#pragma once

#include <cstdio>

typedef enum {
  cgiFormSuccess = 0,        // done
  cgiFormTruncated = 1,      // the text did not fit; what fitted was stored
  cgiFormBadType = 2,        // not a number; the default was stored
  cgiFormEmpty = 3,          // present but empty (or empty without newlines)
  cgiFormNotFound = 4,       // no such field (or no valid choice)
  cgiFormConstrained = 5,    // the number was clamped to the bounds
  cgiFormNoSuchChoice = 6,   // none of the offered choices; default stored
  cgiFormMemory = 7,         // out of memory
  cgiFormNoFileName = 8,     // the field has no client file name
  cgiFormNoContentType = 9,  // the field has no content type
  cgiFormNotAFile = 10,      // the field is not an uploaded file
  cgiFormOpenFailed = 11,    // the file handle is null
  cgiFormIO = 12,            // reading a file or writing output failed
  cgiFormEOF = 13,           // no more bytes in the uploaded file
} cgiFormResultType;

// An open uploaded file. Made by cgiFormFileOpen, freed by cgiFormFileClose.
typedef struct cgiFileStruct {
  FILE* in;  // read stream on the entry's temporary file
} cgiFile;
typedef cgiFile* cgiFilePtr;

// Text. The value is copied with line breaks normalised: every run of CR and
// LF bytes becomes as many LFs as the larger of its CR and LF counts (so CR
// LF, CR and LF are each one line break); the NoNewlines form drops them.
// max >= 1. Truncated when the text did not fit in max - 1 bytes, Empty when
// nothing was stored; result always ends with a NUL. Not found: result "".
cgiFormResultType cgiFormString(const char* name, char* result, int max);
cgiFormResultType cgiFormStringNoNewlines(const char* name, char* result, int max);
// Stores the value's length plus 1 (1 when not found).
cgiFormResultType cgiFormStringSpaceNeeded(const char* name, int* result);
// Every value of the field in request order, line breaks normalised, as a
// string array ended by a null pointer that the caller frees with
// cgiStringArrayFree. Not found: an empty array and cgiFormNotFound. Out of
// memory: a null array and cgiFormMemory.
cgiFormResultType cgiFormStringMultiple(const char* name, char*** result);

// Numbers. Leading " \n\r\t" is skipped; the text must then start with a
// digit, "-" or "+" (doubles: also "."), else the default is stored and the
// result is BadType. Conversion stops where the number ends ("12abc" is 12).
// Missing or empty fields store the default (NotFound, Empty). The bounded
// forms clamp to [min, max], testing min first, with Constrained.
cgiFormResultType cgiFormInteger(const char* name, int* result, int defaultV);
cgiFormResultType cgiFormIntegerBounded(const char* name, int* result, int min, int max,
                                        int defaultV);
cgiFormResultType cgiFormDouble(const char* name, double* result, double defaultV);
cgiFormResultType cgiFormDoubleBounded(const char* name, double* result, double min, double max,
                                       double defaultV);

// Choices. SelectSingle/Radio store the index of the first choice equal to
// the field's first value (NotFound or NoSuchChoice: the default).
// SelectMultiple/CheckboxMultiple set result[i] (choicesTotal flags) to 1 for
// every choice some value of the field equals, and count the values that
// match no choice in *invalid; Success when at least one value matched.
cgiFormResultType cgiFormSelectSingle(const char* name, const char* const* choicesText,
                                      int choicesTotal, int* result, int defaultV);
cgiFormResultType cgiFormRadio(const char* name, const char* const* valuesText, int valuesTotal,
                               int* result, int defaultV);
cgiFormResultType cgiFormSelectMultiple(const char* name, const char* const* choicesText,
                                        int choicesTotal, int* result, int* invalid);
cgiFormResultType cgiFormCheckboxMultiple(const char* name, const char* const* valuesText,
                                          int valuesTotal, int* result, int* invalid);
// Success when a field of that name exists, else NotFound.
cgiFormResultType cgiFormCheckboxSingle(const char* name);

// Uploaded files. An entry is a file when its tfileName is not empty.
// FileName/FileContentType copy at most resultSpace - 1 bytes and a NUL (none
// when resultSpace is 0); they work on any entry.
cgiFormResultType cgiFormFileName(const char* name, char* result, int resultSpace);
cgiFormResultType cgiFormFileContentType(const char* name, char* result, int resultSpace);
// Stores the file's length (0 on failure) when sizeP is not null.
cgiFormResultType cgiFormFileSize(const char* name, int* sizeP);
// *cfpp is the new handle on success and null on every failure.
cgiFormResultType cgiFormFileOpen(const char* name, cgiFilePtr* cfpp);
// Reads up to bufferSize bytes. EOF (and *gotP untouched) when none could be
// read; OpenFailed for a null handle.
cgiFormResultType cgiFormFileRead(cgiFilePtr cfp, char* buffer, int bufferSize, int* gotP);
// Closes and frees the handle; OpenFailed for a null handle.
cgiFormResultType cgiFormFileClose(cgiFilePtr cfp);

// Distinct field names in order of first appearance, as a string array the
// caller frees with cgiStringArrayFree; null and cgiFormMemory when out of
// memory.
cgiFormResultType cgiFormEntries(char*** result);
// Frees each string up to the null pointer, then the array. Null is allowed.
void cgiStringArrayFree(char** stringArray);

// Escaping writers. HtmlEscape writes "<", "&", ">" as "&lt;", "&amp;",
// "&gt;"; ValueEscape writes the double quote as "&#34;" (for attribute
// values in double quotes). Every other byte, NUL included, is written as
// is. The first failed write stops with cgiFormIO. len >= 0.
cgiFormResultType cgiHtmlEscapeData(const char* data, int len);
cgiFormResultType cgiHtmlEscape(const char* s);
cgiFormResultType cgiValueEscapeData(const char* data, int len);
cgiFormResultType cgiValueEscape(const char* s);
