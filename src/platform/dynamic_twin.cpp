// Hands a request to the dynamically linked twin of a static gateway.
#include "platform/dynamic_twin.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/debug_log.h"

#ifndef CGIRELAY_DNSSD_INSTALL_DIR
#define CGIRELAY_DNSSD_INSTALL_DIR "/usr/local/lib/cgirelay"
#endif

extern char** environ;

namespace twin {
namespace {

// Null until Enable() runs; a set name is what makes Static() true.
const char* gName = nullptr;
// Kept as the caller's pointer, not copied, so the array must stay valid until Handoff() passes it
// to execve.
char** gArgv = nullptr;
bool gOpen = false;

// The directory of the running program, with a trailing "/"; empty when
// /proc/self/exe cannot be read.
std::string ProgramDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the length comes from its return value.
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  // The slash stays so that a name can be appended directly: /opt/bin/gw gives /opt/bin/.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::vector<std::string> Candidates(const char* name) {
  std::vector<std::string> out;
  std::string dir = ProgramDir();
  if (!dir.empty()) {
    out.push_back(dir + name);
    out.push_back(dir + "../lib/cgirelay/" + name);
  }
  out.push_back(std::string(CGIRELAY_DNSSD_INSTALL_DIR "/") + name);
  return out;
}

void Enable(const char* name, char** argv) {
  gName = name;
  gArgv = argv;
  gOpen = true;
}

bool Static() { return gName != nullptr; }

void Handoff(const char* why) {
  if (!gName) return;
  // Close() leaves gName set, so Static() stays true and a late call is reported here.
  if (!gOpen) {
    dprintf("%s needs the dynamically linked %s, too late in the request to start it\n", why,
            gName);
    return;
  }
  std::string tried;
  for (const std::string& path : Candidates(gName)) {
    if (access(path.c_str(), X_OK) != 0) {
      tried += path + ": " + strerror(errno) + "; ";
      continue;
    }
    // Returns only on failure, with the reason in errno.
    execve(path.c_str(), gArgv, environ);
    tried += path + ": " + strerror(errno) + "; ";
    // A candidate that passed access() but failed to start ends the search; later paths are not
    // tried.
    break;
  }
  // Drops the "; " after the last entry.
  if (tried.size() >= 2) tried.resize(tried.size() - 2);
  dprintf("%s needs the dynamically linked %s, which cannot be run: %s\n", why, gName,
          tried.c_str());
}

void Close() { gOpen = false; }

}  // namespace twin
