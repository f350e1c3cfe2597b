#include "platform/fsref.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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

class ForkFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("CGIRELAY_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    mkdir(root.c_str(), 0755);
    dir_ = root + "/forkXXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    char* real = realpath(dir_.c_str(), nullptr);
    dir_ = real;
    free(real);
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string Make(const std::string& name) {
    std::string p = dir_ + "/" + name;
    FILE* f = fopen(p.c_str(), "w");
    if (f) fclose(f);
    return p;
  }
  std::string dir_;
};

TEST_F(ForkFiles, LinksAreNotFollowedAndOnlyTheFileOpenedIsDeleted) {
  const std::string file = Make("file");
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  ForkRef fork;
  EXPECT_EQ(FSOpenFork(link, &fork), ELOOP);
  ASSERT_EQ(FSOpenFork(file, &fork), 0);
  // Another file takes the name: it is not the file opened.
  const std::string other = Make("other");
  ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
  EXPECT_EQ(FSDeleteForkFile(file, fork), kNotForkFileErr);
  EXPECT_EQ(access(file.c_str(), F_OK), 0);
  FSCloseFork(&fork);
  ASSERT_EQ(FSOpenFork(file, &fork), 0);
  EXPECT_EQ(FSDeleteForkFile(link, fork), kNotForkFileErr) << "a link to it is not it";
  EXPECT_EQ(FSDeleteForkFile(file, fork), 0);
  EXPECT_EQ(access(file.c_str(), F_OK), -1);
  EXPECT_EQ(FSDeleteForkFile(file, fork), ENOENT);
  FSCloseFork(&fork);
}

TEST_F(ForkFiles, ResolveInFolder) {
  ASSERT_EQ(mkdir((dir_ + "/in").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/in/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/out").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/in2").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir_ + "/out").c_str(), (dir_ + "/in/away").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/in").c_str(), (dir_ + "/alias").c_str()), 0);
  const std::string in = dir_ + "/in";
  struct Case {
    std::string path, folder;
    bool inside;
    std::string resolved;
  } cases[] = {
      {in + "/f", in, true, in + "/f"},
      {in + "/sub/f", in + "/", true, in + "/sub/f"},
      {in + "/sub/../f", in, true, in + "/f"},
      {dir_ + "/alias/f", in, true, in + "/f"},
      {in + "/f", dir_ + "/alias", true, in + "/f"},
      {in + "/away", in, true, in + "/away"},  // the last name is kept, link or not
      {in + "/away/f", in, false, ""},
      {in + "/../out/f", in, false, ""},
      {dir_ + "/in2/f", in, false, ""},
      {dir_ + "/f", in, false, ""},
      {in + "/", in, false, ""},
      {in + "/..", in, false, ""},
      {in + "/missing/f", in, false, ""},
      {in + "/f", dir_ + "/missing", false, ""},
      {in + "/f", "", false, ""},
      {in + "/f", "/", true, in + "/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.folder);
    std::string resolved = "junk";
    EXPECT_EQ(ResolveInFolder(c.path, c.folder, &resolved), c.inside);
    EXPECT_EQ(resolved, c.resolved);
  }
}

}  // namespace
