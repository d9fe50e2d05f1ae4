// A chunk delete whose writes fail leaves the file as it was, which libsndfile opens with all its
// audio (kills at every step: crashsafe_test.cpp).
#include "formats/riff/qkiff.h"
#include "formats/riff/qkriff.h"
#include "formats/riff/qkriff64.h"
#include "formats/riff/riffio.h"
#include "riff_fixture.h"

using namespace riff_test;

namespace {

// What is deleted: the chunk in front of the audio of each container.
enum Kind { kWave, kWave64, kAiff };

HRESULT DeleteFront(HANDLE h, Kind kind) {
  DWORD removed = 0;
  ULONGLONG removed64 = 0;
  switch (kind) {
    case kWave: return riff_DeleteChunk(h, QkRiffId("bext"), &removed, 0);
    case kWave64: return riff64_DeleteChunk(h, &QK_W64_BEXT, &removed64);
    case kAiff: return iff_DeleteChunk(h, QkIffId("ANNO"), &removed);
  }
  return E_FAIL;
}

// Small copy steps, so that a small file takes several of them.
constexpr DWORD kBlock = 16384;
int g_safetyFailAt = -1;

BOOL SafetyHook(int step) {
  return step == g_safetyFailAt ? FALSE : TRUE;
}

class InterruptedDelete : public RiffTest {
 protected:
  // Process deaths, not power cuts, are tested here: memory-backed files keep the many flushes
  // of these deletes cheap.
  std::filesystem::path Base() const override {
    return access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm") : RiffTest::Base();
  }
  void SetUp() override {
    RiffTest::SetUp();
    qk::riffio::SetCopyBlock(kBlock);
  }
  void TearDown() override {
    qk::riffio::SetWriteHook(nullptr);
    qk::riffio::SetCopyBlock(0);
    RiffTest::TearDown();
  }
  // Several blocks of audio behind a chunk that is to be deleted.
  void MakeFile(Kind kind, const std::string& name) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = kind == kWave     ? SF_FORMAT_WAV | SF_FORMAT_PCM_16
                  : kind == kWave64 ? SF_FORMAT_W64 | SF_FORMAT_PCM_16
                                    : SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(Native(name).c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    if (kind == kWave) {
      SF_BROADCAST_INFO bext{};
      std::strcpy(bext.description, "to be removed");
      ASSERT_EQ(sf_command(f, SFC_SET_BROADCAST_INFO, &bext, sizeof bext), SF_TRUE);
    }
    std::vector<short> frames(2 * 10001);
    uint32_t x = 12345;
    for (short& s : frames) s = short((x = x * 1103515245u + 12345u) >> 16);
    sf_write_short(f, frames.data(), sf_count_t(frames.size()));
    sf_close(f);
    if (kind == kWave) return;
    // Wave64 and AIFF get their chunk by hand after the header.
    Bytes file = Read(name);
    Bytes chunk;
    size_t at = 0;
    if (kind == kWave64) {
      chunk.assign(reinterpret_cast<const uint8_t*>(&QK_W64_BEXT), reinterpret_cast<const uint8_t*>(&QK_W64_BEXT) + 16);
      Put64(chunk, 24 + 1000);
      chunk.resize(24 + 1000, 0x33);
      at = 40;
      const uint64_t size = Get64(file, 16) + chunk.size();
      for (int i = 0; i < 8; ++i) file[16 + i] = uint8_t(size >> (8 * i));
    } else {
      PutText(chunk, "ANNO");
      PutBe32(chunk, 1001);
      chunk.resize(8 + 1002, 0x44);
      at = 12;
      const uint32_t size = uint32_t(file.size() + chunk.size() - 8);
      for (int i = 0; i < 4; ++i) file[4 + i] = uint8_t(size >> (24 - 8 * i));
    }
    file.insert(file.begin() + at, chunk.begin(), chunk.end());
    Write(name, file);
  }
  // libsndfile opens the file with the original's audio, and the chunk walk finds the audio.
  void ExpectWhole(Kind kind, const std::string& name, const SoundFile& original) {
    const SoundFile now = ReadSound(Native(name));
    ASSERT_TRUE(now.opened);
    if (kind == kWave64) {
      ASSERT_GE(now.samples.size(), original.samples.size());
      EXPECT_TRUE(std::equal(original.samples.begin(), original.samples.end(), now.samples.begin()));
    } else {
      EXPECT_EQ(now.info.frames, original.info.frames);
      EXPECT_TRUE(now.samples == original.samples);
    }
    HANDLE h = Open(name, GENERIC_READ);
    DWORD size = 0;
    ULONGLONG size64 = 0;
    switch (kind) {
      case kWave: EXPECT_EQ(riff_FindChunkHeaderInRIFF(h, QkRiffId("data"), &size, nullptr), S_OK); break;
      case kWave64: EXPECT_EQ(riff64_FindChunkHeaderInRIFF(h, &QK_W64_DATA, &size64, nullptr), S_OK); break;
      case kAiff: EXPECT_EQ(iff_GetAIFFWfx(h, nullptr, &size, nullptr), S_OK); break;
    }
    Close(h);
  }
};

TEST_F(InterruptedDelete, FailedWritesLeaveAValidFile) {
  for (Kind kind : {kWave, kWave64, kAiff}) {
    SCOPED_TRACE(kind);
    MakeFile(kind, "orig");
    const Bytes original = Read("orig");
    const SoundFile sound = ReadSound(Native("orig"));
    ASSERT_TRUE(sound.opened);
    for (int step = 0;; ++step) {
      SCOPED_TRACE(step);
      Write("f", original);
      HANDLE h = Open("f");
      g_safetyFailAt = step;
      qk::riffio::SetWriteHook(SafetyHook);
      const HRESULT hr = DeleteFront(h, kind);
      qk::riffio::SetWriteHook(nullptr);
      Close(h);
      ExpectWhole(kind, "f", sound);
      if (HasFatalFailure()) return;
      if (SUCCEEDED(hr)) break;
      EXPECT_EQ(hr, QK_E_FILEWRITE);
      EXPECT_TRUE(Read("f") == original);
    }
  }
}

}  // namespace
