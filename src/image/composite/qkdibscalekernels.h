// What the bilinear, area-averaging and bicubic scalers share: the destination walk over the whole
// pixels that the sub-pixel destination rectangle touches, the coverage of its edge pixels, the
// sample positions along an axis, the footprints of area averaging and the edge blends.
// Internal to the scalers.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/composite/qksubpixelparam.h"

namespace qk::scale {

constexpr int64_t kOne = 16384;  // one pixel in sub-pixel units, and full coverage

// The prepared record as the kernels walk it (all positions are 0 or more once prepared).
struct Geometry {
  BYTE* dst;
  INT32 dstStride;
  const BYTE* src;
  INT32 srcStride;
  int bpp;  // 4 or 16
  int firstCol, colEnd, firstRow, rowEnd;  // destination pixels written
  int firstColCov, lastColCov, firstRowCov, lastRowCov;
  int srcLeft, srcTop;       // first source column and row of srcRect
  int srcRight, srcBottom;   // one past the last source column and row that is read
  int srcWidth;              // of the source image
  RECT srcRect;
  int64_t stepX, stepY, edgeStepX, edgeStepY;

  int Cols() const { return colEnd - firstCol; }
  int Rows() const { return rowEnd - firstRow; }
  // A single column (row) takes the first coverage.
  int ColCov(int x) const { return x == firstCol ? firstColCov : (x == colEnd - 1 ? lastColCov : int(kOne)); }
  int RowCov(int y) const { return y == firstRow ? firstRowCov : (y == rowEnd - 1 ? lastRowCov : int(kOne)); }
  BYTE* Dst(int x, int y) const { return dst + ptrdiff_t(y) * dstStride + ptrdiff_t(x) * bpp; }
  const BYTE* Src(int x, int y) const { return src + ptrdiff_t(y) * srcStride + ptrdiff_t(x) * bpp; }
};

inline Geometry MakeGeometry(const tQKDIBSUBPIXELPARAMS& p, int bpp, int srcWidth) {
  Geometry g;
  const RECT& d = p.dstClip;
  g.dst = p.dstTopRow;
  g.dstStride = p.dstRowStep;
  g.src = p.srcTopRow;
  g.srcStride = p.srcRowStep;
  g.bpp = bpp;
  g.firstCol = int(d.left >> 14);
  g.colEnd = int((int64_t(d.right) + kOne - 1) >> 14);
  g.firstRow = int(d.top >> 14);
  g.rowEnd = int((int64_t(d.bottom) + kOne - 1) >> 14);
  g.firstColCov = g.Cols() < 2 ? int(d.right - d.left) : int((g.firstCol + 1) * kOne - d.left);
  g.lastColCov = int(d.right - (g.colEnd - 1) * kOne);
  g.firstRowCov = g.Rows() < 2 ? int(d.bottom - d.top) : int((g.firstRow + 1) * kOne - d.top);
  g.lastRowCov = int(d.bottom - (g.rowEnd - 1) * kOne);
  g.srcRect = p.srcRect;
  g.srcLeft = int(p.srcRect.left >> 14);
  g.srcTop = int(p.srcRect.top >> 14);
  g.srcRight = int((int64_t(p.srcRect.right) + kOne - 1) >> 14);
  g.srcBottom = int((int64_t(p.srcRect.bottom) + kOne - 1) >> 14);
  g.srcWidth = srcWidth;
  g.stepX = p.xScale;
  g.stepY = p.yScale;
  g.edgeStepX = p.xStep;
  g.edgeStepY = p.yStep;
  return g;
}

// The sample position of the k-th of n pixels along an axis: start for the first, then the first
// pixel's covered part of a step, whole steps, and for the last of three or more the last pixel's
// covered part.
inline int64_t AxisPosition(int64_t start, int k, int n, int firstCov, int lastCov, int64_t step) {
  if (k == 0) return start;
  const int64_t second = start + firstCov * step / kOne;
  if (k < n - 1 || n == 2) return second + int64_t(k - 1) * step;
  return second + int64_t(n - 3) * step + lastCov * step / kOne;
}

// Walks the positions of one axis pixel by pixel (the same values as AxisPosition).
struct AxisWalk {
  int64_t pos;
  int k, n, firstCov, lastCov;
  int64_t step;
  void Next() {
    ++k;
    pos += (k == 1 ? firstCov : (k == n - 1 && n > 2 ? lastCov : int(kOne))) * step / kOne;
  }
};

// The source pixels under one destination pixel along an averaged axis: [i0, i1], the first
// weighted with w0, the last with w1, those between with 16384. Empty (i1 < i0) when the footprint
// has no extent. Indices stay inside [lo, hi].
struct Footprint {
  int i0, i1;
  int64_t w0, w1;
  int64_t Weight(int i) const { return i == i0 ? w0 : (i == i1 ? w1 : kOne); }
};

inline Footprint MakeFootprint(int64_t start, int64_t width, int lo, int hi) {
  Footprint f;
  f.i0 = int(start >> 14);
  f.i1 = int(((start + width + kOne - 1) >> 14) - 1);
  if (f.i1 == f.i0) {
    f.w0 = f.w1 = width;
  } else {
    f.w0 = (f.i0 + 1) * kOne - start;
    f.w1 = start + width - f.i1 * kOne;
  }
  f.i0 = std::max(f.i0, lo);
  f.i1 = std::min(f.i1, hi);
  return f;
}

// The 8-bit weight of an edge pixel from its two coverages.
inline int EdgeAlpha8(int colCov, int rowCov) { return int(int64_t(colCov) * rowCov / kOne * 255 / kOne); }
inline float EdgeAlphaFloat(int colCov, int rowCov) { return float(int64_t(colCov) * rowCov / kOne) / 16384.0f; }

inline BYTE Clamp8(int64_t v) { return BYTE(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Moves each channel of d toward s by a / 255 (a = 255 stores s exactly).
inline void Blend8(BYTE* d, const int64_t s[4], int a) {
  for (int c = 0; c < 4; ++c) {
    const int t = (int(Clamp8(s[c])) - d[c]) * a + 128;
    d[c] = Clamp8(d[c] + ((t + (t >> 8)) >> 8));
  }
}
inline void Store8(BYTE* d, const int64_t s[4]) {
  for (int c = 0; c < 4; ++c) d[c] = Clamp8(s[c]);
}
// Stores a pixel, or blends it in by a when a is under 255 and blending is wanted.
inline void Put8(BYTE* d, const int64_t s[4], int a, bool blend) {
  if (blend && a != 255)
    Blend8(d, s, a);
  else
    Store8(d, s);
}
inline void PutFloat(BYTE* d, const float s[4], float a, bool blend) {
  float out[4];
  if (blend && a != 1.0f) {
    std::memcpy(out, d, sizeof out);
    for (int c = 0; c < 4; ++c) out[c] += (s[c] - out[c]) * a;
  } else {
    std::memcpy(out, s, sizeof out);
  }
  std::memcpy(d, out, sizeof out);
}

inline void LoadFloat(const BYTE* p, float v[4]) { std::memcpy(v, p, 4 * sizeof(float)); }

// The sum width of the 8-bit area kernels is chosen by this bound: whether 255 times the weights
// of the widest footprint stays under 2^29 - 1.
inline bool Sums32Fit(double footprintPixels) { return footprintPixels * 16384.0 * 255.0 < 536870911.0; }

// The area-averaging kernels (qkdibscalearea.cpp).
void AreaBoth8(const Geometry& g, bool overwrite, bool wide);
void AreaBothFloat(const Geometry& g, bool overwrite);
void AreaHorizontal8(const Geometry& g, bool overwrite, bool wide);
void AreaHorizontalFloat(const Geometry& g, bool overwrite);
void AreaVertical8(const Geometry& g, bool overwrite, bool wide);
void AreaVerticalFloat(const Geometry& g, bool overwrite);

}  // namespace qk::scale
