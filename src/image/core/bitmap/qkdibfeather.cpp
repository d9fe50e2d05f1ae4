// Conversions that blend into the destination: softened rectangle edges (a whole-pixel copy whose
// chosen edges fade into what the destination holds) and sub-pixel placement (border pixels
// blended with the destination by the area the source covers).
#include <algorithm>
#include <cmath>

#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/exchange/qkxchg.h"

namespace {

using Record = tQKDIBXCHGPARAMS;

// Positions from the top-left of a bitmap; floor and ceiling to whole pixels.
inline LONG FloorPx(LONG v) { return v >> 14; }
inline LONG CeilPx(LONG v) { return LONG((int64_t(v) + 16383) >> 14); }

// Dispatches a record and sets its colour tables (the source's held by srcOwner).
void Dispatch(Record* x, int dst, int src, DWORD flags, const tQKDIBXCHGBLEND* blend, double dstGamma,
              double srcGamma, const RGBQUAD* srcColors, const BITMAPINFOHEADER* srcOwner, const RGBQUAD* dstColors,
              const BYTE* inverse) {
  QkXCHGGetFunctionPointers(DWORD(dst), DWORD(src), flags, x, blend, dstGamma, srcGamma);
  qk::xchg::SetSourceColors(x, srcColors, srcOwner);
  x->pDstColors = dstColors;
  x->pInverseColors = inverse;
}

// The softening amount of a pixel: for each requested edge whose distance d lies below the
// width, width - d; the largest of them.
struct Edges {
  bool top, bottom, left, right;
  LONG width;
  LONG Amount(int64_t bottomD, int64_t topD, int64_t leftD, int64_t rightD) const {
    int64_t a = 0;
    const auto edge = [&](bool on, int64_t d) {
      if (on && d < width) a = std::max(a, width - d);
    };
    edge(top, topD);
    edge(bottom, bottomD);
    edge(left, leftD);
    edge(right, rightD);
    return LONG(a);
  }
};

// Moves A's converted pixel toward the destination pixel under it by amount * step (blend 3 of
// record B, whose reader reads the destination's type).
void Soften(Record* a, Record* b, LONG amount, LONG step) {
  b->pSrc = a->pDst;
  b->nSrcBit = a->nDstBit;
  b->pfnRead(b);
  a->aPixel.p16[1] = b->aPixel.p16[0];
  const DWORD w = DWORD(step) * DWORD(amount);
  a->blend.weight16 = WORD(w);
  a->blend.weight8 = BYTE(w / 256);
  b->pfnBlend(a);
}

}  // namespace

QK_API void QkDibCopy_BlendCoverage(tQKDIBXCHGPARAMS* record, const tQKDIBXCHGPARAMS* under, INT32 coverage,
                                    INT32 wide, INT32 noBlend) {
  if (noBlend || !record || !under) return;
  if (wide) {
    const int64_t w = (int64_t(coverage) * 65535 / 16384) & 0xFFFF;
    tQKPIXEL64& s = record->aPixel.p16[0];
    const tQKPIXEL64& u = under->aPixel.p16[0];
    const auto mix = [w](WORD sv, WORD uv) { return WORD(uv + ((int64_t(sv) - uv) * w >> 16)); };
    s = {mix(s.b, u.b), mix(s.g, u.g), mix(s.r, u.r), mix(s.a, u.a)};
  } else {
    const int64_t w = (int64_t(coverage) * 255 / 16384) & 0xFF;
    tQKXCHGPIXEL8& s = record->aPixel.p8[0];
    const tQKXCHGPIXEL8& u = under->aPixel.p8[0];
    const auto mix = [w](BYTE sv, BYTE uv) { return BYTE(uv + (int64_t(sv) - uv) * w / 256); };
    s.b = mix(s.b, u.b);
    s.g = mix(s.g, u.g);
    s.r = mix(s.r, u.r);
    s.a = mix(s.a, u.a);
  }
}

QK_API HRESULT QkDibCopy_ConvertFeathered(tQKDIBGENERICPARAMS* p) {
  if (!p || !p->srcHeader || !p->dstHeader) return S_OK;
  const int src = QkGetPixelType(p->srcHeader), dst = QkGetPixelType(p->dstHeader);
  const int srcBits = QkGetPixelBitsPerChannel(src, nullptr);
  if (!qk::IsBitmapPixelType(src) || !qk::IsBitmapPixelType(dst)) return S_OK;
  Record a, b;
  QkXCHGParams_Init(&a);
  QkXCHGParams_Init(&b);
  tQKDIBXCHGBLEND fade = {};
  fade.nBlend = 3;
  Dispatch(&b, src, dst, p->flags, &fade, p->srcGamma, p->dstGamma, p->dstPalette, p->dstHeader, p->srcPalette,
           p->quantizer);
  b.nNextRow = p->dstStride;
  // Both records work in one kind: B blends, so a float pair takes the 16-bit kind in both.
  Dispatch(&a, dst, src, p->flags | (b.nPixelKind == QKXCHG_KIND_16BIT ? DWORD(QKXCHG_FORCE16) : 0u), nullptr, p->dstGamma,
           p->srcGamma, p->srcPalette, p->srcHeader, p->dstPalette, p->quantizer);
  const LONG W = LONG(a.nEdgeWidth);
  LONG step = W ? 65535 / (W + 1) : 0;
  const DWORD e = a.dwFlags;
  Edges edges = {(e & 0x1000) != 0, (e & 0x2000) != 0, (e & 0x4000) != 0, (e & 0x8000) != 0, W};
  const RECT& inset = p->srcInset;

  if (!p->scaled) {
    const int rows = p->srcHeight, cols = p->srcWidth;
    for (int r = 0; r < rows; ++r) {
      a.pSrc = p->srcFirst + int64_t(r) * p->srcStride;
      a.nSrcBit = DWORD(p->srcBitOffset);
      a.pDst = p->dstFirst + int64_t(r) * p->dstStride;
      a.nDstBit = DWORD(p->dstBitOffset);
      for (int c = 0; c < cols; ++c) {
        a.pfnRead(&a);
        if (W) {
          const LONG amount = edges.Amount(r + int64_t(inset.bottom), rows - 1 - r + int64_t(inset.top),
                                           c + int64_t(inset.left), cols - 1 - c + int64_t(inset.right));
          if (amount) Soften(&a, &b, amount, step);
        }
        a.pfnWrite(&a);
      }
    }
  } else {
    // A source span below one pixel gives a negative end-aligned step; the positions then stay on
  // the span's start instead of walking off the source's top or left edge.
  const int64_t xStep = std::max<int64_t>(p->xStep, 0), yStep = std::max<int64_t>(p->yStep, 0);
    const LONG ws = LONG(std::max(xStep, yStep) * W / 16384);
    if (ws) step = 65535 / (ws + 1);
    edges.width = ws;
    const int64_t insetL = inset.left * xStep / 16384, insetR = inset.right * xStep / 16384,
                  insetT = inset.top * yStep / 16384, insetB = inset.bottom * yStep / 16384;
    const QKXCHGPROC sampler = p->srcWidth == 1 ? a.pfnReadSampleEdge : a.pfnReadSample;
    const LONG nextRow = p->srcHeight == 1 ? 0 : p->srcStride;
    const int sw = p->srcWidth, sh = p->srcHeight, dw = p->dstWidth;
    uint32_t y = uint32_t(p->yStart);
    for (int k = 0; k < p->dstHeight; ++k, y += uint32_t(yStep)) {
      // End-aligned steps keep every sample inside the source; the row is still limited to it.
      const int64_t sy = std::min<int64_t>(y >> 14, sh - 1);
      const BYTE* row = p->srcFirst + sy * p->srcStride;
      a.pDst = p->dstFirst + int64_t(k) * p->dstStride;
      a.nDstBit = DWORD(p->dstBitOffset);
      a.nNextRow = k == p->dstHeight - 1 || sy >= sh - 1 ? 0 : nextRow;
      a.nFracY = y & 0x3FFF;
      uint32_t x = uint32_t(p->xStart);
      for (int j = 0; j < dw; ++j, x += uint32_t(xStep)) {
        const int64_t sx = std::min<int64_t>(x >> 14, sw - 1);
        const int64_t bit = int64_t(p->srcBitOffset) + sx * srcBits;
        a.pSrc = row + bit / 8;
        a.nSrcBit = DWORD(bit % 8);
        a.nFracX = x & 0x3FFF;
        (j == dw - 1 || sx >= sw - 1 ? a.pfnReadSampleEdge : sampler)(&a);
        if (ws) {
          const LONG amount = edges.Amount(sy + insetB, sh - 1 - sy + insetT, sx + insetL, sw - 1 - sx + insetR);
          if (amount) Soften(&a, &b, amount, step);
        }
        a.pfnWrite(&a);
      }
    }
  }
  QkXCHGParams_Cleanup(&b);
  QkXCHGParams_Cleanup(&a);
  return S_OK;
}

QK_API HRESULT QkDibCopy_ConvertSubpixel(tQKDIBSUBPIXELPARAMS* p) {
  if (!p || !p->srcHeader || !p->dstHeader) return S_OK;
  const int src = QkGetPixelType(p->srcHeader), dst = QkGetPixelType(p->dstHeader);
  if (!qk::IsBitmapPixelType(src) || !qk::IsBitmapPixelType(dst)) return S_OK;
  const int srcBits = QkGetPixelBitsPerChannel(src, nullptr), dstBits = QkGetPixelBitsPerChannel(dst, nullptr);
  const RECT& clip = p->dstClip;
  const RECT& sr = p->srcRect;
  const LONG dx0 = FloorPx(clip.left), dx1 = CeilPx(clip.right), dy0 = FloorPx(clip.top), dy1 = CeilPx(clip.bottom);
  const LONG sxEnd = CeilPx(sr.right) - 1, syEnd = CeilPx(sr.bottom) - 1;
  if (dx1 <= dx0 || dy1 <= dy0 || sxEnd < 0 || syEnd < 0) return S_OK;
  const INT32 noBlend = (p->flags & QKDIBCOPY_LAST) ? 1 : 0;

  Record a, b;
  QkXCHGParams_Init(&a);
  QkXCHGParams_Init(&b);
  Dispatch(&a, dst, src, p->flags, nullptr, p->dstGamma, p->srcGamma, p->srcPalette, p->srcHeader, p->dstPalette,
           p->quantizer);
  // The coverage blend works on 8-bit and 16-bit channels: a float pair takes the 16-bit kind.
  if (a.nPixelKind == QKXCHG_KIND_FLOAT)
    Dispatch(&a, dst, src, p->flags | QKXCHG_FORCE16, nullptr, p->dstGamma, p->srcGamma, p->srcPalette,
             p->srcHeader, p->dstPalette, p->quantizer);
  a.nNextRow = p->srcRowStep;
  Dispatch(&b, dst, dst, a.dwFlags, nullptr, p->dstGamma, p->dstGamma, p->dstPalette, p->dstHeader, p->dstPalette,
           p->quantizer);
  const INT32 wide = (a.dwFlags & QKXCHG_FORCE16) ? 1 : 0;

  const LONG cx0 = dx1 - dx0 > 1 ? (dx0 + 1) * 16384 - clip.left : clip.right - clip.left;
  const LONG cx1 = clip.right - (dx1 - 1) * 16384;
  const LONG cy0 = dy1 - dy0 > 1 ? (dy0 + 1) * 16384 - clip.top : clip.bottom - clip.top;
  const LONG cy1 = clip.bottom - (dy1 - 1) * 16384;
  const QKXCHGPROC interior = sr.right - sr.left <= 16384 ? a.pfnReadSampleEdge : a.pfnReadSample;
  // A source span below one pixel gives a negative end-aligned step; the positions then stay on
  // the span's start instead of walking off the source's top or left edge.
  const int64_t xStep = std::max<int64_t>(p->xStep, 0), yStep = std::max<int64_t>(p->yStep, 0);

  const BYTE* row = nullptr;
  // The source row of position sy: from the last row on, the row below is the row itself.
  const auto setRow = [&](int64_t sy) {
    a.nFracY = DWORD(sy & 0x3FFF);
    int64_t index = sy >> 14;
    if (index >= syEnd) {
      index = syEnd;
      a.nNextRow = 0;
    }
    row = p->srcTopRow + index * p->srcRowStep;
  };
  // A sample at sx; the last source column (and anything right of it) through the edge sampler.
  const auto sample = [&](int64_t sx) {
    const int64_t col = sx >> 14;
    if (col < sxEnd) {
      a.nFracX = DWORD(sx & 0x3FFF);
      const int64_t bit = std::max<int64_t>(col, 0) * srcBits;
      a.pSrc = row + bit / 8;
      a.nSrcBit = DWORD(bit % 8);
      interior(&a);
    } else {
      const int64_t bit = int64_t(sxEnd) * srcBits;
      a.pSrc = row + bit / 8;
      a.nSrcBit = DWORD(bit % 8);
      a.nFracX = 0;
      a.pfnReadSampleEdge(&a);
    }
  };
  const auto blendWrite = [&](int64_t coverage) {
    b.pSrc = a.pDst;
    b.nSrcBit = a.nDstBit;
    b.pfnRead(&b);
    QkDibCopy_BlendCoverage(&a, &b, INT32(coverage), wide, noBlend);
    a.pfnWrite(&a);
  };
  const auto mul = [](int64_t u, int64_t v) { return int64_t(std::trunc(double(u) * double(v) / 16384.0)); };
  BYTE* dstRow = p->dstTopRow + int64_t(dy0) * p->dstRowStep + int64_t(dx0) * dstBits / 8;
  const DWORD dstBit = DWORD(int64_t(dx0) * dstBits % 8);
  const auto startRow = [&]() {
    a.pDst = dstRow;
    a.nDstBit = dstBit;
    dstRow += p->dstRowStep;
  };
  // A border row (the first or the last): every pixel blended by its covered area.
  const auto borderRow = [&](LONG cy) {
    startRow();
    int64_t sx = sr.left;
    for (LONG c = dx0; c < dx1; ++c) {
      sample(sx);
      int64_t coverage;
      if (c == dx0) {
        coverage = mul(cy, cx0);
        sx += mul(xStep, cx0);
      } else if (c == dx1 - 1) {
        coverage = mul(cy, cx1);
      } else {
        coverage = cy;
        sx += xStep;
      }
      blendWrite(coverage);
    }
  };

  int64_t sy = sr.top;
  setRow(sy);
  borderRow(cy0);
  sy += mul(cy0, yStep);
  for (LONG r = dy0 + 1; r <= dy1 - 2; ++r, sy += yStep) {
    setRow(sy);
    startRow();
    sample(sr.left);
    blendWrite(cx0);
    int64_t sx = sr.left + mul(cx0, xStep);
    const LONG inner = dx1 - dx0 - 2;
    LONG done = 0;
    for (; done + 4 <= inner; done += 4, sx += 4 * xStep) {
      for (int i = 3; i >= 0; --i) {
        sample(sx + i * xStep);
        if (i) a.aPixel.p16[i] = a.aPixel.p16[0];
      }
      a.pfnWrite4(&a);
    }
    for (; done < inner; ++done, sx += xStep) {
      sample(sx);
      a.pfnWrite(&a);
    }
    if (dx1 - dx0 > 1) {
      sample(sx);
      blendWrite(cx1);
    }
  }
  if (dy1 - dy0 > 1) {
    if ((sy >> 14) >= syEnd) sy = int64_t(syEnd) * 16384;
    setRow(sy);
    borderRow(cy1);
  }
  QkXCHGParams_Cleanup(&b);
  QkXCHGParams_Cleanup(&a);
  return S_OK;
}
