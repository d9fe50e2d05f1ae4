// A folder of its own for one file I/O test, removed afterwards; paths in both forms.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_text.h"

// Gives a test its own directory under /tmp, created in SetUp and deleted with its contents in
// TearDown. Path, Read and Write take names relative to dir_, so they need SetUp first.
class FioTempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/qkfio_" + std::to_string(getpid()) + "_XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern then holds the real path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::u16string Path(const std::string& name) const { return qktest::FromNativePath(dir_ + "/" + name); }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string dir_;
};
