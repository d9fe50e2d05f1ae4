// Recording through busses: a record port's client busses, the pre-roll an input bus plays, the
// delivery to the recording client (messages 66 and 67), the record offset, the monitor rings and
// their channel routing, the pending attachments, and the preview bus's own render.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerout.h"
#include "fake_devices.h"

namespace {

WAVEFORMATEX Float2() {
  WAVEFORMATEX f{};
  f.wFormatTag = 3;
  f.nChannels = 2;
  f.nSamplesPerSec = 48000;
  f.wBitsPerSample = 32;
  f.nBlockAlign = 8;
  f.nAvgBytesPerSec = 48000 * 8;
  return f;
}
WAVEFORMATEX Pcm16() {
  WAVEFORMATEX f = Float2();
  f.wFormatTag = 1;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 4;
  f.nAvgBytesPerSec = 48000 * 4;
  return f;
}

// An output end that takes registrations and answers a block size of 256.
class RecordEnd : public QkMixerInDefaults {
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

// A record device whose latency is 256 frames at 48 kHz.
class LatencyIn : public FakeAudioIn {
 public:
  using FakeAudioIn::FakeAudioIn;
  std::atomic<LONGLONG> recorded{0};  // frames the device has recorded
  STDMETHOD(GetPositionFrames)(ULONGLONG* frames) override {
    *frames = static_cast<ULONGLONG>(recorded.load());
    return S_OK;
  }
  STDMETHOD(GetBufferPeriod)(LONGLONG* period) override {
    *period = 53333;
    return S_OK;
  }
};

struct ClientLog {
  std::vector<DWORD> messages;
  std::vector<LONGLONG> positions;
  std::vector<std::vector<float>> buffers;  // what message 66 carried
};
ClientLog* g_client = nullptr;

LONGLONG ClientCallback(void* record, DWORD code, ULONGLONG, void*) {
  auto* r = static_cast<tQKRECORDCLIENT*>(record);
  if (g_client == nullptr) return 0;
  g_client->messages.push_back(code);
  g_client->positions.push_back(r->llPosition);
  if (code == 66) {
    const float* f = reinterpret_cast<const float*>(r->pBuffer);
    g_client->buffers.emplace_back(f, f + 2 * r->dwFrames);
  }
  return 0;
}

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 0), S_OK);
    mixer->SetClientCallback(ClientCallback, 0);
    port = new CQKMixerOut(mixer);
    port->AddRef();
    port->AttachDevice(&dev);
    port->SetRecordFormats(Pcm16(), Float2());
    const WAVEFORMATEX f = Float2();
    for (int i = 0; i < 2; ++i) {
      in[i] = new CQKVMixerIn(mixer, BUSTYPE_INPUT, 301 + i);
      in[i]->AddRef();
      in[i]->SetRouteTarget(&end);
      ASSERT_EQ(in[i]->Prepare(&f, 0), S_OK);
      in[i]->SetRenderState(QKRS_STARTED, true);
      ASSERT_EQ(in[i]->AllocPrerollBuffer(256), S_OK);
      port->AddRef();
      in[i]->TakeInputPort(port, static_cast<DWORD>(i + 1));  // select 1 (left), 2 (right)
      ASSERT_EQ(port->AddClientBus(in[i], static_cast<DWORD>(i + 1)), S_OK);
      EXPECT_EQ(in[i]->AdjustClientCount(1), 1);
    }
    ASSERT_EQ(port->AllocRecordBuffers(), S_OK);
    ASSERT_EQ(port->RecordState().frames, 256u);
  }
  void TearDown() override {
    g_client = nullptr;
    for (CQKVMixerIn* b : in) {
      b->Unprepare();
      b->TakeInputPort(nullptr, 3);  // releases the port
      b->Release();
    }
    port->Release();
    itf->Release();
  }
  // A stereo PCM16 recording: left 1000 + i, right -2000 - i.
  static std::vector<int16_t> Recording(DWORD frames) {
    std::vector<int16_t> r(2 * frames);
    for (DWORD i = 0; i < frames; ++i) {
      r[2 * i] = static_cast<int16_t>(1000 + i);
      r[2 * i + 1] = static_cast<int16_t>(-2000 - static_cast<int>(i));
    }
    return r;
  }

  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  LatencyIn dev{&rec, u"In"};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  CQKMixerOut* port = nullptr;
  CQKVMixerIn* in[2] = {};
  RecordEnd end;
};

TEST_F(RecordTest, ClientBusListAndCounts) {
  IQKMixerIn* b = reinterpret_cast<IQKMixerIn*>(1);
  EXPECT_EQ(port->AddClientBus(in[0], 1), S_OK);  // already listed: one entry
  EXPECT_EQ(port->GetClientBus(1, &b), S_OK);
  EXPECT_EQ(b, static_cast<IQKMixerIn*>(in[1]));
  EXPECT_EQ(port->GetClientBus(5, &b), S_FALSE);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(port->GetClientBus(-1, &b), S_FALSE);
  EXPECT_EQ(port->GetClientBus(0, nullptr), E_POINTER);
  EXPECT_EQ(port->AddClientBus(nullptr, 1), E_POINTER);
  EXPECT_EQ(port->AddClientBus(in[0], 0), E_INVALIDARG);
  EXPECT_EQ(port->RemoveClientBus(in[0], 0), E_INVALIDARG);
  // Through the interface slots, as a bus's port attachment calls them.
  void* c = nullptr;
  EXPECT_EQ(static_cast<IQKMixerOut*>(port)->GetClient(0, &c), S_OK);
  EXPECT_EQ(c, static_cast<void*>(static_cast<IQKMixerIn*>(in[0])));
  EXPECT_EQ(port->RemoveClientBus(in[0], 1), S_OK);
  EXPECT_EQ(port->RemoveClientBus(in[0], 1), S_FALSE);
  EXPECT_EQ(port->AddClientBus(in[0], 1), S_OK);

  // The record-client count: 1 on the first up and on the last down; other kinds answer 1.
  EXPECT_EQ(in[0]->AdjustClientCount(1), 0);  // 1 -> 2
  EXPECT_EQ(in[0]->AdjustClientCount(0), 0);  // 2 -> 1
  EXPECT_EQ(in[0]->AdjustClientCount(0), 1);  // 1 -> 0
  EXPECT_EQ(in[0]->AdjustClientCount(0), 1);  // stays 0
  EXPECT_EQ(in[0]->RecordClientCount(), 0);
  auto* master = new CQKVMixerIn(mixer, BUSTYPE_MASTER, 1);
  master->AddRef();
  EXPECT_EQ(master->AdjustClientCount(1), 1);
  EXPECT_EQ(master->RecordClientCount(), 0);
  master->Release();
  EXPECT_EQ(in[0]->AdjustClientCount(1), 1);
}

TEST_F(RecordTest, SelectsOneAndTwoDuplicateTheirChannel) {
  ClientLog log;
  g_client = &log;
  std::vector<int16_t> r = Recording(256);
  // A monitoring delivery: each bus plays its pre-roll and the client gets 66 and 67.
  EXPECT_GE(port->DeliverRecordedChunk(r.data(), 256, 1000, 0), 0);
  ASSERT_EQ(log.messages, (std::vector<DWORD>{66, 67, 66, 67}));
  EXPECT_EQ(log.positions[0], 1000);
  ASSERT_EQ(log.buffers.size(), 2u);
  for (DWORD i = 0; i < 256; ++i) {
    const float left = static_cast<float>(1000 + static_cast<int>(i)) / 32768.0f;
    const float right = static_cast<float>(-2000 - static_cast<int>(i)) / 32768.0f;
    ASSERT_EQ(log.buffers[0][2 * i], left) << i;
    ASSERT_EQ(log.buffers[0][2 * i + 1], left) << i;
    ASSERT_EQ(log.buffers[1][2 * i], right) << i;
    ASSERT_EQ(log.buffers[1][2 * i + 1], right) << i;
  }
  // The pre-roll was taken whole; the busses advanced (they play at their own positions).
  EXPECT_EQ(in[0]->RecordState().preroll.pending, 0u);
  EXPECT_EQ(in[0]->SourcePosition(), 256);
  // A record delivery: message 66 only, rendered from position 0, positions kept.
  log = ClientLog{};
  EXPECT_GE(port->DeliverRecordedChunk(r.data(), 128, 2000, 1), 0);
  EXPECT_EQ(log.messages, (std::vector<DWORD>{66, 66}));
  EXPECT_EQ(in[0]->SourcePosition(), 256);
  // Silence modes reach no bus.
  log = ClientLog{};
  for (DWORD m : {0x40u, 0x200u}) {
    mixer->State().mode.fetch_or(m);
    EXPECT_EQ(port->DeliverRecordedChunk(r.data(), 128, 0, 0), 1);
    mixer->State().mode.fetch_and(~m);
  }
  EXPECT_TRUE(log.messages.empty());
  // Without the client callback the client answer is E_UNEXPECTED.
  mixer->SetClientCallback(nullptr, 0);
  EXPECT_EQ(mixer->CallClientCallback(&in[0]->RecordState().client, 66), E_UNEXPECTED);
}

TEST_F(RecordTest, PrerollRules) {
  float dst[2 * 64] = {};
  const WAVEFORMATEX f = Float2();
  EXPECT_EQ(mixer->MixPrerollIntoBuffer(in[0], dst, 0, &f, 0, 3), E_INVALIDARG);
  EXPECT_EQ(mixer->MixPrerollIntoBuffer(in[0], dst, 64, &f, 0, 0), E_INVALIDARG);
  EXPECT_EQ(mixer->MixPrerollIntoBuffer(in[0], dst, 64, &f, 0, 3), QK_S_RENDER_SILENT);  // nothing pending
  std::vector<int16_t> r = Recording(100);
  ASSERT_GE(port->DeliverRecordedChunk(r.data(), 100, 0, 1), 0);  // the busses take it at once
  tQKPREROLL& p = in[0]->RecordState().preroll;
  EXPECT_EQ(p.pending, 0u);
  EXPECT_EQ(p.active, 0u);
  // Pending frames are taken in pieces and the read offset returns to 0 at the end.
  p.pending = 100;
  p.active = 1;
  EXPECT_EQ(mixer->MixPrerollIntoBuffer(in[0], dst, 64, &f, 0, 3), S_OK);
  EXPECT_EQ(p.pending, 36u);
  EXPECT_EQ(p.readOffset, 64u);
  EXPECT_EQ(mixer->MixPrerollIntoBuffer(in[0], dst, 64, &f, 0, 3), S_OK);
  EXPECT_EQ(p.readOffset, 0u);
  EXPECT_EQ(p.active, 0u);
  // At another play rate no pre-roll is taken.
  p.pending = 10;
  p.active = 1;
  ASSERT_EQ(itf->SetRate(0.5, 0), S_OK);
  EXPECT_EQ(mixer->MixPrerollIntoBuffer(in[0], dst, 64, &f, 0, 3), QK_S_RENDER_SILENT);
  EXPECT_EQ(p.pending, 10u);
  ASSERT_EQ(itf->SetRate(1.0, 0), S_OK);
}

LONGLONG g_answer66 = 0;
std::vector<DWORD>* g_direct = nullptr;
LONGLONG DirectCallback(IQKMixerOut*, DWORD message, ULONGLONG, void*, ULONGLONG, LONGLONG position, DWORD) {
  if (g_direct) g_direct->push_back(message == 67 ? static_cast<DWORD>(position) : message);
  return message == 66 ? g_answer66 : 0;
}

TEST_F(RecordTest, OffsetOnceRingsDropAndTheClientMayTakeTheFrames) {
  std::vector<DWORD> calls;
  g_direct = &calls;
  port->SetRecordClient(DirectCallback, nullptr, 0, nullptr);
  port->SetRecordFlags(QKPORT_WANTS_67);
  port->SetMonitorMode(1);
  ASSERT_EQ(port->SetMonitorRing(nullptr, 3, 300), S_OK);
  port->SetRecordPositionFrames(10000);
  // The offset moves the position back by itself (forward when negative), once per recording.
  for (LONG offset : {-300, 300}) {
    calls.clear();
    port->SetRecordOffset(offset);
    port->SetRecordPositionFrames(10000);
    std::vector<int16_t> r = Recording(128);
    EXPECT_EQ(port->DeliverRecordedBuffer(r.data(), 128), 2);
    EXPECT_EQ(port->DeliverRecordedBuffer(r.data(), 128), 2);
    const DWORD first = static_cast<DWORD>(10000 - offset);
    EXPECT_EQ(calls, (std::vector<DWORD>{66, first, 66, first + 128})) << offset;
    EXPECT_EQ(port->RecordState().position, 10000 - offset + 256);
    EXPECT_EQ(port->RecordState().offsetMagnitude, 300u);
  }
  // Two offsets' worth of 128-frame buffers went into a 300-frame ring: it took 300, dropped 212.
  tQKMONITORRING& ring = port->RecordState().mainRing;
  EXPECT_EQ(ring.fill.load(), 300u);
  EXPECT_EQ(ring.dropped, 212u);
  // A bus render reads from the ring (its main ring: the bus has none of its own); then it takes
  // frames again.
  ASSERT_EQ(in[0]->AttachMonitorSource(port), S_OK);
  float dst[2 * 100] = {};
  EXPECT_EQ(in[0]->MixMonitorSources(dst, 100), S_OK);
  EXPECT_EQ(dst[0], 1000.0f / 32768.0f);
  EXPECT_EQ(ring.fill.load(), 200u);
  // A client that takes the frames (nonzero answer to 66) leaves the rings alone.
  g_answer66 = 1;
  std::vector<int16_t> r = Recording(50);
  EXPECT_EQ(port->FeedMonitorRings(r.data(), 0, 50), 1);
  EXPECT_EQ(ring.fill.load(), 200u);
  g_answer66 = 0;
  EXPECT_EQ(port->FeedMonitorRings(r.data(), 0, 50), 1);
  EXPECT_EQ(ring.fill.load(), 250u);
  // Without any callback nothing is delivered and the position stays.
  port->SetRecordClient(nullptr, nullptr, 0, nullptr);
  LONGLONG before = port->RecordState().position;
  EXPECT_EQ(port->DeliverRecordedBuffer(r.data(), 50), 0);
  EXPECT_EQ(port->DeliverRecordedBufferChunked(r.data(), 50, 0), 0);
  EXPECT_EQ(port->RecordState().position, before);
  EXPECT_EQ(in[0]->DetachMonitorSource(port), S_OK);
  g_direct = nullptr;
}

// A recording measures its offset (recorded minus played frames) once, at its first delivered
// buffer: the record position moves back by it (forward for a negative one, where the recorded
// frames lag the played ones). Its stop sets the record end, which bounds the loop record
// position.
TEST_F(RecordTest, RecordingMeasuresItsOffsetOnceAndItsStopSetsTheEnd) {
  std::vector<DWORD> calls;
  g_direct = &calls;
  port->SetRecordClient(DirectCallback, nullptr, 0, nullptr);
  LONGLONG period = 0;
  DWORD count = 0;
  ASSERT_EQ(itf->GetBufferInfo(&period, &count), S_OK);
  for (LONGLONG offset : {-300LL, 300LL}) {
    calls.clear();
    ASSERT_EQ(port->StartRecord(10000000), S_OK);  // 1 s: the port's rate in frames
    const LONGLONG rate = port->RecordStart();
    ASSERT_GT(rate, 0);
    const LONGLONG perBuffer = static_cast<LONGLONG>(period * 1e-7 * rate + 0.5) / (count ? count : 1);
    dev.recorded = offset - perBuffer;  // the device source has played nothing yet
    std::vector<int16_t> r = Recording(128);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(port->DeliverRecordedBuffer(r.data(), 128), 2);
    EXPECT_EQ(port->RecordState().position, rate - offset + 512) << offset;
    EXPECT_EQ(port->RecordState().offsetMagnitude, 300u);
    ASSERT_EQ(port->StopRecord(), S_OK);
    EXPECT_EQ(port->RecordEnd(), rate - offset + 512);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), 60u);
    EXPECT_EQ(calls.back(), 55u);
  }
  // The device ran on far past the stop: operation 56 answers no more than the record end.
  dev.recorded = 10000000;
  LONGLONG f = 0;
  EXPECT_EQ(port->GetLoopRecordPosition(&f), S_FALSE);
  EXPECT_EQ(f, port->RecordEnd());
  g_direct = nullptr;
}

TEST_F(RecordTest, MonitorSourcesAndRingRouting) {
  // Attached twice: one record with count 2; one detach leaves it attached.
  EXPECT_EQ(in[1]->AttachMonitorSource(nullptr), E_UNEXPECTED);
  EXPECT_EQ(in[1]->DetachMonitorSource(port), 1);
  EXPECT_EQ(in[1]->AttachMonitorSource(port), S_OK);
  EXPECT_EQ(in[1]->AttachMonitorSource(port), S_OK);
  ASSERT_EQ(in[1]->RecordState().monitorSources->itemCount, 1);
  EXPECT_EQ(reinterpret_cast<tQKMONITORSOURCE*>(in[1]->RecordState().monitorSources->items)[0].count, 2);
  EXPECT_EQ(in[1]->DetachMonitorSource(port), S_OK);
  EXPECT_EQ(in[1]->RecordState().monitorSources->itemCount, 1);

  // A ring of the bus's own that carries the left channel only.
  port->SetRecordClient(DirectCallback, nullptr, 0, nullptr);
  port->SetMonitorMode(1);
  ASSERT_EQ(port->SetMonitorRing(nullptr, 3, 64), S_OK);
  ASSERT_EQ(port->SetMonitorRing(in[1], 0x1, 64), S_OK);
  std::vector<int16_t> r = Recording(8);
  const WAVEFORMATEX f = Float2();
  struct Case {
    DWORD request;
    float left, right;  // what destination frame 0 receives
  } cases[] = {
      {0x3, 1000.0f / 32768, 0.0f},    // both asked: source 0 to the left
      {0x1, 1000.0f / 32768, 0.0f},    // left asked
      {0x2, -2000.0f / 32768, 0.0f},   // right asked of a left-only ring: source 1 on the left
      {0x0, 0.0f, 0.0f},               // nothing asked: consumed, nothing mixed
  };
  for (const Case& c : cases) {
    ASSERT_EQ(port->FeedMonitorRings(r.data(), 0, 8), 1);
    float dst[2 * 8] = {};
    EXPECT_EQ(port->ReadMonitorRing(in[1], c.request, &f, dst, 8), S_OK);
    EXPECT_EQ(dst[0], c.left) << c.request;
    EXPECT_EQ(dst[1], c.right) << c.request;
  }
  // No ring for a bus, or an empty one: 0x4E012.
  float dst[2 * 8] = {};
  EXPECT_EQ(port->ReadMonitorRing(in[1], 3, &f, dst, 8), QK_S_RENDER_SILENT);
  EXPECT_EQ(port->ReadMonitorRing(in[0], 3, &f, dst, 8), QK_S_RENDER_SILENT);
  // A virtual bus's source attached without a mask hears its front pair (not nothing).
  ASSERT_EQ(port->FeedMonitorRings(r.data(), 0, 8), 1);
  EXPECT_EQ(in[1]->MixMonitorSources(dst, 8), S_OK);
  EXPECT_EQ(dst[0], 1000.0f / 32768);
  EXPECT_EQ(in[1]->DetachMonitorSource(port), S_OK);
  EXPECT_EQ(in[1]->MixMonitorSources(dst, 8), S_OK);  // an empty list
  EXPECT_EQ(in[0]->MixMonitorSources(dst, 8), QK_S_RENDER_SILENT);  // no list
}

TEST_F(RecordTest, PendingAttachmentsFromManyThreadsAreAllApplied) {
  // Four control threads each ask to attach and detach; the device thread applies what it finds.
  CQKVMixerIn* extra[4];
  for (auto& e : extra) {
    e = new CQKVMixerIn(mixer, BUSTYPE_INPUT, 400);
    e->AddRef();
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      port->AddRef();
      EXPECT_EQ(mixer->AddPendingRelease({port, extra[t], 3, 0}), S_OK);
    });
  go = true;
  std::thread device([&] {
    for (int i = 0; i < 200; ++i) mixer->ProcessPendingReleases();
  });
  for (auto& t : threads) t.join();
  device.join();
  mixer->ProcessPendingReleases();
  for (CQKVMixerIn* e : extra) EXPECT_EQ(e->InputPort(), static_cast<IQKMixerOut*>(port));
  IQKMixerIn* b = nullptr;
  EXPECT_EQ(port->GetClientBus(5, &b), S_OK);  // two from the fixture, four here
  // Removal records detach and drop both references.
  for (CQKVMixerIn* e : extra) {
    port->AddRef();
    ASSERT_EQ(mixer->AddPendingRelease({port, e, 3, 1}), S_OK);
  }
  EXPECT_EQ(mixer->ProcessPendingReleases(), S_OK);
  EXPECT_EQ(mixer->ProcessPendingReleases(), S_FALSE);
  for (CQKVMixerIn* e : extra) {
    EXPECT_EQ(e->InputPort(), nullptr);
    e->Release();
  }
  EXPECT_EQ(port->GetClientBus(2, &b), S_FALSE);
  // A period's begin applies what is pending before its fills.
  auto* late = new CQKVMixerIn(mixer, BUSTYPE_INPUT, 401);
  late->AddRef();
  port->AddRef();
  ASSERT_EQ(mixer->AddPendingRelease({port, late, 3, 0}), S_OK);
  EXPECT_EQ(late->InputPort(), nullptr);
  mixer->OnClassEvent(nullptr, 15, 0, nullptr);
  mixer->OnClassEvent(nullptr, 16, 0, nullptr);
  EXPECT_EQ(late->InputPort(), static_cast<IQKMixerOut*>(port));
  EXPECT_EQ(mixer->ProcessPendingReleases(), S_FALSE);
  port->AddRef();
  ASSERT_EQ(mixer->AddPendingRelease({port, late, 3, 1}), S_OK);
  EXPECT_EQ(mixer->ProcessPendingReleases(), S_OK);
  late->Release();
  // A record left pending when the mixer goes is dropped with its reference.
  port->AddRef();
  ASSERT_EQ(mixer->AddPendingRelease({port, in[0], 3, 0}), S_OK);
}

TEST_F(RecordTest, PerPeriodDeliveryOfABusAndTheDeviceMessages) {
  ClientLog log;
  g_client = &log;
  ASSERT_EQ(in[0]->AllocClientBuffer(64), S_OK);
  const WAVEFORMATEX f = Float2();
  std::vector<float> block(2 * 64, 0.125f);
  // Monitoring delivery: 66 and 67; an input-record delivery: 66 only; no buffer: silence.
  EXPECT_EQ(in[0]->DeliverClientBuffer(&f, block.data(), 4096, 64, 0), 0);
  EXPECT_EQ(in[0]->DeliverClientBuffer(&f, nullptr, 4160, 0, QKRENDER_INPUT_RECORD), 0);
  ASSERT_EQ(log.messages, (std::vector<DWORD>{66, 67, 66}));
  EXPECT_EQ(log.positions[0], 4096);
  EXPECT_EQ(log.buffers[0][5], 0.125f);
  EXPECT_TRUE(log.buffers[1].empty());  // no frames kept
  // A bus without record clients is not delivered.
  EXPECT_EQ(in[0]->AdjustClientCount(0), 1);
  EXPECT_EQ(in[0]->DeliverClientBuffer(&f, block.data(), 0, 64, 0), 1);
  EXPECT_EQ(in[0]->AdjustClientCount(1), 1);
  // The per-period render of an input bus: an input-record render starts at 0 and keeps the
  // bus's position; a device record with a sample position moves it first.
  in[0]->SetRenderPosition(700);
  std::vector<float> dst(2 * 64, 0.0f);
  EXPECT_EQ(in[0]->RenderInputBlock(dst.data(), 64, 0, QKRENDER_INPUT_RECORD, nullptr, 0, nullptr), QK_S_RENDER_SILENT);
  EXPECT_EQ(in[0]->SourcePosition(), 700);
  tQKDEVTIMEINFO dt{};
  dt.dwFlags = QKDEVTIME_POSITION;
  dt.llSamplePosition = 9000;
  in[0]->RenderInputBlock(dst.data(), 64, 0, 0, nullptr, 0, &dt);
  EXPECT_EQ(in[0]->SourcePosition(), 9064);
  // The record device's messages: 0 and 1 accepted, 960 to the mixer (not processing: 0).
  EXPECT_EQ(port->OnDeviceMessage(0, 0, nullptr, 0), 1);
  EXPECT_EQ(port->OnDeviceMessage(0x8001, 0, nullptr, 0), 1);
  EXPECT_EQ(port->OnDeviceMessage(955, 0, nullptr, 0), 0);
  std::vector<int16_t> r = Recording(16);
  EXPECT_EQ(port->OnDeviceMessage(960, 0, r.data(), 16), 0);
}

// The record device's thread keeps delivering while the host attaches and detaches its recording
// client: a change of the client (and the freeing of its ring) waits for the delivery under way.
TEST_F(RecordTest, ClientChangesDoNotPullTheRingFromUnderADelivery) {
  mixer->State().run.fetch_or(QKRUN_PROCESSING);
  mixer->State().mode.fetch_or(QKMODE_PLAYING);
  const WAVEFORMATEX client = Pcm16();
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::thread device([&] {
    std::vector<int16_t> r = Recording(128);
    while (!stop.load())
      if (port->OnDeviceMessage(960, 0, r.data(), 128) == 2) ++delivered;
  });
  for (int i = 0; i < 300 || (delivered.load() < 50 && i < 100000); ++i) {
    EXPECT_EQ(port->AttachRecordClient(&client, DirectCallback, nullptr, 0), S_OK);
    mixer->Lock();  // a ring made while no delivery runs, so that there is one to free
    port->AllocateRecordRing();
    mixer->Unlock();
    std::this_thread::yield();
    EXPECT_EQ(port->DetachRecordClient(), S_OK);
  }
  stop = true;
  device.join();
  EXPECT_GT(delivered.load(), 0);
  mixer->State().mode.fetch_and(~QKMODE_PLAYING);
  mixer->State().run.fetch_and(~QKRUN_PROCESSING);
}

// A take's start and stop messages on one thread while another attaches and detaches the client:
// none reaches the client after its detach returned.
std::atomic<bool> g_detachedClient{true};
std::atomic<int> g_messagesAfterDetach{0};
LONGLONG StartStopCallback(IQKMixerOut*, DWORD message, ULONGLONG, void*, ULONGLONG, LONGLONG, DWORD) {
  if ((message == 55 || message == 60 || message == 61) && g_detachedClient.load()) ++g_messagesAfterDetach;
  return 0;
}

TEST_F(RecordTest, StartAndStopMessagesNeverReachADetachedClient) {
  const WAVEFORMATEX client = Pcm16();
  std::atomic<bool> stop{false};
  std::thread takes([&] {
    while (!stop.load()) {
      port->StartRecord(0);
      port->StopRecord();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    g_detachedClient = false;
    EXPECT_EQ(port->AttachRecordClient(&client, StartStopCallback, nullptr, 0), S_OK);
    std::this_thread::yield();
    EXPECT_EQ(port->DetachRecordClient(), S_OK);
    g_detachedClient = true;
    std::this_thread::yield();
  }
  stop = true;
  takes.join();
  EXPECT_EQ(g_messagesAfterDetach.load(), 0);
}

TEST_F(RecordTest, MonitorRingBetweenTheRecordThreadAndARender) {
  // The record thread feeds 37 frames at a time, a render takes 53: what the render hears is the
  // recording in order, with gaps only where a full ring dropped frames, and every frame is either
  // heard, dropped or still in the ring.
  port->SetRecordClient(DirectCallback, nullptr, 0, nullptr);
  port->SetMonitorMode(1);
  ASSERT_EQ(port->SetMonitorRing(nullptr, 3, 128), S_OK);
  ASSERT_EQ(in[0]->AttachMonitorSource(port), S_OK);
  constexpr int kFrames = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<int16_t> r(2 * 37);
    for (int k = 0; k < kFrames; k += 37) {
      for (int i = 0; i < 37; ++i) r[2 * i] = r[2 * i + 1] = static_cast<int16_t>(k + i + 1);
      port->FeedMonitorRings(r.data(), k, static_cast<DWORD>(std::min(37, kFrames - k)));
    }
    done = true;
  });
  std::vector<float> heard;
  float dst[2 * 53];
  while (!done.load() || port->RecordState().mainRing.fill.load() > 0) {
    std::fill(std::begin(dst), std::end(dst), -1.0f);
    in[0]->MixMonitorSources(dst, 53);
    for (DWORD i = 0; i < 53 && dst[2 * i] != -1.0f; ++i) heard.push_back(dst[2 * i] + 1.0f);
  }
  writer.join();
  tQKMONITORRING& ring = port->RecordState().mainRing;
  EXPECT_EQ(heard.size() + ring.dropped + ring.fill.load(), static_cast<size_t>(kFrames));
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard[0], 1.0f / 32768);
  for (size_t i = 1; i < heard.size(); ++i) ASSERT_GT(heard[i], heard[i - 1]) << i;
  EXPECT_EQ(in[0]->DetachMonitorSource(port), S_OK);
}

// ---- the preview bus's render -------------------------------------------------------------------

LONG PreviewHost(void*, IQKMixerIn*, DWORD message, const WAVEFORMATEX*, void* buffer, LONGLONG, DWORD frames, double,
                 DWORD, DWORD, tQKDEVTIMEINFO*) {
  if (message != 29) return 0;
  auto* s = static_cast<float*>(buffer);
  for (DWORD i = 0; i < 2 * frames; ++i) s[i] = 0.5f;
  return static_cast<LONG>(frames);
}

TEST_F(RecordTest, PreviewRendersOnlyWhenCuedAndQuietWritesNothing) {
  auto* preview = static_cast<CQKVMixerIn*>(mixer->PreviewBus());
  ASSERT_NE(preview, nullptr);
  const WAVEFORMATEX f = Float2();
  // The preview bus feeds an output of its own kind only (it marks the output it feeds).
  FakeAudioOut out{&rec, u"Out"};
  mixer->SetBufferLayout(1000000, 2);
  auto* hw = new CQKMixerIn(mixer, 7);
  hw->AddRef();
  ASSERT_EQ(hw->AttachDevice(&out), S_OK);
  preview->SetRouteTarget(hw);
  ASSERT_EQ(preview->Prepare(&f, 0), S_OK);
  mixer->RenderHooks().host = PreviewHost;
  preview->SetRenderState(QKRS_STARTED, true);
  preview->SetRenderPosition(500);
  std::vector<float> dst(2 * 256, 0.0f);
  // Started but not cued: nothing, positions kept.
  EXPECT_EQ(preview->RenderPreviewBus(dst.data(), 3, 0, 256, 0, 3, 1.0, nullptr, 0, nullptr, nullptr),
            QK_S_RENDER_SILENT);
  EXPECT_EQ(preview->SourcePosition(), 500);
  EXPECT_EQ(dst[0], 0.0f);
  preview->SetRenderState(0x10, true);
  EXPECT_EQ(preview->RenderPreviewBus(dst.data(), 3, 0, 256, 0, 3, 1.0, nullptr, 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(dst[0], 0.5f);
  EXPECT_EQ(dst[2 * 255 + 1], 0.5f);
  EXPECT_EQ(preview->SourcePosition(), 756);
  // Quiet: rendered and metered, the destination untouched.
  std::fill(dst.begin(), dst.end(), 0.0f);
  EXPECT_EQ(preview->RenderPreviewBus(dst.data(), 3, 0, 256, QKRENDER_SILENCED, 3, 1.0, nullptr, 0, nullptr, nullptr),
            QK_S_RENDER_SILENT);
  EXPECT_EQ(dst[0], 0.0f);
  EXPECT_EQ(preview->SourcePosition(), 1012);
  // A MIDI preview without preview synth busses: the chunk is silence and counts as nothing.
  mixer->State().midi.fetch_or(0x2000u);
  EXPECT_EQ(preview->RenderPreviewBus(dst.data(), 3, 0, 256, 0, 3, 1.0, nullptr, 0, nullptr, nullptr),
            QK_S_RENDER_SILENT);
  EXPECT_EQ(dst[0], 0.0f);
  mixer->State().midi.fetch_and(~0x2000u);
  preview->Unprepare();
  preview->SetRouteTarget(nullptr);
  hw->Release();
}

TEST_F(RecordTest, MonitorRenderOfABusNotMonitoringIsSilentFromItsOwnSource) {
  // A main bus fed by an input bus: without monitoring the host is not asked; the monitor source
  // (the port's live input) still reaches the destination.
  auto* busp = new CQKVMixerIn(mixer, BUSTYPE_MAIN, 500);
  busp->AddRef();
  CQKVMixerIn& bus = *busp;
  const WAVEFORMATEX f = Float2();
  bus.SetRouteTarget(&end);
  ASSERT_EQ(bus.Prepare(&f, 0), S_OK);
  bus.SetRenderState(QKRS_STARTED, true);
  mixer->RenderHooks().host = PreviewHost;
  std::vector<float> dst(2 * 64, 0.0f);
  EXPECT_EQ(bus.RenderMonitor(dst.data(), 1, 64, 0, 3, nullptr, 0, nullptr), QK_S_RENDER_SILENT);
  for (float v : dst) ASSERT_EQ(v, 0.0f);
  // Monitoring: the host's live input (message 30 answered with frames) is mixed.
  mixer->RenderHooks().host = [](void*, IQKMixerIn*, DWORD message, const WAVEFORMATEX*, void* buffer, LONGLONG,
                                 DWORD frames, double, DWORD, DWORD, tQKDEVTIMEINFO*) -> LONG {
    if (message != 30) return 0;
    auto* s = static_cast<float*>(buffer);
    for (DWORD i = 0; i < 2 * frames; ++i) s[i] = 0.25f;
    return static_cast<LONG>(frames);
  };
  mixer->State().mode.fetch_or(QKMODE_PORT_MONITOR);
  EXPECT_EQ(bus.RenderMonitor(dst.data(), 1, 64, 0, 3, nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(dst[0], 0.25f);
  EXPECT_EQ(dst[2 * 63 + 1], 0.25f);
  mixer->State().mode.fetch_and(~QKMODE_PORT_MONITOR);
  bus.Unprepare();
  busp->Release();
}

}  // namespace

namespace {

std::atomic<int> g_liveAsks{0};
LONG LiveHost(void*, IQKMixerIn*, DWORD message, const WAVEFORMATEX*, void* buffer, LONGLONG position, DWORD frames,
              double, DWORD, DWORD, tQKDEVTIMEINFO*) {
  if (message != 30) return 0;
  ++g_liveAsks;
  auto* s = static_cast<float*>(buffer);
  for (DWORD i = 0; i < frames; ++i) s[2 * i] = s[2 * i + 1] = static_cast<float>(position + i) * 0.001f;
  return static_cast<LONG>(frames);
}

ULONG RefsOf(IUnknown* u) {
  u->AddRef();
  return u->Release();
}

// A destroyed port lets go of what its source side and its recording side hold: the source
// entries' busses (taken by channel mask from the master's routes), a monitor ring's bus, the
// device; its buffers and lists are freed (the sanitized build sees a leak).
TEST_F(RecordTest, ADestroyedPortLetsGoOfBothSidesReferences) {
  tQKLIST* mains = mixer->MainBusses();
  ASSERT_TRUE(mains && mains->itemCount > 0);
  auto* master = static_cast<CQKVMixerIn*>(reinterpret_cast<IQKMixerIn**>(mains->items)[0]);
  ASSERT_GT(master->RouteCount(), 0);
  IQKMixerIn* target = master->RouteAt(0);
  const ULONG targetRefs = RefsOf(target), busRefs = RefsOf(in[1]), devRefs = dev.Refs();

  auto* p = new CQKMixerOut(mixer);
  p->AddRef();
  p->AttachDevice(&dev);
  p->SetRecordFormats(Pcm16(), Float2());
  ASSERT_EQ(p->SetSource(nullptr, 0x3), S_OK);
  EXPECT_GT(RefsOf(target), targetRefs);
  ASSERT_EQ(p->AddClientBus(in[0], 1), S_OK);
  ASSERT_EQ(p->AllocRecordBuffers(), S_OK);
  ASSERT_EQ(p->SetMonitorRing(nullptr, 3, 64), S_OK);
  ASSERT_EQ(p->SetMonitorRing(in[1], 0x1, 64), S_OK);
  EXPECT_EQ(RefsOf(in[1]), busRefs + 1);
  EXPECT_EQ(dev.Refs(), devRefs + 1);
  EXPECT_EQ(p->Release(), 0u);
  EXPECT_EQ(RefsOf(target), targetRefs);
  EXPECT_EQ(RefsOf(in[1]), busRefs);
  EXPECT_EQ(dev.Refs(), devRefs);
  // The client busses' own buffers stay theirs.
  EXPECT_NE(in[0]->RecordState().client.pBuffer, nullptr);
}

TEST(MonitorPairTest, ABusRendersOnceForAllItsOutputPairs) {
  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  CQKMixer* mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
  IQKMixer* itf = nullptr;
  ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
  ASSERT_EQ(mixer->Init(MIXERTYPE_SURROUND, 6, 0), S_OK);
  RecordEnd end;
  auto* bus = new CQKVMixerIn(mixer, BUSTYPE_MAIN, 600);
  bus->AddRef();
  const WAVEFORMATEX f = Float2();
  bus->SetRouteTarget(&end);
  ASSERT_EQ(bus->Prepare(&f, 0), S_OK);
  bus->SetRenderState(QKRS_STARTED, true);
  mixer->RenderHooks().host = LiveHost;
  mixer->State().mode.fetch_or(QKMODE_PORT_MONITOR);
  g_liveAsks = 0;
  std::vector<float> front(2 * 64, 0.0f), centre(2 * 64, 0.0f), back(2 * 64, 0.0f);
  ASSERT_EQ(bus->RenderMonitorSplit(front.data(), 1, 64, 0, 0x3, nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(g_liveAsks.load(), 1);
  // The centre and back pairs are served from that render: no second request.
  ASSERT_EQ(bus->RenderMonitorSplit(centre.data(), 1, 64, 0, 0xC, nullptr, 0, nullptr), S_OK);
  ASSERT_EQ(bus->RenderMonitorSplit(back.data(), 1, 32, 0, 0x30, nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(g_liveAsks.load(), 1);
  EXPECT_EQ(centre, front);
  EXPECT_EQ(std::vector<float>(back.begin(), back.begin() + 64), std::vector<float>(front.begin(), front.begin() + 64));
  EXPECT_EQ(bus->PairLeftover(2), 32u);
  // The front pair asks again: the next block is rendered.
  ASSERT_EQ(bus->RenderMonitorSplit(front.data(), 1, 64, 0, 0x3, nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(g_liveAsks.load(), 2);
  mixer->State().mode.fetch_and(~QKMODE_PORT_MONITOR);
  bus->Unprepare();
  bus->Release();
  itf->Release();
}

}  // namespace

namespace {
struct OpenLog {
  std::vector<DWORD> messages;
  std::vector<DWORD> lastArgs;
  std::vector<DWORD> capacities;
  static LONGLONG Whole(IQKMixerOut*, DWORD message, ULONGLONG context, void*, ULONGLONG, LONGLONG, DWORD frames) {
    auto* self = reinterpret_cast<OpenLog*>(context);
    self->messages.push_back(message);
    self->lastArgs.push_back(frames);
    return 0;
  }
  static LONGLONG Chunk(tQKRECORDCLIENT* r, DWORD message, ULONGLONG context, DWORD) {
    auto* self = reinterpret_cast<OpenLog*>(context);
    self->messages.push_back(message);
    self->capacities.push_back(r->dwCapacity);
    return message == 56 ? 3 : 0;
  }
};
}  // namespace

// Opening the record device makes the record ring (twice the 256-frame latency, message 64 with the
// latency), then tells the client (56); a whole-buffer delivery lands in the ring at the record
// position, wrapping. A chunk client gets a chunk buffer of one latency, announced freed (65)
// before the next one, and its answer to 56 is the open's result.
TEST_F(RecordTest, OpeningTheRecordDeviceMakesTheRingAndChunkBuffer) {
  const WAVEFORMATEX pcm = Pcm16();
  ASSERT_EQ(port->SetFormat(&pcm), S_OK);
  OpenLog log;
  ASSERT_EQ(port->AttachRecordClient(&pcm, &OpenLog::Whole, nullptr, reinterpret_cast<ULONGLONG>(&log)), S_OK);
  ASSERT_EQ(port->OpenRecordDevice(), S_OK);
  EXPECT_EQ(log.messages, (std::vector<DWORD>{64, 56}));
  EXPECT_EQ(log.lastArgs[0], 256u);
  ASSERT_EQ(port->RecordState().ringFrames, 512u);
  ASSERT_NE(port->RecordState().ringRaw, nullptr);

  port->SetRecordPositionFrames(500);
  port->RecordState().offsetApplied = 1;  // no offset in this test
  const std::vector<int16_t> data = Recording(20);
  EXPECT_EQ(port->DeliverRecordedBuffer(data.data(), 20), 2);
  const auto* ring = static_cast<const int16_t*>(port->RecordState().ringRaw);
  for (DWORD i = 0; i < 20; ++i) {
    const DWORD at = (500 + i) % 512;
    EXPECT_EQ(ring[2 * at], data[2 * i]) << i;
    EXPECT_EQ(ring[2 * at + 1], data[2 * i + 1]) << i;
  }
  ASSERT_EQ(port->CloseRecordDevice(), S_OK);

  log = OpenLog{};
  ASSERT_EQ(port->AttachRecordClient(&pcm, nullptr, &OpenLog::Chunk, reinterpret_cast<ULONGLONG>(&log)), S_OK);
  EXPECT_EQ(port->OpenRecordDevice(), 3);
  EXPECT_EQ(port->RecordState().client.dwCapacity, 256u);
  ASSERT_NE(port->RecordState().client.pBuffer, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(port->RecordState().client.pBuffer) % 16, 0u);
  ASSERT_EQ(port->CloseRecordDevice(), S_OK);
  EXPECT_EQ(port->OpenRecordDevice(), 3);
  EXPECT_EQ(log.messages, (std::vector<DWORD>{64, 56, 64, 65, 56}));
  // A buffer-size change sizes ring and chunk buffer anew between messages 54 and 56; the chunk
  // client's answer to 56 is the result.
  log = OpenLog{};
  EXPECT_EQ(port->ResizeRecordBuffer(), 3);
  EXPECT_EQ(log.messages, (std::vector<DWORD>{54, 64, 56}));
  EXPECT_EQ(port->RecordState().client.dwCapacity, 256u);
  EXPECT_EQ(port->RecordState().ringFrames, 512u);
  ASSERT_EQ(port->CloseRecordDevice(), S_OK);
  log = OpenLog{};
  EXPECT_EQ(port->ResizeRecordBuffer(), S_OK);  // device closed: nothing to size
  EXPECT_TRUE(log.messages.empty());
  EXPECT_EQ(port->DetachRecordClient(), S_OK);
  EXPECT_EQ(port->RecordState().client.pBuffer, nullptr);
  EXPECT_EQ(port->RecordState().ringRaw, nullptr);
}
