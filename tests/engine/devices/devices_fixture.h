// Tests of the wave devices: each test gets a folder of its own, a device table from an INI text,
// the virtual clock, and helpers for the owner's callbacks and WAV files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/devices/qkwaveclass.h"
#include "engine/devices/qkwaveenum.h"
#include "engine/devices/qkwavein.h"
#include "engine/devices/qkwavemulti.h"
#include "engine/devices/qkwaveout.h"
#include "engine/devices/qkwaveout2.h"

namespace devtest {

constexpr ULONGLONG kMs = 10000;

inline std::string Utf8(const WCHAR* s) {
  std::string out;
  for (; *s; ++s) out += char(*s < 128 ? *s : '?');
  return out;
}
inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    std::array<char, 256> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The data chunk of a WAV file ("" when there is none).
inline std::string DataChunk(const std::string& path) {
  std::string b = ReadAll(path);
  auto le32 = [&](size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
  };
  for (size_t pos = 12; pos + 8 <= b.size();) {
    uint32_t size = le32(pos + 4);
    if (b.compare(pos, 4, "data") == 0) return b.substr(pos + 8, size);
    pos += 8 + size + (size & 1);
  }
  return {};
}

// A 16-bit PCM WAV file of the given interleaved samples.
inline void WriteWav(const std::string& path, const std::vector<int16_t>& samples, WORD channels, DWORD rate) {
  std::string b = "RIFF....WAVEfmt ";
  auto put32 = [&](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
  put32(16);
  put16(1);
  put16(channels);
  put32(rate);
  put32(rate * channels * 2);
  put16(WORD(channels * 2));
  put16(16);
  b += "data";
  put32(uint32_t(samples.size() * 2));
  b.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  uint32_t riff = uint32_t(b.size() - 8);
  std::memcpy(&b[4], &riff, 4);
  std::ofstream(path, std::ios::binary) << b;
}

inline std::vector<int16_t> Samples16(const std::string& bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/qkdev_" + std::to_string(getpid()) + "_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("QK_REGISTRY_DIR", dir_.c_str(), 1);
    ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  }
  void TearDown() override {
    PlaySoundW(nullptr, nullptr, 0);
    EXPECT_EQ(QkPlat_MmLoadConfig(nullptr, nullptr, 0), MMSYSERR_NOERROR) << "a device was left open";
    QkPlat_SetClockMode("real");
    unsetenv("QK_REGISTRY_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Loads a device table given as INI text.
  void Configure(const std::string& ini) {
    std::ofstream(Path("mm.ini"), std::ios::binary) << ini;
    std::u16string path = Wide(Path("mm.ini"));
    WCHAR error[256] = {};
    ASSERT_EQ(QkPlat_MmLoadConfig(path.c_str(), error, 256), MMSYSERR_NOERROR) << Utf8(error);
  }
  std::string dir_;

 public:
  static void Advance(ULONGLONG ms) { ASSERT_TRUE(QkPlat_AdvanceClock(ms * kMs)); }
};

// A class of a kind made through its creator.
inline CWaveAudioClass* MakeClass(HRESULT (*creator)(REFIID, void**)) {
  IAudioClass* c = nullptr;
  if (FAILED(creator(IID_IAudioClass, reinterpret_cast<void**>(&c)))) return nullptr;
  return static_cast<CWaveAudioClass*>(c);
}

// The owner of a playback device: answers the notices, fills with a sine or a constant.
struct Source {
  std::atomic<long long> frames{0};  // frames handed out
  std::atomic<int> fills{0};
  std::atomic<bool> refuseClose{false};
  std::atomic<int> answer{0};  // a forced answer to fills (0: fill)
  WORD channels = 2;
  double hz = 1000, rate = 44100, amplitude = 16000;
  int16_t constant = 0;  // nonzero: every sample this value
  const std::vector<int16_t>* file = nullptr;  // set: the samples of a mono file, then silence

  int16_t Sample(long long frame) const {
    if (constant) return constant;
    if (file) return size_t(frame) < file->size() ? (*file)[size_t(frame)] : 0;
    return int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(frame) / rate)));
  }
  static LONGLONG Callback(IUnknown*, DWORD message, ULONGLONG context, DWORD, void* data, DWORD asked, DWORD,
                           ULONGLONG) {
    auto* s = reinterpret_cast<Source*>(context);
    message &= ~0x8000u;
    if (message == 1) return s->refuseClose ? 0 : 1;
    if (message != 2) return 1;
    ++s->fills;
    if (s->answer) return s->answer;
    auto* out = static_cast<int16_t*>(data);
    for (DWORD i = 0; i < asked; ++i) {
      const int16_t v = s->Sample(s->frames + i);
      for (WORD c = 0; c < s->channels; ++c) out[i * s->channels + c] = v;
    }
    s->frames += asked;
    return asked;
  }
};

// The owner of a record device: keeps what arrives.
struct Sink {
  std::vector<char> bytes;
  std::atomic<long long> deliveries{0};
  DWORD align = 4;
  HANDLE gate = nullptr;  // when set, each delivery waits for it (a stalled consumer)
  static LONGLONG Callback(IUnknown*, DWORD message, ULONGLONG context, DWORD, void* data, DWORD frames, DWORD,
                           ULONGLONG) {
    auto* s = reinterpret_cast<Sink*>(context);
    if (message != 960) return 1;
    if (s->gate) WaitForSingleObject(s->gate, INFINITE);
    s->bytes.insert(s->bytes.end(), static_cast<char*>(data), static_cast<char*>(data) + SIZE_T(frames) * s->align);
    ++s->deliveries;
    return 0;
  }
};

}  // namespace devtest
