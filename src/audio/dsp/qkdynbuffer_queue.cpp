// The queued block buffers and their block pools.
//
// A block's life: pool -> writing queue (AdvanceWrite) -> complete queue (MarkComplete) ->
// published queue (the publish step) -> pool (the publish step, once the start has passed it).
// Each queue has its own lock; the complete queue's lock also guards the positions (the position
// lock); the pool's queue lock guards its memory. The publish step only tries the pool lock, so a
// reader never waits for a writer that is refilling.
#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "audio/dsp/qkdynbuffer.h"

namespace {
constexpr HRESULT kLowResources = static_cast<HRESULT>(0x8004E003);

// One refill: an array of block records with a link to the previous refill, and its frame data.
struct PoolChunk {
  // Owns 64 block records and one array of 64 * 16384 bytes that they share. Queues link to the
  // records directly, so a chunk must outlive every queue that holds one of its blocks; single
  // blocks are never freed.
  PoolChunk* next;
  uint8_t* data;
  tQKDYNBLOCK blocks[QKDYNQUEUE_REFILL_BLOCKS];
};

// The cast is valid because links is the first member of the block, so both have the same address.
tQKDYNBLOCK* AsBlock(tQKQELM* e) { return reinterpret_cast<tQKDYNBLOCK*>(e); }
// One past the last frame: a block that starts at 2048 ends at 4096.
int64_t BlockEnd(const tQKDYNBLOCK* b) { return b->start + QKDYNQUEUE_BLOCK_FRAMES; }

int32_t ClampFrames(int64_t n) {
  if (n < 0) return 0;
  return n > INT_MAX ? INT_MAX : static_cast<int32_t>(n);
}
}  // namespace

struct tQKDYNPOOL {
  tQKQHEAD free;  // its lock is the pool lock
  PoolChunk* chunks;
  bool ready;
};

namespace {
// Both allocations happen before the lock is taken, so other users of the pool are not held up by
// them. The new blocks are then linked in under one hold of the pool lock.
bool PoolRefill(tQKDYNPOOL* pool) {
  auto* chunk = new (std::nothrow) PoolChunk();
  if (!chunk) return false;
  // The frame memory is not zeroed, and recycled blocks keep their old frames. Frames that were
  // reserved but not written hold leftover data.
  chunk->data = new (std::nothrow) uint8_t[size_t{QKDYNQUEUE_REFILL_BLOCKS} * QKDYNQUEUE_BLOCK_BYTES];
  if (!chunk->data) {
    delete chunk;
    return false;
  }
  EnterCriticalSection(&pool->free.lock);
  chunk->next = pool->chunks;
  pool->chunks = chunk;
  for (int i = 0; i < QKDYNQUEUE_REFILL_BLOCKS; ++i) {
    tQKDYNBLOCK* b = &chunk->blocks[i];
    b->state = 0;
    b->frames = QKDYNQUEUE_BLOCK_FRAMES;
    b->data = chunk->data + size_t(i) * QKDYNQUEUE_BLOCK_BYTES;
    b->start = 0;
    QkQueueInsertHead(&pool->free, &b->links);
  }
  LeaveCriticalSection(&pool->free.lock);
  return true;
}

HRESULT PoolInit(tQKDYNPOOL* pool, bool refill) {
  pool->chunks = nullptr;
  if (!QkQueueInitialize(&pool->free)) return kLowResources;
  if (refill) PoolRefill(pool);  // a failed first refill is made up when blocks are needed
  // Set last, because teardown and the buffers take this flag as proof that the queue exists.
  pool->ready = true;
  return S_OK;
}

void PoolTerm(tQKDYNPOOL* pool) {
  // Makes a repeated teardown, or one after a failed setup, do nothing.
  if (!pool->ready) return;
  // The links of the free blocks lie inside the chunks, so the queue is flushed before the chunk
  // memory goes.
  QkQueueFlush(&pool->free);
  EnterCriticalSection(&pool->free.lock);
  PoolChunk* chunk = pool->chunks;
  pool->chunks = nullptr;
  LeaveCriticalSection(&pool->free.lock);
  while (chunk) {
    PoolChunk* next = chunk->next;
    delete[] chunk->data;
    delete chunk;
    chunk = next;
  }
  QkQueueDelete(&pool->free);
  pool->ready = false;
}

tQKDYNBLOCK* PoolTake(tQKDYNPOOL* pool) {
  tQKQELM* e = QkQueueRemove(&pool->free, 0);
  // One refill and one retry. The result can still be null, when memory is short or other buffers
  // sharing the pool took the new blocks first.
  if (!e && PoolRefill(pool)) e = QkQueueRemove(&pool->free, 0);
  return e ? AsBlock(e) : nullptr;
}

tQKDYNPOOL g_pool{};
// Serialises setup and teardown of the shared pool; block traffic goes through the pool lock
// instead.
std::mutex g_poolSetup;

struct FindContext {
  int64_t position;
  int64_t nearest;  // the smallest block start after position seen on the way
};

// A search callback with a side effect: besides testing a block, it records the nearest later
// start. For position 5000 with blocks at 0 and 6144 nothing matches and nearest becomes 6144.
// That value is complete only when the search found nothing, since a match ends the walk early.
DWORD HoldsPosition(tQKQELM* e, ULONG_PTR context) {
  auto* c = reinterpret_cast<FindContext*>(context);
  const tQKDYNBLOCK* b = AsBlock(e);
  if (b->start <= c->position && c->position < BlockEnd(b)) return 1;
  if (b->start > c->position && b->start < c->nearest) c->nearest = b->start;
  return 0;
}

// The position travels by value in the context word. A block covering 0 to 2047 matches position
// 2048, because its end is exclusive.
DWORD EndsAtOrBefore(tQKQELM* e, ULONG_PTR position) {
  return BlockEnd(AsBlock(e)) <= static_cast<int64_t>(position) ? 1 : 0;
}

struct ClearSpan {
  int64_t first, last;
};
// Here last is inclusive, so the block's exclusive end is reduced by one before the comparison.
DWORD WhollyInside(tQKQELM* e, ULONG_PTR context) {
  auto* r = reinterpret_cast<ClearSpan*>(context);
  const tQKDYNBLOCK* b = AsBlock(e);
  return b->start >= r->first && BlockEnd(b) - 1 <= r->last ? 1 : 0;
}

// Combines the gap lengths of two not-found answers: 0 means no later block.
int32_t MergeGaps(int32_t a, int32_t b) {
  if (b <= 0) return a;
  if (a <= 0) return b;
  return std::min(a, b);
}
}  // namespace

QK_API HRESULT QKDynamicMemPool_Initialize(BOOL refill) {
  std::lock_guard<std::mutex> guard(g_poolSetup);
  if (g_pool.ready) return S_OK;
  return PoolInit(&g_pool, refill != FALSE);
}

QK_API void QKDynamicMemPool_Terminate(void) {
  std::lock_guard<std::mutex> guard(g_poolSetup);
  PoolTerm(&g_pool);
}

// ---- the buffer ---------------------------------------------------------------------------------

QKDynamicQueueBufferWithMemPool::QKDynamicQueueBufferWithMemPool() : QKDynamicQueueBufferWithMemPool(true) {}

// Only records the choice; Init allocates the private pool or attaches the shared one.
QKDynamicQueueBufferWithMemPool::QKDynamicQueueBufferWithMemPool(bool ownPool) : m_ownPool(ownPool) {}

QKDynamicQueueBuffer::QKDynamicQueueBuffer() : QKDynamicQueueBufferWithMemPool(false) {}

// The order matters: blocks return to the pool, then the queues go, then a private pool is torn
// down with the blocks in it.
QKDynamicQueueBufferWithMemPool::~QKDynamicQueueBufferWithMemPool() {
  if (m_queuesReady) {
    // Every block goes back first: a shared pool would lose them otherwise.
    if (m_pool && m_pool->ready) {
      for (tQKQHEAD* q : {&m_writing, &m_complete, &m_published})
        while (tQKQELM* e = QkQueueRemove(q, 0)) ToPool(AsBlock(e));
    }
    QkQueueDelete(&m_writing);
    QkQueueDelete(&m_complete);
    QkQueueDelete(&m_published);
  }
  // Outside the queue test on purpose: when Init failed after creating the pool, the queues are
  // not ready but the pool still has to be freed.
  if (m_ownPool && m_pool) {
    PoolTerm(m_pool);
    delete m_pool;
  }
}

HRESULT QKDynamicQueueBufferWithMemPool::Init(int32_t frameBytes, int32_t) {
  if (frameBytes != QKDYNQUEUE_FRAME_BYTES) return E_INVALIDARG;
  // A second Init keeps the stored frames and positions.
  if (m_queuesReady) return S_OK;
  if (m_ownPool) {
    m_pool = new (std::nothrow) tQKDYNPOOL();
    if (!m_pool) return kLowResources;
    // The pool stays attached after this failure, and the destructor deletes it.
    if (FAILED(PoolInit(m_pool, true))) return kLowResources;
  } else {
    if (!g_pool.ready) return kLowResources;
    m_pool = &g_pool;
  }
  if (!QkQueueInitialize(&m_writing)) return kLowResources;
  if (!QkQueueInitialize(&m_complete)) {
    QkQueueDelete(&m_writing);
    return kLowResources;
  }
  if (!QkQueueInitialize(&m_published)) {
    QkQueueDelete(&m_writing);
    QkQueueDelete(&m_complete);
    return kLowResources;
  }
  // Set only when all three queues exist. The methods that use the queues test this flag, directly
  // or through one they call, and the failure paths above delete whatever was already made.
  m_queuesReady = true;
  return S_OK;
}

// The block must already be unlinked from its queue, since it has a single set of links.
void QKDynamicQueueBufferWithMemPool::ToPool(tQKDYNBLOCK* block) {
  block->state = 0;
  QkQueueInsertHead(&m_pool->free, &block->links);
}

HRESULT QKDynamicQueueBufferWithMemPool::Find(tQKQHEAD* queue, int64_t position, void** pointer, int32_t* frames) {
  FindContext c{position, INT64_MAX};
  // A hit moves the block to the head, so queue order says nothing about frame order. Code that
  // needs the lowest or next block has to compare start positions.
  tQKQELM* e = QkQueueFindAndMoveToHead(queue, HoldsPosition, reinterpret_cast<ULONG_PTR>(&c));
  if (e) {
    tQKDYNBLOCK* b = AsBlock(e);
    *pointer = b->data + (position - b->start) * QKDYNQUEUE_FRAME_BYTES;
    *frames = ClampFrames(BlockEnd(b) - position);
    return S_OK;
  }
  *pointer = nullptr;
  *frames = c.nearest != INT64_MAX ? ClampFrames(c.nearest - position) : 0;
  return S_FALSE;
}

// The writer's view before the clamp to the end position.
HRESULT QKDynamicQueueBufferWithMemPool::WriterView(int64_t position, void** pointer, int32_t* frames) {
  // Each failed search leaves its distance to the next block here. Both are needed, because the
  // nearest later block may be in either queue.
  int32_t w = 0, g = 0;
  if (Find(&m_writing, position, pointer, &w) == S_OK) {
    *frames = w;
    return S_OK;
  }
  if (Find(&m_complete, position, pointer, &g) == S_OK) {
    *frames = g;
    return S_OK;
  }
  *pointer = nullptr;
  *frames = MergeGaps(w, g);
  return S_FALSE;
}

HRESULT QKDynamicQueueBufferWithMemPool::GetReadPointer(int64_t position, void** pointer, int32_t* frames) {
  if (!pointer || !frames) return E_POINTER;
  if (!m_queuesReady) return E_UNEXPECTED;
  // Blocks usually reach beyond the end position, so the count is cut there. With the end at 3000,
  // position 2500 has 1596 frames left in its block but reports 500. At or past the end the count
  // is 0, even when a block exists and the result is S_OK.
  HRESULT hr = WriterView(position, pointer, frames);
  *frames = ClampFrames(std::min<int64_t>(*frames, m_end.load(std::memory_order_relaxed) - position));
  return hr;
}

HRESULT QKDynamicQueueBufferWithMemPool::GetMergedReadPointer(int64_t position, void** pointer, int32_t* frames) {
  if (!pointer || !frames) return E_POINTER;
  if (!m_queuesReady) return E_UNEXPECTED;
  // Published blocks come first. After a miss, p holds the gap to the next published block and is
  // merged with the writer's gap, so the reported gap ends at whichever block comes first.
  int32_t p = 0, h = 0;
  HRESULT hr = Find(&m_published, position, pointer, &p);
  if (hr != S_OK) {
    hr = WriterView(position, pointer, &h);
    if (hr != S_OK) h = MergeGaps(p, h);
    p = h;
  }
  *frames = ClampFrames(std::min<int64_t>(p, m_end.load(std::memory_order_relaxed) - position));
  return hr;
}

HRESULT QKDynamicQueueBufferWithMemPool::GetReaderPointer(int64_t position, void** pointer, int32_t* frames) {
  if (!pointer || !frames) return E_POINTER;
  if (!m_queuesReady) return E_UNEXPECTED;
  // Any nonzero mode confines the reader to published blocks. The count is then not cut at the end
  // position but runs to the end of the block.
  if (m_readMode.load(std::memory_order_relaxed) != 0) return Find(&m_published, position, pointer, frames);
  return GetMergedReadPointer(position, pointer, frames);
}

HRESULT QKDynamicQueueBufferWithMemPool::SetReadMode(uint32_t mode) {
  m_readMode.store(mode, std::memory_order_relaxed);
  return S_OK;
}

BOOL QKDynamicQueueBufferWithMemPool::IsGap(int64_t position, int32_t frames) {
  void* p;
  int32_t n;
  // Errors count as no gap, for example before Init.
  if (GetReadPointer(position, &p, &n) != S_FALSE) return FALSE;
  // A gap of 0 has no block after it; otherwise it has to span the whole requested range.
  return n == 0 || n >= frames;
}

BOOL QKDynamicQueueBufferWithMemPool::IsReaderGap(int64_t position, int32_t frames) {
  void* p;
  int32_t n;
  if (GetReaderPointer(position, &p, &n) != S_FALSE) return FALSE;
  return n == 0 || n >= frames;
}

HRESULT QKDynamicQueueBufferWithMemPool::AdvanceWrite(int32_t frames) {
  if (frames < 0) return E_INVALIDARG;
  if (!m_queuesReady) return E_UNEXPECTED;
  const int64_t start = m_start.load(std::memory_order_relaxed);
  const int64_t end = m_end.load(std::memory_order_relaxed);
  int64_t allocated = m_allocated.load(std::memory_order_relaxed);
  // Blocks cover the positions from start to start + allocated, so need is what the new end lacks.
  // With start 0, end 3000 and 4096 frames allocated, advancing by 2000 needs 904 more: one block
  // at 4096, and allocated becomes 6144.
  int64_t need = (end - start - allocated) + frames;
  HRESULT hr = S_OK;
  while (need > 0) {
    tQKDYNBLOCK* b = PoolTake(m_pool);
    if (!b) {
      hr = E_OUTOFMEMORY;
      break;
    }
    b->start = start + allocated;
    allocated += QKDYNQUEUE_BLOCK_FRAMES;
    // Stored after each block, so that after a failure the next call counts the blocks already
    // taken and does not cover the same positions twice.
    m_allocated.store(allocated, std::memory_order_relaxed);
    need -= QKDYNQUEUE_BLOCK_FRAMES;
    b->state = 1;
    QkQueueInsert(&m_writing, &b->links);
  }
  if (SUCCEEDED(hr)) m_end.store(end + frames, std::memory_order_relaxed);
  return hr;
}

HRESULT QKDynamicQueueBufferWithMemPool::GetWritePointer(int32_t frames, void** pointer, int32_t* granted) {
  if (!pointer || !granted) return E_POINTER;
  const int64_t oldEnd = m_end.load(std::memory_order_relaxed);
  HRESULT hr = AdvanceWrite(frames);
  if (FAILED(hr)) return hr;
  // The end has moved by all the frames, but the pointer reaches only to the end of the first
  // block. From end 2000, asking for 100 frames grants 48 and moves the end to 2100; the other 52
  // are reached with GetReadPointer at 2048, as a second call here would extend the end again.
  return GetReadPointer(oldEnd, pointer, granted);
}

HRESULT QKDynamicQueueBufferWithMemPool::Write(const void* data, int32_t frames) {
  if (frames <= 0) return S_OK;
  if (!data) return E_POINTER;
  // The end moves once for the whole write; each block is then filled where it lies (asking for
  // a write pointer per block would move the end again each time).
  const int64_t at = m_end.load(std::memory_order_relaxed);
  HRESULT hr = AdvanceWrite(frames);
  if (FAILED(hr)) return hr;
  const auto* src = static_cast<const uint8_t*>(data);
  for (int32_t done = 0; done < frames;) {
    void* p;
    int32_t run;
    if (GetReadPointer(at + done, &p, &run) != S_OK || run <= 0) return E_UNEXPECTED;
    int32_t take = std::min(run, frames - done);
    std::memcpy(p, src + size_t(done) * QKDYNQUEUE_FRAME_BYTES, size_t(take) * QKDYNQUEUE_FRAME_BYTES);
    done += take;
  }
  return S_OK;
}

HRESULT QKDynamicQueueBufferWithMemPool::Read(void*, int64_t, int32_t) { return E_NOTIMPL; }

void QKDynamicQueueBufferWithMemPool::MarkComplete(int64_t position) {
  if (!m_queuesReady) return;
  // Only blocks that end at or before position move on. They move before the complete position is
  // raised, so a publish step in between may hand over blocks early, but not a position whose
  // blocks are still on their way.
  while (tQKQELM* e = QkQueueFindAndRemove(&m_writing, EndsAtOrBefore, static_cast<ULONG_PTR>(position))) {
    AsBlock(e)->state = 2;
    QkQueueInsertHead(&m_complete, e);
  }
  // Frames of a block still being written are not complete yet, whatever position says: the
  // reader's view of published blocks must hold every frame before the published position.
  FindContext first{INT64_MIN, INT64_MAX};
  QkQueueFind(&m_writing, HoldsPosition, reinterpret_cast<ULONG_PTR>(&first));
  const int64_t complete = std::min(position, first.nearest);
  EnterCriticalSection(&m_complete.lock);
  // The complete position only moves forward here; a smaller value is ignored.
  if (complete > m_completePos.load(std::memory_order_relaxed))
    m_completePos.store(complete, std::memory_order_relaxed);
  LeaveCriticalSection(&m_complete.lock);
}

void QKDynamicQueueBufferWithMemPool::Discard(int64_t position) {
  if (!m_queuesReady) return;
  int64_t p = std::max<int64_t>(position, 0);
  // Rounds down to a multiple of 2048, so the start can stay behind the request: Discard(5000)
  // moves it to 4096.
  p -= p % QKDYNQUEUE_BLOCK_FRAMES;
  const int64_t start = m_start.load(std::memory_order_relaxed);
  if (p <= start) return;
  // Published blocks are left alone because the reader may hold pointers into them. The publish
  // step recycles them once it sees the new start.
  for (tQKQHEAD* q : {&m_writing, &m_complete})
    while (tQKQELM* e = QkQueueFindAndRemove(q, EndsAtOrBefore, static_cast<ULONG_PTR>(p))) ToPool(AsBlock(e));
  EnterCriticalSection(&m_complete.lock);
  // Shrinks by the distance the start moves, so start + allocated still marks where the next block
  // goes: 6144 allocated from 0 becomes 2048 from 4096. When the start passes all blocks it
  // becomes 0, and the next block begins at the new start.
  m_allocated.store(std::max<int64_t>(0, m_allocated.load(std::memory_order_relaxed) - (p - start)),
                    std::memory_order_relaxed);
  m_start.store(p, std::memory_order_relaxed);
  // The complete position and the end are pulled along so that neither falls behind the start.
  m_completePos.store(std::max(m_completePos.load(std::memory_order_relaxed), p), std::memory_order_relaxed);
  m_end.store(std::max(m_end.load(std::memory_order_relaxed), p), std::memory_order_relaxed);
  LeaveCriticalSection(&m_complete.lock);
}

HRESULT QKDynamicQueueBufferWithMemPool::Reset(int64_t startPosition) {
  if (!m_queuesReady) return E_UNEXPECTED;
  // Takes the published blocks too, so the reader must hold no pointers during a reset.
  for (tQKQHEAD* q : {&m_writing, &m_complete, &m_published})
    while (tQKQELM* e = QkQueueRemove(q, 0)) ToPool(AsBlock(e));
  m_start.store(startPosition, std::memory_order_relaxed);
  EnterCriticalSection(&m_complete.lock);
  m_completePos.store(startPosition, std::memory_order_relaxed);
  m_end.store(startPosition, std::memory_order_relaxed);
  m_allocated.store(0, std::memory_order_relaxed);
  LeaveCriticalSection(&m_complete.lock);
  return S_OK;
}

void QKDynamicQueueBufferWithMemPool::ClearRange(int64_t position, int32_t frames) {
  if (!m_queuesReady || frames <= 0) return;
  const int64_t last = position + frames - 1;
  ClearSpan r{position, last};
  // These blocks go back to the pool and their positions read as gaps. The allocated count stays
  // the same, so AdvanceWrite does not cover them again.
  while (tQKQELM* e = QkQueueFindAndRemove(&m_writing, WhollyInside, reinterpret_cast<ULONG_PTR>(&r)))
    ToPool(AsBlock(e));
  // Zeroes the part of the block holding at that lies in position .. last; true when the range
  // ends inside it.
  auto clear = [&](int64_t at) {
    void* p;
    int32_t n;
    if (Find(&m_writing, at, &p, &n) != S_OK && Find(&m_complete, at, &p, &n) != S_OK) return false;
    auto* bytes = static_cast<uint8_t*>(p);
    // Recovers the block's start from the frames left in it: at 5000 with 1144 left, 5000 - (2048
    // - 1144) = 4096.
    int64_t blockStart = at - (QKDYNQUEUE_BLOCK_FRAMES - n);
    int64_t from = std::max(position, blockStart);
    int64_t to = std::min(last + 1, blockStart + QKDYNQUEUE_BLOCK_FRAMES);
    // The offset is negative when the range begins before at. Clearing 5000 to 7000 with blocks at
    // 4096 and 6144, the call for 7000 steps back 856 frames to 6144 and zeroes 857.
    std::memset(bytes + (from - at) * QKDYNQUEUE_FRAME_BYTES, 0, size_t(to - from) * QKDYNQUEUE_FRAME_BYTES);
    return last < blockStart + QKDYNQUEUE_BLOCK_FRAMES;
  };
  if (clear(position)) return;
  // Reached when the range runs past the first block, or when no block holds its first position;
  // this handles the block at the far end.
  clear(last);
}

// Runs in two phases: hand over the complete blocks under the position lock, then recycle
// published blocks that the start has passed. A false result means the position lock was busy and
// nothing changed.
bool QKDynamicQueueBufferWithMemPool::PublishStep(bool wait) {
  if (!m_queuesReady) return true;
  if (wait) {
    EnterCriticalSection(&m_complete.lock);
  } else if (!TryEnterCriticalSection(&m_complete.lock)) {
    return false;
  }
  // Copied under the same lock that covers the hand-over below, so the reader's position and its
  // blocks change together.
  m_publishedComplete.store(m_completePos.load(std::memory_order_relaxed), std::memory_order_relaxed);
  const int64_t start = m_start.load(std::memory_order_relaxed);
  while (tQKQELM* e = QkQueueRemove(&m_complete, 0)) {
    AsBlock(e)->state = 3;
    QkQueueInsertHead(&m_published, e);
  }
  // Released before the pool lock is tried, so this step does not hold both locks at once.
  LeaveCriticalSection(&m_complete.lock);
  // When the pool is busy, the passed blocks simply stay in the published queue until a later
  // step. The step still counts as done, since the hand-over has happened.
  if (TryEnterCriticalSection(&m_pool->free.lock)) {
    while (tQKQELM* e = QkQueueFindAndRemove(&m_published, EndsAtOrBefore, static_cast<ULONG_PTR>(start)))
      ToPool(AsBlock(e));
    LeaveCriticalSection(&m_pool->free.lock);
  }
  return true;
}

void QKDynamicQueueBufferWithMemPool::Publish() { PublishStep(true); }
BOOL QKDynamicQueueBufferWithMemPool::TryPublish() { return PublishStep(false) ? TRUE : FALSE; }
void QKDynamicQueueBufferWithMemPool::Reserved() {}

// There is no fixed capacity; the buffer grows by blocks from the pool.
int32_t QKDynamicQueueBufferWithMemPool::GetCapacity() { return 0; }
int64_t QKDynamicQueueBufferWithMemPool::GetStartPosition() { return m_start.load(std::memory_order_relaxed); }
int64_t QKDynamicQueueBufferWithMemPool::GetEndPosition() { return m_end.load(std::memory_order_relaxed); }
// Here the write mark is simply the end position, unlike the ring, where it records the last
// growth.
int64_t QKDynamicQueueBufferWithMemPool::GetWriteMark() { return m_end.load(std::memory_order_relaxed); }

int64_t QKDynamicQueueBufferWithMemPool::GetPublishedPosition() {
  if (!m_queuesReady) return 0;
  EnterCriticalSection(&m_complete.lock);
  // The value as of the last publish step; it can lag behind what the writer has marked complete
  // since.
  int64_t v = m_publishedComplete.load(std::memory_order_relaxed);
  LeaveCriticalSection(&m_complete.lock);
  return v;
}
