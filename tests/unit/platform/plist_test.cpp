#include "platform/plist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string TempPath(const char* name) {
  const char* base = getenv("CGIRELAY_TEST_TMP");
  std::string dir = base ? base : "/tmp";
  mkdir(dir.c_str(), 0755);
  return dir + "/" + std::to_string(getpid()) + "-" + name;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Plist, DictKeepsInsertionOrderAndReplacesInPlace) {
  PlistRef d = PlistNewDict();
  PlistDictSet(d, "b", PlistNewString("1"));
  PlistDictSet(d, "a", PlistNewString("2"));
  PlistDictSet(d, "c", PlistNewString("3"));
  PlistDictSet(d, "a", PlistNewInt(7));
  EXPECT_EQ(PlistDictSize(d), 3u);
  int64_t v = 0;
  EXPECT_TRUE(PlistGetInt(PlistDictGet(d, "a"), &v));
  EXPECT_EQ(v, 7);
  std::string xml;
  ASSERT_TRUE(PlistToXml(d, &xml));
  size_t b = xml.find("<key>b</key>"), a = xml.find("<key>a</key>"), c = xml.find("<key>c</key>");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(b, a);
  EXPECT_LT(a, c);
  EXPECT_EQ(PlistDictGet(d, "missing"), nullptr);
  PlistFree(d);
}

TEST(Plist, TypedReadersRefuseOtherTypes) {
  PlistRef s = PlistNewString("x");
  PlistRef n = PlistNewInt(-5);
  PlistRef b = PlistNewBool(true);
  PlistRef data = PlistNewData("a\0b", 3);
  std::string str = "untouched";
  bool flag = false;
  int64_t i = 0;
  EXPECT_FALSE(PlistGetString(n, &str));
  EXPECT_EQ(str, "untouched");
  EXPECT_FALSE(PlistGetBool(s, &flag));
  EXPECT_FALSE(PlistGetInt(b, &i));
  EXPECT_FALSE(PlistGetData(s, &str));
  EXPECT_FALSE(PlistGetString(nullptr, &str));
  EXPECT_TRUE(PlistGetInt(n, &i));
  EXPECT_EQ(i, -5);
  EXPECT_TRUE(PlistGetBool(b, &flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(PlistGetData(data, &str));
  EXPECT_EQ(str, std::string("a\0b", 3));
  EXPECT_EQ(PlistGetType(nullptr), PlistType::kNone);
  EXPECT_EQ(PlistGetType(data), PlistType::kData);
  for (PlistRef r : {s, n, b, data}) PlistFree(r);
}

TEST(Plist, ArraysAppendInOrderAndCopiesAreDeep) {
  PlistRef arr = PlistNewArray();
  PlistArrayAppend(arr, PlistNewString("one"));
  PlistArrayAppend(arr, PlistNewString("two"));
  PlistRef copy = PlistCopy(arr);
  PlistArrayAppend(arr, PlistNewString("three"));
  EXPECT_EQ(PlistArraySize(arr), 3u);
  EXPECT_EQ(PlistArraySize(copy), 2u);
  std::string s;
  EXPECT_TRUE(PlistGetString(PlistArrayGet(arr, 1), &s));
  EXPECT_EQ(s, "two");
  EXPECT_EQ(PlistArrayGet(arr, 3), nullptr);
  PlistFree(arr);
  PlistFree(copy);
}

TEST(Plist, ReadsXmlAndBinaryFilesAndRejectsTheRest) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict><key>debug</key><true/>"
      "<key>remote port</key><string>4000</string></dict></plist>\n";
  const std::string binary(
      "\x62\x70\x6c\x69\x73\x74\x30\x30\xd2\x01\x02\x03\x04\x55\x64\x65\x62\x75\x67\x5b\x72"
      "\x65\x6d\x6f\x74\x65\x20\x70\x6f\x72\x74\x09\x54\x34\x30\x30\x30\x08\x0d\x13\x1f\x20"
      "\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x25",
      74);
  for (const auto& [name, bytes] : {std::pair{"xml", xml}, std::pair{"binary", binary}}) {
    SCOPED_TRACE(name);
    std::string path = TempPath("config.plist");
    WriteFile(path, bytes);
    PlistRef d = PlistReadFile(path.c_str());
    ASSERT_EQ(PlistGetType(d), PlistType::kDict);
    bool debug = false;
    std::string port;
    EXPECT_TRUE(PlistGetBool(PlistDictGet(d, "debug"), &debug));
    EXPECT_TRUE(debug);
    EXPECT_TRUE(PlistGetString(PlistDictGet(d, "remote port"), &port));
    EXPECT_EQ(port, "4000");
    PlistFree(d);
    unlink(path.c_str());
  }
  struct Bad {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"empty", ""},
      {"text", "debug = yes\n"},
      {"truncated xml", xml.substr(0, xml.size() / 2)},
      {"truncated binary", binary.substr(0, 40)},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    std::string path = TempPath("bad.plist");
    WriteFile(path, b.bytes);
    PlistRef d = PlistReadFile(path.c_str());
    EXPECT_NE(PlistGetType(d), PlistType::kDict);
    PlistFree(d);
    unlink(path.c_str());
  }
  EXPECT_EQ(PlistReadFile(TempPath("does-not-exist").c_str()), nullptr);
}

TEST(Plist, XmlIsVersionOneUtf8AndEscapesMarkup) {
  PlistRef d = PlistNewDict();
  PlistDictSet(d, "a<&>b", PlistNewString("x</string><string>y & z"));
  PlistDictSet(d, "\xC3\xA9t\xC3\xA9", PlistNewString("\xE2\x82\xAC"));
  std::string xml;
  ASSERT_TRUE(PlistToXml(d, &xml));
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);
  PlistRef back = PlistFromBytes(xml.data(), xml.size());
  std::string s;
  EXPECT_TRUE(PlistGetString(PlistDictGet(back, "a<&>b"), &s));
  EXPECT_EQ(s, "x</string><string>y & z");
  EXPECT_TRUE(PlistGetString(PlistDictGet(back, "\xC3\xA9t\xC3\xA9"), &s));
  EXPECT_EQ(s, "\xE2\x82\xAC");
  PlistFree(back);
  PlistFree(d);
}

TEST(Plist, WritesXmlFileReadableByAllWritableByOwner) {
  std::string path = TempPath("out.plist");
  WriteFile(path, "old content that is longer than nothing");
  chmod(path.c_str(), 0666);
  PlistRef d = PlistNewDict();
  PlistDictSet(d, "k", PlistNewString("v"));
  int err = -1;
  ASSERT_TRUE(PlistWriteXmlFile(d, path.c_str(), &err));
  EXPECT_EQ(err, 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  PlistRef back = PlistReadFile(path.c_str());
  EXPECT_EQ(PlistDictSize(back), 1u);
  PlistFree(back);
  unlink(path.c_str());
  EXPECT_FALSE(PlistWriteXmlFile(d, "/nonexistent-dir/x.plist", &err));
  EXPECT_EQ(err, ENOENT);
  PlistFree(d);
}

}  // namespace
