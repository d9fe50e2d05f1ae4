// Device contexts: memory DCs, their state, save and restore, selection, coordinates, clipping
// and device capabilities.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/core/winsys.h"
#include "platform/ui/backend/backend.h"
#include "platform/ui/gdi/gdi_internal.h"
#include "platform/ui/uitest.h"

namespace qkui {
namespace {

// One bit per failure kind armed by QkUi_FailNext and consumed by TakeFailure. It is atomic
// because QkUi_FailNext sets bits without taking the GDI lock.
std::atomic<unsigned> g_failures{0};

// The whole device plane: the clip of a DC without a clip region of its own.
constexpr LONG kFar = 1 << 26;
// Far beyond real coordinates yet well inside LONG, so translating the plane by a DC origin, as
// MakeRaster does, leaves headroom before overflow.
const RECT kEverything = {-kFar, -kFar, kFar, kFar};

// Only fills in the pointers and registers nothing with the objects. The result has to go through
// Adopt, which runs SelectInto on each of them.
void InitState(DcState& st) {
  st = DcState();
  st.pen = std::static_pointer_cast<PenObj>(Stock(BLACK_PEN));
  st.brush = std::static_pointer_cast<BrushObj>(Stock(WHITE_BRUSH));
  st.font = std::static_pointer_cast<FontObj>(Stock(SYSTEM_FONT));
  st.palette = std::static_pointer_cast<PaletteObj>(Stock(DEFAULT_PALETTE));
  st.bitmap = DefaultBitmap();
}

// The DC's clip in device units, with the visible region and the target's bounds.
Rgn EffectiveClip(DcObj& dc) {
  SurfacePtr s = DcSurface(dc);
  // The target's bounds are moved into the DC's own units by subtracting its origin: a 100 x 80
  // surface with origin (10, 20) gives {-10, -20, 90, 60}. Without a surface the clip is empty, so
  // nothing is visible.
  Rgn r(s ? RECT{-dc.org.x, -dc.org.y, s->width - dc.org.x, s->height - dc.org.y} : RECT{0, 0, 0, 0});
  if (dc.vis) r.Intersect(*dc.vis);
  if (dc.st.clip) r.Intersect(*dc.st.clip);
  return r;
}

template <class T>
void Swap(std::shared_ptr<T>& slot, std::shared_ptr<T> now) {
  // The local copy keeps the old object alive until ReleaseFrom has run. The new object is taken
  // first, so selecting the one already in the slot does not release it before it is taken again.
  std::shared_ptr<T> old = slot;
  slot = now;
  SelectInto(now);
  ReleaseFrom(old);
}

// The state's objects become the current ones.
void Adopt(DcObj& dc, DcState st) {
  // All of the new state is taken before any of the old is released, because the two often share
  // objects, as after a SaveDC and RestoreDC pair. Adopting an empty state is the way to let go of
  // everything a DC holds.
  DcState old = dc.st;
  dc.st = st;
  SelectInto(dc.st.pen);
  SelectInto(dc.st.brush);
  SelectInto(dc.st.font);
  SelectInto(dc.st.palette);
  // Stock bitmaps get no owner mark, so several DCs can hold one at the same time; for other
  // bitmaps SelectObject uses the mark to refuse a second DC.
  if (dc.st.bitmap && !dc.st.bitmap->stock) dc.st.bitmap->selectedIn = &dc;
  SelectInto(dc.st.bitmap);
  ReleaseFrom(old.pen);
  ReleaseFrom(old.brush);
  ReleaseFrom(old.font);
  ReleaseFrom(old.palette);
  ReleaseFrom(old.bitmap);
}

}  // namespace

// Tests and clears the bit in one atomic step, so an armed failure hits exactly one caller. With
// bits 1 and 3 pending (0b1010), kind 3 returns true and leaves 0b0010. The kind must be 0 to 31
// for the shift to be defined.
bool TakeFailure(int kind) {
  const unsigned bit = 1u << kind;
  return (g_failures.fetch_and(~bit) & bit) != 0;
}

// Resolves a handle for the calls here, which hold the GDI lock when they use it. The returned
// pointer keeps the DC alive even if its handle is removed meanwhile. A null call name means the
// access is not recorded; a named one is recorded even if the call later rejects its arguments.
DcPtr GetDc(HDC hdc, const char* call) {
  DcPtr dc = Lookup<DcObj>(hdc, Kind::Dc);
  if (!dc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (dc->recording && call) dc->calls.emplace_back(call);
  // Its size and place only: a call that draws or reads pixels brings them up to date itself
  // (MakeRaster, SourceOf), so that selecting objects into the screen DC or measuring text on
  // it composes nothing.
  if (dc->refresh) dc->refresh(*dc, false);
  return dc;
}

// Makes a DC that draws on a given target rather than on a selected bitmap. Until vis or refresh
// is supplied it shows the whole target and is never brought up to date.
HDC NewDeviceDc(SurfacePtr target, POINT org, std::shared_ptr<Rgn> vis, HWND hwnd, void (*refresh)(DcObj&, bool)) {
  GdiGuard g(GdiLock());
  if (TakeFailure(QKUI_FAIL_DC)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto dc = std::make_shared<DcObj>();
  dc->memory = false;
  dc->target = std::move(target);
  dc->org = org;
  dc->vis = std::move(vis);
  dc->hwnd = hwnd;
  dc->refresh = refresh;
  DcState fresh;
  InitState(fresh);
  Adopt(*dc, fresh);
  HDC h = static_cast<HDC>(AddHandle(dc));
  if (!h) {
    // Without a handle nobody could delete this DC, so the objects Adopt has just taken are given
    // back here.
    Adopt(*dc, DcState());
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return h;
}

// For a memory DC the surface follows the selected bitmap, so the result must be fetched again
// after a selection. It is null when there is no bitmap or target.
SurfacePtr DcSurface(DcObj& dc) {
  if (dc.memory) return dc.st.bitmap ? dc.st.bitmap->surf : nullptr;
  return dc.target;
}

// Sorts the mapped corners, so a rectangle given backwards, such as left 30 and right 10, still
// comes out with left <= right and top <= bottom, as the clip code needs.
RECT ToDeviceRect(const DcState& s, RECT rc) {
  POINT a = ToDevice(s, rc.left, rc.top), b = ToDevice(s, rc.right, rc.bottom);
  return RECT{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

bool MakeRaster(DcObj& dc, Raster* r) {
  // Runs before the surface and origin are read, since the callback gets the DC itself and can
  // change both. Passing true asks for current pixels, where GetDc asks only for size and place.
  if (dc.refresh) dc.refresh(dc, true);
  // The raster holds a reference of its own, which keeps the raw pointer in r->s valid even if the
  // DC's bitmap is replaced.
  r->keep = DcSurface(dc);
  if (!r->keep) return false;
  r->dc = &dc;
  r->s = r->keep.get();
  r->org = dc.org;
  r->clip.Set(RECT{0, 0, r->s->width, r->s->height});
  // Clips are kept in DC units but the raster works in surface pixels, so the origin is added
  // here, the reverse of EffectiveClip. With origin (10, 20) a clip of {0, 0, 50, 50} becomes {10,
  // 20, 60, 70}. A DC with neither region keeps the plain surface bounds.
  if (dc.vis || dc.st.clip) {
    Rgn c(kEverything);
    if (dc.vis) c.Intersect(*dc.vis);
    if (dc.st.clip) c.Intersect(*dc.st.clip);
    c.Translate(dc.org.x, dc.org.y);
    r->clip.Intersect(c);
  }
  return true;
}

}  // namespace qkui

using namespace qkui;

// ---- test hooks ------------------------------------------------------------------------------
QKPLAT_API void QkUi_FailNext(int kind) {
  // Kinds outside 1 to 31 are ignored, which also keeps the shift defined. Arming the same kind
  // twice before it is consumed still gives a single failure.
  if (kind > 0 && kind < 32) g_failures.fetch_or(1u << kind);
}

QKPLAT_API void QkUi_SetDpi(int dpi) { TheBackend().SetDpi(dpi > 0 ? dpi : 96); }

QKPLAT_API size_t QkUi_LiveHandles(void) { return LiveHandles(); }

QKPLAT_API BOOL QkUi_RecordCalls(HDC hdc, BOOL on) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  if (!dc) return FALSE;
  dc->recording = on != 0;
  // The list is emptied when recording is turned off as well as on, so it must be read with
  // QkUi_GetCalls before switching off.
  dc->calls.clear();
  return TRUE;
}

QKPLAT_API int QkUi_GetCalls(HDC hdc, char* buffer, int size) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  if (!dc) return -1;
  std::string all;
  for (const std::string& c : dc->calls) all += (all.empty() ? "" : " ") + c;
  // Returns the full length without the terminator even when the text is cut, so a null buffer can
  // be used to measure. For "SaveDC SetBkMode" a buffer of 7 receives "SaveDC" and the result is
  // 16.
  if (buffer && size > 0) {
    size_t n = std::min(all.size(), size_t(size) - 1);
    std::memcpy(buffer, all.data(), n);
    buffer[n] = 0;
  }
  return int(all.size());
}

// ---- creating and deleting ------------------------------------------------------------------------
QKPLAT_API HDC CreateCompatibleDC(HDC hdc) {
  GdiGuard g(GdiLock());
  int bpp = 32;
  if (hdc) {
    DcPtr ref = GetDc(hdc, nullptr);
    if (!ref) return nullptr;
    // The reference DC contributes only its compatible depth, 1 if a monochrome bitmap was last
    // selected into it by SelectObject; none of its objects or settings are inherited.
    bpp = ref->bppCompat;
  }
  if (TakeFailure(QKUI_FAIL_DC)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto dc = std::make_shared<DcObj>();
  dc->memory = true;
  dc->bppCompat = bpp;
  InitState(dc->st);
  // The state is lifted out and replaced by an empty one before Adopt. Otherwise Adopt would see
  // these objects as the old state and release what had never been taken.
  DcState fresh = dc->st;
  dc->st = DcState();
  Adopt(*dc, fresh);
  HDC h = static_cast<HDC>(AddHandle(dc));
  if (!h) {
    Adopt(*dc, DcState());
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return h;
}

QKPLAT_API BOOL DeleteDC(HDC hdc) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  if (!dc) return FALSE;
  // Gives the selected objects back through ReleaseFrom while the DC still exists. The saved
  // states need no such step, because SaveDC copies them without SelectInto.
  Adopt(*dc, DcState());
  dc->saved.clear();
  return RemoveHandle(hdc) ? TRUE : FALSE;
}

QKPLAT_API int SaveDC(HDC hdc) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "SaveDC");
  if (!dc) return 0;
  // The copy shares ownership of the objects, which keeps them in memory, but does not count as
  // selecting them. The result is the 1-based level that RestoreDC accepts; 0 means failure.
  dc->saved.push_back(dc->st);
  return int(dc->saved.size());
}

QKPLAT_API BOOL RestoreDC(HDC hdc, int nSavedDC) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "RestoreDC");
  if (!dc) return FALSE;
  const int depth = int(dc->saved.size());
  // Negative values count back from the newest level, positive ones name a level directly. At
  // depth 3, -1 gives 3 and -3 gives 1, while -4 gives 0 and is refused.
  const int level = nSavedDC < 0 ? depth + nSavedDC + 1 : nSavedDC;
  if (nSavedDC == 0 || level < 1 || level > depth) return FALSE;
  DcState st = dc->saved[size_t(level - 1)];
  // Drops the restored level and all those above it, so restoring level 1 of 3 leaves nothing
  // saved. The state has to be copied out first.
  dc->saved.resize(size_t(level - 1));
  // A bitmap that went into another DC meanwhile stays there: keep the current one.
  if (st.bitmap && st.bitmap != dc->st.bitmap && st.bitmap->selectedIn && st.bitmap->selectedIn != dc.get())
    st.bitmap = dc->st.bitmap;
  Adopt(*dc, st);
  return TRUE;
}

QKPLAT_API HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "SelectObject");
  if (!dc) return nullptr;
  ObjectPtr o = LookupHandle(h);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  DcState& st = dc->st;
  switch (o->kind) {
    // Both pen kinds share one slot and one object type, which is what makes the cast valid.
    case Kind::Pen:
    case Kind::ExtPen: {
      HGDIOBJ prev = st.pen ? st.pen->handle : nullptr;
      Swap(st.pen, std::static_pointer_cast<PenObj>(o));
      return prev;
    }
    case Kind::Brush: {
      HGDIOBJ prev = st.brush ? st.brush->handle : nullptr;
      Swap(st.brush, std::static_pointer_cast<BrushObj>(o));
      return prev;
    }
    case Kind::Font: {
      HGDIOBJ prev = st.font ? st.font->handle : nullptr;
      Swap(st.font, std::static_pointer_cast<FontObj>(o));
      return prev;
    }
    case Kind::Bitmap: {
      auto bm = std::static_pointer_cast<BitmapObj>(o);
      // A device DC draws on its fixed target, so a bitmap can only go into a memory DC. The
      // refusal returns null without setting an error code.
      if (!dc->memory) return nullptr;
      if (bm == st.bitmap) return h;
      if (!bm->stock && bm->selectedIn && bm->selectedIn != dc.get()) return nullptr;  // one DC at a time
      HGDIOBJ prev = st.bitmap ? st.bitmap->handle : nullptr;
      // Marks this DC as the owner, which makes the check above refuse the bitmap to any other
      // memory DC.
      if (!bm->stock) bm->selectedIn = dc.get();
      Swap(st.bitmap, bm);
      // Only two depths are told apart: 1 for a monochrome surface and 32 for everything else,
      // including 8-bit ones. CreateCompatibleDC passes the value on.
      dc->bppCompat = bm->surf->Mono() ? 1 : 32;
      return prev;
    }
    case Kind::Region: {
      // The region's content is copied into the clip and the object itself is not held. The nested
      // call takes the GDI lock again, so the lock must be reentrant. What comes back is the
      // clip's type cast to a handle, not a previous object.
      int r = ExtSelectClipRgn(hdc, static_cast<HRGN>(h), RGN_COPY);
      return r == ERROR ? HGDI_ERROR : reinterpret_cast<HGDIOBJ>(intptr_t(r));
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
  }
}

QKPLAT_API HGDIOBJ GetCurrentObject(HDC hdc, UINT type) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  if (!dc) return nullptr;
  ObjectPtr o;
  switch (type) {
    case OBJ_PEN:
    case OBJ_EXTPEN: o = dc->st.pen; break;
    case OBJ_BRUSH: o = dc->st.brush; break;
    case OBJ_FONT: o = dc->st.font; break;
    case OBJ_BITMAP: o = dc->st.bitmap; break;
    case OBJ_PAL: o = dc->st.palette; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
  }
  return o ? o->handle : nullptr;
}

// ---- state ---------------------------------------------------------------------------------------
#define QK_DC_FIELD(Type, Get, Set, field, check, fail)   \
  QKPLAT_API Type Set(HDC hdc, Type v) {                  \
    GdiGuard g(GdiLock());                                \
    DcPtr dc = GetDc(hdc, #Set);                          \
    if (!dc) return fail;                                 \
    if (!(check)) {                                       \
      SetLastError(ERROR_INVALID_PARAMETER);              \
      return fail;                                        \
    }                                                     \
    Type old = Type(dc->st.field);                        \
    dc->st.field = decltype(dc->st.field)(v);             \
    return old;                                           \
  }                                                       \
  QKPLAT_API Type Get(HDC hdc) {                          \
    GdiGuard g(GdiLock());                                \
    DcPtr dc = GetDc(hdc, nullptr);                       \
    return dc ? Type(dc->st.field) : fail;                \
  }

// Each line makes a setter that returns the old value and a getter. The failure value lies outside
// the valid ones where it can: 0 for modes that start at 1, GDI_ERROR for alignment, where 0 is
// valid. A bad handle and a rejected value return the same thing and differ only in the last
// error. Setters are recorded, getters are not.
QK_DC_FIELD(COLORREF, GetTextColor, SetTextColor, text, true, CLR_INVALID)
QK_DC_FIELD(COLORREF, GetBkColor, SetBkColor, bk, true, CLR_INVALID)
QK_DC_FIELD(int, GetBkMode, SetBkMode, bkMode, v == TRANSPARENT || v == OPAQUE, 0)
QK_DC_FIELD(int, GetROP2, SetROP2, rop2, v >= R2_BLACK && v <= R2_WHITE, 0)
QK_DC_FIELD(int, GetStretchBltMode, SetStretchBltMode, stretchMode, v >= BLACKONWHITE && v <= HALFTONE, 0)
QK_DC_FIELD(int, GetPolyFillMode, SetPolyFillMode, fillMode, v == ALTERNATE || v == WINDING, 0)
QK_DC_FIELD(UINT, GetTextAlign, SetTextAlign, align, true, GDI_ERROR)
QK_DC_FIELD(int, GetArcDirection, SetArcDirection, arcDir, v == AD_CLOCKWISE || v == AD_COUNTERCLOCKWISE, 0)
QK_DC_FIELD(int, GetGraphicsMode, SetGraphicsMode, graphicsMode, v == GM_COMPATIBLE || v == GM_ADVANCED, 0)
QK_DC_FIELD(DWORD, GetLayout, SetLayout, layout, true, GDI_ERROR)
QK_DC_FIELD(COLORREF, GetDCBrushColor, SetDCBrushColor, dcBrush, true, CLR_INVALID)
QK_DC_FIELD(COLORREF, GetDCPenColor, SetDCPenColor, dcPen, true, CLR_INVALID)
QK_DC_FIELD(int, GetTextCharacterExtra, SetTextCharacterExtra, charExtra, true, int(0x80000000))
#undef QK_DC_FIELD

QKPLAT_API int SetMapMode(HDC hdc, int mode) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "SetMapMode");
  if (!dc) return 0;
  // Only MM_TEXT is supported, so a logical unit is one pixel and mapping is a plain offset
  // without scaling. The previous mode is therefore also MM_TEXT.
  if (mode != MM_TEXT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return MM_TEXT;
}

QKPLAT_API int GetMapMode(HDC hdc) {
  GdiGuard g(GdiLock());
  return GetDc(hdc, nullptr) ? MM_TEXT : 0;
}

// Points of the DC kept in the state: brush origin, origins, current position.
static BOOL SetPoint(HDC hdc, const char* call, POINT DcState::*field, int x, int y, bool offset, LPPOINT lppt) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, call);
  if (!dc) return FALSE;
  POINT& p = dc->st.*field;
  // The old point goes out before it is changed. With a viewport origin of (5, 5),
  // OffsetViewportOrgEx by (3, -2) reports (5, 5) and leaves (8, 3).
  if (lppt) *lppt = p;
  if (offset) {
    p.x += x;
    p.y += y;
  } else {
    p = POINT{x, y};
  }
  return TRUE;
}

static BOOL GetPoint(HDC hdc, POINT DcState::*field, LPPOINT lppt) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  if (!dc || !lppt) return FALSE;
  *lppt = dc->st.*field;
  return TRUE;
}

QKPLAT_API BOOL SetBrushOrgEx(HDC hdc, int x, int y, LPPOINT lppt) {
  return SetPoint(hdc, "SetBrushOrgEx", &DcState::brushOrg, x, y, false, lppt);
}
QKPLAT_API BOOL GetBrushOrgEx(HDC hdc, LPPOINT lppt) { return GetPoint(hdc, &DcState::brushOrg, lppt); }
QKPLAT_API BOOL SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT lppt) {
  return SetPoint(hdc, "SetViewportOrgEx", &DcState::vpOrg, x, y, false, lppt);
}
QKPLAT_API BOOL GetViewportOrgEx(HDC hdc, LPPOINT lppt) { return GetPoint(hdc, &DcState::vpOrg, lppt); }
QKPLAT_API BOOL OffsetViewportOrgEx(HDC hdc, int x, int y, LPPOINT lppt) {
  return SetPoint(hdc, "OffsetViewportOrgEx", &DcState::vpOrg, x, y, true, lppt);
}
QKPLAT_API BOOL SetWindowOrgEx(HDC hdc, int x, int y, LPPOINT lppt) {
  return SetPoint(hdc, "SetWindowOrgEx", &DcState::winOrg, x, y, false, lppt);
}
QKPLAT_API BOOL GetWindowOrgEx(HDC hdc, LPPOINT lppt) { return GetPoint(hdc, &DcState::winOrg, lppt); }
QKPLAT_API BOOL OffsetWindowOrgEx(HDC hdc, int x, int y, LPPOINT lppt) {
  return SetPoint(hdc, "OffsetWindowOrgEx", &DcState::winOrg, x, y, true, lppt);
}
// The position is stored as given, in logical units, without passing through the origins.
QKPLAT_API BOOL MoveToEx(HDC hdc, int x, int y, LPPOINT lppt) {
  return SetPoint(hdc, "MoveToEx", &DcState::pos, x, y, false, lppt);
}
QKPLAT_API BOOL GetCurrentPositionEx(HDC hdc, LPPOINT lppt) { return GetPoint(hdc, &DcState::pos, lppt); }

QKPLAT_API BOOL GetDCOrgEx(HDC hdc, LPPOINT lppt) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  if (!dc || !lppt) return FALSE;
  *lppt = dc->org;
  return TRUE;
}

static BOOL MapPoints(HDC hdc, LPPOINT lppt, int c, int sign) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  if (!dc || (c > 0 && !lppt) || c < 0) return FALSE;
  // Device is logical plus viewport origin minus window origin: with 10 and 3, x = 5 maps to 12,
  // and the negative sign takes 12 back to 5. The DC's own origin is left out, so the results are
  // not surface pixels.
  const LONG dx = dc->st.vpOrg.x - dc->st.winOrg.x, dy = dc->st.vpOrg.y - dc->st.winOrg.y;
  for (int i = 0; i < c; ++i) {
    lppt[i].x += sign * dx;
    lppt[i].y += sign * dy;
  }
  return TRUE;
}

QKPLAT_API BOOL LPtoDP(HDC hdc, LPPOINT lppt, int c) { return MapPoints(hdc, lppt, c, 1); }
QKPLAT_API BOOL DPtoLP(HDC hdc, LPPOINT lppt, int c) { return MapPoints(hdc, lppt, c, -1); }

QKPLAT_API COLORREF GetNearestColor(HDC hdc, COLORREF color) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  if (!dc) return CLR_INVALID;
  SurfacePtr s = DcSurface(*dc);
  // Above 8 bits the colour is returned without its top byte. At 8 bits and less it goes to a
  // pixel value and back, which gives the colour the surface would really show.
  if (!s || s->bpp > 8) return color & 0xFFFFFF;
  return s->ToColor(s->ToPixel(color & 0xFFFFFF));
}

QKPLAT_API HPALETTE SelectPalette(HDC hdc, HPALETTE hPal, BOOL) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "SelectPalette");
  auto pal = Lookup<PaletteObj>(hPal, Kind::Palette);
  if (!dc || !pal) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HPALETTE prev = dc->st.palette ? static_cast<HPALETTE>(dc->st.palette->handle) : nullptr;
  Swap(dc->st.palette, pal);
  return prev;
}

QKPLAT_API UINT RealizePalette(HDC hdc) {
  GdiGuard g(GdiLock());
  // No palette entries are mapped, so a valid DC reports 0 changed entries.
  return GetDc(hdc, "RealizePalette") ? 0 : GDI_ERROR;
}

QKPLAT_API int GetDeviceCaps(HDC hdc, int index) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  if (!dc) return 0;
  const SIZE screen = TheBackend().ScreenSize();
  const int dpi = TheBackend().Dpi();
  switch (index) {
    case DRIVERVERSION: return 0x4000;
    case TECHNOLOGY: return DT_RASDISPLAY;
    // Pixels times 25.4 over dpi, scaled by ten to stay in integers: 1920 pixels at 96 dpi give
    // 1920 * 254 / 960 = 508 mm.
    case HORZSIZE: return MulDiv(screen.cx, 254, dpi * 10);
    case VERTSIZE: return MulDiv(screen.cy, 254, dpi * 10);
    case HORZRES:
    case DESKTOPHORZRES: return screen.cx;
    case VERTRES:
    case DESKTOPVERTRES: return screen.cy;
    // The depth describes the screen whatever the DC is, so a memory DC holding a monochrome
    // bitmap also answers 32.
    case BITSPIXEL: return 32;
    case PLANES: return 1;
    case NUMBRUSHES:
    case NUMPENS:
    case NUMCOLORS: return -1;
    case NUMFONTS: return 0;
    case ASPECTX:
    case ASPECTY: return 36;
    case ASPECTXY: return 51;
    case LOGPIXELSX:
    case LOGPIXELSY: return dpi;
    case SIZEPALETTE: return 0;
    case NUMRESERVED: return 20;
    case COLORRES: return 24;
    case RASTERCAPS: return RC_BITBLT | RC_BITMAP64 | RC_DI_BITMAP | RC_DIBTODEV | RC_STRETCHBLT | RC_STRETCHDIB;
    case CURVECAPS:
    case LINECAPS:
    case POLYGONALCAPS: return 0xFF;
    case TEXTCAPS: return 0x7807;
    case CLIPCAPS: return 1;
    case SHADEBLENDCAPS: return SB_CONST_ALPHA | SB_PIXEL_ALPHA | SB_GRAD_RECT | SB_GRAD_TRI;
    case VREFRESH: return 60;
    case BLTALIGNMENT: return 0;
    default: return 0;
  }
}

// ---- clipping -----------------------------------------------------------------------------------
QKPLAT_API int ExtSelectClipRgn(HDC hdc, HRGN hrgn, int mode) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "ExtSelectClipRgn");
  if (!dc) return ERROR;
  if (mode < RGN_AND || mode > RGN_COPY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR;
  }
  // A null region with RGN_COPY removes the clip; the other modes need a region to combine with.
  // Removing it still leaves the visible region and the surface bounds in force.
  if (!hrgn) {
    if (mode != RGN_COPY) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return ERROR;
    }
    dc->st.clip.reset();
    return EffectiveClip(*dc).Type();
  }
  auto rgn = RegionOf(hrgn);
  if (!rgn) {
    SetLastError(ERROR_INVALID_HANDLE);
    return ERROR;
  }
  // Changes are made on a fresh copy, because states pushed by SaveDC share the same clip pointer
  // and would change along with it. A DC without a clip starts from the whole plane, so RGN_DIFF
  // leaves everything but the region. The region is taken in device units, unmapped.
  auto clip = std::make_shared<Rgn>(dc->st.clip ? *dc->st.clip : Rgn(kEverything));
  switch (mode) {
    case RGN_AND: clip->Intersect(rgn->rgn); break;
    case RGN_OR: clip->Union(rgn->rgn); break;
    case RGN_DIFF: clip->Subtract(rgn->rgn); break;
    // Joins what is only in the clip with what is only in the region: [0, 10) and [5, 15) give [0,
    // 5) and [10, 15). The clip must stay unchanged until b has been computed.
    case RGN_XOR: {
      Rgn a = *clip, b = rgn->rgn;
      a.Subtract(rgn->rgn);
      b.Subtract(*clip);
      a.Union(b);
      *clip = a;
      break;
    }
    case RGN_COPY: *clip = rgn->rgn; break;
  }
  dc->st.clip = clip;
  return EffectiveClip(*dc).Type();
}

QKPLAT_API int SelectClipRgn(HDC hdc, HRGN hrgn) { return ExtSelectClipRgn(hdc, hrgn, RGN_COPY); }

static int ClipWithRect(HDC hdc, const char* call, int l, int t, int r, int b, bool exclude) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, call);
  if (!dc) return ERROR;
  // Unlike a region handle, the rectangle is in logical units and is mapped through the origins in
  // force now. Changing an origin later does not move the stored clip.
  RECT rc = ToDeviceRect(dc->st, RECT{l, t, r, b});
  auto clip = std::make_shared<Rgn>(dc->st.clip ? *dc->st.clip : Rgn(kEverything));
  if (exclude)
    clip->Subtract(Rgn(rc));
  else
    clip->IntersectRect(rc);
  dc->st.clip = clip;
  return EffectiveClip(*dc).Type();
}

QKPLAT_API int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom) {
  return ClipWithRect(hdc, "IntersectClipRect", left, top, right, bottom, false);
}

QKPLAT_API int ExcludeClipRect(HDC hdc, int left, int top, int right, int bottom) {
  return ClipWithRect(hdc, "ExcludeClipRect", left, top, right, bottom, true);
}

QKPLAT_API int OffsetClipRgn(HDC hdc, int x, int y) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "OffsetClipRgn");
  if (!dc) return ERROR;
  // Without a clip region there is nothing to move. The offset is applied in device units and, as
  // elsewhere, to a copy that saved states do not share.
  if (dc->st.clip) {
    auto clip = std::make_shared<Rgn>(*dc->st.clip);
    clip->Translate(x, y);
    dc->st.clip = clip;
  }
  return EffectiveClip(*dc).Type();
}

QKPLAT_API int GetClipBox(HDC hdc, LPRECT lprect) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  if (!dc || !lprect) return ERROR;
  Rgn c = EffectiveClip(*dc);
  RECT b = c.Box();
  // The box is taken back to logical units by undoing the origins: with an offset of 10, a device
  // left edge of 10 is reported as 0. An empty box is passed on unshifted.
  if (!c.Empty()) {
    const LONG dx = dc->st.vpOrg.x - dc->st.winOrg.x, dy = dc->st.vpOrg.y - dc->st.winOrg.y;
    b = RECT{b.left - dx, b.top - dy, b.right - dx, b.bottom - dy};
  }
  *lprect = b;
  return c.Type();
}

QKPLAT_API int GetClipRgn(HDC hdc, HRGN hrgn) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  auto rgn = RegionOf(hrgn);
  if (!dc || !rgn) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  // Reports only the clip set by the application, without the visible region or surface bounds: 0
  // when there is none, 1 when it was copied in device units over the caller's region, -1 on a bad
  // handle.
  if (!dc->st.clip) return 0;
  rgn->rgn = *dc->st.clip;
  return 1;
}

QKPLAT_API BOOL RectVisible(HDC hdc, const RECT* lprect) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  if (!dc || !lprect) return FALSE;
  Rgn c = EffectiveClip(*dc);
  c.IntersectRect(ToDeviceRect(dc->st, *lprect));
  return !c.Empty();
}

QKPLAT_API BOOL PtVisible(HDC hdc, int x, int y) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  // A bad handle gives -1, not FALSE, so a plain non-zero test does not tell it from a visible
  // point.
  if (!dc) return -1;
  POINT p = ToDevice(dc->st, x, y);
  return EffectiveClip(*dc).Contains(p.x, p.y);
}
