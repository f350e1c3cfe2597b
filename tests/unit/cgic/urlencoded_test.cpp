/*
 * Checks the parser for URL-encoded form data: splitting into names and values, decoding of
 * escapes, the limit on fields, capture of the raw body, and input from a POST stream or a query
 * string. Data goes straight to cgiParseFormInput with an explicit length, or through cgiIn or
 * cgiQueryString together with cgiContentLength. The parser appends to the global list at
 * cgiFormEntryFirst, which List reads back, so the table tests free that list before each row.
 */
#include "cgic/urlencoded.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgic/globals.h"
#include "cgic/hooks.h"
#include "cgic/intake.h"
#include "fake_hooks.h"

namespace {

// The length is kept next to the text so that the entry's own valueLength is compared directly.
struct Pair {
  std::string name;
  std::string value;
  int valueLength;
};

// The entry list as (name, value bytes up to valueLength + rest, length).
std::vector<Pair> List() {
  std::vector<Pair> out;
  for (cgiFormEntry* e = cgiFormEntryFirst; e; e = e->next) {
    // URL-encoded fields are never uploads, so every listing also checks that the three file
    // members are empty strings.
    EXPECT_STREQ(e->fileName, "");
    EXPECT_STREQ(e->contentType, "");
    EXPECT_STREQ(e->tfileName, "");
    out.push_back({e->attr, std::string(e->value, static_cast<size_t>(e->valueLength)),
                   e->valueLength});
  }
  return out;
}

class UrlEncoded : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeHooksReset();
    cgiSetupConstants();
    cgiFormEntryFirst = nullptr;
  }
  void TearDown() override {
    cgiFreeResources();
    // Closing the stream and clearing cgiIn keeps the next test from reading through a closed
    // stream.
    if (in_) fclose(in_);
    cgiIn = nullptr;
  }
  // Makes cgiIn a stream holding body.
  void Input(const std::string& body) {
    // fmemopen works on the buffer it is given, so the text is kept in a member that lives as long
    // as the stream.
    body_ = body;
    if (in_) fclose(in_);
    in_ = fmemopen(body_.data(), body_.size(), "r");
    // fmemopen may refuse a size of 0; /dev/null gives the end of input at the first read instead.
    if (body_.empty()) in_ = fopen("/dev/null", "r");
    cgiIn = in_;
  }
  std::string body_;
  FILE* in_ = nullptr;
};

// A name runs up to the next "=" and may contain "&", so "b&a=1" is one field named "b&a"; a value
// runs up to the next "&". Text with no "=" makes no field. Decoding follows the splitting, so
// "%61%3D=%26" gives the name "a=" and the value "&". A character that is not a hex digit counts
// as 0, so "%G1" is 0*16+1 = 1, and an escape cut off by the end of the text adds nothing.
TEST_F(UrlEncoded, Splitting) {
  struct Row {
    const char* input;
    std::vector<Pair> want;
  } rows[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1", 1}, {"b", "2", 1}}},
      {"a=1&a=2", {{"a", "1", 1}, {"a", "2", 1}}},
      {"a=1&b", {{"a", "1", 1}}},
      {"b", {}},
      {"b&a=1", {{"b&a", "1", 1}}},
      {"a=1&&b=2", {{"a", "1", 1}, {"&b", "2", 1}}},
      {"=x", {{"", "x", 1}}},
      {"a=", {{"a", "", 0}}},
      {"a=b=c", {{"a", "b=c", 3}}},
      {"a=1&", {{"a", "1", 1}}},
      {"&", {}},
      {"a+b=c+d", {{"a b", "c d", 3}}},
      {"x=%41%42", {{"x", "AB", 2}}},
      {"x=%e9", {{"x", "\xE9", 1}}},
      {"x=%4", {{"x", "", 0}}},
      {"x=%", {{"x", "", 0}}},
      {"x=%G1", {{"x", "\x01", 1}}},
      {"x=%zz", {{"x", "", 0}}},  // two non-digits: a NUL byte
      {"x=a%00b", {{"x", "a", 1}}},
      {"%61%3D=%26", {{"a=", "&", 1}}},
      {"%=1", {{"", "1", 1}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("input: ") + r.input);
    cgiFreeResources();
    EXPECT_EQ(cgiParseFormInput(r.input, static_cast<int>(strlen(r.input))), cgiParseSuccess);
    auto got = List();
    ASSERT_EQ(got.size(), r.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, r.want[i].name);
      EXPECT_EQ(got[i].value, r.want[i].value);
      EXPECT_EQ(got[i].valueLength, r.want[i].valueLength);
    }
  }
}

// Going over the limit is an error, but the fields stored before it stay in the list. Entries from
// earlier calls count too: after "a=1&b=2", "c" is the third field and "d" is refused. The row of
// 3000 equals signs is a single field, because the first sign ends an empty name and the rest is
// its value.
TEST_F(UrlEncoded, FieldLimitCountsTheWholeList) {
  struct Row {
    const char* name;
    int limit;  // 0: the default
    std::vector<std::string> inputs;  // parsed in turn into one list
    cgiParseResultType last;
    size_t entries;
  } rows[] = {
      {"at the limit", 3, {"a=1&b=2&c=3"}, cgiParseSuccess, 3},
      {"text without = makes no field", 3, {"a=1&b=2&c=3&d"}, cgiParseSuccess, 3},
      {"one over", 3, {"a=1&b=2&c=3&d="}, cgiParseTooManyFields, 3},
      {"entries already in the list count", 3, {"a=1&b=2", "c=3&d=4"}, cgiParseTooManyFields, 3},
      {"the default", 0, {std::string(3 * 1000, '=')}, cgiParseSuccess, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    cgiFreeResources();
    cgiFormEntryLimit = r.limit;
    cgiParseResultType got = cgiParseSuccess;
    // Only the result of the last input is kept for the comparison.
    for (const std::string& in : r.inputs) got = cgiParseFormInput(in.data(), static_cast<int>(in.size()));
    EXPECT_EQ(got, r.last);
    EXPECT_EQ(List().size(), r.entries);
  }
  // The limit is a global, so it goes back to the default for the tests that follow.
  cgiFormEntryLimit = 0;
}

TEST_F(UrlEncoded, InputIsNotTerminatedNorModified) {
  // NUL bytes are ordinary; the length, not a terminator, ends the data.
  const char data[] = {'a', '=', '1', '\0', '2', '&', 'b', '=', '3', 'X', 'Y'};
  std::string before(data, sizeof data);
  EXPECT_EQ(cgiParseFormInput(data, 9), cgiParseSuccess);
  EXPECT_EQ(std::string(data, sizeof data), before);
  auto got = List();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].valueLength, 1);  // the value stops counting at its NUL
  EXPECT_EQ(got[1].name, "b");
  EXPECT_EQ(got[1].value, "3");
}

// Covers all 256 byte values with upper and lower case digits. The source is 3 characters plus the
// NUL from snprintf, and the caller frees each result.
TEST_F(UrlEncoded, UnescapeEveryByteEscape) {
  for (int b = 0; b < 256; ++b) {
    char src[4];
    snprintf(src, sizeof src, "%%%02X", b);
    char* out = nullptr;
    ASSERT_EQ(cgiUnescapeChars(&out, src, 3), cgiUnescapeSuccess);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), b);
    free(out);
    snprintf(src, sizeof src, "%%%02x", b);
    ASSERT_EQ(cgiUnescapeChars(&out, src, 3), cgiUnescapeSuccess);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), b);
    free(out);
  }
  // Bytes 128 to 255 are not digits: they count as 0.
  char* out = nullptr;
  // The literal is split because "\xE91" would be read as one longer hex escape. The byte E9
  // counts as 0, so the result is 0*16+1 = 1.
  ASSERT_EQ(cgiUnescapeChars(&out, "%\xE9" "1", 3), cgiUnescapeSuccess);
  EXPECT_EQ(out[0], '\x01');
  free(out);
}

TEST_F(UrlEncoded, RawBodyCaptureComesFirstAndUndecoded) {
  pRawBody = 1;
  EXPECT_EQ(cgiParseFormInput("a=%41&b", 7), cgiParseSuccess);
  EXPECT_EQ(fakeHooks.storeBody, std::vector<std::string>{"a=%41&b"});
  // An empty body is captured as well, as an empty string.
  EXPECT_EQ(cgiParseFormInput("", 0), cgiParseSuccess);
  EXPECT_EQ(fakeHooks.storeBody.size(), 2u);
  EXPECT_EQ(fakeHooks.storeBody[1], "");
  pRawBody = 0;
  EXPECT_EQ(cgiParseFormInput("c=1", 3), cgiParseSuccess);
  EXPECT_EQ(fakeHooks.storeBody.size(), 2u);
}

// Reading comes before capture and parsing, so a short or refused body leaves neither entries nor
// a capture. With 8 bytes announced and 7 present the result is cgiParseIO, while 3 announced out
// of 7 parses just "a=1".
TEST_F(UrlEncoded, PostBody) {
  struct Row {
    const char* name;
    std::string body;
    int length;
    cgiParseResultType result;
    size_t entries;
    size_t captures;
  } rows[] = {
      {"whole body", "a=1&b=2", 7, cgiParseSuccess, 2, 1},
      {"only the announced bytes", "a=1&b=2", 3, cgiParseSuccess, 1, 1},
      {"length 0 reads nothing", "a=1", 0, cgiParseSuccess, 0, 0},
      {"body shorter than announced", "a=1&b=2", 8, cgiParseIO, 0, 0},
      {"empty body", "", 5, cgiParseIO, 0, 0},
      {"negative length", "a=1", -1, cgiParseMemory, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Clears the captures of the row before, so the count belongs to this row alone.
    FakeHooksReset();
    pRawBody = 1;
    cgiFreeResources();
    Input(r.body);
    cgiContentLength = r.length;
    EXPECT_EQ(cgiParsePostFormInput(), r.result);
    EXPECT_EQ(List().size(), r.entries);
    EXPECT_EQ(fakeHooks.storeBody.size(), r.captures);
  }
  // Length 0 leaves the input untouched.
  Input("a=1");
  cgiContentLength = 0;
  EXPECT_EQ(cgiParsePostFormInput(), cgiParseSuccess);
  // The first character is still there to be read, so nothing was consumed.
  EXPECT_EQ(fgetc(cgiIn), 'a');
}

TEST_F(UrlEncoded, GetParsesTheQueryStringOverTheGivenLength) {
  cgiQueryString = "a=1&b=2";
  // The length comes from cgiContentLength and not from the string, so only "a=1" of the seven
  // characters is parsed.
  cgiContentLength = 3;
  EXPECT_EQ(cgiParseGetFormInput(), cgiParseSuccess);
  auto got = List();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, "1");
  cgiQueryString = "";
}

TEST_F(UrlEncoded, EntriesAppendAfterExistingOnes) {
  EXPECT_EQ(cgiParseFormInput("a=1", 3), cgiParseSuccess);
  EXPECT_EQ(cgiParseFormInput("b=2&c=3", 7), cgiParseSuccess);
  auto got = List();
  ASSERT_EQ(got.size(), 3u);
  // With one-letter names the joined string shows the order: new fields go to the end, across
  // calls and within one.
  EXPECT_EQ(got[0].name + got[1].name + got[2].name, "abc");
}

}  // namespace
