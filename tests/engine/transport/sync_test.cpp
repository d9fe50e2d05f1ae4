// External sync: the time-code generator's stream as a peer decodes it (python3-mido reading the
// virtual output's log), and the chase input locking to quarter frames and driving a sink.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "engine/transport/qksmptein.h"
#include "engine/transport/qksyncout.h"
#include "child.h"
#include "transport_fixture.h"

namespace {

std::string RunText(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct MtcLog {
  struct Qf {
    long ms;
    int piece, value;
  };
  std::vector<Qf> quarters;
  std::vector<std::vector<int>> fulls;  // ms, hh, mm, ss, ff
};

MtcLog Decode(const std::string& file) {
  MtcLog log;
  std::istringstream in(RunText("/usr/bin/python3 " QK_TEST_DATA_DIR "/transport/mtc_decode.py " + file));
  std::string kind;
  while (in >> kind) {
    if (kind == "qf") {
      MtcLog::Qf q{};
      in >> q.ms >> q.piece >> q.value;
      log.quarters.push_back(q);
    } else {
      std::vector<int> f(5);
      for (int& v : f) in >> v;
      log.fulls.push_back(f);
    }
  }
  return log;
}

// The time codes of the whole sequences (pieces 0 to 7 in order): h, m, s, f and the rate code.
std::vector<std::array<int, 5>> Sequences(const MtcLog& log) {
  std::vector<std::array<int, 5>> out;
  int v[8] = {};
  int next = 0;
  for (const MtcLog::Qf& q : log.quarters) {
    if (q.piece != next) {
      next = 0;
      if (q.piece != 0) continue;
    }
    v[q.piece] = q.value;
    if (++next == 8) {
      out.push_back({(v[7] & 1) << 4 | v[6], v[5] << 4 | v[4], v[3] << 4 | v[2], v[1] << 4 | v[0], v[7] >> 1});
      next = 0;
    }
  }
  return out;
}

class SyncTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    std::string pattern = "/tmp/qksync_" + std::to_string(getpid()) + "_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    std::ofstream(dir + "/mm.ini") << "[midiout.0]\nbackend=log:" << dir << "/out.mid\n[midiout.1]\n"
                                   << "[midiin.0]\nbackend=loopback:1\n";
    std::u16string path;
    for (char c : dir + "/mm.ini") path += (char16_t)c;
    WCHAR error[256] = {};
    ASSERT_EQ(QkPlat_MmLoadConfig(path.c_str(), error, 256), MMSYSERR_NOERROR);
  }
  void TearDown() override {
    EXPECT_EQ(QkPlat_MmLoadConfig(nullptr, nullptr, 0), MMSYSERR_NOERROR) << "a device was left open";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    TransportTest::TearDown();
  }
  std::string dir;
};

TEST_F(SyncTest, GeneratorStreamDecodedByAPeer) {
  HSYNCOUT h = syncoutAllocHandle();
  ASSERT_NE(h, nullptr);
  syncoutSetParam(h, SYNCOUT_FORMAT, 2);
  syncoutSetParam(h, SYNCOUT_PERIOD, 4);
  syncoutSetParam(h, SYNCOUT_RESOLUTION, 2);
  syncoutSetParam(h, SYNCOUT_FREERUN, 1);
  syncoutSetParam(h, SYNCOUT_HOURS, 0);
  syncoutSetParam(h, SYNCOUT_MINUTES, 0);
  syncoutSetParam(h, SYNCOUT_SECONDS, 59);
  syncoutSetParam(h, SYNCOUT_FRAMES, 28);
  ASSERT_EQ(syncoutOpen(h, 0), MMSYSERR_NOERROR);
  syncoutSendFFrameMsg(h);
  ASSERT_EQ(syncoutStartSmpte(h, 590000000, 1), 0);
  AdvanceMs(10000);
  EXPECT_EQ(syncoutStopSmpte(h), 0);
  EXPECT_EQ(syncoutClose(h), 0u);
  syncoutFreeHandle(h);
  EXPECT_EQ(syncoutStartSmpte(nullptr, 0, 1), -1);
  EXPECT_EQ(syncoutStopSmpte(nullptr), -1);

  const MtcLog log = Decode(dir + "/out.mid");
  ASSERT_GE(log.fulls.size(), 2u);
  EXPECT_EQ(log.fulls.front(), (std::vector<int>{0, 0x40, 0, 59, 28}));  // drop-frame rate bits
  // 119.88 quarter frames per second over the 10 s, within 0.5 %.
  EXPECT_NEAR((double)log.quarters.size(), 1198.8, 1198.8 * 0.005);
  for (size_t i = 0; i < log.quarters.size(); ++i) ASSERT_EQ(log.quarters[i].piece, (int)(i % 8)) << i;
  const auto seq = Sequences(log);
  ASSERT_GE(seq.size(), 2u);
  EXPECT_EQ(seq[0], (std::array<int, 5>{0, 0, 59, 28, 2}));
  EXPECT_EQ(seq[1], (std::array<int, 5>{0, 1, 0, 2, 2}));  // labels 0 and 1 of the minute skipped
  // Every sequence two frames on from the one before, in drop-frame numbering.
  for (size_t i = 1; i < seq.size(); ++i) {
    _smpteval a{2, (DWORD)seq[i - 1][0], (DWORD)seq[i - 1][1], (DWORD)seq[i - 1][2], (DWORD)seq[i - 1][3], 0};
    _smpteval b{2, (DWORD)seq[i][0], (DWORD)seq[i][1], (DWORD)seq[i][2], (DWORD)seq[i][3], 0};
    ASSERT_EQ(QKSMPTE_SMPTEToFrameCount(&b) - QKSMPTE_SMPTEToFrameCount(&a), 2u) << i;
  }
  // The close sends a full frame of the last code.
  const auto& last = log.fulls.back();
  EXPECT_EQ(last[1] & 0x60, 0x40);
}

TEST_F(SyncTest, GeneratorFormatsAndWraps) {
  struct Case {
    DWORD format;
    int h, m, s, f;
    int h2, m2, s2, f2, rate;
  } cases[] = {{3, 0, 0, 0, 24, 0, 0, 1, 1, 1}, {1, 23, 59, 59, 28, 0, 0, 0, 0, 3}, {4, 1, 2, 3, 23, 1, 2, 4, 1, 0}};
  for (const Case& c : cases) {
    _smpteval code{c.format, (DWORD)c.h, (DWORD)c.m, (DWORD)c.s, (DWORD)c.f, 0};
    for (int piece = 0; piece < 8; ++piece) {
      const BYTE b = QkSyncOut_QuarterFrame(code, piece);
      EXPECT_EQ(b >> 4, piece);
    }
    EXPECT_EQ(QkSyncOut_QuarterFrame(code, 7) & 0x0F, (c.h >> 4) | c.rate << 1);
    QKSMPTE_IncrementByFrame(&code);
    QKSMPTE_IncrementByFrame(&code);
    EXPECT_EQ((int)code.hours, c.h2);
    EXPECT_EQ((int)code.minutes, c.m2);
    EXPECT_EQ((int)code.seconds, c.s2);
    EXPECT_EQ((int)code.frames, c.f2);
  }
}

// A sink that records what the chase asks of the transport.
struct RecordingSink : IQKTransportCtlSink {
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(CanStart)() override { return S_OK; }
  STDMETHOD(CanStop)() override { return S_OK; }
  STDMETHOD(Start)(LONGLONG p) override { return Note("Start", p); }
  STDMETHOD(StartRequest)(LONGLONG p) override { return Note("StartRequest", p); }
  STDMETHOD(Arm)(LONGLONG p) override { return Note("Arm", p); }
  STDMETHOD(Cue)(LONGLONG p, LONGLONG) override {
    if (cueGate) WaitForSingleObject(cueGate, INFINITE);
    return Note("Cue", p);
  }
  STDMETHOD(Stop)() override { return Note("Stop", 0); }
  STDMETHOD(SetSyncKind)(LONGLONG, DWORD kind) override {
    if (kind != 2) Note("Kind" + std::to_string(kind), 0);
    // Holds the report up (up to 20 s of real time) until the condition holds.
    for (int i = 0; kind == 2 && holdKind2Until && !holdKind2Until() && i < 2000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return S_OK;
  }
  HRESULT Note(const std::string& what, LONGLONG) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(what);
    return S_OK;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  std::atomic<ULONG> refs{1};
  std::mutex mu;
  std::vector<std::string> calls;
  std::function<bool()> holdKind2Until;
  HANDLE cueGate = nullptr;  // Cue waits for it when set
};

void SendSequence(CSMPTEInput& chase, DWORD h, DWORD m, DWORD s, DWORD f, DWORD format) {
  _smpteval code{format, h, m, s, f, 0};
  for (DWORD piece = 0; piece < 8; ++piece) chase.HandleMessage(0xF1u | (DWORD)QkSyncOut_QuarterFrame(code, piece) << 8, true);
}

// The mixer of the chase tests plays at 48 kHz, to whose sample periods positions are rounded.
class ChaseMixer : public MockTransportMixer {
 public:
  HRESULT STDMETHODCALLTYPE GetFormat(WAVEFORMATEX* mix, WAVEFORMATEX* device) override {
    *mix = WAVEFORMATEX{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    *device = *mix;
    return S_OK;
  }
};

class ChaseTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    Init();
    ASSERT_EQ(tr->SetMixer(&mixer48), S_OK);
    chase = new CSMPTEInput(tr);
    SMPTEInputSettings s{};
    s.port = GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    s.format = 1;
    s.dropOut = 2000000;
    s.freeWheelTime = 10000000;
    s.framesForLock = 3;
    ASSERT_EQ(chase->SetSyncInputSettings(&s, nullptr), S_OK);
    ASSERT_EQ(chase->GetTransportCtl(&ctl), S_OK);
    ctl->SetTransportSink(&sink);
    ASSERT_EQ(ctl->EnableSync(TRUE), S_OK);
  }
  void TearDown() override {
    if (ctl) {
      ctl->EnableSync(FALSE);
      ctl->Release();
    }
    delete chase;
    EXPECT_EQ(sink.refs.load(), 1u);
    tr->SetMixer(nullptr);
    EXPECT_EQ(mixer48.refs.load(), 1u);
    SyncTest::TearDown();
  }
  // One sequence every two frames of 30 fps, starting at the given frame of 01:02:03.
  void Run(DWORD fromFrame, int sequences) {
    for (int i = 0; i < sequences; ++i) {
      _smpteval c{1, 1, 2, 3, 0, 0};
      for (DWORD k = 0; k < fromFrame + 2 * (DWORD)i; ++k) QKSMPTE_IncrementByFrame(&c);
      SendSequence(*chase, c.hours, c.minutes, c.seconds, c.frames, 1);
      AdvanceMs(67);
    }
  }
  ChaseMixer mixer48;
  CSMPTEInput* chase = nullptr;
  IQKTransportCtl* ctl = nullptr;
  RecordingSink sink;
};

TEST_F(ChaseTest, LocksArmsCuesStartsAndStopsOnDropOut) {
  SendSequence(*chase, 1, 2, 3, 4, 1);
  EXPECT_EQ(chase->Format(), 1u);
  EXPECT_FALSE(chase->State() & SMPTEIN_LOCKED);
  // A sequence that starts with piece 3 is ignored.
  _smpteval code{1, 5, 0, 0, 0, 0};
  for (DWORD piece = 3; piece < 8; ++piece)
    chase->HandleMessage(0xF1u | (DWORD)QkSyncOut_QuarterFrame(code, piece) << 8, true);
  // A full-frame message and other bytes are no time code.
  EXPECT_EQ(chase->HandleMessage(0x7FF0u, true), 0u);
  EXPECT_EQ(chase->HandleMessage(0x90u | 60u << 8 | 100u << 16, true), 0u);
  EXPECT_FALSE(chase->State() & SMPTEIN_LOCKED);
  Run(6, 2);  // the third good sequence in a row locks
  EXPECT_TRUE(chase->State() & SMPTEIN_LOCKED);
  LONGLONG t = 0;
  IQKTimer* timer = nullptr;
  ASSERT_EQ(chase->GetSyncTimer(&timer), S_OK);
  timer->GetTime(&t);
  timer->Release();
  _smpteval expect{1, 1, 2, 3, 10, 0};  // 01:02:03:08 sent last, two frames on
  EXPECT_EQ(t, QKSMPTE_SMPTEToNanos(&expect));
  Run(12, 5);
  auto calls = sink.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3), (std::vector<std::string>{"Arm", "Cue", "Start"}));
  EXPECT_TRUE(chase->State() & SMPTEIN_RUNNING);
  AdvanceMs(250);  // the code stops coming
  calls = sink.Calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[calls.size() - 2], "Stop");
  EXPECT_EQ(calls.back(), "Kind3");
  EXPECT_TRUE(chase->State() & SMPTEIN_LOST);
}

TEST_F(ChaseTest, FreeWheelRidesOutAShortDropOut) {
  SMPTEInputSettings s{};
  chase->GetSyncInputSettings(&s, nullptr);
  s.freeWheel = 1;
  s.freeWheelTime = 10000000;  // 1 s
  ASSERT_EQ(chase->SetSyncInputSettings(&s, nullptr), S_OK);  // switches the chase off
  ASSERT_EQ(ctl->EnableSync(TRUE), S_OK);
  Run(0, 10);
  ASSERT_TRUE(chase->State() & SMPTEIN_RUNNING);
  AdvanceMs(250);
  EXPECT_TRUE(chase->State() & SMPTEIN_RUNNING);
  EXPECT_EQ(sink.Calls().back(), "Start");
  AdvanceMs(1000);  // beyond the free-wheel time
  EXPECT_EQ(sink.Calls().back(), "Kind3");
}

TEST_F(ChaseTest, BackwardJumpHaltsUntilResumed) {
  Run(0, 10);
  ASSERT_TRUE(chase->State() & SMPTEIN_RUNNING);
  SendSequence(*chase, 0, 0, 0, 0, 1);
  AdvanceMs(2);
  EXPECT_TRUE(chase->State() & SMPTEIN_HALTED);
  const auto calls = sink.Calls();
  EXPECT_EQ(calls.back(), "Kind3");
  const size_t n = calls.size();
  Run(30, 2);  // ignored while halted
  EXPECT_EQ(sink.Calls().size(), n);
  EXPECT_EQ(chase->ResumeListenForSync(), S_OK);
  EXPECT_FALSE(chase->State() & SMPTEIN_HALTED);
}

// Quarter frames lost or repeated on the way (a merger, a busy cable) are ignored: they neither
// move the position nor make the next complete sequence look like a jump back.
TEST_F(ChaseTest, LostAndRepeatedPiecesAreNoJump) {
  Run(0, 10);
  ASSERT_TRUE(chase->State() & SMPTEIN_RUNNING);
  struct Case {
    const char* what;
    std::vector<DWORD> pieces;
  };
  const Case cases[] = {{"piece 4 lost", {0, 1, 2, 3, 5, 6, 7}},
                        {"piece 3 repeated", {0, 1, 2, 3, 3, 4, 5, 6, 7}}};
  DWORD frame = 20;
  for (const Case& c : cases) {
    _smpteval code{1, 1, 2, 3, 0, 0};
    for (DWORD k = 0; k < frame; ++k) QKSMPTE_IncrementByFrame(&code);
    for (DWORD piece : c.pieces) chase->HandleMessage(0xF1u | (DWORD)QkSyncOut_QuarterFrame(code, piece) << 8, true);
    AdvanceMs(67);
    Run(frame + 2, 2);
    EXPECT_EQ(chase->State() & (SMPTEIN_RUNNING | SMPTEIN_HALTED), SMPTEIN_RUNNING) << c.what;
    frame += 6;
  }
  EXPECT_EQ(sink.Calls().back(), "Start");
}

// A chase that locks on the first sequence: its thread may start the transport while the
// message that locked is still being handled; that message is no jump of a running transport.
TEST_F(ChaseTest, StartDuringTheLockingMessageIsNoJump) {
  SMPTEInputSettings s{};
  chase->GetSyncInputSettings(&s, nullptr);
  s.framesForLock = 1;
  ASSERT_EQ(chase->SetSyncInputSettings(&s, nullptr), S_OK);
  ASSERT_EQ(ctl->EnableSync(TRUE), S_OK);
  sink.holdKind2Until = [&] { return (chase->State() & SMPTEIN_RUNNING) != 0; };
  SendSequence(*chase, 1, 2, 3, 4, 1);
  sink.holdKind2Until = nullptr;
  EXPECT_EQ(sink.Calls(), (std::vector<std::string>{"Arm", "Cue", "Start"}));
  EXPECT_FALSE(chase->State() & SMPTEIN_HALTED);
  Run(8, 3);
  EXPECT_EQ(chase->State() & (SMPTEIN_RUNNING | SMPTEIN_INSYNC | SMPTEIN_HALTED), SMPTEIN_RUNNING | SMPTEIN_INSYNC);
  EXPECT_EQ(sink.Calls().size(), 3u);
}

// The chase thread held up in a transport command while the code keeps coming: the messages that
// came meanwhile are no silence.
TEST_F(ChaseTest, CodeThatCameWhileTheThreadWasBusyIsNoDropOut) {
  sink.cueGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(sink.cueGate, nullptr);
  Run(0, 3);  // locks; the thread arms and waits in the cue
  Run(6, 18);  // 1.2 s of code, beyond the cue point
  SetEvent(sink.cueGate);
  AdvanceMs(1);
  const auto calls = sink.Calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"Arm", "Cue", "Start"}));
  EXPECT_EQ(chase->State() & (SMPTEIN_RUNNING | SMPTEIN_HALTED | SMPTEIN_LOST), SMPTEIN_RUNNING);
  ctl->EnableSync(FALSE);
  CloseHandle(sink.cueGate);
  sink.cueGate = nullptr;
}

// MIDI input keeps coming on its own thread while the host switches the chase off and on.
TEST_F(ChaseTest, FeedWhileSwitchingOnAndOff) {
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (DWORD k = 0; !done; k = (k + 2) % 60) {
      _smpteval c{1, 1, 2, 3, 0, 0};
      for (DWORD i = 0; i < k; ++i) QKSMPTE_IncrementByFrame(&c);
      SendSequence(*chase, c.hours, c.minutes, c.seconds, c.frames, 1);
    }
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ctl->EnableSync(FALSE), S_OK);
    EXPECT_EQ(ctl->EnableSync(TRUE), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done = true;
  feeder.join();
  EXPECT_TRUE(chase->State() & SMPTEIN_LISTENING);
}

TEST_F(ChaseTest, FormatMismatchAndOffsets) {
  SendSequence(*chase, 0, 0, 1, 0, 3);  // 25 fps against 30 configured
  EXPECT_EQ(chase->Format(), 3u);
  EXPECT_TRUE(chase->State() & SMPTEIN_MISMATCH);
  EXPECT_EQ(sink.Calls().back(), "Kind5");
  chase->SetOffset(100000000);  // +10 s
  SMPTEInputSettings s{};
  chase->GetSyncInputSettings(&s, nullptr);
  EXPECT_EQ(s.offset.hours, 23u);
  EXPECT_EQ(s.offset.minutes, 59u);
  EXPECT_EQ(s.offset.seconds, 50u);
  chase->SetOffset(-100000000);
  chase->GetSyncInputSettings(&s, nullptr);
  EXPECT_EQ(s.offset.hours, 0u);
  EXPECT_EQ(s.offset.seconds, 10u);
  EXPECT_EQ(s.lockAhead.seconds, 1u);  // lock-ahead 00:00:00:00 is kept at 1 s
  // Asked for a timer, the control object gives one that tells time.
  IQKTimer* timer = nullptr;
  ASSERT_EQ(ctl->QueryInterface(IID_IQKTimer, reinterpret_cast<void**>(&timer)), S_OK);
  LONGLONG t = -1;
  EXPECT_EQ(timer->GetTime(&t), S_OK);
  EXPECT_EQ(t, 0);  // not locked
  timer->Release();
}

// The generator's output looped back into a MIDI input that feeds the chase: the chased code
// stays within a frame of the sent one.
void CALLBACK LoopIn(HMIDIIN, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR) {
  if (msg == MIM_DATA) reinterpret_cast<CSMPTEInput*>(user)->HandleMessage((DWORD)p1, true);
}

TEST_F(ChaseTest, TracksTheGenerator) {
  HMIDIIN in = nullptr;
  ASSERT_EQ(midiInOpen(&in, 0, (DWORD_PTR)&LoopIn, (DWORD_PTR)chase, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  midiInStart(in);
  HSYNCOUT h = syncoutAllocHandle();
  syncoutSetParam(h, SYNCOUT_FORMAT, 1);
  syncoutSetParam(h, SYNCOUT_PERIOD, 4);
  syncoutSetParam(h, SYNCOUT_FREERUN, 1);
  syncoutSetParam(h, SYNCOUT_HOURS, 1);
  ASSERT_EQ(syncoutOpen(h, 1), MMSYSERR_NOERROR);
  ASSERT_EQ(syncoutStartSmpte(h, 36000000000LL, 1), 0);
  for (int i = 0; i < 40; ++i) {
    AdvanceMs(50);
    if (!(chase->State() & SMPTEIN_LOCKED)) continue;
    MMTIME sent{};
    QkSyncOut_GetTimeCode(h, &sent);
    _smpteval s{1, sent.u.smpte.hour, sent.u.smpte.min, sent.u.smpte.sec, sent.u.smpte.frame, 0};
    LONGLONG chased = 0;
    IQKTimer* timer = nullptr;
    chase->GetSyncTimer(&timer);
    timer->GetTime(&chased);
    timer->Release();
    const LONGLONG diff = chased - QKSMPTE_SMPTEToNanos(&s);
    EXPECT_LE(std::llabs(diff), 333334 + 1) << i;
  }
  EXPECT_TRUE(chase->State() & SMPTEIN_LOCKED);
  syncoutClose(h);
  syncoutFreeHandle(h);
  midiInStop(in);
  midiInClose(in);
}

// A MIDI output standing for a device of the registry: its multimedia number and name.
struct FakeMIDIOut : IMIDIOut {
  explicit FakeMIDIOut(DWORD id) : id(id) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMIDIOut)) {
      *out = static_cast<IMIDIOut*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(QueryExtra)(void**) override { return E_NOTIMPL; }
  STDMETHOD_(DWORD, GetDeviceID)() override { return id; }
  STDMETHOD(GetPortID)(GUID*) override { return E_NOTIMPL; }
  STDMETHOD(SetPortID)(const GUID*) override { return E_NOTIMPL; }
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD chars) override {
    if (chars) buffer[0] = 0;
    return S_OK;
  }
  STDMETHOD(IsDevice)(DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(Open)(DWORD, LONGLONG, MIDIOutCallback, ULONGLONG, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Close)() override { return E_NOTIMPL; }
  STDMETHOD(Start)(LONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(Stop)() override { return E_NOTIMPL; }
  STDMETHOD(Cue)(LONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(FillStream)(LONGLONG, LONGLONG, LONGLONG, DWORD, ULONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(PrimeStream)() override { return E_NOTIMPL; }
  STDMETHOD(HaltStream)() override { return E_NOTIMPL; }
  STDMETHOD(SendLongMessage)(const void*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(SendShortMessage)(DWORD, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(SendShortMessages)(const DWORD*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(SendTimedNote)(DWORD, LONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(GetPositionTime)(LONGLONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetPositionTicks)(DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(Reserved24)() override { return E_NOTIMPL; }
  STDMETHOD(GetSettings)(IUnknown**) override { return E_NOTIMPL; }
  STDMETHOD(SetSettings)(IUnknown*) override { return E_NOTIMPL; }
  STDMETHOD(SetThruSource)(IMIDIIn*) override { return E_NOTIMPL; }
  STDMETHOD(GetThruSource)(IMIDIIn**) override { return E_NOTIMPL; }
  STDMETHOD_(DWORD, GetOptionA)() override { return 0; }
  STDMETHOD(SetOptionA)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD_(DWORD, GetOptionB)() override { return 0; }
  STDMETHOD(SetOptionB)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(IsThruMuted)() override { return S_FALSE; }
  STDMETHOD(MuteThru)(BOOL) override { return E_NOTIMPL; }
  STDMETHOD(Reserved35)() override { return E_NOTIMPL; }
  std::atomic<ULONG> refs{1};
  DWORD id;
};

// The transport generates time code while it plays: settings through metric 32, generation
// switched on, a play start and stop; the log holds the stream at 25 fps from the transport
// offset.
TEST_F(SyncTest, TransportGeneratesWhilePlaying) {
  Init();
  ASSERT_EQ(tr->SetMixer(&mixer), S_OK);
  FakeMIDIOut out(0);
  EXPECT_EQ(tr->CanGenerateSync(1), (HRESULT)0x0004E005);
  MTCOutputSettings s{};
  s.device = &out;
  s.offset = _smpteval{3, 0, 0, 0, 0, 0};
  s.format = 3;
  s.freeRun = 1;
  s.sendFullFrames = 1;
  s.timerPeriod = 4;
  s.timerResolution = 2;
  ASSERT_EQ(tr->SetMetric(32, &s), S_OK);
  EXPECT_EQ(tr->GetMetric(32, &s), S_FALSE);
  EXPECT_EQ(tr->CanGenerateSync(1), S_OK);
  EXPECT_EQ(tr->SetOffset(0, 10 * kTransportSecond), S_FALSE);  // time code 23:59:50:00 at position 0
  ASSERT_EQ(tr->GenerateSync(1, 1), S_OK);
  EXPECT_TRUE(Status() & QKTS_MTC_ENABLED);
  ASSERT_EQ(tr->Start(QKTF_PLAYBACK, 0, 0), S_OK);
  EXPECT_TRUE(Status() & QKTS_MTC_RUNNING);
  AdvanceMs(1000);
  DWORD format = 0;
  LONG flag = 0;
  LONGLONG p = 0;
  EXPECT_EQ(tr->GetSMPTE_MTC(2, &format, &flag, &p), S_OK);
  EXPECT_EQ(format, 3u);
  EXPECT_EQ(flag, 1);
  MMTIME t{};
  EXPECT_EQ(tr->GetMMTime(&t, QKTP_MTC), S_OK);
  EXPECT_EQ(t.u.smpte.fps, 25);
  EXPECT_EQ(t.u.smpte.hour, 23);
  ASSERT_EQ(tr->Stop(QKTF_PLAYBACK), S_OK);
  EXPECT_FALSE(Status() & QKTS_MTC_RUNNING);
  ASSERT_EQ(tr->GenerateSync(0, 1), S_OK);
  EXPECT_FALSE(Status() & QKTS_MTC_ENABLED);
  s.device = nullptr;  // no device: generation is off and the device is let go
  ASSERT_EQ(tr->SetMetric(32, &s), S_OK);
  EXPECT_EQ(tr->CanGenerateSync(1), (HRESULT)0x0004E005);
  EXPECT_EQ(out.refs.load(), 1u);
  tr->SetMixer(nullptr);

  const MtcLog log = Decode(dir + "/out.mid");
  ASSERT_GE(log.fulls.size(), 2u);
  EXPECT_EQ(log.fulls.front(), (std::vector<int>{0, 0x20 | 23, 59, 50, 0}));
  EXPECT_NEAR((double)log.quarters.size(), 100.0, 2.0);  // 100 quarter frames per second at 25
  const auto seq = Sequences(log);
  ASSERT_GE(seq.size(), 2u);
  EXPECT_EQ(seq[0], (std::array<int, 5>{23, 59, 50, 0, 1}));
  EXPECT_EQ(seq[1], (std::array<int, 5>{23, 59, 50, 2, 1}));
}

// MIDI events of one port through the transport: the list double yields quarter frames with
// their times.
struct EventList : IQKSyncEventList {
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(Reserved3)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved4)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved5)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved6)() override { return E_NOTIMPL; }
  STDMETHOD(Rewind)() override {
    next = 0;
    return S_OK;
  }
  STDMETHOD(NextEvent)(LONGLONG* time, DWORD, DWORD* length, const BYTE** data) override {
    if (next >= events.size()) return S_FALSE;
    *time = (LONGLONG)next * 83333;
    *length = (DWORD)events[next].size();
    *data = events[next].data();
    ++next;
    return S_OK;
  }
  std::vector<std::vector<BYTE>> events;
  size_t next = 0;
};

// Quarter frames of `sequences` sequences at 30 fps from 01:02:03 and the given frame.
void AddSequences(EventList& list, DWORD fromFrame, int sequences) {
  for (int seq = 0; seq < sequences; ++seq) {
    _smpteval code{1, 1, 2, 3, fromFrame + 2 * (DWORD)seq, 0};
    for (DWORD piece = 0; piece < 8; ++piece) list.events.push_back({0xF1, QkSyncOut_QuarterFrame(code, piece)});
  }
}

// A host starts playing while the chase drives the transport: the start holds the command lock
// and switches the chase off, waiting for the chase thread, which at that moment waits for the
// lock to stop the transport because the code stopped coming. Run as a child process, which a
// deadlock would leave hanging.
QK_TEST_CHILD(host_start_during_chase_drop_out) {
  QkPlat_SetVirtualClock(TRUE);
  qk::TimerUseSource(10000000);
  IQKTransport* itf = nullptr;
  if (QkAudio_CreateTransport(&itf) != S_OK) return 2;
  CQKTransport* tr = static_cast<CQKTransport*>(itf);
  struct Host {
    static HRESULT Callback(IQKTransport*, DWORD message, DWORD*, ULONGLONG, LONGLONG*, HRESULT) {
      // The code stops while the host starts: the chase thread stops the transport.
      if (message == QKTM_PRESTART) QkPlat_AdvanceClock(300 * kTransportMs);
      return S_OK;
    }
  };
  DWORD period = 4;
  MockTransportMixer mixer;
  if (tr->Init(&period, 20, 0, 0, &Host::Callback, 0, nullptr, nullptr) != S_OK) return 3;
  if (tr->SetMixer(&mixer) != S_OK) return 3;
  const GUID port{7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};
  SMPTEInputSettings s{};
  s.port = port;
  s.format = 1;
  s.dropOut = 2000000;
  if (tr->SetSyncInputSettings(&s, &port) != S_OK || tr->EnableExternalSync(1, 1) != S_OK) return 4;
  EventList first, second;
  AddSequences(first, 4, 4);
  AddSequences(second, 12, 4);
  tr->FeedSyncInput(&port, &first);
  QkPlat_AdvanceClock(5 * kTransportMs);  // the chase starts the transport
  tr->FeedSyncInput(&port, &second);        // and is in sync
  QkPlat_AdvanceClock(5 * kTransportMs);
  const HRESULT hr = tr->Start(QKTF_PLAYBACK, 0, 0);
  tr->Stop(QKTF_PLAYBACK);
  tr->Shutdown();
  tr->SetMixer(nullptr);
  tr->Release();
  QkPlat_SetVirtualClock(FALSE);
  return hr == S_OK ? 0 : 5;
}

TEST(ChaseLocking, HostStartDuringADropOutDoesNotDeadlock) {
  EXPECT_EQ(QkRunChild("host_start_during_chase_drop_out", {}, 60000), 0);
}

TEST_F(SyncTest, TransportChasesFedEvents) {
  Init();
  ASSERT_EQ(tr->SetMixer(&mixer), S_OK);
  const GUID port{7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}}, other{8, 8, 8, {8, 8, 8, 8, 8, 8, 8, 8}};
  EXPECT_EQ(tr->CanEnableExternalSync(1), (HRESULT)0x0004E005);  // no source port yet
  SMPTEInputSettings s{};
  s.port = port;
  s.format = 1;
  s.dropOut = 2000000;
  ASSERT_EQ(tr->SetSyncInputSettings(&s, &port), S_OK);
  EXPECT_EQ(tr->CanEnableExternalSync(1), S_OK);
  ASSERT_EQ(tr->EnableExternalSync(1, 1), S_OK);
  EXPECT_TRUE(Status() & QKTS_SYNC_KIND3);
  // Time code is generated as well: what the chase reports leaves the generator's state alone.
  FakeMIDIOut out(0);
  MTCOutputSettings g{};
  g.device = &out;
  g.format = 1;
  g.offset = _smpteval{1, 0, 0, 0, 0, 0};
  ASSERT_EQ(tr->SetMetric(32, &g), S_OK);
  ASSERT_EQ(tr->GenerateSync(1, 1), S_OK);
  EventList list;
  list.events.push_back({0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x61, 0x02, 0x03, 0x04, 0xF7});  // a full frame: skipped
  AddSequences(list, 4, 4);
  list.events.push_back({});
  list.events.push_back({0xF1, 0x10, 0x20, 0x30});  // too long: skipped
  EXPECT_EQ(tr->FeedSyncInput(&other, &list), S_FALSE);
  EXPECT_EQ(tr->FeedSyncInput(&port, nullptr), S_FALSE);
  EXPECT_EQ(tr->FeedSyncInput(&port, &list), S_OK);
  EXPECT_TRUE(Status() & QKTS_SYNC_KIND2);
  AdvanceMs(5);
  // The chase drives the transport from its own thread, which the advance waits for; a thread
  // that a loaded machine holds up beyond the advance's patience is waited for here.
  auto has = [&](DWORD m) {
    const auto messages = log.Messages();
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  };
  for (int i = 0; i < 1000 && !has(QKTM_SYNCPRECUE); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(has(QKTM_SYNCARM));
  EXPECT_TRUE(has(QKTM_SYNCPRECUE));
  EXPECT_TRUE(Status() & QKTS_SYNC_KIND2);
  EXPECT_TRUE(Status() & QKTS_MTC_ENABLED);
  EXPECT_EQ(tr->GenerateSync(0, 1), S_OK);
  g.device = nullptr;  // the device is let go before it goes out of scope
  EXPECT_EQ(tr->SetMetric(32, &g), S_OK);
  EXPECT_EQ(out.refs.load(), 1u);
  DWORD format = 0;
  LONG flag = 0;
  LONGLONG p = 0;
  EXPECT_EQ(tr->GetSMPTE_MTC(1, &format, &flag, &p), S_OK);
  EXPECT_EQ(format, 1u);
  _smpteval expect{1, 1, 2, 3, 12, 0};
  EXPECT_EQ(p, QKSMPTE_SMPTEToNanos(&expect));
  ASSERT_EQ(tr->EnableExternalSync(0, 1), S_OK);
  EXPECT_FALSE(Status() & QKTS_SYNC_KINDS);
  EXPECT_EQ(tr->FeedSyncInput(&port, &list), S_FALSE);  // not listening
  tr->SetMixer(nullptr);
}

}  // namespace
