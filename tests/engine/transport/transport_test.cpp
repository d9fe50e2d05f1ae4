// The transport object and its run control: creation and life cycle, the command lock, the play
// path as its client and its mixer see it, the stops its thread makes (end of the timeline, time
// limit, overrun), the preview and sync paths.
#include <thread>

#include "transport_fixture.h"

namespace {

constexpr DWORD kPlay = QKTF_PLAYBACK;
const std::vector<DWORD> kStartMessages = {QKTM_PRESTART, QKTM_STARTED};
const std::vector<DWORD> kStopMessages = {QKTM_PRESTOP, QKTM_STOPPED};

// The first list is taken by value, so appending changes a copy and calls can be nested without
// altering the shared constants.
std::vector<DWORD> Concat(std::vector<DWORD> a, const std::vector<DWORD>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Follows one transport through its states: before Init, initialised, with and without a mixer,
// and shut down during a play. Calls that need an initialised transport answer E_UNEXPECTED before
// Init and again after Shutdown.
TEST_F(TransportTest, CreationAndLifeCycle) {
  // A non-null start value lets the next check show that the failed request cleared the pointer.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CQKTransport_CreateInstance(nullptr, IID_IReferenceClock, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  // Preset to a non-zero value, so that the 0 read back proves GetStatus writes its output even
  // when it fails.
  DWORD status = 0xFFFF;
  EXPECT_EQ(tr->GetStatus(&status), E_UNEXPECTED);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(tr->Start(kPlay, 0, 0), E_UNEXPECTED);
  EXPECT_EQ(tr->SetFrameRate(25.0), S_FALSE);  // stores, answers 1

  Init();
  EXPECT_EQ(log.Messages(), std::vector<DWORD>{QKTM_INITDONE});
  EXPECT_EQ(Status(), QKTS_INITIALISED);
  EXPECT_NE(tr->ThreadId(), 0u);
  DWORD period = 4;
  // This Init passes no client. The unchanged message list below shows that no second
  // QKTM_INITDONE went to the client of the first one.
  EXPECT_EQ(tr->Init(&period, 20, 0, 0, nullptr, 0, nullptr, nullptr), S_OK);  // a second Init changes nothing
  EXPECT_EQ(log.Messages(), std::vector<DWORD>{QKTM_INITDONE});
  EXPECT_EQ(tr->QueryInternalInterface(IID_IMIDIClasses, &out), E_NOINTERFACE);

  ASSERT_EQ(tr->SetMixer(&mixer), S_OK);
  EXPECT_EQ(tr->QueryInternalInterface(IID_IQKMixer, &out), S_OK);
  EXPECT_EQ(out, static_cast<IQKMixer*>(&mixer));
  // The successful query above added a reference, which has to be given back here, or the
  // fixture's final check for a count of 1 fails.
  mixer.Release();
  // The mixer's timer joins the transport's timer list, and leaves it with the mixer.
  EXPECT_EQ(mixer.clock.refs.load(), 1u);
  ASSERT_EQ(tr->SetMixer(nullptr), S_OK);
  EXPECT_EQ(mixer.clock.refs.load(), 0u);
  EXPECT_EQ(tr->QueryInternalInterface(IID_IQKMixer, &out), E_NOINTERFACE);
  // The mixer is set again so that the Shutdown below has one to release.
  ASSERT_EQ(tr->SetMixer(&mixer), S_OK);

  // Shut down while playing: the play stops, the thread ends, every held object is released and
  // the last reference frees the transport (the fixture checks both counts).
  ASSERT_EQ(tr->Start(kPlay, 0, 0), S_OK);
  EXPECT_EQ(tr->Shutdown(), S_OK);
  // Status() starts from 0 and drops the result code, so the direct call after it is what shows
  // the refusal.
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(tr->GetStatus(&status), E_UNEXPECTED);
}

// WaitForStateChange(0) from a second thread serves as the probe: S_FALSE while this thread holds
// the lock, S_OK once it is free. Two holds need two unlocks.
TEST_F(TransportTest, CommandLockCountsItsOwnersHolds) {
  Init();
  ASSERT_TRUE(tr->LockCommands(0));
  ASSERT_TRUE(tr->LockCommands(0));  // the owner again
  tr->UnlockCommands();              // the inner hold ends: still held
  HRESULT other = S_OK;
  // The probe runs on its own thread because the lock treats its owner differently. Joining at
  // once makes the result ready to read.
  std::thread([&] { other = tr->WaitForStateChange(0); }).join();
  EXPECT_EQ(other, S_FALSE);
  tr->UnlockCommands();  // the outer hold ends: free
  std::thread([&] { other = tr->WaitForStateChange(0); }).join();
  EXPECT_EQ(other, S_OK);

  // The owner hands the lock over whole; its later unlock changes nothing.
  ASSERT_TRUE(tr->LockCommands(0));
  ASSERT_TRUE(tr->LockCommands(0));
  // Called by the owner, the same function gives up both holds at once, so the thread below can
  // take the lock without an unlock from here.
  EXPECT_EQ(tr->WaitForStateChange(0), S_OK);
  BOOL took = FALSE;
  std::thread([&] {
    took = tr->LockCommands(0);
    // Unlocks only after a successful take, so a failed attempt does not touch a hold that belongs
    // to another thread.
    if (took) tr->UnlockCommands();
  }).join();
  EXPECT_TRUE(took);
  tr->UnlockCommands();
}

TEST_F(TransportTest, PlayPathAsClientAndMixerSeeIt) {
  Init();
  ASSERT_EQ(tr->SetMixer(&mixer), S_OK);
  log.Clear();

  // Without a loop or a rate in play, the start reaches the mixer as three calls in a fixed order:
  // offset, cue, start.
  ASSERT_EQ(tr->Start(kPlay | 0x12, 0, 1), S_OK);
  EXPECT_EQ(log.Messages(), kStartMessages);
  EXPECT_EQ(Status() & (QKTS_PLAYING | QKTS_RECORDING), QKTS_PLAYING);
  EXPECT_EQ(tr->ThreadTimeout(), 10u);  // half the mixer's 20 ms buffer
  EXPECT_EQ(mixer.Calls(), (std::vector<std::string>{"SetPlaybackOffset", "CuePlay", "StartPlay"}));

  // A start while playing without the restart flag does nothing; with it, stop then start.
  EXPECT_EQ(tr->Start(kPlay, 0, 1), S_OK);
  EXPECT_EQ(log.Messages(), kStartMessages);
  ASSERT_EQ(tr->Start(kPlay | QKTF_RESTART, 0, 1), S_OK);
  // The log was not cleared after the first start, so six messages are expected: the first start's
  // two, then the restart's stop pair and start pair.
  EXPECT_EQ(log.Messages(), Concat(Concat(kStartMessages, kStopMessages), kStartMessages));

  // A client answering 6 with S_FALSE keeps the transport playing.
  log.Clear();
  log.Answer(QKTM_PRESTOP, S_FALSE);
  EXPECT_EQ(tr->Stop(kPlay), S_FALSE);
  EXPECT_EQ(Status() & QKTS_PLAYING, QKTS_PLAYING);
  // The answer stays in the client's map until it is replaced. Left at S_FALSE, it would refuse
  // the next stop too.
  log.Answer(QKTM_PRESTOP, S_OK);
  mixer.ClearCalls();
  log.Clear();
  EXPECT_EQ(tr->Stop(kPlay), S_OK);  // the restart is not part of the play: a plain stop ends it
  EXPECT_EQ(log.Messages(), kStopMessages);
  EXPECT_EQ(mixer.Calls(), std::vector<std::string>{"StopPlay"});
  EXPECT_EQ(Status() & QKTS_PLAYING, 0u);
  EXPECT_EQ(tr->ThreadTimeout(), INFINITE);

  // Nothing runs: no message.
  log.Clear();
  EXPECT_EQ(tr->Stop(kPlay), QK_S_NOTHINGRUNS);
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(TransportTest, RefusedAndFailedStarts) {
  Init();
  ASSERT_EQ(tr->SetMixer(&mixer), S_OK);
  log.Clear();
  // Each row makes the client give one answer to one message, or makes the mixer's cue fail, and
  // lists Start's result and the messages sent. S_FALSE from the client ends the start silently,
  // while a failure is followed by QKTM_STOPPED. A failure after QKTM_STARTED goes through the
  // full stop pair.
  struct Row {
    const char* what;
    DWORD flags;
    DWORD refuse;
    HRESULT answer;
    HRESULT cue;
    HRESULT expected;
    std::vector<DWORD> messages;
  } rows[] = {
      {"client says no", kPlay, QKTM_PRESTART, S_FALSE, S_OK, S_FALSE, {QKTM_PRESTART}},
      {"client fails", kPlay, QKTM_PRESTART, E_ACCESSDENIED, S_OK, E_ACCESSDENIED, {QKTM_PRESTART, QKTM_STOPPED}},
      {"mixer cue fails", kPlay, 0xFFFF, S_OK, E_FAIL, E_FAIL, {QKTM_PRESTART, QKTM_STOPPED}},
      // a record-only start ignores the cue's failure
      {"record cue fails", QKTF_RECORD, 0xFFFF, S_OK, E_FAIL, S_OK, {QKTM_PRESTART, QKTM_STARTED}},
      {"client fails after", kPlay, QKTM_STARTED, E_ABORT, S_OK, E_ABORT,
       {QKTM_PRESTART, QKTM_STARTED, QKTM_PRESTOP, QKTM_STOPPED}},
  };
  for (const Row& r : rows) {
    log.Clear();
    // Clear() empties the entries only, so the previous row's answer has to be removed separately.
    log.answers.clear();
    log.Answer(r.refuse, r.answer);
    mixer.cueResult = r.cue;
    EXPECT_EQ(tr->Start(r.flags, 0, 0), r.expected) << r.what;
    EXPECT_EQ(log.Messages(), r.messages) << r.what;
    bool running = r.expected == S_OK;
    EXPECT_EQ((Status() & (QKTS_PLAYING | QKTS_RECORDING)) != 0, running) << r.what;
    if (running) {
      // The one row that starts is stopped again, so the next row begins from an idle transport.
      EXPECT_EQ(tr->Stop(r.flags), S_OK);
    }
  }
}

TEST_F(TransportTest, RecordAndMonitorStatus) {
  Init();
  // When monitoring is enabled, the monitor flag turns the recording status into the monitoring
  // status. When it is off, the same flags show neither of the two.
  struct Row {
    DWORD enable, flags, status;
  } rows[] = {
      {0, QKTF_RECORD, QKTS_RECORDING},
      {0, QKTF_RECORD | QKTF_MONITOR, 0},  // monitoring stays off until it is enabled
      {1, QKTF_RECORD | QKTF_MONITOR, QKTS_MONITORING},
      {1, QKTF_RECORD | QKTF_MONITOR | kPlay, QKTS_MONITORING | QKTS_PLAYING},
  };
  for (const Row& r : rows) {
    tr->SetMonitorEnable(r.enable);
    ASSERT_EQ(tr->Start(r.flags, 0, 0), S_OK);
    EXPECT_EQ(Status() & (QKTS_RECORDING | QKTS_MONITORING | QKTS_PLAYING), r.status) << std::hex << r.flags;
    tr->Stop(r.flags);
  }
}

TEST_F(TransportTest, PlayWithoutMixerStopsAtTheTimelineLength) {
  Init();
  ASSERT_EQ(tr->SetLength(kTransportSecond), S_OK);
  log.Clear();
  // Read from the same clock as the log's time stamps, so their difference is the running time in
  // virtual milliseconds.
  DWORD t0 = QkGetMillisec();
  ASSERT_EQ(tr->Start(kPlay, 0, 0), S_OK);
  // With no mixer buffer to halve, the thread wakes every 100 ms, which also sets how late the
  // stop may come.
  EXPECT_EQ(tr->ThreadTimeout(), 100u);
  AdvanceMs(950);
  EXPECT_EQ(Status() & QKTS_PLAYING, QKTS_PLAYING);
  EXPECT_EQ(PlayPosition(), 950 * kTransportMs);
  // The total is now 1150 ms. The end at 1000 ms is noticed at the latest one time-out later, at
  // 1100 ms.
  AdvanceMs(200);
  EXPECT_EQ(Status() & QKTS_PLAYING, 0u);
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].message, QKTM_PRESTOP);
  EXPECT_EQ(entries[3].message, QKTM_STOPPED);
  EXPECT_EQ(entries[3].reason, S_OK);
  EXPECT_EQ(entries[3].thread, tr->ThreadId());  // the transport thread stopped it
  DWORD at = entries[3].ms - t0;
  EXPECT_GE(at, 1000u);
  EXPECT_LE(at, 1100u);  // within one thread time-out
}

TEST_F(TransportTest, ClientShutsDownFromTheThreadsStop) {
  struct ShutDownOnStop {
    static HRESULT Client(IQKTransport* t, DWORD m, DWORD* f, ULONGLONG c, LONGLONG* p, HRESULT r) {
      HRESULT hr = TransportClientLog::Callback(t, m, f, c, p, r);
      // This runs on the transport's own thread, so Shutdown must return without waiting for that
      // thread to end.
      if (m == QKTM_STOPPED) t->Shutdown();
      return hr;
    }
  };
  DWORD period = 4;
  ASSERT_EQ(tr->Init(&period, 20, 0, 0, &ShutDownOnStop::Client, reinterpret_cast<ULONGLONG>(&log), nullptr, nullptr),
            S_OK);
  ASSERT_EQ(tr->SetLength(100 * kTransportMs), S_OK);
  ASSERT_EQ(tr->Start(kPlay, 0, 0), S_OK);
  AdvanceMs(200);  // the thread stops the play at the end and its client shuts the transport down
  EXPECT_EQ(Status(), 0u);
  // The log was not cleared here, so the message from Init comes first. Nothing follows
  // QKTM_STOPPED after the shutdown.
  EXPECT_EQ(log.Messages(), (std::vector<DWORD>{QKTM_INITDONE, QKTM_PRESTART, QKTM_STARTED, QKTM_PRESTOP,
                                                QKTM_STOPPED}));
}

TEST_F(TransportTest, TimeLimitStopsWithinOneTimeout) {
  Init();
  DWORD limit = 500;
  ASSERT_EQ(tr->SetMetric(128, &limit), S_OK);
  // A marker value: GetMetric answers S_FALSE for this metric and must leave the caller's variable
  // alone.
  DWORD unread = 77;
  EXPECT_EQ(tr->GetMetric(128, &unread), S_FALSE);
  EXPECT_EQ(unread, 77u);
  log.Clear();
  DWORD t0 = QkGetMillisec();
  ASSERT_EQ(tr->Start(kPlay, 0, 0), S_OK);
  AdvanceMs(450);
  EXPECT_EQ(Status() & QKTS_PLAYING, QKTS_PLAYING);
  // 750 ms have passed in total, beyond the latest allowed stop at 500 + 100 ms.
  AdvanceMs(300);
  EXPECT_EQ(Status() & QKTS_PLAYING, 0u);
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3].message, QKTM_STOPPED);
  EXPECT_EQ(entries[3].reason, QK_S_TIMELIMIT);
  DWORD at = entries[3].ms - t0;
  EXPECT_GE(at, 500u);
  EXPECT_LE(at, 600u);

  // Limit 0 switches it off.
  limit = 0;
  ASSERT_EQ(tr->SetMetric(128, &limit), S_OK);
  ASSERT_EQ(tr->Start(kPlay, 0, 0), S_OK);
  AdvanceMs(1000);
  EXPECT_EQ(Status() & QKTS_PLAYING, QKTS_PLAYING);
  EXPECT_EQ(tr->Stop(kPlay), S_OK);
}

TEST_F(TransportTest, OverrunStopsThePlayWithItsReason) {
  Init();
  ASSERT_EQ(tr->SetMixer(&mixer), S_OK);
  ASSERT_EQ(tr->Start(kPlay, 0, 0), S_OK);
  AdvanceMs(30);
  EXPECT_EQ(Status() & QKTS_PLAYING, QKTS_PLAYING);
  log.Clear();
  mixer.overrun = true;
  // One poll interval, half of the 20 ms buffer, is enough for the thread to see the overrun.
  AdvanceMs(10);
  EXPECT_EQ(Status() & QKTS_PLAYING, 0u);
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].reason, QK_E_MIXEROVERRUN);
  EXPECT_EQ(entries[1].reason, QK_E_MIXEROVERRUN);
}

TEST_F(TransportTest, PreviewRunsToItsEnd) {
  Init(false);
  EXPECT_EQ(tr->StartPreview(kPlay, 0), S_FALSE);  // no client: nothing starts
  EXPECT_EQ(Status() & QKTS_PREVIEW, 0u);
  ASSERT_EQ(tr->StartMIDIPreview(kPlay | QKTF_MIDI, 0), S_OK);  // the MIDI form starts without one
  EXPECT_EQ(Status() & (QKTS_PREVIEW | QKTS_MIDIPREVIEW), QKTS_PREVIEW | QKTS_MIDIPREVIEW);
  EXPECT_EQ(tr->StartMIDIPreview(kPlay | QKTF_MIDI | QKTF_RESTART, 0), S_OK);  // restart only stops
  EXPECT_EQ(Status() & (QKTS_PREVIEW | QKTS_MIDIPREVIEW), 0u);

  // Shutdown answers S_FALSE here, with nothing running, where the shutdown during a play answered
  // S_OK. The transport can be initialised again afterwards, this time with a client.
  ASSERT_EQ(tr->Shutdown(), S_FALSE);
  Init();
  ASSERT_EQ(tr->SetPreviewEnd(300 * kTransportMs), S_OK);
  log.Clear();
  // Starting at 100 ms with the end at 300 ms leaves 200 ms to run. After 150 ms the position is
  // 250 ms, and the next 100 ms pass the end.
  ASSERT_EQ(tr->StartPreview(kPlay, 100 * kTransportMs), S_OK);
  EXPECT_EQ(log.Messages(), (std::vector<DWORD>{QKTM_PREVIEWPRESTART, QKTM_PREVIEWSTARTED}));
  AdvanceMs(150);
  EXPECT_EQ(Status() & QKTS_PREVIEW, QKTS_PREVIEW);
  LONGLONG p = -1;
  EXPECT_EQ(tr->GetPosition(&p, nullptr, QKTP_PREVIEW), S_OK);
  EXPECT_EQ(p, 250 * kTransportMs);
  AdvanceMs(100);
  EXPECT_EQ(Status() & QKTS_PREVIEW, 0u);
  EXPECT_EQ(log.Messages(), (std::vector<DWORD>{QKTM_PREVIEWPRESTART, QKTM_PREVIEWSTARTED, QKTM_PREVIEWPRESTOP,
                                                QKTM_PREVIEWSTOPPED}));
  EXPECT_EQ(tr->StopPreview(kPlay), QK_S_NOTHINGRUNS);
}

TEST_F(TransportTest, SyncPathAndControlSink) {
  Init();
  CQKTransportCtlSink* sink = new CQKTransportCtlSink(tr, 1);
  // This reference is balanced by the Release at the end of the test, which must answer 0.
  sink->AddRef();
  EXPECT_EQ(sink->CanStart(), E_UNEXPECTED);  // no mixer
  ASSERT_EQ(tr->SetMixer(&mixer), S_OK);
  EXPECT_EQ(sink->CanStart(), S_OK);

  log.Clear();
  struct FillFlags {
    static HRESULT Client(IQKTransport* t, DWORD m, DWORD* f, ULONGLONG c, LONGLONG* p, HRESULT r) {
      // The client chooses what a synced start runs by writing the flags during the arm message.
      // That is why the status later shows playing as well as sync play.
      if (m == QKTM_SYNCARM) *f = QKTF_PLAYBACK;
      return TransportClientLog::Callback(t, m, f, c, p, r);
    }
  };
  // A second Init changes nothing, so changing the client takes a Shutdown first. It also drops
  // the mixer, which is set again below.
  tr->Shutdown();
  DWORD period = 4;
  ASSERT_EQ(tr->Init(&period, 20, 0, 0, &FillFlags::Client, reinterpret_cast<ULONGLONG>(&log), nullptr, nullptr), S_OK);
  ASSERT_EQ(tr->SetMixer(&mixer), S_OK);
  log.Clear();
  EXPECT_EQ(sink->Arm(kTransportSecond), S_OK);
  EXPECT_EQ(sink->Cue(kTransportSecond, 0), S_OK);
  EXPECT_EQ(sink->Start(kTransportSecond), S_OK);
  EXPECT_EQ(Status() & (QKTS_SYNCPLAY | QKTS_PLAYING), QKTS_SYNCPLAY | QKTS_PLAYING);
  // A synced play makes the thread wake every millisecond, even though the mixer's buffer alone
  // would give 10 ms.
  EXPECT_EQ(tr->ThreadTimeout(), 1u);
  EXPECT_EQ(sink->Stop(), S_OK);
  EXPECT_EQ(tr->ThreadTimeout(), INFINITE);
  EXPECT_EQ(Status() & (QKTS_SYNCPLAY | QKTS_PLAYING), 0u);
  EXPECT_EQ(log.Messages(), (std::vector<DWORD>{QKTM_SYNCARM, QKTM_SYNCPRECUE, QKTM_SYNCSTARTED, QKTM_SYNCPRESTOP,
                                                QKTM_SYNCSTOPPED}));
  EXPECT_EQ(sink->SetSyncKind(0, 4), S_OK);
  EXPECT_EQ(Status() & QKTS_SYNC_KINDS, QKTS_SYNC_KIND45);
  EXPECT_EQ(sink->Release(), 0u);
}
