/*
 * Gives fuzz targets one lazily created scratch directory per process, an order-independent
 * directory listing, an aborting failure report and a way to mute standard output.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

const std::string& FuzzScratchDir() {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, so tmpl then holds
    // the real name.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cgirelay-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) FuzzFail("mkdtemp failed", tmpl);
    // The process removes it at exit when it is empty; leftovers stay for
    // inspection, which is what a finding needs.
    atexit([] { rmdir(FuzzScratchDir().c_str()); });
    return tmpl + "/";
  }();
  return dir;
}

std::string FuzzListDir(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives "", just as an empty one does.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

void FuzzFail(const char* what, const std::string& detail) {
  fprintf(stderr, "fuzz invariant failed: %s %s\n", what, detail.c_str());
  abort();
}

void FuzzSilenceStdout() {
  // Text already buffered must go out before descriptor 1 changes, or it would land in /dev/null.
  fflush(stdout);
  int fd = open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    dup2(fd, 1);
    close(fd);
  }
}
