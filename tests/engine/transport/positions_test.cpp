// Positions, lengths and loops of the transport: folding through a loop record, the loop rule of
// stored play positions, extrapolation without a mixer, the record range and preview loop, the
// time code of the play position, and position reads racing a running play.
#include <thread>

#include "transport_fixture.h"

namespace {

constexpr LONGLONG kS = kTransportSecond;

_tag_looppoint LoopOf(LONGLONG start, LONGLONG length, DWORD enabled, DWORD limit = 0xFFFFFFFFu) {
  _tag_looppoint l = {};
  l.rtStart = start;
  l.rtLength = length;
  l.bEnabled = enabled;
  QkSetLoopWord(l, kLoopCountLimit, limit);
  QkSetLoopWord(l, kLoopSecondFlag, 0xFFFFFFFFu);
  return l;
}

}  // namespace

TEST(TransportFold, LoopTable) {
  struct Row {
    LONGLONG start, length;
    DWORD enabled;
    LONGLONG reference, position;
    bool reverse;
    LONGLONG expected;
  } rows[] = {
      {10, 20, 1, 0, 35, false, 15},    // past the end: back in by the length
      {10, 20, 1, 0, 30, false, 10},    // exactly at the end
      {10, 20, 1, 0, 75, false, 15},    // several lengths past
      {10, 20, 1, 0, 29, false, 29},    // inside
      {10, 20, 0, 0, 35, false, 35},    // disabled
      {10, 0, 1, 0, 35, false, 35},     // no length
      {10, -5, 1, 0, 35, false, 35},    // negative length
      {10, 20, 1, 31, 35, false, 35},   // the run began past the end
      {10, 20, 1, 30, 35, false, 15},   // ... at the end still folds
      {10, 20, 1, 40, 5, true, 25},     // reverse at or before the start: mirror
      {10, 20, 1, 40, 10, true, 30},    // reverse exactly at the start
      {10, 20, 1, 5, 5, true, 5},       // reverse run began before the start
      {10, 20, 1, 40, 15, true, 15},    // reverse inside
  };
  for (const Row& r : rows) {
    _tag_looppoint l = LoopOf(r.start, r.length, r.enabled);
    EXPECT_EQ(QkTransport_FoldLoop(l, r.reference, r.position, r.reverse), r.expected)
        << r.start << "+" << r.length << " ref " << r.reference << " pos " << r.position;
  }
}

TEST_F(TransportTest, SeekThroughThePlayLoopCountsTheLoops) {
  Init();
  ASSERT_EQ(tr->SetMixer(&mixer), S_OK);
  mixer.position = -1;  // no position of its own: a stop leaves the stored one
  // Loop 1 s + 2 s, once; the play starts at 0. A seek to 3.5 s folds to 1.5 s and counts the
  // loop; a second seek in the same run finds the limit reached and stores 3.5 s.
  struct Row {
    int seeks;
    LONGLONG stored;
  } rows[] = {{1, kS + kS / 2}, {2, 3 * kS + kS / 2}};
  for (const Row& r : rows) {
    _tag_looppoint loop = LoopOf(kS, 2 * kS, 1, 1);
    EXPECT_EQ(tr->SetRecordRange(&loop), S_FALSE);
    ASSERT_EQ(tr->Start(QKTF_PLAYBACK, 0, 0), S_OK);
    AdvanceMs(0);  // the thread's first pass is over
    for (int i = 0; i < r.seeks; ++i) EXPECT_EQ(tr->Seek(0, 3 * kS + kS / 2, -1, 1, nullptr), S_OK);
    ASSERT_EQ(tr->Stop(QKTF_PLAYBACK), S_OK);
    EXPECT_EQ(PlayPosition(), r.stored) << r.seeks;  // stopped: the stored position
  }
}

TEST_F(TransportTest, PositionsWithAndWithoutMixer) {
  Init();
  ASSERT_EQ(tr->SetLength(10 * kS), S_OK);
  _tag_looppoint loop = LoopOf(kS, 2 * kS, 1);
  ASSERT_EQ(tr->SetRecordRange(&loop), S_FALSE);

  // Forward without a mixer: neither folded nor clamped.
  ASSERT_EQ(tr->Start(QKTF_PLAYBACK, 0, 0), S_OK);
  AdvanceMs(4000);
  EXPECT_EQ(PlayPosition(), 4 * kS);
  ASSERT_EQ(tr->Stop(QKTF_PLAYBACK), S_OK);

  // Reverse without a mixer passing below 0 gives the timeline length; the play keeps running.
  EXPECT_EQ(tr->SetRate(-1.0, 0), S_FALSE);
  ASSERT_EQ(tr->Start(QKTF_PLAYBACK, kS / 2, 0), S_OK);
  AdvanceMs(300);
  EXPECT_EQ(PlayPosition(), kS / 5);
  AdvanceMs(300);
  EXPECT_EQ(PlayPosition(), 10 * kS);
  EXPECT_EQ(Status() & QKTS_PLAYING, QKTS_PLAYING);
  ASSERT_EQ(tr->Stop(QKTF_PLAYBACK), S_OK);
  ASSERT_EQ(tr->SetRate(1.0, 0), S_FALSE);

  // With a mixer, reads take the mixer's position unchanged (no loop, no clamp); the thread's
  // first pass finds it past the end and stops the play.
  ASSERT_EQ(tr->SetMixer(&mixer), S_OK);
  mixer.position = 12 * kS;
  ASSERT_EQ(tr->Start(QKTF_PLAYBACK, 0, 0), S_OK);
  AdvanceMs(0);
  EXPECT_EQ(Status() & QKTS_PLAYING, 0u);
  EXPECT_EQ(PlayPosition(), 12 * kS);
  IQKTimer* timer = nullptr;
  ASSERT_EQ(tr->GetClock(&timer), S_OK);  // the default (system) timer: the mock makes none
  timer->Release();
}

TEST_F(TransportTest, RecordRangeAndPreviewLoop) {
  Init();
  ASSERT_EQ(tr->SetMixer(&mixer), S_OK);
  _tag_looppoint range = LoopOf(kS, 0, 1);
  EXPECT_EQ(tr->SetRecordRange(&range), S_FALSE);
  _tag_looppoint got = {};
  ASSERT_EQ(tr->GetRecordRange(&got), S_OK);
  EXPECT_EQ(got.bEnabled, 0u);  // a zero length disables the loop
  EXPECT_EQ(mixer.lastRange.bEnabled, 0u);  // and the mixer's copy
  EXPECT_EQ(mixer.lastRangeKind, 1u);

  _tag_looppoint keep = LoopOf(-1, 3 * kS, 0xFFFFFFFFu);  // -1 and 0xFFFFFFFF keep
  QkSetLoopWord(keep, kLoopMode, 2);
  EXPECT_EQ(tr->SetRecordRange(&keep), S_FALSE);
  ASSERT_EQ(tr->GetRecordRange(&got), S_OK);
  EXPECT_EQ(got.rtStart, kS);
  EXPECT_EQ(got.rtLength, 0);  // mode 2: the nano fields are not taken
  EXPECT_EQ(mixer.lastRangeKind, 2u);

  _tag_looppoint preview = LoopOf(2 * kS, kS, 1);
  EXPECT_EQ(tr->SetLoopPoint(&preview), S_FALSE);  // answers 1 though it changed the loop
  ASSERT_EQ(tr->GetLoopPoint(&got), S_OK);
  EXPECT_EQ(got.rtStart, 2 * kS);
  EXPECT_EQ(got.bEnabled, 1u);

  EXPECT_EQ(tr->SetLength(-1), E_INVALIDARG);
  EXPECT_EQ(tr->SetPreviewEnd(-1), E_INVALIDARG);
  LONGLONG length = 0;
  ASSERT_EQ(tr->GetLength(&length), S_OK);
  EXPECT_EQ(length, 864000000000LL);
}

TEST_F(TransportTest, TimeCodeOfThePlayPosition) {
  Init();
  // 01:02:03 and 10 frames at 25 frames per second.
  ASSERT_EQ(tr->SetFrameRate(25.0), S_FALSE);
  LONGLONG p = (3723 * 25 + 10) * (kS / 25);
  EXPECT_EQ(tr->SetCurrentPos(p, 0, 1), S_FALSE);  // arg >= 0 changes nothing
  ASSERT_EQ(tr->SetCurrentPos(p, -1, 1), S_OK);
  MMTIME t = {};
  t.wType = TIME_SMPTE;
  ASSERT_EQ(tr->GetMMTime(&t, QKTP_PLAY), S_OK);
  EXPECT_EQ(t.u.smpte.hour, 1);
  EXPECT_EQ(t.u.smpte.min, 2);
  EXPECT_EQ(t.u.smpte.sec, 3);
  EXPECT_EQ(t.u.smpte.frame, 10);
  EXPECT_EQ(t.u.smpte.fps, 25);
  t.wType = TIME_MS;
  t.u.ms = 99;
  EXPECT_EQ(tr->GetMMTime(&t, QKTP_PLAY), S_FALSE);
  EXPECT_EQ(t.u.ms, 0u);
  // The time-code output, not generating: its code is all zero.
  t.u.ms = 99;
  EXPECT_EQ(tr->GetMMTime(&t, QKTP_MTC), S_OK);
  EXPECT_EQ(t.u.smpte.hour + t.u.smpte.min + t.u.smpte.sec + t.u.smpte.frame, 0);
}

// Reads of the play and preview positions from several threads while the host starts, seeks and
// stops: every read is one the mixer or the transport wrote, never a torn value (and the run is
// clean under ThreadSanitizer).
TEST(TransportConcurrency, PositionReadsDuringPlay) {
  IQKTransport* itf = nullptr;
  ASSERT_EQ(QkAudio_CreateTransport(&itf), S_OK);
  CQKTransport* tr = static_cast<CQKTransport*>(itf);
  DWORD period = 4;
  ASSERT_EQ(tr->Init(&period, 20, 0, 0, nullptr, 0, nullptr, nullptr), S_OK);
  MockTransportMixer mixer;
  mixer.period = 20000;  // the thread polls every millisecond
  ASSERT_EQ(tr->SetMixer(&mixer), S_OK);
  CQKRefClock* clock = new CQKRefClock(tr);
  clock->AddRef();

  constexpr LONGLONG kPattern = 0x01010101LL;  // positions are multiples of it
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      while (!done) {
        LONGLONG p = 0;
        if (i == 0) tr->GetPosition(&p, nullptr, QKTP_PLAY);
        else if (i == 1) clock->GetTime(&p);
        else tr->GetPosition(&p, nullptr, QKTP_PREVIEW);
        if (p % kPattern != 0) ++bad;
      }
    });
  }
  // Advises come and go while the transport thread fires them.
  CQKRefClock* own = tr->GetRefClock();
  HANDLE sem = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  readers.emplace_back([&] {
    while (!done) {
      DWORD_PTR cookie = 0;
      if (own->AdvisePeriodic(0, kPattern, reinterpret_cast<HSEMAPHORE>(sem), &cookie) == S_OK) own->Unadvise(cookie);
      if (own->AdviseTime(0, kPattern, reinterpret_cast<HEVENT>(ev), &cookie) == S_OK) own->Unadvise(cookie);
    }
  });
  for (int round = 0; round < 200; ++round) {
    mixer.position = (round % 50) * kPattern;
    tr->Start(QKTF_PLAYBACK, 0, 0);
    tr->Seek(0, 3 * kPattern, -1, 1, nullptr);
    _tag_looppoint loop = LoopOf(kPattern, 4 * kPattern, 1);
    tr->SetLoopPoint(&loop);
    tr->Stop(QKTF_PLAYBACK);
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(own->ActiveAdvises(), 0u);
  own->Release();
  CloseHandle(sem);
  CloseHandle(ev);
  clock->Release();
  tr->Shutdown();
  EXPECT_EQ(tr->Release(), 0u);
  EXPECT_EQ(mixer.refs.load(), 1u);
}
