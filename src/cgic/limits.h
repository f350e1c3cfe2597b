// Limits of the request parsing library.
#pragma once

#include <cstddef>

// Buffer of the request's content type and of every per-part header item:
// longer text is cut to kHeaderBufSize - 1 bytes, not an error.
inline constexpr size_t kHeaderBufSize = 1024;
