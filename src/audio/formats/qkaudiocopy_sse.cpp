// Packed SSE2 and SSSE3 kernels of the conversion family, and the block routines behind the
// 16-bit <-> float kernels. Each gives exactly the plain kernel's result.
#include <emmintrin.h>
#include <tmmintrin.h>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "base/qkcpu.h"

namespace {

inline __m128i PackToS16(__m128 a, __m128 b, __m128 factor) {
  const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
  a = _mm_min_ps(_mm_max_ps(_mm_mul_ps(a, factor), lo), hi);
  b = _mm_min_ps(_mm_max_ps(_mm_mul_ps(b, factor), lo), hi);
  return _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b));
}

// Sign-extends the low four 16-bit values to 32 bits.
inline __m128i WidenLow(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
inline __m128i WidenHigh(__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }

constexpr unsigned kStatusFlags = 0x3Fu;  // the sticky exception flags of the control and status word
constexpr unsigned kRounding = 0x6000u;
constexpr unsigned kFlush = 0x8040u;  // flush-to-zero and denormals-are-zero

}  // namespace

QkFloatModeScope::QkFloatModeScope() : saved_(_mm_getcsr()) {
  unsigned w = saved_ & ~(kRounding | kFlush);
  if (QkGetCPUSupport(QKCPU_DAZ)) w |= kFlush;
  _mm_setcsr(w);
}

// Every control bit comes back as the caller had it (whatever it was, zero included); the
// exception flags raised inside the scope stay raised.
QkFloatModeScope::~QkFloatModeScope() { _mm_setcsr((_mm_getcsr() & kStatusFlags) | (saved_ & 0xFFFFu & ~kStatusFlags)); }

QK_API void QkAudioCopy_FloatToInt16Blocks(SHORT* dst, const float* src, LONG groups, float factor) {
  if (groups <= 0) return;
  if (reinterpret_cast<uintptr_t>(src) & 15) {
    // Not aligned: the plain kernel, whose gain is the factor scaled back.
    const float gain = factor * 3.0517578125e-05f;
    for (LONG done = 0; done < groups;) {
      const LONG n = groups - done < (LONG{1} << 28) ? groups - done : (LONG{1} << 28);
      qkac::Scalar<QKSAMPLETYPE_S16, QKSAMPLETYPE_F32>(dst + size_t(done) * 4, src + size_t(done) * 4, n * 4, gain);
      done += n;
    }
    return;
  }
  QkFloatModeScope mode;
  const __m128 f = _mm_set1_ps(factor);
  LONG g = 0;
  for (; groups - g >= 4; g += 4) {
    const float* s = src + size_t(g) * 4;
    const __m128 a = _mm_load_ps(s), b = _mm_load_ps(s + 4), c = _mm_load_ps(s + 8), e = _mm_load_ps(s + 12);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t(g) * 4), PackToS16(a, b, f));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t(g) * 4 + 8), PackToS16(c, e, f));
  }
  for (; g < groups; ++g) {
    const __m128 a = _mm_load_ps(src + size_t(g) * 4);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + size_t(g) * 4), PackToS16(a, a, f));
  }
  _mm_sfence();
}

QK_API void QkAudioCopy_Int16ToFloatBlocks(float* dst, const SHORT* src, LONG groups, float factor) {
  if (groups <= 0) return;
  QkFloatModeScope mode;
  const __m128 f = _mm_set1_ps(factor);
  LONG g = 0;
  for (; groups - g >= 4; g += 4) {
    const SHORT* s = src + size_t(g) * 4;
    float* d = dst + size_t(g) * 4;
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8));
    _mm_storeu_ps(d, _mm_mul_ps(_mm_cvtepi32_ps(WidenLow(v0)), f));
    _mm_storeu_ps(d + 4, _mm_mul_ps(_mm_cvtepi32_ps(WidenHigh(v0)), f));
    _mm_storeu_ps(d + 8, _mm_mul_ps(_mm_cvtepi32_ps(WidenLow(v1)), f));
    _mm_storeu_ps(d + 12, _mm_mul_ps(_mm_cvtepi32_ps(WidenHigh(v1)), f));
  }
  for (; g < groups; ++g) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + size_t(g) * 4));
    _mm_storeu_ps(dst + size_t(g) * 4, _mm_mul_ps(_mm_cvtepi32_ps(WidenLow(v)), f));
  }
  _mm_sfence();
}

QK_API void QkAudio_CopyBlockF32ToS16(SHORT* dst, const float* src, LONG groups, float factor) {
  QkAudioCopy_FloatToInt16Blocks(dst, src, groups, factor);
}
QK_API void QkAudio_CopyBlockS16ToF32(float* dst, const SHORT* src, LONG groups, float factor) {
  QkAudioCopy_Int16ToFloatBlocks(dst, src, groups, factor);
}

namespace qkac {

// 16-bit from float: a scalar head up to the 16-byte boundary of the source, the block routine
// for whole groups of four, a scalar tail.
void Sse2_S16_F32(void* dst, const void* src, LONG count, float gain) {
  constexpr auto scalar = Scalar<QKSAMPLETYPE_S16, QKSAMPLETYPE_F32>;
  if (count <= 0) return;
  const auto a = reinterpret_cast<uintptr_t>(src);
  if ((a & 3) || !PackedToS16Gain(gain)) return scalar(dst, src, count, gain);
  const LONG head = static_cast<LONG>((4 - (a / 4) % 4) % 4);
  if (count <= head) return scalar(dst, src, count, gain);
  auto* d = static_cast<SHORT*>(dst);
  auto* s = static_cast<const float*>(src);
  scalar(d, s, head, gain);
  const LONG groups = (count - head) / 4;
  QkAudioCopy_FloatToInt16Blocks(d + head, s + head, groups, gain * 32768.0f);
  const LONG done = head + groups * 4;
  scalar(d + done, s + done, count - done, gain);
}

// Float from 16-bit: a head up to the 16-byte boundary of the destination, the block routine for
// whole groups of four, a tail; in place the plain kernel (which walks backward) does the work.
void Sse2_F32_S16(void* dst, const void* src, LONG count, float gain) {
  if (count <= 0) return;
  if (dst == src || !PackedFromS16Gain(gain)) return Scalar<QKSAMPLETYPE_F32, QKSAMPLETYPE_S16>(dst, src, count, gain);
  const float factor = gain * 3.0517578125e-05f;
  auto* d = static_cast<float*>(dst);
  auto* s = static_cast<const SHORT*>(src);
  const auto a = reinterpret_cast<uintptr_t>(dst);
  const LONG head = (a & 3) ? count : static_cast<LONG>((4 - (a / 4) % 4) % 4);
  if (count <= head) return S16ToF32Single(d, s, count, factor);
  S16ToF32Single(d, s, head, factor);
  const LONG groups = (count - head) / 4;
  QkAudioCopy_Int16ToFloatBlocks(d + head, s + head, groups, factor);
  const LONG done = head + groups * 4;
  S16ToF32Single(d + done, s + done, count - done, factor);
}

// Single from double, two doubles per instruction, walking forward.
void Sse2_F32_F64(void* dst, const void* src, LONG count, float gain) {
  if (count <= 0) return;
  auto* d = static_cast<float*>(dst);
  auto* s = static_cast<const double*>(src);
  const bool unity = static_cast<double>(gain) == 1.0;
  const __m128d g = _mm_set1_pd(gain);
  LONG i = 0;
  for (; count - i >= 4; i += 4) {
    __m128d a = _mm_loadu_pd(s + i), b = _mm_loadu_pd(s + i + 2);
    if (!unity) {
      a = _mm_mul_pd(a, g);
      b = _mm_mul_pd(b, g);
    }
    _mm_storeu_ps(d + i, _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b)));
  }
  Scalar<QKSAMPLETYPE_F32, QKSAMPLETYPE_F64>(d + i, s + i, count - i, gain);
}

// Double from single, walking backward so that it works in place.
void Sse2_F64_F32(void* dst, const void* src, LONG count, float gain) {
  if (count <= 0) return;
  auto* d = static_cast<double*>(dst);
  auto* s = static_cast<const float*>(src);
  const bool unity = static_cast<double>(gain) == 1.0;
  const __m128d g = _mm_set1_pd(gain);
  LONG i = count;
  for (; i >= 4; i -= 4) {
    const __m128 v = _mm_loadu_ps(s + i - 4);
    __m128d a = _mm_cvtps_pd(v), b = _mm_cvtps_pd(_mm_movehl_ps(v, v));
    if (!unity) {
      a = _mm_mul_pd(a, g);
      b = _mm_mul_pd(b, g);
    }
    _mm_storeu_pd(d + i - 4, a);
    _mm_storeu_pd(d + i - 2, b);
  }
  Scalar<QKSAMPLETYPE_F64, QKSAMPLETYPE_F32>(d, s, i, gain);
}

namespace {

// Four 24-bit results of 32-bit integers in the low 12 bytes.
__attribute__((target("ssse3"))) inline __m128i Pack24(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
}

// Stores sixteen 24-bit samples (48 bytes) from four vectors of 32-bit integers.
__attribute__((target("ssse3"))) inline void CopySseStore16x24(BYTE* d, __m128i v0, __m128i v1, __m128i v2, __m128i v3) {
  v0 = Pack24(v0);
  v1 = Pack24(v1);
  v2 = Pack24(v2);
  v3 = Pack24(v3);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(v0, _mm_slli_si128(v1, 12)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_or_si128(_mm_srli_si128(v1, 4), _mm_slli_si128(v2, 8)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_or_si128(_mm_srli_si128(v2, 8), _mm_slli_si128(v3, 4)));
}

// Four floats to 24-bit integers at gain 1.0: scaling by 2^23 is exact in single precision.
inline __m128i CopySseF32ToS24Unity(__m128 v) {
  const __m128 lo = _mm_set1_ps(-8388608.0f), hi = _mm_set1_ps(8388607.0f);
  v = _mm_min_ps(_mm_max_ps(_mm_mul_ps(v, _mm_set1_ps(8388608.0f)), lo), hi);
  return _mm_cvtps_epi32(v);
}

// Four floats to 24-bit integers under a gain: the product and the scaling in double.
inline __m128i CopySseF32ToS24Gain(__m128 v, __m128d g) {
  const __m128d scale = _mm_set1_pd(8388608.0), lo = _mm_set1_pd(-8388608.0), hi = _mm_set1_pd(8388607.0);
  __m128d a = _mm_mul_pd(_mm_mul_pd(_mm_cvtps_pd(v), g), scale);
  __m128d b = _mm_mul_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), g), scale);
  a = _mm_min_pd(_mm_max_pd(a, lo), hi);
  b = _mm_min_pd(_mm_max_pd(b, lo), hi);
  return _mm_unpacklo_epi64(_mm_cvtpd_epi32(a), _mm_cvtpd_epi32(b));
}

}  // namespace

// Packed 24-bit from float, sixteen samples per step, walking forward.
__attribute__((target("ssse3"))) void Ssse3_S24_F32(void* dst, const void* src, LONG count, float gain) {
  if (count <= 0) return;
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const float*>(src);
  LONG i = 0;
  if (static_cast<double>(gain) == 1.0) {
    for (; count - i >= 16; i += 16) {
      const __m128i v0 = CopySseF32ToS24Unity(_mm_loadu_ps(s + i)), v1 = CopySseF32ToS24Unity(_mm_loadu_ps(s + i + 4));
      const __m128i v2 = CopySseF32ToS24Unity(_mm_loadu_ps(s + i + 8)), v3 = CopySseF32ToS24Unity(_mm_loadu_ps(s + i + 12));
      CopySseStore16x24(d + size_t(i) * 3, v0, v1, v2, v3);
    }
  } else {
    const __m128d g = _mm_set1_pd(gain);
    for (; count - i >= 16; i += 16) {
      const __m128i v0 = CopySseF32ToS24Gain(_mm_loadu_ps(s + i), g), v1 = CopySseF32ToS24Gain(_mm_loadu_ps(s + i + 4), g);
      const __m128i v2 = CopySseF32ToS24Gain(_mm_loadu_ps(s + i + 8), g), v3 = CopySseF32ToS24Gain(_mm_loadu_ps(s + i + 12), g);
      CopySseStore16x24(d + size_t(i) * 3, v0, v1, v2, v3);
    }
  }
  Scalar<QKSAMPLETYPE_S24, QKSAMPLETYPE_F32>(d + size_t(i) * 3, s + i, count - i, gain);
}

}  // namespace qkac
