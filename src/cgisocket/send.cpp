// Choosing the script server and the request descriptor from the settings.
#include <cmath>
#include <ctime>
#include <optional>

#include "cgisocket/cgisocket.h"
#include "cgisocket/legacy_transport.h"
#include "cgisocket/service.h"
#include "platform/build_variant.h"
#include "platform/debug_log.h"
#include "platform/settings_keys.h"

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

// The candidate the clock picks: a fresh clock reading for an array of two
// or more, else 0.
size_t PickIndex(PlistRef value) {
  size_t count = SettingCount(value);
  if (count < 2) return 0;
  return ClockPickIndex(count, ClockMillisecond(AbsoluteTimeNow()));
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

// The document's descriptor: its text when "remote address" is set (the
// server may be on another machine), else the file reference of the saved
// document, which a server on this machine reads. -1 (logged) when the
// reference cannot be made.
int DocumentDescriptor(const char* temp, PlistRef theDict, int documentFd, uint64_t documentSize,
                       AEDesc* message) {
  PlistRef addresses = SettingValue(theDict, setting::kRemoteAddress);
  if (SettingText(SettingAt(addresses, PickIndex(addresses)))) {
    AECreateDescFromFile(typeUTF8Text, documentFd, documentSize, message);
    return 0;
  }
  FSRef ref;
  if (!FSRefMakePath(temp, &ref)) {
    dprintf("no file reference for %s\n", temp);
    return -1;
  }
  AECreateDesc(typeFSRef, ref.hidden, sizeof ref.hidden, message);
  return 0;
}

// "unix socket": the script server on this machine, reached through that
// socket alone (no "service", port, failover or address is used to
// connect); the document travels as over TCP. A value that is not a
// non-empty string fails the request rather than fall back to a port that
// another account may hold.
int ExchangeOverUnixSocket(const char* temp, PlistRef theDict, PlistRef value, int documentFd,
                           uint64_t documentSize) {
  std::string path;
  if (!PlistGetString(value, &path) || path.empty()) {
    dprintf("\"unix socket\" in config.plist is not a path\n");
    return -1;
  }
  double timeout = setting::kTimeout.absentNumber;
  SettingSeconds(theDict, setting::kTimeout, &timeout);
  AEDesc message;
  if (DocumentDescriptor(temp, theDict, documentFd, documentSize, &message) != 0) return -1;
  dprintf("unix socket %s\n", path.c_str());
  int status = SocketSendMessageLoc(0, nullptr, &message, timeout, kReplyReadSeconds, nullptr,
                                    path.c_str());
  AEDisposeDesc(&message);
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

int SocketSendMessage(const char* temp, PlistRef theDict, int documentFd, uint64_t documentSize) {
  AEDesc message;
  std::string host;
  bool haveHost = false;
  int port = 0;
  double timeout = setting::kTimeout.absentNumber;
  PlistRef ports = nullptr, addresses = nullptr;
  size_t portAt = 0, addressAt = 0;
  if constexpr (!build::kLegacy) {
    if (PlistRef unixSocket = SettingValue(theDict, setting::kUnixSocket))
      return ExchangeOverUnixSocket(temp, theDict, unixSocket, documentFd, documentSize);
  }
  std::string service;
  const bool byService = !build::kLegacy && SettingString(theDict, setting::kService, &service);
  if (byService) {
    dprintf("Looking for service '");
    DisplayCFString(service);
    dprintf("'\n");
    int err = GetService(service, kServiceBrowseSeconds, host, port,
                         SettingValue(theDict, setting::kServiceAddresses));
    if (err != 0) {
      dprintf("Service error %d\n", err);
      return err;
    }
    haveHost = true;
    AECreateDescFromFile(typeUTF8Text, documentFd, documentSize, &message);
  } else {
    ports = SettingValue(theDict, setting::kRemotePort);
    portAt = PickIndex(ports);
    std::optional<std::string> portText = SettingText(SettingAt(ports, portAt));
    if (!portText) {
      dprintf("no \"remote port\" in config.plist\n");
      return -1;
    }
    port = StringIntValue(*portText);
    SettingSeconds(theDict, setting::kTimeout, &timeout);
    addresses = SettingValue(theDict, setting::kRemoteAddress);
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
    std::optional<std::string> useSocket = SettingText(SettingValue(theDict, setting::kUseSocket));
    if (useSocket && StringIntValue(*useSocket) != 0) {
      dprintf("use socket true\n");
      status = SocketSendMessageLocSocket(port, saddr, &message, timeout);
    } else {
      dprintf("use stream true\n");
      status = SocketSendMessageLoc(port, saddr, &message, timeout);
    }
  } else {
    bool failover = false;
    if (!byService && SettingSwitch(theDict, setting::kFailover, &failover) && failover)
      status = ExchangeWithFailover(ports, portAt, addresses, addressAt, haveHost, &message, timeout);
    else
      status = SocketSendMessageLoc(port, saddr, &message, timeout);
  }
  AEDisposeDesc(&message);
  return status;
}
