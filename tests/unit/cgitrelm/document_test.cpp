/*
 * Checks how one web request becomes the property list sent to a script server: CGI variables,
 * cookies, form fields, uploads and a text/xml body. A test sets environment variables and
 * globals, chains form entries with Entries, and calls Build, which runs cgiFormToDict and keeps
 * the tree and the list of temporary upload paths in the fixture. Str and Keys then read the tree
 * back, Keys through its XML form so that order is checked too. The inputs are process-wide, so
 * the fixture clears most of them before each test, and a test that sets others restores them
 * itself. The text/xml body is a second step, AddxmlContent, run on a tree already built.
 */
#include "cgitrelm/document.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cgic/globals.h"
#include "cgic/hooks.h"
#include "cgisocket/globals.h"
#include "cgitrelm/globals.h"
#include "platform/debug_log.h"
#include "platform/plist.h"
#include "support/form_entries.h"

namespace {

// Cleared before and after each test, since the key lists are compared exactly and a variable
// inherited from the shell would add a key. It also names variables that never reach CGI-env, such
// as CONTENT_LENGTH. A test that sets a variable not listed here would leak it into the next test.
const char* const kAllVars[] = {
    "SERVER_SOFTWARE", "SERVER_NAME", "GATEWAY_INTERFACE", "SERVER_PROTOCOL", "SERVER_PORT",
    "REQUEST_METHOD", "PATH_INFO", "PATH_TRANSLATED", "SCRIPT_NAME", "QUERY_STRING",
    "REMOTE_HOST", "REMOTE_ADDR", "AUTH_TYPE", "REMOTE_USER", "REMOTE_IDENT", "HTTP_ACCEPT",
    "HTTP_USER_AGENT", "HTTP_ACCEPT_LANGUAGE", "HTTP_ACCEPT_ENCODING", "HTTP_COOKIE", "COOKIE",
    "_COOKIE", "CONTENT_TYPE", "CONTENT_LENGTH", "HTTP_REFERER",
};

// Returns a malloc copy that the caller must release with free. A string_view need not end in NUL,
// so the terminator is written by hand into the one extra byte.
char* Dup(std::string_view s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Owns a list of form entries built the way the parsers build them.
class Entries {
 public:
  // Takes the next pointer before freeing an entry, because the entry is gone afterwards. The five
  // strings and the entry are released with free, so NewFormEntry has to allocate them to match.
  ~Entries() {
    while (head_) {
      cgiFormEntry* n = head_->next;
      for (char* s : {head_->attr, head_->value, head_->fileName, head_->contentType,
                      head_->tfileName}) {
        free(s);
      }
      free(head_);
      head_ = n;
    }
  }
  // A plain field is an entry whose file name, content type and temporary path are all empty.
  Entries& Field(std::string_view name, std::string_view value) {
    return Add(name, value, "", "", "");
  }
  // An upload carries no value. An empty type or temp is allowed and stands for a part that came
  // without one.
  Entries& File(std::string_view name, std::string_view file, std::string_view type,
                std::string_view temp) {
    return Add(name, "", file, type, temp);
  }
  cgiFormEntry* head() { return head_; }

 private:
  Entries& Add(std::string_view name, std::string_view value, std::string_view file,
               std::string_view type, std::string_view temp) {
    // The conditional picks which pointer to set: head_ for the first entry, the last entry's next
    // after that. Entries thus stay in call order, which the order checks below depend on.
    cgiFormEntry* e = NewFormEntry(name, value, file, type, temp);
    (tail_ ? tail_->next : head_) = e;
    tail_ = e;
    return *this;
  }
  cgiFormEntry* head_ = nullptr;
  cgiFormEntry* tail_ = nullptr;
};

// A node that is not a string records a failure and yields an empty string, so a comparison with
// "" cannot pass by accident.
std::string Str(PlistRef node) {
  std::string s;
  EXPECT_TRUE(PlistGetString(node, &s)) << "not a string";
  return s;
}

// Every key of a dictionary, in order, read back from its XML form.
std::vector<std::string> Keys(PlistRef dict) {
  // Only keys at depth 1 are collected, so for a dictionary holding "up", itself a dictionary with
  // "filename", the result is just "up". Names come back as they stand in the XML, so one
  // containing & or < would appear escaped.
  std::string xml;
  PlistToXml(dict, &xml);
  std::vector<std::string> keys;
  int depth = 0;
  // The search result is stored in i inside the condition, and ++i then steps past that bracket,
  // so each tag is looked at once.
  for (size_t i = 0; (i = xml.find('<', i)) != std::string::npos; ++i) {
    if (xml.compare(i, 6, "<dict>") == 0) ++depth;
    if (xml.compare(i, 7, "</dict>") == 0) --depth;
    if (depth == 1 && xml.compare(i, 5, "<key>") == 0) {
      // Five is the length of the opening key tag. With the tag at 10 and the name "up", the
      // closing tag is at 17 and the name is the 17 - 10 - 5 = 2 characters from 15.
      size_t end = xml.find("</key>", i);
      keys.push_back(xml.substr(i + 5, end - i - 5));
    }
  }
  return keys;
}

// Owns the last tree built, its path list and the input stream of a text/xml request.
class Document : public ::testing::Test {
 protected:
  // Puts the request globals back to those of a request with no body. cgiContentType must point at
  // the buffer here, because XmlRequest only fills the buffer.
  void SetUp() override {
    for (const char* v : kAllVars) unsetenv(v);
    noverspace = 0;
    rawbody.reset();
    pDebug = false;
    cgiContentTypeData[0] = '\0';
    cgiContentType = cgiContentTypeData;
    cgiContentLength = 0;
    cgiIn = nullptr;
  }
  void TearDown() override {
    PlistFree(doc_);
    if (in_) fclose(in_);
    for (const char* v : kAllVars) unsetenv(v);
  }
  // Frees the tree of the previous call, so every PlistRef taken from it is dead once Build runs
  // again; tests that build twice fetch their nodes anew. Emptying paths_ keeps it to the uploads
  // of this call.
  PlistRef Build(cgiFormEntry* head) {
    PlistFree(doc_);
    paths_.clear();
    doc_ = cgiFormToDict(head, &paths_);
    return doc_;
  }
  // A text/xml request whose input holds body and announces length.
  void XmlRequest(const char* type, const std::string& body, int length) {
    snprintf(cgiContentTypeData, sizeof cgiContentTypeData, "%s", type);
    cgiContentLength = length;
    // The stream reads straight from this buffer, so the copy lives in the fixture and must not
    // change while in_ is open.
    body_ = body;
    // fmemopen may refuse a size of zero, so an empty body would ask for a one-byte buffer
    // belonging to the stream.
    in_ = fmemopen(body_.empty() ? nullptr : body_.data(), body_.size() + (body_.empty() ? 1 : 0),
                   "r");
    cgiIn = in_;
  }

  PlistRef doc_ = nullptr;
  std::vector<std::string> paths_;
  std::string body_;
  FILE* in_ = nullptr;
};

// CGI-env is present even when no variable is set, so a script server can rely on the key.
TEST_F(Document, EmptyRequestHoldsOnlyAnEmptyCgiEnv) {
  PlistRef d = Build(nullptr);
  EXPECT_EQ(Keys(d), std::vector<std::string>{"CGI-env"});
  EXPECT_EQ(PlistDictSize(PlistDictGet(d, "CGI-env")), 0u);
  EXPECT_TRUE(paths_.empty());
}

TEST_F(Document, CgiEnvCopiesTheListedVariablesInOrder) {
  // Set ahead of SERVER_NAME on purpose: it still comes out after QUERY_STRING, which shows that
  // the order is that of the gateway's list and not of the environment.
  setenv("HTTP_ACCEPT_ENCODING", "gzip", 1);
  setenv("SERVER_NAME", "example.org", 1);
  setenv("QUERY_STRING", "a=1", 1);
  setenv("REMOTE_USER", "", 1);  // empty: left out
  setenv("CONTENT_TYPE", "text/plain", 1);
  // This one and the next two are set but must not appear in CGI-env; cookies get a dictionary of
  // their own beside it.
  setenv("CONTENT_LENGTH", "3", 1);
  setenv("HTTP_REFERER", "x", 1);
  setenv("HTTP_COOKIE", "c=1", 1);
  PlistRef env = PlistDictGet(Build(nullptr), "CGI-env");
  // The content type follows the listed variables: a script server needs it
  // to tell a text/xml body from form fields of the same names.
  EXPECT_EQ(Keys(env), (std::vector<std::string>{"SERVER_NAME", "QUERY_STRING",
                                                 "HTTP_ACCEPT_ENCODING", "CONTENT_TYPE"}));
  EXPECT_EQ(Str(PlistDictGet(env, "SERVER_NAME")), "example.org");
  EXPECT_EQ(Str(PlistDictGet(env, "CONTENT_TYPE")), "text/plain");
}

// A cookie is split at its first =, so "a=b=c" gives "a" the value "b=c". Spaces are trimmed from
// the name only, percent escapes are not decoded, and a piece without = is dropped. Whichever
// variable supplies the text, the key in the document is HTTP_COOKIE.
TEST_F(Document, Cookies) {
  struct Row {
    const char* name;
    const char* var;
    const char* text;
    std::vector<std::pair<std::string, std::string>> cookies;  // empty: no key
    bool present;
  } rows[] = {
      {"first value wins", "HTTP_COOKIE", "a=1; b=2; a=3", {{"a", "1"}, {"b", "2"}}, true},
      {"name trimmed, value not", "HTTP_COOKIE", " name = value", {{"name", " value"}}, true},
      {"value keeps = and quotes", "HTTP_COOKIE", "a=b=c;q=\"x y\"", {{"a", "b=c"}, {"q", "\"x y\""}},
       true},
      {"empty name is a key", "HTTP_COOKIE", "=x", {{"", "x"}}, true},
      {"no = gives an empty dictionary", "HTTP_COOKIE", "novalue;;", {}, true},
      {"percent escapes stay", "HTTP_COOKIE", "s=%41+b", {{"s", "%41+b"}}, true},
      {"from COOKIE", "COOKIE", "k=v", {{"k", "v"}}, true},
      {"from _COOKIE", "_COOKIE", "k=v", {{"k", "v"}}, true},
      {"latin-1 fallback", "HTTP_COOKIE", "n=caf\xE9", {{"n", "caf\xC3\xA9"}}, true},
      {"control becomes U+FFFD", "HTTP_COOKIE", "n=a\x01z", {{"n", "a\xEF\xBF\xBDz"}}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Clears all three sources, or the variable of an earlier row could be read in place of this
    // one.
    for (const char* v : {"HTTP_COOKIE", "COOKIE", "_COOKIE"}) unsetenv(v);
    setenv(r.var, r.text, 1);
    PlistRef c = PlistDictGet(Build(nullptr), "HTTP_COOKIE");
    ASSERT_EQ(PlistGetType(c), PlistType::kDict);
    // Comparing the whole key list also catches extra cookies and a wrong order, which the lookups
    // by name would miss.
    std::vector<std::string> want;
    for (const auto& [k, v] : r.cookies) {
      want.push_back(k);
      EXPECT_EQ(Str(PlistDictGet(c, k.c_str())), v);
    }
    EXPECT_EQ(Keys(c), want);
  }
}

// The sources are tried in the order HTTP_COOKIE, COOKIE, _COOKIE, and an empty one counts as
// absent. With only the empty one left there is no key at all, unlike text without any =, which
// gives an empty dictionary.
TEST_F(Document, EmptyCookieVariableIsSkipped) {
  setenv("HTTP_COOKIE", "", 1);
  setenv("COOKIE", "from=cookie", 1);
  setenv("_COOKIE", "from=underscore", 1);
  PlistRef c = PlistDictGet(Build(nullptr), "HTTP_COOKIE");
  EXPECT_EQ(Str(PlistDictGet(c, "from")), "cookie");
  unsetenv("COOKIE");
  unsetenv("_COOKIE");
  EXPECT_EQ(PlistDictGet(Build(nullptr), "HTTP_COOKIE"), nullptr);
}

// A second value turns the string into an array, and the key keeps the place of its first
// appearance: "a" stays before "b" although two of its values come later. An entry with an empty
// name is dropped, one with an empty value is kept.
TEST_F(Document, RepeatedNamesCollectAnArrayInOrder) {
  Entries e;
  e.Field("a", "1").Field("b", "x").Field("a", "2").Field("a", "3").Field("", "dropped")
      .Field("empty", "");
  PlistRef d = Build(e.head());
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"CGI-env", "a", "b", "empty"}));
  PlistRef a = PlistDictGet(d, "a");
  ASSERT_EQ(PlistArraySize(a), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Str(PlistArrayGet(a, i)), std::to_string(i + 1));
  EXPECT_EQ(Str(PlistDictGet(d, "empty")), "");
}

TEST_F(Document, UploadedFilesAndNameClashes) {
  Entries e;
  e.File("up", "photo.jpg", "image/jpeg", "/tmp/gatetemp/cgicAAAAAA")
      .File("notype", "a.bin", "", "/tmp/gatetemp/cgicBBBBBB")
      .Field("kept", "plain")
      .File("kept", "late.txt", "text/plain", "/tmp/gatetemp/cgicCCCCCC")
      .File("mixed", "first.txt", "text/plain", "/tmp/gatetemp/cgicDDDDDD")
      .Field("mixed", "second")
      .File("notemp", "empty.txt", "text/plain", "");
  PlistRef d = Build(e.head());

  PlistRef up = PlistDictGet(d, "up");
  EXPECT_EQ(Keys(up), (std::vector<std::string>{"content-type", "filename", "tfilename"}));
  EXPECT_EQ(Str(PlistDictGet(up, "content-type")), "image/jpeg");
  EXPECT_EQ(Str(PlistDictGet(up, "filename")), "photo.jpg");
  EXPECT_EQ(Str(PlistDictGet(up, "tfilename")), "/tmp/gatetemp/cgicAAAAAA");
  // An empty content type or temporary path leaves its key out instead of storing an empty string.
  EXPECT_EQ(Keys(PlistDictGet(d, "notype")), (std::vector<std::string>{"filename", "tfilename"}));
  EXPECT_EQ(Keys(PlistDictGet(d, "notemp")), (std::vector<std::string>{"content-type", "filename"}));

  // A later file does not displace a value; its file is still listed.
  EXPECT_EQ(Str(PlistDictGet(d, "kept")), "plain");
  // A later plain field joins the file dictionary in an array.
  PlistRef mixed = PlistDictGet(d, "mixed");
  ASSERT_EQ(PlistArraySize(mixed), 2u);
  EXPECT_EQ(Str(PlistDictGet(PlistArrayGet(mixed, 0), "filename")), "first.txt");
  EXPECT_EQ(Str(PlistArrayGet(mixed, 1)), "second");

  // Five files give four paths: "notemp" never had one, while the dropped "kept" upload is still
  // listed so that its file can be deleted.
  EXPECT_EQ(paths_, (std::vector<std::string>{"/tmp/gatetemp/cgicAAAAAA", "/tmp/gatetemp/cgicBBBBBB",
                                              "/tmp/gatetemp/cgicCCCCCC", "/tmp/gatetemp/cgicDDDDDD"}));
}

// Several files under one name (a multiple file input, or two inputs of one
// name) all reach the script server, in form order; every other collision
// keeps the earlier value. Every temporary path is listed for deletion.
TEST_F(Document, SeveralFilesUnderOneNameMakeAnArrayInOrder) {
  // Gives the cookie dictionary a "filename" key, as a file's dictionary has. A merge that
  // recognised earlier files by that key alone would wrongly turn it into an array.
  setenv("HTTP_COOKIE", "filename=c", 1);
  Entries e;
  e.File("many", "1.txt", "text/plain", "/w/cgic000001")
      .Field("other", "between")
      .File("many", "2.bin", "", "/w/cgic000002")
      .File("many", "3.txt", "text/plain", "/w/cgic000003")
      .File("late", "a.txt", "", "/w/cgic000004")
      .File("late", "b.txt", "", "/w/cgic000005")
      .Field("late", "plain")
      .File("late", "c.txt", "", "/w/cgic000006")
      .Field("first", "plain")
      .File("first", "d.txt", "", "/w/cgic000007")
      .File("first", "e.txt", "", "/w/cgic000008")
      .File("HTTP_COOKIE", "f.txt", "", "/w/cgic000009")
      .File("HTTP_COOKIE", "g.txt", "", "/w/cgic000010")
      .File("CGI-env", "h.txt", "", "/w/cgic000011");
  PlistRef d = Build(e.head());
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"CGI-env", "HTTP_COOKIE", "many", "other", "late",
                                               "first"}));

  // Plain values get the prefix "string ", so a field in the array cannot be mistaken for a file
  // of that name.
  auto fileNames = [](PlistRef array) {
    std::vector<std::string> names;
    for (size_t i = 0; i < PlistArraySize(array); ++i) {
      PlistRef item = PlistArrayGet(array, i);
      names.push_back(PlistGetType(item) == PlistType::kDict
                          ? Str(PlistDictGet(item, "filename"))
                          : "string " + Str(item));
    }
    return names;
  };
  PlistRef many = PlistDictGet(d, "many");
  ASSERT_EQ(PlistGetType(many), PlistType::kArray);
  EXPECT_EQ(fileNames(many), (std::vector<std::string>{"1.txt", "2.bin", "3.txt"}));
  // The middle file was sent without a type. Its dictionary lacks that key while the third has it,
  // so each item describes its own upload.
  PlistRef second = PlistArrayGet(many, 1);
  EXPECT_EQ(Keys(second), (std::vector<std::string>{"filename", "tfilename"}));
  EXPECT_EQ(Str(PlistDictGet(second, "tfilename")), "/w/cgic000002");
  EXPECT_EQ(Str(PlistDictGet(PlistArrayGet(many, 2), "content-type")), "text/plain");

  // A plain field joins the files; a file after it is dropped.
  EXPECT_EQ(fileNames(PlistDictGet(d, "late")),
            (std::vector<std::string>{"a.txt", "b.txt", "string plain"}));
  EXPECT_EQ(Str(PlistDictGet(d, "first")), "plain");
  // The document's own dictionaries keep their value, even a cookie list
  // that looks like a file's.
  PlistRef cookies = PlistDictGet(d, "HTTP_COOKIE");
  ASSERT_EQ(PlistGetType(cookies), PlistType::kDict);
  EXPECT_EQ(Keys(cookies), std::vector<std::string>{"filename"});
  ASSERT_EQ(PlistGetType(PlistDictGet(d, "CGI-env")), PlistType::kDict);

  std::vector<std::string> want;
  // Pads to two digits: 1 gives /w/cgic000001 and 11 gives /w/cgic000011. All eleven uploads are
  // expected, though only five of them are in the document.
  for (int i = 1; i <= 11; ++i) want.push_back("/w/cgic0000" + std::string(i < 10 ? "0" : "") +
                                               std::to_string(i));
  EXPECT_EQ(paths_, want);
}

// "CGI-env" and "HTTP_COOKIE" hold what the web server said, and a script
// server (the WSGI bridge builds its cookie header from "HTTP_COOKIE")
// believes them: a form field of either name, plain or file, never takes
// them, whether or not the browser sent cookies (a cross-site POST sends
// none). The upload of such a file is still deleted.
TEST_F(Document, FormFieldsNeverTakeTheRequestKeys) {
  struct Case {
    const char* name;
    const char* field;
    bool file;
    const char* cookie;  // null: no cookie header
  };
  const Case cases[] = {
      {"file HTTP_COOKIE, no cookies", "HTTP_COOKIE", true, nullptr},
      {"file HTTP_COOKIE, cookies", "HTTP_COOKIE", true, "c=1"},
      {"field HTTP_COOKIE, no cookies", "HTTP_COOKIE", false, nullptr},
      {"field HTTP_COOKIE, cookies", "HTTP_COOKIE", false, "c=1"},
      {"file CGI-env", "CGI-env", true, "c=1"},
      {"field CGI-env", "CGI-env", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One known variable, so that CGI-env has an exact content to compare and any form entry that
    // got in would show.
    setenv("SERVER_NAME", "s", 1);
    if (c.cookie) setenv("HTTP_COOKIE", c.cookie, 1);
    else unsetenv("HTTP_COOKIE");
    Entries e;
    e.Field("before", "1");
    // Both texts are shaped like a cookie pair, which is what would end up in a rebuilt cookie
    // header if the entry were accepted.
    if (c.file) e.File(c.field, "x; csrftoken=EVIL", "text/plain", "/w/cgic000001");
    else e.Field(c.field, "csrftoken=EVIL");
    // The repeat covers the path that gathers values into an array as well as the first insertion.
    // "after" shows that a refused entry does not stop the rest of the form.
    e.Field(c.field, "again").Field("after", "2");
    PlistRef d = Build(e.head());

    std::vector<std::string> keys{"CGI-env"};
    if (c.cookie) keys.push_back("HTTP_COOKIE");
    keys.insert(keys.end(), {"before", "after"});
    EXPECT_EQ(Keys(d), keys);
    PlistRef env = PlistDictGet(d, "CGI-env");
    ASSERT_EQ(PlistGetType(env), PlistType::kDict);
    EXPECT_EQ(Keys(env), std::vector<std::string>{"SERVER_NAME"});
    if (c.cookie) {
      PlistRef cookies = PlistDictGet(d, "HTTP_COOKIE");
      ASSERT_EQ(PlistGetType(cookies), PlistType::kDict);
      EXPECT_EQ(Keys(cookies), std::vector<std::string>{"c"});
      EXPECT_EQ(Str(PlistDictGet(cookies, "c")), "1");
    }
    EXPECT_EQ(paths_, c.file ? std::vector<std::string>{"/w/cgic000001"}
                             : std::vector<std::string>{});
  }
}

// The fallback for invalid UTF-8 depends on the source. Byte E9 in a CGI variable is read as
// Latin-1 and becomes C3 A9; in a form field it is read as Mac Roman and becomes C3 88.
TEST_F(Document, TextFallbacksAndControlCharacters) {
  setenv("SERVER_NAME", "caf\xE9", 1);
  setenv("HTTP_USER_AGENT", "esc\x1B[0m", 1);
  Entries e;
  e.Field("mac", "caf\xE9")                      // invalid UTF-8: Mac Roman
      .Field("utf8", "caf\xC3\xA9")
      .Field("nul", std::string("a\0b", 3))      // raw bytes as data
      .Field("bell", "x\x07")
      .Field("text", "line1\r\nline2\ttab")      // allowed controls stay text
      .Field("k\x01y", "v")
      .File("f", "evil\x02.txt", "text/\x03plain", "/tmp/x/cgicFFFFFF");
  PlistRef d = Build(e.head());
  PlistRef env = PlistDictGet(d, "CGI-env");
  EXPECT_EQ(Str(PlistDictGet(env, "SERVER_NAME")), "caf\xC3\xA9");
  EXPECT_EQ(Str(PlistDictGet(env, "HTTP_USER_AGENT")), "esc\xEF\xBF\xBD[0m");
  EXPECT_EQ(Str(PlistDictGet(d, "mac")), "caf\xC3\x88");
  EXPECT_EQ(Str(PlistDictGet(d, "utf8")), "caf\xC3\xA9");
  std::string data;
  EXPECT_TRUE(PlistGetData(PlistDictGet(d, "nul"), &data));
  EXPECT_EQ(data, std::string("a\0b", 3));
  // A control character turns a field's value into data, which keeps the bytes exactly. Variables,
  // field names, file names and content types must remain text, so there it is replaced by U+FFFD,
  // the bytes EF BF BD.
  EXPECT_TRUE(PlistGetData(PlistDictGet(d, "bell"), &data));
  EXPECT_EQ(data, "x\x07");
  EXPECT_EQ(Str(PlistDictGet(d, "text")), "line1\r\nline2\ttab");
  EXPECT_EQ(Str(PlistDictGet(d, "k\xEF\xBF\xBDy")), "v");
  PlistRef f = PlistDictGet(d, "f");
  EXPECT_EQ(Str(PlistDictGet(f, "filename")), "evil\xEF\xBF\xBD.txt");
  EXPECT_EQ(Str(PlistDictGet(f, "content-type")), "text/\xEF\xBF\xBDplain");
  EXPECT_EQ(paths_, std::vector<std::string>{"/tmp/x/cgicFFFFFF"});
}

TEST_F(Document, SerialisedDocumentKeepsCarriageReturnsAndParsesBack) {
  setenv("QUERY_STRING", "q=1&r=<&>", 1);
  Entries e;
  e.Field("area", "one\r\ntwo\rthree\n").Field("nul", std::string("\0", 1))
      .Field("amp", "<a href=\"x\">&amp;</a>");
  PlistRef d = Build(e.head());
  std::string xml;
  ASSERT_TRUE(SerializeRequestDocument(d, &xml));
  // An XML parser turns a raw carriage return, alone or before a line feed, into a line feed.
  // Written as a character reference it survives, which the comparison of "area" after parsing
  // confirms.
  EXPECT_EQ(xml.find('\r'), std::string::npos);
  EXPECT_NE(xml.find("one&#13;\ntwo&#13;three"), std::string::npos);
  // Searching backwards from position 0 can match only there, so this tests for a prefix.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  for (char c : xml) {
    unsigned char u = static_cast<unsigned char>(c);
    EXPECT_FALSE(u < 0x20 && u != '\n' && u != '\t') << "control byte " << int(u);
  }
  // A second tree, separate from doc_, which the fixture does not know about; the test frees it
  // itself.
  PlistRef back = PlistFromBytes(xml.data(), xml.size());
  ASSERT_EQ(PlistGetType(back), PlistType::kDict);
  EXPECT_EQ(Str(PlistDictGet(back, "area")), "one\r\ntwo\rthree\n");
  EXPECT_EQ(Str(PlistDictGet(back, "amp")), "<a href=\"x\">&amp;</a>");
  EXPECT_EQ(Str(PlistDictGet(PlistDictGet(back, "CGI-env"), "QUERY_STRING")), "q=1&r=<&>");
  std::string data;
  EXPECT_TRUE(PlistGetData(PlistDictGet(back, "nul"), &data));
  EXPECT_EQ(data, std::string("\0", 1));
  PlistFree(back);
}

// The type is matched without regard to case. The body is taken only when the announced length is
// positive and that many bytes arrive: 4 bytes against a length of 10 add neither key. A NUL ends
// the text, so the five bytes of that row give "ab".
TEST_F(Document, XmlRpcBody) {
  struct Row {
    const char* name;
    const char* type;
    std::string body;
    int length;
    const char* xmlrpc;  // null: neither key
  } rows[] = {
      {"whole body", "Text/XML", "<a>1</a>\r\n", 10, "<a>1</a>\r\n"},
      {"charset parameter gone", "text/xml", "<x/>", 4, "<x/>"},
      {"length 0", "text/xml", "<a>1</a>\r\n", 0, nullptr},
      {"short body", "text/xml", "<a/>", 10, nullptr},
      {"ends at NUL", "text/xml", std::string("ab\0cd", 5), 5, "ab"},
      {"latin-1 body", "text/xml", "\xE9", 1, "\xC3\xA9"},
      {"other type", "application/xml", "<x/>", 4, nullptr},
      {"negative length", "text/xml", "<x/>", -1, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    XmlRequest(r.type, r.body, r.length);
    PlistRef d = Build(nullptr);
    AddxmlContent(d);
    if (r.xmlrpc) {
      EXPECT_EQ(Keys(d), (std::vector<std::string>{"CGI-env", "xml_rpc", "command"}));
      EXPECT_EQ(Str(PlistDictGet(d, "xml_rpc")), r.xmlrpc);
      EXPECT_EQ(Str(PlistDictGet(d, "command")), "xml");
    } else {
      EXPECT_EQ(Keys(d), std::vector<std::string>{"CGI-env"});
    }
    // The next row replaces both the buffer and in_, so the stream is closed first. The null keeps
    // TearDown from closing it a second time.
    fclose(in_);
    in_ = nullptr;
  }
}

// The two keys are added independently: a form's own "command" stays, and "xml_rpc" is still
// stored beside it.
TEST_F(Document, XmlRpcDoesNotReplaceFormFields) {
  XmlRequest("text/xml", "<x/>", 4);
  Entries e;
  e.Field("command", "mine");
  PlistRef d = Build(e.head());
  AddxmlContent(d);
  EXPECT_EQ(Str(PlistDictGet(d, "command")), "mine");
  EXPECT_EQ(Str(PlistDictGet(d, "xml_rpc")), "<x/>");
}

TEST_F(Document, OverspaceAndRawBodyInCgiEnv) {
  // The process id keeps test processes running side by side from writing to one log.
  std::string log = std::string(getenv("CGIRELAY_TEST_TMP") ? getenv("CGIRELAY_TEST_TMP") : "/tmp") +
                    "/doc-debug-" + std::to_string(getpid());
  mkdir(log.substr(0, log.rfind('/')).c_str(), 0755);
  // The log is compared whole, so lines left over from an earlier run would break the match; the
  // date is switched off below for the same reason.
  unlink(log.c_str());
  debugname = Dup(log);
  pDebug = true;
  writedate = false;

  PlistRef env = PlistDictGet(Build(nullptr), "CGI-env");
  EXPECT_EQ(PlistDictGet(env, "cgiOverspace"), nullptr);
  EXPECT_EQ(PlistDictGet(env, "raw-body"), nullptr);

  noverspace = 1234;
  char body[] = "a=%41&b=caf\xE9";
  // Captures 12 bytes, the number expected in the log. The escape %41 stays as sent, and only the
  // invalid byte E9 is converted, as Latin-1. The second call neither replaces the text nor logs a
  // line.
  StoreBody(body, static_cast<int>(strlen(body)));
  char later[] = "ignored";
  StoreBody(later, 7);  // the first capture wins
  env = PlistDictGet(Build(nullptr), "CGI-env");
  int64_t over = 0;
  EXPECT_TRUE(PlistGetInt(PlistDictGet(env, "cgiOverspace"), &over));
  EXPECT_EQ(over, 1234);
  EXPECT_EQ(Str(PlistDictGet(env, "raw-body")), "a=%41&b=caf\xC3\xA9");
  EXPECT_FALSE(rawbody.has_value());  // taken over by the document

  // The build above emptied rawbody, so a new capture is accepted. An empty body still gives the
  // key with an empty string, unlike no capture at all.
  char empty[] = "";
  StoreBody(empty, 0);
  env = PlistDictGet(Build(nullptr), "CGI-env");
  EXPECT_EQ(Str(PlistDictGet(env, "raw-body")), "");

  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "rawbody 12\nrawbody 0\n");
  // Logging goes off before the name it writes to is freed. SetUp does not restore debugname, so
  // it is nulled here.
  pDebug = false;
  unlink(log.c_str());
  free(debugname);
  debugname = nullptr;
}

// "streaming" adds one key to "CGI-env", the form of streamed reply the
// gateway takes; without it the document is as before.
TEST_F(Document, StreamingOffersAStreamedReply) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    pStreaming = on;
    PlistRef env = PlistDictGet(Build(nullptr), "CGI-env");
    // Reset at once, because SetUp leaves this setting alone and later tests expect a CGI-env
    // without the extra key.
    pStreaming = false;
    int64_t form = 0;
    // With the setting off the key is absent, the read fails and form keeps its 0; with it on the
    // value is 1.
    EXPECT_EQ(PlistGetInt(PlistDictGet(env, "reply-stream"), &form), on);
    EXPECT_EQ(PlistDictSize(env), on ? 1u : 0u);
    EXPECT_EQ(form, on ? 1 : 0);
  }
}

}  // namespace
