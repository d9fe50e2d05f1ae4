// The peak meters of a bus: a ring of time-stamped records per output pair (the tap meters, fed
// after the bus's effects) and one more ring (the level meter, fed before them). Each rendered
// chunk is cut into short pieces whose peaks go into the ring; the user interface asks for the
// values up to the position now audible, which consumes the records up to it.
//
// One writer (the render thread) and one reader (the user interface) per ring, without a lock:
// the writer fills the record at its head and then counts it in (release), the reader takes only
// counted records (acquire) and counts them out. A full ring drops the newest pieces; nothing is
// allocated while capturing.
#pragma once

#include <atomic>

#include "audio/formats/qkpeaks.h"
#include "engine/mixer/qkmixerdefs.h"

#define QKPEAK_TAPS 16
#define QKPEAK_CAPACITY 1024
#define QKPEAK_PIECE 512
#define QKPEAK_RECORD_CHANNELS 3  // peak triples a record holds
#define QKPEAK_LAST_CHANNELS 2    // peak triples a tap remembers
#define QKPEAK_CLIP_RUN 3         // full-scale samples in a row that count as a clip

struct MeterRecord {
  tQKAUDIO_FINDPEAK peaks[QKPEAK_RECORD_CHANNELS];
  DWORD reserved;
  LONGLONG endPosition;   // start + frames of the piece
  LONGLONG tickPosition;  // X + end offset / D, -1 without a time base
  DWORD wrap;             // 1: first record after a loop wrap
  DWORD direction;        // 1: captured in reverse
  MeterRecord* next;
  MeterRecord* prev;
};
static_assert(offsetof(MeterRecord, endPosition) == 40 && sizeof(MeterRecord) == 80);

struct tQKPEAKRING {
  MeterRecord* base = nullptr;
  MeterRecord* read = nullptr;   // reader side
  MeterRecord* write = nullptr;  // writer side
  std::atomic<LONG> count{0};    // records written and not read
  std::atomic<LONG> wraps{0};    // loop wraps captured and not yet passed by a reader
  DWORD raw = 0;                 // 1: report peaks without the bus gain
  tQKAUDIO_FINDPEAK last[QKPEAK_LAST_CHANNELS] = {};  // reader side
};

// What a capture writes into a ring: the chunk, its position and time base, and how it was
// rendered.
struct tQKPEAKCHUNK {
  const WAVEFORMATEX* format;
  LONGLONG position;
  LONGLONG tick;   // X; negative: no tick positions
  double divisor;  // D; 0: no tick positions
  const void* data;
  DWORD frames;
  double rate;     // |rate|
  DWORD reverse;
  DWORD wrapped;
  DWORD muted;
};

// The rings of one bus (16 taps and the level ring).
class CQkPeakMeters {
 public:
  CQkPeakMeters() = default;
  CQkPeakMeters(const CQkPeakMeters&) = delete;
  CQkPeakMeters& operator=(const CQkPeakMeters&) = delete;
  ~CQkPeakMeters();

  // Ring management (control thread). Allocation replaces the ring; E_OUTOFMEMORY leaves the
  // tap without one.
  static HRESULT AllocRing(tQKPEAKRING& ring);
  static void FreeRing(tQKPEAKRING& ring);
  static void ResetRing(tQKPEAKRING& ring);
  // Withdraws the records captured for positions at or after `position`.
  static void TrimRing(tQKPEAKRING& ring, LONGLONG position);

  // The piecewise capture of a chunk into a ring (render thread). `level`: the level meter's rule
  // for the wrap mark in reverse and no tick positions.
  static void Capture(tQKPEAKRING& ring, const tQKPEAKCHUNK& chunk, DWORD pieceLength, bool level);
  // Consumes the records due at `position` (frames, or ticks when `byTick`) and merges them into
  // `merged` (QKPEAK_LAST_CHANNELS triples, started from the ring's last values when nothing is
  // due). `asFloat`: merge peaks as floats (the level meter) rather than as stored bits.
  static void Read(tQKPEAKRING& ring, LONGLONG position, bool byTick, bool reverse, bool asFloat,
                   tQKAUDIO_FINDPEAK* merged);

  tQKPEAKRING taps[QKPEAK_TAPS];
  tQKPEAKRING level;
};
