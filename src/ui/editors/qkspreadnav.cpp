// Where the user is in the grid: the current cell and the selection ranges, how keys move them,
// scrolling that keeps them in view, repainting what the owner reports as changed, and the
// in-place editor that edits the current cell.
#include <cstring>

#include "ui/editors/qkspread_internal.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace qk::spread {

// Works on one shared SpreadState as keys, scroll bars and the edit window change it. OnKeyDown
// turns a key into a target cell, SetCurrentCell stores a pending edit, closes the editor and
// replaces the ranges, and EnsureCellVisible hands over to ScrollTo, which recomputes vs and hs
// and moves the pixels. ShowEditor lays a child window over the current cell, and EditorProc sends
// navigation keys back to the grid. Text goes out through the owner's callback, whose answer tells
// RefreshAfterChange what to repaint. Old areas are invalidated before the state describing them
// is overwritten. EditorProc forwards through g_editClassProc, so it must be set before an editor
// receives messages.
WNDPROC g_editClassProc = nullptr;

namespace {

// Caps the vertical distance given to ScrollWindowEx. A jump taller than the scroll area uncovers
// the whole area, so the exact distance no longer matters then.
constexpr LONG kMaxScrollPixels = 8192;

bool Real(DWORD index) { return index < QKSP_NOINDEX; }
bool KeyDown(int vk) { return (GetKeyState(vk) & 0x8000) != 0; }

// One corner with both sides QKSP_ALL is enough, whatever the other corner holds, so InRange has
// to ask this before it compares sides.
bool CoversEverything(const _spreadrange& r) {
  return (r.row1 == QKSP_ALL && r.col1 == QKSP_ALL) || (r.row2 == QKSP_ALL && r.col2 == QKSP_ALL);
}

// Rule 1 of normalising a cell: a real row with the whole-row column and the whole-column row with
// a real column become a cell unless the grid selects whole rows or columns.
void NormaliseSides(const SpreadState* s, DWORD& row, DWORD& column) {
  // With the current column at QKSP_ALL and column 4 first in view, row 7 becomes cell (7, 4). The
  // replacement is the first scrolled column, so the result depends on the scroll position.
  if (Real(row) && column == QKSP_ALL && !(s->style & QKSPS_ROWSELECT)) column = s->hs.pos;
  if (row == QKSP_ALL && Real(column) && !(s->style & QKSPS_COLSELECT)) row = s->vs.pos;
}

void InvalidateCellFrame(SpreadState* s, DWORD row, DWORD column) {
  LONG top, bottom, left, right;
  if (row == QKSP_ALL) {
    top = s->cellArea.top;
    bottom = s->cellArea.bottom;
  } else if (!RowSpan(s, row, &top, &bottom)) {
    return;
  }
  if (!ColumnSpan(s, column, &left, &right)) return;
  // The frame below adds 2 to the bottom, so subtracting 2 here makes a whole-column frame end
  // exactly at the cell area's edge.
  if (row == QKSP_ALL) bottom = s->cellArea.bottom - 2;
  const RECT frame = {left - 1, top - 1, right + 2, bottom + 2};
  InvalidateRect(s->hwnd, &frame, FALSE);
  // Reaches from the window's corner to the cell, so the column header above and the row header
  // beside it are repainted along with the frame.
  const RECT origin = {0, 0, right + 2, bottom + 2};
  InvalidateRect(s->hwnd, &origin, FALSE);
}

// The bounding box of two cells, each widened by one pixel, with the matching stretches of the
// header row and the row headers.
void InvalidateBox(SpreadState* s, DWORD r1, DWORD c1, DWORD r2, DWORD c2) {
  LONG t1, b1, t2, b2, l1, rt1, l2, rt2;
  const bool rows1 = RowSpan(s, r1, &t1, &b1), rows2 = RowSpan(s, r2, &t2, &b2);
  const bool cols1 = ColumnSpan(s, c1, &l1, &rt1), cols2 = ColumnSpan(s, c2, &l2, &rt2);
  // An invisible side counts as the cell area's nearest edge.
  if (!rows1) t1 = b1 = (r1 < s->vs.pos ? s->cellArea.top : s->cellArea.bottom);
  if (!rows2) t2 = b2 = (r2 < s->vs.pos ? s->cellArea.top : s->cellArea.bottom);
  if (!cols1) l1 = rt1 = (c1 < s->hs.pos ? s->scrollArea.left : s->cellArea.right);
  if (!cols2) l2 = rt2 = (c2 < s->hs.pos ? s->scrollArea.left : s->cellArea.right);
  // Taking the extremes of both cells lets the corners come in either order, as in a range dragged
  // upwards where row2 is less than row1.
  const LONG top = (t1 < t2 ? t1 : t2) - 1, bottom = (b1 > b2 ? b1 : b2) + 1;
  const LONG left = (l1 < l2 ? l1 : l2) - 1, right = (rt1 > rt2 ? rt1 : rt2) + 1;
  if (top >= bottom || left >= right) return;
  const RECT box = {left, top, right, bottom};
  InvalidateRect(s->hwnd, &box, FALSE);
  const RECT header = {left, 0, right, (LONG)s->headerHeight + 1};
  InvalidateRect(s->hwnd, &header, FALSE);
  const RECT rowHeaders = {0, top, (LONG)s->rowHeaderWidth + 1, bottom};
  InvalidateRect(s->hwnd, &rowHeaders, FALSE);
}

void HideEditorWindow(SpreadState* s) {
  if (!s->editor) return;
  // An editor that scrolling hid may still hold the focus.
  if (GetFocus() == s->editor) SetFocus(s->hwnd);
  // Giving back the focus comes before this test, because ScrollTo hides the window without moving
  // the focus. An editor that is already hidden causes no repaint and no second
  // QKSPN_EDITORHIDDEN.
  if (!IsWindowVisible(s->editor)) return;
  ShowWindow(s->editor, SW_HIDE);
  InvalidateRect(s->hwnd, &s->editorRect, TRUE);
  Notify(s, QKSPN_EDITORHIDDEN);
}

// Whether the current cell can be edited: 0 not, 1 single-line, 3 multi-line.
UINT CellEditMode(SpreadState* s) {
  if (!s->editor) return 0;
  const DWORD row = s->curRow, col = s->curCol;
  // A current column of QKSP_ALL fails here, so a grid that selects whole rows has no editable
  // cell. A row of QKSP_ALL passes, which lets ShowEditor edit a whole-column selection through
  // row 0.
  if (!((row < s->rowCount || row == QKSP_ALL) && col < s->colCount)) return 0;
  const WORD flags = ColumnFlags(s, col);
  if ((flags & QKSPC_EDITBYCALLBACK) || (s->style & QKSPS_EDITALL)) {
    const UINT m = s->cb.GetCellEditMode(&s->cb, row, col, 0);
    // Answers other than 1 and 3 count as not editable, since ShowEditor knows just these two
    // kinds of window.
    return m == 1 || m == 3 ? m : 0;
  }
  return (flags & QKSPC_EDITABLE) ? 1 : 0;
}

// Fits a multi-line editor around its text.
void FitEditor(SpreadState* s) {
  if (!s->editor || !(GetWindowLongW(s->editor, GWL_STYLE) & ES_MULTILINE)) return;
  WCHAR* text = static_cast<WCHAR*>(GlobalAlloc(GPTR, 4097 * sizeof(WCHAR)));
  if (!text) return;
  // The size passed includes the terminator, so at most 4096 characters are measured.
  const int n = GetWindowTextW(s->editor, text, 4097);
  RECT r = s->editorRect;
  RECT m = {r.left, r.top, r.left, r.top};
  HDC dc = GetDC(s->hwnd);
  if (dc) {
    HGDIOBJ old = SelectObject(dc, s->font ? (HGDIOBJ)s->font : (HGDIOBJ)QkGetUIFont(100));
    // DT_CALCRECT draws nothing and only grows m from the editor's top left corner. Without word
    // wrapping the width is that of the longest line. If no device context was available, m stays
    // empty and the minimum size below applies.
    DrawTextW(dc, text, n > 4096 ? 4096 : n, &m, DT_CALCRECT | DT_NOPREFIX);
    SelectObject(dc, old);
    ReleaseDC(s->hwnd, dc);
  }
  GlobalFree(text);
  LONG width = s->curCol < s->colCount ? s->columns[s->curCol].pixelWidth : 0;
  // The box is at least as wide as its column and at least 100 pixels. A 60 pixel column gives a
  // minimum of 101 with the extra border pixel.
  if (width < 100) width = 100;
  RECT fit = r;
  fit.right = m.right + 20;
  if (fit.right < r.left + 1 + width) fit.right = r.left + 1 + width;
  // With a row height of 20, one line of 16 pixels keeps the box 21 high, while two lines of 32
  // make it 42. Deleting text shrinks the box again.
  fit.bottom = (m.bottom - m.top >= s->rowHeight + 1) ? m.bottom + 10 : r.top + 1 + s->rowHeight;
  if (!EqualRect(&fit, &r)) {
    // editorRect must follow the window, because HideEditorWindow invalidates this rectangle to
    // repaint the cells underneath.
    s->editorRect = fit;
    SetWindowPos(s->editor, nullptr, fit.left, fit.top, fit.right - fit.left, fit.bottom - fit.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

// Stores the editor's text in the cell it was loaded from.
void StoreEditorText(SpreadState* s) {
  WCHAR text[1024];
  GetWindowTextW(s->editor, text, 1024);
  // editRow and editCol were recorded when the text was loaded. They can differ from the current
  // cell, as when a whole column is edited through row 0. The result serves as the QKSPR_ flags
  // for the repaint, and zero means neither repaint nor QKSPN_CELLCOMMITTED.
  const UINT result = s->cb.SetCellText(&s->cb, s->editRow, s->editCol, 3, text);
  // Cleared before the refresh and the notification, so that a handler that calls back into
  // CommitEdit does not store the same text twice.
  s->editorChanged = 0;
  RefreshAfterChange(s, s->editRow, s->editCol, result);
  if (result) Notify(s, QKSPN_CELLCOMMITTED);
}

}  // namespace

// ---- ranges ---------------------------------------------------------------------------------------------

_spreadrange* Ranges(SpreadState* s) { return reinterpret_cast<_spreadrange*>(s->ranges->items); }
// Copes with a missing list, which Ranges does not, so check the count before indexing Ranges.
INT RangeCount(const SpreadState* s) { return s->ranges ? s->ranges->itemCount : 0; }

bool InRange(const _spreadrange& r, DWORD row, DWORD column) {
  if (CoversEverything(r)) return true;
  // QKSP_ALL sorts above real indexes and therefore ends up in the maximum. Rows 5 and 3 with both
  // columns QKSP_ALL give rmin 3, rmax 5 and cmax QKSP_ALL, so row 4 matches in whatever column.
  const DWORD rmin = Min(r.row1, r.row2), rmax = r.row1 > r.row2 ? r.row1 : r.row2;
  const DWORD cmin = Min(r.col1, r.col2), cmax = r.col1 > r.col2 ? r.col1 : r.col2;
  if (cmax == QKSP_ALL) return rmin <= row && row <= rmax;
  if (rmax == QKSP_ALL) return cmin <= column && column <= cmax;
  return rmin <= row && row <= rmax && cmin <= column && column <= cmax;
}

// Returns the first match in list order, or null when the current cell lies outside the ranges.
// The pointer leads into the list itself, so copy the range before clearing the list.
_spreadrange* CurrentRange(SpreadState* s) {
  for (INT i = 0; i < RangeCount(s); ++i)
    if (InRange(Ranges(s)[i], s->curRow, s->curCol)) return &Ranges(s)[i];
  return nullptr;
}

// Adds at the end and leaves s->active alone; the caller must point it at the new range where that
// is wanted.
bool AppendRange(SpreadState* s, const _spreadrange& r) { return SUCCEEDED(QkList_InsertList(s->ranges, -1, &r, 1)); }

// active is an index into this list and has to be reset with it. Call InvalidateSelection first,
// since the areas to repaint can't be worked out once the ranges are gone.
void ClearRanges(SpreadState* s) {
  if (RangeCount(s)) QkList_DeleteList(s->ranges, 0, RangeCount(s), FALSE);
  s->active = -1;
}

void InvalidateSelection(SpreadState* s) {
  for (INT i = 0; i < RangeCount(s); ++i) {
    const _spreadrange r = Ranges(s)[i];
    InvalidateBox(s, r.row1, r.col1, r.row2, r.col2);
  }
  // The current cell can lie outside the ranges, for instance after a Ctrl move in a multi-range
  // grid, so its frame is invalidated separately.
  InvalidateCellFrame(s, s->curRow, s->curCol);
}

// ---- current cell and selection ------------------------------------------------------------------------

void SetCurrentCell(SpreadState* s, DWORD row, DWORD column, bool newSelection) {
  // Typed text must be stored before ShowEditor(s, 0), which discards it. In the suspended states
  // the edit is left untouched.
  if (s->editState < kSuspended) {
    if (s->editState == kEditing && s->editorChanged && s->editor) StoreEditorText(s);
    ShowEditor(s, 0);
  }
  NormaliseSides(s, row, column);
  if (row == QKSP_ALL && column == QKSP_ALL && !(s->exFlags & QKSPX_DRAGSELECTION)) {
    bool convert = true;
    // A grid with extended selection may take QKSP_ALL on both sides as the current cell, but not
    // while a range already covers everything. Asking for everything a second time thus falls back
    // to the first cell in view.
    if (ExtendStyle(s)) {
      convert = false;
      for (INT i = 0; i < RangeCount(s); ++i)
        if (CoversEverything(Ranges(s)[i])) convert = true;
    }
    if (convert) {
      row = s->vs.pos;
      column = s->hs.pos;
    }
  }
  // The masked bits must equal the style exactly; with a further bit of the mask set, the side is
  // not replaced.
  if ((s->style & 0x00F0) == QKSPS_ROWSELECT) column = QKSP_ALL;
  if ((s->style & 0x00F0) == QKSPS_COLSELECT) row = QKSP_ALL;
  bool replaced = false;
  if (newSelection) {
    const _spreadrange one = {row, column, row, column};
    // Selecting the same single cell again skips the repaint and QKSPN_SELCHANGED. A different
    // selection is invalidated first, then replaced. If the append fails, the list stays empty,
    // active is -1 and the current cell does not move.
    if (!(RangeCount(s) == 1 && std::memcmp(&Ranges(s)[0], &one, sizeof one) == 0)) {
      InvalidateSelection(s);
      ClearRanges(s);
      if (!AppendRange(s, one)) return;
      replaced = true;
    }
    s->active = 0;
    s->anchorRow = row;
    s->anchorCol = column;
  }
  if (row == s->curRow && column == s->curCol) {
    if (replaced) Notify(s, QKSPN_SELCHANGED);
    return;
  }
  // The old frame is invalidated while curRow and curCol still name it. The notifications come
  // after the new cell is stored, so handlers read the new position.
  InvalidateCellFrame(s, s->curRow, s->curCol);
  s->curRow = row;
  s->curCol = column;
  if (newSelection && s->active >= 0) {
    Ranges(s)[s->active].row2 = row;
    Ranges(s)[s->active].col2 = column;
  }
  InvalidateCellFrame(s, row, column);
  Notify(s, QKSPN_CURCELLCHANGED);
  if (replaced) Notify(s, QKSPN_SELCHANGED);
}

void ExtendSelectionToCell(SpreadState* s, DWORD row, DWORD column) {
  // With no active range, a one-cell range at the anchor is started, so extending works from the
  // last cell that began a selection.
  if (s->active < 0 || s->active >= RangeCount(s)) {
    if (!AppendRange(s, _spreadrange{s->anchorRow, s->anchorCol, s->anchorRow, s->anchorCol})) return;
    s->active = RangeCount(s) - 1;
  }
  _spreadrange r = Ranges(s)[s->active];
  // A direction the grid may not extend in is pinned to the range's first corner. With
  // QKSPS_EXTENDROWS alone, dragging from (2, 1) to (6, 4) gives rows 2 to 6 of column 1.
  if (!(s->style & QKSPS_EXTENDROWS)) row = r.row1;
  if (!(s->style & QKSPS_EXTENDCOLS) || (s->exFlags & QKSPX_MULTIRANGE)) column = r.col1;
  NormaliseSides(s, row, column);
  if (r.row2 == row && r.col2 == column) return;
  // Both boxes are needed: when rows 2 to 8 shrink to 2 to 5, the old box clears the highlight
  // from rows 6 to 8, and the new box paints growth.
  InvalidateBox(s, r.row1, r.col1, r.row2, r.col2);
  InvalidateBox(s, r.row1, r.col1, row, column);
  r.row2 = row;
  r.col2 = column;
  Ranges(s)[s->active] = r;
  // The range is written back first, because mode 2 may store typed text, which runs the owner's
  // callback and notifications.
  if (r.row1 != r.row2 || r.col1 != r.col2) ShowEditor(s, 2);
  Notify(s, QKSPN_SELCHANGED);
}

void ExtendSelectionToPoint(SpreadState* s, POINT pt) {
  const DWORD row = RowAt(s, pt.y);
  // Points below the last row are ignored, while QKSP_ALL passes, so that a drag can reach a
  // whole-column position.
  if (row != QKSP_ALL && row > LastRow(s)) return;
  ExtendSelectionToCell(s, row, ColumnAt(s, pt.x));
}

// ---- scrolling -------------------------------------------------------------------------------------------

LONG ComputeVertical(SpreadState* s, DWORD top) {
  const LONG rh = s->rowHeight > 0 ? s->rowHeight : 1;
  const LONG height = s->scrollArea.bottom - s->scrollArea.top;
  DWORD page = height > 0 ? (DWORD)(height / rh) : 0;
  // page is one less than the number of full rows, so top + page is the last row fully in view. An
  // area of 200 pixels with rows of 20 gives page 9; with last row 99, max is 90.
  if (page > 0) --page;
  const DWORD oldPage = s->vs.page, oldTop = s->vs.pos;
  const DWORD last = LastRow(s);
  // Keeps the end of the list at the bottom when the window grows. With 100 rows, top 90 and page
  // growing from 9 to 14, top moves back by 5 to 85.
  if ((s->exFlags & QKSPX_ANCHOREND) && page > oldPage && top != 0 && (LONGLONG)page >= (LONGLONG)s->rowCount - top) {
    const DWORD growth = page - oldPage;
    top = top > growth ? top - growth : 0;
  }
  DWORD max;
  if (last <= page) {
    max = 0;
    top = 0;
  } else {
    max = last - page;
  }
  if (last == 1 && page < 1) page = 1;
  if (top > max) top = max;
  // Computed in 64 bits, because the difference is signed while the rows are not, and rows times
  // height can exceed 32 bits.
  LONGLONG dy = ((LONGLONG)oldTop - (LONGLONG)top) * rh;
  if (dy > kMaxScrollPixels) dy = kMaxScrollPixels;
  if (dy < -kMaxScrollPixels) dy = -kMaxScrollPixels;
  s->vs = ScrollRec{0, max, top, page};
  return (LONG)dy;
}

LONG ComputeHorizontal(SpreadState* s, DWORD first) {
  if (first < s->frozen) first = s->frozen;
  const LONG width = s->scrollArea.right - s->scrollArea.left;
  const DWORD last = LastColumn(s);
  DWORD page = 0;
  bool allFit = true;
  LONG used = 0;
  // Columns differ in width, so page is counted backwards from the last one: how many columns fit
  // when scrolled fully right. With width 300 and five unfrozen columns of 100, three fit, page
  // becomes 2 and max is 4 - 2 = 2, showing columns 2 to 4.
  for (DWORD c = s->colCount; c-- > s->frozen;) {
    used += s->columns[c].pixelWidth;
    if (used > width + 1) {
      allFit = false;
      break;
    }
    ++page;
  }
  if (!allFit && page > 0) --page;
  const DWORD oldPage = s->hs.page, oldFirst = s->hs.pos;
  if ((s->exFlags & QKSPX_ANCHOREND) && page > oldPage && first != s->frozen &&
      (LONGLONG)page >= (LONGLONG)s->colCount - first) {
    const DWORD growth = page - oldPage;
    first = first > s->frozen + growth ? first - growth : s->frozen;
  }
  DWORD max;
  if (last <= page) {
    max = s->frozen;
    first = s->frozen;
  } else {
    max = last - page;
    if (max < s->frozen) max = s->frozen;
  }
  if (last == 1 && page < 1) page = 1;
  if (first > max) first = max;
  LONG dx = 0;
  // Adds up the widths of the columns passed over. Moving from column 2 to 4 over widths 80 and 50
  // returns -130, since the contents move left.
  for (DWORD c = Min(oldFirst, first); c < (oldFirst > first ? oldFirst : first) && c < s->colCount; ++c)
    dx += s->columns[c].pixelWidth;
  if (first > oldFirst) dx = -dx;
  s->hs = ScrollRec{s->frozen, max, first, page};
  return dx;
}

namespace {

void HandScrollBars(SpreadState* s) {
  for (int bar : {SB_VERT, SB_HORZ}) {
    const ScrollRec& r = bar == SB_VERT ? s->vs : s->hs;
    SCROLLINFO si = {};
    si.cbSize = sizeof si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
    si.nMin = (int)r.min;
    // Windows lets the thumb reach nMax - nPage + 1. With max 90 and page 9, nMax is 98 and the
    // furthest position is 98 - 9 + 1 = 90, matching ScrollRec.
    si.nMax = (int)(r.max + r.page) - 1;
    si.nPage = r.page;
    si.nPos = (int)r.pos;
    SetScrollInfo(s->hwnd, bar, &si, TRUE);
  }
}

}  // namespace

void ScrollTo(SpreadState* s, DWORD top, DWORD first) {
  // Hides the window directly instead of through HideEditorWindow, so the edit state, the typed
  // text and the focus survive scrolling, and no QKSPN_EDITORHIDDEN is sent.
  if (s->editor && IsWindowVisible(s->editor)) ShowWindow(s->editor, SW_HIDE);
  // QKSP_ALL means leave this direction where it is, which is how OnScroll moves one axis at a
  // time.
  if (top >= QKSP_NOINDEX || (s->flags & kNoVScroll)) top = s->vs.pos;
  if (first >= QKSP_NOINDEX || (s->flags & kNoHScroll)) first = s->hs.pos;
  // Must be read before the two compute calls, which overwrite vs and hs.
  const DWORD oldTop = s->vs.pos, oldFirst = s->hs.pos;
  const LONG dy = ComputeVertical(s, top);
  const LONG dx = ComputeHorizontal(s, first);
  if (dx || dy) {
    RECT uncovered = {};
    // No flags are passed, so ScrollWindowEx does not invalidate what it uncovers. The rectangle
    // is invalidated by hand, one pixel larger to include lines along the seam.
    ScrollWindowEx(s->hwnd, dx, dy, &s->scrollArea, &s->scrollArea, nullptr, &uncovered, 0);
    InflateRect(&uncovered, 1, 1);
    InvalidateRect(s->hwnd, &uncovered, TRUE);
  }
  // The strips that do not move with the scroll area: row headers and frozen columns follow the
  // rows, the header row follows the columns.
  if (s->vs.pos != oldTop) {
    const RECT left = {0, s->cellArea.top, s->scrollArea.left, s->cellArea.bottom};
    InvalidateRect(s->hwnd, &left, TRUE);
  }
  if (s->hs.pos != oldFirst) {
    const RECT header = {s->scrollArea.left, 0, s->cellArea.right, s->cellArea.top};
    InvalidateRect(s->hwnd, &header, TRUE);
  }
  // Also runs when nothing moved, because the page size or maximum may have changed.
  HandScrollBars(s);
}

// Brings ranges and pages up to date after a change in size or counts. The distances are dropped
// and nothing is invalidated, so the caller must repaint if the position may have been clamped.
void UpdateScrollBars(SpreadState* s) {
  ComputeVertical(s, s->vs.pos);
  ComputeHorizontal(s, s->hs.pos);
  HandScrollBars(s);
}

// Moves each direction by the least needed. With page 9 and top 0, row 12 gives top 3 and becomes
// the last full row. ScrollTo runs even when nothing has to move, so a visible editor is hidden by
// this call.
void EnsureCellVisible(SpreadState* s, DWORD row, DWORD column) {
  DWORD top = s->vs.pos, first = s->hs.pos;
  if (Real(row)) {
    row = Min(row, s->vs.max + s->vs.page);
    if (row < top)
      top = row;
    else if (row >= top + s->vs.page)
      top = row - s->vs.page;
  }
  // Frozen columns do not scroll, so they need no adjustment.
  if (Real(column) && column >= s->frozen) {
    column = Min(column, s->hs.max + s->hs.page);
    if (column < first) {
      first = column;
    } else if (column >= first + s->hs.page) {
      if (s->exFlags & QKSPX_FITCOLUMNS) {
        // The smallest first column from which the columns up to the wanted one fit.
        const LONG width = s->scrollArea.right - s->scrollArea.left;
        LONG used = column < s->colCount ? s->columns[column].pixelWidth : 0;
        first = column;
        // page was measured at the right end and may not suit the columns here, so real widths are
        // added leftwards. With width 300 and widths 80, 100 and 150 ending at the wanted column,
        // 150 + 100 fits but another 80 does not, so the 100 pixel column comes first. A column
        // wider than the area is itself first.
        while (first > s->frozen && used + s->columns[first - 1].pixelWidth <= width) {
          --first;
          used += s->columns[first].pixelWidth;
        }
      } else {
        first = column - s->hs.page;
      }
    }
  }
  ScrollTo(s, top, first);
}

LRESULT OnScroll(SpreadState* s, UINT msg, WPARAM wp) {
  ScrollRec& r = msg == WM_VSCROLL ? s->vs : s->hs;
  DWORD pos = r.pos;
  const DWORD page = r.page ? r.page : 1;
  switch (LOWORD(wp)) {
    case SB_LINEUP:
      if (pos > r.min) --pos;
      break;
    case SB_LINEDOWN:
      if (pos < r.max) ++pos;
      break;
    case SB_PAGEUP: pos = pos > page ? pos - page : 0; break;
    case SB_PAGEDOWN: pos = pos + r.page < r.max ? pos + r.page : r.max; break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK:
      pos = HIWORD(wp);
      if (pos < r.min) pos = r.min;
      if (pos > r.max) pos = r.max;
      break;
    default: break;
  }
  if (msg == WM_VSCROLL && pos < r.min) pos = r.min;
  // Page-up stops at 0, so the result is raised to the first scrollable column: 3 frozen columns,
  // position 5 and page 9 give 0, then 3.
  if (msg == WM_HSCROLL && pos < s->frozen) pos = s->frozen;
  if (pos != r.pos) {
    if (msg == WM_VSCROLL)
      ScrollTo(s, pos, QKSP_ALL);
    else
      ScrollTo(s, QKSP_ALL, pos);
  }
  return 0;
}

// ---- repainting after changes ----------------------------------------------------------------------------

void RefreshAfterChange(SpreadState* s, DWORD row, DWORD column, UINT flags) {
  if (!flags) return;
  if (flags & QKSPR_ROWCOUNT) {
    MSG m;
    // Several changes in a row leave a single queued refresh, because a new message is posted only
    // when none is waiting.
    if (!PeekMessageW(&m, s->hwnd, QKSPM_REFRESHROWS, QKSPM_REFRESHROWS, PM_NOREMOVE))
      PostMessageW(s->hwnd, QKSPM_REFRESHROWS, 0, 0);
  }
  LONG top = 0, bottom = 0, left = 0, right = 0;
  bool rowVisible = row == QKSP_ALL ? true : RowSpan(s, row, &top, &bottom);
  if (row == QKSP_ALL) {
    top = s->cellArea.top;
    bottom = s->cellArea.bottom;
  }
  const bool colVisible = ColumnSpan(s, column, &left, &right);
  // Asks the owner column by column whether it depends on the changed one. An answer with bit 1
  // repaints that cell; bit 2 ends the walk and widens the repaint to the whole row. This is
  // skipped when the row is to be repainted anyway.
  if ((flags & QKSPR_DEPENDENTS) && !(flags & QKSPR_ROW) && rowVisible) {
    DWORD running = flags;
    auto visit = [&](DWORD c) {
      const UINT bits = s->cb.GetColumnDependency(&s->cb, column, c);
      running = (running & ~1u) | bits;
      if (bits & 2) return false;
      LONG l, r;
      if ((bits & 1) && ColumnSpan(s, c, &l, &r)) {
        const RECT cell = {l - 2, top - 2, r + 2, bottom + 2};
        InvalidateRect(s->hwnd, &cell, TRUE);
      }
      return true;
    };
    bool go = true;
    for (DWORD c = 0; go && c < s->frozen && c < s->colCount; ++c) go = visit(c);
    // Frozen columns were visited above, so this starts at the first scrolled column and stops at
    // the first one out of view.
    for (DWORD c = s->hs.pos > s->frozen ? s->hs.pos : s->frozen; go && c < s->colCount; ++c) {
      LONG l, r;
      if (!ColumnSpan(s, c, &l, &r)) break;
      go = visit(c);
    }
    if (running & 2) flags |= QKSPR_ROW;
  }
  RECT area = {left - 2, top - 2, right + 2, bottom + 2};
  bool any = rowVisible && colVisible;
  // Replaces the sides as well, because left and right hold nothing usable when the changed column
  // is out of view.
  if ((flags & QKSPR_ROW) && rowVisible) {
    area.left = s->cellArea.left;
    area.right = s->cellArea.right;
    area.top = top - 2;
    area.bottom = bottom + 2;
    any = true;
  }
  if ((flags & QKSPR_COLUMN) && colVisible) {
    area.top = (flags & QKSPR_HEADER) ? 0 : s->cellArea.top;
    area.bottom = s->cellArea.bottom;
    if (!(flags & QKSPR_ROW)) {
      area.left = left - 2;
      area.right = right + 2;
    }
    any = true;
  }
  if (!any) return;
  // The header flags only stretch an area chosen above; by themselves they do not make an
  // invisible cell repaint.
  if (flags & QKSPR_ROWHEADER) area.left = 0;
  if (flags & QKSPR_HEADER) area.top = 0;
  InvalidateRect(s->hwnd, &area, TRUE);
}

// ---- the in-place editor -----------------------------------------------------------------------------------

void ShowEditor(SpreadState* s, DWORD mode) {
  if (s->editState >= kSuspended) {
    if (mode != 1) HideEditorWindow(s);
    return;
  }
  if ((mode == 0 || mode == 1) && s->editState == kRange) {
    InvalidateSelection(s);
    s->editState = kIdle;
  }
  UINT kind = 0;
  if (mode == 1) {
    kind = CellEditMode(s);
    if (!kind) mode = 0;
  }
  if (mode != 1) {
    // A range that grows out of an edited cell keeps what was typed there.
    if (mode == 2 && s->editState == kEditing && s->editorChanged) StoreEditorText(s);
    HideEditorWindow(s);
    s->editState = mode;
    return;
  }
  DWORD row = s->curRow;
  const DWORD col = s->curCol;
  const _spreadrange* range = CurrentRange(s);
  // A whole column selected on its own is edited through its row 0: the text is loaded from and
  // stored in that row, while the notification still reports curRow.
  if (range && range->col1 == range->col2 && Real(range->col1) && range->row1 == QKSP_ALL) row = 0;
  // Must come before the cell is measured, as scrolling moves it, and before the window is shown,
  // as ScrollTo hides it.
  EnsureCellVisible(s, row, col);
  LONG top, bottom, left, right;
  if (!RowSpan(s, row, &top, &bottom) || !ColumnSpan(s, col, &left, &right)) {
    s->editState = kIdle;
    return;
  }
  const RECT rc = {left - 1, top - 1, right + 1, bottom + 1};
  const bool multi = kind == 3;
  // ES_MULTILINE can't be changed on an existing edit control, so switching kinds means destroying
  // the window and creating another, which then needs its font again.
  if (!s->editor || (((GetWindowLongW(s->editor, GWL_STYLE) & ES_MULTILINE) != 0) != multi)) {
    if (s->editor) {
      if (GetFocus() == s->editor) SetFocus(s->hwnd);
      DestroyWindow(s->editor);
    }
    const DWORD style = multi ? (WS_CHILD | WS_BORDER | ES_AUTOVSCROLL | ES_MULTILINE)
                              : (WS_CHILD | WS_BORDER | ES_WANTRETURN | ES_AUTOHSCROLL);
    s->editor = CreateWindowExW(WS_EX_NOPARENTNOTIFY, QKSPREADEDIT_CLASS, u"", style, rc.left, rc.top,
                                rc.right - rc.left, rc.bottom - rc.top, s->hwnd, (HMENU)(UINT_PTR)QKSPREAD_EDITORID,
                                (HINSTANCE)GetWindowLongPtrW(s->hwnd, GWLP_HINSTANCE), nullptr);
    if (!s->editor) {
      s->editState = kIdle;
      return;
    }
    SendMessageW(s->editor, WM_SETFONT, (WPARAM)(s->font ? s->font : QkGetUIFont(100)), 0);
  }
  s->editorRect = rc;
  SetWindowPos(s->editor, nullptr, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  s->note.hdr.code = 0;
  {
    _spreadnotify& n = s->note;
    n.hdr.hwndFrom = s->hwnd;
    n.hdr.idFrom = (UINT_PTR)GetDlgCtrlID(s->hwnd);
    n.hdr.code = QKSPN_EDITORSHOWING;
    n.row = s->curRow;
    n.column = s->curCol;
    n.x = -1;
    // Sent directly instead of through Notify because the answer counts: -1 refuses the edit. This
    // happens before the text is fetched, so a handler may still change the cell.
    if (s->notifyWnd && SendMessageW(s->notifyWnd, WM_NOTIFY, n.hdr.idFrom, (LPARAM)&n) == -1) {
      s->editState = kIdle;
      return;
    }
  }
  const _spreadcell* cell = s->cb.GetCellText(&s->cb, row, col, 3);
  WCHAR text[1024];
  DWORD n = 0;
  if (cell && cell->text)
    for (; n < cell->length && n < 1023 && cell->text[n]; ++n) text[n] = cell->text[n];
  text[n] = 0;
  SetWindowTextW(s->editor, text);
  SendMessageW(s->editor, EM_SETSEL, 0, 32767);
  s->editRow = row;
  s->editCol = col;
  FitEditor(s);
  ShowWindow(s->editor, SW_SHOW);
  SetFocus(s->editor);
  // Setting the text can raise EN_CHANGE, which sets editorChanged through OnEditorCommand.
  // Clearing it after loading keeps an untouched cell from being stored on closing.
  s->editorChanged = 0;
  s->editState = kEditing;
}

void CommitEdit(SpreadState* s) {
  // Stored first, since mode 0 drops the text. StoreEditorText clears editorChanged, so a repeated
  // commit writes nothing.
  if (s->editState == kEditing && s->editorChanged && s->editor) StoreEditorText(s);
  if (s->editState < kSuspended) ShowEditor(s, 0);
}

// Mode 0 stores nothing, which is what makes this a cancel. editorChanged may stay set, but
// storing also requires kEditing, and the next opening clears it.
void CancelEdit(SpreadState* s) { ShowEditor(s, 0); }

void OnEditorCommand(SpreadState* s, WPARAM wp, LPARAM lp) {
  if (HIWORD(wp) == 0 && LOWORD(wp) == IDOK) {
    CommitEdit(s);
    // EditorProc passes the key message's lParam along, and bit 24 marks an extended key. Enter on
    // the numeric keypad therefore commits and moves down, while the main Enter key just commits.
    // The move is posted so that it runs after the commit.
    if ((lp >> 24) & 1) PostMessageW(s->hwnd, WM_KEYDOWN, VK_DOWN, lp);
  } else if (HIWORD(wp) == 0 && LOWORD(wp) == IDCANCEL) {
    CancelEdit(s);
  } else if (HIWORD(wp) == EN_CHANGE && LOWORD(wp) == QKSPREAD_EDITORID) {
    s->editorChanged = 1;
    FitEditor(s);
  }
}

LRESULT CALLBACK EditorProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  HWND grid = GetParent(hwnd);
  // A hidden editor can keep the focus after scrolling, so the arrow, Home and End keys go to the
  // grid then instead of moving an unseen caret.
  const bool visible = IsWindowVisible(hwnd) != FALSE;
  const bool multi = (GetWindowLongW(hwnd, GWL_STYLE) & ES_MULTILINE) != 0;
  auto edit = [&] { return CallWindowProcW(g_editClassProc, hwnd, msg, wp, lp); };
  switch (msg) {
    // Inside a dialog, Tab, Enter and Escape would otherwise go to the dialog manager before
    // reaching the cases below.
    case WM_GETDLGCODE: return edit() | DLGC_WANTALLKEYS;
    case WM_KEYDOWN:
      switch (wp) {
        case VK_UP:
        case VK_DOWN:
          if (multi) return edit();
          [[fallthrough]];
        case VK_TAB:
        case VK_PRIOR:
        case VK_NEXT: return grid ? SendMessageW(grid, WM_KEYDOWN, wp, lp) : 0;
        case VK_RETURN:
          // In a multi-line editor Ctrl+Enter is left to the edit control, while plain Enter
          // commits.
          if (multi && KeyDown(VK_CONTROL)) return edit();
          return grid ? SendMessageW(grid, WM_COMMAND, IDOK, lp) : 0;
        case VK_ESCAPE: return grid ? SendMessageW(grid, WM_COMMAND, IDCANCEL, lp) : 0;
        case VK_HOME:
        case VK_END:
        case VK_LEFT:
        case VK_RIGHT:
          if (visible) return edit();
          return grid ? SendMessageW(grid, WM_KEYDOWN, wp, lp) : 0;
        default: return edit();
      }
    case WM_KEYUP:
      switch (wp) {
        case VK_TAB:
        case VK_RETURN:
        case VK_ESCAPE:
        case VK_PRIOR:
        case VK_NEXT:
        case VK_UP:
        case VK_DOWN: return 0;
        case VK_HOME:
        case VK_END:
        case VK_LEFT:
        case VK_RIGHT: return visible ? edit() : 0;
        default: return edit();
      }
    // The character message of an Enter or Escape arrives after the key closed the editor, so the
    // hidden window swallows it.
    case WM_CHAR: return visible ? edit() : 0;
    default: return edit();
  }
}

// ---- the keyboard -------------------------------------------------------------------------------------------

void OnKeyDown(SpreadState* s, UINT key, LPARAM lp) {
  const bool shift = KeyDown(VK_SHIFT), ctrl = KeyDown(VK_CONTROL);
  const bool extend = ExtendStyle(s);
  DWORD row = s->curRow, col = s->curCol;
  // Shift moves start from the range's far corner, not the current cell. With row 3 current and
  // rows 3 to 5 selected, Shift+Down aims at row 6 and row 3 stays the start. QKSPX_SIMPLESELECT
  // moves the current cell itself.
  if (shift && extend && !(s->exFlags & QKSPX_SIMPLESELECT)) {
    if (s->active >= 0 && s->active < RangeCount(s)) {
      row = Ranges(s)[s->active].row2;
      col = Ranges(s)[s->active].col2;
    } else {
      row = s->anchorRow;
      col = s->anchorCol;
    }
  }
  const DWORD lastRow = LastRow(s), lastCol = LastColumn(s);
  const DWORD page = s->vs.page;
  auto filter = [&] { return s->cb.FilterKey(&s->cb, CurrentRange(s), WM_KEYDOWN, key, lp); };
  auto command = [&](UINT msg) { SendMessageW(s->hwnd, msg, 0, 0); };
  switch (key) {
    case VK_BACK:
      if ((lp >> 25) & 1) command(WM_UNDO);
      return;
    // Tab wraps: with last column 4, (2, 4) goes to (3, 0), and Shift+Tab goes back. In the last
    // row Tab returns to that row's column 0.
    case VK_TAB:
      if (!shift) {
        if (col >= QKSP_NOINDEX) {
          col = 0;
        } else if (col + 1 > lastCol) {
          col = 0;
          row = Min(row + 1, lastRow);
        } else {
          ++col;
        }
      } else if (col >= QKSP_NOINDEX) {
        col = lastCol;
      } else if (col > 0) {
        --col;
      } else if (row != 0) {
        col = lastCol;
        row = row > QKSP_NOINDEX ? QKSP_ALL : row - 1;
      }
      break;
    case VK_RETURN:
    case VK_SPACE:
    case VK_F2:
      // The owner's filter is asked first and can consume the key. Clickable columns do not open
      // the editor.
      if (!filter() && !(ColumnFlags(s, s->curCol) & QKSPC_CLICKABLE)) ShowEditor(s, 1);
      return;
    case VK_ESCAPE: s->mouseHandler(s->hwnd, WM_KEYDOWN, VK_ESCAPE, 0); return;
    case VK_PRIOR:
      if (row == 0 || row > QKSP_NOINDEX)
        row = ((s->style & QKSPS_COLSELECT) || (extend && col == QKSP_ALL)) ? QKSP_ALL : 0;
      else
        row = row > (page ? page : 1) ? row - (page ? page : 1) : 0;
      break;
    case VK_NEXT:
      if (row >= QKSP_NOINDEX)
        row = Min(page ? page - 1 : 0, lastRow);
      else
        row = Min(row + page, lastRow);
      break;
    case VK_END:
      // The count is tested because subtracting 1 from an unsigned zero would wrap to a huge
      // index.
      if (s->rowCount) row = s->rowCount - 1;
      if (s->colCount) col = s->colCount - 1;
      break;
    case VK_HOME:
      row = 0;
      col = 0;
      break;
    case VK_LEFT:
      // Where whole rows can be selected, QKSP_ALL acts as the position left of column 0: Left
      // from column 0 selects the row, and Right from there returns to column 0.
      if ((s->style & QKSPS_ROWSELECT) || (extend && row == QKSP_ALL))
        col = (col == 0 || col > QKSP_NOINDEX) ? QKSP_ALL : col - 1;
      else
        col = (col == 0 || col >= QKSP_NOINDEX) ? 0 : col - 1;
      break;
    case VK_UP:
      if ((s->style & QKSPS_COLSELECT) || (extend && col == QKSP_ALL))
        row = (row == 0 || row > QKSP_NOINDEX) ? QKSP_ALL : row - 1;
      else
        row = (row == 0 || row >= QKSP_NOINDEX) ? 0 : row - 1;
      break;
    case VK_RIGHT: col = col >= QKSP_NOINDEX ? 0 : Min(col + 1, lastCol); break;
    case VK_DOWN: row = row >= QKSP_NOINDEX ? 0 : Min(row + 1, lastRow); break;
    case VK_INSERT:
      if (shift)
        command(WM_PASTE);
      else if (ctrl)
        command(WM_COPY);
      return;
    case VK_DELETE:
      if (shift)
        command(WM_CUT);
      else if (!ctrl)
        command(WM_CLEAR);
      return;
    case VK_APPS: SendMessageW(s->hwnd, WM_CONTEXTMENU, (WPARAM)s->hwnd, -1); return;
    case VK_F10:
      if (shift) SendMessageW(s->hwnd, WM_CONTEXTMENU, (WPARAM)s->hwnd, -1);
      return;
    case VK_NUMLOCK: return;
    default:
      if (ctrl) {
        if (!shift && key == 'C') return command(WM_COPY);
        if (!shift && key == 'X') return command(WM_CUT);
        if (!shift && key == 'V') return command(WM_PASTE);
        if (!shift && key == 'Z') return command(WM_UNDO);
        if (!shift && key == 'A') return command(QKSPC_SELECTALL);
        if (shift && key == 'Z') return command(QKSPC_REDO);
        filter();
        return;
      }
      // Typing opens the editor for these key codes, which leave out F1 to F16 (0x70 to 0x7F). The
      // state is checked after ShowEditor because the cell may not be editable or the owner may
      // refuse.
      if (!filter() && ((key >= 0x30 && key <= 0x6F) || (key >= 0x80 && key <= 0xEF)) &&
          !(ColumnFlags(s, s->curCol) & QKSPC_CLICKABLE) && (s->style & QKSPS_EDITOR)) {
        ShowEditor(s, 1);
        if (s->editState == kEditing && s->editor) SendMessageW(s->editor, WM_KEYDOWN, key, lp);
      }
      return;
  }
  // Moves.
  if (shift && extend && key != VK_TAB) {
    if (!(s->exFlags & QKSPX_SIMPLESELECT)) {
      if (s->active < 0 || s->active >= RangeCount(s)) return;
      const _spreadrange& a = Ranges(s)[s->active];
      if (a.row2 == row && a.col2 == col) return;
    } else if (row == s->curRow && col == s->curCol) {
      return;
    }
    InvalidateSelection(s);
    if (s->exFlags & QKSPX_SIMPLESELECT) SetCurrentCell(s, row, col, false);
    if (s->active >= 0 && s->active < RangeCount(s)) {
      // Extending from the keyboard keeps just the active range. It is copied first because
      // ClearRanges empties the list and resets active; if there was none, ExtendSelectionToCell
      // starts again from the anchor.
      const _spreadrange keep = Ranges(s)[s->active];
      ClearRanges(s);
      if (AppendRange(s, keep)) s->active = 0;
    } else {
      ClearRanges(s);
    }
    ExtendSelectionToCell(s, row, col);
    EnsureCellVisible(s, row, col);
    return;
  }
  // Ctrl moves the current cell and leaves the ranges as they are, so a further range can be
  // started elsewhere.
  if (ctrl && (s->exFlags & QKSPX_MULTIRANGE)) {
    if (row != s->curRow || col != s->curCol) {
      SetCurrentCell(s, row, col, false);
      EnsureCellVisible(s, row, col);
    }
    return;
  }
  if (row == s->curRow && col == s->curCol) {
    // Tab commits even when there is nowhere to go, as in the last row of a one-column grid. Other
    // keys that can't move leave the editor open.
    if (key == VK_TAB && !shift && !ctrl) CommitEdit(s);
    return;
  }
  SetCurrentCell(s, row, col, true);
  EnsureCellVisible(s, row, col);
}

}  // namespace qk::spread
