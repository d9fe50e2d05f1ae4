// The kernel-object model of the platform layer, for the areas that add handle kinds of their
// own (files, find handles, mappings, processes, change notifications, windows' message loops).
//
// Every handle refers to a reference-counted KObject through one process-wide handle table.
// Handle values are small multiples of 4, distinct from the pseudo handles, and a closed value
// comes back only after many thousands of other handles have been issued.
//
// Adding a non-waitable kind with a close action (file, find handle, mapping):
//   class FileObject : public qkplat::KObject {
//    public:
//     explicit FileObject(int fd) : KObject(qkplat::ObjectKind::File), fd_(fd) {}
//    protected:
//     ~FileObject() override { ::close(fd_); }   // runs when the last reference goes
//    private:
//     int fd_;
//   };
//   HANDLE h = qkplat::InsertHandle(new FileObject(fd));  // the handle takes over the reference
//   ... qkplat::Ref<FileObject> f = qkplat::ReferenceHandleAs<FileObject>(h, qkplat::ObjectKind::File);
// CloseHandle drops the handle's reference; the object lives on while any Ref holds it.
//
// Adding a waitable kind (process handle, change notification):
//   derive from qkplat::Waitable and implement IsSignaled (and Acquire when a successful wait
//   consumes the signal). Both run with the wait lock held and must not block. Whenever the state
//   changes in a way that may satisfy a wait, change it under the lock and wake the waiters:
//     { qkplat::WaitLock lock; exited_ = true; WakeWaitersLocked(); }
//   WaitForSingleObject, WaitForMultipleObjects (any or all), MsgWaitForMultipleObjects and the
//   virtual clock then work with the new kind unchanged.
//   A kind whose state another process or a device decides (a process, a pipe's other end, a
//   device) overrides IsOutside to answer true: while a thread waits on it, the automatic clock
//   runs at real rate instead of jumping to the next deadline (see wintime.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/sync/winsync.h"
#include "platform/core/winsys.h"

namespace qkplat QKPLAT_EXPORT {

enum class ObjectKind : uint32_t {
  Event = 1,
  Mutex,
  Semaphore,
  Thread,
  Process,
  File,
  FileMapping,
  FindFile,
  ChangeNotification,
  Pipe,
  WaitableTimer,
  Token,
  Other = 0x100,  // kinds added later take values from here on
};

class Waitable;

class KObject {
 public:
  explicit KObject(ObjectKind kind) : kind_(kind) {}
  KObject(const KObject&) = delete;
  KObject& operator=(const KObject&) = delete;

  ObjectKind Kind() const { return kind_; }
  void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Adds a reference unless the object is already being destroyed.
  bool TryAddRef() noexcept {
    int32_t n = refs_.load(std::memory_order_relaxed);
    while (n > 0)
      if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    return false;
  }

  // True when the caller's reference is the only one (nobody else can reach the object then, so
  // its owner may set it up anew).
  bool SoleReference() const noexcept { return refs_.load(std::memory_order_acquire) == 1; }

  virtual Waitable* AsWaitable() { return nullptr; }
  // True for an object that stands for the calling process (DuplicateHandle accepts it).
  virtual bool IsCurrentProcess() const { return false; }

 protected:
  virtual ~KObject() = default;

 private:
  std::atomic<int32_t> refs_{1};
  ObjectKind kind_;
};

// Owning pointer to a KObject (or a class derived from it).
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes over a reference the caller already holds.
  static Ref Adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  Ref(Ref<U>&& o) noexcept : p_(o.Detach()) {}
  ~Ref() {
    if (p_) p_->Release();
  }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* Detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// ---- handle table --------------------------------------------------------------------------
// Puts the object into the table; the handle takes over one reference of the caller (on failure
// that reference is released). Null with ERROR_NOT_ENOUGH_MEMORY when the table is full.
// `inherit` marks the handle inheritable by child processes (bInheritHandle of the security
// attributes).
HANDLE InsertHandle(KObject* object, DWORD access = 0, bool inherit = false);
// Puts the object under a given handle value (a handle inherited from the parent process keeps
// its value). False, with the reference released, when the value is in use or no handle value.
bool InsertHandleAt(HANDLE value, KObject* object, DWORD access, bool inherit);
// Changes whether a handle is inherited (false with ERROR_INVALID_HANDLE).
bool SetHandleInheritable(HANDLE h, bool inherit);
// The handles marked inheritable, with their objects and access.
struct InheritableHandle {
  HANDLE value;
  Ref<KObject> object;
  DWORD access;
};
std::vector<InheritableHandle> InheritableHandles();
// As ReferenceHandle, also giving the handle's access and inheritance.
Ref<KObject> ReferenceHandleEntry(HANDLE h, DWORD* access, bool* inherit);
// The object behind a handle, with a reference of its own. GetCurrentProcess() and
// GetCurrentThread() resolve to the calling process and thread. Null with ERROR_INVALID_HANDLE
// for anything that is not an open handle (never a crash).
Ref<KObject> ReferenceHandle(HANDLE h);
// The same, also requiring the given kind (else null with ERROR_INVALID_HANDLE).
template <class T>
Ref<T> ReferenceHandleAs(HANDLE h, ObjectKind kind);
bool IsPseudoHandle(HANDLE h);

// ---- waitable objects ----------------------------------------------------------------------
// The waiting thread as the wait functions describe it to an object.
struct WaitSlot {
  DWORD threadId;
  void* thread;     // the layer's record of the thread (opaque)
  uint64_t cookie;  // private to the object; 0 when the wait starts
};

// What signals an object lazily: it does its work (and signals) only when someone makes it catch
// up, and keeps a late backstop of its own for when nobody does. A thread that waits on the object
// paces it: the wait has it catch up when it begins, and again whenever the time it foresees comes
// (waiting on the clock until then itself), so that the signal is given on the waiting thread at
// its time and no other thread wakes for it. Added to an object with AddPacer (winobj_internal.h).
class WaitPacer {
 public:
  // Called without the wait lock by a thread that waits on a paced object: does what has come
  // due by now (which may signal the object) and returns the clock time the next signal may come
  // due (kNoClockDeadline: none foreseen). From then on the pacer may leave its work at that time
  // to the waiter.
  virtual ULONGLONG Pace() = 0;

 protected:
  ~WaitPacer() = default;
};

class Waitable : public KObject {
 public:
  // With room for one blocked wait from the start: a thread that waits on an object of its own (a
  // worker on its wake event) then allocates nothing when it first blocks, however late it runs.
  // Without memory for it, the list grows at the first wait as before.
  explicit Waitable(ObjectKind kind) : KObject(kind) {
    try {
      waiters_.reserve(1);
    } catch (const std::bad_alloc&) {
    }
  }
  Waitable* AsWaitable() override { return this; }

  // With the wait lock held: would a wait by this thread be satisfied now?
  virtual bool IsSignaled(WaitSlot& slot) = 0;
  // With the wait lock held, after IsSignaled said yes for a wait that completes: consume the
  // signal (auto-reset, count, ownership). Returns true when the wait is to report "abandoned".
  virtual bool Acquire(WaitSlot& slot) {
    (void)slot;
    return false;
  }
  // With the wait lock held: completes every blocked wait that the object's state now satisfies.
  void WakeWaitersLocked();
  // With the wait lock held: the number of waits now blocked on the object.
  int WaiterCountLocked() const { return int(waiters_.size()); }

  // Cross-process objects of the layer (named events, mutexes, semaphores) answer non-null.
  virtual class SharedSync* AsShared() { return nullptr; }
  // True when what signals the object lies outside this process (another process, a device):
  // a wait on it keeps the automatic clock at real rate. Named objects are shared with other
  // processes, so they count as outside.
  virtual bool IsOutside() { return AsShared() != nullptr; }

 private:
  friend struct WaitEngine;
  friend void AddPacer(Waitable* object, std::weak_ptr<WaitPacer> pacer);
  friend void RemovePacer(Waitable* object, const WaitPacer* pacer);
  std::vector<struct WaitBlock*> waiters_;
  // The object's pacers (guarded by the wait lock), and how many (read without it).
  std::vector<std::pair<const WaitPacer*, std::weak_ptr<WaitPacer>>> pacers_;
  std::atomic<int> pacerCount_{0};
};

// Holds the process-wide wait lock, which guards the state of every waitable object, every
// blocked wait and every message queue.
class WaitLock {
 public:
  WaitLock();
  ~WaitLock();
  WaitLock(const WaitLock&) = delete;
  WaitLock& operator=(const WaitLock&) = delete;
};

// ---- threads -------------------------------------------------------------------------------
DWORD CurrentThreadId();

// ---- message queues (for the window layer) -------------------------------------------------
// Puts a message into the queue of a thread of this process. `qsClass` is the QS_ class it
// belongs to (QS_POSTMESSAGE for posted messages; QS_KEY, QS_MOUSEMOVE, QS_MOUSEBUTTON,
// QS_RAWINPUT for input, QS_TIMER, QS_PAINT, QS_HOTKEY); it decides the retrieval order (posted,
// input, quit, paint, timer) and which wake masks see it. `msg.time` is set to the tick count.
// FALSE with ERROR_INVALID_THREAD_ID when the thread has no message queue.
BOOL PostToThreadQueue(DWORD threadId, const MSG& msg, DWORD qsClass);
// Posting to a non-null window goes through this hook (installed by the window layer, which
// finds the window's thread and calls PostToThreadQueue). Without it: ERROR_INVALID_WINDOW_HANDLE.
typedef BOOL (*PostMessageHook)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void SetPostMessageHook(PostMessageHook hook);
// The window filter of PeekMessageW and GetMessageW passes messages for the window itself and
// its descendants. The hook (called without the wait lock) fills `family` with them when it is
// non-null, and answers false when `filter` is not a window (GetMessageW then fails with -1, and
// PeekMessageW passes nothing but the quit message). Without a hook: the window alone.
typedef bool (*WindowFilterHook)(HWND filter, std::vector<HWND>* family);
void SetWindowFilterHook(WindowFilterHook hook);
// Sent messages: an item queued for a thread is handed to the handler on that thread, inside its
// next PeekMessageW or GetMessageW (before posted messages are looked at). The item's meaning is
// the window layer's. QueueSentMessage fails with ERROR_INVALID_THREAD_ID like PostToThreadQueue.
typedef void (*SentMessageHandler)(void* item);
void SetSentMessageHandler(SentMessageHandler handler);
BOOL QueueSentMessage(DWORD threadId, void* item);
// A call queued for a thread (a message sent from another thread): `deliver` runs on that thread
// where sent messages are served (PeekMessageW, GetMessageW, MsgWaitForMultipleObjects' callers,
// DeliverSentMessages); when the thread ends first, `cancel` runs instead, on the ending thread
// and without locks held. Both in queue order. FALSE with ERROR_INVALID_THREAD_ID as above.
struct SentCall {
  void (*deliver)(SentCall* call) = nullptr;
  void (*cancel)(SentCall* call) = nullptr;
};
BOOL QueueSentCall(DWORD threadId, SentCall* call);
// Serves the sent messages and calls queued for the calling thread.
void DeliverSentMessages();
// Makes the calling thread's message queue when it has none.
void EnsureMessageQueue();
// Paint and timer messages are made when they are retrieved: after the posted messages, input
// and the quit message, PeekMessageW asks the hook for a QS_PAINT and then a QS_TIMER message that
// passes its filters (called without the wait lock, on the retrieving thread; `flags` are those of
// PeekMessageW). The window layer reports which of the two a thread has pending, so that the wake
// masks and GetQueueStatus see them.
typedef bool (*SynthesizeHook)(DWORD qsClass, HWND filter, UINT minMsg, UINT maxMsg, UINT flags, MSG* out);
void SetSynthesizeHook(SynthesizeHook hook);
void SetSynthesizedBits(DWORD threadId, DWORD mask, DWORD bits);
// Runs on a thread after it removed an input message from its queue (its keyboard state follows
// the messages it retrieves).
typedef void (*InputRetrievedHook)(const MSG& msg);
void SetInputRetrievedHook(InputRetrievedHook hook);
// The cursor position given to posted messages (MSG.pt); input messages carry their own.
typedef POINT (*CursorPosHook)();
void SetCursorPosHook(CursorPosHook hook);
// GetMessageW calls this hook when the queue has nothing for it, before it blocks (called without
// the wait lock). The answer 0 means the hook did something (GetMessageW looks again); any other
// answer lets GetMessageW block until a message arrives.
typedef DWORD (*IdleHook)();
void SetIdleHook(IdleHook hook);
// Whether the calling thread is a thread of the window layer (it owns windows or a queue the
// layer set up). On the virtual clock, Sleep on such a thread moves the clock on by its span
// (as QkPlat_AdvanceClock does) instead of waiting for another thread to move it.
typedef bool (*UiThreadHook)();
void SetUiThreadHook(UiThreadHook hook);

// ---- implementation of the template above --------------------------------------------------
template <class T>
Ref<T> ReferenceHandleAs(HANDLE h, ObjectKind kind) {
  Ref<KObject> o = ReferenceHandle(h);
  if (!o) return nullptr;
  if (o->Kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return Ref<T>::Adopt(static_cast<T*>(o.Detach()));
}

}  // namespace qkplat
