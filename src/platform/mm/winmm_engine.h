// The multimedia engine: one engine thread that services deadlines on the process clock, and one
// callback thread that runs the clients' function callbacks. Timers use it now; virtual wave
// devices, MIDI streams and their drivers build on it.
//
// Engine thread: a job is a service function with a deadline. The engine calls each job's service
// when the clock reaches its deadline, in deadline order, equal deadlines by the job's `order` key
// (for example a device id), then in the order the jobs were added. The service returns the job's
// next deadline, or kNoClockDeadline to idle until EngineSetDeadline arms it again. Services are the
// layer's own code: they set events and queue callbacks, they never call a client directly, and
// they must not block for long. They run without engine locks held, so they may add, arm and
// remove jobs (their own too) and queue callbacks.
//
// Callback thread: calls queued with EngineQueueCallback run one at a time, in the order queued,
// never under an engine lock, so a callback may call back into the multimedia API (open devices,
// send MIDI, kill timers) without deadlock, and a slow client delays only other callbacks.
//
// Both threads are threads of the layer: counted for the clock (the virtual clocks wait for them
// to block after each deadline, so whatever a deadline sets off has run before the next one), and
// joined when the layer is unloaded.
#pragma once

#include <functional>

#include "platform/core/wintypes.h"
#include "platform/sync/wintime.h"

namespace qkplat {

// Starts the engine's threads when they do not run yet (the first multimedia call that needs
// them). False once the layer is being unloaded, or when the host refused the threads.
bool StartMmEngine();

// Services of jobs: called on the engine thread with the deadline that came due.
typedef ULONGLONG (*EngineService)(void* context, ULONGLONG due);
// Adds a job, due at `due` (kNoClockDeadline: idle). Its id (never 0), or 0 when the engine does
// not run.
UINT64 EngineAddJob(EngineService service, void* context, uint32_t order, ULONGLONG due);
// Moves a job's deadline (kNoClockDeadline: idle). False for an unknown job.
bool EngineSetDeadline(UINT64 job, ULONGLONG due);
// Removes a job. When its service runs now on the engine thread, returns after it has ended
// (at once when called by that service itself; the job is gone when it returns). False for an
// unknown job.
bool EngineRemoveJob(UINT64 job);

// Queues a call for the callback thread. `owner` groups calls for EngineCancelCallbacks (any
// pointer that stays unique while the calls live). False when the engine does not run.
bool EngineQueueCallback(const void* owner, std::function<void()> call);
// Drops the owner's queued calls; when one of its calls runs now on the callback thread, returns
// after it has ended (at once when called on the callback thread itself).
void EngineCancelCallbacks(const void* owner);
// Waits until the owner's queued calls have run (at once when called on the callback thread).
void EngineDrainCallbacks(const void* owner);

bool OnEngineThread();
bool OnCallbackThread();

}  // namespace qkplat
