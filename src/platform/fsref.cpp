#include "platform/fsref.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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

int FSOpenFork(const std::string& path, ForkRef* fork) {
  fork->fd = -1;
  // The name comes from the script server: a link there is not followed,
  // and the open does not wait, so that a FIFO cannot stall it.
  int fd = gSys.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return errno;
  struct stat st;
  if (gSys.fstat(fd, &st) != 0) {
    int err = errno;
    gSys.close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    gSys.close(fd);
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  fork->fd = fd;
  fork->dev = st.st_dev;
  fork->ino = st.st_ino;
  return 0;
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
  fork->fd = -1;
  fork->dev = 0;
  fork->ino = 0;
}

int FSDeleteObject(const std::string& path) { return gSys.unlink(path.c_str()) == 0 ? 0 : errno; }

int FSDeleteForkFile(const std::string& path, const ForkRef& fork) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  // While the fork is open its inode cannot be reused, so an equal pair
  // means the very file that was copied.
  if (st.st_dev != fork.dev || st.st_ino != fork.ino) return kNotForkFileErr;
  return FSDeleteObject(path);
}

bool ResolveInFolder(const std::string& path, const std::string& folder, std::string* resolved) {
  resolved->clear();
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char* realDir = realpath(dir.c_str(), nullptr);
  char* realFolder = folder.empty() ? nullptr : realpath(folder.c_str(), nullptr);
  bool inside = false;
  if (realDir && realFolder) {
    const std::string d = realDir;
    std::string f = realFolder;
    if (f.back() != '/') f += '/';
    inside = d + "/" == f || d.compare(0, f.size(), f) == 0;
    if (inside) *resolved = (d == "/" ? "" : d) + "/" + name;
  }
  free(realDir);
  free(realFolder);
  return inside;
}
