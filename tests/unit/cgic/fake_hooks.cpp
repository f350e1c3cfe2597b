/*
 * Stands in for the driver by recording each hook call in the global fakeHooks, where a test also
 * plants the results and callbacks that cgiMain and PBTest give back to the library.
 */
#include "fake_hooks.h"

#include "cgic/hooks.h"

FakeHookState fakeHooks;
int pRawBody = 0;

void FakeHooksReset() {
  fakeHooks = FakeHookState();
  pRawBody = 0;
}

int cgiMain(void) {
  ++fakeHooks.cgiMainCalls;
  if (fakeHooks.onCgiMain) fakeHooks.onCgiMain();
  return fakeHooks.cgiMainResult;
}

void StoreBody(char* data, int length) {
  fakeHooks.storeBody.emplace_back(data, static_cast<size_t>(length));
}

// Reads like the real capture does and rewinds, so parsers see the body again.
void StoreBody2(FILE* f, int length) {
  std::string s(static_cast<size_t>(length), '\0');
  s.resize(fread(s.data(), 1, s.size(), f));
  rewind(f);
  fakeHooks.storeBody2.push_back(s);
}

void PBAddFile(const char* ffileName, const char* tfileName) {
  fakeHooks.addFile.emplace_back(ffileName, tfileName);
}

int PBTest(cgiFormEntry* pn, uint64_t contentlength) {
  // The name is recorded before the callback decides, so a refused entry is listed too.
  fakeHooks.testedNames.emplace_back(pn->attr);
  return fakeHooks.pbTest ? fakeHooks.pbTest(pn, contentlength) : 0;
}

void PBBeforeRead(void) { ++fakeHooks.beforeReads; }
