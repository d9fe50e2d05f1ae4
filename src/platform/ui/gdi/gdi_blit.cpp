// Pixels and blits: Get/SetPixel, PatBlt and BitBlt with every ternary raster operation.
#include <algorithm>

#include "platform/core/winsys.h"
#include "platform/ui/gdi/gdi_blit.h"

namespace qkui {

// Reads and writes single pixels and fills or copies rectangles under a ternary raster operation.
// The public calls hold the GDI lock, resolve the DC and let MakeRaster prepare the target;
// logical points then pass through ToDevice and the raster's X and Y. BitBlt hands operations
// without a source to DoPatBlt, which PatBlt shares. For the others it gets the source from
// SourceOf, trims the rectangle with ClipToSource and leaves the pixels to BlitRect.
bool SourceOf(HDC hdcSrc, const char* call, SourceRef* src) {
  src->dc = GetDc(hdcSrc, call);
  if (!src->dc) return false;
  if (src->dc->refresh) src->dc->refresh(*src->dc, true);
  src->surf = DcSurface(*src->dc);
  return src->surf != nullptr;
}

// The part of a w x h blit from (sx, sy) that the source's bounds allow: the offsets into the
// blit and the size left.
bool ClipToSource(const Surface& s, int* sx, int* sy, int* dx, int* dy, int* w, int* h) {
  // From sx -3 with width 10 and a source 5 wide, x0 is 0 and x1 is 5: dx moves by 3, sx becomes 0
  // and the width 5. The destination must be moved before sx and sy are overwritten, as it needs
  // their old values.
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

// A negative extent counts back from its point (64-bit, so that nothing overflows).
void Normal(int64_t* at, int64_t* extent) {
  // At 10 with extent -4 becomes at 6 with extent 4.
  if (*extent < 0) *at += *extent, *extent = -*extent;
}

// Clamps where a plain cast would wrap to a far-off coordinate.
int ToInt(int64_t v) { return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

bool DoPatBlt(DcObj& dc, int x0, int y0, int w0, int h0, uint8_t rop) {
  int64_t x = x0, y = y0, w = w0, h = h0;
  Normal(&x, &w);
  Normal(&y, &h);
  Raster r;
  if (!MakeRaster(dc, &r)) return false;
  POINT p = ToDevice(dc.st, ToInt(x), ToInt(y));
  // Right and bottom are summed in 64 bits and capped, so a huge extent can't wrap to a negative
  // edge.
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
  // Returns the colour the surface could store, which may differ from the one requested.
  return r.s->ToColor(v);
}

QKPLAT_API BOOL SetPixelV(HDC hdc, int x, int y, COLORREF color) {
  return SetPixel(hdc, x, y, color) != CLR_INVALID;
}

QKPLAT_API BOOL PatBlt(HDC hdc, int x, int y, int w, int h, DWORD rop) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "PatBlt");
  if (!dc) return FALSE;
  // Bits 16 to 23 hold the operation's truth table: SRCCOPY, 0x00CC0020, gives 0xCC.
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
  // Decided before hdcSrc is looked at, so BLACKNESS, for one, works with a null source.
  if (!RopUsesSrc(rop3)) return DoPatBlt(*dc, x, y, cx, cy, rop3);
  SourceRef src;
  if (!SourceOf(hdcSrc, "BitBlt", &src)) return FALSE;
  // A negative extent moves both points back by it.
  int64_t X = x, Y = y, X1 = x1, Y1 = y1, W = cx, H = cy;
  if (W < 0) X += W, X1 += W, W = -W;
  if (H < 0) Y += H, Y1 += H, H = -H;
  cx = ToInt(W), cy = ToInt(H);
  Raster r;
  if (!MakeRaster(*dc, &r)) return FALSE;
  POINT d = ToDevice(dc->st, ToInt(X), ToInt(Y)), s = ToDevice(src.dc->st, ToInt(X1), ToInt(Y1));
  int dx = r.X(d.x), dy = r.Y(d.y);
  int sx = s.x + src.dc->org.x, sy = s.y + src.dc->org.y;
  // No overlap with the source counts as success, with nothing drawn.
  if (!ClipToSource(*src.surf, &sx, &sy, &dx, &dy, &cx, &cy)) return TRUE;
  Converter cv = MakeConverter(*src.surf, src.dc.get(), *r.s, *dc);
  Pattern pat = RopUsesPat(rop3) ? MakePattern(*dc, dc->st.brush.get(), r) : Pattern();
  // The source is passed as an offset from the destination: sx 5 and dx 20 give -15.
  BlitRect(r, RECT{dx, dy, dx + cx, dy + cy}, *src.surf, sx - dx, sy - dy, cv, &pat, rop3);
  return TRUE;
}
