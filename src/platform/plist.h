// Property lists (settings, progress lists, the request document). Our own
// nodes, XML writer and XML reader; binary lists are read by libplist, loaded
// only when one is read, so that the gateway's start (once per request) does
// not pay for loading it.
//
// A PlistRef is a node the caller owns until it is inserted into a container,
// which then owns it. PlistFree releases a node and everything inside it.
// Strings are UTF-8 without NUL bytes; keys likewise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef void* PlistRef;

enum class PlistType { kNone, kDict, kArray, kString, kData, kInt, kBool, kReal, kOther };

PlistRef PlistNewDict();
PlistRef PlistNewArray();
PlistRef PlistNewString(std::string_view utf8);
PlistRef PlistNewData(const void* bytes, size_t n);
PlistRef PlistNewInt(int64_t v);
PlistRef PlistNewBool(bool v);

// String nodes whose text is decoded from bytes only when it is read or
// written, a piece at a time, so that a long text is never held decoded
// beside its bytes: UTF-8 when the bytes are valid UTF-8, else the fallback
// (which accepts every byte sequence); with xmlSafe, each character XML 1.0
// cannot carry (see text.h) reads as U+FFFD. The first takes the bytes. The
// second and PlistNewBorrowedData borrow them: they must stay alive and
// unchanged until the node and every copy of it are freed.
enum class PlistFallback { kLatin1, kMacRoman };
PlistRef PlistNewStringFromBytes(std::string bytes, PlistFallback fallback, bool xmlSafe);
PlistRef PlistNewStringFromBorrowedBytes(const char* bytes, size_t n, PlistFallback fallback,
                                         bool xmlSafe);
PlistRef PlistNewBorrowedData(const void* bytes, size_t n);

PlistRef PlistCopy(PlistRef node);
void PlistFree(PlistRef node);

PlistType PlistGetType(PlistRef node);  // kNone for null

// Dictionaries keep insertion order. Get returns a borrowed node or null.
// Set takes ownership of value and replaces (and frees) any present value,
// keeping the key's place.
PlistRef PlistDictGet(PlistRef dict, const char* key);
void PlistDictSet(PlistRef dict, const char* key, PlistRef value);
size_t PlistDictSize(PlistRef dict);

size_t PlistArraySize(PlistRef array);
PlistRef PlistArrayGet(PlistRef array, size_t i);          // borrowed or null
void PlistArrayAppend(PlistRef array, PlistRef value);     // takes ownership

// Value readers: false (and out untouched) when the node has another type.
bool PlistGetString(PlistRef node, std::string* out);
bool PlistGetBool(PlistRef node, bool* out);
bool PlistGetInt(PlistRef node, int64_t* out);
bool PlistGetData(PlistRef node, std::string* out);

// Reads one property list, XML or binary. Null when the file cannot be read
// or does not parse, or when it is binary and libplist cannot be loaded.
PlistRef PlistReadFile(const char* path);
PlistRef PlistFromBytes(const void* bytes, size_t n);

// Serialises as an XML property list, version 1.0, UTF-8. False on failure.
bool PlistToXml(PlistRef node, std::string* out);

// The same bytes, handed to sink in pieces of bounded size (about 64 KiB
// to 400 KiB) as they are made, so that the whole text is never in memory.
// sink returns false on failure; nothing more is handed to it then, and
// PlistWriteXml returns false.
typedef bool (*PlistXmlSink)(void* context, const char* bytes, size_t n);
bool PlistWriteXml(PlistRef node, PlistXmlSink sink, void* context);

// Writes the XML form to path (created or truncated). False on failure with
// *err set to the errno of the failing call.
bool PlistWriteXmlFile(PlistRef node, const char* path, int* err);
