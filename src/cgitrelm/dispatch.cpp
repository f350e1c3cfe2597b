// Handling of one parsed request: build the document, save it, exchange it
// with the script server, and remove the document and the uploads.
#include "cgitrelm/dispatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cgic/hooks.h"
#include "cgisocket/cgisocket.h"
#include "cgitrelm/debug_log.h"
#include "cgitrelm/document.h"
#include "cgitrelm/globals.h"
#include "cgitrelm/progress.h"
#include "platform/build_variant.h"

namespace {

// The saved document is read by the script server (possibly as another
// user), never written by it.
constexpr mode_t kDocumentMode = 0644;

// Saves xml at path: 0 when the file holds all of it, else the errno of the
// failing step (the file is then removed). *created tells whether the file
// could be created at all.
int SaveDocument(const std::string& path, const std::string& xml, bool* created) {
  *created = false;
  FILE* f = fopen(path.c_str(), "w");  // truncates a file left by an earlier process
  if (f == nullptr) return errno;
  *created = true;
  // The permissions are set while the file is still empty.
  int err = fchmod(fileno(f), kDocumentMode) == 0 ? 0 : errno;
  if (err == 0 && fwrite(xml.data(), 1, xml.size(), f) != xml.size()) err = errno ? errno : EIO;
  if (fclose(f) != 0 && err == 0) err = errno;
  if (err != 0) remove(path.c_str());
  return err;
}

}  // namespace

int cgiMain(void) {
  if constexpr (build::kLegacy) {
    // No dated block of its own and no progress service in this program.
    dprintf("read ok\n");
  } else {
    writedate = true;
    dprintf("read request ok\n");
    // The whole body has been read: the progress list shows every file part.
    PBFlush();
    if (pIsProgressBar) return DoProgress(theConfigDict);
  }
  int result = SendMessageInput(theConfigDict);
  PlistFree(theConfigDict);
  theConfigDict = nullptr;
  dirPath.clear();
  dprintf("ret %d\n\n\n", result);
  if constexpr (!build::kLegacy) PBCleanup();
  return result;
}

int SendMessageInput(PlistRef theDict) {
  std::vector<std::string> tempPaths;
  PlistRef document = cgiFormToDict(cgiFormEntryFirst, &tempPaths);
  if (document == nullptr) return -1;
  AddxmlContent(document);
  std::string xml;
  int result = 0;
  if (SerializeRequestDocument(document, &xml)) {
    dprintf("plist ok\n");
    std::string path = dirPath + "xmlin" + std::to_string(getpid());
    bool created;
    int err = SaveDocument(path, xml, &created);
    if (!created) {
      // Nothing is sent and nothing is written; the request ends quietly.
      dprintf("cannot create %s: errno %d\n", path.c_str(), err);
    } else if (err != 0) {
      // A partial document must not reach the script server.
      dprintf("cannot write %s: errno %d\n", path.c_str(), err);
      result = -1;
    } else {
      result = SocketSendMessage(path.data(), theDict, xml);
      remove(path.c_str());
    }
  } else {
    dprintf("plist serialisation failed\n");
    result = -1;
  }
  PlistFree(document);
  // The script server could read the uploads until its reply was written
  // out; they are removed whatever the outcome.
  for (const std::string& p : tempPaths) remove(p.c_str());
  return result;
}
