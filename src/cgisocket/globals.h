// Process-wide state of the server link.
//
// Owner: the server link. Only one exchange runs in a process at a time (one
// request per process), so the read buffer and the reader's context can be
// process-wide; they outlive the exchange and are reused by the next one.
#pragma once

#include "cgisocket/limits.h"

// The context handed to the reply reader's callback: info is the reply
// buffer (std::string*) of the exchange in progress, set at install time.
struct StreamClientContext {
  int version;
  void* info;
};
extern StreamClientContext myContext;

// Every read from the connection lands here before it joins the reply.
extern char buf[kReadBufferSize];
