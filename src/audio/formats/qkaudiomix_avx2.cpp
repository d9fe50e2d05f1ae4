// AVX2 mix kernels into single floats: eight samples per step, any alignment. Each gives exactly
// the plain kernel's result (see the SSE2 forms for how each rule maps onto lanes).
#include <immintrin.h>

#include "audio/formats/qkaudiomix_kernel.h"

#define QK_AVX2 __attribute__((target("avx2")))

namespace qkmix {

namespace {

// The gains of eight consecutive samples that start at channel 0, for channel counts that divide 8.
bool LaneGains(DWORD channels, const double* gains, double lanes[8]) {
  if (channels == 0 || channels > 8 || 8 % channels != 0) return false;
  for (DWORD k = 0; k < 8; ++k) lanes[k] = gains[k % channels];
  return true;
}

QK_AVX2 inline __m256 MixSingle(__m256 d, __m256 s, __m256 g) { return _mm256_add_ps(d, _mm256_mul_ps(s, g)); }

QK_AVX2 inline __m256 Join(__m128 lo, __m128 hi) { return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1); }

// Rule P: the product in double, rounded to single, added in single.
QK_AVX2 inline __m256 MixRoundedProduct(__m256 d, __m256 s, __m256d gLo, __m256d gHi) {
  const __m256d lo = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(s)), gLo);
  const __m256d hi = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(s, 1)), gHi);
  return _mm256_add_ps(d, Join(_mm256_cvtpd_ps(lo), _mm256_cvtpd_ps(hi)));
}

// Rule F: the destination widened, plus the product in double, rounded once to single.
QK_AVX2 inline __m128 MixDoubleSum(__m128 d, __m256d x, __m256d g) {
  return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(d), _mm256_mul_pd(x, g)));
}

}  // namespace

// Single floats into single floats; channel counts that do not divide 8 go to the plain kernel.
QK_AVX2 void Avx2MixF32F32(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  if (count <= 0 || channels == 0) return;
  if (dst == src) return;
  double lanes[8];
  if (!LaneGains(channels, gains, lanes)) return MixF32F32(dst, src, count, channels, gains);
  auto* d = static_cast<float*>(dst);
  auto* s = static_cast<const float*>(src);
  const size_t n = size_t(count);
  size_t i = 0;
  // Rule Q throughout above two channels; below, rule P, which single lanes give for exact gains.
  const bool single = channels > 2 || (ExactInSingle(lanes[0]) && ExactInSingle(lanes[1]));
  if (single) {
    const __m256 g = _mm256_setr_ps(float(lanes[0]), float(lanes[1]), float(lanes[2]), float(lanes[3]),
                                    float(lanes[4]), float(lanes[5]), float(lanes[6]), float(lanes[7]));
    for (; i + 32 <= n; i += 32) {
      const __m256 a = MixSingle(_mm256_loadu_ps(d + i), _mm256_loadu_ps(s + i), g);
      const __m256 b = MixSingle(_mm256_loadu_ps(d + i + 8), _mm256_loadu_ps(s + i + 8), g);
      const __m256 c = MixSingle(_mm256_loadu_ps(d + i + 16), _mm256_loadu_ps(s + i + 16), g);
      const __m256 e = MixSingle(_mm256_loadu_ps(d + i + 24), _mm256_loadu_ps(s + i + 24), g);
      _mm256_storeu_ps(d + i, a);
      _mm256_storeu_ps(d + i + 8, b);
      _mm256_storeu_ps(d + i + 16, c);
      _mm256_storeu_ps(d + i + 24, e);
    }
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, MixSingle(_mm256_loadu_ps(d + i), _mm256_loadu_ps(s + i), g));
  } else {
    const __m256d gLo = _mm256_setr_pd(lanes[0], lanes[1], lanes[2], lanes[3]);
    const __m256d gHi = _mm256_setr_pd(lanes[4], lanes[5], lanes[6], lanes[7]);
    for (; i + 8 <= n; i += 8)
      _mm256_storeu_ps(d + i, MixRoundedProduct(_mm256_loadu_ps(d + i), _mm256_loadu_ps(s + i), gLo, gHi));
  }
  // The rest starts at channel 0 (i is a multiple of 8, which the channel count divides).
  MixF32F32(d + i, s + i, LONG(n - i), channels, gains);
}

// 16-bit samples into single floats, rule F, eight samples per step.
QK_AVX2 void Avx2MixF32S16(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  constexpr auto plain = &MixBuffer<RuleF, QKSAMPLETYPE_F32, QKSAMPLETYPE_S16, false>;
  if (count <= 0 || channels == 0) return;
  double lanes[8];
  if (!LaneGains(channels, gains, lanes)) return plain(dst, src, count, channels, gains);
  auto* d = static_cast<float*>(dst);
  auto* s = static_cast<const int16_t*>(src);
  const size_t n = size_t(count);
  size_t i = 0;
  float f[8];
  bool single = true;
  for (int k = 0; k < 8; ++k) single = single && ExactS16Factor(lanes[k], &f[k]);
  if (single) {
    // Products exact in single: the whole rule in single precision.
    const __m256 factor = _mm256_loadu_ps(f);
    for (; i + 16 <= n; i += 16) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
      const __m256 lo = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(v)));
      const __m256 hi = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(v, 1)));
      _mm256_storeu_ps(d + i, MixSingle(_mm256_loadu_ps(d + i), lo, factor));
      _mm256_storeu_ps(d + i + 8, MixSingle(_mm256_loadu_ps(d + i + 8), hi, factor));
    }
    for (; i + 8 <= n; i += 8) {
      const __m256i v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
      _mm256_storeu_ps(d + i, MixSingle(_mm256_loadu_ps(d + i), _mm256_cvtepi32_ps(v), factor));
    }
    return plain(d + i, s + i, LONG(n - i), channels, gains);
  }
  const __m256d gLo = _mm256_setr_pd(lanes[0], lanes[1], lanes[2], lanes[3]);
  const __m256d gHi = _mm256_setr_pd(lanes[4], lanes[5], lanes[6], lanes[7]);
  const __m256d scale = _mm256_set1_pd(1.0 / 32768.0);
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    const __m256d x0 = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), scale);
    const __m256d x1 = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), scale);
    const __m128 lo = MixDoubleSum(_mm_loadu_ps(d + i), x0, gLo);
    const __m128 hi = MixDoubleSum(_mm_loadu_ps(d + i + 4), x1, gHi);
    _mm256_storeu_ps(d + i, Join(lo, hi));
  }
  plain(d + i, s + i, LONG(n - i), channels, gains);
}

// The static pan, four frames per vector: each frame (l, r) times (ll, rr), plus the frame swapped,
// (r, l), times (rl, lr); the sums are those of the scalar rule with their terms exchanged, which
// changes nothing in IEEE addition. Any alignment.
QK_AVX2 void Avx2Pan(float* d, const float* s, size_t frames, const tQKENGINE_PAN2STEREO& m, bool add) {
  const __m256 straight = _mm256_setr_ps(m.ll, m.rr, m.ll, m.rr, m.ll, m.rr, m.ll, m.rr);
  const __m256 crossed = _mm256_setr_ps(m.rl, m.lr, m.rl, m.lr, m.rl, m.lr, m.rl, m.lr);
  auto pan = [&](const float* p) QK_AVX2 {
    const __m256 v = _mm256_loadu_ps(p);
    const __m256 swapped = _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm256_add_ps(_mm256_mul_ps(v, straight), _mm256_mul_ps(swapped, crossed));
  };
  size_t k = 0;
  if (add) {
    for (; frames - k >= 4; k += 4)
      _mm256_storeu_ps(d + 2 * k, _mm256_add_ps(_mm256_loadu_ps(d + 2 * k), pan(s + 2 * k)));
  } else {
    for (; frames - k >= 8; k += 8) {
      const __m256 a = pan(s + 2 * k), b = pan(s + 2 * k + 8);
      _mm256_storeu_ps(d + 2 * k, a);
      _mm256_storeu_ps(d + 2 * k + 8, b);
    }
    for (; frames - k >= 4; k += 4) _mm256_storeu_ps(d + 2 * k, pan(s + 2 * k));
  }
  for (; k < frames; ++k) PanFrame(d + 2 * k, s + 2 * k, m, add);
}

}  // namespace qkmix
