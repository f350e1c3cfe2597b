// Upload progress lists and the space check.
//
// While an upload that carries a "Progressbar" identifier is parsed, the
// progress list <Progressbar-Folder>/<identifier>.plist holds the request's
// announced length and the temporary files of its file parts; a second
// installation set up as a progress responder answers polls from it. The
// parser's hooks PBTest and PBAddFile (cgic/hooks.h) keep the list; the
// functions here are the driver's side.
//
// The list, an XML property list rewritten whole on every change (no lock:
// a poll that reads during a rewrite sees no list):
//   "Content-Length"  integer   the request's announced body length
//   "files"           array     full paths of the temporary files, in the
//                               order they were created; absent until the
//                               first file part begins
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/plist.h"

// Points PBurl at the list of the identifier. False (PBurl unchanged) when
// the settings have no "Progressbar-Folder" or the identifier contains "/".
bool GetProgressBarPlist(const char* identifier);

// Reads the list at PBurl: a new dictionary the caller frees, or null when
// there is no list, or it does not parse, or its root is not a dictionary.
PlistRef PBOpenList();

// Writes list to PBurl as an XML property list, replacing the file. A
// failure costs one debug-log line and nothing else.
void PBSaveList(PlistRef list);

// Space the file at path occupies on disk (allocated blocks, not its
// length); 0 when it cannot be measured or the path is empty.
int64_t GetFileSize(std::string_view path);

// Answers a progress poll on standard output with the text
// "Content-Type: text/plain;charset=UTF-8\n\n{length:L,done:D}" for the
// request's "Progressbar" identifier (0 and 0 when there is no list);
// returns 0. theDict is not used.
int DoProgress(PlistRef theDict);

// Removes this request's progress list, if any, and clears PBurl.
void PBCleanup();
