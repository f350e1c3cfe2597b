// Upload progress lists and the space check.
//
// While an upload that carries a "Progressbar" identifier is parsed, the
// progress list <Progressbar-Folder>/<identifier>.plist holds the request's
// announced length and the temporary files of its file parts; a second
// installation set up as a progress responder answers polls from it. The
// parser's hooks PBTest, PBAddFile and PBBeforeRead (cgic/hooks.h) keep the
// list; the functions here are the driver's side.
//
// The list, an XML property list, always written whole:
//   "Content-Length"  integer   the request's announced body length
//   "files"           array     full paths of the temporary files, in the
//                               order they were created; absent until the
//                               first file part begins
//
// The uploading process keeps its list in memory and writes it paced: a
// change is written at once only when the last write is at least
// kPBWriteIntervalMs old, else the list is marked stale and written at the
// first hook call (next entry, next file part, next read of the body) after
// that interval, by PBFlush when the body has been read, or on the switch to
// another identifier. A read of the body that would block waits at most the
// rest of the interval and then writes a stale list, so a poll sees every
// file part within about twice the interval.
//
// Time alone does not bound the bytes: one tiny part every interval would
// rewrite the whole list each time, the square of the parts. So the bytes
// written for lists stay within kPBWriteBytesPerBodyByte times the body
// received plus kPBWriteBytesBase; a change waits (stale) until the body has
// grown enough to pay for the next version. Paced writes keep within half of
// that, so the write at the end of the body (PBFlush) has room. A list of a
// few hundred parts is written as before; a longer one that grows slowly is
// written less and less often.
//
// Each version is written to a fresh temporary name in the folder and
// renamed into place: a poll never reads half a list, and nothing planted at
// the list's name is written through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/plist.h"

// Shortest time between two writes of a changed list.
inline constexpr int64_t kPBWriteIntervalMs = 100;
// The most bytes of list versions one process writes: this many per byte of
// the body received (cgiBodyTaken), plus the base.
inline constexpr int64_t kPBWriteBytesPerBodyByte = 16;
inline constexpr int64_t kPBWriteBytesBase = 256 * 1024;

// The clock the pacing reads: monotonic milliseconds. Tests replace it and
// put it back.
extern int64_t (*PBClockMs)(void);

// Points PBurl at the list of the identifier. False (PBurl unchanged) when
// the settings have no "Progressbar-Folder" or the identifier contains "/".
bool GetProgressBarPlist(const char* identifier);

// Reads the list at PBurl from the folder: a new dictionary the caller frees,
// or null when there is no list, or it does not parse, or its root is not a
// dictionary.
PlistRef PBOpenList();

// Writes list to PBurl as an XML property list: a temporary file in the same
// folder (created exclusively, mode 0644) renamed over the list's name. True
// when the list is in place; a failure costs one debug-log line, leaves no
// temporary file and nothing else.
bool PBSaveList(PlistRef list);

// Writes this process's list now if it has changed since it was last written
// (the end of the request body; a poll about to read it), whatever the
// clock, within the whole byte budget.
void PBFlush();

// Space the file at path occupies on disk (allocated blocks, not its
// length); 0 when it cannot be measured or the path is empty.
int64_t GetFileSize(std::string_view path);

// Answers a progress poll on standard output with the text
// "Content-Type: text/plain;charset=UTF-8\n\n{length:L,done:D}" for the
// request's "Progressbar" identifier (0 and 0 when there is no list);
// returns 0. A list the poll's own multipart body set up is written first
// and read back like any other. theDict is not used.
int DoProgress(PlistRef theDict);

// Ends this request's progress lists and clears PBurl. In an uploading
// installation every list this process wrote is removed (a form may carry
// several "Progressbar" fields), and the one PBurl names. A progress
// responder removes each list it created itself (a multipart poll carrying
// "Progressbar"), and only while the name still holds the last version it
// wrote; a list it replaced belongs to an upload and stays. Safe to call
// more than once.
void PBCleanup();
