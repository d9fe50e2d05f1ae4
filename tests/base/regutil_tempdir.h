// A registry folder of its own for one test (the store follows $QK_REGISTRY_DIR).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

class RegistryTempTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/qkbasereg_" + std::to_string(getpid()) + "_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    regDir_ = pattern;
    setenv("QK_REGISTRY_DIR", regDir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QK_REGISTRY_DIR");
    std::error_code ec;
    std::filesystem::remove_all(regDir_, ec);
  }
  std::string regDir_;
};
