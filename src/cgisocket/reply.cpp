// Rendering the script server's reply: the reply is the whole CGI response,
// so nothing of the gateway's own is written on this path.
#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cgisocket/cgisocket.h"
#include "cgisocket/globals.h"
#include "platform/build_variant.h"
#include "platform/debug_log.h"
#include "platform/log_file.h"
#include "platform/settings_keys.h"
#include "platform/text.h"

namespace {

void WriteOut(const void* p, size_t n) {
  if (n) fwrite(p, 1, n, stdout);
}

// "utxt", "ut16" and "TEXT" made into UTF-8. False when the text cannot be
// read as a string (UTF-16 with an unpaired surrogate, or "ut16" of odd
// length).
bool TextToUtf8(DescType type, const std::string& data, std::string* out) {
  out->clear();
  if (type == typeUnicodeText) {
    // Units in the host's byte order; an odd last byte is ignored and a
    // byte-order mark is text like any other character.
    return Utf16ToUtf8(data.data(), data.size() & ~size_t{1},
                       std::endian::native == std::endian::big, out);
  }
  if (type == typeUTF16ExternalRepresentation) {
    // The external form: a leading byte-order mark gives the byte order and
    // is dropped; without one the text is big-endian.
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size();
    bool bigEndian = true;
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
      bigEndian = false;
      p += 2, n -= 2;
    } else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
      p += 2, n -= 2;
    }
    return n % 2 == 0 && Utf16ToUtf8(p, n, bigEndian, out);
  }
  // "TEXT": Mac OS Roman, ending at the first NUL byte.
  *out = MacRomanToUtf8(data.data(), strnlen(data.data(), data.size()));
  return true;
}

// The legacy program also logs converted text: whole up to 1000 bytes, else
// its first and last 500 bytes around "\n...\n".
void LogExcerpt(const std::string& text) {
  constexpr size_t kWhole = 1000;
  constexpr size_t kEnd = 500;
  if (text.size() <= kWhole) {
    dwrite(text.data(), text.size());
    return;
  }
  dwrite(text.data(), kEnd);
  dwrite("\n...\n", 5);
  dwrite(text.data() + text.size() - kEnd, kEnd);
}

void RenderText(AEDesc* reply) {
  DescType type = reply->descriptorType;
  std::string data(AEGetDescDataSize(reply), '\0');
  AEGetDescData(reply, data.data(), data.size());
  AEDisposeDesc(reply);
  if constexpr (build::kLegacy) {
    dprintf("   %d chars received\n", static_cast<int>(data.size()));
  } else {
    dprintf("   %d bytes received\n", static_cast<int>(data.size()));
  }
  if (type == typeUTF8Text) {
    // Written as it arrived, valid UTF-8 or not.
    WriteOut(data.data(), data.size());
    dwrite(data.data(), data.size());
    return;
  }
  std::string utf8;
  if (!TextToUtf8(type, data, &utf8)) {
    dprintf("\nBad string encoding\n");
    return;
  }
  WriteOut(utf8.data(), utf8.size());
  if constexpr (build::kLegacy) LogExcerpt(utf8);
}

// A URL is made from any non-empty UTF-8 text without spaces or control
// characters; whether it names a file is decided afterwards.
bool CanMakeURL(const std::string& text) {
  if (text.empty() || !IsValidUtf8(text.data(), text.size())) return false;
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// Opens the file reply at path: any file without "reply folder" (a string
// naming the one folder file replies may come from); with it, only a file
// reached beneath that folder without a link (so that no folder the script
// server renames or exchanges meanwhile leads elsewhere). A setting that is
// not a string, or a folder that does not exist, lets no file reply through.
// False, with its line in the log, when the file is not opened.
bool OpenReplyFile(const std::string& path, ForkRef* fork) {
  PlistRef value = SettingValue(theConfigDict, setting::kReplyFolder);
  std::string folder;
  int err = value == nullptr                  ? FSOpenFork(path, fork)
            : PlistGetString(value, &folder) ? FSOpenForkInFolder(path, folder, fork)
                                             : kNotInFolderErr;
  if (err == kNotInFolderErr) {
    dprintf("reply file %s is outside the reply folder\n", path.c_str());
  } else if (err != 0) {
    dprintf("FSOpenFork err=%d\n", err);
  }
  return err == 0;
}

// Copies the file at path to standard output and deletes it.
void SendDataFilePath(const std::string& path) {
  ForkRef fork;
  if (!OpenReplyFile(path, &fork)) return;
  int err;
  int64_t size;
  err = FSGetForkSize(fork, &size);
  if (err != 0) {
    dprintf("FSGetForkSize err=%d\n", err);
    FSCloseFork(&fork);
    return;
  }
  if (size <= 0) {
    // An empty reply file is left for the script server to deal with.
    dprintf("dataSize %d\n", static_cast<int>(size));
    FSCloseFork(&fork);
    return;
  }
  // Standard output holds nothing yet (the reply is all it gets); a larger
  // buffer lets the 16384-byte chunks leave in fewer, larger writes, which a
  // pipe to the web server takes much faster.
  static char outBuf[kStdoutBufferSize];
  setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
  std::vector<char> chunkBuf(kFileCopyChunk);
  uint64_t remaining = static_cast<uint64_t>(size);
  size_t chunk = kFileCopyChunk;
  while (remaining != 0) {
    if (remaining < chunk) chunk = static_cast<size_t>(remaining);
    size_t got;
    err = FSReadFork(fork, chunk, chunkBuf.data(), &got);
    if (err != 0) {
      dprintf("FSReadFork err=%d\n", err);
      // The chunk still counts so that the output keeps the size found
      // above; what could not be read goes out as zero bytes.
      std::memset(chunkBuf.data() + got, 0, chunk - got);
    }
    WriteOut(chunkBuf.data(), chunk);
    remaining -= chunk;
  }
  // Deleted only when the name still names the file copied: the script
  // server may have put another file there meanwhile. The fork stays open
  // for the check so that its inode cannot be reused, and the name is
  // looked up in the folder the file was opened in.
  err = FSDeleteForkFile(fork);
  FSCloseFork(&fork);
  if (err == kNotForkFileErr) {
    dprintf("reply file %s was replaced during the copy; not deleted\n", path.c_str());
  } else if (err != 0) {
    dprintf("FSDeleteObject err=%d\n", err);
  }
}

}  // namespace

void SendDataFile(const FSRef& fs) {
  std::string path;
  if (!FSRefGetPath(fs, &path)) {
    dprintf("FSOpenFork err=%d\n", EINVAL);
    return;
  }
  SendDataFilePath(path);
}

void SendDataFileURL(const std::string& url) {
  std::string path;
  struct stat st;
  // lstat: a link at the name goes on to the open, which refuses it.
  if (!FileURLGetPath(url, &path) || lstat(path.c_str(), &st) != 0) {
    if (pDebug && url.size() < kUrlLogTextMax) dprintf("Unable to make an FSRef form %s\n", url.c_str());
    return;
  }
  SendDataFilePath(path);
}

void SocketReceiveData(const std::string* data) {
  writedate = true;
  dprintf("SocketReceiveData data size=%d ", data ? static_cast<int>(data->size()) : 0);
  AEDesc reply;
  int err = UnFlattenDesc(data, reply);
  if (err != 0) {
    dprintf("err=%d\n", err);
    return;
  }
  // The type's four bytes come from the script server: escaped like any
  // outside text in a log line.
  std::string typeText = EscapeLogText(DescTypeText(reply.descriptorType));
  dprintf("type=");
  dwrite(typeText.data(), typeText.size());
  dprintf("\n");
  if constexpr (build::kLegacy) {
    // Text only: no file replies and no coercion in the legacy program.
    const DescType t = reply.descriptorType;
    if (t != typeUTF8Text && t != typeChar && t != typeUnicodeText) {
      AEDisposeDesc(&reply);
      dprintf("Bad type. Will return null.");
      return;
    }
  }
  switch (reply.descriptorType) {
    case typeUTF8Text:
    case typeUnicodeText:
    case typeUTF16ExternalRepresentation:
    case typeChar:
      RenderText(&reply);
      return;
    case typeFileURL: {
      std::string url(AEGetDescDataSize(&reply), '\0');
      AEGetDescData(&reply, url.data(), url.size());
      AEDisposeDesc(&reply);
      if (!CanMakeURL(url)) {
        dprintf("Bad url. Will return null.");
        return;
      }
      SendDataFileURL(url);
      return;
    }
    case typeFSRef:
      break;
    default: {
      AEDesc coerced;
      int cerr = AECoerceDesc(&reply, typeFSRef, &coerced);
      AEDisposeDesc(&reply);
      if (cerr != noErr) {
        dprintf("Bad type. Will return null.");
        return;
      }
      reply = coerced;
      break;
    }
  }
  // The file-reference path: a reference of any other length than 80 bytes
  // is taken as far as it goes, zero-padded.
  FSRef fs{};
  AEGetDescData(&reply, fs.hidden, sizeof fs.hidden);
  AEDisposeDesc(&reply);
  SendDataFile(fs);
}
