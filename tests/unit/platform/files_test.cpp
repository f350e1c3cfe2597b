#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "platform/syscalls.h"
#include "support/temp_dir.h"

namespace {

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

// The faults of one case: the first `takenNames` creations find the name
// taken, and `failing` (if set) fails with `err`.
struct Faults {
  int takenNames = 0;
  const char* failing = "";
  int err = 0;
};
Faults gFaults;
int gOpens = 0;
std::string gPlanted;  // where "plant" put a link

int FaultOpen(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = static_cast<mode_t>(va_arg(ap, int));
  va_end(ap);
  if (++gOpens <= gFaults.takenNames) {
    errno = EEXIST;
    return -1;
  }
  if (std::string(gFaults.failing) == "plant" && gOpens == 1) {
    gPlanted = path;
    std::string target = gPlanted.substr(0, gPlanted.rfind('/') + 1) + "target";
    if (symlink(target.c_str(), path) != 0) return -1;
  }
  if (std::string(gFaults.failing) == "open") {
    errno = gFaults.err;
    return -1;
  }
  return kRealSyscalls.open(path, flags, mode);
}

int FaultFchmod(int fd, mode_t mode) {
  if (std::string(gFaults.failing) == "fchmod") {
    errno = gFaults.err;
    return -1;
  }
  return kRealSyscalls.fchmod(fd, mode);
}

class FileCreateTempTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    gOpens = 0;
    gSys.open = FaultOpen;
    gSys.fchmod = FaultFchmod;
  }
  void TearDown() override { gSys = kRealSyscalls; }
  TempDir dir_{"files"};
};

TEST_F(FileCreateTempTest, NameIsStemAndSixLettersOrDigitsWithItsModeWhateverTheUmask) {
  gFaults = Faults{};
  const mode_t old = umask(077);
  int fd = -1;
  std::string path;
  int err = FileCreateTemp(dir_ / "cgic", 0644, &fd, &path);
  umask(old);
  ASSERT_EQ(err, 0);
  const std::string stem = dir_ / "cgic";
  ASSERT_EQ(path.size(), stem.size() + 6) << path;
  EXPECT_EQ(path.compare(0, stem.size(), stem), 0) << path;
  EXPECT_TRUE(std::regex_match(path.substr(stem.size()), std::regex("[A-Za-z0-9]{6}"))) << path;
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(write(fd, "x", 1), 1);  // open for writing
  close(fd);
}

// Each failure leaves nothing in the folder and says why; a taken name only
// makes it pick another, up to a limit.
TEST_F(FileCreateTempTest, FailuresLeaveNothing) {
  struct Case {
    const char* name;
    Faults faults;
    int err;  // 0: made after all
  } cases[] = {
      {"a few names taken", {5, "", 0}, 0},
      {"every name taken", {1000, "", 0}, EEXIST},
      {"folder not writable", {0, "open", EACCES}, EACCES},
      {"permissions not set", {0, "fchmod", EIO}, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gFaults = c.faults;
    gOpens = 0;
    int fd = 12345;
    std::string path = "stale";
    int err = FileCreateTemp(dir_ / ".progress-", 0600, &fd, &path);
    EXPECT_EQ(err, c.err);
    if (c.err == 0) {
      EXPECT_GE(fd, 0);
      EXPECT_EQ(Listing(dir_.path()).size(), 1u);
      close(fd);
      unlink(path.c_str());
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(path, "");
    }
    EXPECT_TRUE(Listing(dir_.path()).empty());
  }
  EXPECT_LT(gOpens, 1000) << "tries without end";
}

// A link someone plants at the name just before it is created is never
// written through: another name is taken, the link and its target stay as
// they were.
TEST_F(FileCreateTempTest, LinkPlantedAtTheNameIsNotFollowed) {
  gFaults = Faults{0, "plant", 0};
  int fd = -1;
  std::string path;
  ASSERT_EQ(FileCreateTemp(dir_ / "cgic", 0644, &fd, &path), 0);
  close(fd);
  EXPECT_NE(path, gPlanted);
  char target[256] = "";
  EXPECT_GT(readlink(gPlanted.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), dir_ / "target");
  EXPECT_NE(access((dir_ / "target").c_str(), F_OK), 0) << "written through the link";
}

}  // namespace
