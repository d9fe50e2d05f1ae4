// MIDI record ports and the mixer's MIDI port management: what a record port keeps of the input,
// its time stamps, the buffers and heartbeats it delivers, its behaviour when the client keeps
// every buffer; the mixer's port lists, record messages, device rollback and monitoring.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "fake_devices.h"

namespace {

struct RecEvent {
  LONGLONG time;
  std::vector<BYTE> bytes;
};

// Reads every event of a delivered buffer, as a client does during messages 50 and 51.
std::vector<RecEvent> RecReadBuffer(IDirectMusicBuffer* b) {
  std::vector<RecEvent> out;
  LONGLONG start = 0;
  b->GetStartTime(&start);
  b->ResetReadPtr();
  REFERENCE_TIME rt = 0;
  DWORD group = 0, length = 0;
  BYTE* data = nullptr;
  while (b->GetNextEvent(&rt, &group, &length, &data) == S_OK) out.push_back({rt, {data, data + length}});
  return out;
}

// A MIDI input device that hands the port's callback to the test.
class RecFakeIn : public FakeUnknown<IMIDIIn> {
 public:
  RecFakeIn() : FakeUnknown(IID_IMIDIIn) {}
  MIDIInCallback callback = nullptr;
  ULONGLONG context = 0;
  HRESULT stopAnswer = S_OK, startAnswer = S_OK;
  // What the device hands over while it starts or stops (a real one does so on its own thread).
  std::function<void()> onStart, onReset;
  std::atomic<int> opens{0}, closes{0}, starts{0}, resets{0}, stops{0}, buffersBack{0};
  BYTE buffers[2][16384] = {};

  STDMETHOD(GetPortID)(GUID* id) override {
    if (id) *id = GUID{0x1234, 0, 0, {}};
    return S_OK;
  }
  STDMETHOD(SetPortID)(const GUID*) override { return S_OK; }
  STDMETHOD(SetProperty)(DWORD, const void*) override { return S_OK; }
  STDMETHOD(GetProperty)(DWORD, void*) override { return E_NOTIMPL; }
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD chars) override {
    if (buffer && chars > 2) buffer[0] = u'K', buffer[1] = 0;
    return S_OK;
  }
  STDMETHOD(IsDevice)(DWORD* out) override {
    if (out) *out = 3;
    return S_OK;
  }
  STDMETHOD(Open)(void** table, DWORD* size, DWORD* count, MIDIInCallback cb, ULONGLONG ctx) override {
    ++opens;
    table[0] = buffers[0];
    table[1] = buffers[1];
    *size = sizeof buffers[0];
    *count = 2;
    callback = cb;
    context = ctx;
    return cb(this, 0, ctx, 0, 0, 0, nullptr, 0) == 0 ? S_OK : E_UNEXPECTED;
  }
  STDMETHOD(Close)(void**) override {
    ++closes;
    callback = nullptr;
    return S_OK;
  }
  STDMETHOD(Start)() override {
    ++starts;
    if (startAnswer != S_OK) return startAnswer;
    if (onStart) onStart();
    return S_OK;
  }
  STDMETHOD(Reset)() override {
    ++resets;
    if (onReset) onReset();
    return S_OK;
  }
  STDMETHOD(Stop)() override {
    ++stops;
    return stopAnswer;
  }
  STDMETHOD(QueueEventBuffer)(void*, DWORD) override { return S_OK; }
  STDMETHOD(AddSysExBuffer)(void*, DWORD) override {
    ++buffersBack;
    return S_OK;
  }
  STDMETHOD(AddThru)(IMIDIOut*) override { return E_POINTER; }
  STDMETHOD(RemoveThru)(IMIDIOut*) override { return S_OK; }
  STDMETHOD(GetSettings)(IUnknown** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(SetSettings)(IUnknown*) override { return S_OK; }

  // A short message at device time t ms, as the input device passes it.
  HRESULT Short(DWORD message, DWORD t) { return callback(this, 963, context, message, t, 0, nullptr, 0); }
};

// The mixer's side of a record port for the port's own tests: messages are logged, buffers read.
struct RecOwner : IQKMIDIRecordOwner {
  struct Msg {
    DWORD code;
    bool hasData;
    LONGLONG time;
    std::vector<RecEvent> events;
  };
  std::mutex mu;
  std::vector<Msg> msgs;
  DWORD run = 0;
  std::atomic<bool> stall{false};
  std::atomic<int> stalled{0};

  HRESULT PostMIDIOutPortMessage(CMIDIMixOut*, DWORD code, void* data, DWORD, DWORD, LONGLONG time, DWORD,
                                 const tQKDEVTIMEINFO*) override {
    Msg m{code, data != nullptr, time, {}};
    if ((code == 50 || code == 51) && data) {
      m.events = RecReadBuffer(static_cast<IDirectMusicBuffer*>(data));
      if (stall.load()) {
        ++stalled;
        while (stall.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::lock_guard<std::mutex> g(mu);
    msgs.push_back(std::move(m));
    return S_OK;
  }
  DWORD MIDIRunState() override { return run; }
  DWORD MIDIModeWord() override { return 0; }
  DWORD MIDIOptions() override { return 0; }
  HRESULT BeginMIDIUpdate() override { return S_OK; }
  HRESULT EndMIDIUpdate() override { return S_OK; }
  void NotifyHostMIDIOutPort(CMIDIMixOut*) override {}
  HRESULT GetMusicObject(IDirectMusic** music) override {
    return CoCreateInstance(CLSID_DirectMusic, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectMusic,
                            reinterpret_cast<void**>(music));
  }
  void GetMIDIBufferInfo(LONGLONG* period, DWORD* count) override {
    *period = 0;
    *count = 0;
  }
  LONGLONG ConvertRecordTime(LONGLONG t) override { return t; }

  std::vector<Msg> Take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(msgs, {});
  }
};

class MidiRecordPort : public ::testing::Test {
 protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void TearDown() override {
    if (port) {
      port->Unprepare();
      port->CloseDevice();
      EXPECT_EQ(port->Release(), 0u);
    }
    QkPlat_SetClockMode("real");
  }
  // Enabled, open, prepared, device open, cued at `position`.
  void CuePort(LONGLONG position) {
    port = new CMIDIMixOut(&owner, &dev, 0);
    port->AddRef();
    ASSERT_EQ(port->Enable(1), S_OK);
    ASSERT_EQ(port->Open(), S_OK);
    ASSERT_EQ(port->Prepare(), S_OK);
    ASSERT_EQ(port->OpenDevice(), S_OK);
    ASSERT_EQ(port->Cue(position, 1, nullptr), S_OK);
  }
  // ... and the device running, recording from `position`.
  void StartRecording(LONGLONG position) {
    ASSERT_NO_FATAL_FAILURE(CuePort(position));
    ASSERT_EQ(port->Start(position, 1, nullptr), S_OK);
  }
  RecFakeIn dev;
  RecOwner owner;
  CMIDIMixOut* port = nullptr;
};

TEST_F(MidiRecordPort, KeepsChannelAndSomeSystemMessagesWithRecordingTimes) {
  ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  owner.run = 0x20;  // the mixer's MIDI devices are open: every message passes straight through too
  StartRecording(5000000);
  std::vector<DWORD> codes;
  for (auto& m : owner.Take())
    if (m.code != 51) codes.push_back(m.code);  // a heartbeat may come at once
  EXPECT_EQ(codes, (std::vector<DWORD>{35, 40, 41, 37, 42, 43, 44, 45}));

  // status, kept in the buffer
  const struct {
    DWORD message;
    bool kept;
  } table[] = {
      {0x7F3C90, true},  {0x003C80, true}, {0x0507B0, true}, {0x0005C0, true}, {0x2000E0, true},
      {0x0000F8, false}, {0x0000FA, false}, {0x0000FC, false}, {0x0010F2, false}, {0x0000F6, false},
      {0x0000F0, false}, {0x0023F1, true},  {0x0002F3, true},  {0x0000FB, true},  {0x0000FE, false},
      {0x0000FF, false},
  };
  std::vector<DWORD> expectKept;
  DWORD t = 0;
  for (const auto& row : table) {
    ASSERT_TRUE(QkPlat_AdvanceClock(7 * 10000));
    t += 7;
    EXPECT_EQ(dev.Short(row.message, t), S_OK);
    if (row.kept) expectKept.push_back(t);
  }
  // Straight-through copies (52) for everything but active sensing and reset, at device time.
  ASSERT_TRUE(QkPlat_AdvanceClock(100 * 10000));
  std::vector<RecEvent> ev;
  std::vector<LONGLONG> shortTimes;
  for (auto& m : owner.Take()) {
    if (m.code == 52) shortTimes.push_back(m.time);
    if (m.code != 51 || !m.hasData) continue;
    // A buffer's time is its first event's stamp.
    ASSERT_FALSE(m.events.empty());
    EXPECT_EQ(m.time, m.events[0].time);
    ev.insert(ev.end(), m.events.begin(), m.events.end());
  }
  ASSERT_EQ(shortTimes.size(), std::size(table) - 2);
  EXPECT_EQ(shortTimes[0], 7 * 10000);
  // The buffers hold the kept messages, stamped with the recording's time (start + elapsed).
  ASSERT_EQ(ev.size(), expectKept.size());
  for (size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i].time, 5000000 + LONGLONG(expectKept[i]) * 10000) << i;
  EXPECT_EQ(ev[0].bytes, (std::vector<BYTE>{0x90, 0x3C, 0x7F}));
  EXPECT_EQ(ev[3].bytes, (std::vector<BYTE>{0xC0, 0x05}));
  EXPECT_EQ(ev[7].bytes, (std::vector<BYTE>{0xFB}));

  // Activity: the loudest note velocity since the last read (other messages count 32).
  float level = 0;
  DWORD flags = 1;
  EXPECT_EQ(port->GetActivity(&level, &flags), S_OK);
  EXPECT_FLOAT_EQ(level, 32.0f);
  EXPECT_EQ(flags, 0u);

  // No input for a period: a heartbeat (51 without a buffer) at the current recording time.
  ASSERT_TRUE(QkPlat_AdvanceClock(100 * 10000));
  auto beats = owner.Take();
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats.back().code, 51u);
  EXPECT_FALSE(beats.back().hasData);
  EXPECT_GT(beats.back().time, 5000000 + LONGLONG(t + 100) * 10000);

  // Stop: what came in after the last delivery still reaches the client, then 39.
  ASSERT_TRUE(QkPlat_AdvanceClock(3 * 10000));
  dev.Short(0x403E90, t + 203);
  ASSERT_EQ(port->Stop(9000000, 1, nullptr), S_OK);
  auto tail = owner.Take();
  ASSERT_GE(tail.size(), 3u);
  EXPECT_EQ(tail[tail.size() - 1].code, 39u);
  EXPECT_EQ(tail[tail.size() - 1].time, 9000000);
  bool found = false;
  for (auto& m : tail)
    if (m.code == 51 && m.hasData && m.events.size() == 1 && m.events[0].bytes[1] == 0x3E) found = true;
  EXPECT_TRUE(found) << "the last message before the stop was lost";
  EXPECT_EQ(port->State() & CMIDIMixOut::kRecording, 0u);
}

TEST_F(MidiRecordPort, AClientThatKeepsEveryBufferCostsMessagesNotTime) {
  StartRecording(0);
  owner.stall = true;
  // Enough notes to fill every buffer several times over; each call returns promptly.
  auto slowest = std::chrono::nanoseconds(0);
  for (DWORD i = 0; i < 4000; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    dev.Short(0x400090u | ((i % 100) << 8), i);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - begin);
  }
  EXPECT_LT(slowest, std::chrono::milliseconds(200));
  EXPECT_GT(port->DroppedMessages(), 0u);
  for (int i = 0; i < 2000 && owner.stalled.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(owner.stalled.load(), 1);
  // Stop does not wait for the client for long.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(port->Stop(0, 1, nullptr), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  owner.stall = false;
}

TEST_F(MidiRecordPort, SystemExclusiveDataAndBuffersGoBack) {
  StartRecording(0);
  const int before = dev.buffersBack.load();
  const BYTE sysex[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  std::memcpy(dev.buffers[1], sysex, sizeof sysex);
  EXPECT_EQ(dev.callback(&dev, 964, dev.context, 0, 12, 1, dev.buffers[1], sizeof sysex), S_OK);
  // An index the port never gave out is not handed back.
  EXPECT_EQ(dev.callback(&dev, 964, dev.context, 0, 12, 7, dev.buffers[1], sizeof sysex), S_OK);
  EXPECT_EQ(dev.buffersBack.load(), before + 1);
  EXPECT_EQ(dev.callback(&dev, 999, dev.context, 0, 0, 0, nullptr, 0), S_FALSE);
  ASSERT_EQ(port->Stop(0, 1, nullptr), S_OK);
  size_t sysexEvents = 0;
  for (auto& m : owner.Take())
    for (auto& e : m.events)
      if (e.bytes == std::vector<BYTE>(sysex, sysex + sizeof sysex)) {
        ++sysexEvents;
        EXPECT_EQ(e.time, 120000);  // device time
      }
  EXPECT_EQ(sysexEvents, 2u);
}

// A device may hand over its first event before its start call returns, and while it stops the
// events still on their way: both belong to the recording.
TEST_F(MidiRecordPort, EventsHandedOverWhileTheDeviceStartsOrStopsAreRecorded) {
  ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  dev.onStart = [&] { dev.Short(0x403C90, 0); };
  dev.onReset = [&] { dev.Short(0x003C80, 5); };
  StartRecording(2000000);
  ASSERT_TRUE(QkPlat_AdvanceClock(5 * 10000));
  ASSERT_EQ(port->Stop(0, 1, nullptr), S_OK);
  std::vector<RecEvent> ev;
  for (auto& m : owner.Take()) ev.insert(ev.end(), m.events.begin(), m.events.end());
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].bytes, (std::vector<BYTE>{0x90, 0x3C, 0x40}));
  EXPECT_EQ(ev[0].time, 2000000);
  EXPECT_EQ(ev[1].bytes, (std::vector<BYTE>{0x80, 0x3C, 0x00}));
  EXPECT_EQ(ev[1].time, 2000000 + 5 * 10000);
}

// A device that does not start leaves the port as it was: cued, not recording, taking no input.
TEST_F(MidiRecordPort, ADeviceThatDoesNotStartLeavesThePortCued) {
  dev.startAnswer = E_FAIL;
  ASSERT_NO_FATAL_FAILURE(CuePort(0));
  EXPECT_EQ(port->Start(0, 1, nullptr), E_FAIL);
  EXPECT_EQ(port->State() & (CMIDIMixOut::kCued | CMIDIMixOut::kRecording), DWORD(CMIDIMixOut::kCued));
  dev.Short(0x403C90, 0);
  ASSERT_EQ(port->Stop(0, 1, nullptr), S_OK);
  for (auto& m : owner.Take()) {
    EXPECT_TRUE(m.events.empty()) << m.code;
    EXPECT_NE(m.code, 45u);
  }
}

// ---- the mixer's MIDI ports -------------------------------------------------------------------------
struct MixMidiLog {
  std::mutex mu;
  std::vector<std::pair<DWORD, DWORD>> record;  // code, port number
  std::vector<DWORD> playback;
  std::vector<std::pair<LONGLONG, DWORD>> times;  // time, units of each record message
  static LONGLONG Record(IQKMixer*, DWORD code, ULONGLONG ctx, ULONGLONG, DWORD, DWORD number, const GUID*, DWORD,
                         LONGLONG time, DWORD units, const void*) {
    auto* self = reinterpret_cast<MixMidiLog*>(ctx);
    std::lock_guard<std::mutex> g(self->mu);
    self->record.emplace_back(code, number);
    self->times.emplace_back(time, units);
    return 0;
  }
  static LONGLONG Playback(void*, DWORD code, ULONGLONG ctx, DWORD, LONGLONG, DWORD) {
    auto* self = reinterpret_cast<MixMidiLog*>(ctx);
    std::lock_guard<std::mutex> g(self->mu);
    self->playback.push_back(code);
    return 0;
  }
};

// A MIDI driver class with the given input devices and no outputs; its steps are recorded.
class MixFakeClass : public FakeUnknown<IMIDIClass> {
 public:
  explicit MixFakeClass(std::vector<IMIDIIn*> inputs) : FakeUnknown(IID_IMIDIClass), m_inputs(std::move(inputs)) {}
  std::vector<int> steps;
  STDMETHOD(SetHost)(HQKMETRIC, IUnknown*, IQkProgress*) override { return S_OK; }
  STDMETHOD(GetInterface)(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD(GetName)(LPWSTR, DWORD) override { return S_OK; }
  STDMETHOD_(DWORD, GetClassKind)() override { return 3; }
  STDMETHOD(Reserved8)() override { return Step(7); }
  STDMETHOD(Reserved9)() override { return Step(8); }
  STDMETHOD(Reserved10)() override { return Step(9); }
  STDMETHOD(Reserved11)() override { return Step(10); }
  STDMETHOD(Reserved12)() override { return Step(11); }
  STDMETHOD(Reserved13)() override { return Step(12); }
  STDMETHOD(Reserved14)() override { return Step(13); }
  STDMETHOD(Reserved15)() override { return S_OK; }
  STDMETHOD(Reserved16)(void** out) override {
    if (out) *out = nullptr;
    return S_OK;
  }
  STDMETHOD(EnumInputs)(IEnumMIDIIn** out) override {
    *out = new Inputs(m_inputs);
    return S_OK;
  }
  STDMETHOD(EnumOutputs)(IEnumMIDIOut** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  HRESULT Step(int n) {
    steps.push_back(n);
    return S_OK;
  }
  struct Inputs final : IEnumMIDIIn {
    explicit Inputs(std::vector<IMIDIIn*> l) : list(std::move(l)) {}
    std::vector<IMIDIIn*> list;
    size_t at = 0;
    ULONG refs = 1;
    STDMETHOD(QueryInterface)(REFIID, void** out) override {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
    STDMETHOD_(ULONG, Release)() override {
      const ULONG n = --refs;
      if (!n) delete this;
      return n;
    }
    STDMETHOD(Next)(ULONG, IMIDIIn** out, ULONG*) override {
      if (at >= list.size()) return S_FALSE;
      *out = list[at++];
      (*out)->AddRef();
      return S_OK;
    }
    STDMETHOD(Skip)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(Reset)() override { return E_NOTIMPL; }
    STDMETHOD(Clone)(IEnumMIDIIn**) override { return E_NOTIMPL; }
  };
  std::vector<IMIDIIn*> m_inputs;
};

class MixerMidiPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), S_OK);
  }
  void TearDown() override {
    if (itf) {
      EXPECT_EQ(itf->Release(), 0u);
    }
    EXPECT_EQ(a.Refs(), 1u);
    EXPECT_EQ(b.Refs(), 1u);
  }
  std::vector<IQKMIDIMixerOut*> Ports() {
    IEnumMIDIMixerOut* e = nullptr;
    EXPECT_EQ(itf->EnumMIDIRecordPorts(&e), S_OK);
    IQKMIDIMixerOut* got[4] = {};
    const HRESULT hr = e->Next(4, got, nullptr);
    EXPECT_EQ(hr, got[0] ? S_OK : S_FALSE);
    e->Release();
    std::vector<IQKMIDIMixerOut*> out;
    for (auto* p : got)
      if (p) out.push_back(p);
    return out;
  }
  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  RecFakeIn a, b;
  MixMidiLog log;
};

TEST_F(MixerMidiPorts, AddRemoveEnumerateAndMessages) {
  // Without a preview port the preview form of the playback attachment does nothing.
  EXPECT_EQ(itf->AttachMIDIPlayback(&MixMidiLog::Playback, reinterpret_cast<ULONGLONG>(&log)), S_OK);
  EXPECT_TRUE(log.playback.empty());
  ASSERT_EQ(itf->AddMIDIRecordPort(&a, nullptr), S_OK);
  IQKMIDIMixerOut* second = nullptr;
  ASSERT_EQ(itf->AddMIDIRecordPort(&a, &second), S_OK);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetIndex(), 1u);
  EXPECT_EQ(second->IsDisabled(), 0);
  second->Release();
  auto ports = Ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0]->GetIndex(), 0u);
  for (auto* p : ports) p->Release();

  // Record messages reach the record client with the port's number; codes outside 35..54 never do.
  mixer->SetMIDIRecordCallback(&MixMidiLog::Record, reinterpret_cast<ULONGLONG>(&log));
  ports = Ports();
  auto* first = static_cast<CMIDIMixOut*>(ports[0]);
  for (auto* p : ports) p->Release();  // the list keeps them
  first->SetPortNumber(7);
  for (DWORD code : {34u, 55u, 0u, 100u})
    EXPECT_EQ(mixer->PostMIDIOutPortMessage(first, code, nullptr, 0, 0, 0, 1, nullptr), E_NOTIMPL) << code;
  EXPECT_EQ(mixer->PostMIDIOutPortMessage(first, 35, nullptr, 0, 0, -1, 1, nullptr), S_OK);
  EXPECT_EQ(mixer->PostMIDIOutPortMessage(nullptr, 54, nullptr, 0, 0, -1, 1, nullptr), S_OK);
  EXPECT_EQ(log.record, (std::vector<std::pair<DWORD, DWORD>>{{35, 7}, {54, 0xFFFFFFFFu}}));
  mixer->SetMIDIRecordCallback(nullptr, 0);
  // Without a client nothing is called and the port goes on.
  EXPECT_EQ(mixer->PostMIDIOutPortMessage(first, 36, nullptr, 0, 0, -1, 1, nullptr), S_OK);

  // Removing the device removes its first port only.
  EXPECT_EQ(itf->RemoveMIDIRecordPort(&a), S_OK);
  ports = Ports();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0]->GetIndex(), 1u);
  for (auto* p : ports) p->Release();
  EXPECT_EQ(itf->RemoveMIDIRecordPort(&b), S_OK);
  // Connecting without a playback client opens nothing.
  EXPECT_EQ(mixer->ConnectMIDIPorts(), S_FALSE);
  ports = Ports();
  EXPECT_EQ(static_cast<CMIDIMixOut*>(ports[0])->State() & CMIDIMixOut::kOpen, 0u);
  for (auto* p : ports) p->Release();
}

TEST_F(MixerMidiPorts, DevicesOpenAndCloseAndAFailureRollsBack) {
  ASSERT_EQ(itf->AddMIDIRecordPort(&a, nullptr), S_OK);
  ASSERT_EQ(itf->AddMIDIRecordPort(&b, nullptr), S_OK);
  mixer->SetMIDIRecordCallback(&MixMidiLog::Record, reinterpret_cast<ULONGLONG>(&log));
  ASSERT_EQ(itf->AttachMIDIPorts(&MixMidiLog::Playback, reinterpret_cast<ULONGLONG>(&log)), S_OK);
  ASSERT_EQ(mixer->ConnectMIDIPorts(), S_OK);
  ASSERT_EQ(mixer->OpenMIDIDevices(), S_OK);
  EXPECT_TRUE(mixer->State().run.load() & QKRUN_MIDI_OPEN);
  auto ports = Ports();
  for (auto* p : ports) {
    const DWORD want = CMIDIMixOut::kOpen | CMIDIMixOut::kPrepared | CMIDIMixOut::kDeviceOpen |
                       CMIDIMixOut::kDeviceRunning | CMIDIMixOut::kDeviceRequested;
    EXPECT_EQ(static_cast<CMIDIMixOut*>(p)->State() & want, want);
  }
  // A second prepare has nothing to do.
  EXPECT_EQ(mixer->PrepareMIDIPorts(), S_OK);
  EXPECT_EQ(mixer->CloseMIDIDevices(), S_OK);
  EXPECT_EQ(a.closes.load(), 1);

  // The second device cannot be cued: everything opened is closed again.
  b.stopAnswer = E_FAIL;
  EXPECT_EQ(mixer->OpenMIDIDevices(), E_FAIL);
  EXPECT_FALSE(mixer->State().run.load() & (QKRUN_MIDI_OPEN | QKRUN_MIDI_PREPARED));
  for (auto* p : ports) {
    const DWORD s = static_cast<CMIDIMixOut*>(p)->State();
    EXPECT_EQ(s & (CMIDIMixOut::kPrepared | CMIDIMixOut::kDeviceOpen | CMIDIMixOut::kDeviceRequested |
                   CMIDIMixOut::kDeviceRunning),
              0u);
    p->Release();
  }
  EXPECT_EQ(a.opens.load(), a.closes.load());
  EXPECT_EQ(b.opens.load(), b.closes.load());
  mixer->DisconnectMIDIPorts();
  std::lock_guard<std::mutex> g(log.mu);
  EXPECT_EQ(log.record.back().first, 36u);
  EXPECT_EQ(log.playback.back(), 1u);
}

TEST_F(MixerMidiPorts, MonitoringActivatesRecordPortsButNotWhilePlaying) {
  ASSERT_EQ(itf->AddMIDIRecordPort(&a, nullptr), S_OK);
  mixer->SetMIDIRecordCallback(&MixMidiLog::Record, reinterpret_cast<ULONGLONG>(&log));
  ASSERT_EQ(itf->AttachMIDIPorts(&MixMidiLog::Playback, reinterpret_cast<ULONGLONG>(&log)), S_OK);
  ASSERT_EQ(mixer->ConnectMIDIPorts(), S_OK);
  auto* port = static_cast<CMIDIMixOut*>(Ports()[0]);
  mixer->State().mode.fetch_or(QKMODE_PLAYING);
  EXPECT_EQ(itf->StartMonitor(), S_OK);
  EXPECT_EQ(port->State() & CMIDIMixOut::kActive, 0u);
  EXPECT_EQ(mixer->State().mode.load() & QKMODE_MONITORING, 0u);
  mixer->State().mode.fetch_and(~QKMODE_PLAYING);
  EXPECT_EQ(itf->StartMonitor(), S_OK);
  EXPECT_NE(port->State() & CMIDIMixOut::kActive, 0u);
  EXPECT_NE(mixer->State().mode.load() & QKMODE_MONITORING, 0u);
  EXPECT_EQ(itf->StopMonitor(), S_OK);
  EXPECT_EQ(port->State() & CMIDIMixOut::kActive, 0u);
  EXPECT_EQ(mixer->State().mode.load() & (QKMODE_MONITORING | QKMODE_MONITOR_MIDI), 0u);
  port->Release();
  mixer->DisconnectMIDIPorts();
}

}  // namespace

namespace {

TEST_F(MixerMidiPorts, PortsFromTheClassAndItsStepsAroundTheDevices) {
  MixFakeClass none({});
  EXPECT_EQ(mixer->CreateMIDIPorts(nullptr), S_FALSE);
  EXPECT_EQ(mixer->CreateMIDIPorts(&none), S_OK);
  EXPECT_TRUE(Ports().empty());
  MixFakeClass two({&a, &b});
  ASSERT_EQ(mixer->CreateMIDIPorts(&two), S_OK);
  auto ports = Ports();
  ASSERT_EQ(ports.size(), 2u);
  for (auto* p : ports) {
    EXPECT_EQ(p->GetIndex(), 0u);  // ports made from the class all have index 0
    EXPECT_EQ(p->IsDisabled(), 1);
    EXPECT_EQ(p->Enable(1), S_OK);
  }
  mixer->SetMIDIRecordCallback(&MixMidiLog::Record, reinterpret_cast<ULONGLONG>(&log));
  ASSERT_EQ(itf->AttachMIDIPorts(&MixMidiLog::Playback, reinterpret_cast<ULONGLONG>(&log)), S_OK);
  ASSERT_EQ(mixer->ConnectMIDIPorts(), S_OK);
  ASSERT_EQ(mixer->OpenMIDIDevices(), S_OK);
  EXPECT_EQ(two.steps, (std::vector<int>{7, 9, 11, 12}));
  EXPECT_EQ(a.starts.load(), 1);
  // Cue, start and stop without a device record: the record ports stop at 0 in 100-ns units.
  ASSERT_EQ(mixer->CueMIDIPorts(20000000, 1, nullptr), S_OK);
  ASSERT_EQ(mixer->StartMIDIPorts(20000000, 1, nullptr), S_OK);
  for (auto* p : ports) EXPECT_NE(static_cast<CMIDIMixOut*>(p)->State() & CMIDIMixOut::kRecording, 0u);
  ASSERT_EQ(mixer->StopMIDIPorts(nullptr), S_OK);
  {
    std::lock_guard<std::mutex> g(log.mu);
    size_t stops = 0;
    for (size_t i = 0; i < log.record.size(); ++i)
      if (log.record[i].first == 39) {
        ++stops;
        EXPECT_EQ(log.times[i], (std::pair<LONGLONG, DWORD>{0, 1}));
      }
    EXPECT_EQ(stops, 2u);
  }
  two.steps.clear();
  EXPECT_EQ(mixer->CloseMIDIDevices(), S_OK);
  EXPECT_EQ(two.steps, (std::vector<int>{13, 10, 8}));
  for (auto* p : ports) p->Release();
  mixer->DisconnectMIDIPorts();
  // The mixer lets go of the class when it goes.
  EXPECT_EQ(itf->Release(), 0u);
  itf = nullptr;
  EXPECT_EQ(two.Refs(), 1u);
  EXPECT_EQ(none.Refs(), 1u);
}

}  // namespace
