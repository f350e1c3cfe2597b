/*
 * Holds the library's process-wide state, with starting values that can be read before EntryPoint
 * runs: text begins as "", file paths as null. It also frees hand-built entries.
 */
#include "cgic/globals.h"

#include "cgic/parse_limits.h"

#include <cstdlib>

const char* cgiRequestMethod = "";
const char* cgiQueryString = "";
char cgiContentTypeData[1024];
char* cgiContentType = cgiContentTypeData;
// Byte 1023, zero from static initialization, so the boundary reads as "" until EntryPoint splits
// a content type.
char* cgiMultipartBoundary = cgiContentTypeData + sizeof(cgiContentTypeData) - 1;
int cgiContentLength = 0;
FILE* cgiIn = nullptr;
int64_t cgiBodyTaken = 0;
FILE* cgiOut = nullptr;
cgiFormEntry* cgiFormEntryFirst = nullptr;
int cgiFormEntryLimit = kDefaultFormEntryLimit;

int pDebugcgic = 0;
int pBodyFile = 0;
char* cgiBodyFileName = nullptr;
int64_t cgiBodyLength = 0;
int cgiHexValue[256];

char* cgicTempDir = nullptr;

const char* cgiServerSoftware = "";
const char* cgiServerName = "";
const char* cgiGatewayInterface = "";
const char* cgiServerProtocol = "";
const char* cgiServerPort = "";
const char* cgiPathInfo = "";
const char* cgiPathTranslated = "";
const char* cgiScriptName = "";
const char* cgiRemoteHost = "";
const char* cgiRemoteAddr = "";
const char* cgiAuthType = "";
const char* cgiRemoteUser = "";
const char* cgiRemoteIdent = "";
const char* cgiAccept = "";
const char* cgiUserAgent = "";
const char* cgiReferrer = "";
const char* cgiCookie = "";

void cgiFreeEntry(cgiFormEntry* e) {
  // A store entry's strings lie inside larger blocks or share one constant "", so free on them
  // would be invalid.
  if (e == nullptr || e->fromStore) return;
  free(e->attr);
  free(e->value);
  free(e->fileName);
  free(e->contentType);
  free(e->tfileName);
  // Goes last, since the string pointers are read from it; a caller walking the list must save
  // next beforehand.
  free(e);
}
