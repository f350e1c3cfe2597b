// The debug log: one open, write and close per message, so that several
// gateway processes can append to the same file and each message is on disk
// when the call returns. Each message leaves in one write, header included,
// so that the messages of processes writing at once do not interleave.
#include "platform/debug_log.h"

#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/log_file.h"
#include "platform/text.h"

bool pDebug = false;
bool writedate = true;
char* debugname = nullptr;

namespace {

// Room for the date text and for DisplayCFString's text, NUL included:
// longer text is cut to one byte less.
constexpr size_t kDateBufSize = 100;
constexpr size_t kStringBufSize = 1000;

// The local date and time in the user's time locale, in Mac Roman.
std::string DateText() {
  time_t now = time(nullptr);
  struct tm tmv {};
  localtime_r(&now, &tmv);
  char buf[256];
  size_t n = 0;
  // The time locale comes from the environment for this one call; the
  // process locale stays POSIX so that character classes do not change.
  locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (loc) {
    n = strftime_l(buf, sizeof buf, "%x %X", &tmv, loc);
    freelocale(loc);
  } else {
    n = strftime(buf, sizeof buf, "%x %X", &tmv);
  }
  std::string text = Utf8ToMacRoman(std::string_view(buf, n));
  if (text.size() > kDateBufSize - 1) text.resize(kDateBufSize - 1);
  return text;
}

// The header text when it is due (and no longer due afterwards), else "".
std::string HeaderIfDue() {
  if (!writedate) return std::string();
  writedate = false;
  char head[32];
  snprintf(head, sizeof head, "\npid=%d, ", static_cast<int>(getpid()));
  return head + DateText() + "\n";
}

}  // namespace

void dprintf(const char* p, ...) {
  if (!pDebug) return;
  va_list ap;
  va_start(ap, p);
  // The format is ours; text arguments come from anywhere and are escaped.
  // A log that cannot be opened drops the message, and a due header stays
  // due.
  AppendLogFile(debugname, [&] { return HeaderIfDue() + FormatLogText(p, ap); });
  va_end(ap);
}

void dwrite(const void* p, size_t n) {
  if (!pDebug) return;
  // Raw bytes: the dumps of replies that the log keeps as they came.
  AppendLogFile(debugname, [&] { return std::string(static_cast<const char*>(p), n); });
}

void DisplayCFString(std::string_view s) {
  if (!pDebug) return;
  // Characters Mac Roman lacks are "?"; control characters are escaped, and
  // text longer than the buffer is cut before an escape that would not fit.
  AppendLogFile(debugname,
                [&] { return HeaderIfDue() + EscapeLogText(Utf8ToMacRoman(s), kStringBufSize - 1); });
}
