// The multimedia engine's two threads: deadlines in order on the engine thread, client callbacks
// in order on the callback thread (see winmm_engine.h).
#include "platform/mm/winmm_engine.h"

#include <deque>
#include <map>
#include <tuple>
#include <unordered_map>

#include "platform/sync/winobj_internal.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

struct Job {
  UINT64 id;
  EngineService service;
  void* context;
  uint32_t order;
  uint64_t seq;
  ULONGLONG due = kNoClockDeadline;
  bool running = false;
  bool removed = false;
};

using JobKey = std::tuple<ULONGLONG, uint32_t, uint64_t>;  // deadline, order, sequence

struct Call {
  const void* owner;
  std::function<void()> run;
};

struct Engine {
  std::mutex mu;
  bool started = false;
  bool stopping = false;
  pthread_t engineThread{}, callbackThread{};
  DWORD engineTid = 0, callbackTid = 0;

  // Engine thread.
  ClockCondition wake;     // a job was added or armed earlier than the engine's deadline
  ClockCondition jobDone;  // a service has returned
  std::map<JobKey, Job*> queue;
  std::unordered_map<UINT64, Job*> jobs;
  UINT64 nextJob = 1;
  uint64_t nextSeq = 0;
  ULONGLONG sleepingUntil = kNoClockDeadline;  // the engine thread's present deadline

  // Callback thread.
  ClockCondition callsQueued;
  ClockCondition callDone;
  std::deque<Call> calls;
  const void* runningOwner = nullptr;
};

Engine& E() {
  static Engine* e = new Engine;  // never destroyed: its threads may outlive static objects
  return *e;
}

JobKey KeyOf(const Job* j) { return JobKey(j->due, j->order, j->seq); }

// With the engine lock held: puts a job into the deadline order and wakes the engine thread when
// it must wake earlier than planned.
void ArmLocked(Engine& e, Job* j, ULONGLONG due) {
  if (j->due != kNoClockDeadline && !j->running) e.queue.erase(KeyOf(j));
  j->due = due;
  if (due == kNoClockDeadline || j->running) return;  // a running job is put back when it returns
  e.queue.emplace(KeyOf(j), j);
  if (due < e.sleepingUntil) e.wake.NotifyAll();
}

void EngineMain(void*) {
  Engine& e = E();
  std::unique_lock<std::mutex> lock(e.mu);
  e.engineTid = CurrentThreadId();
  while (!e.stopping) {
    ULONGLONG now = ClockNow();
    if (!e.queue.empty() && std::get<0>(e.queue.begin()->first) <= now) {
      Job* j = e.queue.begin()->second;
      e.queue.erase(e.queue.begin());
      ULONGLONG due = j->due;
      j->due = kNoClockDeadline;
      j->running = true;
      lock.unlock();
      ULONGLONG next = j->service(j->context, due);
      lock.lock();
      j->running = false;
      if (j->removed) {
        e.jobs.erase(j->id);
        delete j;
      } else if (j->due == kNoClockDeadline) {  // not armed anew meanwhile
        ArmLocked(e, j, next);
      } else {
        ArmLocked(e, j, j->due);
      }
      e.jobDone.NotifyAll();
      continue;
    }
    e.sleepingUntil = e.queue.empty() ? kNoClockDeadline : std::get<0>(e.queue.begin()->first);
    e.wake.WaitUntil(lock, e.sleepingUntil);
    e.sleepingUntil = 0;  // awake: nobody needs to wake it
  }
}

void CallbackMain(void*) {
  Engine& e = E();
  std::unique_lock<std::mutex> lock(e.mu);
  e.callbackTid = CurrentThreadId();
  for (;;) {
    while (!e.stopping && e.calls.empty()) e.callsQueued.WaitUntil(lock, kNoClockDeadline);
    if (e.stopping) break;
    Call call = std::move(e.calls.front());
    e.calls.pop_front();
    e.runningOwner = call.owner;
    lock.unlock();
    call.run();
    call.run = nullptr;  // what the call holds goes before the owner counts as done
    lock.lock();
    e.runningOwner = nullptr;
    e.callDone.NotifyAll();
  }
}

void StopEngine() {
  Engine& e = E();
  bool started;
  std::deque<Call> dropped;
  {
    std::lock_guard<std::mutex> lock(e.mu);
    e.stopping = true;
    started = e.started;
    e.wake.NotifyAll();
    e.callsQueued.NotifyAll();
    dropped.swap(e.calls);
  }
  dropped.clear();
  if (!started) return;
  JoinLayerThread(e.engineThread, 2000);
  JoinLayerThread(e.callbackThread, 2000);
}

}  // namespace

bool StartMmEngine() {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mu);
  if (e.started) return true;
  if (e.stopping) return false;
  HANDLE engine = nullptr;
  if (!StartLayerThread(EngineMain, nullptr, &e.engineThread, &engine)) return false;
  if (!StartLayerThread(CallbackMain, nullptr, &e.callbackThread, nullptr)) {
    e.stopping = true;  // the engine thread ends when it next looks
    e.wake.NotifyAll();
    CloseHandle(engine);
    return false;
  }
  SetThreadPriority(engine, THREAD_PRIORITY_TIME_CRITICAL);
  CloseHandle(engine);
  e.started = true;
  AddLayerShutdownHook(StopEngine);
  return true;
}

UINT64 EngineAddJob(EngineService service, void* context, uint32_t order, ULONGLONG due) {
  if (!service) return 0;
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mu);
  if (!e.started || e.stopping) return 0;
  Job* j = new Job{e.nextJob++, service, context, order, e.nextSeq++};
  e.jobs.emplace(j->id, j);
  ArmLocked(e, j, due);
  return j->id;
}

bool EngineSetDeadline(UINT64 job, ULONGLONG due) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mu);
  auto it = e.jobs.find(job);
  if (it == e.jobs.end() || it->second->removed) return false;
  ArmLocked(e, it->second, due);
  return true;
}

bool EngineRemoveJob(UINT64 job) {
  Engine& e = E();
  std::unique_lock<std::mutex> lock(e.mu);
  auto it = e.jobs.find(job);
  if (it == e.jobs.end() || it->second->removed) return false;
  Job* j = it->second;
  if (!j->running) {
    ArmLocked(e, j, kNoClockDeadline);
    e.jobs.erase(it);
    delete j;
    return true;
  }
  j->removed = true;  // the engine thread deletes it when its service returns
  if (e.engineTid != CurrentThreadId()) {
    while (e.jobs.count(job)) e.jobDone.WaitUntil(lock, kNoClockDeadline);
  }
  return true;
}

bool EngineQueueCallback(const void* owner, std::function<void()> call) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mu);
  if (!e.started || e.stopping) return false;
  e.calls.push_back(Call{owner, std::move(call)});
  e.callsQueued.NotifyAll();
  return true;
}

void EngineCancelCallbacks(const void* owner) {
  Engine& e = E();
  std::deque<Call> dropped;
  {
    std::unique_lock<std::mutex> lock(e.mu);
    for (auto it = e.calls.begin(); it != e.calls.end();) {
      if (it->owner == owner) {
        dropped.push_back(std::move(*it));
        it = e.calls.erase(it);
      } else {
        ++it;
      }
    }
    if (e.callbackTid != CurrentThreadId()) {
      while (e.runningOwner == owner) e.callDone.WaitUntil(lock, kNoClockDeadline);
    }
  }
  // What the dropped calls hold is released without the engine lock.
}

void EngineDrainCallbacks(const void* owner) {
  Engine& e = E();
  std::unique_lock<std::mutex> lock(e.mu);
  if (e.callbackTid == CurrentThreadId()) return;
  auto pending = [&] {
    if (e.runningOwner == owner) return true;
    for (const Call& c : e.calls)
      if (c.owner == owner) return true;
    return false;
  };
  while (!e.stopping && pending()) e.callDone.WaitUntil(lock, kNoClockDeadline);
}

bool OnEngineThread() {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mu);
  return e.started && e.engineTid == CurrentThreadId();
}

bool OnCallbackThread() {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mu);
  return e.started && e.callbackTid == CurrentThreadId();
}

}  // namespace qkplat
