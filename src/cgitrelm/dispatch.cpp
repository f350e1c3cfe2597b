// Handling of one parsed request: build the document, save it, exchange it
// with the script server, and remove the document and the uploads.
#include "cgitrelm/dispatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cgic/hooks.h"
#include "cgisocket/cgisocket.h"
#include "cgisocket/globals.h"
#include "cgitrelm/document.h"
#include "cgitrelm/globals.h"
#include "cgitrelm/progress.h"
#include "platform/build_variant.h"
#include "platform/debug_log.h"
#include "platform/files.h"

namespace {

// The saved document is read by the script server (possibly as another
// user), never written by it.
constexpr mode_t kDocumentMode = 0644;

// Where the serialised document goes: the file, piece by piece.
struct DocumentFile {
  int fd;
  uint64_t size;
  int err;
};

bool WriteToDocumentFile(void* context, const char* bytes, size_t n) {
  auto* f = static_cast<DocumentFile*>(context);
  f->err = FileWriteAll(f->fd, bytes, n);
  if (f->err != 0) return false;
  f->size += n;
  return true;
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
  int result = 0;
  std::string path = dirPath + "xmlin" + std::to_string(getpid());
  DocumentFile file{-1, 0, 0};
  int err = FileCreateNew(path, kDocumentMode, &file.fd);
  if (err != 0) {
    // Nothing is sent and nothing is written; the request ends quietly.
    dprintf("cannot create %s: errno %d\n", path.c_str(), err);
  } else if (!SerializeRequestDocument(document, WriteToDocumentFile, &file)) {
    // A partial document must not reach the script server.
    dprintf("cannot write %s: errno %d\n", path.c_str(), file.err);
    result = -1;
  } else {
    dprintf("plist ok\n");
    // The document lives on in its file alone: the exchange sends it from
    // there, so the tree (which may hold a long body) goes now.
    PlistFree(document);
    document = nullptr;
    result = SocketSendMessage(path.c_str(), theDict, file.fd, file.size);
    // The reply is whole by now (or nothing was written): it goes to the
    // web server before the clean-up below, which no longer changes it.
    fflush(stdout);
  }
  if (file.fd >= 0) {
    FileClose(file.fd);
    FileRemove(path);
  }
  PlistFree(document);
  // The script server could read the uploads until its reply was written
  // out; they are removed whatever the outcome.
  for (const std::string& p : tempPaths) FileRemove(p);
  return result;
}
