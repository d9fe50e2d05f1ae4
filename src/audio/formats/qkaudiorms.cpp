// Level measurement kernels. Each channel's samples are visited from the last frame to the first;
// the walk goes frame by frame over a group of channels at once, with one accumulator per
// channel, so every accumulator still sees its channel's samples in that order. Integer blocks
// are summed exactly (128 bits wherever 64 could overflow), float blocks in double. The AVX2 forms
// of 8-, 16- and packed 24-bit blocks sum the same squares exactly in another order, which gives
// the same sums. The AVX2 and AVX-512 forms of float and 32-bit blocks sum in another order too,
// which can change a sum's last bits, and keep a result only where the sequential walk's is
// proven to be the same (qkaudiorms_vec.inc).
#include "audio/formats/qkaudiorms.h"

#include <cstring>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <type_traits>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "audio/formats/qkaudiorms_kernel.h"
#include "audio/formats/qkaudiomix_kernel.h"
#include "audio/formats/qkimmintrin.h"
#include "base/qkcpu.h"

namespace {

using qkac::Fmt;

// Exact sums of squares below 2^64 (8- and 16-bit samples: fewer than 2^31 squares of at most 2^30).
struct Sum64 {
  uint64_t s = 0;
  void Add(uint64_t sq) { s += sq; }
  double Value() const { return static_cast<double>(s); }
};

// Exact sums of squares up to 2^93 (24-bit samples, and 24-in-32 words holding any 32-bit value).
struct Sum128 {
  uint64_t lo = 0, hi = 0;
  void Add(uint64_t sq) {
    lo += sq;
    hi += lo < sq;
  }
  double Value() const { return static_cast<double>((static_cast<unsigned __int128>(hi) << 64) | lo); }
};

// The root of the mean square of integers: r = the integer part of sqrt(S / n + 0.5), limited to
// the type's maximum where the type has a limit, times the full-scale factor.
template <int T>
struct IntRms {
  using Acc = std::conditional_t<(Fmt<T>::kBits > 16), Sum128, Sum64>;
  static void Add(Acc& a, const BYTE* p) {
    const int64_t v = Fmt<T>::Load(p);
    a.Add(static_cast<uint64_t>(v * v));
  }
  static float Result(const Acc& a, double n) {
    double r = std::trunc(std::sqrt(a.Value() / n + 0.5));
    if constexpr (Fmt<T>::kBits <= 16) r = r < double(Fmt<T>::kMax) ? r : double(Fmt<T>::kMax);
    return static_cast<float>(r * qkac::kInScale<Fmt<T>::kBits>);
  }
};

// Float blocks (and 32-bit integers, normalised first): the squares summed in double.
template <int T>
struct RealRms {
  using Acc = double;
  static void Add(Acc& a, const BYTE* p) {
    double x;
    if constexpr (Fmt<T>::kFloat)
      x = Fmt<T>::Load(p);
    else
      x = static_cast<double>(Fmt<T>::Load(p)) * qkac::kInScale<32>;
    a += x * x;
  }
  static float Result(const Acc& a, double n) { return static_cast<float>(std::sqrt(a / n)); }
};

// Raw sums of float blocks: x x x in single precision (a double rounded to single first), or |x|.
template <int T, bool Squared>
struct PreRms {
  using Acc = double;
  static void Add(Acc& a, const BYTE* p) {
    if constexpr (Squared) {
      const float f = static_cast<float>(Fmt<T>::Load(p));
      const float sq = f * f;
      a += static_cast<double>(sq);
    } else {
      a += std::fabs(Fmt<T>::Load(p));
    }
  }
  static float Result(const Acc& a, double) { return static_cast<float>(a); }
};

constexpr size_t kGroup = 64;  // channels measured in one pass over the block

// One pass over the block for channels [c0, c0 + m); M is m when it is known at compile time.
template <class K, int T, size_t M>
inline void Group(const BYTE* base, size_t channels, size_t c0, size_t m, LONG frames, float* out) {
  constexpr size_t b = Fmt<T>::kBytes;
  if constexpr (M != 0) m = M;
  typename K::Acc acc[M != 0 ? M : kGroup] = {};
  for (LONG i = frames - 1; i >= 0; --i) {
    const BYTE* p = base + (size_t(i) * channels + c0) * b;
    for (size_t c = 0; c < m; ++c) K::Add(acc[c], p + c * b);
  }
  const double n = frames > 1 ? double(frames) : 1.0;
  for (size_t c = 0; c < m; ++c) out[c0 + c] = K::Result(acc[c], n);
}

// Out of line, one copy for the plain kernels and the vector forms that fall back to it: the
// compiler may order the operands of an addition differently in each copy it makes, which
// changes which NaN a sum of two NaNs keeps.
template <class K, int T>
__attribute__((noinline)) void Walk(LONG channels, const void* samples, LONG frames, float* out) {
  if (channels < 1) return;
  const auto* base = static_cast<const BYTE*>(samples);
  const size_t n = size_t(channels);
  if (frames < 0) frames = 0;
  if (n == 1) return Group<K, T, 1>(base, n, 0, 1, frames, out);
  if (n == 2) return Group<K, T, 2>(base, n, 0, 2, frames, out);
  for (size_t c0 = 0; c0 < n; c0 += kGroup) Group<K, T, 0>(base, n, c0, n - c0 < kGroup ? n - c0 : kGroup, frames, out);
}

template <int T>
void Rms(LONG channels, const void* samples, LONG frames, float* out) {
  if constexpr (Fmt<T>::kFloat || T == QKSAMPLETYPE_S32)
    Walk<RealRms<T>, T>(channels, samples, frames, out);
  else
    Walk<IntRms<T>, T>(channels, samples, frames, out);
}

template <int T>
void PreRmsKernel(LONG channels, const void* samples, LONG frames, float* out, LONG squared) {
  if (squared)
    Walk<PreRms<T, true>, T>(channels, samples, frames, out);
  else
    Walk<PreRms<T, false>, T>(channels, samples, frames, out);
}

// ---- Float sums in any order ---------------------------------------------------------------------

// The terms of the float measurements: squares in double (RealRms), squares in single (PreRms,
// squared) and magnitudes (PreRms).
enum SumKind { kSquare, kFloatSquare, kMagnitude };

// Whether additions round to nearest, where the reordered sums of long blocks take a tighter
// bound: only there does 1 + 3/4 of an ulp round up and 1 + 1/4 of an ulp round down. (Cheaper
// than reading the control register.)
inline bool RoundsToNearest() {
  __m128d one = _mm_set1_pd(1.0);
  __asm__("" : "+x"(one));  // added at run time, under the caller's mode
  const __m128d r = _mm_add_pd(one, _mm_setr_pd(0x3p-54, 0x1p-54));
  return _mm_movemask_pd(_mm_cmpeq_pd(r, _mm_setr_pd(1.0 + 0x1p-52, 1.0))) == 3;
}

// The reciprocals of the powers of two that a block's frame count can be, exact.
constexpr double kPowerInverse[32] = {0x1p-0,  0x1p-1,  0x1p-2,  0x1p-3,  0x1p-4,  0x1p-5,  0x1p-6,  0x1p-7,
                                      0x1p-8,  0x1p-9,  0x1p-10, 0x1p-11, 0x1p-12, 0x1p-13, 0x1p-14, 0x1p-15,
                                      0x1p-16, 0x1p-17, 0x1p-18, 0x1p-19, 0x1p-20, 0x1p-21, 0x1p-22, 0x1p-23,
                                      0x1p-24, 0x1p-25, 0x1p-26, 0x1p-27, 0x1p-28, 0x1p-29, 0x1p-30, 0x1p-31};

#define QK_RMS_NS rms_avx2
#define QK_RMS_WIDE 0
#include "audio/formats/qkaudiorms_vec.inc"

#define QK_RMS_NS rms_avx512
#define QK_RMS_WIDE 1
#include "audio/formats/qkaudiorms_vec.inc"

// ---- AVX2 forms ---------------------------------------------------------------------------------

#define QK_AVX2 __attribute__((target("avx2")))

// 8- and 16-bit blocks: the squares of eight samples as 32-bit lanes (|v| zero-extended, so the
// multiply-add of a lane with itself is v squared; 0x8000 reads back as -32768).
template <int T>
QK_AVX2 inline __m256i Squares8(const BYTE* p) {
  __m256i a;
  if constexpr (T == QKSAMPLETYPE_S16) {
    a = _mm256_cvtepu16_epi32(_mm_abs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  } else {
    __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    if constexpr (T == QKSAMPLETYPE_U8) b = _mm_xor_si128(b, _mm_set1_epi8(char(0x80)));
    a = _mm256_abs_epi32(_mm256_cvtepi8_epi32(b));
  }
  return _mm256_madd_epi16(a, a);
}

// The squares of the first samples of a block, G x 8 at a time, summed exactly in 64-bit lanes per
// residue of the sample index modulo 8 G: out[r] for r < 8 G. Returns the samples done.
template <int T, int G>
QK_AVX2 size_t SquaresByResidue(const BYTE* p, size_t n, uint64_t* out) {
  constexpr size_t b = Fmt<T>::kBytes;
  const __m256i low = _mm256_set1_epi64x(0xFFFFFFFF);
  __m256i even[G], odd[G];  // residues 8j + 0, 2, 4, 6 and 8j + 1, 3, 5, 7
  for (int j = 0; j < G; ++j) even[j] = odd[j] = _mm256_setzero_si256();
  size_t i = 0;
  for (; n - i >= 8 * G; i += 8 * G) {
#pragma GCC unroll 8
    for (int j = 0; j < G; ++j) {
      const __m256i sq = Squares8<T>(p + (i + 8 * size_t(j)) * b);
      even[j] = _mm256_add_epi64(even[j], _mm256_and_si256(sq, low));
      odd[j] = _mm256_add_epi64(odd[j], _mm256_srli_epi64(sq, 32));
    }
  }
  for (int j = 0; j < G; ++j) {
    uint64_t e[4], o[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(e), even[j]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), odd[j]);
    for (int k = 0; k < 4; ++k) out[8 * j + 2 * k] = e[k], out[8 * j + 2 * k + 1] = o[k];
  }
  return i;
}

// The squares of 16-bit samples, sixteen per step, summed exactly in four sets of 64-bit lanes (see
// SquaresByResidue16 for which sample each lane holds).
struct Squares16 {
  __m256i evenLo, oddLo, evenHi, oddHi;
  // Sums the first whole steps of n samples; returns the samples done.
  QK_AVX2 size_t Run(const BYTE* p, size_t n) {
    const __m256i low = _mm256_set1_epi64x(0xFFFFFFFF), zero = _mm256_setzero_si256();
    evenLo = oddLo = evenHi = oddHi = zero;
    size_t i = 0;
    for (; n - i >= 16; i += 16) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * i));
      const __m256i lo = _mm256_unpacklo_epi16(v, zero), hi = _mm256_unpackhi_epi16(v, zero);
      const __m256i sl = _mm256_madd_epi16(lo, lo), sh = _mm256_madd_epi16(hi, hi);
      evenLo = _mm256_add_epi64(evenLo, _mm256_and_si256(sl, low));
      oddLo = _mm256_add_epi64(oddLo, _mm256_srli_epi64(sl, 32));
      evenHi = _mm256_add_epi64(evenHi, _mm256_and_si256(sh, low));
      oddHi = _mm256_add_epi64(oddHi, _mm256_srli_epi64(sh, 32));
    }
    return i;
  }
};

// 16-bit blocks with a period of 8 samples (1, 2, 4 or 8 channels): sixteen samples per step. Each
// 128-bit half of a step is widened as (v, 0) pairs, whose multiply-add with themselves gives
// v squared: the low pairs hold samples 0-3 of the half, the high pairs samples 4-7, so 64-bit
// lane q of the low sums holds residues 2 (q mod 2) (even 32-bit lanes) and 2 (q mod 2) + 1 (odd
// ones), and the high sums the same plus 4. out[r] for r < 8; returns the samples done.
QK_AVX2 size_t SquaresByResidue16(const BYTE* p, size_t n, uint64_t* out) {
  Squares16 q;
  const size_t i = q.Run(p, n);
  const __m256i evenLo = q.evenLo, oddLo = q.oddLo, evenHi = q.evenHi, oddHi = q.oddHi;
  // The two 128-bit halves hold the same residues: add them, then spread the lanes.
  auto fold = [](__m256i x) QK_AVX2 { return _mm_add_epi64(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1)); };
  uint64_t e[2], o[2], eh[2], oh[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(e), fold(evenLo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), fold(oddLo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(eh), fold(evenHi));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(oh), fold(oddHi));
  for (int q = 0; q < 2; ++q) {
    out[2 * q] = e[q];
    out[2 * q + 1] = o[q];
    out[4 + 2 * q] = eh[q];
    out[4 + 2 * q + 1] = oh[q];
  }
  return i;
}

// Stereo 16-bit blocks, the common meter: even samples are the left channel and odd ones the
// right, so the two sums stay in registers (the residue sums of the general form would be stored
// and read back one by one), and both results are worked out side by side in double lanes, each
// lane the plain rule's operations.
QK_AVX2 void Avx2RmsS16Stereo(const BYTE* p, LONG frames, float* out) {
  const size_t n = frames > 0 ? 2 * size_t(frames) : 0;
  // The even residues (the sums' low halves) are the left channel, the odd ones the right.
  Squares16 q;
  size_t i = q.Run(p, n);
  auto total = [](__m256i a, __m256i b) QK_AVX2 {
    const __m256i x = _mm256_add_epi64(a, b);
    const __m128i y = _mm_add_epi64(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    return uint64_t(_mm_cvtsi128_si64(y)) + uint64_t(_mm_extract_epi64(y, 1));
  };
  uint64_t left = total(q.evenLo, q.evenHi), right = total(q.oddLo, q.oddHi);
  for (; i < n; i += 2) {  // whole frames (i even)
    const int64_t l = Fmt<QKSAMPLETYPE_S16>::Load(p + 2 * i), r = Fmt<QKSAMPLETYPE_S16>::Load(p + 2 * i + 2);
    left += uint64_t(l * l);
    right += uint64_t(r * r);
  }
  const double count = frames > 1 ? double(frames) : 1.0;
  // Each sum is below 2^61 (squares of at most 2^30, fewer than 2^31 frames): the signed
  // conversion gives the same double as the unsigned one, in one instruction.
  const __m128d s = _mm_setr_pd(static_cast<double>(int64_t(left)), static_cast<double>(int64_t(right)));
  __m128d r = _mm_sqrt_pd(_mm_add_pd(_mm_div_pd(s, _mm_set1_pd(count)), _mm_set1_pd(0.5)));
  r = _mm_min_pd(_mm_round_pd(r, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), _mm_set1_pd(double(Fmt<QKSAMPLETYPE_S16>::kMax)));
  const __m128 f = _mm_cvtpd_ps(_mm_mul_pd(r, _mm_set1_pd(qkac::kInScale<16>)));
  _mm_storel_pi(reinterpret_cast<__m64*>(out), f);
}

// 8- and 16-bit blocks whose channel count c makes lcm(8, c) at most 64 samples (every count up to
// 8, and 10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 56, 64): lane r of the period holds one channel
// throughout, so each channel's lanes are added at the end. The sums are exact, so the order of
// the additions does not matter.
template <int T>
__attribute__((noinline)) QK_AVX2 void Avx2RmsIntBlock(LONG channels, const void* samples, LONG frames, float* out) {
  if (channels < 1) return;
  const size_t c = size_t(channels);
  // lcm(8, c) / 8 = c / gcd(8, c), where gcd(8, c) is c's lowest set bit, at most 8 (no division).
  const size_t groups = c >> std::min(__builtin_ctzll(c), 3);
  if (groups > 8) return Rms<T>(channels, samples, frames, out);
  if (frames < 0) frames = 0;
  const auto* p = static_cast<const BYTE*>(samples);
  const size_t n = size_t(frames) * c;
  uint64_t byResidue[64];
  size_t i;
  switch (groups) {
    case 1:
      if constexpr (T == QKSAMPLETYPE_S16)
        i = SquaresByResidue16(p, n, byResidue);
      else
        i = SquaresByResidue<T, 1>(p, n, byResidue);
      break;
    case 2: i = SquaresByResidue<T, 2>(p, n, byResidue); break;
    case 3: i = SquaresByResidue<T, 3>(p, n, byResidue); break;
    case 4: i = SquaresByResidue<T, 4>(p, n, byResidue); break;
    case 5: i = SquaresByResidue<T, 5>(p, n, byResidue); break;
    case 6: i = SquaresByResidue<T, 6>(p, n, byResidue); break;
    case 7: i = SquaresByResidue<T, 7>(p, n, byResidue); break;
    default: i = SquaresByResidue<T, 8>(p, n, byResidue); break;
  }
  // The vector passes stop at a whole number of periods: the rest starts at residue 0.
  const size_t period = 8 * groups;
  for (size_t k = 0; i < n; ++i, k = k + 1 == period ? 0 : k + 1) {
    const int64_t v = Fmt<T>::Load(p + i * Fmt<T>::kBytes);  // byte-wise: blocks need not be aligned
    byResidue[k] += uint64_t(v * v);
  }
  const double count = frames > 1 ? double(frames) : 1.0;
  for (size_t ch = 0; ch < c; ++ch) {
    typename IntRms<T>::Acc acc;
    for (size_t k = ch; k < period; k += c) acc.Add(byResidue[k]);
    out[ch] = IntRms<T>::Result(acc, count);
  }
}

// The entry: stereo 16-bit blocks go straight to their own form (the general one keeps its residue
// sums on a realigned stack frame, which the stereo form has no use for).
template <int T>
QK_AVX2 void Avx2RmsInt(LONG channels, const void* samples, LONG frames, float* out) {
  if constexpr (T == QKSAMPLETYPE_S16) {
    if (channels == 2) return Avx2RmsS16Stereo(static_cast<const BYTE*>(samples), frames, out);
  }
  Avx2RmsIntBlock<T>(channels, samples, frames, out);
}

// Packed 24-bit blocks, channel counts as Avx2RmsInt. Eight samples per vector, sign-extended into
// 32-bit lanes (lane k holds sample 8j + k of group j, as in SquaresByResidue); the squares (up to
// 2^46) are formed in 64-bit lanes and summed exactly there in runs of at most 2^17 vectors, then
// added into 128-bit sums per residue. A vector reads 4 bytes past its samples, so the vectors
// stop 2 samples before the block's end; the rest go one by one.
template <int G>
QK_AVX2 size_t Squares24ByResidue(const BYTE* p, size_t n, unsigned __int128* out) {
  const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4,
                                          5, -1, 6, 7, 8, -1, 9, 10, 11);
  constexpr size_t kStep = 8 * G, kRun = size_t{1} << 17;
  for (int r = 0; r < 8 * G; ++r) out[r] = 0;
  size_t i = 0;
  while (n - i >= kStep + 2) {
    __m256i even[G], odd[G];  // residues 8j + 0, 2, 4, 6 and 8j + 1, 3, 5, 7
    for (int j = 0; j < G; ++j) even[j] = odd[j] = _mm256_setzero_si256();
    for (size_t run = 0; run < kRun && n - i >= kStep + 2; ++run, i += kStep) {
#pragma GCC unroll 8
      for (int j = 0; j < G; ++j) {
        const BYTE* q = p + (i + 8 * size_t(j)) * 3;
        const __m256i raw = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 12)), 1);
        const __m256i v = _mm256_srai_epi32(_mm256_shuffle_epi8(raw, spread), 8);
        even[j] = _mm256_add_epi64(even[j], _mm256_mul_epi32(v, v));
        const __m256i high = _mm256_srli_epi64(v, 32);
        odd[j] = _mm256_add_epi64(odd[j], _mm256_mul_epi32(high, high));
      }
    }
    for (int j = 0; j < G; ++j) {
      uint64_t e[4], o[4];
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(e), even[j]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), odd[j]);
      for (int k = 0; k < 4; ++k) out[8 * j + 2 * k] += e[k], out[8 * j + 2 * k + 1] += o[k];
    }
  }
  return i;
}

QK_AVX2 void Avx2RmsS24(LONG channels, const void* samples, LONG frames, float* out) {
  constexpr int T = QKSAMPLETYPE_S24;
  if (channels < 1) return;
  const size_t c = size_t(channels);
  const size_t groups = c >> std::min(__builtin_ctzll(c), 3);  // lcm(8, c) / 8, as Avx2RmsInt
  if (groups > 8) return Rms<T>(channels, samples, frames, out);
  if (frames < 0) frames = 0;
  const auto* p = static_cast<const BYTE*>(samples);
  const size_t n = size_t(frames) * c;
  unsigned __int128 byResidue[64];
  size_t i;
  switch (groups) {
    case 1: i = Squares24ByResidue<1>(p, n, byResidue); break;
    case 2: i = Squares24ByResidue<2>(p, n, byResidue); break;
    case 3: i = Squares24ByResidue<3>(p, n, byResidue); break;
    case 4: i = Squares24ByResidue<4>(p, n, byResidue); break;
    case 5: i = Squares24ByResidue<5>(p, n, byResidue); break;
    case 6: i = Squares24ByResidue<6>(p, n, byResidue); break;
    case 7: i = Squares24ByResidue<7>(p, n, byResidue); break;
    default: i = Squares24ByResidue<8>(p, n, byResidue); break;
  }
  const size_t period = 8 * groups;  // the vectors stop at a whole number of periods, as above
  for (size_t k = 0; i < n; ++i, k = k + 1 == period ? 0 : k + 1) {
    const int64_t v = Fmt<T>::Load(p + i * 3);
    byResidue[k] += uint64_t(v * v);
  }
  const double count = frames > 1 ? double(frames) : 1.0;
  for (size_t ch = 0; ch < c; ++ch) {
    unsigned __int128 sum = 0;
    for (size_t k = ch; k < period; k += c) sum += byResidue[k];
    Sum128 acc;
    acc.lo = uint64_t(sum);
    acc.hi = uint64_t(sum >> 64);
    out[ch] = IntRms<T>::Result(acc, count);
  }
}

// The float kernels of a level.
template <int T>
QkAudioCalcRMSFn FloatRmsAt(int level) {
  return level >= 3 ? &rms_avx512::MeasureRms<T> : level >= 2 ? &rms_avx2::MeasureRms<T> : &Rms<T>;
}
template <int T>
QkAudioCalcPreRMSFn FloatPreRmsAt(int level) {
  return level >= 3 ? &rms_avx512::MeasurePreRms<T> : level >= 2 ? &rms_avx2::MeasurePreRms<T> : &PreRmsKernel<T>;
}

// Frames x channels must stay below 2^31 (the kernels count samples in 32 bits).
bool FitsKernel(const WAVEFORMATEX* format, DWORD frames) {
  return uint64_t{frames} * format->nChannels <= 0x7FFFFFFFu;
}

}  // namespace

QkAudioCalcRMSFn qkrms::RmsKernelAt(int level, int type) {
  const bool avx2 = level >= 2;
  switch (type) {
    case QKSAMPLETYPE_U8: return avx2 ? &Avx2RmsInt<QKSAMPLETYPE_U8> : &Rms<QKSAMPLETYPE_U8>;
    case QKSAMPLETYPE_S8: return avx2 ? &Avx2RmsInt<QKSAMPLETYPE_S8> : &Rms<QKSAMPLETYPE_S8>;
    case QKSAMPLETYPE_S16: return avx2 ? &Avx2RmsInt<QKSAMPLETYPE_S16> : &Rms<QKSAMPLETYPE_S16>;
    case QKSAMPLETYPE_S24: return avx2 ? &Avx2RmsS24 : &Rms<QKSAMPLETYPE_S24>;
    case QKSAMPLETYPE_S24IN32: return &Rms<QKSAMPLETYPE_S24IN32>;
    case QKSAMPLETYPE_S32: return FloatRmsAt<QKSAMPLETYPE_S32>(level);
    case QKSAMPLETYPE_F32: return FloatRmsAt<QKSAMPLETYPE_F32>(level);
    case QKSAMPLETYPE_F64: return FloatRmsAt<QKSAMPLETYPE_F64>(level);
    default: return nullptr;
  }
}

QkAudioCalcPreRMSFn qkrms::PreRmsKernelAt(int level, int type) {
  switch (type) {
    case QKSAMPLETYPE_F32: return FloatPreRmsAt<QKSAMPLETYPE_F32>(level);
    case QKSAMPLETYPE_F64: return FloatPreRmsAt<QKSAMPLETYPE_F64>(level);
    default: return nullptr;
  }
}

QK_API QkAudioCalcRMSFn QkAudio_GetCalcRMSFunction(const WAVEFORMATEX* format) {
  if (!format) return nullptr;
  return qkrms::RmsKernelAt(qkmix::MixLevel(), QkAudio_GetSampleType(format));
}

QK_API HRESULT QkAudio_CalcRMS(const WAVEFORMATEX* format, const void* samples, DWORD frames, float* out) {
  if (frames == 0) return S_OK;
  if (!format) return E_INVALIDARG;
  const QkAudioCalcRMSFn fn = QkAudio_GetCalcRMSFunction(format);
  if (!fn) return E_NOTIMPL;
  if (!samples || !out || !FitsKernel(format, frames)) return E_INVALIDARG;
  fn(format->nChannels, samples, static_cast<LONG>(frames), out);
  return S_OK;
}

QK_API QkAudioCalcPreRMSFn QkAudio_GetCalcPreRMSFunction(const WAVEFORMATEX* format) {
  if (!format) return nullptr;
  return qkrms::PreRmsKernelAt(qkmix::MixLevel(), QkAudio_GetSampleType(format));
}

QK_API HRESULT QkAudio_CalcPreRMS(const WAVEFORMATEX* format, const void* samples, DWORD frames, float* out,
                                  LONG squared) {
  if (frames == 0) return S_OK;
  if (!format) return E_INVALIDARG;
  const QkAudioCalcPreRMSFn fn = QkAudio_GetCalcPreRMSFunction(format);
  if (!fn) return E_NOTIMPL;
  if (!samples || !out || !FitsKernel(format, frames)) return E_INVALIDARG;
  fn(format->nChannels, samples, static_cast<LONG>(frames), out, squared);
  return S_OK;
}

#undef QK_AVX2
