// The frame both directions use: a 4-byte big-endian length that counts the
// whole frame (its own 4 bytes included), then the flattened descriptor.
// The length field is the only framing: no magic, version or checksum.
#include <cstdint>

#include "cgisocket/cgisocket.h"
#include "platform/build_variant.h"

namespace {

constexpr size_t kLengthFieldSize = 4;

uint32_t FrameLengthField(const std::string& data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

bool FlattenDesc(const AEDesc& d, std::string* frame) {
  frame->clear();
  // Text never leaves the gateway as UTF-16: the script server gets UTF-8.
  // The legacy program frames every descriptor in its own type.
  if (!build::kLegacy && d.descriptorType == typeUnicodeText) {
    AEDesc utf8;
    if (AECoerceDesc(&d, typeUTF8Text, &utf8) != noErr) return false;
    bool ok = FlattenDesc(utf8, frame);
    AEDisposeDesc(&utf8);
    return ok;
  }
  size_t n = AESizeOfFlattenedDesc(&d);
  if (n > UINT32_MAX - kLengthFieldSize) return false;  // the length field cannot say it
  frame->resize(n + kLengthFieldSize);
  uint32_t total = static_cast<uint32_t>(n + kLengthFieldSize);
  (*frame)[0] = static_cast<char>(total >> 24);
  (*frame)[1] = static_cast<char>(total >> 16);
  (*frame)[2] = static_cast<char>(total >> 8);
  (*frame)[3] = static_cast<char>(total);
  size_t actual;
  // The frame keeps its length whatever the flattening reports.
  AEFlattenDesc(&d, frame->data() + kLengthFieldSize, n, &actual);
  return true;
}

int UnFlattenDesc(const std::string* data, AEDesc& result) {
  result = AEDesc{};
  if (data == nullptr || data->size() <= kLengthFieldSize || FrameLengthField(*data) != data->size())
    return kErrBadFrame;
  return AEUnflattenDesc(data->data() + kLengthFieldSize, data->size() - kLengthFieldSize, &result);
}
