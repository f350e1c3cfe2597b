// Internals of the property-list module shared by its two source files and
// by the tests that compare our XML reader with libplist's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/plist.h"

// Why the XML reader refused a list. kMalformed is broken XML or an unknown
// element, which libplist refuses as well; every other value names a list
// libplist reads in some fashion of its own and we refuse on purpose.
enum class PlistXmlRefusal {
  kNone,
  kMalformed,
  kTrailing,         // anything but comments after the first value, or no </plist>
  kKeyWithoutValue,  // libplist drops the key
  kKeyOutsideDict,   // libplist reads it as a string
  kNestedPlist,      // <plist> anywhere but around the root
  kBadValue,         // integer, real, date, data or boolean text we cannot read
  kNulByte,          // a NUL byte in text: libplist blanks the text from there
  kBadReference,     // "&gtx;": libplist reads the known name and skips to ';';
                     // a '&' just before '<' it keeps as it is; "&# +65;"
                     // and "&#x0x41;" it reads as numbers
  kSurrogate,        // &#xD800; to &#xDFFF;: libplist writes invalid UTF-8
  kBadDoctype,       // single quotes, or quotes, comments, brackets in the
                     // internal subset, or more than space after it
  kBadAttribute,     // tag syntax past the name other than name="value" (and
                     // only space in an end tag): libplist skips to the '>',
                     // and ends a '...' value at a '>'
  kTooDeep,          // nesting over kPlistMaxDepth
};

constexpr int kPlistMaxDepth = 512;

// Reads an XML property list into our nodes; null (with *why set when why
// is not null) when it is refused.
PlistRef PlistFromXml(const char* bytes, size_t n, PlistXmlRefusal* why);

// Nodes the public interface has no constructor for: a real, and an
// element kept as its XML text (a date).
PlistRef PlistNewReal(double v);
PlistRef PlistNewRawElement(std::string element);

// The element libplist's date of `sec` seconds after 2001-01-01 becomes.
std::string PlistDateElement(int32_t sec);

// Converts a libplist tree (a plist_t) into our nodes, with libplist's
// functions looked up in the loaded library. Null when libplist cannot be
// loaded or a string holds a NUL character.
PlistRef PlistFromLibplistTree(void* tree);
