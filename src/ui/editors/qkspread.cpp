// The grid window: class registration, the state record and its life cycle, the owner record and
// its default callbacks, the metrics and column layout, and the standard window messages.
#include <cstring>

#include "base/qkresource.h"
#include "ui/editors/qkspread_internal.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace qk::spread {

// Turns window messages into work on one state record per grid, kept in the window's user data
// from Create to DestroyState; outside that span SpreadProc leaves messages to DefWindowProcW. A
// font, theme or colour change only marks the layout stale. RebuildLayout later measures the font
// and derives header and row sizes from it, then column widths, cell areas and scroll bars, in
// that order. RowSpan and ColumnSpan turn these numbers into pixels, RowAt and ColumnAt turn
// pixels back into cells. Cell contents come through the callback table, whose empty slots are
// filled with defaults so that calls need no null check.
HCURSOR g_cursors[8] = {};

namespace {

// The block stays locked for its whole life, so the pointer remains valid although the memory is
// moveable. It comes zeroed, and Create relies on that by setting only the fields that start with
// another value.
void* SpreadAlloc(SIZE_T bytes) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (!h) return nullptr;
  void* p = GlobalLock(h);
  if (!p) GlobalFree(h);
  return p;
}

void SpreadFree(void* p) {
  if (!p) return;
  // The caller keeps just the pointer; the handle needed for unlocking and freeing is recovered
  // from it.
  HGLOBAL h = GlobalHandle(p);
  GlobalUnlock(h);
  GlobalFree(h);
}

// ---- default callbacks ----------------------------------------------------------------------------------

_spreadcell* EmptyCell(_spreadcallbacks* cb) {
  // The answer is the one cell inside the callback record, with its text in the shared work
  // buffer. The next default answer overwrites both, so a caller must use or copy the text first.
  _spreadcell& c = cb->cell;
  c.text = cb->workBuffer;
  c.text[0] = 0;
  c.length = 0;
  c.capacity = kWorkChars;
  c.flags = 0;
  c.align = 0;
  c.image = nullptr;
  c.imageCount = 0;
  c.imageHeight = 0;
  c.value = 0;
  return &c;
}

UINT DefGetRowCount(_spreadcallbacks* cb) { return cb->rowCount; }
_spreadcell* DefGetCellText(_spreadcallbacks* cb, UINT, UINT, UINT) { return EmptyCell(cb); }
UINT DefGetCellEditMode(_spreadcallbacks*, UINT, UINT, UINT) { return 0; }
UINT DefSetCellText(_spreadcallbacks*, UINT, UINT, UINT, LPCWSTR) { return 0; }
_spreadrowinfo* DefGetRowInfo(_spreadcallbacks*, UINT) {
  static int present;
  static _spreadrowinfo info = {&present, 0};
  return &info;
}
UINT DefQueryCommand(_spreadcallbacks*, const _spreadrange*, UINT* formats, UINT capacity, UINT) {
  if (formats && capacity) formats[0] = 0;
  return 0;
}
ULONG_PTR DefDoCommand(_spreadcallbacks*, const _spreadrange*, UINT*, void*, UINT) { return 0; }
_spreadcell* DefGetRowHeaderText(_spreadcallbacks* cb, UINT row, UINT column, UINT) {
  _spreadcell* c = EmptyCell(cb);
  c->capacity = 24;
  // Only the number column of an existing row gets text, counted from 1: row 4 shows "5". The
  // append row, whose index equals rowCount, stays blank. The largest number has 10 digits, well
  // within the capacity of 24.
  if (column == QKSP_ALL && row < cb->rowCount) c->length = (DWORD)wsprintfW(c->text, u"%u", row + 1);
  return c;
}
UINT DefFilterKey(_spreadcallbacks*, const _spreadrange* range, UINT, UINT, LPARAM) {
  // Whole rows or columns and ranges over several columns are not the keyboard's to edit. No
  // range (the current cell lies outside every range) leaves the key to the grid.
  if (!range) return 0;
  // A range from column 2 to column 3 gives 1 and withholds the key; rows 1 to 5 of column 2 alone
  // give 0.
  return range->row1 > QKSP_NOINDEX || range->col1 > QKSP_NOINDEX || range->col1 != range->col2;
}
UINT DefGetColumnDependency(_spreadcallbacks*, UINT, UINT) { return 2; }
INT DefGetColumnAutoWidth(_spreadcallbacks*, UINT, ULONG_PTR, ULONG_PTR) { return 0; }

// ---- creation and destruction -------------------------------------------------------------------------

void DestroyState(HWND hwnd, SpreadState* s) {
  QkWheel_AutoScrollTerminate(&s->autoScroll);
  FreeCellControls(s, true);
  if (s->tooltip) {
    KillTimer(hwnd, 3);
    DestroyWindow(s->tooltip);
  }
  if (s->memDC) {
    // A bitmap can't be deleted while it is selected into a device context, so the old one goes
    // back in before the context and then the bitmap are deleted.
    if (s->memOldBitmap) SelectObject(s->memDC, s->memOldBitmap);
    DeleteDC(s->memDC);
  }
  if (s->memBitmap) DeleteObject(s->memBitmap);
  if (s->lineBrush) DeleteObject(s->lineBrush);
  if (s->ranges) {
    ClearRanges(s);
    QkList_Destroy(s->ranges);
  }
  // The pointer must go before the memory does. Windows destroys child windows such as the editor
  // after this message, and the grid itself still receives WM_NCDESTROY; such late messages then
  // find no state.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  SpreadFree(s);
}

// Only sets flags and clears none, so a flag from an earlier style survives a call with a style
// that lacks it.
void ApplyStyleFlags(SpreadState* s, DWORD style) {
  // The three bits of 0x0070 form one value, hence the comparison with the whole field rather than
  // a bit test.
  if ((style & 0x0070) == QKSPS_ROWSELECT) s->flags |= kCurrentOnly;
  if (style & (QKSPS_HLINES | QKSPS_VLINES)) s->flags |= kGridLines;
}

// The editor starts hidden, as WS_VISIBLE is not given, and sits just inside the first cell. When
// Create calls this, there are no columns and rowHeight is 18, so it begins 0 wide and 15 high.
HWND CreateEditor(SpreadState* s, HINSTANCE module, bool multiLine) {
  const DWORD style = multiLine ? (WS_CHILD | WS_BORDER | ES_AUTOVSCROLL | ES_MULTILINE)
                                : (WS_CHILD | WS_BORDER | ES_WANTRETURN | ES_AUTOHSCROLL);
  const int width = s->colCount && s->columns ? s->columns[0].pixelWidth - 3 : 0;
  HWND e = CreateWindowExW(WS_EX_NOPARENTNOTIFY, QKSPREADEDIT_CLASS, u"", style, (int)s->rowHeaderWidth + 2,
                           (int)s->headerHeight + 1, width > 0 ? width : 0, s->rowHeight - 3 > 0 ? s->rowHeight - 3 : 0,
                           s->hwnd, (HMENU)(UINT_PTR)QKSPREAD_EDITORID, module, nullptr);
  if (e) SendMessageW(e, WM_SETFONT, (WPARAM)(s->font ? s->font : QkGetUIFont(100)), 0);  // the grid's font
  return e;
}

// Returning -1 makes CreateWindowExW destroy the window and return null. Up to the point where the
// pointer is stored, DestroyState can't find the record, so each failure path frees what it has
// made.
LRESULT Create(HWND hwnd, const CREATESTRUCTW* cs) {
  auto* s = static_cast<SpreadState*>(SpreadAlloc(sizeof(SpreadState)));
  if (!s) return -1;
  if (FAILED(QkList_CreateExZ(&s->ranges, sizeof(_spreadrange), 4, 4, QKLIST_ITEMS)) || !s->ranges) {
    s->ranges = nullptr;
    SpreadFree(s);
    return -1;
  }
  // The selection starts as one range that covers just cell 0,0.
  const _spreadrange first = {0, 0, 0, 0};
  if (FAILED(QkList_InsertList(s->ranges, -1, &first, 1))) {
    QkList_Destroy(s->ranges);
    SpreadFree(s);
    return -1;
  }
  // From here on SpreadProc finds the record, even for messages sent by calls further down, and
  // DestroyState is responsible for freeing it.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, (LONG_PTR)s);
  s->hwnd = hwnd;
  s->editState = kNoOwner;
  s->rowNumberLimit = 10000;
  s->columnCapacity = kBuiltInColumns;
  s->active = 0;
  s->sortColumn = QKSP_ALL;
  s->sortDescending = 1;
  // This width, the header height and the row height are provisional; RebuildLayout replaces them
  // once it has measured the font.
  s->rowHeaderWidth = 48;
  s->headerHeight = 36;
  s->hs = ScrollRec{0, 4, 0, 1};
  s->vs = ScrollRec{0, 4, 0, 1};
  // -1 lets RebuildLayout work out the digits of the row numbers. With the limit of 10000 set
  // above, that gives 5.
  s->digits = -1;
  s->layoutStale = 1;
  s->lineColour = CLR_INVALID;
  s->background = 0xFFFFFF;
  s->textColour = 0;
  s->dlgCode = DLGC_WANTARROWS | DLGC_WANTCHARS;
  s->flags = kAppendRow;
  s->rowHeight = 18;
  s->mouseHandler = DefWindowProcW;
  s->borderOffset = 1;
  s->insertionRow = QKSP_ALL;
  // colCount is still 0, so these columns don't show yet, but columns and titles already point at
  // valid storage.
  for (DWORD i = 0; i < 4; ++i) s->builtIn[i] = _spreadcol{80, 0, 0x8001, (WORD)(2 * i), i, nullptr};
  s->columns = s->builtIn;
  s->titles = s->emptyTitles;
  // Needs s->hwnd, which it copies into the callback record.
  InstallCallbacks(s, nullptr);
  const DWORD style = (DWORD)cs->style;
  s->style = LOWORD(style);
  s->styleHigh = HIWORD(style);
  s->exStyle = cs->dwExStyle;
  // Has to follow the assignment of kAppendRow to flags, which would wipe out the bits added here.
  ApplyStyleFlags(s, s->style);
  if (style & WS_BORDER) s->flags |= kBorder;
  s->notifyWnd = cs->hwndParent;
  // The default theme record is shared: the first grid sets it up and later ones find it present.
  if (!XPTheme_GetDefault()) XPTheme_Initialize(XPThemeDefaultRecord(), hwnd, 1);
  ComputeCellArea(s);
  // A failed editor doesn't fail the grid; code that uses s->editor tests it for null.
  if (s->style & QKSPS_EDITOR) s->editor = CreateEditor(s, cs->hInstance, false);
  return 0;
}

UINT DialogCode(SpreadState* s, WPARAM key) {
  UINT code = LOWORD(s->dlgCode);
  // Outside an edit, Enter is left to the dialog, so that its default button works.
  if (key == VK_RETURN && s->editState != kEditing) code &= ~(UINT)DLGC_WANTALLKEYS;
  if (key == VK_ESCAPE) {
    // While the mouse is captured the grid claims Escape, so the key reaches it instead of closing
    // the dialog.
    if (GetCapture() == s->hwnd)
      code |= DLGC_WANTALLKEYS;
    else if (s->dlgCode & 0x10000000u)
      code &= ~(UINT)DLGC_WANTALLKEYS;
  }
  return code;
}

// The menu position comes from the current cell, not from the mouse. It lies 3 pixels inside the
// visible part of that cell, or of the whole cell area when the cell is scrolled out of view. A
// cell at 48,36 gives 51,39, in client coordinates.
void NotifyContextMenu(SpreadState* s) {
  RECT rc;
  if (!CellRect(s, s->curRow, s->curCol, &rc) || !IntersectRect(&rc, &rc, &s->cellArea) || IsRectEmpty(&rc))
    rc = s->cellArea;
  _spreadnotify& n = s->note;
  n.hdr.hwndFrom = s->hwnd;
  n.hdr.idFrom = (UINT_PTR)GetDlgCtrlID(s->hwnd);
  n.hdr.code = QKSPN_CONTEXTMENU;
  n.row = s->curRow;
  n.column = s->curCol;
  n.x = rc.left + 3;
  n.y = rc.top + 3;
  if (s->notifyWnd) SendMessageW(s->notifyWnd, WM_NOTIFY, n.hdr.idFrom, (LPARAM)&n);
}

}  // namespace

SpreadState* State(HWND hwnd) { return reinterpret_cast<SpreadState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

void Notify(SpreadState* s, UINT code) {
  _spreadnotify& n = s->note;
  n.hdr.hwndFrom = s->hwnd;
  n.hdr.idFrom = (UINT_PTR)GetDlgCtrlID(s->hwnd);
  n.hdr.code = code;
  n.row = s->curRow;
  n.column = s->curCol;
  // Marks a notification without a position. Context-menu notifications can't have this value,
  // since their x is at least 3.
  n.x = -1;
  if (s->notifyWnd) SendMessageW(s->notifyWnd, WM_NOTIFY, n.hdr.idFrom, (LPARAM)&n);
}

// Copies the host's record, so the host need not keep its own. With null, the table consists of
// defaults only.
void InstallCallbacks(SpreadState* s, const _spreadcallbacks* cb) {
  if (cb)
    std::memcpy(&s->cb, cb, sizeof s->cb);
  else
    std::memset(&s->cb, 0, sizeof s->cb);
  _spreadcallbacks& c = s->cb;
  if (!c.GetRowCount) c.GetRowCount = DefGetRowCount;
  if (!c.GetCellText) c.GetCellText = DefGetCellText;
  if (!c.GetCellEditMode) c.GetCellEditMode = DefGetCellEditMode;
  if (!c.SetCellText) c.SetCellText = DefSetCellText;
  if (!c.GetRowInfo) c.GetRowInfo = DefGetRowInfo;
  if (!c.QueryCommand) c.QueryCommand = DefQueryCommand;
  if (!c.DoCommand) c.DoCommand = DefDoCommand;
  if (!c.GetRowHeaderText) c.GetRowHeaderText = DefGetRowHeaderText;
  if (!c.FilterKey) c.FilterKey = DefFilterKey;
  if (!c.GetColumnDependency) c.GetColumnDependency = DefGetColumnDependency;
  if (!c.GetColumnAutoWidth) c.GetColumnAutoWidth = DefGetColumnAutoWidth;
  // Set after the copy, because these fields belong to the grid and must replace whatever the
  // host's record held.
  c.grid = s->hwnd;
  c.workBuffer = s->work;
  c.cell.text = s->work;
  c.cell.capacity = kWorkChars;
}

bool AppendRow(const SpreadState* s) { return (s->flags & kAppendRow) != 0; }

// With the append row, 5 rows give 5, the index of the blank row after them; without it they give
// 4. An empty grid without an append row also gives 0, so the result doesn't prove that the row
// exists.
DWORD LastRow(const SpreadState* s) {
  if (AppendRow(s)) return s->rowCount;
  return s->rowCount ? s->rowCount - 1 : 0;
}

// Gives 0 for a grid without columns too, so callers must check colCount before they index with
// it.
DWORD LastColumn(const SpreadState* s) { return s->colCount ? s->colCount - 1 : 0; }

WORD ColumnFlags(const SpreadState* s, DWORD column) {
  return column < s->colCount && s->columns ? s->columns[column].flags : 0;
}

// ---- metrics and layout -------------------------------------------------------------------------------

void ComputeCellArea(SpreadState* s) {
  RECT client;
  GetClientRect(s->hwnd, &client);
  // Not clamped: in a window smaller than its headers, left can exceed right. Only scrollArea is
  // kept from turning inside out.
  s->cellArea = RECT{(LONG)s->rowHeaderWidth, (LONG)s->headerHeight, client.right, client.bottom};
  RECT sa = s->cellArea;
  LONG frozenWidth = 0;
  for (DWORD c = 0; c < s->frozen && c < s->colCount; ++c) frozenWidth += s->columns[c].pixelWidth;
  // With a row header of 48 and two frozen columns of 80, the cell area starts at 48 and the
  // scrolling part at 209.
  sa.left += frozenWidth + 1;
  if (sa.left > sa.right) sa.left = sa.right;
  if (sa.top > sa.bottom) sa.top = sa.bottom;
  s->scrollArea = sa;
}

// Widths of 0 and up are in eighths of the average character width; negative ones are thousandths
// of the space the fixed columns leave. The result says whether some fixed column has a non-zero
// width, not whether a width differs from before. The row header width must already be set.
bool LayoutColumns(SpreadState* s, _spreadcol* columns, DWORD count) {
  if (!columns) return false;
  RECT client;
  GetClientRect(s->hwnd, &client);
  LONG avail = client.right - (LONG)s->rowHeaderWidth;
  if (avail < 0) avail = 0;
  const LONG total = avail;
  bool changed = false;
  for (DWORD c = 0; c < count; ++c) {
    columns[c].pixelWidth = 0;
    if (columns[c].width >= 0) {
      // A width of 80 with an average character of 7 pixels gives 70. Create leaves averageWidth
      // at 0, so these columns have no width until the font has been measured.
      columns[c].pixelWidth = (SHORT)MulDiv(columns[c].width, s->averageWidth, 8);
      avail -= columns[c].pixelWidth;
      if (columns[c].pixelWidth) changed = true;
    }
  }
  if (avail == 0 || count == 0) return changed;
  INT stretch = -1;
  // With several flagged columns the last one wins.
  for (DWORD c = 0; c < count; ++c)
    if (columns[c].flags & QKSPC_STRETCH) stretch = (INT)c;
  if (avail < 0) {
    if (s->exFlags & QKSPX_ANCHOREND) return changed;
    // When the columns overflow, the style overrides a flagged column; when they fit, a flagged
    // column has priority and the style is only the fallback.
    if (s->style & QKSPS_STRETCHLAST) stretch = (INT)count - 1;
    if (stretch < 0) return changed;
    // The space the last screenful of columns leaves goes to the stretch column.
    LONG rest = total;
    // With 300 pixels and columns of 200, 100 and 150, counting from the end leaves 150, then 50;
    // the 200 no longer fits, so the stretch column grows by 50.
    for (INT c = (INT)count - 1; c >= 0; --c) {
      if (rest - columns[c].pixelWidth < 0) break;
      rest -= columns[c].pixelWidth;
    }
    if (rest >= 1) columns[stretch].pixelWidth = (SHORT)(columns[stretch].pixelWidth + rest);
    return changed;
  }
  // Kept apart from avail, which shrinks in the loop, so that each share is taken from the same
  // base: with 400 free, -500 gives 200 wherever the column stands.
  const LONG free = avail;
  for (DWORD c = 0; c < count; ++c)
    if (columns[c].width < 0) {
      columns[c].pixelWidth = (SHORT)MulDiv(columns[c].width, free, -1000);
      avail -= columns[c].pixelWidth;
    }
  if (stretch < 0 && (s->style & QKSPS_STRETCHLAST)) stretch = (INT)count - 1;
  // Pixels lost to rounding end up here as well.
  if (avail > 0 && stretch >= 0) columns[stretch].pixelWidth = (SHORT)(columns[stretch].pixelWidth + avail);
  return changed;
}

bool RebuildLayout(SpreadState* s) {
  DWORD lines = 1;
  for (DWORD c = 0; c < s->colCount; ++c) {
    DWORD n = 1;
    for (LPCWSTR t = s->titles + s->columns[c].titleOffset; *t; ++t)
      if (*t == u'\n') ++n;
    if (n > lines) lines = n;
  }
  // The header grows with the title that has the most lines, up to three.
  if (lines > 3) lines = 3;
  const bool ui = (s->exFlags & QKSPX_UICOLORS) != 0;
  s->textColour = ui ? QkGetUIColor(COLOR_WINDOWTEXT) : GetSysColor(COLOR_WINDOWTEXT);
  s->background = ui ? QkGetUIColor(COLOR_WINDOW) : GetSysColor(COLOR_WINDOW);
  HDC dc = GetDC(s->hwnd);
  // Leaves layoutStale as it was, so the layout still counts as due.
  if (!dc) return false;
  HGDIOBJ old = SelectObject(dc, s->font ? (HGDIOBJ)s->font : (HGDIOBJ)QkGetUIFont(100));
  INT digits = s->digits;
  if (digits == -1) {
    const DWORD count = (s->flags & kDigitsByCount) ? s->rowCount : s->rowNumberLimit;
    digits = 1;
    // Adds a digit for each power of ten that count reaches: 250 gives 3 digits, 10000 gives 5.
    // The 64-bit counter keeps the last multiplication from overflowing.
    for (ULONGLONG t = 10; t <= 1000000000ull; t *= 10)
      if (t <= count) ++digits;
  }
  DWORD imageWidth = 0;
  if (s->editState != kNoOwner) {
    const _spreadcell* h = s->cb.GetRowHeaderText(&s->cb, 0, QKSP_ALL, 1);
    BITMAP bm;
    // GetObjectW returns the full structure size only for a real bitmap; otherwise no room is
    // added for an image.
    if (h && h->image && GetObjectW(h->image, sizeof bm, &bm) == sizeof bm && bm.bmWidth > 0) {
      imageWidth = (DWORD)bm.bmWidth + 4;
      if (h->imageCount) imageWidth += 2 * ((DWORD)bm.bmWidth / h->imageCount);
    }
  }
  SIZE digit = {0, 0};
  GetTextExtentPoint32W(dc, u"0", 1, &digit);
  TEXTMETRICW tm = {};
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(s->hwnd, dc);
  s->digitSize = digit;
  s->averageWidth = tm.tmAveCharWidth;
  // A digit setting of 0 removes the row header altogether, including its extra width.
  if (digits == 0) {
    s->rowHeaderWidth = 0;
  } else {
    const LONG w = digit.cx * digits + 8 + (LONG)s->extraRowHeaderWidth + (LONG)imageWidth;
    s->rowHeaderWidth = (DWORD)(w > digit.cx ? w : digit.cx);
  }
  // Two title lines with a digit height of 16 give 36, and rows are then 19 high plus the extra
  // height.
  s->headerHeight = (s->flags & kNoHeader) ? 0 : lines * (DWORD)digit.cy + 4;
  s->rowHeight = (INT)s->extraRowHeight + digit.cy + 3;
  if (!PaintResources(s)) return false;
  s->rowHeaderCell = RECT{0, 0, (LONG)s->rowHeaderWidth + 1, s->rowHeight + 1};
  s->layoutStale = 0;
  // The order matters: column widths need the new average character and row header widths, the
  // areas need the widths of the frozen columns, and the scroll bars come last.
  LayoutColumns(s, s->columns, s->colCount);
  ComputeCellArea(s);
  UpdateScrollBars(s);
  return true;
}

// False means the row is scrolled off, and leaves the outputs untouched. The row count is not
// checked, so a row past the end that would fall inside the window gets a span as well.
bool RowSpan(const SpreadState* s, DWORD row, LONG* top, LONG* bottom) {
  if (row == QKSP_ALL) {
    *top = s->cellArea.top;
    *bottom = s->cellArea.bottom;
    return true;
  }
  if (row >= QKSP_NOINDEX || row < s->vs.pos) return false;
  // Computed in 64 bits: 200 million rows of 18 pixels would overflow a LONG.
  const LONGLONG y = (LONGLONG)s->headerHeight + (LONGLONG)(row - s->vs.pos) * s->rowHeight;
  if (y >= s->cellArea.bottom) return false;
  *top = (LONG)y;
  *bottom = (LONG)(y + s->rowHeight);
  return true;
}

// A column equal to colCount stands for the empty strip after the last column, which reaches to
// the right edge of the cell area.
bool ColumnSpan(const SpreadState* s, DWORD column, LONG* left, LONG* right) {
  if (column == QKSP_ALL) {
    *left = s->cellArea.left;
    *right = s->cellArea.right;
    return true;
  }
  if (column >= QKSP_NOINDEX || column > s->colCount) return false;
  if (column >= s->frozen && column < s->hs.pos) return false;
  // Frozen columns come first, then the columns from the scroll position on. With a header of 48,
  // one frozen column, scroll position 3 and widths of 80, column 4 starts at 48 + 80 + 80 = 208.
  LONG x = (LONG)s->rowHeaderWidth;
  for (DWORD c = 0; c < s->frozen && c < column; ++c) x += s->columns[c].pixelWidth;
  if (column >= s->frozen)
    for (DWORD c = s->hs.pos > s->frozen ? s->hs.pos : s->frozen; c < column; ++c) x += s->columns[c].pixelWidth;
  // The strip after the last column is exempt, so it succeeds with an empty span when it lies
  // beyond the edge.
  if (x >= s->cellArea.right && column != s->colCount) return false;
  *left = x;
  *right = x + (column < s->colCount ? s->columns[column].pixelWidth : 0);
  if (column == s->colCount) *right = s->cellArea.right > x ? s->cellArea.right : x;
  return true;
}

// Gives colCount for a point right of the last column. Columns of zero width can't be hit.
DWORD ColumnAt(const SpreadState* s, LONG x) {
  if (x < (LONG)s->rowHeaderWidth) return QKSP_ALL;
  for (DWORD c = 0; c < s->colCount; ++c) {
    LONG l, r;
    if (ColumnSpan(s, c, &l, &r) && x >= l && x < r) return c;
  }
  return s->colCount;
}

// Not limited to existing rows, so callers must compare the result with LastRow. With a header of
// 36, rows of 18 and scroll position 10, y = 75 gives row 12.
DWORD RowAt(const SpreadState* s, LONG y) {
  if (y < (LONG)s->headerHeight) return QKSP_ALL;
  const LONG rh = s->rowHeight > 0 ? s->rowHeight : 1;
  return (DWORD)((y - (LONG)s->headerHeight) / rh) + s->vs.pos;
}

// On failure rc may already hold the row's top and bottom, so it must not be used then.
bool CellRect(const SpreadState* s, DWORD row, DWORD column, RECT* rc) {
  return RowSpan(s, row, &rc->top, &rc->bottom) && ColumnSpan(s, column, &rc->left, &rc->right);
}

// ---- the window procedure -----------------------------------------------------------------------------

LRESULT CALLBACK SpreadProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Handled ahead of the state lookup, since this message is what creates the state.
  if (msg == WM_CREATE) return Create(hwnd, reinterpret_cast<const CREATESTRUCTW*>(lp));
  SpreadState* s = State(hwnd);
  if (!s) return DefWindowProcW(hwnd, msg, wp, lp);
  if (msg >= WM_USER && msg <= WM_USER + 1000) return PrivateMessage(s, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY: DestroyState(hwnd, s); return 0;
    case WM_SIZE: {
      // A minimized or empty window keeps its layout and any edit in progress.
      if (lp == 0 || wp == SIZE_MINIMIZED) return 0;
      ComputeCellArea(s);
      CommitEdit(s);
      if (LayoutColumns(s, s->columns, s->colCount)) InvalidateRect(hwnd, nullptr, TRUE);
      // Repeated because the scrolling part depends on the frozen columns' widths, which
      // LayoutColumns has just set.
      ComputeCellArea(s);
      UpdateScrollBars(s);
      s->layoutStale = 1;
      return 0;
    }
    case WM_SETFOCUS:
      if (s->style & QKSPS_EDITOR) {
        if (s->editor && IsWindowVisible(s->editor)) SetFocus(s->editor);
        // wp is the window that lost the focus. Coming from the editor, the focus never left the
        // grid as the host sees it, so no notification is sent; WM_KILLFOCUS applies the same rule
        // in the other direction.
        if ((HWND)wp == s->editor && s->editor) return 0;
      }
      Notify(s, QKSPN_SETFOCUS);
      s->flags |= kFocus;
      InvalidateSelection(s);
      return 0;
    case WM_KILLFOCUS:
      if (s->editor && (HWND)wp == s->editor) return 0;
      InvalidateSelection(s);
      Notify(s, QKSPN_KILLFOCUS);
      s->flags &= ~kFocus;
      return 0;
    case WM_ENABLE:
      InvalidateRect(hwnd, nullptr, TRUE);
      UpdateWindow(hwnd);
      return 0;
    case WM_SETTEXT:
      if (!lp) return 0;
      break;
    case WM_SYSCOLORCHANGE:
      s->layoutStale = 1;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_SHOWWINDOW:
      if (wp) SetCurrentCell(s, s->curRow, s->curCol, false);
      break;
    case WM_CANCELMODE: {
      LRESULT r;
      // If no cell control takes it, the current mouse handler gets an Escape to end its
      // operation. The default processing that follows releases the mouse capture.
      if (!CellControlMouse(s, msg, wp, lp, &r)) s->mouseHandler(hwnd, WM_KEYDOWN, VK_ESCAPE, 0);
      break;
    }
    case WM_NCHITTEST: return HitTest(s, lp);
    case WM_NCPAINT: {
      const LRESULT r = DefWindowProcW(hwnd, msg, wp, lp);
      // Drawn after the default frame, which would otherwise paint over it.
      PaintBorder(s, (HRGN)wp);
      return r;
    }
    case WM_THEMECHANGED:
      XPTheme_Handle_WM_THEMECHANGED(XPTheme_GetDefault(), hwnd);
      s->layoutStale = 1;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_TIMER: {
      LRESULT r;
      if (!CellControlMouse(s, msg, wp, lp, &r)) OnTimer(s, wp);
      return 0;
    }
    case WM_SETCURSOR:
      if ((HWND)wp == hwnd && LOWORD(lp) == HTCLIENT) {
        SetCursor(ZoneCursor(s));
        return TRUE;
      }
      break;
    case WM_MOUSEACTIVATE:
      // Without the extended style, a click that activates the window is swallowed, so it can't
      // also change the selection.
      if ((s->exFlags & QKSPX_CLICKACTIVATE) || (HWND)wp == GetActiveWindow()) break;
      return MA_ACTIVATEANDEAT;
    case WM_SETFONT:
      s->font = wp ? (HFONT)wp : QkGetUIFont(100);
      if (s->editor) SendMessageW(s->editor, WM_SETFONT, (WPARAM)s->font, 0);
      s->layoutStale = 1;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT: return (LRESULT)s->font;
    case WM_NCCALCSIZE: {
      const LRESULT r = DefWindowProcW(hwnd, msg, wp, lp);
      // Widens the client area by one pixel to the left. The cast suits both forms of the message,
      // because NCCALCSIZE_PARAMS also begins with the proposed rectangle.
      if ((s->flags & kBorder) && lp) reinterpret_cast<RECT*>(lp)->left -= 1;
      return r;
    }
    case WM_GETDLGCODE: return DialogCode(s, wp);
    case WM_KEYDOWN: OnKeyDown(s, (UINT)wp, lp); return 0;
    case WM_KEYUP: return 0;
    case WM_CHAR:
      // Codes below 32, such as Enter and Tab, are dropped here and don't reach the editor as
      // characters.
      if (s->editState == kEditing && s->editor && wp >= 32) SendMessageW(s->editor, WM_CHAR, wp, lp);
      return 0;
    case WM_COMMAND: OnEditorCommand(s, wp, lp); return 0;
    case WM_HSCROLL:
    case WM_VSCROLL: return OnScroll(s, msg, wp);
    case WM_MOUSEWHEEL:
      // An automatic scroll under way ends first; then one wheel step whatever the delta's size.
      if (QkWheel_AutoScrollInProgress(&s->autoScroll)) QkWheel_AutoScrollTerminate(&s->autoScroll);
      QkWheel_ScrollWindow(hwnd, QKWHEEL_DEFAULT, GET_WHEEL_DELTA_WPARAM(wp) < 0 ? 2 : 1, QKWHEEL_DEFAULT);
      return 105;
    case WM_MBUTTONDOWN: {
      // A running scroll has to end before its record is cleared and filled anew below.
      if (QkWheel_AutoScrollInProgress(&s->autoScroll)) QkWheel_AutoScrollTerminate(&s->autoScroll);
      tQKAUTOSCROLL& as = s->autoScroll;
      as = tQKAUTOSCROLL{};
      as.hwndTarget = hwnd;
      as.hInstance = (HINSTANCE)GetWindowLongPtrW(hwnd, GWLP_HINSTANCE);
      if (!as.hInstance) as.hInstance = GetModuleHandleW(nullptr);
      // The casts to SHORT keep negative coordinates negative.
      as.ptOrigin = {(SHORT)LOWORD(lp), (SHORT)HIWORD(lp)};
      as.fHorz = TRUE;
      as.fVert = TRUE;
      as.fInteractive = TRUE;
      as.nOriginHalf = QKWHEEL_DEFAULT;
      as.nTimerMs = QKWHEEL_DEFAULT;
      as.nPixelsPerLine = QKWHEEL_DEFAULT;
      as.nHorzTicks = QKWHEEL_DEFAULT;
      QkWheel_AutoScrollInit(&as);
      return 0;
    }
    case WM_MBUTTONUP:
      QkWheel_AutoScrollTerminate(&s->autoScroll);
      return 0;
    case WM_ENTERIDLE: {
      HWND parent = GetParent(hwnd);
      return parent ? SendMessageW(parent, msg, wp, lp) : 0;
    }
    case WM_DROPFILES: {
      HWND parent = GetParent(hwnd);
      // The drop handle in wp passes to the parent, which then has to release it with DragFinish.
      if (parent) PostMessageW(parent, msg, wp, lp);
      return 0;
    }
    case WM_CUT:
    case WM_COPY:
    case WM_PASTE:
    case WM_CLEAR:
    case WM_UNDO:
    case WM_DESTROYCLIPBOARD:
    case QKSPC_REDO:
    case QKSPC_SELECTALL: return EditCommand(s, msg);
    case WM_CONTEXTMENU: NotifyContextMenu(s); return 0;
    case WM_ERASEBKGND: return EraseBackground(s, (HDC)wp);
    case WM_PAINT:
    case WM_PRINTCLIENT: return Paint(s, msg, wp);
    default:
      if (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST && msg != WM_MBUTTONDOWN && msg != WM_MBUTTONUP) {
        LRESULT r;
        if (!CellControlMouse(s, msg, wp, lp, &r)) r = s->mouseHandler(hwnd, msg, wp, lp);
        // The handler may have destroyed the window and freed s, so the state is touched only if
        // the window still exists and still holds this record.
        if (IsWindow(hwnd) && State(hwnd) == s) UpdateTooltip(s);
        return r;
      }
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace qk::spread

QK_API BOOL SpreadInitialize(HINSTANCE instance, LPCWSTR className) {
  using qk::spread::g_cursors;  // arrow, border, one and several columns, rows, no drop (UI), no drop
  if (!className) className = QKSPREAD_CLASS;
  // The first slot tells whether the set has been loaded, so later calls skip it.
  if (!g_cursors[0]) {
    g_cursors[0] = QkLoadCursor(nullptr, MAKEINTRESOURCEW(32512));
    g_cursors[1] = QkGetUICursor(9);
    g_cursors[2] = QkGetUICursor(18);
    g_cursors[3] = QkGetUICursor(19);
    g_cursors[4] = QkGetUICursor(20);
    g_cursors[5] = QkGetUICursor(21);
    g_cursors[6] = QkGetUICursor(26);
    g_cursors[7] = QkLoadCursor(nullptr, IDC_NO);
  }
  WNDCLASSW wc;
  // The cell editor is the system edit class with its window procedure replaced; the original is
  // saved first. It is registered before the grid, which may create an editor as soon as it is
  // created itself.
  if (!GetClassInfoW(instance, QKSPREADEDIT_CLASS, &wc)) {
    if (!GetClassInfoW(nullptr, u"EDIT", &wc)) return 0;
    qk::spread::g_editClassProc = wc.lpfnWndProc;
    // Lets CreateEditor find the class although it passes the creating window's module, which may
    // differ from this instance.
    wc.style |= CS_GLOBALCLASS;
    wc.hInstance = instance;
    wc.lpfnWndProc = qk::spread::EditorProc;
    wc.lpszClassName = QKSPREADEDIT_CLASS;
    if (!RegisterClassW(&wc)) return 0;
  }
  // Initializing again under the same name counts as success.
  if (GetClassInfoW(instance, className, &wc)) return 1;
  wc = WNDCLASSW{};
  wc.style = CS_DBLCLKS | CS_GLOBALCLASS;
  wc.lpfnWndProc = qk::spread::SpreadProc;
  wc.hInstance = instance;
  wc.hCursor = g_cursors[0];
  wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
  wc.lpszClassName = className;
  return RegisterClassW(&wc);
}

// Removes the grid class only; the editor class stays registered. It fails while a window of the
// class still exists.
QK_API BOOL SpreadTerminate(HINSTANCE instance, LPCWSTR className) {
  return UnregisterClassW(className ? className : QKSPREAD_CLASS, instance);
}
