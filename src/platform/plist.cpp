// Stub: replaced by the libplist implementation.
#include "platform/plist.h"

PlistRef PlistNewDict() { return nullptr; }
PlistRef PlistNewArray() { return nullptr; }
PlistRef PlistNewString(std::string_view) { return nullptr; }
PlistRef PlistNewData(const void*, size_t) { return nullptr; }
PlistRef PlistNewInt(int64_t) { return nullptr; }
PlistRef PlistNewBool(bool) { return nullptr; }
PlistRef PlistCopy(PlistRef) { return nullptr; }
void PlistFree(PlistRef) {}
PlistType PlistGetType(PlistRef) { return PlistType::kNone; }
PlistRef PlistDictGet(PlistRef, const char*) { return nullptr; }
void PlistDictSet(PlistRef, const char*, PlistRef) {}
size_t PlistDictSize(PlistRef) { return 0; }
size_t PlistArraySize(PlistRef) { return 0; }
PlistRef PlistArrayGet(PlistRef, size_t) { return nullptr; }
void PlistArrayAppend(PlistRef, PlistRef) {}
bool PlistGetString(PlistRef, std::string*) { return false; }
bool PlistGetBool(PlistRef, bool*) { return false; }
bool PlistGetInt(PlistRef, int64_t*) { return false; }
bool PlistGetData(PlistRef, std::string*) { return false; }
PlistRef PlistReadFile(const char*) { return nullptr; }
PlistRef PlistFromBytes(const void*, size_t) { return nullptr; }
bool PlistToXml(PlistRef, std::string*) { return false; }
bool PlistWriteXmlFile(PlistRef, const char*, int*) { return false; }
