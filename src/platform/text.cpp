// Stub: replaced by the real conversions.
#include "platform/text.h"

bool IsValidUtf8(const void*, size_t) { return false; }
std::string Latin1ToUtf8(const void*, size_t) { return {}; }
std::string MacRomanToUtf8(const void*, size_t) { return {}; }
std::string DecodeUtf8OrLatin1(const void*, size_t) { return {}; }
std::string DecodeUtf8OrMacRoman(const void*, size_t) { return {}; }
std::string Utf8ToMacRoman(std::string_view) { return {}; }
bool Utf16ToUtf8(const void*, size_t, bool, std::string*) { return false; }
size_t Utf16Length(std::string_view) { return 0; }
