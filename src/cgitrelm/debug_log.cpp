// The debug log: one open, write and close per message, so that several
// gateway processes can append to the same file and each message is on disk
// when the call returns.
#include "cgitrelm/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "cgic/globals.h"
#include "cgitrelm/globals.h"
#include "platform/text.h"

namespace {

// Set once the log's permissions have been fixed in this process.
bool chmoddone = false;

// Room for the date text and for DisplayCFString's text, NUL included:
// longer text is cut to one byte less.
constexpr size_t kDateBufSize = 100;
constexpr size_t kStringBufSize = 1000;

FILE* OpenLog() {
  if (!debugname) return nullptr;
  // Created readable by all and writable by the owner only, whatever the
  // umask; an existing log is brought to the same mode below.
  int fd = open(debugname, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "a");
  if (!f) {
    close(fd);
    return nullptr;
  }
  if (!chmoddone) {
    // Readable by all, writable by the gateway's user only; a failure
    // (someone else's file) is ignored.
    fchmod(fileno(f), 0644);
    chmoddone = true;
  }
  return f;
}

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

void WriteHeaderIfDue(FILE* f) {
  if (!writedate) return;
  writedate = false;
  fprintf(f, "\npid=%d, %s\n", static_cast<int>(getpid()), DateText().c_str());
}

}  // namespace

void dprintf(const char* p, ...) {
  if (!pDebug) return;
  FILE* f = OpenLog();
  if (!f) return;
  WriteHeaderIfDue(f);
  va_list ap;
  va_start(ap, p);
  vfprintf(f, p, ap);
  va_end(ap);
  fclose(f);
}

void dwrite(const void* p, size_t n) {
  if (!pDebug) return;
  FILE* f = OpenLog();
  if (!f) return;
  if (n) fwrite(p, 1, n, f);
  fclose(f);
}

void DisplayCFString(std::string_view s) {
  if (!pDebug) return;
  FILE* f = OpenLog();
  if (!f) return;
  WriteHeaderIfDue(f);
  // Text longer than the buffer is cut; characters Mac Roman lacks are "?".
  std::string text = Utf8ToMacRoman(s);
  if (text.size() > kStringBufSize - 1) text.resize(kStringBufSize - 1);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}
