// QkDibCopy chooses one of five paths by the pixel types, the rectangles and the flags; QkDibSet
// fills a rectangle through the pixel exchange's writers.
#include "image/core/bitmap/qkdibcopy.h"

#include <atomic>
#include <climits>
#include <cmath>

#include "base/qkmemory.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/bitmap/qkquantize.h"
#include "image/core/exchange/qkxchg.h"

namespace {

// Holds the registered pointer itself, not a copy of the table, so the table must stay alive for
// as long as copies may run.
std::atomic<const qk::DibScalers*> g_scalers{nullptr};

bool LikeTypes(int a, int b) {
  const auto bgra = [](int t) { return t == QKPT_BGRA8 || t == QKPT_BGRA8DEEP; };
  return (bgra(a) && bgra(b)) || (a == QKPT_RGBAFLOAT && b == QKPT_RGBAFLOAT);
}

// Clamps instead of wrapping: a width of 131072 pixels in 1/16384 units is 2147483648, one more
// than a LONG can hold, and becomes 2147483647.
LONG Saturate(int64_t v) { return LONG(v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : v)); }

RECT Whole(const BITMAPINFOHEADER* h, int64_t unit) {
  return {0, 0, Saturate(h->biWidth * unit), Saturate(qk::DibRows(h) * unit)};
}

// OR-ing the edges lets one mask test all four: a low 14-bit part is left over if at least one
// edge lies between pixels.
bool HasFraction(const RECT& r) { return ((r.left | r.top | r.right | r.bottom) & 0x3FFF) != 0; }
// Division truncates toward zero, so 24576 (1.5 pixels) becomes 1 and -8192 becomes 0.
RECT ToWholePixels(const RECT& r) { return {r.left / 16384, r.top / 16384, r.right / 16384, r.bottom / 16384}; }

// One operand as the scalers take it: the top image row and the step to the row below.
struct ScaleSide {
  BYTE* topRow;
  INT32 rowStep;
  INT32 size[2];
};
// A positive height means the rows are stored bottom-up, so the top image row is the last in
// memory and the step is negative. With 3 rows and a stride of 16, topRow is b + 32 and rowStep is
// -16.
ScaleSide ScaleOperand(BITMAPINFOHEADER* h, const void* bits, INT32 stride) {
  BYTE* b = QkDibBitsOrPacked(h, bits);
  if (!stride) stride = INT32(qk::DibStride(h->biBitCount, h->biWidth));
  const int64_t rows = qk::DibRows(h);
  if (h->biHeight < 0) return {b, stride, {h->biWidth, INT32(rows)}};
  return {b + (rows - 1) * stride, -stride, {h->biWidth, INT32(rows)}};
}

// The sub-pixel conversion: prepare, convert, release. Always S_OK.
HRESULT SubpixelConvert(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT& d, INT32 dstStride,
                        BITMAPINFOHEADER* srcHeader, const void* srcBits, const RECT& s, INT32 srcStride, DWORD flags,
                        double dstGamma, double srcGamma) {
  tQKDIBSUBPIXELPARAMS block;
  // A failed preparation skips the conversion but still reaches the cleanup, and the caller sees
  // S_OK either way.
  if (DibPrepareSubpixelParam(&block, dstHeader, dstGamma, dstBits, &d, dstStride, srcHeader, srcGamma, srcBits, &s,
                              srcStride, flags))
    QkDibCopy_ConvertSubpixel(&block);
  DibCleanupSubpixelParam(&block);
  return S_OK;
}

}  // namespace

void qk::RegisterDibScalers(const DibScalers* scalers) { g_scalers.store(scalers); }

QK_API HRESULT QkDibCopy(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, INT32 dstStride,
                         BITMAPINFOHEADER* srcHeader, const void* srcBits, const RECT* srcRect, INT32 srcStride,
                         DWORD flags, double dstGamma, double srcGamma) {
  if (!dstHeader || !srcHeader) return E_INVALIDARG;
  const int srcType = QkGetPixelType(srcHeader), dstType = QkGetPixelType(dstHeader);
  const bool subpixel = (flags & QKDIBCOPY_SUBPIXEL) != 0, hq = (flags & 0xF) >= 3;
  const int64_t unit = subpixel ? 16384 : 1;
  RECT d = dstRect ? *dstRect : Whole(dstHeader, unit), s = srcRect ? *srcRect : Whole(srcHeader, unit);
  const bool like = LikeTypes(srcType, dstType);
  // Loaded once, so the whole call works with one table even if another is registered meanwhile.
  // It stays null for unlike types, so a non-null value below also means that the types match.
  const qk::DibScalers* scalers = like ? g_scalers.load() : nullptr;
  const bool bicubic = (flags & QKDIBCOPY_BICUBIC) != 0;
  // Captures d and s by reference: a call after the reduction to whole pixels passes the reduced
  // rectangles, which is what the whole-pixel scalers expect.
  const auto scale = [&](QKDIBSCALEPROC proc) {
    const ScaleSide ds = ScaleOperand(dstHeader, dstBits, dstStride), ss = ScaleOperand(srcHeader, srcBits, srcStride);
    const INT32 bytes = QkGetPixelBitsPerChannel(srcType, nullptr) / 8;
    return proc(ds.topRow, ds.size, ds.rowStep, &d, ss.topRow, ss.size, ss.rowStep, &s, bytes,
                (flags & QKDIBCOPY_REDUCE) ? 1 : 0, (flags & QKDIBCOPY_LAST) ? 1 : 0);
  };

  if (subpixel) {
    // Sub-pixel placement needs both a high-quality preset and a real fraction. Otherwise the
    // rectangles drop to whole pixels and continue on the ordinary path.
    if (hq && (HasFraction(d) || HasFraction(s))) {
      if (scalers) return scale(bicubic ? scalers->bicubicSubPixel : scalers->bilinearSubPixel);
      // Without the scalers a float pair blends its border pixels in the 16-bit kind.
      const DWORD f = like && srcType == QKPT_RGBAFLOAT ? flags | QKXCHG_FORCE16 : flags;
      return SubpixelConvert(dstHeader, dstBits, d, dstStride, srcHeader, srcBits, s, srcStride, f, dstGamma, srcGamma);
    }
    d = ToWholePixels(d);
    s = ToWholePixels(s);
  }
  // The extents are compared in 64 bits because right - left can overflow a LONG for extreme
  // rectangles.
  const bool sizesDiffer = int64_t(s.right) - s.left != int64_t(d.right) - d.left ||
                           int64_t(s.bottom) - s.top != int64_t(d.bottom) - d.top;
  if (sizesDiffer && hq && scalers) return scale(bicubic ? scalers->bicubic : scalers->bilinear);

  tQKDIBGENERICPARAMS block;
  // This value is what the caller gets when the preparation below returns false.
  HRESULT hr = QK_E_UNSUPPORTEDMEDIATYPE;
  if (DibPrepareGenericParam(&block, dstHeader, dstGamma, dstBits, &d, dstStride, srcHeader, srcGamma, srcBits, &s,
                             srcStride, flags))
    hr = (flags & QKDIBCOPY_SOFT_MASK) ? QkDibCopy_ConvertFeathered(&block) : QkDibCopy_ConvertFormat(&block);
  DibCleanupGenericParam(&block);
  return hr;
}

namespace {
// A channel of 0..1 scaled and truncated, keeping the low bits (no range check).
DWORD Truncated(float v, double scale) {
  const double t = std::trunc(double(v) * scale);
  // Written as a negated comparison so that NaN fails it too; converting NaN or a value beyond 64
  // bits to an integer would be undefined.
  if (!(std::fabs(t) < 9.0e18)) return 0;
  return DWORD(int64_t(t));
}
}  // namespace

QK_API HRESULT QkDibSet(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride, float red, float green,
                        float blue, float alpha, DWORD flags) {
  if (!header) return E_INVALIDARG;
  const int type = QkGetPixelType(header);
  if (!qk::IsBitmapPixelType(type)) return E_NOTIMPL;
  BYTE* b = QkDibBitsOrPacked(header, bits);
  if (!stride) stride = INT32(qk::DibStride(header->biBitCount, header->biWidth));
  const RECT bounds = {0, 0, header->biWidth, LONG(qk::DibRows(header))};
  RECT r = bounds;
  if (rect) {
    RECT given = *rect;
    if (flags & QKDIBCOPY_SUBPIXEL) given = ToWholePixels(given);
    // IntersectRect empties r when nothing overlaps, so a rectangle outside the bitmap ends at the
    // size check below, before a quantizer is allocated.
    IntersectRect(&r, &given, &bounds);
  }
  const LONG width = r.right - r.left, height = r.bottom - r.top;
  if (width < 1 || height < 1) return S_OK;
  BYTE* inverse = nullptr;
  if (type == QKPT_PAL4 || type == QKPT_PAL8) {
    const HRESULT hr = QkDibCreateColorQuantizer(&inverse, header);
    if (hr != S_OK) return hr;
  }
  const int bpp = QkGetPixelBitsPerChannel(type, nullptr);
  // Offset of the left edge in bits, since pixels may be smaller than a byte: at 4 bits per pixel,
  // left = 3 gives bit 12, which is byte 1, bit 4.
  const int64_t bit = int64_t(bpp) * r.left;

  tQKDIBXCHGPARAMS x;
  QkXCHGParams_Init(&x);
  QkXCHGGetFunctionPointers(DWORD(type), DWORD(type), flags & ~QKDIBCOPY_SUBPIXEL, &x, nullptr, 0, 0);
  x.pInverseColors = inverse;
  const float ch[4] = {blue, green, red, alpha};
  // All four pixel slots get the same colour because pfnWrite4 writes four pixels at a time. The
  // slots are filled once, before the first row.
  for (int i = 0; i < 4; ++i) {
    if (x.nPixelKind == QKXCHG_KIND_8BIT) {
      tQKXCHGPIXEL8& p = x.aPixel.p8[i];
      p.b = BYTE(Truncated(ch[0], 255.0));
      p.g = BYTE(Truncated(ch[1], 255.0));
      p.r = BYTE(Truncated(ch[2], 255.0));
      p.a = BYTE(Truncated(ch[3], 255.0));
    } else if (x.nPixelKind == QKXCHG_KIND_16BIT) {
      x.aPixel.p16[i] = {WORD(Truncated(ch[0], 65535.0)), WORD(Truncated(ch[1], 65535.0)),
                         WORD(Truncated(ch[2], 65535.0)), WORD(Truncated(ch[3], 65535.0))};
    } else {
      x.aPixel.pf[i] = {ch[0], ch[1], ch[2], ch[3]};
    }
  }
  // Rows in image order from the top; the address of image row y follows the header's row order.
  const int64_t rows = qk::DibRows(header);
  for (LONG y = r.top; y < r.bottom; ++y) {
    // In a bottom-up bitmap of 10 rows, image row 0 is memory row 9.
    const int64_t memRow = header->biHeight < 0 ? y : rows - 1 - y;
    x.pDst = b + memRow * stride + bit / 8;
    x.nDstBit = DWORD(bit % 8);
    // The loops don't move pDst or nDstBit and rely on the writers to advance them. A width of 10
    // takes two calls of four pixels and two single ones.
    for (LONG i = 0; i < width / 4; ++i) x.pfnWrite4(&x);
    for (LONG i = 0; i < width % 4; ++i) x.pfnWrite(&x);
  }
  QkXCHGParams_Cleanup(&x);
  if (inverse) qk::GlobalFreeLocked(inverse);
  return S_OK;
}
