#include "platform/plist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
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

TEST(Plist, LargeDictionariesFindEveryKeyAndCopiesStayApart) {
  PlistRef d = PlistNewDict();
  const int n = 5000;
  for (int i = 0; i < n; ++i) PlistDictSet(d, ("k" + std::to_string(i)).c_str(), PlistNewInt(i));
  for (int i = 0; i < n; i += 7) PlistDictSet(d, ("k" + std::to_string(i)).c_str(), PlistNewInt(-i));
  PlistDictSet(d, "", PlistNewString("empty key"));
  PlistRef copy = PlistCopy(d);
  PlistDictSet(copy, "k1", PlistNewString("only in the copy"));
  PlistDictSet(copy, "extra", PlistNewBool(true));
  EXPECT_EQ(PlistDictSize(d), static_cast<size_t>(n) + 1);
  EXPECT_EQ(PlistDictSize(copy), static_cast<size_t>(n) + 2);
  for (int i = 0; i < n; ++i) {
    int64_t v = 0;
    ASSERT_TRUE(PlistGetInt(PlistDictGet(d, ("k" + std::to_string(i)).c_str()), &v)) << i;
    EXPECT_EQ(v, i % 7 == 0 ? -i : i);
  }
  EXPECT_EQ(PlistDictGet(d, "extra"), nullptr);
  EXPECT_EQ(PlistDictGet(d, "k5000"), nullptr);
  EXPECT_EQ(PlistGetType(PlistDictGet(copy, "k1")), PlistType::kString);
  EXPECT_EQ(PlistGetType(PlistDictGet(d, "k1")), PlistType::kInt);
  std::string xml;
  ASSERT_TRUE(PlistToXml(d, &xml));
  EXPECT_LT(xml.find("<key>k0</key>"), xml.find("<key>k4999</key>"));
  EXPECT_LT(xml.find("<key>k4999</key>"), xml.find("<key></key>"));
  PlistFree(d);
  PlistFree(copy);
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

// A binary list may hold object references (UIDs). They read as libplist
// writes them in XML, a dictionary with the one key "CF$UID", so that the
// value is neither lost nor changed in type when the list is written back.
TEST(Plist, BinaryObjectReferencesReadAsTheirXmlDictionary) {
  const std::string binary(
      "\x62\x70\x6c\x69\x73\x74\x30\x30\xd1\x01\x02\x53\x72\x65\x66\x80\x07\x08\x0b"
      "\x0f\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x11",
      52);
  std::string path = TempPath("uid.plist");
  WriteFile(path, binary);
  PlistRef d = PlistReadFile(path.c_str());
  unlink(path.c_str());
  ASSERT_EQ(PlistGetType(d), PlistType::kDict);
  PlistRef ref = PlistDictGet(d, "ref");
  ASSERT_EQ(PlistGetType(ref), PlistType::kDict);
  int64_t v = 0;
  EXPECT_TRUE(PlistGetInt(PlistDictGet(ref, "CF$UID"), &v));
  EXPECT_EQ(v, 7);
  std::string xml;
  ASSERT_TRUE(PlistToXml(ref, &xml));
  PlistRef back = PlistFromBytes(xml.data(), xml.size());
  EXPECT_EQ(PlistGetType(back), PlistType::kDict);
  EXPECT_EQ(PlistDictSize(back), 1u);
  PlistFree(back);
  PlistFree(d);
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

TEST(Plist, EveryValueTypeSurvivesWritingAndReading) {
  PlistRef d = PlistNewDict();
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t len : {0, 1, 2, 3, 4, 50, 51, 52, 256}) {
    PlistDictSet(d, ("data" + std::to_string(len)).c_str(), PlistNewData(bytes.data(), len));
  }
  PlistDictSet(d, "big", PlistNewInt(INT64_MAX));
  PlistDictSet(d, "negative", PlistNewInt(-42));
  PlistDictSet(d, "no", PlistNewBool(false));
  PlistDictSet(d, "empty dict", PlistNewDict());
  PlistDictSet(d, "empty array", PlistNewArray());
  PlistDictSet(d, "empty string", PlistNewString(""));
  std::string xml;
  ASSERT_TRUE(PlistToXml(d, &xml));
  PlistRef back = PlistFromBytes(xml.data(), xml.size());
  ASSERT_EQ(PlistDictSize(back), PlistDictSize(d));
  for (size_t len : {0, 1, 2, 3, 4, 50, 51, 52, 256}) {
    SCOPED_TRACE(len);
    std::string got;
    EXPECT_TRUE(PlistGetData(PlistDictGet(back, ("data" + std::to_string(len)).c_str()), &got));
    EXPECT_EQ(got, bytes.substr(0, len));
  }
  int64_t v = 0;
  EXPECT_TRUE(PlistGetInt(PlistDictGet(back, "big"), &v));
  EXPECT_EQ(v, INT64_MAX);
  EXPECT_TRUE(PlistGetInt(PlistDictGet(back, "negative"), &v));
  EXPECT_EQ(v, -42);
  bool b = true;
  EXPECT_TRUE(PlistGetBool(PlistDictGet(back, "no"), &b));
  EXPECT_FALSE(b);
  EXPECT_EQ(PlistGetType(PlistDictGet(back, "empty dict")), PlistType::kDict);
  EXPECT_EQ(PlistGetType(PlistDictGet(back, "empty array")), PlistType::kArray);
  std::string s = "x";
  EXPECT_TRUE(PlistGetString(PlistDictGet(back, "empty string"), &s));
  EXPECT_EQ(s, "");
  std::string again;
  ASSERT_TRUE(PlistToXml(back, &again));
  EXPECT_EQ(again, xml);
  PlistFree(back);
  PlistFree(d);

  // Types the gateway never makes are still carried through a read file.
  const std::string other =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>when</key><date>2020-01-02T03:04:05Z</date><key>ratio</key><real>0.5</real>"
      "</dict></plist>\n";
  PlistRef o = PlistFromBytes(other.data(), other.size());
  EXPECT_EQ(PlistGetType(PlistDictGet(o, "ratio")), PlistType::kReal);
  EXPECT_EQ(PlistGetType(PlistDictGet(o, "when")), PlistType::kOther);
  ASSERT_TRUE(PlistToXml(o, &xml));
  EXPECT_NE(xml.find("<date>2020-01-02T03:04:05Z</date>"), std::string::npos);
  EXPECT_NE(xml.find("<real>0.5</real>"), std::string::npos);
  PlistFree(o);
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
