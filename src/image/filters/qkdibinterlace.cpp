// Field operations: the line-interpolating interlaced copy and the field merges.
#include "image/filters/qkdibinterlace.h"

#include <cstring>

#include "base/qkmemory.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibparams.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/bitmap/qkquantize.h"
#include "image/core/bitmap/qkrowteam.h"
#include "image/core/exchange/qkxchg.h"

namespace {

int64_t IlWidth(const RECT& r) { return int64_t(r.right) - r.left; }
int64_t IlHeight(const RECT& r) { return int64_t(r.bottom) - r.top; }

// The rectangle of an operand in whole pixels: the given one or the whole bitmap; sub-pixel
// coordinates are truncated toward zero.
RECT IlRect(const BITMAPINFOHEADER* header, const RECT* rect, bool subpixel) {
  if (!rect) return {0, 0, header->biWidth, LONG(qk::DibRows(header))};
  if (!subpixel) return *rect;
  return {rect->left / 16384, rect->top / 16384, rect->right / 16384, rect->bottom / 16384};
}

BYTE* IlAt(const BYTE* p, int64_t offset) {
  return reinterpret_cast<BYTE*>(reinterpret_cast<uintptr_t>(p) + uintptr_t(offset));
}

// Replaces the four working pixels of a by the means of a's and b's.
void IlAverage(tQKDIBXCHGPARAMS& a, const tQKDIBXCHGPARAMS& b, int count) {
  for (int i = 0; i < count; ++i) {
    if (a.nPixelKind == QKXCHG_KIND_8BIT) {
      tQKXCHGPIXEL8& p = a.aPixel.p8[i];
      const tQKXCHGPIXEL8& q = b.aPixel.p8[i];
      p.b = BYTE((p.b + q.b) >> 1);
      p.g = BYTE((p.g + q.g) >> 1);
      p.r = BYTE((p.r + q.r) >> 1);
      p.a = BYTE((p.a + q.a) >> 1);
    } else if (a.nPixelKind == QKXCHG_KIND_16BIT) {
      tQKPIXEL64& p = a.aPixel.p16[i];
      const tQKPIXEL64& q = b.aPixel.p16[i];
      p.b = WORD((p.b + q.b) >> 1);
      p.g = WORD((p.g + q.g) >> 1);
      p.r = WORD((p.r + q.r) >> 1);
      p.a = WORD((p.a + q.a) >> 1);
    } else {
      tQKPIXEL128& p = a.aPixel.pf[i];
      const tQKPIXEL128& q = b.aPixel.pf[i];
      p.b = (p.b + q.b) * 0.5f;
      p.g = (p.g + q.g) * 0.5f;
      p.r = (p.r + q.r) * 0.5f;
      p.a = (p.a + q.a) * 0.5f;
    }
  }
}

// The rows of a prepared copy. Row y counts from the rectangle's first row in memory (its bottom
// image row); each thread walks its rows with copies of the exchange record of its own. Small
// copies stay on the calling thread: starting a team would cost more than their rows.
void IlRows(const tQKDIBGENERICPARAMS& p, const tQKDIBXCHGPARAMS& x, DWORD mode) {
  const int64_t height = p.dstHeight, groups = p.dstWidth / 4, singles = p.dstWidth % 4;
  const bool team = height > 1 && height * p.dstWidth >= 65536;
  qk::rowteam::Each(height, team, [&](int64_t y) {
    tQKDIBXCHGPARAMS a = x, b = x;
    const int64_t imageRow = int64_t(p.srcRect.bottom) - 1 - y;
    a.pDst = IlAt(p.dstFirst, y * p.dstStride);
    a.nDstBit = DWORD(p.dstBitOffset);
    if (DWORD((imageRow + 1) % 2) == mode) {
      a.pSrc = IlAt(p.srcFirst, y * p.srcStride);
      a.nSrcBit = DWORD(p.srcBitOffset);
      for (int64_t i = 0; i < groups; ++i) {
        a.pfnRead4(&a);
        a.pfnWrite4(&a);
      }
      for (int64_t i = 0; i < singles; ++i) {
        a.pfnRead(&a);
        a.pfnWrite(&a);
      }
      return;
    }
    const int64_t rowA = y > 0 ? y - 1 : (height > 1 ? 1 : 0);
    const int64_t rowB = y + 1 < height ? y + 1 : (y > 0 ? y - 1 : y);
    a.pSrc = IlAt(p.srcFirst, rowA * p.srcStride);
    b.pSrc = IlAt(p.srcFirst, rowB * p.srcStride);
    a.nSrcBit = b.nSrcBit = DWORD(p.srcBitOffset);
    for (int64_t i = 0; i < groups; ++i) {
      a.pfnRead4(&a);
      b.pfnRead4(&b);
      IlAverage(a, b, 4);
      a.pfnWrite4(&a);
    }
    for (int64_t i = 0; i < singles; ++i) {
      a.pfnRead(&a);
      b.pfnRead(&b);
      IlAverage(a, b, 1);
      a.pfnWrite(&a);
    }
  });
}

// Bits per pixel of a header's type; 0 for a header that is no bitmap type.
int IlBits(const BITMAPINFOHEADER* header) { return QkGetPixelBitsPerChannel(QkGetPixelType(header), nullptr); }

// The common checks of the merges: E_NOTIMPL unless both are bitmaps of one size and pixel size.
HRESULT IlMergeCheck(const BITMAPINFOHEADER* dst, const BITMAPINFOHEADER* src, int* bits) {
  if (!dst || !src) return E_POINTER;
  *bits = IlBits(dst);
  if (!*bits || IlBits(src) != *bits || dst->biWidth != src->biWidth || dst->biHeight != src->biHeight ||
      dst->biWidth < 0)
    return E_NOTIMPL;
  return S_OK;
}

INT32 IlStride(const BITMAPINFOHEADER* h, INT32 stride) {
  return stride ? stride : INT32(qk::DibStride(h->biBitCount, h->biWidth));
}

}  // namespace

QK_API HRESULT QkDibCopyInterlace(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, INT32 dstStride,
                                  BITMAPINFOHEADER* srcHeader, const void* srcBits, const RECT* srcRect,
                                  INT32 srcStride, DWORD mode, DWORD flags) {
  if (!dstHeader || !srcHeader) return E_POINTER;
  const bool subpixel = (flags & QKDIBINTERLACE_SUBPIXELRECTS) != 0;
  const RECT s = IlRect(srcHeader, srcRect, subpixel), d = IlRect(dstHeader, dstRect, subpixel);
  const int srcType = QkGetPixelType(srcHeader), dstType = QkGetPixelType(dstHeader);
  if (!qk::IsBitmapPixelType(srcType)) return E_NOTIMPL;
  if (IlWidth(s) < 1 || IlHeight(s) < 1) return S_OK;
  if (!qk::IsBitmapPixelType(dstType)) return E_NOTIMPL;
  if (IlWidth(d) < 1 || IlHeight(d) < 1) return S_OK;

  const DWORD xflags = flags & ~QKDIBINTERLACE_SUBPIXELRECTS;
  tQKDIBGENERICPARAMS p;
  if (!DibPrepareGenericParam(&p, dstHeader, 0.0, dstBits, &d, dstStride, srcHeader, 0.0, srcBits, &s, srcStride,
                              xflags)) {
    // Nothing left after clipping, or a palette destination whose quantizer could not be made.
    if (dstType == QKPT_PAL4 || dstType == QKPT_PAL8) {
      BYTE* map = nullptr;
      const HRESULT hr = QkDibCreateColorQuantizer(&map, dstHeader);
      if (FAILED(hr)) return hr;
      qk::GlobalFreeLocked(map);
    }
    return S_OK;
  }
  HRESULT hr = S_OK;
  if (IlWidth(s) != IlWidth(d) || IlHeight(s) != IlHeight(d) || p.scaled) {
    hr = E_NOTIMPL;
  } else {
    tQKDIBXCHGPARAMS x;
    QkXCHGParams_Init(&x);
    hr = QkXCHGGetFunctionPointers(DWORD(dstType), DWORD(srcType), xflags, &x, nullptr, 0.0, 0.0);
    if (hr == S_OK) {
      qk::xchg::SetSourceColors(&x, p.srcPalette, p.srcHeader);
      x.pDstColors = p.dstPalette;
      x.pInverseColors = p.quantizer;
      IlRows(p, x, mode);
    }
    QkXCHGParams_Cleanup(&x);
  }
  DibCleanupGenericParam(&p);
  return hr;
}

QK_API HRESULT QkDibMergeFields(BITMAPINFOHEADER* dstHeader, void* dstBits, INT32 dstStride,
                                BITMAPINFOHEADER* srcHeader, const void* srcBits, INT32 srcStride, DWORD field) {
  int bits;
  const HRESULT hr = IlMergeCheck(dstHeader, srcHeader, &bits);
  if (hr != S_OK) return hr;
  const int64_t rows = qk::DibRows(dstHeader);
  // Whole bytes: the last pixel of a row of sub-byte pixels is carried with its byte.
  const size_t rowBytes = size_t((int64_t(dstHeader->biWidth) * bits + 7) / 8);
  BYTE* dBits = QkDibBitsOrPacked(dstHeader, dstBits);
  BYTE* sBits = QkDibBitsOrPacked(srcHeader, srcBits);
  dstStride = IlStride(dstHeader, dstStride);
  srcStride = IlStride(srcHeader, srcStride);
  // Positions counted as in a bottom-up bitmap: position m is image row rows - 1 - m.
  const int64_t start = field == DWORD(rows % 2 == 0 ? 1 : 0) ? 1 : 0;
  for (int64_t m = start; m < rows; m += 2) {
    const int64_t y = rows - 1 - m;
    std::memcpy(qk::DibRow(dstHeader, dBits, dstStride, y), qk::DibRow(srcHeader, sBits, srcStride, y), rowBytes);
  }
  return S_OK;
}

QK_API HRESULT QkDibMergeFieldsRotated(BITMAPINFOHEADER* dstHeader, void* dstBits, INT32 dstStride,
                                       BITMAPINFOHEADER* srcHeader, const void* srcBits, INT32 srcStride,
                                       DWORD field) {
  int bits;
  const HRESULT hr = IlMergeCheck(dstHeader, srcHeader, &bits);
  if (hr != S_OK) return hr;
  if (bits != 32 && bits != 128) return E_NOTIMPL;
  const size_t unit = size_t(bits / 8);
  const int64_t rows = qk::DibRows(dstHeader), width = dstHeader->biWidth;
  BYTE* dBits = QkDibBitsOrPacked(dstHeader, dstBits);
  BYTE* sBits = QkDibBitsOrPacked(srcHeader, srcBits);
  dstStride = IlStride(dstHeader, dstStride);
  srcStride = IlStride(srcHeader, srcStride);
  const int64_t start = field == DWORD(width % 2 == 0 ? 1 : 0) ? 1 : 0;
  for (int64_t y = 0; y < rows; ++y) {
    BYTE* to = qk::DibRow(dstHeader, dBits, dstStride, y);
    const BYTE* from = qk::DibRow(srcHeader, sBits, srcStride, y);
    for (int64_t c = start; c < width; c += 2) std::memcpy(to + c * unit, from + c * unit, unit);
  }
  return S_OK;
}
