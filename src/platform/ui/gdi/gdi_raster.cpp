// The raster core: pixel stores in every format, raster operations on raw pixels, brushes
// expanded into patterns, source conversion, and the clipped rectangle, span and blit writers.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/ui/gdi/gdi_internal.h"
#include "platform/files/winfile.h"
#include "platform/ui/uitest.h"

namespace qkui {

// Draws into raw pixel surfaces under a clip region. ToPixel turns colours into raw values of a
// surface's depth, MakePattern expands a brush into a tile of such values, and a Converter brings
// source rows into the target's format. ApplyRop then combines target, source and pattern rows,
// held as one 32-bit word per pixel whatever the depth. FillRect and BlitRect split their
// rectangle along the clip's boxes and work row by row in per-thread buffers. The writers take no
// lock themselves; GdiLock returns the one shared mutex, which is recursive so that a holder may
// call code that locks again, and is never destroyed.
std::recursive_mutex& GdiLock() {
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}

// ---- regions -------------------------------------------------------------------------------------
Rgn::Rgn(const RECT& rc) {
  // Set starts by releasing the region it replaces, so r has to be a valid empty region before the
  // call.
  pixman_region32_init(&r);
  Set(rc);
}

// An empty or inverted rectangle gives an empty region. The extents are worked out in 64 bits
// because right - left can exceed an int: from -2147483648 to 2147483647 is 4294967295, which
// still fits the unsigned argument.
void Rgn::Set(const RECT& rc) {
  pixman_region32_fini(&r);
  if (rc.right > rc.left && rc.bottom > rc.top)
    pixman_region32_init_rect(&r, rc.left, rc.top, unsigned(int64_t(rc.right) - rc.left),
                              unsigned(int64_t(rc.bottom) - rc.top));
  else
    pixman_region32_init(&r);
}

void Rgn::IntersectRect(const RECT& rc) {
  // This test has to come first: a negative width cast to unsigned would become a huge one.
  if (rc.right <= rc.left || rc.bottom <= rc.top) {
    Clear();
    return;
  }
  pixman_region32_intersect_rect(&r, &r, rc.left, rc.top, unsigned(int64_t(rc.right) - rc.left),
                                 unsigned(int64_t(rc.bottom) - rc.top));
}

void Rgn::UnionRect(const RECT& rc) {
  if (rc.right <= rc.left || rc.bottom <= rc.top) return;
  pixman_region32_union_rect(&r, &r, rc.left, rc.top, unsigned(int64_t(rc.right) - rc.left),
                             unsigned(int64_t(rc.bottom) - rc.top));
}

RECT Rgn::Box() const {
  // An empty region reports all zeros, not whatever position its extents may still hold.
  if (Empty()) return RECT{0, 0, 0, 0};
  const pixman_box32_t* b = pixman_region32_extents(const_cast<pixman_region32_t*>(&r));
  return RECT{b->x1, b->y1, b->x2, b->y2};
}

int Rgn::Type() const {
  int n = pixman_region32_n_rects(const_cast<pixman_region32_t*>(&r));
  return n == 0 ? NULLREGION : n == 1 ? SIMPLEREGION : COMPLEXREGION;
}

// ---- surfaces --------------------------------------------------------------------------------------
Surface::~Surface() {
  // Only owned and view are released. A surface with neither set leaves the memory behind bits
  // alone.
  std::free(owned);
  if (view) UnmapViewOfFile(view);
}

// Derives each channel's position and width from its mask. For 0x03E0 there are 5 trailing and 22
// leading zeros, so shift is 5 and width is 32 - 22 - 5 = 5. A zero mask is tested first because
// the bit-counting builtins are undefined for 0. The width spans from lowest to highest set bit,
// so a mask is taken to be one unbroken run.
void Surface::SetMasks(uint32_t r, uint32_t g, uint32_t b) {
  uint32_t m[3] = {r, g, b};
  for (int i = 0; i < 3; ++i) {
    mask[i] = m[i];
    shift[i] = m[i] ? __builtin_ctz(m[i]) : 0;
    width3[i] = m[i] ? 32 - __builtin_clz(m[i]) - shift[i] : 0;
  }
}

// Gives 2, 16 or 256 entries for depths 1, 4 and 8, and an empty palette for other depths.
std::vector<RGBQUAD> DefaultPalette(int bpp) {
  std::vector<RGBQUAD> p;
  if (bpp == 1) {
    p = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  } else if (bpp == 4) {
    static const BYTE vga[16][3] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                    {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {128, 128, 128},
                                    {192, 192, 192}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
    // The table is in red, green, blue order while RGBQUAD starts with blue, hence the reversed
    // indexes.
    for (auto& c : vga) p.push_back(RGBQUAD{c[2], c[1], c[0], 0});
  } else if (bpp == 8) {
    // The 16 colours above, a 6 x 6 x 6 cube and a ramp of greys.
    p = DefaultPalette(4);
    // Blue varies fastest, so a cube colour sits at 16 + 36r + 6g + b. Steps of 51 take each
    // channel from 0 to 255 in six levels.
    for (int r = 0; r < 6; ++r)
      for (int g = 0; g < 6; ++g)
        for (int b = 0; b < 6; ++b) p.push_back(RGBQUAD{BYTE(b * 51), BYTE(g * 51), BYTE(r * 51), 0});
    // 16 + 216 entries are filled by now, leaving 24 greys from 8 to 238.
    for (int i = 0; p.size() < 256; ++i) {
      BYTE v = BYTE(8 + i * 10);
      p.push_back(RGBQUAD{v, v, v, 0});
    }
  }
  return p;
}

// Returns a zero-filled surface, or null for a bad size, an unsupported depth, a store over the
// limit or a failed allocation. Rows of a dib are padded to 4 bytes and others to 2: ten pixels at
// 24 bits are 30 bytes, so the stride is 32 for a dib and 30 otherwise.
SurfacePtr NewSurface(int width, int height, int bpp, bool topDown, bool dib) {
  if (width <= 0 || height <= 0) return nullptr;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return nullptr;
  const int64_t rowBits = int64_t(width) * bpp;
  const int64_t stride = dib ? ((rowBits + 31) / 32) * 4 : ((rowBits + 15) / 16) * 2;
  const int64_t total = stride * height;
  if (stride > 0x7FFFFFFF || total > (int64_t(1) << 30)) return nullptr;  // 1 GiB at most
  if (TakeFailure(QKUI_FAIL_ALLOC)) return nullptr;
  auto s = std::make_shared<Surface>();
  s->owned = static_cast<uint8_t*>(std::calloc(size_t(total), 1));
  if (!s->owned) return nullptr;
  s->bits = s->owned;
  s->width = width;
  s->height = height;
  s->bpp = bpp;
  s->stride = int(stride);
  s->topDown = topDown;
  s->dib = dib;
  if (bpp <= 8) s->palette = DefaultPalette(bpp);
  if (bpp == 16)
    s->SetMasks(0x7C00, 0x03E0, 0x001F);
  else if (bpp >= 24)
    s->SetMasks(0xFF0000, 0x00FF00, 0x0000FF);
  // Depth 32 is handled apart because shifting a 32-bit value by 32 is undefined. At 16 bits the
  // mask is 0xFFFF, which includes the top bit that the three colour masks leave out.
  s->pixelMask = bpp == 32 ? 0xFFFFFFFFu : (1u << bpp) - 1;
  return s;
}

namespace {

// Widens a w-bit channel to 8 bits by repeating its bits downwards, so that full intensity stays
// 255. For w = 5, v = 19: 19 << 3 is 152, and 152 >> 5 adds 4, giving 156; v = 31 gives 248 | 7 =
// 255. Wider channels lose their low bits, and a missing channel reads as 0.
inline BYTE Expand(uint32_t v, int w) {
  if (w >= 8) return BYTE(v >> (w - 8));
  if (w <= 0) return 0;
  uint32_t x = v << (8 - w);
  for (int filled = w; filled < 8; filled += w) x |= (v << (8 - w)) >> filled;  // repeat the top bits
  return BYTE(x);
}

// The reverse of Expand: 156 at width 5 is 156 >> 3 = 19. Width 0 shifts everything out and gives
// 0.
inline uint32_t Pack(BYTE c, int w) { return w >= 8 ? uint32_t(c) << (w - 8) : uint32_t(c) >> (8 - w); }

}  // namespace

// Palette surfaces get the index of the nearest entry by squared RGB distance. The comparison is
// strict, so the lowest index wins among equals, and an empty palette yields 0. Deeper formats
// pack the channels directly, leaving bits outside the masks at 0; depth 24 uses a fixed layout
// and ignores the masks.
uint32_t Surface::ToPixel(COLORREF c) const {
  const BYTE r = GetRValue(c), g = GetGValue(c), b = GetBValue(c);
  if (bpp <= 8) {
    uint32_t best = 0;
    // Above the greatest possible distance, 3 * 255 * 255 = 195075, so the first entry is always
    // taken.
    int bestDist = 1 << 30;
    for (size_t i = 0; i < palette.size() && i < (1u << bpp); ++i) {
      const RGBQUAD& q = palette[i];
      int dr = q.rgbRed - r, dg = q.rgbGreen - g, db = q.rgbBlue - b;
      int d = dr * dr + dg * dg + db * db;
      if (d < bestDist) {
        bestDist = d;
        best = uint32_t(i);
        if (d == 0) break;
      }
    }
    return best;
  }
  if (bpp == 24) return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16;
  return (Pack(r, width3[0]) << shift[0]) | (Pack(g, width3[1]) << shift[1]) | (Pack(b, width3[2]) << shift[2]);
}

COLORREF Surface::ToColor(uint32_t px) const {
  if (bpp <= 8) {
    // An index past the end of a short palette reads as black.
    if (px >= palette.size()) return 0;
    const RGBQUAD& q = palette[px];
    return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
  }
  if (bpp == 24) return RGB((px >> 16) & 255, (px >> 8) & 255, px & 255);
  return RGB(Expand((px & mask[0]) >> shift[0], width3[0]), Expand((px & mask[1]) >> shift[1], width3[1]),
             Expand((px & mask[2]) >> shift[2], width3[2]));
}

uint32_t Surface::Get(int x, int y) const {
  uint32_t v;
  ReadRow(x, y, 1, &v);
  return v;
}

void Surface::Put(int x, int y, uint32_t v) { WriteRow(x, y, 1, &v); }

// Unpacks n raw pixels into one word each. Nothing is checked here: the caller must keep x to x +
// n and y inside the surface. The 16 and 24 bit cases assemble bytes lowest first, so they need no
// alignment.
void Surface::ReadRow(int x, int y, int n, uint32_t* out) const {
  const uint8_t* row = Row(y);
  switch (bpp) {
    case 32: std::memcpy(out, row + size_t(x) * 4, size_t(n) * 4); break;
    case 24: {
      const uint8_t* p = row + size_t(x) * 3;
      for (int i = 0; i < n; ++i, p += 3) out[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
      break;
    }
    case 16: {
      const uint8_t* p = row + size_t(x) * 2;
      for (int i = 0; i < n; ++i, p += 2) out[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8;
      break;
    }
    case 8:
      for (int i = 0; i < n; ++i) out[i] = row[x + i];
      break;
    case 4:
      for (int i = 0; i < n; ++i) {
        int xx = x + i;
        // The left pixel of a pair is in the high half: x = 5 reads the low half of byte 2.
        out[i] = (row[xx >> 1] >> ((xx & 1) ? 0 : 4)) & 15;
      }
      break;
    case 1:
      for (int i = 0; i < n; ++i) {
        int xx = x + i;
        // The leftmost pixel is bit 7: x = 10 is byte 1, shifted right by 5.
        out[i] = (row[xx >> 3] >> (7 - (xx & 7))) & 1;
      }
      break;
  }
}

// The counterpart of ReadRow, with the same demands on the range. Bits above the depth are dropped
// from each value.
void Surface::WriteRow(int x, int y, int n, const uint32_t* in) {
  uint8_t* row = Row(y);
  switch (bpp) {
    case 32: std::memcpy(row + size_t(x) * 4, in, size_t(n) * 4); break;
    case 24: {
      uint8_t* p = row + size_t(x) * 3;
      for (int i = 0; i < n; ++i, p += 3) {
        p[0] = uint8_t(in[i]);
        p[1] = uint8_t(in[i] >> 8);
        p[2] = uint8_t(in[i] >> 16);
      }
      break;
    }
    case 16: {
      uint8_t* p = row + size_t(x) * 2;
      for (int i = 0; i < n; ++i, p += 2) {
        p[0] = uint8_t(in[i]);
        p[1] = uint8_t(in[i] >> 8);
      }
      break;
    }
    case 8:
      for (int i = 0; i < n; ++i) row[x + i] = uint8_t(in[i]);
      break;
    case 4:
      for (int i = 0; i < n; ++i) {
        int xx = x + i;
        int sh = (xx & 1) ? 0 : 4;
        // The byte holds two pixels, so the other one has to be kept: writing 5 to an odd x in
        // 0xAB gives 0xA5.
        row[xx >> 1] = uint8_t((row[xx >> 1] & ~(15 << sh)) | ((in[i] & 15) << sh));
      }
      break;
    case 1:
      for (int i = 0; i < n; ++i) {
        int xx = x + i;
        int sh = 7 - (xx & 7);
        // Clears and sets one bit, keeping the other seven pixels of the byte.
        row[xx >> 3] = uint8_t((row[xx >> 3] & ~(1 << sh)) | ((in[i] & 1) << sh));
      }
      break;
  }
}

// True when raw pixels can be copied across unchanged. Palettes are compared by colour over the
// full index range, with absent entries counted as black and the reserved byte ignored. Two Mono
// surfaces match without looking at their palettes, and at 24 bits the masks play no part.
bool Surface::SameFormat(const Surface& o) const {
  if (bpp != o.bpp) return false;
  if (bpp <= 8) {
    if (Mono() && o.Mono()) return true;
    size_t n = size_t(1) << bpp;
    for (size_t i = 0; i < n; ++i) {
      RGBQUAD a = i < palette.size() ? palette[i] : RGBQUAD{0, 0, 0, 0};
      RGBQUAD b = i < o.palette.size() ? o.palette[i] : RGBQUAD{0, 0, 0, 0};
      if (a.rgbRed != b.rgbRed || a.rgbGreen != b.rgbGreen || a.rgbBlue != b.rgbBlue) return false;
    }
    return true;
  }
  return bpp == 24 || (mask[0] == o.mask[0] && mask[1] == o.mask[1] && mask[2] == o.mask[2]);
}

// ---- raster operations ---------------------------------------------------------------------------
uint8_t Rop2ToRop3(int rop2) {
  // A binary code less one is the truth table of (pen, target) at bit (pen * 2 + target).
  const int t = (rop2 - 1) & 15;
  // Expands the 4-entry table to 8 entries by ignoring the source bit. For rop2 = 7, t is 6, true
  // where pen and target differ; that sets bits 1, 3, 4 and 6, which is 0x5A, pattern XOR target.
  uint8_t rop = 0;
  for (int i = 0; i < 8; ++i) {
    int p = (i >> 2) & 1, d = i & 1;
    if (t >> (p * 2 + d) & 1) rop |= uint8_t(1 << i);
  }
  return rop;
}

// Combines rows in place, with d as both target and result. Bit i of rop is the result where the
// pattern is bit 2 of i, the source bit 1 and the target bit 0. The shortcut cases read s or p
// directly, so an operand they name must not be null. Operands are expected to have no bits above
// mask; only the cases that invert need to apply it.
void ApplyRop(uint8_t rop, uint32_t* d, const uint32_t* s, const uint32_t* p, int n, uint32_t mask) {
  switch (rop) {
    case 0x00: std::fill_n(d, n, 0u); return;
    case 0xFF: std::fill_n(d, n, mask); return;
    case 0xAA: return;
    case 0xCC: std::memcpy(d, s, size_t(n) * 4); return;
    case 0xF0: std::memcpy(d, p, size_t(n) * 4); return;
    case 0x55:
      for (int i = 0; i < n; ++i) d[i] = ~d[i] & mask;
      return;
    case 0x33:
      for (int i = 0; i < n; ++i) d[i] = ~s[i] & mask;
      return;
    case 0x0F:
      for (int i = 0; i < n; ++i) d[i] = ~p[i] & mask;
      return;
    case 0x88:
      for (int i = 0; i < n; ++i) d[i] &= s[i];
      return;
    case 0xEE:
      for (int i = 0; i < n; ++i) d[i] |= s[i];
      return;
    case 0x66:
      for (int i = 0; i < n; ++i) d[i] ^= s[i];
      return;
    case 0x5A:
      for (int i = 0; i < n; ++i) d[i] ^= p[i];
      return;
    case 0xC0:
      for (int i = 0; i < n; ++i) d[i] = p[i] & s[i];
      return;
    case 0xB8:
      // The source selects: where its bit is 1 the target stays, where it is 0 the pattern is
      // written.
      for (int i = 0; i < n; ++i) d[i] = (s[i] & d[i]) | (~s[i] & p[i]);
      return;
    default: break;
  }
  // For other codes the result is the OR of one AND term per set bit of rop. 0x11 has bits 0 and
  // 4, giving ~p & ~s & ~d | p & ~s & ~d, which is ~s & ~d.
  int terms[8], nt = 0;
  for (int i = 0; i < 8; ++i)
    if (rop >> i & 1) terms[nt++] = i;
  for (int k = 0; k < n; ++k) {
    const uint32_t pv = p ? p[k] : 0, sv = s ? s[k] : 0, dv = d[k];
    uint32_t r = 0;
    for (int t = 0; t < nt; ++t) {
      const int i = terms[t];
      r |= ((i & 4) ? pv : ~pv) & ((i & 2) ? sv : ~sv) & ((i & 1) ? dv : ~dv);
    }
    d[k] = r & mask;
  }
}

// ---- patterns --------------------------------------------------------------------------------------
namespace {

// A remainder that is never negative for a positive m: -3 by 8 gives 5, where % alone gives -3 and
// would index before the tile.
inline int Mod(int a, int m) {
  int r = a % m;
  return r < 0 ? r + m : r;
}

// The 8 x 8 hatch masks, bit 7 leftmost, 1 where the hatch colour goes.
const uint8_t kHatch[6][8] = {
    {0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00},  // HS_HORIZONTAL
    {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08},  // HS_VERTICAL
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01},  // HS_FDIAGONAL
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},  // HS_BDIAGONAL
    {0x08, 0x08, 0x08, 0x08, 0xFF, 0x08, 0x08, 0x08},  // HS_CROSS
    {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81},  // HS_DIAGCROSS
};

}  // namespace

// Produces the pattern for n pixels from (x, y), in phase with the origin. With ox = 3 and tw = 8,
// x = 1 starts at tile column 6, and the column wraps to 0 after 7. Adjacent spans therefore join
// without a seam.
void Pattern::Row(int x, int y, int n, uint32_t* out) const {
  if (solid) {
    std::fill_n(out, n, pixel);
    return;
  }
  const uint32_t* row = tile.data() + size_t(Mod(y - oy, th)) * tw;
  int tx = Mod(x - ox, tw);
  for (int i = 0; i < n; ++i) {
    out[i] = row[tx];
    if (++tx == tw) tx = 0;
  }
}

// Null means that every pixel is written. Otherwise the pointer is to column 0 of the tile row,
// and the caller has to find its own starting column from ox.
const uint8_t* Pattern::MaskRow(int y) const {
  if (opaque.empty()) return nullptr;
  return opaque.data() + size_t(Mod(y - oy, th)) * tw;
}

Pattern SolidPattern(const Surface& s, COLORREF c) {
  Pattern p;
  p.none = false;
  p.solid = true;
  p.pixel = s.ToPixel(c & 0xFFFFFF);
  return p;
}

COLORREF PenColor(const DcObj& dc) {
  const PenObj* pen = dc.st.pen.get();
  if (!pen) return 0;
  return pen->dcPen ? dc.st.dcPen : pen->color;
}

// Tile values are raw pixels for r's surface, so a pattern must not be used on a surface of
// another format. With no brush, or a null one, the Pattern is returned as constructed.
Pattern MakePattern(const DcObj& dc, const BrushObj* b, const Raster& r) {
  Pattern p;
  if (!b || b->style == BS_NULL) return p;
  const Surface& s = *r.s;
  if (b->style == BS_SOLID) return SolidPattern(s, b->dcBrush ? dc.st.dcBrush : b->color);
  p.none = false;
  p.solid = false;
  // The origin in surface coordinates, reduced by the tile size below (64-bit: the brush origin
  // may be anywhere).
  const int64_t ox = int64_t(dc.st.brushOrg.x) + r.org.x, oy = int64_t(dc.st.brushOrg.y) + r.org.y;
  if (b->style == BS_HATCHED) {
    p.tw = p.th = 8;
    // The second remainder makes a negative origin positive: -3 becomes 5. The reduction comes
    // before the narrowing to int, so a distant origin loses nothing.
    p.ox = int(((ox % 8) + 8) % 8), p.oy = int(((oy % 8) + 8) % 8);
    p.tile.resize(64);
    const uint32_t fg = s.ToPixel(b->color & 0xFFFFFF), bg = s.ToPixel(dc.st.bk & 0xFFFFFF);
    const bool transparent = dc.st.bkMode == TRANSPARENT;
    if (transparent) p.opaque.resize(64);
    // A hatch number of 6 or more falls back to the first table row instead of reading beyond it.
    const uint8_t* bitsOf = kHatch[b->hatch < 6 ? b->hatch : 0];
    for (int yy = 0; yy < 8; ++yy)
      for (int xx = 0; xx < 8; ++xx) {
        bool on = bitsOf[yy] >> (7 - xx) & 1;
        p.tile[yy * 8 + xx] = on ? fg : bg;
        // In transparent mode the gaps between hatch lines get mask 0, and WriteMasked then leaves
        // those pixels as they were.
        if (transparent) p.opaque[yy * 8 + xx] = on;
      }
    return p;
  }
  // Pattern brushes: the bitmap's pixels in the target's form.
  const Surface& pat = *b->pattern;
  p.tw = pat.width;
  p.th = pat.height;
  p.ox = int(((ox % p.tw) + p.tw) % p.tw), p.oy = int(((oy % p.th) + p.th) % p.th);
  p.tile.resize(size_t(p.tw) * p.th);
  // A monochrome bitmap takes the DC's text and background colours here, unless the target is
  // monochrome too. No source DC is passed, so a colour bitmap going into one bit is compared
  // against white.
  Converter cv = MakeConverter(pat, nullptr, s, dc);
  for (int yy = 0; yy < p.th; ++yy) cv.Row(0, yy, p.tw, p.tile.data() + size_t(yy) * p.tw);
  return p;
}

// ---- source conversion ----------------------------------------------------------------------------
Converter MakeConverter(const Surface& src, const DcObj* srcDc, const Surface& dst, const DcObj& dstDc) {
  Converter c;
  c.src = &src;
  c.dst = &dst;
  if (src.SameFormat(dst)) {
    c.mode = Converter::Same;
  } else if (src.Mono()) {
    // A monochrome device bitmap: 0 is the text colour, 1 the background colour.
    c.mode = Converter::MonoToColor;
    c.zero = dst.ToPixel(dstDc.st.text & 0xFFFFFF);
    c.one = dst.ToPixel(dstDc.st.bk & 0xFFFFFF);
  } else if (dst.bpp == 1) {
    // Into one bit: the source's background colour becomes 1, every other colour 0.
    c.mode = Converter::ColorToMono;
    c.bkRaw = src.ToPixel((srcDc ? srcDc->st.bk : 0xFFFFFF) & 0xFFFFFF);
  } else {
    c.mode = Converter::Colors;
  }
  return c;
}

// Reads raw source pixels into out and converts them there. Coordinates are the source's own and
// have to lie inside it.
void Converter::Row(int x, int y, int n, uint32_t* out) const {
  src->ReadRow(x, y, n, out);
  switch (mode) {
    case Same: return;
    case MonoToColor:
      for (int i = 0; i < n; ++i) out[i] = out[i] ? one : zero;
      return;
    case ColorToMono:
      // Differences outside ColorBits do not count, so bits that carry no colour cannot stop a
      // background match.
      for (int i = 0; i < n; ++i) out[i] = ((out[i] ^ bkRaw) & src->ColorBits()) == 0 ? 1 : 0;
      return;
    case Colors: {
      // Above 8 bits ToPixel only shifts channels, so pixels are converted one by one. For a
      // palette target it searches up to 256 entries, and the row goes through a PixelMap instead.
      if (dst->bpp > 8) {
        for (int i = 0; i < n; ++i) out[i] = dst->ToPixel(src->ToColor(out[i]));
        return;
      }
      PixelMap map(src, dst);
      for (int i = 0; i < n; ++i) out[i] = map(out[i]);
      return;
    }
  }
}

// ---- writers ---------------------------------------------------------------------------------------
namespace {

// Row buffers that grow and never shrink. All three are resized together, so testing d is enough.
struct Buffers {
  std::vector<uint32_t> d, s, p;
  void Reserve(int n) {
    if (d.size() < size_t(n)) {
      d.resize(size_t(n));
      s.resize(size_t(n));
      p.resize(size_t(n));
    }
  }
};
// One set per thread, kept between calls to avoid allocating for each fill. Old values remain in
// it, so a row must be loaded before it is read, and code running inside a writer must not start
// another one.
thread_local Buffers tb;

// Calls f(x0, y0, x1, y1) for each part of rc inside the clip.
template <class F>
void ForClipped(const Raster& r, const RECT& rc, F f) {
  int n = 0;
  const pixman_box32_t* b = r.clip.Rects(&n);
  for (int i = 0; i < n; ++i) {
    // Boxes are half-open: rc from 0 to 10 against a clip box from 4 to 20 gives 4 to 10. Boxes
    // that only touch give x0 == x1 and are skipped.
    int x0 = std::max<int>(rc.left, b[i].x1), x1 = std::min<int>(rc.right, b[i].x2);
    int y0 = std::max<int>(rc.top, b[i].y1), y1 = std::min<int>(rc.bottom, b[i].y2);
    if (x0 < x1 && y0 < y1) f(x0, y0, x1, y1);
  }
}

// Writes a row of results, leaving the pixels that the pattern's mask leaves alone.
void WriteMasked(Surface& s, int x, int y, int n, const uint32_t* out, const Pattern* p) {
  const uint8_t* m = p ? p->MaskRow(y) : nullptr;
  if (!m) {
    s.WriteRow(x, y, n, out);
    return;
  }
  // The mask covers one tile, so its column is put in phase with the origin just as Pattern::Row
  // does, keeping mask and colours aligned.
  int tx = Mod(x - p->ox, p->tw);
  for (int i = 0; i < n; ++i) {
    if (m[tx]) s.Put(x + i, y, out[i]);
    if (++tx == p->tw) tx = 0;
  }
}

// The box must already be clipped, since rows are addressed without checks.
void FillBox(Raster& r, int x0, int y0, int x1, int y1, const Pattern& p, uint8_t rop) {
  Surface& s = *r.s;
  const int n = x1 - x0;
  // Solid fills at byte depths need no reading.
  if (p.solid && p.opaque.empty() && (rop == 0xF0 || rop == 0x00 || rop == 0xFF) && s.bpp >= 8) {
    const uint32_t v = rop == 0xF0 ? p.pixel : rop == 0x00 ? 0 : s.pixelMask;
    for (int y = y0; y < y1; ++y) {
      uint8_t* row = s.Row(y);
      if (s.bpp == 32) {
        std::fill_n(reinterpret_cast<uint32_t*>(row) + x0, n, v);
      } else if (s.bpp == 8) {
        std::memset(row + x0, int(v), size_t(n));
      } else {
        // Depths 16 and 24 are packed by WriteRow from a buffer of equal values.
        tb.Reserve(n);
        std::fill_n(tb.d.data(), n, v);
        s.WriteRow(x0, y, n, tb.d.data());
      }
    }
    return;
  }
  tb.Reserve(n);
  const bool useDst = RopUsesDst(rop) || !p.opaque.empty();
  for (int y = y0; y < y1; ++y) {
    if (useDst) s.ReadRow(x0, y, n, tb.d.data());
    p.Row(x0, y, n, tb.p.data());
    // There is no source, so rop may depend only on pattern and target.
    ApplyRop(rop, tb.d.data(), nullptr, tb.p.data(), n, s.pixelMask);
    WriteMasked(s, x0, y, n, tb.d.data(), &p);
  }
}

}  // namespace

void ForEachClipped(const Raster& r, const RECT& rc, const std::function<void(int, int, int, int)>& f) {
  ForClipped(r, rc, f);
}

void FillRect(Raster& r, const RECT& rc, const Pattern& p, uint8_t rop) {
  // A hollow brush draws nothing, but an operation that ignores the pattern, such as the inversion
  // 0x55, still runs.
  if (p.none && RopUsesPat(rop)) return;
  ForClipped(r, rc, [&](int x0, int y0, int x1, int y1) { FillBox(r, x0, y0, x1, y1, p, rop); });
}

void FillSpan(Raster& r, int y, int x0, int x1, const Pattern& p, uint8_t rop) {
  if (x1 <= x0) return;
  FillRect(r, RECT{x0, y, x1, y + 1}, p, rop);
}

// Target pixel (x, y) takes source pixel (x + dx, y + dy): copying from column 100 to column 20
// has dx = 80. The clip limits only the target, so the caller has to make sure that the shifted
// rectangle lies within the source.
void BlitRect(Raster& r, const RECT& rc, const Surface& src, int dx, int dy, const Converter& cv, const Pattern* p,
              uint8_t rop) {
  Surface& s = *r.s;
  const bool usePat = RopUsesPat(rop);
  if (usePat && (!p || p->none)) return;
  // A copy within one surface reads a snapshot of the source first.
  std::vector<uint32_t> snap;
  RECT sb = {0, 0, 0, 0};
  const bool same = &src == r.s;
  // Without the snapshot an overlapping copy would read pixels it had just written: moving an area
  // down by one row would repeat its first row. Only the part within the clip's bounding box is
  // kept, already converted.
  if (same) {
    RECT box = r.clip.Box();
    sb = RECT{std::max(rc.left, box.left), std::max(rc.top, box.top), std::min(rc.right, box.right),
              std::min(rc.bottom, box.bottom)};
    if (sb.right <= sb.left || sb.bottom <= sb.top) return;
    const int w = sb.right - sb.left;
    snap.resize(size_t(w) * (sb.bottom - sb.top));
    for (int y = sb.top; y < sb.bottom; ++y)
      cv.Row(sb.left + dx, y + dy, w, snap.data() + size_t(y - sb.top) * w);
  }
  ForClipped(r, rc, [&](int x0, int y0, int x1, int y1) {
    const int n = x1 - x0;
    // Equal formats at whole-byte depths can be copied as bytes. Below 8 bits a box may start
    // inside a byte, so those go through the row buffers.
    if (!same && rop == 0xCC && cv.mode == Converter::Same && s.bpp >= 8) {
      const int bytes = s.bpp / 8;
      for (int y = y0; y < y1; ++y)
        std::memcpy(s.Row(y) + size_t(x0) * bytes, src.Row(y + dy) + size_t(x0 + dx) * bytes, size_t(n) * bytes);
      return;
    }
    tb.Reserve(n);
    const bool useDst = RopUsesDst(rop) || (usePat && !p->opaque.empty());
    for (int y = y0; y < y1; ++y) {
      if (same)
        std::memcpy(tb.s.data(), snap.data() + size_t(y - sb.top) * (sb.right - sb.left) + (x0 - sb.left),
                    size_t(n) * 4);
      else
        cv.Row(x0 + dx, y + dy, n, tb.s.data());
      if (useDst) s.ReadRow(x0, y, n, tb.d.data());
      if (usePat) p->Row(x0, y, n, tb.p.data());
      ApplyRop(rop, tb.d.data(), tb.s.data(), usePat ? tb.p.data() : nullptr, n, s.pixelMask);
      WriteMasked(s, x0, y, n, tb.d.data(), usePat ? p : nullptr);
    }
  });
}

}  // namespace qkui
