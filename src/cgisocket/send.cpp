// Choosing the script server and the request descriptor from the settings.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "cgisocket/cgisocket.h"
#include "cgisocket/legacy_transport.h"
#include "cgisocket/service.h"
#include "cgitrelm/debug_log.h"
#include "platform/build_variant.h"

namespace {

// The current time in seconds, with its fraction.
double AbsoluteTimeNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A setting that names one value or an array of values: the value, or the
// element picked with a fresh clock reading; null for an empty array. The
// legacy program knows single values only: an array counts as absent.
PlistRef PickSetting(PlistRef value) {
  if (PlistGetType(value) != PlistType::kArray) return value;
  if constexpr (build::kLegacy) return nullptr;
  size_t count = PlistArraySize(value);
  if (count == 0) return nullptr;
  return PlistArrayGet(value, ClockPickIndex(count, ClockMillisecond(AbsoluteTimeNow())));
}

// A port or address given as a string (or, leniently, as an integer).
std::optional<std::string> SettingText(PlistRef value) {
  std::string s;
  int64_t i;
  if (PlistGetString(value, &s)) return s;
  if (PlistGetInt(value, &i)) return std::to_string(i);
  return std::nullopt;
}

}  // namespace

int ClockMillisecond(double t) {
  double frac = std::fabs(t - std::trunc(t));
  int ms = static_cast<int>(frac * 1000.0);
  return ms > 999 ? 999 : ms;
}

size_t ClockPickIndex(size_t count, int millisecond) {
  return static_cast<size_t>(millisecond) % count;
}

int StringIntValue(const std::string& s) {
  size_t i = s.find_first_not_of(" \t\n\r\f\v");
  if (i == std::string::npos) return 0;
  bool negative = s[i] == '-';
  if (s[i] == '-' || s[i] == '+') ++i;
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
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
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
    if (j < s.size() && isdigit(static_cast<unsigned char>(s[j]))) {
      while (j < s.size() && isdigit(static_cast<unsigned char>(s[j]))) ++j;
      i = j;
    }
  }
  return std::strtod(s.substr(start, i - start).c_str(), nullptr);
}

int SocketSendMessage(char* temp, PlistRef theDict, const std::string& xml) {
  AEDesc message;
  std::string host;
  bool haveHost = false;
  int port = 0;
  double timeout = kDefaultSendSeconds;
  std::string service;
  if (!build::kLegacy && PlistGetString(PlistDictGet(theDict, "service"), &service)) {
    dprintf("Looking for service '");
    DisplayCFString(service);
    dprintf("'\n");
    int err = GetService(service, kServiceBrowseSeconds, host, port,
                         PlistDictGet(theDict, kServiceAddressesKey));
    if (err != 0) {
      dprintf("Service error %d\n", err);
      return err;
    }
    haveHost = true;
    AECreateDesc(typeUTF8Text, xml.data(), xml.size(), &message);
  } else {
    std::optional<std::string> portText = SettingText(PickSetting(PlistDictGet(theDict, "remote port")));
    if (!portText) {
      dprintf("no \"remote port\" in config.plist\n");
      return -1;
    }
    port = StringIntValue(*portText);
    std::string timeoutText;
    int64_t timeoutInt;
    PlistRef timeoutValue = PlistDictGet(theDict, "timeout");
    if (PlistGetString(timeoutValue, &timeoutText)) timeout = StringDoubleValue(timeoutText);
    else if (PlistGetInt(timeoutValue, &timeoutInt)) timeout = static_cast<double>(timeoutInt);
    std::optional<std::string> address = SettingText(PickSetting(PlistDictGet(theDict, "remote address")));
    if (address) {
      host = *address;
      haveHost = true;
      AECreateDesc(typeUTF8Text, xml.data(), xml.size(), &message);
    } else {
      // No host: the script server is on this machine and reads the saved
      // document through its file reference.
      FSRef ref;
      if (!FSRefMakePath(temp, &ref)) {
        dprintf("no file reference for %s\n", temp);
        return -1;
      }
      AECreateDesc(typeFSRef, ref.hidden, sizeof ref.hidden, &message);
    }
  }
  const char* saddr = haveHost ? host.c_str() : nullptr;
  int status;
  if constexpr (build::kLegacy) {
    std::optional<std::string> useSocket = SettingText(PlistDictGet(theDict, "use socket"));
    if (useSocket && StringIntValue(*useSocket) != 0) {
      dprintf("use socket true\n");
      status = SocketSendMessageLocSocket(port, saddr, &message, timeout);
    } else {
      dprintf("use stream true\n");
      status = SocketSendMessageLoc(port, saddr, &message, timeout);
    }
  } else {
    status = SocketSendMessageLoc(port, saddr, &message, timeout);
  }
  AEDisposeDesc(&message);
  return status;
}
