/*
 * Implements a progress bar window class that keeps its state in a heap record hung on the window.
 * Messages change the record and invalidate the window; painting asks the parent first through a
 * custom-draw notification, then hands the record's values to QkDoneBar_Draw, which needs no
 * window and works on a bare device context. The bar shows either a position within a range or a
 * marquee block that a timer moves. DoneBarInitialize has to register the class before a bar can
 * be created.
 */
#include "ui/controls/qkdonebar.h"

#include "base/qkresource.h"
#include "ui/toolkit/qkuidraw.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace {

// Allocated zeroed in DoneBarCreate, freed on WM_DESTROY; the window's user data holds the only
// lasting pointer to it.
struct DoneBarRecord {
  HWND hwnd;
  UINT id;
  BOOL bold;  // visual styles were on at creation: fonts given later are used in a bold copy
  HFONT font;
  // TRUE only while font is the bold copy made in DoneBarSetFont; a font handed in by a caller is
  // not deleted here.
  BOOL fontOwned;
  BOOL alwaysPercent;
  BOOL classic;
  // At least 1, so it can serve as a divisor.
  int range;
  // Not below 0 but may exceed range, as QKDBM_SETPOS sets no upper limit; drawing clamps it.
  int position;
  UINT mode;
};

// Null for messages that arrive before WM_CREATE and after WM_DESTROY; DoneBarProc passes those to
// the default procedure.
DoneBarRecord* DoneBarOf(HWND hwnd) {
  return reinterpret_cast<DoneBarRecord*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// "<n> %" after the first n characters of buf (room for 260).
int DoneBarAppendPercent(WCHAR* buf, int n, int percent) {
  WCHAR digits[12];
  int k = 0;
  // Negating in unsigned arithmetic gives the lowest int a valid magnitude too. Digits come out
  // last first, so 47 is stored as 7, 4 and copied backwards.
  unsigned v = percent < 0 ? 0u - (unsigned)percent : (unsigned)percent;
  do {
    digits[k++] = (WCHAR)(u'0' + v % 10);
    v /= 10;
  } while (v);
  if (percent < 0) buf[n++] = u'-';
  while (k) buf[n++] = digits[--k];
  buf[n++] = u' ';
  buf[n++] = u'%';
  return n;
}

// UpdateWindow paints before the message returns, so progress shows even while the calling thread
// is busy and not pumping messages. With redraw 0 nothing is invalidated, and several values can
// be set before one repaint.
void DoneBarRedraw(HWND hwnd, WPARAM redraw) {
  if (!redraw) return;
  InvalidateRect(hwnd, nullptr, FALSE);
  UpdateWindow(hwnd);
}

bool DoneBarThemed(const DoneBarRecord* r) {
  const tXPTHEME* xp = XPTheme_GetDefault();
  return !r->classic && xp && xp->active && xp->hTheme[QKXPTHEME_PROGRESS];
}

void DoneBarPaint(HWND hwnd, DoneBarRecord* r) {
  PAINTSTRUCT ps;
  HDC windowDc = BeginPaint(hwnd, &ps);
  if (!windowDc) return;
  RECT client;
  GetClientRect(hwnd, &client);
  HDC mem = CreateCompatibleDC(windowDc);
  HBITMAP bits = mem ? CreateCompatibleBitmap(windowDc, client.right, client.bottom) : nullptr;
  // Without a memory bitmap the bar is drawn straight into the window instead of failing.
  HDC dc = windowDc;
  HGDIOBJ oldBits = nullptr;
  if (mem && bits) {
    dc = mem;
    oldBits = SelectObject(mem, bits);
  }
  QKDONEBARCUSTOMDRAW cd = {};
  cd.nmcd.hdr.hwndFrom = hwnd;
  cd.nmcd.hdr.idFrom = r->id;
  cd.nmcd.hdr.code = NM_CUSTOMDRAW;
  cd.nmcd.dwDrawStage = CDDS_PREERASE;
  cd.nmcd.hdc = dc;
  cd.nmcd.rc = client;
  cd.flags = (r->alwaysPercent ? 0x1u : 0u) | (r->classic ? 0x2u : 0u);
  cd.range = r->range;
  cd.position = r->position;
  cd.client = client;
  cd.mode = r->mode;
  // The parent may paint into cd.nmcd.hdc, which is normally the off-screen bitmap, and answer
  // CDRF_SKIPDEFAULT to replace the default drawing.
  const LRESULT answer = SendMessageW(GetParent(hwnd), WM_NOTIFY, 0, (LPARAM)&cd);
  // A parent that destroyed the bar meanwhile freed its record: nothing of it is drawn then.
  if (answer != CDRF_SKIPDEFAULT && IsWindow(hwnd) && DoneBarOf(hwnd) == r) {
    const bool themed = DoneBarThemed(r);
    HGDIOBJ oldFont = r->font ? SelectObject(dc, r->font) : nullptr;
    const tXPTHEME* xp = XPTheme_GetDefault();
    if (themed && xp->IsThemeBackgroundPartiallyTransparent &&
        xp->IsThemeBackgroundPartiallyTransparent(xp->hTheme[QKXPTHEME_PROGRESS], 1, 0) &&
        xp->DrawThemeParentBackground)
      xp->DrawThemeParentBackground(hwnd, dc, &client);
    WCHAR text[261];
    GetWindowTextW(hwnd, text, 261);
    RECT rc = client;
    QkDoneBar_Draw(dc, &rc, r->mode, r->range, r->position, text, r->alwaysPercent, !IsWindowEnabled(hwnd), themed,
                   r->classic);
    if (oldFont) SelectObject(dc, oldFont);
  }
  // What the parent drew in place of the bar reaches the window too.
  if (dc == mem) BitBlt(windowDc, 0, 0, client.right, client.bottom, mem, 0, 0, SRCCOPY);
  // The bitmap has to be out of the memory context before DeleteObject can free it.
  if (oldBits) SelectObject(mem, oldBits);
  if (bits) DeleteObject(bits);
  if (mem) DeleteDC(mem);
  EndPaint(hwnd, &ps);
}

// Frees the previous bold copy, then takes the new font. On a bar created with visual styles a
// font of weight 400 is replaced by an owned copy of weight 700; one already at 700 or above, or
// one whose copy cannot be made, is used as given.
void DoneBarSetFont(DoneBarRecord* r, HFONT font) {
  if (r->fontOwned && r->font) DeleteObject(r->font);
  r->font = font;
  r->fontOwned = FALSE;
  LOGFONTW lf = {};
  if (r->bold && font && GetObjectW(font, sizeof lf, &lf) && lf.lfWeight < FW_BOLD) {
    lf.lfWeight = FW_BOLD;
    if (HFONT bold = CreateFontIndirectW(&lf)) {
      r->font = bold;
      r->fontOwned = TRUE;
    }
  }
}

LRESULT DoneBarCreate(HWND hwnd, const CREATESTRUCTW* cs) {
  auto* r = static_cast<DoneBarRecord*>(LocalAlloc(LPTR, sizeof(DoneBarRecord)));
  // Returning -1 from WM_CREATE makes the window's creation fail.
  if (!r) return -1;
  r->hwnd = hwnd;
  r->id = (UINT)(UINT_PTR)cs->hMenu;
  r->alwaysPercent = (cs->style & QKDBS_ALWAYSPERCENT) ? TRUE : FALSE;
  r->classic = (cs->style & QKDBS_CLASSIC) ? TRUE : FALSE;
  r->mode = QKDB_PROGRESS;
  r->range = 100;
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, (LONG_PTR)r);
  SetWindowTextW(hwnd, cs->lpszName);
  if (!XPTheme_GetDefault()) XPTheme_Initialize(qk::XPThemeDefaultRecord(), hwnd, 1);
  const tXPTHEME* xp = XPTheme_GetDefault();
  if (xp && xp->active) {
    r->font = QkGetUIFont(104);
    r->bold = TRUE;
  }
  // The theme record's state may lag behind the system's. The message is posted, not sent, so it
  // is handled only after creation has finished.
  if (xp && xp->options && xp->IsThemeActive && (xp->IsThemeActive() != 0) != (xp->active != 0))
    PostMessageW(hwnd, WM_THEMECHANGED, 0, 0);
  return 0;
}

LRESULT CALLBACK DoneBarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CREATE) return DoneBarCreate(hwnd, reinterpret_cast<const CREATESTRUCTW*>(lp));
  DoneBarRecord* r = DoneBarOf(hwnd);
  if (!r) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      if (r->mode == QKDB_MARQUEE) KillTimer(hwnd, QKDB_TIMER_ID);
      if (r->fontOwned && r->font) DeleteObject(r->font);
      // Cleared before the record is freed, so that messages still to come find no record.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      LocalFree(r);
      break;
    // Only marks the bar for painting; the default procedure called below stores the new text
    // before the paint comes.
    case WM_SETTEXT: InvalidateRect(hwnd, nullptr, TRUE); break;
    case WM_PAINT: DoneBarPaint(hwnd, r); return 0;
    // The background is not erased separately, which avoids flicker, since painting copies a
    // complete picture over the client area.
    case WM_ERASEBKGND: return 0;
    case WM_SETFONT: DoneBarSetFont(r, (HFONT)wp); break;
    case WM_GETFONT: return (LRESULT)r->font;
    // Mouse input passes to the window underneath, as with a static label.
    case WM_NCHITTEST: return HTTRANSPARENT;
    case WM_GETDLGCODE: return DLGC_STATIC;
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE) SendMessageW(GetParent(hwnd), WM_COMMAND, wp, 0);
      break;
    case WM_TIMER:
      if (wp != QKDB_TIMER_ID) break;
      // With range 100 the position runs 0 to 100 and then starts again at 0, a cycle of 101
      // ticks.
      r->position = r->position + 1 > r->range ? 0 : r->position + 1;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 1;
    case WM_THEMECHANGED: XPTheme_Handle_WM_THEMECHANGED(nullptr, hwnd); break;
    case QKDBM_GETPOS: return r->position;
    case QKDBM_GETRANGE: return r->range;
    case QKDBM_SETPOS:
      // In marquee mode the timer owns position and range, so outside changes are refused and the
      // current value is returned.
      if (r->mode != QKDB_PROGRESS) return r->position;
      r->position = (int)lp < 0 ? 0 : (int)lp;
      DoneBarRedraw(hwnd, wp);
      return r->position;
    case QKDBM_SETRANGE:
      if (r->mode != QKDB_PROGRESS) return r->range;
      r->range = (int)lp < 1 ? 1 : (int)lp;
      DoneBarRedraw(hwnd, wp);
      return r->range;
    case QKDBM_SETSTYLE:
      r->mode = (UINT)lp;
      if (r->mode == QKDB_MARQUEE) {
        r->range = 100;
        r->position = 0;
        // Setting the style again while the marquee runs replaces the timer of the same ID, so
        // only the interval changes and the block restarts.
        SetTimer(hwnd, QKDB_TIMER_ID, (UINT)wp, nullptr);
      } else {
        KillTimer(hwnd, QKDB_TIMER_ID);
      }
      return 1;
    case QKDBM_GETSTYLE: return r->mode;
    case QKDBM_SETCLASSIC: {
      const BOOL classic = lp ? TRUE : FALSE;
      if (classic != r->classic) {
        r->classic = classic;
        DoneBarRedraw(hwnd, wp);
      }
      return 1;
    }
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

QK_API BOOL DoneBarInitialize(HINSTANCE instance, LPCWSTR className) {
  WNDCLASSW wc = {};
  // The fill and the centred text depend on the whole size, so any resize has to repaint the
  // entire bar.
  wc.style = CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = DoneBarProc;
  wc.hInstance = instance;
  wc.hCursor = QkLoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
  wc.lpszClassName = className;
  return RegisterClassW(&wc) != 0;
}

// Windows refuses to unregister a class while windows of it still exist, so the bars must be
// destroyed first.
QK_API BOOL DoneBarTerminate(HINSTANCE instance, LPCWSTR className) { return UnregisterClassW(className, instance); }

// The interval is in milliseconds and matters only for the marquee; 0 selects 100.
QK_API LRESULT QkDoneBar_SetStyle(HWND bar, int mode, UINT interval) {
  return SendMessageW(bar, QKDBM_SETSTYLE, interval ? interval : 100, mode);
}

QK_API int QkDoneBar_GetStyle(HWND bar) { return (int)SendMessageW(bar, QKDBM_GETSTYLE, 0, 0); }

// Draws with the font already selected in dc and puts back the background mode and both colours
// before returning. FALSE only when dc or rect is missing.
QK_API BOOL QkDoneBar_Draw(HDC dc, RECT* rect, UINT mode, int range, int position, LPCWSTR text, BOOL alwaysPercent,
                           BOOL disabled, BOOL themed, BOOL classic) {
  if (!dc || !rect) return FALSE;
  const tXPTHEME* xp = XPTheme_GetDefault();
  const bool styled = themed && !classic && xp && xp->active && xp->hTheme[QKXPTHEME_PROGRESS] &&
                      xp->DrawThemeBackground && xp->GetThemeMetric && xp->GetThemeBackgroundContentRect;
  if (!styled) QkDrawEdge(dc, rect, EDGE_SUNKEN, classic ? 0x1000200Fu : 0x200Fu);
  auto colour = [classic](int index) { return classic ? QkGetSysColor(index) : GetSysColor(index); };
  const COLORREF window = colour(COLOR_WINDOW), windowText = colour(COLOR_WINDOWTEXT);
  const COLORREF grey = colour(COLOR_GRAYTEXT), high = colour(COLOR_HIGHLIGHT), highText = colour(COLOR_HIGHLIGHTTEXT);

  // The fill, in 64 bits so that wide bars on long ranges do not overflow.
  const int r = range < 1 ? 1 : range;
  int p = position < r ? position : r;
  if (p < 0) p = 0;
  const int width = rect->right - rect->left, height = rect->bottom - rect->top;
  // Width 200, range 300 and position 100 give 200 * 100 / 300 = 66 pixels of fill. A full bar
  // takes the right edge directly.
  const int fillEnd = p < r ? rect->left + (int)((long long)width * p / r) : rect->right;
  const RECT filled = {rect->left, rect->top, fillEnd < rect->right ? fillEnd : rect->right, rect->bottom};
  const RECT empty = {fillEnd > rect->left ? fillEnd : rect->left, rect->top, rect->right, rect->bottom};

  // The text, the percentage after it.
  WCHAR buf[260];
  int n = 0;
  // Stopping at 244 characters leaves room for a sign, ten digits, the blank, the percent sign and
  // the closing zero: 258 of 260.
  while (text && n < 244 && text[n]) {
    buf[n] = text[n];
    ++n;
  }
  // Fractions are cut off, so 199 of 200 reads 99 % and 100 % appears only when the range is
  // reached. Calculating in double keeps p * 100 from overflowing.
  if (mode == QKDB_PROGRESS && (n == 0 || alwaysPercent)) n = DoneBarAppendPercent(buf, n, (int)(p * 100.0 / r));
  buf[n] = 0;
  SIZE ext = {};
  GetTextExtentPoint32W(dc, buf, n, &ext);
  // The added 1 rounds an odd remainder up: width 200 and text 45 wide give 156 / 2 = 78.
  int x = rect->left + (width - ext.cx + 1) / 2;
  if (x < 3) x = 3;
  const int y = rect->top + (height - ext.cy + 1) / 2;

  const int oldMode = GetBkMode(dc);
  const COLORREF oldText = GetTextColor(dc), oldBk = GetBkColor(dc);
  if (styled) {
    HTHEME theme = xp->hTheme[QKXPTHEME_PROGRESS];
    int chunk = 0, space = 0;
    xp->GetThemeMetric(theme, dc, 1, 0, TMT_PROGRESSCHUNKSIZE, &chunk);
    xp->GetThemeMetric(theme, dc, 1, 0, TMT_PROGRESSSPACESIZE, &space);
    if (chunk < 1) chunk = 1;  // a theme without the metric must not stall the loop below
    if (space < 0) space = 0;
    xp->DrawThemeBackground(theme, dc, 1, 0, rect, nullptr);
    RECT content = *rect;
    if (FAILED(xp->GetThemeBackgroundContentRect(theme, dc, 1, 0, rect, &content))) content = *rect;
    RECT clip = content;
    clip.right -= space;
    if ((mode == QKDB_PROGRESS && p > 0) || mode == QKDB_MARQUEE) {
      int cx = content.left;
      if (mode == QKDB_MARQUEE) {
        const int end = content.right < fillEnd ? content.right : fillEnd;
        // The block is five chunks and the four gaps between them: chunk 6 and space 2 make 38
        // pixels, the width the unstyled marquee uses. Near the left edge it is cut short, so it
        // appears to slide in.
        const int start = end - 5 * chunk - 4 * space;
        cx = start > content.left ? start : content.left;
      }
      // The last chunk may reach past fillEnd, as chunks are drawn whole; only the clip rectangle
      // cuts them.
      for (; cx < fillEnd; cx += chunk + space) {
        const RECT c = {cx, content.top, cx + chunk, content.bottom};
        xp->DrawThemeBackground(theme, dc, 3, 0, &c, &clip);
      }
    }
    if (n > 0) {
      SetBkMode(dc, TRANSPARENT);
      RECT tr = *rect;
      tr.left += 2;
      tr.right -= 2;
      const UINT format = DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
      // The text is drawn four times in the window colour, one pixel off in each direction, and
      // then once on top, so it stays readable over both chunks and empty track.
      static const POINT kHalo[4] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
      SetTextColor(dc, window);
      for (const POINT& d : kHalo) {
        RECT t = tr;
        OffsetRect(&t, d.x, d.y);
        DrawTextW(dc, buf, n, &t, format);
      }
      SetTextColor(dc, disabled ? grey : windowText);
      DrawTextW(dc, buf, n, &tr, format);
    }
  } else if (mode == QKDB_PROGRESS || mode == QKDB_MARQUEE) {
    SetBkMode(dc, OPAQUE);
    // Each piece with the text clipped to it, so that the text changes colour where the fill ends.
    auto piece = [&](const RECT& pr, COLORREF background, COLORREF foreground) {
      if (pr.right <= pr.left) return;
      SetBkColor(dc, background);
      SetTextColor(dc, disabled ? grey : foreground);
      // ETO_OPAQUE fills the piece even when there is no text. The same x and y in each call make
      // the clipped parts join into one line.
      ExtTextOutW(dc, x, y, ETO_CLIPPED | ETO_OPAQUE, &pr, buf, (UINT)n, nullptr);
    };
    if (mode == QKDB_PROGRESS) {
      piece(filled, high, highText);
    } else {
      // With rect->left 0 and fillEnd 100 the block covers 62 to 100, with plain background on
      // both sides.
      const RECT block = {fillEnd - 38 > rect->left ? fillEnd - 38 : rect->left, rect->top, filled.right, rect->bottom};
      piece(RECT{rect->left, rect->top, block.left, rect->bottom}, window, windowText);
      piece(block, high, highText);
    }
    piece(empty, window, windowText);
  }
  SetBkMode(dc, oldMode);
  SetTextColor(dc, oldText);
  SetBkColor(dc, oldBk);
  return TRUE;
}
