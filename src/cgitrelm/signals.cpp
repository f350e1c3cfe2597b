#include "cgitrelm/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/request_ending.h"

namespace {

// The signals a web server (or a person at a terminal) uses to end a CGI
// program: lighttpd's SIGTERM, Apache's SIGTERM after its time-out, the
// SIGALRM of an alarm a server set before it started the program (an alarm
// outlives exec), SIGHUP, SIGINT and SIGQUIT.
constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGALRM};

// The request is ending (EndRequest): every body read and every wait checks
// that fact before it starts, and a wait in progress wakes on its
// descriptor. The interrupted system call (read, poll) reports EINTR to its
// caller, which ends the request on its own path. What no check can catch is
// a read that had passed its check when the signal came, or one inside
// stdio's loop over read(2): for those the body input is swapped for the
// write end of a pipe whose read end is closed, so that every read of it
// fails at once (EBADF) whatever the parse expects next. The pipe is made
// here, when a signal comes, and not at start: most requests never see one
// (pipe2, close and dup2 are all safe in a signal handler). Should no pipe
// be had, the ending pipe's write end serves: reads of it fail just the same.
// During the body read the gateway has no other thread, so the signal always
// lands on the reading one.
volatile std::sig_atomic_t gInputSwapped = 0;

void OnEndRequest(int) {
  const int saved = errno;
  EndRequest();
  if (!gInputSwapped) {
    gInputSwapped = 1;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      close(ends[0]);
      dup2(ends[1], STDIN_FILENO);
      if (ends[1] != STDIN_FILENO) close(ends[1]);
    } else if (RequestEndingWriteFd() >= 0) {
      dup2(RequestEndingWriteFd(), STDIN_FILENO);
    }
  }
  errno = saved;
}

}  // namespace

void InstallSignalHandlers(void) {
  PrepareRequestEnding();
  struct sigaction sa = {};
  sa.sa_handler = OnEndRequest;
  sigemptyset(&sa.sa_mask);
  for (int sig : kEndSignals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking read must fail
  for (int sig : kEndSignals) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}
