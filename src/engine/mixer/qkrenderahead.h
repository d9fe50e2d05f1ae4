// The render-ahead list of a synth bus: a mixing worker renders the bus's instrument ahead into
// blocks, the device thread takes them when the bus renders. One writer (the worker) and one
// reader (the device thread): the blocks form a ring, the worker fills the slot after the last
// written one and the reader takes from the oldest one, and the counts they share are atomic, so
// neither moves a block the other may be touching. The device thread waits for the worker at most
// its wait budget (1-ms steps); a late worker costs one silent chunk and a reset of the list.
#pragma once

#include <atomic>

#include "engine/mixer/qkmixerdefs.h"

struct tQKAHEADBLOCK {
  DWORD capacity;     // frames
  DWORD written;      // frames written by the worker
  DWORD consumed;     // frames taken by the reader
  LONGLONG start;     // frame position of the first frame
  DWORD number;
  LONG readers;       // 1 when written
  BYTE* data;
};

class CQkRenderAhead {
 public:
  CQkRenderAhead() = default;
  CQkRenderAhead(const CQkRenderAhead&) = delete;
  CQkRenderAhead& operator=(const CQkRenderAhead&) = delete;
  ~CQkRenderAhead() { Free(); }

  // count blocks of blockFrames frames; the blocks-ready event is made here, the worker's wake
  // event is the caller's (not owned). The wait budget: half the device buffer period in
  // whole milliseconds, at least 1.
  HRESULT Create(const WAVEFORMATEX& format, DWORD blockFrames, DWORD count, HANDLE wakeEvent, DWORD waitBudgetMs);
  void Free();
  bool Created() const { return m_blocks != nullptr; }

  // ---- worker side ----
  // Empties the list when the reader asked for it (and starts again at the position given).
  bool TakeResetRequest(LONGLONG restartPosition);
  // The next block to fill, or null while every block holds frames not yet taken.
  tQKAHEADBLOCK* FreeBlock();
  // Counts the filled block in (its frames become ready) and signals the blocks-ready event.
  void Publish(tQKAHEADBLOCK* block);
  LONGLONG AheadPosition() const { return m_aheadPos; }
  void SetAheadPosition(LONGLONG position) { m_aheadPos = position; }

  // ---- device side ----
  // Waits (at most the budget) for count frames, then copies the frames at the position into the
  // destination (null: dropped). Answers the frames copied, or -2 when the worker was late or no
  // block covers the position (the reset request is then set).
  LONG Take(void* dst, LONGLONG position, DWORD count, bool advance, DWORD reverse);
  void RequestReset() { m_resetRequest.store(1, std::memory_order_release); }
  bool ResetRequested() const { return m_resetRequest.load(std::memory_order_acquire) != 0; }
  LONG ReadyFrames() const { return m_ready.load(std::memory_order_acquire); }
  HANDLE BlocksReady() const { return m_blocksReady; }
  HANDLE WakeEvent() const { return m_wake.load(std::memory_order_acquire); }
  // The bus moved to another worker: the reader wakes that one from now on.
  void SetWakeEvent(HANDLE wakeEvent) { m_wake.store(wakeEvent, std::memory_order_release); }

 private:
  WAVEFORMATEX m_format{};
  tQKAHEADBLOCK* m_blocks = nullptr;
  void* m_raw = nullptr;
  DWORD m_count = 0;
  HANDLE m_blocksReady = nullptr;
  std::atomic<HANDLE> m_wake{nullptr};
  DWORD m_budget = 1;
  std::atomic<ULONG> m_read{0};     // blocks taken (the oldest unread slot, modulo the count)
  std::atomic<ULONG> m_written{0};  // blocks written
  std::atomic<LONG> m_ready{0};     // frames written and not taken
  std::atomic<DWORD> m_resetRequest{0};
  LONGLONG m_aheadPos = 0;          // worker side
};
