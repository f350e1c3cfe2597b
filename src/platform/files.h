// Files the gateway makes and removes (the request document, the uploads,
// the body file, progress lists), through the system-call table so that a
// test can make any step fail. What the parsing library uses is defined in
// this header, so that other programs link that library without the
// platform library.
#pragma once

#include <fcntl.h>
#include <sys/random.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/syscalls.h"

// Makes the file at path new, open for reading and writing in *fd, with the
// given permissions whatever the umask. The name may be predictable, so
// whatever is there (a file left by an earlier process, or a link planted by
// someone else) is removed when it is found in the way, and the file is
// made without following a link: nothing is ever written through a name another account prepared.
// 0, or the errno of the failing step (*fd then -1 and nothing left at path).
int FileCreateNew(const std::string& path, mode_t mode, int* fd);

// Letters or digits that follow a temporary file's stem.
inline constexpr int kTempNameRandomChars = 6;

namespace files_detail {

// Names taken in a row before FileCreateTemp gives up (EEXIST).
inline constexpr int kTempAttempts = 100;

// Fills n bytes with randomness; without an entropy source, the process id
// and the clock still make clashes rare, and the exclusive creation makes
// them harmless.
inline void RandomBytes(unsigned char* bytes, size_t n, int attempt) {
  if (getrandom(bytes, n, 0) == static_cast<ssize_t>(n)) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t x = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
               static_cast<uint64_t>(ts.tv_sec) ^ static_cast<uint64_t>(attempt) * 0x9E3779B97F4A7C15u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    bytes[i] = static_cast<unsigned char>(x >> 56);
  }
}

}  // namespace files_detail

// Makes every temporary file: its name is stem (a folder and a name prefix,
// as the caller joins them) followed by kTempNameRandomChars random letters
// or digits. Created exclusively and without following a link, so a name
// taken (or planted) makes it try another; the permissions are set whatever
// the umask. 0 with *fd open for reading and writing and *path the name, or
// the errno of the failing step (*fd then -1, *path empty, nothing left).
inline int FileCreateTemp(const std::string& stem, mode_t mode, int* fd, std::string* path) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  *fd = -1;
  for (int attempt = 0; attempt < files_detail::kTempAttempts; ++attempt) {
    unsigned char random[kTempNameRandomChars];
    files_detail::RandomBytes(random, sizeof random, attempt);
    *path = stem;
    for (unsigned char c : random) *path += kChars[c % (sizeof kChars - 1)];
    *fd = gSys.open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (*fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    // The permissions are set while the file is still empty.
    if (gSys.fchmod(*fd, mode) == 0) return 0;
    int err = errno;
    gSys.close(*fd);
    *fd = -1;
    gSys.unlink(path->c_str());
    path->clear();
    return err;
  }
  // The open's error; after every attempt, EEXIST.
  int err = errno;
  path->clear();
  return err;
}

// Writes all n bytes: 0, or the errno of the write that failed (EIO when a
// write took nothing).
inline int FileWriteAll(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    ssize_t w = gSys.write(fd, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    bytes += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// 0, or the errno of a close that reported a failure (the descriptor is
// released either way; on some file systems data that did not reach the
// file shows here only).
inline int FileClose(int fd) { return gSys.close(fd) == 0 ? 0 : errno; }

// 0 or an errno.
inline int FileRemove(const std::string& path) {
  return gSys.unlink(path.c_str()) == 0 ? 0 : errno;
}

// Opens the folder at path, links followed, as a handle for the calls below
// (O_PATH: no permission on the folder beyond reaching it is needed). 0 and
// the descriptor in *fd, which the caller closes with FileClose; or an errno
// (ENOTDIR when path names something else) and *fd -1.
int FileOpenFolder(const std::string& path, int* fd);

// Opens the folder rel, a relative path ("" or "." for the folder itself),
// beneath the open folder folderFd without following any symbolic link on
// the way and without leaving that folder. Whatever is renamed, exchanged
// or replaced by a link meanwhile, the result is a folder that was below
// folderFd at the moment it was reached. Uses openat2 with RESOLVE_BENEATH
// and RESOLVE_NO_SYMLINKS; where the kernel (or a filter in front of it)
// refuses that call (ENOSYS, EPERM), one O_NOFOLLOW step per name, with
// ".." refused. 0 and the descriptor in *fd (O_PATH), or an errno and *fd
// -1: ELOOP for a link on the way, EXDEV for a name leading out, ENOENT,
// ENOTDIR.
int FileOpenDirBeneath(int folderFd, const std::string& rel, int* fd);

// *mode = the permission and type bits of what path names (a link
// followed). 0, or an errno (*mode then 0).
int FileMode(const std::string& path, mode_t* mode);
