// The capture file: any bytes at all, restored with cgiReadEnvironment.
//
// A failed restore must leave no entries and no temporary file. A successful
// one must give entries that hold what they claim (an upload's file holds
// valueLength bytes; a text value has valueLength bytes), must write back to
// a capture that restores to the same entries, and must leave nothing behind
// once the request is released.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgic/capture.h"
#include "cgic/globals.h"
#include "cgic/intake.h"
#include "fuzz_support.h"

namespace {

struct Seen {
  std::string attr, value, fileName, contentType;
  int valueLength;
  bool isFile;
};

std::vector<Seen> Check() {
  std::vector<Seen> out;
  for (cgiFormEntry* e = cgiFormEntryFirst; e; e = e->next) {
    if (!e->attr || !e->value || !e->fileName || !e->contentType || !e->tfileName)
      FuzzFail("entry with a null string");
    if (e->valueLength < 0) FuzzFail("negative valueLength");
    Seen s{e->attr, "", e->fileName, e->contentType, e->valueLength, e->tfileName[0] != '\0'};
    if (s.isFile) {
      struct stat st;
      if (stat(e->tfileName, &st) != 0) FuzzFail("restored upload has no file", e->tfileName);
      if (st.st_size != e->valueLength) FuzzFail("restored upload has the wrong size");
    } else {
      // The value holds valueLength bytes and a NUL; reading them must be
      // safe (the sanitizer sees an over-read).
      s.value.assign(e->value, static_cast<size_t>(e->valueLength));
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  static const std::string work = [] {
    std::string w = FuzzScratchDir() + "work/";
    mkdir(w.c_str(), 0755);
    // Runs before the scratch directory's own removal (registered earlier).
    atexit([] { rmdir((FuzzScratchDir() + "work").c_str()); });
    return w;
  }();
  static std::string workPath = work;
  cgicTempDir = workPath.data();
  static const std::string path = FuzzScratchDir() + "in.cap";
  static const std::string again = FuzzScratchDir() + "again.cap";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) FuzzFail("cannot write", path);
  fwrite(data, 1, size, f);
  fclose(f);

  const cgiCaptureResultType r = cgiReadEnvironment(path.c_str());
  remove(path.c_str());
  if (r < cgiCaptureIO || r > cgiCaptureWrongVersion) FuzzFail("result out of range");
  if (r != cgiCaptureSuccess) {
    if (cgiFormEntryFirst) FuzzFail("failed restore left entries");
    if (cgiRestored) FuzzFail("failed restore set cgiRestored");
    if (!FuzzListDir(work).empty()) FuzzFail("failed restore left files", FuzzListDir(work));
    cgiFreeResources();
    return 0;
  }
  if (!cgiRestored) FuzzFail("successful restore did not set cgiRestored");
  const std::vector<Seen> first = Check();

  // What was restored writes back and restores to the same entries.
  if (cgiWriteEnvironment(again.c_str()) != cgiCaptureSuccess) FuzzFail("cannot write it back");
  if (cgiReadEnvironment(again.c_str()) != cgiCaptureSuccess) FuzzFail("written capture fails");
  remove(again.c_str());
  const std::vector<Seen> second = Check();
  if (first.size() != second.size()) FuzzFail("entry count changed on a round trip");
  for (size_t i = 0; i < first.size(); ++i) {
    const Seen& a = first[i];
    const Seen& b = second[i];
    if (a.attr != b.attr || a.value != b.value || a.fileName != b.fileName ||
        a.contentType != b.contentType || a.valueLength != b.valueLength || a.isFile != b.isFile)
      FuzzFail("entry changed on a round trip", a.attr);
  }
  cgiFreeResources();
  if (!FuzzListDir(work).empty()) FuzzFail("released request left files", FuzzListDir(work));
  return 0;
}
