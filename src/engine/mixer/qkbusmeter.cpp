// The peak meter rings of a bus: capture on the render thread, reading on the interface thread.
#include "engine/mixer/qkbusmeter.h"

#include <cstring>

#include "base/qkmemory.h"

namespace {
// A record's peak peaks as the scan wrote them; a chunk with more channels than the scan's
// room (64) is recorded silent rather than overrunning it.
constexpr LONG kScanChannels = 64;

void ClearTriple(tQKAUDIO_FINDPEAK& t) { t = tQKAUDIO_FINDPEAK{0.0f, 0, 0}; }

DWORD Bits(float f) {
  DWORD d;
  std::memcpy(&d, &f, 4);
  return d;
}

void Merge(tQKAUDIO_FINDPEAK* merged, const MeterRecord* r, bool asFloat) {
  for (int c = 0; c < QKPEAK_LAST_CHANNELS; ++c) {
    const tQKAUDIO_FINDPEAK& p = r->peaks[c];
    bool larger = asFloat ? p.peak > merged[c].peak : Bits(p.peak) > Bits(merged[c].peak);
    if (larger) merged[c].peak = p.peak;
    merged[c].position = p.position;
    merged[c].clipped = merged[c].clipped || p.clipped ? 1 : 0;
  }
}
}  // namespace

CQkPeakMeters::~CQkPeakMeters() {
  for (tQKPEAKRING& r : taps) FreeRing(r);
  FreeRing(level);
}

HRESULT CQkPeakMeters::AllocRing(tQKPEAKRING& ring) {
  FreeRing(ring);
  auto* base = static_cast<MeterRecord*>(qk::GlobalAllocLocked(sizeof(MeterRecord) * QKPEAK_CAPACITY));
  if (base == nullptr) return E_OUTOFMEMORY;
  for (int i = 0; i < QKPEAK_CAPACITY; ++i) {
    base[i].next = &base[(i + 1) % QKPEAK_CAPACITY];
    base[i].prev = &base[(i + QKPEAK_CAPACITY - 1) % QKPEAK_CAPACITY];
  }
  ring.base = ring.read = ring.write = base;
  ring.count.store(0);
  ring.wraps.store(0);
  ring.raw = 0;
  return S_OK;
}

void CQkPeakMeters::FreeRing(tQKPEAKRING& ring) {
  qk::GlobalFreeLocked(ring.base);
  ring.base = ring.read = ring.write = nullptr;
  ring.count.store(0);
  ring.wraps.store(0);
}

void CQkPeakMeters::ResetRing(tQKPEAKRING& ring) {
  ring.read = ring.write = ring.base;
  ring.count.store(0);
  ring.wraps.store(0);
}

void CQkPeakMeters::TrimRing(tQKPEAKRING& ring, LONGLONG position) {
  if (ring.base == nullptr) return;
  for (;;) {
    LONG n = ring.count.load(std::memory_order_acquire);
    if (n <= 0 || ring.write->prev->endPosition < position) return;
    // A reader may take the record meanwhile; only a record still counted is withdrawn.
    if (!ring.count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) continue;
    ring.write = ring.write->prev;
  }
}

void CQkPeakMeters::Capture(tQKPEAKRING& ring, const tQKPEAKCHUNK& chunk, DWORD pieceLength, bool level) {
  if (ring.base == nullptr || chunk.frames == 0 || chunk.format == nullptr) return;
  if (chunk.wrapped) ring.wraps.fetch_add(1, std::memory_order_release);
  DWORD piece = pieceLength;
  if (chunk.rate != 0.0) piece = static_cast<DWORD>(pieceLength * chunk.rate);
  if (piece == 0) piece = 1;
  const DWORD align = chunk.format->nBlockAlign;
  const LONG channels = chunk.format->nChannels;
  const bool ticks = !level && chunk.divisor != 0.0 && chunk.tick >= 0;
  tQKAUDIO_FINDPEAK scan[kScanChannels];
  const DWORD total = chunk.frames;
  DWORD taken = 0;
  while (taken < total) {
    if (ring.count.load(std::memory_order_acquire) >= QKPEAK_CAPACITY) return;  // full: drop the rest
    DWORD len = total - taken < piece ? total - taken : piece;
    // Forward pieces run from the chunk's start, reverse pieces from its end.
    DWORD start = chunk.reverse ? total - taken - len : taken;
    DWORD endOffset = start + len;
    MeterRecord* r = ring.write;
    for (tQKAUDIO_FINDPEAK& t : r->peaks) ClearTriple(t);
    if (!chunk.muted && channels > 0 && channels <= kScanChannels &&
        SUCCEEDED(QkAudio_FindPeaks(chunk.format, QKPEAK_CLIP_RUN,
                                    static_cast<const BYTE*>(chunk.data) + static_cast<SIZE_T>(start) * align, len,
                                    scan))) {
      for (LONG c = 0; c < channels && c < QKPEAK_RECORD_CHANNELS; ++c) r->peaks[c] = scan[c];
    }
    r->endPosition = chunk.position + endOffset;
    r->tickPosition = ticks ? chunk.tick + static_cast<LONGLONG>(endOffset / chunk.divisor) : -1;
    bool first = taken == 0, lastPiece = taken + len == total;
    // The wrap mark goes on the piece at the chunk's start: the first forward, the last taken in
    // reverse (the level meter marks the first piece taken in either direction).
    bool mark = chunk.reverse && !level ? lastPiece : first;
    r->wrap = chunk.wrapped && mark ? 1 : 0;
    r->direction = chunk.reverse ? 1 : 0;
    ring.write = r->next;
    ring.count.fetch_add(1, std::memory_order_release);
    taken += len;
  }
}

void CQkPeakMeters::Read(tQKPEAKRING& ring, LONGLONG position, bool byTick, bool reverse, bool asFloat,
                         tQKAUDIO_FINDPEAK* merged) {
  for (int c = 0; c < QKPEAK_LAST_CHANNELS; ++c) ClearTriple(merged[c]);
  if (ring.base == nullptr) return;
  auto endOf = [byTick](const MeterRecord* r) { return byTick ? r->tickPosition : r->endPosition; };
  LONG n = ring.count.load(std::memory_order_acquire);
  auto consume = [&ring, &n]() {
    ring.read = ring.read->next;
    ring.count.fetch_sub(1, std::memory_order_acq_rel);
    --n;
  };
  bool due = n > 0 && (reverse ? endOf(ring.read) >= position : endOf(ring.read) <= position);
  if (!due)
    for (int c = 0; c < QKPEAK_LAST_CHANNELS; ++c) merged[c] = ring.last[c];
  // A reader whose position wrapped skips the records of the previous pass at once.
  if (n > 0 && position <= endOf(ring.read) && ring.wraps.load(std::memory_order_acquire) != 0) {
    while (n > 0 && !ring.read->wrap) consume();
    ring.wraps.fetch_sub(1, std::memory_order_acq_rel);
  }
  DWORD own = reverse ? 1 : 0;
  while (n > 0 && ring.read->direction != own) consume();
  while (n > 0 && (reverse ? endOf(ring.read) >= position : endOf(ring.read) <= position)) {
    if (ring.read->direction == own) Merge(merged, ring.read, asFloat);
    consume();
  }
  for (int c = 0; c < QKPEAK_LAST_CHANNELS; ++c) ring.last[c] = merged[c];
}
