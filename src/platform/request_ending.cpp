#include "platform/request_ending.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A pipe that no one reads: one byte written on the first EndRequest keeps
// its read end readable for the rest of the process.
int gEndingRead = -1;
int gEndingWrite = -1;

}  // namespace

void PrepareRequestEnding(void) {
  if (gEndingRead >= 0) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  gEndingRead = fds[0];
  gEndingWrite = fds[1];
}

void EndRequest(void) {
  const int saved = errno;
  if (!gRequestEnding) {
    gRequestEnding = 1;
    if (gEndingWrite >= 0) {
      const char c = 0;
      ssize_t ignored = write(gEndingWrite, &c, 1);
      (void)ignored;
    }
  }
  errno = saved;
}

int RequestEndingFd(void) { return gEndingRead; }

int RequestEndingWriteFd(void) { return gEndingWrite; }
