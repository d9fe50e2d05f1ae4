// Row kernels of the 8-bit filters: the plain forms, the SSE2 forms (the baseline) and the AVX2
// forms, each compiled for its own instruction set and chosen by the allowed mask (the Gaussian's
// AVX2 and AVX-512 forms are in qkfilterrows_avx2.cpp and qkfilterrows_avx512.cpp).
#include "image/filters/qkfilterrows.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/qkcpu.h"

// Smooths rows of four-channel 8-bit pixels in two ways: a fixed 3 x 3 kernel, and a recursive
// Gaussian whose row pass leaves floats in strips for the column pass to read. In the Gaussian,
// GaussLine runs one line forwards and then backwards, and the passes add the two results. The
// vector blurs first store column sums in the caller's scratch, then weigh neighbouring sums, with
// plain helpers finishing tails and edges. Callers fetch a function pointer from the choosers at
// the end; nothing is kept between calls.
#define QK_AVX2 __attribute__((target("avx2")))

namespace qk::filterrows {

namespace {

// Without this the decaying tail of the recursion would sink into subnormal doubles, which are
// slow. NaN fails the comparison and passes through. The vector forms must flush at the same
// threshold to keep equal bits.
double GaussFlush(double y) { return std::fabs(y) < 1e-17 ? 0.0 : y; }

double GaussLoad(const BYTE* p, bool is8) {
  if (is8) return double(*p);
  float f;
  std::memcpy(&f, p, 4);
  return double(f);
}

}  // namespace

// Needs n of at least 1, as the first and last samples are read unconditionally, and count of at
// most 4. Outputs stay four doubles apart per sample even when count is smaller.
void GaussLine(const BYTE* in, ptrdiff_t step, size_t n, bool is8, int count, const INT32* offset, const INT32* slot,
               double* pos, double* neg, const GaussCoef& k) {
  double x[4][4], y[4][4];  // per channel: the current and previous samples, the previous outputs
  for (int c = 0; c < count; ++c) {
    const double first = GaussLoad(in + offset[c], is8);
    x[c][0] = x[c][1] = x[c][2] = x[c][3] = first;
    // Starts the recursion as if the first sample had gone on forever before the line, so a flat
    // line shows no ramp at its edge. With numerators summing to 0.3, denominators to -0.4 and
    // gain 0.5, samples of 100 start at 50 and stay there: 30 + 20.
    y[c][0] = y[c][1] = y[c][2] = y[c][3] = k.gc * first;
  }
  for (size_t i = 0; i < n; ++i) {
    const BYTE* sample = in + ptrdiff_t(i) * step;
    for (int c = 0; c < count; ++c) {
      double* xc = x[c];
      double* yc = y[c];
      // Shifts oldest first, so that no sample is overwritten before it has moved on.
      xc[3] = xc[2], xc[2] = xc[1], xc[1] = xc[0], xc[0] = GaussLoad(sample + offset[c], is8);
      const double v = GaussFlush(k.n[0] * xc[0] + k.n[1] * xc[1] + k.n[2] * xc[2] + k.n[3] * xc[3] - k.d[0] * yc[0] -
                                  k.d[1] * yc[1] - k.d[2] * yc[2] - k.d[3] * yc[3]);
      pos[4 * i + slot[c]] = v;
      yc[3] = yc[2], yc[2] = yc[1], yc[1] = yc[0], yc[0] = v;
    }
  }
  // Now x[c] holds the samples 1 to 4 ahead.
  for (int c = 0; c < count; ++c) {
    const double last = GaussLoad(in + ptrdiff_t(n - 1) * step + offset[c], is8);
    x[c][0] = x[c][1] = x[c][2] = x[c][3] = last;
    y[c][0] = y[c][1] = y[c][2] = y[c][3] = k.ga * last;
  }
  // Testing before the decrement lets the unsigned index reach 0 and stop: n = 3 visits 2, 1, 0.
  for (size_t i = n; i-- > 0;) {
    const BYTE* sample = in + ptrdiff_t(i) * step;
    for (int c = 0; c < count; ++c) {
      double* xc = x[c];
      double* yc = y[c];
      // Computed before sample i is loaded, so this pass sees only later samples; sample i itself
      // is counted once, in the causal pass.
      const double v = GaussFlush(k.m[0] * xc[0] + k.m[1] * xc[1] + k.m[2] * xc[2] + k.m[3] * xc[3] - k.d[0] * yc[0] -
                                  k.d[1] * yc[1] - k.d[2] * yc[2] - k.d[3] * yc[3]);
      neg[4 * i + slot[c]] = v;
      xc[3] = xc[2], xc[2] = xc[1], xc[1] = xc[0], xc[0] = GaussLoad(sample + offset[c], is8);
      yc[3] = yc[2], yc[2] = yc[1], yc[1] = yc[0], yc[0] = v;
    }
  }
}

// Adding and taking away 1.5 x 2^52 leaves the double rounded to an integer in the default
// rounding mode.
BYTE GaussByte(double v) {
  // Written as a negated test so that NaN also gives 0.
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  // 2.5 gives 2 and 3.5 gives 4. The compiler must not reassociate the sum, or the two constants
  // would cancel and the cast would truncate.
  return BYTE((v + 0x1.8p52) - 0x1.8p52);
}

void GaussRowsPlain(const BYTE* src, ptrdiff_t srcStride, int rows, int width, const GaussCoef& k, double* scratch,
                    BYTE* mid, ptrdiff_t midStride, ptrdiff_t stripStride, bool) {
  static const INT32 order[4] = {0, 1, 2, 3};
  double* pos = scratch;
  // The two halves take 8 x width doubles, well inside GaussRowsScratch.
  double* neg = scratch + 4 * size_t(width);
  for (int r = 0; r < rows; ++r) {
    GaussLine(src + r * srcStride, 4, size_t(width), true, 4, order, order, pos, neg, k);
    for (int i = 0; i < width; ++i) {
      // Pixel 10 falls in strip 1, place 2, hence 32 bytes into that strip's row.
      BYTE* out = mid + r * midStride + (i / kGaussStrip) * stripStride + 16 * (i % kGaussStrip);
      for (size_t c = 0; c < 4; ++c) {
        // The sum is made in double and rounded to float once; adding two floats instead could
        // change the last bit.
        const float v = float(pos[4 * size_t(i) + c] + neg[4 * size_t(i) + c]);
        std::memcpy(out + 4 * c, &v, 4);
      }
    }
  }
}

void GaussColumnsPlain(const BYTE* mid, ptrdiff_t midStride, int height, int pixels, const GaussCoef& k,
                       double* scratch, BYTE* dst, ptrdiff_t dstStride) {
  // Offsets are in bytes, one float per channel, while slots count doubles.
  static const INT32 order[4] = {0, 4, 8, 12}, slot[4] = {0, 1, 2, 3};
  double* pos = scratch;
  double* neg = scratch + 4 * size_t(height);
  for (int p = 0; p < pixels; ++p) {
    GaussLine(mid + 16 * p, midStride, size_t(height), false, 4, order, slot, pos, neg, k);
    for (int y = 0; y < height; ++y)
      for (int c = 0; c < 4; ++c) dst[y * dstStride + 4 * p + c] = GaussByte(pos[4 * y + c] + neg[4 * y + c]);
  }
}

// out must not overlap the input rows: the left neighbour is read again after its output has been
// written.
void Blur3x3RowPlain(const BYTE* up, const BYTE* mid, const BYTE* down, BYTE* out, int width, uint16_t*) {
  for (int x = 0; x < width; ++x) {
    const int l = 4 * (x ? x - 1 : 0), m = 4 * x, r = 4 * (x + 1 < width ? x + 1 : x);
    for (int c = 0; c < 4; ++c) {
      const int left = up[l + c] + 2 * mid[l + c] + down[l + c];
      const int centre = up[m + c] + 2 * mid[m + c] + down[m + c];
      const int right = up[r + c] + 2 * mid[r + c] + down[r + c];
      // The weights add up to 16, so the largest sum, 4080, gives 255. The shift truncates: a lone
      // 100 at the centre gives 400 >> 4 = 25.
      out[m + c] = BYTE((left + 2 * centre + right) >> 4);
    }
  }
}

namespace {

// The column sums of the vector forms: channels [from, 4 x width) in plain arithmetic.
void ColumnSums(const BYTE* up, const BYTE* mid, const BYTE* down, uint16_t* v, int from, int channels) {
  for (int i = from; i < channels; ++i) v[i] = uint16_t(up[i] + 2 * mid[i] + down[i]);
}
// The outputs of pixels [from, to) from the column sums, edges clamped.
void RowSums(const uint16_t* v, BYTE* out, int from, int to, int width) {
  for (int x = from; x < to; ++x) {
    const int l = 4 * (x ? x - 1 : 0), m = 4 * x, r = 4 * (x + 1 < width ? x + 1 : x);
    for (int c = 0; c < 4; ++c) out[m + c] = BYTE((v[l + c] + 2 * v[m + c] + v[r + c]) >> 4);
  }
}

// Column sums reach at most 1020 and the weighted total 4080, so 16-bit lanes cannot overflow.
// Width must be at least 1, as pixel 0 is written unconditionally.
void Blur3x3RowSse2(const BYTE* up, const BYTE* mid, const BYTE* down, BYTE* out, int width, uint16_t* v) {
  const int channels = 4 * width;
  const __m128i zero = _mm_setzero_si128();
  int i = 0;
  for (; i + 16 <= channels; i += 16) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mid + i));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + i));
    const __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(u, zero), _mm_unpacklo_epi8(d, zero)),
                                     _mm_slli_epi16(_mm_unpacklo_epi8(m, zero), 1));
    const __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(u, zero), _mm_unpackhi_epi8(d, zero)),
                                     _mm_slli_epi16(_mm_unpackhi_epi8(m, zero), 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i + 8), hi);
  }
  ColumnSums(up, mid, down, v, i, channels);
  // Pixels 1 .. width - 2 read both neighbours' sums; 4 pixels at a time.
  int x = 1;
  // The last load reaches pixel x + 4, which this bound keeps inside the row. Width 6 does pixels
  // 1 to 4 here and leaves 5 to RowSums.
  for (; x + 4 <= width - 1; x += 4) {
    const uint16_t* c = v + 4 * x;
    __m128i h[2];
    for (int k = 0; k < 2; ++k) {
      // Four 16-bit values back is the same channel of the previous pixel.
      const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8 * k - 4));
      const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8 * k));
      const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8 * k + 4));
      h[k] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(l, r), _mm_slli_epi16(m, 1)), 4);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_packus_epi16(h[0], h[1]));
  }
  RowSums(v, out, 0, 1, width);
  RowSums(v, out, x, width, width);
}

QK_AVX2 void Blur3x3RowAvx2(const BYTE* up, const BYTE* mid, const BYTE* down, BYTE* out, int width, uint16_t* v) {
  const int channels = 4 * width;
  int i = 0;
  for (; i + 16 <= channels; i += 16) {
    // Widening this way keeps the sums in memory order, which the second loop's unaligned loads
    // rely on.
    const __m256i u = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i)));
    const __m256i m = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mid + i)));
    const __m256i d = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(down + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + i),
                        _mm256_add_epi16(_mm256_add_epi16(u, d), _mm256_slli_epi16(m, 1)));
  }
  ColumnSums(up, mid, down, v, i, channels);
  int x = 1;
  for (; x + 8 <= width - 1; x += 8) {
    const uint16_t* c = v + 4 * x;
    __m256i h[2];
    for (int k = 0; k < 2; ++k) {
      const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 16 * k - 4));
      const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 16 * k));
      const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 16 * k + 4));
      h[k] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(l, r), _mm256_slli_epi16(m, 1)), 4);
    }
    // The pack works within each 128-bit half and leaves the quarters as 0, 2, 1, 3 of the wanted
    // order; 0xD8 swaps the middle two back.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(h[0], h[1]), 0xD8));
  }
  RowSums(v, out, 0, 1, width);
  RowSums(v, out, x, width, width);
}

}  // namespace

Blur3x3RowFn Blur3x3Row() {
  const int level = qkcpu::VectorLevel();
  return level >= 2 ? Blur3x3RowAvx2 : level == 1 ? Blur3x3RowSse2 : Blur3x3RowPlain;
}

// SSE2 has no Gaussian form, so level 1 gets the plain one. Level 3 without the needed AVX-512
// subsets falls back to AVX2.
GaussRowsFn GaussRows() {
  const int level = qkcpu::VectorLevel();
  return level >= 3 && GaussHasAvx512() ? GaussRowsAvx512 : level >= 2 ? GaussRowsAvx2 : GaussRowsPlain;
}
// Must follow the same ladder as GaussRows, though the shared strip layout lets one form's columns
// read another form's rows.
GaussColumnsFn GaussColumns() {
  const int level = qkcpu::VectorLevel();
  return level >= 3 && GaussHasAvx512() ? GaussColumnsAvx512 : level >= 2 ? GaussColumnsAvx2 : GaussColumnsPlain;
}

}  // namespace qk::filterrows

#undef QK_AVX2
