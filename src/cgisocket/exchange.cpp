// One request-and-reply exchange over a stream pair, made synchronous by
// running the run loop with a time limit until a callback stops it.
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "cgisocket/cgisocket.h"
#include "cgisocket/globals.h"
#include "cgisocket/legacy_transport.h"
#include "platform/build_variant.h"
#include "platform/debug_log.h"
#include "platform/run_loop.h"

namespace {

// Stream errors are passed on as their low 16 bits, read as a signed number,
// whatever their domain.
int StatusOf(StreamError e) { return static_cast<int16_t>(e.error & 0xFFFF); }

// The legacy program runs each phase in a run-loop mode of its own.
constexpr const char* kWriteMode = build::kLegacy ? "modeWrite" : kRunLoopDefaultMode;
constexpr const char* kReadMode = build::kLegacy ? "modeRead" : kRunLoopDefaultMode;

constexpr unsigned kWriteEvents = kStreamEventCanAcceptBytes | kStreamEventErrorOccurred;  // 12
constexpr unsigned kReadEvents =
    kStreamEventHasBytesAvailable | kStreamEventErrorOccurred | kStreamEventEndEncountered;  // 26

// The context handed to the reply reader's callback: info is the reply
// buffer (std::string*) of the exchange in progress, set at install time.
// One exchange runs in a process at a time, so it and the read buffer can
// outlive the exchange and serve the next one.
struct StreamClientContext {
  int version;
  void* info;
};
StreamClientContext myContext = {0, nullptr};

// True when the reply read so far is the head of a streamed reply that this
// request offered ("streaming"); the legacy program takes none.
bool StreamedHead(const std::string& data) {
  return !build::kLegacy && pStreaming && IsStreamReplyHead(data);
}

// Every read from the connection lands here before it joins the reply.
char buf[kReadBufferSize];

}  // namespace

bool IsConnectFailure(StreamError e) {
  if (e.domain == kStreamErrorDomainNetDB) return true;
  if (e.domain != kStreamErrorDomainPOSIX) return false;
  switch (e.error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

int SocketSendMessageLoc(int remoteport, const char* saddr, AEDesc* message, double timeout,
                         double readSeconds, bool* connectFailed, const char* unixPath) {
  if (connectFailed) *connectFailed = false;
  ReadStream* readStream;
  WriteStream* writeStream;
  if constexpr (build::kLegacy) {
    // A numeric IPv4 address only; no name is resolved.
    StreamCreatePairWithPeerSocketSignature(MakeSocketSignature(remoteport, saddr), &readStream,
                                            &writeStream);
  } else if (unixPath != nullptr) {
    StreamCreatePairWithUnixSocket(unixPath, &readStream, &writeStream);
  } else {
    StreamCreatePairWithSocketToHost(saddr, remoteport, &readStream, &writeStream);
  }
  if (readStream == nullptr || writeStream == nullptr) {
    dprintf("no connection with %s port %d\n", saddr ? saddr : "127.0.0.1", remoteport);
    if (connectFailed) *connectFailed = true;
    if (readStream) ReadStreamRelease(readStream);
    if (writeStream) WriteStreamRelease(writeStream);
    return -1;
  }
  // Nothing is connected yet: the connection is made when the write stream
  // opens.
  dprintf("socket connected\n");
  std::string* reply = nullptr;
  int status = CFStreamInstallReadSync(readStream, &reply);
  if (status != 0) {
    dprintf("CFStreamInstallReadSync err=%d\n", status);
  } else {
    FrameParts frame;
    if (!FlattenDescParts(*message, &frame)) {
      // Sending nothing and then waiting for a reply would hold the process
      // for the whole reply time limit.
      LogNoFrame(*message);
      status = -1;
    } else {
      status = CFStreamWriteSync(writeStream, &frame, timeout);
      // The legacy program logs every send's result, success included.
      if (build::kLegacy || status != 0) dprintf("Sendata err=%d\n", status);
      // A send that failed never handed the script server a whole frame, so
      // another server may take the request.
      if (connectFailed && status != 0 && status != kErrTimedOut)
        *connectFailed = IsConnectFailure(WriteStreamGetError(writeStream));
    }
    if (status == 0) {
      status = CFStreamReadSync(readStream, readSeconds);
      if (status != 0) dprintf("CFStreamReadSync err=%d\n", status);
      else if (StreamedHead(*reply)) status = StreamRelay(readStream, *reply, readSeconds);
      else SocketReceiveData(reply);
    }
  }
  delete reply;
  ReadStreamRelease(readStream);
  WriteStreamRelease(writeStream);
  return status;
}

int CFStreamInstallReadSync(ReadStream* readStream, std::string** data) {
  *data = new std::string;
  myContext = StreamClientContext{0, *data};
  if (!ReadStreamSetClient(readStream, kReadEvents, CFStreamReadSync_CallBack, myContext.info)) {
    ReadStreamGetError(readStream);
    return -1;
  }
  return 0;
}

int CFStreamWriteSync(WriteStream* writeStream, const FrameParts* data, double seconds) {
  if (data == nullptr) return 0;
  WriteInfo info{data, 0};
  if (!WriteStreamSetClient(writeStream, kWriteEvents, WriteStreamClientSyncCallBack, &info) ||
      !WriteStreamOpen(writeStream))
    return -1;
  WriteStreamScheduleWithRunLoop(writeStream, kWriteMode);
  int run = RunLoopRunInMode(kWriteMode, seconds);
  int result = run == kRunLoopRunTimedOut ? kErrTimedOut : StatusOf(WriteStreamGetError(writeStream));
  WriteStreamUnscheduleFromRunLoop(writeStream);
  WriteStreamClose(writeStream);
  return result;
}

void WriteStreamClientSyncCallBack(WriteStream* writeStream, int type, void* clientCallBackInfo) {
  auto* info = static_cast<WriteInfo*>(clientCallBackInfo);
  if (type == kStreamEventErrorOccurred) {
    RunLoopStop();
    return;
  }
  const FrameParts& frame = *info->data;
  const uint64_t fileEnd = frame.head.size() + frame.fileBytes;
  // Each part in turn, for as long as the stream takes all that is offered:
  // the head, the file's bytes (sent by the kernel from the file), the tail.
  while (info->bytesWritten < frame.size()) {
    const uint64_t at = info->bytesWritten;
    long asked, n;
    if (at < frame.head.size()) {
      asked = static_cast<long>(frame.head.size() - at);
      n = WriteStreamWrite(writeStream, frame.head.data() + at, asked);
    } else if (at < fileEnd) {
      asked = static_cast<long>(std::min<uint64_t>(fileEnd - at, kFileSendChunk));
      n = WriteStreamWriteFile(writeStream, frame.fd, frame.fileOffset + (at - frame.head.size()), asked);
    } else {
      asked = static_cast<long>(frame.size() - at);
      n = WriteStreamWrite(writeStream, frame.tail.data() + (at - fileEnd), asked);
    }
    if (n == -1) {
      RunLoopStop();
      return;
    }
    info->bytesWritten += static_cast<uint64_t>(n);
    // Fewer taken: the next can-accept event writes the rest.
    if (n < asked) return;
  }
  RunLoopStop();
}

int CFStreamReadSync(ReadStream* readStream, double seconds) {
  ReadStreamScheduleWithRunLoop(readStream, kReadMode);
  if (!ReadStreamOpen(readStream)) {
    int err = StatusOf(ReadStreamGetError(readStream));
    ReadStreamUnscheduleFromRunLoop(readStream);
    return err;
  }
  int run = RunLoopRunInMode(kReadMode, seconds);
  if constexpr (build::kLegacy) dprintf("CFRunLoopRunInMode result=%d\n", run);
  ReadStreamUnscheduleFromRunLoop(readStream);
  if (run == kRunLoopRunTimedOut) return kErrTimedOut;
  return StatusOf(ReadStreamGetError(readStream));
}

void CFStreamReadSync_CallBack(ReadStream* stream, int event, void* myPtr) {
  auto* data = static_cast<std::string*>(myPtr);
  switch (event) {
    case kStreamEventHasBytesAvailable:
      CFStreamReadSync_ReadBytes(stream, data);
      if (build::kLegacy && data->size() >= 4)
        dprintf("CFStreamReadSync_CallBack kCFStreamEventHasBytesAvailable %d\n",
                static_cast<int>(data->size()));
      // A streamed reply's frame is followed by its chunks, which the
      // relay reads from the connection left open.
      if (StreamedHead(*data)) {
        RunLoopStop();
        break;
      }
      // The length field alone says when the reply is complete; the server
      // may keep the connection open afterwards.
      if (data->size() >= kFrameLengthSize && FrameLength(*data) == data->size()) {
        // The legacy program handles completion as the end of the stream.
        if constexpr (build::kLegacy) dprintf("CFStreamReadSync_CallBack kCFStreamEventEndEncountered\n");
        ReadStreamClose(stream);
        RunLoopStop();
      }
      break;
    case kStreamEventErrorOccurred:
      dprintf("CFStreamReadSync_CallBack kCFStreamEventErrorOccurred\n");
      data->clear();
      ReadStreamClose(stream);
      RunLoopStop();
      break;
    case kStreamEventEndEncountered:
      if constexpr (build::kLegacy) dprintf("CFStreamReadSync_CallBack kCFStreamEventEndEncountered\n");
      ReadStreamClose(stream);
      RunLoopStop();
      break;
    default:
      break;
  }
}

void CFStreamReadSync_ReadBytes(ReadStream* stream, std::string* data) {
  long n = ReadStreamRead(stream, buf, sizeof buf);
  if (n <= 0) return;
  data->append(buf, static_cast<size_t>(n));
  // Once the reply holds more than its length field says, it can never pass
  // the frame check; one byte of the excess is kept to show that, and the
  // rest is let go instead of holding an endless stream in memory.
  if (data->size() > kFrameLengthSize && !StreamedHead(*data)) {
    uint64_t cap = uint64_t{FrameLength(*data)} + 1;
    if (data->size() > cap) data->resize(std::max<uint64_t>(cap, kFrameLengthSize));
  }
}
