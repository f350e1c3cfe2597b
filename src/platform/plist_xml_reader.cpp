// Our reader of XML property lists. The settings file and the progress lists
// are read on many requests, and loading libplist for them cost each process
// 0.4-0.7 ms of start-up; libplist now stays for binary lists only.
//
// It reads what libplist 2.2 reads in real files, to the same tree: prolog
// (XML declaration, processing instructions, comments, DOCTYPE, these also
// between elements as libplist allows), the <plist> wrapper or a bare root
// value, every value element, entities and character references in strings
// and keys, CDATA sections and comments inside text. Text is kept as written
// (carriage returns and bytes that are not UTF-8 included), as libplist
// keeps it.
// Integers and reals take the values libplist gives them: integers through
// strtoull with C's prefixes (0x hex, a leading 0 octal), negated after a
// minus sign and kept as their 64 bits; reals through strtod.
//
// Where libplist makes something up from broken input we refuse it instead,
// and say why (PlistXmlRefusal): content after the root value, a key without
// a value, a key outside a dictionary, a nested <plist>, number, date, data
// or boolean text that is not well-formed, a NUL byte in text, a character
// reference to a surrogate or not in plain digits, a reference that only
// starts with a known name, a DOCTYPE libplist ends at places of its own,
// tag syntax libplist skips over. Nesting is bounded (kPlistMaxDepth) and
// every byte is looked at a bounded number of times.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/plist_internal.h"
#include "platform/text.h"

namespace {

using Why = PlistXmlRefusal;

// Seconds between 1970-01-01 and 2001-01-01, the epoch of plist dates.
constexpr int64_t kPlistEpoch = 978307200;

// Longest reference between '&' and ';' (libplist's limit: "#x10FFFF").
constexpr size_t kMaxEntity = 8;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == ':' || c == '.' || c == '-';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// [+|-] then digits strtoull takes in full with base 0.
bool ReadInteger(std::string_view text, int64_t* out) {
  std::string s(Trim(text));
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s.c_str() + i, &end, 0);
  if (*end != '\0') return false;
  // Out of range saturates, as libplist's value does.
  uint64_t bits = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  *out = static_cast<int64_t>(bits);
  return true;
}

bool ReadReal(std::string_view text, double* out) {
  std::string s(Trim(text));
  if (s.empty()) return false;
  char* end = nullptr;
  double v = strtod(s.c_str(), &end);
  if (*end != '\0') return false;
  *out = v;
  return true;
}

// YYYY-MM-DDTHH:MM:SSZ, in UTC.
bool ReadDate(std::string_view text, int32_t* sec) {
  std::string_view s = Trim(text);
  static const char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tmv {};
  tmv.tm_year = num(0, 4) - 1900;
  tmv.tm_mon = num(5, 2) - 1;
  tmv.tm_mday = num(8, 2);
  tmv.tm_hour = num(11, 2);
  tmv.tm_min = num(14, 2);
  tmv.tm_sec = num(17, 2);
  if (tmv.tm_mon < 0 || tmv.tm_mon > 11 || tmv.tm_mday < 1 || tmv.tm_mday > 31 ||
      tmv.tm_hour > 23 || tmv.tm_min > 59 || tmv.tm_sec > 59) {
    return false;
  }
  int64_t d = static_cast<int64_t>(timegm(&tmv)) - kPlistEpoch;
  // libplist hands out the seconds as 32 bits; dates out of that range all
  // come out as its smallest value.
  *sec = d < INT32_MIN || d > INT32_MAX ? INT32_MIN : static_cast<int32_t>(d);
  return true;
}

// Standard base64 with whitespace anywhere and padding only at the end.
bool ReadBase64(std::string_view text, std::string* out) {
  uint32_t acc = 0;
  size_t count = 0, pad = 0;
  for (char c : text) {
    if (IsSpace(c)) continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return false;
    uint32_t v;
    if (c >= 'A' && c <= 'Z') v = static_cast<uint32_t>(c - 'A');
    else if (c >= 'a' && c <= 'z') v = static_cast<uint32_t>(c - 'a' + 26);
    else if (c >= '0' && c <= '9') v = static_cast<uint32_t>(c - '0' + 52);
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return false;
    acc = (acc << 6) | v;
    if (++count % 4 == 0) {
      out->push_back(static_cast<char>(acc >> 16));
      out->push_back(static_cast<char>(acc >> 8));
      out->push_back(static_cast<char>(acc));
      acc = 0;
    }
  }
  if ((count + pad) % 4 != 0 || pad > 2) return false;
  if (pad == 0) return true;
  if (count % 4 != 4 - pad) return false;
  if (pad == 2) {
    out->push_back(static_cast<char>(acc >> 4));
  } else {
    out->push_back(static_cast<char>(acc >> 10));
    out->push_back(static_cast<char>(acc >> 2));
  }
  return true;
}

struct Tag {
  std::string_view name;
  bool empty = false;  // <name/>
};

class Reader {
 public:
  Reader(const char* bytes, size_t n) : p_(bytes), end_(bytes + n) {}

  PlistRef Document();
  Why why() const { return why_; }

 private:
  bool Fail(Why w) {
    if (why_ == Why::kNone) why_ = w;
    return false;
  }
  PlistRef Refuse(PlistRef partial, Why w) {
    PlistFree(partial);
    Fail(w);
    return nullptr;
  }

  bool Starts(std::string_view s) const {
    return static_cast<size_t>(end_ - p_) >= s.size() && memcmp(p_, s.data(), s.size()) == 0;
  }
  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  // Moves just past the next `term`.
  bool SkipPast(std::string_view term) {
    std::string_view rest(p_, static_cast<size_t>(end_ - p_));
    size_t i = rest.find(term);
    if (i == std::string_view::npos) return Fail(Why::kMalformed);
    p_ += i + term.size();
    return true;
  }

  bool SkipMisc();
  bool SkipInstruction();
  bool SkipDoctype();
  bool StartTag(Tag* t);
  bool EndTag(std::string_view name);
  bool Chars(const char* from, const char* to, bool decode, std::string* out);
  bool Text(std::string_view name, bool decode, std::string* out, bool* mixed = nullptr);
  PlistRef Value(int depth);
  PlistRef Dict(int depth);
  PlistRef Array(int depth);

  const char* p_;
  const char* end_;
  Why why_ = Why::kNone;
};

// Whitespace, comments, processing instructions and DOCTYPEs between
// elements.
bool Reader::SkipMisc() {
  for (;;) {
    SkipSpace();
    if (Starts("<!--")) {
      p_ += 4;
      if (!SkipPast("-->")) return false;
    } else if (Starts("<?")) {
      if (!SkipInstruction()) return false;
    } else if (Starts("<!DOCTYPE")) {  // libplist takes it between any elements
      if (!SkipDoctype()) return false;
    } else {
      return true;
    }
  }
}

// At "<?": past the "?>" outside "quoted" strings. As to libplist, "<?>" is
// a whole instruction.
bool Reader::SkipInstruction() {
  ++p_;
  while (p_ < end_) {
    if (*p_ == '"') {
      const void* q = memchr(p_ + 1, '"', static_cast<size_t>(end_ - p_ - 1));
      if (!q) break;
      p_ = static_cast<const char*>(q) + 1;
    } else if (Starts("?>")) {
      p_ += 2;
      return true;
    } else {
      ++p_;
    }
  }
  return Fail(Why::kMalformed);
}

// At "<!DOCTYPE": up to its closing '>', over "quoted" strings and an
// internal subset. A subset holds declarations no property list needs;
// one with quotes, comments or brackets inside or anything, even space,
// before the closing '>', and single quotes anywhere, we do not read
// (libplist ends such a DOCTYPE at places of its own, or refuses it).
bool Reader::SkipDoctype() {
  p_ += 9;
  while (p_ < end_) {
    char c = *p_++;
    if (c == '>') return true;
    if (c == '\'') return Fail(Why::kBadDoctype);
    if (c == '"') {
      const void* q = memchr(p_, '"', static_cast<size_t>(end_ - p_));
      if (!q) break;
      p_ = static_cast<const char*>(q) + 1;
    } else if (c == '[') {
      const void* close = memchr(p_, ']', static_cast<size_t>(end_ - p_));
      if (!close) break;
      std::string_view subset(p_, static_cast<size_t>(static_cast<const char*>(close) - p_));
      if (subset.find_first_of("\"'[") != std::string_view::npos ||
          subset.find("<!--") != std::string_view::npos) {
        return Fail(Why::kBadDoctype);
      }
      p_ = static_cast<const char*>(close) + 1;
      if (p_ == end_ || *p_ != '>') return Fail(Why::kBadDoctype);
    }
  }
  return Fail(Why::kMalformed);
}

// At the '<' of a start tag.
bool Reader::StartTag(Tag* t) {
  ++p_;
  const char* name = p_;
  while (p_ < end_ && IsNameChar(*p_)) ++p_;
  if (p_ == name) return Fail(Why::kMalformed);
  t->name = std::string_view(name, static_cast<size_t>(p_ - name));
  for (;;) {
    const char* before = p_;
    SkipSpace();
    if (p_ == end_) return Fail(Why::kMalformed);
    if (*p_ == '>') {
      ++p_;
      t->empty = false;
      return true;
    }
    if (Starts("/>")) {
      p_ += 2;
      t->empty = true;
      return true;
    }
    // An attribute: name = "value" or 'value'. Its value is not used; any
    // other syntax after the name is refused as kBadAttribute.
    if (*p_ == '/') return Fail(Why::kBadAttribute);
    if (p_ == before) return Fail(Why::kBadAttribute);
    const char* attr = p_;
    while (p_ < end_ && IsNameChar(*p_)) ++p_;
    if (p_ == attr) return Fail(Why::kBadAttribute);
    SkipSpace();
    if (p_ == end_ || *p_ != '=') return Fail(Why::kBadAttribute);
    ++p_;
    SkipSpace();
    if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return Fail(Why::kBadAttribute);
    char quote = *p_++;
    const void* close = memchr(p_, quote, static_cast<size_t>(end_ - p_));
    if (!close) return Fail(Why::kBadAttribute);
    std::string_view value(p_, static_cast<size_t>(static_cast<const char*>(close) - p_));
    if (value.find('<') != std::string_view::npos) return Fail(Why::kBadAttribute);
    if (quote == '\'' && value.find('>') != std::string_view::npos) {
      return Fail(Why::kBadAttribute);
    }
    p_ = static_cast<const char*>(close) + 1;
  }
}

// At "</": the end tag of `name`.
bool Reader::EndTag(std::string_view name) {
  p_ += 2;
  if (!Starts(name)) return Fail(Why::kMalformed);
  p_ += name.size();
  // "</dictx>" closes another element; "</dict x>" is tag syntax libplist
  // skips over in some end tags, and we refuse.
  if (p_ < end_ && IsNameChar(*p_)) return Fail(Why::kMalformed);
  SkipSpace();
  if (p_ == end_ || *p_ != '>') return Fail(Why::kBadAttribute);
  ++p_;
  return true;
}

// Character data [from, to), with references decoded when `decode`.
bool Reader::Chars(const char* from, const char* to, bool decode, std::string* out) {
  if (!decode) {
    out->append(from, static_cast<size_t>(to - from));
    return true;
  }
  while (from < to) {
    const char* amp = static_cast<const char*>(memchr(from, '&', static_cast<size_t>(to - from)));
    if (!amp) amp = to;
    out->append(from, static_cast<size_t>(amp - from));
    if (amp == to) break;
    std::string_view after(amp + 1, static_cast<size_t>(to - amp - 1));
    if (after.empty()) return Fail(Why::kBadReference);  // libplist keeps a '&' before '<'
    for (std::string_view known : {"amp;", "lt;", "gt;", "quot;", "apos;"}) {
      // libplist takes "&gtx...;" for "&gt;"; we read only the exact name.
      std::string_view name = known.substr(0, known.size() - 1);
      if (after.substr(0, name.size()) == name && after.substr(0, known.size()) != known) {
        bool semi = after.find(';') != std::string_view::npos;
        return Fail(semi ? Why::kBadReference : Why::kMalformed);
      }
    }
    size_t room = std::min(after.size(), kMaxEntity + 1);
    const char* semi = static_cast<const char*>(memchr(amp + 1, ';', room));
    if (!semi) return Fail(Why::kMalformed);
    std::string_view ref(amp + 1, static_cast<size_t>(semi - amp - 1));
    from = semi + 1;
    if (ref == "amp") out->push_back('&');
    else if (ref == "lt") out->push_back('<');
    else if (ref == "gt") out->push_back('>');
    else if (ref == "quot") out->push_back('"');
    else if (ref == "apos") out->push_back('\'');
    else if (ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      // libplist also takes space, a sign and 0x before the digits.
      if (digits.empty()) return Fail(Why::kBadReference);
      uint32_t c = 0;
      for (char d : digits) {
        uint32_t v;
        if (d >= '0' && d <= '9') v = static_cast<uint32_t>(d - '0');
        else if (hex && d >= 'a' && d <= 'f') v = static_cast<uint32_t>(d - 'a' + 10);
        else if (hex && d >= 'A' && d <= 'F') v = static_cast<uint32_t>(d - 'A' + 10);
        else return Fail(Why::kBadReference);
        c = c * (hex ? 16 : 10) + v;
        if (c > 0x10FFFF) return Fail(Why::kMalformed);
      }
      if (c == 0) return Fail(Why::kMalformed);
      if (c >= 0xD800 && c <= 0xDFFF) return Fail(Why::kSurrogate);
      AppendUtf8(out, c);
    } else {
      return Fail(Why::kMalformed);
    }
  }
  return true;
}

// The content of a text element up to the end tag of `name`: comments are
// dropped, CDATA sections taken as they are, no elements allowed. *mixed
// tells whether there was a comment or a CDATA section.
bool Reader::Text(std::string_view name, bool decode, std::string* out, bool* mixed) {
  for (;;) {
    const char* lt = static_cast<const char*>(memchr(p_, '<', static_cast<size_t>(end_ - p_)));
    if (!lt) return Fail(Why::kMalformed);
    if (memchr(p_, '\0', static_cast<size_t>(lt - p_))) return Fail(Why::kNulByte);
    if (!Chars(p_, lt, decode, out)) return false;
    p_ = lt;
    if (Starts("</")) return EndTag(name);
    if (mixed && (Starts("<!--") || Starts("<![CDATA["))) *mixed = true;
    if (Starts("<!--")) {
      p_ += 4;
      if (!SkipPast("-->")) return false;
    } else if (Starts("<![CDATA[")) {
      p_ += 9;
      const char* start = p_;
      const char* close =
          static_cast<const char*>(memmem(p_, static_cast<size_t>(end_ - p_), "]]>", 3));
      if (!close) return Fail(Why::kMalformed);
      p_ = close + 3;
      if (memchr(start, '\0', static_cast<size_t>(close - start))) return Fail(Why::kNulByte);
      out->append(start, static_cast<size_t>(p_ - 3 - start));
    } else {
      return Fail(Why::kMalformed);
    }
  }
}

PlistRef Reader::Dict(int depth) {
  PlistRef dict = PlistNewDict();
  for (;;) {
    if (!SkipMisc()) return Refuse(dict, Why::kMalformed);
    if (Starts("</")) return EndTag("dict") ? dict : Refuse(dict, Why::kMalformed);
    if (p_ == end_ || *p_ != '<' || Starts("<!")) return Refuse(dict, Why::kMalformed);
    Tag key;
    if (!StartTag(&key)) return Refuse(dict, Why::kMalformed);
    // A value without its key, or <key/>: libplist refuses both.
    if (key.name != "key" || key.empty) return Refuse(dict, Why::kMalformed);
    std::string name;
    if (!Text("key", true, &name)) return Refuse(dict, Why::kMalformed);
    if (!SkipMisc()) return Refuse(dict, Why::kMalformed);
    if (Starts("</")) return Refuse(dict, Why::kKeyWithoutValue);
    PlistRef value = Value(depth + 1);
    if (!value) return Refuse(dict, Why::kMalformed);
    PlistDictSet(dict, name.c_str(), value);
  }
}

PlistRef Reader::Array(int depth) {
  PlistRef array = PlistNewArray();
  for (;;) {
    if (!SkipMisc()) return Refuse(array, Why::kMalformed);
    if (Starts("</")) return EndTag("array") ? array : Refuse(array, Why::kMalformed);
    PlistRef value = Value(depth + 1);
    if (!value) return Refuse(array, Why::kMalformed);
    PlistArrayAppend(array, value);
  }
}

// At the start tag of a value.
PlistRef Reader::Value(int depth) {
  if (depth > kPlistMaxDepth) return Refuse(nullptr, Why::kTooDeep);
  if (p_ == end_ || *p_ != '<' || Starts("</") || Starts("<!") || Starts("<?")) {
    return Refuse(nullptr, Why::kMalformed);
  }
  Tag t;
  if (!StartTag(&t)) return nullptr;
  const std::string_view name = t.name;
  if (name == "dict") return t.empty ? PlistNewDict() : Dict(depth);
  if (name == "array") return t.empty ? PlistNewArray() : Array(depth);
  if (name == "key") return Refuse(nullptr, Why::kKeyOutsideDict);
  if (name == "plist") return Refuse(nullptr, Why::kNestedPlist);
  const bool string = name == "string";
  if (!string && name != "integer" && name != "real" && name != "date" && name != "data" &&
      name != "true" && name != "false") {
    return Refuse(nullptr, Why::kMalformed);
  }
  std::string text;
  bool mixed = false;
  if (!t.empty && !Text(name, string, &text, &mixed)) return nullptr;
  if (string) return PlistNewString(text);
  // No writer splits base64 with comments or CDATA, and libplist keeps only
  // some of the pieces.
  if (mixed && name == "data") return Refuse(nullptr, Why::kBadValue);
  if (name == "true" || name == "false") {
    if (!Trim(text).empty()) return Refuse(nullptr, Why::kBadValue);
    return PlistNewBool(name == "true");
  }
  if (name == "integer") {
    int64_t v = 0;
    if (!ReadInteger(text, &v)) return Refuse(nullptr, Why::kBadValue);
    return PlistNewInt(v);
  }
  if (name == "real") {
    double v = 0;
    if (!ReadReal(text, &v)) return Refuse(nullptr, Why::kBadValue);
    return PlistNewReal(v);
  }
  if (name == "date") {
    int32_t sec = 0;
    if (!ReadDate(text, &sec)) return Refuse(nullptr, Why::kBadValue);
    return PlistNewRawElement(PlistDateElement(sec));
  }
  std::string bytes;
  if (!ReadBase64(text, &bytes)) return Refuse(nullptr, Why::kBadValue);
  return PlistNewData(bytes.data(), bytes.size());
}

PlistRef Reader::Document() {
  // Prolog: declaration, processing instructions, comments, DOCTYPE.
  if (!SkipMisc()) return nullptr;
  PlistRef root = nullptr;
  if (Starts("<plist") && (static_cast<size_t>(end_ - p_) == 6 || !IsNameChar(p_[6]))) {
    Tag t;
    if (!StartTag(&t)) return nullptr;
    if (t.empty || !SkipMisc() || Starts("</")) return Refuse(nullptr, Why::kMalformed);
    root = Value(1);
    if (!root) return nullptr;
    if (!SkipMisc() || !Starts("</plist") || !EndTag("plist")) {
      why_ = Why::kNone;
      return Refuse(root, Why::kTrailing);
    }
  } else {
    root = Value(1);
    if (!root) return nullptr;
  }
  if (!SkipMisc() || p_ != end_) {
    why_ = Why::kNone;
    return Refuse(root, Why::kTrailing);
  }
  return root;
}

}  // namespace

PlistRef PlistFromXml(const char* bytes, size_t n, PlistXmlRefusal* why) {
  Reader reader(bytes, n);
  PlistRef root = bytes ? reader.Document() : nullptr;
  if (why) *why = root ? Why::kNone : reader.why() == Why::kNone ? Why::kMalformed : reader.why();
  return root;
}
