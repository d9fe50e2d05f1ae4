// The mix kernels from one generic definition: a sample layout (qkac::Fmt) for each side and a
// rule that says how one source sample, scaled by its gain, goes into one destination sample.
// The walks over a buffer (whole interleaved buffers, single strided channels) are written once and
// take the rule as a type; a further family of kernels adds a rule or a walk, not a copy of these.
//
// The normalised value x of a source sample is v x 2^-(N-1) for an integer v of N significant bits
// (exact in double; a 24-in-32 word is read whole), and the sample itself, widened, for floats.
#pragma once
#include <emmintrin.h>

#include <array>
#include <type_traits>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "audio/formats/qkaudiomix.h"
#include "base/qkcpu.h"

namespace qkmix {

using qkac::Fmt;

// The eight types with mix kernels, in the order of the kernel tables.
inline constexpr int kMixTypes[8] = {QKSAMPLETYPE_U8,      QKSAMPLETYPE_S8,  QKSAMPLETYPE_S16, QKSAMPLETYPE_S24,
                                     QKSAMPLETYPE_S24IN32, QKSAMPLETYPE_S32, QKSAMPLETYPE_F32, QKSAMPLETYPE_F64};

// Index of a type in kMixTypes, -1 for every other value.
constexpr int MixTypeIndex(int t) {
  switch (t) {
    case QKSAMPLETYPE_U8: return 0;
    case QKSAMPLETYPE_S8: return 1;
    case QKSAMPLETYPE_S16: return 2;
    case QKSAMPLETYPE_S24: return 3;
    case QKSAMPLETYPE_S24IN32: return 4;
    case QKSAMPLETYPE_S32: return 5;
    case QKSAMPLETYPE_F32: return 6;
    case QKSAMPLETYPE_F64: return 7;
    default: return -1;
  }
}
static_assert([] {
  for (int i = 0; i < 8; ++i)
    if (MixTypeIndex(kMixTypes[i]) != i) return false;
  return true;
}());

template <int ST>
inline double Normalised(const BYTE* s) {
  if constexpr (Fmt<ST>::kFloat)
    return Fmt<ST>::Load(s);
  else
    return static_cast<double>(Fmt<ST>::Load(s)) * qkac::kInScale<Fmt<ST>::kBits>;
}

// The integer nearest to x x 2^(N-1), ties to even, after clamping to the N-bit range.
template <int Bits>
inline int32_t Rounded(double x) {
  return static_cast<int32_t>(qkac::RoundClamp<Bits>(x));
}

template <int DT>
inline int64_t Saturate(int64_t v) {
  return v < Fmt<DT>::kMin ? Fmt<DT>::kMin : (v > Fmt<DT>::kMax ? Fmt<DT>::kMax : v);
}

// ---- the rules ----------------------------------------------------------------------------------
// Each rule: static void Mix<DT, ST>(BYTE* d, const BYTE* s, double g), destination sample d,
// source sample s, gain g.

// R, rounded contribution (8-bit, 16-bit and 24-in-32 destinations): the contribution x g is
// clamped and rounded on its own, then added to the destination value with saturation.
struct RuleR {
  template <int DT, int ST>
  static void Mix(BYTE* d, const BYTE* s, double g) {
    const int64_t k = Rounded<Fmt<DT>::kBits>(Normalised<ST>(s) * g);
    Fmt<DT>::Store(d, static_cast<uint32_t>(Saturate<DT>(int64_t{Fmt<DT>::Load(d)} + k)));
  }
};

// S, rounded sum (packed 24-bit and 32-bit destinations): x g plus the destination's normalised
// value, then clamped and rounded once.
struct RuleS {
  template <int DT, int ST>
  static void Mix(BYTE* d, const BYTE* s, double g) {
    const double w = static_cast<double>(Fmt<DT>::Load(d)) * qkac::kInScale<Fmt<DT>::kBits>;
    Fmt<DT>::Store(d, static_cast<uint32_t>(Rounded<Fmt<DT>::kBits>(Normalised<ST>(s) * g + w)));
  }
};

// A, integer widening at unity: the source value shifted to the destination's width, added with
// saturation. Only used at a gain of exactly 1.0 (the walks switch to rule R under any other gain).
struct RuleA {
  template <int DT, int ST>
  static void Mix(BYTE* d, const BYTE* s, double) {
    static_assert(!Fmt<DT>::kFloat && !Fmt<ST>::kFloat && Fmt<DT>::kBits >= Fmt<ST>::kBits);
    const int64_t v = int64_t{Fmt<ST>::Load(s)} * (int64_t{1} << (Fmt<DT>::kBits - Fmt<ST>::kBits));
    Fmt<DT>::Store(d, static_cast<uint32_t>(Saturate<DT>(int64_t{Fmt<DT>::Load(d)} + v)));
  }
};

// F, float destination: the sum formed in double, rounded once to single.
struct RuleF {
  template <int DT, int ST>
  static void Mix(BYTE* d, const BYTE* s, double g) {
    static_assert(DT == QKSAMPLETYPE_F32);
    const double w = Fmt<DT>::LoadSingle(d);
    Fmt<DT>::StoreSingle(d, static_cast<float>(w + Normalised<ST>(s) * g));
  }
};

// P, float destination: the product x g formed in double and rounded to single, added in single.
struct RuleP {
  template <int DT, int ST>
  static void Mix(BYTE* d, const BYTE* s, double g) {
    Add<DT>(d, Normalised<ST>(s), g);
  }
  template <int DT>
  static void Add(BYTE* d, double x, double g) {
    static_assert(DT == QKSAMPLETYPE_F32);
    const float p = static_cast<float>(x * g);
    Fmt<DT>::StoreSingle(d, Fmt<DT>::LoadSingle(d) + p);
  }
};

// Q, float destination: the gain and the sample rounded to single, product and sum in single.
struct RuleQ {
  template <int DT, int ST>
  static void Mix(BYTE* d, const BYTE* s, double g) {
    static_assert(DT == QKSAMPLETYPE_F32);
    const float p = static_cast<float>(g) * static_cast<float>(Normalised<ST>(s));
    Fmt<DT>::StoreSingle(d, Fmt<DT>::LoadSingle(d) + p);
  }
};

// D, double destination: d + x g in double.
struct RuleD {
  template <int DT, int ST>
  static void Mix(BYTE* d, const BYTE* s, double g) {
    Add<DT>(d, Normalised<ST>(s), g);
  }
  template <int DT>
  static void Add(BYTE* d, double x, double g) {
    static_assert(DT == QKSAMPLETYPE_F64);
    Fmt<DT>::Store(d, Fmt<DT>::Load(d) + x * g);
  }
};

// ---- the walks ----------------------------------------------------------------------------------

// A whole interleaved buffer: sample i with gains[i mod channels], first sample to last. With
// SkipSame the kernel does nothing when the two buffers are the same.
template <class Rule, int DT, int ST, bool SkipSame>
void MixBuffer(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  if (count <= 0 || channels == 0) return;
  if constexpr (SkipSame) {
    if (dst == src) return;
  }
  constexpr size_t db = Fmt<DT>::kBytes, sb = Fmt<ST>::kBytes;
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const BYTE*>(src);
  const size_t n = size_t(count);
  if (channels == 1) {
    const double g = gains[0];
    size_t i = 0;
    for (; n - i >= 4; i += 4) {
      Rule::template Mix<DT, ST>(d + i * db, s + i * sb, g);
      Rule::template Mix<DT, ST>(d + (i + 1) * db, s + (i + 1) * sb, g);
      Rule::template Mix<DT, ST>(d + (i + 2) * db, s + (i + 2) * sb, g);
      Rule::template Mix<DT, ST>(d + (i + 3) * db, s + (i + 3) * sb, g);
    }
    for (; i < n; ++i) Rule::template Mix<DT, ST>(d + i * db, s + i * sb, g);
  } else if (channels == 2) {
    const double g0 = gains[0], g1 = gains[1];
    size_t i = 0;
    for (; n - i >= 4; i += 4) {
      Rule::template Mix<DT, ST>(d + i * db, s + i * sb, g0);
      Rule::template Mix<DT, ST>(d + (i + 1) * db, s + (i + 1) * sb, g1);
      Rule::template Mix<DT, ST>(d + (i + 2) * db, s + (i + 2) * sb, g0);
      Rule::template Mix<DT, ST>(d + (i + 3) * db, s + (i + 3) * sb, g1);
    }
    for (; i < n; ++i) Rule::template Mix<DT, ST>(d + i * db, s + i * sb, (i & 1) ? g1 : g0);
  } else {
    DWORD c = 0;
    for (size_t i = 0; i < n; ++i) {
      Rule::template Mix<DT, ST>(d + i * db, s + i * sb, gains[c]);
      if (++c == channels) c = 0;
    }
  }
}

// One strided channel: destination sample dstChannel + k x dstChannels with source sample
// srcChannel + k x srcChannels, k = 0 .. frames - 1. With SkipSame the kernel does nothing when the
// two channels' first samples are at the same address.
template <class Rule, int DT, int ST, bool SkipSame>
void MixChannel(void* dst, DWORD dstChannels, DWORD dstChannel, const void* src, DWORD srcChannels,
                DWORD srcChannel, LONG frames, double gain) {
  if (frames <= 0) return;
  constexpr size_t db = Fmt<DT>::kBytes, sb = Fmt<ST>::kBytes;
  BYTE* d = static_cast<BYTE*>(dst) + size_t(dstChannel) * db;
  const BYTE* s = static_cast<const BYTE*>(src) + size_t(srcChannel) * sb;
  if constexpr (SkipSame) {
    if (static_cast<const void*>(d) == static_cast<const void*>(s)) return;
  }
  if constexpr (std::is_same_v<Rule, RuleA>) {
    // The integer walk holds at unity only; any other gain goes through the normalised value.
    if (gain != 1.0) return MixChannel<RuleR, DT, ST, false>(d, dstChannels, 0, s, srcChannels, 0, frames, gain);
  }
  const size_t dstep = size_t(dstChannels) * db, sstep = size_t(srcChannels) * sb;
  LONG k = 0;
  for (; frames - k >= 4; k += 4, d += 4 * dstep, s += 4 * sstep) {
    Rule::template Mix<DT, ST>(d, s, gain);
    Rule::template Mix<DT, ST>(d + dstep, s + sstep, gain);
    Rule::template Mix<DT, ST>(d + 2 * dstep, s + 2 * sstep, gain);
    Rule::template Mix<DT, ST>(d + 3 * dstep, s + 3 * sstep, gain);
  }
  for (; k < frames; ++k, d += dstep, s += sstep) Rule::template Mix<DT, ST>(d, s, gain);
}

// The enveloped walk: frames of Width samples (0: the channel count given), the gain stepped once
// per frame by the recurrence Curve (0 constant, 1 linear, 2 quadratic: g += step, step += change).
// Width 1 is a one-channel destination: each sample takes the sum of one source frame. Samples
// are read raw (Fmt::Load widened): the gain carries the scale. The rule's Add forms the product.
template <class Rule, int DT, int ST, int Width, int Curve>
void EnvelopeRun(BYTE* d, const BYTE* s, size_t frames, size_t width, size_t srcWidth, double& g, double& step,
                 double change) {
  constexpr size_t db = Fmt<DT>::kBytes, sb = Fmt<ST>::kBytes;
  if constexpr (Width != 0) width = Width;
  if constexpr (Width == 1) {
    if (srcWidth == 1) {
      for (size_t f = 0; f < frames; ++f, d += db, s += sb) {
        Rule::template Add<DT>(d, Fmt<ST>::Load(s), g);
        if constexpr (Curve >= 1) g += step;
        if constexpr (Curve == 2) step += change;
      }
      return;
    }
  } else {
    srcWidth = width;
  }
  const size_t dstep = width * db, sstep = srcWidth * sb;
  for (size_t f = 0; f < frames; ++f, d += dstep, s += sstep) {
    if constexpr (Width == 1) {
      double v = Fmt<ST>::Load(s);
      for (size_t c = 1; c < srcWidth; ++c) v += Fmt<ST>::Load(s + c * sb);
      Rule::template Add<DT>(d, v, g);
    } else {
      for (size_t c = 0; c < width; ++c) Rule::template Add<DT>(d + c * db, Fmt<ST>::Load(s + c * sb), g);
    }
    if constexpr (Curve >= 1) g += step;
    if constexpr (Curve == 2) step += change;
  }
}

// One enveloped kernel: the recurrence chosen once per call (a step change that is not 0, a NaN
// included, makes it quadratic; else a step that is not 0 linear; else constant); the gain and
// step reached go back into the record.
template <class Rule, int DT, int ST, int Width, class Cooked>
void MixEnvelope(void* dst, const void* src, LONG frames, DWORD channels, Cooked* ck) {
  if (frames <= 0 || !ck) return;
  const size_t width = Width == 1 ? 1 : size_t(channels), srcWidth = channels ? size_t(channels) : 1;
  if (width == 0) return;
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const BYTE*>(src);
  double g = ck->dGain, step = ck->dStep;
  const double change = ck->dStepChange;
  const size_t n = size_t(frames);
  if (change != 0.0) {
    EnvelopeRun<Rule, DT, ST, Width, 2>(d, s, n, width, srcWidth, g, step, change);
  } else if (step != 0.0) {
    EnvelopeRun<Rule, DT, ST, Width, 1>(d, s, n, width, srcWidth, g, step, change);
  } else {
    EnvelopeRun<Rule, DT, ST, Width, 0>(d, s, n, width, srcWidth, g, step, change);
  }
  ck->dGain = g;
  ck->dStep = step;
}

// ---- float into float ---------------------------------------------------------------------------

// The plain 32-from-32 kernel: nothing when the buffers are the same; rule P for one and two
// channels, rule Q for more.
inline void MixF32F32(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  if (dst == src) return;
  if (channels <= 2)
    MixBuffer<RuleP, QKSAMPLETYPE_F32, QKSAMPLETYPE_F32, false>(dst, src, count, channels, gains);
  else
    MixBuffer<RuleQ, QKSAMPLETYPE_F32, QKSAMPLETYPE_F32, false>(dst, src, count, channels, gains);
}

// A double gain that single precision holds exactly: then the single-precision product of the
// rounded gain and a single sample equals the double product rounded to single (the exact product
// of two 24-bit significands fits in a double), so rules P and Q agree and four lanes of single
// precision give rule P's results.
inline bool ExactInSingle(double g) { return static_cast<double>(static_cast<float>(g)) == g; }

// A gain under which every 16-bit sample's product x g is exact in single precision: g x 2^-15
// (the factor returned) is exactly that, and zero or a normal single of at most 8 significant
// bits, far from overflow. The single-precision sum of the destination and that product then
// equals the double sum rounded once (a double holds more than twice a single's precision, so
// rounding twice is harmless for a sum of two singles). A gain too small for g x 2^-15 to be exact
// (a subnormal double) has no such factor: its products are not zero, and round by the mode.
inline bool ExactS16Factor(double g, float* factor) {
  const double f = g * (1.0 / 32768.0);
  const float fs = static_cast<float>(f);
  if (!(static_cast<double>(fs) == f) || !(f * 32768.0 == g) || !(g <= 0x1p64 && g >= -0x1p64)) return false;
  uint32_t bits;
  std::memcpy(&bits, &fs, 4);
  if ((bits & 0x7FFFFFFFu) != 0 && ((bits & 0x7F800000u) == 0 || (bits & 0xFFFFu) != 0)) return false;
  *factor = fs;
  return true;
}

// A gain under which the vector forms may form an integer source's rule-R contribution as v g
// scaled by a power of two (ContributionOfInts) in place of the plain rule's (v 2^-(S-1) g)
// 2^(D-1): scaling by a power of two commutes with the rounding of a product as long as every
// value stays in the normal range, which a gain of 0, NaN or of magnitude 2^-960 or more
// guarantees (a sample is below 2^31 and at least 1, the scales at least 2^-31). The product of a
// smaller gain can round to zero in one order and not in the other, which a directed rounding
// mode then turns into a unit of difference: such gains take the plain rule's order.
inline bool ReorderableGain(double g) { return !(g < 0x1p-960 && g > -0x1p-960) || g == 0.0; }

// Single floats at any address (callers' buffers need not be 4-byte aligned).
QK_SAMPLE_ACCESS float LoadF(const float* p) { return qkfmt::LoadAt<float>(p); }
QK_SAMPLE_ACCESS void StoreF(float* p, float v) { qkfmt::StoreAt(p, v); }

// One stereo frame of the static pan: each product rounded to single, the two products of an
// output summed before an add to the destination.
QK_SAMPLE_ACCESS void PanFrame(float* d, const float* s, const tQKENGINE_PAN2STEREO& m, bool add) {
  const float l = LoadF(s), r = LoadF(s + 1);
  const float lo = m.ll * l + m.rl * r, ro = m.lr * l + m.rr * r;
  StoreF(d, add ? LoadF(d) + lo : lo);
  StoreF(d + 1, add ? LoadF(d + 1) + ro : ro);
}

// The gains of `lanes` consecutive samples that start at channel 0, without a division per lane.
template <class T>
inline void FillLanes(T* out, size_t lanes, DWORD channels, const double* gains) {
  for (size_t k = 0, c = 0; k < lanes; ++k) {
    out[k] = static_cast<T>(gains[c]);
    c = c + 1 == channels ? 0 : c + 1;
  }
}

// Destination blocks from this size on are written past the cache by the static gain and pan:
// below it the data stays in the cache for whoever reads it next, and normal stores need no fence.
// 16 MB: a block and its source up to about this size fit the last-level cache of current
// processors, and a block that fits is read back from there faster than streaming stores write
// it to memory (measured at 8 MB: 10 % slower streamed on an idle machine).
inline constexpr size_t kStreamBytes = size_t{1} << 24;

// The level the mix selectors choose by under the current support bits: 0 plain, 1 SSE2, 2 AVX2,
// 3 AVX-512 (neither AVX level has a bit of its own: every SSE level and the processor's AVX bit
// allowed, and the processor's and the system's consent). One load: the level is worked out when
// the allowed mask changes, not at every block.
inline int MixLevel() { return qkcpu::VectorLevel(); }
// The level as last worked out, or -1 before it first is: for entries that jump straight to a
// kernel at the top level and leave everything else (the first call included) to a path that asks
// MixLevel().
inline int KnownMixLevel() { return qkcpu::g_vectorLevel.load(std::memory_order_relaxed); }

void Sse2MixF32F32(void* dst, const void* src, LONG count, DWORD channels, const double* gains);
void Avx2MixF32F32(void* dst, const void* src, LONG count, DWORD channels, const double* gains);
void Sse2MixF32S16(void* dst, const void* src, LONG count, DWORD channels, const double* gains);
void Avx2MixF32S16(void* dst, const void* src, LONG count, DWORD channels, const double* gains);
void Avx2Gain(float* d, const float* s, size_t frames, float gl, float gr, bool add);
void Avx2Pan(float* d, const float* s, size_t frames, const tQKENGINE_PAN2STEREO& m, bool add);
// The AVX2 kernel of a pair without a form of its own above (null for those two and for pairs it
// does not cover); indexes as in kMixTypes.
QkAudioMixFn Avx2MixKernel(int dstIndex, int srcIndex);
// The channel map into single floats for m (1, 2 or 4) source channels from srcChannel on that
// land on m destination channels in the same order: d and s point at the first routed sample of
// frame 0, the steps are the frames' sizes (floats, bytes), gains the m channels' gains. Returns
// the frames done (from 0 on); the rest are left to the plain walk. Indexed [m / 2][source index
// as in kMixTypes].
using RoutesF32Fn = LONG (*)(float* d, size_t dstep, const BYTE* s, size_t sstep, const double* gains, LONG frames);
extern const std::array<std::array<RoutesF32Fn, 8>, 3> kAvx2RoutesF32;
// The same at the AVX-512 level: its own forms for 16-bit and single-float sources into
// destinations of at most 8 channels, the AVX2 forms otherwise. These do every frame (what an
// AVX2 form leaves, by RunTail) and return frames.
extern const std::array<std::array<RoutesF32Fn, 8>, 3> kAvx512RoutesF32;

// Any channel map into a stereo bus of single floats from 16-bit or single-float frames of two or
// more channels (srcType QKSAMPLETYPE_S16 or QKSAMPLETYPE_F32), buffers apart: routes in the order
// of their source channels, each to bus channel `to` (0 or 1) from byte `src` of a source frame
// (sstep bytes, srcChannels channels), at most 32 routes. Does the frames of whole steps of eight
// from frame 0 and returns how many; the rest are left to the plain walk.
struct StereoRoute {
  size_t to, src;
  double gain;
};
LONG Avx2StereoRoutesF32(int srcType, float* d, const BYTE* s, size_t sstep, DWORD srcChannels, const StereoRoute* r,
                         size_t m, LONG frames);

// The rule of the channel walk into single floats from a source type: P for 16-bit samples, Q for
// floats, F for the other integers.
template <int ST>
using RunRule = std::conditional_t<ST == QKSAMPLETYPE_S16, RuleP, std::conditional_t<Fmt<ST>::kFloat, RuleQ, RuleF>>;

// Frames `done` to `frames` of a run of M channels (as in RoutesF32Fn) by the plain walk, frame by
// frame and each frame's channels in order: what the vector forms of a run leave.
template <int ST, size_t M>
__attribute__((noinline)) void RunTail(float* d, size_t dstep, const BYTE* s, size_t sstep, const double* gains,
                                       LONG done, LONG frames) {
  for (LONG k = done; k < frames; ++k) {
    BYTE* p = reinterpret_cast<BYTE*>(d + size_t(k) * dstep);
    const BYTE* q = s + size_t(k) * sstep;
    for (size_t j = 0; j < M; ++j)
      RunRule<ST>::template Mix<QKSAMPLETYPE_F32, ST>(p + j * sizeof(float), q + j * Fmt<ST>::kBytes, gains[j]);
  }
}
void Avx512MixF32F32(void* dst, const void* src, LONG count, DWORD channels, const double* gains);
// Single floats from 32-bit samples and from 24-bit values in 32-bit words, rule F.
void Avx512MixF32S32(void* dst, const void* src, LONG count, DWORD channels, const double* gains);
void Avx512MixF32S24In32(void* dst, const void* src, LONG count, DWORD channels, const double* gains);
// 16-bit samples into 16-bit samples under general finite gains, rule R.
void Avx512MixS16S16(void* dst, const void* src, LONG count, DWORD channels, const double* gains);
// Doubles from doubles, single floats, 16-bit, 32-bit and 24-in-32 samples, rule D.
void Avx512MixF64F64(void* dst, const void* src, LONG count, DWORD channels, const double* gains);
void Avx512MixF64F32(void* dst, const void* src, LONG count, DWORD channels, const double* gains);
void Avx512MixF64S16(void* dst, const void* src, LONG count, DWORD channels, const double* gains);
void Avx512MixF64S32(void* dst, const void* src, LONG count, DWORD channels, const double* gains);
void Avx512MixF64S24In32(void* dst, const void* src, LONG count, DWORD channels, const double* gains);
// The stereo gain, and the static pan from the caller's record (the gain where its cross gains
// compare equal to zero).
void Avx512Gain(float* d, const float* s, size_t frames, float gl, float gr, bool add);
void Avx512Pan(float* d, const float* s, size_t frames, const tQKENGINE_PAN2STEREO* pan, bool add);

// The caller's first one or two gains as singles in the low lanes of *f; false when one of them is
// not exact in single (or is NaN): single lanes then would not give the plain rule.
inline bool ExactSingleGains(DWORD count, const double* gains, __m128* f) {
  const __m128d x = count == 1 ? _mm_load_sd(gains) : _mm_loadu_pd(gains);
  *f = _mm_cvtpd_ps(x);
  const int equal = _mm_movemask_pd(_mm_cmpeq_pd(_mm_cvtps_pd(*f), x));
  return count == 1 ? (equal & 1) != 0 : equal == 3;
}

}  // namespace qkmix
