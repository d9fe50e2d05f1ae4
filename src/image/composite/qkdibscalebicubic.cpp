// The cubic weight table and the bicubic scalers: the plain kernels (a vertical pass per source
// column, kept in a ring of four for the next destination pixels, then a horizontal pass; for 8-bit
// pixels the same by rows through row kernels) and the kernels that average one axis and
// interpolate the other cubically. All run on the calling thread.
#include "image/composite/qkdibscalebicubic.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "image/composite/qkdibscalebilinear.h"
#include "image/composite/qkdibscalekernels.h"
#include "image/composite/qkdibscalerows.h"

// Scales pixel rectangles with a four-tap cubic filter whose weights come from a table of 4096
// fractions, kept as floats and as integers in units of 1/16384. QkDibScale_BiCubic converts
// whole-pixel rectangles to sub-pixel ones, copies when the scale is one to one and otherwise
// calls QkDibScale_BiCubicSubPixel, which checks the arguments, builds the table and picks one
// kernel by pixel size and reduction. The kernels read the table without checking it, so it has to
// be built before they run. The kernels share the tap calculation and the position convention, and
// the two 8-bit plain kernels have to stay equal in result.
QK_API float QkBicubicWeightsFloat[4096][4];
// Each entry is the float weight times 16384, truncated toward zero, so a row can miss a sum of
// 16384 by a few units.
QK_API INT32 QkBicubicWeightsFixed[4096][4];

namespace {
// Guards both tables: concurrent first callers wait until one of them has filled the rows, after
// which the tables are only read.
std::once_flag g_built;

// Every operation in single precision, in this order, so that the table is the same on every
// machine.
void BuildTable() {
  // The factor is exactly 1/4096, so t runs from 0 up to 4095/4096.
  for (int r = 0; r < 4096; ++r) {
    const float t = float(r) * 0.000244140625f;
    const float d0 = t + 1.0f;
    // The outer taps lie 1 + t and 2 - t away and use the outer branch of the cubic, the inner
    // ones t and 1 - t away and use the inner branch. At t = 0.5 the weights are -0.0625, 0.5625,
    // 0.5625, -0.0625, stored as -1024, 9216, 9216, -1024; at t = 0 the second tap has it all.
    const float w0 = ((-4.0f - ((d0 * 0.5f) - 2.5f) * d0) * d0) - (-2.0f);
    const float w1 = ((t * 1.5f) - 2.5f) * t * t + 1.0f;
    const float d2 = 1.0f - t;
    const float w2 = ((d2 * 1.5f) - 2.5f) * d2 * d2 + 1.0f;
    const float d3 = 2.0f - t;
    const float w3 = ((-4.0f - ((d3 * 0.5f) - 2.5f) * d3) * d3) - (-2.0f);
    const float w[4] = {w0, w1, w2, w3};
    for (int k = 0; k < 4; ++k) {
      QkBicubicWeightsFloat[r][k] = w[k];
      QkBicubicWeightsFixed[r][k] = INT32(w[k] * 16384.0f);
    }
  }
}
}  // namespace

// Later calls return without rebuilding, so it can be called before each use.
QK_API void QkBuildBicubicWeightTable() { std::call_once(g_built, BuildTable); }

// The table addresses are usable at once, but the rows are zero until the builder in the first
// field has run.
const qk::raster::BicubicWeightTable qk::kBicubicWeightTable = {QkBuildBicubicWeightTable, QkBicubicWeightsFloat,
                                                                QkBicubicWeightsFixed};

namespace qk::scale {
namespace {

// The four taps of a cubic sample position (it carries half a pixel, so that its whole part is the
// third tap) and their table row.
struct CubicTaps {
  // Source columns or rows in the order of the weights; clamping can make neighbouring entries
  // equal.
  int i[4];
  int row;
};
// The position counts 1/16384 of a source pixel. At scale one the first pixel from 0 has position
// 8192 + 8192 = 16384, so the taps are -1, 0, 1, 2 with fraction 0 and the full weight falls on
// pixel 0; clamping at 0 turns them into 0, 0, 1, 2.
CubicTaps Taps(int64_t pos, int lo, int hi, bool clamp) {
  CubicTaps t;
  const int base = int(pos >> 14) - 2;
  for (int k = 0; k < 4; ++k) t.i[k] = clamp ? std::clamp(base + k, lo, hi) : base + k;
  // The 14-bit fraction loses its two lowest bits to select one of 4096 rows.
  t.row = int(pos & (kOne - 1)) >> 2;
  return t;
}
// Horizontal taps stay as they are while all four lie inside the source image.
CubicTaps ColumnTaps(const Geometry& g, int64_t pos) {
  // The test is against the whole image, the clamp against srcLeft and srcRight, so taps may read
  // image columns beside the source rectangle. Rows differ: the kernels clamp them always. With a
  // width of 100 and a third tap of 99, the fourth would be 100, and all four are clamped.
  const int i = int(pos >> 14);
  return Taps(pos, g.srcLeft, g.srcRight - 1, i - 2 < 0 || i + 1 > g.srcWidth - 1);
}

template <bool Float>
void CubicPlain(const Geometry& g, bool overwrite) {
  using Value = std::conditional_t<Float, float, INT32>;
  // The start is the first pixel's centre, half a step in, plus the half pixel that Taps expects.
  AxisWalk yw{g.srcRect.top + 8192 + g.stepY / 2, 0, g.Rows(), g.firstRowCov, g.lastRowCov, g.stepY};
  for (int y = g.firstRow; y < g.rowEnd; ++y, yw.Next()) {
    const CubicTaps ty = Taps(yw.pos, g.srcTop, g.srcBottom - 1, true);
    const bool edgeRow = y == g.firstRow || y == g.rowEnd - 1;
    const int rowCov = g.RowCov(y);
    // The vertical sums of the last four source columns, by column index modulo 4.
    int tag[4] = {-1, -1, -1, -1};
    Value col[4][4];
    // Taps of one pixel span at most four neighbouring columns, which fall in different slots, so
    // the four returned pointers stay valid together. After columns 5 to 8 a pixel on 6 to 9
    // computes column 9 alone, over column 5 in slot 1. The tags start afresh in each row because
    // the sums depend on that row's taps.
    const auto column = [&](int c) -> const Value* {
      Value* v = col[c & 3];
      if (tag[c & 3] == c) return v;
      tag[c & 3] = c;
      if constexpr (Float) {
        const float* w = QkBicubicWeightsFloat[ty.row];
        float p[4][4];
        for (int k = 0; k < 4; ++k) LoadFloat(g.Src(c, ty.i[k]), p[k]);
        for (int ch = 0; ch < 4; ++ch) v[ch] = p[0][ch] * w[0] + p[1][ch] * w[1] + p[2][ch] * w[2] + p[3][ch] * w[3];
      } else {
        const INT32* w = QkBicubicWeightsFixed[ty.row];
        const BYTE *p0 = g.Src(c, ty.i[0]), *p1 = g.Src(c, ty.i[1]), *p2 = g.Src(c, ty.i[2]), *p3 = g.Src(c, ty.i[3]);
        // The vertical sums are not clamped: negative weights let them run from about -32 to 287,
        // and the horizontal pass needs that overshoot. The division truncates toward zero where a
        // shift would round down: -10000 + 8192 = -1808 gives 0, not -1.
        for (int ch = 0; ch < 4; ++ch)
          v[ch] = (p0[ch] * w[0] + p1[ch] * w[1] + p2[ch] * w[2] + p3[ch] * w[3] + 8192) / 16384;
      }
      return v;
    };
    AxisWalk xw{g.srcRect.left + 8192 + g.stepX / 2, 0, g.Cols(), g.firstColCov, g.lastColCov, g.stepX};
    for (int x = g.firstCol; x < g.colEnd; ++x, xw.Next()) {
      const CubicTaps tx = ColumnTaps(g, xw.pos);
      const Value *c0 = column(tx.i[0]), *c1 = column(tx.i[1]), *c2 = column(tx.i[2]), *c3 = column(tx.i[3]);
      // Pixels on the rectangle's border may be partly covered, so they are blended by coverage
      // unless the caller asked to overwrite them.
      const bool blend = (edgeRow || x == g.firstCol || x == g.colEnd - 1) && !overwrite;
      if constexpr (Float) {
        const float* w = QkBicubicWeightsFloat[tx.row];
        float v[4];
        for (int ch = 0; ch < 4; ++ch) v[ch] = c0[ch] * w[0] + c1[ch] * w[1] + c2[ch] * w[2] + c3[ch] * w[3];
        // Overshoot can push alpha out of range; the colours are passed on unclamped.
        v[3] = std::clamp(v[3], 0.0f, 1.0f);
        PutFloat(g.Dst(x, y), v, (float(g.ColCov(x)) / 16384.0f) * (float(rowCov) / 16384.0f), blend);
      } else {
        const INT32* w = QkBicubicWeightsFixed[tx.row];
        int64_t v[4];
        for (int ch = 0; ch < 4; ++ch) v[ch] = (c0[ch] * w[0] + c1[ch] * w[1] + c2[ch] * w[2] + c3[ch] * w[3] + 8192) / 16384;
        Put8(g.Dst(x, y), v, EdgeAlpha8(g.ColCov(x), rowCov), blend);
      }
    }
  }
}

// The 8-bit plain kernel by rows, the same values: each destination row's vertical sums of every
// source column its pixels read, by a row kernel, then the inner pixels whose four columns are
// neighbours by another, the rest (edges, columns held at the image's sides) one by one. Without
// room for its tables the kernel above does the work.
void Cubic8Rows(const Geometry& g, bool overwrite) {
  // The tables for the columns are worked out once and serve each destination row.
  const int nc = g.Cols();
  const auto array = [](size_t n, auto* type) {
    using T = std::remove_pointer_t<decltype(type)>;
    // A failed allocation gives null instead of throwing, and the elements start uninitialised, so
    // each table is filled before it is read. The pointer argument only carries the element type.
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
  };
  auto taps = array(4 * size_t(nc), static_cast<int32_t*>(nullptr));
  auto table = array(size_t(nc), static_cast<int32_t*>(nullptr));
  auto first = array(size_t(nc), static_cast<int32_t*>(nullptr));
  auto w01 = array(size_t(nc), static_cast<uint32_t*>(nullptr));
  auto w23 = array(size_t(nc), static_cast<uint32_t*>(nullptr));
  auto neighbours = array(size_t(nc), static_cast<bool*>(nullptr));
  // The fallback happens before a pixel is written, so the destination is not blended twice.
  if (!taps || !table || !first || !w01 || !w23 || !neighbours) {
    CubicPlain<false>(g, overwrite);
    return;
  }
  int lo = INT_MAX, hi = INT_MIN;
  {
    // Start and step have to match those in CubicPlain, or the two kernels would differ.
    AxisWalk xw{g.srcRect.left + 8192 + g.stepX / 2, 0, nc, g.firstColCov, g.lastColCov, g.stepX};
    for (int i = 0; i < nc; ++i, xw.Next()) {
      const CubicTaps tx = ColumnTaps(g, xw.pos);
      for (int k = 0; k < 4; ++k) {
        taps[4 * size_t(i) + size_t(k)] = tx.i[k];
        // lo and hi bound the columns read, so the vertical pass can skip the rest of the image.
        lo = std::min(lo, tx.i[k]), hi = std::max(hi, tx.i[k]);
      }
      table[size_t(i)] = tx.row;
      const INT32* w = QkBicubicWeightsFixed[tx.row];
      // Two signed weights share a word, the first in the low half; going through uint16_t keeps a
      // negative one from spilling into the other. For -1024 and 9216 the word is 0x2400FC00.
      const auto pack = [](INT32 a, INT32 b) { return uint32_t(uint16_t(a)) | uint32_t(uint16_t(b)) << 16; };
      w01[size_t(i)] = pack(w[0], w[1]), w23[size_t(i)] = pack(w[2], w[3]);
      // Clamped taps repeat a column and fail this test, which keeps them away from the row
      // kernel.
      neighbours[size_t(i)] = tx.i[1] == tx.i[0] + 1 && tx.i[2] == tx.i[0] + 2 && tx.i[3] == tx.i[0] + 3;
    }
    // This needs the final lo, so it cannot be done in the loop above.
    for (int i = 0; i < nc; ++i) first[size_t(i)] = taps[4 * size_t(i)] - lo;
  }
  const int span = hi - lo + 1;
  // 16 bits hold the unclamped vertical sums, which stay near -32 to 287.
  auto sums = array(4 * size_t(span), static_cast<int16_t*>(nullptr));
  if (!sums) {
    CubicPlain<false>(g, overwrite);
    return;
  }
  const rows::CubicColumnsFn columns = rows::CubicColumns();
  const rows::CubicRowFn inner = rows::CubicRow();
  AxisWalk yw{g.srcRect.top + 8192 + g.stepY / 2, 0, g.Rows(), g.firstRowCov, g.lastRowCov, g.stepY};
  for (int y = g.firstRow; y < g.rowEnd; ++y, yw.Next()) {
    const CubicTaps ty = Taps(yw.pos, g.srcTop, g.srcBottom - 1, true);
    const BYTE* const rowsOf[4] = {g.Src(lo, ty.i[0]), g.Src(lo, ty.i[1]), g.Src(lo, ty.i[2]), g.Src(lo, ty.i[3])};
    // The sums are refilled for each destination row; entry 0 belongs to column lo, as do the four
    // row pointers.
    columns(rowsOf, QkBicubicWeightsFixed[ty.row], sums.get(), span);
    const bool edgeRow = y == g.firstRow || y == g.rowEnd - 1;
    const int rowCov = g.RowCov(y);
    // Handles one pixel through its own four tap indices, so repeated columns work; the arithmetic
    // and rounding are those of CubicPlain.
    const auto pixel = [&](int i) {
      const int x = g.firstCol + i;
      const int16_t* c[4];
      for (int k = 0; k < 4; ++k) c[k] = sums.get() + 4 * size_t(taps[4 * size_t(i) + size_t(k)] - lo);
      const INT32* w = QkBicubicWeightsFixed[table[size_t(i)]];
      int64_t v[4];
      for (int ch = 0; ch < 4; ++ch)
        v[ch] = (c[0][ch] * w[0] + c[1][ch] * w[1] + c[2][ch] * w[2] + c[3][ch] * w[3] + 8192) / 16384;
      const bool blend = (edgeRow || x == g.firstCol || x == g.colEnd - 1) && !overwrite;
      Put8(g.Dst(x, y), v, EdgeAlpha8(g.ColCov(x), rowCov), blend);
    };
    // Runs of inner pixels whose columns are neighbours go to the row kernel.
    const auto runs = [&](int i) { return !edgeRow && i > 0 && i < nc - 1 && neighbours[size_t(i)]; };
    // With ten columns that are all neighbours, an inner row does pixel 0 alone, 1 to 8 in one
    // kernel call and 9 alone; the first and last rows go pixel by pixel because they may need
    // blending.
    for (int i = 0; i < nc;) {
      if (!runs(i)) {
        pixel(i++);
        continue;
      }
      int end = i + 1;
      while (end < nc && runs(end)) ++end;
      // The row kernel takes no coverage, which is why border pixels never reach it.
      inner(sums.get(), first.get() + i, w01.get() + i, w23.get() + i, g.Dst(g.firstCol + i, y), end - i);
      i = end;
    }
  }
}

// One axis area-averaged (Vertical: the rows), the other interpolated cubically. Sum: the 8-bit
// sum width, or double for float pixels.
template <bool Vertical, typename Sum>
void CubicAverage(const Geometry& g, bool overwrite) {
  // For each pixel, four sums run along the averaged axis, one per cubic tap of the other axis,
  // and are then combined with the tap weights.
  constexpr bool kFloat = std::is_same_v<Sum, double>;
  const int64_t fullStep = Vertical ? g.stepY : g.stepX;
  AxisWalk yw{g.srcRect.top + 8192 + g.stepY / 2, 0, g.Rows(), g.firstRowCov, g.lastRowCov, g.stepY};
  // Footprints are laid end to end by adding each one's extent, separately from the cubic walk,
  // which moves between pixel centres.
  int64_t sy = g.srcRect.top;
  for (int y = g.firstRow; y < g.rowEnd; ++y, yw.Next()) {
    const int rowCov = g.RowCov(y);
    const int64_t fh = rowCov * g.stepY / kOne;
    Footprint fr{};
    CubicTaps ty{};
    if (Vertical) {
      fr = MakeFootprint(sy, fh, 0, g.srcBottom - 1);
      sy += fh;
    } else {
      ty = Taps(yw.pos, g.srcTop, g.srcBottom - 1, true);
    }
    AxisWalk xw{g.srcRect.left + 8192 + g.stepX / 2, 0, g.Cols(), g.firstColCov, g.lastColCov, g.stepX};
    int64_t sx = g.srcRect.left;
    for (int x = g.firstCol; x < g.colEnd; ++x, xw.Next()) {
      const int colCov = g.ColCov(x);
      const int64_t fw = colCov * g.stepX / kOne;
      Footprint f = fr;
      CubicTaps t = ty;
      if (Vertical) {
        // Here the columns are always held to srcLeft and srcRight, unlike in ColumnTaps.
        t = Taps(xw.pos, g.srcLeft, g.srcRight - 1, true);
      } else {
        f = MakeFootprint(sx, fw, 0, g.srcRight - 1);
        sx += fw;
      }
      const int64_t extent = Vertical ? fh : fw;
      const bool store = (colCov == kOne && rowCov == kOne) || overwrite;
      // An edge footprint without extent has nothing to blend and would divide by zero. sx and sy
      // have already moved on by then, so the next footprint still starts in the right place.
      if (!store && extent < 1) continue;
      Sum s[4][4] = {};
      for (int a = f.i0; a <= f.i1; ++a) {
        const int64_t wa = f.Weight(a);
        for (int k = 0; k < 4; ++k) {
          const BYTE* p = Vertical ? g.Src(t.i[k], a) : g.Src(a, t.i[k]);
          if constexpr (kFloat) {
            float pf[4];
            LoadFloat(p, pf);
            const float w = float(wa) / 16384.0f;
            for (int ch = 0; ch < 4; ++ch) s[k][ch] += double(pf[ch] * w);
          } else {
            for (int ch = 0; ch < 4; ++ch) s[k][ch] += Sum(p[ch]) * Sum(wa);
          }
        }
      }
      // A blended edge is divided by its own extent, giving a true mean that the edge alpha then
      // scales. An overwritten edge is divided by the full step: at step 32768 and half coverage,
      // a value of 200 gives 200 x 16384 / 32768 = 100.
      const int64_t divisor = store ? fullStep : extent;
      if constexpr (kFloat) {
        const float* w = QkBicubicWeightsFloat[t.row];
        float v[4];
        for (int ch = 0; ch < 4; ++ch) {
          const double sum = double(w[0]) * s[0][ch] + double(w[1]) * s[1][ch] + double(w[2]) * s[2][ch] +
                             double(w[3]) * s[3][ch];
          // The pixel weights were divided by 16384 on the way in, so the divisor is too.
          v[ch] = float(sum * (1.0 / (double(divisor) / 16384.0)));
        }
        v[3] = std::clamp(v[3], 0.0f, 1.0f);
        PutFloat(g.Dst(x, y), v, EdgeAlphaFloat(colCov, rowCov), !store);
      } else {
        const INT32* w = QkBicubicWeightsFixed[t.row];
        int64_t v[4];
        for (int ch = 0; ch < 4; ++ch) {
          int64_t sum = 8192;
          // Each product is widened to 64 bits, then brought back to footprint units, so that
          // dividing by the extent afterwards gives a channel value. Negative taps make signed
          // arithmetic necessary.
          for (int k = 0; k < 4; ++k) sum += int64_t(s[k][ch]) * w[k] / kOne;
          v[ch] = sum / divisor;
        }
        Put8(g.Dst(x, y), v, EdgeAlpha8(colCov, rowCov), !store);
      }
    }
  }
}

}  // namespace
}  // namespace qk::scale

QK_API HRESULT QkDibScale_BiCubicSubPixel(void* dstBits, const SIZE* dstSize, INT32 dstStride, const RECT* dstRect,
                                          const void* srcBits, const SIZE* srcSize, INT32 srcStride,
                                          const RECT* srcRect, INT32 bytesPerPixel, INT32 averageOnReduce,
                                          INT32 overwriteEdges) {
  using namespace qk::scale;
  if (!dstBits || !srcBits) return E_POINTER;
  tQKDIBSUBPIXELPARAMS p;
  // A false result ends the call with S_OK and nothing drawn, even for a pixel size that the next
  // test would refuse.
  if (!QkPrepareSubpixelParam(&p, dstBits, dstSize, dstStride, dstRect, srcBits, srcSize, srcStride, srcRect))
    return S_OK;
  if (bytesPerPixel != 4 && bytesPerPixel != 16) return E_INVALIDARG;
  QkBuildBicubicWeightTable();
  const bool reduceX = p.xScale > kOne, reduceY = p.yScale > kOne;
  // With both axes averaged no axis is left for the cubic filter, so the original arguments go to
  // the bilinear scaler.
  if (averageOnReduce && reduceX && reduceY)
    return QkDibScale_BilinearSubPixel(dstBits, dstSize, dstStride, dstRect, srcBits, srcSize, srcStride, srcRect,
                                       bytesPerPixel, averageOnReduce, overwriteEdges);
  const Geometry g = MakeGeometry(p, bytesPerPixel, srcSize->cx);
  const bool flt = bytesPerPixel == 16, overwrite = overwriteEdges != 0;
  // At most one axis is reduced with averaging from here on. The estimate for the sum width is the
  // footprint in source pixels plus two for its cut ends: a yScale of 49152 gives 5.
  if (averageOnReduce && reduceY) {
    if (flt)
      CubicAverage<true, double>(g, overwrite);
    else if (Sums32Fit((double(p.yScale) + 32768.0) / 16384.0))
      CubicAverage<true, uint32_t>(g, overwrite);
    else
      CubicAverage<true, uint64_t>(g, overwrite);
  } else if (averageOnReduce && reduceX) {
    if (flt)
      CubicAverage<false, double>(g, overwrite);
    else if (Sums32Fit(2.0 * (double(p.xScale) + 32768.0) / 16384.0))
      CubicAverage<false, uint32_t>(g, overwrite);
    else
      CubicAverage<false, uint64_t>(g, overwrite);
  } else if (flt) {
    // Without averaging a reduction also lands here and still reads just four taps per axis,
    // passing over source pixels in between.
    CubicPlain<true>(g, overwrite);
  } else {
    Cubic8Rows(g, overwrite);
  }
  return S_OK;
}

QK_API HRESULT QkDibScale_BiCubic(void* dstBits, const SIZE* dstSize, INT32 dstStride, const RECT* dstRect,
                                  const void* srcBits, const SIZE* srcSize, INT32 srcStride, const RECT* srcRect,
                                  INT32 bytesPerPixel, INT32 averageOnReduce, INT32 overwriteEdges) {
  using namespace qk::scale;
  if (!dstBits || !srcBits) return E_POINTER;
  // A null rectangle stays null, so its meaning is left to QkPrepareSubpixelParam.
  const RECT d = dstRect ? ToSubPixel(*dstRect) : RECT{}, s = srcRect ? ToSubPixel(*srcRect) : RECT{};
  const RECT *dp = dstRect ? &d : nullptr, *sp = srcRect ? &s : nullptr;
  tQKDIBSUBPIXELPARAMS p;
  if (!QkPrepareSubpixelParam(&p, dstBits, dstSize, dstStride, dp, srcBits, srcSize, srcStride, sp)) return S_OK;
  // Whole-pixel rectangles at scale one would put the full weight on a single tap, so a copy is
  // enough. It accepts other positive pixel sizes than the 4 and 16 of the scaling path.
  if (p.xScale == kOne && p.yScale == kOne) {
    if (bytesPerPixel <= 0) return E_INVALIDARG;
    CopyRows(p, bytesPerPixel);
    return S_OK;
  }
  return QkDibScale_BiCubicSubPixel(dstBits, dstSize, dstStride, dp, srcBits, srcSize, srcStride, sp, bytesPerPixel,
                                    averageOnReduce, overwriteEdges);
}

namespace qk::scale {
namespace {
// QkDibCopy passes the sizes as pairs of 32-bit values.
template <HRESULT (*Scale)(void*, const SIZE*, INT32, const RECT*, const void*, const SIZE*, INT32, const RECT*, INT32,
                           INT32, INT32)>
HRESULT ScaleForCopy(void* dstTopRow, const INT32* dstSize, INT32 dstRowStep, const RECT* dstRect, const void* srcTopRow,
                     const INT32* srcSize, INT32 srcRowStep, const RECT* srcRect, INT32 bytesPerPixel, INT32 reduce,
                     INT32 last) {
  // A null size is passed on as null; otherwise the local copies live until the scaler returns.
  const SIZE ds = dstSize ? SIZE{dstSize[0], dstSize[1]} : SIZE{}, ss = srcSize ? SIZE{srcSize[0], srcSize[1]} : SIZE{};
  return Scale(dstTopRow, dstSize ? &ds : nullptr, dstRowStep, dstRect, srcTopRow, srcSize ? &ss : nullptr, srcRowStep,
               srcRect, bytesPerPixel, reduce, last);
}
}  // namespace
}  // namespace qk::scale

// The entries are matched by position: bilinear, bilinear sub-pixel, bicubic, bicubic sub-pixel.
const qk::DibScalers qk::kDibScalers = {
    qk::scale::ScaleForCopy<QkDibScale_Bilinear>, qk::scale::ScaleForCopy<QkDibScale_BilinearSubPixel>,
    qk::scale::ScaleForCopy<QkDibScale_BiCubic>, qk::scale::ScaleForCopy<QkDibScale_BiCubicSubPixel>};
