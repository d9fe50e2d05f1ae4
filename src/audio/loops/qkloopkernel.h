// Shared pieces of the loop kernels: sample loads, the stepped envelope and the store or add of a
// result. Internal to the loop folder.
#pragma once
#include <cstddef>
#include <type_traits>

#include "audio/loops/qkloopgain.h"

namespace qk::loops::kernel {

inline double Load(const float* p) { return double(*p); }
inline double Load(const SHORT* p) { return double(INT(*p)); }
inline double Load(const signed char* p) { return double(INT(*p)); }

// Scale that brings a sample to the float range: 2^-15 for 16-bit samples, 2^-7 for 8-bit ones.
template <class T>
constexpr double kScale = std::is_same_v<T, SHORT> ? 1.0 / 32768 : std::is_same_v<T, signed char> ? 1.0 / 128 : 1.0;

// A gain as value, first and second difference; a constant has zero differences, so stepping it
// leaves it exactly as it is.
struct Env {
  double v = 1.0, d1 = 0.0, d2 = 0.0;
  void Step() {
    v += d1;
    d1 += d2;
  }
};

inline Env Evaluate(const tQKGAINSEGMENT* seg, DWORD pos, double master) {
  Env e{master, 0.0, 0.0};
  if (seg) loop_EvalGainSegment(seg, pos, &e.v, &e.d1, &e.d2);
  return e;
}

// One result, rounded once to single precision, stored or added in single precision.
template <bool kReplace>
inline void Put(float* o, double y) {
  const float f = float(y);
  if constexpr (kReplace)
    *o = f;
  else
    *o = *o + f;
}

}  // namespace qk::loops::kernel
