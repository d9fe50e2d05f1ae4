/*
 * Draws a field of movable items in a window and lets the user select, drag, step, add and
 * rearrange them, with positions held as fractions of the field, so they keep their relative
 * places when it is resized. PlacementProc creates a record at WM_CREATE, keeps it in the window's
 * extra bytes and frees it at WM_DESTROY; mouse, key and private messages change the item list or
 * selection through it. Changes made by the user go to the owner as WM_NOTIFY, and because the
 * owner may destroy the control there, code that goes on using the record checks the result first.
 * Painting and hit testing share the same geometry functions, so what is drawn is what can be
 * grabbed.
 */
#include "ui/controls/qkplacement.h"

#include <cmath>
#include <cstring>

#include "base/qklang.h"
#include "base/qkstrings.h"
#include "qkkernel_strings.h"
#include "ui/controls/qkrand.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace {

constexpr UINT_PTR kPlBlinkTimer = 2060;
constexpr DWORD kPlListOptions = 0x40000004;

// Null until WM_CREATE has stored the record and again after WM_DESTROY has cleared it; callers
// test for that.
tQKPLACEMENT* PlRecord(HWND hwnd) { return reinterpret_cast<tQKPLACEMENT*>(GetWindowLongPtrW(hwnd, 0)); }
// A list that could not be created counts as empty, so code that checks the count first never
// touches a null list.
INT PlCount(const tQKPLACEMENT* p) { return p->items ? p->items->itemCount : 0; }
// No bounds check: the list must exist and i must be below PlCount.
tQKPLACEITEM* PlItem(tQKPLACEMENT* p, INT i) { return reinterpret_cast<tQKPLACEITEM*>(p->items->items) + i; }
const tQKPLACEITEM* PlItem(const tQKPLACEMENT* p, INT i) {
  return reinterpret_cast<const tQKPLACEITEM*>(p->items->items) + i;
}
INT PlFieldW(const tQKPLACEMENT* p) { return p->field.right - p->field.left; }
INT PlFieldH(const tQKPLACEMENT* p) { return p->field.bottom - p->field.top; }

// Shape 4 passes although PlDrawItem draws nothing for it; larger values become shape 0.
void PlNormaliseShape(tQKPLACEITEM* item) {
  if (item->shape > 4) item->shape = 0;
}

// Brings the selection back into the list after it has shrunk: with 5 items, selection 7 becomes
// 4. An empty list gives 0, not -1, so a selection of 0 does not prove that an item exists.
void PlLimitSelection(tQKPLACEMENT* p) {
  INT s = p->selection < PlCount(p) - 1 ? p->selection : PlCount(p) - 1;
  p->selection = s < 0 ? 0 : s;
}

// A channel of an item's colour: the low 8 bits of trunc(component x 255). Values a 32-bit
// integer cannot hold (NaN, infinities, huge) give 0.
BYTE PlChannel(float c) {
  // 0.5 gives 127.5 and so 127. Values above 1 wrap instead of stopping at 255: 1.01 gives 257,
  // whose low 8 bits are 1.
  const double v = std::trunc((double)c * 255.0);
  // Written as a negated range test because NaN fails both comparisons and so ends here too;
  // converting such a value to an integer would be undefined.
  if (!(v > -2147483648.0 && v < 2147483648.0)) return 0;
  return (BYTE)((INT)v & 0xFF);
}
COLORREF PlItemColour(const tQKPLACEITEM& item) { return RGB(PlChannel(item.red), PlChannel(item.green), PlChannel(item.blue)); }

// Rounds a single-precision product to the nearest integer, halves upward.
INT PlRoundHalfUp(float v) { return (INT)std::floor((double)v + 0.5); }

// trunc(extent x fraction) as an integer, for any stored position.
INT PlScale(INT extent, double f) {
  // An extent of 301 at 0.5 gives 150. Items may hold positions far outside 0..1, so results
  // beyond the integer range stop at its ends, and NaN gives the lowest integer.
  const double v = std::trunc((double)extent * f);
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0 || std::isnan(v)) return v > 0 ? 2147483647 : -2147483647 - 1;
  return (INT)v;
}

// The owner may destroy the control while it handles a notification: the control's state is freed
// then, and each of these returns false so that the caller stops at once.
bool PlNotify(tQKPLACEMENT* p, UINT code, INT index, const tQKPLACEITEM& before, const tQKPLACEITEM& after) {
  // Copied before the send, since p may already be freed when SendMessageW returns.
  const HWND hwnd = p->hwnd;
  p->notify.hdr.code = code;
  p->notify.index = index;
  // The owner gets copies inside the record's own structure: writing to them does not change the
  // items, and the next notification overwrites them.
  p->notify.before = before;
  p->notify.after = after;
  SendMessageW(p->owner, WM_NOTIFY, (WPARAM)p->notify.hdr.idFrom, (LPARAM)&p->notify);
  // Both tests are needed: the handle can still be valid after WM_DESTROY has cleared the record,
  // and only an unchanged record pointer means that p may be used.
  return IsWindow(hwnd) && PlRecord(hwnd) == p;
}

// For events that concern the whole list: index 0 and a default item on both sides stand in for a
// particular item.
bool PlNotifyDefault(tQKPLACEMENT* p, UINT code) {
  const tQKPLACEITEM d = qk::PlacementDefaultItem();
  return PlNotify(p, code, 0, d, d);
}

bool PlNotifySelected(tQKPLACEMENT* p) {
  // With nothing to report no message is sent, so the control cannot have gone and the caller may
  // continue.
  if (!PlCount(p)) return true;
  const tQKPLACEITEM& s = *PlItem(p, p->selection);
  return PlNotify(p, PLN_ITEMSELECTED, p->selection, s, s);
}

// The "before" side is dragStart, so callers set it first. During a drag it stays at the state of
// the press, and each notification therefore reports the whole movement since then, not the last
// step.
bool PlNotifyMoved(tQKPLACEMENT* p) {
  if (!PlCount(p)) return true;
  return PlNotify(p, PLN_ITEMMOVED, p->selection, p->dragStart, *PlItem(p, p->selection));
}

// Hit test of one item: its rectangle, else its edge marker (grab offset 0).
bool PlHitItem(const tQKPLACEMENT* p, const tQKPLACEITEM& item, POINT pt, POINT* offset) {
  if (item.selectable != 1) return false;
  POINT pos;
  RECT r;
  qk::PlacementItemGeometry(p, item, &pos, &r);
  if (pt.x >= r.left && pt.x <= r.right && pt.y >= r.top && pt.y <= r.bottom) {
    // The offset runs from the item's position to the pointer, and PlDrag subtracts it so that the
    // item does not jump when grabbed. With the position at (100, 50) and a press at (103, 48) it
    // is (3, -2).
    if (offset) *offset = {pt.x - pos.x, pt.y - pos.y};
    return true;
  }
  RECT box;
  if (item.edgeMarker && qk::PlacementMarker(p, item, r, &box) >= 0 && pt.x >= box.left && pt.x <= box.right &&
      pt.y >= box.top && pt.y <= box.bottom) {
    // The marker lies away from the item it stands for, so with a zero offset the first drag step
    // brings the item under the pointer.
    if (offset) *offset = {0, 0};
    return true;
  }
  return false;
}

// The item a press at pt takes: the selected one first, then from the last to the first. -1: none.
INT PlPickForPress(const tQKPLACEMENT* p, POINT pt, POINT* offset) {
  // This order mirrors PlDrawAll, where later items cover earlier ones and the selected item is
  // drawn on top. The offset is written only on a hit.
  const INT n = PlCount(p);
  if (!n) return -1;
  if (p->selection < n && PlHitItem(p, *PlItem(p, p->selection), pt, offset)) return p->selection;
  for (INT i = n - 1; i >= 0; --i)
    if (PlHitItem(p, *PlItem(p, i), pt, offset)) return i;
  return -1;
}

// The old list is destroyed first, so on failure the control is left with no list, which counts as
// empty.
bool PlNewList(tQKPLACEMENT* p) {
  if (p->items) QkList_Destroy(p->items);
  p->items = nullptr;
  tQKLIST* list = nullptr;
  if (FAILED(QkList_CreateExZ(&list, sizeof(tQKPLACEITEM), 0, 0, kPlListOptions))) return false;
  p->items = list;
  p->selection = 0;
  return true;
}

// The SHORT casts keep the sign: while the mouse is captured, positions left of or above the
// window are negative, and 0xFFFB must read as -5, not 65531.
POINT PlPointFromLParam(LPARAM lp) { return {(SHORT)LOWORD(lp), (SHORT)HIWORD(lp)}; }

// The inverse of PlScale: pixel 50 in a field 200 wide gives 0.25. The result is not limited to
// 0..1, and an extent of zero keeps the default 0.5 instead of dividing by zero.
tQKPLACEITEM PlItemAtPixel(const tQKPLACEMENT* p, POINT pt) {
  tQKPLACEITEM item = qk::PlacementDefaultItem();
  const INT w = PlFieldW(p), h = PlFieldH(p);
  if (w > 0) item.x = (double)(pt.x - p->field.left) / w;
  if (h > 0) item.y = (double)(pt.y - p->field.top) / h;
  return item;
}

// The commands notify the owner before they invalidate the window. When a notification reports
// that the control is gone, the function returns at once, because the InvalidateRect at the end
// reads p.
void PlRunCommand(tQKPLACEMENT* p, UINT command, POINT pressed) {
  switch (command) {
    case IDM_PLACE_ADDHERE: {
      const tQKPLACEITEM item = PlItemAtPixel(p, pressed);
      if (qk::Placement_AddItem(p, &item) >= 0) {
        const INT last = PlCount(p) - 1;
        // The item is read back from the list, since Placement_AddItem stores a default item when
        // the position lies outside the field.
        if (!PlNotify(p, PLN_ITEMADDED, last, qk::PlacementDefaultItem(), *PlItem(p, last))) return;
      }
      break;
    }
    case IDM_PLACE_ADD:
      if (qk::Placement_AddItem(p, nullptr) >= 0) {
        const INT last = PlCount(p) - 1;
        if (!PlNotify(p, PLN_ITEMADDED, last, *PlItem(p, last), *PlItem(p, last))) return;
      }
      break;
    case IDM_PLACE_RESET:
      if (PlNewList(p)) qk::Placement_AddItem(p, nullptr);
      if (!PlNotifyDefault(p, PLN_RESET)) return;
      break;
    case IDM_PLACE_FILLGRID:
      if (PlNewList(p)) {
        // Fills up to maxCount; Placement_AddItem returning -1 also ends the loop, so a failed
        // insertion cannot keep it running.
        while (PlCount(p) < p->maxCount && qk::Placement_AddItem(p, nullptr) >= 0) {
        }
        qk::Placement_ArrangeGrid(p);
      }
      if (!PlNotifyDefault(p, PLN_FILLED)) return;
      break;
    case IDM_PLACE_RANDOM:
      qk::Placement_ArrangeRandom(p);
      if (!PlNotifyDefault(p, PLN_ARRANGED)) return;
      break;
    case IDM_PLACE_GRID:
      qk::Placement_ArrangeGrid(p);
      if (!PlNotifyDefault(p, PLN_ARRANGED)) return;
      break;
    case IDM_PLACE_SCATTER: {
      const INT n = PlCount(p);
      // At least one element is requested, so that an empty list does not lead to a zero-sized
      // allocation.
      HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (SIZE_T)(n ? n : 1) * sizeof(tQKPLACEITEM));
      auto* copies = block ? static_cast<tQKPLACEITEM*>(GlobalLock(block)) : nullptr;
      double* xy = copies ? static_cast<double*>(LocalAlloc(LPTR, (SIZE_T)(n ? n : 1) * 2 * sizeof(double))) : nullptr;
      // A null xy covers failure of any of the three steps, so each earlier one is undone only if
      // it succeeded. The items stay as they were and no notification is sent.
      if (!xy) {
        if (copies) GlobalUnlock(block);
        if (block) GlobalFree(block);
        return;
      }
      if (n) std::memcpy(copies, PlItem(p, 0), (size_t)n * sizeof(tQKPLACEITEM));
      // xy holds pairs, x at 2i and y at 2i + 1; the seed -1 asks for a random one.
      qk::Placement_Scatter(xy, n, -1);
      for (INT i = 0; i < n; ++i) {
        copies[i].x = xy[2 * i];
        copies[i].y = xy[2 * i + 1];
        PlNormaliseShape(&copies[i]);
        *PlItem(p, i) = copies[i];
      }
      LocalFree(xy);
      // The block does not belong to the record, so it is freed below even when the control is
      // gone. The case then returns rather than breaks, because the code after the switch would
      // use p.
      if (PlNotifyDefault(p, PLN_ARRANGED)) InvalidateRect(p->hwnd, nullptr, TRUE);
      GlobalUnlock(block);
      GlobalFree(block);
      return;
    }
    default: return;
  }
  InvalidateRect(p->hwnd, nullptr, TRUE);
}

void PlContextMenu(tQKPLACEMENT* p, POINT client) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  LPCWSTR text = QkGetString(qk::KernelLang(), QKLS_PLACE_RESET);
  AppendMenuW(menu, MF_STRING, IDM_PLACE_RESET, text ? text : u"Reset");
  POINT screen = client;
  ClientToScreen(p->hwnd, &screen);
  // TPM_RETURNCMD makes the call return the chosen command, or 0 if the menu was dismissed,
  // instead of posting WM_COMMAND.
  const UINT command = (UINT)TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD, screen.x, screen.y, 0, p->hwnd, nullptr);
  // Runs downward because removing an entry shifts the ones after it. A submenu is detached before
  // it is destroyed, so that destroying the menu does not reach it a second time.
  for (int i = GetMenuItemCount(menu) - 1; i >= 0; --i)
    if (HMENU sub = GetSubMenu(menu, i)) {
      RemoveMenu(menu, i, MF_BYPOSITION);
      DestroyMenu(sub);
    }
  DestroyMenu(menu);
  // The window may be gone once the menu's loop returns.
  if (command && IsWindow(p->hwnd) && PlRecord(p->hwnd) == p) PlRunCommand(p, command, client);
}

// PlPress at pt: with adding on, a miss adds an item there.
void PlPress(tQKPLACEMENT* p, POINT pt, bool adding) {
  SetFocus(p->hwnd);
  if (PlRecord(p->hwnd) != p) return;
  POINT offset;
  const INT hit = PlPickForPress(p, pt, &offset);
  if (hit >= 0) {
    p->selection = hit;
    p->grabOffset = offset;
    p->dragging = 1;
    // Kept for two uses: Escape restores it, and PlNotifyMoved reports it as the state before the
    // move.
    p->dragStart = *PlItem(p, hit);
    // Capture keeps the moves and the button release coming when the pointer leaves the window.
    SetCapture(p->hwnd);
    qk::Placement_Paint(p->hwnd);
    if (!PlNotifySelected(p)) return;
    // Windows sends no WM_SETCURSOR while the mouse is captured, so it is sent by hand to show the
    // drag cursor at once.
    SendMessageW(p->hwnd, WM_SETCURSOR, (WPARAM)p->hwnd, MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN));
    return;
  }
  if (!adding) return;
  const tQKPLACEITEM item = PlItemAtPixel(p, pt);
  if (qk::Placement_AddItem(p, &item) < 0) return;
  // Selects the last selectable item. The new item is appended and selectable by default, so this
  // is the one just added; no drag begins with it.
  p->selection = 0;
  for (INT i = PlCount(p) - 1; i >= 0; --i)
    if (PlItem(p, i)->selectable == 1) {
      p->selection = i;
      break;
    }
  qk::Placement_Paint(p->hwnd);
  const INT last = PlCount(p) - 1;
  PlNotify(p, PLN_ITEMADDED, last, *PlItem(p, last), *PlItem(p, last));
}

void PlDrag(tQKPLACEMENT* p, POINT pt) {
  if (!p->dragging || !PlCount(p)) return;
  tQKPLACEITEM* item = PlItem(p, p->selection);
  // Where the item's position should now be, in pixels, with the grab offset taken out.
  POINT n = {pt.x - p->grabOffset.x, pt.y - p->grabOffset.y};
  // The far edge is included, so a clamped item can reach exactly 1.0. An item without clamp may
  // be dragged out of the field, where its edge marker can stand for it.
  if (item->clamp) {
    n.x = n.x < 0 ? 0 : (n.x > PlFieldW(p) ? PlFieldW(p) : n.x);
    n.y = n.y < 0 ? 0 : (n.y > PlFieldH(p) ? PlFieldH(p) : n.y);
  }
  const tQKPLACEITEM at = PlItemAtPixel(p, n);
  item->x = at.x;
  item->y = at.y;
  // The window is invalidated only when the pixel position changes, while the owner is notified
  // and the control painted on each move of a drag.
  if (n.x != p->lastDrag.x || n.y != p->lastDrag.y) {
    InvalidateRect(p->hwnd, nullptr, TRUE);
    p->lastDrag = n;
  }
  if (PlNotifyMoved(p)) qk::Placement_Paint(p->hwnd);
}

// Runs on each release of the left button, also when the press hit nothing. After a drag the final
// state becomes dragStart, and the owner gets a selection notification to mark the end.
void PlRelease(tQKPLACEMENT* p) {
  if (p->dragging && PlCount(p)) {
    p->dragStart = *PlItem(p, p->selection);
    qk::Placement_Paint(p->hwnd);
    if (!PlNotifySelected(p)) return;
  }
  p->dragging = 0;
  ReleaseCapture();
  InvalidateRect(p->hwnd, nullptr, TRUE);
  SetFocus(p->hwnd);
}

// The next (or previous) selectable item after (before) from, or -1.
INT PlNextSelectable(const tQKPLACEMENT* p, INT from, bool backward) {
  // The search excludes from itself and does not wrap around; -1 lets the caller choose what
  // happens at the end.
  if (backward) {
    for (INT i = from - 1; i >= 0; --i)
      if (PlItem(p, i)->selectable == 1) return i;
  } else {
    for (INT i = from + 1; i < PlCount(p); ++i)
      if (PlItem(p, i)->selectable == 1) return i;
  }
  return -1;
}

bool PlShiftDown() { return GetKeyState(VK_SHIFT) < 0; }

void PlKeyDown(tQKPLACEMENT* p, UINT vk) {
  const INT n = PlCount(p);
  if (vk == VK_TAB) {
    if (p->dragging || !n) return;
    // Past the last selectable item the selection returns to 0. In a dialog PlDlgCode normally
    // gives the Tab key away before that happens.
    const INT next = PlNextSelectable(p, p->selection, PlShiftDown());
    p->selection = next < 0 ? 0 : next;
    p->dragStart = *PlItem(p, p->selection);
    if (PlNotifySelected(p)) InvalidateRect(p->hwnd, nullptr, TRUE);
    return;
  }
  if (vk == VK_ESCAPE) {
    if (!p->dragging || !n) return;
    *PlItem(p, p->selection) = p->dragStart;
    // The item was put back first, so the notification carries the same state before and after.
    // The mouse capture stays until the button goes up and PlRelease drops it.
    p->dragging = 0;
    if (PlNotifyMoved(p)) InvalidateRect(p->hwnd, nullptr, TRUE);
    return;
  }
  if (!n) return;
  const bool ctrl = GetKeyState(VK_CONTROL) < 0;
  // keySteps holds the X step, the X step with Ctrl, the Y step and the Y step with Ctrl, in that
  // order.
  const double sx = p->keySteps[ctrl ? 1 : 0], sy = p->keySteps[ctrl ? 3 : 2];
  tQKPLACEITEM* item = PlItem(p, p->selection);
  const tQKPLACEITEM before = *item;
  switch (vk) {
    case VK_PRIOR: item->y = 0; break;
    case VK_NEXT: item->y = 1; break;
    case VK_END: item->x = 1; break;
    case VK_HOME: item->x = 0; break;
    case VK_LEFT: item->x -= sx; break;
    case VK_RIGHT: item->x += sx; break;
    case VK_UP: item->y -= sy; break;
    case VK_DOWN: item->y += sy; break;
    // Other keys leave before dragStart is touched, so they neither notify nor repaint.
    default: return;
  }
  p->dragStart = before;
  // Keys keep an item inside the field whatever its clamp setting: 0.98 plus a step of 0.05
  // becomes 1, not 1.03. The owner is notified even if the limit left the item where it was.
  item->x = item->x < 0 ? 0 : (item->x > 1 ? 1 : item->x);
  item->y = item->y < 0 ? 0 : (item->y > 1 ? 1 : item->y);
  if (PlNotifyMoved(p)) InvalidateRect(p->hwnd, nullptr, TRUE);
}

void PlFocusEntry(tQKPLACEMENT* p) {
  const INT n = PlCount(p);
  // Acts only when the focus arrives by the Tab key, which is then still down; a click or SetFocus
  // keeps the current selection.
  if (GetKeyState(VK_TAB) >= 0 || p->dragging || !n) return;
  // Shift+Tab enters at the last selectable item and Tab at the first, so tabbing runs through the
  // items in the direction of travel. If none is selectable, the end item itself is taken.
  if (PlShiftDown()) {
    INT s = n - 1;
    if (PlItem(p, s)->selectable != 1) {
      const INT before = PlNextSelectable(p, s, true);
      if (before >= 0) s = before;
    }
    p->selection = s;
  } else {
    INT s = 0;
    if (PlItem(p, 0)->selectable != 1) {
      const INT after = PlNextSelectable(p, 0, false);
      if (after >= 0) s = after;
    }
    p->selection = s;
  }
  p->dragStart = *PlItem(p, p->selection);
  PlNotifySelected(p);
}

LRESULT PlDlgCode(const tQKPLACEMENT* p, const MSG* msg) {
  // Without a Tab message to judge, or during a drag, the control claims the key; in a drag
  // PlKeyDown then ignores it.
  if (!msg || msg->message != WM_KEYDOWN || msg->wParam != VK_TAB || p->dragging) return DLGC_WANTTAB;
  INT first = -1, last = -1;
  for (INT i = 0; i < PlCount(p); ++i)
    if (PlItem(p, i)->selectable == 1) {
      if (first < 0) first = i;
      last = i;
    }
  if (first < 0) return 0;
  // The key is claimed only while a selectable item lies ahead in that direction; otherwise 0 lets
  // the dialog move the focus on. With items 0, 2 and 3 selectable and 3 selected, Tab leaves the
  // control and Shift+Tab stays.
  if (PlShiftDown()) return p->selection > first ? DLGC_WANTTAB : 0;
  return p->selection < last ? DLGC_WANTTAB : 0;
}

void PlSetCursorFor(tQKPLACEMENT* p) {
  DWORD id = p->cursors.normal;
  if (p->dragging) {
    id = p->cursors.drag;
  } else {
    POINT pt;
    GetCursorPos(&pt);
    ScreenToClient(p->hwnd, &pt);
    // A hit on any item gives the same cursor, so the order of the search does not matter here.
    for (INT i = PlCount(p) - 1; i >= 0; --i)
      if (PlHitItem(p, *PlItem(p, i), pt, nullptr)) {
        id = p->cursors.hover;
        break;
      }
  }
  SetCursor(QkGetUICursor(id));
}

// Returning -1 makes the creation of the window fail.
LRESULT PlCreate(HWND hwnd, const CREATESTRUCTW* cs) {
  auto* p = static_cast<tQKPLACEMENT*>(LocalAlloc(LPTR, sizeof(tQKPLACEMENT)));
  if (!p) return -1;
  // Stored before the remaining setup, so that messages arriving meanwhile find the record. Its
  // memory is zero-filled, and fields not set below start as 0.
  SetWindowLongPtrW(hwnd, 0, (LONG_PTR)p);
  SetTimer(hwnd, kPlBlinkTimer, 500, nullptr);
  p->hwnd = hwnd;
  p->style = cs ? (DWORD)cs->style : 0;
  p->owner = GetParent(hwnd);
  GetClientRect(hwnd, &p->field);
  p->enabled = 1;
  p->blink = 1;
  p->dragging = 0;
  const tQKPLACEITEM d = qk::PlacementDefaultItem();
  p->notify.hdr.hwndFrom = hwnd;
  p->notify.hdr.idFrom = (UINT_PTR)GetDlgCtrlID(hwnd);
  p->notify.hdr.code = 0;
  p->notify.index = -1;
  p->notify.before = d;
  p->notify.after = d;
  // Must come before the first Placement_AddItem: with the zero from the allocation the list would
  // count as full and the item be refused.
  p->maxCount = 1000;
  if (!PlNewList(p)) return -1;
  qk::Placement_AddItem(p, nullptr);
  p->dragStart = d;
  p->selection = 0;
  p->minCount = 0;
  RECT client;
  GetClientRect(hwnd, &client);
  // The radius is a thirtieth of the width, held between 5 and 8: a width of 210 gives 7. It is
  // set once here and does not follow later size changes.
  const INT r = (client.right - client.left) / 30;
  p->radius = r < 5 ? 5 : (r > 8 ? 8 : r);
  p->keySteps[0] = 0.01;
  p->keySteps[1] = 0.05;
  p->keySteps[2] = 0.01;
  p->keySteps[3] = 0.05;
  p->cursors = {55, 54, 32512};
  // The default theme record is shared, so it is initialised only if no one has done so yet.
  if (!XPTheme_GetDefault()) XPTheme_Initialize(qk::XPThemeDefaultRecord(), hwnd, 1);
  qk::Placement_Paint(hwnd);
  const tXPTHEME* xp = XPTheme_GetDefault();
  // If the theme state has changed since the record was filled, the control tells itself. The
  // message is posted, so it is handled after creation has finished. Comparing each side with 0
  // first makes different nonzero values count as equal.
  if (xp && xp->options && xp->IsThemeActive && (xp->IsThemeActive() != 0) != (xp->active != 0))
    PostMessageW(hwnd, WM_THEMECHANGED, 0, 0);
  return 0;
}

LRESULT PlPrivateMessage(tQKPLACEMENT* p, UINT msg, WPARAM wp, LPARAM lp) {
  const INT index = (INT)wp;
  switch (msg) {
    case PLM_GETCOUNT: return PlCount(p);
    // A null lParam adds a default item. The result is 0 whether or not the item was added, and
    // the owner is not notified; PLM_GETCOUNT tells the outcome.
    case PLM_ADDITEM:
      qk::Placement_AddItem(p, reinterpret_cast<const tQKPLACEITEM*>(lp));
      InvalidateRect(p->hwnd, nullptr, TRUE);
      return 0;
    // The shape is corrected in the caller's structure as well. The position is stored unchecked,
    // and the change is not drawn here; PLM_REDRAW asks for that.
    case PLM_SETITEM: {
      auto* item = reinterpret_cast<tQKPLACEITEM*>(lp);
      if (!item) return 0;
      PlNormaliseShape(item);
      if (index < 0 || index >= PlCount(p)) return 0;
      *PlItem(p, index) = *item;
      return 1;
    }
    case PLM_GETITEM: {
      auto* item = reinterpret_cast<tQKPLACEITEM*>(lp);
      if (!item || index < 0 || index >= PlCount(p)) return 0;
      *item = *PlItem(p, index);
      return 1;
    }
    case PLM_GETSEL: return p->selection;
    case PLM_DELETEITEM: {
      const INT n = PlCount(p);
      if (n <= p->minCount) return 0;
      if (index >= 0 && index < n) QkList_DeleteList(p->items, index, 1, FALSE);
      // n was read before the deletion, so n - 2 is the new last index: with 5 items and the last
      // one selected, the selection goes from 4 to 3. The lower limit 0 covers a list that is now
      // empty.
      INT s = p->selection < n - 2 ? p->selection : n - 2;
      p->selection = s < 0 ? 0 : s;
      InvalidateRect(p->hwnd, nullptr, TRUE);
      return 0;
    }
    // The limit is held within 0 to 1000 and surplus items are dropped from the end. The result is
    // the count that remains.
    case PLM_SETMAXCOUNT: {
      const INT m = (INT)wp;
      p->maxCount = m < 0 ? 0 : (m > 1000 ? 1000 : m);
      if (PlCount(p) > p->maxCount) QkList_DeleteList(p->items, p->maxCount, PlCount(p) - p->maxCount, FALSE);
      PlLimitSelection(p);
      return PlCount(p);
    }
    case PLM_SETMINCOUNT:
      p->minCount = (INT)wp < 0 ? 0 : (INT)wp;
      // Stops as soon as an item is refused, so a minimum above maxCount leaves the count at
      // maxCount rather than looping forever.
      while (PlCount(p) < p->minCount)
        if (qk::Placement_AddItem(p, nullptr) < 0) break;
      return PlCount(p);
    case PLM_REDRAW: InvalidateRect(p->hwnd, nullptr, TRUE); return 0;
    case PLM_SETCOUNT: {
      const INT n = (INT)wp;
      // The minimum is tested first and wins. With limits 3 and 10, a request for 2 gives 3, 7
      // gives 7 and 12 gives 10.
      const INT target = n < p->minCount ? p->minCount : (n < p->maxCount ? n : p->maxCount);
      // One item is added or removed per round. The bound covers the longest way, between 0 and
      // 1000, and ends the loop even if the list does not change. Deleting at index target keeps
      // the first target items.
      for (INT round = 0; round < 1001 && PlCount(p) != target; ++round) {
        if (PlCount(p) > target) {
          QkList_DeleteList(p->items, target, 1, FALSE);
        } else if (qk::Placement_AddItem(p, nullptr) < 0) {
          break;
        }
      }
      PlLimitSelection(p);
      return PlCount(p);
    }
    // Selects without notifying the owner and without asking whether the item is selectable; an
    // index out of range is ignored.
    case PLM_SETSEL:
      if (index >= 0 && index < PlCount(p)) {
        p->selection = index;
        InvalidateRect(p->hwnd, nullptr, TRUE);
      }
      return 0;
    case PLM_SETXSTEPS:
    case PLM_SETYSTEPS: {
      // The steps arrive in thousandths, the plain one in wParam and the one for Ctrl in lParam:
      // 10 and 50 give 0.01 and 0.05.
      double* steps = p->keySteps + (msg == PLM_SETXSTEPS ? 0 : 2);
      steps[0] = (double)(DWORD)wp / 1000.0;
      steps[1] = (double)(INT)lp / 1000.0;
      return 0;
    }
    case PLM_GETCURSORS:
      if (wp) *reinterpret_cast<tQKPLACECURSORS*>(wp) = p->cursors;
      return 1;
    case PLM_SETCURSORS:
      if (wp) p->cursors = *reinterpret_cast<const tQKPLACECURSORS*>(wp);
      return 1;
    case PLM_GETFLAGS:
      if (wp) *reinterpret_cast<DWORD*>(wp) = p->flags;
      return 1;
    case PLM_SETFLAGS: p->flags = (DWORD)wp; return 1;
    default: return 0;
  }
}

LRESULT CALLBACK PlacementProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Handled before the lookup, because the record does not exist yet.
  if (msg == WM_CREATE) return PlCreate(hwnd, reinterpret_cast<const CREATESTRUCTW*>(lp));
  tQKPLACEMENT* p = PlRecord(hwnd);
  // Messages before WM_CREATE and after WM_DESTROY have no record and get default handling.
  if (!p) return DefWindowProcW(hwnd, msg, wp, lp);
  // The whole private range ends here; unknown numbers in it return 0 and do not reach
  // DefWindowProcW.
  if (msg >= 0x400 && msg <= 0x7FFF) return PlPrivateMessage(p, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      if (p->items) QkList_Destroy(p->items);
      LocalFree(p);
      // Clearing the pointer sends later messages to the default path above and lets PlNotify see
      // that the control is gone.
      SetWindowLongPtrW(hwnd, 0, 0);
      break;
    case WM_SIZE: GetClientRect(hwnd, &p->field); break;
    // Placement_Paint normally draws through GetDC, which leaves the update region in place. The
    // break matters: DefWindowProcW then validates the window, and without it WM_PAINT would come
    // again and again.
    case WM_PAINT: qk::Placement_Paint(hwnd); break;
    // Nothing is erased, since the painting covers the whole client area; erasing first would make
    // it flicker.
    case WM_ERASEBKGND: return 0;
    case WM_SETFOCUS: PlFocusEntry(p); break;
    case WM_SETCURSOR:
      if (!p->enabled) break;
      PlSetCursorFor(p);
      return TRUE;
    case WM_GETDLGCODE: return PlDlgCode(p, reinterpret_cast<const MSG*>(lp));
    case WM_KEYDOWN: PlKeyDown(p, (UINT)wp); break;
    case WM_TIMER:
      if (wp != kPlBlinkTimer) break;
      // Blinks only with the focus. Without it the phase goes back to 1 once, and after that the
      // timer causes no more repaints.
      if (GetFocus() == hwnd) {
        p->blink = p->blink ? 0 : 1;
        InvalidateRect(hwnd, nullptr, TRUE);
      } else if (!p->blink) {
        p->blink = 1;
        InvalidateRect(hwnd, nullptr, TRUE);
      }
      break;
    case WM_LBUTTONDOWN:
      if (p->enabled) PlPress(p, PlPointFromLParam(lp), false);
      break;
    // The first click of the pair came as WM_LBUTTONDOWN and could only select; the second also
    // adds an item if it hits none.
    case WM_LBUTTONDBLCLK:
      if (p->enabled) PlPress(p, PlPointFromLParam(lp), true);
      break;
    case WM_MOUSEMOVE:
      if (p->enabled) PlDrag(p, PlPointFromLParam(lp));
      break;
    // Does not depend on enabled, so a drag under way can still end and release the capture.
    case WM_LBUTTONUP: PlRelease(p); break;
    case WM_RBUTTONDOWN:
      if (!p->enabled) break;
      // A right click ends a drag where it stands; the item is not put back as with Escape.
      p->dragging = 0;
      if (p->flags & PLF_RCLICKNOTIFY) {
        PlNotifyDefault(p, PLN_RCLICK);
      } else {
        PlContextMenu(p, PlPointFromLParam(lp));
      }
      break;
    case WM_THEMECHANGED: XPTheme_Handle_WM_THEMECHANGED(XPTheme_GetDefault(), hwnd); break;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// ---- painting --------------------------------------------------------------------------------------

BYTE PlLighter(BYTE c) { return (BYTE)(c + 72 > 255 ? 255 : c + 72); }
// Together with PlLighter this gives the two bevel shades, limited to the range of a byte: 200
// gives 128 and 255, 40 gives 0 and 112. The sums are made as int, so they cannot wrap before the
// limit applies.
BYTE PlDarker(BYTE c) { return (BYTE)(c < 72 ? 0 : c - 72); }

// Draws the arrow in two passes: filled with a dark outline first, then the light pen over the
// first three segments. The ends of the light line get the fill colour, which softens the change
// from light to dark.
void PlDrawMarker(HDC dc, const RECT& box, INT side, COLORREF fill, HPEN dark, HPEN light, HBRUSH brush) {
  POINT v[9];
  qk::PlacementMarkerVertices(side, box.right - box.left, box.bottom - box.top, v);
  for (POINT& pt : v) {
    pt.x += box.left;
    pt.y += box.top;
  }
  const int oldMode = SetPolyFillMode(dc, WINDING);
  HGDIOBJ oldBrush = SelectObject(dc, brush);
  HGDIOBJ oldPen = SelectObject(dc, dark);
  Polygon(dc, v, 9);
  SelectObject(dc, light);
  Polyline(dc, v, 4);
  SetPixel(dc, v[0].x, v[0].y, fill);
  SetPixel(dc, v[3].x, v[3].y, fill);
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  SetPolyFillMode(dc, oldMode);
}

void PlDrawLabel(HDC dc, const tQKPLACEITEM& item, const RECT& r, const RECT& field, bool insideAllowed) {
  if (item.labelSide == 0) return;
  WCHAR text[260];
  size_t n = 0;
  // Copies at most 129 characters, so a label that fills its array without a terminator is still
  // cut off and terminated.
  while (n < 129 && item.label[n]) {
    text[n] = item.label[n];
    ++n;
  }
  text[n] = 0;
  HGDIOBJ oldFont = SelectObject(dc, QkGetUIFont(110));
  const int oldMode = SetBkMode(dc, TRANSPARENT);
  RECT calc = r;
  // DT_CALCRECT only measures the text; nothing is drawn yet.
  DrawTextW(dc, text, -1, &calc, DT_CALCRECT | DT_SINGLELINE | DT_VCENTER | DT_CENTER);
  const INT tw = calc.right - calc.left, th = calc.bottom - calc.top;
  const INT iw = r.right - r.left, ih = r.bottom - r.top;
  RECT box;
  // The label goes inside the item only if it is smaller in both directions; otherwise it moves to
  // its side, one pixel away.
  if (insideAllowed && tw < iw && th < ih) {
    box = r;
  } else {
    // Centres the label along the item's side. Negative values are normal: text 40 wide on an item
    // 16 wide gives -12, so it sticks out 12 on both ends.
    const INT dx = (iw - tw) / 2, dy = (ih - th) / 2;
    switch (item.labelSide) {
      case 1: box = {r.left + dx, r.top - 1 - th, r.left + dx + tw, r.top - 1}; break;
      case 2: box = {r.left + dx, r.bottom + 1, r.left + dx + tw, r.bottom + 1 + th}; break;
      case 3: box = {r.left - 1 - tw, r.top + dy, r.left - 1, r.top + dy + th}; break;
      case 4: box = {r.right + 1, r.top + dy, r.right + 1 + tw, r.top + dy + th}; break;
      default: box = {r.left, r.top, r.left + tw, r.top + th}; break;
    }
    // Pushes the label back into the field, first vertically, then horizontally: a box starting 5
    // above the field moves down by 5.
    INT shift = 0;
    if (field.top - box.top > 0) shift += field.top - box.top;
    if (box.bottom - field.bottom > 0) shift -= box.bottom - field.bottom;
    OffsetRect(&box, 0, shift);
    shift = 0;
    if (field.left - box.left > 0) shift += field.left - box.left;
    if (box.right - field.right > 0) shift -= box.right - field.right;
    OffsetRect(&box, shift, 0);
  }
  DrawTextW(dc, text, -1, &box, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
  SetBkMode(dc, oldMode);
  SelectObject(dc, oldFont);
}

void PlDrawItem(const tQKPLACEMENT* p, HDC dc, const tQKPLACEITEM& item, bool selected) {
  const tXPTHEME* xp = XPTheme_GetDefault();
  const bool themed = xp && xp->active && xp->hTheme[QKXPTHEME_BUTTON];
  const bool enabled = p->enabled != 0;
  POINT pos;
  RECT r;
  qk::PlacementItemGeometry(p, item, &pos, &r);
  COLORREF fill = PlItemColour(item);
  // A disabled control shows grey instead of the item's colour. Otherwise the selected item
  // alternates between its own colour and the highlight colour as blink changes.
  if (!enabled) {
    fill = 0xC8C8C8;
  } else if (selected && p->blink == 0) {
    fill = GetSysColor(COLOR_HIGHLIGHT);
  }
  HBRUSH fillBrush = enabled ? CreateSolidBrush(fill) : CreateHatchBrush(HS_CROSS, 0xC8C8C8);
  HGDIOBJ oldBrush = SelectObject(dc, fillBrush);
  RECT box = {};
  const INT side = item.edgeMarker ? qk::PlacementMarker(p, item, r, &box) : -1;
  const COLORREF oldText = SetTextColor(dc, item.textColor);
  COLORREF outline = GetSysColor(COLOR_HIGHLIGHT);
  // Shape 3 has no fill that could blink, so when selected it keeps its own outline colour in both
  // phases. The other shapes show theirs only in the phase without the highlight fill.
  if (item.shape == 3 ? selected : (selected && p->blink == 1)) outline = item.outlineColor;
  HPEN outlinePen = CreatePen(item.shape == 3 ? PS_DOT : PS_SOLID, 0, outline);
  HGDIOBJ oldPen = SelectObject(dc, outlinePen);
  const COLORREF light = RGB(PlLighter(GetRValue(fill)), PlLighter(GetGValue(fill)), PlLighter(GetBValue(fill)));
  const COLORREF dark = RGB(PlDarker(GetRValue(fill)), PlDarker(GetGValue(fill)), PlDarker(GetBValue(fill)));
  HBRUSH lightBrush = CreateSolidBrush(light), darkBrush = CreateSolidBrush(dark);
  HPEN lightPen = CreatePen(PS_SOLID, 0, light), darkPen = CreatePen(PS_SOLID, 0, dark);
  const INT w = r.right - r.left, h = r.bottom - r.top;
  const int state = !enabled ? 4 : (selected && p->blink == 0 ? 2 : 1);
  bool drawn = true;
  switch (item.shape) {
    case 0:
      if (themed) {
        xp->QkDrawThemeBackground(QKXPTHEME_BUTTON, dc, 2, state, &r, &p->field);
      } else {
        Ellipse(dc, r.left, r.top, r.right, r.bottom);
      }
      break;
    case 1:
      // PATCOPY paints with the selected brush, so the two lines of the cross take the fill
      // colour, not the pen's.
      PatBlt(dc, r.left, r.top + h / 2, w, 1, PATCOPY);
      PatBlt(dc, r.left + w / 2, r.top, 1, h, PATCOPY);
      break;
    case 2:
      if (themed) {
        xp->QkDrawThemeBackground(QKXPTHEME_SCROLLBAR, dc, 2, state, &r, nullptr);
        // The grip is inset by 3 on each side, so a 10 pixel item leaves 4 for it; smaller items
        // go without.
        if (w >= 10 && h >= 10) {
          RECT grip = r;
          InflateRect(&grip, -3, -3);
          xp->QkDrawThemeBackground(QKXPTHEME_SCROLLBAR, dc, 9, state, &grip, nullptr);
        }
      } else {
        // Three overlaid rectangles make the bevel. For a 16 x 16 item the dark one covers it all,
        // the light one 15 x 15 and the fill 14 x 14 from (1, 1), leaving light lines at the top
        // and left and dark ones at the bottom and right.
        SelectObject(dc, darkBrush);
        PatBlt(dc, r.left, r.top, w, h, PATCOPY);
        SelectObject(dc, lightBrush);
        PatBlt(dc, r.left, r.top, w - 1, h - 1, PATCOPY);
        SelectObject(dc, fillBrush);
        PatBlt(dc, r.left + 1, r.top + 1, w - 2, h - 2, PATCOPY);
      }
      break;
    case 3: {
      // The transparent mode keeps the gaps of the dotted pen open, and the null brush lets what
      // lies under the frame show through.
      const int oldMode = SetBkMode(dc, TRANSPARENT);
      HGDIOBJ nullBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
      Rectangle(dc, r.left, r.top, r.right, r.bottom);
      SelectObject(dc, nullBrush);
      SetBkMode(dc, oldMode);
      break;
    }
    // A shape without a drawing gets no marker and no label either.
    default: drawn = false; break;
  }
  if (drawn) {
    if (side >= 0) PlDrawMarker(dc, box, side, fill, darkPen, lightPen, fillBrush);
    // The theme picture covers the item's own colour, so the text takes the system's button text
    // colour to remain readable.
    if (themed && (item.shape == 0 || item.shape == 2)) SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    PlDrawLabel(dc, item, r, p->field, item.shape != 1);
  }
  // The old objects go back into the dc before the loop below, because a GDI object must not be
  // deleted while it is selected.
  SelectObject(dc, oldPen);
  SetTextColor(dc, oldText);
  SelectObject(dc, oldBrush);
  for (HGDIOBJ o : {(HGDIOBJ)fillBrush, (HGDIOBJ)outlinePen, (HGDIOBJ)lightBrush, (HGDIOBJ)darkBrush,
                    (HGDIOBJ)lightPen, (HGDIOBJ)darkPen})
    DeleteObject(o);
}

void PlDrawBackground(const tQKPLACEMENT* p, HDC dc) {
  RECT r = {0, 0, PlFieldW(p), PlFieldH(p)};
  HBRUSH brush = p->enabled ? CreateSolidBrush(GetSysColor(COLOR_WINDOW))
                            : CreateHatchBrush(HS_CROSS, GetSysColor(COLOR_WINDOW));
  if (p->flags & PLF_OWNERBKGND) {
    // The request lives on the stack, so the owner must draw before it returns from the message.
    // The sunken edge is drawn over the result in either case.
    tQKPLACEBKGND request = {p->hwnd, r, dc};
    SendMessageW(p->owner ? p->owner : GetParent(p->hwnd), PLM_PAINTBKGND, (WPARAM)&request, 0);
  } else {
    FillRect(dc, &r, brush);
  }
  DeleteObject(brush);
  DrawEdge(dc, &r, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
}

void PlDrawAll(const tQKPLACEMENT* p, HDC dc) {
  PlDrawBackground(p, dc);
  const INT n = PlCount(p);
  for (INT i = 0; i < n; ++i) PlDrawItem(p, dc, *PlItem(p, i), i == p->selection);
  // The selected item is drawn a second time so that it lies above its neighbours, which is also
  // why PlPickForPress tries it first.
  if (p->selection >= 0 && p->selection < n) PlDrawItem(p, dc, *PlItem(p, p->selection), true);
}

}  // namespace

namespace qk {

// A clamped, selectable item in the middle of the field; its colour comes out as RGB 127, 127, 0.
// It also fills the notifications that concern no single item.
tQKPLACEITEM PlacementDefaultItem() {
  tQKPLACEITEM d = {};
  d.x = 0.5;
  d.y = 0.5;
  d.shape = 2;
  d.selectable = 1;
  d.ownerValue1 = -1;
  d.ownerValue2 = 1.0f;
  d.red = 0.5f;
  d.green = 0.5f;
  d.blue = 0.0f;
  d.textColor = 0xFFFFFF;
  d.outlineColor = 0;
  d.sizeFactor = 1.0f;
  d.clamp = 1;
  return d;
}

// Appends the item, so existing indices and the selection stay valid, and returns its index or -1
// if the list is missing, full or fails to grow. Redrawing is left to the caller.
INT Placement_AddItem(tQKPLACEMENT* p, const tQKPLACEITEM* item) {
  tQKPLACEITEM add = PlacementDefaultItem();
  // A position outside 0..1, or NaN, discards the whole item in favour of the default one, not
  // just its position.
  if (item && item->x >= 0 && item->x <= 1 && item->y >= 0 && item->y <= 1) add = *item;
  const INT n = PlCount(p);
  if (!p->items || n >= p->maxCount) return -1;
  if (FAILED(QkList_InsertList(p->items, n, &add, 1))) return -1;
  return n;
}

// Lays the items out column by column at the cell centres of the smallest square grid that holds
// them. Five items need 9 cells: the step is 1/3, the centres are 1/6, 1/2 and 5/6, and the items
// fill the first column and two places of the second.
void Placement_ArrangeGrid(tQKPLACEMENT* p) {
  const INT n = PlCount(p);
  // True for perfect squares, including 0.
  auto whole = [](double v) { return std::floor(std::sqrt(v)) * std::floor(std::sqrt(v)) == v; };
  double m = n;
  if (!whole(m)) {
    m = (double)n * n;
    for (double k = 1; k <= (double)n * n; ++k)
      if (whole(n + k)) {
        m = n + k;
        break;
      }
  }
  const double step = 1.0 / std::sqrt(m);
  // With no items m is 0 and the step infinite, which ends the function here.
  if (step / 2 > 1.0 || !(step > 0)) return;
  INT i = 0;
  // The last centre lies half a step before 1.0, so small rounding errors in the sum cannot lose a
  // row or column.
  for (double x = step / 2; x <= 1.0 && i < n; x += step)
    for (double y = step / 2; y <= 1.0 && i < n; y += step) {
      tQKPLACEITEM* item = PlItem(p, i++);
      item->x = x;
      item->y = y;
      PlNormaliseShape(item);
    }
  InvalidateRect(p->hwnd, nullptr, TRUE);
}

void Placement_ArrangeRandom(tQKPLACEMENT* p) {
  p->selection = 0;
  for (INT i = 0; i < PlCount(p); ++i) {
    const DWORD a = (DWORD)qk::CrtRand();
    const DWORD b = (DWORD)qk::CrtRand();
    // Each item gets its own generator. The product is unsigned and wraps around harmlessly; if no
    // generator can be made, the item keeps its position.
    tQKRAND* r = QkRand_Create(a * b * 2323u);
    tQKPLACEITEM* item = PlItem(p, i);
    if (r) {
      item->x = QkRand_NextDouble(r);
      item->y = QkRand_NextDouble(r);
      QkRand_Free(r);
    }
    PlNormaliseShape(item);
  }
  InvalidateRect(p->hwnd, nullptr, TRUE);
}

// Fills xy, which must have room for 2n values, with random points that keep more than 1/sqrt(n)
// apart as long as the attempts last. For 100 points that is a distance of 0.1 and a budget of
// 5000 attempts for all of them together.
void Placement_Scatter(double* xy, INT n, INT seed) {
  if (n <= 0) return;
  const double dmin = 1.0 / std::sqrt((double)n);
  const INT budget = 50 * n;
  DWORD s = (DWORD)seed;
  if (seed == -1) s = (DWORD)qk::CrtRand() * 123456u;
  tQKRAND* r = QkRand_Create(s);
  if (!r) return;
  INT placed = 0, attempts = 0;
  while (placed < n) {
    // The candidate is written straight into the next free slot; a rejected one is simply
    // overwritten by the next attempt.
    double* c = xy + 2 * placed;
    c[0] = QkRand_NextDouble(r);
    c[1] = QkRand_NextDouble(r);
    bool rejected = false;
    for (INT j = 0; j < placed && !rejected; ++j) {
      const double dx = c[0] - xy[2 * j], dy = c[1] - xy[2 * j + 1];
      rejected = std::sqrt(dx * dx + dy * dy) <= dmin;
    }
    if (++attempts >= budget) break;
    if (!rejected) ++placed;
  }
  // Once the budget is spent, the remaining points are placed without regard to distance, so the
  // function always ends with n points.
  for (INT i = placed; i < n; ++i) {
    xy[2 * i] = QkRand_NextDouble(r);
    xy[2 * i + 1] = QkRand_NextDouble(r);
  }
  QkRand_Free(r);
}

void PlacementItemGeometry(const tQKPLACEMENT* p, const tQKPLACEITEM& item, POINT* pos, RECT* rect) {
  double x = item.x, y = item.y;
  // Limits only the drawn position; the stored one is left alone. Without clamp the item may lie
  // outside the field.
  if (item.clamp) {
    x = x < 0 ? 0 : (x > 1 ? 1 : x);
    y = y < 0 ? 0 : (y > 1 ? 1 : y);
  }
  pos->x = p->field.left + PlScale(PlFieldW(p), x);
  pos->y = p->field.top + PlScale(PlFieldH(p), y);
  const RECT& e = item.rect;
  // A rectangle of the item's own is relative to its position and takes the place of the computed
  // square, so sizeFactor has no effect on it.
  if (e.left < e.right && e.top < e.bottom) {
    *rect = {pos->x + e.left, pos->y + e.top, pos->x + e.right, pos->y + e.bottom};
  } else {
    // Radius 7 with a size factor of 1.5 gives 10.5, rounded to 11, and so a square 22 wide.
    const INT r = PlRoundHalfUp((float)p->radius * item.sizeFactor);
    *rect = {pos->x - r, pos->y - r, pos->x + r, pos->y + r};
  }
}

// Returns the edge, 0 left, 1 top, 2 right or 3 bottom, at which fewer than R pixels of the item
// remain in view, or -1 with box untouched. The first match wins, so an item beyond the upper left
// corner is marked on the left.
INT PlacementMarker(const tQKPLACEMENT* p, const tQKPLACEITEM& item, const RECT& r, RECT* box) {
  const INT R = p->radius;
  const INT S = PlRoundHalfUp(2.0f * (float)R * item.sizeFactor);
  const INT w = r.right - r.left, h = r.bottom - r.top;
  const RECT& f = p->field;
  // Keeps the middle of the marker at least S + R from both ends of the edge. With R = 7 and S =
  // 14, a marker on the left edge has its middle at 21 or lower down and so starts no higher than
  // 14.
  auto along = [&](INT start, INT lo, INT extent, INT hi) {
    INT v = start;
    if (v < lo - extent / 2 + S + R) {
      v = lo - extent / 2 + S + R;
    } else if (v > hi - extent / 2 - S - R) {
      v = hi - extent / 2 - S - R;
    }
    return v;
  };
  if (r.right - f.left < R) {
    const INT y0 = along(r.top, f.top, h, f.bottom);
    *box = {f.left + R, y0 + (h - S) / 2, f.left + R + S, y0 + (h + S) / 2};
    return 0;
  }
  if (r.bottom - f.top < R) {
    const INT x0 = along(r.left, f.left, w, f.right);
    *box = {x0 + (w - S) / 2, f.top + R, x0 + (w + S) / 2, f.top + R + S};
    return 1;
  }
  if (f.right - r.left < R) {
    const INT y0 = along(r.top, f.top, h, f.bottom);
    *box = {f.right - R - S, y0 + (h - S) / 2, f.right - R, y0 + (h + S) / 2};
    return 2;
  }
  if (f.bottom - r.top < R) {
    const INT x0 = along(r.left, f.left, w, f.right);
    *box = {x0 + (w - S) / 2, f.bottom - R - S, x0 + (w + S) / 2, f.bottom - R};
    return 3;
  }
  return -1;
}

void PlacementMarkerVertices(INT side, INT w, INT h, POINT (&v)[9]) {
  const INT a = h / 3, c = w / 2, e = h / 2;
  // An arrow for the left edge, its shaft at x = 0 and its tip at x = w, so it points into the
  // field. The last point repeats the first to close the outline.
  const POINT left[9] = {{0, a}, {c, a}, {c, 0}, {w, e}, {w, h - e}, {c, h}, {c, h - a}, {0, h - a}, {0, a}};
  for (int i = 0; i < 9; ++i) {
    const POINT s = left[i];
    // The other edges mirror or turn this arrow so that it still points inward. Turning swaps x
    // and y, which fits the box only because PlacementMarker makes it square.
    switch (side) {
      case 2: v[i] = {w - s.x, s.y}; break;
      case 1: v[i] = {w - s.y, s.x}; break;
      case 3: v[i] = {w - s.y, h - s.x}; break;
      default: v[i] = s; break;
    }
  }
}

void Placement_Paint(HWND hwnd) {
  const tQKPLACEMENT* p = PlRecord(hwnd);
  if (!p) return;
  PAINTSTRUCT ps;
  bool began = false;
  // GetDC allows painting at any time, not just during WM_PAINT, which the press and drag code
  // relies on; BeginPaint is only the fallback.
  HDC dc = GetDC(hwnd);
  if (!dc) {
    dc = BeginPaint(hwnd, &ps);
    began = true;
    if (!dc) return;
  }
  RECT client;
  GetClientRect(hwnd, &client);
  const int cx = client.right - client.left, cy = client.bottom - client.top;
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bitmap = mem ? CreateCompatibleBitmap(dc, cx, cy) : nullptr;
  // Drawing into a bitmap and copying it once avoids flicker. If the bitmap or its dc cannot be
  // made, the items are drawn directly into the window.
  if (mem && bitmap) {
    HGDIOBJ old = SelectObject(mem, bitmap);
    PlDrawAll(p, mem);
    BitBlt(dc, 0, 0, cx, cy, mem, 0, 0, SRCCOPY);
    SelectObject(mem, old);
  } else {
    PlDrawAll(p, dc);
  }
  if (bitmap) DeleteObject(bitmap);
  if (mem) DeleteDC(mem);
  if (began) {
    EndPaint(hwnd, &ps);
  } else {
    ReleaseDC(hwnd, dc);
  }
}

}  // namespace qk

QK_API BOOL PlacementInitialize(HINSTANCE instance, LPCWSTR className) {
  WNDCLASSW wc = {};
  // CS_DBLCLKS is needed for the double-click that adds an item. The two redraw styles repaint the
  // whole window on a size change, because the pixel position of the items depends on it.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = PlacementProc;
  // Room for the record pointer at index 0, which PlRecord reads.
  wc.cbWndExtra = 8;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
  wc.lpszClassName = className;
  return RegisterClassW(&wc) != 0;
}

// Fails while a window of the class still exists, so the controls must be destroyed first.
QK_API BOOL PlacementTerminate(HINSTANCE instance, LPCWSTR className) {
  return UnregisterClassW(className, instance);
}
