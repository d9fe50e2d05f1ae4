// The multimedia API: result codes, and the multimedia timers (timeSetEvent, timeKillEvent).
// timeGetTime, timeBeginPeriod, timeEndPeriod and timeGetDevCaps read the process clock and are
// declared with it (platform/sync/wintime.h).
//
// Timers run on the multimedia engine (see winmm_engine.h): its thread takes their deadlines on
// the process clock, so they follow the virtual clocks exactly, and function callbacks run one at a
// time, in order, on the engine's callback thread. The engine's threads start at the first call
// that needs them and end when the layer is unloaded.
#pragma once

#include "platform/core/wintypes.h"
#include "platform/sync/wintime.h"

// ---- result codes --------------------------------------------------------------------------
#define MMSYSERR_BASE 0u
#define MMSYSERR_NOERROR 0u
#define MMSYSERR_ERROR 1u
#define MMSYSERR_BADDEVICEID 2u
#define MMSYSERR_NOTENABLED 3u
#define MMSYSERR_ALLOCATED 4u
#define MMSYSERR_INVALHANDLE 5u
#define MMSYSERR_NODRIVER 6u
#define MMSYSERR_NOMEM 7u
#define MMSYSERR_NOTSUPPORTED 8u
#define MMSYSERR_BADERRNUM 9u
#define MMSYSERR_INVALFLAG 10u
#define MMSYSERR_INVALPARAM 11u

// ---- multimedia timers ---------------------------------------------------------------------
typedef void(CALLBACK* LPTIMECALLBACK)(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);

#define TIME_ONESHOT 0x0000u
#define TIME_PERIODIC 0x0001u
#define TIME_CALLBACK_FUNCTION 0x0000u
#define TIME_CALLBACK_EVENT_SET 0x0010u
#define TIME_CALLBACK_EVENT_PULSE 0x0020u
#define TIME_KILL_SYNCHRONOUS 0x0100u

// Starts a timer: after uDelay ms (and every uDelay ms for TIME_PERIODIC, counted from the
// previous deadline, so the calls do not drift) it calls lpTimeProc (uTimerID, 0, dwUser, 0, 0)
// on the callback thread, or, with TIME_CALLBACK_EVENT_SET / _PULSE, sets or pulses the event
// whose handle lpTimeProc then is. uResolution is accepted and not needed (deadlines are exact).
// The timer's id, or 0 when uDelay is not 1 to 1,000,000, the flags are unknown or contradict
// each other, the callback is null or the handle is not an event's, or the engine cannot run.
// A periodic timer whose calls fall behind keeps at most 100 ms of its calls (at least four)
// waiting; later ones are dropped. A one-shot timer's id is valid until its callback has returned.
QKPLAT_API UINT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser, UINT fuEvent);
// Ends a timer. No call of it starts after this returns; a call in progress on another thread
// has ended when it returns (always, as if TIME_KILL_SYNCHRONOUS were given). Called from the
// timer's own callback, it returns at once and the callback is the last. MMSYSERR_INVALPARAM for
// an id that is no live timer.
QKPLAT_API MMRESULT timeKillEvent(UINT uTimerID);
