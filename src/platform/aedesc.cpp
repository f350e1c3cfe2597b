#include "platform/aedesc.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/text.h"

namespace {

constexpr size_t kHeaderSize = 16;
constexpr DescType kMarker = FourCharCode("dle2");

void PutBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t GetBE32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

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

OSErr AEDisposeDesc(AEDesc* d) {
  delete d->dataHandle;
  d->dataHandle = nullptr;
  d->descriptorType = typeNull;
  return noErr;
}

size_t AEGetDescDataSize(const AEDesc* d) { return d->dataHandle ? d->dataHandle->size() : 0; }

OSErr AEGetDescData(const AEDesc* d, void* buf, size_t maxSize) {
  if (d->dataHandle == nullptr) return noErr;
  size_t n = std::min(maxSize, d->dataHandle->size());
  if (n) std::memcpy(buf, d->dataHandle->data(), n);
  return noErr;
}

OSErr AECoerceDesc(const AEDesc* d, DescType to, AEDesc* result) {
  *result = AEDesc{};
  const std::string empty;
  const std::string& data = d->dataHandle ? *d->dataHandle : empty;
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

size_t AESizeOfFlattenedDesc(const AEDesc* d) {
  size_t n = AEGetDescDataSize(d);
  return kHeaderSize + n + (n & 1);
}

OSErr AEFlattenDesc(const AEDesc* d, char* buffer, size_t bufferSize, size_t* actualSize) {
  *actualSize = 0;
  size_t n = AEGetDescDataSize(d);
  size_t total = AESizeOfFlattenedDesc(d);
  if (bufferSize < total || n > UINT32_MAX) return errAEBufferTooSmall;
  PutBE32(buffer, kMarker);
  PutBE32(buffer + 4, 0);
  PutBE32(buffer + 8, d->descriptorType);
  PutBE32(buffer + 12, static_cast<uint32_t>(n));
  if (n) std::memcpy(buffer + kHeaderSize, d->dataHandle->data(), n);
  if (n & 1) buffer[kHeaderSize + n] = 0;
  *actualSize = total;
  return noErr;
}

OSErr AEUnflattenDesc(const void* buffer, size_t size, AEDesc* result) {
  *result = AEDesc{};
  const auto* p = static_cast<const unsigned char*>(buffer);
  if (p == nullptr || size < kHeaderSize || GetBE32(p) != kMarker) return errAECorruptData;
  uint32_t n = GetBE32(p + 12);
  if (size - kHeaderSize < n) return errAECorruptData;
  return AECreateDesc(GetBE32(p + 8), p + kHeaderSize, n, result);
}
