// Standard output as a stream under the run loop, for a reply that is
// relayed piece by piece as it arrives (a streamed reply).
//
// Every other reply is written with stdio in one go. A streamed reply may
// last as long as the script server keeps sending, so its writes are made
// only when the descriptor can take them: a web server that stops reading
// then holds the gateway only as long as the wait's time limit, and one
// that goes away (the read end of the pipe closed) is noticed while the
// gateway waits for the script server, not only at its next write.
//
// The descriptor's file status flags are left as they are: it may be shared
// with the web server or with the terminal of a person trying the program.
// Instead, a write goes out only after poll(2) has said the descriptor takes
// bytes, and is at most kOutputPieceMax long, which a pipe that polls
// writable takes whole without blocking (it has a free page).
#pragma once

#include <climits>
#include <cstddef>

struct OutputStream;

// The longest write made at once (PIPE_BUF): see above.
inline constexpr size_t kOutputPieceMax = PIPE_BUF;

// Events use the stream event numbers of platform/stream.h:
// kStreamEventCanAcceptBytes while writes are wanted and the descriptor
// takes bytes, kStreamEventErrorOccurred once the reader has gone away.
typedef void (*OutputStreamCallBack)(OutputStream* stream, int event, void* info);

// A stream writing to fd, which it neither owns nor closes. Released with
// OutputStreamRelease.
OutputStream* OutputStreamCreate(int fd);
void OutputStreamSetClient(OutputStream* s, OutputStreamCallBack cb, void* info);
// Events are delivered only while the run loop runs in mode.
void OutputStreamScheduleWithRunLoop(OutputStream* s, const char* mode);
void OutputStreamUnscheduleFromRunLoop(OutputStream* s);
// Whether can-accept events are wanted: only while there is something to
// write, or the run loop would spin on a descriptor that is always
// writable. The error event is watched for either way.
void OutputStreamWantWrite(OutputStream* s, bool want);
// Writes up to n bytes (at most kOutputPieceMax) at once: the count
// written; 0 when nothing was taken (a signal interrupted the write); -1 on
// an error, which OutputStreamGetError then gives (EPIPE: the reader is
// gone). Call it after a can-accept event.
long OutputStreamWrite(OutputStream* s, const void* buf, size_t n);
// The errno of the failure (EPIPE when the reader went away while nothing
// was being written), 0 when none.
int OutputStreamGetError(OutputStream* s);
void OutputStreamRelease(OutputStream* s);
