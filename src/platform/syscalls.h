// The system calls the platform layer makes, routed through one table so that
// a test can replace an entry (for instance to make the Nth connect, read or
// write fail) and restore it afterwards.
//
// Only src/platform calls through this table; the entries start out as the
// C library's own functions. Defined in this header (inline variables) so
// that the parsing library, which other programs link without the platform
// library, makes its files through it too (platform/files.h).
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

struct Syscalls {
  int (*socket)(int domain, int type, int protocol);
  int (*connect)(int fd, const struct sockaddr* addr, socklen_t len);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* len);
  ssize_t (*recv)(int fd, void* buf, size_t n, int flags);
  ssize_t (*send)(int fd, const void* buf, size_t n, int flags);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*poll)(struct pollfd* fds, nfds_t n, int timeoutMs);
  int (*close)(int fd);
  int (*getaddrinfo)(const char* node, const char* service, const struct addrinfo* hints,
                     struct addrinfo** res);
  int (*open)(const char* path, int flags, ...);
  int (*fstat)(int fd, struct stat* st);
  int (*fchmod)(int fd, mode_t mode);
  int (*unlink)(const char* path);
  ssize_t (*sendfile)(int outFd, int inFd, off_t* offset, size_t n);
  // Names resolved relative to an open folder (a reply file beneath the
  // reply folder).
  int (*openat)(int dirFd, const char* path, int flags, ...);
  // Linux's openat2(2), which the C library does not wrap: how points to a
  // struct open_how of size bytes. -1 with ENOSYS where the kernel (or a
  // filter in front of it) does not offer the call.
  int (*openat2)(int dirFd, const char* path, const void* how, size_t size);
  int (*fstatat)(int dirFd, const char* path, struct stat* st, int flags);
  int (*unlinkat)(int dirFd, const char* path, int flags);
};

namespace syscalls_detail {

inline int Openat2(int dirFd, const char* path, const void* how, size_t size) {
#ifdef SYS_openat2
  return static_cast<int>(syscall(SYS_openat2, dirFd, path, how, size));
#else
  (void)dirFd, (void)path, (void)how, (void)size;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace syscalls_detail

// The C library's functions, for restoring gSys.
inline constexpr Syscalls kRealSyscalls = {
    ::socket, ::connect, ::getsockopt, ::recv,  ::send,   ::read,   ::write,
    ::poll,   ::close,   ::getaddrinfo, ::open, ::fstat, ::fchmod, ::unlink,
    ::sendfile, ::openat, syscalls_detail::Openat2, ::fstatat, ::unlinkat,
};

// The table in use; tests may overwrite entries and must put them back.
inline constinit Syscalls gSys = kRealSyscalls;
