// Stretching and special blits: StretchBlt, StretchDIBits, SetDIBitsToDevice, MaskBlt, PlgBlt,
// TransparentBlt, AlphaBlend and GradientFill.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/core/winsys.h"
#include "platform/ui/gdi/gdi_blit.h"
#include "platform/ui/gdi/gdi_shapes.h"

namespace qkui {
namespace {

// Nearest source pixels for the target pixels [from, to) of n, from m source pixels, sampling
// at pixel centres in 16.16 fixed point (the same steps as pixman's nearest filter); with ranges,
// also the source pixels [lo, hi) each target pixel covers when shrinking.
struct Axis {
  Axis(int n, int m, bool flip, int f, int t, bool ranges) : from(f) {
    // Each target step advances by m / n source pixels, and v0 is half a step, the centre of
    // target pixel 0. For n = 4 and m = 2 the step is 32768 and v0 is 16384, giving source pixels
    // 0, 0, 1, 1. n must not be zero, which the callers ensure.
    const int64_t step = (int64_t(m) << 16) / n, v0 = (int64_t(32768) * step + 32768) >> 16;
    auto near = [&](int64_t i) {
      // The -1 sends a centre that falls exactly between two source pixels to the lower one: with
      // n = 2 and m = 4 the samples are 0 and 2. The clamp holds rounding at the far end inside
      // the source, and a flip then mirrors the index.
      const int v = int(std::clamp<int64_t>((v0 + i * step - 1) >> 16, 0, m - 1));
      return flip ? m - 1 - v : v;
    };
    for (int i = f; i < t; ++i) {
      const int a = near(i);
      int l = a, h = a + 1;
      // A range runs from this pixel's sample up to the sample of the next target pixel, or to m
      // at the end. Shrinking 4 to 2 gives [0, 2) and [2, 4). The next sample comes from the whole
      // axis and not from the clipped part, so clipping does not change the ranges.
      if (ranges && !flip) h = std::max(a + 1, i + 1 < n ? near(i + 1) : m);
      // When flipped, samples fall as i grows, so the range extends downwards instead: 4 to 2
      // gives [2, 4) and then [0, 2).
      if (ranges && flip) l = std::min(a, (i + 1 < n ? near(i + 1) : -1) + 1);
      at.push_back(a);
      lo.push_back(l);
      hi.push_back(h);
      srcLo = std::min(srcLo, l);
      srcHi = std::max(srcHi, h);
    }
  }
  // The index is a position in the target rectangle and must lie in the range given to the
  // constructor, because just those entries are stored.
  int At(int i) const { return at[size_t(i - from)]; }
  int Lo(int i) const { return lo[size_t(i - from)]; }
  int Hi(int i) const { return hi[size_t(i - from)]; }
  int from;
  std::vector<int> at, lo, hi;
  // The span of source pixels touched by the stored entries. StretchInto uses it to convert no
  // more columns than it needs.
  int srcLo = INT32_MAX, srcHi = INT32_MIN;
};

// Indices into the target run from 0 to dw or dh, and an Axis maps them to indices into the source
// rectangle. Mirroring is held in the flip flags alone, so the extents are positive.
struct Stretch {
  int dx, dy, dw, dh;  // target rectangle, surface coordinates, normalized
  int sx, sy, sw, sh;  // source rectangle, source surface coordinates, normalized
  bool flipX, flipY;
};

// Normalizes both rectangles: a flip where the signs differ.
bool Normalize(int xD, int yD, int wD, int hD, int xS, int yS, int wS, int hS, Stretch* st) {
  // INT32_MIN is refused because its negation does not fit an int.
  if (wD == 0 || hD == 0 || wS == 0 || hS == 0 || wD == INT32_MIN || hD == INT32_MIN || wS == INT32_MIN ||
      hS == INT32_MIN)
    return false;
  // Taken before side() strips the signs. Two negative extents cancel out, so the picture is
  // mirrored just when one of the pair is negative.
  const bool flipX = (wD < 0) != (wS < 0), flipY = (hD < 0) != (hS < 0);
  // A negative extent counts back from its point; every rectangle must stay within +-2^30 at
  // its start and end within the integers.
  bool ok = true;
  auto side = [&](int& at, int& w) {
    int64_t a = at, e = w;
    // With a start of 10 and an extent of -4 the result is start 7 and extent 4, covering 7 to 10,
    // so the given point stays part of the rectangle.
    if (e < 0) a += e + 1, e = -e;
    ok = ok && a >= -(int64_t(1) << 30) && a <= (int64_t(1) << 30) && a + e <= INT32_MAX;
    at = int(a), w = int(e);
  };
  side(xD, wD), side(yD, hD), side(xS, wS), side(yS, hS);
  *st = Stretch{xD, yD, wD, hD, xS, yS, wS, hS, flipX, flipY};
  // The rectangles are written even when a limit was broken, so a caller must look at the result
  // before using them.
  return ok;
}

// The part of the target rectangle inside the clip, as index ranges of the rectangle: false when
// nothing is visible.
bool Visible(const Raster& r, const Stretch& st, int* fx, int* tx, int* fy, int* ty) {
  // With the clip from 50 to 100 and a target at 30 that is 40 wide, the visible indices are 20 to
  // 40. This uses the bounding box of the clip, and ForEachClipped deals with its exact shape.
  const RECT b = r.clip.Box();
  *fx = int(std::clamp<int64_t>(int64_t(b.left) - st.dx, 0, st.dw));
  *tx = int(std::clamp<int64_t>(int64_t(b.right) - st.dx, 0, st.dw));
  *fy = int(std::clamp<int64_t>(int64_t(b.top) - st.dy, 0, st.dh));
  *ty = int(std::clamp<int64_t>(int64_t(b.bottom) - st.dy, 0, st.dh));
  return *fx < *tx && *fy < *ty;
}

// Converted source rows over the columns [x0, x1) of the source (those inside it are valid).
struct RowCache {
  // Both column limits are clamped to the source, so a rectangle hanging over the edge converts
  // just the part that exists. The converter and the surface are borrowed and must outlive the
  // cache.
  RowCache(const Converter* c, const Surface* s, int64_t a, int64_t b)
      : cv(c), src(s), x0(int(std::clamp<int64_t>(a, 0, s->width))), x1(int(std::clamp<int64_t>(b, x0, s->width))) {}
  const Converter* cv;
  const Surface* src;
  int x0, x1;
  // No row passes the range check with this number, so the first valid Get always converts.
  int y = INT32_MIN;
  std::vector<uint32_t> row;
  // The row's pixels from x0; null when the row is outside the source.
  const uint32_t* Get(int sy) {
    if (sy < 0 || sy >= src->height) return nullptr;
    // One row is kept, which pays off when several target rows read the same source row. The
    // returned pointer is good until a different row is asked for.
    if (sy != y) {
      y = sy;
      // The extra element keeps data() from being null when there are no columns, since null means
      // that the row is outside the source.
      row.resize(size_t(x1 - x0) + 1);
      if (x1 > x0) cv->Row(x0, sy, x1 - x0, row.data());
    }
    return row.data();
  }
  bool Valid(int x) const { return x >= x0 && x < x1; }
};

// The stretched source for target rows: nearest, or combined over the covered source pixels.
void StretchInto(Raster& r, const Stretch& st, const Surface& src, const Converter& cv, const Pattern* pat, uint8_t rop,
                 int mode) {
  int fx, tx, fy, ty;
  if (!Visible(r, st, &fx, &tx, &fy, &ty)) return;
  const bool shrinkX = st.sw > st.dw, shrinkY = st.sh > st.dh;
  // Pixels are combined when at least one axis shrinks and the mode asks for it. An axis that does
  // not shrink keeps ranges of one pixel. In other cases the nearest pixel is taken.
  const bool combine = (mode == BLACKONWHITE || mode == WHITEONBLACK || mode == HALFTONE) && (shrinkX || shrinkY);
  const Axis ax(st.dw, st.sw, st.flipX, fx, tx, combine && shrinkX), ay(st.dh, st.sh, st.flipY, fy, ty, combine && shrinkY);
  // Plain copying needs 32-bit pixels of the same layout on both sides, two different surfaces and
  // a source rectangle wholly inside the source, because the fast loop checks no bounds and
  // converts nothing.
  const bool fast = !combine && rop == 0xCC && cv.mode == Converter::Same && src.bpp == 32 && r.s->bpp == 32 &&
                    &src != r.s && st.sx >= 0 && st.sy >= 0 && int64_t(st.sx) + st.sw <= src.width &&
                    int64_t(st.sy) + st.sh <= src.height;
  RowCache cache(&cv, &src, int64_t(st.sx) + ax.srcLo, int64_t(st.sx) + ax.srcHi);
  const size_t cols = size_t(tx - fx);
  std::vector<uint32_t> srow(cols), drow(cols), prow(cols), out(cols);
  std::vector<uint8_t> use(cols);
  const bool usePat = RopUsesPat(rop);
  ForEachClipped(r, RECT{st.dx + fx, st.dy + fy, st.dx + tx, st.dy + ty}, [&](int x0, int y0, int x1, int y1) {
    const int n = x1 - x0;
    for (int y = y0; y < y1; ++y) {
      const int iy = y - st.dy;
      if (fast) {
        uint32_t* d = reinterpret_cast<uint32_t*>(r.s->Row(y)) + x0;
        // The row above must belong to this same clip rectangle, otherwise it may not have been
        // written over these columns. When 2 rows grow to 4, target rows 1 and 3 are copied from
        // the rows above them.
        if (y > y0 && ay.At(iy) == ay.At(iy - 1)) {
          // The same source row as the row above: copy that.
          std::memcpy(d, reinterpret_cast<const uint32_t*>(r.s->Row(y - 1)) + x0, size_t(n) * 4);
          continue;
        }
        const uint32_t* s = reinterpret_cast<const uint32_t*>(src.Row(st.sy + ay.At(iy))) + st.sx;
        // The table starts at target index fx, so the column offset within it is x0 - st.dx - fx.
        const int* m = ax.at.data() + (x0 - st.dx - fx);
        for (int i = 0; i < n; ++i) d[i] = s[m[i]];
        continue;
      }
      if (!combine) {
        const uint32_t* s = cache.Get(st.sy + ay.At(iy));
        for (int i = 0; i < n; ++i) {
          const int sx = st.sx + ax.At(x0 - st.dx + i);
          // Pixels outside the source are flagged as unused, and the target keeps its value there.
          const bool ok = s && cache.Valid(sx);
          srow[size_t(i)] = ok ? s[sx - cache.x0] : 0;
          use[size_t(i)] = ok;
        }
      } else {
        // Several source pixels per target pixel: AND, OR, or their average colour.
        const int ya = std::max<int64_t>(int64_t(st.sy) + ay.Lo(iy), 0) - st.sy;
        const int yb = std::min<int64_t>(int64_t(st.sy) + ay.Hi(iy), src.height) - st.sy;
        for (int i = 0; i < n; ++i) {
          const int ix = x0 - st.dx + i;
          const int xa = std::max<int64_t>(int64_t(st.sx) + ax.Lo(ix), cache.x0) - st.sx;
          const int xb = std::min<int64_t>(int64_t(st.sx) + ax.Hi(ix), cache.x1) - st.sx;
          // The start value must not affect the result: all ones for AND, zero for OR.
          uint32_t acc = mode == BLACKONWHITE ? 0xFFFFFFFFu : 0;
          uint64_t sum[3] = {0, 0, 0}, count = 0;
          for (int yy = ya; yy < yb; ++yy) {
            const uint32_t* s = cache.Get(st.sy + yy);
            for (int xx = xa; xx < xb; ++xx) {
              const uint32_t v = s[st.sx + xx - cache.x0];
              if (mode == BLACKONWHITE) acc &= v;
              else if (mode == WHITEONBLACK) acc |= v;
              else {
                // Averaging is done on red, green and blue, because adding packed pixel values
                // would carry from one channel into the next.
                const COLORREF c = r.s->ToColor(v);
                sum[0] += GetRValue(c), sum[1] += GetGValue(c), sum[2] += GetBValue(c);
              }
              ++count;
            }
          }
          // Adding half the count rounds to nearest: a sum of 10 over 4 pixels gives 12 / 4 = 3.
          if (mode == HALFTONE && count)
            acc = r.s->ToPixel(RGB((sum[0] + count / 2) / count, (sum[1] + count / 2) / count,
                                   (sum[2] + count / 2) / count));
          srow[size_t(i)] = acc & r.s->pixelMask;
          // A target pixel whose range lies wholly outside the source stays as it is.
          use[size_t(i)] = count > 0;
        }
      }
      // The raster operation runs on a copy of the target row, and then just the pixels that count
      // are taken over. This keeps target pixels that are outside the source or masked out by the
      // pattern.
      r.s->ReadRow(x0, y, n, drow.data());
      if (usePat) pat->Row(x0, y, n, prow.data());
      std::copy(drow.begin(), drow.begin() + n, out.begin());
      ApplyRop(rop, out.data(), srow.data(), usePat ? prow.data() : nullptr, n, r.s->pixelMask);
      const uint8_t* mask = usePat ? pat->MaskRow(y) : nullptr;
      for (int i = 0; i < n; ++i) {
        bool keep = use[size_t(i)];
        // The double remainder keeps the tile column positive left of the pattern origin: at
        // distance -3 with a tile 8 wide it is 5. A zero in the mask leaves the target pixel
        // alone.
        if (keep && mask) keep = mask[size_t(((x0 + i - pat->ox) % pat->tw + pat->tw) % pat->tw)];
        if (keep) drow[size_t(i)] = out[size_t(i)];
      }
      r.s->WriteRow(x0, y, n, drow.data());
    }
  });
}

}  // namespace
}  // namespace qkui

using namespace qkui;

QKPLAT_API BOOL StretchBlt(HDC hdcDest, int xDest, int yDest, int wDest, int hDest, HDC hdcSrc, int xSrc, int ySrc,
                           int wSrc, int hSrc, DWORD rop) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdcDest, "StretchBlt");
  if (!dc) return FALSE;
  // The ternary code sits in bits 16 to 23, so 0x00CC0020 gives 0xCC.
  const uint8_t rop3 = uint8_t(rop >> 16);
  // Operations that do not read a source leave before hdcSrc is looked up, so the source handle
  // plays no part in them.
  if (!RopUsesSrc(rop3)) return DoPatBlt(*dc, xDest, yDest, wDest, hDest, rop3);
  SourceRef src;
  if (!SourceOf(hdcSrc, "StretchBlt", &src)) return FALSE;
  Raster r;
  if (!MakeRaster(*dc, &r)) return FALSE;
  POINT d = ToDevice(dc->st, xDest, yDest), s = ToDevice(src.dc->st, xSrc, ySrc);
  Stretch st;
  // Points are converted to surface coordinates, while the extents are used as given. On refusal,
  // a zero extent counts as success with nothing to draw, and a rectangle out of range is a
  // failure.
  if (!Normalize(r.X(d.x), r.Y(d.y), wDest, hDest, s.x + src.dc->org.x, s.y + src.dc->org.y, wSrc, hSrc, &st))
    return wDest && hDest && wSrc && hSrc ? FALSE : TRUE;
  Converter cv = MakeConverter(*src.surf, src.dc.get(), *r.s, *dc);
  Pattern pat = RopUsesPat(rop3) ? MakePattern(*dc, dc->st.brush.get(), r) : Pattern();
  // Equal sizes without mirroring go through the ordinary blit, first cut to the source. The
  // differences sx - dx and sy - dy stay valid after the cut because both sides move together.
  if (st.dw == st.sw && st.dh == st.sh && !st.flipX && !st.flipY) {
    int sx = st.sx, sy = st.sy, dx = st.dx, dy = st.dy, w = st.dw, h = st.dh;
    if (ClipToSource(*src.surf, &sx, &sy, &dx, &dy, &w, &h))
      BlitRect(r, RECT{dx, dy, dx + w, dy + h}, *src.surf, sx - dx, sy - dy, cv, &pat, rop3);
    return TRUE;
  }
  StretchInto(r, st, *src.surf, cv, &pat, rop3, dc->st.stretchMode);
  return TRUE;
}

QKPLAT_API int StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc, int ySrc,
                             int SrcWidth, int SrcHeight, const void* lpBits, const BITMAPINFO* lpbmi, UINT iUsage,
                             DWORD rop) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "StretchDIBits");
  if (!dc) return 0;
  const uint8_t rop3 = uint8_t(rop >> 16);
  DibFormat f;
  if (!lpBits || !ParseDib(lpbmi, iUsage, dc.get(), &f)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Raster r;
  if (!MakeRaster(*dc, &r)) return 0;
  Surface view = ViewOfDib(f, lpBits);
  // The source origin of a bottom-up DIB is its lower left corner.
  const int top = f.topDown ? ySrc : ClampInt(int64_t(f.height) - ySrc - SrcHeight);
  POINT d = ToDevice(dc->st, xDest, yDest);
  Stretch st;
  // Unlike in StretchBlt, an empty rectangle also returns 0 here.
  if (!Normalize(r.X(d.x), r.Y(d.y), DestWidth, DestHeight, xSrc, top, SrcWidth, SrcHeight, &st)) return 0;
  Converter cv = MakeConverter(view, dc.get(), *r.s, *dc);
  Pattern pat = RopUsesPat(rop3) ? MakePattern(*dc, dc->st.brush.get(), r) : Pattern();
  // Without a source term the bits do not matter, and the target rectangle is filled with the
  // pattern.
  if (!RopUsesSrc(rop3)) {
    FillRect(r, RECT{st.dx, st.dy, st.dx + st.dw, st.dy + st.dh}, pat, rop3);
  } else if (st.dw == st.sw && st.dh == st.sh && !st.flipX && !st.flipY) {
    int sx = st.sx, sy = st.sy, dx = st.dx, dy = st.dy, w = st.dw, h = st.dh;
    if (ClipToSource(view, &sx, &sy, &dx, &dy, &w, &h))
      BlitRect(r, RECT{dx, dy, dx + w, dy + h}, view, sx - dx, sy - dy, cv, &pat, rop3);
  } else {
    StretchInto(r, st, view, cv, &pat, rop3, dc->st.stretchMode);
  }
  // The result is the requested number of source rows, however many of them were visible.
  return AbsInt(SrcHeight);
}

QKPLAT_API int SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD w, DWORD h, int xSrc, int ySrc,
                                 UINT StartScan, UINT cLines, const void* lpvBits, const BITMAPINFO* lpbmi,
                                 UINT ColorUse) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "SetDIBitsToDevice");
  if (!dc) return 0;
  DibFormat f;
  // Width and height are unsigned in the interface but are used as int below, so values that would
  // turn negative are refused.
  if (!lpvBits || !ParseDib(lpbmi, ColorUse, dc.get(), &f) || w > 0x7FFFFFFF || h > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (StartScan >= UINT(f.height)) return 0;
  // The band cannot run past the picture: StartScan 90 of 100 rows with cLines 20 leaves 10 lines.
  const int lines = int(std::min<UINT>(cLines, UINT(f.height) - StartScan));
  Raster r;
  if (!MakeRaster(*dc, &r)) return 0;
  Surface part = LinesOfDib(f, lpvBits, lines);
  Converter cv = MakeConverter(part, dc.get(), *r.s, *dc);
  POINT d = ToDevice(dc->st, xDest, yDest);
  // With 100 rows bottom-up, ySrc 0 and h 10, the first target row shows picture row 90.
  const int64_t top = f.topDown ? ySrc : int64_t(f.height) - ySrc - int64_t(h);  // picture row of the first target row
  // Rows are drawn one at a time, because the caller may supply just a band of the picture and
  // rows outside it must leave the target as it is.
  for (int i = 0; i < int(h); ++i) {
    const int64_t row = top + i;  // picture row, counted from the top
    const int scan = int(f.topDown ? row : f.height - 1 - row);
    const int k = scan - int(StartScan);
    if (row < 0 || row >= f.height || k < 0 || k >= lines) continue;
    int sx = xSrc, sy = k, dx = r.X(d.x), dy = r.Y(d.y) + i, cw = int(w), ch = 1;
    if (!ClipToSource(part, &sx, &sy, &dx, &dy, &cw, &ch)) continue;
    BlitRect(r, RECT{dx, dy, dx + cw, dy + 1}, part, sx - dx, sy - dy, cv, nullptr, 0xCC);
  }
  return lines;
}

QKPLAT_API BOOL MaskBlt(HDC hdcDest, int xDest, int yDest, int width, int height, HDC hdcSrc, int xSrc, int ySrc,
                        HBITMAP hbmMask, int xMask, int yMask, DWORD rop) {
  // The top byte holds the background operation, which has no meaning without a mask, so it is
  // removed before the call to BitBlt.
  const DWORD fore = rop & 0x00FFFFFF;
  if (!hbmMask) return BitBlt(hdcDest, xDest, yDest, width, height, hdcSrc, xSrc, ySrc, fore);
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdcDest, "MaskBlt");
  auto mask = BitmapOf(hbmMask);
  // The mask must have one bit per pixel, and mirrored targets are not accepted here.
  if (!dc || !mask || mask->surf->bpp != 1 || width < 0 || height < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // For 0xAACC0020 the foreground operation is 0xCC and the background one 0xAA.
  const uint8_t ropF = uint8_t(rop >> 16), ropB = uint8_t(rop >> 24);
  SourceRef src;
  // The source is needed when either operation reads it. If neither does, hdcSrc is not looked at.
  const bool needSrc = RopUsesSrc(ropF) || RopUsesSrc(ropB);
  if (needSrc && !SourceOf(hdcSrc, "MaskBlt", &src)) return FALSE;
  Raster r;
  if (!MakeRaster(*dc, &r)) return FALSE;
  POINT d = ToDevice(dc->st, xDest, yDest);
  const int dx = r.X(d.x), dy = r.Y(d.y);
  int sx = 0, sy = 0;
  Converter cv;
  if (needSrc) {
    POINT s = ToDevice(src.dc->st, xSrc, ySrc);
    sx = s.x + src.dc->org.x, sy = s.y + src.dc->org.y;
    cv = MakeConverter(*src.surf, src.dc.get(), *r.s, *dc);
  }
  Pattern pat = MakePattern(*dc, dc->st.brush.get(), r);
  const Surface& m = *mask->surf;
  std::vector<uint32_t> D, S, P, F, B, M;
  ForEachClipped(r, RECT{dx, dy, ClampInt(int64_t(dx) + width), ClampInt(int64_t(dy) + height)}, [&](int x0, int y0, int x1, int y1) {
    const int n = x1 - x0;
    D.resize(size_t(n)), S.assign(size_t(n), 0), P.resize(size_t(n)), M.assign(size_t(n), 0);
    for (int y = y0; y < y1; ++y) {
      r.s->ReadRow(x0, y, n, D.data());
      if (needSrc)
        for (int i = 0; i < n; ++i) {
          const int64_t px = int64_t(sx) + (x0 - dx) + i, py = int64_t(sy) + (y - dy);
          if (px >= 0 && py >= 0 && px < src.surf->width && py < src.surf->height) {
            uint32_t v;
            cv.Row(px, py, 1, &v);
            S[size_t(i)] = v;
          }
        }
      pat.Row(x0, y, n, P.data());
      for (int i = 0; i < n; ++i) {
        const int64_t mx = int64_t(xMask) + (x0 - dx) + i, my = int64_t(yMask) + (y - dy);
        // Places outside the mask bitmap count as 0 and so get the background operation.
        M[size_t(i)] = mx >= 0 && my >= 0 && mx < m.width && my < m.height ? m.Get(mx, my) : 0;
      }
      // Both operations start from the same original target row. Running the second on the result
      // of the first would mix them.
      F = D, B = D;
      ApplyRop(ropF, F.data(), S.data(), P.data(), n, r.s->pixelMask);
      ApplyRop(ropB, B.data(), S.data(), P.data(), n, r.s->pixelMask);
      // A set mask bit takes the foreground result, a clear one the background result.
      for (int i = 0; i < n; ++i) D[size_t(i)] = M[size_t(i)] ? F[size_t(i)] : B[size_t(i)];
      r.s->WriteRow(x0, y, n, D.data());
    }
  });
  return TRUE;
}

QKPLAT_API BOOL PlgBlt(HDC hdcDest, const POINT* lpPoint, HDC hdcSrc, int xSrc, int ySrc, int width, int height,
                       HBITMAP hbmMask, int xMask, int yMask) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdcDest, "PlgBlt");
  if (!dc || !lpPoint || width <= 0 || height <= 0) return FALSE;
  SourceRef src;
  if (!SourceOf(hdcSrc, "PlgBlt", &src)) return FALSE;
  std::shared_ptr<BitmapObj> mask;
  // A given mask must be a valid bitmap with one bit per pixel. Without a handle the whole
  // parallelogram is drawn.
  if (hbmMask && (!(mask = BitmapOf(hbmMask)) || mask->surf->bpp != 1)) return FALSE;
  Raster r;
  if (!MakeRaster(*dc, &r)) return FALSE;
  // Target points of the source's upper-left, upper-right and lower-left corners.
  POINT p[3];
  for (int i = 0; i < 3; ++i) {
    POINT q = ToDevice(dc->st, lpPoint[i].x, lpPoint[i].y);
    p[i] = POINT{r.X(q.x), r.Y(q.y)};
  }
  // (ax, ay) is the target movement for one source pixel to the right, and (bx, by) for one source
  // pixel down.
  const double ax = (double(p[1].x) - p[0].x) / width, ay = (double(p[1].y) - p[0].y) / width;
  const double bx = (double(p[2].x) - p[0].x) / height, by = (double(p[2].y) - p[0].y) / height;
  const double det = ax * by - ay * bx;
  // Points on one line span no area, and the mapping back to the source would divide by zero.
  if (det == 0) return FALSE;
  const POINT s0 = ToDevice(src.dc->st, xSrc, ySrc);
  const int sx = s0.x + src.dc->org.x, sy = s0.y + src.dc->org.y;
  // The fourth corner follows from the other three as p1 + p2 - p0. The corners give a bounding
  // box that the loop walks through.
  const LONG xs[4] = {p[0].x, p[1].x, p[2].x, ClampInt(int64_t(p[1].x) + p[2].x - p[0].x)};
  const LONG ys[4] = {p[0].y, p[1].y, p[2].y, ClampInt(int64_t(p[1].y) + p[2].y - p[0].y)};
  RECT box = {*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4), *std::max_element(xs, xs + 4),
              *std::max_element(ys, ys + 4)};
  Converter cv = MakeConverter(*src.surf, src.dc.get(), *r.s, *dc);
  ForEachClipped(r, box, [&](int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const double ex = x + 0.5 - p[0].x, ey = y + 0.5 - p[0].y;
        // Solves for the source position of the target pixel's centre. If 10 source pixels cover
        // 20 target pixels straight across, ax = by = 2 and det = 4, so x offset 5 gives u = 5.5 *
        // 2 / 4 = 2.75, source column 2. Working backwards from the target leaves no holes when
        // enlarging.
        const double u = (ex * by - ey * bx) / det, v = (ax * ey - ay * ex) / det;
        // This is the real test for the parallelogram, as the box also holds corners outside it.
        // It also bounds u and v before they are cut to int.
        if (u < 0 || v < 0 || u >= width || v >= height) continue;
        const int iu = int(u), iv = int(v);
        if (mask) {
          // The mask follows the source position, not the target position, so it turns and
          // stretches with the picture. A clear bit or a place outside the mask leaves the target
          // alone.
          const int64_t mx = int64_t(xMask) + iu, my = int64_t(yMask) + iv;
          if (mx < 0 || my < 0 || mx >= mask->surf->width || my >= mask->surf->height || !mask->surf->Get(mx, my))
            continue;
        }
        const int64_t px = int64_t(sx) + iu, py = int64_t(sy) + iv;
        if (px < 0 || py < 0 || px >= src.surf->width || py >= src.surf->height) continue;
        uint32_t val;
        cv.Row(px, py, 1, &val);
        r.s->Put(x, y, val);
      }
  });
  return TRUE;
}

QKPLAT_API BOOL TransparentBlt(HDC hdcDest, int xoriginDest, int yoriginDest, int wDest, int hDest, HDC hdcSrc,
                               int xoriginSrc, int yoriginSrc, int wSrc, int hSrc, UINT crTransparent) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdcDest, "TransparentBlt");
  // Mirrored or empty rectangles are refused, so the axes below are made without a flip. Normalize
  // is then needed just for its range check.
  if (!dc || wDest <= 0 || hDest <= 0 || wSrc <= 0 || hSrc <= 0) return FALSE;
  SourceRef src;
  if (!SourceOf(hdcSrc, "TransparentBlt", &src)) return FALSE;
  Raster r;
  if (!MakeRaster(*dc, &r)) return FALSE;
  POINT d = ToDevice(dc->st, xoriginDest, yoriginDest), s = ToDevice(src.dc->st, xoriginSrc, yoriginSrc);
  Stretch st;
  if (!Normalize(r.X(d.x), r.Y(d.y), wDest, hDest, s.x + src.dc->org.x, s.y + src.dc->org.y, wSrc, hSrc, &st))
    return FALSE;
  // The key is compared in the source's own pixels; the converter maps the rest. A monochrome
  // device bitmap has no colours of its own: its pixels become the destination's text and
  // background colours first, and the key is compared with what they became.
  const Surface& ss = *src.surf;
  const bool monoSource = ss.Mono();
  const uint32_t key = ss.ToPixel(crTransparent & 0xFFFFFF);
  // If the source format cannot hold the key colour exactly, no source pixel really has that
  // colour. Comparing with the nearest value would make pixels of another colour transparent.
  const bool keyExact = !monoSource && ss.ToColor(key) == (crTransparent & 0xFFFFFF);
  // The key makes the round trip through the target format, so it carries the same rounding as the
  // converted pixels it is compared with.
  const COLORREF monoKey = r.s->ToColor(r.s->ToPixel(crTransparent & 0xFFFFFF));
  Converter cv = MakeConverter(ss, src.dc.get(), *r.s, *dc);
  int fx, tx, fy, ty;
  if (!Visible(r, st, &fx, &tx, &fy, &ty)) return TRUE;
  const Axis ax(st.dw, st.sw, false, fx, tx, false), ay(st.dh, st.sh, false, fy, ty, false);
  ForEachClipped(r, RECT{st.dx + fx, st.dy + fy, st.dx + tx, st.dy + ty}, [&](int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y) {
      const int64_t py = int64_t(st.sy) + ay.At(y - st.dy);
      if (py < 0 || py >= ss.height) continue;
      for (int x = x0; x < x1; ++x) {
        const int64_t px = int64_t(st.sx) + ax.At(x - st.dx);
        if (px < 0 || px >= ss.width) continue;
        const uint32_t v = ss.Get(int(px), int(py));
        // Just the colour bits are compared, so spare bits in a pixel cannot hide a match.
        if (keyExact && ((v ^ key) & ss.ColorBits()) == 0) continue;
        uint32_t out;
        cv.Row(int(px), int(py), 1, &out);
        // For a monochrome source the test has to come after conversion, when the pixel has its
        // colour from the target.
        if (monoSource && r.s->ToColor(out) == monoKey) continue;
        r.s->Put(x, y, out);
      }
    }
  });
  return TRUE;
}

QKPLAT_API BOOL AlphaBlend(HDC hdcDest, int xoriginDest, int yoriginDest, int wDest, int hDest, HDC hdcSrc,
                           int xoriginSrc, int yoriginSrc, int wSrc, int hSrc, BLENDFUNCTION ftn) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdcDest, "AlphaBlend");
  if (!dc || ftn.BlendOp != AC_SRC_OVER || ftn.BlendFlags != 0 || (ftn.AlphaFormat & ~AC_SRC_ALPHA) || wDest <= 0 ||
      hDest <= 0 || wSrc <= 0 || hSrc <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SourceRef src;
  if (!SourceOf(hdcSrc, "AlphaBlend", &src)) return FALSE;
  Raster r;
  if (!MakeRaster(*dc, &r)) return FALSE;
  POINT d = ToDevice(dc->st, xoriginDest, yoriginDest), s = ToDevice(src.dc->st, xoriginSrc, yoriginSrc);
  const int sx = s.x + src.dc->org.x, sy = s.y + src.dc->org.y;
  const Surface& ss = *src.surf;
  // The source rectangle must lie within the source.
  if (sx < 0 || sy < 0 || int64_t(sx) + wSrc > ss.width || int64_t(sy) + hSrc > ss.height) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int dx = r.X(d.x), dy = r.Y(d.y);
  // Alpha from the pixels is used with 32-bit sources alone. Other depths count as opaque even
  // when the flag is set.
  const bool pixelAlpha = (ftn.AlphaFormat & AC_SRC_ALPHA) && ss.bpp == 32;
  const uint32_t sca = ftn.SourceConstantAlpha;
  const bool dst32 = r.s->Std32();
  const Stretch st = {dx, dy, wDest, hDest, sx, sy, wSrc, hSrc, false, false};
  int fx, tx, fy, ty;
  if (!Visible(r, st, &fx, &tx, &fy, &ty)) return TRUE;
  const Axis ax(wDest, wSrc, false, fx, tx, false), ay(hDest, hSrc, false, fy, ty, false);
  // Multiplies two values from 0 to 255 and divides by 255 with rounding, without a division: 255
  // and 255 give 255, 128 and 128 give 64.
  auto mul = [](uint32_t a, uint32_t b) {
    uint32_t t = a * b + 0x80;
    return (t + (t >> 8)) >> 8;
  };
  ForEachClipped(r, RECT{dx + fx, dy + fy, dx + tx, dy + ty}, [&](int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y) {
      const int py = sy + ay.At(y - dy);
      for (int x = x0; x < x1; ++x) {
        const int px = sx + ax.At(x - dx);
        const uint32_t sv = ss.Get(px, py);
        const COLORREF sc = ss.ToColor(sv);
        // The order blue, green, red, alpha matches the bytes of the 32-bit target from the lowest
        // up, so the loop below can use k as the byte number.
        uint32_t c[4] = {GetBValue(sc), GetGValue(sc), GetRValue(sc), pixelAlpha ? sv >> 24 : 255};
        // The constant alpha scales the colours and the alpha alike, and the colours are not
        // multiplied by the pixel's own alpha, so they must already carry it. With constant alpha
        // 128, an opaque source of 200 over 100 gives 100 + mul(100, 127) = 150.
        for (auto& v : c) v = mul(v, sca);
        const uint32_t ia = 255 - c[3];
        const uint32_t dv = r.s->Get(x, y);
        uint32_t out;
        if (dst32) {
          uint32_t o[4];
          // The limit of 255 matters when a source colour is larger than its alpha. Without it the
          // sum would spill into the next channel. The alpha byte of the target is blended by the
          // same formula.
          for (int k = 0; k < 4; ++k) o[k] = std::min<uint32_t>(255, c[k] + mul((dv >> (8 * k)) & 255, ia));
          out = o[0] | o[1] << 8 | o[2] << 16 | o[3] << 24;
        } else {
          // Other formats are blended as colours and converted back, and the resulting alpha is
          // dropped.
          const COLORREF dc0 = r.s->ToColor(dv);
          const uint32_t b = std::min<uint32_t>(255, c[0] + mul(GetBValue(dc0), ia));
          const uint32_t gg = std::min<uint32_t>(255, c[1] + mul(GetGValue(dc0), ia));
          const uint32_t rr = std::min<uint32_t>(255, c[2] + mul(GetRValue(dc0), ia));
          out = r.s->ToPixel(RGB(rr, gg, b));
        }
        r.s->Put(x, y, out);
      }
    }
  });
  return TRUE;
}

QKPLAT_API BOOL GradientFill(HDC hdc, TRIVERTEX* pVertex, ULONG nVertex, PVOID pMesh, ULONG nMesh, ULONG ulMode) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "GradientFill");
  if (!dc || !pVertex || !pMesh || nVertex == 0 || nVertex > 0x100000 || nMesh > 0x100000 || ulMode > 2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Raster r;
  if (!MakeRaster(*dc, &r)) return FALSE;
  const bool dst32 = r.s->Std32();
  auto put = [&](int x, int y, double cr, double cg, double cb, double ca) {
    // Vertex colours have 16 bits per channel, and the upper 8 are kept: 0xFF00 becomes 0xFF. The
    // clamp catches interpolated values that rounding pushes slightly out of range.
    auto ch = [](double v) { return uint32_t(std::clamp(v, 0.0, 65535.0)) >> 8; };
    if (dst32)
      r.s->Put(x, y, ch(cb) | ch(cg) << 8 | ch(cr) << 16 | ch(ca) << 24);
    else
      r.s->Put(x, y, r.s->ToPixel(RGB(ch(cr), ch(cg), ch(cb))));
  };
  auto dev = [&](const TRIVERTEX& v) {
    POINT p = ToDevice(dc->st, v.x, v.y);
    return POINT{r.X(p.x), r.Y(p.y)};
  };
  if (ulMode == GRADIENT_FILL_TRIANGLE) {
    const auto* tris = static_cast<const GRADIENT_TRIANGLE*>(pMesh);
    for (ULONG t = 0; t < nMesh; ++t) {
      const ULONG i[3] = {tris[t].Vertex1, tris[t].Vertex2, tris[t].Vertex3};
      // Indices are checked triangle by triangle, so a bad one ends the call with FALSE after
      // earlier triangles have been painted.
      if (i[0] >= nVertex || i[1] >= nVertex || i[2] >= nVertex) return FALSE;
      POINT p[3] = {dev(pVertex[i[0]]), dev(pVertex[i[1]]), dev(pVertex[i[2]])};
      // Edge vectors from the first point, in doubles (device units differ by up to 2^31).
      const double e1x = double(p[1].x) - p[0].x, e1y = double(p[1].y) - p[0].y;
      const double e2x = double(p[2].x) - p[0].x, e2y = double(p[2].y) - p[0].y;
      const double det = e1x * e2y - e2x * e1y;
      // A triangle without area has no pixels, and its weights would divide by zero. The others
      // are still drawn.
      if (det == 0) continue;
      const RECT cb = r.clip.Box();
      // The points are already in surface coordinates, so the rows of the clip box are passed
      // without taking off the origin.
      Rgn area = PolygonRgn({{p[0], p[1], p[2]}}, false, cb.top, cb.bottom);
      area.Intersect(r.clip);
      int n = 0;
      const pixman_box32_t* b = area.Rects(&n);
      for (int k = 0; k < n; ++k)
        for (int y = b[k].y1; y < b[k].y2; ++y)
          for (int x = b[k].x1; x < b[k].x2; ++x) {
            const double ex = x + 0.5 - p[0].x, ey = y + 0.5 - p[0].y;
            // w1 and w2 say how far the pixel centre lies along the two edges, and w0 is the rest,
            // so the three add up to 1. At the first vertex w0 is 1 and just its colour counts.
            const double w1 = (ex * e2y - ey * e2x) / det;
            const double w2 = (ey * e1x - ex * e1y) / det;
            const double w0 = 1 - w1 - w2;
            const TRIVERTEX &a = pVertex[i[0]], &bb = pVertex[i[1]], &c = pVertex[i[2]];
            put(x, y, w0 * a.Red + w1 * bb.Red + w2 * c.Red, w0 * a.Green + w1 * bb.Green + w2 * c.Green,
                w0 * a.Blue + w1 * bb.Blue + w2 * c.Blue, w0 * a.Alpha + w1 * bb.Alpha + w2 * c.Alpha);
          }
    }
    return TRUE;
  }
  const auto* rects = static_cast<const GRADIENT_RECT*>(pMesh);
  for (ULONG k = 0; k < nMesh; ++k) {
    if (rects[k].UpperLeft >= nVertex || rects[k].LowerRight >= nVertex) return FALSE;
    const TRIVERTEX &a = pVertex[rects[k].UpperLeft], &b = pVertex[rects[k].LowerRight];
    POINT pa = dev(a), pb = dev(b);
    // The two corners may come in any order. The box is sorted, and the colours change places just
    // when the corners are reversed along the direction of the gradient.
    const bool swapX = pb.x < pa.x, swapY = pb.y < pa.y;
    RECT rc = {std::min(pa.x, pb.x), std::min(pa.y, pb.y), std::max(pa.x, pb.x), std::max(pa.y, pb.y)};
    const bool horizontal = ulMode == GRADIENT_FILL_RECT_H;
    const int64_t len = horizontal ? int64_t(rc.right) - rc.left : int64_t(rc.bottom) - rc.top;
    // Skips boxes without length along the gradient, which would make the division for t fail.
    if (len <= 0) continue;
    const TRIVERTEX& from = (horizontal ? swapX : swapY) ? b : a;
    const TRIVERTEX& to = (horizontal ? swapX : swapY) ? a : b;
    ForEachClipped(r, rc, [&](int x0, int y0, int x1, int y1) {
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
          // t starts at 0 on the first pixel and ends one step short of 1. Over 10 pixels the last
          // t is 0.9, so red from 0 to 0xFF00 ends at 229, and a box that continues from there can
          // begin with the full end colour.
          const double t = (horizontal ? double(x) - rc.left : double(y) - rc.top) / double(len);
          put(x, y, from.Red + t * (to.Red - from.Red), from.Green + t * (to.Green - from.Green),
              from.Blue + t * (to.Blue - from.Blue), from.Alpha + t * (to.Alpha - from.Alpha));
        }
    });
  }
  return TRUE;
}
