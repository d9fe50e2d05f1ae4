// Pop-up menus on screen: their layout and drawing, TrackPopupMenu(Ex) in the modal loop with the
// owner's messages, the keyboard and mouse while a menu is open, and the menu bar's drawing.
#include <algorithm>
#include <cstring>

#include "platform/core/winsys.h"
#include "platform/mm/winsound.h"
#include "platform/ui/user/modal.h"
#include "platform/ui/user/user_menu.h"
#include "platform/ui/user/winimage.h"

namespace qkui {
namespace {

// Shows pop-up menus and runs them until the user picks an item or dismisses them. Track puts a
// Tracker on its stack, opens the first level and runs a modal loop whose filter feeds keys and
// mouse input to OnKey and OnMouse; these open and close further levels, kept as a stack with the
// deepest last. Opening notifies the owner, lays the items out and stores their rectangles, which
// painting, hit testing and GetMenuItemRect then read. Items are copied under the lock and used
// outside it, because the owner's handlers run in between and may change the menu.
constexpr int kCheckColumn = 20;  // the check mark's column, left of the text
constexpr int kArrowColumn = 18;  // the submenu arrow's column, right of the text
constexpr int kSeparatorHeight = 9;

// The font of menus (made once, kept for the process).
HFONT MenuFont() {
  // The initialiser of a static local runs once, even if two threads arrive together, so later
  // calls return the same font.
  static HFONT font = [] {
    NONCLIENTMETRICSW ncm = {};
    ncm.cbSize = sizeof ncm;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0);
    HFONT f = CreateFontIndirectW(&ncm.lfMenuFont);
    GdiGuard g(GdiLock());
    if (ObjectPtr o = LookupHandle(f)) o->stock = true;
    return f;
  }();
  return font;
}

// The text of an item splits at a tab: the label, then the shortcut shown at the right.
void SplitText(const std::u16string& text, std::u16string* label, std::u16string* shortcut) {
  // Only the first tab splits: "&Close\tAlt+F4" gives "&Close" and "Alt+F4". Without a tab the
  // whole text is the label and the shortcut is empty.
  const size_t tab = text.find(u'\t');
  *label = text.substr(0, tab);
  *shortcut = tab == std::u16string::npos ? std::u16string() : text.substr(tab + 1);
}

SIZE TextSize(HDC dc, const std::u16string& s) {
  RECT rc = {0, 0, 0, 0};
  // DT_CALCRECT measures without drawing. The & marks are interpreted here as they are when the
  // text is drawn, so they add no width.
  DrawTextW(dc, s.c_str(), int(s.size()), &rc, DT_SINGLELINE | DT_CALCRECT);
  return {rc.right - rc.left, rc.bottom - rc.top};
}

// A snapshot of one item, taken under the lock, for measuring and drawing outside it.
struct ItemView {
  // A full copy, including the rectangle from the last layout. It does not follow later changes to
  // the menu.
  MenuItem it;
  int pos = 0;
};

std::vector<ItemView> ItemsOf(HMENU menu) {
  GdiGuard g(GdiLock());
  std::vector<ItemView> v;
  // A stale handle gives an empty list, so callers draw, measure or hit nothing.
  MenuPtr m = Lookup<MenuObj>(menu, Kind::Menu);
  if (m)
    for (size_t i = 0; i < m->items.size(); ++i) v.push_back({m->items[i], int(i)});
  return v;
}

// ---- the tracking state of a thread -------------------------------------------------------------
struct Level {
  HMENU menu = nullptr;
  HWND wnd = nullptr;
  // Position of the highlighted item, or -1 for none.
  int sel = -1;
};

// State of one running menu. levels.front() is the menu Track was called with and levels.back()
// the deepest one open. The modal loop ends once done is set, and chosen is then the command, with
// 0 for none.
struct Tracker {
  HWND owner = nullptr;
  UINT flags = 0;
  bool notify = true;
  bool sysMenu = false;
  std::vector<Level> levels;
  bool done = false;
  UINT chosen = 0;
};
// Points at a Tracker on the stack of a running Track call. A nested call puts its own here and
// restores the outer one on its way out.
thread_local Tracker* t_tracker = nullptr;

// Lays out the items of an open menu (owner-drawn ones measured by the owner): columns break at
// MFT_MENUBREAK / MFT_MENUBARBREAK. Stores each item's rectangle and the menu's size.
SIZE LayOut(HMENU menu, HWND owner) {
  // Works on a copy because WM_MEASUREITEM goes to the owner, whose handler may call menu
  // functions or change this menu.
  std::vector<ItemView> items = ItemsOf(menu);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ oldFont = SelectObject(dc, MenuFont());
  const int rowHeight = Metric(SM_CYMENU);
  std::vector<RECT> rcs(items.size());
  int x = 0, y = 0, colWidth = 0, height = 0;
  size_t colStart = 0;
  // A column's width is known only after its last item, so left and right are filled in when it
  // closes. Columns of 100 and 80 get x ranges 0 to 100 and 100 to 180.
  auto closeColumn = [&](size_t end) {
    for (size_t k = colStart; k < end; ++k) rcs[k].left = x, rcs[k].right = x + colWidth;
    x += colWidth;
    colWidth = 0;
    colStart = end;
  };
  for (size_t i = 0; i < items.size(); ++i) {
    const MenuItem& it = items[i].it;
    // A break flag on the first item is ignored, as it would close an empty column.
    if (i > 0 && (it.type & (MFT_MENUBREAK | MFT_MENUBARBREAK))) {
      closeColumn(i);
      y = 0;
    }
    int w = 0, h = rowHeight;
    if (it.type & MFT_OWNERDRAW) {
      MEASUREITEMSTRUCT mis = {};
      mis.CtlType = ODT_MENU;
      mis.itemID = it.id;
      // The owner receives the normal row height as a default, so a handler that sets just the
      // width still gets a sensible row.
      mis.itemHeight = UINT(rowHeight);
      mis.itemData = it.data;
      SendMessageW(owner, WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&mis));
      // The owner's width excludes the check mark, so the mark's width less one is added on top.
      w = int(mis.itemWidth) + Metric(SM_CXMENUCHECK) - 1;
      h = int(mis.itemHeight);
    } else if (it.type & MFT_SEPARATOR) {
      h = kSeparatorHeight;
    } else if ((it.type & MFT_BITMAP) && it.bitmap) {
      BITMAP bm = {};
      GetObjectW(it.bitmap, sizeof bm, &bm);
      w = kCheckColumn + bm.bmWidth;
      h = std::max(int(bm.bmHeight), 1);
    } else {
      std::u16string label, shortcut;
      SplitText(it.text, &label, &shortcut);
      const SIZE a = TextSize(dc, label), b = TextSize(dc, shortcut);
      // A shortcut adds a gap of 24 as well as its own width: a 40 wide label with a 30 wide
      // shortcut needs 20 + 40 + 24 + 30 + 18 = 132, and the label alone 78. The columns must
      // agree with those used in MenuTrackDrawItem.
      w = kCheckColumn + a.cx + (b.cx ? 24 + b.cx : 0) + kArrowColumn;
      h = std::max<int>(rowHeight, a.cy + 4);
    }
    // Left and right stay 0 until closeColumn sets them.
    rcs[i] = {0, y, 0, y + h};
    y += h;
    height = std::max(height, y);
    colWidth = std::max(colWidth, w);
  }
  closeColumn(items.size());
  SelectObject(dc, oldFont);
  DeleteDC(dc);
  // An empty menu still gets a size of 1 by 1, so its window is not created with an empty client
  // area.
  SIZE size = {std::max(x, 1), std::max(height, 1)};
  GdiGuard g(GdiLock());
  // The menu is looked up again, since it may have been freed or shortened while the owner was
  // measuring. The loop is bounded by both lengths for the same reason.
  if (MenuPtr m = Lookup<MenuObj>(menu, Kind::Menu)) {
    for (size_t i = 0; i < items.size() && i < m->items.size(); ++i) m->items[i].rc = rcs[i];
    m->size = size;
  }
  return size;
}

// Draws a glyph of a monochrome OEM bitmap in a colour, centred in a rectangle.
void DrawGlyph(HDC dc, int oem, const RECT& rc, COLORREF color) {
  // Loaded with LR_SHARED, so the system owns the bitmap and it must not be deleted here.
  HBITMAP glyph = static_cast<HBITMAP>(LoadImageW(nullptr, MAKEINTRESOURCEW(oem), IMAGE_BITMAP, 0, 0, LR_SHARED));
  BITMAP bm = {};
  GetObjectW(glyph, sizeof bm, &bm);
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, glyph);
  HBRUSH brush = CreateSolidBrush(color);
  HGDIOBJ oldBrush = SelectObject(dc, brush);
  // When a monochrome bitmap is copied to a colour DC, its 0 bits take the text colour and its 1
  // bits the background colour. Black and white make them a pure mask for the raster operation;
  // both colours are put back afterwards.
  const COLORREF text = SetTextColor(dc, RGB(0, 0, 0)), back = SetBkColor(dc, RGB(255, 255, 255));
  // Where the glyph is 0 the brush is painted, elsewhere the destination stays.
  BitBlt(dc, (rc.left + rc.right - bm.bmWidth) / 2, (rc.top + rc.bottom - bm.bmHeight) / 2, bm.bmWidth, bm.bmHeight,
         mem, 0, 0, 0x00B8074A);
  SetTextColor(dc, text);
  SetBkColor(dc, back);
  // The brush has to be out of the DC before it is deleted.
  SelectObject(dc, oldBrush);
  DeleteObject(brush);
  SelectObject(mem, old);
  DeleteDC(mem);
}

// Draws one item in the rectangle that LayOut stored, so a layout must have come first. For
// owner-drawn items the owner does all the painting.
void MenuTrackDrawItem(HDC dc, HMENU menu, HWND owner, const MenuItem& it, bool selected) {
  const RECT rc = it.rc;
  const bool grayed = it.state & (MF_GRAYED | MF_DISABLED);
  if (it.type & MFT_OWNERDRAW) {
    DRAWITEMSTRUCT dis = {};
    dis.CtlType = ODT_MENU;
    dis.itemID = it.id;
    dis.itemAction = ODA_DRAWENTIRE;
    dis.itemState = (selected ? ODS_SELECTED : 0) | ((it.state & MF_GRAYED) ? ODS_GRAYED : 0) |
                    ((it.state & MF_DISABLED) ? ODS_DISABLED : 0) | ((it.state & MF_CHECKED) ? ODS_CHECKED : 0) |
                    ((it.state & MFS_DEFAULT) ? ODS_DEFAULT : 0);
    // For a menu item this field carries the menu handle in place of a window.
    dis.hwndItem = reinterpret_cast<HWND>(menu);
    dis.hDC = dc;
    dis.rcItem = rc;
    dis.itemData = it.data;
    // The owner may leave its own fonts, colours or clipping in the DC. Saving and restoring keeps
    // them from leaking into the next items.
    const int saved = SaveDC(dc);
    SendMessageW(owner, WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&dis));
    RestoreDC(dc, saved);
    return;
  }
  RECT face = rc;
  // The whole row is filled first, so the mark, text and arrow that follow need no background of
  // their own.
  FillRect(dc, &face, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_MENU));
  if (it.type & MFT_SEPARATOR) {
    RECT line = {rc.left + 2, (rc.top + rc.bottom) / 2 - 1, rc.right - 2, rc.bottom};
    DrawEdge(dc, &line, EDGE_ETCHED, BF_TOP);
    return;
  }
  // Grayed takes precedence over selected: a grayed item under the highlight keeps its gray text.
  const COLORREF color = GetSysColor(grayed ? COLOR_GRAYTEXT : selected ? COLOR_HIGHLIGHTTEXT : COLOR_MENUTEXT);
  const RECT check = {rc.left, rc.top, rc.left + kCheckColumn, rc.bottom};
  // An item may have a bitmap for its unchecked state as well, so a mark can appear without
  // MF_CHECKED. A bitmap set by the program replaces the built-in check mark or dot.
  HBITMAP mark = (it.state & MF_CHECKED) ? it.checked : it.unchecked;
  if (mark) {
    BITMAP bm = {};
    GetObjectW(mark, sizeof bm, &bm);
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, mark);
    BitBlt(dc, (check.left + check.right - bm.bmWidth) / 2, (check.top + check.bottom - bm.bmHeight) / 2, bm.bmWidth,
           bm.bmHeight, mem, 0, 0, SRCCOPY);
    SelectObject(mem, old);
    DeleteDC(mem);
  } else if (it.state & MF_CHECKED) {
    if (it.type & MFT_RADIOCHECK) {
      HBRUSH dot = CreateSolidBrush(color);
      HGDIOBJ ob = SelectObject(dc, dot), op = SelectObject(dc, GetStockObject(NULL_PEN));
      const int cx = (check.left + check.right) / 2, cy = (check.top + check.bottom) / 2;
      // The right and bottom edges are exclusive, so -3 and +4 give a box of 7 by 7 centred on the
      // column: with its left edge at 0, cx is 10 and the box runs from 7 to 14.
      Ellipse(dc, cx - 3, cy - 3, cx + 4, cy + 4);
      SelectObject(dc, ob);
      SelectObject(dc, op);
      DeleteObject(dot);
    } else {
      DrawGlyph(dc, OBM_CHECK, check, color);
    }
  }
  if ((it.type & MFT_BITMAP) && it.bitmap) {
    BITMAP bm = {};
    GetObjectW(it.bitmap, sizeof bm, &bm);
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, it.bitmap);
    BitBlt(dc, rc.left + kCheckColumn, rc.top, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
    SelectObject(mem, old);
    DeleteDC(mem);
  } else {
    std::u16string label, shortcut;
    SplitText(it.text, &label, &shortcut);
    HGDIOBJ oldFont = SelectObject(dc, MenuFont());
    // Transparent text lets the menu or highlight colour already painted show between the letters.
    const int mode = SetBkMode(dc, TRANSPARENT);
    const COLORREF oldColor = SetTextColor(dc, color);
    // Label and shortcut share this rectangle, one drawn from the left and the other from the
    // right. The gap of 24 added by LayOut keeps them apart.
    RECT text = {rc.left + kCheckColumn, rc.top, rc.right - kArrowColumn, rc.bottom};
    DrawTextW(dc, label.c_str(), int(label.size()), &text, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
    if (!shortcut.empty()) DrawTextW(dc, shortcut.c_str(), int(shortcut.size()), &text, DT_SINGLELINE | DT_VCENTER | DT_RIGHT);
    SetTextColor(dc, oldColor);
    SetBkMode(dc, mode);
    SelectObject(dc, oldFont);
  }
  if (it.sub) DrawGlyph(dc, OBM_MNARROW, RECT{rc.right - kArrowColumn, rc.top, rc.right, rc.bottom}, color);
}

// The procedure of the pop-up windows (class "#32768"): GWLP_USERDATA holds the menu.
LRESULT CALLBACK PopupProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    // A click on the menu must not activate its window; the owner keeps the activation while the
    // menu is open.
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    // Reported as erased because WM_PAINT fills the whole client area itself, which avoids
    // painting the background twice.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      HMENU menu = reinterpret_cast<HMENU>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      RECT client;
      GetClientRect(hwnd, &client);
      FillRect(dc, &client, GetSysColorBrush(COLOR_MENU));
      int sel = -1;
      HWND owner = nullptr;
      // The selection is kept in the tracker and not in the window, so it is found by matching the
      // menu handle. Without a tracker on this thread there is no owner either, and only the
      // background is drawn.
      if (Tracker* t = t_tracker) {
        owner = t->owner;
        for (const Level& l : t->levels)
          if (l.menu == menu) sel = l.sel;
      }
      if (owner)
        for (const ItemView& v : ItemsOf(menu)) MenuTrackDrawItem(dc, menu, owner, v.it, v.pos == sel);
      EndPaint(hwnd, &ps);
      return 0;
    }
    default: return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

void RegisterPopupClass() {
  // The static local makes the registration happen on the first call only, however many pop-ups
  // are opened.
  static const bool done = [] {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = PopupProc;
    wc.lpszClassName = u"#32768";
    RegisterSystemClass(wc);
    return true;
  }();
  (void)done;
}

// ---- opening, moving through and closing the levels ---------------------------------------------
void MenuTrackNotify(Tracker& t, UINT msg, WPARAM wp, LPARAM lp) {
  // The owner may be destroyed by a handler while the menu is up, so it is checked at each send.
  // SendMessageW returns after the handler has run, so callers must expect a changed menu
  // afterwards.
  if (t.notify && IsWindow(t.owner)) SendMessageW(t.owner, msg, wp, lp);
}

// The monitor's work area around a point.
RECT WorkAreaAt(POINT p) {
  MONITORINFO mi = {};
  mi.cbSize = sizeof mi;
  GetMonitorInfoW(MonitorFromPoint(p, MONITOR_DEFAULTTONEAREST), &mi);
  return mi.rcWork;
}

// Shows a level: its owner updates it (WM_INITMENUPOPUP), the items are measured and its window
// placed by the alignment flags, inside the work area.
bool OpenLevel(Tracker& t, HMENU menu, int indexInParent, POINT at, const RECT* parentItem) {
  // This has to come before the layout: programs add, remove or gray items in this message, and
  // the sizes must reflect the result.
  MenuTrackNotify(t, WM_INITMENUPOPUP, WPARAM(menu), MAKELPARAM(indexInParent, t.sysMenu ? 1 : 0));
  const SIZE size = LayOut(menu, t.owner);
  RECT wr = {0, 0, size.cx, size.cy};
  // The layout gives the client size; the border is added here to get the outer size that
  // CreateWindowExW expects.
  AdjustWindowRectEx(&wr, WS_POPUP | WS_BORDER, FALSE, WS_EX_TOPMOST | WS_EX_TOOLWINDOW);
  const int w = wr.right - wr.left, h = wr.bottom - wr.top;
  const RECT work = WorkAreaAt(at);
  int x = at.x, y = at.y;
  if (parentItem) {
    x = parentItem->right;
    y = parentItem->top - 1;
    // A submenu opens to the right of its item and flips to the left when it does not fit. With
    // the work area ending at 1000, an item from 800 to 950 and w = 120, 950 + 120 is too far, so
    // x = 800 - 120 = 680.
    if (x + w > work.right) x = parentItem->left - w;
  } else {
    if (t.flags & TPM_CENTERALIGN) x -= w / 2;
    else if (t.flags & TPM_RIGHTALIGN) x -= w;
    if (t.flags & TPM_VCENTERALIGN) y -= h / 2;
    else if (t.flags & TPM_BOTTOMALIGN) y -= h;
    // A top-level menu that would run off the right edge is put to the left of the point instead:
    // at x = 990 with w = 120 it starts at 870.
    if (x + w > work.right) x = std::max<int>(at.x - w, work.left);
  }
  if (y + h > work.bottom) y = std::max<int>(work.bottom - h, work.top);
  // The left limit is applied last, so a menu wider than the work area shows its left side, where
  // the labels begin.
  x = std::max<int>(std::min<int>(x, work.right - w), work.left);
  RegisterPopupClass();
  HWND wnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, u"#32768", u"", WS_POPUP | WS_BORDER, x, y, w, h,
                             t.owner, nullptr, nullptr, nullptr);
  if (!wnd) return false;
  // Set before the window is shown, because PopupProc finds the menu to paint through this value.
  SetWindowLongPtrW(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(menu));
  {
    // Recording the window marks the menu as open; GetMenuItemRect uses it to tell a pop-up from a
    // menu bar.
    GdiGuard g(GdiLock());
    if (MenuPtr m = Lookup<MenuObj>(menu, Kind::Menu)) m->window = wnd;
  }
  // Pushed only after the window exists, so a failed open leaves the stack as it was, and before
  // it is shown, so painting can find the level.
  t.levels.push_back(Level{menu, wnd, -1});
  SetWindowPos(wnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  return true;
}

void CloseLevel(Tracker& t) {
  // Needs at least one open level. The level is copied and popped first, because destroying the
  // window and notifying the owner run other code that should no longer see it on the stack.
  Level l = t.levels.back();
  t.levels.pop_back();
  {
    GdiGuard g(GdiLock());
    // The menu may already be destroyed, in which case there is no object to reset.
    if (MenuPtr m = Lookup<MenuObj>(l.menu, Kind::Menu)) m->window = nullptr;
  }
  DestroyWindow(l.wnd);
  MenuTrackNotify(t, WM_UNINITMENUPOPUP, WPARAM(l.menu), MAKELPARAM(0, t.sysMenu ? MF_SYSMENU : 0));
}

// Closes the levels deeper than `keep`.
void CloseDeeper(Tracker& t, size_t keep) {
  while (t.levels.size() > keep) CloseLevel(t);
}

struct Hit {
  size_t level = 0;
  int pos = -1;
};

// The level and item under a screen point (pos -1: over a level but no item; level past the end:
// outside every level).
Hit HitTest(const Tracker& t, POINT p) {
  // Goes from the deepest level up, since a submenu can overlap its parent and lies on top of it.
  // The test k-- > 0 lets an unsigned index count down to 0 and stop.
  for (size_t k = t.levels.size(); k-- > 0;) {
    RECT wr;
    if (!GetWindowRect(t.levels[k].wnd, &wr) || !PtInRect(&wr, p)) continue;
    POINT c = p;
    // Item rectangles are stored in client coordinates, so the screen point is converted for the
    // window being tested.
    ScreenToClient(t.levels[k].wnd, &c);
    for (const ItemView& v : ItemsOf(t.levels[k].menu))
      if (PtInRect(&v.it.rc, c)) return {k, v.pos};
    return {k, -1};
  }
  return {t.levels.size(), -1};
}

// Copies the item, so the caller can use it after the lock is released. False covers a destroyed
// menu and any position outside it, including -1 for no selection.
bool MenuTrackItemAt(HMENU menu, int pos, MenuItem* out) {
  GdiGuard g(GdiLock());
  MenuPtr m = Lookup<MenuObj>(menu, Kind::Menu);
  if (!m || pos < 0 || size_t(pos) >= m->items.size()) return false;
  *out = m->items[size_t(pos)];
  return true;
}

// Moves the selection of a level (and tells the owner).
void MenuTrackSelect(Tracker& t, size_t level, int pos, bool mouse) {
  Level& l = t.levels[level];
  // Mouse moves within one item arrive in numbers; leaving here avoids a repaint and a
  // WM_MENUSELECT for each.
  if (l.sel == pos) return;
  l.sel = pos;
  InvalidateRect(l.wnd, nullptr, FALSE);
  MenuItem it;
  if (pos >= 0 && MenuTrackItemAt(l.menu, pos, &it)) {
    const UINT flags = (it.state & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MFS_DEFAULT)) | MF_HILITE |
                       (it.type & (MF_OWNERDRAW | MF_BITMAP | MF_SEPARATOR)) | (it.sub ? MF_POPUP : 0) |
                       (mouse ? MF_MOUSESELECT : 0) | (t.sysMenu ? MF_SYSMENU : 0);
    // The low word is the position for an item that opens a submenu and the command id for the
    // rest; MF_POPUP in the high word tells the receiver which it is.
    MenuTrackNotify(t, WM_MENUSELECT, MAKEWPARAM(it.sub ? UINT(pos) : it.id, flags), reinterpret_cast<LPARAM>(l.menu));
  }
}

// Grayed items count as selectable: they can be highlighted, but Choose and OpenSelected refuse to
// act on them.
bool Selectable(const MenuItem& it) { return !(it.type & MFT_SEPARATOR); }

// Opens the submenu of the selected item of a level.
void OpenSelected(Tracker& t, size_t level, bool selectFirst) {
  MenuItem it;
  // Copied rather than referenced, because opening the submenu pushes onto levels and may move its
  // storage.
  const Level l = t.levels[level];
  if (!MenuTrackItemAt(l.menu, l.sel, &it) || !it.sub || (it.state & (MF_GRAYED | MF_DISABLED))) return;
  // Submenus left open from another item are closed first, so the new level becomes the direct
  // child of this one.
  CloseDeeper(t, level + 1);
  RECT rc = it.rc;
  // The two corners of the rectangle are converted together from client to screen coordinates,
  // which is what OpenLevel places windows by.
  MapWindowPoints(l.wnd, nullptr, reinterpret_cast<POINT*>(&rc), 2);
  // The keyboard asks for the first item to be selected so that Enter works at once; the mouse
  // opens the submenu with no selection.
  if (OpenLevel(t, it.sub, l.sel, POINT{rc.right, rc.top}, &rc) && selectFirst) {
    const std::vector<ItemView> items = ItemsOf(it.sub);
    for (const ItemView& v : items)
      if (Selectable(v.it)) {
        MenuTrackSelect(t, t.levels.size() - 1, v.pos, false);
        break;
      }
  }
}

// The item was chosen: a command ends the menu, a submenu opens.
void Choose(Tracker& t, size_t level, int pos) {
  MenuItem it;
  // Separators, grayed items and positions that no longer exist are ignored, and the menu stays
  // open.
  if (!MenuTrackItemAt(t.levels[level].menu, pos, &it) || !Selectable(it) || (it.state & (MF_GRAYED | MF_DISABLED))) return;
  if (it.sub) {
    MenuTrackSelect(t, level, pos, false);
    OpenSelected(t, level, true);
    return;
  }
  // An item with id 0 closes the menu too, but 0 also means no choice, so Track sends no command
  // for it.
  t.chosen = it.id;
  t.done = true;
}

void MoveSelection(Tracker& t, int step) {
  const size_t level = t.levels.size() - 1;
  const std::vector<ItemView> items = ItemsOf(t.levels[level].menu);
  const int n = int(items.size());
  if (!n) return;
  int pos = t.levels[level].sel;
  // At most n steps, so a menu made up of separators ends the loop without a selection.
  for (int k = 0; k < n; ++k) {
    // Adding n keeps the sum from going negative: with 3 items and position 0, one step up gives
    // (0 - 1 + 3) % 3 = 2. With nothing selected, Down begins at the first item and Up at the
    // last.
    pos = pos < 0 ? (step > 0 ? 0 : n - 1) : (pos + step + n) % n;
    if (Selectable(items[size_t(pos)].it)) {
      MenuTrackSelect(t, level, pos, false);
      return;
    }
  }
}

// Keys act on the deepest open level. The filter in Track makes sure there is one; with an empty
// stack the index would wrap.
bool OnKey(Tracker& t, const MSG& m) {
  const size_t level = t.levels.size() - 1;
  switch (m.message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      switch (m.wParam) {
        case VK_UP: MoveSelection(t, -1); break;
        case VK_DOWN: MoveSelection(t, 1); break;
        case VK_RIGHT: OpenSelected(t, level, true); break;
        case VK_LEFT:
          // level is the index of the deepest menu, so keeping that many levels closes just this
          // one. In the first menu Left does nothing.
          if (level > 0) CloseDeeper(t, level);
          break;
        case VK_RETURN:
          if (t.levels[level].sel >= 0) Choose(t, level, t.levels[level].sel);
          break;
        case VK_ESCAPE:
          // Escape steps back one level at a time and ends the menu only from the first.
          if (level > 0)
            CloseDeeper(t, level);
          else
            t.done = true;
          break;
        case VK_MENU:
        case VK_F10: t.done = true; break;
        default: TranslateMessage(&m); break;  // letters come back as WM_CHAR: mnemonics
      }
      return true;
    case WM_CHAR:
    case WM_SYSCHAR: {
      WCHAR key = WCHAR(m.wParam);
      if (key >= u'a' && key <= u'z') key = WCHAR(key - 32);
      // Counting the matches decides the outcome: a mnemonic used once chooses its item, while one
      // shared by several items only selects the first of them.
      int match = -1, count = 0;
      for (const ItemView& v : ItemsOf(t.levels[level].menu)) {
        WCHAR mn;
        ItemLabel(v.it, &mn);
        if (mn && mn == key && Selectable(v.it)) {
          if (match < 0) match = v.pos;
          ++count;
        }
      }
      if (match < 0) {
        MessageBeep(0);
      } else if (count == 1) {
        Choose(t, level, match);
      } else {
        MenuTrackSelect(t, level, match, false);
      }
      return true;
    }
    // Releases and dead keys are taken as well, so the owner does not receive key-ups for presses
    // the menu used.
    case WM_KEYUP:
    case WM_SYSKEYUP:
    case WM_DEADCHAR:
    case WM_SYSDEADCHAR: return true;
    default: return false;
  }
}

bool IsMouse(UINT msg) {
  return (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) || (msg >= WM_NCMOUSEMOVE && msg <= WM_NCMBUTTONDBLCLK);
}

bool OnMouse(Tracker& t, const MSG& m) {
  // Uses the message's screen position, so it does not matter which window the mouse message was
  // addressed to.
  const Hit hit = HitTest(t, m.pt);
  const bool inside = hit.level < t.levels.size();
  const UINT msg = m.message;
  const bool move = msg == WM_MOUSEMOVE || msg == WM_NCMOUSEMOVE;
  const bool down = msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN || msg == WM_MBUTTONDOWN || msg == WM_NCLBUTTONDOWN ||
                    msg == WM_NCRBUTTONDOWN || msg == WM_LBUTTONDBLCLK || msg == WM_RBUTTONDBLCLK;
  // Releasing the right button chooses an item only when the caller asked for it with
  // TPM_RIGHTBUTTON.
  const bool up = msg == WM_LBUTTONUP || msg == WM_NCLBUTTONUP ||
                  ((t.flags & TPM_RIGHTBUTTON) && (msg == WM_RBUTTONUP || msg == WM_NCRBUTTONUP));
  if (!inside) {
    if (down) t.done = true;  // a click elsewhere dismisses the menu (and is spent)
    return true;
  }
  if ((move || down) && hit.pos >= 0) {
    // Another item: what was open below the level closes; the item's submenu opens at once.
    const bool same = t.levels[hit.level].sel == hit.pos;
    // This also takes away the submenu of the item that was selected before, even if it had
    // several levels open below it.
    if (!same) CloseDeeper(t, hit.level + 1);
    MenuTrackSelect(t, hit.level, hit.pos, true);
    MenuItem it;
    // The submenu opens only when this level is the deepest. If it is already open, moving over
    // its item again must not open a second one.
    if (t.levels.size() == hit.level + 1 && MenuTrackItemAt(t.levels[hit.level].menu, hit.pos, &it) && it.sub)
      OpenSelected(t, hit.level, false);
  } else if (up && hit.pos >= 0) {
    // Commands run on release, which allows pressing on one item, dragging and letting go on
    // another.
    Choose(t, hit.level, hit.pos);
  }
  return true;
}

void EndTracking(Tracker& t) {
  // A high word of 0xFFFF with no menu handle tells the owner that the menu has closed. It goes
  // out before the levels close, deepest first, and WM_EXITMENULOOP comes last to pair with
  // WM_ENTERMENULOOP.
  MenuTrackNotify(t, WM_MENUSELECT, MAKEWPARAM(0, 0xFFFF), 0);
  CloseDeeper(t, 0);
  MenuTrackNotify(t, WM_EXITMENULOOP, TRUE, 0);
}

BOOL Track(HMENU hMenu, UINT flags, int x, int y, HWND owner, const RECT* exclude) {
  {
    GdiGuard g(GdiLock());
    if (!GetMenuObj(hMenu)) return FALSE;
    WndPtr w = GetWnd(owner);
    if (!w) return FALSE;
    // The modal loop runs on this thread and handles its messages, so the owner has to belong to
    // it.
    if (w->tid != GetCurrentThreadId()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
  }
  // One menu per thread, unless the caller asks for a nested one, for instance from a handler that
  // runs while another menu is open.
  if (t_tracker && !(flags & TPM_RECURSE)) {
    SetLastError(ERROR_POPUP_ALREADY_ACTIVE);
    return FALSE;
  }
  Tracker t;
  t.owner = owner;
  t.flags = flags;
  t.notify = !(flags & TPM_NONOTIFY);
  Tracker* outer = t_tracker;
  // Set before the first message goes out, so that handlers calling EndMenu or MenuTracking see
  // this menu. Each return from here on has to restore outer, or the pointer would outlive t.
  t_tracker = &t;
  MenuTrackNotify(t, WM_ENTERMENULOOP, TRUE, 0);
  POINT at = {x, y};
  // With an excluded area from y = 10 to 30 and a point at y = 20 inside it, the menu is moved
  // down to 30. A point outside the area stays as given.
  if (exclude && PtInRect(exclude, at)) at.y = exclude->bottom;  // keep clear of the excluded area
  if (!OpenLevel(t, hMenu, 0, at, nullptr)) {
    // The owner has already been told that the loop was entered, so the exit message is sent even
    // though no menu appeared.
    MenuTrackNotify(t, WM_EXITMENULOOP, TRUE, 0);
    t_tracker = outer;
    return FALSE;
  }
  ModalSetup setup;
  setup.done = [&t] { return t.done || t.levels.empty() || !IsWindow(t.owner); };  // an owner that goes ends it
  // The lambdas hold t by reference, which works because RunModal returns before t goes out of
  // scope.
  setup.filter = [&t](MSG& m) {
    if (t.levels.empty()) return false;
    if (m.message >= WM_KEYFIRST && m.message <= WM_KEYLAST) return OnKey(t, m);
    if (IsMouse(m.message)) return OnMouse(t, m);
    // Ends the menu but returns false, so the message is not claimed and can still be handled as
    // usual.
    if (m.message == WM_CANCELMODE) t.done = true;
    return false;
  };
  setup.idleOwner = t.notify ? owner : nullptr;
  setup.idleCode = MSGF_MENU;
  setup.idleWindow = t.levels.front().wnd;
  setup.cancel = [&t] { t.chosen = 0; };
  const ModalEnd end = RunModal(setup);
  // Only a regular end keeps the choice; a command picked before the loop was cut short is
  // dropped.
  if (end != ModalEnd::Done) t.chosen = 0;
  // Runs while t_tracker still points at t, so code called during the closing sees this menu as
  // active.
  EndTracking(t);
  t_tracker = outer;
  if (end == ModalEnd::Failed) return FALSE;
  // The id goes back as the result instead of a message, so 0 can mean both nothing chosen and
  // failure.
  if (flags & TPM_RETURNCMD) return BOOL(t.chosen);
  // Posted rather than sent: the owner handles the command after this call has returned and the
  // menu windows are gone.
  if (t.chosen && t.notify) PostMessageW(owner, WM_COMMAND, MAKEWPARAM(t.chosen, 0), 0);
  return TRUE;
}

// ---- the menu bar ----------------------------------------------------------------------------------
void PaintBar(HWND hwnd, HDC dc, const RECT& bar, bool) {
  HMENU menu = GetMenu(hwnd);
  FillRect(dc, &bar, GetSysColorBrush(COLOR_MENU));
  std::vector<ItemView> items = ItemsOf(menu);
  HGDIOBJ oldFont = SelectObject(dc, MenuFont());
  const int mode = SetBkMode(dc, TRANSPARENT);
  int x = bar.left;
  std::vector<RECT> rcs;
  for (const ItemView& v : items) {
    std::u16string label, shortcut;
    SplitText(v.it.text, &label, &shortcut);
    // A separator gets width 0 but still adds a rectangle, so the indexes of rcs match the item
    // positions. A 30 wide label takes 42 with its margins.
    const int w = (v.it.type & MFT_SEPARATOR) ? 0 : TextSize(dc, label).cx + 12;
    RECT rc = {x, bar.top, x + w, bar.bottom};
    rcs.push_back(rc);
    if (w) {
      SetTextColor(dc, GetSysColor((v.it.state & (MF_GRAYED | MF_DISABLED)) ? COLOR_GRAYTEXT : COLOR_MENUTEXT));
      DrawTextW(dc, label.c_str(), int(label.size()), &rc, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    }
    x += w;
  }
  SetBkMode(dc, mode);
  SelectObject(dc, oldFont);
  // The rectangles, in window coordinates, for GetMenuItemRect.
  GdiGuard g(GdiLock());
  // Looked up again with both lengths checked, because the items were copied earlier and the lock
  // was free while drawing.
  if (MenuPtr m = Lookup<MenuObj>(menu, Kind::Menu))
    for (size_t i = 0; i < rcs.size() && i < m->items.size(); ++i) m->items[i].rc = rcs[i];
}

// The variable exists for its initialiser, which registers PaintBar when the program's statics are
// set up. The comma expression turns the call into a value for the constant.
[[maybe_unused]] const bool kBarPainter = (SetMenuBarPainter(PaintBar), true);

}  // namespace

bool MenuTracking() { return t_tracker != nullptr; }

}  // namespace qkui

using namespace qkui;

// The rectangle is passed on as the area to keep clear of, just as rcExclude is in the extended
// call. The unnamed parameter is ignored.
QKPLAT_API BOOL TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int, HWND hWnd, const RECT* prcRect) {
  return Track(hMenu, uFlags, x, y, hWnd, prcRect);
}

QKPLAT_API BOOL TrackPopupMenuEx(HMENU hMenu, UINT uFlags, int x, int y, HWND hwnd, LPTPMPARAMS lptpm) {
  if (lptpm && lptpm->cbSize != sizeof(TPMPARAMS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Track(hMenu, uFlags, x, y, hwnd, lptpm ? &lptpm->rcExclude : nullptr);
}

QKPLAT_API BOOL EndMenu(void) {
  // Acts on the innermost menu of the calling thread; a menu open on another thread is not
  // reached.
  if (!t_tracker) return FALSE;
  // Only leaves a request: the menu closes when the modal loop next checks its end condition, so
  // its windows still exist when this returns.
  t_tracker->done = true;
  t_tracker->chosen = 0;
  return TRUE;
}

QKPLAT_API BOOL GetMenuItemRect(HWND hWnd, HMENU hMenu, UINT uItem, LPRECT lprcItem) {
  if (!lprcItem) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  RECT rc;
  HWND popup;
  {
    GdiGuard g(GdiLock());
    MenuPtr m = GetMenuObj(hMenu);
    if (!m) return FALSE;
    if (uItem >= m->items.size()) {
      SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
      return FALSE;
    }
    // Rectangle and window are read under the same lock, so they belong together.
    rc = m->items[uItem].rc;
    popup = m->window;
  }
  // An open pop-up stores rectangles in its client coordinates, while the menu bar stores them
  // relative to the window's corner; each needs its own conversion to the screen.
  if (popup) {
    MapWindowPoints(popup, nullptr, reinterpret_cast<POINT*>(&rc), 2);
  } else {
    // An item of the menu bar: window coordinates of hWnd.
    RECT wr;
    // A menu without a pop-up window has valid rectangles only as the bar of hWnd, so the handle
    // has to be the one GetMenu reports for that window.
    if (!hWnd || GetMenu(hWnd) != hMenu || !GetWindowRect(hWnd, &wr)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // For a window at (100, 50), an item stored as (0, 20, 42, 40) becomes (100, 70, 142, 90).
    OffsetRect(&rc, wr.left, wr.top);
  }
  *lprcItem = rc;
  return TRUE;
}
