// AVX2 mix kernels into single floats: eight samples per step, any alignment. Each gives exactly
// the plain kernel's result (see the SSE2 forms for how each rule maps onto lanes).
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "audio/formats/qkaudiomix_kernel.h"
#include "audio/formats/qkaudiomix_s16unity.h"
#include "audio/formats/qkimmintrin.h"

#define QK_AVX2 __attribute__((target("avx2")))

namespace qkmix {

namespace {

// The gains of eight consecutive samples that start at channel 0, for channel counts that divide 8.
bool LaneGains(DWORD channels, const double* gains, double lanes[8]) {
  if (channels != 1 && channels != 2 && channels != 4 && channels != 8) return false;
  FillLanes(lanes, 8, channels, gains);
  return true;
}

// The gains of four samples that start at channel 0, for 1, 2 or 4 channels (the first four of 8), read straight from
// the caller's array.
QK_AVX2 inline __m256d FourGains(DWORD channels, const double* gains) {
  if (channels == 1) return _mm256_broadcast_sd(gains);
  if (channels == 2) return _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(gains));
  return _mm256_loadu_pd(gains);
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

namespace {

// The single gains of eight consecutive samples that start at channel 0, for channel counts that
// divide 8 and gains under which single lanes give the plain rule: rule Q above two channels, rule
// P below for gains exact in single. Built in registers from the caller's doubles (lanes written one
// by one and read back as a vector would wait on the store buffer at every call).
QK_AVX2 inline bool SingleLanes8(DWORD channels, const double* gains, __m256* g) {
  switch (channels) {
    case 1:
    case 2: {
      __m128 f;
      if (!ExactSingleGains(channels, gains, &f)) return false;
      *g = channels == 1 ? _mm256_broadcastss_ps(f) : _mm256_castpd_ps(_mm256_broadcastsd_pd(_mm_castps_pd(f)));
      return true;
    }
    case 4: {
      const __m128 f = _mm256_cvtpd_ps(_mm256_loadu_pd(gains));
      *g = _mm256_set_m128(f, f);
      return true;
    }
    case 8: *g = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_loadu_pd(gains + 4)), _mm256_cvtpd_ps(_mm256_loadu_pd(gains))); return true;
    default: return false;
  }
}

}  // namespace

// Single floats into single floats; channel counts that do not divide 8 go to the plain kernel.
QK_AVX2 void Avx2MixF32F32(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  if (count <= 0 || channels == 0) return;
  if (dst == src) return;
  auto* d = static_cast<float*>(dst);
  auto* s = static_cast<const float*>(src);
  const size_t n = size_t(count);
  size_t i = 0;
  __m256 g;
  if (SingleLanes8(channels, gains, &g)) {
    for (; n - i >= 32; i += 32) {
      const __m256 a = MixSingle(_mm256_loadu_ps(d + i), _mm256_loadu_ps(s + i), g);
      const __m256 b = MixSingle(_mm256_loadu_ps(d + i + 8), _mm256_loadu_ps(s + i + 8), g);
      const __m256 c = MixSingle(_mm256_loadu_ps(d + i + 16), _mm256_loadu_ps(s + i + 16), g);
      const __m256 e = MixSingle(_mm256_loadu_ps(d + i + 24), _mm256_loadu_ps(s + i + 24), g);
      _mm256_storeu_ps(d + i, a);
      _mm256_storeu_ps(d + i + 8, b);
      _mm256_storeu_ps(d + i + 16, c);
      _mm256_storeu_ps(d + i + 24, e);
    }
    for (; n - i >= 8; i += 8) _mm256_storeu_ps(d + i, MixSingle(_mm256_loadu_ps(d + i), _mm256_loadu_ps(s + i), g));
    if (i == n) return;
  } else {
    // One or two channels under a gain not exact in single (or other channel counts).
    double lanes[8];
    if (!LaneGains(channels, gains, lanes)) return MixF32F32(dst, src, count, channels, gains);
    const __m256d gLo = _mm256_setr_pd(lanes[0], lanes[1], lanes[2], lanes[3]);
    const __m256d gHi = _mm256_setr_pd(lanes[4], lanes[5], lanes[6], lanes[7]);
    for (; n - i >= 8; i += 8)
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
  // The gains of the eight lanes, read from the caller's array (lanes written one by one and read
  // back as a vector would wait on the store buffer).
  const __m256d gLo = FourGains(channels, gains);
  const __m256d gHi = channels == 8 ? _mm256_loadu_pd(gains + 4) : gLo;
  bool single = true;
  for (int k = 0; k < 8; ++k) {
    float f;
    single = single && ExactS16Factor(lanes[k], &f);
  }
  if (single) {
    // Products exact in single: the whole rule in single precision. The factor g x 2^-15 is exact
    // and normal in single, so the single product of the rounded gain and 2^-15 is it.
    const __m256 factor =
        _mm256_mul_ps(_mm256_set_m128(_mm256_cvtpd_ps(gHi), _mm256_cvtpd_ps(gLo)), _mm256_set1_ps(1.0f / 32768.0f));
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
  // (ll, rr) and (rl, lr) repeated, from the record as one vector (ll, rr, lr, rl).
  const __m128 mv = _mm_loadu_ps(&m.ll);
  const __m256 straight = _mm256_castpd_ps(_mm256_broadcastsd_pd(_mm_castps_pd(mv)));
  const __m256 crossed =
      _mm256_castpd_ps(_mm256_broadcastsd_pd(_mm_castps_pd(_mm_shuffle_ps(mv, mv, _MM_SHUFFLE(2, 3, 2, 3)))));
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

// ---- every other pair: four samples per step in double lanes ------------------------------------
// The source is normalised exactly as the plain walk does it (the integer widened to double and
// scaled by a power of two), and each rule forms its products, sums, clamps and roundings in the
// same precision and order, lane by lane.

namespace {

constexpr double kRoundMagic = 6755399441055744.0;  // 1.5 x 2^52, as qkac::RoundClamp adds it

QK_AVX2 inline __m128i Load32(const BYTE* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
QK_AVX2 inline __m128i Load64(const BYTE* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
QK_AVX2 inline __m128i Load128(const BYTE* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Four packed 24-bit samples (12 bytes) as 32-bit integers.
QK_AVX2 inline __m128i LoadPacked24(const BYTE* p) {
  __m128i v = _mm_setzero_si128();
  std::memcpy(&v, p, 12);
  const __m128i up = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
  return _mm_srai_epi32(_mm_shuffle_epi8(v, up), 8);
}
QK_AVX2 inline void StorePacked24(BYTE* p, __m128i v) {
  const __m128i down = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m128i b = _mm_shuffle_epi8(v, down);
  std::memcpy(p, &b, 12);
}

// The raw integer values of four samples of an integer type.
template <int T>
QK_AVX2 inline __m128i LoadInts(const BYTE* p) {
  if constexpr (T == QKSAMPLETYPE_U8)
    return _mm_cvtepi8_epi32(_mm_xor_si128(Load32(p), _mm_set1_epi8(char(0x80))));
  else if constexpr (T == QKSAMPLETYPE_S8)
    return _mm_cvtepi8_epi32(Load32(p));
  else if constexpr (T == QKSAMPLETYPE_S16)
    return _mm_cvtepi16_epi32(Load64(p));
  else if constexpr (T == QKSAMPLETYPE_S24)
    return LoadPacked24(p);
  else
    return Load128(p);
}

// Four normalised source values.
template <int ST>
QK_AVX2 inline __m256d LoadX(const BYTE* p) {
  if constexpr (ST == QKSAMPLETYPE_F64)
    return _mm256_loadu_pd(reinterpret_cast<const double*>(p));
  else if constexpr (ST == QKSAMPLETYPE_F32)
    return _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(p)));
  else
    return _mm256_mul_pd(_mm256_cvtepi32_pd(LoadInts<ST>(p)), _mm256_set1_pd(qkac::kInScale<Fmt<ST>::kBits>));
}

// qkac::RoundClamp of four lanes: x scaled to the N-bit range, clamped (a NaN passes), rounded to
// even; the low 32 bits of each result.
template <int Bits>
QK_AVX2 inline __m128i RoundClampScaled4(__m256d y) {
  constexpr double kScale = static_cast<double>(int64_t{1} << (Bits - 1));
  y = _mm256_max_pd(_mm256_set1_pd(-kScale), y);  // the second operand wins for a NaN, as y < lo is false
  y = _mm256_min_pd(_mm256_set1_pd(kScale - 1.0), y);
  const __m256i t = _mm256_castpd_si256(_mm256_add_pd(y, _mm256_set1_pd(kRoundMagic)));
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(t, _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0)));
}
template <int Bits>
QK_AVX2 inline __m128i RoundClamp4(__m256d x) {
  return RoundClampScaled4<Bits>(_mm256_mul_pd(x, _mm256_set1_pd(static_cast<double>(int64_t{1} << (Bits - 1)))));
}

// Rule R from an integer source, in destination units: the plain (v 2^-(S-1) g) 2^(D-1) for an
// S-bit source and a D-bit destination is (v g) 2^(D-S), as scaling by a power of two commutes
// with the rounding of a product, for every gain that ReorderableGain accepts (the callers take
// the plain walk for others). Far above the range the two clamp alike; a NaN or infinite gain
// gives the same NaN either way.
template <int DT, int ST>
QK_AVX2 inline __m256d ContributionOfInts(const BYTE* s, __m256d g) {
  const __m256d y = _mm256_mul_pd(_mm256_cvtepi32_pd(LoadInts<ST>(s)), g);
  constexpr int kShift = Fmt<DT>::kBits - Fmt<ST>::kBits;
  if constexpr (kShift == 0)
    return y;
  else
    return _mm256_mul_pd(y, _mm256_set1_pd(kShift > 0 ? double(int64_t{1} << kShift) : 1.0 / double(int64_t{1} << -kShift)));
}

template <int DT>
QK_AVX2 inline void StoreInts(BYTE* p, __m128i v) {
  if constexpr (DT == QKSAMPLETYPE_U8 || DT == QKSAMPLETYPE_S8) {
    __m128i b = _mm_shuffle_epi8(v, _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    if constexpr (DT == QKSAMPLETYPE_U8) b = _mm_xor_si128(b, _mm_set1_epi8(char(0x80)));
    const int32_t w = _mm_cvtsi128_si32(b);
    std::memcpy(p, &w, 4);
  } else if constexpr (DT == QKSAMPLETYPE_S16) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(v, v));
  } else if constexpr (DT == QKSAMPLETYPE_S24) {
    StorePacked24(p, v);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }
}

// One rule over four samples: destination d, normalised sources x, gains g.
template <class Rule, int DT>
struct Lanes;

template <int DT>
struct Lanes<RuleR, DT> {
  QK_AVX2 static void Mix(BYTE* d, __m256d x, __m256d g) { Add(d, RoundClamp4<Fmt<DT>::kBits>(_mm256_mul_pd(x, g))); }
  // y: the contribution in destination units (ContributionOfInts).
  QK_AVX2 static void MixScaled(BYTE* d, __m256d y) { Add(d, RoundClampScaled4<Fmt<DT>::kBits>(y)); }
  QK_AVX2 static void Add(BYTE* d, __m128i k) {
    const __m128i w = LoadInts<DT>(d);
    if constexpr (DT == QKSAMPLETYPE_S24IN32) {
      // The container is read whole: the sum in 64 bits, saturated to 24.
      __m256i s = _mm256_add_epi64(_mm256_cvtepi32_epi64(w), _mm256_cvtepi32_epi64(k));
      const __m256i lo = _mm256_set1_epi64x(Fmt<DT>::kMin), hi = _mm256_set1_epi64x(Fmt<DT>::kMax);
      s = _mm256_blendv_epi8(s, lo, _mm256_cmpgt_epi64(lo, s));
      s = _mm256_blendv_epi8(s, hi, _mm256_cmpgt_epi64(s, hi));
      StoreInts<DT>(d, _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(s, _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0))));
    } else {
      // The contribution limited to twice the range first (a NaN's low bits can be any integer):
      // the saturated sum stays the same, and the 32-bit add cannot wrap.
      const __m128i limit = _mm_set1_epi32(int(2 * Fmt<DT>::kMax + 2));
      const __m128i s = _mm_add_epi32(w, _mm_min_epi32(_mm_max_epi32(k, _mm_sub_epi32(_mm_setzero_si128(), limit)), limit));
      if constexpr (DT == QKSAMPLETYPE_S16)
        StoreInts<DT>(d, s);  // the pack saturates
      else
        StoreInts<DT>(d, _mm_min_epi32(_mm_max_epi32(s, _mm_set1_epi32(int(Fmt<DT>::kMin))), _mm_set1_epi32(int(Fmt<DT>::kMax))));
    }
  }
};

template <int DT>
struct Lanes<RuleS, DT> {
  QK_AVX2 static void Mix(BYTE* d, __m256d x, __m256d g) {
    const __m256d w = _mm256_mul_pd(_mm256_cvtepi32_pd(LoadInts<DT>(d)), _mm256_set1_pd(qkac::kInScale<Fmt<DT>::kBits>));
    StoreInts<DT>(d, RoundClamp4<Fmt<DT>::kBits>(_mm256_add_pd(_mm256_mul_pd(x, g), w)));
  }
};

template <>
struct Lanes<RuleF, QKSAMPLETYPE_F32> {
  QK_AVX2 static void Mix(BYTE* d, __m256d x, __m256d g) {
    auto* p = reinterpret_cast<float*>(d);
    _mm_storeu_ps(p, _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(p)), _mm256_mul_pd(x, g))));
  }
};

template <>
struct Lanes<RuleQ, QKSAMPLETYPE_F32> {
  QK_AVX2 static void Mix(BYTE* d, __m256d x, __m256d g) {
    auto* p = reinterpret_cast<float*>(d);
    _mm_storeu_ps(p, _mm_add_ps(_mm_loadu_ps(p), _mm_mul_ps(_mm256_cvtpd_ps(g), _mm256_cvtpd_ps(x))));
  }
};

template <>
struct Lanes<RuleD, QKSAMPLETYPE_F64> {
  QK_AVX2 static void Mix(BYTE* d, __m256d x, __m256d g) {
    auto* p = reinterpret_cast<double*>(d);
    _mm256_storeu_pd(p, _mm256_add_pd(_mm256_loadu_pd(p), _mm256_mul_pd(x, g)));
  }
};

}  // namespace

// Any pair but the two above with a form of their own: gains in a period of lcm(channels, 4)
// samples (channel counts up to 16; more go to the plain walk), the last samples plain.
template <class Rule, int DT, int ST, bool SkipSame>
QK_AVX2 void Avx2MixBuffer(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  constexpr auto plain = &MixBuffer<Rule, DT, ST, SkipSame>;
  if (count <= 0 || channels == 0) return;
  if constexpr (SkipSame) {
    if (dst == src) return;
  }
  if (channels > 16) return plain(dst, src, count, channels, gains);
  if constexpr (std::is_same_v<Rule, RuleR> && !Fmt<ST>::kFloat) {
    for (DWORD c = 0; c < channels; ++c)
      if (!ReorderableGain(gains[c])) return plain(dst, src, count, channels, gains);  // (ContributionOfInts)
  }
  constexpr size_t db = Fmt<DT>::kBytes, sb = Fmt<ST>::kBytes;
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const BYTE*>(src);
  const size_t n = size_t(count);
  // The period: channels x 4 / gcd(channels, 4) samples.
  const size_t period = channels % 4 == 0 ? channels : channels % 2 == 0 ? 2 * size_t(channels) : 4 * size_t(channels);
  size_t i = 0;
  if (n >= period) {
    if constexpr (DT == QKSAMPLETYPE_S16 && ST == QKSAMPLETYPE_S16) {
      // (Unity gains over channel counts that divide 16 are taken by Avx2MixS16S16.)
      bool unity = true;
      for (DWORD c = 0; c < channels; ++c) unity = unity && gains[c] == 1.0;
      // Gains of at most 8 significant bits (ExactS16Factor): the plain rule's v 2^-15 g 2^15 is
      // the product v g, exact in single precision; clamped and rounded in single lanes (an add
      // of 1.5 x 2^23 rounds as the plain add of 1.5 x 2^52 does, in any rounding mode) it is
      // the plain contribution, which then fits 16 bits, so the saturating add finishes.
      bool exact = !unity && channels <= 8 && (channels & (channels - 1)) == 0;
      for (DWORD c = 0; exact && c < channels; ++c) {
        float factor;
        exact = ExactS16Factor(gains[c], &factor);
      }
      if (exact) {
        const __m128 g4 = _mm256_cvtpd_ps(FourGains(channels < 8 ? channels : 4, gains));
        const __m256 g = _mm256_insertf128_ps(_mm256_castps128_ps256(g4),
                                              channels < 8 ? g4 : _mm256_cvtpd_ps(_mm256_loadu_pd(gains + 4)), 1);
        const __m256 lo = _mm256_set1_ps(-32768.0f), hi = _mm256_set1_ps(32767.0f), magic = _mm256_set1_ps(12582912.0f);
        auto contribution = [&](__m128i v) QK_AVX2 {
          const __m256 y = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v)), g);
          const __m256 r = _mm256_sub_ps(_mm256_add_ps(_mm256_min_ps(hi, _mm256_max_ps(lo, y)), magic), magic);
          return _mm256_cvttps_epi32(r);
        };
        for (; n - i >= 16; i += 16) {
          const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i * 2));
          const __m256i k = _mm256_permute4x64_epi64(
              _mm256_packs_epi32(contribution(_mm256_castsi256_si128(v)), contribution(_mm256_extracti128_si256(v, 1))),
              0xD8);
          const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i * 2));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i * 2), _mm256_adds_epi16(a, k));
        }
      }
    }
    if constexpr (DT == QKSAMPLETYPE_S32 && ST == QKSAMPLETYPE_S32) {
      // At unity the plain rule's x + w of two 32-bit values scaled by 2^-31 is exact in double
      // (33 significant bits at most), and so is its scaling back: the rounded sum is the
      // integer sum, clamped to 32 bits. A saturating 32-bit add, eight samples per step.
      bool unity = true;
      for (DWORD c = 0; c < channels; ++c) unity = unity && gains[c] == 1.0;
      if (unity) {
        const __m256i top = _mm256_set1_epi32(0x7FFFFFFF);
        for (; n - i >= 8; i += 8) {
          const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i * 4));
          const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i * 4));
          const __m256i sum = _mm256_add_epi32(a, b);
          // Wrapped where both operands have one sign and the sum the other; the limit then has
          // the operands' sign: 0x7FFFFFFF plus 1 when a is negative.
          const __m256i wrapped = _mm256_andnot_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(a, sum));
          const __m256i limit = _mm256_add_epi32(top, _mm256_srli_epi32(a, 31));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i * 4),
                              _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(sum), _mm256_castsi256_ps(limit),
                                                                   _mm256_castsi256_ps(wrapped))));
        }
      }
    }
    // Four samples from sample `at` on, with the gains of their lanes.
    auto mix = [d, s](size_t at, __m256d g) QK_AVX2 {
      if constexpr (std::is_same_v<Rule, RuleR> && !Fmt<ST>::kFloat)
        Lanes<RuleR, DT>::MixScaled(d + at * db, ContributionOfInts<DT, ST>(s + at * sb, g));
      else
        Lanes<Rule, DT>::Mix(d + at * db, LoadX<ST>(s + at * sb), g);
    };
    if (period == 4) {
      const __m256d g = FourGains(channels, gains);
      if constexpr (DT == QKSAMPLETYPE_S16 && !Fmt<ST>::kFloat) {
        // Under finite gains every contribution is finite: clamped, rounded as the plain rule
        // rounds (the add of 1.5 x 2^52 and back, exact) and converted, it fits 16 bits, and the
        // saturating 16-bit add gives the plain sum. Eight samples per step.
        bool finite = true;
        for (DWORD c = 0; c < channels; ++c) finite = finite && std::isfinite(gains[c]);
        if (finite) {
          const __m256d lo = _mm256_set1_pd(-32768.0), hi = _mm256_set1_pd(32767.0), magic = _mm256_set1_pd(kRoundMagic);
          auto contribution = [&](size_t at) QK_AVX2 {
            const __m256d y = _mm256_min_pd(hi, _mm256_max_pd(lo, ContributionOfInts<DT, ST>(s + at * sb, g)));
            return _mm256_cvttpd_epi32(_mm256_sub_pd(_mm256_add_pd(y, magic), magic));
          };
          for (; n - i >= 8; i += 8) {
            const __m128i k = _mm_packs_epi32(contribution(i), contribution(i + 4));
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i * 2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i * 2), _mm_adds_epi16(w, k));
          }
        }
      }
      for (; n - i >= 8; i += 8) {
        mix(i, g);
        mix(i + 4, g);
      }
      for (; n - i >= 4; i += 4) mix(i, g);
    } else {
      // Each lane read from the caller's gains (a vector read back from lanes just written one by
      // one would wait on the store buffer).
      __m256d lanes[16];
      for (size_t k = 0, c = 0; k < period / 4; ++k) {
        const size_t c1 = c + 1 == channels ? 0 : c + 1, c2 = c1 + 1 == channels ? 0 : c1 + 1;
        const size_t c3 = c2 + 1 == channels ? 0 : c2 + 1;
        lanes[k] = _mm256_setr_pd(gains[c], gains[c1], gains[c2], gains[c3]);
        c = c3 + 1 == channels ? 0 : c3 + 1;
      }
      for (; n - i >= period; i += period)
        for (size_t k = 0; k < period / 4; ++k) mix(i + 4 * k, lanes[k]);
    }
  }
  // The rest starts at channel 0 (i is a multiple of the period, which the channel count divides).
  MixBuffer<Rule, DT, ST, false>(d + i * db, s + i * sb, LONG(n - i), channels, gains);
}

namespace {

// The stereo gain's steps from sample i on (lane k holds sample i + k, of the left channel when
// i + k is even), 32 samples per round, then 8: written or added, stored normally or past the cache
// (Stream: d + i on a 32-byte boundary). Returns the samples done.
template <bool Add, bool Stream>
QK_AVX2 size_t GainSteps(float* d, const float* s, size_t i, size_t n, __m256 g) {
  auto step = [&](size_t k) QK_AVX2 {
    const __m256 p = _mm256_mul_ps(g, _mm256_loadu_ps(s + k));
    return Add ? _mm256_add_ps(_mm256_loadu_ps(d + k), p) : p;
  };
  auto put = [&](size_t k, __m256 v) QK_AVX2 {
    if constexpr (Stream)
      _mm256_stream_ps(d + k, v);
    else
      _mm256_storeu_ps(d + k, v);
  };
  for (; n - i >= 32; i += 32) {
    const __m256 a = step(i), b = step(i + 8), c = step(i + 16), e = step(i + 24);
    put(i, a);
    put(i + 8, b);
    put(i + 16, c);
    put(i + 24, e);
  }
  if constexpr (Stream) _mm_sfence();
  for (; n - i >= 8; i += 8) _mm256_storeu_ps(d + i, step(i));
  return i;
}

}  // namespace

// The stereo gain, eight samples per step at any alignment, with the scalar walk's results (a
// copy at unity when writing, otherwise each sample times its channel's gain, added or written).
// Blocks that stay in the cache are written with normal stores; from kStreamBytes on, the
// destination is written past the cache once it reaches a 32-byte boundary.
QK_AVX2 void Avx2Gain(float* d, const float* s, size_t frames, float gl, float gr, bool add) {
  const size_t n = frames * 2;
  if (!add && gl == 1.0f && gr == 1.0f) {
    if (d != s) std::memmove(d, s, n * sizeof(float));
    return;
  }
  auto one = [&](size_t i) {
    const float p = ((i & 1) ? gr : gl) * LoadF(s + i);
    StoreF(d + i, add ? LoadF(d + i) + p : p);
  };
  // (gl, gr) repeated, built in registers (a vector read back from lanes just written one by one
  // would wait on the store buffer at every call).
  const __m256 pair = _mm256_castpd_ps(_mm256_broadcastsd_pd(_mm_castps_pd(_mm_unpacklo_ps(_mm_set_ss(gl), _mm_set_ss(gr)))));
  size_t i = 0;
  if (n * sizeof(float) >= kStreamBytes && (reinterpret_cast<uintptr_t>(d) & 3) == 0) {
    for (; i < n && (reinterpret_cast<uintptr_t>(d + i) & 31) != 0; ++i) one(i);
    const __m256 g = (i & 1) ? _mm256_permute_ps(pair, _MM_SHUFFLE(2, 3, 0, 1)) : pair;
    i = add ? GainSteps<true, true>(d, s, i, n, g) : GainSteps<false, true>(d, s, i, n, g);
  } else {
    i = add ? GainSteps<true, false>(d, s, 0, n, pair) : GainSteps<false, false>(d, s, 0, n, pair);
  }
  for (; i < n; ++i) one(i);
}

namespace {

// 16-bit into 16-bit: the unity front (qkaudiomix_s16unity.h), else the general form.
QK_AVX2 void Avx2MixS16S16(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  if (!AddS16AtUnity(dst, src, count, channels, gains))
    Avx2MixBuffer<RuleR, QKSAMPLETYPE_S16, QKSAMPLETYPE_S16, true>(dst, src, count, channels, gains);
}

// The rule of each buffer pair, as the plain table has it (qkaudiomix.cpp).
template <size_t I>
constexpr QkAudioMixFn Avx2Entry() {
  constexpr int d = kMixTypes[I / 8], s = kMixTypes[I % 8];
  constexpr bool roundsSum = d == QKSAMPLETYPE_S24 || d == QKSAMPLETYPE_S32;
  constexpr bool skipSame = d == s && !roundsSum;
  if constexpr (d == QKSAMPLETYPE_F32 && (s == QKSAMPLETYPE_F32 || s == QKSAMPLETYPE_S16))
    return nullptr;
  else if constexpr (d == QKSAMPLETYPE_S16 && s == QKSAMPLETYPE_S16)
    return &Avx2MixS16S16;
  else if constexpr (d == QKSAMPLETYPE_F64)
    return &Avx2MixBuffer<RuleD, d, s, skipSame>;
  else if constexpr (d == QKSAMPLETYPE_F32 && s == QKSAMPLETYPE_F64)
    return &Avx2MixBuffer<RuleQ, d, s, skipSame>;
  else if constexpr (d == QKSAMPLETYPE_F32)
    return &Avx2MixBuffer<RuleF, d, s, skipSame>;
  else if constexpr (roundsSum)
    return &Avx2MixBuffer<RuleS, d, s, skipSame>;
  else
    return &Avx2MixBuffer<RuleR, d, s, skipSame>;
}
template <size_t... I>
constexpr std::array<QkAudioMixFn, sizeof...(I)> Avx2Table(std::index_sequence<I...>) {
  return {Avx2Entry<I>()...};
}
constexpr std::array<QkAudioMixFn, 64> kAvx2Kernels = Avx2Table(std::make_index_sequence<64>());

}  // namespace

QkAudioMixFn Avx2MixKernel(int dstIndex, int srcIndex) { return kAvx2Kernels[size_t(dstIndex) * 8 + size_t(srcIndex)]; }

// ---- the channel map into single floats ----------------------------------------------------------

namespace {

// M floats of each of 4 / M frames as one vector, and back.
template <size_t M>
QK_AVX2 inline __m128 GatherF(const float* d, size_t step) {
  if constexpr (M == 4) {
    return _mm_loadu_ps(d);
  } else if constexpr (M == 2) {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + step));
    return _mm_castsi128_ps(_mm_unpacklo_epi64(lo, hi));
  } else {
    return _mm_setr_ps(LoadF(d), LoadF(d + step), LoadF(d + 2 * step), LoadF(d + 3 * step));
  }
}
template <size_t M>
QK_AVX2 inline void ScatterF(float* d, size_t step, __m128 v) {
  if constexpr (M == 4) {
    _mm_storeu_ps(d, v);
  } else if constexpr (M == 2) {
    const __m128i b = _mm_castps_si128(v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + step), _mm_unpackhi_epi64(b, b));
  } else {
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    StoreF(d, f[0]);
    StoreF(d + step, f[1]);
    StoreF(d + 2 * step, f[2]);
    StoreF(d + 3 * step, f[3]);
  }
}

// The single-float rules of the channel walk on four samples: P (16-bit source; the product
// rounded to single, added in single), Q (float sources; gain and sample in single) and F (other
// integers; the sum in double, rounded once).
template <class Rule>
QK_AVX2 inline __m128 RouteRule(__m128 w, __m256d x, __m256d g) {
  if constexpr (std::is_same_v<Rule, RuleP>)
    return _mm_add_ps(w, _mm256_cvtpd_ps(_mm256_mul_pd(x, g)));
  else if constexpr (std::is_same_v<Rule, RuleQ>)
    return _mm_add_ps(w, _mm_mul_ps(_mm256_cvtpd_ps(g), _mm256_cvtpd_ps(x)));
  else
    return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(w), _mm256_mul_pd(x, g)));
}

template <class Rule, int ST, size_t M>
QK_AVX2 LONG RoutesF32(float* d, size_t dstep, const BYTE* s, size_t sstep, const double* gains, LONG frames) {
  constexpr size_t sb = Fmt<ST>::kBytes, per = 4 / M;
  const __m256d g = FourGains(DWORD(M), gains);
  const bool dense = sstep == M * sb;  // the source is the routed channels only
  LONG k = 0;
  if constexpr (ST == QKSAMPLETYPE_S16) {
    // Gains with exact 16-bit factors (ExactS16Factor): the product v 2^-15 g is exact in single,
    // so eight single lanes give rule P.
    bool exact = dense;
    for (size_t j = 0; exact && j < M; ++j) {
      float factor;
      exact = gains[j] == 1.0 || ExactS16Factor(gains[j], &factor);
    }
    if (exact) {
      const __m128 f4 = _mm_mul_ps(_mm256_cvtpd_ps(g), _mm_set1_ps(1.0f / 32768.0f));
      const __m256 f = _mm256_insertf128_ps(_mm256_castps128_ps256(f4), f4, 1);
      if constexpr (M == 2) {
        // A pair per frame: each frame's two samples loaded, added and stored as one 64-bit lane
        // (gathering two frames into a vector and scattering them back costs more than it saves).
        auto put = [](float* p, __m128 v) QK_AVX2 {
          const __m128 w = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
          _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_add_ps(w, v)));
        };
        for (; frames - k >= 4; k += 4) {
          const __m256 x = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(Load128(s + size_t(k) * sstep))), f);
          const __m128 a = _mm256_castps256_ps128(x), b = _mm256_extractf128_ps(x, 1);
          float* p = d + size_t(k) * dstep;
          put(p, a);
          put(p + dstep, _mm_movehl_ps(a, a));
          put(p + 2 * dstep, b);
          put(p + 3 * dstep, _mm_movehl_ps(b, b));
        }
      }
      for (; frames - k >= LONG(2 * per); k += LONG(2 * per)) {
        const __m256 x = _mm256_mul_ps(
            _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(Load128(s + size_t(k) * sstep))), f);
        float* p = d + size_t(k) * dstep;
        float* q = p + per * dstep;
        const __m128 a = _mm_add_ps(GatherF<M>(p, dstep), _mm256_castps256_ps128(x));
        const __m128 b = _mm_add_ps(GatherF<M>(q, dstep), _mm256_extractf128_ps(x, 1));
        ScatterF<M>(p, dstep, a);
        ScatterF<M>(q, dstep, b);
      }
    }
  }
  for (; frames - k >= LONG(per); k += LONG(per)) {
    __m256d x;
    if (dense) {
      x = LoadX<ST>(s + size_t(k) * sstep);
    } else {
      BYTE t[4 * sb];
      for (size_t j = 0; j < per; ++j) std::memcpy(t + j * M * sb, s + (size_t(k) + j) * sstep, M * sb);
      x = LoadX<ST>(t);
    }
    float* p = d + size_t(k) * dstep;
    ScatterF<M>(p, dstep, RouteRule<Rule>(GatherF<M>(p, dstep), x, g));
  }
  return k;
}

template <size_t M, size_t... I>
constexpr std::array<RoutesF32Fn, 8> RoutesF32Row(std::index_sequence<I...>) {
  return {&RoutesF32<RunRule<kMixTypes[I]>, kMixTypes[I], M>...};
}

}  // namespace

const std::array<std::array<RoutesF32Fn, 8>, 3> kAvx2RoutesF32 = {RoutesF32Row<1>(std::make_index_sequence<8>()),
                                                                 RoutesF32Row<2>(std::make_index_sequence<8>()),
                                                                 RoutesF32Row<4>(std::make_index_sequence<8>())};

namespace {

// Any routes into a stereo bus: eight frames per step, the bus's two channels apart in two
// registers (frames in the order 0 1 4 5 2 3 6 7, which the unpacking back into frames undoes),
// each routed source channel gathered from the eight frames and added to its channel in the order
// of the routes; the lanes do what the plain walk does to each sample.
//
// 16-bit samples are gathered as the 32-bit words of channel pairs inside a frame (channels 0-1,
// 2-3, ...; the last channel of an odd count with the one before it), so nothing outside the frames
// is read and neighbouring routes share a gather. Their product is formed in double and rounded
// to single (rule P), except under a gain that single precision holds with room to spare: the
// exact product of a 16-bit value and such a gain is a normal single, which the single product
// rounds once, as the rounding of the double product does.
template <int ST>
QK_AVX2 LONG StereoRoutesOf(float* d, const BYTE* s, size_t sstep, DWORD srcChannels, const StereoRoute* r, size_t m,
                            LONG frames) {
  static_assert(ST == QKSAMPLETYPE_S16 || ST == QKSAMPLETYPE_F32);
  struct Lane {
    size_t to, word;  // bus channel; byte of the gathered word in a frame
    bool high, single;
    float g;
    double gd;
  } lane[32];
  for (size_t j = 0; j < m; ++j) {
    Lane& l = lane[j];
    l.to = r[j].to;
    l.gd = r[j].gain;
    l.g = static_cast<float>(r[j].gain);
    if constexpr (ST == QKSAMPLETYPE_F32) {
      l.word = r[j].src;
    } else {
      const size_t c = r[j].src / 2, first = (c & 1) || c + 1 == srcChannels ? c - 1 : c;
      l.word = first * 2;
      l.high = c != first;
      const double a = std::fabs(l.gd);
      l.single = double(l.g) == l.gd && a <= 0x1p100 && (a == 0 || a >= 0x1p-100);
    }
  }
  const LONG whole = frames & ~LONG{7};
  const __m256i at = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7), _mm256_set1_epi32(int(sstep)));
  const __m256 scale = _mm256_set1_ps(float(qkac::kInScale<16>));
  const size_t ahead = 16 * sstep, block = 8 * sstep;
  for (LONG k = 0; k < whole; k += 8, d += 16, s += 8 * sstep) {
    // Gathers leave the source's lines to the prefetcher less than loads do: asked for two steps
    // ahead (a prefetch past the buffer's end does nothing).
    for (size_t line = 0; line < block; line += 64)
      _mm_prefetch(reinterpret_cast<const char*>(s + ahead + line), _MM_HINT_T0);
    const __m256 a = _mm256_loadu_ps(d), b = _mm256_loadu_ps(d + 8);
    __m256 ch[2] = {_mm256_shuffle_ps(a, b, 0x88), _mm256_shuffle_ps(a, b, 0xDD)};
    size_t gathered = ~size_t{0};
    __m256i w = _mm256_setzero_si256();
    for (size_t j = 0; j < m; ++j) {
      const Lane& l = lane[j];
      __m256 p;
      if constexpr (ST == QKSAMPLETYPE_F32) {
        p = _mm256_mul_ps(_mm256_set1_ps(l.g), _mm256_i32gather_ps(reinterpret_cast<const float*>(s + l.word), at, 1));
      } else {
        if (l.word != gathered) {
          w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(s + l.word), at, 1);
          gathered = l.word;
        }
        // The sample as a single (exact): v 2^-15.
        const __m256 x = _mm256_mul_ps(
            _mm256_cvtepi32_ps(_mm256_srai_epi32(l.high ? w : _mm256_slli_epi32(w, 16), 16)), scale);
        if (l.single) {
          p = _mm256_mul_ps(_mm256_set1_ps(l.g), x);
        } else {
          const __m256d g = _mm256_set1_pd(l.gd);
          const __m256d lo = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(x)), g);
          const __m256d hi = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)), g);
          p = Join(_mm256_cvtpd_ps(lo), _mm256_cvtpd_ps(hi));
        }
      }
      ch[l.to] = _mm256_add_ps(ch[l.to], p);
    }
    _mm256_storeu_ps(d, _mm256_unpacklo_ps(ch[0], ch[1]));
    _mm256_storeu_ps(d + 8, _mm256_unpackhi_ps(ch[0], ch[1]));
  }
  return whole;
}

}  // namespace

LONG Avx2StereoRoutesF32(int srcType, float* d, const BYTE* s, size_t sstep, DWORD srcChannels, const StereoRoute* r,
                         size_t m, LONG frames) {
  if (m > 32) return 0;
  return srcType == QKSAMPLETYPE_F32 ? StereoRoutesOf<QKSAMPLETYPE_F32>(d, s, sstep, srcChannels, r, m, frames)
                                     : StereoRoutesOf<QKSAMPLETYPE_S16>(d, s, sstep, srcChannels, r, m, frames);
}

}  // namespace qkmix

#undef QK_AVX2
