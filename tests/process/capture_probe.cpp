// A CGI program on the legacy parsing library, for the capture file's
// process tests: records the request to the file named by $CAPTURE, restores
// it from there, and writes the bytes of every restored upload to standard
// output. Exit status: 0 done, 1 the record failed, 2 the restore failed.
#include <cstdio>
#include <cstdlib>

#include "cgic/cgic.h"

int cgiMain(void) {
  const char* path = getenv("CAPTURE");
  if (!path || cgiWriteEnvironment(path) != cgiCaptureSuccess) return 1;
  if (cgiReadEnvironment(path) != cgiCaptureSuccess) return 2;
  for (const cgiFormEntry* e = cgiFormEntryFirst; e; e = e->next) {
    if (e->tfileName[0] == '\0') continue;
    FILE* f = fopen(e->tfileName, "rb");
    if (!f) return 2;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
    fclose(f);
  }
  return 0;
}
