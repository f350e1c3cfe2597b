// The server link: chooses the script server, sends the request descriptor,
// and writes the reply to standard output.
//
// Status codes (int): 0 success; -1 a local failure; -1712 a time limit
// passed; -2763 a reply that is not one complete frame; any other value a
// platform error number passed through (a Linux errno such as 111 for a
// refused connection, or getaddrinfo's EAI_* code), cut to its low 16 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cgisocket/limits.h"
#include "platform/aedesc.h"
#include "platform/fsref.h"
#include "platform/plist.h"
#include "platform/stream.h"

inline constexpr int kErrTimedOut = -1712;      // a time limit passed
inline constexpr int kErrBadFrame = -2763;      // not one complete frame

// temp: path of the saved request document; theDict: the settings;
// documentFd: the document file, open for reading, holding documentSize
// bytes, which are sent from the file (never read into memory whole). None
// of them is changed or closed. Returns 0 on success, -1 when "remote port"
// is missing or unusable, no file reference can be made for temp, or the
// document is too large to frame, the discovery's status, or the
// exchange's status.
//
// With the setting "failover" true, a server (address and port) that cannot
// be connected to (IsConnectFailure) is followed by the other configured
// combinations of "remote address" and "remote port", in array order from
// the ones the clock picked, until one is reached or the "timeout" that all
// of them share has passed; the status is then that of the last one tried.
int SocketSendMessage(const char* temp, PlistRef theDict, int documentFd, uint64_t documentSize);

// The clock pick among count elements: the millisecond within the current
// second of time t (seconds), modulo count.
int ClockMillisecond(double t);
size_t ClockPickIndex(size_t count, int millisecond);

// The frame: a 4-byte big-endian length counting the whole frame, then the
// descriptor in its flattened form (platform/aedesc.h).
//
// kFrameLengthSize: the length field's size. FrameLength: the length the
// frame in data says it has (data holds at least kFrameLengthSize bytes).
inline constexpr size_t kFrameLengthSize = 4;
uint32_t FrameLength(const std::string& data);
//
// FlattenDesc: true and the frame in *frame; a "utxt" descriptor travels as
// its "utf8" coercion, and false (no frame) when that coercion fails. d is
// not changed.
bool FlattenDesc(const AEDesc& d, std::string* frame);

// A frame to send in three parts: head, then fileBytes of the open file fd
// from fileOffset on (none when fd is -1), then tail. A descriptor whose
// data is in a file (AECreateDescFromFile) is framed this way: the head
// carries the frame's first bytes and the data's first kFrameHeadData
// bytes, the rest stays in the file. Any other descriptor is framed whole
// into head.
struct FrameParts {
  std::string head;
  int fd = -1;
  uint64_t fileOffset = 0;
  uint64_t fileBytes = 0;
  std::string tail;
  uint64_t size() const { return head.size() + fileBytes + tail.size(); }
};
// True and the frame of d in *frame, which is empty on failure: as
// FlattenDesc, and false when the frame would be 4 GiB or longer, which its
// length field cannot say, or when the file cannot be read.
bool FlattenDescParts(const AEDesc& d, FrameParts* frame);
// The debug-log line for a request descriptor that yields no frame: too
// large for the length field, or a coercion that failed.
void LogNoFrame(const AEDesc& message);
// 0 and a new descriptor in result (the caller disposes of it); -2763 when
// data is null, 4 bytes or shorter, or its length field differs from its
// size; or the unflattening's status. result holds no data on failure.
int UnFlattenDesc(const std::string* data, AEDesc& result);

// The exchange: connects to saddr (null: 127.0.0.1) on remoteport, sends
// message as one frame within timeout seconds, reads one reply frame within
// readSeconds and renders it with SocketReceiveData, or, with pStreaming,
// relays a streamed reply with StreamRelay (readSeconds then bounds each
// silence). message stays the caller's. 0 when a reply (complete or not) was
// read and rendered; StreamRelay's status for a streamed reply; else -1,
// -1712 or a stream error. *connectFailed (when given) tells whether the
// failure was that no connection could be made to this server (no stream
// pair for the port, IsConnectFailure), so that nothing reached it and
// another server may be tried; false on success and on every other failure.
// With unixPath (the current program only), the connection is made to that
// Unix-domain socket instead, and remoteport and saddr are not used.
int SocketSendMessageLoc(int remoteport, const char* saddr, AEDesc* message, double timeout,
                         double readSeconds = kReplyReadSeconds, bool* connectFailed = nullptr,
                         const char* unixPath = nullptr);

// A stream error that means the server could not be reached: refused,
// host or network unreachable or down, no route or address, the kernel's
// connect time-out, or a host name that did not resolve.
bool IsConnectFailure(StreamError e);

// The progress of one write, the write callback's context.
struct WriteInfo {
  const FrameParts* data;  // not owned
  uint64_t bytesWritten;
};

// Creates the empty reply buffer in *data (the caller deletes it, also on
// failure) and registers the read callback. 0, or -1 when refused.
int CFStreamInstallReadSync(ReadStream* readStream, std::string** data);
// Opens writeStream and sends all of data within seconds, then closes the
// stream (not when opening failed). data null: 0 at once. 0, -1 (client
// refused or not opened), -1712, or the stream's error.
int CFStreamWriteSync(WriteStream* writeStream, const FrameParts* data, double seconds);
void WriteStreamClientSyncCallBack(WriteStream* writeStream, int type, void* clientCallBackInfo);
// Opens readStream and waits until the reply is complete, the stream ends or
// fails, or seconds pass. 0, -1712, or the stream's error.
int CFStreamReadSync(ReadStream* readStream, double seconds = kReplyReadSeconds);
void CFStreamReadSync_CallBack(ReadStream* stream, int event, void* myPtr);
// One read of up to kReadBufferSize bytes into buf, appended to *data.
void CFStreamReadSync_ReadBytes(ReadStream* stream, std::string* data);

// Writes the reply frame's content to standard output: text as UTF-8, a
// named file copied and deleted. data may be null, empty or incomplete.
void SocketReceiveData(const std::string* data);
// Copies the file to standard output in kFileCopyChunk pieces, then deletes
// it; an empty file is left in place.
void SendDataFile(const FSRef& fs);
// The same for a file URL given as UTF-8 text.
void SendDataFileURL(const std::string& url);

// Streamed replies (setting "streaming", the current program only). The
// request offers one with "reply-stream" in "CGI-env"; the script server may
// then answer with a "strm" frame whose data is the start of the CGI
// response (its header lines, and any first bytes of the body), followed on
// the same connection by the rest of the body as a sequence of chunks:
//
//   4 bytes   the chunk's length n, big-endian
//   n bytes   the chunk's data
//
// A chunk of length 0 ends the response; a connection that ends before it
// was cut short. Each chunk's data is written to standard output as it
// arrives, without waiting for the whole chunk, so a chunk's length is never
// used to size a buffer.
inline constexpr DescType typeStreamReply = FourCharCode("strm");
// The value of "reply-stream": the form of streamed reply described here.
inline constexpr int kReplyStreamForm = 1;
// A streamed reply whose connection ended before its end chunk (Mac OS's
// eofErr, "end of file"; exit status 217).
inline constexpr int kErrStreamCut = -39;

// Where a chunk sequence is: in a length field (lengthBytes of its 4 bytes
// read so far into length), in a chunk's data (left bytes to come), or past
// the end chunk.
enum class StreamChunkState { kLength, kData, kEnd };
struct StreamChunks {
  StreamChunkState state = StreamChunkState::kLength;
  uint32_t length = 0;
  int lengthBytes = 0;
  uint32_t left = 0;
};
// Reads the n bytes at p of a chunk sequence, in any pieces: each chunk's
// data is appended to *out. Returns the bytes taken, fewer than n only when
// the end chunk came before the last of them (the rest is not part of the
// sequence); nothing is taken once the state is kEnd.
size_t StreamChunksRead(StreamChunks* c, const char* p, size_t n, std::string* out);

// True when data, the reply read so far, begins with a whole frame of type
// "strm" (any bytes after it are the stream's first).
bool IsStreamReplyHead(const std::string& data);

// Relays a streamed reply: data holds its "strm" frame and whatever was read
// after it; readStream (open, unscheduled) carries the rest. Writes the
// frame's data, then each chunk's data as it arrives, to outFd until the end
// chunk, then stops reading. Every wait (for the script server's next bytes,
// or for outFd to take some) may last silenceSeconds; the whole reply has no
// limit. One debug-log line tells how it ended. Returns 0 after the end
// chunk, and after a "strm" frame that does not unflatten (nothing written,
// "err=" logged, as for any malformed reply); kErrStreamCut when the
// connection ended or failed before the end chunk; -1712 when a wait passed
// its limit or the web server ended the gateway; -1 when a wait failed
// (poll); EPIPE (or the write's errno) when outFd's reader went away. The caller closes the connection,
// which tells the script server, on every path but the first, that the
// rest is not wanted.
int StreamRelay(ReadStream* readStream, const std::string& data, double silenceSeconds,
                int outFd = 1);
