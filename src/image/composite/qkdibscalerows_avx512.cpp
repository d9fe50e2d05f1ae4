// AVX-512 form of the bilinear pairs (qkdibscalerows.h): eight destination pixels a step whose
// sixteen source columns (or fewer) come in one load per row and are spread to the pixels' 16-bit
// lanes by byte permutes, in place of two loads per pixel and row. Groups whose columns are not
// neighbours or lie further apart, and the row's rest, go to the AVX2 form: the same bytes.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/composite/qkdibscalerows.h"

// GCC 12's AVX-512 intrinsics pass an operand that they initialise from itself (their "undefined"
// vector) to the unmasked instructions, which -Wmaybe-uninitialized takes for a read of garbage
// wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512vbmi")
#endif

namespace qk::scale::rows {

namespace {

// One group of eight destination pixels of a prepared run: for lane 4j + c (pixel j, channel c)
// the byte 4 d + c of the loaded columns (d the pixel's left column less the first) and the
// pixel's column fraction; the first column, or -1 when the group goes to the AVX2 form.
struct alignas(64) BilinearGroup {
  __m512i at;
  __m512i f;
};

// Right columns the left ones' neighbours, all within sixteen columns of the first: the group's
// first column and the offset of its last pixel's, or first -1.
inline void GroupColumns(const int32_t* x0, const int32_t* x1, int32_t& first, int32_t& last) {
  const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x0));
  const __m256i right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x1));
  first = x0[0];
  last = x0[7] - first;
  if (_mm256_cmpneq_epi32_mask(_mm256_add_epi32(left, _mm256_set1_epi32(1)), right) || uint32_t(last) > 14) first = -1;
}

inline BilinearGroup GroupOf(const int32_t* x0, const uint16_t* fx, int32_t first) {
  // Lane 4j + c takes the low word of column offset j, and word j of the fractions.
  const __m512i spreadX = _mm512_set_epi16(14, 14, 14, 14, 12, 12, 12, 12, 10, 10, 10, 10, 8, 8, 8, 8, 6, 6, 6, 6, 4, 4,
                                           4, 4, 2, 2, 2, 2, 0, 0, 0, 0);
  const __m512i spreadF = _mm512_set_epi16(7, 7, 7, 7, 6, 6, 6, 6, 5, 5, 5, 5, 4, 4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1,
                                           1, 1, 0, 0, 0, 0);
  const __m512i channel = _mm512_set4_epi32(0x00030002, 0x00010000, 0x00030002, 0x00010000);
  const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x0));
  const __m512i offsets = _mm512_castsi256_si512(_mm256_slli_epi32(_mm256_sub_epi32(left, _mm256_set1_epi32(first)), 2));
  BilinearGroup g;
  g.at = _mm512_add_epi16(_mm512_permutexvar_epi16(spreadX, offsets), channel);
  g.f = _mm512_permutexvar_epi16(spreadF,
                                 _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fx))));
  return g;
}

// The four source pixels of each of a group's lanes (p00, p01, p10, p11), times 32.
struct GroupSources {
  __m512i p00, p01, p10, p11;
};

inline GroupSources SourcesOf(const BilinearGroup& g, const BYTE* row0, const BYTE* row1, int32_t first, int32_t last,
                              int32_t lastColumn) {
  constexpr __mmask64 kLowBytes = 0x5555555555555555ull;
  __m512i s0, s1;
  if (first + 15 <= lastColumn) {
    s0 = _mm512_loadu_si512(row0 + 4 * ptrdiff_t(first));
    s1 = _mm512_loadu_si512(row1 + 4 * ptrdiff_t(first));
  } else {
    const __mmask64 span = last == 14 ? ~__mmask64(0) : (__mmask64(1) << (4 * (last + 2))) - 1;
    s0 = _mm512_maskz_loadu_epi8(span, row0 + 4 * ptrdiff_t(first));
    s1 = _mm512_maskz_loadu_epi8(span, row1 + 4 * ptrdiff_t(first));
  }
  const __m512i at1 = _mm512_add_epi16(g.at, _mm512_set1_epi16(4));
  const auto pixels = [&](__m512i at, __m512i s) {
    return _mm512_slli_epi16(_mm512_maskz_permutexvar_epi8(kLowBytes, at, s), 5);
  };
  return {pixels(g.at, s0), pixels(at1, s0), pixels(g.at, s1), pixels(at1, s1)};
}

// The group's bytes from its sources at one row fraction's weights.
inline __m256i Weighted(const BilinearGroup& g, const GroupSources& p, __m512i wy0, __m512i wy1) {
  const __m512i four = _mm512_set1_epi16(4);
  const __m512i r = _mm512_sub_epi16(_mm512_set1_epi16(16383), g.f);
  // The sums stay below 2^13: plain additions give the saturating ones' results.
  __m512i sum = _mm512_mulhi_epi16(p.p00, _mm512_mulhi_epu16(r, wy0));
  sum = _mm512_add_epi16(sum, _mm512_mulhi_epi16(p.p01, _mm512_mulhi_epu16(g.f, wy0)));
  sum = _mm512_add_epi16(sum, _mm512_mulhi_epi16(p.p10, _mm512_mulhi_epu16(r, wy1)));
  sum = _mm512_add_epi16(sum, _mm512_mulhi_epi16(p.p11, _mm512_mulhi_epu16(g.f, wy1)));
  return _mm512_cvtusepi16_epi8(_mm512_srli_epi16(_mm512_add_epi16(sum, four), 3));
}

// Eight pixels of a group at the row fraction's weights.
inline __m256i GroupPixels(const BilinearGroup& g, const BYTE* row0, const BYTE* row1, int32_t first, int32_t last,
                           int32_t lastColumn, __m512i wy0, __m512i wy1) {
  return Weighted(g, SourcesOf(g, row0, row1, first, last, lastColumn), wy0, wy1);
}

// Eight pixels from x0 on computed apart and stored as they are (the run's first or last eight,
// around its groups: the pixels they share with a group get the same bytes twice); false when
// their columns do not make a group.
inline bool LooseGroup(const BYTE* row0, const BYTE* row1, const int32_t* x0, const int32_t* x1, const uint16_t* fx,
                       int32_t lastColumn, __m512i wy0, __m512i wy1, BYTE* dst) {
  int32_t first, last;
  GroupColumns(x0, x1, first, last);
  if (first < 0) return false;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                      GroupPixels(GroupOf(x0, fx, first), row0, row1, first, last, lastColumn, wy0, wy1));
  return true;
}

inline void Put32(BYTE* dst, __m256i v, bool stream) {
  if (stream)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), v);
  else
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
}

}  // namespace

void BilinearPairsAvx512(const BYTE* row0, const BYTE* row1, const int32_t* x0, const int32_t* x1, const uint16_t* fx,
                         int fy, BYTE* dst, int n) {
  const __m512i wy0 = _mm512_set1_epi16(short((16383 - fy) * 4)), wy1 = _mm512_set1_epi16(short(fy * 4));
  // The columns only grow along the run: none beyond the last pixel's right one is read.
  const int32_t lastColumn = n > 0 ? x1[n - 1] : 0;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    int32_t first, last;
    GroupColumns(x0 + i, x1 + i, first, last);
    if (first < 0) {
      BilinearPairsAvx2(row0, row1, x0 + i, x1 + i, fx + i, fy, dst + 4 * i, 8);
      continue;
    }
    const BilinearGroup g = GroupOf(x0 + i, fx + i, first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i),
                        GroupPixels(g, row0, row1, first, last, lastColumn, wy0, wy1));
  }
  const int j = n - 8;
  if (i < n && (j < 0 || !LooseGroup(row0, row1, x0 + j, x1 + j, fx + j, lastColumn, wy0, wy1, dst + 4 * j)))
    BilinearPairsAvx2(row0, row1, x0 + i, x1 + i, fx + i, fy, dst + 4 * i, n - i);
}

// Room for either form's groups (the AVX2 form's take 256 bytes each).
size_t BilinearPreparedBytes(int n) {
  return (size_t(n) / 8 + 2) * (std::max<size_t>(sizeof(BilinearGroup), 256) + 8) + 64;
}

namespace {

// A prepared run: its first pixels (phase of them, fewer than eight) go through the AVX2 form, then
// whole groups of eight, then the rest; groups at 64-byte boundaries after a 64-byte head, then
// each group's first column and last offset.
struct PreparedRun {
  int phase;
  bool stream;
  size_t groups;
  BilinearGroup* g;
  int32_t* columns;
  PreparedRun(BYTE* prepared, int n) {
    auto* head = reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(prepared) + 63) & ~uintptr_t(63));
    std::memcpy(&phase, head, sizeof phase);
    stream = head[sizeof phase] != 0;
    groups = n > phase ? size_t(n - phase) / 8 : 0;
    g = reinterpret_cast<BilinearGroup*>(head + 64);
    columns = reinterpret_cast<int32_t*>(g + groups);
  }
};

}  // namespace

void BilinearPrepareAvx512(const int32_t* x0, const int32_t* x1, const uint16_t* fx, int n, int phase, bool stream,
                           BYTE* prepared) {
  auto* head = reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(prepared) + 63) & ~uintptr_t(63));
  phase = phase < 0 || phase > 7 ? 0 : phase;
  std::memcpy(head, &phase, sizeof phase);
  head[sizeof phase] = stream;
  const PreparedRun run(prepared, n);
  for (size_t k = 0; k < run.groups; ++k) {
    const size_t i = size_t(phase) + 8 * k;
    GroupColumns(x0 + i, x1 + i, run.columns[2 * k], run.columns[2 * k + 1]);
    if (run.columns[2 * k] >= 0) run.g[k] = GroupOf(x0 + i, fx + i, run.columns[2 * k]);
  }
}

void BilinearPreparedAvx512(const BYTE* prepared, const BYTE* row0, const BYTE* row1, const int32_t* x0,
                            const int32_t* x1, const uint16_t* fx, int fy, BYTE* dst, int n) {
  const __m512i wy0 = _mm512_set1_epi16(short((16383 - fy) * 4)), wy1 = _mm512_set1_epi16(short(fy * 4));
  const PreparedRun run(const_cast<BYTE*>(prepared), n);
  const int32_t lastColumn = n > 0 ? x1[n - 1] : 0;
  const int lead = std::min(run.phase, n);
  if (lead && (n < 8 || !LooseGroup(row0, row1, x0, x1, fx, lastColumn, wy0, wy1, dst)))
    BilinearPairsAvx2(row0, row1, x0, x1, fx, fy, dst, lead);
  const bool stream = run.stream && (reinterpret_cast<uintptr_t>(dst + 4 * lead) & 31) == 0;
  int i = lead;
  for (size_t k = 0; k < run.groups; ++k, i += 8) {
    const int32_t first = run.columns[2 * k];
    if (first < 0) {
      BilinearPairsAvx2(row0, row1, x0 + i, x1 + i, fx + i, fy, dst + 4 * i, 8);
      continue;
    }
    Put32(dst + 4 * i, GroupPixels(run.g[k], row0, row1, first, run.columns[2 * k + 1], lastColumn, wy0, wy1), stream);
  }
  const int j = n - 8;
  if (i < n && (j < 0 || !LooseGroup(row0, row1, x0 + j, x1 + j, fx + j, lastColumn, wy0, wy1, dst + 4 * j)))
    BilinearPairsAvx2(row0, row1, x0 + i, x1 + i, fx + i, fy, dst + 4 * i, n - i);
  if (stream) _mm_sfence();
}

void BilinearPreparedTwoAvx512(const BYTE* prepared, const BYTE* row0, const BYTE* row1, const int32_t* x0,
                               const int32_t* x1, const uint16_t* fx, int fyA, int fyB, BYTE* dstA, BYTE* dstB,
                               int n) {
  const PreparedRun run(const_cast<BYTE*>(prepared), n);
  const int lead = std::min(run.phase, n);
  if (run.groups == 0 || lead + 8 * int(run.groups) > n) {
    BilinearPreparedAvx512(prepared, row0, row1, x0, x1, fx, fyA, dstA, n);
    BilinearPreparedAvx512(prepared, row0, row1, x0, x1, fx, fyB, dstB, n);
    return;
  }
  const __m512i wa0 = _mm512_set1_epi16(short((16383 - fyA) * 4)), wa1 = _mm512_set1_epi16(short(fyA * 4));
  const __m512i wb0 = _mm512_set1_epi16(short((16383 - fyB) * 4)), wb1 = _mm512_set1_epi16(short(fyB * 4));
  const int32_t lastColumn = n > 0 ? x1[n - 1] : 0;
  if (lead && (n < 8 || !LooseGroup(row0, row1, x0, x1, fx, lastColumn, wa0, wa1, dstA) ||
               !LooseGroup(row0, row1, x0, x1, fx, lastColumn, wb0, wb1, dstB))) {
    BilinearPairsAvx2(row0, row1, x0, x1, fx, fyA, dstA, lead);
    BilinearPairsAvx2(row0, row1, x0, x1, fx, fyB, dstB, lead);
  }
  const bool streamA = run.stream && (reinterpret_cast<uintptr_t>(dstA + 4 * lead) & 31) == 0;
  const bool streamB = run.stream && (reinterpret_cast<uintptr_t>(dstB + 4 * lead) & 31) == 0;
  int i = lead;
  for (size_t k = 0; k < run.groups; ++k, i += 8) {
    const int32_t first = run.columns[2 * k];
    if (first < 0) {
      BilinearPairsAvx2(row0, row1, x0 + i, x1 + i, fx + i, fyA, dstA + 4 * i, 8);
      BilinearPairsAvx2(row0, row1, x0 + i, x1 + i, fx + i, fyB, dstB + 4 * i, 8);
      continue;
    }
    const GroupSources p = SourcesOf(run.g[k], row0, row1, first, run.columns[2 * k + 1], lastColumn);
    Put32(dstA + 4 * i, Weighted(run.g[k], p, wa0, wa1), streamA);
    Put32(dstB + 4 * i, Weighted(run.g[k], p, wb0, wb1), streamB);
  }
  const int j = n - 8;
  if (i < n && (j < 0 || !LooseGroup(row0, row1, x0 + j, x1 + j, fx + j, lastColumn, wa0, wa1, dstA + 4 * j) ||
                !LooseGroup(row0, row1, x0 + j, x1 + j, fx + j, lastColumn, wb0, wb1, dstB + 4 * j))) {
    BilinearPairsAvx2(row0, row1, x0 + i, x1 + i, fx + i, fyA, dstA + 4 * i, n - i);
    BilinearPairsAvx2(row0, row1, x0 + i, x1 + i, fx + i, fyB, dstB + 4 * i, n - i);
  }
  if (streamA || streamB) _mm_sfence();
}

bool BilinearHasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
  return has;
}

}  // namespace qk::scale::rows

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
