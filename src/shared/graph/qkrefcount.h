// Reference counts of the effect chain's objects.
#pragma once
#include <atomic>

#include "platform/qkwin.h"

namespace qkgraph {

// Decrements a count that is never taken below zero; true when it reached zero (the caller then
// deletes the object). *left is the count afterwards.
inline bool DropRef(std::atomic<ULONG>& refs, ULONG* left) {
  ULONG count = refs.load();
  do {
    if (count == 0) {
      *left = 0;
      return false;
    }
  } while (!refs.compare_exchange_weak(count, count - 1));
  *left = count - 1;
  return count == 1;
}

}  // namespace qkgraph
