// The explorer's folder listing and file list: which records are shown (patterns, containers, the
// host's callback), the columns of each listing kind with their widths and orders, the selection
// counts sent to the host, sorting through the storage, lazy icons, the keys, the files handed to
// the host, and the layout of the list above the region pane.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expharness.h"

namespace {

using exptest::Stand;

// A list of lower-case patterns as the path combo makes it.
tQKLIST* LstPatterns(std::vector<std::u16string> patterns) {
  tQKLIST* list = nullptr;
  QkList_CreateExZ(&list, sizeof(void*), 4, 4, QKLIST_HEAPITEMS);
  // The size is in bytes and includes the terminator: "*.wav" takes 2 * 6 = 12.
  for (const auto& p : patterns) QkList_AllocAndInsertItem(list, p.c_str(), 2 * (p.size() + 1), list->itemCount, nullptr);
  return list;
}

// Index 0 is the entry the list is created with, so rows handed to MakeRows are numbered from 1.
_exprow* LstRow(tQKLIST* rows, INT i) { return reinterpret_cast<_exprow**>(rows->items)[i]; }

struct LstFilterCall {
  tQKLIST* patterns;
  void* context;
  BYTE showAll;
  std::u16string text;
};
// The callback is a plain function without a test object, so its calls are gathered in a global
// that a test must clear before it counts them.
std::vector<LstFilterCall> g_lstFilterCalls;
BOOL LstFilter(tQKLIST* patterns, void* context, BYTE showAll, LPCWSTR text) {
  g_lstFilterCalls.push_back({patterns, context, showAll, text});
  // Refuses one name that the patterns accept, so a test can tell the callback's refusal from
  // theirs.
  return std::u16string(text) != u"veto.wav";
}

// Works on the filter functions alone. The Stand is never opened and only supplies records, while
// a separate state carries the flags, patterns and callback, so no window is needed.
TEST(ExpListFilter, PatternsContainersAndTheHostCallback) {
  tQKLIST* patterns = LstPatterns({u"*.wav", u"*.aif"});
  struct {
    LPCWSTR name;
    // Matching ignores the case of the name and covers the whole of it: "wav" lacks the dot, and
    // "x.AIFF" has one letter more than "*.aif" allows.
    BOOL match;
  } const cases[] = {{u"Song.WAV", TRUE}, {u"loop.aif", TRUE}, {u"notes.txt", FALSE}, {u"wav", FALSE}, {u"x.AIFF", FALSE}};
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(QkExpList_MatchFilter(patterns, cases[i].name), cases[i].match) << "case " << i;
  tQKLIST* none = LstPatterns({});
  // A list without patterns matches nothing, and neither does a null list. Showing everything
  // depends on the flag being absent, not on the list being empty.
  EXPECT_FALSE(QkExpList_MatchFilter(none, u"a.wav"));
  EXPECT_FALSE(QkExpList_MatchFilter(nullptr, u"a.wav"));

  Stand st;
  st.MakeRows(EXPLIST_FILES, {{u"Drums", EXPROW_CONTAINER}, {u"Take.WAV"}, {u"readme.txt"}, {u"veto.wav"}});
  _expwndstate s{};
  s.filterPatterns = patterns;
  // Without the pattern flag and without a callback every record is shown.
  for (INT i = 1; i <= 4; ++i) EXPECT_TRUE(QkExpList_IsShown(&s, LstRow(st.rows, i)));
  s.flags = EXPF_FILTER | EXPF_SHOWALL;
  std::vector<BOOL> shown;
  for (INT i = 1; i <= 4; ++i) shown.push_back(QkExpList_IsShown(&s, LstRow(st.rows, i)));
  // Drums passes as a container, Take.WAV and veto.wav match "*.wav", and readme.txt matches
  // neither pattern.
  EXPECT_EQ(shown, (std::vector<BOOL>{TRUE, TRUE, FALSE, TRUE})) << "a folder shows although it matches no pattern";
  // The callback decides last, and only for what the patterns let through.
  int context = 0;
  s.filterProc = LstFilter;
  s.filterContext = &context;
  g_lstFilterCalls.clear();
  shown.clear();
  for (INT i = 1; i <= 4; ++i) shown.push_back(QkExpList_IsShown(&s, LstRow(st.rows, i)));
  EXPECT_EQ(shown, (std::vector<BOOL>{TRUE, TRUE, FALSE, FALSE}));
  // The two calls are for Take.WAV and veto.wav, in record order.
  ASSERT_EQ(g_lstFilterCalls.size(), 2u) << "neither the folder nor a record the patterns refused reach the callback";
  EXPECT_EQ(g_lstFilterCalls[0].patterns, patterns);
  EXPECT_EQ(g_lstFilterCalls[0].context, &context);
  // The EXPF_SHOWALL flag reaches the callback as exactly 1.
  EXPECT_EQ(g_lstFilterCalls[0].showAll, 1);
  EXPECT_EQ(g_lstFilterCalls[0].text, u"Take.WAV");
  // Holds no items, so the list alone is destroyed; the patterns list has its items removed first.
  QkList_Destroy(none);
  QkList_DeleteList(patterns, 0, patterns->itemCount, TRUE);
  QkList_Destroy(patterns);
}

// The region splitter above the list: a window too short for it moves it up and remembers where
// it was; once the window is tall enough again it goes back.
TEST(ExpListLayout, RegionSplitterSavedAndRestored) {
  // The layout is pure arithmetic on the state, so the handler runs with no window at all. For
  // WM_SIZE lParam holds the client size, and wParam points to four integers that receive the
  // list's left, top, width and height.
  _expwndstate s{};
  // The upright splitter at x = 150 bounds the list on the left, and its top of 30 is where the
  // list begins.
  s.split[0].rect = {150, 30, 150 + GetSystemMetrics(SM_CXFRAME), 400};
  s.split[0].bits = EXPSPLIT_SHOWN | EXPSPLIT_ALONGX;
  s.split[1].rect.top = 300;
  s.split[1].saved = -1;
  s.split[1].bits = EXPSPLIT_SHOWN;
  const INT F = GetSystemMetrics(SM_CXFRAME);
  INT slot[4] = {};
  // At a height of 400 the region splitter fits at 300. The list gets what lies between: 300 - 30
  // = 270 high, and 600 less 150 and the splitter's thickness wide.
  QkExpList_PaneProc(&s, nullptr, WM_SIZE, reinterpret_cast<WPARAM>(slot), MAKELPARAM(600, 400));
  EXPECT_EQ(s.split[1].saved, -1);
  EXPECT_EQ(s.split[1].rect.top, 300);
  EXPECT_EQ(s.split[1].rect.bottom, 300 + F);
  EXPECT_EQ(slot[0], 150 + F);
  EXPECT_EQ(slot[1], 30);
  EXPECT_EQ(slot[2], 600 - 150 - F);
  EXPECT_EQ(slot[3], 300 - 30);
  // At 200 the splitter no longer fits, so it moves to 24 above the bottom, less its own
  // thickness. With a frame width of 4 that is 200 - 4 - 24 = 172, and the old 300 is kept in
  // saved.
  QkExpList_PaneProc(&s, nullptr, WM_SIZE, reinterpret_cast<WPARAM>(slot), MAKELPARAM(600, 200));
  EXPECT_EQ(s.split[1].saved, 300);
  EXPECT_EQ(s.split[1].rect.top, 200 - F - 24);
  // The same sum would be negative at a height of 20, so the splitter stops at the band's lower
  // edge, 30. This second move must not overwrite saved, or the next call could not return it to
  // 300.
  QkExpList_PaneProc(&s, nullptr, WM_SIZE, reinterpret_cast<WPARAM>(slot), MAKELPARAM(600, 20));
  EXPECT_EQ(s.split[1].rect.top, 30) << "never above the band";
  QkExpList_PaneProc(&s, nullptr, WM_SIZE, reinterpret_cast<WPARAM>(slot), MAKELPARAM(600, 500));
  EXPECT_EQ(s.split[1].saved, -1);
  EXPECT_EQ(s.split[1].rect.top, 300);
  // Without the region pane the list runs to the bottom, less the information line.
  s.split[1].bits = 0;
  s.flags = EXPF_INFOLINE;
  s.infoLineHeight = 20;
  // With the splitter hidden the list is 500 - 20 - 30 = 450 high.
  QkExpList_PaneProc(&s, nullptr, WM_SIZE, reinterpret_cast<WPARAM>(slot), MAKELPARAM(600, 500));
  EXPECT_EQ(slot[3], 500 - 20 - 30);
}

// Base for the tests that need a real list view. Each test makes its own Stand, so no windows or
// state pass from one to the next, and the helpers read results back from the control itself
// instead of from the pane's state.
class ExpFileList : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may take a working list
    // view for granted.
    if (!exptest::HaveListView()) GTEST_SKIP() << "the platform has no list view yet";
  }
  // Fills a details listing of the CD kind: titles with carriage returns, three tracks.
  void FillTracks(Stand& st, DWORD flags = EXPF_DETAILS) {
    // Tabs separate the titles, and a leading carriage return marks a left-aligned column; the
    // others are right-aligned. Here Track, Artist and Album are left, Start and Length right.
    st.storage.headers[EXPLIST_CDTRACKS] = u"\rTrack\tStart\tLength\t\rArtist\t\rAlbum";
    st.storage.headers[EXPLIST_FILES] = u"\rName\tSize";
    st.Open(flags);
    // The rows are out of order on purpose, so that sorting shows. Track 01 is given second and is
    // therefore record 2.
    st.MakeRows(EXPLIST_CDTRACKS, {{u"Track 02", 0, u"Track 02\t00:03\t4:10\tB\tX"},
                                   {u"Track 01", 0, u"Track 01\t00:00\t3:00\tA\tX"},
                                   {u"Track 03", 0, u"Track 03\t00:07\t2:00\tC\tX"}});
    QkExpList_Fill(st.s, st.rows, TRUE);
  }
  static std::vector<std::u16string> Column0(HWND lv) {
    std::vector<std::u16string> out;
    for (INT i = 0; i < Stand::Rows(lv); ++i) out.push_back(Stand::Cell(lv, i, 0));
    return out;
  }
  static std::vector<std::pair<int, int>> Columns(HWND lv) {  // (format, width)
    std::vector<std::pair<int, int>> out;
    for (INT c = 0;; ++c) {
      LVCOLUMNW col{};
      col.mask = LVCF_FMT | LVCF_WIDTH;
      // The number of columns is not asked for: the first index the control refuses ends the loop.
      if (!SendMessageW(lv, LVM_GETCOLUMNW, WPARAM(c), reinterpret_cast<LPARAM>(&col))) break;
      // The low two bits of the format hold the alignment; the mask drops whatever other flags the
      // control reports.
      out.push_back({col.fmt & 3, col.cx});
    }
    return out;
  }
  static std::u16string Title(HWND lv, INT c) {
    WCHAR buf[64] = {};
    LVCOLUMNW col{};
    col.mask = LVCF_TEXT;
    col.pszText = buf;
    col.cchTextMax = 64;
    SendMessageW(lv, LVM_GETCOLUMNW, WPARAM(c), reinterpret_cast<LPARAM>(&col));
    return buf;
  }
};

// Follows one details listing from the header request through the sort to the cells, then fills a
// second Stand without details view to show that neither columns nor sorting are requested there.
TEST_F(ExpFileList, DetailsColumnsFromTitlesAndRowsFromTheirTabs) {
  Stand st;
  FillTracks(st);
  HWND lv = st.list();
  auto cols = Columns(lv);
  ASSERT_EQ(cols.size(), 5u);
  const int fmts[] = {LVCFMT_LEFT, LVCFMT_RIGHT, LVCFMT_RIGHT, LVCFMT_LEFT, LVCFMT_LEFT};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(cols[size_t(c)].first, fmts[c]) << "column " << c;
  EXPECT_EQ(Title(lv, 0), u"Track") << "the carriage return is not shown";
  EXPECT_EQ(Title(lv, 3), u"Artist");
  EXPECT_EQ(st.s->currentColumnSet, EXPLIST_CDTRACKS);
  // Sorted by the storage on column 1 (the set's sort column), each row's columns from its text.
  EXPECT_EQ(Column0(lv), (std::vector<std::u16string>{u"Track 01", u"Track 02", u"Track 03"}));
  // After sorting, row 0 is Track 01. Its text splits at the tabs into Track 01, 00:00, 3:00, A
  // and X, so column 2 reads 3:00.
  EXPECT_EQ(Stand::Cell(lv, 0, 2), u"3:00");
  EXPECT_EQ(Stand::Cell(lv, 2, 3), u"C");
  // Item data: the record index.
  EXPECT_EQ(QkExpList_GetItemParam(st.s, 0), 2);
  // The storage's kind and the folder went with the header request.
  ASSERT_EQ(st.storage.Count(EXPS_GETCOLUMNHEADERS), 1);
  EXPECT_GT(st.storage.Count(EXPS_COMPARE), 0);
  // The release has to be the last request, after every comparison, because it hands back the
  // context those comparisons were using.
  EXPECT_EQ(st.storage.log.back().code, DWORD(EXPS_RELEASEROWDATA));
  EXPECT_EQ(st.storage.log.back().sixth, st.storage.context);
  EXPECT_EQ(st.storage.log.back().rows, nullptr);
  for (void* c : st.storage.compareContexts) EXPECT_EQ(c, st.storage.context);
  // Not in details view: names only, in record order, no columns asked for.
  Stand plain;
  // This Open takes over the message routing, so st is not used again before it is destroyed.
  plain.Open(EXPF_LISTVIEW);
  // Only the part before the tab is shown. With b ahead of a, an unwanted sort would be noticed.
  plain.MakeRows(EXPLIST_FILES, {{u"b.wav\tignored"}, {u"a.wav"}});
  QkExpList_Fill(plain.s, plain.rows, TRUE);
  EXPECT_EQ(Column0(plain.list()), (std::vector<std::u16string>{u"b.wav", u"a.wav"}));
  EXPECT_EQ(plain.storage.Count(EXPS_GETCOLUMNHEADERS), 0);
  EXPECT_EQ(plain.storage.Count(EXPS_BEGINSORT), 0);
}

// Switches from tracks to files and back. SetColumns is given the old kind and the new one: it
// reads widths and order from the control into the old kind's set before it builds the columns of
// the new kind.
TEST_F(ExpFileList, EachListingKindKeepsItsWidthsAndOrder) {
  Stand st;
  FillTracks(st, EXPF_DETAILS | EXPF_HEADERDRAG);
  HWND lv = st.list();
  // Changed in the control only, as a user's drag would do, so the stored set can learn of it only
  // when the columns are switched.
  SendMessageW(lv, LVM_SETCOLUMNWIDTH, 1, MAKELPARAM(55, 0));
  INT order[5] = {4, 0, 1, 2, 3};
  SendMessageW(lv, LVM_SETCOLUMNORDERARRAY, 5, reinterpret_cast<LPARAM>(order));
  // To a files listing: its own (default) widths and two columns.
  st.s->columnSets[EXPLIST_FILES].widths[0] = 210;
  QkExpList_SetColumns(st.s, EXPLIST_CDTRACKS, EXPLIST_FILES, lv, u"\rName\tSize");
  auto cols = Columns(lv);
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].second, 210);
  EXPECT_EQ(st.s->columnSets[EXPLIST_CDTRACKS].widths[1], 55);
  EXPECT_EQ(st.s->columnOrders[EXPLIST_CDTRACKS][0], 4);
  // And back: the tracks' widths and order again.
  QkExpList_SetColumns(st.s, EXPLIST_FILES, EXPLIST_CDTRACKS, lv, st.storage.headers[EXPLIST_CDTRACKS].c_str());
  cols = Columns(lv);
  ASSERT_EQ(cols.size(), 5u);
  // The 55 set by hand returns for column 1, while column 0 still has its default of 100.
  EXPECT_EQ(cols[1].second, 55);
  EXPECT_EQ(cols[0].second, 100);
  INT back[5] = {};
  SendMessageW(lv, LVM_GETCOLUMNORDERARRAY, 5, reinterpret_cast<LPARAM>(back));
  EXPECT_EQ(std::vector<INT>(back, back + 5), std::vector<INT>(order, order + 5));
  EXPECT_EQ(st.s->columnSets[EXPLIST_FILES].widths[0], 210) << "the files set kept its widths";
  // Empty titles: one column without text.
  QkExpList_SetColumns(st.s, EXPLIST_CDTRACKS, EXPLIST_FILES, lv, u"");
  EXPECT_EQ(Columns(lv).size(), 1u);
  EXPECT_EQ(Title(lv, 0), u"");
}

// The sort column is the column's index plus one, negative for descending. A click on the column
// already sorted flips the sign, and a click on another starts it ascending.
TEST_F(ExpFileList, ColumnClicksFlipTheSignTheStorageCompares) {
  Stand st;
  FillTracks(st);
  HWND lv = st.list();
  // Returns the column the storage was asked to compare by. The old comparisons are cleared first,
  // and all the new ones must agree, since a sign change within one sort would give a meaningless
  // order.
  auto clickColumn = [&](int c) {
    st.storage.compareColumns.clear();
    NMLISTVIEW nm{};
    nm.iItem = -1;
    nm.iSubItem = c;
    st.Send(lv, LVN_COLUMNCLICK, &nm);
    EXPECT_FALSE(st.storage.compareColumns.empty());
    for (LONG_PTR col : st.storage.compareColumns) EXPECT_EQ(col, st.storage.compareColumns[0]);
    // EXPECT does not stop the test, so an empty vector has to be caught here before its first
    // element is read.
    return st.storage.compareColumns.empty() ? 0 : st.storage.compareColumns[0];
  };
  // The set starts at sort column 1, so the first click on column 0 already turns it to -1.
  EXPECT_EQ(clickColumn(0), -1) << "the sorted column again: descending";
  EXPECT_EQ(Column0(lv), (std::vector<std::u16string>{u"Track 03", u"Track 02", u"Track 01"}));
  EXPECT_EQ(clickColumn(0), 1);
  EXPECT_EQ(clickColumn(2), 3) << "another column: its number, ascending";
  EXPECT_EQ(clickColumn(2), -3);
  // The choice is kept in the listing kind's own set, whereas the context and rows of the sort are
  // dropped as soon as it ends.
  EXPECT_EQ(st.s->columnSets[EXPLIST_CDTRACKS].sortColumn, -3);
  EXPECT_EQ(st.s->sortContext, nullptr);
  EXPECT_EQ(st.s->sortRows, nullptr);
}

// Each selection change updates three things together: the counts sent to the host, the path of
// the file to preview and the state of the Play button. The test drives single state changes and
// looks at all three.
TEST_F(ExpFileList, SelectionCountsPreviewPathAndPlayButton) {
  Stand st;
  st.Open(EXPF_LISTVIEW);
  HWND toolbar = CreateWindowExW(0, TOOLBARCLASSNAMEW, u"", WS_CHILD, 0, 0, 100, 30, st.frame, nullptr, st.inst, nullptr);
  // A toolbar must be told the size of TBBUTTON before buttons are added to it.
  SendMessageW(toolbar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  TBBUTTON play{};
  play.idCommand = EXPCMD_PREVIEW;
  play.fsStyle = BTNS_BUTTON;
  SendMessageW(toolbar, TB_ADDBUTTONSW, 1, reinterpret_cast<LPARAM>(&play));
  // Open makes no toolbar, so this one is put into its pane slot by hand. It is a child of the
  // frame and goes when the frame does.
  st.s->panes[EXPPANE_TOOLBAR] = toolbar;
  st.MakeRows(EXPLIST_FILES, {{u"Folder", EXPROW_CONTAINER}, {u"a.wav"}, {u"b.wav"}, {u"Track01.cda"}});
  QkExpList_Fill(st.s, st.rows, TRUE);
  HWND lv = st.list();
  // Takes the newest count, since every Select may send one. Without a count it returns a zeroed
  // record instead of reading an empty vector.
  auto lastCount = [&] {
    auto counts = st.NotesOf(EXPN_SELCOUNT);
    return counts.empty() ? _expnotify{} : counts.back().record;
  };
  Stand::Select(lv, 0, true);
  Stand::Select(lv, 1, true);
  Stand::Select(lv, 2, true);
  _expnotify n = lastCount();
  EXPECT_EQ(n.data, 2u) << "files at offset 32";
  EXPECT_EQ(n.value, 1u) << "folders at offset 48";
  EXPECT_EQ(n.x, 0);
  EXPECT_EQ(n.storage, nullptr);
  // Of the selected files, the one picked last supplies the path.
  EXPECT_EQ(std::u16string(st.s->previewPath), u"R:\\b.wav");
  EXPECT_TRUE(st.s->severalSelected);
  // Down to the CD track alone: the Play button goes indeterminate.
  Stand::Select(lv, 0, false);
  Stand::Select(lv, 1, false);
  // The track is selected before b.wav is released, so the selection never becomes empty on the
  // way.
  Stand::Select(lv, 3, true);
  Stand::Select(lv, 2, false);
  EXPECT_EQ(std::u16string(st.s->previewPath), u"R:\\Track01.cda");
  // Both bits are masked, so the check also requires that the button is not enabled.
  EXPECT_EQ(SendMessageW(toolbar, TB_GETSTATE, EXPCMD_PREVIEW, 0) & (TBSTATE_INDETERMINATE | TBSTATE_ENABLED),
            LRESULT(TBSTATE_INDETERMINATE));
  EXPECT_FALSE(st.s->severalSelected);
  // Nothing selected: the preview path goes.
  Stand::Select(lv, 3, false);
  EXPECT_EQ(st.s->previewPath[0], 0);
  n = lastCount();
  EXPECT_EQ(n.data, 0u);
  EXPECT_EQ(n.value, 0u);
  // Clearing the list tells the host that nothing is selected.
  st.notes.clear();
  QkExpList_Clear(st.s, TRUE);
  // Exactly one count is sent although the selection was already empty.
  ASSERT_EQ(st.NotesOf(EXPN_SELCOUNT).size(), 1u);
  EXPECT_EQ(Stand::Rows(lv), 0);
}

// A record with icon -1 makes the pane ask the storage when the list view first needs the image.
// The answer is kept both in the record and in the control, so neither is asked again.
TEST_F(ExpFileList, IconsAreFetchedOncePerRow) {
  Stand st;
  st.Open(EXPF_LISTVIEW);
  st.MakeRows(EXPLIST_FILES, {{u"a.wav", 0, u"", -1}, {u"b.wav", 0, u"", -1}, {u"c.wav", 0, u"", 3}});
  QkExpList_Fill(st.s, st.rows, TRUE);
  HWND lv = st.list();
  for (int pass = 0; pass < 3; ++pass) {
    // The first pass may ask for images. Clearing the counter after it lets the check below cover
    // the two later passes alone.
    if (pass == 1) st.paneNotes.clear();
    for (INT i = 0; i < Stand::Rows(lv); ++i) {
      LVITEMW item{};
      item.mask = LVIF_IMAGE;
      item.iItem = i;
      SendMessageW(lv, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
      EXPECT_EQ(item.iImage, i < 2 ? 7 : 3);
    }
  }
  EXPECT_EQ(st.paneNotes[LVN_GETDISPINFOW], 0) << "the list view keeps the images it was given";
  // Records 1 and 2 were fetched once each; record 3 came with its own icon and is absent.
  EXPECT_EQ(st.storage.iconFetches, (std::map<INT, int>{{1, 1}, {2, 1}}));
  for (const auto& m : st.storage.log)
    if (m.code == EXPS_FETCHICON) { EXPECT_EQ(m.rows, st.rows); }
}

// Covers the keys that the file list handles itself. Each one arrives as a key notification, and
// its effect is looked for in the host's notes, in the frame's commands or in the list's
// selection.
TEST_F(ExpFileList, Keys) {
  Stand st;
  st.Open(EXPF_LISTVIEW);
  st.MakeRows(EXPLIST_FILES, {{u"a.wav"}, {u"b.wav", EXPROW_REORDERABLE}, {u"c.wav"}});
  QkExpList_Fill(st.s, st.rows, TRUE);
  HWND lv = st.list();
  SetFocus(st.frame);
  // The modifiers are held while the key notification is handled and let go afterwards, or a Ctrl
  // from one case would carry over to the next. Notes are cleared each time, but commands are not.
  auto withKeys = [&](std::vector<UINT> held, WORD vk) {
    for (UINT k : held) QkUi_Key(k, TRUE);
    QkUi_PumpIdle();
    st.notes.clear();
    st.Key(lv, vk);
    for (UINT k : held) QkUi_Key(k, FALSE);
    QkUi_PumpIdle();
  };
  struct {
    std::vector<UINT> held;
    WORD vk;
    ULONG_PTR undo;
  } const undo[] = {{{VK_CONTROL}, 'Y', 1}, {{VK_CONTROL}, 'Z', 0}, {{VK_CONTROL, VK_SHIFT}, 'Z', 1}};
  for (const auto& c : undo) {
    withKeys(c.held, c.vk);
    auto notes = st.NotesOf(EXPN_UNDOKEY);
    ASSERT_EQ(notes.size(), 1u) << char(c.vk);
    EXPECT_EQ(notes[0].record.data, c.undo) << char(c.vk);
  }
  withKeys({}, 'Z');
  EXPECT_TRUE(st.NotesOf(EXPN_UNDOKEY).empty()) << "Z without Ctrl is no undo";
  withKeys({}, VK_BACK);
  // This key goes to the frame as a command, not to the host as a note. As commands is never
  // cleared, a size of 1 also shows that the earlier keys sent none.
  ASSERT_EQ(st.commands.size(), 1u);
  EXPECT_EQ(LOWORD(st.commands[0]), EXPCMD_UP);
  // The context-menu key with nothing focused: the list window's top-left corner.
  withKeys({}, VK_APPS);
  auto menus = st.NotesOf(EXPN_FILECONTEXTMENU);
  ASSERT_EQ(menus.size(), 1u);
  RECT wr{};
  GetWindowRect(lv, &wr);
  EXPECT_EQ(menus[0].record.x, wr.left);
  EXPECT_EQ(menus[0].record.y, wr.top);
  // Ctrl+A: every row selected, the focus kept on its row, the flag down again; the host gets
  // the selected files with the focused one first.
  LVITEMW focus{};
  focus.state = focus.stateMask = LVIS_FOCUSED;
  SendMessageW(lv, LVM_SETITEMSTATE, 2, reinterpret_cast<LPARAM>(&focus));
  withKeys({VK_CONTROL}, 'A');
  EXPECT_EQ(SendMessageW(lv, LVM_GETSELECTEDCOUNT, 0, 0), 3);
  EXPECT_EQ(SendMessageW(lv, LVM_GETNEXTITEM, WPARAM(-1), LVNI_FOCUSED), 2);
  EXPECT_EQ(st.s->selectAll, 0u);
  tQKLIST* files = nullptr;
  QkList_CreateExZ(&files, sizeof(void*), 4, 4, QKLIST_HEAPITEMS);
  // Cleared so that the value checked below comes from this call.
  st.s->dragFlags = 0;
  ASSERT_EQ(QkExpList_GetSelectedFiles(st.s, files, TRUE), 3);
  auto file = [&](INT i) { return reinterpret_cast<_expfileitem**>(files->items)[i]; };
  // The focused row 2, c.wav, leads; the others follow in list order, a.wav and then b.wav.
  EXPECT_EQ(std::u16string(file(0)->path), u"R:\\c.wav");
  EXPECT_EQ(file(0)->entryFlags, EXPFILE_FOCUSED);
  EXPECT_EQ(std::u16string(file(1)->path), u"R:\\a.wav");
  EXPECT_EQ(file(1)->entryFlags, 0u);
  EXPECT_EQ(file(2)->rowFlags, EXPROW_REORDERABLE);
  // One reorderable row among the three is enough to set the flag.
  EXPECT_EQ(st.s->dragFlags, EXPDRAG_REORDER);
  // The list belongs to the caller, which removes its items before destroying it.
  QkList_DeleteList(files, 0, files->itemCount, TRUE);
  QkList_Destroy(files);
}

// The host's answer decides who owns the list of dragged files: any list it accepts with 1 is its
// own to free, and after an answer of 0 the pane still has that duty.
TEST_F(ExpFileList, HostDragKeepsOrFreesTheList) {
  Stand st;
  st.Open(EXPF_LISTVIEW);
  st.MakeRows(EXPLIST_FILES, {{u"a.wav"}, {u"b.wav"}});
  QkExpList_Fill(st.s, st.rows, TRUE);
  HWND lv = st.list();
  Stand::Select(lv, 1, true);
  tQKLIST* kept = nullptr;
  st.answer = [&](UINT code, _expnotify* n) -> LRESULT {
    if (code != EXPN_HOSTRDRAG) return 0;
    kept = reinterpret_cast<tQKLIST*>(n->data);
    return 1;
  };
  NMLISTVIEW nm{};
  nm.iItem = 1;
  EXPECT_EQ(st.Send(lv, LVN_BEGINRDRAG, &nm), 1);
  auto drags = st.NotesOf(EXPN_HOSTRDRAG);
  ASSERT_EQ(drags.size(), 1u);
  EXPECT_EQ(drags[0].from, lv);
  EXPECT_EQ(drags[0].record.storage, &st.storage);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(kept->itemCount, 1);
  EXPECT_EQ(std::u16string(reinterpret_cast<_expfileitem**>(kept->items)[0]->path), u"R:\\b.wav");
  // Having answered 1, the test now acts as the owner and frees the list.
  QkList_DeleteList(kept, 0, kept->itemCount, TRUE);
  QkList_Destroy(kept);
  // A host that answers 0 has not taken the list (the sanitizer build sees it freed).
  st.answer = nullptr;
  // Without a callback the host procedure returns 0, and that is also the result of the
  // notification.
  EXPECT_EQ(st.Send(lv, LVN_BEGINDRAG, &nm), 0);
  EXPECT_EQ(st.NotesOf(EXPN_HOSTDRAG).size(), 1u);
}

// First the focus on an empty and on a filled list, then the drawing notifications that are passed
// to the host. For these the pane swaps the item's record index for a pointer to the record while
// the host looks at it.
TEST_F(ExpFileList, FocusAndCustomDraw) {
  Stand st;
  st.Open(EXPF_LISTVIEW);
  HWND lv = st.list();
  NMITEMACTIVATE focus{};
  st.Send(lv, NM_SETFOCUS, &focus);
  EXPECT_EQ(st.NotesOf(EXPN_SETFOCUS).size(), 1u) << "an empty list only tells the host";
  st.MakeRows(EXPLIST_FILES, {{u"a.wav"}, {u"b.wav"}});
  QkExpList_Fill(st.s, st.rows, TRUE);
  st.Send(lv, NM_SETFOCUS, &focus);
  // The first row receives the focus but is not selected, so tabbing into the list starts no
  // selection.
  EXPECT_EQ(SendMessageW(lv, LVM_GETNEXTITEM, WPARAM(-1), LVNI_FOCUSED), 0);
  EXPECT_EQ(SendMessageW(lv, LVM_GETSELECTEDCOUNT, 0, 0), 0);
  // The storage draws: the host sees the row record in place of the item data, and only then.
  st.s->flags |= EXPF_STORAGEDRAWS;
  LPARAM seen = -1;
  st.answer = [&](UINT code, _expnotify* n) -> LRESULT {
    if (code != EXPN_CUSTOMDRAW) return 0;
    // The host's record carries the address of the list view's own draw structure, so the swapped
    // value can be read while the call lasts.
    seen = reinterpret_cast<NMLVCUSTOMDRAW*>(n->data)->nmcd.lItemlParam;
    return CDRF_NOTIFYPOSTPAINT;
  };
  NMLVCUSTOMDRAW cd{};
  cd.nmcd.dwDrawStage = CDDS_ITEM | CDDS_PREPAINT;
  cd.nmcd.lItemlParam = 2;
  EXPECT_EQ(st.Send(lv, NM_CUSTOMDRAW, &cd.nmcd), LRESULT(CDRF_NOTIFYPOSTPAINT));
  EXPECT_EQ(seen, reinterpret_cast<LPARAM>(LstRow(st.rows, 2)));
  EXPECT_EQ(cd.nmcd.lItemlParam, 2) << "restored afterwards";
  cd.nmcd.dwDrawStage = CDDS_PREPAINT;
  st.Send(lv, NM_CUSTOMDRAW, &cd.nmcd);
  EXPECT_EQ(seen, 0) << "no record outside the item stages";
  cd.nmcd.dwDrawStage = CDDS_ITEM | CDDS_PREPAINT;
  // Two rows and the entry at index 0 make three items, so 9 lies outside and must give null
  // rather than be used as an index.
  cd.nmcd.lItemlParam = 9;
  st.Send(lv, NM_CUSTOMDRAW, &cd.nmcd);
  EXPECT_EQ(seen, 0) << "an index past the rows has no record";
}

// In queue mode the selection feeds a list of files to preview one after another, in place of the
// counts sent to the host. The queue must follow each select and deselect.
TEST_F(ExpFileList, QueueModeFollowsTheSelection) {
  Stand st;
  st.Open(EXPF_LISTVIEW | EXPF_QUEUE | EXPF_AUTOPREVIEW);
  // Queue mode is tested with the window style set on the frame as well as the state flags, so the
  // style is added after Open has made the window.
  SetWindowLongW(st.frame, GWL_STYLE, LONG(GetWindowLongW(st.frame, GWL_STYLE) | EXPWS_PREVIEWQUEUE));
  ASSERT_TRUE(QkExplorerEx_IsQueueMode(st.s));
  st.MakeRows(EXPLIST_FILES, {{u"Folder", EXPROW_CONTAINER}, {u"a.wav"}, {u"b.wav"}, {u"c.wav"}});
  QkExpList_Fill(st.s, st.rows, TRUE);
  HWND lv = st.list();
  auto queue = [&] {
    std::vector<std::u16string> paths;
    tQKLIST* q = st.s->previewQueue;
    for (INT i = 0; i < q->itemCount; ++i) paths.push_back(reinterpret_cast<_exppreviewitem**>(q->items)[i]->path);
    return paths;
  };
  st.notes.clear();
  Stand::Select(lv, 2, true);
  Stand::Select(lv, 0, true);
  Stand::Select(lv, 1, true);
  // The order is that of selecting, not that of the list: b.wav was picked before a.wav, though it
  // stands below it.
  EXPECT_EQ(queue(), (std::vector<std::u16string>{u"R:\\b.wav", u"R:\\a.wav"})) << "folders are not queued";
  // Outside queue mode the file picked last would supply the path; here the head of the queue
  // does.
  EXPECT_EQ(std::u16string(st.s->previewPath), u"R:\\b.wav") << "the first entry's path";
  Stand::Select(lv, 2, false);
  // Removing the head moves a.wav up, and the preview path changes with it.
  EXPECT_EQ(queue(), (std::vector<std::u16string>{u"R:\\a.wav"}));
  EXPECT_EQ(std::u16string(st.s->previewPath), u"R:\\a.wav");
  EXPECT_TRUE(st.NotesOf(EXPN_SELCOUNT).empty()) << "no counts in queue mode";
  // Clearing the list empties the queue.
  QkExpList_Clear(st.s, FALSE);
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(st.s->previewPath[0], 0);
}

}  // namespace
