/*
 * Drives private heaps through the Win32 heap calls and checks sizes, contents, limits and
 * refusals. Nearly every test creates heaps of its own and destroys them at its end, so only the
 * process heap and the layer's global counters are shared between tests. Where a call is meant to
 * fail, the last error is read straight after it, before another call can overwrite it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/qkwin.h"
#include "platform/memory/winmem_internal.h"

namespace {

TEST(PrivateHeap, ZeroFillSizeAndReAlloc) {
  HANDLE heap = HeapCreate(HEAP_NO_SERIALIZE, 4096, 0);
  ASSERT_NE(heap, nullptr);
  unsigned char* p = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(HeapSize(heap, 0, p), 100u);
  std::memset(p, 0x5A, 100);
  p = static_cast<unsigned char*>(HeapReAlloc(heap, 0, p, 10));  // shrink: the 0x5A stay behind
  // Bytes 10 to 99 still hold 0x5A from the fill, so zeroing on growth has to start at the
  // requested size of 10, not at the end of the old 100-byte block.
  p = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 100000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(HeapSize(heap, 0, p), 100000u);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(p[i], 0x5A);
  for (int i = 10; i < 100000; ++i) ASSERT_EQ(p[i], 0) << i;
  // In place only: a block that cannot grow where it is stays as it was.
  EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, p, 50u << 20), nullptr);
  EXPECT_EQ(HeapSize(heap, 0, p), 100000u);
  EXPECT_TRUE(HeapValidate(heap, 0, p));
  // A null pointer asks for a check of the whole heap instead of one block.
  EXPECT_TRUE(HeapValidate(heap, 0, nullptr));
  EXPECT_TRUE(HeapFree(heap, 0, p));
  EXPECT_TRUE(HeapDestroy(heap));
}

TEST(PrivateHeap, DestroyFreesEveryBlock) {
  qkplat::HeapCounters before = qkplat::GetHeapCounters();
  HANDLE heap = HeapCreate(0, 0, 0);
  for (int i = 0; i < 100; ++i) ASSERT_NE(HeapAlloc(heap, 0, 10 + i), nullptr);
  qkplat::HeapCounters during = qkplat::GetHeapCounters();
  EXPECT_EQ(during.privateBlocks, before.privateBlocks + 100);
  // The sizes run from 10 to 109, so the sum is 1000 + 4950 = 5950 bytes: the counter holds
  // requested sizes, without rounding or block overhead.
  EXPECT_EQ(during.privateBytes, before.privateBytes + 100 * 10 + 99 * 100 / 2);
  EXPECT_TRUE(HeapDestroy(heap));
  qkplat::HeapCounters after = qkplat::GetHeapCounters();
  EXPECT_EQ(after.privateBlocks, before.privateBlocks);
  EXPECT_EQ(after.privateBytes, before.privateBytes);
  // The handle is gone.
  EXPECT_EQ(HeapAlloc(heap, 0, 10), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(HeapDestroy(heap));
}

TEST(PrivateHeap, MaximumSizeIsHonoured) {
  HANDLE fixed = HeapCreate(0, 0, 64 * 1024);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(HeapAlloc(fixed, 0, 100000), nullptr);
  std::vector<void*> blocks;
  // 1000 is only an upper bound: 64 blocks fill the heap, the 65th request returns null, and its
  // error is the one read below.
  for (int i = 0; i < 1000; ++i) {
    void* p = HeapAlloc(fixed, 0, 1000);
    if (!p) break;
    blocks.push_back(p);
  }
  // Each block counts as 1008 + 16 bytes against 65536.
  EXPECT_EQ(blocks.size(), 64u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(HeapReAlloc(fixed, 0, blocks[0], 5000), nullptr);  // growth is refused too
  // Freeing one block gives back its 1024 bytes, just enough for the same request to succeed
  // again.
  HeapFree(fixed, 0, blocks.back());
  EXPECT_NE(HeapAlloc(fixed, 0, 1000), nullptr);
  EXPECT_TRUE(HeapDestroy(fixed));

  HANDLE growable = HeapCreate(0, 64 * 1024, 0);
  void* big = HeapAlloc(growable, 0, 4 << 20);
  EXPECT_NE(big, nullptr);
  EXPECT_TRUE(HeapDestroy(growable));
  EXPECT_EQ(HeapCreate(0, 8192, 4096), nullptr);  // initial above maximum
}

TEST(PrivateHeap, ForeignPointersAreRefused) {
  HANDLE a = HeapCreate(0, 0, 0), b = HeapCreate(0, 0, 0);
  void* inA = HeapAlloc(a, 0, 32);
  void* fromMalloc = std::malloc(32);
  // Neither pointer is the start of a block: one belongs to malloc, the other lies 16 bytes inside
  // a live block.
  for (void* p : {fromMalloc, static_cast<void*>(static_cast<char*>(inA) + 16)}) {
    EXPECT_FALSE(HeapFree(a, 0, p));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(HeapSize(a, 0, p), SIZE_T(-1));
    EXPECT_EQ(HeapReAlloc(a, 0, p, 64), nullptr);
    EXPECT_FALSE(HeapValidate(a, 0, p));
  }
  EXPECT_FALSE(HeapFree(b, 0, inA));  // a block of another heap
  EXPECT_TRUE(HeapFree(a, 0, nullptr));
  EXPECT_TRUE(HeapFree(a, 0, inA));
  EXPECT_FALSE(HeapFree(a, 0, inA));  // twice
  // The heap refused this block each time, so it still belongs to malloc.
  std::free(fromMalloc);
  HeapDestroy(a);
  HeapDestroy(b);
}

TEST(PrivateHeap, ProcessHeapLastsAndGeneratesExceptions) {
  HANDLE ph = GetProcessHeap();
  ASSERT_NE(ph, nullptr);
  EXPECT_EQ(GetProcessHeap(), ph);
  EXPECT_FALSE(HeapDestroy(ph));
  void* p = HeapAlloc(ph, HEAP_ZERO_MEMORY, 40);
  EXPECT_TRUE(HeapFree(ph, 0, p));

  HANDLE small = HeapCreate(HEAP_GENERATE_EXCEPTIONS, 0, 4096);
  try {
    // The flag given at creation applies although this call passes 0, so failure throws instead of
    // returning null.
    HeapAlloc(small, 0, 100000);
    ADD_FAILURE() << "no exception";
  } catch (const qkplat::SehException& e) {
    EXPECT_EQ(e.Code(), STATUS_NO_MEMORY);
  }
  HeapDestroy(small);
}

TEST(CRuntime, MsizeOfMallocBlocks) {
  void* p = std::malloc(100);
  EXPECT_GE(_msize(p), 100u);
  std::free(p);
  EXPECT_EQ(_msize(nullptr), SIZE_T(-1));
}

}  // namespace
