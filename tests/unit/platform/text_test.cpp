/*
 * Checks the text helpers byte by byte: UTF-8 validation, decoding with a Latin-1 or Mac Roman
 * fallback, UTF-16 conversion and the replacement of characters XML forbids. The table-driven
 * tests loop over local rows and name the current one with SCOPED_TRACE, so a failure points to
 * its input. Expected bytes are written out by hand, except in the last test, which takes them
 * from the system's iconv through a small wrapper. The tests share no state and can run in any
 * order.
 */
#include "platform/text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace {

TEST(Text, StrictUtf8Validation) {
  struct Row {
    const char* name;
    std::string bytes;
    bool valid;
  } rows[] = {
      {"empty", "", true},
      {"ascii", "hello world, long enough for the fast path", true},
      {"two-byte", "caf\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"max scalar", "\xF4\x8F\xBF\xBF", true},
      {"embedded NUL", std::string("a\0b", 3), true},
      {"lone continuation", "\x80", false},
      {"latin-1 e acute", "caf\xE9", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
      {"truncated at end", "abcdefgh\xE2\x82", false},
      {"bad after ascii run", "abcdefghijklmnop\xFF", false},
  };
  // Passing data and size separately lets the embedded NUL count as content, and makes the
  // truncated row end after two bytes of a three-byte sequence.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(IsValidUtf8(r.bytes.data(), r.bytes.size()), r.valid);
  }
}

// Byte 0x80 directly follows 0x7F here, a continuation without a lead, so the whole string is
// invalid UTF-8 and both decoders must take their fallback.
TEST(Text, FallbacksAcceptEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string latin = DecodeUtf8OrLatin1(all.data(), all.size());
  std::string mac = DecodeUtf8OrMacRoman(all.data(), all.size());
  EXPECT_TRUE(IsValidUtf8(latin.data(), latin.size()));
  EXPECT_TRUE(IsValidUtf8(mac.data(), mac.size()));
  // One character per byte: 128 one-byte and 128 two-byte in Latin-1.
  EXPECT_EQ(latin.size(), 128u + 2 * 128u);
  // Utf16Length counts 16-bit units, so 256 also shows that no byte was dropped or mapped outside
  // the basic plane.
  EXPECT_EQ(Utf16Length(latin), 256u);
  EXPECT_EQ(Utf16Length(mac), 256u);
}

TEST(Text, DecodingPicksUtf8FirstThenTheFallback) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string latin1;
    std::string macroman;
  } rows[] = {
      {"valid utf-8 kept", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
      // Mac Roman 0xE9 is E with grave, not e acute.
      {"0xE9", "caf\xE9", "caf\xC3\xA9", "caf\xC3\x88"},
      {"0x8E", "\x8E", "\xC2\x8E", "\xC3\xA9"},
      {"0xDB", "\xDB", "\xC3\x9B", "\xE2\x82\xAC"},
      // The Apple logo: glibc maps it into the private use area.
      {"0xF0", "\xF0", "\xC3\xB0", "\xEE\x80\x9E"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(DecodeUtf8OrLatin1(r.bytes.data(), r.bytes.size()), r.latin1);
    EXPECT_EQ(DecodeUtf8OrMacRoman(r.bytes.data(), r.bytes.size()), r.macroman);
  }
}

// Literals are split where a hex escape precedes a letter such as b or c, which the compiler would
// otherwise read as another hex digit.
TEST(Text, MacRomanRoundTripAndMissingCharacters) {
  std::string high;
  for (int i = 0x80; i < 0x100; ++i) high.push_back(static_cast<char>(i));
  EXPECT_EQ(Utf8ToMacRoman(MacRomanToUtf8(high.data(), high.size())), high);
  // Characters Mac Roman lacks, and stray bytes, become one '?' each.
  EXPECT_EQ(Utf8ToMacRoman("a\xE4\xB8\xAD" "b\xF0\x9F\x98\x80" "c\xFF"), "a?b?c?");
  // Percent sequences must pass through as ordinary text.
  EXPECT_EQ(Utf8ToMacRoman("%s %n"), "%s %n");
}

// Rows are little-endian. In the pair row, 3D D8 00 DE gives units D83D and DE00, hence 0x10000 +
// (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8.
TEST(Text, Utf16Conversion) {
  struct Row {
    const char* name;
    std::string le;
    bool ok;
    std::string utf8;
  } rows[] = {
      {"ascii", std::string("h\0i\0", 4), true, "hi"},
      {"e acute", std::string("\xE9\0", 2), true, "\xC3\xA9"},
      {"pair", std::string("\x3D\xD8\x00\xDE", 4), true, "\xF0\x9F\x98\x80"},
      {"lone high", std::string("\x3D\xD8", 2), false, ""},
      {"lone low", std::string("\x00\xDE", 2), false, ""},
      {"high then ascii", std::string("\x3D\xD8" "a\0", 4), false, ""},
      {"odd length", std::string("a\0b", 3), false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Starting from junk proves that success overwrites the output and failure leaves it empty.
    std::string out = "junk";
    EXPECT_EQ(Utf16ToUtf8(r.le.data(), r.le.size(), false, &out), r.ok);
    EXPECT_EQ(out, r.utf8);
    std::string be = r.le;
    // Swapping the bytes of each unit yields the big-endian form, which must give the same result.
    // Odd-length input has no such form and is left out below.
    for (size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    if (be.size() % 2 == 0) {
      EXPECT_EQ(Utf16ToUtf8(be.data(), be.size(), true, &out), r.ok);
      EXPECT_EQ(out, r.utf8);
    }
    // Two bytes per unit: the surrogate pair counts as 2 units, matching its 4 input bytes.
    if (r.ok) {
      EXPECT_EQ(Utf16Length(r.utf8) * 2, r.le.size());
    }
  }
}

// A forbidden character becomes one U+FFFD (EF BF BD) whatever its encoded length, so three-byte
// U+FFFF yields a single replacement. U+FFFD itself is allowed, so replacing twice changes nothing
// more.
TEST(Text, XmlForbiddenCharacters) {
  struct Row {
    const char* name;
    std::string in;
    bool forbidden;
    std::string replaced;
  } rows[] = {
      {"plain", "abc", false, "abc"},
      {"tab lf cr allowed", "a\tb\nc\rd", false, "a\tb\nc\rd"},
      {"nul", std::string("a\0b", 3), true, "a\xEF\xBF\xBD" "b"},
      {"bell and esc", "\x07x\x1B", true, "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"del allowed", "\x7F", false, "\x7F"},
      {"U+FFFF", "a\xEF\xBF\xBF", true, "a\xEF\xBF\xBD"},
      {"U+FFFD kept", "\xEF\xBF\xBD", false, "\xEF\xBF\xBD"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(HasXmlForbiddenChar(r.in), r.forbidden);
    EXPECT_EQ(ReplaceXmlForbiddenChars(r.in), r.replaced);
  }
}

// The built-in Mac Roman table against the system's own mapping (glibc's
// iconv "MACINTOSH"), every byte one way and every mapped character back.
// The test program may load iconv's module; the gateway does not.
std::string Iconv(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  // Errors come back as readable text, so a missing converter fails the comparison with its cause
  // visible.
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv " + std::string(from) + ">";
  // iconv takes a non-const input pointer, hence the copy.
  std::string src = in, out(16 * in.size() + 16, '\0');
  char* ip = src.data();
  char* op = out.data();
  size_t il = src.size(), ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return "<iconv failed>";
  // iconv lowers ol by the bytes it wrote, so the difference is the output length.
  out.resize(out.size() - ol);
  return out;
}

TEST(Text, MacRomanMatchesSystemIconv) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string byte(1, static_cast<char>(b));
    const std::string utf8 = Iconv("UTF-8", "MACINTOSH", byte);
    EXPECT_EQ(MacRomanToUtf8(byte.data(), 1), utf8);
    // Confirms that iconv's own mapping is reversible for this byte before the helper is held to
    // the same result.
    EXPECT_EQ(Iconv("MACINTOSH", "UTF-8", utf8), byte);
    EXPECT_EQ(Utf8ToMacRoman(utf8), byte);
  }
}

}  // namespace
