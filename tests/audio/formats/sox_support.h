// Tests that run sox: a folder per test for its files, sox runs by command line, and a reader of
// the format and data chunks of a WAVE file.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/formats/qksampletype.h"

namespace qktest {

struct Wav {
  std::vector<uint8_t> fmt, data;
  QKSAMPLETYPE Type() const {
    const WAVEFORMATEXTENSIBLE e = Record();
    return QkAudio_GetSampleType(&e.Format);
  }
  // The format chunk as a record (zero-padded to the extensible size).
  WAVEFORMATEXTENSIBLE Record() const {
    WAVEFORMATEXTENSIBLE e{};
    std::memcpy(&e, fmt.data(), std::min(fmt.size(), sizeof e));
    return e;
  }
};

inline uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

inline bool ReadWav(const std::filesystem::path& path, Wav* wav) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return false;
  for (size_t pos = 12; pos + 8 <= b.size();) {
    const uint32_t size = Le32(&b[pos + 4]);
    const size_t body = pos + 8, end = std::min(b.size(), body + size);
    if (std::memcmp(&b[pos], "fmt ", 4) == 0) wav->fmt.assign(b.begin() + body, b.begin() + end);
    if (std::memcmp(&b[pos], "data", 4) == 0) wav->data.assign(b.begin() + body, b.begin() + end);
    pos = body + size + (size & 1);
  }
  return !wav->fmt.empty() && !wav->data.empty();
}

class SoxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("sox --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("qk_sox_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // Runs sox with the arguments; file names are relative to the test's folder.
  void RunSox(const std::string& args) {
    const std::string cmd = "cd '" + dir_.string() + "' && sox -V1 " + args + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Runs sox and returns what it printed (both streams).
  std::string SoxOutput(const std::string& args) {
    const std::string cmd = "cd '" + dir_.string() + "' && sox " + args + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      std::array<char, 256> buf;
      size_t n;
      while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
      EXPECT_EQ(pclose(p), 0) << cmd;
    }
    return out;
  }
  Wav Load(const char* name) {
    Wav w;
    EXPECT_TRUE(ReadWav(dir_ / name, &w)) << name;
    return w;
  }

  std::filesystem::path dir_;
};

}  // namespace qktest
