// A pair of non-blocking streams over one TCP connection to a host name or
// address and a port (or over a Unix-domain socket), delivering their events
// through the run loop.
//
// The connection is made in the background when the first stream of the pair
// is opened: a numeric host is used as it is, a host name is looked up with
// getaddrinfo on a short-lived thread (so that the wait's time limit covers a
// slow resolver), then each address is tried in turn with a non-blocking
// connect. Errors are reported as an error event
// and by the stream's error: domain POSIX with a Linux errno value, or domain
// NetDB with getaddrinfo's EAI_* code.
//
// Like the platform streams the gateway was written for, an event that a
// stream has delivered (bytes available, can accept bytes) is delivered again
// only after the client has read or written.
#pragma once

#include <cstdint>

enum StreamEventType {
  kStreamEventNone = 0,
  kStreamEventOpenCompleted = 1,
  kStreamEventHasBytesAvailable = 2,
  kStreamEventCanAcceptBytes = 4,
  kStreamEventErrorOccurred = 8,
  kStreamEventEndEncountered = 16,
};

enum StreamErrorDomain {
  kStreamErrorDomainCustom = -1,
  kStreamErrorDomainPOSIX = 1,
  kStreamErrorDomainMacOSStatus = 2,
  kStreamErrorDomainNetDB = 12,
};

struct StreamError {
  long domain = 0;
  int32_t error = 0;  // 0: no error
};

struct ReadStream;
struct WriteStream;

typedef void (*ReadStreamCallBack)(ReadStream* stream, int event, void* info);
typedef void (*WriteStreamCallBack)(WriteStream* stream, int event, void* info);

// Two unopened streams to host (a name or numeric address; null means
// 127.0.0.1) on port. Both outputs are null when the pair cannot be made (a
// port outside 1..65535). The caller releases each stream it gets.
void StreamCreatePairWithSocketToHost(const char* host, int64_t port, ReadStream** readStream,
                                      WriteStream** writeStream);

// Two unopened streams to the Unix-domain stream socket at path, connected
// like the TCP pair: in the background when the first stream opens, with
// errors as POSIX errno values (ENOENT: no socket there, ECONNREFUSED:
// nobody listens, EACCES, ENAMETOOLONG: a path longer than a socket address
// holds). A listener whose queue is full is tried again every few
// milliseconds, as a TCP connect waits for a busy server, for as long as the
// caller's wait lasts. Both outputs are null when path is null or empty.
void StreamCreatePairWithUnixSocket(const char* path, ReadStream** readStream,
                                    WriteStream** writeStream);

// Registers the callback for the events in the mask (StreamEventType bits).
// False when the stream is already closed.
bool ReadStreamSetClient(ReadStream* s, unsigned events, ReadStreamCallBack cb, void* info);
bool WriteStreamSetClient(WriteStream* s, unsigned events, WriteStreamCallBack cb, void* info);

// Events are delivered only while the run loop runs in the scheduled mode.
void ReadStreamScheduleWithRunLoop(ReadStream* s, const char* mode);
void WriteStreamScheduleWithRunLoop(WriteStream* s, const char* mode);
void ReadStreamUnscheduleFromRunLoop(ReadStream* s);
void WriteStreamUnscheduleFromRunLoop(WriteStream* s);

// True when opening has begun (false when already opened or closed).
bool ReadStreamOpen(ReadStream* s);
bool WriteStreamOpen(WriteStream* s);

// Reads up to n bytes: the count read, 0 when nothing can be read now or the
// stream has ended (the end is also reported by kStreamEventEndEncountered),
// -1 on an error (then reported by the error event and ReadStreamGetError).
long ReadStreamRead(ReadStream* s, void* buf, long n);
// Writes up to n bytes: the count accepted (possibly fewer), or -1 on error.
long WriteStreamWrite(WriteStream* s, const void* buf, long n);
// The same for up to n bytes of the open file fd from offset on, passed
// from the file to the connection by the kernel (sendfile) without passing
// through memory of this process. A file shorter than offset + n is an
// error (EIO), since the bytes announced can then never all be sent.
long WriteStreamWriteFile(WriteStream* s, int fd, uint64_t offset, long n);

// No further events from that stream. Closing the write stream does not end
// the connection; it ends when both streams are closed or released.
void ReadStreamClose(ReadStream* s);
void WriteStreamClose(WriteStream* s);

StreamError ReadStreamGetError(ReadStream* s);
StreamError WriteStreamGetError(WriteStream* s);

void ReadStreamRelease(ReadStream* s);
void WriteStreamRelease(WriteStream* s);
