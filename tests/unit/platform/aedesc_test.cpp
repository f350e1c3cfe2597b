/*
 * Checks the descriptor type that carries data between processes: its flattened byte layout, the
 * refusal of damaged input, and conversion between types. Tests create a descriptor, flatten or
 * coerce it, compare the bytes and dispose of what they created.
 */
#include "platform/aedesc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Flatten(const AEDesc& d) {
  // Filled with 0x55 so that a pad byte of 0 must have been written by the call and cannot be left
  // over from the buffer.
  std::string out(AESizeOfFlattenedDesc(&d), '\x55');
  size_t actual = 0;
  EXPECT_EQ(AEFlattenDesc(&d, out.data(), out.size(), &actual), noErr);
  EXPECT_EQ(actual, out.size());
  return out;
}

std::string Data(const AEDesc& d) {
  std::string s(AEGetDescDataSize(&d), '\0');
  AEGetDescData(&d, s.data(), s.size());
  return s;
}

TEST(AEDesc, FlattenedLayoutPadsOddData) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {{"empty", ""}, {"odd", "abc"}, {"even", "abcd"}, {"binary", std::string("\0\xff\0", 3)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AEDesc d;
    AECreateDesc(typeUTF8Text, c.data.data(), c.data.size(), &d);
    std::string flat = Flatten(d);
    size_t n = c.data.size();
    // A 16-byte header, the data, and one pad byte when the length is odd: "abc" takes 16 + 3 + 1
    // = 20.
    ASSERT_EQ(flat.size(), 16 + n + n % 2);
    EXPECT_EQ(flat.substr(0, 12), std::string("dle2\0\0\0\0utf8", 12));
    // The length is big-endian and leaves out the pad byte, so "abc" gives 3.
    EXPECT_EQ(flat.substr(12, 4), std::string({0, 0, 0, static_cast<char>(n)}));
    EXPECT_EQ(flat.substr(16, n), c.data);
    if (n % 2) {
      EXPECT_EQ(flat.back(), '\0');
    }

    AEDesc back;
    ASSERT_EQ(AEUnflattenDesc(flat.data(), flat.size(), &back), noErr);
    EXPECT_EQ(back.descriptorType, typeUTF8Text);
    EXPECT_EQ(Data(back), c.data);
    AEDisposeDesc(&back);
    if (n % 2) {  // the pad byte may be missing
      ASSERT_EQ(AEUnflattenDesc(flat.data(), flat.size() - 1, &back), noErr);
      EXPECT_EQ(Data(back), c.data);
      AEDisposeDesc(&back);
    }
    AEDisposeDesc(&d);
  }
}

TEST(AEDesc, UnflattenRefusesShortOrForeignData) {
  AEDesc d;
  AECreateDesc(typeChar, "hello", 5, &d);
  std::string flat = Flatten(d);
  AEDisposeDesc(&d);
  // Lengths 0 to 20 fall short of the header and 5 data bytes. Length 21 is not tried, since a
  // missing pad byte is accepted.
  for (size_t len = 0; len < 16 + 5; ++len) {
    SCOPED_TRACE(len);
    AEDesc out;
    EXPECT_EQ(AEUnflattenDesc(flat.data(), len, &out), errAECorruptData);
    EXPECT_EQ(out.dataHandle, nullptr);
  }
  std::string wrong = flat;
  wrong[0] = 'x';
  AEDesc out;
  EXPECT_EQ(AEUnflattenDesc(wrong.data(), wrong.size(), &out), errAECorruptData);
  // A size field far beyond the buffer must not be trusted.
  std::string huge = flat;
  // Turns the length from 5 into 0x7F000005.
  huge[12] = '\x7f';
  EXPECT_EQ(AEUnflattenDesc(huge.data(), huge.size(), &out), errAECorruptData);
}

TEST(AEDesc, FlattenRefusesSmallBuffer) {
  AEDesc d;
  AECreateDesc(typeUTF8Text, "ab", 2, &d);
  // One byte less than the 16 + 2 needed.
  char small[17];
  size_t actual = 99;
  EXPECT_EQ(AEFlattenDesc(&d, small, sizeof small, &actual), errAEBufferTooSmall);
  // The earlier 99 shows that the failing call sets the count to 0.
  EXPECT_EQ(actual, 0u);
  AEDisposeDesc(&d);
}

TEST(AEDesc, CoercesUnicodeTextToUtf8) {
  // "Aé😀" in UTF-16 host (little-endian) order, plus an odd trailing byte.
  const unsigned char utxt[] = {'A', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0x7F};
  AEDesc d, u;
  AECreateDesc(typeUnicodeText, utxt, sizeof utxt, &d);
  ASSERT_EQ(AECoerceDesc(&d, typeUTF8Text, &u), noErr);
  EXPECT_EQ(u.descriptorType, typeUTF8Text);
  // 'A' stays one byte, E9 becomes C3 A9, and the surrogate pair D83D DE00 becomes F0 9F 98 80.
  // The odd last byte is dropped.
  EXPECT_EQ(Data(u), "A\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(d.descriptorType, typeUnicodeText);  // the source is untouched
  AEDisposeDesc(&u);
  AEDisposeDesc(&d);

  const unsigned char lone[] = {0x00, 0xD8};  // an unpaired high surrogate
  AECreateDesc(typeUnicodeText, lone, sizeof lone, &d);
  EXPECT_EQ(AECoerceDesc(&d, typeUTF8Text, &u), errAECoercionFail);
  // A failed conversion leaves no data in the result, so there is nothing to dispose of but the
  // source.
  EXPECT_EQ(u.dataHandle, nullptr);
  AEDisposeDesc(&d);
}

TEST(AEDesc, OnlyAFileReferenceCoercesToFileReference) {
  AEDesc d, r;
  AECreateDesc(typeFSRef, "/x", 2, &d);
  ASSERT_EQ(AECoerceDesc(&d, typeFSRef, &r), noErr);
  EXPECT_EQ(Data(r), "/x");
  AEDisposeDesc(&r);
  AEDisposeDesc(&d);
  // The same bytes under another type are refused, so the type decides and not the content.
  AECreateDesc(FourCharCode("alis"), "/x", 2, &d);
  EXPECT_EQ(AECoerceDesc(&d, typeFSRef, &r), errAECoercionFail);
  AEDisposeDesc(&d);
}

}  // namespace
