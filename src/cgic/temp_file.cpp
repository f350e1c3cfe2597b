/*
 * Builds the stem from which FileCreateTemp makes each temporary file.
 */
#include "cgic/temp_file.h"

#include "cgic/globals.h"
#include "platform/build_variant.h"
#include "platform/files.h"

int cgicCreateTempFile(int* fd, std::string* path) {
  std::string stem = cgicTempDir != nullptr ? cgicTempDir : "";
  // Outside legacy, cgicTempDir must end in "/": "/tmp" would give "/tmpcgic".
  stem += build::kLegacy ? "/cgic" : "cgic";
  return FileCreateTemp(stem, 0644, fd, path);
}
