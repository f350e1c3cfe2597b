/*
 * Checks the clock-based choice of an index and the ways a send fails before any connection is
 * tried. The failing sends all return -1, so the log line is what tells a missing port from an
 * unusable document path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "cgisocket/cgisocket.h"
#include "support/log_fixture.h"

namespace {

TEST(ClockPick, MillisecondModuloCount) {
  // The count comes first, then the millisecond: 998 % 3 = 2.
  EXPECT_EQ(ClockPickIndex(3, 998), 2u);
  EXPECT_EQ(ClockPickIndex(3, 0), 0u);
  EXPECT_EQ(ClockPickIndex(1, 999), 0u);
  // With more than 1000 elements, those from index 1000 on are never picked.
  EXPECT_EQ(ClockPickIndex(1500, 999), 999u);
  // The millisecond within the second, truncated; negative times too.
  EXPECT_EQ(ClockMillisecond(787000000.5), 500);
  EXPECT_EQ(ClockMillisecond(12.75), 750);
  // The sign is dropped: -3.25 gives 250, not the 750 that counting up from -4 would give.
  EXPECT_EQ(ClockMillisecond(-3.25), 250);
  EXPECT_EQ(ClockMillisecond(5.0), 0);
  // The largest double below 6 must truncate to 999; rounding would give 1000, outside the range
  // of a millisecond.
  EXPECT_EQ(ClockMillisecond(std::nextafter(6.0, 0.0)), 999);
}

class SendMessage : public LogTest {};

TEST_F(SendMessage, MissingPortFailsBeforeConnecting) {
  char temp[] = "/tmp/none";
  struct Case {
    const char* name;
    PlistRef port;  // null: key absent
  } cases[] = {
      {"absent", nullptr},
      {"empty array", PlistNewArray()},
      {"array of no strings", nullptr},
  };
  PlistRef bad = PlistNewArray();
  PlistArrayAppend(bad, PlistNewBool(true));
  // Filled in here because the array needs its non-string element appended first; until then the
  // null would mean an absent key.
  cases[2].port = bad;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlistRef dict = PlistNewDict();
    if (c.port) PlistDictSet(dict, "remote port", c.port);
    PlistDictSet(dict, "remote address", PlistNewString("127.0.0.1"));
    EXPECT_EQ(SocketSendMessage(temp, dict, -1, 0), -1);
    PlistFree(dict);
    EXPECT_NE(Log().find("no \"remote port\" in config.plist\n"), std::string::npos);
  }
}

TEST_F(SendMessage, NoFileReferenceForTheDocumentFails) {
  char temp[] = "relative/xmlin1";
  PlistRef dict = PlistNewDict();
  // A port is present, so the call gets past that check and fails on the relative path instead.
  PlistDictSet(dict, "remote port", PlistNewString("1"));
  EXPECT_EQ(SocketSendMessage(temp, dict, -1, 0), -1);
  PlistFree(dict);
  EXPECT_NE(Log().find("no file reference for relative/xmlin1\n"), std::string::npos);
}

}  // namespace
