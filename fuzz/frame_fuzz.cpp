// Reply frames from the script server: unframing and rendering.
//
// Input: the bytes of one reply as they arrive on the connection. The text
// "@SCRATCH@" in it is replaced by this process's scratch folder, where a
// file named "reply" is made before every run, so that file replies that
// name it are exercised for real. Every other file stays out of reach: the
// platform's open and unlink (and openat, fstatat and unlinkat, by the path
// their folder descriptor stands for) are replaced by versions that refuse
// any path outside the scratch folder, so no input can read or delete a real
// file.
//
// Checked:
// - a frame that unframes frames again to the same type and data;
// - a "utf8" reply reaches standard output byte for byte;
// - a file reply naming the scratch file copies it whole and deletes it,
//   and an empty one is left in place with nothing written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgisocket/cgisocket.h"
#include "fuzz_support.h"
#include "platform/syscalls.h"

namespace {

std::string scratch;     // ends in "/"
std::string outPath;     // standard output goes here
std::string replyPath;   // the file a reply may name

// The scratch folder itself (a file reply's folder is opened first) or a
// path inside it.
bool Allowed(const char* path) {
  if (path && path == scratch.substr(0, scratch.size() - 1)) return true;
  return path && strncmp(path, scratch.c_str(), scratch.size()) == 0 && !strstr(path, "/..");
}

// The path that name in the open folder dirFd stands for.
std::string PathAt(int dirFd, const char* name) {
  char dir[4096];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(dirFd)).c_str(), dir, sizeof dir);
  return std::string(dir, n > 0 ? static_cast<size_t>(n) : 0) + "/" + (name ? name : "");
}

bool AllowedAt(int dirFd, const char* name) {
  if (!Allowed(PathAt(dirFd, name).c_str())) {
    errno = EACCES;
    return false;
  }
  return true;
}

int GuardedOpenat(int dirFd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return AllowedAt(dirFd, path) ? openat(dirFd, path, flags, mode) : -1;
}

int GuardedOpen(const char* path, int flags, ...) {
  if (!Allowed(path)) {
    errno = EACCES;
    return -1;
  }
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return open(path, flags, mode);
}

int GuardedUnlink(const char* path) {
  if (!Allowed(path)) {
    errno = EACCES;
    return -1;
  }
  return unlink(path);
}

std::string ReadFile(const std::string& path) {
  std::string s;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Resolved, as the paths that folder descriptors stand for are.
  char* real = realpath(FuzzScratchDir().c_str(), nullptr);
  if (real == nullptr) FuzzFail("cannot resolve", FuzzScratchDir());
  scratch = std::string(real) + "/";
  free(real);
  outPath = scratch + "stdout";
  replyPath = scratch + "reply";
  gSys.open = GuardedOpen;
  gSys.unlink = GuardedUnlink;
  gSys.openat = GuardedOpenat;
  gSys.openat2 = [](int dirFd, const char* path, const void* how, size_t size) {
    return AllowedAt(dirFd, path) ? kRealSyscalls.openat2(dirFd, path, how, size) : -1;
  };
  gSys.fstatat = [](int dirFd, const char* path, struct stat* st, int flags) {
    return AllowedAt(dirFd, path) ? fstatat(dirFd, path, st, flags) : -1;
  };
  gSys.unlinkat = [](int dirFd, const char* path, int flags) {
    return AllowedAt(dirFd, path) ? unlinkat(dirFd, path, flags) : -1;
  };
  fflush(stdout);
  int fd = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) FuzzFail("cannot open", outPath);
  dup2(fd, 1);
  close(fd);
  atexit([] {
    unlink(outPath.c_str());
    unlink(replyPath.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string frame(reinterpret_cast<const char*>(data), size);
  bool placeholder = false;
  for (size_t p; (p = frame.find("@SCRATCH@")) != std::string::npos;) {
    frame.replace(p, 9, scratch);
    placeholder = true;
  }
  // Keep the length fields true to the size after the replacement, else
  // nothing that names the scratch file would ever get past the frame check.
  auto get32 = [](const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at]) << 24 |
                                 static_cast<unsigned char>(s[at + 1]) << 16 |
                                 static_cast<unsigned char>(s[at + 2]) << 8 |
                                 static_cast<unsigned char>(s[at + 3]));
  };
  auto put32 = [](std::string* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  if (placeholder && size >= 20 && get32(frame, 0) == size) {
    uint32_t delta = static_cast<uint32_t>(frame.size() - size);
    put32(&frame, 0, static_cast<uint32_t>(frame.size()));
    put32(&frame, 16, get32(frame, 16) + delta);
  }

  // Unframing, and framing the result again.
  AEDesc desc;
  int err = UnFlattenDesc(&frame, desc);
  DescType type = typeNull;
  std::string payload;
  if (err == 0) {
    type = desc.descriptorType;
    payload.resize(AEGetDescDataSize(&desc));
    AEGetDescData(&desc, payload.data(), payload.size());
    if (type != typeUnicodeText) {
      std::string again;
      if (!FlattenDesc(desc, &again)) FuzzFail("no frame for an unframed descriptor");
      AEDesc back;
      if (UnFlattenDesc(&again, back) != 0) FuzzFail("reframed descriptor does not unframe");
      std::string backData(AEGetDescDataSize(&back), '\0');
      AEGetDescData(&back, backData.data(), backData.size());
      if (back.descriptorType != type || backData != payload) FuzzFail("frame round trip");
      AEDisposeDesc(&back);
    }
    AEDisposeDesc(&desc);
  } else if (desc.dataHandle != nullptr) {
    FuzzFail("failed unframing left data attached");
  }

  // Rendering, with a fresh reply file and an empty standard output.
  std::string replyContent = frame.substr(0, frame.size() % 3 == 0 ? 0 : 100);
  if (FILE* f = fopen(replyPath.c_str(), "wb")) {
    fwrite(replyContent.data(), 1, replyContent.size(), f);
    fclose(f);
  }
  fflush(stdout);
  if (ftruncate(1, 0) != 0 || lseek(1, 0, SEEK_SET) != 0) FuzzFail("cannot reset stdout");
  SocketReceiveData(&frame);
  fflush(stdout);
  std::string out = ReadFile(outPath);

  if (err != 0 && !out.empty()) FuzzFail("output for a refused frame");
  if (err == 0 && type == typeUTF8Text && out != payload) FuzzFail("utf8 reply altered");
  std::string path = payload.substr(0, payload.find('\0'));
  bool namesReply = (type == typeFSRef && path == replyPath) ||
                    (type == typeFileURL &&
                     (payload == "file://" + replyPath || payload == replyPath));
  if (err == 0 && namesReply) {
    struct stat st;
    bool exists = stat(replyPath.c_str(), &st) == 0;
    if (replyContent.empty()) {
      if (!exists || !out.empty()) FuzzFail("empty reply file not left alone");
    } else if (exists || out != replyContent) {
      FuzzFail("reply file not copied whole and deleted");
    }
  }
  return 0;
}
