// The process clock and its modes, the timer service, the count of blocked and running threads,
// the virtual clock's advance and the automatic clock's own thread.
//
// The reading is kept as (base, host time at base, rate, running) behind a sequence lock, so that
// readers never block: a running clock reads base + (host now - host base) x rate, a standing one
// reads base. Changes of the mode, the steps of the virtual clocks and the automatic clock's
// switches between standing and real rate all write it; nothing else does.
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/winsys.h"
#include "platform/sync/winobj_internal.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

int64_t HostNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- the reading ---------------------------------------------------------------------------
struct ClockState {
  std::atomic<uint32_t> seq{0};
  std::atomic<ULONGLONG> base{0};
  std::atomic<int64_t> hostBase{0};
  std::atomic<double> rate{1.0};
  std::atomic<bool> running{true};
};

ClockState& State() {
  static ClockState* s = new ClockState;  // never destroyed: read until the process ends
  return *s;
}

struct Reading {
  ULONGLONG base;
  int64_t hostBase;
  double rate;
  bool running;
};

Reading ReadState() {
  ClockState& c = State();
  for (;;) {
    uint32_t s1 = c.seq.load(std::memory_order_acquire);
    if (s1 & 1) {
      __builtin_ia32_pause();
      continue;
    }
    // Acquiring loads (plain loads on this processor): the second reading of the sequence comes
    // after them, and a value written after a change began brings that change's odd count with it.
    Reading r{c.base.load(std::memory_order_acquire), c.hostBase.load(std::memory_order_acquire),
              c.rate.load(std::memory_order_acquire), c.running.load(std::memory_order_acquire)};
    if (c.seq.load(std::memory_order_relaxed) == s1) return r;
  }
}

ULONGLONG ValueAt(const Reading& r, int64_t host) {
  if (!r.running || host <= r.hostBase) return r.base;
  int64_t ns = host - r.hostBase;
  if (r.rate == 1.0) return r.base + ULONGLONG(ns / 100);
  return r.base + ULONGLONG(std::floor(double(ns) * r.rate / 100.0));
}

std::mutex& WriteMutex() {  // a leaf lock: held only while the reading is written
  static std::mutex* m = new std::mutex;
  return *m;
}

// With the write lock held.
void WriteState(ULONGLONG base, int64_t hostBase, double rate, bool running) {
  ClockState& c = State();
  uint32_t s = c.seq.load(std::memory_order_relaxed);
  c.seq.store(s + 1, std::memory_order_relaxed);
  // Releasing stores: a reader that sees one of them sees the odd count before it.
  c.base.store(base, std::memory_order_release);
  c.hostBase.store(hostBase, std::memory_order_release);
  c.rate.store(rate, std::memory_order_release);
  c.running.store(running, std::memory_order_release);
  c.seq.store(s + 2, std::memory_order_release);
}

ULONGLONG g_realOffset = 0;  // real mode reads host time + this (grows after a stretch ahead of it)

// Goes on from the current reading at a new rate (running) or standing.
void Rebase(double rate, bool running) {
  std::lock_guard<std::mutex> lock(WriteMutex());
  int64_t host = HostNs();
  WriteState(ValueAt(ReadState(), host), host, rate, running);
}

// Back to real time: the later of the reading and host time + offset.
void RebaseReal() {
  std::lock_guard<std::mutex> lock(WriteMutex());
  int64_t host = HostNs();
  ULONGLONG now = ValueAt(ReadState(), host);
  ULONGLONG real = ULONGLONG(host / 100) + g_realOffset;
  if (now > real) {
    g_realOffset += now - real;
    real = now;
  }
  WriteState(real, host, 1.0, true);
}

// Moves a standing clock forward to `value` (never back).
void SetStandingClock(ULONGLONG value) {
  std::lock_guard<std::mutex> lock(WriteMutex());
  Reading r = ReadState();
  if (!r.running && value > r.base) WriteState(value, r.hostBase, r.rate, false);
}

std::atomic<int> g_mode{QK_CLOCK_REAL};

// Parses a mode text; false for anything else.
bool ParseMode(const char* text, int* mode, double* rate) {
  if (!text) return false;
  *rate = 1.0;
  if (!strcmp(text, "real")) {
    *mode = QK_CLOCK_REAL;
  } else if (!strcmp(text, "virtual")) {
    *mode = QK_CLOCK_VIRTUAL;
  } else if (!strcmp(text, "auto")) {
    *mode = QK_CLOCK_AUTO;
  } else if (!strncmp(text, "scaled:", 7)) {
    char* end = nullptr;
    double k = strtod(text + 7, &end);
    if (end == text + 7 || *end || !(k > 0) || !std::isfinite(k) || k > 1e6) return false;
    *mode = QK_CLOCK_SCALED;
    *rate = k;
  } else {
    return false;
  }
  return true;
}

std::mutex& AdvanceMutex() {  // one advance, step or change of the mode at a time
  static std::mutex* m = new std::mutex;
  return *m;
}

// ---- threads of the clock, joined when the layer is unloaded -------------------------------
std::mutex g_hookMu;
std::vector<void (*)()>& ShutdownHooks() {
  static auto* v = new std::vector<void (*)()>;
  return *v;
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
  bool stop = false;
  pthread_t thread{};
};

TimerService& Timers() {
  static TimerService* t = new TimerService;  // never destroyed: its thread may outlive statics
  return *t;
}

// The earliest deadline of the service (kNoClockDeadline: none), for steps taken without its lock.
std::atomic<ULONGLONG> g_timerEarliest{kNoClockDeadline};

// With the service lock held, after a change of the queue.
void NoteEarliestLocked(TimerService& t) {
  g_timerEarliest.store(t.queue.empty() ? kNoClockDeadline : t.queue.begin()->first.first);
}

void InsertLocked(TimerService& t, const Timer& timer) {
  TimerKey key{timer.due, NextClockSequence()};
  t.queue.emplace(key, timer);
  t.byId[timer.id] = key;
  NoteEarliestLocked(t);
}

// Runs the earliest timer (due by now); the service lock is held on entry and on return.
void RunFrontLocked(TimerService& t, std::unique_lock<std::mutex>& lock) {
  auto it = t.queue.begin();
  Timer timer = it->second;
  t.byId.erase(timer.id);
  t.queue.erase(it);
  NoteEarliestLocked(t);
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
    if (ReadState().running) {  // a running clock skips the periods it has missed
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

void* ServiceThread(void*) {
  TimerService& t = Timers();
  std::unique_lock<std::mutex> lock(t.mu);
  while (!t.stop) {
    if (!ReadState().running || t.queue.empty()) {  // a standing clock is stepped by others
      t.wake.wait(lock);
      continue;
    }
    int64_t ns = ClockTimeoutNs(t.queue.begin()->first.first);
    if (ns > 0) {
      t.wake.wait_for(lock, std::chrono::nanoseconds(ns));
      continue;
    }
    if (t.running) {
      t.done.wait(lock);
      continue;
    }
    RunFrontLocked(t, lock);
  }
  return nullptr;
}

void NudgeTimerService() {
  TimerService& t = Timers();
  std::lock_guard<std::mutex> lock(t.mu);
  t.wake.notify_all();
}

// ---- blocked and running threads -----------------------------------------------------------
// Guarded by the wait lock.
int g_running = 0;       // counted threads that are not blocked (nor left out)
int g_outsideWaits = 0;  // threads blocked on something outside the process
std::atomic<bool> g_nudgeService{false};

// Bumped when the clock may step now: no counted thread runs any more, no outside wait is left, a
// deadline came, the mode changed.
std::atomic<uint32_t> g_quietWord{0};
// Bumped whenever a thread blocks (progress, for the limit on threads that never block).
std::atomic<uint64_t> g_blockings{0};

// Threads that wait on the word for the clock to step (counted around their waits). A bump wakes
// only when one waits: with the real clock every thread that blocks bumps, and a wake system call
// each time is a cost of every device period. The count is raised before the wait looks at the
// word and read after the bump (both in one total order), so a waiter is never missed.
std::atomic<int> g_quietWaiters{0};

// `always`: wakes every thread on the word, counted or not (a change of mode, the unload).
void BumpQuiet(bool always = false) {
  g_quietWord.fetch_add(1, std::memory_order_seq_cst);
  if (always || g_quietWaiters.load(std::memory_order_seq_cst) > 0) FutexWake(&g_quietWord, INT_MAX, false);
}

// Waits on the quiet word while it still holds `seen` (at most `ns`, -1: no limit). `counted`:
// every bump wakes it; else only those made with `always`.
void WaitQuietWord(uint32_t seen, int64_t ns, bool counted = true) {
  if (counted) g_quietWaiters.fetch_add(1, std::memory_order_seq_cst);
  FutexWait(&g_quietWord, seen, ns, false);
  if (counted) g_quietWaiters.fetch_sub(1, std::memory_order_relaxed);
}

// Steps in progress (guarded by the wait lock): an advance of the virtual clock and how far it goes,
// and a timer callback that a step runs now.
AdvanceScope* g_scope = nullptr;
ULONGLONG g_stepLimit = 0;
bool g_timerBusy = false;

void NoteWokenLocked(AdvanceScope* scope, ThreadState* ts);

bool Active(const ThreadState* ts) { return ts->counted && !ts->blocked && !ts->stalled && !ts->advancing; }

// With the wait lock held, when the last counted thread has blocked: the thread that blocked takes
// the next step itself when it is a blocked wait's time-out (within an advance of the virtual
// clock, or with the automatic clock). Anything else (a timer of the service, which runs on the
// advancing thread or the automatic clock's thread, or nothing due) is left to those threads.
void QuietLocked() {
  int mode = g_mode.load();
  bool mayStep = !g_timerBusy && g_outsideWaits == 0 &&
                 (mode == QK_CLOCK_AUTO || (mode == QK_CLOCK_VIRTUAL && g_scope));
  ULONGLONG due;
  if (mayStep && WaitEngine::EarliestTimedLocked(&due) &&
      due <= (mode == QK_CLOCK_AUTO ? kNoClockDeadline : g_stepLimit) && due < g_timerEarliest.load()) {
    SetStandingClock(due);
    ThreadState* woken = WaitEngine::ExpireEarliestTimedLocked();
    if (g_scope && woken) NoteWokenLocked(g_scope, woken);
    return;
  }
  BumpQuiet();
}
bool OutsideBlocked(const ThreadState* ts) { return ts->blocked && ts->outside; }

// With the wait lock held: the automatic clock runs at real rate while an outside wait lasts.
void OutsideChangedLocked(bool any) {
  if (g_mode.load() != QK_CLOCK_AUTO) return;
  Rebase(1.0, any);
  if (any) {
    WaitEngine::WakeAllTimedLocked();  // their time-outs now pass in real time
    g_nudgeService.store(true);
  } else {
    BumpQuiet();
  }
}

// With the wait lock held: changes a thread's flags and keeps the counts.
template <class F>
void ChangeLocked(ThreadState* ts, F change) {
  bool wasActive = Active(ts), wasOutside = OutsideBlocked(ts);
  change();
  bool isActive = Active(ts), isOutside = OutsideBlocked(ts);
  g_running += int(isActive) - int(wasActive);
  if (wasOutside != isOutside) {
    g_outsideWaits += isOutside ? 1 : -1;
    if (g_outsideWaits == (isOutside ? 1 : 0)) OutsideChangedLocked(isOutside);
  }
  if (wasActive && !isActive && g_running == 0) QuietLocked();
}

// With the wait lock held: leaves out every counted thread that runs now (it has not blocked
// for too long: busy, or blocked outside the layer) until it blocks again.
void StallActiveLocked() {
  for (ThreadState* ts : AllThreadsLocked())
    if (Active(ts)) ChangeLocked(ts, [&] { ts->stalled = true; });
}

// How long (real time) counted threads may run with none of them blocking before the clock's
// step goes on without them.
constexpr int64_t kStallLimitNs = 5'000'000'000;

// Watches counted threads that run while no thread blocks at all.
struct StallWatch {
  uint64_t blockings = g_blockings.load();
  int64_t limit = HostNs() + kStallLimitNs;

  // `busy`: counted threads run now. True when they have run past the limit with no thread
  // blocking meanwhile (they are left out now); else *sleepNs is how long to sleep at most (-1: no
  // limit) before looking again. Any blocking starts the limit again.
  bool Stalled(bool busy, int64_t* sleepNs) {
    int64_t now = HostNs();
    uint64_t b = g_blockings.load();
    if (!busy || b != blockings) {
      blockings = b;
      limit = now + kStallLimitNs;
    } else if (now >= limit) {
      WaitLock lock;
      StallActiveLocked();
      return true;
    }
    *sleepNs = busy ? std::min<int64_t>(limit - now, 100'000'000) : -1;
    return false;
  }
};

// Waits until no counted thread runs (those that never block are left out after the limit).
void WaitQuiet() {
  StallWatch watch;
  for (;;) {
    uint32_t seen = g_quietWord.load(std::memory_order_acquire);
    {
      WaitLock lock;
      if (g_running == 0) return;
    }
    int64_t sleepNs;
    if (watch.Stalled(true, &sleepNs)) return;
    WaitQuietWord(seen, sleepNs);
  }
}

// ---- steps of a standing clock -------------------------------------------------------------
// With AdvanceMutex held: moves the standing clock to the earliest deadline (a timer of the
// service first, then a blocked wait's time-out) when it is not beyond `limit`, and expires it.
// `quietOnly` (the automatic clock): only while the mode is "auto", no counted thread runs and no
// outside wait lasts. False when nothing was done.
bool StepClock(ULONGLONG limit, bool quietOnly) {
  TimerService& t = Timers();
  std::unique_lock<std::mutex> timerLock(t.mu);
  t.done.wait(timerLock, [&] { return !t.running; });
  std::unique_lock<std::mutex> waitLock(WaitMutex());
  if (quietOnly && (g_mode.load() != QK_CLOCK_AUTO || g_running > 0 || g_outsideWaits > 0)) return false;
  ULONGLONG waitDue = 0;
  bool haveWait = WaitEngine::EarliestTimedLocked(&waitDue);
  bool haveTimer = !t.queue.empty();
  ULONGLONG timerDue = haveTimer ? t.queue.begin()->first.first : 0;
  if (!haveWait && !haveTimer) return false;
  bool takeTimer = haveTimer && (!haveWait || timerDue <= waitDue);
  ULONGLONG due = takeTimer ? timerDue : waitDue;
  if (due > limit) return false;
  SetStandingClock(due);
  if (!takeTimer) {
    WaitEngine::ExpireEarliestTimedLocked();
    return true;
  }
  g_timerBusy = true;  // no step while the callback runs
  waitLock.unlock();
  RunFrontLocked(t, timerLock);
  waitLock.lock();
  g_timerBusy = false;
  return true;
}

// ---- the automatic clock's thread ----------------------------------------------------------
struct AutoClock {
  std::mutex mu;  // guards the start
  bool started = false;
  std::atomic<bool> stop{false};
  pthread_t thread{};
};

AutoClock& Auto() {
  static AutoClock* a = new AutoClock;
  return *a;
}

void* AutoClockThread(void*) {
  AutoClock& a = Auto();
  StallWatch watch;
  while (!a.stop.load()) {
    uint32_t seen = g_quietWord.load(std::memory_order_acquire);
    bool busy, automatic;
    {
      std::lock_guard<std::mutex> guard(AdvanceMutex());
      if (StepClock(kNoClockDeadline, true)) continue;
      WaitLock lock;
      automatic = g_mode.load() == QK_CLOCK_AUTO;
      busy = automatic && g_running > 0 && g_outsideWaits == 0;
    }
    int64_t sleepNs;
    if (watch.Stalled(busy, &sleepNs)) continue;
    // Under another mode it sleeps until the mode changes (or the layer unloads).
    WaitQuietWord(seen, sleepNs, automatic);
  }
  return nullptr;
}

void StartAutoClockThread() {
  AutoClock& a = Auto();
  std::lock_guard<std::mutex> lock(a.mu);
  if (a.started || a.stop.load()) return;
  if (pthread_create(&a.thread, nullptr, AutoClockThread, nullptr) == 0) a.started = true;
}

// ---- mode changes --------------------------------------------------------------------------
void SetMode(int mode, double rate) {
  {
    std::lock_guard<std::mutex> guard(AdvanceMutex());
    WaitLock lock;  // the automatic clock's state changes under the wait lock
    switch (mode) {
      case QK_CLOCK_REAL:
        RebaseReal();
        break;
      case QK_CLOCK_SCALED:
        Rebase(rate, true);
        break;
      case QK_CLOCK_VIRTUAL:
        Rebase(1.0, false);
        break;
      default:
        Rebase(1.0, g_outsideWaits > 0);
        break;
    }
    g_mode.store(mode);
    WaitEngine::WakeAllTimedLocked();  // blocked waits work out their time-outs again
  }
  NudgeTimerService();
  if (mode == QK_CLOCK_AUTO) StartAutoClockThread();
  BumpQuiet(true);
}

// The mode named by QK_CLOCK, taken when the layer loads.
__attribute__((constructor)) void ClockFromEnvironment() {
  {
    std::lock_guard<std::mutex> lock(WriteMutex());
    int64_t host = HostNs();
    WriteState(ULONGLONG(host / 100), host, 1.0, true);
  }
  int mode;
  double rate;
  if (ParseMode(getenv("QK_CLOCK"), &mode, &rate) && mode != QK_CLOCK_REAL) SetMode(mode, rate);
}

// The threads of the clock and of the areas built on it end when the layer is unloaded (or the
// process ends), after the libraries that use the layer have run their own unload.
__attribute__((destructor)) void StopClockThreads() {
  std::vector<void (*)()> hooks;
  {
    std::lock_guard<std::mutex> lock(g_hookMu);
    hooks.swap(ShutdownHooks());
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  AutoClock& a = Auto();
  {
    std::lock_guard<std::mutex> lock(a.mu);
    a.stop.store(true);
  }
  BumpQuiet(true);
  if (a.started) JoinLayerThread(a.thread, 2000);
  TimerService& t = Timers();
  bool started;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    t.stop = true;
    started = t.threadStarted;
    t.wake.notify_all();
    t.done.notify_all();
  }
  if (started) JoinLayerThread(t.thread, 2000);
}

// ---- the advance of the virtual clock ------------------------------------------------------
std::atomic<int> g_advancing{0};
std::atomic<uint32_t> g_parkWord{0};

}  // namespace

void AddLayerShutdownHook(void (*hook)()) {
  std::lock_guard<std::mutex> lock(g_hookMu);
  ShutdownHooks().push_back(hook);
}

struct AdvanceScope {
  // Threads woken by the advance's steps, with their park count when woken (guarded by the wait
  // lock); each with a reference.
  std::vector<std::pair<ThreadState*, uint64_t>> woken;
  std::unordered_set<ThreadState*> unresponsive;
  ThreadState* self;
  AdvanceScope(ULONGLONG target);
  ~AdvanceScope();
  void Settle();
};

namespace {
void NoteWokenLocked(AdvanceScope* scope, ThreadState* ts) {
  ts->AddRef();
  scope->woken.emplace_back(ts, ts->parkSeq.load(std::memory_order_acquire));
}
}  // namespace

namespace {
thread_local AdvanceScope* t_advance = nullptr;

// How long one woken thread may take to block again before the advance goes on without it.
constexpr auto kSettleLimit = std::chrono::seconds(5);
}  // namespace

AdvanceScope::AdvanceScope(ULONGLONG target) : self(CurrentThreadStateIfAny()) {
  t_advance = this;
  g_advancing.fetch_add(1);
  WaitLock lock;
  g_scope = this;
  g_stepLimit = target;
  if (self) ChangeLocked(self, [&] { self->advancing = true; });
}

AdvanceScope::~AdvanceScope() {
  {
    WaitLock lock;
    g_scope = nullptr;
    g_stepLimit = 0;
  }
  Settle();
  if (self) {
    WaitLock lock;
    ChangeLocked(self, [&] { self->advancing = false; });
  }
  g_advancing.fetch_sub(1);
  t_advance = nullptr;
}

// Waits until each thread woken so far (counted or not) has blocked again or ended, then until
// no counted thread runs.
void AdvanceScope::Settle() {
  for (;;) {
    std::pair<ThreadState*, uint64_t> next;
    {
      WaitLock lock;
      if (woken.empty()) break;
      next = woken.front();
      woken.erase(woken.begin());
    }
    auto [ts, parked] = next;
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
  WaitQuiet();
}

void NoteParked(ThreadState* ts, bool ended) {
  if (ended) ts->parkSeq.fetch_add(1, std::memory_order_acq_rel);
  g_blockings.fetch_add(1, std::memory_order_relaxed);
  if (g_advancing.load(std::memory_order_acquire)) {
    g_parkWord.fetch_add(1, std::memory_order_acq_rel);
    FutexWake(&g_parkWord, INT_MAX, false);
  }
}

void NoteWokenByAdvance(ThreadState* ts) {
  AdvanceScope* a = t_advance;
  if (!a || ts == CurrentThreadStateIfAny()) return;
  NoteWokenLocked(a, ts);
}

void MarkBlockedLocked(ThreadState* ts, bool outside) {
  // Counted here, under the wait lock, before the change may let a step wake this very thread:
  // an advance that wakes it records the count that it has already, and so waits for its next
  // blocking (or its end) rather than taking the note of this one for it.
  ts->parkSeq.fetch_add(1, std::memory_order_acq_rel);
  // The automatic clock counts every thread that waits in the layer, registered or not: once it
  // has waited here, the clock does not jump while it runs. A thread that never waits in the
  // layer is never counted.
  const bool joins = !ts->counted && !ts->exited && g_mode.load() == QK_CLOCK_AUTO;
  ChangeLocked(ts, [&] {
    ts->blocked = true;
    ts->outside = outside;
    ts->stalled = false;
    if (joins) ts->counted = true;
  });
  // Joining blocked while no counted thread runs: its deadline may be the next step.
  if (joins && g_running == 0) QuietLocked();
}

void MarkRunningLocked(ThreadState* ts) {
  if (!ts->blocked) return;
  ChangeLocked(ts, [&] {
    ts->blocked = false;
    ts->outside = false;
  });
}

void SetCountedLocked(ThreadState* ts, bool counted) {
  ChangeLocked(ts, [&] {
    ts->counted = counted;
    if (!counted) ts->stalled = false;
  });
}

void AfterBlockUnlocked() {
  if (g_nudgeService.exchange(false)) NudgeTimerService();
}

int64_t ClockTimeoutNs(ULONGLONG deadline) {
  Reading r = ReadState();
  ULONGLONG now = ValueAt(r, HostNs());
  if (deadline <= now) return 0;
  if (!r.running) return -1;
  constexpr ULONGLONG kHour = 3600ull * 10000000ull;  // look again at least hourly
  double ns = double(std::min(deadline - now, kHour)) * 100.0 / r.rate;
  return std::max<int64_t>(1, int64_t(std::ceil(ns)));
}

ULONGLONG ClockNow() { return ValueAt(ReadState(), HostNs()); }

bool ClockRuns() { return ReadState().running; }

bool ClockIsVirtual() {
  int m = g_mode.load(std::memory_order_acquire);
  return m == QK_CLOCK_VIRTUAL || m == QK_CLOCK_AUTO;
}

OutsideWaitScope::OutsideWaitScope() : thread_(CurrentThreadState()) {
  {
    WaitLock lock;
    MarkBlockedLocked(static_cast<ThreadState*>(thread_), true);
  }
  NoteParked(static_cast<ThreadState*>(thread_));
  AfterBlockUnlocked();
}

OutsideWaitScope::~OutsideWaitScope() {
  WaitLock lock;
  MarkRunningLocked(static_cast<ThreadState*>(thread_));
}

UINT64 ScheduleTimer(ULONGLONG dueClock, ULONGLONG period, TimerCallback callback, void* context) {
  if (!callback) return 0;
  TimerService& t = Timers();
  UINT64 id;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.stop) return 0;
    Timer timer{t.nextId++, dueClock, period, callback, context};
    InsertLocked(t, timer);
    if (!t.threadStarted && pthread_create(&t.thread, nullptr, ServiceThread, nullptr) == 0) t.threadStarted = true;
    t.wake.notify_all();
    id = timer.id;
  }
  BumpQuiet();  // a new deadline for the automatic clock
  return id;
}

bool CancelTimer(UINT64 id, bool waitForCallback) {
  TimerService& t = Timers();
  std::unique_lock<std::mutex> lock(t.mu);
  bool found = false;
  auto it = t.byId.find(id);
  if (it != t.byId.end()) {
    t.queue.erase(it->second);
    t.byId.erase(it);
    NoteEarliestLocked(t);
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
std::multiset<UINT>& Periods() {
  static auto* p = new std::multiset<UINT>;
  return *p;
}
}  // namespace

UINT CurrentTimerPeriod() {
  std::lock_guard<std::mutex> lock(g_periodMu);
  return Periods().empty() ? 0 : *Periods().begin();
}

}  // namespace qkplat

using namespace qkplat;

QKPLAT_API BOOL QkPlat_SetClockMode(LPCSTR mode) {
  int m;
  double rate;
  if (!ParseMode(mode, &m, &rate)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SetMode(m, rate);
  return TRUE;
}

QKPLAT_API int QkPlat_GetClockMode(double* rate) {
  if (rate) *rate = g_mode.load() == QK_CLOCK_SCALED ? ReadState().rate : 1.0;
  return g_mode.load();
}

QKPLAT_API void QkPlat_SetVirtualClock(BOOL on) { SetMode(on ? QK_CLOCK_VIRTUAL : QK_CLOCK_REAL, 1.0); }

QKPLAT_API void QkPlat_RegisterClockThread(BOOL on) {
  ThreadState* ts = CurrentThreadState();
  WaitLock lock;
  SetCountedLocked(ts, on != FALSE);
}

namespace qkplat {
namespace {
std::atomic<UiThreadHook> g_uiThreadHook{nullptr};

// With the advance lock held.
void AdvanceLocked(ULONGLONG hundredNanoseconds) {
  ULONGLONG start = ClockNow();
  ULONGLONG target = start + hundredNanoseconds < start ? kNoClockDeadline : start + hundredNanoseconds;
  AdvanceScope scope(target);
  WaitQuiet();
  while (StepClock(target, false)) scope.Settle();
  SetStandingClock(target);
}
}  // namespace

void SetUiThreadHook(UiThreadHook hook) { g_uiThreadHook.store(hook); }

bool SleepAdvancesClock(DWORD ms) {
  if (ms == INFINITE || g_mode.load() != QK_CLOCK_VIRTUAL || t_advance) return false;
  UiThreadHook isUi = g_uiThreadHook.load();
  if (!isUi || !isUi()) return false;
  std::unique_lock<std::mutex> guard(AdvanceMutex(), std::try_to_lock);
  if (!guard.owns_lock()) {
    // Another thread advances the clock: while this one waits for its turn it counts as blocked,
    // so that the other advance does not wait for it.
    ThreadState* ts = CurrentThreadState();
    {
      WaitLock lock;
      MarkBlockedLocked(ts, false);
    }
    NoteParked(ts);
    AfterBlockUnlocked();
    guard.lock();
    WaitLock lock;
    MarkRunningLocked(ts);
  }
  if (g_mode.load() != QK_CLOCK_VIRTUAL) return false;
  AdvanceLocked(ULONGLONG(ms) * kClockPerMs);
  return true;
}
}  // namespace qkplat

QKPLAT_API BOOL QkPlat_AdvanceClock(ULONGLONG hundredNanoseconds) {
  if (g_mode.load() != QK_CLOCK_VIRTUAL) return FALSE;
  std::lock_guard<std::mutex> guard(AdvanceMutex());
  AdvanceLocked(hundredNanoseconds);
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
  Periods().insert(uPeriod);
  return TIMERR_NOERROR;
}

QKPLAT_API MMRESULT timeEndPeriod(UINT uPeriod) {
  std::lock_guard<std::mutex> lock(g_periodMu);
  auto it = Periods().find(uPeriod);
  if (it == Periods().end()) return TIMERR_NOCANDO;
  Periods().erase(it);
  return TIMERR_NOERROR;
}

QKPLAT_API MMRESULT timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc) {
  if (!ptc || cbtc < sizeof(TIMECAPS)) return TIMERR_NOCANDO;
  ptc->wPeriodMin = 1;
  ptc->wPeriodMax = 1000000;
  return TIMERR_NOERROR;
}
