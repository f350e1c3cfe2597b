// The gateway's hooks as a standalone CGI program needs them: no raw-body
// capture, no upload progress, no space check.
#include "cgic/hooks.h"

int pRawBody = 0;

// The debug log's path, which the gateway's debug log defines; the library's
// own log (Dprintf) writes there while pDebugcgic is set.
char* debugname = nullptr;

void StoreBody(char*, int) {}

void StoreBody2(FILE*, int) {}

void PBAddFile(const char*, const char*) {}

int PBTest(cgiFormEntry*, uint64_t) { return 0; }

void PBBeforeRead(void) {}
