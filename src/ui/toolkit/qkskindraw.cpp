// Skin colouring and drawing: greyscale palettes recoloured along the colour scheme, colour
// blends and variations, tiled and stretched drawing, skinned edges, GDI drawing into DIBs and
// masked drawing with magenta transparency.
#include <cmath>
#include <cstring>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibcopy.h"
#include "ui/toolkit/qkskin.h"
#include "ui/toolkit/qkuidraw.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

constexpr UINT kSdPaletteBits = 0x30000000u;  // the tint-palette bits of edge flags
// Reads the same as a COLORREF and as the first four bytes of an RGBQUAD, since red and blue are
// equal. A table entry therefore matches only when its reserved byte is zero.
constexpr COLORREF kSdMagenta = 0x00FF00FF;

// Plain mean of the channels, without weighting for the eye; the result stays within 0 to 255.
int SdLum(COLORREF c) { return (GetRValue(c) + GetGValue(c) + GetBValue(c)) / 3; }
int SdMin255(int v) { return v > 255 ? 255 : v; }
int SdAbs(int v) { return v < 0 ? -v : v; }
// A negative biHeight marks a top-down bitmap, so the row count is its absolute value.
LONG SdRows(const BITMAPINFOHEADER* h) { return h->biHeight < 0 ? -h->biHeight : h->biHeight; }

// One channel's 256-entry ramp through the anchors (0, 0), (pA, a), (pB, b), (255, 255).
void SdRamp(BYTE (&table)[256], int pA, int a, int pB, int b) {
  // The anchors must satisfy 0 < pA < pB < 255, or entries would overwrite each other and the
  // interpolation would lose its order. Callers pass 128/192, 110/180 or 146/204.
  const int pos[4] = {0, pA, pB, 255}, val[4] = {0, a, b, 255};
  for (int k = 0; k < 4; ++k) table[pos[k]] = (BYTE)val[k];
  for (int k = 0; k < 3; ++k) {
    const int p0 = pos[k], p1 = pos[k + 1], c0 = val[k], c1 = val[k + 1];
    // Dividing by the distance plus one makes the steps slightly short, and the anchors themselves
    // are set exactly above. From (0, 0) to (128, 128) the step is 128/129, so entry 127 becomes
    // 126 and entry 128 is 128.
    const double step = (double)(c1 - c0) / (p1 - p0 + 1);
    for (int m = 1; m < p1 - p0; ++m) table[p0 + m] = (BYTE)((c0 + (int)(m * step)) & 0xFF);
  }
}

// The source row (StretchDIBits' bottom-up origin) of rows [top, top + height) from the top.
int SdSourceY(const BITMAPINFOHEADER* h, int top, int height) {
  // For a bottom-up bitmap the band is counted from the other end: with 20 rows, top 3 and height
  // 5 give 20 - 3 - 5 = 12.
  return h->biHeight < 0 ? top : (int)(h->biHeight - top - height);
}

const BYTE* SdBits(const BITMAPINFO* info) { return qk::SkinDibBits(&info->bmiHeader); }

// Band-and-piece tiling of a bitmap in a DC (bw x bh) over the destination from (sx, sy).
void SdTile(HDC dc, int x, int y, int w, int h, HDC source, int bw, int bh, int ox, int oy, DWORD rop) {
  // The remainder keeps the sign of the origin, so a negative one is moved up by one period:
  // origin -3 with width 16 gives -3, then 13. Both bitmap sizes must be above zero.
  int sx = ox % bw, sy = oy % bh;
  if (sx < 0) sx += bw;
  if (sy < 0) sy += bh;
  for (int done = 0, row = sy; done < h;) {
    // The first band may start inside the bitmap, and the later ones start at row 0. With bh 10,
    // starting row 7 and h 25 the bands are 3, 10, 10 and 2 rows high.
    const int bandH = (bh - row) < (h - done) ? (bh - row) : (h - done);
    for (int across = 0, col = sx; across < w;) {
      const int pieceW = (bw - col) < (w - across) ? (bw - col) : (w - across);
      BitBlt(dc, x + across, y + done, pieceW, bandH, source, col, row, rop);
      across += pieceW;
      col = 0;
    }
    done += bandH;
    row = 0;
  }
}

void SdFallbackFill(HDC dc, const RECT* rect, UINT flags) {
  // QkDrawEdge takes a writable rectangle, so it gets a copy. Of the caller's flags only the
  // palette bits pass, which leaves a plain fill without sides.
  RECT r = *rect;
  QkDrawEdge(dc, &r, 0, BF_MIDDLE | (flags & kSdPaletteBits));
}

}  // namespace

// ---- colouring -----------------------------------------------------------------------------------------

QK_API void QkSkin_Colorize(BITMAPINFO* dib, tQKSKINPALETTE** saved, BACK_TYPE type, BOOL keepMagenta) {
  // Each table entry is reduced to its grey level, which indexes one ramp per channel. The ramps
  // send 0 to black, pA to colour A, pB to colour B and 255 to white. The table as it was before
  // colouring is kept in *saved, so a later call after a scheme change starts from the greys again
  // and not from coloured entries.
  if (!dib) return;
  const BITMAPINFOHEADER& h = dib->bmiHeader;
  // Only a plain bitmap has a colour table after its header; the library's packed types of the
  // same bit counts (grey and the like) have none.
  DWORD n = h.biCompression != BI_RGB ? 0 : h.biBitCount == 1 ? 2 : h.biBitCount == 4 ? 16 : h.biBitCount == 8 ? 256 : 0;
  // A table may be shorter than the bit depth allows. A larger biClrUsed is ignored, which keeps n
  // within 256.
  if (h.biClrUsed && h.biClrUsed < n) n = h.biClrUsed;
  // The table follows the header (whatever its size).
  auto* table = reinterpret_cast<RGBQUAD*>(reinterpret_cast<BYTE*>(dib) + (h.biSize ? h.biSize : 40));
  if (saved && *saved && n) std::memcpy(table, *saved, n * sizeof(RGBQUAD));

  const COLORREF S = QkGetSysColor(COLOR_BTNSHADOW);
  COLORREF A = S, B = QkGetSysColor(COLOR_BTNFACE);
  int pA = 128, pB = 192;
  if (type == BACK_TYPE_HIGHLIGHT) {
    // A is halfway between highlight and shadow, then scaled to the shadow's brightness if the two
    // differ by more than 20. Shadow (128, 128, 128) and highlight (0, 0, 255) give (64, 64, 191)
    // with mean 106. That is below 108, so each channel is multiplied by 128/106, giving (77, 77,
    // 230).
    const COLORREF H = QkGetSysColor(COLOR_HIGHLIGHT);
    int a[3] = {(GetRValue(H) + GetRValue(S)) >> 1, (GetGValue(H) + GetGValue(S)) >> 1,
                (GetBValue(H) + GetBValue(S)) >> 1};
    const int lumS = SdLum(S);
    const int lumA = (a[0] + a[1] + a[2]) / 3;
    // The test for zero guards the division by lumA in the scaling below.
    if (lumA && (lumA < lumS - 20 || lumA > lumS + 20))
      for (int& c : a) c = SdMin255(c * lumS / lumA);
    A = RGB(a[0], a[1], a[2]);
    // B is one and a half times A, capped per channel: (77, 77, 230) gives (115, 115, 255).
    B = RGB(SdMin255(a[0] * 3 / 2), SdMin255(a[1] * 3 / 2), SdMin255(a[2] * 3 / 2));
    // When A ends up within 20 of the shadow in each channel, the colours alone would hardly set
    // the highlight apart, so the anchors move instead. With a dark shadow grey 128 already lies
    // beyond A; with a light one it still lies below A.
    if (SdAbs(a[0] - GetRValue(S)) <= 20 && SdAbs(a[1] - GetGValue(S)) <= 20 && SdAbs(a[2] - GetBValue(S)) <= 20) {
      if (lumS < 128) {
        pA = 110;
        pB = 180;
      } else {
        pA = 146;
        pB = 204;
      }
    }
  } else if (type != BACK_TYPE_FACE && type != BACK_TYPE_DIALOG) {
    // The saved greys, if there were any, are already back in the table at this point, so other
    // types leave it uncoloured.
    return;
  }
  BYTE red[256], green[256], blue[256];
  SdRamp(red, pA, GetRValue(A), pB, GetRValue(B));
  SdRamp(green, pA, GetGValue(A), pB, GetGValue(B));
  SdRamp(blue, pA, GetBValue(A), pB, GetBValue(B));
  if (!n) return;
  // Must come after the restore above and before the loop below, so that what is stored is the
  // uncoloured table. The buffer comes from LocalAlloc and stays with the owner of the pointer;
  // its size fits n entries, so the pointer must stay with the same bitmap.
  if (saved) {
    if (!*saved) *saved = static_cast<tQKSKINPALETTE*>(LocalAlloc(LPTR, n * sizeof(RGBQUAD)));
    if (*saved) std::memcpy(*saved, table, n * sizeof(RGBQUAD));
  }
  for (DWORD i = 0; i < n; ++i) {
    RGBQUAD& q = table[i];
    DWORD bits;
    std::memcpy(&bits, &q, 4);
    // The transparency key has to survive exactly, because QkSkin_Mask_Init finds transparent
    // pixels by comparing with pure magenta.
    if (keepMagenta && bits == kSdMagenta) continue;
    // A grey entry keeps its own level here; a coloured one counts only by its brightness.
    const int g = (q.rgbBlue + q.rgbGreen + q.rgbRed) / 3;
    q.rgbRed = red[g];
    q.rgbGreen = green[g];
    q.rgbBlue = blue[g];
  }
}

QK_API void QkSkin_Colorize(tQKSKINBMP* skin, BACK_TYPE type) {
  if (!skin || !skin->dib) return;
  // Resource pixels are coloured in a private copy: module resources are read-only.
  if ((skin->flags & QKSKIN_COLORIZE) && qk::SkinMakeWritable(skin))
    QkSkin_Colorize(reinterpret_cast<BITMAPINFO*>(skin->dib), &skin->saved, type,
                    (skin->flags & QKSKIN_MASK) ? TRUE : FALSE);
  // The old cached object still shows the previous colours. With the brush flag cleared,
  // QkSkin_InitCache replaces it with a screen-compatible bitmap; the colour and hatch arguments
  // play no part when there is a bitmap.
  skin->flags &= ~QKSKIN_BRUSH;
  QkSkin_InitCache(skin, FALSE, 0xFFFFFFFFu, 4);
}

// An alpha of 0 gives a and 255 gives b. The adaptive mode only ever raises alpha, and does so
// more the closer the two colours are.
QK_API COLORREF QkSkin_BlendColor(COLORREF a, COLORREF b, int alpha, BOOL adaptive) {
  if (adaptive) {
    // The extra 0.1 keeps the division below defined for equal colours. A distance of 160 gives 80
    // / 160.1, so alpha is at least 127; at a distance of 79 or less it becomes 255 and the result
    // is b.
    const double d = SdAbs(GetGValue(a) - GetGValue(b)) + SdAbs(GetRValue(a) - GetRValue(b)) +
                     SdAbs(GetBValue(a) - GetBValue(b)) + 0.1;
    double k = 80.0 / d;
    k = k < 0 ? 0 : (k > 1 ? 1 : k);
    const int ka = (int)(k * 255 + 0.5);
    if (ka > alpha) alpha = ka;
  }
  auto mix = [alpha](int ca, int cb) {
    // Division by 255 with rounding, done by shifts: from 0 to 255 at alpha 128, x is 32768 and
    // the result 128. For cb below ca the product is negative, and the shift has to keep its sign.
    const int x = (cb - ca) * alpha + 128;
    const int v = ca + ((x + (x >> 8)) >> 8);
    return v < 0 ? 0 : (v > 255 ? 255 : v);
  };
  return RGB(mix(GetRValue(a), GetRValue(b)), mix(GetGValue(a), GetGValue(b)), mix(GetBValue(a), GetBValue(b)));
}

// Builds one lighter and one darker candidate, scores both by squared distance and lets weight and
// mode decide which is returned. The mode can also fall back to the colour itself.
QK_API COLORREF QkSkin_CreateSimilarColor(COLORREF colour, int redStep, int greenStep, int blueStep,
                                          BOOL proportional, QKSKIN_CSC mode, const BYTE* reference, float weight) {
  const int c[3] = {GetRValue(colour), GetGValue(colour), GetBValue(colour)};
  int step[3] = {redStep, greenStep, blueStep};
  int m = 1, s = 1;
  // The steps are scaled by each channel's share of the strongest channel m, so the hue is roughly
  // kept. Colour (200, 100, 50) with steps of 20 gives m 200, s 20 and steps 20, 10 and 5.
  if (proportional) {
    if (c[0] >= c[1] && c[0] >= c[2]) {
      m = c[0];
      s = redStep;
    } else {
      m = c[1] > c[2] ? c[1] : c[2];
      s = c[1] > c[2] ? greenStep : blueStep;
    }
    // Black has no strongest channel; a divisor of 1 leaves its scaled steps at zero.
    if (m == 0) m = 1;
    for (int i = 0; i < 3; ++i) step[i] = (step[i] * c[i] / m) & 0xFF;
  }
  int L[3], D[3];
  for (int i = 0; i < 3; ++i) {
    L[i] = SdMin255(c[i] + step[i]);
    if (proportional) {
      // Shrinks the already lightened channel by m / (m + 2s), so that the darker candidate keeps
      // the channel ratios too. For (200, 100, 50) with steps 20, 10 and 5 the factor is 200/240,
      // giving (183, 91, 45).
      const double v = (double)(c[i] + step[i]) * m / (m + 2.0 * s);
      D[i] = (int)(v > 0 ? v : 0);
    } else {
      D[i] = c[i] - step[i] > 0 ? c[i] - step[i] : 0;
    }
  }
  auto distance = [](const int* x, const int* y) {
    long long sum = 0;
    for (int i = 0; i < 3; ++i) sum += (long long)(x[i] - y[i]) * (x[i] - y[i]);
    return sum;
  };
  // Without a reference both factors are 1, and the scores depend only on the distance from the
  // original colour.
  long long rl = 1, rd = 1;
  if (reference) {
    // The reference bytes are in the order red, green, blue, matching c, and not in the blue-first
    // order of a colour table.
    const int ref[3] = {reference[0], reference[1], reference[2]};
    rl = distance(L, ref);
    rd = distance(D, ref);
  }
  // The scores in 64 bits: their 32-bit products overflow for distant colours.
  const long long light = rl * distance(L, c), dark = rd * distance(D, c);
  // A weight of 0.5 treats both alike, a higher one favours the lighter candidate, and a tie goes
  // to the lighter. For (250, 250, 250) with steps of 10 the lighter one is capped at 255 and
  // scores 75 against 300, so the darker wins.
  const bool darker = (float)dark * (1.0f - weight) > (float)light * weight;
  const COLORREF lighter = RGB(L[0], L[1], L[2]), darkerColour = RGB(D[0], D[1], D[2]);
  switch (mode) {
    case QKSKIN_CSC_LIGHTERORDARKER: return darker ? darkerColour : lighter;
    // The original colour comes back when the winning candidate lies on the side this mode does
    // not allow.
    case QKSKIN_CSC_DARKERORSAME: return darker ? darkerColour : colour;
    case QKSKIN_CSC_SAMEORLIGHTER: return darker ? colour : lighter;
    default: return colour;
  }
}

// QKSKIN_BRUSH tells what kind of handle skin->cached holds: a brush when set, a bitmap when
// clear. QkSkin_Draw_FillRect relies on this, so flag and handle must change together.
QK_API void QkSkin_InitCache(tQKSKINBMP* skin, BOOL useDib, COLORREF colour, int hatch) {
  if (!skin) return;
  // Has to come first, because the paths below overwrite skin->cached.
  qk::SkinReleaseCached(skin);
  if (!skin->dib) {
    skin->flags |= QKSKIN_BRUSH;
    // 0xFFFFFFFF stands for "no colour given" and selects the button face.
    if (colour == 0xFFFFFFFFu) colour = QkGetUIColor(COLOR_BTNFACE);
    // GDI knows the hatch styles 0 to 5; another value falls back to 4, the upright cross.
    skin->cached = (skin->flags & QKSKIN_HATCH) ? CreateHatchBrush(hatch >= 0 && hatch < 6 ? hatch : 4, colour)
                                                : CreateSolidBrush(colour);
    return;
  }
  if (skin->flags & QKSKIN_BRUSH) {
    // This call takes a packed bitmap, with the pixels directly after the header and colour table.
    skin->cached = CreateDIBPatternBrushPt(skin->dib, DIB_RGB_COLORS);
    return;
  }
  const BITMAPINFOHEADER* h = skin->dib;
  const auto* info = reinterpret_cast<const BITMAPINFO*>(h);
  HDC screen = GetDC(nullptr);
  if (useDib) {
    skin->cached = CreateDIBitmap(screen, h, CBM_INIT, SdBits(info), info, DIB_RGB_COLORS);
  } else {
    HBITMAP bitmap = CreateCompatibleBitmap(screen, h->biWidth, SdRows(h));
    HDC mem = bitmap ? CreateCompatibleDC(screen) : nullptr;
    if (mem) {
      HGDIOBJ old = SelectObject(mem, bitmap);
      StretchDIBits(mem, 0, 0, h->biWidth, SdRows(h), 0, 0, h->biWidth, SdRows(h), SdBits(info), info,
                    DIB_RGB_COLORS, SRCCOPY);
      // GDI allows a bitmap in only one memory DC at a time, so it must be free again before the
      // drawing code selects it.
      SelectObject(mem, old);
      DeleteDC(mem);
    }
    skin->cached = bitmap;
  }
  if (screen) ReleaseDC(nullptr, screen);
  skin->flags &= ~QKSKIN_BRUSH;
}

// ---- drawing -----------------------------------------------------------------------------------------------

QK_API void QkSkin_Draw_TileBlt(HDC dc, int x, int y, int width, int height, int originX, int originY,
                                const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop) {
  if (!dc || !bits || !info || width <= 0 || height <= 0) return;
  const int bw = info->bmiHeader.biWidth, bh = SdRows(&info->bmiHeader);
  if (bw <= 0 || bh <= 0) return;
  // If the wanted area lies inside the bitmap, nothing wraps and one direct call is enough. A
  // width of 8 from column 10 of a 16-pixel bitmap ends at 18 and takes the tiling path below.
  if (originX >= 0 && originY >= 0 && originX + width <= bw && originY + height <= bh) {
    StretchDIBits(dc, x, y, width, height, originX, SdSourceY(&info->bmiHeader, originY, height), width, height,
                  bits, info, usage, rop);
    return;
  }
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP whole = mem ? CreateCompatibleBitmap(dc, bw, bh) : nullptr;
  if (whole) {
    HGDIOBJ old = SelectObject(mem, whole);
    // The new bitmap has undefined contents, so it is filled with a plain copy. The caller's
    // raster operation is applied once, when SdTile draws to the destination.
    StretchDIBits(mem, 0, 0, bw, bh, 0, 0, bw, bh, bits, info, usage, SRCCOPY);
    SdTile(dc, x, y, width, height, mem, bw, bh, originX, originY, rop);
    // The bitmap has to leave the DC before it can be deleted.
    SelectObject(mem, old);
    DeleteObject(whole);
  }
  if (mem) DeleteDC(mem);
}

// Picks the cheapest source available: a plain brush for a skin without pixels, a stretched bitmap
// without QKSKIN_TILE, and otherwise the cached brush or bitmap, or the pixels themselves when
// nothing is cached.
QK_API void QkSkin_Draw_FillRect(HDC dc, const RECT* rect, const POINT* origin, const tQKSKINBMP* skin, UINT flags) {
  if (!dc || !rect || rect->right <= rect->left || rect->bottom <= rect->top) return;
  if (!skin) return SdFallbackFill(dc, rect, flags);
  const int w = rect->right - rect->left, h = rect->bottom - rect->top;
  if (!skin->dib) {
    if ((skin->flags & QKSKIN_BRUSH) && skin->cached) {
      HGDIOBJ old = SelectObject(dc, skin->cached);
      PatBlt(dc, rect->left, rect->top, w, h, PATCOPY);
      SelectObject(dc, old);
    } else {
      SdFallbackFill(dc, rect, flags);
    }
    return;
  }
  // The origin is the bitmap pixel that lands on the rectangle's top left corner. By default it is
  // the rectangle's own position, so tiled neighbours join without a seam: with a width of 16, a
  // rectangle at 20 starts with column 4 and one at 24 with column 8.
  const POINT o = origin ? *origin : POINT{rect->left, rect->top};
  const auto* info = reinterpret_cast<const BITMAPINFO*>(skin->dib);
  const int bw = skin->dib->biWidth, bh = SdRows(skin->dib);
  if (!(skin->flags & QKSKIN_TILE)) {
    // A rectangle smaller than the bitmap takes a piece at its original size, and a larger one
    // stretches it. With bw 100, w 60 copies 60 columns, while w 250 enlarges all 100.
    const int sw = w < bw ? w : bw, sh = h < bh ? h : bh;
    StretchDIBits(dc, rect->left, rect->top, w, h, o.x, SdSourceY(skin->dib, o.y, sh), sw, sh, SdBits(info), info,
                  DIB_RGB_COLORS, SRCCOPY);
    return;
  }
  if (!skin->cached) {
    QkSkin_Draw_TileBlt(dc, rect->left, rect->top, w, h, o.x, o.y, SdBits(info), info, DIB_RGB_COLORS, SRCCOPY);
    return;
  }
  if (skin->flags & QKSKIN_BRUSH) {
    UnrealizeObject(skin->cached);
    POINT oldOrigin;
    // Shifts the pattern so that its pixel o falls on the rectangle's corner. With the default
    // origin this is (0, 0), which ties the pattern to the DC.
    SetBrushOrgEx(dc, rect->left - o.x, rect->top - o.y, &oldOrigin);
    HGDIOBJ old = SelectObject(dc, skin->cached);
    PatBlt(dc, rect->left, rect->top, w, h, PATCOPY);
    SelectObject(dc, old);
    // The brush origin belongs to the caller's DC and is put back.
    SetBrushOrgEx(dc, oldOrigin.x, oldOrigin.y, nullptr);
    return;
  }
  HDC mem = CreateCompatibleDC(dc);
  if (!mem) return;
  HGDIOBJ old = SelectObject(mem, skin->cached);
  SdTile(dc, rect->left, rect->top, w, h, mem, bw, bh, o.x, o.y, SRCCOPY);
  SelectObject(mem, old);
  DeleteDC(mem);
}

QK_API BOOL QkDraw_DrawEdge(HDC dc, RECT* rect, UINT edge, UINT flags) { return QkDrawEdge(dc, rect, edge, flags); }

// Only the interior comes from the skin, and the sides are still drawn by QkDrawEdge. Without
// BF_MIDDLE or without skin pixels the whole call goes there.
QK_API void QkSkin_Draw_DrawEdge(HDC dc, RECT* rect, UINT edge, UINT flags, const tQKSKINBMP* skin) {
  if (!dc || !rect) return;
  if (!skin || !skin->dib || !(flags & BF_MIDDLE)) {
    QkDrawEdge(dc, rect, edge, flags);
    return;
  }
  RECT r = *rect;
  HRGN previous = nullptr;
  bool clipped = false;
  // A diagonal edge fills only the triangle on one side of the slant, so the fill is clipped. The
  // tests run in order: with all four side flags set, the first one wins and the lower left
  // triangle is used. The slanted side ends one pixel outside the rectangle.
  if (flags & BF_DIAGONAL) {
    const LONG l = r.left, t = r.top, rr = r.right, b = r.bottom;
    POINT tri[3];
    if ((flags & (BF_RIGHT | BF_BOTTOM)) == (BF_RIGHT | BF_BOTTOM)) {
      tri[0] = {l, t - 1}, tri[1] = {rr + 1, b}, tri[2] = {l, b};
    } else if ((flags & (BF_LEFT | BF_TOP)) == (BF_LEFT | BF_TOP)) {
      tri[0] = {l - 1, t}, tri[1] = {rr, t}, tri[2] = {rr, b + 1};
    } else if ((flags & (BF_TOP | BF_RIGHT)) == (BF_TOP | BF_RIGHT)) {
      tri[0] = {rr, t - 1}, tri[1] = {rr, b}, tri[2] = {l - 1, b};
    } else {
      tri[0] = {l, t}, tri[1] = {rr + 1, t}, tri[2] = {l, b + 1};
    }
    previous = CreateRectRgn(0, 0, 0, 0);
    // GetClipRgn needs an existing region to write into and returns 1 only if the DC has a clip
    // region. Otherwise previous becomes null, which makes SelectClipRgn below remove the clipping
    // again.
    if (previous && GetClipRgn(dc, previous) != 1) {
      DeleteObject(previous);
      previous = nullptr;
    }
    if (HRGN triangle = CreatePolygonRgn(tri, 3, WINDING)) {
      // RGN_AND keeps the caller's own clipping in force. GDI works on a copy of the region, so
      // the triangle can be deleted straight away.
      ExtSelectClipRgn(dc, triangle, RGN_AND);
      DeleteObject(triangle);
      clipped = true;
    }
  }
  const UINT f = flags & ~BF_MIDDLE;
  // With BF_ADJUST the edge goes first, since r then becomes the interior left for the skin.
  // Without it the skin covers the whole rectangle and the edge must follow, or the fill would
  // paint over it.
  if (flags & BF_ADJUST) {
    QkDrawEdge(dc, &r, edge, f);
    QkSkin_Draw_FillRect(dc, &r, nullptr, skin, f);
  } else {
    QkSkin_Draw_FillRect(dc, &r, nullptr, skin, f);
    if (f) QkDrawEdge(dc, &r, edge, f);
  }
  // The clip has to be restored before the saved region is deleted.
  if (clipped) SelectClipRgn(dc, previous);
  if (previous) DeleteObject(previous);
  if (flags & BF_ADJUST) *rect = r;
}

QK_API void QkSkin_Draw_3DRect(HDC dc, const RECT* rect, UINT sides, COLORREF face, COLORREF light, COLORREF dark) {
  if (!dc || !rect) return;
  const COLORREF oldBk = GetBkColor(dc);
  RECT inner = *rect;
  // An opaque text call without text fills the rectangle with the background colour, so no brush
  // has to be created.
  auto line = [&](COLORREF colour, RECT r) {
    SetBkColor(dc, colour);
    ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &r, nullptr, 0, nullptr);
  };
  const RECT& o = *rect;
  // Each side shrinks inner, so the face fills only what is left. Top and left are drawn after
  // bottom and right, so the light colour takes the shared pixels at the top right and bottom left
  // corners.
  if (sides & BF_BOTTOM) {
    line(dark, RECT{o.left, o.bottom - 1, o.right, o.bottom});
    --inner.bottom;
  }
  if (sides & BF_RIGHT) {
    line(dark, RECT{o.right - 1, o.top, o.right, o.bottom});
    --inner.right;
  }
  if (sides & BF_TOP) {
    line(light, RECT{o.left, o.top, o.right, o.top + 1});
    ++inner.top;
  }
  if (sides & BF_LEFT) {
    line(light, RECT{o.left, o.top, o.left + 1, o.bottom});
    ++inner.left;
  }
  // Four sides on a 2 x 2 rectangle leave no interior, and the fill is skipped.
  if ((sides & BF_MIDDLE) && inner.right > inner.left && inner.bottom > inner.top) line(face, inner);
  SetBkColor(dc, oldBk);
}

// The two ends keep their width of e pixels while the middle takes up the rest; the height is
// scaled as a whole. FALSE means only that there was no bitmap, and TRUE does not promise that
// something was drawn.
QK_API BOOL QkSkin_Draw_StretchHorz(HDC dc, const RECT* rect, const BITMAPINFO* dib, int e) {
  if (!dib) return FALSE;
  if (!dc || !rect) return TRUE;
  const BITMAPINFOHEADER* h = &dib->bmiHeader;
  const int bw = h->biWidth, bh = SdRows(h);
  const int W = rect->right - rect->left, H = rect->bottom - rect->top;
  const BYTE* bits = SdBits(dib);
  if (e > 0) {
    // The right end goes first, so the left end wins where they overlap: for W 10 and e 6 they
    // cover 4 to 10 and 0 to 6.
    StretchDIBits(dc, rect->right - e, rect->top, e, H, bw - e, 0, e, bh, bits, dib, DIB_RGB_COLORS, SRCCOPY);
    StretchDIBits(dc, rect->left, rect->top, e, H, 0, 0, e, bh, bits, dib, DIB_RGB_COLORS, SRCCOPY);
  }
  const int middle = W - 2 * (e > 0 ? e : 0);
  const int source = bw - 2 * (e > 0 ? e : 0);
  if (middle < 1 || source < 1) return TRUE;
  const int start = e > 0 ? e : 0;
  // The middle is cropped when it is narrower than its source and stretched when wider. With bw 30
  // and e 5 the source has 20 columns: W 22 copies 12 of them, W 60 spreads all 20 over 50.
  StretchDIBits(dc, rect->left + start, rect->top, middle, H, start, 0, middle < source ? middle : source, bh, bits,
                dib, DIB_RGB_COLORS, SRCCOPY);
  return TRUE;
}

QK_API BOOL QkSkin_Draw_StretchVert(HDC dc, const RECT* rect, const BITMAPINFO* dib, int e) {
  if (!dib) return FALSE;
  if (!dc || !rect) return TRUE;
  const BITMAPINFOHEADER* h = &dib->bmiHeader;
  const int bw = h->biWidth, bh = SdRows(h);
  const int W = rect->right - rect->left, H = rect->bottom - rect->top;
  const BYTE* bits = SdBits(dib);
  if (e > 0) {
    // Row offsets are counted from the top here, so each goes through SdSourceY to suit bottom-up
    // bitmaps. The lower end is drawn second and wins where the two overlap.
    StretchDIBits(dc, rect->left, rect->top, W, e, 0, SdSourceY(h, 0, e), bw, e, bits, dib, DIB_RGB_COLORS, SRCCOPY);
    StretchDIBits(dc, rect->left, rect->bottom - e, W, e, 0, SdSourceY(h, bh - e, e), bw, e, bits, dib,
                  DIB_RGB_COLORS, SRCCOPY);
  }
  const int start = e > 0 ? e : 0;
  const int middle = H - 2 * start, source = bh - 2 * start;
  if (middle < 1 || source < 1) return TRUE;
  // Unlike the horizontal version, this always scales the full middle: 20 source rows are squeezed
  // into 12, not cropped.
  StretchDIBits(dc, rect->left, rect->top + start, W, middle, 0, SdSourceY(h, start, source), bw, source, bits, dib,
                DIB_RGB_COLORS, SRCCOPY);
  return TRUE;
}

// ---- GDI drawing into a DIB ------------------------------------------------------------------------------

QK_API void QkSkin_GDIDrawToDIB_End(_qkskin_gdidrawtodib* state) {
  if (!state) return;
  // Pixels go back only after a complete start. After a failed one this call just frees what
  // exists and leaves the caller's bitmap alone.
  if (state->started && state->dc && state->bitmap && state->temp && state->dib) {
    // GetDIBits requires that the bitmap is not selected into a DC. Clearing old keeps the cleanup
    // below from selecting it a second time.
    SelectObject(state->dc, state->old);
    state->old = nullptr;
    BITMAPINFOHEADER* t = state->temp;
    const LONG rows = SdRows(t);
    BYTE* tempBits = qk::SkinDibBits(t);
    GetDIBits(state->dc, state->bitmap, 0, (UINT)rows, tempBits, reinterpret_cast<BITMAPINFO*>(t), DIB_RGB_COLORS);
    BITMAPINFOHEADER* d = state->dib;
    // Only 24-bit and 32-bit targets receive the drawing; other depths stay as they were.
    const int bytes = d->biBitCount == 32 ? 4 : d->biBitCount == 24 ? 3 : 0;
    if (bytes) {
      BYTE* dBits = qk::SkinDibBits(d);
      for (LONG y = 0; y < rows; ++y) {
        const BYTE* from = qk::DibRow(t, tempBits, 0, y);
        BYTE* to = qk::DibRow(d, dBits, 0, y);
        // Three bytes per pixel are copied, so the fourth byte of a 32-bit target, which may hold
        // alpha, survives the GDI drawing.
        for (LONG x = 0; x < d->biWidth; ++x) std::memcpy(to + x * bytes, from + x * 4, 3);
      }
    }
  }
  if (state->dc && state->old) SelectObject(state->dc, state->old);
  if (state->temp) QkDibFree(state->temp, 0);
  // The bitmap was deselected above, as GDI does not delete a selected one. Resetting the state
  // afterwards makes a second call harmless.
  if (state->bitmap) DeleteObject(state->bitmap);
  if (state->dc) DeleteDC(state->dc);
  *state = _qkskin_gdidrawtodib{};
}

// The caller draws into state->dc and then calls QkSkin_GDIDrawToDIB_End, which writes the result
// back. The state is overwritten without freeing, so an earlier session must be ended first. S_OK
// can also mean that no DC or bitmap was available; started is then 0.
QK_API HRESULT QkSkin_GDIDrawToDIB_Start(BITMAPINFOHEADER* dib, _qkskin_gdidrawtodib* state) {
  if (!state) return E_INVALIDARG;
  *state = _qkskin_gdidrawtodib{};
  if (!dib || dib->biWidth <= 0 || dib->biHeight == 0) return E_INVALIDARG;
  const LONG w = dib->biWidth, h = SdRows(dib);
  state->rect = RECT{0, 0, w, h};
  state->dib = dib;
  state->dc = CreateCompatibleDC(nullptr);
  if (!state->dc) return S_OK;
  HDC screen = GetDC(nullptr);
  // Made from the screen, because a new memory DC holds a monochrome bitmap and would yield
  // another one.
  state->bitmap = CreateCompatibleBitmap(screen, w, h);
  if (screen) ReleaseDC(nullptr, screen);
  if (!state->bitmap) {
    DeleteDC(state->dc);
    state->dc = nullptr;
    return S_OK;
  }
  HRESULT hr = QkDibAlloc(&state->temp, 28, w, h, nullptr, 0, 0, 0);
  if (SUCCEEDED(hr)) hr = QkDibCopy(state->temp, nullptr, nullptr, 0, dib, nullptr, nullptr, 0, 3, 0, 0);
  if (FAILED(hr)) {
    // With started still 0, this frees the DC, the bitmap and the temporary copy without writing
    // to dib.
    QkSkin_GDIDrawToDIB_End(state);
    return hr;
  }
  // Must precede the SelectObject below, as SetDIBits needs the bitmap unselected.
  SetDIBits(state->dc, state->bitmap, 0, (UINT)h, qk::SkinDibBits(state->temp),
            reinterpret_cast<const BITMAPINFO*>(state->temp), DIB_RGB_COLORS);
  state->old = SelectObject(state->dc, state->bitmap);
  state->started = 1;
  return S_OK;
}

// ---- masks --------------------------------------------------------------------------------------------------

QK_API void QkSkin_Mask_Free(tQKMASKBMP* mask) {
  if (!mask) return;
  // Both bitmaps belong to the structure. It is cleared afterwards, so it can be freed again or
  // filled anew.
  if (mask->image) DeleteObject(mask->image);
  if (mask->mask) DeleteObject(mask->mask);
  *mask = tQKMASKBMP{};
}

// Renders the skin once at the final size and, for QKSKIN_MASK, derives the transparency mask from
// it. A negative size means the skin's own, and zero leaves the result empty. Callers test
// mask->image to see whether it worked.
QK_API void QkSkin_Mask_Init(tQKMASKBMP* mask, int width, int height, const tQKSKINBMP* skin, int endSize,
                             BOOL vertical) {
  if (!mask) return;
  QkSkin_Mask_Free(mask);
  if (!skin || !skin->dib) return;
  const BITMAPINFOHEADER* h = skin->dib;
  const auto* info = reinterpret_cast<const BITMAPINFO*>(h);
  const int bw = h->biWidth, bh = SdRows(h);
  if (width < 0) width = bw;
  if (height < 0) height = bh;
  if (width <= 0 || height <= 0) return;
  HDC screen = GetDC(nullptr);
  HDC imageDc = CreateCompatibleDC(screen), maskDc = CreateCompatibleDC(screen);
  HBITMAP image = imageDc ? CreateCompatibleBitmap(screen, width, height) : nullptr;
  if (screen) ReleaseDC(nullptr, screen);
  if (image) {
    HGDIOBJ oldImage = SelectObject(imageDc, image);
    const RECT all = {0, 0, width, height};
    if (width == bw && height == bh)
      StretchDIBits(imageDc, 0, 0, bw, bh, 0, 0, bw, bh, SdBits(info), info, DIB_RGB_COLORS, SRCCOPY);
    else if (vertical)
      QkSkin_Draw_StretchVert(imageDc, &all, info, endSize);
    else
      QkSkin_Draw_StretchHorz(imageDc, &all, info, endSize);
    if ((skin->flags & QKSKIN_MASK) && maskDc) {
      HBITMAP bits = CreateBitmap(width, height, 1, 1, nullptr);
      if (bits) {
        HGDIOBJ oldMask = SelectObject(maskDc, bits);
        // Copying from colour to monochrome turns pixels equal to the source DC's background
        // colour into 1 and the others into 0.
        SetBkColor(imageDc, kSdMagenta);
        BitBlt(maskDc, 0, 0, width, height, imageDc, 0, 0, SRCCOPY);  // magenta becomes 1
        SetBkColor(imageDc, RGB(0, 0, 0));
        // On the way back a 0 bit takes the text colour and a 1 bit the background. ANDing white
        // keeps a pixel and black clears it, as the XOR in QkSkin_Mask_MaskBlt requires.
        SetTextColor(imageDc, RGB(255, 255, 255));
        BitBlt(imageDc, 0, 0, width, height, maskDc, 0, 0, SRCAND);  // and black in the image
        SelectObject(maskDc, oldMask);
        mask->mask = bits;
      }
    }
    SelectObject(imageDc, oldImage);
    mask->image = image;
    // The size is stored so that the strip functions can tell whether a cached image still fits.
    mask->width = width;
    mask->height = height;
  }
  if (imageDc) DeleteDC(imageDc);
  if (maskDc) DeleteDC(maskDc);
}

QK_API void QkSkin_Mask_MaskBlt(HDC dc, const RECT* rect, const tQKMASKBMP* mask, int sourceX, int sourceY) {
  if (!dc || !rect || !mask || !mask->image) return;
  const int w = rect->right - rect->left, h = rect->bottom - rect->top;
  HDC mem = CreateCompatibleDC(dc);
  if (!mem) return;
  HGDIOBJ old;
  if (mask->mask) {
    // The mask expands to black for opaque and white for transparent pixels. The AND clears the
    // opaque ones, and the XOR then adds the image: 0 ^ p is p, while a transparent pixel stays d
    // ^ 0 = d.
    const COLORREF oldText = SetTextColor(dc, RGB(0, 0, 0)), oldBk = SetBkColor(dc, RGB(255, 255, 255));
    old = SelectObject(mem, mask->mask);
    BitBlt(dc, rect->left, rect->top, w, h, mem, sourceX, sourceY, SRCAND);
    // The return value is the mask and is dropped; old already holds the DC's first bitmap for the
    // cleanup.
    SelectObject(mem, mask->image);
    BitBlt(dc, rect->left, rect->top, w, h, mem, sourceX, sourceY, SRCINVERT);
    SetTextColor(dc, oldText);
    SetBkColor(dc, oldBk);
  } else {
    old = SelectObject(mem, mask->image);
    BitBlt(dc, rect->left, rect->top, w, h, mem, sourceX, sourceY, SRCCOPY);
  }
  SelectObject(mem, old);
  DeleteDC(mem);
}

QK_API void QkSkin_Mask_DrawHorzSilk(HDC dc, const RECT* rect, SIZE endSize, const tQKMASKBMP* thumb,
                                     const tQKSKINBMP* skin, tQKMASKBMP* cache, UINT flags) {
  if (!dc || !rect) return;
  const int e = endSize.cx;
  const int t = thumb && thumb->image ? thumb->width : 32;
  // The strip starts half a thumb in from each side and is widened by half an end piece. For a
  // rectangle from 0 to 200, t 32 and e 8 it runs from 12 to 188.
  const int sw = rect->right - rect->left - t + e;
  const int sh = skin && skin->dib ? (int)SdRows(skin->dib) : 2;
  const int left = rect->left + t / 2 - e / 2;
  const int top = (rect->top + rect->bottom + 1) / 2 - (sh + 1) / 2;
  RECT strip = {left, top, left + sw, top + sh};
  // The cache is checked by size alone, so after a change of skin or colours its owner has to free
  // it to get a new rendering.
  if (skin && skin->dib && cache && sw > 0 && !(cache->image && cache->width == sw && cache->height == sh))
    QkSkin_Mask_Init(cache, sw, sh, skin, e, FALSE);
  if (cache && cache->image && sw > 0)
    QkSkin_Mask_MaskBlt(dc, &strip, cache, 0, 0);
  else
    QkDrawEdge(dc, &strip, BDR_SUNKENOUTER, BF_RECT | BF_MIDDLE | (flags & kSdPaletteBits));
}

QK_API void QkSkin_Mask_DrawScribbleStrip(HDC dc, const RECT* rect, SIZE endSize, const tQKSKINBMP* skin,
                                          tQKMASKBMP* cache, UINT flags) {
  if (!dc || !rect) return;
  const int w = rect->right - rect->left, h = rect->bottom - rect->top;
  // Caches by size as the silk strip does, but fills the whole rectangle. Only the width of
  // endSize is used, since the skin is stretched horizontally.
  if (skin && skin->dib && cache && w > 0 && h > 0 && !(cache->image && cache->width == w && cache->height == h))
    QkSkin_Mask_Init(cache, w, h, skin, endSize.cx, FALSE);
  RECT r = *rect;
  if (cache && cache->image && w > 0 && h > 0)
    QkSkin_Mask_MaskBlt(dc, &r, cache, 0, 0);
  else
    QkDrawEdge(dc, &r, BDR_SUNKENOUTER, BF_RECT | BF_MIDDLE | (flags & kSdPaletteBits));
}
