// The MIDI heap: the sizes of blocks and pieces, reuse of freed pieces, garbage collection with
// renumbering, refusal of pointers it did not hand out, and a random soak against a model.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "engine/devices/qkmidiheap.h"

namespace {

struct Heap {
  tQKLIST* h = nullptr;
  explicit Heap(DWORD size = 0) { EXPECT_EQ(MIDIHeap_Create(&h, size), S_OK); }
  ~Heap() { MIDIHeap_Destroy(h); }
  void* Alloc(DWORD n) {
    void* p = nullptr;
    EXPECT_EQ(MIDIHeap_Alloc(h, &p, n), S_OK);
    return p;
  }
};

TEST(MidiHeap, BlocksAndPiecesHaveTheirSizes) {
  Heap heap;
  EXPECT_EQ(MIDIHeap_GetMemoryAvailable(heap.h), 32768u);
  EXPECT_EQ(MIDIHeap_GetTotalMemoryUsed(heap.h), 32768u);
  void* one = heap.Alloc(1);
  EXPECT_EQ(MIDIHeap_GetSize(heap.h, one), 4u);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(one) % 4, 0u);
  EXPECT_EQ(MIDIHeap_GetMemoryAvailable(heap.h), 32768u - 28u);
  // 40,000 bytes do not fit the first block: a second one of 40,024 data bytes.
  void* big = heap.Alloc(40000);
  EXPECT_EQ(MIDIHeap_GetSize(heap.h, big), 40000u);
  EXPECT_EQ(heap.h->itemCount, 2);
  EXPECT_EQ(MIDIHeap_GetTotalMemoryUsed(heap.h), 32768u + 40024u);
  memset(big, 0xAB, 40000);  // the whole piece is ours (ASan checks the block's end)
  DWORD index = 0;
  EXPECT_EQ(MIDIHeap_AddBuffer(heap.h, &index, 100), S_OK);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(MIDIHeap_GetTotalMemoryUsed(heap.h), 32768u + 40024u + 32768u);
}

TEST(MidiHeap, FreedPiecesAreReusedFirstFitWithoutSplitting) {
  Heap heap;
  void* a = heap.Alloc(64);
  void* b = heap.Alloc(16);
  const DWORD before = MIDIHeap_GetMemoryAvailable(heap.h);
  ASSERT_EQ(MIDIHeap_Free(heap.h, a), S_OK);
  EXPECT_EQ(MIDIHeap_GetMemoryAvailable(heap.h), before + 64);
  void* c = heap.Alloc(40);
  EXPECT_EQ(c, a);
  EXPECT_EQ(MIDIHeap_GetSize(heap.h, c), 64u);
  EXPECT_EQ(MIDIHeap_GetMemoryAvailable(heap.h), before);
  // A second free of a piece, or a pointer the heap never handed out, is refused.
  ASSERT_EQ(MIDIHeap_Free(heap.h, b), S_OK);
  EXPECT_EQ(MIDIHeap_Free(heap.h, b), E_INVALIDARG);
  int local = 0;
  EXPECT_EQ(MIDIHeap_Free(heap.h, &local), E_INVALIDARG);
  EXPECT_EQ(MIDIHeap_Free(heap.h, static_cast<BYTE*>(c) + 4), E_INVALIDARG);
  EXPECT_EQ(MIDIHeap_Free(heap.h, nullptr), E_INVALIDARG);
  EXPECT_EQ(MIDIHeap_GetSize(heap.h, &local), 0u);
}

TEST(MidiHeap, GarbageFreeReturnsEmptyBlocksAndRenumbers) {
  Heap heap;
  void* first = heap.Alloc(100);
  void* second[2] = {heap.Alloc(20000), heap.Alloc(20000)};  // the second one opens block 1
  void* third = heap.Alloc(40000);                            // block 2
  ASSERT_EQ(heap.h->itemCount, 3);
  void* extra = heap.Alloc(100);  // the first block with room: block 0
  ASSERT_EQ(MIDIHeap_Free(heap.h, extra), S_OK);
  ASSERT_EQ(MIDIHeap_Free(heap.h, second[1]), S_OK);
  EXPECT_EQ(MIDIHeap_GarbageFree(heap.h), 0u);  // the last block has no room left
  EXPECT_EQ(heap.h->itemCount, 2);
  EXPECT_EQ(MIDIHeap_GetTotalMemoryUsed(heap.h), 32768u + 40024u);
  // The third block is now block 1: its piece's free lands in its own free list.
  const DWORD before = MIDIHeap_GetMemoryAvailable(heap.h);
  ASSERT_EQ(MIDIHeap_Free(heap.h, third), S_OK);
  EXPECT_EQ(MIDIHeap_GetMemoryAvailable(heap.h), before + 40000);
  EXPECT_EQ(MIDIHeap_GarbageFree(heap.h), 0u);
  EXPECT_EQ(heap.h->itemCount, 1);
  EXPECT_EQ(MIDIHeap_GetSize(heap.h, first), 100u);
  EXPECT_EQ(MIDIHeap_GetSize(heap.h, second[0]), 20000u);
}

// Random allocations and frees against a model of what is handed out: contents stay intact,
// nothing overlaps, and the available bytes agree.
TEST(MidiHeap, RandomSoakAgreesWithTheModel) {
  Heap heap;
  std::mt19937 rng(7);
  std::map<BYTE*, std::pair<DWORD, BYTE>> live;  // piece -> (size asked, fill byte)
  std::vector<BYTE> expect(50000);                 // a piece's bytes as they must read
  for (int step = 0; step < 20000; ++step) {
    if (live.empty() || rng() % 3) {
      const DWORD n = rng() % 8 ? 1 + rng() % 200 : 1 + rng() % 50000;
      void* p = nullptr;
      ASSERT_EQ(MIDIHeap_Alloc(heap.h, &p, n), S_OK);
      auto* b = static_cast<BYTE*>(p);
      ASSERT_EQ(live.count(b), 0u);
      ASSERT_GE(MIDIHeap_GetSize(heap.h, p), n);
      const BYTE fill = static_cast<BYTE>(rng());
      memset(b, fill, n);
      live[b] = {n, fill};
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      // One compare of the whole piece (a byte-by-byte assertion was most of the test's time).
      memset(expect.data(), it->second.second, it->second.first);
      ASSERT_EQ(memcmp(it->first, expect.data(), it->second.first), 0) << "piece overwritten";
      ASSERT_EQ(MIDIHeap_Free(heap.h, it->first), S_OK);
      live.erase(it);
    }
    if (step % 2000 == 1999) {
      MIDIHeap_GarbageFree(heap.h);
      for (auto& [p, v] : live) ASSERT_GE(MIDIHeap_GetSize(heap.h, p), v.first);
    }
  }
  // Every byte not handed out is available again once all pieces are back.
  for (auto& [p, v] : live) ASSERT_EQ(MIDIHeap_Free(heap.h, p), S_OK);
  MIDIHeap_GarbageFree(heap.h);
  EXPECT_EQ(heap.h->itemCount, 0);
  EXPECT_EQ(MIDIHeap_GetMemoryAvailable(heap.h), 0u);
  void* again = nullptr;
  EXPECT_EQ(MIDIHeap_Alloc(heap.h, &again, 10), S_OK);  // an emptied heap grows again
  EXPECT_EQ(heap.h->itemCount, 1);
}

}  // namespace
