// The gateway's process entry: one process per request.
#include "cgic/intake.h"
#include "cgitrelm/globals.h"
#include "cgitrelm/progress.h"
#include "cgitrelm/request_body.h"
#include "cgitrelm/settings.h"
#include "cgitrelm/signals.h"
#include "platform/build_variant.h"
#include "platform/debug_log.h"

int main(int argc, char** argv) {
  // On until the settings say otherwise, so that a failure to load them is
  // logged.
  pDebug = true;
  InstallSignalHandlers();
  if (SetUpPaths(argc > 0 ? argv[0] : nullptr) != 0) return -1;
  if (LoadSettings() != 0) return -1;
  // Refused before anything reaches the script server.
  if (RefuseBodyWithoutLength()) {
    DrainRequestBody();
    return -1;
  }
  if (BodyIsNeverRead()) DrainRequestBody();
  int result = EntryPoint(argc, argv);
  if (result == cgiTooManyFieldsResult) {
    dprintf("form refused: more than %d fields (max form fields)\n", cgiFormEntryLimitInForce());
  }
  // A request whose parse failed never reached cgiMain, which removes the
  // upload's progress list; without this the list of an aborted upload would
  // stay in the shared folder for good. A progress responder removes only
  // the lists its own multipart polls created. The legacy program keeps no
  // lists.
  if constexpr (!build::kLegacy) PBCleanup();
  // Last, once the reply is out and the files are gone: what the parse left
  // of the body (the space check's refusal), which a web server may wait to
  // pass on before it passes on the reply.
  DrainRequestBody();
  return result;
}
