// The debug log file as a file: opening it safely, and the text that may go
// into one of its lines.
//
// The log is read line by line, and its "pid=" header lines tell the runs of
// processes apart. Text from outside (form values, progress identifiers,
// reply types and paths, the environment) is therefore never written with
// its control characters: a line feed in it would start a line of its own
// that the reader takes for the gateway's.
//
// Both the parsing library's own writer (Dprintf) and the gateway's writers
// (platform/debug_log.h) use these. Inline, so that the parsing library,
// which other programs link on its own, needs no platform library.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

// The text with every control character (bytes 0 to 31 and 127) and every
// backslash written as an escape: "\n", "\r", "\t", "\\" or "\xHH" (two
// lower-case hex digits). Other bytes pass unchanged. When max is given the
// result stops before the first byte or escape that would make it longer
// than max bytes, so an escape is never cut in half.
inline std::string EscapeLogText(std::string_view text, size_t max = std::string_view::npos);

// printf for the log: the format is the caller's own text and is written as
// it stands; what a %s or %c conversion produces is escaped as above, so an
// argument cannot add a line. Numbers are formatted as printf does. %n
// stores nothing. An unknown conversion ends the formatting: the rest of the
// format is written as it stands and no further argument is read.
inline std::string FormatLogText(const char* format, va_list ap);

// Opens the log at path for appending. A symbolic link at the name is not
// followed and anything but a regular file is not written: both give -1, as
// does any other failure. A log that this call creates gets mode 0644
// (readable by all, writable by the owner) whatever the umask; an existing
// log keeps the mode it has. Returns the descriptor (close-on-exec), or -1.
inline int OpenLogFile(const char* path);

// Appends the bytes with as few writes as the system allows. False when a
// write fails.
inline bool WriteLogFile(int fd, const void* p, size_t n);

// Appends one message to the log at path (null: none): the log opened as
// OpenLogFile opens it, the text make() returns written with one write, so
// that the messages of processes writing at once do not interleave, and the
// log closed again. make is called only once the log is open: what it
// changes stays as it was when the log cannot be opened and the message is
// dropped. False when the log could not be opened or the write failed.
template <typename MakeText>
bool AppendLogFile(const char* path, MakeText&& make) {
  const int fd = path ? OpenLogFile(path) : -1;
  if (fd < 0) return false;
  const std::string text = make();
  const bool written = WriteLogFile(fd, text.data(), text.size());
  close(fd);
  return written;
}

// The definitions, inline (see above).

namespace log_file_detail {

// Opening the log races with other processes that create or remove it: a
// name that vanishes between the exclusive create and the plain open is
// tried again, this many times in all, then the message is dropped.
inline constexpr int kOpenAttempts = 3;

inline void AppendEscaped(std::string* out, unsigned char c, size_t max) {
  char esc[5];
  size_t n;
  switch (c) {
    case '\n': n = 2, memcpy(esc, "\\n", 2); break;
    case '\r': n = 2, memcpy(esc, "\\r", 2); break;
    case '\t': n = 2, memcpy(esc, "\\t", 2); break;
    case '\\': n = 2, memcpy(esc, "\\\\", 2); break;
    default:
      if (c >= 0x20 && c != 0x7F) {
        n = 1, esc[0] = static_cast<char>(c);
      } else {
        n = 4;
        snprintf(esc, sizeof esc, "\\x%02x", c);
      }
  }
  if (out->size() + n <= max) out->append(esc, n);
}

// One printf conversion (piece: its text, such as "%-5d") with its value,
// appended to out. The piece is cut from the caller's format, which the
// compiler checks; it never comes from outside.
template <typename T>
void AppendFormatted(std::string* out, const std::string& piece, T value, bool escape) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = snprintf(nullptr, 0, piece.c_str(), value);
  if (n < 0) return;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  snprintf(text.data(), text.size(), piece.c_str(), value);
#pragma GCC diagnostic pop
  text.resize(static_cast<size_t>(n));
  if (escape) {
    *out += EscapeLogText(text);
  } else {
    *out += text;
  }
}

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kMax, kSize, kPtrdiff, kLongDouble };

}  // namespace log_file_detail

inline std::string EscapeLogText(std::string_view text, size_t max) {
  using namespace log_file_detail;
  std::string out;
  out.reserve(text.size() < max ? text.size() : max);
  for (unsigned char c : text) {
    const size_t before = out.size();
    AppendEscaped(&out, c, max);
    if (out.size() == before) break;
  }
  return out;
}

inline std::string FormatLogText(const char* format, va_list ap) {
  using namespace log_file_detail;
  std::string out;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    std::string piece = "%";
    while (*p && strchr("-+ #0'", *p)) piece += *p++;
    if (*p == '*') {
      // A negative width reads as the '-' flag, which a repeated '-' keeps.
      piece += std::to_string(va_arg(ap, int));
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') piece += *p++;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        // A negative precision counts as none.
        int precision = va_arg(ap, int);
        if (precision >= 0) {
          piece += '.';
          piece += std::to_string(precision);
        }
        ++p;
      } else {
        piece += '.';
        while (*p >= '0' && *p <= '9') piece += *p++;
      }
    }
    Length len = Length::kNone;
    if (*p == 'h') {
      len = p[1] == 'h' ? Length::kChar : Length::kShort;
    } else if (*p == 'l') {
      len = p[1] == 'l' ? Length::kLongLong : Length::kLong;
    } else if (*p == 'q') {
      len = Length::kLongLong;
    } else if (*p == 'j') {
      len = Length::kMax;
    } else if (*p == 'z') {
      len = Length::kSize;
    } else if (*p == 't') {
      len = Length::kPtrdiff;
    } else if (*p == 'L') {
      len = Length::kLongDouble;
    }
    if (len != Length::kNone) {
      const bool twice = (len == Length::kChar || len == Length::kLongLong) && *p != 'q';
      piece += *p++;
      if (twice) piece += *p++;
    }
    const char conv = *p;
    if (conv == '\0' || !strchr("diouxXcspfFeEgGaAn", conv)) {
      out += start;
      return out;
    }
    ++p;
    piece += conv;
    switch (conv) {
      case 'd':
      case 'i':
        switch (len) {
          case Length::kLong: AppendFormatted(&out, piece, va_arg(ap, long), false); break;
          case Length::kLongLong: AppendFormatted(&out, piece, va_arg(ap, long long), false); break;
          case Length::kMax: AppendFormatted(&out, piece, va_arg(ap, intmax_t), false); break;
          case Length::kSize: AppendFormatted(&out, piece, va_arg(ap, ssize_t), false); break;
          case Length::kPtrdiff: AppendFormatted(&out, piece, va_arg(ap, ptrdiff_t), false); break;
          default: AppendFormatted(&out, piece, va_arg(ap, int), false); break;
        }
        break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        switch (len) {
          case Length::kLong: AppendFormatted(&out, piece, va_arg(ap, unsigned long), false); break;
          case Length::kLongLong:
            AppendFormatted(&out, piece, va_arg(ap, unsigned long long), false);
            break;
          case Length::kMax: AppendFormatted(&out, piece, va_arg(ap, uintmax_t), false); break;
          case Length::kSize: AppendFormatted(&out, piece, va_arg(ap, size_t), false); break;
          case Length::kPtrdiff: AppendFormatted(&out, piece, va_arg(ap, ptrdiff_t), false); break;
          default: AppendFormatted(&out, piece, va_arg(ap, unsigned), false); break;
        }
        break;
      case 'c':
        if (len == Length::kLong) {
          AppendFormatted(&out, piece, va_arg(ap, wint_t), true);
        } else {
          AppendFormatted(&out, piece, va_arg(ap, int), true);
        }
        break;
      case 's':
        if (len == Length::kLong) {
          AppendFormatted(&out, piece, va_arg(ap, const wchar_t*), true);
        } else {
          AppendFormatted(&out, piece, va_arg(ap, const char*), true);
        }
        break;
      case 'p':
        AppendFormatted(&out, piece, va_arg(ap, void*), false);
        break;
      case 'n':
        // Nothing is stored through a pointer from a log call.
        (void)va_arg(ap, void*);
        break;
      default:
        if (len == Length::kLongDouble) {
          AppendFormatted(&out, piece, va_arg(ap, long double), false);
        } else {
          AppendFormatted(&out, piece, va_arg(ap, double), false);
        }
        break;
    }
  }
  return out;
}

inline int OpenLogFile(const char* path) {
  using namespace log_file_detail;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // O_EXCL never follows a link at the name: it fails with EEXIST.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Ours: readable by all, writable by us, whatever the umask.
      fchmod(fd, 0644);
      return fd;
    }
    if (errno != EEXIST) return -1;
    // Someone's existing log: appended to as it is. Non-blocking, so that a
    // FIFO at the name cannot hold the open; it is refused below.
    fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return -1;
    }
    fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    return fd;
  }
  return -1;
}

inline bool WriteLogFile(int fd, const void* p, size_t n) {
  const char* s = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    s += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
