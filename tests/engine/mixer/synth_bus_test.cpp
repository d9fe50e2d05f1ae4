// Synth busses, the preview bus, the metronome, the playback offset and the render-ahead workers:
// names and further outputs, pinning to the least-loaded worker, and a device thread reading a
// pinned synth bus's ring period after period while its worker renders ahead.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "fake_devices.h"

namespace {

// A soft synth reached through its information interface, with further outputs.
class InfoSynth : public FakeSoftSynth {
 public:
  InfoSynth(CallRecorder* rec, DWORD outputs) : FakeSoftSynth(rec, u"Info") {
    m_iid = IID_IQKSoftSynthInfo;
    outputCount = outputs;
  }
};

WAVEFORMATEX SynthFormat(DWORD rate) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  f.nChannels = 2;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 32;
  f.nBlockAlign = 8;
  f.nAvgBytesPerSec = 8 * rate;
  return f;
}

// Every frame carries its own position (both channels); counts the frames rendered.
std::atomic<LONGLONG> g_synthFrames{0};
LONG CountingInstrument(void*, IQKMixerIn*, void* buffer, LONGLONG position, DWORD frames, DWORD, DWORD,
                        tQKDEVTIMEINFO*) {
  auto* f = static_cast<float*>(buffer);
  for (DWORD i = 0; i < frames; ++i) f[2 * i] = f[2 * i + 1] = static_cast<float>(position + i);
  g_synthFrames += frames;
  return static_cast<LONG>(frames);
}

class SynthBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), S_OK);
  }
  void TearDown() override {
    EXPECT_EQ(itf->Release(), 0u);
    EXPECT_EQ(one.Refs(), 1u);
    EXPECT_EQ(three.Refs(), 1u);
  }
  CQKVMixerIn* Synth(INT i) {
    return static_cast<CQKVMixerIn*>(reinterpret_cast<IQKMixerIn**>(mixer->SynthBusses()->items)[i]);
  }
  CallRecorder rec;
  FakeAudioClass cls{&rec, 2, 0};
  // The soft synths outlive the mixer that holds them.
  InfoSynth one{&rec, 0}, three{&rec, 3};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
};

TEST_F(SynthBusTest, PlaybackOffsetRoundsUpToWholeFrames) {
  struct Case {
    DWORD rate;
    LONGLONG asked, stored, frames;
    HRESULT inUse;
  } cases[] = {
      {44100, 1, 227, 1, S_OK},           // 10^7 / 44,100 = 226.76: one frame
      {48000, 100000, 100000, 480, S_OK},  // 10 ms exactly
      {48000, 100001, 100208, 481, S_OK},  // a hair over: one frame's time (208) more
      {48000, 0, 0, 0, S_FALSE},
      {48000, -5, 0, 0, S_FALSE},
  };
  for (const Case& c : cases) {
    const WAVEFORMATEX mix = SynthFormat(c.rate), dev = SynthFormat(c.rate);
    ASSERT_EQ(itf->SetFormats(&mix, &dev), S_OK);
    EXPECT_EQ(itf->SetPlaybackOffset(c.asked), S_OK);
    LONGLONG t = -1;
    EXPECT_EQ(itf->GetPlaybackOffset(&t), c.inUse) << c.asked;
    EXPECT_EQ(t, c.stored) << c.asked;
    EXPECT_EQ(mixer->PlaybackOffsetFrames(), c.frames) << c.asked;
  }
}

TEST_F(SynthBusTest, SynthBussesAreNamedAndFurtherOutputsGetTheirOwn) {
  IQKMixerIn* first = nullptr;
  ASSERT_EQ(itf->AddSynthBus(&one, 1, &first, 0), S_OK);
  ASSERT_NE(first, nullptr);
  WCHAR name[64] = {};
  first->GetName(name, 64);
  EXPECT_EQ(std::u16string(name), u"Synth 0");
  first->Release();
  ASSERT_EQ(itf->AddSynthBus(&three, 1, nullptr, 1), S_OK);
  ASSERT_EQ(mixer->SynthBusses()->itemCount, 5);  // the first one, then 1 + 3
  Synth(1)->GetName(name, 64);
  EXPECT_EQ(std::u16string(name), u"Synth 1");
  for (INT i = 2; i < 5; ++i) EXPECT_EQ(Synth(i)->ParentSynthBus(), Synth(1)) << i;
  EXPECT_EQ(Synth(1)->ParentSynthBus(), nullptr);
  EXPECT_EQ(Synth(0)->GetBusType(), BUSTYPE_SYNTH);
}

TEST_F(SynthBusTest, PreviewBusAndMetronome) {
  IQKMixerIn* hw = nullptr;
  ASSERT_EQ(itf->GetBusByIndex(&hw, BUSTYPE_HARDWARE, 1), S_OK);
  const LONG second = hw->GetRoutingId();
  hw->Release();
  EXPECT_EQ(itf->AddPreviewBus(12345, 0), S_FALSE);
  ASSERT_EQ(itf->AddPreviewBus(second, 0), S_OK);
  EXPECT_EQ(itf->GetPreviewPort(), second);
  auto* hw0 = static_cast<CQKMixerIn*>(reinterpret_cast<IQKMixerIn**>(mixer->HardwareBusses()->items)[0]);
  auto* hw1 = static_cast<CQKMixerIn*>(reinterpret_cast<IQKMixerIn**>(mixer->HardwareBusses()->items)[1]);
  EXPECT_TRUE(hw1->PreviewFlag());
  EXPECT_FALSE(hw0->PreviewFlag());
  ASSERT_EQ(itf->AddPreviewBus(hw0->GetRoutingId(), 0), S_OK);
  EXPECT_TRUE(hw0->PreviewFlag());
  EXPECT_FALSE(hw1->PreviewFlag());

  EXPECT_EQ(itf->GetMetronomeOff(), 1u);  // off by default
  EXPECT_EQ(itf->SetMetronomeEnabled(1), S_OK);
  EXPECT_EQ(itf->GetMetronomeOff(), 0u);
  EXPECT_EQ(itf->SetMetronomeEnabled(0), S_OK);
  EXPECT_EQ(itf->GetMetronomeOff(), 1u);
  EXPECT_EQ(itf->SetMetronomeLevel(0.25), S_OK);
  EXPECT_EQ(itf->GetMetronomeLevel(), 0.25);
  EXPECT_EQ(itf->SetMetronomeOnPreview(1), S_OK);
  EXPECT_EQ(itf->GetMetronomeOnPreview(), S_OK);
  EXPECT_EQ(itf->SetMetronomeOnPreview(0), S_FALSE);
  EXPECT_EQ(itf->GetMetronomeOnPreview(), S_FALSE);
  EXPECT_EQ(itf->PreviewNoOp(), S_OK);
}

// A soft synth whose further outputs are objects of their own.
class MultiOutSynth : public InfoSynth {
 public:
  MultiOutSynth(CallRecorder* rec) : InfoSynth(rec, 2), outs{{rec, 0}, {rec, 0}} {}
  STDMETHOD(GetOutput)(DWORD index, IQKSoftSynth** out) override {
    *out = nullptr;
    if (index >= 2) return E_INVALIDARG;
    outs[index].AddRef();
    *out = &outs[index];
    return S_OK;
  }
  InfoSynth outs[2];
};

// Removing the bus of a soft synth removes the busses of its further outputs with their ports;
// removing an output's bus takes nothing else with it.
TEST_F(SynthBusTest, RemovingASynthsBusRemovesItsOutputsBusses) {
  MultiOutSynth multi(&rec);
  IQKMixerIn* bus = nullptr;
  ASSERT_EQ(itf->AddSynthBus(&one, 1, nullptr, 0), S_OK);
  ASSERT_EQ(itf->AddSynthBus(&multi, 1, &bus, 1), S_OK);
  ASSERT_EQ(mixer->SynthBusses()->itemCount, 4);
  ASSERT_EQ(mixer->MIDIPlaybackPorts()->itemCount, 4);
  ASSERT_EQ(itf->RemoveBus(Synth(3)->GetRoutingId()), S_OK);  // the second output's bus alone
  EXPECT_EQ(mixer->SynthBusses()->itemCount, 3);
  ASSERT_EQ(itf->RemoveBus(bus->GetRoutingId()), S_OK);
  ASSERT_EQ(mixer->SynthBusses()->itemCount, 1);
  EXPECT_EQ(Synth(0)->SoftSynth(), static_cast<IUnknown*>(&one));
  EXPECT_EQ(mixer->MIDIPlaybackPorts()->itemCount, 1);
  bus->Release();
  EXPECT_EQ(multi.Refs(), 1u);
  EXPECT_EQ(multi.outs[0].Refs(), 1u);
  EXPECT_EQ(multi.outs[1].Refs(), 1u);
}

TEST_F(SynthBusTest, WorkersPinToTheLeastLoadedAndReleaseWhenSwitchedOff) {
  ASSERT_GE(mixer->WorkerCount(), 1u);
  const DWORD busses = mixer->WorkerCount() + 1;
  for (DWORD i = 0; i < busses; ++i) ASSERT_EQ(itf->AddSynthBus(&one, 1, nullptr, 0), S_OK);
  for (DWORD i = 0; i < busses; ++i) EXPECT_EQ(Synth(static_cast<INT>(i))->workerIndex.load(), -1);
  EXPECT_EQ(mixer->StartWorkers(0), 1);  // off: nothing to wake
  ASSERT_EQ(itf->SetMultithreadingOp(4), S_FALSE);
  // Round the pool once, then the lowest index again.
  for (DWORD i = 0; i < busses; ++i)
    EXPECT_EQ(Synth(static_cast<INT>(i))->workerIndex.load(), static_cast<LONG>(i % mixer->WorkerCount()));
  EXPECT_EQ(mixer->WorkerLoad(0), 2);
  // A removed synth bus lets go of its worker.
  ASSERT_EQ(itf->RemoveBus(Synth(static_cast<INT>(busses - 1))->GetRoutingId()), S_OK);
  EXPECT_EQ(mixer->WorkerLoad(0), 1);
  ASSERT_EQ(itf->SetMultithreadingOp(0), S_FALSE);
  for (DWORD i = 0; i + 1 < busses; ++i) EXPECT_EQ(Synth(static_cast<INT>(i))->workerIndex.load(), -1);
  EXPECT_EQ(mixer->WorkerLoad(0), 0);
}

// Ten seconds of 256-frame periods at 48 kHz: each period the device side wakes the workers and
// reads the pinned synth bus. Every chunk it gets carries the frames of its own position; a late
// worker costs a silent chunk and a ring reset, never frames out of place.
TEST_F(SynthBusTest, DeviceReadsContiguousFramesRenderedAhead) {
  mixer->SetBufferLayout(53334, 1);  // 256 frames
  mixer->RenderHooks().instrument = CountingInstrument;
  ASSERT_EQ(itf->AddSynthBus(&one, 999, nullptr, 0), S_OK);  // no main bus: sized by the period
  CQKVMixerIn* synth = Synth(0);
  const WAVEFORMATEX f = SynthFormat(48000);
  ASSERT_EQ(synth->Prepare(&f, 0), S_OK);
  synth->SetRenderState(QKRS_STARTED | 0x10, true);
  synth->SetRenderPosition(0);
  ASSERT_EQ(itf->SetMultithreadingOp(4), S_FALSE);
  ASSERT_TRUE(synth->RenderAhead().Created());

  // Workers not yet woken: the reader's wait runs out, it marks an underrun and renders nothing.
  std::vector<float> dst(2 * 256, 0.0f);
  EXPECT_EQ(synth->DispatchToWorkers(dst.data(), 0, 256, 1.0, 0), -2);
  EXPECT_TRUE(synth->RenderAhead().ResetRequested());

  g_synthFrames = 0;
  int delivered = 0, late = 0;
  LONGLONG p = 0;
  for (int period = 0; period < 1875; ++period, p += 256) {
    mixer->StartWorkers(0);
    std::fill(dst.begin(), dst.end(), -1.0f);
    LONG r = synth->DispatchToWorkers(dst.data(), p, 256, 1.0, 0);
    if (r < 0) {
      ++late;
      Sleep(1);  // a device's next period comes later: the workers get their turn on a busy machine
      continue;
    }
    ASSERT_EQ(r, 256);
    for (DWORD i = 0; i < 256; ++i) ASSERT_EQ(dst[2 * i], static_cast<float>(p + i)) << p;
    ++delivered;
  }
  EXPECT_FALSE(synth->RenderAhead().ResetRequested() && late == 0);
  EXPECT_GT(delivered, 0) << late << " late";  // how many are late depends on the machine's load
  EXPECT_GE(g_synthFrames.load(), static_cast<LONGLONG>(delivered) * 256);
  ASSERT_EQ(itf->SetMultithreadingOp(0), S_FALSE);
  EXPECT_FALSE(synth->RenderAhead().Created());
}

}  // namespace
