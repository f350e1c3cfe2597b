// Process-wide state of the request parsing library.
//
// Owner: the library. Lifetime: one request (one process). EntryPoint fills
// the request globals once; the parsers build the entry list; cgiFreeResources
// releases it before EntryPoint returns.
#pragma once

#include <cstdint>
#include <cstdio>

// One parsed form field or uploaded file. Every string is non-null and
// NUL-terminated. An entry the parsers made lives in the form store
// (form_store.h) with its strings, or points them into a buffer the store
// holds (fromStore 1): cgiFreeResources releases all of it at once. An entry
// built by hand (calloc, fromStore 0) holds every string in a heap block of
// its own (malloc), owned by the entry.
typedef struct cgiFormEntryStruct {
  char* attr;         // field name, may be ""
  char* value;        // value bytes + NUL; "" for a part held in a file
  int valueLength;    // number of value bytes (file parts: bytes in the file)
  int fromStore;      // 1: the form store owns the entry and its strings
  char* fileName;     // client file name of a multipart part, else ""
  char* contentType;  // part's content type without parameters, else ""
  char* tfileName;    // temporary file holding the content, else ""
  struct cgiFormEntryStruct* next;
} cgiFormEntry;

// Frees an entry built by hand and its strings (not its temporary file, nor
// the entries after it); nothing for null or for an entry of the form store,
// which cgiFreeResources releases.
void cgiFreeEntry(cgiFormEntry* e);

typedef enum {
  cgiParseSuccess = 0,
  cgiParseMemory = 1,
  cgiParseIO = 2,
  cgiParseOverflow = 3,
  cgiParseTooManyFields = 4,  // the form has more than cgiFormEntryLimit fields
} cgiParseResultType;

// The most entries a form may make (a URL-encoded field, a multipart
// form-data part); a form with more is refused whole with
// cgiParseTooManyFields before the next entry is made: each field costs
// memory, and a body of empty fields is nothing but fields. The program sets
// it before EntryPoint (the gateway from its settings); values below 1 mean
// kDefaultFormEntryLimit (parse_limits.h).
extern int cgiFormEntryLimit;

// Request globals, set by EntryPoint.
extern const char* cgiRequestMethod;  // REQUEST_METHOD or ""; never freed
extern const char* cgiQueryString;    // QUERY_STRING or ""; never freed
extern char cgiContentTypeData[1024];
extern char* cgiContentType;          // points into cgiContentTypeData
extern char* cgiMultipartBoundary;    // points into cgiContentTypeData, or ""
extern int cgiContentLength;          // low 32 bits of CONTENT_LENGTH
extern FILE* cgiIn;
// Bytes of the request body taken from cgiIn so far, by every reader (the
// parsers, the body file, the raw-body capture, the text/xml document),
// less those given back by repositioning the input. The gateway's last
// drain reads only what CONTENT_LENGTH leaves beyond them: a body read to
// its end must not keep the process waiting on a pipe the web server holds
// open. The upload progress paces its list writes by it too (what has been
// received).
extern int64_t cgiBodyTaken;
extern FILE* cgiOut;
extern cgiFormEntry* cgiFormEntryFirst;

// Library debug switch: non-zero makes Dprintf write to debugname.
extern int pDebugcgic;

// The body of a request the library does not parse into entries (body.cpp).
// pBodyFile: non-zero makes EntryPoint store such a body in a temporary file
// of the work directory; off by default. cgiBodyFileName: that file's path
// (a heap string), or null when there is none; cgiBodyLength: its size in
// bytes. cgiFreeResources deletes the file and clears both.
extern int pBodyFile;
extern char* cgiBodyFileName;
extern int64_t cgiBodyLength;

// Digit values of the 256 byte values, built by cgiSetupConstants.
extern int cgiHexValue[256];

// Paths the program sets before EntryPoint (the gateway in main): the work
// directory, ending in "/", where uploads are stored, and the debug log.
// Heap strings, never freed; null until set. debugname is defined below the
// library, by the debug log that the whole gateway shares; libcgic_hooks.a
// defines it for a program that links the library on its own.
extern char* cgicTempDir;
extern char* debugname;

// Legacy build only: the environment globals restored by the capture file.
extern const char* cgiServerSoftware;
extern const char* cgiServerName;
extern const char* cgiGatewayInterface;
extern const char* cgiServerProtocol;
extern const char* cgiServerPort;
extern const char* cgiPathInfo;
extern const char* cgiPathTranslated;
extern const char* cgiScriptName;
extern const char* cgiRemoteHost;
extern const char* cgiRemoteAddr;
extern const char* cgiAuthType;
extern const char* cgiRemoteUser;
extern const char* cgiRemoteIdent;
extern const char* cgiAccept;
extern const char* cgiUserAgent;
extern const char* cgiReferrer;
extern const char* cgiCookie;
