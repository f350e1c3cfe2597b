#include "platform/fsref.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/syscalls.h"
#include "support/temp_dir.h"

namespace {

TEST(FSRef, HoldsAbsolutePathsOfExistingFilesUnder80Bytes) {
  // Under /tmp whatever the test folder, so that a name fits that makes the
  // path exactly 80 bytes.
  TempDir tmp{"fsref", "/tmp"};
  const std::string& dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  std::string file = tmp / "f";
  fclose(fopen(file.c_str(), "w"));
  FSRef ref;
  ASSERT_TRUE(FSRefMakePath(file.c_str(), &ref));
  EXPECT_EQ(std::memcmp(ref.hidden, file.c_str(), file.size() + 1), 0);
  std::string back;
  ASSERT_TRUE(FSRefGetPath(ref, &back));
  EXPECT_EQ(back, file);

  std::string longName = tmp / std::string(80 - dir.size() - 1, 'a');
  ASSERT_EQ(longName.size(), 80u);
  fclose(fopen(longName.c_str(), "w"));
  EXPECT_FALSE(FSRefMakePath(longName.c_str(), &ref));
  EXPECT_FALSE(FSRefMakePath("relative", &ref));
  EXPECT_FALSE(FSRefMakePath((tmp / "missing").c_str(), &ref));

  std::memset(ref.hidden, 'a', sizeof ref.hidden);  // no terminating NUL
  EXPECT_FALSE(FSRefGetPath(ref, &back));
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
    ASSERT_FALSE(tmp_.path().empty());
    char* real = realpath(tmp_.path().c_str(), nullptr);
    dir_ = real;
    free(real);
  }
  std::string Make(const std::string& name) {
    std::string p = dir_ + "/" + name;
    FILE* f = fopen(p.c_str(), "w");
    if (f) fclose(f);
    return p;
  }
  TempDir tmp_{"fork"};
  std::string dir_;
};

TEST_F(ForkFiles, LinksAreNotFollowedAndOnlyTheFileOpenedIsDeleted) {
  const std::string file = Make("file");
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  ForkRef fork;
  EXPECT_EQ(FSOpenFork(link, &fork), ELOOP);
  EXPECT_EQ(fork.fd, -1);
  EXPECT_EQ(fork.dirFd, -1);
  ASSERT_EQ(FSOpenFork(file, &fork), 0);
  // Another file takes the name: it is not the file opened.
  const std::string other = Make("other");
  ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
  EXPECT_EQ(FSDeleteForkFile(fork), kNotForkFileErr);
  EXPECT_EQ(access(file.c_str(), F_OK), 0);
  FSCloseFork(&fork);
  ASSERT_EQ(FSOpenFork(file, &fork), 0);
  // A link to it put at its name is not it.
  const std::string keep = dir_ + "/keep";
  ASSERT_EQ(::link(file.c_str(), keep.c_str()), 0);
  ASSERT_EQ(rename(link.c_str(), file.c_str()), 0);
  EXPECT_EQ(FSDeleteForkFile(fork), kNotForkFileErr) << "a link to it is not it";
  ASSERT_EQ(rename(keep.c_str(), file.c_str()), 0);
  EXPECT_EQ(FSDeleteForkFile(fork), 0);
  EXPECT_EQ(access(file.c_str(), F_OK), -1);
  EXPECT_EQ(FSDeleteForkFile(fork), ENOENT);
  FSCloseFork(&fork);
}

// The two ways of reaching a file beneath the reply folder: openat2, and one
// step per name where the kernel refuses that call.
enum class Resolve { kOpenat2, kStepwise };

class ForkInFolder : public ForkFiles, public ::testing::WithParamInterface<Resolve> {
 public:
  // Puts a link to the outside folder in the place of in/sub, as a script
  // server racing the gateway would (in/sub itself moves to in/swap).
  void ExchangeSubForLink() {
    ASSERT_EQ(symlink(out_.c_str(), (in_ + "/swap").c_str()), 0);
    ASSERT_EQ(renameat2(AT_FDCWD, (in_ + "/sub").c_str(), AT_FDCWD, (in_ + "/swap").c_str(),
                        RENAME_EXCHANGE),
              0);
  }

 protected:
  void SetUp() override {
    ForkFiles::SetUp();
    if (GetParam() == Resolve::kStepwise) {
      gSys.openat2 = [](int, const char*, const void*, size_t) {
        errno = ENOSYS;
        return -1;
      };
    }
    in_ = dir_ + "/in";
    out_ = dir_ + "/out";
    for (const std::string& d : {in_, in_ + "/sub", out_}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    Write(in_ + "/sub/f", "inside");
    Write(in_ + "/f", "inside");
    Write(out_ + "/f", "outside");
  }
  void TearDown() override {
    gSys = kRealSyscalls;
    gHook = nullptr;
    ForkFiles::TearDown();
  }
  static void Write(const std::string& path, const char* text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
  }
  static std::string Read(const ForkRef& fork) {
    char buf[64] = {};
    ssize_t n = pread(fork.fd, buf, sizeof buf - 1, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Called once, from the first open of a folder (the reply folder, after
  // the path check), then gSys.open is itself again.
  static inline void (*gHook)() = nullptr;
  static inline ForkInFolder* gSelf = nullptr;
  static int HookedOpen(const char* path, int flags, ...) {
    if (gHook) {
      auto h = gHook;
      gHook = nullptr;
      h();
    }
    return kRealSyscalls.open(path, flags);
  }
  void BeforeFolderOpen(void (*hook)()) {
    gHook = hook;
    gSelf = this;
    gSys.open = HookedOpen;
  }
  std::string in_, out_;
};

TEST_P(ForkInFolder, OpensOnlyFilesReachedWithoutALink) {
  ASSERT_EQ(symlink(out_.c_str(), (in_ + "/away").c_str()), 0);
  ASSERT_EQ(symlink((in_ + "/sub").c_str(), (in_ + "/alias").c_str()), 0);
  ASSERT_EQ(symlink((in_ + "/f").c_str(), (in_ + "/flink").c_str()), 0);
  struct Case {
    std::string path;
    int err;
  } cases[] = {
      {in_ + "/f", 0},
      {in_ + "/sub/f", 0},
      {in_ + "/./sub/../sub/f", 0},
      {dir_ + "/in/alias/f", 0},  // the path as written resolves inside
      {in_ + "/away/f", kNotInFolderErr},
      {in_ + "/../out/f", kNotInFolderErr},
      {out_ + "/f", kNotInFolderErr},
      {in_ + "/flink", ELOOP},
      {in_ + "/sub", EISDIR},
      {in_ + "/missing", ENOENT},
      {in_ + "/missing/f", kNotInFolderErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ForkRef fork;
    EXPECT_EQ(FSOpenForkInFolder(c.path, in_, &fork), c.err);
    if (c.err == 0) {
      EXPECT_EQ(Read(fork), "inside");
    } else {
      EXPECT_EQ(fork.fd, -1);
    }
    FSCloseFork(&fork);
  }
}

// The script server exchanges a folder on the way for a link between the
// gateway's check of the path and its open: the file elsewhere is neither
// read nor deleted.
TEST_P(ForkInFolder, FolderExchangedForALinkAfterTheCheckLeadsNowhere) {
  BeforeFolderOpen([] { gSelf->ExchangeSubForLink(); });
  ForkRef fork;
  EXPECT_EQ(FSOpenForkInFolder(in_ + "/sub/f", in_, &fork), ELOOP);
  EXPECT_EQ(fork.fd, -1);
  FSCloseFork(&fork);
  struct stat st;
  EXPECT_EQ(stat((out_ + "/f").c_str(), &st), 0);
}

// The exchange comes after the open: the file deleted is the one copied, in
// the folder it was opened in, and the file the path now names is kept.
TEST_P(ForkInFolder, FolderExchangedAfterTheOpenDeletesOnlyTheFileCopied) {
  ForkRef fork;
  ASSERT_EQ(FSOpenForkInFolder(in_ + "/sub/f", in_, &fork), 0);
  ExchangeSubForLink();
  EXPECT_EQ(FSDeleteForkFile(fork), 0);
  FSCloseFork(&fork);
  struct stat st;
  EXPECT_NE(stat((in_ + "/swap/f").c_str(), &st), 0) << "the file copied is gone";
  EXPECT_EQ(stat((out_ + "/f").c_str(), &st), 0) << "the file elsewhere stays";
}

INSTANTIATE_TEST_SUITE_P(Resolve, ForkInFolder,
                         ::testing::Values(Resolve::kOpenat2, Resolve::kStepwise),
                         [](const auto& info) {
                           return info.param == Resolve::kOpenat2 ? "Openat2" : "Stepwise";
                         });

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
