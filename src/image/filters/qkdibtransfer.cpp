// Linearisation and re-encoding of float bitmaps, gamma tables and gamma correction.
#include "image/filters/qkdibtransfer.h"

#include <cmath>

#include "image/core/bitmap/qkdibparams.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/exchange/qkxchg.h"
#include "image/filters/qkdiblut.h"

namespace {

// The test keeps a gamma of 0 from turning into an infinite exponent and selects 1 instead. A
// gamma of 2 gives 0.5.
double TransferExponent(double gamma) { return gamma == 0.0 ? 1.0 : 1.0 / gamma; }

// f(i x (1 / 255), exponent) for the 256 byte values, rounded to single precision.
void TransferTable(float* table, QKTRANSFERFUNC f, double exponent) {
  for (int i = 0; i < 256; ++i) table[i] = float(f(i * 0.00392156862745098, exponent));
}

// Index of a float in the 256-entry table: trunc(v x 255) in single precision, kept in 0..255.
int TransferIndex(float v) {
  const float t = v * 255.0f;
  // The negated test also catches NaN, which fails every ordered comparison, and sends it to entry
  // 0 with the negatives. The upper end is tested before the cast because converting a float
  // beyond the int range is undefined. An input of 0.5 becomes 127.5 and picks entry 127.
  if (!(t >= 0.0f)) return 0;
  return t >= 255.0f ? 255 : int(t);
}

// trunc(pow(i / max, e) x max) kept in 0..max (NaN: 0).
template <class T>
void GammaTable(T* table, int entries, double e) {
  const double max = entries - 1;
  for (int i = 0; i < entries; ++i) {
    const double v = std::trunc(std::pow(i / max, e) * max);
    // Both ends are tested before the cast, so no value outside the range of T is converted. With
    // a negative e, pow(0, e) is infinite and entry 0 becomes max.
    table[i] = v >= max ? T(max) : (v > 0.0 ? T(v) : T(0));
  }
}

// A float channel as a 16-bit level: 0 below 0 (and for NaN), 65535 above 1, else rounded.
unsigned GammaLevel16(float v) {
  if (!(v > 0.0f)) return 0;
  if (v > 1.0f) return 65535;
  // Adding a half makes the cast round: 0.5 gives 32767.5 + 0.5, level 32768. With the two tests
  // above, the result stays within 0..65535, so QkDibGammaCorrect can index the word table with it
  // directly.
  return unsigned(v * 65535.0f + 0.5f);
}

}  // namespace

QK_API HRESULT QkDibLinearize_QKRGBAFLOAT_From_RGBA(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect,
                                                    INT32 dstStride, BITMAPINFOHEADER* srcHeader,
                                                    const void* srcBits, const RECT* srcRect, INT32 srcStride,
                                                    INT32 kind, double gamma) {
  if (kind < 0 || kind >= QKTRANSFER_KINDS) return E_INVALIDARG;
  float table[256];
  // Row 0 of the function table serves decoding; the in-place function below takes row 1 for
  // encoding. kind indexes the row directly, so its range check has to come first.
  TransferTable(table, qk::kTransferFunctions[0][kind], TransferExponent(gamma));

  tQKDIBGENERICPARAMS p;
  if (!DibPrepareGenericParam(&p, dstHeader, 0.0, dstBits, dstRect, dstStride, srcHeader, 0.0, srcBits, srcRect,
                              srcStride, 0)) {
    // The parameters are cleaned up on every path from here on, also when preparing them returned
    // false.
    DibCleanupGenericParam(&p);
    return S_OK;
  }
  const int srcType = QkGetPixelType(srcHeader), dstType = QkGetPixelType(dstHeader);
  HRESULT hr = S_OK;
  // The loop below walks both bitmaps with the source's width and height, so a smaller destination
  // rectangle would be overrun if the sizes were allowed to differ.
  if ((srcType != QKPT_BGRA8 && srcType != QKPT_BGRA8DEEP) || dstType != QKPT_RGBAFLOAT ||
      p.srcWidth != p.dstWidth || p.srcHeight != p.dstHeight) {
    hr = E_INVALIDARG;
  } else {
    const size_t channels = size_t(p.srcWidth) * 4;
    for (int r = 0; r < p.srcHeight; ++r) {
      const BYTE* s = p.srcFirst + int64_t(r) * p.srcStride;
      float* d = reinterpret_cast<float*>(p.dstFirst + int64_t(r) * p.dstStride);
      for (size_t i = 0; i < channels; ++i) d[i] = table[s[i]];
    }
  }
  DibCleanupGenericParam(&p);
  return hr;
}

QK_API HRESULT QkDibApplyTransferFunc_QKRGBAFLOAT(BITMAPINFOHEADER* header, void* bits, const RECT* rect,
                                                  INT32 stride, INT32 kind, double gamma, DWORD useTable) {
  if (kind < 0 || kind >= QKTRANSFER_KINDS) return E_INVALIDARG;
  const QKTRANSFERFUNC f = qk::kTransferFunctions[1][kind];
  const double exponent = TransferExponent(gamma);
  float table[256];
  // Without useTable the table stays unfilled and unread. The exact path hands values below 0 or
  // above 1 to f as they are, while the table path takes them as entries 0 and 255.
  if (useTable) TransferTable(table, f, exponent);

  tQKDIBGENERICPARAMS p;
  if (DibPrepareGenericParam(&p, header, 0.0, bits, rect, stride, header, 0.0, bits, rect, stride, 0) &&
      QkGetPixelType(header) == QKPT_RGBAFLOAT) {
    const size_t channels = size_t(p.dstWidth) * 4;
    for (int r = 0; r < p.dstHeight; ++r) {
      float* d = reinterpret_cast<float*>(p.dstFirst + int64_t(r) * p.dstStride);
      if (useTable)
        for (size_t i = 0; i < channels; ++i) d[i] = table[TransferIndex(d[i])];
      else
        for (size_t i = 0; i < channels; ++i) d[i] = float(f(double(d[i]), exponent));
    }
  }
  DibCleanupGenericParam(&p);
  return S_OK;
}

QK_API int QkBuildGammaTables(BYTE* byteTable, WORD* wordTable, double gamma) {
  if (!byteTable || !wordTable) return 0;
  // A gamma of 1 gives the exponent 0.45: byte entry 64 is pow(64 / 255, 0.45) * 255 = 136.9,
  // stored as 136.
  const double e = gamma * 0.45;
  GammaTable(byteTable, 256, e);
  GammaTable(wordTable, 65536, e);
  return 1;
}

QK_API HRESULT QkDibGammaCorrect(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride,
                                 const BYTE* byteTable, const WORD* wordTable, DWORD flags) {
  if (!byteTable || !wordTable) return E_INVALIDARG;
  tQKDIBGENERICPARAMS p;
  if (!DibPrepareGenericParam(&p, header, 0.0, bits, rect, stride, header, 0.0, bits, rect, stride, flags)) {
    DibCleanupGenericParam(&p);
    return S_FALSE;
  }
  const int type = QkGetPixelType(header);
  tQKDIBXCHGPARAMS x;
  QkXCHGParams_Init(&x);
  if (QkXCHGGetFunctionPointers(DWORD(type), DWORD(type), flags, &x, nullptr, 0.0, 0.0) == S_OK) {
    qk::xchg::SetSourceColors(&x, p.srcPalette, p.srcHeader);
    x.pDstColors = p.dstPalette;
    x.pInverseColors = p.quantizer;
    for (int r = 0; r < p.dstHeight; ++r) {
      // Each row starts from its own address and bit offset, so row padding is skipped. The pixel
      // loop never moves these positions itself; it relies on pfnRead and pfnWrite to step them.
      x.pSrc = p.srcFirst + int64_t(r) * p.srcStride;
      x.nSrcBit = DWORD(p.srcBitOffset);
      x.pDst = p.dstFirst + int64_t(r) * p.dstStride;
      x.nDstBit = DWORD(p.dstBitOffset);
      for (int i = 0; i < p.dstWidth; ++i) {
        x.pfnRead(&x);
        // The kind tells which member of aPixel holds the pixel just read. The colours are changed
        // there in place, and pfnWrite then stores the pixel from the same place.
        if (x.nPixelKind == QKXCHG_KIND_8BIT) {
          tQKXCHGPIXEL8& px = x.aPixel.p8[0];
          px.b = byteTable[px.b];
          px.g = byteTable[px.g];
          px.r = byteTable[px.r];
        } else if (x.nPixelKind == QKXCHG_KIND_16BIT) {
          tQKPIXEL64& px = x.aPixel.p16[0];
          px.b = wordTable[px.b];
          px.g = wordTable[px.g];
          px.r = wordTable[px.r];
        } else {
          // Float pixels: colours as 16-bit levels through the word table; alpha keeps its exact value.
          tQKPIXEL128& px = x.aPixel.pf[0];
          px.b = float(wordTable[GammaLevel16(px.b)]) / 65535.0f;
          px.g = float(wordTable[GammaLevel16(px.g)]) / 65535.0f;
          px.r = float(wordTable[GammaLevel16(px.r)]) / 65535.0f;
        }
        x.pfnWrite(&x);
      }
    }
  }
  QkXCHGParams_Cleanup(&x);
  DibCleanupGenericParam(&p);
  return S_OK;
}
