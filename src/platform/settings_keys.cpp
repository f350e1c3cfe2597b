// Readers of the settings' values.
#include "platform/settings_keys.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include "platform/build_variant.h"

PlistRef SettingValue(PlistRef dict, const SettingKey& k) {
  return PlistDictGet(dict, k.key);
}

bool SettingSwitch(PlistRef dict, const SettingKey& k, bool* value) {
  return PlistGetBool(SettingValue(dict, k), value);
}

bool SettingString(PlistRef dict, const SettingKey& k, std::string* value) {
  return PlistGetString(SettingValue(dict, k), value);
}

bool SettingSeconds(PlistRef dict, const SettingKey& k, double* seconds) {
  PlistRef value = SettingValue(dict, k);
  std::string text;
  int64_t whole;
  // A string is tried first and counts as present whatever it holds: "2.5" stores 2.5, while "abc"
  // stores 0 and still returns true.
  if (PlistGetString(value, &text)) *seconds = StringDoubleValue(text);
  else if (PlistGetInt(value, &whole)) *seconds = static_cast<double>(whole);
  else return false;
  return true;
}

size_t SettingCount(PlistRef value) {
  if (PlistGetType(value) != PlistType::kArray) return 1;
  size_t count = PlistArraySize(value);
  // An empty array still reports one candidate; SettingAt answers null for index 0 of it.
  return count == 0 ? 1 : count;
}

PlistRef SettingAt(PlistRef value, size_t i) {
  if (PlistGetType(value) != PlistType::kArray) return value;
  // Comes before the size test, so in the legacy build an array of three gives null for each index
  // although SettingCount says 3.
  if constexpr (build::kLegacy) return nullptr;
  if (i >= PlistArraySize(value)) return nullptr;
  return PlistArrayGet(value, i);
}

std::optional<std::string> SettingText(PlistRef value) {
  std::string s;
  int64_t i;
  if (PlistGetString(value, &s)) return s;
  if (PlistGetInt(value, &i)) return std::to_string(i);
  return std::nullopt;
}

int StringIntValue(const std::string& s) {
  size_t i = s.find_first_not_of(" \t\n\r\f\v");
  if (i == std::string::npos) return 0;
  bool negative = s[i] == '-';
  if (s[i] == '-' || s[i] == '+') ++i;
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // Tested after each digit, so v stays far below the long long limit however long the string
    // is. "2147483648" passes INT_MAX on its last digit and returns INT_MAX; with a minus sign it
    // returns INT_MIN.
    if (v > INT_MAX) return negative ? INT_MIN : INT_MAX;
  }
  return static_cast<int>(negative ? -v : v);
}

double StringDoubleValue(const std::string& s) {
  // Only the plain decimal form: digits, a point, an exponent. Hex, "inf"
  // and "nan" are not numbers here.
  size_t i = s.find_first_not_of(" \t\n\r\f\v");
  if (i == std::string::npos) return 0;
  size_t start = i;
  if (s[i] == '-' || s[i] == '+') ++i;
  size_t digits = 0;
  for (; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) ++digits;
  if (i < s.size() && s[i] == '.')
    for (++i; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) ++digits;
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // The exponent is taken only when a digit follows it: "5e3" gives 5000, but "5e" and "5e+"
    // leave i at the e and give 5.
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
    if (j < s.size() && isdigit(static_cast<unsigned char>(s[j]))) {
      while (j < s.size() && isdigit(static_cast<unsigned char>(s[j]))) ++j;
      i = j;
    }
  }
  // strtod sees only the scanned part. For "0x10" the scan stops at the x, so it gets "0" instead
  // of reading hex 16.
  return std::strtod(s.substr(start, i - start).c_str(), nullptr);
}
