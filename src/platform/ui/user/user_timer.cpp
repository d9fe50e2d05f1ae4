// Timers on the process clock, and the test pump: PumpIdle and Advance.
#include <algorithm>

#include "platform/core/winsys.h"
#include "platform/sync/wintime.h"
#include "platform/ui/uitest.h"
#include "platform/ui/user/user_wnd.h"

namespace qkui {
namespace {

// Keeps timers in one table and makes WM_TIMER messages from it on demand. When a deadline passes,
// the clock's callback marks the entry ready and raises its thread's QS_TIMER bit; the message
// itself is made up when SynthesizeTimer is asked for one. The table is used under the window
// lock, and the bit is recomputed when ready flags are cleared or entries go away. The test pump
// drains messages and steps a virtual clock from deadline to deadline.
struct Timer {
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  DWORD tid = 0;
  TIMERPROC proc = nullptr;
  ULONGLONG period = 0;  // clock ticks
  UINT64 service = 0;    // the timer of the clock's service
  ULONGLONG due = 0;     // next deadline
  bool ready = false;    // due since the last WM_TIMER
};

struct Timers {
  // Entries are found by serial and not by address, so a late callback for an erased timer simply
  // finds nothing.
  std::map<uint64_t, Timer> bySerial;  // serials in the order timers were set
  uint64_t nextSerial = 1;
  // Stepped before use, so the first id handed out is 0x8000; after 0xFFFF it goes round to
  // 0x7FFF.
  UINT_PTR nextThreadId = 0x7FFF;
};

Timers& TheTimers() {  // guarded by the window lock
  static auto* t = new Timers;
  return *t;
}

// Scans the whole table because another timer of the thread may still be ready when one is
// consumed or killed.
void RefreshTimerBit(DWORD tid) {
  bool any = false;
  for (auto& [serial, t] : TheTimers().bySerial)
    if (t.tid == tid && t.ready) any = true;
  qkplat::SetSynthesizedBits(tid, QS_TIMER, any ? QS_TIMER : 0);
}

void TimerDue(void* context) {
  const uint64_t serial = reinterpret_cast<uintptr_t>(context);
  UiGuard g;
  auto& all = TheTimers().bySerial;
  auto it = all.find(serial);
  if (it == all.end()) return;  // killed meanwhile
  Timer& t = it->second;
  t.ready = true;
  // Counted from the old deadline and not from now, so a late callback causes no drift. The ready
  // flag is no counter: three periods nobody reads give one WM_TIMER.
  t.due += t.period;
  qkplat::SetSynthesizedBits(t.tid, QS_TIMER, QS_TIMER);
}

void Cancel(Timer& t) { qkplat::CancelTimer(t.service, false); }

// A null filter passes every timer, -1 only those without a window, and a window passes its own
// timers and those of its descendants.
bool WindowPasses(HWND filter, HWND target) {
  if (!filter) return true;
  if (filter == reinterpret_cast<HWND>(intptr_t(-1))) return target == nullptr;
  if (!target) return false;
  WndPtr t = WndOf(target);
  for (Wnd* w = t.get(); w; w = IsChildWnd(w) ? w->parent : nullptr)
    if (w->hwnd == filter) return true;
  return false;
}

}  // namespace

// With a window, ends that window's timers; with null, ends all timers of the thread, window
// timers included.
void KillTimersOf(HWND hwnd, DWORD tid) {
  UiGuard g;
  auto& all = TheTimers().bySerial;
  for (auto it = all.begin(); it != all.end();) {
    if ((hwnd && it->second.hwnd == hwnd) || (!hwnd && it->second.tid == tid)) {
      Cancel(it->second);
      it = all.erase(it);
    } else {
      ++it;
    }
  }
  RefreshTimerBit(tid);
}

bool SynthesizeTimer(HWND filter, UINT minMsg, UINT maxMsg, UINT flags, MSG* out) {
  // Both limits zero means no message range was asked for.
  if ((minMsg || maxMsg) && (WM_TIMER < minMsg || WM_TIMER > maxMsg)) return false;
  const DWORD me = GetCurrentThreadId();
  UiGuard g;
  // Serial order makes the timer that was set first win when several are ready.
  for (auto& [serial, t] : TheTimers().bySerial) {
    if (t.tid != me || !t.ready || !WindowPasses(filter, t.hwnd)) continue;
    *out = MSG{};
    out->hwnd = t.hwnd;
    out->message = WM_TIMER;
    out->wParam = t.id;
    out->lParam = reinterpret_cast<LPARAM>(t.proc);
    out->time = GetTickCount();
    out->pt = CursorPos();
    // A peek without PM_REMOVE leaves the timer ready, so the next call reports it again.
    if (flags & PM_REMOVE) {
      t.ready = false;
      RefreshTimerBit(me);
    }
    return true;
  }
  return false;
}

TIMERPROC LiveTimerProc(HWND hwnd, UINT_PTR id) {
  const DWORD me = GetCurrentThreadId();
  UiGuard g;
  for (auto& [serial, t] : TheTimers().bySerial)
    if (t.tid == me && t.hwnd == hwnd && t.id == id) return t.proc;
  return nullptr;
}

ULONGLONG NextTimerDeadline(DWORD tid) {
  UiGuard g;
  ULONGLONG next = qkplat::kNoClockDeadline;
  for (auto& [serial, t] : TheTimers().bySerial)
    if (t.tid == tid) next = std::min(next, t.due);
  return next;
}

}  // namespace qkui

using namespace qkui;

QKPLAT_API UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  uElapse = std::clamp<UINT>(uElapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  qkplat::EnsureMessageQueue();
  CurrentUi();  // its timers end with the thread
  UiGuard g;
  DWORD tid = GetCurrentThreadId();
  if (hWnd) {
    WndPtr w = GetWnd(hWnd);
    if (!w) return 0;
    if (IsRoot(w.get())) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    tid = w->tid;
  }
  Timers& all = TheTimers();
  Timer* found = nullptr;
  uint64_t serial = 0;
  // A window timer is known by window and id whatever thread sets it; a thread timer must belong
  // to the caller.
  for (auto& [s, t] : all.bySerial)
    if (t.hwnd == hWnd && t.id == nIDEvent && (hWnd || t.tid == tid)) {
      found = &t;
      serial = s;
    }
  if (!found) {
    UINT_PTR id = nIDEvent;
    if (!hWnd) {  // a thread timer gets an id of its own
      auto used = [&](UINT_PTR v) {
        for (auto& [s, t] : all.bySerial)
          if (!t.hwnd && t.tid == tid && t.id == v) return true;
        return false;
      };
      do id = all.nextThreadId = all.nextThreadId >= 0xFFFF ? 0x7FFF : all.nextThreadId + 1;
      while (used(id));
    }
    serial = all.nextSerial++;
    found = &all.bySerial[serial];
    found->hwnd = hWnd;
    found->id = id;
    found->tid = tid;
  } else {
    // Setting an existing timer again keeps its serial and id but restarts the period from now.
    Cancel(*found);
  }
  found->proc = lpTimerFunc;
  found->period = ULONGLONG(uElapse) * qkplat::kClockPerMs;
  found->ready = false;
  found->due = qkplat::ClockNow() + found->period;
  found->service = qkplat::ScheduleTimer(found->due, found->period, TimerDue, reinterpret_cast<void*>(uintptr_t(serial)));
  RefreshTimerBit(tid);
  if (!found->service) {
    all.bySerial.erase(serial);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // Zero means failure, so a window timer with id 0 reports 1.
  return hWnd ? (nIDEvent ? nIDEvent : 1) : found->id;
}

QKPLAT_API BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  UiGuard g;
  const DWORD me = GetCurrentThreadId();
  auto& all = TheTimers().bySerial;
  for (auto it = all.begin(); it != all.end(); ++it) {
    Timer& t = it->second;
    if (t.hwnd != hWnd || t.id != uIDEvent || (!hWnd && t.tid != me)) continue;
    const DWORD tid = t.tid;
    Cancel(t);
    all.erase(it);
    RefreshTimerBit(tid);
    return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// ---- the test pump ------------------------------------------------------------------------------------
QKPLAT_API int QkUi_PumpIdle(void) {
  CheckUnlocked("QkUi_PumpIdle");
  int handled = 0;
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      PostQuitMessage(int(m.wParam));  // left for the loop that owns the thread
      break;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
    if (++handled >= 1000000) return -1;  // something posts or paints without end
  }
  return handled;
}

QKPLAT_API BOOL QkUi_Advance(DWORD ms) {
  if (QkPlat_GetClockMode(nullptr) != QK_CLOCK_VIRTUAL) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  const DWORD me = GetCurrentThreadId();
  const ULONGLONG target = qkplat::ClockNow() + ULONGLONG(ms) * qkplat::kClockPerMs;
  QkUi_PumpIdle();
  for (;;) {
    const ULONGLONG now = qkplat::ClockNow();
    if (now >= target) break;
    ULONGLONG step = std::min(target, NextTimerDeadline(me));
    // A deadline at or behind now still moves the clock by one tick, so the loop comes to an end.
    // With a period of 30 and a target of 100, the stops are 30, 60, 90 and 100.
    if (step <= now) step = now + 1;
    QkPlat_AdvanceClock(step - now);
    QkUi_PumpIdle();
  }
  return TRUE;
}
