// Limits of the server link, each with why it has its value.
#pragma once

#include <cstddef>

// Every read from the connection lands in one buffer of this size before it
// is appended to the reply; a larger reply simply takes more reads.
inline constexpr size_t kReadBufferSize = 16384;

// A file reply is copied to standard output through one buffer of this size,
// so a file of any size is copied in constant memory.
inline constexpr size_t kFileCopyChunk = 16384;

// Standard output's buffer while a file reply is copied: the chunks above
// are gathered into writes of this size.
inline constexpr size_t kStdoutBufferSize = 131072;

// The first bytes of a request document kept in its file travel in one
// write with the frame's head: a document this small is sent in one write.
inline constexpr size_t kFrameHeadData = 65536;

// The request document is passed from its file to the connection at most
// this many bytes per call, so that one call never blocks the loop for
// long; the connection's buffer usually takes less anyway.
inline constexpr size_t kFileSendChunk = 1 << 20;

// The reply may take this long after the gateway starts reading (seconds):
// the script server may do long work, so the limit is only a backstop. It
// does not depend on the "timeout" setting; tests pass a shorter one.
inline constexpr double kReplyReadSeconds = 10000.0;

// How long service browsing may take before the first service is reported
// (seconds).
inline constexpr double kServiceBrowseSeconds = 20.0;

// A resolve of the service found waits this long for its answer, nested
// inside the browse (seconds).
inline constexpr double kResolveSeconds = 5.0;

// The text of a reply's file URL is logged only when it fits in this many
// bytes (terminating NUL included); a longer one is not logged.
inline constexpr size_t kUrlLogTextMax = 1024;
