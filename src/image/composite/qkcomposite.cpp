// The composite entry points, the choice between the row path (equal whole-pixel rectangles) and
// the sub-pixel path, and the drivers that walk a sub-pixel destination rectangle: each pixel
// gets a bilinear source sample (the last column and row pinned to the last source column and
// row) and a weight of opacity times covered area in 1/16384.
#include "image/composite/qkcomposite.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <new>

#include "image/composite/qkcompositerows.h"
#include "image/composite/qksubpixelparam.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibparams.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/bitmap/qkrowteam.h"
#include "image/filters/qkdibprepare.h"

namespace {

constexpr INT32 kCmpOne = 16384;
constexpr DWORD kCmpSubPixelFlag = 0x1000000;
// Pixels from which the rows are shared out over the OpenMP team.
constexpr int64_t kCmpTeamPixels = 16384;

bool CmpModeKnown(INT32 mode) { return mode >= QKCOMPOSITE_COMPOSITOR && mode < QKCOMPOSITE_MODE_COUNT; }

// trunc(a * b / 16384) with the product in double precision.
inline INT32 CmpMul14(double a, double b) { return INT32(std::trunc(a * b * (1.0 / 16384.0))); }

inline INT32 CmpFloor(INT32 v) { return v >> 14; }  // positions here are never negative
inline INT32 CmpCeil(INT32 v) { return INT32((int64_t(v) + kCmpOne - 1) >> 14); }

// The frame that the three drivers share: destination pixels, edge coverage, source limits and
// the first steps. All positions are 1/16384 pixel, non-negative.
struct CmpFrame {
  INT32 x0, x1, y0, y1;  // destination columns x0..x1-1, rows y0..y1-1
  INT32 cx0, cx1, cy0, cy1;
  INT32 lx, ly;          // last source column and row
  INT32 sx0, sy0;        // source position of the first column and row
  INT32 sx1, sy1;        // ... of the second column and row
  INT32 stepX, stepY;
  BYTE* dst;
  INT32 dstStride;
  const BYTE* src;
  INT32 srcStride;

  bool Init(const tQKDIBSUBPIXELPARAMS* sp) {
    const RECT& D = sp->dstClip;
    const RECT& S = sp->srcRect;
    if (D.right <= D.left || D.bottom <= D.top || S.right <= S.left || S.bottom <= S.top) return false;
    x0 = CmpFloor(D.left), x1 = CmpCeil(D.right), y0 = CmpFloor(D.top), y1 = CmpCeil(D.bottom);
    cx0 = x1 - x0 >= 2 ? (x0 + 1) * kCmpOne - D.left : D.right - D.left;
    cx1 = D.right - (x1 - 1) * kCmpOne;
    cy0 = y1 - y0 >= 2 ? (y0 + 1) * kCmpOne - D.top : D.bottom - D.top;
    cy1 = D.bottom - (y1 - 1) * kCmpOne;
    lx = CmpCeil(S.right) - 1, ly = CmpCeil(S.bottom) - 1;
    stepX = sp->xStep, stepY = sp->yStep;
    sx0 = S.left, sy0 = S.top;
    sx1 = S.left + CmpMul14(stepX, cx0);
    sy1 = S.top + CmpMul14(stepY, cy0);
    dst = sp->dstTopRow, dstStride = sp->dstRowStep;
    src = sp->srcTopRow, srcStride = sp->srcRowStep;
    return true;
  }
  // Source y of destination row y (not the last of several).
  INT32 SourceY(INT32 y) const { return y == y0 ? sy0 : sy1 + (y - y0 - 1) * stepY; }
  BYTE* DstRow(INT32 y, INT32 bytesPerPixel) const {
    return dst + int64_t(y) * dstStride + int64_t(x0) * bytesPerPixel;
  }
  const BYTE* SrcRow(INT32 r) const { return src + int64_t(r) * srcStride; }
  // Weight of row y from the opacity.
  INT32 RowWeight(INT32 op14, INT32 y) const {
    if (y == y0) return CmpMul14(op14, cy0);
    if (y == y1 - 1) return CmpMul14(op14, cy1);
    return op14;
  }
  INT32 PixelWeight(INT32 w, INT32 x) const {
    if (x == x0) return CmpMul14(w, cx0);
    if (x == x1 - 1) return CmpMul14(w, cx1);
    return w;
  }
};

// The sample position of one destination pixel: left/right columns, top/bottom rows and fractions.
struct CmpTap {
  INT32 c, c2, fx;
  INT32 r, r2, fy;
  bool lastRow;
};

// The rows of destination row y's samples.
CmpTap CmpRowTaps(const CmpFrame& f, INT32 y) {
  CmpTap t{};
  t.lastRow = y == f.y1 - 1 && f.y1 - f.y0 >= 2;
  if (t.lastRow) {
    t.r = t.r2 = f.ly, t.fy = 0;
  } else {
    const INT32 sy = f.SourceY(y);
    t.r = std::min(CmpFloor(sy), f.ly), t.fy = sy & (kCmpOne - 1);
    t.r2 = t.r == f.ly ? t.r : t.r + 1;
  }
  return t;
}

// The columns of column x's samples at source position sx.
inline void CmpColumnTaps(const CmpFrame& f, INT32 x, INT32 sx, CmpTap& t) {
  t.fx = sx & (kCmpOne - 1);
  if (x == f.x1 - 1 && x != f.x0) {
    t.c = t.c2 = f.lx;
  } else {
    t.c = std::min(CmpFloor(sx), f.lx);
    t.c2 = t.c == f.lx ? t.c : t.c + 1;
  }
}

// Walks row y, calling pixel(x, tap) for every column left to right.
template <class F>
inline void CmpWalkRow(const CmpFrame& f, INT32 y, F&& pixel) {
  CmpTap t = CmpRowTaps(f, y);
  INT32 sx = f.sx0;
  for (INT32 x = f.x0; x < f.x1; ++x) {
    CmpColumnTaps(f, x, sx, t);
    pixel(x, t);
    sx = x == f.x0 ? f.sx1 : sx + f.stepX;
  }
}

// The inner columns' sample taps (all but the first and the last column), the same in every row:
// their samples come from a row kernel.
struct CmpInnerColumns {
  INT32 count = 0;
  std::unique_ptr<int32_t[]> c, c2, fx;
  INT32 lastSx = 0;  // the source position of the last column
  bool Make(const CmpFrame& f) {
    count = f.x1 - f.x0 - 2;
    if (count <= 0) return false;
    c.reset(new (std::nothrow) int32_t[size_t(count)]);
    c2.reset(new (std::nothrow) int32_t[size_t(count)]);
    fx.reset(new (std::nothrow) int32_t[size_t(count)]);
    if (!c || !c2 || !fx) return false;
    CmpTap t{};
    INT32 sx = f.sx1;
    for (INT32 i = 0; i < count; ++i, sx += f.stepX) {
      CmpColumnTaps(f, f.x0 + 1 + i, sx, t);
      c[i] = t.c, c2[i] = t.c2, fx[i] = t.fx;
    }
    lastSx = sx;
    return true;
  }
};

tQKPIXEL32 CmpSample32(const CmpFrame& f, const CmpTap& t) {
  const BYTE* row = f.SrcRow(t.r);
  const BYTE* L = row + 4 * int64_t(t.c);
  const BYTE* R = row + 4 * int64_t(t.c2);
  tQKPIXEL32 out;
  BYTE* o = &out.b;
  if (t.lastRow) {
    for (int k = 0; k < 4; ++k) o[k] = BYTE((L[k] * (kCmpOne - t.fx) + R[k] * t.fx) / kCmpOne);
    return out;
  }
  const BYTE* row2 = f.SrcRow(t.r2);
  const BYTE* BL = row2 + 4 * int64_t(t.c);
  const BYTE* BR = row2 + 4 * int64_t(t.c2);
  // Products up to 16384 * 16384 and sums up to 255 * 16384 fit 32 bits.
  const uint32_t ix = uint32_t(kCmpOne - t.fx), iy = uint32_t(kCmpOne - t.fy), fx = uint32_t(t.fx), fy = uint32_t(t.fy);
  const uint32_t wTL = ix * iy >> 14, wTR = fx * iy >> 14, wBL = ix * fy >> 14, wBR = fx * fy >> 14;
  for (int k = 0; k < 4; ++k) o[k] = BYTE((L[k] * wTL + R[k] * wTR + BL[k] * wBL + BR[k] * wBR) >> 14);
  return out;
}

// The float sample. With fourTerms the last row, too, adds all four products (its lower two
// with weight 0), as the mode kernels do; the compositor driver weights its two pixels alone.
tQKPIXEL128 CmpSample128(const CmpFrame& f, const CmpTap& t, bool fourTerms) {
  const auto px = [&](INT32 r, INT32 c) {
    return reinterpret_cast<const tQKPIXEL128*>(f.SrcRow(r) + 16 * int64_t(c));
  };
  const float* p00 = &px(t.r, t.c)->b;
  const float* p01 = &px(t.r, t.c2)->b;
  tQKPIXEL128 out;
  float* o = &out.b;
  if (t.lastRow && !fourTerms) {
    const float w0 = float(kCmpOne - t.fx) / 16384.0f, w1 = float(t.fx) / 16384.0f;
    for (int k = 0; k < 4; ++k) o[k] = p01[k] * w1 + p00[k] * w0;
    return out;
  }
  const float* p10 = &px(t.r2, t.c)->b;
  const float* p11 = &px(t.r2, t.c2)->b;
  const float k28 = 1.0f / 268435456.0f;
  const int64_t ix = kCmpOne - t.fx, iy = kCmpOne - t.fy;
  const float w00 = float(ix * iy) * k28, w01 = float(int64_t(t.fx) * iy) * k28, w10 = float(ix * t.fy) * k28,
              w11 = float(int64_t(t.fx) * t.fy) * k28;
  for (int k = 0; k < 4; ++k) o[k] = p01[k] * w01 + p00[k] * w00 + p10[k] * w10 + p11[k] * w11;
  return out;
}

// The opacity of the float kernels in 1/16384: as given (beyond 0..1 too), truncated in single
// precision; NaN counts as 0 and the value is held inside 32 bits.
INT32 CmpOpacity14Float(float opacity) {
  const float o = opacity * 16384.0f;
  return !(o == o) ? 0 : INT32(std::clamp(o, -2.0e9f, 2.0e9f));
}

// 16384 * a coordinate, or false when it leaves 32 bits.
bool CmpToSubPixel(RECT* r) {
  LONG* v[4] = {&r->left, &r->top, &r->right, &r->bottom};
  for (LONG* p : v) {
    const int64_t s = int64_t(*p) * kCmpOne;
    if (s < INT_MIN || s > INT_MAX) return false;
    *p = LONG(s);
  }
  return true;
}

bool CmpWholePixels(const RECT& r) {
  return r.left % kCmpOne == 0 && r.top % kCmpOne == 0 && r.right % kCmpOne == 0 && r.bottom % kCmpOne == 0;
}

// Runs the sub-pixel kernel of the mode (or the compositor) for a prepared record.
void CmpDispatchSP(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params, INT32 bytesPerPixel) {
  if (sp->srcRect.right <= sp->srcRect.left || sp->srcRect.bottom <= sp->srcRect.top) return;
  if (bytesPerPixel == 4) {
    if (params->nMode == QKCOMPOSITE_COMPOSITOR)
      DibCompositeSP_Compositor32(sp, params, 4);
    else
      DibCompositeSP_Modes32[params->nMode](sp, params, 4);
  } else if (bytesPerPixel == 16) {
    if (params->nMode == QKCOMPOSITE_COMPOSITOR)
      DibCompositeSP_Compositor128(sp, params, 16);
    else
      DibCompositeSP_Modes128[params->nMode](sp, params, 16);
  }
}

// Whole-image height and the top row of a header operand (rows bottom-up unless biHeight < 0).
struct CmpOperand {
  BYTE* top;
  INT32 step;
  LONG width, height;
};
bool CmpPrepareOperand(const BITMAPINFOHEADER* h, const void* bits, INT32 stride, CmpOperand* out) {
  const int64_t height = h->biHeight < 0 ? -int64_t(h->biHeight) : int64_t(h->biHeight);
  if (height > INT_MAX || h->biWidth < 0) return false;
  const int64_t computed = ((int64_t(h->biBitCount) * h->biWidth + 31) >> 3) & ~int64_t(3);
  const int64_t s = stride != 0 ? stride : computed;
  if (s > INT_MAX || s < INT_MIN) return false;
  BYTE* base = QkDibBitsOrPacked(h, bits);
  out->width = h->biWidth, out->height = LONG(height);
  if (h->biHeight < 0) {
    out->top = base, out->step = INT32(s);
  } else {
    if (s == INT_MIN) return false;
    out->top = height > 0 ? reinterpret_cast<BYTE*>(reinterpret_cast<uintptr_t>(base) + uintptr_t((height - 1) * s))
                          : base;
    out->step = -INT32(s);
  }
  return true;
}

}  // namespace

void DibCompositeSP_Pixel32(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params, INT32 bytesPerPixel,
                            DibCompositeFull32Fn full, DibCompositeOpacity32Fn opacity) {
  CmpFrame f;
  if (!f.Init(sp)) return;
  const INT32 op14 = DibCompositeOpacity14(params->fOpacity);
  const auto one = [&](BYTE* d, INT32 wy, INT32 x, const CmpTap& t) {
    auto* px = reinterpret_cast<tQKPIXEL32*>(d + int64_t(x - f.x0) * bytesPerPixel);
    tQKPIXEL32 local = *px;
    const tQKPIXEL32 s = CmpSample32(f, t);
    const INT32 w = f.PixelWeight(wy, x);
    if (w == kCmpOne)
      full(&local, &s);
    else
      opacity(&local, &s, w);
    *px = local;
  };
  const auto row = [&](INT32 y) {
    BYTE* d = f.DstRow(y, bytesPerPixel);
    const INT32 wy = f.RowWeight(op14, y);
    CmpWalkRow(f, y, [&](INT32 x, const CmpTap& t) { one(d, wy, x, t); });
  };
  // The middle rows' inner pixels weigh the opacity alone: their samples are made along the row,
  // and the mode's row routine puts them, with the per-pixel routines' bytes.
  CmpInnerColumns inner;
  const bool byRows = bytesPerPixel == 4 && f.y1 - f.y0 > 2 && inner.Make(f);
  const qk::composite::rows::BilinearSamplesFn samples = qk::composite::rows::BilinearSamples();
  const DibCompositeRowFn put = DibCompositeRows32[params->nMode];
  const auto middle = [&](INT32 y, BYTE* scratch) {
    BYTE* d = f.DstRow(y, bytesPerPixel);
    CmpTap t = CmpRowTaps(f, y);
    CmpColumnTaps(f, f.x0, f.sx0, t);
    one(d, op14, f.x0, t);
    samples(f.SrcRow(t.r), f.SrcRow(t.r2), inner.c.get(), inner.c2.get(), inner.fx.get(), t.fy, scratch, inner.count);
    put(d + 4, scratch, inner.count, params);
    CmpColumnTaps(f, f.x1 - 1, inner.lastSx, t);
    one(d, op14, f.x1 - 1, t);
  };
  row(f.y0);
  // A team only pays off on larger areas; small ones stay on the calling thread.
  const bool team = int64_t(f.x1 - f.x0) * (f.y1 - f.y0) >= kCmpTeamPixels;
  qk::rowteam::Ranges(std::max(0, f.y1 - 1 - (f.y0 + 1)), team, [&](int64_t first, int64_t last) {
    // The chunk's row of samples.
    std::unique_ptr<BYTE[]> scratch(byRows ? new (std::nothrow) BYTE[4 * size_t(inner.count)] : nullptr);
    for (INT32 y = INT32(f.y0 + 1 + first); y < f.y0 + 1 + last; ++y) {
      if (scratch)
        middle(y, scratch.get());
      else
        row(y);
    }
  });
  if (f.y1 - f.y0 >= 2) row(f.y1 - 1);
}

void DibCompositeSP_Compositor32(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                                 INT32 bytesPerPixel) {
  CmpFrame f;
  if (!f.Init(sp)) return;
  const INT32 op14 = DibCompositeOpacity14(params->fOpacity);
  const tQKOVERLAY* ov = params->pCompositor;
  for (INT32 y = f.y0; y < f.y1; ++y) {
    BYTE* d = f.DstRow(y, bytesPerPixel);
    const INT32 wy = f.RowWeight(op14, y);
    CmpWalkRow(f, y, [&](INT32 x, const CmpTap& t) {
      auto* px = reinterpret_cast<tQKPIXEL32*>(d + int64_t(x - f.x0) * bytesPerPixel);
      tQKPIXEL32 local = *px;
      const tQKPIXEL32 s = CmpSample32(f, t);
      ov->pfnPixel8(&local, &s, BYTE((f.PixelWeight(wy, x) * 255) / kCmpOne));
      *px = local;
    });
  }
}

void DibCompositeSP_Compositor128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                                  INT32 bytesPerPixel) {
  CmpFrame f;
  if (!f.Init(sp)) return;
  // The float compositors take the opacity as given (beyond 0..1 too); NaN counts as 0.
  const INT32 op14 = CmpOpacity14Float(params->fOpacity);
  const tQKOVERLAY* ov = params->pCompositor;
  for (INT32 y = f.y0; y < f.y1; ++y) {
    BYTE* d = f.DstRow(y, bytesPerPixel);
    const INT32 wy = f.RowWeight(op14, y);
    CmpWalkRow(f, y, [&](INT32 x, const CmpTap& t) {
      auto* px = reinterpret_cast<tQKPIXEL128*>(d + int64_t(x - f.x0) * bytesPerPixel);
      tQKPIXEL128 local = *px;
      const tQKPIXEL128 s = CmpSample128(f, t, false);
      ov->pfnPixelFloat(&local, &s, float(f.PixelWeight(wy, x)) / 16384.0f);
      *px = local;
    });
  }
}

void DibCompositeSP_Float128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                             INT32 bytesPerPixel, DibCompositeFull128Fn full, DibCompositePart128Fn part) {
  CmpFrame f;
  if (!f.Init(sp)) return;
  const INT32 op14 = CmpOpacity14Float(params->fOpacity);
  const float kOne14 = 1.0f / 16384.0f;
  for (INT32 y = f.y0; y < f.y1; ++y) {
    BYTE* d = f.DstRow(y, bytesPerPixel);
    const INT32 wy = f.RowWeight(op14, y);
    const bool middle = y != f.y0 && y != f.y1 - 1;
    CmpWalkRow(f, y, [&](INT32 x, const CmpTap& t) {
      auto* px = reinterpret_cast<tQKPIXEL128*>(d + int64_t(x - f.x0) * bytesPerPixel);
      tQKPIXEL128 local = *px;
      const tQKPIXEL128 s = CmpSample128(f, t, true);
      const INT32 a = f.PixelWeight(wy, x);
      if (a == kCmpOne)
        full(&local, &s);
      else
        part(&local, &s, middle && x != f.x0 && x != f.x1 - 1 ? params->fOpacity : float(a) * kOne14);
      *px = local;
    });
  }
}

QK_API HRESULT QkDibCompositeUnscaled(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                      const void* srcBits, const RECT* srcBounds, INT32 srcStride,
                                      const RECT* srcRect, INT32 bytesPerPixel,
                                      const tQKDIBCOMPOSITEPARAMS* params, DWORD /*reserved*/) {
  if (!params || (params->nMode == QKCOMPOSITE_COMPOSITOR && !params->pCompositor)) return E_INVALIDARG;
  if (!CmpModeKnown(params->nMode)) return E_NOTIMPL;
  DWORD width = 0, height = 0;
  const BYTE* s0 = nullptr;
  BYTE* d0 = nullptr;
  const HRESULT hr = QkDibPrepareCopy(&width, &height, &s0, &d0, dstBits, dstBounds, dstStride, dstRect, srcBits,
                                      srcBounds, srcStride, srcRect, bytesPerPixel);
  if (FAILED(hr) || height == 0 || width == 0) return hr;
  if (bytesPerPixel != 4 && bytesPerPixel != 16) return E_NOTIMPL;
  const INT32 n = INT32(width), rows = INT32(height);
  const bool team = int64_t(n) * rows >= kCmpTeamPixels;
  const auto dRow = [&](INT32 i) { return d0 + int64_t(i) * dstStride; };
  const auto sRow = [&](INT32 i) { return s0 + int64_t(i) * srcStride; };

  if (params->nMode == QKCOMPOSITE_COMPOSITOR) {
    const tQKOVERLAY* ov = params->pCompositor;
    if (bytesPerPixel == 4) {
      const BYTE o = BYTE(DibCompositeOpacity14(params->fOpacity) == kCmpOne
                              ? 255
                              : (params->fOpacity > 0.0f ? INT32(params->fOpacity * 255.0) : 0));
      qk::rowteam::Each(rows, team, [&](int64_t i) {
        ov->pfnSpan8(reinterpret_cast<tQKPIXEL32*>(dRow(INT32(i))), reinterpret_cast<const tQKPIXEL32*>(sRow(INT32(i))),
                     o, n);
      });
    } else {
      for (INT32 i = 0; i < rows; ++i)
        ov->pfnSpanFloat(reinterpret_cast<tQKPIXEL128*>(dRow(i)), reinterpret_cast<const tQKPIXEL128*>(sRow(i)),
                         params->fOpacity, n);
    }
    return hr;
  }
  const DibCompositeRowFn kernel =
      (bytesPerPixel == 4 ? DibCompositeRows32 : DibCompositeRows128)[params->nMode];
  qk::rowteam::Each(rows, team, [&](int64_t i) { kernel(dRow(INT32(i)), sRow(INT32(i)), n, params); });
  return hr;
}

QK_API HRESULT QkDibCompositeSP(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                INT32 bytesPerPixel, const tQKDIBCOMPOSITEPARAMS* params) {
  if (!params || (params->nMode == QKCOMPOSITE_COMPOSITOR && !params->pCompositor)) return E_INVALIDARG;
  if (!dstBounds || !srcBounds) return E_POINTER;
  if (!CmpModeKnown(params->nMode)) return E_NOTIMPL;
  const int64_t dw = int64_t(dstBounds->right) - dstBounds->left, dh = int64_t(dstBounds->bottom) - dstBounds->top;
  const int64_t sw = int64_t(srcBounds->right) - srcBounds->left, sh = int64_t(srcBounds->bottom) - srcBounds->top;
  if (dw > INT_MAX || dh > INT_MAX || sw > INT_MAX || sh > INT_MAX) return E_INVALIDARG;
  const SIZE dSize = {LONG(dw), LONG(dh)}, sSize = {LONG(sw), LONG(sh)};
  tQKDIBSUBPIXELPARAMS sp;
  if (!QkPrepareSubpixelParam(&sp, dstBits, &dSize, dstStride, dstRect, srcBits, &sSize, srcStride, srcRect))
    return S_OK;
  CmpDispatchSP(&sp, params, bytesPerPixel);
  return S_OK;
}

QK_API HRESULT QkDibComposite(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, INT32 dstStride,
                              const BITMAPINFOHEADER* srcHeader, const void* srcBits, const RECT* srcRect,
                              INT32 srcStride, const tQKDIBCOMPOSITEPARAMS* params, DWORD flags) {
  if (!params) return E_INVALIDARG;
  if (!dstHeader || !srcHeader) return E_POINTER;
  if (dstHeader->biHeight == INT_MIN || srcHeader->biHeight == INT_MIN) return E_INVALIDARG;
  const bool subPixel = (flags & kCmpSubPixelFlag) != 0;
  RECT D = dstRect ? *dstRect : RECT{0, 0, dstHeader->biWidth, std::abs(dstHeader->biHeight)};
  RECT S = srcRect ? *srcRect : RECT{0, 0, srcHeader->biWidth, std::abs(srcHeader->biHeight)};
  if (subPixel && ((!dstRect && !CmpToSubPixel(&D)) || (!srcRect && !CmpToSubPixel(&S)))) return E_INVALIDARG;

  const bool sameSize = int64_t(D.right) - D.left == int64_t(S.right) - S.left &&
                        int64_t(D.bottom) - D.top == int64_t(S.bottom) - S.top;
  bool unscaled = sameSize;
  if (sameSize && subPixel) {
    unscaled = CmpWholePixels(D) && CmpWholePixels(S);
    if (unscaled) {
      D = {D.left / kCmpOne, D.top / kCmpOne, D.right / kCmpOne, D.bottom / kCmpOne};
      S = {S.left / kCmpOne, S.top / kCmpOne, S.right / kCmpOne, S.bottom / kCmpOne};
    }
  } else if (!sameSize && !subPixel) {
    if (!CmpToSubPixel(&D) || !CmpToSubPixel(&S)) return E_INVALIDARG;
  }

  const int srcType = QkGetPixelType(srcHeader), dstType = QkGetPixelType(dstHeader);
  const INT32 bytesPerPixel = QkGetPixelBitsPerChannel(srcType, nullptr) / 8;
  if (params->nMode == QKCOMPOSITE_COMPOSITOR && !params->pCompositor) return E_INVALIDARG;
  const bool bytes = (srcType == 28 || srcType == 29) && (dstType == 28 || dstType == 29);
  const bool floats = srcType == 32 && dstType == 32;
  if (!bytes && !floats) return E_INVALIDARG;

  CmpOperand d, s;
  if (!CmpPrepareOperand(dstHeader, dstBits, dstStride, &d) || !CmpPrepareOperand(srcHeader, srcBits, srcStride, &s))
    return E_INVALIDARG;
  if (unscaled) {
    const RECT dBounds = {0, 0, d.width, d.height}, sBounds = {0, 0, s.width, s.height};
    return QkDibCompositeUnscaled(d.top, &dBounds, d.step, &D, s.top, &sBounds, s.step, &S, bytesPerPixel, params, 3);
  }
  if (!CmpModeKnown(params->nMode)) return E_NOTIMPL;
  const SIZE dSize = {d.width, d.height}, sSize = {s.width, s.height};
  tQKDIBSUBPIXELPARAMS sp;
  if (!QkPrepareSubpixelParam(&sp, d.top, &dSize, d.step, &D, s.top, &sSize, s.step, &S)) return S_OK;
  CmpDispatchSP(&sp, params, bytesPerPixel);
  return S_OK;
}
