// The drop shadow (placement into a temporary, alpha blur, colour laid on by the temporary's alpha)
// and the anti-aliased line walk.
#include "image/filters/qkdibshadow.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/bitmap/qkdibops.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/filters/qkdibgaussian.h"

namespace {

constexpr int64_t kShOne = 16384;

LONG ShSaturate(int64_t v) { return LONG(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// trunc(v), limited to the 32-bit range; NaN counts as 0.
int64_t ShTrunc32(double v) {
  if (!(v == v)) return 0;
  return int64_t(std::clamp(std::trunc(v), double(INT_MIN), double(INT_MAX)));
}

// A shadow edge: v clamped to 0..limit and truncated (NaN: 0).
LONG ShBound(double v, LONG limit) {
  if (!(v > 0)) return 0;
  if (v >= double(limit)) return limit;
  return LONG(v);
}

// The temporary: a header of its own (with room for masks) and its pixels.
struct ShTemp {
  struct {
    BITMAPINFOHEADER h;
    DWORD masks[3];
  } own{};
  BITMAPINFOHEADER* header = nullptr;  // own.h, or the allocated bitmap
  BITMAPINFOHEADER* allocated = nullptr;
  BYTE* bits = nullptr;
  ~ShTemp() { QkDibFree(allocated, 0); }
};

// The 8-bit lay-on of one pixel.
inline void ShLay8(BYTE* d, const int c[3], int t) {
  const int alpha = std::min(d[3] + t, 255);
  d[3] = BYTE(alpha);
  for (int k = 0; k < 3; ++k) {
    const int u = (c[k] - d[k]) * t + 128;
    const int q = (u + (u >> 8)) >> 8;
    d[k] = BYTE(std::min(std::clamp(d[k] + q, 0, 255), alpha));
  }
}

inline void ShLayFloat(BYTE* p, const float c[3], float t) {
  float d[4];
  std::memcpy(d, p, 16);
  float a = d[3] + t;
  a = a < 0.0f ? 0.0f : (a > 1.0f ? 1.0f : a);
  d[3] = a;
  for (int k = 0; k < 3; ++k) d[k] = std::min(d[k] + (c[k] - d[k]) * t, a);
  std::memcpy(p, d, 16);
}

}  // namespace

QK_API HRESULT QkDropShadow_Pixel(BITMAPINFOHEADER* dstHeader, void* dstBits, INT32 /*dstStride*/,
                                  const RECT* dstRect, BITMAPINFOHEADER* srcHeader, const void* srcBits,
                                  INT32 /*srcStride*/, const RECT* /*srcRect*/, void* scratch, DWORD bytesPerPixel,
                                  const tQKDROPSHADOWPARAMS* params) {
  if (!dstBits || !srcBits || !params || !dstHeader || !srcHeader) return E_POINTER;
  const bool isFloat = bytesPerPixel == 16;
  const int dstType = QkGetPixelType(dstHeader);
  if (dstType != QKPT_BGRA8 && dstType != QKPT_BGRA8DEEP && dstType != QKPT_RGBAFLOAT) return E_NOTIMPL;
  if (isFloat != (dstType == QKPT_RGBAFLOAT)) return E_INVALIDARG;

  const LONG W = dstHeader->biWidth, H = LONG(qk::DibRows(dstHeader));
  // The source's place in 1/16384 pixel, and the shadow's whole-pixel rectangle.
  const int64_t pl = dstRect ? dstRect->left : 0, pt = dstRect ? dstRect->top : 0;
  const int64_t pr = dstRect ? dstRect->right : int64_t(W) * kShOne, pb = dstRect ? dstRect->bottom : int64_t(H) * kShOne;
  const int64_t left = pl >> 14, top = pt >> 14, right = (pr + kShOne - 1) >> 14, bottom = (pb + kShOne - 1) >> 14;
  const double ox = params->offsetX, oy = params->offsetY;
  const RECT shadow = {ShBound(double(left) + ox, W), ShBound(double(top) + oy, H), ShBound(double(right) + ox, W),
                       ShBound(double(bottom) + oy, H)};
  if (shadow.right <= shadow.left || shadow.bottom <= shadow.top) return S_OK;

  const int tempType = isFloat ? QKPT_RGBAFLOAT : QKPT_BGRA8DEEP;
  const int px = isFloat ? 16 : 4;
  ShTemp temp;
  if (scratch) {
    DWORD imageBytes = 0;
    const HRESULT hr = QkVideo_InitBitmapInfo(&temp.own.h, tempType, W, H, nullptr, 0, &imageBytes);
    if (hr != S_OK) return hr;
    temp.header = &temp.own.h;
    temp.bits = static_cast<BYTE*>(scratch);
  } else {
    const HRESULT hr = QkDibAlloc(&temp.allocated, tempType, W, H, nullptr, 0, 0, 0);
    if (hr != S_OK) return hr;
    temp.header = temp.allocated;
    temp.bits = QkDibPackedBits(temp.allocated);
  }
  const INT32 tempStride = INT32(qk::DibStride(temp.header->biBitCount, W));

  HRESULT hr = QkDibSet(temp.header, temp.bits, nullptr, 0, 0.0f, 0.0f, 0.0f, 0.0f, 3);
  if (hr != S_OK) return hr;
  const int64_t mx = ShTrunc32(ox * double(kShOne)), my = ShTrunc32(oy * double(kShOne));
  const RECT place = {ShSaturate(pl + mx), ShSaturate(pt + my), ShSaturate(pr + mx), ShSaturate(pb + my)};
  hr = QkDibCopy(temp.header, temp.bits, &place, 0, srcHeader, srcBits, nullptr, 0, QKDIBCOPY_SUBPIXEL | 3, 0.0, 0.0);
  if (hr != S_OK) return hr;
  if (params->softness > 0) {
    const RECT bounds = {0, 0, W, H};
    hr = QkDibGaussianChannelBlur(temp.bits, &bounds, tempStride, nullptr, temp.bits, &bounds, tempStride, nullptr,
                                  params->softness, params->softness, QKDIBCHANNEL_ALPHA, DWORD(px));
    if (hr != S_OK) return hr;
  }

  const float colour[3] = {params->blue, params->green, params->red};
  int c8[3];
  for (int k = 0; k < 3; ++k) c8[k] = int(ShTrunc32(std::clamp(double(colour[k]) * 255.0, -65536.0, 65536.0)));
  for (LONG y = shadow.top; y < shadow.bottom; ++y) {
    BYTE* d = qk::DibRow(dstHeader, dstBits, 0, y) + int64_t(shadow.left) * px;
    const BYTE* t = qk::DibRow(temp.header, temp.bits, tempStride, y) + int64_t(shadow.left) * px;
    for (LONG x = shadow.left; x < shadow.right; ++x, d += px, t += px) {
      if (isFloat) {
        float a;
        std::memcpy(&a, t + 12, 4);
        ShLayFloat(d, colour, a);
      } else {
        ShLay8(d, c8, t[3]);
      }
    }
  }
  return S_OK;
}

QK_API HRESULT QkDropShadow(BITMAPINFOHEADER* dstHeader, void* dstBits, INT32 dstStride, const RECT* dstRect,
                            BITMAPINFOHEADER* srcHeader, const void* srcBits, INT32 srcStride, const RECT* srcRect,
                            void* /*reserved1*/, DWORD /*reserved2*/, DWORD /*reserved3*/, DWORD /*reserved4*/,
                            const tQKDROPSHADOWPARAMS* params) {
  if (!dstHeader) return E_POINTER;
  return QkDropShadow_Pixel(dstHeader, dstBits, dstStride, dstRect, srcHeader, srcBits, srcStride, srcRect, nullptr,
                            DWORD(dstHeader->biBitCount / 8), params);
}

namespace {

// Blend weight of a pixel at perpendicular distance d from a line of half thickness h.
inline BYTE LnWeight(float d, float h) {
  float v = d - h;
  v = v > 1.0f ? 1.0f : (v > 0.0f ? v : 0.0f);
  return BYTE(int((1.0f - v) * 255.0f));
}

}  // namespace

QK_API HRESULT QkAntiAliasedLine_Float(BYTE* bits, const INT32* size, INT32 stride, INT32 x0, INT32 y0, INT32 x1,
                                       INT32 y1, float thickness, const BYTE* colour) {
  if (!bits || !size || !colour) return E_INVALIDARG;
  if (x0 > x1) {
    std::swap(x0, x1);
    std::swap(y0, y1);
  }
  const int64_t width = size[0], height = size[1];
  const int64_t dx = int64_t(x1) - x0, dy = int64_t(y1) - y0;
  const int64_t ady = dy < 0 ? -dy : dy;
  const bool xMajor = dx >= ady;
  const int64_t major = std::max(dx, ady), minor = std::min(dx, ady);
  if (major == 0) return S_OK;
  const int64_t ystep = dy < 0 ? -1 : 1;

  const float m = float(minor) / float(major);
  const float c = std::sqrt(1.0f / (m * m + 1.0f));
  const float h = thickness * 0.5f;
  const int64_t rowPixels = int64_t(stride / 4);
  const auto inside = [&](int64_t x, int64_t y) { return x >= 0 && x < width && y >= 0 && y < height; };
  const auto blend = [&](int64_t x, int64_t y, BYTE w) {
    BYTE* p = bits + (y * rowPixels + x) * 4;
    for (int k = 0; k < 4; ++k) p[k] = QkLerp8(p[k], colour[k], w);
  };
  // Along the walk and across it: the coordinate, the image's extent and the direction of travel.
  const int64_t alongSize = xMajor ? width : height, acrossSize = xMajor ? height : width;
  const int64_t alongDir = xMajor ? 1 : ystep, fwdDir = xMajor ? ystep : 1;

  int64_t err = 2 * minor - major;
  float e = 0.0f;
  int64_t x = x0, y = y0;
  // The steps before the walk reaches the image along its major axis draw nothing; they only move
  // the error term, the distance and the minor coordinate.
  const int64_t along0 = xMajor ? x : y;
  const int64_t lead = std::min(major + 1, alongDir > 0 ? std::max<int64_t>(0, -along0)
                                                        : std::max<int64_t>(0, along0 - (alongSize - 1)));
  int64_t minorSteps = 0;
  const float fm = c * m, fb = c * m - c;
  for (int64_t i = 0; i < lead; ++i) {
    if (err < 0) {
      e += fm;
      err += 2 * minor;
    } else {
      e += fb;
      err += 2 * (minor - major);
      ++minorSteps;
    }
  }
  if (xMajor) {
    x += lead;
    y += minorSteps * ystep;
  } else {
    y += lead * ystep;
    x += minorSteps;
  }
  for (int64_t i = lead; i <= major; ++i) {
    const int64_t along = xMajor ? x : y, centre = xMajor ? y : x;
    // Past the image's far end the walk draws nothing more.
    if ((alongDir > 0 && along >= alongSize) || (alongDir < 0 && along < 0)) break;
    if (along >= 0 && along < alongSize) {
      if (inside(x, y)) blend(x, y, LnWeight(e, h));
      for (int side = 0; side < 2; ++side) {
        const int64_t dir = side == 0 ? fwdDir : -fwdDir;
        // Distances grow with k, so the steps before the image's near edge can be passed over:
        // none of them is drawn, and none ends the walk unless a later one would.
        int64_t k = 1;
        if (dir > 0 && centre + 1 < 0) k = -centre;
        if (dir < 0 && centre - 1 >= acrossSize) k = centre - acrossSize + 1;
        for (;; ++k) {
          const float d = side == 0 ? float(k) * c - e : float(k) * c + e;
          if (!(d < h + 1.0f)) break;
          const int64_t pos = centre + k * dir;
          if (pos < 0 || pos >= acrossSize) break;  // moving away from the image
          if (xMajor)
            blend(x, pos, LnWeight(d, h));
          else
            blend(pos, y, LnWeight(d, h));
        }
      }
    }
    if (err < 0) {
      e += c * m;
      err += 2 * minor;
    } else {
      e += c * m - c;
      err += 2 * (minor - major);
      if (xMajor)
        y += ystep;
      else
        x += 1;
    }
    if (xMajor)
      x += 1;
    else
      y += ystep;
  }
  return S_OK;
}
