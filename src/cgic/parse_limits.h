// Limits of the request parsing library.
#pragma once

#include <cstddef>

// Buffer of the request's content type and of every per-part header item:
// longer text is cut to kHeaderBufSize - 1 bytes, not an error.
inline constexpr size_t kHeaderBufSize = 1024;

// A request body kept in a file (body.cpp) is copied through one buffer of
// this size: large enough that the copy runs at disk speed, and the same
// for a body of any length.
inline constexpr size_t kBodyCopyChunk = 262144;

// Entries a form may make unless the program says otherwise
// (cgiFormEntryLimit; the gateway's setting "max form fields"). Far above
// what a person fills in or a page generates (frameworks commonly stop at a
// thousand), and low enough that the entries of the largest form stay a
// few tens of MiB, whatever the body's size.
inline constexpr int kDefaultFormEntryLimit = 100000;
