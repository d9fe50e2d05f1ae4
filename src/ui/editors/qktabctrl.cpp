// The tab control's class, state record, tab set and private messages.
#include "ui/editors/qktabctrl.h"

#include <cstring>

#include "base/qklang.h"
#include "base/qkresource.h"
#include "ui/editors/qktabctrl_internal.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace qktab {

namespace {

// Set by TabControlInitialize before it registers the class, and read elsewhere through
// Instance().
HINSTANCE g_tabInstance = nullptr;

// Window style -> state bit.
struct TabStyleBit {
  DWORD style;
  DWORD state;
};
// TabSetStyle walks the whole table and sets or clears each state bit in it. Bits absent from it,
// such as kHasFocus and kDeferUpdate, therefore survive a style change.
constexpr TabStyleBit kTabStyleBits[] = {
    {QKTCS_BOTTOM, kBottom},
    {QKTCS_SEGMENTED, kSegmented},
    {QKTCS_NOFOCUSRECT, kNoFocusRect},
    {QKTCS_FOCUSONCLICK, kFocusOnClick},
    {QKTCS_BUTTONTABS, kButtonTabs},
    {QKTCS_NOBOLD, kNoBold},
    {QKTCS_DOUBLEBUFFER, kDoubleBuffer},
    {QKTCS_PLAINSELECTED, kPlainSelected},
    {QKTCS_UICOLORS, kUiColors},
    {QKTCS_SQUARETABS, kSquareTabs},
    {QKTCS_FITWIDTH, kFitWidth},
};

// Copies at most max characters of a text that need not be terminated within them; the result is
// terminated. The length copied.
int CopyTabText(WCHAR* dest, const WCHAR* source, int max) {
  // The terminator goes to dest[n] and n can reach max, so dest needs room for max + 1 characters.
  // A null source yields an empty string and 0.
  int n = 0;
  if (source)
    while (n < max && source[n]) {
      dest[n] = source[n];
      ++n;
    }
  dest[n] = 0;
  return n;
}

const WCHAR* TabItemText(const tQKTABCTRLITEM& item, bool longText) {
  return longText ? item.longText : item.shortText;
}

// Replaces the whole tab set and its options. Returns the number of tabs stored, which may be less
// than info->count, or -1 when info is null or too short to hold a count.
LRESULT TabSetItems(HWND hwnd, tQKTABCTRLSTATE* s, const tQKTABCTRLINFO* info) {
  if (!info || info->cbSize < 8) return -1;
  // Number of complete item records that fit in cbSize after the 20 header bytes: 1212 bytes give
  // (1212 - 20) / 596 = 2. The test for less than 20 keeps the unsigned subtraction from wrapping.
  const DWORD held = info->cbSize < 20 ? 0 : (info->cbSize - 20) / 596;
  DWORD n = info->count;
  if (n > held) n = held;
  // The record array was sized in TabCreate and is not enlarged here, so surplus items are
  // dropped.
  if (n > s->capacity) n = s->capacity;
  // Options are replaced, not merged: a caller whose structure ends before the flags turns all of
  // them off.
  const DWORD f = info->cbSize >= 20 ? info->flags : 0;
  s->dragEnabled = (f & QKTCF_DRAG) ? 1 : 0;
  s->checkBoxes = (f & QKTCF_CHECKBOXES) ? 1 : 0;
  s->arrowTip = (f & QKTCF_ARROWTIP) ? 1 : 0;
  s->tabTips = (f & QKTCF_TABTIPS) ? 1 : 0;
  s->closeButtons = (f & QKTCF_CLOSEBUTTONS) ? 1 : 0;
  s->toggleButton = (f & QKTCF_TOGGLEBUTTON) ? 1 : 0;
  s->toggleState = (f & QKTCF_TOGGLESTATE) ? 1 : 0;
  s->scale = info->cbSize >= 16 ? (float)info->scale : 0.0f;
  if (s->closeButtons || s->toggleButton) s->hoverTracking = 1;
  const bool longText = (f & QKTCF_LONGTEXT) != 0;
  // Width of the source field, which may be full with no terminator; incoming has 257 characters
  // so that 256 and a terminator fit.
  const int window = longText ? 256 : 32;
  // With kFitWidth, a nonempty set is laid out again even when no text differs.
  bool changed = (s->flags & kFitWidth) != 0;
  for (DWORD i = 0; i < n; ++i) {
    const tQKTABCTRLITEM& item = info->items[i];
    tQKTABCTRLTAB& tab = s->tabs[i];
    WCHAR incoming[257];
    CopyTabText(incoming, TabItemText(item, longText), window);
    // Must run before the next copy overwrites the old text it compares with.
    if (!changed && QkStrCmpN(incoming, tab.text, window) != 0) changed = true;
    CopyTabText(tab.text, incoming, longText ? 255 : 31);
    tab.suffix[0] = 0;
    tab.shownChars = 0;
    tab.id = item.id;
    tab.unchecked = item.unchecked;
    tab.italic = item.italic;
    tab.marked = item.marked;
    tab.modified = item.modified;
  }
  const DWORD previous = s->count;
  s->count = n;
  // A selection the smaller set no longer holds is dropped, so that no stale record is drawn or
  // hit.
  if (s->selected >= (int)n) {
    s->selected = -1;
    SetRectEmpty(&s->selectedRect);
    SetWindowTextW(hwnd, u"");
  }
  if (s->hotIndex >= (int)n) s->hotIndex = -1;
  // Falls back to the last remaining tab, or 0 for an empty set: with 3 tabs left, a first visible
  // index of 5 becomes 2.
  if (s->firstVisible >= (int)n) s->firstVisible = n ? (int)n - 1 : 0;
  // The count test also catches a set that has just become empty, which the first condition
  // excludes.
  if ((n > 0 && changed) || n != previous) Layout(hwnd, s, TRUE);
  return (LRESULT)n;
}

// With a null info this only asks for the count. Otherwise it fills as many records as the
// caller's cbSize holds and still returns the full tab count, so a caller can see that its buffer
// was too small.
LRESULT TabGetItems(tQKTABCTRLSTATE* s, tQKTABCTRLINFO* info) {
  if (!info) return (LRESULT)s->count;
  if (info->cbSize < QKTABCTRLINFO_SIZE(1)) return -1;
  const DWORD held = (info->cbSize - 20) / 596;
  // The caller's own flag picks the field to fill, whichever form the texts were set in. The short
  // form cuts a text to 31 characters.
  const bool longText = (info->flags & QKTCF_LONGTEXT) != 0;
  for (DWORD j = 0; j < s->count && j < held; ++j) {
    tQKTABCTRLITEM& item = info->items[j];
    if (longText)
      CopyTabText(item.longText, s->tabs[j].text, 255);
    else
      CopyTabText(item.shortText, s->tabs[j].text, 31);
    item.id = s->tabs[j].id;
    info->count = j + 1;
  }
  return (LRESULT)s->count;
}

// Returns the length stored, or -1 for a bad index, a null text or a text equal to the present
// one; in those cases nothing is laid out or redrawn.
LRESULT TabSetItemText(HWND hwnd, tQKTABCTRLSTATE* s, WPARAM index, LPCWSTR text) {
  if (index >= s->count || !text) return -1;
  WCHAR incoming[256];
  const int n = CopyTabText(incoming, text, 255);
  tQKTABCTRLTAB& tab = s->tabs[index];
  if (lstrcmpW(incoming, tab.text) == 0) return -1;
  // Copies the full buffer, not just the string, so tab.text must hold at least 256 characters.
  std::memcpy(tab.text, incoming, sizeof incoming);
  // The window text mirrors the selected tab's text, as SetCurSel sets it, and has to follow a
  // rename.
  if ((int)index == s->selected) SetWindowTextW(hwnd, tab.text);
  Layout(hwnd, s, FALSE);
  Update(hwnd, s);
  return n;
}

// Changes only s->flags. The returned value is the window's own style, which is not written here.
LRESULT TabSetStyle(HWND hwnd, tQKTABCTRLSTATE* s, DWORD style) {
  for (const TabStyleBit& b : kTabStyleBits) {
    if (style & b.style)
      s->flags |= b.state;
    else
      s->flags &= ~b.state;
  }
  Update(hwnd, s);
  return (LRESULT)(DWORD)GetWindowLongW(hwnd, GWL_STYLE);
}

RECT TabClientRect(HWND hwnd) {
  RECT c;
  GetClientRect(hwnd, &c);
  return c;
}

// Turns a screen point into an insertion place from 0 to count, the same numbering
// TabSetInsertMark takes, or -1 for no place. With tabs at 0-100 and 100-200, x = 40 gives 0, x =
// 60 gives 1 and x = 170 gives 2.
LRESULT TabDropHitTest(HWND hwnd, tQKTABCTRLSTATE* s, LPARAM lp) {
  // The casts to short keep the sign: screen coordinates are negative on a monitor left of or
  // above the primary one.
  POINT pt = {(short)LOWORD(lp), (short)HIWORD(lp)};
  ScreenToClient(hwnd, &pt);
  const RECT c = TabClientRect(hwnd);
  const bool inY = pt.y >= c.top && pt.y < c.bottom;
  if (!inY) return -1;
  // The scroll arrows may cover tabs, so they are tested before the tab rectangles; a drop there
  // means the end.
  if ((s->scrollFlags & kArrowsShown) && pt.x >= s->leftArrowRect.left && pt.x < c.right) return (LRESULT)s->count;
  if (pt.x >= c.left) {
    for (DWORD i = 0; i < s->count; ++i) {
      const RECT& r = s->tabs[i].rect;
      // The first tab whose middle lies right of the point is the one to insert before.
      if ((r.left + r.right) / 2 > pt.x) return (LRESULT)i;
    }
  }
  // Besides answering for an empty control, this keeps count - 1 below from wrapping.
  if (s->count == 0) return (pt.x >= c.left && pt.x < c.right) ? 0 : -1;
  const RECT& last = s->tabs[s->count - 1].rect;
  if (pt.x >= (last.left + last.right) / 2 && pt.x < c.right) return (LRESULT)s->count;
  return -1;
}

// Shows the insertion mark as the window's caret and returns the previous mark. Mark k lies
// between tabs k - 1 and k, and -1 removes it. The caret exists exactly while insertMark is not
// -1, which TabDestroy relies on.
LRESULT TabSetInsertMark(HWND hwnd, tQKTABCTRLSTATE* s, int k) {
  const int previous = s->insertMark;
  if (k == -1) {
    if (previous != -1) {
      HideCaret(hwnd);
      DestroyCaret();
      s->insertMark = -1;
    }
    return previous;
  }
  if (k == previous) return k;
  // An index outside 0..count names no place between tabs: nothing changes.
  if (k < 0 || k > (int)s->count) return previous;
  s->insertMark = k;
  const RECT c = TabClientRect(hwnd);
  // CreateCaret destroys the previous caret itself, so moving a mark needs no DestroyCaret. The
  // new caret stays hidden until ShowCaret.
  CreateCaret(hwnd, nullptr, 3, c.bottom - c.top);
  int x;
  // The mark is centred in the gap: between a tab ending at 100 and one starting at 104, x is 102.
  // Place 0 uses the gap between the client edge and the first tab.
  if (k == 0)
    x = ((s->count ? s->tabs[0].rect.left : c.left) + c.left) / 2;
  else if (k < (int)s->count)
    x = (s->tabs[k - 1].rect.right + s->tabs[k].rect.left) / 2;
  else
    x = (s->tabs[k - 1].rect.right + s->contentRight + c.left) / 2;
  // Keeps the mark from being drawn over the scroll arrows.
  if (k > 0 && (s->scrollFlags & kArrowsShown) && x > s->leftArrowRect.left - 2) x = s->leftArrowRect.left - 2;
  // The caret is 3 pixels wide, so starting one pixel to the left centres it on x.
  SetCaretPos(x - 1, 0);
  ShowCaret(hwnd);
  return previous;
}

LRESULT TabHideInsertMark(HWND hwnd, tQKTABCTRLSTATE* s) { return TabSetInsertMark(hwnd, s, -1); }

// The low word of wp is the tab's id; a nonzero high word asks for the full rectangle instead of
// the visible part. With duplicate ids the first tab wins. A null out just tests whether the id
// exists.
LRESULT TabItemRectById(tQKTABCTRLSTATE* s, WPARAM wp, RECT* out) {
  const DWORD id = LOWORD(wp);
  for (DWORD i = 0; i < s->count; ++i) {
    if (s->tabs[i].id != id) continue;
    if (out) {
      if (HIWORD(wp)) {
        *out = s->tabs[i].rect;
      } else {
        const RECT visible = {0, 0, s->visibleWidth, s->visibleHeight};
        // A tab scrolled wholly out of view gives an empty rectangle, yet the result is still 1.
        IntersectRect(out, &s->tabs[i].rect, &visible);
      }
    }
    return 1;
  }
  return 0;
}

// The creation sequence; FALSE when the state cannot be had.
bool TabCreate(HWND hwnd, const CREATESTRUCTW* cs) {
  const tQKTABCTRLINFO* info = cs ? static_cast<const tQKTABCTRLINFO*>(cs->lpCreateParams) : nullptr;
  ULONGLONG capacity = 8;
  // Capacity is fixed here for the window's life: an initial count of 3 reserves 8 tabs, a count
  // of 20 reserves 20. A later TabSetItems cannot store more.
  if (info && info->cbSize > 8 && info->count >= 8) capacity = info->count;
  const DWORD style = cs ? (DWORD)cs->style : 0;
  if (!(style & QKTCS_UICOLORS)) {
    tXPTHEME* rec = XPTheme_GetDefault();
    if (!rec) {
      XPTheme_Initialize(qk::XPThemeDefaultRecord(), hwnd, 1);
      rec = XPTheme_GetDefault();
    }
    // The theme record disagrees with the system's present state, so a refresh is requested. It is
    // posted, not sent, and so arrives only after this creation code has returned to the message
    // loop.
    if (rec && rec->options && rec->IsThemeActive && (rec->IsThemeActive() ? 1u : 0u) != (rec->active ? 1u : 0u))
      PostMessageW(hwnd, WM_THEMECHANGED, 0, 0);
  }
  // Computed in 64 bits so that a huge count cannot wrap to a small allocation; the next line
  // refuses such a size.
  const ULONGLONG bytes = offsetof(tQKTABCTRLSTATE, tabs) + (capacity + 2) * sizeof(tQKTABCTRLTAB);
  if (bytes > 0x7FFFFFFFull) return false;
  // Zero-filled, so fields not set below start at 0. The block stays locked until TabDestroy,
  // which keeps the pointer in GWLP_USERDATA valid.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, (SIZE_T)bytes);
  tQKTABCTRLSTATE* s = block ? static_cast<tQKTABCTRLSTATE*>(GlobalLock(block)) : nullptr;
  if (!s) {
    if (block) GlobalFree(block);
    return false;
  }
  s->block = block;
  s->hwnd = hwnd;
  // From here on State() finds the record, and messages sent to the window during the remaining
  // steps reach the control's handlers.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, (LONG_PTR)s);
  s->selected = -1;
  s->flags = 0;
  SetWindowTextW(hwnd, u"");
  s->insertMark = -1;
  s->dragEnabled = 0;
  s->flashIndex = -1;
  s->hotIndex = -1;  // no tab is under the pointer yet: the first one entered becomes hot
  s->capacity = (DWORD)capacity;
  s->fontRegular = QkGetUIFont(100);
  s->fontBold = QkGetUIFont(104);
  s->fontItalic = QkGetUIFont(106);
  s->fontBoldItalic = QkGetUIFont(108);
  HFONT main = s->fontBold ? s->fontBold : s->fontRegular;
  HFONT italic = s->fontBoldItalic ? s->fontBoldItalic : s->fontItalic;
  QkGetTextExtent(main, u"...", 3, &s->ellipsisExtent);
  QkGetTextExtent(main, u" *", 2, &s->modifiedExtent);
  QkGetTextExtent(italic, u"...", 3, &s->ellipsisExtentItalic);
  QkGetTextExtent(italic, u" *", 2, &s->modifiedExtentItalic);
  const DWORD f = (info && info->cbSize >= 20) ? info->flags : 0;
  s->arrowTip = (f & QKTCF_ARROWTIP) ? 1 : 0;
  s->tabTips = (f & QKTCF_TABTIPS) ? 1 : 0;
  if (s->arrowTip || s->tabTips) CreateTooltip(hwnd, s);
  s->repeatInterval = 200;
  s->autoRepeat = (f & QKTCF_AUTOREPEAT) ? 1 : 0;
  s->repeatTicks = 0;
  // The order matters: TabSetItems reads the style flags and the capacity and may run Layout, so
  // the fonts, styles and metrics are set first.
  TabSetStyle(hwnd, s, style);
  InitMetrics(hwnd, s, (info && info->cbSize >= 16) ? info->scale : 0.0);
  if (info) TabSetItems(hwnd, s, info);
  QkTransition_SetDuration(&s->flashRamp, 0.5f);
  return true;
}

void TabDestroy(HWND hwnd, tQKTABCTRLSTATE* s) {
  KillTimer(hwnd, kFlashTimer);
  KillTimer(hwnd, kRepeatTimer);
  if (s->transitions) ImageList_Destroy(s->transitions);
  if (s->insertMark != -1) DestroyCaret();
  if (s->toolIds) LocalFree(s->toolIds);
  // Cleared before the block is freed, so that messages arriving after WM_DESTROY go to
  // DefWindowProcW rather than to freed memory.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  // The handle is itself stored inside the block, so it is copied out first; s must not be used
  // after the unlock.
  HGLOBAL block = s->block;
  GlobalUnlock(block);
  GlobalFree(block);
}

void TabEraseBackground(HWND hwnd, tQKTABCTRLSTATE* s, HDC dc) {
  RECT box;
  GetClipBox(dc, &box);
  const COLORREF face = (s->flags & kUiColors) ? GetSysColor(COLOR_BTNFACE) : QkGetUIColor(COLOR_BTNFACE);
  const COLORREF old = SetBkColor(dc, face);
  // With ETO_OPAQUE and no characters this simply fills the box with the background colour,
  // without needing a brush.
  ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &box, nullptr, 0, nullptr);
  SetBkColor(dc, old);
  (void)hwnd;
}

LRESULT CALLBACK TabControlProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Handled before the State() lookup because the record does not exist yet. Returning -1 makes
  // the window's creation fail.
  if (msg == WM_CREATE) return TabCreate(hwnd, reinterpret_cast<CREATESTRUCTW*>(lp)) ? 0 : -1;
  tQKTABCTRLSTATE* s = State(hwnd);
  if (!s) return DefWindowProcW(hwnd, msg, wp, lp);
  if (msg >= WM_MOUSEFIRST && msg <= 0x20E) return OnMouse(hwnd, s, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY: TabDestroy(hwnd, s); return 0;
    case WM_SIZE:
      // Fitted tab widths depend on the client size and need a full layout; otherwise a resize
      // only affects scrolling.
      if (s->clientEmpty || (s->flags & kFitWidth))
        Layout(hwnd, s, FALSE);
      else
        UpdateScroll(hwnd, s, FALSE);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_SETFOCUS:
      s->flags |= kHasFocus;
      DrawFocus(hwnd, s, nullptr);
      return 0;
    case WM_KILLFOCUS:
      // kHasFocus is cleared after DrawFocus, so that call sees the flag set, just as the one in
      // WM_SETFOCUS does.
      DrawFocus(hwnd, s, nullptr);
      s->flags &= ~kHasFocus;
      return 0;
    case WM_ENABLE: InvalidateAndUpdate(hwnd); return 0;
    case WM_PAINT: Paint(hwnd, s); return 0;
    case WM_ERASEBKGND:
      // Erasing is skipped when double buffering, which leaves the background to Paint.
      if (s->flags & kDoubleBuffer) return 0;
      TabEraseBackground(hwnd, s, (HDC)wp);
      return 1;
    case WM_SYSCOLORCHANGE:
      RebuildTransitions(hwnd, s);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_THEMECHANGED: return XPTheme_Handle_WM_THEMECHANGED(XPTheme_GetDefault(), hwnd);
    case WM_CANCELMODE: OnCancelMode(hwnd, s); return 0;
    case WM_NOTIFY: {
      const NMHDR* nm = reinterpret_cast<const NMHDR*>(lp);
      // Only text requests from the control's own tooltip are passed on; the parent fills in the
      // text through the same lp.
      if (s->tabTips && nm && nm->code == TTN_GETDISPINFOW && s->tooltip && nm->hwndFrom == s->tooltip)
        SendMessageW(GetParent(hwnd), WM_NOTIFY, wp, lp);
      return 0;
    }
    case WM_NCHITTEST: return OnNcHitTest(hwnd, s, wp, lp);
    case WM_GETDLGCODE:
      if (!s->dragEnabled && GetCapture() == hwnd) return DLGC_WANTALLKEYS;
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_KEYDOWN: return OnKeyDown(hwnd, s, wp);
    case WM_TIMER:
      if (wp == kRepeatTimer)
        OnRepeatTimer(hwnd, s);
      else if (wp == kFlashTimer)
        OnFlashTimer(hwnd, s);
      return 0;
    case QKTCM_GETCURSEL: return s->selected;
    case QKTCM_SETCURSEL: return SetCurSel(hwnd, s, (int)wp);
    case QKTCM_GETITEMTEXT: {
      if (wp >= s->count || !lp) return -1;
      // The caller's buffer must hold 256 characters, since no size is passed.
      return CopyTabText(reinterpret_cast<WCHAR*>(lp), s->tabs[wp].text, 255);
    }
    case QKTCM_SETITEMTEXT: return TabSetItemText(hwnd, s, wp, reinterpret_cast<LPCWSTR>(lp));
    case QKTCM_GETITEMID: return wp < s->count ? (LRESULT)s->tabs[wp].id : -1;
    case QKTCM_SETITEMID:
      if (wp >= s->count) return -1;
      s->tabs[wp].id = (DWORD)lp;
      return 0;
    case QKTCM_GETITEMS: return TabGetItems(s, reinterpret_cast<tQKTABCTRLINFO*>(lp));
    case QKTCM_SETITEMS: return TabSetItems(hwnd, s, reinterpret_cast<const tQKTABCTRLINFO*>(lp));
    // Returns the previous setting. Switching deferral off does not itself repaint; the areas
    // already invalidated wait for the next WM_PAINT or update.
    case QKTCM_SETDEFERUPDATE: {
      const LRESULT previous = (s->flags & kDeferUpdate) ? 1 : 0;
      if (wp)
        s->flags |= kDeferUpdate;
      else
        s->flags &= ~kDeferUpdate;
      return previous;
    }
    case QKTCM_SETSTYLE: return TabSetStyle(hwnd, s, (DWORD)lp);
    case QKTCM_HITTEST: {
      POINT pt = {(short)LOWORD(lp), (short)HIWORD(lp)};
      ScreenToClient(hwnd, &pt);
      return TabAt(s, pt);
    }
    case QKTCM_DROPHITTEST: return TabDropHitTest(hwnd, s, lp);
    case QKTCM_SETINSERTMARK: return TabSetInsertMark(hwnd, s, (int)wp);
    case QKTCM_HIDEINSERTMARK: return TabHideInsertMark(hwnd, s);
    case QKTCM_ENABLEDRAG: {
      const LRESULT previous = s->dragEnabled;
      s->dragEnabled = wp ? 1 : 0;
      return previous;
    }
    case QKTCM_ISDRAGGING: return (s->dragEnabled && s->mouseState == kMouseDragging) ? TRUE : FALSE;
    case QKTCM_SETRESERVED: s->reserved = lp; return 0;
    case QKTCM_GETITEMCOUNT: return (LRESULT)s->count;
    case QKTCM_GETITEMRECTBYID: return TabItemRectById(s, wp, reinterpret_cast<RECT*>(lp));
    case QKTCM_GETSCROLLARROWSRECT:
      if (!lp) return 0;
      // UnionRect returns 0 when both arrow rectangles are empty, so the result also tells whether
      // there is an area to report.
      return UnionRect(reinterpret_cast<RECT*>(lp), &s->leftArrowRect, &s->rightArrowRect);
    case QKTCM_FLASHITEM: StartFlash(hwnd, s, (int)wp, (COLORREF)lp); return 0;
    case QKTCM_SETMARKEDTEXTCOLOR: s->markedTextColor = (COLORREF)lp; return 0;
    case QKTCM_SETTABHEIGHT: s->tabHeight = (short)LOWORD(wp); return 0;
    default: break;
  }
  // Messages in these ranges that no case above handled are answered with 0 and kept from
  // DefWindowProcW.
  if (msg == 0x600 || (msg >= 0x618 && msg <= 0x664)) return 0;
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

// Null before TabCreate has stored the record and after TabDestroy. The window's user data is cast
// unchecked, so hwnd must be a tab control.
tQKTABCTRLSTATE* State(HWND hwnd) {
  return hwnd ? reinterpret_cast<tQKTABCTRLSTATE*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)) : nullptr;
}

bool ValidTab(const tQKTABCTRLSTATE* s, int index) { return index >= 0 && (DWORD)index < s->count; }

// Null means there is no theme to draw with: the control uses UI colours, theming is off, or no
// button theme is open.
tXPTHEME* ActiveTheme(const tQKTABCTRLSTATE* s) {
  if (s->flags & kUiColors) return nullptr;
  tXPTHEME* rec = XPTheme_GetDefault();
  return (rec && rec->active && rec->hTheme[QKXPTHEME_BUTTON]) ? rec : nullptr;
}

// Unlike Update, this repaints at once even while kDeferUpdate is set.
void InvalidateAndUpdate(HWND hwnd) {
  InvalidateRect(hwnd, nullptr, TRUE);
  UpdateWindow(hwnd);
}

// Under kDeferUpdate the window is still invalidated, so several changes can share one later
// paint.
void Update(HWND hwnd, tQKTABCTRLSTATE* s) {
  InvalidateRect(hwnd, nullptr, TRUE);
  if (!(s->flags & kDeferUpdate)) UpdateWindow(hwnd);
}

// An invalid index clears the selection. Returns the previous index. The parent is not told;
// ReportSelection does that separately.
int SetCurSel(HWND hwnd, tQKTABCTRLSTATE* s, int index) {
  const int previous = s->selected;
  if (!ValidTab(s, index)) index = -1;
  s->selected = index;
  if (index >= 0) {
    SetWindowTextW(hwnd, s->tabs[index].text);
    s->selectedRect = s->tabs[index].rect;
  } else {
    SetWindowTextW(hwnd, u"");
    SetRectEmpty(&s->selectedRect);
  }
  if (index >= 0 && index != previous) UpdateScroll(hwnd, s, TRUE);
  Update(hwnd, s);
  return previous;
}

// The WM_COMMAND words carry the control's id low and the selected tab's id high, where a
// notification code usually sits. The tab id is cut to 16 bits, and 0xFFFF stands for no
// selection.
void ReportSelection(HWND hwnd, tQKTABCTRLSTATE* s) {
  const WORD id = ValidTab(s, s->selected) ? LOWORD(s->tabs[s->selected].id) : (WORD)0xFFFF;
  SendMessageW(GetParent(hwnd), WM_COMMAND, MAKEWPARAM((WORD)GetDlgCtrlID(hwnd), id), (LPARAM)hwnd);
}

// The record lives on the stack and the message is sent synchronously, so the parent may use the
// pointer only during the call. Its answer is discarded.
void Notify(HWND hwnd, UINT code, int index, int value) {
  tQKTABCTRLNOTIFY n = {};
  n.hdr.hwndFrom = hwnd;
  n.hdr.idFrom = (UINT_PTR)GetDlgCtrlID(hwnd);
  n.hdr.code = code;
  n.index = index;
  n.value = value;
  SendMessageW(GetParent(hwnd), WM_NOTIFY, n.hdr.idFrom, (LPARAM)&n);
}

HINSTANCE Instance() { return g_tabInstance; }

}  // namespace qktab

QK_API BOOL TabControlInitialize(HINSTANCE instance, LPCWSTR className) {
  qktab::g_tabInstance = instance;
  WNDCLASSW wc = {};
  // CS_GLOBALCLASS lets other modules in the process create the control by class name.
  wc.style = CS_GLOBALCLASS;
  wc.lpfnWndProc = qktab::TabControlProc;
  wc.hInstance = instance;
  wc.hCursor = QkLoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
  wc.lpszClassName = className;
  return RegisterClassW(&wc) != 0;
}

// Windows refuses to unregister a class that still has windows, so all tab controls must be
// destroyed first.
QK_API BOOL TabControlTerminate(HINSTANCE instance, LPCWSTR className) { return UnregisterClassW(className, instance); }

// Does nothing when the control has no tooltip, which TabCreate makes only if arrow or tab tips
// were requested.
QK_API void TabControl_SetTooltipDelay(HWND tabs, LONG ms) {
  qktab::tQKTABCTRLSTATE* s = qktab::State(tabs);
  if (s && s->tooltip) SendMessageW(s->tooltip, TTM_SETDELAYTIME, TTDT_INITIAL, MAKELPARAM(ms, 0));
}

QK_API void TabControl_SetTooltipFont(HWND tabs, HFONT font) {
  qktab::tQKTABCTRLSTATE* s = qktab::State(tabs);
  if (font && s && s->tooltip) SendMessageW(s->tooltip, WM_SETFONT, (WPARAM)font, FALSE);
}

QK_API void TabControl_SetAutoScrollInterval(HWND tabs, UINT ms) {
  qktab::tQKTABCTRLSTATE* s = qktab::State(tabs);
  if (!s) return;
  // Limited to 100-400 ms: 50 becomes 100 and 1000 becomes 400. The value set at creation is 200.
  s->repeatInterval = ms < 100 ? 100 : ms > 400 ? 400 : ms;
}
