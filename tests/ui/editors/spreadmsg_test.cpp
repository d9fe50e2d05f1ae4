// The grid's private messages as its owner uses them: columns, rows and geometry, the current
// cell and the selection ranges, cells, the edit commands on the clipboard, and the owner record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "spread_fixture.h"
#include "ui/toolkit/qkuitoolkit.h"

using edtest::Log;
using sptest::Spread;
using sptest::St;

namespace {

constexpr DWORD kPlain = QKSPS_EDITOR | QKSPS_TOOLTIPS;

std::vector<DWORD> Ids(const _spreadcol* cols, int n) {
  std::vector<DWORD> ids;
  for (int i = 0; i < n; ++i) ids.push_back(cols[i].id);
  return ids;
}

SIZE TextSize(LPCWSTR text) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, QkGetUIFont(100));
  SIZE sz = {};
  GetTextExtentPoint32W(dc, text, lstrlenW(text), &sz);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return sz;
}

}  // namespace

TEST_F(Spread, ColumnMessages) {
  Make(kPlain, 6, 4);
  auto* s = St(grid_);
  _spreadcolset got = {};
  EXPECT_EQ(Send(QKSPM_GETCOLUMNS, 0, (LPARAM)&got), (LRESULT)cols_);
  EXPECT_EQ(got.count, 4u);
  EXPECT_EQ(got.capacity, 8u);
  EXPECT_EQ(got.titles, kTitles);
  EXPECT_EQ(Send(QKSPM_GETCOLUMNCOUNT), 4);

  // Moving whole columns inside the owner's array.
  struct {
    WPARAM target;
    _spreadrange range;
    std::vector<DWORD> ids;
  } moves[] = {
      {0, {QKSP_ALL, 1, QKSP_ALL, 2}, {1, 2, 0, 3}},
      {2, {QKSP_ALL, 1, QKSP_ALL, 2}, {1, 2, 0, 3}},  // the target inside the block
      {3, {QKSP_ALL, 2, QKSP_ALL, 1}, {1, 2, 0, 3}},  // right behind it: the same place
      {4, {QKSP_ALL, 0, QKSP_ALL, 0}, {2, 0, 3, 1}},
      {0, {0, 2, 5, 2}, {2, 0, 3, 1}},                // not every row
      {0, {QKSP_ALL, 0, QKSP_ALL, 3}, {2, 0, 3, 1}},  // every column
  };
  for (auto& m : moves) {
    Send(QKSPM_MOVECOLUMNS, m.target, (LPARAM)&m.range);
    EXPECT_EQ(Ids(cols_, 4), m.ids) << m.target;
  }

  // The sort mark's column.
  struct {
    WPARAM down;
    LPARAM col;
    LRESULT want;
  } sorts[] = {{1, 2, 2}, {0, 9, 4}, {0, 0xFFFF, 0xFFFF}};
  for (auto& c : sorts) {
    EXPECT_EQ(Send(QKSPM_SETSORTCOLUMN, c.down, c.col), c.want);
    EXPECT_EQ(s->sortDescending, (DWORD)c.down);
  }

  // Frozen columns: a first scrolled column at the old count follows the new count.
  EXPECT_EQ(Send(QKSPM_SETFROZENCOLUMNS, 1), 0);
  EXPECT_EQ(Send(QKSPM_GETFROZENCOLUMNS), 1);
  EXPECT_EQ(s->hs.pos, 1u);
  EXPECT_EQ(s->hs.min, 1u);
  Send(QKSPM_SETFROZENCOLUMNS, 0);

  // Automatic widths: the owner's, at least 8 pixels, or measured when the owner answers 0.
  const int avg = s->averageWidth;
  ASSERT_GT(avg, 0);
  auto px = [&](int w) { return MulDiv(MulDiv(w, 8, avg), avg, 8); };
  owner_.autoWidth = 50;
  EXPECT_EQ(Send(QKSPM_AUTOSIZECOLUMN, 1), 50);
  EXPECT_EQ(cols_[1].pixelWidth, px(50));
  owner_.autoWidth = 3;
  EXPECT_EQ(Send(QKSPM_AUTOSIZECOLUMN, 1), 8);
  EXPECT_EQ(cols_[1].pixelWidth, px(8));
  owner_.autoWidth = -5;
  EXPECT_EQ(Send(QKSPM_AUTOSIZECOLUMN, 1), -5);
  EXPECT_EQ(cols_[1].pixelWidth, px(8));
  owner_.autoWidth = 0;
  const LONG measured = std::max(TextSize(u"A").cx + 19, TextSize(u"r0c0").cx + 6);
  EXPECT_EQ(Send(QKSPM_AUTOSIZECOLUMN, 1), measured);  // column 1 now holds field 0 titled "A"

  // Fewer columns: column 0 of the current row becomes current.
  Current(3, 3);
  _spreadcol two[2] = {cols_[0], cols_[1]};
  _spreadcolset set = {2, 2, 0, 0, two, kTitles};
  EXPECT_EQ(Send(QKSPM_SETCOLUMNS, 0, (LPARAM)&set), (LRESULT)cols_);
  EXPECT_EQ(Cur(), std::make_pair(3u, 0u));
  EXPECT_EQ(Send(QKSPM_GETCOLUMNCOUNT), 2);
  // The grid reads its owner's array in place until the window goes: give it back one that
  // outlives this test's stack.
  set.columns = cols_;
  EXPECT_EQ(Send(QKSPM_SETCOLUMNS, 0, (LPARAM)&set), (LRESULT)two);
}

TEST_F(Spread, SelectionMessages) {
  Make(kPlain | QKSPS_EXTENDROWS | QKSPS_EXTENDCOLS, 10, 4);
  Current(2, 1);
  EXPECT_EQ(Send(QKSPM_EXTENDSELECTION, 5, 3), MAKELONG(5, 3));
  EXPECT_EQ(Send(QKSPM_GETSELECTION), MAKELONG(2, 1));
  _spreadrange r = {};
  EXPECT_EQ(Send(QKSPM_GETSELECTION, 0, (LPARAM)&r), 1);
  EXPECT_EQ(r, (_spreadrange{2, 1, 5, 3}));
  EXPECT_EQ(Send(QKSPM_EXTENDSELECTION, 0, 0xFFFF), MAKELONG(0, 0));
  EXPECT_EQ(Send(QKSPM_GETSELECTIONEND), MAKELONG(0, 0));
  EXPECT_EQ(Send(QKSPM_GETSELECTION, 1, (LPARAM)&r), 1);
  EXPECT_EQ(r, (_spreadrange{0, 0, 2, 1}));
  _spreadselinfo info = {};
  EXPECT_EQ(Send(QKSPM_GETSELECTION, 2, (LPARAM)&info), 1);
  EXPECT_EQ(info.currentRow, 2u);
  EXPECT_EQ(info.currentColumn, 1u);
  EXPECT_EQ(info.firstRow, 0u);
  EXPECT_EQ(info.firstColumn, 0u);
  EXPECT_EQ(info.rows, 3u);
  EXPECT_EQ(info.columns, 2u);
  EXPECT_EQ(Send(QKSPM_GETSELECTION, 3, (LPARAM)&r), 0);

  // Positions: at most the given size is written; a set reads at most 24 bytes and leaves the
  // rest of the caller's buffer alone.
  BYTE buf[40];
  std::memset(buf, 0xAB, sizeof buf);
  EXPECT_EQ(Send(QKSPM_GETPOSITION, 8, (LPARAM)buf), 24);
  EXPECT_EQ(*reinterpret_cast<DWORD*>(buf), 2u);
  EXPECT_EQ(*reinterpret_cast<DWORD*>(buf + 4), 1u);
  EXPECT_EQ(buf[8], 0xAB);
  _spreadpos p = {1, 1, 3, 2, 0, 0};
  std::memset(buf, 0xCD, sizeof buf);
  std::memcpy(buf, &p, sizeof p);
  EXPECT_EQ(Send(QKSPM_SETPOSITION, sizeof buf, (LPARAM)buf), 24);
  for (size_t i = 24; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xCD) << i;
  EXPECT_EQ(Cur(), std::make_pair(1u, 1u));
  EXPECT_EQ(Ranges(), (std::vector<_spreadrange>{{1, 1, 3, 2}}));
  _spreadpos out = {};
  Send(QKSPM_GETPOSITION, sizeof out, (LPARAM)&out);
  EXPECT_EQ(out.endRow, 3u);
  EXPECT_EQ(out.endColumn, 2u);

  // Saving needs room for more than the ranges; restoring brings all of it back.
  _spreadselstate st = {};
  EXPECT_EQ(Send(QKSPM_SAVESELECTION, 0, (LPARAM)&st), 1);
  EXPECT_EQ(st.count, 1u);
  _spreadrange saved[2] = {};
  st.ranges = saved;
  st.count = 1;
  EXPECT_EQ(Send(QKSPM_SAVESELECTION, 0, (LPARAM)&st), 0);
  st.count = 2;
  EXPECT_EQ(Send(QKSPM_SAVESELECTION, 0, (LPARAM)&st), 1);
  EXPECT_EQ(st.count, 1u);
  EXPECT_EQ(saved[0], (_spreadrange{1, 1, 3, 2}));
  EXPECT_EQ(st.currentRow, 1u);
  Current(7, 0);
  Send(QKSPM_RESTORESELECTION, 0, (LPARAM)&st);
  EXPECT_EQ(Cur(), std::make_pair(1u, 1u));
  EXPECT_EQ(Ranges(), (std::vector<_spreadrange>{{1, 1, 3, 2}}));

  // Several ranges only with the multi-range flag.
  const _spreadrange two[2] = {{4, 0, 4, 1}, {6, 2, 8, 2}};
  EXPECT_EQ(Send(QKSPM_SETRANGES, 2, (LPARAM)two), 0);
  EXPECT_EQ(Send(QKSPM_GETRANGECOUNT), 1);
  Send(QKSPM_SETEXFLAGS, QKSPX_MULTIRANGE);
  EXPECT_EQ(Send(QKSPM_SETRANGES, 2, (LPARAM)two), 1);
  EXPECT_EQ(Ranges(), (std::vector<_spreadrange>{two[0], two[1]}));
  EXPECT_EQ(St(grid_)->anchorRow, 4u);
  EXPECT_EQ(St(grid_)->active, 0);
  _spreadrange one[1];
  EXPECT_EQ(Send(QKSPM_GETRANGES, 1, (LPARAM)one), 0);
  EXPECT_EQ(Send(QKSPM_SETRANGES, 0, 0), 1);
  EXPECT_EQ(Send(QKSPM_GETRANGECOUNT), 0);
  EXPECT_EQ(St(grid_)->active, -1);
  EXPECT_EQ(Send(QKSPM_GETRANGES, 0, (LPARAM)one), 1);
  // The current cell outside every range still answers for itself.
  EXPECT_EQ(Send(QKSPM_GETSELECTION, 0, (LPARAM)&r), 0);
  EXPECT_EQ(r, (_spreadrange{1, 1, 1, 1}));
}

TEST_F(Spread, RowAndGeometryMessages) {
  Make(kPlain, 30, 4);
  auto* s = St(grid_);
  const LONG rh = s->rowHeight, hh = (LONG)s->headerHeight, rhw = (LONG)s->rowHeaderWidth;
  // Fitting the height to whole rows, then the options it is handed.
  RECT wr;
  GetWindowRect(grid_, &wr);
  SetWindowPos(grid_, nullptr, 0, 0, wr.right - wr.left, hh + 1 + 5 * rh + rh / 2, SWP_NOMOVE | SWP_NOZORDER);
  _spreadoptions o = {QKSPO_APPENDROW, 0xFFFFFFFFu, 0, 0, -1, 0, 0};
  Send(QKSPM_FITHEIGHT, 0, (LPARAM)&o);
  GetWindowRect(grid_, &wr);
  EXPECT_EQ(wr.bottom - wr.top, hh + 1 + 5 * rh);
  EXPECT_TRUE(qk::spread::AppendRow(s));
  EXPECT_EQ(o.headerHeight, (DWORD)hh);
  EXPECT_EQ(o.rowHeaderWidth, (DWORD)rhw);
  Send(QKSPM_FITHEIGHT, 8, 0);
  GetWindowRect(grid_, &wr);
  EXPECT_EQ(wr.bottom - wr.top, hh + 1 + 8 * rh);
  QkUi_PumpIdle();

  EXPECT_EQ(Send(QKSPM_SETTOPROW, 1000), 0);
  EXPECT_EQ(Send(QKSPM_GETTOPROW), (LRESULT)s->vs.max);
  EXPECT_EQ(Send(QKSPM_SETTOPROW, 0xFF00), (LRESULT)s->vs.max);
  EXPECT_EQ(Send(QKSPM_GETTOPROW), 0);

  RECT rc = {-7, -7, -7, -7};
  Send(QKSPM_GETROWRECT, 2, (LPARAM)&rc);
  EXPECT_EQ(rc.top, hh + 2 * rh);
  EXPECT_EQ(rc.bottom, hh + 3 * rh);
  Send(QKSPM_GETROWRECT, QKSP_ALL, (LPARAM)&rc);
  EXPECT_EQ(rc.top, 0);
  EXPECT_EQ(rc.bottom, s->cellArea.bottom);
  Send(QKSPM_GETCOLUMNRECT, 1, (LPARAM)&rc);
  EXPECT_EQ(rc.left, rhw + cols_[0].pixelWidth);
  EXPECT_EQ(rc.right, rhw + cols_[0].pixelWidth + cols_[1].pixelWidth);
  Send(QKSPM_SETTOPROW, 5);
  rc = RECT{-7, -7, -7, -7};
  Send(QKSPM_GETROWRECT, 2, (LPARAM)&rc);  // above the top row: untouched
  EXPECT_EQ(rc.top, -7);
  Send(QKSPM_SETTOPROW, 0);

  // Hit tests: (row, column) under a point; the nearest row boundary.
  const LONG x1 = rhw + cols_[0].pixelWidth + 2;
  const LONG right = rhw + 4 * cols_[0].pixelWidth + 3;
  ASSERT_LT(right, s->cellArea.right);
  struct {
    LONG x, y;
    DWORD row, col;
  } hits[] = {
      {2, 2, QKSP_ALL, QKSP_ALL}, {x1, hh + 3 * rh + 1, 3, 1}, {right, hh + 1, 0, 4}, {2, hh + rh, 1, QKSP_ALL}};
  for (auto& h : hits) EXPECT_EQ(Send(QKSPM_HITTEST, h.x, h.y), MAKELONG(h.row, h.col)) << h.x << "," << h.y;
  struct {
    LONG y;
    DWORD row;
  } bounds[] = {{2, 0}, {hh + 2 * rh + rh * 6 / 10, 3}, {hh + 2 * rh + rh * 3 / 10, 2}, {hh + 100 * rh, 30}};
  for (auto& b : bounds) EXPECT_EQ(Send(QKSPM_HITTESTBOUNDARY, x1, b.y), MAKELONG(b.row, 1)) << b.y;

  // The ideal size and which scroll bars it needs.
  const LONG w = rhw + 4 * MulDiv(80, s->averageWidth, 8) + 4, h = rh * 30 + hh + 4;
  const LONG cyh = GetSystemMetrics(SM_CYHSCROLL), cxv = GetSystemMetrics(SM_CXVSCROLL);
  struct {
    SIZE avail;
    LRESULT bits;
    SIZE want;
  } ideal[] = {{{2000, 2000}, 0, {w, h}},
               {{w - 1, 2000}, 1, {w, h + cyh}},
               {{2000, h - 1}, 2, {w + cxv, h}},
               {{w + 1, h - 1}, 3, {w + cxv, h + cyh}}};
  for (auto& c : ideal) {
    SIZE out = {};
    EXPECT_EQ(Send(QKSPM_GETIDEALSIZE, (WPARAM)&c.avail, (LPARAM)&out), c.bits) << c.avail.cx << "x" << c.avail.cy;
    EXPECT_EQ(out.cx, c.want.cx);
    EXPECT_EQ(out.cy, c.want.cy);
  }

  // Options: the metric fields come as a set and apply at the next layout.
  _spreadoptions m = {QKSPO_NOHEADER, 99, 0, 0, 2, 5, 4};
  Send(QKSPM_SETOPTIONS, 0, (LPARAM)&m);
  EXPECT_EQ(m.rowNumberLimit, 99u);
  EXPECT_EQ(m.rowHeaderWidth, (DWORD)rhw);  // not rebuilt yet
  QkUi_PumpIdle();
  const SIZE zero = TextSize(u"0");
  EXPECT_EQ(s->rowHeaderWidth, (DWORD)(2 * zero.cx + 8 + 5));
  EXPECT_EQ(s->rowHeight, zero.cy + 3 + 4);
  EXPECT_EQ(s->headerHeight, 0u);
  _spreadoptions metrics = {};
  Send(QKSPM_GETMETRICS, 0, (LPARAM)&metrics);
  EXPECT_EQ(metrics.rowNumberLimit, 99u);
  EXPECT_EQ(metrics.rowHeaderWidth, s->rowHeaderWidth);
  // Digits 0 hide the row headers.
  m = _spreadoptions{0, 10, 0, 0, 0, 0, 0};
  Send(QKSPM_SETOPTIONS, 0, (LPARAM)&m);
  QkUi_PumpIdle();
  EXPECT_EQ(s->rowHeaderWidth, 0u);
}

TEST_F(Spread, CellMessages) {
  Make(kPlain, 10, 4);
  Current(2, 1);
  WCHAR b[8];
  EXPECT_EQ(Send(QKSPM_GETCURCELLTEXT, 3, (LPARAM)b), 4);
  EXPECT_EQ(std::u16string(b), u"r2");
  EXPECT_EQ(Send(QKSPM_SETCURCELLTEXT, 5, (LPARAM)u"new"), 1);
  ASSERT_EQ(owner_.sets.size(), 1u);
  EXPECT_EQ(owner_.sets[0].code, 5u);
  owner_.setResult = 0;
  EXPECT_EQ(Send(QKSPM_SETCURCELLTEXT, 5, (LPARAM)u"x"), 0);

  _spreadcellaccess a = {};
  a.row = 3;
  a.column = 2;
  a.code = 7;
  EXPECT_EQ(Send(QKSPM_GETCELL, 0, (LPARAM)&a), 0);
  EXPECT_EQ(std::u16string(a.text, a.length), u"r3c2");
  EXPECT_EQ(a.done, 1u);
  EXPECT_NE(a.rowData, nullptr);
  a.text = const_cast<LPWSTR>(u"set");
  Send(QKSPM_SETCELL, 0, (LPARAM)&a);
  ASSERT_EQ(owner_.sets.size(), 3u);
  EXPECT_EQ(owner_.sets[2].row, 3u);
  EXPECT_EQ(owner_.sets[2].code, 7u);
  EXPECT_EQ(owner_.sets[2].text, u"set");
  owner_.editMode = 3;
  EXPECT_EQ(Send(QKSPM_GETCELLEDITMODE, 0, (LPARAM)&a), 3);
  EXPECT_EQ(Send(QKSPM_GETCELLEDITMODE, 0, 0), 0);

  EXPECT_EQ(reinterpret_cast<_spreadrowinfo*>(Send(QKSPM_GETROWINFO, 12))->data, nullptr);
  EXPECT_NE(reinterpret_cast<_spreadrowinfo*>(Send(QKSPM_GETROWINFO, 0xFFFFFFFFu))->data, nullptr);

  // Invalidating a whole row from the window's left edge.
  auto* s = St(grid_);
  QkUi_PumpIdle();
  Send(QKSPM_INVALIDATECELL, 2, 0xFFFF);
  RECT u;
  ASSERT_TRUE(GetUpdateRect(grid_, &u, FALSE));
  EXPECT_EQ(u.left, 0);
  EXPECT_EQ(u.top, (LONG)s->headerHeight + 2 * s->rowHeight);
  EXPECT_EQ(u.bottom, (LONG)s->headerHeight + 3 * s->rowHeight);
  QkUi_PumpIdle();
  Send(QKSPM_SETTOPROW, 1);
  ASSERT_EQ(Send(QKSPM_GETTOPROW), 1);
  QkUi_PumpIdle();
  Send(QKSPM_INVALIDATECELL, 0, 1);  // above the top row: nothing
  EXPECT_FALSE(GetUpdateRect(grid_, &u, FALSE));
}

TEST_F(Spread, EditCommandsGoThroughTheClipboard) {
  Make(kPlain, 10, 4);
  Current(2, 1);
  const UINT fa = RegisterClipboardFormatW(u"QkSpreadTestA"), fb = RegisterClipboardFormatW(u"QkSpreadTestB");
  auto put = [&](UINT format) {
    ASSERT_TRUE(OpenClipboard(parent_));
    EmptyClipboard();
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4);
    *static_cast<UINT*>(GlobalLock(h)) = format;
    GlobalUnlock(h);
    SetClipboardData(format, h);
    CloseClipboard();
  };
  auto notes = [&] {
    QkUi_PumpIdle();
    return Notes();
  };
  put(CF_UNICODETEXT);
  notes();
  // Copy with two formats: rendered last first, the clipboard emptied once.
  owner_.formats = {fa, fb};
  EXPECT_EQ(Send(WM_COPY), 1);
  EXPECT_EQ(owner_.rendered, (std::vector<UINT>{fb, fa}));
  EXPECT_TRUE(IsClipboardFormatAvailable(fa));
  EXPECT_TRUE(IsClipboardFormatAvailable(fb));
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT));
  EXPECT_TRUE(notes().empty());
  // Cut clears after a successful copy and reports the change.
  owner_.doResult = QKSPR_CELL;
  owner_.formats = {fb};
  EXPECT_EQ(Send(WM_CUT), 1);
  EXPECT_EQ(owner_.done, std::vector<UINT>{WM_CLEAR});
  EXPECT_EQ(notes(), (std::vector<UINT>{QKSPN_CONTENTCHANGED, QKSPN_COMMANDDONE}));
  // Paste takes the first format, in the owner's order, that the clipboard holds.
  owner_.done.clear();
  owner_.formats = {fa, fb, CF_UNICODETEXT};
  EXPECT_EQ(Send(WM_PASTE), 1);
  ASSERT_EQ(owner_.pasted.size(), 1u);
  EXPECT_EQ(owner_.pasted[0].first, fb);
  UINT value = 0;
  ASSERT_GE(owner_.pasted[0].second.size(), 4u);
  std::memcpy(&value, owner_.pasted[0].second.data(), 4);
  EXPECT_EQ(value, fb);
  EXPECT_EQ(notes(), (std::vector<UINT>{QKSPN_CONTENTCHANGED, QKSPN_CONTENTCHANGED, QKSPN_COMMANDDONE}));
  owner_.formats = {fa};
  EXPECT_EQ(Send(WM_PASTE), 0);
  // The commands available: copy and cut offer formats, paste finds one on the clipboard.
  owner_.formats = {fb};
  EXPECT_EQ(Send(QKSPM_GETCOMMANDSTATE), 1 | 2 | 4);
  EXPECT_EQ(Send(QKSPM_CANUNDO), 0);
  EXPECT_EQ(Send(QKSPM_UNDO), (LRESULT)QKSPR_CELL);
  notes();
  // Clearing the clipboard's owner only repaints.
  owner_.done.clear();
  Send(WM_DESTROYCLIPBOARD);
  EXPECT_EQ(owner_.done, std::vector<UINT>{WM_DESTROYCLIPBOARD});
  EXPECT_TRUE(notes().empty());
  // With the editor open the editor answers.
  put(CF_UNICODETEXT);
  Key(VK_F2);
  QkUi_Type(u"x");
  EXPECT_EQ(Send(QKSPM_GETCOMMANDSTATE), 16 | 4);
  SendMessageW(Editor(), EM_SETSEL, 0, -1);
  EXPECT_EQ(Send(QKSPM_GETCOMMANDSTATE), 16 | 8 | 4 | 2);
  EXPECT_EQ(Send(QKSPM_CANUNDO), 1);
}

TEST_F(Spread, OwnerRecordAndAppearanceMessages) {
  Make(kPlain, 10, 4);
  EXPECT_EQ(Send(QKSPM_SETUSERFLAG, 1), 0);
  EXPECT_EQ(Send(QKSPM_SETUSERFLAG, 0), 1);
  EXPECT_EQ(Send(QKSPM_SETNOTIFYWND, (WPARAM)(UINT_PTR)0x12345678), (LRESULT)parent_);
  EXPECT_EQ(Send(QKSPM_GETNOTIFYWND), (LRESULT)parent_);
  Log().answer = [](UINT m, WPARAM, LPARAM l, LRESULT* r) {
    if (m != WM_NOTIFY || reinterpret_cast<NMHDR*>(l)->code != 77u) return false;
    *r = 1234;
    return true;
  };
  Current(4, 2);
  EXPECT_EQ(Send(QKSPM_NOTIFY, 0x10000 | 77), 1234);
  EXPECT_EQ(St(grid_)->note.row, 4u);
  EXPECT_EQ(St(grid_)->note.x, -1);
  Log().answer = nullptr;
  Send(QKSPM_SETSTYLE, QKSPS_EDITOR | 0xABCD0000u);
  EXPECT_EQ(Send(QKSPM_GETSTYLE), (LRESULT)QKSPS_EDITOR);
  Send(QKSPM_SETEXFLAGS, QKSPX_FITCOLUMNS | QKSPX_QUERYLINES);
  EXPECT_EQ(Send(QKSPM_GETEXFLAGS), (LRESULT)(QKSPX_FITCOLUMNS | QKSPX_QUERYLINES));
  EXPECT_TRUE(St(grid_)->flags & qk::spread::kGridLines);
  Send(QKSPM_SETLINECOLOR, RGB(1, 2, 3));  // only with solid lines
  EXPECT_EQ(St(grid_)->lineColour, CLR_INVALID);
  // A null owner record closes the editor without storing and suspends.
  Key(VK_F2);
  QkUi_Type(u"lost");
  EXPECT_EQ(Send(QKSPM_SETCALLBACKS, 0, 0), 240);
  EXPECT_TRUE(owner_.sets.empty());
  EXPECT_FALSE(IsWindowVisible(Editor()));
  EXPECT_EQ(St(grid_)->editState, qk::spread::kSuspended);
}
