// Bilinear scaling: the entry points, their choice between interpolation and area averaging, and
// the plain interpolating kernels (8-bit, whose inner pixels go to a row kernel, and float). The
// inner rows run over an OpenMP team; the first and the last row, whose pixels are blended by
// coverage, run on the calling thread.
#include "image/composite/qkdibscalebilinear.h"

#include <climits>
#include <memory>
#include <new>

#include "base/qkcpu.h"
#include "image/core/bitmap/qkrowteam.h"
#include "image/composite/qkdibscalekernels.h"
#include "image/composite/qkdibscalerows.h"

namespace qk::scale {

RECT ToSubPixel(const RECT& r) {
  const auto to = [](LONG v) { return LONG(std::clamp<int64_t>(int64_t(v) * kOne, INT_MIN, INT_MAX)); };
  return {to(r.left), to(r.top), to(r.right), to(r.bottom)};
}

void CopyRows(const tQKDIBSUBPIXELPARAMS& p, int bytesPerPixel) {
  const RECT& d = p.dstClip;
  const int64_t rows = (int64_t(d.bottom) - d.top + kOne - 1) >> 14;
  const size_t bytes = size_t((int64_t(d.right) - d.left + kOne - 1) >> 14) * size_t(bytesPerPixel);
  const ptrdiff_t dx = ptrdiff_t(d.left >> 14) * bytesPerPixel, sx = ptrdiff_t(p.srcRect.left >> 14) * bytesPerPixel;
  const int64_t dy = d.top >> 14, sy = p.srcRect.top >> 14;
  for (int64_t r = 0; r < rows; ++r)
    std::memmove(p.dstTopRow + (dy + r) * p.dstRowStep + dx, p.srcTopRow + (sy + r) * p.srcRowStep + sx, bytes);
}

}  // namespace qk::scale

namespace qk::scale {
namespace {

// The two source rows of a vertical sample position and its fraction.
struct RowPair {
  int y0, y1, fy;
};
RowPair SampleRows(const Geometry& g, int64_t sy) {
  const int y0 = int(sy >> 14);
  if (y0 < g.srcBottom - 1) return {y0, y0 + 1, int(sy & (kOne - 1))};
  return {g.srcBottom - 1, g.srcBottom - 1, y0 == g.srcBottom - 1 ? int(sy & (kOne - 1)) : 0};
}

// The two source columns of a horizontal sample position (the last column alone at the end).
struct ColPair {
  int x0, x1, fx;
};
ColPair SampleCols(const Geometry& g, int64_t sx) {
  const int x0 = int(sx >> 14);
  if (x0 < g.srcRight - 1) return {x0, x0 + 1, int(sx & (kOne - 1))};
  return {g.srcRight - 1, g.srcRight - 1, x0 == g.srcRight - 1 ? int(sx & (kOne - 1)) : 0};
}

// 24-bit weights, one rounding.
void Bilerp8(const BYTE* r0, const BYTE* r1, const ColPair& c, uint32_t fy, int64_t out[4]) {
  const uint32_t fx = uint32_t(c.fx);
  const uint32_t w00 = ((16384 - fx) * (16384 - fy)) >> 4, w01 = (fx * (16384 - fy)) >> 4;
  const uint32_t w10 = ((16384 - fx) * fy) >> 4, w11 = (fx * fy) >> 4;
  const BYTE *p00 = r0 + c.x0 * 4, *p01 = r0 + c.x1 * 4, *p10 = r1 + c.x0 * 4, *p11 = r1 + c.x1 * 4;
  for (int ch = 0; ch < 4; ++ch)
    out[ch] = (p00[ch] * w00 + p01[ch] * w01 + p10[ch] * w10 + p11[ch] * w11 + 0x800000u) >> 24;
}

// Destinations from this size on are written past the caches, where the row kernel can.
constexpr int64_t kStreamBytes = int64_t(16) << 20;

// The sample columns of every destination column apart, for the row kernels.
struct ColumnTable {
  std::unique_ptr<int32_t[]> x0, x1;
  std::unique_ptr<uint16_t[]> fx;
  // The inner run's columns prepared for the vector level's prepared form, when it has one.
  std::unique_ptr<BYTE[]> prepared;
  rows::BilinearPreparedFn preparedRow = nullptr;
  rows::BilinearPreparedTwoFn preparedTwo = nullptr;
};

// cols: the sample columns of every destination column, or null to walk them here; table: the same
// apart, or null.
// runDone: the inner run of the pairs is written already (by PairOfRows8).
void Row8(const Geometry& g, int y, const ColPair* cols, const ColumnTable* table, bool sse2, bool overwrite,
          bool runDone = false) {
  const int n = g.Rows(), nc = g.Cols();
  const RowPair rp = SampleRows(g, AxisPosition(g.srcRect.top, y - g.firstRow, n, g.firstRowCov, g.lastRowCov,
                                                g.edgeStepY));
  const BYTE *r0 = g.Src(0, rp.y0), *r1 = g.Src(0, rp.y1);
  const bool edgeRow = y == g.firstRow || y == g.rowEnd - 1;
  const int rowCov = g.RowCov(y);
  AxisWalk xw{g.srcRect.left, 0, nc, g.firstColCov, g.lastColCov, g.edgeStepX};
  const auto column = [&](int x) {
    if (cols) return cols[x - g.firstCol];
    const ColPair c = SampleCols(g, xw.pos);
    xw.Next();
    return c;
  };

  const auto pixel = [&](int x) {
    const ColPair c = column(x);
    int64_t v[4];
    if (!edgeRow && x == g.colEnd - 1 && c.x0 == c.x1) {
      // The last pixel of an inner row on the last source column reads that column alone.
      const BYTE *p0 = r0 + c.x0 * 4, *p1 = r1 + c.x0 * 4;
      for (int ch = 0; ch < 4; ++ch) v[ch] = (p0[ch] * (kOne - rp.fy) + p1[ch] * rp.fy + 8192) >> 14;
    } else {
      Bilerp8(r0, r1, c, uint32_t(rp.fy), v);
    }
    const bool edge = edgeRow || x == g.firstCol || x == g.colEnd - 1;
    Put8(g.Dst(x, y), v, EdgeAlpha8(g.ColCov(x), rowCov), edge && !overwrite);
  };

  if (!sse2 || edgeRow || nc < 4) {
    for (int x = g.firstCol; x < g.colEnd; ++x) pixel(x);
    return;
  }
  pixel(g.firstCol);
  int x = g.firstCol + 1;
  // The inner pixels of the pairs' run, in 16-bit arithmetic with 14-bit weights (which may differ
  // from Bilerp8 by one unit), in the row kernel the vector level chooses: the same bytes.
  if (table) {
    const int end = x + 2 * ((g.colEnd - 1 - x) / 2), i = x - g.firstCol;
    if (!runDone) {
      if (table->preparedRow)
        table->preparedRow(table->prepared.get(), r0, r1, table->x0.get() + i, table->x1.get() + i,
                           table->fx.get() + i, rp.fy, g.Dst(x, y), end - x);
      else
        rows::BilinearPairs()(r0, r1, table->x0.get() + i, table->x1.get() + i, table->fx.get() + i, rp.fy,
                              g.Dst(x, y), end - x);
    }
    x = end;
  }
  for (; x + 1 < g.colEnd - 1; x += 2) {
    const ColPair a = column(x), b = column(x + 1);
    const int32_t x0[2] = {a.x0, b.x0}, x1[2] = {a.x1, b.x1};
    const uint16_t fx[2] = {uint16_t(a.fx), uint16_t(b.fx)};
    rows::BilinearPairs()(r0, r1, x0, x1, fx, rp.fy, g.Dst(x, y), 2);
  }
  for (; x < g.colEnd; ++x) pixel(x);
}

// Two inner rows y and y + 1 between the same two source rows: their inner runs at once, then the
// rest of each. False (nothing written) when the rows do not share their source rows or the vector
// level has no such form.
bool PairOfRows8(const Geometry& g, int y, const ColPair* cols, const ColumnTable* table, bool overwrite) {
  if (!table || !table->preparedTwo || g.Cols() < 4) return false;
  const int n = g.Rows();
  const RowPair a = SampleRows(g, AxisPosition(g.srcRect.top, y - g.firstRow, n, g.firstRowCov, g.lastRowCov,
                                               g.edgeStepY));
  const RowPair b = SampleRows(g, AxisPosition(g.srcRect.top, y + 1 - g.firstRow, n, g.firstRowCov, g.lastRowCov,
                                               g.edgeStepY));
  if (a.y0 != b.y0 || a.y1 != b.y1) return false;
  const int x = g.firstCol + 1, end = x + 2 * ((g.colEnd - 1 - x) / 2), i = x - g.firstCol;
  table->preparedTwo(table->prepared.get(), g.Src(0, a.y0), g.Src(0, a.y1), table->x0.get() + i, table->x1.get() + i,
                     table->fx.get() + i, a.fy, b.fy, g.Dst(x, y), g.Dst(x, y + 1), end - x);
  Row8(g, y, cols, table, true, overwrite, true);
  Row8(g, y + 1, cols, table, true, overwrite, true);
  return true;
}

void RowFloat(const Geometry& g, int y, bool overwrite) {
  const RowPair rp = SampleRows(g, AxisPosition(g.srcRect.top, y - g.firstRow, g.Rows(), g.firstRowCov,
                                                g.lastRowCov, g.edgeStepY));
  const float fy = float(rp.fy) * (1.0f / 16384.0f), ay = float(g.RowCov(y)) / 16384.0f;
  AxisWalk xw{g.srcRect.left, 0, g.Cols(), g.firstColCov, g.lastColCov, g.edgeStepX};
  for (int x = g.firstCol; x < g.colEnd; ++x, xw.Next()) {
    const ColPair c = SampleCols(g, xw.pos);
    const float fx = float(c.fx) * (1.0f / 16384.0f);
    const float w00 = (1.0f - fx) * (1.0f - fy), w01 = fx * (1.0f - fy), w10 = (1.0f - fx) * fy, w11 = fx * fy;
    float p00[4], p01[4], p10[4], p11[4], v[4];
    LoadFloat(g.Src(c.x0, rp.y0), p00);
    LoadFloat(g.Src(c.x1, rp.y0), p01);
    LoadFloat(g.Src(c.x0, rp.y1), p10);
    LoadFloat(g.Src(c.x1, rp.y1), p11);
    for (int ch = 0; ch < 4; ++ch) v[ch] = p00[ch] * w00 + p01[ch] * w01 + p10[ch] * w10 + p11[ch] * w11;
    PutFloat(g.Dst(x, y), v, ay * (float(g.ColCov(x)) / 16384.0f), !overwrite);
  }
}

void Bilinear(const Geometry& g, bool overwrite) {
  const bool flt = g.bpp == 16;
  const bool sse2 = !flt && (QkGetCPUSupport(0) & QKCPU_SSE2) != 0;
  // The sample columns are the same in every row: found once when there is room for them.
  std::unique_ptr<ColPair[]> cols(flt ? nullptr : new (std::nothrow) ColPair[size_t(g.Cols())]);
  ColumnTable table;
  if (cols) {
    AxisWalk xw{g.srcRect.left, 0, g.Cols(), g.firstColCov, g.lastColCov, g.edgeStepX};
    for (int i = 0; i < g.Cols(); ++i, xw.Next()) cols[i] = SampleCols(g, xw.pos);
    if (sse2) {
      const size_t n = size_t(g.Cols());
      table.x0.reset(new (std::nothrow) int32_t[n]);
      table.x1.reset(new (std::nothrow) int32_t[n]);
      table.fx.reset(new (std::nothrow) uint16_t[n]);
      for (size_t i = 0; table.x0 && table.x1 && table.fx && i < n; ++i) {
        table.x0[i] = cols[i].x0;
        table.x1[i] = cols[i].x1;
        table.fx[i] = uint16_t(cols[i].fx);
      }
      // The inner rows' run (from the second column, an even count) prepared once for all of them,
      // its groups placed for the first inner row's destination.
      const rows::BilinearPrepareFn prepare = rows::BilinearPrepare();
      const int run = 2 * ((g.Cols() - 2) / 2);
      if (prepare && table.x0 && table.x1 && table.fx && g.Cols() >= 4 && g.Rows() > 2) {
        table.prepared.reset(new (std::nothrow) BYTE[rows::BilinearPreparedBytes(run)]);
        if (table.prepared) {
          const auto at = reinterpret_cast<uintptr_t>(g.Dst(g.firstCol + 1, g.firstRow + 1));
          const int phase = int(((32 - (at & 31)) & 31) / 4);
          const bool stream = int64_t(g.Rows()) * g.Cols() * 4 >= kStreamBytes;
          prepare(table.x0.get() + 1, table.x1.get() + 1, table.fx.get() + 1, run, phase, stream,
                  table.prepared.get());
          table.preparedRow = rows::BilinearPrepared();
          table.preparedTwo = rows::BilinearPreparedTwo();
        }
      }
    }
  }
  const ColumnTable* const columns = table.x0 && table.x1 && table.fx ? &table : nullptr;
  const auto row = [&](int y) {
    if (flt)
      RowFloat(g, y, overwrite);
    else
      Row8(g, y, cols.get(), columns, sse2, overwrite);
  };
  row(g.firstRow);
  // Waking a team costs more than a small image's rows: below 64K inner pixels they run here.
  const int inner0 = g.firstRow + 1, inner1 = g.rowEnd - 1;
  const bool team = inner1 - inner0 > 1 && int64_t(inner1 - inner0) * g.Cols() >= 65536;
  // Where a row kernel takes two rows at once, neighbouring rows between the same source rows go
  // together (chunks of rows, paired within each).
  if (!flt && sse2 && columns && columns->preparedTwo) {
    qk::rowteam::Ranges(inner1 - inner0, team, [&](int64_t first, int64_t last) {
      for (int y = inner0 + int(first), stop = inner0 + int(last); y < stop;)
        if (y + 1 < stop && PairOfRows8(g, y, cols.get(), columns, overwrite))
          y += 2;
        else
          row(y++);
    }, 2);
  } else {
    qk::rowteam::Each(inner1 - inner0, team, [&](int64_t i) { row(inner0 + int(i)); });
  }
  if (g.Rows() > 1) row(g.rowEnd - 1);
}

}  // namespace
}  // namespace qk::scale

QK_API HRESULT QkDibScale_BilinearSubPixel(void* dstBits, const SIZE* dstSize, INT32 dstStride, const RECT* dstRect,
                                           const void* srcBits, const SIZE* srcSize, INT32 srcStride,
                                           const RECT* srcRect, INT32 bytesPerPixel, INT32 averageOnReduce,
                                           INT32 overwriteEdges) {
  using namespace qk::scale;
  if (!dstBits || !srcBits) return E_POINTER;
  tQKDIBSUBPIXELPARAMS p;
  if (!QkPrepareSubpixelParam(&p, dstBits, dstSize, dstStride, dstRect, srcBits, srcSize, srcStride, srcRect))
    return S_OK;
  if (bytesPerPixel != 4 && bytesPerPixel != 16) return E_INVALIDARG;
  const Geometry g = MakeGeometry(p, bytesPerPixel, srcSize->cx);
  const bool flt = bytesPerPixel == 16, overwrite = overwriteEdges != 0;
  const bool reduceX = p.xScale > kOne, reduceY = p.yScale > kOne;
  const double spanX = (double(p.xScale) + 32768.0) / 16384.0, spanY = (double(p.yScale) + 32768.0) / 16384.0;
  if (averageOnReduce && reduceX && reduceY) {
    if (flt)
      AreaBothFloat(g, overwrite);
    else
      AreaBoth8(g, overwrite, !Sums32Fit(spanY * spanX));
  } else if (averageOnReduce && reduceY) {
    if (flt)
      AreaVerticalFloat(g, overwrite);
    else
      AreaVertical8(g, overwrite, !Sums32Fit(spanY));
  } else if (averageOnReduce && reduceX) {
    if (flt)
      AreaHorizontalFloat(g, overwrite);
    else
      AreaHorizontal8(g, overwrite, !Sums32Fit(2.0 * spanX));
  } else {
    Bilinear(g, overwrite);
  }
  return S_OK;
}

QK_API HRESULT QkDibScale_Bilinear(void* dstBits, const SIZE* dstSize, INT32 dstStride, const RECT* dstRect,
                                   const void* srcBits, const SIZE* srcSize, INT32 srcStride, const RECT* srcRect,
                                   INT32 bytesPerPixel, INT32 averageOnReduce, INT32 overwriteEdges) {
  using namespace qk::scale;
  if (!dstBits || !srcBits) return E_POINTER;
  const RECT d = dstRect ? ToSubPixel(*dstRect) : RECT{}, s = srcRect ? ToSubPixel(*srcRect) : RECT{};
  const RECT *dp = dstRect ? &d : nullptr, *sp = srcRect ? &s : nullptr;
  tQKDIBSUBPIXELPARAMS p;
  if (!QkPrepareSubpixelParam(&p, dstBits, dstSize, dstStride, dp, srcBits, srcSize, srcStride, sp)) return S_OK;
  if (p.xScale == kOne && p.yScale == kOne) {
    if (bytesPerPixel <= 0) return E_INVALIDARG;
    CopyRows(p, bytesPerPixel);
    return S_OK;
  }
  return QkDibScale_BilinearSubPixel(dstBits, dstSize, dstStride, dp, srcBits, srcSize, srcStride, sp, bytesPerPixel,
                                     averageOnReduce, overwriteEdges);
}
