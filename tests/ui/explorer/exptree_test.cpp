// The explorer's folder tree, path combo, toolbar and compact combo over a fake storage: folders
// enumerated once and every private record handed back, path navigation with asterisk components
// and missing tails, full refreshes, deletion and renaming, typed paths with filter patterns and
// network fallbacks, the toolbar's buttons and states, and the compact combo's items.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ui/explorer/qkexpactions.h"
#include "ui/explorer/qkexplorerex.h"
#include "ui/explorer/qkexpwnd.h"
#include "ui/explorer/qkfsstorage.h"
#include "platform/ui/uitest.h"

#ifndef TVM_GETCOUNT
// The control messages are numbered from TV_FIRST, and 5 is the platform's own offset for the item
// count, so a header that lacks the name still gives the same message number. TrHaveViews and the
// deletion test both depend on it.
#define TVM_GETCOUNT (TV_FIRST + 5)
#endif

namespace {

using u16 = std::u16string;

// The names the path combo builds drive and network paths from, as the storage shows them.
u16 TrDesktopName() {
  WCHAR buf[EXPPATHLEN];
  // The production helper supplies the name, with "Desktop" only as its fallback, so the expected
  // paths match whatever desktop name the control itself gets on the machine that runs the tests.
  // A literal here would tie the tests to one language.
  QkExpStorage_GetSpecialFolderName(CSIDL_DESKTOPDIRECTORY, u"Desktop", buf, EXPPATHLEN);
  return buf;
}
u16 TrClsidName(LPCWSTR clsid, LPCWSTR fallback) {
  // The buffer has EXPPATHLEN characters because the storage's name helpers are told that same
  // limit. The result is returned as a string, so it outlives the local buffer.
  WCHAR buf[EXPPATHLEN];
  QkExpStorage_GetClsidName(clsid, fallback, buf, EXPPATHLEN);
  return buf;
}
u16 TrComputerName() { return TrClsidName(u"{20D04FE0-3AEA-1069-A2D8-08002B30309D}", u"My Computer"); }
u16 TrNetworkName() { return TrClsidName(u"{208D2C60-3AEA-1069-A2D7-08002B30309D}", u"Network Neighborhood"); }

// ---- a storage over a namespace held in a map -------------------------------------------------
struct TrEntry {
  // Plain text without a path: the key in TrStorage::tree gives the parent, and AddRow stores this
  // name with its terminator directly behind the record.
  u16 name;
  DWORD flags;
  // The default lets file system entries be written as a name and flags, as in {u"Users",
  // kTrFolder}; the desktop, drive, network and favourites nodes name their type.
  DWORD type = EXPROW_TYPE_FILE;
};
// A container without EXPROW_HASSUBCONTAINERS, used in the start tree for folders that have no
// folders below them. kTrParent adds that flag, which is what gives an unopened folder its
// placeholder child in the tree view.
constexpr DWORD kTrFolder = EXPROW_CONTAINER | FILE_ATTRIBUTE_DIRECTORY;
constexpr DWORD kTrParent = kTrFolder | EXPROW_HASSUBCONTAINERS;

// An in-memory storage that answers the control's requests from a map and records them. Release
// only counts and never deletes, because the object is a member of the fixture; TearDown then
// checks that the count is back at 0. Tests change the result fields between steps to make the
// next request fail or answer differently.
struct TrStorage : IExpStorage {
  LONG refs = 0;
  std::map<u16, std::vector<TrEntry>> tree;  // display path -> children ("" = the roots)
  // Counts successful listings only, because Message adds to it after the path was found. A failed
  // attempt shows in the log alone, and ClearLog leaves these counts as they are.
  std::map<u16, int> listings;              // display path -> number of listings
  std::vector<_EXPMSG> log;                 // every request after the start
  // Runs parallel to log: entry i belongs to log[i]. The text is copied because the pointer in the
  // logged message belongs to the sender and may be gone once the request has been answered.
  std::vector<u16> firsts;                  // the first text of each logged request (or "")
  // AddRow raises it for the block it allocates; EXPS_RELEASEROWDATA and the replaced record of a
  // rename lower it. A value other than 0 at the end means that the control dropped a record
  // without handing its private data back, or that the books here are out of step.
  int liveData = 0;                         // private blocks handed out and not back yet
  HRESULT deleteResult = S_OK, renameResult = S_OK, newFolderResult = S_OK;
  u16 serverDomain;                         // EXPS_FINDSERVERDOMAIN's answer
  u16 workgroup;                            // EXPS_GETWORKGROUP's answer ("" = not found)
  u16 domainProvider;
  u16 renamedTo;
  u16 favorites;  // display path of the favourites node
  bool navBand = true;
  ULONGLONG cdLookup = 0, query40F = 0, query41F = 0, canFavorite = 1;
  // An empty list is enough, since the tests look at icon numbers and never at pictures. The fake
  // owns it and destroys it itself, so the control must treat it as borrowed.
  HIMAGELIST small = ImageList_Create(16, 16, ILC_COLOR32, 4, 4);

  ~TrStorage() { ImageList_Destroy(small); }
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ULONG(++refs); }
  STDMETHOD_(ULONG, Release)() override { return ULONG(--refs); }

  void AddRow(tQKLIST* list, const TrEntry& e) {
    // One block holds the record and its text. For "C:" that is sizeof(_exprow) plus 6 bytes, and
    // nameLength becomes 3 because it counts the terminator. The vector starts zeroed, so fields
    // not set below are 0.
    std::vector<BYTE> block(sizeof(_exprow) + 2 * (e.name.size() + 1));
    auto* row = reinterpret_cast<_exprow*>(block.data());
    row->flags = e.flags;
    row->icon = row->openIcon = -1;  // fetched on demand
    row->nameLength = WORD(e.name.size() + 1);
    row->type = e.type;
    row->privateData = std::malloc(8);
    ++liveData;
    std::memcpy(row + 1, e.name.c_str(), 2 * (e.name.size() + 1));
    // The block is a local buffer that ends with this call, so the list has to take a copy, and
    // the size passed must cover the name as well as the record. The private pointer is copied
    // with it and from then on belongs to the row in the list.
    QkList_AllocAndInsertItem(list, block.data(), block.size(), list->itemCount, nullptr);
  }
  // Gives null for a missing list or an index out of range, so the release and icon requests can
  // simply do nothing for such rows. The pointer goes stale when the row is reallocated.
  static _exprow* Row(tQKLIST* list, INT i) {
    return list && i >= 0 && i < list->itemCount ? reinterpret_cast<_exprow**>(list->items)[i] : nullptr;
  }
  // The receiving buffer must have room for EXPPATHLEN characters, since that limit is assumed and
  // not passed in. Longer text is cut, still with a terminator.
  static void Put(void* out, const u16& text) { lstrcpynW(static_cast<LPWSTR>(out), text.c_str(), EXPPATHLEN); }

  STDMETHOD(Message)(_EXPMSG* r) override {
    // Logged before the switch runs, so the copy shows what the control sent and not what the fake
    // answered. Unknown codes are logged too, which lets a test ask with Sent about requests that
    // end in E_NOTIMPL.
    log.push_back(*r);
    firsts.push_back(r->first ? static_cast<LPCWSTR>(r->first) : u"");
    switch (r->code) {
      case EXPS_QUERYNAVBAND:
        r->answer = navBand ? 1 : 0;
        return S_OK;
      case EXPS_GETIMAGELISTS:
        *reinterpret_cast<HIMAGELIST*>(r->fourth) = small;
        // Here the list has no images, so the index that comes back with it is 0.
        r->index = 0;
        return S_OK;
      case EXPS_LISTCHILDREN: {
        u16 path = static_cast<LPCWSTR>(r->first);
        auto it = tree.find(path);
        // A path without an entry fails with a plain nonzero result, while an entry with an empty
        // vector succeeds and adds no rows. The difference matters: erasing a key simulates an
        // unreadable folder, clearing its vector simulates an empty one.
        if (it == tree.end()) return 3;
        ++listings[path];
        // Rows go behind whatever the list already holds. The control keeps its own header record
        // at row 0, so the first entry of a folder lands at index 1, a fact that several index
        // checks in the tests rely on.
        for (const TrEntry& e : it->second) AddRow(reinterpret_cast<tQKLIST*>(r->fourth), e);
        r->index = EXPLIST_FILES;
        return S_OK;
      }
      case EXPS_RELEASEROWDATA:
        // The pointer is cleared after the free, so a second release of the same row changes
        // neither the heap nor liveData.
        if (_exprow* row = Row(r->rows, r->index); row && row->privateData) {
          std::free(row->privateData);
          row->privateData = nullptr;
          --liveData;
        }
        return S_OK;
      case EXPS_RESOLVEPATH:
        // The prefix marks a path that went through the storage. A test can thereby tell whether
        // the control passed on the resolved path, such as "S:" followed by the display path, or
        // the display path itself.
        Put(r->second, u"S:" + u16(static_cast<LPCWSTR>(r->first)));
        return S_OK;
      case EXPS_FETCHICON:
        // Two different numbers, neither of them the -1 of a fresh row, so the compact combo test
        // can see that the normal and the open icon each reach their own field.
        if (_exprow* row = Row(r->rows, r->index)) row->icon = 1, row->openIcon = 2;
        return S_OK;
      case EXPS_DELETE:
        return deleteResult;
      case EXPS_NEWFOLDER:
        // The record is appended straight to the caller's list, and only on success. The tree map
        // is left alone, so a later listing of the same folder would not show it.
        if (newFolderResult == S_OK) AddRow(r->rows, TrEntry{u"New Folder", kTrFolder});
        return newFolderResult;
      case EXPS_RENAME:
        // The last component is cut at the final backslash: "S:...\C:\USERS" gives "USERS", and
        // text without a backslash is taken whole. The old flags carry over while the type falls
        // back to TrEntry's default.
        if (renameResult == S_OK) {
          // Replaces the record as the storage does: the new name is the last component.
          u16 to = static_cast<LPCWSTR>(r->second);
          renamedTo = to;
          u16 name = to.substr(to.rfind(u'\\') + 1);
          _exprow* old = Row(r->rows, r->index);
          tQKLIST* one = nullptr;
          QkList_CreateExZ(&one, sizeof(void*), 2, 2, QKLIST_HEAPITEMS);
          AddRow(one, TrEntry{name, old->flags});
          _exprow* fresh = Row(one, 0);
          // Freed while the old row can still be reached, as the reallocation below may move it.
          // AddRow has already counted the new block, so lowering liveData here keeps the sum at
          // one block per row.
          std::free(old->privateData);
          --liveData;
          // The new name may be longer or shorter than the old one, so the row is resized first.
          // It is then looked up again for the copy, because the pointer taken before may no
          // longer be valid.
          QkList_ReAllocItem(r->rows, r->index, ExpRow_Size(fresh));
          std::memcpy(Row(r->rows, r->index), fresh, ExpRow_Size(fresh));
          // The private block was copied into the renamed row and belongs to it now. Only the
          // temporary record goes here, which is why nothing is freed or counted for it.
          QkList_DeleteList(one, 0, 1, FALSE);
          QkList_Destroy(one);
        }
        return renameResult;
      case EXPS_GETLOCATIONTEXT:
        Put(r->second, u"at " + u16(static_cast<LPCWSTR>(r->first)));
        return S_OK;
      case EXPS_FINDSERVERDOMAIN:
        Put(r->second, serverDomain);
        return S_OK;
      case EXPS_GETENTIRENETWORKPATH:
        Put(r->second, TrDesktopName() + u"\\" + TrNetworkName() + u"\\Entire Network");
        return S_OK;
      case EXPS_GETWORKGROUP:
        // A nonzero result stands for "no such server", so an empty workgroup field is how a test
        // makes this network lookup fail.
        if (workgroup.empty()) return 1;
        Put(r->second, workgroup);
        return S_OK;
      case EXPS_FINDDOMAINPROVIDER:
        Put(r->second, domainProvider);
        return S_OK;
      case EXPS_CANBEFAVORITEEX:
      case EXPS_CANBEFAVORITE:
        r->answer = canFavorite;
        return S_OK;
      case EXPS_ADDFAVORITE: {
        // The favourites node gets the folder; its display path comes back.
        u16 from = static_cast<LPCWSTR>(r->first);
        // Changes only the map. The new entry therefore becomes visible in the tree only if the
        // control lists the favourites node again, which is exactly what the favourites test looks
        // for. The display path goes back only to a caller that supplied a buffer.
        tree[favorites].push_back(TrEntry{from.substr(from.rfind(u'\\') + 1), kTrFolder});
        if (r->second) Put(r->second, favorites);
        return S_OK;
      }
      case EXPS_HASCDLOOKUP:
        r->answer = cdLookup;
        return S_OK;
      case EXPS_QUERY40F:
        r->answer = query40F;
        return S_OK;
      case EXPS_QUERY41F:
        r->answer = query41F;
        return S_OK;
    }
    return E_NOTIMPL;
  }
  // Both vectors have to be emptied together, or the indexes shared by log and firsts would no
  // longer match.
  void ClearLog() {
    log.clear();
    firsts.clear();
  }
  std::vector<DWORD> Codes() const {
    std::vector<DWORD> c;
    for (const auto& r : log) c.push_back(r.code);
    return c;
  }
  bool Sent(DWORD code) const {
    auto c = Codes();
    return std::find(c.begin(), c.end(), code) != c.end();
  }
};

// ---- the host: records notifications, answers some -------------------------------------------
struct TrNote {
  UINT code;
  // A copy of the record, whose pointers are good only while the host handles the note. What they
  // point at and a test needs later is therefore copied into the fields below.
  _expnotify record;
  // For folder drags it holds the path of the dragged item, and only when exactly one item is
  // dragged.
  u16 text;  // the text at offset 32 (caption) or the record's name (deletions)
  std::vector<int> buttons;
  HTREEITEM context = nullptr;  // the control's pending context item while the host has the note
  TPMPARAMS tpm{};              // EXPN_TOOLBARDROPDOWN's record
};
struct TrHost {
  std::vector<TrNote> notes;
  // Keyed by notification code; a code without an entry is answered with 0. Entries stay until a
  // test overwrites them, also across several controls made in one test.
  std::map<UINT, LRESULT> answers;
  // EXPN_TOOLBARSETUP: replaces the buttons with these commands when set.
  std::vector<int> setupButtons;
  bool replaceButtons = false;
  HWND control = nullptr;
};
// The window procedure reaches the fixture's record through this pointer. While it is null, every
// message goes to DefWindowProcW, so it must be set before a control is created and cleared before
// the fixture goes away.
TrHost* g_trHost = nullptr;

LRESULT CALLBACK TrHostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NOTIFY && g_trHost) {
    auto* n = reinterpret_cast<_expnotify*>(lp);
    // Everything is gathered before the answer is looked up, so a note shows the state at the
    // moment the control sent it. The drop-down record and the drag list are read through the data
    // pointer only for codes known to carry them.
    TrNote note{n->hdr.code, *n, {}, {}, nullptr, {}};
    if (n->hdr.code == EXPN_TOOLBARDROPDOWN && n->data) note.tpm = *reinterpret_cast<TPMPARAMS*>(n->data);
    if ((n->hdr.code == EXPN_DRAGFOLDER || n->hdr.code == EXPN_RDRAGFOLDER) && n->data) {
      auto* list = reinterpret_cast<tQKLIST*>(n->data);
      if (list->itemCount == 1) note.text = reinterpret_cast<_expfileitem**>(list->items)[0]->path;
    }
    // Create sets the control handle after CreateWindowExW has returned, so notes sent while the
    // first control is being built have no context item. The state is checked as well, because the
    // handle alone doesn't prove that there is one.
    if (g_trHost->control && QkExplorerEx_GetState(g_trHost->control))
      note.context = QkExplorerEx_GetState(g_trHost->control)->contextItem;
    if (n->hdr.code == EXPN_CAPTION && n->data) note.text = reinterpret_cast<LPCWSTR>(n->data);
    if ((n->hdr.code == EXPN_DELETEFOLDER || n->hdr.code == EXPN_DELETEFAILED) && n->data)
      note.text = ExpRow_Name(reinterpret_cast<_exprow*>(n->data));
    if (n->hdr.code == EXPN_TOOLBARSETUP) {
      auto* b = static_cast<TBBUTTON*>(n->buttons);
      // Separators are stored as 0, which lets the expected layouts be written as short lists of
      // commands. This happens before any replacement below, so a note shows the buttons the
      // control proposed, not the ones the host put in.
      for (DWORD i = 0; i < n->buttonCount; ++i) note.buttons.push_back(b[i].fsStyle & BTNS_SEP ? 0 : b[i].idCommand);
      if (g_trHost->replaceButtons) {
        // The host edits the control's array in place and reports the new length through
        // buttonCount. The array has room for buttonCapacity entries, 21 in the toolbar test, and
        // setupButtons must stay within that.
        n->buttonCount = DWORD(g_trHost->setupButtons.size());
        for (size_t i = 0; i < g_trHost->setupButtons.size(); ++i) {
          b[i] = TBBUTTON{};
          b[i].idCommand = g_trHost->setupButtons[i];
          b[i].fsState = TBSTATE_ENABLED;
        }
      }
    }
    g_trHost->notes.push_back(note);
    auto it = g_trHost->answers.find(n->hdr.code);
    return it == g_trHost->answers.end() ? 0 : it->second;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// A real tree view and ComboBoxEx answer item counts; a window of a stand-in class does not.
bool TrHaveViews() {
  // The check creates one tree view and one ComboBoxEx, inserts a single item into each and asks
  // for the count. Creating the windows alone would prove too little, because a placeholder class
  // can also yield a valid handle.
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES | ICC_USEREX_CLASSES};
  InitCommonControlsEx(&icc);
  HWND tree = CreateWindowExW(0, WC_TREEVIEWW, u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  HWND combo = CreateWindowExW(0, WC_COMBOBOXEXW, u"", WS_POPUP | CBS_DROPDOWN, 0, 0, 10, 100, nullptr, nullptr,
                               nullptr, nullptr);
  bool ok = false;
  if (tree && combo) {
    TVINSERTSTRUCTW ins{};
    ins.hParent = TVI_ROOT;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT;
    ins.item.pszText = const_cast<LPWSTR>(u"x");
    SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins));
    COMBOBOXEXITEMW item{};
    item.mask = CBEIF_TEXT;
    item.iItem = 0;
    item.pszText = const_cast<LPWSTR>(u"x");
    SendMessageW(combo, CBEM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    // Both counts must be exactly 1: a window that ignores the messages answers 0. If either
    // window could not be created, the result stays false.
    ok = SendMessageW(tree, TVM_GETCOUNT, 0, 0) == 1 && SendMessageW(combo, CB_GETCOUNT, 0, 0) == 1;
  }
  if (tree) DestroyWindow(tree);
  if (combo) DestroyWindow(combo);
  return ok;
}

// Sets up the window class, a visible host window and the fake storage for each test. A test calls
// Create, then drives the control with messages, and compares the tree, combo and toolbar with the
// records in storage_ and hostLog_. A test that creates several controls must destroy each one and
// clear ctl_ before the next, as TearDown destroys only the last.
class ExpTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp at once, before a class or window exists. TearDown makes the same
    // distinction, or it would destroy and unregister things that were never made.
    if (!TrHaveViews()) GTEST_SKIP() << "the platform's tree view and ComboBoxEx are not there yet";
    inst_ = GetModuleHandleW(nullptr);
    ASSERT_TRUE(QkExplorerEx_RegisterClass(inst_, kClass));
    WNDCLASSW wc{};
    wc.lpfnWndProc = TrHostProc;
    wc.hInstance = inst_;
    wc.lpszClassName = u"QkExpTreeTestHost";
    RegisterClassW(&wc);
    host_ = CreateWindowExW(0, u"QkExpTreeTestHost", u"", WS_POPUP | WS_VISIBLE, 0, 0, 700, 500, nullptr, nullptr,
                            inst_, nullptr);
    ASSERT_NE(host_, nullptr);
    g_trHost = &hostLog_;
    // The map keys are built from the names the control will see, so these three prefixes must be
    // filled before the tree. A key that differs from the control's display path by one character
    // makes that folder fail to list.
    desk_ = TrDesktopName();
    comp_ = desk_ + u"\\" + TrComputerName();
    net_ = desk_ + u"\\" + TrNetworkName();
    auto& t = storage_.tree;
    t[u""] = {{desk_, kTrParent, EXPROW_TYPE_DESKTOP}};
    // The computer node carries the flags against deletion and new folders. The toolbar and
    // new-folder tests select it as the counterpart to an ordinary folder such as Users.
    t[desk_] = {{TrComputerName(), kTrParent | EXPROW_NODELETE | EXPROW_NONEWFOLDER, EXPROW_TYPE_MYCOMPUTER},
                {TrNetworkName(), kTrParent, EXPROW_TYPE_NETWORK},
                {u"*My\\Favs*", kTrFolder, EXPROW_TYPE_MYFAVORITES}};
    t[comp_] = {{u"C:", kTrParent, EXPROW_TYPE_DRIVE}, {u"D:", kTrFolder, EXPROW_TYPE_DRIVE}};
    t[comp_ + u"\\C:"] = {{u"Windows", kTrParent}, {u"Users", kTrFolder}, {u"boot.ini", 0}};
    // The order counts. With the control's header at row 0, Media is 1, System 2, a.wav 3 and
    // b.AIF 4, and the compact combo test uses row 4 by number.
    t[comp_ + u"\\C:\\Windows"] = {{u"Media", kTrParent}, {u"System", kTrFolder},
                                   {u"a.wav", 0},         {u"b.AIF", 0},
                                   {u"c.txt", 0}};
    t[comp_ + u"\\C:\\Windows\\Media"] = {{u"Deep", kTrFolder}, {u"x.wav", 0}};
    // The empty entry is needed: without the key, a listing of Deep would be answered as a failure
    // and not as a folder with nothing in it.
    t[comp_ + u"\\C:\\Windows\\Media\\Deep"] = {};
    t[comp_ + u"\\C:\\Windows\\System"] = {};
    t[comp_ + u"\\C:\\Users"] = {};
    t[comp_ + u"\\D:"] = {};
    t[desk_ + u"\\*My\\Favs*"] = {{u"fav.wav", 0}};
    t[net_] = {{u"Entire Network", kTrParent, EXPROW_TYPE_ENTIRENETWORK}};
    t[net_ + u"\\Entire Network"] = {{u"Prov", kTrParent, EXPROW_TYPE_PROVIDER}};
    // Two domains under one provider let the network test reach one server through its domain and
    // the other through its workgroup.
    t[net_ + u"\\Entire Network\\Prov"] = {{u"Dom", kTrParent, EXPROW_TYPE_DOMAIN},
                                           {u"WG", kTrParent, EXPROW_TYPE_DOMAIN}};
    t[net_ + u"\\Entire Network\\Prov\\Dom"] = {{u"SERVER", kTrParent, EXPROW_TYPE_SERVER}};
    t[net_ + u"\\Entire Network\\Prov\\Dom\\SERVER"] = {{u"share", kTrFolder, EXPROW_TYPE_SHARE}};
    t[net_ + u"\\Entire Network\\Prov\\Dom\\SERVER\\share"] = {};
    t[net_ + u"\\Entire Network\\Prov\\WG"] = {{u"OTHER", kTrParent, EXPROW_TYPE_SERVER}};
    t[net_ + u"\\Entire Network\\Prov\\WG\\OTHER"] = {{u"music", kTrFolder, EXPROW_TYPE_SHARE}};
    t[net_ + u"\\Entire Network\\Prov\\WG\\OTHER\\music"] = {};
  }
  void TearDown() override {
    if (IsSkipped()) return;
    if (ctl_) DestroyWindow(ctl_);
    DestroyWindow(host_);
    // Cleared only after both windows are gone, so notes sent during their destruction still find
    // a valid record.
    g_trHost = nullptr;
    UnregisterClassW(u"QkExpTreeTestHost", inst_);
    QkExplorerEx_UnregisterClass(inst_, kClass);
    // Checked after the control's window was destroyed. By then it must have given up each
    // reference it took and each private block it received.
    EXPECT_EQ(storage_.refs, 0);
    EXPECT_EQ(storage_.liveData, 0) << "every private record goes back to the storage";
  }

  // Creates the control with a synchronous start-up walk to `path`.
  HWND Create(LPCWSTR path = u"", DWORD style = 0, tQKLIST* patterns = nullptr) {
    // The settings are a local record passed as the creation parameter, so the control has to take
    // what it needs during CreateWindowExW. The storage itself outlives the control, being a
    // member of the fixture.
    _expsettings s{};
    s.flags = EXPSET_TREE;
    s.treeWidth = 200;
    s.regionHeight = 80;
    s.storage = &storage_;
    s.filterPatterns = patterns;
    lstrcpynW(s.path, path, EXPPATHLEN);
    ctl_ = CreateWindowExW(0, kClass, u"", WS_CHILD | WS_VISIBLE | EXPWS_SYNCNAV | style, 0, 0, 600, 400, host_,
                           reinterpret_cast<HMENU>(UINT_PTR(kId)), inst_, &s);
    hostLog_.control = ctl_;
    // Delivers what the control posted to itself during creation, so a test starts from a settled
    // state. EXPWS_SYNCNAV makes the walk to the path part of the creation.
    Pump();
    return ctl_;
  }
  void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  _expwndstate* State() { return QkExplorerEx_GetState(ctl_); }
  HWND Tree() { return State()->panes[EXPPANE_TREE]; }
  HWND Combo() { return State()->panes[EXPPANE_PATHCOMBO]; }
  HWND Toolbar() { return State()->panes[EXPPANE_TOOLBAR]; }
  u16 PathOf(HTREEITEM item) {
    WCHAR buf[EXPPATHLEN];
    QkExpTree_GetItemPath(Tree(), item, buf);
    return buf;
  }
  HTREEITEM Sel() { return reinterpret_cast<HTREEITEM>(SendMessageW(Tree(), TVM_GETNEXTITEM, TVGN_CARET, 0)); }
  u16 SelPath() { return PathOf(Sel()); }
  // Returns null for a path whose items are not in the tree yet. Tests use that to check that a
  // folder is absent, so a parent that was never opened looks the same as a missing child.
  HTREEITEM Item(const u16& path) { return QkExpTree_FindItemByPath(Tree(), TVI_ROOT, path.c_str()); }
  std::set<u16> ExpandedPaths() {
    std::set<u16> out;
    // Walks the whole tree with an explicit stack, collapsed branches included, since a folder can
    // stay marked as expanded below a closed parent. The order of the walk doesn't matter because
    // the paths end up in a set.
    std::vector<HTREEITEM> stack{TVI_ROOT};
    while (!stack.empty()) {
      HTREEITEM at = stack.back();
      stack.pop_back();
      // TVI_ROOT is a marker and not an item, so the first level has to be asked for with
      // TVGN_ROOT; real items use TVGN_CHILD.
      UINT how = at == TVI_ROOT ? TVGN_ROOT : TVGN_CHILD;
      for (auto it = reinterpret_cast<HTREEITEM>(SendMessageW(Tree(), TVM_GETNEXTITEM, how, LPARAM(at))); it;
           it = reinterpret_cast<HTREEITEM>(SendMessageW(Tree(), TVM_GETNEXTITEM, TVGN_NEXT, LPARAM(it)))) {
        if (QkExpTree_IsExpanded(Tree(), it)) out.insert(PathOf(it));
        stack.push_back(it);
      }
    }
    return out;
  }
  // Types text into the path combo and presses Enter.
  void Type(const u16& text) {
    // Imitates the notification a ComboBoxEx sends when Enter ends an edit, with -1 for "no list
    // item matches". The record's text field limits the input to 259 characters. The messages are
    // pumped afterwards because the control may finish the navigation with a posted one.
    NMCBEENDEDITW end{};
    end.hdr.hwndFrom = Combo();
    end.hdr.idFrom = EXPPANE_PATHCOMBO;
    end.hdr.code = CBEN_ENDEDITW;
    end.iNewSelection = -1;
    end.iWhy = CBENF_RETURN;
    lstrcpynW(end.szText, text.c_str(), 260);
    SendMessageW(ctl_, WM_NOTIFY, EXPPANE_PATHCOMBO, reinterpret_cast<LPARAM>(&end));
    Pump();
  }
  struct ComboRow {
    int indent;
    u16 text;
    // Lets whole combos be compared as vectors, so a wrong row, a wrong depth and a wrong order
    // all fail in a single check.
    bool operator==(const ComboRow& o) const { return indent == o.indent && text == o.text; }
  };
  std::vector<ComboRow> ComboRows() {
    std::vector<ComboRow> rows;
    INT n = INT(SendMessageW(Combo(), CB_GETCOUNT, 0, 0));
    for (INT i = 0; i < n; ++i) {
      WCHAR text[261] = {};
      COMBOBOXEXITEMW item{};
      item.mask = CBEIF_TEXT | CBEIF_INDENT;
      item.iItem = i;
      item.pszText = text;
      item.cchTextMax = 260;
      SendMessageW(Combo(), CBEM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
      rows.push_back({item.iIndent, text});
    }
    return rows;
  }
  u16 ComboSelText() {
    INT sel = INT(SendMessageW(Combo(), CB_GETCURSEL, 0, 0));
    auto rows = ComboRows();
    // With nothing selected the combo answers -1, which becomes a text that no folder in the map
    // has. A failed comparison then reads clearly.
    return sel >= 0 && sel < INT(rows.size()) ? rows[sel].text : u"<none>";
  }
  std::vector<UINT> NoteCodes() {
    std::vector<UINT> c;
    for (auto& n : hostLog_.notes) c.push_back(n.code);
    return c;
  }
  // Searches from the end, so earlier notes with the same code don't hide the latest one. The
  // pointer goes into the vector and is good only until another note arrives or the notes are
  // cleared.
  const TrNote* LastNote(UINT code) {
    for (auto it = hostLog_.notes.rbegin(); it != hostLog_.notes.rend(); ++it)
      if (it->code == code) return &*it;
    return nullptr;
  }

  static constexpr LPCWSTR kClass = u"QkExpTreeTest_Class";
  static constexpr int kId = 41;
  HINSTANCE inst_ = nullptr;
  HWND host_ = nullptr, ctl_ = nullptr;
  TrStorage storage_;
  TrHost hostLog_;
  u16 desk_, comp_, net_;
};

// ---- folder tree -----------------------------------------------------------------------------------

TEST_F(ExpTree, EachFolderIsListedOnceAndEveryRecordGoesBack) {
  storage_.navBand = false;  // no path combo: every listing is the tree's
  ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Windows\\Media").c_str()), nullptr);
  EXPECT_EQ(SelPath(), comp_ + u"\\C:\\Windows\\Media");
  // Going back and forth, opening and closing folders lists nothing twice.
  for (const u16& p : {comp_ + u"\\C:\\Windows", comp_ + u"\\C:\\Windows\\Media", comp_ + u"\\C:", comp_ + u"\\C:\\Windows"}) {
    // Every folder on this route was opened by the start-up walk, so each step must be answered
    // from the records the tree already holds.
    ASSERT_NE(QkExpTree_SelectPath(State(), p.c_str(), TRUE, TRUE), nullptr) << std::string(p.begin(), p.end());
  }
  HTREEITEM media = Item(comp_ + u"\\C:\\Windows\\Media");
  // Closing and opening again is the case where a tree that threw its children away on collapse
  // would have to list Media a second time.
  SendMessageW(Tree(), TVM_EXPAND, TVE_COLLAPSE, LPARAM(media));
  SendMessageW(Tree(), TVM_EXPAND, TVE_EXPAND, LPARAM(media));
  for (const auto& [path, count] : storage_.listings) EXPECT_EQ(count, 1) << std::string(path.begin(), path.end());
  EXPECT_EQ(storage_.listings.count(comp_ + u"\\D:"), 0u) << "a folder nobody opened is not listed";
  // The placeholder of an unopened folder with folders is its only child, with no record.
  HTREEITEM network = Item(net_);
  ASSERT_NE(network, nullptr);
  // The network node has subfolders but was never opened, so its one child only makes the expand
  // button appear. Code that walks the tree must expect such items, for which GetChildList gives
  // null.
  auto first = reinterpret_cast<HTREEITEM>(SendMessageW(Tree(), TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(network)));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(QkExpTree_GetChildList(Tree(), first), nullptr);
  EXPECT_GT(storage_.liveData, 0);  // TearDown checks that they all come back
}

TEST_F(ExpTree, NavigationTakesAsteriskComponentsWholeAndStopsAtMissingTails) {
  ASSERT_NE(Create(), nullptr);
  struct Case {
    const char* what;
    u16 path;
    bool found;
    u16 selected;
  } cases[] = {
      {"asterisks hold a backslash", desk_ + u"\\*My\\Favs*", true, desk_ + u"\\*My\\Favs*"},
      {"missing last component", comp_ + u"\\C:\\Windows\\Nope", false, comp_ + u"\\C:\\Windows"},
      {"missing middle component", comp_ + u"\\C:\\Nope\\Media", false, comp_ + u"\\C:"},
      {"trailing backslash", comp_ + u"\\C:\\Users\\", false, comp_ + u"\\C:\\Users"},
      {"names compare without case", comp_ + u"\\c:\\WINDOWS", true, comp_ + u"\\C:\\Windows"},
  };
  // The cases share one control, so each starts from the selection the one before left behind. A
  // path that is found only in part returns null but still selects the deepest folder reached:
  // "C:\Windows\Nope" ends on Windows. A trailing backslash counts as one more, empty component.
  for (const Case& c : cases) {
    HTREEITEM got = QkExpTree_SelectPath(State(), c.path.c_str(), TRUE, TRUE);
    EXPECT_EQ(got != nullptr, c.found) << c.what;
    EXPECT_EQ(SelPath(), c.selected) << c.what;
    bool hasChildren = SendMessageW(Tree(), TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(Sel())) != 0;
    // A folder that was asked to open must be open, unless it has no child items, in which case
    // there is nothing to expand.
    EXPECT_TRUE(QkExpTree_IsExpanded(Tree(), Sel()) || !hasChildren) << c.what;
  }
  // The asterisk component is one step: its record is the favourites node.
  tQKLIST* parent = nullptr;
  INT index = QkExpTree_GetItemRecord(Tree(), Item(desk_ + u"\\*My\\Favs*"), &parent);
  EXPECT_EQ(TrStorage::Row(parent, index)->type, DWORD(EXPROW_TYPE_MYFAVORITES));
  WCHAR name[EXPPATHLEN];
  INT pos = 0;
  // The component runs from one asterisk to the next, and the backslash between them does not end
  // it. "*a\b*" has 5 characters, so 5 is returned, and the position stays on the separator at
  // index 5.
  EXPECT_EQ(QkExpPath_NextComponent(u"*a\\b*\\c", &pos, name, EXPPATHLEN), 5);
  EXPECT_EQ(u16(name), u"*a\\b*");
  EXPECT_EQ(pos, 5);
}

TEST_F(ExpTree, AFailedListingIsTriedAgain) {
  ASSERT_NE(Create((u"" + comp_ + u"\\C:").c_str()), nullptr);
  const u16 users = comp_ + u"\\C:\\Users";
  auto saved = storage_.tree[users];
  storage_.tree.erase(users);  // the storage cannot read it now
  // Counts requests in the log, since storage_.listings doesn't include the ones that failed.
  auto listingsOf = [&](const u16& path) {
    int n = 0;
    for (size_t i = 0; i < storage_.log.size(); ++i)
      if (storage_.log[i].code == EXPS_LISTCHILDREN && storage_.firsts[i] == path) ++n;
    return n;
  };
  storage_.ClearLog();
  EXPECT_EQ(QkExpTree_Populate(State(), Item(users), TRUE), nullptr);
  // The folder gets its child list with the header even though the listing failed, but the header
  // must not carry the enumerated flag. With the flag set, the empty list would pass for the real
  // content and the folder would never be asked for again.
  EXPECT_EQ(QkExpList_ChildHeader(QkExpTree_GetChildList(Tree(), Item(users)))->flags & EXPHDR_ENUMERATED, 0u);
  storage_.tree[users] = saved;
  // Called twice on purpose: the first call lists the folder, the second must find it enumerated
  // and send nothing. Together with the failed call that makes three calls and two requests.
  EXPECT_EQ(QkExpTree_Populate(State(), Item(users), TRUE), Item(users));
  EXPECT_EQ(QkExpTree_Populate(State(), Item(users), TRUE), Item(users));
  EXPECT_EQ(listingsOf(users), 2) << "once failed, once listed, then cached";
}

TEST_F(ExpTree, FullRefreshRestoresExpansionSelectionAndFirstVisible) {
  storage_.navBand = false;  // no path combo: every listing is the tree's
  ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Windows\\Media").c_str()), nullptr);
  // Opens a branch far from the selection without selecting it, so the refresh has to restore
  // expansion that doesn't lie on the selected path.
  QkExpTree_SelectPath(State(), (net_ + u"\\Entire Network\\Prov").c_str(), FALSE, TRUE);
  QkExpTree_SelectPath(State(), (comp_ + u"\\C:\\Windows").c_str(), TRUE, FALSE);
  SetWindowPos(Tree(), nullptr, 0, 0, 150, 60, SWP_NOMOVE | SWP_NOZORDER);  // room for a few rows
  HTREEITEM top = Item(comp_ + u"\\C:");
  SendMessageW(Tree(), TVM_SELECTITEM, TVGN_FIRSTVISIBLE, LPARAM(top));
  ASSERT_EQ(PathOf(reinterpret_cast<HTREEITEM>(SendMessageW(Tree(), TVM_GETNEXTITEM, TVGN_FIRSTVISIBLE, 0))),
            comp_ + u"\\C:");
  // Recorded just before the refresh, and the two checks below make sure that both distant
  // branches are really open. Otherwise the comparison after the refresh could pass with nothing
  // to restore.
  std::set<u16> expanded = ExpandedPaths();
  ASSERT_TRUE(expanded.count(net_ + u"\\Entire Network\\Prov"));
  ASSERT_TRUE(expanded.count(comp_ + u"\\C:\\Windows\\Media"));
  // A folder that goes away meanwhile is simply not opened again.
  storage_.tree[comp_ + u"\\C:\\Windows"].erase(storage_.tree[comp_ + u"\\C:\\Windows"].begin());
  // Media is the first entry of Windows, the one just erased from the map, so the expected set
  // loses it too while the rest must come back unchanged.
  expanded.erase(comp_ + u"\\C:\\Windows\\Media");
  auto before = storage_.listings;
  SendMessageW(ctl_, WM_COMMAND, EXPCMD_REFRESH, 0);
  EXPECT_EQ(ExpandedPaths(), expanded);
  EXPECT_EQ(SelPath(), comp_ + u"\\C:\\Windows");
  EXPECT_EQ(PathOf(reinterpret_cast<HTREEITEM>(SendMessageW(Tree(), TVM_GETNEXTITEM, TVGN_FIRSTVISIBLE, 0))),
            comp_ + u"\\C:");
  // Each folder shown again was listed once more, no more.
  for (const auto& [path, count] : storage_.listings)
    EXPECT_LE(count - before[path], 1) << std::string(path.begin(), path.end());
  // Once when the control started and once for the refresh.
  EXPECT_EQ(storage_.listings[comp_ + u"\\C:\\Windows"], 2);
}

TEST_F(ExpTree, DeletionAsksTheHostFirst) {
  struct Case {
    // The host's answer picks the course: 3 stops before the storage is asked, 2 sends the request
    // with a third value of 1 so that the storage need not ask again, and 0 leaves the question to
    // the storage with a third value of 0. A storage result other than S_OK must produce the
    // failure note and keep the folder selected.
    const char* what;
    LRESULT answer;
    HRESULT storage;
    bool sent;
    ULONGLONG confirmed;
    bool failedNote;
    u16 selectedAfter;
  } cases[] = {
      {"host cancels", 3, S_OK, false, 0, false, u"Users"},
      {"host confirmed", 2, S_OK, true, 1, false, u"Windows"},
      {"storage asks", 0, S_OK, true, 0, false, u"Windows"},
      {"storage refuses", 0, 995, true, 0, true, u"Users"},
  };
  for (const Case& c : cases) {
    ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Users").c_str()), nullptr) << c.what;
    hostLog_.notes.clear();
    hostLog_.answers[EXPN_DELETEFOLDER] = c.answer;
    storage_.deleteResult = c.storage;
    storage_.ClearLog();
    // The fake answers a deletion without changing its map, so the entry is taken out beforehand
    // wherever the deletion is meant to succeed. A fresh listing of C: then agrees with it.
    if (c.sent && c.storage == S_OK) {
      auto& kids = storage_.tree[comp_ + u"\\C:"];
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](const TrEntry& e) { return e.name == u"Users"; }),
                 kids.end());
    }
    // The notification is built by hand and sent to the control directly, so the test depends
    // neither on the keyboard nor on which pane has the focus.
    NMTVKEYDOWN key{};
    key.hdr = {Tree(), EXPPANE_TREE, TVN_KEYDOWN};
    key.wVKey = VK_DELETE;
    SendMessageW(ctl_, WM_NOTIFY, EXPPANE_TREE, reinterpret_cast<LPARAM>(&key));
    const TrNote* ask = LastNote(EXPN_DELETEFOLDER);
    ASSERT_NE(ask, nullptr) << c.what;
    EXPECT_EQ(ask->text, u"S:" + comp_ + u"\\C:\\Users") << c.what;
    EXPECT_EQ(ask->record.value, 1u) << c.what;
    EXPECT_EQ(storage_.Sent(EXPS_DELETE), c.sent) << c.what;
    for (size_t i = 0; i < storage_.log.size(); ++i)
      if (storage_.log[i].code == EXPS_DELETE) {
        EXPECT_EQ(storage_.log[i].third, c.confirmed) << c.what;
        EXPECT_EQ(storage_.firsts[i], u"S:" + comp_ + u"\\C:\\Users") << c.what;
      }
    EXPECT_EQ(LastNote(EXPN_DELETEFAILED) != nullptr, c.failedNote) << c.what;
    EXPECT_EQ(SelPath(), comp_ + u"\\C:\\" + c.selectedAfter) << c.what;
    DestroyWindow(ctl_);
    ctl_ = nullptr;
    // Puts the C: drive back as SetUp made it, since the next case creates a new control over the
    // same map.
    storage_.tree[comp_ + u"\\C:"] = {{u"Windows", kTrParent}, {u"Users", kTrFolder}, {u"boot.ini", 0}};
  }
}

TEST_F(ExpTree, DeletingTheLastFolderLeavesNoSelection) {
  storage_.tree[u""] = {{u"Only", kTrFolder}};
  storage_.tree[u"Only"] = {};
  ASSERT_NE(Create(u"Only"), nullptr);
  ASSERT_EQ(SelPath(), u"Only");
  // The root is gone before the deletion, so neither a sibling nor a parent is left to take the
  // selection. The tree must end up empty instead of keeping a stale item.
  storage_.tree[u""] = {};
  QkExpTree_DeleteItem(State(), Sel());
  EXPECT_EQ(Sel(), nullptr);
  EXPECT_EQ(SendMessageW(Tree(), TVM_GETCOUNT, 0, 0), 0);
}

// A refresh that takes the selection away (its folder is gone, or the refreshed subtree held it)
// frees the records of the listing shown: the file list shows no rows of them afterwards.
TEST_F(ExpTree, ARefreshThatLeavesNoSelectionEmptiesTheFileList) {
  struct Case {
    const char* what;
    std::function<void()> refresh;
  } cases[] = {
      {"a file's folder refreshed above the selection",
       [&] {
         // Names a file in C:\Windows while Media, a folder below it, is selected. Refreshing that
         // folder removes the items beneath it, the selected one included.
         SendMessageW(ctl_, EXPM_REFRESHFORFILE, 0, reinterpret_cast<LPARAM>(u"C:\\Windows\\new.wav"));
       }},
      {"a full refresh after the roots went away",
       [&] {
         storage_.tree[u""] = {};
         SendMessageW(ctl_, WM_COMMAND, EXPCMD_REFRESH, 0);
       }},
  };
  for (const Case& c : cases) {
    ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Windows\\Media").c_str()), nullptr) << c.what;
    HWND list = State()->panes[EXPPANE_FILELIST];
    // Media shows its folder Deep and the file x.wav. Without rows on screen at this point the
    // check for an emptied list would prove nothing.
    ASSERT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 2) << c.what;
    c.refresh();
    ASSERT_EQ(Sel(), nullptr) << c.what;
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 0) << c.what;
    // The listing the file list drew its rows from has been freed with its folder, so a pointer
    // left here would lead the next key press to freed records.
    EXPECT_EQ(State()->currentListing, nullptr) << c.what;
    // The list's keys find nothing to act on.
    NMLVKEYDOWN key{};
    key.hdr = {list, EXPPANE_FILELIST, LVN_KEYDOWN};
    key.wVKey = VK_DELETE;
    SendMessageW(ctl_, WM_NOTIFY, EXPPANE_FILELIST, reinterpret_cast<LPARAM>(&key));
    EXPECT_EQ(LastNote(EXPN_DELETEFOLDER), nullptr) << c.what;
    DestroyWindow(ctl_);
    ctl_ = nullptr;
    hostLog_.notes.clear();
    storage_.tree[u""] = {{desk_, kTrParent, EXPROW_TYPE_DESKTOP}};
  }
}

// F5 in the file list during an item drag (the list keeps the focus): the refresh hands back the
// records the dragged items point at, so the drag ends first and the host hears it cancelled.
TEST_F(ExpTree, ARefreshDuringAnItemDragEndsTheDrag) {
  ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Windows").c_str(), EXPWS_INTERNALDRAG), nullptr);
  HWND list = State()->panes[EXPPANE_FILELIST];
  LVFINDINFOW find{};
  find.flags = LVFI_STRING;
  find.psz = u"a.wav";
  // The row is found by its name because the list sorts its rows itself; its position need not
  // match the order of the records.
  const INT row = INT(SendMessageW(list, LVM_FINDITEMW, WPARAM(-1), reinterpret_cast<LPARAM>(&find)));
  ASSERT_GE(row, 0);
  LVITEMW sel{};
  sel.state = sel.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&sel));
  // A host that answers 1 accepts the drag and keeps the item list it was given. The notes are
  // cleared next, so that a cancel note found later must come from this drag.
  hostLog_.answers[EXPN_DRAGFOLDER] = 1;
  hostLog_.notes.clear();
  NMLISTVIEW begin{};
  begin.hdr = {list, EXPPANE_FILELIST, LVN_BEGINDRAG};
  begin.iItem = row;
  SendMessageW(ctl_, WM_NOTIFY, EXPPANE_FILELIST, reinterpret_cast<LPARAM>(&begin));
  ASSERT_EQ(State()->mouseMode, EXPMOUSE_DRAG);
  ASSERT_NE(State()->dragItems, nullptr);
  NMLVKEYDOWN key{};
  key.hdr = {list, EXPPANE_FILELIST, LVN_KEYDOWN};
  key.wVKey = VK_F5;
  SendMessageW(ctl_, WM_NOTIFY, EXPPANE_FILELIST, reinterpret_cast<LPARAM>(&key));
  // The full set of traces a drag leaves has to go: the mouse mode, the list of dragged items, the
  // mouse capture, and the host's belief that a drag is still running. The selected folder must
  // come through the refresh unharmed.
  EXPECT_EQ(State()->mouseMode, EXPMOUSE_NONE);
  EXPECT_EQ(State()->dragItems, nullptr);
  EXPECT_NE(GetCapture(), ctl_);
  EXPECT_NE(LastNote(EXPN_DRAGCANCEL), nullptr);
  EXPECT_EQ(SelPath(), comp_ + u"\\C:\\Windows");
}

TEST_F(ExpTree, RenamesGoToTheStorageOnlyWhenTheTextChanges) {
  ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Users").c_str()), nullptr);
  auto rename = [&](LPCWSTR text) {
    NMTVDISPINFOW info{};
    info.hdr = {Tree(), EXPPANE_TREE, TVN_ENDLABELEDITW};
    info.item.hItem = Sel();
    info.item.pszText = const_cast<LPWSTR>(text);
    storage_.ClearLog();
    // The value returned decides about the label: 1 lets the tree view accept the new text, 0
    // keeps the old one. The log is cleared before each call, so Sent speaks of this edit alone.
    return SendMessageW(ctl_, WM_NOTIFY, EXPPANE_TREE, reinterpret_cast<LPARAM>(&info));
  };
  EXPECT_EQ(rename(u"Users"), 0);
  EXPECT_FALSE(storage_.Sent(EXPS_RENAME)) << "the same text";
  EXPECT_EQ(rename(nullptr), 0);
  EXPECT_FALSE(storage_.Sent(EXPS_RENAME)) << "cancelled";
  storage_.renameResult = 5;
  EXPECT_EQ(rename(u"Other"), 0);
  EXPECT_TRUE(storage_.Sent(EXPS_RENAME));
  EXPECT_EQ(SelPath(), comp_ + u"\\C:\\Users") << "a refused rename keeps the label";
  storage_.renameResult = S_OK;
  EXPECT_EQ(rename(u"USERS"), 1) << "a change of case is a rename";
  ASSERT_TRUE(storage_.Sent(EXPS_RENAME));
  auto codes = storage_.Codes();
  size_t at = std::find(codes.begin(), codes.end(), DWORD(EXPS_RENAME)) - codes.begin();
  EXPECT_EQ(storage_.firsts[at], u"S:" + comp_ + u"\\C:\\Users");
  EXPECT_EQ(storage_.renamedTo, u"S:" + comp_ + u"\\C:\\USERS");
  // Both the item's path and the control's stored current path have to follow the rename. If the
  // stored path kept the old spelling, later steps built on it would work with a name that is
  // gone.
  EXPECT_EQ(SelPath(), comp_ + u"\\C:\\USERS");
  EXPECT_EQ(u16(State()->currentPath), comp_ + u"\\C:\\USERS");
  // Records that may not be renamed refuse the edit.
  NMTVDISPINFOW begin{};
  begin.hdr = {Tree(), EXPPANE_TREE, TVN_BEGINLABELEDITW};
  begin.item.hItem = Item(comp_);
  // In the tree view's protocol TRUE cancels the edit and FALSE permits it, the opposite sense of
  // the answer when an edit ends.
  EXPECT_EQ(SendMessageW(ctl_, WM_NOTIFY, EXPPANE_TREE, reinterpret_cast<LPARAM>(&begin)), TRUE);
  begin.item.hItem = Sel();
  EXPECT_EQ(SendMessageW(ctl_, WM_NOTIFY, EXPPANE_TREE, reinterpret_cast<LPARAM>(&begin)), FALSE);
}

TEST_F(ExpTree, NewFoldersComeFromTheStorage) {
  ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Users").c_str()), nullptr);
  const u16 fresh = comp_ + u"\\C:\\Users\\New Folder";
  // Refused: nothing changes.
  storage_.newFolderResult = 82;
  SendMessageW(ctl_, WM_COMMAND, EXPCMD_NEWFOLDER, 0);
  EXPECT_TRUE(storage_.Sent(EXPS_NEWFOLDER));
  EXPECT_EQ(Item(fresh), nullptr);
  // The one row is the header record, so a count of 1 means that the folder is still empty.
  EXPECT_EQ(QkExpTree_GetChildList(Tree(), Sel())->itemCount, 1);
  // Made: the storage's record becomes a child item of the folder.
  storage_.newFolderResult = S_OK;
  storage_.ClearLog();
  SendMessageW(ctl_, WM_COMMAND, EXPCMD_NEWFOLDER, 0);
  ASSERT_EQ(storage_.Codes().back(), DWORD(EXPS_NEWFOLDER));
  EXPECT_EQ(storage_.firsts.back(), u"S:" + comp_ + u"\\C:\\Users");
  ASSERT_NE(Item(fresh), nullptr);
  tQKLIST* parent = nullptr;
  INT index = QkExpTree_GetItemRecord(Tree(), Item(fresh), &parent);
  EXPECT_EQ(parent, QkExpTree_GetChildList(Tree(), Sel()));
  // Right behind the header at row 0, and the item's parent list must be the very list the storage
  // added the record to, not a copy of it.
  EXPECT_EQ(index, 1);
  // The file list shows it too, and the user names it there.
  HWND list = State()->panes[EXPPANE_FILELIST];
  ASSERT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 1);
  // The file list's row 0 refers to record 1. Rows and records are numbered separately, because
  // the header takes record 0 and the list may sort its rows.
  EXPECT_EQ(QkExpList_GetItemParam(State(), 0), 1);
  // Naming happens in an edit field that is a child of the list, so the focus may be on either
  // window.
  EXPECT_EQ(GetFocus() == list || IsChild(list, GetFocus()), true);
  // A folder that takes no new folders is not asked.
  QkExpTree_SelectPath(State(), comp_.c_str(), TRUE, FALSE);
  storage_.ClearLog();
  SendMessageW(ctl_, WM_COMMAND, EXPCMD_NEWFOLDER, 0);
  EXPECT_FALSE(storage_.Sent(EXPS_NEWFOLDER));
}

TEST_F(ExpTree, KeysOfTheTree) {
  ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Users").c_str()), nullptr);
  // Clears the notes before each key, so that a missing note can be told from one left over from
  // the key before.
  auto key = [&](WORD vk) {
    NMTVKEYDOWN k{};
    k.hdr = {Tree(), EXPPANE_TREE, TVN_KEYDOWN};
    k.wVKey = vk;
    hostLog_.notes.clear();
    return SendMessageW(ctl_, WM_NOTIFY, EXPPANE_TREE, reinterpret_cast<LPARAM>(&k));
  };
  // Undo keys: Ctrl+Z is 0, Ctrl+Shift+Z and Ctrl+Y are 1; without Ctrl nothing goes out.
  hostLog_.answers[EXPN_UNDOKEY] = 1;
  struct Case {
    WORD vk;
    bool ctrl, shift;
    int note;  // -1 = none
  } cases[] = {{'Z', true, false, 0}, {'Z', true, true, 1}, {'Y', true, false, 1}, {'Z', false, false, -1}};
  for (const Case& c : cases) {
    QkUi_Key(VK_CONTROL, c.ctrl);
    QkUi_Key(VK_SHIFT, c.shift);
    Pump();
    EXPECT_EQ(key(c.vk), 0);
    const TrNote* undo = LastNote(EXPN_UNDOKEY);
    // The note's data field separates the two directions, 0 for undo and 1 for redo; -1 here means
    // that no note came at all, which is what plain Z must give.
    EXPECT_EQ(undo ? int(undo->record.data) : -1, c.note) << char(c.vk) << c.ctrl << c.shift;
  }
  QkUi_ResetInput();
  Pump();
  // The Apps key: the menu at the selection's label, with the selection pending meanwhile.
  key(VK_APPS);
  const TrNote* menu = LastNote(EXPN_CONTEXTMENU);
  ASSERT_NE(menu, nullptr);
  // The context item is set only while the host handles the menu note. It must be null again
  // afterwards, or a later command could act on a folder whose menu has long been closed.
  EXPECT_EQ(menu->context, Sel());
  EXPECT_EQ(State()->contextItem, nullptr);
  // The message takes the item handle in the first bytes of the rectangle and overwrites it with
  // the result, so the handle has to be stored there before each call.
  RECT label{};
  *reinterpret_cast<HTREEITEM*>(&label) = Sel();
  SendMessageW(Tree(), TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&label));
  POINT at{label.left, label.top};
  ClientToScreen(Tree(), &at);
  EXPECT_EQ(menu->record.x, at.x);
  EXPECT_EQ(menu->record.y, at.y);
  // F5 lists the folders again and keeps the selection.
  int before = storage_.listings[comp_ + u"\\C:"];
  key(VK_F5);
  EXPECT_EQ(storage_.listings[comp_ + u"\\C:"], before + 1);
  EXPECT_EQ(SelPath(), comp_ + u"\\C:\\Users");
}

TEST_F(ExpTree, FavouritesNodeIsListedAgainAfterAnAddition) {
  storage_.favorites = desk_ + u"\\*My\\Favs*";
  ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Users").c_str()), nullptr);
  // Opens the favourites node without selecting it, so its old content is already held in the
  // tree. The new folder can then only appear if the control drops that content and lists the node
  // again.
  QkExpTree_SelectPath(State(), storage_.favorites.c_str(), FALSE, TRUE);
  QkExpTree_SelectPath(State(), (comp_ + u"\\C:\\Users").c_str(), TRUE, FALSE);
  // The command acts on the pane that has the focus, so the tree needs it for the selected folder
  // to be the one that is added.
  SetFocus(Tree());
  // A folder the storage refuses is not added.
  storage_.canFavorite = 0;
  storage_.ClearLog();
  SendMessageW(ctl_, WM_COMMAND, EXPCMD_ADDFAVORITE, 0);
  EXPECT_FALSE(storage_.Sent(EXPS_ADDFAVORITE));
  storage_.canFavorite = 1;
  SendMessageW(ctl_, WM_COMMAND, EXPCMD_ADDFAVORITE, 0);
  ASSERT_TRUE(storage_.Sent(EXPS_ADDFAVORITE));
  EXPECT_NE(Item(storage_.favorites + u"\\Users"), nullptr) << "the favourites node was listed again";
  EXPECT_EQ(SelPath(), comp_ + u"\\C:\\Users");
}

TEST_F(ExpTree, FolderDragsHandTheHostTheFolder) {
  ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Users").c_str()), nullptr);
  for (bool right : {false, true}) {
    // The left drag is answered with 0 and the right drag with 1, so one loop covers both
    // outcomes: the control takes its list back, or leaves it with the host. The drag itself
    // starts in either case.
    hostLog_.answers[right ? EXPN_RDRAGFOLDER : EXPN_DRAGFOLDER] = right ? 1 : 0;
    NMTREEVIEWW nm{};
    nm.hdr = {Tree(), EXPPANE_TREE, UINT(right ? TVN_BEGINRDRAGW : TVN_BEGINDRAGW)};
    nm.itemNew.hItem = Sel();
    SendMessageW(ctl_, WM_NOTIFY, EXPPANE_TREE, reinterpret_cast<LPARAM>(&nm));
    const TrNote* drag = LastNote(right ? EXPN_RDRAGFOLDER : EXPN_DRAGFOLDER);
    ASSERT_NE(drag, nullptr) << right;
    EXPECT_EQ(drag->record.hdr.hwndFrom, Tree());
    EXPECT_EQ(drag->record.storage, &storage_);
    EXPECT_EQ(drag->text, u"S:" + comp_ + u"\\C:\\Users") << right;
    EXPECT_EQ(State()->mouseMode, EXPMOUSE_DRAG);
    EXPECT_EQ((State()->dragFlags & EXPDRAG_RIGHT) != 0, right);
    EXPECT_EQ(State()->dragHostItems != nullptr, right) << "a host that answers 0 gives its list back";
    ASSERT_NE(State()->dragItems, nullptr);
    EXPECT_EQ(reinterpret_cast<_expfileitem**>(State()->dragItems->items)[0]->rowFlags & EXPROW_CONTAINER,
              EXPROW_CONTAINER);
    EXPECT_EQ(GetCapture(), ctl_);
    // Ends the drag the way Windows does when a dialog or menu takes over. It also gives the
    // second pass a control with no drag in progress.
    SendMessageW(ctl_, WM_CANCELMODE, 0, 0);
    EXPECT_EQ(State()->mouseMode, EXPMOUSE_NONE);
  }
}

// A folder drag from the tree is never a reorder drag, whatever a reorderable row of the file list
// left in the drag bits before (asking for the selected files marks a reorderable selection).
TEST_F(ExpTree, AFolderDragIsNoReorderDrag) {
  storage_.tree[comp_ + u"\\C:\\Windows"].push_back({u"r.wav", EXPROW_REORDERABLE});
  ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Windows").c_str()), nullptr);
  HWND list = State()->panes[EXPPANE_FILELIST];
  LVFINDINFOW find{};
  find.flags = LVFI_STRING;
  find.psz = u"r.wav";
  const INT row = INT(SendMessageW(list, LVM_FINDITEMW, WPARAM(-1), reinterpret_cast<LPARAM>(&find)));
  ASSERT_GE(row, 0);
  LVITEMW sel{};
  sel.state = sel.stateMask = LVIS_SELECTED;
  SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&sel));
  tQKLIST* files = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&files, sizeof(void*), 4, 4, QKLIST_HEAPITEMS), S_OK);
  // Asking for the selected files is the step that marks the reorderable selection in the drag
  // bits. The folder drag that follows has to start without that mark.
  EXPECT_EQ(SendMessageW(ctl_, EXPM_GETSELECTEDFILES, 0, reinterpret_cast<LPARAM>(files)), 1);
  QkList_DeleteList(files, 0, files->itemCount, TRUE);
  QkList_Destroy(files);
  // The folder Media goes from the tree onto the file list's empty space: no reorder request.
  hostLog_.answers[EXPN_DRAGFOLDER] = 1;
  NMTREEVIEWW nm{};
  nm.hdr = {Tree(), EXPPANE_TREE, UINT(TVN_BEGINDRAGW)};
  nm.itemNew.hItem = Item(comp_ + u"\\C:\\Windows\\Media");
  ASSERT_NE(nm.itemNew.hItem, nullptr);
  SendMessageW(ctl_, WM_NOTIFY, EXPPANE_TREE, reinterpret_cast<LPARAM>(&nm));
  ASSERT_EQ(State()->mouseMode, EXPMOUSE_DRAG);
  EXPECT_EQ(State()->dragFlags & EXPDRAG_REORDER, 0u);
  RECT rc{};
  GetWindowRect(list, &rc);
  // A point just inside the lower right corner of the file list, away from its few rows, so the
  // drop meets empty space, where a reorder drag would put its rows.
  SetCursorPos(rc.right - 4, rc.bottom - 4);
  storage_.ClearLog();
  SendMessageW(ctl_, WM_LBUTTONUP, 0, 0);
  EXPECT_EQ(State()->mouseMode, EXPMOUSE_NONE);
  EXPECT_FALSE(storage_.Sent(EXPS_REORDERDROP));
}

// ---- path combo ---------------------------------------------------------------------------------

TEST_F(ExpTree, TypedDrivePathWithPatternsFiltersAndShowsThem) {
  tQKLIST* patterns = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&patterns, sizeof(void*), 4, 4, QKLIST_HEAPITEMS), S_OK);
  ASSERT_NE(Create((u"" + comp_ + u"\\D:").c_str(), 0, patterns), nullptr);
  ASSERT_TRUE(State()->flags & EXPF_ROOTLIST);
  // The text splits at the last backslash: "C:\Windows" becomes the folder and "*.wav;*.AIF" two
  // patterns, stored in lower case. The combo then shows the stored patterns, so "*.AIF" comes
  // back as "*.aif".
  Type(u"C:\\Windows\\*.wav;*.AIF");
  EXPECT_EQ(SelPath(), comp_ + u"\\C:\\Windows");
  EXPECT_TRUE(State()->flags & EXPF_FILTER);
  ASSERT_EQ(patterns->itemCount, 2);
  EXPECT_EQ(u16(reinterpret_cast<LPCWSTR*>(patterns->items)[0]), u"*.wav");
  EXPECT_EQ(u16(reinterpret_cast<LPCWSTR*>(patterns->items)[1]), u"*.aif");
  EXPECT_EQ(ComboSelText(), u"Windows\\*.wav;*.aif");
  // The combo: the roots, the first root's folders, then the chain under the matching one.
  std::vector<ComboRow> want = {{0, desk_},  {1, TrComputerName()}, {2, u"C:"}, {3, u"Windows\\*.wav;*.aif"},
                                {1, TrNetworkName()}, {1, u"*My\\Favs*"}};
  EXPECT_EQ(ComboRows(), want);
  // The caption follows the storage's location text.
  const TrNote* caption = LastNote(EXPN_CAPTION);
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(caption->text, u"Exploring - at " + comp_ + u"\\C:\\Windows");
  WCHAR title[EXPPATHLEN];
  GetWindowTextW(ctl_, title, EXPPATHLEN);
  EXPECT_EQ(u16(title), caption->text);
  // Without the root list the combo keeps its first item and adds the chain after it.
  State()->flags &= ~EXPF_ROOTLIST;
  // Called directly, because a changed flag doesn't make the combo rebuild itself. The path of the
  // selection is laid out again, this time without the siblings of the other branches.
  QkExpCombo_ShowPath(State(), Sel());
  Pump();
  std::vector<ComboRow> plain = {{0, desk_}, {1, TrComputerName()}, {2, u"C:"}, {3, u"Windows\\*.wav;*.aif"}};
  EXPECT_EQ(ComboRows(), plain);
  State()->flags |= EXPF_ROOTLIST;
  // A plain path afterwards drops the patterns.
  Type(u"C:\\Windows\\Media");
  EXPECT_EQ(SelPath(), comp_ + u"\\C:\\Windows\\Media");
  EXPECT_FALSE(State()->flags & EXPF_FILTER);
  // The patterns live in the list the test passed to Create, so leaving the filter has to empty
  // that list as well as clear the flag. Old patterns would otherwise join the next filter.
  EXPECT_EQ(patterns->itemCount, 0);
  EXPECT_EQ(ComboSelText(), u"Media");
}

TEST_F(ExpTree, SplittingTypedPaths) {
  tQKLIST* patterns = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&patterns, sizeof(void*), 4, 4, QKLIST_HEAPITEMS), S_OK);
  // Empty parts between semicolons are dropped: "*.WAV;;x?.aif;" gives two patterns. A tail
  // without wildcard or semicolon, like Media, belongs to the folder. A semicolon alone is enough
  // to make "a;b" patterns, and a drive's colon ends the folder just as a backslash does.
  struct Case {
    LPCWSTR text;
    u16 folder;
    std::vector<u16> patterns;
  } cases[] = {
      {u"C:\\Windows\\*.WAV;;x?.aif;", u"C:\\Windows", {u"*.wav", u"x?.aif"}},
      {u"C:\\Windows\\Media", u"C:\\Windows\\Media", {}},
      {u"*.mp3", u"", {u"*.mp3"}},
      {u"C:*.wav", u"C:", {u"*.wav"}},
      {u"Media\\a;b", u"Media", {u"a", u"b"}},
  };
  for (const Case& c : cases) {
    // The function adds to the list it is given, so the list is emptied before each case;
    // otherwise the result of one case would show up in the next.
    QkList_DeleteList(patterns, 0, patterns->itemCount, FALSE);
    WCHAR folder[261];
    EXPECT_EQ(QkExpPath_SplitFilter(c.text, folder, 261, patterns), INT(c.patterns.size()));
    EXPECT_EQ(u16(folder), c.folder);
    std::vector<u16> got;
    for (INT i = 0; i < patterns->itemCount; ++i) got.push_back(reinterpret_cast<LPCWSTR*>(patterns->items)[i]);
    EXPECT_EQ(got, c.patterns);
  }
  // A small buffer cuts the folder part.
  WCHAR small[4];
  // Four characters leave room for three and the terminator, so the folder part is cut to "C:\"
  // instead of running past the buffer.
  QkExpPath_SplitFilter(u"C:\\Windows\\*.wav", small, 4, patterns);
  EXPECT_EQ(u16(small), u"C:\\");
  QkList_Destroy(patterns);
}

TEST_F(ExpTree, TypedRelativeAndDrivePaths) {
  ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Windows\\Media\\Deep").c_str()), nullptr);
  // Each case continues from where the last one ended. From Deep, "\" goes to the drive's root,
  // "Windows\Media" is taken from there, ".." climbs to Windows, and "..\Users\" climbs to C: and
  // goes down to Users. Changing the order of the cases changes their results.
  struct Case {
    u16 typed;
    u16 selected;
  } cases[] = {
      {u"\\", comp_ + u"\\C:"},
      {u"Windows\\Media", comp_ + u"\\C:\\Windows\\Media"},
      {u"..", comp_ + u"\\C:\\Windows"},
      {u"..\\Users\\", comp_ + u"\\C:\\Users"},  // ".." with more: the parent path and the rest
      {u"\\Windows\\System", comp_ + u"\\C:\\Windows\\System"},
      {u"D:\\", comp_ + u"\\D:"},
      {u"Nowhere", comp_ + u"\\D:"},  // not found: a full refresh keeps the folder
  };
  for (const Case& c : cases) {
    Type(c.typed);
    EXPECT_EQ(SelPath(), c.selected) << std::string(c.typed.begin(), c.typed.end());
    // The flag must be back at 0 after each navigation, also after the one that fails, so that the
    // next typed path starts clean.
    EXPECT_EQ(State()->navFlag, 0u);
  }
}

TEST_F(ExpTree, NetworkPathsFallBackToTheStoragesPlaces) {
  ASSERT_NE(Create((u"" + comp_ + u"\\C:").c_str()), nullptr);
  // Through the provider and domain of the server.
  storage_.serverDomain = u"Prov\\Dom";
  // The storage names the place "Prov\Dom", so the control joins the Entire Network path, that
  // place and the typed "SERVER\share". The trailing backslash must not add an empty component.
  Type(u"\\\\SERVER\\share\\");
  EXPECT_EQ(SelPath(), net_ + u"\\Entire Network\\Prov\\Dom\\SERVER\\share");
  EXPECT_EQ(QkExpCombo_ResolvePath(State(), u"\\\\SERVER\\share"), Item(net_ + u"\\Entire Network\\Prov\\Dom\\SERVER\\share"));
  // Through the workgroup and its provider.
  storage_.serverDomain = u"";
  // The workgroup answer includes the server, "WG\OTHER". Only the part before the backslash may
  // go to the provider lookup, which is why the request checked below must carry "WG".
  storage_.workgroup = u"WG\\OTHER";
  storage_.domainProvider = u"Prov";
  Type(u"\\\\OTHER\\music");
  EXPECT_EQ(SelPath(), net_ + u"\\Entire Network\\Prov\\WG\\OTHER\\music");
  auto codes = storage_.Codes();
  size_t at = std::find(codes.begin(), codes.end(), DWORD(EXPS_FINDDOMAINPROVIDER)) - codes.begin();
  ASSERT_LT(at, codes.size());
  EXPECT_EQ(storage_.firsts[at], u"WG");
  // A server the storage cannot place leaves the tree where it was.
  storage_.workgroup = u"";
  // With neither a domain nor a workgroup there is no path to try, so the selection from the last
  // successful step has to stay.
  Type(u"\\\\NOBODY\\x");
  EXPECT_EQ(SelPath(), net_ + u"\\Entire Network\\Prov\\WG\\OTHER\\music");
  EXPECT_EQ(QkExpCombo_ResolvePath(State(), u"\\\\NOBODY\\x"), nullptr);
  EXPECT_EQ(QkExpCombo_ResolvePath(State(), u"\\single"), nullptr);
}

TEST_F(ExpTree, ResolvingPathsForTheHost) {
  ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Windows").c_str()), nullptr);
  struct Case {
    const char* what;
    u16 path;
    u16 want;  // "" = none
  } cases[] = {
      {"empty", u"", u""},
      {"relative", u"Media\\", comp_ + u"\\C:\\Windows\\Media"},
      {"parent", u"..", comp_ + u"\\C:"},
      {"drive", u"C:\\Windows\\Media", comp_ + u"\\C:\\Windows\\Media"},
      {"display path", comp_ + u"\\C:\\Users", comp_ + u"\\C:\\Users"},
      {"not in the tree", u"Nope", u""},
  };
  // The expected paths are all relative to Windows, which stays selected throughout. An item that
  // is not found is turned into an empty text, so one comparison serves both outcomes.
  for (const Case& c : cases) {
    HTREEITEM item = QkExpCombo_ResolvePath(State(), c.path.c_str());
    EXPECT_EQ(item ? PathOf(item) : u16(), c.want) << c.what;
  }
  EXPECT_EQ(SelPath(), comp_ + u"\\C:\\Windows") << "resolving selects nothing";
}

TEST_F(ExpTree, ComboSelectionNavigatesUnlessCancelled) {
  ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Windows").c_str()), nullptr);
  // The drive's position is looked up and not assumed, since it depends on how many siblings the
  // combo lists before it.
  auto rows = ComboRows();
  INT drive = -1;
  for (INT i = 0; i < INT(rows.size()); ++i)
    if (rows[i].text == u"C:") drive = i;
  ASSERT_GE(drive, 0);
  auto command = [&](WORD code) {
    SendMessageW(ctl_, WM_COMMAND, MAKEWPARAM(EXPPANE_PATHCOMBO, code), reinterpret_cast<LPARAM>(Combo()));
    Pump();
  };
  // Cancelled: the next change does nothing.
  SendMessageW(Combo(), CB_SETCURSEL, drive, 0);
  // Arrowing through the open list changes the combo's selection before the user gives up, so a
  // change can still arrive after the cancel. The control must remember the cancel for that one
  // change; the next one navigates again.
  command(CBN_SELENDCANCEL);
  command(CBN_SELCHANGE);
  EXPECT_EQ(SelPath(), comp_ + u"\\C:\\Windows");
  // Chosen: the item's path is made from the items of smaller indent before it.
  SendMessageW(Combo(), CB_SETCURSEL, drive, 0);
  command(CBN_SELCHANGE);
  EXPECT_EQ(SelPath(), comp_ + u"\\C:");
  // Read again after the navigation, because showing the new path rebuilds the combo and the drive
  // may sit at another index now.
  INT valid = INT(SendMessageW(Combo(), CB_GETCURSEL, 0, 0));
  ASSERT_GE(valid, 0);
  command(CBN_CLOSEUP);
  // Closing without a selection selects the last valid item again.
  SendMessageW(Combo(), CB_SETCURSEL, WPARAM(-1), 0);
  command(CBN_CLOSEUP);
  EXPECT_EQ(SendMessageW(Combo(), CB_GETCURSEL, 0, 0), valid);
}

// ---- toolbar --------------------------------------------------------------------------------------

TEST_F(ExpTree, ToolbarButtonsFollowModeAndStorage) {
  struct Case {
    const char* what;
    DWORD style;
    ULONGLONG cd, q40F, q41F;
    std::vector<int> buttons;  // 0 = separator
  } cases[] = {
      {"plain", 0, 0, 0, 0, {40031, 40032, 0, 40033, 40034, 0, 40039}},
      {"reduced", EXPWS_REDUCEDTOOLBAR, 0, 0, 0, {40031, 40032, 0, 40039}},
      {"compact", EXPWS_COMPACT, 1, 0, 0, {}},
      {"media", EXPWS_MEDIA, 0, 0, 0,
       {40031, 40032, 0, 40033, 40034, 40035, 0, 40036, 40037, 40038, 0, 40047, 0, 40039}},
      {"media, storage leaves out favourite and preview, has CD lookup", EXPWS_MEDIA, 1, 1, 1,
       {40031, 40032, 0, 40033, 40034, 0, 40050, 40051, 40047, 0, 40039}},
      {"media without 40047", EXPWS_MEDIA | EXPWS_NOBUTTON40047, 0, 0, 1, {40031, 40032, 0, 40033, 40034, 40035, 0, 40039}},
  };
  for (const Case& c : cases) {
    // The answers have to be in place before Create, since the buttons are chosen while the
    // toolbar is being made.
    storage_.cdLookup = c.cd;
    storage_.query40F = c.q40F;
    storage_.query41F = c.q41F;
    hostLog_.notes.clear();
    ASSERT_NE(Create(u"", c.style), nullptr) << c.what;
    const TrNote* setup = LastNote(EXPN_TOOLBARSETUP);
    ASSERT_NE(setup, nullptr) << c.what;
    // Also checked for the compact mode, where the control proposes no buttons but must still send
    // the setup note, or the host would have no chance to add its own.
    EXPECT_EQ(setup->buttons, c.buttons) << c.what;
    EXPECT_EQ(setup->record.buttonCapacity, 21u);
    EXPECT_EQ(setup->record.storage, &storage_);
    EXPECT_EQ(SendMessageW(Toolbar(), TB_BUTTONCOUNT, 0, 0), LRESULT(c.buttons.size())) << c.what;
    DestroyWindow(ctl_);
    ctl_ = nullptr;
  }
  // A new notification window: the toolbar is made again with the same buttons, shown.
  ASSERT_NE(Create(u"", EXPWS_REDUCEDTOOLBAR), nullptr);
  HWND before = Toolbar();
  SendMessageW(ctl_, EXPM_SETNOTIFYWINDOW, 0, reinterpret_cast<LPARAM>(host_));
  // The host can choose the buttons, so a new host means a new toolbar. The old window must be
  // gone, and the new one must take over its control ID and be visible.
  EXPECT_NE(Toolbar(), before);
  EXPECT_FALSE(IsWindow(before));
  EXPECT_TRUE(IsWindowVisible(Toolbar()));
  EXPECT_EQ(GetDlgCtrlID(Toolbar()), EXPPANE_TOOLBAR);
  std::vector<int> kept;
  for (INT i = 0; i < INT(SendMessageW(Toolbar(), TB_BUTTONCOUNT, 0, 0)); ++i) {
    TBBUTTON b{};
    SendMessageW(Toolbar(), TB_GETBUTTON, i, reinterpret_cast<LPARAM>(&b));
    kept.push_back((b.fsStyle & BTNS_SEP) ? 0 : b.idCommand);
  }
  EXPECT_EQ(kept, (std::vector<int>{40031, 40032, 0, 40039}));
  DestroyWindow(ctl_);
  ctl_ = nullptr;
  // The view button's arrow: the host gets the button's screen rectangle.
  ASSERT_NE(Create(u""), nullptr);
  NMTOOLBARW drop{};
  drop.hdr = {Toolbar(), EXPPANE_TOOLBAR, TBN_DROPDOWN};
  drop.iItem = EXPCMD_VIEWCYCLE;
  hostLog_.notes.clear();
  EXPECT_EQ(SendMessageW(ctl_, WM_NOTIFY, EXPPANE_TOOLBAR, reinterpret_cast<LPARAM>(&drop)), 0);
  const TrNote* menu = LastNote(EXPN_TOOLBARDROPDOWN);
  ASSERT_NE(menu, nullptr);
  RECT button{};
  SendMessageW(Toolbar(), TB_GETRECT, EXPCMD_VIEWCYCLE, reinterpret_cast<LPARAM>(&button));
  MapWindowPoints(Toolbar(), nullptr, reinterpret_cast<POINT*>(&button), 2);
  // A 4-byte size and a rectangle of 16 bytes. The rectangle is the area the menu must not cover,
  // here the button itself, in screen coordinates.
  EXPECT_EQ(menu->tpm.cbSize, 20u);
  EXPECT_TRUE(EqualRect(&menu->tpm.rcExclude, &button));
  EXPECT_EQ(menu->record.x, button.left);
  // The menu opens at the button's lower left corner, where a drop-down is expected.
  EXPECT_EQ(menu->record.y, button.bottom);
  EXPECT_EQ(menu->record.value, ULONG_PTR(EXPCMD_VIEWCYCLE));
  DestroyWindow(ctl_);
  ctl_ = nullptr;
  // The host may put buttons into the compact toolbar.
  hostLog_.replaceButtons = true;
  // The host overwrites the empty proposal in TrHostProc, and the control must take the count from
  // the record it gets back.
  hostLog_.setupButtons = {40032, 40040};
  ASSERT_NE(Create(u"", EXPWS_COMPACT), nullptr);
  EXPECT_EQ(SendMessageW(Toolbar(), TB_BUTTONCOUNT, 0, 0), 2);
  EXPECT_GE(SendMessageW(Toolbar(), TB_COMMANDTOINDEX, 40040, 0), 0);
}

TEST_F(ExpTree, ToolbarStatesFollowTheFocusAndTheRecord) {
  ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Users").c_str(), EXPWS_MEDIA), nullptr);  // media mode has 40035
  // Only these two bits are compared: a usable button is enabled, an unusable one is shown as
  // indeterminate and not enabled. Other state bits may differ without harm.
  auto st = [&](int id) { return SendMessageW(Toolbar(), TB_GETSTATE, id, 0) & (TBSTATE_ENABLED | TBSTATE_INDETERMINATE); };
  struct Case {
    const char* what;
    u16 select;  // tree selection
    HWND focus;
    LRESULT newState, deleteState, favState;
  };
  const LRESULT on = TBSTATE_ENABLED, off = TBSTATE_INDETERMINATE;
  // Built after Create, because the cases hold window handles of the panes. "tree again" makes
  // sure that the buttons recover after the combo had the focus.
  std::vector<Case> cases = {
      {"tree, plain folder", comp_ + u"\\C:\\Users", Tree(), on, on, on},
      {"tree, computer node", comp_, Tree(), off, off, on},
      {"path combo", comp_ + u"\\C:\\Users", Combo(), off, off, off},
      {"tree again", comp_ + u"\\C:\\Users", Tree(), on, on, on},
      {"information line", comp_ + u"\\C:\\Users", State()->panes[EXPPANE_INFOLINE], off, off, off},
  };
  for (const Case& c : cases) {
    QkExpTree_SelectPath(State(), c.select.c_str(), TRUE, FALSE);
    SetFocus(c.focus);
    QkExplorerEx_UpdateToolbarStates(State());
    EXPECT_EQ(st(40033), c.newState) << c.what;
    EXPECT_EQ(st(40034), c.deleteState) << c.what;
    EXPECT_EQ(st(40035), c.favState) << c.what;
  }
  // Settings again: without the navigation band the toolbar is hidden, with it shown.
  SetFocus(Tree());
  EXPECT_TRUE(IsWindowVisible(Toolbar()));
  // The flag alone changes nothing on screen. The panes follow it when WM_CREATE is broadcast to
  // them again, which acts as a request to apply the settings anew.
  State()->flags &= ~EXPF_NAVBAND;
  QkExplorerEx_BroadcastToPanes(State(), WM_CREATE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(Toolbar()));
  State()->flags |= EXPF_NAVBAND;
  QkExplorerEx_BroadcastToPanes(State(), WM_CREATE, 0, 0);
  EXPECT_TRUE(IsWindowVisible(Toolbar()));
}

// ---- compact combo --------------------------------------------------------------------------------

BOOL CALLBACK TrNoTxt(tQKLIST*, void*, BYTE, LPCWSTR text) {
  u16 t = text;
  // The length is tested first, since size() - 4 would wrap round for a shorter name. For "c.txt"
  // the comparison starts at index 1 and matches, so the file is left out; case counts, so "c.TXT"
  // would stay.
  return t.size() < 4 || t.compare(t.size() - 4, 4, u".txt") != 0;
}

TEST_F(ExpTree, CompactComboListsTheFolderFilesWithIcons) {
  ASSERT_NE(Create((u"" + comp_ + u"\\C:\\Windows").c_str(), EXPWS_COMPACT), nullptr);
  // Set after the control was created, so the first filling ran without a filter and the combo
  // holds all 3 files. The filter takes effect with the explicit fill further down.
  State()->filterProc = TrNoTxt;
  HWND combo = State()->panes[EXPPANE_COMPACTCOMBO];
  ASSERT_NE(combo, nullptr);
  tQKLIST* rows = QkExpTree_GetChildList(Tree(), Sel());
  // Selecting the folder filled the combo with its files; their icons were fetched on the way.
  EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 3);
  // Again with a filter, and one row whose icons are unknown again.
  TrStorage::Row(rows, 4)->icon = -1;  // b.AIF
  storage_.ClearLog();
  hostLog_.notes.clear();
  QkExpCompactCombo_Fill(State(), rows, TRUE);
  // Exactly one request: the other rows still have the icons fetched earlier, and filling must not
  // ask for them again.
  EXPECT_EQ(storage_.Codes(), (std::vector<DWORD>{EXPS_FETCHICON}));
  EXPECT_EQ(storage_.log[0].index, 4);
  EXPECT_EQ(storage_.firsts[0], comp_ + u"\\C:\\Windows\\b.AIF");
  ASSERT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 2) << "folders and filtered files stay out";
  const u16 want[] = {u"a.wav", u"b.AIF"};
  for (INT i = 0; i < 2; ++i) {
    WCHAR text[261] = {};
    COMBOBOXEXITEMW item{};
    item.mask = CBEIF_TEXT | CBEIF_IMAGE | CBEIF_SELECTEDIMAGE | CBEIF_LPARAM;
    item.iItem = i;
    item.pszText = text;
    item.cchTextMax = 260;
    SendMessageW(combo, CBEM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    EXPECT_EQ(u16(text), want[i]);
    EXPECT_EQ(item.iImage, 1);
    EXPECT_EQ(item.iSelectedImage, 2);
    // The item data is the record's index in the listing, not the position in the combo: item 0
    // refers to record 3, a.wav, because the header and two folders come before it.
    EXPECT_EQ(ExpRow_Name(TrStorage::Row(rows, INT(item.lParam))), want[i]);
  }
  const TrNote* count = LastNote(EXPN_SELCOUNT);
  ASSERT_NE(count, nullptr);
  // Refilling leaves nothing selected, and the host has to hear that, or it would go on showing
  // the old selection's count.
  EXPECT_EQ(count->record.data, 0u);
  EXPECT_EQ(count->record.value, 0u);
  // A folder without files leaves it empty.
  QkExpCompactCombo_Fill(State(), QkExpTree_GetChildList(Tree(), Item(comp_ + u"\\C:\\Users")));
  EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 0);
  EXPECT_TRUE(IsWindowVisible(combo));
  EXPECT_GT(State()->bandHeight, 0);
  // Without the navigation band it exists but is hidden, and the band has no height.
  State()->flags &= ~EXPF_NAVBAND;
  // WM_CREATE is sent to the pane again to apply the changed flag, as with the toolbar. The window
  // is only hidden, and the band's height drops to 0 so that the layout reserves no space for it.
  QkExpCompactCombo_PaneProc(State(), combo, WM_CREATE, EXPPANE_COMPACTCOMBO, 0);
  EXPECT_FALSE(IsWindowVisible(combo));
  EXPECT_EQ(State()->bandHeight, 0);
}

}  // namespace
