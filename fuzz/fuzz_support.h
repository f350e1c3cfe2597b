// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A private scratch directory for this fuzz process, created on first use,
// ending in "/". Work directories and temporary files live there.
const std::string& FuzzScratchDir();

// Names of the entries in dir (not "." or ".."), sorted, joined by " ".
std::string FuzzListDir(const std::string& dir);

// Stops the process with a message on standard error: an invariant of the
// code under test does not hold for the current input. libFuzzer keeps the
// input as a crash.
[[noreturn]] void FuzzFail(const char* what, const std::string& detail = "");

// Points file descriptor 1 at /dev/null so that code writing a response to
// standard output does not flood the fuzzer's terminal.
void FuzzSilenceStdout();
