// The explorer's lists and column headers in the kernel's UI colours: list colours and a flat
// border, and headers painted here with blended flat colours.
#include "base/qkpath.h"
#include "ui/explorer/qkexpwnd.h"
#include "ui/toolkit/qkuidraw.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

#define EXPPAINT_UIFONT 145
#define EXPPAINT_KERNELFLAG 0x10000000u

namespace {

// light serves the highlight lines and the upper band, dark the shadow lines and fill the lower
// band. The struct is rebuilt for each paint, so a changed UI colour shows at the next repaint.
struct PaintHeaderColors {
  COLORREF light, dark, fill;
};

PaintHeaderColors PaintHeaderColorsOf(_expwndstate* s) {
  COLORREF face = QkExpPaint_UIColor(s, COLOR_BTNFACE), shadow = QkExpPaint_UIColor(s, COLOR_BTNSHADOW);
  COLORREF highlight = QkExpPaint_UIColor(s, COLOR_BTNHIGHLIGHT), window = QkExpPaint_UIColor(s, COLOR_WINDOW);
  return {QkExpPaint_BlendColor(face, highlight, 104), QkExpPaint_BlendColor(face, shadow, 128),
          QkExpPaint_BlendColor(face, window, 128)};
}

// Leaves colour as the DC's background colour, because the solid fill takes its colour from there.
// Callers save the old background colour and put it back when they are done.
void PaintColumn(HDC dc, COLORREF colour, int x, int top, int width, int height) {
  SetBkColor(dc, colour);
  QkDraw_FillSolidRect(dc, x, top, width, height);
}

// Draws only the separators and texts. The bands behind them come from PaintHeaderBackground,
// through the WM_ERASEBKGND that BeginPaint sends when the background needs erasing.
void PaintHeader(_expwndstate* s, HWND header) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(header, &ps);
  if (!dc) return;
  RECT rc;
  GetClientRect(header, &rc);
  // The separators stop two pixels short of the bottom, where the background has its dark and
  // light closing lines.
  int h = rc.bottom - rc.top - 2;
  int count = int(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
  PaintHeaderColors c = PaintHeaderColorsOf(s);
  COLORREF oldBk = SetBkColor(dc, c.fill);
  COLORREF oldText = SetTextColor(dc, QkExpPaint_UIColor(s, COLOR_BTNTEXT));
  HGDIOBJ oldFont = SelectObject(dc, QkGetUIFont(EXPPAINT_UIFONT));
  int oldMode = SetBkMode(dc, TRANSPARENT);
  UINT oldAlign = GetTextAlign(dc);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  int v = (rc.bottom - tm.tmHeight - rc.top) / 2;
  int x = rc.left;
  for (int i = 0; i < count; ++i) {
    WCHAR text[260] = {};
    HDITEMW item{};
    item.mask = HDI_WIDTH | HDI_TEXT | HDI_FORMAT;
    item.pszText = text;
    item.cchTextMax = 260;
    if (!SendMessageW(header, HDM_GETITEMW, WPARAM(i), reinterpret_cast<LPARAM>(&item))) continue;
    // A column of zero width is hidden; without this test its separators would be drawn over its
    // neighbour.
    if (item.cxy == 0) continue;
    int right = x + item.cxy;
    // A groove is a dark line with a light one to its right, which belongs to the next column.
    // With x 100 and a width of 80, the lines fall at 100 (light), 178 (light) and 179 (dark), and
    // the next column puts its light one at 180.
    if (i > 0) PaintColumn(dc, c.light, x, rc.top, 1, h);
    PaintColumn(dc, c.light, right - 2, rc.top, 1, h);
    // No column follows to supply the light side, so the last one draws its whole right edge
    // itself, beyond its own width: dark at 179 and 180, light at 181 in the same example.
    if (i == count - 1) {
      PaintColumn(dc, c.dark, right - 1, rc.top, 2, h);
      PaintColumn(dc, c.light, right + 1, rc.top, 1, h);
    } else {
      PaintColumn(dc, c.dark, right - 1, rc.top, 1, h);
    }
    RECT tr{x + 5, rc.top, right - 5, rc.bottom};
    int width = tr.right - tr.left;
    if (width > 0 && text[0]) {
      // Fits the text to the column less 5 pixels on each side. The length is taken afresh for the
      // drawing, since this call may change the buffer.
      QkCalcStringEllipsis(dc, text, lstrlenW(text), width);
      int tx = tr.left;
      UINT align = TA_LEFT;
      switch (item.fmt & HDF_JUSTIFYMASK) {
        case HDF_RIGHT:
          align = TA_RIGHT;
          // With TA_RIGHT, tx is where the text ends, here the right edge of the clip rectangle.
          tx = right - 5;
          break;
        case HDF_CENTER:
          align = TA_CENTER;
          tx = x + 5 + item.cxy / 2;
          break;
      }
      SetTextAlign(dc, align);
      ExtTextOutW(dc, tx, tr.top + v, ETO_CLIPPED, &tr, text, UINT(lstrlenW(text)), nullptr);
    }
    x = right;
  }
  SetTextAlign(dc, oldAlign);
  SetBkMode(dc, oldMode);
  SelectObject(dc, oldFont);
  SetTextColor(dc, oldText);
  SetBkColor(dc, oldBk);
  EndPaint(header, &ps);
}

void PaintHeaderBackground(_expwndstate* s, HWND header, HDC dc) {
  RECT rc;
  GetClientRect(header, &rc);
  PaintHeaderColors c = PaintHeaderColorsOf(s);
  COLORREF oldBk = GetBkColor(dc);
  int width = rc.right - rc.left, height = rc.bottom - rc.top;
  auto row = [&](COLORREF colour, int y, int rows) {
    if (rows > 0) PaintColumn(dc, colour, rc.left, y, width, rows);
  };
  // With both bands in one colour a single fill is enough, and no closing lines are drawn.
  if (c.light == c.fill) {
    row(c.light, rc.top, height);
  } else {
    HGDIOBJ oldFont = SelectObject(dc, QkGetUIFont(EXPPAINT_UIFONT));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, oldFont);
    // The bands meet near the middle of the text's ascent. A height of 24, text height 16 and
    // ascent 13 give m = 4 + 6 = 10: rows 0 to 8 light, 9 and 10 blended, 11 to 23 fill, then 22
    // and 23 overdrawn by the closing lines. In a very low header, bands without rows are skipped.
    int m = (height - tm.tmHeight) / 2 + tm.tmAscent / 2;
    row(c.light, rc.top, m - 1);
    row(QkExpPaint_BlendColor(c.light, c.fill, 128), rc.top + m - 1, 1);
    row(QkExpPaint_BlendColor(c.light, c.fill, 64), rc.top + m, 1);
    row(c.fill, rc.top + m + 1, rc.bottom - (rc.top + m + 1));
    row(c.dark, rc.bottom - 2, 1);
    row(c.light, rc.bottom - 1, 1);
  }
  SetBkColor(dc, oldBk);
}

void PaintHook(_expwndstate* s, HWND header, UINT_PTR id) {
  tXPTHEME* theme = XPTheme_GetDefault();
  if (theme && theme->SetWindowTheme)
    theme->SetWindowTheme(header, u"", u"");
  else
    SetWindowTheme(header, u"", u"");
  // The state is kept as a raw pointer, so it must stay valid while the header is subclassed.
  // Hooking again with the same id only replaces that pointer.
  SetWindowSubclass(header, QkExpPaint_HeaderProc, id, reinterpret_cast<DWORD_PTR>(s));
}

}  // namespace

// Mixes each channel as b + (a - b) * weight / 255, rounded without a division: weight 255 gives
// a, 0 gives b. For 240 and 255 at 104, d is -1432 and the result 255 - 6 = 249. The shifts must
// round negative values down, as they do here.
QK_API COLORREF QkExpPaint_BlendColor(COLORREF a, COLORREF b, int weight) {
  COLORREF out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    int ca = int((a >> shift) & 0xFF), cb = int((b >> shift) & 0xFF);
    int d = (ca - cb) * weight + 128;
    int v = cb + ((d + (d >> 8)) >> 8);
    v = v < 0 ? 0 : (v > 255 ? 255 : v);
    out |= COLORREF(v) << shift;
  }
  return out;
}

// A null state is allowed and gives the system colour.
QK_API COLORREF QkExpPaint_UIColor(_expwndstate* state, int index) {
  return (state && (state->flags & EXPF_UICOLORS)) ? QkGetSysColor(index) : GetSysColor(index);
}

// Does nothing when the storage draws the list itself or the UI colours are off; the list then
// isn't subclassed either and keeps its own border.
QK_API void QkExpPaint_ApplyListColors(_expwndstate* state, HWND list, UINT_PTR pane) {
  if (!list || (state->flags & EXPF_STORAGEDRAWS) || !(state->flags & EXPF_UICOLORS)) return;
  SendMessageW(list, LVM_SETBKCOLOR, 0, LPARAM(QkExpPaint_UIColor(state, COLOR_WINDOW)));
  SendMessageW(list, LVM_SETTEXTBKCOLOR, 0, LPARAM(QkExpPaint_UIColor(state, COLOR_WINDOW)));
  SendMessageW(list, LVM_SETTEXTCOLOR, 0, LPARAM(QkExpPaint_UIColor(state, COLOR_WINDOWTEXT)));
  SetWindowSubclass(list, QkExpPaint_ListProc, pane, reinterpret_cast<DWORD_PTR>(state));
}

QK_API void QkExpPaint_HookListHeader(_expwndstate* state, HWND header) {
  if (!header || (state->flags & EXPF_STORAGEDRAWS) || !(state->flags & EXPF_UICOLORS)) return;
  PaintHook(state, header, EXPPANE_FILELIST);
}

// Unlike the file list's header, this one is hooked even when EXPF_STORAGEDRAWS is set.
QK_API void QkExpPaint_HookRegionHeader(_expwndstate* state, HWND header) {
  if (!header || !(state->flags & EXPF_UICOLORS)) return;
  PaintHook(state, header, EXPPANE_REGIONLIST);
}

QK_API LRESULT CALLBACK QkExpPaint_HeaderProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                              DWORD_PTR ref) {
  auto* s = reinterpret_cast<_expwndstate*>(ref);
  switch (message) {
    case WM_PAINT:
      PaintHeader(s, hwnd);
      return 0;
    case WM_ERASEBKGND:
      PaintHeaderBackground(s, hwnd, reinterpret_cast<HDC>(wParam));
      return 1;
    case WM_NCDESTROY:
      // The subclass has to go before the window does; the message still travels on to the
      // control's own procedure.
      RemoveWindowSubclass(hwnd, QkExpPaint_HeaderProc, id);
      break;
  }
  return DefSubclassProc(hwnd, message, wParam, lParam);
}

QK_API LRESULT CALLBACK QkExpPaint_ListProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                            DWORD_PTR ref) {
  auto* s = reinterpret_cast<_expwndstate*>(ref);
  switch (message) {
    case WM_SIZE: {
      // The list lays itself out first, then all of it is repainted at the new size.
      LRESULT r = DefSubclassProc(hwnd, message, wParam, lParam);
      InvalidateRect(hwnd, nullptr, TRUE);
      return r;
    }
    case WM_NCDESTROY:
      RemoveWindowSubclass(hwnd, QkExpPaint_ListProc, id);
      break;
    case WM_NCPAINT:
      if (s && (s->flags & EXPF_UICOLORS)) {
        QkExpPaint_NcBorder(hwnd, reinterpret_cast<HRGN>(wParam));
        return 0;
      }
      return 1;
  }
  return DefSubclassProc(hwnd, message, wParam, lParam);
}

// Ignores the update region and redraws the whole frame. The default painting goes straight to
// DefWindowProcW, past the list's own handler, and comes first so that the flat border lands on
// top of it.
QK_API LRESULT QkExpPaint_NcBorder(HWND hwnd, HRGN) {
  DefWindowProcW(hwnd, WM_NCPAINT, 0, 0);
  HDC dc = GetWindowDC(hwnd);
  if (!dc) return 0;
  RECT wr, cr;
  GetWindowRect(hwnd, &wr);
  GetClientRect(hwnd, &cr);
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  // The border's width, measured as the distance from the window's left edge to its client area:
  // 300 and 302 on screen give 2.
  int b = origin.x - wr.left;
  RECT rc{0, 0, wr.right - wr.left, wr.bottom - wr.top};
  DWORD ex = DWORD(GetWindowLongW(hwnd, GWL_EXSTYLE));
  if (b == 2 && (ex & WS_EX_CLIENTEDGE)) {
    QkDrawEdge(dc, &rc, EDGE_SUNKEN, BF_RECT | EXPPAINT_KERNELFLAG);
  } else if (b >= 1) {
    tXPTHEME* theme = XPTheme_GetDefault();
    int colour = COLOR_BTNFACE;
    if (b == 1) colour = (theme && theme->active) ? COLOR_BTNSHADOW : COLOR_BTNHIGHLIGHT;
    tQKOUTLINE outline{};
    // BF_ADJUST asks for rc to be shrunk past the drawn line, so that the inner outline starts
    // inside it. A border of 3 gets one pixel of COLOR_BTNFACE and then two of COLOR_WINDOW.
    outline.edges = BF_RECT | BF_ADJUST | EXPPAINT_KERNELFLAG;
    outline.lineIndex = DWORD(colour);
    outline.width = 1;
    QkDrawOutline(dc, &rc, &outline);
    if (b != 1) {
      tQKOUTLINE inner{};
      inner.edges = BF_RECT | BF_ADJUST | EXPPAINT_KERNELFLAG;
      inner.lineIndex = COLOR_WINDOW;
      inner.width = DWORD(b - 1);
      QkDrawOutline(dc, &rc, &inner);
    }
  }
  ReleaseDC(hwnd, dc);
  return 0;
}
