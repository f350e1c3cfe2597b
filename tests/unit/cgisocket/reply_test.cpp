/*
 * Turns framed replies into bytes on standard output and checks both those bytes and the log lines
 * left behind. Frames go through Render, which captures what SocketReceiveData prints. Text
 * replies carry their data in the frame itself, while file replies name a file by URL or path,
 * which is copied out and then deleted. Some tests replace an entry of the shared gSys table for
 * the length of one Render call and put kRealSyscalls back afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cgisocket/cgisocket.h"
#include "support/log_fixture.h"
#include "platform/syscalls.h"
#include "support/frame.h"

namespace {

// Renders a reply frame and returns what reached standard output.
std::string Render(const std::string* frame) {
  testing::internal::CaptureStdout();
  SocketReceiveData(frame);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Any stat failure counts as absence, not just a missing name.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class Reply : public LogTest {};

TEST_F(Reply, TextTypesBecomeUtf8) {
  struct Case {
    const char* name;
    DescType type;
    // The literals below are split after a hex escape because a following "b" or "A" would be read
    // as one more hex digit. The explicit lengths keep embedded NULs, as in the 9 bytes of the
    // TEXT case, where conversion stops at the NUL after "caf\x8e".
    std::string data;
    std::string out;
    const char* logged;
  } cases[] = {
      {"utf8 as it came, valid or not", typeUTF8Text, "a\xff\xfe" "b", "a\xff\xfe" "b", "   4 bytes received\n"},
      {"utf8 empty", typeUTF8Text, "", "", "   0 bytes received\n"},
      {"TEXT is Mac Roman cut at NUL", typeChar, std::string("caf\x8e\0tail", 9), "caf\xc3\xa9", ""},
      {"utxt host order, odd byte ignored, BOM kept", typeUnicodeText,
       std::string("\xff\xfe" "A\0" "B", 5), "\xef\xbb\xbf" "A", ""},
      {"ut16 little-endian mark dropped", typeUTF16ExternalRepresentation,
       std::string("\xff\xfe" "A\0\xe9\0", 6), "A\xc3\xa9", ""},
      {"ut16 big-endian mark dropped", typeUTF16ExternalRepresentation,
       std::string("\xfe\xff\0A", 4), "A", ""},
      {"ut16 without a mark is big-endian", typeUTF16ExternalRepresentation,
       std::string("\0A\0B", 4), "AB", ""},
      {"ut16 of odd length", typeUTF16ExternalRepresentation, std::string("\0A\0", 3), "",
       "\nBad string encoding\n"},
      {"utxt with an unpaired surrogate", typeUnicodeText, std::string("\0\xd8", 2), "",
       "\nBad string encoding\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string frame = Frame(c.type, c.data);
    EXPECT_EQ(Render(&frame), c.out);
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
  }
}

TEST_F(Reply, FileUrlIsCopiedInChunksAndDeleted) {
  std::string content(40000, '\0');
  // 16384 % 251 is 69, so the chunks start at different points of the pattern and a repeated or
  // swapped chunk fails the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  std::string path = MakeFile("reply file", content);
  // The replacement read captures nothing, so it can reach this vector only because it is static;
  // a static outlives one run of the test, hence the clear.
  static std::vector<size_t> reads;
  reads.clear();
  gSys.read = [](int fd, void* b, size_t n) {
    reads.push_back(n);
    return kRealSyscalls.read(fd, b, n);
  };
  std::string frame = Frame(typeFileURL, "file://" + dir_ + "/reply%20file");
  std::string out = Render(&frame);
  gSys = kRealSyscalls;
  EXPECT_EQ(out, content);
  // The last request asks only for what remains, 40000 - 2 * 16384 = 7232, and no extra read looks
  // for the end of the file.
  EXPECT_EQ(reads, (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_FALSE(Exists(path));
  EXPECT_NE(Log().find("type=furl\n"), std::string::npos);
}

TEST_F(Reply, FileReferenceIsCopiedAndDeleted) {
  std::string path = MakeFile("r", "Content-Type: text/plain\r\n\r\nfrom a file");
  // The path is padded with NULs to 80 bytes, and the name ends at the first of them. The path
  // must not exceed 80 bytes, or the unsigned subtraction wraps to a huge count.
  std::string frame = Frame(typeFSRef, path + std::string(80 - path.size(), '\0'));
  EXPECT_EQ(Render(&frame), "Content-Type: text/plain\r\n\r\nfrom a file");
  EXPECT_FALSE(Exists(path));
}

TEST_F(Reply, FailuresWriteNothing) {
  std::string empty = MakeFile("empty", "");
  std::string missing = "file://" + dir_ + "/missing";
  // One byte of data makes a frame of 4 + 16 + 1 + 1 pad = 22 bytes, so the extra "y" gives the
  // size 23 expected in the log.
  std::string badFrame = Frame(typeUTF8Text, "x") + "y";
  struct Case {
    const char* name;
    std::string frame;
    std::string logged;
  } cases[] = {
      {"empty file is left in place", Frame(typeFileURL, "file://" + empty), "dataSize 0\n"},
      {"empty file by reference", Frame(typeFSRef, empty), "dataSize 0\n"},
      {"missing file", Frame(typeFileURL, missing), "Unable to make an FSRef form " + missing + "\n"},
      {"missing file by reference", Frame(typeFSRef, dir_ + "/missing"), "FSOpenFork err=2\n"},
      {"directory", Frame(typeFSRef, dir_), "FSOpenFork err=21\n"},
      {"no url", Frame(typeFileURL, "file:///a b"), "Bad url. Will return null."},
      {"unknown type", Frame(FourCharCode("alis"), "x"), "type=alis\nBad type. Will return null."},
      {"frame too long", badFrame, "SocketReceiveData data size=23 err=-2763\n"},
      {"empty frame", "", "SocketReceiveData data size=0 err=-2763\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(&c.frame), "");
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
  }
  EXPECT_EQ(Render(nullptr), "");
  // Both the URL and the reference case have named this file by now, so neither route deletes a
  // file it found empty.
  EXPECT_TRUE(Exists(empty));
}

// A failing read still counts its chunk, so the output keeps the file's
// size; the file is deleted at the end.
TEST_F(Reply, ReadFailureKeepsTheLength) {
  std::string path = MakeFile("r", std::string(40000, 'a'));
  static int calls;
  calls = 0;
  gSys.read = [](int fd, void* b, size_t n) -> ssize_t {
    // Only the second chunk fails, bytes 16384 to 32767; the reads around it go to the real call.
    if (++calls == 2) {
      errno = EIO;
      return -1;
    }
    return kRealSyscalls.read(fd, b, n);
  };
  std::string frame = Frame(typeFileURL, "file://" + path);
  std::string out = Render(&frame);
  // Restored ahead of the ASSERT, which leaves the test at once when it fails.
  gSys = kRealSyscalls;
  ASSERT_EQ(out.size(), 40000u);
  EXPECT_EQ(out.substr(0, 16384), std::string(16384, 'a'));
  // The failed chunk comes out as NULs. Since the file holds nothing but 'a', bytes left over from
  // the first chunk would show up here.
  EXPECT_EQ(out.substr(16384, 16384), std::string(16384, '\0'));
  EXPECT_NE(Log().find("FSReadFork err=5\n"), std::string::npos);
  EXPECT_FALSE(Exists(path));
}

TEST_F(Reply, FailedDeletionIsLoggedAndFileKept) {
  std::string path = MakeFile("r", "data");
  // A reply file is removed by its name in the folder it was opened in.
  gSys.unlinkat = [](int, const char*, int) {
    errno = EACCES;
    return -1;
  };
  std::string frame = Frame(typeFileURL, "file://" + path);
  // The copy comes before the deletion, so the reply is complete even though its file cannot be
  // removed.
  EXPECT_EQ(Render(&frame), "data");
  gSys = kRealSyscalls;
  EXPECT_NE(Log().find("FSDeleteObject err=13\n"), std::string::npos);
  EXPECT_TRUE(Exists(path));
}

}  // namespace
