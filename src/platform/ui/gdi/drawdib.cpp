// DrawDib drawing handles over StretchDIBits.
#include "platform/ui/gdi/drawdib.h"

#include <memory>

#include "platform/ui/uihandle.h"

namespace {

// Gives callers a handle whose object holds a palette and the sizes from DrawDibBegin, and draws
// uncompressed bitmaps by passing them to StretchDIBits. Each call first resolves the handle
// through DrawdibGet and fails if it names no DrawDib object. DrawDibDraw tests the format itself
// and takes format and sizes from its own arguments, so it doesn't need DrawDibBegin before it.
// The palette goes from DrawDibSetPalette to DrawDibRealize, which alone selects it into a DC.
struct DrawDibObj : qkui::Object {
  DrawDibObj() : Object(qkui::Kind::DrawDib) {}
  HPALETTE palette = nullptr;
  bool begun = false;
  int dxDst = 0, dyDst = 0, dxSrc = 0, dySrc = 0;
};

std::shared_ptr<DrawDibObj> DrawdibGet(HDRAWDIB h) { return qkui::Lookup<DrawDibObj>(h, qkui::Kind::DrawDib); }

// Uncompressed formats of a sane size.
bool Drawable(const BITMAPINFOHEADER* bi) {
  // A negative height (top-down rows) passes; longer headers than the plain one pass too.
  if (!bi || bi->biSize < sizeof(BITMAPINFOHEADER) || bi->biWidth <= 0 || bi->biHeight == 0 || bi->biPlanes != 1)
    return false;
  switch (bi->biBitCount) {
    case 1:
    case 4:
    case 8:
    case 24: return bi->biCompression == BI_RGB;
    case 16:
    case 32: return bi->biCompression == BI_RGB || bi->biCompression == BI_BITFIELDS;
    default: return false;
  }
}

// Where the pixels start when they follow the header: after the colour table, or after the three
// masks of a plain header with BI_BITFIELDS.
const void* BitsAfter(const BITMAPINFOHEADER* bi) {
  DWORD colours = bi->biClrUsed;
  // A count of 0 means a full table: 4 bits give 16 colours, so after a 40-byte header the pixels
  // start at 40 + 64 = 104.
  if (!colours && bi->biBitCount <= 8) colours = 1u << bi->biBitCount;
  if (colours > 256) return nullptr;
  size_t offset = bi->biSize + size_t(colours) * 4;
  // Longer headers hold the masks inside biSize, so only the plain one adds 12 bytes.
  if (bi->biCompression == BI_BITFIELDS && bi->biSize == sizeof(BITMAPINFOHEADER)) offset += 12;
  return reinterpret_cast<const BYTE*>(bi) + offset;
}

}  // namespace

QKPLAT_API HDRAWDIB DrawDibOpen(void) {
  auto obj = std::make_shared<DrawDibObj>();
  return qkui::AddHandle(obj);
}

QKPLAT_API BOOL DrawDibClose(HDRAWDIB hdd) {
  // Looked up by kind first, so that a handle of another kind is not removed here.
  if (!DrawdibGet(hdd)) return FALSE;
  return qkui::RemoveHandle(hdd) ? TRUE : FALSE;
}

QKPLAT_API BOOL DrawDibBegin(HDRAWDIB hdd, HDC, int dxDst, int dyDst, LPBITMAPINFOHEADER lpbi, int dxSrc, int dySrc,
                             UINT) {
  auto d = DrawdibGet(hdd);
  if (!d || !Drawable(lpbi)) return FALSE;
  d->dxSrc = dxSrc;
  d->dySrc = dySrc;
  d->dxDst = dxDst == -1 ? dxSrc : dxDst;
  d->dyDst = dyDst == -1 ? dySrc : dyDst;
  d->begun = true;
  return TRUE;
}

QKPLAT_API BOOL DrawDibEnd(HDRAWDIB hdd) {
  auto d = DrawdibGet(hdd);
  if (!d) return FALSE;
  d->begun = false;
  return TRUE;
}

QKPLAT_API BOOL DrawDibDraw(HDRAWDIB hdd, HDC hdc, int xDst, int yDst, int dxDst, int dyDst, LPBITMAPINFOHEADER lpbi,
                            LPVOID lpBits, int xSrc, int ySrc, int dxSrc, int dySrc, UINT wFlags) {
  auto d = DrawdibGet(hdd);
  if (!d || !hdc || !Drawable(lpbi)) return FALSE;
  if (dxDst == -1) dxDst = dxSrc;
  if (dyDst == -1) dyDst = dySrc;
  // Tested after -1 has been replaced; other negative sizes, which would mirror the image, are
  // refused.
  if (dxSrc <= 0 || dySrc <= 0 || dxDst <= 0 || dyDst <= 0) return FALSE;
  const void* bits = lpBits ? lpBits : BitsAfter(lpbi);
  if (!bits) return FALSE;
  if (wFlags & DDF_DONTDRAW) return TRUE;
  // StretchDIBits measures the source of a bottom-up image from its lower left corner.
  const int height = lpbi->biHeight < 0 ? -lpbi->biHeight : lpbi->biHeight;
  // With 100 rows, ySrc 10 and dySrc 20 give 100 - 10 - 20 = 70.
  const int sy = lpbi->biHeight > 0 ? height - ySrc - dySrc : ySrc;
  const int lines = StretchDIBits(hdc, xDst, yDst, dxDst, dyDst, xSrc, sy, dxSrc, dySrc, bits,
                                  reinterpret_cast<const BITMAPINFO*>(lpbi), DIB_RGB_COLORS, SRCCOPY);
  return lines != 0 && DWORD(lines) != GDI_ERROR;
}

QKPLAT_API UINT DrawDibRealize(HDRAWDIB hdd, HDC hdc, BOOL fBackground) {
  auto d = DrawdibGet(hdd);
  if (!d || !hdc || !d->palette) return 0;
  SelectPalette(hdc, d->palette, fBackground);
  return RealizePalette(hdc);
}

QKPLAT_API BOOL DrawDibSetPalette(HDRAWDIB hdd, HPALETTE hpal) {
  auto d = DrawdibGet(hdd);
  if (!d) return FALSE;
  // Only the handle value is kept; null makes DrawDibRealize return 0.
  d->palette = hpal;
  return TRUE;
}

QKPLAT_API HPALETTE DrawDibGetPalette(HDRAWDIB hdd) {
  auto d = DrawdibGet(hdd);
  return d ? d->palette : nullptr;
}
