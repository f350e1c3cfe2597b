// Every system call of one request, made to fail in turn.
//
// A request (a form field and an upload) goes through SendMessageInput to a
// script server on loopback that answers with text or with a reply file; or
// it arrives as a multipart body and goes the whole way from EntryPoint, as
// the program runs it: the upload streams into a temporary file and, in the
// current build, a progress list is kept for it. This file is built into the
// legacy unit program as well, which sweeps the legacy program's path.
// For each entry of the system-call table and each N from 1 on, the Nth call
// of that entry fails (EIO; EAI_FAIL for the name lookup), until a run makes
// fewer than N calls of it. Each run must end in time with a result the
// gateway can give, write either the whole answer or nothing (a streamed
// reply: the whole answer or a part of its start), and leave the
// work directory and the progress folder as it found them: no document, no
// upload, no progress list, and no reply file unless the failure came before
// the copy.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cgic/globals.h"
#include "cgic/intake.h"
#include "cgisocket/cgisocket.h"
#include "cgisocket/globals.h"
#include "cgitrelm/dispatch.h"
#include "cgitrelm/globals.h"
#include "cgitrelm/progress.h"
#include "platform/build_variant.h"
#include "platform/debug_log.h"
#include "platform/syscalls.h"
#include "support/loopback_server.h"
#include "support/frame.h"
#include "support/temp_dir.h"
#include "support/form_entries.h"

namespace {

// The entries of the table, in its order.
enum Entry {
  kSocket, kConnect, kGetsockopt, kRecv, kSend, kRead, kWrite, kPoll, kClose, kGetaddrinfo,
  kOpen, kFstat, kFchmod, kUnlink, kSendfile, kOpenat, kOpenat2, kFstatat, kUnlinkat, kEntryCount
};
const char* const kEntryNames[kEntryCount] = {
    "socket", "connect", "getsockopt", "recv",  "send",   "read",   "write",    "poll",
    "close",  "getaddrinfo", "open",   "fstat", "fchmod", "unlink", "sendfile", "openat",
    "openat2", "fstatat", "unlinkat",
};

// The fault of the current run: call `nth` of entry `target` fails.
struct Fault {
  int target = -1;
  int nth = 0;
  int err = EIO;
  int calls[kEntryCount] = {};
  bool fired = false;
  std::string unlinked;  // the path a failed unlink was asked to remove
};
Fault gFault;

// Counts the call; true when it is the one to fail.
bool Hit(Entry e) {
  if (++gFault.calls[e] != gFault.nth || e != gFault.target) return false;
  gFault.fired = true;
  errno = gFault.err;
  return true;
}

int FaultOpen(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return Hit(kOpen) ? -1 : kRealSyscalls.open(path, flags, mode);
}

int FaultOpenat(int dirFd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return Hit(kOpenat) ? -1 : kRealSyscalls.openat(dirFd, path, flags, mode);
}

// The path that name in the open folder dirFd stands for.
std::string PathAt(int dirFd, const char* name) {
  char dir[4096];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(dirFd)).c_str(), dir, sizeof dir);
  return std::string(dir, n > 0 ? static_cast<size_t>(n) : 0) + "/" + name;
}

void InstallFaults() {
  gSys.socket = [](int d, int t, int p) { return Hit(kSocket) ? -1 : kRealSyscalls.socket(d, t, p); };
  gSys.connect = [](int fd, const sockaddr* a, socklen_t n) {
    return Hit(kConnect) ? -1 : kRealSyscalls.connect(fd, a, n);
  };
  gSys.getsockopt = [](int fd, int l, int o, void* v, socklen_t* n) {
    return Hit(kGetsockopt) ? -1 : kRealSyscalls.getsockopt(fd, l, o, v, n);
  };
  gSys.recv = [](int fd, void* b, size_t n, int f) -> ssize_t {
    return Hit(kRecv) ? -1 : kRealSyscalls.recv(fd, b, n, f);
  };
  gSys.send = [](int fd, const void* b, size_t n, int f) -> ssize_t {
    return Hit(kSend) ? -1 : kRealSyscalls.send(fd, b, n, f);
  };
  gSys.read = [](int fd, void* b, size_t n) -> ssize_t {
    return Hit(kRead) ? -1 : kRealSyscalls.read(fd, b, n);
  };
  gSys.write = [](int fd, const void* b, size_t n) -> ssize_t {
    return Hit(kWrite) ? -1 : kRealSyscalls.write(fd, b, n);
  };
  gSys.poll = [](pollfd* f, nfds_t n, int ms) { return Hit(kPoll) ? -1 : kRealSyscalls.poll(f, n, ms); };
  // A close that reports an error has still released the descriptor.
  gSys.close = [](int fd) {
    int r = kRealSyscalls.close(fd);
    return Hit(kClose) ? -1 : r;
  };
  gSys.getaddrinfo = [](const char* node, const char* service, const addrinfo* hints,
                        addrinfo** res) {
    return Hit(kGetaddrinfo) ? EAI_FAIL : kRealSyscalls.getaddrinfo(node, service, hints, res);
  };
  gSys.open = FaultOpen;
  gSys.fstat = [](int fd, struct stat* st) { return Hit(kFstat) ? -1 : kRealSyscalls.fstat(fd, st); };
  gSys.fchmod = [](int fd, mode_t m) { return Hit(kFchmod) ? -1 : kRealSyscalls.fchmod(fd, m); };
  gSys.sendfile = [](int out, int in, off_t* at, size_t n) -> ssize_t {
    return Hit(kSendfile) ? -1 : kRealSyscalls.sendfile(out, in, at, n);
  };
  gSys.unlink = [](const char* path) {
    if (!Hit(kUnlink)) return kRealSyscalls.unlink(path);
    gFault.unlinked = path;
    return -1;
  };
  gSys.openat = FaultOpenat;
  gSys.openat2 = [](int dirFd, const char* path, const void* how, size_t size) {
    return Hit(kOpenat2) ? -1 : kRealSyscalls.openat2(dirFd, path, how, size);
  };
  // A reply file is looked at just before it is deleted: a failure there
  // keeps it as a failed removal does.
  gSys.fstatat = [](int dirFd, const char* path, struct stat* st, int flags) {
    if (!Hit(kFstatat)) return kRealSyscalls.fstatat(dirFd, path, st, flags);
    gFault.unlinked = PathAt(dirFd, path);
    return -1;
  };
  gSys.unlinkat = [](int dirFd, const char* path, int flags) {
    if (!Hit(kUnlinkat)) return kRealSyscalls.unlinkat(dirFd, path, flags);
    gFault.unlinked = PathAt(dirFd, path);
    return -1;
  };
}

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

char* Dup(const std::string& s) { return strdup(s.c_str()); }

// Sizes that take several calls each: the document goes out in several
// sends, the text reply comes in several reads of the connection, the reply
// file is copied in three chunks.
std::string Pattern(const std::string& head, size_t size) {
  std::string s = head;
  for (size_t i = 0; s.size() < size; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}
const std::string kFieldValue = Pattern("field ", 600000);
const std::string kText = Pattern("Content-Type: text/plain\r\n\r\n", 100000);
const std::string kFileAnswer = Pattern("Content-Type: text/plain\r\n\r\nfile ", 40000);

// How the gateway reaches the script server, and how the server answers.
struct Case {
  const char* name;
  bool byAddress;  // "remote address" set: the document's bytes are sent
  bool fileReply;  // the answer comes as a file URL
  bool replyFolder = false;  // "reply folder" names the work directory
  bool fromBody = false;     // the request is a multipart body read from EntryPoint on
  bool streamed = false;     // "streaming" on, and the text comes as a streamed reply
};

// The request of a fromBody case: a progress identifier first (so the upload
// is listed), the field, then the upload.
std::string MultipartBody(const std::string& field) {
  auto part = [](const std::string& disposition, const std::string& value) {
    return "--B\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + value + "\r\n";
  };
  return part("name=\"Progressbar\"", "sweep") + part("name=\"field\"", field) +
         part("name=\"upload\"; filename=\"a.txt\"\r\nContent-Type: text/plain",
              "uploaded bytes") +
         "--B--\r\n";
}

// The text reply as a streamed one: the header block in the "strm" frame,
// the body in chunks of several reads each, then the end chunk.
std::string StreamedText() {
  const size_t head = kText.find("\r\n\r\n") + 4;
  std::string wire = Frame(typeStreamReply, kText.substr(0, head));
  for (size_t at = head; at < kText.size(); at += 30000) {
    std::string piece = kText.substr(at, 30000);
    char len[4];
    PutBE32(len, static_cast<uint32_t>(piece.size()));
    wire += std::string(len, 4) + piece;
  }
  return wire + std::string(4, '\0');
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Outcome {
  int result = 0;
  std::string out;
  std::string log;
  double seconds = 0;
  bool serverGotRequest = false;
};

class FaultSweep : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<TempDir>("sweep");
    ASSERT_FALSE(tmp_->path().empty());
    // Resolved, as the paths of open folders are told.
    char* real = realpath(tmp_->path().c_str(), nullptr);
    root_ = real;
    free(real);
    work_ = root_ + "/work";
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    progress_ = root_ + "/progress";
    ASSERT_EQ(mkdir(progress_.c_str(), 0755), 0);
    upload_ = work_ + "/cgicupload";
    reply_ = work_ + "/reply";
    body_ = root_ + "/body";
    std::ofstream(body_, std::ios::binary) << MultipartBody(kFieldValue);
    logPath_ = root_ + "/debug";
    debugname = Dup(logPath_);
    cgicTempDir = Dup(work_ + "/");
    pDebug = true;
  }
  void TearDown() override {
    gSys = kRealSyscalls;
    pDebug = false;
    pDebugcgic = 0;
    free(debugname);
    debugname = nullptr;
    free(cgicTempDir);
    cgicTempDir = nullptr;
    tmp_.reset();
    EXPECT_FALSE(std::filesystem::exists(root_)) << root_;
  }

  // One request with the fault of gFault armed.
  Outcome RunOnce(const Case& c) { return RunOnceWith(InstallFaults, c); }

  // One request with the system-call table that install sets up.
  Outcome RunOnceWith(void (*install)(), const Case& c) {
    Outcome o;
    unlink(logPath_.c_str());
    static std::string replyFrame, replyPath, replyContent;
    static std::atomic<bool> gotRequest;
    replyFrame = c.fileReply  ? Frame(FourCharCode("furl"), "file://" + reply_)
                 : c.streamed ? StreamedText()
                              : Frame(typeUTF8Text, kText);
    replyPath = c.fileReply ? reply_ : "";
    replyContent = kFileAnswer;
    gotRequest = false;
    LoopbackServer server([](int fd, const std::atomic<bool>&) {
      std::string request = LoopbackServer::ReadFrame(fd);
      if (request.size() < 4) return;
      uint32_t n = (uint32_t{static_cast<unsigned char>(request[0])} << 24) |
                   (uint32_t{static_cast<unsigned char>(request[1])} << 16) |
                   (uint32_t{static_cast<unsigned char>(request[2])} << 8) |
                   uint32_t{static_cast<unsigned char>(request[3])};
      if (n != request.size()) return;
      gotRequest = true;
      // The file is made only for a request that arrived whole.
      if (!replyPath.empty()) std::ofstream(replyPath, std::ios::binary) << replyContent;
      LoopbackServer::WriteAll(fd, replyFrame);
    });

    PlistRef settings = PlistNewDict();
    PlistDictSet(settings, "remote port", PlistNewString(std::to_string(server.port())));
    if (c.byAddress) PlistDictSet(settings, "remote address", PlistNewString("127.0.0.1"));
    PlistDictSet(settings, "timeout", PlistNewString("2"));
    if (c.replyFolder) PlistDictSet(settings, "reply folder", PlistNewString(work_));
    theConfigDict = settings;
    dirPath = work_ + "/";
    if (c.fromBody) {
      PlistDictSet(settings, "Progressbar-Folder", PlistNewString(progress_));
      EXPECT_NE(freopen(body_.c_str(), "rb", stdin), nullptr);
      struct stat st;
      stat(body_.c_str(), &st);
      setenv("REQUEST_METHOD", "POST", 1);
      setenv("CONTENT_TYPE", "multipart/form-data; boundary=B", 1);
      setenv("CONTENT_LENGTH", std::to_string(st.st_size).c_str(), 1);
      pDebugcgic = 1;  // a parse that fails says so
    } else {
      std::ofstream(upload_, std::ios::binary) << "uploaded bytes";
      AddEntries();
    }

    auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    pStreaming = c.streamed;
    install();
    if (c.fromBody) {
      // As the program's main runs it: the parse, cgiMain, the release of the
      // entries, then the progress list of a request whose parse failed.
      o.result = EntryPoint(0, nullptr);
      if constexpr (!build::kLegacy) PBCleanup();
    } else {
      o.result = SendMessageInput(settings);
    }
    gSys = kRealSyscalls;
    pStreaming = false;
    fflush(stdout);
    o.out = testing::internal::GetCapturedStdout();
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    if (c.fromBody) {
      freopen("/dev/null", "rb", stdin);
      unsetenv("REQUEST_METHOD");
      unsetenv("CONTENT_TYPE");
      unsetenv("CONTENT_LENGTH");
      pDebugcgic = 0;
      // cgiMain releases the settings; a request whose parse failed never
      // reached it.
      PlistFree(theConfigDict);
    } else {
      FreeEntries();
      PlistFree(settings);
    }
    theConfigDict = nullptr;
    dirPath.clear();
    std::ifstream f(logPath_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    o.log = ss.str();
    o.serverGotRequest = gotRequest;
    return o;  // the server is joined here, so its reply file exists by now if ever
  }

  void AddEntries() {
    auto add = [](const std::string& name, const std::string& value, const std::string& file,
                  const std::string& temp) {
      AppendFormEntry(&cgiFormEntryFirst,
                      NewFormEntry(name, value, file, file.empty() ? "" : "text/plain", temp));
    };
    add("field", kFieldValue, "", "");
    add("upload", "", "a.txt", upload_);
  }
  void FreeEntries() {
    while (cgiFormEntry* e = cgiFormEntryFirst) {
      cgiFormEntryFirst = e->next;
      cgiFreeEntry(e);
    }
  }

  // Checks one run and clears the work directory for the next.
  void Check(const Case& c, Outcome o) {
    const bool failed = gFault.fired;
    const std::string expected = c.fileReply ? kFileAnswer : kText;
    SCOPED_TRACE("debug log ends: " + o.log.substr(o.log.size() > 600 ? o.log.size() - 600 : 0));
    // Whatever fails, the request ends well before any time limit it has.
    EXPECT_LT(o.seconds, 5.0);
    // The results a request can end with here: success (or a document that
    // could not be created), a local failure, a time limit, or the injected
    // error passed through.
    // A streamed reply that the failure cut short ends with kErrStreamCut.
    EXPECT_TRUE(o.result == 0 || o.result == -1 || o.result == kErrTimedOut || o.result == EIO ||
                o.result == EAI_FAIL || (c.streamed && o.result == kErrStreamCut))
        << "result " << o.result;
    if (!failed) {
      EXPECT_EQ(o.result, 0);
      EXPECT_EQ(o.out, expected);
    }
    // A streamed reply has begun before it can fail: what went out is the
    // start of the answer, and the log says how it ended.
    if (c.streamed && o.out != expected && !o.out.empty()) {
      EXPECT_EQ(o.out, expected.substr(0, o.out.size())) << "a streamed reply wrote other bytes";
      EXPECT_NE(o.result, 0) << "a part of a streamed reply reported as the whole";
      EXPECT_TRUE(o.log.find("stream") != std::string::npos) << "silent failure";
      o.out.clear();
    }
    if (o.result != 0) {
      EXPECT_EQ(o.out, "") << "a failed exchange wrote to standard output";
    }
    // The answer goes out whole or not at all; a reply-file read that
    // failed keeps the size, its missing bytes as zeros, and says so.
    const bool readFailed = o.log.find("FSReadFork err=") != std::string::npos;
    if (o.out != expected && !(readFailed && o.out.size() == expected.size())) {
      EXPECT_EQ(o.out, "");
      // Nothing went out: the log tells why.
      EXPECT_TRUE(o.log.find("err") != std::string::npos ||
                  o.log.find("Unable to make") != std::string::npos ||
                  o.log.find("Input failed") != std::string::npos)
          << "silent failure";
    }
    if (o.out == expected) {
      EXPECT_TRUE(o.serverGotRequest);
    }

    std::set<std::string> left = Listing(work_);
    // A removal that failed leaves its file; the failure is the injected one.
    // The document and the uploads are the gateway's own and go quietly;
    // a reply file kept says so.
    if (!gFault.unlinked.empty()) left.erase(gFault.unlinked.substr(gFault.unlinked.rfind('/') + 1));
    if (gFault.unlinked == reply_) {
      EXPECT_NE(o.log.find("FSDeleteObject err=5\n"), std::string::npos);
    }
    if (c.fileReply && left.erase("reply")) {
      // The reply file outlives the request only when it was not copied:
      // the failure came before the copy and left a line in the log.
      EXPECT_EQ(o.out, "") << "reply file copied but not deleted";
      EXPECT_TRUE(o.log.find("err") != std::string::npos) << "reply file kept without a word";
    }
    EXPECT_TRUE(left.empty()) << "left in the work directory: " << *left.begin();
    std::set<std::string> lists = Listing(progress_);
    if (!gFault.unlinked.empty()) lists.erase(gFault.unlinked.substr(gFault.unlinked.rfind('/') + 1));
    EXPECT_TRUE(lists.empty()) << "left in the progress folder: " << *lists.begin();
    std::string cmd = "rm -rf '" + work_ + "'/* '" + progress_ + "'/* '" + progress_ + "'/.p*";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  std::unique_ptr<TempDir> tmp_;
  std::string root_, work_, progress_, upload_, reply_, body_, logPath_;
};

TEST_P(FaultSweep, EveryFailingCallEndsCleanly) {
  const Case& c = GetParam();
  // Without a fault the request succeeds and leaves nothing behind.
  gFault = Fault{};
  Outcome baseline = RunOnce(c);
  Check(c, baseline);
  ASSERT_EQ(baseline.result, 0);
  ASSERT_FALSE(HasFailure());

  int swept = 0;
  // A request from a body makes its upload file and its progress list
  // through the table too: some fault must fail each of them.
  bool uploadFailed = false, listFailed = false;
  for (int e = 0; e < kEntryCount; ++e) {
    // Bounded: a request makes a few dozen calls of an entry at most.
    for (int n = 1; n <= 400; ++n) {
      gFault = Fault{};
      gFault.target = e;
      gFault.nth = n;
      Outcome o = RunOnce(c);
      if (!gFault.fired) {
        // The request made fewer than n calls of this entry: it is done.
        Check(c, o);
        RecordProperty(kEntryNames[e], n - 1);  // how many calls were failed in turn
        break;
      }
      ++swept;
      uploadFailed |= o.log.find("PostMultipartInput failed") != std::string::npos;
      listFailed |= o.log.find("Can't acces progressbar folder") != std::string::npos;
      SCOPED_TRACE(std::string(kEntryNames[e]) + " call " + std::to_string(n) + " fails");
      Check(c, o);
      ASSERT_LT(n, 400) << kEntryNames[e] << " is called without end";
      if (HasFailure()) return;  // one report per case is enough
    }
  }
  // Sanity: the sweep did inject faults (connect, send, recv at least).
  EXPECT_GT(swept, 3);
  RecordProperty("faults", swept);
  if (c.fromBody) {
    EXPECT_TRUE(uploadFailed) << "no fault reached the upload file";
    if constexpr (!build::kLegacy) {
      EXPECT_TRUE(listFailed) << "no fault reached the progress list";
    }
  }
}

// A call interrupted by a signal (EINTR) is tried again: each data transfer
// interrupted in turn leaves the request as it was without the interruption.
TEST_P(FaultSweep, InterruptedTransfersAreTriedAgain) {
  const Case& c = GetParam();
  const std::string expected = c.fileReply ? kFileAnswer : kText;
  for (Entry e : {kRecv, kSend, kRead, kWrite, kSendfile}) {
    for (int n = 1; n <= 400; ++n) {
      gFault = Fault{};
      gFault.target = e;
      gFault.nth = n;
      gFault.err = EINTR;
      Outcome o = RunOnce(c);
      SCOPED_TRACE(std::string(kEntryNames[e]) + " call " + std::to_string(n) + " interrupted");
      EXPECT_EQ(o.result, 0);
      EXPECT_TRUE(o.out == expected) << "standard output: " << o.out.size() << " bytes";
      Check(c, o);
      if (!gFault.fired || HasFailure()) break;
      ASSERT_LT(n, 400) << kEntryNames[e] << " is called without end";
    }
    if (HasFailure()) return;
  }
}

// The reply goes out before the document and the uploads are removed: the
// web server can pass it on while the clean-up runs, and the script server
// could read the uploads until then. Standard output is a file here, so its
// size at each removal is what had gone out by then.
std::vector<std::pair<std::string, off_t>> gRemovals;

TEST_P(FaultSweep, ReplyIsOutBeforeTheCleanUp) {
  const Case& c = GetParam();
  const std::string expected = c.fileReply ? kFileAnswer : kText;
  gFault = Fault{};
  gRemovals.clear();
  Outcome o = RunOnceWith([] {
    gSys.unlink = [](const char* path) {
      struct stat st {};
      fstat(STDOUT_FILENO, &st);
      gRemovals.emplace_back(path, st.st_size);
      return kRealSyscalls.unlink(path);
    };
  }, c);
  EXPECT_EQ(o.result, 0);
  EXPECT_TRUE(o.out == expected) << "standard output: " << o.out.size() << " bytes";
  int documents = 0, uploads = 0;
  for (const auto& [path, written] : gRemovals) {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.rfind("xmlin", 0) == 0) ++documents;
    else if (path == upload_ || (c.fromBody && name.rfind("cgic", 0) == 0)) ++uploads;
    else continue;
    EXPECT_EQ(written, static_cast<off_t>(expected.size())) << name << " removed before the reply was out";
  }
  EXPECT_EQ(documents, 1);
  EXPECT_EQ(uploads, 1);
  Check(c, o);
}

// The legacy program takes no file or streamed replies: it sweeps the text
// ones.
std::vector<Case> Cases() {
  const Case all[] = {
      {"AddressTextReply", true, false},
      {"AddressFileReply", true, true},
      {"LocalTextReply", false, false},
      {"LocalFileReply", false, true},
      {"FolderFileReply", true, true, true},
      {"UploadAddressTextReply", true, false, false, true},
      {"UploadLocalFileReply", false, true, false, true},
      {"UploadLocalTextReply", false, false, false, true},
      {"AddressStreamedReply", true, false, false, false, true},
  };
  std::vector<Case> cases;
  for (const Case& c : all)
    if (!build::kLegacy || !(c.fileReply || c.streamed)) cases.push_back(c);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Requests, FaultSweep, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
