#include "platform/syscalls.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

const Syscalls kRealSyscalls = {
    ::socket, ::connect,     ::getsockopt, ::recv,  ::send,   ::read,
    ::poll,   ::close,       ::getaddrinfo, ::open, ::fstat, ::unlink,
    ::sendfile,
};

Syscalls gSys = kRealSyscalls;
