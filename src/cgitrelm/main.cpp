// The gateway's process entry: one process per request.
#include "cgic/intake.h"
#include "cgitrelm/globals.h"
#include "cgitrelm/settings.h"

int main(int argc, char** argv) {
  // On until the settings say otherwise, so that a failure to load them is
  // logged.
  pDebug = true;
  if (SetUpPaths(argc > 0 ? argv[0] : nullptr) != 0) return -1;
  if (LoadSettings() != 0) return -1;
  return EntryPoint(argc, argv);
}
