// CONTENT_TYPE and CONTENT_LENGTH as the request intake splits them.
//
// Input: the content type, optionally followed by a NUL byte and the
// CONTENT_LENGTH text. The request method is left unset, so the intake reads
// no body and only the splitting runs. Checked against a model: the type is
// cut to 1023 bytes and ends at the first ";"; the boundary is the value of
// the first "boundary=" parameter (any letter case, after optional
// whitespace) up to the first whitespace, quotation marks and all.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgic/globals.h"
#include "cgic/intake.h"
#include "fuzz_support.h"

namespace {

bool Space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void Model(std::string ct, std::string* type, std::string* boundary) {
  if (ct.size() > 1023) ct.resize(1023);
  boundary->clear();
  size_t semi = ct.find(';');
  *type = ct.substr(0, semi);
  while (semi != std::string::npos) {
    size_t p = semi + 1;
    while (p < ct.size() && Space(ct[p])) ++p;
    static const char kKey[] = "boundary=";
    bool match = ct.size() - p >= 9;
    for (size_t k = 0; match && k < 9; ++k)
      match = tolower(static_cast<unsigned char>(ct[p + k])) == kKey[k];
    if (match) {
      size_t b = p + 9, e = b;
      while (e < ct.size() && !Space(ct[e])) ++e;
      *boundary = ct.substr(b, e - b);
      return;
    }
    semi = ct.find(';', p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("REQUEST_METHOD");
  unsetenv("QUERY_STRING");
  std::string dir = FuzzScratchDir();
  cgicTempDir = strdup(dir.c_str());
  debugname = strdup((dir + "debug").c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string ct = in.substr(0, nul);
  std::string len = nul == std::string::npos ? "" : in.substr(nul + 1);
  len = len.substr(0, len.find('\0'));
  setenv("CONTENT_TYPE", ct.c_str(), 1);
  setenv("CONTENT_LENGTH", len.c_str(), 1);

  if (EntryPoint(0, nullptr) != 0) FuzzFail("EntryPoint result");

  std::string type, boundary;
  Model(ct, &type, &boundary);
  if (cgiContentType != cgiContentTypeData) FuzzFail("cgiContentType moved");
  if (type != cgiContentType) FuzzFail("type", cgiContentType);
  if (boundary != cgiMultipartBoundary) FuzzFail("boundary", cgiMultipartBoundary);
  if (*cgiMultipartBoundary && (cgiMultipartBoundary < cgiContentTypeData ||
                                cgiMultipartBoundary >= cgiContentTypeData + 1024))
    FuzzFail("boundary outside the content type buffer");
  // Only the low 32 bits of the number are kept.
  if (len.size() < 18 && (int)(uint32_t)(uint64_t)atoll(len.c_str()) != cgiContentLength)
    FuzzFail("content length", len);
  return 0;
}
