#include "platform/syscalls.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

const Syscalls kRealSyscalls = {
    ::socket, ::connect, ::getsockopt, ::recv,  ::send,   ::read,   ::write,
    ::poll,   ::close,   ::getaddrinfo, ::open, ::fstat, ::fchmod, ::unlink,
    ::sendfile,
};

Syscalls gSys = kRealSyscalls;
