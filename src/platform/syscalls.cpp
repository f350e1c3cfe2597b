/*
 * Fills the table of system calls with the C library's functions, plus a raw syscall for openat2.
 */
#include "platform/syscalls.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

int Openat2(int dirFd, const char* path, const void* how, size_t size) {
#ifdef SYS_openat2
  return static_cast<int>(syscall(SYS_openat2, dirFd, path, how, size));
#else
  (void)dirFd, (void)path, (void)how, (void)size;
  // Fails just as a kernel without the call does, so callers meet one case.
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

// Filled by position, so the order must match the fields of Syscalls.
const Syscalls kRealSyscalls = {
    ::socket, ::connect, ::getsockopt, ::recv,  ::send,   ::read,   ::write,
    ::poll,   ::close,   ::getaddrinfo, ::open, ::fstat, ::fchmod, ::unlink,
    ::sendfile, ::openat, Openat2, ::fstatat, ::unlinkat,
};

Syscalls gSys = kRealSyscalls;
