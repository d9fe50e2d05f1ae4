// The render-ahead list of a synth bus.
#include "engine/mixer/qkrenderahead.h"

#include <cstring>

#include "audio/formats/qkaudiocopy.h"
#include "base/qkmemory.h"

HRESULT CQkRenderAhead::Create(const WAVEFORMATEX& format, DWORD blockFrames, DWORD count, HANDLE wakeEvent,
                               DWORD waitBudgetMs) {
  Free();
  if (blockFrames == 0 || count == 0 || format.nBlockAlign == 0) return E_INVALIDARG;
  // The list is bounded like the queues: it never holds 1,024 blocks.
  if (count >= 1024) return static_cast<HRESULT>(0x8004E0A2u);
  m_format = format;
  const SIZE_T frameBytes = static_cast<SIZE_T>(blockFrames) * format.nBlockAlign;
  const SIZE_T stride = (frameBytes + 15) & ~SIZE_T(15);
  m_raw = qk::GlobalAllocLocked(sizeof(tQKAHEADBLOCK) * count + stride * count + 31);
  if (m_raw == nullptr) return E_OUTOFMEMORY;
  m_blocks = static_cast<tQKAHEADBLOCK*>(m_raw);
  BYTE* data = reinterpret_cast<BYTE*>(
      (reinterpret_cast<uintptr_t>(m_blocks + count) + 15) & ~uintptr_t(15));
  for (DWORD i = 0; i < count; ++i) m_blocks[i] = tQKAHEADBLOCK{blockFrames, 0, 0, 0, i, 0, data + stride * i};
  m_count = count;
  m_blocksReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_blocksReady == nullptr) {
    Free();
    return E_OUTOFMEMORY;
  }
  m_wake.store(wakeEvent, std::memory_order_release);
  m_budget = waitBudgetMs ? waitBudgetMs : 1;
  return S_OK;
}

void CQkRenderAhead::Free() {
  if (m_blocksReady) CloseHandle(m_blocksReady);
  m_blocksReady = nullptr;
  qk::GlobalFreeLocked(m_raw);
  m_raw = nullptr;
  m_blocks = nullptr;
  m_count = 0;
  m_read = m_written = 0;
  m_ready = 0;
  m_resetRequest = 0;
}

bool CQkRenderAhead::TakeResetRequest(LONGLONG restartPosition) {
  if (m_resetRequest.load(std::memory_order_acquire) == 0) return false;
  // The reader stopped taking blocks when it asked: every written block is dropped and the
  // blocks are numbered again from the oldest slot on.
  ULONG read = m_read.load(std::memory_order_acquire), written = m_written.load(std::memory_order_acquire);
  for (ULONG i = read; i != written; ++i) {
    tQKAHEADBLOCK& b = m_blocks[i % m_count];
    m_ready.fetch_sub(static_cast<LONG>(b.written - b.consumed), std::memory_order_acq_rel);
    b.written = b.consumed = 0;
    b.readers = 0;
  }
  for (DWORD i = 0; i < m_count; ++i) m_blocks[(read + i) % m_count].number = i;
  m_read.store(written, std::memory_order_release);
  m_aheadPos = restartPosition;
  m_resetRequest.store(0, std::memory_order_release);
  return true;
}

tQKAHEADBLOCK* CQkRenderAhead::FreeBlock() {
  ULONG written = m_written.load(std::memory_order_relaxed);
  if (written - m_read.load(std::memory_order_acquire) >= m_count) return nullptr;
  tQKAHEADBLOCK* b = &m_blocks[written % m_count];
  b->written = b->consumed = 0;
  b->readers = 0;
  return b;
}

void CQkRenderAhead::Publish(tQKAHEADBLOCK* block) {
  block->readers = 1;
  m_written.fetch_add(1, std::memory_order_release);
  m_ready.fetch_add(static_cast<LONG>(block->written), std::memory_order_acq_rel);
  SetEvent(m_blocksReady);
}

LONG CQkRenderAhead::Take(void* dst, LONGLONG position, DWORD count, bool advance, DWORD reverse) {
  if (m_blocks == nullptr) return -2;
  // A reset asked for earlier is the worker's to do: until it has, the reader leaves the blocks
  // alone and the chunk stays silent.
  if (ResetRequested()) {
    if (HANDLE wake = WakeEvent()) SetEvent(wake);
    return -2;
  }
  // Wait: at most the budget, 1 ms at a time, waking the worker while too little is ready.
  for (DWORD tries = 0; m_ready.load(std::memory_order_acquire) < static_cast<LONG>(count); ++tries) {
    if (tries >= m_budget) {
      RequestReset();
      return -2;
    }
    if (HANDLE wake = WakeEvent()) SetEvent(wake);
    if (WaitForSingleObject(m_blocksReady, 1) == WAIT_OBJECT_0) ResetEvent(m_blocksReady);
  }
  const DWORD align = m_format.nBlockAlign;
  BYTE* out = static_cast<BYTE*>(dst);
  LONGLONG p = position;
  DWORD done = 0;
  while (done < count) {
    ULONG read = m_read.load(std::memory_order_relaxed), written = m_written.load(std::memory_order_acquire);
    // Blocks that cover neither the position nor the end of the span are passed over.
    tQKAHEADBLOCK* b = nullptr;
    while (read != written) {
      tQKAHEADBLOCK* c = &m_blocks[read % m_count];
      LONGLONG from = c->start + c->consumed, to = c->start + c->written;
      LONGLONG end = p + (count - done);
      if ((p >= from && p < to) || (end > from && end <= to)) {
        b = c;
        break;
      }
      m_ready.fetch_sub(static_cast<LONG>(c->written - c->consumed), std::memory_order_acq_rel);
      c->consumed = c->written;
      m_read.store(++read, std::memory_order_release);
    }
    if (b == nullptr) {
      RequestReset();
      return -2;
    }
    if (p < b->start + b->consumed) {
      // The block starts inside the span: the frames before it stay as they are.
      DWORD gap = static_cast<DWORD>(b->start + b->consumed - p);
      if (gap >= count - done) break;
      done += gap;
      p += gap;
    }
    LONGLONG offset = p - b->start;
    if (offset > b->consumed) m_ready.fetch_sub(static_cast<LONG>(offset - b->consumed), std::memory_order_acq_rel);
    DWORD left = static_cast<DWORD>(b->written - offset);
    DWORD m = count - done < left ? count - done : left;
    if (out) QkAudio_Copy(&m_format, out + static_cast<SIZE_T>(done) * align, &m_format,
                          b->data + static_cast<SIZE_T>(offset) * align, m, 1.0f);
    b->consumed = static_cast<DWORD>(offset) + m;
    if (advance && !reverse) p += m;
    done += m;
    m_ready.fetch_sub(static_cast<LONG>(m), std::memory_order_acq_rel);
    if (b->consumed >= b->written) {
      b->readers = 0;
      m_read.store(read + 1, std::memory_order_release);
    }
  }
  return static_cast<LONG>(done);
}
