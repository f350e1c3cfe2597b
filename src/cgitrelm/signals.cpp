#include "cgitrelm/signals.h"

#include <csignal>

namespace {

// Nothing to do but to be called: the interrupted system call (read, poll)
// reports EINTR to its caller, which ends the request on its own path.
void OnEndRequest(int) {}

}  // namespace

void InstallSignalHandlers(void) {
  struct sigaction sa = {};
  sa.sa_handler = OnEndRequest;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking read must fail
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}
