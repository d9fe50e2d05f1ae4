// The explorer's file actions: deletion with its double-zero path list (long paths included) and
// the host's answers, the rename protocol (host renames with companion suffixes or path pairs,
// storage renames, unchanged and cancelled edits), opening rows and adding favourites.
#include "exprig.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/qkregutil.h"

namespace {

using exprig::Rig;
using exprig::Text;

// A rig with a current folder, so that rows can be added by bare name and the actions build full
// paths from them. Rows count from 0 while their records count from 1: row 1 belongs to record 2,
// the number the storage sees.
struct ActionRig : Rig {
  explicit ActionRig(const Text& folder = u"C:\\m") { lstrcpynW(s->currentPath, folder.c_str(), EXPPATHLEN); }
  void Select(std::initializer_list<int> rows) {
    // The old selection is cleared first, so exactly the given rows are selected afterwards. The
    // state is written straight into the rig's rows.
    for (auto& row : List().rows) row.state &= ~LVIS_SELECTED;
    for (int i : rows) List().rows[size_t(i)].state |= LVIS_SELECTED;
  }
  std::vector<Text> RecordNames(tQKLIST* list) {
    std::vector<Text> names;
    // The names are copied so that a test can still compare them when the announced list no longer
    // exists.
    for (INT i = 0; i < list->itemCount; ++i) names.push_back(ExpRow_Name(reinterpret_cast<_exprow**>(list->items)[i]));
    return names;
  }
};

// ---- deletion ----------------------------------------------------------------------------------------
TEST(ExplorerActions, PathListHoldsEveryPathWhole) {
  // Two of the paths are far longer than MAX_PATH, and a short one stands between them, so a
  // fixed-size slot for each path would show.
  const Text a(700, u'a'), b = u"C:\\b", c(1200, u'c');
  LPCWSTR paths[] = {a.c_str(), b.c_str(), c.c_str()};
  SIZE_T units = 0;
  HGLOBAL block = QkExpList_MakePathList(paths, 3, &units);
  ASSERT_NE(block, nullptr);
  // The 4 covers one terminating zero for each of the three paths and the extra zero that ends the
  // list: 700 + 4 + 1200 + 4 = 1908 units.
  EXPECT_EQ(units, a.size() + b.size() + c.size() + 4);
  EXPECT_EQ(GlobalSize(block), units * sizeof(WCHAR));
  auto* p = static_cast<LPCWSTR>(GlobalLock(block));
  std::vector<Text> read;
  // Walks the block as a reader of such a list does, from string to string until an empty one.
  // Nothing but the last zero stops it.
  for (LPCWSTR q = p; *q; q += lstrlenW(q) + 1) read.push_back(q);
  EXPECT_EQ(read, (std::vector<Text>{a, b, c}));
  // The last two units are the end of the third path and the end of the list.
  EXPECT_EQ(p[units - 1], 0);
  EXPECT_EQ(p[units - 2], 0);
  GlobalUnlock(block);
  GlobalFree(block);
}

TEST(ExplorerActions, DeletingSeveralLongPathsSkipsProtectedRows) {
  // Paths close to the 520-unit limit: three of them need far more than 520 bytes each.
  const Text folder = u"C:\\" + Text(510, u'd');
  // The folder has 513 characters, so with "\a.wav" a path has 519, the most that fits into 520
  // units with its zero.
  ActionRig r(folder);
  r.AddRow(0, u"a.wav");
  r.AddRow(EXPROW_NODELETE, u"locked.wav");
  r.AddRow(0, u"b.wav");
  r.AddRow(EXPROW_CONTAINER, u"Sub");
  // The protected row is selected along with the others and must drop out without stopping the
  // deletion.
  r.Select({0, 1, 2, 3});
  std::vector<Text> announced;
  std::vector<DWORD> indices;
  r.host.answer = [&](_expnotify* n) -> LRESULT {
    // For several rows the notification carries a list of records; for a single row, as in the
    // next test, it carries the record itself.
    if (n->hdr.code == EXPN_DELETEFOLDER) announced = r.RecordNames(reinterpret_cast<tQKLIST*>(n->data));
    return 0;
  };
  r.storage.hook = [&](_EXPMSG* q) {
    if (q->code != EXPS_DELETE) return;
    // Several rows come with a list of their record numbers, stored as plain DWORDs and not as
    // pointers. It is copied here, during the request.
    auto* list = reinterpret_cast<tQKLIST*>(q->fourth);
    for (INT i = 0; list && i < list->itemCount; ++i) indices.push_back(reinterpret_cast<const DWORD*>(list->items)[i]);
  };
  QkExpList_DeleteSelection(r.s);
  const std::vector<Text> want = {(folder + u"\\a.wav").substr(0, 519), (folder + u"\\b.wav").substr(0, 519),
                                  (folder + u"\\Sub").substr(0, 519)};
  EXPECT_EQ(announced, want);
  ASSERT_EQ(r.host.Count(EXPN_DELETEFOLDER), 1);
  // 2 goes with a list of records and 1 with a single record. As this is the last notification in
  // the log, none followed the deletion.
  EXPECT_EQ(r.host.log.back().value, 2u);
  const exprig::Request* del = r.storage.Find(EXPS_DELETE);
  ASSERT_NE(del, nullptr);
  // No single record is meant, so the index is -1 and the record numbers travel in the list.
  EXPECT_EQ(del->index, -1);
  EXPECT_EQ(del->pathList, want);
  EXPECT_EQ(del->third, 0u);
  // Rows 0, 2 and 3 are records 1, 3 and 4; record 2 is the protected one.
  EXPECT_EQ(indices, (std::vector<DWORD>{1, 3, 4}));
  EXPECT_EQ(r.host.Count(EXPN_DELETEFAILED), 0);
}

TEST(ExplorerActions, HostAnswersAndStorageFailureOfADeletion) {
  struct Case {
    // The host's answer decides: 0 lets the storage delete, 2 does so too but sets the request's
    // third value to 1, and 3 stops the deletion before the storage is asked.
    LRESULT answer;
    HRESULT storage;
    bool deleted;
    ULONGLONG third;
    // A storage failure is reported back to the host by a second notification.
    bool failedNotice;
  } cases[] = {{0, S_OK, true, 0, false}, {2, S_OK, true, 1, false}, {3, S_OK, false, 0, false}, {0, E_FAIL, true, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ActionRig r;
    r.AddRow(0, u"a.wav");
    r.AddRow(0, u"b.wav");
    r.Select({1});
    Text announced;
    r.host.answer = [&](_expnotify* n) -> LRESULT {
      if (n->hdr.code != EXPN_DELETEFOLDER) return 0;
      announced = ExpRow_Name(reinterpret_cast<_exprow*>(n->data));
      return c.answer;
    };
    r.storage.answers[EXPS_DELETE] = {c.storage, 0};
    QkExpList_DeleteSelection(r.s);
    EXPECT_EQ(announced, u"C:\\m\\b.wav");
    // When a failure notice follows, the announcement is the last but one entry of the log.
    EXPECT_EQ(r.host.log[r.host.log.size() - (c.failedNotice ? 2 : 1)].value, 1u);
    const exprig::Request* del = r.storage.Find(EXPS_DELETE);
    ASSERT_EQ(del != nullptr, c.deleted);
    if (del) {
      // With one row the request names its record number directly, 2 for row 1, and carries no
      // list in its fourth value.
      EXPECT_EQ(del->index, 2);
      EXPECT_EQ(del->pathList, std::vector<Text>{u"C:\\m\\b.wav"});
      EXPECT_EQ(del->third, c.third);
      EXPECT_EQ(del->fourth, 0u);
    }
    EXPECT_EQ(r.host.Count(EXPN_DELETEFAILED), c.failedNotice ? 1 : 0);
    if (c.failedNotice) {
      EXPECT_EQ(r.host.log.back().value, 1u);
      // The failure notice points to the same record as the announcement, so the host can tell
      // which deletion failed.
      EXPECT_EQ(r.host.log.back().data, r.host.log[r.host.log.size() - 2].data);
    }
  }
  // A selection of protected rows only asks nothing.
  ActionRig r;
  r.AddRow(EXPROW_NODELETE, u"a.wav");
  r.AddRow(EXPROW_NODELETE, u"b.wav");
  r.Select({0, 1});
  QkExpList_DeleteSelection(r.s);
  EXPECT_EQ(r.host.Count(EXPN_DELETEFOLDER), 0);
  // With nothing left to delete, neither the host nor the storage hears of it.
  EXPECT_TRUE(r.storage.log.empty());
}

// ---- rename ------------------------------------------------------------------------------------------
struct RenameRig : ActionRig {
  // Lives in the rig and not in End, because the rename writes the name to show back into it and
  // HostRenamesWithCompanionSuffixes reads it after the call.
  WCHAR buffer[260] = {};
  // Plays the list view's end-of-edit notification. A null text stands for a cancelled edit; TRUE
  // as the result accepts the new label, FALSE keeps the old one.
  LRESULT End(int row, LPCWSTR text) {
    NMLVDISPINFOW info{};
    info.hdr.code = LVN_ENDLABELEDITW;
    info.hdr.hwndFrom = list;
    info.item.iItem = row;
    if (text) lstrcpynW(buffer, text, 260);
    info.item.pszText = text ? buffer : nullptr;
    info.item.cchTextMax = 260;
    return QkExpList_LabelEdit(s, &info.hdr);
  }
  std::vector<Text> Texts() {
    std::vector<Text> texts;
    for (const auto& row : List().rows) texts.push_back(row.text);
    return texts;
  }
};

// Builds the list a host answers with, one heap item per suffix, its terminating zero included.
// Once handed over in the rename message it is not touched again by the tests. Without suffixes
// the list is valid but empty.
tQKLIST* SuffixList(std::initializer_list<const char16_t*> suffixes) {
  tQKLIST* list = nullptr;
  QkList_CreateExZ(&list, sizeof(void*), 4, 4, QKLIST_HEAPITEMS);
  for (const char16_t* s : suffixes)
    QkList_AllocAndInsertItem(list, s, (size_t(lstrlenW(s)) + 1) * sizeof(WCHAR), list->itemCount, nullptr);
  return list;
}

TEST(ExplorerActions, CompanionTexts) {
  struct Case {
    const char16_t *base, *ext, *suffix, *want;
  } cases[] = {{u"take", u".wav", u".pk", u"take.pk"},
               {u"take", u".WaV", u".pk", u"take.pk"},
               {u"loop", u".aif", u".pk", u"loop.aif.pk"},
               {u"noext", u"", u".pk", u"noext.pk"}};
  for (const Case& c : cases) {
    WCHAR out[64];
    // The extension .wav, in any case, is replaced by the suffix, while others stay in front of
    // it: "take" becomes "take.pk", but "loop" with ".aif" becomes "loop.aif.pk".
    QkExpList_CompanionText(out, 64, c.base, c.ext, c.suffix);
    EXPECT_EQ(Text(out), c.want);
  }
}

TEST(ExplorerActions, HostRenamesWithCompanionSuffixes) {
  struct Case {
    Text from, to;
    // In "after" the edited row still has its old text: a list view sets that label itself once
    // the handler returns TRUE, and the rig does not play that part. The rows that change are the
    // companions, which the rename has to relabel. "loop.pk" stays, since the companion of
    // "loop.aif" is "loop.aif.pk".
    std::vector<Text> rows, after;
  } cases[] = {
      // The companion in the first row is renamed like any other.
      {u"take.wav", u"song.wav", {u"take.pk", u"take.wav", u"take.mrk", u"other.pk"},
       {u"song.pk", u"take.wav", u"song.mrk", u"other.pk"}},
      {u"loop.aif", u"beat.aif", {u"loop.aif.pk", u"loop.aif", u"loop.pk"}, {u"beat.aif.pk", u"loop.aif", u"loop.pk"}},
  };
  for (const Case& c : cases) {
    RenameRig r;
    INT edited = -1;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      r.AddRow(0, c.rows[i]);
      if (c.rows[i] == c.from) edited = INT(i);
    }
    // Puts the edited file into the queue, to see whether the entry's path follows the rename.
    r.AddEntry(u"C:\\m\\" + c.from, edited);
    r.host.answer = [](_expnotify* n) -> LRESULT {
      if (n->hdr.code != EXPN_RENAME) return 0;
      auto* msg = reinterpret_cast<_EXPMSG*>(n->data);
      // The host says through the message's code that it has renamed the companions as well; the
      // answer 1 tells that the fourth value holds suffixes, where 3 in the next test tells that
      // it holds path pairs.
      msg->code = EXPRENAME_HOSTCOMPANIONS;
      msg->fourth = reinterpret_cast<ULONG_PTR>(SuffixList({u".pk", u".mrk"}));
      return 1;
    };
    EXPECT_EQ(r.End(edited, c.to.c_str()), TRUE);
    EXPECT_EQ(r.Texts(), c.after);
    // The host has done the renaming, so the storage must not be asked to do it again.
    EXPECT_TRUE(r.storage.Find(EXPS_RENAME) == nullptr);
    // The record is rebuilt with the new name at the same index; the queue follows.
    EXPECT_EQ(Text(ExpRow_Name(r.Record(edited + 1))), c.to);
    EXPECT_EQ(Text(r.Entry(0)->path), u"C:\\m\\" + c.to);
    Text shown = c.to;
    // Whether extensions are hidden is a setting of the machine, so the expected label follows it:
    // "song.wav" or just "song".
    if (QkIsExplorerFileExtHidden()) shown = shown.substr(0, shown.find_last_of(u'.'));
    EXPECT_EQ(Text(r.buffer), shown);
  }
}

TEST(ExplorerActions, HostRenamesWithPathPairs) {
  RenameRig r;
  r.AddRow(0, u"take.wav");
  r.AddRow(0, u"take.pk");
  r.AddEntry(u"C:\\m\\take.pk", 1);
  r.host.answer = [](_expnotify* n) -> LRESULT {
    if (n->hdr.code != EXPN_RENAME) return 0;
    auto* msg = reinterpret_cast<_EXPMSG*>(n->data);
    // The host gets the full old and new paths, not just the names from the edit.
    EXPECT_EQ(Text(static_cast<LPCWSTR>(msg->first)), u"C:\\m\\take.wav");
    EXPECT_EQ(Text(static_cast<LPCWSTR>(msg->second)), u"C:\\m\\song.wav");
    msg->code = EXPRENAME_HOSTCOMPANIONS;
    // One item holds two fields of fixed width, the old path and then the new one. The second
    // starts at EXPWORKPATHLEN however short the first is, so the whole array has to be inserted.
    WCHAR pair[2 * EXPWORKPATHLEN] = {};
    lstrcpynW(pair, u"C:\\m\\take.pk", EXPWORKPATHLEN);
    lstrcpynW(pair + EXPWORKPATHLEN, u"C:\\m\\song.pk", EXPWORKPATHLEN);
    tQKLIST* pairs = nullptr;
    QkList_CreateExZ(&pairs, sizeof(void*), 4, 4, QKLIST_HEAPITEMS);
    QkList_AllocAndInsertItem(pairs, pair, sizeof pair, 0, nullptr);
    msg->fourth = reinterpret_cast<ULONG_PTR>(pairs);
    return 3;
  };
  EXPECT_EQ(r.End(0, u"song.wav"), TRUE);
  // The companion's row gets its new name from the pair; the edited row's label is again left to
  // the list view.
  EXPECT_EQ(r.Texts(), (std::vector<Text>{u"take.wav", u"song.pk"}));
  // The queue entry belongs to the companion, so paths in the queue follow the pairs too and not
  // only the edited file.
  EXPECT_EQ(Text(r.Entry(0)->path), u"C:\\m\\song.pk");
}

TEST(ExplorerActions, StorageRenamesWhenTheHostLeavesIt) {
  RenameRig r;
  r.AddRow(0, u"take.wav");
  r.AddRow(EXPROW_NORENAME, u"fixed.wav");
  // Cancelled or unchanged edits do nothing.
  EXPECT_EQ(r.End(0, nullptr), FALSE);
  EXPECT_EQ(r.End(0, u"take.wav"), FALSE);
  // An edit without a change must not even ask the host.
  EXPECT_TRUE(r.host.log.empty());
  EXPECT_TRUE(r.storage.log.empty());
  // A changed case is a change.
  r.storage.answers[EXPS_RENAME] = {E_ACCESSDENIED, 0};
  EXPECT_EQ(r.End(0, u"Take.wav"), FALSE);
  ASSERT_EQ(r.host.Codes(), std::vector<UINT>{EXPN_RENAME});
  const exprig::Request* ren = r.storage.Find(EXPS_RENAME);
  ASSERT_NE(ren, nullptr);
  EXPECT_EQ(ren->first, u"C:\\m\\take.wav");
  EXPECT_EQ(ren->second, u"C:\\m\\Take.wav");
  // The row is still record 1, and the request carries the old path first and the new one second.
  EXPECT_EQ(ren->index, 1);

  // A storage rename that asks for a second call (code 26) gets the record once more.
  r.storage.answers.erase(EXPS_RENAME);
  r.storage.log.clear();
  r.host.answer = [](_expnotify* n) -> LRESULT {
    if (n->hdr.code == EXPN_RENAME) reinterpret_cast<_EXPMSG*>(n->data)->code = EXPRENAME_AGAIN;
    return 0;
  };
  EXPECT_EQ(r.End(0, u"song.wav"), TRUE);
  std::vector<DWORD> codes = r.storage.Codes();
  // Only the last two requests are compared, as their order is what matters: the rename first,
  // then the second call.
  EXPECT_EQ(std::vector<DWORD>(codes.end() - 2, codes.end()), (std::vector<DWORD>{EXPS_RENAME, EXPRENAME_AGAIN}));

  // Rows marked 0x100000 refuse the edit.
  NMLVDISPINFOW begin{};
  begin.hdr.code = LVN_BEGINLABELEDITW;
  begin.item.iItem = 1;
  // At the start of an edit TRUE means refusal, the reverse of its meaning at the end of one.
  EXPECT_EQ(QkExpList_LabelEdit(r.s, &begin.hdr), TRUE);
  begin.item.iItem = 0;
  EXPECT_EQ(QkExpList_LabelEdit(r.s, &begin.hdr), FALSE);
}

// The record of the previewed file is replaced by a rename (by the host, or by a storage that
// rebuilds it); the preview's record pointer follows, so that region drags and opens read the
// record that is there.
TEST(ExplorerActions, ThePreviewedRecordFollowsARename) {
  for (bool byHost : {false, true}) {
    RenameRig r;
    r.AddRow(0, u"take.wav");
    r.AddRow(0, u"other.wav");
    // The preview shows row 0, which is record 1, the one that is renamed below.
    r.s->previewRow = r.Record(1);
    if (byHost) {
      r.host.answer = [](_expnotify* n) -> LRESULT {
        if (n->hdr.code != EXPN_RENAME) return 0;
        auto* msg = reinterpret_cast<_EXPMSG*>(n->data);
        msg->code = EXPRENAME_HOSTCOMPANIONS;
        // An empty list means no companions, so only the file's own record is replaced.
        msg->fourth = reinterpret_cast<ULONG_PTR>(SuffixList({}));
        return 1;
      };
    } else {
      r.storage.hook = [&](_EXPMSG* q) {
        if (q->code != EXPS_RENAME) return;
        // The storage puts the new record in at the old index, which moves the old one up by one,
        // and then deletes it there. The new record has the same number but another address, so a
        // pointer kept from before would be stale.
        std::vector<BYTE> block = exprig::RigRow(0x20, EXPROW_TYPE_FILE, u"song.wav");
        QkList_AllocAndInsertItem(q->rows, block.data(), block.size(), q->index, nullptr);
        QkList_DeleteList(q->rows, q->index + 1, 1, FALSE);
      };
    }
    ASSERT_EQ(r.End(0, u"song.wav"), TRUE) << byHost;
    EXPECT_EQ(r.s->previewRow, r.Record(1)) << byHost;
    _expregionrow range{};
    _expfileitem item{};
    // MakeFileItem takes the record from previewRow, so it shows whether the pointer leads to the
    // record now in the list.
    ASSERT_TRUE(QkExpRegion_MakeFileItem(&item, &range, r.s));
    EXPECT_EQ(item.row, r.Record(1)) << byHost;
    EXPECT_EQ(item.rowFlags, r.Record(1)->flags) << byHost;
    // Renaming another row leaves the preview's record alone.
    _exprow* previewed = r.s->previewRow;
    // Row 1 is another record; replacing it must not move the preview.
    r.End(1, u"third.wav");
    EXPECT_EQ(r.s->previewRow, previewed) << byHost;
  }
}

// ---- open and favourites ----------------------------------------------------------------------------
TEST(ExplorerActions, OpeningHandsFilesToTheHost) {
  ActionRig r;
  r.AddRow(0, u"a.wav");
  r.AddRow(EXPROW_CONTAINER, u"Sub");
  r.AddRow(0, u"b.wav");
  r.Select({0, 1, 2});
  std::vector<Text> offered;
  HWND sender = nullptr;
  LRESULT keep = 0;
  r.host.answer = [&](_expnotify* n) -> LRESULT {
    if (n->hdr.code != EXPN_OPENFILES) return 0;
    sender = n->hdr.hwndFrom;
    auto* list = reinterpret_cast<tQKLIST*>(n->data);
    offered.clear();
    for (INT i = 0; i < list->itemCount; ++i)
      offered.push_back(reinterpret_cast<_expfileitem**>(list->items)[i]->path);
    // A host that returns nonzero has taken the list over and must free its items and the list
    // itself. After 0 it must leave both alone, because the explorer still owns them.
    if (keep) {
      QkList_DeleteList(list, 0, list->itemCount, TRUE);
      QkList_Destroy(list);
    }
    return keep;
  };
  // -1 stands for the whole selection. The folder in it is left out, and a stop notification goes
  // to the host before the files.
  QkExpList_Open(r.s, -1);  // the host does not take the list: it goes again
  EXPECT_EQ(offered, (std::vector<Text>{u"C:\\m\\a.wav", u"C:\\m\\b.wav"}));
  EXPECT_EQ(sender, r.list);
  EXPECT_EQ(r.host.Codes(), (std::vector<UINT>{EXPN_STOP, EXPN_OPENFILES}));
  keep = 1;
  // A row number opens just that row, although three are selected.
  QkExpList_Open(r.s, 2);
  EXPECT_EQ(offered, std::vector<Text>{u"C:\\m\\b.wav"});
  // Folders only: nothing goes to the host.
  r.host.log.clear();
  r.Select({1});
  QkExpList_Open(r.s, -1);
  EXPECT_EQ(r.host.Count(EXPN_OPENFILES), 0);
}

TEST(ExplorerActions, FavouritesOnlyForRowsTheStorageAllows) {
  ActionRig r;
  r.AddRow(0, u"a.wav");
  r.AddRow(EXPROW_CONTAINER, u"Sub");
  r.Select({0, 1});
  r.storage.hook = [&](_EXPMSG* q) {
    // Only record 2, the folder in row 1, may become a favourite.
    if (q->code == EXPS_CANBEFAVORITE) q->answer = q->index == 2;
  };
  QkExpList_AddToFavorites(r.s);
  // Both selected rows are asked about first; the path is then resolved and added only for the one
  // that was allowed.
  EXPECT_EQ(r.storage.Codes(), (std::vector<DWORD>{EXPS_CANBEFAVORITE, EXPS_CANBEFAVORITE, EXPS_RESOLVEPATH,
                                                   EXPS_ADDFAVORITE}));
  EXPECT_EQ(r.storage.Find(EXPS_ADDFAVORITE)->first, u"C:\\m\\Sub");
}

}  // namespace

// ---- shell links -------------------------------------------------------------------------------------
namespace {

// A temporary folder holding a sub-folder, a file and links to both (and to a missing target).
struct LinkFolder {
  std::string dir;
  LinkFolder() {
    // Link creates COM objects, so COM must be ready before the first call and stay so until the
    // destructor ends it.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // mkdtemp writes the folder's name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/qkexplnkXXXXXX";
    dir = mkdtemp(tmpl);
    mkdir((dir + "/Beats").c_str(), 0700);
    // The temporary stream closes at the end of the statement, so the file is written before a
    // link to it is made.
    std::ofstream(dir + "/a.wav") << "RIFF";
    std::ofstream(dir + "/plain.txt") << "not a link";
    Link("beats.lnk", Sys("/Beats"));
    Link("wave.lnk", Sys("/a.wav"));
    // This target is never created, which makes the link one that cannot be resolved.
    Link("gone.lnk", Sys("/Gone"));
  }
  ~LinkFolder() {
    std::system(("rm -rf '" + dir + "'").c_str());
    CoUninitialize();
  }
  // A path below the folder in system syntax (the C: root is the host's root).
  Text Sys(const std::string& rel) const {
    Text out = u"C:";
    // "/tmp/x" becomes "C:\tmp\x". An empty argument gives the folder itself without a closing
    // backslash, which the case of the missing target relies on.
    for (char c : dir + rel) out += c == '/' ? u'\\' : char16_t(c);
    return out;
  }
  // Returns nothing because ASSERT_EQ needs a void function; a failed step leaves only this
  // function.
  void Link(const std::string& name, const Text& target) const {
    IShellLinkW* link = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                               reinterpret_cast<void**>(&link)),
              S_OK);
    link->SetPath(target.c_str());
    IPersistFile* file = nullptr;
    // The same object is asked for its file interface, so the target set before is what gets
    // saved. Both references are released at the end.
    ASSERT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
    ASSERT_EQ(file->Save(Sys("/" + name).c_str(), TRUE), S_OK);
    file->Release();
    link->Release();
  }
};

}  // namespace

TEST(ExplorerActions, ShellLinksResolveToFoldersOrFiles) {
  LinkFolder f;
  ActionRig r;
  struct Case {
    const char* name;
    INT answer;
    // An empty string means the folder itself, while "-" means that no path is expected.
    std::string target;  // below the folder; "-" for none
  } cases[] = {
      {"beats.lnk", 1, "/Beats"},
      {"wave.lnk", 0, "/a.wav"},
      {"gone.lnk", 1, ""},  // does not resolve: the link's own folder
      {"plain.txt", 0, "-"},
  };
  for (const Case& c : cases) {
    // ResolveShortcut reads the link from previewPath, so no row has to be added or selected.
    lstrcpynW(r.s->previewPath, f.Sys(std::string("/") + c.name).c_str(), EXPPATHLEN);
    // The old content shows whether the buffer is really written: for a file that is no link it
    // must come back empty, not untouched.
    WCHAR out[MAX_PATH] = u"junk";
    // 1 stands for a folder to go to, 0 for a link to a file or for no link at all.
    EXPECT_EQ(QkExpList_ResolveShortcut(r.s, out, MAX_PATH), c.answer) << c.name;
    EXPECT_EQ(Text(out), c.target == "-" ? Text() : f.Sys(c.target)) << c.name;
  }
}

TEST(ExplorerActions, OpeningALinkToAFolderGoesThereWithTheStyle) {
  LinkFolder f;
  // A new rig for each style keeps the first run's notifications out of the second count.
  for (DWORD style : {0u, DWORD(EXPWS_FOLLOWLINKS)}) {
    ActionRig r;
    SetWindowLongW(r.control, GWL_STYLE, GetWindowLongW(r.control, GWL_STYLE) | LONG(style));
    r.AddRow(0, u"beats.lnk");
    // Set by hand because the rig has no preview running, and the link is resolved from this path
    // and not from the row's name.
    lstrcpynW(r.s->previewPath, f.Sys("/beats.lnk").c_str(), EXPPATHLEN);
    // The host takes no list, so the explorer keeps ownership in both runs.
    r.host.answer = [](_expnotify*) -> LRESULT { return 0; };
    QkExpList_Open(r.s, 0);
    // With the style the link is followed instead of being handed to the host as a file.
    EXPECT_EQ(r.host.Count(EXPN_OPENFILES), style ? 0 : 1) << style;
  }
}
