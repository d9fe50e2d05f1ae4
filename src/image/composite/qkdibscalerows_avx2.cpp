// AVX2 prepared forms of the bilinear pairs (qkdibscalerows.h): a run's groups of eight destination
// pixels, each two fours whose source columns lie within four columns of the four's first, take
// those columns from one 16-byte load a row, spread to the pixels' 16-bit lanes by byte shuffles
// prepared once for all the rows (with the column weights), in place of two loads and a widening
// a pixel pair and row; two rows between the same source rows share the spread pixels. The
// arithmetic is the AVX2 pairs' own, so the bytes are theirs; other groups and the run's ends go
// to the AVX2 pairs.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/composite/qkdibscalerows.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace qk::scale::rows {

namespace {

// Four pixels: the byte shuffles giving their left and their right columns (pixels 0 and 1 in the
// low 128-bit lane, 2 and 3 in the high one, 16-bit lanes) from the 16 bytes at the four's first
// column, and the column weights of each (rx, fx, four times a pixel).
struct alignas(32) FourSpread {
  __m256i at[2];
  __m256i w[2];
};
static_assert(sizeof(FourSpread) == 128, "BilinearPreparedBytes keeps 256 bytes a group of eight");

// A prepared run: phase, stream and whether any group is spread in a 64-byte head, the groups,
// then each four's first column (-1 when its group goes to the AVX2 pairs).
struct SpreadRun {
  int phase;
  bool stream, spread;
  size_t groups;
  FourSpread* g;
  int32_t* first;
  SpreadRun(BYTE* prepared, int n) {
    auto* head = reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(prepared) + 63) & ~uintptr_t(63));
    std::memcpy(&phase, head, sizeof phase);
    stream = head[sizeof phase] != 0;
    spread = head[sizeof phase + 1] != 0;
    groups = n > phase ? size_t(n - phase) / 8 : 0;
    g = reinterpret_cast<FourSpread*>(head + 64);
    first = reinterpret_cast<int32_t*>(g + 2 * groups);
  }
};

// The four pixels from x0 on, if their right columns are the left ones' neighbours and all lie
// within the four columns from the first (the 16 bytes of one load) without passing lastColumn.
inline bool SpreadOf(const int32_t* x0, const int32_t* x1, const uint16_t* fx, int32_t lastColumn, FourSpread* s,
                     int32_t* first) {
  const int32_t f = x0[0];
  for (int j = 0; j < 4; ++j)
    if (x1[j] != x0[j] + 1 || x0[j] < f || x0[j] - f > 2) return false;
  if (f + 3 > lastColumn) return false;
  alignas(32) int8_t at[2][32];
  alignas(32) uint16_t w[2][16];
  for (int side = 0; side < 2; ++side)
    for (int j = 0; j < 4; ++j) {
      const int d = 4 * (x0[j] - f + side);
      for (int c = 0; c < 4; ++c) {
        at[side][8 * j + 2 * c] = int8_t(d + c);
        at[side][8 * j + 2 * c + 1] = int8_t(-128);
        w[side][4 * j + c] = uint16_t(side ? fx[j] : 16383 - fx[j]);
      }
    }
  s->at[0] = _mm256_load_si256(reinterpret_cast<const __m256i*>(at[0]));
  s->at[1] = _mm256_load_si256(reinterpret_cast<const __m256i*>(at[1]));
  s->w[0] = _mm256_load_si256(reinterpret_cast<const __m256i*>(w[0]));
  s->w[1] = _mm256_load_si256(reinterpret_cast<const __m256i*>(w[1]));
  *first = f;
  return true;
}

// A four's source pixels, times 32: the left and the right columns, of row 0 and row 1.
struct FourSources {
  __m256i a0, b0, a1, b1;
};

inline FourSources SourcesOfFour(const FourSpread& s, const BYTE* row0, const BYTE* row1, int32_t first) {
  const __m256i s0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 4 * ptrdiff_t(first))));
  const __m256i s1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 4 * ptrdiff_t(first))));
  return {_mm256_slli_epi16(_mm256_shuffle_epi8(s0, s.at[0]), 5), _mm256_slli_epi16(_mm256_shuffle_epi8(s0, s.at[1]), 5),
          _mm256_slli_epi16(_mm256_shuffle_epi8(s1, s.at[0]), 5), _mm256_slli_epi16(_mm256_shuffle_epi8(s1, s.at[1]), 5)};
}

// The four pixels' 16-bit results in order, as the AVX2 pairs compute them: the same four
// products a pixel, summed.
inline __m256i FourResults(const FourSpread& s, const FourSources& p, __m256i wy0, __m256i wy1) {
  const __m256i a = _mm256_add_epi16(_mm256_mulhi_epi16(p.a0, _mm256_mulhi_epu16(s.w[0], wy0)),
                                     _mm256_mulhi_epi16(p.a1, _mm256_mulhi_epu16(s.w[0], wy1)));
  const __m256i b = _mm256_add_epi16(_mm256_mulhi_epi16(p.b0, _mm256_mulhi_epu16(s.w[1], wy0)),
                                     _mm256_mulhi_epi16(p.b1, _mm256_mulhi_epu16(s.w[1], wy1)));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(a, b), _mm256_set1_epi16(4)), 3);
}

// Eight pixels' bytes in order from their two fours' results.
inline __m256i EightBytes(__m256i lo, __m256i hi) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
}

inline void PutGroup(BYTE* dst, __m256i v, bool stream) {
  if (stream)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), v);
  else
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
}

// One row (dstB null) or two at once.
void SpreadRows(const BYTE* prepared, const BYTE* row0, const BYTE* row1, const int32_t* x0, const int32_t* x1,
                const uint16_t* fx, int fyA, int fyB, BYTE* dstA, BYTE* dstB, int n) {
  const SpreadRun run(const_cast<BYTE*>(prepared), n);
  if (!run.spread) {
    BilinearPairsAvx2(row0, row1, x0, x1, fx, fyA, dstA, n);
    if (dstB) BilinearPairsAvx2(row0, row1, x0, x1, fx, fyB, dstB, n);
    return;
  }
  const int lead = std::min(run.phase, n);
  const __m256i wa0 = _mm256_set1_epi16(short((16383 - fyA) * 4)), wa1 = _mm256_set1_epi16(short(fyA * 4));
  const __m256i wb0 = _mm256_set1_epi16(short((16383 - fyB) * 4)), wb1 = _mm256_set1_epi16(short(fyB * 4));
  const bool streamA = run.stream && (reinterpret_cast<uintptr_t>(dstA + 4 * lead) & 31) == 0;
  const bool streamB = dstB && run.stream && (reinterpret_cast<uintptr_t>(dstB + 4 * lead) & 31) == 0;
  // The lead and the groups that go to the AVX2 pairs go in one call a stretch (from loose on).
  int i = lead, loose = 0;
  const auto pairs = [&](int end) {
    BilinearPairsAvx2(row0, row1, x0 + loose, x1 + loose, fx + loose, fyA, dstA + 4 * loose, end - loose);
    if (dstB) BilinearPairsAvx2(row0, row1, x0 + loose, x1 + loose, fx + loose, fyB, dstB + 4 * loose, end - loose);
  };
  for (size_t k = 0; k < run.groups; ++k, i += 8) {
    const int32_t f0 = run.first[2 * k], f1 = run.first[2 * k + 1];
    if (f0 < 0 || f1 < 0) continue;
    if (loose < i) pairs(i);
    loose = i + 8;
    const FourSpread& s0 = run.g[2 * k];
    const FourSpread& s1 = run.g[2 * k + 1];
    const FourSources p0 = SourcesOfFour(s0, row0, row1, f0), p1 = SourcesOfFour(s1, row0, row1, f1);
    PutGroup(dstA + 4 * i, EightBytes(FourResults(s0, p0, wa0, wa1), FourResults(s1, p1, wa0, wa1)), streamA);
    if (dstB)
      PutGroup(dstB + 4 * i, EightBytes(FourResults(s0, p0, wb0, wb1), FourResults(s1, p1, wb0, wb1)), streamB);
  }
  pairs(n);
  if (streamA || streamB) _mm_sfence();
}

}  // namespace

void BilinearPrepareAvx2(const int32_t* x0, const int32_t* x1, const uint16_t* fx, int n, int phase, bool stream,
                         BYTE* prepared) {
  auto* head = reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(prepared) + 63) & ~uintptr_t(63));
  phase = phase < 0 || phase > 7 ? 0 : phase;
  std::memcpy(head, &phase, sizeof phase);
  head[sizeof phase] = stream;
  head[sizeof phase + 1] = 0;
  const SpreadRun run(prepared, n);
  // The columns only grow along the run: none beyond the last pixel's right one may be read.
  const int32_t lastColumn = n > 0 ? x1[n - 1] : 0;
  for (size_t k = 0; k < run.groups; ++k) {
    const size_t i = size_t(phase) + 8 * k;
    for (size_t h = 0; h < 2; ++h)
      if (!SpreadOf(x0 + i + 4 * h, x1 + i + 4 * h, fx + i + 4 * h, lastColumn, &run.g[2 * k + h],
                    &run.first[2 * k + h]))
        run.first[2 * k + h] = -1;
    head[sizeof phase + 1] |= run.first[2 * k] >= 0 && run.first[2 * k + 1] >= 0;
  }
}

void BilinearPreparedAvx2(const BYTE* prepared, const BYTE* row0, const BYTE* row1, const int32_t* x0,
                          const int32_t* x1, const uint16_t* fx, int fy, BYTE* dst, int n) {
  SpreadRows(prepared, row0, row1, x0, x1, fx, fy, fy, dst, nullptr, n);
}

void BilinearPreparedTwoAvx2(const BYTE* prepared, const BYTE* row0, const BYTE* row1, const int32_t* x0,
                             const int32_t* x1, const uint16_t* fx, int fyA, int fyB, BYTE* dstA, BYTE* dstB, int n) {
  SpreadRows(prepared, row0, row1, x0, x1, fx, fyA, fyB, dstA, dstB, n);
}

}  // namespace qk::scale::rows

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
