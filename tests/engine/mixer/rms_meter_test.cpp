// The busses' RMS meters: window lengths, the sliding window against numpy, hold values, the
// full ring, settings changes, reverse leftovers, and a writer and a reader running at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/formats/qkaudiogain.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "fake_devices.h"

namespace {

WAVEFORMATEX MeterFormat(DWORD rate, WORD channels) {
  WAVEFORMATEX f{};
  f.wFormatTag = 3;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 32;
  f.nBlockAlign = static_cast<WORD>(4 * channels);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// Interleaved stereo: a 1 kHz sine of 0.5 left, a 440 Hz sine of 0.25 right, from frame `start`.
std::vector<float> Sine(LONGLONG start, DWORD frames) {
  std::vector<float> v(2 * frames);
  for (DWORD i = 0; i < frames; ++i) {
    double t = static_cast<double>(start + i) / 48000.0;
    v[2 * i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * t));
    v[2 * i + 1] = static_cast<float>(0.25 * std::sin(2 * M_PI * 440 * t + 0.3));
  }
  return v;
}

// numpy's root mean square of each channel over the last `frames` frames of the samples.
std::vector<double> NumpyRms(const std::vector<float>& samples, size_t frames) {
  const auto dir = std::filesystem::temp_directory_path() / ("qk_rms_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "samples.f32";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  const std::string cmd = "/usr/bin/python3 -c \"import numpy as np; x = np.fromfile('" + file.string() +
                          "', dtype=np.float32).astype(np.float64).reshape(-1, 2)[-" + std::to_string(frames) +
                          ":]; print(*['%.17g' % v for v in np.sqrt(np.mean(x * x, axis=0))])\"";
  std::vector<double> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    double a, b;
    if (fscanf(p, "%lf %lf", &a, &b) == 2) out = {a, b};
    pclose(p);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return out;
}

class RmsMeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), S_OK);
    ASSERT_EQ(itf->SetTrueRms(1), S_OK);
    mixer->SetBufferLayout(1000000, 2);
    bus = new CQKVMixerIn(mixer, BUSTYPE_MAIN, 9);
    bus->AddRef();
    const WAVEFORMATEX f = MeterFormat(48000, 2);
    ASSERT_EQ(bus->Prepare(&f, 0), S_OK);
  }
  void TearDown() override {
    bus->Release();
    EXPECT_EQ(itf->Release(), 0u);
  }
  // Appends frames of the sine in blocks of 512 at the running position.
  void Write(DWORD frames, DWORD reverse = 0) {
    for (DWORD done = 0; done < frames;) {
      DWORD n = frames - done < 512 ? frames - done : 512;
      std::vector<float> s = Sine(position, n);
      written.insert(written.end(), s.begin(), s.end());
      ASSERT_EQ(bus->WriteRmsMeters(position, position * 10000000 / 48000, 0.0048, s.data(), n, reverse, 0, 0, 3),
                S_OK);
      position += n;
      done += n;
    }
  }
  LONGLONG Now() const { return position * 10000000 / 48000; }

  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  CQKVMixerIn* bus = nullptr;
  LONGLONG position = 0;
  std::vector<float> written;
};

// Slow mode at 48 kHz: records of 256 frames, a 14,400-frame window cut to 14,336; the level
// appears once that many frames are summed and equals numpy's RMS over the records it covers.
TEST_F(RmsMeterTest, SlowWindowLevelMatchesNumpy) {
  EXPECT_EQ(bus->RmsRecordLength(), 256u);
  float levels[2] = {-1, -1};
  Write(14336 - 256);
  EXPECT_EQ(bus->GetRmsLevels(Now(), levels, 3), E_NOTIMPL);  // not playing: valid, not summed
  EXPECT_EQ(bus->RmsWindow(), 14400);
  EXPECT_EQ(levels[0], 0.0f);
  EXPECT_EQ(levels[1], 0.0f);
  Write(256);
  bus->GetRmsLevels(Now(), levels, 3);
  EXPECT_GT(levels[0], 0.3f);

  // Much more than the window: the newest records that cover it (57 of 256 frames) stay.
  Write(94 * 512);
  bus->GetRmsLevels(Now(), levels, 3);
  std::vector<double> ref = NumpyRms(written, 57 * 256);
  ASSERT_EQ(ref.size(), 2u) << "python3 with numpy is needed (scripts/bootstrap)";
  EXPECT_NEAR(levels[0], ref[0], ref[0] * 1e-6);
  EXPECT_NEAR(levels[1], ref[1], ref[1] * 1e-6);

  // No new records: the last values are held, not zeros.
  float again[2];
  bus->GetRmsLevels(Now(), again, 3);
  EXPECT_EQ(again[0], levels[0]);

  // The channel average.
  bus->SetMeterAverage(1);
  bus->GetRmsLevels(Now(), again, 3);
  EXPECT_FLOAT_EQ(again[0], (levels[0] + levels[1]) / 2);
  EXPECT_EQ(again[1], again[0]);
}

TEST_F(RmsMeterTest, FullRingDropsTheNewestData) {
  // 1024 records of the sine fill the ring; a loud block after them is dropped.
  Write(1024 * 256);
  std::vector<float> loud(2 * 512, 1.0f);
  ASSERT_EQ(bus->WriteRmsMeters(position, Now(), 0.0048, loud.data(), 512, 0, 0, 0, 3), S_OK);
  float levels[2];
  bus->GetRmsLevels(Now(), levels, 3);
  EXPECT_LT(levels[0], 0.4f);  // the sine's level, not full scale
  EXPECT_GT(levels[0], 0.3f);
}

TEST_F(RmsMeterTest, SettingsChangesAndReverseLeftovers) {
  float levels[2];
  EXPECT_EQ(bus->EnableRmsMeters(1, 3), S_FALSE);  // already on: rings kept
  Write(20000);
  // Another meter mode: the read answers S_FALSE with zeros until a write takes it over.
  ASSERT_EQ(itf->SetMeterMode(1), S_OK);
  EXPECT_EQ(bus->GetRmsLevels(Now(), levels, 3), S_FALSE);
  EXPECT_EQ(levels[0], 0.0f);
  Write(512);
  EXPECT_EQ(bus->RmsRecordLength(), 120u);  // 5 ms at 48 kHz, halved
  bus->GetRmsLevels(Now(), levels, 3);
  EXPECT_GT(levels[0], 0.3f);

  // Records written in reverse are dropped by a forward read; the held values stay.
  ASSERT_EQ(itf->SetMeterMode(0), S_OK);
  Write(256);
  bus->GetRmsLevels(Now(), levels, 3);
  float held = levels[0];
  Write(1024, 1);
  EXPECT_EQ(bus->GetRmsLevels(Now(), levels, 3), E_NOTIMPL);
  EXPECT_EQ(levels[0], held);
}

TEST_F(RmsMeterTest, PeakLevelsScaleByChannelGain) {
  float levels[2];
  bus->SetGain(0.5, 0x1);
  // Nothing written: the start values are the last values, 0 after the reset of the preparation.
  EXPECT_EQ(bus->GetRmsPeakLevels(Now(), levels, 3), E_NOTIMPL);
  EXPECT_EQ(levels[0], 0.0f);
  EXPECT_EQ(levels[1], 0.0f);
  // The largest record value up to the time, scaled by the gain.
  Write(2048);
  EXPECT_EQ(bus->GetRmsPeakLevels(Now(), levels, 3), S_OK);
  EXPECT_GT(levels[0], 0.0f);
  EXPECT_LE(levels[0], 0.5f * 256 * 0.25f);
}

// The render thread writes while a client thread reads: no lock, no wait, no lost bookkeeping.
TEST_F(RmsMeterTest, WriterAndReaderRunTogether) {
  std::vector<float> block = Sine(0, 512);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 4000; ++i)
      bus->WriteRmsMeters(static_cast<LONGLONG>(i) * 512, -1, 0.0, block.data(), 512, 0, i % 50 == 0, 0, 3);
    done = true;
  });
  float levels[2], peaks[2];
  int reads = 0;
  while (!done.load() || reads < 10) {
    bus->GetRmsLevels(static_cast<LONGLONG>(reads) * 100000, levels, 3);
    bus->GetRmsPeakLevels(-1, peaks, 3);
    ++reads;
  }
  writer.join();
  EXPECT_GE(levels[0], 0.0f);
  EXPECT_LE(levels[0], 0.5f);
}

TEST(AudioGain, GainsCycleOverTheChannels) {
  WAVEFORMATEX f = MeterFormat(48000, 2);
  std::vector<float> stereo = {1, 1, 2, 2};
  const double g2[] = {0.5, 2.0};
  EXPECT_EQ(QkAudio_SetGain(stereo.data(), &f, 2, g2), S_OK);
  EXPECT_EQ(stereo, (std::vector<float>{0.5f, 2.0f, 1.0f, 4.0f}));

  f = MeterFormat(48000, 3);
  std::vector<float> three(12, 1.0f);
  const double g3[] = {0.1, 0.2, 0.3};
  EXPECT_EQ(QkAudio_SetGain(three.data(), &f, 4, g3), S_OK);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(three[i], static_cast<float>(g3[i % 3])) << i;

  WAVEFORMATEX d = f;
  d.wBitsPerSample = 64;
  d.nBlockAlign = 24;
  std::vector<double> doubles(6, 3.0);
  EXPECT_EQ(QkAudio_SetGain(doubles.data(), &d, 2, g3), S_OK);
  EXPECT_EQ(doubles[4], 3.0 * 0.2);

  WAVEFORMATEX pcm = f;
  pcm.wFormatTag = 1;
  pcm.wBitsPerSample = 16;
  pcm.nBlockAlign = 6;
  short samples[6] = {100, 100, 100, 100, 100, 100};
  EXPECT_EQ(QkAudio_SetGain(samples, &pcm, 2, g3), E_FAIL);
  EXPECT_EQ(samples[0], 100);
  EXPECT_EQ(QkAudio_SetGain(nullptr, &f, 0, nullptr), S_OK);
}

}  // namespace
