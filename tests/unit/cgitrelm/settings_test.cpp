/*
 * Checks how the work directory is derived from the program path, and how config.plist in that
 * directory sets the process-wide switches. Pure path cases call WorkDirectoryFor directly. The
 * Settings fixture instead runs SetUpPaths against a temporary directory, and its tests write a
 * config.plist there, call LoadSettings, then read back the globals and the debug log. As those
 * globals outlive a test, state has to be reset before each load, including between the rows of
 * one test.
 */
#include "cgitrelm/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cgic/globals.h"
#include "cgic/parse_limits.h"
#include "cgisocket/globals.h"
#include "cgitrelm/globals.h"
#include "platform/debug_log.h"
#include "platform/plist.h"
#include "platform/settings_keys.h"
#include "support/temp_dir.h"

namespace {

// A path starting with a slash is used as it stands; any other is joined to the given directory
// with a slash, and "temp/" is appended to the result. Nothing is normalised: "./gate" keeps its
// dot and gives "/srv/cgi/./gatetemp/". An empty or null program leaves just "/srv/cgi/temp/".
TEST(SettingsPaths, WorkDirectoryFromTheProgramPath) {
  struct Row {
    const char* program;
    const char* want;
  } rows[] = {
      {"/srv/cgi/gate", "/srv/cgi/gatetemp/"},
      {"./gate", "/srv/cgi/./gatetemp/"},
      {"gate", "/srv/cgi/gatetemp/"},
      {"../bin/gate", "/srv/cgi/../bin/gatetemp/"},
      {"//x", "//xtemp/"},
      {"", "/srv/cgi/temp/"},
      {nullptr, "/srv/cgi/temp/"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.program ? r.program : "(null)");
    EXPECT_EQ(WorkDirectoryFor(r.program, "/srv/cgi"), r.want);
  }
}

// The paths are never freed by the gateway (they live as long as the
// process); tests that set them again release the old ones.
void FreePaths() {
  free(cgicTempDir);
  free(debugname);
  // Nulling the pointers makes a repeated call harmless, since free accepts null.
  cgicTempDir = nullptr;
  debugname = nullptr;
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    work_ = root_ + "/gatetemp/";
    // As the set-up guide has it: other accounts cannot enter.
    mkdir(work_.c_str(), 0750);
    ASSERT_EQ(SetUpPaths((root_ + "/gate").c_str()), 0);
    Reset();
  }
  void TearDown() override {
    Reset();
    // Reset leaves debugging on, so it is switched off here for whatever test runs next in this
    // process.
    pDebug = false;
    // rmdir removes only empty directories, so the files go first, then the work directory, then
    // its parent.
    for (const char* f : {"config.plist", "debug"}) unlink((work_ + f).c_str());
    rmdir(work_.c_str());
    rmdir(root_.c_str());
    FreePaths();
  }
  // The state main starts from.
  void Reset() {
    PlistFree(theConfigDict);
    theConfigDict = nullptr;
    pDebug = true;
    writedate = true;
    pRawBody = 0;
    pIsProgressBar = false;
    pDebugcgic = 0;
    // Without this, a row would also read the log lines of the row before it.
    unlink((work_ + "debug").c_str());
  }
  void Config(const std::string& bytes) {
    std::ofstream(work_ + "config.plist", std::ios::binary) << bytes;
  }
  // A log that was never created reads as an empty string, the same as an empty one.
  std::string Log() {
    std::ifstream in(work_ + "debug", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  TempDir tmp_{"settings"};
  std::string root_, work_;
};

TEST_F(Settings, PathsOfAnAbsoluteProgram) {
  EXPECT_STREQ(cgicTempDir, work_.c_str());
  EXPECT_EQ(std::string(debugname), work_ + "debug");
  EXPECT_EQ(dirPath, work_);
}

TEST_F(Settings, PathsOfARelativeProgram) {
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  char cwd[PATH_MAX];
  // The expected path comes from getcwd, not root_, because getcwd resolves symbolic links and the
  // two may differ.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  FreePaths();
  EXPECT_EQ(SetUpPaths("./gate"), 0);
  // The working directory belongs to the whole process, so it is restored before the path checks;
  // the call above uses EXPECT so that a failure there still reaches this line.
  EXPECT_EQ(chdir(old), 0);
  EXPECT_EQ(dirPath, std::string(cwd) + "/./gatetemp/");
  EXPECT_EQ(std::string(debugname), std::string(cwd) + "/./gatetemp/debug");
}

std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body +
         "</plist>\n";
}

TEST_F(Settings, InvalidSettingsAreLoggedWhateverTheyWouldSay) {
  struct Row {
    const char* name;
    const char* bytes;  // null: no file
  } rows[] = {
      {"missing", nullptr},
      {"empty", ""},
      {"not a property list", "debug = false"},
      {"array at the top", "<plist version=\"1.0\"><array><false/></array></plist>"},
      {"string at the top", "<plist version=\"1.0\"><string>x</string></plist>"},
      {"cut short", "<plist version=\"1.0\"><dict><key>debug</key><false/>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Reset();
    unlink((work_ + "config.plist").c_str());
    if (r.bytes) Config(r.bytes);
    EXPECT_EQ(LoadSettings(), -1);
    EXPECT_EQ(theConfigDict, nullptr);
    std::string log = Log();
    // rfind with position 0 can match only at the start, so this is a prefix test. The comma is
    // then searched from offset 5, just past "\npid=".
    EXPECT_EQ(log.rfind("\npid=", 0), 0u) << log;
    EXPECT_NE(log.find(",", 5), std::string::npos);
    // 22 is the length of the expected last line with both its newlines; the 17 in the Switches
    // test is counted the same way.
    EXPECT_EQ(log.substr(log.size() - 22), "\nInvalid config.plist\n");
  }
}

// Reset turns pDebug on before each load, so the rows expecting false show that an absent or
// non-boolean debug key switches it off. The log must then stay empty, without even the pid line.
TEST_F(Settings, Switches) {
  struct Row {
    const char* name;
    std::string dict;
    bool debug;
    int rawBody;
    bool progressBar;
    int debugCgic;
  } rows[] = {
      {"none", "<dict/>", false, 0, false, 0},
      {"all on",
       "<dict><key>debug</key><true/><key>raw-body</key><true/><key>Progressbar</key><true/>"
       "<key>debug cgic</key><true/></dict>",
       true, 1, true, 1},
      {"all off",
       "<dict><key>debug</key><false/><key>raw-body</key><false/><key>Progressbar</key><false/>"
       "<key>debug cgic</key><false/></dict>",
       false, 0, false, 0},
      {"debug off, library on",
       "<dict><key>debug</key><false/><key>debug cgic</key><true/></dict>", false, 0, false, 1},
      {"not booleans count as absent",
       "<dict><key>debug</key><string>true</string><key>raw-body</key><integer>1</integer>"
       "<key>debug cgic</key><string>yes</string></dict>",
       false, 0, false, 0},
      {"keys are case-sensitive", "<dict><key>Debug</key><true/></dict>", false, 0, false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Reset();
    Config(Plist(r.dict));
    EXPECT_EQ(LoadSettings(), 0);
    EXPECT_EQ(PlistGetType(theConfigDict), PlistType::kDict);
    EXPECT_EQ(pDebug, r.debug);
    EXPECT_EQ(pRawBody, r.rawBody);
    EXPECT_EQ(pIsProgressBar, r.progressBar);
    EXPECT_EQ(pDebugcgic, r.debugCgic);
    std::string log = Log();
    if (r.debug) {
      EXPECT_EQ(log.rfind("\npid=", 0), 0u);
      EXPECT_EQ(log.substr(log.size() - 17), "\nconfig.plist ok\n");
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST(SettingsKeys, FieldLimitDocumentedAsTheLibrarysDefault) {
  // The settings table (from this entry) names the default the parsing
  // library applies when the key is absent.
  EXPECT_EQ(std::string(setting::kMaxFormFields.absent), std::to_string(kDefaultFormEntryLimit));
}

TEST_F(Settings, RawBodyPresentAndFalseClearsTheSwitch) {
  // Reset leaves this at 0, where a cleared switch and an untouched one look alike; starting from
  // 1 tells them apart.
  pRawBody = 1;
  pDebug = true;
  Config(Plist("<dict><key>raw-body</key><false/></dict>"));
  EXPECT_EQ(LoadSettings(), 0);
  EXPECT_EQ(pRawBody, 0);
}

}  // namespace
