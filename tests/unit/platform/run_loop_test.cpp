#include "platform/run_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <thread>

#include "platform/request_ending.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A pipe whose read end is a source; writing a byte makes it fire.
struct PipeSource {
  int fds[2];
  RunLoopSource src;
  int calls = 0;
  bool stopOnCall = true;
  PipeSource(const char* mode = kRunLoopDefaultMode) {
    EXPECT_EQ(pipe(fds), 0);
    src.fd = fds[0];
    src.events = POLLIN;
    src.mode = mode;
    src.info = this;
    src.callback = [](int fd, short, void* info) {
      auto* self = static_cast<PipeSource*>(info);
      char c;
      EXPECT_EQ(read(fd, &c, 1), 1);
      ++self->calls;
      if (self->stopOnCall) RunLoopStop();
    };
    RunLoopAddSource(&src);
  }
  ~PipeSource() {
    RunLoopRemoveSource(&src);
    close(fds[0]);
    close(fds[1]);
  }
  void Fire() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
};

// The web server ends a CGI program with a handled SIGTERM; a wait must not
// go on for its whole limit after one.
TEST(RunLoop, SignalDuringTheWaitEndsTheRun) {
  struct sigaction sa = {}, old;
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);  // no SA_RESTART, as the gateway installs it
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  itimerval timer = {};
  timer.it_value.tv_usec = 50000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  PipeSource p;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 30), kRunLoopRunTimedOut);
  EXPECT_LT(Seconds(t0), 10.0);
  EXPECT_EQ(p.calls, 0);
  timer = {};
  setitimer(ITIMER_REAL, &timer, nullptr);
  sigaction(SIGALRM, &old, nullptr);
}

// The request to end may come before the wait starts, or during it on
// another thread (a signal that lands on a library's thread interrupts no
// wait of ours); the run must not then wait out its limit. The fact stays
// set for the process, hence a child per case.
TEST(RunLoopDeathTest, EndingRequestEndsTheRun) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "before the run" : "during the wait, from another thread");
    EXPECT_EXIT(
        {
          PrepareRequestEnding();
          if (before) EndRequest();
          std::thread ender([before] {
            if (before) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EndRequest();
          });
          PipeSource p;
          auto t0 = std::chrono::steady_clock::now();
          bool ok = RunLoopRunInMode(kRunLoopDefaultMode, 30) == kRunLoopRunTimedOut &&
                    Seconds(t0) < 10.0 && p.calls == 0;
          ender.join();
          _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST(RunLoop, WithoutSourcesFinishesAtOnce) {
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 5), kRunLoopRunFinished);
}

TEST(RunLoop, TimesOutWhenNothingHappens) {
  PipeSource p;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 0.2), kRunLoopRunTimedOut);
  double took = Seconds(t0);
  EXPECT_GE(took, 0.19);
  EXPECT_LT(took, 2.0);
  EXPECT_EQ(p.calls, 0);
  // A limit of zero makes one pass without waiting.
  p.Fire();
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 0), kRunLoopRunStopped);
  EXPECT_EQ(p.calls, 1);
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 0), kRunLoopRunTimedOut);
}

TEST(RunLoop, CallbackStopsTheRun) {
  PipeSource p;
  p.Fire();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 10), kRunLoopRunStopped);
  EXPECT_LT(Seconds(t0), 1.0);
  EXPECT_EQ(p.calls, 1);
}

TEST(RunLoop, OnlySourcesOfTheRunningModeFire) {
  PipeSource other("dum");
  PipeSource dflt;
  other.Fire();
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 0.05), kRunLoopRunTimedOut);
  EXPECT_EQ(other.calls, 0);
  EXPECT_EQ(RunLoopRunInMode("dum", 1), kRunLoopRunStopped);
  EXPECT_EQ(other.calls, 1);
}

// A stop inside a nested run ends that run only; the outer one goes on
// until its own stop.
TEST(RunLoop, StopEndsTheInnermostRun) {
  static PipeSource* inner;
  static int innerResult;
  PipeSource outer;
  PipeSource in("dum");
  inner = &in;
  outer.stopOnCall = false;
  outer.src.callback = [](int fd, short, void*) {
    char c;
    EXPECT_EQ(read(fd, &c, 1), 1);
    inner->Fire();
    innerResult = RunLoopRunInMode("dum", 5);
  };
  outer.Fire();
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 0.3), kRunLoopRunTimedOut);
  EXPECT_EQ(innerResult, kRunLoopRunStopped);
  EXPECT_EQ(in.calls, 1);
}

TEST(RunLoop, SignalledSourceRunsWithoutWaiting) {
  RunLoopSource s;
  int calls = 0;
  s.info = &calls;
  s.callback = [](int, short revents, void* info) {
    EXPECT_EQ(revents, 0);
    ++*static_cast<int*>(info);
    RunLoopStop();
  };
  RunLoopAddSource(&s);
  RunLoopSignal(&s);
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 10), kRunLoopRunStopped);
  EXPECT_EQ(calls, 1);
  // A removed source is not called, even when signalled.
  s.callback = [](int, short, void* info) {
    ++*static_cast<int*>(info);
  };
  RunLoopSignal(&s);
  RunLoopRemoveSource(&s);
  EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 0.01), kRunLoopRunFinished);
  EXPECT_EQ(calls, 1);
}

}  // namespace
