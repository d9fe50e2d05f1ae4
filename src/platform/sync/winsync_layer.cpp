// Waiting inside the layer: events without handles and a condition variable on the wait engine,
// for the layer's own threads (so that the clock sees them blocked and their time-outs follow it).
#include "platform/sync/winobj_internal.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

void SignalLocked(SyncObject* e) {
  e->State()->signaled = 1;
  e->SignalChangedLocked();
}

}  // namespace

LocalEvent::LocalEvent(bool manualReset, bool initialState)
    : obj_(new SyncObject(ObjectKind::Event, EventState(manualReset, initialState))) {}

LocalEvent::~LocalEvent() { obj_->Release(); }

void LocalEvent::Set() {
  WaitLock lock;
  SignalLocked(obj_);
}

void LocalEvent::Reset() {
  WaitLock lock;
  obj_->State()->signaled = 0;
}

DWORD LocalEvent::WaitUntil(ULONGLONG deadline) {
  Waitable* w = obj_;
  return WaitEngine::WaitUntil(1, &w, false, deadline, false, false, 0, 0);
}

ClockCondition::~ClockCondition() {
  if (current_) current_->Release();
  if (spare_) spare_->Release();
}

bool ClockCondition::WaitUntil(std::unique_lock<std::mutex>& lock, ULONGLONG deadline) {
  if (!current_) {
    if (spare_ && spare_->SoleReference()) {
      // The waiters of the last generation have all left it: it starts the new one, unsignaled
      // (a thread that waits again after each notification makes no object each time).
      current_ = std::exchange(spare_, nullptr);
      WaitLock waitLock;
      current_->State()->signaled = 0;
    } else {
      current_ = new SyncObject(ObjectKind::Event, EventState(true, false));
    }
  }
  SyncObject* generation = current_;
  generation->AddRef();
  lock.unlock();
  Waitable* w = generation;
  DWORD r = WaitEngine::WaitUntil(1, &w, false, deadline, false, false, 0, 0);
  generation->Release();
  lock.lock();
  return r == WAIT_OBJECT_0;
}

void ClockCondition::NotifyAll() {
  if (!current_) return;  // nobody waits
  SyncObject* generation = current_;
  current_ = nullptr;  // the next waiter starts a new generation
  {
    WaitLock lock;
    SignalLocked(generation);
  }
  if (spare_) spare_->Release();
  spare_ = generation;
}

}  // namespace qkplat
