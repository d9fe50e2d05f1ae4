// The grid on the screen: metrics and column layout, cells, headers and grid lines painted into a
// memory bitmap and probed pixel by pixel, what the owner is asked while painting, the cut of texts
// that do not fit, the own border and the cell tooltip.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "spread_fixture.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

using edtest::Rgb;
using sptest::Spread;
using sptest::St;

namespace {

constexpr DWORD kPaintPlain = QKSPS_EDITOR | QKSPS_EXTENDROWS | QKSPS_EXTENDCOLS;

// The grid's client area printed (WM_PRINTCLIENT) into a 32-bit memory bitmap.
struct Printed {
  int w = 0, h = 0;
  std::vector<DWORD> px;
  DWORD At(LONG x, LONG y) const { return px[(size_t)y * w + x]; }
};

Printed PrintGrid(HWND grid) {
  Printed p;
  RECT rc;
  GetClientRect(grid, &rc);
  p.w = rc.right;
  p.h = rc.bottom;
  BITMAPINFO bi = {};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), p.w, -p.h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP dib = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, dib);
  // A colour the grid never paints, so that unpainted pixels show.
  HBRUSH marker = CreateSolidBrush(RGB(1, 2, 3));
  FillRect(dc, &rc, marker);
  DeleteObject(marker);
  SendMessageW(grid, WM_PRINTCLIENT, (WPARAM)dc, PRF_CLIENT);
  p.px.resize((size_t)p.w * p.h);
  EXPECT_TRUE(QkUi_ReadPixels(dc, 0, 0, p.w, p.h, p.px.data()));
  SelectObject(dc, old);
  DeleteObject(dib);
  DeleteDC(dc);
  return p;
}

RECT CellBox(HWND grid, DWORD row, DWORD col) {
  RECT r = {}, c = {};
  SendMessageW(grid, QKSPM_GETROWRECT, row, (LPARAM)&r);
  SendMessageW(grid, QKSPM_GETCOLUMNRECT, col, (LPARAM)&c);
  return RECT{c.left, r.top, c.right, r.bottom};
}

// An owner of many rows that records which rows it was asked about.
struct ManyRows {
  UINT rows = 0;
  std::vector<UINT> cellRows, headerRows, infoRows;
  bool nullInfo = false;  // GetRowInfo answers a record with a null pointer for odd rows
};
ManyRows* Many(_spreadcallbacks* cb) { return static_cast<ManyRows*>(cb->owner1); }
UINT ManyCount(_spreadcallbacks* cb) { return Many(cb)->rows; }
_spreadcell* ManyText(_spreadcallbacks* cb, UINT row, UINT col, UINT) {
  Many(cb)->cellRows.push_back(row);
  cb->cell.text = cb->workBuffer;
  cb->cell.length = (DWORD)wsprintfW(cb->workBuffer, u"%u.%u", row, col);
  cb->cell.flags = 0;
  return &cb->cell;
}
_spreadcell* ManyHeader(_spreadcallbacks* cb, UINT row, UINT, UINT) {
  Many(cb)->headerRows.push_back(row);
  cb->cell.text = cb->workBuffer;
  cb->cell.length = (DWORD)wsprintfW(cb->workBuffer, u"%u", row + 1);
  cb->cell.flags = 0;
  cb->cell.image = nullptr;
  return &cb->cell;
}
_spreadrowinfo* ManyInfo(_spreadcallbacks* cb, UINT row) {
  static int present;
  static _spreadrowinfo yes = {&present, 0}, no = {nullptr, 0};
  Many(cb)->infoRows.push_back(row);
  return Many(cb)->nullInfo && (row & 1) ? &no : &yes;
}

void InstallMany(HWND grid, ManyRows* m) {
  _spreadcallbacks cb = {};
  cb.owner1 = m;
  cb.GetRowCount = ManyCount;
  cb.GetCellText = ManyText;
  cb.GetRowHeaderText = ManyHeader;
  cb.GetRowInfo = ManyInfo;
  SendMessageW(grid, QKSPM_SETCALLBACKS, 0, (LPARAM)&cb);
  QkUi_PumpIdle();
}

DWORD Sys(int index) { return Rgb(GetSysColor(index)); }

}  // namespace

// ---- metrics and column layout ----------------------------------------------------------------------------

TEST_F(Spread, RowHeaderDigitsFollowTheLimitOrTheCount) {
  Make(kPaintPlain, 9, 2);
  auto* s = St(grid_);
  HDC dc = GetDC(grid_);
  HGDIOBJ old = SelectObject(dc, QkGetUIFont(100));
  SIZE zero;
  GetTextExtentPoint32W(dc, u"0", 1, &zero);
  SelectObject(dc, old);
  ReleaseDC(grid_, dc);
  EXPECT_EQ(s->rowHeaderWidth, (DWORD)(5 * zero.cx + 8));  // the limit 10000: five digits
  _spreadoptions o = {QKSPO_ROWNUMBERSBYCOUNT, 0xFFFFFFFFu, 0, 0, -1, 0, 0};
  Send(QKSPM_SETOPTIONS, 0, (LPARAM)&o);
  s->layoutStale = 1;
  UpdateWindow(grid_);
  QkUi_PumpIdle();
  EXPECT_EQ(s->rowHeaderWidth, (DWORD)(1 * zero.cx + 8));  // nine rows: one digit
  owner_.cells = sptest::Table(10, 2);
  Send(QKSPM_REFRESHROWS);
  EXPECT_EQ(s->layoutStale, 1u);
  QkUi_PumpIdle();
  EXPECT_EQ(s->rowHeaderWidth, (DWORD)(2 * zero.cx + 8));
}

TEST_F(Spread, ColumnLayoutShares) {
  Make(kPaintPlain, 3, 1, 0, false, 600, 200);
  auto* s = St(grid_);
  const LONG avg = s->averageWidth, rhw = (LONG)s->rowHeaderWidth;
  ASSERT_GT(avg, 0);
  struct Case {
    const char* name;
    DWORD style, exFlags;
    int clientWidth;  // beyond the row headers
    std::vector<SHORT> widths;
    std::vector<WORD> flags;
    std::vector<LONG> want;  // pixels
  };
  const LONG f80 = MulDiv(80, avg, 8);
  // The fixed column leaves 400 pixels: two halves.
  std::vector<Case> cases = {
      {"proportional halves", 0, 0, f80 + 400, {80, -500, -500}, {0, 0, 0}, {f80, 200, 200}},
      {"remainder to the stretch column", 0, 0, f80 + 400, {80, -250, -250}, {0, QKSPC_STRETCH, 0}, {f80, 300, 100}},
      {"remainder to the last column", QKSPS_STRETCHLAST, 0, 2 * f80 + 100, {80, 80}, {0, 0}, {f80, f80 + 100}},
      // Three fixed columns overflow a width of two and a half: the last screenful (two columns)
      // leaves half a column, which the stretch column gets.
      {"overflow stretches", 0, 0, f80 * 5 / 2, {80, 80, 80}, {QKSPC_STRETCH, 0, 0}, {f80 + f80 / 2, f80, f80}},
      {"overflow anchored at the end", 0, QKSPX_ANCHOREND, f80 * 5 / 2, {80, 80, 80}, {QKSPC_STRETCH, 0, 0},
       {f80, f80, f80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Send(QKSPM_SETSTYLE, c.style | kPaintPlain);
    Send(QKSPM_SETEXFLAGS, c.exFlags);
    RECT wr, cr;
    GetWindowRect(grid_, &wr);
    GetClientRect(grid_, &cr);
    SetWindowPos(grid_, nullptr, 0, 0, (wr.right - wr.left) - cr.right + rhw + c.clientWidth, 200,
                 SWP_NOMOVE | SWP_NOZORDER);
    GetClientRect(grid_, &cr);
    ASSERT_EQ(cr.right, rhw + c.clientWidth);
    std::vector<_spreadcol> cols(c.widths.size());
    for (size_t i = 0; i < cols.size(); ++i) cols[i] = _spreadcol{c.widths[i], 0, c.flags[i], 0, 0, nullptr};
    _spreadcolset set = {(DWORD)cols.size(), (DWORD)cols.size(), 0, 0, cols.data(), nullptr};
    Send(QKSPM_LAYOUTCOLUMNS, 0, (LPARAM)&set);
    for (size_t i = 0; i < cols.size(); ++i) EXPECT_EQ(cols[i].pixelWidth, c.want[i]) << "column " << i;
  }
}

// ---- painting -----------------------------------------------------------------------------------------------

TEST_F(Spread, SelectionAndCurrentCellFollowTheFocus) {
  Make(kPaintPlain | QKSPS_SOLIDLINES | QKSPS_HLINES | QKSPS_VLINES, 6, 3);
  Current(1, 0);
  Send(QKSPM_EXTENDSELECTION, 3, 1);  // {1,0} to {3,1}, the current cell {1,0}
  QkUi_PumpIdle();
  auto probe = [&](const Printed& p, DWORD row, DWORD col) {
    const RECT b = CellBox(grid_, row, col);
    return p.At(b.right - 4, b.top + 3);  // right of left-aligned text, inside the frame
  };
  const Printed focused = PrintGrid(grid_);
  EXPECT_EQ(probe(focused, 2, 1), Sys(COLOR_HIGHLIGHT));
  EXPECT_EQ(probe(focused, 3, 0), Sys(COLOR_HIGHLIGHT));
  EXPECT_EQ(probe(focused, 4, 0), Sys(COLOR_WINDOW));
  EXPECT_EQ(probe(focused, 2, 2), Sys(COLOR_WINDOW));
  // The current cell is not highlighted but framed in the window-frame colour.
  const RECT cur = CellBox(grid_, 1, 0);
  EXPECT_EQ(probe(focused, 1, 0), Sys(COLOR_WINDOW));
  EXPECT_EQ(focused.At((cur.left + cur.right) / 2, cur.top), Sys(COLOR_WINDOWFRAME));
  // Solid grid lines: the last pixel row of a row and the last pixel column of a column.
  const RECT other = CellBox(grid_, 4, 2);
  EXPECT_EQ(focused.At(other.left + 5, other.bottom - 1), 0xC0C0C0u);
  EXPECT_EQ(focused.At(other.right - 1, other.top + 5), 0xC0C0C0u);

  SetFocus(parent_);
  QkUi_PumpIdle();
  const Printed blurred = PrintGrid(grid_);
  EXPECT_EQ(probe(blurred, 2, 1), Sys(COLOR_BTNFACE));
  // Without the focus the current cell is a selected cell like the others, and has no frame.
  EXPECT_EQ(probe(blurred, 1, 0), Sys(COLOR_BTNFACE));
  EXPECT_NE(blurred.At((cur.left + cur.right) / 2, cur.top), Sys(COLOR_WINDOWFRAME));
}

TEST_F(Spread, UiColoursAndRowsWithoutData) {
  Make(kPaintPlain, 0, 2, QKSPX_UICOLORS);
  ManyRows m;
  m.rows = 6;
  m.nullInfo = true;
  InstallMany(grid_, &m);
  Current(0, 0);
  QkSetUIColor(COLOR_WINDOW, RGB(10, 200, 30));
  QkSetUIColor(COLOR_BTNFACE, RGB(90, 20, 140));
  auto* s = St(grid_);
  s->layoutStale = 1;
  m.cellRows.clear();
  const Printed p = PrintGrid(grid_);
  const RECT odd = CellBox(grid_, 3, 1), even = CellBox(grid_, 2, 1), empty = CellBox(grid_, 7, 1);
  // A row whose record has a null pointer gets the background and nothing else: its text is not asked.
  EXPECT_EQ(std::count(m.cellRows.begin(), m.cellRows.end(), 3u), 0);
  EXPECT_EQ(std::count(m.cellRows.begin(), m.cellRows.end(), 2u), 2);
  for (LONG x = odd.left; x < odd.right; x += 3) EXPECT_EQ(p.At(x, (odd.top + odd.bottom) / 2), 0x0AC81Eu) << x;
  EXPECT_EQ(p.At(even.right - 3, even.top + 2), 0x0AC81Eu);
  // Rows after the last one, down to the bottom, are empty rows in the background colour.
  EXPECT_EQ(p.At((empty.left + empty.right) / 2, (empty.top + empty.bottom) / 2), 0x0AC81Eu);
  // The header row in the UI button face.
  const RECT head = CellBox(grid_, QKSP_ALL, 1);
  EXPECT_EQ(p.At(head.left + 3, 3), 0x5A148Cu);
  QkSetUIColor(COLOR_WINDOW, GetSysColor(COLOR_WINDOW));
  QkSetUIColor(COLOR_BTNFACE, GetSysColor(COLOR_BTNFACE));
}

TEST_F(Spread, AMillionRowsAskOnlyForTheVisibleOnes) {
  Make(kPaintPlain, 0, 3);
  ManyRows m;
  m.rows = 1000000;
  InstallMany(grid_, &m);
  Send(QKSPM_SETTOPROW, 60000);  // positions from 65280 up name no row
  QkUi_PumpIdle();
  auto* s = St(grid_);
  const DWORD top = s->vs.pos, page = s->vs.page;
  ASSERT_EQ(top, 60000u);
  m.cellRows.clear();
  m.headerRows.clear();
  PrintGrid(grid_);
  ASSERT_FALSE(m.cellRows.empty());
  for (UINT r : m.cellRows) EXPECT_TRUE(r >= top && r <= top + page + 1) << r;
  for (UINT r : m.headerRows) EXPECT_TRUE(r >= top && r <= top + page + 1) << r;
  EXPECT_LE(m.cellRows.size(), (size_t)(page + 2) * 3);
  // A repaint of one cell asks for no more than the rows it touches.
  m.cellRows.clear();
  m.infoRows.clear();
  const RECT one = CellBox(grid_, top + 2, 1);
  InvalidateRect(grid_, &one, FALSE);
  UpdateWindow(grid_);
  for (UINT r : m.infoRows) EXPECT_TRUE(r >= top + 1 && r <= top + 3) << r;
  EXPECT_FALSE(m.cellRows.empty());
}

TEST_F(Spread, TextThatDoesNotFitIsCutWithDots) {
  // A narrow column (five characters) beside a wide one: the narrow cell's cut text must look like
  // exactly one beginning of the text plus "..." drawn uncut in the wide cell.
  cols_[0].width = 40;
  cols_[1].width = 400;
  Make(kPaintPlain, 2, 2);
  Current(1, 0);
  SetFocus(parent_);
  QkUi_PumpIdle();
  const RECT n = CellBox(grid_, 0, 0), w = CellBox(grid_, 0, 1);
  const LONG width = n.right - n.left;
  auto crop = [&](const Printed& p, LONG x0) {
    std::vector<DWORD> out;
    // (Themed, the rows start one pixel higher: the last pixel row belongs to the next row.)
    for (LONG y = n.top; y < n.bottom - 1; ++y)
      for (LONG x = x0 + 1; x < x0 + width - 1; ++x) out.push_back(p.At(x, y));  // the clip leaves the edges
    return out;
  };
  const std::u16string full = u"abcdefgh";
  for (WORD align : {(WORD)QKSPC_ALIGNLEFT, (WORD)0, (WORD)QKSPC_ALIGNCENTER}) {
    SCOPED_TRACE(align);
    cols_[0].flags = cols_[1].flags = align;
    // Where the narrow cell's pixels sit in the wide one: the same edge, or the same centre.
    const LONG x0 = align == QKSPC_ALIGNLEFT ? w.left
                    : align == 0            ? w.right - width
                                            : (w.left + w.right) / 2 - ((n.left + n.right) / 2 - n.left);
    owner_.cells[0][0] = full;
    owner_.cells[0][1] = full;
    const Printed both = PrintGrid(grid_);
    const auto cut = crop(both, n.left);
    if (align == QKSPC_ALIGNCENTER) {
      EXPECT_EQ(cut, crop(both, x0));  // centred text is clipped, not cut
      continue;
    }
    int matches = 0;
    for (size_t k = 0; k < full.size(); ++k) {
      owner_.cells[0][1] = full.substr(0, k) + u"...";
      if (crop(PrintGrid(grid_), x0) == cut) ++matches;
    }
    EXPECT_EQ(matches, 1);
    EXPECT_NE(crop(both, x0), cut);
  }
}

TEST_F(Spread, SortMarkNeedsRoom) {
  cols_[0].width = 160;
  Make(kPaintPlain, 2, 1, QKSPX_UICOLORS);
  auto* s = St(grid_);
  const RECT head = CellBox(grid_, QKSP_ALL, 0);
  auto darkInHeader = [&](const Printed& p) {
    // Shadow pixels right of the centred one-letter title: only the sort mark puts them there.
    int n = 0;
    const LONG from = (head.left + head.right) / 2 + 1, to = head.right - 3;
    for (LONG y = 2; y + 2 < (LONG)s->headerHeight; ++y)
      for (LONG x = from; x < to; ++x) n += p.At(x, y) == Rgb(QkGetUIColor(COLOR_BTNSHADOW));
    return n;
  };
  const int none = darkInHeader(PrintGrid(grid_));
  Send(QKSPM_SETSORTCOLUMN, 1, 0);
  EXPECT_GT(darkInHeader(PrintGrid(grid_)), none + 3);
  Send(QKSPM_SETSORTCOLUMN, 0, 0);  // pointing up
  EXPECT_GT(darkInHeader(PrintGrid(grid_)), none + 3);
  // A header row of 10 pixels or less has no mark: the sort column looks as without it.
  HFONT small = CreateFontW(-4, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Sans");
  Send(WM_SETFONT, (WPARAM)small, 0);
  QkUi_PumpIdle();
  const Printed marked = PrintGrid(grid_);
  ASSERT_LE(s->headerHeight, 10u);
  Send(QKSPM_SETSORTCOLUMN, 0, 0xFFFF);
  const Printed plain = PrintGrid(grid_);
  EXPECT_EQ(darkInHeader(marked), darkInHeader(plain));
  Send(WM_SETFONT, 0, 0);
  DeleteObject(small);
}

TEST_F(Spread, StaticEdgeBorderInUiColours) {
  grid_ = CreateWindowExW(WS_EX_STATICEDGE, sptest::kGridClass, u"", WS_CHILD | WS_VISIBLE, 10, 10, 200, 120, parent_,
                          (HMENU)7, inst_, nullptr);
  ASSERT_NE(grid_, nullptr);
  target_ = grid_;
  Send(QKSPM_SETEXFLAGS, QKSPX_UICOLORS);
  QkSetUIColor(COLOR_BTNSHADOW, RGB(200, 0, 0));
  QkSetUIColor(COLOR_BTNHIGHLIGHT, RGB(0, 0, 200));
  SetWindowPos(grid_, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  RedrawWindow(grid_, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
  QkUi_PumpIdle();
  HBITMAP shot = QkUi_Snapshot(grid_);
  DWORD px[4] = {};
  EXPECT_TRUE(QkUi_ReadPixels(shot, 0, 50, 1, 1, &px[0]));    // left
  EXPECT_TRUE(QkUi_ReadPixels(shot, 100, 0, 1, 1, &px[1]));   // top
  EXPECT_TRUE(QkUi_ReadPixels(shot, 199, 50, 1, 1, &px[2]));  // right
  EXPECT_TRUE(QkUi_ReadPixels(shot, 100, 119, 1, 1, &px[3]));  // bottom
  DeleteObject(shot);
  EXPECT_EQ(px[0], 0xC80000u);
  EXPECT_EQ(px[1], 0xC80000u);
  EXPECT_EQ(px[2], 0x0000C8u);
  EXPECT_EQ(px[3], 0x0000C8u);
  QkSetUIColor(COLOR_BTNSHADOW, GetSysColor(COLOR_BTNSHADOW));
  QkSetUIColor(COLOR_BTNHIGHLIGHT, GetSysColor(COLOR_BTNHIGHLIGHT));
}

// ---- the tooltip ---------------------------------------------------------------------------------------------

TEST_F(Spread, TooltipShowsTextsThatDoNotFit) {
  INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_WIN95_CLASSES};
  ASSERT_TRUE(InitCommonControlsEx(&icc));  // the tooltip's class
  cols_[0].width = 40;
  cols_[1].width = 1600;  // 200 characters, most of them right of the client area
  Make(QKSPS_TOOLTIPS, 4, 2);
  auto* s = St(grid_);
  owner_.cells[1][0] = u"a text far too long for five characters";
  owner_.cells[2][0] = u"ab";
  auto over = [&](DWORD row, DWORD col) {
    const RECT b = CellBox(grid_, row, col);
    MoveTo(b.left + 3, (b.top + b.bottom) / 2);
  };
  over(1, 0);
  ASSERT_NE(s->tooltip, nullptr);
  WCHAR text[128] = {};
  TOOLINFOW ti = {};
  ti.cbSize = sizeof ti;
  ti.hwnd = grid_;
  ti.uId = (UINT_PTR)grid_;
  ti.lpszText = text;
  ASSERT_TRUE(SendMessageW(s->tooltip, TTM_GETTOOLINFOW, 0, (LPARAM)&ti));
  EXPECT_EQ(std::u16string(text), owner_.cells[1][0]);
  EXPECT_EQ(GetWindow(s->tooltip, GW_OWNER), parent_);  // a popup's owner is the top-level window
  over(2, 0);  // fits: the tip goes
  EXPECT_EQ(s->tooltip, nullptr);
  // A text that fits its column but not the room to the client's right edge shows only with the
  // clip flag.
  owner_.cells[1][1] = std::u16string(60, u'x');
  over(1, 1);
  EXPECT_EQ(s->tooltip, nullptr);
  cols_[1].flags |= QKSPC_CLIPTIP;
  over(2, 1);
  over(1, 1);
  EXPECT_NE(s->tooltip, nullptr);
  owner_.cells[2][1] = u"r2";
  over(2, 1);
  EXPECT_EQ(s->tooltip, nullptr);
  // While the mouse is captured the cell is marked done and stays without a tip until left.
  SetCapture(grid_);
  over(1, 0);
  EXPECT_EQ(s->tooltip, nullptr);
  ReleaseCapture();
  over(1, 0);
  EXPECT_EQ(s->tooltip, nullptr);
  over(2, 0);
  over(1, 0);
  EXPECT_NE(s->tooltip, nullptr);
  // Timer 3 looks again after 5 s: a cursor outside the grid hides the tip.
  QkUi_MouseMove(590, 390);
  QkUi_Advance(5100);
  EXPECT_EQ(s->tooltip, nullptr);
}
namespace {

// The themed look shows the header's cell edges: a separator at the right end of every column
// title, the header's bottom line above the first row (which starts on the header's last pixel
// row), and a line under every row number.
TEST_F(Spread, ThemedHeaderShowsCellEdges) {
  Make(kPaintPlain, 3, 3);
  ASSERT_TRUE(XPTheme_GetDefault() && XPTheme_GetDefault()->active) << "the themed look";
  SetFocus(parent_);
  const Printed p = PrintGrid(grid_);
  const auto* s = St(grid_);
  const LONG hh = (LONG)s->headerHeight, rh = s->rowHeight;
  for (DWORD c = 1; c < 3; ++c) {
    RECT col = {};
    SendMessageW(grid_, QKSPM_GETCOLUMNRECT, c, (LPARAM)&col);
    const DWORD fill = p.At(col.left + 3, hh / 2);
    EXPECT_NE(p.At(col.right - 1, hh / 2), fill) << "a separator at the end of column " << c;
    EXPECT_NE(p.At(col.left + 3, hh - 2), fill) << "the bottom line under column " << c;
  }
  for (LONG k = 0; k < 2; ++k) {
    const LONG y = hh + k * rh;
    EXPECT_NE(p.At(2, y + rh - 1), p.At(2, y + 2)) << "a line under row number " << k;
  }
}

}  // namespace
