// The run loop: one poll(2) wait at a time on the current (only) thread.
//
// Sources are file descriptors (or pure "signalled" sources with fd -1)
// registered for a mode. RunLoopRunInMode waits on the sources of one mode,
// calls their callbacks, and returns when a callback calls RunLoopStop, when
// the time limit passes, or when the mode has no sources. Runs nest: a
// callback may run the loop again (in the same or another mode), and
// RunLoopStop ends the innermost run only.
#pragma once

inline constexpr const char* kRunLoopDefaultMode = "kCFRunLoopDefaultMode";

// Results of RunLoopRunInMode.
enum RunLoopResult {
  kRunLoopRunFinished = 1,  // no sources in the mode
  kRunLoopRunStopped = 2,   // RunLoopStop was called
  kRunLoopRunTimedOut = 3,  // the time limit passed
};

// revents: the poll(2) result bits, 0 for a signalled source.
typedef void (*RunLoopCallBack)(int fd, short revents, void* info);

// A source record, owned by the caller. It must stay in place while it is
// added; fields are managed through the functions below.
struct RunLoopSource {
  int fd = -1;
  short events = 0;         // poll(2) events to wait for; 0: none now
  bool signalled = false;   // call the callback on the next pass, no waiting
  const char* mode = kRunLoopDefaultMode;
  RunLoopCallBack callback = nullptr;
  void* info = nullptr;
  bool added = false;
};

// Adds the source to the run loop in its mode; removing it (also from inside
// any callback) means its callback is not called again.
void RunLoopAddSource(RunLoopSource* s);
void RunLoopRemoveSource(RunLoopSource* s);
// Marks the source to be called on the next pass without waiting.
void RunLoopSignal(RunLoopSource* s);

// Runs the loop for the sources of mode for up to seconds (0 or less: one
// pass that does not wait). Returns a RunLoopResult. When the request is
// ending (platform/request_ending.h), the run ends as kRunLoopRunTimedOut,
// as at its time limit: at once when the fact was set before the run, and
// as soon as it is set during a wait (the fact's descriptor is part of every
// wait, whichever thread the signal landed on; a wait a handled signal
// interrupts with EINTR ends the same way).
int RunLoopRunInMode(const char* mode, double seconds);
// Ends the innermost running RunLoopRunInMode; nothing when none runs.
void RunLoopStop();
