// The grid and the mouse: four hit zones (cells, column borders, the header row, the row headers),
// each with its own handler, and the automatic scrolling while a drag leaves the cells.
#include "ui/editors/qkspread_internal.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace qk::spread {

// By index: 0 and 1 are ZoneCursor's two answers, 2 and 3 a header drag of one or several columns,
// 4 and 5 a row drag of one or several rows, 6 and 7 the cursors outside the drop area.
extern HCURSOR g_cursors[8];

namespace {

constexpr UINT kAutoScrollMs = 100;
// The bits of mouseState, kept from press to release. kShift and kCtrl record the keys at the
// press, so letting go of a key before the button changes nothing. kOffered means the owner was
// asked to run the drag, kDeclined that it answered 0. kClickPressed stays for the whole press of
// a clickable cell, while kShownPressed follows whether the pointer is over that cell.
constexpr DWORD kInSelection = 0x01, kShift = 0x02, kCtrl = 0x04, kDragging = 0x08, kOffered = 0x10,
                kDeclined = 0x20, kClickPressed = 0x40, kShownPressed = 0x80;

// The column pressed in the header row (one drag at a time in the process).
DWORD g_pressedHeader = QKSP_ALL;

POINT MousePoint(LPARAM lp) { return POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}; }
// The handlers treat the capture as the sign that a press is in progress. Once it is lost, later
// moves and releases are ignored.
bool Captured(const SpreadState* s) { return GetCapture() == s->hwnd; }

// With SM_CXDRAG at 4, dx is 2 and a press at x = 100 gives 98 to 102. PtInRect leaves out the
// right and bottom edges, so a drag starts at 102 on the right but at 97 on the left.
void SetThreshold(SpreadState* s, POINT pt) {
  const LONG dx = (GetSystemMetrics(SM_CXDRAG) + 1) / 2, dy = (GetSystemMetrics(SM_CYDRAG) + 1) / 2;
  s->dragThreshold = RECT{pt.x - dx, pt.y - dy, pt.x + dx, pt.y + dy};
}

// One pixel is taken off each side so that a pointer stopped by the screen edge can still count as
// outside when the area reaches that edge. Otherwise automatic scrolling could not start there.
void Shrunk(RECT* r, const RECT& from) {
  *r = from;
  InflateRect(r, -1, -1);
}

bool RangeHolds(SpreadState* s, DWORD row, DWORD column) {
  for (INT i = 0; i < RangeCount(s); ++i)
    if (InRange(Ranges(s)[i], row, column)) return true;
  return false;
}

// One end at QKSP_ALL is enough to make a range cover the whole row, so the probe uses column 0,
// and only the rows decide.
bool WholeRowSelected(SpreadState* s, DWORD row) {
  for (INT i = 0; i < RangeCount(s); ++i) {
    const _spreadrange& r = Ranges(s)[i];
    if ((r.col1 == QKSP_ALL || r.col2 == QKSP_ALL) && InRange(r, row, 0)) return true;
  }
  return false;
}

bool WholeColumnSelected(SpreadState* s, DWORD column) {
  for (INT i = 0; i < RangeCount(s); ++i) {
    const _spreadrange& r = Ranges(s)[i];
    if ((r.row1 == QKSP_ALL || r.row2 == QKSP_ALL) && InRange(r, 0, column)) return true;
  }
  return false;
}

// Both coordinates of the same end must be QKSP_ALL. MouseHeader uses this to select anew instead
// of preparing a column move when the whole grid is selected.
bool EverythingSelected(SpreadState* s) {
  for (INT i = 0; i < RangeCount(s); ++i) {
    const _spreadrange& r = Ranges(s)[i];
    if ((r.row1 == QKSP_ALL && r.col1 == QKSP_ALL) || (r.row2 == QKSP_ALL && r.col2 == QKSP_ALL)) return true;
  }
  return false;
}

// Some range spans more than one column (or row): the cursor for several.
bool SeveralColumns(SpreadState* s) {
  // A range with QKSP_ALL at both ends compares equal here, so a selection of whole rows does not
  // count as several columns.
  for (INT i = 0; i < RangeCount(s); ++i)
    if (Ranges(s)[i].col1 != Ranges(s)[i].col2) return true;
  return false;
}
bool SeveralRows(SpreadState* s) {
  for (INT i = 0; i < RangeCount(s); ++i)
    if (Ranges(s)[i].row1 != Ranges(s)[i].row2) return true;
  return false;
}

void KeepActiveRangeOnly(SpreadState* s) {
  // The old ranges must still be in the list here, since they tell which cells need repainting.
  InvalidateSelection(s);
  if (s->active >= 0 && s->active < RangeCount(s)) {
    // This has to be a copy, because ClearRanges empties the list that the element lives in.
    // Afterwards the kept range has index 0, whatever its index was before.
    const _spreadrange keep = Ranges(s)[s->active];
    ClearRanges(s);
    if (AppendRange(s, keep)) s->active = 0;
  } else {
    ClearRanges(s);
  }
}

// The cell under a point becomes current; rows past the last one (the append row included) are
// ignored.
void CurrentFromPoint(SpreadState* s, POINT pt, bool newSelection) {
  const DWORD row = RowAt(s, pt.y);
  // QKSP_ALL is a valid answer for a point in the header and is let through first. As 65535 it
  // would otherwise fail the comparison with the last row.
  if (row != QKSP_ALL && row > LastRow(s)) return;
  SetCurrentCell(s, row, ColumnAt(s, pt.x), newSelection);
}

void RefreshCell(SpreadState* s, DWORD row, DWORD column) { RefreshAfterChange(s, row, column, QKSPR_CELL); }

// Both ids are killed because autoScrollTimer records that one is running but not which.
void EndTimers(SpreadState* s) {
  KillTimer(s->hwnd, 1);
  KillTimer(s->hwnd, 2);
  s->autoScrollTimer = 0;
}

void StartTimer(SpreadState* s, UINT_PTR id) {
  // Setting a running timer again would restart its interval, and a pointer that keeps moving
  // outside the area would then hold off the next tick. The flag also keeps ids 1 and 2 from
  // running together.
  if (s->autoScrollTimer) return;
  SetTimer(s->hwnd, id, kAutoScrollMs, nullptr);
  s->autoScrollTimer = 1;
}

// This clears the press flags, so callers that still need them copy mouseState first, as
// CellRelease and MouseRowHeaders do.
void EndDrag(SpreadState* s) {
  if (Captured(s)) ReleaseCapture();
  s->mouseState = 0;
  SetRectEmpty(&s->dragThreshold);
  EndTimers(s);
}

// Ctrl+click with several ranges: the cell at the press point leaves its range or becomes one.
void ToggleCell(SpreadState* s) {
  DWORD row = RowAt(s, s->pressPoint.y), col = ColumnAt(s, s->pressPoint.x);
  if (!(row < s->rowCount || row == QKSP_ALL || AppendRow(s))) return;
  if (RangeCount(s)) {
    // Without the extend styles the selection may not spread in that direction, so the click is
    // pulled to the first range's row or column. With that range in row 4 and no QKSPS_EXTENDROWS,
    // Ctrl+click in row 9 toggles row 4.
    if (!(s->style & QKSPS_EXTENDROWS)) row = Ranges(s)[0].row1;
    if (!(s->style & QKSPS_EXTENDCOLS)) col = Ranges(s)[0].col1;
  }
  s->anchorRow = row;
  s->anchorCol = col;
  INT found = -1;
  for (INT i = 0; i < RangeCount(s) && found < 0; ++i)
    if (InRange(Ranges(s)[i], row, col)) found = i;
  // The selection is invalidated before and after the change, so that both the cells leaving it
  // and those joining it are repainted.
  InvalidateSelection(s);
  if (found >= 0) {
    // After a removal no range is active. KeepActiveRangeOnly then drops all ranges, and OnTimer
    // continues from the current cell instead.
    s->active = -1;
    _spreadrange r = Ranges(s)[found];
    // A range may run upwards, with row1 below row2, so trimming has to step in the range's own
    // direction.
    const bool down = r.row1 <= r.row2;
    if (r.row1 == r.row2 || r.row1 == QKSP_ALL || r.row2 == QKSP_ALL) {
      QkList_DeleteList(s->ranges, found, 1, FALSE);
    } else if (row == r.row1) {
      // Clicking the start moves it one row inwards: 3 to 7 becomes 4 to 7, and an upward 7 to 3
      // becomes 6 to 3.
      r.row1 = down ? row + 1 : row - 1;
      Ranges(s)[found] = r;
    } else if (row == r.row2) {
      r.row2 = down ? row - 1 : row + 1;
      Ranges(s)[found] = r;
    } else {
      // Split: the part towards the range's end becomes a new range of the clicked column.
      const _spreadrange tail = {down ? row + 1 : row - 1, col, r.row2, col};
      // The tail must be built before this, as it needs the old row2. Clicking row 5 of 3 to 7
      // leaves 3 to 4 here and appends 6 to 7.
      r.row2 = down ? row - 1 : row + 1;
      Ranges(s)[found] = r;
      AppendRange(s, tail);
    }
  } else if (AppendRange(s, _spreadrange{row, col, row, col})) {
    s->active = RangeCount(s) - 1;
  }
  InvalidateSelection(s);
  RefreshAfterChange(s, row, col, QKSPR_CELL | QKSPR_ROWHEADER | QKSPR_HEADER);
  Notify(s, QKSPN_CURCELLCHANGED);
  Notify(s, QKSPN_SELCHANGED);
}

void SetDragCursor(SpreadState* s, POINT pt, bool header) {
  if (PtInRect(&s->dropArea, pt))
    SetCursor(s->dragCursor);
  else if (header && (s->exFlags & QKSPX_NODROPUICURSOR))
    SetCursor(g_cursors[6]);
  else
    SetCursor(g_cursors[7]);
}

// ---- cells ------------------------------------------------------------------------------------------------

LRESULT CellPress(SpreadState* s, UINT msg, WPARAM wp, POINT pt) {
  // A press either moves the current cell at once or leaves the selection for CellRelease to
  // settle. Ctrl with QKSPX_MULTIRANGE waits for the release, which toggles the cell. In the
  // non-simple mode a press inside the selection waits too when QKSPX_DRAGSELECTION is set,
  // because it may become a drag of that selection.
  const bool simple = (s->exFlags & QKSPX_SIMPLESELECT) != 0;
  const bool left = msg == WM_LBUTTONDOWN;
  const bool ctrl = (wp & MK_CONTROL) != 0, shift = (wp & MK_SHIFT) != 0;
  const bool multi = (s->exFlags & QKSPX_MULTIRANGE) != 0;
  SetFocus(s->hwnd);
  SetCapture(s->hwnd);
  s->mouseState = 0;
  s->pressPoint = pt;
  const DWORD row = RowAt(s, pt.y), col = ColumnAt(s, pt.x);
  bool keep = false;
  // This is taken before anything below changes the ranges, since the choices that follow depend
  // on whether the cell was selected before the press.
  const bool inside = RangeHolds(s, row, col);
  if (!simple && inside) {
    s->mouseState |= kInSelection;
    if (s->exFlags & QKSPX_DRAGSELECTION) keep = true;
  }
  if (ctrl) s->mouseState |= kCtrl;
  if (shift) {
    s->mouseState |= kShift;
    if (ExtendStyle(s)) {
      // Extension works on one range, so the others are dropped first. Setting keep then stops
      // CurrentFromPoint from collapsing the range just extended.
      KeepActiveRangeOnly(s);
      ExtendSelectionToPoint(s, pt);
      keep = true;
    }
  }
  bool newSelection = true;
  // A plain right press inside the selection moves the current cell but keeps the ranges, so a
  // command chosen afterwards can still apply to all of them.
  if (inside && !shift && !ctrl && (!left || (s->exFlags & QKSPX_DRAGSELECTION))) newSelection = false;
  if (simple) {
    if (!(ctrl && multi) && !(shift && ExtendStyle(s))) CurrentFromPoint(s, pt, newSelection);
    // In simple mode the test comes after the cell has become current, so a cell that this press
    // selects can be dragged in the same gesture. Otherwise it had to be selected beforehand.
    if (RangeHolds(s, row, col)) s->mouseState |= kInSelection;
  } else if (!(ctrl && multi) && !keep) {
    CurrentFromPoint(s, pt, newSelection);
  }
  SetThreshold(s, pt);
  // The bounds keep QKSP_ALL and the append row away from the column array and the click handling
  // below.
  if (left && col < s->colCount && row < s->rowCount) {
    RECT cell;
    const bool visible = CellRect(s, row, col, &cell);
    if (!ImageButtonColumn(s, col)) {
      if (s->columns[col].flags & QKSPC_CLICKABLE) {
        s->mouseState |= kClickPressed | kShownPressed;
        s->pressRow = row;
        s->pressCol = col;
        RefreshCell(s, row, col);
        if ((s->columns[col].flags & QKSPC_IMAGEBUTTON) && visible)
          NotifyAt(s, QKSPN_CELLPRESSED, row, col, cell.left, cell.bottom);
        else
          NotifyAt(s, QKSPN_CELLPRESSED, row, col, pt.x, pt.y);
      }
    } else if (visible) {
      RECT area;
      if (ImageButtonArea(s, col, cell, &area) && PtInRect(&area, pt)) {
        s->mouseState |= kClickPressed | kShownPressed;
        s->pressRow = row;
        s->pressCol = col;
        RefreshCell(s, row, col);
        // The capture is given up before the notification, so the owner can track the mouse itself
        // inside it, for example in a menu. A nonzero answer means the press was dealt with, and
        // the click is completed here because CellRelease ignores releases without the capture. On
        // 0 the capture is taken back and the release is awaited.
        ReleaseCapture();
        if (NotifyAt(s, QKSPN_CELLPRESSED, row, col, cell.left + 3, cell.bottom - 2)) {
          // The flags are read again because messages handled during the notification may have
          // changed mouseState.
          if ((s->mouseState & (kClickPressed | kShownPressed)) == (kClickPressed | kShownPressed)) {
            NotifyAt(s, (s->mouseState & kDragging) ? QKSPN_CELLDRAGRELEASED : QKSPN_CELLCLICKED, row, col, pt.x,
                     pt.y);
            s->mouseState = 0;
            RefreshCell(s, row, col);
          }
        } else {
          SetCapture(s->hwnd);
        }
      }
    }
  }
  // The area where the press began decides what counts as leaving it. An empty rectangle turns
  // automatic scrolling off for this press, since CellMove tests for that.
  if (PtInRect(&s->scrollArea, pt))
    Shrunk(&s->autoScrollArea, s->scrollArea);
  else if (PtInRect(&s->cellArea, pt))
    Shrunk(&s->autoScrollArea, s->cellArea);
  else
    SetRectEmpty(&s->autoScrollArea);
  return 0;
}

LRESULT CellMove(SpreadState* s, WPARAM wp, POINT pt) {
  if (!Captured(s)) return 0;
  const bool simple = (s->exFlags & QKSPX_SIMPLESELECT) != 0;
  // Once set, kDragging lasts until the press ends, so coming back inside the threshold does not
  // turn the drag into a click again.
  if ((wp & (MK_LBUTTON | MK_RBUTTON)) && !(s->mouseState & kDragging) && !PtInRect(&s->dragThreshold, pt)) {
    s->mouseState |= kDragging;
    if ((s->exFlags & QKSPX_DRAGSELECTION) && (s->mouseState & kInSelection)) {
      // Set before the owner is asked, and kept even when it declines. A press on the selection
      // that turned into an offered drag therefore does not extend the selection further down.
      s->mouseState |= kOffered;
      const UINT code = (wp & MK_LBUTTON) ? QKSPN_BEGINDRAG : QKSPN_BEGINRDRAG;
      if (!NotifyAt(s, code, RowAt(s, pt.y), ColumnAt(s, pt.x), pt.x, pt.y)) s->mouseState |= kDeclined;
    } else if (wp & MK_RBUTTON) {
      // A right drag that is not offered starts a selection at the press point, not at the point
      // where the threshold was crossed.
      CurrentFromPoint(s, s->pressPoint, true);
    }
  }
  if (!simple && !IsRectEmpty(&s->autoScrollArea) && !PtInRect(&s->autoScrollArea, pt)) {
    // Outside the area the timer takes over and OnTimer extends the selection step by step, so
    // this move must not extend it as well.
    StartTimer(s, 2);
    return 0;
  }
  if ((s->mouseState & (kClickPressed | kDragging)) == (kClickPressed | kDragging)) {
    // The cell is shown released when the pointer leaves it and pressed again when it returns,
    // with a notification each time. The flag changes before RefreshCell, so the repaint can use
    // the new state.
    const bool over = ColumnAt(s, pt.x) == s->pressCol && RowAt(s, pt.y) == s->pressRow;
    if (!over && (s->mouseState & kShownPressed)) {
      s->mouseState &= ~kShownPressed;
      RefreshCell(s, s->pressRow, s->pressCol);
      NotifyAt(s, QKSPN_CELLLEFT, s->pressRow, s->pressCol, pt.x, pt.y);
    } else if (over && !(s->mouseState & kShownPressed)) {
      s->mouseState |= kShownPressed;
      RefreshCell(s, s->pressRow, s->pressCol);
      NotifyAt(s, QKSPN_CELLPRESSED, s->pressRow, s->pressCol, pt.x, pt.y);
    }
  }
  if (!simple && ExtendStyle(s) && (s->mouseState & (kDragging | kOffered)) == kDragging)
    ExtendSelectionToPoint(s, pt);
  return 0;
}

LRESULT CellRelease(SpreadState* s, UINT msg, WPARAM wp, POINT pt) {
  if (!Captured(s)) return 0;
  const bool simple = (s->exFlags & QKSPX_SIMPLESELECT) != 0;
  const bool left = msg == WM_LBUTTONUP;
  // A copy, because notifications and EndDrag can change mouseState before the last test below.
  const DWORD state = s->mouseState;
  const bool pressed = (state & (kClickPressed | kShownPressed)) == (kClickPressed | kShownPressed);
  if (!(state & kDragging)) {
    if ((state & kCtrl) && (s->exFlags & QKSPX_MULTIRANGE)) {
      ToggleCell(s);
      // Simple mode also moves the current cell to the press point, but without a new selection,
      // which would undo the toggle.
      if (simple) CurrentFromPoint(s, s->pressPoint, false);
    } else if ((s->exFlags & QKSPX_DRAGSELECTION) && (state & kInSelection) && !(state & kShift)) {
      if (simple) {
        if (left) {
          CurrentFromPoint(s, pt, true);
          if (pressed)
            NotifyAt(s, QKSPN_CELLCLICKED, RowAt(s, pt.y), ColumnAt(s, pt.x), pt.x, pt.y);
        } else {
          NotifyAt(s, QKSPN_RCLICK, RowAt(s, s->pressPoint.y), ColumnAt(s, s->pressPoint.x), s->pressPoint.x,
                   s->pressPoint.y);
        }
        EndDrag(s);
        return 0;
      }
      // The press left the selection alone in case a drag followed. None did, so a left release
      // now reduces it to this cell, while a plain right release keeps the ranges.
      CurrentFromPoint(s, pt, left || (wp & (MK_SHIFT | MK_CONTROL)));
    }
  }
  if (left && pressed) {
    const DWORD row = RowAt(s, pt.y), col = ColumnAt(s, pt.x);
    NotifyAt(s, (state & kDragging) ? QKSPN_CELLDRAGRELEASED : QKSPN_CELLCLICKED, row, col, pt.x, pt.y);
    RefreshCell(s, s->pressRow, s->pressCol);
    RefreshCell(s, row, col);
    EndDrag(s);
    return 0;
  }
  if (!left)
    NotifyAt(s, QKSPN_RCLICK, RowAt(s, s->pressPoint.y), ColumnAt(s, s->pressPoint.x), s->pressPoint.x,
             s->pressPoint.y);
  if (state & kClickPressed) RefreshCell(s, s->pressRow, s->pressCol);
  EndDrag(s);
  return 0;
}

LRESULT CALLBACK MouseCells(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  SpreadState* s = State(hwnd);
  if (!s) return 0;
  const POINT pt = MousePoint(lp);
  switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN: return CellPress(s, msg, wp, pt);
    case WM_MOUSEMOVE: return CellMove(s, wp, pt);
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: return CellRelease(s, msg, wp, pt);
    case WM_LBUTTONDBLCLK: NotifyAt(s, QKSPN_DBLCLK, RowAt(s, pt.y), ColumnAt(s, pt.x), pt.x, pt.y); return 0;
    case WM_KEYDOWN:
      // Escape abandons the press. With the capture gone, CellRelease ignores the button release
      // that follows, so no click is reported and no cell is toggled.
      if (wp == VK_ESCAPE && Captured(s)) {
        ReleaseCapture();
        ClipCursor(nullptr);
        InvalidateRect(hwnd, nullptr, TRUE);
        s->mouseState = 0;
        SetRectEmpty(&s->dragThreshold);
        EndTimers(s);
      }
      return 0;
    default: return 0;
  }
}

// ---- column borders ---------------------------------------------------------------------------------------

void SizingLine(SpreadState* s, LONG x) {
  HDC dc = GetDC(s->hwnd);
  if (!dc) return;
  RECT client;
  GetClientRect(s->hwnd, &client);
  HGDIOBJ old = SelectObject(dc, GetStockObject(GRAY_BRUSH));
  // PATINVERT inverts the pixels, so a second call at the same x removes the line. Every drawing
  // call needs its matching erasing call before the position changes.
  PatBlt(dc, x - 1, 0, 3, client.bottom, PATINVERT);
  SelectObject(dc, old);
  ReleaseDC(s->hwnd, dc);
}

LRESULT CALLBACK MouseColumnSizer(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  SpreadState* s = State(hwnd);
  if (!s) return 0;
  const POINT pt = MousePoint(lp);
  switch (msg) {
    case WM_LBUTTONDOWN: {
      CommitEdit(s);
      if (s->hitZone != 1 || s->hitColumn >= s->colCount) {
        SetFocus(hwnd);
        return 0;
      }
      SetCapture(hwnd);
      const bool shift = (wp & MK_SHIFT) != 0;
      if (shift) {
        // A hidden column after the border can be pulled open.
        DWORD c = s->hitColumn;
        // The walk ends on the last of the columns narrower than 2 pixels that directly follow. If
        // 4 and 5 are hidden, a Shift press on the border of 3 sizes column 5.
        for (DWORD n = c + 1; n < s->colCount && s->columns[n].pixelWidth < 2; ++n) c = n;
        s->hitColumn = c;
      }
      s->pressPoint = pt;
      const LONG w = s->columns[s->hitColumn].pixelWidth;
      RECT client;
      GetClientRect(hwnd, &client);
      // The clip sets the smallest width. Pressing at x = 200 on a column 60 wide gives a left
      // limit of 144, which leaves 4 pixels. With Shift the limit is 140, so the column can be
      // closed to 0. Below 4 pixels the limit would lie right of the pointer, so it is held at the
      // press point.
      RECT clip = {pt.x - w + (shift ? 0 : 4), client.top, client.right, client.bottom};
      if (clip.left > pt.x) clip.left = pt.x;
      POINT tl = {clip.left, clip.top}, br = {clip.right, clip.bottom};
      ClientToScreen(hwnd, &tl);
      ClientToScreen(hwnd, &br);
      const RECT screen = {tl.x, tl.y, br.x, br.y};
      ClipCursor(&screen);
      // borderOffset is how far the pointer was from the border, so the line sits on the border
      // itself. It can be -1 stored in a DWORD, and the cast to INT brings the sign back.
      s->sizingLine = POINT{pt.x - (LONG)(INT)s->borderOffset, 0};
      SizingLine(s, s->sizingLine.x);
      SetFocus(hwnd);
      return 0;
    }
    case WM_MOUSEMOVE:
      if (Captured(s)) {
        SizingLine(s, s->sizingLine.x);
        s->sizingLine.x = pt.x - (LONG)(INT)s->borderOffset;
        SizingLine(s, s->sizingLine.x);
      }
      return 0;
    case WM_LBUTTONUP:
      if (Captured(s)) {
        SizingLine(s, s->sizingLine.x);
        // A click without movement leaves the width alone, which also covers the first click of a
        // double-click. Pressing at 200 and releasing at 230 turns a width of 60 into 90.
        if (pt.x != s->pressPoint.x && s->hitColumn < s->colCount) {
          LONG w = s->columns[s->hitColumn].pixelWidth + (pt.x - s->pressPoint.x);
          SetColumnPixels(s, s->hitColumn, w < 0 ? 0 : w);
          s->layoutStale = 1;
          InvalidateRect(hwnd, nullptr, TRUE);
        }
        ClipCursor(nullptr);
        ReleaseCapture();
      }
      return 0;
    case WM_LBUTTONDBLCLK:
      if (s->hitColumn < s->colCount) AutoSize(s, s->hitColumn, wp, (ULONG_PTR)(LONG_PTR)pt.y);
      return 0;
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE && Captured(s)) {
        ReleaseCapture();
        ClipCursor(nullptr);
        // The full repaint removes the inverted line, so it is not drawn a second time here.
        InvalidateRect(hwnd, nullptr, TRUE);
      }
      return 0;
    default: return 0;
  }
}

// ---- the header row ---------------------------------------------------------------------------------------

void SendColumnDrop(SpreadState* s, DWORD column, POINT pt) {
  // This record also carries the pressed header, which NotifyAt's record has no room for. Both
  // travel under QKSPN_COLUMNDROPPED, so the owner must tell them apart by QKSPS_COLSELECT. A
  // column of QKSP_ALL means the drop was outside the drop area.
  _spreaddragnotify n = {};
  n.hdr.hwndFrom = s->hwnd;
  n.hdr.idFrom = (UINT_PTR)GetDlgCtrlID(s->hwnd);
  n.hdr.code = QKSPN_COLUMNDROPPED;
  n.row = QKSP_ALL;
  n.column = column;
  n.point = pt;
  n.source = g_pressedHeader;
  n.value = 1;
  if (s->notifyWnd) SendMessageW(s->notifyWnd, WM_NOTIFY, n.hdr.idFrom, (LPARAM)&n);
}

LRESULT CALLBACK MouseHeader(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  SpreadState* s = State(hwnd);
  if (!s) return 0;
  const POINT pt = MousePoint(lp);
  const DWORD col = ColumnAt(s, pt.x);
  const bool dragging = (s->mouseState & kDragging) != 0;
  switch (msg) {
    case WM_LBUTTONDOWN: {
      SetFocus(hwnd);
      g_pressedHeader = col;
      s->mouseState = 0;
      s->pressPoint = pt;
      bool prepare = false;
      if (s->style & QKSPS_COLSELECT) {
        if ((wp & MK_SHIFT) && ExtendStyle(s))
          ExtendSelectionToPoint(s, pt);
        else if ((s->style & QKSPS_COLMOVE) && WholeColumnSelected(s, col) && !EverythingSelected(s))
          prepare = true;
        else
          SetCurrentCell(s, QKSP_ALL, col, true);
      } else if (!(s->style & QKSPS_COLMOVE)) {
        // With no threshold, the move handler cannot set kDragging, so a release over the same
        // header is reported as a click.
        SetRectEmpty(&s->dragThreshold);
        SetRectEmpty(&s->dropArea);
        SetCapture(hwnd);
        return 0;
      } else {
        prepare = true;
      }
      if (prepare) {
        s->dragCursor = SeveralColumns(s) ? g_cursors[3] : g_cursors[2];
        SetThreshold(s, pt);
        s->dropArea = RECT{0, 0, s->cellArea.right, s->cellArea.bottom};
      } else {
        SetRectEmpty(&s->dragThreshold);
      }
      // The area reaches up over the header row, so moving along the headers during a drag does
      // not start the scrolling.
      RECT a = s->cellArea;
      a.top = 0;
      Shrunk(&s->autoScrollArea, a);
      SetCapture(hwnd);
      return 0;
    }
    case WM_MOUSEMOVE:
      if (!Captured(s)) return 0;
      if (!IsRectEmpty(&s->dragThreshold) && !PtInRect(&s->dragThreshold, pt)) {
        // An empty threshold doubles as the mark that no drag is waiting to start, so this step
        // runs once per press.
        SetRectEmpty(&s->dragThreshold);
        s->mouseState |= kDragging;
      }
      if (!(s->mouseState & kDragging)) {
        if (ExtendStyle(s) && (wp & MK_LBUTTON)) ExtendSelectionToPoint(s, pt);
        return 0;
      }
      SetDragCursor(s, pt, true);
      if (!PtInRect(&s->autoScrollArea, pt)) StartTimer(s, 1);
      return 0;
    case WM_LBUTTONUP:
      if (!Captured(s)) return 0;
      ReleaseCapture();
      if (dragging) {
        if (PtInRect(&s->dropArea, pt) && (s->style & QKSPS_COLMOVE)) {
          // Over the row headers ColumnAt can answer QKSP_ALL, which is taken as a drop at the
          // first column.
          const DWORD target = col == QKSP_ALL ? 0 : col;
          if (s->style & QKSPS_COLSELECT) {
            // Dropping the selected columns onto one of themselves is no move and is not reported.
            if (!WholeColumnSelected(s, target)) NotifyAt(s, QKSPN_COLUMNDROPPED, QKSP_ALL, target, pt.x, pt.y);
          } else if (target != g_pressedHeader) {
            SendColumnDrop(s, target, pt);
          }
        } else if (!PtInRect(&s->dropArea, pt) && !(s->style & QKSPS_COLSELECT)) {
          SendColumnDrop(s, QKSP_ALL, pt);
        }
      } else if (col == g_pressedHeader) {
        NotifyAt(s, QKSPN_HEADERCLICK, QKSP_ALL, col, pt.x, pt.y);
      } else if (ExtendStyle(s)) {
        ExtendSelectionToPoint(s, pt);
      }
      s->mouseState = 0;
      EndTimers(s);
      SetRectEmpty(&s->dragThreshold);
      return 0;
    case WM_LBUTTONDBLCLK: NotifyAt(s, QKSPN_HEADERDBLCLK, QKSP_ALL, col, pt.x, pt.y); return 0;
    case WM_RBUTTONDOWN:
      // A right press during a left press or drag is ignored, as it would overwrite the press
      // point and threshold in use.
      if ((wp & MK_LBUTTON) || dragging) return 0;
      SetFocus(hwnd);
      SetCapture(hwnd);
      s->pressPoint = pt;
      SetRectEmpty(&s->dragThreshold);
      if (!WholeColumnSelected(s, col)) SetCurrentCell(s, QKSP_ALL, col, true);
      return 0;
    case WM_RBUTTONUP:
      if ((wp & MK_LBUTTON) || dragging || !Captured(s)) return 0;
      ReleaseCapture();
      NotifyAt(s, QKSPN_RCLICK, QKSP_ALL, ColumnAt(s, s->pressPoint.x), s->pressPoint.x, s->pressPoint.y);
      return 0;
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE && Captured(s)) {
        ReleaseCapture();
        ClipCursor(nullptr);
        SetRectEmpty(&s->dragThreshold);
        s->mouseState = 0;
        EndTimers(s);
      }
      return 0;
    default: return 0;
  }
}

// ---- the row headers --------------------------------------------------------------------------------------

void RefreshRowHeader(SpreadState* s, DWORD boundary) {
  LONG top, bottom;
  // Boundary n lies between rows n - 1 and n. For 5 the rectangle starts just above row 4 and runs
  // one row height past its end, so both neighbours are repainted. Boundary 0 uses row 0.
  const DWORD row = boundary > 0 ? boundary - 1 : 0;
  if (!RowSpan(s, row, &top, &bottom)) return;
  const RECT rc = {0, top - 2, s->cellArea.right, bottom + s->rowHeight + 2};
  InvalidateRect(s->hwnd, &rc, FALSE);
}

// All three flags together mean that the owner was offered the drag and answered 0, so the grid
// tracks the row move itself.
bool RowMoving(const SpreadState* s) {
  return (s->mouseState & (kDragging | kOffered | kDeclined)) == (kDragging | kOffered | kDeclined);
}

void EndInsertion(SpreadState* s) {
  if (s->insertionRow == QKSP_ALL) return;
  const DWORD old = s->insertionRow;
  // The marker is cleared before the repaint is requested, so the painting that follows no longer
  // finds it.
  s->insertionRow = QKSP_ALL;
  RefreshRowHeader(s, old);
}

LRESULT CALLBACK MouseRowHeaders(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  SpreadState* s = State(hwnd);
  if (!s) return 0;
  const POINT pt = MousePoint(lp);
  const bool simple = (s->exFlags & QKSPX_SIMPLESELECT) != 0;
  switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN: {
      SetFocus(hwnd);
      s->mouseState = 0;
      s->pressPoint = pt;
      // Without row selection a press here takes the focus and nothing more. No capture is set, so
      // the moves and the release do nothing.
      if (!(s->style & QKSPS_ROWSELECT)) return 0;
      SetCapture(hwnd);
      const bool ctrl = (wp & MK_CONTROL) != 0, shift = (wp & MK_SHIFT) != 0;
      const bool multiCtrl = ctrl && (s->exFlags & QKSPX_MULTIRANGE);
      if (ctrl) s->mouseState |= kCtrl;
      if (shift) {
        s->mouseState |= kShift;
        if (ExtendStyle(s)) {
          KeepActiveRangeOnly(s);
          ExtendSelectionToPoint(s, pt);
        }
      }
      const DWORD row = RowAt(s, pt.y);
      const bool makeCurrent = !(shift && (s->style & QKSPS_EXTENDROWS)) && !multiCtrl;
      auto current = [&](bool newSelection) {
        if (row == QKSP_ALL || row <= LastRow(s)) SetCurrentCell(s, row, QKSP_ALL, newSelection);
      };
      if (simple) {
        if (!multiCtrl) current(true);
        if (WholeRowSelected(s, row)) s->mouseState |= kInSelection;
      } else {
        bool newSelection = true;
        // Tested before the row becomes current: outside simple mode a row can be dragged only if
        // it was already selected at the press.
        if (WholeRowSelected(s, row)) {
          s->mouseState |= kInSelection;
          if (s->exFlags & QKSPX_DRAGSELECTION) newSelection = false;
        }
        if (makeCurrent) current(newSelection);
      }
      if (s->style & QKSPS_ROWMOVE) {
        s->insertionRow = BoundaryAt(s, pt.y);
        RefreshRowHeader(s, s->insertionRow);
        s->dragCursor = SeveralRows(s) ? g_cursors[5] : g_cursors[4];
      }
      SetThreshold(s, pt);
      RECT a = s->cellArea;
      a.left = 0;
      Shrunk(&s->autoScrollArea, a);
      return 0;
    }
    case WM_LBUTTONDBLCLK:
      NotifyAt(s, QKSPN_ROWHEADERDBLCLK, RowAt(s, pt.y), QKSP_ALL, pt.x, pt.y);
      return 0;
    case WM_MOUSEMOVE: {
      if (!Captured(s) || !(wp & (MK_LBUTTON | MK_RBUTTON))) return 0;
      if (!(s->mouseState & kDragging) && !PtInRect(&s->dragThreshold, pt)) {
        s->mouseState |= kDragging;
        if ((s->mouseState & kInSelection) &&
            ((s->style & QKSPS_ROWMOVE) || (s->exFlags & QKSPX_DRAGSELECTION))) {
          s->mouseState |= kOffered;
          const UINT code = (wp & MK_LBUTTON) ? QKSPN_BEGINDRAG : QKSPN_BEGINRDRAG;
          if (!NotifyAt(s, code, RowAt(s, pt.y), QKSP_ALL, pt.x, pt.y)) {
            s->mouseState |= kDeclined;
            // The drop area is set only once the owner has declined, because only then does the
            // grid handle the drop.
            s->dropArea = RECT{0, 0, s->cellArea.right, s->cellArea.bottom};
          }
        }
      }
      if (RowMoving(s)) {
        const DWORD b = BoundaryAt(s, pt.y);
        if (b != s->insertionRow) {
          const DWORD old = s->insertionRow;
          s->insertionRow = b;
          if (old != QKSP_ALL) RefreshRowHeader(s, old);
          RefreshRowHeader(s, b);
        }
        SetDragCursor(s, pt, false);
        if (!PtInRect(&s->autoScrollArea, pt)) StartTimer(s, 1);
      } else if ((s->mouseState & kDragging) && !(s->mouseState & kOffered) && ExtendStyle(s) && !simple) {
        if (!PtInRect(&s->autoScrollArea, pt))
          StartTimer(s, 2);
        else
          ExtendSelectionToPoint(s, pt);
      }
      return 0;
    }
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: {
      if (!Captured(s)) return 0;
      const DWORD state = s->mouseState;
      const bool left = msg == WM_LBUTTONUP;
      if (state & kDragging) {
        if (RowMoving(s) && (s->style & QKSPS_ROWMOVE) && PtInRect(&s->dropArea, pt)) {
          // The boundary must be read before EndInsertion resets it. Boundary 4 is the upper edge
          // of row 4, so dropping row 4 there is not reported. The notification's row is this
          // boundary, which can equal the row count for a drop after the last row.
          const DWORD boundary = s->insertionRow;
          EndInsertion(s);
          if (boundary != RowAt(s, s->pressPoint.y))
            NotifyAt(s, QKSPN_ROWMOVED, boundary, QKSP_ALL, pt.x, pt.y);
        } else if (!(state & kOffered) && !simple) {
          ExtendSelectionToPoint(s, pt);
        }
      } else if ((state & kCtrl) && (s->exFlags & QKSPX_MULTIRANGE)) {
        ToggleCell(s);
      } else if ((s->exFlags & QKSPX_DRAGSELECTION) && (state & kInSelection) && !(state & kShift) && left) {
        const DWORD row = RowAt(s, pt.y);
        if (row == QKSP_ALL || row <= LastRow(s)) SetCurrentCell(s, row, QKSP_ALL, true);
      }
      // The marker never outlives the drag.
      EndInsertion(s);
      EndDrag(s);
      // EndDrag has released the capture by now, so the owner can open a menu from this
      // notification.
      if (!left)
        NotifyAt(s, QKSPN_RCLICK, RowAt(s, s->pressPoint.y), QKSP_ALL, s->pressPoint.x, s->pressPoint.y);
      return 0;
    }
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE && Captured(s)) {
        ReleaseCapture();
        ClipCursor(nullptr);
        InvalidateRect(hwnd, nullptr, TRUE);
        EndInsertion(s);
        s->mouseState = 0;
        SetRectEmpty(&s->dragThreshold);
        EndTimers(s);
      }
      return 0;
    default: return 0;
  }
}

// Normalises a position that automatic scrolling reached.
void NormaliseScrollPosition(const SpreadState* s, DWORD& row, DWORD& col) {
  const bool realRow = row < QKSP_NOINDEX, realCol = col < QKSP_NOINDEX;
  if (realCol && row == QKSP_ALL && !(s->style & QKSPS_ROWSELECT)) row = 0;
  if (col == QKSP_ALL && realRow && !(s->style & QKSPS_COLSELECT)) col = s->frozen;
  // Where the selection cannot be extended, a position in the corner becomes the first row and the
  // first column that is not frozen.
  if (row == QKSP_ALL && col == QKSP_ALL && !ExtendStyle(s)) {
    row = 0;
    col = s->frozen;
  }
}

}  // namespace

HCURSOR ZoneCursor(const SpreadState* s) { return s->hitZone == 1 ? g_cursors[1] : g_cursors[0]; }

// The record belongs to the state, so a notification sent while this one is being handled
// overwrites it. Without a notify window the answer is 0, which callers take as not handled:
// CellPress keeps waiting for the release, and an offered drag counts as declined.
LRESULT NotifyAt(SpreadState* s, UINT code, DWORD row, DWORD column, LONG x, LONG y) {
  _spreadnotify& n = s->note;
  n.hdr.hwndFrom = s->hwnd;
  n.hdr.idFrom = (UINT_PTR)GetDlgCtrlID(s->hwnd);
  n.hdr.code = code;
  n.row = row;
  n.column = column;
  n.x = x;
  n.y = y;
  return s->notifyWnd ? SendMessageW(s->notifyWnd, WM_NOTIFY, n.hdr.idFrom, (LPARAM)&n) : 0;
}

DWORD BoundaryAt(const SpreadState* s, LONG y) {
  if (y < (LONG)s->headerHeight) return 0;
  const LONG rh = s->rowHeight > 0 ? s->rowHeight : 1;
  // Half a row is added so that the nearer edge wins. With a header of 20, rows of 16 and the view
  // starting at row 10, y = 43 gives 31 / 16 = 1 and boundary 11, while y = 44 gives 32 / 16 = 2
  // and boundary 12.
  const DWORD b = (DWORD)((y - (LONG)s->headerHeight + rh / 2) / rh) + s->vs.pos;
  return Min(b, s->rowCount);
}

void SetColumnPixels(SpreadState* s, DWORD column, LONG pixels) {
  if (column >= s->colCount) return;
  _spreadcol& c = s->columns[column];
  if (c.width >= 0) {
    if (s->averageWidth) {
      c.width = (SHORT)MulDiv(pixels, 8, s->averageWidth);
      // The pixel width is computed back from the rounded eighths, so that the two fields agree.
      // With an average width of 12, a request for 61 pixels gives 41 eighths and then 62 pixels.
      c.pixelWidth = (SHORT)MulDiv(c.width, s->averageWidth, 8);
    } else {
      c.pixelWidth = (SHORT)pixels;
    }
  } else {
    // A share of the free width grows in proportion: -250 at 100 pixels dragged to 150 becomes
    // -375. For 0 pixels it becomes -1 and not 0, because the sign marks the column as a share.
    c.width = pixels ? (SHORT)MulDiv(c.width, pixels, c.pixelWidth ? c.pixelWidth : 1) : (SHORT)-1;
    c.pixelWidth = (SHORT)pixels;
  }
}

// Chooses the handler for the mouse messages that follow from the zone under the pointer. While
// the grid has the capture the choice stays as it was, so a drag is finished by the handler that
// started it, wherever the pointer goes.
LRESULT HitTest(SpreadState* s, LPARAM lp) {
  const LRESULT ht = DefWindowProcW(s->hwnd, WM_NCHITTEST, 0, lp);
  if (ht != HTCLIENT || Captured(s)) return ht;
  POINT p = MousePoint(lp);
  ScreenToClient(s->hwnd, &p);
  WORD zone;
  if (p.x < (LONG)s->rowHeaderWidth) {
    zone = 3;
  } else {
    zone = p.y <= (LONG)s->headerHeight ? 2 : 0;
    s->hitColumn = ColumnAt(s, p.x);
    if (zone == 2 && (s->style & QKSPS_COLSIZE)) {
      // The 2 shifts the test so that a border catches the pointer from 1 pixel before it to 2
      // after. With row headers of 30 and a first column of 60, x = 91 leaves 63 - 60 = 3, which
      // is a hit with an offset of 1.
      LONG rest = p.x - (LONG)s->rowHeaderWidth + 2;
      const DWORD first = s->hs.pos > s->frozen ? s->hs.pos : s->frozen;
      for (DWORD c = 0; c < s->colCount; ++c) {
        // Columns scrolled out of view take no space. With 1 frozen column and the scroll position
        // at 4, columns 1 to 3 are passed over.
        if (c >= s->frozen && c < first) continue;
        if (s->columns[c].pixelWidth <= 0) continue;
        rest -= s->columns[c].pixelWidth;
        if (rest >= 1 && rest <= 4) {
          zone = 1;
          s->hitColumn = c;
          s->borderOffset = (DWORD)(rest - 2);
          break;
        }
        // The pointer lies before this border, so no later one can match.
        if (rest < 1) break;
      }
    }
  }
  s->hitZone = zone;
  // The order must follow the zone numbers: 0 cells, 1 column borders, 2 header row, 3 row
  // headers.
  static const WNDPROC handlers[4] = {MouseCells, MouseColumnSizer, MouseHeader, MouseRowHeaders};
  s->mouseHandler = handlers[zone];
  return ht;
}

// Timer 3 fires once for the tooltip. Timers 1 and 2 scroll while a drag is outside the area: 1
// moves only the view, for dragged columns and rows, and 2 also takes the end of the selection
// along.
void OnTimer(SpreadState* s, UINT_PTR id) {
  if (id == 3) {
    KillTimer(s->hwnd, 3);
    s->tooltipTimer = 0;
    UpdateTooltip(s);
    return;
  }
  if (id != 1 && id != 2) return;
  POINT cur;
  GetCursorPos(&cur);
  ScreenToClient(s->hwnd, &cur);
  const RECT& a = s->autoScrollArea;
  // Back inside, the timer stops and clears its flag, so that StartTimer can start it again when
  // the pointer next leaves.
  if (PtInRect(&a, cur) || !s->autoScrollTimer) {
    KillTimer(s->hwnd, id);
    s->autoScrollTimer = 0;
    return;
  }
  DWORD row, col;
  const _spreadrange* r = (s->active >= 0 && s->active < RangeCount(s)) ? &Ranges(s)[s->active] : nullptr;
  if (id == 2) {
    // Extension goes on from the end that moves, not from the anchor, so each tick adds one step
    // to what is already selected.
    row = r ? r->row2 : s->curRow;
    col = r ? r->col2 : s->curCol;
  } else {
    row = s->vs.pos;
    col = s->hs.pos;
  }
  if (cur.y >= a.bottom && (s->style & (QKSPS_EXTENDROWS | QKSPS_ROWMOVE))) {
    // Timer 1 aims past the visible page: position 10 with 20 rows shown gives row 31, limited to
    // the last row. Timer 2 goes one row beyond the range's end. From a whole-column position it
    // starts again at row 0.
    const DWORD base = id == 1 ? s->vs.pos + s->vs.page : row;
    row = base >= QKSP_NOINDEX ? 0 : Min(base + 1, LastRow(s));
  }
  if (cur.x >= a.right && (s->style & (QKSPS_EXTENDCOLS | QKSPS_COLMOVE))) {
    const DWORD base = id == 1 ? s->hs.pos + s->hs.page : col;
    col = base >= QKSP_NOINDEX ? 0 : Min(base + 1, LastColumn(s));
  }
  // Going up from row 0 leads to QKSP_ALL, the header position, and stays there on further ticks.
  if (cur.y < a.top) row = (row == 0 || row >= QKSP_NOINDEX) ? QKSP_ALL : row - 1;
  if (cur.x < a.left) {
    if (col <= s->frozen || col >= QKSP_NOINDEX) {
      // There is nothing left to scroll to on this side, so the next tick ends the timer. For a
      // selection the emptied area also makes CellMove extend directly on each move from then on.
      s->autoScrollTimer = 0;
      if (id == 2 && (s->style & QKSPS_EXTENDCOLS)) {
        SetRectEmpty(&s->autoScrollArea);
        ExtendSelectionToPoint(s, cur);
      }
    } else {
      --col;
    }
  }
  NormaliseScrollPosition(s, row, col);
  EnsureCellVisible(s, row, col);
  // At the limit the position no longer changes, and the selection is then not extended again on
  // every tick.
  if (id == 2 && ExtendStyle(s) && (!r || row != r->row2 || col != r->col2)) ExtendSelectionToCell(s, row, col);
}

}  // namespace qk::spread
