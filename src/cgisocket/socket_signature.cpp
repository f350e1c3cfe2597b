/*
 * Packs a port and dotted IPv4 text into a 16-byte socket address, both in network byte order.
 */
#include <cstdint>
#include <string>

#include "cgisocket/cgisocket.h"
#include "cgisocket/legacy_transport.h"
#include "platform/settings_keys.h"

int InetAddrFromCFString(const char* s) {
  if (!s) return 0;
  const std::string text = s;
  std::string parts[4];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    // Tested before the store, so the array is not overrun; "1.2.3.4." also ends here, its fifth
    // part being empty.
    if (count == 4) return 0;  // a fifth part
    parts[count++] = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (count != 4) return 0;
  // Unsigned arithmetic: the carry rule wraps instead of overflowing.
  uint32_t value = 0;
  for (const std::string& p : parts) value = value * 256 + static_cast<uint32_t>(StringIntValue(p));
  return static_cast<int>(value);
}

SocketSignature MakeSocketSignature(int remoteport, const char* saddr) {
  const uint32_t addr = saddr ? static_cast<uint32_t>(InetAddrFromCFString(saddr)) : 0;
  // Keeps the low 16 bits, so 65616 becomes 80.
  const uint16_t port = static_cast<uint16_t>(remoteport & 0xFFFF);
  SocketSignature sig;
  sig.address.assign(16, '\0');
  sig.address[1] = 2;  // IPv4
  sig.address[2] = static_cast<char>(port >> 8);
  sig.address[3] = static_cast<char>(port & 0xFF);
  for (int i = 0; i < 4; ++i) sig.address[4 + i] = static_cast<char>(addr >> (24 - 8 * i));
  return sig;
}
