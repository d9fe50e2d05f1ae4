// Threads: the per-thread record, CreateThread and its relatives, thread-local storage, the
// thread-exit hook and asynchronous procedure calls.
#include <pthread.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/sync/winobj_internal.h"
#include "platform/core/winsys.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

thread_local ThreadState* t_state = nullptr;
thread_local DWORD t_tid = 0;
thread_local DWORD t_exitCode = 0;
thread_local bool t_exitCallbacksRan = false;
thread_local bool t_inExitCallback = false;

// Thread ids: multiples of 4, never 0, not reused within the process.
std::atomic<DWORD> g_nextTid{0};
DWORD NewThreadId() {
  DWORD id;
  do id = g_nextTid.fetch_add(4, std::memory_order_relaxed) + 4;
  while (id == 0);
  return id;
}

std::vector<ThreadState*>& Threads() {  // guarded by the wait lock
  static auto* v = new std::vector<ThreadState*>;
  return *v;
}

// ---- thread-exit callbacks -----------------------------------------------------------------
struct ExitCallbacks {
  std::mutex mu;
  std::condition_variable idle;
  std::vector<std::pair<void (*)(void*), void*>> list;
  int running = 0;
};

ExitCallbacks& Callbacks() {
  static ExitCallbacks* c = new ExitCallbacks;  // never destroyed
  return *c;
}

void RunExitCallbacks() {
  ExitCallbacks& c = Callbacks();
  std::vector<std::pair<void (*)(void*), void*>> copy;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.list.empty()) return;
    copy = c.list;
    c.running++;
  }
  t_inExitCallback = true;
  for (auto& cb : copy) cb.first(cb.second);
  t_inExitCallback = false;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    c.running--;
  }
  c.idle.notify_all();
}

pthread_key_t g_exitKey;

void OnThreadExit(void* p) {
  ThreadState* ts = static_cast<ThreadState*>(p);
  if (!t_exitCallbacksRan) {
    t_exitCallbacksRan = true;
    RunExitCallbacks();
  }
  std::vector<Waitable*> owned;
  std::vector<SentCall*> orphans;
  ThreadObject* obj = nullptr;
  {
    WaitLock lock;
    owned.swap(ts->ownedMutexes);
    for (Waitable* m : owned) static_cast<SyncObject*>(m)->AbandonLocked(ts->tid);
    ts->exited = true;
    auto& all = Threads();
    all.erase(std::remove(all.begin(), all.end(), ts), all.end());
    orphans = TakeSentCallsLocked(ts);
    DestroyQueueLocked(ts);
    ts->apcs.clear();
    obj = ts->object;
    ts->object = nullptr;
    SetCountedLocked(ts, false);
    if (obj) {
      obj->exited = true;
      obj->exitCode = t_exitCode;
      obj->ts = nullptr;
      obj->WakeWaitersLocked();
    }
  }
  for (Waitable* m : owned) m->Release();
  for (SentCall* c : orphans) c->cancel(c);  // their senders go on
  if (obj) obj->Release();
  NoteParked(ts, true);  // an ended thread counts as settled for the virtual clock
  if (t_state == ts) t_state = nullptr;
  ts->Release();
}

void MakeExitKey() { pthread_key_create(&g_exitKey, OnThreadExit); }

void Adopt(ThreadState* ts) {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, MakeExitKey);
  t_state = ts;
  pthread_setspecific(g_exitKey, ts);
}

// ---- thread-local storage ------------------------------------------------------------------
constexpr DWORD kTlsExpansion = 1024;
constexpr DWORD kTlsSlots = TLS_MINIMUM_AVAILABLE + kTlsExpansion;

struct TlsTable {
  std::mutex mu;
  std::bitset<kTlsSlots> used;
};

TlsTable& Tls() {
  static TlsTable* t = new TlsTable;
  return *t;
}

std::atomic<void*>* TlsSlot(ThreadState* ts, DWORD index, bool create) {
  if (index < TLS_MINIMUM_AVAILABLE) return &ts->tls[index];
  std::atomic<void*>* ext = ts->tlsExt.load(std::memory_order_acquire);
  if (!ext) {
    if (!create) return nullptr;
    ext = new std::atomic<void*>[kTlsExpansion]();
    ts->tlsExt.store(ext, std::memory_order_release);
  }
  return &ext[index - TLS_MINIMUM_AVAILABLE];
}

Ref<ThreadObject> ReferenceThread(HANDLE h) { return ReferenceHandleAs<ThreadObject>(h, ObjectKind::Thread); }

// ---- CreateThread --------------------------------------------------------------------------
int HostTid() { return int(syscall(SYS_gettid)); }

void* ThreadMain(void* arg) {
  ThreadState* ts = static_cast<ThreadState*>(arg);
  t_tid = ts->tid;
  Adopt(ts);
  ThreadObject* obj = ts->object;  // set before the thread started; kept until it ends
  // A suspended thread counts as blocked until ResumeThread opens the gate.
  while (obj->gate.load(std::memory_order_acquire) == 0) FutexWait(&obj->gate, 0, -1, false);
  DWORD_PTR affinity;
  {
    WaitLock lock;
    affinity = obj->affinity;
    ts->hostTid = HostTid();
  }
  if (affinity) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned i = 0; i < 64; ++i)
      if (affinity & (DWORD_PTR(1) << i)) CPU_SET(i, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  ApplyHostScheduling(obj);
  t_exitCode = obj->start(obj->parameter);
  return nullptr;
}

// ---- priorities and processors on the host -------------------------------------------------
// Time-critical and highest threads ask the host for real-time scheduling (SCHED_FIFO, which
// child processes do not inherit): time-critical at the priority QK_RT_PRIORITY names (1 to 99,
// default 20), highest one below it (at least 1); QK_RT_PRIORITY=0 never asks. The host grants it
// with CAP_SYS_NICE, or up to its RLIMIT_RTPRIO. Without it these threads, and above-normal ones,
// take the most favourable nice value the host allows (RLIMIT_NICE, or CAP_SYS_NICE): down to -20
// for time-critical, -10 for highest, -5 for above normal, never above 0. Priorities below normal
// raise the nice value (always allowed; going back needs the host's permission and is tried).
// What the first time-critical thread was granted goes to the debug output once. With
// QK_PIN_WORKERS=1 a thread with an ideal processor runs only there.
bool EnvFlag(const char* name) {
  const char* v = getenv(name);
  return v && !strcmp(v, "1");
}

constexpr int kDefaultRtPriority = 20;

// The host's permissions, read when a thread first asks for a priority above normal.
struct HostScheduling {
  int request = kDefaultRtPriority;  // FIFO priority asked for time-critical threads, 0: never
  std::string requestNote;           // why the request is what it is
  bool capable = false;              // CAP_SYS_NICE
  rlim_t rtLimit = 0;                // RLIMIT_RTPRIO
  int niceFloor = 0;                 // the lowest nice value allowed

  // The FIFO priority time-critical threads may have, 0 when none.
  int RtPriority() const {
    if (request <= 0) return 0;
    return capable ? request : int(std::min<rlim_t>(rlim_t(request), rtLimit));
  }
};

bool HasSysNice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

HostScheduling ReadHostScheduling() {
  HostScheduling h;
  const char* v = getenv("QK_RT_PRIORITY");
  if (v && *v) {
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    int top = sched_get_priority_max(SCHED_FIFO);
    if (*end || n < 0) {
      h.requestNote = std::string("QK_RT_PRIORITY=") + v + " is not a priority; ";
    } else {
      h.request = int(std::min<long>(n, top > 0 ? top : 99));
    }
  }
  h.capable = HasSysNice();
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0) h.rtLimit = limit.rlim_cur;
  if (h.capable) {
    h.niceFloor = -20;
  } else if (getrlimit(RLIMIT_NICE, &limit) == 0) {
    // RLIMIT_NICE n allows nice values down to 20 - n.
    h.niceFloor = limit.rlim_cur == RLIM_INFINITY ? -20 : 20 - int(std::min<rlim_t>(limit.rlim_cur, 40));
  } else {
    h.niceFloor = 20;
  }
  return h;
}

const HostScheduling& Host() {
  static const HostScheduling h = ReadHostScheduling();
  return h;
}

int NiceFor(int priority) {
  int wanted;
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
      return 19;
    case THREAD_PRIORITY_LOWEST:
      return 10;
    case THREAD_PRIORITY_BELOW_NORMAL:
      return 5;
    case THREAD_PRIORITY_ABOVE_NORMAL:
      wanted = -5;
      break;
    case THREAD_PRIORITY_HIGHEST:
      wanted = -10;
      break;
    case THREAD_PRIORITY_TIME_CRITICAL:
      wanted = -20;
      break;
    default:
      return 0;
  }
  return std::min(0, std::max(wanted, Host().niceFloor));
}

// Writes once what time-critical threads were granted.
void NoteGrant(const std::string& what) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const HostScheduling& h = Host();
    std::string why;
    if (h.request <= 0) {
      why = "real-time off by QK_RT_PRIORITY=0";
    } else if (h.RtPriority() <= 0) {
      why = "real-time refused: no CAP_SYS_NICE and RLIMIT_RTPRIO " + std::to_string(h.rtLimit);
    } else {
      why = "real-time refused by the host";
    }
    std::string line = "qkplatform: time-critical threads: " + what;
    if (what.compare(0, 9, "real-time") != 0) line += " (" + h.requestNote + why + ")";
    OutputDebugStringA((line + "\n").c_str());
  });
}

void ApplyPriority(int hostTid, int priority) {
  bool high = priority == THREAD_PRIORITY_TIME_CRITICAL || priority == THREAD_PRIORITY_HIGHEST;
  int fifo = 0;
  if (high) {
    int top = Host().RtPriority();
    fifo = priority == THREAD_PRIORITY_TIME_CRITICAL ? top : std::max(1, top - 1);
    if (top <= 0) fifo = 0;
  }
  if (fifo > 0) {
    sched_param param{};
    param.sched_priority = fifo;
    if (sched_setscheduler(hostTid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) {
      if (priority == THREAD_PRIORITY_TIME_CRITICAL)
        NoteGrant("real-time (SCHED_FIFO priority " + std::to_string(fifo) + ")");
      return;
    }
  }
  if (sched_getscheduler(hostTid) != SCHED_OTHER) {
    sched_param param{};
    sched_setscheduler(hostTid, SCHED_OTHER, &param);
  }
  int nice = NiceFor(priority);
  errno = 0;
  int now = getpriority(PRIO_PROCESS, id_t(hostTid));  // -1 is a nice value too: errno tells
  bool known = errno == 0;
  if (!known || now != nice) {
    if (setpriority(PRIO_PROCESS, id_t(hostTid), nice) != 0) nice = known ? now : 0;  // refused: kept
  }
  if (priority == THREAD_PRIORITY_TIME_CRITICAL)
    NoteGrant(nice < 0 ? "nice " + std::to_string(nice) : std::string("normal priority"));
}

void ApplyIdealProcessor(int hostTid, DWORD processor) {
  static const bool pin = EnvFlag("QK_PIN_WORKERS");
  if (!pin || processor >= CPU_SETSIZE) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  sched_setaffinity(hostTid, sizeof set, &set);
}

DWORD_PTR ReadAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  DWORD_PTR mask = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (unsigned i = 0; i < 64; ++i)
      if (CPU_ISSET(i, &set)) mask |= DWORD_PTR(1) << i;
  }
  return mask ? mask : 1;
}

// The processors of the process, as they were when the layer was loaded (later calls would see
// only the calling thread's own mask).
const DWORD_PTR g_processAffinity = ReadAffinity();
DWORD_PTR ProcessAffinity() { return g_processAffinity; }

}  // namespace

void ApplyHostScheduling(ThreadObject* obj) {
  int hostTid, priority;
  DWORD ideal;
  bool idealSet;
  {
    WaitLock lock;
    if (!obj->ts || !obj->ts->hostTid) return;  // not running (yet, or any more)
    hostTid = obj->ts->hostTid;
    priority = obj->priority;
    ideal = obj->idealProcessor;
    idealSet = obj->idealSet;
  }
  ApplyPriority(hostTid, priority);
  if (idealSet) ApplyIdealProcessor(hostTid, ideal);
}

void ThreadState::Release() {
  if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete[] tlsExt.load();
    delete this;
  }
}

DWORD CurrentThreadId() {
  if (!t_tid) t_tid = NewThreadId();
  return t_tid;
}

ThreadState* CurrentThreadStateIfAny() { return t_state; }

ThreadObject::~ThreadObject() {
  if (childGate >= 0) close(childGate);  // a child never resumed ends before it runs anything
}

ThreadState* CurrentThreadState() {
  if (t_state) return t_state;
  ThreadState* ts = new ThreadState;
  ts->tid = CurrentThreadId();
  ts->hostTid = HostTid();
  {
    WaitLock lock;
    Threads().push_back(ts);
  }
  Adopt(ts);
  return ts;
}

ThreadState* FindThreadLocked(DWORD tid) {
  for (ThreadState* ts : Threads())
    if (ts->tid == tid) return ts;
  return nullptr;
}

const std::vector<ThreadState*>& AllThreadsLocked() { return Threads(); }

ThreadObject* ThreadObjectForLocked(ThreadState* ts) {
  if (!ts->object) {
    ts->object = new ThreadObject(ts->tid);  // the thread's own reference
    ts->object->ts = ts;
  }
  return ts->object;
}

}  // namespace qkplat

using namespace qkplat;

// ---- threads -------------------------------------------------------------------------------
namespace qkplat QKPLAT_EXPORT {
namespace {

// Makes the records of a new thread and starts it (counted for the clock; a suspended thread
// counts as blocked until resumed). The thread object with a reference of the caller's, or null
// with the last error set.
ThreadObject* SpawnThread(SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended,
                          pthread_t* joinable) {
  DWORD tid = NewThreadId();
  ThreadObject* obj = new ThreadObject(tid);  // the caller's reference
  obj->start = start;
  obj->parameter = parameter;
  if (suspended) {
    obj->suspendCount = 1;
    obj->gate.store(0);
  }
  ThreadState* ts = new ThreadState;
  ts->tid = tid;
  {
    WaitLock lock;
    obj->AddRef();  // the thread's reference
    ts->object = obj;
    obj->ts = ts;
    Threads().push_back(ts);
    ts->blocked = suspended;
    SetCountedLocked(ts, true);  // running from now on, unless suspended
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  if (stackSize) {
    SIZE_T page = SIZE_T(sysconf(_SC_PAGESIZE));
    SIZE_T size = std::max<SIZE_T>((stackSize + page - 1) / page * page, 64 * 1024);
    pthread_attr_setstacksize(&attr, size);
  }
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, ThreadMain, ts);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    {
      WaitLock lock;
      SetCountedLocked(ts, false);
      auto& all = Threads();
      all.erase(std::remove(all.begin(), all.end(), ts), all.end());
      ts->object = nullptr;
      obj->ts = nullptr;
    }
    obj->Release();
    obj->Release();
    ts->Release();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (joinable) *joinable = thread;
  return obj;
}

struct LayerStart {
  void (*main)(void*);
  void* context;
};

DWORD WINAPI LayerThreadMain(LPVOID p) {
  LayerStart start = *static_cast<LayerStart*>(p);
  delete static_cast<LayerStart*>(p);
  start.main(start.context);
  return 0;
}

}  // namespace

bool StartLayerThread(void (*main)(void*), void* context, pthread_t* thread, HANDLE* handle) {
  auto* start = new LayerStart{main, context};
  ThreadObject* obj = SpawnThread(0, LayerThreadMain, start, false, thread);
  if (!obj) {
    delete start;
    return false;
  }
  if (handle)
    *handle = InsertHandle(obj, THREAD_ALL_ACCESS);
  else
    obj->Release();
  return true;
}

bool JoinLayerThread(pthread_t thread, int limitMs) {
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += limitMs / 1000;
  until.tv_nsec += long(limitMs % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000;
  }
  return pthread_timedjoin_np(thread, nullptr, &until) == 0;
}

}  // namespace qkplat

QKPLAT_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                               LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress || (dwCreationFlags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ThreadObject* obj = SpawnThread(dwStackSize, lpStartAddress, lpParameter, dwCreationFlags & CREATE_SUSPENDED, nullptr);
  if (!obj) return nullptr;
  DWORD tid = obj->tid;
  HANDLE h = InsertHandle(obj);
  if (h && lpThreadId) *lpThreadId = tid;
  return h;
}

QKPLAT_API void ExitThread(DWORD dwExitCode) {
  t_exitCode = dwExitCode;
  pthread_exit(nullptr);
}

// Ending another thread from outside cannot be done safely here, and no caller needs it.
QKPLAT_API BOOL TerminateThread(HANDLE hThread, DWORD) {
  if (!ReferenceThread(hThread)) return FALSE;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

QKPLAT_API BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  Ref<ThreadObject> t = ReferenceThread(hThread);
  if (!t) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WaitLock lock;
  *lpExitCode = t->exited ? t->exitCode : STILL_ACTIVE;
  return TRUE;
}

QKPLAT_API DWORD GetCurrentThreadId(void) {
  CurrentThreadState();  // arms the thread-exit hook for threads not made by CreateThread
  return t_tid;
}

QKPLAT_API DWORD GetThreadId(HANDLE Thread) {
  Ref<ThreadObject> t = ReferenceThread(Thread);
  return t ? t->tid : 0;
}

QKPLAT_API DWORD ResumeThread(HANDLE hThread) {
  Ref<ThreadObject> t = ReferenceThread(hThread);
  if (!t) return DWORD(-1);
  WaitLock lock;
  DWORD previous = t->suspendCount;
  if (previous > 0 && --t->suspendCount == 0) {
    if (t->childGate >= 0) {  // a child process waiting to run its program
      char go = 1;
      while (write(t->childGate, &go, 1) < 0 && errno == EINTR) {
      }
      close(t->childGate);
      t->childGate = -1;
    } else {
      if (t->ts) MarkRunningLocked(t->ts);
      t->gate.store(1, std::memory_order_release);
      FutexWake(&t->gate, 1, false);
    }
  }
  return previous;
}

namespace {
bool ValidPriority(int nPriority) {
  switch (nPriority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      return true;
    default:
      return false;
  }
}
}  // namespace

// Priorities are recorded for GetThreadPriority and applied to the host thread as far as the host
// allows (see ApplyPriority); a thread not started yet takes them when it starts.
QKPLAT_API BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  Ref<ThreadObject> t = ReferenceThread(hThread);
  if (!t) return FALSE;
  if (nPriority == THREAD_MODE_BACKGROUND_BEGIN || nPriority == THREAD_MODE_BACKGROUND_END) {
    if (hThread != GetCurrentThread()) {  // only for the calling thread
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    WaitLock lock;
    t->background = nPriority == THREAD_MODE_BACKGROUND_BEGIN;
    return TRUE;
  }
  if (!ValidPriority(nPriority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool changed;
  {
    WaitLock lock;
    changed = t->priority != nPriority;
    t->priority = nPriority;
  }
  if (changed) ApplyHostScheduling(t.get());
  return TRUE;
}

QKPLAT_API int GetThreadPriority(HANDLE hThread) {
  Ref<ThreadObject> t = ReferenceThread(hThread);
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  WaitLock lock;
  return t->priority;
}

QKPLAT_API DWORD_PTR SetThreadAffinityMask(HANDLE hThread, DWORD_PTR dwThreadAffinityMask) {
  Ref<ThreadObject> t = ReferenceThread(hThread);
  if (!t) return 0;
  DWORD_PTR all = ProcessAffinity();
  if (dwThreadAffinityMask == 0 || (dwThreadAffinityMask & ~all)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool self;
  DWORD_PTR previous;
  {
    WaitLock lock;
    previous = t->affinity ? t->affinity : all;
    t->affinity = dwThreadAffinityMask;
    self = t->ts && t->ts == CurrentThreadStateIfAny();
  }
  if (self) {  // other threads apply it when they start; running ones keep theirs
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned i = 0; i < 64; ++i)
      if (dwThreadAffinityMask & (DWORD_PTR(1) << i)) CPU_SET(i, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  return previous;
}

// The ideal processor is recorded (and read back by a query with MAXIMUM_PROCESSORS); the thread
// is pinned to it only with QK_PIN_WORKERS=1.
QKPLAT_API DWORD SetThreadIdealProcessor(HANDLE hThread, DWORD dwIdealProcessor) {
  Ref<ThreadObject> t = ReferenceThread(hThread);
  if (!t) return DWORD(-1);
  DWORD previous;
  {
    WaitLock lock;
    previous = t->idealProcessor;
    if (dwIdealProcessor == MAXIMUM_PROCESSORS) return previous;  // a query
    long n = sysconf(_SC_NPROCESSORS_CONF);
    if (dwIdealProcessor >= DWORD(n > 0 ? n : 1)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return DWORD(-1);
    }
    t->idealProcessor = dwIdealProcessor;
    t->idealSet = true;
  }
  ApplyHostScheduling(t.get());
  return previous;
}

QKPLAT_API BOOL SwitchToThread(void) {
  sched_yield();
  return TRUE;
}

// ---- asynchronous procedure calls ----------------------------------------------------------
QKPLAT_API DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
  Ref<ThreadObject> t = ReferenceThread(hThread);
  if (!t) return 0;
  if (!pfnAPC) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WaitLock lock;
  if (!t->ts) {  // the thread has ended
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  t->ts->apcs.emplace_back(pfnAPC, dwData);
  WaitEngine::ThreadInputChangedLocked(t->ts);
  return 1;
}

// ---- thread-local storage ------------------------------------------------------------------
QKPLAT_API DWORD TlsAlloc(void) {
  TlsTable& t = Tls();
  std::lock_guard<std::mutex> lock(t.mu);
  for (DWORD i = 0; i < kTlsSlots; ++i) {
    if (!t.used[i]) {
      t.used[i] = true;
      return i;
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

QKPLAT_API BOOL TlsFree(DWORD dwTlsIndex) {
  TlsTable& t = Tls();
  std::lock_guard<std::mutex> lock(t.mu);
  if (dwTlsIndex >= kTlsSlots || !t.used[dwTlsIndex]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    WaitLock wl;  // every thread's value of the slot goes back to null
    for (ThreadState* ts : AllThreadsLocked())
      if (std::atomic<void*>* slot = TlsSlot(ts, dwTlsIndex, false)) slot->store(nullptr, std::memory_order_relaxed);
  }
  t.used[dwTlsIndex] = false;
  return TRUE;
}

QKPLAT_API LPVOID TlsGetValue(DWORD dwTlsIndex) {
  if (dwTlsIndex >= kTlsSlots) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::atomic<void*>* slot = TlsSlot(CurrentThreadState(), dwTlsIndex, false);
  SetLastError(ERROR_SUCCESS);
  return slot ? slot->load(std::memory_order_relaxed) : nullptr;
}

QKPLAT_API BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
  if (dwTlsIndex >= kTlsSlots) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TlsSlot(CurrentThreadState(), dwTlsIndex, true)->store(lpTlsValue, std::memory_order_relaxed);
  return TRUE;
}

// ---- thread-exit hook ----------------------------------------------------------------------
QKPLAT_API BOOL QkPlat_AddThreadExitCallback(void (*callback)(void*), void* context) {
  if (!callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ExitCallbacks& c = Callbacks();
  std::lock_guard<std::mutex> lock(c.mu);
  c.list.emplace_back(callback, context);
  return TRUE;
}

QKPLAT_API BOOL QkPlat_RemoveThreadExitCallback(void (*callback)(void*), void* context) {
  ExitCallbacks& c = Callbacks();
  std::unique_lock<std::mutex> lock(c.mu);
  auto it = std::find(c.list.begin(), c.list.end(), std::make_pair(callback, context));
  if (it == c.list.end()) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  c.list.erase(it);
  if (!t_inExitCallback) c.idle.wait(lock, [&] { return c.running == 0; });
  return TRUE;
}
