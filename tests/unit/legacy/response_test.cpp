/*
 * Checks how cookies are read from the request header and how response header lines are written.
 * The reading tests point cgiCookie at a text and call the lookup functions. The writing tests
 * capture standard output and compare it byte for byte, with cgiHeaderClock replaced so that
 * expiry dates are predictable.
 */
#include "cgic/response.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cgic/globals.h"
#include "support/output.h"

namespace {

TEST(Cookies, FindOneCookie) {
  struct Row {
    const char* header;
    const char* name;
    // Counts the terminator: "22" fits in 3 bytes, while 2 leave room for "2" and give
    // cgiFormTruncated.
    int space;
    const char* value;  // what the buffer holds afterwards ("#" untouched)
    cgiFormResultType r;
  };
  const Row rows[] = {
      {"a=1; b=22", "b", 64, "22", cgiFormSuccess},
      {"a=1; b=22", "a", 64, "1", cgiFormSuccess},
      {"a=1; b=22", "z", 64, "", cgiFormNotFound},
      {"a=1; b=22", "b", 2, "2", cgiFormTruncated},
      {"a=1; b=22", "b", 3, "22", cgiFormSuccess},
      {"a=1", "ab", 64, "", cgiFormNotFound},
      {"ab=1", "a", 64, "", cgiFormNotFound},
      {"a", "a", 64, "#", cgiFormNotFound},  // the text ends where the name does
      {" a=1", "a", 64, "", cgiFormNotFound},  // no white space skipped at the start
      {"x=1;\t a=%41+b", "a", 64, "%41+b", cgiFormSuccess},  // not decoded
      {"a=x=y;b=2", "a", 64, "x=y", cgiFormSuccess},
      {"A=1", "a", 64, "", cgiFormNotFound},
      {"", "a", 64, "", cgiFormNotFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.header) + " / " + row.name);
    cgiCookie = row.header;
    // The "#" tells a buffer left alone from one set to the empty string.
    char buf[64] = "#";
    EXPECT_EQ(cgiCookieString(row.name, buf, row.space), row.r);
    EXPECT_STREQ(buf, row.value);
  }
  cgiCookie = "a=1; b=22";
  char none[1] = {'#'};
  EXPECT_EQ(cgiCookieString("b", none, 0), cgiFormTruncated);
  EXPECT_EQ(none[0], '#') << "no room: nothing written";
}

TEST(Cookies, Integer) {
  // Static, because cgiCookie keeps pointing at the text after the test returns.
  static const std::string header = "n=42; bad=x7; long=" + std::string(300, '9');
  cgiCookie = header.c_str();
  int v = 0;
  EXPECT_EQ(cgiCookieInteger("n", &v, -1), cgiFormSuccess);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(cgiCookieInteger("bad", &v, -1), cgiFormSuccess);
  // A value that is present but not a number gives 0 with success, not the default of -1.
  EXPECT_EQ(v, 0);
  EXPECT_EQ(cgiCookieInteger("long", &v, -1), cgiFormTruncated);
  EXPECT_EQ(v, -1) << "a truncated value gives the default";
  EXPECT_EQ(cgiCookieInteger("zz", &v, -2), cgiFormNotFound);
  EXPECT_EQ(v, -2);
}

TEST(Cookies, Names) {
  struct Row {
    const char* header;
    std::vector<std::string> names;
  };
  // A name runs up to the next "=", so "flag; a=1" yields the single name "flag; a". An empty
  // name, as in "=1", is left out.
  const Row rows[] = {
      {"a=1; b=2", {"a", "b"}},
      {"a=x=y;b=2", {"a", "b"}},
      {"flag; a=1", {"flag; a"}},
      {"flag", {"flag"}},
      {"=1; b=2", {"b"}},
      {"  ", {}},
      {"", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    cgiCookie = row.header;
    char** list = nullptr;
    ASSERT_EQ(cgiCookies(&list), cgiFormSuccess);
    std::vector<std::string> got;
    // A null pointer ends the list; the names are copied before the list is freed.
    for (char** p = list; *p; ++p) got.emplace_back(*p);
    EXPECT_EQ(got, row.names);
    cgiStringArrayFree(list);
  }
}

// Has the signature of time(), so it can stand in for it as cgiHeaderClock.
time_t FixedClock(time_t* t) {
  const time_t now = 1736071200;  // Sun, 05 Jan 2025 10:00:00 UTC
  if (t) *t = now;
  return now;
}

TEST(HeaderLines, Cookies) {
  cgiHeaderClock = FixedClock;
  // A lifetime of 0 makes the expiry equal to the clock.
  EXPECT_EQ(CgiOutput([] { cgiHeaderCookieSetString("id", "a b", 0, "/", "example.org"); }),
            "Set-Cookie: id=a b; domain=example.org; expires=Sun, 05-Jan-2025 10:00:00 GMT; "
            "path=/\r\n");
  // A lifetime crossing a month and a year end.
  EXPECT_EQ(CgiOutput([] { cgiHeaderCookieSetInteger("n", -7, -5 * 86400 - 1, "/x", ""); }),
            "Set-Cookie: n=-7; domain=; expires=Tue, 31-Dec-2024 09:59:59 GMT; path=/x\r\n");
  // Put back because the clock is a global shared with other tests.
  cgiHeaderClock = time;
}

// These calls finish the header with a blank line, whereas a cookie line ends in a single CRLF so
// that more lines can follow.
TEST(HeaderLines, EndOfHeader) {
  EXPECT_EQ(CgiOutput([] { cgiHeaderLocation("http://example.org/x"); }),
            "Location: http://example.org/x\r\n\r\n");
  EXPECT_EQ(CgiOutput([] { cgiHeaderStatus(404, "Not Found"); }), "Status: 404 Not Found\r\n\r\n");
  EXPECT_EQ(CgiOutput([] { cgiHeaderContentType("text/html"); }),
            "Content-type: text/html\r\n\r\n");
}

}  // namespace
