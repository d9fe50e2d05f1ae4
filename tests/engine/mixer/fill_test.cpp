// The device fill and transport control: device buffers filled from the bus chain (a host render
// stub writing a ramp), silence while stopped or relocating, the held frame and its fades, the
// stretch at half rate, the bound on a failing chain, the host-input mix of a wide format, the
// transport run's mode bits, the position clock, and a device thread filling while a control
// thread drives the transport.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "audio/formats/qkaudiocopy.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "fake_devices.h"

namespace {

constexpr DWORD kFrames = 512;

int16_t FillRamp(LONGLONG frame) { return static_cast<int16_t>(frame % 16000); }

// The render stub: every render message of the output (26) and of the preview bus (29) gets a ramp
// of its position, on both channels, in the bus's format.
struct FillRampHost {
  std::atomic<int> calls{0};
  std::atomic<DWORD> lastFrames{0};
  static LONG Render(void* context, IQKMixerIn*, DWORD message, const WAVEFORMATEX* format, void* buffer,
                     LONGLONG position, DWORD frames, double, DWORD, DWORD, tQKDEVTIMEINFO*) {
    auto* self = static_cast<FillRampHost*>(context);
    if (message != 26 && message != 29) return QKRENDER_NO_AUDIO;
    ++self->calls;
    self->lastFrames = frames;
    std::vector<int16_t> ramp(static_cast<size_t>(frames) * format->nChannels);
    for (DWORD i = 0; i < frames; ++i)
      for (WORD c = 0; c < format->nChannels; ++c) ramp[i * format->nChannels + c] = FillRamp(position + i);
    WAVEFORMATEX pcm = *format;
    pcm.wFormatTag = WAVE_FORMAT_PCM;
    pcm.wBitsPerSample = 16;
    pcm.nBlockAlign = static_cast<WORD>(2 * format->nChannels);
    pcm.nAvgBytesPerSec = pcm.nBlockAlign * pcm.nSamplesPerSec;
    QkAudio_Copy(format, buffer, &pcm, ramp.data(), static_cast<LONG>(frames), 1.0f);
    return static_cast<LONG>(frames);
  }
};

struct FillHostLog {
  std::vector<DWORD> messages;
  LONGLONG hostInputAnswer = 0;
  static LONGLONG Callback(_tmixercb*, DWORD message, ULONGLONG context, DWORD, void*, DWORD, void*, DWORD) {
    auto* self = reinterpret_cast<FillHostLog*>(context);
    if (message == MIXERCB_BUS_POSITION) return 0;  // device-thread chatter
    self->messages.push_back(message);
    return message == MIXERCB_HOST_INPUT ? self->hostInputAnswer : 0;
  }
};

WAVEFORMATEX FillPcm16(WORD channels, DWORD rate) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = static_cast<WORD>(2 * channels);
  f.nAvgBytesPerSec = f.nBlockAlign * rate;
  return f;
}

WAVEFORMATEX FillFloat32(WORD channels, DWORD rate) {
  WAVEFORMATEX f = FillPcm16(channels, rate);
  f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  f.wBitsPerSample = 32;
  f.nBlockAlign = static_cast<WORD>(4 * channels);
  f.nAvgBytesPerSec = f.nBlockAlign * rate;
  return f;
}

// One mixer over a fake class with one output whose buffers are 512 frames; the test thread plays
// the device (Pull) unless a test starts the class's period thread.
class FillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), S_OK);
    rate = 48000;
    const WAVEFORMATEX mix = FillFloat32(2, rate), dev = FillPcm16(2, rate);
    ASSERT_EQ(itf->SetFormats(&mix, &dev), S_OK);
    mixer->SetBufferLayout((static_cast<LONGLONG>(kFrames) * 10000000 + rate - 1) / rate, 1);
    mixer->RenderHooks().host = &FillRampHost::Render;
    mixer->RenderHooks().hostContext = &stub;
    mixer->SetHostCallback(&FillHostLog::Callback, reinterpret_cast<ULONGLONG>(&log));
    IQKMixerIn* b = nullptr;
    ASSERT_EQ(itf->GetBusByIndex(&b, BUSTYPE_HARDWARE, 0), S_OK);
    hw = static_cast<CQKMixerIn*>(b);
    b->Release();
  }
  void TearDown() override {
    if (itf) {
      EXPECT_EQ(itf->Release(), 0u);
    }
  }
  void Open() {
    // The master and the preview bus route to the output: preparing them prepares it.
    const WAVEFORMATEX mix = FillFloat32(2, rate);
    IQKMixerIn* b = nullptr;
    ASSERT_EQ(itf->GetBusByIndex(&b, BUSTYPE_MASTER, 0), S_OK);
    ASSERT_EQ(b->Prepare(&mix, 0), S_OK);
    b->Release();
    ASSERT_EQ(mixer->PreviewBus()->Prepare(&mix, 0), S_OK);
    ASSERT_EQ(itf->EnterTransportMode(), S_OK);
    cls.Stop();  // the test plays the device's thread
    ASSERT_EQ(cls.outs[0]->frames, kFrames);
    ASSERT_EQ(hw->GetBlockSize(), kFrames);
    itf->SetProcessingEnabled(1);
  }
  // One buffer request of the device; its samples (left channel).
  std::vector<int16_t> Pull() {
    FakeAudioOut* out = cls.outs[0];
    out->Period(0);
    std::vector<int16_t> left(out->frames);
    const auto* s = reinterpret_cast<const int16_t*>(out->buffer.data());
    for (DWORD i = 0; i < out->frames; ++i) left[i] = s[2 * i];
    return left;
  }
  static bool Silent(const std::vector<int16_t>& v) {
    for (int16_t s : v)
      if (s) return false;
    return true;
  }
  static bool IsRamp(const std::vector<int16_t>& v, LONGLONG from) {
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] != FillRamp(from + static_cast<LONGLONG>(i))) return false;
    return true;
  }
  DWORD Mode() { return mixer->State().mode.load(); }

  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  CQKMixerIn* hw = nullptr;
  FillRampHost stub;
  FillHostLog log;
  DWORD rate = 0;
};

// The main playback renders the chain into the device's int16 buffers: the ramp, buffer after
// buffer; relocating and stopped give silence.
TEST_F(FillTest, MainPlaybackFillsTheRampAndSilenceOtherwise) {
  Open();
  const LONGLONG filled = hw->FillPosition();  // the class's thread may have run a period
  EXPECT_TRUE(Silent(Pull()));  // open, not playing
  ASSERT_EQ(itf->CuePlay(0, 1), S_OK);
  ASSERT_EQ(itf->StartPlay(0, 1), S_OK);
  ASSERT_EQ(itf->IsPlaying(), S_OK);
  EXPECT_TRUE(IsRamp(Pull(), 0));
  EXPECT_TRUE(IsRamp(Pull(), kFrames));
  mixer->State().mode.fetch_or(QKMODE_RELOCATING);
  EXPECT_TRUE(Silent(Pull()));
  mixer->State().mode.fetch_and(~QKMODE_RELOCATING);
  EXPECT_TRUE(IsRamp(Pull(), 2 * kFrames));
  itf->SetProcessingEnabled(0);
  EXPECT_TRUE(Silent(Pull()));
  itf->SetProcessingEnabled(1);
  EXPECT_EQ(itf->StopPlay(), S_OK);
  EXPECT_TRUE(Silent(Pull()));
  EXPECT_EQ(hw->FillPosition() - filled, 7 * 512);
}

// The monitor fill keeps the bus's monitor ring: its position goes round the mix block and the
// pending count falls by every block delivered; a bus that is not armed delivers nothing and
// leaves both.
TEST_F(FillTest, MonitorBlocksMoveTheMonitorRing) {
  Open();
  std::vector<int16_t> buf(2 * kFrames);
  EXPECT_EQ(mixer->RenderMonitorBlock(hw, 0, buf.data(), 100, 0, nullptr), 0u) << "not armed";
  EXPECT_EQ(hw->m_monitorRingPos, 0u);
  EXPECT_EQ(hw->m_monitorPending, 0);
  ASSERT_EQ(hw->Arm(0), S_OK);
  EXPECT_EQ(mixer->RenderMonitorBlock(hw, 0, buf.data(), 100, 0, nullptr), 100u);
  EXPECT_EQ(hw->m_monitorRingPos, 100u);
  EXPECT_EQ(mixer->RenderMonitorBlock(hw, 0, buf.data(), kFrames - 100, 0, nullptr), DWORD(kFrames - 100));
  EXPECT_EQ(hw->m_monitorRingPos, 0u) << "back to the start after a whole block";
  EXPECT_EQ(mixer->RenderMonitorBlock(hw, 0, nullptr, 2 * kFrames + 30, 0, nullptr), DWORD(2 * kFrames + 30));
  EXPECT_EQ(hw->m_monitorRingPos, 30u);
  EXPECT_EQ(hw->m_monitorPending, -LONGLONG(3 * kFrames + 30));
  ASSERT_EQ(hw->Disarm(0), S_OK);
}

// A device that asks for buffers as soon as a start starts it gets the first buffers of the run,
// not silence: the running bit follows only after the other busses and ports started, and
// silence queued in between would play as a gap after the pre-roll. The main playback and the
// transport run (which plays the preview bus, from frame 1000 here).
TEST_F(FillTest, ADeviceStartedByAStartGetsTheRampAtOnce) {
  Open();
  struct Early {
    FakeAudioOut* out;
    std::vector<int16_t> first;
  } early{cls.outs[0], {}};
  cls.outs[0]->onStartContext = &early;
  cls.outs[0]->onStart = [](void* p) {  // the first request answered inside the device's start
    auto* e = static_cast<Early*>(p);
    if (!e->first.empty()) return;
    e->out->Period(0);
    const auto* s = reinterpret_cast<const int16_t*>(e->out->buffer.data());
    for (DWORD i = 0; i < e->out->frames; ++i) e->first.push_back(s[2 * i]);
  };
  ASSERT_EQ(itf->CuePlay(0, 1), S_OK);
  ASSERT_EQ(itf->StartPlay(0, 1), S_OK);
  ASSERT_FALSE(early.first.empty());
  EXPECT_TRUE(IsRamp(early.first, 0));
  EXPECT_TRUE(IsRamp(Pull(), kFrames));
  EXPECT_EQ(itf->StopPlay(), S_OK);
  hw->StopDevice();

  early.first.clear();
  const LONGLONG at = 1000 * 10000000LL / rate;
  ASSERT_EQ(itf->CueTransport(at), S_OK);
  ASSERT_EQ(itf->StartTransport(at), S_OK);
  ASSERT_FALSE(early.first.empty());
  EXPECT_TRUE(IsRamp(early.first, 1000));
  EXPECT_TRUE(IsRamp(Pull(), 1000 + kFrames));
  EXPECT_EQ(itf->StopTransport(), S_OK);
  cls.outs[0]->onStart = nullptr;
}

// The transport run plays the preview bus the output carries, from the cue position; a stop gives
// silence and the mode bits follow cue -> run -> stopped; a second start does nothing.
TEST_F(FillTest, TransportRunPlaysThePreviewBus) {
  Open();
  ASSERT_TRUE(hw->PreviewFlag());
  const LONGLONG at = 1000 * 10000000LL / rate;  // frame 1000
  ASSERT_EQ(itf->CueTransport(at), S_OK);
  EXPECT_NE(Mode() & 0x80000u, 0u);  // cued
  EXPECT_EQ(Mode() & QKMODE_CUEING, 0u);
  ASSERT_EQ(itf->StartTransport(at), S_OK);
  EXPECT_EQ(Mode() & (0x80000u | 0x400000u), 0u);
  EXPECT_NE(Mode() & QKMODE_TRANSPORT_RUNNING, 0u);
  EXPECT_EQ(itf->StartTransport(at), S_OK);  // not cued: nothing happens
  EXPECT_TRUE(IsRamp(Pull(), 1000));
  EXPECT_TRUE(IsRamp(Pull(), 1000 + kFrames));
  log.messages.clear();
  EXPECT_EQ(itf->StopTransport(), S_OK);
  EXPECT_EQ(Mode() & (QKMODE_TRANSPORT_RUNNING | 0x1000000u), 0u);
  EXPECT_EQ(mixer->State().run.load() & QKRUN_PROCESSING, QKRUN_PROCESSING);
  EXPECT_EQ(log.messages, std::vector<DWORD>{MIXERCB_TRANSPORT_STOPPED});
  EXPECT_TRUE(Silent(Pull()));

  // A relocate while running starts again at the new place; its loop length is raised to 1 ms in
  // the caller's record.
  ASSERT_EQ(itf->CueTransport(0), S_OK);
  ASSERT_EQ(itf->StartTransport(0), S_OK);
  EXPECT_TRUE(IsRamp(Pull(), 0));
  _tag_looppoint loop{};
  loop.rtStart = -1;
  loop.rtLength = 5000;
  loop.bEnabled = 0;
  log.messages.clear();
  ASSERT_EQ(itf->RelocateTransport(at, -1, &loop), S_OK);
  EXPECT_EQ(loop.rtLength, 10000);
  EXPECT_EQ(log.messages, std::vector<DWORD>{MIXERCB_TRANSPORT_RELOCATED});
  EXPECT_EQ(Mode() & QKMODE_RELOCATING, 0u);
  EXPECT_TRUE(IsRamp(Pull(), 1000));
  EXPECT_EQ(itf->StopTransport(), S_OK);
}

// A transport cue beyond 2^32 frames keeps the whole position (a 32-bit frame value would put the
// preview at the wrong place after about 27 hours at 44.1 kHz).
TEST_F(FillTest, TransportCueKeepsWholeFramePositions) {
  Open();
  const LONGLONG frames = (1LL << 32) + 7;
  ASSERT_EQ(itf->CueTransport(static_cast<LONGLONG>(static_cast<double>(frames) * 1e7 / rate)), S_OK);
  EXPECT_EQ(hw->m_previewPos[0], frames);
  EXPECT_EQ(hw->m_previewPos[3], frames);
  EXPECT_EQ(itf->StopTransport(), S_OK);
}

// A cue the device refuses is returned, and leaves neither the cue-in-progress bit nor device
// processing off behind it.
TEST_F(FillTest, FailedTransportCueLeavesProcessingOn) {
  Open();
  itf->StopPlay();
  cls.outs[0]->cueAnswer = E_FAIL;
  hw->StopDevice();  // the device is cued again by the transport cue
  EXPECT_EQ(itf->CueTransport(0), E_FAIL);
  EXPECT_EQ(Mode() & (QKMODE_CUEING | 0x80000u), 0u);
  EXPECT_EQ(mixer->State().run.load() & QKRUN_PROCESSING, QKRUN_PROCESSING);
  cls.outs[0]->cueAnswer = S_OK;
}

// Operation 113 with the devices kept open leaves them open, clears transport mode and tells the
// host; the main playback is offered to the devices only while they are open.
TEST_F(FillTest, TransportModeWithMIDIAndClosedDevices) {
  EXPECT_EQ(itf->CuePlay(0, 1), S_OK);  // nothing open: nothing to do
  EXPECT_EQ(itf->StartMIDIPreview(0), S_FALSE);
  EXPECT_EQ(itf->CueMIDIPreview(0), S_FALSE);
  EXPECT_EQ(itf->RelocateMIDIPreview(0, -1, nullptr), S_FALSE);
  EXPECT_EQ(itf->StopMIDIPreview(), S_OK);
  EXPECT_EQ(itf->EnterTransportModeWithMIDI(), S_OK);
  EXPECT_EQ(itf->AreAudioDevicesOpen(), S_OK);
  mixer->SetOptionBits(QKOPT_KEEP_AUDIO_OPEN, true);
  log.messages.clear();
  EXPECT_EQ(itf->LeaveTransportModeWithMIDI(), S_OK);
  EXPECT_EQ(itf->AreAudioDevicesOpen(), S_OK);
  EXPECT_EQ(Mode() & QKMODE_TRANSPORT, 0u);
  EXPECT_EQ(log.messages, std::vector<DWORD>{MIXERCB_TRANSPORT_MODE_LEFT});
  mixer->SetOptionBits(QKOPT_KEEP_AUDIO_OPEN, false);
  EXPECT_EQ(itf->LeaveTransportModeWithMIDI(), S_OK);
  EXPECT_EQ(itf->AreAudioDevicesOpen(), S_FALSE);
}

// A start that fails (the output's device refuses its cue) takes its starting bit back and turns
// processing on again where input monitoring had it on.
TEST_F(FillTest, AFailedStartLeavesProcessingOn) {
  Open();
  mixer->State().mode.fetch_or(QKMODE_MONITORING);
  cls.outs[0]->cueAnswer = S_FALSE;  // cued without the device: the start cues it again
  ASSERT_EQ(mixer->CueDevices(0, 1, nullptr), S_OK);
  cls.outs[0]->cueAnswer = E_FAIL;
  EXPECT_EQ(mixer->StartRunning(0, 1, nullptr), E_FAIL);
  EXPECT_EQ(Mode() & QKMODE_STARTING, 0u);
  EXPECT_NE(mixer->State().run.load() & QKRUN_PROCESSING, 0u);
  cls.outs[0]->cueAnswer = S_OK;
  mixer->State().mode.fetch_and(~QKMODE_MONITORING);
}

// Rates: 0.0 holds the last frame (repeated at full level in a short block, faded over 64 frames
// in a longer one, then silence); 0.0 -> 1.0 ramps the first 64 frames up from 0; 0.5 takes half
// the block's frames from the chain and stretches them over the block.
TEST_F(FillTest, HeldFrameFadesAndRateChanges) {
  Open();
  ASSERT_EQ(itf->CuePlay(0, 1), S_OK);
  ASSERT_EQ(itf->StartPlay(0, 1), S_OK);
  std::vector<int16_t> buf(2 * kFrames);
  auto block = [&](DWORD n) {
    std::fill(buf.begin(), buf.end(), int16_t(-1));
    mixer->RenderHardwareBusBlock(hw, 0, buf.data(), n, 0, 0, nullptr);
    std::vector<int16_t> left(n);
    for (DWORD i = 0; i < n; ++i) left[i] = buf[2 * i];
    return left;
  };
  EXPECT_TRUE(IsRamp(block(100), 0));
  EXPECT_TRUE(IsRamp(block(100), 100));
  // The chain rendered 512 frames; a rate change is taken once they are played out.
  block(200);
  block(112);
  const int16_t held = FillRamp(511);
  ASSERT_EQ(hw->SetRateEx(0.0, 0), S_OK);
  EXPECT_EQ(block(40), std::vector<int16_t>(40, held));
  std::vector<int16_t> faded = block(100);
  for (DWORD i = 0; i < 64; ++i) EXPECT_NEAR(faded[i], held * (63.0 - i) / 64.0, 1.0) << i;
  EXPECT_EQ(std::vector<int16_t>(faded.begin() + 64, faded.end()), std::vector<int16_t>(36, 0));
  EXPECT_TRUE(Silent(block(50)));

  ASSERT_EQ(hw->SetRateEx(1.0, 0), S_OK);
  const LONGLONG from = hw->SourcePosition();
  std::vector<int16_t> in = block(100);
  for (DWORD i = 0; i < 100; ++i) {
    const double full = FillRamp(from + i);
    EXPECT_NEAR(in[i], i < 64 ? full * i / 64.0 : full, 1.0) << i;
  }
  block(200);
  block(212);

  ASSERT_EQ(hw->SetRateEx(0.5, 0), S_OK);
  const LONGLONG start = hw->SourcePosition();
  std::vector<int16_t> half = block(200);
  EXPECT_NEAR(static_cast<double>(hw->SourcePosition() - start), 100.0, 1.0);  // half the block
  // Each source frame plays twice, going on from the last frame played: the output climbs by half
  // a step per frame.
  EXPECT_NEAR(half[0], FillRamp(start - 1), 1.0);
  for (DWORD i = 1; i < 200; ++i) EXPECT_NEAR(half[i] - half[i - 1], 0.5, 0.5) << i;
  EXPECT_NEAR(half[199] - half[0], 99.5, 1.0);
  itf->StopPlay();
}

// With the position clock enabled, one open device and a stereo mixer, a 512-frame buffer is
// filled in four blocks of 128 frames.
TEST_F(FillTest, PositionClockBlocks) {
  Open();
  ASSERT_EQ(itf->SetPositionClock(1, 0), S_OK);
  EXPECT_EQ(itf->IsPositionClockEnabled(), S_OK);
  ASSERT_EQ(itf->CuePlay(0, 1), S_OK);
  ASSERT_EQ(itf->StartPlay(0, 1), S_OK);
  stub.calls = 0;
  EXPECT_TRUE(IsRamp(Pull(), 0));
  EXPECT_EQ(stub.calls.load(), 4);
  EXPECT_EQ(stub.lastFrames.load(), 128u);
  itf->StopPlay();
  EXPECT_EQ(itf->SetPositionClock(0, 0), S_OK);
  EXPECT_EQ(itf->IsPositionClockEnabled(), S_FALSE);
}

std::atomic<DWORD> g_fillMs{1000};
DWORD FillTestMs() { return g_fillMs.load(); }

// Operation 107: the first call anchors, a count of 0 changes nothing, estimates are clamped to
// the maximum rate and to at least 0.01.
TEST_F(FillTest, PositionClockEstimates) {
  mixer->SetMillisecondClock(&FillTestMs);
  EXPECT_EQ(itf->AdvancePositionClock(0, 10, 4.0), S_FALSE);  // not enabled
  ASSERT_EQ(itf->SetPositionClock(1, 1), S_OK);
  g_fillMs = 1000;
  EXPECT_EQ(itf->AdvancePositionClock(0, 10, 4.0), S_OK);  // anchors only
  EXPECT_EQ(mixer->PositionClockState().lastAdvance, 1000u);
  EXPECT_EQ(mixer->PositionClockState().estimatedRate, 0.0);
  g_fillMs = 1100;
  EXPECT_EQ(itf->AdvancePositionClock(0, 0, 4.0), S_FALSE);
  EXPECT_EQ(mixer->PositionClockState().lastAdvance, 1000u);
  // 7.5 x the mix rate over 100 ms: clamped to 4.0.
  EXPECT_EQ(itf->AdvancePositionClock(0, static_cast<LONG>(rate * 75 / 100), 4.0), S_OK);
  EXPECT_DOUBLE_EQ(mixer->PositionClockState().estimatedRate, 4.0);
  ASSERT_EQ(itf->SetPositionClock(1, 1), S_OK);
  itf->AdvancePositionClock(0, 1, 4.0);
  g_fillMs = 2100;
  // 0.004 x the mix rate over a second: raised to 0.01.
  EXPECT_EQ(itf->AdvancePositionClock(0, static_cast<LONG>(rate * 4 / 1000), 4.0), S_OK);
  EXPECT_DOUBLE_EQ(mixer->PositionClockState().estimatedRate, 0.01);
  mixer->SetMillisecondClock(nullptr);
}

// A hardware bus whose chain render always fails (and otherwise renders silence), for the bound
// on failing renders and the host-input mix.
class FillStubBus : public CQKMixerIn {
 public:
  FillStubBus(CQKMixer* m) : CQKMixerIn(m, 77) {}
  std::atomic<int> renders{0};
  HRESULT answer = E_FAIL;
  STDMETHOD(Render)(void* dst, DWORD, LONGLONG, DWORD frames, DWORD, DWORD, double, void*, DWORD, _tag_looppoint*,
                    tQKDEVTIMEINFO*) override {
    ++renders;
    if (SUCCEEDED(answer)) std::memset(dst, 0, static_cast<size_t>(frames) * m_format.nBlockAlign);
    return answer;
  }
};

// A chain render that keeps failing ends the block in silence after a few passes and is reported
// once (it used to hold the device thread in the block for good).
TEST_F(FillTest, FailingChainRenderIsBounded) {
  auto* bus = new FillStubBus(mixer);
  bus->AddRef();
  const WAVEFORMATEX flt = FillFloat32(2, rate), pcm = FillPcm16(2, rate);
  ASSERT_EQ(bus->Prepare(&flt, 1), S_OK);
  ASSERT_EQ(bus->SetDeviceFormat(&pcm), S_OK);
  ASSERT_EQ(bus->Cue(0), S_OK);
  std::vector<int16_t> buf(2 * kFrames, 7);
  EXPECT_EQ(mixer->RenderHardwareBusBlock(bus, 0, buf.data(), kFrames, 0, 0, nullptr), LONGLONG(kFrames));
  EXPECT_EQ(bus->renders.load(), 4);
  EXPECT_EQ(buf, std::vector<int16_t>(2 * kFrames, 0));
  EXPECT_EQ(mixer->RenderFailure(), E_FAIL);
  mixer->RenderHardwareBusBlock(bus, 0, buf.data(), kFrames, 0, 0, nullptr);
  EXPECT_EQ(bus->renders.load(), 8);
  EXPECT_EQ(mixer->RenderFailureCount(), 2u);
  bus->Unprepare();
  bus->Release();
}

// The host's input on the metronome target of a six-channel bus: every channel gets a metronome
// level (the pairs repeat the two), and nothing is read past the two levels.
TEST_F(FillTest, HostInputOfAWideFormatTakesTheMetronomeLevelsPerPair) {
  auto* bus = new FillStubBus(mixer);
  bus->AddRef();
  bus->answer = S_OK;
  const WAVEFORMATEX flt = FillFloat32(6, rate), pcm = FillPcm16(6, rate);
  ASSERT_EQ(bus->Prepare(&flt, 1), S_OK);
  ASSERT_EQ(bus->SetDeviceFormat(&pcm), S_OK);
  ASSERT_EQ(bus->Cue(0), S_OK);
  bus->SetPreviewFlag(true);
  bus->SetMetronomeTarget(1);
  mixer->SetOptionBits(QKOPT_METRONOME, true);
  mixer->SetMetronomeLevels(0.5, 0.25);
  std::vector<float> input(6 * kFrames, 1.0f);
  bus->SetHostInput(input.data(), kFrames, &flt);
  log.hostInputAnswer = kFrames;
  std::vector<int16_t> buf(6 * 64);
  mixer->RenderHardwareBusBlock(bus, 0, buf.data(), 64, 0, 0, nullptr);
  for (DWORD i = 0; i < 64; ++i)
    for (DWORD c = 0; c < 6; ++c) ASSERT_EQ(buf[6 * i + c], c % 2 ? 8192 : 16384) << i << "," << c;
  bus->SetHostInput(nullptr, 0, nullptr);
  bus->SetPreviewFlag(false);
  bus->Unprepare();
  bus->Release();
}

// The device thread fills buffer after buffer while a control thread cues, starts, relocates and
// stops the transport run: every buffer is either silence or a piece of the ramp.
TEST_F(FillTest, DeviceThreadAgainstTransportCommands) {
  Open();
  FakeAudioOut* out = cls.outs[0];
  std::atomic<int> bad{0};
  std::atomic<bool> stop{false};
  std::thread device([&] {
    std::vector<int16_t> left(kFrames);
    while (!stop) {
      mixer->OnPeriodBegin(0, nullptr);
      out->Period(0);
      mixer->OnPeriodEnd();
      const auto* s = reinterpret_cast<const int16_t*>(out->buffer.data());
      bool silent = true, ramp = true;
      for (DWORD i = 0; i < kFrames; ++i) {
        if (s[2 * i]) silent = false;
        if (i && s[2 * i] != s[2 * (i - 1)] + 1 && s[2 * i] != 0) ramp = false;
      }
      if (!silent && !ramp) ++bad;
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(itf->CueTransport(0), S_OK);
    ASSERT_EQ(itf->StartTransport(0), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    _tag_looppoint loop{};
    loop.rtStart = -1;
    loop.rtLength = -1;
    loop.bEnabled = 0xFFFFFFFFu;
    ASSERT_EQ(itf->RelocateTransport(round * 100000LL, -1, &loop), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(itf->StopTransport(), S_OK);
  }
  stop = true;
  device.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(out->fills.load(), 0);
}

}  // namespace
