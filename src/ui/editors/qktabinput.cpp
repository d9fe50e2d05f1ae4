// The tab control's answers to the user: selection keys, presses on tabs, arrows and boxes, tab
// dragging, hot tracking and hit transparency, arrow auto-repeat, the focus rectangle and the
// tooltip tools.
#include <cstring>

#include "ui/editors/qktabctrl_internal.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace qktab {

namespace {

// The casts to short keep the sign: with the mouse captured, a point left of or above the window
// is negative, and a low word of 0xFFFB has to read as -5, not 65531.
POINT TabPointOf(LPARAM lp) { return POINT{(short)LOWORD(lp), (short)HIWORD(lp)}; }

bool TabHasCapture(HWND hwnd) { return GetCapture() == hwnd; }

// The parent may destroy the control while it handles a notification: nothing of it is touched
// afterwards then.
bool TabGone(HWND hwnd, const tQKTABCTRLSTATE* s) { return !IsWindow(hwnd) || State(hwnd) != s; }

// The tab whose close (toggle, check) box holds the point, -1 for none or while the option is off.
int TabCloseBoxAt(const tQKTABCTRLSTATE* s, POINT pt) {
  if (!s->closeButtons) return -1;
  // Tabs are tried from the left, so where rectangles overlap the lowest index wins.
  for (DWORD i = 0; i < s->count; ++i)
    if (InCloseBox(s->tabs[i].rect, pt)) return (int)i;
  return -1;
}

int TabToggleBoxAt(const tQKTABCTRLSTATE* s, POINT pt) {
  if (!s->toggleButton) return -1;
  for (DWORD i = 0; i < s->count; ++i)
    if (InToggleBox(s->tabs[i].rect, pt)) return (int)i;
  return -1;
}

int TabCheckBoxAt(const tQKTABCTRLSTATE* s, POINT pt) {
  if (!s->checkBoxes) return -1;
  for (DWORD i = 0; i < s->count; ++i)
    if (InCheckBox(s, s->tabs[i].rect, pt)) return (int)i;
  return -1;
}

void TabKillRepeat(HWND hwnd, tQKTABCTRLSTATE* s) {
  // Without auto-repeat TabPressArrow starts no timer, so there is nothing to stop. The tick count
  // goes back to 0 because OnRepeatTimer derives its pace from it.
  if (!s->autoRepeat) return;
  KillTimer(hwnd, kRepeatTimer);
  s->repeatTicks = 0;
}

// Whole records change places, rectangles included, so the rectangles are wrong until Layout runs
// again. The selected index is not adjusted either; callers do both.
void TabSwapTabs(tQKTABCTRLSTATE* s, int a, int b) {
  // The two spare records behind the tabs serve as the scratch place.
  tQKTABCTRLTAB& spare = s->tabs[s->capacity];
  spare = s->tabs[a];
  s->tabs[a] = s->tabs[b];
  s->tabs[b] = spare;
}

// The dragged tab changes places with at most one neighbour per call, once its imagined edge
// passes the neighbour's outer edge. Gripped 20 pixels from its left edge, with the left neighbour
// starting at 100, it swaps when x falls below 120. dragOffset.right is zero or negative: at -30,
// with the right neighbour ending at 300, it swaps when x exceeds 270.
void TabDragStep(HWND hwnd, tQKTABCTRLSTATE* s, int x) {
  const int sel = s->selected;
  if (!ValidTab(s, sel)) return;
  if (sel > 0 && x < s->tabs[sel - 1].rect.left + s->dragOffset.left) {
    TabSwapTabs(s, sel - 1, sel);
    Layout(hwnd, s, FALSE);
    // The selection follows the dragged tab to its new index, because the next step and the final
    // report both take the tab's position from s->selected.
    SetCurSel(hwnd, s, sel - 1);
    InvalidateRect(hwnd, nullptr, TRUE);
  } else if (sel < (int)s->count - 1 && x > s->tabs[sel + 1].rect.right + s->dragOffset.right) {
    TabSwapTabs(s, sel, sel + 1);
    Layout(hwnd, s, FALSE);
    SetCurSel(hwnd, s, sel + 1);
    InvalidateRect(hwnd, nullptr, TRUE);
  }
}

void TabRepaint(HWND hwnd) { InvalidateAndUpdate(hwnd); }

// Hot tracking: the tab under the pointer becomes hot; the close and toggle boxes repaint when the
// pointer enters or leaves them.
void TabTrackHot(HWND hwnd, tQKTABCTRLSTATE* s, POINT pt) {
  const int t = TabAt(s, pt);
  bool repaint = false;
  if (t != s->hotIndex) {
    // The old index can be -1, or no longer exist after the tab set has changed, hence the check
    // before its record is written.
    if (ValidTab(s, s->hotIndex)) s->tabs[s->hotIndex].hot = 0;
    if (t >= 0) s->tabs[t].hot = 1;
    s->hotIndex = t;
    repaint = true;
  } else if (t >= 0) {
    const RECT& r = s->tabs[t].rect;
    // Within one tab, a repaint is needed only when the old and the new point differ in being
    // inside the box. lastMouse must therefore still hold the previous point here and is updated
    // afterwards.
    if (s->closeButtons && InCloseBox(r, pt) != InCloseBox(r, s->lastMouse)) repaint = true;
    if (s->toggleButton && InToggleBox(r, pt) != InToggleBox(r, s->lastMouse)) repaint = true;
  }
  s->lastMouse = pt;
  if (repaint) TabRepaint(hwnd);
}

// Two bits describe a press: the repeat bit remembers which arrow it began on until the button is
// released, and the pressed bit says whether the arrow is drawn pressed, which TabMouseMove
// changes as the pointer leaves and returns. A disabled arrow takes neither the capture nor a
// state.
void TabPressArrow(HWND hwnd, tQKTABCTRLSTATE* s, POINT pt) {
  int step = 0;
  if (PtInRect(&s->leftArrowRect, pt) && (s->scrollFlags & kLeftEnabled)) {
    step = -1;
    s->scrollFlags |= kLeftPressed | kRepeatLeft;
  } else if (PtInRect(&s->rightArrowRect, pt) && (s->scrollFlags & kRightEnabled)) {
    step = 1;
    s->scrollFlags |= kRightPressed | kRepeatRight;
  } else {
    return;
  }
  s->mouseState = kMouseArrow;
  SetCapture(hwnd);
  // The first step happens at the press itself; the timer only supplies the later ones.
  ScrollStep(hwnd, s, step);
  TabRepaint(hwnd);
  if (s->autoRepeat) {
    s->repeatTicks = 0;
    SetTimer(hwnd, kRepeatTimer, s->repeatInterval, nullptr);
  }
}

void TabButtonDown(HWND hwnd, tQKTABCTRLSTATE* s, POINT pt) {
  // Everything from the left arrow's left edge onwards belongs to the arrows, so a tab that
  // extends beneath them does not receive the press.
  if ((s->scrollFlags & kArrowsShown) && pt.x >= s->leftArrowRect.left) {
    TabPressArrow(hwnd, s, pt);
    return;
  }
  const int close = TabCloseBoxAt(s, pt);
  const int toggle = TabToggleBoxAt(s, pt);
  const int check = TabCheckBoxAt(s, pt);
  if (check >= 0) {
    // The flag is reported as it stands and not flipped here; changing the check mark is left to
    // the host.
    Notify(hwnd, QKTCN_CHECKCLICK, check, (int)s->tabs[check].unchecked);
    if (TabGone(hwnd, s)) return;
  }
  // Only a press outside all three kinds of box can select. The report below is sent even when the
  // selected tab is pressed again or no tab is hit, so the host can see repeated WM_COMMANDs for
  // one tab.
  if (check < 0 && close < 0 && toggle < 0) {
    if (s->flags & kFocusOnClick) SetFocus(hwnd);
    const int t = TabAt(s, pt);
    if (t >= 0) {
      if (t == s->flashIndex && !QkTransition_IsDone(&s->flashRamp)) StopFlash(hwnd, s);
      if (t != s->selected) {
        s->selected = t;
        s->selectedRect = s->tabs[t].rect;
        SetWindowTextW(hwnd, s->tabs[t].text);
        UpdateScroll(hwnd, s, TRUE);
        TabRepaint(hwnd);
      }
    }
    ReportSelection(hwnd, s);
  }
  // The press point and the state chosen here decide what TabMouseMove and TabButtonUp do. The
  // selection has already changed by now, so a press on an unselected tab can turn into a drag
  // without a second click.
  s->pressPoint = pt;
  if (close >= 0)
    s->mouseState = kMouseClose;
  else if (toggle >= 0)
    s->mouseState = kMouseToggle;
  else if (s->dragEnabled && check < 0 && ValidTab(s, s->selected) && PtInRect(&s->tabs[s->selected].rect, pt))
    s->mouseState = kMouseOnSelected;
  else
    s->mouseState = kMouseElsewhere;
  SetCapture(hwnd);
}

void TabMouseMove(HWND hwnd, tQKTABCTRLSTATE* s, POINT pt) {
  // The hot tab stays frozen while a button press is being handled.
  if (s->hoverTracking && s->mouseState == kMouseIdle) TabTrackHot(hwnd, s, pt);
  if (!TabHasCapture(hwnd)) return;
  switch (s->mouseState) {
    case kMouseArrow: {
      const DWORD before = s->scrollFlags;
      s->scrollFlags &= ~(kLeftPressed | kRightPressed);
      // The arrow looks pressed again only if the press began on it; sliding from one arrow to the
      // other does not press the second.
      if (PtInRect(&s->leftArrowRect, pt) && (s->scrollFlags & kLeftEnabled) && (s->scrollFlags & kRepeatLeft))
        s->scrollFlags |= kLeftPressed;
      if (PtInRect(&s->rightArrowRect, pt) && (s->scrollFlags & kRightEnabled) && (s->scrollFlags & kRepeatRight))
        s->scrollFlags |= kRightPressed;
      if ((before ^ s->scrollFlags) & (kLeftPressed | kRightPressed)) TabRepaint(hwnd);
      break;
    }
    case kMouseOnSelected: {
      // Half the system drag width, rounded up, is the tolerance in both directions: with a width
      // of 4 it is 2, so the drag starts at 3 pixels.
      const int h = (GetSystemMetrics(SM_CXDRAG) + 1) / 2;
      const int dx = pt.x - s->pressPoint.x, dy = pt.y - s->pressPoint.y;
      if (dx <= h && dx >= -h && dy <= h && dy >= -h) break;
      if (!ValidTab(s, s->selected)) break;
      const RECT& r = s->tabs[s->selected].rect;
      s->dragFrom = s->selected;
      // The grip is kept relative to all four edges for TabDragStep. For a tab from 100 to 180
      // pressed at 130, left is 30 and right is -50.
      s->dragOffset = RECT{s->pressPoint.x - r.left, s->pressPoint.y - r.top, s->pressPoint.x - r.right,
                           s->pressPoint.y - r.bottom};
      s->mouseState = kMouseDragging;
      SetCursor(QkGetUICursor(17));
      // Holding the focus during the drag brings Escape to OnKeyDown, which cancels it. The
      // previous owner gets the focus back on release or cancel.
      s->prevFocus = SetFocus(hwnd);
      TabDragStep(hwnd, s, pt.x);
      break;
    }
    case kMouseDragging: TabDragStep(hwnd, s, pt.x); break;
    default: break;
  }
}

void TabButtonUp(HWND hwnd, tQKTABCTRLSTATE* s, POINT pt) {
  if (!TabHasCapture(hwnd)) {
    TabKillRepeat(hwnd, s);
    return;
  }
  // The capture is released before any notification, so a host that opens a dialog or menu in its
  // handler does not do so with the mouse captured.
  ReleaseCapture();
  switch (s->mouseState) {
    case kMouseClose: {
      // The tab is looked up before the notification, because the host may change the tab set
      // while handling it. For the same reason the index is checked again afterwards.
      const int t = TabAt(s, s->pressPoint);
      if (TabCloseBoxAt(s, pt) >= 0) {
        Notify(hwnd, QKTCN_CLOSECLICK, t, 0);
        if (TabGone(hwnd, s)) return;
      }
      if (ValidTab(s, t)) s->tabs[t].hot = 0;
      s->lastMouse = POINT{0, 0};
      TabRepaint(hwnd);
      break;
    }
    case kMouseToggle: {
      const int t = TabAt(s, s->pressPoint);
      if (TabToggleBoxAt(s, pt) >= 0) {
        // The state flips before the report, so the host receives the new value. Releasing outside
        // a toggle box leaves it unchanged.
        s->toggleState = !s->toggleState;
        Notify(hwnd, QKTCN_TOGGLECLICK, t, (int)s->toggleState);
        if (TabGone(hwnd, s)) return;
      }
      TabRepaint(hwnd);
      break;
    }
    case kMouseArrow: {
      // If the pointer had already left the arrow, it is drawn released and needs no repaint.
      const bool shown = (s->scrollFlags & (kLeftPressed | kRightPressed)) != 0;
      s->scrollFlags &= ~(kRepeatLeft | kRepeatRight | kLeftPressed | kRightPressed);
      if (shown) TabRepaint(hwnd);
      break;
    }
    case kMouseDragging:
      SetFocus(s->prevFocus);
      // The host hears of a drag once, with its start and end positions, and not of the swaps
      // between. A tab brought back to its start is not reported.
      if (s->dragFrom != s->selected) Notify(hwnd, QKTCN_ITEMMOVED, s->dragFrom, s->selected);
      break;
    default: break;
  }
  s->mouseState = kMouseIdle;
  TabKillRepeat(hwnd, s);
}

// Adds one tool with a callback text; FALSE when the tooltip refuses it.
bool TabAddTool(tQKTABCTRLSTATE* s, UINT_PTR id, const RECT& rect, int kind, int index) {
  TOOLINFOW ti = s->toolInfo;
  ti.uFlags = 0;
  ti.uId = id;
  ti.rect = rect;
  ti.lpszText = LPSTR_TEXTCALLBACKW;
  // The close box of tab 3 gives 0x503. Only the low 8 bits of the index fit, while the tool id
  // carries it in full.
  ti.lParam = (LPARAM)(((kind & 0xF) << 8) | (index & 0xFF));
  if (!SendMessageW(s->tooltip, TTM_ADDTOOLW, 0, (LPARAM)&ti)) return false;
  // Only accepted tools are recorded, so the list matches what the next rebuild must delete. The
  // caller must have made toolIds large enough.
  s->toolIds[s->toolCount++] = id;
  return true;
}

}  // namespace

LRESULT OnKeyDown(HWND hwnd, tQKTABCTRLSTATE* s, WPARAM key) {
  const DWORD count = s->count;
  // The selection is handled as unsigned, so "none" (-1) is 0xFFFFFFFF until the cast back at the
  // end.
  DWORD candidate = (DWORD)s->selected;
  switch (key) {
    case VK_ESCAPE:
      if (!TabHasCapture(hwnd)) break;
      if (s->dragEnabled) {
        // The cancel puts a dragged tab back at its place and selects it; that selection stays.
        SendMessageW(hwnd, WM_CANCELMODE, 0, 0);
        candidate = (DWORD)s->selected;
      } else {
        candidate = 0;
      }
      break;
    case VK_SPACE:
    case 'B':
      if (s->checkBoxes && ValidTab(s, s->selected)) {
        Notify(hwnd, QKTCN_CHECKCLICK, s->selected, (int)s->tabs[s->selected].unchecked);
        if (TabGone(hwnd, s)) return 0;
      }
      break;
    // Adding count before the remainder makes the step wrap: from tab 0 of 5, (0 - 1 + 5) % 5 is
    // 4.
    case VK_PRIOR:
    case VK_LEFT:
    case VK_UP:
      // Without a selection the step back lands on the last tab.
      if (count > 0) candidate = ValidTab(s, s->selected) ? (candidate - 1 + count) % count : count - 1;
      break;
    case VK_NEXT:
    case VK_RIGHT:
    case VK_DOWN:
      // With no selection, 0xFFFFFFFF + 1 overflows to 0 and the first tab is chosen; from the
      // last tab the remainder also gives 0.
      if (count > 0) candidate = (candidate + 1) % count;
      break;
    case VK_HOME: candidate = 0; break;
    // An empty strip yields 0xFFFFFFFF here, which means no selection.
    case VK_END: candidate = count - 1; break;
    default:
      // Digits count from one, so '1' is tab 0, and '0' clears the selection. The index is not
      // compared with count here but passed on to SetCurSel.
      if (key >= '1' && key <= '9')
        candidate = (DWORD)(key - '1');
      else if (key >= VK_NUMPAD1 && key <= VK_NUMPAD9)
        candidate = (DWORD)(key - VK_NUMPAD1);
      else if (key == '0' || key == VK_NUMPAD0)
        candidate = 0xFFFFFFFFu;
      break;
  }
  // Unlike a mouse press, a key that leaves the selection where it was sends no report.
  if ((int)candidate != s->selected) {
    SetCurSel(hwnd, s, (int)candidate);
    ReportSelection(hwnd, s);
  }
  return 0;
}

LRESULT OnMouse(HWND hwnd, tQKTABCTRLSTATE* s, UINT msg, WPARAM wp, LPARAM lp) {
  // The tools are added without TTF_SUBCLASS, so the tooltip sees the mouse only through this
  // relay. It comes first because the handlers below may end with the control destroyed.
  if (s->tooltip) {
    MSG m = {};
    m.hwnd = hwnd;
    m.message = msg;
    m.wParam = wp;
    m.lParam = lp;
    SendMessageW(s->tooltip, TTM_RELAYEVENT, 0, (LPARAM)&m);
  }
  const POINT pt = TabPointOf(lp);
  switch (msg) {
    case WM_LBUTTONDOWN: TabButtonDown(hwnd, s, pt); break;
    case WM_MOUSEMOVE: TabMouseMove(hwnd, s, pt); break;
    case WM_LBUTTONUP: TabButtonUp(hwnd, s, pt); break;
    case WM_LBUTTONDBLCLK: {
      const int t = TabAt(s, pt);
      if (t >= 0) Notify(hwnd, QKTCN_DBLCLK, t, 0);
      break;
    }
    default: break;
  }
  return 0;
}

// Only a running drag is undone here; other presses are left alone. No QKTCN_ITEMMOVED is sent,
// since the order ends up as it was.
void OnCancelMode(HWND hwnd, tQKTABCTRLSTATE* s) {
  if (!s->dragEnabled || s->mouseState != kMouseDragging || !TabHasCapture(hwnd)) return;
  ReleaseCapture();
  SetFocus(s->prevFocus);
  const int from = s->dragFrom, at = s->selected;
  if (from != at && ValidTab(s, from) && ValidTab(s, at)) {
    tQKTABCTRLTAB& spare = s->tabs[s->capacity];
    spare = s->tabs[at];
    // The drag moved the tab by neighbour swaps, so one rotation restores the order. From 1 to 3:
    // tab 3 is set aside, tabs 1 and 2 move up to 2 and 3, and the saved one returns to 1.
    if (at > from)
      std::memmove(&s->tabs[from + 1], &s->tabs[from], sizeof(tQKTABCTRLTAB) * (size_t)(at - from));
    else
      std::memmove(&s->tabs[at], &s->tabs[at + 1], sizeof(tQKTABCTRLTAB) * (size_t)(from - at));
    s->tabs[from] = spare;
    Layout(hwnd, s, FALSE);
    SetCurSel(hwnd, s, from);
    InvalidateRect(hwnd, nullptr, TRUE);
  }
  s->mouseState = kMouseIdle;
}

LRESULT OnNcHitTest(HWND hwnd, tQKTABCTRLSTATE* s, WPARAM wp, LPARAM lp) {
  // With hover tracking on, the strip lets the mouse through to the window beneath it except on
  // enabled arrows, close boxes and toggle boxes.
  if (!s->hoverTracking) return DefWindowProcW(hwnd, WM_NCHITTEST, wp, lp);
  POINT pt = TabPointOf(lp);
  ScreenToClient(hwnd, &pt);
  // Hot tracking has to happen here too, because points answered with HTTRANSPARENT bring this
  // window no WM_MOUSEMOVE. The hit-test point arrives in screen coordinates, hence the conversion
  // above.
  if (s->mouseState == kMouseIdle) TabTrackHot(hwnd, s, pt);
  const bool onArrow =
      (s->scrollFlags & kArrowsShown) && ((PtInRect(&s->leftArrowRect, pt) && (s->scrollFlags & kLeftEnabled)) ||
                                          (PtInRect(&s->rightArrowRect, pt) && (s->scrollFlags & kRightEnabled)));
  if (onArrow || TabCloseBoxAt(s, pt) >= 0 || TabToggleBoxAt(s, pt) >= 0)
    return DefWindowProcW(hwnd, WM_NCHITTEST, wp, lp);
  return HTTRANSPARENT;
}

void OnRepeatTimer(HWND hwnd, tQKTABCTRLSTATE* s) {
  if (!s->autoRepeat) return;
  const DWORD tick = ++s->repeatTicks;
  // The pace rises as the arrow is held: ticks 1 and 2 pass, 3 and 5 scroll, 4 and 6 pass, and
  // from 7 on each tick scrolls. At 100 ms that means steps at 300, 500, 700, 800 ms and so on.
  if (tick < 3 || (tick < 7 && (tick & 1) == 0)) return;
  if (s->scrollFlags & kRepeatLeft)
    ScrollStep(hwnd, s, -1);
  else if (s->scrollFlags & kRepeatRight)
    ScrollStep(hwnd, s, 1);
  else
    return;
  InvalidateAndUpdate(hwnd);
}

// DrawFocusRect inverts pixels, so drawing the same rectangle twice removes it; an erasing call
// needs the tab's rectangle unchanged since the drawing one. With a null dc the window's own is
// fetched and released here.
void DrawFocus(HWND hwnd, tQKTABCTRLSTATE* s, HDC dc) {
  if (!(s->flags & kHasFocus) || (s->flags & kNoFocusRect) || !ValidTab(s, s->selected)) return;
  RECT r = s->tabs[s->selected].rect;
  InflateRect(&r, -1, -1);
  if (Slanted(s)) {
    r.left += s->slant;
    r.right -= s->slant;
  }
  HDC own = dc ? nullptr : GetDC(hwnd);
  DrawFocusRect(dc ? dc : own, &r);
  if (own) ReleaseDC(hwnd, own);
}

void CreateTooltip(HWND hwnd, tQKTABCTRLSTATE* s) {
  s->tooltip =
      CreateWindowExW(WS_EX_NOPARENTNOTIFY, u"tooltips_class32", nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd, nullptr, Instance(), nullptr);
  // This record is the template that TabAddTool and RebuildTools copy, changing only what differs
  // per tool.
  TOOLINFOW& ti = s->toolInfo;
  std::memset(&ti, 0, sizeof ti);
  ti.cbSize = sizeof(TOOLINFOW);
  ti.uFlags = 0;
  ti.hwnd = hwnd;
  ti.uId = 1;
  ti.hinst = Instance();
  ti.lpszText = s->tipText;
  if (!s->tooltip) return;
  SendMessageW(s->tooltip, TTM_SETDELAYTIME, TTDT_INITIAL, MAKELPARAM(1500, 0));
  // The tooltip stays inactive until RebuildTools has added at least one tool.
  SendMessageW(s->tooltip, TTM_ACTIVATE, FALSE, 0);
  SendMessageW(s->tooltip, WM_SETFONT, (WPARAM)QkGetUIFont(104), FALSE);
}

// The tools hold copies of the tab and arrow rectangles, so they go stale when the layout, the
// scrolling or an arrow's enabled state changes. Old tools are deleted by their recorded ids
// before that list is replaced.
void RebuildTools(HWND, tQKTABCTRLSTATE* s) {
  if (!s->tooltip) return;
  SendMessageW(s->tooltip, TTM_ACTIVATE, FALSE, 0);
  for (DWORD i = 0; i < s->toolCount; ++i) {
    TOOLINFOW ti = s->toolInfo;
    ti.uId = s->toolIds[i];
    SendMessageW(s->tooltip, TTM_DELTOOLW, 0, (LPARAM)&ti);
  }
  // Resetting the count before the allocation means that, if it fails, the next rebuild does not
  // read ids from a null list.
  s->toolCount = 0;
  // Room for every tool this rebuild may add: two per tab and the two arrows.
  const SIZE_T need = (SIZE_T)s->count * 2 + 2;
  if (s->toolIds) LocalFree(s->toolIds);
  s->toolIds = static_cast<UINT_PTR*>(LocalAlloc(LMEM_FIXED, need * sizeof(UINT_PTR)));
  if (!s->toolIds) return;
  if (s->tabTips) {
    for (DWORD i = 0; i < s->count; ++i) {
      RECT r = s->tabs[i].rect;
      if (s->flags & kSquareTabs) {
        // The tab's own tool stops short by half the tab's height, 12 pixels for a height of 24,
        // and the close box gets a separate tool.
        r.right -= (r.bottom - r.top) / 2;
        RECT box;
        int x, y, size;
        CloseBox(s->tabs[i].rect, &x, &y, &size);
        box = RECT{x, y, x + size, y + size};
        TabAddTool(s, QKTCT_CLOSEBOX + i, box, QKTCT_KIND_CLOSEBOX, (int)i);
      }
      TabAddTool(s, i, r, QKTCT_KIND_TAB, (int)i);
    }
    if (s->scrollFlags & kLeftEnabled) TabAddTool(s, QKTCT_LEFTARROW, s->leftArrowRect, QKTCT_KIND_LEFTARROW, 0);
  }
  // The right arrow gets a tool under either option, the left one only with tabTips; a disabled
  // arrow gets none.
  if ((s->tabTips || s->arrowTip) && (s->scrollFlags & kRightEnabled))
    TabAddTool(s, QKTCT_RIGHTARROW, s->rightArrowRect, QKTCT_KIND_RIGHTARROW, 0);
  if (s->toolCount) SendMessageW(s->tooltip, TTM_ACTIVATE, TRUE, 0);
}

}  // namespace qktab
