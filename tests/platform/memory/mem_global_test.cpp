#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/qkwin.h"
#include "platform/memory/winmem_internal.h"

namespace {

bool AllBytes(const void* p, size_t from, size_t to, unsigned char v) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = from; i < to; ++i)
    if (b[i] != v) return false;
  return true;
}

TEST(GlobalHeap, HandleOfLockedPointerIsTheHandle) {
  for (UINT flags : {GMEM_FIXED, GMEM_MOVEABLE, GPTR, GHND}) {
    SCOPED_TRACE(flags);
    HGLOBAL h = GlobalAlloc(flags, 100);
    ASSERT_NE(h, nullptr);
    void* p = GlobalLock(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(GlobalHandle(p), h);
    EXPECT_EQ(GlobalSize(h), 100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    if (flags & GMEM_ZEROINIT) {
      EXPECT_TRUE(AllBytes(p, 0, 100, 0));
    }
    if (flags & GMEM_MOVEABLE) {
      EXPECT_NE(p, h);
      EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 1u);
    } else {
      EXPECT_EQ(p, h);
      EXPECT_EQ(GlobalFlags(h), 0u);  // fixed blocks keep no lock count
    }
    GlobalUnlock(h);
    EXPECT_EQ(GlobalFree(h), nullptr);
  }
}

TEST(GlobalHeap, LockCountOfMoveableBlock) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 8);
  void* p1 = GlobalLock(h);
  void* p2 = GlobalLock(h);
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 2u);
  EXPECT_TRUE(GlobalUnlock(h));  // still locked
  SetLastError(12345);
  EXPECT_FALSE(GlobalUnlock(h));  // now unlocked: FALSE with no error
  EXPECT_EQ(GetLastError(), NO_ERROR);
  EXPECT_FALSE(GlobalUnlock(h));  // not locked at all
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  GlobalFree(h);
}

// Growth must zero-fill under GMEM_ZEROINIT even when it happens in place over bytes that a
// shrink left behind, and must keep the content in every case.
TEST(GlobalHeap, ReAllocKeepsContentAndZeroFillsGrowth) {
  struct Case {
    UINT allocFlags;
    bool lock;
    UINT reallocFlags;
    SIZE_T grownSize;
  } cases[] = {
      {GMEM_FIXED, false, GMEM_ZEROINIT, 4000},                           // in place
      {GMEM_FIXED, false, GMEM_ZEROINIT | GMEM_MOVEABLE, 1 << 20},        // moves
      {GMEM_MOVEABLE, false, GMEM_ZEROINIT, 4000},                        // in place
      {GMEM_MOVEABLE, false, GMEM_ZEROINIT, 1 << 20},                     // unlocked: moves
      {GMEM_MOVEABLE, true, GMEM_ZEROINIT | GMEM_MOVEABLE, 1 << 20},      // locked, allowed to move
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allocFlags << "/" << c.reallocFlags << "/" << c.grownSize);
    HGLOBAL h = GlobalAlloc(c.allocFlags, 4000);
    unsigned char* p = static_cast<unsigned char*>(GlobalLock(h));
    std::memset(p, 0xCD, 4000);
    for (int i = 0; i < 64; ++i) p[i] = (unsigned char)i;
    GlobalUnlock(h);
    HGLOBAL h2 = GlobalReAlloc(h, 64, 0);  // shrink in place: the 0xCD bytes stay behind
    ASSERT_EQ(h2, h);
    if (c.lock) GlobalLock(h2);
    HGLOBAL h3 = GlobalReAlloc(h2, c.grownSize, c.reallocFlags);
    ASSERT_NE(h3, nullptr);
    if (c.allocFlags & GMEM_MOVEABLE) {
      EXPECT_EQ(h3, h2);  // a moveable block keeps its handle
    }
    unsigned char* q = static_cast<unsigned char*>(GlobalLock(h3));
    EXPECT_EQ(GlobalSize(h3), c.grownSize);
    EXPECT_EQ(GlobalHandle(q), h3);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(q[i], i);
    EXPECT_TRUE(AllBytes(q, 64, c.grownSize, 0));
    GlobalFree(h3);
  }
}

TEST(GlobalHeap, BlocksMoveOnlyWhenAllowed) {
  // A fixed block does not move without GMEM_MOVEABLE: the call fails, the block stays.
  HGLOBAL f = GlobalAlloc(GMEM_FIXED, 16);
  std::memcpy(f, "fixed block", 12);
  EXPECT_EQ(GlobalReAlloc(f, 1 << 20, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(GlobalSize(f), 16u);
  EXPECT_STREQ(static_cast<char*>(f), "fixed block");
  GlobalFree(f);
  // A locked moveable block does not move without GMEM_MOVEABLE either.
  HGLOBAL m = GlobalAlloc(GMEM_MOVEABLE, 16);
  void* p = GlobalLock(m);
  EXPECT_EQ(GlobalReAlloc(m, 1 << 20, 0), nullptr);
  EXPECT_EQ(GlobalLock(m), p);
  GlobalFree(m);
}

TEST(GlobalHeap, ModifyMakesFixedBlockMoveable) {
  HGLOBAL f = GlobalAlloc(GMEM_FIXED, 32);
  std::memcpy(f, "data", 5);
  HGLOBAL m = GlobalReAlloc(f, 0, GMEM_MODIFY | GMEM_MOVEABLE);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m, f);
  EXPECT_EQ(GlobalLock(m), f);  // the memory stayed where it was
  EXPECT_EQ(GlobalHandle(f), m);
  EXPECT_EQ(GlobalFree(f), f);  // the address is no longer a handle
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GlobalReAlloc(m, 0, GMEM_MODIFY | GMEM_DISCARDABLE), m);
  EXPECT_TRUE(GlobalFlags(m) & GMEM_DISCARDABLE);
  EXPECT_EQ(GlobalFree(m), nullptr);
}

TEST(GlobalHeap, DiscardedBlocks) {
  HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE, 0);  // starts discarded
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(GlobalFlags(empty) & GMEM_DISCARDED);
  EXPECT_EQ(GlobalLock(empty), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DISCARDED);
  EXPECT_EQ(GlobalSize(empty), 0u);
  ASSERT_EQ(GlobalReAlloc(empty, 10, GMEM_ZEROINIT), empty);
  void* p = GlobalLock(empty);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(AllBytes(p, 0, 10, 0));
  // A locked block is not discarded; an unlocked one is, and keeps its handle.
  EXPECT_EQ(GlobalReAlloc(empty, 0, GMEM_MOVEABLE), nullptr);
  GlobalUnlock(empty);
  EXPECT_EQ(GlobalReAlloc(empty, 0, GMEM_MOVEABLE), empty);
  EXPECT_TRUE(GlobalFlags(empty) & GMEM_DISCARDED);
  EXPECT_EQ(GlobalFree(empty), nullptr);
}

TEST(GlobalHeap, InvalidHandlesAreRefusedWithoutCrash) {
  HGLOBAL freedFixed = GlobalAlloc(GMEM_FIXED, 8);
  GlobalFree(freedFixed);
  HGLOBAL freedMoveable = GlobalAlloc(GMEM_MOVEABLE, 8);
  GlobalFree(freedMoveable);
  HGLOBAL live = GlobalAlloc(GMEM_MOVEABLE, 8);
  void* liveData = GlobalLock(live);
  int onStack = 0;
  void* fromMalloc = std::malloc(64);
  HGLOBAL bogus[] = {
      freedFixed,
      freedMoveable,
      liveData,  // the data of a moveable block is not a handle
      reinterpret_cast<char*>(live) + 8,  // inside the handle table, not at an entry
      &onStack,
      fromMalloc,
      reinterpret_cast<HGLOBAL>(uintptr_t(0x12345678)),
  };
  for (HGLOBAL h : bogus) {
    SCOPED_TRACE(h);
    SetLastError(0);
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GlobalFlags(h), GMEM_INVALID_HANDLE);
    EXPECT_EQ(GlobalReAlloc(h, 100, GMEM_MOVEABLE), nullptr);
    EXPECT_EQ(GlobalFree(h), h);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(GlobalHandle(&onStack), nullptr);
  EXPECT_EQ(GlobalHandle(fromMalloc), nullptr);
  EXPECT_EQ(GlobalLock(nullptr), nullptr);
  EXPECT_EQ(GlobalFree(nullptr), nullptr);
  EXPECT_EQ(GlobalAlloc(GMEM_FIXED, SIZE_T(-1)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  std::free(fromMalloc);
  GlobalFree(live);
}

TEST(GlobalHeap, LocalFunctionsShareTheHeap) {
  HLOCAL h = LocalAlloc(LHND | LMEM_DISCARDABLE, 24);
  void* p = LocalLock(h);
  EXPECT_TRUE(AllBytes(p, 0, 24, 0));
  EXPECT_EQ(LocalHandle(p), h);
  EXPECT_EQ(GlobalHandle(p), h);
  EXPECT_EQ(LocalFlags(h), LMEM_DISCARDABLE | 1u);
  EXPECT_EQ(LocalSize(h), 24u);
  EXPECT_FALSE(LocalUnlock(h));
  EXPECT_EQ(LocalFree(h), nullptr);
  EXPECT_EQ(LocalFlags(h), LMEM_INVALID_HANDLE);
}

// The kernel's allocator runs on many threads at once: blocks must neither be lost nor shared.
TEST(GlobalHeap, ManyThreadsAllocateAndFree) {
  qkplat::HeapCounters before = qkplat::GetHeapCounters();
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      std::vector<HGLOBAL> held;
      for (int i = 0; i < 4000; ++i) {
        UINT flags = (i % 3 == 0) ? GHND : GPTR;
        SIZE_T n = 16 + (i * 37) % 500;
        HGLOBAL h = GlobalAlloc(flags, n);
        unsigned char* p = static_cast<unsigned char*>(GlobalLock(h));
        if (!p || GlobalHandle(p) != h) ++failures[t];
        std::memset(p, t + 1, n);
        held.push_back(h);
        if (held.size() > 64) {
          HGLOBAL old = held[size_t(i) % held.size()];
          held[size_t(i) % held.size()] = held.back();
          held.pop_back();
          unsigned char* q = static_cast<unsigned char*>(GlobalLock(old));
          if (!AllBytes(q, 0, GlobalSize(old), (unsigned char)(t + 1))) ++failures[t];
          GlobalUnlock(old);
          GlobalUnlock(old);
          if (GlobalFree(old) != nullptr) ++failures[t];
        }
      }
      for (HGLOBAL h : held) {
        GlobalUnlock(h);
        GlobalFree(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  qkplat::HeapCounters after = qkplat::GetHeapCounters();
  EXPECT_EQ(after.globalBlocks, before.globalBlocks);
  EXPECT_EQ(after.globalBytes, before.globalBytes);
}

}  // namespace
