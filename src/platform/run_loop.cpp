#include "platform/run_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/request_ending.h"
#include "platform/syscalls.h"

namespace {

// Every added source; removal nulls the entry so that a pass in progress
// sees it gone, and the list is compacted when no run is in progress.
std::vector<RunLoopSource*> gSources;
// One stop flag per running RunLoopRunInMode, innermost last.
std::vector<bool> gStopFlags;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool SameMode(const RunLoopSource* s, const char* mode) {
  return s->mode == mode || std::strcmp(s->mode, mode) == 0;
}

bool StillAdded(RunLoopSource* s) {
  return std::find(gSources.begin(), gSources.end(), s) != gSources.end();
}

void Compact() {
  if (gStopFlags.empty()) std::erase(gSources, nullptr);
}

}  // namespace

void RunLoopAddSource(RunLoopSource* s) {
  if (s->added) return;
  s->added = true;
  gSources.push_back(s);
}

void RunLoopRemoveSource(RunLoopSource* s) {
  if (!s->added) return;
  s->added = false;
  std::replace(gSources.begin(), gSources.end(), s, static_cast<RunLoopSource*>(nullptr));
  Compact();
}

void RunLoopSignal(RunLoopSource* s) { s->signalled = true; }

void RunLoopStop() {
  if (!gStopFlags.empty()) gStopFlags.back() = true;
}

int RunLoopRunInMode(const char* mode, double seconds) {
  const double deadline = Now() + (std::isnan(seconds) ? 0.0 : seconds);
  gStopFlags.push_back(false);
  const size_t level = gStopFlags.size() - 1;
  int result = kRunLoopRunTimedOut;
  std::vector<RunLoopSource*> ready;
  std::vector<pollfd> fds;
  for (;;) {
    ready.clear();
    fds.clear();
    bool anySignalled = false;
    for (RunLoopSource* s : gSources) {
      if (s == nullptr || !SameMode(s, mode)) continue;
      anySignalled |= s->signalled;
      ready.push_back(s);
      // poll(2) skips entries with a negative fd.
      fds.push_back(pollfd{s->events != 0 ? s->fd : -1, s->events, 0});
    }
    if (ready.empty()) {
      result = kRunLoopRunFinished;
      break;
    }
    int waitMs = 0;
    double left = deadline - Now();
    if (!anySignalled && left > 0) {
      double ms = std::ceil(left * 1000.0);
      waitMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    // The request is ending: the run ends as at its time limit, whether the
    // fact came before this wait or during it (its descriptor, last in the
    // list, is then readable).
    if (RequestEnding()) break;
    fds.push_back(pollfd{RequestEndingFd(), POLLIN, 0});
    int n = gSys.poll(fds.data(), fds.size(), waitMs);
    // Nothing can be waited for, or a signal was handled during the wait: as
    // a time-out. The only handled signals are requests to end the process
    // (the gateway's signal handlers); carrying on would keep it waiting for
    // the whole limit.
    if (n < 0 || RequestEnding()) break;
    for (size_t i = 0; i < ready.size() && !gStopFlags[level]; ++i) {
      RunLoopSource* s = ready[i];
      if (!StillAdded(s)) continue;  // removed by an earlier callback
      short revents = n > 0 ? fds[i].revents : 0;
      if (!s->signalled && revents == 0) continue;
      s->signalled = false;
      s->callback(s->fd, revents, s->info);
    }
    if (gStopFlags[level]) {
      result = kRunLoopRunStopped;
      break;
    }
    // A limit of 0 or less makes exactly one pass.
    if (Now() >= deadline) break;
  }
  gStopFlags.pop_back();
  Compact();
  return result;
}
