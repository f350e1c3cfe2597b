// Start-up: work directory, debug log path, settings and switches.
#include "cgitrelm/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgic/globals.h"
#include "cgisocket/globals.h"
#include "cgitrelm/globals.h"
#include "platform/build_variant.h"
#include "platform/debug_log.h"
#include "platform/files.h"
#include "platform/settings_keys.h"

namespace {

char* HeapCopy(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The legacy program works in a fixed root plus SCRIPT_NAME without its
// first 9 characters ("/cgi-bin/"), whatever they are. SCRIPT_NAME comes
// from outside, so it may not lead out of the root: a missing or shorter one,
// or one whose remainder holds a ".." segment, gives no work directory
// (false) and the request is refused.
bool LegacyWorkDirectory(std::string* dir) {
  const char* script = getenv("SCRIPT_NAME");
  if (!script || strlen(script) < 9) return false;
  const std::string rest = script + 9;
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    if (rest.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  *dir = std::string(build::kLegacyRoot) + rest + "temp/";
  return true;
}

}  // namespace

std::string WorkDirectoryFor(const char* program, const char* cwd) {
  std::string prog = program ? program : "";
  if (!prog.empty() && prog[0] == '/') return prog + "temp/";
  return std::string(cwd ? cwd : "") + "/" + prog + "temp/";
}

int SetUpPaths(const char* program) {
  std::string dir;
  if constexpr (build::kLegacy) {
    if (!LegacyWorkDirectory(&dir)) return -1;
  } else if (program && program[0] == '/') {
    dir = WorkDirectoryFor(program, nullptr);
  } else {
    // Any directory depth the system allows, not a fixed 1000 bytes.
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    dir = WorkDirectoryFor(program, cwd);
  }
  char* tempDir = HeapCopy(dir);
  char* logName = HeapCopy(dir + "debug");
  if (!tempDir || !logName) {
    free(tempDir);
    free(logName);
    return -1;
  }
  cgicTempDir = tempDir;
  debugname = logName;
  // Paths are byte strings: the same bytes, not re-encoded.
  dirPath = dir;
  return 0;
}

int LoadSettings(void) {
  std::string path = dirPath + "config.plist";
  PlistRef dict = PlistReadFile(path.c_str());
  if (PlistGetType(dict) != PlistType::kDict) {
    PlistFree(dict);
    // pDebug is still on here, so this line is written whatever the
    // settings would have said.
    dprintf("Invalid config.plist\n");
    return -1;
  }
  theConfigDict = dict;

  bool v = false;
  pDebug = false;
  if (SettingSwitch(dict, setting::kDebug, &v)) pDebug = v;
  if constexpr (!build::kLegacy) {
    if (SettingSwitch(dict, setting::kRawBody, &v)) pRawBody = v ? 1 : 0;
    if (SettingSwitch(dict, setting::kProgressbar, &v)) pIsProgressBar = v;
    if (SettingSwitch(dict, setting::kBody, &v)) pBodyFile = v ? 1 : 0;
    if (SettingSwitch(dict, setting::kAllHeaders, &v)) pAllHeaders = v;
    if (SettingSwitch(dict, setting::kStreaming, &v)) pStreaming = v;
  }
  // The form's field limit, in both programs: a value below 1, or one that
  // is not a number, keeps the library's default.
  if (PlistRef limit = SettingValue(dict, setting::kMaxFormFields)) {
    int64_t n = 0;
    std::string text;
    if (PlistGetString(limit, &text)) n = StringIntValue(text);
    else if (!PlistGetInt(limit, &n)) n = 0;
    cgiFormEntryLimit = n > INT_MAX ? INT_MAX : n < 1 ? 0 : static_cast<int>(n);
  }
  dprintf("config.plist ok\n");
  // The work directory holds every cookie and field of the requests in
  // flight and the uploads; an account that can enter it can open them by
  // name (the names follow from process ids). Only worth a look when the
  // line can be written.
  mode_t mode;
  if (pDebug && FileMode(dirPath, &mode) == 0 && (mode & S_IXOTH)) {
    dprintf("warning: other accounts can enter the work directory %s (mode %04o); make it "
            "0750 or 0710\n",
            dirPath.c_str(), static_cast<unsigned>(mode & 07777));
  }
  if (SettingSwitch(dict, setting::kDebugCgic, &v) && v) pDebugcgic = 1;
  return 0;
}
