// Loop clip records: identifiers, defaults, copies, release and the fade-segment list.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/loops/qkloop.h"

namespace {

// Checks the life cycle of a loop record: creation with defaults, moving its contents to another
// record, and releasing the lists it owns. The holder creates a record and, at scope end, calls
// loop_Free for the lists and then frees the record's own memory block, which loop_Free leaves
// allocated. Cut hangs a segment list on a record, with a block and a plan per segment, so that
// nested ownership can be followed. A test that hands its lists to another record has to clear the
// old pointers, or two holders would release the same lists.
struct LoopHolder {
  tQKLOOP* loop = nullptr;
  LoopHolder() { EXPECT_EQ(loop_Create(&loop, 960), S_OK); }
  ~LoopHolder() {
    if (!loop) return;
    loop_Free(loop);
    HGLOBAL h = GlobalHandle(loop);
    GlobalUnlock(h);
    GlobalFree(h);
  }
};

tQKLIST* MakeList(SIZE_T itemSize, INT capacity = 4) {
  tQKLIST* l = nullptr;
  EXPECT_EQ(QkList_CreateExZ(&l, itemSize, capacity, capacity, QKLOOP_LIST_OPTIONS), S_OK);
  return l;
}

// Gives the loop a cut of n segments, each with a block and a plan of two pieces.
void Cut(tQKLOOP* loop, int n) {
  loop->segments = MakeList(sizeof(tQKFADESEGMENT), 16);
  for (int i = 0; i < n; ++i) {
    tQKFADESEGMENT seg{};
    seg.index = DWORD(i);
    seg.owner = loop;
    // The block stays locked and the segment keeps just the pointer, so releasing it means getting
    // the handle back from that pointer, as the holder's destructor does for the record.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 64);
    seg.block = GlobalLock(h);
    seg.plan = MakeList(sizeof(tQKRENDERPIECE));
    tQKRENDERPIECE pieces[2] = {};
    pieces[0].owner = pieces[1].owner = loop;
    ASSERT_EQ(QkList_InsertList(seg.plan, -1, pieces, 2), S_OK);
    // The list has to copy the item, since seg ends with this iteration. Position -1 appends, so
    // item i is the segment with index i.
    ASSERT_EQ(QkList_InsertList(loop->segments, -1, &seg, 1), S_OK);
  }
}

tQKFADESEGMENT* Segment(tQKLOOP* loop, int i) {
  return reinterpret_cast<tQKFADESEGMENT*>(loop->segments->items) + i;
}

TEST(LoopRecord, CreateSetsDefaultsAndIdsFollowOneSequence) {
  LoopHolder a, b;
  ASSERT_NE(a.loop, nullptr);
  EXPECT_GE(a.loop->id, 0x80000000u);
  // Ids come from one counter: with a at n, b gets n + 1 and the renewed a gets n + 2. Creating
  // another loop between these calls would break the comparison.
  EXPECT_EQ(b.loop->id, a.loop->id + 1);
  loop_SetNewID(a.loop);
  EXPECT_EQ(a.loop->id, b.loop->id + 1);

  const tQKLOOP& l = *a.loop;
  EXPECT_EQ(l.stretch.method, 1);
  EXPECT_EQ(l.stretch.detectLevel, 10);
  EXPECT_EQ(l.stretch.subdivision, 4);
  EXPECT_EQ(l.stretch2.method, 1);
  EXPECT_EQ(l.stretch2.division1, 4);
  EXPECT_EQ(l.stretch2.division2, 4);
  EXPECT_EQ(l.stretch2.percentage, 100u);
  EXPECT_EQ(l.stretch2.base, 960u);
  EXPECT_EQ(l.beatmap.base, 960u);
  EXPECT_EQ(l.beatmap.tempo, 500000u);
  EXPECT_EQ(l.beatmap.value3, 127u);
  EXPECT_EQ(l.beatmap.meter, 0x00040004u);
  EXPECT_EQ(l.segments, nullptr);
  EXPECT_EQ(l.data, nullptr);
  EXPECT_EQ(l.flags, 0u);
  EXPECT_EQ(loop_Create(nullptr, 0), E_INVALIDARG);
}

TEST(LoopRecord, FreeReleasesEverythingOnceAndTwiceIsSafe) {
  LoopHolder h;
  tQKLOOP* loop = h.loop;
  Cut(loop, 3);
  loop->stretch.transients = MakeList(sizeof(tQKLOOPCANDIDATE));
  loop->stretch.markers = MakeList(sizeof(tQKLOOPBOUNDARY));
  loop->stretch2.hits = MakeList(sizeof(tQKLOOPTRANSIENT));
  loop->stretch2.stretchMarkers = MakeList(sizeof(tQKLOOPSTRETCHMARKER));
  loop->beatmap.entries = MakeList(QKLOOP_BEATMAP_ENTRY_SIZE);
  const DWORD id = loop->id;
  loop_Free(loop);
  EXPECT_EQ(loop->segments, nullptr);
  EXPECT_EQ(loop->stretch.transients, nullptr);
  EXPECT_EQ(loop->stretch.markers, nullptr);
  EXPECT_EQ(loop->stretch2.hits, nullptr);
  EXPECT_EQ(loop->stretch2.stretchMarkers, nullptr);
  EXPECT_EQ(loop->beatmap.entries, nullptr);
  EXPECT_EQ(loop->id, id);
  loop_Free(loop);  // nothing left to release (the sanitizer build checks for double frees)
  loop_Free(nullptr);
}

TEST(LoopRecord, ReplaceMovesTheCutAndRewritesEveryOwner) {
  LoopHolder a, b;
  Cut(a.loop, 2);
  a.loop->beats = 8;
  loop_Replace(b.loop, a.loop);
  EXPECT_EQ(b.loop->id, a.loop->id);
  EXPECT_EQ(b.loop->beats, 8);
  // Equal pointers show a move without duplication; a still points at the same list. The owner
  // fields held a's address before, so segments and pieces must now name b.
  ASSERT_EQ(b.loop->segments, a.loop->segments);
  for (int i = 0; i < 2; ++i) {
    tQKFADESEGMENT* seg = Segment(b.loop, i);
    EXPECT_EQ(seg->owner, b.loop);
    for (int j = 0; j < 2; ++j) EXPECT_EQ(reinterpret_cast<tQKRENDERPIECE*>(seg->plan->items)[j].owner, b.loop);
  }
  // The lists belong to b now: a's memory is released without loop_Free.
  std::memset(a.loop, 0, sizeof(tQKLOOP));
}

TEST(LoopRecord, ResetEmptiesPlansAndDestroyHandlesEmptyAndMissingLists) {
  LoopHolder h;
  loop_ResetDataPointers(h.loop);  // no list: nothing happens
  Cut(h.loop, 2);
  loop_ResetDataPointers(h.loop);
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(Segment(h.loop, i)->plan, nullptr);
    EXPECT_EQ(Segment(h.loop, i)->plan->itemCount, 0);
  }
  EXPECT_EQ(loop_DestroyFadeSegments(h.loop), S_OK);
  EXPECT_EQ(h.loop->segments, nullptr);
  // An empty list is released like a filled one, and the call after that finds a null pointer and
  // still reports S_OK.
  h.loop->segments = MakeList(sizeof(tQKFADESEGMENT));
  EXPECT_EQ(loop_DestroyFadeSegments(h.loop), S_OK);
  EXPECT_EQ(h.loop->segments, nullptr);
  EXPECT_EQ(loop_DestroyFadeSegments(h.loop), S_OK);
}

}  // namespace
