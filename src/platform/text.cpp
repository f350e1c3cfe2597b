// Text conversions. UTF-8 validation and the UTF-8/UTF-16 work are done by
// hand (they run over every request body); the Mac Roman table is built in.
#include "platform/text.h"

#include <array>
#include <cstdint>
#include <unordered_map>

namespace {

// Decodes one strictly valid UTF-8 sequence at s[i]; returns its length, or 0
// when the bytes there are not a valid sequence.
size_t DecodeOne(const unsigned char* s, size_t n, size_t i, uint32_t* cp) {
  unsigned char b = s[i];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t len;
  uint32_t c, min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, c = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (s[i + k] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

// Code points of the Mac Roman bytes 0x80 to 0xFF (the lower half is ASCII),
// as glibc's iconv maps them ("MACINTOSH"; a unit test holds the two alike).
// Built in rather than asked of iconv: opening a conversion loads glibc's
// module for it, which a statically linked gateway cannot do cheaply.
constexpr std::array<uint32_t, 128> kMacRomanHigh = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 0x80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 0x88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 0x90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 0x98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // 0xA0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // 0xA8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // 0xB0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // 0xB8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x0394, 0x00AB,  // 0xC0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // 0xC8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // 0xD0
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // 0xD8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // 0xE0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // 0xE8
    0xE01E, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // 0xF0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // 0xF8
};

const std::array<uint32_t, 128>& MacRomanHigh() { return kMacRomanHigh; }

bool IsXmlForbidden(uint32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF;
}

}  // namespace

bool IsValidUtf8(const void* bytes, size_t n) {
  const auto* s = static_cast<const unsigned char*>(bytes);
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII are the common case; skip them eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    uint32_t cp;
    size_t len = DecodeOne(s, n, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string Latin1ToUtf8(const void* bytes, size_t n) {
  const auto* s = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) AppendUtf8(&out, s[i]);
  return out;
}

std::string MacRomanToUtf8(const void* bytes, size_t n) {
  const auto* s = static_cast<const unsigned char*>(bytes);
  const auto& high = MacRomanHigh();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) AppendUtf8(&out, s[i] < 0x80 ? s[i] : high[s[i] - 0x80]);
  return out;
}

std::string DecodeUtf8OrLatin1(const void* bytes, size_t n) {
  if (n == 0) return {};
  if (IsValidUtf8(bytes, n)) return std::string(static_cast<const char*>(bytes), n);
  return Latin1ToUtf8(bytes, n);
}

std::string DecodeUtf8OrMacRoman(const void* bytes, size_t n) {
  if (n == 0) return {};
  if (IsValidUtf8(bytes, n)) return std::string(static_cast<const char*>(bytes), n);
  return MacRomanToUtf8(bytes, n);
}

std::string Utf8ToMacRoman(std::string_view utf8) {
  static const std::unordered_map<uint32_t, unsigned char> reverse = [] {
    std::unordered_map<uint32_t, unsigned char> m;
    const auto& high = MacRomanHigh();
    for (int i = 0; i < 128; ++i) m.emplace(high[i], static_cast<unsigned char>(0x80 + i));
    return m;
  }();
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    uint32_t cp;
    size_t len = DecodeOne(s, n, i, &cp);
    if (len == 0) {
      // Not UTF-8 at all: one '?' per stray byte.
      out.push_back('?');
      ++i;
      continue;
    }
    i += len;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else {
      auto it = reverse.find(cp);
      out.push_back(it == reverse.end() ? '?' : static_cast<char>(it->second));
    }
  }
  return out;
}

bool Utf16ToUtf8(const void* bytes, size_t n, bool bigEndian, std::string* out) {
  const auto* s = static_cast<const unsigned char*>(bytes);
  out->clear();
  if (n % 2 != 0) return false;
  out->reserve(n);
  auto unit = [&](size_t i) -> uint32_t {
    return bigEndian ? (s[i] << 8 | s[i + 1]) : (s[i + 1] << 8 | s[i]);
  };
  for (size_t i = 0; i < n; i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 4 > n) return out->clear(), false;
      uint32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return out->clear(), false;
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return out->clear(), false;
    }
    AppendUtf8(out, u);
  }
  return true;
}

size_t Utf16Length(std::string_view utf8) {
  size_t units = 0;
  for (unsigned char b : utf8) {
    // Every lead byte starts one unit; a four-byte lead starts a pair.
    if ((b & 0xC0) != 0x80) ++units;
    if ((b & 0xF8) == 0xF0) ++units;
  }
  return units;
}

bool HasXmlForbiddenChar(std::string_view utf8) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char b = s[i];
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return true;
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    if (b == 0xEF && i + 2 < n && s[i + 1] == 0xBF && (s[i + 2] == 0xBE || s[i + 2] == 0xBF)) {
      return true;
    }
  }
  return false;
}

std::string ReplaceXmlForbiddenChars(std::string_view utf8) {
  if (!HasXmlForbiddenChar(utf8)) return std::string(utf8);
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  std::string out;
  out.reserve(n + 8);
  for (size_t i = 0; i < n;) {
    uint32_t cp;
    size_t len = DecodeOne(s, n, i, &cp);
    if (len == 0) {
      out.push_back(static_cast<char>(s[i++]));
      continue;
    }
    AppendUtf8(&out, IsXmlForbidden(cp) ? 0xFFFD : cp);
    i += len;
  }
  return out;
}

void AppendUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}
