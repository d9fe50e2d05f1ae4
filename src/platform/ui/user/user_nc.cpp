// The non-client area we draw: frames, caption and its buttons, the menu bar strip, client edges
// and the standard scroll bars (their information, drawing, hit testing and tracking).
#include <algorithm>
#include <cstring>

#include "platform/core/winsys.h"
#include "platform/ui/theme/theme_internal.h"
#include "platform/ui/user/user_wnd.h"

namespace qkui {
namespace {

// Computes where a window's frame parts lie from its style bits and size, and uses that one layout
// for the client rectangle, hit testing and painting, so the three agree. Layouts are in window
// coordinates; screen points are shifted by the window's origin first. Scroll bar state lives in
// the window's bars array: the Win32 scroll functions write it, Geometry turns it into a thumb,
// and thumb tracking turns mouse positions back into scroll positions. A drag goes through
// ScrollBarPress, then ScrollBarTrack until release, with its state in one shared record. State is
// read or changed under UiGuard, while messages and frame updates go out after the guard's scope
// ends.
int NcWidth(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

MenuBarPainter g_menuBarPainter = nullptr;

// The width of the border of a style (the outer edge, the resize border and the thin one).
int BorderWidth(DWORD style, DWORD ex) {
  // Adds up to three layers: the 3D edge, the resize border and a one-pixel inner line. A plain
  // WS_BORDER gives 1, and a dialog frame gives 2 + 1 = 3. DrawFrame paints the same layers under
  // the same conditions, so a change here needs the matching change there, or the painted border
  // no longer fills the space reserved for it.
  int adjust = 0;
  if ((ex & (WS_EX_STATICEDGE | WS_EX_DLGMODALFRAME)) == WS_EX_STATICEDGE)
    adjust = 1;
  else if ((ex & WS_EX_DLGMODALFRAME) || (style & (WS_THICKFRAME | WS_DLGFRAME)))
    adjust = 2;
  // SM_CXDLGFRAME is taken off because the edge and the inner line are already counted separately;
  // only the extra thickness of a sizing frame is added.
  if (style & WS_THICKFRAME) adjust += Metric(SM_CXFRAME) - Metric(SM_CXDLGFRAME);
  if ((style & (WS_BORDER | WS_DLGFRAME)) || (ex & WS_EX_DLGMODALFRAME)) adjust++;
  return adjust;
}

int CaptionHeight(DWORD style, DWORD ex) {
  // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so both must be set. Testing for a nonzero
  // result would give a caption to windows with just a thin border.
  if ((style & WS_CAPTION) != WS_CAPTION) return 0;
  return Metric((ex & WS_EX_TOOLWINDOW) ? SM_CYSMCAPTION : SM_CYCAPTION);
}

// Where the parts of the non-client area lie, in window coordinates.
struct NcLayout {
  RECT window = {0, 0, 0, 0};
  RECT inner = {0, 0, 0, 0};     // inside the border
  RECT caption = {0, 0, 0, 0};
  RECT menu = {0, 0, 0, 0};
  RECT edged = {0, 0, 0, 0};     // inside the caption and menu: client edge, scroll bars, client
  RECT client = {0, 0, 0, 0};
  RECT vscroll = {0, 0, 0, 0}, hscroll = {0, 0, 0, 0}, sizebox = {0, 0, 0, 0};
  RECT close = {0, 0, 0, 0}, maxb = {0, 0, 0, 0}, minb = {0, 0, 0, 0}, help = {0, 0, 0, 0};
  RECT sysmenu = {0, 0, 0, 0};
  int border = 0;
};

// Carves the rectangle from the outside in: border, caption, menu, client edge, scroll bars. The
// variable r is what remains after each step, so the order of the steps decides which part wins
// when space is short. Parts that don't exist keep their zero rectangle, which callers detect with
// IsRectEmpty or by a failed hit test.
NcLayout MakeLayoutFor(DWORD style, DWORD exStyle, bool menuBar, int width, int height) {
  NcLayout L;
  L.window = RECT{0, 0, width, height};
  L.border = BorderWidth(style, exStyle);
  L.inner = L.window;
  InflateRect(&L.inner, -L.border, -L.border);
  RECT r = L.inner;
  const int ch = CaptionHeight(style, exStyle);
  if (ch) {
    L.caption = RECT{r.left, r.top, r.right, std::min(r.bottom, r.top + ch)};
    r.top = L.caption.bottom;
    if (style & WS_SYSMENU) {
      const int bh = std::max(ch - 4, 0), bw = std::max(Metric(SM_CXSIZE) - 2, 0);
      RECT b = {L.caption.right - 2 - bw, L.caption.top + 2, L.caption.right - 2, L.caption.top + 2 + bh};
      L.close = b;
      // Either style bit reserves room for both buttons; DrawFrame shows the one whose bit is
      // missing as inactive. From the right the order is close, a gap of 2, maximize, then
      // minimize directly beside it. The help button takes the maximize position, so it exists
      // only when neither box is asked for.
      if (style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) {
        OffsetRect(&b, -(bw + 2), 0);
        L.maxb = b;
        OffsetRect(&b, -bw, 0);
        L.minb = b;
      } else if (exStyle & WS_EX_CONTEXTHELP) {
        OffsetRect(&b, -(bw + 2), 0);
        L.help = b;
      }
      if (!(exStyle & (WS_EX_DLGMODALFRAME | WS_EX_TOOLWINDOW)))
        L.sysmenu = RECT{L.caption.left, L.caption.top, L.caption.left + ch, L.caption.bottom};
    }
  }
  if (menuBar) {
    L.menu = RECT{r.left, r.top, r.right, std::min(r.bottom, r.top + Metric(SM_CYMENU))};
    r.top = L.menu.bottom;
  }
  L.edged = r;
  if (exStyle & WS_EX_CLIENTEDGE) InflateRect(&r, -2, -2);
  // A window smaller than its frame would leave an inverted rectangle here. Collapsing it to zero
  // size keeps the scroll bar tests and the client rectangle well formed.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  // A bar that doesn't fit is left out although its style bit is set, so code that needs the bar
  // must look at the rectangle and not at the style.
  if ((style & WS_VSCROLL) && NcWidth(r) >= Metric(SM_CXVSCROLL)) {
    L.vscroll = RECT{r.right - Metric(SM_CXVSCROLL), r.top, r.right, r.bottom};
    r.right = L.vscroll.left;
  }
  if ((style & WS_HSCROLL) && Height(r) >= Metric(SM_CYHSCROLL)) {
    L.hscroll = RECT{r.left, r.bottom - Metric(SM_CYHSCROLL), r.right, r.bottom};
    r.bottom = L.hscroll.top;
    // The vertical bar was laid out at full height before the horizontal one was known. It is now
    // shortened, and the corner where the two would meet becomes the size box.
    if (!IsRectEmpty(&L.vscroll)) {
      L.vscroll.bottom = r.bottom;
      L.sizebox = RECT{L.hscroll.right, L.hscroll.top, L.hscroll.right + Metric(SM_CXVSCROLL), L.hscroll.bottom};
    }
  }
  L.client = r;
  return L;
}

NcLayout MakeLayout(const Wnd* w) {
  return MakeLayoutFor(w->style, w->exStyle, HasMenuBar(w), NcWidth(w->wr), Height(w->wr));
}

bool NcIn(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

// ---- scroll bar geometry ----------------------------------------------------------------------------------
struct BarGeometry {
  RECT rc = {0, 0, 0, 0};  // the whole bar, window coordinates
  bool vertical = true;
  int arrow = 0;           // length of each arrow button
  int trackStart = 0, trackLength = 0;  // along the bar, from rc's start
  int thumbStart = 0, thumbLength = 0;  // 0: no thumb
};

// The number of steps between the lowest and highest reachable position. The last page must still
// be full, so a page of 10 on 0..100 gives 100 - 9 = 91, and position 91 shows 91 to 100. Pages of
// 0 and 1 both leave the full 100. The sum is done in 64 bits because max - min can exceed an int.
int Range(const ScrollBar& sb) {
  const int64_t r = int64_t(sb.max) - sb.min - std::max<int64_t>(int64_t(sb.page) - 1, 0);
  return int(std::clamp<int64_t>(r, 0, INT32_MAX));
}

// True while the page is smaller than the number of units. With 0..100, which is 101 units, a page
// of 100 still scrolls by one step and a page of 101 does not.
bool Scrollable(const ScrollBar& sb) { return sb.min < sb.max && int64_t(sb.page) <= int64_t(sb.max) - sb.min; }

// Turns a bar's state into pixel offsets along the bar. With a track of 200, 0..99 and a page of
// 25, the thumb is 200 * 25 / 100 = 50 long and the range is 75; position 30 then puts it (200 -
// 50) * 30 / 75 = 60 into the track. ScrollBarTrack does the inverse, so the two formulas must
// change together.
BarGeometry Geometry(const Wnd* w, int bar) {
  BarGeometry g;
  const NcLayout L = MakeLayout(w);
  g.rc = bar == SB_VERT ? L.vscroll : L.hscroll;
  g.vertical = bar == SB_VERT;
  const int length = g.vertical ? Height(g.rc) : NcWidth(g.rc);
  const int thick = g.vertical ? NcWidth(g.rc) : Height(g.rc);
  // On a very short bar the two arrows share the length equally and the track shrinks to nothing
  // or one pixel, so they never overlap.
  g.arrow = std::min(thick, length / 2);
  g.trackStart = g.arrow;
  g.trackLength = std::max(0, length - 2 * g.arrow);
  const ScrollBar& sb = w->bars[bar];
  if (!Scrollable(sb) || sb.disabled == ESB_DISABLE_BOTH) return g;
  const int64_t span = int64_t(sb.max) - sb.min + 1;
  // A page gives a proportional thumb of at least 8 pixels, so that it can still be grabbed in a
  // huge range; without a page the system's fixed thumb size is used.
  int thumb = sb.page ? int(std::max<int64_t>(int64_t(g.trackLength) * sb.page / span, 8)) : Metric(g.vertical ? SM_CYVTHUMB : SM_CXHTHUMB);
  // When the thumb doesn't fit, thumbLength stays 0. PartAt then reports nothing between the
  // arrows, so the track can't be used for paging either.
  if (thumb > g.trackLength) return g;
  const int range = Range(sb);
  const int pos = std::clamp(sb.pos, sb.min, sb.min + range);
  g.thumbLength = thumb;
  g.thumbStart = g.trackStart + (range ? int(int64_t(g.trackLength - thumb) * (pos - sb.min) / range) : 0);
  return g;
}

enum Part { kNone, kLineUp, kPageUp, kThumb, kPageDown, kLineDown };

// Arrows are tested before the thumb, and the thumb before the rest of the track. Offsets are
// half-open, so each pixel belongs to exactly one part.
Part PartAt(const BarGeometry& g, POINT pw) {
  if (!NcIn(g.rc, pw)) return kNone;
  const int along = g.vertical ? pw.y - g.rc.top : pw.x - g.rc.left;
  const int length = g.vertical ? Height(g.rc) : NcWidth(g.rc);
  if (along < g.arrow) return kLineUp;
  if (along >= length - g.arrow) return kLineDown;
  if (!g.thumbLength) return kNone;
  if (along < g.thumbStart) return kPageUp;
  if (along < g.thumbStart + g.thumbLength) return kThumb;
  return kPageDown;
}

RECT Along(const BarGeometry& g, int start, int length) {
  return g.vertical ? RECT{g.rc.left, g.rc.top + start, g.rc.right, g.rc.top + start + length}
                    : RECT{g.rc.left + start, g.rc.top, g.rc.left + start + length, g.rc.bottom};
}

// The flat look: arrow buttons, one track, the thumb with a gripper when it has room.
void DrawThemedBar(HDC dc, const BarGeometry& g, bool off, UINT disabled) {
  const int length = g.vertical ? Height(g.rc) : NcWidth(g.rc);
  const RECT a = Along(g, 0, g.arrow), b = Along(g, length - g.arrow, g.arrow);
  const int first = g.vertical ? 0 : 2;  // up or left, then down or right
  // Arrow states come in groups of four per direction, in the order up, down, left, right; within
  // a group 1 is normal and 4 disabled. A normal right arrow is (2 + 1) * 4 + 1 = 13, a disabled
  // up arrow 0 * 4 + 4 = 4.
  theme::DrawScrollbarPart(dc, SBP_ARROWBTN, first * 4 + ((off || (disabled & ESB_DISABLE_LTUP)) ? 4 : 1), a);
  theme::DrawScrollbarPart(dc, SBP_ARROWBTN, (first + 1) * 4 + ((off || (disabled & ESB_DISABLE_RTDN)) ? 4 : 1), b);
  const RECT track = Along(g, g.trackStart, g.trackLength);
  theme::DrawScrollbarPart(dc, g.vertical ? SBP_LOWERTRACKVERT : SBP_LOWERTRACKHORZ, off ? SCRBS_DISABLED : SCRBS_NORMAL,
                           track);
  if (g.thumbLength && !off) {
    const RECT t = Along(g, g.thumbStart, g.thumbLength);
    theme::DrawScrollbarPart(dc, g.vertical ? SBP_THUMBBTNVERT : SBP_THUMBBTNHORZ, SCRBS_NORMAL, t);
    if (g.thumbLength >= 16) theme::DrawScrollbarPart(dc, g.vertical ? SBP_GRIPPERVERT : SBP_GRIPPERHORZ, SCRBS_NORMAL, t);
  }
}

void DrawBar(HDC dc, const Wnd* w, int bar, bool themed) {
  const BarGeometry g = Geometry(w, bar);
  if (IsRectEmpty(&g.rc)) return;
  const ScrollBar& sb = w->bars[bar];
  // This greys the whole bar. A single disabled arrow is handled apart through the bits in
  // sb.disabled, which leave the other arrow looking normal.
  const bool off = !Scrollable(sb) || (w->style & WS_DISABLED);
  if (themed) {
    DrawThemedBar(dc, g, off, sb.disabled);
    return;
  }
  const int length = g.vertical ? Height(g.rc) : NcWidth(g.rc);
  RECT a = Along(g, 0, g.arrow), b = Along(g, length - g.arrow, g.arrow);
  const UINT first = g.vertical ? DFCS_SCROLLUP : DFCS_SCROLLLEFT, second = g.vertical ? DFCS_SCROLLDOWN : DFCS_SCROLLRIGHT;
  DrawFrameControl(dc, &a, DFC_SCROLL, first | ((off || (sb.disabled & ESB_DISABLE_LTUP)) ? DFCS_INACTIVE : 0));
  DrawFrameControl(dc, &b, DFC_SCROLL, second | ((off || (sb.disabled & ESB_DISABLE_RTDN)) ? DFCS_INACTIVE : 0));
  RECT track = Along(g, g.trackStart, g.trackLength);
  FillRect(dc, &track, GetSysColorBrush(COLOR_SCROLLBAR));
  if (g.thumbLength && !off) {
    RECT t = Along(g, g.thumbStart, g.thumbLength);
    FillRect(dc, &t, GetSysColorBrush(COLOR_BTNFACE));
    DrawEdge(dc, &t, EDGE_RAISED, BF_RECT);
  }
}

// ---- tracking ---------------------------------------------------------------------------------------------------
struct Tracking {
  WndPtr w;
  int bar = 0;
  Part part = kNone;
  int grab = 0;  // thumb: where it was taken, from the thumb's start
  bool active = false;
};

Tracking& NcTrack() {
  // Allocated once and never freed, so no destructor runs at program exit while something may
  // still use it.
  static auto* t = new Tracking;
  return *t;
}

UINT ScrollMessage(int bar) { return bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL; }

}  // namespace

// For a window that is not a child, a nonzero id stands for its menu; child windows use the field
// differently and are ruled out first. The layout and DrawFrame both depend on this answer.
bool HasMenuBar(const Wnd* w) { return !IsChildWnd(w) && !IsRoot(w) && w->id != 0 && !(w->style & WS_MINIMIZE); }

void SetMenuBarPainter(MenuBarPainter painter) {
  UiGuard g;
  g_menuBarPainter = painter;
}

// The space the frame takes on each side, without scroll bars. It must add up to the same border,
// caption, menu and client edge as MakeLayoutFor, but it knows no window size and so clips
// nothing.
RECT FrameInsets(DWORD style, DWORD exStyle, bool menu) {
  const int b = BorderWidth(style, exStyle);
  RECT in = {b, b, b, b};
  in.top += CaptionHeight(style, exStyle);
  if (menu) in.top += Metric(SM_CYMENU);
  if (exStyle & WS_EX_CLIENTEDGE) {
    in.left += 2;
    in.top += 2;
    in.right += 2;
    in.bottom += 2;
  }
  return in;
}

// The result is in the same coordinates as the rectangle passed in. A minimized window gets an
// empty client area at its top left corner. Sizes are taken in 64 bits and floored at 0, so an
// inverted or extreme rectangle can't overflow or give a negative size.
RECT DefClientRect(const Wnd* w, const RECT& window) {
  if (w->style & WS_MINIMIZE) return RECT{window.left, window.top, window.left, window.top};
  const NcLayout L = MakeLayoutFor(w->style, w->exStyle, HasMenuBar(w), int(std::max<int64_t>(0, int64_t(window.right) - window.left)),
                                 int(std::max<int64_t>(0, int64_t(window.bottom) - window.top)));
  return RECT{window.left + L.client.left, window.top + L.client.top, window.left + L.client.right,
              window.top + L.client.bottom};
}

LRESULT DefHitTest(Wnd* w, POINT screen) {
  UiGuard g;
  if (w->dead) return HTNOWHERE;
  const RECT wr = ScreenWindowRect(w);
  if (!ContainsScreenPoint(w, screen)) return HTNOWHERE;
  // A minimized window has no layout worth testing; answering caption for its whole area leaves it
  // draggable.
  if (w->style & WS_MINIMIZE) return HTCAPTION;
  const POINT p = {screen.x - wr.left, screen.y - wr.top};
  const NcLayout L = MakeLayout(w);
  if (NcIn(L.client, p)) return HTCLIENT;
  if (!NcIn(L.inner, p)) {
    if (!(w->style & WS_THICKFRAME)) return HTBORDER;
    // The diagonal zones reach at least 16 pixels along each edge, well past the border's own
    // thickness, since a corner only as large as the border would be hard to hit.
    const int corner = std::max(Metric(SM_CYCAPTION), 16);
    const bool left = p.x < corner, right = p.x >= L.window.right - corner;
    const bool top = p.y < corner, bottom = p.y >= L.window.bottom - corner;
    if (p.y < L.inner.top) return left ? HTTOPLEFT : right ? HTTOPRIGHT : HTTOP;
    if (p.y >= L.inner.bottom) return left ? HTBOTTOMLEFT : right ? HTBOTTOMRIGHT : HTBOTTOM;
    if (p.x < L.inner.left) return top ? HTTOPLEFT : bottom ? HTBOTTOMLEFT : HTLEFT;
    return top ? HTTOPRIGHT : bottom ? HTBOTTOMRIGHT : HTRIGHT;
  }
  if (NcIn(L.caption, p)) {
    // The buttons and the system menu lie inside the caption rectangle, so they have to be tested
    // before the general caption answer.
    if (NcIn(L.close, p)) return HTCLOSE;
    if (NcIn(L.maxb, p)) return HTMAXBUTTON;
    if (NcIn(L.minb, p)) return HTMINBUTTON;
    if (NcIn(L.help, p)) return HTHELP;
    if (NcIn(L.sysmenu, p)) return HTSYSMENU;
    return HTCAPTION;
  }
  if (NcIn(L.menu, p)) return HTMENU;
  if (NcIn(L.vscroll, p)) return HTVSCROLL;
  if (NcIn(L.hscroll, p)) return HTHSCROLL;
  if (NcIn(L.sizebox, p)) return (w->style & WS_THICKFRAME) ? HTGROWBOX : HTNOWHERE;
  // What is left inside the border is mainly the strip of the client edge.
  return HTBORDER;
}

void DrawFrame(Wnd* w, HDC dc) {
  NcLayout L;
  bool active;
  DWORD style, ex;
  std::u16string text;
  HWND hwnd;
  {
    // Copies what the painting needs and lets the guard go, so that drawing and the menu painter
    // below run without it. The window can change or die meanwhile, which is why it is checked
    // again before the scroll bars.
    UiGuard g;
    if (w->dead) return;
    L = MakeLayout(w);
    active = w->ncActive;
    style = w->style;
    ex = w->exStyle;
    text = w->text;
    hwnd = w->hwnd;
  }
  // Borders, from the outside in.
  RECT r = L.window;
  if ((ex & (WS_EX_STATICEDGE | WS_EX_DLGMODALFRAME)) == WS_EX_STATICEDGE) {
    DrawEdge(dc, &r, BDR_SUNKENOUTER, BF_RECT | BF_ADJUST);
  } else if ((ex & WS_EX_DLGMODALFRAME) || (style & (WS_THICKFRAME | WS_DLGFRAME))) {
    DrawEdge(dc, &r, EDGE_RAISED, BF_RECT | BF_ADJUST);
  }
  if (style & WS_THICKFRAME) {
    // BF_ADJUST has already shrunk r past the 3D edge, and each ring shrinks it by one more pixel,
    // so the count here must match the extra thickness in BorderWidth.
    for (int i = 0; i < Metric(SM_CXFRAME) - Metric(SM_CXDLGFRAME); ++i) {
      FrameRect(dc, &r, GetSysColorBrush(active ? COLOR_ACTIVEBORDER : COLOR_INACTIVEBORDER));
      InflateRect(&r, -1, -1);
    }
  }
  if ((style & (WS_BORDER | WS_DLGFRAME)) || (ex & WS_EX_DLGMODALFRAME)) {
    const bool thin = !(style & (WS_DLGFRAME | WS_THICKFRAME)) && !(ex & WS_EX_DLGMODALFRAME);
    FrameRect(dc, &r, GetSysColorBrush(thin ? COLOR_WINDOWFRAME : COLOR_BTNFACE));
  }
  // Caption.
  if (!IsRectEmpty(&L.caption)) {
    FillRect(dc, &L.caption, GetSysColorBrush(active ? COLOR_ACTIVECAPTION : COLOR_INACTIVECAPTION));
    RECT t = L.caption;
    t.left = IsRectEmpty(&L.sysmenu) ? t.left + 4 : L.sysmenu.right;
    // Goes from the leftmost button to the right and stops at the first that exists, so the title
    // ends 2 pixels before the buttons. Minimize and help never occur together.
    for (const RECT* b : {&L.minb, &L.help, &L.close})
      if (!IsRectEmpty(b)) {
        t.right = b->left - 2;
        break;
      }
    if (!text.empty() && t.right > t.left) {
      HFONT old = static_cast<HFONT>(SelectObject(dc, CaptionFont()));
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, GetSysColor(active ? COLOR_CAPTIONTEXT : COLOR_INACTIVECAPTIONTEXT));
      DrawTextW(dc, text.c_str(), int(text.size()), &t, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
      SelectObject(dc, old);
    }
    RECT b;
    if (!IsRectEmpty(&L.close)) {
      b = L.close;
      DrawFrameControl(dc, &b, DFC_CAPTION, DFCS_CAPTIONCLOSE);
    }
    if (!IsRectEmpty(&L.maxb)) {
      b = L.maxb;
      DrawFrameControl(dc, &b, DFC_CAPTION, ((style & WS_MAXIMIZE) ? DFCS_CAPTIONRESTORE : DFCS_CAPTIONMAX) |
                                                 ((style & WS_MAXIMIZEBOX) ? 0 : DFCS_INACTIVE));
    }
    if (!IsRectEmpty(&L.minb)) {
      b = L.minb;
      DrawFrameControl(dc, &b, DFC_CAPTION, DFCS_CAPTIONMIN | ((style & WS_MINIMIZEBOX) ? 0 : DFCS_INACTIVE));
    }
    if (!IsRectEmpty(&L.help)) {
      b = L.help;
      DrawFrameControl(dc, &b, DFC_CAPTION, DFCS_CAPTIONHELP);
    }
  }
  if (!IsRectEmpty(&L.menu)) {
    MenuBarPainter painter;
    {
      // The pointer is copied under the guard but called outside it, so the painter may itself use
      // functions that take or forbid the guard.
      UiGuard g;
      painter = g_menuBarPainter;
    }
    FillRect(dc, &L.menu, GetSysColorBrush(COLOR_MENUBAR));
    if (painter) painter(hwnd, dc, L.menu, active);
  }
  if (ex & WS_EX_CLIENTEDGE) {
    RECT e = L.edged;
    DrawEdge(dc, &e, EDGE_SUNKEN, BF_RECT);
  }
  const bool themed = theme::Themed(hwnd, true);
  {
    UiGuard g;
    if (w->dead) return;
    // The style is the earlier copy, but DrawBar works out the geometry afresh; a bar removed in
    // between has an empty rectangle and is skipped.
    if (style & WS_VSCROLL) DrawBar(dc, w, SB_VERT, themed);
    if (style & WS_HSCROLL) DrawBar(dc, w, SB_HORZ, themed);
  }
  if (!IsRectEmpty(&L.sizebox)) {
    RECT s = L.sizebox;
    if (themed)
      theme::DrawScrollbarPart(dc, (style & WS_THICKFRAME) ? SBP_SIZEBOX : SBP_LOWERTRACKVERT, SCRBS_NORMAL, s);
    else if (style & WS_THICKFRAME)
      DrawFrameControl(dc, &s, DFC_SCROLL, DFCS_SCROLLSIZEGRIP);
    else
      FillRect(dc, &s, GetSysColorBrush(COLOR_BTNFACE));
  }
}

bool ScrollBarRect(const Wnd* w, int bar, RECT* rc) {
  const NcLayout L = MakeLayout(w);
  *rc = bar == SB_VERT ? L.vscroll : L.hscroll;
  return !IsRectEmpty(rc);
}

// ---- tracking scroll bars --------------------------------------------------------------------------------------
void ScrollBarPress(const WndPtr& w, int bar, POINT screen) {
  Part part;
  int grab = 0;
  {
    UiGuard g;
    if (w->dead) return;
    const RECT wr = ScreenWindowRect(w.get());
    const POINT p = {screen.x - wr.left, screen.y - wr.top};
    const BarGeometry geo = Geometry(w.get(), bar);
    const ScrollBar& sb = w->bars[bar];
    if ((w->style & WS_DISABLED) || !Scrollable(sb)) return;
    part = PartAt(geo, p);
    if ((part == kLineUp && (sb.disabled & ESB_DISABLE_LTUP)) || (part == kLineDown && (sb.disabled & ESB_DISABLE_RTDN)))
      return;
    if (part == kNone) return;
    grab = (geo.vertical ? p.y - geo.rc.top : p.x - geo.rc.left) - geo.thumbStart;
    // Starting trackPos at the current position means that a drag which still maps to the same
    // position sends no SB_THUMBTRACK.
    w->bars[bar].trackPos = sb.pos;
    Tracking& t = NcTrack();
    t.w = w;
    t.bar = bar;
    t.part = part;
    t.grab = grab;
    t.active = true;
  }
  int code = -1;
  switch (part) {
    case kLineUp: code = SB_LINEUP; break;
    case kLineDown: code = SB_LINEDOWN; break;
    case kPageUp: code = SB_PAGEUP; break;
    case kPageDown: code = SB_PAGEDOWN; break;
    default: break;
  }
  // Sent after the guard's scope, because the window usually answers by calling SetScrollInfo,
  // which begins with CheckUnlocked. Tracking is already recorded, so a handler can see it or
  // cancel it.
  if (code >= 0) SendToWnd(w, ScrollMessage(bar), WPARAM(code), 0);
}

bool ScrollBarTracking() {
  UiGuard g;
  return NcTrack().active;
}

void ScrollBarCancel() {
  UiGuard g;
  NcTrack() = Tracking();
}

// Handles a mouse move or the release. Moves matter only for the thumb; for the other parts just
// the release does something, sending SB_ENDSCROLL. The stored position sb.pos is not changed
// here: the window has to set it in reply to the messages.
void ScrollBarTrack(POINT screen, bool release) {
  WndPtr w;
  int bar;
  bool thumb, changed = false;
  int pos = 0;
  {
    UiGuard g;
    Tracking& t = NcTrack();
    if (!t.active) return;
    w = t.w;
    bar = t.bar;
    thumb = t.part == kThumb;
    const int grab = t.grab;
    // Cleared before the dead check and before any message, so tracking ends even if the window is
    // gone, and a handler that starts a new press isn't wiped out afterwards. The needed fields
    // were copied above.
    if (release) t = Tracking();
    if (w->dead) return;
    if (thumb) {
      const RECT wr = ScreenWindowRect(w.get());
      const POINT p = {screen.x - wr.left, screen.y - wr.top};
      const BarGeometry geo = Geometry(w.get(), bar);
      ScrollBar& sb = w->bars[bar];
      const int along = geo.vertical ? p.y - geo.rc.top : p.x - geo.rc.left;
      const int free = geo.trackLength - geo.thumbLength;
      // Subtracting grab keeps the thumb under the same point of the mouse. With arrows of 16, a
      // grab of 10 and the mouse at 86, start is 86 - 10 - 16 = 60; with 150 free pixels and a
      // range of 75 that gives 60 * 75 / 150 = 30 steps above the minimum.
      const int start = std::clamp(along - grab - geo.trackStart, 0, std::max(free, 0));
      const int range = Range(sb);
      pos = sb.min + (free > 0 ? int(int64_t(start) * range / free) : 0);
      changed = pos != sb.trackPos;
      sb.trackPos = pos;
    }
  }
  const UINT msg = ScrollMessage(bar);
  if (thumb && (changed || release)) {
    // The message has just 16 bits for the position: 70000 arrives as 4464. The full value is in
    // trackPos, which a handler reads through GetScrollInfo with SIF_TRACKPOS. A handler may also
    // destroy the window, hence the dead checks before the next messages.
    if (changed) SendToWnd(w, msg, MAKEWPARAM(SB_THUMBTRACK, WORD(pos)), 0);
    if (release && !w->dead) SendToWnd(w, msg, MAKEWPARAM(SB_THUMBPOSITION, WORD(pos)), 0);
  }
  if (release && !w->dead) SendToWnd(w, msg, SB_ENDSCROLL, 0);
}

}  // namespace qkui

using namespace qkui;

// ---- scroll information ---------------------------------------------------------------------------------------
namespace {

// After a change of a bar: its style (shown or hidden) and the frame.
void BarChanged(HWND hwnd, bool frameChanged, bool redraw) {
  // A changed style bit alters the client area, so the frame must be recalculated, even when the
  // caller asked for no redraw. Otherwise repainting the frame is enough.
  if (frameChanged)
    SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  else if (redraw)
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_NOCHILDREN);
}

// The bar number is used as an index into the window's bars, so other values such as SB_CTL have
// to be refused first.
bool StandardBar(int bar) { return bar == SB_HORZ || bar == SB_VERT; }

}  // namespace

QKPLAT_API int SetScrollInfo(HWND hwnd, int nBar, LPCSCROLLINFO lpsi, BOOL redraw) {
  CheckUnlocked("SetScrollInfo");
  // The size that is 4 bytes shorter is the older structure without nTrackPos.
  if (!lpsi || (lpsi->cbSize != sizeof(SCROLLINFO) && lpsi->cbSize != sizeof(SCROLLINFO) - 4) || !StandardBar(nBar) ||
      (lpsi->fMask & ~(SIF_ALL | SIF_DISABLENOSCROLL))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool frameChanged = false;
  int pos;
  {
    UiGuard g;
    WndPtr w = GetWnd(hwnd);
    if (!w) return 0;
    ScrollBar& sb = w->bars[nBar];
    sb.used = true;
    const UINT m = lpsi->fMask;
    if (m & SIF_RANGE) {
      sb.min = lpsi->nMin;
      // A reversed range collapses to the single value nMin, so min <= max holds for the clamps
      // that follow.
      sb.max = std::max(lpsi->nMin, lpsi->nMax);
    }
    if (m & SIF_PAGE) sb.page = lpsi->nPage;
    const int64_t span = int64_t(sb.max) - sb.min + 1;
    // The page can't exceed the number of units: 50 on 0..9 becomes 10, which then counts as
    // nothing to scroll. A full 32-bit range has one unit more than a UINT can hold, hence the
    // second limit.
    if (int64_t(sb.page) > span) sb.page = UINT(std::min<int64_t>(span, UINT32_MAX));
    if (m & SIF_POS) sb.pos = lpsi->nPos;
    // Done last and even when no position was given, since a new range or page can make the old
    // one unreachable. With 0..99 and a page of 25, position 90 becomes 75. The caller gets this
    // clamped value back.
    sb.pos = std::clamp(sb.pos, sb.min, sb.min + Range(sb));
    pos = sb.pos;
    // Only a new range or page shows or hides the bar; setting a position leaves the style alone.
    // With SIF_DISABLENOSCROLL a bar with nothing to scroll stays visible but disabled.
    if (m & (SIF_RANGE | SIF_PAGE)) {
      const DWORD bit = nBar == SB_VERT ? WS_VSCROLL : WS_HSCROLL;
      const DWORD before = w->style;
      if (Scrollable(sb)) {
        w->style |= bit;
        // Undoes a full disable only; a single arrow turned off through EnableScrollBar stays off.
        if (sb.disabled == ESB_DISABLE_BOTH) sb.disabled = ESB_ENABLE_BOTH;
      } else if (m & SIF_DISABLENOSCROLL) {
        w->style |= bit;
        sb.disabled = ESB_DISABLE_BOTH;
      } else {
        w->style &= ~bit;
      }
      frameChanged = before != w->style;
    }
  }
  BarChanged(hwnd, frameChanged, redraw != 0);
  return pos;
}

QKPLAT_API BOOL GetScrollInfo(HWND hwnd, int nBar, LPSCROLLINFO lpsi) {
  if (!lpsi || (lpsi->cbSize != sizeof(SCROLLINFO) && lpsi->cbSize != sizeof(SCROLLINFO) - 4) || !StandardBar(nBar)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  UiGuard g;
  WndPtr w = GetWnd(hwnd);
  if (!w) return FALSE;
  const ScrollBar& sb = w->bars[nBar];
  // A bar hidden by its style still answers once it has been set up; the error is for bars that
  // were neither used nor given by the style.
  if (!sb.used && !(w->style & (nBar == SB_VERT ? WS_VSCROLL : WS_HSCROLL))) {
    SetLastError(ERROR_NO_SCROLLBARS);
    return FALSE;
  }
  if (lpsi->fMask & SIF_RANGE) {
    lpsi->nMin = sb.min;
    lpsi->nMax = sb.max;
  }
  if (lpsi->fMask & SIF_PAGE) lpsi->nPage = sb.page;
  if (lpsi->fMask & SIF_POS) lpsi->nPos = sb.pos;
  // The shorter structure ends before nTrackPos, so writing it would go past the caller's memory.
  if ((lpsi->fMask & SIF_TRACKPOS) && lpsi->cbSize == sizeof(SCROLLINFO)) lpsi->nTrackPos = sb.trackPos;
  return TRUE;
}

QKPLAT_API int SetScrollPos(HWND hWnd, int nBar, int nPos, BOOL bRedraw) {
  SCROLLINFO si = {sizeof(si), SIF_POS, 0, 0, 0, 0, 0};
  if (!GetScrollInfo(hWnd, nBar, &si)) {
    // A bar that was never set: it gets the default range.
    SCROLLINFO init = {sizeof(init), SIF_RANGE, 0, 100, 0, 0, 0};
    if (!IsWindow(hWnd) || !StandardBar(nBar)) return 0;
    SetScrollInfo(hWnd, nBar, &init, FALSE);
    si.nPos = 0;
  }
  const int old = si.nPos;
  si.fMask = SIF_POS;
  si.nPos = nPos;
  SetScrollInfo(hWnd, nBar, &si, bRedraw);
  return old;
}

QKPLAT_API int GetScrollPos(HWND hWnd, int nBar) {
  SCROLLINFO si = {sizeof(si), SIF_POS, 0, 0, 0, 0, 0};
  return GetScrollInfo(hWnd, nBar, &si) ? si.nPos : 0;
}

QKPLAT_API BOOL SetScrollRange(HWND hWnd, int nBar, int nMinPos, int nMaxPos, BOOL bRedraw) {
  // Measured in 64 bits, because -2000000000 to 2000000000 would overflow an int before it could
  // be refused. A reversed range passes and is collapsed by SetScrollInfo.
  if (int64_t(nMaxPos) - nMinPos > INT32_MAX) {
    SetLastError(ERROR_INVALID_SCROLLBAR_RANGE);
    return FALSE;
  }
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  SCROLLINFO si = {sizeof(si), SIF_RANGE, nMinPos, nMaxPos, 0, 0, 0};
  SetScrollInfo(hWnd, nBar, &si, bRedraw);
  return StandardBar(nBar);
}

QKPLAT_API BOOL GetScrollRange(HWND hWnd, int nBar, LPINT lpMinPos, LPINT lpMaxPos) {
  if (!lpMinPos || !lpMaxPos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpMinPos = *lpMaxPos = 0;
  SCROLLINFO si = {sizeof(si), SIF_RANGE, 0, 0, 0, 0, 0};
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // A bar without information still succeeds and reports 0 and 0 from above.
  if (GetScrollInfo(hWnd, nBar, &si)) {
    *lpMinPos = si.nMin;
    *lpMaxPos = si.nMax;
  }
  return TRUE;
}

QKPLAT_API BOOL ShowScrollBar(HWND hWnd, int wBar, BOOL bShow) {
  CheckUnlocked("ShowScrollBar");
  DWORD bits = wBar == SB_HORZ ? WS_HSCROLL : wBar == SB_VERT ? WS_VSCROLL : wBar == SB_BOTH ? WS_HSCROLL | WS_VSCROLL : 0;
  if (!bits) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool changed;
  {
    UiGuard g;
    WndPtr w = GetWnd(hWnd);
    if (!w) return FALSE;
    const DWORD before = w->style;
    if (bShow)
      w->style |= bits;
    else
      w->style &= ~bits;
    // Marking the bar as used lets GetScrollInfo go on answering after the bar is hidden. Range
    // and position are untouched, and a later SetScrollInfo with a range or page decides the
    // visibility anew.
    if (bits & WS_HSCROLL) w->bars[SB_HORZ].used = true;
    if (bits & WS_VSCROLL) w->bars[SB_VERT].used = true;
    changed = before != w->style;
  }
  BarChanged(hWnd, changed, false);
  return TRUE;
}

QKPLAT_API BOOL EnableScrollBar(HWND hWnd, UINT wSBflags, UINT wArrows) {
  CheckUnlocked("EnableScrollBar");
  if ((wSBflags != SB_HORZ && wSBflags != SB_VERT && wSBflags != SB_BOTH) || wArrows > ESB_DISABLE_BOTH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool changed = false;
  {
    UiGuard g;
    WndPtr w = GetWnd(hWnd);
    if (!w) return FALSE;
    for (int bar : {SB_HORZ, SB_VERT}) {
      if (wSBflags != SB_BOTH && UINT(bar) != wSBflags) continue;
      if (w->bars[bar].disabled != wArrows) changed = true;
      // Stored for later painting and presses; the style bit and the range don't change, so a
      // repaint of the frame is enough. The function returns TRUE only if at least one bar had a
      // different setting before.
      w->bars[bar].disabled = wArrows;
      w->bars[bar].used = true;
    }
  }
  if (changed) BarChanged(hWnd, false, true);
  return changed;
}
