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

// "streaming": the request document offers a streamed reply and a "strm"
// reply is relayed as it arrives. Set by the driver's settings at start-up
// (the current program only); false otherwise.
extern bool pStreaming;

// The legacy socket transport's run-loop source, set by
// SocketSendMessageLocSocket while its exchange runs; null otherwise.
extern RunLoopSource* sourceSocket;
