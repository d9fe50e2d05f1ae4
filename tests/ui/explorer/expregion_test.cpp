// The explorer's region list and information line: the rows made from the host's regions and
// waves, the column titles that follow the kind of items, the row without regions, sorting, and
// the files handed to the host for a row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/formats/qkwaveformat.h"
#include "base/qktime.h"
#include "expharness.h"
#include "shared/filemng/qkfiomanager.h"

namespace {

using exptest::Stand;

// Region times count ten million units to the second, so halves stay exact in integers: 5 *
// kRgnSecond / 2 is 25000000, which is 2.5 s.
constexpr LONGLONG kRgnSecond = 10000000;

// The host's items: regions {start, length, name at 60}, waves {format, length at 32, start at 48,
// name at 56}.
struct RgnItems {
  tQKLIST* list = nullptr;
  // The list holds pointers to heap blocks, because each item ends in a name and so has its own
  // size.
  RgnItems() { QkList_CreateExZ(&list, sizeof(void*), 4, 4, QKLIST_HEAPITEMS); }
  ~RgnItems() {
    // This object stays the owner of the items even after the control has released them to the
    // host, so a test must keep it in scope while answer_ points to it.
    QkList_DeleteList(list, 0, list->itemCount, TRUE);
    QkList_Destroy(list);
  }
  void Region(LONGLONG start, LONGLONG length, const std::u16string& name) {
    // The name is stored with its terminating zero: "Intro" takes 2 * (5 + 1) = 12 bytes after the
    // header. Bytes that are not copied stay zero from the vector.
    std::vector<BYTE> block(EXPREGIONITEM_NAME + 2 * (name.size() + 1));
    std::memcpy(block.data(), &start, 8);
    std::memcpy(block.data() + 8, &length, 8);
    std::memcpy(block.data() + EXPREGIONITEM_NAME, name.c_str(), 2 * (name.size() + 1));
    QkList_AllocAndInsertItem(list, block.data(), block.size(), list->itemCount, nullptr);
  }
  void Wave(DWORD rate, WORD bits, WORD channels, LONGLONG start, LONGLONG length, const std::u16string& name) {
    std::vector<BYTE> block(EXPWAVEITEM_NAME + 2 * (name.size() + 1));
    _qkwaveformat format{};
    format.InitAsWfx(1, rate, bits, channels, 0, sizeof format);
    // Only the first 32 bytes of the format go in, since the length follows directly behind them.
    std::memcpy(block.data(), &format, 32);
    std::memcpy(block.data() + EXPWAVEITEM_LENGTH, &length, 8);
    std::memcpy(block.data() + EXPWAVEITEM_START, &start, 8);
    std::memcpy(block.data() + EXPWAVEITEM_NAME, name.c_str(), 2 * (name.size() + 1));
    QkList_AllocAndInsertItem(list, block.data(), block.size(), list->itemCount, nullptr);
  }
};

// Expected time cells are built with the formatter itself, so the tests check which time lands in
// which cell and not how a time is spelled.
std::u16string RgnTime(LONGLONG t) {
  _qkposfmt fmt{};
  fmt.format = 1;
  WCHAR buf[64] = {};
  QkNanoTimeToTextN(buf, 64, &fmt, t, FALSE);
  return buf;
}

// A test points answer_ at its items, sets waves_ to say what kind they are, and calls
// QkExpRegion_Fill. The host lambda from SetUp fills the request block and records what was asked
// and released. It then passes the code on to opened_, which a test replaces when it wants to
// answer open or drag notifications.
class ExpRegion : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test sees a stand that was not
    // opened.
    if (!exptest::HaveListView()) GTEST_SKIP() << "the platform has no list view yet";
    // These must be set before Open, which receives the settings. Column 0 keeps its zero width on
    // purpose, to show the default being filled in.
    settings_.regionWidths[1] = 90;
    settings_.regionSortDirs[2] = -1;
    st_.Open(EXPF_MEDIA | EXPF_INFOLINE | EXPF_DETAILS, &settings_);
    st_.s->split[1].bits = EXPSPLIT_SHOWN;
    // The fill sends this path to the host and does nothing at all when it is empty.
    lstrcpynW(st_.s->previewPath, u"C:\\media\\take.wav", EXPPATHLEN);
    // The host hands over the current items with a line of text, and counts the releases.
    st_.answer = [this](UINT code, _expnotify* n) -> LRESULT {
      // The cast is made for every code, but the pointer is followed only for the two region
      // codes; for other notifications data can be something else, such as a list of files.
      auto* info = reinterpret_cast<_expregioninfo*>(n->data);
      if (code == EXPN_GETREGIONS) {
        // The text has to be read before the answer overwrites the same buffer.
        asked_.push_back(info->text);
        // A refusal leaves the block as it came, so the information line then shows the path that
        // was sent in.
        if (!answer_) return 0;
        info->items = answer_->list;
        info->flags = waves_ ? EXPREGIONS_WAVES : 0;
        info->hostValue = &hostValue_;
        lstrcpynW(info->text, u"48 kHz, 2 channels", EXPREGION_TEXTLEN);
      } else if (code == EXPN_RELEASEREGIONS) {
        // Only the pointer is recorded. Freeing the list here would make the RgnItems destructor
        // free it a second time.
        released_.push_back(info->items);
      }
      return opened_(code, n);
    };
  }
  // Runs after the region bookkeeping, and its result becomes the host's answer. A GETREGIONS
  // request without items returns before reaching it.
  std::function<LRESULT(UINT, _expnotify*)> opened_ = [](UINT, _expnotify*) -> LRESULT { return 0; };
  std::vector<std::u16string> Row(INT r) {
    std::vector<std::u16string> out;
    for (INT c = 0; c < 4; ++c) out.push_back(Stand::Cell(st_.region(), r, c));
    return out;
  }
  std::u16string Title(INT c) {
    WCHAR buf[64] = {};
    LVCOLUMNW col{};
    col.mask = LVCF_TEXT;
    col.pszText = buf;
    col.cchTextMax = 64;
    SendMessageW(st_.region(), LVM_GETCOLUMNW, WPARAM(c), reinterpret_cast<LPARAM>(&col));
    return buf;
  }
  std::u16string InfoText() {
    WCHAR buf[300] = {};
    GetWindowTextW(st_.infoLine(), buf, 300);
    return buf;
  }
  // The item starts zeroed, so the result is null both for a row without data and for an index the
  // list does not know.
  _expregionrow* RowData(INT r) {
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = r;
    SendMessageW(st_.region(), LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    return reinterpret_cast<_expregionrow*>(item.lParam);
  }

  // Declared before st_, so it is destroyed after the stand that was opened with its address.
  _expsettings settings_{};
  Stand st_;
  // Borrowed from the running test; null makes the host answer nothing.
  RgnItems* answer_ = nullptr;
  bool waves_ = false;
  DWORD hostValue_ = 0xC0FFEE;
  std::vector<std::u16string> asked_;
  // The pointers are only compared, never followed.
  std::vector<tQKLIST*> released_;
};

TEST_F(ExpRegion, CreatedFromTheSettings) {
  ASSERT_NE(st_.region(), nullptr);
  ASSERT_NE(st_.infoLine(), nullptr);
  EXPECT_EQ(Title(0), u"Region");
  EXPECT_EQ(Title(3), u"Length");
  EXPECT_EQ(SendMessageW(st_.region(), LVM_GETCOLUMNWIDTH, 1, 0), 90);
  // The width of column 2 was left at zero in SetUp, so it shows the default, while column 1 keeps
  // its 90.
  EXPECT_EQ(SendMessageW(st_.region(), LVM_GETCOLUMNWIDTH, 2, 0), 80);
  EXPECT_EQ(settings_.regionWidths[0], 80u) << "a zero width becomes 80 in the settings too";
  _expsettings out{};
  QkExpRegion_GetSettings(st_.s, &out);
  EXPECT_EQ(out.regionSortDirs[2], -1);
  EXPECT_EQ(out.regionWidths[1], 90u);
  EXPECT_GT(st_.s->infoLineHeight, 0);
}

// Both fillings run on one control, waves first and then regions, so the second one has to put the
// titles back and not merely leave the initial ones in place.
TEST_F(ExpRegion, WaveAndRegionTextsAndTheTitlesThatFollowThem) {
  RgnItems waves;
  waves.Wave(44100, 16, 1, 0, 90 * kRgnSecond, u"Vocals");
  // The start of 5 s has no column when waves are listed, so it is checked in the row data below.
  // The empty name must give the placeholder text.
  waves.Wave(48000, 24, 2, 5 * kRgnSecond, 3 * kRgnSecond / 2, u"");
  waves.Wave(96000, 32, 6, 0, kRgnSecond, u"Surround");
  answer_ = &waves;
  waves_ = true;
  QkExpRegion_Fill(st_.s);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], u"C:\\media\\take.wav") << "the block carries the preview path";
  ASSERT_EQ(Stand::Rows(st_.region()), 3);
  EXPECT_EQ(Row(0), (std::vector<std::u16string>{u"Vocals", u"16 bit - mono", u"44100", RgnTime(90 * kRgnSecond)}));
  EXPECT_EQ(Row(1), (std::vector<std::u16string>{u"<unnamed region>", u"24 bit - stereo", u"48000",
                                                 RgnTime(3 * kRgnSecond / 2)}));
  EXPECT_EQ(Row(2)[1], u"32 bit - stereo") << "every count but one is stereo";
  EXPECT_EQ(Title(0), u"Wave");
  EXPECT_EQ(Title(1), u"Format");
  EXPECT_EQ(Title(2), u"Sample Rate");
  EXPECT_EQ(Title(3), u"Length");
  EXPECT_EQ(InfoText(), u"48 kHz, 2 channels");
  EXPECT_EQ(released_, (std::vector<tQKLIST*>{waves.list})) << "the host gets its items back once";
  // Row data carries what the cells cannot: the wave's number, which is 1 for the second wave, its
  // start, and the path of the file it belongs to.
  _expregionrow* second = RowData(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->wave, 1u);
  EXPECT_EQ(second->start, 5 * kRgnSecond);
  EXPECT_EQ(std::u16string(second->path), u"C:\\media\\take.wav");

  // A file with regions: the titles go back, the times are start, end and length.
  RgnItems regions;
  regions.Region(10 * kRgnSecond, 5 * kRgnSecond / 2, u"Intro");
  regions.Region(kRgnSecond, kRgnSecond, u"");
  answer_ = &regions;
  waves_ = false;
  QkExpRegion_Fill(st_.s);
  ASSERT_EQ(Stand::Rows(st_.region()), 2);
  // The item holds no end; it is start plus length, 100000000 + 25000000 = 125000000, or 12.5 s.
  EXPECT_EQ(Row(0), (std::vector<std::u16string>{u"Intro", RgnTime(10 * kRgnSecond), RgnTime(125 * kRgnSecond / 10),
                                                 RgnTime(5 * kRgnSecond / 2)}));
  EXPECT_EQ(Row(1)[0], u"<unnamed region>");
  EXPECT_EQ(Title(0), u"Region");
  EXPECT_EQ(Title(1), u"Start");
  EXPECT_EQ(Title(2), u"End");
  EXPECT_EQ(Title(3), u"Length");
  EXPECT_EQ(RowData(0)->wave, 0u);
}

TEST_F(ExpRegion, NothingToShow) {
  // A host that answers nothing: one row without data, nothing to release.
  QkExpRegion_Fill(st_.s);
  ASSERT_EQ(Stand::Rows(st_.region()), 1);
  EXPECT_EQ(Stand::Cell(st_.region(), 0, 0), u"No regions to display");
  EXPECT_EQ(RowData(0), nullptr);
  EXPECT_TRUE(released_.empty());
  EXPECT_EQ(InfoText(), u"C:\\media\\take.wav") << "the text came back unchanged";
  // Several file rows selected: empty, a blank line, and the host is not asked.
  RgnItems regions;
  regions.Region(0, kRgnSecond, u"A");
  // The host could answer now, so an unchanged count of requests proves that it was not asked.
  answer_ = &regions;
  st_.s->severalSelected = 1;
  QkExpRegion_Fill(st_.s);
  EXPECT_EQ(Stand::Rows(st_.region()), 0);
  EXPECT_EQ(InfoText(), u"");
  EXPECT_EQ(asked_.size(), 1u);
  // No preview path: nothing happens at all.
  st_.s->severalSelected = 0;
  st_.s->previewPath[0] = 0;
  QkExpRegion_Fill(st_.s);
  EXPECT_EQ(asked_.size(), 1u);
}

TEST_F(ExpRegion, ColumnSortReversesOnTheSecondClickAndRenumbers) {
  RgnItems regions;
  // The host's order b, c, a is sorted by name in neither direction, so both clicks on the first
  // column have to move rows.
  regions.Region(2 * kRgnSecond, kRgnSecond, u"b");
  regions.Region(1 * kRgnSecond, kRgnSecond, u"c");
  regions.Region(3 * kRgnSecond, kRgnSecond, u"a");
  answer_ = &regions;
  QkExpRegion_Fill(st_.s);
  // Each call also checks the row numbers, so every sort below is tested for renumbering as well
  // as for order.
  auto names = [&] {
    std::vector<std::u16string> out;
    for (INT r = 0; r < Stand::Rows(st_.region()); ++r) {
      out.push_back(Stand::Cell(st_.region(), r, 0));
      EXPECT_EQ(RowData(r)->rowNumber, r) << "row numbers follow the positions";
    }
    return out;
  };
  // Sends what a click on a column header produces: no item, and the column in iSubItem.
  auto click = [&](int c) {
    NMLISTVIEW nm{};
    nm.iItem = -1;
    nm.iSubItem = c;
    st_.Send(st_.region(), LVN_COLUMNCLICK, &nm);
  };
  click(0);
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"a", u"b", u"c"})) << "first click: ascending";
  click(0);
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"c", u"b", u"a"}));
  click(2);  // -1 in the settings: this click sorts ascending
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"c", u"b", u"a"})) << "by end time 2, 3, 4 s";
  _expsettings out{};
  QkExpRegion_GetSettings(st_.s, &out);
  // The sort column is recorded counting from one, so column index 2 gives 3.
  EXPECT_EQ(out.regionSortColumn, 3);
  // Each column keeps its own direction: column 0 still holds the -1 of its second click although
  // column 2 was sorted after it.
  EXPECT_EQ(out.regionSortDirs[0], -1);
  EXPECT_EQ(out.regionSortDirs[2], 1);
  // A new filling of regions keeps the recorded order.
  click(0);
  // The click before this turned column 0 from -1 to ascending. The host hands over b, c, a again,
  // so only the recorded sort can produce a, b, c.
  QkExpRegion_Fill(st_.s);
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"a", u"b", u"c"}));
}

TEST_F(ExpRegion, FilesForTheHost) {
  RgnItems waves;
  waves.Wave(44100, 16, 2, kRgnSecond, 2 * kRgnSecond, u"Mix");
  waves.Wave(44100, 16, 2, 0, kRgnSecond, u"Stem");
  answer_ = &waves;
  waves_ = true;
  // A record is a header followed by text, so four zero bytes are added behind it for empty text.
  std::vector<BYTE> block(sizeof(_exprow) + 4, 0);
  auto* previewed = reinterpret_cast<_exprow*>(block.data());
  previewed->flags = 0x20;
  // The state gets only the address, and the file item below must carry the same pointer, so the
  // block has to outlive both uses.
  st_.s->previewRow = previewed;
  QkExpRegion_Fill(st_.s);
  _expfileitem item{};
  ASSERT_TRUE(QkExpRegion_MakeFileItem(&item, RowData(1), st_.s));
  // The range flag is needed because "Stem" starts at 0: the start alone could not tell a range
  // from a whole file.
  EXPECT_EQ(item.entryFlags, EXPFILE_MONIKER | EXPFILE_RANGE);
  EXPECT_EQ(item.rangeStart, 0);
  EXPECT_EQ(item.rangeLength, kRgnSecond);
  EXPECT_EQ(item.row, previewed);
  WCHAR path[EXPFILE_PATHLEN] = {}, rest[EXPFILE_PATHLEN] = {};
  ASSERT_EQ(QkFio_ParseMoniker(item.path, path, EXPFILE_PATHLEN, rest, EXPFILE_PATHLEN), S_OK);
  EXPECT_EQ(std::u16string(path), u"C:\\media\\take.wav");
  // Only parts of the remainder are looked for, which leaves its exact layout open. "Stem"
  // contains no digit, so the name cannot satisfy the search for the number.
  EXPECT_NE(std::u16string(rest).find(u"Stem"), std::u16string::npos);
  EXPECT_NE(std::u16string(rest).find(u"1"), std::u16string::npos) << "the row number";
  // Null is the data of the row without regions, for which no file item is made.
  EXPECT_FALSE(QkExpRegion_MakeFileItem(&item, nullptr, st_.s));

  // Enter opens the selected rows with data; the host keeps the list when it answers non-zero.
  tQKLIST* opened = nullptr;
  // Answering 1 takes over the list, so the pointer stays usable after the call and the test has
  // to free it.
  opened_ = [&](UINT code, _expnotify* n) -> LRESULT {
    if (code != EXPN_OPENFILES) return 0;
    opened = reinterpret_cast<tQKLIST*>(n->data);
    return 1;
  };
  Stand::Select(st_.region(), 0, true);
  st_.Key(st_.region(), VK_RETURN);
  auto opens = st_.NotesOf(EXPN_OPENFILES);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].from, st_.region());
  ASSERT_NE(opened, nullptr);
  ASSERT_EQ(opened->itemCount, 1);
  auto* first = reinterpret_cast<_expfileitem**>(opened->items)[0];
  EXPECT_EQ(first->rangeStart, kRgnSecond);
  EXPECT_EQ(first->rangeLength, 2 * kRgnSecond);
  // The items go before the list that holds them. Without this the list would leak, since the
  // host's answer made it the test's own.
  QkList_DeleteList(opened, 0, opened->itemCount, TRUE);
  QkList_Destroy(opened);

  // The row without regions cannot be opened; dragged, it stands for the whole previewed file.
  answer_ = nullptr;
  QkExpRegion_Fill(st_.s);
  Stand::Select(st_.region(), 0, true);
  // Drops the notification from the first Enter, which would otherwise be found by the check
  // below.
  st_.notes.clear();
  st_.Key(st_.region(), VK_RETURN);
  EXPECT_TRUE(st_.NotesOf(EXPN_OPENFILES).empty());
  std::u16string draggedPath;
  // Starts at a value the item is not expected to have, so the later 0 proves that the handler saw
  // a dragged file.
  DWORD draggedFlags = 99;
  // The path and flags are copied out during the call, because the list is gone once 0 has been
  // returned.
  opened_ = [&](UINT code, _expnotify* n) -> LRESULT {
    auto* list = reinterpret_cast<tQKLIST*>(n->data);
    if (code == EXPN_DRAGFOLDER && list && list->itemCount == 1) {
      auto* f = reinterpret_cast<_expfileitem**>(list->items)[0];
      draggedPath = f->path;
      draggedFlags = f->entryFlags;
    }
    return 0;  // no drag: the control frees the list
  };
  NMLISTVIEW nm{};
  nm.iItem = 0;
  st_.Send(st_.region(), LVN_BEGINDRAG, &nm);
  auto drags = st_.NotesOf(EXPN_DRAGFOLDER);
  ASSERT_EQ(drags.size(), 1u);
  EXPECT_EQ(drags[0].from, st_.region());
  EXPECT_EQ(draggedPath, u"C:\\media\\take.wav");
  EXPECT_EQ(draggedFlags, 0u) << "no range";
  // A refused drag must leave no list behind and no mouse mode set.
  EXPECT_EQ(st_.s->dragItems, nullptr);
  EXPECT_EQ(st_.s->mouseMode, EXPMOUSE_NONE);
}

TEST_F(ExpRegion, SelectingARowChoosesThePreviewRange) {
  _exppreviewitem entry{};
  lstrcpynW(entry.path, st_.s->previewPath, EXPPATHLEN);
  // The queue stores its own copy on the heap, so the checks read the queued block and not the
  // local entry.
  QkList_AllocAndInsertItem(st_.s->previewQueue, &entry, sizeof entry, 0, nullptr);
  auto* queued = reinterpret_cast<_exppreviewitem**>(st_.s->previewQueue->items)[0];
  RgnItems regions;
  regions.Region(4 * kRgnSecond, 2 * kRgnSecond, u"Verse");
  answer_ = &regions;
  QkExpRegion_Fill(st_.s);
  Stand::Select(st_.region(), 0, true);
  EXPECT_EQ(queued->rangeChosen, 1u);
  EXPECT_EQ(queued->rangeStart, 4 * kRgnSecond);
  EXPECT_EQ(queued->rangeLength, 2 * kRgnSecond);
  // The row without regions stands for the whole file.
  answer_ = nullptr;
  // The range is filled from "Verse" at this point, so the zeros below must come from the new
  // selection and not from the entry's initial state.
  QkExpRegion_Fill(st_.s);
  Stand::Select(st_.region(), 0, true);
  EXPECT_EQ(queued->rangeChosen, 0u);
  EXPECT_EQ(queued->rangeStart, 0);
  EXPECT_EQ(queued->rangeLength, 0);
}

// A region drag ends on the release of the button that started it, whatever the drag before it.
TEST_F(ExpRegion, ARegionDragEndsOnItsOwnButtonAfterARightDrag) {
  RgnItems regions;
  regions.Region(0, kRgnSecond, u"Intro");
  answer_ = &regions;
  QkExpRegion_Fill(st_.s);
  Stand::Select(st_.region(), 0, true);
  // Either drag is accepted with a cursor value; a 0 would refuse it and no drag would start.
  opened_ = [](UINT code, _expnotify*) -> LRESULT {
    return code == EXPN_DRAGFOLDER || code == EXPN_RDRAGFOLDER ? EXPCURSOR_MOVE : 0;
  };
  // The order matters: the right drag comes first, so a button remembered from it would keep the
  // left drag from ending.
  struct Step {
    UINT begin, release;
  } steps[] = {{LVN_BEGINRDRAG, WM_RBUTTONUP}, {LVN_BEGINDRAG, WM_LBUTTONUP}};
  for (const Step& step : steps) {
    NMLISTVIEW nm{};
    nm.iItem = 0;
    st_.Send(st_.region(), step.begin, &nm);
    ASSERT_EQ(st_.s->mouseMode, EXPMOUSE_DRAG) << step.begin;
    // The release goes straight to the drag code, so no real mouse input is needed.
    QkExpDrag_MouseProc(st_.s, step.release, 0, 0);
    EXPECT_EQ(st_.s->mouseMode, EXPMOUSE_NONE) << step.begin;
    EXPECT_EQ(st_.s->dragItems, nullptr) << step.begin;
    EXPECT_NE(GetCapture(), st_.s->hwnd) << step.begin;
  }
}

}  // namespace
