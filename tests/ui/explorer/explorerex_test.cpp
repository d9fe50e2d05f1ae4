// The explorer control's frame: creation failures and pane order, commands and notifications,
// the start-up walk on its worker thread (and its end at WM_DESTROY), the settings record against
// a record packed by Python, and the colour blend against Python's arithmetic.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/controls/qkcontrols.h"
#include "ui/explorer/qkexplorerex.h"
#include "ui/explorer/qkexpstorage.h"
#include "ui/explorer/qkexpwnd.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"
#include "platform/ui/uitest.h"

namespace {

// ---- stand-ins for view classes the platform does not register (yet) ------------------------
// A tree with just what the explorer's frame asks of it: items with text, parameter and state,
// navigation, expansion and the caret with its TVN_SELCHANGEDW.
struct StandInNode {
  HTREEITEM parent = nullptr;
  std::vector<HTREEITEM> kids;
  std::u16string text;
  LPARAM param = 0;
  UINT state = 0;
};
struct StandInTree {
  std::map<HTREEITEM, StandInNode> nodes;
  std::vector<HTREEITEM> roots;
  HTREEITEM caret = nullptr;
  ULONG_PTR next = 0x1000;
};
std::map<HWND, StandInTree>& StandInTrees() {
  static std::map<HWND, StandInTree> trees;
  return trees;
}

void StandInErase(StandInTree& t, HTREEITEM item) {
  auto it = t.nodes.find(item);
  if (it == t.nodes.end()) return;
  for (HTREEITEM kid : std::vector<HTREEITEM>(it->second.kids)) StandInErase(t, kid);
  auto& siblings = it->second.parent ? t.nodes[it->second.parent].kids : t.roots;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), item), siblings.end());
  if (t.caret == item) t.caret = nullptr;
  t.nodes.erase(item);
}

LRESULT CALLBACK StandInTreeProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  StandInTree& t = StandInTrees()[hwnd];
  auto siblingsOf = [&](HTREEITEM item) -> std::vector<HTREEITEM>& {
    HTREEITEM parent = t.nodes[item].parent;
    return parent ? t.nodes[parent].kids : t.roots;
  };
  switch (msg) {
    case WM_NCDESTROY:
      StandInTrees().erase(hwnd);
      break;
    case WM_SETREDRAW:  // the view keeps its own redraw state; its visibility is not touched
      return 0;
    case TVM_INSERTITEMW: {
      auto* ins = reinterpret_cast<TVINSERTSTRUCTW*>(lp);
      auto item = reinterpret_cast<HTREEITEM>(t.next += 16);
      StandInNode& n = t.nodes[item];
      n.parent = ins->hParent == TVI_ROOT ? nullptr : ins->hParent;
      if (ins->item.mask & TVIF_TEXT) n.text = ins->item.pszText;
      if (ins->item.mask & TVIF_PARAM) n.param = ins->item.lParam;
      (n.parent ? t.nodes[n.parent].kids : t.roots).push_back(item);
      return reinterpret_cast<LRESULT>(item);
    }
    case TVM_DELETEITEM:
      if (reinterpret_cast<HTREEITEM>(lp) == TVI_ROOT) {
        for (HTREEITEM r : std::vector<HTREEITEM>(t.roots)) StandInErase(t, r);
      } else {
        StandInErase(t, reinterpret_cast<HTREEITEM>(lp));
      }
      return 1;
    case TVM_GETNEXTITEM: {
      auto item = reinterpret_cast<HTREEITEM>(lp);
      switch (wp) {
        case TVGN_ROOT:
          return t.roots.empty() ? 0 : reinterpret_cast<LRESULT>(t.roots[0]);
        case TVGN_CARET:
          return reinterpret_cast<LRESULT>(t.caret);
        case TVGN_PARENT:
          return t.nodes.count(item) ? reinterpret_cast<LRESULT>(t.nodes[item].parent) : 0;
        case TVGN_CHILD:
          return t.nodes.count(item) && !t.nodes[item].kids.empty() ? reinterpret_cast<LRESULT>(t.nodes[item].kids[0])
                                                                     : 0;
        case TVGN_NEXT:
        case TVGN_PREVIOUS: {
          if (!t.nodes.count(item)) return 0;
          auto& s = siblingsOf(item);
          auto at = std::find(s.begin(), s.end(), item) - s.begin();
          at += wp == TVGN_NEXT ? 1 : -1;
          return at >= 0 && at < ptrdiff_t(s.size()) ? reinterpret_cast<LRESULT>(s[at]) : 0;
        }
      }
      return 0;
    }
    case TVM_GETITEMW:
    case TVM_SETITEMW: {
      auto* tv = reinterpret_cast<TVITEMW*>(lp);
      if (!t.nodes.count(tv->hItem)) return 0;
      StandInNode& n = t.nodes[tv->hItem];
      if (msg == TVM_SETITEMW) {
        if (tv->mask & TVIF_TEXT) n.text = tv->pszText;
        if (tv->mask & TVIF_PARAM) n.param = tv->lParam;
        return 1;
      }
      if (tv->mask & TVIF_PARAM) tv->lParam = n.param;
      if (tv->mask & TVIF_STATE) tv->state = n.state & tv->stateMask;
      if ((tv->mask & TVIF_TEXT) && tv->pszText) lstrcpynW(tv->pszText, n.text.c_str(), tv->cchTextMax);
      return 1;
    }
    case TVM_EXPAND:
      if (t.nodes.count(reinterpret_cast<HTREEITEM>(lp))) t.nodes[reinterpret_cast<HTREEITEM>(lp)].state |= TVIS_EXPANDED;
      return 1;
    case TVM_SELECTITEM:
      if (wp == TVGN_CARET) {
        auto item = reinterpret_cast<HTREEITEM>(lp);
        if (item == t.caret) return 1;
        t.caret = item;
        NMTREEVIEWW nm{};
        nm.hdr.hwndFrom = hwnd;
        nm.hdr.idFrom = UINT_PTR(GetDlgCtrlID(hwnd));
        nm.hdr.code = TVN_SELCHANGEDW;
        nm.itemNew.hItem = item;
        SendMessageW(GetParent(hwnd), WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm));
      }
      return 1;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void RegisterStandIns() {
  static bool done = [] {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES | ICC_USEREX_CLASSES};
    InitCommonControlsEx(&icc);
    WNDCLASSW wc{};
    wc.style = CS_GLOBALCLASS;
    // Stand-ins only where the platform has no class of the name, since a class of the program's
    // own hides the platform's from every later test of the program (the tree's and combo's tests
    // need the real ones).
    auto missing = [](LPCWSTR name) {
      WNDCLASSEXW known{};
      known.cbSize = sizeof known;
      return !GetClassInfoExW(nullptr, name, &known);
    };
    wc.lpfnWndProc = StandInTreeProc;
    wc.lpszClassName = WC_TREEVIEWW;
    if (missing(WC_TREEVIEWW)) RegisterClassW(&wc);
    wc.lpfnWndProc = DefWindowProcW;
    for (LPCWSTR name : {WC_LISTVIEWW, WC_COMBOBOXEXW, WC_HEADERW}) {
      wc.lpszClassName = name;
      if (missing(name)) RegisterClassW(&wc);
    }
    // The information line is the kernel's static control, which the library registers at load.
    WNDCLASSEXW probe{};
    probe.cbSize = sizeof probe;
    if (!GetClassInfoExW(nullptr, u"QkKrn_Static_Class", &probe)) StaticInitialize(GetModuleHandleW(nullptr), u"QkKrn_Static_Class");
    return true;
  }();
  (void)done;
}

// ---- a storage over a small fixed namespace ------------------------------------------------------
// "Root" holds "A" (with "Sub" and "Other") and "B"; every folder's listing is one request.
struct FakeStorage : IExpStorage {
  std::atomic<LONG> refs{0};
  bool navBand = true, smallList = true, largeList = false;
  int delayMs = 0;
  HIMAGELIST small = nullptr, large = nullptr;
  HWND host = nullptr;  // its first child is the control, whose enabled state listings look at
  std::mutex mu;
  struct Listing {
    std::u16string path;
    std::thread::id thread;
    bool controlEnabled;
  };
  std::vector<Listing> listings;
  std::vector<DWORD> codes;
  // A gate: listings wait on it while it is closed, after saying that they arrived.
  bool gateClosed = false;
  bool atGate = false;
  std::thread::id gateFree;  // a thread the gate does not hold
  std::u16string gatePath;   // when set, the only listing the gate holds
  // "Root" is the computer node and holds the drive "C:" ("Sub", in it "Deep") besides its folders.
  bool drives = false;
  std::condition_variable cv;

  FakeStorage() {
    small = ImageList_Create(16, 16, ILC_COLOR32, 1, 1);
    large = ImageList_Create(32, 32, ILC_COLOR32, 1, 1);
  }
  ~FakeStorage() {
    ImageList_Destroy(small);
    ImageList_Destroy(large);
  }
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ULONG(++refs); }
  STDMETHOD_(ULONG, Release)() override { return ULONG(--refs); }

  static void AddRow(tQKLIST* list, const std::u16string& name, DWORD flags, DWORD type = EXPROW_TYPE_FILE) {
    std::vector<BYTE> block(sizeof(_exprow) + 2 * (name.size() + 1));
    auto* row = reinterpret_cast<_exprow*>(block.data());
    row->flags = flags;
    row->icon = row->openIcon = 0;
    row->nameLength = WORD(name.size() + 1);
    row->type = type;
    std::memcpy(row + 1, name.c_str(), 2 * (name.size() + 1));
    QkList_AllocAndInsertItem(list, block.data(), block.size(), list->itemCount, nullptr);
  }

  STDMETHOD(Message)(_EXPMSG* r) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      codes.push_back(r->code);
    }
    switch (r->code) {
      case EXPS_QUERYNAVBAND:
        r->answer = navBand ? 1 : 0;
        return S_OK;
      case EXPS_GETIMAGELISTS:
        if (r->fourth && smallList) *reinterpret_cast<HIMAGELIST*>(r->fourth) = small;
        if (r->third && largeList) *reinterpret_cast<HIMAGELIST*>(r->third) = large;
        r->index = 0;
        return S_OK;
      case EXPS_LISTCHILDREN:
        return List(r);
      case EXPS_RESOLVEPATH:
        lstrcpynW(static_cast<LPWSTR>(r->second), static_cast<LPCWSTR>(r->first), 520);
        return S_OK;
      case EXPS_RELEASEROWDATA:
        return S_OK;
    }
    return E_NOTIMPL;
  }

  HRESULT List(_EXPMSG* r) {
    std::u16string path = static_cast<LPCWSTR>(r->first);
    {
      std::unique_lock<std::mutex> lock(mu);
      HWND control = host ? GetWindow(host, GW_CHILD) : nullptr;
      listings.push_back({path, std::this_thread::get_id(), control && IsWindowEnabled(control) != FALSE});
      if (std::this_thread::get_id() != gateFree && (gatePath.empty() || gatePath == path)) {
        atGate = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !gateClosed; });
      }
    }
    if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    auto* list = reinterpret_cast<tQKLIST*>(r->fourth);
    const DWORD folder = EXPROW_CONTAINER | FILE_ATTRIBUTE_DIRECTORY;
    if (path.empty()) {
      AddRow(list, u"Root", folder | EXPROW_HASSUBCONTAINERS, drives ? EXPROW_TYPE_MYCOMPUTER : EXPROW_TYPE_FILE);
    } else if (path == u"Root") {
      if (drives) AddRow(list, u"C:", folder | EXPROW_HASSUBCONTAINERS, EXPROW_TYPE_DRIVE);
      AddRow(list, u"A", folder | EXPROW_HASSUBCONTAINERS);
      AddRow(list, u"B", folder);
      AddRow(list, u"readme.txt", 0);
      AddRow(list, u"*My\\Favs*", folder);
    } else if (path == u"Root\\C:") {
      AddRow(list, u"Sub", folder | EXPROW_HASSUBCONTAINERS);
    } else if (path == u"Root\\C:\\Sub") {
      AddRow(list, u"Deep", folder);
    } else if (path == u"Root\\A") {
      AddRow(list, u"Sub", folder);
      AddRow(list, u"Other", folder);
    }
    r->index = EXPLIST_FILES;
    return S_OK;
  }

  std::vector<Listing> Listings() {
    std::lock_guard<std::mutex> lock(mu);
    return listings;
  }
};

// ---- the host window: records the notifications it receives --------------------------------------
struct HostLog {
  struct Note {
    UINT code;
    HWND from;
    UINT_PTR id;
    _expnotify record;
  };
  std::vector<Note> notes;
};
HostLog* g_hostLog = nullptr;
std::function<void()> g_hostApp;  // what the host does on WM_APP

LRESULT CALLBACK HostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_APP && g_hostApp) {
    g_hostApp();
    return 0;
  }
  if (msg == WM_NOTIFY && g_hostLog) {
    auto* hdr = reinterpret_cast<NMHDR*>(lp);
    HostLog::Note n{hdr->code, hdr->hwndFrom, hdr->idFrom, {}};
    std::memcpy(&n.record, reinterpret_cast<void*>(lp), sizeof n.record);
    g_hostLog->notes.push_back(n);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

class Explorer : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterStandIns();
    inst_ = GetModuleHandleW(nullptr);
    ASSERT_TRUE(QkExplorerEx_RegisterClass(inst_, kClass));
    WNDCLASSW wc{};
    wc.lpfnWndProc = HostProc;
    wc.hInstance = inst_;
    wc.lpszClassName = u"QkExplorerTestHost";
    RegisterClassW(&wc);
    host_ = CreateWindowExW(0, u"QkExplorerTestHost", u"", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, nullptr, nullptr,
                            inst_, nullptr);
    ASSERT_NE(host_, nullptr);
    g_hostLog = &log_;
  }
  void TearDown() override {
    if (ctl_) DestroyWindow(ctl_);
    DestroyWindow(host_);
    g_hostLog = nullptr;
    UnregisterClassW(u"QkExplorerTestHost", inst_);
    QkExplorerEx_UnregisterClass(inst_, kClass);
    EXPECT_EQ(storage_.refs.load(), 0) << "the control keeps no reference after it is gone";
  }

  _expsettings Settings(LPCWSTR path = u"") {
    _expsettings s{};
    s.flags = EXPSET_TREE;
    s.treeWidth = 150;
    s.regionHeight = 80;
    s.storage = &storage_;
    lstrcpynW(s.path, path, EXPPATHLEN);
    return s;
  }
  HWND Create(DWORD style, _expsettings* settings) {
    {
      std::lock_guard<std::mutex> lock(storage_.mu);
      storage_.host = host_;
    }
    ctl_ = CreateWindowExW(0, kClass, u"", WS_CHILD | WS_VISIBLE | style, 0, 0, 600, 400, host_,
                           reinterpret_cast<HMENU>(UINT_PTR(kId)), inst_, settings);
    return ctl_;
  }
  _expwndstate* State() { return QkExplorerEx_GetState(ctl_); }
  // Dispatches messages until the control is enabled (the start-up walk ended) or 5 s passed.
  bool WaitEnabled() {
    for (int i = 0; i < 5000 && !IsWindowEnabled(ctl_); ++i) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      if (!IsWindowEnabled(ctl_)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return IsWindowEnabled(ctl_) != FALSE;
  }
  std::vector<int> PaneIdsInOrder() {
    std::vector<int> ids;
    for (HWND c = GetWindow(ctl_, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) ids.push_back(GetDlgCtrlID(c));
    return ids;
  }
  std::u16string SelectedPath() {
    HWND tree = State()->panes[EXPPANE_TREE];
    WCHAR buf[EXPPATHLEN];
    auto sel = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
    QkExpTree_GetItemPath(tree, sel, buf);
    return buf;
  }
  std::vector<UINT> Codes() {
    std::vector<UINT> codes;
    for (auto& n : log_.notes) codes.push_back(n.code);
    return codes;
  }

  static constexpr LPCWSTR kClass = u"QkExplorerTest_Class";
  static constexpr int kId = 77;
  HINSTANCE inst_ = nullptr;
  HWND host_ = nullptr, ctl_ = nullptr;
  FakeStorage storage_;
  HostLog log_;
};

TEST_F(Explorer, CreationFailsWithoutAUsableStorageAndHoldsNothing) {
  struct Case {
    const char* what;
    bool record, storage, smallList, largeList;
    DWORD style;
  } cases[] = {
      {"no record", false, true, true, true, 0},
      {"no storage", true, false, true, true, 0},
      {"no small-icon list", true, true, false, true, 0},
      {"large icons allowed, no large list", true, true, true, false, EXPWS_LARGEICONS},
  };
  for (const Case& c : cases) {
    storage_.smallList = c.smallList;
    storage_.largeList = c.largeList;
    _expsettings s = Settings();
    if (!c.storage) s.storage = nullptr;
    EXPECT_EQ(Create(c.style, c.record ? &s : nullptr), nullptr) << c.what;
    EXPECT_EQ(storage_.refs.load(), 0) << c.what;
  }
  // The same storage with both lists is taken, with one reference.
  storage_.smallList = storage_.largeList = true;
  _expsettings s = Settings();
  ASSERT_NE(Create(EXPWS_LARGEICONS, &s), nullptr);
  EXPECT_EQ(storage_.refs.load(), 1);
  EXPECT_EQ(State()->largeIcons, storage_.large);
}

TEST_F(Explorer, PanesAreCreatedInOrderAndCompactModeHasThree) {
  WNDCLASSW wc{};
  ASSERT_TRUE(GetClassInfoW(inst_, kClass, &wc));
  EXPECT_EQ(wc.style, UINT(CS_GLOBALCLASS | CS_NOCLOSE));
  EXPECT_EQ(wc.cbClsExtra + wc.cbWndExtra, 0);
  EXPECT_EQ(wc.hbrBackground, nullptr);
  EXPECT_NE(wc.hCursor, nullptr);
  struct Case {
    const char* what;
    DWORD style;
    std::vector<int> panes;
  } cases[] = {
      {"media mode", EXPWS_MEDIA, {1, 2, 3, 4, 5, 6}},
      {"plain", 0, {1, 2, 3, 4}},
      {"compact, even with the media style", EXPWS_COMPACT | EXPWS_MEDIA, {1, 3, 7}},
  };
  for (const Case& c : cases) {
    _expsettings s = Settings();
    ASSERT_NE(Create(c.style, &s), nullptr) << c.what;
    EXPECT_EQ(PaneIdsInOrder(), c.panes) << c.what;
    _expwndstate* st = State();
    for (int pane = 1; pane < EXPPANE_SLOTS; ++pane) {
      bool listed = std::find(c.panes.begin(), c.panes.end(), pane) != c.panes.end();
      if (pane == 5 || pane == 6) continue;  // handlers exist outside media mode, windows do not
      EXPECT_EQ(st->handlers[pane] != nullptr, listed) << c.what << " pane " << pane;
    }
    if (c.style & EXPWS_COMPACT) {
      EXPECT_TRUE(st->flags & EXPF_COMPACT);
      EXPECT_FALSE(st->flags & EXPF_MEDIA);
      EXPECT_FALSE(s.flags & EXPSET_TREE) << "compact mode takes the tree flag from the caller's record";
      EXPECT_FALSE(IsWindowVisible(st->panes[EXPPANE_TREE]));
      // A timer whose pane has no handler is ignored.
      EXPECT_EQ(SendMessageW(ctl_, WM_TIMER, EXPPANE_FILELIST, 0), 0);
    }
    DestroyWindow(ctl_);
    ctl_ = nullptr;
    EXPECT_EQ(storage_.refs.load(), 0) << c.what;
  }
}

TEST_F(Explorer, UnhandledCommandsAndFocusReachTheHost) {
  _expsettings s = Settings();
  ASSERT_NE(Create(0, &s), nullptr);
  log_.notes.clear();
  for (WORD id : {WORD(EXPCMD_45), WORD(EXPCMD_47), WORD(12345)}) SendMessageW(ctl_, WM_COMMAND, id, 0);
  ASSERT_EQ(log_.notes.size(), 3u);
  const WORD want[] = {EXPCMD_45, EXPCMD_47, 12345};
  for (int i = 0; i < 3; ++i) {
    const auto& n = log_.notes[i];
    EXPECT_EQ(n.code, UINT(EXPN_COMMAND));
    EXPECT_EQ(n.from, ctl_);
    EXPECT_EQ(n.id, UINT_PTR(kId));
    EXPECT_EQ(n.record.value, ULONG_PTR(want[i]));
    EXPECT_EQ(n.record.storage, &storage_);
  }
  // A tooltip's request becomes EXPN_TOOLTIP with the button's command id as idFrom.
  log_.notes.clear();
  NMTTDISPINFOW tip{};
  tip.hdr.hwndFrom = host_;
  tip.hdr.idFrom = EXPCMD_REFRESH;
  tip.hdr.code = TTN_GETDISPINFOW;
  EXPECT_EQ(SendMessageW(ctl_, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&tip)), 0);
  ASSERT_EQ(log_.notes.size(), 1u);
  EXPECT_EQ(log_.notes[0].code, UINT(EXPN_TOOLTIP));
  EXPECT_EQ(log_.notes[0].id, UINT_PTR(EXPCMD_REFRESH));
  EXPECT_EQ(log_.notes[0].record.data, reinterpret_cast<ULONG_PTR>(&tip));
  // Focus in and out, in that order.
  log_.notes.clear();
  SendMessageW(ctl_, WM_SETFOCUS, 0, 0);
  SendMessageW(ctl_, WM_KILLFOCUS, 0, 0);
  EXPECT_EQ(Codes(), (std::vector<UINT>{EXPN_SETFOCUS, EXPN_KILLFOCUS}));
  // Small answers of the message API.
  EXPECT_EQ(SendMessageW(ctl_, EXPM_SETCLIENTDATA, 0, 1234), EXPM_CLIENTDATARESULT);
  EXPECT_EQ(State()->clientData, reinterpret_cast<void*>(1234));
  EXPECT_EQ(SendMessageW(ctl_, 0x608, 0, 0), 0);
  EXPECT_EQ(SendMessageW(ctl_, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), MAKELPARAM(5000, 5000)), 0);
  // WM_SIZE with lParam 0 leaves the geometry alone.
  RECT before = State()->split[0].rect;
  SendMessageW(ctl_, WM_SIZE, 0, 0);
  EXPECT_EQ(std::memcmp(&before, &State()->split[0].rect, sizeof before), 0);
}

TEST_F(Explorer, ViewCommandsCycleTreeAndRegionList) {
  _expsettings s = Settings();
  s.flags |= EXPSET_REGIONLIST;
  ASSERT_NE(Create(EXPWS_MEDIA, &s), nullptr);
  _expwndstate* st = State();
  auto shown = [&] {
    return std::make_pair((st->split[0].bits & EXPSPLIT_SHOWN) != 0, (st->split[1].bits & EXPSPLIT_SHOWN) != 0);
  };
  INT listLeft = st->split[0].rect.right;
  ASSERT_EQ(shown(), std::make_pair(true, true));
  EXPECT_EQ(st->split[1].rect.left, listLeft);
  const std::pair<bool, bool> cycle[] = {{false, true}, {false, false}, {true, false}, {true, true}};
  for (auto want : cycle) {
    SendMessageW(ctl_, WM_COMMAND, EXPCMD_VIEWCYCLE, 0);
    EXPECT_EQ(shown(), want);
    EXPECT_EQ(IsWindowVisible(st->panes[EXPPANE_TREE]) != FALSE, want.first);
    EXPECT_EQ(IsWindowVisible(st->panes[EXPPANE_REGIONLIST]) != FALSE, want.second);
    EXPECT_EQ(st->split[1].rect.left, want.first ? listLeft : 0);
  }
  // 40040 toggles the tree alone; 40042 the information line with its flag.
  SendMessageW(ctl_, WM_COMMAND, EXPCMD_TREE, 0);
  EXPECT_EQ(shown(), std::make_pair(false, true));
  DWORD info = st->flags & EXPF_INFOLINE;
  SendMessageW(ctl_, WM_COMMAND, EXPCMD_INFOLINE, 0);
  EXPECT_NE(st->flags & EXPF_INFOLINE, info);
  EXPECT_EQ(IsWindowVisible(st->panes[EXPPANE_INFOLINE]) != FALSE, (st->flags & EXPF_INFOLINE) != 0);
}

// The start-up walk: the control stays disabled until the last step, and each folder on the way is
// listed on the worker thread (the root level is listed when the tree is made, on this thread).
TEST_F(Explorer, StartUpWalkListsOnTheWorkerWhileTheControlIsDisabled) {
  struct Case {
    const char* what;
    LPCWSTR path;
    DWORD style;
    std::u16string selected;
    std::vector<std::u16string> listed;  // after the root level
    bool worker;
  } cases[] = {
      {"three components", u"Root\\A\\Sub", 0, u"Root\\A\\Sub", {u"Root", u"Root\\A", u"Root\\A\\Sub"}, true},
      {"missing tail stops at its parent", u"Root\\A\\Nope", 0, u"Root\\A", {u"Root", u"Root\\A"}, true},
      {"a component in asterisks is one step", u"Root\\*My\\Favs*", 0, u"Root\\*My\\Favs*",
       {u"Root", u"Root\\*My\\Favs*"}, true},
      {"missing first component selects nothing", u"Nowhere\\A", 0, u"", {}, false},
      {"synchronous style", u"Root\\A\\Sub", EXPWS_SYNCNAV, u"Root\\A\\Sub", {u"Root", u"Root\\A", u"Root\\A\\Sub"}, false},
  };
  const auto ui = std::this_thread::get_id();
  storage_.navBand = false;  // the path combo would list the roots as well
  for (const Case& c : cases) {
    storage_.listings.clear();
    storage_.delayMs = 20;
    _expsettings s = Settings(c.path);
    s.startPane = EXPPANE_TREE;
    ASSERT_NE(Create(c.style, &s), nullptr) << c.what;
    if (c.worker) {
      EXPECT_FALSE(IsWindowEnabled(ctl_)) << c.what;
      // While the walk runs the settings report the start path.
      _expsettings during{};
      SendMessageW(ctl_, EXPM_GETSETTINGS, 0, reinterpret_cast<LPARAM>(&during));
      EXPECT_EQ(std::u16string(during.path), std::u16string(c.path)) << c.what;
    }
    ASSERT_TRUE(WaitEnabled()) << c.what;
    EXPECT_EQ(SelectedPath(), c.selected) << c.what;
    EXPECT_EQ(State()->focusPane, State()->panes[EXPPANE_TREE]) << c.what;
    EXPECT_EQ(State()->navThread, nullptr) << c.what;
    auto listings = storage_.Listings();
    ASSERT_FALSE(listings.empty());
    EXPECT_EQ(listings[0].path, u"") << c.what;
    EXPECT_EQ(listings[0].thread, ui);
    std::vector<std::u16string> walked;
    for (size_t i = 1; i < listings.size(); ++i) {
      walked.push_back(listings[i].path);
      if (c.worker) {
        EXPECT_NE(listings[i].thread, ui) << c.what << ": " << i;
        EXPECT_FALSE(listings[i].controlEnabled) << c.what << ": " << i;
      }
    }
    // The walk lists each folder on the way once (the selection's own listing is cached).
    EXPECT_EQ(walked, c.listed) << c.what;
    DestroyWindow(ctl_);
    ctl_ = nullptr;
  }
}

// WM_DESTROY while the worker is inside a listing: the worker is stopped and joined before the
// state goes, and nothing is left behind (AddressSanitizer and ThreadSanitizer watch this one).
TEST_F(Explorer, DestroyDuringTheWalkJoinsTheWorker) {
  storage_.navBand = false;  // the path combo would list the roots as well
  {
    std::lock_guard<std::mutex> lock(storage_.mu);
    storage_.gateClosed = true;  // for the worker only: the root level is listed here
    storage_.gateFree = std::this_thread::get_id();
    storage_.atGate = false;
  }
  _expsettings s = Settings(u"Root\\A\\Sub");
  ASSERT_NE(Create(0, &s), nullptr);
  std::thread opener;
  {
    std::unique_lock<std::mutex> lock(storage_.mu);
    bool arrived = storage_.cv.wait_for(lock, std::chrono::seconds(5), [&] { return storage_.atGate; });
    ASSERT_TRUE(arrived) << "the worker reached a listing";
    opener = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard<std::mutex> l(storage_.mu);
      storage_.gateClosed = false;
      storage_.cv.notify_all();
    });
  }
  EXPECT_FALSE(IsWindowEnabled(ctl_));
  DestroyWindow(ctl_);
  ctl_ = nullptr;
  opener.join();
  EXPECT_EQ(storage_.refs.load(), 0);
  EXPECT_EQ(storage_.Listings().size(), 2u) << "the walk went no further than the listing it was in";
}

// Requests that rebuild part of the tree while the walk's worker is inside a listing of a folder
// there (they are not held back while the control is disabled): the walk is finished first (the
// worker joined, the rest walked here), then the request acts; the child list the worker fills is
// not freed under it.
TEST_F(Explorer, TreeRebuildsDuringTheWalkFinishTheWalkFirst) {
  struct Case {
    const char* what;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::u16string selected;
  } cases[] = {
      // The drive above the selection is refreshed and selected.
      {"drive change", EXPM_DRIVESCHANGED, 0, 1 << 2, u"Root\\C:"},
      // A full refresh keeps the selection.
      {"show-all command", WM_COMMAND, EXPCMD_SHOWALL, 0, u"Root\\C:\\Sub\\Deep"},
  };
  storage_.navBand = false;
  storage_.drives = true;
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(storage_.mu);
      storage_.gateClosed = true;
      storage_.gateFree = std::this_thread::get_id();
      storage_.gatePath = u"Root\\C:\\Sub";
      storage_.atGate = false;
    }
    _expsettings s = Settings(u"Root\\C:\\Sub\\Deep");
    ASSERT_NE(Create(0, &s), nullptr) << c.what;
    // The walk's steps need this thread: dispatch until the worker waits in the listing of Sub.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(storage_.mu);
        if (storage_.atGate) break;
      }
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
      std::lock_guard<std::mutex> lock(storage_.mu);
      ASSERT_TRUE(storage_.atGate) << c.what << ": the worker reached the listing below the drive";
    }
    ASSERT_FALSE(IsWindowEnabled(ctl_)) << c.what;
    // The gate opens only when this thread serves a message sent from another thread (as a storage
    // that calls back into the host would send one); a posted one is not needed for that.
    g_hostApp = [this] {
      std::lock_guard<std::mutex> lock(storage_.mu);
      storage_.gateClosed = false;
      storage_.cv.notify_all();
    };
    std::thread opener([this] { SendMessageW(host_, WM_APP, 0, 0); });
    PostMessageW(host_, WM_APP + 1, 0, 0);  // stays queued until the request is done
    SendMessageW(ctl_, c.message, c.wParam, c.lParam);
    MSG left{};
    EXPECT_TRUE(PeekMessageW(&left, host_, WM_APP + 1, WM_APP + 1, PM_REMOVE)) << c.what;
    ASSERT_TRUE(WaitEnabled()) << c.what;
    opener.join();
    g_hostApp = nullptr;
    EXPECT_EQ(SelectedPath(), c.selected) << c.what;
    EXPECT_EQ(State()->navThread, nullptr) << c.what;
    HWND tree = State()->panes[EXPPANE_TREE];
    EXPECT_NE(QkExpTree_FindItemByPath(tree, TVI_ROOT, u"Root\\C:\\Sub\\Deep"), nullptr) << c.what;
    DestroyWindow(ctl_);
    ctl_ = nullptr;
  }
}

TEST_F(Explorer, LayoutMovesThePanesThatAskAndColumnOrdersDefault) {
  _expsettings s = Settings();
  ASSERT_NE(Create(0, &s), nullptr);
  _expwndstate* st = State();
  SendMessageW(ctl_, WM_SIZE, 0, MAKELPARAM(500, 300));
  RECT tree;
  GetWindowRect(st->panes[EXPPANE_TREE], &tree);
  MapWindowPoints(nullptr, ctl_, reinterpret_cast<POINT*>(&tree), 2);
  EXPECT_EQ(tree.left, 0);
  EXPECT_EQ(tree.top, st->bandHeight);
  EXPECT_EQ(tree.right, 150);
  EXPECT_EQ(tree.bottom, 300);
  EXPECT_EQ(st->split[0].rect.bottom, 300);
  EXPECT_EQ(st->split[1].rect.right, 500);

  // Arrays never set (first two entries equal) become 0, 1, ..., 23; others are kept.
  static INT orders[EXPCOLSETS][EXPCOLUMNS] = {};
  for (INT i = 0; i < EXPCOLUMNS; ++i) orders[2][i] = EXPCOLUMNS - 1 - i;
  SendMessageW(ctl_, EXPM_SETCOLUMNORDERS, 0, reinterpret_cast<LPARAM>(orders));
  static INT back[EXPCOLSETS][EXPCOLUMNS];
  std::memset(back, 0xCC, sizeof back);
  SendMessageW(ctl_, EXPM_GETCOLUMNORDERS, 0, reinterpret_cast<LPARAM>(back));
  for (INT set = 0; set < EXPCOLSETS; ++set)
    for (INT i = 0; i < EXPCOLUMNS; ++i) ASSERT_EQ(back[set][i], set == 2 ? EXPCOLUMNS - 1 - i : i) << set << " " << i;
  // Drive changes with an empty mask and a stray step message change nothing.
  EXPECT_EQ(SendMessageW(ctl_, EXPM_DRIVESCHANGED, 0, 0), 0);
  EXPECT_EQ(SendMessageW(ctl_, EXPM_NAVSTEPDONE, 0, 1), 0);
  EXPECT_TRUE(IsWindowEnabled(ctl_));
}

TEST_F(Explorer, MessagesThatChangeTheListingWaitForTheWalk) {
  storage_.delayMs = 30;
  _expsettings s = Settings(u"Root\\A\\Sub");
  ASSERT_NE(Create(0, &s), nullptr);
  ASSERT_FALSE(IsWindowEnabled(ctl_));
  static INT orders[EXPCOLSETS][EXPCOLUMNS];
  for (auto& o : orders)
    for (INT i = 0; i < EXPCOLUMNS; ++i) o[i] = 5;
  SendMessageW(ctl_, EXPM_SETCOLUMNORDERS, 0, reinterpret_cast<LPARAM>(orders));
  EXPECT_EQ(SendMessageW(ctl_, EXPM_GOTOPATH, 0, reinterpret_cast<LPARAM>(u"Root\\B")), 0);
  _expsettings other = Settings(u"Root\\B");
  SendMessageW(ctl_, EXPM_SETSETTINGS, 0, reinterpret_cast<LPARAM>(&other));
  ASSERT_TRUE(WaitEnabled());
  EXPECT_EQ(SelectedPath(), u"Root\\A\\Sub");
  EXPECT_EQ(State()->columnOrders[0][0], 0);
  // Enabled, the same requests act.
  EXPECT_EQ(SendMessageW(ctl_, EXPM_GOTOPATH, 0, reinterpret_cast<LPARAM>(u"Root\\B")), 1);
  EXPECT_EQ(SelectedPath(), u"Root\\B");
  EXPECT_EQ(storage_.refs.load(), 1);
}

TEST_F(Explorer, FolderInfoAndUpActOnTheTargetFolder) {
  _expsettings s = Settings(u"Root\\A\\Sub");
  ASSERT_NE(Create(EXPWS_SYNCNAV, &s), nullptr);
  ASSERT_TRUE(WaitEnabled());
  tQKLIST* out = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&out, sizeof(void*), 4, 4, QKLIST_HEAPITEMS), S_OK);
  void* data = reinterpret_cast<void*>(1);
  EXPECT_EQ(SendMessageW(ctl_, EXPM_GETFOLDERINFO, reinterpret_cast<WPARAM>(&data), reinterpret_cast<LPARAM>(out)), 1);
  EXPECT_EQ(data, nullptr);
  // The pending context item goes before the selection.
  HWND tree = State()->panes[EXPPANE_TREE];
  State()->contextItem = QkExpTree_FindItemByPath(tree, TVI_ROOT, u"Root\\B");
  ASSERT_NE(State()->contextItem, nullptr);
  EXPECT_EQ(SendMessageW(ctl_, EXPM_GETFOLDERINFO, 0, reinterpret_cast<LPARAM>(out)), 1);
  State()->contextItem = nullptr;
  EXPECT_EQ(SendMessageW(ctl_, EXPM_GETFOLDERINFO, 0, 0), 0);
  ASSERT_EQ(out->itemCount, 2);
  const char16_t* want[] = {u"Root\\A\\Sub", u"Root\\B"};
  for (int i = 0; i < 2; ++i) {
    auto* fi = reinterpret_cast<_expfileitem**>(out->items)[i];
    EXPECT_EQ(std::u16string(fi->path), want[i]);
    EXPECT_EQ(fi->entryFlags, EXPFILE_FOCUSED);
    ASSERT_NE(fi->row, nullptr);
    EXPECT_EQ(fi->rowFlags, fi->row->flags);
    EXPECT_TRUE(fi->rowFlags & EXPROW_CONTAINER);
  }
  QkList_Destroy(out);
  // Up selects the parent, twice, and stops at a root.
  for (const char16_t* path : {u"Root\\A", u"Root", u"Root"}) {
    SendMessageW(ctl_, WM_COMMAND, EXPCMD_UP, 0);
    EXPECT_EQ(SelectedPath(), path);
  }
}

// Pane handlers replaced by a recorder: what the control hands to which pane.
struct PaneCall {
  _expwndstate* state;
  HWND pane;
  UINT message;
  WPARAM wParam;
  UINT code;  // the NMHDR code of WM_NOTIFY
  WORD key;   // wVKey of LVN_KEYDOWN
};
std::vector<PaneCall> g_paneCalls;
LRESULT RecordingPaneProc(_expwndstate* state, HWND pane, UINT message, WPARAM wParam, LPARAM lParam) {
  PaneCall c{state, pane, message, wParam, 0, 0};
  if (message == WM_NOTIFY) {
    c.code = reinterpret_cast<NMHDR*>(lParam)->code;
    if (c.code == LVN_KEYDOWN) c.key = reinterpret_cast<NMLVKEYDOWN*>(lParam)->wVKey;
  }
  g_paneCalls.push_back(c);
  if (message == WM_SIZE && pane && pane == state->panes[EXPPANE_FILELIST]) {
    auto* slot = reinterpret_cast<INT*>(wParam);
    slot[0] = 10, slot[1] = 20, slot[2] = 30, slot[3] = 40;
    return 1;
  }
  return message == WM_NOTIFY ? 4321 : 0;
}

TEST_F(Explorer, MessagesAreRoutedToTheirPanes) {
  _expsettings s = Settings();
  ASSERT_NE(Create(EXPWS_MEDIA, &s), nullptr);
  _expwndstate* st = State();
  EXPPANEPROC saved[EXPPANE_SLOTS];
  std::memcpy(saved, st->handlers, sizeof saved);
  for (int pane = 1; pane <= 6; ++pane) st->handlers[pane] = RecordingPaneProc;
  g_paneCalls.clear();

  QkExplorerEx_BroadcastToPanes(st, WM_CREATE, 0, 0);
  ASSERT_EQ(g_paneCalls.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(g_paneCalls[i].message, UINT(WM_CREATE));
    EXPECT_EQ(g_paneCalls[i].wParam, WPARAM(i + 1));
    EXPECT_EQ(g_paneCalls[i].pane, nullptr);
  }
  // Timers go to the pane of their number; 7 has no handler here.
  g_paneCalls.clear();
  SendMessageW(ctl_, WM_TIMER, 4, 0);
  SendMessageW(ctl_, WM_TIMER, 7, 0);
  ASSERT_EQ(g_paneCalls.size(), 1u);
  EXPECT_EQ(g_paneCalls[0].pane, st->panes[EXPPANE_FILELIST]);
  // WM_NOTIFY: a registered source wins over idFrom; otherwise idFrom names the pane.
  g_paneCalls.clear();
  HWND source = st->panes[EXPPANE_INFOLINE];
  st->notifySources[EXPPANE_FILELIST] = source;
  NMHDR nm{source, 999, NM_CLICK};
  EXPECT_EQ(SendMessageW(ctl_, WM_NOTIFY, 999, reinterpret_cast<LPARAM>(&nm)), 4321);
  NMHDR byId{st->panes[EXPPANE_TREE], EXPPANE_TREE, NM_RCLICK};
  EXPECT_EQ(SendMessageW(ctl_, WM_NOTIFY, EXPPANE_TREE, reinterpret_cast<LPARAM>(&byId)), 4321);
  ASSERT_EQ(g_paneCalls.size(), 2u);
  EXPECT_EQ(g_paneCalls[0].pane, source);  // the handler gets hwndFrom
  EXPECT_EQ(g_paneCalls[0].code, UINT(NM_CLICK));
  EXPECT_EQ(g_paneCalls[1].pane, st->panes[EXPPANE_TREE]);
  st->notifySources[EXPPANE_FILELIST] = nullptr;
  // Notification codes of WM_COMMAND reach pane 2 only.
  g_paneCalls.clear();
  SendMessageW(ctl_, WM_COMMAND, MAKEWPARAM(EXPPANE_PATHCOMBO, 1), 0);
  SendMessageW(ctl_, WM_COMMAND, MAKEWPARAM(EXPPANE_TREE, 1), 0);
  ASSERT_EQ(g_paneCalls.size(), 1u);
  EXPECT_EQ(g_paneCalls[0].message, UINT(WM_COMMAND));
  EXPECT_EQ(g_paneCalls[0].pane, st->panes[EXPPANE_PATHCOMBO]);
  // IDOK with the file list focused is Enter in the list.
  SetFocus(st->panes[EXPPANE_FILELIST]);
  g_paneCalls.clear();  // a real list view tells of its focus first
  SendMessageW(ctl_, WM_COMMAND, IDOK, 0);
  ASSERT_EQ(g_paneCalls.size(), 1u);
  EXPECT_EQ(g_paneCalls[0].code, UINT(LVN_KEYDOWN));
  EXPECT_EQ(g_paneCalls[0].key, WORD(VK_RETURN));
  EXPECT_EQ(g_paneCalls[0].wParam, WPARAM(EXPPANE_FILELIST));
  // The background goes to the toolbar's pane after the control fills it.
  g_paneCalls.clear();
  HDC dc = GetDC(ctl_);
  EXPECT_EQ(SendMessageW(ctl_, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0), 1);
  ReleaseDC(ctl_, dc);
  ASSERT_EQ(g_paneCalls.size(), 1u);
  EXPECT_EQ(g_paneCalls[0].pane, st->panes[EXPPANE_TOOLBAR]);
  // Layout: every pane is asked; the one that answers 1 moves to its slot.
  g_paneCalls.clear();
  SendMessageW(ctl_, WM_SIZE, 0, MAKELPARAM(400, 300));
  EXPECT_EQ(g_paneCalls.size(), 6u);
  RECT rc;
  GetWindowRect(st->panes[EXPPANE_FILELIST], &rc);
  MapWindowPoints(nullptr, ctl_, reinterpret_cast<POINT*>(&rc), 2);
  EXPECT_EQ(rc.left, 10);
  EXPECT_EQ(rc.top, 20);
  EXPECT_EQ(rc.right - rc.left, 30);
  EXPECT_EQ(rc.bottom - rc.top, 40);
  std::memcpy(st->handlers, saved, sizeof saved);
}

// ---- custom colours -------------------------------------------------------------------------------
// A header stand-in of our own that answers the two questions the painter asks.
struct PaintItem {
  int width;
  int fmt;
  const char16_t* text;
};
std::vector<PaintItem> g_paintItems;
LRESULT CALLBACK PaintHeaderProcForTest(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == HDM_GETITEMCOUNT) return LRESULT(g_paintItems.size());
  if (msg == HDM_GETITEMW) {
    if (wp >= g_paintItems.size()) return 0;
    auto* item = reinterpret_cast<HDITEMW*>(lp);
    item->cxy = g_paintItems[wp].width;
    item->fmt = g_paintItems[wp].fmt;
    if (item->pszText) lstrcpynW(item->pszText, g_paintItems[wp].text, item->cchTextMax);
    return 1;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

TEST_F(Explorer, HeaderPaintsFlatColumnsToTheEdge) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = PaintHeaderProcForTest;
  wc.hInstance = inst_;
  wc.lpszClassName = u"QkExpTestHeader";
  RegisterClassW(&wc);
  COLORREF saved[4] = {QkGetSysColor(COLOR_BTNFACE), QkGetSysColor(COLOR_BTNSHADOW), QkGetSysColor(COLOR_BTNHIGHLIGHT),
                       QkGetSysColor(COLOR_WINDOW)};
  QkSetUIColor(COLOR_BTNFACE, RGB(100, 100, 100));
  QkSetUIColor(COLOR_BTNSHADOW, RGB(0, 0, 0));
  QkSetUIColor(COLOR_BTNHIGHLIGHT, RGB(255, 255, 255));
  QkSetUIColor(COLOR_WINDOW, RGB(200, 200, 200));
  // light = blend(face, highlight, 104), dark = blend(face, shadow, 128), fill = blend(face, window, 128),
  // worked out by hand.
  const DWORD light = 0xC0C0C0, dark = 0x323232;
  g_paintItems = {{60, HDF_LEFT, u""}, {0, HDF_LEFT, u""}, {140, HDF_RIGHT, u""}};
  _expwndstate st{};
  st.flags = EXPF_UICOLORS;
  HWND header = CreateWindowExW(0, u"QkExpTestHeader", u"", WS_CHILD | WS_VISIBLE, 0, 0, 200, 20, host_, nullptr,
                                inst_, nullptr);
  ASSERT_NE(header, nullptr);
  QkExpPaint_HookListHeader(&st, header);
  InvalidateRect(header, nullptr, TRUE);
  QkUi_PumpIdle();
  HBITMAP shot = QkUi_Snapshot(header);
  DWORD row[200] = {}, column[20] = {};
  ASSERT_TRUE(QkUi_ReadPixels(shot, 0, 5, 200, 1, row));
  ASSERT_TRUE(QkUi_ReadPixels(shot, 30, 0, 1, 20, column));
  DeleteObject(shot);
  EXPECT_EQ(row[58], light);   // groove of the first column
  EXPECT_EQ(row[59], dark);
  EXPECT_EQ(row[60], light);   // the next drawn column's left edge (the empty one adds nothing)
  EXPECT_EQ(row[198], light);  // the last column ends at the edge and keeps its groove
  EXPECT_EQ(row[199], dark);
  EXPECT_EQ(column[18], dark);  // bottom rows of the background
  EXPECT_EQ(column[19], light);
  EXPECT_EQ(column[0], light);
  // Without the custom-colour option the header is left alone.
  _expwndstate plain{};
  HWND other = CreateWindowExW(0, u"QkExpTestHeader", u"", WS_CHILD | WS_VISIBLE, 0, 30, 200, 20, host_, nullptr,
                               inst_, nullptr);
  QkExpPaint_HookListHeader(&plain, other);
  DWORD_PTR ref = 0;
  EXPECT_FALSE(GetWindowSubclass(other, QkExpPaint_HeaderProc, EXPPANE_FILELIST, &ref));
  EXPECT_TRUE(GetWindowSubclass(header, QkExpPaint_HeaderProc, EXPPANE_FILELIST, &ref));
  DestroyWindow(other);
  DestroyWindow(header);
  const int indices[4] = {COLOR_BTNFACE, COLOR_BTNSHADOW, COLOR_BTNHIGHLIGHT, COLOR_WINDOW};
  for (int i = 0; i < 4; ++i) QkSetUIColor(indices[i], saved[i]);
  UnregisterClassW(u"QkExpTestHeader", inst_);
}

TEST_F(Explorer, ListBorderOfOnePixelTakesTheThemeDependentColour) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = inst_;
  wc.lpszClassName = u"QkExpTestList";
  RegisterClassW(&wc);
  COLORREF saved16 = QkGetSysColor(COLOR_BTNSHADOW), saved20 = QkGetSysColor(COLOR_BTNHIGHLIGHT);
  QkSetUIColor(COLOR_BTNSHADOW, RGB(200, 0, 0));
  QkSetUIColor(COLOR_BTNHIGHLIGHT, RGB(0, 0, 200));
  _expwndstate st{};
  st.flags = EXPF_UICOLORS;
  HWND list = CreateWindowExW(0, u"QkExpTestList", u"", WS_CHILD | WS_VISIBLE | WS_BORDER, 0, 0, 100, 50, host_,
                              nullptr, inst_, nullptr);
  ASSERT_NE(list, nullptr);
  QkExpPaint_ApplyListColors(&st, list, EXPPANE_FILELIST);
  DWORD_PTR ref = 0;
  ASSERT_TRUE(GetWindowSubclass(list, QkExpPaint_ListProc, EXPPANE_FILELIST, &ref));
  EXPECT_EQ(ref, reinterpret_cast<DWORD_PTR>(&st));
  RedrawWindow(list, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
  QkUi_PumpIdle();
  HBITMAP shot = QkUi_Snapshot(list);
  DWORD left = 0, bottom = 0;
  EXPECT_TRUE(QkUi_ReadPixels(shot, 0, 25, 1, 1, &left));
  EXPECT_TRUE(QkUi_ReadPixels(shot, 50, 49, 1, 1, &bottom));
  DeleteObject(shot);
  tXPTHEME* theme = XPTheme_GetDefault();
  DWORD want = (theme && theme->active) ? 0xC80000u : 0x0000C8u;
  EXPECT_EQ(left, want);
  EXPECT_EQ(bottom, want);
  // The storage draws the rows: the list keeps its own look.
  _expwndstate drawn{};
  drawn.flags = EXPF_UICOLORS | EXPF_STORAGEDRAWS;
  HWND other = CreateWindowExW(0, u"QkExpTestList", u"", WS_CHILD | WS_BORDER, 0, 60, 100, 50, host_, nullptr, inst_,
                               nullptr);
  QkExpPaint_ApplyListColors(&drawn, other, EXPPANE_FILELIST);
  EXPECT_FALSE(GetWindowSubclass(other, QkExpPaint_ListProc, EXPPANE_FILELIST, &ref));
  DestroyWindow(other);
  DestroyWindow(list);
  QkSetUIColor(COLOR_BTNSHADOW, saved16);
  QkSetUIColor(COLOR_BTNHIGHLIGHT, saved20);
  UnregisterClassW(u"QkExpTestList", inst_);
}

// ---- Python as the independent reference ----------------------------------------------------------
std::string RunPython(const std::string& script) {
  char path[] = "/tmp/qkexpframeXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "w");
  fputs(script.c_str(), f);
  fclose(f);
  std::string out;
  if (FILE* p = popen((std::string("/usr/bin/python3 ") + path).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unlink(path);
  return out;
}

std::vector<BYTE> FromHex(const std::string& hex) {
  std::vector<BYTE> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == '\n') break;
    out.push_back(BYTE(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

BOOL KeepEverything(tQKLIST*, void*, BYTE, LPCWSTR) { return TRUE; }

TEST_F(Explorer, SettingsComeBackAsPythonPackedThemSaveQueueModeAndTheCallback) {
  tQKLIST* patterns = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&patterns, sizeof(void*), 4, 4, QKLIST_HEAPITEMS), S_OK);  // the control owns it
  char script[2048];
  std::snprintf(script, sizeof script, R"PY(
import struct, sys
storage, callback, patterns = %llu, %llu, %llu
cols = b''.join(struct.pack('<24Hi', *[(s * 24 + c) * 3 + 7 for c in range(24)], (-1) ** s * (s + 2)) for s in range(8))
path = 'Root\\A\\Sub'.encode('utf-16-le').ljust(1040, b'\0')
rec = struct.pack('<6I', 0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x200 | 0x400, 3, 150, 80, 700, 1200)
rec += cols + struct.pack('<8ii4I', *([0] * 13)) + bytes(16) + path + bytes(4)
rec += struct.pack('<4Q', storage, 0, callback, patterns) + bytes(8)
assert len(rec) == 1592
sys.stdout.write(rec.hex())
)PY",
                (unsigned long long)reinterpret_cast<ULONG_PTR>(static_cast<IExpStorage*>(&storage_)),
                (unsigned long long)reinterpret_cast<ULONG_PTR>(&KeepEverything),
                (unsigned long long)reinterpret_cast<ULONG_PTR>(patterns));
  std::vector<BYTE> packed = FromHex(RunPython(script));
  ASSERT_EQ(packed.size(), sizeof(_expsettings)) << "python3 packed the record";
  _expsettings in;
  std::memcpy(&in, packed.data(), sizeof in);
  ASSERT_EQ(in.filterProc, &KeepEverything);
  ASSERT_NE(Create(EXPWS_SYNCNAV, &in), nullptr);
  ASSERT_TRUE(WaitEnabled());
  EXPECT_EQ(State()->filterProc, &KeepEverything);
  EXPECT_TRUE(State()->flags & EXPF_QUEUE);

  _expsettings out;
  std::memset(&out, 0xCC, sizeof out);
  SendMessageW(ctl_, EXPM_GETSETTINGS, 0, reinterpret_cast<LPARAM>(&out));
  std::vector<BYTE> expected = packed;
  _expsettings want;
  std::memcpy(&want, expected.data(), sizeof want);
  want.flags &= ~EXPSET_QUEUE;
  want.filterProc = nullptr;
  EXPECT_EQ(std::memcmp(&out, &want, sizeof out), 0);
  for (size_t i = 0; i < sizeof out; ++i)
    if (reinterpret_cast<BYTE*>(&out)[i] != reinterpret_cast<BYTE*>(&want)[i]) {
      ADD_FAILURE() << "first difference at byte " << i;
      break;
    }

  // Applied again, the reported record keeps everything but the queue mode and the callback.
  SendMessageW(ctl_, EXPM_SETSETTINGS, 0, reinterpret_cast<LPARAM>(&out));
  ASSERT_TRUE(WaitEnabled());
  EXPECT_FALSE(State()->flags & EXPF_QUEUE);
  EXPECT_EQ(State()->filterProc, nullptr);
  EXPECT_EQ(State()->filterPatterns, patterns);
  EXPECT_EQ(storage_.refs.load(), 1);
  EXPECT_EQ(SelectedPath(), u"Root\\A\\Sub");

  // A record without storage keeps the storage, but the panes are made again and the walk goes
  // to the record's path; the root level is not doubled.
  _expsettings bare = out;
  bare.storage = nullptr;
  lstrcpynW(bare.path, u"Root\\B", EXPPATHLEN);
  SendMessageW(ctl_, EXPM_SETSETTINGS, 0, reinterpret_cast<LPARAM>(&bare));
  ASSERT_TRUE(WaitEnabled());
  EXPECT_EQ(State()->storage, &storage_);
  EXPECT_EQ(storage_.refs.load(), 1);
  EXPECT_EQ(SelectedPath(), u"Root\\B");
  HWND tree = State()->panes[EXPPANE_TREE];
  auto root = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(root)), 0);
}

// The control over the kernel's own file-system storage, as a host makes it: the path combo lists
// the storage's roots (the Desktop row, which the storage puts first), and the start path's folder
// shows its files in the file list.
TEST_F(Explorer, OverTheFileSystemStorageListsAFolder) {
  char tmpl[] = "/tmp/qkexpfsctlXXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string root = tmpl;
  mkdir((root + "/Desk").c_str(), 0700);
  mkdir((root + "/Desk/Takes").c_str(), 0700);
  for (const char* f : {"/Desk/Takes/one.wav", "/Desk/Takes/two.wav", "/Desk/notes.txt"})
    if (FILE* out = fopen((root + f).c_str(), "w")) fclose(out);
  setenv("XDG_DESKTOP_DIR", (root + "/Desk").c_str(), 1);
  IExpStorage* fs = GetCExpStorageFS(nullptr, 0, nullptr);
  ASSERT_NE(fs, nullptr);
  fs->AddRef();
  _expsettings s = Settings(u"Desk\\Takes");
  s.storage = fs;
  s.flags |= EXPSET_DETAILS;
  ASSERT_NE(Create(0, &s), nullptr);
  ASSERT_TRUE(WaitEnabled());
  EXPECT_EQ(SelectedPath(), u"Desk\\Takes");
  HWND combo = State()->panes[EXPPANE_PATHCOMBO];
  ASSERT_NE(combo, nullptr);
  WCHAR first[MAX_PATH] = {};
  COMBOBOXEXITEMW item{};
  item.mask = CBEIF_TEXT;
  item.pszText = first;
  item.cchTextMax = MAX_PATH;
  ASSERT_TRUE(SendMessageW(combo, CBEM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  EXPECT_EQ(std::u16string(first), u"Desk");
  HWND list = State()->panes[EXPPANE_FILELIST];
  std::vector<std::u16string> names;
  for (LRESULT i = 0, n = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0); i < n; ++i) {
    WCHAR text[MAX_PATH] = {};
    LVITEMW lv{};
    lv.iSubItem = 0;
    lv.pszText = text;
    lv.cchTextMax = MAX_PATH;
    SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(i), reinterpret_cast<LPARAM>(&lv));
    names.push_back(text);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"one.wav", u"two.wav"}));
  DestroyWindow(ctl_);
  ctl_ = nullptr;
  EXPECT_EQ(fs->Release(), 0u);
  unsetenv("XDG_DESKTOP_DIR");
  std::filesystem::remove_all(root);
}

TEST(ExplorerPaint, BlendMatchesPythonArithmetic) {
  // Channels chosen to reach both clamps' neighbourhoods, equal inputs and the weight ends.
  std::vector<std::array<unsigned, 3>> cases;
  unsigned seed = 12345;
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFFFFu; };
  for (int i = 0; i < 300; ++i) cases.push_back({rnd(), rnd(), rnd() % 256});
  for (unsigned w : {0u, 1u, 64u, 104u, 128u, 254u, 255u}) {
    cases.push_back({0xFFFFFFu, 0x000000u, w});
    cases.push_back({0x000000u, 0xFFFFFFu, w});
    cases.push_back({0x80FF01u, 0x80FF01u, w});
  }
  std::string script = "import sys\ncases = [";
  for (auto& c : cases) script += "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "),";
  script += R"PY(]
def blend(a, b, w):
    out = 0
    for s in (0, 8, 16):
        ca, cb = (a >> s) & 255, (b >> s) & 255
        d = (ca - cb) * w + 128
        v = cb + ((d + (d >> 8)) >> 8)
        out |= min(255, max(0, v)) << s
    return out
sys.stdout.write(' '.join(str(blend(*c)) for c in cases))
)PY";
  std::string out = RunPython(script);
  std::vector<unsigned> want;
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find(' ', pos);
    want.push_back(unsigned(std::stoul(out.substr(pos, end - pos))));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  ASSERT_EQ(want.size(), cases.size()) << "python3 answered";
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(QkExpPaint_BlendColor(cases[i][0], cases[i][1], int(cases[i][2])), want[i])
        << cases[i][0] << " " << cases[i][1] << " " << cases[i][2];
  EXPECT_EQ(QkExpPaint_BlendColor(0x123456, 0xABCDEF, 255), 0x123456u);
  EXPECT_EQ(QkExpPaint_BlendColor(0x123456, 0xABCDEF, 0), 0xABCDEFu);
}

}  // namespace
