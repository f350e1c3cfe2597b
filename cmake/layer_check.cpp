// The program of the link checks (cmake/variant.cmake): it calls nothing; it
// exists so that a layer's library can be linked whole without the layers
// above it. The parsing library's hooks, its one way up, get stand-ins here.
#include "cgic/hooks.h"

int pRawBody = 0;

int cgiMain(void) { return 0; }
void StoreBody(char*, int) {}
void StoreBody2(FILE*, int) {}
void PBAddFile(const char*, const char*) {}
int PBTest(cgiFormEntry*, uint64_t) { return 0; }
void PBBeforeRead(void) {}

int main() { return 0; }
