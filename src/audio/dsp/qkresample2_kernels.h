// Internal interface between the second-generation converter and its kernels.
#pragma once
#include <cstdint>

#include "audio/dsp/qkpositiontrack.h"
#include "audio/dsp/qkresample2.h"

namespace qkresample2 {

// A kernel converts one block in the working type: (record, destination, D, produced, source, S,
// consumed). S = 0 drains.
using Kernel = HRESULT (*)(tQKRESAMPLE2INSTANCE* r, void* dst, uint32_t D, uint32_t* P, const void* src, uint32_t S,
                           uint32_t* C);

// The kernel of a method, working type and channel count, null when there is none. simd: the
// SSE2 form of the double sinc kernel.
Kernel PickKernel(uint32_t method, uint32_t workType, int channels, bool simd);

// The sinc kernel that also runs the converter's anti-alias filter (on the source copy when
// downsampling, on the outputs when upsampling), when there is one for the converter's method,
// sample type, channels, filter and vector level; null otherwise. The same bits as the filter's
// run and the sinc kernel one after the other.
Kernel PickFilteredSinc(const tQKRESAMPLE2INSTANCE* r, uint32_t method);
// Its forms for a working type (float or double) and a filter of that many sections, null when
// there is none: AVX-512 (qkresample2_avx512.cpp) and AVX2 (qkresample2_fused_avx2.cpp).
Kernel FilteredSincAvx512(uint32_t workType, uint32_t sections);
Kernel FilteredSincAvx2(uint32_t workType, uint32_t sections);

// The windowed sinc's output frame of one or two channels (x[c]: the 25 frames of each, newest
// first) under the weights w, written to o; the plain sums' bits. AVX2, and AVX-512 for two
// channels (both in one vector).
void SincDotsAvx2(const double* w, const double* const* x, int channels, float* o);
void SincDotsAvx2(const double* w, const double* const* x, int channels, double* o);
void SincDotsAvx512(const double* w, const double* const* x, int channels, float* o);
void SincDotsAvx512(const double* w, const double* const* x, int channels, double* o);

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

// The positions of an inexact ratio, held in the converter; a phase or a step set since the last
// call (open, a reset, a new ratio, a first block) anchors the track at that phase.
inline qk::dsp::PositionTrack InexactTrackOf(const tQKRESAMPLE2INSTANCE* r) {
  const auto t = qk::dsp::PositionTrack::Held(r->anchorPos, r->anchorStep, r->anchorOrigin, r->anchorCount);
  return t.step == r->step && t.Phase() == r->phase ? t : qk::dsp::PositionTrack::Fresh(r->phase, r->step);
}
inline void StoreInexact(const qk::dsp::PositionTrack& t, tQKRESAMPLE2INSTANCE* r) {
  r->anchorPos = t.base;
  r->anchorStep = t.step;
  r->anchorOrigin = t.origin;
  r->anchorCount = t.n;
  r->phase = t.Phase();
}

}  // namespace qkresample2
