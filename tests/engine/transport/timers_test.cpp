// The transport's timers: the reference clock's advises against the play position, the timer
// list and its enumerator, the transport timers.
#include "transport_fixture.h"

namespace {

// Takes the semaphore's count without waiting.
int DrainCount(HANDLE semaphore) {
  int n = 0;
  while (WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0) ++n;
  return n;
}

// The transport's reference clock, released at the end of the scope.
struct ClockRef {
  explicit ClockRef(CQKTransport* t) : clock(t->GetRefClock()) {}
  ~ClockRef() { clock->Release(); }
  CQKRefClock* operator->() const { return clock; }
  CQKRefClock* clock;
};

}  // namespace

TEST_F(TransportTest, PeriodicAdviseCatchesUpEveryMissedPeriod) {
  Init();
  ClockRef clock(tr);
  ASSERT_EQ(tr->PauseClockAdvise(1), S_OK);  // only the explicit service below fires
  HANDLE sem = CreateSemaphoreW(nullptr, 0, 1000, nullptr);
  DWORD_PTR cookie = 0;
  ASSERT_EQ(clock->AdvisePeriodic(0, 10 * kTransportMs, reinterpret_cast<HSEMAPHORE>(sem), &cookie), S_OK);
  EXPECT_EQ(cookie, 64u);
  ASSERT_EQ(tr->Start(QKTF_PLAYBACK, 0, 0), S_OK);
  AdvanceMs(35);
  clock->ServiceAdvises();
  EXPECT_EQ(DrainCount(sem), 4);  // 0, 10, 20 and 30 ms
  clock->ServiceAdvises();
  EXPECT_EQ(DrainCount(sem), 0);
  AdvanceMs(10);
  clock->ServiceAdvises();
  EXPECT_EQ(DrainCount(sem), 1);  // 40 ms

  // A seek counts the periods again from their start.
  ASSERT_EQ(tr->Seek(0, 5 * kTransportMs, -1, 1, nullptr), S_OK);
  clock->ServiceAdvises();
  EXPECT_EQ(DrainCount(sem), 1);  // 0 ms again

  EXPECT_EQ(clock->Unadvise(cookie), S_OK);
  EXPECT_EQ(clock->ActiveAdvises(), 0u);
  ASSERT_EQ(tr->Stop(QKTF_PLAYBACK), S_OK);
  CloseHandle(sem);
}

TEST_F(TransportTest, AdviseTablesAndCookies) {
  Init();
  ClockRef clock(tr);
  ASSERT_EQ(tr->PauseClockAdvise(1), S_OK);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD_PTR cookie = 0;
  for (DWORD i = 0; i < 64; ++i) {
    ASSERT_EQ(clock->AdviseTime(i * kTransportMs, 0, reinterpret_cast<HEVENT>(ev), &cookie), S_OK);
    EXPECT_EQ(cookie, i);
  }
  EXPECT_EQ(clock->AdviseTime(0, 0, reinterpret_cast<HEVENT>(ev), &cookie), E_FAIL);  // the 65th
  EXPECT_EQ(clock->AdvisePeriodic(0, kTransportMs, reinterpret_cast<HSEMAPHORE>(ev), nullptr), E_POINTER);
  EXPECT_EQ(clock->AdvisePeriodic(0, 0, reinterpret_cast<HSEMAPHORE>(ev), &cookie), E_INVALIDARG);
  EXPECT_EQ(clock->Unadvise(64), S_OK);   // a free periodic entry
  EXPECT_EQ(clock->Unadvise(200), E_FAIL);
  EXPECT_EQ(clock->ActiveAdvises(), 64u);

  // One-shot advises fire at base + stream of the play position and free their entries.
  ASSERT_EQ(tr->Start(QKTF_PLAYBACK, 0, 0), S_OK);
  AdvanceMs(9);
  clock->ServiceAdvises();
  EXPECT_EQ(clock->ActiveAdvises(), 54u);  // 0 to 9 ms fired
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(clock->Unadvise(3), S_OK);  // already fired: free, no change
  EXPECT_EQ(clock->ActiveAdvises(), 54u);
  EXPECT_EQ(clock->Unadvise(40), S_OK);
  EXPECT_EQ(clock->ActiveAdvises(), 53u);
  ASSERT_EQ(tr->Stop(QKTF_PLAYBACK), S_OK);
  REFERENCE_TIME now = -1;
  EXPECT_EQ(clock->GetTime(&now), S_OK);
  EXPECT_EQ(now, 9 * kTransportMs);
  CloseHandle(ev);
}

TEST(TransportTimers, ListAndEnumerator) {
  CQkTimers* list = new CQkTimers;
  list->AddRef();
  ASSERT_EQ(list->AddDefaultTimer(), S_OK);
  IQKTimer* def = nullptr;
  ASSERT_EQ(list->GetDefaultTimer(&def), S_OK);
  IQKTimer* current = nullptr;
  ASSERT_EQ(list->GetCurrentTimer(&current), S_OK);
  EXPECT_EQ(current, def);
  CQkTimer* second = new CQkTimer;
  second->AddRef();
  ASSERT_EQ(list->AddTimer(second), S_OK);

  IQkEnumTimers* e = nullptr;
  ASSERT_EQ(list->EnumTimers(&e), S_OK);
  EXPECT_EQ(e->Skip(2), S_FALSE);  // would reach the end: stays
  IQKTimer* got[3] = {};
  ULONG fetched = 9;
  ASSERT_EQ(e->Next(3, got, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(got[0], def);
  EXPECT_EQ(got[1], second);
  got[0]->Release();
  got[1]->Release();
  EXPECT_EQ(e->Next(1, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(1), S_OK);
  EXPECT_EQ(e->Clone(nullptr), E_NOTIMPL);
  EXPECT_EQ(e->Release(), 0u);

  ASSERT_EQ(list->RemoveTimer(second), S_OK);
  ASSERT_EQ(list->EnumTimers(&e), S_OK);
  ASSERT_EQ(e->Next(3, got, &fetched), S_OK);
  EXPECT_EQ(fetched, 1u);
  got[0]->Release();
  e->Release();
  EXPECT_EQ(second->Release(), 0u);
  def->Release();
  EXPECT_EQ(list->Release(), 0u);

  LONGLONG t = 0;
  CQKTranspTimer orphan(nullptr, 0);  // without a transport
  EXPECT_EQ(orphan.GetTime(&t), S_FALSE);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(orphan.GetTimeInfo(nullptr), E_FAIL);
}

TEST_F(TransportTest, PreviewTimerReadsTheStoredPreviewPosition) {
  Init();
  CQKTranspTimer* preview = new CQKTranspTimer(tr, 1);
  preview->AddRef();
  ASSERT_EQ(tr->SeekPreview(25 * kTransportMs + 5000, -1, nullptr), S_OK);
  DWORD ms = 0;
  EXPECT_EQ(preview->GetTimeMs(&ms), S_OK);
  EXPECT_EQ(ms, 25u);
  EXPECT_EQ(preview->GetTimeInfo(nullptr), E_FAIL);  // no mixer
  preview->Release();
}
