// Bilinear fetch of one pixel at a position in 1/16384 pixel, for 8-bit B, G, R, A pixels (14-bit
// integer weights) and for float pixels. The Safe forms test the position against the image and
// blend only along the axis that has a neighbour on the last row or column; the Fast forms blend a
// whole 2x2 block without any test.
#include <cstring>

#include "image/filters/qkdibprepare.h"

namespace {

constexpr INT32 kFetchOne = 16384;
constexpr float kFetchUnit = 1.0f / 16384.0f;

const BYTE* FetchAt(const BYTE* bits, INT32 stride, INT32 x, INT32 y, int bytesPerPixel) {
  return reinterpret_cast<const BYTE*>(reinterpret_cast<uintptr_t>(bits) +
                                       uintptr_t(int64_t(y) * stride + int64_t(x) * bytesPerPixel));
}

void FetchLoad(float* v, const BYTE* p) { std::memcpy(v, p, 16); }

// The position split into whole pixels and fractions, or false when it lies outside the image.
struct FetchSplit {
  INT32 xi, yi, fx, fy;
};
bool FetchInside(INT32 width, INT32 height, INT32 x, INT32 y, FetchSplit* s) {
  if (x < 0 || y < 0) return false;
  *s = {x / kFetchOne, y / kFetchOne, x % kFetchOne, y % kFetchOne};
  return s->xi < width && s->yi < height;
}

}  // namespace

QK_API void QkGetSubPixel32Fast(BYTE* pixel, const BYTE* topLeft, INT32 stride, INT32 fx, INT32 fy) {
  const DWORD ux = DWORD(fx), uy = DWORD(fy), vx = DWORD(kFetchOne) - ux, vy = DWORD(kFetchOne) - uy;
  const DWORD w00 = (vx * vy) >> 4, w01 = (ux * vy) >> 4, w10 = (vx * uy) >> 4, w11 = (ux * uy) >> 4;
  const BYTE* below = FetchAt(topLeft, stride, 0, 1, 4);
  for (int c = 0; c < 4; ++c) {
    const DWORD sum = topLeft[c] * w00 + topLeft[4 + c] * w01 + below[c] * w10 + below[4 + c] * w11;
    pixel[c] = BYTE((sum + 0x800000u) >> 24);
  }
}

QK_API int QkGetSubPixel32Safe(BYTE* pixel, const BYTE* bits, INT32 width, INT32 height, INT32 stride, INT32 x,
                               INT32 y) {
  if (!pixel) return 0;
  FetchSplit s;
  if (!bits || !FetchInside(width, height, x, y, &s)) {
    std::memset(pixel, 0, 4);
    return 0;
  }
  const BYTE* p = FetchAt(bits, stride, s.xi, s.yi, 4);
  const bool right = s.xi + 1 < width, below = s.yi + 1 < height;
  if (right && below) {
    QkGetSubPixel32Fast(pixel, p, stride, s.fx, s.fy);
  } else if (below) {
    const BYTE* q = FetchAt(p, stride, 0, 1, 4);
    for (int c = 0; c < 4; ++c) pixel[c] = BYTE((p[c] * (kFetchOne - s.fy) + q[c] * s.fy + 8192) >> 14);
  } else if (right) {
    for (int c = 0; c < 4; ++c) pixel[c] = BYTE((p[c] * (kFetchOne - s.fx) + p[4 + c] * s.fx + 8192) >> 14);
  } else {
    std::memcpy(pixel, p, 4);
  }
  return 1;
}

QK_API void QkGetSubPixel128Fast(float* pixel, const BYTE* topLeft, INT32 stride, INT32 fx, INT32 fy) {
  const float ffx = float(fx) * kFetchUnit, ffy = float(fy) * kFetchUnit;
  const float w00 = (1.0f - ffx) * (1.0f - ffy), w01 = ffx * (1.0f - ffy), w10 = (1.0f - ffx) * ffy, w11 = ffx * ffy;
  float p00[4], p01[4], p10[4], p11[4];
  const BYTE* below = FetchAt(topLeft, stride, 0, 1, 16);
  FetchLoad(p00, topLeft);
  FetchLoad(p01, topLeft + 16);
  FetchLoad(p10, below);
  FetchLoad(p11, below + 16);
  float out[4];
  for (int c = 0; c < 4; ++c) {
    float v = p01[c] * w01;
    v = v + p00[c] * w00;
    v = v + p10[c] * w10;
    out[c] = v + p11[c] * w11;
  }
  std::memcpy(pixel, out, 16);
}

QK_API int QkGetSubPixel128Safe(float* pixel, const BYTE* bits, INT32 width, INT32 height, INT32 stride, INT32 x,
                                INT32 y) {
  if (!pixel) return 0;
  FetchSplit s;
  if (!bits || !FetchInside(width, height, x, y, &s)) {
    std::memset(pixel, 0, 16);
    return 0;
  }
  const BYTE* p = FetchAt(bits, stride, s.xi, s.yi, 16);
  const bool right = s.xi + 1 < width, below = s.yi + 1 < height;
  if (right && below) {
    QkGetSubPixel128Fast(pixel, p, stride, s.fx, s.fy);
    return 1;
  }
  float p0[4], out[4];
  FetchLoad(p0, p);
  if (below || right) {
    float p1[4];
    FetchLoad(p1, below ? FetchAt(p, stride, 0, 1, 16) : p + 16);
    const float f = float(below ? s.fy : s.fx) * kFetchUnit;
    for (int c = 0; c < 4; ++c) out[c] = f * p1[c] + (1.0f - f) * p0[c];
  } else {
    std::memcpy(out, p0, 16);
  }
  std::memcpy(pixel, out, 16);
  return 1;
}
