// The block queues of a virtual bus and the loop folding of the render paths.
#include "engine/mixer/qkblockqueue.h"

#include <cstring>

#include "base/qkmemory.h"
#include "engine/mixer/qkmixerloop.h"

const double kQkUnityGains[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// ---- loop folding -------------------------------------------------------------------------------
// The render paths take the mixer's loop functions (a client's, when one is installed) through a
// pointer form: a null loop or position is a loop that does not apply.

LONG QkRender_AdjustforLoop(const _tag_looppoint* loop, LONGLONG context, LONGLONG* position, DWORD reverse) {
  if (loop == nullptr || position == nullptr) return 1;
  return QKMixer_AdjustforLoop(const_cast<_tag_looppoint&>(*loop), context, *position, reverse ? 1 : 0);
}

LONG QkRender_BoundbyLoop(const _tag_looppoint* loop, LONGLONG context, LONGLONG position, DWORD* count,
                          DWORD reverse) {
  if (loop == nullptr || count == nullptr) return 1;
  LONGLONG n = *count;
  LONG r = QKMixer_BoundbyLoop(const_cast<_tag_looppoint&>(*loop), context, position, n, reverse ? 1 : 0);
  if (n >= 0 && n < static_cast<LONGLONG>(*count)) *count = static_cast<DWORD>(n);
  return r;
}

// ---- queues -------------------------------------------------------------------------------------

HRESULT CQkBusQueues::Create(const WAVEFORMATEX& format, DWORD blockSize, DWORD singleBlock,
                             std::atomic<DWORD>* runState) {
  Free();
  m_format = format;
  m_blockSize = blockSize;
  m_singleBlock = singleBlock;
  m_runState = runState;
  DWORD first = singleBlock ? 4 : 10;
  HRESULT hr = Grow(QKQUEUE_PRE, first);
  if (hr == S_OK) hr = Grow(QKQUEUE_POST, first);
  if (hr != S_OK) Free();
  return hr;
}

void CQkBusQueues::Free() {
  for (tQKBUSQUEUE& q : m_q) {
    if (q.groups) {
      for (INT i = 0; i < q.groups->itemCount; ++i) qk::GlobalFreeLocked(reinterpret_cast<void**>(q.groups->items)[i]);
      QkList_Destroy(q.groups);
    }
    if (q.blocks) QkList_Destroy(q.blocks);
    q = tQKBUSQUEUE{};
  }
}

HRESULT CQkBusQueues::Grow(int queue, DWORD count) {
  tQKBUSQUEUE& q = m_q[queue & 1];
  LONG have = q.count;
  if (static_cast<ULONGLONG>(have) + count >= QKQUEUE_LIMIT) {
    q.stopped = 1;
    if (m_runState) m_runState->fetch_or(0x200000u);
    return QK_E_MIXEROVERRUN;
  }
  if (count == 0) return S_OK;
  const DWORD options = 0x40000000u;  // usable from the device thread
  if (q.blocks == nullptr && FAILED(QkList_CreateExZ(&q.blocks, sizeof(void*), 16, 16, options))) {
    q.blocks = nullptr;
    return E_OUTOFMEMORY;
  }
  if (q.groups == nullptr && FAILED(QkList_CreateExZ(&q.groups, sizeof(void*), 4, 4, options))) {
    q.groups = nullptr;
    return E_OUTOFMEMORY;
  }
  const SIZE_T stride = sizeof(BusBlock) + static_cast<SIZE_T>(m_blockSize) * m_format.nBlockAlign;
  void* raw = qk::GlobalAllocLocked(stride * count + 15);
  if (raw == nullptr) return E_OUTOFMEMORY;
  // Both lists get their room before anything is recorded, so a failure changes nothing.
  INT need = q.blocks->itemCount + static_cast<INT>(count) - q.blocks->capacity;
  if ((need > 0 && FAILED(QkList_GrowAllocated(q.blocks, need))) ||
      FAILED(QkList_InsertList(q.groups, -1, &raw, 1))) {
    qk::GlobalFreeLocked(raw);
    return E_OUTOFMEMORY;
  }
  BYTE* p = reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t(15));
  for (DWORD i = 0; i < count; ++i, p += stride) {
    auto* b = reinterpret_cast<BusBlock*>(p);
    std::memset(b, 0, sizeof(BusBlock));
    b->capacity = m_blockSize;
    b->data = p + sizeof(BusBlock);
    b->sequence = static_cast<DWORD>(q.writeIndex) + i;
    QkList_InsertList(q.blocks, -1, &b, 1);
  }
  q.count = q.blocks->itemCount;
  if (q.next == nullptr && q.writeIndex < q.count) q.next = BlockAt(queue, q.writeIndex);
  return S_OK;
}

BusBlock* CQkBusQueues::NextWriteBlock(int queue) {
  tQKBUSQUEUE& q = m_q[queue & 1];
  if (Stopped()) return nullptr;
  if (q.writeIndex >= BlockCount(queue) && Grow(queue, m_singleBlock ? 4 : 10) != S_OK) return nullptr;
  if (Stopped()) return nullptr;
  BusBlock* b = q.next;
  b->frames = 0;
  b->position = 0;
  b->channelMask = 0;
  b->readers = 0;
  b->reverse = 0;
  q.current = b;
  q.currentIndex = q.writeIndex++;
  q.next = q.writeIndex < q.count ? BlockAt(queue, q.writeIndex) : nullptr;
  return b;
}

BusBlock* CQkBusQueues::CurrentWriteBlock(int queue) {
  const tQKBUSQUEUE& q = m_q[queue & 1];
  return q.current ? q.current : NextWriteBlock(queue);
}

BusBlock* CQkBusQueues::FindQueuedBlock(int queue, LONGLONG position, LONG* index) {
  const tQKBUSQUEUE& q = m_q[queue & 1];
  if (index) *index = -1;
  LONG last = q.currentIndex < BlockCount(queue) ? q.currentIndex : BlockCount(queue) - 1;
  for (LONG i = q.readIndex < 0 ? 0 : q.readIndex; i <= last; ++i) {
    BusBlock* b = BlockAt(queue, i);
    if (b->frames && position >= b->position && position < b->position + static_cast<LONGLONG>(b->frames)) {
      if (index) *index = i;
      return b;
    }
  }
  return nullptr;
}

HRESULT CQkBusQueues::Write(int queue, const void* frames, DWORD count, DWORD channelMask, LONG readers,
                            DWORD reverse, bool advance) {
  tQKBUSQUEUE& q = m_q[queue & 1];
  const DWORD align = m_format.nBlockAlign;
  const BYTE* src = static_cast<const BYTE*>(frames);
  reverse = reverse ? 1 : 0;
  while (count > 0) {
    DWORD piece = count < m_blockSize ? count : m_blockSize;
    BusBlock* b = q.current;
    if (b && b->frames) {
      // A block takes a piece only when it fits and the piece joins its frames without a gap;
      // anything else starts a new block, so a block never holds two positions apart.
      LONGLONG end = b->position + static_cast<LONGLONG>(b->frames);
      bool joins = q.writePosition == end || q.writePosition + static_cast<LONGLONG>(piece) == b->position;
      if (b->reverse != reverse || b->capacity - b->frames < piece || !joins) b = nullptr;
    }
    if (b == nullptr && (b = NextWriteBlock(queue)) == nullptr) return QK_E_MIXEROVERRUN;
    if (b->frames == 0) {
      b->position = q.writePosition;
      b->reverse = reverse;
    }
    if (b->frames && q.writePosition < b->position) {
      std::memmove(b->data + static_cast<SIZE_T>(piece) * align, b->data, static_cast<SIZE_T>(b->frames) * align);
      std::memcpy(b->data, src, static_cast<SIZE_T>(piece) * align);
      b->position = q.writePosition;
    } else {
      std::memcpy(b->data + static_cast<SIZE_T>(b->frames) * align, src, static_cast<SIZE_T>(piece) * align);
    }
    b->frames += piece;
    b->channelMask = channelMask;
    b->readers = readers;
    q.filled += piece;
    if (advance) q.writePosition += piece;
    src += static_cast<SIZE_T>(piece) * align;
    count -= piece;
  }
  return S_OK;
}

void CQkBusQueues::ReaderDone(int queue, LONG index) {
  tQKBUSQUEUE& q = m_q[queue & 1];
  BusBlock* b = BlockAt(queue, index);
  if (b->readers > 0) --b->readers;
  if (b->readers > 0) return;
  q.filled = q.filled > b->frames ? q.filled - b->frames : 0;
  b->frames = 0;
  b->position = 0;
  auto** items = reinterpret_cast<BusBlock**>(q.blocks->items);
  const LONG n = q.count;
  // The emptied block becomes the first free one, the next written: its memory is still in the
  // caches, where the block at the list's end was last touched a whole round of blocks ago.
  LONG slot = index < q.writeIndex && q.writeIndex <= n ? q.writeIndex - 1 : n - 1;
  std::memmove(items + index, items + index + 1, static_cast<SIZE_T>(slot - index) * sizeof(BusBlock*));
  items[slot] = b;
  // The block being written may be the one read out; then no block is current any more.
  if (index == q.currentIndex) {
    q.currentIndex = -1;
    q.current = nullptr;
  } else if (index < q.currentIndex) {
    --q.currentIndex;  // the same block, one place down
  }
  if (index < q.writeIndex && q.writeIndex > 0) --q.writeIndex;
  q.next = q.writeIndex < n ? items[q.writeIndex] : nullptr;
}

void CQkBusQueues::Reset(LONGLONG position) {
  for (int qi = 0; qi < 2; ++qi) {
    tQKBUSQUEUE& q = m_q[qi];
    for (LONG i = 0; i < BlockCount(qi); ++i) {
      BusBlock* b = BlockAt(qi, i);
      b->sequence = static_cast<DWORD>(i);
      b->frames = 0;
      b->position = 0;
      b->channelMask = 0;
      b->readers = 0;
      b->reverse = 0;
    }
    q.writeIndex = q.readIndex = 0;
    q.currentIndex = -1;
    q.current = nullptr;
    q.next = q.count ? BlockAt(qi, 0) : nullptr;
    q.filled = 0;
    q.writePosition = position;
    q.stopped = 0;
  }
}
