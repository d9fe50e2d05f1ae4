// Pixels and blits: Get/SetPixel, PatBlt and BitBlt with every ternary raster operation.
#include <algorithm>

#include "platform/core/winsys.h"
#include "platform/ui/gdi/gdi_blit.h"

namespace qkui {

bool SourceOf(HDC hdcSrc, const char* call, SourceRef* src) {
  src->dc = GetDc(hdcSrc, call);
  if (!src->dc) return false;
  src->surf = DcSurface(*src->dc);
  return src->surf != nullptr;
}

// The part of a w x h blit from (sx, sy) that the source's bounds allow: the offsets into the
// blit and the size left.
bool ClipToSource(const Surface& s, int* sx, int* sy, int* dx, int* dy, int* w, int* h) {
  int64_t x0 = std::max<int64_t>(*sx, 0), y0 = std::max<int64_t>(*sy, 0);
  int64_t x1 = std::min<int64_t>(int64_t(*sx) + *w, s.width), y1 = std::min<int64_t>(int64_t(*sy) + *h, s.height);
  if (x0 >= x1 || y0 >= y1) return false;
  *dx += int(x0 - *sx);
  *dy += int(y0 - *sy);
  *sx = int(x0);
  *sy = int(y0);
  *w = int(x1 - x0);
  *h = int(y1 - y0);
  return true;
}

bool DoPatBlt(DcObj& dc, int x, int y, int w, int h, uint8_t rop) {
  if (w < 0) x += w, w = -w;
  if (h < 0) y += h, h = -h;
  Raster r;
  if (!MakeRaster(dc, &r)) return false;
  POINT p = ToDevice(dc.st, x, y);
  RECT rc = {r.X(p.x), r.Y(p.y), LONG(std::min<int64_t>(int64_t(r.X(p.x)) + w, INT32_MAX)),
             LONG(std::min<int64_t>(int64_t(r.Y(p.y)) + h, INT32_MAX))};
  Pattern pat = RopUsesPat(rop) ? MakePattern(dc, dc.st.brush.get(), r) : Pattern();
  FillRect(r, rc, pat, rop);
  return true;
}

}  // namespace qkui

using namespace qkui;

QKPLAT_API COLORREF GetPixel(HDC hdc, int x, int y) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "GetPixel");
  Raster r;
  if (!dc || !MakeRaster(*dc, &r)) return CLR_INVALID;
  POINT p = ToDevice(dc->st, x, y);
  const int sx = r.X(p.x), sy = r.Y(p.y);
  if (!r.clip.Contains(sx, sy)) return CLR_INVALID;
  return r.s->ToColor(r.s->Get(sx, sy));
}

QKPLAT_API COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "SetPixel");
  Raster r;
  if (!dc || !MakeRaster(*dc, &r)) return CLR_INVALID;
  POINT p = ToDevice(dc->st, x, y);
  const int sx = r.X(p.x), sy = r.Y(p.y);
  if (!r.clip.Contains(sx, sy)) return CLR_INVALID;
  const uint32_t v = r.s->ToPixel(color & 0xFFFFFF);
  r.s->Put(sx, sy, v);
  return r.s->ToColor(v);
}

QKPLAT_API BOOL SetPixelV(HDC hdc, int x, int y, COLORREF color) {
  return SetPixel(hdc, x, y, color) != CLR_INVALID;
}

QKPLAT_API BOOL PatBlt(HDC hdc, int x, int y, int w, int h, DWORD rop) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "PatBlt");
  if (!dc) return FALSE;
  const uint8_t rop3 = uint8_t(rop >> 16);
  if (RopUsesSrc(rop3)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return DoPatBlt(*dc, x, y, w, h, rop3);
}

QKPLAT_API BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "BitBlt");
  if (!dc) return FALSE;
  const uint8_t rop3 = uint8_t(rop >> 16);
  if (!RopUsesSrc(rop3)) return DoPatBlt(*dc, x, y, cx, cy, rop3);
  SourceRef src;
  if (!SourceOf(hdcSrc, "BitBlt", &src)) return FALSE;
  if (cx < 0) x += cx, x1 += cx, cx = -cx;
  if (cy < 0) y += cy, y1 += cy, cy = -cy;
  Raster r;
  if (!MakeRaster(*dc, &r)) return FALSE;
  POINT d = ToDevice(dc->st, x, y), s = ToDevice(src.dc->st, x1, y1);
  int dx = r.X(d.x), dy = r.Y(d.y);
  int sx = s.x + src.dc->org.x, sy = s.y + src.dc->org.y;
  if (!ClipToSource(*src.surf, &sx, &sy, &dx, &dy, &cx, &cy)) return TRUE;
  Converter cv = MakeConverter(*src.surf, src.dc.get(), *r.s, *dc);
  Pattern pat = RopUsesPat(rop3) ? MakePattern(*dc, dc->st.brush.get(), r) : Pattern();
  BlitRect(r, RECT{dx, dy, dx + cx, dy + cy}, *src.surf, sx - dx, sy - dy, cv, &pat, rop3);
  return TRUE;
}
