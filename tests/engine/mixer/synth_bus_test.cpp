// Synth busses, the preview bus, the metronome, the playback offset and the render-ahead workers:
// names and further outputs, pinning to the least-loaded worker, and a device thread reading a
// pinned synth bus's ring period after period while its worker renders ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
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

// Removing a synth bus pins the ones left again in list order, each on the least-loaded worker:
// plain busses come out round the pool from worker 0 and the loads differ by one at most; the
// busses of a soft synth's further outputs stay with their primary's worker.
TEST_F(SynthBusTest, RemovingASynthBusPinsTheOthersAgainEvenly) {
  const DWORD workers = mixer->WorkerCount();
  ASSERT_GE(workers, 1u);
  for (DWORD i = 0; i < 2 * workers + 1; ++i) ASSERT_EQ(itf->AddSynthBus(&one, 1, nullptr, 0), S_OK);
  ASSERT_EQ(itf->SetMultithreadingOp(4), S_FALSE);
  auto roundThePool = [&](const char* when) {
    const INT n = mixer->SynthBusses()->itemCount;
    for (INT j = 0; j < n; ++j) EXPECT_EQ(Synth(j)->workerIndex.load(), static_cast<LONG>(j % workers)) << when << j;
    for (DWORD i = 0; i < workers; ++i)
      EXPECT_EQ(mixer->WorkerLoad(i), static_cast<LONG>(n / workers + (i < n % workers ? 1 : 0))) << when << i;
  };
  roundThePool("pinned ");
  for (INT at : {0, static_cast<INT>(workers / 2), -1}) {
    const INT n = mixer->SynthBusses()->itemCount;
    ASSERT_EQ(itf->RemoveBus(Synth(at < 0 ? n - 1 : at)->GetRoutingId()), S_OK);
    roundThePool("removed ");
  }

  // A synth with three further outputs behind one plain bus; the plain bus goes.
  ASSERT_EQ(itf->RemoveAllBusses(BUSTYPE_SYNTH), S_OK);
  for (DWORD i = 0; i < workers; ++i) EXPECT_EQ(mixer->WorkerLoad(i), 0) << i;
  ASSERT_EQ(itf->AddSynthBus(&one, 1, nullptr, 0), S_OK);
  ASSERT_EQ(itf->AddSynthBus(&three, 1, nullptr, 1), S_OK);
  ASSERT_EQ(itf->RemoveBus(Synth(0)->GetRoutingId()), S_OK);
  ASSERT_EQ(mixer->SynthBusses()->itemCount, 4);
  EXPECT_EQ(Synth(0)->workerIndex.load(), 0);
  for (INT j = 1; j < 4; ++j) EXPECT_EQ(Synth(j)->workerIndex.load(), Synth(0)->workerIndex.load()) << j;
  EXPECT_EQ(mixer->WorkerLoad(0), 4);
  ASSERT_EQ(itf->SetMultithreadingOp(0), S_FALSE);
  for (DWORD i = 0; i < workers; ++i) EXPECT_EQ(mixer->WorkerLoad(i), 0) << i;
}

// What a fake soft synth rendered for each of several synth busses: the span of every call, and
// whether two workers ever rendered one bus at the same time.
struct SynthSpans {
  static constexpr int kBusses = 16;
  IQKMixerIn* bus[kBusses] = {};
  std::mutex lock[kBusses];
  std::vector<std::pair<LONGLONG, DWORD>> calls[kBusses];
  std::atomic<int> inside[kBusses] = {};
  std::atomic<int> overlaps{0};
  static LONG Render(void* context, IQKMixerIn* b, void* buffer, LONGLONG position, DWORD frames, DWORD, DWORD,
                     tQKDEVTIMEINFO*) {
    auto* self = static_cast<SynthSpans*>(context);
    auto* f = static_cast<float*>(buffer);
    for (DWORD i = 0; i < frames; ++i) f[2 * i] = f[2 * i + 1] = static_cast<float>(position + i);
    for (int k = 0; k < kBusses; ++k) {
      if (self->bus[k] != b) continue;
      if (self->inside[k].fetch_add(1) != 0) ++self->overlaps;
      {
        std::lock_guard<std::mutex> hold(self->lock[k]);
        self->calls[k].emplace_back(position, frames);
      }
      self->inside[k].fetch_sub(1);
    }
    return static_cast<LONG>(frames);
  }
};

// A device thread reads every other synth bus period after period while the control thread
// removes the busses between them, so the busses it reads move from worker to worker. Each keeps
// its ring across the move: the reader gets every frame at its own position, and the soft synth
// renders each bus's frames once, in order, on one worker at a time. (The reader here is a
// patient device: it waits until a chunk is ready before it takes it, so a worker that a busy
// machine holds up costs no underrun; a bus that no worker renders any more would stall it.)
TEST_F(SynthBusTest, BussesMovedToAnotherWorkerLoseAndRepeatNoFrame) {
  const DWORD workers = mixer->WorkerCount();
  const int busses = static_cast<int>(std::min<DWORD>(2 * std::max<DWORD>(workers, 2), SynthSpans::kBusses));
  mixer->SetBufferLayout(106667, 1);  // blocks of 512 frames
  SynthSpans spans;
  mixer->RenderHooks().instrument = SynthSpans::Render;
  mixer->RenderHooks().instrumentContext = &spans;
  const WAVEFORMATEX f = SynthFormat(48000);
  for (int k = 0; k < busses; ++k) {
    ASSERT_EQ(itf->AddSynthBus(&one, 999, nullptr, 0), S_OK);
    CQKVMixerIn* bus = Synth(k);
    ASSERT_EQ(bus->Prepare(&f, 0), S_OK);
    bus->SetRenderState(QKRS_STARTED | 0x10, true);
    bus->SetRenderPosition(0);
    spans.bus[k] = bus;
  }
  ASSERT_EQ(itf->SetMultithreadingOp(4), S_FALSE);
  std::vector<CQKVMixerIn*> kept;
  std::vector<LONG> firstWorker;
  for (int k = 0; k < busses; k += 2) {
    kept.push_back(Synth(k));
    firstWorker.push_back(Synth(k)->workerIndex.load());
    ASSERT_TRUE(Synth(k)->RenderAhead().Created());
  }

  std::atomic<bool> removed{false};
  std::atomic<int> late{0}, stalled{0}, misplaced{0}, periods{0};
  auto ready = [](CQKVMixerIn* bus) {
    for (int t = 0; t < 10000; ++t) {
      if (bus->RenderAhead().ReadyFrames() >= 256) return true;
      if (HANDLE wake = bus->RenderAhead().WakeEvent()) SetEvent(wake);
      Sleep(1);
    }
    return false;
  };
  std::thread device([&] {
    std::vector<float> dst(2 * 256);
    for (LONGLONG p = 0; !removed.load() || periods.load() < 1500; p += 256, ++periods) {
      mixer->Lock();  // a device period holds the mixer lock
      mixer->StartWorkers(0);
      for (CQKVMixerIn* bus : kept) {
        if (!ready(bus)) {
          ++stalled;
          mixer->Unlock();
          return;
        }
        std::fill(dst.begin(), dst.end(), -1.0f);
        if (bus->DispatchToWorkers(dst.data(), p, 256, 1.0, 0) != 256) {
          ++late;
          continue;
        }
        for (DWORD i = 0; i < 256; ++i)
          if (dst[2 * i] != static_cast<float>(p + i)) ++misplaced;
      }
      mixer->Unlock();
    }
  });
  for (int k = busses - 1; k >= 1; k -= 2) {
    Sleep(2);
    ASSERT_EQ(itf->RemoveBus(Synth(k)->GetRoutingId()), S_OK);
  }
  removed = true;
  device.join();

  EXPECT_EQ(stalled.load(), 0);
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(misplaced.load(), 0);
  EXPECT_EQ(spans.overlaps.load(), 0);
  int moved = 0;
  for (size_t j = 0; j < kept.size(); ++j) {
    EXPECT_EQ(kept[j]->workerIndex.load(), static_cast<LONG>(j % workers)) << j;
    if (kept[j]->workerIndex.load() != firstWorker[j]) ++moved;
    const int k = static_cast<int>(2 * j);
    std::lock_guard<std::mutex> hold(spans.lock[k]);
    LONGLONG next = 0;
    for (const auto& [position, frames] : spans.calls[k]) {
      ASSERT_EQ(position, next) << "bus " << k;
      next += frames;
    }
    EXPECT_GE(next, static_cast<LONGLONG>(periods.load()) * 256) << "bus " << k;
  }
  if (workers > 1) {
    EXPECT_GT(moved, 0);
  }
  ASSERT_EQ(itf->SetMultithreadingOp(0), S_FALSE);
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
