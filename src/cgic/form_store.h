// The memory of the parsed form. The entries the parsers make, and their
// strings, are carved from a few large blocks instead of a heap block each,
// and all of it goes at once when cgiFreeResources calls
// cgiFormStoreRelease: a form of many small fields then costs a small record
// per field beside its bytes, not six allocations.
#pragma once

#include <cstddef>

#include "cgic/globals.h"

// A new entry from the store, its record zeroed, fromStore set and every
// string the shared constant ""; null when memory runs out.
cgiFormEntry* cgiFormStoreEntry(void);

// n bytes from the store, aligned for a pointer; null when memory runs out.
void* cgiFormStoreAlloc(size_t n);

// A copy of the n bytes at s followed by a NUL, from the store; null when
// memory runs out.
char* cgiFormStoreCopy(const char* s, size_t n);

// Hands block (from malloc) to the store, which frees it at its release.
// False when memory runs out; the block is then freed at once.
bool cgiFormStoreAdopt(void* block);

// Frees every block of the store, adopted ones included. Entries made from
// it must be unlinked first (cgiFreeResources does both).
void cgiFormStoreRelease(void);

// Bytes the store holds (its blocks, not the adopted ones), for tests.
size_t cgiFormStoreSize(void);
