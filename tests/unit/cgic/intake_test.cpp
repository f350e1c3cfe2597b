/*
 * Runs whole CGI requests through EntryPoint and checks how the body is routed, what cgiMain sees
 * and what is left afterwards; smaller tests call the comparison, content type, lookup, clean-up
 * and hex table code directly. The Intake fixture turns a set of variables and a body into a real
 * environment and a real stdin, and a callback in the shared fakeHooks copies the request state
 * into seen_ while cgiMain runs. The entries are gone once EntryPoint returns, so tests compare
 * the copy. Watch must come before a test sets its own fake results, because it resets all of
 * them.
 */
#include "cgic/intake.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cgic/globals.h"
#include "cgic/hooks.h"
#include "fake_hooks.h"
#include "support/form_entries.h"
#include "support/temp_dir.h"

namespace {

const char* const kVars[] = {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH"};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What cgiMain saw of the request.
struct Seen {
  std::string method, type, boundary;
  int length = 0;
  std::vector<std::pair<std::string, std::string>> entries;
  int nextByte = EOF;  // first unread byte of the body
};

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    ASSERT_FALSE(dir_.empty());
    debugname_ = dir_ + "/debug";
    // The library gets a pointer into debugname_'s own buffer, so that string must stay unchanged
    // until TearDown clears the pointer.
    debugname = debugname_.data();
    cgicTempDir = nullptr;
    pDebugcgic = 0;
    Watch();
  }
  // Resets the fakes and records what cgiMain sees.
  void Watch() {
    FakeHooksReset();
    fakeHooks.onCgiMain = [this] {
      seen_ = Seen();
      seen_.method = cgiRequestMethod;
      seen_.type = cgiContentType;
      seen_.boundary = cgiMultipartBoundary;
      seen_.length = cgiContentLength;
      for (cgiFormEntry* e = cgiFormEntryFirst; e; e = e->next) {
        // Copies, not pointers: Run expects the list to be gone once EntryPoint returns.
        seen_.entries.emplace_back(e->attr, e->value);
      }
      // Takes one byte off the input, which shows how far the library read: the body's first byte
      // means it was left alone, EOF that it was used up or empty.
      seen_.nextByte = fgetc(cgiIn);
    };
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    pDebugcgic = 0;
    debugname = nullptr;
    unlink(debugname_.c_str());
    unlink((dir_ + "/stdin").c_str());
    rmdir(dir_.c_str());
  }
  // Runs EntryPoint with the given variables (null: unset) and body.
  int Run(std::map<std::string, const char*> env, const std::string& body = "") {
    for (const auto& [k, v] : env) {
      if (v) setenv(k.c_str(), v, 1);
    }
    std::string in = dir_ + "/stdin";
    // The temporary stream closes at the end of this statement, so the body is written out before
    // stdin is reopened on it; reopening also drops the position and end-of-file state of the
    // previous run.
    std::ofstream(in, std::ios::binary) << body;
    EXPECT_NE(freopen(in.c_str(), "rb", stdin), nullptr);
    int r = EntryPoint(0, nullptr);
    for (const char* v : kVars) unsetenv(v);
    EXPECT_EQ(cgiFormEntryFirst, nullptr) << "entries left after EntryPoint";
    return r;
  }

  // Declared before dir_, whose initializer reads it: members are built in declaration order.
  TempDir tmp_{"intake"};
  std::string dir_ = tmp_.path(), debugname_;
  Seen seen_;
};

// The begins column asks whether s1 starts with s2, so an empty s2 matches any s1, while an empty
// s1 matches only an empty s2.
TEST(IntakeCompare, StrEqNcAndBeginsNc) {
  struct Row {
    const char* s1;
    const char* s2;
    int eq;
    int begins;
  } rows[] = {
      {"POST", "post", 1, 1},
      {"post", "posts", 0, 0},
      {"posts", "post", 0, 1},
      {"Multipart/Form-Data", "multipart/form-data", 1, 1},
      {"", "", 1, 1},
      {"x", "", 0, 1},
      {"", "x", 0, 0},
      {"a-b", "A_b", 0, 0},
      {"\xC9", "\xE9", 0, 0},  // no letters outside ASCII in the POSIX locale
      {"boundary=xyz", "boundary=", 0, 1},
      {"BOUNDARY=xyz", "boundary=", 0, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.s1) + " | " + r.s2);
    EXPECT_EQ(cgiStrEqNc(r.s1, r.s2), r.eq);
    EXPECT_EQ(cgiStrBeginsNc(r.s1, r.s2), r.begins);
  }
}

// A boundary ends at white space but not at a semicolon, and quotes stay part of it: boundary=abc;
// x=y gives "abc;". A parameter that merely ends in the word, such as xboundary, does not count.
// The byte A0 is no white space here, and its literal is split so that the b after it is not read
// as another hex digit.
TEST(IntakeContentType, SplitsTypeAndBoundary) {
  struct Row {
    const char* in;
    const char* type;
    const char* boundary;
  } rows[] = {
      {"multipart/form-data; boundary=abc", "multipart/form-data", "abc"},
      {"Multipart/Form-Data; BOUNDARY=abc", "Multipart/Form-Data", "abc"},
      {"multipart/form-data; charset=utf-8; boundary=abc", "multipart/form-data", "abc"},
      {"multipart/form-data; boundary=\"abc\"", "multipart/form-data", "\"abc\""},
      {"multipart/form-data; boundary=abc; x=y", "multipart/form-data", "abc;"},
      {"multipart/form-data;boundary=abc def", "multipart/form-data", "abc"},
      {"multipart/form-data; \t boundary=a\tb", "multipart/form-data", "a"},
      {"multipart/form-data", "multipart/form-data", ""},
      {"multipart/form-data; boundary=", "multipart/form-data", ""},
      {"multipart/form-data; xboundary=abc", "multipart/form-data", ""},
      {"multipart/form-data; boundary=a\xA0" "b", "multipart/form-data", "a\xA0" "b"},
      {"text/xml; charset=utf-8", "text/xml", ""},
      {"", "", ""},
      {";boundary=z", "", "z"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    char buf[1024];
    snprintf(buf, sizeof buf, "%s", r.in);
    char* boundary = nullptr;
    cgiSplitContentType(buf, &boundary);
    EXPECT_STREQ(buf, r.type);
    EXPECT_STREQ(boundary, r.boundary);
  }
}

TEST_F(Intake, ContentTypeIsCutTo1023Characters) {
  std::string longType(2000, 'x');
  // The 13 characters start at index 1020 and only "; b" fits below 1023, so the type ends at the
  // semicolon and no boundary is found.
  longType.replace(1020, 13, "; boundary=ab");  // the parameter straddles the cut
  Run({{"CONTENT_TYPE", longType.c_str()}});
  EXPECT_EQ(seen_.type, std::string(1020, 'x'));
  EXPECT_EQ(seen_.boundary, "");
  longType = std::string(2000, 'x');
  // Here the parameter fills 1000 to 1012, and the x's at 1013 to 1022 run on into the boundary:
  // ab and ten x's.
  longType.replace(1000, 13, "; boundary=ab");
  Run({{"CONTENT_TYPE", longType.c_str()}});
  EXPECT_EQ(seen_.boundary, "ab" + std::string(1023 - 1013, 'x'));
}

// Digits are read up to the first other character and only the low 32 bits are kept: 4294967306 is
// 2^32 + 10 and gives 10, while 2147483648 wraps to the lowest int. Twenty nines exceed 64 bits,
// stop at the largest signed 64-bit value and so leave 32 one bits, which is -1.
TEST_F(Intake, ContentLengthConversion) {
  struct Row {
    const char* text;
    int length;
  } rows[] = {
      {nullptr, 0}, {"", 0}, {"12", 12}, {"12abc", 12}, {"abc", 0}, {"  7", 7}, {"+5", 5},
      {"-3", -3}, {"4294967306", 10}, {"2147483648", -2147483648LL}, {"99999999999999999999", -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text ? r.text : "(unset)");
    Run({{"CONTENT_LENGTH", r.text}});
    EXPECT_EQ(seen_.length, r.length);
  }
}

// The result 42 tells cgiMain's own answer from the library's -1. nextByte shows whether the body
// was parsed: 'b' for b=2 means it was never touched. Method and type match without regard to
// case, and parameters after the type are ignored, but POSTED is no POST.
TEST_F(Intake, Routing) {
  struct Row {
    const char* name;
    const char* method;
    const char* type;
    const char* query;
    std::string body;
    int cgiMainCalls;
    int result;
    std::vector<std::pair<std::string, std::string>> entries;
    int nextByte;
  } rows[] = {
      {"no method", nullptr, nullptr, "a=1", "x", 1, 42, {}, 'x'},
      {"unknown method", "PUT", "application/x-www-form-urlencoded", "a=1", "b=2", 1, 42, {}, 'b'},
      {"method prefix is not a match", "POSTED", "application/x-www-form-urlencoded", "", "b=2",
       1, 42, {}, 'b'},
      {"post urlencoded", "Post", "Application/X-WWW-Form-Urlencoded; charset=utf-8", "q=9",
       "b=2&c=3", 1, 42, {{"b", "2"}, {"c", "3"}}, EOF},
      {"post body cut short", "POST", "application/x-www-form-urlencoded", "", "b=2", 0, -1, {},
       EOF},
      {"post text/xml left unread", "POST", "text/xml", "a=1", "<x/>", 1, 42, {}, '<'},
      {"post without a type", "POST", nullptr, "a=1", "zz", 1, 42, {}, 'z'},
      {"get parses the query string only", "get", "application/x-www-form-urlencoded", "a=1",
       "b=2", 1, 42, {{"a", "1"}}, 'b'},
      {"get with an empty query", "GET", nullptr, nullptr, "", 1, 42, {}, EOF},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Watch();
    fakeHooks.cgiMainResult = 42;
    seen_ = Seen();
    // The failing row announces more than it sends.
    std::string length = std::to_string(r.body.size() + (r.cgiMainCalls ? 0 : 5));
    EXPECT_EQ(Run({{"REQUEST_METHOD", r.method}, {"CONTENT_TYPE", r.type},
                   {"QUERY_STRING", r.query}, {"CONTENT_LENGTH", length.c_str()}},
                  r.body),
              r.result);
    EXPECT_EQ(fakeHooks.cgiMainCalls, r.cgiMainCalls);
    if (r.cgiMainCalls) {
      EXPECT_EQ(seen_.entries, r.entries);
      EXPECT_EQ(seen_.nextByte, r.nextByte);
    }
  }
}

TEST_F(Intake, BodyOfAnotherTypeKeptInAFile) {
  struct Row {
    const char* name;
    const char* method;
    const char* type;
    std::string body;
    int extra;          // bytes announced beyond the body
    bool file;          // cgiMain sees a body file holding the body
    int cgiMainCalls;
    int nextByte;       // first unread byte when cgiMain runs
  } rows[] = {
      {"json post", "POST", "application/json", "{\"a\":1}", 0, true, 1, EOF},
      {"put without a type", "PUT", nullptr, std::string("a\0b\r\n", 5), 0, true, 1, EOF},
      {"more bytes than announced", "PATCH", "text/plain", "abcdef", -2, true, 1, 'e'},
      {"text/xml stays the driver's", "POST", "Text/XML", "<x/>", 0, false, 1, '<'},
      {"url-encoded is parsed", "POST", "application/x-www-form-urlencoded", "b=2", 0, false, 1, EOF},
      {"get never reads the body", "GET", "application/json", "{}", 0, false, 1, '{'},
      {"empty body", "POST", "application/json", "", 0, false, 1, EOF},
      {"short body fails", "POST", "application/json", "{}", 5, false, 0, EOF},
  };
  // The body file's name is expected to follow this prefix directly, hence the slash at the end.
  cgicTempDir = strdup((dir_ + "/").c_str());
  pBodyFile = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Watch();
    std::string path, content;
    mode_t mode = 0;
    // Stays -1 when cgiMain never runs, which the check below tells from the 0 of a request
    // without a body file.
    int64_t length = -1;
    // Saved before the hook is replaced, so that the fixture's recorder can still run at the end
    // of the new one.
    auto base = fakeHooks.onCgiMain;
    fakeHooks.onCgiMain = [&] {
      if (cgiBodyFileName) {
        path = cgiBodyFileName;
        content = ReadFile(path);
        struct stat st;
        if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
      }
      length = cgiBodyLength;
      base();
    };
    // A negative extra announces less than is sent: abcdef with -2 gives 4, so abcd goes to the
    // file and e stays unread. With 5 extra, {} announces 7 bytes and the request fails.
    std::string announced = std::to_string(static_cast<int>(r.body.size()) + r.extra);
    int result = Run({{"REQUEST_METHOD", r.method}, {"CONTENT_TYPE", r.type},
                      {"CONTENT_LENGTH", announced.c_str()}},
                     r.body);
    EXPECT_EQ(fakeHooks.cgiMainCalls, r.cgiMainCalls);
    EXPECT_EQ(result, r.cgiMainCalls ? 0 : -1);
    if (r.cgiMainCalls) {
      EXPECT_EQ(seen_.nextByte, r.nextByte);
    }
    if (r.file) {
      std::string want = r.body.substr(0, r.body.size() + r.extra);
      EXPECT_EQ(content, want);
      EXPECT_EQ(length, static_cast<int64_t>(want.size()));
      EXPECT_EQ(mode, 0644u);
      EXPECT_EQ(path.rfind(dir_ + "/cgic", 0), 0u) << path;
      EXPECT_NE(access(path.c_str(), F_OK), 0) << "removed by cgiFreeResources";
    } else {
      EXPECT_EQ(path, "");
      EXPECT_EQ(length, r.cgiMainCalls ? 0 : -1);
    }
    EXPECT_EQ(cgiBodyFileName, nullptr);
    // Also covers the short body, where cgiMain never ran to report a path: no cgic file may
    // remain there either.
    DIR* d = opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) EXPECT_NE(strncmp(e->d_name, "cgic", 4), 0) << e->d_name;
    closedir(d);
  }
  // Switched back off so that later tests in this process keep no body files.
  pBodyFile = 0;
  free(cgicTempDir);
  cgicTempDir = nullptr;
}

TEST_F(Intake, GetLengthIsTheQueryStringLength) {
  Run({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1"}, {"CONTENT_LENGTH", "999"}});
  EXPECT_EQ(seen_.length, 3);
  EXPECT_EQ(seen_.method, "GET");
}

TEST_F(Intake, MultipartRoutingAndTheSpaceCheck) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--XyZ--\r\n";
  std::string length = std::to_string(body.size());
  fakeHooks.cgiMainResult = 7;
  EXPECT_EQ(Run({{"REQUEST_METHOD", "POST"},
                 {"CONTENT_TYPE", "multipart/form-data; boundary=XyZ"},
                 {"CONTENT_LENGTH", length.c_str()}},
                body),
            7);
  EXPECT_EQ(seen_.entries, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));

  // Refused by the space check: cgiMain still runs with the entries so far,
  // its result is dropped and the request fails.
  Watch();
  fakeHooks.cgiMainResult = 7;
  // Asked right after the first part: a is already in the list when it is refused, and b never
  // gets there.
  fakeHooks.pbTest = [](cgiFormEntry*, uint64_t) { return 1; };
  EXPECT_EQ(Run({{"REQUEST_METHOD", "POST"},
                 {"CONTENT_TYPE", "multipart/form-data; boundary=XyZ"},
                 {"CONTENT_LENGTH", length.c_str()}},
                body),
            -1);
  EXPECT_EQ(fakeHooks.cgiMainCalls, 1);
  EXPECT_EQ(seen_.entries, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));
}

TEST_F(Intake, DebugLinesOfTheLibrary) {
  pDebugcgic = 1;
  Run({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1"}});
  // The first line is 0 because the length is logged before GET replaces it with the query's 3;
  // the empty line is the missing content type.
  EXPECT_EQ(ReadFile(debugname_), "0\nGET\n\ncgiParseFormInput 0\nGetFormInput succeeded\n");

  unlink(debugname_.c_str());
  Run({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
       {"CONTENT_LENGTH", "3"}},
      "a=1");
  // The POST branch logs the type a second time without a line end, so the next message follows it
  // directly.
  EXPECT_EQ(ReadFile(debugname_),
            "3\nPOST\napplication/x-www-form-urlencoded\nPOST recognized\n"
            "application/x-www-form-urlencodedCalling PostFormInput\ncgiParseFormInput 0\n"
            "PostFormInput succeeded\n");

  unlink(debugname_.c_str());
  Run({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
       {"CONTENT_LENGTH", "9"}},
      "a=1");
  // Nine bytes are announced and three sent: the read fails before parsing, so no
  // cgiParseFormInput line appears.
  EXPECT_EQ(ReadFile(debugname_),
            "9\nPOST\napplication/x-www-form-urlencoded\nPOST recognized\n"
            "application/x-www-form-urlencodedCalling PostFormInput\nPostFormInput failed\n");

  unlink(debugname_.c_str());
  Run({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "text/%s%n%d"}});
  // The client's type must reach the log verbatim and not as a format string, where %n would write
  // to memory.
  EXPECT_EQ(ReadFile(debugname_), "0\nPOST\ntext/%s%n%d\nPOST recognized\ntext/%s%n%d");

  pDebugcgic = 0;
  unlink(debugname_.c_str());
  Run({{"REQUEST_METHOD", "GET"}});
  EXPECT_EQ(access(debugname_.c_str(), F_OK), -1);
}

TEST_F(Intake, LookupByNameIsExactAndSequential) {
  // The list is gone after EntryPoint; look it up from inside cgiMain.
  std::vector<std::string> found;
  fakeHooks.onCgiMain = [&] {
    for (cgiFormEntry* e = cgiFormEntryFindFirst("x"); e; e = cgiFormEntryFindNext()) {
      found.emplace_back(e->value);
    }
    found.push_back(cgiFormEntryFindFirst("a")->value);
    // A=3 follows a=2 in the query but is no further match, because names compare with case.
    found.push_back(cgiFormEntryFindNext() ? "more" : "none");
    found.push_back(cgiFormEntryFindFirst("X") ? "X" : "no X");
  };
  Run({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "x=1&a=2&A=3&x=4"}});
  EXPECT_EQ(found, (std::vector<std::string>{"1", "4", "2", "none", "no X"}));
  EXPECT_EQ(cgiFormEntryFindNext(), nullptr);
}

TEST_F(Intake, FreeResourcesDeletesTemporaryFiles) {
  std::string temp = dir_ + "/cgicABCDEF";
  std::ofstream(temp) << "upload";
  cgiFormEntryFirst = NewFormEntry("f", "", "a.txt", "", temp);
  // Already gone: ignored.
  AppendFormEntry(&cgiFormEntryFirst, NewFormEntry("g", "", "b.txt", "", dir_ + "/cgicMISSING"));
  cgiFreeResources();
  EXPECT_EQ(cgiFormEntryFirst, nullptr);
  EXPECT_EQ(access(temp.c_str(), F_OK), -1);
}

TEST_F(Intake, HexTableHasOnlyTheDigits) {
  cgiSetupConstants();
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // A byte that is no hex digit maps to 0, just like '0', so the table alone cannot tell a bad
    // digit from a zero.
    int want = 0;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(cgiHexValue[b], want);
  }
}

}  // namespace
