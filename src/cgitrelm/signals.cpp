#include "cgitrelm/signals.h"

#include <csignal>

#include "platform/run_loop.h"

namespace {

// The interrupted system call (read, poll) reports EINTR to its caller, which
// ends the request on its own path. A signal that comes between two waits
// interrupts nothing, so the waits still to come are ended as well.
void OnEndRequest(int) { RunLoopEndWaits(); }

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
