// Inside the drawing layer: pixel stores, the GDI objects behind handles, device contexts and
// the raster core that every drawing call ends in. The window layer builds on this: a window
// DC is a DcObj whose target is the top-level surface, with an origin and a visible region.
#pragma once
#include <pixman.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/gdi/wingdi.h"
#include "platform/ui/uihandle.h"

namespace qkui {

// One lock over all GDI objects and DCs; drawing calls hold it for their whole run.
std::recursive_mutex& GdiLock();
using GdiGuard = std::lock_guard<std::recursive_mutex>;

// ---- system colours (gdi_syscolor.cpp) ----------------------------------------------------------
// The colour of a system colour index (0 for another index).
COLORREF SysColor(int index);
// Changes a system colour (its stock brush follows); ResetSysColors restores the fixed scheme.
void SetSysColorValue(int index, COLORREF color);
void ResetSysColors();
// A brush argument: COLOR_x + 1 values become the system colour brush.
HBRUSH BrushArg(HBRUSH hbr);
// A rectangle brought within +-2^30, where drawing can still reach.
RECT BoundedRect(const RECT& rc);

// ---- regions ------------------------------------------------------------------------------------
// A pixman region: the same banded model of rectangles as ours.
struct Rgn {
  Rgn() { pixman_region32_init(&r); }
  explicit Rgn(const RECT& rc);
  Rgn(const Rgn& o) {
    pixman_region32_init(&r);
    pixman_region32_copy(&r, const_cast<pixman_region32_t*>(&o.r));
  }
  Rgn& operator=(const Rgn& o) {
    if (this != &o) pixman_region32_copy(&r, const_cast<pixman_region32_t*>(&o.r));
    return *this;
  }
  ~Rgn() { pixman_region32_fini(&r); }
  void Set(const RECT& rc);
  void Clear() { pixman_region32_clear(&r); }
  void Intersect(const Rgn& o) { pixman_region32_intersect(&r, &r, const_cast<pixman_region32_t*>(&o.r)); }
  void IntersectRect(const RECT& rc);
  void Union(const Rgn& o) { pixman_region32_union(&r, &r, const_cast<pixman_region32_t*>(&o.r)); }
  void UnionRect(const RECT& rc);
  void Subtract(const Rgn& o) { pixman_region32_subtract(&r, &r, const_cast<pixman_region32_t*>(&o.r)); }
  void Translate(int dx, int dy) { pixman_region32_translate(&r, dx, dy); }
  bool Empty() const { return !pixman_region32_not_empty(const_cast<pixman_region32_t*>(&r)); }
  RECT Box() const;
  int Type() const;  // NULLREGION, SIMPLEREGION or COMPLEXREGION
  const pixman_box32_t* Rects(int* n) const { return pixman_region32_rectangles(const_cast<pixman_region32_t*>(&r), n); }
  bool Contains(int x, int y) const {
    return pixman_region32_contains_point(const_cast<pixman_region32_t*>(&r), x, y, nullptr);
  }
  pixman_region32_t r;
};

// ---- pixel stores -------------------------------------------------------------------------------
// Pixels of a bitmap at 1, 4, 8, 16, 24 or 32 bits, in either row order. A raw pixel value is the
// palette index (up to 8 bits) or the packed colour; raster operations work on those bits.
struct Surface {
  ~Surface();
  int width = 0;
  int height = 0;
  int bpp = 32;
  int stride = 0;            // bytes per row, a multiple of 4 (DIB rows) or 2 (device bitmaps)
  uint8_t* bits = nullptr;   // the lowest address
  bool topDown = true;
  bool dib = false;          // a DIB section: its colour table is used as is
  std::vector<RGBQUAD> palette;
  uint32_t mask[3] = {0, 0, 0};  // red, green, blue at 16 and 32 bits
  int shift[3] = {0, 0, 0};
  int width3[3] = {0, 0, 0};     // bits of each mask
  uint32_t pixelMask = 0xFFFFFFFFu;
  uint8_t* owned = nullptr;  // our allocation (null for a view of a file mapping)
  void* view = nullptr;      // mapped view of a section, unmapped with the surface

  uint8_t* Row(int y) const { return bits + ptrdiff_t(topDown ? y : height - 1 - y) * stride; }
  bool Mono() const { return bpp == 1 && !dib; }  // a device bitmap of one bit
  // The bits of a raw pixel that make its colour (not the fourth byte of a 32-bit pixel).
  uint32_t ColorBits() const { return bpp <= 8 ? pixelMask : bpp == 24 ? 0xFFFFFFu : mask[0] | mask[1] | mask[2]; }
  bool Std32() const { return bpp == 32 && mask[0] == 0xFF0000 && mask[1] == 0xFF00 && mask[2] == 0xFF; }
  uint32_t ToPixel(COLORREF c) const;  // nearest colour of the table at 8 bits and less
  COLORREF ToColor(uint32_t px) const;
  uint32_t Get(int x, int y) const;
  void Put(int x, int y, uint32_t v);
  void ReadRow(int x, int y, int n, uint32_t* out) const;
  void WriteRow(int x, int y, int n, const uint32_t* in);
  bool SameFormat(const Surface& o) const;
  void SetMasks(uint32_t r, uint32_t g, uint32_t b);
};
using SurfacePtr = std::shared_ptr<Surface>;

// A surface of the given form, cleared to zero; null when the size is out of range or memory
// runs out. Rows of DIBs are aligned to 4 bytes, of device bitmaps to 2.
SurfacePtr NewSurface(int width, int height, int bpp, bool topDown, bool dib);
// The default colour table of a DIB of 1, 4 or 8 bits, and of our device bitmaps.
std::vector<RGBQUAD> DefaultPalette(int bpp);

// ---- objects ------------------------------------------------------------------------------------
struct BitmapObj : Object {
  BitmapObj() : Object(Kind::Bitmap) {}
  SurfacePtr surf;
  SIZE dimension = {0, 0};
  HANDLE section = nullptr;
  DWORD offset = 0;
  BITMAPINFOHEADER header = {};  // for a DIB section
  struct DcObj* selectedIn = nullptr;
};

struct BrushObj : Object {
  BrushObj() : Object(Kind::Brush) {}
  UINT style = BS_SOLID;
  COLORREF color = 0;
  ULONG_PTR hatch = 0;
  SurfacePtr pattern;    // BS_PATTERN, BS_DIBPATTERN
  bool dcBrush = false;  // DC_BRUSH: the DC's brush colour
};

struct PenObj : Object {
  explicit PenObj(Kind k = Kind::Pen) : Object(k) {}
  UINT style = PS_SOLID;  // with type, end cap and join bits
  int width = 1;
  COLORREF color = 0;
  UINT brushStyle = BS_SOLID;
  ULONG_PTR hatch = 0;
  std::vector<DWORD> user;  // PS_USERSTYLE lengths
  bool dcPen = false;
};

struct FontFace;
struct FontObj : Object {
  FontObj() : Object(Kind::Font) {}
  LOGFONTW lf = {};
  std::shared_ptr<struct FontInstance> inst;  // made on first use
};

struct RegionObj : Object {
  RegionObj() : Object(Kind::Region) {}
  Rgn rgn;
};

struct PaletteObj : Object {
  PaletteObj() : Object(Kind::Palette) {}
  std::vector<PALETTEENTRY> entries;
};

// ---- device contexts ------------------------------------------------------------------------------
struct DcState {
  COLORREF text = 0;
  COLORREF bk = 0xFFFFFF;
  int bkMode = OPAQUE;
  int rop2 = R2_COPYPEN;
  int stretchMode = BLACKONWHITE;
  int fillMode = ALTERNATE;
  int arcDir = AD_COUNTERCLOCKWISE;
  int graphicsMode = GM_COMPATIBLE;
  int charExtra = 0;
  UINT align = TA_LEFT | TA_TOP | TA_NOUPDATECP;
  DWORD layout = 0;
  POINT brushOrg = {0, 0};
  POINT vpOrg = {0, 0};
  POINT winOrg = {0, 0};
  POINT pos = {0, 0};
  COLORREF dcBrush = 0xFFFFFF;
  COLORREF dcPen = 0;
  std::shared_ptr<PenObj> pen;
  std::shared_ptr<BrushObj> brush;
  std::shared_ptr<FontObj> font;
  std::shared_ptr<BitmapObj> bitmap;
  std::shared_ptr<PaletteObj> palette;
  std::shared_ptr<Rgn> clip;  // the application's clip region in device units; null: none
};

struct DcObj : Object {
  DcObj() : Object(Kind::Dc) {}
  ~DcObj() override;
  bool memory = true;
  DcState st;
  std::vector<DcState> saved;
  // What the DC draws on. A memory DC draws on its bitmap; a window DC (window layer) on the
  // surface of its top-level window, at an origin, inside a visible region.
  SurfacePtr target;
  POINT org = {0, 0};         // the DC's device (0,0) within the target
  std::shared_ptr<Rgn> vis;   // visible region in device units; null: the whole target
  int bppCompat = 32;         // depth of bitmaps made compatible with this DC
  HWND hwnd = nullptr;        // the window of a window DC
  // Brings the target up to date before the DC is used (the screen DC composes the screen):
  // its size and place always, its pixels when `pixels` (a call that reads or draws them).
  void (*refresh)(DcObj& dc, bool pixels) = nullptr;
  bool recording = false;
  std::vector<std::string> calls;  // recorded call names (test hook)
};
using DcPtr = std::shared_ptr<DcObj>;

// The DC of a handle, or null (and ERROR_INVALID_HANDLE). Records the call when asked to. Brings
// the DC's size and place up to date, never its pixels: MakeRaster does that for a call that
// draws, SourceOf for a blit's source.
DcPtr GetDc(HDC hdc, const char* call);
// The target of a memory DC follows its bitmap.
SurfacePtr DcSurface(DcObj& dc);
// A DC on a surface that is not a selected bitmap (window and screen DCs of the window layer):
// its device (0, 0) lies at `org` of the target, drawing stays inside `vis` (device units; null:
// the whole target). Null with ERROR_NOT_ENOUGH_MEMORY when the handle table is full or a test
// made DC creation fail.
HDC NewDeviceDc(SurfacePtr target, POINT org, std::shared_ptr<Rgn> vis, HWND hwnd, void (*refresh)(DcObj&, bool));

// Logical to device units and back.
// The magnitude of an int (INT32_MIN gives INT32_MAX) and a 64-bit value brought into int range.
inline int AbsInt(int v) { return v == INT32_MIN ? INT32_MAX : v < 0 ? -v : v; }
inline int ClampInt(int64_t v) { return int(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v); }

// Device units are kept within +-2^30, so that adding a DC origin or an extent cannot overflow.
inline LONG DeviceUnit(int64_t v) { return LONG(v < -(int64_t(1) << 30) ? -(1 << 30) : v > (1 << 30) ? (1 << 30) : v); }
inline POINT ToDevice(const DcState& s, int x, int y) {
  return POINT{DeviceUnit(int64_t(x) - s.winOrg.x + s.vpOrg.x), DeviceUnit(int64_t(y) - s.winOrg.y + s.vpOrg.y)};
}
RECT ToDeviceRect(const DcState& s, RECT rc);  // normalized

// Selecting and letting go of objects (keeps the counts that deferred deletion needs).
void SelectInto(ObjectPtr obj);
void ReleaseFrom(ObjectPtr obj);

// Stock objects.
ObjectPtr Stock(int index);
std::shared_ptr<BitmapObj> DefaultBitmap();

// Objects of a handle.
std::shared_ptr<BrushObj> BrushOf(HBRUSH h);
std::shared_ptr<RegionObj> RegionOf(HRGN h);
std::shared_ptr<BitmapObj> BitmapOf(HBITMAP h);

// ---- the raster core --------------------------------------------------------------------------------
// Where a drawing call lands: the surface, the DC origin and the clip in surface coordinates.
struct Raster {
  DcObj* dc = nullptr;
  Surface* s = nullptr;
  SurfacePtr keep;
  POINT org = {0, 0};
  Rgn clip;
  // Device point to surface point.
  int X(int x) const { return x + org.x; }
  int Y(int y) const { return y + org.y; }
};
// False when the DC has nothing to draw on.
bool MakeRaster(DcObj& dc, Raster* r);

// A brush expanded for a target: one pixel, or a tile of raw pixels (with an optional mask of
// the pixels it leaves alone) repeated from an origin in surface coordinates.
struct Pattern {
  bool none = true;  // a null brush
  bool solid = true;
  uint32_t pixel = 0;
  int tw = 0, th = 0;
  int ox = 0, oy = 0;
  std::vector<uint32_t> tile;
  std::vector<uint8_t> opaque;  // empty: every pixel drawn
  void Row(int x, int y, int n, uint32_t* out) const;
  const uint8_t* MaskRow(int y) const;  // per tile row, or null
};
Pattern MakePattern(const DcObj& dc, const BrushObj* b, const Raster& r);
Pattern SolidPattern(const Surface& s, COLORREF c);
// The colour of a DC's pen and the solid-colour form of its brush.
COLORREF PenColor(const DcObj& dc);

// Raw pixels of one surface as the nearest raw pixels of another, through their colours, with a
// small cache of recent answers (a search of a colour table is slow).
struct PixelMap {
  PixelMap(const Surface* f, const Surface* t) : from(f), to(t) {}
  uint32_t operator()(uint32_t raw) {
    const uint32_t slot = (raw * 2654435761u) >> 22;
    if (!used[slot] || keys[slot] != raw) {
      used[slot] = true;
      keys[slot] = raw;
      vals[slot] = to->ToPixel(from->ToColor(raw));
    }
    return vals[slot];
  }
  const Surface* from;
  const Surface* to;
  bool used[1024] = {};
  uint32_t keys[1024];
  uint32_t vals[1024];
};

// How source pixels become target pixels: copied, mapped through colours, or split into the
// two colours of a monochrome conversion.
struct Converter {
  enum Mode { Same, MonoToColor, ColorToMono, Colors } mode = Same;
  const Surface* src = nullptr;
  const Surface* dst = nullptr;
  uint32_t zero = 0, one = 0;  // MonoToColor: target pixels for 0 and 1
  uint32_t bkRaw = 0;          // ColorToMono: the source pixel that becomes 1
  void Row(int x, int y, int n, uint32_t* out) const;
};
Converter MakeConverter(const Surface& src, const DcObj* srcDc, const Surface& dst, const DcObj& dstDc);

// Raster operations on raw pixels: d = rop(p, s, d) for every pixel, on the bits of mask.
void ApplyRop(uint8_t rop, uint32_t* d, const uint32_t* s, const uint32_t* p, int n, uint32_t mask);
inline bool RopUsesSrc(uint8_t rop) { return ((rop >> 2) ^ rop) & 0x33; }
inline bool RopUsesPat(uint8_t rop) { return ((rop >> 4) ^ rop) & 0x0F; }
inline bool RopUsesDst(uint8_t rop) { return ((rop >> 1) ^ rop) & 0x55; }
// The ternary operation that a binary one (R2_x) is, with the pen as pattern.
uint8_t Rop2ToRop3(int rop2);

// Calls f(x0, y0, x1, y1) for each part of rc (surface coordinates) inside the clip.
void ForEachClipped(const Raster& r, const RECT& rc, const std::function<void(int, int, int, int)>& f);
// Fills the rectangle (surface coordinates) inside the clip with a pattern and a ternary ROP.
void FillRect(Raster& r, const RECT& rc, const Pattern& p, uint8_t rop);
// Fills a span [x0, x1) of one row inside the clip.
void FillSpan(Raster& r, int y, int x0, int x1, const Pattern& p, uint8_t rop);
// A blit between surfaces: target rectangle rc (surface coordinates), source at rc shifted by
// (dx, dy) in the source surface, through the converter, with a pattern and a ROP.
void BlitRect(Raster& r, const RECT& rc, const Surface& src, int dx, int dy, const Converter& cv,
              const Pattern* p, uint8_t rop);

// ---- test hooks -------------------------------------------------------------------------------
// The next creation of the kind fails (see uitest.h).
bool TakeFailure(int kind);

}  // namespace qkui
