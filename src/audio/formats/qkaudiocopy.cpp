// Sample-format conversion: the kernel table, the selectors and the front end; the data
// routines of the conversion self test.
#include "audio/formats/qkaudiocopy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "base/qkcpu.h"

namespace {

using qkac::kTypes;

template <size_t I>
constexpr QkAudioCopyFn Entry() {
  constexpr int d = kTypes[I / 11], s = kTypes[I % 11];
  if constexpr (qkac::HasKernel(d, s))
    return &qkac::Scalar<d, s>;
  else
    return nullptr;
}

template <size_t... I>
constexpr std::array<QkAudioCopyFn, sizeof...(I)> MakeTable(std::index_sequence<I...>) {
  return {Entry<I>()...};
}

// Plain kernels, [destination index][source index].
constexpr std::array<QkAudioCopyFn, 121> kPlain = MakeTable(std::make_index_sequence<121>());

// The index of a type in kTypes, or -1.
constexpr qkac::TypeIndexOf<11> TypeIndex(kTypes);

constexpr DWORD kSseToSse41 = QKCPU_SSE | QKCPU_SSE2 | QKCPU_SSE3 | QKCPU_SSSE3 | QKCPU_SSE41;
constexpr DWORD kAllSse = kSseToSse41 | QKCPU_SSE42;

// The level of a support (QkGetCPUSupport(0)) with the vector bits the allowed mask leaves
// (qkcpu::SupportWithVector): 4 is the AVX2 level with the AVX-512 foundation allowed as well.
inline __attribute__((always_inline)) int LevelOf(DWORD sup, DWORD vector) {
  static const bool avx2 = __builtin_cpu_supports("avx2");  // the processor's and the system's consent
  if ((sup & kAllSse) == kAllSse && avx2 && (vector & QKCPU_AVX)) return (vector & QKCPU_AVX512) ? 4 : 3;
  if ((sup & kSseToSse41) == kSseToSse41) return 2;
  if ((sup & (QKCPU_SSE | QKCPU_SSE2)) == (QKCPU_SSE | QKCPU_SSE2)) return 1;
  return 0;
}

// The kernel of a pair that the support (and its level) permits: the hand-written forms of five
// pairs (among them the two SSE2 kernels and two packed-double kernels of the table, under their
// own bits), else the vectorised form of the best instruction set, else the plain kernel.
QkAudioCopyFn Select(int di, int si, DWORD sup, int level) {
  const QkAudioCopyFn plain = kPlain[size_t(di) * 11 + size_t(si)];
  if (!plain) return nullptr;
  const int d = kTypes[di], s = kTypes[si];
  const bool avx2 = level >= 3, avx512 = level == 4;
  if (d == QKSAMPLETYPE_S16 && s == QKSAMPLETYPE_F32)
    return avx2 ? qkac::Avx2_S16_F32 : (sup & QKCPU_SSE2) ? qkac::Sse2_S16_F32 : plain;
  if (d == QKSAMPLETYPE_F32 && s == QKSAMPLETYPE_S16)
    return avx2 ? qkac::Avx2_F32_S16 : (sup & QKCPU_SSE2) ? qkac::Sse2_F32_S16 : plain;
  const bool packedDouble = (sup & (QKCPU_SSE | QKCPU_SSE2)) == (QKCPU_SSE | QKCPU_SSE2);
  if (d == QKSAMPLETYPE_F32 && s == QKSAMPLETYPE_F64)
    return avx2 ? (avx512 ? qkac::Avx512_F32_F64 : qkac::Avx2_F32_F64) : packedDouble ? qkac::Sse2_F32_F64 : plain;
  if (d == QKSAMPLETYPE_F64 && s == QKSAMPLETYPE_F32)
    return avx2 ? (avx512 ? qkac::Avx512_F64_F32 : qkac::Avx2_F64_F32) : packedDouble ? qkac::Sse2_F64_F32 : plain;
  if (d == QKSAMPLETYPE_S24 && s == QKSAMPLETYPE_F32 && level >= 2)
    return avx2 ? qkac::Avx2_S24_F32 : qkac::Ssse3_S24_F32;
  if (level == 0) return plain;
  return qkac::VecKernelsOf(level).copy[size_t(di) * 11 + size_t(si)];
}

// What Select gives at each level above 0, for every pair: the choice depends on the support
// only through the level and the bits every support of that level has.
struct ChosenKernels {
  QkAudioCopyFn at[5][121];
  ChosenKernels() {
    const DWORD sup[5] = {0, QKCPU_SSE | QKCPU_SSE2, kSseToSse41, kAllSse, kAllSse};
    for (int level = 1; level < 5; ++level)
      for (int i = 0; i < 121; ++i) at[level][i] = Select(i / 11, i % 11, sup[level], level);
  }
};

inline __attribute__((always_inline)) QkAudioCopyFn Choose(int di, int si) {
  static const ChosenKernels chosen;
  DWORD vector;
  const DWORD sup = qkcpu::SupportWithVector(&vector);
  const int level = LevelOf(sup, vector);
  return level ? chosen.at[level][size_t(di) * 11 + size_t(si)] : Select(di, si, sup, 0);
}

// Runs a kernel over a 64-bit number of samples in chunks a kernel can take; for a wider
// destination the chunks go from last to first, so that the conversion still works in place.
inline __attribute__((always_inline)) void RunKernel(QkAudioCopyFn fn, QKSAMPLETYPE dt, void* dst, QKSAMPLETYPE st,
                                                    const void* src, int64_t count, float gain) {
  constexpr int64_t kChunk = int64_t{1} << 30;
  if (count <= kChunk) [[likely]] {
    fn(dst, src, static_cast<LONG>(count), gain);
    return;
  }
  const size_t db = QkAudio_BytesFromSampleType(dt), sb = QkAudio_BytesFromSampleType(st);
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const BYTE*>(src);
  const int64_t chunks = (count + kChunk - 1) / kChunk;
  for (int64_t k = 0; k < chunks; ++k) {
    const int64_t p = db > sb ? chunks - 1 - k : k;
    const int64_t first = p * kChunk;
    const int64_t n = std::min(kChunk, count - first);
    fn(d + size_t(first) * db, s + size_t(first) * sb, static_cast<LONG>(n), gain);
  }
}

inline __attribute__((always_inline)) HRESULT CopyFrames(QKSAMPLETYPE dt, void* dst, QKSAMPLETYPE st,
                                                        const void* src, WORD srcChannels, LONG frames, float gain) {
  if (frames == 0) return S_OK;
  const int di = TypeIndex(dt), si = TypeIndex(st);
  const QkAudioCopyFn fn = di < 0 || si < 0 ? nullptr : Choose(di, si);
  if (!fn) return E_NOTIMPL;
  const int64_t count = int64_t{frames} * srcChannels;
  if (count > 0) RunKernel(fn, dt, dst, st, src, count, gain);
  return S_OK;
}

}  // namespace

namespace qkac {

int VecLevel() {
  DWORD vector;
  const DWORD sup = qkcpu::SupportWithVector(&vector);
  return LevelOf(sup, vector);
}

const VecKernels& VecKernelsOf(int level) {
  static constexpr VecKernels kSse2{sse2::kCopy.data(), sse2::kChannel.data(), sse2::kChannelBlock.data(), sse2::kPeaks.data()};
  static constexpr VecKernels kSse41{sse41::kCopy.data(), sse41::kChannel.data(), sse41::kChannelBlock.data(), sse41::kPeaks.data()};
  static constexpr VecKernels kAvx2{avx2::kCopy.data(), avx2::kChannel.data(), avx2::kChannelBlock.data(), avx2::kPeaks.data()};
  return level >= 3 ? kAvx2 : level == 2 ? kSse41 : kSse2;
}

}  // namespace qkac

QK_API QkAudioCopyFn QkAudio_GetCopyFunction2(QKSAMPLETYPE dstType, QKSAMPLETYPE srcType) {
  const int di = TypeIndex(dstType), si = TypeIndex(srcType);
  if (di < 0 || si < 0) return nullptr;
  return Choose(di, si);
}

QK_API QkAudioCopyFn QkAudio_GetCopyFunction(const WAVEFORMATEX* dst, const WAVEFORMATEX* src) {
  return QkAudio_GetCopyFunction2(QkAudio_GetSampleType(dst), QkAudio_GetSampleType(src));
}
QK_API QkAudioCopyFn QkAudio_GetCopyFunction(const WAVEFORMATEX* dst, const _qkwaveformat* src) {
  return QkAudio_GetCopyFunction2(QkAudio_GetSampleType(dst), src->sampleType);
}
QK_API QkAudioCopyFn QkAudio_GetCopyFunction(const _qkwaveformat* dst, const WAVEFORMATEX* src) {
  return QkAudio_GetCopyFunction2(dst->sampleType, QkAudio_GetSampleType(src));
}

QK_API HRESULT QkAudio_Copy(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat, const void* src,
                            LONG frames, float gain) {
  if (frames == 0) return S_OK;
  return CopyFrames(QkAudio_SampleTypeOf(dstFormat), dst, QkAudio_SampleTypeOf(srcFormat), src, srcFormat->nChannels, frames, gain);
}
QK_API HRESULT QkAudio_Copy(const _qkwaveformat* dstFormat, void* dst, const WAVEFORMATEX* srcFormat, const void* src,
                            LONG frames, float gain) {
  if (frames == 0) return S_OK;
  return CopyFrames(dstFormat->sampleType, dst, QkAudio_SampleTypeOf(srcFormat), src, srcFormat->nChannels, frames, gain);
}
QK_API HRESULT QkAudio_Copy(const WAVEFORMATEX* dstFormat, void* dst, const _qkwaveformat* srcFormat, const void* src,
                            LONG frames, float gain) {
  if (frames == 0) return S_OK;
  return CopyFrames(QkAudio_SampleTypeOf(dstFormat), dst, srcFormat->sampleType, src, srcFormat->nChannels, frames, gain);
}
QK_API HRESULT QkAudio_Copy(const _qkwaveformat* dstFormat, void* dst, const _qkwaveformat* srcFormat,
                            const void* src, LONG frames, float gain) {
  if (frames == 0) return S_OK;
  return CopyFrames(dstFormat->sampleType, dst, srcFormat->sampleType, src, srcFormat->nChannels, frames, gain);
}

// ---- self-test data ---------------------------------------------------------------------------

namespace {

// Runs a gain-1.0 kernel in place over a buffer of up to 2^32 - 1 samples.
void ConvertInPlace(QKSAMPLETYPE dt, QKSAMPLETYPE st, void* buffer, DWORD count) {
  RunKernel(kPlain[size_t(TypeIndex(dt)) * 11 + size_t(TypeIndex(st))], dt, buffer, st, buffer, count, 1.0f);
}

QK_SAMPLE_ACCESS int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
// min(1, max(-1, x)): a value that is not a number becomes -1.
QK_SAMPLE_ACCESS double ClampUnit(double x) {
  const double m = -1.0 < x ? x : -1.0;
  return m < 1.0 ? m : 1.0;
}

}  // namespace

QK_API DWORD QkAudioCopy_MakeTestRamp(QKSAMPLETYPE type, DWORD start, void* buffer, DWORD count) {
  auto* p = static_cast<BYTE*>(buffer);
  switch (type) {
    case QKSAMPLETYPE_U8:
    case QKSAMPLETYPE_S8: {
      const int64_t first = Clamp(int64_t{start} - 128, -128, 127);
      for (DWORD i = 0; i < count; ++i) p[i] = static_cast<BYTE>(first + i);
      if (type == QKSAMPLETYPE_U8) ConvertInPlace(QKSAMPLETYPE_U8, QKSAMPLETYPE_S8, buffer, count);
      return count;
    }
    case QKSAMPLETYPE_S16:
    case QKSAMPLETYPE_S16BE: {
      const int64_t first = Clamp(int64_t{start} - 32768, -32768, 32767);
      for (DWORD i = 0; i < count; ++i) qkac::Fmt<QKSAMPLETYPE_S16>::Store(p + size_t(i) * 2, uint32_t(first + i));
      if (type == QKSAMPLETYPE_S16BE) ConvertInPlace(QKSAMPLETYPE_S16BE, QKSAMPLETYPE_S16, buffer, count);
      return count;
    }
    case QKSAMPLETYPE_S24:
    case QKSAMPLETYPE_S24BE:
    case QKSAMPLETYPE_S24IN32: {
      const size_t step = type == QKSAMPLETYPE_S24IN32 ? 4 : 3;
      for (DWORD i = 0; i < count; ++i) {
        const auto v = static_cast<uint32_t>(Clamp(int64_t{start} - 8388608 + i, -8388608, 8388607));
        if (step == 4)
          qkac::Fmt<QKSAMPLETYPE_S24IN32>::Store(p + size_t(i) * 4, v);
        else
          qkac::Fmt<QKSAMPLETYPE_S24>::Store(p + size_t(i) * 3, v);
      }
      if (type == QKSAMPLETYPE_S24BE) ConvertInPlace(QKSAMPLETYPE_S24BE, QKSAMPLETYPE_S24, buffer, count);
      return count;
    }
    case QKSAMPLETYPE_S32:
    case QKSAMPLETYPE_S32BE: {
      // Values past the end of the 32-bit range wrap around.
      for (DWORD i = 0; i < count; ++i) qkac::Fmt<QKSAMPLETYPE_S32>::Store(p + size_t(i) * 4, (start + i) ^ 0x80000000u);
      if (type == QKSAMPLETYPE_S32BE) ConvertInPlace(QKSAMPLETYPE_S32BE, QKSAMPLETYPE_S32, buffer, count);
      return count;
    }
    default: return 0;
  }
}

namespace {

template <int T>
void OffsetIntegers(BYTE* p, DWORD count, int64_t t, int64_t away, double f) {
  using F = qkac::Fmt<T>;
  constexpr bool kRawByte = T == QKSAMPLETYPE_U8;  // type 16 moves as its raw byte 0..255
  constexpr int64_t lo = kRawByte ? 0 : F::kMin, hi = kRawByte ? 255 : F::kMax;
  for (DWORD i = 0; i < count; ++i) {
    BYTE* s = p + size_t(i) * F::kBytes;
    const int64_t v = kRawByte ? s[0] : F::Load(s);
    // A tie goes to the even one of v + t and v + t + away.
    int64_t a = t;
    if (f == 0.5) {
      if ((v + t) & 1) a = t + away;
    } else if (!(f < 0.5)) {
      a = t + away;
    }
    const int64_t r = Clamp(v + a, lo, hi);
    if constexpr (kRawByte)
      s[0] = static_cast<BYTE>(r);
    else
      F::Store(s, static_cast<uint32_t>(r));
  }
}

}  // namespace

QK_API void QkAudioCopy_RoundReference(void* intBuffer, QKSAMPLETYPE intType, void* floatBuffer,
                                       QKSAMPLETYPE floatType, DWORD count, double offset) {
  const DWORD bits = intType == QKSAMPLETYPE_S24IN32 ? 24 : QkAudio_BitsFromSampleType(intType);
  const double divisor = bits == 32 ? 4294967295.0 : std::ldexp(1.0, static_cast<int>(bits));
  const double step = offset * 2 / divisor;
  auto* fp = static_cast<BYTE*>(floatBuffer);
  if (floatType == QKSAMPLETYPE_F32) {
    for (DWORD i = 0; i < count; ++i) {
      BYTE* s = fp + size_t(i) * 4;
      qkac::Fmt<QKSAMPLETYPE_F32>::Store(s, ClampUnit(qkac::Fmt<QKSAMPLETYPE_F32>::Load(s) + step));
    }
  } else if (floatType == QKSAMPLETYPE_F64) {
    for (DWORD i = 0; i < count; ++i) {
      BYTE* s = fp + size_t(i) * 8;
      qkac::Fmt<QKSAMPLETYPE_F64>::Store(s, ClampUnit(qkac::Fmt<QKSAMPLETYPE_F64>::Load(s) + step));
    }
  }

  // The whole part of the offset, and the direction a rounded-up fraction moves a value: away
  // from zero in the direction of the offset.
  const double whole = std::fmin(std::fmax(std::trunc(offset), -0x1p40), 0x1p40);
  const auto t = static_cast<int64_t>(whole);
  const double f = std::fabs(offset - whole);
  const int64_t away = offset < 0 ? -1 : 1;
  auto* ip = static_cast<BYTE*>(intBuffer);
  switch (intType) {
    case QKSAMPLETYPE_U8: OffsetIntegers<QKSAMPLETYPE_U8>(ip, count, t, away, f); break;
    case QKSAMPLETYPE_S8: OffsetIntegers<QKSAMPLETYPE_S8>(ip, count, t, away, f); break;
    case QKSAMPLETYPE_S16: OffsetIntegers<QKSAMPLETYPE_S16>(ip, count, t, away, f); break;
    case QKSAMPLETYPE_S16BE: OffsetIntegers<QKSAMPLETYPE_S16BE>(ip, count, t, away, f); break;
    case QKSAMPLETYPE_S24: OffsetIntegers<QKSAMPLETYPE_S24>(ip, count, t, away, f); break;
    case QKSAMPLETYPE_S24BE: OffsetIntegers<QKSAMPLETYPE_S24BE>(ip, count, t, away, f); break;
    case QKSAMPLETYPE_S24IN32: OffsetIntegers<QKSAMPLETYPE_S24IN32>(ip, count, t, away, f); break;
    case QKSAMPLETYPE_S32: OffsetIntegers<QKSAMPLETYPE_S32>(ip, count, t, away, f); break;
    case QKSAMPLETYPE_S32BE: OffsetIntegers<QKSAMPLETYPE_S32BE>(ip, count, t, away, f); break;
    default: break;
  }
}

QK_API void QkAudioCopy_OffsetTestBuffers(void* intBuffer, QKSAMPLETYPE intType, void* floatBuffer,
                                          QKSAMPLETYPE floatType, DWORD count, double offset) {
  QkAudioCopy_RoundReference(intBuffer, intType, floatBuffer, floatType, count, offset);
}
