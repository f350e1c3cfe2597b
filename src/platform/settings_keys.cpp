// Readers of the settings' values.
#include "platform/settings_keys.h"

PlistRef SettingValue(PlistRef dict, const SettingKey& k) {
  return PlistDictGet(dict, k.key);
}

bool SettingSwitch(PlistRef dict, const SettingKey& k, bool* value) {
  return PlistGetBool(SettingValue(dict, k), value);
}

bool SettingString(PlistRef dict, const SettingKey& k, std::string* value) {
  return PlistGetString(SettingValue(dict, k), value);
}
