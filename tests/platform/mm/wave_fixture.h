// Tests of the wave devices: a folder of their own (device configuration, sinks, sources, the
// registry), the virtual clock, and helpers for formats, headers, WAV files and the command-line
// oracles (sox, libsndfile's programs).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/mm/mm_wavfile.h"
#include "platform/qkwin.h"
#include "platform/registry/reg_tempdir.h"

namespace wavetest {

// A tick is thus 100 ns. Advance takes milliseconds and multiplies by this.
constexpr ULONGLONG kMs = 10000;  // clock ticks per millisecond

// The block size and byte rate follow from the other values: 2 channels, 44100 Hz and 16 bits give
// 4 bytes a frame and 176400 bytes a second. cbSize stays 0.
inline WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = WORD(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// The sizes follow the container, not the valid bits: stereo with 24 valid bits in 32 has frames
// of 8 bytes. Only the tag, the extension and its size are changed after Pcm has filled in the
// rest.
inline WAVEFORMATEXTENSIBLE Extensible(WORD channels, DWORD rate, WORD bits, WORD valid, bool isFloat = false) {
  WAVEFORMATEXTENSIBLE e{};
  e.Format = Pcm(channels, rate, bits);
  e.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  // Bytes that follow WAVEFORMATEX: 2 for the valid bits, 4 for the channel mask, 16 for the GUID.
  e.Format.cbSize = 22;
  e.Samples.wValidBitsPerSample = valid;
  e.dwChannelMask = channels == 2 ? 3 : 0;
  // The first field of the GUID carries the plain format tag, 1 for PCM and 3 for float; the rest
  // is the same for both.
  e.SubFormat = GUID{isFloat ? 3u : 1u, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
  return e;
}

// A header with its own buffer.
struct Buffer {
  // The header points into this vector. Growing it, or copying the Buffer, would leave a header
  // that points at other storage, so keep the size and the object in place while a device uses it.
  std::vector<char> bytes;
  WAVEHDR hdr{};
  explicit Buffer(size_t size, char fill = 0) : bytes(size, fill) {
    hdr.lpData = bytes.data();
    hdr.dwBufferLength = DWORD(size);
  }
  // The flags may change on another thread. With an acquire load, whoever sees a flag stored with
  // release order also sees the sample data written before it.
  DWORD Flags() const { return __atomic_load_n(&hdr.dwFlags, __ATOMIC_ACQUIRE); }
  bool Done() const { return (Flags() & WHDR_DONE) != 0; }
  bool Queued() const { return (Flags() & WHDR_INQUEUE) != 0; }
};

// Returns the output with error messages mixed in, so that a failed check can print them. If the
// command can't be started, the result is empty and the status is not touched.
inline std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    std::array<char, 256> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // This is the raw wait status, not the exit code: 0 means a normal exit with code 0, and an
    // exit code of 1 shows as 256.
    int s = pclose(p);
    if (status) *status = s;
  }
  return out;
}

// A file that can't be opened gives an empty string, the same as an empty file.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The data chunk of a WAV file ("" when there is none).
inline std::string DataChunk(const std::string& path) {
  std::string b = ReadAll(path);
  // The bytes go through uint8_t first; a signed char of 0x80 or more would otherwise spread its
  // sign over the upper bits. The caller makes sure that 4 bytes are there.
  auto le32 = [&](size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
  };
  // Chunks start after the 12 bytes of "RIFF", size and "WAVE". The loop ends when no complete
  // 8-byte chunk header is left.
  for (size_t pos = 12; pos + 8 <= b.size();) {
    uint32_t size = le32(pos + 4);
    // substr stops at the end of the file, so a chunk that declares too much yields what is there.
    if (b.compare(pos, 4, "data") == 0) return b.substr(pos + 8, size);
    // Odd chunks are followed by a pad byte: size 3 moves on by 12.
    pos += 8 + size + (size & 1);
  }
  return {};
}

// The folder of the test holds the registry too.
class WaveTest : public RegistryFolderTest {
 protected:
  void SetUp() override {
    RegistryFolderTest::SetUp();
    // The virtual clock moves only by Advance, so positions and finished buffers don't depend on
    // how fast the machine is.
    ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  }
  void TearDown() override {
    // Stops a sound still playing, so that its device is closed before the next line looks for
    // open ones. The clock goes back to real time only after that.
    PlaySoundW(nullptr, nullptr, 0);
    EXPECT_EQ(QkPlat_MmLoadConfig(nullptr, nullptr, 0), MMSYSERR_NOERROR) << "a device was left open";
    QkPlat_SetClockMode("real");
    RegistryFolderTest::TearDown();
  }

  // Loads a device configuration given as INI text.
  void Configure(const std::string& ini) {
    WriteAll(Path("mm.ini"), ini);
    WCHAR error[256] = {};
    // The assertion leaves this helper only; a test goes on after a failed Configure.
    ASSERT_EQ(QkPlat_MmLoadConfig(qkplat::Utf8ToUtf16(Path("mm.ini")).c_str(), error, 256), MMSYSERR_NOERROR)
        << qkplat::Utf16ToUtf8(error);
  }

  static void Advance(ULONGLONG ms) { ASSERT_TRUE(QkPlat_AdvanceClock(ms * kMs)); }

  static DWORD Bytes(HWAVEOUT h) {
    MMTIME t{};
    t.wType = TIME_BYTES;
    EXPECT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    // A device may answer in another unit and change wType, and the union then holds something
    // other than bytes.
    EXPECT_EQ(t.wType, TIME_BYTES);
    return t.u.cb;
  }
  static DWORD Bytes(HWAVEIN h) {
    MMTIME t{};
    t.wType = TIME_BYTES;
    EXPECT_EQ(waveInGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    return t.u.cb;
  }

  static QKPLAT_WAVESTATS Stats(bool input, UINT id) {
    QKPLAT_WAVESTATS s{};
    // The size has to be filled in before the call, as it tells the callee which structure it was
    // given.
    s.cbSize = sizeof s;
    EXPECT_EQ(QkPlat_WaveGetStats(input, id, &s), MMSYSERR_NOERROR);
    return s;
  }

  // Registers an alias of the sound scheme.
  static void SetAlias(const std::u16string& alias, const std::u16string& file) {
    HKEY k = nullptr;
    std::u16string key = u"AppEvents\\Schemes\\Apps\\.Default\\" + alias + u"\\.Current";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The null value name selects the key's default value. The length is in bytes and includes the
    // terminator, as REG_SZ expects.
    ASSERT_EQ(RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                             DWORD((file.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }

};

}  // namespace wavetest
