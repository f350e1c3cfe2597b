// The legacy build's multipart parse: no raw-body capture, no progress list,
// no space check, and temporary paths with a doubled "/" before "cgic".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cgic/globals.h"
#include "cgic/intake.h"
#include "cgic/multipart.h"
#include "cgisocket/globals.h"
#include "cgitrelm/document.h"
#include "cgitrelm/globals.h"
#include "platform/plist.h"
#include "support/temp_dir.h"

namespace {

// Switches on what could trigger the extra hooks, namely a progress folder, the raw-body flag and
// fields named Progressbar and AvailableSpace, then checks that the parse leaves them without
// effect.
TEST(LegacyMultipart, NoHooksAndDoubledSlash) {
  TempDir tmp("legacymp");
  ASSERT_FALSE(tmp.path().empty());
  std::string tmpl = tmp.path();
  // Ends in a slash, which is why the path check below expects dir followed by "/cgic".
  std::string dir = tmpl + "/";
  std::string folder = tmpl + "/pb";
  mkdir(folder.c_str(), 0755);

  theConfigDict = PlistNewDict();
  PlistDictSet(theConfigDict, "Progressbar-Folder", PlistNewString(folder));
  pRawBody = 1;
  rawbody.reset();
  noverspace = 0;
  cgicTempDir = dir.data();
  // Static because cgiMultipartBoundary is not reset at the end and still points here after the
  // test returns.
  static char boundary[] = "B";
  cgiMultipartBoundary = boundary;
  std::string body =
      "--B\r\nContent-Disposition: form-data; name=Progressbar\r\n\r\n7\r\n"
      "--B\r\nContent-Disposition: form-data; name=AvailableSpace\r\n\r\n1\r\n"
      "--B\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\ndata\r\n--B--";
  // The stream reads straight from body's buffer, so body must stay unchanged until fclose.
  cgiIn = fmemopen(body.data(), body.size(), "rb");
  cgiContentLength = static_cast<int>(body.size());
  cgiFormEntryFirst = nullptr;

  EXPECT_EQ(cgiParsePostMultipartInput(), cgiParseSuccess);
  EXPECT_EQ(noverspace, 0);
  EXPECT_FALSE(rawbody.has_value());
  EXPECT_EQ(access((folder + "/7.plist").c_str(), F_OK), -1);
  int n = 0;
  for (cgiFormEntry* e = cgiFormEntryFirst; e != nullptr; e = e->next) {
    ++n;
    if (e->tfileName[0] != '\0') {
      EXPECT_EQ(std::string(e->tfileName).rfind(dir + "/cgic", 0), 0u) << e->tfileName;
      // The length of "data", without the line break that belongs to the following boundary.
      EXPECT_EQ(e->valueLength, 4);
    }
  }
  // Progressbar and AvailableSpace are kept as ordinary entries next to the upload.
  EXPECT_EQ(n, 3);

  // The head moves on before the entry is freed, and the file is unlinked first, because both next
  // and the path are read from the entry.
  while (cgiFormEntry* e = cgiFormEntryFirst) {
    cgiFormEntryFirst = e->next;
    if (e->tfileName[0] != '\0') unlink(e->tfileName);
    cgiFreeEntry(e);
  }
  fclose(cgiIn);
  cgiIn = nullptr;
  cgicTempDir = nullptr;
  pRawBody = 0;
  PlistFree(theConfigDict);
  theConfigDict = nullptr;
  // The subfolder goes first, since rmdir needs an empty directory.
  rmdir(folder.c_str());
  rmdir(tmpl.c_str());
}

// Several files under one name: the legacy parser keeps each with its own
// file, the lookup reaches each, and the document carries them all in order.
TEST(LegacyMultipart, SeveralFilesUnderOneName) {
  TempDir tmp("legacymulti");
  ASSERT_FALSE(tmp.path().empty());
  std::string tmpl = tmp.path();
  cgicTempDir = tmpl.data();
  static char boundary[] = "B";
  cgiMultipartBoundary = boundary;
  // The second part has a Content-Type header without a value, which must not stop the parse.
  std::string body =
      "--B\r\nContent-Disposition: form-data; name=f; filename=a.txt\r\n\r\none\r\n"
      "--B\r\nContent-Disposition: form-data; name=f; filename=b.txt\r\n"
      "Content-Type:\r\n\r\ntwo\r\n--B--";
  cgiIn = fmemopen(body.data(), body.size(), "rb");
  cgiContentLength = static_cast<int>(body.size());
  cgiFormEntryFirst = nullptr;

  ASSERT_EQ(cgiParsePostMultipartInput(), cgiParseSuccess);
  std::vector<std::string> seen;
  // FindNext takes no argument and continues the search begun by FindFirst, so another lookup
  // inside the loop would disturb it.
  for (cgiFormEntry* e = cgiFormEntryFindFirst("f"); e != nullptr; e = cgiFormEntryFindNext()) {
    std::ifstream in(e->tfileName, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    seen.push_back(std::string(e->fileName) + ":" + data);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt:one", "b.txt:two"}));

  std::vector<std::string> paths;
  PlistRef doc = cgiFormToDict(cgiFormEntryFirst, &paths);
  PlistRef files = PlistDictGet(doc, "f");
  // Fatal on a mismatch, because index 1 is read next.
  ASSERT_EQ(PlistArraySize(files), 2u);
  std::string name;
  EXPECT_TRUE(PlistGetString(PlistDictGet(PlistArrayGet(files, 1), "filename"), &name));
  EXPECT_EQ(name, "b.txt");
  // One temporary path is collected per upload.
  EXPECT_EQ(paths.size(), 2u);
  PlistFree(doc);

  while (cgiFormEntry* e = cgiFormEntryFirst) {
    cgiFormEntryFirst = e->next;
    if (e->tfileName[0] != '\0') unlink(e->tfileName);
    cgiFreeEntry(e);
  }
  fclose(cgiIn);
  cgiIn = nullptr;
  cgicTempDir = nullptr;
  rmdir(tmpl.c_str());
}

}  // namespace
