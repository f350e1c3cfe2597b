// Process-wide state of the gateway driver.
//
// Owner: the driver. Set by main before EntryPoint; theConfigDict and dirPath
// are released by cgiMain at the end of a dispatched request (left to process
// exit on the progress-poll path). cgicTempDir and debugname live in the
// parsing library (cgic/globals.h) because it reads them too.
#pragma once

#include <optional>
#include <string>

#include "platform/plist.h"

extern std::string dirPath;       // work directory, ending in "/"
extern PlistRef theConfigDict;    // the loaded config.plist, a dictionary
extern bool pDebug;               // debug log on
extern int pRawBody;              // "raw-body": capture the raw body
extern bool pIsProgressBar;       // "Progressbar": answer progress polls
extern bool pAllHeaders;          // "all headers": every header into "CGI-env"

// Debug log state: the next dprintf writes the pid and date header first.
extern bool writedate;

// The captured raw body; taken over and cleared by the request document.
extern std::optional<std::string> rawbody;

// Upload progress: this request's progress list (empty: none), the space
// check's excess, and the name of the identifier field.
extern std::string PBurl;
extern int noverspace;
extern const char* const pIDProgressBar;
