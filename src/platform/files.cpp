#include "platform/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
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

int FileOpenFolder(const std::string& path, int* fd) {
  *fd = gSys.open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return *fd < 0 ? errno : 0;
}

namespace {

// One O_NOFOLLOW step per name, for a kernel without openat2. A step opens
// a name of the folder reached so far, so a link put anywhere on the way
// meanwhile is met as a link and refused.
int OpenDirStepwise(int folderFd, const std::string& rel, int* fd) {
  int cur = gSys.openat(folderFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return errno;
  for (size_t start = 0; start < rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string name = rel.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      gSys.close(cur);
      return EXDEV;
    }
    // O_PATH with O_NOFOLLOW would hand out the link itself: the file
    // type is checked below.
    int next = gSys.openat(cur, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int err = next < 0 ? errno : 0;
    gSys.close(cur);
    if (next < 0) return err;
    struct stat st;
    err = gSys.fstat(next, &st) != 0 ? errno
          : S_ISDIR(st.st_mode)      ? 0
          : S_ISLNK(st.st_mode)      ? ELOOP
                                     : ENOTDIR;
    if (err != 0) {
      gSys.close(next);
      return err;
    }
    cur = next;
  }
  *fd = cur;
  return 0;
}

}  // namespace

int FileOpenDirBeneath(int folderFd, const std::string& rel, int* fd) {
  *fd = -1;
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* path = rel.empty() ? "." : rel.c_str();
  int r = gSys.openat2(folderFd, path, &how, sizeof how);
  if (r >= 0) {
    *fd = r;
    return 0;
  }
  if (errno != ENOSYS && errno != EPERM) return errno;
  return OpenDirStepwise(folderFd, rel, fd);
}

int FileMode(const std::string& path, mode_t* mode) {
  struct stat st;
  *mode = 0;
  if (stat(path.c_str(), &st) != 0) return errno;
  *mode = st.st_mode;
  return 0;
}
