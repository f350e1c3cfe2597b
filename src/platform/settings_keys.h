// The settings file config.plist: every key it may hold, declared once, and
// the readers of their values.
//
// Each key has one entry below: its name, the type of its value, what an
// absent key means, the module that reads it and when. docs/settings.md's settings
// table carries the same columns (a unit test holds the two together), so
// a new key is added here, to that table, and read through these entries.
//
// The table sits in the bottom layer because its readers live in two layers
// above: the driver (its settings.cpp and progress.cpp) and the server link
// (its send.cpp and reply.cpp). Each reader looks
// its key up when it needs it, not all of them at start-up: a key read "when
// sending" is read from the dictionary as the request is sent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/plist.h"

struct SettingKey {
  const char* key;     // as written in config.plist (case-sensitive)
  const char* type;    // the value it takes
  const char* absent;  // what an absent key (or, for a switch, a non-boolean) means
  const char* reader;  // the module that looks it up
  const char* when;    // when it is looked up
  // For a key read as a number, the value an absent key means: what its
  // readers start from, and what "absent" says in words.
  double absentNumber = 0;
};

namespace setting {

// Read at start-up by LoadSettings, before the request is dispatched.
inline constexpr SettingKey kDebug{"debug", "boolean", "false", "settings.cpp (driver)",
                                   "start-up"};
inline constexpr SettingKey kDebugCgic{"debug cgic", "boolean", "false",
                                       "settings.cpp (driver)", "start-up"};
inline constexpr SettingKey kRawBody{"raw-body", "boolean", "false", "settings.cpp (driver)",
                                     "start-up"};
inline constexpr SettingKey kProgressbar{"Progressbar", "boolean", "false",
                                         "settings.cpp (driver)", "start-up"};
inline constexpr SettingKey kAllHeaders{"all headers", "boolean", "false",
                                        "settings.cpp (driver)", "start-up"};
inline constexpr SettingKey kBody{"body", "boolean", "false", "settings.cpp (driver)",
                                  "start-up"};
inline constexpr SettingKey kStreaming{"streaming", "boolean", "false", "settings.cpp (driver)",
                                       "start-up"};
inline constexpr SettingKey kMaxFormFields{"max form fields",
                                           "string (decimal number) or integer", "100000",
                                           "settings.cpp (driver)", "start-up"};

// Read by the upload progress whenever it names a progress list.
inline constexpr SettingKey kProgressbarFolder{
    "Progressbar-Folder", "string (folder path)", "no progress lists", "progress.cpp (driver)",
    "when an upload starts and at each progress poll"};

// Read by the server link as the request is sent.
inline constexpr SettingKey kService{"service", "string (DNS-SD service type)",
                                     "server from remote address/remote port",
                                     "send.cpp (server link)", "when sending"};
inline constexpr SettingKey kServiceAddresses{
    "service addresses",
    "string or array of strings (IPv4 addresses and networks a.b.c.d/n)", "any address",
    "send.cpp (server link), checked by service.cpp (server link)", "when sending, with service"};
inline constexpr SettingKey kRemotePort{"remote port",
                                        "string (decimal port), or array of such strings",
                                        "required when service is absent",
                                        "send.cpp (server link)", "when sending"};
inline constexpr SettingKey kRemoteAddress{
    "remote address", "string (host address), or array of such strings",
    "the document travels as a file reference", "send.cpp (server link)", "when sending"};
// Its default also limits connecting and sending when "service" finds the
// server, since then the key is not read.
inline constexpr SettingKey kTimeout{"timeout", "string (decimal seconds)", "20",
                                     "send.cpp (server link)", "when sending, without service",
                                     20.0};
inline constexpr SettingKey kFailover{"failover", "boolean", "false", "send.cpp (server link)",
                                      "when sending, without service"};
inline constexpr SettingKey kUnixSocket{
    "unix socket", "string (path of a Unix-domain socket)", "TCP (remote address/remote port)",
    "send.cpp (server link)", "when sending"};
inline constexpr SettingKey kUseSocket{"use socket", "string (integer)", "0 (stream transport)",
                                       "send.cpp (server link)", "when sending"};

// Read by the server link when a reply names a file.
inline constexpr SettingKey kReplyFolder{"reply folder", "string (folder path)",
                                         "a file reply may name any file the gateway can read",
                                         "reply.cpp (server link)", "at each file reply"};

// Every key, in the order of docs/settings.md's table.
inline constexpr const SettingKey* kAll[] = {
    &kDebug,       &kDebugCgic,     &kRawBody,         &kProgressbar,   &kProgressbarFolder,
    &kService,     &kServiceAddresses, &kRemotePort,   &kRemoteAddress, &kTimeout,
    &kFailover,    &kUnixSocket,    &kAllHeaders,      &kBody,          &kStreaming,
    &kMaxFormFields, &kReplyFolder, &kUseSocket,
};

}  // namespace setting

// The value stored under k in the settings dictionary (borrowed), or null
// when it is absent or dict is null.
PlistRef SettingValue(PlistRef dict, const SettingKey& k);

// *value = the boolean stored under k. False (value untouched) when the key
// is absent or holds another type: such a switch counts as absent.
bool SettingSwitch(PlistRef dict, const SettingKey& k, bool* value);

// *value = the string stored under k. False (value untouched) when the key
// is absent or holds another type.
bool SettingString(PlistRef dict, const SettingKey& k, std::string* value);

// Seconds stored under k: a string read with StringDoubleValue, or
// (leniently) an integer. False (seconds untouched) when the key is absent
// or holds another type.
bool SettingSeconds(PlistRef dict, const SettingKey& k, double* seconds);

// A setting that names one value or an array of values ("remote port",
// "remote address") has this many candidates: the array's size, else 1 (a
// single value, or nothing).
size_t SettingCount(PlistRef value);

// Candidate i of such a setting: the value itself, or the array's element;
// null for an empty array. The legacy program knows single values only: an
// array counts as absent.
PlistRef SettingAt(PlistRef value, size_t i);

// A port or address given as a string (or, leniently, as an integer).
std::optional<std::string> SettingText(PlistRef value);

// Number values of setting strings: the leading decimal integer (0 when
// there is none; clamped to the int range), and the leading decimal number
// (0 when there is none).
int StringIntValue(const std::string& s);
double StringDoubleValue(const std::string& s);
