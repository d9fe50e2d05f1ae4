/*
 * Checks a per-thread allocation counter by taking differences from a starting value: four
 * allocations through different allocators add four, and a reallocation adds one more.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/qkwin.h"

namespace {

// Each allocator of the layer counts on the calling thread only; frees and reads count nothing.
TEST(ThreadAllocCount, CountsEveryAllocatorOnTheCallingThreadOnly) {
  DWORD before = QkPlat_GetThreadAllocCount();
  void* shared = QkPlat_SharedAlloc(32, FALSE);
  HGLOBAL global = GlobalAlloc(GHND, 64);
  void* heap = HeapAlloc(GetProcessHeap(), 0, 16);
  void* task = CoTaskMemAlloc(8);
  EXPECT_EQ(QkPlat_GetThreadAllocCount() - before, 4u);
  global = GlobalReAlloc(global, 128, GMEM_MOVEABLE);
  EXPECT_EQ(QkPlat_GetThreadAllocCount() - before, 5u);

  // Filled by the second thread and read only after the join. Its one allocation must show up
  // there and leave this thread's difference at 5.
  DWORD other = 0;
  std::thread t([&] {
    DWORD b = QkPlat_GetThreadAllocCount();
    GlobalFree(GlobalAlloc(GMEM_FIXED, 4));
    other = QkPlat_GetThreadAllocCount() - b;
  });
  t.join();
  EXPECT_EQ(other, 1u);

  QkPlat_SharedFree(shared, FALSE);
  GlobalFree(global);
  HeapFree(GetProcessHeap(), 0, heap);
  CoTaskMemFree(task);
  EXPECT_EQ(QkPlat_GetThreadAllocCount() - before, 5u);
}

}  // namespace
