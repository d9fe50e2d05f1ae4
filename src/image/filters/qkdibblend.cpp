// The blend walks the destination rectangle from its bottom row up, each row left to right, with
// exchange records of one pixel kind: S samples the source, D reads, blends and writes the
// destination, F cross-fades a result with a pixel by a per-pixel amount (feathering, the soft key's
// mask, the matte mix).
#include "image/filters/qkdibblend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/qkmemory.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/bitmap/qkdibparams.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/exchange/qkxchg.h"

namespace {

constexpr DWORD kBlendEdges = 0xF000;

double BlUnit(double v) { return v > 0 ? (v < 1 ? v : 1.0) : 0.0; }  // NaN to 0
WORD BlWord(double v) { return WORD(std::trunc(BlUnit(v) * 65535.0)); }
BYTE BlByte(double v) { return BYTE(std::trunc(BlUnit(v) * 255.0)); }

// A filter description: colour blue, green, red, alpha; tolerance, amount, level.
tQKDIBXCHGBLEND BlFilter(int index, const double (&colour)[4], double tolerance, double amount, double level) {
  tQKDIBXCHGBLEND f{};
  f.nBlend = index;
  for (int i = 0; i < 4; ++i) {
    f.colour16[i] = BlWord(colour[i]);
    f.colour8[i] = BlByte(colour[i]);
  }
  f.amount16 = BlWord(tolerance);
  f.amount8 = BlByte(tolerance);
  f.weight16 = BlWord(amount);
  f.weight8 = BlByte(amount);
  f.extra16 = BlWord(level);
  f.extra8 = BlByte(level);
  return f;
}

// Exchange records that hand pixels to each other: every one of the same pixel kind.
struct BlRecords {
  tQKDIBXCHGPARAMS rec[3];
  int count = 0;
  BlRecords() = default;
  BlRecords(const BlRecords&) = delete;
  BlRecords& operator=(const BlRecords&) = delete;
  ~BlRecords() {
    for (int i = 0; i < count; ++i) QkXCHGParams_Cleanup(&rec[i]);
  }
  struct Spec {
    DWORD dstType, srcType;
    tQKDIBXCHGBLEND blend;
  };
  // Opens one record per spec (at most 3), all of the kind the first one takes, or all 16-bit
  // when they would differ.
  HRESULT Open(const Spec* specs, int n, DWORD flags) {
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < count; ++i) QkXCHGParams_Cleanup(&rec[i]);
      count = 0;
      bool same = true;
      for (int i = 0; i < n; ++i) {
        QkXCHGParams_Init(&rec[i]);
        count = i + 1;
        const HRESULT hr =
            QkXCHGGetFunctionPointers(specs[i].dstType, specs[i].srcType, flags, &rec[i], &specs[i].blend, 0.0, 0.0);
        if (hr != S_OK) return hr;
        if (!rec[i].pfnRead || !rec[i].pfnWrite || !rec[i].pfnReadSample || !rec[i].pfnReadSampleEdge ||
            !rec[i].pfnBlend)
          return E_NOTIMPL;
        same = same && rec[i].nPixelKind == rec[0].nPixelKind;
      }
      if (same) return S_OK;
      flags |= QKXCHG_FORCE16;
    }
    return E_NOTIMPL;
  }
  bool Wide() const { return rec[0].nPixelKind != QKXCHG_KIND_8BIT; }
};

// The working pixel i of a record, 8 bytes in either kind.
void BlCopyPixel(tQKDIBXCHGPARAMS* to, int i, const tQKDIBXCHGPARAMS* from, int j) {
  std::memcpy(reinterpret_cast<BYTE*>(&to->aPixel) + 8 * i, reinterpret_cast<const BYTE*>(&from->aPixel) + 8 * j, 8);
}

// The prepared operands and the walk over them.
struct BlWalk {
  tQKDIBGENERICPARAMS p;
  int srcBpp = 0, dstBpp = 0;

  BYTE* DstPixel(int64_t x, int64_t y, DWORD* bit) const {
    const int64_t b = p.dstBitOffset + x * dstBpp;
    *bit = DWORD(b % 8);
    return p.dstFirst + y * p.dstStride + b / 8;
  }
  // The source sample of destination pixel (x, y) into the record's first pixel.
  void Sample(tQKDIBXCHGPARAMS* s, int64_t x, int64_t y, bool keyAware) const {
    int64_t ix = x, iy = y;
    if (p.scaled) {
      const int64_t px = x * p.xStep, py = y * p.yStep;
      ix = px >> 14;
      iy = py >> 14;
      s->nFracX = DWORD(px & 0x3FFF);
      s->nFracY = DWORD(py & 0x3FFF);
      s->nNextRow = y == p.dstHeight - 1 || p.srcHeight == 1 ? 0 : p.srcStride;
    }
    const int64_t b = p.srcBitOffset + ix * srcBpp;
    s->nSrcBit = DWORD(b % 8);
    s->pSrc = p.srcFirst + iy * p.srcStride + b / 8;
    if (!p.scaled) {
      s->pfnRead(s);
    } else if (x == p.dstWidth - 1 || ix >= p.srcWidth - 1) {
      // The source's last column (all of a one-column source): its right neighbour lies outside
      // the rectangle. The fraction is 0 there, so the plain sample would give the same value.
      s->pfnReadSampleEdge(s);
    } else if (keyAware) {
      s->pfnReadBlock(s);
      s->pfnBlendKeySample(s);
    } else {
      s->pfnReadSample(s);
    }
  }
  void Palettes(tQKDIBXCHGPARAMS* r, bool readsSource) const {
    qk::xchg::SetSourceColors(r, readsSource ? p.srcPalette : p.dstPalette, readsSource ? p.srcHeader : p.dstHeader);
    r->pDstColors = p.dstPalette;
    r->pInverseColors = p.quantizer;
  }
  // Reads destination pixel (x, y) into record d's first pixel and points d at it for the write.
  void ReadDst(tQKDIBXCHGPARAMS* d, int64_t x, int64_t y) const {
    d->pSrc = DstPixel(x, y, &d->nSrcBit);
    d->pfnRead(d);
    d->pDst = DstPixel(x, y, &d->nDstBit);
  }
};

// Cross-fade of record f: its first pixel moved towards its second by amount / 65536.
void BlFade(tQKDIBXCHGPARAMS* f, DWORD amount16) {
  f->blend.weight16 = WORD(std::min<DWORD>(amount16, 65535));
  f->blend.weight8 = BYTE(std::min<DWORD>(amount16 / 256, 255));
  f->pfnBlend(f);
}

// Grey bitmaps of the destination rectangle's size: rows bottom-up in walk order.
struct BlGrey {
  BITMAPINFOHEADER* h = nullptr;
  ~BlGrey() {
    if (h) QkDibFree(h, 0);
  }
  bool Alloc(int type, LONG w, LONG hgt) { return QkDibAlloc(&h, type, w, hgt, nullptr, 0, 1, 0) == S_OK && h; }
  template <class T>
  T* Row(int64_t y) const {
    return reinterpret_cast<T*>(QkDibPackedBits(h) + y * qk::DibStride(h->biBitCount, h->biWidth));
  }
};

// One softening pass from in to out (same size): every interior value whose input is not 0 becomes
// the kernel's weighted mean; the border of r pixels and the zeros keep their input values.
template <class T>
void BlSoftenPass(const BlGrey& in, BlGrey& out, int r) {
  static constexpr int k5[5][5] = {
      {1, 2, 3, 2, 1}, {2, 7, 11, 7, 2}, {3, 11, 17, 11, 3}, {2, 7, 11, 7, 2}, {1, 2, 3, 2, 1}};
  static constexpr int k3[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
  const int64_t w = in.h->biWidth, h = qk::DibRows(in.h);
  const int64_t stride = qk::DibStride(in.h->biBitCount, w);
  std::memcpy(QkDibPackedBits(out.h), QkDibPackedBits(in.h), size_t(stride * h));
  for (int64_t y = r; y < h - r; ++y) {
    T* o = out.Row<T>(y);
    for (int64_t x = r; x < w - r; ++x) {
      if (!in.Row<T>(y)[x]) continue;
      int64_t sum = 0;
      for (int dy = -r; dy <= r; ++dy) {
        const T* row = in.Row<T>(y + dy);
        for (int dx = -r; dx <= r; ++dx)
          sum += int64_t(row[x + dx]) * (r == 2 ? k5[dy + 2][dx + 2] : k3[dy + 1][dx + 1]);
      }
      o[x] = T(sum / (r == 2 ? 121 : 16));
    }
  }
}

// The keyed-matte path.
template <class T>
void BlSoftenMatte(BlGrey& a, BlGrey& b, double softness) {
  // Whole passes up to 255, then the 3 x 3 remainder.
  const double s = std::min(softness, 255.0);
  const int passes = int(s);
  BlGrey* cur = &a;
  BlGrey* other = &b;
  for (int i = 0; i < passes; ++i) {
    BlSoftenPass<T>(*cur, *other, 2);
    std::swap(cur, other);
  }
  if (s - passes >= 0.499) {
    BlSoftenPass<T>(*cur, *other, 1);
    std::swap(cur, other);
  }
  if (cur == &a)
    std::memcpy(QkDibPackedBits(b.h), QkDibPackedBits(a.h),
                size_t(qk::DibStride(a.h->biBitCount, a.h->biWidth) * qk::DibRows(a.h)));
}

HRESULT BlMatte(const BlWalk& walk, const tQKDIBBLENDPARAMS& prm, BITMAPINFOHEADER* dstHeader, void* dstBits,
                INT32 dstStride, DWORD flags) {
  const tQKDIBGENERICPARAMS& p = walk.p;
  const int greyType = flags == 3 || flags == 4 ? QKPT_GREY16 : QKPT_GREY8;
  BlGrey a, b;
  if (!a.Alloc(greyType, p.dstWidth, p.dstHeight) || !b.Alloc(greyType, p.dstWidth, p.dstHeight))
    return E_OUTOFMEMORY;
  const DWORD srcType = DWORD(QkGetPixelType(p.srcHeader)), dstType = DWORD(QkGetPixelType(p.dstHeader));

  // Matte A: the source sample through the distance, grey or ramp routine, stored as grey.
  {
    static constexpr int kRoutine[4] = {15, 16, 17, 16};
    const double key[4] = {prm.keyBlue, prm.keyGreen, prm.keyRed, prm.alpha};
    BlRecords::Spec spec{DWORD(greyType), srcType,
                         BlFilter(kRoutine[prm.matteKind], key, prm.highLevel, prm.amount, prm.lowLevel)};
    BlRecords m;
    HRESULT hr = m.Open(&spec, 1, flags);
    if (hr != S_OK) return hr;
    tQKDIBXCHGPARAMS* x = &m.rec[0];
    walk.Palettes(x, true);
    x->pLut8 = prm.byteTable;
    x->pLut16 = prm.wordTable;
    for (int64_t y = 0; y < p.dstHeight; ++y) {
      x->pDst = a.Row<BYTE>(y);
      x->nDstBit = 0;
      for (int64_t i = 0; i < p.dstWidth; ++i) {
        walk.Sample(x, i, y, false);
        BlCopyPixel(x, 1, x, 0);
        x->pfnBlend(x);
        x->pfnWrite(x);
      }
    }
  }

  if (prm.softness > 0.499) {
    if (greyType == QKPT_GREY16) BlSoftenMatte<WORD>(a, b, prm.softness);
    else BlSoftenMatte<BYTE>(a, b, prm.softness);
  } else {
    std::memcpy(QkDibPackedBits(b.h), QkDibPackedBits(a.h),
                size_t(qk::DibStride(a.h->biBitCount, a.h->biWidth) * qk::DibRows(a.h)));
  }

  if (prm.showMatte == 1)
    return QkDibCopy(dstHeader, dstBits, nullptr, dstStride, b.h, nullptr, nullptr, 0, 3, 0.0, 0.0);

  // The mix through matte B: a cross-fade to the source, or the shadow transfer with the matte as
  // the source's alpha.
  const bool plain = prm.plainMix != 0;
  const double shadow[4] = {prm.shadowBlue, prm.shadowGreen, prm.shadowRed, 1.0};
  const tQKDIBXCHGBLEND mix = BlFilter(plain ? 3 : 14, shadow, 0, 0, 0);
  const BlRecords::Spec specs[2] = {{dstType, srcType, mix}, {dstType, dstType, mix}};
  BlRecords r;
  HRESULT hr = r.Open(specs, 2, flags);
  if (hr != S_OK) return hr;
  tQKDIBXCHGPARAMS* s = &r.rec[0];
  tQKDIBXCHGPARAMS* d = &r.rec[1];
  walk.Palettes(s, true);
  walk.Palettes(d, false);
  const bool wide = r.Wide();
  for (int64_t y = 0; y < p.dstHeight; ++y) {
    for (int64_t i = 0; i < p.dstWidth; ++i) {
      const DWORD m = greyType == QKPT_GREY16 ? b.Row<WORD>(y)[i] : DWORD(b.Row<BYTE>(y)[i]) * 256;
      walk.ReadDst(d, i, y);
      walk.Sample(s, i, y, false);
      BlCopyPixel(d, 1, s, 0);
      if (plain) {
        d->blend.weight16 = WORD(std::min<DWORD>(m, 65535));
        d->blend.weight8 = BYTE(m >> 8);
      } else if (wide) {
        d->aPixel.p16[1].a = WORD(std::min<DWORD>(m, 65535));
      } else {
        d->aPixel.p8[1].a = BYTE(m >> 8);
      }
      d->pfnBlend(d);
      d->pfnWrite(d);
    }
  }
  return S_OK;
}

// The soft colour key of modes 4 and 5.
HRESULT BlSoftKey(const BlWalk& walk, const tQKDIBXCHGBLEND& filter, BITMAPINFOHEADER* dstHeader, void* dstBits,
                  INT32 dstStride, DWORD flags) {
  const tQKDIBGENERICPARAMS& p = walk.p;
  const DWORD srcType = DWORD(QkGetPixelType(p.srcHeader)), dstType = DWORD(QkGetPixelType(p.dstHeader));
  const BlRecords::Spec specs[3] = {
      {dstType, srcType, filter}, {dstType, dstType, filter}, {dstType, dstType, BlFilter(3, {}, 0, 0, 0)}};
  BlRecords r;
  HRESULT hr = r.Open(specs, 3, flags);
  if (hr != S_OK) return hr;
  tQKDIBXCHGPARAMS* s = &r.rec[0];
  tQKDIBXCHGPARAMS* d = &r.rec[1];
  tQKDIBXCHGPARAMS* f = &r.rec[2];
  walk.Palettes(s, true);
  walk.Palettes(d, false);
  walk.Palettes(f, false);
  const bool keyAware = p.scaled && (s->dwFlags & QKXCHG_EXACT) && s->pfnReadBlock && s->pfnBlendKeySample;
  const int width = int((flags >> 16) & 255);

  BlGrey mask, copy;
  if (!mask.Alloc(QKPT_GREY16, p.dstWidth, p.dstHeight) || !copy.Alloc(QKPT_GREY16, p.dstWidth, p.dstHeight))
    return E_OUTOFMEMORY;
  for (int64_t y = 0; y < p.dstHeight; ++y) {
    WORD* row = copy.Row<WORD>(y);
    for (int64_t i = 0; i < p.dstWidth; ++i) {
      walk.Sample(s, i, y, keyAware);
      BlCopyPixel(s, 1, s, 0);
      s->pfnBlendKeyMask(s);
      row[i] = (r.Wide() ? s->aPixel.p16[0].b : s->aPixel.p8[0].b) ? 65535 : 0;
    }
  }
  const int radius = width < 3 ? 1 : 2;
  BlSoftenPass<WORD>(copy, mask, radius);
  for (int64_t y = radius; y < p.dstHeight - radius; ++y) {
    WORD* row = mask.Row<WORD>(y);
    for (int64_t i = radius; i < p.dstWidth - radius; ++i)
      if (row[i] >= 1 && row[i] <= 65534) {
        const double v = row[i], t = v / 65536.0;
        row[i] = WORD(std::trunc(v * t * t));
      }
  }
  if (width == 255)
    return QkDibCopy(dstHeader, dstBits, nullptr, dstStride, mask.h, nullptr, nullptr, 0, 3, 0.0, 0.0);

  for (int64_t y = 0; y < p.dstHeight; ++y) {
    const WORD* row = mask.Row<WORD>(y);
    for (int64_t i = 0; i < p.dstWidth; ++i) {
      const WORD m = row[i];
      if (!m) continue;
      walk.ReadDst(d, i, y);
      walk.Sample(s, i, y, keyAware);
      tQKXCHGPIXELS before;
      std::memcpy(&before, &d->aPixel, 8);
      BlCopyPixel(d, 1, s, 0);
      d->pfnBlend(d);
      if (m < 65535) {
        // O + (P - O) x m / 65536
        std::memcpy(&f->aPixel, &before, 8);
        BlCopyPixel(f, 1, d, 0);
        BlFade(f, m);
        BlCopyPixel(d, 0, f, 0);
      }
      d->pfnWrite(d);
    }
  }
  return S_OK;
}

// The plain and feathered paths.
HRESULT BlPixels(const BlWalk& walk, const tQKDIBXCHGBLEND& filter, DWORD flags) {
  const tQKDIBGENERICPARAMS& p = walk.p;
  const DWORD srcType = DWORD(QkGetPixelType(p.srcHeader)), dstType = DWORD(QkGetPixelType(p.dstHeader));
  const BlRecords::Spec specs[3] = {
      {dstType, srcType, filter}, {dstType, dstType, filter}, {dstType, dstType, BlFilter(3, {}, 0, 0, 0)}};
  BlRecords r;
  HRESULT hr = r.Open(specs, 3, flags);
  if (hr != S_OK) return hr;
  tQKDIBXCHGPARAMS* s = &r.rec[0];
  tQKDIBXCHGPARAMS* d = &r.rec[1];
  tQKDIBXCHGPARAMS* f = &r.rec[2];
  walk.Palettes(s, true);
  walk.Palettes(d, false);
  walk.Palettes(f, false);
  const bool keyAware = (filter.nBlend == 4 || filter.nBlend == 5) && p.scaled && (s->dwFlags & QKXCHG_EXACT) &&
                        s->pfnReadBlock && s->pfnBlendKeySample;

  // Feathering: W source pixels from each flagged edge, k the fade per pixel of depth.
  const DWORD edges = flags & kBlendEdges;
  int64_t W = (flags >> 16) & 255;
  if (p.scaled) W = W * std::max(p.xStep, p.yStep) / 16384;
  if (!edges) W = 0;
  const int64_t k = 65535 / (W + 1);

  for (int64_t y = 0; y < p.dstHeight; ++y) {
    const int64_t sy = p.scaled ? (y * p.yStep) >> 14 : y;  // source row from the bottom
    int64_t rowFeather = 0;
    if (W) {
      const auto depth = [&](int64_t d) { return d < W ? W - d : 0; };
      if (edges & 0x1000) rowFeather = std::max(rowFeather, depth(p.srcHeight - 1 - sy + p.srcInset.top));
      if (edges & 0x2000) rowFeather = std::max(rowFeather, depth(sy + p.srcInset.bottom));
    }
    for (int64_t i = 0; i < p.dstWidth; ++i) {
      walk.ReadDst(d, i, y);
      walk.Sample(s, i, y, keyAware);
      tQKXCHGPIXELS before;
      std::memcpy(&before, &d->aPixel, 8);
      BlCopyPixel(d, 1, s, 0);
      d->pfnBlend(d);
      int64_t a = rowFeather;
      if (W && (edges & 0xC000)) {
        const int64_t sx = p.scaled ? (i * p.xStep) >> 14 : i;
        if (edges & 0x4000) a = std::max(a, sx + p.srcInset.left < W ? W - sx - p.srcInset.left : 0);
        if (edges & 0x8000) {
          const int64_t dr = p.srcWidth - 1 - sx + p.srcInset.right;
          a = std::max(a, dr < W ? W - dr : 0);
        }
      }
      if (a > 0) {
        // P + (O - P) x a x k / 65536
        BlCopyPixel(f, 0, d, 0);
        std::memcpy(reinterpret_cast<BYTE*>(&f->aPixel) + 8, &before, 8);
        BlFade(f, DWORD(a * k));
        BlCopyPixel(d, 0, f, 0);
      }
      d->pfnWrite(d);
    }
  }
  return S_OK;
}

}  // namespace

QK_API HRESULT QkDibBlend(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, INT32 dstStride,
                          BITMAPINFOHEADER* srcHeader, const void* srcBits, const RECT* srcRect, INT32 srcStride,
                          const tQKDIBBLENDPARAMS* params, DWORD flags) {
  if (!params) return E_POINTER;
  const bool matte = params->matte == 1;
  // Routines are looked up by these numbers: anything else is refused before any table is read.
  if (matte ? params->matteKind > QKDIBMATTE_GREY2 : params->mode > 19) return E_INVALIDARG;
  BlWalk walk;
  if (!DibPrepareGenericParam(&walk.p, dstHeader, 0.0, dstBits, dstRect, dstStride, srcHeader, 0.0, srcBits, srcRect,
                              srcStride, flags)) {
    DibCleanupGenericParam(&walk.p);
    return S_OK;
  }
  walk.srcBpp = QkGetPixelBitsPerChannel(QkGetPixelType(srcHeader), nullptr);
  walk.dstBpp = QkGetPixelBitsPerChannel(QkGetPixelType(dstHeader), nullptr);
  HRESULT hr;
  if (matte) {
    hr = BlMatte(walk, *params, dstHeader, dstBits, dstStride, flags);
  } else {
    const double colour[4] = {params->blue, params->green, params->red, params->alpha};
    const tQKDIBXCHGBLEND filter =
        BlFilter(int(params->mode), colour, params->tolerance, params->amount, params->level);
    if ((flags & kBlendEdges) && (params->mode == 4 || params->mode == 5))
      hr = BlSoftKey(walk, filter, dstHeader, dstBits, dstStride, flags);
    else
      hr = BlPixels(walk, filter, flags);
  }
  DibCleanupGenericParam(&walk.p);
  return hr;
}
