// Internals of the memory area shared by the global heap, the private heaps and their tests.
#pragma once
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/core/wintypes.h"

namespace qkplat QKPLAT_EXPORT {

// A lock for short critical sections that are seldom contended (a few loads and stores).
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; flag_.exchange(true, std::memory_order_acquire); ++spins) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins > 64) {
          sched_yield();
          spins = 0;
        } else {
          __builtin_ia32_pause();
        }
      }
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

// An open-addressing set of block addresses (never 0 or 1), without locking. Lookups never
// touch the blocks themselves, so any value may be asked about safely.
class PtrTable {
 public:
  constexpr PtrTable() = default;
  PtrTable(const PtrTable&) = delete;
  PtrTable& operator=(const PtrTable&) = delete;
  ~PtrTable() { std::free(slots_); }

  bool Insert(uintptr_t key);  // false when memory for the table runs out
  bool Erase(uintptr_t key);   // false when the key was not present
  // Makes room so that the next Insert (after any number of Erase calls) cannot fail.
  bool ReserveOne();
  bool Contains(uintptr_t key) const { return Find(key) != nullptr; }
  size_t Size() const { return used_; }
  // Calls f(key) for every key; f must not change the table.
  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < cap_; ++i)
      if (slots_[i] > kTomb) f(slots_[i]);
  }

 private:
  static constexpr uintptr_t kEmpty = 0;
  static constexpr uintptr_t kTomb = 1;
  static size_t Hash(uintptr_t k) {
    uint64_t h = (uint64_t)(k >> 4) * 0x9E3779B97F4A7C15ull;
    return (size_t)(h ^ (h >> 29));
  }
  const uintptr_t* Find(uintptr_t key) const;
  bool Rehash(size_t newCap);

  uintptr_t* slots_ = nullptr;
  size_t cap_ = 0;  // power of two, or 0
  size_t used_ = 0;
  size_t tombs_ = 0;
};

// The same set split into shards with a lock each, for sets that many threads use at once.
class ShardedPtrSet {
 public:
  bool Insert(uintptr_t key) {
    Shard& s = ShardOf(key);
    std::lock_guard<SpinLock> g(s.lock);
    return s.table.Insert(key);
  }
  bool Erase(uintptr_t key) {
    Shard& s = ShardOf(key);
    std::lock_guard<SpinLock> g(s.lock);
    return s.table.Erase(key);
  }
  // Runs f() under the shard's lock when the key is present; returns whether it was.
  template <class F>
  bool WithKey(uintptr_t key, F&& f) {
    Shard& s = ShardOf(key);
    std::lock_guard<SpinLock> g(s.lock);
    if (!s.table.Contains(key)) return false;
    f();
    return true;
  }
  // Erases the key when it is present and pred() (run under the shard's lock) agrees.
  template <class P>
  bool EraseIf(uintptr_t key, P&& pred) {
    Shard& s = ShardOf(key);
    std::lock_guard<SpinLock> g(s.lock);
    if (!s.table.Contains(key) || !pred()) return false;
    return s.table.Erase(key);
  }
  // Calls f(key) for every key, one shard at a time under its lock.
  template <class F>
  void ForEach(F&& f) {
    for (Shard& s : shards_) {
      std::lock_guard<SpinLock> g(s.lock);
      s.table.ForEach(f);
    }
  }

 private:
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    SpinLock lock;
    PtrTable table;
  };
  Shard& ShardOf(uintptr_t key) {
    uint64_t h = (uint64_t)(key >> 4) * 0xD6E8FEB86659FD93ull;
    return shards_[(h >> 58) & (kShards - 1)];
  }
  Shard shards_[kShards];
};

// Counters of the heaps, for leak checks in tests.
struct HeapCounters {
  SIZE_T globalBlocks;  // live blocks of the global heap (moveable handles included)
  SIZE_T globalBytes;   // their requested sizes
  SIZE_T privateBlocks; // live blocks of all private heaps (the process heap included)
  SIZE_T privateBytes;
};
HeapCounters GetHeapCounters();

}  // namespace qkplat
