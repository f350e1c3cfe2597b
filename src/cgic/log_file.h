// The debug log file as a file: opening it safely, and the text that may go
// into one of its lines.
//
// The log is read line by line, and its "pid=" header lines tell the runs of
// processes apart. Text from outside (form values, progress identifiers,
// reply types and paths, the environment) is therefore never written with
// its control characters: a line feed in it would start a line of its own
// that the reader takes for the gateway's.
//
// Both the library's own writer (Dprintf) and the driver's writers
// (cgitrelm/debug_log.h) use these; they live in the library because the
// library is also built and installed on its own.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

// The text with every control character (bytes 0 to 31 and 127) and every
// backslash written as an escape: "\n", "\r", "\t", "\\" or "\xHH" (two
// lower-case hex digits). Other bytes pass unchanged. When max is given the
// result stops before the first byte or escape that would make it longer
// than max bytes, so an escape is never cut in half.
std::string EscapeLogText(std::string_view text, size_t max = std::string_view::npos);

// printf for the log: the format is the caller's own text and is written as
// it stands; what a %s or %c conversion produces is escaped as above, so an
// argument cannot add a line. Numbers are formatted as printf does. %n
// stores nothing. An unknown conversion ends the formatting: the rest of the
// format is written as it stands and no further argument is read.
std::string FormatLogText(const char* format, va_list ap);

// Opens the log at path for appending. A symbolic link at the name is not
// followed and anything but a regular file is not written: both give -1, as
// does any other failure. A log that this call creates gets mode 0644
// (readable by all, writable by the owner) whatever the umask; an existing
// log keeps the mode it has. Returns the descriptor (close-on-exec), or -1.
int OpenLogFile(const char* path);

// Appends the bytes with as few writes as the system allows. False when a
// write fails.
bool WriteLogFile(int fd, const void* p, size_t n);
