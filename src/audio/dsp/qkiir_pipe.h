// The wavefront forms of the two-channel cascade as steppers, for loops that run the filter step
// by step between other work: qkiir_vec.cpp's whole-block runs, and the second-generation sinc
// kernel, which interleaves the filter's steps with its outputs so that the out-of-order core
// fills the recursion's latency with the sinc's sums (the filter waits on its recursion, the sinc
// on the execution units).
//
// Section k works on frame t - 2k at step t, taking what section k - 1 made for that frame two
// steps before, so all sections of both channels are lanes of a few wide vectors (section k,
// channel c in lane 2k + c) and one step is one pass of each section's recursion. Each lane does
// the two-channel SSE2 kernel's operations in its order, with its flush of small values and NaNs,
// so the outputs and the delay elements left behind are that kernel's bits; only the schedule
// differs. On the first steps the later sections have no frame yet and on the last ones the
// earlier sections have none left: there their delay elements keep their values.
//
// The one-channel forms (MonoPipe*) put section k in lane k and do the general kernel's
// operations, with its flush, which keeps a NaN: one channel of frames of any width, in those
// kernels' bits.
//
// The AVX-512 form keeps the recursion's chain short: a step carries a1 z1, the product the next
// step adds first, made from the unflushed w while its flush is decided, so the flush is not
// between w and the next step's adds. A flushed w gives +0 there where a1 z1 may be -0: the sign
// of a zero added to v shows only in a w of zero, which the flush makes +0 in turn, so the bits
// are the same. Once every section has taken a frame, z1 is a flushed value and is the next z2 as
// it stands. (In the AVX2 form the extra vectors of state cost more than this saves: 16
// registers.)
//
// Step<true> (the quick step) takes the products of a step's new delay element from w before its
// flush is decided, once every section has started: where the flush keeps every section's w, they
// are the products of the flushed value, and where it does not (a value under the flush level, a
// NaN), the step is made again from the flushed values. Neither the recursion nor the hand-over to
// the next section then waits on the flush's compare; the bits are those of Step<false>. It pays
// where the filter's chain is what the loop waits on (a whole block, the steps ahead of a
// downsampling sinc); behind an upsampling sinc's outputs the extra state costs more.
//
// A run over n frames is steps 0 .. n + Lag() - 1 in order: step t reads input frame t (t < n)
// and writes output frame t - Lag() (t >= Lag()), so each input is read before its output is
// written and out may equal in. While frames are still arriving, a step t below the final count
// may be given any count above t (e.g. UINT32_MAX): the result is the same.
#pragma once
#include <cstdint>

#include "audio/dsp/qkiir.h"
#include "audio/formats/qkimmintrin.h"

namespace qkiir {

#define QK_PIPE_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define QK_PIPE_AVX512 __attribute__((target("avx512f"), always_inline)) inline

constexpr double kPipeFlush = 1e-34;  // the cascade's flush level (qkiir.cpp)

// Steps between two neighbouring sections' work on one frame. At 2, section k takes at step t what
// section k - 1 made at step t - 2: the hand-over between lanes then has two steps' time, and a
// step waits only on each section's own recursion. (PipeAvx512Skew takes another skew: with its
// shorter recursion the hand-over can be the longer chain. PipeAvx512 is its form at this skew, a
// template of one parameter, as the fused kernels' templates take their steppers.)
constexpr uint32_t kPipeSkew = 2;  // y and yNext below hold the two steps in flight

// Coefficients, delay elements and section numbers lane by lane; lanes past the last section are
// zero (their results are never used).
struct PipeLanes {
  alignas(64) double b0[32], b1[32], b2[32], a1[32], a2[32], z1[32], z2[32], k[32];

  // Section s in lane s, channel c's delay elements.
  void FillOne(const tQKIIR_BIQUAD* sec, uint32_t count, uint32_t c) {
    *this = PipeLanes{};
    for (uint32_t i = 0; i < 32; ++i) k[i] = double(kPipeSkew * i);
    for (uint32_t s = 0; s < count; ++s) {
      b0[s] = sec[s].b0;
      b1[s] = sec[s].b1;
      b2[s] = sec[s].b2;
      a1[s] = sec[s].a1;
      a2[s] = sec[s].a2;
      z1[s] = sec[s].z1[c];
      z2[s] = sec[s].z2[c];
    }
  }
  void StoreOne(tQKIIR_BIQUAD* sec, uint32_t count, uint32_t c) const {
    for (uint32_t s = 0; s < count; ++s) {
      sec[s].z1[c] = z1[s];
      sec[s].z2[c] = z2[s];
    }
  }

  void Fill(const tQKIIR_BIQUAD* sec, uint32_t count, uint32_t skew = kPipeSkew) {
    *this = PipeLanes{};
    for (uint32_t i = 0; i < 32; ++i) k[i] = double(skew * (i / 2));
    for (uint32_t s = 0; s < count; ++s)
      for (uint32_t c = 0; c < 2; ++c) {
        const uint32_t i = 2 * s + c;
        b0[i] = sec[s].b0;
        b1[i] = sec[s].b1;
        b2[i] = sec[s].b2;
        a1[i] = sec[s].a1;
        a2[i] = sec[s].a2;
        z1[i] = sec[s].z1[c];
        z2[i] = sec[s].z2[c];
      }
  }
  void Store(tQKIIR_BIQUAD* sec, uint32_t count) const {
    for (uint32_t s = 0; s < count; ++s)
      for (uint32_t c = 0; c < 2; ++c) {
        sec[s].z1[c] = z1[2 * s + c];
        sec[s].z2[c] = z2[2 * s + c];
      }
  }
};

QK_PIPE_AVX2 __m128d PipeLoad(const float* p) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
QK_PIPE_AVX2 __m128d PipeLoad(const double* p) { return _mm_loadu_pd(p); }
QK_PIPE_AVX2 void PipeStore(float* p, __m128d y) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(y)));
}
QK_PIPE_AVX2 void PipeStore(double* p, __m128d y) { _mm_storeu_pd(p, y); }

// Four lanes: two sections per vector, NV vectors (count up to 2 NV sections).
template <int NV>
class PipeAvx2 {
 public:
  QK_PIPE_AVX2 void Start(tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry) {
    sec_ = sec;
    count_ = count;
    PipeLanes l;
    l.Fill(sec, count);
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
      b0_[j] = _mm256_load_pd(l.b0 + 4 * j);
      b1_[j] = _mm256_load_pd(l.b1 + 4 * j);
      b2_[j] = _mm256_load_pd(l.b2 + 4 * j);
      a1_[j] = _mm256_load_pd(l.a1 + 4 * j);
      a2_[j] = _mm256_load_pd(l.a2 + 4 * j);
      z1_[j] = _mm256_load_pd(l.z1 + 4 * j);
      z2_[j] = _mm256_load_pd(l.z2 + 4 * j);
      kk_[j] = _mm256_load_pd(l.k + 4 * j);
      y_[j] = yNext_[j] = _mm256_setzero_pd();
      pad_[j] = 0;
      for (int i = 0; i < 4; ++i)
        if (uint32_t(4 * j + i) >= 2 * count) pad_[j] |= 1 << i;
    }
    g_ = _mm_set1_pd(gain);
    d_ = _mm_set1_pd(dry);
    upper_ = (count - 1) % 2 != 0;  // the last section's half of the top vector
    lag_ = kPipeSkew * (count - 1);
  }
  uint32_t Lag() const { return lag_; }

  // kQuick: the quick step (above).
  template <bool kQuick = false, class T>
  QK_PIPE_AVX2 void Step(T* out, const T* in, uint32_t t, uint32_t frames) {
    const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m256d limit = _mm256_set1_pd(kPipeFlush);
    __m128d gx = _mm_setzero_pd();
    if (t < frames) gx = _mm_mul_pd(g_, PipeLoad(in + 2 * size_t(t)));
    __m256d v[NV], cur[NV];  // v from step t - 2's results
    v[0] = _mm256_permute2f128_pd(_mm256_castpd128_pd256(gx), y_[0], 0x20);
#pragma GCC unroll 8
    for (int j = 1; j < NV; ++j) v[j] = _mm256_permute2f128_pd(y_[j - 1], y_[j], 0x21);
    // Up to step Lag() some sections still hold the delay elements they started with.
    const bool edge = (kQuick ? t <= lag_ : t < lag_) || t >= frames;
    if (edge || !kQuick) {
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) {
        const __m256d w =
            _mm256_add_pd(_mm256_add_pd(v[j], _mm256_mul_pd(a1_[j], z1_[j])), _mm256_mul_pd(a2_[j], z2_[j]));
        const __m256d oldZ2 = z2_[j];
        const __m256d nz2 = _mm256_and_pd(z1_[j], _mm256_cmp_pd(_mm256_and_pd(z1_[j], absMask), limit, _CMP_GE_OS));
        const __m256d nz1 = _mm256_and_pd(w, _mm256_cmp_pd(_mm256_and_pd(w, absMask), limit, _CMP_GE_OS));
        cur[j] = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(b0_[j], nz1), _mm256_mul_pd(b1_[j], nz2)),
                               _mm256_mul_pd(b2_[j], oldZ2));
        if (edge) {  // only the sections that have a frame at this step move on
          const __m256d tNow = _mm256_set1_pd(double(t)), tEnd = _mm256_set1_pd(double(t) - double(frames));
          const __m256d on =
              _mm256_and_pd(_mm256_cmp_pd(kk_[j], tNow, _CMP_LE_OQ), _mm256_cmp_pd(kk_[j], tEnd, _CMP_GT_OQ));
          z1_[j] = _mm256_blendv_pd(z1_[j], nz1, on);
          z2_[j] = _mm256_blendv_pd(z2_[j], nz2, on);
        } else {
          z1_[j] = nz1;
          z2_[j] = nz2;
        }
      }
    } else {
      // Every section has started: z1 is a flushed value, the next z2 as it stands. Where every
      // section keeps its w (the flush leaves it as it is), the products of nz1 are those of w, so
      // neither the recursion nor the hand-over to the next section waits on the flush's compare;
      // where one does not, the step is made again from the flushed values.
      __m256d w[NV], keep[NV], oldZ1[NV], oldZ2[NV];
      uint64_t kept = 0;
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) {
        w[j] = _mm256_add_pd(_mm256_add_pd(v[j], _mm256_mul_pd(a1_[j], z1_[j])), _mm256_mul_pd(a2_[j], z2_[j]));
        oldZ1[j] = z1_[j];
        oldZ2[j] = z2_[j];
        keep[j] = _mm256_cmp_pd(_mm256_and_pd(w[j], absMask), limit, _CMP_GE_OS);
        kept |= uint64_t(_mm256_movemask_pd(keep[j]) | pad_[j]) << (4 * j);
        cur[j] = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(b0_[j], w[j]), _mm256_mul_pd(b1_[j], oldZ1[j])),
                               _mm256_mul_pd(b2_[j], oldZ2[j]));
        z2_[j] = oldZ1[j];
        z1_[j] = w[j];
      }
      if (__builtin_expect(kept != (uint64_t(1) << (4 * NV)) - 1, 0)) {
#pragma GCC unroll 8
        for (int j = 0; j < NV; ++j) {
          const __m256d nz1 = _mm256_and_pd(w[j], keep[j]);
          cur[j] = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(b0_[j], nz1), _mm256_mul_pd(b1_[j], oldZ1[j])),
                                 _mm256_mul_pd(b2_[j], oldZ2[j]));
          z1_[j] = nz1;
        }
      }
    }
    if (t >= lag_) {
      const size_t n = t - lag_;
      const __m128d top = upper_ ? _mm256_extractf128_pd(cur[NV - 1], 1) : _mm256_castpd256_pd128(cur[NV - 1]);
      PipeStore(out + 2 * n, _mm_add_pd(_mm_mul_pd(d_, PipeLoad(in + 2 * n)), top));
    }
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
      y_[j] = yNext_[j];
      yNext_[j] = cur[j];
    }
  }

  // The delay elements back into the sections.
  QK_PIPE_AVX2 void Finish() {
    PipeLanes l;
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
      _mm256_store_pd(l.z1 + 4 * j, z1_[j]);
      _mm256_store_pd(l.z2 + 4 * j, z2_[j]);
    }
    l.Store(sec_, count_);
  }

 private:
  __m256d b0_[NV], b1_[NV], b2_[NV], a1_[NV], a2_[NV], z1_[NV], z2_[NV], y_[NV], yNext_[NV], kk_[NV];
  __m128d g_, d_;
  int pad_[NV];  // the lanes past the last section
  tQKIIR_BIQUAD* sec_;
  uint32_t count_, lag_;
  bool upper_;
};

// Eight lanes: four sections per vector, NV vectors (count up to 4 NV sections), S steps between
// neighbouring sections (PipeAvx512 below: kPipeSkew).
template <int NV, uint32_t S>
class PipeAvx512Skew {
  static_assert(S >= 2);
 public:
  QK_PIPE_AVX512 void Start(tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry) {
    sec_ = sec;
    count_ = count;
    PipeLanes l;
    l.Fill(sec, count, S);
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
      b0_[j] = _mm512_load_pd(l.b0 + 8 * j);
      b1_[j] = _mm512_load_pd(l.b1 + 8 * j);
      b2_[j] = _mm512_load_pd(l.b2 + 8 * j);
      a1_[j] = _mm512_load_pd(l.a1 + 8 * j);
      a2_[j] = _mm512_load_pd(l.a2 + 8 * j);
      z1_[j] = _mm512_load_pd(l.z1 + 8 * j);
      z2_[j] = _mm512_load_pd(l.z2 + 8 * j);
      kk_[j] = _mm512_load_pd(l.k + 8 * j);
#pragma GCC unroll 8
      for (uint32_t s = 0; s < S; ++s) y_[s][j] = _mm512_setzero_pd();
      m1_[j] = _mm512_mul_pd(a1_[j], z1_[j]);
      pad_[j] = 0;
      for (int i = 0; i < 8; ++i)
        if (uint32_t(8 * j + i) >= 2 * count) pad_[j] = __mmask8(pad_[j] | (1u << i));
    }
    g_ = _mm_set1_pd(gain);
    d_ = _mm_set1_pd(dry);
    const long long q = 2 * ((count - 1) % 4);  // the last section's first lane in the top vector
    pick_ = _mm512_setr_epi64(q, q + 1, q, q + 1, q, q + 1, q, q + 1);
    lag_ = S * (count - 1);
  }
  uint32_t Lag() const { return lag_; }

  // kQuick: the quick step (above).
  template <bool kQuick = false, class T>
  QK_PIPE_AVX512 void Step(T* out, const T* in, uint32_t t, uint32_t frames) {
    const __m128d y = StepValue<kQuick>(in, t, frames);
    if (t >= lag_) PipeStore(out + 2 * size_t(t - lag_), y);
  }

  // Step t with its output frame t - Lag() (t >= Lag(); zero before) returned instead of stored
  // beside the input, for a caller that keeps the outputs elsewhere.
  template <bool kQuick = false, class T>
  QK_PIPE_AVX512 __m128d StepValue(const T* in, uint32_t t, uint32_t frames) {
    const __m512d limit = _mm512_set1_pd(kPipeFlush);
    __m128d gx = _mm_setzero_pd();
    if (t < frames) gx = _mm_mul_pd(g_, PipeLoad(in + 2 * size_t(t)));
    const __m512i gxAll = _mm512_castps_si512(_mm512_broadcast_f32x4(_mm_castpd_ps(gx)));
    __m512d v[NV], cur[NV];  // v from step t - S's results
    v[0] = _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(y_[0][0]), gxAll, 6));
#pragma GCC unroll 8
    for (int j = 1; j < NV; ++j)
      v[j] = _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(y_[0][j]), _mm512_castpd_si512(y_[0][j - 1]), 6));
    // Up to step Lag() some sections still hold the delay elements they started with.
    const bool edge = t <= lag_ || t >= frames;
    if (edge || !kQuick) {
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) {
        const __m512d w = _mm512_add_pd(_mm512_add_pd(v[j], m1_[j]), _mm512_mul_pd(a2_[j], z2_[j]));
        const __m512d oldZ2 = z2_[j];
        const __mmask8 keep = _mm512_cmp_pd_mask(_mm512_abs_pd(w), limit, _CMP_GE_OS);
        const __m512d nz1 = _mm512_maskz_mov_pd(keep, w);
        const __m512d m1 = _mm512_maskz_mul_pd(keep, a1_[j], w);  // a1 nz1, up to a zero's sign
        if (edge) {  // only the sections that have a frame at this step move on
          const __m512d nz2 =
              _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(_mm512_abs_pd(z1_[j]), limit, _CMP_GE_OS), z1_[j]);
          cur[j] = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(b0_[j], nz1), _mm512_mul_pd(b1_[j], nz2)),
                                 _mm512_mul_pd(b2_[j], oldZ2));
          const __m512d tNow = _mm512_set1_pd(double(t)), tEnd = _mm512_set1_pd(double(t) - double(frames));
          const __mmask8 on =
              _mm512_cmp_pd_mask(kk_[j], tNow, _CMP_LE_OQ) & _mm512_cmp_pd_mask(kk_[j], tEnd, _CMP_GT_OQ);
          z1_[j] = _mm512_mask_mov_pd(z1_[j], on, nz1);
          z2_[j] = _mm512_mask_mov_pd(z2_[j], on, nz2);
          m1_[j] = _mm512_mask_mov_pd(m1_[j], on, m1);
        } else {
          cur[j] = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(b0_[j], nz1), _mm512_mul_pd(b1_[j], z1_[j])),
                                 _mm512_mul_pd(b2_[j], oldZ2));
          z2_[j] = z1_[j];
          z1_[j] = nz1;
          m1_[j] = m1;
        }
      }
    } else {
      // Where every section keeps its w (the flush leaves it as it is), the products of nz1 are
      // those of w, so neither the recursion nor the hand-over to the next section waits on the
      // flush's compare; where one does not, the step is made again from the flushed values.
      __m512d w[NV], oldZ1[NV], oldZ2[NV];
      __mmask8 keep[NV], kept = 0xFF;
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) {
        w[j] = _mm512_add_pd(_mm512_add_pd(v[j], m1_[j]), _mm512_mul_pd(a2_[j], z2_[j]));
        oldZ1[j] = z1_[j];
        oldZ2[j] = z2_[j];
        keep[j] = _mm512_cmp_pd_mask(_mm512_abs_pd(w[j]), limit, _CMP_GE_OS);
        kept &= keep[j] | pad_[j];
        cur[j] = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(b0_[j], w[j]), _mm512_mul_pd(b1_[j], oldZ1[j])),
                               _mm512_mul_pd(b2_[j], oldZ2[j]));
        m1_[j] = _mm512_mul_pd(a1_[j], w[j]);
        z2_[j] = oldZ1[j];
        z1_[j] = w[j];
      }
      if (__builtin_expect(kept != 0xFF, 0)) {
#pragma GCC unroll 8
        for (int j = 0; j < NV; ++j) {
          const __m512d nz1 = _mm512_maskz_mov_pd(keep[j], w[j]);
          cur[j] = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(b0_[j], nz1), _mm512_mul_pd(b1_[j], oldZ1[j])),
                                 _mm512_mul_pd(b2_[j], oldZ2[j]));
          m1_[j] = _mm512_maskz_mul_pd(keep[j], a1_[j], w[j]);  // a1 nz1, up to a zero's sign
          z1_[j] = nz1;
        }
      }
    }
    __m128d out = _mm_setzero_pd();
    if (t >= lag_) {
      const size_t n = t - lag_;
      const __m128d top = _mm512_castpd512_pd128(_mm512_permutexvar_pd(pick_, cur[NV - 1]));
      out = _mm_add_pd(_mm_mul_pd(d_, PipeLoad(in + 2 * n)), top);
    }
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
#pragma GCC unroll 8
      for (uint32_t s = 0; s + 1 < S; ++s) y_[s][j] = y_[s + 1][j];
      y_[S - 1][j] = cur[j];
    }
    return out;
  }

  // Steps t and t + 1 where every section has a frame (Lag() < t, t + 1 below the frame count):
  // input frames t, t + 1 from in, their dry parts from dry (frames t - Lag() ..), the two output
  // frames into out. Each lane's operations are Step's, with two differences in how they are
  // issued: the frames are read and written two at a time, and the product a1 w that the next
  // step adds first is made from w as it stands, beside the flush's compare (the flush changes w
  // only below the flush level or for a NaN, rare in a signal: a branch puts the flushed product
  // back there, and its prediction lets the next step go on without waiting on the compare; a
  // zero of either sign gives a zero, whose sign shows only in a w that is flushed in turn). So
  // the chain from one step to the next is an add, an add and a multiply. All reads come before
  // the write (out may be dry, or overlap in).
  template <class T, class U>
  QK_PIPE_AVX512 void StepTwo(U* out, const T* in, const T* dry) {
    const __m512d limit = _mm512_set1_pd(kPipeFlush), zero = _mm512_setzero_pd();
    const __m512d gx = _mm512_mul_pd(_mm512_set1_pd(_mm_cvtsd_f64(g_)), PipeLoadTwo(in));
    const __m512d dx = _mm512_mul_pd(_mm512_set1_pd(_mm_cvtsd_f64(d_)), PipeLoadTwo(dry));
    __m512d top = zero;
#pragma GCC unroll 2
    for (int k = 0; k < 2; ++k) {
      // Frame t + k's pair of gx in lanes 0 and 1, below lanes 0 .. 5 of step t + k - S's results.
      const __m512i from = _mm512_setr_epi64(8 + 2 * k, 9 + 2 * k, 0, 1, 2, 3, 4, 5);
      __m512d v[NV], cur[NV];
      v[0] = _mm512_permutex2var_pd(y_[0][0], from, gx);
#pragma GCC unroll 8
      for (int j = 1; j < NV; ++j)
        v[j] = _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(y_[0][j]), _mm512_castpd_si512(y_[0][j - 1]), 6));
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) {
        const __m512d w = _mm512_add_pd(_mm512_add_pd(v[j], m1_[j]), _mm512_mul_pd(a2_[j], z2_[j]));
        const __mmask8 drop = _mm512_cmp_pd_mask(_mm512_abs_pd(w), limit, _CMP_NGE_US);  // !(|w| >= limit)
        const __m512d nz1 = _mm512_mask_mov_pd(w, drop, zero);
        __m512d m1 = _mm512_mul_pd(a1_[j], w);
        if (__builtin_expect(_mm512_mask_cmp_pd_mask(drop, m1, zero, _CMP_NEQ_UQ) != 0, 0))
          m1 = _mm512_mask_mov_pd(m1, drop, zero);
        cur[j] = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(b0_[j], nz1), _mm512_mul_pd(b1_[j], z1_[j])),
                               _mm512_mul_pd(b2_[j], z2_[j]));
        z2_[j] = z1_[j];
        z1_[j] = nz1;
        m1_[j] = m1;
      }
      top = k == 0 ? _mm512_permutexvar_pd(pick_, cur[NV - 1])
                   : _mm512_mask_permutexvar_pd(top, 0xC, pick_, cur[NV - 1]);
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) {
#pragma GCC unroll 8
        for (uint32_t s = 0; s + 1 < S; ++s) y_[s][j] = y_[s + 1][j];
        y_[S - 1][j] = cur[j];
      }
    }
    PipeStoreTwo(out, _mm512_add_pd(dx, top));
  }

  // The delay elements back into the sections.
  QK_PIPE_AVX512 void Finish() {
    PipeLanes l;
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
      _mm512_store_pd(l.z1 + 8 * j, z1_[j]);
      _mm512_store_pd(l.z2 + 8 * j, z2_[j]);
    }
    l.Store(sec_, count_);
  }

 private:
  // Two frames, in the low half.
  QK_PIPE_AVX512 static __m512d PipeLoadTwo(const float* p) {
    return _mm512_zextpd256_pd512(_mm256_cvtps_pd(_mm_loadu_ps(p)));
  }
  QK_PIPE_AVX512 static __m512d PipeLoadTwo(const double* p) { return _mm512_zextpd256_pd512(_mm256_loadu_pd(p)); }
  QK_PIPE_AVX512 static void PipeStoreTwo(float* p, __m512d y) {
    _mm_storeu_ps(p, _mm256_cvtpd_ps(_mm512_castpd512_pd256(y)));
  }
  QK_PIPE_AVX512 static void PipeStoreTwo(double* p, __m512d y) { _mm256_storeu_pd(p, _mm512_castpd512_pd256(y)); }

  __m512d b0_[NV], b1_[NV], b2_[NV], a1_[NV], a2_[NV], z1_[NV], z2_[NV], kk_[NV];
  __m512d y_[S][NV];  // the results of steps t - S .. t - 1
  __m512d m1_[NV];  // a1 z1
  __mmask8 pad_[NV];  // the lanes past the last section
  __m128d g_, d_;
  __m512i pick_;
  tQKIIR_BIQUAD* sec_;
  uint32_t count_, lag_;
};

template <int NV>
using PipeAvx512 = PipeAvx512Skew<NV, kPipeSkew>;

// One channel, four lanes: four sections per vector, NV vectors (count up to 4 NV sections). Frames
// are stride values apart; the channel is the one at in and out.
template <int NV>
class MonoPipeAvx2 {
 public:
  QK_PIPE_AVX2 void Start(tQKIIR_BIQUAD* sec, uint32_t count, uint32_t c, double gain, double dry) {
    sec_ = sec;
    count_ = count;
    c_ = c;
    PipeLanes l;
    l.FillOne(sec, count, c);
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
      b0_[j] = _mm256_load_pd(l.b0 + 4 * j);
      b1_[j] = _mm256_load_pd(l.b1 + 4 * j);
      b2_[j] = _mm256_load_pd(l.b2 + 4 * j);
      a1_[j] = _mm256_load_pd(l.a1 + 4 * j);
      a2_[j] = _mm256_load_pd(l.a2 + 4 * j);
      z1_[j] = _mm256_load_pd(l.z1 + 4 * j);
      z2_[j] = _mm256_load_pd(l.z2 + 4 * j);
      kk_[j] = _mm256_load_pd(l.k + 4 * j);
      y_[j] = yNext_[j] = _mm256_setzero_pd();
    }
    gain_ = gain;
    dry_ = dry;
    top_ = (count - 1) % 4;  // the last section's lane in the top vector
    lag_ = kPipeSkew * (count - 1);
  }
  uint32_t Lag() const { return lag_; }

  template <class T>
  QK_PIPE_AVX2 void Step(T* out, const T* in, size_t stride, uint32_t t, uint32_t frames) {
    const __m256d hi = _mm256_set1_pd(kPipeFlush), lo = _mm256_set1_pd(-kPipeFlush);
    double gx = 0;
    if (t < frames) gx = gain_ * double(in[stride * t]);
    __m256d v[NV], cur[NV];  // v from step t - 2's results, one lane up
    v[0] = _mm256_shuffle_pd(_mm256_permute2f128_pd(_mm256_set1_pd(gx), y_[0], 0x21), y_[0], 5);
#pragma GCC unroll 8
    for (int j = 1; j < NV; ++j) v[j] = _mm256_shuffle_pd(_mm256_permute2f128_pd(y_[j - 1], y_[j], 0x21), y_[j], 5);
    const bool edge = t < lag_ || t >= frames;
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
      const __m256d w =
          _mm256_add_pd(_mm256_add_pd(v[j], _mm256_mul_pd(a1_[j], z1_[j])), _mm256_mul_pd(a2_[j], z2_[j]));
      const __m256d oldZ2 = z2_[j];
      const __m256d nz2 = _mm256_andnot_pd(
          _mm256_and_pd(_mm256_cmp_pd(z1_[j], lo, _CMP_GT_OQ), _mm256_cmp_pd(z1_[j], hi, _CMP_LT_OQ)), z1_[j]);
      const __m256d nz1 =
          _mm256_andnot_pd(_mm256_and_pd(_mm256_cmp_pd(w, lo, _CMP_GT_OQ), _mm256_cmp_pd(w, hi, _CMP_LT_OQ)), w);
      cur[j] = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(b0_[j], nz1), _mm256_mul_pd(b1_[j], nz2)),
                             _mm256_mul_pd(b2_[j], oldZ2));
      if (edge) {  // only the sections that have a frame at this step move on
        const __m256d tNow = _mm256_set1_pd(double(t)), tEnd = _mm256_set1_pd(double(t) - double(frames));
        const __m256d on =
            _mm256_and_pd(_mm256_cmp_pd(kk_[j], tNow, _CMP_LE_OQ), _mm256_cmp_pd(kk_[j], tEnd, _CMP_GT_OQ));
        z1_[j] = _mm256_blendv_pd(z1_[j], nz1, on);
        z2_[j] = _mm256_blendv_pd(z2_[j], nz2, on);
      } else {
        z1_[j] = nz1;
        z2_[j] = nz2;
      }
    }
    if (t >= lag_) {
      const size_t n = t - lag_;
      alignas(32) double lanes[4];
      _mm256_store_pd(lanes, cur[NV - 1]);
      out[stride * n] = T(dry_ * double(in[stride * n]) + lanes[top_]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
      y_[j] = yNext_[j];
      yNext_[j] = cur[j];
    }
  }

  QK_PIPE_AVX2 void Finish() {
    PipeLanes l;
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
      _mm256_store_pd(l.z1 + 4 * j, z1_[j]);
      _mm256_store_pd(l.z2 + 4 * j, z2_[j]);
    }
    l.StoreOne(sec_, count_, c_);
  }

 private:
  __m256d b0_[NV], b1_[NV], b2_[NV], a1_[NV], a2_[NV], z1_[NV], z2_[NV], y_[NV], yNext_[NV], kk_[NV];
  double gain_, dry_;
  tQKIIR_BIQUAD* sec_;
  uint32_t count_, c_, top_, lag_;
};

}  // namespace qkiir
