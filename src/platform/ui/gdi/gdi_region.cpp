// Regions: rectangles, ellipses, round rectangles and polygons as banded rectangle lists
// (pixman regions), combined, moved, tested and painted.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/core/winsys.h"
#include "platform/ui/gdi/gdi_shapes.h"

namespace qkui {
namespace {

// Creates, combines, queries and paints regions behind HRGN handles. The creating calls build an
// Rgn and pass it to NewRegion, which wraps it in a RegionObj and registers a handle, or sets the
// last error and returns null. Calls on existing handles hold GdiLock while they look up the
// object with RegionOf and read or change its rgn. Painting goes through PaintRegion, which moves
// a copy of the region onto the surface, cuts it to the clip and fills it rectangle by rectangle.
HRGN NewRegion(Rgn r, bool ok = true) {
  if (!ok) {
    SetLastError(ERROR_INVALID_PARAMETER);  // more curved rows than a region may have
    return nullptr;
  }
  auto o = std::make_shared<RegionObj>();
  o->rgn = std::move(r);
  HRGN h = static_cast<HRGN>(AddHandle(o));
  if (!h) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

// Corners may come in any order: (30, 5, 10, 20) becomes left 10, top 5, right 30, bottom 20.
RECT RegionNormal(int x1, int y1, int x2, int y2) {
  return RECT{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
}

}  // namespace

}  // namespace qkui

using namespace qkui;

QKPLAT_API HRGN CreateRectRgn(int x1, int y1, int x2, int y2) { return NewRegion(Rgn(RegionNormal(x1, y1, x2, y2))); }

QKPLAT_API HRGN CreateRectRgnIndirect(const RECT* lprect) {
  if (!lprect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateRectRgn(lprect->left, lprect->top, lprect->right, lprect->bottom);
}

QKPLAT_API HRGN CreateEllipticRgn(int x1, int y1, int x2, int y2) {
  RECT rc = RegionNormal(x1, y1, x2, y2);
  bool ok = true;
  // Uses the same builder as the round rectangle, with the full width and height as the corner
  // size, so the curves take up the whole box. The differences are taken in 64 bits and clamped,
  // as they can exceed an int.
  Rgn r = EllipseRgn(rc, ClampInt(int64_t(rc.right) - rc.left), ClampInt(int64_t(rc.bottom) - rc.top), INT32_MIN,
                     INT32_MAX, &ok);
  return NewRegion(std::move(r), ok);
}

QKPLAT_API HRGN CreateEllipticRgnIndirect(const RECT* lprect) {
  if (!lprect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateEllipticRgn(lprect->left, lprect->top, lprect->right, lprect->bottom);
}

QKPLAT_API HRGN CreateRoundRectRgn(int x1, int y1, int x2, int y2, int w, int h) {
  RECT rc = RegionNormal(x1, y1, x2, y2);
  bool ok = true;
  // The sign of the corner size does not matter.
  Rgn r = EllipseRgn(rc, AbsInt(w), AbsInt(h), INT32_MIN, INT32_MAX, &ok);
  return NewRegion(std::move(r), ok);
}

// The points of all polygons lie end to end in pptl, and pc gives the count for each: with counts
// 3 and 4 the second polygon starts at index 3. The caller must supply as many points as the
// counts add up to.
QKPLAT_API HRGN CreatePolyPolygonRgn(const POINT* pptl, const INT* pc, int cPoly, int iMode) {
  if (!pptl || !pc || cPoly <= 0 || (iMode != ALTERNATE && iMode != WINDING)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::vector<POINT>> polys;
  size_t at = 0;
  for (int i = 0; i < cPoly; ++i) {
    // Checked before the points are touched, as a negative count would run the copy backwards. One
    // polygon may have up to 1048576 points.
    if (pc[i] < 0 || pc[i] > 0x100000) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    polys.emplace_back(pptl + at, pptl + at + pc[i]);
    at += size_t(pc[i]);
  }
  bool ok = true;
  Rgn r = PolygonRgn(polys, iMode == WINDING, -(1 << 28), 1 << 28, &ok);
  return NewRegion(std::move(r), ok);
}

QKPLAT_API HRGN CreatePolygonRgn(const POINT* pptl, int cPoint, int iMode) {
  return CreatePolyPolygonRgn(pptl, &cPoint, 1, iMode);
}

QKPLAT_API HRGN ExtCreateRegion(const void* lpx, DWORD nCount, const RGNDATA* lpData) {
  (void)lpx;  // transformations are not applied
  // The size test comes before the subtraction, which is unsigned and would wrap for a short
  // buffer. Dividing the rest by the rectangle size avoids an overflowing product: with a 32-byte
  // header and 16-byte rectangles, 64 bytes admit two.
  if (!lpData || nCount < sizeof(RGNDATAHEADER) || lpData->rdh.iType != RDH_RECTANGLES ||
      lpData->rdh.nCount > (nCount - sizeof(RGNDATAHEADER)) / sizeof(RECT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Rgn r;
  const RECT* rects = reinterpret_cast<const RECT*>(lpData->Buffer);
  for (DWORD i = 0; i < lpData->rdh.nCount; ++i) {
    RECT rc;
    // Copied out by bytes, so the caller's buffer needs no particular alignment. Overlapping
    // rectangles merge in the union, and empty ones add nothing.
    std::memcpy(&rc, rects + i, sizeof(rc));
    r.UnionRect(rc);
  }
  return NewRegion(std::move(r));
}

QKPLAT_API int CombineRgn(HRGN hrgnDst, HRGN hrgnSrc1, HRGN hrgnSrc2, int iMode) {
  GdiGuard g(GdiLock());
  auto dst = RegionOf(hrgnDst), a = RegionOf(hrgnSrc1);
  // A copy ignores hrgnSrc2, so it may be null or stale in that mode.
  auto b = iMode == RGN_COPY ? a : RegionOf(hrgnSrc2);
  if (!dst || !a || !b || iMode < RGN_AND || iMode > RGN_COPY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR;
  }
  // The work is done on a copy, so the destination may be the same region as either source.
  Rgn r = a->rgn;
  switch (iMode) {
    case RGN_AND: r.Intersect(b->rgn); break;
    case RGN_OR: r.Union(b->rgn); break;
    case RGN_DIFF: r.Subtract(b->rgn); break;
    // Built as (a less b) joined with (b less a). Both differences are taken from the untouched
    // originals before r is joined.
    case RGN_XOR: {
      Rgn other = b->rgn;
      other.Subtract(a->rgn);
      r.Subtract(b->rgn);
      r.Union(other);
      break;
    }
    default: break;
  }
  dst->rgn = std::move(r);
  return dst->rgn.Type();
}

QKPLAT_API int OffsetRgn(HRGN hrgn, int x, int y) {
  GdiGuard g(GdiLock());
  auto r = RegionOf(hrgn);
  if (!r) return ERROR;
  r->rgn.Translate(x, y);
  return r->rgn.Type();
}

QKPLAT_API BOOL SetRectRgn(HRGN hrgn, int left, int top, int right, int bottom) {
  GdiGuard g(GdiLock());
  auto r = RegionOf(hrgn);
  if (!r) return FALSE;
  r->rgn.Set(RegionNormal(left, top, right, bottom));
  return TRUE;
}

QKPLAT_API int GetRgnBox(HRGN hrgn, LPRECT lprc) {
  GdiGuard g(GdiLock());
  auto r = RegionOf(hrgn);
  if (!r || !lprc) return ERROR;
  *lprc = r->rgn.Box();
  return r->rgn.Type();
}

QKPLAT_API BOOL PtInRegion(HRGN hrgn, int x, int y) {
  GdiGuard g(GdiLock());
  auto r = RegionOf(hrgn);
  return r && r->rgn.Contains(x, y);
}

QKPLAT_API BOOL RectInRegion(HRGN hrgn, const RECT* lprect) {
  GdiGuard g(GdiLock());
  auto r = RegionOf(hrgn);
  if (!r || !lprect) return FALSE;
  // Intersects a copy, leaving the caller's region as it was. Sharing only an edge does not count,
  // since rectangles are half-open.
  Rgn x = r->rgn;
  x.IntersectRect(RegionNormal(lprect->left, lprect->top, lprect->right, lprect->bottom));
  return !x.Empty();
}

QKPLAT_API BOOL EqualRgn(HRGN hrgn1, HRGN hrgn2) {
  GdiGuard g(GdiLock());
  auto a = RegionOf(hrgn1), b = RegionOf(hrgn2);
  if (!a || !b) return ERROR;
  return pixman_region32_equal(&a->rgn.r, &b->rgn.r) ? TRUE : FALSE;
}

// With a null buffer it returns the size needed, so callers ask first and then allocate: three
// rectangles take 32 + 3 * 16 = 80 bytes. A buffer that is too small returns 0 with nothing
// written.
QKPLAT_API DWORD GetRegionData(HRGN hrgn, DWORD nCount, LPRGNDATA lpRgnData) {
  GdiGuard g(GdiLock());
  auto r = RegionOf(hrgn);
  if (!r) return 0;
  int n = 0;
  const pixman_box32_t* b = r->rgn.Rects(&n);
  const DWORD size = DWORD(sizeof(RGNDATAHEADER) + size_t(n) * sizeof(RECT));
  if (!lpRgnData) return size;
  if (nCount < size) return 0;
  lpRgnData->rdh.dwSize = sizeof(RGNDATAHEADER);
  lpRgnData->rdh.iType = RDH_RECTANGLES;
  lpRgnData->rdh.nCount = DWORD(n);
  lpRgnData->rdh.nRgnSize = DWORD(size_t(n) * sizeof(RECT));
  lpRgnData->rdh.rcBound = r->rgn.Box();
  for (int i = 0; i < n; ++i) {
    RECT rc = {b[i].x1, b[i].y1, b[i].x2, b[i].y2};
    std::memcpy(lpRgnData->Buffer + size_t(i) * sizeof(RECT), &rc, sizeof(rc));
  }
  return size;
}

// ---- painting regions ------------------------------------------------------------------------
// Fills a region (logical units) with a brush and a ternary ROP.
static BOOL PaintRegion(HDC hdc, const char* call, HRGN hrgn, const BrushObj* brush, uint8_t rop, bool useDcBrush) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, call);
  auto rgn = RegionOf(hrgn);
  Raster r;
  if (!dc || !rgn || !MakeRaster(*dc, &r)) return FALSE;
  Rgn area = rgn->rgn;
  // Only the logical origin is mapped, so the region is moved into place but not scaled.
  POINT o = ToDevice(dc->st, 0, 0);
  area.Translate(r.X(o.x), r.Y(o.y));
  area.Intersect(r.clip);
  // One pattern serves all the rectangles. It is aligned to the brush origin and not to each
  // rectangle, so a hatch runs on unbroken across the region.
  Pattern p = MakePattern(*dc, useDcBrush ? dc->st.brush.get() : brush, r);
  int n = 0;
  const pixman_box32_t* b = area.Rects(&n);
  for (int i = 0; i < n; ++i) FillRect(r, RECT{b[i].x1, b[i].y1, b[i].x2, b[i].y2}, p, rop);
  return TRUE;
}

QKPLAT_API BOOL FillRgn(HDC hdc, HRGN hrgn, HBRUSH hbr) {
  auto b = BrushOf(hbr);
  if (!b) return FALSE;
  // 0xF0 writes the pattern alone, whatever drawing mode the DC has.
  return PaintRegion(hdc, "FillRgn", hrgn, b.get(), 0xF0, false);
}

QKPLAT_API BOOL PaintRgn(HDC hdc, HRGN hrgn) {
  // Held from reading the drawing mode until the painting ends, so the mode cannot change between
  // them. PaintRegion locks again, which the recursive mutex allows.
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  if (!dc) return FALSE;
  return PaintRegion(hdc, "PaintRgn", hrgn, nullptr, Rop2ToRop3(dc->st.rop2), true);
}

// 0x55 inverts the target without using a pattern, so no brush is needed.
QKPLAT_API BOOL InvertRgn(HDC hdc, HRGN hrgn) { return PaintRegion(hdc, "InvertRgn", hrgn, nullptr, 0x55, false); }

QKPLAT_API BOOL FrameRgn(HDC hdc, HRGN hrgn, HBRUSH hbr, int w, int h) {
  GdiGuard g(GdiLock());
  auto rgn = RegionOf(hrgn);
  auto b = BrushOf(hbr);
  if (!rgn || !b || w <= 0 || h <= 0) return FALSE;
  // The frame is the region less the region shrunk by w and h: the parts of the region that
  // a shift by up to w across or h down leaves.
  Rgn inner = rgn->rgn;
  // Keeps only what lies at least w from the left and right edges: for columns 0 to 100 and w = 3,
  // the shifts cover -3 to 97 and 3 to 103, leaving 3 to 97. The frame then gets 0 to 3 and 97 to
  // 100.
  for (int dx : {-w, w}) {
    Rgn moved = rgn->rgn;
    moved.Translate(dx, 0);
    inner.Intersect(moved);
  }
  for (int dy : {-h, h}) {
    Rgn moved = rgn->rgn;
    moved.Translate(0, dy);
    inner.Intersect(moved);
  }
  // Where the region is too narrow to have an inside, inner is empty there and the whole part is
  // painted.
  Rgn frame = rgn->rgn;
  frame.Subtract(inner);
  // PaintRegion takes a handle, so the frame gets a temporary one. It has to be removed whether or
  // not the painting succeeds, or it would stay registered.
  auto tmp = std::make_shared<RegionObj>();
  tmp->rgn = frame;
  HRGN th = static_cast<HRGN>(AddHandle(tmp));
  if (!th) return FALSE;
  BOOL ok = PaintRegion(hdc, "FrameRgn", th, b.get(), 0xF0, false);
  RemoveHandle(th);
  return ok;
}
