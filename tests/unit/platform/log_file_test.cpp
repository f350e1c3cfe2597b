/*
 * Checks how log text is escaped and formatted, and how the log file is opened and appended to.
 * EscapeLogText is called directly; FormatLogText is reached through Format and held against the C
 * library's vsnprintf, reached through Printf with the same arguments. The LogOpen tests then use
 * OpenLogFile and WriteLogFile on a path in a fresh folder and look at the mode, size and kind of
 * what is there afterwards.
 */
#include "platform/log_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The attribute lets the compiler check the arguments against the format, which it cannot do for a
// bare va_list.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = FormatLogText(format, ap);
  va_end(ap);
  return s;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Results must stay under 512 bytes: n is the full length even where vsnprintf cuts the text.
std::string Printf(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return std::string(buf, static_cast<size_t>(n));
}

TEST(LogFile, EscapeControlCharactersAndBackslash) {
  // The length 15 is passed because the text holds a NUL; \xe9, above 0x7f, comes through
  // unchanged.
  EXPECT_EQ(EscapeLogText(std::string("a\nb\rc\td\\e\x01\x1b\x7f\0f\xe9", 15)),
            "a\\nb\\rc\\td\\\\e\\x01\\x1b\\x7f\\x00f\xe9");
  // A cut never splits an escape.
  EXPECT_EQ(EscapeLogText("ab\ncd", 3), "ab");
  EXPECT_EQ(EscapeLogText("ab\ncd", 4), "ab\\n");
  EXPECT_EQ(EscapeLogText("abc", 0), "");
}

// Without control characters in the arguments the result is printf's,
// whatever the conversions, and the arguments after each are read right.
TEST(LogFile, FormatsAsPrintfDoes) {
  const char* s = "text";
  EXPECT_EQ(Format("%d|%5d|%-5d|%05d|%+d|%i", -3, 42, 42, 42, 7, 9),
            Printf("%d|%5d|%-5d|%05d|%+d|%i", -3, 42, 42, 42, 7, 9));
  // %hhd and %hd narrow their values: 300 prints as 44 and 70000 as 4464.
  EXPECT_EQ(Format("%ld|%lld|%zu|%zd|%jd|%hhd|%hd|%u|%x|%X|%o|%#x", 1L << 40, -(1LL << 50),
                   size_t{12345}, ssize_t{-5}, intmax_t{-7}, 300, 70000, 4000000000u, 255u, 255u,
                   8u, 16u),
            Printf("%ld|%lld|%zu|%zd|%jd|%hhd|%hd|%u|%x|%X|%o|%#x", 1L << 40, -(1LL << 50),
                   size_t{12345}, ssize_t{-5}, intmax_t{-7}, 300, 70000, 4000000000u, 255u, 255u,
                   8u, 16u));
  EXPECT_EQ(Format("%s|%10s|%-6s|%.2s|%*d|%-*d|%.*s|%c|%%|%g|%.3f|%e|%Lg", s, s, s, s, 4, 1, 4, 2,
                   3, s, 'z', 0.5, 3.14159, 1e10, 2.5L),
            Printf("%s|%10s|%-6s|%.2s|%*d|%-*d|%.*s|%c|%%|%g|%.3f|%e|%Lg", s, s, s, s, 4, 1, 4, 2,
                   3, s, 'z', 0.5, 3.14159, 1e10, 2.5L));
  // A negative * width means left-aligned, and a negative precision counts as none given.
  EXPECT_EQ(Format("%*d|%.*d", -4, 1, -1, 2), Printf("%*d|%.*d", -4, 1, -1, 2));
  const void* p = &s;
  EXPECT_EQ(Format("%p", p), Printf("%p", p));
}

TEST(LogFile, FormatEscapesOnlyWhatTheArgumentsBring) {
  EXPECT_EQ(Format("ret %d\n\n", 0), "ret 0\n\n");
  EXPECT_EQ(Format("%d\n%s\n%s\n", 1, "GET", "text/plain\npid=1, forged"),
            "1\nGET\ntext/plain\\npid=1, forged\n");
  EXPECT_EQ(Format("[%c%c]", '\n', 'a'), "[\\na]");
  // The precision counts bytes before escaping: a, newline and b are three, and come out as four.
  EXPECT_EQ(Format("%.3s|", "a\nbcd"), "a\\nb|");
  int n = 5;
  EXPECT_EQ(Format("ab%ncd", &n), "abcd");
  EXPECT_EQ(n, 5);  // nothing stored
}

class LogOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    path_ = dir_ + "/debug";
  }
  void TearDown() override {
    unlink(path_.c_str());
    unlink((dir_ + "/target").c_str());
    rmdir(dir_.c_str());
  }
  // lstat does not follow a link, and 0 stands for nothing at that name.
  mode_t Mode(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
  }
  TempDir tmp_{"logfile"};
  std::string dir_, path_;
};

TEST_F(LogOpen, CreatesWithItsModeAndAppendsToAnExistingLogAsItIs) {
  // With umask 0 the mode seen is the one asked for; under 022 even 0666 would show as 0644.
  const mode_t old = umask(0);
  int fd = OpenLogFile(path_.c_str());
  umask(old);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteLogFile(fd, "a\n", 2));
  close(fd);
  EXPECT_EQ(Mode(path_) & 07777, 0644u);
  chmod(path_.c_str(), 0600);
  fd = OpenLogFile(path_.c_str());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteLogFile(fd, "b\n", 2));
  close(fd);
  EXPECT_EQ(Mode(path_) & 07777, 0600u);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Two writes of two bytes each: the second open neither truncated the log nor wrote over it.
  EXPECT_EQ(st.st_size, 4);
}

TEST_F(LogOpen, RefusesLinksAndWhatIsNoRegularFile) {
  const std::string target = dir_ + "/target";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);  // dangling
  EXPECT_EQ(OpenLogFile(path_.c_str()), -1);
  EXPECT_EQ(Mode(target), 0u);
  unlink(path_.c_str());
  // No process reads this FIFO, so a blocking open for writing would hang the test here.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(OpenLogFile(path_.c_str()), -1);
  unlink(path_.c_str());
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  EXPECT_EQ(OpenLogFile(path_.c_str()), -1);
  // TearDown's unlink does not remove a folder.
  rmdir(path_.c_str());
}

}  // namespace
