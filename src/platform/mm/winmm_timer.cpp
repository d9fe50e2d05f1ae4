// Multimedia timers on the engine: the engine thread takes each timer's deadlines, sets or pulses
// its event, or queues its callback on the timers' lane.
#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/mm/winmm.h"
#include "platform/mm/winmm_engine.h"
#include "platform/sync/winobj_internal.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

constexpr UINT kMaxDelay = 1000000;
// Calls of a periodic timer that fall behind wait for the timers' lane up to this much of the
// timer's time (at least four calls), so that a thread the host scheduler held back catches up;
// beyond it a slow callback cannot pile up calls, and later ones are dropped.
constexpr ULONGLONG kMaxBacklog = 100 * kClockPerMs;
constexpr int kMinWaitingCalls = 4;
// A periodic timer more than this behind its schedule (a clock that ran while the engine could
// not) starts its schedule again from now.
constexpr ULONGLONG kResync = 1000 * kClockPerMs;

struct MmTimer : std::enable_shared_from_this<MmTimer> {
  UINT id = 0;
  ULONGLONG period = 0;  // clock ticks
  bool periodic = false;
  UINT kind = TIME_CALLBACK_FUNCTION;
  LPTIMECALLBACK proc = nullptr;
  DWORD_PTR user = 0;
  HANDLE event = nullptr;  // our own duplicate of the client's event handle
  UINT64 job = 0;
  int maxWaiting = kMinWaitingCalls;
  // Guarded by g_mu.
  bool killed = false;
  int waiting = 0;  // calls queued, not yet started

  ~MmTimer() {
    if (event) CloseHandle(event);
  }
};

std::mutex g_mu;
UINT g_lastId = 0;
std::unordered_map<UINT, std::shared_ptr<MmTimer>>& MmTimerTable() {
  static auto* t = new std::unordered_map<UINT, std::shared_ptr<MmTimer>>;
  return *t;
}

// With g_mu held: takes a one-shot timer out of the table once it is done.
void MmTimerForgetLocked(const MmTimer* t) {
  auto it = MmTimerTable().find(t->id);
  if (it != MmTimerTable().end() && it->second.get() == t) MmTimerTable().erase(it);
}

// On the timers' lane.
void RunCall(const std::shared_ptr<MmTimer>& t) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    t->waiting--;
    if (t->killed) return;
  }
  t->proc(t->id, 0, t->user, 0, 0);
  if (!t->periodic) {
    std::lock_guard<std::mutex> lock(g_mu);
    MmTimerForgetLocked(t.get());
  }
}

// On the engine thread, at each deadline.
ULONGLONG Fire(void* context, ULONGLONG due) {
  // Held while this runs: a one-shot's callback may run, and forget the timer, before it returns.
  const std::shared_ptr<MmTimer> self = static_cast<MmTimer*>(context)->shared_from_this();
  MmTimer* t = self.get();
  if (t->kind == TIME_CALLBACK_EVENT_SET) {
    SetEvent(t->event);
  } else if (t->kind == TIME_CALLBACK_EVENT_PULSE) {
    PulseEvent(t->event);
  } else {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!t->killed && t->waiting < t->maxWaiting) {
      t->waiting++;
      EngineQueueCallback(TimerLane(), t, [keep = self] { RunCall(keep); });
    }
  }
  if (!t->periodic) {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      if (t->kind != TIME_CALLBACK_FUNCTION) MmTimerForgetLocked(t);  // a callback forgets it when it returns
    }
    EngineRemoveJob(t->job);  // its own job: gone when this returns
    return kNoClockDeadline;
  }
  ULONGLONG next = due + t->period;
  ULONGLONG now = ClockNow();
  if (now > next + kResync) next = now + t->period;
  return next;
}

}  // namespace

}  // namespace qkplat

using namespace qkplat;

QKPLAT_API UINT timeSetEvent(UINT uDelay, UINT, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser, UINT fuEvent) {
  constexpr UINT kKinds = TIME_CALLBACK_EVENT_SET | TIME_CALLBACK_EVENT_PULSE;
  UINT kind = fuEvent & kKinds;
  if (uDelay < 1 || uDelay > kMaxDelay || (fuEvent & ~(kKinds | TIME_PERIODIC | TIME_KILL_SYNCHRONOUS)) ||
      kind == kKinds || !lpTimeProc)
    return 0;
  auto t = std::make_shared<MmTimer>();
  t->period = ULONGLONG(uDelay) * kClockPerMs;
  t->periodic = (fuEvent & TIME_PERIODIC) != 0;
  t->maxWaiting = std::max(kMinWaitingCalls, int(kMaxBacklog / t->period));
  t->kind = kind;
  t->user = dwUser;
  if (kind == TIME_CALLBACK_FUNCTION) {
    t->proc = lpTimeProc;
  } else {
    HANDLE client = reinterpret_cast<HANDLE>(lpTimeProc);
    Ref<KObject> o = ReferenceHandle(client);
    if (!o || o->Kind() != ObjectKind::Event ||
        !DuplicateHandle(GetCurrentProcess(), client, GetCurrentProcess(), &t->event, 0, FALSE, DUPLICATE_SAME_ACCESS))
      return 0;
  }
  if (!StartMmEngine()) return 0;
  std::lock_guard<std::mutex> lock(g_mu);
  do t->id = ++g_lastId;
  while (t->id == 0 || MmTimerTable().count(t->id));
  t->job = EngineAddJob(Fire, t.get(), 0, ClockNow() + t->period);
  if (!t->job) return 0;
  MmTimerTable().emplace(t->id, t);
  return t->id;
}

QKPLAT_API MMRESULT timeKillEvent(UINT uTimerID) {
  std::shared_ptr<MmTimer> t;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = MmTimerTable().find(uTimerID);
    if (it == MmTimerTable().end()) return MMSYSERR_INVALPARAM;
    t = it->second;
    t->killed = true;
    MmTimerTable().erase(it);
  }
  EngineRemoveJob(t->job);       // waits for a deadline being served now
  EngineCancelCallbacks(t.get());  // drops waiting calls, waits for one in progress
  return MMSYSERR_NOERROR;
}
