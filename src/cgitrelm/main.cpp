// The gateway's process entry: one process per request.
#include "cgic/intake.h"
#include "cgisocket/globals.h"
#include "cgitrelm/globals.h"
#include "cgitrelm/progress.h"
#include "cgitrelm/request_body.h"
#include "cgitrelm/settings.h"
#include "cgitrelm/signals.h"
#include "platform/build_variant.h"
#include "platform/debug_log.h"
#include "platform/dynamic_twin.h"
#include "platform/settings_keys.h"

#include <string>

int main(int argc, char** argv) {
  // On until the settings say otherwise, so that a failure to load them is
  // logged.
  pDebug = true;
#ifdef CGIRELAY_DYNAMIC_TWIN
  // The static program: what needs a shared library goes to the twin
  // (platform/dynamic_twin.h), decided before the request is touched.
  if (argc > 0) twin::Enable(CGIRELAY_DYNAMIC_TWIN, argv);
#endif
  InstallSignalHandlers();
  if (SetUpPaths(argc > 0 ? argv[0] : nullptr) != 0) return -1;
  // A binary config.plist is handed over while it is read.
  if (LoadSettings() != 0) return -1;
  if constexpr (!build::kLegacy) {
    // DNS-SD is needed only at send time, after the body was read: the
    // settings that will use it are handed over now.
    std::string service;
    if (twin::Static() && SettingString(theConfigDict, setting::kService, &service)) {
      twin::Handoff("The \"service\" setting");
    }
  }
  twin::Close();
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
