// Output positions that do not depend on how a stream is cut into blocks, for the converters'
// float and inexact paths. Output n after the anchor lies at base + n x step, rounded once, with
// source frames counted from origin (an integer): a position stepped output by output instead
// drifts with the length of the block it is stepped through, so that the outputs depended on the
// block sizes. Every kSpan outputs the anchor moves on to the frame below the position (at the
// same outputs, however the blocks fall), which keeps base + n x step as precise as the position
// itself. A position is compared with a frame near it (x - origin with origin close to x), where
// the difference is exact.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qk::dsp {

struct PositionTrack {
  static constexpr int64_t kSpan = int64_t{1} << 16;
  double base = 0, step = 0, origin = 0;
  int64_t n = 0;

  // A track whose next output lies at phase from frame 0.
  static PositionTrack Fresh(double phase, double step) {
    PositionTrack t;
    t.base = phase;
    t.step = step;
    return t;
  }
  static PositionTrack Held(double base, double step, double origin, int64_t n) {
    PositionTrack t;
    t.base = base;
    t.step = step;
    t.origin = origin;
    t.n = n;
    return t;
  }
  // The position of the next output on the anchor's scale, and from frame 0.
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
  PositionTrack Ahead(int64_t k) const {
    PositionTrack t = *this;
    t.Skip(k);
    return t;
  }
  // Frame 0 moves frames on.
  void Rebase(double frames) { origin += frames; }
};

}  // namespace qk::dsp
