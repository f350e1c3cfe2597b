/*
 * Checks the debug log's writers, dprintf, dwrite and DisplayCFString, by calling them and
 * comparing the bytes that reach the file. Three globals steer them: pDebug switches them on,
 * debugname gives the path, and writedate says that a header is still due. The fixture points
 * these at a fresh folder before each test and resets pDebug and debugname afterwards, so a test
 * sets only what differs from a log that is on with its header due.
 */
#include "platform/debug_log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

class DebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    path_ = dir_ + "/debug";
    // debugname points into path_ itself, so path_ must not change while a test may still write.
    debugname = path_.data();
    pDebug = true;
    writedate = true;
    const char* lc = getenv("LC_ALL");
    // Copied because setenv may invalidate what getenv returned; hadLcAll_ tells an unset variable
    // from an empty one.
    savedLcAll_ = lc ? lc : "";
    hadLcAll_ = lc != nullptr;
    setenv("LC_ALL", "C", 1);
  }
  void TearDown() override {
    if (hadLcAll_) {
      setenv("LC_ALL", savedLcAll_.c_str(), 1);
    } else {
      unsetenv("LC_ALL");
    }
    pDebug = false;
    debugname = nullptr;
    // The log has to go first, as rmdir removes only an empty folder.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string Log() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  TempDir tmp_{"debuglog"};
  std::string dir_, path_, savedLcAll_;
  bool hadLcAll_ = false;
};

const std::regex kHeader("\npid=" + std::to_string(getpid()) +
                         ", [0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n");

TEST_F(DebugLog, OffWritesNothing) {
  pDebug = false;
  dprintf("a %d\n", 1);
  dwrite("b", 1);
  DisplayCFString("c");
  EXPECT_EQ(access(path_.c_str(), F_OK), -1);
  EXPECT_TRUE(writedate);
}

TEST_F(DebugLog, HeaderBeforeTheFirstFormattedMessageOnly) {
  dwrite("raw\n", 4);  // never a header, and the header stays due
  EXPECT_TRUE(writedate);
  dprintf("config.plist %s\n", "ok");
  dprintf("second %d\n", 2);
  // Makes the header due again, this time for DisplayCFString to write.
  writedate = true;
  DisplayCFString("third");
  dprintf(" fourth\n");
  std::string log = Log();
  std::smatch m;
  std::string rest = log;
  ASSERT_EQ(rest.substr(0, 4), "raw\n");
  rest = rest.substr(4);
  ASSERT_TRUE(std::regex_search(rest, m, kHeader, std::regex_constants::match_continuous)) << log;
  rest = m.suffix();
  // "config.plist ok\n" is 16 bytes and "second 2\n" is 9, so the second header starts at 25;
  // cutting there keeps the newline that kHeader begins with.
  ASSERT_EQ(rest.substr(0, 27), "config.plist ok\nsecond 2\n\np");
  rest = rest.substr(25);
  ASSERT_TRUE(std::regex_search(rest, m, kHeader, std::regex_constants::match_continuous)) << log;
  EXPECT_EQ(m.suffix(), "third fourth\n");
}

TEST_F(DebugLog, DisplayCFStringWritesLiterallyInMacRomanWithinItsBuffer) {
  // With no header due, the whole log can be compared byte for byte.
  writedate = false;
  DisplayCFString("%s %n %d");
  DisplayCFString("caf\xC3\xA9 \xE4\xB8\xAD \xE2\x82\xAC");  // é, a CJK character, €
  EXPECT_EQ(Log(), "%s %n %dcaf\x8E ? \xDB");
  unlink(path_.c_str());
  std::string longText(5000, 'x');
  DisplayCFString(longText);
  EXPECT_EQ(Log(), std::string(999, 'x'));
}

// Outside text cannot start a line of its own, such as a forged header.
TEST_F(DebugLog, TextWritersEscapeControlCharacters) {
  writedate = false;
  DisplayCFString("id\npid=1, forged\\");
  dprintf("\n%s|%c\n", "a\r\n\x1b", '\n');
  dwrite("raw\n", 4);  // dumps stay as they are
  // The newlines in dprintf's format stay real; those its arguments bring are escaped.
  EXPECT_EQ(Log(), "id\\npid=1, forged\\\\\na\\r\\n\\x1b|\\n\nraw\n");
  unlink(path_.c_str());
  // The cut at 999 bytes never splits an escape.
  DisplayCFString(std::string(998, 'x') + "\n");
  // 998 bytes and the two of the escape would make 1000, so the escape is dropped whole.
  EXPECT_EQ(Log(), std::string(998, 'x'));
}

// A link at the log's name is not followed; the mode of a log that was
// there before is left alone.
TEST_F(DebugLog, NeitherThroughALinkNorChangingAnotherLogsMode) {
  const std::string target = dir_ + "/target";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  dprintf("x\n");
  dwrite("x", 1);
  DisplayCFString("x");
  // The target was never made, so it would exist only if a writer had created it through the link.
  EXPECT_EQ(access(target.c_str(), F_OK), -1);
  EXPECT_TRUE(writedate) << "the header stays due while nothing is written";
  unlink(path_.c_str());
  FILE* f = fopen(path_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  chmod(path_.c_str(), 0600);
  dprintf("y\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(Log().find("y\n"), std::string::npos);
}

TEST_F(DebugLog, HeaderDateFallsBackWhenTheLocaleIsUnknown) {
  // The header must keep the numeric date form that kHeader expects even here.
  setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
  dprintf("m\n");
  std::smatch m;
  std::string log = Log();
  ASSERT_TRUE(std::regex_search(log, m, kHeader, std::regex_constants::match_continuous)) << log;
  EXPECT_EQ(m.suffix(), "m\n");
}

TEST_F(DebugLog, UnopenableLogIsIgnored) {
  std::string missing = dir_ + "/no/such/dir/debug";
  debugname = missing.data();
  dprintf("x\n");
  dwrite("x", 1);
  DisplayCFString("x");
  EXPECT_EQ(access(missing.c_str(), F_OK), -1);
}

}  // namespace
