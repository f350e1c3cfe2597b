#include "platform/fsref.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(FSRef, HoldsAbsolutePathsOfExistingFilesUnder80Bytes) {
  char dir[] = "/tmp/fsrefXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/f";
  fclose(fopen(file.c_str(), "w"));
  FSRef ref;
  ASSERT_TRUE(FSRefMakePath(file.c_str(), &ref));
  EXPECT_EQ(std::memcmp(ref.hidden, file.c_str(), file.size() + 1), 0);
  std::string back;
  ASSERT_TRUE(FSRefGetPath(ref, &back));
  EXPECT_EQ(back, file);

  std::string longName = std::string(dir) + "/" + std::string(80 - std::strlen(dir) - 1, 'a');
  ASSERT_EQ(longName.size(), 80u);
  fclose(fopen(longName.c_str(), "w"));
  EXPECT_FALSE(FSRefMakePath(longName.c_str(), &ref));
  EXPECT_FALSE(FSRefMakePath("relative", &ref));
  EXPECT_FALSE(FSRefMakePath((std::string(dir) + "/missing").c_str(), &ref));

  std::memset(ref.hidden, 'a', sizeof ref.hidden);  // no terminating NUL
  EXPECT_FALSE(FSRefGetPath(ref, &back));
  remove(longName.c_str());
  remove(file.c_str());
  rmdir(dir);
}

TEST(FSRef, FileURLPaths) {
  struct Case {
    const char* url;
    bool ok;
    const char* path;
  } cases[] = {
      {"file:///tmp/a%20b", true, "/tmp/a b"},
      {"file://localhost/tmp/x", true, "/tmp/x"},
      {"FILE:///tmp/x?q#f", true, "/tmp/x"},
      {"/tmp/plain", true, "/tmp/plain"},
      {"file://otherhost/tmp/x", false, ""},
      {"http://127.0.0.1/x", false, ""},
      {"file:///tmp/%zz", false, ""},
      {"file:///tmp/%2", false, ""},
      {"file:///tmp/%00x", false, ""},
      {"relative/x", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string path;
    EXPECT_EQ(FileURLGetPath(c.url, &path), c.ok);
    EXPECT_EQ(path, c.path);
  }
}

TEST(FSRef, ForkReadsRegularFilesOnly) {
  ForkRef fork;
  EXPECT_EQ(FSOpenFork("/tmp", &fork), EISDIR);
  EXPECT_EQ(FSOpenFork("/nonexistent/file", &fork), ENOENT);
  EXPECT_EQ(fork.fd, -1);
}

}  // namespace
