// The frame both directions use: a 4-byte big-endian length that counts the
// whole frame (its own 4 bytes included), then the flattened descriptor.
// The length field is the only framing: no magic, version or checksum.
#include <algorithm>
#include <cstdint>

#include "cgisocket/cgisocket.h"
#include "cgitrelm/debug_log.h"
#include "platform/build_variant.h"

namespace {

constexpr size_t kLengthFieldSize = 4;

uint32_t FrameLengthField(const std::string& data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void PutLengthField(char* p, uint32_t total) {
  p[0] = static_cast<char>(total >> 24);
  p[1] = static_cast<char>(total >> 16);
  p[2] = static_cast<char>(total >> 8);
  p[3] = static_cast<char>(total);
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
  PutLengthField(frame->data(), static_cast<uint32_t>(n + kLengthFieldSize));
  size_t actual;
  // The frame keeps its length whatever the flattening reports.
  AEFlattenDesc(&d, frame->data() + kLengthFieldSize, n, &actual);
  return true;
}

bool FlattenDescParts(const AEDesc& d, FrameParts* frame) {
  *frame = FrameParts{};
  if (d.dataHandle != nullptr || d.dataFile < 0) {
    if (FlattenDesc(d, &frame->head)) return true;
    *frame = FrameParts{};
    return false;
  }
  char header[16];
  size_t pad;
  if (AEFlattenDescHeader(&d, header, &pad) != noErr) return false;
  const uint64_t total = kLengthFieldSize + sizeof header + d.dataFileSize + pad;
  if (total > UINT32_MAX) return false;  // the length field cannot say it
  frame->head.resize(kLengthFieldSize);
  PutLengthField(frame->head.data(), static_cast<uint32_t>(total));
  frame->head.append(header, sizeof header);
  // A small document goes out in one write, as a frame in memory would; a
  // large one starts with a full segment, which TCP does not hold back
  // waiting for an acknowledgement as it may a 20-byte one.
  const size_t first = static_cast<size_t>(std::min<uint64_t>(d.dataFileSize, kFrameHeadData));
  frame->head.resize(kLengthFieldSize + sizeof header + first);
  if (first > 0 && AEGetDescData(&d, frame->head.data() + kLengthFieldSize + sizeof header, first) != noErr) {
    *frame = FrameParts{};
    return false;
  }
  frame->tail.assign(pad, '\0');
  if (first == d.dataFileSize) {
    frame->head += frame->tail;
    frame->tail.clear();
    return true;
  }
  frame->fd = d.dataFile;
  frame->fileOffset = first;
  frame->fileBytes = d.dataFileSize - first;
  return true;
}

int UnFlattenDesc(const std::string* data, AEDesc& result) {
  result = AEDesc{};
  if (data == nullptr || data->size() <= kLengthFieldSize || FrameLengthField(*data) != data->size())
    return kErrBadFrame;
  return AEUnflattenDesc(data->data() + kLengthFieldSize, data->size() - kLengthFieldSize, &result);
}

void LogNoFrame(const AEDesc& message) {
  const uint64_t frameSize = uint64_t{AESizeOfFlattenedDesc(&message)} + kLengthFieldSize;
  if (frameSize > UINT32_MAX) {
    dprintf("request too large to frame: %llu bytes, the limit is 4 GiB\n",
            static_cast<unsigned long long>(frameSize));
  } else {
    dprintf("request descriptor of type %s cannot be framed\n", DescTypeText(message.descriptorType).c_str());
  }
}
