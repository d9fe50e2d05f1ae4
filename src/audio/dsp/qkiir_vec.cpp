// AVX2 and AVX-512 forms of the two-channel cascade: a wavefront over the sections. Section k
// works on frame t - 2k at step t, taking what section k - 1 made for that frame two steps
// before, so all sections of both channels are lanes of a few wide vectors (section k, channel c
// in lane 2k + c) and one step is one pass of each section's recursion. Each lane does the
// two-channel SSE2 kernel's operations in its order, with its flush of small values and NaNs, so
// the outputs and the delay elements left behind are that kernel's bits; only the schedule
// differs. On the first steps the later sections have no frame yet and on the last ones the
// earlier sections have none left: there their delay elements keep their values.
#include "audio/dsp/qkiir_vec.h"

#include "audio/formats/qkimmintrin.h"

namespace qkiir {

namespace {

#define QK_IIR_AVX2 __attribute__((target("avx2")))
#define QK_IIR_AVX512 __attribute__((target("avx512f")))

constexpr double kPipeFlush = 1e-34;  // the cascade's flush level (qkiir.cpp)

// Steps between two neighbouring sections' work on one frame. At 2, section k takes at step t what
// section k - 1 made at step t - 2: the hand-over between lanes then has two steps' time, and a
// step waits only on each section's own recursion.
constexpr uint32_t kPipeSkew = 2;  // y and yNext below hold the two steps in flight

// Coefficients, delay elements and section numbers lane by lane; lanes past the last section are
// zero (their results are never used).
struct PipeLanes {
  alignas(64) double b0[32], b1[32], b2[32], a1[32], a2[32], z1[32], z2[32], k[32];
};

void FillPipeLanes(const tQKIIR_BIQUAD* sec, uint32_t count, PipeLanes* l) {
  *l = PipeLanes{};
  for (uint32_t i = 0; i < 32; ++i) l->k[i] = double(kPipeSkew * (i / 2));
  for (uint32_t s = 0; s < count; ++s)
    for (uint32_t c = 0; c < 2; ++c) {
      const uint32_t i = 2 * s + c;
      l->b0[i] = sec[s].b0;
      l->b1[i] = sec[s].b1;
      l->b2[i] = sec[s].b2;
      l->a1[i] = sec[s].a1;
      l->a2[i] = sec[s].a2;
      l->z1[i] = sec[s].z1[c];
      l->z2[i] = sec[s].z2[c];
    }
}

void StorePipeLanes(const PipeLanes& l, tQKIIR_BIQUAD* sec, uint32_t count) {
  for (uint32_t s = 0; s < count; ++s)
    for (uint32_t c = 0; c < 2; ++c) {
      sec[s].z1[c] = l.z1[2 * s + c];
      sec[s].z2[c] = l.z2[2 * s + c];
    }
}

QK_IIR_AVX2 inline __m128d PipeLoad(const float* p) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
QK_IIR_AVX2 inline __m128d PipeLoad(const double* p) { return _mm_loadu_pd(p); }
QK_IIR_AVX2 inline void PipeStore(float* p, __m128d y) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(y)));
}
QK_IIR_AVX2 inline void PipeStore(double* p, __m128d y) { _mm_storeu_pd(p, y); }

// Four lanes: two sections per vector.
template <int NV, class T>
QK_IIR_AVX2 void PipeAvx2(tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, T* out, const T* in,
                          uint32_t frames) {
  PipeLanes l;
  FillPipeLanes(sec, count, &l);
  __m256d b0[NV], b1[NV], b2[NV], a1[NV], a2[NV], z1[NV], z2[NV], y[NV], yNext[NV], kk[NV];
  #pragma GCC unroll 8
  for (int j = 0; j < NV; ++j) {
    b0[j] = _mm256_load_pd(l.b0 + 4 * j);
    b1[j] = _mm256_load_pd(l.b1 + 4 * j);
    b2[j] = _mm256_load_pd(l.b2 + 4 * j);
    a1[j] = _mm256_load_pd(l.a1 + 4 * j);
    a2[j] = _mm256_load_pd(l.a2 + 4 * j);
    z1[j] = _mm256_load_pd(l.z1 + 4 * j);
    z2[j] = _mm256_load_pd(l.z2 + 4 * j);
    kk[j] = _mm256_load_pd(l.k + 4 * j);
    y[j] = yNext[j] = _mm256_setzero_pd();
  }
  const __m128d g = _mm_set1_pd(gain), d = _mm_set1_pd(dry);
  const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  const __m256d limit = _mm256_set1_pd(kPipeFlush);
  const uint32_t last = count - 1;
  const bool upper = last % 2 != 0;  // the last section's half of the top vector
  const uint32_t lag = kPipeSkew * last;  // steps from a frame's input to its output
  const uint32_t steps = frames + lag;
  for (uint32_t t = 0; t < steps; ++t) {
    __m128d gx = _mm_setzero_pd();
    if (t < frames) gx = _mm_mul_pd(g, PipeLoad(in + 2 * size_t(t)));
    __m256d v[NV], cur[NV];  // v from step t - 2's results
    v[0] = _mm256_permute2f128_pd(_mm256_castpd128_pd256(gx), y[0], 0x20);
    #pragma GCC unroll 8
    for (int j = 1; j < NV; ++j) v[j] = _mm256_permute2f128_pd(y[j - 1], y[j], 0x21);
    const bool edge = t < lag || t >= frames;
    const __m256d tNow = _mm256_set1_pd(double(t)), tEnd = _mm256_set1_pd(double(t) - double(frames));
    #pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
      const __m256d w = _mm256_add_pd(_mm256_add_pd(v[j], _mm256_mul_pd(a1[j], z1[j])), _mm256_mul_pd(a2[j], z2[j]));
      const __m256d oldZ2 = z2[j];
      const __m256d nz2 = _mm256_and_pd(z1[j], _mm256_cmp_pd(_mm256_and_pd(z1[j], absMask), limit, _CMP_GE_OS));
      const __m256d nz1 = _mm256_and_pd(w, _mm256_cmp_pd(_mm256_and_pd(w, absMask), limit, _CMP_GE_OS));
      cur[j] = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(b0[j], nz1), _mm256_mul_pd(b1[j], nz2)),
                           _mm256_mul_pd(b2[j], oldZ2));
      if (edge) {  // only the sections that have a frame at this step move on
        const __m256d on =
            _mm256_and_pd(_mm256_cmp_pd(kk[j], tNow, _CMP_LE_OQ), _mm256_cmp_pd(kk[j], tEnd, _CMP_GT_OQ));
        z1[j] = _mm256_blendv_pd(z1[j], nz1, on);
        z2[j] = _mm256_blendv_pd(z2[j], nz2, on);
      } else {
        z1[j] = nz1;
        z2[j] = nz2;
      }
    }
    if (t >= lag) {
      const size_t n = t - lag;
      const __m128d top = upper ? _mm256_extractf128_pd(cur[NV - 1], 1) : _mm256_castpd256_pd128(cur[NV - 1]);
      PipeStore(out + 2 * n, _mm_add_pd(_mm_mul_pd(d, PipeLoad(in + 2 * n)), top));
    }
    #pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
      y[j] = yNext[j];
      yNext[j] = cur[j];
    }
  }
  #pragma GCC unroll 8
  for (int j = 0; j < NV; ++j) {
    _mm256_store_pd(l.z1 + 4 * j, z1[j]);
    _mm256_store_pd(l.z2 + 4 * j, z2[j]);
  }
  StorePipeLanes(l, sec, count);
}

// Eight lanes: four sections per vector.
template <int NV, class T>
QK_IIR_AVX512 void PipeAvx512(tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, T* out, const T* in,
                              uint32_t frames) {
  PipeLanes l;
  FillPipeLanes(sec, count, &l);
  __m512d b0[NV], b1[NV], b2[NV], a1[NV], a2[NV], z1[NV], z2[NV], y[NV], yNext[NV], kk[NV];
  #pragma GCC unroll 8
  for (int j = 0; j < NV; ++j) {
    b0[j] = _mm512_load_pd(l.b0 + 8 * j);
    b1[j] = _mm512_load_pd(l.b1 + 8 * j);
    b2[j] = _mm512_load_pd(l.b2 + 8 * j);
    a1[j] = _mm512_load_pd(l.a1 + 8 * j);
    a2[j] = _mm512_load_pd(l.a2 + 8 * j);
    z1[j] = _mm512_load_pd(l.z1 + 8 * j);
    z2[j] = _mm512_load_pd(l.z2 + 8 * j);
    kk[j] = _mm512_load_pd(l.k + 8 * j);
    y[j] = yNext[j] = _mm512_setzero_pd();
  }
  const __m128d g = _mm_set1_pd(gain), d = _mm_set1_pd(dry);
  const __m512d limit = _mm512_set1_pd(kPipeFlush);
  const uint32_t last = count - 1;
  const uint32_t q = 2 * (last % 4);  // the last section's first lane in the top vector
  const __m512i pick = _mm512_setr_epi64(q, q + 1, q, q + 1, q, q + 1, q, q + 1);
  const uint32_t lag = kPipeSkew * last;  // steps from a frame's input to its output
  const uint32_t steps = frames + lag;
  for (uint32_t t = 0; t < steps; ++t) {
    __m128d gx = _mm_setzero_pd();
    if (t < frames) gx = _mm_mul_pd(g, PipeLoad(in + 2 * size_t(t)));
    const __m512i gxAll = _mm512_castps_si512(_mm512_broadcast_f32x4(_mm_castpd_ps(gx)));
    __m512d v[NV], cur[NV];  // v from step t - 2's results
    v[0] = _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(y[0]), gxAll, 6));
    #pragma GCC unroll 8
    for (int j = 1; j < NV; ++j)
      v[j] = _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(y[j]), _mm512_castpd_si512(y[j - 1]), 6));
    const bool edge = t < lag || t >= frames;
    const __m512d tNow = _mm512_set1_pd(double(t)), tEnd = _mm512_set1_pd(double(t) - double(frames));
    #pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
      const __m512d w = _mm512_add_pd(_mm512_add_pd(v[j], _mm512_mul_pd(a1[j], z1[j])), _mm512_mul_pd(a2[j], z2[j]));
      const __m512d oldZ2 = z2[j];
      const __m512d nz2 = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(_mm512_abs_pd(z1[j]), limit, _CMP_GE_OS), z1[j]);
      const __m512d nz1 = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(_mm512_abs_pd(w), limit, _CMP_GE_OS), w);
      cur[j] = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(b0[j], nz1), _mm512_mul_pd(b1[j], nz2)),
                           _mm512_mul_pd(b2[j], oldZ2));
      if (edge) {  // only the sections that have a frame at this step move on
        const __mmask8 on = _mm512_cmp_pd_mask(kk[j], tNow, _CMP_LE_OQ) & _mm512_cmp_pd_mask(kk[j], tEnd, _CMP_GT_OQ);
        z1[j] = _mm512_mask_mov_pd(z1[j], on, nz1);
        z2[j] = _mm512_mask_mov_pd(z2[j], on, nz2);
      } else {
        z1[j] = nz1;
        z2[j] = nz2;
      }
    }
    if (t >= lag) {
      const size_t n = t - lag;
      const __m128d top = _mm512_castpd512_pd128(_mm512_permutexvar_pd(pick, cur[NV - 1]));
      PipeStore(out + 2 * n, _mm_add_pd(_mm_mul_pd(d, PipeLoad(in + 2 * n)), top));
    }
    #pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
      y[j] = yNext[j];
      yNext[j] = cur[j];
    }
  }
  #pragma GCC unroll 8
  for (int j = 0; j < NV; ++j) {
    _mm512_store_pd(l.z1 + 8 * j, z1[j]);
    _mm512_store_pd(l.z2 + 8 * j, z2[j]);
  }
  StorePipeLanes(l, sec, count);
}

template <class T>
void PipeAt(int level, tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, T* out, const T* in,
            uint32_t frames) {
  // Up to six sections the AVX2 form's steps are as short or shorter (measured): the AVX-512 one
  // pays for its mask compares and lane moves on every step.
  if (level >= 3 && count > 6) {
    switch ((count + 3) / 4) {
      case 1: return PipeAvx512<1>(sec, count, gain, dry, out, in, frames);
      case 2: return PipeAvx512<2>(sec, count, gain, dry, out, in, frames);
      case 3: return PipeAvx512<3>(sec, count, gain, dry, out, in, frames);
      default: return PipeAvx512<4>(sec, count, gain, dry, out, in, frames);
    }
  }
  switch ((count + 1) / 2) {
    case 1: return PipeAvx2<1>(sec, count, gain, dry, out, in, frames);
    case 2: return PipeAvx2<2>(sec, count, gain, dry, out, in, frames);
    case 3: return PipeAvx2<3>(sec, count, gain, dry, out, in, frames);
    case 4: return PipeAvx2<4>(sec, count, gain, dry, out, in, frames);
    case 5: return PipeAvx2<5>(sec, count, gain, dry, out, in, frames);
    case 6: return PipeAvx2<6>(sec, count, gain, dry, out, in, frames);
    case 7: return PipeAvx2<7>(sec, count, gain, dry, out, in, frames);
    default: return PipeAvx2<8>(sec, count, gain, dry, out, in, frames);
  }
}

}  // namespace

void RunPairPipelined(int level, tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, float* out,
                      const float* in, uint32_t frames) {
  PipeAt(level, sec, count, gain, dry, out, in, frames);
}

void RunPairPipelined(int level, tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, double* out,
                      const double* in, uint32_t frames) {
  PipeAt(level, sec, count, gain, dry, out, in, frames);
}

}  // namespace qkiir
