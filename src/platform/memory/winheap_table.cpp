// The address sets behind the heaps' registries of live blocks.
#include <cstring>

#include "platform/memory/winmem_internal.h"

namespace qkplat QKPLAT_EXPORT {

// Linear probing that steps over tombstones and stops at the first empty slot; ReserveOne
// guarantees that there is one. The mask needs a power-of-two capacity.
const uintptr_t* PtrTable::Find(uintptr_t key) const {
  if (cap_ == 0 || key <= kTomb) return nullptr;
  size_t mask = cap_ - 1;
  for (size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
    uintptr_t v = slots_[i];
    if (v == key) return &slots_[i];
    if (v == kEmpty) return nullptr;
  }
}

bool PtrTable::Rehash(size_t newCap) {
  // calloc's zeroed slots count as empty, so kEmpty must be 0. On failure the old table stays in
  // use.
  uintptr_t* fresh = static_cast<uintptr_t*>(std::calloc(newCap, sizeof(uintptr_t)));
  if (!fresh) return false;
  size_t mask = newCap - 1;
  for (size_t i = 0; i < cap_; ++i) {
    uintptr_t v = slots_[i];
    if (v <= kTomb) continue;
    size_t j = Hash(v) & mask;
    while (fresh[j] != kEmpty) j = (j + 1) & mask;
    fresh[j] = v;
  }
  std::free(slots_);
  slots_ = fresh;
  cap_ = newCap;
  tombs_ = 0;
  return true;
}

bool PtrTable::ReserveOne() {
  // Keep at least half of the slots empty so that probe runs stay short.
  if ((used_ + tombs_ + 1) * 2 <= cap_) return true;
  // With 64 slots, 32 keys and no tombstones, one more key leads to 256 slots; with 10 keys and 22
  // tombstones the capacity stays 64 and the rehash just drops the tombstones.
  size_t newCap = cap_ ? cap_ : 64;
  while ((used_ + 1) * 4 > newCap) newCap *= 2;
  return Rehash(newCap);
}

bool PtrTable::Insert(uintptr_t key) {
  if (key <= kTomb) return false;
  if (!ReserveOne()) return false;
  size_t mask = cap_ - 1;
  uintptr_t* tomb = nullptr;
  for (size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
    uintptr_t v = slots_[i];
    if (v == key) return true;
    // The first tombstone is remembered for reuse, but the search goes on to an empty slot, since
    // the key may still sit further along. A key already present counts as success.
    if (v == kTomb && !tomb) tomb = &slots_[i];
    if (v == kEmpty) {
      if (tomb) {
        *tomb = key;
        --tombs_;
      } else {
        slots_[i] = key;
      }
      ++used_;
      return true;
    }
  }
}

bool PtrTable::Erase(uintptr_t key) {
  uintptr_t* slot = const_cast<uintptr_t*>(Find(key));
  if (!slot) return false;
  *slot = kTomb;
  --used_;
  ++tombs_;
  // Without keys no probe run needs its tombstones, so the table is wiped and later searches are
  // short again.
  if (used_ == 0) {
    std::memset(slots_, 0, cap_ * sizeof(uintptr_t));
    tombs_ = 0;
  }
  return true;
}

}  // namespace qkplat
