// The frame both directions use: a 4-byte big-endian length that counts the
// whole frame (its own 4 bytes included), then the flattened descriptor.
// The length field is the only framing: no magic, version or checksum.
#include <algorithm>
#include <cstdint>

#include "cgisocket/cgisocket.h"
#include "platform/build_variant.h"
#include "platform/debug_log.h"

uint32_t FrameLength(const std::string& data) { return GetBE32(data.data()); }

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
  if (n > UINT32_MAX - kFrameLengthSize) return false;  // the length field cannot say it
  frame->resize(n + kFrameLengthSize);
  PutBE32(frame->data(), static_cast<uint32_t>(n + kFrameLengthSize));
  size_t actual;
  // The frame keeps its length whatever the flattening reports.
  AEFlattenDesc(&d, frame->data() + kFrameLengthSize, n, &actual);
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
  const uint64_t total = kFrameLengthSize + sizeof header + d.dataFileSize + pad;
  if (total > UINT32_MAX) return false;  // the length field cannot say it
  frame->head.resize(kFrameLengthSize);
  PutBE32(frame->head.data(), static_cast<uint32_t>(total));
  frame->head.append(header, sizeof header);
  // A small document goes out in one write, as a frame in memory would; a
  // large one starts with a full segment, which TCP does not hold back
  // waiting for an acknowledgement as it may a 20-byte one.
  const size_t first = static_cast<size_t>(std::min<uint64_t>(d.dataFileSize, kFrameHeadData));
  frame->head.resize(kFrameLengthSize + sizeof header + first);
  if (first > 0 && AEGetDescData(&d, frame->head.data() + kFrameLengthSize + sizeof header, first) != noErr) {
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
  if (data == nullptr || data->size() <= kFrameLengthSize || FrameLength(*data) != data->size())
    return kErrBadFrame;
  return AEUnflattenDesc(data->data() + kFrameLengthSize, data->size() - kFrameLengthSize, &result);
}

void LogNoFrame(const AEDesc& message) {
  const uint64_t frameSize = uint64_t{AESizeOfFlattenedDesc(&message)} + kFrameLengthSize;
  if (frameSize > UINT32_MAX) {
    dprintf("request too large to frame: %llu bytes, the limit is 4 GiB\n",
            static_cast<unsigned long long>(frameSize));
  } else {
    dprintf("request descriptor of type %s cannot be framed\n", DescTypeText(message.descriptorType).c_str());
  }
}
