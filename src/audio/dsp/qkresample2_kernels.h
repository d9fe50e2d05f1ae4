// Internal interface between the second-generation converter and its kernels.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "audio/dsp/qkresample2.h"

namespace qkresample2 {

// A kernel converts one block in the working type: (record, destination, D, produced, source, S,
// consumed). S = 0 drains.
using Kernel = HRESULT (*)(tQKRESAMPLE2INSTANCE* r, void* dst, uint32_t D, uint32_t* P, const void* src, uint32_t S,
                           uint32_t* C);

// The kernel of a method, working type and channel count, null when there is none. simd: the
// SSE2 form of the double sinc kernel.
Kernel PickKernel(uint32_t method, uint32_t workType, int channels, bool simd);

// Builds the sinc table (freeing one held before). S_OK or E_OUTOFMEMORY.
HRESULT BuildSincTable(tQKRESAMPLE2INSTANCE* r);

// The nearest integer (ties to even) to x - 0.499999985: floor(x), or floor(x) + 1 when the
// fraction of x exceeds 0.999999985.
inline double BiasedFloor(double x) {
  constexpr double kRound = 6755399441055744.0;  // 1.5 x 2^52: adding it rounds to an integer
  const double y = x - 0.499999985;
  if (!(y > -2251799813685248.0 && y < 2251799813685248.0)) return __builtin_nearbyint(y);
  return (y + kRound) - kRound;
}

// The positions of an inexact ratio. Output n after the anchor lies at base + n x step, rounded
// once, with source frames counted from origin (an integer): a position stepped output by output
// drifts with the length of the block it is stepped through, so that the outputs depended on how
// the stream was cut into blocks. Every kSpan outputs the anchor moves on to the frame below the
// position (at the same outputs, however the blocks fall), which keeps base + n x step as precise
// as the position itself.
struct InexactTrack {
  static constexpr int64_t kSpan = int64_t{1} << 16;
  double base, step, origin;
  int64_t n;

  // The record's track; a phase or a step set since the last call (open, a reset, a new ratio, a
  // first block) anchors the track at that phase.
  InexactTrack() = default;
  explicit InexactTrack(const tQKRESAMPLE2INSTANCE* r)
      : base(r->anchorPos), step(r->anchorStep), origin(r->anchorOrigin), n(r->anchorCount) {
    if (step != r->step || Phase() != r->phase) {
      base = r->phase;
      step = r->step;
      origin = 0;
      n = 0;
    }
  }
  // A track anchored at phase 0 (a first block).
  static InexactTrack Fresh(double step) {
    InexactTrack t;
    t.base = t.origin = 0;
    t.step = step;
    t.n = 0;
    return t;
  }
  // The position of the next output on the anchor's scale, and from the block's first frame.
  double At() const { return base + static_cast<double>(n) * step; }
  double Phase() const { return At() - origin; }
  void Next() {
    if (++n == kSpan) {
      const double x = At(), m = std::floor(x);
      base = x - m;
      origin -= m;
      n = 0;
    }
  }
  // k outputs on (k >= 0), anchors moved as Next moves them.
  void Skip(int64_t k) {
    while (k > 0) {
      const int64_t run = std::min(k, kSpan - 1 - n);
      n += run;
      k -= run;
      if (k > 0) {
        Next();
        --k;
      }
    }
  }
  // The next block starts frames later.
  void Rebase(double frames) { origin += frames; }
  void Store(tQKRESAMPLE2INSTANCE* r) const {
    r->anchorPos = base;
    r->anchorStep = step;
    r->anchorOrigin = origin;
    r->anchorCount = n;
    r->phase = Phase();
  }
};

}  // namespace qkresample2
