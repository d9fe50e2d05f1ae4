// The icons of message boxes: a disc in the colour of the kind (stop, question, warning,
// information), made for each box and freed after it.
#include "platform/ui/user/msgbox_icon.h"

#include <vector>

namespace qkui {

HICON MessageBoxIcon(UINT iconType) {
  COLORREF fill;
  switch (iconType & MB_ICONMASK) {
    case MB_ICONHAND: fill = RGB(0xC4, 0x2B, 0x1C); break;
    case MB_ICONQUESTION: fill = RGB(0x1F, 0x5F, 0xBF); break;
    case MB_ICONEXCLAMATION: fill = RGB(0xF2, 0xC0, 0x1E); break;
    case MB_ICONASTERISK: fill = RGB(0x1F, 0x7F, 0xD8); break;
    default: return nullptr;
  }
  const int n = 32;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateCompatibleBitmap(screen, n, n);
  ReleaseDC(nullptr, screen);
  HBITMAP mask = CreateBitmap(n, n, 1, 1, nullptr);
  if (!color || !mask) {
    if (color) DeleteObject(color);
    if (mask) DeleteObject(mask);
    return nullptr;
  }
  HDC dc = CreateCompatibleDC(nullptr);
  // The mask: 1 (transparent) around the disc, 0 inside it.
  HGDIOBJ old = SelectObject(dc, mask);
  PatBlt(dc, 0, 0, n, n, WHITENESS);
  SelectObject(dc, GetStockObject(BLACK_BRUSH));
  SelectObject(dc, GetStockObject(BLACK_PEN));
  Ellipse(dc, 1, 1, n - 1, n - 1);
  SelectObject(dc, color);
  PatBlt(dc, 0, 0, n, n, BLACKNESS);
  HBRUSH br = CreateSolidBrush(fill);
  HGDIOBJ oldBrush = SelectObject(dc, br);
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0x40, 0x40, 0x40));
  HGDIOBJ oldPen = SelectObject(dc, pen);
  Ellipse(dc, 1, 1, n - 1, n - 1);
  // A white bar across the middle tells the kinds apart in pictures too.
  RECT bar = {10, 14, 22, 18};
  FillRect(dc, &bar, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  SelectObject(dc, old);
  DeleteObject(pen);
  DeleteObject(br);
  DeleteDC(dc);
  ICONINFO ii = {};
  ii.fIcon = TRUE;
  ii.hbmMask = mask;
  ii.hbmColor = color;
  HICON icon = CreateIconIndirect(&ii);
  DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

void ReleaseMessageBoxIcon(HICON icon) {
  if (icon) DestroyIcon(icon);
}

}  // namespace qkui
