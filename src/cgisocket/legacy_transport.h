// The legacy build's own ways to the script server, both by a numeric IPv4
// address: the stream exchange opened on a socket signature, and the socket
// transport chosen by the setting "use socket". Both send the same frame and
// render the reply with SocketReceiveData.
//
// InetAddrFromCFString and MakeSocketSignature exist in both builds; the
// socket transport is compiled into the legacy program alone
// (socket_legacy.cpp), so the current build only sees its declarations.
#pragma once

#include <string>

#include "cgisocket/limits.h"
#include "platform/aedesc.h"
#include "platform/run_loop.h"
#include "platform/socket.h"

// The IPv4 address of dotted-decimal text (first part most significant), 0
// when s is null or does not split into exactly 4 parts at ".". Each part is
// read as its leading decimal integer and added after shifting the value
// left by 8 bits, without a range check: a part above 255 carries into the
// byte above ("1.2.3.256" gives 1.2.4.0).
int InetAddrFromCFString(const char* s);

// The IPv4 TCP signature of remoteport (its low 16 bits) and saddr
// (0.0.0.0, which reaches this machine, when saddr is null).
SocketSignature MakeSocketSignature(int remoteport, const char* saddr);

// Sends message as one frame over a socket connected within timeout seconds
// and renders the first delivery of data that comes back as the whole reply
// (a reply that arrives in pieces fails the frame check and writes
// nothing). The wait for the reply is bounded by replySeconds. Returns the
// send's result: 0, -1 (no connection, or a send error), -2 (send timed
// out); -1712 when no reply came within replySeconds.
int SocketSendMessageLocSocket(int remoteport, const char* saddr, AEDesc* message, double timeout,
                               double replySeconds = kReplyReadSeconds);

// The socket's data callback: renders data, invalidates the socket and stops
// the run loop.
void SocketReceiveDataSocket(Socket* socket, unsigned type, const std::string* address,
                             const std::string* data, void* info);
