// Tests of the chunk layers: a folder per test, files opened through the platform's handles,
// little chunk builders, and the command-line tools and libsndfile that judge what we write.
#pragma once
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_text.h"
#include "platform/qkwin.h"

namespace riff_test {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void PutBe32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void PutText(Bytes& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }
inline uint32_t Get32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
inline uint64_t Get64(const Bytes& b, size_t at) { return Get32(b, at) | uint64_t(Get32(b, at + 4)) << 32; }

// A RIFF chunk: id, size, data, pad byte.
inline Bytes Chunk(const char* id, const Bytes& data) {
  Bytes b;
  PutText(b, id);
  Put32(b, uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() & 1) b.push_back(0);
  return b;
}
// An IFF chunk: id, big-endian size, data, pad byte.
inline Bytes IffChunk(const char* id, const Bytes& data) {
  Bytes b;
  PutText(b, id);
  PutBe32(b, uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() & 1) b.push_back(0);
  return b;
}
inline Bytes Fill(size_t n, uint8_t first = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}
// "LIST" of a type holding chunks.
inline Bytes List(const char* type, const Bytes& body) {
  Bytes data;
  PutText(data, type);
  data.insert(data.end(), body.begin(), body.end());
  return Chunk("LIST", data);
}
// A RIFF form whose size covers the chunks.
inline Bytes RiffForm(const char* form, const Bytes& chunks) {
  Bytes b;
  PutText(b, "RIFF");
  Put32(b, uint32_t(4 + chunks.size()));
  PutText(b, form);
  b.insert(b.end(), chunks.begin(), chunks.end());
  return b;
}
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The process's read and write calls and bytes so far (/proc/self/io): what a change costs, free
// of the machine's speed. `ok` is false where the system does not count them.
struct IoCounts {
  bool ok = false;
  uint64_t reads = 0, writes = 0, readBytes = 0, writtenBytes = 0;
};
inline IoCounts ProcessIo() {
  IoCounts c;
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") c.reads = value, c.ok = true;
    if (key == "syscw:") c.writes = value;
    if (key == "rchar:") c.readBytes = value;
    if (key == "wchar:") c.writtenBytes = value;
  }
  return c;
}

// Runs a shell command; its exit code, and (when asked) what it printed on both streams.
inline int Shell(const std::string& cmd, std::string* out = nullptr) {
  std::string all;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) all.append(buf.data(), n);
  const int rc = pclose(p);
  if (out) *out = all;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// What libsndfile sees in a file.
struct SoundFile {
  bool opened = false;
  SF_INFO info{};
  std::vector<int> samples;  // all frames, interleaved
};
inline SoundFile ReadSound(const std::string& path) {
  SoundFile s;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &s.info);
  if (!f) return s;
  s.opened = true;
  s.samples.resize(size_t(s.info.frames) * size_t(s.info.channels));
  s.samples.resize(size_t(sf_read_int(f, s.samples.data(), sf_count_t(s.samples.size()))));
  sf_close(f);
  return s;
}

class RiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = Base() /
           ("qk_riff_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    for (HANDLE h : handles_) CloseHandle(h);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Where the test's folder goes.
  virtual std::filesystem::path Base() const { return std::filesystem::temp_directory_path(); }
  std::string Native(const std::string& name) const { return (dir_ / name).string(); }
  std::u16string Path(const std::string& name) const { return qktest::FromNativePath(Native(name)); }
  void Write(const std::string& name, const Bytes& bytes) const {
    std::ofstream(Native(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  Bytes Read(const std::string& name) const {
    std::ifstream in(Native(name), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Opens a file for reading and writing; closed after the test.
  HANDLE Open(const std::string& name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(Path(name).c_str()), access, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << name;
    if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }
  HANDLE Make(const std::string& name, const Bytes& bytes) {
    Write(name, bytes);
    return Open(name);
  }
  void Close(HANDLE h) {
    CloseHandle(h);
    std::erase(handles_, h);
  }
  static LONGLONG Pos(HANDLE h) {
    LARGE_INTEGER zero{}, now{};
    SetFilePointerEx(h, zero, &now, FILE_CURRENT);
    return now.QuadPart;
  }
  static void Seek(HANDLE h, LONGLONG to) {
    LARGE_INTEGER d{};
    d.QuadPart = to;
    SetFilePointerEx(h, d, nullptr, FILE_BEGIN);
  }
  // A 44.1 kHz mono 16-bit file of 4410 ramp frames, made by libsndfile.
  void MakeRamp(const std::string& name, int format) const {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = format | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(Native(name).c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> frames(4410);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = short(i * 37);
    sf_write_short(f, frames.data(), sf_count_t(frames.size()));
    sf_close(f);
  }
  // Runs a command in the test's folder.
  int Tool(const std::string& cmd, std::string* out = nullptr) const {
    return Shell("cd '" + dir_.string() + "' && ( " + cmd + " )", out);
  }
  bool HaveTool(const char* name) const { return Shell(std::string("command -v ") + name + " >/dev/null") == 0; }

  std::filesystem::path dir_;
  std::vector<HANDLE> handles_;
};

}  // namespace riff_test
