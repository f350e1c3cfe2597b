// Raw-body capture of a multipart body, from input that can be rewound and
// from a pipe: the capture holds the body and the parser still sees all of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cgic/hooks.h"
#include "cgic/multipart.h"
#include "cgitrelm/globals.h"

namespace {

const std::string kBody =
    "--B\r\nContent-Disposition: form-data; name=a\r\n\r\nh\xe9llo\r\n"
    "--B\r\nContent-Disposition: form-data; name=b\r\n\r\nworld\r\n--B--";

FILE* FromFile(const std::string& bytes) {
  FILE* f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

FILE* FromPipe(const std::string& bytes) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  // Small enough to fit the pipe's buffer: written before anyone reads.
  if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return nullptr;
  close(fds[1]);
  return fdopen(fds[0], "rb");
}

class RawBodyStream : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    rawbody.reset();
    pRawBody = 1;
    static char dir[] = "/tmp/";
    cgicTempDir = dir;
    static char boundary[] = "B";
    cgiMultipartBoundary = boundary;
    cgiFormEntryFirst = nullptr;
  }
  void TearDown() override {
    while (cgiFormEntry* e = cgiFormEntryFirst) {
      cgiFormEntryFirst = e->next;
      cgiFreeEntry(e);
    }
    if (cgiIn) fclose(cgiIn);
    cgiIn = nullptr;
    cgicTempDir = nullptr;
    pRawBody = 0;
    rawbody.reset();
  }
  FILE* Open(const std::string& bytes) { return GetParam() ? FromPipe(bytes) : FromFile(bytes); }
};

TEST_P(RawBodyStream, CaptureAndParseBothSeeTheWholeBody) {
  cgiIn = Open(kBody + "after");
  ASSERT_NE(cgiIn, nullptr);
  cgiContentLength = static_cast<int>(kBody.size());
  ASSERT_EQ(cgiParsePostMultipartInput(), cgiParseSuccess);
  ASSERT_TRUE(rawbody.has_value());
  // Not UTF-8 (a lone Latin-1 byte): one character per byte.
  EXPECT_EQ(*rawbody, "--B\r\nContent-Disposition: form-data; name=a\r\n\r\nh\xc3\xa9llo\r\n"
                      "--B\r\nContent-Disposition: form-data; name=b\r\n\r\nworld\r\n--B--");
  ASSERT_NE(cgiFormEntryFirst, nullptr);
  EXPECT_STREQ(cgiFormEntryFirst->value, "h\xe9llo");
  ASSERT_NE(cgiFormEntryFirst->next, nullptr);
  EXPECT_STREQ(cgiFormEntryFirst->next->value, "world");
  // Nothing past the declared length was taken.
  char rest[8] = {};
  EXPECT_EQ(fread(rest, 1, 7, cgiIn), 5u);
  EXPECT_STREQ(rest, "after");
}

TEST_P(RawBodyStream, ShortBodyIsCapturedAsFarAsItGoes) {
  std::string cut = kBody.substr(0, 50);
  cgiIn = Open(cut);
  ASSERT_NE(cgiIn, nullptr);
  cgiContentLength = static_cast<int>(kBody.size());
  EXPECT_EQ(cgiParsePostMultipartInput(), cgiParseIO);
  ASSERT_TRUE(rawbody.has_value());
  EXPECT_EQ(rawbody->size(), 51u);  // the é takes two bytes in UTF-8
}

TEST_P(RawBodyStream, FirstCaptureWins) {
  rawbody = "earlier";
  cgiIn = Open(kBody);
  ASSERT_NE(cgiIn, nullptr);
  cgiContentLength = static_cast<int>(kBody.size());
  ASSERT_EQ(cgiParsePostMultipartInput(), cgiParseSuccess);
  EXPECT_EQ(*rawbody, "earlier");
  ASSERT_NE(cgiFormEntryFirst, nullptr);
  ASSERT_NE(cgiFormEntryFirst->next, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Input, RawBodyStream, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "Pipe" : "File";
                         });

}  // namespace
