// Property lists on libplist 2.2.
#include "platform/plist.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

plist_t P(PlistRef r) { return static_cast<plist_t>(r); }

// libplist takes lengths as uint32_t; larger inputs cannot be parsed.
constexpr size_t kMaxPlistBytes = UINT32_MAX;

bool ReadWholeFile(const char* path, std::string* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    out->append(buf, static_cast<size_t>(r));
    if (out->size() > kMaxPlistBytes) {
      ok = false;
      break;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

PlistRef PlistNewDict() { return plist_new_dict(); }
PlistRef PlistNewArray() { return plist_new_array(); }
PlistRef PlistNewString(std::string_view utf8) {
  std::string s(utf8);  // libplist wants a NUL-terminated string
  return plist_new_string(s.c_str());
}
PlistRef PlistNewData(const void* bytes, size_t n) {
  return plist_new_data(static_cast<const char*>(bytes), n);
}
// libplist keeps integers as 64-bit values and writes them signed.
PlistRef PlistNewInt(int64_t v) { return plist_new_uint(static_cast<uint64_t>(v)); }
PlistRef PlistNewBool(bool v) { return plist_new_bool(v ? 1 : 0); }
PlistRef PlistCopy(PlistRef node) { return node ? plist_copy(P(node)) : nullptr; }
void PlistFree(PlistRef node) {
  if (node) plist_free(P(node));
}

PlistType PlistGetType(PlistRef node) {
  if (!node) return PlistType::kNone;
  switch (plist_get_node_type(P(node))) {
    case PLIST_DICT: return PlistType::kDict;
    case PLIST_ARRAY: return PlistType::kArray;
    case PLIST_STRING: return PlistType::kString;
    case PLIST_DATA: return PlistType::kData;
    case PLIST_UINT: return PlistType::kInt;
    case PLIST_BOOLEAN: return PlistType::kBool;
    case PLIST_REAL: return PlistType::kReal;
    default: return PlistType::kOther;
  }
}

PlistRef PlistDictGet(PlistRef dict, const char* key) {
  if (PlistGetType(dict) != PlistType::kDict || !key) return nullptr;
  return plist_dict_get_item(P(dict), key);
}

void PlistDictSet(PlistRef dict, const char* key, PlistRef value) {
  if (PlistGetType(dict) != PlistType::kDict || !key || !value) {
    PlistFree(value);  // ownership was passed in all the same
    return;
  }
  plist_dict_set_item(P(dict), key, P(value));
}

size_t PlistDictSize(PlistRef dict) {
  return PlistGetType(dict) == PlistType::kDict ? plist_dict_get_size(P(dict)) : 0;
}

size_t PlistArraySize(PlistRef array) {
  return PlistGetType(array) == PlistType::kArray ? plist_array_get_size(P(array)) : 0;
}

PlistRef PlistArrayGet(PlistRef array, size_t i) {
  if (i >= PlistArraySize(array)) return nullptr;
  return plist_array_get_item(P(array), static_cast<uint32_t>(i));
}

void PlistArrayAppend(PlistRef array, PlistRef value) {
  if (PlistGetType(array) != PlistType::kArray || !value) {
    PlistFree(value);
    return;
  }
  plist_array_append_item(P(array), P(value));
}

bool PlistGetString(PlistRef node, std::string* out) {
  if (PlistGetType(node) != PlistType::kString) return false;
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(P(node), &len);
  out->assign(p ? p : "", p ? len : 0);
  return true;
}

bool PlistGetBool(PlistRef node, bool* out) {
  if (PlistGetType(node) != PlistType::kBool) return false;
  uint8_t v = 0;
  plist_get_bool_val(P(node), &v);
  *out = v != 0;
  return true;
}

bool PlistGetInt(PlistRef node, int64_t* out) {
  if (PlistGetType(node) != PlistType::kInt) return false;
  uint64_t v = 0;
  plist_get_uint_val(P(node), &v);
  *out = static_cast<int64_t>(v);
  return true;
}

bool PlistGetData(PlistRef node, std::string* out) {
  if (PlistGetType(node) != PlistType::kData) return false;
  uint64_t len = 0;
  const char* p = plist_get_data_ptr(P(node), &len);
  out->assign(p ? p : "", p ? len : 0);
  return true;
}

PlistRef PlistReadFile(const char* path) {
  std::string bytes;
  if (!path || !ReadWholeFile(path, &bytes)) return nullptr;
  return PlistFromBytes(bytes.data(), bytes.size());
}

PlistRef PlistFromBytes(const void* bytes, size_t n) {
  if (!bytes || n == 0 || n > kMaxPlistBytes) return nullptr;
  plist_t out = nullptr;
  plist_from_memory(static_cast<const char*>(bytes), static_cast<uint32_t>(n), &out);
  return out;
}

bool PlistToXml(PlistRef node, std::string* out) {
  out->clear();
  if (!node) return false;
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(P(node), &xml, &len);
  if (!xml) return false;
  out->assign(xml, len);
  plist_to_xml_free(xml);
  return true;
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
