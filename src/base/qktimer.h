// The kernel's elapsed-time clock in milliseconds and microseconds, and the same arithmetic on
// time bases that callers keep themselves. The source (performance counter, else tick count) is
// chosen once during early initialisation; until then the tick-count operations with a base of 0
// are in place. A caller starts a base of its own by calling a Delta function on it once.
#pragma once
#include "base/qkapi.h"

QK_API DWORD QkGetMillisec();
QK_API DWORD QkGetMicrosec();
QK_API DWORD QkGetMillisecEx(const LONGLONG* base);
QK_API DWORD QkGetMicrosecEx(const LONGLONG* base);
QK_API DWORD QkDeltaMillisecEx(LONGLONG* base);
QK_API DWORD QkDeltaMicrosecEx(LONGLONG* base);
QK_API void QkTimer_LateInitialize();

namespace qk {

// Counts per unit of a counter frequency (its low 32 bits).
struct TimerRates {
  DWORD frequency;
  DWORD perMillisecond;
  DWORD perMicrosecond;  // at least 1
  DWORD correction;      // frequency / perMicrosecond, or 0 when that is exactly 1,000,000
};
TimerRates TimerRatesFor(DWORD frequency);

// Chooses the clock source once per process and moves the kernel time base to now.
void TimerChooseClockSource();
// Binds the operations to the counter with the given frequency (0: the tick count) and moves the
// kernel time base to now, whatever was chosen before (start-up and tests).
void TimerUseSource(DWORD counterFrequency);
bool TimerUsesCounter();
bool TimerLateInitialized();

}  // namespace qk
