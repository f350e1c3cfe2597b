// A slow, literal model of the multipart parser for checking the real one:
// it reads the body one byte at a time through a put-back store, exactly in
// the steps of the parser's contract, and records what a reader of the
// entries, the files and the hooks would see. The real parser scans whole
// buffers; for every input both must agree.
//
// One deliberate choice: put-back bytes are read again first and in their
// order (an "unread"), so a failed partial delimiter match is re-examined
// exactly as the bytes arrived. A plain first-in-first-out ring would read
// such bytes after any put-back bytes still pending, which can reorder the
// preamble of boundaries that begin with "-" and miss the first delimiter.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace mpmodel {

// Values of cgiParseResultType.
enum Result { kSuccess = 0, kMemory = 1, kIO = 2, kOverflow = 3 };

struct Part {
  std::string attr;
  std::string value;  // memory content, or the file's content for a file part
  std::string fileName;
  std::string contentType;
  bool inFile = false;
};

struct Outcome {
  Result result = kSuccess;
  std::vector<Part> entries;         // in list order, the refused one included
  long consumed = 0;                 // body bytes used: delivered minus put back
  std::vector<std::string> addFile;  // client file names, in PBAddFile order
  std::vector<std::string> tested;   // names, in PBTest order
};

namespace detail {

constexpr size_t kItem = 1024;  // header item buffers: 1023 bytes and a NUL

inline bool Space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool Alnum(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool EqNc(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    int x = static_cast<unsigned char>(a[i]);
    int y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return i == a.size() && b[i] == '\0';
}

struct Stream {
  const std::string& input;
  long length;  // CONTENT_LENGTH
  size_t inPos = 0;
  long offset = 0;
  std::deque<char> back;

  int Get() {
    if (!back.empty()) {
      char c = back.front();
      back.pop_front();
      ++offset;
      return static_cast<unsigned char>(c);
    }
    if (offset >= length || inPos >= input.size()) return -1;
    ++offset;
    return static_cast<unsigned char>(input[inPos++]);
  }
  void PutBack(const std::string& bytes) {
    offset -= static_cast<long>(bytes.size());
    back.insert(back.begin(), bytes.begin(), bytes.end());
  }
};

// Copies content up to the delimiter into *out (when out is given).
inline Result AfterNextBoundary(Stream* s, std::string* out, const std::string& boundary,
                                bool first) {
  std::string delim = (first ? "--" : "\r\n--") + boundary;
  size_t b = 0;
  for (;;) {
    int c = s->Get();
    if (c < 0) {
      if (out) out->clear();
      return kIO;
    }
    if (static_cast<char>(c) == delim[b]) {
      if (++b == delim.size()) break;
    } else if (b > 0) {
      if (out) out->push_back(delim[0]);
      s->PutBack(delim.substr(1, b - 1) + static_cast<char>(c));
      b = 0;
    } else if (out) {
      out->push_back(static_cast<char>(c));
    }
  }
  int c1 = s->Get();
  int c2 = c1 < 0 ? -1 : s->Get();
  if (c2 < 0) {
    if (out) out->clear();
    return kIO;
  }
  if (c1 == '-') s->PutBack(std::string{static_cast<char>(c1), static_cast<char>(c2)});
  return kSuccess;
}

inline bool ReadHeaderLine(Stream* s, std::string* name, std::string* value) {
  name->clear();
  value->clear();
  bool inValue = false;
  for (;;) {
    int c = s->Get();
    if (c < 0) return false;
    if (c == '\r') {
      int d = s->Get();
      if (d >= 0 && d != '\n') s->PutBack(std::string(1, static_cast<char>(d)));
      break;
    }
    if (c == '\n') break;
    if (c == ':' && !name->empty()) {
      inValue = true;
      int d;
      while ((d = s->Get()) >= 0 && Space(d) && d != '\r' && d != '\n') {
      }
      if (d >= 0) s->PutBack(std::string(1, static_cast<char>(d)));
      continue;
    }
    if (!inValue) {
      if (Space(c)) continue;
      if (name->size() + 1 < kItem) name->push_back(static_cast<char>(c));
    } else if (value->size() + 1 < kItem) {
      value->push_back(static_cast<char>(c));
    }
  }
  return !name->empty() && (!value->empty() || inValue);
}

inline std::string ParamValue(const std::string& v, size_t* i) {
  std::string out;
  if (*i < v.size() && v[*i] == '"') {
    ++*i;
    while (*i < v.size() && v[*i] != '"') {
      if (out.size() + 1 < kItem) out.push_back(v[*i]);
      ++*i;
    }
    while (*i < v.size() && v[*i] != ';') ++*i;
  } else {
    while (*i < v.size() && v[*i] != ';') {
      if (out.size() + 1 < kItem) out.push_back(v[*i]);
      ++*i;
    }
  }
  return out;
}

// The header value as a C string: it ends at its first NUL.
inline void Decompose(std::string v, std::string* main, const std::vector<const char*>& names,
                      std::vector<std::string*> values) {
  v = v.c_str();
  for (std::string* a : values) a->clear();
  size_t i = 0;
  while (i < v.size() && Space(static_cast<unsigned char>(v[i]))) ++i;
  *main = ParamValue(v, &i);
  while (i < v.size() && v[i] == ';') {
    ++i;
    while (i < v.size() && Space(static_cast<unsigned char>(v[i]))) ++i;
    std::string name;
    while (i < v.size() && Alnum(static_cast<unsigned char>(v[i]))) {
      if (name.size() + 1 < kItem) name.push_back(v[i]);
      ++i;
    }
    while (i < v.size() && Space(static_cast<unsigned char>(v[i]))) ++i;
    if (i >= v.size() || v[i] != '=') return;
    ++i;
    while (i < v.size() && Space(static_cast<unsigned char>(v[i]))) ++i;
    std::string pv = ParamValue(v, &i);
    for (size_t k = 0; k < names.size(); ++k) {
      if (EqNc(name, names[k])) {
        *values[k] = pv;
        break;
      }
    }
  }
}

}  // namespace detail

// Parses input (the bytes the request input holds) as a body of
// contentLength bytes with the given boundary. test plays PBTest: any
// non-zero answer stops the parse.
inline Outcome Parse(const std::string& input, long contentLength, const std::string& boundary,
                     const std::function<int(const Part&)>& test) {
  using namespace detail;
  Outcome o;
  if (contentLength == 0) return o;
  Stream s{input, contentLength, 0, 0, {}};
  auto finish = [&](Result r) {
    o.result = r;
    o.consumed = s.offset;
    return o;
  };
  if (AfterNextBoundary(&s, nullptr, boundary, true) != kSuccess) return finish(kSuccess);
  for (;;) {
    std::string disposition, fieldName, fileName, contentType;
    int c1 = s.Get();
    int c2 = c1 < 0 ? -1 : s.Get();
    if (c2 < 0 || (c1 == '-' && c2 == '-')) return finish(kSuccess);
    s.PutBack(std::string{static_cast<char>(c1), static_cast<char>(c2)});
    std::string name, value;
    while (ReadHeaderLine(&s, &name, &value)) {
      if (EqNc(name.c_str(), "Content-Disposition")) {
        Decompose(value, &disposition, {"name", "filename"}, {&fieldName, &fileName});
      } else if (EqNc(name.c_str(), "Content-Type")) {
        Decompose(value, &contentType, {}, {});
      }
    }
    if (!EqNc(disposition, "form-data")) continue;
    bool inFile = !fileName.empty();
    if (inFile) o.addFile.push_back(fileName);
    Part p{fieldName, "", fileName, contentType, inFile};
    Result r = AfterNextBoundary(&s, &p.value, boundary, false);
    if (r != kSuccess) return finish(r);
    o.entries.push_back(p);
    o.tested.push_back(fieldName);
    if (test && test(p) != 0) return finish(kOverflow);
  }
}

}  // namespace mpmodel
