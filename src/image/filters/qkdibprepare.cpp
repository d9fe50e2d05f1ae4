// Operand preparation, the unscaled copy and fill, and the plug-in record.
//
// Addresses are formed in 64 bits from the caller's pointers as integers, so that no offset is
// ever applied to a null bits pointer and no row product wraps.
#include "image/filters/qkdibprepare.h"

#include <algorithm>
#include <cstring>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibparams.h"
#include "image/core/bitmap/qkpixeltype.h"

namespace {

// Reduces the operands of an image operation to a size and first-pixel addresses, from which pixel
// loops step by the stride. PreparePair does the work for both pair front ends, which check and
// zero the outputs before calling it; QkDibPrepareSet is the one-operand counterpart, and the copy
// and the fill loop over these results. DibPreparePluginParam handles header operands instead:
// QkDibPrepareRects clips them, and the record it fills holds pointers into itself. Widths and
// heights are taken in 64 bits, so rectangles with extreme edges do not wrap.
int64_t PrepWidth(const RECT& r) { return int64_t(r.right) - r.left; }
int64_t PrepHeight(const RECT& r) { return int64_t(r.bottom) - r.top; }
bool PrepEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// The intersection; (0, 0, 0, 0) when the rectangles do not overlap.
RECT PrepIntersect(const RECT& a, const RECT& b) {
  const RECT r = {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                  std::min(a.bottom, b.bottom)};
  // Rectangles that merely touch count as empty too, since right and bottom are exclusive: 0..4
  // against 4..8 gives left 4 and right 4.
  return PrepEmpty(r) ? RECT{0, 0, 0, 0} : r;
}

BYTE* PrepAddress(const void* bits, int64_t offset) {
  // The conversion to uintptr_t is modular, so adding a negative offset (a negative stride or
  // coordinate) moves the address backwards.
  return reinterpret_cast<BYTE*>(reinterpret_cast<uintptr_t>(bits) + uintptr_t(offset));
}
// Pixel (x, y) of a raw operand.
BYTE* PrepPixel(const void* bits, INT32 stride, LONG x, LONG y, INT32 bytesPerPixel) {
  // Both coordinates are widened before multiplying; a 32-bit product could overflow for a large
  // bitmap.
  return PrepAddress(bits, int64_t(y) * stride + int64_t(x) * bytesPerPixel);
}

// The common course of QkDibPrepareCopy and QkDibPrepareTransform once the outputs are checked
// and zeroed. The source rectangle's top-left corner corresponds to the destination rectangle's;
// the clipped source, carried over by that correspondence, must cover the clipped destination.
HRESULT PreparePair(DWORD* width, DWORD* height, const BYTE** srcFirst, BYTE** dstFirst, void* dstBits,
                    const RECT* dstBounds, INT32 dstStride, const RECT* dstRect, const void* srcBits,
                    const RECT* srcBounds, INT32 srcStride, const RECT* srcRect, INT32 bytesPerPixel,
                    RECT* srcRegion, RECT* dstRegion) {
  if (!dstBounds || !srcBounds) return E_POINTER;
  if (bytesPerPixel < 1) return E_INVALIDARG;
  const RECT D = dstRect ? *dstRect : *dstBounds, S = srcRect ? *srcRect : *srcBounds;
  // The sizes compared are those requested, before clipping, because dx and dy below only describe
  // a plain shift between rectangles of equal size.
  if (PrepWidth(D) != PrepWidth(S) || PrepHeight(D) != PrepHeight(S)) return E_INVALIDARG;
  const RECT dClip = PrepIntersect(D, *dstBounds), sClip = PrepIntersect(S, *srcBounds);
  // This comes before the coverage test, so a source clipped to nothing is success with the zeroed
  // outputs, even when destination pixels remain.
  if (PrepEmpty(sClip) || PrepEmpty(dClip)) return S_OK;

  // sClip lies inside S, so the carried rectangle lies inside D and fits 32 bits.
  const int64_t dx = int64_t(D.left) - S.left, dy = int64_t(D.top) - S.top;
  // For D = 10..20 and S = 0..10 across, dx is 10. Source bounds of 0..8 clip S to 0..8, which is
  // carried to 10..18; if the destination keeps all of 10..20, only 8 of its 10 columns are
  // covered and the call fails.
  const RECT carried = {LONG(sClip.left + dx), LONG(sClip.top + dy), LONG(sClip.right + dx), LONG(sClip.bottom + dy)};
  const RECT covered = PrepIntersect(carried, dClip);
  // The covered part lies within dClip, so equal width and height mean the two rectangles are the
  // same.
  if (PrepWidth(covered) != PrepWidth(dClip) || PrepHeight(covered) != PrepHeight(dClip)) return E_INVALIDARG;
  // The source region is derived from dClip rather than sClip, as the source may have valid pixels
  // whose counterparts the destination bounds cut off. The coverage test has shown that it stays
  // inside the source bounds.
  const RECT sReg = {LONG(dClip.left - dx), LONG(dClip.top - dy), LONG(dClip.right - dx), LONG(dClip.bottom - dy)};

  *width = DWORD(PrepWidth(dClip));
  *height = DWORD(PrepHeight(dClip));
  *srcFirst = PrepPixel(srcBits, srcStride, sReg.left, sReg.top, bytesPerPixel);
  *dstFirst = PrepPixel(dstBits, dstStride, dClip.left, dClip.top, bytesPerPixel);
  if (srcRegion) *srcRegion = sReg;
  if (dstRegion) *dstRegion = dClip;
  return S_OK;
}

// Bytes 0..255 of a colour component nominally 0..1: v * 255 clamped, truncated toward zero.
BYTE PrepComponentByte(double v) {
  const double t = v * 255.0;
  // Written as a negated comparison so that NaN also ends up here; converting NaN to BYTE would be
  // undefined. In range, 0.5 gives 127.5 and is stored as 127.
  if (!(t > 0.0)) return 0;
  return t >= 255.0 ? 255 : BYTE(t);
}

// The first byte of a header operand's rectangle: its first row in memory (the bottom image row
// of a bottom-up bitmap, the top one of a top-down bitmap), the rest following at +stride.
void PluginOperand(tQKDIBPLUGINOPERAND& op, BITMAPINFOHEADER* header, void* bits, INT32 stride, const RECT* clip,
                   int bitsPerPixel) {
  // In a bottom-up image of height 100, a clip of rows 10..30 starts at memory row 100 - 30 = 70,
  // which holds image row 29. A negative biHeight marks a top-down image, where memory and image
  // rows agree.
  const int64_t row = header->biHeight < 0 ? int64_t(clip->top) : int64_t(header->biHeight) - clip->bottom;
  const int64_t bit = int64_t(bitsPerPixel) * clip->left;
  op.header = header;
  op.bits = static_cast<BYTE*>(bits);
  op.first = PrepAddress(bits, row * stride + bit / 8);
  op.bitOffset = INT32(bit % 8);
  // Only the pointer is kept, so the rectangle must live as long as the operand. The caller passes
  // the record's own clips; a bytewise copy of the record still points into the one it was copied
  // from.
  op.rect = clip;
  op.width = INT32(PrepWidth(*clip));
  op.height = INT32(PrepHeight(*clip));
  // A negative stride is stored modulo 2^32, so a reader must turn it back into a signed 32-bit
  // value before widening it.
  op.stride = DWORD(stride);
}

}  // namespace

QK_API HRESULT QkDibPrepareCopy(DWORD* width, DWORD* height, const BYTE** srcFirst, BYTE** dstFirst, void* dstBits,
                                const RECT* dstBounds, INT32 dstStride, const RECT* dstRect, const void* srcBits,
                                const RECT* srcBounds, INT32 srcStride, const RECT* srcRect, INT32 bytesPerPixel) {
  // Nothing is written until every output pointer is known to be non-null, so this failure leaves
  // the caller's variables untouched.
  if (!width || !height || !srcFirst || !dstFirst) return E_POINTER;
  *width = *height = 0;
  *srcFirst = nullptr;
  *dstFirst = nullptr;
  return PreparePair(width, height, srcFirst, dstFirst, dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds,
                     srcStride, srcRect, bytesPerPixel, nullptr, nullptr);
}

QK_API HRESULT QkDibPrepareTransform(RECT* srcRegion, DWORD* width, DWORD* height, const BYTE** srcFirst,
                                     BYTE** dstFirst, void* dstBits, const RECT* dstBounds, INT32 dstStride,
                                     const RECT* dstRect, const void* srcBits, const RECT* srcBounds,
                                     INT32 srcStride, const RECT* srcRect, INT32 bytesPerPixel, RECT* dstClip) {
  if (!srcRegion || !width || !height || !srcFirst || !dstFirst) return E_POINTER;
  *width = *height = 0;
  *srcFirst = nullptr;
  *dstFirst = nullptr;
  return PreparePair(width, height, srcFirst, dstFirst, dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds,
                     srcStride, srcRect, bytesPerPixel, srcRegion, dstClip);
}

QK_API HRESULT QkDibPrepareSet(DWORD* width, DWORD* height, BYTE** first, void* bits, const RECT* bounds,
                               INT32 stride, const RECT* rect, INT32 bytesPerPixel) {
  if (!width || !height || !first) return E_POINTER;
  *width = *height = 0;
  *first = nullptr;
  if (!bounds) return E_POINTER;
  if (bytesPerPixel < 1) return E_INVALIDARG;
  const RECT clip = PrepIntersect(rect ? *rect : *bounds, *bounds);
  if (PrepEmpty(clip)) return S_OK;
  *width = DWORD(PrepWidth(clip));
  *height = DWORD(PrepHeight(clip));
  *first = PrepPixel(bits, stride, clip.left, clip.top, bytesPerPixel);
  return S_OK;
}

QK_API HRESULT DibPreparePluginParam(tQKDIBPLUGINPARAMS* params, BITMAPINFOHEADER* dstHeader, void* dstBits,
                                     const RECT* dstRect, INT32 dstStride, BITMAPINFOHEADER* srcHeader,
                                     void* srcBits, const RECT* srcRect, INT32 srcStride, DWORD option,
                                     DWORD* isFloat, DWORD* empty) {
  if (!params || !dstHeader || !srcHeader) return E_POINTER;
  // Both flags are set before the type check, so they are defined after E_INVALIDARG but not after
  // E_POINTER.
  if (isFloat) *isFloat = 0;
  if (empty) *empty = 0;
  std::memset(static_cast<void*>(params), 0, sizeof *params);
  const int type = QkGetPixelType(dstHeader);
  if (QkGetPixelType(srcHeader) != type) return E_INVALIDARG;
  if (type == QKPT_RGBAFLOAT) {
    if (isFloat) *isFloat = 1;
  } else if (type != QKPT_BGRA8 && type != QKPT_BGRA8DEEP) {
    return E_INVALIDARG;
  }
  if (!dstStride) dstStride = INT32(qk::DibStride(dstHeader->biBitCount, dstHeader->biWidth));
  if (!srcStride) srcStride = INT32(qk::DibStride(srcHeader->biBitCount, srcHeader->biWidth));
  // The clips are written straight into the record, because the operands filled in below point at
  // that storage.
  QkDibPrepareRects(dstHeader, &params->dstClip, dstRect, srcHeader, &params->srcClip, srcRect, &params->srcInset);
  const RECT &d = params->dstClip, &s = params->srcClip;
  // Tested before the sizes are compared, so one empty side is enough for S_OK. The operands then
  // stay zero, with null headers and addresses.
  if (PrepWidth(s) < 1 || PrepHeight(s) < 1 || PrepWidth(d) < 1 || PrepHeight(d) < 1) {
    if (empty) *empty = 1;
    return S_OK;
  }
  if (PrepWidth(s) != PrepWidth(d) || PrepHeight(s) != PrepHeight(d)) {
    // The inset is carried over the clearing, so the caller still gets it when the sizes differ
    // while the rest of the record reads as zero.
    const RECT inset = params->srcInset;
    std::memset(static_cast<void*>(params), 0, sizeof *params);
    params->srcInset = inset;
    return E_INVALIDARG;
  }
  const int bpp = QkGetPixelBitsPerChannel(type, nullptr);
  PluginOperand(params->dst, dstHeader, dstBits, dstStride, &params->dstClip, bpp);
  PluginOperand(params->src, srcHeader, srcBits, srcStride, &params->srcClip, bpp);
  params->option = option;
  return S_OK;
}

QK_API HRESULT QkDibCopyUnscaled(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                 const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                 INT32 bytesPerPixel) {
  DWORD width, height;
  const BYTE* src;
  BYTE* dst;
  const HRESULT hr = QkDibPrepareCopy(&width, &height, &src, &dst, dstBits, dstBounds, dstStride, dstRect, srcBits,
                                      srcBounds, srcStride, srcRect, bytesPerPixel);
  // An empty clip is not a failure: it arrives with height 0 and the loop below does not run.
  if (FAILED(hr)) return hr;
  const size_t rowBytes = size_t(width) * size_t(bytesPerPixel);
  for (DWORD y = 0; y < height; ++y) {
    std::memcpy(dst, src, rowBytes);
    // Stepping through PrepAddress allows negative strides, and the address formed after the last
    // row is never dereferenced.
    dst = PrepAddress(dst, dstStride);
    src = PrepAddress(src, srcStride);
  }
  return hr;
}

QK_API HRESULT QkDibSetUnscaled(void* bits, const RECT* bounds, INT32 stride, const RECT* rect,
                                INT32 bytesPerPixel, double red, double green, double blue, double alpha) {
  if (!bounds) return E_POINTER;
  if (bytesPerPixel != 4 && bytesPerPixel != 16) return E_NOTIMPL;
  DWORD width, height;
  BYTE* row;
  const HRESULT hr = QkDibPrepareSet(&width, &height, &row, bits, bounds, stride, rect, bytesPerPixel);
  if (FAILED(hr) || !height) return hr;
  BYTE pixel[16];
  if (bytesPerPixel == 4) {
    const BYTE b[4] = {PrepComponentByte(blue), PrepComponentByte(green), PrepComponentByte(red),
                       PrepComponentByte(alpha)};
    std::memcpy(pixel, b, 4);
  } else {
    const float f[4] = {float(blue), float(green), float(red), float(alpha)};
    std::memcpy(pixel, f, 16);
  }
  for (DWORD y = 0; y < height; ++y) {
    BYTE* p = row;
    // Copying bytes rather than assigning floats puts no alignment demand on the caller's rows.
    for (DWORD x = 0; x < width; ++x, p += bytesPerPixel) std::memcpy(p, pixel, size_t(bytesPerPixel));
    row = PrepAddress(row, stride);
  }
  return S_OK;
}

QK_API HRESULT QkDibChannelLine() { return E_NOTIMPL; }
QK_API HRESULT QkDibLine() { return E_NOTIMPL; }
