// The list view: items with a text, subitem texts, an image, an lParam and states, shown as a
// report (rows under a header of columns), a list (columns of rows, scrolled sideways) or icons
// (a grid of cells, scrolled down; LVS_SMALLICON shows as the list does).
//
// Geometry (client coordinates): report and list rows are as high as the font's line or the
// small image plus kRowPad; the report's rows start below the header, whose items are the columns
// (their widths, texts and order live in the header alone). Column 0 holds the small image at
// kIconPad from its left edge and the label after it; the other columns hold their subitem's
// text, kCellPad from the edges. List columns are kListColumnChars average characters plus the
// image wide unless LVM_SETCOLUMNWIDTH set the width. Icon cells are kCellMinWidth wide or the
// large image plus 2 * kIconCellPad, and as high as the image plus two lines.
//
// Callback texts and images are asked for (LVN_GETDISPINFOW) only when needed: painting asks for
// the rows it draws, LVM_GETITEMW for the item it reads. Answers with LVIF_DI_SETITEM are kept.
//
// Every state change goes through ChangeState, which asks (LVN_ITEMCHANGING, TRUE refuses),
// changes and tells (LVN_ITEMCHANGED) one item at a time; one item at most has the focus. The
// owner's answers may destroy the window or change the items: after every notification the code
// checks that the control and the item still exist.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ui/comctl/cc_internal.h"

namespace qkui {
namespace {

// Implements the list view control as one window procedure over a ListView record kept in the
// window's extra bytes from WM_NCCREATE to WM_NCDESTROY. Messages are handed to helpers that work
// out item positions from the style, client area, header and scroll offsets as they stand, so no
// rectangles are stored. Changes to items, columns, fonts or styles end in a new layout or an
// invalidated area, and painting reads the record again. Since notifications are sent
// synchronously and may re-enter or destroy the control, helpers save the window handle first and
// compare the record with Alive afterwards.
constexpr int kRowPad = 3, kIconPad = 2, kCellPad = 6, kLabelPad = 2;
constexpr int kListColumnChars = 16, kCellMinWidth = 76, kIconCellPad = 14;
constexpr int kDispChars = 260;  // the buffer handed to LVN_GETDISPINFOW
// The control id of the label editor, a child of the list.
constexpr int kEditId = 1;
constexpr UINT_PTR kTipTimer = 1;
constexpr UINT kTipDelayMs = 500;
// A pause longer than this between two typed characters starts a new search text.
constexpr DWORD kTypeAheadMs = 1000;

// One row or icon. Its position in ListView::items is its index, so insertions, deletions and
// sorting have to adjust the indexes kept elsewhere in the record.
struct LvItem {
  std::u16string text;
  // When set, text is empty and Ask gets the text from the owner.
  bool textCb = false;
  // A negative value draws no image; I_IMAGECALLBACK makes Ask request the index from the owner.
  int image = I_IMAGENONE;
  LPARAM param = 0;
  // LVIS_ bits. ChangeState keeps the focus bit here in step with ListView::focus, so writing it
  // directly would break that link.
  UINT state = 0;
  // Counted in small image widths: an indent of 2 with 16-pixel images moves the icon and label 32
  // pixels right.
  int indent = 0;
  std::vector<std::u16string> sub;  // subitem k + 1
  // Runs parallel to sub and must have the same length; nonzero means that this subitem's text
  // comes from the owner.
  std::vector<char> subCb;
};

// What the list keeps about a column besides the header's own item.
struct LvColumn {
  int fmt = LVCFMT_LEFT;
  // The subitem whose text the column shows, which may differ from the column's index. Column 0 is
  // drawn from the item's own text whatever this says.
  int subItem = 0;
  int image = -1;
};

// The state of one control. It belongs to the window: ListViewProc allocates it and deletes it in
// WM_NCDESTROY, so a pointer to it is valid after a notification only if Alive says so.
struct ListView {
  HWND self = nullptr;
  HWND header = nullptr;
  // The label editor, or null while no label is being edited.
  HWND edit = nullptr;
  HWND tip = nullptr;
  std::vector<LvItem> items;
  // Indexed like the header's items, not by display order; inserting or deleting in one without
  // the other would pair widths with the wrong texts.
  std::vector<LvColumn> cols;
  // Destroyed with the control unless the style has LVS_SHAREIMAGELISTS.
  HIMAGELIST normal = nullptr, small = nullptr, stateImages = nullptr;
  // The font set by WM_SETFONT, which the control does not delete; null means the default GUI
  // font.
  HFONT font = nullptr;
  DWORD exStyle = 0;
  COLORREF bk = 0, text = 0, textBk = CLR_DEFAULT;
  // Cached by Metrics, which has to run again after a change of font, image list or style. rowH
  // and charW stay at least 1 because they are used as divisors and steps.
  int rowH = 16, headerH = 0, charW = 6, lineH = 13;
  int top = 0;      // report: first row shown; list: first column shown
  int scrollX = 0;  // report: pixels scrolled sideways
  int scrollY = 0;  // icons: pixels scrolled down
  // Zero means that ListColumnWidth works the width out.
  int listColW = 0;
  // Focus is the index of the item with LVIS_FOCUSED, mark the fixed end of a Shift selection; -1
  // means none.
  int focus = -1, mark = -1;
  // Whether the window has the keyboard focus, as opposed to which item has it.
  bool focused = false;
  // Set while scroll bars are being changed, since that can bring a WM_SIZE back into LvLayout.
  bool inLayout = false;
  // A press of a mouse button waiting for its release or a drag.
  bool pressing = false, pressRight = false, deferSelect = false;
  // The item under the press, or -1 for a press on empty space, which cannot become a drag.
  int pressItem = -1, pressSub = 0;
  POINT pressPt = {0, 0};
  // Label editing.
  int editItem = -1;
  // Set while an edit is being started or ended; EndEdit then returns at once, so focus changes
  // and owner calls cannot end the same edit twice.
  bool editEnding = false;
  // Info tips.
  int tipItem = -1, tipShown = -1;
  // Typed letters.
  std::u16string typed;
  // Tick count of the last typed character.
  DWORD typedAt = 0;
};

// Reads the style afresh, so a style change takes effect at once. Small icons are reported as a
// list; code that must tell the two apart has to read the style itself.
UINT View(const ListView* lv) {
  const UINT v = UINT(GetWindowLongW(lv->self, GWL_STYLE)) & LVS_TYPEMASK;
  return v == LVS_SMALLICON ? LVS_LIST : v;
}
DWORD LvStyle(const ListView* lv) { return DWORD(GetWindowLongW(lv->self, GWL_STYLE)); }
int Count(const ListView* lv) { return int(lv->items.size()); }
// Compares addresses without touching the record, so lv may already be freed. The caller must have
// saved the window handle before the notification, because lv->self cannot be read afterwards.
bool Alive(HWND h, const ListView* lv) { return StateOf<ListView>(h) == lv; }
HFONT LvFont(const ListView* lv) {
  return lv->font ? lv->font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}
UINT_PTR IdOf(const ListView* lv) { return UINT_PTR(GetDlgCtrlID(lv->self)); }
HWND ParentOf(const ListView* lv) { return GetParent(lv->self); }

// Without an image list the size is 0 by 0, which lets the geometry formulas close up the space
// with no special case.
void IconSize(HIMAGELIST il, int* cx, int* cy) {
  *cx = *cy = 0;
  if (il) ImageList_GetIconSize(il, cx, cy);
}

RECT Client(const ListView* lv) {
  RECT r;
  GetClientRect(lv->self, &r);
  return r;
}

// ---- geometry ---------------------------------------------------------------------------------------------
void Metrics(ListView* lv) {
  HDC dc = GetDC(lv->self);
  HGDIOBJ old = SelectObject(dc, LvFont(lv));
  TEXTMETRICW tm = {};
  GetTextMetricsW(dc, &tm);
  // The old font goes back before the DC is released, since the DC must not keep a font that may
  // be deleted later.
  SelectObject(dc, old);
  ReleaseDC(lv->self, dc);
  int cx = 0, cy = 0;
  IconSize(lv->small, &cx, &cy);
  lv->lineH = int(tm.tmHeight);
  lv->charW = std::max(1, int(tm.tmAveCharWidth));
  // The taller of text and image decides: a 13-pixel font with 16-pixel images gives 16 + 3 = 19.
  lv->rowH = std::max(int(tm.tmHeight), cy) + kRowPad;
  // In an owner-drawn report the parent may change the height. The computed one is offered as the
  // start value; an answer of 0 is ignored and one above 1000 is cut to 1000.
  if ((LvStyle(lv) & LVS_OWNERDRAWFIXED) && View(lv) == LVS_REPORT) {
    MEASUREITEMSTRUCT mi = {};
    mi.CtlType = ODT_LISTVIEW;
    mi.CtlID = UINT(IdOf(lv));
    mi.itemHeight = UINT(lv->rowH);
    HWND self = lv->self;
    SendMessageW(ParentOf(lv), WM_MEASUREITEM, WPARAM(mi.CtlID), reinterpret_cast<LPARAM>(&mi));
    if (Alive(self, lv) && mi.itemHeight > 0) lv->rowH = int(std::min<UINT>(mi.itemHeight, 1000));
  }
}

int ColumnCount(const ListView* lv) { return int(lv->cols.size()); }

// A column's rectangle in the header (header coordinates: add -scrollX for the list's).
RECT HeaderRect(const ListView* lv, int col) {
  // Stays empty when there is no header, so the width then counts as 0.
  RECT r = {0, 0, 0, 0};
  if (lv->header) SendMessageW(lv->header, HDM_GETITEMRECT, WPARAM(col), reinterpret_cast<LPARAM>(&r));
  return r;
}

// Takes the largest right edge because columns can be reordered: if column 1 (50 wide) is shown
// before column 0 (100 wide), the edges are 50 and 150, and the total is the edge of column 0.
int TotalWidth(const ListView* lv) {
  int w = 0;
  for (int c = 0; c < ColumnCount(lv); ++c) {
    const RECT r = HeaderRect(lv, c);
    w = std::max(w, int(r.right));
  }
  return w;
}

// A width set by the caller wins. Otherwise 16-pixel images and an average character of 6 pixels
// give 16 + 4 + 96 = 116.
int ListColumnWidth(const ListView* lv) {
  if (lv->listColW > 0) return lv->listColW;
  int cx = 0, cy = 0;
  IconSize(lv->small, &cx, &cy);
  return cx + 2 * kIconPad + kListColumnChars * lv->charW;
}

// Counts whole rows: a client height of 200 with 19-pixel rows gives 10. The minimum of 1 matters
// because callers divide by the result.
int RowsPerColumn(const ListView* lv) {
  const RECT c = Client(lv);
  return std::max(1, int(c.bottom) / lv->rowH);
}

// With 32-pixel images and 13-pixel lines the cell is max(76, 32 + 28) = 76 wide and 32 + 26 + 6 +
// 4 = 68 high.
void LvCellSize(const ListView* lv, int* w, int* h) {
  int cx = 0, cy = 0;
  IconSize(lv->normal, &cx, &cy);
  *w = std::max(kCellMinWidth, cx + 2 * kIconCellPad);
  *h = cy + 2 * lv->lineH + 3 * kLabelPad + 4;
}

// At least one cell per row, even in a window narrower than a cell, as the result is used as a
// divisor.
int PerRow(const ListView* lv) {
  int w = 0, h = 0;
  LvCellSize(lv, &w, &h);
  return std::max(1, int(Client(lv).right) / w);
}

// Whole rows (report), columns (list) or cell rows (icons) that fit.
int FullRowsShown(const ListView* lv) {
  // The header takes its strip off first: height 200, header 20 and rows of 19 leave 180 / 19 = 9
  // whole rows.
  const RECT c = Client(lv);
  return std::max(1, (int(c.bottom) - lv->headerH) / lv->rowH);
}
int FullColumnsShown(const ListView* lv) { return std::max(1, int(Client(lv).right) / ListColumnWidth(lv)); }

// The parts of item i: its whole extent, its image and its label (column 0 in a report).
struct ItemBoxes {
  // Client coordinates, already shifted by the scroll offsets, so the boxes of an item out of view
  // lie outside the client area.
  RECT bounds, icon, label;
};

// The index must be valid, since the report branch reads the item's indent. The report and list
// branches position by whole rows and columns from top; the icon branch subtracts scrollY in
// pixels.
ItemBoxes Boxes(const ListView* lv, int i) {
  ItemBoxes b = {};
  const UINT view = View(lv);
  if (view == LVS_REPORT) {
    // With a header of 20, top 5 and rows of 19, item 7 starts at 20 + 2 * 19 = 58. Items before
    // top get positions under or above the header.
    const int y = lv->headerH + (i - lv->top) * lv->rowH;
    // Column 0 need not be the leftmost one, so the icon and label start from its own header
    // rectangle.
    const RECT c0 = HeaderRect(lv, 0);
    int cx = 0, cy = 0;
    IconSize(lv->small, &cx, &cy);
    const int indent = lv->items[size_t(i)].indent * cx;
    b.bounds = RECT{-lv->scrollX, y, TotalWidth(lv) - lv->scrollX, y + lv->rowH};
    const int left = c0.left - lv->scrollX;
    b.icon = RECT{left + kIconPad + indent, y, left + kIconPad + indent + cx, y + lv->rowH};
    // The left edge is held at the column's right edge, so in a column narrower than its image the
    // label becomes empty instead of inverted.
    b.label = RECT{std::min(int(b.icon.right) + (cx ? kLabelPad : 0), int(c0.right) - lv->scrollX), y,
                   int(c0.right) - lv->scrollX, y + lv->rowH};
  } else if (view == LVS_LIST) {
    const int rows = RowsPerColumn(lv), w = ListColumnWidth(lv);
    // Items run down first and then across: with 10 rows, top 1 and a width of 116, item 23 is in
    // column 2, row 3, so x is 116 and y is 57 for rows of 19.
    const int x = (i / rows - lv->top) * w, y = (i % rows) * lv->rowH;
    int cx = 0, cy = 0;
    IconSize(lv->small, &cx, &cy);
    b.bounds = RECT{x, y, x + w, y + lv->rowH};
    b.icon = RECT{x + kIconPad, y, x + kIconPad + cx, y + lv->rowH};
    b.label = RECT{b.icon.right + (cx ? kLabelPad : 0), y, x + w, y + lv->rowH};
  } else {
    int w = 0, h = 0, cx = 0, cy = 0;
    LvCellSize(lv, &w, &h);
    IconSize(lv->normal, &cx, &cy);
    const int per = PerRow(lv);
    // Items run across first: with 3 cells of 76 by 68 per row, item 7 is at x 76 and y 136 less
    // scrollY.
    const int x = (i % per) * w, y = (i / per) * h - lv->scrollY;
    b.bounds = RECT{x, y, x + w, y + h};
    // The image is centred: a 32-pixel image in a 76-pixel cell starts 22 pixels in.
    b.icon = RECT{x + (w - cx) / 2, y + kLabelPad, x + (w - cx) / 2 + cx, y + kLabelPad + cy};
    b.label = RECT{x + kLabelPad, b.icon.bottom + kLabelPad, x + w - kLabelPad, y + h - kLabelPad};
  }
  return b;
}

// Covers the whole row for a report with full-row selection, otherwise the image and label
// together.
RECT SelectBox(const ListView* lv, const ItemBoxes& b) {
  if (View(lv) == LVS_REPORT && (lv->exStyle & LVS_EX_FULLROWSELECT)) return b.bounds;
  RECT u;
  UnionRect(&u, &b.icon, &b.label);
  return u;
}

// The items that may show now, [first, last).
void VisibleRange(const ListView* lv, int* first, int* last) {
  // The ends are rounded outwards so that partly visible items are included, and held to the item
  // count so that an empty or shortened list gives an empty range.
  const int n = Count(lv);
  const RECT c = Client(lv);
  const UINT view = View(lv);
  // With height 200, header 20 and rows of 19 this yields (180 + 18) / 19 = 10 rows, the tenth cut
  // off at the bottom.
  if (view == LVS_REPORT) {
    *first = std::min(lv->top, n);
    *last = std::min(n, lv->top + (int(c.bottom) - lv->headerH + lv->rowH - 1) / lv->rowH);
  } else if (view == LVS_LIST) {
    const int rows = RowsPerColumn(lv), w = ListColumnWidth(lv);
    *first = std::min(n, lv->top * rows);
    *last = std::min(n, (lv->top + (int(c.right) + w - 1) / w) * rows);
  } else {
    int w = 0, h = 0;
    LvCellSize(lv, &w, &h);
    // With scrollY 100, height 200 and three 68-pixel cells per row, the range starts at 1 * 3 = 3
    // and ends before 5 * 3 = 15.
    const int per = PerRow(lv);
    *first = std::min(n, lv->scrollY / h * per);
    *last = std::min(n, ((lv->scrollY + int(c.bottom) + h - 1) / h) * per);
  }
  *last = std::max(*first, *last);
}

// The item at a point and where on it (LVHT_), or -1.
int LvHitTest(const ListView* lv, POINT p, UINT* flags, int* column) {
  *flags = LVHT_NOWHERE;
  // Set at the start so that a miss also leaves the caller with a defined column.
  if (column) *column = 0;
  const RECT c = Client(lv);
  // Outside the client area the vertical side is tested first, so a point above and to the left
  // reports LVHT_ABOVE.
  if (p.y < 0 || p.x < 0 || p.y >= c.bottom || p.x >= c.right) {
    *flags = p.y < 0 ? LVHT_ABOVE : p.y >= c.bottom ? LVHT_BELOW : p.x < 0 ? LVHT_TOLEFT : LVHT_TORIGHT;
    return -1;
  }
  const UINT view = View(lv);
  int i = -1;
  if (view == LVS_REPORT) {
    // The header's strip belongs to no item; without this test the division would map it to the
    // first row shown.
    if (p.y < lv->headerH) return -1;
    i = lv->top + (p.y - lv->headerH) / lv->rowH;
  } else if (view == LVS_LIST) {
    const int col = lv->top + p.x / ListColumnWidth(lv);
    const int row = p.y / lv->rowH;
    // The strip below the last whole row is empty. Without this test row 10 of a 10-row column
    // would count as the first item of the next column.
    if (row >= RowsPerColumn(lv)) return -1;
    i = col * RowsPerColumn(lv) + row;
  } else {
    int w = 0, h = 0;
    LvCellSize(lv, &w, &h);
    const int col = p.x / w;
    // The same holds for the space to the right of the last cell, which would otherwise hit the
    // first item of the next row.
    if (col >= PerRow(lv)) return -1;
    i = (p.y + lv->scrollY) / h * PerRow(lv) + col;
  }
  // Empty rows or cells after the last item.
  if (i < 0 || i >= Count(lv)) return -1;
  const ItemBoxes b = Boxes(lv, i);
  if (view == LVS_REPORT) {
    // Which column the point is in (by the header's order of columns).
    int col = -1;
    // The whole set is searched by position, so reordered columns need no special treatment; col
    // stays -1 to the right of the last column.
    for (int k = 0; k < ColumnCount(lv); ++k) {
      const RECT r = HeaderRect(lv, k);
      if (p.x + lv->scrollX >= r.left && p.x + lv->scrollX < r.right) col = k;
    }
    // Filled in even when the row itself is missed below, with 0 for a point beyond the columns.
    if (column) *column = std::max(col, 0);
    if (PtInRect(&b.icon, p)) {
      *flags = LVHT_ONITEMICON;
      return i;
    }
    // Without full-row selection a point over another column is a miss, so a click there counts as
    // a click on empty space.
    if (PtInRect(&b.label, p) || (col >= 0 && (lv->exStyle & LVS_EX_FULLROWSELECT))) {
      *flags = LVHT_ONITEMLABEL;
      return i;
    }
    return -1;
  }
  if (PtInRect(&b.icon, p)) {
    *flags = LVHT_ONITEMICON;
    return i;
  }
  if (PtInRect(&b.label, p)) {
    *flags = LVHT_ONITEMLABEL;
    return i;
  }
  return -1;
}

// ---- scrolling --------------------------------------------------------------------------------------------
int MaxTop(const ListView* lv) {
  // The largest value of top that still fills the view: 100 items with 9 whole rows give 91. Icons
  // scroll by pixels, so their top stays 0.
  const UINT view = View(lv);
  if (view == LVS_REPORT) return std::max(0, Count(lv) - FullRowsShown(lv));
  if (view == LVS_LIST) {
    // Rounded up, since a partly filled column counts: 23 items at 10 rows make 3 columns.
    const int cols = (Count(lv) + RowsPerColumn(lv) - 1) / RowsPerColumn(lv);
    return std::max(0, cols - FullColumnsShown(lv));
  }
  return 0;
}

// The full height of the grid in pixels, the last row rounded up: 7 items at 3 per row and 68
// pixels make 204.
int IconHeight(const ListView* lv) {
  int w = 0, h = 0;
  LvCellSize(lv, &w, &h);
  const int per = PerRow(lv);
  return (Count(lv) + per - 1) / per * h;
}

// Brings the offsets back into range after items, columns or the window size changed; the upper
// limits never fall below 0, so the clamps stay valid for an empty list.
void ClampScroll(ListView* lv) {
  lv->top = std::clamp(lv->top, 0, MaxTop(lv));
  const RECT c = Client(lv);
  lv->scrollX = std::clamp(lv->scrollX, 0, std::max(0, TotalWidth(lv) - int(c.right)));
  lv->scrollY = std::clamp(lv->scrollY, 0, std::max(0, IconHeight(lv) - int(c.bottom)));
}

void PlaceHeader(ListView* lv) {
  if (!lv->header) return;
  const bool shown = View(lv) == LVS_REPORT && !(LvStyle(lv) & LVS_NOCOLUMNHEADER);
  if (!shown) {
    // The height must be 0 while the header is hidden, because the item geometry starts below it.
    lv->headerH = 0;
    SetWindowPos(lv->header, nullptr, 0, 0, 0, 0, SWP_NOZORDER | SWP_NOACTIVATE | SWP_HIDEWINDOW);
    return;
  }
  RECT rc = Client(lv);
  WINDOWPOS pos = {};
  HDLAYOUT lay = {&rc, &pos};
  // The header itself decides how high it wants to be and answers through pos.
  SendMessageW(lv->header, HDM_LAYOUT, 0, reinterpret_cast<LPARAM>(&lay));
  lv->headerH = pos.cy;
  // The header is shifted left by scrollX, so it is made wider by the same amount to reach the
  // right edge of the client area.
  const int width = std::max(int(Client(lv).right) + lv->scrollX, TotalWidth(lv));
  SetWindowPos(lv->header, nullptr, -lv->scrollX, 0, width, pos.cy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

// Takes the last position, not the count, since nMax is inclusive. When the page covers the whole
// range, as with 5 items and room for 9, the system hides the bar.
void SetBar(ListView* lv, int bar, int max, int page, int pos) {
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  si.nMax = std::max(0, max);
  si.nPage = UINT(std::max(0, page));
  si.nPos = pos;
  SetScrollInfo(lv->self, bar, &si, TRUE);
}

// Places the header and sets the scroll bars; a bar that comes or goes changes the client area,
// so this repeats until it holds still.
void LvLayout(ListView* lv) {
  // Showing or hiding a bar resizes the client area and sends WM_SIZE, whose handler calls this
  // function again.
  if (lv->inLayout) return;
  lv->inLayout = true;
  // The passes are limited because one bar can take the space that makes the other necessary and
  // so change the area again.
  for (int pass = 0; pass < 3; ++pass) {
    const RECT before = Client(lv);
    PlaceHeader(lv);
    ClampScroll(lv);
    if (!(LvStyle(lv) & LVS_NOSCROLL)) {
      const UINT view = View(lv);
      const int n = Count(lv);
      if (view == LVS_REPORT) {
        SetBar(lv, SB_VERT, n - 1, FullRowsShown(lv), lv->top);
        // Counted in pixels, unlike the vertical bar of a report, which counts rows; ScrollBarMsg
        // relies on the same units.
        SetBar(lv, SB_HORZ, TotalWidth(lv) - 1, before.right, lv->scrollX);
      } else if (view == LVS_LIST) {
        const int cols = (n + RowsPerColumn(lv) - 1) / RowsPerColumn(lv);
        SetBar(lv, SB_HORZ, cols - 1, FullColumnsShown(lv), lv->top);
        // An empty range removes the bar that this view does not use, which may be left over from
        // another view.
        SetBar(lv, SB_VERT, 0, 0, 0);
      } else {
        SetBar(lv, SB_VERT, IconHeight(lv) - 1, before.bottom, lv->scrollY);
        SetBar(lv, SB_HORZ, 0, 0, 0);
      }
    }
    const RECT after = Client(lv);
    if (EqualRect(&before, &after)) break;
  }
  lv->inLayout = false;
  // After a layout the whole area is repainted, so callers need no invalidation of their own.
  InvalidateRect(lv->self, nullptr, TRUE);
}

// After items came or went at `from`: a report's vertical bar follows the count, and only a bar that
// comes or goes lays the control out anew (inserting many rows stays cheap).
void CountChanged(ListView* lv, int from) {
  if (lv->inLayout) return;
  // In the other views a new count can move items to other columns or change the scroll range, so
  // the full layout runs.
  if (View(lv) != LVS_REPORT || (LvStyle(lv) & LVS_NOSCROLL)) {
    LvLayout(lv);
    return;
  }
  const RECT before = Client(lv);
  lv->top = std::clamp(lv->top, 0, MaxTop(lv));
  // Holds off the layout that a WM_SIZE from SetBar would start; the comparison of the two client
  // areas below decides whether one is needed.
  lv->inLayout = true;
  SetBar(lv, SB_VERT, Count(lv) - 1, FullRowsShown(lv), lv->top);
  lv->inLayout = false;
  const RECT after = Client(lv);
  if (!EqualRect(&before, &after)) {
    LvLayout(lv);
    return;
  }
  // The rows from `from` down moved.
  const int y = std::max(lv->headerH, lv->headerH + (from - lv->top) * lv->rowH);
  // With a header of 20, top 5 and rows of 19, a change at item 7 repaints from 58 down. A change
  // above the first row shown repaints from the header down.
  if (y < after.bottom) {
    const RECT below = {0, y, after.right, after.bottom};
    InvalidateRect(lv->self, &below, TRUE);
  }
}

// Callers may pass values out of range, such as a negative row after a wheel turn; ClampScroll
// limits them before the bars are set.
void ScrollTo(ListView* lv, int top, int x, int y) {
  lv->top = top;
  lv->scrollX = x;
  lv->scrollY = y;
  ClampScroll(lv);
  LvLayout(lv);
}

void EnsureVisible(ListView* lv, int i, bool partialOk) {
  if (i < 0 || i >= Count(lv)) return;
  const UINT view = View(lv);
  if (view == LVS_REPORT) {
    const int rows = FullRowsShown(lv);
    // Scrolls by as little as possible. With 9 whole rows from top 5, item 14 moves top to 14 - 9
    // + 1 = 6; if a partly shown row will do, item 14 leaves it alone.
    int top = lv->top;
    if (i < top) top = i;
    else if (i >= top + rows && !(partialOk && i == top + rows)) top = i - rows + 1;
    if (top != lv->top) ScrollTo(lv, top, lv->scrollX, lv->scrollY);
  } else if (view == LVS_LIST) {
    // The same rule applied to whole columns, as a list scrolls sideways.
    const int col = i / RowsPerColumn(lv), cols = FullColumnsShown(lv);
    int top = lv->top;
    if (col < top) top = col;
    else if (col >= top + cols) top = col - cols + 1;
    if (top != lv->top) ScrollTo(lv, top, lv->scrollX, lv->scrollY);
  } else {
    const ItemBoxes b = Boxes(lv, i);
    const RECT c = Client(lv);
    // The boxes already include scrollY, so the overlap can be added directly: a cell starting at
    // -30 scrolls up by 30.
    int y = lv->scrollY;
    if (b.bounds.top < 0) y += b.bounds.top;
    else if (b.bounds.bottom > c.bottom) y += b.bounds.bottom - c.bottom;
    if (y != lv->scrollY) ScrollTo(lv, lv->top, lv->scrollX, y);
  }
}

void InvalidateItem(ListView* lv, int i) {
  if (i < 0 || i >= Count(lv)) return;
  if (View(lv) == LVS_REPORT) {
    // A row out of sight needs nothing.
    const RECT c = Client(lv);
    const int y = lv->headerH + (i - lv->top) * lv->rowH;
    // The row lies below the client area or wholly under the header.
    if (y >= c.bottom || y + lv->rowH <= lv->headerH) return;
    const RECT row = {0, y, c.right, y + lv->rowH};
    InvalidateRect(lv->self, &row, TRUE);
    return;
  }
  RECT r = Boxes(lv, i).bounds;
  if (View(lv) == LVS_REPORT) r.left = 0, r.right = std::max(int(r.right), int(Client(lv).right));
  InvalidateRect(lv->self, &r, TRUE);
}

// ---- owner's answers -------------------------------------------------------------------------------------
LRESULT LvNotify(ListView* lv, UINT code, NMHDR* hdr) {
  // The header must be the first member of the notification structure, because the owner receives
  // its address and casts it to the larger type.
  return SendNotify(ParentOf(lv), lv->self, code, hdr, IdOf(lv));
}

// Fills in lParam when the index is valid; -1 stands for notifications about the list or a column.
// The answer is the owner's, and the control may be gone on return.
LRESULT NotifyItem(ListView* lv, UINT code, int i, int sub, UINT changed, UINT oldState, UINT newState, POINT pt) {
  NMLISTVIEW nm = {};
  nm.iItem = i;
  nm.iSubItem = sub;
  nm.uChanged = changed;
  nm.uOldState = oldState;
  nm.uNewState = newState;
  nm.ptAction = pt;
  if (i >= 0 && i < Count(lv)) nm.lParam = lv->items[size_t(i)].param;
  return LvNotify(lv, code, &nm.hdr);
}

// A negative key state means that the key is down.
UINT KeyFlags() {
  UINT f = 0;
  if (GetKeyState(VK_MENU) < 0) f |= LVKF_ALT;
  if (GetKeyState(VK_CONTROL) < 0) f |= LVKF_CONTROL;
  if (GetKeyState(VK_SHIFT) < 0) f |= LVKF_SHIFT;
  return f;
}

// Clicks on empty space come with item -1 and then carry a zero lParam and state.
LRESULT NotifyActivate(ListView* lv, UINT code, int i, int sub, POINT pt) {
  NMITEMACTIVATE nm = {};
  nm.iItem = i;
  nm.iSubItem = sub;
  nm.ptAction = pt;
  nm.uKeyFlags = KeyFlags();
  if (i >= 0 && i < Count(lv)) {
    nm.lParam = lv->items[size_t(i)].param;
    nm.uNewState = nm.uOldState = lv->items[size_t(i)].state;
  }
  return LvNotify(lv, code, &nm.hdr);
}

// A copy taken for one use. It stays valid when the owner changes or deletes the item, which a
// reference into the items would not.
struct Shown {
  std::u16string text;
  int image = I_IMAGENONE;
};

// What item i (subitem sub) shows: its own text and image, or the owner's for callbacks. The
// control may be gone afterwards (Alive).
Shown Ask(ListView* lv, int i, int sub, UINT want) {
  Shown out;
  // The index must be valid on entry. This reference is used before the notification only, as the
  // owner may change the vector during it.
  LvItem& it = lv->items[size_t(i)];
  // Collects just the parts marked as callbacks; when it stays 0 the stored values are returned
  // and the owner is not disturbed.
  UINT ask = 0;
  if (want & LVIF_TEXT) {
    if (sub == 0) {
      if (it.textCb) ask |= LVIF_TEXT;
      else out.text = it.text;
    } else if (size_t(sub - 1) < it.sub.size()) {
      if (it.subCb[size_t(sub - 1)]) ask |= LVIF_TEXT;
      else out.text = it.sub[size_t(sub - 1)];
    }
  }
  // Subitems have no image of their own here, so their result keeps I_IMAGENONE.
  if ((want & LVIF_IMAGE) && sub == 0) {
    if (it.image == I_IMAGECALLBACK) ask |= LVIF_IMAGE;
    else out.image = it.image;
  }
  if (!ask) return out;
  // One character more than the owner is told about, so the terminator written after the answer
  // has a place.
  char16_t buf[kDispChars + 1] = {};
  NMLVDISPINFOW di = {};
  di.item.mask = ask;
  di.item.iItem = i;
  di.item.iSubItem = sub;
  di.item.state = it.state;
  di.item.lParam = it.param;
  di.item.pszText = buf;
  di.item.cchTextMax = kDispChars;
  di.item.iImage = I_IMAGECALLBACK;
  // Saved because lv may be freed when the notification returns.
  HWND self = lv->self;
  LvNotify(lv, LVN_GETDISPINFOW, &di.hdr);
  buf[kDispChars] = 0;
  if (ask & LVIF_TEXT) {
    // The owner may have filled the buffer or pointed pszText at a string of its own, so the
    // pointer is read back. A null pointer or the callback marker leaves the text empty.
    const char16_t* s = di.item.pszText;
    if (s && s != LPSTR_TEXTCALLBACKW) out.text.assign(s, size_t(lstrlenW(s)));
  }
  if (ask & LVIF_IMAGE) out.image = di.item.iImage;
  // The answer is already copied into out and can be returned even if the item has gone.
  if (!Alive(self, lv) || i >= Count(lv)) return out;
  if (di.item.mask & LVIF_DI_SETITEM) {
    // Looked up again, since the owner may have moved the items. Clearing the callback mark makes
    // later calls use the stored text.
    LvItem& now = lv->items[size_t(i)];
    if (ask & LVIF_TEXT) {
      if (sub == 0) now.text = out.text, now.textCb = false;
      else if (size_t(sub - 1) < now.sub.size()) now.sub[size_t(sub - 1)] = out.text, now.subCb[size_t(sub - 1)] = 0;
    }
    if (ask & LVIF_IMAGE) now.image = out.image;
  }
  return out;
}

// ---- states --------------------------------------------------------------------------------------------
bool ChangeState(ListView* lv, int i, UINT state, UINT mask);

// Asks, changes and tells one item's state. False when refused or gone.
bool ChangeState(ListView* lv, int i, UINT state, UINT mask) {
  // Besides the item itself this may change others: giving the focus or a single selection first
  // takes it from the previous holder by a recursive call. Those calls only clear bits, so the
  // recursion goes one level deep.
  HWND self = lv->self;
  if (i < 0 || i >= Count(lv)) return false;
  const UINT old = lv->items[size_t(i)].state;
  // Bits outside the mask stay: with old 1 (focused), state 2 and mask 2 the result is 3, focused
  // and selected.
  const UINT next = (old & ~mask) | (state & mask);
  // Nothing to change counts as success, and the owner is not told.
  if (next == old) return true;
  // One focus: the old one loses it first. One selection with LVS_SINGLESEL.
  if ((next & LVIS_FOCUSED) && !(old & LVIS_FOCUSED) && lv->focus >= 0 && lv->focus != i) {
    // If the owner keeps the focus where it is, the whole change is given up, so two items cannot
    // both have it.
    if (!ChangeState(lv, lv->focus, 0, LVIS_FOCUSED) || !Alive(self, lv)) return false;
  }
  if ((next & LVIS_SELECTED) && !(old & LVIS_SELECTED) && (LvStyle(lv) & LVS_SINGLESEL)) {
    // The old selection goes first, so the owner sees the deselection before the new selection.
    for (int j = 0; j < Count(lv); ++j)
      if (j != i && (lv->items[size_t(j)].state & LVIS_SELECTED)) {
        if (!ChangeState(lv, j, 0, LVIS_SELECTED) || !Alive(self, lv)) return false;
      }
  }
  // The notifications for the other items may have shortened the list or changed this item, so the
  // index and the state are checked again.
  if (i >= Count(lv)) return false;
  const UINT was = lv->items[size_t(i)].state;
  const UINT want = (was & ~mask) | (state & mask);
  if (want == was) return true;
  const POINT none = {0, 0};
  // A nonzero answer refuses the change, and the item is left as it was.
  if (NotifyItem(lv, LVN_ITEMCHANGING, i, 0, LVIF_STATE, was, want, none)) return false;
  if (!Alive(self, lv) || i >= Count(lv)) return false;
  LvItem& it = lv->items[size_t(i)];
  // Read once more because the owner may have changed the item while it was asked; the mask is
  // applied to the current value so that such a change is not lost.
  const UINT before = it.state;
  it.state = (before & ~mask) | (state & mask);
  // Keeps the focus index equal to the item that carries the bit.
  if (it.state & LVIS_FOCUSED) lv->focus = i;
  else if (lv->focus == i) lv->focus = -1;
  InvalidateItem(lv, i);
  NotifyItem(lv, LVN_ITEMCHANGED, i, 0, LVIF_STATE, before, it.state, none);
  // The item is changed by now, so false means just that the control has gone.
  return Alive(self, lv);
}

// Selects items first..last (either order) and, unless keep, deselects the others; false when gone.
bool SelectRange(ListView* lv, int a, int b, bool keep) {
  // With a mark at 5 and a target of 2 the items 2 to 5 are selected. An item whose change the
  // owner refuses is passed over and the loop goes on.
  HWND self = lv->self;
  const int lo = std::min(a, b), hi = std::max(a, b);
  for (int j = 0; j < Count(lv); ++j) {
    const bool in = j >= lo && j <= hi;
    if (!in && keep) continue;
    ChangeState(lv, j, in ? LVIS_SELECTED : 0, LVIS_SELECTED);
    if (!Alive(self, lv)) return false;
  }
  return true;
}

// Deselects the others before selecting i. With -1 it clears the selection and leaves the focus
// alone, as a press on empty space does.
bool SelectOnly(ListView* lv, int i) {
  HWND self = lv->self;
  for (int j = 0; j < Count(lv); ++j)
    if (j != i && (lv->items[size_t(j)].state & LVIS_SELECTED)) {
      ChangeState(lv, j, 0, LVIS_SELECTED);
      if (!Alive(self, lv)) return false;
    }
  if (i >= 0) ChangeState(lv, i, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  return Alive(self, lv);
}

// Counted afresh, so there is no separate total to keep in step with the states.
int SelectedCount(const ListView* lv) {
  int n = 0;
  for (const LvItem& it : lv->items) n += (it.state & LVIS_SELECTED) ? 1 : 0;
  return n;
}

// The item beside i in a direction (a navigation key), by the view's layout.
int Neighbour(const ListView* lv, int i, UINT vk) {
  // Returns i itself when there is nowhere to go in that direction; NextItem depends on this to
  // end its walk. An empty list gives -1, and without a current item the first one is taken.
  const int n = Count(lv);
  if (n == 0) return -1;
  if (i < 0) return 0;
  const UINT view = View(lv);
  int step = 1, page = 1;
  if (view == LVS_REPORT) {
    page = FullRowsShown(lv);
    // The first press goes to the top row shown, the next one a page less one row further: with
    // top 5 and 9 rows, item 8 goes to 5, and 5 goes to 0.
    if (vk == VK_PRIOR) {
      const int first = lv->top;
      return i != first ? std::clamp(first, 0, n - 1) : std::max(0, i - (page - 1));
    }
    // The mirror image: with top 5 and 9 rows, item 8 goes to 13, and 13 goes to 21 if the list is
    // that long.
    if (vk == VK_NEXT) {
      const int last = std::min(n - 1, lv->top + page - 1);
      return i != last ? last : std::min(n - 1, i + page - 1);
    }
    // In a report these keys scroll sideways, which KeyDown handles.
    if (vk == VK_LEFT || vk == VK_RIGHT) return i;
  } else if (view == LVS_LIST) {
    // One step sideways is a whole column of rows.
    step = RowsPerColumn(lv);
    page = step * FullColumnsShown(lv);
    if (vk == VK_LEFT) return i - step >= 0 ? i - step : i;
    // If the next column is shorter, the last item is taken: with 23 items and 10 rows, 15 goes to
    // 22, while 21, already in the last column, stays.
    if (vk == VK_RIGHT) return i + step < n ? i + step : (i / step < (n - 1) / step ? n - 1 : i);
    if (vk == VK_PRIOR) return std::max(0, i - page);
    if (vk == VK_NEXT) return std::min(n - 1, i + page);
  } else {
    const int per = PerRow(lv);
    int w = 0, h = 0;
    LvCellSize(lv, &w, &h);
    // A page is the number of whole cell rows that fit, with at least one, times the cells per
    // row.
    page = per * std::max(1, int(Client(lv).bottom) / h);
    if (vk == VK_LEFT) return std::max(0, i - 1);
    if (vk == VK_RIGHT) return std::min(n - 1, i + 1);
    // At the edge of the grid the focus stays put instead of jumping into another column.
    if (vk == VK_UP) return i - per >= 0 ? i - per : i;
    if (vk == VK_DOWN) return i + per < n ? i + per : i;
    if (vk == VK_PRIOR) return std::max(0, i - page);
    if (vk == VK_NEXT) return std::min(n - 1, i + page);
  }
  // Reached by the keys that the view's own branch did not answer, such as Home and End.
  switch (vk) {
    case VK_UP: return std::max(0, i - 1);
    case VK_DOWN: return std::min(n - 1, i + 1);
    case VK_HOME: return 0;
    case VK_END: return n - 1;
    default: return i;
  }
}

// ---- painting -----------------------------------------------------------------------------------------------
COLORREF Resolve(COLORREF c, COLORREF dflt) { return c == CLR_DEFAULT ? dflt : c; }

LRESULT LvCustomDraw(ListView* lv, NMLVCUSTOMDRAW* cd) { return LvNotify(lv, NM_CUSTOMDRAW, &cd->nmcd.hdr); }

void DrawText1(HDC dc, const std::u16string& s, RECT r, int fmt) {
  UINT align = DT_LEFT;
  if ((fmt & LVCFMT_JUSTIFYMASK) == LVCFMT_RIGHT) align = DT_RIGHT;
  if ((fmt & LVCFMT_JUSTIFYMASK) == LVCFMT_CENTER) align = DT_CENTER;
  // DT_NOPREFIX shows an ampersand as itself instead of underlining the next letter.
  DrawTextW(dc, s.c_str(), int(s.size()), &r, align | DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
}

// Draws one item; false when the control went away during the owner's answers.
bool LvDrawItem(ListView* lv, HDC dc, int i, NMLVCUSTOMDRAW* cd, bool subNotify) {
  HWND self = lv->self;
  const UINT view = View(lv);
  // The owner is asked before anything is measured, because its answer may change the item or the
  // layout.
  const Shown shown = Ask(lv, i, 0, LVIF_TEXT | LVIF_IMAGE);
  if (!Alive(self, lv) || i >= Count(lv)) return false;
  const UINT state = lv->items[size_t(i)].state;
  const ItemBoxes b = Boxes(lv, i);
  const bool full = view == LVS_REPORT && (lv->exStyle & LVS_EX_FULLROWSELECT);
  // A selected item loses its highlight when the window loses the focus, unless LVS_SHOWSELALWAYS
  // is set; a drop target is highlighted in either case.
  const bool hilite =
      ((state & LVIS_SELECTED) && (lv->focused || (LvStyle(lv) & LVS_SHOWSELALWAYS))) || (state & LVIS_DROPHILITED);
  // Decides between the highlight colours and the paler button colours used for a selection
  // without the focus.
  const bool strong = lv->focused || (state & LVIS_DROPHILITED);
  // Starts from the custom-draw record, so colours that the owner put there are used; a highlight
  // replaces them.
  COLORREF fg = cd->clrText, bg = cd->clrTextBk;
  if (hilite) {
    fg = GetSysColor(strong ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT);
    bg = GetSysColor(strong ? COLOR_HIGHLIGHT : COLOR_BTNFACE);
  }
  // The image.
  HIMAGELIST il = view == LVS_ICON ? lv->normal : lv->small;
  // A negative index means no image, or an owner that gave none.
  if (il && shown.image >= 0) {
    UINT style = ILD_TRANSPARENT;
    // Items that are cut are drawn blended as well, so they look faded without being selected.
    if ((hilite && strong) || (state & LVIS_CUT)) style |= ILD_BLEND50;
    int cx = 0, cy = 0;
    IconSize(il, &cx, &cy);
    // Small images are centred in the row: 16 pixels in a 19-pixel row start one pixel down.
    const int y = view == LVS_ICON ? b.icon.top : b.icon.top + (b.icon.bottom - b.icon.top - cy) / 2;
    ImageList_DrawEx(il, shown.image, dc, b.icon.left, y, 0, 0, CLR_NONE,
                     hilite && strong ? GetSysColor(COLOR_HIGHLIGHT) : CLR_NONE, style);
  }
  // The label (and with full-row selection the whole row) on its background.
  RECT label = b.label;
  RECT fill = label;
  if (full) {
    // The whole row, from the label on when the first column shows first.
    fill = b.bounds;
    // The image of the first column then stays outside the highlight; a reordered first column
    // gets the whole row filled.
    if (HeaderRect(lv, 0).left == 0) fill.left = b.label.left;
  }
  if (view == LVS_LIST && !shown.text.empty()) {
    // A list label is as wide as its text.
    SIZE sz = {};
    GetTextExtentPoint32W(dc, shown.text.c_str(), int(shown.text.size()), &sz);
    // A text of 40 pixels gives a background of 44, cut off at the end of the label.
    fill.right = std::min(int(label.right), int(label.left + sz.cx + 2 * kLabelPad));
  } else if (view == LVS_ICON && !shown.text.empty()) {
    // An icon label is as large as its wrapped text, centred under the image.
    RECT calc = {0, 0, label.right - label.left - 2 * kLabelPad, 0};
    // Measures without drawing; the height and width found size the background so that it fits the
    // wrapped lines.
    DrawTextW(dc, shown.text.c_str(), int(shown.text.size()), &calc,
              DT_CALCRECT | DT_CENTER | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
    const int w = std::min(int(calc.right) + 2 * kLabelPad, int(label.right - label.left));
    const int h = std::min(int(calc.bottom), int(label.bottom - label.top));
    fill = RECT{label.left + (label.right - label.left - w) / 2, label.top,
                label.left + (label.right - label.left - w) / 2 + w, label.top + h};
  }
  // The fill is skipped when it would repeat the colour LvPaint has put down, and CLR_NONE leaves
  // what is behind the text visible.
  if (bg != CLR_NONE && bg != CLR_DEFAULT && (hilite || bg != Resolve(lv->bk, GetSysColor(COLOR_WINDOW)))) {
    HBRUSH br = CreateSolidBrush(bg);
    FillRect(dc, &fill, br);
    DeleteObject(br);
  }
  SetTextColor(dc, fg);
  // The text is drawn in the full label box and not in the fitted background, so clipping and the
  // ellipsis follow the column.
  RECT tr = label;
  InflateRect(&tr, -kLabelPad, 0);
  if (view == LVS_ICON) {
    DrawTextW(dc, shown.text.c_str(), int(shown.text.size()), &tr,
              DT_CENTER | DT_WORDBREAK | DT_END_ELLIPSIS | DT_NOPREFIX | DT_EDITCONTROL);
  } else {
    DrawText1(dc, shown.text, tr, LVCFMT_LEFT);
  }
  // The other columns of a report.
  if (view == LVS_REPORT) {
    // Column 0 was drawn above as the label, so the loop starts at 1.
    for (int c = 1; c < ColumnCount(lv); ++c) {
      RECT cell = HeaderRect(lv, c);
      OffsetRect(&cell, -lv->scrollX, 0);
      cell.top = b.bounds.top;
      cell.bottom = b.bounds.bottom;
      const int sub = lv->cols[size_t(c)].subItem;
      // With full-row selection the highlight colour covers the other cells too; otherwise they
      // use the colour in the custom-draw record.
      COLORREF cfg = full && hilite ? fg : cd->clrText;
      if (subNotify) {
        cd->nmcd.dwDrawStage = CDDS_ITEMPREPAINT | CDDS_SUBITEM;
        cd->iSubItem = sub;
        // The owner gets the cell's own rectangle, already shifted by the sideways scroll.
        cd->nmcd.rc = cell;
        const LRESULT r = LvCustomDraw(lv, cd);
        if (!Alive(self, lv) || i >= Count(lv)) return false;
        if (r & CDRF_SKIPDEFAULT) continue;
        // Picks up a colour the owner set for this cell. The record is not reset between cells, so
        // the colour also holds for later ones until the owner changes it.
        if (!(full && hilite)) cfg = cd->clrText;
      }
      const Shown st = Ask(lv, i, sub, LVIF_TEXT);
      // The owner may have deleted columns as well as items, and the format is read from the
      // column list below.
      if (!Alive(self, lv) || i >= Count(lv) || c >= ColumnCount(lv)) return false;
      SetTextColor(dc, cfg);
      RECT tc = cell;
      InflateRect(&tc, -kCellPad, 0);
      DrawText1(dc, st.text, tc, lv->cols[size_t(c)].fmt);
    }
  }
  // Drawn last so that texts and backgrounds do not cover it, and just while the window has the
  // keyboard focus.
  if (i == lv->focus && lv->focused) {
    RECT f = fill;
    DrawFocusRect(dc, &f);
  }
  return true;
}

// The parent draws the row by itself from WM_DRAWITEM, so no texts are asked for here. itemData
// carries the item's lParam, by which the owner finds its own record.
void OwnerDrawItem(ListView* lv, HDC dc, int i) {
  const ItemBoxes b = Boxes(lv, i);
  DRAWITEMSTRUCT di = {};
  di.CtlType = ODT_LISTVIEW;
  di.CtlID = UINT(IdOf(lv));
  di.itemID = UINT(i);
  di.itemAction = ODA_DRAWENTIRE;
  const UINT st = lv->items[size_t(i)].state;
  if (st & LVIS_SELECTED) di.itemState |= ODS_SELECTED;
  if ((st & LVIS_FOCUSED) && lv->focused) di.itemState |= ODS_FOCUS;
  di.hwndItem = lv->self;
  di.hDC = dc;
  di.rcItem = b.bounds;
  di.itemData = ULONG_PTR(lv->items[size_t(i)].param);
  SendMessageW(ParentOf(lv), WM_DRAWITEM, WPARAM(di.CtlID), reinterpret_cast<LPARAM>(&di));
}

// Draws into the given DC, which may be a memory bitmap. The owner's answer to the first stage
// decides which later stages it hears about, and each stage may end the painting by destroying the
// control.
void LvPaint(ListView* lv, HDC dc, const RECT& clip) {
  HWND self = lv->self;
  const RECT client = Client(lv);
  const COLORREF bk = Resolve(lv->bk, GetSysColor(COLOR_WINDOW));
  // With CLR_NONE the existing background stays as it is.
  if (lv->bk != CLR_NONE) {
    HBRUSH br = CreateSolidBrush(bk);
    FillRect(dc, &clip, br);
    DeleteObject(br);
  }
  NMLVCUSTOMDRAW cd = {};
  cd.nmcd.hdc = dc;
  cd.nmcd.rc = client;
  cd.nmcd.dwDrawStage = CDDS_PREPAINT;
  const LRESULT pre = LvCustomDraw(lv, &cd);
  // CDRF_SKIPDEFAULT here means that the owner has drawn the whole control.
  if (!Alive(self, lv) || (pre & CDRF_SKIPDEFAULT)) return;
  HGDIOBJ oldFont = SelectObject(dc, LvFont(lv));
  SetBkMode(dc, TRANSPARENT);
  const bool owner = (LvStyle(lv) & LVS_OWNERDRAWFIXED) && View(lv) == LVS_REPORT;
  int first = 0, last = 0;
  VisibleRange(lv, &first, &last);
  // The count is tested again in each round, as the owner may delete items while it is being
  // asked.
  for (int i = first; i < last && i < Count(lv); ++i) {
    const ItemBoxes b = Boxes(lv, i);
    RECT row = b.bounds, dummy;
    // A report row is widened to the window, since its columns may end before the right edge or be
    // scrolled.
    if (View(lv) == LVS_REPORT) row.left = 0, row.right = std::max(int(row.right), int(client.right));
    if (!IntersectRect(&dummy, &row, &clip)) continue;
    const LvItem& it = lv->items[size_t(i)];
    // Reset for each item so that colours set by the owner for one row do not carry over to the
    // next.
    cd = NMLVCUSTOMDRAW{};
    cd.nmcd.hdc = dc;
    cd.nmcd.rc = b.bounds;
    cd.nmcd.dwItemSpec = DWORD_PTR(i);
    cd.nmcd.uItemState = ((it.state & LVIS_SELECTED) ? CDIS_SELECTED : 0u) |
                         ((i == lv->focus && lv->focused) ? CDIS_FOCUS : 0u);
    cd.nmcd.lItemlParam = it.param;
    cd.clrText = Resolve(lv->text, GetSysColor(COLOR_WINDOWTEXT));
    // By default the text background equals the list background, so LvDrawItem need not fill it
    // again.
    cd.clrTextBk = lv->textBk == CLR_DEFAULT ? bk : lv->textBk;
    LRESULT answer = CDRF_DODEFAULT;
    if (pre & CDRF_NOTIFYITEMDRAW) {
      cd.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
      // The list's font is in place when the owner is asked. CDRF_NEWFONT keeps whatever font the
      // owner selected; otherwise the previous one is put back.
      HGDIOBJ f = SelectObject(dc, LvFont(lv));
      answer = LvCustomDraw(lv, &cd);
      if (!Alive(self, lv)) return;
      if (!(answer & CDRF_NEWFONT)) SelectObject(dc, f);
      if (i >= Count(lv)) break;
    }
    if (!(answer & CDRF_SKIPDEFAULT)) {
      // Owner drawing replaces the item's drawing, not the custom-draw stages around it.
      if (owner) OwnerDrawItem(lv, dc, i);
      else if (!LvDrawItem(lv, dc, i, &cd, (answer & CDRF_NOTIFYSUBITEMDRAW) != 0)) return;
      if (!Alive(self, lv)) return;
    }
    if ((answer & CDRF_NOTIFYPOSTPAINT) && i < Count(lv)) {
      cd.nmcd.dwDrawStage = CDDS_ITEMPOSTPAINT;
      cd.iSubItem = 0;
      cd.nmcd.rc = b.bounds;
      LvCustomDraw(lv, &cd);
      if (!Alive(self, lv)) return;
    }
    // Undoes a font the owner selected for this item before the next one is drawn.
    SelectObject(dc, LvFont(lv));
  }
  SelectObject(dc, oldFont);
  if (pre & CDRF_NOTIFYPOSTPAINT) {
    cd = NMLVCUSTOMDRAW{};
    cd.nmcd.hdc = dc;
    cd.nmcd.rc = client;
    cd.nmcd.dwDrawStage = CDDS_POSTPAINT;
    LvCustomDraw(lv, &cd);
  }
}

// With a DC given, the control draws its whole client area there and leaves the update region
// alone; otherwise BeginPaint supplies the DC and the clip.
void PaintWindow(ListView* lv, HDC given) {
  HWND self = lv->self;
  PAINTSTRUCT ps = {};
  HDC dc = given ? given : BeginPaint(self, &ps);
  RECT clip = given ? Client(lv) : ps.rcPaint;
  // The header paints its own strip.
  if (lv->headerH > 0 && lv->header && IsWindowVisible(lv->header)) {
    // Keeps the list's background off the header, which would flicker if it were painted over
    // first.
    ExcludeClipRect(dc, 0, 0, Client(lv).right, lv->headerH);
    clip.top = std::max(int(clip.top), lv->headerH);
  }
  if (clip.bottom <= clip.top || clip.right <= clip.left) {
    // EndPaint is needed even when nothing is drawn, or the paint message would not be completed.
    if (!given) EndPaint(lv->self, &ps);
    return;
  }
  if (lv->exStyle & LVS_EX_DOUBLEBUFFER) {
    const RECT c = Client(lv);
    HDC mem = CreateCompatibleDC(dc);
    // At least one pixel each way, since a minimized or very small window can have an empty client
    // area.
    HBITMAP bmp = CreateCompatibleBitmap(dc, std::max(1, int(c.right)), std::max(1, int(c.bottom)));
    if (mem && bmp) {
      HGDIOBJ old = SelectObject(mem, bmp);
      // The bitmap starts with what is already on the target, so areas the list leaves unpainted
      // do not come out as random pixels.
      BitBlt(mem, 0, 0, c.right, c.bottom, dc, 0, 0, SRCCOPY);
      LvPaint(lv, mem, clip);
      BitBlt(dc, clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top, mem, clip.left, clip.top,
             SRCCOPY);
      // A bitmap must not be selected into a DC when it is deleted.
      SelectObject(mem, old);
    } else {
      // Without memory for the buffer the list is painted directly.
      LvPaint(lv, dc, clip);
    }
    if (bmp) DeleteObject(bmp);
    if (mem) DeleteDC(mem);
  } else {
    LvPaint(lv, dc, clip);
  }
  if (!given) EndPaint(self, &ps);  // the owner may have destroyed the control meanwhile
}

// ---- items ------------------------------------------------------------------------------------------------
std::u16string TextFrom(LPCWSTR s, bool* callback) {
  *callback = s == LPSTR_TEXTCALLBACKW;
  // The callback marker is not a real string and must not be read; null gives an empty text that
  // is not a callback.
  if (!s || *callback) return u"";
  return std::u16string(s, size_t(lstrlenW(s)));
}

// Subitem 0 goes to the item's own text; higher numbers go to sub at one less.
void SetSubText(LvItem* it, int sub, LPCWSTR s) {
  if (sub <= 0) {
    it->text = TextFrom(s, &it->textCb);
    return;
  }
  // Both vectors grow together. Setting subitem 3 of a new item makes three entries, of which 1
  // and 2 stay empty.
  if (it->sub.size() < size_t(sub)) it->sub.resize(size_t(sub)), it->subCb.resize(size_t(sub), 0);
  bool cb = false;
  it->sub[size_t(sub - 1)] = TextFrom(s, &cb);
  it->subCb[size_t(sub - 1)] = cb ? 1 : 0;
}

// Compares without regard to case by the user's locale, which is the order used for sorted
// insertion and text searches.
int CompareText(const std::u16string& a, const std::u16string& b) { return lstrcmpiW(a.c_str(), b.c_str()); }

// Returns the index the item got, which may differ from the one asked for, or -1 on failure.
int LvInsert(ListView* lv, const LVITEMW& src) {
  if (src.iSubItem != 0 || src.iItem < 0) return -1;
  LvItem it;
  if (src.mask & LVIF_TEXT) SetSubText(&it, 0, src.pszText);
  if (src.mask & LVIF_IMAGE) it.image = src.iImage;
  if (src.mask & LVIF_PARAM) it.param = src.lParam;
  if (src.mask & LVIF_INDENT) it.indent = std::max(0, src.iIndent);
  // Kept aside instead of being stored, so that the state can be applied with its notifications
  // once the item exists.
  const UINT wantState = (src.mask & LVIF_STATE) ? (src.state & src.stateMask) : 0;
  // An index beyond the end appends: 50 in a list of 3 items becomes 3.
  int at = std::min(src.iItem, Count(lv));
  const DWORD style = LvStyle(lv);
  // A sorting style overrides the requested index. A callback text is not known here, so such an
  // item keeps the requested place.
  if ((style & (LVS_SORTASCENDING | LVS_SORTDESCENDING)) && !it.textCb) {
    const bool down = (style & LVS_SORTDESCENDING) != 0;
    at = 0;
    while (at < Count(lv)) {
      const LvItem& o = lv->items[size_t(at)];
      const int c = o.textCb ? -1 : CompareText(it.text, o.text);
      // Stops at the first item that belongs after the new one, so equal texts keep the order of
      // insertion. In an ascending list of "a" and "c", "b" gets index 1.
      if (down ? c > 0 : c < 0) break;
      ++at;
    }
  }
  lv->items.insert(lv->items.begin() + at, std::move(it));
  // Items from here on moved down by one, and the focus and the mark move with their items.
  if (lv->focus >= at) ++lv->focus;
  if (lv->mark >= at) ++lv->mark;
  HWND self = lv->self;
  // The bars and the area to repaint are brought up to date before the owner hears of the item and
  // may ask about it.
  CountChanged(lv, at);
  const POINT none = {0, 0};
  NotifyItem(lv, LVN_INSERTITEM, at, 0, 0, 0, 0, none);
  if (!Alive(self, lv)) return -1;
  if (wantState && at < Count(lv)) {
    // Given states go through the usual change (one focus, single selection).
    lv->items[size_t(at)].state = wantState & ~(LVIS_FOCUSED | LVIS_SELECTED);
    // The focus and selection bits were held back above, so that ChangeState sees them as new and
    // takes them from other items where needed.
    ChangeState(lv, at, wantState, LVIS_FOCUSED | LVIS_SELECTED);
  }
  return at;
}

// LVM_SETITEMW: asked and told as one change of what the mask names.
BOOL SetItem(ListView* lv, const LVITEMW& src) {
  HWND self = lv->self;
  const int i = src.iItem;
  if (i < 0 || i >= Count(lv) || src.iSubItem < 0) return FALSE;
  // Subitems carry just a text. It is stored without asking the owner, and the other fields in the
  // mask are ignored.
  if (src.iSubItem > 0) {
    if (!(src.mask & LVIF_TEXT)) return TRUE;
    SetSubText(&lv->items[size_t(i)], src.iSubItem, src.pszText);
    InvalidateItem(lv, i);
    return TRUE;
  }
  // The state is left out because ChangeState sends its own pair of notifications for it below.
  const UINT changed = src.mask & (LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM | LVIF_INDENT);
  if (changed) {
    const POINT none = {0, 0};
    const UINT st = lv->items[size_t(i)].state;
    // A nonzero answer refuses these fields, and the function returns before the state is looked
    // at.
    if (NotifyItem(lv, LVN_ITEMCHANGING, i, 0, changed, st, st, none)) return FALSE;
    if (!Alive(self, lv) || i >= Count(lv)) return FALSE;
    LvItem& it = lv->items[size_t(i)];
    if (src.mask & LVIF_TEXT) SetSubText(&it, 0, src.pszText);
    if (src.mask & LVIF_IMAGE) it.image = src.iImage;
    if (src.mask & LVIF_PARAM) it.param = src.lParam;
    if (src.mask & LVIF_INDENT) it.indent = std::max(0, src.iIndent);
    InvalidateItem(lv, i);
    NotifyItem(lv, LVN_ITEMCHANGED, i, 0, changed, it.state, it.state, none);
    if (!Alive(self, lv) || i >= Count(lv)) return FALSE;
  }
  if (src.mask & LVIF_STATE) ChangeState(lv, i, src.state, src.stateMask);
  return Alive(self, lv) ? TRUE : FALSE;
}

// The text is cut to fit and terminated: "hello" in a buffer of 4 becomes "hel". A missing buffer
// or a size of 0 writes nothing.
void LvCopyOut(const std::u16string& s, LPWSTR dst, int cch) {
  if (!dst || cch <= 0) return;
  const size_t n = std::min(s.size(), size_t(cch - 1));
  std::copy_n(s.data(), n, dst);
  dst[n] = 0;
}

BOOL GetItem(ListView* lv, LVITEMW* dst) {
  HWND self = lv->self;
  const int i = dst->iItem;
  if (i < 0 || i >= Count(lv) || dst->iSubItem < 0) return FALSE;
  // Texts and images may come from the owner, so they are fetched first and the item is looked up
  // again afterwards.
  if (dst->mask & (LVIF_TEXT | LVIF_IMAGE)) {
    const Shown s = Ask(lv, i, dst->iSubItem, dst->mask & (LVIF_TEXT | LVIF_IMAGE));
    if (!Alive(self, lv) || i >= Count(lv)) return FALSE;
    if (dst->mask & LVIF_TEXT) LvCopyOut(s.text, dst->pszText, dst->cchTextMax);
    // For a subitem the caller's image field is left as it was.
    if ((dst->mask & LVIF_IMAGE) && dst->iSubItem == 0) dst->iImage = s.image;
  }
  const LvItem& it = lv->items[size_t(i)];
  if (dst->mask & LVIF_PARAM) dst->lParam = it.param;
  // Returns just the state bits the caller asked for in stateMask.
  if (dst->mask & LVIF_STATE) dst->state = it.state & dst->stateMask;
  if (dst->mask & LVIF_INDENT) dst->iIndent = it.indent;
  return TRUE;
}

// Declared here because deleting and sorting have to end an edit before the items move.
void EndEdit(ListView* lv, bool commit);

// The owner is told while the item still exists, so it can read the lParam and free what belongs
// to it. All checks are repeated after that call.
BOOL DeleteItem(ListView* lv, int i) {
  HWND self = lv->self;
  if (i < 0 || i >= Count(lv)) return FALSE;
  // An editor on this item is cancelled without keeping its text; one on another item stays open
  // and follows its item below.
  if (lv->edit && lv->editItem == i) EndEdit(lv, false);
  if (!Alive(self, lv) || i >= Count(lv)) return FALSE;
  const POINT none = {0, 0};
  NotifyItem(lv, LVN_DELETEITEM, i, 0, 0, 0, 0, none);
  if (!Alive(self, lv) || i >= Count(lv)) return FALSE;
  lv->items.erase(lv->items.begin() + i);
  // Indexes behind the deleted item move up: deleting item 3 turns a focus of 5 into 4, and a
  // focus on 3 itself becomes -1.
  if (lv->focus == i) lv->focus = -1;
  else if (lv->focus > i) --lv->focus;
  if (lv->mark == i) lv->mark = -1;
  else if (lv->mark > i) --lv->mark;
  if (lv->editItem > i) --lv->editItem;
  // A press on the deleted item is forgotten, so the release does not report a click on its
  // successor.
  if (lv->pressItem == i) lv->pressing = false, lv->pressItem = -1;
  else if (lv->pressItem > i) --lv->pressItem;
  // The tip indexes are cleared rather than shifted; the next mouse move finds the item again.
  lv->tipItem = lv->tipShown = -1;
  CountChanged(lv, i);
  return TRUE;
}

// The items stay in the list until the owner has been told, so its calls during the notifications
// still find them.
BOOL DeleteAll(ListView* lv) {
  HWND self = lv->self;
  if (lv->edit) EndEdit(lv, false);
  if (!Alive(self, lv)) return FALSE;
  const POINT none = {0, 0};
  // TRUE tells the list to leave out the notification for each single item.
  const bool quiet = NotifyItem(lv, LVN_DELETEALLITEMS, -1, 0, 0, 0, 0, none) != 0;
  if (!Alive(self, lv)) return FALSE;
  if (!quiet)
    for (int i = 0; i < Count(lv); ++i) {
      NotifyItem(lv, LVN_DELETEITEM, i, 0, 0, 0, 0, none);
      if (!Alive(self, lv)) return FALSE;
    }
  lv->items.clear();
  lv->focus = lv->mark = lv->pressItem = lv->tipItem = lv->tipShown = -1;
  lv->pressing = false;
  // scrollX is kept, since the columns are still there and may be wider than the window.
  lv->top = lv->scrollY = 0;
  LvLayout(lv);
  return TRUE;
}

// A stable merge sort that stays in bounds whatever the comparison answers (the owner's callback
// need not be a consistent order).
void MergeSort(std::vector<int>* idx, const std::vector<LPARAM>& params, PFNLVCOMPARE cmp, LPARAM arg) {
  // Sorts positions and not items, working bottom-up in runs of 1, 2, 4 and so on. For the params
  // 3, 1, 2 the positions end up as 1, 2, 0. With fewer than two entries the comparison is not
  // called.
  std::vector<int>& a = *idx;
  std::vector<int> tmp(a.size());
  for (size_t width = 1; width < a.size(); width *= 2) {
    for (size_t lo = 0; lo < a.size(); lo += 2 * width) {
      // Both ends are cut to the size, so a last run without a partner is simply copied.
      const size_t mid = std::min(lo + width, a.size()), hi = std::min(lo + 2 * width, a.size());
      size_t l = lo, r = mid, o = lo;
      while (l < mid && r < hi) {
        // The right one goes first only when it is strictly smaller: equal items keep their order.
        if (cmp(params[size_t(a[r])], params[size_t(a[l])], arg) < 0)
          tmp[o++] = a[r++];
        else
          tmp[o++] = a[l++];
      }
      while (l < mid) tmp[o++] = a[l++];
      while (r < hi) tmp[o++] = a[r++];
    }
    // After each pass the merged runs are in a again, ready for the next width.
    a.swap(tmp);
  }
}

BOOL SortItems(ListView* lv, PFNLVCOMPARE cmp, LPARAM arg) {
  HWND self = lv->self;
  if (!cmp) return FALSE;
  // Cancelled, since the index of the edited item would point to a different item after sorting.
  if (lv->edit) EndEdit(lv, false);
  if (!Alive(self, lv)) return FALSE;
  const size_t n = lv->items.size();
  // The comparison gets lParams from this copy, so it can call back into the control without the
  // sort reading a changed item list.
  std::vector<LPARAM> params(n);
  for (size_t k = 0; k < n; ++k) params[k] = lv->items[k].param;
  std::vector<int> idx(n);
  for (size_t k = 0; k < n; ++k) idx[k] = int(k);
  MergeSort(&idx, params, cmp, arg);
  // The comparison may have sent messages to the control: sort only what is still there.
  if (!Alive(self, lv) || lv->items.size() != n) return FALSE;
  std::vector<LvItem> sorted;
  sorted.reserve(n);
  // The reverse of idx, from old position to new: with idx 1, 2, 0 the old item 0 is now at 2, and
  // so is the focus if it was on it.
  std::vector<int> where(n);
  for (size_t k = 0; k < n; ++k) {
    sorted.push_back(std::move(lv->items[size_t(idx[k])]));
    where[size_t(idx[k])] = int(k);
  }
  lv->items.swap(sorted);
  if (lv->focus >= 0) lv->focus = where[size_t(lv->focus)];
  if (lv->mark >= 0) lv->mark = where[size_t(lv->mark)];
  // A pending press refers to an old position and is dropped.
  lv->pressing = false;
  lv->tipItem = lv->tipShown = -1;
  // The number of items is the same, so repainting is enough and no layout is needed.
  InvalidateRect(lv->self, nullptr, TRUE);
  return TRUE;
}

// The item at start is not looked at first: the search begins behind it, and -1 begins with item
// 0.
int FindItem(ListView* lv, int start, const LVFINDINFOW& fi) {
  HWND self = lv->self;
  const int n = Count(lv);
  if (n == 0) return -1;
  const int from = start < 0 ? 0 : start + 1;
  // With 5 items and start 3 a plain search looks at item 4. With wrapping it looks at 4, 0, 1, 2
  // and then 3, so the start item can still match in the end.
  const int span = (fi.flags & LVFI_WRAP) ? n : n - std::min(from, n);
  const std::u16string want = (fi.flags & (LVFI_STRING | LVFI_PARTIAL | LVFI_SUBSTRING)) && fi.psz
                                  ? std::u16string(fi.psz, size_t(lstrlenW(fi.psz)))
                                  : u"";
  for (int k = 0; k < span; ++k) {
    const int i = (from + k) % n;
    // A search by lParam takes precedence over the text flags and does not ask the owner.
    if (fi.flags & LVFI_PARAM) {
      if (lv->items[size_t(i)].param == fi.lParam) return i;
      continue;
    }
    if (!(fi.flags & (LVFI_STRING | LVFI_PARTIAL | LVFI_SUBSTRING)) || !fi.psz) return -1;
    const Shown s = Ask(lv, i, 0, LVIF_TEXT);
    // If the owner added or removed items during the question, the positions no longer fit and the
    // search ends without a result.
    if (!Alive(self, lv) || Count(lv) != n) return -1;
    if (fi.flags & (LVFI_PARTIAL | LVFI_SUBSTRING)) {
      // For both flags the text has to begin with the wanted string; a match further inside does
      // not count.
      if (s.text.size() >= want.size() && CompareText(s.text.substr(0, want.size()), want) == 0) return i;
    } else if (CompareText(s.text, want) == 0) {
      return i;
    }
  }
  return -1;
}

// Every state named in flags must be set on the item; with none named the next item matches, which
// makes this a plain walk through the list.
int NextItem(const ListView* lv, int start, UINT flags) {
  const int n = Count(lv);
  const UINT want = flags & (LVNI_FOCUSED | LVNI_SELECTED | LVNI_CUT | LVNI_DROPHILITED);
  const UINT dir = flags & (LVNI_ABOVE | LVNI_BELOW | LVNI_TOLEFT | LVNI_TORIGHT);
  auto fits = [&](int i) { return (lv->items[size_t(i)].state & want) == want; };
  if (dir) {
    if (start < 0 || start >= n) return -1;
    const UINT vk = dir == LVNI_ABOVE ? VK_UP : dir == LVNI_BELOW ? VK_DOWN : dir == LVNI_TOLEFT ? VK_LEFT : VK_RIGHT;
    // Walks step by step in the given direction until an item fits. Neighbour returning the same
    // index marks the edge and ends the loop.
    int i = start;
    for (;;) {
      const int next = Neighbour(lv, i, vk);
      if (next == i || next < 0) return -1;
      i = next;
      if (fits(i)) return i;
    }
  }
  // The start item itself is left out, so passing back the last result finds the next one; -1
  // starts at the top.
  for (int i = start < 0 ? 0 : start + 1; i < n; ++i)
    if (fits(i)) return i;
  return -1;
}

// ---- columns --------------------------------------------------------------------------------------------
int TextWidth(ListView* lv, const std::u16string& s) {
  HDC dc = GetDC(lv->self);
  // Measured with the font used for painting, or the widths found would not fit the drawn text.
  HGDIOBJ old = SelectObject(dc, LvFont(lv));
  SIZE sz = {};
  GetTextExtentPoint32W(dc, s.c_str(), int(s.size()), &sz);
  SelectObject(dc, old);
  ReleaseDC(lv->self, dc);
  return sz.cx;
}

// Adds the column to the header first and takes over the index it answers, then puts the list's
// part at the same place.
int InsertColumn(ListView* lv, int at, const LVCOLUMNW& src) {
  if (at < 0 || !lv->header) return -1;
  at = std::min(at, ColumnCount(lv));
  LvColumn col;
  col.fmt = (src.mask & LVCF_FMT) ? src.fmt : LVCFMT_LEFT;
  // Without a subitem given, a column shows the subitem with its own index.
  col.subItem = (src.mask & LVCF_SUBITEM) ? src.iSubItem : at;
  if (src.mask & LVCF_IMAGE) col.image = src.iImage;
  if (at == 0) col.fmt &= ~LVCFMT_JUSTIFYMASK;  // the first column is always left-aligned
  HDITEMW hi = {};
  hi.mask = HDI_WIDTH | HDI_FORMAT | HDI_TEXT;
  hi.cxy = (src.mask & LVCF_WIDTH) ? std::max(0, src.cx) : 0;
  hi.fmt = HDF_STRING | (col.fmt & LVCFMT_JUSTIFYMASK);
  // The header gets an empty title instead of the callback marker, which is no readable string.
  hi.pszText = (src.mask & LVCF_TEXT) && src.pszText && src.pszText != LPSTR_TEXTCALLBACKW
                   ? src.pszText
                   : const_cast<LPWSTR>(u"");
  if (src.mask & LVCF_ORDER) {
    hi.mask |= HDI_ORDER;
    hi.iOrder = src.iOrder;
  }
  const int got = int(SendMessageW(lv->header, HDM_INSERTITEMW, WPARAM(at), reinterpret_cast<LPARAM>(&hi)));
  if (got < 0) return -1;
  // Nothing was stored before the header accepted the column, so a failure above leaves both sides
  // matching.
  lv->cols.insert(lv->cols.begin() + got, col);
  LvLayout(lv);
  return got;
}

// Splits the change: format, subitem and image are kept in the list, while width, title, order and
// alignment are passed to the header in one message.
BOOL SetColumn(ListView* lv, int c, const LVCOLUMNW& src) {
  if (c < 0 || c >= ColumnCount(lv)) return FALSE;
  LvColumn& col = lv->cols[size_t(c)];
  HDITEMW hi = {};
  if (src.mask & LVCF_FMT) {
    col.fmt = src.fmt;
    // As on insertion, the first column does not take another alignment.
    if (c == 0) col.fmt &= ~LVCFMT_JUSTIFYMASK;
    hi.mask |= HDI_FORMAT;
    hi.fmt = HDF_STRING | (col.fmt & LVCFMT_JUSTIFYMASK);
  }
  if (src.mask & LVCF_SUBITEM) col.subItem = src.iSubItem;
  if (src.mask & LVCF_IMAGE) col.image = src.iImage;
  if (src.mask & LVCF_WIDTH) hi.mask |= HDI_WIDTH, hi.cxy = std::max(0, src.cx);
  if ((src.mask & LVCF_TEXT) && src.pszText != LPSTR_TEXTCALLBACKW) {
    hi.mask |= HDI_TEXT;
    hi.pszText = src.pszText ? src.pszText : const_cast<LPWSTR>(u"");
  }
  if (src.mask & LVCF_ORDER) hi.mask |= HDI_ORDER, hi.iOrder = src.iOrder;
  // Not sent when the change concerns fields that the header does not hold.
  if (hi.mask) SendMessageW(lv->header, HDM_SETITEMW, WPARAM(c), reinterpret_cast<LPARAM>(&hi));
  LvLayout(lv);
  return TRUE;
}

BOOL GetColumn(ListView* lv, int c, LVCOLUMNW* dst) {
  if (c < 0 || c >= ColumnCount(lv)) return FALSE;
  const LvColumn& col = lv->cols[size_t(c)];
  HDITEMW hi = {};
  hi.mask = HDI_WIDTH | HDI_ORDER;
  if ((dst->mask & LVCF_TEXT) && dst->pszText && dst->cchTextMax > 0) {
    hi.mask |= HDI_TEXT;
    // The header writes the title straight into the caller's buffer.
    hi.pszText = dst->pszText;
    hi.cchTextMax = dst->cchTextMax;
  }
  SendMessageW(lv->header, HDM_GETITEMW, WPARAM(c), reinterpret_cast<LPARAM>(&hi));
  if (dst->mask & LVCF_FMT) dst->fmt = col.fmt;
  if (dst->mask & LVCF_WIDTH) dst->cx = hi.cxy;
  if (dst->mask & LVCF_SUBITEM) dst->iSubItem = col.subItem;
  if (dst->mask & LVCF_IMAGE) dst->iImage = col.image;
  if (dst->mask & LVCF_ORDER) dst->iOrder = hi.iOrder;
  return TRUE;
}

// A list has one width for its columns, reported for column 0; elsewhere the header is asked, and
// an unknown column gives 0.
int ColumnWidth(ListView* lv, int c) {
  if (View(lv) == LVS_LIST) return c == 0 ? ListColumnWidth(lv) : 0;
  if (c < 0 || c >= ColumnCount(lv)) return 0;
  HDITEMW hi = {};
  hi.mask = HDI_WIDTH;
  SendMessageW(lv->header, HDM_GETITEMW, WPARAM(c), reinterpret_cast<LPARAM>(&hi));
  return hi.cxy;
}

BOOL SetColumnWidth(ListView* lv, int c, int cx) {
  HWND self = lv->self;
  if (View(lv) == LVS_LIST) {
    if (c != 0) return FALSE;
    // At least 1, because 0 means a computed width and the value is used as a divisor.
    lv->listColW = std::max(1, cx);
    LvLayout(lv);
    return TRUE;
  }
  if (View(lv) != LVS_REPORT || c < 0 || c >= ColumnCount(lv)) return FALSE;
  if (cx == LVSCW_AUTOSIZE || cx == LVSCW_AUTOSIZE_USEHEADER) {
    // The widest text of the column (asking for callbacks), with the header's title when asked.
    int w = 0;
    const int sub = lv->cols[size_t(c)].subItem;
    for (int i = 0; i < Count(lv); ++i) {
      // Measuring needs the text of each row, so with callback texts the owner is asked once per
      // item, not just for the visible ones.
      const Shown s = Ask(lv, i, sub, LVIF_TEXT);
      if (!Alive(self, lv)) return FALSE;
      w = std::max(w, TextWidth(lv, s.text));
    }
    // The same margins as in painting: 12 pixels for an ordinary column, and 2 + 16 + 2 + 4 = 24
    // for column 0 with 16-pixel images.
    int pad = 2 * kCellPad;
    if (c == 0) {
      int icx = 0, icy = 0;
      IconSize(lv->small, &icx, &icy);
      pad = kIconPad + icx + (icx ? kLabelPad : 0) + 2 * kLabelPad;
    }
    w += pad;
    if (cx == LVSCW_AUTOSIZE_USEHEADER) {
      char16_t title[kDispChars + 1] = {};
      HDITEMW hi = {};
      hi.mask = HDI_TEXT;
      hi.pszText = title;
      hi.cchTextMax = kDispChars;
      SendMessageW(lv->header, HDM_GETITEMW, WPARAM(c), reinterpret_cast<LPARAM>(&hi));
      // The title has to fit with its own margins even when the cells are narrower.
      w = std::max(w, TextWidth(lv, title) + 2 * kCellPad);
      // The column shown last fills the rest of the client area.
      std::vector<int> order(size_t(ColumnCount(lv)));
      SendMessageW(lv->header, HDM_GETORDERARRAY, WPARAM(order.size()), reinterpret_cast<LPARAM>(order.data()));
      // The order array lists column indexes from left to right, so its last entry is the
      // rightmost column.
      if (!order.empty() && order.back() == c) {
        const RECT r = HeaderRect(lv, c);
        w = std::max(w, int(Client(lv).right) - int(r.left));
      }
    }
    cx = w;
  }
  HDITEMW hi = {};
  hi.mask = HDI_WIDTH;
  hi.cxy = std::max(0, cx);
  SendMessageW(lv->header, HDM_SETITEMW, WPARAM(c), reinterpret_cast<LPARAM>(&hi));
  if (Alive(self, lv)) LvLayout(lv);
  return TRUE;
}

// ---- label editing --------------------------------------------------------------------------------------
LRESULT CALLBACK EditSubclass(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
  // The editor is given the list's window and not its record: a window can be asked whether it
  // still has a record.
  HWND list = reinterpret_cast<HWND>(ref);
  ListView* lv = StateOf<ListView>(list);
  switch (msg) {
    // Asks for all keys, so that a dialog does not take Enter and Escape for its buttons.
    case WM_GETDLGCODE: return DLGC_WANTALLKEYS | DefSubclassProc(h, msg, wp, lp);
    case WM_KEYDOWN:
      if ((wp == VK_RETURN || wp == VK_ESCAPE) && lv && lv->edit == h) {
        EndEdit(lv, wp == VK_RETURN);
        // EndEdit has destroyed the editor, so the message is not passed on.
        return 0;
      }
      break;
    case WM_CHAR:
      // The characters belonging to Enter and Escape are swallowed, as the edit control would
      // otherwise beep at them.
      if (wp == '\r' || wp == 27 || wp == '\n') return 0;
      break;
    case WM_KILLFOCUS: {
      // The edit control handles the loss of focus first, since EndEdit destroys its window.
      const LRESULT r = DefSubclassProc(h, msg, wp, lp);
      // The record is fetched again because the default handling notifies the list, whose owner
      // may act on it. Leaving the editor keeps the text, as Enter does.
      if ((lv = StateOf<ListView>(list)) != nullptr && lv->edit == h) EndEdit(lv, true);
      return r;
    }
    default: break;
  }
  return DefSubclassProc(h, msg, wp, lp);
}

// Starts a label edit: the editor exists (hidden, its text all selected) while the owner is asked
// (LVN_BEGINLABELEDITW, TRUE refuses), so that the owner may set its limit or selection through
// LVM_GETEDITCONTROL; then it shows and takes the focus.
HWND EditLabel(ListView* lv, int i) {
  HWND self = lv->self;
  // An edit in progress is finished and kept before a new one starts.
  if (lv->edit) EndEdit(lv, true);
  // The editor can still be there when EndEdit did nothing because an edit is just being started.
  if (!Alive(self, lv) || i < 0 || i >= Count(lv) || lv->edit) return nullptr;
  EnsureVisible(lv, i, false);
  // The list takes the focus first, which can run code of the owner; the item is therefore checked
  // again.
  if (GetFocus() != self) SetFocus(self);
  if (!Alive(self, lv) || i >= Count(lv)) return nullptr;
  const Shown s = Ask(lv, i, 0, LVIF_TEXT);
  if (!Alive(self, lv) || i >= Count(lv) || lv->edit) return nullptr;
  const std::u16string text = s.text;
  const ItemBoxes b = Boxes(lv, i);
  RECT r = b.label;
  // Leaves room for three more characters: a text of 40 pixels with characters of 6 needs 40 + 18
  // + 4 = 62, and a narrower label box is widened to that.
  const int need = TextWidth(lv, text) + 3 * lv->charW + 2 * kLabelPad;
  if (r.right - r.left < need) r.right = r.left + need;
  // An icon label may span several lines, while the editor has one.
  if (View(lv) == LVS_ICON) r.bottom = r.top + lv->lineH + 4;
  HWND e = CreateWindowExW(0, u"Edit", text.c_str(), WS_CHILD | WS_BORDER | ES_AUTOHSCROLL | ES_LEFT, r.left, r.top,
                           r.right - r.left, r.bottom - r.top, self, reinterpret_cast<HMENU>(UINT_PTR(kEditId)),
                           nullptr, nullptr);
  if (!e) return nullptr;
  SendMessageW(e, WM_SETFONT, reinterpret_cast<WPARAM>(LvFont(lv)), FALSE);
  SetWindowSubclass(e, EditSubclass, 1, reinterpret_cast<DWORD_PTR>(self));
  SendMessageW(e, EM_SETSEL, 0, -1);
  lv->edit = e;
  lv->editItem = i;
  lv->editEnding = true;  // nothing ends the edit while the owner is asked
  // A writable copy, as the notification structure takes a pointer to changeable text.
  std::vector<char16_t> buf(text.begin(), text.end());
  buf.push_back(0);
  NMLVDISPINFOW di = {};
  di.item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_STATE;
  di.item.iItem = i;
  di.item.pszText = buf.data();
  di.item.cchTextMax = int(buf.size());
  di.item.lParam = lv->items[size_t(i)].param;
  di.item.state = lv->items[size_t(i)].state;
  const bool refused = LvNotify(lv, LVN_BEGINLABELEDITW, &di.hdr) != 0;
  if (!Alive(self, lv)) return nullptr;
  lv->editEnding = false;
  // The owner may have refused, removed the item or destroyed the editor; what is left of the edit
  // is cleaned up here.
  if (refused || i >= Count(lv) || lv->edit != e || !IsWindow(e)) {
    if (lv->edit == e) lv->edit = nullptr, lv->editItem = -1;
    if (IsWindow(e)) DestroyWindow(e);
    return nullptr;
  }
  ShowWindow(e, SW_SHOW);
  SetFocus(e);
  // Showing and focusing can end the edit at once, so the handle is returned only if it is still
  // the current editor.
  return Alive(self, lv) && lv->edit == e ? e : nullptr;
}

// Ends the label edit: with commit the owner gets the new text (LVN_ENDLABELEDITW) and a TRUE
// answer keeps it; cancelled, the owner gets a null text.
void EndEdit(ListView* lv, bool commit) {
  // Nothing to do without an editor, or while this one is already being started or ended.
  if (!lv->edit || lv->editEnding) return;
  HWND self = lv->self;
  HWND e = lv->edit;
  const int i = lv->editItem;
  lv->editEnding = true;
  // The text is read before the owner is told, since the editor may be gone afterwards; one extra
  // character holds the terminator.
  std::vector<char16_t> buf(size_t(std::max(0, GetWindowTextLengthW(e))) + 1, 0);
  GetWindowTextW(e, buf.data(), int(buf.size()));
  // Cleared before the owner is told, so that calls from its handler, such as deleting the item,
  // find no editor to end.
  lv->edit = nullptr;
  lv->editItem = -1;
  if (i >= 0 && i < Count(lv)) {
    NMLVDISPINFOW di = {};
    di.item.mask = LVIF_TEXT;
    di.item.iItem = i;
    di.item.pszText = commit ? buf.data() : nullptr;
    di.item.cchTextMax = commit ? int(buf.size()) : 0;
    di.item.lParam = lv->items[size_t(i)].param;
    const LRESULT keep = LvNotify(lv, LVN_ENDLABELEDITW, &di.hdr);
    if (Alive(self, lv) && commit && keep && i < Count(lv)) {
      // A callback text is not stored in the list, so the owner is asked to store it itself.
      if (lv->items[size_t(i)].textCb) {
        di.item.pszText = buf.data();
        LvNotify(lv, LVN_SETDISPINFOW, &di.hdr);
      } else {
        LVITEMW it = {};
        it.mask = LVIF_TEXT;
        it.iItem = i;
        it.pszText = buf.data();
        // Goes through SetItem, so the owner also hears of the changed text and may still refuse
        // it there.
        SetItem(lv, it);
      }
    }
  }
  const bool hadFocus = GetFocus() == e;
  if (Alive(self, lv)) {
    lv->editEnding = false;
    // Moved while the editor still exists. Its focus loss does not end the edit again, because
    // lv->edit no longer names it.
    if (hadFocus) SetFocus(self);
  }
  if (IsWindow(e)) DestroyWindow(e);
}

// ---- drag images and tips -----------------------------------------------------------------------------------
HIMAGELIST CreateDragImage(ListView* lv, int i, POINT* origin) {
  // Draws the item's image and label into a bitmap and wraps it in a new image list, which the
  // control does not keep. Any failure on the way gives null.
  HWND self = lv->self;
  if (i < 0 || i >= Count(lv)) return nullptr;
  const Shown s = Ask(lv, i, 0, LVIF_TEXT | LVIF_IMAGE);
  if (!Alive(self, lv) || i >= Count(lv)) return nullptr;
  const ItemBoxes b = Boxes(lv, i);
  RECT box;
  UnionRect(&box, &b.icon, &b.label);
  // Outside the icon view the label box reaches to the column's edge; the picture is cut to the
  // text so that it is not needlessly wide.
  if (View(lv) != LVS_ICON)
    box.right = std::min(int(box.right), int(b.label.left) + TextWidth(lv, s.text) + 2 * kLabelPad);
  const int w = std::max(1, int(box.right - box.left)), h = std::max(1, int(box.bottom - box.top));
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  ReleaseDC(nullptr, screen);
  if (!dc || !bmp) {
    if (bmp) DeleteObject(bmp);
    if (dc) DeleteDC(dc);
    return nullptr;
  }
  HGDIOBJ oldBmp = SelectObject(dc, bmp);
  // The background gets a colour that ImageList_AddMasked then turns transparent.
  const COLORREF key = RGB(255, 0, 255);
  HBRUSH br = CreateSolidBrush(key);
  RECT all = {0, 0, w, h};
  FillRect(dc, &all, br);
  DeleteObject(br);
  HIMAGELIST il = View(lv) == LVS_ICON ? lv->normal : lv->small;
  if (il && s.image >= 0)
    ImageList_Draw(il, s.image, dc, b.icon.left - box.left, b.icon.top - box.top, ILD_TRANSPARENT);
  HGDIOBJ oldFont = SelectObject(dc, LvFont(lv));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  RECT tr = b.label;
  // Item boxes are in client coordinates, so the label is moved to the corner of the bitmap.
  OffsetRect(&tr, -box.left, -box.top);
  InflateRect(&tr, -kLabelPad, 0);
  if (View(lv) == LVS_ICON)
    DrawTextW(dc, s.text.c_str(), int(s.text.size()), &tr, DT_CENTER | DT_WORDBREAK | DT_END_ELLIPSIS | DT_NOPREFIX);
  else
    DrawText1(dc, s.text, tr, LVCFMT_LEFT);
  SelectObject(dc, oldFont);
  // The bitmap must be out of the DC before it is handed to the image list.
  SelectObject(dc, oldBmp);
  DeleteDC(dc);
  HIMAGELIST out = ImageList_Create(w, h, ILC_COLOR32 | ILC_MASK, 1, 0);
  if (out && ImageList_AddMasked(out, bmp, key) < 0) {
    ImageList_Destroy(out);
    out = nullptr;
  }
  // The image list has its own copy of the pixels by now.
  DeleteObject(bmp);
  // The top left corner of the picture in client coordinates, from which the caller can work out
  // the hot spot.
  if (out && origin) *origin = POINT{box.left, box.top};
  return out;
}

void HideTip(ListView* lv) {
  if (lv->tip && lv->tipShown >= 0) {
    TTTOOLINFOW ti = {};
    ti.cbSize = sizeof ti;
    ti.hwnd = lv->self;
    // The window and this id together name the one tool that ShowTip added.
    ti.uId = 1;
    SendMessageW(lv->tip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&ti));
  }
  lv->tipShown = -1;
}

// The info tip of the item under the mouse: the owner's text (LVN_GETINFOTIPW; the buffer holds the
// item's text first) in a tracking tooltip below the cursor. An empty answer shows nothing.
void ShowTip(ListView* lv, int i) {
  HWND self = lv->self;
  if (i < 0 || i >= Count(lv)) return;
  const Shown s = Ask(lv, i, 0, LVIF_TEXT);
  if (!Alive(self, lv) || i >= Count(lv)) return;
  std::vector<char16_t> buf(1024, 0);
  LvCopyOut(s.text, buf.data(), int(buf.size()));
  NMLVGETINFOTIPW nm = {};
  nm.dwFlags = 0;  // the buffer holds the item's text, to be kept, added to or replaced
  nm.pszText = buf.data();
  nm.cchTextMax = int(buf.size());
  nm.iItem = i;
  nm.lParam = lv->items[size_t(i)].param;
  LvNotify(lv, LVN_GETINFOTIPW, &nm.hdr);
  // Ends the text whatever the owner wrote into the buffer.
  buf.back() = 0;
  if (!Alive(self, lv) || buf[0] == 0) return;
  // Created when the first tip is shown and reused until the control is destroyed.
  if (!lv->tip) {
    lv->tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, u"", WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0, 0, 0, 0,
                              self, nullptr, nullptr, nullptr);
    if (!lv->tip) return;
    TTTOOLINFOW ti = {};
    ti.cbSize = sizeof ti;
    // The list places the tip itself, so the tooltip does not follow its own rules for position or
    // mouse tracking.
    ti.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    ti.hwnd = self;
    ti.uId = 1;
    ti.lpszText = const_cast<LPWSTR>(u"");
    SendMessageW(lv->tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  }
  TTTOOLINFOW ti = {};
  ti.cbSize = sizeof ti;
  ti.hwnd = self;
  ti.uId = 1;
  ti.lpszText = buf.data();
  SendMessageW(lv->tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
  POINT p = {0, 0};
  GetCursorPos(&p);
  // Two pixels right of and twenty below the cursor in screen coordinates, so that the pointer
  // does not cover the text.
  SendMessageW(lv->tip, TTM_TRACKPOSITION, 0, MAKELPARAM(WORD(p.x + 2), WORD(p.y + 20)));
  SendMessageW(lv->tip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
  lv->tipShown = i;
}

// ---- input ----------------------------------------------------------------------------------------------
bool Shift() { return GetKeyState(VK_SHIFT) < 0; }
bool Ctrl() { return GetKeyState(VK_CONTROL) < 0; }

// Moves the focus to item j as a navigation key does: alone it selects j only; with Shift it
// selects from the mark to j; with Ctrl alone only the focus moves.
void MoveFocus(ListView* lv, int j, bool shift, bool ctrl) {
  HWND self = lv->self;
  if (j < 0 || j >= Count(lv)) return;
  const bool single = (LvStyle(lv) & LVS_SINGLESEL) != 0;
  if (shift && !single) {
    // The mark stays where it is over several Shift moves, so the range grows and shrinks from the
    // same end. Without a mark the focused item becomes it, or the target if none has the focus.
    if (lv->mark < 0 || lv->mark >= Count(lv)) lv->mark = lv->focus >= 0 ? lv->focus : j;
    // With Ctrl held as well, items outside the range keep their selection.
    if (!SelectRange(lv, lv->mark, j, ctrl)) return;
    ChangeState(lv, j, LVIS_FOCUSED, LVIS_FOCUSED);
  } else if (ctrl && !single) {
    ChangeState(lv, j, LVIS_FOCUSED, LVIS_FOCUSED);
  } else {
    if (!SelectOnly(lv, j)) return;
    // A plain move sets the starting point for the next Shift selection.
    lv->mark = j;
  }
  if (Alive(self, lv)) EnsureVisible(lv, j, false);
}

// A key: the owner hears of it first (LVN_KEYDOWN). False for keys the list does not use.
bool KeyDown(ListView* lv, WPARAM vk) {
  HWND self = lv->self;
  NMLVKEYDOWN kd = {};
  kd.wVKey = WORD(vk);
  kd.flags = 0;
  LvNotify(lv, LVN_KEYDOWN, &kd.hdr);
  // Counts as handled, because the window no longer exists and no default processing should
  // follow.
  if (!Alive(self, lv)) return true;
  const bool shift = Shift(), ctrl = Ctrl();
  switch (vk) {
    case VK_RETURN: {
      NMHDR hdr = {};
      LvNotify(lv, NM_RETURN, &hdr);
      // Enter activates the focused item, provided at least one item is selected.
      if (Alive(self, lv) && lv->focus >= 0 && SelectedCount(lv) > 0)
        NotifyActivate(lv, LVN_ITEMACTIVATE, lv->focus, 0, POINT{0, 0});
      return true;
    }
    case VK_SPACE:
      if (lv->focus < 0) return true;
      // Ctrl and Space switch the focused item's selection on or off, unless just one may be
      // selected.
      if (ctrl && !(LvStyle(lv) & LVS_SINGLESEL)) {
        const bool sel = (lv->items[size_t(lv->focus)].state & LVIS_SELECTED) != 0;
        ChangeState(lv, lv->focus, sel ? 0 : LVIS_SELECTED, LVIS_SELECTED);
        if (Alive(self, lv)) lv->mark = lv->focus;
      } else if (!shift) {
        // Adds the item to the selection without clearing the others.
        ChangeState(lv, lv->focus, LVIS_SELECTED, LVIS_SELECTED);
      }
      return true;
    case VK_LEFT:
    case VK_RIGHT:
      if (View(lv) == LVS_REPORT) {
        // Three average characters per press, 18 pixels at 6 per character; ScrollTo stops at the
        // edges.
        const int step = 3 * lv->charW;
        ScrollTo(lv, lv->top, lv->scrollX + (vk == VK_LEFT ? -step : step), lv->scrollY);
        return true;
      }
      [[fallthrough]];
    case VK_UP:
    case VK_DOWN:
    case VK_HOME:
    case VK_END:
    case VK_PRIOR:
    case VK_NEXT: {
      if (Count(lv) == 0) return true;
      // Without a focused item, any of these keys goes to the first item.
      const int j = lv->focus < 0 ? 0 : Neighbour(lv, lv->focus, UINT(vk));
      MoveFocus(lv, j, shift, ctrl);
      return true;
    }
    default: return false;
  }
}

// Typing selects the next item whose text begins with what was typed within kTypeAheadMs; the
// same letter again steps through the items that begin with it.
void TypeAhead(ListView* lv, char16_t ch) {
  HWND self = lv->self;
  const DWORD now = GetTickCount();
  // The unsigned difference is right even when the tick count wraps: from 0xFFFFFF00 to 0x100 it
  // gives 512.
  if (now - lv->typedAt > kTypeAheadMs) lv->typed.clear();
  lv->typedAt = now;
  lv->typed.push_back(ch);
  if (Count(lv) == 0) return;
  // "aaa" is searched as "a", so pressing a letter repeatedly steps on instead of looking for a
  // text that begins with three of them.
  const bool same = std::all_of(lv->typed.begin(), lv->typed.end(), [&](char16_t c) { return c == ch; });
  const std::u16string want = same ? std::u16string(1, ch) : lv->typed;
  LVFINDINFOW fi = {};
  fi.flags = LVFI_PARTIAL | LVFI_STRING | LVFI_WRAP;
  fi.psz = want.c_str();
  // One letter looks past the focused item; a longer prefix may stay on it.
  const int start = want.size() == 1 ? lv->focus : lv->focus - 1;
  // FindItem begins behind its start: with the focus on 4 a single letter looks from 5, a longer
  // text from 4. Without a focus the value is raised to -1, the beginning.
  const int j = FindItem(lv, start < -1 ? -1 : start, fi);
  if (Alive(self, lv) && j >= 0) MoveFocus(lv, j, false, false);
}

void ButtonDown(ListView* lv, POINT p, WPARAM keys, bool right) {
  HWND self = lv->self;
  // An open edit is kept when the mouse goes elsewhere, and ended before the hit test because the
  // owner may change the items.
  if (lv->edit) EndEdit(lv, true);
  if (!Alive(self, lv)) return;
  if (GetFocus() != self) SetFocus(self);
  if (!Alive(self, lv)) return;
  HideTip(lv);
  UINT flags = 0;
  int sub = 0;
  const int hit = LvHitTest(lv, p, &flags, &sub);
  const bool ctrl = (keys & MK_CONTROL) != 0, shift = (keys & MK_SHIFT) != 0;
  const bool single = (LvStyle(lv) & LVS_SINGLESEL) != 0;
  lv->deferSelect = false;
  if (hit >= 0) {
    const bool selected = (lv->items[size_t(hit)].state & LVIS_SELECTED) != 0;
    if (!right && shift && !single) {
      // The same starting point rule as for Shift with the keyboard.
      if (lv->mark < 0 || lv->mark >= Count(lv)) lv->mark = lv->focus >= 0 ? lv->focus : hit;
      if (!SelectRange(lv, lv->mark, hit, ctrl)) return;
      ChangeState(lv, hit, LVIS_FOCUSED, LVIS_FOCUSED);
    } else if (!right && ctrl && !single) {
      // Ctrl switches the item's selection and gives it the focus in one change, so the owner gets
      // one pair of notifications for this item.
      ChangeState(lv, hit, LVIS_FOCUSED | (selected ? 0 : LVIS_SELECTED), LVIS_FOCUSED | LVIS_SELECTED);
      if (Alive(self, lv)) lv->mark = hit;
    } else if (selected) {
      // A press on a selected item keeps the selection for a drag; the release selects it alone.
      ChangeState(lv, hit, LVIS_FOCUSED, LVIS_FOCUSED);
      // Delayed selection applies to the left button without modifiers; a right press leaves the
      // selection ready for a context menu.
      if (Alive(self, lv)) lv->mark = hit, lv->deferSelect = !right && !ctrl && !shift;
    } else {
      if (!SelectOnly(lv, hit)) return;
      lv->mark = hit;
    }
  } else if (!ctrl && !shift) {
    // A plain press on empty space clears the selection; with Ctrl or Shift held it stays.
    if (!SelectOnly(lv, -1)) return;
  }
  if (!Alive(self, lv)) return;
  // Recorded after the selection has changed, as the notifications for it could have removed the
  // control.
  lv->pressing = true;
  lv->pressRight = right;
  lv->pressItem = hit;
  lv->pressSub = sub;
  lv->pressPt = p;
  // Without the capture a release outside the window would not be seen and the press would stay
  // pending.
  SetCapture(self);
}

void ButtonUp(ListView* lv, POINT p, bool right) {
  HWND self = lv->self;
  // A release counts for the button that was pressed, so the other button cannot complete the
  // click.
  if (!lv->pressing || lv->pressRight != right) return;
  lv->pressing = false;
  // Copied before ReleaseCapture, whose WM_CAPTURECHANGED clears the pending press and the delayed
  // selection.
  const int item = lv->pressItem, sub = lv->pressSub;
  const bool defer = lv->deferSelect;
  lv->deferSelect = false;
  if (GetCapture() == self) ReleaseCapture();
  if (!Alive(self, lv)) return;
  // No drag came of the press, so the selection delayed by ButtonDown takes place now.
  if (defer && item >= 0 && item < Count(lv)) {
    if (!SelectOnly(lv, item)) return;
  }
  const LRESULT r = NotifyActivate(lv, right ? NM_RCLICK : NM_CLICK, item, sub, p);
  // Unless the owner answered the right click itself, a context menu request follows, in screen
  // coordinates as that message expects.
  if (right && !r && Alive(self, lv)) {
    POINT sp = p;
    ClientToScreen(self, &sp);
    SendMessageW(self, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(self), MAKELPARAM(WORD(sp.x), WORD(sp.y)));
  }
}

void MouseMove(ListView* lv, POINT p) {
  HWND self = lv->self;
  if (lv->pressing) {
    if (lv->pressItem < 0) return;
    const int dx = GetSystemMetrics(SM_CXDRAG), dy = GetSystemMetrics(SM_CYDRAG);
    // The mouse has to leave the system's drag distance on one axis: with a distance of 4, a move
    // of 4 is still a click and 5 is a drag.
    if (std::abs(p.x - lv->pressPt.x) <= dx && std::abs(p.y - lv->pressPt.y) <= dy) return;
    const bool right = lv->pressRight;
    const int item = lv->pressItem;
    const POINT at = lv->pressPt;
    // The press ends here, so the later release reports no click and does not narrow the selection
    // being dragged.
    lv->pressing = false;
    lv->deferSelect = false;
    ReleaseCapture();
    if (!Alive(self, lv) || item >= Count(lv)) return;
    // The drag starts at the point of the press, not at the place where the distance was exceeded.
    NotifyItem(lv, right ? LVN_BEGINRDRAG : LVN_BEGINDRAG, item, 0, 0, 0, 0, at);
    return;
  }
  if (!(lv->exStyle & LVS_EX_INFOTIP)) return;
  UINT flags = 0;
  const int hit = LvHitTest(lv, p, &flags, nullptr);
  // Moving within one item neither restarts the delay nor hides its tip.
  if (hit == lv->tipItem) return;
  lv->tipItem = hit;
  HideTip(lv);
  // Setting the same timer id again restarts the delay, so the tip appears after the mouse has
  // stayed on one item.
  if (hit >= 0) SetTimer(self, kTipTimer, kTipDelayMs, nullptr);
  else KillTimer(self, kTipTimer);
}

void ScrollBarMsg(ListView* lv, int bar, WPARAM wp) {
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_ALL;
  GetScrollInfo(lv->self, bar, &si);
  const UINT view = View(lv);
  // The bars count rows in a report and columns in a list, but pixels in the other cases; this
  // must match what LvLayout passes to SetBar.
  const bool units = (view == LVS_REPORT && bar == SB_VERT) || view == LVS_LIST;
  const int line = units ? 1 : bar == SB_VERT ? lv->rowH : 3 * lv->charW;
  // Pixel pages overlap by one line to keep the context: a page of 200 with a line of 19 moves
  // 181.
  const int page = std::max(1, int(si.nPage) - (units ? 0 : line));
  int pos = si.nPos;
  switch (LOWORD(wp)) {
    case SB_LINEUP: pos -= line; break;
    case SB_LINEDOWN: pos += line; break;
    case SB_PAGEUP: pos -= page; break;
    case SB_PAGEDOWN: pos += page; break;
    case SB_THUMBTRACK:
    // Read from the scroll information because the message itself carries only 16 bits of the
    // position.
    case SB_THUMBPOSITION: pos = si.nTrackPos; break;
    case SB_TOP: pos = si.nMin; break;
    case SB_BOTTOM: pos = si.nMax; break;
    default: return;
  }
  // The editor is placed for the old scroll position, so it is closed before the items move.
  if (lv->edit) EndEdit(lv, true);
  if (view == LVS_REPORT) {
    if (bar == SB_VERT) ScrollTo(lv, pos, lv->scrollX, lv->scrollY);
    else ScrollTo(lv, lv->top, pos, lv->scrollY);
  } else if (view == LVS_LIST) {
    if (bar == SB_HORZ) ScrollTo(lv, pos, lv->scrollX, lv->scrollY);
  } else if (bar == SB_VERT) {
    ScrollTo(lv, lv->top, lv->scrollX, pos);
  }
}

void SetExStyle(ListView* lv, DWORD mask, DWORD style) {
  // A mask of 0 stands for all styles. Otherwise bits outside it stay: 0x21 with mask 0x20 and
  // style 0 becomes 0x01.
  if (!mask) mask = 0xFFFFFFFFu;
  lv->exStyle = (lv->exStyle & ~mask) | (style & mask);
  if (lv->header) {
    LONG hs = GetWindowLongW(lv->header, GWL_STYLE);
    // Dragging columns is done by the header, so the setting is passed on as a style of the
    // header.
    hs = (lv->exStyle & LVS_EX_HEADERDRAGDROP) ? LONG(hs | HDS_DRAGDROP) : LONG(hs & ~LONG(HDS_DRAGDROP));
    SetWindowLongW(lv->header, GWL_STYLE, hs);
  }
  if (!(lv->exStyle & LVS_EX_INFOTIP)) HideTip(lv);
  LvLayout(lv);
}

void SyncHeaderStyle(ListView* lv) {
  if (!lv->header) return;
  LONG hs = GetWindowLongW(lv->header, GWL_STYLE);
  // Titles work as buttons unless the list has LVS_NOSORTHEADER.
  hs = (LvStyle(lv) & LVS_NOSORTHEADER) ? LONG(hs & ~LONG(HDS_BUTTONS)) : LONG(hs | HDS_BUTTONS);
  SetWindowLongW(lv->header, GWL_STYLE, hs);
}

void FreeImages(ListView* lv) {
  // Shared image lists belong to the owner and are left alone.
  if (LvStyle(lv) & LVS_SHAREIMAGELISTS) return;
  for (HIMAGELIST il : {lv->normal, lv->small, lv->stateImages})
    if (il) ImageList_Destroy(il);
  lv->normal = lv->small = lv->stateImages = nullptr;
}

// A notification from the header: the owner hears it first (its answer stands), then the list
// follows the change.
LRESULT FromHeader(ListView* lv, NMHDR* hdr, LPARAM lp) {
  HWND self = lv->self;
  // Passed on unchanged, so the owner sees the header as the sender and not the list.
  const LRESULT r = SendMessageW(ParentOf(lv), WM_NOTIFY, WPARAM(hdr->idFrom), lp);
  if (!Alive(self, lv)) return r;
  const auto* nm = reinterpret_cast<NMHEADERW*>(lp);
  switch (hdr->code) {
    case HDN_ITEMCLICKW: {
      const POINT none = {0, 0};
      // The column goes into iSubItem, while iItem is -1 because no item is concerned.
      NotifyItem(lv, LVN_COLUMNCLICK, -1, nm->iItem, 0, 0, 0, none);
      return r;
    }
    case HDN_BEGINTRACKW:
    case HDN_BEGINDRAG:
    case HDN_ENDDRAG:
      // Changing columns would leave the editor in the wrong place, so its text is kept and it
      // closes.
      if (lv->edit) EndEdit(lv, true);
      return r;
    case HDN_ITEMCHANGEDW:
    case HDN_TRACKW:
      // Widths or order changed: scroll range, header width and painting follow, also while the
      // divider is still being dragged.
      LvLayout(lv);
      return r;
    case HDN_DIVIDERDBLCLICKW:
      // A double click on a divider fits the column to its texts unless the owner's answer was
      // nonzero.
      if (!r) SetColumnWidth(lv, nm->iItem, LVSCW_AUTOSIZE);
      return r;
    default: return r;
  }
}

}  // namespace

LRESULT CALLBACK ListViewProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  ListView* lv = StateOf<ListView>(h);
  if (!lv) {
    // Messages can arrive before WM_NCCREATE has made the record, and after WM_NCDESTROY has
    // removed it; both get the default handling.
    if (msg != WM_NCCREATE) return DefWindowProcW(h, msg, wp, lp);
    lv = new ListView;
    lv->self = h;
    lv->bk = GetSysColor(COLOR_WINDOW);
    lv->text = GetSysColor(COLOR_WINDOWTEXT);
    // Must be set before WM_CREATE, since messages sent during creation already look for the
    // record here.
    SetWindowLongPtrW(h, 0, reinterpret_cast<LONG_PTR>(lv));
    return DefWindowProcW(h, msg, wp, lp);
  }
  switch (msg) {
    case WM_CREATE: {
      const DWORD style = LvStyle(lv);
      lv->header = CreateWindowExW(0, WC_HEADERW, u"",
                                   WS_CHILD | HDS_HORZ | HDS_FULLDRAG | ((style & LVS_NOSORTHEADER) ? 0u : HDS_BUTTONS),
                                   0, 0, 0, 0, h, nullptr, nullptr, nullptr);
      // The list cannot work without its header, so -1 makes the creation of the window fail.
      if (!lv->header) return -1;
      Metrics(lv);
      LvLayout(lv);
      return 0;
    }
    case WM_DESTROY:
      if (lv->edit) EndEdit(lv, false);
      if ((lv = StateOf<ListView>(h)) != nullptr) {
        // The items are still there, so the owner can free what their lParams refer to; TRUE again
        // suppresses the single notifications.
        const bool quiet = NotifyItem(lv, LVN_DELETEALLITEMS, -1, 0, 0, 0, 0, POINT{0, 0}) != 0;
        if ((lv = StateOf<ListView>(h)) != nullptr && !quiet)
          for (int i = 0; i < Count(lv) && StateOf<ListView>(h) == lv; ++i)
            NotifyItem(lv, LVN_DELETEITEM, i, 0, 0, 0, 0, POINT{0, 0});
      }
      return 0;
    case WM_NCDESTROY:
      FreeImages(lv);
      if (lv->tip && IsWindow(lv->tip)) DestroyWindow(lv->tip);
      // Cleared before the record is deleted, so that Alive and StateOf report it as gone.
      SetWindowLongPtrW(h, 0, 0);
      delete lv;
      return DefWindowProcW(h, msg, wp, lp);
    case WM_SETFONT:
      lv->font = reinterpret_cast<HFONT>(wp);
      if (lv->header) SendMessageW(lv->header, WM_SETFONT, wp, lp);
      Metrics(lv);
      LvLayout(lv);
      return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(lv->font);
    case WM_SIZE: LvLayout(lv); return 0;
    // The view may have changed, and with it the meaning of the offsets: top counts rows in a
    // report but columns in a list. They therefore start again at 0.
    case WM_STYLECHANGED:
      if (wp == WPARAM(GWL_STYLE)) {
        if (lv->edit) EndEdit(lv, false);
        if ((lv = StateOf<ListView>(h)) == nullptr) return 0;
        SyncHeaderStyle(lv);
        lv->top = lv->scrollX = lv->scrollY = 0;
        Metrics(lv);
        LvLayout(lv);
      }
      return 0;
    case WM_ERASEBKGND: return 1;  // painting fills the background
    case WM_PAINT:
    case WM_PRINTCLIENT: PaintWindow(lv, reinterpret_cast<HDC>(wp)); return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
      lv->focused = msg == WM_SETFOCUS;
      InvalidateRect(h, nullptr, TRUE);
      NMHDR hdr = {};
      LvNotify(lv, msg == WM_SETFOCUS ? NM_SETFOCUS : NM_KILLFOCUS, &hdr);
      return 0;
    }
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_ENABLE:
    case WM_THEMECHANGED:
    case WM_SYSCOLORCHANGE: InvalidateRect(h, nullptr, TRUE); return 0;
    case WM_KEYDOWN:
      if (KeyDown(lv, wp)) return 0;
      return DefWindowProcW(h, msg, wp, lp);
    case WM_CHAR:
      // Control characters, and 0x7F as well, do not start a search.
      if (wp >= 0x20 && wp != 0x7F && wp <= 0xFFFF) TypeAhead(lv, char16_t(wp));
      return 0;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
      ButtonDown(lv, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, wp, msg == WM_RBUTTONDOWN);
      return 0;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: ButtonUp(lv, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, msg == WM_RBUTTONUP); return 0;
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDBLCLK: {
      const POINT p = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      UINT flags = 0;
      int sub = 0;
      const int hit = LvHitTest(lv, p, &flags, &sub);
      NotifyActivate(lv, msg == WM_LBUTTONDBLCLK ? NM_DBLCLK : NM_RDBLCLK, hit, sub, p);
      // The left double click also activates the item, if the owner has not removed it in answer
      // to the first notification.
      if ((lv = StateOf<ListView>(h)) != nullptr && msg == WM_LBUTTONDBLCLK && hit >= 0 && hit < Count(lv))
        NotifyActivate(lv, LVN_ITEMACTIVATE, hit, sub, p);
      return 0;
    }
    case WM_MOUSEMOVE: MouseMove(lv, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}); return 0;
    case WM_CAPTURECHANGED:
      // Another window took the mouse, so the release will not arrive here and the press is
      // dropped.
      if (reinterpret_cast<HWND>(lp) != h) lv->pressing = false, lv->deferSelect = false;
      return 0;
    case WM_TIMER:
      if (wp == kTipTimer) {
        // Stopped at once, because a window timer would otherwise repeat.
        KillTimer(h, kTipTimer);
        POINT p = {0, 0};
        GetCursorPos(&p);
        ScreenToClient(h, &p);
        UINT flags = 0;
        const int hit = LvHitTest(lv, p, &flags, nullptr);
        // The tip appears only if the mouse is still on the item for which the delay was started
        // and no button is being held.
        if (hit >= 0 && hit == lv->tipItem && !lv->pressing) ShowTip(lv, hit);
      }
      return 0;
    case WM_MOUSEWHEEL: {
      // Turns of less than one notch give 0 and are ignored. A delta of 240 is 2 notches, which
      // scroll a report up by 6 rows or a list by 2 columns.
      const int notches = GET_WHEEL_DELTA_WPARAM(wp) / WHEEL_DELTA;
      if (!notches) return 0;
      if (lv->edit) EndEdit(lv, true);
      if ((lv = StateOf<ListView>(h)) == nullptr) return 0;
      const UINT view = View(lv);
      if (view == LVS_REPORT) ScrollTo(lv, lv->top - 3 * notches, lv->scrollX, lv->scrollY);
      else if (view == LVS_LIST) ScrollTo(lv, lv->top - notches, lv->scrollX, lv->scrollY);
      else ScrollTo(lv, lv->top, lv->scrollX, lv->scrollY - 3 * notches * lv->rowH);
      return 0;
    }
    case WM_VSCROLL:
    case WM_HSCROLL: ScrollBarMsg(lv, msg == WM_VSCROLL ? SB_VERT : SB_HORZ, wp); return 0;
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lp);
      // Notifications from other child windows are not forwarded.
      if (hdr && lv->header && hdr->hwndFrom == lv->header) return FromHeader(lv, hdr, lp);
      return 0;
    }

    case CCM_SETUNICODEFORMAT: return TRUE;
    case CCM_GETUNICODEFORMAT: return TRUE;
    case LVM_GETITEMCOUNT: return Count(lv);
    case LVM_SETITEMCOUNT:
      if (int(wp) < 0) return FALSE;
      // Just reserves memory, at most for 1 << 24 items; the number of items does not change.
      lv->items.reserve(std::min<size_t>(wp, 1u << 24));
      return TRUE;
    case LVM_INSERTITEMW: {
      const auto* src = reinterpret_cast<const LVITEMW*>(lp);
      return src ? LvInsert(lv, *src) : -1;
    }
    case LVM_SETITEMW: {
      const auto* src = reinterpret_cast<const LVITEMW*>(lp);
      return src ? SetItem(lv, *src) : FALSE;
    }
    case LVM_GETITEMW: {
      auto* dst = reinterpret_cast<LVITEMW*>(lp);
      return dst ? GetItem(lv, dst) : FALSE;
    }
    case LVM_GETITEMTEXTW: {
      auto* dst = reinterpret_cast<LVITEMW*>(lp);
      if (!dst || int(wp) < 0 || int(wp) >= Count(lv) || !dst->pszText || dst->cchTextMax <= 0) return 0;
      const int i = int(wp);
      // After this call only the returned copy and the caller's buffer are used, so it does not
      // matter if the item has gone.
      const Shown s = Ask(lv, i, dst->iSubItem, LVIF_TEXT);
      LvCopyOut(s.text, dst->pszText, dst->cchTextMax);
      return lstrlenW(dst->pszText);
    }
    case LVM_SETITEMTEXTW: {
      const auto* src = reinterpret_cast<const LVITEMW*>(lp);
      if (!src) return FALSE;
      // A copy, so that the mask and index can be set without changing the caller's structure.
      LVITEMW it = *src;
      it.mask = LVIF_TEXT;
      it.iItem = int(wp);
      return SetItem(lv, it);
    }
    case LVM_DELETEITEM: return DeleteItem(lv, int(wp));
    case LVM_DELETEALLITEMS: return DeleteAll(lv);
    case LVM_SETITEMSTATE: {
      const auto* src = reinterpret_cast<const LVITEMW*>(lp);
      if (!src) return FALSE;
      const LVITEMW copy = *src;
      if (int(wp) == -1) {
        // Every item: the focus, and with LVS_SINGLESEL the selection, are never given to all (the
        // mask drops them); taking them away stays.
        UINT mask = copy.stateMask;
        // Dropping the bit from the mask leaves the present focus untouched.
        if (copy.state & LVIS_FOCUSED) mask &= ~LVIS_FOCUSED;
        if ((copy.state & LVIS_SELECTED) && (GetWindowLongW(h, GWL_STYLE) & LVS_SINGLESEL)) mask &= ~LVIS_SELECTED;
        for (int i = 0; i < Count(lv); ++i) {
          ChangeState(lv, i, copy.state, mask);
          if (StateOf<ListView>(h) != lv) return FALSE;
        }
        return TRUE;
      }
      if (int(wp) < 0 || int(wp) >= Count(lv)) return FALSE;
      return ChangeState(lv, int(wp), copy.state, copy.stateMask) ? TRUE : FALSE;
    }
    case LVM_GETITEMSTATE:
      if (int(wp) < 0 || int(wp) >= Count(lv)) return 0;
      return LRESULT(lv->items[wp].state & UINT(lp));
    case LVM_GETNEXTITEM: return NextItem(lv, int(wp), UINT(LOWORD(lp)));
    case LVM_GETSELECTEDCOUNT: return SelectedCount(lv);
    case LVM_GETSELECTIONMARK: return lv->mark;
    case LVM_SETSELECTIONMARK: {
      const int old = lv->mark;
      // An index out of range keeps the old mark; -1 clears it.
      lv->mark = int(lp) >= -1 && int(lp) < Count(lv) ? int(lp) : old;
      return old;
    }
    // The comparison function comes in lParam and the value handed through to it in wParam.
    case LVM_SORTITEMS: return SortItems(lv, reinterpret_cast<PFNLVCOMPARE>(lp), LPARAM(wp));
    case LVM_FINDITEMW: {
      const auto* fi = reinterpret_cast<const LVFINDINFOW*>(lp);
      return fi ? FindItem(lv, int(wp), *fi) : -1;
    }
    case LVM_HITTEST:
    case LVM_SUBITEMHITTEST: {
      auto* hi = reinterpret_cast<LVHITTESTINFO*>(lp);
      if (!hi) return -1;
      int col = 0;
      hi->iItem = LvHitTest(lv, hi->pt, &hi->flags, &col);
      // The plain hit test leaves the caller's iSubItem as it was.
      if (msg == LVM_SUBITEMHITTEST) hi->iSubItem = hi->iItem >= 0 ? col : 0;
      return hi->iItem;
    }
    case LVM_GETITEMRECT: {
      auto* rc = reinterpret_cast<RECT*>(lp);
      if (!rc || int(wp) < 0 || int(wp) >= Count(lv)) return FALSE;
      const ItemBoxes b = Boxes(lv, int(wp));
      // The caller names the wanted part in the left field of the rectangle that receives the
      // result.
      switch (rc->left) {
        case LVIR_BOUNDS: *rc = b.bounds; return TRUE;
        case LVIR_ICON: *rc = b.icon; return TRUE;
        case LVIR_LABEL: *rc = b.label; return TRUE;
        case LVIR_SELECTBOUNDS: *rc = SelectBox(lv, b); return TRUE;
        default: return FALSE;
      }
    }
    case LVM_GETSUBITEMRECT: {
      auto* rc = reinterpret_cast<RECT*>(lp);
      if (!rc || int(wp) < 0 || int(wp) >= Count(lv) || View(lv) != LVS_REPORT) return FALSE;
      // On entry the rectangle carries the column in top and the part in left; both are read
      // before it is overwritten.
      const int col = rc->top, code = rc->left;
      const ItemBoxes b = Boxes(lv, int(wp));
      if (col == 0) {
        *rc = code == LVIR_ICON ? b.icon : code == LVIR_LABEL ? b.label : b.bounds;
        return TRUE;
      }
      if (col < 0 || col >= ColumnCount(lv)) return FALSE;
      RECT cell = HeaderRect(lv, col);
      // Header rectangles do not include the list's sideways scroll.
      OffsetRect(&cell, -lv->scrollX, 0);
      cell.top = b.bounds.top;
      cell.bottom = b.bounds.bottom;
      *rc = cell;
      return TRUE;
    }
    case LVM_ENSUREVISIBLE:
      if (int(wp) < 0 || int(wp) >= Count(lv)) return FALSE;
      EnsureVisible(lv, int(wp), lp != 0);
      return TRUE;
    case LVM_SCROLL: {
      const int dx = int(wp), dy = int(lp);
      const UINT view = View(lv);
      if (view == LVS_REPORT) {
        // Pixels are rounded away from zero to whole rows: with 19-pixel rows, 20 scrolls 2 rows
        // and -20 scrolls -2, so a small distance still has an effect.
        const int rows = dy >= 0 ? (dy + lv->rowH - 1) / lv->rowH : -((-dy + lv->rowH - 1) / lv->rowH);
        ScrollTo(lv, lv->top + rows, lv->scrollX + dx, lv->scrollY);
      } else if (view == LVS_LIST) {
        const int w = ListColumnWidth(lv);
        const int cols = dx >= 0 ? (dx + w - 1) / w : -((-dx + w - 1) / w);
        ScrollTo(lv, lv->top + cols, lv->scrollX, lv->scrollY);
      } else {
        ScrollTo(lv, lv->top, lv->scrollX, lv->scrollY + dy);
      }
      return TRUE;
    }
    case LVM_GETTOPINDEX: {
      const UINT view = View(lv);
      // Held to the last item, and 0 for an empty list.
      if (view == LVS_REPORT) return std::min(lv->top, std::max(0, Count(lv) - 1));
      if (view == LVS_LIST) return std::min(lv->top * RowsPerColumn(lv), std::max(0, Count(lv) - 1));
      return 0;
    }
    case LVM_GETCOUNTPERPAGE: {
      const UINT view = View(lv);
      if (view == LVS_REPORT) return FullRowsShown(lv);
      if (view == LVS_LIST) return RowsPerColumn(lv) * FullColumnsShown(lv);
      return Count(lv);
    }
    case LVM_REDRAWITEMS:
      for (int i = std::max(0, int(wp)); i <= int(lp) && i < Count(lv); ++i) InvalidateItem(lv, i);
      return TRUE;
    case LVM_UPDATE:
      if (int(wp) < 0 || int(wp) >= Count(lv)) return FALSE;
      InvalidateItem(lv, int(wp));
      // Paints now instead of waiting for the next paint message.
      UpdateWindow(h);
      return TRUE;
    case LVM_EDITLABELW:
      // A negative index cancels the edit in progress.
      if (int(wp) < 0) {
        if (lv->edit) EndEdit(lv, false);
        return 0;
      }
      return reinterpret_cast<LRESULT>(EditLabel(lv, int(wp)));
    case LVM_GETEDITCONTROL: return reinterpret_cast<LRESULT>(lv->edit);
    case LVM_CREATEDRAGIMAGE:
      return reinterpret_cast<LRESULT>(CreateDragImage(lv, int(wp), reinterpret_cast<POINT*>(lp)));
    case LVM_SETIMAGELIST: {
      HIMAGELIST il = reinterpret_cast<HIMAGELIST>(lp);
      HIMAGELIST* slot = wp == LVSIL_NORMAL ? &lv->normal : wp == LVSIL_SMALL ? &lv->small
                         : wp == LVSIL_STATE ? &lv->stateImages : nullptr;
      if (!slot) return 0;
      HIMAGELIST old = *slot;
      *slot = il;
      // Image sizes take part in the row height, so the metrics come before the layout.
      Metrics(lv);
      LvLayout(lv);
      // The replaced list is handed back and no longer held, so the control will not destroy it.
      return reinterpret_cast<LRESULT>(old);
    }
    case LVM_GETIMAGELIST:
      return reinterpret_cast<LRESULT>(wp == LVSIL_NORMAL ? lv->normal : wp == LVSIL_SMALL ? lv->small
                                       : wp == LVSIL_STATE ? lv->stateImages : nullptr);
    case LVM_GETHEADER: return reinterpret_cast<LRESULT>(lv->header);
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
      const DWORD old = lv->exStyle;
      SetExStyle(lv, DWORD(wp), DWORD(lp));
      return LRESULT(old);
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE: return LRESULT(lv->exStyle);
    case LVM_SETBKCOLOR: lv->bk = COLORREF(lp); InvalidateRect(h, nullptr, TRUE); return TRUE;
    case LVM_GETBKCOLOR: return LRESULT(lv->bk);
    case LVM_SETTEXTCOLOR: lv->text = COLORREF(lp); InvalidateRect(h, nullptr, TRUE); return TRUE;
    case LVM_GETTEXTCOLOR: return LRESULT(lv->text);
    case LVM_SETTEXTBKCOLOR: lv->textBk = COLORREF(lp); InvalidateRect(h, nullptr, TRUE); return TRUE;
    case LVM_GETTEXTBKCOLOR: return LRESULT(lv->textBk);
    case LVM_GETSTRINGWIDTHW: {
      const auto* s = reinterpret_cast<LPCWSTR>(lp);
      return s ? TextWidth(lv, std::u16string(s, size_t(lstrlenW(s)))) : 0;
    }
    case LVM_INSERTCOLUMNW: {
      const auto* src = reinterpret_cast<const LVCOLUMNW*>(lp);
      return src ? InsertColumn(lv, int(wp), *src) : -1;
    }
    case LVM_SETCOLUMNW: {
      const auto* src = reinterpret_cast<const LVCOLUMNW*>(lp);
      return src ? SetColumn(lv, int(wp), *src) : FALSE;
    }
    case LVM_GETCOLUMNW: {
      auto* dst = reinterpret_cast<LVCOLUMNW*>(lp);
      return dst ? GetColumn(lv, int(wp), dst) : FALSE;
    }
    case LVM_DELETECOLUMN:
      if (int(wp) < 0 || int(wp) >= ColumnCount(lv)) return FALSE;
      SendMessageW(lv->header, HDM_DELETEITEM, wp, 0);
      // The header's notifications may have reached the owner, so the record is fetched again
      // before the column is removed here as well.
      if ((lv = StateOf<ListView>(h)) == nullptr || int(wp) >= ColumnCount(lv)) return FALSE;
      lv->cols.erase(lv->cols.begin() + int(wp));
      LvLayout(lv);
      return TRUE;
    case LVM_GETCOLUMNWIDTH: return ColumnWidth(lv, int(wp));
    // The low word is read as a signed number so that the negative autosize codes keep their
    // meaning.
    case LVM_SETCOLUMNWIDTH: return SetColumnWidth(lv, int(wp), int(short(LOWORD(lp))));
    case LVM_GETCOLUMNORDERARRAY:
      // The caller's array must have exactly one entry per column.
      if (!lp || int(wp) != ColumnCount(lv)) return FALSE;
      return SendMessageW(lv->header, HDM_GETORDERARRAY, wp, lp);
    case LVM_SETCOLUMNORDERARRAY: {
      if (!lp || int(wp) != ColumnCount(lv)) return FALSE;
      const LRESULT r = SendMessageW(lv->header, HDM_SETORDERARRAY, wp, lp);
      if ((lv = StateOf<ListView>(h)) != nullptr) LvLayout(lv);
      return r;
    }
    // Answers with the type bits of the style, so small icons are told apart from a list here,
    // unlike in View.
    case LVM_GETVIEW: return LRESULT(UINT(GetWindowLongW(h, GWL_STYLE)) & LVS_TYPEMASK);
    case LVM_SETVIEW: {
      if (wp > LV_VIEW_LIST) return -1;
      const LONG st = GetWindowLongW(h, GWL_STYLE);
      // View numbers and style types share the same values, so one replaces the other. The
      // resulting WM_STYLECHANGED resets the scrolling and lays the control out.
      SetWindowLongW(h, GWL_STYLE, LONG((UINT(st) & ~LVS_TYPEMASK) | UINT(wp)));
      return 1;
    }
    default: return DefWindowProcW(h, msg, wp, lp);
  }
}

}  // namespace qkui
