#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "cgisocket/cgisocket.h"
#include "support/frame.h"
#include "support/temp_dir.h"

namespace {

uint32_t LengthField(const std::string& f) {
  return (uint32_t{static_cast<unsigned char>(f[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(f[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(f[2])} << 8) | uint32_t{static_cast<unsigned char>(f[3])};
}

TEST(Framing, RoundTripKeepsTypeAndData) {
  for (size_t n : {0, 1, 2, 15, 16, 17, 255, 256, 16383, 16384, 70001}) {
    SCOPED_TRACE(n);
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7 + 3);
    std::string frame = Frame(typeChar, data);
    // Length field: flattened size + 4, big-endian, counting itself.
    ASSERT_EQ(frame.size(), 4 + 16 + n + n % 2);
    EXPECT_EQ(LengthField(frame), frame.size());
    EXPECT_EQ(frame.substr(4, 4), "dle2");
    AEDesc back;
    ASSERT_EQ(UnFlattenDesc(&frame, back), 0);
    EXPECT_EQ(back.descriptorType, typeChar);
    ASSERT_NE(back.dataHandle, nullptr);
    EXPECT_EQ(*back.dataHandle, data);
    AEDisposeDesc(&back);
  }
}

// Data kept in a file frames to the same bytes as the same data in memory:
// whole (read from the file), or in parts that leave it in the file.
TEST(Framing, DataInAFileFramesLikeDataInMemory) {
  TempDir dir("framing");
  int fd = open((dir / "data").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  for (size_t n : {0, 1, 2, 17, 70001}) {
    SCOPED_TRACE(n);
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 13 + 1);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, data.data(), n, 0), static_cast<ssize_t>(n));
    AEDesc d;
    AECreateDescFromFile(typeUTF8Text, fd, n, &d);
    std::string whole;
    ASSERT_TRUE(FlattenDesc(d, &whole));
    EXPECT_EQ(whole, Frame(typeUTF8Text, data));
    FrameParts parts;
    ASSERT_TRUE(FlattenDescParts(d, &parts));
    // The file's first bytes go with the head; a short file goes whole.
    const size_t inHead = std::min<size_t>(n, kFrameHeadData);
    EXPECT_EQ(parts.fd, n > inHead ? fd : -1);
    EXPECT_EQ(parts.fileOffset, n > inHead ? inHead : 0);
    EXPECT_EQ(parts.fileBytes, n - inHead);
    EXPECT_EQ(parts.head + data.substr(inHead) + parts.tail, whole);
    EXPECT_EQ(parts.size(), whole.size());
    AEDisposeDesc(&d);
  }
  close(fd);
}

// The length field counts the whole frame in 32 bits. A frame's length is
// even (20 bytes, the data, a pad byte after odd data), so the largest is
// 2^32 - 2 bytes; data one byte longer has no frame.
TEST(Framing, FrameOf4GiBOrMoreIsRefused) {
  struct Case {
    uint64_t n;
    bool framed;
  } cases[] = {
      {UINT32_MAX - 21, true},
      {UINT32_MAX - 20, false},
      {uint64_t{1} << 32, false},
      {uint64_t{1} << 40, false},
  };
  TempDir dir("framing");
  int fd = open((dir / "data").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, UINT32_MAX - 21), 0);  // sparse: takes no space
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    AEDesc d;
    AECreateDescFromFile(typeUTF8Text, fd, c.n, &d);
    FrameParts parts;
    EXPECT_EQ(FlattenDescParts(d, &parts), c.framed);
    if (c.framed) {
      EXPECT_EQ(parts.size(), uint64_t{UINT32_MAX} - 1);
      EXPECT_EQ(LengthField(parts.head), UINT32_MAX - 1);
    } else {
      EXPECT_EQ(parts.head, "");
      EXPECT_EQ(parts.fd, -1);
    }
  }
  close(fd);
}

TEST(Framing, UnicodeTextTravelsAsUtf8) {
  const char utxt[] = {'h', 0, 'i', 0};
  AEDesc d;
  AECreateDesc(typeUnicodeText, utxt, sizeof utxt, &d);
  std::string frame;
  ASSERT_TRUE(FlattenDesc(d, &frame));
  EXPECT_EQ(frame, Frame(typeUTF8Text, "hi"));
  // The caller's descriptor is untouched and still the caller's.
  EXPECT_EQ(d.descriptorType, typeUnicodeText);
  EXPECT_EQ(*d.dataHandle, std::string(utxt, sizeof utxt));
  AEDisposeDesc(&d);

  const char lone[] = {0, static_cast<char>(0xDC)};  // unpaired low surrogate
  AECreateDesc(typeUnicodeText, lone, sizeof lone, &d);
  EXPECT_FALSE(FlattenDesc(d, &frame));
  EXPECT_TRUE(frame.empty());
  AEDisposeDesc(&d);
}

TEST(Framing, RefusesAnythingButOneCompleteFrame) {
  const std::string good = Frame(typeUTF8Text, "abc");
  std::string withExtra = good + "x";
  std::string lengthOnly("\0\0\0\x04", 4);
  AEDesc out;
  EXPECT_EQ(UnFlattenDesc(nullptr, out), kErrBadFrame);
  EXPECT_EQ(UnFlattenDesc(&lengthOnly, out), kErrBadFrame);
  EXPECT_EQ(UnFlattenDesc(&withExtra, out), kErrBadFrame);  // one byte long
  // Every proper prefix, one byte short included.
  for (size_t len = 0; len < good.size(); ++len) {
    SCOPED_TRACE(len);
    std::string prefix = good.substr(0, len);
    EXPECT_EQ(UnFlattenDesc(&prefix, out), kErrBadFrame);
    EXPECT_EQ(out.dataHandle, nullptr);
  }
  // Each length byte corrupted.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_EQ(UnFlattenDesc(&bad, out), kErrBadFrame);
  }
}

TEST(Framing, TruncatedBodyIsCorruptData) {
  // The length field matches, but the descriptor inside claims more data
  // than the frame holds.
  std::string frame = Frame(typeUTF8Text, "abcd");
  frame[4 + 15] = 9;
  AEDesc out;
  EXPECT_EQ(UnFlattenDesc(&frame, out), errAECorruptData);
  EXPECT_EQ(out.dataHandle, nullptr);
  std::string marker = Frame(typeUTF8Text, "abcd");
  marker[4] = 'x';
  EXPECT_EQ(UnFlattenDesc(&marker, out), errAECorruptData);
}

}  // namespace
