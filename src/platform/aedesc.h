// Apple Event descriptors: a four-character type and data the descriptor
// owns, with the flattened form the script server reads and writes.
//
// The flattened form, all numbers big-endian:
//   offset 0   4 bytes  the marker "dle2"
//   offset 4   4 bytes  zero
//   offset 8   4 bytes  descriptor type, e.g. "utf8"
//   offset 12  4 bytes  data size n
//   offset 16  n bytes  the data
//   offset 16+n         one zero byte when n is odd
// Only simple descriptors travel this way; lists and records do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef uint32_t DescType;
typedef int16_t OSErr;

// A four-character code as a number: the first character is the most
// significant byte.
constexpr DescType FourCharCode(const char (&s)[5]) {
  return (static_cast<DescType>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<DescType>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<DescType>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<DescType>(static_cast<unsigned char>(s[3]));
}

// The 4-byte big-endian numbers of the flattened form, and of the frame's
// length field around it: the one writer and the one reader.
inline void PutBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
inline uint32_t GetBE32(const void* bytes) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline constexpr DescType typeUTF8Text = FourCharCode("utf8");
inline constexpr DescType typeUnicodeText = FourCharCode("utxt");
inline constexpr DescType typeUTF16ExternalRepresentation = FourCharCode("ut16");
inline constexpr DescType typeChar = FourCharCode("TEXT");
inline constexpr DescType typeFileURL = FourCharCode("furl");
inline constexpr DescType typeFSRef = FourCharCode("fsrf");
inline constexpr DescType typeNull = FourCharCode("null");

// Status codes of the descriptor calls.
inline constexpr OSErr noErr = 0;
inline constexpr OSErr paramErr = -50;
inline constexpr OSErr errAECoercionFail = -1700;
inline constexpr OSErr errAECorruptData = -1702;
inline constexpr OSErr errAEBufferTooSmall = -1741;
inline constexpr OSErr errAEReadFailed = -36;  // an I/O error reading data kept in a file

// A plain record: copying it copies the reference, not the data. Whoever
// created a descriptor disposes of it once with AEDisposeDesc.
struct AEDesc {
  DescType descriptorType = typeNull;
  std::string* dataHandle = nullptr;  // owned; null for no data
  // Or the data is the first dataFileSize bytes of the open file dataFile
  // (AECreateDescFromFile), borrowed: the descriptor never closes it.
  int dataFile = -1;
  uint64_t dataFileSize = 0;
};

// The four characters of a type, for the debug log.
std::string DescTypeText(DescType t);

// A new descriptor holding a copy of the n bytes at data. Always noErr.
OSErr AECreateDesc(DescType type, const void* data, size_t n, AEDesc* result);
// A new descriptor whose data is the first n bytes of the open, readable
// file fd, left in the file: what reads the data reads the file (pread, so
// the file offset does not matter), and a long document need not be in
// memory to be sent. fd must stay open, and the file unchanged, until the
// descriptor is disposed of. Always noErr.
OSErr AECreateDescFromFile(DescType type, int fd, uint64_t n, AEDesc* result);
// Frees the data and resets *d to a null descriptor. Safe on a null one.
OSErr AEDisposeDesc(AEDesc* d);
size_t AEGetDescDataSize(const AEDesc* d);
// Copies up to maxSize bytes of the data to buf. For data in a file, a
// failed read gives errAEReadFailed.
OSErr AEGetDescData(const AEDesc* d, void* buf, size_t maxSize);

// Coerces to type `to` into a new descriptor *result: a copy when d already
// has that type; "utxt" (UTF-16 in host byte order) to "utf8". Anything else,
// or UTF-16 with an unpaired surrogate, gives errAECoercionFail and a null
// *result.
OSErr AECoerceDesc(const AEDesc* d, DescType to, AEDesc* result);

// The exact number of bytes AEFlattenDesc writes (pad byte included).
size_t AESizeOfFlattenedDesc(const AEDesc* d);
// Writes the flattened form to buffer; errAEBufferTooSmall when bufferSize is
// below AESizeOfFlattenedDesc. *actualSize gets the bytes written (0 on
// failure).
OSErr AEFlattenDesc(const AEDesc* d, char* buffer, size_t bufferSize, size_t* actualSize);
// The flattened form's 16 header bytes into header, and in *padBytes the
// number of zero bytes (0 or 1) that follow the data: with the data between
// them, exactly what AEFlattenDesc writes. For sending data kept in a file
// without reading it into memory. errAEBufferTooSmall (and *padBytes 0)
// when the data is too long for the size field.
OSErr AEFlattenDescHeader(const AEDesc* d, char (&header)[16], size_t* padBytes);
// Rebuilds a descriptor from the size bytes at buffer: noErr and a new
// descriptor in *result, or errAECorruptData (wrong marker, fewer than 16 + n
// bytes) and a null *result. The pad byte may be there or not.
OSErr AEUnflattenDesc(const void* buffer, size_t size, AEDesc* result);
