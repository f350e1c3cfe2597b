// Fakes of the driver's hooks for testing the parsing library on its own.
// Each test resets them with FakeHooksReset().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cgic/globals.h"

struct FakeHookState {
  int cgiMainCalls = 0;
  int cgiMainResult = 0;
  std::function<void()> onCgiMain;  // runs inside cgiMain, sees the entries

  std::vector<std::string> storeBody;   // one string per StoreBody call
  std::vector<std::string> storeBody2;  // bytes StoreBody2 read
  std::vector<std::pair<std::string, std::string>> addFile;  // (client, temp)
  std::vector<std::string> testedNames;  // attr of each PBTest entry
  std::function<int(cgiFormEntry*, uint64_t)> pbTest;  // default: 0
  int beforeReads = 0;  // PBBeforeRead calls
};

extern FakeHookState fakeHooks;
void FakeHooksReset();
