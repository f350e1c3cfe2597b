/*
 * Keeps typed data either in a heap string or as the first bytes of an open file, and converts it
 * to and from one flat byte form. The size and read functions hide which of the two backs a
 * descriptor, so flattening treats both alike. The flat form is a 16-byte header, the data, and
 * one zero byte when the data length is odd. Unflattening copies the data into memory.
 */
#include "platform/aedesc.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace {

constexpr size_t kHeaderSize = 16;
constexpr DescType kMarker = FourCharCode("dle2");

}  // namespace

std::string DescTypeText(DescType t) {
  std::string s(4, '\0');
  PutBE32(s.data(), t);
  return s;
}

OSErr AECreateDesc(DescType type, const void* data, size_t n, AEDesc* result) {
  result->descriptorType = type;
  result->dataHandle = new std::string(static_cast<const char*>(data), n);
  return noErr;
}

// Reads nothing yet: fd must stay open for as long as the data may still be fetched.
OSErr AECreateDescFromFile(DescType type, int fd, uint64_t n, AEDesc* result) {
  *result = AEDesc{};
  result->descriptorType = type;
  result->dataFile = fd;
  result->dataFileSize = n;
  return noErr;
}

// Frees the heap string but does not close dataFile, which stays with whoever opened it.
OSErr AEDisposeDesc(AEDesc* d) {
  delete d->dataHandle;
  *d = AEDesc{};
  return noErr;
}

size_t AEGetDescDataSize(const AEDesc* d) {
  if (d->dataHandle) return d->dataHandle->size();
  return d->dataFile >= 0 ? static_cast<size_t>(d->dataFileSize) : 0;
}

OSErr AEGetDescData(const AEDesc* d, void* buf, size_t maxSize) {
  if (d->dataHandle == nullptr && d->dataFile >= 0) {
    size_t n = std::min<uint64_t>(maxSize, d->dataFileSize);
    for (size_t done = 0; done < n;) {
      // pread takes explicit offsets, so the file position never moves and descriptors sharing the
      // file don't disturb each other. A file shorter than its recorded size ends in
      // errAEReadFailed.
      ssize_t r = pread(d->dataFile, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return errAEReadFailed;
      done += static_cast<size_t>(r);
    }
    return noErr;
  }
  if (d->dataHandle == nullptr) return noErr;
  size_t n = std::min(maxSize, d->dataHandle->size());
  if (n) std::memcpy(buf, d->dataHandle->data(), n);
  return noErr;
}

// result is cleared before d is read, so the two must be different objects.
OSErr AECoerceDesc(const AEDesc* d, DescType to, AEDesc* result) {
  *result = AEDesc{};
  const std::string empty;
  const std::string& data = d->dataHandle ? *d->dataHandle : empty;
  if (d->descriptorType == to && d->dataHandle == nullptr && d->dataFile >= 0) {
    // The result shares the same open file; no data is copied.
    return AECreateDescFromFile(to, d->dataFile, d->dataFileSize, result);
  }
  if (d->descriptorType == to) return AECreateDesc(to, data.data(), data.size(), result);
  if (d->descriptorType == typeUnicodeText && to == typeUTF8Text) {
    std::string utf8;
    // An odd last byte is not part of any 16-bit unit and is left out.
    if (!Utf16ToUtf8(data.data(), data.size() & ~size_t{1}, std::endian::native == std::endian::big, &utf8))
      return errAECoercionFail;
    return AECreateDesc(to, utf8.data(), utf8.size(), result);
  }
  return errAECoercionFail;
}

// The padding counts here but not in the header's length field: 5 data bytes give 16 + 5 + 1 = 22,
// while the header says 5.
size_t AESizeOfFlattenedDesc(const AEDesc* d) {
  size_t n = AEGetDescDataSize(d);
  return kHeaderSize + n + (n & 1);
}

OSErr AEFlattenDescHeader(const AEDesc* d, char (&header)[16], size_t* padBytes) {
  *padBytes = 0;
  size_t n = AEGetDescDataSize(d);
  // The length field has only 32 bits.
  if (n > UINT32_MAX) return errAEBufferTooSmall;
  PutBE32(header, kMarker);
  PutBE32(header + 4, 0);
  PutBE32(header + 8, d->descriptorType);
  PutBE32(header + 12, static_cast<uint32_t>(n));
  *padBytes = n & 1;
  return noErr;
}

OSErr AEFlattenDesc(const AEDesc* d, char* buffer, size_t bufferSize, size_t* actualSize) {
  *actualSize = 0;
  size_t n = AEGetDescDataSize(d);
  size_t total = AESizeOfFlattenedDesc(d);
  char header[kHeaderSize];
  size_t pad;
  if (bufferSize < total || AEFlattenDescHeader(d, header, &pad) != noErr) return errAEBufferTooSmall;
  std::memcpy(buffer, header, kHeaderSize);
  if (n) {
    // A failed read leaves the header in buffer, but actualSize stays 0.
    OSErr err = AEGetDescData(d, buffer + kHeaderSize, n);
    if (err != noErr) return err;
  }
  if (pad) buffer[kHeaderSize + n] = 0;
  *actualSize = total;
  return noErr;
}

OSErr AEUnflattenDesc(const void* buffer, size_t size, AEDesc* result) {
  *result = AEDesc{};
  const auto* p = static_cast<const unsigned char*>(buffer);
  if (p == nullptr || size < kHeaderSize || GetBE32(p) != kMarker) return errAECorruptData;
  uint32_t n = GetBE32(p + 12);
  // The subtraction cannot wrap, because shorter input was refused above. Bytes after the data,
  // such as the padding, are ignored.
  if (size - kHeaderSize < n) return errAECorruptData;
  return AECreateDesc(GetBE32(p + 8), p + kHeaderSize, n, result);
}
