// The virtual bus render over a tree the mixer builds: master <- 3 sub-busses and 2 FX busses, one
// post-fader send, a host that writes track audio and ramps each bus's level, against a sum of
// the same float steps in tree order, bit for bit; the count-in split; a host stop; the loop
// wrap; an unread reader overrunning its queue; and no heap allocation while rendering.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/formats/qkaudiomix.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "alloc_count.h"
#include "fake_devices.h"

namespace {

WAVEFORMATEX RenderFormat() {
  WAVEFORMATEX f{};
  f.wFormatTag = 3;
  f.nChannels = 2;
  f.nSamplesPerSec = 48000;
  f.wBitsPerSample = 32;
  f.nBlockAlign = 8;
  f.nAvgBytesPerSec = 48000 * 8;
  return f;
}

// The hardware end of the tree: takes registrations, answers the block size.
class RenderEnd : public QkMixerInDefaults {
 public:
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(AddInputBus)(IQKMixerIn*, const WAVEFORMATEX*, DWORD, DWORD) override { return S_OK; }
  STDMETHOD(RemoveInputBus)(IQKMixerIn*) override { return S_OK; }
  STDMETHOD_(EBUSTYPE, GetBusType)() override { return BUSTYPE_HARDWARE; }
  STDMETHOD_(DWORD, GetBlockSize)() override { return 256; }
};

// Track audio of a bus: a sine of its own, from the frame position on.
float Track(LONG id, LONGLONG frame, int channel) {
  return static_cast<float>(0.1 * std::sin(0.001 * (id + 3) * static_cast<double>(frame) + channel + id));
}
// The host's level ramp of a bus.
float Ramp(LONG id, LONGLONG frame) { return 0.5f + static_cast<float>(id) * 0.01f + static_cast<float>(frame) * 1e-5f; }

struct HostLog {
  std::vector<DWORD> messages;  // the track requests' messages, in order
  std::vector<DWORD> frames;    // their frame counts
  std::vector<DWORD> flags;
  LONG stopAt = -1;             // answer -3 to this track request
  bool silent = false;          // answer -2
  LONG silentBus = -1;          // answer -2 to this bus's track requests only
  LONG halfBus = -1;            // this bus's track requests deliver half the frames asked for
  LONG stopPostBus = -1;        // answer -3 to this bus's post-processing message number stopPostAt
  int stopPostAt = -1;
  int postCalls = 0;
};
HostLog* g_log = nullptr;

LONG TestHost(void*, IQKMixerIn* bus, DWORD message, const WAVEFORMATEX*, void* buffer, LONGLONG position,
              DWORD frames, double, DWORD flags, DWORD, tQKDEVTIMEINFO*) {
  auto* f = static_cast<float*>(buffer);
  LONG id = bus->GetRoutingId();
  if (message == 25 || message == 28) {
    if (g_log) {
      g_log->messages.push_back(message);
      g_log->frames.push_back(frames);
      g_log->flags.push_back(flags);
      if (g_log->stopAt >= 0 && static_cast<LONG>(g_log->messages.size()) - 1 == g_log->stopAt) return -3;
      if (g_log->silent || g_log->silentBus == id) return -2;
      if (g_log->halfBus == id && frames > 1) frames /= 2;
    }
    for (DWORD i = 0; i < frames; ++i)
      for (int c = 0; c < 2; ++c) f[2 * i + c] = Track(id, position + i, c);
    return static_cast<LONG>(frames);
  }
  if (message == 38 || message == 40) {
    if (g_log && g_log->stopPostBus == id && g_log->postCalls++ == g_log->stopPostAt) return -3;
    for (DWORD i = 0; i < frames; ++i) {
      float g = Ramp(id, position + i);
      f[2 * i] *= g;
      f[2 * i + 1] *= g;
    }
  }
  return 0;
}

LONG HalfSend(IQKMixer*, ULONGLONG, IQKMixerIn*, IQKMixerIn*, const WAVEFORMATEX* df, void* dst,
              const WAVEFORMATEX* sf, const void* src, DWORD frames, LONGLONG, DWORD, void*, DWORD) {
  const double half[2] = {0.5, 0.5};
  QkAudio_Mix(df, dst, sf, src, frames, half);
  return 0;
}

class BusRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 3), S_OK);
    ASSERT_EQ(itf->GetBusByIndex(reinterpret_cast<IQKMixerIn**>(&master), BUSTYPE_MASTER, 0), S_OK);
    master->Release();
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(itf->GetBusByIndex(reinterpret_cast<IQKMixerIn**>(&subs[i]), BUSTYPE_MAIN, i), S_OK);
      subs[i]->Release();
    }
    for (int i = 0; i < 2; ++i) {
      IQKMixerIn* fx = nullptr;
      ASSERT_EQ(itf->AddFXBus(master->GetRoutingId(), &fx), S_OK);
      fxs[i] = static_cast<CQKVMixerIn*>(fx);
      fx->Release();
    }
    // One send only: sub-bus 1 into FX 1, after its fader.
    for (CQKVMixerIn* s : subs)
      for (CQKVMixerIn* fx : fxs) s->RemoveSend(fx);
    ASSERT_EQ(subs[0]->AddSend(fxs[0]), S_OK);
    master->SetRouteTarget(&end);
    const WAVEFORMATEX f = RenderFormat();
    for (CQKVMixerIn* b : All()) ASSERT_EQ(b->Prepare(&f, 0), S_OK);
    for (CQKVMixerIn* b : All()) {
      b->SetRenderState(QKRS_STARTED | 0x10, true);
      b->SetRenderPosition(0);
    }
    mixer->RenderHooks().host = TestHost;
    mixer->RenderHooks().sendMix = HalfSend;
  }
  void TearDown() override {
    g_log = nullptr;
    EXPECT_EQ(itf->Release(), 0u);
  }
  std::vector<CQKVMixerIn*> All() { return {master, subs[0], subs[1], subs[2], fxs[0], fxs[1]}; }

  // The master's output for frames [p, p + n): each bus's track, the send, the ramps, summed in
  // the order the busses are mixed (FX busses first, then the sub-busses), in float. `chain`: FX 2
  // goes into sub-bus 3 instead of the master; `send`: sub-bus 2 sends into FX 2 too.
  std::vector<float> Expected(LONGLONG p, DWORD n, bool masterTrack = true, bool chain = false, bool send = false) {
    std::vector<float> out(2 * n);
    auto level = [&](CQKVMixerIn* b, LONGLONG frame, int c) {
      return b == master && !masterTrack ? 0.0f : Track(b->GetRoutingId(), frame, c);
    };
    for (DWORD i = 0; i < n; ++i)
      for (int c = 0; c < 2; ++c) {
        LONGLONG fr = p + i;
        float sub[3];
        for (int k = 0; k < 3; ++k) sub[k] = level(subs[k], fr, c) * Ramp(subs[k]->GetRoutingId(), fr);
        float fx0 = level(fxs[0], fr, c);
        fx0 = fx0 + sub[0] * 0.5f;
        fx0 *= Ramp(fxs[0]->GetRoutingId(), fr);
        float fx1 = level(fxs[1], fr, c);
        if (send) fx1 = fx1 + sub[1] * 0.5f;
        fx1 *= Ramp(fxs[1]->GetRoutingId(), fr);
        if (chain) sub[2] = (level(subs[2], fr, c) + fx1) * Ramp(subs[2]->GetRoutingId(), fr);
        float m = level(master, fr, c);
        m = m + fx0;
        if (!chain) m = m + fx1;
        for (float s : sub) m = m + s;
        out[2 * i + c] = 0.0f + m * Ramp(master->GetRoutingId(), fr);
      }
    return out;
  }

  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  CQKVMixerIn* master = nullptr;
  CQKVMixerIn* subs[3] = {};
  CQKVMixerIn* fxs[2] = {};
  RenderEnd end;
  float scratch[2 * 256] = {};
};

TEST_F(BusRenderTest, TreeRenderEqualsTheFloatSumBitForBit) {
  std::vector<float> dst(2 * 256);
  for (LONGLONG p = 0; p < 256 * 6; p += 256) {
    std::fill(dst.begin(), dst.end(), 0.0f);
    ASSERT_EQ(master->Render(dst.data(), 0, p, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr), 256) << p;
    std::vector<float> want = Expected(p, 256);
    for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], want[i]) << "frame " << p + i / 2;
  }
  // Every bus rendered once per period and every block was read by all its readers.
  for (CQKVMixerIn* b : All()) EXPECT_EQ(b->SourcePosition(), 256 * 6);
  for (CQKVMixerIn* b : {subs[0], subs[1], subs[2], fxs[0], fxs[1]})
    EXPECT_EQ(b->Queues().Queue(QKQUEUE_POST).filled, 0u) << b->GetRoutingId();
  // The peak meters of the master saw what it delivered.
  EXPECT_GT(master->PeakMeters().taps[0].count.load(), 0);
}

// Busses with one reader hand their output straight to it: sub-busses 2 and 3 to the master, FX 2
// (routed into sub-bus 3) to sub-bus 3. A send from sub-bus 2 into FX 2 added between two periods
// (FX 2 reads sub-bus 2 after the master did) is heard from the next one; taken away again, sub-bus
// 2 goes back to the direct hand-over: every period bit for bit, nothing left queued.
TEST_F(BusRenderTest, ASendAddedOrRemovedWhilePlayingIsHeardFromTheNextPeriod) {
  fxs[1]->SetRouteTarget(subs[2]);
  std::vector<float> dst(2 * 256);
  for (LONGLONG p = 0, period = 0; period < 7; ++period, p += 256) {
    if (period == 2) ASSERT_EQ(subs[1]->AddSend(fxs[1]), S_OK);
    if (period == 5) ASSERT_EQ(subs[1]->RemoveSend(fxs[1]), S_OK);
    std::fill(dst.begin(), dst.end(), 0.0f);
    ASSERT_EQ(master->Render(dst.data(), 0, p, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr), 256) << p;
    std::vector<float> want = Expected(p, 256, true, true, period >= 2 && period < 5);
    for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], want[i]) << "frame " << p + i / 2;
    for (CQKVMixerIn* b : {subs[0], subs[1], subs[2], fxs[1]})
      for (int qi : {QKQUEUE_PRE, QKQUEUE_POST}) {
        EXPECT_EQ(b->Queues().Queue(qi).filled, 0u) << period;
        EXPECT_EQ(b->Queues().Queue(qi).writePosition, p + 256) << period;
      }
  }
}

// A host stop in the post-processing of a chunk after chunks that went straight to the master
// leaves the queues as a queued render does. Sub-bus 2's host delivers half of each request
// (chunks of 128, 64, 32, 16... frames) and stops in the fourth chunk's post-processing: the
// master reads the stopped chunk's pre-fader frames on with the three chunks before it, so the
// pre-fader queue is 16 frames ahead and holds no more than the post-fader one (the master then
// renders the bus again for the rest, which both queues keep, 16 frames apart).
TEST_F(BusRenderTest, AHostStopAfterChunksHandedStraightOnLeavesTheQueuesAsQueuedOnes) {
  HostLog log;
  log.halfBus = log.stopPostBus = subs[1]->GetRoutingId();
  log.stopPostAt = 3;
  g_log = &log;
  std::vector<float> dst(2 * 256, 0.0f);
  ASSERT_EQ(master->Render(dst.data(), 0, 0, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr), 256);
  const tQKBUSQUEUE& pre = subs[1]->Queues().Queue(QKQUEUE_PRE);
  const tQKBUSQUEUE& post = subs[1]->Queues().Queue(QKQUEUE_POST);
  EXPECT_EQ(pre.writePosition, post.writePosition + 16);
  EXPECT_EQ(pre.filled, post.filled);
}

// A master whose host has no track audio of its own (the usual case) still delivers what its
// sub-busses and FX busses bring, bit for bit; only when nothing at all feeds it is it silent.
TEST_F(BusRenderTest, AMasterWithoutTrackAudioPlaysItsBusses) {
  HostLog log;
  log.silentBus = master->GetRoutingId();
  g_log = &log;
  std::vector<float> dst(2 * 256);
  for (LONGLONG p = 0; p < 256 * 3; p += 256) {
    std::fill(dst.begin(), dst.end(), 0.0f);
    ASSERT_EQ(master->Render(dst.data(), 0, p, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr), 256) << p;
    std::vector<float> want = Expected(p, 256, false);
    for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], want[i]) << "frame " << p + i / 2;
  }
  log.silentBus = -1;
  log.silent = true;
  std::fill(dst.begin(), dst.end(), 0.0f);
  EXPECT_EQ(master->Render(dst.data(), 0, 256 * 3, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr),
            QK_S_RENDER_SILENT);
  EXPECT_EQ(dst[0], 0.0f);
}

// The mixer's workers set up their wait state before they count as started, then block on their
// wake events: that first blocking wait allocates nothing on the worker's thread either (it came
// after the start and so could fall into a period, once in a few hundred runs on a loaded machine).
TEST(WorkerWaits, AFirstBlockingWaitAllocatesNothing) {
  if (!qktest::AllocCounting()) GTEST_SKIP() << "the sanitizer's allocator is not counted";
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(wake, nullptr);
  std::atomic<int> phase{0};
  long allocs = -1;
  std::thread worker([&] {
    WaitForSingleObject(wake, 0);  // the thread's wait state, as a worker sets it up
    qktest::CountOwnAllocs(true);
    phase.store(1);
    WaitForSingleObject(wake, INFINITE);
    qktest::CountOwnAllocs(false);
    allocs = qktest::OwnAllocs();
  });
  while (phase.load() == 0) Sleep(0);
  Sleep(50);  // time to block (if it has not, the wait returns at once and the test proves less)
  SetEvent(wake);
  worker.join();
  CloseHandle(wake);
  EXPECT_EQ(allocs, 0);
}

TEST_F(BusRenderTest, RenderingAllocatesNothing) {
  if (!qktest::AllocCounting()) GTEST_SKIP() << "the sanitizer's allocator is not counted";
  std::vector<float> dst(2 * 256);
  ASSERT_EQ(master->Render(dst.data(), 0, 0, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr), 256);
  qktest::ResetAllAllocs();
  qktest::CountAllAllocs(true);
  for (LONGLONG p = 256; p < 256 * 40; p += 256)
    master->Render(dst.data(), 0, p, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr);
  qktest::CountAllAllocs(false);
  EXPECT_EQ(qktest::AllAllocs(), 0);
  // The counter does count: one block of the heap while armed.
  qktest::CountAllAllocs(true);
  std::vector<int>* v = new std::vector<int>(100);
  qktest::CountAllAllocs(false);
  delete v;
  EXPECT_GE(qktest::AllAllocs(), 1);
}

TEST_F(BusRenderTest, ASourceThatQueuesNothingIsLeftNotSpunOn) {
  // A stopped sub-bus renders nothing when pulled: the master goes on without it.
  subs[1]->SetRenderState(QKRS_STARTED, false);
  std::vector<float> dst(2 * 256, 0.0f);
  ASSERT_EQ(master->Render(dst.data(), 0, 0, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr), 256);
  std::vector<float> want = Expected(0, 256);
  // What is missing is the stopped bus's share only.
  float share = Track(subs[1]->GetRoutingId(), 0, 0) * Ramp(subs[1]->GetRoutingId(), 0);
  EXPECT_NEAR(dst[0], want[0] - share * Ramp(master->GetRoutingId(), 0), 1e-6);
}

TEST_F(BusRenderTest, CountInSplitsTheCall) {
  HostLog log;
  g_log = &log;
  mixer->SetOptionBits(QKOPT_COUNT_IN, true);
  mixer->RenderHooks().countInLength = 300;
  subs[1]->SetCountIn(300);
  ASSERT_EQ(subs[1]->Render(nullptr, 0, 0, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr), 256);
  ASSERT_EQ(subs[1]->Render(nullptr, 0, 256, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr), 256);
  // 256 then 44 + 212: the count-in range is silenced for the host, the rest is not.
  ASSERT_EQ(log.frames, (std::vector<DWORD>{256, 44, 212}));
  EXPECT_NE(log.flags[0] & QKRENDER_SILENCED, 0u);
  EXPECT_NE(log.flags[1] & QKRENDER_SILENCED, 0u);
  EXPECT_EQ(log.flags[2] & QKRENDER_SILENCED, 0u);
  EXPECT_EQ(subs[1]->CountIn(), 0);
}

TEST_F(BusRenderTest, CountInOfOneBlockCall) {
  // The plan's figures: a counter of 300 and a call of 1,024 frames.
  HostLog log;
  g_log = &log;
  mixer->SetOptionBits(QKOPT_COUNT_IN, true);
  mixer->RenderHooks().countInLength = 300;
  CQKVMixerIn* lone = new CQKVMixerIn(mixer, BUSTYPE_MAIN, 40);
  lone->AddRef();
  mixer->SetBufferLayout(213334, 1);  // 1,024 frames at 48 kHz
  const WAVEFORMATEX f = RenderFormat();
  ASSERT_EQ(lone->Prepare(&f, 0), S_OK);
  lone->SetRenderState(QKRS_STARTED | 0x10, true);
  lone->SetCountIn(300);
  ASSERT_EQ(lone->Render(nullptr, 0, 0, 1024, 0, 3, 1.0, nullptr, 0, nullptr, nullptr), 1024);
  EXPECT_EQ(log.frames, (std::vector<DWORD>{300, 724}));
  EXPECT_EQ(lone->CountIn(), 0);
  lone->Release();
}

TEST_F(BusRenderTest, HostStopLeavesPositionsAndSilenceIsNotMixed) {
  HostLog log;
  g_log = &log;
  log.stopAt = 0;
  std::vector<float> dst(2 * 256, 0.0f);
  EXPECT_EQ(subs[2]->Render(dst.data(), 0, 0, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr), QK_S_RENDER_SILENT);
  EXPECT_EQ(subs[2]->SourcePosition(), 0);
  log.stopAt = -1;
  log.silent = true;
  EXPECT_EQ(subs[2]->Render(dst.data(), 0, 0, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr), QK_S_RENDER_SILENT);
  EXPECT_EQ(subs[2]->SourcePosition(), 256);
  for (float v : dst) ASSERT_EQ(v, 0.0f);
  // Not started: nothing at all.
  subs[2]->SetRenderState(QKRS_STARTED, false);
  EXPECT_EQ(subs[2]->Render(dst.data(), 0, 256, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr), QK_S_RENDER_SILENT);
  EXPECT_EQ(subs[2]->SourcePosition(), 256);
}

TEST_F(BusRenderTest, LoopEndSplitsTheCallAndMarksTheWrap) {
  HostLog log;
  g_log = &log;
  _tag_looppoint loop{};
  loop.llStartFrames = 100;
  loop.llLengthFrames = 300;
  loop.bEnabled = 1;
  subs[1]->SetRenderPosition(300);
  ASSERT_EQ(subs[1]->Render(nullptr, 0, 300, 256, 0, 3, 1.0, scratch, 256, &loop, nullptr), 256);
  ASSERT_EQ(log.frames, (std::vector<DWORD>{100, 156}));
  EXPECT_EQ(log.flags[0] & QKRENDER_WRAPPED, 0u);
  EXPECT_NE(log.flags[1] & QKRENDER_WRAPPED, 0u);
  EXPECT_EQ(subs[1]->SourcePosition(), 256);
}

TEST_F(BusRenderTest, AnUnreadReaderOverrunsAndStopsTheMixer) {
  // Sub-bus 3 has a reader (the master) that never reads: its queue grows until it would reach
  // 1,024 blocks, then the render fails with the overrun code and the mixer's bit is set.
  HRESULT hr = S_OK;
  LONGLONG p = 0;
  int calls = 0;
  for (; calls < 2000 && hr >= 0; ++calls, p += 256)
    hr = subs[2]->Render(nullptr, 0, p, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr);
  EXPECT_EQ(hr, QK_E_MIXEROVERRUN);
  EXPECT_EQ(calls, 1021);
  EXPECT_EQ(itf->HasOverrun(), S_OK);
  EXPECT_EQ(subs[2]->Queues().BlockCount(QKQUEUE_PRE), 1020);
}

}  // namespace

// Render-ahead: a worker thread fills a synth bus's list while the device thread takes it.
namespace {

// The instrument writes each frame's own position into both channels.
LONG PositionInstrument(void*, IQKMixerIn*, void* buffer, LONGLONG position, DWORD frames, DWORD, DWORD,
                        tQKDEVTIMEINFO*) {
  auto* f = static_cast<float*>(buffer);
  for (DWORD i = 0; i < frames; ++i) f[2 * i] = f[2 * i + 1] = static_cast<float>(position + i);
  return static_cast<LONG>(frames);
}

class RenderAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    mixer->SetBufferLayout(53334, 1);  // 256 frames at 48 kHz
    mixer->RenderHooks().instrument = PositionInstrument;
    synth = new CQKVMixerIn(mixer, BUSTYPE_SYNTH, 60);
    synth->AddRef();
    const WAVEFORMATEX f = RenderFormat();
    ASSERT_EQ(synth->Prepare(&f, 0), S_OK);
    synth->SetRenderState(QKRS_STARTED | 0x10, true);
    synth->SetRenderPosition(0);
    wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(synth->AttachRenderAhead(8, wake, 3), S_OK);
  }
  void TearDown() override {
    StopWorker();
    synth->DetachRenderAhead();
    CloseHandle(wake);
    synth->Release();
    EXPECT_EQ(itf->Release(), 0u);
  }
  void StartWorker() {
    quit = false;
    worker = std::thread([this] {
      while (!quit.load()) {
        WaitForSingleObject(wake, 5);
        if (!paused.load()) synth->RenderAheadPass();
      }
    });
  }
  void StopWorker() {
    if (!worker.joinable()) return;
    quit = true;
    SetEvent(wake);
    worker.join();
  }
  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  CQKVMixerIn* synth = nullptr;
  HANDLE wake = nullptr;
  std::thread worker;
  std::atomic<bool> quit{false}, paused{false};
};

TEST_F(RenderAheadTest, DeviceThreadTakesTheWorkersBlocksInOrder) {
  StartWorker();
  std::vector<float> dst(2 * 256);
  LONGLONG p = 0;
  // Periods a millisecond apart; a late worker (a loaded machine) costs a silent chunk and the
  // list starts again, every chunk delivered is the instrument's audio at its position.
  int good = 0;
  for (int call = 0; call < 3000 && good < 40; ++call, p += 256) {
    std::fill(dst.begin(), dst.end(), 0.0f);
    HRESULT r = synth->Render(dst.data(), 0, p, 256, 0, 3, 1.0, nullptr, 0, nullptr, nullptr);
    Sleep(1);
    if (r == QK_S_RENDER_SILENT) continue;
    ASSERT_EQ(r, 256);
    for (DWORD i = 0; i < 256; ++i) ASSERT_EQ(dst[2 * i], static_cast<float>(p + i)) << p;
    ++good;
  }
  EXPECT_EQ(good, 40);
}

TEST_F(RenderAheadTest, ALateWorkerCostsOneSilentChunkAndAReset) {
  paused = true;
  StartWorker();
  std::vector<float> dst(2 * 256, 0.0f);
  EXPECT_EQ(synth->DispatchToWorkers(dst.data(), 0, 256, 1.0, 0), -2);
  EXPECT_TRUE(synth->RenderAhead().ResetRequested());
  // The device thread leaves the list alone until the worker has reset it, then takes again.
  EXPECT_EQ(synth->DispatchToWorkers(dst.data(), 256, 256, 1.0, 0), -2);
  paused = false;
  for (int i = 0; i < 2000 && synth->RenderAhead().ResetRequested(); ++i) Sleep(1);
  ASSERT_FALSE(synth->RenderAhead().ResetRequested());
  LONG r = -2;
  for (int i = 0; i < 50 && r < 0; ++i) r = synth->DispatchToWorkers(dst.data(), 512, 256, 1.0, 0);
  ASSERT_EQ(r, 256);
  EXPECT_EQ(dst[0], 512.0f);
  // Not at rate 1.0: the instrument does not run.
  EXPECT_EQ(synth->RenderAheadBlock(dst.data(), 0, 256, 0.5, 0, nullptr), -2);
}

}  // namespace

// The surround master: the first output's call renders every pair of the layout once, the other
// outputs take their pairs from the staging buffer.
namespace {

struct PairLog {
  std::vector<DWORD> masks;  // the channel masks of the track requests
};
PairLog* g_pairs = nullptr;

// Each pair's audio is its pair number + 1 (in tenths) on both channels.
LONG PairHost(void*, IQKMixerIn*, DWORD message, const WAVEFORMATEX*, void* buffer, LONGLONG, DWORD frames, double,
              DWORD, DWORD mask, tQKDEVTIMEINFO*) {
  if (message != 25) return 0;
  if (g_pairs) g_pairs->masks.push_back(mask);
  float v = mask == 0x3 ? 0.1f : mask == 0xC ? 0.2f : mask == 0x30 ? 0.3f : 0.9f;
  auto* f = static_cast<float*>(buffer);
  for (DWORD i = 0; i < 2 * frames; ++i) f[i] = v;
  return static_cast<LONG>(frames);
}

// A 5.1 master (three pairs) of a surround mixer over three outputs, prepared and routed to an end.
class SurroundMasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_SURROUND, 6, 0), S_OK);
    ASSERT_EQ(itf->GetBusByIndex(reinterpret_cast<IQKMixerIn**>(&master), BUSTYPE_MASTER, 0), S_OK);
    master->Release();
    master->SetRouteTarget(&end);
    const WAVEFORMATEX f = RenderFormat();
    ASSERT_EQ(master->Prepare(&f, 0), S_OK);
    ASSERT_NE(master->SurroundBuffer(), nullptr);
  }
  void TearDown() override {
    if (itf) { EXPECT_EQ(itf->Release(), 0u); }
  }
  CallRecorder rec;
  FakeAudioClass cls{&rec, 3, 0};
  RenderEnd end;
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  CQKVMixerIn* master = nullptr;
};

TEST_F(SurroundMasterTest, FiveOneMasterOverThreeOutputsRendersOnce) {
  master->SetRenderState(QKRS_STARTED | 0x10, true);
  master->SetRenderPosition(0);
  mixer->RenderHooks().host = PairHost;
  PairLog log;
  g_pairs = &log;
  std::vector<float> out(2 * 256);
  float scratch[2 * 256];
  for (int period = 0; period < 2; ++period) {
    log.masks.clear();
    struct Call {
      DWORD mask;
      float value;
    };
    for (const Call& c : {Call{0x3, 0.1f}, Call{0xC, 0.2f}, Call{0x30, 0.3f}}) {
      std::fill(out.begin(), out.end(), 0.0f);
      ASSERT_EQ(master->RenderSurroundPair(out.data(), 1, 0, 256, 0, c.mask, 1.0, scratch, 256, nullptr, nullptr),
                S_OK);
      EXPECT_EQ(out[0], c.value) << std::hex << c.mask;
      EXPECT_EQ(out[2 * 255 + 1], c.value);
    }
    // One request per pair, all from the front output's call; every leftover taken.
    EXPECT_EQ(log.masks, (std::vector<DWORD>{0x3, 0xC, 0x30}));
    for (DWORD q = 0; q < 7; ++q) EXPECT_EQ(master->PairLeftover(q), 0u) << q;
  }
  // A caller that carries the silenced flag hears 0x4E012 although frames were mixed.
  std::fill(out.begin(), out.end(), 0.0f);
  EXPECT_EQ(master->RenderSurroundPair(out.data(), 1, 0, 256, QKRENDER_SILENCED, 0x3, 1.0, scratch, 256, nullptr,
                                       nullptr),
            QK_S_RENDER_SILENT);
  EXPECT_EQ(out[0], 0.1f);
  g_pairs = nullptr;
}

// Live input asked per output pair: each pair's audio is its own value, the post-effects message
// comes once per pair too.
std::vector<std::pair<DWORD, DWORD>> g_pairAsks;  // (message, channel mask)
LONG PairLiveHost(void*, IQKMixerIn*, DWORD message, const WAVEFORMATEX*, void* buffer, LONGLONG position,
                  DWORD frames, double, DWORD, DWORD mask, tQKDEVTIMEINFO*) {
  if (message != 30 && message != 38) return 0;
  g_pairAsks.emplace_back(message, mask);
  if (message == 38) return static_cast<LONG>(frames);
  const float v = (mask == 0x3 ? 0.1f : mask == 0xC ? 0.2f : 0.3f) + static_cast<float>(position) * 1e-4f;
  auto* s = static_cast<float*>(buffer);
  for (DWORD i = 0; i < 2 * frames; ++i) s[i] = v;
  return static_cast<LONG>(frames);
}

// The monitor split form of the same master: the front output's call stages every pair.
TEST_F(SurroundMasterTest, MonitorSplitStagesEveryPairFromOneRender) {
  master->SetRenderState(QKRS_STARTED, true);
  mixer->RenderHooks().host = PairLiveHost;
  mixer->State().mode.fetch_or(QKMODE_PORT_MONITOR);
  struct Call {
    DWORD mask;
    float value;
  };
  for (int period = 0; period < 2; ++period) {
    g_pairAsks.clear();
    const float at = period * 64 * 1e-4f;  // each pair goes on from where it was
    for (const Call& c : {Call{0x3, 0.1f}, Call{0xC, 0.2f}, Call{0x30, 0.3f}}) {
      std::vector<float> out(2 * 64, 0.0f);
      ASSERT_EQ(master->RenderMonitorSplit(out.data(), 1, 64, 0, c.mask, nullptr, 0, nullptr), S_OK);
      EXPECT_FLOAT_EQ(out[0], c.value + at) << std::hex << c.mask;
      EXPECT_FLOAT_EQ(out[2 * 63 + 1], c.value + at);
    }
    // The front call asked for every pair's live input, then gave each pair's block to the host;
    // the other calls only took their leftovers.
    EXPECT_EQ(g_pairAsks, (std::vector<std::pair<DWORD, DWORD>>{{30, 0x3}, {30, 0xC}, {30, 0x30},
                                                                 {38, 0x3}, {38, 0xC}, {38, 0x30}}));
    for (DWORD q = 0; q < 7; ++q) EXPECT_EQ(master->PairLeftover(q), 0u) << q;
  }
  // A quiet call renders and meters but leaves the destination alone.
  std::vector<float> out(2 * 64, 0.0f);
  EXPECT_EQ(master->RenderMonitorSplit(out.data(), 1, 64, QKRENDER_SILENCED, 0x3, nullptr, 0, nullptr),
            QK_S_RENDER_SILENT);
  EXPECT_EQ(out[0], 0.0f);
  mixer->State().mode.fetch_and(~QKMODE_PORT_MONITOR);
  master->Unprepare();
}

// The same 5.1 master under three outputs, each output rendering its pair through its own render.
TEST(SurroundRenderTest, ThreeOutputsRenderTheirPairsOfOneMaster) {
  CallRecorder rec;
  FakeAudioClass cls{&rec, 3, 0};
  CQKMixer* mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
  IQKMixer* itf = nullptr;
  ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
  ASSERT_EQ(mixer->Init(MIXERTYPE_SURROUND, 6, 0), S_OK);
  mixer->SetBufferLayout(1000000, 2);
  CQKVMixerIn* master = nullptr;
  ASSERT_EQ(itf->GetBusByIndex(reinterpret_cast<IQKMixerIn**>(&master), BUSTYPE_MASTER, 0), S_OK);
  master->Release();
  RenderEnd end;
  master->SetRouteTarget(&end);
  const WAVEFORMATEX f = RenderFormat();
  ASSERT_EQ(master->Prepare(&f, 0), S_OK);
  master->SetRenderState(QKRS_STARTED | 0x10, true);
  master->SetRenderPosition(0);
  const DWORD masks[3] = {0x3, 0xC, 0x30};
  const float values[3] = {0.1f, 0.2f, 0.3f};
  FakeAudioOut outs[3] = {{&rec, u"Front"}, {&rec, u"Centre"}, {&rec, u"Rear"}};
  CQKMixerIn* hw[3] = {};
  for (int k = 0; k < 3; ++k) {
    hw[k] = new CQKMixerIn(mixer, 20 + k);
    hw[k]->AddRef();
    ASSERT_EQ(hw[k]->AttachDevice(&outs[k]), S_OK);
    ASSERT_EQ(hw[k]->AddInputBus(master, &f, masks[k], 0), S_OK);
    ASSERT_EQ(hw[k]->AttachDevices(), S_OK);
  }
  mixer->RenderHooks().host = PairHost;
  PairLog log;
  g_pairs = &log;
  std::vector<float> out(2 * 256, 5.0f);
  float scratch[2 * 256];
  for (LONGLONG p = 0; p < 3 * 256; p += 256) {
    log.masks.clear();
    for (int k = 0; k < 3; ++k) {
      std::fill(out.begin(), out.end(), 5.0f);
      ASSERT_EQ(hw[k]->Render(out.data(), 0, p, 256, 0, masks[k], 1.0, scratch, 256, nullptr, nullptr), S_OK);
      EXPECT_EQ(out[0], values[k]) << k;
      EXPECT_EQ(out[2 * 255 + 1], values[k]) << k;
    }
    EXPECT_EQ(log.masks, (std::vector<DWORD>{0x3, 0xC, 0x30})) << p;
  }
  g_pairs = nullptr;
  for (int k = 0; k < 3; ++k) {
    hw[k]->DetachDevices();
    hw[k]->RemoveInputBus(master);
    EXPECT_EQ(hw[k]->Release(), 0u);
  }
  master->Unprepare();
  EXPECT_EQ(itf->Release(), 0u);
}

}  // namespace

// The render of an output: two busses routed to a hardware bus, driven through the transport
// steps, against their float sum; mute, overrun and an output with nothing routed; the preview
// bus on the main output only; and no heap allocation in a period.
namespace {

class HwRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 0), S_OK);
    mixer->SetBufferLayout(1000000, 2);
    hw = new CQKMixerIn(mixer, 7);
    hw->AddRef();
    ASSERT_EQ(hw->AttachDevice(&out), S_OK);
    const WAVEFORMATEX f = RenderFormat();
    for (int i = 0; i < 2; ++i) {
      in[i] = new CQKVMixerIn(mixer, BUSTYPE_MAIN, 201 + i);
      in[i]->AddRef();
      in[i]->SetRouteTarget(hw);
      ASSERT_EQ(in[i]->Prepare(&f, 0), S_OK);
    }
    ASSERT_EQ(hw->InputListCount(), 2);
    ASSERT_EQ(hw->AttachDevices(), S_OK);
    mixer->RenderHooks().host = TestHost;
  }
  void TearDown() override {
    g_log = nullptr;
    hw->Stop();
    hw->Deactivate();
    hw->DetachDevices();
    for (CQKVMixerIn* b : in) {
      b->Unprepare();
      b->Release();
    }
    hw->Release();
    itf->Release();
  }
  // What the output holds for frames [p, p + n): each bus's track at its level, in routing order.
  std::vector<float> Expected(LONGLONG p, DWORD n) {
    std::vector<float> want(2 * n);
    for (DWORD i = 0; i < n; ++i)
      for (int c = 0; c < 2; ++c) {
        float s = 0.0f;
        for (CQKVMixerIn* b : in) s = s + Track(b->GetRoutingId(), p + i, c) * Ramp(b->GetRoutingId(), p + i);
        want[2 * i + c] = s;
      }
    return want;
  }
  HRESULT Period(LONGLONG p) {
    std::fill(dst.begin(), dst.end(), 7.0f);  // stale data the render must overwrite
    return hw->Render(dst.data(), 0, p, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr);
  }

  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  FakeAudioOut out{&rec, u"Out"};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  CQKMixerIn* hw = nullptr;
  CQKVMixerIn* in[2] = {};
  std::vector<float> dst = std::vector<float>(2 * 256);
  float scratch[2 * 256] = {};
};

TEST_F(HwRenderTest, TwoBussesSumBitForBitThroughCueStartStopAndLocate) {
  // Before the cue nothing is started: the output is silenced, not left stale.
  ASSERT_EQ(Period(0), S_OK);
  EXPECT_EQ(dst[0], 0.0f);
  ASSERT_EQ(hw->Activate(), S_OK);
  ASSERT_EQ(hw->Cue(0), S_OK);
  EXPECT_TRUE(in[0]->RenderState() & 0x10u);
  ASSERT_EQ(hw->Start(0, 0), S_OK);
  EXPECT_TRUE(in[1]->RenderState() & QKRS_STARTED);
  for (LONGLONG p = 0; p < 256 * 5; p += 256) {
    ASSERT_EQ(Period(p), S_OK) << p;
    std::vector<float> want = Expected(p, 256);
    for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], want[i]) << "frame " << p + i / 2;
  }
  for (CQKVMixerIn* b : in) EXPECT_EQ(b->SourcePosition(), 256 * 5);
  // Stopped: the busses no longer render and the output is silent.
  ASSERT_EQ(hw->Stop(), S_OK);
  EXPECT_FALSE(in[0]->RenderState() & (QKRS_STARTED | QKRS_CUED));
  ASSERT_EQ(Period(256 * 5), S_OK);
  EXPECT_EQ(dst[0], 0.0f);
  EXPECT_EQ(dst[2 * 255 + 1], 0.0f);
  // Cued again at 0.1 s and started: the busses render from frame 4,800.
  ASSERT_EQ(hw->Cue(1000000), S_OK);
  for (CQKVMixerIn* b : in) EXPECT_EQ(b->SourcePosition(), 4800);
  ASSERT_EQ(hw->Start(1000000, 0), S_OK);
  ASSERT_EQ(Period(4800), S_OK);
  std::vector<float> want = Expected(4800, 256);
  for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], want[i]) << "frame " << 4800 + i / 2;
  // A new position while playing: what was queued for the old one is dropped.
  ASSERT_EQ(hw->UpdatePosition(2000000, -1, nullptr), S_FALSE);
  for (CQKVMixerIn* b : in) EXPECT_EQ(b->SourcePosition(), 9600);
  ASSERT_EQ(Period(9600), S_OK);
  want = Expected(9600, 256);
  for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], want[i]) << "frame " << 9600 + i / 2;
}

TEST_F(HwRenderTest, MutedOverrunAndEmptyOutputs) {
  ASSERT_EQ(hw->Cue(0), S_OK);
  ASSERT_EQ(hw->Start(0, 0), S_OK);
  // Muted: the inputs still render (their positions advance) but the output is silent.
  hw->SetMute(1);
  ASSERT_EQ(Period(0), S_OK);
  EXPECT_EQ(dst[0], 0.0f);
  EXPECT_EQ(in[0]->SourcePosition(), 256);
  hw->SetMute(0);
  // An overrun reported by a queue: the output answers silent at once and renders nothing.
  mixer->State().run.fetch_or(QKRUN_OVERRUN);
  EXPECT_EQ(Period(256), QK_S_RENDER_SILENT);
  EXPECT_EQ(in[0]->SourcePosition(), 256);
  mixer->State().run.fetch_and(~QKRUN_OVERRUN);
  ASSERT_EQ(Period(256), S_OK);
  EXPECT_EQ(dst[0], Expected(256, 1)[0]);
  // Devices detached: silent.
  ASSERT_EQ(hw->DetachDevices(), S_OK);
  EXPECT_EQ(Period(512), QK_S_RENDER_SILENT);
}

TEST_F(HwRenderTest, OwnTrackAudioStopAnswerIsTheOverrunCode) {
  ASSERT_EQ(hw->Cue(0), S_OK);
  ASSERT_EQ(hw->Start(0, 0), S_OK);
  mixer->RenderHooks().host = [](void*, IQKMixerIn* bus, DWORD message, const WAVEFORMATEX* f, void* buffer,
                                 LONGLONG position, DWORD frames, double rate, DWORD flags, DWORD mask,
                                 tQKDEVTIMEINFO* dt) -> LONG {
    if (message == 26) return mask == 3 ? -3 : -2;
    return TestHost(nullptr, bus, message, f, buffer, position, frames, rate, flags, mask, dt);
  };
  EXPECT_EQ(Period(0), QK_E_MIXEROVERRUN);
}

TEST_F(HwRenderTest, PreviewOnTheMainOutputOnlyAndNotInTheRender) {
  auto* preview = static_cast<CQKVMixerIn*>(mixer->PreviewBus());
  ASSERT_NE(preview, nullptr);
  const WAVEFORMATEX f = RenderFormat();
  preview->SetRouteTarget(hw);
  ASSERT_EQ(preview->Prepare(&f, 0), S_OK);
  ASSERT_TRUE(hw->PreviewFlag());
  // The preview runs on its own transport (the output's steps pass it by).
  preview->SetRenderState(QKRS_STARTED | 0x10, true);
  preview->SetRenderPosition(0);
  ASSERT_EQ(hw->Cue(0), S_OK);
  ASSERT_EQ(hw->Start(0, 0), S_OK);
  // The preview bus answers a quarter on both channels; the other busses their tracks.
  mixer->RenderHooks().host = [](void*, IQKMixerIn* bus, DWORD message, const WAVEFORMATEX* fmt, void* buffer,
                                 LONGLONG position, DWORD frames, double rate, DWORD flags, DWORD mask,
                                 tQKDEVTIMEINFO* dt) -> LONG {
    if (bus->GetBusType() != BUSTYPE_PREVIEW)
      return TestHost(nullptr, bus, message, fmt, buffer, position, frames, rate, flags, mask, dt);
    if (message != 29) return 0;
    auto* s = static_cast<float*>(buffer);
    for (DWORD i = 0; i < 2 * frames; ++i) s[i] = 0.25f;
    return static_cast<LONG>(frames);
  };
  // The output's render leaves the preview to the fill path.
  ASSERT_EQ(Period(0), S_OK);
  std::vector<float> want = Expected(0, 256);
  for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], want[i]) << "frame " << i / 2;
  std::fill(dst.begin(), dst.end(), 0.0f);
  tQKDEVTIMEINFO dt{};
  dt.dwFlags = 0xFF;
  EXPECT_GE(hw->RenderPreview(dst.data(), 0, 256, 0, 1.0, scratch, 256, nullptr, &dt), 0);
  EXPECT_EQ(dst[0], 0.25f);
  EXPECT_EQ(dst[2 * 255 + 1], 0.25f);
  EXPECT_EQ(dt.dwFlags, 0xFFu);  // the caller's record is not changed
  // Not the main output: nothing.
  hw->SetPreviewFlag(false);
  std::fill(dst.begin(), dst.end(), 0.0f);
  EXPECT_EQ(hw->RenderPreview(dst.data(), 256, 256, 0, 1.0, scratch, 256, nullptr, nullptr), QK_S_RENDER_SILENT);
  EXPECT_EQ(dst[0], 0.0f);
  hw->SetPreviewFlag(true);
  hw->Stop();
  preview->Unprepare();
}

TEST_F(HwRenderTest, TheDeviceRequestRendersTheOutput) {
  const WAVEFORMATEX device = RenderFormat();
  ASSERT_EQ(hw->SetDeviceFormat(&device), S_OK);
  ASSERT_EQ(hw->Cue(0), S_OK);
  ASSERT_EQ(hw->Start(0, 0), S_OK);
  mixer->State().run.fetch_or(QKRUN_BUSSES_PREPARED | QKRUN_PROCESSING);
  mixer->State().mode.fetch_or(QKMODE_PLAYING);  // the fill renders while playing
  std::vector<float> buffer(2 * 256, 9.0f);
  for (LONGLONG p = 0; p < 3 * 256; p += 256) {
    ASSERT_EQ(CQKMixerIn::PlaybackDeviceCallback(&out, 0x8002, reinterpret_cast<ULONGLONG>(hw), 0, buffer.data(),
                                                 256, 256, 0),
              256);
    std::vector<float> want = Expected(p, 256);
    for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], want[i]) << "frame " << p + i / 2;
  }
  EXPECT_EQ(hw->SourcePosition(), 3 * 256);
  mixer->State().run.fetch_and(~(QKRUN_BUSSES_PREPARED | QKRUN_PROCESSING));
  mixer->State().mode.fetch_and(~QKMODE_PLAYING);
}

TEST_F(HwRenderTest, APeriodAllocatesNothing) {
  if (!qktest::AllocCounting()) GTEST_SKIP() << "the sanitizer's allocator is not counted";
  ASSERT_EQ(hw->Cue(0), S_OK);
  ASSERT_EQ(hw->Start(0, 0), S_OK);
  ASSERT_EQ(Period(0), S_OK);
  qktest::ResetAllAllocs();
  qktest::CountAllAllocs(true);
  for (LONGLONG p = 256; p < 256 * 40; p += 256) hw->Render(dst.data(), 0, p, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr);
  qktest::CountAllAllocs(false);
  EXPECT_EQ(qktest::AllAllocs(), 0);
}

}  // namespace

namespace {

TEST_F(HwRenderTest, MonitorRenderTakesLiveInputFromPositionZeroAndSkipsThePreview) {
  auto* preview = static_cast<CQKVMixerIn*>(mixer->PreviewBus());
  const WAVEFORMATEX f = RenderFormat();
  preview->SetRouteTarget(hw);
  ASSERT_EQ(preview->Prepare(&f, 0), S_OK);
  preview->SetRenderState(QKRS_STARTED | 0x10, true);
  for (CQKVMixerIn* b : in) {
    b->SetRenderState(QKRS_STARTED, true);
    b->SetRenderPosition(5000);
  }
  static std::vector<LONGLONG> asked;
  asked.clear();
  // Live input: each bus answers its routing id / 1000 from position 0 on; the preview never asks.
  mixer->RenderHooks().host = [](void*, IQKMixerIn* bus, DWORD message, const WAVEFORMATEX*, void* buffer,
                                 LONGLONG position, DWORD frames, double, DWORD flags, DWORD, tQKDEVTIMEINFO*) -> LONG {
    if (message == 29 || bus->GetBusType() == BUSTYPE_PREVIEW) ADD_FAILURE() << "the preview was rendered";
    if (message != 30) return 0;
    EXPECT_NE(flags & QKRENDER_INPUT_RECORD, 0u);
    asked.push_back(position);
    auto* s = static_cast<float*>(buffer);
    for (DWORD i = 0; i < 2 * frames; ++i) s[i] = static_cast<float>(bus->GetRoutingId()) / 1000.0f;
    return static_cast<LONG>(frames);
  };
  std::fill(dst.begin(), dst.end(), 0.0f);
  ASSERT_EQ(hw->RenderMonitor(dst.data(), 0, 256, 0, 3, scratch, 256, nullptr), S_OK);
  EXPECT_EQ(asked, (std::vector<LONGLONG>{0, 0}));
  EXPECT_EQ(dst[0], 0.201f + 0.202f);
  EXPECT_EQ(dst[2 * 255 + 1], 0.201f + 0.202f);
  // The busses' own positions are not touched by a monitor render.
  for (CQKVMixerIn* b : in) EXPECT_EQ(b->SourcePosition(), 5000);
  // Not attached: nothing.
  hw->DetachDevices();
  EXPECT_EQ(hw->RenderMonitor(dst.data(), 0, 256, 0, 3, scratch, 256, nullptr), QK_S_RENDER_SILENT);
  ASSERT_EQ(hw->AttachDevices(), S_OK);
  preview->Unprepare();
}

}  // namespace

namespace {

TEST_F(HwRenderTest, OwnTrackAudioWrapsAsTheDeviceSaysWhenItGivesTheLoop) {
  static std::vector<std::pair<DWORD, DWORD>> asks;  // (frames, wrap flag) of the output's requests
  mixer->RenderHooks().host = [](void*, IQKMixerIn*, DWORD message, const WAVEFORMATEX*, void*, LONGLONG,
                                 DWORD frames, double, DWORD flags, DWORD, tQKDEVTIMEINFO*) -> LONG {
    if (message == 26) asks.emplace_back(frames, flags & QKRENDER_WRAPPED);
    return static_cast<LONG>(frames);
  };
  _tag_looppoint loop{};
  loop.llStartFrames = 100;
  loop.llLengthFrames = 100;
  loop.bEnabled = 1;
  hw->SetRenderPosition(150);
  // Folded here: the request is cut at the loop end and the second piece is marked.
  asks.clear();
  ASSERT_GE(hw->RenderOwnInput(dst.data(), 0, 150, 100, 0, 3, 1.0, nullptr, 0, &loop, nullptr), 0);
  EXPECT_EQ(asks, (std::vector<std::pair<DWORD, DWORD>>{{50, 0}, {50, QKRENDER_WRAPPED}}));
  // The device gives the position and the caller the loop's sample fields (mode 2): one request,
  // marked exactly when the device says the buffer begins a new pass.
  loop.dwReserved = 2;
  tQKDEVTIMEINFO dt{};
  dt.dwFlags = QKDEVTIME_POSITION;
  for (DWORD pass : {1u, 0u}) {
    dt.dwNewLoopPass = pass;
    asks.clear();
    hw->SetRenderPosition(150);
    ASSERT_GE(hw->RenderOwnInput(dst.data(), 0, 150, 100, 0, 3, 1.0, nullptr, 0, &loop, &dt), 0);
    EXPECT_EQ(asks, (std::vector<std::pair<DWORD, DWORD>>{{100, pass ? QKRENDER_WRAPPED : 0u}})) << pass;
  }
}

}  // namespace

namespace {

// A metronome synth that adds a constant click over the whole call and counts its calls.
class ClickBus : public CQKVMixerIn {
 public:
  ClickBus(CQKMixer* m) : CQKVMixerIn(m, BUSTYPE_SYNTH, 77) {}
  STDMETHOD(Render)(void* dst, DWORD, LONGLONG, DWORD frames, DWORD, DWORD, double, void*, DWORD, _tag_looppoint*,
                    tQKDEVTIMEINFO*) override {
    ++calls;
    auto* f = static_cast<float*>(dst);
    for (DWORD i = 0; i < 2 * frames; ++i) f[i] += 0.5f;
    return S_OK;
  }
  int calls = 0;
};

TEST_F(HwRenderTest, CountInThenMetronomeOnTheMainOutputOnly) {
  auto* click = new ClickBus(mixer);
  click->AddRef();
  mixer->SetMetronomeBus(click);
  mixer->SetOptionBits(QKOPT_COUNT_IN, true);
  mixer->SetOptionBits(QKOPT_METRONOME, false);
  hw->SetPreviewFlag(true);
  hw->SetCountIn(512);
  // Two calls of 256 frames click through the count-in and use it up; the third adds nothing
  // while the metronome option is off, and clicks once it is on.
  for (int call = 0; call < 3; ++call) {
    std::fill(dst.begin(), dst.end(), 0.0f);
    ASSERT_EQ(hw->Render(dst.data(), 0, 0, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr), S_OK);
    EXPECT_EQ(dst[0], call < 2 ? 0.5f : 0.0f) << call;
  }
  EXPECT_EQ(hw->CountIn(), 0);
  EXPECT_EQ(click->calls, 2);
  mixer->SetOptionBits(QKOPT_METRONOME, true);
  ASSERT_EQ(hw->Render(dst.data(), 0, 0, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr), S_OK);
  EXPECT_EQ(click->calls, 3);
  // Not the main output, or in multi-output mode: no metronome.
  hw->SetPreviewFlag(false);
  ASSERT_EQ(hw->Render(dst.data(), 0, 0, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr), S_OK);
  hw->SetPreviewFlag(true);
  mixer->State().host.fetch_or(1u);
  ASSERT_EQ(hw->Render(dst.data(), 0, 0, 256, 0, 3, 1.0, scratch, 256, nullptr, nullptr), S_OK);
  mixer->State().host.fetch_and(~1u);
  EXPECT_EQ(click->calls, 3);
  mixer->SetMetronomeBus(nullptr);
  mixer->SetOptionBits(QKOPT_COUNT_IN | QKOPT_METRONOME, false);
  click->Release();
}

}  // namespace
