// 16-bit samples mixed into 16-bit samples at unity gains, the common case of a 16-bit bus: the
// contribution of a 16-bit sample at unity is the sample itself and the plain rule saturates the
// sum, so a saturating add gives its bits. Inline, for the AVX2 and AVX-512 forms to start with it
// and let a bus at unity pay for nothing else.
#pragma once
#include <cstdint>
#include <cstring>

#include "audio/formats/qkaudiomix.h"
#include "audio/formats/qkimmintrin.h"
#include "audio/formats/qkunaligned.h"

namespace qkmix {

// A block the add below takes: samples, and a channel count that divides 16.
inline bool UnityShapeS16(LONG count, DWORD channels) {
  return count > 0 && channels - 1 < 16 && (channels & (channels - 1)) == 0;
}

// That shape, and every gain 1.0.
inline bool UnityGainsS16(LONG count, DWORD channels, const double* gains) {
  bool unity = UnityShapeS16(count, channels);
  for (DWORD c = 0; unity && c < channels; ++c) unity = gains[c] == 1.0;
  return unity;
}

// The sum itself, once the gains are known to be unity (a buffer mixed into itself is left alone,
// as the plain kernel leaves it).
__attribute__((target("avx2"), always_inline)) inline void AddS16Unity(void* dst, const void* src, LONG count) {
  if (dst == src) return;
  auto* d = static_cast<int16_t*>(dst);
  auto* s = static_cast<const int16_t*>(src);
  const size_t n = size_t(count);
  size_t i = 0;
  auto add = [&](size_t at) __attribute__((target("avx2"))) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at));
    return _mm256_adds_epi16(a, b);
  };
  // Each vector is stored before the next source vector is read: with both sums read first, a
  // block of 512 samples took about 15 % longer on this machine.
  for (; n - i >= 32; i += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), add(i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 16), add(i + 16));
  }
  if (n - i >= 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), add(i));
    i += 16;
  }
  if (n - i >= 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_adds_epi16(a, b));
    i += 8;
  }
  for (; i < n; ++i) {
    const int sum = int(qkfmt::LoadAt<int16_t>(d + i)) + int(qkfmt::LoadAt<int16_t>(s + i));
    qkfmt::StoreAt(d + i, int16_t(sum < -32768 ? -32768 : sum > 32767 ? 32767 : sum));
  }
}

// Does the whole call and returns true when every gain is 1.0 and the channel count divides 16;
// false otherwise, having touched nothing.
__attribute__((target("avx2"), always_inline)) inline bool AddS16AtUnity(void* dst, const void* src, LONG count, DWORD channels,
                                                          const double* gains) {
  if (!UnityGainsS16(count, channels, gains)) return false;
  AddS16Unity(dst, src, count);
  return true;
}

}  // namespace qkmix
