// The legacy build's multipart parse: no raw-body capture, no progress list,
// no space check, and temporary paths with a doubled "/" before "cgic".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cgic/globals.h"
#include "cgic/multipart.h"
#include "cgitrelm/globals.h"
#include "platform/plist.h"

namespace {

TEST(LegacyMultipart, NoHooksAndDoubledSlash) {
  const char* base = getenv("CGIRELAY_TEST_TMP");
  std::string root = base != nullptr ? base : "/tmp";
  mkdir(root.c_str(), 0755);
  std::string tmpl = root + "/legacympXXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string dir = tmpl + "/";
  std::string folder = tmpl + "/pb";
  mkdir(folder.c_str(), 0755);

  theConfigDict = PlistNewDict();
  PlistDictSet(theConfigDict, "Progressbar-Folder", PlistNewString(folder));
  pRawBody = 1;
  rawbody.reset();
  noverspace = 0;
  cgicTempDir = dir.data();
  static char boundary[] = "B";
  cgiMultipartBoundary = boundary;
  std::string body =
      "--B\r\nContent-Disposition: form-data; name=Progressbar\r\n\r\n7\r\n"
      "--B\r\nContent-Disposition: form-data; name=AvailableSpace\r\n\r\n1\r\n"
      "--B\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\ndata\r\n--B--";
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
      EXPECT_EQ(e->valueLength, 4);
    }
  }
  EXPECT_EQ(n, 3);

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
  rmdir(folder.c_str());
  rmdir(tmpl.c_str());
}

}  // namespace
