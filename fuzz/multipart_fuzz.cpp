// A multipart/form-data body, with the boundary taken from the input.
//
// Input: a first byte that picks the declared length (so bodies cut short and
// bodies followed by bytes beyond CONTENT_LENGTH are both tried), the
// boundary up to the first line feed, then the body. Checked after the
// parse, whatever its result:
// - nothing was read beyond the declared length;
// - the result, the bytes used, and every entry with its content agree with
//   the byte-at-a-time model of the parser (tests/support/multipart_model.h);
// - every entry is well formed: a file part's content is in its temporary
//   file in the work directory, as many bytes as valueLength says; a part in
//   memory holds valueLength bytes and a NUL;
// - once the resources are freed, the work directory is empty again: no
//   temporary file is left behind on any path.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cgic/globals.h"
#include "cgic/intake.h"
#include "cgic/multipart.h"
#include "../tests/support/multipart_model.h"
#include "fuzz_support.h"

namespace {
std::string workDir;

std::string FileContent(const char* path) {
  std::string out;
  if (FILE* f = fopen(path, "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  workDir = FuzzScratchDir() + "work/";
  mkdir(workDir.c_str(), 0755);
  cgicTempDir = strdup(workDir.c_str());
  debugname = strdup((FuzzScratchDir() + "debug").c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  uint8_t pick = data[0];
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nl = in.find('\n');
  if (nl == std::string::npos || nl > 200) return 0;
  std::string boundary = in.substr(0, nl);
  if (boundary.find('\0') != std::string::npos) return 0;
  std::string body = in.substr(nl + 1);

  // The declared length: mostly the whole body, sometimes less, sometimes
  // more than there is.
  long declared = static_cast<long>(body.size());
  if (pick % 4 == 1) declared = pick / 4 < declared ? pick / 4 : declared;
  if (pick % 4 == 2) declared += pick / 4;

  strcpy(cgiContentTypeData, "multipart/form-data");
  cgiContentType = cgiContentTypeData;
  char* b = cgiContentTypeData + strlen(cgiContentTypeData) + 1;
  memcpy(b, boundary.c_str(), boundary.size() + 1);
  cgiMultipartBoundary = b;
  cgiContentLength = static_cast<int>(declared);
  cgiFormEntryFirst = nullptr;

  FILE* f = body.empty() ? fopen("/dev/null", "rb") : fmemopen(body.data(), body.size(), "rb");
  if (!f) FuzzFail("fmemopen");
  cgiIn = f;
  cgiParseResultType r = cgiParsePostMultipartInput();
  long consumed = ftell(f);
  fclose(f);
  cgiIn = nullptr;
  if (r == cgiParseMemory) FuzzFail("out of memory");
  if (consumed > declared) FuzzFail("read beyond the declared length", std::to_string(consumed));

  mpmodel::Outcome want = mpmodel::Parse(body, declared, boundary, [](const mpmodel::Part& p) {
    return p.attr == "stop" ? 3 : 0;
  });
  if (static_cast<int>(r) != static_cast<int>(want.result))
    FuzzFail("result differs from the model", std::to_string(want.result));
  if (consumed != want.consumed) FuzzFail("bytes used differ from the model",
                                          std::to_string(want.consumed));
  size_t index = 0;
  for (cgiFormEntry* e = cgiFormEntryFirst; e; e = e->next, ++index) {
    if (index >= want.entries.size()) FuzzFail("more entries than the model");
    const mpmodel::Part& p = want.entries[index];
    if (p.attr != e->attr || p.fileName != e->fileName || p.contentType != e->contentType ||
        p.inFile != (*e->tfileName != '\0'))
      FuzzFail("entry differs from the model", p.attr);
    bool refused = r == cgiParseOverflow && e->next == nullptr;
    if (!p.inFile && p.value != std::string(e->value, static_cast<size_t>(e->valueLength)))
      FuzzFail("value differs from the model", p.attr);
    if (p.inFile && !refused && p.value != FileContent(e->tfileName))
      FuzzFail("file content differs from the model", p.attr);
  }
  if (index != want.entries.size()) FuzzFail("fewer entries than the model");

  long total = 0;
  for (cgiFormEntry* e = cgiFormEntryFirst; e; e = e->next) {
    if (!e->attr || !e->value || !e->fileName || !e->contentType || !e->tfileName)
      FuzzFail("null string field");
    if (e->valueLength < 0) FuzzFail("negative valueLength");
    total += e->valueLength;
    if (*e->tfileName) {
      if (strncmp(e->tfileName, workDir.c_str(), workDir.size()) != 0)
        FuzzFail("temporary file outside the work directory", e->tfileName);
      struct stat st;
      // The part that tripped the space check has its file removed already.
      bool stopped = r == cgiParseOverflow && e->next == nullptr;
      if (stat(e->tfileName, &st) != 0) {
        if (!stopped) FuzzFail("temporary file missing", e->tfileName);
      } else if (st.st_size != e->valueLength) {
        FuzzFail("temporary file size", std::to_string(st.st_size));
      }
      if (*e->value) FuzzFail("file part with a value");
    } else if (e->value[e->valueLength] != '\0') {
      FuzzFail("value not NUL-terminated at valueLength");
    }
  }
  if (total > declared) FuzzFail("more content than body");

  cgiFreeResources();
  if (cgiFormEntryFirst) FuzzFail("list not emptied");
  std::string left = FuzzListDir(workDir);
  if (!left.empty()) FuzzFail("left in the work directory:", left);
  return 0;
}
