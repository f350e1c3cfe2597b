// A request body the library does not parse into entries (neither form type,
// nor text/xml), stored whole in a temporary file of the work directory.
#pragma once

#include "cgic/globals.h"

// Streams the body announced by CONTENT_LENGTH (read as a 64-bit decimal
// number, so a body of 2 GiB or more keeps its length) from cgiIn into a new
// temporary file "cgic" plus six unique characters in cgicTempDir, mode
// 0644, and sets cgiBodyFileName and cgiBodyLength. No body (a length of 0,
// or none given): success, no file. cgiParseIO, with no file left and both
// globals cleared, when the file cannot be made or written, or the input
// ends (or a signal ends the read) before the announced length; cgiParseMemory
// when the copy buffer or the path cannot be allocated.
cgiParseResultType cgiParseBodyFile(void);

// Deletes the body file, if any, and clears cgiBodyFileName and
// cgiBodyLength. Called by cgiFreeResources.
void cgiFreeBodyFile(void);
