// SSE2 mix kernels into single floats. Each gives exactly the plain kernel's result: products and
// sums are formed in the precision the plain rule forms them in, lane by lane.
#include <emmintrin.h>

#include "audio/formats/qkaudiomix_kernel.h"

namespace qkmix {

namespace {

// The gains of four consecutive samples that start at channel 0, for channel counts that divide 4.
bool MixSseLaneGains(DWORD channels, const double* gains, double lanes[4]) {
  if (channels != 1 && channels != 2 && channels != 4) return false;
  FillLanes(lanes, 4, channels, gains);
  return true;
}

// d + s x g in single precision (rule Q, and rule P where the gains are exact in single).
inline __m128 MixSseMixSingle(__m128 d, __m128 s, __m128 g) { return _mm_add_ps(d, _mm_mul_ps(s, g)); }

// Rule P: the product in double, rounded to single, added in single.
inline __m128 MixSseMixRoundedProduct(__m128 d, __m128 s, __m128d gLo, __m128d gHi) {
  const __m128d lo = _mm_mul_pd(_mm_cvtps_pd(s), gLo);
  const __m128d hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(s, s)), gHi);
  return _mm_add_ps(d, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
}

// Rule F: the destination widened, plus the product in double, rounded once to single.
inline __m128 MixSseMixDoubleSum(__m128 d, __m128d xLo, __m128d xHi, __m128d gLo, __m128d gHi) {
  const __m128d lo = _mm_add_pd(_mm_cvtps_pd(d), _mm_mul_pd(xLo, gLo));
  const __m128d hi = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(d, d)), _mm_mul_pd(xHi, gHi));
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

}  // namespace

// Single floats into single floats. Buffers that are not both 16-byte aligned, and channel counts
// other than 1, 2 and 4, go to the plain kernel for the whole call. Groups of four samples (two
// stereo frames) take four lanes; the last one to three samples go one by one.
void Sse2MixF32F32(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  if (count <= 0 || channels == 0) return;
  double lanes[4];
  if (((reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src)) & 15) ||
      !MixSseLaneGains(channels, gains, lanes))
    return MixF32F32(dst, src, count, channels, gains);
  if (dst == src) return;
  auto* d = static_cast<float*>(dst);
  auto* s = static_cast<const float*>(src);
  const size_t n = size_t(count), groups = n / 4;
  size_t i = 0;
  // Rule Q throughout above two channels; below, rule P, which single lanes give for exact gains.
  const bool single = channels > 2 || (ExactInSingle(lanes[0]) && ExactInSingle(lanes[1]));
  if (single) {
    const __m128 g = _mm_setr_ps(float(lanes[0]), float(lanes[1]), float(lanes[2]), float(lanes[3]));
    for (; i + 8 <= groups * 4; i += 8) {
      const __m128 a = MixSseMixSingle(_mm_load_ps(d + i), _mm_load_ps(s + i), g);
      const __m128 b = MixSseMixSingle(_mm_load_ps(d + i + 4), _mm_load_ps(s + i + 4), g);
      _mm_store_ps(d + i, a);
      _mm_store_ps(d + i + 4, b);
    }
    for (; i < groups * 4; i += 4) _mm_store_ps(d + i, MixSseMixSingle(_mm_load_ps(d + i), _mm_load_ps(s + i), g));
  } else {
    const __m128d gLo = _mm_setr_pd(lanes[0], lanes[1]), gHi = _mm_setr_pd(lanes[2], lanes[3]);
    for (; i < groups * 4; i += 4)
      _mm_store_ps(d + i, MixSseMixRoundedProduct(_mm_load_ps(d + i), _mm_load_ps(s + i), gLo, gHi));
  }
  // The rest starts at channel 0 (i is a multiple of 4, which the channel count divides).
  MixF32F32(d + i, s + i, LONG(n - i), channels, gains);
}

// 16-bit samples into single floats, rule F: the sample times 2^-15, times the gain, plus the
// widened destination, all in double, rounded once. Any alignment; channel counts other than 1, 2
// and 4 go to the plain kernel.
void Sse2MixF32S16(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  constexpr auto plain = &MixBuffer<RuleF, QKSAMPLETYPE_F32, QKSAMPLETYPE_S16, false>;
  if (count <= 0 || channels == 0) return;
  double lanes[4];
  if (!MixSseLaneGains(channels, gains, lanes)) return plain(dst, src, count, channels, gains);
  auto* d = static_cast<float*>(dst);
  auto* s = static_cast<const int16_t*>(src);
  const size_t n = size_t(count);
  size_t i = 0;
  float f[4];
  if (ExactS16Factor(lanes[0], &f[0]) && ExactS16Factor(lanes[1], &f[1]) && ExactS16Factor(lanes[2], &f[2]) &&
      ExactS16Factor(lanes[3], &f[3])) {
    // Products exact in single: the whole rule in single precision.
    const __m128 factor = _mm_loadu_ps(f);
    for (; i + 8 <= n; i += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      const __m128 lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
      const __m128 hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16));
      _mm_storeu_ps(d + i, MixSseMixSingle(_mm_loadu_ps(d + i), lo, factor));
      _mm_storeu_ps(d + i + 4, MixSseMixSingle(_mm_loadu_ps(d + i + 4), hi, factor));
    }
    return plain(d + i, s + i, LONG(n - i), channels, gains);
  }
  const __m128d gLo = _mm_setr_pd(lanes[0], lanes[1]), gHi = _mm_setr_pd(lanes[2], lanes[3]);
  const __m128d scale = _mm_set1_pd(1.0 / 32768.0);
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
    const __m128d x0 = _mm_mul_pd(_mm_cvtepi32_pd(lo), scale);
    const __m128d x1 = _mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(lo, 8)), scale);
    const __m128d x2 = _mm_mul_pd(_mm_cvtepi32_pd(hi), scale);
    const __m128d x3 = _mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(hi, 8)), scale);
    _mm_storeu_ps(d + i, MixSseMixDoubleSum(_mm_loadu_ps(d + i), x0, x1, gLo, gHi));
    _mm_storeu_ps(d + i + 4, MixSseMixDoubleSum(_mm_loadu_ps(d + i + 4), x2, x3, gLo, gHi));
  }
  plain(d + i, s + i, LONG(n - i), channels, gains);
}

}  // namespace qkmix
