// The multipart parser against bodies read from real FILE streams, each case
// whole and again with the read size lowered so that buffer refills fall at
// every offset of the delimiters and headers.
#include "cgic/multipart.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cgic/globals.h"
#include "cgic/hooks.h"
#include "fake_hooks.h"
#include "support/multipart_model.h"
#include "support/temp_dir.h"

namespace {

struct Entry {
  std::string attr;
  std::string value;  // memory value, or the temporary file's content
  std::string fileName;
  std::string contentType;
  bool inFile = false;
};

bool operator==(const Entry& a, const Entry& b) {
  return a.attr == b.attr && a.value == b.value && a.fileName == b.fileName &&
         a.contentType == b.contentType && a.inFile == b.inFile;
}

std::ostream& operator<<(std::ostream& o, const Entry& e) {
  return o << "{" << e.attr << ", " << testing::PrintToString(e.value) << ", file=" << e.fileName
           << ", type=" << e.contentType << ", inFile=" << e.inFile << "}";
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> DirFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

class MultipartParse : public testing::Test {
 protected:
  void SetUp() override {
    FakeHooksReset();
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path() + "/";
    tempDir_ = strdup(dir_.c_str());
    cgicTempDir = tempDir_;
    cgiFormEntryFirst = nullptr;
    cgiMultipartReadSize = 128 * 1024;
  }

  void TearDown() override {
    FreeEntries();
    if (cgiIn != nullptr) fclose(cgiIn);
    cgiIn = nullptr;
    for (const auto& f : DirFiles(dir_)) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
    cgicTempDir = nullptr;
    free(tempDir_);
    cgiMultipartReadSize = 128 * 1024;
  }

  // Sets the request globals for a body read from a temporary file (seekable,
  // so the position after the parse tells what was consumed).
  void Open(const std::string& bytes, const std::string& boundary, int contentLength) {
    if (cgiIn != nullptr) fclose(cgiIn);
    cgiIn = tmpfile();
    ASSERT_NE(cgiIn, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), cgiIn);
    rewind(cgiIn);
    SetBoundary(boundary);
    cgiContentLength = contentLength;
  }

  void SetBoundary(const std::string& boundary) {
    snprintf(cgiContentTypeData, sizeof cgiContentTypeData, "multipart/form-data");
    boundary_ = boundary;
    cgiMultipartBoundary = boundary_.data();
  }

  // The entries as a reader sees them; file parts must be 0644 files in the
  // work directory.
  std::vector<Entry> Entries() {
    std::vector<Entry> out;
    for (cgiFormEntry* e = cgiFormEntryFirst; e != nullptr; e = e->next) {
      Entry x{e->attr, "", e->fileName, e->contentType, e->tfileName[0] != '\0'};
      if (x.inFile) {
        EXPECT_STREQ(e->value, "");
        std::string path = e->tfileName;
        EXPECT_EQ(path.rfind(dir_ + "cgic", 0), 0u) << path;
        EXPECT_EQ(path.size(), dir_.size() + 10) << path;
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        x.value = Slurp(path);
      } else {
        x.value.assign(e->value, static_cast<size_t>(e->valueLength));
        EXPECT_EQ(e->value[e->valueLength], '\0');
      }
      EXPECT_EQ(static_cast<size_t>(e->valueLength), x.value.size()) << e->attr;
      out.push_back(x);
    }
    return out;
  }

  void FreeEntries() {
    for (cgiFormEntry* e = cgiFormEntryFirst; e != nullptr;) {
      cgiFormEntry* next = e->next;
      if (e->tfileName[0] != '\0') unlink(e->tfileName);
      cgiFreeEntry(e);
      e = next;
    }
    cgiFormEntryFirst = nullptr;
  }

  TempDir tmp_{"multipart"};
  std::string dir_;
  char* tempDir_ = nullptr;
  std::string boundary_;
};

const std::string kDisp = "Content-Disposition: form-data; ";

// A body from lines, each ended by CR LF.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

struct Case {
  const char* name;
  std::string boundary;
  std::string body;
  cgiParseResultType result;
  std::vector<Entry> entries;
  long consumed = -1;      // stream position afterwards; -1: the whole body
  int contentLength = -1;  // -1: the body's size
};

std::vector<Case> Cases() {
  std::vector<Case> c;
  c.push_back({"one field", "B",
               Lines({"--B", kDisp + "name=a", "", "hello", "--B--"}),
               cgiParseSuccess,
               {{"a", "hello", "", "", false}}});
  // Nothing after the closing "--" is consumed, not even its line end.
  c.back().consumed = static_cast<long>(c.back().body.size()) - 2;

  c.push_back({"file part with content type parameters", "B",
               Lines({"--B", kDisp + "name=\"f\"; filename=\"x.txt\"",
                      "Content-Type: text/plain; charset=utf-8", "", "line1\r\nline2", "--B--"}),
               cgiParseSuccess,
               {{"f", "line1\r\nline2", "x.txt", "text/plain", true}}});
  c.back().consumed = static_cast<long>(c.back().body.size()) - 2;

  c.push_back({"empty filename stays in memory", "B",
               Lines({"--B", kDisp + "name=f; filename=\"\"",
                      "Content-Type: application/octet-stream", "", "", "--B--"}),
               cgiParseSuccess,
               {{"f", "", "", "application/octet-stream", false}}});
  c.back().consumed = static_cast<long>(c.back().body.size()) - 2;

  c.push_back({"unfinished delimiters inside content", "BOUND",
               Lines({"preamble --BOUN-ish", "--BOUND", kDisp + "name=a", "",
                      "x\r\n--BOUx\r\n-\r\n--BOUN\r\n\r\r\n-", "--BOUND", kDisp + "name=b", "",
                      "--BOUND", "--BOUND--"}),
               cgiParseSuccess,
               {{"a", "x\r\n--BOUx\r\n-\r\n--BOUN\r\n\r\r\n-", "", "", false},
                {"b", "--BOUND", "", "", false}}});
  c.back().consumed = static_cast<long>(c.back().body.size()) - 2;

  // The failed match "--a-" restarts at its second "-": the delimiter that
  // begins inside it is found (bytes put back are re-read in their order).
  c.push_back({"first delimiter overlapping a failed match", "a-b",
               "--a--a-b\r\n" + kDisp + "name=x\r\n\r\nv\r\n--a-b--", cgiParseSuccess,
               {{"x", "v", "", "", false}}});

  c.push_back({"full delimiter ends the part whatever follows", "B",
               "--B\r\n" + kDisp + "name=a\r\n\r\n12\r\n--Bxy" + kDisp +
                   "name=b\r\n\r\n34\r\n--B--",
               cgiParseSuccess,
               {{"a", "12", "", "", false}, {"b", "34", "", "", false}}});

  c.push_back({"two bytes other than CR LF after a delimiter are dropped", "B",
               "--B  " + kDisp + "name=a\r\n\r\nv\r\n--B--", cgiParseSuccess,
               {{"a", "v", "", "", false}}});

  // An empty header value ends at its own line end: neither the next header
  // line nor the empty line that ends the headers is taken as its value.
  c.push_back({"empty header value ends at its own line end", "B",
               Lines({"--B", "X-Empty:", kDisp + "name=a", "", "v", "--B",
                      kDisp + "name=f; filename=x.txt", "Content-Type:", "", "data", "--B",
                      kDisp + "name=b", "Content-Type: \t", "", "w", "--B",
                      kDisp + "name=c", "Content-Type:\nX-Bare-LF:", "", "y", "--B--"}),
               cgiParseSuccess,
               {{"a", "v", "", "", false},
                {"f", "data", "x.txt", "", true},
                {"b", "w", "", "", false},
                {"c", "y", "", "", false}}});
  c.back().consumed = static_cast<long>(c.back().body.size()) - 2;

  c.push_back({"part that is not form-data is read on as headers", "B",
               Lines({"--B", "Content-Disposition: attachment; name=a", "",
                      kDisp + "name=b", "", "zz", "--B--"}),
               cgiParseSuccess,
               {{"b", "zz", "", "", false}}});
  c.back().consumed = static_cast<long>(c.back().body.size()) - 2;

  c.push_back({"colons never reach a header value", "B",
               Lines({"--B", kDisp + "name=\"a: b\"; filename=\"C:\\dir\\x.txt\"", "", "data",
                      "--B--"}),
               cgiParseSuccess,
               {{"ab", "data", "C\\dir\\x.txt", "", true}}});
  c.back().consumed = static_cast<long>(c.back().body.size()) - 2;

  c.push_back({"extra parameter and header name case", "B",
               Lines({"--B", "  content-DISPOSITION : FORM-DATA; NAME=a; size=10; FileName=x",
                      "", "v", "--B--"}),
               cgiParseSuccess,
               {{"a", "v", "x", "", true}}});
  c.back().consumed = static_cast<long>(c.back().body.size()) - 2;

  c.push_back({"filename* ends the parameter scan", "B",
               Lines({"--B", kDisp + "name=a; filename*=UTF-8''y.txt; filename=\"x.txt\"", "",
                      "v", "--B--"}),
               cgiParseSuccess,
               {{"a", "v", "", "", false}}});
  c.back().consumed = static_cast<long>(c.back().body.size()) - 2;

  c.push_back({"unquoted value keeps trailing whitespace, quoted value ends at the quote", "B",
               Lines({"--B", kDisp + "name=a  ; filename=\"q\"tail", "", "v", "--B--"}),
               cgiParseSuccess,
               {{"a  ", "v", "q", "", true}}});
  c.back().consumed = static_cast<long>(c.back().body.size()) - 2;

  c.push_back({"bare line feeds end header lines", "B",
               "--B\r\n" + kDisp + "name=a\n\nv\r\n--B--", cgiParseSuccess,
               {{"a", "v", "", "", false}}});

  c.push_back({"content with NUL bytes", "B",
               "--B\r\n" + kDisp + "name=a\r\n\r\n" + std::string("x\0y\0", 4) + "\r\n--B--",
               cgiParseSuccess,
               {{"a", std::string("x\0y\0", 4), "", "", false}}});

  c.push_back({"no closing dashes: ends after the last delimiter", "B",
               Lines({"--B", kDisp + "name=a", "", "v", "--B"}), cgiParseSuccess,
               {{"a", "v", "", "", false}}});

  c.push_back({"one byte after the last delimiter", "B",
               Lines({"--B", kDisp + "name=a", "", "v", "--B"}) + "X", cgiParseSuccess,
               {{"a", "v", "", "", false}}});

  c.push_back({"body cut inside content", "B",
               Lines({"--B", kDisp + "name=a", "", "v", "--B", kDisp + "name=f; filename=g", "",
                      "partial\r\n--"}),
               cgiParseIO,
               {{"a", "v", "", "", false}}});

  c.push_back({"fewer than two bytes after a closing delimiter", "B",
               Lines({"--B", kDisp + "name=a", "", "v"}) + "--B-", cgiParseIO, {}});

  c.push_back({"CONTENT_LENGTH cuts the body: nothing past it is read", "B",
               Lines({"--B", kDisp + "name=a", "", "value", "--B--"}), cgiParseIO, {}});
  c.back().contentLength = static_cast<int>(c.back().body.size()) - 11;

  c.push_back({"CONTENT_LENGTH ends where a part would begin", "B",
               Lines({"--B", kDisp + "name=a", "", "value", "--B", "more bytes"}),
               cgiParseSuccess,
               {{"a", "value", "", "", false}}});
  c.back().contentLength = static_cast<int>(c.back().body.size()) - 11;

  // The cut header line is not used: no form-data part, nothing to fail.
  c.push_back({"body ends inside a header line", "B",
               "--B\r\n" + kDisp + "name=a", cgiParseSuccess, {}});

  c.push_back({"body ends after the header block", "B",
               Lines({"--B", kDisp + "name=a", ""}), cgiParseIO, {}});

  c.push_back({"no delimiter at all", "B", "just some text\r\n--C--\r\n", cgiParseSuccess, {}});

  c.push_back({"first delimiter without the two bytes after it", "B", "--B\r", cgiParseSuccess,
               {}});

  c.push_back({"closing delimiter right away", "B", "--B--\r\nafter", cgiParseSuccess, {}});
  c.back().consumed = 5;

  c.push_back({"missing boundary: delimiter lines are plain dashes", "",
               Lines({"--", kDisp + "name=a", "", "v", "----"}), cgiParseSuccess,
               {{"a", "v", "", "", false}}});
  c.back().consumed = static_cast<long>(c.back().body.size()) - 2;

  c.push_back({"header items are cut at 1023 bytes", "B",
               Lines({"--B", kDisp + "name=" + std::string(1500, 'n'), "", "v", "--B--"}),
               cgiParseSuccess,
               // The header line's value is cut first: 1023 bytes after the colon.
               {{std::string(1023 - (kDisp.size() - 21) - 5, 'n'), "v", "", "", false}}});
  c.back().consumed = static_cast<long>(c.back().body.size()) - 2;

  c.push_back({"negative CONTENT_LENGTH reads nothing", "B",
               Lines({"--B", kDisp + "name=a", "", "v", "--B--"}), cgiParseSuccess, {}});
  c.back().contentLength = -5;
  c.back().consumed = 0;
  return c;
}

TEST_F(MultipartParse, CasesWholeAndAtEveryReadSize) {
  for (const Case& k : Cases()) {
    int cl = k.contentLength >= 0 || k.contentLength < -1
                 ? k.contentLength
                 : static_cast<int>(k.body.size());
    long consumed = k.consumed >= 0 ? k.consumed : std::max(cl, 0);
    {
      // The byte-at-a-time model used below must itself read these cases right.
      SCOPED_TRACE(std::string(k.name) + ", model");
      mpmodel::Outcome m = mpmodel::Parse(k.body + "TRAILING", cl, k.boundary, nullptr);
      EXPECT_EQ(static_cast<int>(m.result), static_cast<int>(k.result));
      EXPECT_EQ(m.consumed, consumed);
      std::vector<Entry> got;
      for (const auto& p : m.entries) {
        got.push_back({p.attr, p.value, p.fileName, p.contentType, p.inFile});
      }
      EXPECT_EQ(got, k.entries);
    }
    std::vector<size_t> sizes = {128 * 1024};
    for (size_t n = 1; n <= k.body.size() + 1 && n <= 80; ++n) sizes.push_back(n);
    for (size_t size : sizes) {
      SCOPED_TRACE(std::string(k.name) + ", read size " + std::to_string(size));
      cgiMultipartReadSize = size;
      FakeHooksReset();
      // Bytes past the declared length are there to be (not) read.
      Open(k.body + "TRAILING", k.boundary, cl);
      EXPECT_EQ(cgiParsePostMultipartInput(), k.result);
      EXPECT_EQ(ftell(cgiIn), consumed);
      EXPECT_EQ(Entries(), k.entries);
      size_t files = 0;
      for (const Entry& e : k.entries) files += e.inFile;
      // A failing part's temporary file is gone; the others are the entries'.
      EXPECT_EQ(DirFiles(dir_).size(), files);
      EXPECT_EQ(fakeHooks.testedNames.size(), k.entries.size());
      FreeEntries();
      if (HasFailure()) return;
    }
  }
}

// Bodies assembled at random from the pieces that matter to the parser
// (delimiters whole and cut short, dash runs, line ends, header syntax),
// parsed whole and with small reads, must give what the byte-at-a-time model
// gives: the same result, entries, file contents, hook calls and bytes used.
TEST_F(MultipartParse, AgreesWithTheByteAtATimeModel) {
  std::mt19937 rng(20261216);
  const std::vector<std::string> boundaries = {"B", "a-b", "-x", "--", "", "ab-ab", "xy\rz"};
  for (int round = 0; round < 3000; ++round) {
    std::string boundary = boundaries[rng() % boundaries.size()];
    const std::string delim = "\r\n--" + boundary;
    std::vector<std::string> pieces = {
        "--" + boundary + "\r\n", delim + "\r\n", delim + "--", delim + "-", delim + "  ",
        delim.substr(0, 1 + rng() % delim.size()), "--" + boundary.substr(0, rng() % 3),
        "Content-Disposition: form-data; name=", "content-disposition:form-data;name=\"s\"",
        "; filename=\"f.txt\"", "; filename=", "Content-Type: text/x; a=b", "X-Empty:",
        "\r\n", "\r\n\r\n", "\r", "\n", "-", "--", ":", ";", "=", "\"", " ", "\t",
        std::string(1, '\0'), "stop", "val", "C:\\d\\x"};
    std::string body;
    // Mostly well-formed parts, with noise in between.
    if (rng() % 4 != 0) body += "--" + boundary + "\r\n";
    int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      if (rng() % 3 == 0) {
        body += "Content-Disposition: form-data; name=" +
                std::string(rng() % 5 == 0 ? "stop" : "p" + std::to_string(i)) +
                (rng() % 2 ? "; filename=\"f" + std::to_string(i) + "\"" : "") + "\r\n\r\n";
      }
      body += pieces[rng() % pieces.size()];
      if (rng() % 4 == 0) body += delim + "\r\n";
    }
    if (rng() % 2) body += delim + "--\r\n";
    long cl = static_cast<long>(body.size());
    switch (rng() % 4) {
      case 0: cl = static_cast<long>(rng() % (body.size() + 1)); break;
      case 1: cl += static_cast<long>(rng() % 8); break;
      default: break;
    }
    std::string input = body + "after";
    mpmodel::Outcome want = mpmodel::Parse(input, cl, boundary, [](const mpmodel::Part& p) {
      return p.attr == "stop" && !p.inFile ? 3 : 0;
    });
    std::vector<Entry> wantEntries;
    for (const auto& p : want.entries) {
      wantEntries.push_back({p.attr, p.value, p.fileName, p.contentType, p.inFile});
    }
    for (size_t size : {size_t{128 * 1024}, size_t{1 + rng() % 9}}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", read size " + std::to_string(size) +
                   ", boundary " + testing::PrintToString(boundary) + ", length " +
                   std::to_string(cl) + ", body " + testing::PrintToString(body));
      cgiMultipartReadSize = size;
      FakeHooksReset();
      fakeHooks.pbTest = [](cgiFormEntry* e, uint64_t) {
        return strcmp(e->attr, "stop") == 0 && e->tfileName[0] == '\0' ? 3 : 0;
      };
      Open(input, boundary, static_cast<int>(cl));
      EXPECT_EQ(static_cast<int>(cgiParsePostMultipartInput()), static_cast<int>(want.result));
      EXPECT_EQ(ftell(cgiIn), want.consumed);
      EXPECT_EQ(Entries(), wantEntries);
      EXPECT_EQ(fakeHooks.testedNames, want.tested);
      std::vector<std::string> added;
      for (const auto& a : fakeHooks.addFile) added.push_back(a.first);
      EXPECT_EQ(added, want.addFile);
      size_t files = 0;
      for (const Entry& e : wantEntries) files += e.inFile;
      EXPECT_EQ(DirFiles(dir_).size(), files);
      FreeEntries();
      if (HasFailure()) return;
    }
  }
}

TEST_F(MultipartParse, ZeroLengthReadsNothingAndCallsNoHook) {
  pRawBody = 1;
  Open("--B\r\n", "B", 0);
  EXPECT_EQ(cgiParsePostMultipartInput(), cgiParseSuccess);
  EXPECT_EQ(ftell(cgiIn), 0);
  EXPECT_TRUE(fakeHooks.storeBody2.empty());
  EXPECT_TRUE(fakeHooks.testedNames.empty());
}

// Random content full of CR LF and dash runs and near-delimiters, through
// a file part and a memory part, with the reads split in odd sizes.
TEST_F(MultipartParse, LargeContentSurvivesIntact) {
  std::mt19937 rng(7);
  const std::string boundary = "----WebKitFormBoundaryQ1w2E3r4";
  std::string content;
  const char* pieces[] = {"\r\n", "--", "\r\n--", "\r\n------WebKitFormBoundaryQ1w2E3rX", "-",
                          "\r"};
  while (content.size() < 3 * 1000 * 1000) {
    if (rng() % 4 == 0) {
      content += pieces[rng() % 6];
    } else {
      content.push_back(static_cast<char>(rng()));
    }
  }
  std::string body = "--" + boundary + "\r\n" + kDisp + "name=f; filename=big.bin\r\n\r\n" +
                     content + "\r\n--" + boundary + "\r\n" + kDisp + "name=m\r\n\r\n" +
                     content.substr(0, 300000) + "\r\n--" + boundary + "--\r\n";
  for (size_t size : {size_t{128 * 1024}, size_t{4093}, size_t{1}}) {
    SCOPED_TRACE(size);
    cgiMultipartReadSize = size;
    Open(body, boundary, static_cast<int>(body.size()));
    ASSERT_EQ(cgiParsePostMultipartInput(), cgiParseSuccess);
    std::vector<Entry> got = Entries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].value == content);
    EXPECT_TRUE(got[1].value == content.substr(0, 300000));
    FreeEntries();
  }
}

TEST_F(MultipartParse, HooksSeeFilesBeforeTheirContentAndEveryEntryAfter) {
  std::string body = Lines({"--B", kDisp + "name=Progressbar", "", "42", "--B",
                            kDisp + "name=f; filename=a.txt", "", "abc", "--B",
                            kDisp + "name=g; filename=b.txt", "", "de", "--B--"});
  Open(body, "B", static_cast<int>(body.size()));
  std::vector<uint64_t> lengths;
  fakeHooks.pbTest = [&](cgiFormEntry*, uint64_t len) {
    lengths.push_back(len);
    return 0;
  };
  ASSERT_EQ(cgiParsePostMultipartInput(), cgiParseSuccess);
  ASSERT_EQ(fakeHooks.addFile.size(), 2u);
  EXPECT_EQ(fakeHooks.addFile[0].first, "a.txt");
  EXPECT_EQ(fakeHooks.addFile[0].second, cgiFormEntryFirst->next->tfileName);
  EXPECT_EQ(fakeHooks.addFile[1].first, "b.txt");
  EXPECT_EQ(fakeHooks.testedNames, (std::vector<std::string>{"Progressbar", "f", "g"}));
  EXPECT_EQ(lengths, (std::vector<uint64_t>(3, body.size())));
}

TEST_F(MultipartParse, RefusedEntryStopsTheParseAndDropsItsFile) {
  std::string body = Lines({"--B", kDisp + "name=f; filename=a.txt", "", "abc", "--B",
                            kDisp + "name=g; filename=b.txt", "", "de", "--B",
                            kDisp + "name=h", "", "never read", "--B--"});
  Open(body, "B", static_cast<int>(body.size()));
  fakeHooks.pbTest = [](cgiFormEntry* e, uint64_t) { return strcmp(e->attr, "g") == 0 ? 3 : 0; };
  ASSERT_EQ(cgiParsePostMultipartInput(), cgiParseOverflow);
  ASSERT_NE(cgiFormEntryFirst, nullptr);
  cgiFormEntry* g = cgiFormEntryFirst->next;
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->attr, "g");
  EXPECT_EQ(g->next, nullptr);
  EXPECT_EQ(access(g->tfileName, F_OK), -1);                 // refused file deleted
  EXPECT_EQ(Slurp(cgiFormEntryFirst->tfileName), "abc");    // earlier file kept
  EXPECT_EQ(ftell(cgiIn), static_cast<long>(body.find("--B\r\nContent-Disposition: form-data; name=h")) + 5);
}

TEST_F(MultipartParse, PartBeyondTheFieldLimitIsRefusedBeforeItsContent) {
  std::string body = Lines({"--B", kDisp + "name=a", "", "1", "--B", kDisp + "name=b", "", "2",
                            "--B", kDisp + "name=f; filename=a.txt", "", "never read", "--B--"});
  struct Row {
    int limit;
    cgiParseResultType result;
    size_t entries;
  } rows[] = {{2, cgiParseTooManyFields, 2}, {3, cgiParseSuccess, 3}, {0, cgiParseSuccess, 3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.limit);
    FakeHooksReset();
    FreeEntries();
    cgiFormEntryLimit = r.limit;
    Open(body, "B", static_cast<int>(body.size()));
    EXPECT_EQ(cgiParsePostMultipartInput(), r.result);
    EXPECT_EQ(Entries().size(), r.entries);
    EXPECT_EQ(fakeHooks.addFile.size(), r.entries - 2);  // no file made for a refused part
    EXPECT_EQ(DirFiles(dir_).size(), r.entries - 2);
  }
  cgiFormEntryLimit = 0;
}

TEST_F(MultipartParse, RawBodyCaptureSeesTheWholeBodyFirst) {
  pRawBody = 1;
  std::string body = Lines({"--B", kDisp + "name=a", "", "v", "--B--"});
  Open(body + "junk", "B", static_cast<int>(body.size()));
  ASSERT_EQ(cgiParsePostMultipartInput(), cgiParseSuccess);
  EXPECT_EQ(fakeHooks.storeBody2, (std::vector<std::string>{body}));
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"a", "v", "", "", false}}));
}

// Input that cannot be rewound: bytes taken before the parse are replayed
// first and count towards CONTENT_LENGTH; nothing past it is taken from the
// pipe.
TEST_F(MultipartParse, ReplayedBytesComeFirstFromAPipe) {
  // Ends at the closing "--": nothing can be read ahead within the length.
  std::string body = Lines({"--B", kDisp + "name=a", "", "hello", "--B", kDisp + "name=b", "",
                            "world"}) + "--B--";
  for (size_t split : {size_t{0}, size_t{1}, size_t{7}, size_t{30}, body.size()}) {
    for (size_t size : {size_t{3}, size_t{128 * 1024}}) {
      SCOPED_TRACE("split " + std::to_string(split) + " read size " + std::to_string(size));
      cgiMultipartReadSize = size;
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      std::string rest = body.substr(split) + "NEXT";
      ASSERT_EQ(write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
      close(fds[1]);
      if (cgiIn != nullptr) fclose(cgiIn);
      cgiIn = fdopen(fds[0], "rb");
      SetBoundary("B");
      cgiContentLength = static_cast<int>(body.size());
      cgiReplayBodyInput(body.data(), split);
      ASSERT_EQ(cgiParsePostMultipartInput(), cgiParseSuccess);
      EXPECT_EQ(Entries(),
                (std::vector<Entry>{{"a", "hello", "", "", false}, {"b", "world", "", "", false}}));
      char tail[16] = {};
      EXPECT_EQ(fread(tail, 1, sizeof tail, cgiIn), 4u);
      EXPECT_STREQ(tail, "NEXT");
      FreeEntries();
    }
  }
}

// An upload that arrives slowly through a pipe reaches the hooks as it
// arrives: the "Progressbar" field is tested while the file part is still
// on its way, not once a whole read buffer has filled. The writer holds the
// rest of the body back until that happens (or gives up after a while, and
// the test fails).
TEST_F(MultipartParse, SlowPipeReachesTheHooksAsTheBytesArrive) {
  std::string head = Lines({"--B", kDisp + "name=Progressbar", "", "42", "--B",
                            kDisp + "name=f; filename=a.bin", "", "first bytes"});
  std::string rest = std::string(1000, 'x') + "\r\n--B--";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  cgiIn = fdopen(fds[0], "rb");
  SetBoundary("B");
  cgiContentLength = static_cast<int>(head.size() + rest.size());
  std::mutex m;
  std::condition_variable cv;
  bool tested = false;
  fakeHooks.pbTest = [&](cgiFormEntry* e, uint64_t) {
    if (strcmp(e->attr, "Progressbar") == 0) {
      std::lock_guard<std::mutex> l(m);
      tested = true;
      cv.notify_all();
    }
    return 0;
  };
  bool early = false;
  std::thread writer([&] {
    ssize_t w = write(fds[1], head.data(), head.size());
    (void)w;
    {
      std::unique_lock<std::mutex> l(m);
      early = cv.wait_for(l, std::chrono::seconds(20), [&] { return tested; });
    }
    w = write(fds[1], rest.data(), rest.size());
    (void)w;
    close(fds[1]);
  });
  EXPECT_EQ(cgiParsePostMultipartInput(), cgiParseSuccess);
  writer.join();
  EXPECT_TRUE(early) << "the field was tested only after the whole body had arrived";
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"Progressbar", "42", "", "", false},
                                           {"f", "first bytes\r\n" + rest.substr(0, 1000), "a.bin",
                                            "", true}}));
}

// A slow upload reaches its temporary file as it arrives too: what has come
// (but for the few bytes that could still start a delimiter) is in the file
// while the parse waits for more, not held back in a write buffer until a
// block of it has filled. The writer holds the rest of the body back until
// the file shows those bytes (or gives up after a while, and the test fails).
TEST_F(MultipartParse, SlowPipeReachesTheFileAsTheBytesArrive) {
  const std::string content(3000, 'x');
  std::string head = Lines({"--B", kDisp + "name=f; filename=a.bin", ""}) + content;
  std::string rest = "\r\n--B--";
  // "\r\n--B" is 5 bytes: the last 4 of what has come may start one.
  const off_t expected = static_cast<off_t>(content.size() - 4);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  cgiIn = fdopen(fds[0], "rb");
  SetBoundary("B");
  cgiContentLength = static_cast<int>(head.size() + rest.size());
  off_t seen = -1;
  std::thread writer([&] {
    ssize_t w = write(fds[1], head.data(), head.size());
    (void)w;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen < expected && std::chrono::steady_clock::now() < deadline) {
      for (const auto& f : DirFiles(dir_)) {
        struct stat st;
        if (stat((dir_ + f).c_str(), &st) == 0) seen = st.st_size;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    w = write(fds[1], rest.data(), rest.size());
    (void)w;
    close(fds[1]);
  });
  EXPECT_EQ(cgiParsePostMultipartInput(), cgiParseSuccess);
  writer.join();
  EXPECT_EQ(seen, expected) << "the file held back what had arrived";
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"f", content, "a.bin", "", true}}));
}

TEST_F(MultipartParse, TemporaryFileNotCreatedFailsWithIO) {
  std::string body = Lines({"--B", kDisp + "name=a", "", "v", "--B",
                            kDisp + "name=f; filename=x", "", "data", "--B--"});
  std::string missing = dir_ + "missing/";
  cgicTempDir = missing.data();
  Open(body, "B", static_cast<int>(body.size()));
  EXPECT_EQ(cgiParsePostMultipartInput(), cgiParseIO);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"a", "v", "", "", false}}));
  EXPECT_TRUE(fakeHooks.addFile.empty());
  cgicTempDir = tempDir_;
}

// A file part whose data does not fit on the disk must not pass as a
// complete upload.
TEST_F(MultipartParse, WriteFailureFailsThePartAndRemovesItsFile) {
  // A full disk, as the process sees it: a file size limit.
  std::string body = Lines({"--B", kDisp + "name=f; filename=x", "", std::string(300000, 'x'),
                            "--B--"});
  Open(body, "B", static_cast<int>(body.size()));
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 100000;
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  cgiParseResultType r = cgiParsePostMultipartInput();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(r, cgiParseIO);
  EXPECT_EQ(cgiFormEntryFirst, nullptr);
  EXPECT_TRUE(DirFiles(dir_).empty());
}

#if defined(__SANITIZE_ADDRESS__)
#define MULTIPART_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MULTIPART_TEST_ASAN 1
#endif
#endif

// A memory part that outgrows the memory the process may have fails the
// parse with cgiParseMemory; the entries before it, and their files, stay.
// Run in a child whose address space is capped a little above what it uses.
TEST_F(MultipartParse, MemoryPartThatCannotGrowFailsWithMemory) {
#ifdef MULTIPART_TEST_ASAN
  GTEST_SKIP() << "the address sanitizer reserves more address space than the cap";
#endif
  std::string head = Lines({"--B", kDisp + "name=a", "", "v", "--B", kDisp + "name=f; filename=x",
                            "", "file data", "--B", kDisp + "name=m", ""});
  std::string tail = "\r\n--B--";
  const off_t zeros = 96 << 20;  // a hole: no disk, read back as NUL bytes
  Open(head, "B", 0);
  ASSERT_EQ(ftruncate(fileno(cgiIn), static_cast<off_t>(head.size()) + zeros), 0);
  ASSERT_EQ(fseek(cgiIn, 0, SEEK_END), 0);
  fwrite(tail.data(), 1, tail.size(), cgiIn);
  rewind(cgiIn);
  cgiContentLength = static_cast<int>(head.size() + zeros + tail.size());
  cgiMultipartReadSize = 1 << 20;
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
      if (fscanf(f, "%ld", &pages) != 1) pages = 0;
      fclose(f);
    }
    struct rlimit cap;
    cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (48 << 20);
    if (pages == 0 || setrlimit(RLIMIT_AS, &cap) != 0) _exit(10);
    if (cgiParsePostMultipartInput() != cgiParseMemory) _exit(1);
    cgiFormEntry* a = cgiFormEntryFirst;
    if (a == nullptr || strcmp(a->attr, "a") != 0 || a->next == nullptr) _exit(2);
    cgiFormEntry* f = a->next;
    if (strcmp(f->attr, "f") != 0 || f->next != nullptr || Slurp(f->tfileName) != "file data") {
      _exit(3);
    }
    _exit(DirFiles(dir_).size() == 1 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 result, 2 and 3 entries, 4 files, 10 set-up";
}

}  // namespace
