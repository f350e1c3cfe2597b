/*
 * Holds the list of setting keys to its documentation page and checks how stored values are read
 * as switches, strings and numbers. The page's table is parsed into rows of cells, which are
 * compared with setting::kAll by position, so a key added, removed or moved in one place must
 * change in the other too. The reader tests build a small dictionary with some values of the wrong
 * type and check both the result and what is left in the caller's variable.
 */
#include "platform/settings_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

std::string WithoutBackticks(std::string s) {
  std::erase(s, '`');
  return s;
}

// The rows of the settings table in docs/settings.md, each split into its cells.
std::vector<std::vector<std::string>> SettingsPageRows(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    // The header is matched as a prefix, so the table may have further columns after these five.
    if (line.rfind("| Key | Type | When absent | Read by | When |", 0) == 0) {
      inTable = true;
      std::getline(in, line);  // the |---| line
      continue;
    }
    if (!inTable) continue;
    if (line.empty() || line[0] != '|') break;
    std::vector<std::string> cells;
    // A row must end in exactly " |": "| a | b |" has 9 characters, so 5 are taken from index 2,
    // which gives "a | b".
    std::string body = line.substr(2, line.size() - 4);  // without "| " and " |"
    // The last cell has no separator after it, so end is npos and the rest of the body is taken. A
    // cell whose own text holds " | " would be split in two and shift the cells after it.
    for (size_t start = 0;;) {
      size_t end = body.find(" | ", start);
      cells.push_back(body.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 3;
    }
    rows.push_back(cells);
  }
  return rows;
}

TEST(SettingsKeys, EachKeyOnce) {
  std::set<std::string> seen;
  for (const SettingKey* k : setting::kAll) EXPECT_TRUE(seen.insert(k->key).second) << k->key;
}

TEST(SettingsKeys, SettingsPageSaysTheSame) {
  auto rows = SettingsPageRows(CGIRELAY_SETTINGS_PAGE);
  // Fatal, because the loop below indexes kAll by row number.
  ASSERT_EQ(rows.size(), std::size(setting::kAll));
  for (size_t i = 0; i < rows.size(); ++i) {
    const SettingKey& k = *setting::kAll[i];
    SCOPED_TRACE(k.key);
    ASSERT_GE(rows[i].size(), 6u);
    EXPECT_EQ(WithoutBackticks(rows[i][0]), k.key);
    EXPECT_EQ(WithoutBackticks(rows[i][1]), k.type);
    EXPECT_EQ(WithoutBackticks(rows[i][2]), k.absent);
    EXPECT_EQ(WithoutBackticks(rows[i][3]), k.reader);
    EXPECT_EQ(WithoutBackticks(rows[i][4]), k.when);
  }
}

// A key read as a number has its default once, as a number its readers start
// from; the table's words must say the same.
TEST(SettingsKeys, NumberDefaultInWordsIsTheNumber) {
  int numbers = 0;
  for (const SettingKey* k : setting::kAll) {
    // Zero marks a key without a number default, so a key whose default really is 0 is not
    // compared here.
    if (k->absentNumber == 0) continue;
    ++numbers;
    EXPECT_EQ(StringDoubleValue(k->absent), k->absentNumber) << k->key;
  }
  EXPECT_GT(numbers, 0) << "no key with a number default";
}

// Parsing stops at the first character that does not fit: "1e1" is 1 as an integer but 10 as a
// double. An integer too large is clamped, so "99999999999" gives 2147483647.
TEST(SettingValues, NumbersFromStrings) {
  struct Case {
    const char* text;
    int i;
    double d;
  } cases[] = {
      {"2.5", 2, 2.5},      {"  8080", 8080, 8080}, {"-7x", -7, -7},   {"abc", 0, 0},
      {"", 0, 0},           {".5", 0, 0.5},         {"1e1", 1, 10},    {"0x10", 0, 0},
      {"inf", 0, 0},        {"nan", 0, 0},          {"+3", 3, 3},      {"99999999999", 2147483647, 99999999999.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StringIntValue(c.text), c.i);
    EXPECT_DOUBLE_EQ(StringDoubleValue(c.text), c.d);
  }
}

TEST(SettingsKeys, ReadersTakeOnlyTheirType) {
  PlistRef dict = PlistNewDict();
  PlistDictSet(dict, setting::kDebug.key, PlistNewBool(true));
  PlistDictSet(dict, setting::kBody.key, PlistNewString("true"));
  PlistDictSet(dict, setting::kReplyFolder.key, PlistNewString("/srv/replies"));
  PlistDictSet(dict, setting::kProgressbarFolder.key, PlistNewBool(true));

  bool on = false;
  EXPECT_TRUE(SettingSwitch(dict, setting::kDebug, &on));
  EXPECT_TRUE(on);
  on = false;
  EXPECT_FALSE(SettingSwitch(dict, setting::kBody, &on));  // a string is no switch
  // This key was never put in the dictionary, so absence and a wrong type give the same result.
  EXPECT_FALSE(SettingSwitch(dict, setting::kRawBody, &on));
  EXPECT_FALSE(SettingSwitch(nullptr, setting::kDebug, &on));
  EXPECT_FALSE(on);

  std::string s = "untouched";
  EXPECT_TRUE(SettingString(dict, setting::kReplyFolder, &s));
  EXPECT_EQ(s, "/srv/replies");
  s = "untouched";
  EXPECT_FALSE(SettingString(dict, setting::kProgressbarFolder, &s));
  EXPECT_FALSE(SettingString(dict, setting::kService, &s));
  EXPECT_EQ(s, "untouched");
  EXPECT_EQ(SettingValue(dict, setting::kService), nullptr);

  // Seconds: a decimal string, or leniently an integer; anything else is absent.
  struct Seconds {
    PlistRef value;
    bool read;
    double want;
  } seconds[] = {
      {PlistNewString("2.5"), true, 2.5},
      {PlistNewInt(7), true, 7},
      {PlistNewString("soon"), true, 0},
      {PlistNewBool(true), false, 20},
  };
  for (const Seconds& c : seconds) {
    PlistDictSet(dict, setting::kTimeout.key, c.value);
    // 20 stands for a caller's own default. The boolean leaves it alone, while "soon" counts as
    // read and replaces it with 0.
    double got = 20;
    EXPECT_EQ(SettingSeconds(dict, setting::kTimeout, &got), c.read);
    EXPECT_DOUBLE_EQ(got, c.want);
  }
  PlistFree(dict);
}

}  // namespace
