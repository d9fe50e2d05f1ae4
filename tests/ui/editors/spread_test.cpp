// The grid control: registration, life cycle and the owner's default callbacks; the current cell,
// the selection and the keys that move them; scrolling; repainting after changes; and the in-place
// editor driven by injected keys on the headless window system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spread_fixture.h"
#include "ui/controls/qkcontrols.h"
#include "ui/toolkit/qkuitoolkit.h"

using edtest::Log;
using sptest::kGridClass;
using sptest::Spread;
using sptest::St;

// ---- registration and life cycle --------------------------------------------------------------------------

TEST(SpreadClasses, RegisteredOnceThroughTheControlLibrary) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  ASSERT_TRUE(qk::SetControlClassFunctions(QKSPREAD_CLASS, SpreadInitialize, SpreadTerminate));
  ASSERT_TRUE(QkControls_Initialize(inst, 1, u"S_"));
  WNDCLASSW wc;
  ASSERT_TRUE(GetClassInfoW(inst, u"S_QkKrn_Spread_Class", &wc));
  EXPECT_EQ(wc.style, (UINT)(CS_DBLCLKS | CS_GLOBALCLASS));
  EXPECT_EQ(wc.cbWndExtra, 0);
  EXPECT_EQ(wc.hbrBackground, (HBRUSH)(COLOR_WINDOW + 1));
  // Registered twice: 1 without a second registration.
  EXPECT_EQ(SpreadInitialize(inst, u"S_QkKrn_Spread_Class"), 1);
  // The editor is the system's EDIT with the grid's own procedure in front of it.
  WNDCLASSW edit, plain;
  ASSERT_TRUE(GetClassInfoW(inst, QKSPREADEDIT_CLASS, &edit));
  ASSERT_TRUE(GetClassInfoW(nullptr, u"EDIT", &plain));
  EXPECT_TRUE(edit.style & CS_GLOBALCLASS);
  EXPECT_EQ(edit.cbWndExtra, plain.cbWndExtra);
  EXPECT_NE(edit.lpfnWndProc, plain.lpfnWndProc);
  EXPECT_TRUE(QkControls_Terminate(inst, u"S_"));
  EXPECT_FALSE(GetClassInfoW(inst, u"S_QkKrn_Spread_Class", &wc));
  EXPECT_TRUE(GetClassInfoW(inst, QKSPREADEDIT_CLASS, &wc));  // the editor class stays
  qk::SetControlClassFunctions(QKSPREAD_CLASS, nullptr, nullptr);
}

TEST_F(Spread, WithoutAnOwnerNothingIsEditedAndTheDefaultsAnswer) {
  grid_ = CreateWindowExW(0, kGridClass, u"", WS_CHILD | WS_VISIBLE | QKSPS_EDITOR, 0, 0, 300, 200, parent_, (HMENU)7,
                          inst_, nullptr);
  ASSERT_NE(grid_, nullptr);
  EXPECT_EQ(St(grid_)->editState, qk::spread::kNoOwner);
  EXPECT_EQ(Send(QKSPM_GETNOTIFYWND), (LRESULT)parent_);
  HWND editor = Editor();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(GetDlgCtrlID(editor), QKSPREAD_EDITORID);
  EXPECT_EQ((DWORD)GetWindowLongW(editor, GWL_STYLE) & 0xFFFF0000u, (DWORD)(WS_CHILD | WS_BORDER));
  EXPECT_EQ((DWORD)GetWindowLongW(editor, GWL_EXSTYLE) & WS_EX_NOPARENTNOTIFY, (DWORD)WS_EX_NOPARENTNOTIFY);
  // Without WM_SETFONT the editor writes in the grid's font (UI font 100), not the system font.
  EXPECT_EQ((HFONT)SendMessageW(editor, WM_GETFONT, 0, 0), QkGetUIFont(100));
  Send(QKSPM_BEGINEDIT);
  EXPECT_FALSE(IsWindowVisible(editor));

  // A record with nothing but a row count: numbered empty rows through the default callbacks.
  _spreadcallbacks bare = {};
  bare.rowCount = 3;
  EXPECT_EQ(Send(QKSPM_SETCALLBACKS, 0, (LPARAM)&bare), 240);
  EXPECT_EQ(St(grid_)->editState, qk::spread::kIdle);
  EXPECT_EQ(Send(QKSPM_GETROWCOUNT), 3);
  _spreadcallbacks cb = {};
  EXPECT_EQ(Send(QKSPM_GETCALLBACKS, 0, (LPARAM)&cb), 240);
  EXPECT_EQ(cb.grid, grid_);
  EXPECT_EQ(cb.cell.capacity, 512u);
  EXPECT_EQ(cb.cell.text, cb.workBuffer);
  auto header = [&](UINT row, UINT col) {
    const _spreadcell* c = cb.GetRowHeaderText(&cb, row, col, 0);
    return std::u16string(c->text, c->length);
  };
  EXPECT_EQ(header(0, QKSP_ALL), u"1");
  EXPECT_EQ(header(2, QKSP_ALL), u"3");
  EXPECT_EQ(header(3, QKSP_ALL), u"");
  EXPECT_EQ(header(0, 1), u"");
  EXPECT_EQ(cb.GetCellText(&cb, 1, 1, 0)->length, 0u);
  EXPECT_EQ(cb.GetCellEditMode(&cb, 0, 0, 0), 0u);
  EXPECT_NE(cb.GetRowInfo(&cb, 0)->data, nullptr);
  EXPECT_EQ(cb.GetColumnDependency(&cb, 0, 1), 2u);
  // The default key filter keeps the keys of whole rows and of ranges over several columns.
  const _spreadrange cell = {1, 1, 1, 1}, wholeRow = {1, QKSP_ALL, 1, QKSP_ALL}, across = {1, 0, 1, 2};
  EXPECT_EQ(cb.FilterKey(&cb, &cell, WM_KEYDOWN, VK_F2, 0), 0u);
  EXPECT_NE(cb.FilterKey(&cb, &wholeRow, WM_KEYDOWN, VK_F2, 0), 0u);
  EXPECT_NE(cb.FilterKey(&cb, &across, WM_KEYDOWN, VK_F2, 0), 0u);
  EXPECT_EQ(cb.FilterKey(&cb, nullptr, WM_KEYDOWN, VK_F2, 0), 0u);

  // A null record suspends.
  EXPECT_EQ(Send(QKSPM_SETCALLBACKS, 0, 0), 240);
  EXPECT_EQ(St(grid_)->editState, qk::spread::kSuspended);

  // A second grid keeps a state of its own; the null font is UI font 100 and sizes the rows.
  HWND other =
      CreateWindowExW(0, kGridClass, u"", WS_CHILD | WS_VISIBLE, 0, 0, 300, 200, parent_, (HMENU)8, inst_, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(St(other), St(grid_));
  EXPECT_EQ(St(other)->editor, nullptr);
  SendMessageW(other, WM_SETFONT, 0, 0);
  EXPECT_EQ((HFONT)SendMessageW(other, WM_GETFONT, 0, 0), QkGetUIFont(100));
  SendMessageW(other, QKSPM_SETCALLBACKS, 0, (LPARAM)&bare);
  QkUi_PumpIdle();
  HDC dc = GetDC(other);
  HGDIOBJ old = SelectObject(dc, QkGetUIFont(100));
  SIZE zero;
  GetTextExtentPoint32W(dc, u"0", 1, &zero);
  SelectObject(dc, old);
  ReleaseDC(other, dc);
  EXPECT_EQ(SendMessageW(other, QKSPM_GETROWHEIGHT, 0, 0), zero.cy + 3);
  EXPECT_EQ(St(other)->rowHeaderWidth, (DWORD)(zero.cx * 5 + 8));  // 10000 rows: five digits
  DestroyWindow(other);
}

// ---- keys -------------------------------------------------------------------------------------------------

namespace {

struct Stroke {
  UINT vk;
  bool ctrl, shift;
};

struct KeyCase {
  const char* name;
  DWORD style;
  DWORD exFlags;
  bool appendRow;
  DWORD row, col;  // the start (QKSPM_SETCURCELL)
  std::vector<Stroke> keys;
  DWORD wantRow, wantCol;
  std::vector<_spreadrange> wantRanges;  // empty: one range at the new current cell
};

constexpr DWORD kAll = QKSP_ALL;
constexpr DWORD kSel = QKSPS_EDITOR | QKSPS_TOOLTIPS;  // no whole-row or whole-column forcing

// 20 rows, 4 columns, a vertical page of 5.
const KeyCase kKeyCases[] = {
    {"TabNextColumn", kSel, 0, false, 2, 1, {{VK_TAB, false, false}}, 2, 2, {}},
    {"TabWrapsToNextRow", kSel, 0, false, 2, 3, {{VK_TAB, false, false}}, 3, 0, {}},
    {"TabAtLastCellStaysInLastRow", kSel, 0, false, 19, 3, {{VK_TAB, false, false}}, 19, 0, {}},
    {"ShiftTabWrapsBack", kSel, 0, false, 2, 0, {{VK_TAB, false, true}}, 1, 3, {}},
    {"ShiftTabAtOrigin", kSel, 0, false, 0, 0, {{VK_TAB, false, true}}, 0, 0, {}},
    {"DownStopsAtLastRow", kSel, 0, false, 19, 1, {{VK_DOWN, false, false}}, 19, 1, {}},
    {"DownReachesAppendRow", kSel, 0, true, 19, 1, {{VK_DOWN, false, false}}, 20, 1, {}},
    {"UpStopsAtZero", kSel, 0, false, 0, 1, {{VK_UP, false, false}}, 0, 1, {}},
    {"LeftStopsAtZero", kSel, 0, false, 3, 0, {{VK_LEFT, false, false}}, 3, 0, {}},
    {"RightStopsAtLastColumn", kSel, 0, false, 3, 3, {{VK_RIGHT, false, false}}, 3, 3, {}},
    {"RowSelectLeftTakesTheRow", kSel | QKSPS_ROWSELECT, 0, false, 2, 0, {{VK_LEFT, false, false}}, 2, kAll, {}},
    {"RowSelectAloneKeepsWholeRows", QKSPS_ROWSELECT, 0, false, 2, 1, {{VK_DOWN, false, false}}, 3, kAll, {}},
    {"ColSelectUpTakesTheColumn", kSel | QKSPS_COLSELECT, 0, false, 0, 2, {{VK_UP, false, false}}, kAll, 2, {}},
    {"PageUpFromThree", kSel, 0, false, 3, 1, {{VK_PRIOR, false, false}}, 0, 1, {}},
    {"PageUpFromTen", kSel, 0, false, 10, 1, {{VK_PRIOR, false, false}}, 5, 1, {}},
    {"PageUpFromZero", kSel, 0, false, 0, 1, {{VK_PRIOR, false, false}}, 0, 1, {}},
    {"PageUpFromZeroColSelect", kSel | QKSPS_COLSELECT, 0, false, 0, 1, {{VK_PRIOR, false, false}}, kAll, 1, {}},
    {"PageDown", kSel, 0, false, 3, 1, {{VK_NEXT, false, false}}, 8, 1, {}},
    {"PageDownLimited", kSel, 0, false, 17, 1, {{VK_NEXT, false, false}}, 19, 1, {}},
    {"End", kSel, 0, true, 3, 1, {{VK_END, false, false}}, 19, 3, {}},
    {"Home", kSel, 0, false, 7, 2, {{VK_HOME, false, false}}, 0, 0, {}},
    {"ShiftDownTwiceExtends",
     kSel | QKSPS_EXTENDROWS,
     0,
     false,
     2,
     1,
     {{VK_DOWN, false, true}, {VK_DOWN, false, true}},
     2,
     1,
     {{2, 1, 4, 1}}},
    {"ShiftDownTwiceSimpleSelect",
     kSel | QKSPS_EXTENDROWS,
     QKSPX_SIMPLESELECT,
     false,
     2,
     1,
     {{VK_DOWN, false, true}, {VK_DOWN, false, true}},
     4,
     1,
     {{2, 1, 4, 1}}},
    {"ShiftRightWithoutExtendColsKeepsTheColumn",
     kSel | QKSPS_EXTENDROWS,
     0,
     false,
     2,
     1,
     {{VK_RIGHT, false, true}},
     2,
     1,
     {{2, 1, 2, 1}}},
    {"ShiftWithoutExtensionMoves", kSel, 0, false, 2, 1, {{VK_DOWN, false, true}}, 3, 1, {}},
    {"CtrlMovesWithoutSelectingInMultiRange",
     kSel,
     QKSPX_MULTIRANGE,
     false,
     2,
     1,
     {{VK_DOWN, true, false}, {VK_RIGHT, true, false}},
     3,
     2,
     {{2, 1, 2, 1}}},
};

}  // namespace

TEST_F(Spread, KeysMoveTheCurrentCellAndTheSelection) {
  for (const KeyCase& k : kKeyCases) {
    SCOPED_TRACE(k.name);
    Make(k.style, 20, 4, k.exFlags, k.appendRow);
    SetPage(5);
    Current(k.row, k.col);
    for (const Stroke& s : k.keys) Key(s.vk, s.ctrl, s.shift);
    EXPECT_EQ(Cur(), std::make_pair(k.wantRow, k.wantCol));
    const std::vector<_spreadrange> want =
        k.wantRanges.empty() ? std::vector<_spreadrange>{{k.wantRow, k.wantCol, k.wantRow, k.wantCol}} : k.wantRanges;
    EXPECT_EQ(Ranges(), want);
    if (std::string(k.name) == "ShiftDownTwiceExtends") { EXPECT_EQ(St(grid_)->editState, qk::spread::kRange); }
    DestroyWindow(grid_);
    grid_ = nullptr;
  }
}

TEST_F(Spread, KeysThatSendCommandsOrNotify) {
  Make(kSel);
  Current(2, 1);
  struct {
    Stroke key;
    std::vector<UINT> done;  // DoCommand
    std::vector<UINT> queried;
  } cases[] = {
      {{'C', true, false}, {}, {WM_COPY}},         {{'X', true, false}, {}, {WM_CUT}},
      {{'V', true, false}, {}, {WM_PASTE}},        {{'Z', true, false}, {WM_UNDO}, {}},
      {{'A', true, false}, {QKSPC_SELECTALL}, {}}, {{'Z', true, true}, {QKSPC_REDO}, {}},
      {{VK_DELETE, false, false}, {WM_CLEAR}, {}}, {{VK_DELETE, false, true}, {}, {WM_CUT}},
      {{VK_DELETE, true, false}, {}, {}},          {{VK_INSERT, false, true}, {}, {WM_PASTE}},
      {{VK_INSERT, true, false}, {}, {WM_COPY}},   {{'Q', true, false}, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.key.vk);
    owner_.done.clear();
    owner_.queried.clear();
    Key(c.key.vk, c.key.ctrl, c.key.shift);
    EXPECT_EQ(owner_.done, c.done);
    EXPECT_EQ(owner_.queried, c.queried);
    EXPECT_EQ(Cur(), std::make_pair(2u, 1u));
  }
  // Ctrl with another key (Ctrl itself too) only asks the owner's filter.
  owner_.filtered.clear();
  Key('Q', true);
  EXPECT_EQ(owner_.filtered, (std::vector<UINT>{VK_CONTROL, 'Q'}));
  EXPECT_FALSE(IsWindowVisible(Editor()));
  // Backspace undoes only with bit 25 of the key data.
  owner_.done.clear();
  SendMessageW(grid_, WM_KEYDOWN, VK_BACK, 1);
  EXPECT_TRUE(owner_.done.empty());
  SendMessageW(grid_, WM_KEYDOWN, VK_BACK, 1 | (1 << 25));
  EXPECT_EQ(owner_.done, std::vector<UINT>{WM_UNDO});
  // The menu key and Shift+F10 ask for the context menu at the current cell.
  Log().messages.clear();
  Key(VK_APPS);
  Key(VK_F10, false, true);
  RECT rc;
  ASSERT_TRUE(qk::spread::CellRect(St(grid_), 2, 1, &rc));
  std::vector<edtest::Message> menus;
  for (const edtest::Message& m : Log().messages)
    if (m.msg == WM_NOTIFY && m.code == QKSPN_CONTEXTMENU) menus.push_back(m);
  EXPECT_EQ(menus.size(), 2u);
  EXPECT_EQ(St(grid_)->note.x, rc.left + 3);
  EXPECT_EQ(St(grid_)->note.y, rc.top + 3);
}

TEST_F(Spread, CurrentCellNotificationsAndClamping) {
  Make(kSel | QKSPS_EXTENDROWS);
  Current(2, 1);
  Notes();
  Key(VK_DOWN);
  EXPECT_EQ(Notes(), (std::vector<UINT>{QKSPN_CURCELLCHANGED, QKSPN_SELCHANGED}));
  // A new selection on the same cell as a wider range: the selection changes, the cell does not.
  Send(QKSPM_EXTENDSELECTION, 5, 1);
  Notes();
  Current(3, 1);
  EXPECT_EQ(Notes(), std::vector<UINT>{QKSPN_SELCHANGED});
  Current(3, 1);
  EXPECT_TRUE(Notes().empty());
  // Rows past the count stop at the count; 65535 keeps whole columns only where they can be selected.
  EXPECT_EQ(Send(QKSPM_SETCURCELL, 500, 2), MAKELONG(20, 2));
  EXPECT_EQ(Send(QKSPM_SETCURCELL, QKSP_ALL, 2), MAKELONG(0, 2));
  EXPECT_EQ(Send(QKSPM_SETCURCELL, 1, 9), MAKELONG(1, 3));
  EXPECT_EQ(Send(QKSPM_SETCURCELL, 1, 0xFF80), MAKELONG(1, 3));
}

// ---- scrolling --------------------------------------------------------------------------------------------

TEST_F(Spread, ScrollRecordsFollowTheCurrentCell) {
  Make(kSel, 100);
  SetPage(5);
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_ALL;
  ASSERT_TRUE(GetScrollInfo(grid_, SB_VERT, &si));
  EXPECT_EQ(si.nMin, 0);
  EXPECT_EQ(si.nMax, (int)(St(grid_)->vs.max + 5 - 1));
  EXPECT_EQ(St(grid_)->vs.max, 99u - 5u);
  EXPECT_EQ(si.nPage, 5u);
  // Moving below the page scrolls so that the row is the last one shown.
  Current(5, 0);
  EXPECT_EQ(Send(QKSPM_GETTOPROW), 0);
  Key(VK_DOWN);
  EXPECT_EQ(Send(QKSPM_GETTOPROW), 1);
  Current(50, 0);
  EXPECT_EQ(Send(QKSPM_GETTOPROW), 45);
  Current(10, 0);
  EXPECT_EQ(Send(QKSPM_GETTOPROW), 10);
  ASSERT_TRUE(GetScrollInfo(grid_, SB_VERT, &si));
  EXPECT_EQ(si.nPos, 10);
  // The scroll bar's codes.
  struct {
    WPARAM code;
    DWORD want;
  } bar[] = {{SB_LINEDOWN, 11},
             {SB_LINEUP, 10},
             {SB_PAGEDOWN, 15},
             {SB_PAGEUP, 10},
             {MAKEWPARAM(SB_THUMBTRACK, 500), 94},
             {SB_LINEDOWN, 94},
             {MAKEWPARAM(SB_THUMBPOSITION, 2), 2},
             {SB_PAGEUP, 0},
             {SB_LINEUP, 0},
             {SB_ENDSCROLL, 0}};
  for (auto& b : bar) {
    Send(WM_VSCROLL, b.code);
    EXPECT_EQ(Send(QKSPM_GETTOPROW), (LRESULT)b.want) << b.code;
  }
  // The wheel scrolls three lines a notch; the middle button runs the automatic scrolling until
  // it is released, and a wheel step ends a run under way.
  Send(WM_MOUSEWHEEL, MAKEWPARAM(0, (WORD)(SHORT)-WHEEL_DELTA));
  EXPECT_EQ(Send(QKSPM_GETTOPROW), 3);
  Send(WM_MBUTTONDOWN, MK_MBUTTON, MAKELPARAM(40, 40));
  EXPECT_TRUE(QkWheel_AutoScrollInProgress(&St(grid_)->autoScroll));
  Send(WM_MBUTTONUP, 0, MAKELPARAM(40, 40));
  EXPECT_FALSE(QkWheel_AutoScrollInProgress(&St(grid_)->autoScroll));
  Send(WM_MBUTTONDOWN, MK_MBUTTON, MAKELPARAM(40, 40));
  Send(WM_MOUSEWHEEL, MAKEWPARAM(0, (WORD)(SHORT)WHEEL_DELTA));
  EXPECT_FALSE(QkWheel_AutoScrollInProgress(&St(grid_)->autoScroll));
  EXPECT_EQ(Send(QKSPM_GETTOPROW), 0);
  Send(WM_MOUSEWHEEL, MAKEWPARAM(0, (WORD)(SHORT)-WHEEL_DELTA));
  // Distances in pixels are limited to 8192 either way.
  auto* s = St(grid_);
  EXPECT_EQ(qk::spread::ComputeVertical(s, 4), -s->rowHeight);
  s->rowHeight = 200;
  EXPECT_EQ(qk::spread::ComputeVertical(s, 90), -8192);
  EXPECT_EQ(qk::spread::ComputeVertical(s, 0), 8192);
}

TEST_F(Spread, HorizontalScrollingKeepsFrozenColumnsAndFitsColumns) {
  cols_[4].width = 16;  // two characters: a narrow column
  for (DWORD fit : {0u, (DWORD)QKSPX_FITCOLUMNS}) {
    SCOPED_TRACE(fit);
    Make(kSel, 10, 8, fit, false, 0, 150);
    auto* s = St(grid_);
    const LONG w = s->columns[0].pixelWidth;
    ASSERT_GT(w, 0);
    // Room for two and a half columns right of the row headers and one frozen column.
    Send(QKSPM_SETFROZENCOLUMNS, 1);
    SetWindowPos(grid_, nullptr, 0, 0, (int)s->rowHeaderWidth + w + 1 + w * 5 / 2, 150, SWP_NOMOVE | SWP_NOZORDER);
    QkUi_PumpIdle();
    EXPECT_EQ(s->hs.min, 1u);
    EXPECT_EQ(s->hs.page, 1u);  // two whole columns fit, counted back from the last: page 2 - 1
    EXPECT_EQ(s->hs.max, 6u);
    // Column 5 at the right edge: column - page, or with fitting the smallest first column that
    // shows it whole (the narrow column 4 and column 3 fit beside it).
    Current(0, 5);
    EXPECT_EQ(s->hs.pos, fit ? 3u : 4u);
    Current(0, 2);
    EXPECT_EQ(s->hs.pos, 2u);
    Current(0, 0);  // frozen: no horizontal scroll
    EXPECT_EQ(s->hs.pos, 2u);
    Current(0, 7);
    EXPECT_EQ(s->hs.pos, 6u);
    DestroyWindow(grid_);
    grid_ = nullptr;
  }
}

// ---- repainting after changes ------------------------------------------------------------------------------

TEST_F(Spread, RefreshFlagsChooseTheRepaintedArea) {
  Make(kSel);
  auto* s = St(grid_);
  RECT cell;
  ASSERT_TRUE(qk::spread::CellRect(s, 2, 1, &cell));
  struct {
    UINT flags;
    RECT want;
  } cases[] = {
      {QKSPR_CELL, {cell.left - 2, cell.top - 2, cell.right + 2, cell.bottom + 2}},
      {QKSPR_ROW, {s->cellArea.left, cell.top - 2, s->cellArea.right, cell.bottom + 2}},
      {QKSPR_ROW | QKSPR_ROWHEADER, {0, cell.top - 2, s->cellArea.right, cell.bottom + 2}},
      {QKSPR_COLUMN, {cell.left - 2, s->cellArea.top, cell.right + 2, s->cellArea.bottom}},
      {QKSPR_COLUMN | QKSPR_HEADER, {cell.left - 2, 0, cell.right + 2, s->cellArea.bottom}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.flags);
    QkUi_PumpIdle();
    Send(QKSPM_REFRESHCELL, 2, MAKELONG(1, c.flags));
    RECT got;
    ASSERT_TRUE(GetUpdateRect(grid_, &got, FALSE));
    RECT client;
    GetClientRect(grid_, &client);
    IntersectRect(&c.want, &c.want, &client);
    EXPECT_TRUE(EqualRect(&got, &c.want)) << got.left << "," << got.top << "," << got.right << "," << got.bottom;
  }
  // Dependent columns are asked in order until one answers "whole row".
  QkUi_PumpIdle();
  owner_.stopDependencyAt = 2;
  Send(QKSPM_REFRESHCELL, 2, MAKELONG(1, QKSPR_DEPENDENTS));
  EXPECT_EQ(owner_.dependencies, (std::vector<UINT>{0, 1, 2}));
  RECT got;
  ASSERT_TRUE(GetUpdateRect(grid_, &got, FALSE));
  EXPECT_LE(got.left, s->cellArea.left);
  EXPECT_EQ(got.right, s->cellArea.right);
}

TEST_F(Spread, RowCountChangesPostOneRefresh) {
  Make(kSel);
  owner_.setResult = QKSPR_CELL | QKSPR_ROWCOUNT;
  owner_.cells.resize(25, owner_.cells[0]);
  Send(QKSPM_SETCURCELLTEXT, 3, (LPARAM)u"x");
  Send(QKSPM_SETCURCELLTEXT, 3, (LPARAM)u"y");
  int posted = 0;
  MSG m;
  while (PeekMessageW(&m, grid_, QKSPM_REFRESHROWS, QKSPM_REFRESHROWS, PM_REMOVE)) {
    ++posted;
    DispatchMessageW(&m);
  }
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(Send(QKSPM_GETROWCOUNT), 25);
  // Fewer rows pull the current row back to the last one.
  Current(24, 2);
  owner_.cells.resize(10);
  EXPECT_EQ(Send(QKSPM_REFRESHROWS), 25);
  EXPECT_EQ(Cur(), std::make_pair(9u, 2u));
}

// ---- the in-place editor ------------------------------------------------------------------------------------

TEST_F(Spread, TypingReplacesTheCellTextAndEnterCommits) {
  Make(kSel);
  Current(2, 1);
  Notes();
  QkUi_Type(u"a");
  HWND editor = Editor();
  ASSERT_TRUE(IsWindowVisible(editor));
  EXPECT_EQ(GetFocus(), editor);
  EXPECT_EQ(EditorText(), u"a");
  EXPECT_EQ(St(grid_)->editState, qk::spread::kEditing);
  QkUi_Type(u"b");
  Key(VK_RETURN);
  ASSERT_EQ(owner_.sets.size(), 1u);
  EXPECT_EQ(owner_.sets[0].row, 2u);
  EXPECT_EQ(owner_.sets[0].col, 1u);
  EXPECT_EQ(owner_.sets[0].code, 3u);
  EXPECT_EQ(owner_.sets[0].text, u"ab");
  EXPECT_FALSE(IsWindowVisible(editor));
  EXPECT_EQ(GetFocus(), grid_);
  EXPECT_EQ(Cur(), std::make_pair(2u, 1u));  // the main Enter only commits
  const std::vector<UINT> notes = Notes();
  EXPECT_EQ(notes, (std::vector<UINT>{QKSPN_EDITORSHOWING, QKSPN_CELLCOMMITTED, QKSPN_EDITORHIDDEN}));

  // F2 opens the editor on the old text, all of it selected; Escape leaves the cell alone.
  Key(VK_F2);
  EXPECT_EQ(EditorText(), u"ab");
  DWORD a = 9, b = 9;
  SendMessageW(editor, EM_GETSEL, (WPARAM)&a, (LPARAM)&b);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 2u);
  QkUi_Type(u"zz");
  Key(VK_ESCAPE);
  EXPECT_EQ(owner_.sets.size(), 1u);
  EXPECT_FALSE(IsWindowVisible(editor));

  // The keypad's Enter commits and moves one row down.
  Key(VK_F2);
  QkUi_Type(u"k");
  PostMessageW(editor, WM_KEYDOWN, VK_RETURN, 1 | (1 << 24));
  QkUi_PumpIdle();
  ASSERT_EQ(owner_.sets.size(), 2u);
  EXPECT_EQ(owner_.sets[1].text, u"k");
  EXPECT_EQ(Cur(), std::make_pair(3u, 1u));

  // Tab commits and moves on; an unchanged text is not stored.
  Key(VK_F2);
  QkUi_Type(u"t");
  Key(VK_TAB);
  ASSERT_EQ(owner_.sets.size(), 3u);
  EXPECT_EQ(owner_.sets[2].text, u"t");
  EXPECT_EQ(Cur(), std::make_pair(3u, 2u));
  Key(VK_F2);
  Key(VK_TAB);
  EXPECT_EQ(owner_.sets.size(), 3u);
  EXPECT_EQ(Cur(), std::make_pair(3u, 3u));
}

TEST_F(Spread, EditModesDecideTheEditorKind) {
  cols_[1].flags = QKSPC_EDITBYCALLBACK;
  cols_[2].flags = QKSPC_CLICKABLE | QKSPC_EDITABLE;
  cols_[3].flags = 0;
  Make(kSel);
  Current(1, 1);
  owner_.editMode = 3;
  Key(VK_F2);
  HWND multi = Editor();
  ASSERT_TRUE(IsWindowVisible(multi));
  EXPECT_TRUE(GetWindowLongW(multi, GWL_STYLE) & ES_MULTILINE);
  EXPECT_EQ((HFONT)SendMessageW(multi, WM_GETFONT, 0, 0), QkGetUIFont(100));  // made anew, in the grid's font
  // It is fitted to its text: at least 100 pixels wide, and wider and taller as lines grow.
  RECT before, after;
  GetWindowRect(multi, &before);
  EXPECT_GE(before.right - before.left, 101);
  SetWindowTextW(multi, u"a rather long line of text that needs room\nand a second line\nand a third");
  GetWindowRect(multi, &after);
  EXPECT_GT(after.right - after.left, before.right - before.left);
  EXPECT_GT(after.bottom - after.top, before.bottom - before.top);
  // A multi-line editor keeps Up and Down.
  Key(VK_DOWN);
  EXPECT_EQ(Cur(), std::make_pair(1u, 1u));
  EXPECT_TRUE(IsWindowVisible(multi));
  Key(VK_ESCAPE);
  Current(1, 0);
  Key(VK_F2);
  HWND single = Editor();
  ASSERT_TRUE(IsWindowVisible(single));
  EXPECT_FALSE(GetWindowLongW(single, GWL_STYLE) & ES_MULTILINE);
  EXPECT_FALSE(IsWindow(multi));
  Key(VK_ESCAPE);
  struct {
    DWORD col;
    UINT mode;
  } closed[] = {{1, 0}, {1, 2}, {2, 1}, {3, 1}};  // asked and refused; clickable; not editable
  for (auto& c : closed) {
    SCOPED_TRACE(c.col);
    owner_.editMode = c.mode;
    Current(1, c.col);
    Key(VK_F2);
    QkUi_Type(u"q");
    EXPECT_FALSE(IsWindowVisible(Editor()));
    EXPECT_EQ(St(grid_)->editState, qk::spread::kIdle);
  }
  // The owner's filter takes the key first.
  owner_.filterResult = 1;
  Current(1, 0);
  Key(VK_F2);
  EXPECT_FALSE(IsWindowVisible(Editor()));
}

TEST_F(Spread, EditorCanBeRefusedSuspendedOrMissing) {
  Make(kSel);
  Current(1, 0);
  Log().answer = [](UINT m, WPARAM, LPARAM l, LRESULT* r) {
    if (m != WM_NOTIFY || reinterpret_cast<NMHDR*>(l)->code != (UINT)QKSPN_EDITORSHOWING) return false;
    *r = -1;
    return true;
  };
  Send(QKSPM_BEGINEDIT);
  EXPECT_FALSE(IsWindowVisible(Editor()));
  EXPECT_EQ(St(grid_)->editState, qk::spread::kIdle);
  Log().answer = nullptr;
  // Suspended: no editing; an open editor is committed first.
  Send(QKSPM_BEGINEDIT);
  QkUi_Type(u"s");
  Send(QKSPM_SUSPEND, 1);
  ASSERT_EQ(owner_.sets.size(), 1u);
  EXPECT_EQ(owner_.sets[0].text, u"s");
  Send(QKSPM_BEGINEDIT);
  EXPECT_FALSE(IsWindowVisible(Editor()));
  Send(QKSPM_SUSPEND, 0);
  Send(QKSPM_BEGINEDIT);
  EXPECT_TRUE(IsWindowVisible(Editor()));
  Send(QKSPM_ENDEDIT);
  DestroyWindow(grid_);
  // Without the editor style nothing opens.
  Make(QKSPS_TOOLTIPS);
  EXPECT_EQ(Editor(), nullptr);
  QkUi_Type(u"a");
  Key(VK_F2);
  EXPECT_EQ(St(grid_)->editState, qk::spread::kIdle);
}

TEST_F(Spread, TabInAOneColumnGridOnTheLastRowCommits) {
  Make(kSel, 3, 1);
  Current(2, 0);
  Key(VK_F2);
  QkUi_Type(u"w");
  Key(VK_TAB);
  ASSERT_EQ(owner_.sets.size(), 1u);
  EXPECT_EQ(owner_.sets[0].text, u"w");
  EXPECT_EQ(Cur(), std::make_pair(2u, 0u));
  EXPECT_FALSE(IsWindowVisible(Editor()));
}

TEST_F(Spread, FocusAndDialogCodes) {
  Make(kSel);
  HWND other =
      CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE, 0, 300, 50, 20, parent_, nullptr, inst_, nullptr);
  Notes();
  SetFocus(other);
  QkUi_PumpIdle();
  EXPECT_EQ(Notes(), std::vector<UINT>{QKSPN_KILLFOCUS});
  SetFocus(grid_);
  QkUi_PumpIdle();
  EXPECT_EQ(Notes(), std::vector<UINT>{QKSPN_SETFOCUS});
  // The editor taking the focus is not the grid losing it.
  Key(VK_F2);
  EXPECT_EQ(Notes(), (std::vector<UINT>{QKSPN_EDITORSHOWING}));
  Key(VK_ESCAPE);
  Notes();
  Send(QKSPM_SETDLGCODE, 0, 0x10000000 | DLGC_WANTALLKEYS | DLGC_WANTARROWS | DLGC_WANTCHARS);
  EXPECT_EQ(Send(WM_GETDLGCODE, VK_RETURN), DLGC_WANTARROWS | DLGC_WANTCHARS);
  EXPECT_EQ(Send(WM_GETDLGCODE, VK_ESCAPE), DLGC_WANTARROWS | DLGC_WANTCHARS);
  EXPECT_EQ(Send(WM_GETDLGCODE, VK_TAB), DLGC_WANTALLKEYS | DLGC_WANTARROWS | DLGC_WANTCHARS);
  SetCapture(grid_);
  EXPECT_EQ(Send(WM_GETDLGCODE, VK_ESCAPE), DLGC_WANTALLKEYS | DLGC_WANTARROWS | DLGC_WANTCHARS);
  ReleaseCapture();
  Key(VK_F2);
  EXPECT_EQ(Send(WM_GETDLGCODE, VK_RETURN), DLGC_WANTALLKEYS | DLGC_WANTARROWS | DLGC_WANTCHARS);
  EXPECT_EQ(SendMessageW(Editor(), WM_GETDLGCODE, VK_TAB, 0) & DLGC_WANTALLKEYS, DLGC_WANTALLKEYS);
  DestroyWindow(other);
}

TEST_F(Spread, ARangeGrowingOutOfAnEditedCellKeepsTheText) {
  Make(kSel | QKSPS_EXTENDROWS, 8);
  Current(2, 1);
  Key(VK_F2);
  QkUi_Type(u"m");
  Key(VK_DOWN, false, true);
  ASSERT_EQ(owner_.sets.size(), 1u);
  EXPECT_EQ(owner_.sets[0].text, u"m");
  EXPECT_EQ(St(grid_)->editState, qk::spread::kRange);
  EXPECT_EQ(GetFocus(), grid_);
  EXPECT_EQ(Ranges(), (std::vector<_spreadrange>{{2, 1, 3, 1}}));
  // Extending to a point: the cell under it, nothing below the last row.
  auto* s = St(grid_);
  RECT cell;
  ASSERT_TRUE(qk::spread::CellRect(s, 5, 1, &cell));
  qk::spread::ExtendSelectionToPoint(s, POINT{cell.left + 2, cell.top + 2});
  EXPECT_EQ(Ranges(), (std::vector<_spreadrange>{{2, 1, 5, 1}}));
  qk::spread::ExtendSelectionToPoint(s, POINT{cell.left + 2, cell.top + 4 * s->rowHeight});
  EXPECT_EQ(Ranges(), (std::vector<_spreadrange>{{2, 1, 5, 1}}));
}
