// Sub-pixel geometry: clip both rectangles, fix the scales in 14-bit fixed point, find the part of
// the source that lands on the visible destination, and derive the end-to-end steps. Extents and
// products are formed in 64 bits or in double precision, so no rectangle wraps.
#include "image/composite/qksubpixelparam.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

constexpr int64_t kSpOne = 16384;
constexpr int64_t kSpMinDst = 1024;  // 1/16 of a destination pixel

int64_t SpWidth(const RECT& r) { return int64_t(r.right) - r.left; }
int64_t SpHeight(const RECT& r) { return int64_t(r.bottom) - r.top; }

RECT SpIntersect(const RECT& a, const RECT& b) {
  const RECT r = {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                  std::min(a.bottom, b.bottom)};
  return (r.right <= r.left || r.bottom <= r.top) ? RECT{0, 0, 0, 0} : r;
}

// The whole image in 1/16384 pixel, or false when it does not fit 32 bits.
bool SpBounds(const SIZE& size, RECT* r) {
  const int64_t w = int64_t(size.cx) * kSpOne, h = int64_t(size.cy) * kSpOne;
  if (w > INT_MAX || h > INT_MAX) return false;
  *r = {0, 0, LONG(std::max<int64_t>(w, 0)), LONG(std::max<int64_t>(h, 0))};
  return true;
}

// A truncated double as a coordinate, held inside 32 bits.
LONG SpLimit(double v) { return LONG(std::clamp(std::trunc(v), double(INT_MIN), double(INT_MAX))); }

// (source extent - 1 pixel) / (destination extent - 1 pixel) in 1/16384, from two pixels of
// destination up; 0 below, and 0 for a result of 0 or less.
INT32 SpEdgeStep(int64_t src, int64_t dst) {
  if (dst < 2 * kSpOne) return 0;
  const double step = std::trunc(double(src - kSpOne) * 16384.0 / double(dst - kSpOne));
  return step > 0.0 ? INT32(std::min(step, double(INT_MAX))) : 0;
}

}  // namespace

QK_API INT32 QkPrepareSubpixelParam(tQKDIBSUBPIXELPARAMS* params, void* dstBits, const SIZE* dstSize,
                                    INT32 dstStride, const RECT* dstRect, const void* srcBits, const SIZE* srcSize,
                                    INT32 srcStride, const RECT* srcRect) {
  if (!params) return 0;
  std::memset(static_cast<void*>(params), 0, sizeof *params);
  RECT dstBounds, srcBounds;
  if (!dstSize || !srcSize || !SpBounds(*dstSize, &dstBounds) || !SpBounds(*srcSize, &srcBounds)) return 0;
  const RECT D = dstRect ? *dstRect : dstBounds, S = srcRect ? *srcRect : srcBounds;

  const RECT sClip = SpIntersect(S, srcBounds);
  params->srcClip = sClip;
  const int64_t sw = SpWidth(sClip), sh = SpHeight(sClip), dw = SpWidth(D), dh = SpHeight(D);
  if (sw < kSpOne || sh < kSpOne || dw < kSpMinDst || dh < kSpMinDst) return 0;

  // The scales stretch the clipped source over the whole requested destination.
  const double xScale = std::trunc(double(sw) * 16384.0 / double(dw));
  const double yScale = std::trunc(double(sh) * 16384.0 / double(dh));
  if (xScale < 1.0 || yScale < 1.0 || xScale > INT_MAX || yScale > INT_MAX) return 0;
  params->xScale = INT32(xScale);
  params->yScale = INT32(yScale);

  params->dstRect = D;
  params->dstClip = SpIntersect(D, dstBounds);
  const RECT& dClip = params->dstClip;
  if (SpWidth(dClip) < kSpMinDst || SpHeight(dClip) < kSpMinDst) return 0;

  // The clipped source laid from D's corner with the truncated scales, cut to the visible
  // destination, and carried back into the source.
  const RECT mapped = {D.left, D.top, SpLimit(double(D.left) + std::trunc(double(sw) * 16384.0 / xScale)),
                       SpLimit(double(D.top) + std::trunc(double(sh) * 16384.0 / yScale))};
  const RECT T = SpIntersect(mapped, dClip);
  const RECT back = {SpLimit(double(sClip.left) + std::trunc(double(int64_t(T.left) - D.left) * xScale / 16384.0)),
                     SpLimit(double(sClip.top) + std::trunc(double(int64_t(T.top) - D.top) * yScale / 16384.0)),
                     SpLimit(double(sClip.left) + std::trunc(double(int64_t(T.right) - D.left) * xScale / 16384.0)),
                     SpLimit(double(sClip.top) + std::trunc(double(int64_t(T.bottom) - D.top) * yScale / 16384.0))};
  params->srcRect = SpIntersect(back, sClip);

  params->dstTopRow = static_cast<BYTE*>(dstBits);
  params->dstRowStep = dstStride;
  params->srcTopRow = static_cast<BYTE*>(const_cast<void*>(srcBits));
  params->srcRowStep = srcStride;

  params->xStep = SpEdgeStep(SpWidth(params->srcRect), SpWidth(dClip));
  params->yStep = SpEdgeStep(SpHeight(params->srcRect), SpHeight(dClip));
  return 1;
}
