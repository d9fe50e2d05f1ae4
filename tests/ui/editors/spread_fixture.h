// The grid tests' owner (a table of texts that records what the grid asks of it) and the fixture
// that makes a grid over it on the headless window system.
#pragma once
#include <string>
#include <vector>

#include "editor_fixture.h"
#include "ui/editors/qkspread_internal.h"

inline bool operator==(const _spreadrange& a, const _spreadrange& b) {
  return a.row1 == b.row1 && a.col1 == b.col1 && a.row2 == b.row2 && a.col2 == b.col2;
}

namespace sptest {

using edtest::Log;

inline constexpr LPCWSTR kGridClass = u"QkTestSpread";

// ---- an owner that keeps a table of texts and records what the grid asks of it --------------------

struct TableOwner {
  std::vector<std::vector<std::u16string>> cells;
  UINT editMode = 1;            // the answer of GetCellEditMode
  UINT setResult = QKSPR_CELL;  // the answer of SetCellText
  UINT filterResult = 0;
  UINT stopDependencyAt = ~0u;  // GetColumnDependency answers 2 for this column, 1 for the others
  struct Set {
    UINT row, col, code;
    std::u16string text;
  };
  std::vector<Set> sets;
  std::vector<UINT> queried, done, filtered, dependencies;
  std::vector<UINT> formats;   // what QueryCommand offers for cut, copy and paste
  ULONG_PTR doResult = 0;      // DoCommand's answer where it renders nothing
  std::vector<UINT> rendered;  // the formats DoCommand rendered for cut and copy, in order
  std::vector<std::pair<UINT, std::string>> pasted;
  INT autoWidth = 0;
};

inline TableOwner* OwnerOf(_spreadcallbacks* cb) { return static_cast<TableOwner*>(cb->owner0); }

inline UINT OwnerRows(_spreadcallbacks* cb) { return (UINT)OwnerOf(cb)->cells.size(); }
inline _spreadcell* OwnerText(_spreadcallbacks* cb, UINT row, UINT col, UINT) {
  TableOwner* o = OwnerOf(cb);
  std::u16string t;
  if (row < o->cells.size() && col < o->cells[row].size()) t = o->cells[row][col];
  std::copy(t.begin(), t.end(), cb->workBuffer);
  cb->workBuffer[t.size()] = 0;
  cb->cell.text = cb->workBuffer;
  cb->cell.length = (DWORD)t.size();
  return &cb->cell;
}
inline UINT OwnerEditMode(_spreadcallbacks* cb, UINT, UINT, UINT) { return OwnerOf(cb)->editMode; }
inline UINT OwnerSet(_spreadcallbacks* cb, UINT row, UINT col, UINT code, LPCWSTR text) {
  TableOwner* o = OwnerOf(cb);
  o->sets.push_back({row, col, code, text});
  if (row < o->cells.size() && col < o->cells[row].size()) o->cells[row][col] = text;
  return o->setResult;
}
inline UINT OwnerQuery(_spreadcallbacks* cb, const _spreadrange*, UINT* formats, UINT capacity, UINT command) {
  TableOwner* o = OwnerOf(cb);
  o->queried.push_back(command);
  if (!formats || !capacity) return 0;
  formats[0] = 0;
  if (command != WM_CUT && command != WM_COPY && command != WM_PASTE) return 0;
  UINT n = 0;
  for (; n < o->formats.size() && n < capacity; ++n) formats[n] = o->formats[n];
  return n;
}
// Cut and copy render a 4-byte block holding the format's number; a paste records the data.
inline ULONG_PTR OwnerDo(_spreadcallbacks* cb, const _spreadrange*, UINT* format, void* data, UINT command) {
  TableOwner* o = OwnerOf(cb);
  if ((command == WM_CUT || command == WM_COPY) && format && !data) {
    o->rendered.push_back(*format);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4);
    *static_cast<UINT*>(GlobalLock(h)) = *format;
    GlobalUnlock(h);
    return (ULONG_PTR)h;
  }
  o->done.push_back(command);
  if (command == WM_PASTE && format && data) {
    const auto* clip = static_cast<const _spreadclipdata*>(data);
    o->pasted.emplace_back(*format, std::string(static_cast<const char*>(clip->data), clip->size));
  }
  return o->doResult;
}
inline INT OwnerAutoWidth(_spreadcallbacks* cb, UINT, ULONG_PTR, ULONG_PTR) { return OwnerOf(cb)->autoWidth; }
inline UINT OwnerFilter(_spreadcallbacks* cb, const _spreadrange*, UINT, UINT key, LPARAM) {
  OwnerOf(cb)->filtered.push_back(key);
  return OwnerOf(cb)->filterResult;
}
inline UINT OwnerDependency(_spreadcallbacks* cb, UINT, UINT other) {
  OwnerOf(cb)->dependencies.push_back(other);
  return other == OwnerOf(cb)->stopDependencyAt ? 2 : 1;
}

inline std::vector<std::vector<std::u16string>> Table(UINT rows, UINT cols) {
  std::vector<std::vector<std::u16string>> t(rows);
  for (UINT r = 0; r < rows; ++r)
    for (UINT c = 0; c < cols; ++c)
      t[r].push_back(u"r" + std::u16string(1, char16_t(u'0' + r % 10)) + u"c" + std::u16string(1, char16_t(u'0' + c)));
  return t;
}

inline qk::spread::SpreadState* St(HWND grid) { return qk::spread::State(grid); }

class Spread : public edtest::EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    ASSERT_TRUE(SpreadInitialize(inst_, kGridClass));
    for (int i = 0; i < 8; ++i)
      cols_[i] = _spreadcol{80, 0, (WORD)(QKSPC_EDITABLE | QKSPC_ALIGNLEFT), 0, (DWORD)i, nullptr};
  }
  void TearDown() override {
    if (grid_) DestroyWindow(grid_);
    grid_ = nullptr;
    EditorTest::TearDown();
    EXPECT_TRUE(SpreadTerminate(inst_, kGridClass));
  }

  // A grid of `cols` columns over the owner's table (rows x cols), without the append row unless
  // asked, pumped so that its metrics come from the font.
  HWND Make(DWORD style, UINT rows = 20, UINT cols = 4, DWORD exFlags = 0, bool appendRow = false, int width = 400,
            int height = 200) {
    grid_ = CreateWindowExW(0, kGridClass, u"", WS_CHILD | WS_VISIBLE | style, 0, 0, width, height, parent_, (HMENU)7,
                            inst_, nullptr);
    EXPECT_NE(grid_, nullptr);
    target_ = grid_;
    owner_.cells = Table(rows, cols);
    Send(QKSPM_SETEXFLAGS, exFlags);
    _spreadcolset set = {cols, 8, 0, 0, cols_, kTitles};
    Send(QKSPM_SETCOLUMNS, 0, (LPARAM)&set);
    _spreadoptions o = {appendRow ? QKSPO_APPENDROW : QKSPO_NOAPPENDROW, 0xFFFFFFFFu, 0, 0, -1, 0, 0};
    Send(QKSPM_SETOPTIONS, 0, (LPARAM)&o);
    _spreadcallbacks cb = {};
    cb.owner0 = &owner_;
    cb.GetRowCount = OwnerRows;
    cb.GetCellText = OwnerText;
    cb.GetCellEditMode = OwnerEditMode;
    cb.SetCellText = OwnerSet;
    cb.QueryCommand = OwnerQuery;
    cb.DoCommand = OwnerDo;
    cb.FilterKey = OwnerFilter;
    cb.GetColumnDependency = OwnerDependency;
    cb.GetColumnAutoWidth = OwnerAutoWidth;
    Send(QKSPM_SETCALLBACKS, 0, (LPARAM)&cb);
    QkUi_PumpIdle();
    SetFocus(grid_);
    QkUi_PumpIdle();
    Log().messages.clear();
    return grid_;
  }
  LRESULT Send(UINT msg, WPARAM wp = 0, LPARAM lp = 0) { return SendMessageW(grid_, msg, wp, lp); }
  // Resizes the grid so that its vertical page (whole rows minus one) is `page`.
  void SetPage(DWORD page) {
    RECT wr, cr;
    GetWindowRect(grid_, &wr);
    GetClientRect(grid_, &cr);
    const int frame = (wr.bottom - wr.top) - cr.bottom;  // the horizontal scroll bar
    const int h = frame + (int)St(grid_)->headerHeight + (int)(page + 1) * St(grid_)->rowHeight + 2;
    SetWindowPos(grid_, nullptr, 0, 0, wr.right - wr.left, h, SWP_NOMOVE | SWP_NOZORDER);
    QkUi_PumpIdle();
    ASSERT_EQ(St(grid_)->vs.page, page);
  }
  void Current(DWORD row, DWORD col) { Send(QKSPM_SETCURCELL, row, col); }
  std::pair<DWORD, DWORD> Cur() const { return {St(grid_)->curRow, St(grid_)->curCol}; }
  std::vector<_spreadrange> Ranges() {
    std::vector<_spreadrange> r((size_t)Send(QKSPM_GETRANGECOUNT));
    if (!r.empty()) { EXPECT_EQ(Send(QKSPM_GETRANGES, r.size(), (LPARAM)r.data()), 1); }
    return r;
  }
  std::vector<UINT> Notes() {
    std::vector<UINT> codes;
    for (const edtest::Message& m : Take(WM_NOTIFY)) codes.push_back(m.code);
    return codes;
  }
  HWND Editor() { return (HWND)Send(QKSPM_GETEDITOR); }
  std::u16string EditorText() {
    WCHAR b[256] = {};
    GetWindowTextW(Editor(), b, 256);
    return b;
  }

  static constexpr WCHAR kTitles[] = u"A\0B\0C\0D\0E\0F\0G\0H\0";  // one object in every file
  _spreadcol cols_[8] = {};
  TableOwner owner_;
  HWND grid_ = nullptr;
};

}  // namespace sptest
