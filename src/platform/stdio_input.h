// Reading a stdio input stream "as it arrives": the bytes stdio has already
// buffered first, then one read(2) of the descriptor. Only this header knows
// how the C library keeps a stream's buffer. Inline, so that the parsing
// library, which other programs link on its own, needs no platform library.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>

// Reads up to n bytes of f into p and returns how many: what f has buffered
// when it has any, else what one read of its descriptor gives (at least one
// byte unless the input has ended). 0 at the end of the input or on failure;
// *failed is set (and only set) when the read failed, including one that a
// signal interrupted, which is not retried. Where the C library's buffer
// cannot be seen, falls back to fread, which waits for all n bytes.
// How many bytes f holds read from its descriptor but not yet taken; 0 where
// the C library's buffer cannot be seen.
inline size_t BufferedInput(FILE* f) {
#ifdef __GLIBC__
  return static_cast<size_t>(f->_IO_read_end - f->_IO_read_ptr);
#else
  (void)f;
  return 0;
#endif
}

inline size_t ReadArrived(FILE* f, void* p, size_t n, bool* failed) {
#ifdef __GLIBC__
  size_t buffered = BufferedInput(f);
  if (buffered > 0) return fread(p, 1, std::min(n, buffered), f);
  ssize_t got = read(fileno(f), p, n);
  if (got < 0) *failed = true;
  return got > 0 ? static_cast<size_t>(got) : 0;
#else
  size_t got = fread(p, 1, n, f);
  if (got < n && ferror(f)) *failed = true;
  return got;
#endif
}
