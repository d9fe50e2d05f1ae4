// The multimedia engine's threads: deadlines in order on the engine thread, client callbacks in
// order on their lanes (see winmm_engine.h).
#include "platform/mm/winmm_engine.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <map>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/sync/winobj_internal.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

struct Job;
using JobKey = std::tuple<ULONGLONG, uint32_t, uint64_t>;  // deadline, order, sequence
using JobQueue = std::map<JobKey, Job*>;

struct Job {
  UINT64 id;
  EngineService service;
  void* context;
  uint32_t order;
  uint64_t seq;
  ULONGLONG due = kNoClockDeadline;
  bool running = false;
  bool removed = false;
  // Its node in the deadline order while it is out of it, so that moving a deadline allocates
  // nothing.
  JobQueue::node_type node;
};

struct Call {
  const void* owner;
  std::function<void()> run;
  uint64_t seq;  // the order in which calls were queued, over every lane
};

struct Lane {
  const void* key = nullptr;
  pthread_t thread{};
  DWORD tid = 0;
  ClockCondition wake;  // a call was queued, its turn may have come, or the lane ends
  std::deque<Call> calls;
  const void* runningOwner = nullptr;
  bool ending = false;    // the thread ends once its queue is empty
  bool finished = false;  // the thread has left its loop
  bool claimed = false;   // a thread that ends it waits for it and joins it
};

struct Engine {
  std::mutex mu;
  bool started = false;
  bool stopping = false;
  pthread_t engineThread{};
  DWORD engineTid = 0;

  // Engine thread.
  ClockCondition wake;     // a job was added or armed earlier than the engine's deadline
  ClockCondition jobDone;  // a service has returned
  JobQueue queue;
  std::unordered_map<UINT64, Job*> jobs;
  UINT64 nextJob = 1;
  uint64_t nextSeq = 0;
  ULONGLONG sleepingUntil = kNoClockDeadline;  // the engine thread's present deadline

  // Callback lanes.
  std::unordered_map<const void*, Lane*> lanes;  // by key, while they take calls
  std::vector<Lane*> ended;                      // ending or ended, not joined yet
  ClockCondition callDone;                       // a call has returned, or a lane has finished
  uint64_t nextCall = 0;
  int callsRunning = 0;
  int turnWaiters = 0;  // lanes with calls that wait for their turn (virtual clocks)
};

Engine& E() {
  static Engine* e = new Engine;  // never destroyed: its threads may outlive static objects
  return *e;
}

JobKey KeyOf(const Job* j) { return JobKey(j->due, j->order, j->seq); }

// With the engine lock held: puts a job into the deadline order and wakes the engine thread when
// it must wake earlier than planned.
void MmEngineArmLocked(Engine& e, Job* j, ULONGLONG due) {
  if (j->due != kNoClockDeadline && !j->running) {
    JobQueue::node_type node = e.queue.extract(KeyOf(j));
    if (!node.empty()) j->node = std::move(node);
  }
  j->due = due;
  if (due == kNoClockDeadline || j->running) return;  // a running job is put back when it returns
  if (j->node.empty()) {
    e.queue.emplace(KeyOf(j), j);
  } else {
    j->node.key() = KeyOf(j);
    e.queue.insert(std::move(j->node));
  }
  if (due < e.sleepingUntil) e.wake.NotifyAll();
}

void EngineMain(void*) {
  pthread_setname_np(pthread_self(), "qk-mm-engine");
  Engine& e = E();
  std::unique_lock<std::mutex> lock(e.mu);
  e.engineTid = CurrentThreadId();
  while (!e.stopping) {
    ULONGLONG now = ClockNow();
    if (!e.queue.empty() && std::get<0>(e.queue.begin()->first) <= now) {
      Job* j = e.queue.begin()->second;
      j->node = e.queue.extract(e.queue.begin());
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
        MmEngineArmLocked(e, j, next);
      } else {
        MmEngineArmLocked(e, j, j->due);
      }
      e.jobDone.NotifyAll();
      continue;
    }
    e.sleepingUntil = e.queue.empty() ? kNoClockDeadline : std::get<0>(e.queue.begin()->first);
    e.wake.WaitUntil(lock, e.sleepingUntil);
    e.sleepingUntil = 0;  // awake: nobody needs to wake it
  }
}

template <class F>
void ForEachLaneLocked(Engine& e, F f) {
  for (auto& entry : e.lanes) f(entry.second);
  for (Lane* l : e.ended) f(l);
}

bool OnLaneThreadLocked(Engine& e) {
  DWORD self = CurrentThreadId();
  bool on = false;
  ForEachLaneLocked(e, [&](Lane* l) { on = on || l->tid == self; });
  return on;
}

// With the engine lock held: may the lane start its next call now? Under the virtual clocks the
// lanes take turns in the order the calls were queued.
bool MayRunLocked(Engine& e, const Lane* lane) {
  if (lane->calls.empty()) return false;
  if (!ClockIsVirtual()) return true;
  if (e.callsRunning > 0) return false;
  uint64_t seq = lane->calls.front().seq;
  bool first = true;
  ForEachLaneLocked(e, [&](Lane* l) { first = first && (l->calls.empty() || l->calls.front().seq >= seq); });
  return first;
}

// With the engine lock held: lanes that wait for their turn look again.
void WakeTurnWaitersLocked(Engine& e) {
  if (e.turnWaiters > 0) ForEachLaneLocked(e, [](Lane* l) { l->wake.NotifyAll(); });
}

void LaneMain(void* context) {
  Lane* lane = static_cast<Lane*>(context);
  pthread_setname_np(pthread_self(), "qk-mm-callback");
  Engine& e = E();
  std::unique_lock<std::mutex> lock(e.mu);
  lane->tid = CurrentThreadId();
  for (;;) {
    while (!e.stopping && !MayRunLocked(e, lane) && !(lane->ending && lane->calls.empty())) {
      bool waitsForTurn = !lane->calls.empty();
      e.turnWaiters += waitsForTurn;
      lane->wake.WaitUntil(lock, kNoClockDeadline);
      e.turnWaiters -= waitsForTurn;
    }
    if (e.stopping || lane->calls.empty()) break;
    Call call = std::move(lane->calls.front());
    lane->calls.pop_front();
    lane->runningOwner = call.owner;
    e.callsRunning++;
    lock.unlock();
    call.run();
    call.run = nullptr;  // what the call holds goes before the owner counts as done
    lock.lock();
    lane->runningOwner = nullptr;
    e.callsRunning--;
    e.callDone.NotifyAll();
    WakeTurnWaitersLocked(e);
  }
  lane->finished = true;
  e.callDone.NotifyAll();
}

// Joins lanes whose threads have finished (or, at unload, gives up after a while) and frees them.
void JoinLanes(const std::vector<Lane*>& lanes, int limitMs) {
  for (Lane* l : lanes) {
    if (JoinLayerThread(l->thread, limitMs)) delete l;  // else a callback that never returns keeps it
  }
}

// With the engine lock held: takes the ended lanes whose threads have finished (and that no
// other thread waits for).
std::vector<Lane*> TakeFinishedLocked(Engine& e) {
  std::vector<Lane*> done;
  for (auto it = e.ended.begin(); it != e.ended.end();) {
    if ((*it)->finished && !(*it)->claimed) {
      done.push_back(*it);
      it = e.ended.erase(it);
    } else {
      ++it;
    }
  }
  return done;
}

void StopEngine() {
  Engine& e = E();
  bool started;
  std::vector<Lane*> lanes;
  std::deque<Call> dropped;
  {
    std::lock_guard<std::mutex> lock(e.mu);
    e.stopping = true;
    started = e.started;
    e.wake.NotifyAll();
    ForEachLaneLocked(e, [&](Lane* l) {
      for (Call& c : l->calls) dropped.push_back(std::move(c));
      l->calls.clear();
      l->wake.NotifyAll();
      if (!l->claimed) lanes.push_back(l);  // else the thread that ends it joins it
    });
    e.lanes.clear();
    e.ended.clear();
  }
  dropped.clear();
  if (!started) return;
  JoinLayerThread(e.engineThread, 2000);
  JoinLanes(lanes, 2000);
}

}  // namespace

bool StartMmEngine() {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mu);
  if (e.started) return true;
  if (e.stopping) return false;
  HANDLE engine = nullptr;
  if (!StartLayerThread(EngineMain, nullptr, &e.engineThread, &engine)) return false;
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
  Job* j = new Job{e.nextJob++, service, context, order, e.nextSeq++, kNoClockDeadline, false, false, {}};
  e.jobs.emplace(j->id, j);
  MmEngineArmLocked(e, j, due);
  return j->id;
}

bool EngineSetDeadline(UINT64 job, ULONGLONG due) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mu);
  auto it = e.jobs.find(job);
  if (it == e.jobs.end() || it->second->removed) return false;
  MmEngineArmLocked(e, it->second, due);
  return true;
}

bool EngineRemoveJob(UINT64 job) {
  Engine& e = E();
  std::unique_lock<std::mutex> lock(e.mu);
  auto it = e.jobs.find(job);
  if (it == e.jobs.end() || it->second->removed) return false;
  Job* j = it->second;
  if (!j->running) {
    MmEngineArmLocked(e, j, kNoClockDeadline);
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

bool EngineQueueCallback(const void* laneKey, const void* owner, std::function<void()> call) {
  Engine& e = E();
  std::lock_guard<std::mutex> lock(e.mu);
  if (!e.started || e.stopping) return false;
  Lane*& lane = e.lanes[laneKey];
  if (!lane) {
    lane = new Lane;
    lane->key = laneKey;
    if (!StartLayerThread(LaneMain, lane, &lane->thread, nullptr)) {
      delete lane;
      e.lanes.erase(laneKey);
      return false;
    }
  }
  lane->calls.push_back(Call{owner, std::move(call), e.nextCall++});
  lane->wake.NotifyAll();
  return true;
}

const void* TimerLane() {
  static const char key = 0;
  return &key;
}

void EngineEndLane(const void* laneKey) {
  Engine& e = E();
  Lane* lane = nullptr;
  std::vector<Lane*> finished;
  {
    std::unique_lock<std::mutex> lock(e.mu);
    finished = TakeFinishedLocked(e);
    auto it = e.lanes.find(laneKey);
    if (it != e.lanes.end()) {
      lane = it->second;
      e.lanes.erase(it);
      e.ended.push_back(lane);  // still seen by cancels, drains and the turns while it ends
      lane->ending = true;
      lane->wake.NotifyAll();
      if (OnLaneThreadLocked(e)) {
        lane = nullptr;  // joined later: a lane cannot wait for itself, nor for its turn
      } else {
        lane->claimed = true;
        while (!lane->finished) e.callDone.WaitUntil(lock, kNoClockDeadline);
        auto self = std::find(e.ended.begin(), e.ended.end(), lane);
        if (self != e.ended.end()) e.ended.erase(self);
      }
    }
  }
  if (lane) finished.push_back(lane);
  JoinLanes(finished, 2000);
}

void EngineCancelCallbacks(const void* owner) {
  Engine& e = E();
  std::deque<Call> dropped;
  {
    std::unique_lock<std::mutex> lock(e.mu);
    ForEachLaneLocked(e, [&](Lane* l) {
      for (auto it = l->calls.begin(); it != l->calls.end();) {
        if (it->owner == owner) {
          dropped.push_back(std::move(*it));
          it = l->calls.erase(it);
        } else {
          ++it;
        }
      }
    });
    WakeTurnWaitersLocked(e);
    DWORD self = CurrentThreadId();
    auto running = [&] {
      bool r = false;
      ForEachLaneLocked(e, [&](Lane* l) { r = r || (l->runningOwner == owner && l->tid != self); });
      return r;
    };
    while (running()) e.callDone.WaitUntil(lock, kNoClockDeadline);
  }
  // What the dropped calls hold is released without the engine lock.
}

void EngineDrainCallbacks(const void* owner) {
  Engine& e = E();
  std::unique_lock<std::mutex> lock(e.mu);
  if (OnLaneThreadLocked(e)) return;
  auto pending = [&] {
    bool p = false;
    ForEachLaneLocked(e, [&](Lane* l) {
      if (l->runningOwner == owner) p = true;
      for (const Call& c : l->calls)
        if (c.owner == owner) p = true;
    });
    return p;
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
  return e.started && OnLaneThreadLocked(e);
}

}  // namespace qkplat
