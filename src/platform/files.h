// Files the gateway makes and removes in its work directory (the request
// document, the uploads), through the system-call table so that a test can
// make any step fail.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Makes the file at path new, open for reading and writing in *fd, with the
// given permissions whatever the umask. The name may be predictable, so
// whatever is there (a file left by an earlier process, or a link planted by
// someone else) is removed when it is found in the way, and the file is
// made without following a link: nothing is ever written through a name another account prepared.
// 0, or the errno of the failing step (*fd then -1 and nothing left at path).
int FileCreateNew(const std::string& path, mode_t mode, int* fd);

// Writes all n bytes: 0, or the errno of the write that failed (EIO when a
// write took nothing).
int FileWriteAll(int fd, const char* bytes, size_t n);

void FileClose(int fd);

// 0 or an errno.
int FileRemove(const std::string& path);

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
