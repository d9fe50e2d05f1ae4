// The busses' peak meters: peaks against sox, piece lengths by rate, the average bit, mute,
// meters off, reading before the oldest record, loop wraps, reverse capture, wide busses, ticks,
// and the data-provider feed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "fake_devices.h"

namespace {

WAVEFORMATEX PeakFormat(WORD channels) {
  WAVEFORMATEX f{};
  f.wFormatTag = 3;
  f.nChannels = channels;
  f.nSamplesPerSec = 48000;
  f.wBitsPerSample = 32;
  f.nBlockAlign = static_cast<WORD>(4 * channels);
  f.nAvgBytesPerSec = 48000 * f.nBlockAlign;
  return f;
}

// "Pk lev dB" of each channel by sox stats over raw stereo float samples.
std::vector<double> SoxPeaksDb(const std::vector<float>& samples) {
  const auto dir = std::filesystem::temp_directory_path() / ("qk_peak_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "s.f32";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  std::vector<double> db;
  const std::string cmd = "sox -t f32 -r 48000 -c 2 " + file.string() + " -n stats 2>&1";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, p)) {
      double all, l, r;
      if (std::sscanf(line, "Pk lev dB %lf %lf %lf", &all, &l, &r) == 3) db = {l, r};
    }
    pclose(p);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return db;
}

class TestClient : public IQKMixerDataClient {
 public:
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(OnData)(const WAVEFORMATEX* format, LONGLONG position, LONGLONG tick, double divisor, const void*,
                    DWORD frames, double rate, DWORD reverse, DWORD wrapped, DWORD muted, DWORD mask) override {
    calls.push_back({format->nChannels, position, tick, divisor, frames, rate, reverse, wrapped, muted, mask});
    return S_OK;
  }
  struct Call {
    WORD channels;
    LONGLONG position, tick;
    double divisor;
    DWORD frames;
    double rate;
    DWORD reverse, wrapped, muted, mask;
  };
  std::vector<Call> calls;
  ULONG refs = 1;
};

class PeakMeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), S_OK);
    mixer->SetBufferLayout(1000000, 2);
    bus = Make(2);
  }
  void TearDown() override {
    bus->Release();
    EXPECT_EQ(itf->Release(), 0u);
  }
  CQKVMixerIn* Make(WORD channels) {
    auto* b = new CQKVMixerIn(mixer, BUSTYPE_MAIN, 9);
    b->AddRef();
    const WAVEFORMATEX f = PeakFormat(channels);
    EXPECT_EQ(b->Prepare(&f, 0), S_OK);
    return b;
  }
  // The 100-ns time of a frame position at 48 kHz.
  static LONGLONG Time(LONGLONG frame) { return frame * 10000000 / 48000; }
  // A stereo chunk whose left and right peaks are given, all else quieter.
  static std::vector<float> Chunk(DWORD frames, float left, float right) {
    std::vector<float> v(2 * frames, 0.01f);
    v[2 * (frames / 3)] = -left;
    v[2 * (frames / 2) + 1] = right;
    return v;
  }

  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  CQKVMixerIn* bus = nullptr;
};

TEST_F(PeakMeterTest, PeaksEqualSoxStats) {
  std::vector<float> s(2 * 4096);
  for (size_t i = 0; i < 4096; ++i) {
    s[2 * i] = static_cast<float>(0.73 * std::sin(2 * M_PI * 997 * i / 48000.0));
    s[2 * i + 1] = static_cast<float>(0.31 * std::sin(2 * M_PI * 233 * i / 48000.0 + 0.4));
  }
  ASSERT_EQ(bus->CapturePeaks(0, -1, 0.0, s.data(), 4096, 1.0, 0, 0, 0, 3), S_OK);
  float peaks[2] = {};
  DWORD clips[2] = {9, 9};
  ASSERT_EQ(bus->GetPeaks(Time(4096) + 1, peaks, clips, 3), S_OK);
  std::vector<double> db = SoxPeaksDb(s);
  ASSERT_EQ(db.size(), 2u) << "sox stats gave no peak line";
  EXPECT_NEAR(20 * std::log10(peaks[0]), db[0], 0.006);
  EXPECT_NEAR(20 * std::log10(peaks[1]), db[1], 0.006);
  EXPECT_EQ(clips[0], 0u);
  // Everything up to that position was consumed; a later read starts from the last values.
  EXPECT_EQ(bus->PeakMeters().taps[0].count.load(), 0);
}

TEST_F(PeakMeterTest, PieceLengthFollowsTheRate) {
  struct Case {
    double rate;
    LONG records;
  };
  for (const Case& c : {Case{1.0, 4}, Case{2.0, 2}, Case{0.5, 8}}) {
    ASSERT_EQ(bus->ResetMeterRings(3), S_OK);
    std::vector<float> s = Chunk(2048, 0.5f, 0.5f);
    ASSERT_EQ(bus->CapturePeaks(0, -1, 0.0, s.data(), 2048, c.rate, 0, 0, 0, 3), S_OK);
    EXPECT_EQ(bus->PeakMeters().taps[0].count.load(), c.records) << c.rate;
    EXPECT_EQ(bus->PeakMeters().taps[0].base[0].endPosition, 2048 / c.records);
  }
}

TEST_F(PeakMeterTest, AverageGainsMuteAndMetersOff) {
  std::vector<float> s = Chunk(512, 0.5f, 1.0f);
  float peaks[2];
  DWORD clips[2];
  // Average bit: both channels report the mean.
  ASSERT_EQ(bus->SetMeterAverage(1), S_OK);
  ASSERT_EQ(bus->CapturePeaks(0, -1, 0.0, s.data(), 512, 1.0, 0, 0, 0, 3), S_OK);
  ASSERT_EQ(bus->GetPeaks(Time(512) + 1, peaks, clips, 3), S_OK);
  EXPECT_FLOAT_EQ(peaks[0], 0.75f);
  EXPECT_FLOAT_EQ(peaks[1], 0.75f);
  ASSERT_EQ(bus->SetMeterAverage(0), S_OK);
  // The left output gain scales the left report.
  ASSERT_EQ(bus->SetGain(0.5, 0x1), S_OK);
  ASSERT_EQ(bus->CapturePeaks(512, -1, 0.0, s.data(), 512, 1.0, 0, 0, 0, 3), S_OK);
  ASSERT_EQ(bus->GetPeaks(Time(1024) + 1, peaks, clips, 3), S_OK);
  EXPECT_FLOAT_EQ(peaks[0], 0.25f);
  EXPECT_FLOAT_EQ(peaks[1], 1.0f);
  // Muted: records with zero peaks, the meter falls to 0.
  ASSERT_EQ(bus->CapturePeaks(1024, -1, 0.0, s.data(), 512, 1.0, 0, 0, 1, 3), S_OK);
  ASSERT_EQ(bus->GetPeaks(Time(1536) + 1, peaks, clips, 3), S_OK);
  EXPECT_EQ(peaks[0], 0.0f);
  EXPECT_EQ(peaks[1], 0.0f);
  // Tap meters off: capture answers 1 and stores nothing; reading gives zeros.
  ASSERT_EQ(bus->EnableMeters(0, 3), S_OK);
  EXPECT_EQ(bus->EnableMeters(0, 3), S_FALSE);
  EXPECT_EQ(bus->CapturePeaks(1536, -1, 0.0, s.data(), 512, 1.0, 0, 0, 0, 3), S_FALSE);
  EXPECT_EQ(bus->PeakMeters().taps[0].count.load(), 0);
  peaks[0] = peaks[1] = 7.0f;
  ASSERT_EQ(bus->GetPeaks(Time(2048), peaks, clips, 3), S_OK);
  EXPECT_EQ(peaks[0], 0.0f);
}

TEST_F(PeakMeterTest, EarlyReadsRepeatTheLastValuesAndWrapsSkipTheOldPass) {
  std::vector<float> loud = Chunk(512, 0.8f, 0.8f), quiet = Chunk(512, 0.2f, 0.2f);
  float peaks[2];
  DWORD clips[2];
  ASSERT_EQ(bus->CapturePeaks(0, -1, 0.0, loud.data(), 512, 1.0, 0, 0, 0, 3), S_OK);
  ASSERT_EQ(bus->CapturePeaks(512, -1, 0.0, quiet.data(), 512, 1.0, 0, 0, 0, 3), S_OK);
  ASSERT_EQ(bus->GetPeaks(Time(512) + 1, peaks, clips, 3), S_OK);
  EXPECT_FLOAT_EQ(peaks[0], 0.8f);
  // Before the next record ends: the last values again, nothing consumed.
  ASSERT_EQ(bus->GetPeaks(Time(700), peaks, clips, 3), S_OK);
  EXPECT_FLOAT_EQ(peaks[0], 0.8f);
  EXPECT_EQ(bus->PeakMeters().taps[0].count.load(), 1);
  // The loop wrapped to 0 after 1,024 frames: a reader at position 100 skips the old pass.
  ASSERT_EQ(bus->CapturePeaks(0, -1, 0.0, loud.data(), 512, 1.0, 0, 1, 0, 3), S_OK);
  ASSERT_EQ(bus->GetPeaks(Time(512) + 1, peaks, clips, 3), S_OK);
  EXPECT_FLOAT_EQ(peaks[0], 0.8f);
  EXPECT_EQ(bus->PeakMeters().taps[0].count.load(), 0);
  EXPECT_EQ(bus->PeakMeters().taps[0].wraps.load(), 0);
}

TEST_F(PeakMeterTest, ReverseCaptureRunsBackwardsAndMarksTheStart) {
  std::vector<float> s = Chunk(1024, 0.4f, 0.4f);
  ASSERT_EQ(bus->CapturePeaks(5000, -1, 0.0, s.data(), 1024, 1.0, 1, 1, 0, 3), S_OK);
  const tQKPEAKRING& t = bus->PeakMeters().taps[0];
  ASSERT_EQ(t.count.load(), 2);
  EXPECT_EQ(t.base[0].endPosition, 6024);  // the chunk's end piece first
  EXPECT_EQ(t.base[1].endPosition, 5512);
  EXPECT_EQ(t.base[0].wrap, 0u);
  EXPECT_EQ(t.base[1].wrap, 1u);  // the piece at the chunk's start
  EXPECT_EQ(t.base[1].direction, 1u);
  // The level meter marks the first piece taken.
  bus->SetRenderState(0x40, true);
  ASSERT_EQ(bus->CaptureLevel(5000, s.data(), 1024, 1.0, 1, 1, 0), S_OK);
  EXPECT_EQ(bus->PeakMeters().level.base[0].wrap, 1u);
}

TEST_F(PeakMeterTest, TicksLevelMeterAndTrim) {
  std::vector<float> s = Chunk(1024, 0.6f, 0.3f);
  // X = 1,000 ticks, D = 10 frames per tick: the records end at ticks 1,051 and 1,102.
  ASSERT_EQ(bus->CapturePeaks(0, 1000, 10.0, s.data(), 1024, 1.0, 0, 0, 0, 3), S_OK);
  EXPECT_EQ(bus->PeakMeters().taps[0].base[0].tickPosition, 1051);
  float peaks[2];
  DWORD clips[2];
  ASSERT_EQ(bus->GetPeaksAtTick(1051, peaks, clips, 3), S_OK);
  EXPECT_FLOAT_EQ(peaks[0], 0.6f);  // the left peak lies in the first piece
  EXPECT_FLOAT_EQ(peaks[1], 0.01f);
  EXPECT_EQ(bus->PeakMeters().taps[0].count.load(), 1);
  // Trimming withdraws the records of positions rendered again.
  ASSERT_EQ(bus->TrimMeterRings(600, 3), S_OK);
  EXPECT_EQ(bus->PeakMeters().taps[0].count.load(), 0);
  // The level meter is read only while one of its gate bits is set.
  ASSERT_EQ(bus->CaptureLevel(0, s.data(), 1024, 1.0, 0, 0, 0), S_OK);
  ASSERT_EQ(bus->GetLevel(Time(1024) + 1, peaks, clips), S_OK);
  EXPECT_EQ(peaks[0], 0.0f);
  bus->SetRenderState(0x100, true);
  ASSERT_EQ(bus->GetLevel(Time(1024) + 1, peaks, clips), S_OK);
  EXPECT_FLOAT_EQ(peaks[0], 0.6f);
  EXPECT_EQ(bus->EnableLevelMeter(1), S_FALSE);
}

TEST_F(PeakMeterTest, WideBusKeepsItsRecordsInBounds) {
  CQKVMixerIn* wide = Make(6);
  std::vector<float> s(6 * 512, 0.0f);
  for (int c = 0; c < 6; ++c) s[6 * 100 + c] = 0.1f * static_cast<float>(c + 1);
  ASSERT_EQ(wide->CapturePeaks(0, -1, 0.0, s.data(), 512, 1.0, 0, 0, 0, 3), S_OK);
  const MeterRecord& r = wide->PeakMeters().taps[0].base[0];
  EXPECT_FLOAT_EQ(r.peaks[2].peak, 0.3f);
  EXPECT_EQ(r.endPosition, 512);  // the fields after the peak area are intact
  float peaks[6] = {};
  DWORD clips[6] = {};
  ASSERT_EQ(wide->GetPeaks(Time(512) + 1, peaks, clips, 3), S_OK);
  EXPECT_FLOAT_EQ(peaks[1], 0.2f);
  EXPECT_EQ(peaks[2], 0.0f);  // two channels are reported per tap
  wide->Release();
}

TEST_F(PeakMeterTest, DataProviderClientsGetEveryCapturedChunk) {
  TestClient a, b;
  ASSERT_EQ(bus->AddClient(&a), S_OK);
  ASSERT_EQ(bus->AddClient(&b), S_OK);
  std::vector<float> s = Chunk(300, 0.5f, 0.5f);
  ASSERT_EQ(bus->CapturePeaks(77, 5, 2.0, s.data(), 300, 1.5, 1, 1, 1, 0xC), S_OK);
  ASSERT_EQ(a.calls.size(), 1u);
  ASSERT_EQ(b.calls.size(), 1u);
  const TestClient::Call& c = a.calls[0];
  EXPECT_EQ(c.channels, 2);
  EXPECT_EQ(c.position, 77);
  EXPECT_EQ(c.tick, 5);
  EXPECT_EQ(c.divisor, 2.0);
  EXPECT_EQ(c.frames, 300u);
  EXPECT_EQ(c.rate, 1.5);
  EXPECT_EQ(c.reverse + c.wrapped + c.muted, 3u);
  EXPECT_EQ(c.mask, 0xCu);
  EXPECT_EQ(a.refs, 2u);  // held by the list only
  ASSERT_EQ(bus->RemoveClient(&a), S_OK);
  ASSERT_EQ(bus->RemoveClient(&b), S_OK);
}

}  // namespace
