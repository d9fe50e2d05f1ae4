// Single and per-channel lookup tables over raw operands, and the caller-function blend.
#include "image/filters/qkdibpixelmap.h"

#include <algorithm>
#include <cstring>

#include "image/filters/qkdibprepare.h"

namespace {

// Integer arithmetic in place of pointer arithmetic: a negative stride wraps to a move backwards,
// and the step past the last row is not an out-of-range pointer operation.
BYTE* MapAdvance(const void* p, int64_t bytes) {
  return reinterpret_cast<BYTE*>(reinterpret_cast<uintptr_t>(p) + uintptr_t(bytes));
}

// trunc(v x last) kept inside 0..last (NaN: 0). The product is a single-precision one.
int MapIndex(float v, int last) {
  const float t = v * float(last);
  // The negated test also catches NaN, and the upper bound is checked before the cast because
  // converting an out-of-range float to int is undefined.
  if (!(t > 0.0f)) return 0;
  return t >= float(last) ? last : int(t);
}

// One float channel through a byte or a word table.
float MapFloat(float v, const void* table, bool bytes) {
  // The factor is about 1 / 255, and 1 / 65535 for words, so the highest entry returns to about
  // 1.0. With an identity byte table, 0.5 picks entry trunc(127.5) = 127 and comes back as about
  // 0.498.
  if (bytes) return float(static_cast<const BYTE*>(table)[MapIndex(v, 255)]) * 0.003921569f;
  return float(static_cast<const WORD*>(table)[MapIndex(v, 65535)]) * 1.5259022e-5f;
}

// Visits every pixel of a single operand's region: 4-byte pixels (8-bit) or 16-byte (float).
template <class Visit>
HRESULT MapEachPixel(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, INT32 step, Visit visit) {
  DWORD width, height;
  BYTE* row;
  const HRESULT hr = QkDibPrepareSet(&width, &height, &row, bits, bounds, stride, rect, step);
  if (FAILED(hr)) return hr;
  for (DWORD y = 0; y < height; ++y, row = MapAdvance(row, stride)) {
    BYTE* p = row;
    for (DWORD x = 0; x < width; ++x, p += step) visit(p);
  }
  return hr;
}

}  // namespace

QK_API HRESULT QkDibSingleLUT(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, DWORD pixelSize,
                              const void* table, DWORD byteTable, DWORD includeAlpha, INT32 limitToAlpha) {
  if (!bounds || !table) return E_POINTER;
  const bool alpha = includeAlpha != 0, limit = limitToAlpha != 0;
  if (pixelSize == 4) {
    const BYTE* t = static_cast<const BYTE*>(table);
    return MapEachPixel(bits, bounds, stride, rect, 4, [=](BYTE* p) {
      // Alpha is mapped before the colours because the limit compares with the new alpha: a colour
      // mapped to 200 under an alpha mapped to 128 is stored as 128.
      if (alpha) p[3] = t[p[3]];
      for (int c = 0; c < 3; ++c) p[c] = limit ? std::min(t[p[c]], p[3]) : t[p[c]];
    });
  }
  // From here any pixel size but 4 is handled as four floats. byteTable matters only here, since
  // 4-byte pixels use byte tables.
  const bool bytes = byteTable != 0;
  return MapEachPixel(bits, bounds, stride, rect, 16, [=](BYTE* p) {
    float v[4];
    std::memcpy(v, p, sizeof v);
    if (alpha) v[3] = MapFloat(v[3], table, bytes);
    for (int c = 0; c < 3; ++c) {
      const float m = MapFloat(v[c], table, bytes);
      v[c] = limit ? std::min(m, v[3]) : m;
    }
    std::memcpy(p, v, sizeof v);
  });
}

QK_API HRESULT QkDibPerChannelLUT(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, DWORD pixelSize,
                                  const void* redTable, const void* greenTable, const void* blueTable,
                                  const void* alphaTable, INT32 byteTable) {
  if (!bounds) return E_POINTER;
  const void* const tables[4] = {blueTable, greenTable, redTable, alphaTable};  // memory order
  if (pixelSize == 4) {
    // Capturing tables by reference works because MapEachPixel finishes with the visitor before it
    // returns.
    return MapEachPixel(bits, bounds, stride, rect, 4, [&tables](BYTE* p) {
      for (int c = 0; c < 4; ++c)
        if (tables[c]) p[c] = static_cast<const BYTE*>(tables[c])[p[c]];
    });
  }
  const bool bytes = byteTable != 0;
  return MapEachPixel(bits, bounds, stride, rect, 16, [&tables, bytes](BYTE* p) {
    float v[4];
    std::memcpy(v, p, sizeof v);
    // A null table leaves its float untouched, even outside 0..1, whereas a mapped channel lands
    // between 0 and about 1.
    for (int c = 0; c < 4; ++c)
      if (tables[c]) v[c] = MapFloat(v[c], tables[c], bytes);
    std::memcpy(p, v, sizeof v);
  });
}

QK_API HRESULT QkDibCustomBlend(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                DWORD pixelSize, QkDibCustomBlendFn fn, void* context) {
  if (!fn) return E_POINTER;
  DWORD width, height;
  const BYTE* srcRow;
  BYTE* dstRow;
  const HRESULT hr = QkDibPrepareCopy(&width, &height, &srcRow, &dstRow, dstBits, dstBounds, dstStride, dstRect,
                                      srcBits, srcBounds, srcStride, srcRect, INT32(pixelSize));
  // With another pixel size the result of the preparation is returned and fn is never called.
  if (FAILED(hr) || (pixelSize != 4 && pixelSize != 16)) return hr;
  for (DWORD y = 0; y < height; ++y) {
    BYTE* d = dstRow;
    BYTE* s = const_cast<BYTE*>(srcRow);
    // fn runs once per pixel, left to right and row by row, with the same context, so it can
    // gather state there. If the operands overlap, later calls see earlier writes.
    for (DWORD x = 0; x < width; ++x, d += pixelSize, s += pixelSize) fn(d, s, context);
    dstRow = MapAdvance(dstRow, dstStride);
    srcRow = MapAdvance(srcRow, srcStride);
  }
  return hr;
}
