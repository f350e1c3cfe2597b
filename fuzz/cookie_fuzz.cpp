// The cookie header as the request document takes it in.
//
// Input: the HTTP_COOKIE text, optionally followed by a NUL byte and a form
// field value. The document is built from them, serialised, and read back by
// an XML property-list reader: whatever bytes the client sent, the script
// server must receive a readable document, and reading it and writing it
// again must give the same text (so nothing was lost or altered on the way,
// carriage returns included).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgic/globals.h"
#include "cgitrelm/document.h"
#include "fuzz_support.h"
#include "platform/plist.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Only what the input supplies; the rest of the environment would make the
  // document depend on the machine.
  for (const char* v : {"COOKIE", "_COOKIE", "HTTP_COOKIE", "CONTENT_TYPE", "QUERY_STRING"})
    unsetenv(v);
  FuzzSilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string cookie = in.substr(0, nul);
  std::string value = nul == std::string::npos ? "" : in.substr(nul + 1);
  setenv("HTTP_COOKIE", cookie.c_str(), 1);

  // One plain field whose value may hold any byte, NUL and control
  // characters included.
  std::vector<char> attr = {'f', '\0'};
  std::vector<char> val(value.begin(), value.end());
  val.push_back('\0');
  char empty1[] = "", empty2[] = "", empty3[] = "";
  cgiFormEntry entry{};  // built by hand: not from the form store
  entry.attr = attr.data();
  entry.value = val.data();
  entry.valueLength = static_cast<int>(value.size());
  entry.fileName = empty1;
  entry.contentType = empty2;
  entry.tfileName = empty3;

  std::vector<std::string> ar;
  PlistRef doc = cgiFormToDict(&entry, &ar);
  if (!doc) FuzzFail("no document");
  if (!ar.empty()) FuzzFail("temporary paths for a request without uploads");
  std::string xml;
  if (!SerializeRequestDocument(doc, &xml)) FuzzFail("not serialised");

  PlistRef back = PlistFromBytes(xml.data(), xml.size());
  if (!back) FuzzFail("the serialised document does not read back", xml);
  if (PlistGetType(back) != PlistType::kDict) FuzzFail("read back as no dictionary");
  PlistRef cookies = PlistDictGet(doc, "HTTP_COOKIE");
  PlistRef cookiesBack = PlistDictGet(back, "HTTP_COOKIE");
  if (PlistDictSize(cookies) != PlistDictSize(cookiesBack)) FuzzFail("cookie count changed");
  std::string again;
  if (!SerializeRequestDocument(back, &again)) FuzzFail("read-back document not serialised");
  if (again != xml) FuzzFail("document changed on the way through a reader", xml);

  PlistFree(back);
  PlistFree(doc);
  return 0;
}
