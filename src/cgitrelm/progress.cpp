// Upload progress lists and the space check.
#include "cgitrelm/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgic/hooks.h"
#include "cgic/intake.h"
#include "cgitrelm/debug_log.h"
#include "cgitrelm/globals.h"
#include "platform/text.h"

namespace {

// Settings key naming the folder shared with the progress responder.
constexpr const char* kFolderKey = "Progressbar-Folder";
// The form field announcing the space the receiver accepts.
constexpr const char* kSpaceField = "AvailableSpace";
// Longest path GetFileSize measures; longer ones count 0.
constexpr size_t kMaxMeasuredPath = 999;
// Domain number of POSIX error codes in the "Can't acces" log line.
constexpr int kPosixErrorDomain = 1;

}  // namespace

bool GetProgressBarPlist(const char* identifier) {
  std::string folder;
  if (!PlistGetString(PlistDictGet(theConfigDict, kFolderKey), &folder)) return false;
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

void PBSaveList(PlistRef list) {
  int err = 0;
  if (!PlistWriteXmlFile(list, PBurl.c_str(), &err)) {
    dprintf("Can't acces progressbar folder err=%d %d\n", err, kPosixErrorDomain);
  }
}

int PBTest(cgiFormEntry* pn, uint64_t contentlength) {
  if (strcmp(pn->attr, pIDProgressBar) == 0) {
    if (GetProgressBarPlist(pn->value)) {
      // A fresh list: any earlier list of that name loses its files.
      PlistRef list = PlistNewDict();
      PlistDictSet(list, "Content-Length", PlistNewInt(static_cast<int64_t>(contentlength)));
      PBSaveList(list);
      PlistFree(list);
    }
    return 0;
  }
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
  if (PBurl.empty()) return;
  PlistRef list = PBOpenList();
  if (list == nullptr) return;
  PlistRef files = PlistDictGet(list, "files");
  if (files == nullptr) {
    files = PlistNewArray();
    PlistDictSet(list, "files", files);
  }
  if (PlistGetType(files) == PlistType::kArray) {
    // A path that is not UTF-8 cannot be listed; the list is written back all
    // the same, as for any other file part.
    size_t n = strlen(tfileName);
    if (IsValidUtf8(tfileName, n)) {
      PlistArrayAppend(files, PlistNewString(std::string_view(tfileName, n)));
    }
    PBSaveList(list);
  }
  PlistFree(list);
}

int64_t GetFileSize(std::string_view path) {
  if (path.empty() || path.size() > kMaxMeasuredPath) return 0;
  std::string p(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

int DoProgress(PlistRef) {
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
  if (PBurl.empty()) return;
  std::string path;
  path.swap(PBurl);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) unlink(path.c_str());
}
