// The request document: the CGI environment, the cookies, every form field
// and upload, and a text/xml body, in one dictionary.
//
// Every string must stay readable by any XML property-list reader: XML 1.0
// cannot carry NUL or the other C0 controls except tab, line feed and
// carriage return. A plain field value holding one travels as <data> (its
// raw bytes); anywhere else such a character becomes U+FFFD. Carriage
// returns are written as "&#13;" by SerializeRequestDocument.
#include "cgitrelm/document.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cgic/intake.h"
#include "cgisocket/cgisocket.h"
#include "cgisocket/globals.h"
#include "cgitrelm/globals.h"
#include "platform/build_variant.h"
#include "platform/debug_log.h"
#include "platform/request_ending.h"
#include "platform/text.h"

namespace {

// The environment variables copied into "CGI-env", in this order. The legacy
// program copies the first kLegacyVarListSize only.
constexpr const char* VarList[] = {
    "SERVER_SOFTWARE", "SERVER_NAME",     "GATEWAY_INTERFACE", "SERVER_PROTOCOL",
    "SERVER_PORT",     "REQUEST_METHOD",  "PATH_INFO",         "PATH_TRANSLATED",
    "SCRIPT_NAME",     "QUERY_STRING",    "REMOTE_HOST",       "REMOTE_ADDR",
    "AUTH_TYPE",       "REMOTE_USER",     "REMOTE_IDENT",      "HTTP_ACCEPT",
    "HTTP_USER_AGENT", "HTTP_ACCEPT_LANGUAGE", "HTTP_ACCEPT_ENCODING",
};
constexpr int VarListSize = sizeof(VarList) / sizeof(VarList[0]);
constexpr int kLegacyVarListSize = 17;
static_assert(VarListSize == 19);

// With "all headers", these join "CGI-env" too (when set and not empty),
// with every HTTP_* variable.
constexpr const char* kAllHeadersExtra[] = {
    "CONTENT_LENGTH", "HTTPS", "REQUEST_URI", "REMOTE_PORT", "SERVER_ADDR",
};

// The cookie variables, tried in this order; the first that yields a
// dictionary is stored, always as "HTTP_COOKIE".
constexpr const char* cookieList[] = {"HTTP_COOKIE", "COOKIE", "_COOKIE"};
constexpr int cookieListSize = 3;

// The keys that carry what the web server said about the request. A script
// server believes them as it believes the server: a form field of the same
// name (which any page can make a browser send, and which would be there
// alone when the browser sent no cookies) would let a client choose the
// cookies or the environment the application sees. Such a field is left out
// of the document whatever comes from the request.
constexpr const char* kRequestKeys[] = {"CGI-env", "HTTP_COOKIE"};

bool IsRequestKey(const std::string& key) {
  for (const char* k : kRequestKeys)
    if (key == k) return true;
  return false;
}

// A string node for text that is not a plain field value.
PlistRef DocString(std::string_view utf8) {
  return PlistNewString(ReplaceXmlForbiddenChars(utf8));
}

std::string DocKey(std::string_view utf8) { return ReplaceXmlForbiddenChars(utf8); }

// Whether a plain field value, decoded as UTF-8 or else Mac Roman, holds a
// character XML cannot carry. Mac Roman maps each byte below 0x80 to itself
// and no byte to U+FFFE or U+FFFF, so only the control bytes count then.
bool HasForbiddenCharAsFieldValue(const char* value, size_t n) {
  if (IsValidUtf8(value, n)) return HasXmlForbiddenChar(std::string_view(value, n));
  for (size_t i = 0; i < n; ++i) {
    unsigned char b = static_cast<unsigned char>(value[i]);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return true;
  }
  return false;
}

// Unicode white space, as trimmed from cookie names.
size_t WhiteSpaceAt(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static const char* const wide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  for (const char* w : wide) {
    size_t n = strlen(w);
    if (s.compare(i, n, w) == 0) return n;
  }
  return 0;
}

std::string TrimWhiteSpace(const std::string& s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = WhiteSpaceAt(s, b);
    if (!n) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = WhiteSpaceAt(s, start);
    if (n != e - start) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Stores s under key; a repeated key collects its values in an array, in
// order. Takes ownership of s.
void CFDictionaryAddValue2(PlistRef theDict, const char* key, PlistRef s) {
  PlistRef present = PlistDictGet(theDict, key);
  if (!present) {
    PlistDictSet(theDict, key, s);
  } else if (PlistGetType(present) == PlistType::kArray) {
    PlistArrayAppend(present, s);
  } else {
    PlistRef arr = PlistNewArray();
    PlistArrayAppend(arr, PlistCopy(present));
    PlistArrayAppend(arr, s);
    PlistDictSet(theDict, key, arr);
  }
}

// True when the value under key was made by earlier file fields alone: an
// uploaded-file dictionary, or an array of nothing else. Under the form's
// keys every dictionary is one (plain fields give strings or data; the
// document's own dictionaries never take a field). A plain field only ever
// appends at the end of an array, and a file only joins an array of files,
// so its two ends tell without a walk through a long one.
bool HoldsOnlyFiles(PlistRef present) {
  switch (PlistGetType(present)) {
    case PlistType::kDict:
      return true;
    case PlistType::kArray: {
      size_t n = PlistArraySize(present);
      return n > 0 && PlistGetType(PlistArrayGet(present, 0)) == PlistType::kDict &&
             PlistGetType(PlistArrayGet(present, n - 1)) == PlistType::kDict;
    }
    default:
      return false;
  }
}

void AddCookie(PlistRef coockiedict, const std::string& s) {
  size_t eq = s.find('=');
  if (eq == std::string::npos) return;
  std::string name = TrimWhiteSpace(s.substr(0, eq));
  // The value is kept exactly: not trimmed, unquoted or decoded. For a
  // repeated name the first value wins.
  if (PlistDictGet(coockiedict, name.c_str())) return;
  PlistDictSet(coockiedict, name.c_str(), PlistNewString(s.substr(eq + 1)));
}

// A dictionary of the cookies in the text (possibly empty); the caller owns it.
PlistRef ParseCookie(const char* cookie) {
  std::string text = DocKey(CFStringFromChar(cookie));
  PlistRef dict = PlistNewDict();
  // Split at every ";", keeping empty pieces.
  size_t start = 0;
  for (;;) {
    size_t semi = text.find(';', start);
    AddCookie(dict, text.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return dict;
}

// Copies one environment variable into env when it is set, not empty and
// not there yet.
void AddEnvVariable(PlistRef env, const char* name, const char* value) {
  if (!value || !*value) return;
  std::string key = DocKey(CFStringFromChar(name));
  if (PlistDictGet(env, key.c_str())) return;
  PlistDictSet(env, key.c_str(), DocString(CFStringFromChar(value)));
}

// "all headers": every request header the web server passed (HTTP_*, in the
// order of the environment) and the variables an application framework
// rebuilds its request from.
void AddAllHeaders(PlistRef env) {
  for (const char* name : kAllHeadersExtra) AddEnvVariable(env, name, getenv(name));
  for (char** e = environ; e && *e; ++e) {
    if (strncmp(*e, "HTTP_", 5) != 0) continue;
    const char* eq = strchr(*e, '=');
    if (!eq) continue;
    std::string name(*e, static_cast<size_t>(eq - *e));
    AddEnvVariable(env, name.c_str(), eq + 1);
  }
}

void cgiEnvToDict(PlistRef cgiDict) {
  PlistRef env = PlistNewDict();
  const int count = build::kLegacy ? kLegacyVarListSize : VarListSize;
  for (int i = 0; i < count; ++i) AddEnvVariable(env, VarList[i], getenv(VarList[i]));
  // How the body was sent. A URL-encoded form can carry fields named
  // "xml_rpc" and "command" that read exactly like a text/xml body's, and a
  // cross-site form needs no permission to send one: the content type is
  // what tells the script server which it got.
  AddEnvVariable(env, "CONTENT_TYPE", getenv("CONTENT_TYPE"));
  if constexpr (!build::kLegacy) {
    if (pAllHeaders) AddAllHeaders(env);
    if (noverspace > 0) PlistDictSet(env, "cgiOverspace", PlistNewInt(noverspace));
    // The script server may answer with a streamed reply ("strm"); one
    // that never does sees this key and nothing else of it.
    if (pStreaming) PlistDictSet(env, "reply-stream", PlistNewInt(kReplyStreamForm));
    if (rawbody) {
      dprintf("rawbody %d\n", static_cast<int>(Utf16Length(*rawbody)));
      // Moved, not copied: the capture may be as long as the body.
      PlistDictSet(env, "raw-body",
                   PlistNewStringFromBytes(std::move(*rawbody), PlistFallback::kLatin1, true));
      rawbody.reset();
    }
  }
  PlistDictSet(cgiDict, "CGI-env", env);

  for (int i = 0; i < cookieListSize; ++i) {
    const char* cookie = getenv(cookieList[i]);
    if (!cookie || !*cookie) continue;
    PlistRef cookies = ParseCookie(cookie);
    if (cookies) {
      PlistDictSet(cgiDict, "HTTP_COOKIE", cookies);
      break;
    }
  }
}

void cgiFormEntryToDict(cgiFormEntry* p, PlistRef cgiDict, std::vector<std::string>* ar) {
  if (!p->attr || !*p->attr) return;
  std::string key = DocKey(CFStringFromChar(p->attr));
  const bool isFile = p->fileName && *p->fileName;
  if (IsRequestKey(key)) {
    // Its upload is still deleted after the exchange.
    if (isFile && p->tfileName && *p->tfileName) ar->emplace_back(p->tfileName);
    dprintf("form %s named %s left out: the name is the request's own\n",
            isFile ? "file" : "field", key.c_str());
    return;
  }
  if (isFile) {
    PlistRef file = PlistNewDict();
    if (p->contentType && *p->contentType) {
      PlistDictSet(file, "content-type", DocString(CFStringFromChar(p->contentType)));
    }
    PlistDictSet(file, "filename", DocString(CFStringFromChar(p->fileName)));
    if (p->tfileName && *p->tfileName) {
      // Listed for deletion even when the dictionary is dropped below.
      ar->emplace_back(p->tfileName);
      PlistDictSet(file, "tfilename", DocString(CFStringFromChar(p->tfileName)));
    }
    PlistRef present = PlistDictGet(cgiDict, key.c_str());
    if (!present) {
      PlistDictSet(cgiDict, key.c_str(), file);
    } else if (HoldsOnlyFiles(present)) {
      // Several files under one name (a multiple file input, or two inputs
      // of one name): every one of them reaches the script server, in form
      // order, instead of only the first.
      CFDictionaryAddValue2(cgiDict, key.c_str(), file);
    } else {
      // An earlier plain field keeps its value.
      PlistFree(file);
    }
    return;
  }
  if (!p->value) return;
  size_t n = p->valueLength > 0 ? static_cast<size_t>(p->valueLength) : 0;
  // The node borrows the entry's bytes (the entry list outlives the
  // document) and decodes them only while the document is written, so a
  // long value is never held twice.
  PlistRef node = HasForbiddenCharAsFieldValue(p->value, n)
                      ? PlistNewBorrowedData(p->value, n)
                      : PlistNewStringFromBorrowedBytes(p->value, n, PlistFallback::kMacRoman, false);
  CFDictionaryAddValue2(cgiDict, key.c_str(), node);
}

// The text/xml body: cgiContentLength bytes of cgiIn, all of them, else
// false (and *body empty).
bool CGIContent(std::string* body) {
  body->clear();
  if (cgiContentLength <= 0 || !cgiIn) return false;
  size_t n = static_cast<size_t>(cgiContentLength);
  body->resize(n);
  // A request that is ending reads nothing more: as a failed read.
  const size_t got = RequestEnding() ? 0 : fread(body->data(), 1, n, cgiIn);
  cgiBodyTaken += static_cast<int64_t>(got);
  if (got != n) {
    std::string().swap(*body);
    return false;
  }
  return true;
}

// The body kept in a file (setting "body"): "body" holds its path, its
// content type as the client sent it (parameters included) and its length.
// The file is listed for deletion after the exchange like an upload.
void AddBodyFile(PlistRef doc, std::vector<std::string>* ar) {
  if (cgiBodyFileName == nullptr) return;
  ar->emplace_back(cgiBodyFileName);
  if (PlistDictGet(doc, "body")) return;
  PlistRef body = PlistNewDict();
  PlistDictSet(body, "tfilename", DocString(CFStringFromChar(cgiBodyFileName)));
  const char* type = getenv("CONTENT_TYPE");
  if (type && *type) PlistDictSet(body, "content-type", DocString(CFStringFromChar(type)));
  PlistDictSet(body, "length", PlistNewInt(cgiBodyLength));
  PlistDictSet(doc, "body", body);
}

}  // namespace

std::string CFStringFromChar(const char* p) {
  if (!p) return {};
  return DecodeUtf8OrLatin1(p, strlen(p));
}

PlistRef cgiFormToDict(cgiFormEntry* p, std::vector<std::string>* ar) {
  PlistRef doc = PlistNewDict();
  if (!doc) return nullptr;
  cgiEnvToDict(doc);
  for (; p; p = p->next) cgiFormEntryToDict(p, doc, ar);
  if constexpr (!build::kLegacy) AddBodyFile(doc, ar);
  return doc;
}

void AddxmlContent(PlistRef dict) {
  if (!cgiStrEqNc(cgiContentType, "text/xml")) return;
  std::string body;
  if (!CGIContent(&body)) return;
  // The text ends at its first NUL.
  size_t nul = body.find('\0');
  if (nul != std::string::npos) body.resize(nul);
  // The body moves into the document and is decoded only while the
  // document is written: it is held once, whatever its content.
  if (!PlistDictGet(dict, "xml_rpc")) {
    PlistDictSet(dict, "xml_rpc",
                 PlistNewStringFromBytes(std::move(body), PlistFallback::kLatin1, true));
  }
  if (!PlistDictGet(dict, "command")) PlistDictSet(dict, "command", PlistNewString("xml"));
}

namespace {

// Passes the serialiser's bytes on with each carriage return written as
// "&#13;". The serialiser writes carriage returns literally, and only inside
// text, so replacing each one is exact.
struct CarriageReturnFilter {
  PlistXmlSink sink;
  void* context;
  std::string piece;
};

bool FilterCarriageReturns(void* context, const char* bytes, size_t n) {
  auto* f = static_cast<CarriageReturnFilter*>(context);
  std::string_view in(bytes, n);
  if (in.find('\r') == std::string_view::npos) return f->sink(f->context, bytes, n);
  f->piece.clear();
  size_t start = 0;
  for (size_t cr; (cr = in.find('\r', start)) != std::string_view::npos; start = cr + 1) {
    f->piece.append(in.substr(start, cr - start));
    f->piece.append("&#13;");
  }
  f->piece.append(in.substr(start));
  return f->sink(f->context, f->piece.data(), f->piece.size());
}

bool AppendToString(void* context, const char* bytes, size_t n) {
  static_cast<std::string*>(context)->append(bytes, n);
  return true;
}

}  // namespace

bool SerializeRequestDocument(PlistRef dict, PlistXmlSink sink, void* context) {
  CarriageReturnFilter filter{sink, context, {}};
  return PlistWriteXml(dict, FilterCarriageReturns, &filter);
}

bool SerializeRequestDocument(PlistRef dict, std::string* xml) {
  xml->clear();
  if (SerializeRequestDocument(dict, AppendToString, xml)) return true;
  xml->clear();
  return false;
}
