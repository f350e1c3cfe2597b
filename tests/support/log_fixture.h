// A fixture that turns the debug log on into a fresh file, so that a test
// can check the lines a failure writes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cgic/globals.h"
#include "platform/debug_log.h"
#include "support/temp_dir.h"

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    logPath_ = dir_ + "/debug";
    debugname = strdup(logPath_.c_str());
    pDebug = true;
  }
  void TearDown() override {
    pDebug = false;
    free(debugname);
    debugname = nullptr;
  }
  std::string Log() const {
    std::ifstream f(logPath_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // A file of the given content in the test's directory.
  std::string MakeFile(const std::string& name, const std::string& content) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Under /tmp, wherever the build is: a file reference holds a path of at
  // most 80 bytes.
  TempDir tmp_{"cgisock", "/tmp"};
  std::string dir_;
  std::string logPath_;
};
