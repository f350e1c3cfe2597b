// Start-up: the work directory, the debug log path and the settings.
#pragma once

#include <string>

#include "platform/plist.h"

// Work directory of a program started as `program`: the program path plus
// "temp/" when it is absolute, else cwd + "/" + program + "temp/". The path
// is used as given, without normalisation.
std::string WorkDirectoryFor(const char* program, const char* cwd);

// Sets cgicTempDir, debugname and dirPath for a program started as
// `program` (null counts as ""). Returns 0, or -1 when the current directory
// is needed and cannot be read (nothing is set then). The legacy program
// ignores `program`: its work directory comes from SCRIPT_NAME under the
// fixed root, and -1 when SCRIPT_NAME is missing, shorter than 9 characters,
// or has a ".." segment after them.
int SetUpPaths(const char* program);

// Loads dirPath + "config.plist" into theConfigDict and derives pDebug,
// pRawBody, pIsProgressBar, pBodyFile, pAllHeaders, pStreaming and pDebugcgic from it
// (the keys read at start-up, platform/settings_keys.h), logging
// "config.plist ok". Every other key is read later by its own module.
// Returns 0, or -1 after logging "Invalid config.plist" when the file cannot
// be read or is not a dictionary (theConfigDict stays null).
int LoadSettings(void);
