// A frame as the script server sends it (and the gateway sends its request):
// the descriptor of the given type and data, flattened; empty when it
// cannot be (a "utxt" whose text has no UTF-8 form).
#pragma once

#include <string>

#include "cgisocket/cgisocket.h"

inline std::string Frame(DescType type, const std::string& data) {
  AEDesc d;
  AECreateDesc(type, data.data(), data.size(), &d);
  std::string frame;
  FlattenDesc(d, &frame);
  AEDisposeDesc(&d);
  return frame;
}
