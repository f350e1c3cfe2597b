#include "platform/fsref.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/syscalls.h"

bool FSRefMakePath(const char* path, FSRef* ref) {
  std::memset(ref->hidden, 0, kFSRefSize);
  size_t n = std::strlen(path);
  struct stat st;
  if (n == 0 || n >= kFSRefSize || path[0] != '/' || stat(path, &st) != 0) return false;
  std::memcpy(ref->hidden, path, n);
  return true;
}

bool FSRefGetPath(const FSRef& ref, std::string* path) {
  path->clear();
  const void* end = std::memchr(ref.hidden, 0, kFSRefSize);
  if (end == nullptr || ref.hidden[0] != '/') return false;
  path->assign(reinterpret_cast<const char*>(ref.hidden),
               static_cast<const unsigned char*>(end) - ref.hidden);
  return true;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.data(), prefix, n) == 0;
}

}  // namespace

bool FileURLGetPath(const std::string& url, std::string* path) {
  path->clear();
  std::string rest;
  if (StartsWithNoCase(url, "file://localhost/")) {
    rest = url.substr(16);
  } else if (StartsWithNoCase(url, "file:///")) {
    rest = url.substr(7);
  } else if (!url.empty() && url[0] == '/') {
    rest = url;
  } else {
    return false;
  }
  // A query or fragment is not part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path->push_back(rest[i]);
      continue;
    }
    int hi = i + 2 < rest.size() ? HexValue(rest[i + 1]) : -1;
    int lo = hi >= 0 ? HexValue(rest[i + 2]) : -1;
    if (lo < 0 || (hi == 0 && lo == 0)) return path->clear(), false;
    path->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

namespace {

// The folder part of path ("/" for a name at the root, "." for a bare
// name) and its last name.
void SplitPath(const std::string& path, std::string* dir, std::string* name) {
  const size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Opens name in the open folder dirFd, whose descriptor passes to the fork
// (closed here on failure).
int OpenForkAt(int dirFd, const std::string& name, ForkRef* fork) {
  // These name folders, whatever the folder holds.
  if (name.empty() || name == "." || name == "..") {
    gSys.close(dirFd);
    return EISDIR;
  }
  // The name comes from the script server: a link there is not followed,
  // and the open does not wait, so that a FIFO cannot stall it.
  int fd = gSys.openat(dirFd, name.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  struct stat st;
  int err = fd < 0                       ? errno
            : gSys.fstat(fd, &st) != 0   ? errno
            : S_ISREG(st.st_mode)        ? 0
            : S_ISDIR(st.st_mode)        ? EISDIR
                                         : EINVAL;
  if (err != 0) {
    if (fd >= 0) gSys.close(fd);
    gSys.close(dirFd);
    return err;
  }
  fork->fd = fd;
  fork->dev = st.st_dev;
  fork->ino = st.st_ino;
  fork->dirFd = dirFd;
  fork->name = name;
  return 0;
}

// ResolveInFolder in parts: the resolved folder, the path of the file's
// folder below it ("" when the file is in the folder itself) and the last
// name.
bool ResolveInFolderParts(const std::string& path, const std::string& folder,
                          std::string* realFolder, std::string* below, std::string* name) {
  std::string dir;
  SplitPath(path, &dir, name);
  if (name->empty() || *name == "." || *name == "..") return false;
  char* realDir = realpath(dir.c_str(), nullptr);
  char* realF = folder.empty() ? nullptr : realpath(folder.c_str(), nullptr);
  bool inside = false;
  if (realDir && realF) {
    const std::string d = realDir;
    std::string f = realF;
    *realFolder = f;
    if (f.back() != '/') f += '/';
    if (d + "/" == f) {
      inside = true;
      below->clear();
    } else if (d.compare(0, f.size(), f) == 0) {
      inside = true;
      *below = d.substr(f.size());
    }
  }
  free(realDir);
  free(realF);
  return inside;
}

}  // namespace

int FSOpenFork(const std::string& path, ForkRef* fork) {
  *fork = ForkRef{};
  std::string dir, name;
  SplitPath(path, &dir, &name);
  int dirFd;
  int err = FileOpenFolder(dir, &dirFd);
  return err != 0 ? err : OpenForkAt(dirFd, name, fork);
}

int FSOpenForkInFolder(const std::string& path, const std::string& folder, ForkRef* fork) {
  *fork = ForkRef{};
  std::string realFolder, below, name;
  if (!ResolveInFolderParts(path, folder, &realFolder, &below, &name)) return kNotInFolderErr;
  // The check above read paths that the script server can change at any
  // moment; from here on only what lies beneath the folder, opened once,
  // counts.
  int folderFd, dirFd;
  int err = FileOpenFolder(realFolder, &folderFd);
  if (err != 0) return err;
  err = FileOpenDirBeneath(folderFd, below, &dirFd);
  gSys.close(folderFd);
  return err != 0 ? err : OpenForkAt(dirFd, name, fork);
}

int FSGetForkSize(const ForkRef& fork, int64_t* size) {
  *size = 0;
  struct stat st;
  if (gSys.fstat(fork.fd, &st) != 0) return errno;
  *size = st.st_size;
  return 0;
}

int FSReadFork(const ForkRef& fork, size_t count, void* buffer, size_t* actual) {
  *actual = 0;
  auto* p = static_cast<char*>(buffer);
  while (*actual < count) {
    ssize_t r = gSys.read(fork.fd, p + *actual, count - *actual);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return kForkEofErr;
    *actual += static_cast<size_t>(r);
  }
  return 0;
}

void FSCloseFork(ForkRef* fork) {
  if (fork->fd >= 0) gSys.close(fork->fd);
  if (fork->dirFd >= 0) gSys.close(fork->dirFd);
  *fork = ForkRef{};
}

int FSDeleteObject(const std::string& path) { return gSys.unlink(path.c_str()) == 0 ? 0 : errno; }

int FSDeleteForkFile(const ForkRef& fork) {
  if (fork.dirFd < 0) return EBADF;
  struct stat st;
  if (gSys.fstatat(fork.dirFd, fork.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // While the fork is open its inode cannot be reused, so an equal pair
  // means the very file that was copied.
  if (st.st_dev != fork.dev || st.st_ino != fork.ino) return kNotForkFileErr;
  return gSys.unlinkat(fork.dirFd, fork.name.c_str(), 0) == 0 ? 0 : errno;
}

bool ResolveInFolder(const std::string& path, const std::string& folder, std::string* resolved) {
  resolved->clear();
  std::string realFolder, below, name;
  if (!ResolveInFolderParts(path, folder, &realFolder, &below, &name)) return false;
  std::string dir = realFolder;
  if (!below.empty()) dir += (dir.back() == '/' ? "" : "/") + below;
  *resolved = (dir == "/" ? "" : dir) + "/" + name;
  return true;
}
