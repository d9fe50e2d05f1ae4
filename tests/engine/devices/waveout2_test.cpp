// The second wave-out device: a pulled sine reaches the WAV sink whole and in order, positions
// never go back, formats are fitted to what the device takes, sizes and properties.
#include "base/qkresult.h"
#include "devices_fixture.h"

using namespace devtest;

namespace {

class WaveOut2Test : public DevicesTest {
 protected:
  // A classic class over the table, its devices acquired; the first output.
  CWaveAudioOutput2* FirstOutput(bool classThread = false) {
    cls_ = MakeClass(CreateWaveClassicDriverClass);
    if (!cls_) return nullptr;
    cls_->SetBufferInfo(1000000, 4);
    if (classThread) cls_->SetClassThreadMode(TRUE);
    if (cls_->AcquireDevices() != S_OK || cls_->Outputs().empty()) return nullptr;
    return static_cast<CWaveAudioOutput2*>(cls_->Outputs()[0]);
  }
  void TearDown() override {
    if (cls_) {
      cls_->Close();
      cls_->ReleaseDevices();
      cls_->Release();
    }
    DevicesTest::TearDown();
  }
  CWaveAudioClass* cls_ = nullptr;
};

// Plays 1 s of a 1 kHz sine (in four buffers over `latency`) and checks the sink against the
// samples handed out.
void PlaySineAndCheckSink(WaveOut2Test* t, CWaveAudioOutput2* out, const std::string& sink,
                          LONGLONG latency = 1000000) {
  Source src;
  WAVEFORMATEX f = MakePcm(2, 44100, 16);
  ASSERT_EQ(out->Open(&f, nullptr, nullptr, nullptr, &latency, Source::Callback, ULONGLONG(&src)), S_OK);
  ASSERT_EQ(out->Cue(), S_OK);
  ASSERT_EQ(out->Start(0), S_OK);
  ULONGLONG last = 0;
  for (int step = 0; step < 50; ++step) {
    t->Advance(20);
    ULONGLONG played = 0;
    ASSERT_EQ(out->GetPlayedFrames(&played), S_OK);
    ASSERT_GE(played, last) << "positions never go back";
    last = played;
  }
  EXPECT_GE(last, 44100u - 50) << "1 s of audio played";
  EXPECT_LE(last, 44100u);
  ASSERT_EQ(out->Stop(), S_OK);
  ASSERT_EQ(out->Close(), S_OK);
  // The sink holds exactly the played frames, and they are the handed-out samples in order.
  std::vector<int16_t> got = Samples16(DataChunk(sink));
  ASSERT_EQ(got.size(), last * 2);
  for (size_t i = 0; i < got.size(); i += 2) {
    ASSERT_EQ(got[i], src.Sample(long(i / 2))) << "frame " << i / 2;
    ASSERT_EQ(got[i + 1], got[i]);
  }
  // sox agrees: the peak of a 16000 sine in 16-bit is 16000 / 32768.
  std::string stats = Shell("sox '" + sink + "' -n stats");
  auto pos = stats.find("Pk lev dB");
  ASSERT_NE(pos, std::string::npos) << stats;
  double pk = std::stod(stats.substr(pos + 9));
  EXPECT_NEAR(pk, 20 * std::log10(16000.0 / 32768.0), 0.05);
  EXPECT_NE(stats.find("Length s"), std::string::npos);
}

TEST_F(WaveOut2Test, PulledSineReachesTheSinkWholeAndInOrder) {
  Configure("[waveout.0]\nname=Card A\nbackend=wav:" + Path("out.wav") + "\n");
  CWaveAudioOutput2* out = FirstOutput();
  ASSERT_NE(out, nullptr);
  PlaySineAndCheckSink(this, out, Path("out.wav"));
}

TEST_F(WaveOut2Test, TheClassThreadServicesItsOutputs) {
  Configure("[waveout.0]\nname=Card A\nbackend=wav:" + Path("out.wav") + "\n");
  CWaveAudioOutput2* out = FirstOutput(true);
  ASSERT_NE(out, nullptr);
  WAVEFORMATEX f = MakePcm(2, 44100, 16);
  ASSERT_EQ(cls_->Open(&f, nullptr, 0), S_OK);
  ASSERT_EQ(cls_->Start(), S_OK);
  PlaySineAndCheckSink(this, out, Path("out.wav"));
  EXPECT_GT(cls_->ServicePasses(), 10u);
  EXPECT_EQ(cls_->Stop(), S_OK);
}

// Buffers of 512 frames (11.6 ms): the class thread wakes once a buffer, at the device's wake; its
// fallback time-out (11 ms, the period cut to whole milliseconds) used to come first and wake it
// twice a buffer.
TEST_F(WaveOut2Test, TheClassThreadWakesOnceABufferOfAFractionalMillisecondLength) {
  Configure("[waveout.0]\nname=Card A\nbackend=wav:" + Path("out.wav") + "\n");
  CWaveAudioOutput2* out = FirstOutput(true);
  ASSERT_NE(out, nullptr);
  const LONGLONG period = 4 * 512 * 10000000LL / 44100 + 1;
  cls_->SetBufferInfo(period, 4);
  WAVEFORMATEX f = MakePcm(2, 44100, 16);
  ASSERT_EQ(cls_->Open(&f, nullptr, 0), S_OK);
  ASSERT_EQ(cls_->Start(), S_OK);
  PlaySineAndCheckSink(this, out, Path("out.wav"), period);
  EXPECT_GT(cls_->ServicePasses(), 80u);
  EXPECT_LE(cls_->ServicePasses(), 44100u / 512 + 8) << "a pass per buffer";
  EXPECT_EQ(cls_->Stop(), S_OK);
}

TEST_F(WaveOut2Test, TwentyFourBitsOnASixteenAndThirtyTwoBitDeviceOpenAsThirtyTwoBitPcm) {
  Configure("[waveout.0]\nname=Card A\nbits=16,32\nextensible=0\n");
  CWaveAudioOutput2* out = FirstOutput();
  ASSERT_NE(out, nullptr);
  Source src;
  WAVEFORMATEX f = MakePcm(2, 44100, 24);
  LONGLONG latency = 1000000;
  ASSERT_EQ(out->Open(&f, nullptr, nullptr, nullptr, &latency, Source::Callback, ULONGLONG(&src)), S_OK);
  EXPECT_EQ(f.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(f.wBitsPerSample, 32);
  EXPECT_EQ(f.nBlockAlign, 8);
  // 4,410 wanted frames in 4 buffers: 1,102 each, 4,408 in all, written back in 100 ns.
  EXPECT_EQ(latency, 999546);
  DWORD frames = 0;
  EXPECT_EQ(out->GetProperty(27, &frames), S_OK);
  EXPECT_EQ(frames, 1102u);
  EXPECT_EQ(out->Open(&f, nullptr, nullptr, nullptr, &latency, Source::Callback, ULONGLONG(&src)), QK_E_ALLOCATED);
  // A mono 24-bit format is asked as stereo formats only.
  WAVEFORMATEX mono = MakePcm(1, 44100, 24);
  EXPECT_EQ(out->IsFormatSupported(&mono), S_OK);
  ASSERT_EQ(out->Close(), S_OK);
  EXPECT_EQ(out->GetProperty(27, &frames), S_FALSE);
  EXPECT_EQ(frames, 0u);
}

TEST_F(WaveOut2Test, RefusedFormatsAndArgumentsLeaveTheDeviceClosed) {
  Configure("[waveout.0]\nname=Card A\nbits=16\nrates=44100\n");
  CWaveAudioOutput2* out = FirstOutput();
  ASSERT_NE(out, nullptr);
  Source src;
  LONGLONG latency = 1000000;
  WAVEFORMATEX f = MakePcm(2, 48000, 16);
  EXPECT_EQ(out->Open(&f, nullptr, nullptr, nullptr, &latency, Source::Callback, ULONGLONG(&src)),
            QK_E_UNSUPPORTEDMEDIATYPE);
  EXPECT_FALSE(out->IsOpen());
  f = MakePcm(2, 44100, 16);
  void* buffers[2] = {};
  DWORD count = 2;
  EXPECT_EQ(out->Open(&f, buffers, nullptr, &count, &latency, Source::Callback, ULONGLONG(&src)), E_INVALIDARG);
  EXPECT_EQ(out->Open(&f, nullptr, nullptr, nullptr, nullptr, Source::Callback, ULONGLONG(&src)), E_INVALIDARG);
  EXPECT_FALSE(out->IsOpen());
  EXPECT_EQ(out->Start(0), QK_E_NOTENABLED);
}

TEST_F(WaveOut2Test, BiasMovesThePositionBackNeverBelowZeroAndARefusedCloseKeepsTheDevice) {
  Configure("[waveout.0]\nname=Card A\n");
  CWaveAudioOutput2* out = FirstOutput();
  ASSERT_NE(out, nullptr);
  Source src;
  WAVEFORMATEX f = MakePcm(2, 44100, 16);
  LONGLONG latency = 1000000;
  ASSERT_EQ(out->Open(&f, nullptr, nullptr, nullptr, &latency, Source::Callback, ULONGLONG(&src)), S_OK);
  ASSERT_EQ(out->Cue(), S_OK);
  ASSERT_EQ(out->Start(0), S_OK);
  Advance(50);
  ULONGLONG before = 0;
  out->GetPlayedFrames(&before);
  ASSERT_GT(before, 0u);
  // -64 x 512 bytes = 8,192 frames back. A reported position never goes back, so the bias shows
  // from the next start on.
  DWORD bias = DWORD(-64);
  ASSERT_EQ(out->SetProperty(65, &bias), S_OK);
  ASSERT_EQ(out->Stop(), S_OK);
  ASSERT_EQ(out->Cue(), S_OK);
  ASSERT_EQ(out->Start(0), S_OK);
  Advance(100);
  ULONGLONG early = 0;
  out->GetPlayedFrames(&early);
  EXPECT_EQ(early, 0u) << "4,410 frames played less 8,192 is below 0";
  Advance(400);
  ULONGLONG later = 0;
  out->GetPlayedFrames(&later);
  EXPECT_NEAR(double(later), 22050.0 - 8192.0, 45.0);
  src.refuseClose = true;
  EXPECT_EQ(out->Close(), S_OK);
  EXPECT_TRUE(out->IsOpen());
  src.refuseClose = false;
  EXPECT_EQ(out->Close(), S_OK);
  EXPECT_FALSE(out->IsOpen());
}

}  // namespace

namespace {

TEST_F(WaveOut2Test, OpensAlsasNullDeviceWhenTheLibraryHasIt) {
  // ALSA runs on real time; its "null" PCM needs no card.
  ASSERT_TRUE(QkPlat_SetClockMode("real"));
  std::ofstream(Path("mm.ini"), std::ios::binary) << "[waveout.0]\nname=ALSA Null\nbackend=alsa:null\n";
  std::u16string path = Wide(Path("mm.ini"));
  WCHAR error[256] = {};
  if (QkPlat_MmLoadConfig(path.c_str(), error, 256) != MMSYSERR_NOERROR)
    GTEST_SKIP() << "ALSA's null device is not available here: " << Utf8(error);
  CWaveAudioOutput2* out = FirstOutput();
  ASSERT_NE(out, nullptr);
  Source src;
  WAVEFORMATEX f = MakePcm(2, 48000, 16);
  LONGLONG latency = 1000000;
  HRESULT hr = out->Open(&f, nullptr, nullptr, nullptr, &latency, Source::Callback, ULONGLONG(&src));
  if (FAILED(hr)) GTEST_SKIP() << "ALSA's null PCM does not open here (0x" << std::hex << hr << ")";
  ASSERT_EQ(out->Cue(), S_OK);
  ASSERT_EQ(out->Start(0), S_OK);
  ULONGLONG last = 0;
  // Until a quarter second has played (bounded by 200 rounds, not by a time).
  for (int i = 0; i < 200 && last < 12000; ++i) {
    Sleep(10);
    ULONGLONG played = 0;
    ASSERT_EQ(out->GetPlayedFrames(&played), S_OK);
    ASSERT_GE(played, last);
    last = played;
  }
  EXPECT_GE(last, 12000u);
  EXPECT_GT(src.fills.load(), 2);
  ASSERT_EQ(out->Stop(), S_OK);
  ASSERT_EQ(out->Close(), S_OK);
  QkPlat_SetClockMode("virtual");
}

}  // namespace

namespace {

TEST_F(WaveOut2Test, KeptPrerollBuffersPlayOnADeviceWithItsOwnThread) {
  // With property 64 the cued buffers are kept until Start; the device's own thread writes them
  // then (and playback goes on), instead of waiting for a driver event that never comes.
  Configure("[waveout.0]\nname=Card A\nbackend=wav:" + Path("out.wav") + "\n");
  CWaveAudioOutput2* out = FirstOutput();
  ASSERT_NE(out, nullptr);
  DWORD keep = 1;
  ASSERT_EQ(out->SetProperty(64, &keep), S_OK);
  Source src;
  WAVEFORMATEX f = MakePcm(2, 44100, 16);
  LONGLONG latency = 1000000;
  ASSERT_EQ(out->Open(&f, nullptr, nullptr, nullptr, &latency, Source::Callback, ULONGLONG(&src)), S_OK);
  ASSERT_EQ(out->Cue(), S_OK);
  Advance(50);
  ULONGLONG played = 0;
  out->GetPlayedFrames(&played);
  EXPECT_EQ(played, 0u) << "nothing plays before Start";
  ASSERT_EQ(out->Start(0), S_OK);
  Advance(500);
  out->GetPlayedFrames(&played);
  EXPECT_NEAR(double(played), 22050.0, 45.0);
  ASSERT_EQ(out->Stop(), S_OK);
  ASSERT_EQ(out->Close(), S_OK);
  std::vector<int16_t> got = Samples16(DataChunk(Path("out.wav")));
  ASSERT_EQ(got.size(), played * 2);
  for (size_t i = 0; i < got.size(); i += 2) ASSERT_EQ(got[i], src.Sample(long(i / 2))) << "frame " << i / 2;
}

TEST_F(WaveOut2Test, AnOwnerThatDeliversInSmallPiecesStillFillsWholeBuffers) {
  Configure("[waveout.0]\nname=Card A\n");
  CWaveAudioOutput2* out = FirstOutput();
  ASSERT_NE(out, nullptr);
  struct Small : Source {
    static LONGLONG Callback(IUnknown* d, DWORD m, ULONGLONG ctx, DWORD i, void* data, DWORD asked, DWORD room,
                             ULONGLONG r) {
      return Source::Callback(d, m, ctx, i, data, asked < 100 ? asked : 100, room, r);
    }
  } src;
  WAVEFORMATEX f = MakePcm(2, 44100, 16);
  LONGLONG latency = 1000000;
  ASSERT_EQ(out->Open(&f, nullptr, nullptr, nullptr, &latency, Small::Callback, ULONGLONG(&src)), S_OK);
  ASSERT_EQ(out->Cue(), S_OK);
  ASSERT_EQ(out->Start(0), S_OK);
  Advance(1000);
  ASSERT_EQ(out->Stop(), S_OK);
  ASSERT_EQ(out->Close(), S_OK);
  QKPLAT_WAVESTATS stats{};
  stats.cbSize = sizeof stats;
  ASSERT_EQ(QkPlat_WaveGetStats(FALSE, 0, &stats), MMSYSERR_NOERROR);
  EXPECT_EQ(stats.underruns, 0u) << "each 1,102-frame buffer was asked for in pieces until full";
  EXPECT_GE(src.frames.load(), 44100);
}

}  // namespace
