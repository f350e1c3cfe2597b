// URL-encoded form data (a query string or a POST body) into form entries.
//
// Besides surviving, the parser must agree with a straightforward model of
// the format: names run up to the first "=", values from there to the next
// "&", "+" is a space and "%xy" a byte whose digits count 0 when they are not
// hexadecimal; an escape cut off by the end writes nothing. Entries come in
// input order and carry no file fields.
#include <cstring>
#include <string>
#include <vector>

#include "cgic/globals.h"
#include "cgic/intake.h"
#include "cgic/urlencoded.h"
#include "fuzz_support.h"

namespace {

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Decoded text up to its first NUL byte, as the entry's C string shows it.
std::string Decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) break;  // an escape cut off by the end
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out.substr(0, strlen(out.c_str()));
}

struct Pair {
  std::string name, value;
};

std::vector<Pair> Model(const std::string& in) {
  std::vector<Pair> out;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t eq = in.find('=', pos);
    if (eq == std::string::npos) break;
    size_t amp = in.find('&', eq + 1);
    size_t end = amp == std::string::npos ? in.size() : amp;
    out.push_back({Decode(in.substr(pos, eq - pos)), Decode(in.substr(eq + 1, end - eq - 1))});
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  cgiSetupConstants();
  std::string in(reinterpret_cast<const char*>(data), size);
  // The parser gets a buffer of exactly the input's length, so that reading
  // past its end is caught.
  std::vector<char> buf(in.begin(), in.end());
  cgiFormEntryFirst = nullptr;
  cgiParseResultType r = cgiParseFormInput(buf.data(), static_cast<int>(size));
  if (r != cgiParseSuccess) FuzzFail("result", std::to_string(r));
  if (std::string(buf.begin(), buf.end()) != in) FuzzFail("input buffer changed");

  std::vector<Pair> want = Model(in);
  size_t i = 0;
  for (cgiFormEntry* e = cgiFormEntryFirst; e; e = e->next, ++i) {
    if (!e->attr || !e->value || !e->fileName || !e->contentType || !e->tfileName)
      FuzzFail("null string field");
    if (*e->fileName || *e->contentType || *e->tfileName) FuzzFail("file field set");
    if (e->valueLength != static_cast<int>(strlen(e->value))) FuzzFail("valueLength");
    if (i >= want.size()) FuzzFail("more entries than the model");
    if (want[i].name != e->attr) FuzzFail("name", std::to_string(i));
    if (want[i].value != e->value) FuzzFail("value", std::to_string(i));
  }
  if (i != want.size()) FuzzFail("fewer entries than the model");
  cgiFreeResources();
  if (cgiFormEntryFirst) FuzzFail("list not emptied");
  return 0;
}
