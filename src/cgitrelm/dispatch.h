// Handling of one parsed request: build the document, save it, exchange it
// with the script server, clean up.
#pragma once

#include "platform/plist.h"

// Returns 0 on success (also when the document file could not be created),
// -1 when no document could be built, else the exchange's code.
int SendMessageInput(PlistRef theDict);
