// The process clock and everything that reads it: the performance counter (10 MHz), the tick
// counts, the multimedia time, and the timer service that later timer kinds are built on.
//
// The clock is real by default (CLOCK_MONOTONIC). A test may switch it to a virtual clock that
// moves only when the test advances it; wait time-outs, Sleep and timers then follow it exactly.
#pragma once
#include "platform/core/wintypes.h"

QKPLAT_API BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
QKPLAT_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
QKPLAT_API DWORD GetTickCount(void);
QKPLAT_API ULONGLONG GetTickCount64(void);

// ---- multimedia time -----------------------------------------------------------------------
typedef UINT MMRESULT;
#define TIMERR_NOERROR 0u
#define TIMERR_NOCANDO 97u
#define TIMERR_STRUCT 129u
struct TIMECAPS {
  UINT wPeriodMin;
  UINT wPeriodMax;
};
typedef TIMECAPS* LPTIMECAPS;
static_assert(sizeof(TIMECAPS) == 8);

QKPLAT_API DWORD timeGetTime(void);
QKPLAT_API MMRESULT timeBeginPeriod(UINT uPeriod);
QKPLAT_API MMRESULT timeEndPeriod(UINT uPeriod);
QKPLAT_API MMRESULT timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc);

// ---- test controls of the clock ------------------------------------------------------------
// Switches between the real clock and a virtual one. The virtual clock starts at the current
// reading and stands still; switching back never makes the clock run backwards.
QKPLAT_API void QkPlat_SetVirtualClock(BOOL on);
// Moves the virtual clock forward (in 100-ns units). On the way, every blocked wait whose deadline
// is reached is woken and every due timer callback runs on the calling thread, all in deadline
// order (ties in the order they were started). Each thread so woken (by a deadline, or by what a
// timer callback did) is given the chance to run until it blocks again or ends before the clock
// moves on. FALSE (and nothing done) when the clock is real.
QKPLAT_API BOOL QkPlat_AdvanceClock(ULONGLONG hundredNanoseconds);
// The clock reading in 100-ns units (the value QueryPerformanceCounter gives).
QKPLAT_API ULONGLONG QkPlat_GetClock(void);

#ifdef __cplusplus
namespace qkplat QKPLAT_EXPORT {

// One clock tick is 100 ns.
constexpr ULONGLONG kClockPerMs = 10000;
ULONGLONG ClockNow();
bool ClockIsVirtual();

// Timer service. A callback is scheduled at an absolute clock reading; a periodic timer is due
// again `period` ticks after its previous deadline (missed periods under the real clock are
// skipped, the virtual clock delivers each one). Callbacks run one at a time on the service's
// thread, or on the thread that advances the virtual clock; they may schedule and cancel timers.
typedef void (*TimerCallback)(void* context);
// Returns the timer's id (never 0; ids are not reused).
UINT64 ScheduleTimer(ULONGLONG dueClock, ULONGLONG period, TimerCallback callback, void* context);
// Removes a timer. When its callback is running on another thread and `waitForCallback` is set,
// returns only after the callback has finished. True when this kept a callback from running (a
// pending timer, or the next round of a periodic one); false for an unknown id (never scheduled,
// already cancelled, or a one-shot timer that has fired or is firing).
bool CancelTimer(UINT64 id, bool waitForCallback);
// The smallest period requested with timeBeginPeriod that is still in force (0: none).
UINT CurrentTimerPeriod();

}  // namespace qkplat
#endif
