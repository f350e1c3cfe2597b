// Text conversions between the encodings the gateway meets: UTF-8, ISO
// Latin-1, Mac Roman and UTF-16. All results are UTF-8 std::strings except
// where the name says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Appends the UTF-8 form of code point c (c must be a scalar value).
void AppendUtf8(std::string* out, uint32_t c);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const void* bytes, size_t n);

std::string Latin1ToUtf8(const void* bytes, size_t n);
std::string MacRomanToUtf8(const void* bytes, size_t n);

// UTF-8 first; bytes that are not valid UTF-8 are decoded by the fallback,
// which accepts every byte sequence.
std::string DecodeUtf8OrLatin1(const void* bytes, size_t n);
std::string DecodeUtf8OrMacRoman(const void* bytes, size_t n);

// UTF-8 to Mac Roman; characters Mac Roman lacks become '?'.
std::string Utf8ToMacRoman(std::string_view utf8);

// UTF-16 to UTF-8. False when the text holds an unpaired surrogate.
bool Utf16ToUtf8(const void* bytes, size_t n, bool bigEndian, std::string* out);

// Number of UTF-16 code units the UTF-8 text needs.
size_t Utf16Length(std::string_view utf8);

// XML 1.0 cannot carry NUL, the other C0 control characters except tab, line
// feed and carriage return, nor U+FFFE and U+FFFF. True when valid UTF-8 text
// holds such a character.
bool HasXmlForbiddenChar(std::string_view utf8);
// The text with every such character replaced by U+FFFD.
std::string ReplaceXmlForbiddenChars(std::string_view utf8);
