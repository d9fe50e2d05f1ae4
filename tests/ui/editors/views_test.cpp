// The field, list and check-list views: the field converters, and each view's setup, cells, edits,
// keys and dialog, tested against a stand-in grid class that records what the views hand it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/qklocale.h"
#include "editor_fixture.h"
#include "platform/ui/modal_script.h"
#include "ui/editors/qkspread.h"
#include "ui/editors/qkviews.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace {

// ---- a stand-in for the grid: it keeps what the views send and answers as the grid would -------

struct StandInGrid {
  // The tests compare this list as a whole, so the order in which a view sets up its grid is part
  // of what they check.
  std::vector<UINT> messages;  // private messages and WM_SETFONT, in order
  _spreadcolset columns = {};
  _spreadoptions options = {};
  _spreadcallbacks cb = {};
  WCHAR buffer[512] = {};
  DWORD dlgCode = 0, exFlags = 0, curRow = 0, curCol = 0, style = 0, exStyle = 0;
  // Starts at a value the views are not expected to send, so a 0 found later shows that the
  // message really arrived.
  WPARAM suspend = 9;
  HFONT font = nullptr;
  int beginEdits = 0, endEdits = 0;
};

StandInGrid* Grid(HWND h) { return reinterpret_cast<StandInGrid*>(GetWindowLongPtrW(h, GWLP_USERDATA)); }

LRESULT CALLBACK StandInGridProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_CREATE) {
    auto* g = new StandInGrid;
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(l);
    g->style = (DWORD)cs->style;
    g->exStyle = cs->dwExStyle;
    SetWindowLongPtrW(h, GWLP_USERDATA, (LONG_PTR)g);
    return 0;
  }
  StandInGrid* g = Grid(h);
  // Messages that come before WM_CREATE or after WM_DESTROY find no object and take the default
  // path.
  if (!g) return DefWindowProcW(h, m, w, l);
  if ((m >= WM_USER && m < WM_USER + 1000) || m == WM_SETFONT) g->messages.push_back(m);
  // Reports the current cell to the parent as the grid would. The structure lives on the stack,
  // which is enough because SendMessageW returns only after the parent has handled it.
  auto notify = [&](UINT code) {
    _spreadnotify n = {};
    n.hdr.hwndFrom = h;
    n.hdr.idFrom = (UINT_PTR)GetDlgCtrlID(h);
    n.hdr.code = code;
    n.row = g->curRow;
    n.column = g->curCol;
    n.x = -1;
    return SendMessageW(GetParent(h), WM_NOTIFY, n.hdr.idFrom, (LPARAM)&n);
  };
  switch (m) {
    case WM_DESTROY:
      // The pointer is cleared before the object is freed, since WM_NCDESTROY still reaches this
      // procedure afterwards.
      SetWindowLongPtrW(h, GWLP_USERDATA, 0);
      delete g;
      return 0;
    case QKSPM_SUSPEND: g->suspend = w; return 0;
    // Copies the structure but not the column array and titles it points to, so those must stay
    // alive as long as a test reads them through the grid.
    case QKSPM_SETCOLUMNS: g->columns = *reinterpret_cast<const _spreadcolset*>(l); return 0;
    case QKSPM_SETDLGCODE: g->dlgCode = (DWORD)l; return 0;
    case QKSPM_SETOPTIONS:
    // Both messages bring the same options structure, so a test reads the options in one place
    // whichever of the two a view sends.
    case QKSPM_FITHEIGHT: g->options = *reinterpret_cast<const _spreadoptions*>(l); return 0;
    case QKSPM_SETCALLBACKS:
      // The view's callbacks are copied, then the grid's own parts are filled in: its window, the
      // work buffer and the cell that texts are returned in. From here on the callbacks get this
      // copy, not the structure the view sent.
      std::memcpy(&g->cb, reinterpret_cast<const void*>(l), sizeof g->cb);
      g->cb.grid = h;
      g->cb.workBuffer = g->buffer;
      g->cb.cell.text = g->buffer;
      g->cb.cell.capacity = 512;
      return 240;
    case WM_SETFONT: g->font = (HFONT)w; return 0;
    case QKSPM_SETEXFLAGS: g->exFlags = (DWORD)w; return 0;
    case QKSPM_GETEXFLAGS: return g->exFlags;
    case QKSPM_SETCURCELL:
      g->curRow = (DWORD)w;
      g->curCol = LOWORD(l);
      return MAKELONG(g->curRow, g->curCol);
    case QKSPM_BEGINEDIT: ++g->beginEdits; return 0;
    case QKSPM_ENDEDIT: ++g->endEdits; return 0;
    case QKSPM_NOTIFY: return notify(LOWORD(w));
    case WM_LBUTTONDBLCLK: notify(QKSPN_DBLCLK); return 0;
    default: return DefWindowProcW(h, m, w, l);
  }
}

// Cell text and flags through a grid's copy of the callbacks.
std::u16string CellText(HWND grid, UINT row, UINT col, WORD* flags = nullptr, COLORREF* colour = nullptr) {
  StandInGrid* g = Grid(grid);
  _spreadcell* c = g->cb.GetCellText(&g->cb, row, col, 0);
  if (flags) *flags = c->flags;
  if (colour) *colour = c->textColour;
  // The text is copied out by its length because the next call overwrites the same cell and
  // buffer.
  return std::u16string(c->text, c->length);
}
UINT EditMode(HWND grid, UINT row, UINT col) { return Grid(grid)->cb.GetCellEditMode(&Grid(grid)->cb, row, col, 0); }
UINT Commit(HWND grid, UINT row, UINT col, LPCWSTR text) {
  // Goes straight into the view's callback, as if an editor had just closed with this text. The
  // result tells what the grid has to redraw, 0 meaning no change.
  return Grid(grid)->cb.SetCellText(&Grid(grid)->cb, row, col, 3, text);
}

// ---- a record and its field table -------------------------------------------------------------------

#pragma pack(push, 1)
struct Rec {
  // Packing leaves no gaps, so word sits at offset 9 and number at 11: the converters have to cope
  // with misaligned members.
  WCHAR name[4];  // 8 bytes
  int8_t small;
  uint16_t word;
  int32_t number;
  uint32_t hex;
  uint8_t flags[2];
  float f;
  double d;
  int64_t big;
  uint64_t ubig;
  int32_t on;
  int32_t off;
  uint8_t custom;
};
#pragma pack(pop)

// Shows the byte as a letter after a hash sign, with an exclamation mark when the context is not
// 0: 2 with context 1 reads "#C!". Any other operation stores the first letter, refusing an empty
// text or one that starts below A.
LRESULT CustomProc(ULONG_PTR context, LPWSTR text, int length, void* value, ULONG_PTR, UINT op) {
  auto* v = static_cast<uint8_t*>(value);
  if (op == QKVIEWFIELD_GETTEXT) {
    const std::u16string s = u"#" + std::u16string(1, (char16_t)(u'A' + *v)) + (context ? u"!" : u"");
    lstrcpynW(text, s.c_str(), length);
    return 77;  // ignored
  }
  if (length < 1 || text[0] < u'A') return 0;
  const uint8_t nv = (uint8_t)(text[0] - u'A');
  const bool changed = nv != *v;
  *v = nv;
  // Both results are nonzero as 64-bit values, so a caller that tests more than the low half would
  // take the unchanged case for a change.
  return changed ? 0x100000001LL : 0x100000000LL;  // only the low 32 bits count
}

#define RF(member) (DWORD) offsetof(Rec, member)
// The third value is the member's size in bytes, except for the bit types, where it is a bit
// number counted from the offset: 10 means bit 2 of the second byte. The last three entries are
// ones the converters must refuse to write; Huge claims far more than the record holds.
const _qkviewfield kFields[] = {
    {u"Name", RF(name), 8, QKVIEWFIELD_STRING, nullptr, 0},
    {u"Small", RF(small), 1, QKVIEWFIELD_INT, nullptr, 0},
    {u"Word", RF(word), 2, QKVIEWFIELD_UINT, nullptr, 0},
    {u"Number", RF(number), 4, QKVIEWFIELD_INT | QKVIEWFIELD_READONLY, nullptr, 0},
    {u"Hex", RF(hex), 4, QKVIEWFIELD_HEX, nullptr, 0},
    {u"Bit10", RF(flags), 10, QKVIEWFIELD_BIT, nullptr, 0},
    {u"NotBit10", RF(flags), 10, QKVIEWFIELD_NOTBIT, nullptr, 0},
    {u"Float", RF(f), 4, QKVIEWFIELD_FLOAT, nullptr, 0},
    {u"Double", RF(d), 8, QKVIEWFIELD_DOUBLE, nullptr, 0},
    {u"Big", RF(big), 8, QKVIEWFIELD_INT64, nullptr, 0},
    {u"UBig", RF(ubig), 8, QKVIEWFIELD_UINT64, nullptr, 0},
    {u"On", RF(on), 4, QKVIEWFIELD_BOOL, nullptr, 0},
    {u"Off", RF(off), 4, QKVIEWFIELD_NOTBOOL, nullptr, 0},
    {u"Custom", RF(custom), 1, QKVIEWFIELD_CUSTOM, CustomProc, 1},
    {u"Odd", RF(number), 4, 11, nullptr, 0},
    {u"Hex8", RF(big), 8, QKVIEWFIELD_HEX, nullptr, 0},
    {u"Huge", RF(name), 70000, QKVIEWFIELD_STRING, nullptr, 0},
};
// Indexes into kFields, so both must keep the same order. The view tests pass 14 as the field
// count, which takes the entries up to kCustom and leaves out the last three.
enum {
  kName,
  kSmall,
  kWord,
  kNumber,
  kHex,
  kBit,
  kNotBit,
  kFloat,
  kDouble,
  kBig,
  kUBig,
  kOn,
  kOff,
  kCustom,
  kOdd,
  kHex8,
  kHuge
};

std::u16string Text(const Rec& r, int field, int size = 64) {
  // The question marks make characters visible that the converter failed to write. The count it
  // returns must match the terminated length.
  std::vector<WCHAR> buf((size_t)size + 1, u'?');
  const int n = QkViewGetFieldText(buf.data(), size, &r, &kFields[field]);
  EXPECT_EQ(n, lstrlenW(buf.data()));
  return buf.data();
}

std::u16string Locale(double v) {
  WCHAR buf[64];
  // The expected text for a fraction comes from the library's own formatting, so the test does not
  // fix a decimal separator.
  QkDoubleToTextN(buf, 64, v, 8, TRUE);
  return buf;
}

}  // namespace

TEST(ViewFieldText, EveryTypeReadsAndWritesItsField) {
  Rec r = {};
  // The cases run in order on one record, and each builds on what the earlier ones left. Writing
  // abcdef twice gives TRUE and then FALSE, and 300 into the one-byte field leaves 300 - 256 = 44.
  // Bit10 and NotBit10 share one bit, so setting the inverted field to true clears it.
  struct Case {
    int field;
    const char16_t* text;
    BOOL changed;
    const char16_t* shown;  // null: the text as given
  } cases[] = {
      {kName, u"abcdef", TRUE, u"abc"},
      {kName, u"abcdef", FALSE, u"abc"},
      {kName, u"", TRUE, nullptr},
      {kSmall, u"-5", TRUE, nullptr},
      {kSmall, u"-5", FALSE, nullptr},
      {kSmall, u"300", TRUE, u"44"},
      {kWord, u"65535", TRUE, u"65,535"},
      {kNumber, u"-12", TRUE, nullptr},
      {kHex, u"FF", TRUE, nullptr},
      {kHex, u"0x1a", TRUE, u"1A"},
      {kBit, u" yes", TRUE, u"TRUE"},
      {kBit, u"Y", FALSE, u"TRUE"},
      {kNotBit, u"false", FALSE, u"FALSE"},
      {kNotBit, u"true", TRUE, u"TRUE"},
      {kBit, u"maybe", FALSE, u"FALSE"},
      {kOn, u"1", TRUE, u"TRUE"},
      {kOn, u"t", FALSE, u"TRUE"},
      {kOn, u"", FALSE, u"TRUE"},
      {kOff, u"true", FALSE, u"TRUE"},
      {kOff, u"no", TRUE, u"FALSE"},
      {kFloat, u"1.5", TRUE, nullptr},
      {kDouble, u"-2.25", TRUE, nullptr},
      {kDouble, u"-2.25", FALSE, nullptr},
      {kBig, u"-9000000000", TRUE, u"-9,000,000,000"},
      {kUBig, u"18446744073709551615", TRUE, u"18,446,744,073,709,551,615"},
      {kCustom, u"C", TRUE, u"#C!"},
      {kCustom, u"C", FALSE, u"#C!"},
      {kOdd, u"5", FALSE, u""},
      {kHex8, u"12", FALSE, u"0"},
      {kHuge, u"x", FALSE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "field " << c.field << " text "
                                    << testing::PrintToString(std::u16string(c.text)));
    EXPECT_EQ(QkViewSetFieldText(&r, &kFields[c.field], c.text), c.changed);
    // Fractions are compared with locally formatted text instead of the table. Huge is only
    // written, never read back, as its size reaches beyond the record.
    if (c.field == kFloat || c.field == kDouble) {
      EXPECT_EQ(Text(r, c.field), Locale(c.field == kFloat ? 1.5 : -2.25));
    } else if (c.field != kHuge) {
      EXPECT_EQ(Text(r, c.field), c.shown ? std::u16string(c.shown) : std::u16string(c.text));
    }
  }
  // Where the values went: the bit is bit 2 of the second byte, the rest of it untouched.
  EXPECT_EQ(r.flags[1], 0x00);  // set, then cleared through the inverted field
  r.flags[1] = 0xF0;
  EXPECT_TRUE(QkViewSetFieldText(&r, &kFields[kBit], u"y"));
  // Bit 10 is bit 2 of byte 1, a mask of 4, so 0xF0 becomes 0xF4 and the neighbouring bits
  // survive.
  EXPECT_EQ(r.flags[1], 0xF4);
  EXPECT_EQ(r.small, 44);   // 300 cut to one byte
  EXPECT_EQ((int)r.on, 1);  // a copy: the packed member is not aligned
  EXPECT_EQ(r.custom, 2);
  EXPECT_EQ(std::u16string(r.name), u"");
  // Texts are cut to the buffer; a string is read only within its field.
  QkViewSetFieldText(&r, &kFields[kName], u"xyz");
  EXPECT_EQ(Text(r, kName, 2), u"x");
  // The size counts the terminator: of "65,535" a buffer of 3 keeps two characters.
  EXPECT_EQ(Text(r, kWord, 3), u"65");
  WCHAR none[1] = {u'?'};
  EXPECT_EQ(QkViewGetFieldText(none, 1, &r, &kFields[kName]), 0);
  EXPECT_EQ(none[0], 0);
  std::memcpy(r.name, u"full", 8);  // no terminator inside the field
  // The four characters fill all 8 bytes, and the reader keeps the last place for the terminator,
  // so three are shown.
  EXPECT_EQ(Text(r, kName), u"ful");
}

// ---- the views on the stand-in grid -------------------------------------------------------------------------

namespace {

class Views : public edtest::EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    WNDCLASSW wc = {};
    wc.lpfnWndProc = StandInGridProc;
    wc.hInstance = inst_;
    wc.lpszClassName = QKSPREAD_CLASS;
    ASSERT_TRUE(RegisterClassW(&wc));
    wc.lpszClassName = u"OtherGrid";
    ASSERT_TRUE(RegisterClassW(&wc));
    rec_ = {};
    std::memcpy(rec_.name, u"ab", 6);
    rec_.number = 7;
    rec_.on = 1;
    defaults_ = {};
    defaults_.number = 42;
  }
  void TearDown() override {
    // The base class cleans up first, because UnregisterClassW fails while a window of the class
    // still exists.
    EditorTest::TearDown();
    UnregisterClassW(QKSPREAD_CLASS, inst_);
    UnregisterClassW(u"OtherGrid", inst_);
  }
  Rec rec_ = {}, defaults_ = {};
  RECT rect_ = {10, 10, 310, 210};
};

std::vector<_spreadcol> Columns(HWND grid) {
  // Reads through the view's own array, so it may be called only while that array is alive.
  const _spreadcolset& s = Grid(grid)->columns;
  return std::vector<_spreadcol>(s.columns, s.columns + s.count);
}

}  // namespace

TEST_F(Views, FieldViewHandsTheGridItsColumnsOptionsAndCells) {
  HWND grid = QkViewField_CreateSpread(parent_, &rect_, 5, &rec_, &defaults_, kFields, 14, 0x80000000u, nullptr);
  ASSERT_NE(grid, nullptr);
  StandInGrid* g = Grid(grid);
  EXPECT_EQ(g->style, 0x5023F014u | 0x80000000u);
  const tXPTHEME* theme = XPTheme_GetDefault();
  // The expected extended style depends on whether a theme is active, so the test asks for the
  // state and does not assume one.
  EXPECT_EQ(g->exStyle, theme && theme->active ? 0x20004u : 0x204u);
  EXPECT_EQ(GetDlgCtrlID(grid), 5);
  // The suspend message comes first and last, around the whole setup, and the last one carries 0.
  EXPECT_EQ(g->messages, (std::vector<UINT>{QKSPM_SUSPEND, QKSPM_SETCOLUMNS, QKSPM_SETDLGCODE, QKSPM_SETOPTIONS,
                                            QKSPM_SETCALLBACKS, WM_SETFONT, QKSPM_SUSPEND}));
  EXPECT_EQ(g->suspend, 0u);
  EXPECT_EQ(g->dlgCode, 0x10000004u);
  EXPECT_EQ(g->font, QkGetUIFont(100));
  EXPECT_EQ(g->options.flags, QKSPO_APPENDROW);
  EXPECT_EQ(g->options.rowNumberLimit, 65280u);
  EXPECT_EQ(g->options.digits, 0);
  // Three columns with defaults: widths, flags, title offsets into "Field Name", "Value", "Default".
  const std::vector<_spreadcol> cols = Columns(grid);
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(g->columns.capacity, 3u);
  // The titles are one block of terminated strings, and each offset counts the terminators before
  // it: "Field Name" takes 10 + 1, so "Value" starts at 11, and 5 + 1 more puts "Default" at 17.
  const struct {
    SHORT width;
    WORD flags, title;
    DWORD id;
    const char16_t* text;
  } want[] = {{240, 0x0001, 0, 0, u"Field Name"}, {-500, 0x4001, 11, 1, u"Value"}, {-500, 0x0001, 17, 2, u"Default"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cols[i].width, want[i].width);
    EXPECT_EQ(cols[i].flags, want[i].flags);
    EXPECT_EQ(cols[i].id, want[i].id);
    EXPECT_EQ(std::u16string(g->columns.titles + cols[i].titleOffset), want[i].text);
  }
  // Cells: names, values, read-only and default values grey, nothing past the fields.
  WORD flags;
  COLORREF colour;
  EXPECT_EQ(CellText(grid, kNumber, 0), u"Number");
  EXPECT_EQ(CellText(grid, kName, 1, &flags), u"ab");
  EXPECT_FALSE(flags & QKSPF_TEXTCOLOR);
  EXPECT_EQ(CellText(grid, kNumber, 1, &flags, &colour), u"7");
  EXPECT_TRUE(flags & QKSPF_TEXTCOLOR);
  EXPECT_EQ(colour, GetSysColor(COLOR_GRAYTEXT));
  EXPECT_EQ(CellText(grid, kNumber, 2, &flags), u"42");
  EXPECT_TRUE(flags & QKSPF_TEXTCOLOR);
  // The same cell is read again after two grey ones: the cell structure is reused, so the view has
  // to clear the colour flag each time.
  EXPECT_EQ(CellText(grid, kName, 1, &flags), u"ab");
  EXPECT_FALSE(flags & QKSPF_TEXTCOLOR);
  EXPECT_EQ(CellText(grid, 14, 0), u"");
  // With the grid in the UI colours the grey is the UI colour service's.
  QkSetUIColor(COLOR_GRAYTEXT, RGB(1, 2, 3));
  g->exFlags = QKSPX_UICOLORS;
  CellText(grid, kName, 2, &flags, &colour);
  EXPECT_EQ(colour, RGB(1, 2, 3));
  QkUIColors_Init(TRUE);
  // Only the value column of a writable field edits; a commit reports the cell when it changed.
  EXPECT_EQ(EditMode(grid, kName, 1), 1u);
  EXPECT_EQ(EditMode(grid, kNumber, 1), 0u);
  EXPECT_EQ(EditMode(grid, kName, 2), 0u);
  EXPECT_EQ(EditMode(grid, kName, 0), 0u);
  // The first commit changes the record and asks for the cell to be redrawn; the same text again
  // changes nothing and gives 0. The default column refuses the edit.
  EXPECT_EQ(Commit(grid, kSmall, 1, u"12"), QKSPR_CELL);
  EXPECT_EQ(Commit(grid, kSmall, 1, u"12"), 0u);
  EXPECT_EQ(Commit(grid, kSmall, 2, u"13"), 0u);
  EXPECT_EQ(rec_.small, 12);
  DestroyWindow(grid);
  // Without defaults: two columns; the class may be the caller's.
  grid = QkViewField_CreateSpread(parent_, &rect_, 6, &rec_, nullptr, kFields, 3, 0, u"OtherGrid");
  ASSERT_NE(grid, nullptr);
  ASSERT_EQ(Columns(grid).size(), 2u);
  EXPECT_EQ(Columns(grid)[1].width, 96);
  EXPECT_EQ(CellText(grid, 0, 2), u"");
  DestroyWindow(grid);
}

TEST_F(Views, ListViewShowsOneRecordPerItemByTheColumnsFields) {
  tQKLIST* list = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&list, sizeof(void*), -1, -1, QKLIST_ANYTHREAD), S_OK);
  Rec second = {};
  second.number = -3;
  // The null in the middle stands for a list item without a record, which must neither be read nor
  // written.
  void* items[] = {&rec_, nullptr, &second};
  QkList_InsertList(list, -1, items, 3);
  // The id of each column is the index of its field in kFields, and the 7 is the offset of the
  // second title, after "Number" and its terminator.
  _spreadcol cols[] = {{100, 0, 0x0001, 0, kNumber, nullptr}, {80, 0, 0x4001, 7, kSmall, nullptr}};
  const WCHAR titles[] = u"Number\0Small";
  HWND grid = QkListView_Create(parent_, &rect_, 9, list, kFields, cols, titles, 2);
  ASSERT_NE(grid, nullptr);
  StandInGrid* g = Grid(grid);
  EXPECT_EQ(g->style, 0x502381A1u);
  EXPECT_EQ(g->messages, (std::vector<UINT>{QKSPM_SUSPEND, QKSPM_SETCOLUMNS, WM_SETFONT, QKSPM_SETDLGCODE,
                                            QKSPM_SETCALLBACKS, QKSPM_FITHEIGHT, QKSPM_SUSPEND}));
  // The pointers themselves are compared: the list view passes on the caller's arrays, so they
  // must outlive the grid.
  EXPECT_EQ(g->columns.columns, cols);
  EXPECT_EQ(g->columns.titles, titles);
  EXPECT_EQ(g->options.flags, QKSPO_NOAPPENDROW);
  EXPECT_EQ(g->cb.rowCount, 3u);
  WORD flags;
  EXPECT_EQ(CellText(grid, 0, 0, &flags), u"7");
  EXPECT_FALSE(flags & QKSPF_TEXTCOLOR);
  EXPECT_EQ(CellText(grid, 2, 0), u"-3");
  EXPECT_EQ(CellText(grid, 1, 0), u"");  // a null item: an empty row that cannot be edited
  EXPECT_EQ(EditMode(grid, 1, 1), 0u);
  EXPECT_EQ(CellText(grid, 3, 0), u"");
  EXPECT_EQ(CellText(grid, 0, 2), u"");
  // The column's field decides editability and where a commit goes.
  EXPECT_EQ(EditMode(grid, 0, 0), 0u);  // Number is read-only
  EXPECT_EQ(EditMode(grid, 2, 1), 1u);
  // A changed value asks for the whole row here, where the field view asks only for the cell.
  EXPECT_EQ(Commit(grid, 2, 1, u"-8"), QKSPR_ROW);
  EXPECT_EQ(second.small, -8);
  EXPECT_EQ(Commit(grid, 1, 1, u"-8"), 0u);
  // The row count follows the list at every call.
  QkList_InsertList(list, -1, items, 1);
  // The callback counts the list anew and also stores the result in rowCount, so both must move
  // from 3 to 4.
  EXPECT_EQ(g->cb.GetRowCount(&g->cb), 4u);
  EXPECT_EQ(g->cb.rowCount, 4u);
  DestroyWindow(grid);
  // No list: no rows.
  grid = QkListView_Create(parent_, &rect_, 9, nullptr, kFields, cols, titles, 2);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(Grid(grid)->cb.GetRowCount(&Grid(grid)->cb), 0u);
  EXPECT_EQ(CellText(grid, 0, 0), u"");
  DestroyWindow(grid);
  // The view reads the list at each call and keeps no copy, so the list goes only after the grid.
  QkList_Destroy(list);
}

TEST_F(Views, CheckListShowsCheckBoxesAndClicksOnEnterOrSpace) {
  const _qkviewfield checks[] = {kFields[kOn], kFields[kOff], kFields[kBit], kFields[kName]};
  // The string field has no true or false of its own; its text Tx, starting with a T, is expected
  // to show as checked.
  std::memcpy(rec_.name, u"Tx", 6);
  HWND grid = QkCheckList_Create(parent_, &rect_, 11, &rec_, checks, 4, nullptr, 0x80);
  ASSERT_NE(grid, nullptr);
  StandInGrid* g = Grid(grid);
  EXPECT_EQ(g->style, 0x502380A1u);
  EXPECT_EQ(g->dlgCode, 0x10000001u);
  EXPECT_EQ(g->options.flags, QKSPO_NOAPPENDROW | QKSPO_NOHEADER);
  EXPECT_EQ(g->exFlags, QKSPX_UICOLORS);
  ASSERT_EQ(Columns(grid).size(), 1u);
  EXPECT_EQ(Columns(grid)[0].flags, 0x5001);
  struct Row {
    const char16_t* name;
    bool checked;
  } rows[] = {{u"On", true}, {u"Off", true}, {u"Bit10", false}, {u"Name", true}};
  // Fills the high byte with stale bits, so the view has to replace the check state and not just
  // add to it; the loop compares that whole byte.
  g->cb.cell.flags = 0xFF00;
  for (UINT i = 0; i < 4; ++i) {
    WORD flags;
    EXPECT_EQ(CellText(grid, i, 0, &flags), rows[i].name);
    EXPECT_TRUE(flags & QKSPF_CHECK);
    EXPECT_EQ((flags & 0xFF00) == QKSPF_CHECKED, rows[i].checked) << i;
  }
  EXPECT_EQ(Commit(grid, 2, 0, u"TRUE"), QKSPR_CELL);
  WORD flags;
  CellText(grid, 2, 0, &flags);
  EXPECT_TRUE(flags & QKSPF_CHECKED);
  EXPECT_EQ(EditMode(grid, 0, 0), 1u);
  EXPECT_EQ(EditMode(grid, 0, 1), 0u);
  // Keys: a single cell takes them (Enter and Space become a click), a block of rows leaves them to
  // the grid, wider or whole ranges are taken.
  struct Key {
    // The range is top row, left column, bottom row, right column: 1, 0, 1, 0 is one cell and 0,
    // 0, 3, 0 a block of four rows. A result of 1 means that the view took the key.
    _spreadrange range;
    UINT msg, vk, result;
    size_t clicks;
  } keys[] = {
      {{1, 0, 1, 0}, WM_KEYDOWN, VK_SPACE, 1, 1},
      {{1, 0, 1, 0}, WM_KEYDOWN, VK_RETURN, 1, 1},
      {{1, 0, 1, 0}, WM_KEYDOWN, 'A', 1, 0},
      {{1, 0, 1, 0}, WM_CHAR, VK_SPACE, 1, 0},
      {{0, 0, 3, 0}, WM_KEYDOWN, VK_SPACE, 0, 0},
      {{0, 0, 0, 1}, WM_KEYDOWN, VK_SPACE, 1, 0},
      {{65535, 0, 65535, 0}, WM_KEYDOWN, VK_SPACE, 1, 0},
  };
  for (const Key& k : keys) {
    // Empties the record of notifications first, so the count below belongs to this key alone.
    Take(WM_NOTIFY);
    EXPECT_EQ(g->cb.FilterKey(&g->cb, &k.range, k.msg, k.vk, 0), k.result);
    const std::vector<edtest::Message> notes = Take(WM_NOTIFY);
    ASSERT_EQ(notes.size(), k.clicks);
    if (k.clicks) { EXPECT_EQ(notes[0].code, 0u + QKSPN_CELLCLICKED); }
  }
  DestroyWindow(grid);
}

namespace {

HWND OpenDebugDialog() {
  // The name in the title bar is fixed; the caller's caption appears in a text item inside the
  // dialog. Null until the dialog is visible, so it can serve as the condition a script step waits
  // for.
  HWND h = FindWindowW(u"#32770", u"Debug");
  return h && IsWindowVisible(h) ? h : nullptr;
}

// The context is the address of an int that counts all notifications, while only a double click is
// answered with 1.
LRESULT TakeDoubleClicks(_spreadnotify* n, void*, const _qkviewfield*, UINT, ULONG_PTR context) {
  ++*reinterpret_cast<int*>(context);
  return n->hdr.code == (UINT)QKSPN_DBLCLK ? 1 : 0;
}

}  // namespace

TEST_F(Views, FieldDialogAppliesCommittedEditsAndCancelPutsThemBack) {
  struct Case {
    UINT button;
    INT_PTR result;
    int8_t small;
    bool bit;
  } cases[] = {{IDOK, 1, 5, true}, {IDCANCEL, 2, 0, false}};
  for (const Case& c : cases) {
    // Both fields are reset for each button, because the OK case leaves its edits in the record.
    rec_.small = 0;
    rec_.flags[1] = 0;
    // The script is prepared before the dialog opens, since the modal call returns only after a
    // step has closed it. The lambda writes to locals by reference, which stay valid through that
    // call.
    ModalScript script;
    HWND grid = nullptr;
    std::u16string caption;
    int begins = 0;
    script.Step(OpenDebugDialog, [&]() -> bool {
      HWND dlg = OpenDebugDialog();
      grid = GetDlgItem(dlg, 1001);
      if (!grid) return false;
      WCHAR text[64] = {};
      GetDlgItemTextW(dlg, 1002, text, 64);
      caption = text;
      StandInGrid* g = Grid(grid);
      EXPECT_EQ(g->curRow, 0u);
      EXPECT_EQ(g->curCol, 1u);
      EXPECT_EQ(GetFocus(), grid);
      EXPECT_EQ(g->messages.back(), (UINT)QKSPM_SETCURCELL);
      // With no notify procedure the dialog handles the double click itself and sends the grid one
      // QKSPM_BEGINEDIT.
      SendMessageW(grid, WM_LBUTTONDBLCLK, 0, 0);  // opens the editor
      begins = g->beginEdits;
      Commit(grid, kSmall, 1, u"5");
      Commit(grid, kBit, 1, u"T");
      EXPECT_EQ(rec_.small, 5);  // stored as committed
      return QkUi_ClickItem(dlg, c.button) != FALSE;
    });
    EXPECT_EQ(QkViewField_DialogBoxEx(parent_, u"My record", &rec_, nullptr, kFields, 14, nullptr, 0), c.result);
    EXPECT_EQ(caption, u"My record");
    EXPECT_EQ(begins, 1);
    // The edits had already reached the record when the button was clicked, so on Cancel the old
    // values must have been written back.
    EXPECT_EQ(rec_.small, c.small);
    EXPECT_EQ((rec_.flags[1] & 4) != 0, c.bit);
    // No step left over proves that the checks inside the lambda were really reached.
    EXPECT_EQ(QkUi_ScriptStepsLeft(), 0);
  }
  // A notify procedure that answers a double click keeps the editor closed.
  ModalScript script;
  // begins starts at -1 so that the 0 expected below can only come from the step.
  int notes = 0, begins = -1;
  script.Step(OpenDebugDialog, [&] {
    HWND dlg = OpenDebugDialog();
    SendMessageW(GetDlgItem(dlg, 1001), WM_LBUTTONDBLCLK, 0, 0);
    begins = Grid(GetDlgItem(dlg, 1001))->beginEdits;
    // Posted, not sent, so the step can finish before the dialog closes. Closing gives 2, the same
    // result as Cancel.
    PostMessageW(dlg, WM_CLOSE, 0, 0);
    return true;
  });
  EXPECT_EQ(QkViewField_DialogBoxEx(nullptr, nullptr, &rec_, nullptr, kFields, 14, TakeDoubleClicks, (ULONG_PTR)&notes),
            2);
  EXPECT_EQ(begins, 0);
  EXPECT_EQ(notes, 1);
}

TEST_F(Views, ModelessFieldDialogLivesOnItsOwn) {
  HWND dlg = QkViewField_ShowDialog(parent_, u"Live", &rec_, &defaults_, kFields, 14, nullptr, 0);
  ASSERT_NE(dlg, nullptr);
  QkUi_PumpIdle();
  WCHAR text[32] = {};
  GetDlgItemTextW(dlg, 1002, text, 32);
  EXPECT_EQ(std::u16string(text), u"Live");
  HWND grid = GetDlgItem(dlg, 1001);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(Columns(grid).size(), 3u);
  // Nothing blocks here, so the test commits directly. The dialog works on rec_ itself, which has
  // to live as long as the window does.
  Commit(grid, kSmall, 1, u"9");
  QkUi_ClickItem(dlg, IDOK);
  QkUi_PumpIdle();
  EXPECT_FALSE(IsWindow(dlg));
  EXPECT_EQ(rec_.small, 9);
}

// The field view on the real grid (not the stand-in): typing into a value cell stores the text in
// the record; read-only fields and the name column do not open the editor.
TEST_F(Views, FieldViewEditsTheRecordOnTheRealGrid) {
  ASSERT_TRUE(SpreadInitialize(inst_, u"QkViewsRealGrid"));
  HWND grid = QkViewField_CreateSpread(parent_, &rect_, 5, &rec_, nullptr, kFields, 14, 0, u"QkViewsRealGrid");
  ASSERT_NE(grid, nullptr);
  QkUi_PumpIdle();
  SetFocus(grid);
  SendMessageW(grid, QKSPM_SETCURCELL, kWord, 1);
  // Typing opens the editor on the current cell and Enter commits the text through the view into
  // the record.
  QkUi_Type(u"42");
  Key(VK_RETURN);
  const uint16_t word = rec_.word;  // a packed field: read by value
  EXPECT_EQ(word, 42);
  bool committed = false;
  for (const edtest::Message& m : Take(WM_NOTIFY)) committed |= m.code == (UINT)QKSPN_CELLCOMMITTED;
  EXPECT_TRUE(committed);
  HWND editor = (HWND)SendMessageW(grid, QKSPM_GETEDITOR, 0, 0);
  for (WPARAM row : {(WPARAM)kNumber, (WPARAM)kWord}) {
    // F2 is tried on two cells that must not edit: the value of the read-only Number, and the name
    // column of Word, whose value column was editable a moment ago.
    SendMessageW(grid, QKSPM_SETCURCELL, row, row == kNumber ? 1 : 0);
    Key(VK_F2);
    EXPECT_FALSE(IsWindowVisible(editor)) << row;
  }
  const int32_t number = rec_.number;
  EXPECT_EQ(number, 7);
  // The window has to go before its class is unregistered.
  DestroyWindow(grid);
  EXPECT_TRUE(SpreadTerminate(inst_, u"QkViewsRealGrid"));
}
