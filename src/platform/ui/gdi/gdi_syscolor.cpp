// The system colours, their stock brushes, and the fills that take a brush or a colour index:
// below the window manager, so that every floor that draws parts reaches the one scheme.
#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/ui/gdi/gdi_dib.h"
#include "platform/ui/gdi/gdi_shapes.h"
#include "platform/ui/gdi/winsyscolor.h"

namespace qkui {
namespace {

// The fixed scheme.
const COLORREF kSysColors[31] = {
    RGB(200, 200, 200), RGB(0, 0, 0),       RGB(153, 180, 209), RGB(191, 205, 219), RGB(240, 240, 240),
    RGB(255, 255, 255), RGB(100, 100, 100), RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(0, 0, 0),
    RGB(180, 180, 180), RGB(244, 247, 252), RGB(171, 171, 171), RGB(0, 120, 215),   RGB(255, 255, 255),
    RGB(240, 240, 240), RGB(160, 160, 160), RGB(109, 109, 109), RGB(0, 0, 0),       RGB(0, 0, 0),
    RGB(255, 255, 255), RGB(105, 105, 105), RGB(227, 227, 227), RGB(0, 0, 0),       RGB(255, 255, 225),
    RGB(0, 0, 0),       RGB(0, 102, 204),   RGB(185, 209, 234), RGB(215, 228, 242), RGB(51, 153, 255),
    RGB(240, 240, 240)};

// The colours in use (tests may change them with SetSysColors); guarded by the GDI lock.
COLORREF g_colors[31] = {};
// An all-zero table would also be a legal all-black scheme, so a separate flag tells whether the
// defaults have been copied in.
bool g_colorsSet = false;

// Copies the fixed scheme in on first use, so readers and writers start from the same defaults
// whichever comes first.
COLORREF* Colors() {
  if (!g_colorsSet) {
    std::memcpy(g_colors, kSysColors, sizeof(g_colors));
    g_colorsSet = true;
  }
  return g_colors;
}

struct SysBrushes {
  HBRUSH h[31] = {};
};

// Built once on first call and never freed, so the handles stay the same from then on. Each brush
// takes the colour in use at that moment, including any change made earlier.
SysBrushes& Brushes() {
  static SysBrushes* b = [] {
    auto* t = new SysBrushes;
    for (int i = 0; i < 31; ++i) {
      auto br = std::make_shared<BrushObj>();
      br->color = Colors()[i];
      br->stock = true;
      t->h[i] = static_cast<HBRUSH>(AddHandle(br));
    }
    return t;
  }();
  return *b;
}

}  // namespace

COLORREF SysColor(int i) {
  GdiGuard g(GdiLock());
  return i >= 0 && i < 31 ? Colors()[i] : 0;
}

// An index outside 0 to 30 is ignored. The mask drops the top byte, leaving plain RGB in both the
// table and the brush.
void SetSysColorValue(int i, COLORREF c) {
  GdiGuard g(GdiLock());
  if (i < 0 || i >= 31) return;
  Colors()[i] = c & 0xFFFFFF;
  if (auto br = BrushOf(Brushes().h[i])) br->color = c & 0xFFFFFF;  // the stock brush follows
}

// Going through SetSysColorValue recolours the stock brushes as well, while their handles stay
// unchanged.
void ResetSysColors() {
  for (int i = 0; i < 31; ++i) SetSysColorValue(i, kSysColors[i]);
}

// A brush argument may be a colour index plus one, which keeps index 0 distinct from a null
// handle. The value 6, for example, yields the brush of index 5, white in the fixed scheme.
HBRUSH BrushArg(HBRUSH hbr) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(hbr);
  if (v >= 1 && v <= 31) return GetSysColorBrush(int(v - 1));
  return hbr;
}

// A rectangle brought within +-2^30, where drawing can still reach.
RECT BoundedRect(const RECT& rc) {
  // The limit leaves room for FrameRect to add or subtract one without overflowing a LONG.
  auto b = [](LONG v) { return std::clamp<LONG>(v, -(1 << 30), 1 << 30); };
  return RECT{b(rc.left), b(rc.top), b(rc.right), b(rc.bottom)};
}

}  // namespace qkui

using namespace qkui;

// ---- system colours ------------------------------------------------------------------------------
QKPLAT_API DWORD GetSysColor(int nIndex) { return SysColor(nIndex); }

QKPLAT_API HBRUSH GetSysColorBrush(int nIndex) {
  if (nIndex < 0 || nIndex >= 31) return nullptr;
  return Brushes().h[nIndex];
}

static int BrushRect(HDC hDC, const RECT* lprc, HBRUSH hbr, const char* call, uint8_t rop) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hDC, call);
  auto brush = BrushOf(BrushArg(hbr));
  Raster r;
  // Code 0x55 inverts the destination and needs no brush, so InvertRect may pass null; other codes
  // fail without one.
  if (!dc || !lprc || (rop != 0x55 && !brush) || !MakeRaster(*dc, &r)) return FALSE;
  RECT d = ToDeviceRect(dc->st, *lprc);
  // An empty or reversed rectangle counts as success with nothing drawn, but only after the DC and
  // brush have been checked.
  if (lprc->right <= lprc->left || lprc->bottom <= lprc->top) return TRUE;
  FillRect(r, RECT{r.X(d.left), r.Y(d.top), r.X(d.right), r.Y(d.bottom)},
           rop == 0x55 ? Pattern() : MakePattern(*dc, brush.get(), r), rop);
  return TRUE;
}

QKPLAT_API int FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr) { return BrushRect(hDC, lprc, hbr, "FillRect", 0xF0); }

QKPLAT_API BOOL InvertRect(HDC hDC, const RECT* lprc) { return BrushRect(hDC, lprc, nullptr, "InvertRect", 0x55); }

QKPLAT_API int FrameRect(HDC hDC, const RECT* lprc, HBRUSH hbr) {
  if (!lprc) return FALSE;
  const RECT rc = BoundedRect(*lprc);
  if (rc.right <= rc.left || rc.bottom <= rc.top) return TRUE;
  // Four strips one logical unit thick: {0,0,10,5} gives a top of {0,0,10,1}, a bottom of
  // {0,4,10,5}, a left of {0,0,1,5} and a right of {9,0,10,5}. Corners are painted twice.
  const RECT sides[4] = {{rc.left, rc.top, rc.right, rc.top + 1},
                         {rc.left, rc.bottom - 1, rc.right, rc.bottom},
                         {rc.left, rc.top, rc.left + 1, rc.bottom},
                         {rc.right - 1, rc.top, rc.right, rc.bottom}};
  for (const RECT& s : sides)
    if (!BrushRect(hDC, &s, hbr, "FrameRect", 0xF0)) return FALSE;
  return TRUE;
}

