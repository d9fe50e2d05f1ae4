// The multimedia engine: one engine thread that services deadlines on the process clock, and
// callback lanes that run the clients' function callbacks: one lane per open device with a
// function callback and one for the multimedia timers. Timers, virtual wave devices, MIDI ports
// and streams and their drivers build on it.
//
// Engine thread: a job is a service function with a deadline. The engine calls each job's service
// when the clock reaches its deadline, in deadline order, equal deadlines by the job's `order` key
// (for example a device id), then in the order the jobs were added. The service returns the job's
// next deadline, or kNoClockDeadline to idle until EngineSetDeadline arms it again. Services are the
// layer's own code: they set events and queue callbacks, they never call a client directly, and
// they must not block for long. They run without engine locks held, so they may add, arm and
// remove jobs (their own too) and queue callbacks.
//
// Callback lanes: each lane is a thread of its own that runs the calls queued on it one at a time,
// in the order queued, never under an engine lock, so a callback may call back into the multimedia
// API (open devices, send MIDI, kill timers) without deadlock, and a slow client delays only the
// other calls of its own lane. A lane starts with the first call queued on it and ends with
// EngineEndLane (a device that closes) or when the layer is unloaded. Under the virtual clocks the
// lanes take turns: a call starts only when no other call runs and it was queued before every call
// waiting on another lane, so calls run one at a time in the order they were queued (deadline
// order), as exactly as the clock itself.
//
// The engine thread and the lanes are threads of the layer: counted for the clock (the virtual
// clocks wait for them to block after each deadline, so whatever a deadline sets off has run before
// the next one), and joined when the layer is unloaded.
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

// Queues a call on a lane (starting the lane's thread when it has none). `lane` names the lane (a
// device's owner key, or TimerLane()); `owner` groups calls for EngineCancelCallbacks and
// EngineDrainCallbacks (any pointer that stays unique while the calls live). False when the engine
// does not run or the lane's thread cannot start.
bool EngineQueueCallback(const void* lane, const void* owner, std::function<void()> call);
// A device's calls: its own lane.
inline bool EngineQueueCallback(const void* owner, std::function<void()> call) {
  return EngineQueueCallback(owner, owner, std::move(call));
}
// The lane of the multimedia timers.
const void* TimerLane();
// Ends a lane: the calls queued on it run first, then its thread ends and is joined. Called on a
// lane thread, it returns at once and the lane ends when it has run what is queued.
void EngineEndLane(const void* lane);
// Drops the owner's queued calls; when one of its calls runs now, returns after it has ended (at
// once when called on the lane thread that runs it).
void EngineCancelCallbacks(const void* owner);
// Waits until the owner's queued calls have run (at once when called on a lane thread).
void EngineDrainCallbacks(const void* owner);

bool OnEngineThread();
// True on a callback lane's thread.
bool OnCallbackThread();

}  // namespace qkplat
