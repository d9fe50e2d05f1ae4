// Control calls while the devices play: the wave class's thread runs the mixer's periods (holding
// the mixer lock from the begin to the end of each) while the control thread changes the loop
// records, locates and reads the position.
#include "devices_fixture.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

#include <atomic>
#include <thread>

using namespace devtest;

namespace {

LONG CtlSilentHost(void*, IQKMixerIn*, DWORD message, const WAVEFORMATEX* format, void* buffer, LONGLONG, DWORD frames,
                   double, DWORD, DWORD, tQKDEVTIMEINFO*) {
  if (message != 26) return -2;
  std::memset(buffer, 0, static_cast<SIZE_T>(frames) * format->nBlockAlign);
  return static_cast<LONG>(frames);
}

// A stereo mixer over the wave class, playing into the null device; in class-thread mode the
// class's thread serves the device, else the device's own thread.
class ControlDuringPlayTest : public DevicesTest {
 protected:
  void Play(bool classThread = true) {
    Configure("[waveout.0]\nname=Sink\nbackend=null\n");
    cls_ = MakeClass(CreateWaveClassicDriverClass);
    ASSERT_NE(cls_, nullptr);
    cls_->SetClassThreadMode(classThread);
    mixer_ = CQKMixer::CQKMixerShared(nullptr, cls_);
    ASSERT_EQ(mixer_->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf_)), S_OK);
    ASSERT_EQ(mixer_->Init(MIXERTYPE_STEREO, 2, 0), S_OK);
    WAVEFORMATEX flt = MakePcm(2, 48000, 32);
    flt.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    const WAVEFORMATEX pcm = MakePcm(2, 48000, 16);
    ASSERT_EQ(itf_->SetFormats(&flt, &pcm), S_OK);
    ASSERT_EQ(itf_->SetBufferInfo(4 * 512 * 10000000LL / 48000 + 1, 4), S_OK);
    mixer_->RenderHooks().host = &CtlSilentHost;
    ASSERT_EQ(itf_->GetBusByIndex(&master_, BUSTYPE_MASTER, 0), S_OK);
    ASSERT_EQ(master_->Prepare(&flt, 0), S_OK);
    ASSERT_EQ(mixer_->ConnectDevices(), S_OK);
    ASSERT_EQ(itf_->EnterTransportMode(), S_OK);
    itf_->SetProcessingEnabled(1);
    ASSERT_EQ(itf_->CuePlay(0, 1), S_OK);
    ASSERT_EQ(itf_->StartPlay(0, 1), S_OK);
  }
  void TearDown() override {
    if (itf_) {
      EXPECT_EQ(itf_->StopPlay(), S_OK);
      EXPECT_EQ(itf_->LeaveTransportMode(), S_OK);
      mixer_->DisconnectDevices();
      master_->Release();
      EXPECT_EQ(itf_->Release(), 0u);
    }
    if (cls_) cls_->Release();
    DevicesTest::TearDown();
  }
  CWaveAudioClass* cls_ = nullptr;
  CQKMixer* mixer_ = nullptr;
  IQKMixer* itf_ = nullptr;
  IQKMixerIn* master_ = nullptr;
};

// The record range a control thread sets while playing is pending until the next period makes it
// the live one; sets and locates race with the periods that take it over.
TEST_F(ControlDuringPlayTest, RecordRangesSetWhilePlayingBecomeLiveAtThePeriod) {
  Play();
  _tag_looppoint last{};
  for (int i = 0; i < 120; ++i) {
    _tag_looppoint r{};
    r.rtStart = 10000000LL * (i % 3);
    r.rtLength = 20000000LL + 10000LL * i;
    r.bEnabled = 1;
    if (i % 2 == 0) {
      itf_->LocatePlay(0, -1, 1, &r);
    } else {
      ASSERT_EQ(itf_->SetRecordRange(-1, 1, &r), S_OK);
    }
    last = r;
    if (i % 10 == 0) Advance(10);
  }
  Advance(20);
  _tag_looppoint live{};
  ASSERT_EQ(itf_->GetRecordRange(&live), S_OK);
  EXPECT_EQ(live.rtStart, last.rtStart);
  EXPECT_EQ(live.rtLength, last.rtLength);
  EXPECT_EQ(live.llStartFrames, last.rtStart * 48000 / 10000000);
  EXPECT_EQ(live.bEnabled, 1u);
}

// Position reads on the control thread while the play length and the record range change: the
// position stays inside the range and below the length.
TEST_F(ControlDuringPlayTest, PositionReadsWhileTheLengthAndRangeChange) {
  Play();
  for (int i = 0; i < 120; ++i) {
    _tag_looppoint r{};
    r.rtStart = 0;
    r.rtLength = 10000000LL + 10000LL * (i % 5);
    r.bEnabled = 1;
    ASSERT_EQ(itf_->SetRecordRange(-1, 1, &r), S_OK);
    ASSERT_EQ(itf_->SetPlayLength(30000000LL + 10000LL * i), S_OK);
    LONGLONG p = -1;
    DWORD flag = 0;
    ASSERT_EQ(itf_->GetClockPosition(&p, &flag), S_OK);
    EXPECT_GE(p, 0);
    EXPECT_LE(p, 30000000LL + 10000LL * i);
    if (i % 10 == 0) Advance(10);
  }
}

// Level reads on an interface thread while the meter settings change: the render thread takes the
// new settings over as it writes the next levels (here the first ones after the devices reopen,
// which the device's thread renders at once).
TEST_F(ControlDuringPlayTest, LevelReadsWhileTheMeterSettingsChange) {
  Play(false);
  master_->EnableRmsMeters(1, 3);
  for (int k = 0; k < 12; ++k) {
    ASSERT_EQ(itf_->SetMeterMode(static_cast<DWORD>(k % 3)), S_OK);
    ASSERT_EQ(itf_->SetTrueRms(static_cast<DWORD>(k / 3 & 1)), S_OK);
    // A new buffer size reopens the devices, which start playing again at once.
    ASSERT_EQ(itf_->SetBufferInfo((k % 2 ? 4 * 256 : 4 * 512) * 10000000LL / 48000 + 1, 4), S_OK);
    for (int i = 0; i < 20; ++i) {
      float levels[2] = {-1.0f, -1.0f};
      const HRESULT hr = master_->GetRmsLevels(10000LL * i, levels, 3);
      EXPECT_TRUE(SUCCEEDED(hr) || hr == E_NOTIMPL) << std::hex << hr;
      EXPECT_EQ(levels[0], 0.0f);  // the host plays silence
    }
    Advance(10);
  }
}

// Rate changes while playing: the periods read the play rate as they go.
TEST_F(ControlDuringPlayTest, RateChangesWhilePlaying) {
  Play();
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(itf_->SetRate(i % 2 ? 0.5 : 1.0, 0), S_OK);
    if (i % 4 == 0) Advance(10);
  }
  EXPECT_EQ(mixer_->PlayRate(), 0.5);
}

// A display reading the record range on another thread while ranges set while playing become live
// at the periods: it sees whole ranges, one set or another.
TEST_F(ControlDuringPlayTest, RecordRangeReadsWhileThePeriodsTakeNewOnesOver) {
  Play();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread display([&] {
    while (!done.load()) {
      _tag_looppoint shown{};
      if (itf_->GetRecordRange(&shown) == S_OK && shown.bEnabled &&
          shown.llLengthFrames != shown.rtLength * 48000 / 10000000)
        ++torn;
    }
  });
  for (int i = 0; i < 60; ++i) {
    _tag_looppoint r{};
    r.rtStart = 0;
    r.rtLength = 10000000LL * (1 + i % 3);
    r.bEnabled = 1;
    ASSERT_EQ(itf_->SetRecordRange(-1, 1, &r), S_OK);
    Advance(10);
  }
  done = true;
  display.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
