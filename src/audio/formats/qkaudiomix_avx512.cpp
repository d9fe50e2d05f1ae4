// AVX-512 forms of the single-float mix, of some other mix pairs and of the channel map: sixteen
// samples per step, any alignment. Each gives exactly the plain result; paths that need double
// lanes use the AVX2 forms. The static gain and pan have their own file (qkstaticpan_avx512.cpp).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "audio/formats/qkaudiomix_kernel.h"
#include "audio/formats/qkaudiomix_s16unity.h"
#include "audio/formats/qkimmintrin.h"

#define QK_AVX512 __attribute__((target("avx512f")))

namespace qkmix {

namespace {

// The single gains of sixteen consecutive samples that start at channel 0, for channel counts that
// divide 16 and gains under which single lanes give the plain rule (see Sse2MixF32F32). Built in
// registers from the caller's doubles: lanes written one by one and read back as a vector would
// wait on the store buffer at every call.
QK_AVX512 inline bool SingleLanes(DWORD channels, const double* gains, __m512* g) {
  switch (channels) {
    case 1:
    case 2: {
      __m128 f;
      if (!ExactSingleGains(channels, gains, &f)) return false;
      *g = channels == 1 ? _mm512_broadcastss_ps(f) : _mm512_castpd_ps(_mm512_broadcastsd_pd(_mm_castps_pd(f)));
      return true;
    }
    case 4: *g = _mm512_broadcast_f32x4(_mm256_cvtpd_ps(_mm256_loadu_pd(gains))); return true;
    case 8: *g = _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(_mm512_cvtpd_ps(_mm512_loadu_pd(gains))))); return true;
    case 16: {
      const __m256 lo = _mm512_cvtpd_ps(_mm512_loadu_pd(gains)), hi = _mm512_cvtpd_ps(_mm512_loadu_pd(gains + 8));
      *g = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(lo)), _mm256_castps_pd(hi), 1));
      return true;
    }
    default: return false;
  }
}

}  // namespace

// Single floats into single floats, for channel counts that divide 16 and gains under which single
// lanes give the plain rule; everything else goes to the AVX2 form. The last samples are one
// masked step (their lanes start at channel 0, as the count of samples before them is a multiple
// of 16); masked-off lanes are neither read nor written.
QK_AVX512 void Avx512MixF32F32(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  if (count <= 0 || channels == 0) return;
  if (dst == src) return;
  __m512 g;
  if (!SingleLanes(channels, gains, &g)) return Avx2MixF32F32(dst, src, count, channels, gains);
  auto* d = static_cast<float*>(dst);
  auto* s = static_cast<const float*>(src);
  const size_t n = size_t(count);
  size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m512 a = _mm512_add_ps(_mm512_loadu_ps(d + i), _mm512_mul_ps(_mm512_loadu_ps(s + i), g));
    const __m512 b = _mm512_add_ps(_mm512_loadu_ps(d + i + 16), _mm512_mul_ps(_mm512_loadu_ps(s + i + 16), g));
    _mm512_storeu_ps(d + i, a);
    _mm512_storeu_ps(d + i + 16, b);
  }
  for (; n - i >= 16; i += 16)
    _mm512_storeu_ps(d + i, _mm512_add_ps(_mm512_loadu_ps(d + i), _mm512_mul_ps(_mm512_loadu_ps(s + i), g)));
  if (i < n) {
    const __mmask16 m = __mmask16((1u << (n - i)) - 1);
    const __m512 r = _mm512_add_ps(_mm512_maskz_loadu_ps(m, d + i), _mm512_mul_ps(_mm512_maskz_loadu_ps(m, s + i), g));
    _mm512_mask_storeu_ps(d + i, m, r);
  }
}

// 32-bit integer words (32-bit samples, 24-bit values in 32-bit words) into single floats, rule F:
// the word widened to double and scaled by 2^-(N-1), times the gain, plus the widened destination,
// rounded once to single; eight samples per step in double lanes, each lane the plain rule's
// operations in its order (or, under gains that make the product exact, one fused multiply-add
// that rounds the same sum once). Channel counts that do not divide 8 go to the AVX2 form; the last
// samples (starting at channel 0) to the plain walk.
namespace {

// A gain whose product with any 32-bit integer word scaled by a power of two is exact in double:
// zero, or at most 22 significant bits (with the word's 31 they fit 53) and an exponent far from
// either end of the range. Then one fused multiply-add of the word, the gain times the scale and
// the widened destination rounds once what the plain rule rounds once (its product is exact).
bool ShortGain(double g) {
  uint64_t b;
  std::memcpy(&b, &g, 8);
  const unsigned e = unsigned(b >> 52) & 0x7FF;
  return (b << 1) == 0 || (e >= 128 && e <= 1900 && (b & 0x7FFFFFFFu) == 0);
}

// The gains of eight consecutive samples that start at channel 0, for 1, 2, 4 or 8 channels, read
// from the caller's array.
QK_AVX512 inline __m512d LanesOfEight(DWORD channels, const double* gains) {
  switch (channels) {
    case 1: return _mm512_set1_pd(gains[0]);
    case 2: return _mm512_broadcast_f64x4(_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(gains)));
    case 4: return _mm512_broadcast_f64x4(_mm256_loadu_pd(gains));
    default: return _mm512_loadu_pd(gains);
  }
}

// Eight single floats of the destination per step, two steps per round; returns the samples done.
template <class Step>
QK_AVX512 inline size_t EightsF32(float* d, size_t n, const Step& step) {
  size_t i = 0;
  for (; n - i >= 16; i += 16) {
    const __m256 a = step(i), b = step(i + 8);
    _mm256_storeu_ps(d + i, a);
    _mm256_storeu_ps(d + i + 8, b);
  }
  for (; n - i >= 8; i += 8) _mm256_storeu_ps(d + i, step(i));
  return i;
}

template <int ST>
QK_AVX512 inline void MixF32I32(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  constexpr int di = MixTypeIndex(QKSAMPLETYPE_F32), si = MixTypeIndex(ST);
  if (count <= 0 || channels == 0) return;
  if (channels > 8 || (channels & (channels - 1)) != 0) return Avx2MixKernel(di, si)(dst, src, count, channels, gains);
  const __m512d g = LanesOfEight(channels, gains);
  auto* d = static_cast<float*>(dst);
  auto* s = static_cast<const int32_t*>(src);
  const __m512d scale = _mm512_set1_pd(qkac::kInScale<Fmt<ST>::kBits>);
  const size_t n = size_t(count);
  size_t i = 0;
  bool fused = true;
  for (DWORD c = 0; c < channels; ++c) fused = fused && ShortGain(gains[c]);
  if (fused) {
    const __m512d f = _mm512_mul_pd(g, scale);  // exact: a power of two times a gain far from the ends
    auto step = [&](size_t at) QK_AVX512 {
      const __m512d v = _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at)));
      return _mm512_cvtpd_ps(_mm512_fmadd_pd(v, f, _mm512_cvtps_pd(_mm256_loadu_ps(d + at))));
    };
    i = EightsF32(d, n, step);
  } else {
    auto step = [&](size_t at) QK_AVX512 {
      const __m512d x = _mm512_mul_pd(_mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at))), scale);
      const __m512d w = _mm512_cvtps_pd(_mm256_loadu_ps(d + at));
      return _mm512_cvtpd_ps(_mm512_add_pd(w, _mm512_mul_pd(x, g)));
    };
    i = EightsF32(d, n, step);
  }
  MixBuffer<RuleF, QKSAMPLETYPE_F32, ST, false>(d + i, s + i, LONG(n - i), channels, gains);
}
}  // namespace

QK_AVX512 void Avx512MixF32S32(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  MixF32I32<QKSAMPLETYPE_S32>(dst, src, count, channels, gains);
}
QK_AVX512 void Avx512MixF32S24In32(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  MixF32I32<QKSAMPLETYPE_S24IN32>(dst, src, count, channels, gains);
}

// 16-bit samples into 16-bit samples: unity gains by the shared front; under finite gains that are
// not all exact 16-bit factors (the AVX2 form's single-lane path takes those), and that reorder
// exactly (ReorderableGain; the AVX2 form sends others to the plain walk), rule R sixteen samples
// per step.
// The contribution v g (the plain (v 2^-15 g) 2^15, see ContributionOfInts in the AVX2 forms) is
// formed in double lanes, clamped, and rounded to an integer by the plain rule's add of 1.5 x 2^52;
// it then fits 16 bits and a saturating add finishes. Channel counts that do not divide 8 go to the
// AVX2 form; the last samples (from channel 0) to the plain walk.
namespace {
__attribute__((noinline)) QK_AVX512 void MixS16S16Gains(void* dst, const void* src, LONG count, DWORD channels,
                                                        const double* gains) {
  constexpr int si = MixTypeIndex(QKSAMPLETYPE_S16);
  const QkAudioMixFn avx2 = Avx2MixKernel(si, si);
  if (count <= 0 || channels == 0 || channels > 8 || (channels & (channels - 1)) != 0)
    return avx2(dst, src, count, channels, gains);
  bool finite = true, exact = true;
  for (DWORD c = 0; c < channels; ++c) {
    float factor;
    finite = finite && std::isfinite(gains[c]) && ReorderableGain(gains[c]);
    exact = exact && ExactS16Factor(gains[c], &factor);
  }
  if (!finite || exact) return avx2(dst, src, count, channels, gains);
  if (dst == src) return;
  const __m512d g = LanesOfEight(channels, gains);
  auto* d = static_cast<int16_t*>(dst);
  auto* s = static_cast<const int16_t*>(src);
  const __m512d lo = _mm512_set1_pd(-32768.0), hi = _mm512_set1_pd(32767.0), magic = _mm512_set1_pd(6755399441055744.0);
  auto contribution = [&](__m256i v) QK_AVX512 {
    const __m512d y = _mm512_min_pd(hi, _mm512_max_pd(lo, _mm512_mul_pd(_mm512_cvtepi32_pd(v), g)));
    // The add of 1.5 x 2^52 rounds the positive sum in the current mode, as the plain rule does
    // (toward zero on that sum is downward on y); taking it off again is exact.
    return _mm512_cvttpd_epi32(_mm512_sub_pd(_mm512_add_pd(y, magic), magic));
  };
  const size_t n = size_t(count);
  size_t i = 0;
  for (; n - i >= 16; i += 16) {
    const __m512i v = _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
    const __m512i k = _mm512_inserti64x4(_mm512_castsi256_si512(contribution(_mm512_castsi512_si256(v))),
                                         contribution(_mm512_extracti64x4_epi64(v, 1)), 1);
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_adds_epi16(w, _mm512_cvtsepi32_epi16(k)));
  }
  MixBuffer<RuleR, QKSAMPLETYPE_S16, QKSAMPLETYPE_S16, false>(d + i, s + i, LONG(n - i), channels, gains);
}
}  // namespace

// The unity front as the AVX2 form's (qkaudiomix_s16unity.h), with the gains compared in one
// masked step (lanes past the channel count are not read).
QK_AVX512 void Avx512MixS16S16(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  if (UnityShapeS16(count, channels)) {
    const __m512d one = _mm512_set1_pd(1.0);
    const __mmask8 lanes = __mmask8(channels >= 8 ? 0xFF : (1u << channels) - 1);
    __mmask8 off = _mm512_mask_cmp_pd_mask(lanes, _mm512_maskz_loadu_pd(lanes, gains), one, _CMP_NEQ_UQ);
    if (channels == 16) off |= _mm512_cmp_pd_mask(_mm512_loadu_pd(gains + 8), one, _CMP_NEQ_UQ);
    if (off == 0) return AddS16Unity(dst, src, count);
  }
  MixS16S16Gains(dst, src, count, channels, gains);
}

// Into doubles, rule D: the source's normalised value (a float widened, an integer word widened and
// scaled by 2^-(N-1), both exact) times the gain, added to the destination; eight samples per step,
// each lane the plain rule's two operations in its order. Channel counts that do not divide 8 go to
// the AVX2 form; the last samples (from channel 0) to the plain walk.
namespace {

template <int ST>
QK_AVX512 inline __m512d EightX(const void* src, size_t at) {
  if constexpr (ST == QKSAMPLETYPE_F64) {
    return _mm512_loadu_pd(static_cast<const double*>(src) + at);
  } else if constexpr (ST == QKSAMPLETYPE_F32) {
    return _mm512_cvtps_pd(_mm256_loadu_ps(static_cast<const float*>(src) + at));
  } else {
    __m256i v;
    if constexpr (ST == QKSAMPLETYPE_S16)
      v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const int16_t*>(src) + at)));
    else
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const int32_t*>(src) + at));
    return _mm512_mul_pd(_mm512_cvtepi32_pd(v), _mm512_set1_pd(qkac::kInScale<Fmt<ST>::kBits>));
  }
}

template <int ST>
QK_AVX512 inline void MixF64(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  constexpr int di = MixTypeIndex(QKSAMPLETYPE_F64), si = MixTypeIndex(ST);
  if (count <= 0 || channels == 0) return;
  if constexpr (ST == QKSAMPLETYPE_F64) {
    if (dst == src) return;
  }
  if (channels > 8 || (channels & (channels - 1)) != 0) return Avx2MixKernel(di, si)(dst, src, count, channels, gains);
  const __m512d g = LanesOfEight(channels, gains);
  auto* d = static_cast<double*>(dst);
  const size_t n = size_t(count);
  size_t i = 0;
  for (; n - i >= 16; i += 16) {
    const __m512d a = _mm512_add_pd(_mm512_loadu_pd(d + i), _mm512_mul_pd(EightX<ST>(src, i), g));
    const __m512d b = _mm512_add_pd(_mm512_loadu_pd(d + i + 8), _mm512_mul_pd(EightX<ST>(src, i + 8), g));
    _mm512_storeu_pd(d + i, a);
    _mm512_storeu_pd(d + i + 8, b);
  }
  for (; n - i >= 8; i += 8)
    _mm512_storeu_pd(d + i, _mm512_add_pd(_mm512_loadu_pd(d + i), _mm512_mul_pd(EightX<ST>(src, i), g)));
  MixBuffer<RuleD, QKSAMPLETYPE_F64, ST, false>(d + i, static_cast<const BYTE*>(src) + i * Fmt<ST>::kBytes,
                                                LONG(n - i), channels, gains);
}

}  // namespace

QK_AVX512 void Avx512MixF64F64(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  MixF64<QKSAMPLETYPE_F64>(dst, src, count, channels, gains);
}
QK_AVX512 void Avx512MixF64F32(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  MixF64<QKSAMPLETYPE_F32>(dst, src, count, channels, gains);
}
QK_AVX512 void Avx512MixF64S16(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  MixF64<QKSAMPLETYPE_S16>(dst, src, count, channels, gains);
}
QK_AVX512 void Avx512MixF64S32(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  MixF64<QKSAMPLETYPE_S32>(dst, src, count, channels, gains);
}
QK_AVX512 void Avx512MixF64S24In32(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  MixF64<QKSAMPLETYPE_S24IN32>(dst, src, count, channels, gains);
}

// ---- the channel map into single floats ----------------------------------------------------------

namespace {

// A run of m neighbouring channels in frames of d channels (d at most 8, m dividing d): 16 / m
// frames, one vector of a source that holds the run only, span d / m vectors of the destination.
// For each lane from the run's first sample on, the source lane it takes, or 0xFF where no routed
// sample lies; 16 lanes of 0xFF in front, so that a run starting o lanes into a 64-byte line reads
// its lanes from o places before. For runs of at most 3 vectors, also a bit for each of those
// lanes that holds a routed sample: moved up o places, the step's masks.
struct RunLanes {
  uint64_t routed;
  uint8_t vectors;  // 0: no such run
  uint8_t from[16 + 128];
};
constexpr RunLanes MakeRunLanes(int d, int m) {
  RunLanes r{};
  for (uint8_t& b : r.from) b = 0xFF;
  if (d % m != 0) return r;
  r.vectors = uint8_t(d / m);
  for (int q = 0; q < 16 * (d / m); ++q) {
    if (q % d >= m) continue;
    r.from[16 + q] = uint8_t(q / d * m + q % d);
    if (d / m <= 3) r.routed |= uint64_t{1} << q;
  }
  return r;
}
template <size_t... D>
constexpr std::array<std::array<RunLanes, 3>, 8> RunLanesTable(std::index_sequence<D...>) {
  return {std::array<RunLanes, 3>{MakeRunLanes(int(D) + 1, 1), MakeRunLanes(int(D) + 1, 2),
                                  MakeRunLanes(int(D) + 1, 4)}...};
}
// [destination channels - 1][m / 2].
constexpr std::array<std::array<RunLanes, 3>, 8> kRunLanes = RunLanesTable(std::make_index_sequence<8>());

// Sixteen 16-bit samples as single floats.
QK_AVX512 inline __m512 SixteenS16(const void* p) {
  return _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm256_loadu_si256(static_cast<const __m256i*>(p))));
}

// The sixteen scaled source samples of a step from q on (products: the gain first for floats, as
// the plain rule has it).
template <int ST>
QK_AVX512 inline __m512 StepSource(const BYTE* q, __m512 f) {
  if constexpr (ST == QKSAMPLETYPE_S16)
    return _mm512_mul_ps(SixteenS16(q), f);
  else
    return _mm512_mul_ps(f, _mm512_loadu_ps(q));
}

// Full steps of the run into single floats over V (1 to 3) destination vectors per step from
// `line` on, the source from s on: lanes and masks in registers, f the step's factors.
// Returns the frames done.
template <int ST, size_t V, size_t Per>
QK_AVX512 inline size_t RoutedSteps(float* line, size_t dstep, const BYTE* s, const uint8_t* from, uint64_t routed,
                                    size_t n, __m512 f) {
  const __m512i i0 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
  __m512i i1 = i0, i2 = i0;
  if constexpr (V > 1) i1 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16)));
  if constexpr (V > 2) i2 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32)));
  register __mmask16 m0 asm("k5") = __mmask16(routed), m1 asm("k6") = __mmask16(routed >> 16),
                     m2 asm("k7") = __mmask16(routed >> 32);
  const size_t steps = n / Per, stride = Per * dstep;
  float* const end = line + steps * stride;
  for (float* p = line; p != end; p += stride, s += 16 * Fmt<ST>::kBytes) {
    // Keeps the masks in mask registers from step to step.
    asm("" : "+Yk"(m0), "+Yk"(m1), "+Yk"(m2));
    const __m512 x = StepSource<ST>(s, f);
    _mm512_mask_storeu_ps(p, m0, _mm512_add_ps(_mm512_maskz_loadu_ps(m0, p), _mm512_permutexvar_ps(i0, x)));
    if constexpr (V > 1)
      _mm512_mask_storeu_ps(p + 16, m1, _mm512_add_ps(_mm512_maskz_loadu_ps(m1, p + 16), _mm512_permutexvar_ps(i1, x)));
    if constexpr (V > 2)
      _mm512_mask_storeu_ps(p + 32, m2, _mm512_add_ps(_mm512_maskz_loadu_ps(m2, p + 32), _mm512_permutexvar_ps(i2, x)));
  }
  return steps * Per;
}

// The single factors of four lanes of a step of Avx512RoutesF32 (lane i takes gain i mod M; each
// further four lanes the same): for 16-bit sources g 2^-15 when that is an exact 16-bit factor
// (see ExactS16Factor), NaN lanes when a gain has none; for float sources the gain rounded to
// single. Four lanes travel between the functions below: a 64-byte vector passed to or from a call
// would have the caller realign its stack.
template <int ST, size_t M>
QK_AVX512 inline __m128 RouteFactors(const double* gains) {
  float g[M];
  for (size_t j = 0; j < M; ++j) {
    if constexpr (ST == QKSAMPLETYPE_S16) {
      if (!ExactS16Factor(gains[j], &g[j])) return _mm_set1_ps(__builtin_nanf(""));
    } else {
      g[j] = static_cast<float>(gains[j]);
    }
  }
  if constexpr (M == 1)
    return _mm_set1_ps(g[0]);
  else if constexpr (M == 2)
    return _mm_setr_ps(g[0], g[1], g[0], g[1]);
  else
    return _mm_setr_ps(g[0], g[1], g[2], g[3]);
}

// The last frames (fewer than a step) of Avx512RoutesF32 from the run's first sample q of the
// first of them on: one step with the lanes past them masked off too. Out of line, so that the
// steps keep a frame without a stack buffer. Returns total.
template <int ST, size_t M>
__attribute__((noinline)) QK_AVX512 LONG RoutedLast(float* q, size_t dstep, const BYTE* s, __m128 f4, size_t frames,
                                                    LONG total) {
  constexpr size_t sb = Fmt<ST>::kBytes;
  const size_t o = (reinterpret_cast<uintptr_t>(q) & 63) >> 2;
  float* p = q - o;
  const RunLanes& lanes = kRunLanes[dstep - 1][M >> 1];
  const uint8_t* from = lanes.from + 16 - o;
  const __m512 f = _mm512_broadcast_f32x4(f4);
  const size_t samples = frames * M, limit = o + frames * dstep;
  __m512 x;
  if constexpr (ST == QKSAMPLETYPE_S16) {
    int16_t t[16] = {};
    std::memcpy(t, s, samples * sb);
    x = _mm512_mul_ps(SixteenS16(t), f);
  } else {
    x = _mm512_mul_ps(f, _mm512_maskz_loadu_ps(__mmask16((1u << samples) - 1), s));
  }
  for (size_t j = 0; j < lanes.vectors && 16 * j < limit; ++j) {
    const size_t below = limit - 16 * j;
    const __m512i index = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * j)));
    const __mmask16 m = _mm512_mask_cmplt_epu32_mask(__mmask16(below >= 16 ? 0xFFFFu : (1u << below) - 1), index,
                                                     _mm512_set1_epi32(16));
    _mm512_mask_storeu_ps(p + 16 * j, m,
                          _mm512_add_ps(_mm512_maskz_loadu_ps(m, p + 16 * j), _mm512_permutexvar_ps(index, x)));
  }
  return total;
}

// Every frame through the AVX2 form, and what it leaves by the plain walk.
template <int ST, size_t M>
__attribute__((noinline)) LONG ViaAvx2(float* d, size_t dstep, const BYTE* s, size_t sstep, const double* gains,
                                       LONG frames) {
  const LONG done = kAvx2RoutesF32[M >> 1][size_t(MixTypeIndex(ST))](d, dstep, s, sstep, gains, frames);
  if (done < frames) RunTail<ST, M>(d, dstep, s, sstep, gains, done, frames);
  return frames;
}

// The steps of a run that Avx512RoutesF32 takes, under the factors f4. Calls only in tail position:
// a call that returns to a function holding 64-byte vectors has it realign its stack.
template <int ST, size_t M>
QK_AVX512 inline LONG RoutedRun(float* d, size_t dstep, const BYTE* s, __m128 f4, LONG frames) {
  constexpr size_t per = 16 / M;
  const size_t o = (reinterpret_cast<uintptr_t>(d) & 63) >> 2;
  const RunLanes& lanes = kRunLanes[dstep - 1][M >> 1];
  const uint8_t* from = lanes.from + 16 - o;
  const uint64_t routed = lanes.routed << o;
  const __m512 f = _mm512_broadcast_f32x4(f4);
  float* line = d - o;
  const size_t n = size_t(frames), vectors = lanes.vectors;
  const size_t k = vectors == 1   ? RoutedSteps<ST, 1, per>(line, dstep, s, from, routed, n, f)
                   : vectors == 2 ? RoutedSteps<ST, 2, per>(line, dstep, s, from, routed, n, f)
                                  : RoutedSteps<ST, 3, per>(line, dstep, s, from, routed, n, f);
  if (k < n) return RoutedLast<ST, M>(d + k * dstep, dstep, s + k * M * Fmt<ST>::kBytes, f4, n - k, frames);
  return frames;
}

// A run under gains other than unity from 16-bit samples.
template <int ST, size_t M>
__attribute__((noinline)) QK_AVX512 LONG RoutedRunGains(float* d, size_t dstep, const BYTE* s, size_t sstep,
                                                        const double* gains, LONG frames) {
  const __m128 f4 = RouteFactors<ST, M>(gains);
  const float f0 = _mm_cvtss_f32(f4);
  if (f0 != f0) return ViaAvx2<ST, M>(d, dstep, s, sstep, gains, frames);  // no exact factors
  return RoutedRun<ST, M>(d, dstep, s, f4, frames);
}

// 16-bit sources under exact 16-bit factors (the product then exact in single, see
// ExactS16Factor: rule P in single lanes) and single-float sources (rule Q, in single throughout):
// sixteen source samples per step, each 64-byte line of the destination a masked read, add and
// write of its routed lanes only; runs of m channels in frames of d channels where d / m is 1, 2
// or 3 (the masks then stay in registers). Masked operations that straddle two lines are slow: the
// run must start where the lines put it at most d - m lanes into a frame, as it does in a frame
// that starts a line. The last frames are one more step with the lanes past them masked off too.
// Other destinations, sources that hold more than the run, other gains and other placements take
// the AVX2 form, and so do destinations from kRouteWalkBytes on (a masked write into a line that
// is not in the first caches costs more than the frame-by-frame walk saves).
constexpr size_t kRouteWalkBytes = size_t{1} << 20;
template <int ST, size_t M>
QK_AVX512 LONG Avx512RoutesF32(float* d, size_t dstep, const BYTE* s, size_t sstep, const double* gains,
                               LONG frames) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(d);
  const size_t o = (at & 63) >> 2;  // lanes into its line
  if (dstep - 1 >= 8 || sstep != M * Fmt<ST>::kBytes || (at & 3) != 0 || o + M > dstep || frames <= 0 ||
      size_t(frames) * dstep * sizeof(float) >= kRouteWalkBytes || kRunLanes[dstep - 1][M >> 1].vectors - 1u >= 3)
    return ViaAvx2<ST, M>(d, dstep, s, sstep, gains, frames);
  if constexpr (ST == QKSAMPLETYPE_S16) {
    bool unity = gains[0] == 1.0;
    for (size_t j = 1; j < M; ++j) unity = unity && gains[j] == 1.0;
    if (!unity) return RoutedRunGains<ST, M>(d, dstep, s, sstep, gains, frames);
    return RoutedRun<ST, M>(d, dstep, s, _mm_set1_ps(1.0f / 32768.0f), frames);
  } else {
    return RoutedRun<ST, M>(d, dstep, s, RouteFactors<ST, M>(gains), frames);
  }
}

template <int ST, size_t M>
constexpr RoutesF32Fn Avx512RoutesF32Entry() {
  if constexpr (ST == QKSAMPLETYPE_S16 || ST == QKSAMPLETYPE_F32)
    return &Avx512RoutesF32<ST, M>;
  else
    return &ViaAvx2<ST, M>;
}
template <size_t M, size_t... I>
constexpr std::array<RoutesF32Fn, 8> Avx512RoutesF32Row(std::index_sequence<I...>) {
  return {Avx512RoutesF32Entry<kMixTypes[I], M>()...};
}

}  // namespace

const std::array<std::array<RoutesF32Fn, 8>, 3> kAvx512RoutesF32 = {
    Avx512RoutesF32Row<1>(std::make_index_sequence<8>()), Avx512RoutesF32Row<2>(std::make_index_sequence<8>()),
    Avx512RoutesF32Row<4>(std::make_index_sequence<8>())};

}  // namespace qkmix

#undef QK_AVX512
