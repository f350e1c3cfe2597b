// Process-wide state of the server link.
//
// Owner: the server link. Only one exchange runs in a process at a time (one
// request per process).
#pragma once

#include "platform/plist.h"
#include "platform/run_loop.h"

// The loaded config.plist, a dictionary (null until loaded). Loaded by the
// driver's settings, released by cgiMain at the end of a dispatched request;
// kept here because the reply reads it too ("reply folder").
extern PlistRef theConfigDict;

// The legacy socket transport's run-loop source, set by
// SocketSendMessageLocSocket while its exchange runs; null otherwise.
extern RunLoopSource* sourceSocket;
