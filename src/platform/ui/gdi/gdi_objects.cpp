// GDI objects: stock objects, pens, brushes, fonts and palettes; selecting, deleting and
// describing objects.
#include <algorithm>
#include <cstring>

#include "platform/core/winsys.h"
#include "platform/memory/winmem.h"
#include "platform/text/wintext.h"
#include "platform/ui/gdi/gdi_dib.h"

namespace qkui {
namespace {

// The handle table takes its own reference to obj. When AddHandle gives no handle, the object dies
// with the last shared pointer as the caller returns, so a failed creation leaves nothing to free.
// Creation functions must have filled the object in before this call, because from here on other
// threads can look it up.
template <class T>
HGDIOBJ Register(std::shared_ptr<T> obj) {
  void* h = AddHandle(obj);
  if (!h) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

// Heights follow the LOGFONT convention: a negative value is the character height, a positive one
// the cell height, so -12 and 16 are not measured the same way. The copy of the name stops one
// short of LF_FACESIZE, and the zeroed structure supplies the terminator.
LOGFONTW MakeLogFont(LONG height, LONG weight, const char16_t* face) {
  LOGFONTW lf = {};
  lf.lfHeight = height;
  lf.lfWeight = weight;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfQuality = DEFAULT_QUALITY;
  size_t n = 0;
  for (; face[n] && n + 1 < LF_FACESIZE; ++n) lf.lfFaceName[n] = face[n];
  return lf;
}

// The array is indexed directly by the stock constants, and an index that no constant uses stays
// null. The bitmap sits apart because it has no stock index; DefaultBitmap hands it out.
struct StockTable {
  ObjectPtr obj[STOCK_LAST + 1];
  std::shared_ptr<BitmapObj> bitmap;
};

// The table is built once, on first use, and C++ makes other threads wait until that is done. It
// is allocated with new and never deleted, so stock objects stay valid while other static objects
// are being destroyed at exit.
StockTable& Stocks() {
  static StockTable* t = [] {
    auto* t = new StockTable;
    auto brush = [](COLORREF c, UINT style = BS_SOLID) {
      auto b = std::make_shared<BrushObj>();
      b->style = style;
      b->color = c;
      return b;
    };
    auto pen = [](COLORREF c, UINT style = PS_SOLID) {
      auto p = std::make_shared<PenObj>();
      p->style = style;
      p->color = c;
      // Stock pens carry width 0 where a new PenObj has 1, and GetObjectW reports that 0 to the
      // application.
      p->width = 0;
      return p;
    };
    auto font = [](LOGFONTW lf) {
      auto f = std::make_shared<FontObj>();
      f->lf = lf;
      return f;
    };
    t->obj[WHITE_BRUSH] = brush(RGB(255, 255, 255));
    t->obj[LTGRAY_BRUSH] = brush(RGB(192, 192, 192));
    t->obj[GRAY_BRUSH] = brush(RGB(128, 128, 128));
    t->obj[DKGRAY_BRUSH] = brush(RGB(64, 64, 64));
    t->obj[BLACK_BRUSH] = brush(0);
    t->obj[NULL_BRUSH] = brush(0, BS_NULL);
    t->obj[WHITE_PEN] = pen(RGB(255, 255, 255));
    t->obj[BLACK_PEN] = pen(0);
    t->obj[NULL_PEN] = pen(0, PS_NULL);
    LOGFONTW mono = MakeLogFont(-12, FW_NORMAL, u"DejaVu Sans Mono");
    mono.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    t->obj[OEM_FIXED_FONT] = font(mono);
    t->obj[ANSI_FIXED_FONT] = font(mono);
    t->obj[ANSI_VAR_FONT] = font(MakeLogFont(-11, FW_NORMAL, u"DejaVu Sans"));
    t->obj[SYSTEM_FONT] = font(MakeLogFont(16, FW_BOLD, u"DejaVu Sans"));
    t->obj[DEVICE_DEFAULT_FONT] = font(MakeLogFont(16, FW_BOLD, u"DejaVu Sans"));
    auto pal = std::make_shared<PaletteObj>();
    // RGBQUAD stores blue first and PALETTEENTRY red first, so the entries are converted field by
    // field and cannot be copied as a block.
    for (const RGBQUAD& q : DefaultPalette(4)) pal->entries.push_back(PALETTEENTRY{q.rgbRed, q.rgbGreen, q.rgbBlue, 0});
    t->obj[DEFAULT_PALETTE] = pal;
    t->obj[SYSTEM_FIXED_FONT] = font(mono);
    t->obj[DEFAULT_GUI_FONT] = font(MakeLogFont(-11, FW_NORMAL, u"DejaVu Sans"));
    auto dcb = brush(RGB(255, 255, 255));
    // The flag tells users of the brush to take the colour from the DC state. The white stored
    // here is just the value that a description of the brush gives.
    dcb->dcBrush = true;
    t->obj[DC_BRUSH] = dcb;
    auto dcp = pen(0);
    dcp->dcPen = true;
    t->obj[DC_PEN] = dcp;
    t->bitmap = std::make_shared<BitmapObj>();
    t->bitmap->surf = NewSurface(1, 1, 1, true, false);
    t->bitmap->stock = true;
    AddHandle(t->bitmap);
    // The stock mark is set before the handle exists, so no caller can reach one of these objects
    // while DeleteObject would still remove it. Unused indexes are skipped.
    for (auto& o : t->obj)
      if (o) {
        o->stock = true;
        AddHandle(o);
      }
    return t;
  }();
  return *t;
}

}  // namespace

// Null means either an index out of range or a gap in the table, so callers must check the result
// even for an index within range.
ObjectPtr Stock(int index) {
  if (index < 0 || index > STOCK_LAST) return nullptr;
  return Stocks().obj[index];
}

std::shared_ptr<BitmapObj> DefaultBitmap() { return Stocks().bitmap; }

// Counts selections, not DCs' names: one object selected in two DCs has a count of 2. Each call
// must be matched by one ReleaseFrom, otherwise a deleted object keeps its handle for good.
void SelectInto(ObjectPtr obj) {
  if (obj) ++obj->selected;
}

// Undoes one SelectInto and, at the last one, carries out a deletion that DeleteObject put off.
// For example, a pen selected in two DCs and then deleted keeps its handle while the count goes
// from 2 to 1, and loses it when the count reaches 0. The parameter is a shared pointer by value,
// so the object outlives RemoveHandle until this function returns.
void ReleaseFrom(ObjectPtr obj) {
  if (!obj) return;
  if (--obj->selected <= 0) {
    // An unmatched release would leave the count at -1, and the next selection would then bring it
    // to 0, as if the object were free to delete. Resetting it prevents that.
    obj->selected = 0;
    if (obj->kind == Kind::Bitmap) static_cast<BitmapObj*>(obj.get())->selectedIn = nullptr;
    if (obj->deletePending && obj->handle) RemoveHandle(obj->handle);
  }
}

// These three give null when the handle does not yield an object of the requested kind, and
// callers turn that into their own error code.
std::shared_ptr<BrushObj> BrushOf(HBRUSH h) { return Lookup<BrushObj>(h, Kind::Brush); }
std::shared_ptr<RegionObj> RegionOf(HRGN h) { return Lookup<RegionObj>(h, Kind::Region); }
std::shared_ptr<BitmapObj> BitmapOf(HBITMAP h) { return Lookup<BitmapObj>(h, Kind::Bitmap); }

// Destroying a DC drops its shared pointers but does not lower the selection counts. Whoever
// removes a DC has to call ReleaseFrom for its selected objects first, or their pending deletions
// never happen.
DcObj::~DcObj() = default;

// A copy of a bitmap's pixels for a pattern brush (the brush keeps its own).
static SurfacePtr CopySurface(const Surface& s) {
  SurfacePtr c = NewSurface(s.width, s.height, s.bpp, s.topDown, s.dib);
  if (!c) return nullptr;
  // NewSurface is not given the colour table or the masks, so both are taken over from the source;
  // without them the same raw pixels could stand for other colours.
  c->palette = s.palette;
  c->SetMasks(s.mask[0], s.mask[1], s.mask[2]);
  // The two strides may differ, so rows are copied one at a time and by the shorter length. Row()
  // resolves the row order on both sides.
  for (int y = 0; y < s.height; ++y) std::memcpy(c->Row(y), s.Row(y), size_t(std::min(s.stride, c->stride)));
  return c;
}

}  // namespace qkui

using namespace qkui;

// ---- stock objects and descriptions --------------------------------------------------------------
QKPLAT_API HGDIOBJ GetStockObject(int i) {
  ObjectPtr o = Stock(i);
  return o ? o->handle : nullptr;
}

// The handle table also holds windows, menus and icons. Their handles are found here but are not
// GDI objects, so they end in the default case with the same error as an unknown handle.
QKPLAT_API DWORD GetObjectType(HGDIOBJ h) {
  ObjectPtr o = LookupHandle(h);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  switch (o->kind) {
    case Kind::Pen: return OBJ_PEN;
    case Kind::ExtPen: return OBJ_EXTPEN;
    case Kind::Brush: return OBJ_BRUSH;
    case Kind::Font: return OBJ_FONT;
    case Kind::Bitmap: return OBJ_BITMAP;
    case Kind::Region: return OBJ_REGION;
    case Kind::Palette: return OBJ_PAL;
    case Kind::Dc: return static_cast<DcObj*>(o.get())->memory ? OBJ_MEMDC : OBJ_DC;
    default: SetLastError(ERROR_INVALID_HANDLE); return 0;
  }
}

// Only the kind of the object is checked; the object itself is left as it is. An invalid handle
// gives type 0 and fails along with the other kinds.
QKPLAT_API BOOL UnrealizeObject(HGDIOBJ h) {
  const DWORD type = GetObjectType(h);
  if (type == OBJ_BRUSH || type == OBJ_PAL) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

QKPLAT_API int GetObjectW(HANDLE h, int c, LPVOID pv) {
  GdiGuard g(GdiLock());
  ObjectPtr o = LookupHandle(h);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Applies the common buffer rules. A null pv asks for the size needed, and a buffer that is too
  // short yields 0 unless partial is set. With partial, a font record read with c = 28 copies its
  // first 28 bytes and returns 28.
  auto give = [&](const void* rec, int size, bool partial) -> int {
    if (!pv) return size;
    if (c <= 0) return 0;
    if (c < size && !partial) return 0;
    int n = std::min(c, size);
    std::memcpy(pv, rec, size_t(n));
    return n;
  };
  switch (o->kind) {
    case Kind::Pen: {
      auto* p = static_cast<PenObj*>(o.get());
      LOGPEN lp = {p->style, POINT{p->width, 0}, p->color};
      return give(&lp, sizeof(lp), false);
    }
    case Kind::ExtPen: {
      auto* p = static_cast<PenObj*>(o.get());
      // The record has a variable length: the fixed part up to elpStyleEntry plus 4 bytes for each
      // user length, so three lengths add 12. EXTLOGPEN already declares one entry, which makes
      // sizeof larger than this size for a pen without lengths. The buffer therefore takes the
      // larger of the two, so that the whole structure lies inside it, while the size reported
      // stays exact.
      const int size = int(offsetof(EXTLOGPEN, elpStyleEntry) + 4 * p->user.size());
      std::vector<uint8_t> buf(size_t(std::max<int>(size, sizeof(EXTLOGPEN))));
      EXTLOGPEN* e = reinterpret_cast<EXTLOGPEN*>(buf.data());
      e->elpPenStyle = p->style;
      e->elpWidth = DWORD(p->width);
      e->elpBrushStyle = p->brushStyle;
      e->elpColor = p->color;
      e->elpHatch = p->hatch;
      e->elpNumEntries = DWORD(p->user.size());
      if (!p->user.empty()) std::memcpy(e->elpStyleEntry, p->user.data(), 4 * p->user.size());
      return give(buf.data(), size, false);
    }
    case Kind::Brush: {
      auto* b = static_cast<BrushObj*>(o.get());
      LOGBRUSH lb = {b->style, b->dcBrush ? RGB(255, 255, 255) : b->color, b->hatch};
      return give(&lb, sizeof(lb), false);
    }
    case Kind::Font: return give(&static_cast<FontObj*>(o.get())->lf, sizeof(LOGFONTW), true);
    case Kind::Palette: {
      // The answer for a palette is its number of entries, not the entries. The count fits a WORD
      // because CreatePalette reads it from one.
      WORD n = WORD(static_cast<PaletteObj*>(o.get())->entries.size());
      return give(&n, sizeof(n), false);
    }
    case Kind::Bitmap: {
      auto* b = static_cast<BitmapObj*>(o.get());
      const Surface& s = *b->surf;
      DIBSECTION ds = {};
      ds.dsBm.bmType = 0;
      ds.dsBm.bmWidth = s.width;
      ds.dsBm.bmHeight = s.height;
      ds.dsBm.bmWidthBytes = s.stride;
      ds.dsBm.bmPlanes = 1;
      ds.dsBm.bmBitsPixel = WORD(s.bpp);
      ds.dsBm.bmBits = s.dib ? s.bits : nullptr;
      // A device bitmap has no address the application may use, so it is described by a BITMAP
      // with null bits. A DIB section gives the full DIBSECTION if the buffer can hold it, and
      // otherwise just the BITMAP part. With a null pv the size returned for it is that of
      // DIBSECTION.
      if (!s.dib) return give(&ds.dsBm, sizeof(BITMAP), false);
      if (pv && c < int(sizeof(DIBSECTION))) return give(&ds.dsBm, sizeof(BITMAP), false);
      ds.dsBmih = b->header;
      ds.dsBitfields[0] = s.bpp >= 16 ? s.mask[0] : 0;
      ds.dsBitfields[1] = s.bpp >= 16 ? s.mask[1] : 0;
      ds.dsBitfields[2] = s.bpp >= 16 ? s.mask[2] : 0;
      ds.dshSection = b->section;
      ds.dsOffset = b->offset;
      return give(&ds, sizeof(DIBSECTION), false);
    }
    default: SetLastError(ERROR_INVALID_HANDLE); return 0;
  }
}

QKPLAT_API BOOL DeleteObject(HGDIOBJ ho) {
  GdiGuard g(GdiLock());
  ObjectPtr o = LookupHandle(ho);
  // DCs, windows, menus and icons share the handle table but are not for this call to destroy, so
  // they are refused as if the handle were invalid.
  if (!o || o->kind == Kind::Dc || o->kind == Kind::Window || o->kind == Kind::Menu || o->kind == Kind::Icon) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // This test must come before the one on the count: a selected stock object would otherwise be
  // marked for deletion and lose its handle when the DC releases it.
  if (o->stock) return TRUE;
  if (o->selected > 0) {
    o->deletePending = true;  // freed when the DC lets it go
    return TRUE;
  }
  return RemoveHandle(ho) ? TRUE : FALSE;
}

QKPLAT_API BOOL GdiFlush(void) { return TRUE; }

// ---- pens --------------------------------------------------------------------------------------
QKPLAT_API HPEN CreatePen(int iStyle, int cWidth, COLORREF color) {
  // PS_NULL lies within the accepted range, while the extended styles PS_USERSTYLE and
  // PS_ALTERNATE lie above it and need ExtCreatePen. A negative width becomes 0. The mask drops
  // the top byte of the colour, which can hold palette flags, and keeps the RGB part.
  if (iStyle < PS_SOLID || iStyle > PS_INSIDEFRAME) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto p = std::make_shared<PenObj>();
  p->style = UINT(iStyle);
  p->width = std::max(cWidth, 0);
  p->color = color & 0xFFFFFF;
  return static_cast<HPEN>(Register(p));
}

QKPLAT_API HPEN CreatePenIndirect(const LOGPEN* plpen) {
  if (!plpen) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A LOGPEN holds its width in a POINT, of which y has no meaning.
  return CreatePen(int(plpen->lopnStyle), plpen->lopnWidth.x, plpen->lopnColor);
}

QKPLAT_API HPEN ExtCreatePen(DWORD iPenStyle, DWORD cWidth, const LOGBRUSH* plbrush, DWORD cStyle,
                             const DWORD* pstyle) {
  const DWORD type = iPenStyle & PS_TYPE_MASK, style = iPenStyle & PS_STYLE_MASK;
  const bool user = style == PS_USERSTYLE;
  // The pointer test comes first, and the later checks read plbrush only while ok is true, so a
  // null brush is never dereferenced. A user style needs 1 to 16 lengths; other styles must come
  // with a count of 0 and a null pointer.
  bool ok = plbrush && (type == PS_COSMETIC || type == PS_GEOMETRIC) && style <= PS_ALTERNATE &&
            (iPenStyle & ~(PS_TYPE_MASK | PS_STYLE_MASK | PS_ENDCAP_MASK | PS_JOIN_MASK)) == 0 &&
            (user ? (cStyle > 0 && cStyle <= 16 && pstyle) : (cStyle == 0 && !pstyle));
  // Cosmetic pens must be one unit wide and solid. Geometric pens may be up to 0x7FFF wide, which
  // also keeps the conversion to int below from changing the value.
  if (ok && type == PS_COSMETIC) ok = cWidth == 1 && plbrush->lbStyle == BS_SOLID;
  if (ok && type == PS_GEOMETRIC) ok = style != PS_ALTERNATE && cWidth <= 0x7FFF;
  if (ok && plbrush->lbStyle != BS_SOLID && plbrush->lbStyle != BS_NULL && plbrush->lbStyle != BS_HATCHED) ok = false;
  if (!ok) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto p = std::make_shared<PenObj>(Kind::ExtPen);
  p->style = iPenStyle;
  p->width = int(cWidth);
  p->color = plbrush->lbColor & 0xFFFFFF;
  p->brushStyle = plbrush->lbStyle;
  p->hatch = plbrush->lbHatch;
  // A pen with a null brush draws nothing, so its line style becomes PS_NULL while type, end cap
  // and join bits stay. PS_GEOMETRIC | PS_DASH, 0x10001, turns into 0x10005.
  if (plbrush->lbStyle == BS_NULL) p->style = (iPenStyle & ~PS_STYLE_MASK) | PS_NULL;
  if (user) p->user.assign(pstyle, pstyle + cStyle);
  return static_cast<HPEN>(Register(p));
}

// ---- brushes -------------------------------------------------------------------------------------
QKPLAT_API HBRUSH CreateSolidBrush(COLORREF color) {
  auto b = std::make_shared<BrushObj>();
  b->color = color & 0xFFFFFF;
  return static_cast<HBRUSH>(Register(b));
}

QKPLAT_API HBRUSH CreateHatchBrush(int iHatch, COLORREF color) {
  if (iHatch < HS_HORIZONTAL || iHatch > HS_DIAGCROSS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto b = std::make_shared<BrushObj>();
  b->style = BS_HATCHED;
  b->color = color & 0xFFFFFF;
  b->hatch = ULONG_PTR(iHatch);
  return static_cast<HBRUSH>(Register(b));
}

QKPLAT_API HBRUSH CreatePatternBrush(HBITMAP hbm) {
  // The lock covers the copying as well as the lookup, so no drawing call can change the bitmap
  // halfway through.
  GdiGuard g(GdiLock());
  auto bm = BitmapOf(hbm);
  if (!bm) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto b = std::make_shared<BrushObj>();
  b->style = BS_PATTERN;
  // The handle is kept as a number for GetObjectW to report. The brush paints from its own copy,
  // so the bitmap may be altered or deleted afterwards.
  b->hatch = reinterpret_cast<ULONG_PTR>(hbm);
  b->pattern = CopySurface(*bm->surf);
  if (!b->pattern) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return static_cast<HBRUSH>(Register(b));
}

QKPLAT_API HBRUSH CreateDIBPatternBrushPt(const void* lpPackedDIB, UINT iUsage) {
  // A null pointer and a DIB that cannot be turned into a surface end in the same error.
  SurfacePtr s = lpPackedDIB ? SurfaceFromPackedDib(lpPackedDIB, iUsage) : nullptr;
  if (!s) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto b = std::make_shared<BrushObj>();
  b->style = BS_DIBPATTERNPT;
  b->hatch = reinterpret_cast<ULONG_PTR>(lpPackedDIB);
  b->pattern = s;
  return static_cast<HBRUSH>(Register(b));
}

QKPLAT_API HBRUSH CreateBrushIndirect(const LOGBRUSH* plbrush) {
  if (!plbrush) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The meaning of lbHatch depends on the style: a hatch index, a bitmap handle, a pointer to a
  // packed DIB or a global memory handle. For the DIB styles lbColor is no colour but the usage of
  // the colour table.
  switch (plbrush->lbStyle) {
    case BS_SOLID: return CreateSolidBrush(plbrush->lbColor);
    // This returns the shared stock brush and creates nothing. The caller may still pass it to
    // DeleteObject, which leaves stock objects alone.
    case BS_NULL: return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    case BS_HATCHED: return CreateHatchBrush(int(plbrush->lbHatch), plbrush->lbColor);
    case BS_PATTERN:
    case BS_PATTERN8X8: return CreatePatternBrush(reinterpret_cast<HBITMAP>(plbrush->lbHatch));
    case BS_DIBPATTERNPT:
    case BS_DIBPATTERN8X8: return CreateDIBPatternBrushPt(reinterpret_cast<const void*>(plbrush->lbHatch), plbrush->lbColor);
    case BS_DIBPATTERN: {
      HGLOBAL hg = reinterpret_cast<HGLOBAL>(plbrush->lbHatch);
      // The memory is locked just for the creation and unlocked whether or not a brush came out of
      // it.
      void* p = GlobalLock(hg);
      HBRUSH b = p ? CreateDIBPatternBrushPt(p, plbrush->lbColor) : nullptr;
      if (p) GlobalUnlock(hg);
      if (!p) SetLastError(ERROR_INVALID_PARAMETER);
      return b;
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
  }
}

// ---- fonts (text drawing is in gdi_text.cpp) --------------------------------------------------------
QKPLAT_API HFONT CreateFontIndirectW(const LOGFONTW* lplf) {
  if (!lplf) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto f = std::make_shared<FontObj>();
  f->lf = *lplf;
  // The caller's name may fill the whole array without a terminator, so the last element is forced
  // to zero. No font is looked for here, which means an unknown face name does not make creation
  // fail.
  f->lf.lfFaceName[LF_FACESIZE - 1] = 0;
  return static_cast<HFONT>(Register(f));
}

QKPLAT_API HFONT CreateFontW(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic,
                             DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision,
                             DWORD iClipPrecision, DWORD iQuality, DWORD iPitchAndFamily, LPCWSTR pszFaceName) {
  LOGFONTW lf = {};
  lf.lfHeight = cHeight;
  lf.lfWidth = cWidth;
  lf.lfEscapement = cEscapement;
  lf.lfOrientation = cOrientation;
  lf.lfWeight = cWeight;
  // The comparison comes before the narrowing: a flag of 0x100 would become 0 if it were cast to
  // BYTE directly.
  lf.lfItalic = BYTE(bItalic != 0);
  lf.lfUnderline = BYTE(bUnderline != 0);
  lf.lfStrikeOut = BYTE(bStrikeOut != 0);
  lf.lfCharSet = BYTE(iCharSet);
  lf.lfOutPrecision = BYTE(iOutPrecision);
  lf.lfClipPrecision = BYTE(iClipPrecision);
  lf.lfQuality = BYTE(iQuality);
  lf.lfPitchAndFamily = BYTE(iPitchAndFamily);
  // lstrcpynW cuts a long name and always terminates it. A null name leaves the zeroed, empty name
  // in place.
  if (pszFaceName) lstrcpynW(lf.lfFaceName, pszFaceName, LF_FACESIZE);
  return CreateFontIndirectW(&lf);
}

// ---- palettes ----------------------------------------------------------------------------------
QKPLAT_API HPALETTE CreatePalette(const LOGPALETTE* plpal) {
  if (!plpal || plpal->palVersion != 0x300 || plpal->palNumEntries == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto p = std::make_shared<PaletteObj>();
  // The entries follow the header in memory, palNumEntries of them, although the structure
  // declares an array of one. They are copied, so the caller may free its LOGPALETTE.
  p->entries.assign(plpal->palPalEntry, plpal->palPalEntry + plpal->palNumEntries);
  return static_cast<HPALETTE>(Register(p));
}
