// The tab control's geometry: strip metrics, tab rectangles, the shortened texts of the
// fit-to-width mode, the scroll arrows and the horizontal scroll position, and the boxes inside a
// tab.
#include <cmath>
#include <cstring>

#include "ui/editors/qktabctrl_internal.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace qktab {

namespace {

// Measures in the font currently selected into dc, so callers select the tab's font first.
int TabTextWidth(HDC dc, const WCHAR* text, int length) {
  if (length <= 0) return 0;
  SIZE size = {};
  GetTextExtentPoint32W(dc, text, length, &size);
  return size.cx;
}

// Layout measures upright tabs in bold when it is available, even unselected ones, because
// TabTextFont draws the selected tab bold. The room is then already there when the selection
// changes.
HFONT TabMainFont(const tQKTABCTRLSTATE* s) {
  return (!s->fontBold || (s->flags & kNoBold)) ? s->fontRegular : s->fontBold;
}

HFONT TabItalicFont(const tQKTABCTRLSTATE* s) {
  return (!s->fontBoldItalic || (s->flags & kNoBold)) ? s->fontItalic : s->fontBoldItalic;
}

void TabMoveTabs(tQKTABCTRLSTATE* s, int dx) {
  for (DWORD i = 0; i < s->count; ++i) {
    s->tabs[i].rect.left += dx;
    s->tabs[i].rect.right += dx;
  }
}

// Bits 0x10 and 0x20: the first tab begins left of VL, the last ends right of VR.
void TabSetArrowEnables(tQKTABCTRLSTATE* s, int vl, int vr) {
  // Reads the first and last tab, so count must be at least 1; both callers return early on an
  // empty control.
  s->scrollFlags &= ~(kLeftEnabled | kRightEnabled);
  if (s->tabs[0].rect.left < vl) s->scrollFlags |= kLeftEnabled;
  if (s->tabs[s->count - 1].rect.right > vr) s->scrollFlags |= kRightEnabled;
}

// Marks the tabs that overflow their share between the two passes of FitTexts.
constexpr DWORD kTabOverflowing = 0xFFFFFFFFu;

int TabFirstReaching(const tQKTABCTRLSTATE* s, int vl) {
  for (DWORD i = 0; i < s->count; ++i)
    if (s->tabs[i].rect.right >= vl) return (int)i;
  return -1;
}

}  // namespace

void InitMetrics(HWND, tQKTABCTRLSTATE* s, double scale) {
  const double k = scale == 0.0 ? 1.0 : scale;
  SIZE zero = {};
  QkGetTextExtent(TabMainFont(s), u"0", 1, &zero);
  const bool slanted = Slanted(s);
  // The height is rounded up to even so that half of it is exact. A digit 15 high in a slanted
  // strip at scale 1 gives 19, then 20, and a slant of 3 + 10 = 13.
  int h = zero.cy + (int)(slanted ? 4.0 * k : 6.0 * k);
  if (h & 1) ++h;
  s->tabHeight = h;
  s->slant = (int)(slanted ? 3.0 * k : 1.0 * k) + h / 2;
}

// Places the tabs from the unscrolled origin, then lets UpdateScroll shift them. An empty client
// area only sets clientEmpty and leaves the old rectangles alone.
void Layout(HWND hwnd, tQKTABCTRLSTATE* s, BOOL ensureVisible) {
  RECT c;
  GetClientRect(hwnd, &c);
  if (c.left >= c.right || c.top >= c.bottom) {
    s->clientEmpty = 1;
    return;
  }
  s->clientEmpty = 0;
  HDC dc = GetDC(hwnd);
  RECT strip = c;
  if (s->flags & kBottom)
    strip.top = c.bottom - s->tabHeight;
  else
    strip.bottom = c.top + s->tabHeight;
  HFONT mainFont = TabMainFont(s), italicFont = TabItalicFont(s);
  const float k = Scale(s);
  const bool slanted = Slanted(s);
  int pad = (int)(6.0f * k);
  tXPTHEME* theme = ActiveTheme(s);
  if (theme && !slanted && theme->GetThemeBackgroundContentRect) {
    RECT content = strip;
    if (SUCCEEDED(theme->GetThemeBackgroundContentRect(theme->hTheme[QKXPTHEME_BUTTON], dc, BP_PUSHBUTTON, PBS_NORMAL,
                                                       &strip, &content)))
      pad = (strip.right - strip.left) - (content.right - content.left) + 5;
  }
  int x = slanted ? 0 : s->slant;
  // The check box takes a square as high as the strip, so that height joins the padding: 6 + 22 =
  // 28 for an unslanted strip 22 high.
  if (s->checkBoxes) pad = (slanted ? 10 : pad) + (strip.bottom - strip.top);
  if (s->flags & kSegmented) {
    ++strip.top;
    ++strip.bottom;
  }
  HGDIOBJ oldFont = SelectObject(dc, mainFont);
  // Must run before the loop below, which reads the shownChars and suffix set here.
  if (s->flags & kFitWidth) FitTexts(dc, strip, s, pad);
  const int extra = slanted ? 2 * s->slant : 0;
  int buttons = 0;
  if (s->closeButtons || s->toggleButton) buttons = (s->flags & kNoBold) ? 7 * s->slant / 4 : 2 * s->slant;
  for (DWORD i = 0; i < s->count; ++i) {
    tQKTABCTRLTAB& tab = s->tabs[i];
    SelectObject(dc, tab.italic ? italicFont : mainFont);
    int w;
    if (s->flags & kFitWidth)
      w = TabTextWidth(dc, tab.text, (int)tab.shownChars) + TabTextWidth(dc, tab.suffix, lstrlenW(tab.suffix));
    else
      w = TabTextWidth(dc, tab.text, lstrlenW(tab.text));
    const int right = x + extra + buttons + w + pad;
    tab.rect = RECT{x, strip.top, right, strip.bottom};
    // Unslanted tabs leave a gap of one slant for the connector, square slanted ones touch, the
    // others overlap by one slant. With slant 13, padding 6 and text 50 wide, a slanted first tab
    // spans 0 to 82 and the next starts at 69.
    if (!slanted)
      x = right + s->slant;
    else if (s->flags & kSquareTabs)
      x = right;
    else
      x = right - s->slant;
  }
  SelectObject(dc, oldFont);
  ReleaseDC(hwnd, dc);
  s->contentRight = x + ((s->flags & kButtonTabs) ? 0 : s->slant);
  s->contentBottom = strip.bottom;
  s->scrollFlags &= ~(kRepeatLeft | kRepeatRight | kLeftPressed | kRightPressed);
  UpdateScroll(hwnd, s, ensureVisible);
}

// The first pass gives each tab an equal share and pools what the fitting tabs leave over; the
// second splits the pool among the rest. With a share of 70 and texts 40, 50, 90 and 120 wide, the
// pool is 30 + 20 = 50 and two overflow, so their limit is 70 + 25 = 95: the third now fits and
// only the last is shortened.
void FitTexts(HDC dc, const RECT& strip, tQKTABCTRLSTATE* s, int pad) {
  const int n = (int)s->count;
  if (n == 0) return;
  HFONT mainFont = TabMainFont(s), italicFont = TabItalicFont(s);
  const int share = ((strip.right - strip.left) - (pad + 2 * s->slant) * n) / n;
  int pool = 0, overflowing = 0;
  for (int i = 0; i < n; ++i) {
    tQKTABCTRLTAB& tab = s->tabs[i];
    SelectObject(dc, tab.italic ? italicFont : mainFont);
    tab.suffix[0] = 0;
    const int length = lstrlenW(tab.text);
    int width = TabTextWidth(dc, tab.text, length);
    if (tab.modified) {
      lstrcpynW(tab.suffix, u" *", 32);
      width += s->modifiedExtent.cx;
    }
    if (width >= share) {
      tab.shownChars = kTabOverflowing;
      ++overflowing;
    } else {
      tab.shownChars = (DWORD)length;
      pool += share - width;
    }
  }
  if (!overflowing) return;
  const int wider = share + pool / overflowing;
  for (int i = 0; i < n; ++i) {
    tQKTABCTRLTAB& tab = s->tabs[i];
    if (tab.shownChars != kTabOverflowing) continue;  // fitted in the first pass
    const int length = lstrlenW(tab.text);
    SelectObject(dc, tab.italic ? italicFont : mainFont);
    const int starred = tab.modified ? s->modifiedExtent.cx : 0;
    if (TabTextWidth(dc, tab.text, length) + starred < wider) {
      tab.shownChars = (DWORD)length;
      continue;
    }
    if (length <= 16) {
      // Short texts are never shortened.
      tab.shownChars = (DWORD)length;
      lstrcpynW(tab.suffix, tab.modified ? u" *" : u"", 32);
      continue;
    }
    lstrcpynW(tab.suffix, tab.modified ? u" *..." : u"...", 32);
    // Sixteen characters is the floor, kept when no longer prefix fits. The loop tries the longest
    // prefix first, so the first hit is the best one.
    tab.shownChars = 16;
    for (int m = length - 1; m >= 17; --m) {
      if (TabTextWidth(dc, tab.text, m) + s->ellipsisExtent.cx + starred < wider) {
        tab.shownChars = (DWORD)m;
        break;
      }
    }
  }
}

void UpdateScroll(HWND hwnd, tQKTABCTRLSTATE* s, BOOL ensureVisible) {
  if (s->count < 2) return;
  RECT c;
  GetClientRect(hwnd, &c);
  const int d = Slanted(s) ? 0 : s->slant;
  const int vl = c.left + d;
  const int hc = c.bottom - c.top;
  // Both arrows are squares of side hc - 4, side by side at the right end. In a client area 400
  // wide and 22 high they span 364 to 382 and 382 to 400.
  s->rightArrowRect = RECT{c.right - hc + 4, c.top + 2, c.right, c.bottom - 2};
  s->leftArrowRect = s->rightArrowRect;
  OffsetRect(&s->leftArrowRect, -(hc - 4), 0);
  const bool empty = vl >= c.right || c.top >= c.bottom;
  const bool bring = ensureVisible || s->ensurePending;
  // A request to show the selected tab that arrives while there is no room is remembered and
  // carried out by a later call.
  s->ensurePending = bring && empty ? 1 : 0;
  const int vr = (s->scrollFlags & kArrowsShown) ? s->leftArrowRect.left - s->slant / 2 : c.right;
  s->visibleHeight = hc;
  s->visibleWidth = vr - vl;
  if (s->firstVisible < 0 || s->firstVisible >= (int)s->count) s->firstVisible = 0;
  int shift = s->tabs[s->firstVisible].rect.left - vl;
  if (shift < 0) shift = 0;
  if (bring && !empty && ValidTab(s, s->selected)) {
    const RECT& sel = s->tabs[s->selected].rect;
    // The right edge is tested first, so a tab wider than the view is aligned by its right end.
    if (sel.right > vr)
      shift = sel.right - vr;
    else if (sel.left < vl)
      shift = sel.left - vl;
  }
  const int last = (int)s->count - 1;
  // Once the tabs are scrolled, the shift may not pull the last tab's end inside vr. If that tab
  // ends at 500, vr is 400 and the shift is 130, the overshoot of 30 is taken off.
  if (s->tabs[0].rect.left < d) {
    const int overshoot = shift - (s->tabs[last].rect.right - vr);
    if (overshoot > 0) shift -= overshoot;
  }
  TabMoveTabs(s, -shift);
  while (s->firstVisible >= 1 && s->tabs[s->firstVisible].rect.left > vl) --s->firstVisible;
  // Arrows are assumed first and dropped again if the whole row fits. The next call reads this
  // flag when it works out vr.
  s->scrollFlags |= kArrowsShown;
  if (s->tabs[0].rect.left >= vl && s->tabs[last].rect.right <= vr) {
    s->scrollFlags &= ~kArrowsShown;
    TabMoveTabs(s, vl - s->tabs[0].rect.left);
  }
  TabSetArrowEnables(s, vl, vr);
  RebuildTools(hwnd, s);
}

void ScrollStep(HWND hwnd, tQKTABCTRLSTATE* s, int step) {
  if (s->count == 0) return;
  RECT c;
  GetClientRect(hwnd, &c);
  const int d = Slanted(s) ? 0 : s->slant;
  const int vl = c.left + d;
  const int vr = s->leftArrowRect.left - s->slant / 2;
  const int last = (int)s->count - 1;
  // Going left aligns the left edge of a cut-off tab, or of the one before it, with vl.
  if (step < 1) {
    int t = TabFirstReaching(s, vl);
    if (t < 0) t = last;
    if (s->tabs[t].rect.left >= vl) t = t > 0 ? t - 1 : 0;
    TabMoveTabs(s, vl - s->tabs[t].rect.left);
  } else {
    // Going right finds the last tab that begins before vr, takes the next one if that tab is
    // fully visible, and aligns its right edge with vr.
    int t = last;
    while (t >= 1 && s->tabs[t].rect.left > vr) --t;
    if (s->tabs[t].rect.right <= vr && t < last) ++t;
    TabMoveTabs(s, vr - s->tabs[t].rect.right);
  }
  const int first = TabFirstReaching(s, vl);
  // Recorded so that the next UpdateScroll returns to this position after a new layout.
  if (first >= 0) s->firstVisible = first;
  TabSetArrowEnables(s, vl, vr);
  RebuildTools(hwnd, s);
}

// Painting and hit testing share this box. For a tab 22 high it is 11 wide, starting 21 left of
// the right edge and 5 below the top.
void CloseBox(const RECT& r, int* x, int* y, int* size) {
  const int h = r.bottom - r.top, half = h / 2, quarter = h / 4;
  *x = r.right - 2 * half + 1;
  *y = r.top + half - quarter - 1;
  *size = half;
}

void ToggleBox(const RECT& r, int* x, int* y, int* size) {
  const int h = r.bottom - r.top, half = h / 2, quarter = h / 4;
  *x = r.right - 2 * h + 1;
  *y = r.top + half - quarter - 1;
  *size = half;
}

namespace {
bool TabInSquare(int x, int y, int size, POINT pt) {
  return pt.x >= x && pt.x < x + size && pt.y >= y && pt.y < y + size;
}
}  // namespace

bool InCloseBox(const RECT& r, POINT pt) {
  int x, y, size;
  CloseBox(r, &x, &y, &size);
  return TabInSquare(x, y, size, pt);
}

bool InToggleBox(const RECT& r, POINT pt) {
  int x, y, size;
  ToggleBox(r, &x, &y, &size);
  return TabInSquare(x, y, size, pt);
}

int CheckBoxShift(const tQKTABCTRLSTATE* s) { return Slanted(s) && !(s->flags & kSquareTabs) ? s->slant : 0; }

bool InCheckBox(const tQKTABCTRLSTATE* s, const RECT& r, POINT pt) {
  const int left = r.left + CheckBoxShift(s);
  return pt.x >= left && pt.x < left + (r.bottom - r.top) - 3 && pt.y >= r.top && pt.y < r.bottom;
}

// Where slanted tabs overlap, the left one wins because the search runs from the first tab.
int TabAt(const tQKTABCTRLSTATE* s, POINT pt) {
  for (DWORD i = 0; i < s->count; ++i)
    if (PtInRect(&s->tabs[i].rect, pt)) return (int)i;
  return -1;
}

}  // namespace qktab
