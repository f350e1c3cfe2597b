// Progress lists, the space check and the poll answer.
#include "cgitrelm/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cgic/hooks.h"
#include "cgisocket/globals.h"
#include "cgitrelm/globals.h"
#include "platform/debug_log.h"
#include "platform/plist.h"
#include "support/temp_dir.h"
#include "support/form_entries.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

char* Dup(const std::string& s) { return strdup(s.c_str()); }

// The pacing's clock, moved by hand.
int64_t gNowMs = 0;
int64_t FakeClock() { return gNowMs; }

// The inode of path (0 when absent): each version of a list is a new file.
ino_t Inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Paths listed in the list file at path (empty when there is no list).
std::vector<std::string> ListedFiles(const std::string& path) {
  std::vector<std::string> out;
  PlistRef list = PlistReadFile(path.c_str());
  PlistRef files = PlistDictGet(list, "files");
  for (size_t i = 0; i < PlistArraySize(files); ++i) {
    std::string s;
    if (PlistGetString(PlistArrayGet(files, i), &s)) out.push_back(s);
  }
  PlistFree(list);
  return out;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Progress : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    folder_ = dir_ + "/pb";
    mkdir(folder_.c_str(), 0755);
    SetFolder(folder_);
    PBurl.clear();
    noverspace = 0;
    debugname = Dup(dir_ + "/debug");
    pDebug = true;
    pIsProgressBar = false;
    gNowMs = 1000;
    PBClockMs = FakeClock;
  }

  void TearDown() override {
    PBCleanup();
    PBClockMs = savedClock_;
    pIsProgressBar = false;
    FreeEntries();
    PlistFree(theConfigDict);
    theConfigDict = nullptr;
    PBurl.clear();
    pDebug = false;
    free(debugname);
    debugname = nullptr;
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  void SetFolder(const std::string& folder) {
    PlistFree(theConfigDict);
    theConfigDict = PlistNewDict();
    if (!folder.empty()) PlistDictSet(theConfigDict, "Progressbar-Folder", PlistNewString(folder));
  }

  cgiFormEntry* AddEntry(const std::string& name, const std::string& value) {
    return AppendFormEntry(&cgiFormEntryFirst, NewFormEntry(name, value));
  }

  void FreeEntries() {
    while (cgiFormEntry* e = cgiFormEntryFirst) {
      cgiFormEntryFirst = e->next;
      cgiFreeEntry(e);
    }
  }

  // The poll's complete standard output.
  std::string Poll() {
    fflush(stdout);
    std::string out = dir_ + "/stdout";
    int saved = dup(1);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    EXPECT_EQ(DoProgress(theConfigDict), 0);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return Slurp(out);
  }

  TempDir tmp_{"progress"};
  std::string dir_;
  std::string folder_;
  int64_t (*savedClock_)(void) = PBClockMs;
};

TEST_F(Progress, ListPathWithOrWithoutTrailingSlash) {
  for (const char* suffix : {"", "/"}) {
    SCOPED_TRACE(suffix);
    SetFolder(folder_ + suffix);
    PBurl.clear();
    EXPECT_TRUE(GetProgressBarPlist("42"));
    EXPECT_EQ(PBurl, folder_ + "/42.plist");
  }
  // The path is logged as it is formed.
  EXPECT_NE(Slurp(dir_ + "/debug").find(folder_ + "/42.plist"), std::string::npos);
}

TEST_F(Progress, NoListWithoutFolderOrForAnIdentifierWithSlash) {
  PBurl = "/unchanged";
  EXPECT_FALSE(GetProgressBarPlist("../x"));
  EXPECT_FALSE(GetProgressBarPlist("a/b"));
  SetFolder("");
  EXPECT_FALSE(GetProgressBarPlist("42"));
  EXPECT_EQ(PBurl, "/unchanged");
}

TEST_F(Progress, SpaceCheck) {
  struct Row {
    const char* name;
    const char* value;
    uint64_t length;
    int result;
    int excess;
  } rows[] = {
      {"AvailableSpace", "1000", 1000, 0, 0},
      {"AvailableSpace", "999", 1000, 3, 1},
      {"AvailableSpace", "abc", 500, 3, 500},
      {"AvailableSpace", "-5", 500, 0, 0},
      {"AvailableSpace", "  12kB", 20, 3, 8},
      {"AvailableSpace", "0", 0, 0, 0},
      // The excess keeps the low 32 bits of the difference.
      {"AvailableSpace", "1", (uint64_t{1} << 32) + 11, 3, 10},
      {"availablespace", "1", 500, 0, 0},
      {"AVAILABLESPACE", "1", 500, 0, 0},
      {"Other", "1", 500, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + "=" + r.value + " length " + std::to_string(r.length));
    noverspace = 0;
    cgiFormEntry* e = AddEntry(r.name, r.value);
    EXPECT_EQ(PBTest(e, r.length), r.result);
    EXPECT_EQ(noverspace, r.excess);
    FreeEntries();
  }
}

TEST_F(Progress, ListLifecycleAcrossTwoIdentifiers) {
  std::string first = folder_ + "/one.plist";
  std::string second = folder_ + "/two.plist";
  // A file part that begins before the list exists is not listed.
  PBAddFile("early.txt", "/tmp/cgicEARLY");
  EXPECT_EQ(access(first.c_str(), F_OK), -1);

  EXPECT_EQ(PBTest(AddEntry("Progressbar", "one"), 700000), 0);
  PBAddFile("a.txt", "/tmp/cgicAAAAAA");
  PBAddFile("b.txt", "/tmp/cgicBBBBBB");
  PBFlush();
  PlistRef list = PlistReadFile(first.c_str());
  ASSERT_NE(list, nullptr);
  EXPECT_NE(Slurp(first).find("<?xml"), std::string::npos);
  int64_t length = 0;
  EXPECT_TRUE(PlistGetInt(PlistDictGet(list, "Content-Length"), &length));
  EXPECT_EQ(length, 700000);
  PlistRef files = PlistDictGet(list, "files");
  ASSERT_EQ(PlistArraySize(files), 2u);
  std::string path;
  EXPECT_TRUE(PlistGetString(PlistArrayGet(files, 1), &path));
  EXPECT_EQ(path, "/tmp/cgicBBBBBB");
  PlistFree(list);

  // A lower-case field name is an ordinary field.
  EXPECT_EQ(PBTest(AddEntry("progressbar", "other"), 5), 0);
  EXPECT_EQ(PBurl, first);

  // The second identifier starts a fresh list; a list of that name left
  // from before loses its files.
  {
    PlistRef stale = PlistNewDict();
    PlistRef arr = PlistNewArray();
    PlistArrayAppend(arr, PlistNewString("/tmp/stale"));
    PlistDictSet(stale, "files", arr);
    int err = 0;
    ASSERT_TRUE(PlistWriteXmlFile(stale, second.c_str(), &err));
    PlistFree(stale);
  }
  gNowMs += kPBWriteIntervalMs;
  EXPECT_EQ(PBTest(AddEntry("Progressbar", "two"), 700000), 0);
  list = PlistReadFile(second.c_str());
  EXPECT_EQ(PlistDictGet(list, "files"), nullptr);
  PlistFree(list);

  PBCleanup();
  EXPECT_TRUE(PBurl.empty());
  EXPECT_EQ(access(second.c_str(), F_OK), -1);
  // The first identifier's list is this upload's too, and goes as well.
  EXPECT_EQ(access(first.c_str(), F_OK), -1);
  PBCleanup();  // nothing left to do
}

TEST_F(Progress, EveryIdentifierOfAnUploadLeavesNoList) {
  // One form naming 50 identifiers, each list written (the clock moves on
  // between them), some with a file part.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(PBTest(AddEntry("Progressbar", "id" + std::to_string(i)), 5000), 0);
    if (i % 2 == 0) PBAddFile("a", "/tmp/cgicA");
    gNowMs += kPBWriteIntervalMs;
  }
  PBFlush();
  EXPECT_EQ(Names(folder_).size(), 50u);
  PBCleanup();
  EXPECT_EQ(Names(folder_), std::vector<std::string>{});
}

TEST_F(Progress, ResponderRemovesItsListAfterRewritingIt) {
  // A multipart poll whose list is written twice (a file part after the
  // identifier, the clock moved on): the second version replaces the first,
  // and is still the responder's own. (Two versions only: a third could
  // take the first one's freed inode number and hide the fault.)
  pIsProgressBar = true;
  std::string path = folder_ + "/poll.plist";
  for (int poll = 0; poll < 20; ++poll) {
    SCOPED_TRACE(poll);
    EXPECT_EQ(PBTest(AddEntry("Progressbar", "poll"), 77), 0);
    ino_t first = Inode(path);
    gNowMs += kPBWriteIntervalMs;
    PBAddFile("a", "/tmp/cgicA");
    PBFlush();
    EXPECT_NE(Inode(path), first);
    EXPECT_EQ(ListedFiles(path).size(), 1u);
    PBCleanup();
    EXPECT_EQ(Names(folder_), std::vector<std::string>{});
    FreeEntries();
  }
}

TEST_F(Progress, BytesWrittenStayInProportionToTheBodyReceived) {
  // One tiny file part per interval: the clock alone would let every part
  // rewrite the whole list. Each part brings this much body.
  constexpr int kParts = 1000;
  constexpr int64_t kPartBytes = 150;
  std::string path = folder_ + "/slow.plist";
  const int64_t savedTaken = cgiBodyTaken;
  cgiBodyTaken = 200;
  EXPECT_EQ(PBTest(AddEntry("Progressbar", "slow"), kParts * kPartBytes), 0);
  int64_t written = 0;
  ino_t version = 0;
  int versions = 0;
  auto count = [&] {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && st.st_ino != version) {
      version = st.st_ino;
      written += st.st_size;
      ++versions;
    }
  };
  count();
  for (int i = 0; i < kParts; ++i) {
    gNowMs += kPBWriteIntervalMs;
    cgiBodyTaken += kPartBytes;
    PBBeforeRead();
    count();
    PBAddFile("e.bin", ("/tmp/cgic" + std::to_string(100000 + i)).c_str());
    count();
    EXPECT_EQ(PBTest(AddEntry("f", ""), kParts * kPartBytes), 0);
    count();
  }
  // The end of the body still writes the whole list.
  PBFlush();
  count();
  EXPECT_EQ(ListedFiles(path).size(), static_cast<size_t>(kParts));
  EXPECT_LE(written, kPBWriteBytesPerBodyByte * cgiBodyTaken + kPBWriteBytesBase);
  // The first parts are still written one by one, as before.
  EXPECT_GT(versions, 100);
  cgiBodyTaken = savedTaken;
}

TEST_F(Progress, WritesArePacedAndTheBodyEndWritesTheRest) {
  std::string path = folder_ + "/up.plist";
  // The first version goes out at once.
  EXPECT_EQ(PBTest(AddEntry("Progressbar", "up"), 5000), 0);
  ino_t version = Inode(path);
  ASSERT_NE(version, 0u);
  EXPECT_TRUE(ListedFiles(path).empty());

  // Within the interval a file part only marks the list stale, and so does
  // any hook call until the interval is up; then the next one writes.
  gNowMs += 10;
  PBAddFile("a", "/tmp/cgicA");
  gNowMs += 40;
  PBAddFile("b", "/tmp/cgicB");
  gNowMs += kPBWriteIntervalMs - 51;
  EXPECT_EQ(PBTest(AddEntry("other", "x"), 5000), 0);
  EXPECT_EQ(Inode(path), version);
  gNowMs += 1;
  EXPECT_EQ(PBTest(AddEntry("other", "x"), 5000), 0);
  EXPECT_NE(Inode(path), version);
  EXPECT_EQ(ListedFiles(path), (std::vector<std::string>{"/tmp/cgicA", "/tmp/cgicB"}));
  version = Inode(path);

  // Before a read of the body: with input waiting the parse goes on and the
  // list waits; with none the list is written when the interval is up (a
  // short real wait here, as the clock stands half an interval on).
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* in = fdopen(fds[0], "r");
  FILE* savedIn = cgiIn;
  cgiIn = in;
  gNowMs += kPBWriteIntervalMs / 2;
  PBAddFile("c", "/tmp/cgicC");
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  PBBeforeRead();
  EXPECT_EQ(Inode(path), version);
  char byte;
  ASSERT_EQ(read(fds[0], &byte, 1), 1);
  PBBeforeRead();
  EXPECT_NE(Inode(path), version);
  EXPECT_EQ(ListedFiles(path).size(), 3u);
  version = Inode(path);
  PBBeforeRead();  // nothing changed: nothing written
  EXPECT_EQ(Inode(path), version);
  cgiIn = savedIn;
  fclose(in);
  close(fds[1]);

  // The end of the body writes what is still pending, whatever the clock.
  PBAddFile("d", "/tmp/cgicD");
  EXPECT_EQ(ListedFiles(path).size(), 3u);
  PBFlush();
  EXPECT_EQ(ListedFiles(path).size(), 4u);
  version = Inode(path);
  PBFlush();
  EXPECT_EQ(Inode(path), version);
  // Only the list itself is ever in the folder.
  EXPECT_EQ(Names(folder_), std::vector<std::string>{"up.plist"});
}

TEST_F(Progress, NothingPlantedAtTheListNameIsWrittenThrough) {
  std::string target = dir_ + "/victim";
  std::ofstream(target) << "keep";
  chmod(target.c_str(), 0600);
  std::string path = folder_ + "/42.plist";
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(PBTest(AddEntry("Progressbar", "42"), 10), 0);
  PBAddFile("a", "/tmp/cgicA");
  PBFlush();
  EXPECT_EQ(Slurp(target), "keep");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ListedFiles(path), std::vector<std::string>{"/tmp/cgicA"});
  EXPECT_EQ(Names(folder_), std::vector<std::string>{"42.plist"});
}

TEST_F(Progress, UnwritableListIsLoggedOnceAndTheUploadGoesOn) {
  struct Row {
    const char* name;
    bool missingFolder;  // else a folder sits at the list's name
    const char* line;
  } rows[] = {
      {"no folder", true, "Can't acces progressbar folder err=2 1\n"},
      {"folder at the name", false, "Can't acces progressbar folder err=21 1\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    unlink((dir_ + "/debug").c_str());
    if (r.missingFolder) {
      SetFolder(dir_ + "/missing");
    } else {
      SetFolder(folder_);
      mkdir((folder_ + "/42.plist").c_str(), 0755);
    }
    EXPECT_EQ(PBTest(AddEntry("Progressbar", "42"), 10), 0);
    gNowMs += kPBWriteIntervalMs;
    PBAddFile("a.txt", "/tmp/cgicAAAAAA");
    PBFlush();
    std::string log = Slurp(dir_ + "/debug");
    EXPECT_NE(log.find(r.line), std::string::npos) << log;
    // Later file parts find no list and write nothing.
    EXPECT_EQ(log.find("Can't acces"), log.rfind("Can't acces"));
    EXPECT_EQ(Names(folder_), r.missingFolder ? std::vector<std::string>{}
                                              : std::vector<std::string>{"42.plist"});
    PBCleanup();
  }
}

TEST_F(Progress, ResponderRemovesOnlyTheListsItCreated) {
  pIsProgressBar = true;
  std::string mine = folder_ + "/poll.plist";
  std::string upload = folder_ + "/upload.plist";
  std::string retaken = folder_ + "/retaken.plist";
  {
    PlistRef list = PlistNewDict();
    int err = 0;
    ASSERT_TRUE(PlistWriteXmlFile(list, upload.c_str(), &err));
    PlistFree(list);
  }
  for (const char* id : {"poll", "upload", "retaken"}) {
    EXPECT_EQ(PBTest(AddEntry("Progressbar", id), 77), 0);
    gNowMs += kPBWriteIntervalMs;
  }
  // The poll's answer reads the list its own body set up.
  FreeEntries();
  AddEntry("Progressbar", "poll");
  EXPECT_EQ(Poll(), "Content-Type: text/plain;charset=UTF-8\n\n{length:77,done:0}");
  // An upload takes one of the created names over in the meantime.
  std::string other = dir_ + "/other";
  std::ofstream(other) << "upload's";
  ASSERT_EQ(rename(other.c_str(), retaken.c_str()), 0);

  PBCleanup();
  EXPECT_EQ(Names(folder_), (std::vector<std::string>{"retaken.plist", "upload.plist"}));
  EXPECT_EQ(Slurp(retaken), "upload's");
  PBCleanup();
}

TEST_F(Progress, FileSizeIsTheAllocatedSpace) {
  std::string sparse = dir_ + "/sparse";
  int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(ftruncate(fd, 10 * 1024 * 1024), 0);
  close(fd);
  EXPECT_LT(GetFileSize(sparse), 10 * 1024 * 1024);

  std::string small = dir_ + "/small";
  std::ofstream(small) << "x";
  struct stat st;
  ASSERT_EQ(stat(small.c_str(), &st), 0);
  EXPECT_EQ(GetFileSize(small), static_cast<int64_t>(st.st_blocks) * 512);
  EXPECT_GE(GetFileSize(small), 512);  // a whole block, not the one byte

  EXPECT_EQ(GetFileSize(dir_ + "/none"), 0);
  EXPECT_EQ(GetFileSize(""), 0);
  EXPECT_EQ(GetFileSize(dir_), 0);
}

TEST_F(Progress, PollAnswers) {
  std::string a = dir_ + "/cgicAAAAAA";
  std::string b = dir_ + "/cgicBBBBBB";
  std::ofstream(a) << std::string(100000, 'a');
  std::ofstream(b) << std::string(5000, 'b');
  int64_t done = GetFileSize(a) + GetFileSize(b);
  ASSERT_GT(done, 105000);

  auto write = [&](const std::string& id, int64_t length, std::vector<std::string> files) {
    PlistRef list = PlistNewDict();
    PlistDictSet(list, "Content-Length", PlistNewInt(length));
    PlistRef arr = PlistNewArray();
    for (const auto& f : files) PlistArrayAppend(arr, PlistNewString(f));
    PlistDictSet(list, "files", arr);
    int err = 0;
    ASSERT_TRUE(PlistWriteXmlFile(list, (folder_ + "/" + id + ".plist").c_str(), &err));
    PlistFree(list);
  };
  write("up", 700000, {a, dir_ + "/gone", b});
  write("big", 5000000000, {});
  std::ofstream(folder_ + "/garbage.plist") << "not a list";
  {
    PlistRef arr = PlistNewArray();
    int err = 0;
    ASSERT_TRUE(PlistWriteXmlFile(arr, (folder_ + "/array.plist").c_str(), &err));
    PlistFree(arr);
  }

  const std::string head = "Content-Type: text/plain;charset=UTF-8\n\n";
  struct Row {
    const char* id;  // null: no Progressbar field
    std::string body;
  } rows[] = {
      {"up", "{length:700000,done:" + std::to_string(done) + "}"},
      {"big", "{length:5000000000,done:0}"},
      {"unknown", "{length:0,done:0}"},
      {"garbage", "{length:0,done:0}"},
      {"array", "{length:0,done:0}"},
      {"a/b", "{length:0,done:0}"},
      {nullptr, "{length:0,done:0}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id ? r.id : "(no field)");
    FreeEntries();
    AddEntry("other", "x");
    if (r.id) AddEntry("Progressbar", r.id);
    EXPECT_EQ(Poll(), head + r.body);
  }
  // The responder reads lists; it never removes one.
  EXPECT_EQ(access((folder_ + "/up.plist").c_str(), F_OK), 0);

  SetFolder("");
  FreeEntries();
  AddEntry("Progressbar", "up");
  EXPECT_EQ(Poll(), head + "{length:0,done:0}");
}

}  // namespace
