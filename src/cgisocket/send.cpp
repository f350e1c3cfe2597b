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

double MonotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A setting that names one value or an array of values has this many
// candidates: the array's size, else 1 (a single value, or nothing).
size_t SettingCount(PlistRef value) {
  if (PlistGetType(value) != PlistType::kArray) return 1;
  size_t count = PlistArraySize(value);
  return count == 0 ? 1 : count;
}

// The candidate the clock picks: a fresh clock reading for an array of two
// or more, else 0.
size_t PickIndex(PlistRef value) {
  size_t count = SettingCount(value);
  if (count < 2) return 0;
  return ClockPickIndex(count, ClockMillisecond(AbsoluteTimeNow()));
}

// Candidate i of such a setting: the value itself, or the array's element;
// null for an empty array. The legacy program knows single values only: an
// array counts as absent.
PlistRef SettingAt(PlistRef value, size_t i) {
  if (PlistGetType(value) != PlistType::kArray) return value;
  if constexpr (build::kLegacy) return nullptr;
  if (i >= PlistArraySize(value)) return nullptr;
  return PlistArrayGet(value, i);
}

// A port or address given as a string (or, leniently, as an integer).
std::optional<std::string> SettingText(PlistRef value) {
  std::string s;
  int64_t i;
  if (PlistGetString(value, &s)) return s;
  if (PlistGetInt(value, &i)) return std::to_string(i);
  return std::nullopt;
}

// "failover": the server the clock picked first, then every other
// configured combination of address and port (addresses in array order from
// the picked one, each with every port in array order from the picked one)
// while each cannot be connected to, all within one time limit. Candidates
// whose address does not fit the descriptor (a non-text element where the
// picked one was text, or the reverse) are passed over.
int ExchangeWithFailover(PlistRef ports, size_t portAt, PlistRef addresses, size_t addressAt,
                         bool haveHost, AEDesc* message, double timeout) {
  const size_t nPorts = SettingCount(ports);
  const size_t nAddresses = SettingCount(addresses);
  const double deadline = MonotonicNow() + timeout;
  int status = -1;
  for (size_t k = 0; k < nPorts * nAddresses; ++k) {
    std::optional<std::string> portText = SettingText(SettingAt(ports, (portAt + k % nPorts) % nPorts));
    std::optional<std::string> address =
        SettingText(SettingAt(addresses, (addressAt + k / nPorts) % nAddresses));
    if (!portText || address.has_value() != haveHost) continue;
    double left = k == 0 ? timeout : deadline - MonotonicNow();
    if (left <= 0) {
      dprintf("failover: no time left to try further servers\n");
      break;
    }
    int port = StringIntValue(*portText);
    const char* saddr = address ? address->c_str() : nullptr;
    bool connectFailed = false;
    status = SocketSendMessageLoc(port, saddr, message, left, kReplyReadSeconds, &connectFailed);
    if (!connectFailed) return status;
    dprintf("failover: %s port %d not reached (err=%d)\n", saddr ? saddr : "127.0.0.1", port,
            status);
  }
  return status;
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

int SocketSendMessage(const char* temp, PlistRef theDict, int documentFd, uint64_t documentSize) {
  AEDesc message;
  std::string host;
  bool haveHost = false;
  int port = 0;
  double timeout = kDefaultSendSeconds;
  PlistRef ports = nullptr, addresses = nullptr;
  size_t portAt = 0, addressAt = 0;
  std::string service;
  const bool byService = !build::kLegacy && PlistGetString(PlistDictGet(theDict, "service"), &service);
  if (byService) {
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
    AECreateDescFromFile(typeUTF8Text, documentFd, documentSize, &message);
  } else {
    ports = PlistDictGet(theDict, "remote port");
    portAt = PickIndex(ports);
    std::optional<std::string> portText = SettingText(SettingAt(ports, portAt));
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
    addresses = PlistDictGet(theDict, "remote address");
    addressAt = PickIndex(addresses);
    std::optional<std::string> address = SettingText(SettingAt(addresses, addressAt));
    if (address) {
      host = *address;
      haveHost = true;
      AECreateDescFromFile(typeUTF8Text, documentFd, documentSize, &message);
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
    bool failover = false;
    if (!byService && PlistGetBool(PlistDictGet(theDict, "failover"), &failover) && failover)
      status = ExchangeWithFailover(ports, portAt, addresses, addressAt, haveHost, &message, timeout);
    else
      status = SocketSendMessageLoc(port, saddr, &message, timeout);
  }
  AEDisposeDesc(&message);
  return status;
}
