/*
 * Draws themed window parts through the system theme module when theming is active and with
 * classic GDI drawing otherwise. XPTheme_Initialize loads the module, resolves its entry points
 * into a record, opens a theme handle per control and publishes the record's address. Each Qk
 * drawing or measuring method of the record then picks its route per call: the theme when the
 * control has a handle, else the classic object for that control, if there is one. WM_THEMECHANGED
 * closes and reopens the handles; cleanup zeroes the record, after which calls take the classic
 * route again.
 */
#include "ui/toolkit/qkxptheme.h"

#include <cstddef>
#include <cstring>

#include "base/qkosinfo.h"
#include "ui/toolkit/qkuidraw.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// All zero is the state with nothing open: no module, no handles, no entry points, inactive.
// XpRelease brings a record back to it.
tXPTHEME g_xpDefault = {};
// Address of the record last initialised with success, not a copy. It may be a record of the
// host's, whose memory must then stay valid for as long as it is published.
tXPTHEME* g_xpPublished = nullptr;

// The theme class that each control value opens.
const LPCWSTR kXpClassNames[QKXPTHEME_COUNT] = {
    u"Window", u"Button", u"Rebar",   u"Toolbar", u"Status",    u"ListView", u"Header",   u"Progress",   u"Tab",
    u"Trackbar", u"Tooltip", u"TreeView", u"Spin", u"Scrollbar", u"Edit",     u"ComboBox", u"ExplorerBar"};

// The entry points of the theme module, in the order they are resolved, and where each is kept.
#define QK_XP_ENTRY(name) {#name, offsetof(tXPTHEME, name)},
// The macro makes the export name and the member offset from one identifier, so a member of
// tXPTHEME must be spelled exactly like the export it holds.
const struct {
  const char* name;
  size_t offset;
} kXpEntries[] = {
    QK_XP_ENTRY(OpenThemeData) QK_XP_ENTRY(CloseThemeData) QK_XP_ENTRY(DrawThemeBackground)
    QK_XP_ENTRY(DrawThemeText) QK_XP_ENTRY(GetThemeBackgroundContentRect) QK_XP_ENTRY(GetThemeBackgroundExtent)
    QK_XP_ENTRY(GetThemePartSize) QK_XP_ENTRY(GetThemeTextExtent) QK_XP_ENTRY(GetThemeTextMetrics)
    QK_XP_ENTRY(GetThemeBackgroundRegion) QK_XP_ENTRY(HitTestThemeBackground) QK_XP_ENTRY(DrawThemeEdge)
    QK_XP_ENTRY(DrawThemeIcon) QK_XP_ENTRY(IsThemePartDefined) QK_XP_ENTRY(IsThemeBackgroundPartiallyTransparent)
    QK_XP_ENTRY(GetThemeColor) QK_XP_ENTRY(GetThemeMetric) QK_XP_ENTRY(GetThemeMargins) QK_XP_ENTRY(GetThemeString)
    QK_XP_ENTRY(GetThemeBool) QK_XP_ENTRY(GetThemeInt) QK_XP_ENTRY(GetThemeEnumValue) QK_XP_ENTRY(GetThemePosition)
    QK_XP_ENTRY(GetThemeFont) QK_XP_ENTRY(GetThemeRect) QK_XP_ENTRY(GetThemeIntList)
    QK_XP_ENTRY(GetThemePropertyOrigin) QK_XP_ENTRY(SetWindowTheme) QK_XP_ENTRY(GetThemeFilename)
    QK_XP_ENTRY(GetThemeSysColor) QK_XP_ENTRY(GetThemeSysColorBrush) QK_XP_ENTRY(GetThemeSysBool)
    QK_XP_ENTRY(GetThemeSysSize) QK_XP_ENTRY(GetThemeSysFont) QK_XP_ENTRY(GetThemeSysString)
    QK_XP_ENTRY(GetThemeSysInt) QK_XP_ENTRY(IsThemeActive) QK_XP_ENTRY(IsAppThemed) QK_XP_ENTRY(GetWindowTheme)
    QK_XP_ENTRY(EnableThemeDialogTexture) QK_XP_ENTRY(IsThemeDialogTextureEnabled)
    QK_XP_ENTRY(GetThemeAppProperties) QK_XP_ENTRY(SetThemeAppProperties) QK_XP_ENTRY(GetCurrentThemeName)
    QK_XP_ENTRY(GetThemeDocumentationProperty) QK_XP_ENTRY(DrawThemeParentBackground) QK_XP_ENTRY(EnableTheming)};
#undef QK_XP_ENTRY
// Stops the build when an entry is added or dropped without changing the count along with it.
static_assert(sizeof kXpEntries / sizeof kXpEntries[0] == 47);

// Overwrites the handles without closing them, so the record must have been cleared or closed
// first, and OpenThemeData must be resolved. A class the current theme lacks yields a null handle,
// which sends only that control to its classic fallback.
void XpOpenHandles(tXPTHEME* r, HWND window) {
  for (unsigned i = 0; i < QKXPTHEME_COUNT; ++i) r->hTheme[i] = r->OpenThemeData(window, kXpClassNames[i]);
}

// Setting each handle to null makes a second call harmless and turns Themed false for the control
// at once.
void XpCloseHandles(tXPTHEME* r) {
  for (HTHEME& h : r->hTheme) {
    if (h && r->CloseThemeData) r->CloseThemeData(h);
    h = nullptr;
  }
}

// The order matters: CloseThemeData lives in the module, so the handles go before FreeLibrary, and
// the record is zeroed last because both steps read it. The options are wiped too; a caller that
// needs them saves them first.
void XpRelease(tXPTHEME* r) {
  XpCloseHandles(r);
  if (r->hModule) FreeLibrary(r->hModule);
  std::memset(r, 0, sizeof *r);
}

// Hover states of the scroll-bar arrows become the normal state of the same arrow.
int XpArrowState(QKXPTHEME_CONTROL control, int part, int state) {
  // States 17 to 20 stand for the four arrows, whose normal states lie four apart: 17 gives 1, 18
  // gives 5, 19 gives 9 and 20 gives 13.
  if (control == QKXPTHEME_SCROLLBAR && part == 1 && state >= 17 && state <= 20) return 1 + 4 * (state - 17);
  return state;
}

// The colour reaches the fill through the DC's background colour and stays set afterwards, so
// callers save the old one and put it back when they are done.
void XpFill(HDC dc, int x, int y, int cx, int cy, COLORREF colour) {
  SetBkColor(dc, colour);
  QkDraw_FillSolidRect(dc, x, y, cx, cy);
}

// The header's sort arrow, state 1 pointing down, state 2 up.
HRESULT XpSortArrow(HDC dc, int state, const RECT* rect) {
  if (state != 1 && state != 2) return E_INVALIDARG;
  const COLORREF oldBk = SetBkColor(dc, GetSysColor(COLOR_BTNTEXT));
  const int cx = rect->left + (rect->right - rect->left) / 2, cy = rect->top + (rect->bottom - rect->top) / 2;
  const int dy = state == 1 ? 1 : -1;
  // Four rows of 7, 5, 3 and 1 pixels, each starting one pixel further right. With dy 1 they run
  // from cy - 1 down to cy + 2, so the tip is at the bottom; with dy -1 they run from cy + 1 up to
  // cy - 2.
  for (int i = 0; i < 4; ++i) QkDraw_FillSolidRect(dc, cx - 3 + i, cy - dy + i * dy, 7 - 2 * i, 1);
  SetBkColor(dc, oldBk);
  return S_OK;
}

// One channel of the tree glyph's blend of b over a with opacity alpha (0-256).
int XpBlendChannel(int a, int b, int alpha) {
  // Divides by 255 with rounding, using shifts only. As alpha goes up to 256 the result can
  // overshoot by one: a 0, b 255, alpha 256 gives 256, and a 255, b 0 gives -1, hence the clamp on
  // the next lines.
  const int x = (b - a) * alpha + 128;
  const int v = a + ((x + (x >> 8)) >> 8);
  return v < 0 ? 0 : (v > 255 ? 255 : v);
}
COLORREF XpBlend(COLORREF a, COLORREF b, int alpha) {
  return RGB(XpBlendChannel(GetRValue(a), GetRValue(b), alpha), XpBlendChannel(GetGValue(a), GetGValue(b), alpha),
             XpBlendChannel(GetBValue(a), GetBValue(b), alpha));
}

// A count of zero or less means text up to its terminator; null text then has length 0. A positive
// count is taken as it is, without looking at the text.
int XpTextLength(LPCWSTR text, int count) {
  if (count >= 1) return count;
  int n = 0;
  while (text && text[n]) ++n;
  return n;
}

// DrawTextW in one system colour on a transparent background.
HRESULT XpPlainText(HDC dc, LPCWSTR text, int count, DWORD flags, const RECT* rect) {
  // DrawTextW takes a writable rectangle and changes it under DT_CALCRECT, so it works on a copy;
  // a size calculated that way does not reach the caller.
  RECT r = *rect;
  const int oldMode = SetBkMode(dc, TRANSPARENT);
  const COLORREF oldText = SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  if (text) DrawTextW(dc, text, count, &r, flags);
  SetTextColor(dc, oldText);
  SetBkMode(dc, oldMode);
  return S_OK;
}

CQkThemeControl* XpClassic(QKXPTHEME_CONTROL control);

}  // namespace

// ---- the classic fallbacks ----

HRESULT CQkThemeControl::DrawPartBackground(HDC, int, int, const RECT*, const RECT*) { return E_NOTIMPL; }
// The base class refuses to draw and reports content and extent equal to the rectangle given, so a
// control overrides only what it really has.
HRESULT CQkThemeControl::DrawPartText(HDC, int, int, LPCWSTR, int, DWORD, DWORD, const RECT*) { return E_NOTIMPL; }
HRESULT CQkThemeControl::DrawPartIcon(HDC, int, int, const RECT*, HIMAGELIST, int) { return E_NOTIMPL; }
HRESULT CQkThemeControl::GetPartContentRect(HDC, int, int, const RECT* boundingRect, RECT* contentRect) {
  *contentRect = *boundingRect;
  return S_OK;
}
HRESULT CQkThemeControl::GetPartExtentRect(HDC, int, int, const RECT* contentRect, RECT* extentRect) {
  *extentRect = *contentRect;
  return S_OK;
}
BOOL CQkThemeControl::IsPartPartiallyTransparent(int, int) { return FALSE; }
// With a bounding rectangle the text is laid out inside it under the caller's flags, and the
// result keeps its position. Without one the plain extent is returned from the origin and neither
// the DC nor the flags are used. Null text is measured as an empty string.
HRESULT CQkThemeControl::GetPartTextExtent(HDC dc, int, int, LPCWSTR text, int count, DWORD textFlags,
                                           const RECT* boundingRect, RECT* extentRect) {
  // A cached font owned by the kernel, so it is not deleted here.
  HFONT font = QkGetUIFont(100);
  if (boundingRect) {
    HGDIOBJ old = SelectObject(dc, font);
    *extentRect = *boundingRect;
    DrawTextW(dc, text ? text : u"", text ? count : 0, extentRect, textFlags | DT_CALCRECT);
    SelectObject(dc, old);
  } else {
    SIZE size = {};
    QkGetTextExtent(font, text ? text : u"", text ? count : 0, &size);
    *extentRect = RECT{0, 0, size.cx, size.cy};
  }
  return S_OK;
}

// Part 1 is the push button, where only state 3 looks different. For parts 2 and 3 the tables hold
// a complete DrawFrameControl flag set per state, indexed by state - 1; a state outside the table
// draws nothing and returns S_OK, while an unknown part returns E_NOTIMPL.
HRESULT CQkButtonThemeControl::DrawPartBackground(HDC dc, int part, int state, const RECT* rect, const RECT*) {
  static const UINT kRadio[8] = {0x4, 0x1004, 0x204, 0x104, 0x404, 0x1404, 0x604, 0x504};
  static const UINT kCheck[12] = {0, 0x1000, 0x200, 0x100, 0x400, 0x1400, 0x600, 0x500, 0x8, 0x1008, 0x208, 0x108};
  RECT r = *rect;
  UINT flags;
  switch (part) {
    case 1: flags = DFCS_BUTTONPUSH | (state == 3 ? DFCS_PUSHED : 0); break;
    case 2:
      if (state < 1 || state > 8) return S_OK;
      flags = kRadio[state - 1];
      break;
    case 3:
      if (state < 1 || state > 12) return S_OK;
      flags = kCheck[state - 1];
      break;
    default: return E_NOTIMPL;
  }
  DrawFrameControl(dc, &r, DFC_BUTTON, flags);
  return S_OK;
}

HRESULT CQkButtonThemeControl::DrawPartText(HDC dc, int part, int state, LPCWSTR text, int count, DWORD textFlags,
                                            DWORD textFlags2, const RECT* rect) {
  if (part < 1 || part > 3) return E_NOTIMPL;
  const int n = XpTextLength(text, count);
  RECT r = *rect;
  if (part == 2) OffsetRect(&r, 1, 0);
  const int oldMode = SetBkMode(dc, TRANSPARENT);
  const COLORREF oldText = GetTextColor(dc);
  // DrawTextExW wants a writable pointer but writes to the text only under DT_MODIFYSTRING; a
  // caller that passes this flag must supply a buffer that may be changed.
  LPWSTR t = const_cast<LPWSTR>(text ? text : u"");
  if (!(textFlags2 & 0x1) && state != 4) {
    SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    DrawTextExW(dc, t, n, &r, textFlags, nullptr);
  } else {
    // Disabled text is embossed: the highlight copy goes one pixel right and down first, then the
    // grey text over it. In the reverse order the highlight would cover parts of the grey letters.
    RECT shifted = r;
    OffsetRect(&shifted, 1, 1);
    SetTextColor(dc, GetSysColor(COLOR_BTNHIGHLIGHT));
    DrawTextExW(dc, t, n, &shifted, textFlags, nullptr);
    SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    DrawTextExW(dc, t, n, &r, textFlags, nullptr);
  }
  SetTextColor(dc, oldText);
  SetBkMode(dc, oldMode);
  return S_OK;
}

// The image is drawn at its own size from the top left corner of the rectangle; the right and
// bottom edges are not used.
HRESULT CQkButtonThemeControl::DrawPartIcon(HDC dc, int part, int, const RECT* rect, HIMAGELIST imageList,
                                            int imageIndex) {
  if (part != 1) return E_NOTIMPL;
  ImageList_DrawEx(imageList, imageIndex, dc, rect->left, rect->top, 0, 0, GetSysColor(COLOR_BTNFACE), CLR_DEFAULT,
                   ILD_NORMAL);
  return S_OK;
}

// Inverse of GetPartExtentRect, so both margins must change together: a button of 0,0,100,30 has
// the content 4,4,96,26, and that content gives the same button back. For other parts the output
// is left untouched.
HRESULT CQkButtonThemeControl::GetPartContentRect(HDC, int part, int, const RECT* boundingRect, RECT* contentRect) {
  if (part != 1) return E_NOTIMPL;
  *contentRect = *boundingRect;
  InflateRect(contentRect, -4, -4);
  return S_OK;
}

HRESULT CQkButtonThemeControl::GetPartExtentRect(HDC, int part, int, const RECT* contentRect, RECT* extentRect) {
  if (part != 1) return E_NOTIMPL;
  *extentRect = *contentRect;
  InflateRect(extentRect, 4, 4);
  return S_OK;
}

// The frame for the state is drawn first, then the arrow of part 4 or the separator of part 5 on
// top. States other than 2, 3, 5 and 6 add no frame.
HRESULT CQkToolbarThemeControl::DrawPartBackground(HDC dc, int part, int state, const RECT* rect, const RECT*) {
  if (part < 1 || part > 5) return E_NOTIMPL;
  RECT r = *rect;
  const COLORREF oldBk = GetBkColor(dc);
  if (state == 5 || state == 6) {
    POINT oldOrigin;
    // The pattern is anchored at the button's corner so that it does not depend on where the
    // button lies. The origin applies to the next brush selected, so this must come before
    // SelectObject.
    SetBrushOrgEx(dc, r.left, r.top, &oldOrigin);
    HGDIOBJ oldBrush = SelectObject(dc, QkGetUIBrush(10001));
    // A monochrome pattern brush takes its two colours from the DC's text and background colours,
    // so both are set before PatBlt and restored after it.
    const COLORREF oldText = SetTextColor(dc, GetSysColor(COLOR_BTNHIGHLIGHT));
    SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
    PatBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, PATCOPY);
    SelectObject(dc, oldBrush);
    SetTextColor(dc, oldText);
    SetBkColor(dc, oldBk);
    SetBrushOrgEx(dc, oldOrigin.x, oldOrigin.y, nullptr);
    // The ring lies one pixel inside, between the pattern and the sunken edge drawn next on the
    // outer border.
    RECT inner = r;
    InflateRect(&inner, -1, -1);
    FrameRect(dc, &inner, QkGetUIBrush(15));
    DrawEdge(dc, &r, BDR_SUNKENOUTER, BF_RECT);
  } else if (state == 2) {
    DrawEdge(dc, &r, BDR_RAISEDINNER, BF_RECT);
  } else if (state == 3) {
    DrawEdge(dc, &r, BDR_SUNKENOUTER, BF_RECT);
  }
  r = *rect;
  if (part == 4) {
    const COLORREF colour = GetSysColor(state == 4 ? COLOR_GRAYTEXT : COLOR_BTNTEXT);
    // In the pressed and checked states the arrow moves one pixel right and down with the button.
    const int shift = (state == 3 || state == 5 || state == 6) ? 1 : 0;
    const int cx = r.left + (r.right - r.left) / 2 + shift, cy = r.top + (r.bottom - r.top) / 2 + shift;
    // Rows of 5, 3 and 1 pixels form an arrow pointing down. In a rectangle of 0,0,12,20 the
    // centre is 6,10, so the rows cover x 4-8 at y 9, x 5-7 at y 10 and x 6 at y 11.
    XpFill(dc, cx - 2, cy - 1, 5, 1, colour);
    XpFill(dc, cx - 1, cy, 3, 1, colour);
    XpFill(dc, cx, cy + 1, 1, 1, colour);
  } else if (part == 5) {
    XpFill(dc, r.left, r.top, 1, r.bottom - r.top, GetSysColor(COLOR_BTNSHADOW));
    XpFill(dc, r.left + 1, r.top, 1, r.bottom - r.top, GetSysColor(COLOR_BTNHIGHLIGHT));
  }
  // XpFill has changed the background colour for parts 4 and 5.
  SetBkColor(dc, oldBk);
  return S_OK;
}

HRESULT CQkToolbarThemeControl::DrawPartText(HDC dc, int part, int, LPCWSTR text, int count, DWORD textFlags, DWORD,
                                             const RECT* rect) {
  if (part < 1 || part > 3) return E_NOTIMPL;
  return XpPlainText(dc, text, count, textFlags, rect);
}

HRESULT CQkToolbarThemeControl::DrawPartIcon(HDC dc, int part, int, const RECT* rect, HIMAGELIST imageList,
                                             int imageIndex) {
  if (part != 1 && part != 3) return E_NOTIMPL;
  ImageList_Draw(imageList, imageIndex, dc, rect->left, rect->top, ILD_NORMAL);
  return S_OK;
}

// In most states a classic button paints nothing but its content, so whatever lies beneath must be
// painted first.
BOOL CQkToolbarThemeControl::IsPartPartiallyTransparent(int, int) { return TRUE; }

HRESULT CQkHeaderThemeControl::DrawPartBackground(HDC dc, int part, int state, const RECT* rect, const RECT*) {
  RECT r = *rect;
  switch (part) {
    case 1:
      DrawFrameControl(dc, &r, DFC_BUTTON,
                       DFCS_BUTTONPUSH | (state == 3 ? DFCS_PUSHED : 0) | (state == 2 ? DFCS_HOT : 0));
      return S_OK;
    case 3: DrawFrameControl(dc, &r, DFC_BUTTON, DFCS_BUTTONPUSH); return S_OK;
    // The result of the arrow is dropped: a state other than 1 or 2 draws nothing and still
    // returns S_OK.
    case 4: XpSortArrow(dc, state, rect); return S_OK;
    default: return E_NOTIMPL;
  }
}

HRESULT CQkHeaderThemeControl::DrawPartText(HDC dc, int part, int, LPCWSTR text, int count, DWORD textFlags, DWORD,
                                            const RECT* rect) {
  if (part != 1) return E_NOTIMPL;
  return XpPlainText(dc, text, count, textFlags, rect);
}

// Part 0 is the sunken border with its filled middle, part 2 the expand glyph. The glyph's box is
// only outlined; its inside keeps what was there.
HRESULT CQkTreeViewThemeControl::DrawPartBackground(HDC dc, int part, int state, const RECT* rect, const RECT*) {
  RECT r = *rect;
  if (part == 0) {
    DrawEdge(dc, &r, EDGE_SUNKEN, BF_RECT | BF_MIDDLE);
    return S_OK;
  }
  if (part != 2) return E_NOTIMPL;
  const COLORREF window = GetSysColor(COLOR_WINDOW);
  // The frame is a quarter active caption over the gradient caption colour, then about two thirds
  // window colour (172 of 256) over that. The corners go half way further to the window colour,
  // which makes them look rounded.
  const COLORREF frame =
      XpBlend(XpBlend(GetSysColor(COLOR_GRADIENTACTIVECAPTION), GetSysColor(COLOR_ACTIVECAPTION), 64), window, 172);
  const COLORREF corner = XpBlend(frame, window, 128);
  const int w = r.right - r.left, h = r.bottom - r.top;
  const COLORREF oldBk = GetBkColor(dc);
  XpFill(dc, r.left, r.top, 1, h, frame);
  XpFill(dc, r.right - 1, r.top, 1, h, frame);
  XpFill(dc, r.left + 1, r.top, w - 2, 1, frame);
  XpFill(dc, r.left + 1, r.bottom - 1, w - 2, 1, frame);
  // The corners come after the sides, which have already painted these four pixels in the frame
  // colour.
  XpFill(dc, r.left, r.top, 1, 1, corner);
  XpFill(dc, r.right - 1, r.top, 1, 1, corner);
  XpFill(dc, r.left, r.bottom - 1, 1, 1, corner);
  XpFill(dc, r.right - 1, r.bottom - 1, 1, 1, corner);
  const COLORREF text = GetSysColor(COLOR_WINDOWTEXT);
  // A 9 by 9 glyph gets a bar 5 pixels wide at top + 4, and in state 1 also one 5 pixels high at
  // left + 4, making a plus. An odd size keeps the two bars centred.
  XpFill(dc, r.left + 2, r.top + (h - 1) / 2, w - 4, 1, text);
  if (state == 1) XpFill(dc, r.left + (w - 1) / 2, r.top + 2, 1, h - 4, text);
  SetBkColor(dc, oldBk);
  return S_OK;
}

HRESULT CQkScrollbarThemeControl::DrawPartBackground(HDC dc, int part, int state, const RECT* rect, const RECT*) {
  RECT r = *rect;
  switch (part) {
    case 1: {
      UINT flags = DFCS_SCROLLUP;
      if (state >= 1 && state <= 16) {
        static const UINT kWithin[4] = {0, 0, DFCS_PUSHED, DFCS_INACTIVE};
        // States come in groups of four per arrow, in the order of the DFCS_SCROLL direction
        // values 0 to 3. State 7 gives 6 / 4 = 1, the down arrow, and 6 % 4 = 2, pushed. The
        // second state of a group looks like the first.
        flags = (UINT)(state - 1) / 4 | kWithin[(state - 1) % 4];
      }
      DrawFrameControl(dc, &r, DFC_SCROLL, flags);
      return S_OK;
    }
    case 2:
    case 3: DrawEdge(dc, &r, EDGE_RAISED, BF_RECT | BF_MIDDLE); return S_OK;
    case 4:
    case 5:
    case 6:
    case 7: {
      // Saving the whole DC undoes the colours, the mode and the brush selection in one step, so
      // the cached brush does not stay selected.
      const int saved = SaveDC(dc);
      SetBkColor(dc, GetSysColor(COLOR_SCROLLBAR));
      SetTextColor(dc, GetSysColor(COLOR_BTNHIGHLIGHT));
      SetBkMode(dc, OPAQUE);
      SelectObject(dc, QkGetUIBrush(10001));
      PatBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, PATCOPY);
      RestoreDC(dc, saved);
      return S_OK;
    }
    case 8:
      // The etched line is two pixels wide, so it starts one pixel before the middle: from 0 to 16
      // it covers x 7 and 8. Part 9 does the same vertically.
      r.left = (r.left + r.right) / 2 - 1;
      DrawEdge(dc, &r, EDGE_ETCHED, BF_LEFT);
      return S_OK;
    case 9:
      r.top = (r.top + r.bottom) / 2 - 1;
      DrawEdge(dc, &r, EDGE_ETCHED, BF_TOP);
      return S_OK;
    default: return E_NOTIMPL;
  }
}

HRESULT CQkScrollbarThemeControl::DrawPartIcon(HDC dc, int, int state, const RECT* rect, HIMAGELIST imageList,
                                               int imageIndex) {
  const int shift = state == 3 ? 1 : 0;
  ImageList_Draw(imageList, imageIndex, dc, rect->left + shift, rect->top + shift, ILD_TRANSPARENT);
  return S_OK;
}

// A clip rectangle, when given, replaces the part's rectangle as the geometry; it does not merely
// limit the drawing. Parts other than 1 and 3 draw nothing and return S_OK.
HRESULT CQkTrackbarThemeControl::DrawPartBackground(HDC dc, int part, int state, const RECT* rect,
                                                    const RECT* clipRect) {
  RECT r = clipRect ? *clipRect : *rect;
  if (part == 1) {
    // A third of the height, rounded, is taken off above and below: 20 pixels give an inset of 7
    // and a groove 6 high.
    const int inset = (int)((r.bottom - r.top) / 3.0 + 0.5);
    r.top += inset;
    r.bottom -= inset;
    DrawEdge(dc, &r, BDR_SUNKENOUTER, BF_RECT);
  } else if (part == 3) {
    DrawFrameControl(dc, &r, DFC_BUTTON, DFCS_BUTTONPUSH | (state == 3 ? DFCS_PUSHED : 0));
  }
  return S_OK;
}

// The chunk's brush is a system colour index plus one, which FillRect accepts in place of a
// handle, so there is nothing to delete.
HRESULT CQkProgressThemeControl::DrawPartBackground(HDC dc, int part, int, const RECT* rect, const RECT* clipRect) {
  if (part == 1) {
    RECT r = *rect;
    DrawEdge(dc, &r, EDGE_ETCHED, BF_RECT | BF_MIDDLE);
  } else if (part == 3) {
    // The chunk fills the clip rectangle; without one, the whole rectangle.
    FillRect(dc, clipRect ? clipRect : rect, (HBRUSH)(COLOR_HIGHLIGHT + 1));
  }
  return S_OK;
}

HRESULT CQkProgressThemeControl::GetPartContentRect(HDC, int, int, const RECT* boundingRect, RECT* contentRect) {
  *contentRect = *boundingRect;
  InflateRect(contentRect, -1, -1);
  return S_OK;
}

HRESULT CQkComboBoxThemeControl::DrawPartBackground(HDC dc, int, int state, const RECT* rect, const RECT*) {
  RECT r = *rect;
  const COLORREF oldBk = SetBkColor(dc, GetSysColor(COLOR_WINDOW));
  DrawFrameControl(dc, &r, DFC_SCROLL, DFCS_SCROLLCOMBOBOX | (state == 3 ? DFCS_FLAT : 0));
  // This column lies one pixel to the left of the given rectangle, so a caller that clips or
  // repaints must allow for it.
  XpFill(dc, rect->left - 1, rect->top, 1, rect->bottom - rect->top, GetSysColor(COLOR_BTNFACE));
  SetBkColor(dc, oldBk);
  return S_OK;
}

namespace {
// The drawing methods keep nothing in these objects between calls, so one instance of each serves
// all windows.
CQkButtonThemeControl g_xpButton;
CQkToolbarThemeControl g_xpToolbar;
CQkHeaderThemeControl g_xpHeader;
CQkProgressThemeControl g_xpProgress;
CQkTrackbarThemeControl g_xpTrackbar;
CQkTreeViewThemeControl g_xpTreeView;
CQkScrollbarThemeControl g_xpScrollbar;
CQkComboBoxThemeControl g_xpComboBox;
// The fallback of each control (in table order), null where the control has none.
CQkThemeControl* const g_xpClassic[QKXPTHEME_COUNT] = {
    nullptr,       &g_xpButton,    nullptr,       &g_xpToolbar, nullptr,        nullptr,
    &g_xpHeader,   &g_xpProgress,  nullptr,       &g_xpTrackbar, nullptr,       &g_xpTreeView,
    nullptr,       &g_xpScrollbar, nullptr,       &g_xpComboBox, nullptr};

// Indexes the table unchecked: callers refuse a control out of range beforehand, and must handle
// null.
CQkThemeControl* XpClassic(QKXPTHEME_CONTROL control) { return g_xpClassic[control]; }
}  // namespace

// ---- the record's member functions ----

bool tXPTHEME::Themed(QKXPTHEME_CONTROL control) const { return active && options && hTheme[control]; }

// A control outside the table and missing rectangles are refused before anything is drawn.
#define QK_XP_CHECK(cond) \
  if ((unsigned)control >= QKXPTHEME_COUNT || !(cond)) return E_INVALIDARG

// The pattern that the other methods follow: refuse bad arguments, use the theme if the control is
// themed and the entry point is there, else ask the classic object. A failure of the theme call is
// returned as it is and does not lead to the classic drawing.
HRESULT tXPTHEME::QkDrawThemeBackground(QKXPTHEME_CONTROL control, HDC dc, int part, int state, const RECT* rect,
                                        const RECT* clipRect) const {
  QK_XP_CHECK(rect);
  if (Themed(control) && DrawThemeBackground) {
    // The sort arrow is drawn by hand even when the header is themed, so it looks the same on both
    // routes.
    if (control == QKXPTHEME_HEADER && part == 4) return XpSortArrow(dc, state, rect);
    // Only where QkOSVersionOK(7) is false does the theme get the hover states mapped to normal
    // ones; the classic route maps them regardless of the version.
    if (!QkOSVersionOK(7)) state = XpArrowState(control, part, state);
    return DrawThemeBackground(hTheme[control], dc, part, state, rect, clipRect);
  }
  CQkThemeControl* c = XpClassic(control);
  if (!c) return E_INVALIDARG;
  return c->DrawPartBackground(dc, part, XpArrowState(control, part, state), rect, clipRect);
}

HRESULT tXPTHEME::QkDrawThemeText(QKXPTHEME_CONTROL control, HDC dc, int part, int state, LPCWSTR text, int count,
                                  DWORD textFlags, DWORD textFlags2, const RECT* rect) const {
  QK_XP_CHECK(rect);
  if (Themed(control) && DrawThemeText) {
    if (!QkOSVersionOK(7)) state = XpArrowState(control, part, state);
    return DrawThemeText(hTheme[control], dc, part, state, text, count, textFlags, textFlags2, rect);
  }
  CQkThemeControl* c = XpClassic(control);
  if (!c) return E_INVALIDARG;
  return c->DrawPartText(dc, part, XpArrowState(control, part, state), text, count, textFlags, textFlags2, rect);
}

HRESULT tXPTHEME::QkDrawThemeIcon(QKXPTHEME_CONTROL control, HDC dc, int part, int state, const RECT* rect,
                                  HIMAGELIST imageList, int imageIndex) const {
  QK_XP_CHECK(rect);
  if (Themed(control) && DrawThemeIcon) {
    if (!QkOSVersionOK(7)) state = XpArrowState(control, part, state);
    return DrawThemeIcon(hTheme[control], dc, part, state, rect, imageList, imageIndex);
  }
  CQkThemeControl* c = XpClassic(control);
  if (!c) return E_INVALIDARG;
  return c->DrawPartIcon(dc, part, XpArrowState(control, part, state), rect, imageList, imageIndex);
}

// A control with neither theme nor fallback still gets the bounding rectangle copied to the output
// along with E_INVALIDARG, so a caller that ignores the result has a usable rectangle. The extent
// method below does likewise.
HRESULT tXPTHEME::QkGetThemeBackgroundContentRect(QKXPTHEME_CONTROL control, HDC dc, int part, int state,
                                                  const RECT* boundingRect, RECT* contentRect) const {
  QK_XP_CHECK(boundingRect && contentRect);
  if (Themed(control) && GetThemeBackgroundContentRect) {
    if (!QkOSVersionOK(7)) state = XpArrowState(control, part, state);
    return GetThemeBackgroundContentRect(hTheme[control], dc, part, state, boundingRect, contentRect);
  }
  CQkThemeControl* c = XpClassic(control);
  if (!c) {
    *contentRect = *boundingRect;
    return E_INVALIDARG;
  }
  return c->GetPartContentRect(dc, part, XpArrowState(control, part, state), boundingRect, contentRect);
}

HRESULT tXPTHEME::QkGetThemeBackgroundExtentRect(QKXPTHEME_CONTROL control, HDC dc, int part, int state,
                                                 const RECT* contentRect, RECT* extentRect) const {
  QK_XP_CHECK(contentRect && extentRect);
  if (Themed(control) && GetThemeBackgroundExtent) {
    if (!QkOSVersionOK(7)) state = XpArrowState(control, part, state);
    return GetThemeBackgroundExtent(hTheme[control], dc, part, state, contentRect, extentRect);
  }
  CQkThemeControl* c = XpClassic(control);
  if (!c) {
    *extentRect = *contentRect;
    return E_INVALIDARG;
  }
  return c->GetPartExtentRect(dc, part, XpArrowState(control, part, state), contentRect, extentRect);
}

// Returns a BOOL, so a control out of range or without a fallback answers FALSE instead of an
// error code.
BOOL tXPTHEME::QkIsThemeBackgroundPartiallyTransparent(QKXPTHEME_CONTROL control, int part, int state) const {
  if ((unsigned)control >= QKXPTHEME_COUNT) return FALSE;
  if (Themed(control) && IsThemeBackgroundPartiallyTransparent) {
    if (!QkOSVersionOK(7)) state = XpArrowState(control, part, state);
    return IsThemeBackgroundPartiallyTransparent(hTheme[control], part, state);
  }
  CQkThemeControl* c = XpClassic(control);
  return c ? c->IsPartPartiallyTransparent(part, XpArrowState(control, part, state)) : FALSE;
}

// The bounding rectangle may be null here and is passed on as such; only the output is required.
HRESULT tXPTHEME::QkGetThemeTextExtent(QKXPTHEME_CONTROL control, HDC dc, int part, int state, LPCWSTR text,
                                       int count, DWORD textFlags, const RECT* boundingRect, RECT* extentRect) {
  QK_XP_CHECK(extentRect);
  if (Themed(control) && GetThemeTextExtent) {
    if (!QkOSVersionOK(7)) state = XpArrowState(control, part, state);
    return GetThemeTextExtent(hTheme[control], dc, part, state, text, count, textFlags, boundingRect, extentRect);
  }
  CQkThemeControl* c = XpClassic(control);
  if (!c) return E_INVALIDARG;
  return c->GetPartTextExtent(dc, part, XpArrowState(control, part, state), text, count, textFlags, boundingRect,
                              extentRect);
}

// There is no classic answer for fonts: E_NOTIMPL leaves the output untouched, also for a control
// out of range, and the caller must supply a font of its own.
HRESULT tXPTHEME::QkGetThemeFont(QKXPTHEME_CONTROL control, HDC dc, int part, int state, int propId, LOGFONTW* font) {
  if ((unsigned)control < QKXPTHEME_COUNT && Themed(control) && GetThemeFont) {
    if (!QkOSVersionOK(7)) state = XpArrowState(control, part, state);
    return GetThemeFont(hTheme[control], dc, part, state, propId, font);
  }
  return E_NOTIMPL;
}
#undef QK_XP_CHECK

// ---- the process-wide record ----

QK_API void XPTheme_Default(DWORD options) {
  XpRelease(&g_xpDefault);  // a record filled before keeps no handles or module reference open
  // Withdraws whichever record is published, also one of the host's, which is not itself released
  // here.
  g_xpPublished = nullptr;
  // Set after the release, which zeroes the record. XPTheme_Initialize reads it from there when it
  // does not follow the application's properties.
  g_xpDefault.options = options;
}

QK_API HRESULT XPTheme_Initialize(tXPTHEME* record, HWND window, DWORD fromAppProperties) {
  if (!record) return E_INVALIDARG;
  // Read before the record is cleared below, which would wipe it.
  const DWORD options = record->options;
  // A record filled here before gives back its handles and module reference; a record of the
  // host's is only cleared, as its contents are not known to be ours.
  if (record == &g_xpDefault || record == g_xpPublished)
    XpRelease(record);
  else
    std::memset(record, 0, sizeof *record);
  // A system module of the layer: answered from its own table, never searched for on disk.
  record->hModule = LoadLibraryW(u"UxTheme.dll");
  // Without the module the published pointer keeps its earlier value.
  if (!record->hModule) return S_FALSE;
  // All or nothing: one missing export gives up the whole record, so the code after this loop may
  // call the entry points without testing them.
  for (const auto& e : kXpEntries) {
    FARPROC proc = GetProcAddress(record->hModule, e.name);
    if (!proc) {
      // The module is released whether or not a record was published before, so that windows
      // retrying at each creation do not pile up references to it.
      XpRelease(record);
      g_xpPublished = nullptr;
      return E_UNEXPECTED;
    }
    // Copies the pointer's bytes to the member's offset, which lets one loop fill members of
    // different function types.
    std::memcpy(reinterpret_cast<char*>(record) + e.offset, &proc, sizeof proc);
  }
  const DWORD props = record->GetThemeAppProperties();
  // Either the application's theme properties decide and are only read, or the record's options
  // decide and are written back for the whole process. Options of 0 turn theming off there;
  // nonzero options with no active system theme leave the properties alone and the record
  // inactive.
  if (fromAppProperties) {
    record->options = props ? 1 : 0;
    record->active = (record->IsThemeActive() && (props & STAP_ALLOW_CONTROLS)) ? 1 : 0;
  } else {
    record->options = options;
    if (options && record->IsThemeActive()) {
      record->SetThemeAppProperties(STAP_ALLOW_NONCLIENT | STAP_ALLOW_CONTROLS | STAP_ALLOW_WEBCONTENT);
      record->active = 1;
    } else if (!options) {
      record->SetThemeAppProperties(0);
    }
  }
  if (record->active) XpOpenHandles(record, window);
  // An inactive record is published as well; it has no handles, so its methods draw the classic
  // way.
  g_xpPublished = record;
  return S_OK;
}

QK_API tXPTHEME* XPTheme_GetDefault() { return g_xpPublished; }

// A null record means the published one. The old handles belong to the theme that has gone, so
// they are closed and the record made inactive before anything else; if theming is now off, it
// simply stays that way. The return value is 0 in every case.
QK_API LRESULT XPTheme_Handle_WM_THEMECHANGED(tXPTHEME* record, HWND window) {
  tXPTHEME* r = record ? record : g_xpPublished;
  if (!r) return 0;
  XpCloseHandles(r);
  r->active = 0;
  // A record that was cleaned up or never filled has null entry points and ends here.
  if (!r->hModule || !r->GetThemeAppProperties || !r->IsThemeActive || !r->OpenThemeData) return 0;
  const DWORD props = r->GetThemeAppProperties();
  if (r->IsThemeActive() && (props & STAP_ALLOW_CONTROLS)) {
    XpOpenHandles(r, window);
    r->active = 1;
  }
  return 0;
}

// Does nothing while no record is published. The published pointer is not reset, so the memory of
// a published record must remain valid; zeroed, it reads as inactive and drawing goes the classic
// way.
QK_API void XPTheme_Cleanup(tXPTHEME* record) {
  if (!g_xpPublished || !record) return;
  XpRelease(record);
}

QK_API HRESULT XPTheme_DrawFrameControl(HDC dc, const RECT* rect, UINT dfcsState) {
  if (!rect) return E_INVALIDARG;
  const tXPTHEME* xp = g_xpPublished;
  if (!xp || !xp->active || !xp->DrawThemeBackground || !xp->hTheme[QKXPTHEME_BUTTON]) {
    // Nothing themed to draw with (not published, inactive or cleaned up): the classic control.
    RECT r = *rect;
    return DrawFrameControl(dc, &r, DFC_BUTTON, dfcsState) ? S_OK : E_FAIL;
  }
  // Whatever lacks the radio bit is drawn as a check box.
  const int part = (dfcsState & DFCS_BUTTONRADIO) ? 2 : 3;
  const bool checked = (dfcsState & DFCS_CHECKED) != 0;
  // Unchecked states start at 1 and checked ones at 5; pushed adds 2 and inactive is the last of
  // each four. Checked and pushed gives 5 + 2 = 7. Inactive is tested first and so wins over
  // pushed.
  int state;
  if (dfcsState & DFCS_INACTIVE)
    state = checked ? 8 : 4;
  else
    state = (checked ? 5 : 1) + ((dfcsState & DFCS_PUSHED) ? 2 : 0);
  return xp->DrawThemeBackground(xp->hTheme[QKXPTHEME_BUTTON], dc, part, state, rect, nullptr);
}

namespace qk {
// The kernel's own record whether or not it is filled or published, unlike XPTheme_GetDefault,
// which may return null or a record of the host's.
tXPTHEME* XPThemeDefaultRecord() { return &g_xpDefault; }
}  // namespace qk
