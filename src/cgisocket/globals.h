// Process-wide state of the server link.
//
// Owner: the server link. Only one exchange runs in a process at a time (one
// request per process).
#pragma once

#include "platform/run_loop.h"

// The legacy socket transport's run-loop source, set by
// SocketSendMessageLocSocket while its exchange runs; null otherwise.
extern RunLoopSource* sourceSocket;
