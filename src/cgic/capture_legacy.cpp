#include "cgic/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgic/globals.h"
#include "cgic/intake.h"
#include "cgic/temp_file.h"
#include "platform/files.h"

namespace {

constexpr const char kTag[] = "CGIC2.0";
// File data is copied through a buffer of this size in both directions.
constexpr size_t kChunk = 1024;
// A string's announced length is not trusted for one allocation: the buffer
// grows by at most this much per read, so a corrupt length costs no more
// memory than the bytes the file really holds.
constexpr size_t kStringStep = 64 * 1024;
// The content type lives in its 1024-byte buffer, cut as at intake.
constexpr size_t kContentTypeMax = sizeof(cgiContentTypeData) - 1;

// The environment globals in file order. The content type is index 15; it is
// restored into cgiContentTypeData rather than as a string of its own.
constexpr int kEnvCount = 20;
constexpr int kContentTypeIndex = 15;
const char** const kEnv[kEnvCount] = {
    &cgiServerSoftware, &cgiServerName,     &cgiGatewayInterface, &cgiServerProtocol,
    &cgiServerPort,     &cgiRequestMethod,  &cgiPathInfo,         &cgiPathTranslated,
    &cgiScriptName,     &cgiQueryString,    &cgiRemoteHost,       &cgiRemoteAddr,
    &cgiAuthType,       &cgiRemoteUser,     &cgiRemoteIdent,      nullptr,
    &cgiAccept,         &cgiUserAgent,      &cgiReferrer,         &cgiCookie,
};
// Heap strings a restore put into the globals above, so that they are freed
// exactly once whatever sequence of restores and releases runs.
char* owned[kEnvCount];

bool cgiWriteInt(FILE* out, int i) {
  const int32_t v = i;
  return fwrite(&v, sizeof(v), 1, out) == 1;
}

bool cgiWriteBytes(FILE* out, const char* s, size_t n) {
  return cgiWriteInt(out, static_cast<int>(n)) && fwrite(s, 1, n, out) == n;
}

bool cgiWriteString(FILE* out, const char* s) { return cgiWriteBytes(out, s, strlen(s)); }

bool cgiReadInt(FILE* in, int* result) {
  int32_t v;
  if (fread(&v, sizeof(v), 1, in) != 1) return false;
  *result = v;
  return true;
}

// Reads a string field into a new heap block with a NUL after its bytes
// (which may hold NULs; *len gets their count). A negative length, a short
// read or a failed allocation fails and leaves *s untouched.
bool cgiReadString(FILE* in, char** s, int* len = nullptr) {
  int n;
  if (!cgiReadInt(in, &n) || n < 0) return false;
  const size_t want = static_cast<size_t>(n);
  char* buf = nullptr;
  size_t got = 0;
  while (true) {
    const size_t step = want - got < kStringStep ? want - got : kStringStep;
    char* grown = static_cast<char*>(realloc(buf, got + step + 1));
    if (!grown) break;
    buf = grown;
    if (fread(buf + got, 1, step, in) != step) break;
    got += step;
    if (got == want) {
      buf[got] = '\0';
      *s = buf;
      if (len) *len = n;
      return true;
    }
  }
  free(buf);
  return false;
}

// Writes the uploaded file's bytes: exactly valueLength of them, so that
// the record can be read back. A file shorter than its entry says fails.
bool CopyFileOut(FILE* out, FILE* in, int valueLength) {
  char buf[kChunk];
  size_t remaining = valueLength > 0 ? static_cast<size_t>(valueLength) : 0;
  while (remaining > 0) {
    const size_t chunk = remaining < kChunk ? remaining : kChunk;
    if (fread(buf, 1, chunk, in) != chunk) return false;
    if (fwrite(buf, 1, chunk, out) != chunk) return false;
    remaining -= chunk;
  }
  return true;
}

bool WriteEntry(FILE* out, const cgiFormEntry* e) {
  const bool isFile = e->tfileName[0] != '\0';
  // A text value is written with all its bytes: a multipart value may hold
  // NUL bytes that valueLength counts.
  const size_t valueBytes =
      !isFile && e->valueLength > 0 ? static_cast<size_t>(e->valueLength) : strlen(e->value);
  if (!cgiWriteString(out, e->attr) || !cgiWriteBytes(out, e->value, valueBytes) ||
      !cgiWriteString(out, e->fileName) || !cgiWriteString(out, e->contentType) ||
      !cgiWriteInt(out, e->valueLength)) {
    return false;
  }
  FILE* in = isFile ? fopen(e->tfileName, "rb") : nullptr;
  if (!in) return cgiWriteInt(out, 0);
  const bool ok = cgiWriteInt(out, 1) && CopyFileOut(out, in, e->valueLength);
  fclose(in);
  return ok;
}

// A new upload temporary file in the work directory, made as the multipart
// parser makes its own (cgic/temp_file.h), open for reading and writing: the
// stream and its path in *path, or null (and *path empty) when it cannot be
// made. The file is used through the descriptor of its exclusive creation,
// never reopened by its name, so nothing put at that name meanwhile is
// written through.
FILE* MakeTempFile(std::string* path) {
  int fd = -1;
  if (cgicCreateTempFile(&fd, path) != 0) return nullptr;
  FILE* f = fdopen(fd, "w+b");
  if (!f) {
    FileClose(fd);
    FileRemove(*path);
    path->clear();
  }
  return f;
}

// Copies valueLength bytes of upload data from the capture into a new
// temporary file and stores its path in e->tfileName.
cgiCaptureResultType RestoreFile(FILE* in, cgiFormEntry* e) {
  std::string path;
  FILE* out = MakeTempFile(&path);
  if (!out) return cgiCaptureIO;
  char buf[kChunk];
  size_t remaining = static_cast<size_t>(e->valueLength);
  bool ok = true;
  while (ok && remaining > 0) {
    const size_t chunk = remaining < kChunk ? remaining : kChunk;
    ok = fread(buf, 1, chunk, in) == chunk && fwrite(buf, 1, chunk, out) == chunk;
    remaining -= chunk;
  }
  if (fclose(out) != 0) ok = false;
  if (!ok) {
    unlink(path.c_str());
    return cgiCaptureIO;
  }
  e->tfileName = strdup(path.c_str());
  if (!e->tfileName) {
    unlink(path.c_str());
    return cgiCaptureMemory;
  }
  return cgiCaptureSuccess;
}

// Reads one entry record after its name. cgiCaptureMemory when the record
// breaks, whatever the cause; cgiCaptureIO when its upload cannot be stored.
cgiCaptureResultType ReadEntryRest(FILE* in, cgiFormEntry* e) {
  int valueBytes = 0;
  int flag = 0;
  if (!cgiReadString(in, &e->value, &valueBytes) || !cgiReadString(in, &e->fileName) ||
      !cgiReadString(in, &e->contentType) || !cgiReadInt(in, &e->valueLength) ||
      !cgiReadInt(in, &flag)) {
    return cgiCaptureMemory;
  }
  if (flag != 0) {
    if (e->valueLength < 0) return cgiCaptureMemory;
    return RestoreFile(in, e);
  }
  // Readers take valueLength bytes of a value that is not in a file, so the
  // length may not claim bytes the record does not hold (an upload whose file
  // could not be read at capture time has none).
  if (e->valueLength < 0 || e->valueLength > valueBytes) e->valueLength = valueBytes;
  e->tfileName = strdup("");
  return e->tfileName ? cgiCaptureSuccess : cgiCaptureMemory;
}

cgiCaptureResultType ReadHeader(FILE* in) {
  char* tag = nullptr;
  if (!cgiReadString(in, &tag)) return cgiCaptureIO;
  const bool right = strcmp(tag, kTag) == 0;
  free(tag);
  if (!right) return cgiCaptureWrongVersion;
  for (int i = 0; i < kEnvCount; ++i) {
    char* s = nullptr;
    if (!cgiReadString(in, &s)) return cgiCaptureIO;
    if (i == kContentTypeIndex) {
      snprintf(cgiContentTypeData, sizeof(cgiContentTypeData), "%.*s",
               static_cast<int>(kContentTypeMax), s);
      free(s);
      cgiContentType = cgiContentTypeData;
      // A recorded request carries no boundary: point at the buffer's last
      // byte, which is always its NUL.
      cgiMultipartBoundary = cgiContentTypeData + kContentTypeMax;
      continue;
    }
    free(owned[i]);
    owned[i] = s;
    *kEnv[i] = s;
  }
  return cgiReadInt(in, &cgiContentLength) ? cgiCaptureSuccess : cgiCaptureIO;
}

}  // namespace

cgiCaptureResultType cgiWriteEnvironment(const char* filename) {
  // The capture is made afresh at its name: whatever is there (a stale
  // capture, or a link planted to have us write elsewhere) is removed, and
  // the new file is created exclusively, so nothing at the name is ever
  // written through.
  unlink(filename);
  const int fd = open(filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return cgiCaptureIO;
  FILE* out = fdopen(fd, "wb");
  if (!out) {
    close(fd);
    unlink(filename);
    return cgiCaptureIO;
  }
  bool ok = cgiWriteString(out, kTag);
  for (int i = 0; ok && i < kEnvCount; ++i) {
    ok = cgiWriteString(out, i == kContentTypeIndex ? cgiContentType : *kEnv[i]);
  }
  ok = ok && cgiWriteInt(out, cgiContentLength);
  for (const cgiFormEntry* e = cgiFormEntryFirst; ok && e; e = e->next) ok = WriteEntry(out, e);
  // A failed flush at close is a failed write too.
  if (fclose(out) != 0) ok = false;
  if (!ok) {
    unlink(filename);
    return cgiCaptureIO;
  }
  return cgiCaptureSuccess;
}

cgiCaptureResultType cgiReadEnvironment(const char* filename) {
  cgiFreeResources();
  FILE* in = fopen(filename, "rb");
  if (!in) return cgiCaptureIO;
  cgiCaptureResultType r = ReadHeader(in);
  cgiFormEntry* e = nullptr;
  cgiFormEntry* tail = nullptr;
  while (r == cgiCaptureSuccess) {
    e = static_cast<cgiFormEntry*>(calloc(1, sizeof(cgiFormEntry)));
    if (!e) {
      r = cgiCaptureMemory;
      break;
    }
    if (!cgiReadString(in, &e->attr)) {
      // The entries end where the file ends.
      free(e);
      fclose(in);
      cgiRestored = 1;
      return cgiCaptureSuccess;
    }
    r = ReadEntryRest(in, e);
    if (r != cgiCaptureSuccess) break;
    if (tail) {
      tail->next = e;
    } else {
      cgiFormEntryFirst = e;
    }
    tail = e;
    e = nullptr;
  }
  // The entry being read owns no temporary file: RestoreFile deletes its own
  // on every failure.
  cgiFreeResources();
  cgiFreeEntry(e);
  fclose(in);
  return r;
}

void cgiFreeRestoredEnvironment(void) {
  for (int i = 0; i < kEnvCount; ++i) {
    if (!owned[i]) continue;
    free(owned[i]);
    owned[i] = nullptr;
    *kEnv[i] = "";
  }
}
