// The time interfaces of the engine: a timer (IQKTimer) and a timer that can offer itself as the
// transport's time source (IQKClockInput). The mixer's timer, the transport's own timers and the
// chase input's timer implement them.
#pragma once

#include "engine/mixer/qkmixerif.h"

// Operations after IUnknown: time in 100-ns units, time in milliseconds, the timing record of the
// mixer's current device buffer.
struct IQKTimer : IUnknown {
  STDMETHOD(GetTime)(LONGLONG* time) PURE;         // 3
  STDMETHOD(GetTimeMs)(DWORD* ms) PURE;            // 4
  STDMETHOD(GetTimeInfo)(void* record) PURE;       // 5
};
QK_IID_OF(IQKTimer);

// S_OK from IsActive: the timer offers itself as the time source.
struct IQKClockInput : IQKTimer {
  STDMETHOD(IsActive)() PURE;  // 6
};
QK_IID_OF(IQKClockInput);
