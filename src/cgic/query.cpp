/*
 * Answers questions about the form entries once the parser has built their list: text, numbers,
 * choices, uploaded files and the names present. Most functions look up the first entry of a name
 * with cgiFormEntryFindFirst, convert its value into the caller's storage and report through a
 * cgiFormResultType. Those that take repeated fields go on with cgiFormEntryFindNext, which is
 * given no argument and so continues the search started last; another lookup must not come
 * between. Arrays of strings handed out belong to the caller and go back through
 * cgiStringArrayFree. The escape functions stand apart: they touch no entry and write to cgiOut.
 */
#include "cgic/query.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cgic/globals.h"
#include "cgic/intake.h"

namespace {

// Copies e's value into result (max bytes with the NUL), turning every run
// of CR and LF bytes into line feeds (newlines 1) or dropping it (0). A run
// becomes as many line feeds as the larger of its CR and LF counts, so CR LF,
// a lone CR and a lone LF are each one line break.
cgiFormResultType cgiFormEntryString(const cgiFormEntry* e, char* result, int max, int newlines) {
  if (max < 1) return cgiFormTruncated;  // not even room for the NUL
  const int avail = max - 1;
  int len = 0;
  int crCount = 0;
  int lfCount = 0;
  bool truncated = false;
  // The loop has no end test of its own because a run of line breaks at the end of the value is
  // still pending when the NUL is reached; it must be written out before the NUL ends the copy.
  for (const char* dp = e->value;; ++dp) {
    const char ch = *dp;
    if (ch == '\r') {
      ++crCount;
      continue;
    }
    if (ch == '\n') {
      ++lfCount;
      continue;
    }
    if (crCount || lfCount) {
      // For "a\r\n\r\nb" both counts are 2 when b is reached, so two line feeds are written; for
      // "\n\r\r" the larger count, 2, decides.
      const int lfsAdd = crCount > lfCount ? crCount : lfCount;
      crCount = lfCount = 0;
      if (newlines) {
        for (int i = 0; i < lfsAdd && !truncated; ++i) {
          if (len >= avail) {
            truncated = true;
          } else {
            result[len++] = '\n';
          }
        }
        // The break inside the inner loop's condition ends only that loop; this one ends the copy,
        // so that no later character follows a line break that did not fit.
        if (truncated) break;
      }
    }
    if (ch == '\0') break;
    if (len >= avail) {
      truncated = true;
      break;
    }
    result[len++] = ch;
  }
  // len never exceeds avail, which is max - 1, so the NUL has its place even after a truncation.
  result[len] = '\0';
  if (truncated) return cgiFormTruncated;
  // A value made only of line breaks counts as empty when they are dropped. Truncation is tested
  // first, so a non-empty text that meets max 1 is reported as truncated, not empty.
  return len == 0 ? cgiFormEmpty : cgiFormSuccess;
}

// The result may point at the closing NUL when the string is blank throughout, so it can be
// dereferenced without a further test.
const char* cgiFirstNonspaceChar(const char* s) { return s + strspn(s, " \n\r\t"); }

// Copies src into result while the stored count plus one is below space;
// the NUL follows when space is not 0. True when all of src fitted.
bool CopyBounded(const char* src, char* result, int space) {
  // With space 4, "abcd" stores "abc" and stops at i = 3, where 'd' is left over, so the result is
  // false; "abc" stops at its own NUL and is true. With space 0 nothing is written.
  int i = 0;
  for (; src[i] != '\0' && i + 1 < space; ++i) result[i] = src[i];
  if (space > 0) result[i] = '\0';
  return src[i] == '\0';
}

cgiFormResultType FileText(const char* name, bool wantName, char* result, int resultSpace) {
  const cgiFormEntry* e = cgiFormEntryFindFirst(name);
  if (!e) {
    if (resultSpace >= 1) result[0] = '\0';
    return cgiFormNotFound;
  }
  const char* src = wantName ? e->fileName : e->contentType;
  const bool whole = CopyBounded(src, result, resultSpace);
  // An empty source is reported by its own code before truncation is considered; result already
  // holds an empty string if there was room for one.
  if (src[0] == '\0') return wantName ? cgiFormNoFileName : cgiFormNoContentType;
  return whole ? cgiFormSuccess : cgiFormTruncated;
}

// The multipart parser sets a temporary path only for a part with a non-empty file name, so a file
// field sent without a chosen file is not a file here.
bool IsFile(const cgiFormEntry* e) { return e->tfileName[0] != '\0'; }

// The length alone ends the data, so a NUL byte is written like any other. A failed write returns
// at once, and what went out before it stays in the output.
cgiFormResultType EscapeData(const char* data, int len, bool html) {
  for (int i = 0; i < len; ++i) {
    const char* rep = nullptr;
    const char c = data[i];
    if (html) {
      if (c == '<') rep = "&lt;";
      else if (c == '&') rep = "&amp;";
      else if (c == '>') rep = "&gt;";
    } else if (c == '"') {
      rep = "&#34;";
    }
    if (rep) {
      if (fputs(rep, cgiOut) == EOF) return cgiFormIO;
    } else if (putc(c, cgiOut) == EOF) {
      return cgiFormIO;
    }
  }
  return cgiFormSuccess;
}

// Keeps *value within [min, max]: cgiFormConstrained when it had to be
// moved, else cgiFormSuccess. A NaN fails both tests and passes unchanged.
template <typename T>
cgiFormResultType Constrain(T* value, T min, T max) {
  if (*value < min) {
    *value = min;
    return cgiFormConstrained;
  }
  if (*value > max) {
    *value = max;
    return cgiFormConstrained;
  }
  return cgiFormSuccess;
}

}  // namespace

cgiFormResultType cgiFormString(const char* name, char* result, int max) {
  const cgiFormEntry* e = cgiFormEntryFindFirst(name);
  if (!e) {
    if (max >= 1) result[0] = '\0';
    return cgiFormNotFound;
  }
  return cgiFormEntryString(e, result, max, 1);
}

cgiFormResultType cgiFormStringNoNewlines(const char* name, char* result, int max) {
  const cgiFormEntry* e = cgiFormEntryFindFirst(name);
  if (!e) {
    if (max >= 1) result[0] = '\0';
    return cgiFormNotFound;
  }
  return cgiFormEntryString(e, result, max, 0);
}

// Measures the raw value, which is an upper bound for cgiFormString: "a\r\nb" asks for 5 bytes,
// while the normalised text takes 4 with its NUL.
cgiFormResultType cgiFormStringSpaceNeeded(const char* name, int* result) {
  const cgiFormEntry* e = cgiFormEntryFindFirst(name);
  if (!e) {
    *result = 1;
    return cgiFormNotFound;
  }
  *result = static_cast<int>(strlen(e->value)) + 1;
  return cgiFormSuccess;
}

cgiFormResultType cgiFormStringMultiple(const char* name, char*** result) {
  int total = 0;
  for (const cgiFormEntry* e = cgiFormEntryFindFirst(name); e; e = cgiFormEntryFindNext()) ++total;
  // The extra zeroed slot is the null pointer that ends the array. Zeroing the rest also lets a
  // half-filled array be freed.
  char** list = static_cast<char**>(calloc(static_cast<size_t>(total) + 1, sizeof(char*)));
  if (!list) {
    *result = nullptr;
    return cgiFormMemory;
  }
  Dprintf("StringMultiple Beginning\n");
  // The caller gets a valid array with no strings in it and still has to free it, although the
  // result says not found.
  if (total == 0) {
    *result = list;
    Dprintf("StringMultiple found nothing\n");
    return cgiFormNotFound;
  }
  int i = 0;
  for (const cgiFormEntry* e = cgiFormEntryFindFirst(name); e && i < total;
       e = cgiFormEntryFindNext(), ++i) {
    // The normalised text is never longer than the value, so it always fits.
    const int max = static_cast<int>(strlen(e->value)) + 1;
    list[i] = static_cast<char*>(malloc(static_cast<size_t>(max)));
    if (!list[i]) {
      // The slot that failed is null, so the release stops right there, after the strings already
      // made.
      cgiStringArrayFree(list);
      *result = nullptr;
      return cgiFormMemory;
    }
    cgiFormEntryString(e, list[i], max, 1);
  }
  *result = list;
  Dprintf("StringMultiple Succeeding\n");
  return cgiFormSuccess;
}

cgiFormResultType cgiFormInteger(const char* name, int* result, int defaultV) {
  const cgiFormEntry* e = cgiFormEntryFindFirst(name);
  if (!e) {
    *result = defaultV;
    return cgiFormNotFound;
  }
  if (e->value[0] == '\0') {
    *result = defaultV;
    return cgiFormEmpty;
  }
  const char ch = *cgiFirstNonspaceChar(e->value);
  // Only the first non-blank character is checked: "12abc" gives 12, while "abc" or a value of
  // blanks alone is a bad type and gives the default.
  if (!(isdigit(static_cast<unsigned char>(ch)) || ch == '-' || ch == '+')) {
    *result = defaultV;
    return cgiFormBadType;
  }
  // atoi's own conversion, without its undefined behaviour on overflow.
  *result = static_cast<int>(strtol(e->value, nullptr, 10));
  return cgiFormSuccess;
}

cgiFormResultType cgiFormIntegerBounded(const char* name, int* result, int min, int max,
                                        int defaultV) {
  const cgiFormResultType r = cgiFormInteger(name, result, defaultV);
  // Only a converted number is brought into range. A default is returned as passed, even outside
  // min and max.
  return r == cgiFormSuccess ? Constrain(result, min, max) : r;
}

cgiFormResultType cgiFormDouble(const char* name, double* result, double defaultV) {
  const cgiFormEntry* e = cgiFormEntryFindFirst(name);
  if (!e) {
    *result = defaultV;
    return cgiFormNotFound;
  }
  if (e->value[0] == '\0') {
    *result = defaultV;
    return cgiFormEmpty;
  }
  const char ch = *cgiFirstNonspaceChar(e->value);
  // A leading point is accepted here, unlike for integers, so ".5" converts to 0.5.
  if (!(isdigit(static_cast<unsigned char>(ch)) || ch == '-' || ch == '+' || ch == '.')) {
    *result = defaultV;
    return cgiFormBadType;
  }
  *result = atof(e->value);
  return cgiFormSuccess;
}

cgiFormResultType cgiFormDoubleBounded(const char* name, double* result, double min, double max,
                                       double defaultV) {
  const cgiFormResultType r = cgiFormDouble(name, result, defaultV);
  return r == cgiFormSuccess ? Constrain(result, min, max) : r;
}

cgiFormResultType cgiFormSelectSingle(const char* name, const char* const* choicesText,
                                      int choicesTotal, int* result, int defaultV) {
  const cgiFormEntry* e = cgiFormEntryFindFirst(name);
  Dprintf("%d\n", static_cast<int>(reinterpret_cast<intptr_t>(e)));
  if (!e) {
    *result = defaultV;
    return cgiFormNotFound;
  }
  for (int i = 0; i < choicesTotal; ++i) {
    Dprintf("%s %s\n", choicesText[i], e->value);
    // The comparison is exact, with case and blanks counting; if a text is listed twice, the lower
    // index is returned.
    if (strcmp(choicesText[i], e->value) == 0) {
      Dprintf("MATCH\n");
      *result = i;
      return cgiFormSuccess;
    }
  }
  *result = defaultV;
  return cgiFormNoSuchChoice;
}

cgiFormResultType cgiFormRadio(const char* name, const char* const* valuesText, int valuesTotal,
                               int* result, int defaultV) {
  return cgiFormSelectSingle(name, valuesText, valuesTotal, result, defaultV);
}

cgiFormResultType cgiFormSelectMultiple(const char* name, const char* const* choicesText,
                                        int choicesTotal, int* result, int* invalid) {
  // Cleared before the lookup, so the caller can read all choicesTotal flags even when the field
  // is absent.
  for (int i = 0; i < choicesTotal; ++i) result[i] = 0;
  const cgiFormEntry* e = cgiFormEntryFindFirst(name);
  if (!e) {
    *invalid = 0;
    return cgiFormNotFound;
  }
  int invalidCount = 0;
  bool hit = false;
  for (; e; e = cgiFormEntryFindNext()) {
    int i = 0;
    while (i < choicesTotal && strcmp(choicesText[i], e->value) != 0) ++i;
    if (i < choicesTotal) {
      result[i] = 1;
      hit = true;
    } else {
      ++invalidCount;
    }
  }
  *invalid = invalidCount;
  // With choices A, B, C and submitted values B and X, the flags are 0, 1, 0, invalid is 1 and the
  // result is success. With X alone the result is not found, and only the invalid count tells this
  // from an absent field.
  return hit ? cgiFormSuccess : cgiFormNotFound;
}

cgiFormResultType cgiFormCheckboxMultiple(const char* name, const char* const* valuesText,
                                          int valuesTotal, int* result, int* invalid) {
  return cgiFormSelectMultiple(name, valuesText, valuesTotal, result, invalid);
}

cgiFormResultType cgiFormCheckboxSingle(const char* name) {
  // Presence alone decides; the submitted value is not looked at.
  return cgiFormEntryFindFirst(name) ? cgiFormSuccess : cgiFormNotFound;
}

cgiFormResultType cgiFormFileName(const char* name, char* result, int resultSpace) {
  return FileText(name, true, result, resultSpace);
}

cgiFormResultType cgiFormFileContentType(const char* name, char* result, int resultSpace) {
  return FileText(name, false, result, resultSpace);
}

cgiFormResultType cgiFormFileSize(const char* name, int* sizeP) {
  const cgiFormEntry* e = cgiFormEntryFindFirst(name);
  cgiFormResultType r = cgiFormSuccess;
  int size = 0;
  if (!e) {
    r = cgiFormNotFound;
  } else if (!IsFile(e)) {
    r = cgiFormNotAFile;
  } else {
    // For an upload, valueLength is the number of content bytes the parser wrote to the temporary
    // file, so the file itself need not be examined.
    size = e->valueLength;
  }
  if (sizeP) *sizeP = size;
  return r;
}

cgiFormResultType cgiFormFileOpen(const char* name, cgiFilePtr* cfpp) {
  *cfpp = nullptr;
  const cgiFormEntry* e = cgiFormEntryFindFirst(name);
  if (!e) return cgiFormNotFound;
  if (!IsFile(e)) return cgiFormNotAFile;
  cgiFilePtr cfp = static_cast<cgiFilePtr>(malloc(sizeof(cgiFile)));
  if (!cfp) return cgiFormMemory;
  // Each open makes its own stream on the temporary file, so several handles to one upload read
  // independently. The caller ends each with cgiFormFileClose, which also frees the handle.
  cfp->in = fopen(e->tfileName, "rb");
  if (!cfp->in) {
    free(cfp);
    return cgiFormIO;
  }
  *cfpp = cfp;
  return cgiFormSuccess;
}

cgiFormResultType cgiFormFileRead(cgiFilePtr cfp, char* buffer, int bufferSize, int* gotP) {
  if (!cfp) return cgiFormOpenFailed;
  if (bufferSize <= 0) return cgiFormEOF;
  const size_t got = fread(buffer, 1, static_cast<size_t>(bufferSize), cfp->in);
  // *gotP is set only on success; at the end it keeps its former value.
  if (got == 0) return cgiFormEOF;
  *gotP = static_cast<int>(got);
  return cgiFormSuccess;
}

cgiFormResultType cgiFormFileClose(cgiFilePtr cfp) {
  if (!cfp) return cgiFormOpenFailed;
  fclose(cfp->in);
  free(cfp);
  return cgiFormSuccess;
}

cgiFormResultType cgiFormEntries(char*** result) {
  // A name counts at its first appearance only. The names seen so far are
  // kept in a set, so a form of many fields costs one pass, not one pass per
  // field.
  std::unordered_set<std::string_view> seen;
  // The set has no order, so this vector keeps the names in order of first appearance: fields a,
  // b, a give a, b. Both hold references to the entries' own text, not copies.
  std::vector<const char*> names;
  try {
    // Walks the list directly instead of searching by name, so a search in progress with
    // cgiFormEntryFindNext is not disturbed.
    for (const cgiFormEntry* e = cgiFormEntryFirst; e; e = e->next) {
      if (seen.insert(e->attr).second) names.push_back(e->attr);
    }
  } catch (const std::bad_alloc&) {
    *result = nullptr;
    return cgiFormMemory;
  }
  char** list = static_cast<char**>(calloc(names.size() + 1, sizeof(char*)));
  if (!list) {
    *result = nullptr;
    return cgiFormMemory;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // The caller receives copies, which stay valid independently of the entries.
    list[i] = strdup(names[i]);
    if (!list[i]) {
      cgiStringArrayFree(list);
      *result = nullptr;
      return cgiFormMemory;
    }
  }
  *result = list;
  return cgiFormSuccess;
}

void cgiStringArrayFree(char** stringArray) {
  if (!stringArray) return;
  // Stops at the first null pointer, so the array must end with one, and each string must come
  // from malloc or its relatives.
  for (char** p = stringArray; *p; ++p) free(*p);
  free(stringArray);
}

cgiFormResultType cgiHtmlEscapeData(const char* data, int len) { return EscapeData(data, len, true); }

cgiFormResultType cgiHtmlEscape(const char* s) {
  return cgiHtmlEscapeData(s, static_cast<int>(strlen(s)));
}

cgiFormResultType cgiValueEscapeData(const char* data, int len) {
  return EscapeData(data, len, false);
}

cgiFormResultType cgiValueEscape(const char* s) {
  return cgiValueEscapeData(s, static_cast<int>(strlen(s)));
}
