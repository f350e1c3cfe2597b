// The debug log "debug" in the work directory (path: debugname).
//
// All writers do nothing while pDebug is off. Each message is appended by its
// own open, write and close. dprintf and DisplayCFString write the header
// "\npid=%d, %s\n" first while writedate is set, and clear it.
#pragma once

#include <cstddef>
#include <string_view>

void dprintf(const char* p, ...) __attribute__((format(printf, 1, 2)));
void dwrite(const void* p, size_t n);
// Writes the text (UTF-8) converted to Mac Roman, literally (no conversions).
void DisplayCFString(std::string_view s);
