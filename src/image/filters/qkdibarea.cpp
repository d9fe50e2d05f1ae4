// The window of 16-bit pixels slides along each destination row: one new column fetched per
// destination pixel, so that a source pixel is read kernelHeight times rather than once per cell.
#include "image/filters/qkdibarea.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/qkmemory.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibparams.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/bitmap/qkquantize.h"
#include "image/core/exchange/qkxchg.h"

namespace {

// Kernels of up to this many cells, and their windows, stay on the stack.
constexpr int64_t kAreaStackCells = 25;

// One operand after clipping. Rows are counted from the bottom of the rectangle (as in a
// bottom-up bitmap's memory), whatever the bitmap's own row order.
struct AreaOperand {
  const BITMAPINFOHEADER* header;
  BYTE* bits;
  INT32 stride;
  RECT rect;  // clipped, top-down frame
  INT32 width;
  INT32 height;
  int bitsPerPixel;

  BYTE* Row(int64_t y) const { return qk::DibRow(header, bits, stride, rect.bottom - 1 - y); }
  BYTE* Pixel(BYTE* row, int64_t x, DWORD* bit) const {
    const int64_t p = (int64_t(rect.left) + x) * bitsPerPixel;
    *bit = DWORD(p % 8);
    return row + p / 8;
  }
};

AreaOperand AreaOpen(const BITMAPINFOHEADER* header, const void* bits, INT32 stride, const RECT& rect, int type) {
  AreaOperand o{};
  o.header = header;
  o.bits = QkDibBitsOrPacked(header, bits);
  o.bitsPerPixel = QkGetPixelBitsPerChannel(type, nullptr);
  o.stride = stride ? stride : INT32(qk::DibStride(o.bitsPerPixel, header->biWidth));
  o.rect = rect;
  o.width = std::max<INT32>(rect.right - rect.left, 0);
  o.height = std::max<INT32>(rect.bottom - rect.top, 0);
  return o;
}

DWORD AreaBrightness(const tQKPIXEL64& p) { return DWORD(p.b) + p.g + p.r; }

WORD AreaChannel(float s) {
  if (!(s > 0)) return 0;  // NaN too
  if (s >= 65535.0f) return 65535;
  return WORD(s);
}

// The output pixel of one window; cells in window order, kernel cells alike.
tQKPIXEL64 AreaApply(DWORD operation, const tQKPIXEL64* w, const float* k, int64_t cells, int64_t centre,
                     float divisor, float bias, DWORD* scratch) {
  if (operation == QKDIBAREA_CONVOLVE) {
    float s[4] = {0, 0, 0, 0};
    for (int64_t i = 0; i < cells; ++i) {
      s[0] += k[i] * float(w[i].b);
      s[1] += k[i] * float(w[i].g);
      s[2] += k[i] * float(w[i].r);
      s[3] += k[i] * float(w[i].a);
    }
    if (divisor != 1.0f)
      for (float& c : s) c /= divisor;
    return {AreaChannel(s[0] + bias), AreaChannel(s[1] + bias), AreaChannel(s[2] + bias), AreaChannel(s[3] + bias)};
  }
  int64_t pick = -1;
  if (operation == QKDIBAREA_DARKEST || operation == QKDIBAREA_BRIGHTEST) {
    const bool darkest = operation == QKDIBAREA_DARKEST;
    DWORD best = 0;
    for (int64_t i = 0; i < cells; ++i) {
      if (k[i] == 0.0f) continue;
      const DWORD v = AreaBrightness(w[i]);
      if (pick < 0 || (darkest ? v < best : v > best)) {
        pick = i;
        best = v;
      }
    }
  } else {
    // The distinct brightness values strictly between black and white; the k-th of n,
    // k = n / 2 + 1 (the middle one, the upper of the two middle ones for even n).
    int64_t n = 0;
    for (int64_t i = 0; i < cells; ++i) {
      if (k[i] == 0.0f) continue;
      const DWORD v = AreaBrightness(w[i]);
      if (v > 0 && v < 3 * 65535) scratch[n++] = v;
    }
    std::sort(scratch, scratch + n);
    n = std::unique(scratch, scratch + n) - scratch;
    if (n) {
      const DWORD want = scratch[n / 2];
      for (int64_t i = 0; i < cells && pick < 0; ++i)
        if (k[i] != 0.0f && AreaBrightness(w[i]) == want) pick = i;
    }
  }
  return w[pick < 0 ? centre : pick];
}

}  // namespace

QK_API HRESULT QkDibAreaProcess(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, INT32 dstStride,
                                BITMAPINFOHEADER* srcHeader, const void* srcBits, const RECT* srcRect,
                                INT32 srcStride, INT32 kernelWidth, INT32 kernelHeight, const float* kernel,
                                float bias, float divisor, DWORD operation, DWORD flags) {
  if (kernelWidth < 1 || kernelHeight < 1) return E_INVALIDARG;
  if (!kernel || !dstHeader || !srcHeader) return E_POINTER;
  if (divisor == 0.0f || operation > QKDIBAREA_BRIGHTEST) return E_INVALIDARG;

  const int srcType = QkGetPixelType(srcHeader);
  if (!qk::IsBitmapPixelType(srcType)) return E_NOTIMPL;
  RECT dr, sr;
  QkDibPrepareRects(dstHeader, &dr, dstRect, srcHeader, &sr, srcRect, nullptr);
  const AreaOperand src = AreaOpen(srcHeader, srcBits, srcStride, sr, srcType);
  if (!src.width || !src.height) return S_OK;
  const int dstType = QkGetPixelType(dstHeader);
  if (!qk::IsBitmapPixelType(dstType)) return E_NOTIMPL;
  const AreaOperand dst = AreaOpen(dstHeader, dstBits, dstStride, dr, dstType);
  if (!dst.width || !dst.height) return S_OK;

  BYTE* quantizer = nullptr;
  if (dstType == QKPT_PAL4 || dstType == QKPT_PAL8) {
    const HRESULT hr = QkDibCreateColorQuantizer(&quantizer, dstHeader);
    if (hr != S_OK) return hr;
  }

  // Sampling in 1/16384 pixel.
  const bool scaled = src.width != dst.width || src.height != dst.height;
  int64_t xStart = 0, yStart = 0, xStep = 16384, yStep = 16384;
  if (scaled) {
    if (src.width == 2 * int64_t(dst.width) && src.height == 2 * int64_t(dst.height)) {
      xStart = yStart = 8192;
      xStep = yStep = 32768;
    } else {
      const auto step = [](int64_t s, int64_t d) { return (s * 16384 - 16384) / std::max<int64_t>(d - 1, 1); };
      xStep = step(src.width, dst.width);
      yStep = step(src.height, dst.height);
    }
  }

  const int64_t kw = kernelWidth, kh = kernelHeight, cells = kw * kh;
  // The kernel in window order (bottom row first), the window, the middle operation's values and
  // the window rows' source addresses: on the stack for small kernels, else one global block.
  struct Small {
    tQKPIXEL64 window[kAreaStackCells];
    BYTE* rows[kAreaStackCells];
    LONG nextRow[kAreaStackCells];
    DWORD fracY[kAreaStackCells];
    float kernel[kAreaStackCells];
    DWORD scratch[kAreaStackCells];
  } small;
  tQKPIXEL64* w = small.window;
  BYTE** rows = small.rows;
  LONG* nextRow = small.nextRow;
  DWORD* fracY = small.fracY;
  float* k = small.kernel;
  DWORD* scratch = small.scratch;
  BYTE* block = nullptr;
  if (cells > kAreaStackCells) {
    // No bitmap has more pixels than that: a larger kernel is no window to allocate.
    if (cells <= qk::kDibMaxPixels)
      block = static_cast<BYTE*>(qk::GlobalAllocLocked(SIZE_T(cells) * 16 + SIZE_T(kh) * 16));
    if (!block) {
      qk::GlobalFreeLocked(quantizer);
      return E_OUTOFMEMORY;
    }
    w = reinterpret_cast<tQKPIXEL64*>(block);
    rows = reinterpret_cast<BYTE**>(block + cells * 8);
    nextRow = reinterpret_cast<LONG*>(block + cells * 8 + kh * 8);
    fracY = reinterpret_cast<DWORD*>(block + cells * 8 + kh * 12);
    k = reinterpret_cast<float*>(block + cells * 8 + kh * 16);
    scratch = reinterpret_cast<DWORD*>(block + cells * 12 + kh * 16);
  }
  for (int64_t f = 0; f < kh; ++f) std::memcpy(k + f * kw, kernel + (kh - 1 - f) * kw, size_t(kw) * sizeof(float));

  // Bias in 1/65536: the caller's 0..1 range maps onto the 16-bit channel.
  const double biasScaled = std::trunc(double(bias) * 65536.0);
  const float biasValue = std::isnan(biasScaled) ? 0.0f : float(std::clamp(biasScaled, -65536.0, 65536.0));

  tQKDIBXCHGPARAMS x;
  QkXCHGParams_Init(&x);
  HRESULT hr = QkXCHGGetFunctionPointers(DWORD(dstType), DWORD(srcType), flags | QKXCHG_FORCE16, &x, nullptr, 0.0, 0.0);
  if (hr == S_OK && (x.nPixelKind != QKXCHG_KIND_16BIT || !x.pfnRead || !x.pfnWrite ||
                     (scaled && (!x.pfnReadSample || !x.pfnReadSampleEdge))))
    hr = E_NOTIMPL;
  if (hr != S_OK) {
    QkXCHGParams_Cleanup(&x);
    qk::GlobalFreeLocked(block);
    qk::GlobalFreeLocked(quantizer);
    return hr;
  }
  qk::xchg::SetSourceColors(
      &x, reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(srcHeader) + srcHeader->biSize), srcHeader);
  x.pDstColors = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(dstHeader) + dstHeader->biSize);
  x.pInverseColors = quantizer;

  const int64_t xLast = int64_t(src.width - 1) * 16384, yLast = int64_t(src.height - 1) * 16384;
  const int64_t left = kw / 2, below = kh / 2;
  // Fetches window cell column c (destination column units) of every window row into column i.
  const auto fetchColumn = [&](int64_t c, int64_t i) {
    const int64_t px = std::clamp(xStart + c * xStep, int64_t(0), xLast);
    for (int64_t f = 0; f < kh; ++f) {
      x.pSrc = src.Pixel(rows[f], px / 16384, &x.nSrcBit);
      if (!scaled) {
        x.pfnRead(&x);
      } else {
        x.nFracX = DWORD(px % 16384);
        x.nFracY = fracY[f];
        x.nNextRow = nextRow[f];
        (px == xLast ? x.pfnReadSampleEdge : x.pfnReadSample)(&x);
      }
      w[f * kw + i] = x.aPixel.p16[0];
    }
  };

  for (int64_t y = 0; y < dst.height; ++y) {
    for (int64_t f = 0; f < kh; ++f) {
      const int64_t py = std::clamp(yStart + (y + f - below) * yStep, int64_t(0), yLast);
      const int64_t row = py / 16384;
      rows[f] = src.Row(row);
      fracY[f] = DWORD(py % 16384);
      nextRow[f] = row + 1 < src.height ? LONG(src.Row(row + 1) - src.Row(row)) : 0;
    }
    for (int64_t i = 0; i < kw; ++i) fetchColumn(i - left, i);
    DWORD bit;
    x.pDst = dst.Pixel(dst.Row(y), 0, &bit);
    x.nDstBit = bit;
    for (int64_t px = 0; px < dst.width; ++px) {
      if (px) {
        for (int64_t f = 0; f < kh; ++f) std::memmove(w + f * kw, w + f * kw + 1, size_t(kw - 1) * sizeof *w);
        fetchColumn(px + kw - 1 - left, kw - 1);
      }
      x.aPixel.p16[0] = AreaApply(operation, w, k, cells, below * kw + left, divisor, biasValue, scratch);
      x.pfnWrite(&x);
    }
  }
  QkXCHGParams_Cleanup(&x);
  qk::GlobalFreeLocked(block);
  qk::GlobalFreeLocked(quantizer);
  return S_OK;
}
