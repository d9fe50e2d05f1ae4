// The static control: text, icons, bitmaps, rectangles, frames, etched lines and owner drawing.
#include "platform/ui/user/dlg_internal.h"

namespace qkui {
namespace {

// Implements the window procedure of the static control with its painting and image handling. Each
// control has a heap-allocated Static, attached at WM_NCCREATE and freed at WM_NCDESTROY, which
// holds the icon or bitmap to show; the text stays with the default window procedure. An image
// named by the template is loaded at WM_CREATE and goes through SetImage, the path STM_SETICON and
// STM_SETIMAGE also take, which may resize the control and asks for a repaint. StaticPaint picks
// what to draw from the type bits of the window style, read afresh at each paint.
struct Static {
  HICON icon = nullptr;
  HBITMAP bitmap = nullptr;
  HBITMAP loaded = nullptr;  // the bitmap the template named: the control's own
};

UINT StaticTypeOf(HWND h) { return UINT(GetWindowLongW(h, GWL_STYLE)) & SS_TYPEMASK; }

bool IsTextType(UINT t) {
  return t == SS_LEFT || t == SS_CENTER || t == SS_RIGHT || t == SS_SIMPLE || t == SS_LEFTNOWORDWRAP;
}

// The size of an icon or bitmap (0 x 0 when it is none).
SIZE ImageSize(HANDLE image, bool icon) {
  SIZE s = {0, 0};
  if (!image) return s;
  BITMAP bm = {};
  if (icon) {
    ICONINFO ii = {};
    // GetIconInfo hands out copies of the icon's bitmaps that belong to the caller, hence the two
    // DeleteObject calls below.
    if (!GetIconInfo(static_cast<HICON>(image), &ii)) return s;
    GetObjectW(ii.hbmColor ? ii.hbmColor : ii.hbmMask, sizeof(bm), &bm);
    // An icon without a colour bitmap keeps its AND and XOR masks stacked in one bitmap, so the
    // height is halved: a 32 x 64 mask is a 32 x 32 icon.
    s = {bm.bmWidth, ii.hbmColor ? bm.bmHeight : bm.bmHeight / 2};
    if (ii.hbmColor) DeleteObject(ii.hbmColor);
    if (ii.hbmMask) DeleteObject(ii.hbmMask);
  } else if (GetObjectW(image, sizeof(bm), &bm)) {
    s = {bm.bmWidth, bm.bmHeight};
  }
  return s;
}

// An image control takes the image's size, unless it keeps its own (SS_CENTERIMAGE,
// SS_REALSIZECONTROL).
void FitToImage(HWND h, HANDLE image, bool icon) {
  const DWORD style = DWORD(GetWindowLongW(h, GWL_STYLE));
  if (style & (SS_CENTERIMAGE | SS_REALSIZECONTROL)) return;
  const SIZE s = ImageSize(image, icon);
  // An image without a size, such as null, leaves the control as large as it was.
  if (s.cx && s.cy) SetWindowPos(h, nullptr, 0, 0, s.cx, s.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Stores the new image and returns the one it replaces, which STM_SETICON and STM_SETIMAGE pass
// back to the sender. Nothing is freed here. The control is fitted only when its type matches the
// image, so a bitmap given to an SS_ICON control is kept but neither resizes it nor is drawn.
HANDLE SetImage(HWND h, Static* s, UINT type, HANDLE image) {
  HANDLE old;
  if (type == IMAGE_BITMAP) {
    old = s->bitmap;
    s->bitmap = static_cast<HBITMAP>(image);
    if (StaticTypeOf(h) == SS_BITMAP) FitToImage(h, image, false);
  } else {
    old = s->icon;
    s->icon = static_cast<HICON>(image);
    if (StaticTypeOf(h) == SS_ICON) FitToImage(h, image, true);
  }
  InvalidateRect(h, nullptr, TRUE);
  return old;
}

void StaticPaint(HWND h, Static* s, HDC dc) {
  RECT rc;
  GetClientRect(h, &rc);
  const DWORD style = DWORD(GetWindowLongW(h, GWL_STYLE));
  const UINT t = style & SS_TYPEMASK;
  if (t == SS_OWNERDRAW) {
    // The parent draws the whole control, so neither the CTLCOLOR message nor a background fill
    // comes first.
    DrawItem(h, ODT_STATIC, 0, ODA_DRAWENTIRE, IsWindowEnabled(h) ? 0 : ODS_DISABLED, dc, rc, 0);
    return;
  }
  auto fill = [&](int color) { FillRect(dc, &rc, GetSysColorBrush(color)); };
  auto frame = [&](int color) { FrameRect(dc, &rc, GetSysColorBrush(color)); };
  switch (t) {
    case SS_BLACKRECT: fill(COLOR_WINDOWFRAME); return;
    case SS_GRAYRECT: fill(COLOR_BACKGROUND); return;
    case SS_WHITERECT: fill(COLOR_WINDOW); return;
    case SS_BLACKFRAME: frame(COLOR_WINDOWFRAME); return;
    case SS_GRAYFRAME: frame(COLOR_BACKGROUND); return;
    case SS_WHITEFRAME: frame(COLOR_WINDOW); return;
    case SS_ETCHEDHORZ: DrawEdge(dc, &rc, EDGE_ETCHED, BF_TOP); return;
    case SS_ETCHEDVERT: DrawEdge(dc, &rc, EDGE_ETCHED, BF_LEFT); return;
    case SS_ETCHEDFRAME: DrawEdge(dc, &rc, EDGE_ETCHED, BF_RECT); return;
    default: break;
  }
  // The parent may set the text colour of the DC while it answers, so this has to come before the
  // text is drawn.
  HBRUSH br = ControlBrush(h, dc, WM_CTLCOLORSTATIC);
  if (t == SS_ICON || t == SS_BITMAP) {
    FillRect(dc, &rc, br);
    const bool icon = t == SS_ICON;
    HANDLE image = icon ? static_cast<HANDLE>(s->icon) : static_cast<HANDLE>(s->bitmap);
    if (!image) return;
    const SIZE sz = ImageSize(image, icon);
    int x = 0, y = 0;
    if (style & SS_CENTERIMAGE) {
      // Half the spare room on each side: a 32 pixel image in a 100 pixel client area starts at
      // 34. An image larger than the control gets a negative origin and is cropped evenly.
      x = (rc.right - sz.cx) / 2;
      y = (rc.bottom - sz.cy) / 2;
    }
    if (icon) {
      DrawIconEx(dc, x, y, s->icon, 0, 0, 0, nullptr, DI_NORMAL);
    } else {
      HDC mem = CreateCompatibleDC(dc);
      HGDIOBJ old = SelectObject(mem, s->bitmap);
      BitBlt(dc, x, y, sz.cx, sz.cy, mem, 0, 0, SRCCOPY);
      // The bitmap has to leave the memory DC before that DC is deleted, as it stays in use for
      // later paints.
      SelectObject(mem, old);
      DeleteDC(mem);
    }
    return;
  }
  if (!IsTextType(t)) return;
  FillRect(dc, &rc, br);
  // The three aligned types wrap at word ends; SS_SIMPLE and SS_LEFTNOWORDWRAP reach the last
  // branch and stay on one line.
  UINT format = DT_EXPANDTABS;
  if (t == SS_CENTER) format |= DT_CENTER | DT_WORDBREAK;
  else if (t == SS_RIGHT) format |= DT_RIGHT | DT_WORDBREAK;
  else if (t == SS_LEFT) format |= DT_WORDBREAK;
  else format |= DT_SINGLELINE;
  if (style & SS_NOPREFIX) format |= DT_NOPREFIX;
  if (style & SS_EDITCONTROL) format |= DT_EDITCONTROL;  // words too wide for a line are broken
  if ((style & SS_ELLIPSISMASK) == SS_ENDELLIPSIS) format |= DT_END_ELLIPSIS | DT_SINGLELINE;
  if ((style & SS_ELLIPSISMASK) == SS_PATHELLIPSIS) format |= DT_PATH_ELLIPSIS | DT_SINGLELINE;
  if ((style & SS_ELLIPSISMASK) == SS_WORDELLIPSIS) format |= DT_END_ELLIPSIS | DT_SINGLELINE;
  if (style & SS_CENTERIMAGE) format |= DT_VCENTER | DT_SINGLELINE;
  HGDIOBJ oldFont = SelectObject(dc, ControlFont(h));
  SetBkMode(dc, TRANSPARENT);
  // Set after ControlBrush, so a disabled control is grey whatever colour the parent chose.
  if (!IsWindowEnabled(h)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  std::u16string text = TextOf(h);
  DrawTextW(dc, text.c_str(), int(text.size()), &rc, format);
  SelectObject(dc, oldFont);
}

}  // namespace

LRESULT CALLBACK StaticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Static* s = StateOf<Static>(h);
  // Messages can arrive before WM_NCCREATE has made the state and after WM_NCDESTROY has freed it;
  // the cases below use s without a check.
  if (!s && msg != WM_NCCREATE) return DefWindowProcW(h, msg, wp, lp);
  switch (msg) {
    case WM_NCCREATE: {
      MakeState<Static>(h);
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      if (cs && (cs->style & SS_SUNKEN))
        SetWindowLongW(h, GWL_EXSTYLE, GetWindowLongW(h, GWL_EXSTYLE) | LONG(WS_EX_STATICEDGE));
      // An image named by the template (a resource ordinal or name) is not text.
      const UINT t = cs ? UINT(cs->style) & SS_TYPEMASK : 0;
      if (t == SS_ICON || t == SS_BITMAP) {
        // The default procedure takes the window name as the text, so the text is emptied after it
        // has run. WM_CREATE still finds the name in its own CREATESTRUCTW.
        DefWindowProcW(h, msg, wp, lp);
        SetWindowTextW(h, u"");
        return TRUE;
      }
      return DefWindowProcW(h, msg, wp, lp);
    }
    case WM_CREATE: {
      // An image the template names by resource (ordinal or name) in place of the text.
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      const UINT t = UINT(cs->style) & SS_TYPEMASK;
      LPCWSTR name = cs->lpszName;
      if ((t != SS_ICON && t != SS_BITMAP) || !name) return 0;
      if (!IS_INTRESOURCE(name)) {
        // An ordinal in a template title comes as two units, 0xFFFF and the number, the form
        // CreateFromTemplate builds: 0xFFFF, 101 names resource 101.
        if (name[0] == 0xFFFF) name = MAKEINTRESOURCEW(name[1]);
        else if (!name[0]) return 0;
      }
      if (t == SS_ICON) {
        if (HICON icon = LoadIconW(cs->hInstance, name)) SetImage(h, s, IMAGE_ICON, icon);
      } else if (HBITMAP bmp = LoadBitmapW(cs->hInstance, name)) {
        // LoadBitmapW makes a bitmap that its caller must delete, so it is remembered for
        // WM_NCDESTROY. Icons from LoadIconW are shared and need no such record.
        s->loaded = bmp;
        SetImage(h, s, IMAGE_BITMAP, bmp);
      }
      return 0;
    }
    case WM_NCDESTROY:
      if (s->loaded) DeleteObject(s->loaded);
      FreeState<Static>(h);
      return DefWindowProcW(h, msg, wp, lp);
    case WM_GETDLGCODE: return DLGC_STATIC;
    case WM_NCHITTEST:
      // Without SS_NOTIFY the mouse passes through to the window underneath, so a label does not
      // swallow clicks.
      if (!(GetWindowLongW(h, GWL_STYLE) & SS_NOTIFY)) return HTTRANSPARENT;
      return DefWindowProcW(h, msg, wp, lp);
    // Reports the background as erased; the text and image types fill it themselves in
    // StaticPaint, which avoids a flicker between the two steps.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT:
    case WM_PRINTCLIENT:
      return PaintClient(h, msg, wp, [&](HDC dc) { StaticPaint(h, s, dc); });
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (GetWindowLongW(h, GWL_STYLE) & SS_NOTIFY) NotifyParent(h, msg == WM_LBUTTONDOWN ? STN_CLICKED : STN_DBLCLK);
      return 0;
    case WM_ENABLE:
      if (GetWindowLongW(h, GWL_STYLE) & SS_NOTIFY) NotifyParent(h, wp ? STN_ENABLE : STN_DISABLE);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_SETTEXT: {
      LRESULT r = DefWindowProcW(h, msg, wp, lp);
      // The repaint comes after the default procedure has stored the new text, which StaticPaint
      // reads back.
      InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    case WM_SETFONT: {
      LRESULT r = DefWindowProcW(h, msg, wp, lp);
      if (LOWORD(lp)) InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    case STM_SETICON: return reinterpret_cast<LRESULT>(SetImage(h, s, IMAGE_ICON, reinterpret_cast<HANDLE>(wp)));
    case STM_GETICON: return reinterpret_cast<LRESULT>(s->icon);
    case STM_SETIMAGE:
      // Cursors are kept in the icon slot, since SetImage treats whatever is not IMAGE_BITMAP as
      // an icon.
      if (wp != IMAGE_BITMAP && wp != IMAGE_ICON && wp != IMAGE_CURSOR) return 0;
      return reinterpret_cast<LRESULT>(SetImage(h, s, UINT(wp), reinterpret_cast<HANDLE>(lp)));
    case STM_GETIMAGE:
      if (wp == IMAGE_BITMAP) return reinterpret_cast<LRESULT>(s->bitmap);
      if (wp == IMAGE_ICON || wp == IMAGE_CURSOR) return reinterpret_cast<LRESULT>(s->icon);
      return 0;
    default: return DefWindowProcW(h, msg, wp, lp);
  }
}

}  // namespace qkui
