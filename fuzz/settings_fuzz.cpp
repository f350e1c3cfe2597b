// The settings file "config.plist": any bytes at all, as the gateway reads
// them at start-up. The reader must either refuse the file or give a
// property list that survives being looked at the way the gateway does
// (every key it reads, in every type) and being written out and read back.
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "platform/plist.h"
#include "platform/settings_keys.h"

namespace {

void Touch(PlistRef node) {
  std::string s;
  bool b;
  int64_t i;
  PlistGetString(node, &s);
  PlistGetBool(node, &b);
  PlistGetInt(node, &i);
  PlistGetData(node, &s);
  if (PlistGetType(node) == PlistType::kArray)
    for (size_t k = 0; k < PlistArraySize(node); ++k) Touch(PlistArrayGet(node, k));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  static const std::string path = FuzzScratchDir() + "config.plist";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) FuzzFail("cannot write", path);
  fwrite(data, 1, size, f);
  fclose(f);

  PlistRef conf = PlistReadFile(path.c_str());
  remove(path.c_str());
  if (!conf) return 0;
  if (PlistGetType(conf) == PlistType::kDict)
    for (const SettingKey* k : setting::kAll) Touch(SettingValue(conf, *k));

  std::string xml;
  if (PlistToXml(conf, &xml)) {
    PlistRef back = PlistFromBytes(xml.data(), xml.size());
    if (!back) FuzzFail("written settings do not read back", xml);
    if (PlistGetType(back) != PlistType(PlistGetType(conf))) FuzzFail("root type changed");
    if (PlistGetType(conf) == PlistType::kDict && PlistDictSize(back) != PlistDictSize(conf))
      FuzzFail("key count changed on a round trip", xml);
    PlistFree(back);
  }
  PlistFree(conf);
  return 0;
}
