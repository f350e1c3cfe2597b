// The debug log "debug" in the work directory (path: debugname).
//
// All writers do nothing while pDebug is off. Each message is appended by its
// own open, write and close; a symbolic link at the log's name is never
// followed, and only a log this process creates gets its mode (0644) set.
// dprintf and DisplayCFString write the header "\npid=%d, %s\n" first while
// writedate is set, and clear it.
//
// Text from outside never starts a line of its own: dprintf escapes what its
// %s and %c conversions produce, and DisplayCFString its whole text (control
// characters and the backslash, see platform/log_file.h). dwrite writes its
// bytes unchanged: it is for the dumps of replies that the log keeps whole.
//
// At the bottom of the layers so that every layer can log. The parsing
// library's own writer (Dprintf) shares the file handling
// (platform/log_file.h) and the log's path, but has a switch of its own.
#pragma once

#include <cstddef>
#include <string_view>

// The switches the writers read. Owner: this module; set by the driver from
// the settings (main turns pDebug on until they are read).
extern bool pDebug;     // debug log on
extern bool writedate;  // the next dprintf writes the pid and date header first

// The log's path: a heap string, never freed; null until set (no log). Set
// by the program before EntryPoint; the parsing library's installed
// globals.h declares it too, and its stand-in hooks (libcgic_hooks.a) define
// it for programs that link the library without this module.
extern char* debugname;

void dprintf(const char* p, ...) __attribute__((format(printf, 1, 2)));
void dwrite(const void* p, size_t n);
// Writes the text (UTF-8) converted to Mac Roman, with no conversions ("%"
// is an ordinary character) and its control characters escaped; at most 999
// bytes.
void DisplayCFString(std::string_view s);
