// A registry folder of its own for each test (QK_REGISTRY_DIR), removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Gives each test a fresh folder and points QK_REGISTRY_DIR at it before the test body runs; child
// processes that inherit the environment use the same folder. The file helpers take names relative
// to it, and teardown unsets the variable before deleting the folder.
class RegistryFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/qkreg_" + std::to_string(getpid()) + "_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the string must be writable and is copied to dir_
    // only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("QK_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QK_REGISTRY_DIR");
    std::error_code ec;
    // The error_code overload reports failure without throwing out of teardown.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream out(Path(name), std::ios::binary);
    out << bytes;
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }

  std::string dir_;
};
