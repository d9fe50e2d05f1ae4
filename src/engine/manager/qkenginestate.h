// The process-wide state behind the Transport_* and Mixer_* functions.
#pragma once

#include "engine/manager/qkenginefuncs.h"

namespace qkengine {

// A counted reference, released at the end of its scope.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : m_p(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (m_p) m_p->Release();
  }
  T* operator->() const { return m_p; }
  T* get() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

// Counted references to the process's transport, mixer manager and active mixer (null when none).
IQKTransport* Transport();
IQKMixerManager* Manager();
IQKMixer* ActiveMixer();
// Replaces one of them (the new value counted by the caller's reference, which passes to the
// state); the old value is returned with its reference.
IQKTransport* SwapTransport(IQKTransport* t);
IQKMixerManager* SwapManager(IQKMixerManager* m);
IQKMixer* SwapActiveMixer(IQKMixer* m);
// Serialises Transport_Init and Transport_Cleanup with each other.
void LockLifecycle();
void UnlockLifecycle();

}  // namespace qkengine
