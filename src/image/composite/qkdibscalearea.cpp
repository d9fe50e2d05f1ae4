// Area-averaging reduction: each destination pixel along an averaged axis is the mean of the
// source pixels its footprint covers, the cut source pixels at the footprint's ends counted by
// their covered part. The other axis, when it is not reduced, is interpolated linearly. 8-bit
// pixels sum in 32 or 64 bits (the caller picks the width by the largest possible sum), float
// pixels in double. Every kernel runs on the calling thread.
#include <cmath>
#include <memory>
#include <new>
#include <type_traits>

#include "image/composite/qkdibscalekernels.h"
#include "image/composite/qkdibscalerows.h"

namespace qk::scale {
namespace {

// The vertical sample rows of the linearly interpolated axis: past the last source row the
// position is pinned to that row with no fraction.
struct AreaRowPair {
  int y0, y1, fy;
};
AreaRowPair AreaSampleRows(const Geometry& g, int64_t sy) {
  if ((sy >> 14) >= g.srcBottom - 1) sy = (int64_t(g.srcRect.bottom) - 1) & ~(kOne - 1);
  const int y0 = std::min(int(sy >> 14), g.srcBottom - 1);
  return {y0, y0 == g.srcBottom - 1 ? y0 : y0 + 1, int(sy & (kOne - 1))};
}

template <typename Sum>
void AreaBothT(const Geometry& g, bool overwrite) {
  const double inv = 1.0 / double(g.stepX * g.stepY / kOne);
  int64_t sy = g.srcRect.top;
  for (int y = g.firstRow; y < g.rowEnd; ++y) {
    const int rowCov = g.RowCov(y);
    const int64_t fh = rowCov * g.stepY / kOne;
    const Footprint fr = MakeFootprint(sy, fh, 0, g.srcBottom - 1);
    sy += fh;
    int64_t sx = g.srcRect.left;
    for (int x = g.firstCol; x < g.colEnd; ++x) {
      const int colCov = g.ColCov(x);
      const int64_t fw = colCov * g.stepX / kOne;
      const Footprint fc = MakeFootprint(sx, fw, 0, g.srcRight - 1);
      sx += fw;
      Sum s[4] = {};
      const auto add = [&s](const BYTE* p, Sum w) {
        for (int ch = 0; ch < 4; ++ch) s[ch] += Sum(p[ch]) * w;
      };
      for (int r = fr.i0; r <= fr.i1 && fc.i0 <= fc.i1; ++r) {
        // Whole source pixels weigh the row's weight; the cut ones at the ends their share of it.
        const int64_t rw = fr.Weight(r);
        const BYTE* p = g.Src(fc.i0, r);
        add(p, Sum((fc.Weight(fc.i0) * rw) >> 14));
        for (int c = fc.i0 + 1; c < fc.i1; ++c) add(p += 4, Sum(rw));
        if (fc.i1 > fc.i0) add(g.Src(fc.i1, r), Sum((fc.Weight(fc.i1) * rw) >> 14));
      }
      int64_t v[4];
      if ((colCov == kOne && rowCov == kOne) || overwrite) {
        // Rounded to nearest (the sums are never negative).
        for (int ch = 0; ch < 4; ++ch) v[ch] = int64_t(double(s[ch]) * inv + 1.5e-8 + 0.5);
        Store8(g.Dst(x, y), v);
        continue;
      }
      const int64_t area = fw * fh / kOne;
      if (area < 1) continue;
      for (int ch = 0; ch < 4; ++ch) v[ch] = int64_t(s[ch]) / area;
      Blend8(g.Dst(x, y), v, EdgeAlpha8(colCov, rowCov));
    }
  }
}

template <typename Sum>
void AreaHorizontalT(const Geometry& g, bool overwrite) {
  for (int y = g.firstRow; y < g.rowEnd; ++y) {
    const int rowCov = g.RowCov(y);
    const AreaRowPair rp = AreaSampleRows(
        g, AxisPosition(g.srcRect.top, y - g.firstRow, g.Rows(), g.firstRowCov, g.lastRowCov, g.edgeStepY));
    int64_t sx = g.srcRect.left;
    for (int x = g.firstCol; x < g.colEnd; ++x) {
      const int colCov = g.ColCov(x);
      const int64_t fw = colCov * g.stepX / kOne;
      const Footprint fc = MakeFootprint(sx, fw, 0, g.srcRight - 1);
      sx += fw;
      Sum s0[4] = {}, s1[4] = {};
      for (int c = fc.i0; c <= fc.i1; ++c) {
        const Sum w = Sum(fc.Weight(c));
        const BYTE *p0 = g.Src(c, rp.y0), *p1 = g.Src(c, rp.y1);
        for (int ch = 0; ch < 4; ++ch) {
          s0[ch] += Sum(p0[ch]) * w;
          s1[ch] += Sum(p1[ch]) * w;
        }
      }
      const bool store = (colCov == kOne && rowCov == kOne) || overwrite;
      if (!store && fw < 1) continue;
      const int64_t divisor = store ? g.stepX : fw;
      int64_t v[4];
      for (int ch = 0; ch < 4; ++ch)
        v[ch] = ((kOne - rp.fy) * int64_t(s0[ch]) + rp.fy * int64_t(s1[ch])) / kOne / divisor;
      Put8(g.Dst(x, y), v, EdgeAlpha8(colCov, rowCov), !store);
    }
  }
}

template <typename Sum>
void AreaVerticalT(const Geometry& g, bool overwrite) {
  int64_t sy = g.srcRect.top;
  for (int y = g.firstRow; y < g.rowEnd; ++y) {
    const int rowCov = g.RowCov(y);
    const int64_t fh = rowCov * g.stepY / kOne;
    const Footprint fr = MakeFootprint(sy, fh, 0, g.srcBottom - 1);
    sy += fh;
    AxisWalk xw{g.srcRect.left, 0, g.Cols(), g.firstColCov, g.lastColCov, g.edgeStepX};
    for (int x = g.firstCol; x < g.colEnd; ++x, xw.Next()) {
      const int colCov = g.ColCov(x);
      int64_t sx = xw.pos;
      if ((sx >> 14) >= g.srcRight - 1) sx = (int64_t(g.srcRect.right) - 1) & ~(kOne - 1);
      const int x0 = std::min(int(sx >> 14), g.srcRight - 1), x1 = x0 == g.srcRight - 1 ? x0 : x0 + 1;
      const int64_t fx = sx & (kOne - 1);
      Sum s[4] = {};
      for (int r = fr.i0; r <= fr.i1; ++r) {
        const Sum rw = Sum(fr.Weight(r));
        const BYTE *p0 = g.Src(x0, r), *p1 = g.Src(x1, r);
        for (int ch = 0; ch < 4; ++ch) s[ch] += Sum((p0[ch] * (kOne - fx) + p1[ch] * fx) >> 14) * rw;
      }
      const bool store = (colCov == kOne && rowCov == kOne) || overwrite;
      if (!store && fh < 1) continue;
      const int64_t divisor = store ? g.stepY : fh;
      int64_t v[4];
      for (int ch = 0; ch < 4; ++ch) v[ch] = int64_t(s[ch]) / divisor;
      Put8(g.Dst(x, y), v, EdgeAlpha8(colCov, rowCov), !store);
    }
  }
}

// The two-axis kernel with 32-bit sums, row by row: the column footprints are the same in every
// row, so each is found once, padded to an even number of taps that stay inside the source rows
// (the padding weighs nothing); each source row of a destination row's footprint adds its weighted
// pixels to the row's sums, and the sums of whole pixels are rounded in one pass. Where every
// footprint is two whole rows by two whole columns (halving), the rows are averaged directly, the
// same values without the sums. The sums are those of the per-pixel form: a source pixel weighs
// trunc(column weight x row weight / 16384), which is the row weight for whole columns.
void AreaBoth32(const Geometry& g, bool overwrite) {
  const int nc = g.Cols();
  // Without room for the tables the per-pixel form does the work.
  const auto array = [](size_t n, auto* type) {
    using T = std::remove_pointer_t<decltype(type)>;
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
  };
  auto cols = array(size_t(nc), static_cast<Footprint*>(nullptr));
  auto widths = array(size_t(nc), static_cast<int64_t*>(nullptr));
  if (!cols || !widths) {
    AreaBothT<uint32_t>(g, overwrite);
    return;
  }
  int taps = 2;
  {
    int64_t sx = g.srcRect.left;
    for (int i = 0; i < nc; ++i) {
      widths[size_t(i)] = g.ColCov(g.firstCol + i) * g.stepX / kOne;
      cols[size_t(i)] = MakeFootprint(sx, widths[size_t(i)], 0, g.srcRight - 1);
      sx += widths[size_t(i)];
      taps = std::max(taps, cols[size_t(i)].i1 - cols[size_t(i)].i0 + 1);
    }
  }
  taps += taps & 1;
  const int pairs = taps / 2;
  auto first = array(size_t(nc), static_cast<int32_t*>(nullptr));
  auto base = array(size_t(nc) * size_t(taps), static_cast<uint16_t*>(nullptr));
  // The taps weighted by a row weight, kept for the last few row weights met: whole rows all
  // weigh 16384, and the cut rows of a scale take the few values its row positions cycle through.
  constexpr int kTables = 4;
  const size_t tableSize = size_t(nc) * size_t(pairs);
  auto weights = array(tableSize * kTables, static_cast<uint32_t*>(nullptr));
  int64_t tableWeight[kTables] = {-1, -1, -1, -1};
  int nextTable = 0;
  auto acc = array(size_t(nc) * 4, static_cast<uint32_t*>(nullptr));
  if (g.srcRight < taps || !first || !base || !weights || !acc) {
    AreaBothT<uint32_t>(g, overwrite);
    return;
  }
  // The whole columns are [wholeFrom, wholeTo): all but a partly covered first or last one.
  const int wholeFrom = g.ColCov(g.firstCol) == kOne ? 0 : 1;
  const int wholeTo = std::max(wholeFrom, nc - (g.ColCov(g.colEnd - 1) == kOne ? 0 : 1));
  bool halving = g.stepX == 2 * kOne && g.stepY == 2 * kOne && wholeTo > wholeFrom;
  for (int i = 0; i < nc; ++i) {
    const Footprint& f = cols[size_t(i)];
    first[size_t(i)] = std::clamp(f.i0, 0, g.srcRight - taps);
    for (int c = f.i0; c <= f.i1; ++c) base[size_t(i) * size_t(taps) + size_t(c - first[size_t(i)])] = uint16_t(f.Weight(c));
    if (i >= wholeFrom && i < wholeTo)
      halving = halving && f.i1 == f.i0 + 1 && f.w0 == kOne && f.w1 == kOne &&
                (i == wholeFrom || f.i0 == cols[size_t(i - 1)].i0 + 2);
  }
  const rows::AreaTapsFn addRow = rows::AreaTaps();
  const rows::AreaHalveFn halve = rows::AreaHalve();
  const rows::AreaRoundFn round = rows::AreaRound();
  const double inv = 1.0 / double(g.stepX * g.stepY / kOne);
  int64_t sy = g.srcRect.top;
  for (int y = g.firstRow; y < g.rowEnd; ++y) {
    const int rowCov = g.RowCov(y);
    const int64_t fh = rowCov * g.stepY / kOne;
    const Footprint fr = MakeFootprint(sy, fh, 0, g.srcBottom - 1);
    sy += fh;
    const bool wholeRow = rowCov == kOne;
    const bool halveRow = halving && wholeRow && fr.i1 == fr.i0 + 1 && fr.w0 == kOne && fr.w1 == kOne;
    // The columns whose sums are needed: all, or the edge ones beside the halved run.
    std::fill(acc.get(), acc.get() + size_t(nc) * 4, 0u);
    const auto tableOf = [&](int64_t rw) {
      for (int k = 0; k < kTables; ++k)
        if (tableWeight[k] == rw) return weights.get() + size_t(k) * tableSize;
      const int k = nextTable;
      nextTable = (nextTable + 1) % kTables;
      tableWeight[k] = rw;
      uint32_t* t = weights.get() + size_t(k) * tableSize;
      const uint32_t w = uint32_t(rw);
      for (size_t i = 0; i < size_t(nc) * size_t(taps); i += 2)
        t[i / 2] = ((base[i] * w) >> 14) | ((base[i + 1] * w) >> 14) << 16;
      return t;
    };
    const auto sums = [&](int from, int to) {
      for (int r = fr.i0; r <= fr.i1; ++r) {
        const uint32_t* table = tableOf(fr.Weight(r));
        addRow(g.Src(0, r), first.get() + from, table + size_t(from) * size_t(pairs), pairs, to - from,
               acc.get() + size_t(from) * 4);
      }
    };
    const auto store = [&](int i) {
      const int x = g.firstCol + i;
      const int colCov = g.ColCov(x);
      const uint32_t* s = acc.get() + size_t(i) * 4;
      if ((colCov == kOne && wholeRow) || overwrite) {
        round(s, g.Dst(x, y), 1, inv);
        return;
      }
      const int64_t area = widths[size_t(i)] * fh / kOne;
      if (area < 1) return;
      int64_t v[4];
      for (int ch = 0; ch < 4; ++ch) v[ch] = int64_t(s[ch]) / area;
      Blend8(g.Dst(x, y), v, EdgeAlpha8(colCov, rowCov));
    };
    if (halveRow) {
      halve(g.Src(cols[size_t(wholeFrom)].i0, fr.i0), g.Src(cols[size_t(wholeFrom)].i0, fr.i1),
            g.Dst(g.firstCol + wholeFrom, y), wholeTo - wholeFrom);
      sums(0, wholeFrom);
      sums(wholeTo, nc);
      for (int i = 0; i < wholeFrom; ++i) store(i);
      for (int i = wholeTo; i < nc; ++i) store(i);
      continue;
    }
    sums(0, nc);
    if (wholeRow || overwrite) {
      const int from = overwrite ? 0 : wholeFrom, to = overwrite ? nc : wholeTo;
      if (to > from) round(acc.get() + size_t(from) * 4, g.Dst(g.firstCol + from, y), to - from, inv);
      for (int i = 0; i < from; ++i) store(i);
      for (int i = std::max(to, from); i < nc; ++i) store(i);
    } else {
      for (int i = 0; i < nc; ++i) store(i);
    }
  }
}

}  // namespace

void AreaBoth8(const Geometry& g, bool overwrite, bool wide) {
  if (wide)
    AreaBothT<uint64_t>(g, overwrite);
  else
    AreaBoth32(g, overwrite);
}

void AreaHorizontal8(const Geometry& g, bool overwrite, bool wide) {
  if (wide)
    AreaHorizontalT<uint64_t>(g, overwrite);
  else
    AreaHorizontalT<uint32_t>(g, overwrite);
}

void AreaVertical8(const Geometry& g, bool overwrite, bool wide) {
  if (wide)
    AreaVerticalT<uint64_t>(g, overwrite);
  else
    AreaVerticalT<uint32_t>(g, overwrite);
}

void AreaBothFloat(const Geometry& g, bool overwrite) {
  const double full = 1.0 / ((double(g.stepX) / 16384.0) * (double(g.stepY) / 16384.0));
  int64_t sy = g.srcRect.top;
  for (int y = g.firstRow; y < g.rowEnd; ++y) {
    const int rowCov = g.RowCov(y);
    const int64_t fh = rowCov * g.stepY / kOne;
    const Footprint fr = MakeFootprint(sy, fh, 0, g.srcBottom - 1);
    sy += fh;
    int64_t sx = g.srcRect.left;
    for (int x = g.firstCol; x < g.colEnd; ++x) {
      const int colCov = g.ColCov(x);
      const int64_t fw = colCov * g.stepX / kOne;
      const Footprint fc = MakeFootprint(sx, fw, 0, g.srcRight - 1);
      sx += fw;
      double s[4] = {};
      for (int r = fr.i0; r <= fr.i1; ++r) {
        const float rw = float(fr.Weight(r)) / 16384.0f;
        for (int c = fc.i0; c <= fc.i1; ++c) {
          const float w = float(fc.Weight(c)) / 16384.0f * rw;
          float p[4];
          LoadFloat(g.Src(c, r), p);
          for (int ch = 0; ch < 4; ++ch) s[ch] += double(p[ch] * w);
        }
      }
      const bool store = (colCov == kOne && rowCov == kOne) || overwrite;
      const int64_t area = fw * fh / kOne;
      if (!store && area < 1) continue;
      const double scale = store ? full : 1.0 / (double(area) / 16384.0);
      float v[4];
      for (int ch = 0; ch < 4; ++ch) v[ch] = float(s[ch] * scale);
      PutFloat(g.Dst(x, y), v, EdgeAlphaFloat(colCov, rowCov), !store);
    }
  }
}

void AreaHorizontalFloat(const Geometry& g, bool overwrite) {
  for (int y = g.firstRow; y < g.rowEnd; ++y) {
    const int rowCov = g.RowCov(y);
    const AreaRowPair rp = AreaSampleRows(
        g, AxisPosition(g.srcRect.top, y - g.firstRow, g.Rows(), g.firstRowCov, g.lastRowCov, g.edgeStepY));
    const double fy = double(float(rp.fy) / 16384.0f);
    int64_t sx = g.srcRect.left;
    for (int x = g.firstCol; x < g.colEnd; ++x) {
      const int colCov = g.ColCov(x);
      const int64_t fw = colCov * g.stepX / kOne;
      const Footprint fc = MakeFootprint(sx, fw, 0, g.srcRight - 1);
      sx += fw;
      double s0[4] = {}, s1[4] = {};
      for (int c = fc.i0; c <= fc.i1; ++c) {
        const float w = float(fc.Weight(c)) / 16384.0f;
        float p0[4], p1[4];
        LoadFloat(g.Src(c, rp.y0), p0);
        LoadFloat(g.Src(c, rp.y1), p1);
        for (int ch = 0; ch < 4; ++ch) {
          s0[ch] += double(p0[ch] * w);
          s1[ch] += double(p1[ch] * w);
        }
      }
      const bool store = (colCov == kOne && rowCov == kOne) || overwrite;
      if (!store && fw < 1) continue;
      const double scale = 1.0 / (double(store ? g.stepX : fw) / 16384.0);
      float v[4];
      for (int ch = 0; ch < 4; ++ch) v[ch] = float(((s1[ch] - s0[ch]) * fy + s0[ch]) * scale);
      PutFloat(g.Dst(x, y), v, EdgeAlphaFloat(colCov, rowCov), !store);
    }
  }
}

void AreaVerticalFloat(const Geometry& g, bool overwrite) {
  int64_t sy = g.srcRect.top;
  for (int y = g.firstRow; y < g.rowEnd; ++y) {
    const int rowCov = g.RowCov(y);
    const int64_t fh = rowCov * g.stepY / kOne;
    const Footprint fr = MakeFootprint(sy, fh, 0, g.srcBottom - 1);
    sy += fh;
    AxisWalk xw{g.srcRect.left, 0, g.Cols(), g.firstColCov, g.lastColCov, g.edgeStepX};
    for (int x = g.firstCol; x < g.colEnd; ++x, xw.Next()) {
      const int colCov = g.ColCov(x);
      int64_t sx = xw.pos;
      if ((sx >> 14) >= g.srcRight - 1) sx = (int64_t(g.srcRect.right) - 1) & ~(kOne - 1);
      const int x0 = std::min(int(sx >> 14), g.srcRight - 1), x1 = x0 == g.srcRight - 1 ? x0 : x0 + 1;
      const float fx = float(sx & (kOne - 1)) / 16384.0f;
      double s[4] = {};
      for (int r = fr.i0; r <= fr.i1; ++r) {
        const float rw = float(fr.Weight(r)) / 16384.0f;
        float p0[4], p1[4];
        LoadFloat(g.Src(x0, r), p0);
        LoadFloat(g.Src(x1, r), p1);
        for (int ch = 0; ch < 4; ++ch) s[ch] += double(((p1[ch] - p0[ch]) * fx + p0[ch]) * rw);
      }
      const bool store = (colCov == kOne && rowCov == kOne) || overwrite;
      if (!store && fh < 1) continue;
      const double scale = 1.0 / (double(store ? g.stepY : fh) / 16384.0);
      float v[4];
      for (int ch = 0; ch < 4; ++ch) v[ch] = float(s[ch] * scale);
      PutFloat(g.Dst(x, y), v, EdgeAlphaFloat(colCov, rowCov), !store);
    }
  }
}

}  // namespace qk::scale
