// A fresh folder for one test, under CGIRELAY_TEST_TMP (ctest sets it to a
// folder of the build) or else /tmp, removed with everything in it when the
// object goes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

class TempDir {
 public:
  // prefix names the folder's test, so that one left behind by a crash
  // tells whose it was; root, when given, is where it goes instead.
  explicit TempDir(const std::string& prefix = "test", const char* root = nullptr) {
    const char* base = root != nullptr ? root : getenv("CGIRELAY_TEST_TMP");
    std::string dir = base != nullptr && *base != '\0' ? base : "/tmp";
    mkdir(dir.c_str(), 0755);
    std::string tmpl = dir + "/" + prefix + "XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Folders a test closed to itself are opened again first.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  // A name inside the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
