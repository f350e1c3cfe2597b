/*
 * Checks that a CGI request can be saved to a capture file and restored from it. Tests build
 * entries with Set, write them with cgiWriteEnvironment, read them back with cgiReadEnvironment
 * and compare copies taken by Snapshot. Damaged files are put together byte by byte from Int, Str
 * and Header, which mirror the file format. The request lives in global variables, so the fixture
 * resets them around each test, and a separate work directory shows which temporary files a
 * restore created or left behind.
 */
#include "cgic/capture.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cgic/globals.h"
#include "cgic/intake.h"
#include "support/temp_dir.h"
#include "support/form_entries.h"

namespace {

// One entry to build; the trailing members default to a plain text field.
// A constructor rather than an aggregate, so that short brace lists do not
// trip the missing-initialiser warning.
struct Field {
  // Arguments go by position, so an upload needs an empty second string before its file name, as
  // in {"up", "", "one.txt", "text/plain", "first file", true}.
  Field(std::string a = "", std::string v = "", std::string fn = "", std::string ct = "",
        std::string data = "", bool file = false)
      : attr(std::move(a)),
        value(std::move(v)),
        fileName(std::move(fn)),
        contentType(std::move(ct)),
        fileData(std::move(data)),
        isFile(file) {}
  std::string attr;
  std::string value;  // may hold NUL bytes
  std::string fileName;
  std::string contentType;
  std::string fileData;
  // Kept apart from fileData so that an upload of zero bytes still counts as a file.
  bool isFile;
};

// Gives the marker "(missing)" for a file that cannot be opened, which keeps it distinct from an
// empty one. Appending by count preserves NUL bytes.
std::string ReadFile(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "(missing)";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// Opening with "wb" drops earlier content, so the same path can be rewritten in a loop with
// shorter data.
void WriteFile(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

// Subdirectories are listed too; a directory that cannot be opened gives an empty set.
std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// Copies the four bytes in the machine's own order, so on a little-endian machine Int(-3) is FD FF
// FF FF.
std::string Int(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// A length prefix and then the bytes, with no terminator: Str("a") takes 5 bytes and Str("") takes
// 4.
std::string Str(const std::string& s) { return Int(static_cast<int32_t>(s.size())) + s; }

// The header of a capture file with every environment string empty.
std::string Header(int contentLength = 0) {
  // The size is fixed: 11 bytes of tag, 20 * 4 bytes of empty strings and 4 of content length make
  // 95. The tests below compute offsets from it.
  std::string h = Str("CGIC2.0");
  for (int i = 0; i < 20; ++i) h += Str("");
  return h + Int(contentLength);
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    cgiFreeResources();
    cgiServerName = cgiRequestMethod = cgiScriptName = cgiCookie = "";
    cgiContentTypeData[0] = '\0';
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    work_ = dir_ + "/work/";
    mkdir(work_.c_str(), 0755);
    // The global points into the buffer of work_, so work_ must keep its value while a test runs.
    cgicTempDir = work_.data();
    capture_ = dir_ + "/request.cap";
  }
  // The order matters: the request is released while its temporary directory is still set, and
  // work_ must be emptied and removed before dir_, because rmdir refuses a directory that still
  // has contents.
  void TearDown() override {
    cgiFreeResources();
    cgicTempDir = nullptr;
    for (const std::string& n : Files(work_)) unlink((work_ + n).c_str());
    rmdir(work_.c_str());
    for (const std::string& n : Files(dir_)) unlink((dir_ + "/" + n).c_str());
    rmdir(dir_.c_str());
  }

  // Uploads are placed beside the work directory, so that only restored
  // temporary files appear in it.
  void Set(const std::vector<Field>& fields) {
    cgiFreeResources();
    int n = 0;
    for (const Field& f : fields) {
      if (f.isFile) {
        // The counter restarts with each call, so a later Set overwrites upload0, upload1 and so
        // on.
        const std::string path = dir_ + "/upload" + std::to_string(n++);
        WriteFile(path, f.fileData);
        AppendFormEntry(&cgiFormEntryFirst, NewFormEntry(f.attr, "", f.fileName, f.contentType, path,
                                                         static_cast<long>(f.fileData.size())));
      } else {
        AppendFormEntry(&cgiFormEntryFirst, NewFormEntry(f.attr, f.value, f.fileName, f.contentType));
      }
    }
  }

  // Detaches the entry list so that releasing the restored request does not
  // touch the originals.
  static std::vector<Field> Snapshot() {
    // Copies strings and file contents alike, so the result stays valid after cgiFreeResources has
    // released the entries.
    std::vector<Field> out;
    for (cgiFormEntry* e = cgiFormEntryFirst; e; e = e->next) {
      Field f;
      f.attr = e->attr;
      f.fileName = e->fileName;
      f.contentType = e->contentType;
      // The temporary path, not the client's file name, marks an entry as an upload.
      f.isFile = e->tfileName[0] != '\0';
      if (f.isFile) {
        f.fileData = ReadFile(e->tfileName);
        // An upload keeps an empty value, while valueLength counts the bytes of its file.
        EXPECT_EQ(e->value[0], '\0');
        EXPECT_EQ(static_cast<size_t>(e->valueLength), f.fileData.size());
      } else {
        // Taking the length from the entry keeps embedded NULs: "a\0b" comes back as 3 bytes.
        f.value.assign(e->value, static_cast<size_t>(e->valueLength));
        EXPECT_EQ(e->value[e->valueLength], '\0');
      }
      out.push_back(f);
    }
    return out;
  }

  TempDir tmp_{"capture"};
  std::string dir_;
  std::string work_;
  std::string capture_;
};

void ExpectSame(const std::vector<Field>& a, const std::vector<Field>& b) {
  // A fatal failure returns from this helper, so the loop cannot index past the shorter list.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(a[i].attr, b[i].attr);
    EXPECT_EQ(a[i].value, b[i].value);
    EXPECT_EQ(a[i].fileName, b[i].fileName);
    EXPECT_EQ(a[i].contentType, b[i].contentType);
    EXPECT_EQ(a[i].isFile, b[i].isFile);
    EXPECT_EQ(a[i].fileData, b[i].fileData);
  }
}

TEST_F(Capture, RoundTripRestoresEnvironmentAndEntries) {
  cgiServerName = "example.org";
  cgiRequestMethod = "POST";
  cgiScriptName = "/cgi-bin/gate";
  cgiCookie = "a=1; b=2";
  cgiReferrer = "";
  strcpy(cgiContentTypeData, "multipart/form-data");
  cgiContentType = cgiContentTypeData;
  cgiContentLength = 4711;
  std::string big(5000, '\0');
  // Since 7 is odd, i * 7 modulo 256 runs through all 256 byte values, NUL, CR and LF among them.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::vector<Field> fields = {
      {"text", "hello\r\nworld"},
      {"binary", std::string("a\0b", 3)},  // an in-memory part with a NUL
      {"up", "", "one.txt", "text/plain", "first file", true},
      {"up", "", "two.bin", "application/octet-stream", big, true},
      {"", ""},
      {"emptyfile", "", "e.txt", "", "", true},
  };
  Set(fields);
  // Taken before the release below, because the comparison needs the contents of the original
  // uploads.
  const std::vector<Field> before = Snapshot();
  ASSERT_EQ(cgiWriteEnvironment(capture_.c_str()), cgiCaptureSuccess);
  EXPECT_EQ(ReadFile(capture_).substr(0, 11), std::string("\x07\0\0\0CGIC2.0", 11))
      << "numbers in this machine's (little-endian) order";

  cgiFreeResources();
  // Overwrites the live values, so the ones checked after the restore must have come from the
  // file.
  cgiServerName = cgiRequestMethod = cgiScriptName = cgiCookie = "changed";
  cgiContentLength = 0;
  cgiContentTypeData[0] = '\0';

  ASSERT_EQ(cgiReadEnvironment(capture_.c_str()), cgiCaptureSuccess);
  EXPECT_EQ(cgiRestored, 1);
  EXPECT_STREQ(cgiServerName, "example.org");
  EXPECT_STREQ(cgiRequestMethod, "POST");
  EXPECT_STREQ(cgiScriptName, "/cgi-bin/gate");
  EXPECT_STREQ(cgiCookie, "a=1; b=2");
  EXPECT_STREQ(cgiReferrer, "");
  EXPECT_STREQ(cgiContentType, "multipart/form-data");
  EXPECT_EQ(cgiContentLength, 4711);
  ExpectSame(Snapshot(), before);

  // Each restored upload has a new temporary file of its own in the work
  // directory, named as uploads are.
  std::set<std::string> paths;
  for (cgiFormEntry* e = cgiFormEntryFirst; e; e = e->next) {
    if (e->tfileName[0] == '\0') continue;
    paths.insert(e->tfileName);
    // work_ already ends in "/", so the expected prefix has a doubled slash; rfind from position 0
    // tests for a prefix.
    EXPECT_EQ(std::string(e->tfileName).rfind(work_ + "/cgic", 0), 0u) << e->tfileName;
  }
  // The set merges equal paths, so 3 means that one.txt, two.bin and the empty e.txt each have a
  // different file.
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_EQ(Files(work_).size(), 3u);

  cgiFreeResources();
  EXPECT_EQ(cgiRestored, 0);
  EXPECT_TRUE(Files(work_).empty()) << "restored uploads are deleted with the request";
  EXPECT_STREQ(cgiServerName, "") << "released strings are not left dangling";
}

TEST_F(Capture, RequestWithoutEntries) {
  Set({});
  cgiContentLength = -3;
  ASSERT_EQ(cgiWriteEnvironment(capture_.c_str()), cgiCaptureSuccess);
  const std::string file = ReadFile(capture_);
  // The format holds no entry count and no end mark here: without entries the file stops after the
  // header.
  EXPECT_EQ(file.substr(file.size() - 4), Int(-3)) << "ends right after the content length";
  // A leftover entry shows that restoring replaces the current list instead of adding to it.
  Set({{"stale", "x"}});
  ASSERT_EQ(cgiReadEnvironment(capture_.c_str()), cgiCaptureSuccess);
  EXPECT_EQ(cgiFormEntryFirst, nullptr);
  EXPECT_EQ(cgiContentLength, -3);
}

TEST_F(Capture, WrongTagRestoresNothing) {
  for (const std::string& tag : {std::string("CGIC1.0"), std::string("CGIC2.0x"), std::string()}) {
    SCOPED_TRACE(tag);
    // Header().substr(11) cuts off the valid tag string, 4 + 7 bytes, so just the tag differs from
    // a good file with one text entry.
    WriteFile(capture_, Str(tag) + Header().substr(11) + Str("a") + Str("1") + Str("") +
                            Str("") + Int(1) + Int(0));
    Set({{"stale", "x"}});
    EXPECT_EQ(cgiReadEnvironment(capture_.c_str()), cgiCaptureWrongVersion);
    // The stale entry is gone even though the file was refused.
    EXPECT_EQ(cgiFormEntryFirst, nullptr);
    EXPECT_EQ(cgiRestored, 0);
  }
  // A file that cannot be opened is reported as an I/O error, not as a wrong version.
  EXPECT_EQ(cgiReadEnvironment((dir_ + "/absent").c_str()), cgiCaptureIO);
}

// Every prefix of a valid capture: the outcome depends on where the file is
// cut, and a failed restore leaves no entries and no temporary files.
TEST_F(Capture, CutFilesFailCleanly) {
  Set({{"t", "value"}, {"f", "", "x.bin", "", std::string(3000, 'z'), true}, {"u", "last"}});
  ASSERT_EQ(cgiWriteEnvironment(capture_.c_str()), cgiCaptureSuccess);
  const std::string whole = ReadFile(capture_);
  // With a header of 95 bytes the second entry starts at 125, its data at 155, the third entry at
  // 3155, and the file ends at 3184. An entry is four strings followed by two numbers, which are
  // the 8 in the sums below.
  const size_t headerEnd = Header().size();
  const size_t firstEntry = headerEnd;                         // "t"
  const size_t secondEntry = firstEntry + 5 + 9 + 4 + 4 + 8;   // "f"
  const size_t fileData = secondEntry + 5 + 4 + 9 + 4 + 8;     // 3000 bytes
  const size_t thirdEntry = fileData + 3000;                   // "u"
  ASSERT_EQ(whole.size(), thirdEntry + 5 + 8 + 4 + 4 + 8);

  const std::string cut = dir_ + "/cut.cap";
  for (size_t n = 0; n < whole.size(); ++n) {
    // Name boundaries and data: every byte near the edges, a sample inside.
    if (n > fileData + 16 && n < thirdEntry - 16 && n % 97 != 0) continue;
    SCOPED_TRACE("cut at " + std::to_string(n));
    WriteFile(cut, whole.substr(0, n));
    const cgiCaptureResultType r = cgiReadEnvironment(cut.c_str());
    size_t entries = 0;
    for (cgiFormEntry* e = cgiFormEntryFirst; e; e = e->next) ++entries;
    if (n < headerEnd) {
      EXPECT_EQ(r, cgiCaptureIO);  // inside the tag or the environment
    } else if (n < firstEntry + 5) {
      // Cuts 95 to 99: the end of the file inside a name's 5 bytes counts as the end of the list,
      // since nothing else marks it.
      EXPECT_EQ(r, cgiCaptureSuccess);  // between entries or inside a name
      EXPECT_EQ(entries, 0u);
    } else if (n < secondEntry) {
      // Cuts 100 to 124: the name is complete, so the rest of the entry is required.
      EXPECT_EQ(r, cgiCaptureMemory);
    } else if (n < secondEntry + 5) {
      EXPECT_EQ(r, cgiCaptureSuccess);
      EXPECT_EQ(entries, 1u);
    } else if (n < fileData) {
      EXPECT_EQ(r, cgiCaptureMemory);
    } else if (n < thirdEntry) {
      // Cuts 155 to 3154: the entry's fields are complete but fewer than 3000 data bytes follow.
      EXPECT_EQ(r, cgiCaptureIO);  // inside the file data
    } else if (n < thirdEntry + 5) {
      EXPECT_EQ(r, cgiCaptureSuccess);
      // The partial third name is dropped and the two complete entries stay.
      EXPECT_EQ(entries, 2u);
    } else {
      EXPECT_EQ(r, cgiCaptureMemory);
    }
    if (r != cgiCaptureSuccess) {
      // A failure is all or nothing: entries read before the cut are discarded as well.
      EXPECT_EQ(entries, 0u);
      EXPECT_EQ(cgiRestored, 0);
      EXPECT_TRUE(Files(work_).empty()) << "temporary file left behind";
    }
    // After a successful restore this deletes the upload's temporary file, so the next cut starts
    // with an empty work directory.
    cgiFreeResources();
    ASSERT_TRUE(Files(work_).empty());
  }
}

TEST_F(Capture, CorruptLengthsAreRefusedOrBounded) {
  struct Row {
    const char* name;
    std::string entry;
    cgiCaptureResultType r;
    int valueLength;  // of the one restored entry
  };
  // The first four rows claim sizes that are negative or far beyond the bytes present and must
  // fail. In the last, a text length of 100 is cut down to the 2 bytes of "ab".
  const Row rows[] = {
      {"negative string length", Str("a") + Int(-5), cgiCaptureMemory, 0},
      {"huge string length, short file", Str("a") + Int(0x7fffffff) + "xy", cgiCaptureMemory, 0},
      {"negative file length", Str("a") + Str("") + Str("f") + Str("") + Int(-1) + Int(1),
       cgiCaptureMemory, 0},
      {"huge file length, short file", Str("a") + Str("") + Str("f") + Str("") +
                                           Int(0x7fffffff) + Int(1) + "abc",
       cgiCaptureIO, 0},
      {"text length beyond its value", Str("a") + Str("ab") + Str("") + Str("") + Int(100) +
                                           Int(0),
       cgiCaptureSuccess, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(capture_, Header() + row.entry);
    EXPECT_EQ(cgiReadEnvironment(capture_.c_str()), row.r);
    if (row.r == cgiCaptureSuccess) {
      ASSERT_NE(cgiFormEntryFirst, nullptr);
      EXPECT_EQ(cgiFormEntryFirst->valueLength, row.valueLength);
    } else {
      EXPECT_EQ(cgiFormEntryFirst, nullptr);
    }
    // Holds for the successful row too, because its entry is plain text.
    EXPECT_TRUE(Files(work_).empty());
    cgiFreeResources();
  }
}

TEST_F(Capture, UnreadableUploadIsCapturedWithoutData) {
  Set({{"f", "", "gone.txt", "text/plain", "data", true}});
  // The entry still names the file, but its data can no longer be read when the capture is
  // written.
  unlink(cgiFormEntryFirst->tfileName);
  ASSERT_EQ(cgiWriteEnvironment(capture_.c_str()), cgiCaptureSuccess);
  ASSERT_EQ(cgiReadEnvironment(capture_.c_str()), cgiCaptureSuccess);
  ASSERT_NE(cgiFormEntryFirst, nullptr);
  EXPECT_STREQ(cgiFormEntryFirst->fileName, "gone.txt");
  // Restored without a temporary file, although the client's file name survives.
  EXPECT_STREQ(cgiFormEntryFirst->tfileName, "");
  EXPECT_EQ(cgiFormEntryFirst->valueLength, 0) << "no bytes to stand for";
}

TEST_F(Capture, FailedWriteLeavesNoFile) {
  EXPECT_EQ(cgiWriteEnvironment((dir_ + "/no/such/dir.cap").c_str()), cgiCaptureIO);

  // A file size limit makes a write fail half-way.
  Set({{"f", "", "big.bin", "", std::string(64 * 1024, 'q'), true}});
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // The upload has 65536 bytes, so writing it passes the 8192-byte limit part of the way through.
  small.rlim_cur = 8192;
  // The default action of SIGXFSZ ends the process; when it is ignored, the write fails with an
  // error instead.
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const cgiCaptureResultType r = cgiWriteEnvironment(capture_.c_str());
  // The limit is lifted before the checks, so that it does not affect files written later in this
  // process.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(r, cgiCaptureIO);
  EXPECT_NE(access(capture_.c_str(), F_OK), 0) << "partial capture file left behind";
  EXPECT_NE(cgiFormEntryFirst, nullptr) << "the request itself is not changed";
}

TEST_F(Capture, FileOfUploadShorterThanItsEntryFails) {
  Set({{"f", "", "x", "", "12345", true}});
  // The entry now promises 50 bytes where the file has 5. Unlike a file that is gone altogether,
  // this makes the capture fail and leaves no output file.
  cgiFormEntryFirst->valueLength = 50;
  EXPECT_EQ(cgiWriteEnvironment(capture_.c_str()), cgiCaptureIO);
  EXPECT_NE(access(capture_.c_str(), F_OK), 0);
}

}  // namespace
