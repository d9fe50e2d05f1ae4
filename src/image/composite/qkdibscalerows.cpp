// Row kernels of the 8-bit scalers: the plain forms, the SSE2 forms (the baseline) and the AVX2
// forms, each compiled for its own instruction set and chosen by the allowed mask.
#include "image/composite/qkdibscalerows.h"

#include <immintrin.h>

#include <cstring>

#include "base/qkcpu.h"

// Computes rows of four-channel 8-bit pixels for area averaging, halving, bilinear and bicubic
// scaling. Getters at the end turn the current vector level into a function pointer. Area
// averaging takes two steps: the taps kernel adds weighted pixels into sums the caller owns, then
// the rounding kernel turns those sums into bytes. Bicubic also takes two, a column pass into
// 16-bit values and a row pass over them. The kernels keep no state between calls. Wide loops take
// whole groups and pass the remainder to a narrower or plain form, so all forms must agree bit for
// bit or a row would show a seam.
#define QK_AVX2 __attribute__((target("avx2")))

namespace qk::scale::rows {

// Adds to acc without clearing it, so the sums must be zeroed before the first row of a
// destination row and can then collect several source rows. The weights are consumed in one
// continuous run, pairs entries for each destination pixel.
void AreaTapsPlain(const BYTE* row, const int32_t* first, const uint32_t* weights, int pairs, int n, uint32_t* acc) {
  for (int x = 0; x < n; ++x, acc += 4) {
    const BYTE* p = row + ptrdiff_t(first[x]) * 4;
    for (int j = 0; j < pairs; ++j, p += 8) {
      const uint32_t w = *weights++, wa = w & 0xFFFF, wb = w >> 16;
      for (int c = 0; c < 4; ++c) acc[c] += p[c] * wa + p[4 + c] * wb;
    }
  }
}

// Adding 2 before the shift rounds to nearest with halves going up: 1, 2, 2, 2 sum to 7, and 9 >>
// 2 gives 2, where 7 >> 2 would give 1.
void AreaHalvePlain(const BYTE* row0, const BYTE* row1, BYTE* dst, int n) {
  for (int x = 0; x < n; ++x, row0 += 8, row1 += 8, dst += 4)
    for (int c = 0; c < 4; ++c) dst[c] = BYTE((row0[c] + row0[4 + c] + row1[c] + row1[4 + c] + 2) >> 2);
}

void AreaRoundPlain(const uint32_t* acc, BYTE* dst, int n, double inv) {
  for (int i = 0; i < 4 * n; ++i) {
    // The tiny addend lifts products that floating-point error leaves just under a half:
    // 2.49999999 becomes 3.000000005 after both additions and stores 3, not 2. The vector forms
    // add the two constants in this same order so that their doubles round alike.
    const int64_t v = int64_t(double(acc[i]) * inv + 1.5e-8 + 0.5);
    // Limiting comes before the narrowing, since 256 cast straight to a byte would wrap to 0.
    dst[i] = BYTE(v > 255 ? 255 : v);
  }
}

void BilinearPairsPlain(const BYTE* row0, const BYTE* row1, const int32_t* x0, const int32_t* x1, const uint16_t* fx,
                        int fy, BYTE* dst, int n) {
  // With fy in 0..16383 the two row weights add up to 65532, so each fits an unsigned 16-bit lane
  // in the vector forms.
  const uint32_t wy0 = uint32_t(16383 - fy) * 4, wy1 = uint32_t(fy) * 4;
  for (int i = 0; i < n; ++i, dst += 4) {
    const uint32_t f = fx[i], r = 16383 - f;
    // Each product is truncated on its own, before any addition. Combining the weights first or
    // keeping more bits would change the low bits and break the match with the 16-bit vector
    // forms.
    const uint32_t w00 = (r * wy0) >> 16, w01 = (f * wy0) >> 16, w10 = (r * wy1) >> 16, w11 = (f * wy1) >> 16;
    const BYTE *p00 = row0 + 4 * ptrdiff_t(x0[i]), *p01 = row0 + 4 * ptrdiff_t(x1[i]);
    const BYTE *p10 = row1 + 4 * ptrdiff_t(x0[i]), *p11 = row1 + 4 * ptrdiff_t(x1[i]);
    for (int c = 0; c < 4; ++c) {
      const uint32_t sum = ((32u * p00[c] * w00) >> 16) + ((32u * p01[c] * w01) >> 16) + ((32u * p10[c] * w10) >> 16) +
                           ((32u * p11[c] * w11) >> 16);
      // The 4 is half of the divisor 8 and also makes up for the truncations. With fx = fy = 0 and
      // a value of 255, w00 is 16382 and the sum is 8160 * 16382 >> 16 = 2039; adding 4 and
      // shifting gives 255, while 2039 >> 3 alone would give 254.
      const uint32_t v = (sum + 4) >> 3;
      dst[c] = BYTE(v > 255 ? 255 : v);
    }
  }
}

// The results stay signed and unlimited, because negative weights can push them below 0 or above
// 255 and the row pass still needs that overshoot. The division must not become a shift: a
// weighted sum of -20000 plus 8192 is -11808, which divides to 0 but shifts to -1.
void CubicColumnsPlain(const BYTE* const* rows, const int32_t* w, int16_t* out, int n) {
  for (int j = 0; j < 4 * n; ++j)
    out[j] = int16_t((rows[0][j] * w[0] + rows[1][j] * w[1] + rows[2][j] * w[2] + rows[3][j] * w[3] + 8192) / 16384);
}

void CubicRowPlain(const int16_t* v, const int32_t* first, const uint32_t* w01, const uint32_t* w23, BYTE* dst,
                   int n) {
  for (int i = 0; i < n; ++i, dst += 4) {
    const int16_t* c = v + 4 * ptrdiff_t(first[i]);
    // The casts to int16_t restore the sign of negative weights; a stored -1 would otherwise be
    // read as 65535.
    const int32_t w[4] = {int16_t(w01[i] & 0xFFFF), int16_t(w01[i] >> 16), int16_t(w23[i] & 0xFFFF),
                          int16_t(w23[i] >> 16)};
    // Only here, after both passes, are the values limited to the byte range.
    for (int ch = 0; ch < 4; ++ch) {
      const int32_t s = (c[ch] * w[0] + c[4 + ch] * w[1] + c[8 + ch] * w[2] + c[12 + ch] * w[3] + 8192) / 16384;
      dst[ch] = BYTE(s < 0 ? 0 : s > 255 ? 255 : s);
    }
  }
}

namespace {

// Two neighbouring pixels (8 bytes) as 16-bit lanes, the channels of the two interleaved.
inline __m128i PairSse2(const BYTE* p) {
  __m128i v;
  v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  v = _mm_unpacklo_epi8(v, _mm_setzero_si128());
  // The shift brings the right pixel's four words down, so the result runs left, right for channel
  // 0, then for channel 1 and so on. A multiply-add with one repeated weight pair then yields one
  // 32-bit sum for each channel.
  return _mm_unpacklo_epi16(v, _mm_srli_si128(v, 8));
}

// The multiply-add reads weights as signed 16-bit numbers, which works because 16384, the largest
// allowed, is still positive there. One pair contributes at most 2 * 255 * 16384 = 8355840, well
// inside 32 bits.
void AreaTapsSse2(const BYTE* row, const int32_t* first, const uint32_t* weights, int pairs, int n, uint32_t* acc) {
  for (int x = 0; x < n; ++x, acc += 4) {
    const BYTE* p = row + ptrdiff_t(first[x]) * 4;
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc));
    for (int j = 0; j < pairs; ++j, p += 8)
      s = _mm_add_epi32(s, _mm_madd_epi16(PairSse2(p), _mm_set1_epi32(int(*weights++))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), s);
  }
}

void AreaHalveSse2(const BYTE* row0, const BYTE* row1, BYTE* dst, int n) {
  const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
  int x = 0;
  // Four destination pixels use eight source pixels, 32 bytes of each row, so the loop never loads
  // beyond the 2 * n source pixels.
  for (; x + 4 <= n; x += 4, row0 += 32, row1 += 32, dst += 16) {
    __m128i out[2];
    for (int h = 0; h < 2; ++h) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 16 * h));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 16 * h));
      const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
      const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
      // lo holds the two-row sums of source pixels 0 and 1, hi those of 2 and 3. Regrouping by
      // 64-bit halves puts 0 and 2 against 1 and 3, so one addition completes two destination
      // pixels. The largest lane value, 4 * 255 + 2 = 1022, cannot overflow.
      const __m128i s = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
      out[h] = _mm_srli_epi16(_mm_add_epi16(s, two), 2);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(out[0], out[1]));
  }
  AreaHalvePlain(row0, row1, dst, n - x);
}

void AreaRoundSse2(const uint32_t* acc, BYTE* dst, int n, double inv) {
  const __m128d k = _mm_set1_pd(inv), eps = _mm_set1_pd(1.5e-8), half = _mm_set1_pd(0.5);
  // Converts the low two sums only, as signed integers, which is why sums must stay below 2^31.
  // The conversion back truncates like the plain cast and leaves its two results in the low half
  // of the register.
  const auto lanes = [&](__m128i v) { return _mm_cvttpd_epi32(_mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(v), k), eps), half)); };
  int x = 0;
  for (; x + 2 <= n; x += 2, acc += 8, dst += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + 4));
    const __m128i p0 = _mm_unpacklo_epi64(lanes(a), lanes(_mm_srli_si128(a, 8)));
    const __m128i p1 = _mm_unpacklo_epi64(lanes(b), lanes(_mm_srli_si128(b, 8)));
    // The two saturating packs do the limiting to 255: a lane of 300 survives the signed pack to
    // 16 bits and becomes 255 in the unsigned pack to bytes.
    const __m128i w = _mm_packs_epi32(p0, p1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(w, w));
  }
  AreaRoundPlain(acc, dst, n - x, inv);
}

// The bytes of two neighbouring pixels in each 8-byte group, channel by channel interleaved.
QK_AVX2 inline __m128i InterleaveMask() { return _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15); }

QK_AVX2 void AreaTapsAvx2(const BYTE* row, const int32_t* first, const uint32_t* weights, int pairs, int n,
                          uint32_t* acc) {
  const __m128i mask = InterleaveMask();
  // Repeats the first 32-bit weight pair over the low 128-bit lane and the second over the high
  // one, matching the lanes of the two destination pixels.
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  int x = 0;
  // With one pair a pixel, the weights of two destination pixels lie next to each other, so a
  // single 8-byte load fetches both and no inner loop is needed.
  if (pairs == 1) {
    for (; x + 2 <= n; x += 2, acc += 8, weights += 2) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + ptrdiff_t(first[x]) * 4));
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + ptrdiff_t(first[x + 1]) * 4));
      const __m256i v = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(_mm_unpacklo_epi64(a, b), mask));
      const __m256i w = _mm256_permutevar8x32_epi32(
          _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights))), spread);
      __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc));
      s = _mm256_add_epi32(s, _mm256_madd_epi16(v, w));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc), s);
    }
  } else {
    for (; x + 2 <= n; x += 2, acc += 8, weights += 2 * pairs) {
      const BYTE* pa = row + ptrdiff_t(first[x]) * 4;
      const BYTE* pb = row + ptrdiff_t(first[x + 1]) * 4;
      __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc));
      for (int j = 0; j < pairs; ++j) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pa + 8 * j));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pb + 8 * j));
        const __m256i v = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(_mm_unpacklo_epi64(a, b), mask));
        // The second pixel's weights start pairs entries after the first's, hence the two indices;
        // the outer loop then steps over both sets at once.
        const __m256i w = _mm256_setr_m128i(_mm_set1_epi32(int(weights[j])), _mm_set1_epi32(int(weights[pairs + j])));
        s = _mm256_add_epi32(s, _mm256_madd_epi16(v, w));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc), s);
    }
  }
  // The loops have already moved acc and weights forward, so only first still needs the offset x.
  // At most one pixel is left.
  AreaTapsSse2(row, first + x, weights, pairs, n - x, acc);
}

QK_AVX2 void AreaHalveAvx2(const BYTE* row0, const BYTE* row1, BYTE* dst, int n) {
  const __m256i mask = _mm256_broadcastsi128_si256(InterleaveMask());
  const __m256i ones = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2);
  int x = 0;
  for (; x + 8 <= n; x += 8, row0 += 64, row1 += 64, dst += 32) {
    __m256i out[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 32 * h));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 32 * h));
      // After the shuffle, equal channels of neighbouring pixels are adjacent bytes, and
      // multiplying by ones adds them into 16-bit lanes. Each such sum is at most 510, far from
      // the signed saturation of this instruction.
      const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, mask), ones),
                                         _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, mask), ones));
      out[h] = _mm256_srli_epi16(_mm256_add_epi16(s, two), 2);
    }
    // The pack works inside each 128-bit lane and leaves the 64-bit quarters in the order 0, 2, 1,
    // 3; 0xD8 swaps the middle two to restore pixel order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(out[0], out[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), packed);
  }
  AreaHalveSse2(row0, row1, dst, n - x);
}

QK_AVX2 void AreaRoundAvx2(const uint32_t* acc, BYTE* dst, int n, double inv) {
  const __m256d k = _mm256_set1_pd(inv), eps = _mm256_set1_pd(1.5e-8), half = _mm256_set1_pd(0.5);
  // The lambda carries the target attribute itself, because it is a separate function and does not
  // take on the instruction set of the one around it.
  const auto lanes = [&](__m128i v) QK_AVX2 {
    return _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(v), k), eps), half));
  };
  int x = 0;
  for (; x + 4 <= n; x += 4, acc += 16, dst += 16) {
    const __m128i p0 = lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc)));
    const __m128i p1 = lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + 4)));
    const __m128i p2 = lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + 8)));
    const __m128i p3 = lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + 12)));
    // Each conversion returns its four values in a 128-bit register, so these packs keep pixel
    // order and need no lane permutation.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_packus_epi16(_mm_packs_epi32(p0, p1), _mm_packs_epi32(p2, p3)));
  }
  AreaRoundSse2(acc, dst, n - x, inv);
}

// Two destination pixels at a time, each a 64-bit half of the 16-bit lanes.
void BilinearPairsSse2(const BYTE* row0, const BYTE* row1, const int32_t* x0, const int32_t* x1, const uint16_t* fx,
                       int fy, BYTE* dst, int n) {
  const __m128i zero = _mm_setzero_si128();
  // Values up to 65532 turn negative as short, but the bits are unchanged and the unsigned high
  // multiply below reads them correctly.
  const __m128i wy0 = _mm_set1_epi16(short((16383 - fy) * 4)), wy1 = _mm_set1_epi16(short(fy * 4));
  // Fetches two pixels from unrelated columns, four bytes each, so it reads nothing beyond the
  // named columns, even at the end of a row.
  const auto load = [&](const BYTE* row, int32_t xa, int32_t xb) {
    uint32_t va, vb;
    std::memcpy(&va, row + ptrdiff_t(xa) * 4, 4);
    std::memcpy(&vb, row + ptrdiff_t(xb) * 4, 4);
    // The shift multiplies by 32. The result is at most 8160, so the signed high multiply used on
    // it gives the same answer as the unsigned arithmetic of the plain form.
    return _mm_slli_epi16(_mm_unpacklo_epi8(_mm_set_epi32(0, 0, int(vb), int(va)), zero), 5);
  };
  int i = 0;
  for (; i + 2 <= n; i += 2, dst += 8) {
    const __m128i p00 = load(row0, x0[i], x0[i + 1]), p01 = load(row0, x1[i], x1[i + 1]);
    const __m128i p10 = load(row1, x0[i], x0[i + 1]), p11 = load(row1, x1[i], x1[i + 1]);
    const short fa = short(fx[i]), fb = short(fx[i + 1]);
    const __m128i f = _mm_set_epi16(fb, fb, fb, fb, fa, fa, fa, fa);
    const __m128i r = _mm_sub_epi16(_mm_set1_epi16(16383), f);
    __m128i sum = _mm_mulhi_epi16(p00, _mm_mulhi_epu16(r, wy0));
    // For fractions in range the total never passes 2039, so the saturating additions give plain
    // sums and the final pack has nothing to cut off.
    sum = _mm_adds_epu16(sum, _mm_mulhi_epi16(p01, _mm_mulhi_epu16(f, wy0)));
    sum = _mm_adds_epu16(sum, _mm_mulhi_epi16(p10, _mm_mulhi_epu16(r, wy1)));
    sum = _mm_adds_epu16(sum, _mm_mulhi_epi16(p11, _mm_mulhi_epu16(f, wy1)));
    sum = _mm_srli_epi16(_mm_adds_epu16(sum, _mm_set1_epi16(4)), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(sum, zero));
  }
  BilinearPairsPlain(row0, row1, x0 + i, x1 + i, fx + i, fy, dst, n - i);
}

}  // namespace

// Four destination pixels at a time where each reads two neighbouring columns (one 8-byte load a
// row): the products of the two rows' pixels are added, then each pixel's left and right halves.
// The sums stay below 2^13, so the order of the additions does not matter.
QK_AVX2 void BilinearPairsAvx2(const BYTE* row0, const BYTE* row1, const int32_t* x0, const int32_t* x1,
                               const uint16_t* fx, int fy, BYTE* dst, int n) {
  const __m256i wy0 = _mm256_set1_epi16(short((16383 - fy) * 4)), wy1 = _mm256_set1_epi16(short(fy * 4));
  const __m128i full = _mm_set1_epi16(16383);
  // Per 128-bit lane, one pixel's rx four times, then its fx four times (from rx, fx interleaved).
  const __m256i spreadLo = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 4, 5, 4, 5, 4, 5, 4, 5, 6, 7,
                                            6, 7, 6, 7, 6, 7);
  const __m256i spreadHi = _mm256_setr_epi8(8, 9, 8, 9, 8, 9, 8, 9, 10, 11, 10, 11, 10, 11, 10, 11, 12, 13, 12, 13, 12,
                                            13, 12, 13, 14, 15, 14, 15, 14, 15, 14, 15);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
  const __m256i four = _mm256_set1_epi16(4);
  const auto pairs = [&](const BYTE* row, int32_t a, int32_t b) QK_AVX2 {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + ptrdiff_t(a) * 4));
    const __m128i v = _mm_castpd_si128(
        _mm_loadh_pd(_mm_castsi128_pd(lo), reinterpret_cast<const double*>(row + ptrdiff_t(b) * 4)));
    return _mm256_slli_epi16(_mm256_cvtepu8_epi16(v), 5);
  };
  int i = 0;
  for (; i + 4 <= n; i += 4, dst += 16) {
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x0 + i));
    const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x1 + i));
    // A four whose right column is not the left one plus 1, for instance where both name the same
    // column, cannot use the 8-byte load, which always brings in the next pixel. The whole four
    // then goes to the plain form, and the loop step still advances dst.
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_add_epi32(left, _mm_set1_epi32(1)), right)) != 0xFFFF) {
      BilinearPairsPlain(row0, row1, x0 + i, x1 + i, fx + i, fy, dst, 4);
      continue;
    }
    const __m128i f = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(fx + i));
    // Both lanes receive rx and fx of all four pixels, alternating. The low spread picks pixels 0
    // and 1, the high one pixels 2 and 3, so each weight lines up with its left or right column.
    const __m256i rf = _mm256_broadcastsi128_si256(_mm_unpacklo_epi16(_mm_sub_epi16(full, f), f));
    const __m256i wa = _mm256_shuffle_epi8(rf, spreadLo), wb = _mm256_shuffle_epi8(rf, spreadHi);
    const __m256i a = _mm256_add_epi16(
        _mm256_mulhi_epi16(pairs(row0, x0[i], x0[i + 1]), _mm256_mulhi_epu16(wa, wy0)),
        _mm256_mulhi_epi16(pairs(row1, x0[i], x0[i + 1]), _mm256_mulhi_epu16(wa, wy1)));
    const __m256i b = _mm256_add_epi16(
        _mm256_mulhi_epi16(pairs(row0, x0[i + 2], x0[i + 3]), _mm256_mulhi_epu16(wb, wy0)),
        _mm256_mulhi_epi16(pairs(row1, x0[i + 2], x0[i + 3]), _mm256_mulhi_epu16(wb, wy1)));
    // The low lane now holds pixels 0 and 2 and the high lane 1 and 3. After the byte pack, the
    // order 0, 4, 1, 5 gathers them as 0, 1, 2, 3.
    const __m256i sum = _mm256_add_epi16(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
    const __m256i v = _mm256_srli_epi16(_mm256_add_epi16(sum, four), 3);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(v, v), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
  }
  BilinearPairsPlain(row0, row1, x0 + i, x1 + i, fx + i, fy, dst, n - i);
}

namespace {

// x / 16384 truncated towards zero, in 32-bit lanes.
QK_AVX2 inline __m256i CubicQuotient(__m256i x) {
  // An arithmetic shift rounds down, so negative values first get 16383 added. For -11808 this
  // gives 4575 >> 14 = 0, and for -20000 it gives -3617 >> 14 = -1, both as the plain division
  // does.
  return _mm256_srai_epi32(_mm256_add_epi32(x, _mm256_and_si256(_mm256_srai_epi32(x, 31), _mm256_set1_epi32(16383))), 14);
}

// Four source pixels at a time: the bytes of two rows interleaved, each pair multiplied and added
// with its two weights.
QK_AVX2 void CubicColumnsAvx2(const BYTE* const* rows, const int32_t* w, int16_t* out, int n) {
  // The casts to uint16_t keep the sign bits of a negative w[0] from overwriting w[1] in the upper
  // half. The weights must fit 16 signed bits.
  const __m256i w01 = _mm256_set1_epi32(int32_t(uint32_t(uint16_t(w[0])) | uint32_t(uint16_t(w[1])) << 16));
  const __m256i w23 = _mm256_set1_epi32(int32_t(uint32_t(uint16_t(w[2])) | uint32_t(uint16_t(w[3])) << 16));
  const __m256i half = _mm256_set1_epi32(8192);
  int j = 0;
  // j counts channels, not pixels, so a step of 16 is four pixels, and the tail call divides by 4
  // to get back to a pixel count.
  for (; j + 16 <= 4 * n; j += 16) {
    const auto load = [&](int k) QK_AVX2 { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + j)); };
    const __m128i r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
    const auto sums = [&](__m128i a, __m128i b) QK_AVX2 {
      return _mm256_add_epi32(_mm256_madd_epi16(_mm256_cvtepu8_epi16(a), w01), _mm256_madd_epi16(_mm256_cvtepu8_epi16(b), w23));
    };
    const __m256i lo = CubicQuotient(_mm256_add_epi32(sums(_mm_unpacklo_epi8(r0, r1), _mm_unpacklo_epi8(r2, r3)), half));
    const __m256i hi = CubicQuotient(_mm256_add_epi32(sums(_mm_unpackhi_epi8(r0, r1), _mm_unpackhi_epi8(r2, r3)), half));
    // lo has channels 0 to 7 and hi 8 to 15, but the pack alternates their halves by lane, so the
    // permutation is needed to put them in sequence.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j),
                        _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8));
  }
  const BYTE* const rest[4] = {rows[0] + j, rows[1] + j, rows[2] + j, rows[3] + j};
  CubicColumnsPlain(rest, w, out + j, n - j / 4);
}

// Four destination pixels at a time, two to a register: each pixel's four columns are two 16-byte
// loads, the two columns of each channel side by side, multiplied and added with their weights.
QK_AVX2 void CubicRowAvx2(const int16_t* v, const int32_t* first, const uint32_t* w01, const uint32_t* w23,
                          BYTE* dst, int n) {
  const __m256i pairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10, 11,
                                         4, 5, 12, 13, 6, 7, 14, 15);
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
  const __m256i half = _mm256_set1_epi32(8192);
  // Puts pixel i in the low lane and i + 1 in the high one. Columns 0 and 1 meet the weights of
  // w01, columns 2 and 3 those of w23, and the 16 values read for each pixel are the same ones the
  // plain form reads.
  const auto two = [&](int i) QK_AVX2 {
    const int16_t* a = v + 4 * ptrdiff_t(first[i]);
    const int16_t* b = v + 4 * ptrdiff_t(first[i + 1]);
    const __m256i left = _mm256_shuffle_epi8(
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b), reinterpret_cast<const __m128i*>(a)), pairs);
    const __m256i right = _mm256_shuffle_epi8(
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + 8), reinterpret_cast<const __m128i*>(a + 8)), pairs);
    const __m256i wl = _mm256_permutevar8x32_epi32(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w01 + i))), spread);
    const __m256i wr = _mm256_permutevar8x32_epi32(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w23 + i))), spread);
    return CubicQuotient(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(left, wl), _mm256_madd_epi16(right, wr)), half));
  };
  int i = 0;
  for (; i + 4 <= n; i += 4, dst += 16) {
    // Packing interleaves the lanes as pixels 0, 2, 1, 3, which order undoes afterwards. The
    // signed pack followed by the unsigned one limits the results to 0..255 like the plain
    // comparison.
    const __m256i words = _mm256_packs_epi32(two(i), two(i + 2));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
  }
  CubicRowPlain(v, first + i, w01 + i, w23 + i, dst, n - i);
}

}  // namespace

// Level 0 selects the plain form, 1 SSE2, and 2 or more AVX2. The level is read at each call, so a
// pointer kept by the caller does not follow a later change.
AreaTapsFn AreaTaps() {
  const int level = qkcpu::VectorLevel();
  return level >= 2 ? AreaTapsAvx2 : level == 1 ? AreaTapsSse2 : AreaTapsPlain;
}
AreaHalveFn AreaHalve() {
  const int level = qkcpu::VectorLevel();
  return level >= 2 ? AreaHalveAvx2 : level == 1 ? AreaHalveSse2 : AreaHalvePlain;
}
AreaRoundFn AreaRound() {
  const int level = qkcpu::VectorLevel();
  return level >= 2 ? AreaRoundAvx2 : level == 1 ? AreaRoundSse2 : AreaRoundPlain;
}

BilinearPairsFn BilinearPairs() {
  const int level = qkcpu::VectorLevel();
  // Level 3 alone is not enough: the processor must also pass the AVX-512 check, otherwise the
  // choice falls through to AVX2.
  if (level >= 3 && BilinearHasAvx512()) return BilinearPairsAvx512;
  return level >= 2 ? BilinearPairsAvx2 : level == 1 ? BilinearPairsSse2 : BilinearPairsPlain;
}

// Below level 2 this returns null, and the caller has to use BilinearPairs for each row instead.
// The two getters after it test the same conditions, so that under an unchanged level the form
// that fills the prepared bytes and the forms that read them belong together.
BilinearPrepareFn BilinearPrepare() {
  const int level = qkcpu::VectorLevel();
  return level >= 3 && BilinearHasAvx512() ? BilinearPrepareAvx512 : level >= 2 ? BilinearPrepareAvx2 : nullptr;
}
BilinearPreparedFn BilinearPrepared() {
  const int level = qkcpu::VectorLevel();
  return level >= 3 && BilinearHasAvx512() ? BilinearPreparedAvx512 : level >= 2 ? BilinearPreparedAvx2 : nullptr;
}
BilinearPreparedTwoFn BilinearPreparedTwo() {
  const int level = qkcpu::VectorLevel();
  return level >= 3 && BilinearHasAvx512() ? BilinearPreparedTwoAvx512
         : level >= 2                      ? BilinearPreparedTwoAvx2
                                           : nullptr;
}

// The bicubic passes have no SSE2 form, so level 1 gets the plain one.
CubicColumnsFn CubicColumns() { return qkcpu::VectorLevel() >= 2 ? CubicColumnsAvx2 : CubicColumnsPlain; }
CubicRowFn CubicRow() { return qkcpu::VectorLevel() >= 2 ? CubicRowAvx2 : CubicRowPlain; }

}  // namespace qk::scale::rows

#undef QK_AVX2
