// Property lists. The nodes the gateway builds and serialises are our own,
// because libplist 2.2 looks dict keys up by a linear scan, which made a
// request document of n fields cost O(n^2) to build (about 0.8 s for 100,000
// fields). Our dictionaries keep insertion order and an index by key. The
// writer is ours too: libplist's writer only takes libplist nodes, and
// copying ours into them goes through the same scanning insertion. It writes
// the bytes libplist's writer writes.
//
// Reading: XML lists (the settings file, the progress lists) go through our
// own reader (plist_xml_reader.cpp); binary lists through libplist, which is
// loaded with dlopen only then. The gateway is started for every request,
// and linking libplist (with its libm) cost each start 0.4-0.7 ms of a small
// request's 4.1 ms, measured with bench/relay_bench.sh. Without libplist at
// hand a binary list reads as unreadable.
#include "platform/plist.h"

#include "platform/dynamic_twin.h"
#include "platform/plist_internal.h"
#include "platform/text.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace {

struct Node;
using Items = std::vector<std::pair<std::string, Node*>>;

// Open-addressing index from a dictionary key to its position in the item
// list: one flat array, so a lookup touches few cache lines. Each slot holds
// the key's 32-bit hash and position + 1 (0: empty). Small dictionaries are
// scanned instead and carry no index.
class KeyIndex {
 public:
  static constexpr size_t kMinItems = 8;

  static uint32_t Hash(std::string_view key) {
    return static_cast<uint32_t>(std::hash<std::string_view>()(key));
  }

  // Position of key in items, or SIZE_MAX.
  size_t Find(const Items& items, std::string_view key) const {
    if (slots_.empty()) {
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].first == key) return i;
      }
      return SIZE_MAX;
    }
    uint32_t h = Hash(key);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint64_t s = slots_[i];
      if (s == 0) return SIZE_MAX;
      size_t pos = static_cast<size_t>(s & 0xFFFFFFFFu) - 1;
      if ((s >> 32) == h && items[pos].first == key) return pos;
    }
  }

  // Records that items[pos] (just appended) holds a new key.
  void Added(const Items& items, size_t pos) {
    if (slots_.empty()) {
      if (items.size() < kMinItems) return;
      Rebuild(items, 32);
      return;
    }
    if ((items.size()) * 2 > slots_.size()) {
      Rebuild(items, slots_.size() * 2);
      return;
    }
    Put(Hash(items[pos].first), pos);
  }

 private:
  void Put(uint32_t h, size_t pos) {
    size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (static_cast<uint64_t>(h) << 32) | (pos + 1);
  }
  void Rebuild(const Items& items, size_t capacity) {
    while (items.size() * 2 > capacity) capacity *= 2;
    slots_.assign(capacity, 0);
    for (size_t i = 0; i < items.size(); ++i) Put(Hash(items[i].first), i);
  }

  std::vector<uint64_t> slots_;
};

// How a string node's bytes become its text (see PlistNewStringFromBytes).
enum class Decode : uint8_t { kAsIs, kLatin1, kMacRoman };

// What a dictionary or an array holds. Kept apart from the node, so that
// the leaves (most nodes: a request document of many fields is nearly all
// leaves) do not carry three empty containers each.
struct Container {
  Items items;                  // dict, in insertion order
  KeyIndex index;               // dict key -> items position
  std::vector<Node*> elements;  // array
};

struct Node {
  PlistType type = PlistType::kNone;
  Decode decode = Decode::kAsIs;  // a string's bytes: UTF-8 or a fallback
  bool xmlSafe = false;           // forbidden characters read as U+FFFD
  bool flag = false;
  union Scalar {
    int64_t number;
    double real;
  } scalar{0};
  std::string text;   // string value, data bytes, or the element of kOther
  // Borrowed bytes that stand in for text (a string's or data's), when
  // `borrowed` is set; they belong to the caller and outlive the node.
  const char* borrowed = nullptr;
  size_t borrowedSize = 0;
  Container* box = nullptr;  // dict and array only, never null for them
};

Node* N(PlistRef r) { return static_cast<Node*>(r); }

// The bytes of a string or data node, its own or borrowed.
std::string_view Raw(const Node* n) {
  return n->borrowed ? std::string_view(n->borrowed, n->borrowedSize) : std::string_view(n->text);
}

// Long strings are decoded and escaped this many bytes at a time, so the
// writer never holds more than a few such pieces whatever the text's size.
constexpr size_t kTextPiece = 65536;

// Calls emit with the string's text, piece by piece: every piece is whole
// characters, and the pieces together are the decoded text.
template <typename Emit>
void ForEachTextPiece(const Node* n, Emit emit) {
  std::string_view raw = Raw(n);
  for (size_t pos = 0; pos < raw.size();) {
    size_t len = std::min(kTextPiece, raw.size() - pos);
    if (n->decode == Decode::kAsIs) {
      // Valid UTF-8: end the piece before a continuation byte.
      while (pos + len < raw.size() && len > 1 &&
             (static_cast<unsigned char>(raw[pos + len]) & 0xC0) == 0x80) {
        --len;
      }
    }
    std::string_view piece = raw.substr(pos, len);
    pos += len;
    if (n->decode == Decode::kAsIs && !n->xmlSafe) {
      emit(piece);
      continue;
    }
    std::string text = n->decode == Decode::kLatin1     ? Latin1ToUtf8(piece.data(), piece.size())
                       : n->decode == Decode::kMacRoman ? MacRomanToUtf8(piece.data(), piece.size())
                                                        : std::string(piece);
    if (n->xmlSafe && HasXmlForbiddenChar(text)) text = ReplaceXmlForbiddenChars(text);
    emit(std::string_view(text));
  }
}

bool IsPlainText(const Node* n) {
  return !n->borrowed && n->decode == Decode::kAsIs && !n->xmlSafe;
}

Node* Make(PlistType t) {
  Node* n = new (std::nothrow) Node;
  if (!n) return nullptr;
  n->type = t;
  if (t == PlistType::kDict || t == PlistType::kArray) {
    n->box = new (std::nothrow) Container;
    if (!n->box) {
      delete n;
      return nullptr;
    }
  }
  return n;
}

void Delete(Node* n) {
  if (!n) return;
  if (n->box) {
    for (auto& kv : n->box->items) Delete(kv.second);
    for (Node* e : n->box->elements) Delete(e);
    delete n->box;
  }
  delete n;
}

Node* Clone(const Node* n) {
  Node* c = Make(n->type);
  if (!c) return nullptr;
  c->text = n->text;
  c->borrowed = n->borrowed;
  c->borrowedSize = n->borrowedSize;
  c->decode = n->decode;
  c->xmlSafe = n->xmlSafe;
  c->scalar = n->scalar;
  c->flag = n->flag;
  if (n->box) {
    c->box->index = n->box->index;
    c->box->items.reserve(n->box->items.size());
    for (const auto& kv : n->box->items) c->box->items.emplace_back(kv.first, Clone(kv.second));
    c->box->elements.reserve(n->box->elements.size());
    for (const Node* e : n->box->elements) c->box->elements.push_back(Clone(e));
  }
  return c;
}

// libplist takes lengths as uint32_t; larger inputs cannot be parsed.
constexpr size_t kMaxPlistBytes = UINT32_MAX;

// Seconds between 1970-01-01 and 2001-01-01, the epoch of plist dates.
constexpr int64_t kPlistEpoch = 978307200;

// libplist, loaded when a binary list is read: an executable linked with it
// pays for loading it (and libm) on every start. Only the types come from
// its header; the functions are looked up in the library.
#define CGIRELAY_LIBPLIST_FUNCTIONS(X)                                                \
  X(plist_from_bin) X(plist_free) X(plist_get_node_type) X(plist_dict_new_iter)     \
  X(plist_dict_next_item) X(plist_array_get_size) X(plist_array_new_iter)           \
  X(plist_array_next_item) X(plist_get_string_ptr) X(plist_get_data_ptr)            \
  X(plist_get_uint_val) X(plist_get_bool_val) X(plist_get_real_val)                 \
  X(plist_get_date_val) X(plist_get_uid_val)

struct Libplist {
#define CGIRELAY_DECLARE(name) decltype(&::name) name = nullptr;
  CGIRELAY_LIBPLIST_FUNCTIONS(CGIRELAY_DECLARE)
#undef CGIRELAY_DECLARE
};

// Null when the library or one of its functions is missing.
const Libplist* LoadLibplist() {
  // A static program hands the request to its dynamic twin, which reads the
  // list; when that cannot be done, the list reads as unreadable, as without
  // libplist.
  if (twin::Static()) {
    twin::Handoff("A binary property list");
    return nullptr;
  }
  static const Libplist* const loaded = []() -> const Libplist* {
    void* handle = dlopen("libplist-2.0.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    static Libplist lib;
    bool complete = true;
#define CGIRELAY_RESOLVE(name)                                       \
  lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name)); \
  complete = complete && lib.name != nullptr;
    CGIRELAY_LIBPLIST_FUNCTIONS(CGIRELAY_RESOLVE)
#undef CGIRELAY_RESOLVE
    if (!complete) {
      dlclose(handle);
      return nullptr;
    }
    return &lib;
  }();
  return loaded;
}

// Converts a tree read by libplist into our nodes. A string holding a NUL
// character (a binary list can carry one, as UTF-16 or in an ASCII string)
// clears *ok: XML cannot hold it, so such a list could be read but never
// written back, and the XML reader refuses the same text.
Node* FromLibplist(const Libplist& L, plist_t p, bool* ok) {
  switch (L.plist_get_node_type(p)) {
    case PLIST_DICT: {
      Node* n = Make(PlistType::kDict);
      plist_dict_iter it = nullptr;
      L.plist_dict_new_iter(p, &it);
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        L.plist_dict_next_item(p, it, &key, &val);
        if (!val) {
          free(key);
          break;
        }
        PlistDictSet(n, key ? key : "", FromLibplist(L, val, ok));
        free(key);
      }
      free(it);
      return n;
    }
    case PLIST_ARRAY: {
      Node* n = Make(PlistType::kArray);
      uint32_t size = L.plist_array_get_size(p);
      plist_array_iter it = nullptr;
      L.plist_array_new_iter(p, &it);
      for (uint32_t i = 0; i < size; ++i) {
        plist_t val = nullptr;
        L.plist_array_next_item(p, it, &val);
        if (!val) break;
        n->box->elements.push_back(FromLibplist(L, val, ok));
      }
      free(it);
      return n;
    }
    case PLIST_STRING: {
      uint64_t len = 0;
      const char* s = L.plist_get_string_ptr(p, &len);
      if (s && memchr(s, '\0', len)) *ok = false;
      return N(PlistNewString(std::string_view(s ? s : "", s ? len : 0)));
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* d = L.plist_get_data_ptr(p, &len);
      return N(PlistNewData(d, d ? len : 0));
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      L.plist_get_uint_val(p, &v);
      return N(PlistNewInt(static_cast<int64_t>(v)));
    }
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      L.plist_get_bool_val(p, &v);
      return N(PlistNewBool(v != 0));
    }
    case PLIST_REAL: {
      Node* n = Make(PlistType::kReal);
      L.plist_get_real_val(p, &n->scalar.real);
      return n;
    }
    case PLIST_DATE: {
      // Kept as its XML element so that it is written back unchanged.
      int32_t sec = 0, usec = 0;
      L.plist_get_date_val(p, &sec, &usec);
      Node* n = Make(PlistType::kOther);
      if (n) n->text = PlistDateElement(sec);
      return n;
    }
    case PLIST_UID: {
      // A binary list's object reference, as libplist writes it in XML (and
      // reads that back): a dictionary with the one key "CF$UID".
      uint64_t v = 0;
      L.plist_get_uid_val(p, &v);
      Node* n = Make(PlistType::kDict);
      PlistDictSet(n, "CF$UID", PlistNewInt(static_cast<int64_t>(v)));
      return n;
    }
    default: {
      Node* n = Make(PlistType::kOther);
      n->text = "<string></string>";
      return n;
    }
  }
}

// --- XML writer ---------------------------------------------------------

// Where the XML goes: into buf, which is handed to sink (when there is one)
// whenever it holds kFlushAt bytes or more, so that a document of any size
// passes through a buffer of bounded size.
struct XmlOut {
  static constexpr size_t kFlushAt = 65536;
  std::string buf;
  PlistXmlSink sink = nullptr;
  void* context = nullptr;
  bool ok = true;

  void MaybeFlush() {
    if (sink && buf.size() >= kFlushAt) Flush();
  }
  void Flush() {
    if (!sink || buf.empty()) return;
    if (ok) ok = sink(context, buf.data(), buf.size());
    buf.clear();
  }
};

// Markup characters become entities; text between them is copied in runs.
void Escape(XmlOut* w, std::string_view s) {
  std::string* out = &w->buf;
  size_t start = 0;
  for (;;) {
    size_t i = s.find_first_of("&<>", start);
    if (i == std::string_view::npos) break;
    out->append(s.data() + start, i - start);
    out->append(s[i] == '&' ? "&amp;" : s[i] == '<' ? "&lt;" : "&gt;");
    start = i + 1;
  }
  out->append(s.data() + start, s.size() - start);
  w->MaybeFlush();
}

// Base64 lines as libplist and Apple's tools lay them out: indented like the
// element (at most 8 tabs) and 76 columns wide counting a tab as 8.
void Base64Lines(std::string* out, std::string_view bytes, int tabs, size_t width) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string line;
  auto flush = [&] {
    out->append(static_cast<size_t>(tabs), '\t');
    out->append(line);
    out->push_back('\n');
    line.clear();
  };
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(s[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(s[i + 1]) << 8;
    if (i + 2 < n) v |= s[i + 2];
    line.push_back(kAlphabet[(v >> 18) & 63]);
    line.push_back(kAlphabet[(v >> 12) & 63]);
    line.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    line.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
    if (line.size() >= width) flush();
  }
  if (!line.empty()) flush();
}

// Long data is encoded a block of whole lines at a time (the width is a
// multiple of 4, so a line is width / 4 * 3 bytes), which lays the lines
// out exactly as one pass over all of it would.
void Base64(XmlOut* w, std::string_view bytes, int depth) {
  const int tabs = depth < 8 ? depth : 8;
  const size_t width = 76 - 8 * static_cast<size_t>(tabs);
  const size_t block = width / 4 * 3 * 1024;
  for (size_t pos = 0; pos < bytes.size(); pos += block) {
    Base64Lines(&w->buf, bytes.substr(pos, block), tabs, width);
    w->MaybeFlush();
  }
}

void Write(XmlOut* w, const Node* n, int depth) {
  std::string* out = &w->buf;
  out->append(static_cast<size_t>(depth), '\t');
  switch (n->type) {
    case PlistType::kDict:
      if (n->box->items.empty()) {
        out->append("<dict/>\n");
        break;
      }
      out->append("<dict>\n");
      for (const auto& kv : n->box->items) {
        out->append(static_cast<size_t>(depth + 1), '\t');
        out->append("<key>");
        Escape(w, kv.first);
        out->append("</key>\n");
        Write(w, kv.second, depth + 1);
      }
      out->append(static_cast<size_t>(depth), '\t');
      out->append("</dict>\n");
      break;
    case PlistType::kArray:
      if (n->box->elements.empty()) {
        out->append("<array/>\n");
        break;
      }
      out->append("<array>\n");
      for (const Node* e : n->box->elements) Write(w, e, depth + 1);
      out->append(static_cast<size_t>(depth), '\t');
      out->append("</array>\n");
      break;
    case PlistType::kString:
      out->append("<string>");
      ForEachTextPiece(n, [w](std::string_view piece) { Escape(w, piece); });
      out->append("</string>\n");
      break;
    case PlistType::kData:
      out->append("<data>\n");
      Base64(w, Raw(n), depth);
      out->append(static_cast<size_t>(depth), '\t');
      out->append("</data>\n");
      break;
    case PlistType::kInt: {
      char buf[64];
      snprintf(buf, sizeof buf, "<integer>%" PRId64 "</integer>\n", n->scalar.number);
      out->append(buf);
      break;
    }
    case PlistType::kBool:
      out->append(n->flag ? "<true/>\n" : "<false/>\n");
      break;
    case PlistType::kReal: {
      char buf[64];
      snprintf(buf, sizeof buf, "<real>%.17g</real>\n", n->scalar.real);
      out->append(buf);
      break;
    }
    case PlistType::kOther:
    case PlistType::kNone:
      out->append(n->text.empty() ? "<string></string>" : n->text);
      out->push_back('\n');
      break;
  }
  w->MaybeFlush();
}

// About the size of the XML form of n at the given depth (markup escapes
// and base64 line breaks aside), so that the writer's buffer is allocated
// once instead of being copied to fresh memory at every doubling.
size_t XmlSizeEstimate(const Node* n, size_t depth) {
  size_t size = depth + 24;
  switch (n->type) {
    case PlistType::kDict:
      for (const auto& kv : n->box->items) {
        size += depth + 13 + kv.first.size() + XmlSizeEstimate(kv.second, depth + 1);
      }
      size += depth;
      break;
    case PlistType::kArray:
      for (const Node* e : n->box->elements) size += XmlSizeEstimate(e, depth + 1);
      size += depth;
      break;
    case PlistType::kData:
      size += Raw(n).size() / 3 * 4 + (Raw(n).size() / 51 + 2) * (depth + 5);
      break;
    default:
      size += Raw(n).size();
      break;
  }
  return size;
}

constexpr const char kXmlHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr const char kXmlTail[] = "</plist>\n";

bool ReadWholeFile(const char* path, std::string* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  // Read straight into the string, which grows as the file turns out to be
  // longer: a settings file is a few hundred bytes, and a large buffer on
  // the stack would cost every start the pages it touches.
  constexpr size_t kFirstRead = 4096;
  size_t have = 0;
  bool ok = true;
  for (;;) {
    if (out->size() - have < kFirstRead / 2) out->resize(std::max(kFirstRead, out->size() * 2));
    ssize_t r = read(fd, out->data() + have, out->size() - have);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    have += static_cast<size_t>(r);
    if (have > kMaxPlistBytes) {
      ok = false;
      break;
    }
  }
  out->resize(have);
  close(fd);
  return ok;
}

}  // namespace

PlistRef PlistNewDict() { return Make(PlistType::kDict); }
PlistRef PlistNewArray() { return Make(PlistType::kArray); }
PlistRef PlistNewString(std::string_view utf8) {
  Node* n = Make(PlistType::kString);
  if (n) n->text.assign(utf8.data(), utf8.size());
  return n;
}
PlistRef PlistNewData(const void* bytes, size_t n) {
  Node* d = Make(PlistType::kData);
  if (d && n) d->text.assign(static_cast<const char*>(bytes), n);
  return d;
}
PlistRef PlistNewInt(int64_t v) {
  Node* n = Make(PlistType::kInt);
  if (n) n->scalar.number = v;
  return n;
}
PlistRef PlistNewBool(bool v) {
  Node* n = Make(PlistType::kBool);
  if (n) n->flag = v;
  return n;
}
PlistRef PlistNewStringFromBytes(std::string bytes, PlistFallback fallback, bool xmlSafe) {
  Node* n = Make(PlistType::kString);
  if (!n) return nullptr;
  n->text = std::move(bytes);
  if (!IsValidUtf8(n->text.data(), n->text.size())) {
    n->decode = fallback == PlistFallback::kLatin1 ? Decode::kLatin1 : Decode::kMacRoman;
  }
  n->xmlSafe = xmlSafe;
  return n;
}

PlistRef PlistNewStringFromBorrowedBytes(const char* bytes, size_t size, PlistFallback fallback,
                                         bool xmlSafe) {
  Node* n = Make(PlistType::kString);
  if (!n) return nullptr;
  n->borrowed = size ? bytes : "";
  n->borrowedSize = size;
  if (!IsValidUtf8(n->borrowed, size)) {
    n->decode = fallback == PlistFallback::kLatin1 ? Decode::kLatin1 : Decode::kMacRoman;
  }
  n->xmlSafe = xmlSafe;
  return n;
}

PlistRef PlistNewBorrowedData(const void* bytes, size_t size) {
  Node* d = Make(PlistType::kData);
  if (!d) return nullptr;
  d->borrowed = size ? static_cast<const char*>(bytes) : "";
  d->borrowedSize = size;
  return d;
}

PlistRef PlistCopy(PlistRef node) { return node ? Clone(N(node)) : nullptr; }
void PlistFree(PlistRef node) { Delete(N(node)); }

PlistType PlistGetType(PlistRef node) { return node ? N(node)->type : PlistType::kNone; }

PlistRef PlistDictGet(PlistRef dict, const char* key) {
  if (PlistGetType(dict) != PlistType::kDict || !key) return nullptr;
  const Node* d = N(dict);
  size_t pos = d->box->index.Find(d->box->items, key);
  return pos == SIZE_MAX ? nullptr : d->box->items[pos].second;
}

void PlistDictSet(PlistRef dict, const char* key, PlistRef value) {
  if (PlistGetType(dict) != PlistType::kDict || !key || !value) {
    PlistFree(value);  // ownership was passed in all the same
    return;
  }
  Node* d = N(dict);
  size_t pos = d->box->index.Find(d->box->items, key);
  if (pos == SIZE_MAX) {
    d->box->items.emplace_back(key, N(value));
    d->box->index.Added(d->box->items, d->box->items.size() - 1);
  } else {
    Node*& slot = d->box->items[pos].second;
    if (slot != value) Delete(slot);
    slot = N(value);
  }
}

size_t PlistDictSize(PlistRef dict) {
  return PlistGetType(dict) == PlistType::kDict ? N(dict)->box->items.size() : 0;
}

size_t PlistArraySize(PlistRef array) {
  return PlistGetType(array) == PlistType::kArray ? N(array)->box->elements.size() : 0;
}

PlistRef PlistArrayGet(PlistRef array, size_t i) {
  if (i >= PlistArraySize(array)) return nullptr;
  return N(array)->box->elements[i];
}

void PlistArrayAppend(PlistRef array, PlistRef value) {
  if (PlistGetType(array) != PlistType::kArray || !value) {
    PlistFree(value);
    return;
  }
  N(array)->box->elements.push_back(N(value));
}

bool PlistGetString(PlistRef node, std::string* out) {
  if (PlistGetType(node) != PlistType::kString) return false;
  const Node* n = N(node);
  if (IsPlainText(n)) {
    *out = n->text;
    return true;
  }
  out->clear();
  ForEachTextPiece(n, [out](std::string_view piece) { out->append(piece); });
  return true;
}

bool PlistGetBool(PlistRef node, bool* out) {
  if (PlistGetType(node) != PlistType::kBool) return false;
  *out = N(node)->flag;
  return true;
}

bool PlistGetInt(PlistRef node, int64_t* out) {
  if (PlistGetType(node) != PlistType::kInt) return false;
  *out = N(node)->scalar.number;
  return true;
}

bool PlistGetData(PlistRef node, std::string* out) {
  if (PlistGetType(node) != PlistType::kData) return false;
  *out = std::string(Raw(N(node)));
  return true;
}

PlistRef PlistReadFile(const char* path) {
  std::string bytes;
  if (!path || !ReadWholeFile(path, &bytes)) return nullptr;
  return PlistFromBytes(bytes.data(), bytes.size());
}

PlistRef PlistFromBytes(const void* bytes, size_t n) {
  if (!bytes || n == 0 || n > kMaxPlistBytes) return nullptr;
  const char* b = static_cast<const char*>(bytes);
  if (n < 8 || memcmp(b, "bplist00", 8) != 0) return PlistFromXml(b, n, nullptr);
  const Libplist* lib = LoadLibplist();
  if (!lib) return nullptr;
  plist_t parsed = nullptr;
  lib->plist_from_bin(b, static_cast<uint32_t>(n), &parsed);
  if (!parsed) return nullptr;
  bool ok = true;
  Node* out = FromLibplist(*lib, parsed, &ok);
  lib->plist_free(parsed);
  if (ok) return out;
  Delete(out);
  return nullptr;
}

PlistRef PlistFromLibplistTree(void* tree) {
  const Libplist* lib = LoadLibplist();
  if (!lib || !tree) return nullptr;
  bool ok = true;
  Node* out = FromLibplist(*lib, static_cast<plist_t>(tree), &ok);
  if (ok) return out;
  Delete(out);
  return nullptr;
}

PlistRef PlistNewReal(double v) {
  Node* n = Make(PlistType::kReal);
  if (n) n->scalar.real = v;
  return n;
}

PlistRef PlistNewRawElement(std::string element) {
  Node* n = Make(PlistType::kOther);
  if (n) n->text = std::move(element);
  return n;
}

std::string PlistDateElement(int32_t sec) {
  time_t t = static_cast<time_t>(kPlistEpoch + sec);
  struct tm tmv {};
  gmtime_r(&t, &tmv);
  char buf[64];
  strftime(buf, sizeof buf, "<date>%Y-%m-%dT%H:%M:%SZ</date>", &tmv);
  return buf;
}

bool PlistToXml(PlistRef node, std::string* out) {
  out->clear();
  if (!node) return false;
  XmlOut w;
  w.buf.reserve(XmlSizeEstimate(N(node), 0) + 256);
  w.buf.append(kXmlHead);
  Write(&w, N(node), 0);
  w.buf.append(kXmlTail);
  out->swap(w.buf);
  return true;
}

bool PlistWriteXml(PlistRef node, PlistXmlSink sink, void* context) {
  if (!node || !sink) return false;
  XmlOut w;
  w.sink = sink;
  w.context = context;
  w.buf.append(kXmlHead);
  Write(&w, N(node), 0);
  w.buf.append(kXmlTail);
  w.Flush();
  return w.ok;
}

bool PlistWriteXmlFile(PlistRef node, const char* path, int* err) {
  *err = 0;
  std::string xml;
  if (!PlistToXml(node, &xml)) {
    *err = EINVAL;
    return false;
  }
  // Readable by the script server, writable by the gateway only.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  fchmod(fd, 0644);
  size_t done = 0;
  while (done < xml.size()) {
    ssize_t w = write(fd, xml.data() + done, xml.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *err = w < 0 ? errno : EIO;
      close(fd);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  if (close(fd) != 0) {
    *err = errno;
    return false;
  }
  return true;
}
