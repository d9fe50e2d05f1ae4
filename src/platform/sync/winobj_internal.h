// Shared inside the kernel-object files of the platform layer: the per-thread record, the wait
// engine, the synchronisation objects and their cross-process form.
#pragma once

#include <pthread.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/sync/winobj.h"
#include "platform/sync/wintime.h"

namespace qkplat {

// ---- futex ---------------------------------------------------------------------------------
// Blocks while *word == expected, at most timeoutNs (negative: no limit). `shared` for words in
// memory shared between processes.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutNs, bool shared);
void FutexWake(std::atomic<uint32_t>* word, int count, bool shared);

std::mutex& WaitMutex();

struct WaitBlock;
struct MsgQueue;
class ThreadObject;

// The blocked waits with a deadline, in deadline order, then by thread id and sequence (guarded by
// the wait lock).
using TimedWaits = std::map<std::tuple<ULONGLONG, DWORD, uint64_t>, WaitBlock*>;

// ---- per-thread record ---------------------------------------------------------------------
struct ThreadState {
  std::atomic<int32_t> refs{1};
  DWORD tid = 0;
  std::atomic<uint32_t> word{0};      // the private word the thread blocks on
  std::atomic<uint64_t> parkSeq{0};   // counts the times the thread blocked (and its end)

  // Guarded by the wait lock.
  WaitBlock* block = nullptr;  // the wait the thread is blocked in
  std::deque<std::pair<PAPCFUNC, ULONG_PTR>> apcs;
  MsgQueue* queue = nullptr;
  ThreadObject* object = nullptr;       // the thread's object, when a handle was ever made
  std::vector<Waitable*> ownedMutexes;  // each with a reference
  bool exited = false;
  // The node its timed waits take in the deadline order, kept between waits so that a wait
  // allocates nothing once the thread has waited with a time-out.
  TimedWaits::node_type timedNode;
  // The critical section it queues for, and the next thread queued for one (arrival order).
  const void* sectionWanted = nullptr;
  ThreadState* nextSectionWaiter = nullptr;
  // Its part in the clock's quiescence (see "Blocked and running threads" below).
  bool counted = false;    // made by CreateThread, a thread of the layer, or registered
  bool blocked = false;    // blocked in a wait of the layer (or suspended before its start)
  bool outside = false;    // ... on something outside the process
  bool stalled = false;    // did not block in time: left out until it blocks again
  bool advancing = false;  // advancing the virtual clock: left out meanwhile
  int hostTid = 0;         // the host's id of the thread, once it runs

  // Thread-local storage (written by the thread itself; TlsFree clears every thread's slot).
  std::atomic<void*> tls[TLS_MINIMUM_AVAILABLE] = {};
  std::atomic<std::atomic<void*>*> tlsExt{nullptr};

  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release();
};

// The object behind a thread handle (waitable: signalled when the thread has ended).
class ThreadObject : public Waitable {
 public:
  explicit ThreadObject(DWORD id) : Waitable(ObjectKind::Thread), tid(id) {}
  bool IsSignaled(WaitSlot&) override { return exited; }
  bool IsOutside() override { return outside; }

  const DWORD tid;
  bool outside = false;  // the main thread of another process: set before the handle exists
  // Guarded by the wait lock.
  ThreadState* ts = nullptr;  // while the thread runs
  bool exited = false;
  DWORD exitCode = STILL_ACTIVE;
  int priority = THREAD_PRIORITY_NORMAL;
  bool background = false;
  DWORD_PTR affinity = 0;  // 0: not set (all processors)
  DWORD idealProcessor = 0;
  bool idealSet = false;
  DWORD suspendCount = 0;
  std::atomic<uint32_t> gate{1};  // 0 while a suspended thread waits to be resumed
  // The main thread of a child created suspended: the pipe the child waits on before it runs
  // its program (-1 once resumed). Closing it without a byte ends the child.
  int childGate = -1;
  // Start of a thread made by CreateThread.
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;

 protected:
  ~ThreadObject() override;
};

// The calling thread's record, made on first use (which also arms the thread-exit hook).
ThreadState* CurrentThreadState();
// The calling thread's record when it has one.
ThreadState* CurrentThreadStateIfAny();
// With the wait lock held: the live thread with that id, or null.
ThreadState* FindThreadLocked(DWORD tid);
// With the wait lock held: every live thread.
const std::vector<ThreadState*>& AllThreadsLocked();
// The thread object of a live thread, made when needed (with the wait lock held).
ThreadObject* ThreadObjectForLocked(ThreadState* ts);
// After MarkBlockedLocked, once the wait lock is released, or when a thread ends (`ended`):
// tells an advance of the virtual clock that the thread blocked again (MarkBlockedLocked counted
// the blocking itself) or ended.
void NoteParked(ThreadState* ts, bool ended = false);
// Applies the recorded priority and ideal processor of a thread to the host thread (on the
// thread itself, when it starts and when they change).
void ApplyHostScheduling(ThreadObject* obj);

// ---- blocked and running threads -----------------------------------------------------------
// The virtual clock steps, and the automatic clock jumps, only while every counted thread is
// blocked in the layer. Counted are the threads of CreateThread, the layer's own threads and
// foreign threads that registered (QkPlat_RegisterClockThread). Every place where a thread of
// the layer blocks reports it here, with the wait lock held:
//   MarkBlockedLocked(ts, outside)  just before the thread sleeps (outside: on another process
//                                   or a device; the automatic clock then runs at real rate);
//   MarkRunningLocked(ts)           by whoever wakes it, when waking it (so that the clock
//                                   never sees a woken thread as still blocked), or by the thread
//                                   itself when it wakes by its own time-out.
// The wait engine, critical sections, suspended threads and OutsideWaitScope (wintime.h) do so;
// a new blocking primitive of the layer must do the same, or block through the wait engine.
void MarkBlockedLocked(ThreadState* ts, bool outside);
void MarkRunningLocked(ThreadState* ts);
void SetCountedLocked(ThreadState* ts, bool counted);
// After MarkBlockedLocked, once the wait lock is released: lets the timer service see a clock
// that began to run.
void AfterBlockUnlocked();
// Whether the clock runs by itself now (real and scaled modes, the automatic clock during an
// outside wait); read with the wait lock held, it stays so until the lock is released.
bool ClockRuns();
// The real time (ns) until the clock reaches `deadline` at its current rate; 0 when reached, -1
// when the clock stands (only a step of the clock can reach the deadline).
int64_t ClockTimeoutNs(ULONGLONG deadline);
// Sleep on a thread of the window layer while the clock is virtual: advances the clock by `ms`
// and returns true. False (nothing done) on other threads, in other modes, for INFINITE, and on
// a thread that is advancing the clock already (its sleep waits as on any thread).
bool SleepAdvancesClock(DWORD ms);

// ---- wait engine ---------------------------------------------------------------------------
class SharedSync;

struct WaitBlock {
  ThreadState* ts = nullptr;
  DWORD count = 0;
  Waitable* objs[MAXIMUM_WAIT_OBJECTS] = {};
  WaitSlot slots[MAXIMUM_WAIT_OBJECTS] = {};
  SharedSync* shared[MAXIMUM_WAIT_OBJECTS] = {};  // distinct, in lock order
  DWORD nShared = 0;
  bool waitAll = false;
  bool alertable = false;
  bool msgWait = false;
  DWORD wakeMask = 0;
  DWORD mwmo = 0;
  // Progress.
  bool done = false;
  DWORD result = 0;
  bool timedOut = false;
  bool registered = false;
  bool timed = false;
  bool outside = false;   // an object of the wait lies outside the process
  bool needPoll = false;  // a cross-process mutex is owned by another process
  ULONGLONG deadline = 0;
  // The wait paces its objects: `deadline` is the time they foresee, before the caller's own.
  bool pacing = false;
  uint64_t seq = 0;
  std::atomic<uint32_t>* word = nullptr;
  bool sharedWord = false;
};

struct WaitEngine {
  // Waits as WaitForMultipleObjectsEx / MsgWaitForMultipleObjectsEx; runs APCs when the wait
  // ends with WAIT_IO_COMPLETION.
  static DWORD Wait(DWORD count, Waitable* const* objects, bool waitAll, DWORD ms, bool alertable,
                    bool msgWait, DWORD wakeMask, DWORD mwmo);
  // The same with an absolute deadline on the clock (kNoClockDeadline: none).
  static DWORD WaitUntil(DWORD count, Waitable* const* objects, bool waitAll, ULONGLONG deadline, bool alertable,
                         bool msgWait, DWORD wakeMask, DWORD mwmo);
  // With the wait lock held: tries to complete the block (objects, queue, APCs).
  static bool TryCompleteLocked(WaitBlock& b);
  // With the wait lock held: wakes the thread of a block (completed, or timed out).
  static void WakeBlockThreadLocked(WaitBlock& b);
  // With the wait lock held: a thread's queue or APC list changed.
  static void ThreadInputChangedLocked(ThreadState* ts);
  // Virtual clock support, with the wait lock held. Blocked waits with a deadline are taken in
  // deadline order; equal deadlines by thread id (the order in which threads were made), so
  // the order does not depend on which thread happened to block first.
  static bool EarliestTimedLocked(ULONGLONG* deadline);
  // Times out the earliest of them; its thread.
  static ThreadState* ExpireEarliestTimedLocked();
  static void WakeAllTimedLocked();
  static int TimedCountLocked();
  static void RegisterLocked(WaitBlock& b);
  static void UnregisterLocked(WaitBlock& b);
  // Has the pacers of a wait's objects catch up (without the wait lock); the earliest time they
  // foresee. The pacers are held only while they are called.
  static ULONGLONG PaceObjects(DWORD count, Waitable* const* objects);
};

// Resolves the handles of a wait (ERROR_INVALID_HANDLE, or ERROR_INVALID_PARAMETER for an object
// named twice in a wait for all) and runs it.
DWORD WaitHandles(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms, bool alertable, bool msgWait,
                  DWORD wakeMask, DWORD mwmo);

void RunPendingApcs(ThreadState* ts);

// Adds a pacer to an object (see WaitPacer in winobj.h), or removes it. A pacer that has gone
// (its last owner released it) is passed over; removing it only tidies the list.
void AddPacer(Waitable* object, std::weak_ptr<WaitPacer> pacer);
void RemovePacer(Waitable* object, const WaitPacer* pacer);

// A sequence number shared by waits and timers, to order equal deadlines.
uint64_t NextClockSequence();

// The virtual clock's advance: threads woken while it runs are remembered here.
struct AdvanceScope;
void NoteWokenByAdvance(ThreadState* ts);

// ---- message queues ------------------------------------------------------------------------
// With the wait lock held: whether input of the mask is there for MsgWaitForMultipleObjectsEx.
bool InputReadyLocked(ThreadState* ts, DWORD wakeMask, DWORD mwmo);
// With the wait lock held: makes the thread's queue when it has none.
MsgQueue* EnsureQueueLocked(ThreadState* ts);
void DestroyQueueLocked(ThreadState* ts);
// With the wait lock held: takes the sent calls still queued for a thread that ends (their cancel
// runs once the lock is released).
std::vector<SentCall*> TakeSentCallsLocked(ThreadState* ts);

// ---- events, mutexes, semaphores -----------------------------------------------------------
// The state of one synchronisation object; the same layout serves local objects and the shared
// memory of named ones.
struct SyncState {
  int32_t signaled;    // event
  int32_t manual;      // event
  uint32_t pulseGen;   // event: counts PulseEvent calls
  int32_t pulseAvail;  // auto-reset event: one waiter from before the last pulse may pass
  int32_t count;       // semaphore
  int32_t maximum;     // semaphore
  int32_t ownerPid;    // mutex (0: free)
  uint32_t ownerTid;   // mutex
  int32_t recursion;   // mutex
  int32_t abandoned;   // mutex
  uint64_t ownerStart; // mutex: start time of the owner's process (ended or replaced: abandoned)
};

// The shared memory of a named object (one per name and user), mapped once per process.
class SharedSync {
 public:
  // Opens the object `key` (namespace and name) of the given kind; creates it unless `openOnly`.
  // `init` fills the state of a newly made object. Null with *error set on failure
  // (ERROR_FILE_NOT_FOUND, ERROR_INVALID_HANDLE for a name in use by another kind).
  static SharedSync* Open(const std::string& key, ObjectKind kind, bool openOnly, const SyncState& init,
                          bool* existed, DWORD* error);
  ~SharedSync();

  void Lock();
  void Unlock();
  SyncState* State();
  std::atomic<uint32_t>* Word();
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }
  // Wakes the waiters of every process (after a change of the state).
  void Signal();

 private:
  SharedSync() = default;
  struct Segment* seg_ = nullptr;
  int fd_ = -1;
  std::string path_;
};

// The state of a new event.
SyncState EventState(bool manual, bool initial);

class SyncObject : public Waitable {
 public:
  SyncObject(ObjectKind kind, const SyncState& init);
  SyncObject(ObjectKind kind, SharedSync* shared, std::string registryKey);

  bool IsSignaled(WaitSlot& slot) override;
  bool Acquire(WaitSlot& slot) override;
  SharedSync* AsShared() override { return shared_; }
  // The namespace and name of a named object.
  const std::string& Key() const { return registryKey_; }

  SyncState* State() { return state_; }
  // Take the state lock of a named object (with the wait lock held); no-ops for local objects.
  void LockState() {
    if (shared_) shared_->Lock();
  }
  void UnlockState() {
    if (shared_) shared_->Unlock();
  }
  // With the wait lock held, after a change of the state: complete waits here and elsewhere.
  void SignalChangedLocked() {
    WakeWaitersLocked();
    if (shared_) shared_->Signal();
  }
  // With the wait lock held: a thread that owns this mutex has ended.
  void AbandonLocked(DWORD tid);
  // With the wait lock held (and the state lock): whether the mutex is owned by a thread of
  // another process (whose end this process has to watch for).
  bool OwnedElsewhereLocked();

 protected:
  ~SyncObject() override;

 private:
  SyncState local_{};
  SyncState* state_;
  SharedSync* shared_ = nullptr;
  std::string registryKey_;
};

// The handle service of the process floor (process/winproc_service.cpp). Starts serving this
// process's handles to other processes of the user, and taking handles they push into it.
// `listener`: a socket already bound and listening (a child's agent, made for it by its parent),
// or -1 to bind one now. Section handles start it when they are made.
void ServeHandles(int listener = -1);
// DuplicateHandle with another process of the layer as the source, or as the target. Into another process: the object's handle there, with that access and
// inheritance, or FALSE with the error set.
BOOL DuplicateHandleFromProcess(KObject* sourceProcess, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                                LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, bool inherit, DWORD dwOptions);
BOOL DuplicateHandleToProcess(KObject* targetProcess, KObject* object, DWORD access, bool inherit, HANDLE* remote);

// ---- waiting inside the layer ---------------------------------------------------------------
// Threads of the layer block through these (never a host condition variable), so that they count
// as blocked for the clock and their time-outs follow it.

// An event object without a handle.
class LocalEvent {
 public:
  LocalEvent(bool manualReset, bool initialState);
  ~LocalEvent();
  LocalEvent(const LocalEvent&) = delete;
  LocalEvent& operator=(const LocalEvent&) = delete;
  void Set();
  void Reset();
  // WAIT_OBJECT_0, or WAIT_TIMEOUT when the clock reached `deadline` (kNoClockDeadline: none).
  DWORD WaitUntil(ULONGLONG deadline);
  Waitable* Object() const { return obj_; }

 private:
  SyncObject* obj_;
};

// A condition variable on the wait engine, for a state guarded by a host mutex.
class ClockCondition {
 public:
  ClockCondition() = default;
  ~ClockCondition();
  ClockCondition(const ClockCondition&) = delete;
  ClockCondition& operator=(const ClockCondition&) = delete;
  // With `lock` held: releases it, blocks until NotifyAll or the deadline, takes it again.
  // False when the clock reached the deadline. Callers look at their state again either way.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, ULONGLONG deadline);
  // With the mutex of the state held: wakes every thread blocked in WaitUntil.
  void NotifyAll();

 private:
  SyncObject* current_ = nullptr;  // the event of the present generation, made by a waiter
  SyncObject* spare_ = nullptr;    // the last generation's, reused once no waiter holds it
};

// Starts a thread of the layer itself: counted for the clock like a thread of CreateThread,
// joinable (the caller joins it when the layer is unloaded). `handle` receives a thread handle
// when non-null (for priorities). False when the host refused the thread.
bool StartLayerThread(void (*main)(void*), void* context, pthread_t* thread, HANDLE* handle);
// Registers work to run when the layer is unloaded (or the process ends), after the libraries
// that use the layer have run their own unload: stopping and joining threads of the layer. Hooks
// run in reverse order of registration, before the clock's own threads stop.
void AddLayerShutdownHook(void (*hook)());
// Joins a thread of StartLayerThread, giving up after `limitMs` of real time (a callback that
// never returns must not stop the process from ending). True when joined.
bool JoinLayerThread(pthread_t thread, int limitMs);

// Named objects: the key of a name (namespace and name), or an error for an unusable name.
bool NamedKey(LPCWSTR name, std::string* key, DWORD* error);
// Creates or opens a named object (one SyncObject per name in the process).
SyncObject* OpenNamedSync(const std::string& key, ObjectKind kind, bool openOnly, const SyncState& init,
                          bool* existed, DWORD* error);

// Named objects of every kind share one name space, a folder per user on a memory file system
// that only the user can enter, so that no one else can make or open the user's objects:
// "/dev/shm/qk-<uid>" (mode 0700, owned by the user), or "/run/user/<uid>/qk" when another user
// holds that name; empty when neither can be had (the objects then fail with
// ERROR_ACCESS_DENIED). In it: the segment file of a key (empty path without a folder), opened
// (or made, mode 0600) without following links; an OFD lock on its first byte (write = alone,
// read = one of its users); and whether the segment is still linked after the lock was taken.
std::string NamedObjectFolder();
std::string NamedSegmentPath(const std::string& key);
int OpenSegment(const std::string& path, bool create);
bool LockFirstByte(int fd, short type, bool wait);
bool StillLinked(int fd);

}  // namespace qkplat
