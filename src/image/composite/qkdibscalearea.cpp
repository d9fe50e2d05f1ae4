// Area-averaging reduction: each destination pixel along an averaged axis is the mean of the
// source pixels its footprint covers, the cut source pixels at the footprint's ends counted by
// their covered part. The other axis, when it is not reduced, is interpolated linearly. 8-bit
// pixels sum in 32 or 64 bits (the caller picks the width by the largest possible sum), float
// pixels in double. Every kernel runs on the calling thread.
#include <cmath>

#include "image/composite/qkdibscalekernels.h"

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

}  // namespace

void AreaBoth8(const Geometry& g, bool overwrite, bool wide) {
  if (wide)
    AreaBothT<uint64_t>(g, overwrite);
  else
    AreaBothT<uint32_t>(g, overwrite);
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
