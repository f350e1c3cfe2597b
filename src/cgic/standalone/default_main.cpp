// The entry of a standalone CGI program that has no main of its own. Kept in
// an object file of its own: the linker takes it from the archive only when
// the program leaves main undefined.
#include <cstdlib>
#include <cstring>

#include "cgic/globals.h"
#include "cgic/intake.h"

int main(int argc, char** argv) {
  // Uploads are stored as "cgic" + six characters in this directory.
  const char* tmp = getenv("TMPDIR");
  if (!tmp || tmp[0] == '\0') tmp = "/tmp";
  const size_t n = strlen(tmp);
  cgicTempDir = static_cast<char*>(malloc(n + 2));
  if (!cgicTempDir) return -1;
  memcpy(cgicTempDir, tmp, n);
  cgicTempDir[n] = '/';
  cgicTempDir[n + 1] = '\0';
  return EntryPoint(argc, argv);
}
