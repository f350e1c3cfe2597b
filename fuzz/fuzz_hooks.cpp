// Stand-ins for the driver's hooks, for targets that fuzz the parsing library
// on its own. They record nothing; PBTest stops the parse on an entry named
// "stop" so that the refused-upload path is reachable too.
#include <cstring>

#include "cgic/hooks.h"

int pRawBody = 0;

int cgiMain(void) { return 0; }

void StoreBody(char*, int) {}

void StoreBody2(FILE* f, int length) {
  // Reads like the real capture does and rewinds, so the parser sees the
  // body from its start.
  char buf[4096];
  long left = length;
  while (left > 0) {
    size_t n = fread(buf, 1, left < (long)sizeof buf ? (size_t)left : sizeof buf, f);
    if (n == 0) break;
    left -= (long)n;
  }
  rewind(f);
}

void PBAddFile(const char*, const char*) {}

int PBTest(cgiFormEntry* pn, uint64_t) { return strcmp(pn->attr, "stop") == 0 ? 3 : 0; }

void PBBeforeRead(void) {}
