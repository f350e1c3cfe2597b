// Stub: replaced by DNS-SD discovery.
#include "cgisocket/service.h"

int GetService(const std::string&, double, std::string& addressString, int& port) {
  addressString.clear();
  port = 0;
  return -5;
}
