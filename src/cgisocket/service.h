// Finding the script server by DNS-SD browsing in the domain "local.".
#pragma once

#include <string>

// Browses for service type s for up to timeout seconds and resolves the first
// service reported. 0 with addressString (dotted IPv4) and port set; -5 when
// no IPv4 address and port were obtained; -4 when the resolve cannot start;
// or the browser's error (low 16 bits) when the search cannot start. The
// outputs are cleared on every failure.
int GetService(const std::string& s, double timeout, std::string& addressString, int& port);
