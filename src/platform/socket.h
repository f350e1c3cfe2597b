// Legacy build only: a TCP socket reached through a socket signature, with a
// data callback delivered by the run loop; and a stream pair opened on a
// signature instead of a host name. Defined in socket_legacy.cpp, which only
// the legacy program links.
#pragma once

#include <cstdint>
#include <string>

#include "platform/run_loop.h"
#include "platform/stream.h"

// Where to connect: protocol family 2 (IPv4), socket type 1 (stream),
// protocol 6 (TCP), and a 16-byte socket address in the BSD layout: length
// byte (0), family byte (2), the port in network byte order, the IPv4
// address in network byte order, then 8 zero bytes.
struct SocketSignature {
  int protocolFamily = 2;
  int socketType = 1;
  int protocol = 6;
  std::string address;
};

// The socket reports received data as this callback type.
inline constexpr unsigned kSocketDataCallBack = 3;

// The results of SocketSendData.
enum SocketError { kSocketSuccess = 0, kSocketError = -1, kSocketTimeout = -2 };

struct Socket;

// type: kSocketDataCallBack. data: the bytes one read returned (empty when
// the peer closed the connection); address: null for a connected socket.
typedef void (*SocketCallBack)(Socket* s, unsigned type, const std::string* address,
                               const std::string* data, void* info);

// Connects to the signature's address within timeout seconds. Null when the
// signature is not an IPv4 TCP one or the connection fails or times out.
Socket* SocketCreateConnectedToSocketSignature(const SocketSignature& signature,
                                               unsigned callBackTypes, SocketCallBack callout,
                                               void* info, double timeout);
// The socket's run-loop source (owned by the socket), in the default mode.
// Once added, the data callback is called from the run loop each time bytes
// (or the end of the connection) arrive: with everything that is readable at
// that moment, in one read.
RunLoopSource* SocketCreateRunLoopSource(Socket* s, int order);
// Sends all of data within timeout seconds; address must be null.
// kSocketSuccess, kSocketError or kSocketTimeout.
int SocketSendData(Socket* s, const std::string* address, const std::string& data,
                   double timeout);
// Sends n bytes of the open file fd from offset on within timeout seconds,
// from the file to the connection by the kernel (sendfile). The same
// results; a file shorter than offset + n is kSocketError.
int SocketSendFile(Socket* s, int fd, uint64_t offset, uint64_t n, double timeout);
// Closes the connection; no callback is called afterwards.
void SocketInvalidate(Socket* s);
void SocketRelease(Socket* s);

// Two unopened streams over one TCP connection to the signature's address
// (no name is resolved). Both null when the signature is not IPv4 TCP or
// its port is 0.
void StreamCreatePairWithPeerSocketSignature(const SocketSignature& signature,
                                             ReadStream** readStream, WriteStream** writeStream);
