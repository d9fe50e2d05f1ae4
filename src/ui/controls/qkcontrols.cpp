/*
 * Registers the window classes of a control library and implements two of them, a static control
 * and a transparent pane that catches input. One table drives both registration and removal, so
 * both need the same prefix, and functions for its empty entries must be handed in before
 * registration. The static control keeps its record in the window's extra bytes between WM_CREATE
 * and WM_DESTROY. Messages change that record, and painting shows its DIB, else its bitmap, else
 * the window text. A small callback table passes on changes of the system colours.
 */
#include "ui/controls/qkcontrols.h"

#include <cstring>

#include "base/qklang.h"
#include "ui/controls/qkdonebar.h"
#include "ui/controls/qkfader.h"
#include "ui/controls/qkknob.h"
#include "ui/controls/qkmeter.h"
#include "ui/controls/qkmeterex.h"
#include "ui/controls/qkpan.h"
#include "ui/controls/qkplacement.h"
#include "ui/controls/qkscrollbar.h"
#include "ui/controls/qkspinner.h"
#include "ui/controls/qktrackbar.h"
#include "ui/controls/qkwheel.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace {

// ---- the static control -------------------------------------------------------------------------------

struct StaticRecord {
  HWND hwnd;
  HBITMAP bitmap;  // owned
  // Belongs to whoever sent WM_SETFONT unless fontOwned is set.
  HFONT font;
  BOOL fontOwned;  // an underlined copy made for the link mode
  // Set through QKSTM_SETTEXTCOLOR; the colour then also wins over the blue of a link.
  BOOL customColour;
  COLORREF textColour;
  // In client coordinates, written while painting and read by the mouse messages. It starts empty,
  // so no click hits before the first paint.
  RECT link;  // where the text was last drawn (link mode)
  // Opened by the first DIB message and kept until the window is destroyed.
  HDRAWDIB drawDib;
  BITMAPINFOHEADER* dib;  // packed DIB copy (LocalAlloc), owned
  HPALETTE palette;       // from the DIB's colour table, owned
};

// A 64-bit pointer at byte 4 fills bytes 4 to 11, just the 12 extra bytes that StaticInitialize
// asks for; the two numbers must change together.
constexpr int kRecordIndex = 4;
#ifndef PC_RESERVED
#define PC_RESERVED 0x01
#endif  // byte index of the record in the class's 12 extra bytes
// Shared by all static controls, made by StaticInitialize and deleted by StaticTerminate. While it
// is null, disabled bitmaps are drawn undithered.
HBRUSH g_ditherBrush = nullptr;  // one-pixel checkerboard for disabled bitmaps

// Null before WM_CREATE has stored the record and after WM_DESTROY has cleared it.
StaticRecord* Record(HWND hwnd) { return reinterpret_cast<StaticRecord*>(GetWindowLongPtrW(hwnd, kRecordIndex)); }

// The low 16 bits hold the styles of the control itself; the window manager's WS_ styles lie above
// them.
UINT Style(HWND hwnd) { return (UINT)GetWindowLongW(hwnd, GWL_STYLE) & 0xFFFFu; }
bool IsLink(HWND hwnd) { return (Style(hwnd) & QKSS_LINK) != 0; }

COLORREF Colour(HWND hwnd, int index) {
  return (Style(hwnd) & QKSS_UICOLORS) ? QkGetSysColor(index) : GetSysColor(index);
}

void NotifyLink(HWND hwnd) {
  NMHDR nm = {};
  nm.hwndFrom = hwnd;
  nm.idFrom = (UINT_PTR)GetDlgCtrlID(hwnd);
  nm.code = (UINT)QKSTN_LINKCLICKED;
  // Sent, not posted, so the parent's handler runs before this returns and may even destroy the
  // control. Both callers therefore return without touching the record again.
  SendMessageW(GetParent(hwnd), WM_NOTIFY, nm.idFrom, (LPARAM)&nm);
}

// Mouse coordinates read as unsigned 16-bit values: a point left of or above the window during
// a capture counts as outside.
bool InLink(const StaticRecord* r, LPARAM lp) {
  // An x of -5 arrives as 65531 and so lies right of the link.
  const POINT pt = {(LONG)LOWORD(lp), (LONG)HIWORD(lp)};
  return PtInRect(&r->link, pt) != FALSE;
}

// The control takes ownership of the new bitmap; null just drops the old one.
void SetBitmap(StaticRecord* r, HBITMAP bitmap) {
  if (r->bitmap) DeleteObject(r->bitmap);
  r->bitmap = bitmap;
}

// A "#name" text of a bitmap static loads that bitmap from the window's module (a name of digits
// stays a name).
void LoadBitmapFromText(HWND hwnd, StaticRecord* r, LPCWSTR text) {
  if ((Style(hwnd) & QKSS_TYPEMASK) != SS_BITMAP || !text || text[0] != u'#') return;
  HINSTANCE inst = (HINSTANCE)GetWindowLongPtrW(hwnd, GWLP_HINSTANCE);
  // The old bitmap goes even if the load fails, and the control then falls back to painting its
  // text.
  SetBitmap(r, LoadBitmapW(inst, text + 1));
}

// Every pixel of the colour of pixel (0, 0) of the bitmap selected in dc takes the colour: a
// mask of those pixels, then the brush where the mask is set and the bitmap elsewhere.
void TranslateBackground(HDC dc, const BITMAP& bm, COLORREF colour) {
  const COLORREF from = GetPixel(dc, 0, 0);
  // Monochrome bitmaps are left as they are, and a corner that already has the colour needs no
  // work.
  if ((bm.bmPlanes == 1 && bm.bmBitsPixel == 1) || from == colour || from == CLR_INVALID) return;
  HDC maskDc = CreateCompatibleDC(dc);
  HBITMAP mask = maskDc ? CreateBitmap(bm.bmWidth, bm.bmHeight, 1, 1, nullptr) : nullptr;
  HBRUSH brush = mask ? CreateSolidBrush(colour) : nullptr;
  if (brush) {
    HGDIOBJ oldMask = SelectObject(maskDc, mask);
    const COLORREF oldBk = SetBkColor(dc, from);
    // Copying colour to monochrome sets the bits whose pixels equal the source's background
    // colour, hence the SetBkColor above.
    BitBlt(maskDc, 0, 0, bm.bmWidth, bm.bmHeight, dc, 0, 0, SRCCOPY);
    // Copying monochrome to colour draws set bits in the background colour and clear bits in the
    // text colour. White and black turn the mask into all ones and all zeros, which the raster
    // operation below needs to choose cleanly between brush and bitmap.
    SetBkColor(dc, RGB(255, 255, 255));
    const COLORREF oldText = SetTextColor(dc, RGB(0, 0, 0));
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    BitBlt(dc, 0, 0, bm.bmWidth, bm.bmHeight, maskDc, 0, 0, 0x00E20746);
    // The brush and the mask must be out of their DCs before they are deleted below.
    SelectObject(dc, oldBrush);
    SetTextColor(dc, oldText);
    SetBkColor(dc, oldBk);
    SelectObject(maskDc, oldMask);
  }
  if (brush) DeleteObject(brush);
  if (mask) DeleteObject(mask);
  if (maskDc) DeleteDC(maskDc);
}

// Where a DIB of bw x bh goes in a content rectangle of W x H (the static's scaling styles).
RECT DibTarget(UINT style, const RECT& content, int bw, int bh) {
  const int W = content.right - content.left, H = content.bottom - content.top;
  int w = bw, h = bh;
  // A 400 x 300 DIB in a 200 x 200 rectangle becomes 200 x 150, 25 pixels from the top.
  if ((style & QKSS_STRETCH) || ((style & QKSS_SHRINK) && (bw > W || bh > H))) {
    // Scaled to the width, never enlarged; from the top when it is as tall as the rectangle.
    w = bw < W ? bw : W;
    // 64-bit, since the product of two picture dimensions may not fit an int.
    h = (int)((long long)bh * w / bw);
    const int x = content.left + (w < W ? (W - w) / 2 : 0), y = content.top + (h < H ? (H - h) / 2 : 0);
    return RECT{x, y, x + w, y + h};
  }
  // For a DIB this style bit means scaling to fit, up to twice the size, with the proportions
  // kept. 100 x 50 in 180 x 200: the limits are 180 and 100, the height would ask for a width of
  // 200, so the width becomes 180 and the height 90. The added halves round to nearest.
  if (style & QKSS_NOPREFIX) {
    const int w2 = W < 2 * bw ? W : 2 * bw, h2 = H < 2 * bh ? H : 2 * bh;
    w = (h2 * bw + bh / 2) / bh;
    if (w > w2) {
      w = w2;
      h = (w * bh + bw / 2) / bw;
    } else {
      h = h2;
    }
  }
  // A DIB larger than the rectangle gets a position outside it, and the clipping in PaintContent
  // cuts it evenly on both sides.
  const int x = content.left + (W - w) / 2, y = content.top + (H - h) / 2;
  return RECT{x, y, x + w, y + h};
}

void PaintDib(StaticRecord* r, UINT style, HDC dc, const RECT& content) {
  // A negative height marks a DIB stored from the top row down; only its size counts here.
  const int bw = r->dib->biWidth, bh = r->dib->biHeight < 0 ? -r->dib->biHeight : r->dib->biHeight;
  // DibTarget divides by both numbers.
  if (bw <= 0 || bh <= 0) return;
  const RECT t = DibTarget(style, content, bw, bh);
  if (r->palette) DrawDibRealize(r->drawDib, dc, FALSE);
  // The null bits pointer means a packed DIB: the pixels follow the header and colour table in the
  // same block.
  DrawDibDraw(r->drawDib, dc, t.left, t.top, t.right - t.left, t.bottom - t.top, r->dib, nullptr, 0, 0, bw, bh,
              DDF_HALFTONE);
}

// The DIB message: the control keeps a copy of the packed DIB and its palette.
LRESULT SetDib(HWND hwnd, StaticRecord* r, BITMAPINFOHEADER* bih) {
  // The old picture goes before the new header is checked, so a null or refused header leaves the
  // control without bitmap and DIB.
  SetBitmap(r, nullptr);
  if (r->dib) {
    LocalFree(r->dib);
    r->dib = nullptr;
  }
  if (!r->drawDib)
    r->drawDib = DrawDibOpen();
  else
    DrawDibEnd(r->drawDib);
  if (!bih || bih->biSize < sizeof(BITMAPINFOHEADER) || bih->biWidth <= 0 || bih->biBitCount == 0 ||
      bih->biBitCount > 32 || bih->biClrUsed > 256)
    return 0;
  DWORD colours = bih->biClrUsed;
  // A count of 0 stands for the full table of the depth: 16 colours at 4 bits, 256 at 8.
  if (!colours && bih->biBitCount <= 8) colours = 1u << bih->biBitCount;
  // The completed fields are written into the caller's header, which must be writable, so that the
  // copy carries the final numbers.
  bih->biClrUsed = colours;
  const long long rows = bih->biHeight < 0 ? -(long long)bih->biHeight : bih->biHeight;
  // Rows are padded to 4 bytes: 10 pixels of 24 bits are 240 bits, which take 32 bytes.
  if (!bih->biSizeImage) bih->biSizeImage = (DWORD)((((long long)bih->biBitCount * bih->biWidth + 31) / 32 * 4) * rows);
  // Header, table and pixels must lie in one piece behind the pointer, as they are copied in one
  // go. An 8-bit DIB of 10 x 10 with a 40-byte header takes 40 + 1024 + 120 = 1184 bytes.
  const SIZE_T bytes = (SIZE_T)bih->biSize + 4 * (SIZE_T)colours + bih->biSizeImage;
  r->dib = static_cast<BITMAPINFOHEADER*>(LocalAlloc(LMEM_FIXED, bytes));
  if (!r->dib) return 0;
  std::memcpy(r->dib, bih, bytes);
  if (colours) {
    const size_t size = sizeof(LOGPALETTE) + colours * sizeof(PALETTEENTRY);
    LOGPALETTE* lp = static_cast<LOGPALETTE*>(LocalAlloc(LPTR, size));
    if (lp) {
      lp->palVersion = 0x300;
      lp->palNumEntries = (WORD)colours;
      // The colour table starts behind the header's own stated size, which may exceed the basic
      // struct. Its entries store blue first and the palette red first, so they are copied by
      // field.
      const RGBQUAD* table = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(r->dib) + r->dib->biSize);
      for (DWORD i = 0; i < colours; ++i)
        lp->palPalEntry[i] = PALETTEENTRY{table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue, PC_RESERVED};
      if (HPALETTE pal = CreatePalette(lp)) {
        // The old palette is deleted only once its successor exists.
        if (r->palette) DeleteObject(r->palette);
        r->palette = pal;
        DrawDibSetPalette(r->drawDib, pal);
      }
      LocalFree(lp);
    }
  }
  InvalidateRect(hwnd, nullptr, TRUE);
  return 1;
}

void PaintContent(HWND hwnd, StaticRecord* r, HDC dc, const RECT& client) {
  const UINT style = Style(hwnd);
  const UINT type = style & QKSS_TYPEMASK;
  // 1. Background.
  if (style & QKSS_UICOLORS) {
    SetTextColor(dc, QkGetSysColor(18));
    SetBkColor(dc, QkGetSysColor(6));
    // Without text, the opaque option simply fills the rectangle with the background colour.
    ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &client, nullptr, 0, nullptr);
  } else {
    // The parent may also set text colours in this DC, and they hold for the text below. The brush
    // it returns stays the parent's and is not deleted here.
    HBRUSH brush = (HBRUSH)SendMessageW(GetParent(hwnd), WM_CTLCOLORSTATIC, (WPARAM)dc, (LPARAM)hwnd);
    if (!brush) brush = GetSysColorBrush(COLOR_BTNFACE);
    FillRect(dc, &client, brush);
  }
  RECT content = client;
  // 2. Frames.
  if (type >= 4 && type <= 9) {
    HBRUSH frame = CreateSolidBrush(Colour(hwnd, 6));
    // Under 3 pixels there is no inside left between the frame lines, so the whole area takes the
    // frame colour and no content is drawn.
    if (client.right - client.left >= 3 && client.bottom - client.top >= 3) {
      FrameRect(dc, &client, frame);
      InflateRect(&content, -1, -1);
    } else {
      FillRect(dc, &client, frame);
      SetRectEmpty(&content);
    }
    DeleteObject(frame);
  }
  if (IsRectEmpty(&content)) return;
  // Brackets the clipping, font, colours and modes set below; the RestoreDC further down undoes
  // them all at once.
  const int saved = SaveDC(dc);
  IntersectClipRect(dc, content.left, content.top, content.right, content.bottom);
  const int w = content.right - content.left, h = content.bottom - content.top;
  if (r->dib) {
    PaintDib(r, style, dc, content);
  } else if (r->bitmap) {
    // 3. A bitmap: its background recoloured to the button face (unless kept), placed at its own
    // size or stretched, dithered when the control is disabled.
    BITMAP bm = {};
    GetObjectW(r->bitmap, sizeof bm, &bm);
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ oldBitmap = SelectObject(mem, r->bitmap);
    // Changes the pixels of the control's own bitmap. A later paint finds the corner already in
    // that colour and leaves it alone, while a new button face colour recolours it again.
    if (!(style & QKSS_ELLIPSIS)) TranslateBackground(mem, bm, Colour(hwnd, COLOR_BTNFACE));
    const bool stretch = (style & QKSS_STRETCH) || ((style & QKSS_SHRINK) && (bm.bmWidth > w || bm.bmHeight > h));
    RECT dst = stretch ? content
                       : RECT{content.left + (w - bm.bmWidth) / 2, content.top + (h - bm.bmHeight) / 2,
                              content.left + (w - bm.bmWidth) / 2 + bm.bmWidth,
                              content.top + (h - bm.bmHeight) / 2 + bm.bmHeight};
    DWORD rop = SRCCOPY;
    HGDIOBJ oldBrush = nullptr;
    // The operation ANDs the destination with brush OR bitmap. Where the checkerboard is white the
    // background stays, and on the other pixels the bitmap is combined with it. A monochrome brush
    // takes its two colours from the DC, so they are set to white and black first.
    if (!IsWindowEnabled(hwnd) && g_ditherBrush) {
      SetBkColor(dc, RGB(255, 255, 255));
      SetTextColor(dc, RGB(0, 0, 0));
      oldBrush = SelectObject(dc, g_ditherBrush);
      rop = 0x00A803A9;
    }
    // Shrinking drops pixel rows and columns; for monochrome pictures the black pixels are kept,
    // so thin lines survive.
    SetStretchBltMode(dc, (bm.bmPlanes == 1 && bm.bmBitsPixel == 1) ? BLACKONWHITE : COLORONCOLOR);
    StretchBlt(dc, dst.left, dst.top, dst.right - dst.left, dst.bottom - dst.top, mem, 0, 0, bm.bmWidth, bm.bmHeight,
               rop);
    if (oldBrush) SelectObject(dc, oldBrush);
    SelectObject(mem, oldBitmap);
    DeleteDC(mem);
  } else {
    // 3. The text.
    if (r->font) SelectObject(dc, r->font);
    if (r->customColour)
      SetTextColor(dc, r->textColour);
    else if (style & QKSS_LINK)
      SetTextColor(dc, RGB(0, 0, 255));
    SetBkMode(dc, TRANSPARENT);
    // Text beyond 511 characters is not shown.
    WCHAR text[512];
    const int n = GetWindowTextW(hwnd, text, 512);
    RECT tr = content;
    tr.left += 2;
    tr.right -= 2;
    SIZE zero = {};
    GetTextExtentPoint32W(dc, u"0", 1, &zero);
    // With room for fewer than two lines the text is centred vertically: 20 pixels of height and a
    // line of 16 move the top down by 2.
    if (tr.bottom - tr.top < 2 * zero.cy) {
      tr.top += (tr.bottom - tr.top - zero.cy) / 2;
      tr.bottom = tr.top + zero.cy;
    }
    UINT format = DT_EXPANDTABS;
    switch (type) {
      case 1: format |= DT_CENTER | DT_WORDBREAK; break;
      case 2: format |= DT_RIGHT; break;
      case 12: break;
      case 31: format |= DT_SINGLELINE; break;
      default: format |= DT_WORDBREAK; break;
    }
    if (style & QKSS_NOPREFIX) format |= DT_NOPREFIX;
    if (style & QKSS_ELLIPSIS) format |= DT_END_ELLIPSIS;
    if (style & QKSS_LINK) {
      SIZE ext = {};
      // Measured as a single line, whatever wrapping the format asks for.
      GetTextExtentPoint32W(dc, text, n, &ext);
      r->link = RECT{tr.left, tr.top, tr.left + ext.cx, tr.top + ext.cy};
      if (GetFocus() == hwnd) {
        RECT focus = r->link;
        focus.bottom += 1;
        DrawFocusRect(dc, &focus);
      }
    }
    if (!IsWindowEnabled(hwnd)) {
      // A grey of 0 means that the display has no solid grey, and the text is then dimmed by
      // GrayStringW. Both ways put the text at the top left of its rectangle, without the
      // alignment in format.
      const COLORREF grey = Colour(hwnd, COLOR_GRAYTEXT);
      if (grey) {
        SetTextColor(dc, grey);
        TextOutW(dc, tr.left, tr.top, text, n);
      } else {
        GrayStringW(dc, (HBRUSH)GetStockObject(BLACK_BRUSH), nullptr, (LPARAM)text, n, tr.left, tr.top, 0, 0);
      }
    } else {
      DrawTextExW(dc, text, n, &tr, format, nullptr);
    }
  }
  RestoreDC(dc, saved);
  // 4. With the UI colours: a line of UI colour 1 along the top of the content.
  if (style & QKSS_UICOLORS) {
    const RECT line = {content.left, content.top, content.right, content.top + 1};
    FillRect(dc, &line, QkGetUIBrush(1));
  }
}

void Paint(HWND hwnd, StaticRecord* r) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (!dc) return;
  RECT client;
  GetClientRect(hwnd, &client);
  // With a DIB the control draws straight; otherwise through a memory bitmap, so that a label
  // being updated does not flicker.
  HDC mem = r->dib ? nullptr : CreateCompatibleDC(dc);
  HBITMAP bits = mem ? CreateCompatibleBitmap(dc, client.right, client.bottom) : nullptr;
  if (mem && bits) {
    HGDIOBJ old = SelectObject(mem, bits);
    // A new memory DC starts with the system font, so the window DC's font is carried over for
    // controls that were given none.
    SelectObject(mem, GetCurrentObject(dc, OBJ_FONT));
    PaintContent(hwnd, r, mem, client);
    BitBlt(dc, 0, 0, client.right, client.bottom, mem, 0, 0, SRCCOPY);
    // The bitmap must leave the DC before it is deleted.
    SelectObject(mem, old);
  } else {
    PaintContent(hwnd, r, dc, client);
  }
  if (bits) DeleteObject(bits);
  if (mem) DeleteDC(mem);
  EndPaint(hwnd, &ps);
}

LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CREATE) {
    StaticRecord* r = reinterpret_cast<StaticRecord*>(LocalAlloc(LPTR, sizeof(StaticRecord)));
    // Returning -1 makes the window creation fail.
    if (!r) return -1;
    r->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, kRecordIndex, (LONG_PTR)r);
    // Creation data from a dialog template: {u16 size 10, u16 kind 1, HBITMAP (unaligned)}.
    CREATESTRUCTW* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    const BYTE* data = cs ? static_cast<const BYTE*>(cs->lpCreateParams) : nullptr;
    if (data) {
      WORD size, kind;
      // These 4 bytes are read whenever creation data is given, so a creator must pass either null
      // or data that starts this way.
      std::memcpy(&size, data, 2);
      std::memcpy(&kind, data + 2, 2);
      if (size == 10 && kind == 1) {
        HBITMAP bitmap;
        std::memcpy(&bitmap, data + 4, sizeof bitmap);
        // From here the control owns the template's bitmap and deletes it with the window.
        r->bitmap = bitmap;
        BITMAP bm = {};
        // The window takes the bitmap's size, and the creation struct is updated to match.
        if (bitmap && GetObjectW(bitmap, sizeof bm, &bm) && (bm.bmWidth != cs->cx || bm.bmHeight != cs->cy)) {
          SetWindowPos(hwnd, nullptr, 0, 0, bm.bmWidth, bm.bmHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
          cs->cx = bm.bmWidth;
          cs->cy = bm.bmHeight;
        }
      }
    }
    return 0;
  }
  StaticRecord* r = Record(hwnd);
  if (!r) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      SetBitmap(r, nullptr);
      if (r->dib) LocalFree(r->dib);
      if (r->drawDib) {
        DrawDibEnd(r->drawDib);
        DrawDibClose(r->drawDib);
      }
      if (r->palette) DeleteObject(r->palette);
      if (r->fontOwned && r->font) DeleteObject(r->font);
      // Cleared before the record is freed, because more messages, such as WM_NCDESTROY, still
      // follow and must find null.
      SetWindowLongPtrW(hwnd, kRecordIndex, 0);
      LocalFree(r);
      return 0;
    case QKSTM_LOADBITMAP: {
      // Without a module in wp the bitmap comes from the window's own.
      HINSTANCE inst = wp ? (HINSTANCE)wp : (HINSTANCE)GetWindowLongPtrW(hwnd, GWLP_HINSTANCE);
      SetBitmap(r, LoadBitmapW(inst, (LPCWSTR)lp));
      InvalidateRect(hwnd, nullptr, TRUE);
      return r->bitmap ? 1 : 0;
    }
    case QKSTM_SETBITMAP:
      // The control owns the bitmap from now on, so the sender must not delete it.
      SetBitmap(r, (HBITMAP)lp);
      InvalidateRect(hwnd, nullptr, TRUE);
      return lp ? 1 : 0;
    case QKSTM_SETDIB: return SetDib(hwnd, r, reinterpret_cast<BITMAPINFOHEADER*>(lp));
    case QKSTM_SETTEXTCOLOR:
      // No repaint is asked for: the colour shows with the next one.
      r->customColour = wp ? TRUE : FALSE;
      r->textColour = (COLORREF)lp;
      return 1;
    case WM_SETTEXT: {
      // The bitmap goes with any new text, so text without a leading # replaces a picture. A DIB
      // stays and is still painted in place of the text.
      SetBitmap(r, nullptr);
      LoadBitmapFromText(hwnd, r, (LPCWSTR)lp);
      const LRESULT result = DefWindowProcW(hwnd, msg, wp, lp);
      InvalidateRect(hwnd, nullptr, TRUE);
      return result;
    }
    case WM_SETFONT: {
      HFONT font = (HFONT)wp;
      HFONT old = r->font;
      const BOOL oldOwned = r->fontOwned;
      r->fontOwned = FALSE;
      r->font = font;
      // A link gets an underlined copy, which the control owns. If the copy can't be made, the
      // sender's font is used as it is.
      if (IsLink(hwnd) && font) {
        LOGFONTW lf = {};
        if (GetObjectW(font, sizeof lf, &lf)) {
          lf.lfUnderline = TRUE;
          if (HFONT underlined = CreateFontIndirectW(&lf)) {
            r->font = underlined;
            r->fontOwned = TRUE;
          }
        }
      }
      // The old copy is deleted only after the new one is made, since wp may be the very handle
      // that WM_GETFONT gave out.
      if (oldOwned && old) DeleteObject(old);
      if (LOWORD(lp)) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case WM_GETFONT: return (LRESULT)r->font;
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, FALSE); return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      if (!IsLink(hwnd)) break;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    // Nothing is erased here because PaintContent fills the whole client area itself; erasing
    // first would flicker.
    case WM_ERASEBKGND: return 0;
    case WM_PAINT: Paint(hwnd, r); return 0;
    // Without this style the mouse input goes on to the window below.
    case WM_NCHITTEST: return (Style(hwnd) & QKSS_MOUSEINPUT) ? HTCLIENT : HTTRANSPARENT;
    case WM_SETCURSOR: {
      if (!IsLink(hwnd)) break;
      POINT pt;
      GetCursorPos(&pt);
      ScreenToClient(hwnd, &pt);
      SetCursor(LoadCursorW(nullptr, PtInRect(&r->link, pt) ? IDC_HAND : IDC_ARROW));
      return 1;
    }
    case WM_MOUSEMOVE:
      // Windows sends no WM_SETCURSOR during a capture, so the cursor is kept up to date here.
      if (IsLink(hwnd) && GetCapture() == hwnd) SetCursor(LoadCursorW(nullptr, InLink(r, lp) ? IDC_HAND : IDC_ARROW));
      return 0;
    case WM_LBUTTONDOWN:
      if (IsLink(hwnd) && InLink(r, lp)) SetCapture(hwnd);
      return 0;
    case WM_LBUTTONUP:
      if (IsLink(hwnd) && GetCapture() == hwnd) {
        // Released before the notification, so the parent's handler does not run under the
        // control's capture. A click counts only when both press and release hit the link.
        ReleaseCapture();
        if (InLink(r, lp)) NotifyLink(hwnd);
      }
      return 0;
    case WM_KEYDOWN:
      if (!IsLink(hwnd)) break;
      // The control asks for all keys below, so the dialog does not move the focus on Tab by
      // itself; a wParam of 1 goes to the previous control.
      if (wp == VK_TAB) {
        PostMessageW(GetParent(hwnd), WM_NEXTDLGCTL, (GetKeyState(VK_SHIFT) & 0x8000) ? 1 : 0, 0);
        return 0;
      }
      if (wp == VK_SPACE) {
        NotifyLink(hwnd);
        return 0;
      }
      break;
    case WM_GETDLGCODE:
      // Enter, and Escape outside a mouse capture, are left to the dialog, so its default and
      // cancel buttons keep working.
      if (IsLink(hwnd) && wp != VK_RETURN && !(wp == VK_ESCAPE && GetCapture() != hwnd))
        return DLGC_STATIC | DLGC_WANTALLKEYS;
      return DLGC_STATIC;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The control classes of the library, in registration order. The classes not built into the kernel
// yet join this table, in their places, with their Initialize functions.
// Entries without functions belong to the editors, a folder above this one: the library's load
// hands their functions over (qk::SetControlClassFunctions) before it registers the classes.
struct ControlClass {
  // The name without prefix; the functions get the full one.
  LPCWSTR name;
  BOOL (*initialize)(HINSTANCE, LPCWSTR);
  BOOL (*terminate)(HINSTANCE, LPCWSTR);
};
// Not const, because SetControlClassFunctions fills entries at run time. The lambdas adapt
// functions that also need the language handle.
ControlClass kClasses[] = {
    {u"QkKrn_Fader_Class", FaderInitialize, FaderTerminate},
    {u"QkKrn_Trackbar_Class", TrackbarInitialize, TrackbarTerminate},
    {u"QkKrn_Knob_Class", KnobInitialize, KnobTerminate},
    {u"QkKrn_Spinner_Class", SpinnerInitialize, SpinnerTerminate},
    {u"QkKrn_Pan_Class", PanInitialize, PanTerminate},
    {u"QkKrn_ScrollBar_Class", ScrollBarInitialize, ScrollBarTerminate},
    {u"QkKrn_Envelope_Class", nullptr, nullptr},
    {u"QkKrn_EnvelopeCurve_Class", nullptr, nullptr},
    {u"QkKrn_TabControl_Class", nullptr, nullptr},
    {u"QkKrn_Meter_Class", [](HINSTANCE i, LPCWSTR n) { return MeterInitialize(i, qk::KernelLang(), n); },
     MeterTerminate},
    {u"QkKrn_MeterEx_Class", [](HINSTANCE i, LPCWSTR n) { return MeterExInitialize(i, qk::KernelLang(), n); },
     MeterExTerminate},
    {u"QkKrn_DoneBar_Class", DoneBarInitialize, DoneBarTerminate},
    {u"QkKrn_Static_Class", StaticInitialize, StaticTerminate},
    {u"QkKrn_Plexiglas_Class", PlexiglasInitialize, PlexiglasTerminate},
    {u"QkKrn_Spread_Class", nullptr, nullptr},
    {u"QkKrn_ColorPick_Class", nullptr, nullptr},
    {u"QkKrn_Placement_Class", PlacementInitialize, PlacementTerminate},
};

// The class name with the prefix in front, cut at 259 characters.
void ClassName(WCHAR (&buffer)[260], LPCWSTR prefix, LPCWSTR name) {
  // A null prefix adds nothing. Stopping at 259 leaves room for the closing zero.
  size_t n = 0;
  for (LPCWSTR part : {prefix, name})
    for (LPCWSTR p = part; p && *p && n < 259; ++p) buffer[n++] = *p;
  buffer[n] = 0;
}

}  // namespace

QK_API BOOL StaticInitialize(HINSTANCE instance, LPCWSTR className) {
  if (!g_ditherBrush) {
    // Alternating bits, shifted by one in each row. The rows are WORDs because CreateBitmap
    // expects them padded to 16 bits.
    static const WORD kRows[8] = {0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA};
    HBITMAP pattern = CreateBitmap(8, 8, 1, 1, kRows);
    if (pattern) {
      g_ditherBrush = CreatePatternBrush(pattern);
      // The brush keeps its own copy of the pattern.
      DeleteObject(pattern);
    }
  }
  WNDCLASSW wc = {};
  // Size changes repaint the whole control, since centred content moves with them.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = StaticProc;
  wc.cbWndExtra = 12;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
  wc.lpszClassName = className;
  return RegisterClassW(&wc) != 0;
}

QK_API BOOL StaticTerminate(HINSTANCE instance, LPCWSTR className) {
  if (g_ditherBrush) {
    DeleteObject(g_ditherBrush);
    // Set to null so that a later StaticInitialize makes the brush anew.
    g_ditherBrush = nullptr;
  }
  return UnregisterClassW(className, instance);
}

// The Plexiglas pane: a clear window over other windows that takes their mouse input, shows the
// busy cursor and turns Escape into a cancel command for its parent. Its record: the window, then
// the creation style and extended style.
namespace {
struct PlexiglasRecord {
  HWND hwnd;
  DWORD style;
  DWORD exStyle;
};
static_assert(sizeof(PlexiglasRecord) == 16);

LRESULT CALLBACK PlexiglasProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE: {
      auto* r = static_cast<PlexiglasRecord*>(LocalAlloc(LPTR, sizeof(PlexiglasRecord)));
      if (!r) return -1;
      const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
      r->hwnd = hwnd;
      r->style = cs ? (DWORD)cs->style : 0;
      r->exStyle = cs ? cs->dwExStyle : 0;
      SetWindowLongPtrW(hwnd, 0, (LONG_PTR)r);
      return 0;
    }
    case WM_DESTROY:
      // Takes the pointer out and clears it in one step; it is null when WM_CREATE failed to
      // allocate.
      if (HLOCAL r = (HLOCAL)SetWindowLongPtrW(hwnd, 0, 0)) LocalFree(r);
      break;
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE) SendMessageW(GetParent(hwnd), WM_COMMAND, IDCANCEL, 0);
      break;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}
}  // namespace

QK_API BOOL PlexiglasInitialize(HINSTANCE instance, LPCWSTR className) {
  WNDCLASSW wc = {};
  wc.style = CS_GLOBALCLASS;
  wc.lpfnWndProc = PlexiglasProc;
  wc.cbWndExtra = 8;
  wc.hInstance = instance;
  wc.hCursor = QkGetUICursor(32650);
  // The null brush paints nothing on erase, so the windows below stay visible.
  wc.hbrBackground = (HBRUSH)GetStockObject(NULL_BRUSH);
  wc.lpszClassName = className;
  return RegisterClassW(&wc) != 0;
}

QK_API BOOL PlexiglasTerminate(HINSTANCE instance, LPCWSTR className) {
  return UnregisterClassW(className, instance);
}

QK_API BOOL QkControls_Initialize(HINSTANCE instance, UINT themeOptions, LPCWSTR classPrefix) {
  const INITCOMMONCONTROLSEX icc = {sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES};
  if (!InitCommonControlsEx(&icc)) return FALSE;
  XPTheme_Default(themeOptions);
  for (const ControlClass& c : kClasses) {
    if (!c.initialize) continue;
    WCHAR name[260];
    ClassName(name, classPrefix, c.name);
    // The result is not looked at: one class that fails to register does not stop the others, and
    // the function still returns TRUE.
    c.initialize(instance, name);
  }
  return TRUE;
}

QK_API BOOL QkControls_Terminate(HINSTANCE instance, LPCWSTR classPrefix) {
  for (const ControlClass& c : kClasses) {
    if (!c.terminate) continue;
    WCHAR name[260];
    ClassName(name, classPrefix, c.name);
    c.terminate(instance, name);
  }
  // The wheel has no entry in the table and is ended separately.
  QkWheel_Terminate(instance);
  return TRUE;
}

namespace {
// Null marks a free slot.
void (*g_colourRebuilds[8])() = {};
}  // namespace

namespace qk {
// The name is compared without prefix and with case. Call it before QkControls_Initialize, which
// reads the table just once.
BOOL SetControlClassFunctions(LPCWSTR name, BOOL (*initialize)(HINSTANCE, LPCWSTR),
                              BOOL (*terminate)(HINSTANCE, LPCWSTR)) {
  for (ControlClass& c : kClasses)
    if (name && lstrcmpW(c.name, name) == 0) {
      c.initialize = initialize;
      c.terminate = terminate;
      return TRUE;
    }
  return FALSE;
}

BOOL AddControlColourRebuild(void (*rebuild)()) {
  if (!rebuild) return FALSE;
  // A full pass for duplicates comes first, because a freed slot may lie before the one that
  // already holds the function. FALSE means that all eight slots are taken by others.
  for (auto& slot : g_colourRebuilds)
    if (slot == rebuild) return TRUE;
  for (auto& slot : g_colourRebuilds)
    if (!slot) {
      slot = rebuild;
      return TRUE;
    }
  return FALSE;
}
void RemoveControlColourRebuild(void (*rebuild)()) {
  // Leaves a gap that the next added function fills, so the calling order need not be the order of
  // adding.
  for (auto& slot : g_colourRebuilds)
    if (slot == rebuild) slot = nullptr;
}
}  // namespace qk

QK_API void QkControls_UserPrefChanges(HWND, int code) {
  // Other preference changes are ignored.
  if (code != WM_SYSCOLORCHANGE) return;
  for (auto rebuild : g_colourRebuilds)
    if (rebuild) rebuild();
}
