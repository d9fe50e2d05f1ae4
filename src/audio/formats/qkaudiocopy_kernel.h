// The conversion kernels from one generic definition. Every kernel follows one rule: read the
// sample (an integer v of N bits is v x 2^-(N-1), exactly, as a double), multiply by the gain in
// double unless it is exactly 1.0, and store: integers scaled by 2^(N-1), clamped and rounded to
// nearest with ties to even; floats rounded to single or kept as double. A few cells differ on
// purpose (see ConvertOne). A kernel whose destination is wider walks backward, so that every
// pair converts correctly in place.
#pragma once
#include <array>
#include <cstring>

#include "audio/formats/qkaudiocopy.h"
#include "audio/formats/qkchannelcopy.h"
#include "audio/formats/qkpeaks.h"
#include "audio/formats/qkunaligned.h"

namespace qkac {

// ---- sample layouts ---------------------------------------------------------------------------

// A sample's read and write, inlined in every build (per sample, a call would dominate the
// sanitizer builds' unoptimised kernels).
#define QKF_ACCESS QK_SAMPLE_ACCESS static

template <int T>
struct Fmt;

template <int Bytes, int Bits>
struct IntFmt {
  static constexpr bool kFloat = false;
  static constexpr int kBytes = Bytes;
  static constexpr int kBits = Bits;
  static constexpr int64_t kMin = -(int64_t{1} << (Bits - 1));
  static constexpr int64_t kMax = (int64_t{1} << (Bits - 1)) - 1;
};

template <>
struct Fmt<QKSAMPLETYPE_U8> : IntFmt<1, 8> {
  QKF_ACCESS int32_t Load(const BYTE* p) { return static_cast<int8_t>(p[0] ^ 0x80u); }
  QKF_ACCESS void Store(BYTE* p, uint32_t v) { p[0] = static_cast<BYTE>(v ^ 0x80u); }
};
template <>
struct Fmt<QKSAMPLETYPE_S8> : IntFmt<1, 8> {
  QKF_ACCESS int32_t Load(const BYTE* p) { return static_cast<int8_t>(p[0]); }
  QKF_ACCESS void Store(BYTE* p, uint32_t v) { p[0] = static_cast<BYTE>(v); }
};
template <>
struct Fmt<QKSAMPLETYPE_S16> : IntFmt<2, 16> {
  QKF_ACCESS int32_t Load(const BYTE* p) { return qkfmt::LoadAt<int16_t>(p); }
  QKF_ACCESS void Store(BYTE* p, uint32_t v) { qkfmt::StoreAt(p, static_cast<uint16_t>(v)); }
};
template <>
struct Fmt<QKSAMPLETYPE_S16BE> : IntFmt<2, 16> {
  QKF_ACCESS int32_t Load(const BYTE* p) { return static_cast<int16_t>((p[0] << 8) | p[1]); }
  QKF_ACCESS void Store(BYTE* p, uint32_t v) {
    p[0] = static_cast<BYTE>(v >> 8);
    p[1] = static_cast<BYTE>(v);
  }
};
template <>
struct Fmt<QKSAMPLETYPE_S24> : IntFmt<3, 24> {
  QKF_ACCESS int32_t Load(const BYTE* p) {
    return static_cast<int32_t>((uint32_t{p[0]} << 8) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 24)) >> 8;
  }
  QKF_ACCESS void Store(BYTE* p, uint32_t v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
  }
};
template <>
struct Fmt<QKSAMPLETYPE_S24BE> : IntFmt<3, 24> {
  QKF_ACCESS int32_t Load(const BYTE* p) {
    return static_cast<int32_t>((uint32_t{p[2]} << 8) | (uint32_t{p[1]} << 16) | (uint32_t{p[0]} << 24)) >> 8;
  }
  QKF_ACCESS void Store(BYTE* p, uint32_t v) {
    p[2] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[0] = static_cast<BYTE>(v >> 16);
  }
};
// A 24-bit value in a 32-bit word: the whole word is read (not clipped), the stored result is
// already within the 24-bit range and is written sign-extended.
template <>
struct Fmt<QKSAMPLETYPE_S24IN32> : IntFmt<4, 24> {
  QKF_ACCESS int32_t Load(const BYTE* p) { return qkfmt::LoadAt<int32_t>(p); }
  QKF_ACCESS void Store(BYTE* p, uint32_t v) { qkfmt::StoreAt(p, v); }
};
template <>
struct Fmt<QKSAMPLETYPE_S32> : IntFmt<4, 32> {
  QKF_ACCESS int32_t Load(const BYTE* p) { return qkfmt::LoadAt<int32_t>(p); }
  QKF_ACCESS void Store(BYTE* p, uint32_t v) { qkfmt::StoreAt(p, v); }
};
template <>
struct Fmt<QKSAMPLETYPE_S32BE> : IntFmt<4, 32> {
  QKF_ACCESS int32_t Load(const BYTE* p) { return static_cast<int32_t>(__builtin_bswap32(Fmt<QKSAMPLETYPE_S32>::Load(p))); }
  QKF_ACCESS void Store(BYTE* p, uint32_t v) { Fmt<QKSAMPLETYPE_S32>::Store(p, __builtin_bswap32(v)); }
};
template <>
struct Fmt<QKSAMPLETYPE_F32> {
  static constexpr bool kFloat = true;
  static constexpr int kBytes = 4;
  static constexpr int kBits = 32;
  QKF_ACCESS float LoadSingle(const BYTE* p) { return qkfmt::LoadAt<float>(p); }
  QKF_ACCESS double Load(const BYTE* p) { return LoadSingle(p); }
  QKF_ACCESS void StoreSingle(BYTE* p, float v) { qkfmt::StoreAt(p, v); }
  QKF_ACCESS void Store(BYTE* p, double v) { StoreSingle(p, static_cast<float>(v)); }
};
template <>
struct Fmt<QKSAMPLETYPE_F64> {
  static constexpr bool kFloat = true;
  static constexpr int kBytes = 8;
  static constexpr int kBits = 64;
  QKF_ACCESS double Load(const BYTE* p) { return qkfmt::LoadAt<double>(p); }
  QKF_ACCESS void Store(BYTE* p, double v) { qkfmt::StoreAt(p, v); }
};

// The two 32-bit containers of tag 0xFE03, which only the channel-mapping kernels handle: a
// 16-bit value (the low half of the word is read) and a 24-bit value (the whole word is read, like
// type 48); a result is stored sign-extended to 32 bits.
template <>
struct Fmt<QKSAMPLETYPE_S16IN32_FE03> : IntFmt<4, 16> {
  QKF_ACCESS int32_t Load(const BYTE* p) { return Fmt<QKSAMPLETYPE_S16>::Load(p); }
  QKF_ACCESS void Store(BYTE* p, uint32_t v) { qkfmt::StoreAt(p, static_cast<int32_t>(static_cast<int16_t>(v))); }
};
template <>
struct Fmt<QKSAMPLETYPE_S24IN32_FE03> : IntFmt<4, 24> {
  QKF_ACCESS int32_t Load(const BYTE* p) { return Fmt<QKSAMPLETYPE_S24IN32>::Load(p); }
  QKF_ACCESS void Store(BYTE* p, uint32_t v) { qkfmt::StoreAt(p, static_cast<int32_t>(v << 8) >> 8); }
};

// Looks up the index of a sample type in a table of types: -1 for a type that is not in it.
template <size_t N>
class TypeIndexOf {
 public:
  constexpr explicit TypeIndexOf(const int (&types)[N]) : index_{} {
    for (auto& x : index_) x = -1;
    for (size_t i = 0; i < N; ++i) index_[size_t(types[i])] = static_cast<signed char>(i);
  }
  constexpr int operator()(int t) const { return t >= 0 && t < kCodes ? index_[size_t(t)] : -1; }

 private:
  static constexpr int kCodes = 130;  // every code up to 129
  signed char index_[kCodes];
};

// The eleven convertible types, in the order of the kernel table.
inline constexpr int kTypes[11] = {QKSAMPLETYPE_U8,  QKSAMPLETYPE_S8,       QKSAMPLETYPE_S16, QKSAMPLETYPE_S16BE,
                                   QKSAMPLETYPE_S24, QKSAMPLETYPE_S24BE,    QKSAMPLETYPE_S24IN32,
                                   QKSAMPLETYPE_S32, QKSAMPLETYPE_S32BE,    QKSAMPLETYPE_F32, QKSAMPLETYPE_F64};

// Pairs without a kernel: big-endian 16/24-bit destinations from the 32-bit containers 48 and 66.
constexpr bool HasKernel(int d, int s) {
  return !((d == QKSAMPLETYPE_S16BE || d == QKSAMPLETYPE_S24BE) && (s == QKSAMPLETYPE_S24IN32 || s == QKSAMPLETYPE_S32BE));
}

// ---- the rule ---------------------------------------------------------------------------------

// Scale, clamp and round a value of full scale 1.0 to an N-bit integer: y + 1.5 x 2^52 in double
// leaves the integer nearest to y (ties to even) in the low bits of the double's representation.
template <int Bits>
QK_SAMPLE_ACCESS uint32_t RoundClamp(double x) {
  constexpr double kScale = static_cast<double>(int64_t{1} << (Bits - 1));
  constexpr double kLo = -kScale;
  constexpr double kHi = kScale - 1.0;
  double y = x * kScale;
  y = y < kLo ? kLo : y;
  y = kHi < y ? kHi : y;
  const double t = y + 6755399441055744.0;
  return static_cast<uint32_t>(__builtin_bit_cast(uint64_t, t));
}

template <int Bits>
inline constexpr double kInScale = 1.0 / static_cast<double>(int64_t{1} << (Bits - 1));

template <int DT, int ST, bool Unity>
inline void ConvertOne(BYTE* d, const BYTE* s, double gain, float gainF) {
  using D = Fmt<DT>;
  using S = Fmt<ST>;
  if constexpr (Unity && DT == QKSAMPLETYPE_S32 && ST == QKSAMPLETYPE_S24IN32) {
    // The source word is clamped to 24 bits and then shifted into place.
    int32_t v = S::Load(s);
    v = v < -8388608 ? -8388608 : (v > 8388607 ? 8388607 : v);
    D::Store(d, static_cast<uint32_t>(v) << 8);
  } else if constexpr (Unity && !D::kFloat && !S::kFloat && D::kBits >= S::kBits) {
    // Widening between integers is exact: a shift (with saturation for the unclipped 48 word).
    int64_t v = static_cast<int64_t>(S::Load(s)) * (int64_t{1} << (D::kBits - S::kBits));
    if constexpr (ST == QKSAMPLETYPE_S24IN32) v = v < D::kMin ? D::kMin : (v > D::kMax ? D::kMax : v);
    D::Store(d, static_cast<uint32_t>(v));
  } else if constexpr (!Unity && DT == QKSAMPLETYPE_F32 && ST == QKSAMPLETYPE_S32) {
    // Single-precision factor gain x 2^-31 times the sample rounded to single.
    const float factor = static_cast<float>(static_cast<double>(gainF) * kInScale<32>);
    D::StoreSingle(d, static_cast<float>(S::Load(s)) * factor);
  } else {
    double x;
    if constexpr (!Unity && ST == QKSAMPLETYPE_F32 && (DT == QKSAMPLETYPE_S16 || DT == QKSAMPLETYPE_S24IN32)) {
      x = static_cast<double>(S::LoadSingle(s) * gainF);  // the gain product in single precision
    } else {
      if constexpr (S::kFloat)
        x = S::Load(s);
      else
        x = static_cast<double>(S::Load(s)) * kInScale<S::kBits>;
      if constexpr (!Unity) x *= gain;
    }
    if constexpr (D::kFloat)
      D::Store(d, x);
    else
      D::Store(d, RoundClamp<D::kBits>(x));
  }
}

template <int DT, int ST, bool Unity>
inline void Run(BYTE* d, const BYTE* s, LONG count, float gain) {
  constexpr int db = Fmt<DT>::kBytes, sb = Fmt<ST>::kBytes;
  const double g = gain;
  if constexpr (db > sb) {
    for (LONG i = count - 1; i >= 0; --i) ConvertOne<DT, ST, Unity>(d + size_t(i) * db, s + size_t(i) * sb, g, gain);
  } else {
    for (LONG i = 0; i < count; ++i) ConvertOne<DT, ST, Unity>(d + size_t(i) * db, s + size_t(i) * sb, g, gain);
  }
}

// The plain kernel of a pair.
template <int DT, int ST>
void Scalar(void* dst, const void* src, LONG count, float gain) {
  if (count <= 0) return;
  const bool unity = static_cast<double>(gain) == 1.0;
  if constexpr (DT == ST) {
    if (unity) {
      if (dst != src) std::memmove(dst, src, size_t(count) * Fmt<DT>::kBytes);
      return;
    }
  }
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const BYTE*>(src);
  if (unity)
    Run<DT, ST, true>(d, s, count, gain);
  else
    Run<DT, ST, false>(d, s, count, gain);
}

// ---- the channel-mapping family -----------------------------------------------------------------

// The thirteen types of the channel-mapping table, in its order.
inline constexpr int kChannelTypes[13] = {QKSAMPLETYPE_U8,      QKSAMPLETYPE_S8,           QKSAMPLETYPE_S16,
                                          QKSAMPLETYPE_S16BE,   QKSAMPLETYPE_S24,          QKSAMPLETYPE_S24BE,
                                          QKSAMPLETYPE_S24IN32, QKSAMPLETYPE_S32,          QKSAMPLETYPE_S32BE,
                                          QKSAMPLETYPE_F32,     QKSAMPLETYPE_F64,          QKSAMPLETYPE_S16IN32_FE03,
                                          QKSAMPLETYPE_S24IN32_FE03};

constexpr bool IsFe03(int t) { return t == QKSAMPLETYPE_S16IN32_FE03 || t == QKSAMPLETYPE_S24IN32_FE03; }

// The 137 pairs: every pair of the eleven convertible types; types 128 and 129 from 16-bit, packed
// 24-bit and single float; and into 16-bit, packed 24-bit and both floats from 128 and 129, into
// type 48 and 32-bit integers from 128 only.
constexpr bool HasChannelKernel(int d, int s) {
  if (IsFe03(d)) return s == QKSAMPLETYPE_S16 || s == QKSAMPLETYPE_S24 || s == QKSAMPLETYPE_F32;
  if (IsFe03(s)) {
    if (d == QKSAMPLETYPE_S16 || d == QKSAMPLETYPE_S24 || d == QKSAMPLETYPE_F32 || d == QKSAMPLETYPE_F64) return true;
    return s == QKSAMPLETYPE_S16IN32_FE03 && (d == QKSAMPLETYPE_S24IN32 || d == QKSAMPLETYPE_S32);
  }
  return true;
}

// One sample of the channel-mapping family: the conversion rule at gain 1.0, with three cells of
// its own: a type-48 word to big-endian 32-bit is clamped to 24 bits before the shift, a type-48
// word to big-endian 24-bit keeps its low 24 bits as they are, and packed 24-bit to type 128
// shifts right by 8 (rounding toward minus infinity).
template <int DT, int ST>
inline void ChannelOne(BYTE* d, const BYTE* s) {
  if constexpr (DT == QKSAMPLETYPE_S16IN32_FE03 && ST == QKSAMPLETYPE_S24) {
    Fmt<DT>::Store(d, static_cast<uint32_t>(Fmt<ST>::Load(s) >> 8));
  } else if constexpr (ST == QKSAMPLETYPE_S24IN32 && DT == QKSAMPLETYPE_S32BE) {
    int32_t v = Fmt<ST>::Load(s);
    v = v < -8388608 ? -8388608 : (v > 8388607 ? 8388607 : v);
    Fmt<DT>::Store(d, static_cast<uint32_t>(v) << 8);
  } else if constexpr (ST == QKSAMPLETYPE_S24IN32 && DT == QKSAMPLETYPE_S24BE) {
    Fmt<DT>::Store(d, static_cast<uint32_t>(Fmt<ST>::Load(s)));
  } else {
    ConvertOne<DT, ST, true>(d, s, 1.0, 1.0f);
  }
}

// The plain channel-mapping kernel of a pair: one strided channel into another, frame by frame.
template <int DT, int ST>
void ChannelPlain(void* dst, DWORD dstChannels, DWORD dstChannel, const void* src, DWORD srcChannels,
                  DWORD srcChannel, LONG frames) {
  if (frames < 1) return;
  constexpr size_t db = Fmt<DT>::kBytes, sb = Fmt<ST>::kBytes;
  BYTE* d = static_cast<BYTE*>(dst) + size_t(dstChannel) * db;
  const BYTE* s = static_cast<const BYTE*>(src) + size_t(srcChannel) * sb;
  const size_t dstep = size_t(dstChannels) * db, sstep = size_t(srcChannels) * sb;
  if constexpr (DT == ST) {
    if (d == s && dstChannels > srcChannels) return;
    for (LONG i = 0; i < frames; ++i, d += dstep, s += sstep) std::memmove(d, s, db);
  } else {
    LONG i = 0;
    for (; frames - i >= 4; i += 4, d += 4 * dstep, s += 4 * sstep) {
      ChannelOne<DT, ST>(d, s);
      ChannelOne<DT, ST>(d + dstep, s + sstep);
      ChannelOne<DT, ST>(d + 2 * dstep, s + 2 * sstep);
      ChannelOne<DT, ST>(d + 3 * dstep, s + 3 * sstep);
    }
    for (; i < frames; ++i, d += dstep, s += sstep) ChannelOne<DT, ST>(d, s);
  }
}

// The index of a pair in the channel-mapping tables ([destination][source] in kChannelTypes).
constexpr size_t ChannelIndex(int d, int s) {
  size_t di = 0, si = 0;
  for (size_t i = 0; i < 13; ++i) {
    if (kChannelTypes[i] == d) di = i;
    if (kChannelTypes[i] == s) si = i;
  }
  return di * 13 + si;
}
// The plain channel-mapping kernels, [destination][source]; null where a pair has no kernel.
extern const std::array<QkAudioCopyChannelsFn, 169> kChannelPlain;

// ---- processor variants -----------------------------------------------------------------------

// The vectorised kernels of one instruction set (qkaudiocopy_vec.inc, qkpeaks_vec.inc), indexed [destination]
// [source] in the order of kTypes and kChannelTypes; null where a pair has no kernel. Each set's
// conversion and peak tables are compiled apart from its channel-mapping tables (two translation
// units per set, which build side by side).
typedef void (*ChannelBlockFn)(void* dst, const void* src, LONG count);
struct VecKernels {
  const QkAudioCopyFn* copy;             // [121]
  const QkAudioCopyChannelsFn* channel;  // [169]
  // The channel-mapping conversion over contiguous samples that do not overlap.
  const ChannelBlockFn* channelBlock;  // [169]
  // Peak scans in the order of qkpk::kPeakTypes; null where the set has none.
  const QkAudioFindPeaksFn* peaks;  // [8]
};
#define QK_VEC_TABLES_OF(ns)                                  \
  namespace ns {                                              \
  extern const std::array<QkAudioCopyFn, 121> kCopy;          \
  extern const std::array<QkAudioFindPeaksFn, 8> kPeaks;       \
  extern const std::array<QkAudioCopyChannelsFn, 169> kChannel; \
  extern const std::array<ChannelBlockFn, 169> kChannelBlock;  \
  }
QK_VEC_TABLES_OF(sse2)
QK_VEC_TABLES_OF(sse41)
QK_VEC_TABLES_OF(avx2)
#undef QK_VEC_TABLES_OF

// The best instruction set that QkGetCPUSupport(0) permits: 0 none (plain kernels), 1 SSE2,
// 2 SSE4.1 (with SSSE3), 3 AVX2, 4 AVX2 and the AVX-512 foundation. AVX2 has no bit of its own: it
// needs every SSE level allowed, the processor's AVX bit allowed, and the operating system's
// consent; AVX-512 needs QKCPU_AVX512 allowed as well.
int VecLevel();
// The kernels of a level above 0 (the AVX2 ones at level 4).
const VecKernels& VecKernelsOf(int level);


// Gains for which the packed kernels of 16-bit <-> float give the rule's result: the factor
// gain x 2^15 (to 16-bit) must stay finite and within reach of the denormals-are-zero mode, and
// gain x 2^-15 (to float) must be exact in single precision.
inline bool PackedToS16Gain(float gain) { return gain > -0x1p110f && gain < 0x1p110f; }
inline bool PackedFromS16Gain(float gain) {
  const float a = gain < 0 ? -gain : gain;
  return gain == 0.0f || (a >= 0x1p-111f && a <= 3.40282347e38f);
}

// Float samples from 16-bit ones with a single factor that is exact (see PackedFromS16Gain): each
// product is rounded once, as the rule rounds it. Buffers need not be aligned.
inline void S16ToF32Single(void* dst, const void* src, LONG count, float factor) {
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const BYTE*>(src);
  for (LONG i = 0; i < count; ++i)
    Fmt<QKSAMPLETYPE_F32>::StoreSingle(d + size_t(i) * 4,
                                       static_cast<float>(Fmt<QKSAMPLETYPE_S16>::Load(s + size_t(i) * 2)) * factor);
}

void Sse2_S16_F32(void* dst, const void* src, LONG count, float gain);
void Sse2_F32_S16(void* dst, const void* src, LONG count, float gain);
void Sse2_F32_F64(void* dst, const void* src, LONG count, float gain);
void Sse2_F64_F32(void* dst, const void* src, LONG count, float gain);
void Ssse3_S24_F32(void* dst, const void* src, LONG count, float gain);
void Avx2_S16_F32(void* dst, const void* src, LONG count, float gain);
void Avx2_F32_S16(void* dst, const void* src, LONG count, float gain);
void Avx2_F32_F64(void* dst, const void* src, LONG count, float gain);
void Avx2_F64_F32(void* dst, const void* src, LONG count, float gain);
void Avx2_S24_F32(void* dst, const void* src, LONG count, float gain);
void Avx512_F32_F64(void* dst, const void* src, LONG count, float gain);
void Avx512_F64_F32(void* dst, const void* src, LONG count, float gain);

}  // namespace qkac
