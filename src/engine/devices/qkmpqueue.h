// What the two plug-in event queues (and the host's small objects) share: the queues' time range,
// a stable sort that stays safe with orders that tie loosely, and a plain IUnknown.
#pragma once

#include <atomic>
#include <new>

#include "engine/devices/qkomps.h"

// The earliest and latest time of the events a queue has taken in; the first event sets both.
struct QkMPRange {
  LONGLONG earliest = 0;
  LONGLONG latest = 0;
  bool set = false;
  void Widen(LONGLONG t) {
    if (!set) {
      earliest = latest = t;
      set = true;
      return;
    }
    if (t < earliest) earliest = t;
    if (t > latest) latest = t;
  }
  void Reset() { set = false; }
  HRESULT Fill(QKMPRANGE* range, IMPEventQueue* queue) const {
    if (!range) return E_POINTER;
    range->earliest = earliest;
    range->latest = latest;
    range->timeFormat = 2;
    range->queue = queue;
    range->kindMask = 0;
    return S_OK;
  }
};

// Sorts n records of `size` bytes; records that compare equal keep their order. The comparator
// answers < 0, 0 or > 0 and need not be a strict order.
void QkMP_StableSort(void* base, SIZE_T n, SIZE_T size, INT (*compare)(const void*, const void*));

// The IUnknown of an object that answers one interface (and those it extends, through Also):
// an interlocked count, and the last Release deletes the object.
template <class I>
class QkMPUnknown : public I {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == qk_iid<I>() || Also(riid)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --m_refs;
    if (!n) delete this;
    return n;
  }

 protected:
  virtual ~QkMPUnknown() = default;
  virtual bool Also(REFIID) const { return false; }

 private:
  std::atomic<ULONG> m_refs{0};
};

// Makes a queue of class Q (constructed with the options, then Init) and hands out its
// IQkOMPSEventQueue; E_OUTOFMEMORY when it cannot be had, and on any failure nothing is kept.
template <class Q>
HRESULT QkMP_CreateQueue(IQkOMPSEventQueue** queue, DWORD options) {
  if (!queue) return E_POINTER;
  *queue = nullptr;
  auto* q = new (std::nothrow) Q(options);
  if (!q) return E_OUTOFMEMORY;
  q->AddRef();
  HRESULT hr = q->Init();
  if (SUCCEEDED(hr)) hr = q->QueryInterface(IID_IQkOMPSEventQueue, reinterpret_cast<void**>(queue));
  q->Release();
  return hr;
}
