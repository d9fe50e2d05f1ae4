// The per-thread peak scratch buffers that start-up, thread exit and shut-down manage.
#include <gtest/gtest.h>

#include <thread>

#include "base/qkneighbours.h"

namespace {

// What the peak code does for a thread: an item with a buffer of the global heap.
void AddScratch(DWORD size) {
  tQKLIST* list = qk::PeakScratchList();
  ASSERT_NE(list, nullptr);
  QkPeakScratchItem item{GetCurrentThreadId(), size, GlobalLock(GlobalAlloc(GPTR, size))};
  EnterCriticalSection(&list->lock);
  QkList_InsertList(list, -1, &item, 1);
  LeaveCriticalSection(&list->lock);
}

bool HasScratch(DWORD tid) {
  tQKLIST* list = qk::PeakScratchList();
  for (INT i = 0; i < list->itemCount; ++i)
    if (reinterpret_cast<QkPeakScratchItem*>(list->items)[i].threadId == tid) return true;
  return false;
}

}  // namespace

TEST(PeakScratch, PerThreadBuffersLiveUntilTheirThreadOrShutDown) {
  QkAudioPeak_FreeThreadScratch();  // no list yet: nothing happens
  QkAudioPeak_InitThreadScratch();
  tQKLIST* list = qk::PeakScratchList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->itemSize, 16u);
  EXPECT_EQ(QkList_GetCreateOptions(list), QKLIST_LOCKED | QKLIST_ITEMS | QKLIST_ANYTHREAD);
  QkAudioPeak_InitThreadScratch();  // kept
  EXPECT_EQ(qk::PeakScratchList(), list);

  AddScratch(256);
  DWORD other = 0;
  std::thread([&] {
    other = GetCurrentThreadId();
    AddScratch(64);
    AddScratch(32);
  }).join();
  std::thread([&] {
    AddScratch(128);
    QkAudioPeak_FreeThreadScratch();  // what thread exit runs
    QkAudioPeak_FreeThreadScratch();  // no item left: nothing
  }).join();
  EXPECT_EQ(list->itemCount, 3);
  EXPECT_TRUE(HasScratch(GetCurrentThreadId()));
  QkAudioPeak_FreeThreadScratch();
  EXPECT_FALSE(HasScratch(GetCurrentThreadId()));
  EXPECT_TRUE(HasScratch(other));

  QkAudioPeak_FreeAllThreadScratch();  // the buffers go with the list (a leak check sees them)
  EXPECT_EQ(qk::PeakScratchList(), nullptr);
  QkAudioPeak_FreeAllThreadScratch();
  EXPECT_EQ(QkPerf_Initialize(), HRESULT(0x0004E600));
}
