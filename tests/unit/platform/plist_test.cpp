/*
 * Checks the property list trees behind PlistRef: building them, reading them from XML or binary
 * bytes, and writing them as XML. Most tests build or parse a tree, pass it through PlistToXml and
 * PlistFromBytes or PlistReadFile, and look at the values that come back through the typed
 * getters. Children handed to a dictionary or array are released with it, so the tests free only
 * the root of each tree. The PlistXml tests go to the XML reader through PlistFromXml, which also
 * gives the reason for a refusal, and compare accepted lists in the one-line form that Compact
 * makes.
 */
#include "platform/plist.h"
#include "platform/plist_internal.h"
#include "platform/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace {

// The process id in the name keeps test processes that run at the same time apart. mkdir makes
// only the last folder of the path, and its result is ignored because the folder is usually there
// already. The caller unlinks the file.
std::string TempPath(const char* name) {
  const char* base = getenv("CGIRELAY_TEST_TMP");
  std::string dir = base ? base : "/tmp";
  mkdir(dir.c_str(), 0755);
  return dir + "/" + std::to_string(getpid()) + "-" + name;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete when the caller reads it. Binary mode keeps the bytes as given.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Plist, DictKeepsInsertionOrderAndReplacesInPlace) {
  PlistRef d = PlistNewDict();
  PlistDictSet(d, "b", PlistNewString("1"));
  PlistDictSet(d, "a", PlistNewString("2"));
  PlistDictSet(d, "c", PlistNewString("3"));
  // The key is there already, so the size stays 3. The new value may be of another type, here an
  // integer in place of a string.
  PlistDictSet(d, "a", PlistNewInt(7));
  EXPECT_EQ(PlistDictSize(d), 3u);
  int64_t v = 0;
  EXPECT_TRUE(PlistGetInt(PlistDictGet(d, "a"), &v));
  EXPECT_EQ(v, 7);
  std::string xml;
  ASSERT_TRUE(PlistToXml(d, &xml));
  // The order is read from the positions of the keys in the written XML: b, a, c as first
  // inserted, with a still in the middle after its value was replaced.
  size_t b = xml.find("<key>b</key>"), a = xml.find("<key>a</key>"), c = xml.find("<key>c</key>");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(b, a);
  EXPECT_LT(a, c);
  EXPECT_EQ(PlistDictGet(d, "missing"), nullptr);
  PlistFree(d);
}

// Enough keys that lookup has to hold up at size, with replacements mixed in, and a copy that is
// changed afterwards to show that the two trees share nothing that can be seen.
TEST(Plist, LargeDictionariesFindEveryKeyAndCopiesStayApart) {
  PlistRef d = PlistNewDict();
  const int n = 5000;
  for (int i = 0; i < n; ++i) PlistDictSet(d, ("k" + std::to_string(i)).c_str(), PlistNewInt(i));
  // Every seventh key gets its negative, so k7 holds -7 while k8 keeps 8; the lookup loop below
  // expects just that. Nothing is added, so the size stays 5000 until the empty key comes in.
  for (int i = 0; i < n; i += 7) PlistDictSet(d, ("k" + std::to_string(i)).c_str(), PlistNewInt(-i));
  PlistDictSet(d, "", PlistNewString("empty key"));
  PlistRef copy = PlistCopy(d);
  PlistDictSet(copy, "k1", PlistNewString("only in the copy"));
  PlistDictSet(copy, "extra", PlistNewBool(true));
  EXPECT_EQ(PlistDictSize(d), static_cast<size_t>(n) + 1);
  // The copy starts with 5001 entries; replacing k1 adds none and "extra" adds one, which gives
  // 5002.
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
  // An empty key is a key like the others: it is counted, written as <key></key>, and placed last
  // because it was inserted last.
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
  // A refused read leaves the caller's variable alone, so a default put there beforehand survives
  // a value of the wrong type.
  EXPECT_EQ(str, "untouched");
  EXPECT_FALSE(PlistGetBool(s, &flag));
  EXPECT_FALSE(PlistGetInt(b, &i));
  EXPECT_FALSE(PlistGetData(s, &str));
  // A null node is refused like a node of another type, so the result of a lookup that found
  // nothing can be passed straight to a getter.
  EXPECT_FALSE(PlistGetString(nullptr, &str));
  EXPECT_TRUE(PlistGetInt(n, &i));
  EXPECT_EQ(i, -5);
  EXPECT_TRUE(PlistGetBool(b, &flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(PlistGetData(data, &str));
  // Data is carried by length, not up to the first NUL: all three bytes come back.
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
  // The copy was taken before "three" was appended, so it keeps its two elements.
  EXPECT_EQ(PlistArraySize(copy), 2u);
  std::string s;
  EXPECT_TRUE(PlistGetString(PlistArrayGet(arr, 1), &s));
  EXPECT_EQ(s, "two");
  // The valid indexes are 0 to 2; one past the end gives null.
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
  // The length 74 is passed because the bytes hold NULs, at which a plain C string would end.
  const std::string binary(
      "\x62\x70\x6c\x69\x73\x74\x30\x30\xd2\x01\x02\x03\x04\x55\x64\x65\x62\x75\x67\x5b\x72"
      "\x65\x6d\x6f\x74\x65\x20\x70\x6f\x72\x74\x09\x54\x34\x30\x30\x30\x08\x0d\x13\x1f\x20"
      "\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x25",
      74);
  // Both forms hold the same two entries, so one set of checks serves for both and the caller need
  // not know which form a file is in.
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
    // The check is that no dictionary comes out. PlistGetType gives kNone for null, so a null
    // result passes as well.
    EXPECT_NE(PlistGetType(d), PlistType::kDict);
    PlistFree(d);
    unlink(path.c_str());
  }
  // A missing file gives null, the same as a lookup that finds nothing.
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
  // The number of the reference is the value of that one key, and it reads as a plain integer.
  EXPECT_EQ(v, 7);
  std::string xml;
  ASSERT_TRUE(PlistToXml(ref, &xml));
  // Written out and read again, the reference is still a dictionary with one entry, so a further
  // round trip changes nothing.
  PlistRef back = PlistFromBytes(xml.data(), xml.size());
  EXPECT_EQ(PlistGetType(back), PlistType::kDict);
  EXPECT_EQ(PlistDictSize(back), 1u);
  PlistFree(back);
  PlistFree(d);
}

// XML cannot carry a NUL character, and the XML reader refuses one, so a
// binary list with a NUL in a string is refused too: read, it could never be
// written back (the UTF-16 string here is U+0100 and three NULs).
TEST(Plist, BinaryStringWithNulIsRefused) {
  const std::string binary(
      "bplist00d\x01\x00\x00\x00\x00\x00\x00g\x09\x08\x0b\x11\x00\x00\x00\x00\x00"
      "\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x12",
      53);
  // The whole list is refused, not just the one string: a null comes back, and no tree with a
  // shortened or altered value.
  EXPECT_EQ(PlistFromBytes(binary.data(), binary.size()), nullptr);
}

TEST(Plist, XmlIsVersionOneUtf8AndEscapesMarkup) {
  PlistRef d = PlistNewDict();
  // Unescaped, this value would close its own element and open a second one, and the key would
  // break the markup in the same way. Both have to come back as they were.
  PlistDictSet(d, "a<&>b", PlistNewString("x</string><string>y & z"));
  PlistDictSet(d, "\xC3\xA9t\xC3\xA9", PlistNewString("\xE2\x82\xAC"));
  std::string xml;
  ASSERT_TRUE(PlistToXml(d, &xml));
  // rfind with position 0 can match only at the very start, so this tests a prefix: nothing may
  // come before the XML declaration.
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
  // All 256 byte values in order, so that the longest data entry, which takes the whole of it,
  // covers each of them once.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Base64 works in groups of three bytes. Lengths 0 to 4 cover no data, both kinds of padding, a
  // full group and one byte more; 50, 51 and 52 do the same around 17 full groups, which make 68
  // characters.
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
  // Checked first and fatally: with an entry lost or added, the checks below would fail one by one
  // without showing why.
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
  // Starts as true, so the false expected below can only have come from the list. The string "x"
  // further down serves in the same way for the empty string.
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
  // Writing what was read gives the same bytes, so neither the order nor the form of a value
  // drifts when a list is saved again and again.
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
  // A date has no type of its own here and reports kOther, yet its text is written back unchanged,
  // as the XML below shows.
  EXPECT_EQ(PlistGetType(PlistDictGet(o, "when")), PlistType::kOther);
  ASSERT_TRUE(PlistToXml(o, &xml));
  EXPECT_NE(xml.find("<date>2020-01-02T03:04:05Z</date>"), std::string::npos);
  EXPECT_NE(xml.find("<real>0.5</real>"), std::string::npos);
  PlistFree(o);
}

// Bytes decoded while written, a piece at a time: the XML equals that of
// the same text decoded beforehand, for pieces that end anywhere in
// multi-byte characters, markup and forbidden characters; written to a sink,
// it arrives in bounded pieces that add up to the same bytes.
TEST(Plist, DecodedStringsWriteAsTheirDecodedText) {
  // The repeated text is 16 bytes long and mixes characters of one to four bytes with markup and a
  // line end. The literal is split before the a because \xA9a would otherwise be read as one
  // longer hex escape.
  std::string utf8;
  while (utf8.size() < 300000) utf8 += "\xC3\xA9" "a\xE2\x82\xAC&<b>\xF0\x9F\x98\x80\r\n";
  std::string high;
  // Mostly bytes from 0x80 to 0xFF, with each seventh brought down below 0x80: i = 1 gives 0x81, i
  // = 7 gives 0x07. As 0x81 cannot begin a UTF-8 character, the text is not valid UTF-8 and the
  // fallback encoding decides how it is read.
  for (int i = 0; high.size() < 200000; ++i) high.push_back(static_cast<char>(0x80 + i % 128 - (i % 7 == 0) * 0x80));
  // Puts characters across multiples of 65536. The three bytes of U+FFFE, which XML forbids, lie
  // at 65534 to 65536. After \x01 and 65533 letters the euro sign starts at 131071, so its last
  // two bytes fall beyond 131072. Cut there, neither character can be recognised from one side
  // alone.
  std::string edge = std::string(65534, 'a') + "\xEF\xBF\xBE\x01" + std::string(65533, 'b') + "\xE2\x82\xAC\x02";
  struct Row {
    const char* name;
    std::string bytes;
    // Used when the bytes are not valid UTF-8; the UTF-8 rows name Latin-1 and still expect their
    // text unchanged.
    PlistFallback fallback;
    // When set, the expected text has the characters XML forbids replaced; when not, it is the
    // plain decoded text.
    bool xmlSafe;
    std::string text;  // the decoded text
  } rows[] = {
      {"UTF-8", utf8, PlistFallback::kLatin1, false, utf8},
      {"UTF-8, XML-safe", utf8, PlistFallback::kLatin1, true, utf8},
      {"Latin-1", high, PlistFallback::kLatin1, true,
       ReplaceXmlForbiddenChars(Latin1ToUtf8(high.data(), high.size()))},
      {"Mac Roman", high, PlistFallback::kMacRoman, false, MacRomanToUtf8(high.data(), high.size())},
      {"forbidden at piece ends", edge, PlistFallback::kLatin1, true, ReplaceXmlForbiddenChars(edge)},
      {"empty", "", PlistFallback::kMacRoman, true, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Two trees of the same shape: this one is made from text decoded beforehand, the other from
    // the raw bytes, once handed over as a string and once borrowed.
    PlistRef want = PlistNewDict();
    PlistDictSet(want, "s", PlistNewString(r.text));
    PlistDictSet(want, "b", PlistNewString(r.text));
    PlistDictSet(want, "d", PlistNewData(r.bytes.data(), r.bytes.size()));
    PlistRef got = PlistNewDict();
    PlistDictSet(got, "s", PlistNewStringFromBytes(r.bytes, r.fallback, r.xmlSafe));
    // The borrowed bytes belong to rows, which outlives the tree and its copy; they must stay in
    // place and unchanged until both are freed.
    PlistDictSet(got, "b", PlistNewStringFromBorrowedBytes(r.bytes.data(), r.bytes.size(), r.fallback,
                                                           r.xmlSafe));
    PlistDictSet(got, "d", PlistNewBorrowedData(r.bytes.data(), r.bytes.size()));
    std::string wantXml, gotXml, text;
    ASSERT_TRUE(PlistToXml(want, &wantXml));
    ASSERT_TRUE(PlistToXml(got, &gotXml));
    // Compared inside EXPECT_TRUE because these strings can run to hundreds of kilobytes, and
    // EXPECT_EQ would print both on a mismatch.
    EXPECT_TRUE(gotXml == wantXml);
    // Reading the value gives the full decoded text too, not the raw bytes, even though the tree
    // has been written by then.
    EXPECT_TRUE(PlistGetString(PlistDictGet(got, "b"), &text));
    EXPECT_TRUE(text == r.text);
    PlistRef copy = PlistCopy(got);
    std::string copyXml;
    PlistToXml(copy, &copyXml);
    EXPECT_TRUE(copyXml == wantXml);
    PlistFree(copy);

    struct Pieces {
      std::string all;
      size_t largest = 0;
    } pieces;
    // The lambda captures nothing, so it can be passed as a plain function pointer; its state
    // travels through the context argument. Returning true asks for the next piece.
    auto sink = [](void* context, const char* bytes, size_t n) {
      auto* p = static_cast<Pieces*>(context);
      p->all.append(bytes, n);
      p->largest = std::max(p->largest, n);
      return true;
    };
    EXPECT_TRUE(PlistWriteXml(got, sink, &pieces));
    EXPECT_TRUE(pieces.all == wantXml);
    // The bound means something for the long rows: 300000 bytes written twice as text and once as
    // base64, 400000 characters, come to over a million, so they cannot arrive in a single piece.
    EXPECT_LE(pieces.largest, 512u * 1024);
    PlistFree(want);
    PlistFree(got);
  }
  // A sink that fails is not called again, and the write fails.
  PlistRef d = PlistNewDict();
  PlistDictSet(d, "s", PlistNewString(utf8));
  int calls = 0;
  // The first call makes the counter 1, which is not above 1000, so the sink fails at once. The
  // count must then stay at 1, though much of the text is still unwritten.
  EXPECT_FALSE(PlistWriteXml(d, [](void* c, const char*, size_t) { return ++*static_cast<int*>(c) > 1000; },
                             &calls));
  EXPECT_EQ(calls, 1);
  PlistFree(d);
}

TEST(Plist, WritesXmlFileReadableByAllWritableByOwner) {
  std::string path = TempPath("out.plist");
  WriteFile(path, "old content that is longer than nothing");
  // The file exists already with a wider mode. The mode given to open applies only to a file it
  // creates, so ending with 0644 takes more than opening the file for writing.
  chmod(path.c_str(), 0666);
  PlistRef d = PlistNewDict();
  PlistDictSet(d, "k", PlistNewString("v"));
  // Starts at -1, so the 0 expected on success must have been stored by the call.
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
  // The folder does not exist: the write fails and err carries the errno value.
  EXPECT_FALSE(PlistWriteXmlFile(d, "/nonexistent-dir/x.plist", &err));
  EXPECT_EQ(err, ENOENT);
  PlistFree(d);
}


// Our XML writer's form of a tree, without the header and the layout, so
// that expected trees fit on a line.
std::string Compact(PlistRef node) {
  // A tree that cannot be written shows as "(none)", which matches none of the expected trees, so
  // the case fails with a readable message.
  std::string xml, out;
  if (!PlistToXml(node, &xml)) return "(none)";
  size_t start = xml.find("<plist version=\"1.0\">\n");
  // The opening tag with its newline is 22 bytes and "</plist>\n" at the end is 9; what lies
  // between is the root element. This holds only while the writer keeps to exactly that form.
  xml = xml.substr(start + 22, xml.size() - start - 22 - 9);
  // Newlines and tabs inside values are dropped along with the layout. That is why the string
  // written with a tab between a and b is expected as "ab" below.
  for (char c : xml)
    if (c != '\n' && c != '\t') out.push_back(c);
  return out;
}

// What the XML reader makes of real-world lists and of the forms libplist
// also reads, to the tree libplist gives.
TEST(PlistXml, ReadsEveryElementToLibplistsTree) {
  const std::string header =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  // Each row gives a list and the tree expected from it. Among the integers, 0x1F is 31, a leading
  // 0 means octal, so 010 is 8, and 18446744073709551615 fills all 64 bits and comes out as -1.
  // The smallest date, 1932-12-13T20:45:52Z, is 2^31 seconds before 2001.
  struct Case {
    const char* name;
    std::string xml;
    // In Compact's form, so as our writer puts it: an empty <false></false> becomes <false/>,
    // while an empty string keeps both of its tags.
    std::string tree;
  } cases[] = {
      {"settings file", header + "<plist version=\"1.0\">\n<dict>\n\t<key>debug</key>\n\t<true/>\n"
                        "\t<key>timeout</key>\n\t<integer>30</integer>\n</dict>\n</plist>\n",
       "<dict><key>debug</key><true/><key>timeout</key><integer>30</integer></dict>"},
      {"bare root", "<string>a</string>", "<string>a</string>"},
      {"comments, instructions, space",
       "<!-- a --><?pi x=\"?>\"?>\n<plist>\n <!--c-->\n <array>\n  <true/> <?pi?> <false></false>\n"
       " </array><!-- c -->\n</plist >\n\n<!-- end -->\n",
       "<array><true/><false/></array>"},
      {"DOCTYPE with internal subset",
       "<!DOCTYPE plist [<!ELEMENT plist ANY>]><plist><true/></plist>", "<true/>"},
      {"integers",
       "<array><integer>-5</integer><integer> 42 </integer><integer>0x1F</integer>"
       "<integer>-0x10</integer><integer>9223372036854775807</integer>"
       "<integer>-9223372036854775808</integer><integer>18446744073709551615</integer>"
       "<integer>010</integer><integer>+7</integer>"
       "<integer><![CDATA[3]]><!-- c --></integer></array>",
       "<array><integer>-5</integer><integer>42</integer><integer>31</integer>"
       "<integer>-16</integer><integer>9223372036854775807</integer>"
       "<integer>-9223372036854775808</integer><integer>-1</integer>"
       "<integer>8</integer><integer>7</integer><integer>3</integer></array>"},
      {"reals", "<array><real>1.5</real><real> -2e3 </real><real>0x10</real></array>",
       "<array><real>1.5</real><real>-2000</real><real>16</real></array>"},
      {"dates",
       "<array><date>2020-01-02T03:04:05Z</date><date> 2001-01-01T00:00:00Z </date>"
       "<date>2100-01-02T03:04:05Z</date></array>",
       // Beyond 32 bits of seconds from 2001, libplist's date is its smallest.
       "<array><date>2020-01-02T03:04:05Z</date><date>2001-01-01T00:00:00Z</date>"
       "<date>1932-12-13T20:45:52Z</date></array>"},
      {"data", "<data>\n\taGVs\n\tbG8=\n</data>", "<data>aGVsbG8=</data>"},
      {"empty elements", "<array><string/><dict/><array/><data/><dict></dict></array>",
       "<array><string></string><dict/><array/><data></data><dict/></array>"},
      {"entities", "<string>&amp;&lt;&gt;&quot;&apos;&#65;&#x42;&#xe9;&#X1F600;&#0065;</string>",
       "<string>&amp;&lt;&gt;\"'AB\xC3\xA9\xF0\x9F\x98\x80" "A</string>"},
      {"CDATA and comments in text", "<string>x<![CDATA[a<b&c]]>y<!-- c -->z</string>",
       "<string>xa&lt;b&amp;cyz</string>"},
      {"entities in keys", "<dict><key>a&amp;b<![CDATA[<]]></key><string>x</string></dict>",
       "<dict><key>a&amp;b&lt;</key><string>x</string></dict>"},
      {"object reference", "<dict><key>CF$UID</key><integer>3</integer></dict>",
       "<dict><key>CF$UID</key><integer>3</integer></dict>"},
      {"repeated key: first place, last value",
       "<dict><key>b</key><string>1</string><key>a</key><string>2</string>"
       "<key>b</key><string>3</string></dict>",
       "<dict><key>b</key><string>3</string><key>a</key><string>2</string></dict>"},
      {"attributes", "<plist version=\"1.0\"><string id='x' n = \"1\" >a</string ></plist >",
       "<string>a</string>"},
      {"bytes kept as written", "<string>\xFF a\tb</string>", "<string>\xFF" " ab</string>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlistXmlRefusal why = PlistXmlRefusal::kNone;
    PlistRef node = PlistFromXml(c.xml.data(), c.xml.size(), &why);
    EXPECT_EQ(Compact(node), c.tree);
    // An accepted list must leave no reason behind, not even one from something the reader tried
    // and gave up on the way.
    EXPECT_EQ(why, PlistXmlRefusal::kNone);
    PlistFree(node);
  }
  // Carriage returns stay, as libplist keeps them.
  std::string cr = "<string>a\r\nb\rc</string>", text;
  // Read with the getter and not through Compact, which would drop the newline. An XML parser that
  // follows the standard turns \r\n into \n, so this is a place where a change of parser would
  // show.
  PlistRef node = PlistFromBytes(cr.data(), cr.size());
  EXPECT_TRUE(PlistGetString(node, &text));
  EXPECT_EQ(text, "a\r\nb\rc");
  PlistFree(node);
}

TEST(PlistXml, RefusesBrokenListsAndSaysWhy) {
  using W = PlistXmlRefusal;
  // The reason matters as much as the refusal, and near neighbours can differ. An <array> left
  // open is malformed, but a <plist> left open after its value counts as trailing. The integer 08
  // is a bad value because its leading 0 means octal, which has no digit 8. The base64 text
  // aGVsbG8 has 7 characters, not a multiple of 4, so it lacks its padding.
  struct Case {
    std::string xml;
    W why;
  } cases[] = {
      {"", W::kMalformed},
      {"  \n", W::kMalformed},
      {"debug = yes", W::kMalformed},
      {"\xEF\xBB\xBF<string>a</string>", W::kMalformed},
      {"<plist></plist>", W::kMalformed},
      {"<plist/>", W::kMalformed},
      {"<plist><string>a</plist>", W::kMalformed},
      {"<plist><string>a</string2></plist>", W::kMalformed},
      {"<array><string>a</array>", W::kMalformed},
      {"<array><string>a</string>", W::kMalformed},
      {"<array>text<true/></array>", W::kMalformed},
      {"<dict><string>x</string></dict>", W::kMalformed},
      {"<dict><key/><string>x</string></dict>", W::kMalformed},
      {"<foo/>", W::kMalformed},
      {"<String>a</String>", W::kMalformed},
      {"< string>a</string>", W::kMalformed},
      {"<string>a<b/>c</string>", W::kMalformed},
      {"<string>a<?pi?>c</string>", W::kMalformed},
      {"<string><![CDATA[a</string>", W::kMalformed},
      {"<!-- unclosed <string>a</string>", W::kMalformed},
      {"<?pi \"?><string>a</string>", W::kMalformed},
      {"<string>&bogus;</string>", W::kMalformed},
      {"<string>a & b</string>", W::kMalformed},
      {"<string>&amp</string>", W::kMalformed},
      {"<string>&#0;</string>", W::kMalformed},
      {"<string>&#x110000;</string>", W::kMalformed},
      {"<string>&#x0000041;</string>", W::kMalformed},
      {"<string>&#65x;</string>", W::kBadReference},
      {"<string>&#+65;</string>", W::kBadReference},
      {"<plist><string>a</string>", W::kTrailing},
      {"<plist><string>a</string></plist>junk", W::kTrailing},
      {"<plist><string>a</string><string>b</string></plist>", W::kTrailing},
      {"<string>a</string><string>b</string>", W::kTrailing},
      {"<string>a</string><!-- unclosed", W::kTrailing},
      {"<dict><key>a</key></dict>", W::kKeyWithoutValue},
      {"<dict><key>a</key><string>x</string><key>b</key><!-- c --></dict>", W::kKeyWithoutValue},
      {"<key>k</key>", W::kKeyOutsideDict},
      {"<dict><key>a</key><key>b</key><string>x</string></dict>", W::kKeyOutsideDict},
      {"<plist><plist><string>a</string></plist></plist>", W::kNestedPlist},
      {"<integer>12abc</integer>", W::kBadValue},
      {"<integer></integer>", W::kBadValue},
      {"<integer>08</integer>", W::kBadValue},
      {"<integer>&#49;</integer>", W::kBadValue},
      {"<real>abc</real>", W::kBadValue},
      {"<real/>", W::kBadValue},
      {"<true>x</true>", W::kBadValue},
      {"<date>2020-01-02</date>", W::kBadValue},
      {"<date>2020-13-01T00:00:00Z</date>", W::kBadValue},
      {"<date>2020-01-02T03:04:05.5Z</date>", W::kBadValue},
      {"<date/>", W::kBadValue},
      {"<data>aGVsbG8</data>", W::kBadValue},
      {"<data>a!GVsbG8=</data>", W::kBadValue},
      {"<data>aGVsbG8=aGVsbG8=</data>", W::kBadValue},
      {std::string("<string>a\0b</string>", 20), W::kNulByte},
      {"<string>&gtx;</string>", W::kBadReference},
      {"<string>a&</string>", W::kBadReference},
      {"<string>&#xD800;</string>", W::kSurrogate},
      {"<!DOCTYPE plist 'x'><true/>", W::kBadDoctype},
      {"<!DOCTYPE plist [<!ENTITY x \"y\">]><true/>", W::kBadDoctype},
      {"<!DOCTYPE plist [a]\n><true/>", W::kBadDoctype},
      {"<dict></dict x>", W::kBadAttribute},
      {"<data>aGVs<![CDATA[bG8=]]></data>", W::kBadValue},
      {"<data>aGVs<!-- x -->bG8=</data>", W::kBadValue},
      {"<string a>x</string>", W::kBadAttribute},
      {"<string a='>'>x</string>", W::kBadAttribute},
      {"<string/ >", W::kBadAttribute},
      {"<string>a</string x>", W::kBadAttribute},
      {"<dict></dict/>", W::kBadAttribute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    PlistXmlRefusal why = PlistXmlRefusal::kNone;
    // The size goes along with the bytes, so the row with a NUL reaches the reader whole, all 20
    // bytes of it.
    PlistRef node = PlistFromXml(c.xml.data(), c.xml.size(), &why);
    EXPECT_EQ(node, nullptr);
    // Compared as int so that a mismatch prints two plain numbers.
    EXPECT_EQ(static_cast<int>(why), static_cast<int>(c.why));
    PlistFree(node);
    // The general entry point has to refuse the same bytes, so nothing the XML reader turns down
    // gets in by way of another format.
    EXPECT_EQ(PlistFromBytes(c.xml.data(), c.xml.size()), nullptr);
  }
}

TEST(PlistXml, NestingIsBounded) {
  // One depth just inside the limit, one just outside it, and one so deep that a reader recursing
  // without a limit could run out of stack.
  for (int depth : {kPlistMaxDepth - 1, kPlistMaxDepth + 1, 100000}) {
    SCOPED_TRACE(depth);
    std::string xml;
    for (int i = 0; i < depth; ++i) xml += "<array>";
    xml += "<true/>";
    for (int i = 0; i < depth; ++i) xml += "</array>";
    PlistXmlRefusal why = PlistXmlRefusal::kNone;
    PlistRef node = PlistFromXml(xml.data(), xml.size(), &why);
    // True for the first depth only. The two others must be refused as too deep, although their
    // tags are balanced and the list is otherwise well formed.
    if (depth < kPlistMaxDepth) {
      EXPECT_EQ(PlistGetType(node), PlistType::kArray);
    } else {
      EXPECT_EQ(node, nullptr);
      EXPECT_EQ(why, PlistXmlRefusal::kTooDeep);
    }
    PlistFree(node);
  }
}

}  // namespace
