// The socket transport: one frame out over a connected socket, the first
// delivery of data back taken as the whole reply.
#include "cgisocket/cgisocket.h"
#include "cgisocket/globals.h"
#include "cgisocket/legacy_transport.h"
#include "platform/debug_log.h"

void SocketReceiveDataSocket(Socket* socket, unsigned, const std::string*,
                             const std::string* data, void*) {
  SocketReceiveData(data);
  SocketInvalidate(socket);
  RunLoopStop();
}

int SocketSendMessageLocSocket(int remoteport, const char* saddr, AEDesc* message, double timeout,
                               double replySeconds) {
  FrameParts frame;
  if (!FlattenDescParts(*message, &frame)) {
    LogNoFrame(*message);
    return -1;
  }
  const SocketSignature sig = MakeSocketSignature(remoteport, saddr);
  Socket* s = SocketCreateConnectedToSocketSignature(sig, kSocketDataCallBack,
                                                     SocketReceiveDataSocket, nullptr, timeout);
  if (!s) {
    dprintf("no connection\n");
    return -1;
  }
  dprintf("socket connected\n");
  sourceSocket = SocketCreateRunLoopSource(s, 0);
  RunLoopAddSource(sourceSocket);
  int err = SocketSendData(s, nullptr, frame.head, timeout);
  if (err == kSocketSuccess && frame.fileBytes > 0) {
    err = SocketSendFile(s, frame.fd, frame.fileOffset, frame.fileBytes, timeout);
  }
  if (err == kSocketSuccess && !frame.tail.empty()) err = SocketSendData(s, nullptr, frame.tail, timeout);
  dprintf("Sendata err=%d\n", err);
  if (err == kSocketSuccess) {
    // Bounded, so that a server that never answers cannot hold the process.
    if (RunLoopRunInMode(kRunLoopDefaultMode, replySeconds) == kRunLoopRunTimedOut) {
      dprintf("no reply within %g s\n", replySeconds);
      err = kErrTimedOut;
    }
  }
  SocketRelease(s);
  sourceSocket = nullptr;
  return err;
}
