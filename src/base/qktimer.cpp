// Timers and clocks. Every function is one reading of the source, one subtraction and one or two
// divisions, bound once through the operation table.
#include "base/qktimer.h"

namespace {

struct Ops {
  DWORD (*millisec)(const LONGLONG* base);
  DWORD (*microsec)(const LONGLONG* base);
  DWORD (*deltaMillisec)(LONGLONG* base);
  DWORD (*deltaMicrosec)(LONGLONG* base);
  void (*reset)(LONGLONG* base);
};

// The tick operations never read these rates, so perMicrosecond may be 0 while they are bound.
// TimerUseSource stores the counter's rates before it binds the operations that divide by them.
qk::TimerRates g_rates{1000, 1, 0, 0};
bool g_counterInUse = false;
bool g_lateInitialized = false;
LONGLONG g_kernelBase = 0;

// ---- tick count: unsigned 32-bit arithmetic, so intervals survive the counter's wrap ----------
DWORD TickBase(const LONGLONG* base) { return DWORD(*base); }
DWORD TickMillisec(const LONGLONG* base) { return GetTickCount() - TickBase(base); }
// The value moves in steps of 1000 and wraps at 32 bits, 4,294,967 ms or about 71.6 minutes after
// the base.
DWORD TickMicrosec(const LONGLONG* base) { return (GetTickCount() - TickBase(base)) * 1000u; }
// One reading ends this interval and starts the next, so no time falls between two successive
// calls.
DWORD TickDeltaMillisec(LONGLONG* base) {
  DWORD now = GetTickCount();
  DWORD d = now - TickBase(base);
  *base = now;
  return d;
}
DWORD TickDeltaMicrosec(LONGLONG* base) { return TickDeltaMillisec(base) * 1000u; }
void TickReset(LONGLONG* base) { *base = GetTickCount(); }

// ---- performance counter: signed 64-bit differences ----------------------------------------------
LONGLONG CounterNow() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}
DWORD CounterToMillisec(LONGLONG counts) { return DWORD(counts / LONGLONG(g_rates.perMillisecond)); }
DWORD CounterToMicrosec(LONGLONG counts) {
  LONGLONG us = counts / LONGLONG(g_rates.perMicrosecond);
  // The count so far is in units of perMicrosecond counts, and correction is the number of such
  // units in a second. At 3,579,545 Hz perMicrosecond is 3 and correction is 1,193,181: one second
  // gives 3,579,545 / 3 = 1,193,181 units, which MulDiv scales to 1,000,000.
  if (g_rates.correction) us = MulDiv(int(us), 1000000, int(g_rates.correction));
  return DWORD(us);
}
DWORD CounterMillisec(const LONGLONG* base) { return CounterToMillisec(CounterNow() - *base); }
DWORD CounterMicrosec(const LONGLONG* base) { return CounterToMicrosec(CounterNow() - *base); }
DWORD CounterDeltaMillisec(LONGLONG* base) {
  LONGLONG was = *base;
  *base = CounterNow();
  return CounterToMillisec(*base - was);
}
DWORD CounterDeltaMicrosec(LONGLONG* base) {
  LONGLONG was = *base;
  *base = CounterNow();
  return CounterToMicrosec(*base - was);
}
void CounterReset(LONGLONG* base) { *base = CounterNow(); }

constexpr Ops kTickOps{TickMillisec, TickMicrosec, TickDeltaMillisec, TickDeltaMicrosec, TickReset};
constexpr Ops kCounterOps{CounterMillisec, CounterMicrosec, CounterDeltaMillisec, CounterDeltaMicrosec,
                          CounterReset};
Ops g_ops = kTickOps;

}  // namespace

namespace qk {

TimerRates TimerRatesFor(DWORD frequency) {
  TimerRates r{};
  r.frequency = frequency;
  r.perMillisecond = frequency / 1000;
  r.perMicrosecond = r.perMillisecond / 1000;
  // Below 1 MHz the quotient is 0; a divisor of 1 keeps CounterToMicrosec valid and leaves the
  // whole scaling to the correction. At 10 MHz the divisor is 10, the correction comes out at
  // exactly 1,000,000 and is switched off.
  if (r.perMicrosecond == 0) r.perMicrosecond = 1;
  r.correction = frequency / r.perMicrosecond;
  if (r.correction == 1000000) r.correction = 0;
  return r;
}

void TimerUseSource(DWORD counterFrequency) {
  if (counterFrequency) {
    g_rates = TimerRatesFor(counterFrequency);
    g_counterInUse = true;
    g_ops = kCounterOps;
  } else {
    g_rates = TimerRates{1000, 1, 0, 0};
    g_counterInUse = false;
    g_ops = kTickOps;
  }
  // This must follow the binding, because a base is held in the units of its source: a tick base
  // subtracted from a counter reading means nothing. Bases kept by callers are not moved and need
  // a Delta call of their own after a change of source.
  g_ops.reset(&g_kernelBase);
}

void TimerChooseClockSource() {
  // Once the counter is bound, a repeated call must not move the kernel base, or the elapsed time
  // would start again from 0.
  if (g_counterInUse) return;
  LARGE_INTEGER f;
  DWORD frequency = QueryPerformanceFrequency(&f) ? DWORD(f.QuadPart) : 0;
  TimerUseSource(frequency);
}

bool TimerUsesCounter() { return g_counterInUse; }
bool TimerLateInitialized() { return g_lateInitialized; }

}  // namespace qk

QK_API DWORD QkGetMillisec() { return g_ops.millisec(&g_kernelBase); }
QK_API DWORD QkGetMicrosec() { return g_ops.microsec(&g_kernelBase); }
QK_API DWORD QkGetMillisecEx(const LONGLONG* base) { return base ? g_ops.millisec(base) : 0; }
QK_API DWORD QkGetMicrosecEx(const LONGLONG* base) { return base ? g_ops.microsec(base) : 0; }
QK_API DWORD QkDeltaMillisecEx(LONGLONG* base) { return base ? g_ops.deltaMillisec(base) : 0; }
QK_API DWORD QkDeltaMicrosecEx(LONGLONG* base) { return base ? g_ops.deltaMicrosec(base) : 0; }
QK_API void QkTimer_LateInitialize() { g_lateInitialized = true; }
