// Form entries built by hand as the parsers would build them: every string
// in a heap block of its own, so that cgiFreeEntry (and cgiFreeResources)
// release them like any entry made outside the form store.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cgic/globals.h"

inline char* FormEntryString(std::string_view s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// One entry. A file part has value "" and temp the path of its content;
// length, when not negative, is its valueLength (the file's size) instead
// of value's.
inline cgiFormEntry* NewFormEntry(std::string_view name, std::string_view value,
                                  std::string_view file = "", std::string_view type = "",
                                  std::string_view temp = "", long length = -1) {
  auto* e = static_cast<cgiFormEntry*>(calloc(1, sizeof(cgiFormEntry)));
  e->attr = FormEntryString(name);
  e->value = FormEntryString(value);
  e->valueLength = static_cast<int>(length >= 0 ? static_cast<size_t>(length) : value.size());
  e->fileName = FormEntryString(file);
  e->contentType = FormEntryString(type);
  e->tfileName = FormEntryString(temp);
  return e;
}

// Puts e at the end of the list that starts at *head; returns e.
inline cgiFormEntry* AppendFormEntry(cgiFormEntry** head, cgiFormEntry* e) {
  while (*head != nullptr) head = &(*head)->next;
  *head = e;
  return e;
}
