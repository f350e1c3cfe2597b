// Upload progress lists and the space check.
#pragma once

#include "platform/plist.h"

// Answers a progress poll on standard output; returns 0.
int DoProgress(PlistRef theDict);
// Removes this request's progress list, if any.
void PBCleanup();
