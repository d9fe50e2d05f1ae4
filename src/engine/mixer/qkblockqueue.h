// The block queues of a virtual bus: time-stamped blocks of the audio a bus rendered, one queue
// before its fader (pre-fader) and one after (post-fader). The busses, hardware busses and sends
// that read a bus take the frames covering the position they render; a block carries how many
// readers still have to read it and goes back among the free blocks, as the next one written, once
// the last one read its end. Blocks are made in groups and recycled, never freed while the bus is attached, so the
// render path allocates only when a queue has to grow. No lock: writers and readers run inside one
// device buffer's render on one thread; creation, reset and freeing happen while devices stop.
#pragma once

#include <atomic>

#include "base/qklist.h"
#include "base/qkresult.h"
#include "engine/mixer/qkmixerdefs.h"

// One block: the header, followed at once by capacity frames in the bus format.
struct BusBlock {
  DWORD capacity;     // frames (the bus block size)
  DWORD frames;       // frames held
  LONGLONG position;  // frame position of the first frame held
  DWORD channelMask;  // channel mask of the render that wrote it
  LONG readers;       // readers still to read its end
  DWORD sequence;     // its index when the queue was last numbered
  BYTE* data;         // the frames, just behind the header
  DWORD reverse;      // 1: written in reverse playback
  DWORD reserved;
};
static_assert(sizeof(BusBlock) == 48);
static_assert(offsetof(BusBlock, position) == 8 && offsetof(BusBlock, channelMask) == 16 &&
              offsetof(BusBlock, readers) == 20 && offsetof(BusBlock, sequence) == 24 &&
              offsetof(BusBlock, data) == 32 && offsetof(BusBlock, reverse) == 40);

// Queue selectors.
#define QKQUEUE_POST 0
#define QKQUEUE_PRE 1
// A queue never holds this many blocks: growth that would reach it stops the queue.
#define QKQUEUE_LIMIT 1024

struct tQKBUSQUEUE {
  tQKLIST* blocks = nullptr;  // BusBlock pointers, in queue order
  tQKLIST* groups = nullptr;  // the global-memory blocks that hold the blocks
  LONG writeIndex = 0;        // next free block
  LONG currentIndex = -1;     // block being written, -1 when none
  LONG readIndex = 0;         // first index readers search
  DWORD stopped = 0;          // set on overrun: no block is handed out
  DWORD filled = 0;           // frames held by all blocks
  LONGLONG writePosition = 0; // frame position of the next write
  // Kept beside the indexes so a write reaches its block without going through the list:
  LONG count = 0;               // blocks in the list
  BusBlock* current = nullptr;  // the block at the current index, null when none
  BusBlock* next = nullptr;     // the block at the write index, null when the index reaches count
};

// The render paths' form of the mixer's loop functions (QKMixer_AdjustforLoop and
// QKMixer_BoundbyLoop, one set of rules): fold a position into the play loop (0 when it wrapped,
// else 1 and the position unchanged) and cut a count at the loop boundary (nonzero when the count
// stayed). `context` is the position from which the loop applies.
LONG QkRender_AdjustforLoop(const _tag_looppoint* loop, LONGLONG context, LONGLONG* position, DWORD reverse);
LONG QkRender_BoundbyLoop(const _tag_looppoint* loop, LONGLONG context, LONGLONG position, DWORD* count,
                          DWORD reverse);

// Gains of 1.0 for every channel a mix kernel may see.
extern const double kQkUnityGains[64];

// Both queues of a bus and their growth rules. The owner gives the format, block size, the
// single-block mode and the word the overrun bit goes to.
class CQkBusQueues {
 public:
  CQkBusQueues() = default;
  CQkBusQueues(const CQkBusQueues&) = delete;
  CQkBusQueues& operator=(const CQkBusQueues&) = delete;
  ~CQkBusQueues() { Free(); }

  // Sets the layout and gives each queue its first group (10 blocks, 4 in single-block mode); the
  // post-fader queue only when the pre-fader one succeeded. E_OUTOFMEMORY on a failed allocation.
  HRESULT Create(const WAVEFORMATEX& format, DWORD blockSize, DWORD singleBlock, std::atomic<DWORD>* runState);
  void Free();
  bool Created() const { return m_q[0].blocks != nullptr || m_q[1].blocks != nullptr; }

  // Adds count blocks: 0, E_OUTOFMEMORY (queue unchanged) or QK_E_MIXEROVERRUN (queue stopped,
  // overrun bit set) when the queue would reach QKQUEUE_LIMIT blocks.
  HRESULT Grow(int queue, DWORD count);
  // The next free block for writing (grows by 10, or 4 in single-block mode); null while either
  // queue is stopped or when it cannot grow.
  BusBlock* NextWriteBlock(int queue);
  // The block being written or, when none, the next free one.
  BusBlock* CurrentWriteBlock(int queue);
  // The queued block whose span holds the position (read index to current index); -1 and null
  // when none does.
  BusBlock* FindQueuedBlock(int queue, LONGLONG position, LONG* index);
  // Appends frames at the queue's write position in block-sized pieces (a write before a block's
  // start goes in front of its frames); every written block gets the mask and reader count; the
  // write position advances when `advance` is set. QK_E_MIXEROVERRUN when no block can be had.
  HRESULT Write(int queue, const void* frames, DWORD count, DWORD channelMask, LONG readers, DWORD reverse,
                bool advance);
  // A reader finished the block at index (read its end): its reader count falls and a block no
  // one still has to read becomes the first free block (the next written), empty.
  void ReaderDone(int queue, LONG index);
  // Empties both queues (blocks renumbered, all fields cleared) and sets both write positions.
  // The stopped flags are cleared too: a queue that overran is usable again after the relocation
  // that follows the stop.
  void Reset(LONGLONG position);

  tQKBUSQUEUE& Queue(int queue) { return m_q[queue & 1]; }
  const tQKBUSQUEUE& Queue(int queue) const { return m_q[queue & 1]; }
  LONG BlockCount(int queue) const { return m_q[queue & 1].count; }
  BusBlock* BlockAt(int queue, LONG index) const {
    return reinterpret_cast<BusBlock**>(m_q[queue & 1].blocks->items)[index];
  }
  bool Stopped() const { return m_q[0].stopped || m_q[1].stopped; }
  const WAVEFORMATEX& Format() const { return m_format; }
  DWORD BlockSize() const { return m_blockSize; }

 private:
  WAVEFORMATEX m_format{};
  DWORD m_blockSize = 0;
  DWORD m_singleBlock = 0;
  std::atomic<DWORD>* m_runState = nullptr;
  tQKBUSQUEUE m_q[2];
};
