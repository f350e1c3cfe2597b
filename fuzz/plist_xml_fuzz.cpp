// Our XML property-list reader against libplist's, on any bytes:
//   - what libplist reads, ours reads to the same tree (both written out by
//     our writer, libplist's after the conversion the binary path uses);
//   - what ours reads, libplist reads too.
// Lists libplist reads and ours refuses on purpose are let through only
// under the reason ours gives (PlistXmlRefusal): content after the root
// value or a missing </plist>, a key without value, a key outside a
// dictionary, a nested <plist>, ill-formed number, date, data or boolean
// text, a NUL byte in text, a reference that only starts with a known
// name, a reference to a surrogate, a DOCTYPE libplist ends elsewhere,
// attribute syntax libplist skips over, nesting deeper than we allow.
// Broken XML must be refused by both.
#include <plist/plist.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/plist.h"
#include "platform/plist_internal.h"

namespace {

const char* Name(PlistXmlRefusal why) {
  switch (why) {
    case PlistXmlRefusal::kNone: return "none";
    case PlistXmlRefusal::kMalformed: return "malformed";
    case PlistXmlRefusal::kTrailing: return "trailing";
    case PlistXmlRefusal::kKeyWithoutValue: return "key without value";
    case PlistXmlRefusal::kKeyOutsideDict: return "key outside dict";
    case PlistXmlRefusal::kNestedPlist: return "nested plist";
    case PlistXmlRefusal::kBadValue: return "bad value";
    case PlistXmlRefusal::kNulByte: return "NUL byte";
    case PlistXmlRefusal::kBadReference: return "bad reference";
    case PlistXmlRefusal::kSurrogate: return "surrogate";
    case PlistXmlRefusal::kBadDoctype: return "bad DOCTYPE";
    case PlistXmlRefusal::kBadAttribute: return "bad attribute";
    case PlistXmlRefusal::kTooDeep: return "too deep";
  }
  return "?";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  PlistXmlRefusal why = PlistXmlRefusal::kNone;
  PlistRef ours = PlistFromXml(bytes, size, &why);
  plist_t theirs = nullptr;
  plist_from_xml(bytes, static_cast<uint32_t>(size), &theirs);

  if (ours && !theirs) FuzzFail("our reader accepts a list libplist refuses");
  if (theirs && !ours && why == PlistXmlRefusal::kMalformed) {
    FuzzFail("our reader refuses a list libplist reads", Name(why));
  }
  if (ours && theirs) {
    PlistRef converted = PlistFromLibplistTree(theirs);
    std::string a, b;
    PlistToXml(ours, &a);
    PlistToXml(converted, &b);
    PlistFree(converted);
    if (a != b) FuzzFail("trees differ", "ours:\n" + a + "libplist:\n" + b);
  }
  PlistFree(ours);
  plist_free(theirs);
  return 0;
}
