#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/syscalls.h"

int FileCreateNew(const std::string& path, mode_t mode, int* fd) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // Almost always nothing is there: the name is tried as it is, and only
  // what O_EXCL finds in the way (a file or a link, never followed) is
  // removed before the second try.
  *fd = gSys.open(path.c_str(), kFlags, mode);
  if (*fd < 0) {
    if (errno != EEXIST) return errno;
    int unlinkErr = gSys.unlink(path.c_str()) == 0 ? 0 : errno;
    *fd = gSys.open(path.c_str(), kFlags, mode);
    if (*fd < 0) {
      // A name that could not be removed (a folder, say) says more than the
      // EEXIST it then gives.
      return errno == EEXIST && unlinkErr != 0 && unlinkErr != ENOENT ? unlinkErr : errno;
    }
  }
  // The permissions are set while the file is still empty.
  if (gSys.fchmod(*fd, mode) != 0) {
    int err = errno;
    gSys.close(*fd);
    *fd = -1;
    gSys.unlink(path.c_str());
    return err;
  }
  return 0;
}

int FileWriteAll(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    ssize_t w = gSys.write(fd, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    bytes += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

void FileClose(int fd) { gSys.close(fd); }

int FileRemove(const std::string& path) { return gSys.unlink(path.c_str()) == 0 ? 0 : errno; }

int FileMode(const std::string& path, mode_t* mode) {
  struct stat st;
  *mode = 0;
  if (stat(path.c_str(), &st) != 0) return errno;
  *mode = st.st_mode;
  return 0;
}
