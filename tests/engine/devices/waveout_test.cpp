// The wave-out device and the null device: buffer plans, the null pump's pace, the drift
// correction's ratio against a reference clock, and the rules of SetRate.
#include "base/qkresult.h"
#include "base/qktimer.h"
#include "devices_fixture.h"

using namespace devtest;

namespace {

// A reference clock of the owner: the process clock in ms.
class TestClock : public IQkMillisecondClock {
 public:
  // Refuses all interfaces, so the clock can't be reached by a query; RatioAfter has to pass the
  // pointer itself.
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  // Doesn't delete at zero, because the clock lives on the stack of RatioAfter.
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(Reserved3)() override { return E_NOTIMPL; }
  STDMETHOD(GetMillisec)(DWORD* ms) override {
    *ms = timeGetTime();
    return S_OK;
  }
  std::atomic<ULONG> refs{1};
};

class WaveOutTest : public DevicesTest {
 protected:
  // The device goes before the base fixture is torn down. out_ stays null in a test that makes its
  // own device, such as the null pump's.
  void TearDown() override {
    if (out_) out_->Release();
    DevicesTest::TearDown();
  }
  // Returns a borrowed pointer: out_ keeps the one reference, which TearDown releases. Call it
  // once per test, after Configure, since a second call would overwrite out_ without releasing the
  // first device.
  CWaveAudioOutput* Device(UINT id = 0) {
    out_ = new CWaveAudioOutput(id);
    out_->AddRef();
    out_->InitDevice();
    return out_;
  }
  CWaveAudioOutput* out_ = nullptr;
};

TEST_F(WaveOutTest, LatencyPlansTheRing) {
  Configure("[waveout.0]\nname=Card A\n");
  const struct {
    DWORD rate;
    LONGLONG latency;
    // Latency is in 100 ns units, so 1000000 is 100 ms, or 4,410 frames at 44.1 kHz. The nominal
    // count is a quarter of that, 1,102 after rounding down, while the capacity starts from the
    // floor of 8,192 frames.
    DWORD count, nominal, capacity;
  } plans[] = {
      {44100, 1000000, 4, 1102, 32768},    // F = max(4410 / 4, 8192), capacity F / 0.25
      {48000, 10000000, 4, 12000, 48000},  // F = 12,000
      {44100, 10000000, 4, 11025, 44100},  // F = 11,025
  };
  CWaveAudioOutput* out = Device();
  for (const auto& p : plans) {
    SCOPED_TRACE(p.latency);
    Source src;
    WAVEFORMATEX f = MakePcm(2, p.rate, 16);
    LONGLONG latency = p.latency;
    ASSERT_EQ(out->Open(&f, nullptr, nullptr, nullptr, &latency, Source::Callback, ULONGLONG(&src)), S_OK);
    EXPECT_EQ(out->BufferCount(), p.count);
    EXPECT_EQ(out->NominalFrames(), p.nominal);
    EXPECT_EQ(out->CapacityFrames(), p.capacity);
    // The next row reopens the same device, and src, whose address is the callback's context, ends
    // with this iteration.
    ASSERT_EQ(out->Close(), S_OK);
  }
}

TEST_F(WaveOutTest, SetRateRules) {
  Configure("[waveout.0]\nname=Card A\n");
  CWaveAudioOutput* out = Device();
  EXPECT_EQ(out->SetRate(0.0), STG_E_INVALIDPARAMETER);
  // 0.2 before open lowers the minimum ratio: each buffer holds five times its frames.
  ASSERT_EQ(out->SetRate(0.2), S_OK);
  Source src;
  WAVEFORMATEX f = MakePcm(2, 44100, 16);
  LONGLONG latency = 1000000;
  ASSERT_EQ(out->Open(&f, nullptr, nullptr, nullptr, &latency, Source::Callback, ULONGLONG(&src)), S_OK);
  // 8,192 / 0.2 = 40,960 frames, against 32,768 for the same format and latency at the default
  // minimum.
  EXPECT_EQ(out->CapacityFrames(), 40960u);
  // A rate of 0.1 would need 81,920 frames, twice what the open buffers hold; 1.0 stays above the
  // minimum set before the open.
  EXPECT_EQ(out->SetRate(0.1), STG_E_INUSE);
  EXPECT_EQ(out->SetRate(1.0), S_OK);
  ASSERT_EQ(out->Close(), S_OK);
  EXPECT_EQ(out->Close(), QK_E_NOTENABLED);
}

// Plays `ms` of audio on a device whose clock runs `skew` ppm fast, against the process clock.
double RatioAfter(WaveOutTest* t, CWaveAudioOutput* out, const WAVEFORMATEX& format, int ms) {
  TestClock clock;
  Source src;
  WAVEFORMATEX f = format;
  LONGLONG latency = 1000000;
  EXPECT_EQ(out->Open(&f, nullptr, nullptr, nullptr, &latency, Source::Callback, ULONGLONG(&src)), S_OK);
  // The inner cast picks the millisecond interface of the object; the outer one only changes the
  // pointer's type to fit the parameter, with no conversion.
  out->SetReferenceClock(reinterpret_cast<IReferenceClock*>(static_cast<IQkMillisecondClock*>(&clock)));
  EXPECT_EQ(out->Cue(), S_OK);
  EXPECT_EQ(out->Start(0), S_OK);
  // Both start outside the checked band, so the first sample replaces them. With ms below 50 the
  // loop doesn't run and the two band checks pass without testing anything.
  double lo = 2, hi = 0;
  for (int i = 0; i < ms / 50; ++i) {
    t->Advance(50);
    lo = std::min(lo, out->Ratio());
    hi = std::max(hi, out->Ratio());
  }
  EXPECT_GE(lo, 0.9);
  EXPECT_LE(hi, 1.1);
  // Read while the device still plays, before Stop and Close can affect it.
  const double ratio = out->Ratio();
  EXPECT_EQ(out->Stop(), S_OK);
  // Detaches the clock before it goes out of scope with this function.
  out->SetReferenceClock(nullptr);
  EXPECT_EQ(out->Close(), S_OK);
  return ratio;
}

TEST_F(WaveOutTest, ADeviceOnePercentFastGetsARatioOfAboutPointNineNine) {
  Configure("[waveout.0]\nname=Fast Card\nskew=10000\n");
  CWaveAudioOutput* out = Device();
  // A skew of 10,000 ppm is 1%, and 1 / 1.01 = 0.9901, well within the tolerance. The 8,000 ms
  // give the correction 160 steps of 50 ms to settle.
  EXPECT_NEAR(RatioAfter(this, out, MakePcm(2, 44100, 16), 8000), 0.99, 0.002);
}

TEST_F(WaveOutTest, ANonPcmFormatKeepsTheRatioAtOne) {
  Configure("[waveout.0]\nname=Fast Card\nskew=10000\n");
  CWaveAudioOutput* out = Device();
  WAVEFORMATEX f = MakePcm(2, 44100, 32);
  f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  // An exact comparison is right here: the ratio must not be touched at all, although the card
  // runs as fast as in the test above.
  EXPECT_EQ(RatioAfter(this, out, f, 4000), 1.0);
}

TEST_F(WaveOutTest, NullPumpWakesOncePerBufferAndPlaysOnTheMillisecondClock) {
  Configure("[wavein.0]\nname=Mic\n");
  // Made without Device(), so this test holds its own reference and releases it at the end.
  auto* null = new CNullAudioOutput(kWaveMapper);
  null->AddRef();
  null->InitDevice();
  WCHAR name[32];
  null->GetDeviceName(name, 32);
  EXPECT_EQ(Utf8(name), "Null Wave Mapper");
  WAVEFORMATEX f24 = MakePcm(8, 44100, 24);
  EXPECT_EQ(null->IsFormatSupported(&f24), S_OK);
  Source src;
  WAVEFORMATEX f = MakePcm(2, 44100, 16);
  LONGLONG latency = 1000000;
  ASSERT_EQ(null->Open(&f, nullptr, nullptr, nullptr, &latency, Source::Callback, ULONGLONG(&src)), S_OK);
  ASSERT_EQ(null->Cue(), S_OK);
  ASSERT_EQ(null->Start(0), S_OK);
  Advance(100);
  // 1,102 / 44.1 = 24.99 ms, cut to whole milliseconds.
  EXPECT_EQ(null->WakeTimeout(), 24u) << "1,102 frames at 44.1 kHz";
  const ULONGLONG wakes = null->Wakes();
  LONGLONG t0 = 0;
  null->GetPositionTime(&t0);
  Advance(240);
  // 240 ms at one wake per 24 ms makes 10. The count is taken relative to the earlier reading, so
  // wakes during the start don't matter.
  EXPECT_EQ(null->Wakes() - wakes, 10u);
  LONGLONG t1 = 0;
  null->GetPositionTime(&t1);
  EXPECT_EQ(t1 - t0, 240 * kMs);
  // 340 ms is the 100 before the first reading plus the 240 after it: more than 14,994 frames must
  // have been asked of the source.
  EXPECT_GT(src.frames.load(), 44100 * 340 / 1000) << "the owner kept the queue topped up";
  ASSERT_EQ(null->Stop(), S_OK);
  ASSERT_EQ(null->Close(), S_OK);
  null->Release();
}

TEST_F(WaveOutTest, PlaybackReachesTheSinkAndAMinusTwoFailsTheCue) {
  Configure("[waveout.0]\nname=Card A\nbackend=wav:" + Path("out.wav") + "\n");
  CWaveAudioOutput* out = Device();
  Source src;
  WAVEFORMATEX f = MakePcm(2, 44100, 16);
  LONGLONG latency = 1000000;
  ASSERT_EQ(out->Open(&f, nullptr, nullptr, nullptr, &latency, Source::Callback, ULONGLONG(&src)), S_OK);
  src.answer = -2;
  // The failed cue leaves the device open, so it can be cued again once the source answers
  // normally.
  EXPECT_EQ(out->Cue(), QK_E_PREPARETIMEOUT);
  src.answer = 0;
  ASSERT_EQ(out->Cue(), S_OK);
  ASSERT_EQ(out->Start(0), S_OK);
  ULONGLONG last = 0;
  for (int i = 0; i < 20; ++i) {
    Advance(25);
    ULONGLONG played = 0;
    out->GetPlayedFrames(&played);
    // The played position may stand still between two readings but must not go back.
    ASSERT_GE(played, last);
    last = played;
  }
  ASSERT_EQ(out->Stop(), S_OK);
  ASSERT_EQ(out->Close(), S_OK);
  std::vector<int16_t> got = Samples16(DataChunk(Path("out.wav")));
  // Two samples per stereo frame. No time is advanced between the last reading and Stop, so the
  // file must hold exactly the frames reported as played.
  ASSERT_EQ(got.size(), last * 2);
  // 20 steps of 25 ms are 22,050 frames; the lower bound leaves some slack and keeps the loop
  // below from passing on an almost empty file.
  ASSERT_GT(last, 20000u);
  // Steps by whole frames, so only the first channel is compared with the source.
  for (size_t i = 0; i < got.size(); i += 2) ASSERT_EQ(got[i], src.Sample(long(i / 2))) << i / 2;
}

}  // namespace
