// The grid and the mouse, with injected input on the virtual clock: Ctrl+click on several ranges,
// clicks and drags in the cells, column borders, the header row and the row headers, and the
// automatic scrolling while a drag leaves the cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "spread_fixture.h"

using sptest::Spread;
using sptest::St;

namespace {

RECT MouseCell(HWND grid, DWORD row, DWORD col) {
  RECT r = {}, c = {};
  SendMessageW(grid, QKSPM_GETROWRECT, row, (LPARAM)&r);
  SendMessageW(grid, QKSPM_GETCOLUMNRECT, col, (LPARAM)&c);
  return RECT{c.left, r.top, c.right, r.bottom};
}

POINT Mid(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// The parent's answer to QKSPN_BEGINDRAG and QKSPN_BEGINRDRAG (the rest get the default).
void AnswerDrag(LRESULT answer) {
  edtest::Log().answer = [answer](UINT m, WPARAM, LPARAM l, LRESULT* r) {
    if (m != WM_NOTIFY) return false;
    const UINT code = reinterpret_cast<NMHDR*>(l)->code;
    if (code != QKSPN_BEGINDRAG && code != QKSPN_BEGINRDRAG) return false;
    *r = answer;
    return true;
  };
}

}  // namespace

TEST_F(Spread, CtrlClickSplitsAndTrimsRanges) {
  struct Case {
    DWORD row;
    std::vector<_spreadrange> want;
  } cases[] = {
      {4, {{2, 1, 3, 1}, {5, 1, 6, 1}}},
      {2, {{3, 1, 6, 1}}},
      {6, {{2, 1, 5, 1}}},
      {9, {{2, 1, 6, 1}, {9, 1, 9, 1}}},  // outside every range: a new one-cell range
  };
  Make(QKSPS_EXTENDROWS, 12, 3, QKSPX_MULTIRANGE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const _spreadrange one = {2, 1, 6, 1};
    ASSERT_EQ(Send(QKSPM_SETRANGES, 1, (LPARAM)&one), 1);
    const DWORD before = St(grid_)->curRow;
    Take(WM_NOTIFY);
    QkUi_Key(VK_CONTROL, TRUE);
    const POINT p = Mid(MouseCell(grid_, c.row, 1));
    Click(p.x, p.y);
    QkUi_Key(VK_CONTROL, FALSE);
    QkUi_PumpIdle();
    EXPECT_EQ(Ranges(), c.want);
    EXPECT_EQ(St(grid_)->curRow, before);  // Ctrl+click does not move the current cell
    const std::vector<UINT> notes = Notes();
    EXPECT_EQ(std::vector<UINT>(notes.end() - 2, notes.end()),
              (std::vector<UINT>{QKSPN_CURCELLCHANGED, QKSPN_SELCHANGED}));
  }
}

TEST_F(Spread, CellClicksAndTheirNotifications) {
  cols_[2].flags = QKSPC_CLICKABLE;
  Make(QKSPS_EDITOR, 6, 3);
  // A press right of the last column makes the column count current; no editor opens.
  RECT last = MouseCell(grid_, 1, 2);
  Click(last.right + 20, (last.top + last.bottom) / 2);
  EXPECT_EQ(Cur(), (std::pair<DWORD, DWORD>{1, 3}));
  Send(QKSPM_BEGINEDIT);
  EXPECT_FALSE(IsWindowVisible(Editor()));
  Take(WM_NOTIFY);

  // A clickable cell: pressed (18), left (19), pressed again (18), released after a drag (21);
  // a plain click is 20.
  const RECT c = MouseCell(grid_, 2, 2), away = MouseCell(grid_, 4, 0);
  Press(Mid(c).x, Mid(c).y);
  MoveTo(Mid(away).x, Mid(away).y);
  MoveTo(Mid(c).x, Mid(c).y);
  Release(Mid(c).x, Mid(c).y);
  Later();
  std::vector<UINT> notes = Notes();
  std::vector<UINT> clicks;
  for (UINT n : notes)
    if (n >= QKSPN_CELLPRESSED && n <= QKSPN_CELLDRAGRELEASED) clicks.push_back(n);
  EXPECT_EQ(clicks, (std::vector<UINT>{QKSPN_CELLPRESSED, QKSPN_CELLLEFT, QKSPN_CELLPRESSED, QKSPN_CELLDRAGRELEASED}));
  Click(Mid(c).x, Mid(c).y);
  clicks.clear();
  for (UINT n : Notes())
    if (n >= QKSPN_CELLPRESSED && n <= QKSPN_CELLDRAGRELEASED) clicks.push_back(n);
  EXPECT_EQ(clicks, (std::vector<UINT>{QKSPN_CELLPRESSED, QKSPN_CELLCLICKED}));

  // Right click: 3 at the press point; double-click: 4; header click 17 and double-click 10; row
  // header double-click 9.
  const RECT plain = MouseCell(grid_, 3, 1), head = MouseCell(grid_, QKSP_ALL, 1);
  Click(Mid(plain).x, Mid(plain).y, VK_RBUTTON);
  DoubleClick(Mid(plain).x, Mid(plain).y);
  Click(Mid(head).x, 3);
  DoubleClick(Mid(head).x, 3);
  DoubleClick(3, Mid(plain).y);
  // (A double-click starts with a click: the header's first one is a click too.)
  std::vector<UINT> want = {QKSPN_RCLICK,      QKSPN_DBLCLK,       QKSPN_HEADERCLICK,
                            QKSPN_HEADERCLICK, QKSPN_HEADERDBLCLK, QKSPN_ROWHEADERDBLCLK};
  std::vector<UINT> got;
  for (UINT n : Notes())
    if (n == QKSPN_RCLICK || n == QKSPN_DBLCLK || n == QKSPN_HEADERCLICK || n == QKSPN_HEADERDBLCLK ||
        n == QKSPN_ROWHEADERDBLCLK)
      got.push_back(n);
  EXPECT_EQ(got, want);
}

TEST_F(Spread, DragSelectionOffersTheDragToTheParent) {
  Make(QKSPS_EXTENDROWS, 8, 3, QKSPX_DRAGSELECTION);
  Current(1, 1);
  Send(QKSPM_EXTENDSELECTION, 3, 1);
  const std::vector<_spreadrange> selected = Ranges();
  AnswerDrag(0);
  Take(WM_NOTIFY);
  const RECT c = MouseCell(grid_, 2, 1), below = MouseCell(grid_, 5, 1);
  Press(Mid(c).x, Mid(c).y);
  EXPECT_EQ(Cur(), (std::pair<DWORD, DWORD>{1, 1}));  // a press inside the selection changes nothing yet
  MoveTo(Mid(below).x, Mid(below).y);
  MoveTo(Mid(below).x, Mid(below).y + 20);
  EXPECT_EQ(Notes(), (std::vector<UINT>{QKSPN_BEGINDRAG}));
  EXPECT_EQ(Ranges(), selected);
  Release(Mid(below).x, Mid(below).y + 20);
  Later();
  EXPECT_EQ(Ranges(), selected);
  // Released without moving: the cell becomes current with a new selection.
  Click(Mid(c).x, Mid(c).y);
  EXPECT_EQ(Cur(), (std::pair<DWORD, DWORD>{2, 1}));
  EXPECT_EQ(Ranges(), (std::vector<_spreadrange>{{2, 1, 2, 1}}));
}

TEST_F(Spread, DragBelowTheCellsScrollsOneRowPerTick) {
  Make(QKSPS_EXTENDROWS, 60, 3);
  auto* s = St(grid_);
  const RECT first = MouseCell(grid_, 0, 1);
  RECT client;
  GetClientRect(grid_, &client);
  Press(Mid(first).x, Mid(first).y);
  MoveTo(Mid(first).x, client.bottom + 30);
  ASSERT_EQ(s->autoScrollTimer, 1u);
  const DWORD end0 = Ranges()[0].row2;
  for (int tick = 1; tick <= 15; ++tick) {
    QkUi_Advance(100);
    EXPECT_EQ(Ranges()[0].row2, end0 + (DWORD)tick) << tick;
  }
  // The end stays in view.
  EXPECT_GE(s->vs.pos + s->vs.page, Ranges()[0].row2);
  EXPECT_GT(s->vs.pos, 0u);
  // Back inside: the timer stops.
  MoveTo(Mid(first).x, Mid(first).y);
  QkUi_Advance(300);
  EXPECT_EQ(s->autoScrollTimer, 0u);
  Release(Mid(first).x, Mid(first).y);
  EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(Spread, ColumnBordersResizeWithinTheirLimits) {
  Make(QKSPS_COLSIZE, 4, 4);
  auto* s = St(grid_);
  const RECT c1 = MouseCell(grid_, QKSP_ALL, 1);
  const LONG y = (LONG)s->headerHeight / 2;
  // Dragging far left: the cursor stops at the column's left edge + 4.
  Press(c1.right, y);
  EXPECT_EQ(s->hitZone, 1);
  RECT clip;
  GetClipCursor(&clip);
  POINT origin = {0, 0};
  ClientToScreen(grid_, &origin);
  EXPECT_EQ(clip.left - origin.x, c1.left + 4);
  MoveTo(c1.left - 50, y);
  Release(c1.left - 50, y);
  Later();
  EXPECT_GE(cols_[1].pixelWidth, 3);
  EXPECT_LE(cols_[1].pixelWidth, 4);
  GetClipCursor(&clip);
  EXPECT_GT(clip.right - clip.left, 1000);  // released
  EXPECT_EQ(GetCapture(), nullptr);

  // Shift+drag on the border right of a hidden column pulls the hidden one open.
  cols_[2].width = 0;
  s->layoutStale = 1;
  InvalidateRect(grid_, nullptr, TRUE);
  UpdateWindow(grid_);
  QkUi_PumpIdle();
  ASSERT_EQ(cols_[2].pixelWidth, 0);
  const RECT c3 = MouseCell(grid_, QKSP_ALL, 3);  // starts where the hidden column would
  const LONG w3 = cols_[3].pixelWidth;
  QkUi_Key(VK_SHIFT, TRUE);
  Press(c3.left, y);
  MoveTo(c3.left + 40, y);
  Release(c3.left + 40, y);
  QkUi_Key(VK_SHIFT, FALSE);
  Later();
  QkUi_PumpIdle();
  EXPECT_GE(cols_[2].pixelWidth, 38);
  EXPECT_LE(cols_[2].pixelWidth, 40);
  EXPECT_EQ(cols_[3].pixelWidth, w3);
}

TEST_F(Spread, RowMoveRunByTheGrid) {
  Make(QKSPS_ROWSELECT | QKSPS_ROWMOVE | QKSPS_EXTENDROWS, 8, 2);
  auto* s = St(grid_);
  const RECT r2 = MouseCell(grid_, 2, QKSP_ALL), r5 = MouseCell(grid_, 5, QKSP_ALL);
  Click(5, Mid(r2).y);  // the row header selects the whole row
  EXPECT_EQ(Ranges(), (std::vector<_spreadrange>{{2, QKSP_ALL, 2, QKSP_ALL}}));
  AnswerDrag(0);
  Take(WM_NOTIFY);
  Press(5, Mid(r2).y);
  MoveTo(5, r5.top + 2);
  EXPECT_EQ(s->mouseState & 0x38u, 0x38u);  // dragging, offered, declined: the grid moves the row
  EXPECT_EQ(s->insertionRow, 5u);
  DWORD movedTo = 0;
  edtest::Log().answer = [&](UINT m, WPARAM, LPARAM l, LRESULT*) {
    if (m == WM_NOTIFY && reinterpret_cast<NMHDR*>(l)->code == QKSPN_ROWMOVED)
      movedTo = reinterpret_cast<_spreadnotify*>(l)->row;
    return false;
  };
  MoveTo(5, r5.top + 3);
  Release(5, r5.top + 3);
  const std::vector<UINT> notes = Notes();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), (UINT)QKSPN_BEGINDRAG), 1);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), (UINT)QKSPN_ROWMOVED), 1);
  EXPECT_EQ(movedTo, 5u);
  EXPECT_EQ(s->insertionRow, QKSP_ALL);
  EXPECT_EQ(s->mouseState, 0u);
}
