/*
 * Draws pairs of sample values as glowing green traces over a gray grid, in a square 32-bit DIB
 * section that is copied to the screen on demand. A scope lives either in a window of the
 * registered class or as a windowless record driven by its host, and both kinds reach the same
 * message handler. A layout sets the display square, a build draws the grid and keeps it as colour
 * runs, and each block of samples fades or clears the old traces, plots the new ones and puts the
 * grid back over them. Size or style changes therefore need the layout first and the build after
 * it.
 */
#include "ui/toolkit/qkscope.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "base/qkresource.h"
#include "image/core/bitmap/qkdib.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

constexpr float kScopePi = 3.14159265358979f;
constexpr COLORREF kScopeDark = RGB(70, 70, 70);
constexpr COLORREF kScopeLight = RGB(200, 200, 200);

// ---- math -------------------------------------------------------------------------------------------------
float ScopeSqrt(float v) { return (float)std::sqrt((double)v); }
float ScopeSin(float a) { return (float)std::sin((double)a); }
float ScopeCos(float a) { return (float)std::cos((double)a); }
float ScopeAtan2(float y, float x) { return (float)std::atan2((double)y, (double)x); }

// One full turn in 512 steps, filled on the first call: entry 128 is the sine of pi/2, entry 256
// that of pi.
const float* ScopeSineTable() {
  static float table[512];
  static bool made = false;
  if (!made) {
    for (int k = 0; k < 512; ++k) table[k] = (float)std::sin(k * 3.14159265358979323846 / 256.0);
    made = true;
  }
  return table;
}

// The table index of an angle: angle * 256 / pi, rounded.
long ScopeSineIndex(float a) { return std::lround((double)a * 256.0 / 3.14159265358979323846 + 1.5e-8); }

// ScopePlot calls the math through these pointers, so they must be set before the first block
// arrives and again when the style changes.
void ScopeChooseMath(tQKSCOPE* s) {
  const bool fast = (s->style & QKSCS_FASTMATH) != 0;
  s->sqrtFn = fast ? qk::ScopeFastSqrt : ScopeSqrt;
  s->sinFn = fast ? qk::ScopeFastSin : ScopeSin;
  s->cosFn = fast ? qk::ScopeFastCos : ScopeCos;
  s->atan2Fn = fast ? qk::ScopeFastAtan2 : ScopeAtan2;
}

// ---- pixels -----------------------------------------------------------------------------------------------
struct ScopePixel {
  // In memory order this is a DWORD with alpha on top, so masking with 0xFFFFFF leaves the colour.
  // Alpha is not opacity here: it holds the strength of the trace at the pixel, 0 where no trace
  // is.
  BYTE b, g, r, a;
};

// Row 0 is the top of the display. The section is stored bottom-up, so rowStep is negative: at a
// size of 101 topRow is bits + 40400 and row 100 lies at bits. Nothing is clipped here; the
// callers keep x and y inside the display.
ScopePixel* ScopeAt(const tQKSCOPE* s, int x, int y) {
  return reinterpret_cast<ScopePixel*>(s->topRow + (ptrdiff_t)y * s->rowStep + (ptrdiff_t)x * 4);
}

// The width test catches a layout whose build failed: the display then has a new size while the
// pixels still have the old one, and plotting would run outside them.
bool ScopeHasPicture(const tQKSCOPE* s) {
  return s->bits && s->displayWidth > 0 && s->displayHeight > 0 && s->header.biWidth == s->displayWidth;
}

// Moves the trace strength part of the way to 220, half of it for step 1 and a quarter for step 2.
// Repeated hits with step 1 from 0 give 110, 165, 192. The colour is set from the new strength
// alone, so the grid under a trace is lost until ScopeRestore blends it back. Red becomes 0, which
// ScopeRestore uses to tell a fresh trace pixel.
void ScopeLight(ScopePixel* p, int step) {
  const int a = p->a;
  const int v = a + ((220 - a) >> step);
  p->r = 0;
  p->g = (BYTE)v;
  p->b = (BYTE)(v / 4);
  p->a = (BYTE)v;
}

// A full dot with four weaker neighbours: on black the centre gets 110 and each neighbour 55.
// Points outside the display are dropped here, so callers may pass coordinates that are off by any
// amount.
void ScopeDot(const tQKSCOPE* s, int x, int y) {
  const int w = s->displayWidth, h = s->displayHeight;
  if (x < 0 || y < 0 || x >= w || y >= h) return;
  ScopeLight(ScopeAt(s, x, y), 1);
  if (x > 0) ScopeLight(ScopeAt(s, x - 1, y), 2);
  if (x + 1 < w) ScopeLight(ScopeAt(s, x + 1, y), 2);
  if (y > 0) ScopeLight(ScopeAt(s, x, y - 1), 2);
  if (y + 1 < h) ScopeLight(ScopeAt(s, x, y + 1), 2);
}

// The ends may come in either order; the upper row is drawn and the lower one is not, so equal
// ends draw nothing. Unlike ScopeDot it lights neighbours only to the left and right, since the
// rows above and below belong to the stroke itself.
void ScopeStroke(const tQKSCOPE* s, int x, int y1, int y2) {
  const int w = s->displayWidth, h = s->displayHeight;
  int top = y1 < y2 ? y1 : y2, bottom = y1 < y2 ? y2 : y1;
  if (top < 0) top = 0;
  if (bottom > h) bottom = h;
  if (x < 0 || x >= w) return;
  for (int y = top; y < bottom; ++y) {
    if (x > 0 && x < w - 1) {
      ScopeLight(ScopeAt(s, x, y), 1);
      ScopeLight(ScopeAt(s, x - 1, y), 2);
      ScopeLight(ScopeAt(s, x + 1, y), 2);
    } else if (x == w - 1 && x > 0) {
      ScopeLight(ScopeAt(s, x, y), 1);
      ScopeLight(ScopeAt(s, x - 1, y), 2);
    } else if (x == 0 && x + 1 < w) {
      ScopeLight(ScopeAt(s, x, y), 1);
      ScopeLight(ScopeAt(s, x + 1, y), 2);
    }
  }
}

// Polar strokes: the outer point toward the inner one, a dot a pixel along the longer axis.
void ScopeRadial(const tQKSCOPE* s, int xo, int yo, int xi, int yi) {
  // A vertical stroke has no slope to follow and goes to ScopeStroke.
  if (xo == xi) {
    ScopeStroke(s, xo, yo, yi);
    return;
  }
  const int dx = xi - xo, dy = yi - yo;
  const int adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
  if (adx >= ady) {
    const int sx = dx < 0 ? -1 : 1;
    const float slope = (float)dy / (float)adx;
    for (int k = 0; k < adx; ++k) ScopeDot(s, xo + k * sx, (int)((float)yo + k * slope + 0.5f));
  } else {
    const int sy = dy < 0 ? -1 : 1;
    const float slope = (float)dx / (float)ady;
    for (int k = 0; k < ady; ++k) ScopeDot(s, (int)((float)xo + k * slope + 0.5f), yo + k * sy);
  }
  // The loops stop one step short of the inner point, which is drawn here.
  ScopeDot(s, xi, yi);
}

// A value below 2^-32 in magnitude counts as 0.
float ScopeValue(float v) {
  DWORD bits;
  std::memcpy(&bits, &v, 4);
  // The exponent field is biased by 127, so 2^-32 has the field 95 and is kept. Zero and denormals
  // have the field 0. This makes near silence an exact 0, which the polar and phase displays test
  // for before they take an angle.
  return ((bits >> 23) & 0xFF) < 127 - 32 ? 0.0f : v;
}

float ScopeClamp1(float v) { return v < -1 ? -1 : (v > 1 ? 1 : v); }

// The row of the polar centre, slightly below the middle: 53 for a height of 100. ScopePlot and
// ScopeGrid both take it from here, so strokes and rings stay concentric.
int ScopeBaseline(const tQKSCOPE* s) { return s->displayHeight * 17 / 32; }

void ScopePlot(const tQKSCOPE* s, float X, float Y) {
  const int w = s->displayWidth, h = s->displayHeight, cx = w / 2;
  if (s->style & QKSCS_POLAR) {
    X = ScopeClamp1(X), Y = ScopeClamp1(Y);
    if (X == 0 && Y == 0) return;
    const float r = s->sqrtFn(X * X + Y * Y);
    // Turned by an eighth so that equal values point straight up: X = Y = 1 has the angle pi/4 and
    // becomes pi/2, while X = 1, Y = -1 becomes 0 and points right.
    float angle = s->atan2Fn(Y, X) + kScopePi / 4;
    if (angle > kScopePi) angle -= 2 * kScopePi;
    // The lower quarter of the circle is not plotted; ScopeGrid blanks the same quarter.
    if (angle >= -3 * kScopePi / 4 && angle <= -kScopePi / 4) return;
    // The stroke starts on the outer ring and grows inward with the level. A tiny r gives m = 0.1
    // and almost no length; the largest r, 1.414, gives m = 0.8, so the inner end is at 0.2 of the
    // half width, next to the inner ring.
    float m = 0.1f + 0.49497473f * r;
    m = m < 0.1f ? 0.1f : (m > 0.8f ? 0.8f : m);
    const float half = (float)(w / 2), c = s->cosFn(angle), sn = s->sinFn(angle);
    const int y0 = ScopeBaseline(s);
    const int xo = (int)(cx + 0.9f * half * c), yo = (int)(y0 - 0.9f * half * sn);
    const int xi = (int)(cx + (half - half * m) * c), yi = (int)(y0 - (half - half * m) * sn);
    ScopeRadial(s, xo, yo, xi, yi);
  } else if (s->style & QKSCS_PHASE) {
    X = ScopeClamp1(X), Y = ScopeClamp1(Y);
    if (X == 0 && Y == 0) return;
    const float r = s->sqrtFn(X * X + Y * Y);
    // The angle from the line X = Y in half turns, folded into -0.5 to 0.5, so that (X, Y) and
    // (-X, -Y) share a column. Equal values give 0 and the middle column; X = 1, Y = -1 gives -0.5
    // and the right edge.
    float p = (s->atan2Fn(Y, X) - kScopePi / 4) / kScopePi;
    if (p < -0.5f) p += 1;
    if (p > 0.5f) p -= 1;
    const int x = cx + (int)(p * -2.0f * (float)(w / 2) + 0.5f);
    // The height is the level against its largest value, the square root of 2: X = Y = 1 reaches
    // row 0.
    const int y = h - (int)(r / 1.4142135f * (float)h + 0.5f);
    ScopeStroke(s, x, y, h - 1);
  } else if (!(s->style & (QKSCS_ROTATED | QKSCS_FOLDED))) {
    // X runs to the right and Y upward, with 0 in the middle. Values here are not clamped; what
    // falls outside, such as X = 1 at column w, is dropped by ScopeDot.
    ScopeDot(s, (int)(((float)w * X + (float)w) / 2), (int)(((float)h - (float)h * Y) / 2));
  } else {
    const float r = s->sqrtFn(X * X + Y * Y);
    float angle = s->atan2Fn(Y, X);
    if ((s->style & QKSCS_FOLDED) &&
        ((angle >= 3 * kScopePi / 4 && angle <= kScopePi) || (angle >= -kScopePi && angle <= -kScopePi / 4)))
      angle = kScopePi / 2 - angle;
    if (s->style & QKSCS_ROTATED) angle += kScopePi / 4;
    // Scales by 1 / sqrt(2) so that a turned corner still fits: X = Y = 1 has r = 1.414 and, when
    // rotated, lands at the middle of the top edge.
    const double k = 0.707106793;
    ScopeDot(s, (int)(((double)s->cosFn(angle) * r * k * w + w) / 2), (int)((h - (double)s->sinFn(angle) * r * k * h) / 2));
  }
}

// ---- the grid ---------------------------------------------------------------------------------------------
void ScopeLine(HDC dc, int x0, int y0, int x1, int y1) {
  MoveToEx(dc, x0, y0, nullptr);
  LineTo(dc, x1, y1);
}

// LineTo leaves out its end point, so ending at the width and the height covers the last pixel.
void ScopeCross(const tQKSCOPE* s, HDC dc, int x, int y) {
  ScopeLine(dc, 0, y, s->displayWidth, y);
  ScopeLine(dc, x, 0, x, s->displayHeight);
}

// Halves the spacing n and draws crosses on both sides of the point, then treats each of the two
// new points the same way: the upper left one by recursion, the lower right one by the loop. With
// a centre of 50, n = 101 and a least spacing of 14 it draws at 0 and 100, then at 25 and 75, and
// stops at 12. Crosses outside the bitmap are clipped by GDI.
void ScopeSubdivide(const tQKSCOPE* s, HDC dc, int x, int y, int n) {
  const tQKUIFONTSIZE* font = QkGetUIFontSize(110);
  // The spacing stays at or above the font height, and at or above 6 also when no font size is
  // found.
  const int least = font && font->cy > 6 ? font->cy : 6;
  for (;;) {
    n /= 2;
    if (n < least) return;
    ScopeCross(s, dc, x - n, y - n);
    ScopeCross(s, dc, x + n, y + n);
    ScopeSubdivide(s, dc, x - n, y - n, n);
    x += n;
    y += n;
  }
}

// An anti-aliased ring, its upper right quarter mirrored to the other three.
void ScopeRing(const tQKSCOPE* s, int cx, int cy, double R, COLORREF colour) {
  const int reach = (int)(R + 2);
  // Comparing squares first spares the square root for the pixels away from the ring.
  const double inner = (R - 1) * (R - 1), outer = (R + 1) * (R + 1);
  const int rgb[3] = {GetBValue(colour), GetGValue(colour), GetRValue(colour)};
  for (int dy = 0; dy <= reach; ++dy)
    for (int dx = 0; dx <= reach; ++dx) {
      const double d2 = (double)dx * dx + (double)dy * dy;
      if (d2 < inner || d2 > outer) continue;
      const double d = std::sqrt(d2);
      // The coverage is 1 on the radius and 0 from 0.9 pixels away; halfway, at 0.45, the square
      // root lifts it from 0.5 to 0.71.
      double c = 1 - std::fabs(d - R) / 0.9;
      c = c < 0 ? 0 : std::sqrt(c);
      c = c > 1 ? 1 : c;
      const int xs[2] = {cx + dx, cx - dx}, ys[2] = {cy - dy, cy + dy};
      // On an axis the mirrored pixel is the same one, so it is visited once; blending it twice
      // would make it too strong.
      for (int i = 0; i < (dx ? 2 : 1); ++i)
        for (int j = 0; j < (dy ? 2 : 1); ++j) {
          if (xs[i] < 0 || ys[j] < 0 || xs[i] >= s->displayWidth || ys[j] >= s->displayHeight) continue;
          BYTE* p = reinterpret_cast<BYTE*>(ScopeAt(s, xs[i], ys[j]));
          for (int ch = 0; ch < 3; ++ch) {
            double v = p[ch] * (1 - c) + rgb[ch] * c;
            v = v < 0 ? 0 : (v > 255 ? 255 : v);
            p[ch] = (BYTE)v;
          }
        }
    }
}

void ScopeGrid(const tQKSCOPE* s) {
  HDC dc = s->memoryDc;
  const int w = s->displayWidth, h = s->displayHeight, cx = w / 2, cy = h / 2;
  HPEN dark = CreatePen(PS_SOLID, 1, kScopeDark), light = CreatePen(PS_SOLID, 1, kScopeLight);
  HGDIOBJ oldPen = SelectObject(dc, dark);
  if (s->style & QKSCS_POLAR) {
    const int half = w / 2;
    const double ro = 0.9 * half, ri = 0.2 * half - 1;
    const int y0 = ScopeBaseline(s);
    const double di = ri * 0.70710677, dO = ro * 0.70710677;
    // Ring radii times cos 45 degrees, rounded to the two neighbouring pixels, give the ends of
    // the diagonal spokes.
    const int p = (int)(di + 0.5), q = (int)(di - 0.5), P = (int)(dO + 0.5), Q = (int)(dO - 0.5);
    const int ri2 = (int)(ri + 0.5), ro2 = (int)(ro + 0.5);
    ScopeLine(dc, cx + ri2, y0, cx + ro2, y0);
    ScopeLine(dc, cx, y0 - ri2, cx, y0 - ro2);
    ScopeLine(dc, cx - ri2, y0, cx - ro2, y0);
    ScopeLine(dc, cx + p, y0 - q, cx + P, y0 - Q);
    ScopeLine(dc, cx - p, y0 - q - 1, cx - P, y0 - Q - 1);
    ScopeRing(s, cx, y0, ri, kScopeLight);
    ScopeRing(s, cx, y0, ro, kScopeLight);
    // The rings are drawn as full circles, so the part below the centre is blacked out afterwards.
    // The two light edges follow last, because the fill would cover them.
    const RECT below = {cx - P + 1, y0 + q + 1, cx + P, h};
    FillRect(dc, &below, (HBRUSH)GetStockObject(BLACK_BRUSH));
    SelectObject(dc, light);
    ScopeLine(dc, cx - p, y0 + q + 1, cx - P, y0 + Q + 1);
    ScopeLine(dc, cx + p, y0 + q + 1, cx + P, y0 + Q + 1);
  } else if (s->style & QKSCS_PHASE) {
    ScopeLine(dc, 0, cy, w, cy);
    ScopeSubdivide(s, dc, cx, cy, h);
    SelectObject(dc, light);
    ScopeLine(dc, cx, 0, cx, h);
  } else {
    const bool rotated = (s->style & QKSCS_ROTATED) != 0;
    if (rotated) ScopeCross(s, dc, cx, cy);
    ScopeSubdivide(s, dc, cx, cy, h);
    // The axes of X and Y get the light pen: the diagonals when the display is rotated, the
    // upright cross otherwise. They come last so that they lie over the dark lines.
    SelectObject(dc, rotated ? light : dark);
    ScopeLine(dc, 0, h - 1, w - 1, 0);
    ScopeLine(dc, 0, 0, w, h);
    if (!rotated) {
      SelectObject(dc, light);
      ScopeCross(s, dc, cx, cy);
    }
  }
  // A pen that is still selected into a DC must not be deleted, so the old one goes back first.
  SelectObject(dc, oldPen);
  DeleteObject(dark);
  DeleteObject(light);
}

// One stretch of equal pixels within a row. ScopeRestore walks the runs in the order ScopeTakeRuns
// wrote them and counts x and y itself, so both must use the same display size.
struct ScopeRun {
  DWORD length;
  DWORD colour;
};

// Codes the picture row by row into runs (alpha 0), clearing every pixel's alpha.
HRESULT ScopeTakeRuns(tQKSCOPE* s) {
  std::vector<ScopeRun> runs;
  for (int y = 0; y < s->displayHeight; ++y)
    for (int x = 0; x < s->displayWidth; ++x) {
      ScopePixel* p = ScopeAt(s, x, y);
      // The grid must carry no trace strength, or fading would dim it and equal colours would not
      // join into one run.
      p->a = 0;
      DWORD c;
      std::memcpy(&c, p, 4);
      // Each row starts a new run, which also keeps back() off the empty vector at the first
      // pixel.
      if (x > 0 && runs.back().colour == c)
        ++runs.back().length;
      else
        runs.push_back(ScopeRun{1, c});
    }
  const DWORD bytes = (DWORD)(runs.size() * sizeof(ScopeRun));
  // A block of the right size is reused. When GlobalReAlloc fails the old block stays valid and
  // remains in the record.
  if (!s->runs || s->runsSize != bytes) {
    HGLOBAL block = s->runs ? GlobalReAlloc(s->runs, bytes ? bytes : 1, GMEM_MOVEABLE)
                            : GlobalAlloc(GMEM_MOVEABLE, bytes ? bytes : 1);
    if (!block) return E_OUTOFMEMORY;
    s->runs = block;
    s->runsSize = bytes;
  }
  if (void* p = GlobalLock(s->runs)) {
    if (bytes) std::memcpy(p, runs.data(), bytes);
    GlobalUnlock(s->runs);
  }
  s->runsRect = RECT{0, 0, s->displayWidth, s->displayHeight};
  return S_OK;
}

// The grid back over the traces.
void ScopeRestore(const tQKSCOPE* s, bool fading) {
  if (!s->runs) return;
  const auto* runs = static_cast<const ScopeRun*>(GlobalLock(s->runs));
  if (!runs) return;
  const size_t n = s->runsSize / sizeof(ScopeRun);
  int x = 0, y = 0;
  const int w = s->displayWidth, h = s->displayHeight;
  for (size_t i = 0; i < n && y < h; ++i) {
    const ScopeRun& run = runs[i];
    ScopePixel c;
    std::memcpy(&c, &run.colour, 4);
    const bool black = (run.colour & 0xFFFFFF) == 0;
    for (DWORD k = 0; k < run.length && y < h; ++k) {
      // Black grid pixels are left alone, so traces between the lines stay as they are.
      if (!black) {
        ScopePixel* p = ScopeAt(s, x, y);
        const BYTE a = p->a;
        // The grid shines through less the stronger the trace: with a strength of 110 a gray of 70
        // adds 39, with 0 it adds 69.
        auto add = [a](BYTE px, BYTE ch) { return (BYTE)(px + ch * (255 - a) / 256); };
        // While fading, a pixel no brighter than the grid in any channel becomes plain grid again,
        // with no strength left. A brighter one gets the grid mixed in only while its red is 0, as
        // ScopeLight leaves it; the mixing makes red nonzero, so later blocks do not add the grid
        // again to the same fading pixel.
        if (fading && p->b <= c.b && p->g <= c.g && p->r <= c.r) {
          *p = ScopePixel{c.b, c.g, c.r, 0};
        } else if (!fading || p->r == 0) {
          p->b = add(p->b, c.b);
          p->g = add(p->g, c.g);
          p->r = add(p->r, c.r);
        }
      }
      if (++x == w) x = 0, ++y;
    }
  }
  GlobalUnlock(s->runs);
}

void ScopeFillBlack(const tQKSCOPE* s) {
  for (int y = 0; y < s->displayHeight; ++y) std::memset(ScopeAt(s, 0, y), 0, (size_t)s->displayWidth * 4);
}

void ScopeFreeRuns(tQKSCOPE* s) {
  if (s->runs) GlobalFree(s->runs);
  s->runs = nullptr;
  s->runsSize = 0;
}

// The DIB section and the memory DC that holds it (the DC goes first, so that the section is free).
void ScopeFreeDib(tQKSCOPE* s) {
  if (s->memoryDc) DeleteDC(s->memoryDc);
  s->memoryDc = nullptr;
  if (s->dib) DeleteObject(s->dib);
  s->dib = nullptr;
  s->bits = s->topRow = nullptr;
  s->rowStep = 0;
  s->header = BITMAPINFOHEADER{};
}

// The picture: a DIB section of the display's size (new when asked for or when the size differs),
// black, the grid drawn, the runs taken.
bool ScopeBuild(tQKSCOPE* s, bool newDib) {
  if (!s->memoryDc) return false;
  const int size = s->displayWidth;
  if (size <= 0) return false;  // no picture of that size: nothing is plotted
  if (newDib || !s->dib || s->header.biWidth != size) {
    BITMAPINFO info = {};
    if (QkVideo_InitBitmapInfo(&info.bmiHeader, 28, size, size, nullptr, 0, nullptr) != S_OK) return false;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(s->memoryDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!dib || !bits) {
      if (dib) DeleteObject(dib);
      return false;
    }
    // The new section is selected before the old one is deleted, because a bitmap cannot be
    // deleted while a DC holds it.
    SelectObject(s->memoryDc, dib);
    if (s->dib) DeleteObject(s->dib);
    s->dib = dib;
    s->header = info.bmiHeader;
    s->bits = static_cast<BYTE*>(bits);
    const int stride = size * 4;
    s->topRow = s->bits + (size_t)stride * (size - 1);
    s->rowStep = -stride;
  }
  // A reused section still holds the old grid and traces, so it is blanked too; each build
  // therefore drops the traces.
  ScopeFillBlack(s);
  ScopeGrid(s);
  return ScopeTakeRuns(s) == S_OK;
}

// The side is made odd so that width / 2 is a true middle pixel, and 2 pixels on each side stay
// free for the frame. A control of 200 x 150 gives a side of 147 and a display of 143; centred, it
// moves by 26 and 1. A very small control gives a negative width, which ScopeBuild refuses.
void ScopeLayout(tQKSCOPE* s) {
  const int w = s->width, h = s->height;
  int side = w < h ? w : h;
  if (side % 2 == 0) --side;
  side -= 2;
  if (side < 2) side = 2;
  POINT corner = {s->control.left, s->control.top};
  if (s->style & QKSCS_CENTERED) {
    corner.x += (w - side) / 2;
    corner.y += (h - side) / 2;
  }
  s->display = RECT{corner.x + 2, corner.y + 2, corner.x + side - 2, corner.y + side - 2};
  s->displayWidth = s->display.right - s->display.left;
  s->displayHeight = s->display.bottom - s->display.top;
}

// A rectangle at least 7 pixels wide and high (counted from its left and top).
RECT ScopeAtLeast7(RECT r) {
  // Only a size below 1 is replaced, and a width of 3 stays 3. With 7 by 7 the layout still yields
  // a display of one pixel.
  if (r.right - r.left < 1) r.right = r.left + 7;
  if (r.bottom - r.top < 1) r.bottom = r.top + 7;
  return r;
}

// Stores a new control rectangle; true when it changed and the picture was rebuilt.
bool ScopeSetRect(tQKSCOPE* s, const RECT& rect) {
  const RECT r = ScopeAtLeast7(rect);
  // Without a section the build is tried again even for an unchanged rectangle.
  if (EqualRect(&r, &s->control) && s->dib) return false;
  s->control = r;
  s->width = r.right - r.left;
  s->height = r.bottom - r.top;
  ScopeLayout(s);
  ScopeBuild(s, true);
  return true;
}

// The section, the runs and the control rectangle are read before anything here sets them, so the
// record must come in zeroed, as ScopeProc allocates it.
void ScopeInit(tQKSCOPE* s, HWND window, const CREATESTRUCTW* cs) {
  s->style = (DWORD)cs->style;
  s->id = (UINT)(UINT_PTR)cs->hMenu;
  s->window = window;
  // ScopeInst_Init passes the same window as window and parent, which marks the windowless kind.
  if (window == cs->hwndParent)
    s->flags |= QKSCF_WINDOWLESS;
  else
    s->flags &= ~QKSCF_WINDOWLESS;
  if (s->flags & QKSCF_WINDOWLESS)
    s->owner = window;
  else
    s->owner = cs->hwndParent != GetParent(window) ? cs->hwndParent : nullptr;
  s->font = nullptr;
  s->count = 1;
  s->colours = s->ticks = nullptr;
  s->colourCount = s->tickCount = 0;
  HDC windowDc = GetDC(window);
  s->memoryDc = CreateCompatibleDC(windowDc);
  if (windowDc) ReleaseDC(window, windowDc);
  if (s->memoryDc) {
    s->control = ScopeAtLeast7(s->control);
    s->width = s->control.right - s->control.left;
    s->height = s->control.bottom - s->control.top;
    ScopeLayout(s);
    if (!ScopeBuild(s, true)) {
      ScopeFreeDib(s);
      ScopeFreeRuns(s);
    }
  }
  ScopeChooseMath(s);
}

// Old traces first, then the new samples, then the grid: ScopeLight overwrites the colour, so the
// grid has to come last. A block without usable data still fades or clears the traces.
void ScopeAddBlock(tQKSCOPE* s, const tQKSCOPEDATA* block) {
  if (!ScopeHasPicture(s)) return;
  const bool fading = s->fade > 0;
  if (fading) {
    for (int y = 0; y < s->displayHeight; ++y) {
      ScopePixel* p = ScopeAt(s, 0, y);
      for (int x = 0; x < s->displayWidth; ++x, ++p)
        if (p->a) {
          p->b = (BYTE)(p->b * s->fade + 0.5f);
          p->g = (BYTE)(p->g * s->fade + 0.5f);
          p->r = (BYTE)(p->r * s->fade + 0.5f);
          p->a = (BYTE)(p->a * s->fade + 0.5f);
        }
    }
  } else {
    ScopeFillBlack(s);
  }
  if (block->data && block->count > 0 && block->xChannel >= 0 && block->yChannel >= 0 && block->stride >= 0) {
    for (int i = 0; i < block->count; ++i) {
      // The stride counts floats, not bytes: with a stride of 2 and channels 0 and 1, frame 3 is
      // data[6] and data[7].
      const float* frame = block->data + (size_t)i * (size_t)block->stride;
      const float X = frame[block->xChannel], Y = frame[block->yChannel];
      // Samples that are not finite have no place on the display.
      if (!std::isfinite(X) || !std::isfinite(Y)) continue;
      ScopePlot(s, ScopeValue(X), ScopeValue(Y));
    }
  }
  ScopeRestore(s, fading);
}

// A windowless scope has no window of its own to repaint, so its host has to call ScopeInst_Draw
// after a change.
void ScopeInvalidate(const tQKSCOPE* s, bool update) {
  if (s->flags & QKSCF_WINDOWLESS) return;
  InvalidateRect(s->window, &s->control, FALSE);
  if (update) UpdateWindow(s->window);
}

// Forwarded messages reach the owner once, also when it hands them back to the scope.
thread_local const tQKSCOPE* t_scopeForwarding = nullptr;

LRESULT ScopeForward(tQKSCOPE* s, UINT msg, WPARAM wp, LPARAM lp) {
  // A second entry for the same scope means that the owner sent the message back; answering 0 ends
  // the loop. The previous marker is restored afterwards, so that nested forwards of different
  // scopes work.
  if (t_scopeForwarding == s) return 0;
  HWND to = s->owner ? s->owner : GetParent(s->window);
  const tQKSCOPE* outer = t_scopeForwarding;
  t_scopeForwarding = s;
  const LRESULT r = SendMessageW(to, msg, wp, lp);
  t_scopeForwarding = outer;
  return r;
}

// The scope messages; windowed: whether the scope window should repaint (and update at once).
LRESULT ScopePrivate(tQKSCOPE* s, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case QKSCM_SETPOS:
      if (lp) ScopeAddBlock(s, reinterpret_cast<const tQKSCOPEDATA*>(lp));
      ScopeInvalidate(s, false);
      return 0;
    case QKSCM_SETRANGE:
      if (lp) s->range = *reinterpret_cast<const DWORD*>(lp);
      ScopeInvalidate(s, false);
      return 0;
    case QKSCM_SETCOLORS:
      // Keeps the pointer and makes no copy, so the array must outlive its use by the scope; the
      // ticks are held the same way. The count travels in the high word of wp.
      s->colours = reinterpret_cast<const void*>(lp);
      s->colourCount = HIWORD(wp);
      ScopeInvalidate(s, false);
      return 0;
    case QKSCM_SETTICKS:
      s->ticks = reinterpret_cast<const void*>(lp);
      s->tickCount = HIWORD(wp);
      ScopeInvalidate(s, false);
      return 0;
    case QKSCM_GETSTYLE: return LOWORD(s->style);
    case QKSCM_SETSTYLE: {
      // Only the low word can change; the window style bits above it are kept. The record alone is
      // updated, not the style stored with the window.
      const DWORD bits = LOWORD(wp);
      const DWORD style = lp ? (s->style | bits) : (s->style & ~bits);
      if (style != s->style) {
        s->style = style;
        ScopeChooseMath(s);
        ScopeLayout(s);
        // The grid depends on the style, so it is drawn anew, in the same section as long as the
        // size fits.
        ScopeBuild(s, false);
        ScopeInvalidate(s, false);
      }
      return LOWORD(s->style);
    }
    case QKSCM_GETCOUNT: return s->count;
    case QKSCM_SETCOUNT: {
      const bool changed = s->count != (int)lp;
      s->count = (int)lp;
      if (!(s->flags & QKSCF_WINDOWLESS)) {
        if (changed) InvalidateRect(s->window, &s->control, FALSE);
        if (LOWORD(wp)) UpdateWindow(s->window);
      }
      return s->count;
    }
    case QKSCM_SETFADE:
      // Stores the square root, so the given factor is reached after two blocks: 0.81 becomes 0.9
      // per block. With 0 the picture is cleared for each block, and so it is for a negative
      // factor, whose root is NaN and fails the test fade > 0.
      if (lp) s->fade = std::sqrt(*reinterpret_cast<const float*>(lp));
      ScopeInvalidate(s, false);
      return 0;
    case QKSCM_SETENABLED: {
      const bool was = (s->flags & QKSCF_ENABLED) != 0;
      if (lp & 1)
        s->flags |= QKSCF_ENABLED;
      else
        s->flags &= ~QKSCF_ENABLED;
      // Answers the previous state, -1 for enabled, and does not repaint.
      return was ? -1 : 0;
    }
    case QKSCM_RESET:
      if (ScopeHasPicture(s)) {
        ScopeFillBlack(s);
        ScopeRestore(s, false);
      }
      ScopeInvalidate(s, LOWORD(wp) != 0);
      return 0;
    default: return 0;
  }
}

tQKSCOPE* ScopeOf(HWND hwnd) { return reinterpret_cast<tQKSCOPE*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

LRESULT CALLBACK ScopeProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CREATE) {
    auto* s = static_cast<tQKSCOPE*>(LocalAlloc(LPTR, sizeof(tQKSCOPE)));
    // Returning -1 makes the creation of the window fail.
    if (!s) return -1;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, (LONG_PTR)s);
    ScopeInit(s, hwnd, reinterpret_cast<const CREATESTRUCTW*>(lp));
    return 0;
  }
  tQKSCOPE* s = ScopeOf(hwnd);
  // Messages that come before WM_CREATE or after WM_DESTROY find no record and get the default
  // handling.
  if (!s) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      // The record is released last, after its GDI objects and once the window no longer points to
      // it.
      ScopeInst_Deinit(s);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      LocalFree(s);
      return 0;
    case WM_SIZE: {
      RECT client;
      GetClientRect(hwnd, &client);
      ScopeSetRect(s, client);
      return 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      if (HDC dc = BeginPaint(hwnd, &ps)) {
        ScopeInst_Draw(s, dc, nullptr, nullptr);
        EndPaint(hwnd, &ps);
      }
      return 0;
    }
    case WM_ERASEBKGND: return 0;
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE: InvalidateRect(hwnd, &s->control, FALSE); return 0;
    case WM_GETDLGCODE: return DLGC_STATIC;
    case WM_SETFONT:
    case WM_GETFONT:
    case WM_CONTEXTMENU:
    case WM_ENTERIDLE:
    case WM_NCHITTEST: return ScopeInst_Message(s, msg, wp, lp);
    default:
      // Everything from 0x600 up ends in ScopePrivate, which answers 0 to messages it does not
      // know.
      if (msg >= 0x600) return ScopePrivate(s, msg, wp, lp);
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

// ---- math -------------------------------------------------------------------------------------------------

namespace qk {

// The well-known bit trick estimates 1 / sqrt(v), one Newton step refines it, and the product with
// v gives the root. For 0 the estimate is large but finite, so the result is 0.
float ScopeFastSqrt(float v) {
  uint32_t i;
  std::memcpy(&i, &v, 4);
  i = 0x5F3759DFu - (i >> 1);
  float y;
  std::memcpy(&y, &i, 4);
  y = y * (1.5f - 0.5f * v * y * y);
  return y * v;
}

// The table index is taken modulo 512 into 0..511, negative angles included.
float ScopeFastSin(float a) {
  long i = ScopeSineIndex(a) % 512;
  if (i < 0) i += 512;
  return ScopeSineTable()[i];
}

// Cosine is even, so the index may lose its sign, and a quarter turn of 128 entries leads to the
// sine table: pi gives 256 + 128 = 384, the entry of -1.
float ScopeFastCos(float a) {
  const long i = ScopeSineIndex(a);
  return ScopeSineTable()[((i < 0 ? -i : i) + 128) % 512];
}

// Interpolates within each quadrant by a ratio instead of an arc tangent: x = y = 1 gives pi/4, x
// = 0, y = 1 gives pi/2. The small floor for |y| keeps the divisor from being 0 when both values
// are 0.
float ScopeFastAtan2(float y, float x) {
  const float a = std::fabs(y) > 1e-10f ? std::fabs(y) : 1e-10f;
  const float q = kScopePi / 4;
  const float angle = x >= 0 ? q - q * (x - a) / (x + a) : 3 * q - q * (x + a) / (a - x);
  return y < 0 ? -angle : angle;
}

}  // namespace qk

// ---- the class and the instance functions ---------------------------------------------------------------

QK_API BOOL ScopeInitialize(HINSTANCE instance, LPCWSTR className) {
  WNDCLASSW wc = {};
  // CS_GLOBALCLASS lets other modules of the process create windows of the class. The record
  // pointer sits in GWLP_USERDATA, so users of such a window must leave that slot alone.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = ScopeProc;
  wc.hInstance = instance;
  wc.hCursor = QkLoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = className;
  return RegisterClassW(&wc) != 0;
}

// Windows refuses to unregister a class while windows of it exist, so they must be destroyed
// first.
QK_API BOOL ScopeTerminate(HINSTANCE instance, LPCWSTR className) { return UnregisterClassW(className, instance); }

QK_API int ScopeInst_GetSize() { return (int)sizeof(tQKSCOPE); }

// The caller owns the record and passes it zeroed. The answer is 1 also when the picture could not
// be made; ScopeInst_Draw then reports FALSE.
QK_API int ScopeInst_Init(tQKSCOPE* scope, DWORD style, const RECT* rect, HWND owner, UINT id) {
  if (!scope) return 0;
  CREATESTRUCTW cs = {};
  cs.hMenu = (HMENU)(UINT_PTR)id;
  cs.hwndParent = owner;
  cs.style = (LONG)style;
  if (rect) {
    cs.x = rect->left;
    cs.y = rect->top;
    cs.cx = rect->right - rect->left;
    cs.cy = rect->bottom - rect->top;
  }
  ScopeInit(scope, owner, &cs);
  return 1;
}

// Frees the picture and the runs but neither the record nor the font, which belong to the caller.
// The handles are cleared, so a second call does nothing.
QK_API void ScopeInst_Deinit(tQKSCOPE* scope) {
  if (!scope) return;
  ScopeFreeDib(scope);
  ScopeFreeRuns(scope);
}

QK_API void ScopeInst_SetOwnerHwnd(tQKSCOPE* scope, HWND window) {
  if (!scope || !(scope->flags & QKSCF_WINDOWLESS)) return;
  scope->window = window;
  scope->owner = window;
}

// Rebuilds the picture without asking for a repaint, so the host draws the scope again itself.
QK_API void ScopeInst_Move(tQKSCOPE* scope, const RECT* rect) {
  if (scope && rect) ScopeSetRect(scope, *rect);
}

QK_API BOOL ScopeInst_Draw(tQKSCOPE* scope, HDC dc, QKSCOPEDRAWPROC callback, void* context) {
  if (!scope || !dc || IsRectEmpty(&scope->control)) return FALSE;
  // The callback paints first; the frame and the picture then cover what it put beneath them.
  if (callback) callback(scope, dc, &scope->control, 1, context);
  RECT frame = scope->display;
  // The frame fills the 2 pixels that ScopeLayout kept free around the display.
  InflateRect(&frame, 2, 2);
  DrawEdge(dc, &frame, BDR_SUNKENOUTER, BF_RECT);
  if (!scope->memoryDc) return FALSE;
  return BitBlt(dc, scope->display.left, scope->display.top, scope->displayWidth, scope->displayHeight,
                scope->memoryDc, 0, 0, SRCCOPY);
}

QK_API LRESULT ScopeInst_Message(tQKSCOPE* scope, UINT msg, WPARAM wp, LPARAM lp) {
  if (!scope) return 0;
  switch (msg) {
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE:
      // The grid spacing comes from a UI font size, which may have changed, so the picture is
      // built anew and its traces are lost.
      ScopeLayout(scope);
      ScopeBuild(scope, true);
      return 0;
    case WM_SETFONT: scope->font = (HFONT)wp; return 0;
    case WM_GETFONT: return (LRESULT)scope->font;
    case WM_CONTEXTMENU:
    case WM_ENTERIDLE: return ScopeForward(scope, msg, wp, lp);
    // Mouse input passes through to the window beneath.
    case WM_NCHITTEST: return HTTRANSPARENT;
    default: return msg >= 0x600 ? ScopePrivate(scope, msg, wp, lp) : 0;
  }
}

// The ScopeInst calls hand the message straight to the record, without a window, and answer 0 for
// a null record.
QK_API LRESULT ScopeInst_SetPos(tQKSCOPE* s, const tQKSCOPEDATA* block) {
  return ScopeInst_Message(s, QKSCM_SETPOS, 0, (LPARAM)block);
}
QK_API LRESULT ScopeInst_SetRange(tQKSCOPE* s, const DWORD* range) {
  return ScopeInst_Message(s, QKSCM_SETRANGE, 0, (LPARAM)range);
}
QK_API LRESULT ScopeInst_SetColors(tQKSCOPE* s, WORD count, const void* colours) {
  return ScopeInst_Message(s, QKSCM_SETCOLORS, (WPARAM)count << 16, (LPARAM)colours);
}
QK_API LRESULT ScopeInst_SetTicks(tQKSCOPE* s, WORD count, const void* ticks) {
  return ScopeInst_Message(s, QKSCM_SETTICKS, (WPARAM)count << 16, (LPARAM)ticks);
}
QK_API LRESULT ScopeInst_GetStyle(tQKSCOPE* s) { return ScopeInst_Message(s, QKSCM_GETSTYLE, 0, 0); }
QK_API LRESULT ScopeInst_SetStyle(tQKSCOPE* s, UINT bits, int set) {
  return ScopeInst_Message(s, QKSCM_SETSTYLE, bits, set);
}
QK_API LRESULT ScopeInst_GetCount(tQKSCOPE* s) { return ScopeInst_Message(s, QKSCM_GETCOUNT, 0, 0); }
QK_API LRESULT ScopeInst_SetCount(tQKSCOPE* s, UINT count, WORD update) {
  return ScopeInst_Message(s, QKSCM_SETCOUNT, (WPARAM)update | 0x10000u, (LPARAM)count);
}
QK_API LRESULT ScopeInst_SetFade(tQKSCOPE* s, const float* fade) {
  return ScopeInst_Message(s, QKSCM_SETFADE, 0, (LPARAM)fade);
}
QK_API LRESULT ScopeInst_SetEnabled(tQKSCOPE* s, int enable) {
  return ScopeInst_Message(s, QKSCM_SETENABLED, 0, enable);
}
QK_API LRESULT ScopeInst_Reset(tQKSCOPE* s, UINT value, WORD update) {
  return ScopeInst_Message(s, QKSCM_RESET, update, (LPARAM)value);
}

// The QkScope calls send the same messages to a scope window. The send returns after the block was
// plotted, so the data need only last for the call, but the pointer is valid only within the same
// process.
QK_API LRESULT QkScope_SetPos(HWND h, const tQKSCOPEDATA* block) { return SendMessageW(h, QKSCM_SETPOS, 0, (LPARAM)block); }
QK_API LRESULT QkScope_SetRange(HWND h, const DWORD* range) { return SendMessageW(h, QKSCM_SETRANGE, 0, (LPARAM)range); }
QK_API LRESULT QkScope_SetColors(HWND h, WORD count, const void* colours) {
  return SendMessageW(h, QKSCM_SETCOLORS, (WPARAM)count << 16, (LPARAM)colours);
}
QK_API LRESULT QkScope_SetTicks(HWND h, WORD count, const void* ticks) {
  return SendMessageW(h, QKSCM_SETTICKS, (WPARAM)count << 16, (LPARAM)ticks);
}
QK_API LRESULT QkScope_GetStyle(HWND h) { return SendMessageW(h, QKSCM_GETSTYLE, 0, 0); }
QK_API LRESULT QkScope_SetStyle(HWND h, UINT bits, int set) { return SendMessageW(h, QKSCM_SETSTYLE, bits, set); }
QK_API LRESULT QkScope_GetCount(HWND h) { return SendMessageW(h, QKSCM_GETCOUNT, 0, 0); }
QK_API LRESULT QkScope_SetCount(HWND h, UINT count, WORD update) {
  return SendMessageW(h, QKSCM_SETCOUNT, (WPARAM)update | 0x10000u, (LPARAM)count);
}
QK_API LRESULT QkScope_SetFade(HWND h, const float* fade) { return SendMessageW(h, QKSCM_SETFADE, 0, (LPARAM)fade); }
QK_API LRESULT QkScope_SetEnabled(HWND h, int enable) { return SendMessageW(h, QKSCM_SETENABLED, 0, enable); }
QK_API LRESULT QkScope_Reset(HWND h, UINT value, WORD update) {
  return SendMessageW(h, QKSCM_RESET, update, (LPARAM)value);
}
