// Stub: replaced by the upload progress implementation.
#include "cgitrelm/progress.h"

#include "cgic/hooks.h"

int DoProgress(PlistRef) { return 0; }
void PBCleanup() {}
void PBAddFile(const char*, const char*) {}
int PBTest(cgiFormEntry*, uint64_t) { return 0; }
