// The palette quantizer. QkDibQuantizePalette marks the 5-bit colours of the image in a cube, then
// looks for the smallest box shape whose boxes (growing from 1 times its extent at black to nearly
// 2 times at white) cover them in no more boxes than the palette holds; each box gives one entry.
// QkDibCreateColorQuantizer floods the cube from the palette's cells, one city-block step a
// generation.
#include "image/core/bitmap/qkquantize.h"

#include <algorithm>
#include <cstring>

#include "base/qkmemory.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/exchange/qkxchg.h"

namespace {

constexpr int kCells = 32768;
constexpr BYTE kAbsent = 255;  // a colour that does not occur
constexpr BYTE kFresh = 10;    // an occurring colour no pass has tagged yet
constexpr BYTE kBuildTag = 5;
constexpr int kLastBoxSize = 32;  // from here on the boxes reach the cube's end from every start

inline int Cell(int r, int g, int b) { return r * 1024 + g * 32 + b; }

struct BoxShape {
  int er, eg, eb;
  BYTE tag;
};

// Starts a box at every occurring cell (in index order) not yet holding the tag and tags every
// occurring cell of the box; onBox gets the box's first cell and the largest r, g, b it tagged.
// Stops after limit boxes (then answers limit + 1, the cube's tags no longer meaningful).
template <class OnBox>
int CoverWithBoxes(BYTE* cube, const BoxShape& shape, int limit, OnBox&& onBox) {
  int count = 0;
  for (int r = 0; r < 32; ++r)
    for (int g = 0; g < 32; ++g)
      for (int b = 0; b < 32; ++b) {
        const BYTE v = cube[Cell(r, g, b)];
        if (v == kAbsent || v == shape.tag) continue;
        if (count == limit) return limit + 1;
        const int s = 96 + r + g + b;
        const int r1 = std::min(r + s * shape.er / 96, 32), g1 = std::min(g + s * shape.eg / 96, 32),
                  b1 = std::min(b + s * shape.eb / 96, 32);
        int mr = r, mg = g, mb = b;
        for (int rr = r; rr < r1; ++rr)
          for (int gg = g; gg < g1; ++gg)
            for (int bb = b; bb < b1; ++bb) {
              BYTE& c = cube[Cell(rr, gg, bb)];
              if (c == kAbsent || c == shape.tag) continue;
              c = shape.tag;
              mr = std::max(mr, rr);
              mg = std::max(mg, gg);
              mb = std::max(mb, bb);
            }
        ++count;
        onBox(r, g, b, mr, mg, mb);
      }
  return count;
}

// Every occurring cell back to fresh (after a pass cut short).
void RefreshCube(BYTE* cube) {
  for (int i = 0; i < kCells; ++i)
    if (cube[i] != kAbsent) cube[i] = kFresh;
}

// The shape to build the palette with: the first box size n (2..32) with a shape whose count is
// 1..max, the largest count of that n (the earlier shape on equal counts). When not even n = 32
// fits, the largest boxes of all.
BoxShape ChooseShape(BYTE* cube, int max) {
  for (int n = 2; n <= kLastBoxSize; ++n) {
    const int m = n - 1;
    const BoxShape shapes[7] = {{n, m, m, 1}, {m, n, m, 2}, {m, m, n, 3}, {n, n, m, 1},
                                {n, m, n, 2}, {m, n, n, 3}, {n, n, n, 4}};
    int bestCount = 0;
    BoxShape best{};
    for (const BoxShape& shape : shapes) {
      const int count = CoverWithBoxes(cube, shape, max, [](int, int, int, int, int, int) {});
      if (count > max) {
        RefreshCube(cube);
        continue;
      }
      if (count >= 1 && count > bestCount) {
        bestCount = count;
        best = shape;
      }
    }
    if (bestCount) return best;
  }
  return {kLastBoxSize, kLastBoxSize, kLastBoxSize, 4};
}

}  // namespace

QK_API HRESULT QkDibQuantizePalette(BITMAPINFOHEADER* dst, const BITMAPINFOHEADER* src, const void* srcBits,
                                    const RECT* srcRect, LONG srcStride, DWORD flags) {
  if (!dst || !src) return E_INVALIDARG;
  const int srcType = QkGetPixelType(src);
  if (!qk::IsBitmapPixelType(srcType)) return E_NOTIMPL;
  const BYTE* bits = QkDibBitsOrPacked(src, srcBits);
  const int64_t width = src->biWidth, rows = qk::DibRows(src);
  int64_t left = 0, top = 0, right = width, bottom = rows;
  if (srcRect) {
    left = std::max<int64_t>(left, srcRect->left);
    top = std::max<int64_t>(top, srcRect->top);
    right = std::min<int64_t>(right, srcRect->right);
    bottom = std::min<int64_t>(bottom, srcRect->bottom);
  }
  const int dstType = QkGetPixelType(dst);
  if (dstType != QKPT_PAL4 && dstType != QKPT_PAL8) return E_NOTIMPL;
  const int max = int(std::min<DWORD>(dst->biClrUsed, DWORD(qk::kDibMaxColors) + 1));
  if (max == 0 || max > qk::kDibMaxColors) return E_INVALIDARG;
  if (left >= right || top >= bottom || !bits) return S_OK;

  BYTE* cube = static_cast<BYTE*>(qk::GlobalAllocLocked(kCells));
  if (!cube) return E_OUTOFMEMORY;
  std::memset(cube, kAbsent, kCells);

  // The source's colour table, padded to 256 entries so that any index reads an entry.
  RGBQUAD colors[256] = {};
  const int64_t entries = std::min<int64_t>(qk::DibColorEntries(src), 256);
  if (entries > 0)
    std::memcpy(colors, reinterpret_cast<const BYTE*>(src) + src->biSize, size_t(entries) * sizeof(RGBQUAD));

  tQKDIBXCHGPARAMS x;
  QkXCHGParams_Init(&x);
  QkXCHGGetFunctionPointers(DWORD(dstType), DWORD(srcType), flags, &x, nullptr, 0.0, 0.0);
  x.pSrcColors = colors;
  const bool wide = (x.dwFlags & QKXCHG_FORCE16) != 0;
  const int64_t bpp = qk::PixelTypeBits(srcType);
  for (int64_t y = top; y < bottom; ++y) {
    const BYTE* row = qk::DibRow(src, const_cast<BYTE*>(bits), srcStride, y);
    x.pSrc = row + bpp * left / 8;
    x.nSrcBit = DWORD(bpp * left % 8);
    for (int64_t i = left; i < right; ++i) {
      x.pfnRead(&x);
      int cell;
      if (wide) {
        const tQKPIXEL64& p = x.aPixel.p16[0];
        cell = Cell(p.r >> 11, p.g >> 11, p.b >> 11);
      } else {
        const tQKXCHGPIXEL8& p = x.aPixel.p8[0];
        cell = Cell(p.r >> 3, p.g >> 3, p.b >> 3);
      }
      if (cube[cell] == kAbsent) cube[cell] = kFresh;
    }
  }
  QkXCHGParams_Cleanup(&x);

  const BoxShape shape = ChooseShape(cube, max);
  RGBQUAD* out = reinterpret_cast<RGBQUAD*>(reinterpret_cast<BYTE*>(dst) + dst->biSize);
  int written = 0;
  CoverWithBoxes(cube, {shape.er, shape.eg, shape.eb, kBuildTag}, kCells,
                 [&](int r, int g, int b, int mr, int mg, int mb) {
                   if (written == max) return;
                   out[written++] = {BYTE((b + mb) / 2 * 8), BYTE((g + mg) / 2 * 8), BYTE((r + mr) / 2 * 8), 0};
                 });
  qk::GlobalFreeLocked(cube);
  return S_OK;
}

QK_API HRESULT QkDibCreateColorQuantizer(BYTE** map, const BITMAPINFOHEADER* palette) {
  if (!map) return E_INVALIDARG;
  *map = nullptr;
  if (!palette || palette->biClrUsed == 0 || palette->biClrUsed > DWORD(qk::kDibMaxColors)) return E_INVALIDARG;
  const int count = int(palette->biClrUsed);
  const RGBQUAD* colors = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(palette) + palette->biSize);

  BYTE* out = static_cast<BYTE*>(qk::GlobalAllocLocked(kCells));
  BYTE* generation = static_cast<BYTE*>(qk::GlobalAllocLocked(kCells));
  if (!out || !generation) {
    qk::GlobalFreeLocked(out);
    qk::GlobalFreeLocked(generation);
    return E_OUTOFMEMORY;
  }
  // A cell is taken when its generation is set (not when its index differs from 255): index 255
  // is a palette entry like any other.
  int left = kCells;
  for (int i = 0; i < count; ++i) {
    const int cell = Cell(colors[i].rgbRed >> 3, colors[i].rgbGreen >> 3, colors[i].rgbBlue >> 3);
    if (generation[cell]) continue;
    out[cell] = BYTE(i);
    generation[cell] = 1;
    --left;
  }
  // Generation k takes the free neighbours of generation k - 1; the largest city-block distance
  // in the cube is 93, so at most 94 generations run.
  static constexpr int kStep[6][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int k = 2; left > 0 && k <= 95; ++k)
    for (int r = 0; r < 32; ++r)
      for (int g = 0; g < 32; ++g)
        for (int b = 0; b < 32; ++b) {
          const int cell = Cell(r, g, b);
          if (generation[cell] != k - 1) continue;
          for (const auto& d : kStep) {
            const int nr = r + d[0], ng = g + d[1], nb = b + d[2];
            if (nr < 0 || nr > 31 || ng < 0 || ng > 31 || nb < 0 || nb > 31) continue;
            const int n = Cell(nr, ng, nb);
            if (generation[n]) continue;
            out[n] = out[cell];
            generation[n] = BYTE(k);
            --left;
          }
        }
  qk::GlobalFreeLocked(generation);
  *map = out;
  return S_OK;
}
