// Legacy build only: saving the parsed request to a capture file and
// restoring it, so that a program can be run again on a recorded request.
// The functions live in the legacy library alone (see response.h).
//
// The capture file, every number a signed 32-bit integer in the byte order
// of the machine that wrote it (nothing marks the order, so a file reads
// back only on a machine of the same order):
//   string   length n (int), then n bytes, no NUL
//   1        the tag "CGIC2.0" (string)
//   2..21    20 strings: SERVER_SOFTWARE, SERVER_NAME, GATEWAY_INTERFACE,
//            SERVER_PROTOCOL, SERVER_PORT, REQUEST_METHOD, PATH_INFO,
//            PATH_TRANSLATED, SCRIPT_NAME, QUERY_STRING, REMOTE_HOST,
//            REMOTE_ADDR, AUTH_TYPE, REMOTE_USER, REMOTE_IDENT, the content
//            type (without parameters), HTTP_ACCEPT, HTTP_USER_AGENT,
//            HTTP_REFERER, HTTP_COOKIE (the cgi* environment globals)
//   22       cgiContentLength (int)
//   23...    one record per form entry up to the end of the file: name,
//            value, file name, content type (strings), valueLength (int),
//            file flag (int: 1 when the upload's bytes follow), then
//            valueLength bytes of file data when the flag is 1.
// There is no entry count and no end marker. Temporary paths are not
// stored: restored uploads get new temporary files.
#pragma once

typedef enum {
  cgiCaptureIO = 0,            // a file cannot be opened/read/written, or the
                               // capture ends inside its header
  cgiCaptureMemory = 1,        // out of memory, or the capture breaks inside
                               // an entry after its name
  cgiCaptureSuccess = 2,
  cgiCaptureWrongVersion = 3,  // the file does not begin with "CGIC2.0"
} cgiCaptureResultType;

// Writes the current request to filename (created or truncated).
// cgiCaptureSuccess, or cgiCaptureIO with no file left behind. The request
// itself is not changed.
cgiCaptureResultType cgiWriteEnvironment(const char* filename);

// Replaces the current request (cgiFreeResources first) with the one
// recorded in filename. On success the environment globals and
// cgiContentLength hold the recorded values, the entry list the recorded
// entries (uploads in new temporary files, deleted by cgiFreeResources), and
// cgiRestored is 1. On failure the entry list is empty, no temporary file is
// left, and the globals hold whatever was read before the failure.
cgiCaptureResultType cgiReadEnvironment(const char* filename);

// Frees the environment strings a restore allocated and points their
// globals back at "". cgiFreeResources calls it while cgiRestored is set.
void cgiFreeRestoredEnvironment(void);
