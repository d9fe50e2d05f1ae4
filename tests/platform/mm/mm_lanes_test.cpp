// Callback lanes: a slow client holds back only its own device's calls, the lanes take turns in
// deadline order on the virtual clock, and a device's lane ends when it closes.
#include <dirent.h>

#include <atomic>
#include <mutex>
#include <tuple>
#include <vector>

#include "wave_fixture.h"

using namespace wavetest;

namespace {

int ThreadsOfProcess() {
  DIR* d = opendir("/proc/self/task");
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// The number of threads once a joined thread has left the process's list (at most a second).
int ThreadsSettled(int expected) {
  int n = ThreadsOfProcess();
  for (int i = 0; i < 100 && n != expected; ++i) {
    usleep(10000);
    n = ThreadsOfProcess();
  }
  return n;
}

// Device A's first done header waits (in its callback) until device B's callback and a timer's
// have run.
struct Blocking {
  HANDLE aWaits = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE bRan = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE timerRan = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE aDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> aSaw{0xFFFFFFFF};
  ~Blocking() {
    for (HANDLE h : {aWaits, bRan, timerRan, aDone}) CloseHandle(h);
  }
};

void CALLBACK SlowA(HANDLE, UINT msg, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* s = reinterpret_cast<Blocking*>(user);
  if (msg != WOM_DONE || s->aSaw.load() != 0xFFFFFFFF) return;
  SetEvent(s->aWaits);
  HANDLE both[2] = {s->bRan, s->timerRan};
  s->aSaw = WaitForMultipleObjects(2, both, TRUE, 20000);
  SetEvent(s->aDone);
}

void CALLBACK QuickB(HANDLE, UINT msg, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  if (msg == WOM_DONE) SetEvent(reinterpret_cast<Blocking*>(user)->bRan);
}

void CALLBACK TimerOnce(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  SetEvent(reinterpret_cast<Blocking*>(user)->timerRan);
}

// What the callbacks of every lane saw, in the order they ran.
struct Log {
  std::mutex mu;
  std::vector<std::tuple<DWORD, char, UINT>> calls;  // time, source, message
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  void Add(char source, UINT msg) {
    if (inside.fetch_add(1) != 0) overlaps++;
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.emplace_back(timeGetTime(), source, msg);
    }
    inside--;
  }
};

Log* g_log = nullptr;

void CALLBACK LogDevice(HANDLE, UINT msg, DWORD_PTR user, DWORD_PTR, DWORD_PTR) { g_log->Add(char(user), msg); }
void CALLBACK LogTimer(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) { g_log->Add('T', 0); }

}  // namespace

// On the real clock: A's callback blocks until B's and the timer's callbacks have run, which they
// can only do while A's is still running.
TEST_F(WaveTest, ASlowCallbackHoldsBackOnlyItsOwnDevice) {
  Configure("[waveout.0]\n[waveout.1]\n");
  ASSERT_TRUE(QkPlat_SetClockMode("real"));
  Blocking s;
  WAVEFORMATEX f = Pcm(1, 8000, 8);
  HWAVEOUT a = nullptr, b = nullptr;
  ASSERT_EQ(waveOutOpen(&a, 0, &f, DWORD_PTR(&SlowA), DWORD_PTR(&s), CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutOpen(&b, 1, &f, DWORD_PTR(&QuickB), DWORD_PTR(&s), CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  Buffer ha(8), hb(8);
  ASSERT_EQ(waveOutPrepareHeader(a, &ha.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutPrepareHeader(b, &hb.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutWrite(a, &ha.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(WaitForSingleObject(s.aWaits, 10000), WAIT_OBJECT_0);
  ASSERT_EQ(waveOutWrite(b, &hb.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_NE(timeSetEvent(1, 0, TimerOnce, DWORD_PTR(&s), TIME_ONESHOT), 0u);
  ASSERT_EQ(WaitForSingleObject(s.aDone, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(s.aSaw.load(), WAIT_OBJECT_0);
  EXPECT_EQ(waveOutClose(a), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(b), MMSYSERR_NOERROR);
}

// On the virtual clock the lanes take turns: two devices' and a timer's calls run one at a time,
// in deadline order, and the same way each time.
TEST_F(WaveTest, LanesTakeTurnsInDeadlineOrderOnTheVirtualClock) {
  Configure("[waveout.0]\n[waveout.1]\n");
  std::vector<std::tuple<DWORD, char, UINT>> first;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Log log;
    g_log = &log;
    WAVEFORMATEX f = Pcm(1, 8000, 8);
    HWAVEOUT a = nullptr, b = nullptr;
    DWORD start = timeGetTime();
    ASSERT_EQ(waveOutOpen(&a, 0, &f, DWORD_PTR(&LogDevice), 'A', CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutOpen(&b, 1, &f, DWORD_PTR(&LogDevice), 'B', CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    UINT timer = timeSetEvent(1, 0, LogTimer, 0, TIME_PERIODIC);
    ASSERT_NE(timer, 0u);
    std::vector<std::unique_ptr<Buffer>> buffers;
    for (int i = 0; i < 8; ++i) {
      for (HWAVEOUT h : {a, b}) {
        buffers.push_back(std::make_unique<Buffer>(h == a ? 16 : 24));  // 2 ms and 3 ms
        ASSERT_EQ(waveOutPrepareHeader(h, &buffers.back()->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(h, &buffers.back()->hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
      }
    }
    Advance(30);
    EXPECT_EQ(timeKillEvent(timer), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(a), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(b), MMSYSERR_NOERROR);
    std::lock_guard<std::mutex> lock(log.mu);
    EXPECT_EQ(log.overlaps.load(), 0);
    int doneA = 0, doneB = 0, ticks = 0;
    for (size_t i = 0; i < log.calls.size(); ++i) {
      auto& [time, source, msg] = log.calls[i];
      time -= start;
      if (i) {
        EXPECT_LE(std::get<0>(log.calls[i - 1]), time) << i;
      }
      doneA += source == 'A' && msg == WOM_DONE;
      doneB += source == 'B' && msg == WOM_DONE;
      ticks += source == 'T';
    }
    EXPECT_EQ(doneA, 8);
    EXPECT_EQ(doneB, 8);
    EXPECT_EQ(ticks, 30);
    if (run == 0) {
      first = log.calls;
    } else {
      EXPECT_EQ(log.calls, first);
    }
    g_log = nullptr;
  }
}

// A device with a function callback has a thread of its own while it is open.
TEST_F(WaveTest, ADevicesLaneEndsWhenItCloses) {
  Configure("[waveout.0]\n[waveout.1]\n");
  Log log;
  g_log = &log;
  WAVEFORMATEX f = Pcm(1, 8000, 8);
  HWAVEOUT a = nullptr, b = nullptr;
  ASSERT_EQ(waveOutOpen(&a, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);  // the engine runs
  EXPECT_EQ(waveOutClose(a), MMSYSERR_NOERROR);
  const int before = ThreadsSettled(-1);
  ASSERT_EQ(waveOutOpen(&a, 0, &f, DWORD_PTR(&LogDevice), 'A', CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutOpen(&b, 1, &f, DWORD_PTR(&LogDevice), 'B', CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  Advance(1);
  EXPECT_EQ(ThreadsOfProcess(), before + 2);
  EXPECT_EQ(waveOutClose(a), MMSYSERR_NOERROR);
  EXPECT_EQ(ThreadsSettled(before + 1), before + 1);
  EXPECT_EQ(waveOutClose(b), MMSYSERR_NOERROR);
  EXPECT_EQ(ThreadsSettled(before), before);
  std::lock_guard<std::mutex> lock(log.mu);
  EXPECT_EQ(log.calls.size(), 4u);  // open and close of each
  g_log = nullptr;
}
