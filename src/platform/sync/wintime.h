// The process clock and everything that reads it: the performance counter (10 MHz), the tick
// counts, the multimedia time, and the timer service that later timer kinds are built on.
//
// The clock has four modes, chosen by the environment variable QK_CLOCK when the layer loads or
// by QkPlat_SetClockMode (best before other threads start):
//   "real"      CLOCK_MONOTONIC (the default);
//   "scaled:k"  k times real rate (k > 0, for example "scaled:10" or "scaled:0.5");
//   "virtual"   stands still; moves only when a test advances it (QkPlat_AdvanceClock);
//   "auto"      stands still while any counted thread runs; when every counted thread is blocked
//               in the layer (waits, sleeps, contended critical sections, message waits), it jumps
//               to the earliest deadline. While a thread waits on something outside the process
//               (another process, a device), it runs at real rate instead.
// Counted threads are those of CreateThread, the layer's own threads, foreign threads that
// register (a test fixture registers the test's main thread) and, for the automatic clock, every
// foreign thread from its first wait in the layer on (a host's threads need not register; one
// that never waits in the layer is never counted). Both virtual modes go deadline by
// deadline: after each one they wait until every counted thread has blocked again, so that what
// the threads do is ordered by the clock alone and the tests are exact. Calendar time (the
// system time, file times) stays real in every mode.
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

// ---- clock modes and test controls ---------------------------------------------------------
#define QK_CLOCK_REAL 0
#define QK_CLOCK_SCALED 1
#define QK_CLOCK_VIRTUAL 2
#define QK_CLOCK_AUTO 3
// Sets the mode from its text ("real", "scaled:k", "virtual", "auto"; see above). A change
// never makes the clock run backwards: it goes on from the current reading (back in real mode,
// it goes on from the later of the reading and the real clock). FALSE with
// ERROR_INVALID_PARAMETER for any other text (the mode stays).
QKPLAT_API BOOL QkPlat_SetClockMode(LPCSTR mode);
// The mode (QK_CLOCK_*), and in *rate the rate of a scaled clock (1 otherwise) when non-null.
QKPLAT_API int QkPlat_GetClockMode(double* rate);
// The older switch: TRUE is the mode "virtual", FALSE the mode "real".
QKPLAT_API void QkPlat_SetVirtualClock(BOOL on);
// Counts the calling thread (a thread the layer did not make) among the threads whose blocking
// moves the virtual clocks (TRUE), or no longer (FALSE). A thread that ends is no longer counted.
QKPLAT_API void QkPlat_RegisterClockThread(BOOL on);
// Moves the virtual clock forward (in 100-ns units). It first waits until every counted thread
// (but the caller) is blocked; then, deadline by deadline, it moves the clock to the earliest one
// not beyond the target and expires it: a due timer callback of the service runs on the calling
// thread, a blocked wait times out. At equal deadlines timers go first (in the order they were
// started), then waits by thread id. After each deadline, every thread woken by it (or by what
// it set off) runs until it blocks again or ends before the clock moves on. A counted thread that
// has not blocked within 5 s of real time is left out until it blocks. FALSE (and nothing done)
// unless the mode is "virtual".
QKPLAT_API BOOL QkPlat_AdvanceClock(ULONGLONG hundredNanoseconds);
// The clock reading in 100-ns units (the value QueryPerformanceCounter gives).
QKPLAT_API ULONGLONG QkPlat_GetClock(void);

#ifdef __cplusplus
namespace qkplat QKPLAT_EXPORT {

// One clock tick is 100 ns.
constexpr ULONGLONG kClockPerMs = 10000;
// A deadline that is never reached.
constexpr ULONGLONG kNoClockDeadline = ~0ull;
ULONGLONG ClockNow();
// True in the modes "virtual" and "auto" (the clock moves by steps).
bool ClockIsVirtual();

// Blocking on something outside the process without a wait object (a read from a pipe that
// another process writes, a device call that blocks): for as long as the scope lives, the
// calling thread counts as blocked, and the automatic clock runs at real rate. Blocking calls of
// the layer that the wait engine does not see (pipes, devices) run inside one:
//   { qkplat::OutsideWaitScope outside; n = read(fd, buf, size); }
class OutsideWaitScope {
 public:
  OutsideWaitScope();
  ~OutsideWaitScope();
  OutsideWaitScope(const OutsideWaitScope&) = delete;
  OutsideWaitScope& operator=(const OutsideWaitScope&) = delete;

 private:
  void* thread_;
};

// Timer service. A callback is scheduled at an absolute clock reading; a periodic timer is due
// again `period` ticks after its previous deadline (missed periods of a running clock are
// skipped, the virtual clocks deliver each one). Callbacks run one at a time on the service's
// thread while the clock runs by itself, else on the thread that advances the virtual clock or
// the automatic clock's own thread; they may schedule and cancel timers.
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
