// What the two plug-in event queues share: their time range and a stable sort that stays safe
// with orders that tie loosely.
#pragma once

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
