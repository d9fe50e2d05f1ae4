// The process clock (real or virtual), the timer service, and the virtual clock's advance.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "platform/sync/winobj_internal.h"
#include "platform/core/winsys.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

std::atomic<bool> g_virtual{false};
std::atomic<ULONGLONG> g_virtualNow{0};
std::atomic<ULONGLONG> g_offset{0};  // keeps the clock monotonic after a virtual stretch

ULONGLONG RealNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ULONGLONG(ts.tv_sec) * 10000000ull + ULONGLONG(ts.tv_nsec) / 100 + g_offset.load(std::memory_order_relaxed);
}

std::mutex& AdvanceMutex() {  // one advance (or switch) at a time
  static std::mutex* m = new std::mutex;
  return *m;
}

// ---- timer service -------------------------------------------------------------------------
struct Timer {
  UINT64 id;
  ULONGLONG due;
  ULONGLONG period;
  TimerCallback callback;
  void* context;
};

using TimerKey = std::pair<ULONGLONG, uint64_t>;  // deadline, sequence

struct TimerService {
  std::mutex mu;
  std::condition_variable wake;  // the service thread
  std::condition_variable done;  // a callback has finished
  std::map<TimerKey, Timer> queue;
  std::unordered_map<UINT64, TimerKey> byId;
  UINT64 nextId = 1;
  bool running = false;  // a callback runs now
  UINT64 runningId = 0;
  bool runningPeriodic = false;
  DWORD runningThread = 0;
  bool runningCancelled = false;
  bool threadStarted = false;
};

TimerService& Timers() {
  static TimerService* t = new TimerService;  // never destroyed: its thread outlives exit
  return *t;
}

void InsertLocked(TimerService& t, const Timer& timer) {
  TimerKey key{timer.due, NextClockSequence()};
  t.queue.emplace(key, timer);
  t.byId[timer.id] = key;
}

// Runs the earliest timer (due by now); the service lock is held on entry and on return.
void RunFrontLocked(TimerService& t, std::unique_lock<std::mutex>& lock) {
  auto it = t.queue.begin();
  Timer timer = it->second;
  t.byId.erase(timer.id);
  t.queue.erase(it);
  t.running = true;
  t.runningId = timer.id;
  t.runningPeriodic = timer.period != 0;
  t.runningThread = CurrentThreadId();
  t.runningCancelled = false;
  lock.unlock();
  timer.callback(timer.context);
  lock.lock();
  if (timer.period && !t.runningCancelled) {
    timer.due += timer.period;
    if (!g_virtual.load()) {  // the real clock skips periods it has missed
      ULONGLONG now = ClockNow();
      if (timer.due <= now) timer.due += ((now - timer.due) / timer.period + 1) * timer.period;
    }
    InsertLocked(t, timer);
  }
  t.running = false;
  t.runningId = 0;
  t.done.notify_all();
  t.wake.notify_all();
}

void ServiceThread() {
  TimerService& t = Timers();
  std::unique_lock<std::mutex> lock(t.mu);
  for (;;) {
    if (g_virtual.load() || t.queue.empty()) {
      t.wake.wait(lock);
      continue;
    }
    ULONGLONG due = t.queue.begin()->first.first;
    ULONGLONG now = ClockNow();
    if (due > now) {
      constexpr ULONGLONG kHour = 3600ull * 10000000ull;  // look again at least hourly
      t.wake.wait_for(lock, std::chrono::nanoseconds(std::min(due - now, kHour) * 100));
      continue;
    }
    if (t.running) {
      t.done.wait(lock);
      continue;
    }
    RunFrontLocked(t, lock);
  }
}

// ---- the advance of the virtual clock ------------------------------------------------------
std::atomic<int> g_advancing{0};
std::atomic<uint32_t> g_parkWord{0};

}  // namespace

struct AdvanceScope {
  std::vector<std::pair<ThreadState*, uint64_t>> woken;  // thread, its park count when woken
  std::unordered_set<ThreadState*> unresponsive;
  AdvanceScope();
  ~AdvanceScope();
  void Settle();
};

namespace {
thread_local AdvanceScope* t_advance = nullptr;

// How long one woken thread may take to block again before the advance goes on without it.
constexpr auto kSettleLimit = std::chrono::seconds(5);
}  // namespace

AdvanceScope::AdvanceScope() {
  t_advance = this;
  g_advancing.fetch_add(1);
}

AdvanceScope::~AdvanceScope() {
  Settle();
  g_advancing.fetch_sub(1);
  t_advance = nullptr;
}

// Waits until each thread woken so far has blocked again or ended.
void AdvanceScope::Settle() {
  for (auto& [ts, parked] : woken) {
    if (!unresponsive.count(ts)) {
      auto limit = std::chrono::steady_clock::now() + kSettleLimit;
      while (ts->parkSeq.load(std::memory_order_acquire) == parked) {
        uint32_t seen = g_parkWord.load(std::memory_order_acquire);
        if (ts->parkSeq.load(std::memory_order_acquire) != parked) break;
        if (std::chrono::steady_clock::now() > limit) {
          unresponsive.insert(ts);
          break;
        }
        FutexWait(&g_parkWord, seen, 10'000'000, false);
      }
    }
    ts->Release();
  }
  woken.clear();
}

void NoteParked(ThreadState* ts) {
  ts->parkSeq.fetch_add(1, std::memory_order_acq_rel);
  if (g_advancing.load(std::memory_order_acquire)) {
    g_parkWord.fetch_add(1, std::memory_order_acq_rel);
    FutexWake(&g_parkWord, INT_MAX, false);
  }
}

void NoteWokenByAdvance(ThreadState* ts) {
  AdvanceScope* a = t_advance;
  if (!a || ts == CurrentThreadStateIfAny()) return;
  ts->AddRef();
  a->woken.emplace_back(ts, ts->parkSeq.load(std::memory_order_acquire));
}

ULONGLONG ClockNow() { return g_virtual.load(std::memory_order_acquire) ? g_virtualNow.load() : RealNow(); }

bool ClockIsVirtual() { return g_virtual.load(std::memory_order_acquire); }

UINT64 ScheduleTimer(ULONGLONG dueClock, ULONGLONG period, TimerCallback callback, void* context) {
  if (!callback) return 0;
  TimerService& t = Timers();
  std::lock_guard<std::mutex> lock(t.mu);
  Timer timer{t.nextId++, dueClock, period, callback, context};
  InsertLocked(t, timer);
  if (!t.threadStarted) {
    t.threadStarted = true;
    std::thread(ServiceThread).detach();
  }
  t.wake.notify_all();
  return timer.id;
}

bool CancelTimer(UINT64 id, bool waitForCallback) {
  TimerService& t = Timers();
  std::unique_lock<std::mutex> lock(t.mu);
  bool found = false;
  auto it = t.byId.find(id);
  if (it != t.byId.end()) {
    t.queue.erase(it->second);
    t.byId.erase(it);
    found = true;
  }
  if (t.running && t.runningId == id) {
    t.runningCancelled = true;  // a periodic timer is not scheduled again
    found = found || t.runningPeriodic;
    if (waitForCallback && t.runningThread != CurrentThreadId())
      t.done.wait(lock, [&] { return !(t.running && t.runningId == id); });
  }
  t.wake.notify_all();
  return found;
}

namespace {
std::mutex g_periodMu;
std::multiset<UINT> g_periods;
}  // namespace

UINT CurrentTimerPeriod() {
  std::lock_guard<std::mutex> lock(g_periodMu);
  return g_periods.empty() ? 0 : *g_periods.begin();
}

}  // namespace qkplat

using namespace qkplat;

QKPLAT_API void QkPlat_SetVirtualClock(BOOL on) {
  {
    std::lock_guard<std::mutex> guard(AdvanceMutex());
    if (on && !g_virtual.load()) {
      g_virtualNow.store(RealNow());
      g_virtual.store(true);
    } else if (!on && g_virtual.load()) {
      ULONGLONG v = g_virtualNow.load(), r = RealNow();
      if (v > r) g_offset.fetch_add(v - r);
      g_virtual.store(false);
    }
  }
  {
    WaitLock lock;  // blocked waits work out their time-outs again
    WaitEngine::WakeAllTimedLocked();
  }
  TimerService& t = Timers();
  std::lock_guard<std::mutex> lock(t.mu);
  t.wake.notify_all();
}

QKPLAT_API BOOL QkPlat_AdvanceClock(ULONGLONG hundredNanoseconds) {
  if (!g_virtual.load()) return FALSE;
  std::lock_guard<std::mutex> guard(AdvanceMutex());
  ULONGLONG start = g_virtualNow.load();
  ULONGLONG target = start + hundredNanoseconds < start ? ~0ull : start + hundredNanoseconds;
  AdvanceScope scope;
  TimerService& timers = Timers();
  for (;;) {
    ULONGLONG waitDue = 0, timerDue = 0;
    uint64_t waitSeq = 0, timerSeq = 0;
    bool haveWait, haveTimer;
    {
      WaitLock lock;
      haveWait = WaitEngine::EarliestTimedLocked(&waitDue, &waitSeq);
    }
    {
      std::lock_guard<std::mutex> lock(timers.mu);
      haveTimer = !timers.queue.empty();
      if (haveTimer) std::tie(timerDue, timerSeq) = timers.queue.begin()->first;
    }
    bool takeWait = haveWait && (!haveTimer || std::make_pair(waitDue, waitSeq) < std::make_pair(timerDue, timerSeq));
    if (!haveWait && !haveTimer) break;
    ULONGLONG due = takeWait ? waitDue : timerDue;
    if (due > target) break;
    if (due > g_virtualNow.load()) g_virtualNow.store(due);
    if (takeWait) {
      WaitLock lock;
      ULONGLONG d;
      uint64_t s;
      if (WaitEngine::EarliestTimedLocked(&d, &s) && d <= g_virtualNow.load()) WaitEngine::ExpireEarliestTimedLocked();
    } else {
      std::unique_lock<std::mutex> lock(timers.mu);
      timers.done.wait(lock, [&] { return !timers.running; });
      if (!timers.queue.empty() && timers.queue.begin()->first.first <= g_virtualNow.load())
        RunFrontLocked(timers, lock);
    }
    scope.Settle();
  }
  if (target > g_virtualNow.load()) g_virtualNow.store(target);
  return TRUE;
}

QKPLAT_API ULONGLONG QkPlat_GetClock(void) { return ClockNow(); }

QKPLAT_API BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (!lpPerformanceCount) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  lpPerformanceCount->QuadPart = LONGLONG(ClockNow());
  return TRUE;
}

QKPLAT_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (!lpFrequency) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  lpFrequency->QuadPart = 10000000;
  return TRUE;
}

QKPLAT_API DWORD GetTickCount(void) { return DWORD(ClockNow() / kClockPerMs); }
QKPLAT_API ULONGLONG GetTickCount64(void) { return ClockNow() / kClockPerMs; }
QKPLAT_API DWORD timeGetTime(void) { return DWORD(ClockNow() / kClockPerMs); }

QKPLAT_API MMRESULT timeBeginPeriod(UINT uPeriod) {
  if (uPeriod < 1 || uPeriod > 1000000) return TIMERR_NOCANDO;
  std::lock_guard<std::mutex> lock(g_periodMu);
  g_periods.insert(uPeriod);
  return TIMERR_NOERROR;
}

QKPLAT_API MMRESULT timeEndPeriod(UINT uPeriod) {
  std::lock_guard<std::mutex> lock(g_periodMu);
  auto it = g_periods.find(uPeriod);
  if (it == g_periods.end()) return TIMERR_NOCANDO;
  g_periods.erase(it);
  return TIMERR_NOERROR;
}

QKPLAT_API MMRESULT timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc) {
  if (!ptc || cbtc < sizeof(TIMECAPS)) return TIMERR_NOCANDO;
  ptc->wPeriodMin = 1;
  ptc->wPeriodMax = 1000000;
  return TIMERR_NOERROR;
}
