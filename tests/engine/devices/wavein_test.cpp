// The wave-in device: what the class thread records equals the WAV source after one silent prime
// buffer; the ring's size; a stalled consumer costs a bounded drop and never holds up the class
// thread; recording needs class-thread mode.
#include "base/qkresult.h"
#include "devices_fixture.h"

using namespace devtest;

namespace {

class WaveInTest : public DevicesTest {
 protected:
  // A source file of `seconds` of 48 kHz stereo whose frames all differ.
  std::vector<int16_t> MakeSource(double seconds) {
    std::vector<int16_t> s(size_t(48000 * seconds) * 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(i * 7 + 3);
    WriteWav(Path("in.wav"), s, 2, 48000);
    return s;
  }
  // The classic class in class-thread mode, 100 ms periods of 4 buffers, devices acquired.
  CWaveAudioInput* Input(bool classThread = true) {
    cls_ = MakeClass(CreateWaveClassicDriverClass);
    if (!cls_) return nullptr;
    cls_->SetBufferInfo(1000000, 4);
    cls_->SetClassThreadMode(classThread);
    if (cls_->AcquireDevices() != S_OK || cls_->Inputs().empty()) return nullptr;
    WAVEFORMATEX f = MakePcm(2, 48000, 16);
    if (cls_->Open(&f, nullptr, 0) != S_OK) return nullptr;
    return static_cast<CWaveAudioInput*>(cls_->Inputs()[0]);
  }
  void TearDown() override {
    if (cls_) {
      cls_->Stop();
      cls_->Close();
      cls_->ReleaseDevices();
      cls_->Release();
    }
    DevicesTest::TearDown();
  }
  CWaveAudioClass* cls_ = nullptr;
};

TEST_F(WaveInTest, RecordingEqualsTheSourceAfterOneSilentPrimeBuffer) {
  std::vector<int16_t> source = MakeSource(2.0);
  Configure("[waveout.0]\nname=Out\n[wavein.0]\nname=In\nbackend=wav:" + Path("in.wav") + "\n");
  CWaveAudioInput* in = Input();
  ASSERT_NE(in, nullptr);
  Sink sink;
  WAVEFORMATEX f = MakePcm(2, 48000, 16);
  ASSERT_EQ(in->Open(&f, 1000000, Sink::Callback, ULONGLONG(&sink)), S_OK);
  EXPECT_EQ(in->RingCapacity(), 19200u) << "100 ms at 48 kHz, four times";
  LONGLONG period = 0;
  in->GetBufferPeriod(&period);
  EXPECT_EQ(period, 250000) << "1,200 frames a buffer";
  ASSERT_EQ(in->Prime(), S_OK);
  ASSERT_EQ(cls_->Start(), S_OK);
  ASSERT_EQ(cls_->StartService(), S_OK);
  ASSERT_EQ(in->Start(), S_OK);
  ULONGLONG last = 0;
  for (int i = 0; i < 40; ++i) {
    Advance(25);
    ULONGLONG pos = 0;
    ASSERT_EQ(in->GetPositionFrames(&pos), S_OK);
    ASSERT_GE(pos, last);
    last = pos;
  }
  ASSERT_EQ(in->Stop(), S_OK);
  ASSERT_EQ(cls_->Stop(), S_OK);
  ASSERT_EQ(in->Close(), S_OK);
  std::vector<int16_t> got(sink.bytes.size() / 2);
  std::memcpy(got.data(), sink.bytes.data(), got.size() * 2);
  const size_t prime = 1200 * 2;
  ASSERT_GT(got.size(), prime + 48000 * 2 / 2) << "at least half a second recorded";
  for (size_t i = 0; i < prime; ++i) ASSERT_EQ(got[i], 0) << "sample " << i;
  for (size_t i = prime; i < got.size(); ++i) ASSERT_EQ(got[i], source[i - prime]) << "sample " << i;
  EXPECT_EQ(in->Drops(), 0u);
}

TEST_F(WaveInTest, AStalledConsumerIsDroppedAfterItsBoundAndTheClassThreadGoesOn) {
  MakeSource(5.0);
  Configure("[waveout.0]\nname=Out\n[wavein.0]\nname=In\nbackend=wav:" + Path("in.wav") + "\n");
  CWaveAudioInput* in = Input();
  ASSERT_NE(in, nullptr);
  Sink sink;
  sink.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WAVEFORMATEX f = MakePcm(2, 48000, 16);
  ASSERT_EQ(in->Open(&f, 1000000, Sink::Callback, ULONGLONG(&sink)), S_OK);
  ASSERT_EQ(in->Prime(), S_OK);
  ASSERT_EQ(cls_->Start(), S_OK);
  ASSERT_EQ(cls_->StartService(), S_OK);
  ASSERT_EQ(in->Start(), S_OK);
  // The consumer takes its first delivery and stalls: the 400 ms ring fills, the service holds
  // the buffer for 500 ms, then drops it; the class thread's passes go on all the while.
  Advance(400);
  const ULONGLONG passes = cls_->ServicePasses();
  Advance(1200);
  EXPECT_GE(in->Drops(), 1u);
  EXPECT_GE(cls_->ServicePasses(), passes + 40) << "a pass per 25 ms wake, never held up";
  SetEvent(sink.gate);
  Advance(200);
  EXPECT_GT(sink.deliveries.load(), 1);
  ASSERT_EQ(in->Stop(), S_OK);
  ASSERT_EQ(cls_->Stop(), S_OK);
  ASSERT_EQ(in->Close(), S_OK);
  CloseHandle(sink.gate);
}

TEST_F(WaveInTest, WithoutClassThreadModeOpenSucceedsAndStartFails) {
  Configure("[waveout.0]\nname=Out\n[wavein.0]\nname=In\n");
  CWaveAudioInput* in = Input(false);
  ASSERT_NE(in, nullptr);
  Sink sink;
  WAVEFORMATEX f = MakePcm(2, 48000, 16);
  ASSERT_EQ(in->Open(&f, 1000000, Sink::Callback, ULONGLONG(&sink)), S_OK);
  EXPECT_EQ(in->Start(), E_UNEXPECTED);
  EXPECT_EQ(in->Open(&f, 1000000, Sink::Callback, ULONGLONG(&sink)), QK_E_DEVICEINUSE);
  EXPECT_EQ(in->Start(), QK_E_NOTENABLED) << "the second open closed the device";
  EXPECT_EQ(in->Open(&f, 0, Sink::Callback, ULONGLONG(&sink)), E_INVALIDARG);
}

TEST_F(WaveInTest, TwentyFourBitsFromAThirtyTwoBitContainerReachTheClientPacked) {
  Configure("[waveout.0]\nname=Out\n[wavein.0]\nname=In\nbits=32\n");
  CWaveAudioInput* in = Input();
  ASSERT_NE(in, nullptr);
  Sink sink;
  sink.align = 6;
  WAVEFORMATEX f = MakePcm(2, 48000, 24);
  ASSERT_EQ(in->Open(&f, 1000000, Sink::Callback, ULONGLONG(&sink)), S_OK);
  EXPECT_EQ(in->ClientFormat().wBitsPerSample, 24);
  EXPECT_EQ(in->ClientFormat().nBlockAlign, 6);
  ASSERT_EQ(in->Close(), S_OK);
}

}  // namespace

namespace {

TEST_F(WaveInTest, PlayingAndRecordingTogetherForTenSecondsKeepAConstantLatency) {
  // The platform has no wave loop-back: the input records the same file that the output plays,
  // at the same time, on the same clock. The recording must be the played audio shifted by the
  // one prime buffer, over the whole ten seconds.
  std::vector<int16_t> mono(48000 * 10);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = int16_t((i * 7919) % 60000 - 30000);
  std::vector<int16_t> stereo(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  WriteWav(Path("in.wav"), stereo, 2, 48000);
  Configure("[waveout.0]\nname=Card\nbackend=wav:" + Path("out.wav") + "\n[wavein.0]\nname=Card\nbackend=wav:" +
            Path("in.wav") + "\n");
  CWaveAudioInput* in = Input();
  ASSERT_NE(in, nullptr);
  auto* out = static_cast<CWaveAudioOutput2*>(cls_->Outputs()[0]);
  Sink sink;
  Source src;
  src.file = &mono;
  src.rate = 48000;
  WAVEFORMATEX f = MakePcm(2, 48000, 16);
  LONGLONG latency = 1000000;
  ASSERT_EQ(in->Open(&f, 1000000, Sink::Callback, ULONGLONG(&sink)), S_OK);
  ASSERT_EQ(out->Open(&f, nullptr, nullptr, nullptr, &latency, Source::Callback, ULONGLONG(&src)), S_OK);
  ASSERT_EQ(in->Prime(), S_OK);
  ASSERT_EQ(out->Cue(), S_OK);
  ASSERT_EQ(cls_->Start(), S_OK);
  ASSERT_EQ(cls_->StartService(), S_OK);
  ASSERT_EQ(in->Start(), S_OK);
  ASSERT_EQ(out->Start(0), S_OK);
  for (int i = 0; i < 400; ++i) Advance(25);
  ASSERT_EQ(in->Stop(), S_OK);
  ASSERT_EQ(out->Stop(), S_OK);
  ASSERT_EQ(cls_->Stop(), S_OK);
  ASSERT_EQ(in->Close(), S_OK);
  ASSERT_EQ(out->Close(), S_OK);
  std::vector<int16_t> played = Samples16(DataChunk(Path("out.wav")));
  std::vector<int16_t> recorded(sink.bytes.size() / 2);
  std::memcpy(recorded.data(), sink.bytes.data(), recorded.size() * 2);
  ASSERT_GE(played.size(), size_t(48000 * 2 * 9.9));
  ASSERT_GE(recorded.size(), size_t(48000 * 2 * 9.9));
  // The latency: the first frame of the recording that is not the prime buffer's silence.
  const size_t shift = 1200 * 2;
  for (size_t i = 0; i < shift; ++i) ASSERT_EQ(recorded[i], 0);
  const size_t n = std::min(played.size(), recorded.size() - shift);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(recorded[i + shift], played[i]) << "sample " << i;
}

}  // namespace

namespace {

TEST_F(WaveInTest, PeaksOfAnEightChannelRecordingStayInTheirRecords) {
  Configure("[waveout.0]\nname=Out\n[wavein.0]\nname=In\nchannels=8\nbackend=sine:1000\n");
  CWaveAudioInput* in = Input();
  ASSERT_NE(in, nullptr);
  Sink sink;
  sink.align = 16;
  WAVEFORMATEX f = MakePcm(8, 48000, 16);
  ASSERT_EQ(in->Open(&f, 1000000, Sink::Callback, ULONGLONG(&sink)), S_OK);
  ASSERT_EQ(in->Prime(), S_OK);
  ASSERT_EQ(cls_->Start(), S_OK);
  ASSERT_EQ(cls_->StartService(), S_OK);
  ASSERT_EQ(in->Start(), S_OK);
  Advance(300);
  ASSERT_EQ(in->Stop(), S_OK);
  DWORD peaks[8];
  std::memset(peaks, 0xAB, sizeof peaks);
  ASSERT_EQ(in->GetPeaks(peaks), S_OK);
  float left;
  std::memcpy(&left, &peaks[0], 4);
  EXPECT_GT(left, 0.1f);
  for (int c = 2; c < 8; ++c) EXPECT_EQ(peaks[c], 0u) << "channels past the meter's two read 0";
  ASSERT_EQ(cls_->Stop(), S_OK);
  ASSERT_EQ(in->Close(), S_OK);
}

}  // namespace
