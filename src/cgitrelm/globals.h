// Process-wide state of the gateway driver.
//
// Owner: the driver. Set by main before EntryPoint; theConfigDict and dirPath
// are released by cgiMain at the end of a dispatched request (left to process
// exit on the progress-poll path). Layers below own what they read too:
// cgicTempDir lives in the parsing library (cgic/globals.h), theConfigDict in
// the server link (cgisocket/globals.h), the debug log's switches and path
// in platform/debug_log.h.
#pragma once

#include <optional>
#include <string>


extern std::string dirPath;       // work directory, ending in "/"
extern int pRawBody;              // "raw-body": capture the raw body
extern bool pIsProgressBar;       // "Progressbar": answer progress polls
extern bool pAllHeaders;          // "all headers": every header into "CGI-env"

// The captured raw body; taken over and cleared by the request document.
extern std::optional<std::string> rawbody;

// Upload progress: this request's progress list (empty: none), the space
// check's excess, and the name of the identifier field.
extern std::string PBurl;
extern int noverspace;
extern const char* const pIDProgressBar;
