// The busses' block queues: the growth limit and the overrun bit, reader counts and recycling,
// reads across blocks and gaps, mute on the post-fader queue, the reader count of new blocks,
// and a queue that overran being usable again after a reset.
#include <gtest/gtest.h>

#include <vector>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "fake_devices.h"

namespace {

WAVEFORMATEX StereoFloat() {
  WAVEFORMATEX f{};
  f.wFormatTag = 3;
  f.nChannels = 2;
  f.nSamplesPerSec = 48000;
  f.wBitsPerSample = 32;
  f.nBlockAlign = 8;
  f.nAvgBytesPerSec = 48000 * 8;
  return f;
}

// Frames whose left sample is base + index and right sample its negation.
std::vector<float> QueueRamp(float base, DWORD frames) {
  std::vector<float> v(2 * frames);
  for (DWORD i = 0; i < frames; ++i) {
    v[2 * i] = base + static_cast<float>(i);
    v[2 * i + 1] = -(base + static_cast<float>(i));
  }
  return v;
}

// A queue pair of 256-frame blocks over a run-state word of its own.
class BlockQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(q.Create(StereoFloat(), 256, 0, &run), S_OK); }
  std::atomic<DWORD> run{0};
  CQkBusQueues q;
};

TEST_F(BlockQueueTest, GrowthStopsBelowTheLimitAndSetsTheOverrunBit) {
  struct Case {
    DWORD have, add;
    HRESULT answer;
    LONG count;
    bool stopped;
  };
  for (const Case& c : {Case{1013, 10, S_OK, 1023, false}, Case{1020, 10, QK_E_MIXEROVERRUN, 1020, true},
                        Case{1014, 10, QK_E_MIXEROVERRUN, 1014, true}}) {
    SCOPED_TRACE(c.have);
    run = 0;
    ASSERT_EQ(q.Create(StereoFloat(), 256, 0, &run), S_OK);
    ASSERT_EQ(q.Grow(QKQUEUE_PRE, c.have - 10), S_OK);
    EXPECT_EQ(q.Grow(QKQUEUE_PRE, c.add), c.answer);
    EXPECT_EQ(q.BlockCount(QKQUEUE_PRE), c.count);
    EXPECT_EQ(q.Stopped(), c.stopped);
    EXPECT_EQ((run.load() & 0x200000u) != 0, c.stopped);
    // A stopped queue hands out no block, in either queue.
    EXPECT_EQ(q.NextWriteBlock(QKQUEUE_POST) == nullptr, c.stopped);
  }
  // The blocks of a group are numbered from the write index on and lie 16-byte aligned, frames
  // right behind the header.
  BusBlock* b = q.BlockAt(QKQUEUE_PRE, 5);
  EXPECT_EQ(b->sequence, 5u);
  EXPECT_EQ(b->capacity, 256u);
  EXPECT_EQ(b->data, reinterpret_cast<BYTE*>(b) + sizeof(BusBlock));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(q.BlockAt(QKQUEUE_PRE, 0)) % 16, 0u);
}

TEST_F(BlockQueueTest, ReaderCountsDecideWhenABlockIsRecycled) {
  std::vector<float> a = QueueRamp(0, 256);
  ASSERT_EQ(q.Write(QKQUEUE_PRE, a.data(), 256, 3, 2, 0, true), S_OK);
  ASSERT_EQ(q.Write(QKQUEUE_PRE, a.data(), 256, 3, 2, 0, true), S_OK);
  EXPECT_EQ(q.Queue(QKQUEUE_PRE).filled, 512u);
  LONG index = -1;
  BusBlock* first = q.FindQueuedBlock(QKQUEUE_PRE, 100, &index);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(first->position, 0);
  EXPECT_EQ(q.FindQueuedBlock(QKQUEUE_PRE, 300, &index)->position, 256);
  EXPECT_EQ(q.FindQueuedBlock(QKQUEUE_PRE, 512, &index), nullptr);
  EXPECT_EQ(index, -1);

  // First reader done: the block stays; the second: it becomes the first free block, empty, and
  // the next new block is written into it.
  q.ReaderDone(QKQUEUE_PRE, 0);
  EXPECT_EQ(q.BlockAt(QKQUEUE_PRE, 0), first);
  EXPECT_EQ(first->readers, 1);
  q.ReaderDone(QKQUEUE_PRE, 0);
  EXPECT_EQ(q.BlockAt(QKQUEUE_PRE, 1), first);
  EXPECT_EQ(first->frames, 0u);
  EXPECT_EQ(q.Queue(QKQUEUE_PRE).filled, 256u);
  EXPECT_EQ(q.Queue(QKQUEUE_PRE).writeIndex, 1);
  EXPECT_EQ(q.Queue(QKQUEUE_PRE).currentIndex, 0);
  EXPECT_EQ(q.FindQueuedBlock(QKQUEUE_PRE, 300, &index)->position, 256);
  // The block being written read out by its last reader: no block is current any more, and the
  // next write starts a fresh block at the write position rather than joining an older one.
  ASSERT_EQ(q.Write(QKQUEUE_PRE, a.data(), 100, 3, 1, 0, true), S_OK);  // 512..611, a new block
  LONG cur = q.Queue(QKQUEUE_PRE).currentIndex;
  EXPECT_EQ(q.BlockAt(QKQUEUE_PRE, cur), first);
  q.ReaderDone(QKQUEUE_PRE, cur);
  EXPECT_EQ(q.Queue(QKQUEUE_PRE).currentIndex, -1);
  ASSERT_EQ(q.Write(QKQUEUE_PRE, a.data(), 10, 3, 1, 0, true), S_OK);
  EXPECT_EQ(q.FindQueuedBlock(QKQUEUE_PRE, 612, &index)->frames, 10u);
  EXPECT_EQ(q.FindQueuedBlock(QKQUEUE_PRE, 300, &index)->frames, 256u);
}

// Writes land in the block the indexes name, across growth, an out-of-order recycle and a
// reset: no write touches a block still queued, and every block read back holds its own frames.
TEST_F(BlockQueueTest, WritesAfterGrowthRecycleAndResetLandInTheirOwnBlocks) {
  ASSERT_EQ(q.Create(StereoFloat(), 256, 1, &run), S_OK);  // groups of 4
  auto frame0 = [&](LONGLONG position) {
    LONG index = -1;
    BusBlock* b = q.FindQueuedBlock(QKQUEUE_POST, position, &index);
    return b && q.BlockAt(QKQUEUE_POST, index) == b ? reinterpret_cast<const float*>(b->data)[0] : -1.0f;
  };
  for (LONG k = 0; k < 5; ++k) {  // the fifth grows the queue
    std::vector<float> a = QueueRamp(1000.0f * static_cast<float>(k + 1), 256);
    ASSERT_EQ(q.Write(QKQUEUE_POST, a.data(), 256, 3, 1, 0, true), S_OK);
  }
  EXPECT_EQ(q.BlockCount(QKQUEUE_POST), 8);
  LONG index = -1;
  BusBlock* middle = q.FindQueuedBlock(QKQUEUE_POST, 2 * 256, &index);
  q.ReaderDone(QKQUEUE_POST, index);
  std::vector<float> a = QueueRamp(6000.0f, 256);
  ASSERT_EQ(q.Write(QKQUEUE_POST, a.data(), 256, 3, 1, 0, true), S_OK);
  EXPECT_EQ(q.CurrentWriteBlock(QKQUEUE_POST), middle);
  for (LONG k : {0, 1, 3, 4, 5}) EXPECT_EQ(frame0(k * 256), 1000.0f * static_cast<float>(k + 1)) << k;
  q.Reset(0);
  a = QueueRamp(7000.0f, 100);
  ASSERT_EQ(q.Write(QKQUEUE_POST, a.data(), 100, 3, 1, 0, true), S_OK);
  EXPECT_EQ(q.CurrentWriteBlock(QKQUEUE_POST), q.BlockAt(QKQUEUE_POST, 0));
  EXPECT_EQ(frame0(0), 7000.0f);
  q.ReaderDone(QKQUEUE_POST, 0);
  a = QueueRamp(8000.0f, 100);
  ASSERT_EQ(q.Write(QKQUEUE_POST, a.data(), 100, 3, 1, 0, true), S_OK);
  EXPECT_EQ(frame0(100), 8000.0f);
  EXPECT_EQ(q.Queue(QKQUEUE_POST).filled, 100u);
}

TEST_F(BlockQueueTest, WritesFillBlocksWithoutGapsAndNeverJoinDistantPositions) {
  std::vector<float> a = QueueRamp(0, 300);
  // 100 + 100 frames join in one block; a jump of the write position starts a new one.
  ASSERT_EQ(q.Write(QKQUEUE_POST, a.data(), 100, 3, 1, 0, true), S_OK);
  ASSERT_EQ(q.Write(QKQUEUE_POST, a.data() + 200, 100, 3, 1, 0, true), S_OK);
  EXPECT_EQ(q.Queue(QKQUEUE_POST).writeIndex, 1);
  EXPECT_EQ(q.BlockAt(QKQUEUE_POST, 0)->frames, 200u);
  q.Queue(QKQUEUE_POST).writePosition = 1000;
  ASSERT_EQ(q.Write(QKQUEUE_POST, a.data(), 50, 3, 1, 0, true), S_OK);
  EXPECT_EQ(q.Queue(QKQUEUE_POST).writeIndex, 2);
  EXPECT_EQ(q.BlockAt(QKQUEUE_POST, 1)->position, 1000);
  // A chunk larger than the room left goes to a fresh block; a reverse chunk never joins a
  // forward block; a write before a block's start goes in front of its frames.
  ASSERT_EQ(q.Write(QKQUEUE_POST, a.data(), 256, 3, 1, 0, true), S_OK);
  EXPECT_EQ(q.BlockAt(QKQUEUE_POST, 2)->position, 1050);
  q.Queue(QKQUEUE_POST).writePosition = 5000;
  ASSERT_EQ(q.Write(QKQUEUE_POST, a.data(), 10, 3, 1, 1, false), S_OK);
  BusBlock* rev = q.BlockAt(QKQUEUE_POST, 3);
  EXPECT_EQ(rev->reverse, 1u);
  q.Queue(QKQUEUE_POST).writePosition = 4990;
  ASSERT_EQ(q.Write(QKQUEUE_POST, a.data() + 20, 10, 3, 1, 1, false), S_OK);
  EXPECT_EQ(q.Queue(QKQUEUE_POST).writeIndex, 4);
  EXPECT_EQ(rev->position, 4990);
  EXPECT_EQ(rev->frames, 20u);
  const float* f = reinterpret_cast<const float*>(rev->data);
  EXPECT_EQ(f[0], 10.0f);   // the later write, in front
  EXPECT_EQ(f[20], 0.0f);   // the first write, moved up
}

TEST_F(BlockQueueTest, OverrunIsRecoverableAfterAReset) {
  ASSERT_EQ(q.Grow(QKQUEUE_PRE, 1014), QK_E_MIXEROVERRUN);
  std::vector<float> a = QueueRamp(0, 8);
  EXPECT_EQ(q.Write(QKQUEUE_PRE, a.data(), 8, 3, 1, 0, true), QK_E_MIXEROVERRUN);
  q.Reset(4800);
  EXPECT_FALSE(q.Stopped());
  EXPECT_EQ(q.Write(QKQUEUE_PRE, a.data(), 8, 3, 1, 0, true), S_OK);
  EXPECT_EQ(q.BlockAt(QKQUEUE_PRE, 0)->position, 4800);
  EXPECT_EQ(q.Queue(QKQUEUE_PRE).writePosition, 4808);
  for (LONG i = 0; i < q.BlockCount(QKQUEUE_POST); ++i) EXPECT_EQ(q.BlockAt(QKQUEUE_POST, i)->sequence, DWORD(i));
}

// Loop folding: a table of folds and cuts, forward and reverse.
TEST(RenderLoopTest, FoldAndBound) {
  _tag_looppoint loop{};
  loop.llStartFrames = 1000;
  loop.llLengthFrames = 500;
  loop.bEnabled = 1;
  struct Case {
    LONGLONG context, position;
    DWORD reverse;
    LONG answer;
    LONGLONG folded;
  };
  for (const Case& c : {Case{0, 1499, 0, 1, 1499}, Case{0, 1500, 0, 0, 1000}, Case{0, 1700, 0, 0, 1200},
                        Case{1200, 1001, 1, 1, 1001}, Case{1200, 1000, 1, 0, 1500}, Case{1200, 900, 1, 0, 1400},
                        Case{900, 900, 1, 1, 900}}) {
    LONGLONG p = c.position;
    EXPECT_EQ(QkRender_AdjustforLoop(&loop, c.context, &p, c.reverse), c.answer) << c.position;
    EXPECT_EQ(p, c.folded) << c.position;
  }
  DWORD n = 1024;
  EXPECT_EQ(QkRender_BoundbyLoop(&loop, 0, 1200, &n, 0), 0);
  EXPECT_EQ(n, 300u);
  n = 100;
  EXPECT_NE(QkRender_BoundbyLoop(&loop, 0, 1200, &n, 0), 0);
  EXPECT_EQ(n, 100u);
  // A context past the loop end: no folding.
  LONGLONG p = 1700;
  EXPECT_EQ(QkRender_AdjustforLoop(&loop, 1600, &p, 0), 1);
  loop.bEnabled = 0;
  EXPECT_EQ(QkRender_AdjustforLoop(&loop, 0, &p, 0), 1);
}

// Bus level: reads through FindBlock and the reader count of new blocks.
class BusQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), S_OK);
    mixer->SetBufferLayout(1000000, 2);  // 100 ms in 2 buffers: 2,400-frame blocks at 48 kHz
    bus = new CQKVMixerIn(mixer, BUSTYPE_MAIN, 9);
    bus->AddRef();
    const WAVEFORMATEX f = StereoFloat();
    ASSERT_EQ(bus->Prepare(&f, 0), S_OK);
  }
  void TearDown() override {
    bus->Release();
    EXPECT_EQ(itf->Release(), 0u);
  }
  void WriteBoth(LONGLONG position, const std::vector<float>& frames, LONG readers) {
    for (int queue : {QKQUEUE_PRE, QKQUEUE_POST}) {
      bus->Queues().Queue(queue).writePosition = position;
      ASSERT_EQ(bus->Queues().Write(queue, frames.data(), static_cast<DWORD>(frames.size() / 2), 3, readers, 0, true),
                S_OK);
    }
  }
  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  CQKVMixerIn* bus = nullptr;
};

TEST_F(BusQueueTest, PreparedBusHasQueuesAndSilentBuffers) {
  EXPECT_EQ(bus->Queues().BlockCount(QKQUEUE_PRE), 10);
  EXPECT_EQ(bus->Queues().BlockCount(QKQUEUE_POST), 10);
  EXPECT_EQ(bus->Queues().BlockSize(), 2400u);
  ASSERT_NE(bus->WorkBuffer(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bus->WorkBuffer()) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<const float*>(bus->PostSendBuffer())[4799 * 2 + 1], 0.0f);
  ASSERT_EQ(bus->Unprepare(), S_OK);
  EXPECT_EQ(bus->Queues().BlockCount(QKQUEUE_PRE), 0);
  EXPECT_EQ(bus->WorkBuffer(), nullptr);
}

TEST_F(BusQueueTest, FindBlockReadsBothQueuesInStepAndHonoursMuteAndGaps) {
  WriteBoth(0, QueueRamp(1, 2400), 1);
  WriteBoth(2400, QueueRamp(2401, 2400), 1);
  std::vector<float> pre(2 * 3000, 0.0f), post(2 * 3000, 0.0f);
  // 3,000 frames from 1,000: the end of one block and the start of the next.
  EXPECT_EQ(bus->FindBlock(pre.data(), post.data(), 1000, 3000, 1.0, 0, BUSTYPE_MAIN, 3, nullptr, 0, nullptr), 3000u);
  EXPECT_EQ(pre[0], 1001.0f);
  EXPECT_EQ(post[2 * 2999 + 1], -4000.0f);
  // The first block was read to its end by its only reader: recycled, its frames gone.
  EXPECT_EQ(bus->Queues().Queue(QKQUEUE_PRE).filled, 2400u);
  EXPECT_EQ(bus->FindBlock(pre.data(), post.data(), 500, 10, 1.0, 0, BUSTYPE_MAIN, 3, nullptr, 0, nullptr), 0u);
  // A gap between blocks gives nothing.
  WriteBoth(10000, QueueRamp(0, 100), 1);
  EXPECT_EQ(bus->FindBlock(pre.data(), post.data(), 6000, 10, 1.0, 0, BUSTYPE_MAIN, 3, nullptr, 0, nullptr), 0u);

  // A muted source still feeds pre-fader readers; the post-fader read consumes but adds nothing.
  ASSERT_EQ(bus->SetMute(1), S_OK);
  std::fill(pre.begin(), pre.end(), 0.0f);
  std::fill(post.begin(), post.end(), 0.0f);
  EXPECT_EQ(bus->FindBlock(pre.data(), post.data(), 4000, 800, 1.0, 0, BUSTYPE_MAIN, 3, nullptr, 0, nullptr), 800u);
  EXPECT_EQ(pre[0], 4001.0f);
  EXPECT_EQ(post[0], 0.0f);
  EXPECT_EQ(bus->Queues().Queue(QKQUEUE_POST).filled, 100u);
}

TEST_F(BusQueueTest, ReaderCountFollowsRoutesPairsAndSends) {
  CQKVMixerIn* target = new CQKVMixerIn(mixer, BUSTYPE_MAIN, 10);
  target->AddRef();
  EXPECT_EQ(bus->CountBlockReaders(QKQUEUE_PRE), 0);  // no target
  struct Case {
    DWORD masks[3];
    LONG readers;
  };
  for (const Case& c : {Case{{0x3, 0, 0}, 1}, Case{{0x3, 0x3C, 0}, 3}, Case{{0x3, 0x600, 0}, 5}}) {
    for (DWORD m : c.masks) {
      if (m) {
        ASSERT_EQ(bus->SetRoute(target, m), S_OK);
      }
    }
    EXPECT_EQ(bus->CountBlockReaders(QKQUEUE_PRE), c.readers) << std::hex << bus->OutputMask();
    bus->SetRouteTarget(nullptr);
  }
  // Straight to a hardware bus: only the sends read the queues.
  IQKMixerIn* hw = nullptr;
  ASSERT_EQ(itf->GetBusByIndex(&hw, BUSTYPE_HARDWARE, 0), S_OK);
  ASSERT_EQ(bus->SetRoute(hw, 3), S_OK);
  EXPECT_EQ(bus->CountBlockReaders(QKQUEUE_POST), 0);  // sends add readers: the render test's tree
  bus->SetRouteTarget(nullptr);
  hw->Release();
  target->Release();
}

}  // namespace
