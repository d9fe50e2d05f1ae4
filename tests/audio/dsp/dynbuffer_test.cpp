// Frame buffers: the growing ring against a model (std::deque) and its edge cases; the queued
// block buffers' blocks, gaps, views and publish step, and a writer and a reader thread sharing
// one buffer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "audio/dsp/qkdynbuffer.h"

namespace dynbuftest {

struct Ref {
  QKDynamicBufferInterface* b = nullptr;
  ~Ref() {
    if (b) b->Release();
  }
  QKDynamicBufferInterface* operator->() const { return b; }
};

Ref Circ(int32_t frameBytes, int32_t capacity) {
  Ref r;
  EXPECT_EQ(QKDynamicBufferInterface::CreateCircBuffer(frameBytes, capacity, &r.b), S_OK);
  return r;
}

// Frames of 3 bytes: a stride error shows as wrong bytes.
std::vector<uint8_t> Frames(int64_t first, int32_t n) {
  std::vector<uint8_t> v(static_cast<size_t>(n) * 3);
  for (int32_t i = 0; i < n; ++i) {
    int64_t p = first + i;
    v[3 * i] = uint8_t(p);
    v[3 * i + 1] = uint8_t(p >> 8);
    v[3 * i + 2] = uint8_t(p * 7 + 1);
  }
  return v;
}

TEST(CircBuffer, EdgeCases) {
  // Capacity 0: the first write of n frames grows the ring to 2n.
  {
    Ref r = Circ(3, 0);
    EXPECT_EQ(r->GetCapacity(), 0);
    EXPECT_EQ(r->Write(Frames(0, 10).data(), 10), S_OK);
    EXPECT_EQ(r->GetCapacity(), 20);
    EXPECT_EQ(r->GetEndPosition(), 10);
  }
  // A write that would fill the ring exactly grows it instead; the growth mark is the end
  // position at that moment, and Reset sets it back to 0.
  {
    Ref r = Circ(3, 4);
    EXPECT_EQ(r->Write(Frames(0, 3).data(), 3), S_OK);
    EXPECT_EQ(r->GetCapacity(), 4);
    EXPECT_EQ(r->GetWriteMark(), 0);
    EXPECT_EQ(r->Write(Frames(3, 1).data(), 1), S_OK);
    EXPECT_EQ(r->GetCapacity(), 8);
    EXPECT_EQ(r->GetWriteMark(), 3);
    EXPECT_EQ(r->Reset(100), S_OK);
    EXPECT_EQ(r->GetWriteMark(), 0);
    EXPECT_EQ(r->GetStartPosition(), 100);
    EXPECT_EQ(r->GetEndPosition(), 100);
  }
  // Near the ring's end a write pointer grants fewer frames; the next one continues at index 0.
  {
    Ref r = Circ(3, 8);
    ASSERT_EQ(r->Write(Frames(0, 6).data(), 6), S_OK);
    r->Discard(5);
    void* p0;
    int32_t n = 0;
    ASSERT_EQ(r->GetReadPointer(5, &p0, &n), S_OK);
    uint8_t* base = static_cast<uint8_t*>(p0) - 5 * 3;
    void* p;
    ASSERT_EQ(r->GetWritePointer(4, &p, &n), S_OK);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(p, base + 6 * 3);
    ASSERT_EQ(r->GetWritePointer(2, &p, &n), S_OK);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(p, base);
    EXPECT_EQ(r->GetCapacity(), 8);
    EXPECT_EQ(r->GetEndPosition(), 10);
  }
  // Discard at or before the start changes nothing; at or past the end it empties the buffer,
  // which then starts at the given position, wrapped or not.
  for (bool wrapped : {false, true}) {
    Ref r = Circ(3, 8);
    ASSERT_EQ(r->Write(Frames(0, 6).data(), 6), S_OK);
    if (wrapped) {
      r->Discard(5);
      ASSERT_EQ(r->Write(Frames(6, 4).data(), 4), S_OK);  // indices 6, 7, 0, 1
      ASSERT_EQ(r->GetCapacity(), 8);
    }
    const int64_t start = r->GetStartPosition(), end = r->GetEndPosition();
    r->Discard(start);
    r->Discard(start - 3);
    EXPECT_EQ(r->GetStartPosition(), start);
    EXPECT_EQ(r->GetEndPosition(), end);
    r->Discard(end + 7);
    EXPECT_EQ(r->GetStartPosition(), end + 7);
    EXPECT_EQ(r->GetEndPosition(), end + 7);
    EXPECT_EQ(static_cast<QKDynamicCircBuffer*>(r.b)->GetStoredFrames(), 0);
  }
  // Reads: at the end S_OK with 0 frames, one beyond it or before the start E_INVALIDARG; a read
  // running past the end is refused and copies nothing.
  {
    Ref r = Circ(3, 8);
    ASSERT_EQ(r->Write(Frames(0, 5).data(), 5), S_OK);
    r->Discard(2);
    void* p;
    int32_t n = -1;
    EXPECT_EQ(r->GetReadPointer(5, &p, &n), S_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(r->GetReadPointer(6, &p, &n), E_INVALIDARG);
    EXPECT_EQ(r->GetReadPointer(1, &p, &n), E_INVALIDARG);
    std::vector<uint8_t> out(12, 0xEE);
    EXPECT_EQ(r->Read(out.data(), 3, 4), E_INVALIDARG);
    EXPECT_EQ(out, std::vector<uint8_t>(12, 0xEE));
    EXPECT_EQ(r->Read(out.data(), 2, 3), S_OK);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 9), Frames(2, 3));
  }
  // Refusals.
  {
    QKDynamicBufferInterface* b = reinterpret_cast<QKDynamicBufferInterface*>(1);
    EXPECT_EQ(QKDynamicBufferInterface::CreateCircBuffer(0, 8, &b), E_INVALIDARG);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(QKDynamicBufferInterface::CreateCircBuffer(4, -1, &b), E_INVALIDARG);
    Ref r = Circ(4, 8);
    EXPECT_EQ(r->SetReadMode(0), S_OK);
    EXPECT_EQ(r->SetReadMode(1), E_INVALIDARG);
    EXPECT_EQ(r->AddRef(), 2u);
    EXPECT_EQ(r->Release(), 1u);
  }
}

// Random writes, discards, reads and resets against a deque of frames, from a small ring so that
// wrapped rings grow.
TEST(CircBuffer, FollowsAModelThroughGrowthOfWrappedRings) {
  std::mt19937 rng(12345);
  Ref r = Circ(3, 4);
  std::deque<uint8_t> model;  // the stored bytes
  int64_t start = 0;
  int grewWrapped = 0;
  for (int step = 0; step < 4000; ++step) {
    const int64_t end = start + int64_t(model.size() / 3);
    switch (rng() % 8) {
      case 0: case 1: case 2: {
        int32_t n = int32_t(rng() % 40);
        auto* ring = static_cast<QKDynamicCircBuffer*>(r.b);
        void* p;
        int32_t run;
        bool wrappedBefore = r->GetReadPointer(start, &p, &run) == S_OK && run < ring->GetStoredFrames();
        int32_t capBefore = r->GetCapacity();
        auto f = Frames(end, n);
        ASSERT_EQ(r->Write(f.data(), n), S_OK);
        model.insert(model.end(), f.begin(), f.end());
        if (wrappedBefore && r->GetCapacity() != capBefore) ++grewWrapped;
        break;
      }
      case 3: case 4: {
        int64_t to = start + int64_t(rng() % 50) - 10;
        r->Discard(to);
        if (to > start) {
          int64_t d = std::min<int64_t>(to - start, int64_t(model.size() / 3));
          model.erase(model.begin(), model.begin() + d * 3);
          if (to >= end) model.clear();
          start = to;
        }
        break;
      }
      case 5: case 6: {
        if (model.empty()) break;
        int64_t stored = int64_t(model.size() / 3);
        int64_t at = start + int64_t(rng() % stored);
        int32_t n = int32_t(rng() % (start + stored - at + 1));
        std::vector<uint8_t> out(size_t(n) * 3);
        ASSERT_EQ(r->Read(out.data(), at, n), S_OK);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin() + (at - start) * 3)) << "step " << step;
        break;
      }
      default:
        if (rng() % 20 == 0) {
          start = int64_t(rng() % 1000);
          r->Reset(start);
          model.clear();
        }
    }
    ASSERT_EQ(r->GetStartPosition(), start);
    ASSERT_EQ(r->GetEndPosition(), start + int64_t(model.size() / 3));
    ASSERT_LT(static_cast<QKDynamicCircBuffer*>(r.b)->GetStoredFrames(), std::max(r->GetCapacity(), 1));
  }
  EXPECT_GT(grewWrapped, 0);
}

// ---- queued block buffers -----------------------------------------------------------------------

Ref Queued() {
  Ref r;
  EXPECT_EQ(QKDynamicBufferInterface::Create(8, 12345, &r.b), S_OK);
  return r;
}

std::vector<int64_t> Counting(int64_t first, int32_t n) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) v[i] = first + i;
  return v;
}

TEST(QueuedBuffer, BlocksGapsAndViews) {
  // 8-byte frames only; the capacity means nothing.
  {
    QKDynamicBufferInterface* b = reinterpret_cast<QKDynamicBufferInterface*>(1);
    EXPECT_EQ(QKDynamicBufferInterface::Create(4, 100, &b), E_INVALIDARG);
    EXPECT_EQ(b, nullptr);
  }
  Ref r = Queued();
  EXPECT_EQ(r->GetCapacity(), 0);
  EXPECT_EQ(r->Read(nullptr, 0, 1), E_NOTIMPL);

  // A write pointer for 5000 frames takes three blocks and points at position 0.
  void* p;
  int32_t n = 0;
  ASSERT_EQ(r->GetWritePointer(5000, &p, &n), S_OK);
  EXPECT_EQ(n, 2048);
  EXPECT_EQ(r->GetEndPosition(), 5000);
  void* q;
  EXPECT_EQ(r->GetReadPointer(0, &q, &n), S_OK);
  EXPECT_EQ(q, p);
  EXPECT_EQ(r->GetReadPointer(4096, &q, &n), S_OK);
  EXPECT_EQ(n, 5000 - 4096);  // clamped to the end
  EXPECT_EQ(r->GetReadPointer(6144, &q, &n), S_FALSE);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(n, 0);  // no later block

  // A block freed in the middle reads as a gap as long as the distance to the next block.
  r->ClearRange(2048, 2048);
  EXPECT_EQ(r->GetReadPointer(2100, &q, &n), S_FALSE);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(n, 4096 - 2100);
  EXPECT_TRUE(r->IsGap(2100, 1000));
  EXPECT_FALSE(r->IsGap(2100, 3000));
  EXPECT_TRUE(r->IsGap(7000, 100000));  // no block follows
  EXPECT_FALSE(r->IsGap(10, 5));

  // Discard rounds down to whole blocks; before the start it does nothing.
  r->Discard(-5);
  EXPECT_EQ(r->GetStartPosition(), 0);
  r->Discard(3000);
  EXPECT_EQ(r->GetStartPosition(), 2048);
  EXPECT_EQ(r->GetReadPointer(10, &q, &n), S_FALSE);
  EXPECT_EQ(n, 4096 - 10);
}

TEST(QueuedBuffer, WritesLandWhereTheyBelongAndClearRangeZeroes) {
  Ref r = Queued();
  auto data = Counting(0, 5000);
  ASSERT_EQ(r->Write(data.data(), 5000), S_OK);
  EXPECT_EQ(r->GetEndPosition(), 5000);
  ASSERT_EQ(r->Write(Counting(5000, 100).data(), 100), S_OK);
  EXPECT_EQ(r->GetEndPosition(), 5100);
  r->ClearRange(2040, 20);  // across a block boundary
  for (int64_t pos = 0; pos < 5100;) {
    void* p;
    int32_t n;
    ASSERT_EQ(r->GetReadPointer(pos, &p, &n), S_OK) << pos;
    ASSERT_GT(n, 0);
    auto* v = static_cast<int64_t*>(p);
    for (int32_t i = 0; i < n; ++i) {
      int64_t want = (pos + i >= 2040 && pos + i < 2060) ? 0 : pos + i;
      ASSERT_EQ(v[i], want) << pos + i;
    }
    pos += n;
  }
}

TEST(QueuedBuffer, ReadModesAndPublishing) {
  Ref r = Queued();
  ASSERT_EQ(r->Write(Counting(0, 4096).data(), 4096), S_OK);
  r->MarkComplete(2048);
  EXPECT_EQ(r->GetPublishedPosition(), 0);
  r->Publish();
  EXPECT_EQ(r->GetPublishedPosition(), 2048);
  void* p;
  int32_t n;
  ASSERT_EQ(r->SetReadMode(1), S_OK);
  EXPECT_EQ(r->GetReaderPointer(100, &p, &n), S_OK);
  EXPECT_EQ(*static_cast<int64_t*>(p), 100);
  EXPECT_EQ(r->GetReaderPointer(3000, &p, &n), S_FALSE);
  EXPECT_TRUE(r->IsReaderGap(3000, 10));
  ASSERT_EQ(r->SetReadMode(0), S_OK);
  EXPECT_EQ(r->GetReaderPointer(3000, &p, &n), S_OK);
  EXPECT_EQ(*static_cast<int64_t*>(p), 3000);
  // Published blocks stay through a discard until the next publish step.
  r->Discard(2048);
  EXPECT_EQ(r->GetReaderPointer(100, &p, &n), S_OK);
  EXPECT_TRUE(r->TryPublish());
  EXPECT_EQ(r->GetReaderPointer(100, &p, &n), S_FALSE);
}

// Holds the position lock from another thread.
class Lockable : public QKDynamicQueueBuffer {
 public:
  using QKDynamicQueueBufferWithMemPool::PositionLock;
};

TEST(QueuedBuffer, ProcessWidePoolAndABusyPositionLock) {
  {
    Lockable orphan;
    EXPECT_EQ(orphan.Init(8, 0), static_cast<HRESULT>(0x8004E003));  // no pool yet
  }
  ASSERT_EQ(QKDynamicMemPool_Initialize(TRUE), S_OK);
  ASSERT_EQ(QKDynamicMemPool_Initialize(TRUE), S_OK);
  {
    auto* b = new Lockable();
    ASSERT_EQ(b->Init(8, 0), S_OK);
    b->AddRef();
    ASSERT_EQ(b->Write(Counting(0, 3000).data(), 3000), S_OK);
    b->MarkComplete(2048);
    std::atomic<int> stage{0};
    std::thread holder([&] {
      EnterCriticalSection(b->PositionLock());
      stage = 1;
      while (stage != 2) std::this_thread::yield();
      LeaveCriticalSection(b->PositionLock());
    });
    while (stage != 1) std::this_thread::yield();
    EXPECT_FALSE(b->TryPublish());
    EXPECT_EQ(b->SetReadMode(1), S_OK);
    void* p;
    int32_t n;
    EXPECT_EQ(b->GetReaderPointer(0, &p, &n), S_FALSE);  // nothing was published
    stage = 2;
    holder.join();
    EXPECT_TRUE(b->TryPublish());
    EXPECT_EQ(b->GetReaderPointer(0, &p, &n), S_OK);
    b->Release();
  }
  QKDynamicMemPool_Terminate();
}

// One writer, one reader (read mode 1): the reader sees exactly the published frames, in order,
// while the writer discards what the reader has passed.
TEST(QueuedBuffer, WriterAndReaderThreads) {
  Ref r = Queued();
  ASSERT_EQ(r->SetReadMode(1), S_OK);
  constexpr int64_t kTotal = 2048 * 98;
  std::atomic<int64_t> consumed{0};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    std::mt19937 rng(7);
    int64_t end = 0;
    while (end < kTotal) {
      int32_t n = int32_t(std::min<int64_t>(1 + rng() % 3000, kTotal - end));
      if (r->Write(Counting(end, n).data(), n) != S_OK) {
        failed = true;
        return;
      }
      end += n;
      r->MarkComplete(end);
      r->Discard(consumed.load());
      // Keep the writer at most a few blocks ahead, as a real producer paced by its reader is.
      while (end - consumed.load() > 20000 && !failed) std::this_thread::yield();
    }
  });
  int64_t pos = 0;
  while (pos < kTotal && !failed) {
    r->TryPublish();
    int64_t published = r->GetPublishedPosition();
    while (pos < published) {
      void* p;
      int32_t n;
      if (r->GetReaderPointer(pos, &p, &n) != S_OK || n <= 0) {
        failed = true;
        break;
      }
      auto* v = static_cast<int64_t*>(p);
      int32_t take = int32_t(std::min<int64_t>(n, published - pos));
      for (int32_t i = 0; i < take; ++i)
        if (v[i] != pos + i) failed = true;
      pos += take;
    }
    consumed = pos;
    std::this_thread::yield();
  }
  writer.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(pos, kTotal);
}

}  // namespace dynbuftest
