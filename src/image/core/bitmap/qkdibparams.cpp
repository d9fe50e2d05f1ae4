// Operands of two-operand bitmap operations: rectangle clipping and the two parameter blocks.
//
// Rows are addressed in the image's top-down frame whatever the header's row order: a block's
// first-pixel address is the rectangle's bottom image row, and its stride leads one image row up
// (the stride itself for bottom-up bitmaps, its negation for top-down ones), so that walks that
// start at the first pixel and add the stride cover the same picture for both layouts.
#include "image/core/bitmap/qkdibparams.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/qkmemory.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkquantize.h"

namespace {

// One pixel in sub-pixel units. A 32-bit coordinate therefore reaches 131071 whole pixels, the
// limit SubpixelBounds enforces.
constexpr int64_t kOne = 16384;

LONG Width(const RECT& r) { return r.right - r.left; }
LONG Height(const RECT& r) { return r.bottom - r.top; }

// The partner's share of a cut: cut * partner / extent, in 64 bits, truncated toward zero.
LONG Share(LONG cut, LONG partner, LONG extent) { return LONG(int64_t(cut) * partner / extent); }

// Clips r against b; the partner p loses the same share of its extent.
void ClipPair(const RECT& b, RECT& r, RECT& p) {
  // A rectangle already inside leaves both untouched, so the partner picks up no rounding from a
  // share of zero cuts.
  if (r.left >= b.left && r.right <= b.right && r.top >= b.top && r.bottom <= b.bottom) return;
  // A miss empties both rectangles, which callers recognise by a width or height below 1.
  if (r.left >= b.right || r.right <= b.left || r.top >= b.bottom || r.bottom <= b.top) {
    r = {0, 0, 0, 0};
    p = {0, 0, 0, 0};
    return;
  }
  const LONG cutLeft = r.left < b.left ? b.left - r.left : 0, cutRight = r.right > b.right ? r.right - b.right : 0;
  // Both extents are taken before any edge moves, so the left and right shares use the same ratio.
  // With r = -10..90, b = 0..50 and p = 0..200 the cuts are 10 and 40 of 100; p loses 20 and 80
  // and becomes 20..120, r becomes 0..50, and the ratio stays 2.
  const LONG w = Width(r), pw = Width(p);
  // Share divides by this extent, so an empty or reversed rectangle is left as it is on this axis.
  if (w > 0) {
    p.left += Share(cutLeft, pw, w);
    p.right -= Share(cutRight, pw, w);
    r.left += cutLeft;
    r.right -= cutRight;
  }
  const LONG cutTop = r.top < b.top ? b.top - r.top : 0, cutBottom = r.bottom > b.bottom ? r.bottom - b.bottom : 0;
  const LONG h = Height(r), ph = Height(p);
  if (h > 0) {
    p.top += Share(cutTop, ph, h);
    p.bottom -= Share(cutBottom, ph, h);
    r.top += cutTop;
    r.bottom -= cutBottom;
  }
}

RECT Bounds(const BITMAPINFOHEADER* h) { return {0, 0, h->biWidth, LONG(qk::DibRows(h))}; }

RGBQUAD* Palette(BITMAPINFOHEADER* h) {
  return h->biClrUsed ? reinterpret_cast<RGBQUAD*>(reinterpret_cast<BYTE*>(h) + h->biSize) : nullptr;
}

INT32 StrideOf(const BITMAPINFOHEADER* h, INT32 stride) {
  return stride ? stride : INT32(qk::DibStride(h->biBitCount, h->biWidth));
}

// Address of image row y (0 at the top) and the step from one image row to the one above it.
BYTE* ImageRow(const BITMAPINFOHEADER* h, BYTE* bits, INT32 stride, int64_t y) {
  // In a bottom-up bitmap the top image row is the last one in memory: with 10 rows, y = 0 gives
  // row 9, and top-down it gives row 0. The row is 64 bits wide so that row * stride does not
  // overflow in large bitmaps.
  const int64_t row = h->biHeight < 0 ? y : qk::DibRows(h) - 1 - y;
  return bits + row * stride;
}
// Going up the picture means higher addresses in a bottom-up bitmap and lower ones in a top-down
// bitmap.
INT32 StepUp(const BITMAPINFOHEADER* h, INT32 stride) { return h->biHeight < 0 ? -stride : stride; }

// A side of the whole-pixel block: the rectangle's bottom image row, its first pixel and bit.
struct Side {
  BYTE* first;
  INT32 bitOffset;
};
Side FirstPixel(const BITMAPINFOHEADER* h, BYTE* bits, INT32 stride, const RECT& r, int bpp) {
  // Pixels may be narrower than a byte: at 4 bits and left = 3 the bit position is 12, which gives
  // byte 1 and bit offset 4.
  const int64_t bit = int64_t(bpp) * r.left;
  return {ImageRow(h, bits, stride, int64_t(r.bottom) - 1) + bit / 8, INT32(bit % 8)};
}

bool BitmapType(int type) { return qk::IsBitmapPixelType(type); }
bool PaletteDestination(int type) { return type == QKPT_PAL4 || type == QKPT_PAL8; }

// A bitmap's extent in 1/16384 pixel, or false when it does not fit 32 bits.
bool SubpixelBounds(const BITMAPINFOHEADER* h, RECT* r) {
  // The products are formed in 64 bits and compared before narrowing; 131072 pixels would give
  // 2^31, one more than a LONG holds.
  const int64_t w = int64_t(h->biWidth) * kOne, ht = qk::DibRows(h) * kOne;
  if (w < 0 || w > INT_MAX || ht > INT_MAX) return false;
  *r = {0, 0, LONG(w), LONG(ht)};
  return true;
}

bool Narrow(const RECT& r) { return Width(r) < kOne || Height(r) < kOne; }

}  // namespace

QK_API void QkDibPrepareRects(const BITMAPINFOHEADER* dstHeader, RECT* dstRectOut, const RECT* dstRectIn,
                              const BITMAPINFOHEADER* srcHeader, RECT* srcRectOut, const RECT* srcRectIn,
                              RECT* srcInsetOut) {
  const RECT srcBounds = Bounds(srcHeader), dstBounds = Bounds(dstHeader);
  RECT s = srcRectIn ? *srcRectIn : srcBounds, d = dstRectIn ? *dstRectIn : dstBounds;
  // The source as given is kept because the inset is measured against it after both clips have
  // moved the edges.
  const RECT kept = s;
  // The source is clipped first and hands its loss to the destination; the destination is then
  // clipped and hands its own loss back. The second pass can only shrink the source, so it stays
  // inside its bitmap.
  ClipPair(srcBounds, s, d);
  ClipPair(dstBounds, d, s);
  if (srcInsetOut) *srcInsetOut = {s.left - kept.left, s.top - kept.top, kept.right - s.right, kept.bottom - s.bottom};
  // A null source rectangle stands for the whole bitmap even when the destination was cut, so any
  // share taken above is put back and the inset reads zero. If the destination missed its bitmap,
  // only its own rectangle is still empty, so callers must test both.
  if (!srcRectIn) {
    s = srcBounds;
    if (srcInsetOut) *srcInsetOut = {0, 0, 0, 0};
  }
  if (!dstRectIn) d = dstBounds;
  *srcRectOut = s;
  *dstRectOut = d;
}

QK_API INT32 DibPrepareGenericParam(tQKDIBGENERICPARAMS* params, BITMAPINFOHEADER* dstHeader, double dstGamma,
                                    void* dstBits, const RECT* dstRect, INT32 dstStride,
                                    BITMAPINFOHEADER* srcHeader, double srcGamma, const void* srcBits,
                                    const RECT* srcRect, INT32 srcStride, DWORD flags) {
  if (!params) return 0;
  // Clearing first leaves the quantizer null on every early return, so cleanup can follow a failed
  // call. A block that still owns a map must be cleaned up before it is prepared again, or the
  // pointer is lost.
  std::memset(static_cast<void*>(params), 0, sizeof *params);
  if (!dstHeader || !srcHeader) return 0;
  const int srcType = QkGetPixelType(srcHeader);
  if (!BitmapType(srcType)) return 0;
  BYTE* sBits = QkDibBitsOrPacked(srcHeader, srcBits);
  const INT32 sStride = StrideOf(srcHeader, srcStride);
  RECT s, d;
  QkDibPrepareRects(dstHeader, &d, dstRect, srcHeader, &s, srcRect, &params->srcInset);
  const LONG sw = Width(s), sh = Height(s);
  if (sw < 1 || sh < 1) return 0;
  const int dstType = QkGetPixelType(dstHeader);
  if (!BitmapType(dstType)) return 0;
  BYTE* dBits = QkDibBitsOrPacked(dstHeader, dstBits);
  const INT32 dStride = StrideOf(dstHeader, dstStride);
  const LONG dw = Width(d), dh = Height(d);
  if (dw < 1 || dh < 1) return 0;
  // The map is created after all the other tests, so no later failure can return 0 with it
  // allocated.
  if (PaletteDestination(dstType) && QkDibCreateColorQuantizer(&params->quantizer, dstHeader) != S_OK) return 0;

  if (sw == dw && sh == dh) {
    params->xStep = params->yStep = INT32(kOne);
  } else {
    // End-aligned: the first destination pixel on the first source pixel, the last on the last.
    params->scaled = 1;
    const int64_t xs = (int64_t(sw) - 1) * kOne, ys = (int64_t(sh) - 1) * kOne;
    // With 5 source and 3 destination pixels the step is 4 * 16384 / 2 = 32768, which visits
    // source pixels 0, 2 and 4. A single destination pixel has no last pixel to align, so the
    // division by zero is avoided.
    params->xStep = INT32(dw > 1 ? xs / (dw - 1) : xs);
    params->yStep = INT32(dh > 1 ? ys / (dh - 1) : ys);
  }
  const int sBpp = QkGetPixelBitsPerChannel(srcType, nullptr), dBpp = QkGetPixelBitsPerChannel(dstType, nullptr);

  // Walks start at the bottom image row of the rectangle and go up by dstStride; first pixel and
  // step have to be used together. A top-down bitmap with stride 400 gets a step of -400.
  const Side ds = FirstPixel(dstHeader, dBits, dStride, d, dBpp);
  params->dstHeader = dstHeader;
  params->dstGamma = dstGamma;
  params->dstBits = dBits;
  params->dstFirst = ds.first;
  params->dstBitOffset = ds.bitOffset;
  params->dstRect = d;
  params->dstWidth = dw;
  params->dstHeight = dh;
  params->dstStride = StepUp(dstHeader, dStride);
  params->dstPalette = Palette(dstHeader);

  const Side ss = FirstPixel(srcHeader, sBits, sStride, s, sBpp);
  params->srcHeader = srcHeader;
  params->srcGamma = srcGamma;
  params->srcBits = sBits;
  params->srcFirst = ss.first;
  params->srcBitOffset = ss.bitOffset;
  params->srcRect = s;
  params->srcWidth = sw;
  params->srcHeight = sh;
  params->srcStride = StepUp(srcHeader, sStride);
  params->srcPalette = Palette(srcHeader);
  params->flags = flags;
  return 1;
}

QK_API void DibCleanupGenericParam(tQKDIBGENERICPARAMS* params) {
  // Only the map belongs to the block; headers, bits and palettes stay with the caller.
  if (!params || !params->quantizer) return;
  qk::GlobalFreeLocked(params->quantizer);
  params->quantizer = nullptr;
}

QK_API INT32 DibPrepareSubpixelParam(tQKDIBSUBPIXELPARAMS* params, BITMAPINFOHEADER* dstHeader, double dstGamma,
                                     void* dstBits, const RECT* dstRect, INT32 dstStride,
                                     BITMAPINFOHEADER* srcHeader, double srcGamma, const void* srcBits,
                                     const RECT* srcRect, INT32 srcStride, DWORD flags) {
  if (!params) return 0;
  std::memset(static_cast<void*>(params), 0, sizeof *params);
  if (!dstHeader || !srcHeader) return 0;
  const int srcType = QkGetPixelType(srcHeader), dstType = QkGetPixelType(dstHeader);
  if (!BitmapType(srcType) || !BitmapType(dstType)) return 0;
  RECT dstBounds, srcBounds;
  // Extents are checked even when rectangles are given, since the clips below need them as LONG.
  if (!SubpixelBounds(dstHeader, &dstBounds) || !SubpixelBounds(srcHeader, &srcBounds)) return 0;
  const RECT D = dstRect ? *dstRect : dstBounds, S0 = srcRect ? *srcRect : srcBounds;
  RECT S;
  // Only the source is clipped before the scale is taken; the destination keeps its full size, so
  // running over the edge of its bitmap does not change the scale. Without overlap IntersectRect
  // gives an empty rectangle, which Narrow rejects.
  IntersectRect(&S, &S0, &srcBounds);
  params->srcClip = S;
  if (Narrow(S) || Narrow(D)) return 0;
  // A source 200 pixels wide on a destination 100 wide gives 32768, two source pixels for each
  // destination pixel. The product needs up to 45 bits, which a double holds exactly.
  const double xScale = std::trunc(double(Width(S)) * 16384.0 / double(Width(D)));
  const double yScale = std::trunc(double(Height(S)) * 16384.0 / double(Height(D)));
  // The scales are divisors further down, so one truncated to 0 (a very strong enlargement) must
  // stop here.
  if (xScale < 1.0 || yScale < 1.0 || xScale > INT_MAX || yScale > INT_MAX) return 0;
  params->xScale = INT32(xScale);
  params->yScale = INT32(yScale);
  params->dstRect = D;
  IntersectRect(&params->dstClip, &D, &dstBounds);
  if (Narrow(params->dstClip)) return 0;

  // The source mapped onto the destination from D's corner, cut to the clip, mapped back.
  const auto limit = [](double v) { return LONG(std::max(double(INT_MIN), std::min(double(INT_MAX), std::trunc(v)))); };
  // Because the scale was truncated, this rectangle can reach a little past D; the intersection
  // with the clip removes the excess.
  const RECT P = {D.left, D.top, limit(double(D.left) + std::trunc(double(Width(S)) * 16384.0 / xScale)),
                  limit(double(D.top) + std::trunc(double(Height(S)) * 16384.0 / yScale))};
  RECT T;
  IntersectRect(&T, &P, &params->dstClip);
  // If D begins 25 pixels left of the bitmap and the scale is 32768, T.left - D.left is 409600 and
  // the source starts 819200 units, or 50 pixels, into S.
  const RECT U = {limit(S.left + std::trunc(double(T.left - D.left) * xScale / 16384.0)),
                  limit(S.top + std::trunc(double(T.top - D.top) * yScale / 16384.0)),
                  limit(S.left + std::trunc(double(T.right - D.left) * xScale / 16384.0)),
                  limit(S.top + std::trunc(double(T.bottom - D.top) * yScale / 16384.0))};
  // Truncation and clamping must not carry the mapped edges outside the clipped source.
  IntersectRect(&params->srcRect, &U, &S);

  BYTE* dBits = QkDibBitsOrPacked(dstHeader, dstBits);
  BYTE* sBits = QkDibBitsOrPacked(srcHeader, srcBits);
  const INT32 dStride = StrideOf(dstHeader, dstStride), sStride = StrideOf(srcHeader, srcStride);
  params->dstHeader = dstHeader;
  params->dstGamma = dstGamma;
  // Unlike the whole-pixel block, this one starts at the top image row of the whole bitmap, not of
  // the rectangle, and its row step leads down the picture.
  params->dstTopRow = ImageRow(dstHeader, dBits, dStride, 0);
  params->dstRowStep = -StepUp(dstHeader, dStride);
  params->dstPalette = Palette(dstHeader);
  params->srcHeader = srcHeader;
  params->srcGamma = srcGamma;
  params->srcTopRow = ImageRow(srcHeader, sBits, sStride, 0);
  params->srcRowStep = -StepUp(srcHeader, sStride);
  params->srcPalette = Palette(srcHeader);
  params->flags = flags;

  const auto step = [](LONG src, LONG dst) {
    // One pixel is taken off both sizes so that first and last pixels coincide: 5 pixels onto 3
    // gives 65536 * 16384 / 32768 = 32768. Below two destination pixels the step is 0, which also
    // avoids dividing by zero at exactly one pixel.
    return dst >= 2 * kOne ? INT32(std::trunc((double(src) - 16384.0) * 16384.0 / (double(dst) - 16384.0))) : 0;
  };
  params->xStep = step(Width(params->srcRect), Width(params->dstClip));
  params->yStep = step(Height(params->srcRect), Height(params->dstClip));
  // As in the whole-pixel block, the map comes last so that no later return leaves it behind.
  if (PaletteDestination(dstType) && QkDibCreateColorQuantizer(&params->quantizer, dstHeader) < 0) return 0;
  return 1;
}

QK_API void DibCleanupSubpixelParam(tQKDIBSUBPIXELPARAMS* params) {
  if (!params || !params->quantizer) return;
  qk::GlobalFreeLocked(params->quantizer);
  params->quantizer = nullptr;
}
