// Controls in the grid's cells: one fader, spinner or trackbar instance per row, their life cycle,
// values turned into text through the owner's format callback and stored like an edit, and image
// buttons.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "spread_fixture.h"
#include "ui/controls/qkfader.h"
#include "ui/controls/qktrackbar.h"

using sptest::Spread;
using sptest::St;

namespace {

// What happened, in order: "F row value" from the format callback, "S row col code text" from
// SetCellText (the fixture's owner records the sets; the format callback appends here).
std::vector<std::string>& CtlEvents() {
  static std::vector<std::string> events;
  return events;
}

void CtlFormat(_spreadcallbacks*, UINT row, INT value, LPWSTR buffer, UINT capacity) {
  CtlEvents().push_back("F " + std::to_string(row) + " " + std::to_string(value));
  wsprintfW(buffer, u"v%d", value);
  EXPECT_EQ(capacity, 260u);
}

RECT CtlCell(HWND grid, DWORD row, DWORD col) {
  RECT r = {}, c = {};
  SendMessageW(grid, QKSPM_GETROWRECT, row, (LPARAM)&r);
  SendMessageW(grid, QKSPM_GETCOLUMNRECT, col, (LPARAM)&c);
  return RECT{c.left, r.top, c.right, r.bottom};
}

class SpreadCells : public Spread {
 protected:
  void SetUp() override {
    Spread::SetUp();
    CtlEvents().clear();
  }
  // Column 1 carries the control.
  void MakeWith(_spreadctl* d, UINT rows, DWORD style = QKSPS_EDITOR) {
    d_ = d;
    cols_[1].control = d;
    cols_[1].width = 200;
    Make(style, rows, 2);
    QkUi_PumpIdle();
  }
  qk::spread::CellControls* Rec() { return &St(grid_)->controls[1]; }
  // The owner's sets since the last call, as "S row col code text".
  std::vector<std::string> Sets() {
    std::vector<std::string> out;
    for (const auto& s : owner_.sets) {
      std::string t(s.text.begin(), s.text.end());
      out.push_back("S " + std::to_string(s.row) + " " + std::to_string(s.col) + " " + std::to_string(s.code) + " " +
                    t);
    }
    owner_.sets.clear();
    return out;
  }
  _spreadctl* d_ = nullptr;
};

_spreadctl Fader(INT lo, INT hi, INT def) {
  _spreadctl d = {};
  d.type = QKSPCTL_FADER;
  d.a = lo;
  d.b = hi;
  d.c1 = def;
  d.d = 30;
  d.format = CtlFormat;
  return d;
}

}  // namespace

TEST_F(SpreadCells, FaderValueGoesThroughTheFormatToTheCell) {
  _spreadctl d = Fader(0, 100, 50);
  MakeWith(&d, 3);
  auto* rec = Rec();
  ASSERT_EQ(rec->count, 3u);
  ASSERT_NE(rec->instances, nullptr);
  auto* f1 = reinterpret_cast<tQKFADER*>(rec->instances + rec->size);
  EXPECT_EQ(f1->minimum, 0);
  EXPECT_EQ(f1->maximum, 100);
  EXPECT_EQ(f1->defaultPos, 50);
  EXPECT_EQ(f1->id, (UINT)(1 | 1 << 16));
  // The text strip is d + 20 pixels, at the left in a left-aligned column; the fader takes the
  // rest, one pixel in.
  const RECT cell = CtlCell(grid_, 1, 1);
  EXPECT_EQ(f1->control.left, cell.left + 1 + 50 + 1);
  EXPECT_EQ(f1->control.right, cell.right - 1 - 1);
  // A press on row 1's channel moves its fader; every change is formatted, then stored.
  Click((f1->control.left + f1->control.right) / 2 + 20, (cell.top + cell.bottom) / 2);
  const std::vector<std::string> sets = Sets();
  ASSERT_FALSE(sets.empty());
  ASSERT_EQ(CtlEvents().size(), sets.size());
  for (size_t i = 0; i < sets.size(); ++i) {
    const std::string value = CtlEvents()[i].substr(4);
    EXPECT_EQ(CtlEvents()[i].substr(0, 4), "F 1 ");
    EXPECT_EQ(sets[i], "S 1 1 3 v" + value);
  }
  EXPECT_EQ(Cur(), (std::pair<DWORD, DWORD>{1, 1}));
}

TEST_F(SpreadCells, RowCountChangesRecreateTheInstances) {
  _spreadctl d = Fader(-10, 10, 0);
  MakeWith(&d, 3);
  UpdateWindow(grid_);
  QkUi_PumpIdle();
  // The faders share one memory DC, which goes when the last live fader is deinitialised: the
  // handle count shows whether every instance was.
  const size_t live = QkUi_LiveHandles();
  owner_.cells = sptest::Table(5, 2);
  Send(QKSPM_REFRESHROWS);
  ASSERT_EQ(Rec()->count, 5u);
  for (DWORD r = 0; r < 5; ++r) {
    auto* f = reinterpret_cast<tQKFADER*>(Rec()->instances + r * Rec()->size);
    EXPECT_EQ(f->id, (UINT)(r | 1 << 16));
    EXPECT_EQ(f->minimum, -10);
  }
  EXPECT_EQ(QkUi_LiveHandles(), live);
  Send(QKSPM_FREECELLCONTROLS);
  EXPECT_EQ(Rec()->instances, nullptr);
  EXPECT_EQ(QkUi_LiveHandles(), live - 1);
  Send(QKSPM_REFRESHROWS);
  EXPECT_EQ(QkUi_LiveHandles(), live);
  // No rows: no instances; a cell then paints as text.
  owner_.cells.clear();
  Send(QKSPM_REFRESHROWS);
  EXPECT_EQ(Rec()->instances, nullptr);
  UpdateWindow(grid_);
}

TEST_F(SpreadCells, SpinnerLivesInTheCurrentCell) {
  _spreadctl d = {};
  d.type = QKSPCTL_SPINNER;
  d.a = 0;
  d.b = 9;
  d.c2 = 16;  // its width
  d.d = 1;
  d.e = 3;
  d.format = CtlFormat;
  MakeWith(&d, 4);
  Current(0, 1);
  const RECT other = CtlCell(grid_, 2, 1);
  // Clicking the spinner's place in another cell makes that cell current, then drives its spinner.
  Click(other.right - 5, other.top + 3);
  EXPECT_EQ(Cur(), (std::pair<DWORD, DWORD>{2, 1}));
  const std::vector<std::string> sets = Sets();
  ASSERT_FALSE(sets.empty());
  for (const std::string& s : sets) EXPECT_EQ(s.substr(0, 8), "S 2 1 3 ");
  // Left of the spinner the cell is plain: a click there drives nothing.
  Click(other.left + 5, other.top + 3);
  EXPECT_TRUE(Sets().empty());
}

TEST_F(SpreadCells, TrackbarOpenAndCloseCodesStoreNothing) {
  _spreadctl d = {};
  d.type = QKSPCTL_TRACKBAR;
  d.a = 0;
  d.b = 20;
  d.c1 = 5;
  d.format = CtlFormat;
  MakeWith(&d, 3);
  auto* t = reinterpret_cast<tQKTRACKBAR*>(Rec()->instances + Rec()->size);
  EXPECT_EQ(t->style & 0x4000u, 0x4000u);
  EXPECT_EQ(t->proc(t, t->id, t->context, 8, 3), 0);
  EXPECT_EQ(t->proc(t, t->id, t->context, 9, 3), 1);
  EXPECT_TRUE(Sets().empty());
  EXPECT_EQ(t->proc(t, t->id, t->context, SB_THUMBPOSITION, 7), 1);
  EXPECT_EQ(Sets(), (std::vector<std::string>{"S 1 1 3 v7"}));
  // Other codes step from the instance's position: a line is 1, a page 10.
  t->position = 4;
  t->proc(t, t->id, t->context, SB_PAGEDOWN, 0);
  t->proc(t, t->id, t->context, SB_LINEDOWN, 0);
  EXPECT_EQ(CtlEvents(), (std::vector<std::string>{"F 1 7", "F 1 14", "F 1 15"}));
  Sets();
  // Without a format callback the text is empty; a zero answer of SetCellText reports 0.
  Rec()->format = nullptr;
  owner_.setResult = 0;
  EXPECT_EQ(t->proc(t, t->id, t->context, SB_THUMBPOSITION, 2), 0);
  EXPECT_EQ(Sets(), (std::vector<std::string>{"S 1 1 3 "}));
}

TEST_F(SpreadCells, ImageButtonWithTheImageAreaOnly) {
  _spreadctl d = {};
  d.type = QKSPCTL_IMAGEBUTTON;
  d.a = QKSPCTL_IMAGEONLY;
  d.imageWidth = 20;
  MakeWith(&d, 3);
  const RECT cell = CtlCell(grid_, 1, 1);
  Take(WM_NOTIFY);
  Press(cell.left + 10, (cell.top + cell.bottom) / 2);  // the text part: no press
  EXPECT_EQ(St(grid_)->mouseState & 0xC0u, 0u);
  Release(cell.left + 10, (cell.top + cell.bottom) / 2);
  Later();
  for (UINT n : Notes()) EXPECT_NE(n, (UINT)QKSPN_CELLPRESSED);
  Click(cell.right - 8, (cell.top + cell.bottom) / 2);  // the image area
  std::vector<UINT> notes = Notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), (UINT)QKSPN_CELLPRESSED), notes.end());
}
