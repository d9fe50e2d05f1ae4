// The format conversion engine: a prepared whole-pixel block converted either by a fast row body
// (shared out over a team of threads, a contiguous block of rows per thread) or by the pixel exchange
// walking the rectangles pixel by pixel, with nearest or bilinear sampling when the sizes differ.
#include <algorithm>
#include <cstring>
#include <thread>

#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/bitmap/qkdibrows.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/exchange/qkxchg.h"

namespace {

using qk::dibrows::RowBody;
using qk::dibrows::RowContext;

// Rows go to the team only for the bodies that work per channel in plain code (curves, dither,
// 10-bit packing) and only from this many pixels on. The bodies with vector forms and the copies
// move a 1080p frame in 0.3 to 2 ms on one core, near the memory's pace; a team adds its start and
// its barrier, which on a busy machine (threads waiting for a core) cost far more than that.
constexpr int64_t kParallelPixels = int64_t(1) << 20;

bool Memory(RowBody body) {
  namespace b = qk::dibrows;
  return body == b::FloatToBgra8 || body == b::Bgra8ToFloat || body == b::Rgb24ToBgra8 || body == b::Bgra8ToRgb24 ||
         body == b::Copy;
}

void RunRows(const tQKDIBGENERICPARAMS* p, RowBody body, const RowContext& ctx) {
  const int rows = p->srcHeight, width = p->srcWidth;
  const BYTE* src = p->srcFirst;
  BYTE* dst = p->dstFirst;
  const int64_t srcStride = p->srcStride, dstStride = p->dstStride;
  if (Memory(body) || int64_t(rows) * width < kParallelPixels) {
    for (int r = 0; r < rows; ++r) body(src + r * srcStride, dst + r * dstStride, width, r, ctx);
    return;
  }
  // The team lives for this call only: every thread is joined before the call returns, so no
  // thread of the library's outlives a conversion (a host may unload the library between calls).
  const auto block = [&](int first, int end) {
    for (int r = first; r < end; ++r) body(src + r * srcStride, dst + r * dstStride, width, r, ctx);
  };
  constexpr int kMaxTeam = 8;
  const int team = std::clamp(int(std::thread::hardware_concurrency()), 1, kMaxTeam);
  const int per = (rows + team - 1) / team;
  std::thread helpers[kMaxTeam - 1];
  for (int i = 1; i < team && i * per < rows; ++i) {
    const int first = i * per, end = std::min(rows, first + per);
    try {
      helpers[i - 1] = std::thread(block, first, end);
    } catch (...) {
      block(first, end);  // no thread to be had: the calling thread does these rows too
    }
  }
  block(0, std::min(rows, per));
  for (std::thread& t : helpers)
    if (t.joinable()) t.join();
}

// A curve counts as active when its gamma lies outside 0.999..1.001 (single precision).
bool Active(const QkGammaCurve* c) { return !QkGammaCurve_IsIdentity(c); }

// The fast body for the pair, with its curve's table built; null for the general walk (also when a
// table cannot be had: the walk evaluates the curve itself).
RowBody ChooseBody(tQKDIBXCHGPARAMS* x, const tQKDIBGENERICPARAMS* p, int src, int dst, int srcBits, RowContext* ctx) {
  namespace b = qk::dibrows;
  const DWORD preset = p->flags & 0xF;
  const bool hq = preset >= 3;
  QkGammaCurve* curve = src == QKPT_RGBAFLOAT ? &x->curveSrc : &x->curveDst;
  const bool active = Active(curve);
  ctx->curve = curve;
  ctx->byteToFloat = qk::xchg::ByteToFloatTable();
  const auto table = [&](HRESULT hr, RowBody body) -> RowBody { return hr == S_OK ? body : nullptr; };
  const bool bgra = dst == QKPT_BGRA8 || dst == QKPT_BGRA8DEEP;
  if (src == QKPT_RGBAFLOAT && (bgra || dst == QKPT_RGB24)) {
    const bool four = bgra;
    if (!hq && !active) return four ? b::FloatToBgra8 : b::FloatToRgb24;
    if (!hq) return table(QkGammaCurve_BuildByteTable(curve, 4096), four ? b::FloatToBgra8Curve : b::FloatToRgb24Curve);
    if (!active) return four ? b::FloatToBgra8Dither : b::FloatToRgb24Dither;
    return table(QkGammaCurve_BuildFloatTable(curve, 256), four ? b::FloatToBgra8CurveDither : b::FloatToRgb24CurveDither);
  }
  if (src == QKPT_RGBAFLOAT && dst == QKPT_RGB10A2) {
    if (!hq && !active) return b::FloatToRgb10A2;
    if (!hq) return table(QkGammaCurve_BuildTenBitTables(curve, 16384, 256), b::FloatToRgb10A2Curve);
    if (!active) return b::FloatToRgb10A2Dither;
    return table(QkGammaCurve_BuildFloatTable(curve, 1024), b::FloatToRgb10A2CurveDither);
  }
  if (src == QKPT_RGBAFLOAT && dst == QKPT_RGBAFLOAT && active)
    return table(QkGammaCurve_BuildFloatTable(curve, 2048), b::FloatCurve);
  if ((src == QKPT_BGRA8 || src == QKPT_BGRA8DEEP) && dst == QKPT_RGBAFLOAT)
    return active ? table(QkGammaCurve_BuildFloatTable(curve, 256), b::Bgra8ToFloatCurve) : b::Bgra8ToFloat;
  if (src == QKPT_RGB24 && dst == QKPT_RGBAFLOAT)
    return active ? table(QkGammaCurve_BuildFloatTable(curve, 256), b::Rgb24ToFloatCurve) : b::Rgb24ToFloat;
  if (src == QKPT_RGB24 && bgra) return b::Rgb24ToBgra8;
  // BGRA to BGR drops alpha and copies the bytes in every kind of the exchange: the same result
  // as the walk, a row at a time.
  if ((src == QKPT_BGRA8 || src == QKPT_BGRA8DEEP) && dst == QKPT_RGB24) return b::Bgra8ToRgb24;
  if (src == dst && srcBits > 8 && !(src == QKPT_RGBAFLOAT && active)) {
    ctx->bytes = p->srcWidth * (srcBits / 8);
    return b::Copy;
  }
  return nullptr;
}

// The general unscaled walk: four pixels a call, then the rest one at a time.
void WalkUnscaled(tQKDIBXCHGPARAMS* x, const tQKDIBGENERICPARAMS* p) {
  const int width = p->srcWidth;
  for (int r = 0; r < p->srcHeight; ++r) {
    x->pSrc = p->srcFirst + int64_t(r) * p->srcStride;
    x->nSrcBit = DWORD(p->srcBitOffset);
    x->pDst = p->dstFirst + int64_t(r) * p->dstStride;
    x->nDstBit = DWORD(p->dstBitOffset);
    for (int i = 0; i < width / 4; ++i) {
      x->pfnRead4(x);
      x->pfnWrite4(x);
    }
    for (int i = 0; i < width % 4; ++i) {
      x->pfnRead(x);
      x->pfnWrite(x);
    }
  }
}

// Copies aPixel[0] into aPixel[i] by the record's pixel spacing.
void KeepSample(tQKDIBXCHGPARAMS* x, int i) {
  if (x->nPixelKind == QKXCHG_KIND_FLOAT)
    x->aPixel.pf[i] = x->aPixel.pf[0];
  else
    x->aPixel.p16[i] = x->aPixel.p16[0];
}

// The scaled walk: the first and last destination pixels of a row take the first and last source
// columns, the last destination row the last source row. A sample that lands on the last source
// column reads it with the edge sampler, and a sample on the last source row interpolates it with
// itself, so that nothing right of or below the source rectangle is read.
void WalkScaled(tQKDIBXCHGPARAMS* x, const tQKDIBGENERICPARAMS* p, int srcBits) {
  int64_t xStep = p->xStep, yStep = p->yStep;
  if ((p->flags & 0xF) < 3) {
    xStep = int64_t(p->srcWidth) * 16384 / p->dstWidth;
    yStep = int64_t(p->srcHeight) * 16384 / p->dstHeight;
  }
  const QKXCHGPROC sampler = p->srcWidth == 1 ? x->pfnReadSampleEdge : x->pfnReadSample;
  const LONG nextRow = p->srcHeight == 1 ? 0 : p->srcStride;
  const int lastCol = p->srcWidth - 1, lastRow = p->srcHeight - 1, dw = p->dstWidth;
  const BYTE* row = nullptr;
  const auto sample = [&](uint32_t pos) {
    const uint32_t col = pos >> 14;
    const int64_t bit = int64_t(p->srcBitOffset) + int64_t(col) * srcBits;
    x->pSrc = row + bit / 8;
    x->nSrcBit = DWORD(bit % 8);
    x->nFracX = pos & 0x3FFF;
    (int64_t(col) >= lastCol ? x->pfnReadSampleEdge : sampler)(x);
  };
  uint32_t y = uint32_t(p->yStart);
  for (int k = 0; k < p->dstHeight; ++k, y += uint32_t(yStep)) {
    const bool lastDst = k == p->dstHeight - 1;
    const int64_t sy = lastDst ? lastRow : int64_t(y >> 14);
    row = p->srcFirst + sy * p->srcStride;
    x->pDst = p->dstFirst + int64_t(k) * p->dstStride;
    x->nDstBit = DWORD(p->dstBitOffset);
    x->nNextRow = lastDst || sy >= lastRow ? 0 : nextRow;
    x->nFracY = y & 0x3FFF;
    uint32_t pos = uint32_t(p->xStart);
    const int groups = (dw - 2) / 4;
    for (int g = 0; g < groups; ++g, pos += uint32_t(4 * xStep)) {
      // The samplers depend only on the position: the last of the four first, each moved to its
      // entry, the first left in aPixel[0].
      for (int i = 3; i >= 0; --i) {
        sample(pos + uint32_t(i * xStep));
        if (i) KeepSample(x, i);
      }
      x->pfnWrite4(x);
    }
    for (int i = 4 * groups + 1; i < dw; ++i, pos += uint32_t(xStep)) {
      sample(pos);
      x->pfnWrite(x);
    }
    const int64_t bit = int64_t(p->srcBitOffset) + int64_t(lastCol) * srcBits;
    x->pSrc = row + bit / 8;
    x->nSrcBit = DWORD(bit % 8);
    x->nFracX = 0;
    x->pfnReadSampleEdge(x);
    x->pfnWrite(x);
  }
}

}  // namespace

QK_API HRESULT QkDibCopy_ConvertFormat(tQKDIBGENERICPARAMS* p) {
  if (!p || !p->srcHeader || !p->dstHeader) return S_OK;
  const int src = QkGetPixelType(p->srcHeader), dst = QkGetPixelType(p->dstHeader);
  const int srcBits = QkGetPixelBitsPerChannel(src, nullptr);
  tQKDIBXCHGPARAMS x;
  QkXCHGParams_Init(&x);
  if (QkXCHGGetFunctionPointers(DWORD(dst), DWORD(src), p->flags, &x, nullptr, p->dstGamma, p->srcGamma) == S_OK) {
    qk::xchg::SetSourceColors(&x, p->srcPalette, p->srcHeader);
    x.pDstColors = p->dstPalette;
    x.pInverseColors = p->quantizer;
    if (!p->scaled) {
      RowContext ctx = {};
      const RowBody body = ChooseBody(&x, p, src, dst, srcBits, &ctx);
      const int64_t rowBytes = int64_t(p->srcWidth) * srcBits / 8;
      if (body == qk::dibrows::Copy && p->srcStride == rowBytes && p->dstStride == rowBytes)
        std::memmove(p->dstFirst, p->srcFirst, size_t(rowBytes * p->srcHeight));
      else if (body)
        RunRows(p, body, ctx);
      else
        WalkUnscaled(&x, p);
    } else {
      WalkScaled(&x, p, srcBits);
    }
  }
  QkXCHGParams_Cleanup(&x);
  return S_OK;
}
