// Upload progress lists and the space check.
#include "cgitrelm/progress.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cgic/hooks.h"
#include "cgic/intake.h"
#include "cgisocket/globals.h"
#include "cgitrelm/globals.h"
#include "platform/debug_log.h"
#include "platform/files.h"
#include "platform/settings_keys.h"
#include "platform/text.h"

namespace {

// The form field announcing the space the receiver accepts.
constexpr const char* kSpaceField = "AvailableSpace";
// Longest path GetFileSize measures; longer ones count 0.
constexpr size_t kMaxMeasuredPath = 999;
// Domain number of POSIX error codes in the "Can't acces" log line.
constexpr int kPosixErrorDomain = 1;
// Lists are read by the responder (possibly another user), written by the
// uploading gateway only.
constexpr mode_t kListMode = 0644;
// Temporary names: this prefix and random letters (platform/files.h). They
// never end in ".plist", so no identifier's poll reads a list being written.
constexpr const char* kTempPrefix = ".progress-";

// This process's list as it last changed; null while it has none (no
// "Progressbar" field yet, or the last write failed: later file parts then
// go unlisted until the next "Progressbar" field).
PlistRef gList = nullptr;
bool gStale = false;  // gList has changed since it was written
bool gEverWritten = false;
int64_t gLastWriteMs = 0;
// Bytes of every list version this process has written, and about the size
// of gList's next version (exact after each write, then grown by what each
// file part adds), for the byte budget.
int64_t gWrittenBytes = 0;
int64_t gNextBytes = 0;
// XML a fresh list takes (head, Content-Length), the "files" key and its
// array, and one listed path besides its own bytes: a little more than the
// writer makes, so the estimate errs towards waiting.
constexpr int64_t kFreshListBytes = 320;
constexpr int64_t kFilesKeyBytes = 48;
constexpr int64_t kPathMarkupBytes = 24;

// Lists this process brought into being (the name was free when its first
// version was renamed into place), with the file its last version put there.
struct CreatedList {
  std::string path;
  dev_t dev;
  ino_t ino;
};
std::vector<CreatedList> gCreated;
// Every list this process has written, once each, for an upload's clean-up.
std::vector<std::string> gWrittenPaths;

int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds until a changed list may be written; 0 or less: now.
int64_t MsUntilWriteAllowed() {
  if (!gEverWritten) return 0;
  return kPBWriteIntervalMs - (PBClockMs() - gLastWriteMs);
}

// Whether the next version fits the byte budget: the whole of it (the end
// of the body) or half (a paced write).
bool WithinBudget(bool whole) {
  int64_t received = cgiBodyTaken > 0 ? cgiBodyTaken : 0;
  int64_t budget = kPBWriteBytesPerBodyByte * received + kPBWriteBytesBase;
  if (!whole) budget /= 2;
  return gWrittenBytes + gNextBytes <= budget;
}

// Puts temp in place at path. *created tells whether path was free (the
// name did not exist) just before.
bool RenameIntoPlace(const std::string& temp, const std::string& path, bool* created) {
  *created = false;
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    *created = true;
    return true;
  }
  if (errno == EEXIST) return rename(temp.c_str(), path.c_str()) == 0;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: look first (a list created
  // by another process in between is then taken for one of ours only if
  // this process's file is the one in place later).
  struct stat st;
  bool existed = lstat(path.c_str(), &st) == 0;
  if (rename(temp.c_str(), path.c_str()) != 0) return false;
  *created = !existed;
  return true;
}

// Writes list to PBurl (see PBSaveList); *bytes = the size written.
bool SaveList(PlistRef list, size_t* bytes);

// Writes gList to PBurl now. A failure drops the list (see gList).
void WriteCurrent() {
  gStale = false;
  gEverWritten = true;
  gLastWriteMs = PBClockMs();
  if (gList == nullptr || PBurl.empty()) return;
  size_t bytes = 0;
  if (!SaveList(gList, &bytes)) {
    PlistFree(gList);
    gList = nullptr;
    return;
  }
  gWrittenBytes += static_cast<int64_t>(bytes);
  gNextBytes = static_cast<int64_t>(bytes);
}

// Writes a stale list when the pacing and the byte budget allow it.
void WriteIfDue() {
  if (gStale && MsUntilWriteAllowed() <= 0 && WithinBudget(false)) WriteCurrent();
}

// Notes that the process put a version of the list at path (from the file
// st describes): an upload removes it at its end, and a responder's record
// of a list it created follows each new version.
void NoteWritten(const std::string& path, bool created, const struct stat& st) {
  if (std::find(gWrittenPaths.begin(), gWrittenPaths.end(), path) == gWrittenPaths.end()) {
    gWrittenPaths.push_back(path);
  }
  for (CreatedList& c : gCreated) {
    if (c.path == path) {
      c.dev = st.st_dev;
      c.ino = st.st_ino;
      return;
    }
  }
  if (created) gCreated.push_back({path, st.st_dev, st.st_ino});
}

bool SaveList(PlistRef list, size_t* bytes) {
  *bytes = 0;
  std::string xml;
  std::string temp;
  int err = 0;
  bool created = false;
  struct stat st;
  if (!PlistToXml(list, &xml)) {
    err = EINVAL;
  } else {
    // Next to the list, exclusively and without following a link (a name
    // planted in the folder makes it pick another); the mode regardless of
    // the umask, as the responder may be another user.
    int fd = -1;
    err = FileCreateTemp(PBurl.substr(0, PBurl.rfind('/') + 1) + kTempPrefix, kListMode, &fd, &temp);
    if (err == 0) {
      err = FileWriteAll(fd, xml.data(), xml.size());
      if (err == 0 && fstat(fd, &st) != 0) err = errno;
      if (int closeErr = FileClose(fd); err == 0) err = closeErr;
      if (err == 0 && !RenameIntoPlace(temp, PBurl, &created)) err = errno;
      if (err != 0) FileRemove(temp);
    }
  }
  if (err != 0) {
    dprintf("Can't acces progressbar folder err=%d %d\n", err, kPosixErrorDomain);
    return false;
  }
  NoteWritten(PBurl, created, st);
  *bytes = xml.size();
  return true;
}

}  // namespace

int64_t (*PBClockMs)(void) = MonotonicMs;

bool GetProgressBarPlist(const char* identifier) {
  std::string folder;
  // The folder shared with the progress responder.
  if (!SettingString(theConfigDict, setting::kProgressbarFolder, &folder)) return false;
  // The identifier names a file inside the folder and nothing else.
  if (identifier == nullptr || strchr(identifier, '/') != nullptr) return false;
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += identifier;
  path += ".plist";
  DisplayCFString(path);
  PBurl = path;
  return true;
}

PlistRef PBOpenList() {
  if (PBurl.empty()) return nullptr;
  PlistRef list = PlistReadFile(PBurl.c_str());
  if (list != nullptr && PlistGetType(list) != PlistType::kDict) {
    PlistFree(list);
    return nullptr;
  }
  return list;
}

bool PBSaveList(PlistRef list) {
  size_t bytes = 0;
  return SaveList(list, &bytes);
}

void PBFlush() {
  if (gStale && WithinBudget(true)) WriteCurrent();
}

int PBTest(cgiFormEntry* pn, uint64_t contentlength) {
  if (strcmp(pn->attr, pIDProgressBar) == 0) {
    // The list so far goes out whole before PBurl may point elsewhere.
    PBFlush();
    if (GetProgressBarPlist(pn->value)) {
      // A fresh list: any earlier list of that name loses its files.
      PlistFree(gList);
      gList = PlistNewDict();
      PlistDictSet(gList, "Content-Length", PlistNewInt(static_cast<int64_t>(contentlength)));
      gNextBytes = kFreshListBytes;
      gStale = true;
      WriteIfDue();
    }
    return 0;
  }
  WriteIfDue();
  if (strcmp(pn->attr, kSpaceField) == 0) {
    // atoi's reading, widened with its sign and compared unsigned: a
    // negative space is huge and never refuses.
    int32_t space = atoi(pn->value);
    uint64_t accepted = static_cast<uint64_t>(static_cast<int64_t>(space));
    if (accepted < contentlength) {
      noverspace = static_cast<int>(static_cast<uint32_t>(contentlength - accepted));
      return cgiParseOverflow;
    }
  }
  return 0;
}

void PBAddFile(const char*, const char* tfileName) {
  if (PBurl.empty() || gList == nullptr) return;
  PlistRef files = PlistDictGet(gList, "files");
  if (files == nullptr) {
    files = PlistNewArray();
    PlistDictSet(gList, "files", files);
    gNextBytes += kFilesKeyBytes;
  }
  // A path that is not UTF-8 cannot be listed; the part counts as a change
  // all the same.
  size_t n = strlen(tfileName);
  if (IsValidUtf8(tfileName, n)) {
    PlistArrayAppend(files, PlistNewString(std::string_view(tfileName, n)));
    gNextBytes += static_cast<int64_t>(n) + kPathMarkupBytes;
  }
  gStale = true;
  WriteIfDue();
}

void PBBeforeRead(void) {
  // Over the budget only more of the body helps: the read goes on at once.
  if (!gStale || !WithinBudget(false)) return;
  int64_t wait = MsUntilWriteAllowed();
  if (wait > 0 && cgiIn != nullptr && fileno(cgiIn) >= 0) {
    // Input already there: the parse goes on at once and a later hook call
    // writes the list. None: the read would block for as long as the client
    // takes, so the list is written when the interval is up. A signal ends
    // the wait; the read then sees what the signal left.
    struct pollfd p = {fileno(cgiIn), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait)) != 0) return;
  }
  WriteCurrent();
}

int64_t GetFileSize(std::string_view path) {
  if (path.empty() || path.size() > kMaxMeasuredPath) return 0;
  std::string p(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

int DoProgress(PlistRef) {
  PBFlush();
  int64_t length = 0;
  int64_t done = 0;
  cgiFormEntry* e = cgiFormEntryFindFirst(pIDProgressBar);
  if (e != nullptr && GetProgressBarPlist(e->value)) {
    if (PlistRef list = PBOpenList()) {
      if (!PlistGetInt(PlistDictGet(list, "Content-Length"), &length)) length = 0;
      PlistRef files = PlistDictGet(list, "files");
      if (PlistGetType(files) == PlistType::kArray) {
        for (size_t i = 0; i < PlistArraySize(files); ++i) {
          std::string path;
          if (PlistGetString(PlistArrayGet(files, i), &path)) done += GetFileSize(path);
        }
      }
      PlistFree(list);
    }
  }
  printf("Content-Type: text/plain;charset=UTF-8\n\n{length:%" PRId64 ",done:%" PRId64 "}", length,
         done);
  fflush(stdout);
  return 0;
}

void PBCleanup() {
  PlistFree(gList);
  gList = nullptr;
  gStale = false;
  gEverWritten = false;
  gWrittenBytes = 0;
  gNextBytes = 0;
  std::vector<std::string> written;
  written.swap(gWrittenPaths);
  if (pIsProgressBar) {
    // Only what the responder itself brought into being, and only while the
    // name still holds its last version: an upload may have taken the name
    // since.
    for (const CreatedList& c : gCreated) {
      struct stat st;
      if (lstat(c.path.c_str(), &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino) {
        unlink(c.path.c_str());
      }
    }
    gCreated.clear();
    PBurl.clear();
    return;
  }
  gCreated.clear();
  // Each identifier of the form had a list of its own; all of them go.
  if (!PBurl.empty() && std::find(written.begin(), written.end(), PBurl) == written.end()) {
    written.push_back(PBurl);
  }
  PBurl.clear();
  for (const std::string& path : written) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) unlink(path.c_str());
  }
}
