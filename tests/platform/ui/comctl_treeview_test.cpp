// The tree view: insertion order, expansion and its notifications, callbacks, selection by mouse,
// keyboard and message, label editing, hit testing, scrolling and drags.
#include <algorithm>
#include <cwctype>

#include "window_fixture.h"

namespace {

// One notification from the tree, as far as the tests look at it.
struct TvNote {
  UINT code;
  // Depends on the code: the TVC_ cause of a selection change, the TVE_ flags of an expansion, or
  // the virtual key of TVN_KEYDOWN. Otherwise 0.
  UINT action;
  // From itemOld: the caret being left, or the item being deleted. Null for expansions.
  HTREEITEM oldItem;
  // From itemNew, or the item asked about or edited when the notification carries an
  // NMTVDISPINFOW.
  HTREEITEM newItem;
  UINT mask;  // TVN_GETDISPINFOW: what was asked
  // Lets the tests compare whole sequences with EXPECT_EQ. Every field counts, so an expected note
  // must have 0 or null wherever the handler copies nothing.
  bool operator==(const TvNote&) const = default;
};

// Fixture that puts a tree in a parent window and records what the tree tells that parent. The
// handler turns each WM_NOTIFY into a TvNote and then lets the test's answer function choose the
// reply. A test acts through messages or simulated input, then compares notes, usually filtered by
// Of, with the order it expects.
class TreeViewTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_TREEVIEW_CLASSES};
    ASSERT_TRUE(InitCommonControlsEx(&icc));
    // Time moves under the test's control, so the label edit that waits for the double-click time
    // can be reached with QkUi_Advance instead of sleeping.
    ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
    handler = [this](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
      // Counted here, but the next line still returns nullopt for it, as for every message other
      // than WM_NOTIFY.
      if (m == WM_CONTEXTMENU) ++contextMenus;
      if (m != WM_NOTIFY) return std::nullopt;
      auto* hdr = reinterpret_cast<NMHDR*>(lp);
      // Starts with everything but the code cleared, so notifications without a case below compare
      // equal to a note with zeros and nulls.
      TvNote n = {hdr->code, 0, nullptr, nullptr, 0};
      switch (hdr->code) {
        case TVN_SELCHANGINGW:
        case TVN_SELCHANGEDW:
        case TVN_ITEMEXPANDINGW:
        case TVN_ITEMEXPANDEDW:
        case TVN_DELETEITEMW:
        case TVN_BEGINDRAGW:
        // All the codes above carry an NMTREEVIEWW, so one cast serves them. A new code may join
        // this group only if it uses the same structure.
        case TVN_BEGINRDRAGW: {
          auto* nm = reinterpret_cast<NMTREEVIEWW*>(lp);
          n.action = nm->action;
          n.oldItem = nm->itemOld.hItem;
          n.newItem = nm->itemNew.hItem;
          // Copied for the two drag codes alone, so selection and expansion notes leave the last
          // drag point as it was.
          if (hdr->code == TVN_BEGINDRAGW || hdr->code == TVN_BEGINRDRAGW) dragPoint = nm->ptDrag;
          break;
        }
        case TVN_GETDISPINFOW:
        case TVN_BEGINLABELEDITW:
        case TVN_ENDLABELEDITW: {
          auto* di = reinterpret_cast<NMTVDISPINFOW*>(lp);
          n.newItem = di->item.hItem;
          n.mask = di->item.mask;
          // The text is copied because the pointer belongs to the notification. A null pointer
          // means the edit was cancelled, and "<null>" keeps that apart from an edit that ended
          // with empty text.
          if (hdr->code == TVN_ENDLABELEDITW) endText = di->item.pszText ? std::u16string(di->item.pszText) : u"<null>";
          break;
        }
        case TVN_KEYDOWN: n.action = reinterpret_cast<NMTVKEYDOWN*>(lp)->wVKey; break;
        default: break;
      }
      // Custom draw comes with painting, at moments the tests do not choose, and would upset the
      // exact sequences they compare. It still reaches answer.
      if (hdr->code != NM_CUSTOMDRAW) notes.push_back(n);
      // The note is stored before the reply is worked out, so when answer itself changes the tree,
      // the nested notifications follow the one that caused them.
      if (answer) return answer(hdr);
      return 0;
    };
  }
  // answer goes first: the tests' lambdas capture their locals by reference, and those are gone by
  // now, so a notification sent during teardown must not reach them. The clock then returns to
  // real time for whatever runs next.
  void TearDown() override {
    answer = nullptr;
    QkPlat_SetClockMode("real");
    WindowTest::TearDown();
  }

  // The tree is a child at (10, 10) of a popup 40 pixels larger each way, so there is room around
  // it. Item rectangles and click points in the tests are in the tree's own client coordinates. A
  // second call replaces parent_.
  HWND MakeTree(DWORD style, int w = 200, int h = 200) {
    parent_ = Make(WS_POPUP | WS_VISIBLE, 40, 40, w + 40, h + 40);
    return Make(WS_CHILD | WS_VISIBLE | style, 10, 10, w, h, parent_, 0, u"", 3, WC_TREEVIEWW);
  }

  // Returns the new item, or null when the tree refuses the parent or the "after" item. The
  // defaults append the item with parameter 0.
  static HTREEITEM Add(HWND tv, HTREEITEM parent, LPCWSTR text, HTREEITEM after = TVI_LAST, LPARAM param = 0) {
    TVINSERTSTRUCTW is = {};
    is.hParent = parent;
    is.hInsertAfter = after;
    // Only the fields flagged here are read by the tree, so child count and images keep their
    // defaults.
    is.item.mask = TVIF_TEXT | TVIF_PARAM;
    is.item.pszText = const_cast<LPWSTR>(text);
    is.item.lParam = param;
    return reinterpret_cast<HTREEITEM>(SendMessageW(tv, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&is)));
  }
  // One wrapper for all the TVGN_ relations. Codes that start from no item, such as TVGN_ROOT and
  // TVGN_CARET, leave item null.
  static HTREEITEM Next(HWND tv, UINT code, HTREEITEM item = nullptr) {
    return reinterpret_cast<HTREEITEM>(SendMessageW(tv, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
  }
  // Gives "<fail>" when the tree rejects the handle, which is how the tests recognise a deleted
  // item. Labels are cut to the 64-unit buffer, terminator included.
  static std::u16string Label(HWND tv, HTREEITEM item) {
    WCHAR buf[64] = {};
    TVITEMW it = {};
    it.mask = TVIF_TEXT;
    it.hItem = item;
    it.pszText = buf;
    it.cchTextMax = 64;
    if (!SendMessageW(tv, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it))) return u"<fail>";
    return buf;
  }
  // The mask lets the low 16 state bits through, and callers pick out the TVIS_ bits they care
  // about.
  static UINT State(HWND tv, HTREEITEM item) {
    return UINT(SendMessageW(tv, TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(item), 0xFFFF));
  }
  // The labels of an item's children (TVI_ROOT: the roots), in order.
  static std::vector<std::u16string> Kids(HWND tv, HTREEITEM parent) {
    std::vector<std::u16string> out;
    // First child, then sibling by sibling until the tree returns null. An item without children
    // gives an empty vector.
    for (HTREEITEM c = Next(tv, TVGN_CHILD, parent); c; c = Next(tv, TVGN_NEXT, c)) out.push_back(Label(tv, c));
    return out;
  }
  // TVM_GETITEMRECT takes the item handle in the first bytes of the very RECT it fills. When it
  // fails, as for an item under a collapsed parent, the RECT holds no usable position, so a caller
  // that expects failure must look at ok.
  static RECT ItemRect(HWND tv, HTREEITEM item, BOOL textOnly, BOOL* ok = nullptr) {
    RECT rc = {};
    *reinterpret_cast<HTREEITEM*>(&rc) = item;
    const BOOL r = BOOL(SendMessageW(tv, TVM_GETITEMRECT, textOnly, reinterpret_cast<LPARAM>(&rc)));
    if (ok) *ok = r;
    return rc;
  }
  // Keeps the notes with the given codes in the order they arrived, so unrelated notifications do
  // not disturb a comparison.
  std::vector<TvNote> Of(std::initializer_list<UINT> codes) const {
    std::vector<TvNote> out;
    for (const TvNote& n : notes)
      if (std::find(codes.begin(), codes.end(), n.code) != codes.end()) out.push_back(n);
    return out;
  }
  // Sends the key down and up, then pumps the queue, so the effects can be checked as soon as it
  // returns. The keys go to the focus window, so tests call SetFocus first.
  void Press(UINT vk) {
    QkUi_Key(vk, TRUE);
    QkUi_Key(vk, FALSE);
    QkUi_PumpIdle();
  }

  // Kept so that a test can move the focus out of the tree.
  HWND parent_ = nullptr;
  // Grows for the whole test. Clear it just before the action whose notifications are to be
  // compared.
  std::vector<TvNote> notes;
  // Decides the reply to each notification, custom draw included. When empty, the reply is 0,
  // which lets the tree go ahead.
  std::function<std::optional<LRESULT>(NMHDR*)> answer;
  std::u16string endText;
  // Where the last drag began. (-1, -1) until a drag notification has arrived.
  POINT dragPoint = {-1, -1};
  int contextMenus = 0;
};

// Width of a label in DEFAULT_GUI_FONT, measured on a memory DC. The layout test adds its paddings
// to this, so expected widths follow the installed font instead of being fixed numbers. It holds
// as long as the tree draws with that font.
int TvTextWidth(LPCWSTR s) {
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SIZE sz = {};
  GetTextExtentPoint32W(dc, s, lstrlenW(s), &sz);
  // The font is a stock object and needs no deleting; only the DC is released.
  DeleteDC(dc);
  return sz.cx;
}

TEST_F(TreeViewTest, InsertsWhereAskedAndSortsLikeACaseBlindStableSort) {
  HWND tv = MakeTree(TVS_HASBUTTONS | TVS_HASLINES);
  ASSERT_NE(tv, nullptr);
  // The roots are added out of order on purpose: b d, then a b d, then a b c d, then a b c d e.
  HTREEITEM b = Add(tv, TVI_ROOT, u"b");
  HTREEITEM d = Add(tv, TVI_ROOT, u"d");
  Add(tv, TVI_ROOT, u"a", TVI_FIRST);
  Add(tv, nullptr, u"c", b);  // null parent: a root; after b
  Add(tv, TVI_ROOT, u"e", TVI_LAST);
  EXPECT_EQ(Kids(tv, TVI_ROOT), (std::vector<std::u16string>{u"a", u"b", u"c", u"d", u"e"}));
  EXPECT_EQ(Next(tv, TVGN_ROOT), Next(tv, TVGN_CHILD, TVI_ROOT));
  // c lies between b and d, so going back from d and forward from b must both reach it.
  EXPECT_EQ(Next(tv, TVGN_PREVIOUS, d), Next(tv, TVGN_NEXT, b));
  // An "after" item that is not a child of the parent, or a stale one, inserts nothing.
  HTREEITEM kid = Add(tv, b, u"kid");
  EXPECT_EQ(Add(tv, d, u"x", kid), nullptr);
  EXPECT_EQ(Add(tv, reinterpret_cast<HTREEITEM>(uintptr_t(0x7777777)), u"x"), nullptr);
  EXPECT_EQ(Next(tv, TVGN_PARENT, kid), b);
  // The parent of a root is null, not TVI_ROOT.
  EXPECT_EQ(Next(tv, TVGN_PARENT, b), nullptr);
  // Five roots and one child; the two refused inserts must not be counted.
  EXPECT_EQ(SendMessageW(tv, TVM_GETCOUNT, 0, 0), 6);

  // TVI_SORT puts each new item after the equal ones, ignoring case: the order of a stable sort.
  const std::vector<std::u16string> names = {u"mix",  u"Bass", u"alpha", u"Mix", u"drums", u"ALPHA", u"bass2",
                                             u"b",    u"Zed",  u"a1",    u"a10", u"A2",    u"mIx",   u"keys",
                                             u"Keys", u"c",    u"0take", u"9",   u"bass",  u"Alpha"};
  HTREEITEM folder = Add(tv, d, u"sorted");
  for (const auto& n : names) ASSERT_NE(Add(tv, folder, n.c_str(), TVI_SORT), nullptr);
  std::vector<std::u16string> model = names;
  // Lowers each unit separately, which is enough for the plain ASCII names used here.
  auto fold = [](std::u16string s) {
    for (auto& ch : s) ch = char16_t(std::towlower(wint_t(ch)));
    return s;
  };
  // Equal names keep their insertion order: alpha, ALPHA, Alpha. Digits compare as characters, so
  // a1, a10, A2 is the expected order, not a numeric one.
  std::stable_sort(model.begin(), model.end(), [&](const auto& x, const auto& y) { return fold(x) < fold(y); });
  EXPECT_EQ(Kids(tv, folder), model);

  // TVM_SORTCHILDRENCB orders by the callback on the parameters, recursively when asked.
  HTREEITEM nums = Add(tv, TVI_ROOT, u"nums");
  // The parameters are chosen so that number order (one, two, three) differs from label order
  // (one, three, two), which shows which key a sort used.
  HTREEITEM n3 = Add(tv, nums, u"three", TVI_LAST, 3);
  Add(tv, nums, u"one", TVI_LAST, 1);
  Add(tv, nums, u"two", TVI_LAST, 2);
  Add(tv, n3, u"z", TVI_LAST, 9);
  Add(tv, n3, u"y", TVI_LAST, 8);
  // The third callback argument is the last member of the structure, here 1 for ascending. For
  // parameters 3 and 1 the result is 1 * (3 - 1) = 2, so "three" goes after "one". The lambda
  // captures nothing, as it must to convert to a plain function pointer.
  TVSORTCB cb = {nums, [](LPARAM a, LPARAM b2, LPARAM dir) { return int(dir * (a - b2)); }, 1};
  ASSERT_TRUE(SendMessageW(tv, TVM_SORTCHILDRENCB, TRUE, reinterpret_cast<LPARAM>(&cb)));
  EXPECT_EQ(Kids(tv, nums), (std::vector<std::u16string>{u"one", u"two", u"three"}));
  // "z" has 9 and "y" has 8, so this level changes order only if the sort went below the direct
  // children of nums.
  EXPECT_EQ(Kids(tv, n3), (std::vector<std::u16string>{u"y", u"z"}));
  // TVM_SORTCHILDREN: by label, this level only.
  ASSERT_TRUE(SendMessageW(tv, TVM_SORTCHILDREN, FALSE, reinterpret_cast<LPARAM>(nums)));
  EXPECT_EQ(Kids(tv, nums), (std::vector<std::u16string>{u"one", u"three", u"two"}));
  EXPECT_EQ(Kids(tv, n3), (std::vector<std::u16string>{u"y", u"z"}));
}

TEST_F(TreeViewTest, DeletingTellsChildrenFirstMovesTheCaretAndRefusesStaleHandles) {
  HWND tv = MakeTree(TVS_HASBUTTONS);
  HTREEITEM a = Add(tv, TVI_ROOT, u"a", TVI_LAST, 1);
  HTREEITEM a1 = Add(tv, a, u"a1", TVI_LAST, 11);
  HTREEITEM a2 = Add(tv, a, u"a2", TVI_LAST, 12);
  HTREEITEM b = Add(tv, TVI_ROOT, u"b", TVI_LAST, 2);
  // The caret is put inside the subtree that is about to go, so the deletion has to move it.
  ASSERT_TRUE(SendMessageW(tv, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(a1)));
  notes.clear();
  ASSERT_TRUE(SendMessageW(tv, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(a)));
  // The caret leaves the subtree first (to the next sibling of the deleted item), then every item
  // of the subtree goes, children before their parent.
  const std::vector<TvNote> want = {{TVN_SELCHANGINGW, TVC_UNKNOWN, a1, b, 0},
                                    {TVN_SELCHANGEDW, TVC_UNKNOWN, a1, b, 0},
                                    {TVN_DELETEITEMW, 0, a1, nullptr, 0},
                                    {TVN_DELETEITEMW, 0, a2, nullptr, 0},
                                    {TVN_DELETEITEMW, 0, a, nullptr, 0}};
  EXPECT_EQ(notes, want);
  EXPECT_EQ(Next(tv, TVGN_CARET), b);
  EXPECT_EQ(Label(tv, a1), u"<fail>");
  EXPECT_FALSE(SendMessageW(tv, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(a)));
  EXPECT_FALSE(SendMessageW(tv, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(a)));
  // a2 was removed only through its parent, yet its handle must be just as dead as the one named
  // in the message.
  EXPECT_FALSE(SendMessageW(tv, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(a2)));
  EXPECT_EQ(SendMessageW(tv, TVM_GETCOUNT, 0, 0), 1);
  // TVI_ROOT deletes everything.
  notes.clear();
  ASSERT_TRUE(SendMessageW(tv, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT)));
  EXPECT_EQ(SendMessageW(tv, TVM_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(Next(tv, TVGN_CARET), nullptr);
  // b was the last item left, so exactly one deletion is told.
  ASSERT_EQ(Of({TVN_DELETEITEMW}).size(), 1u);
  // Destroying the window tells the owner of the items still there.
  Add(tv, TVI_ROOT, u"x", TVI_LAST, 7);
  notes.clear();
  DestroyWindow(tv);
  EXPECT_EQ(Of({TVN_DELETEITEMW}).size(), 1u);
}

TEST_F(TreeViewTest, ExpansionNotifiesTheUserAlwaysAndMessagesUntilTheFirstExpansion) {
  HWND tv = MakeTree(TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT);
  HTREEITEM a = Add(tv, TVI_ROOT, u"a");
  HTREEITEM a1 = Add(tv, a, u"a1");
  Add(tv, a1, u"a11");
  HTREEITEM leaf = Add(tv, TVI_ROOT, u"leaf");
  SetFocus(tv);
  SendMessageW(tv, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(a));
  RECT row = ItemRect(tv, a, FALSE);
  const int indent = int(SendMessageW(tv, TVM_GETINDENT, 0, 0));
  // Half an indent from the left edge is the middle of a root's button, because TVS_LINESATROOT
  // gives the roots a button column of their own.
  const POINT button = {indent / 2, (row.top + row.bottom) / 2};

  // One action on item a, the expansion and deletion notes it must cause, and whether a is open
  // afterwards.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<TvNote> want;
    bool expanded;
  };
  // Expansion notes name the item in itemNew and leave itemOld null.
  const TvNote expanding = {TVN_ITEMEXPANDINGW, TVE_EXPAND, nullptr, a, 0};
  const TvNote expanded = {TVN_ITEMEXPANDEDW, TVE_EXPAND, nullptr, a, 0};
  const TvNote collapsing = {TVN_ITEMEXPANDINGW, TVE_COLLAPSE, nullptr, a, 0};
  const TvNote collapsed = {TVN_ITEMEXPANDEDW, TVE_COLLAPSE, nullptr, a, 0};
  // The steps build on each other: each starts from the state the one before left, so they cannot
  // be reordered alone. Once a has been opened the first time, messages change it silently while
  // clicks and keys still notify. The handles in the last entry are read while this table is
  // built, before the reset deletes a1 and its child.
  const Step steps[] = {
      {"first message expansion", [&] { SendMessageW(tv, TVM_EXPAND, TVE_EXPAND, LPARAM(a)); }, {expanding, expanded}, true},
      {"expanding again", [&] { SendMessageW(tv, TVM_EXPAND, TVE_EXPAND, LPARAM(a)); }, {}, true},
      {"message collapse after once", [&] { SendMessageW(tv, TVM_EXPAND, TVE_COLLAPSE, LPARAM(a)); }, {}, false},
      {"message toggle", [&] { SendMessageW(tv, TVM_EXPAND, TVE_TOGGLE, LPARAM(a)); }, {}, true},
      {"button click", [&] { QkUi_Click(tv, button.x, button.y, VK_LBUTTON); }, {collapsing, collapsed}, false},
      {"key right", [&] { Press(VK_RIGHT); }, {expanding, expanded}, true},
      {"key minus", [&] { Press(VK_SUBTRACT); }, {collapsing, collapsed}, false},
      {"key plus", [&] { Press(VK_ADD); }, {expanding, expanded}, true},
      {"key left", [&] { Press(VK_LEFT); }, {collapsing, collapsed}, false},
      {"collapse reset", [&] { SendMessageW(tv, TVM_EXPAND, TVE_COLLAPSE | TVE_COLLAPSERESET, LPARAM(a)); },
       {{TVN_ITEMEXPANDINGW, TVE_COLLAPSE | TVE_COLLAPSERESET, nullptr, a, 0},
        {TVN_DELETEITEMW, 0, Next(tv, TVGN_CHILD, a1), nullptr, 0},
        {TVN_DELETEITEMW, 0, a1, nullptr, 0},
        {TVN_ITEMEXPANDEDW, TVE_COLLAPSE | TVE_COLLAPSERESET, nullptr, a, 0}},
       false},
  };
  for (const Step& s : steps) {
    notes.clear();
    s.act();
    // Filtering leaves out the key and click notifications that the input steps also cause.
    EXPECT_EQ(Of({TVN_ITEMEXPANDINGW, TVN_ITEMEXPANDEDW, TVN_DELETEITEMW}), s.want) << s.what;
    EXPECT_EQ((State(tv, a) & TVIS_EXPANDED) != 0, s.expanded) << s.what;
  }
  // The reset removed the children and also the mark of an earlier expansion.
  EXPECT_EQ(State(tv, a) & TVIS_EXPANDEDONCE, 0u);
  EXPECT_EQ(Next(tv, TVGN_CHILD, a), nullptr);
  // An item without children does not expand.
  EXPECT_FALSE(SendMessageW(tv, TVM_EXPAND, TVE_EXPAND, LPARAM(leaf)));

  // The parent may refuse: the item stays as it is and no ITEMEXPANDED follows.
  HTREEITEM b = Add(tv, TVI_ROOT, u"b");
  Add(tv, b, u"b1");
  // A non-zero reply to TVN_ITEMEXPANDINGW refuses the change.
  answer = [](NMHDR* h) -> std::optional<LRESULT> { return h->code == TVN_ITEMEXPANDINGW ? 1 : 0; };
  notes.clear();
  EXPECT_FALSE(SendMessageW(tv, TVM_EXPAND, TVE_EXPAND, LPARAM(b)));
  // The refused attempt must not count as the first expansion either, so both bits stay clear.
  EXPECT_EQ(State(tv, b) & (TVIS_EXPANDED | TVIS_EXPANDEDONCE), 0u);
  EXPECT_EQ(Of({TVN_ITEMEXPANDINGW, TVN_ITEMEXPANDEDW}).size(), 1u);
  // A double click on the label toggles after NM_DBLCLK (unless that is answered non-zero).
  answer = nullptr;
  const RECT lb = ItemRect(tv, b, TRUE);
  notes.clear();
  // Sent straight to the tree, so this one message is the whole double click and notes begins with
  // what it causes.
  SendMessageW(tv, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(lb.left + 2, lb.top + 2));
  EXPECT_TRUE(State(tv, b) & TVIS_EXPANDED);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0].code, UINT(NM_DBLCLK));
  answer = [](NMHDR* h) -> std::optional<LRESULT> { return h->code == NM_DBLCLK ? 1 : 0; };
  SendMessageW(tv, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(lb.left + 2, lb.top + 2));
  // b was already open, so a toggle here would have closed it. Staying open shows that the
  // non-zero reply stopped it.
  EXPECT_TRUE(State(tv, b) & TVIS_EXPANDED);
}

TEST_F(TreeViewTest, CallbacksAreAskedAndDiSetItemAnswersAreKept) {
  HWND tv = MakeTree(TVS_HASBUTTONS | TVS_LINESATROOT);
  HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR32, 4, 0);
  // Four images make the index 3 given by the callback a valid one.
  ImageList_SetImageCount(images, 4);
  SendMessageW(tv, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(images));
  TVINSERTSTRUCTW is = {};
  is.hParent = TVI_ROOT;
  is.hInsertAfter = TVI_LAST;
  is.item.mask = TVIF_TEXT | TVIF_CHILDREN | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
  is.item.pszText = LPSTR_TEXTCALLBACKW;
  is.item.cChildren = I_CHILDRENCALLBACK;
  is.item.iImage = I_IMAGECALLBACK;
  // A plain index among callback values: the tree must return it without asking.
  is.item.iSelectedImage = 1;
  is.item.lParam = 42;
  HTREEITEM folder = reinterpret_cast<HTREEITEM>(SendMessageW(tv, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&is)));
  ASSERT_NE(folder, nullptr);
  int childAsks = 0, textAsks = 0;
  // Plays the owner of a folder whose contents are not known yet: it supplies label, child count
  // and image on request and creates the child only on expansion.
  answer = [&](NMHDR* h) -> std::optional<LRESULT> {
    if (h->code == TVN_GETDISPINFOW) {
      auto* di = reinterpret_cast<NMTVDISPINFOW*>(h);
      EXPECT_EQ(di->item.lParam, 42);
      // TVIF_DI_SETITEM tells the tree to store the answer, so the child count should be asked for
      // once. Text and image go back without the flag.
      if (di->item.mask & TVIF_CHILDREN) ++childAsks, di->item.cChildren = 1, di->item.mask |= TVIF_DI_SETITEM;
      if (di->item.mask & TVIF_TEXT) ++textAsks, lstrcpynW(di->item.pszText, u"Asked", di->item.cchTextMax);
      if (di->item.mask & TVIF_IMAGE) di->item.iImage = 3;
    }
    if (h->code == TVN_ITEMEXPANDINGW) {  // the children come when the folder opens
      // Inserts into the tree while it is still waiting for this reply, so the tree must look at
      // the item's children after the notification, not before.
      Add(tv, reinterpret_cast<NMTREEVIEWW*>(h)->itemNew.hItem, u"inside");
    }
    return 0;
  };
  EXPECT_EQ(Label(tv, folder), u"Asked");
  TVITEMW it = {};
  it.mask = TVIF_CHILDREN | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
  it.hItem = folder;
  ASSERT_TRUE(SendMessageW(tv, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it)));
  EXPECT_EQ(it.cChildren, 1);
  EXPECT_EQ(it.iImage, 3);
  EXPECT_EQ(it.iSelectedImage, 1);
  // Painting and hit testing need the child count again: it was kept, so nobody asks.
  UpdateWindow(tv);
  QkUi_PumpIdle();
  RECT row = ItemRect(tv, folder, FALSE);
  // x = 4 is within the button column of a root.
  TVHITTESTINFO hi = {{4, row.top + 2}, 0, nullptr};
  SendMessageW(tv, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hi));
  // The folder has no child items yet; the stored count of 1 alone gives it a button.
  EXPECT_EQ(hi.flags, TVHT_ONITEMBUTTON);
  EXPECT_EQ(childAsks, 1);
  EXPECT_GE(textAsks, 2);  // text answers without DI_SETITEM are asked each time
  // The button opens it: the parent inserts the children while it is asked.
  QkUi_Click(tv, 4, row.top + 2, VK_LBUTTON);
  EXPECT_TRUE(State(tv, folder) & TVIS_EXPANDED);
  EXPECT_EQ(Kids(tv, folder), (std::vector<std::u16string>{u"inside"}));
  // Still one request in total, even after the click opened the folder.
  EXPECT_EQ(childAsks, 1);
  answer = nullptr;
  // The window goes before the image list it uses. The tree does not own a list set with
  // TVSIL_NORMAL, so the test destroys it.
  DestroyWindow(tv);
  ImageList_Destroy(images);
}

TEST_F(TreeViewTest, SelectionChangesCarryTheirCauseAndMayBeRefused) {
  HWND tv = MakeTree(TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT);
  HTREEITEM a = Add(tv, TVI_ROOT, u"alpha");
  HTREEITEM b = Add(tv, TVI_ROOT, u"beta");
  HTREEITEM c = Add(tv, TVI_ROOT, u"gamma");
  SetFocus(tv);
  notes.clear();
  // There is no caret yet, so the first change reports a null old item, and a message gives
  // TVC_UNKNOWN as the cause.
  ASSERT_TRUE(SendMessageW(tv, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(a)));
  // A click on a label: NM_CLICK first (the caret not moved yet), then the change by mouse.
  const RECT lb = ItemRect(tv, b, TRUE);
  QkUi_Click(tv, lb.left + 3, lb.top + 3, VK_LBUTTON);
  Press(VK_DOWN);
  Press(VK_HOME);
  // One unbroken sequence for four moves: nothing to a by message, a to b by click, b to c by
  // Down, c to a by Home. Each move's old item is the new item of the move before.
  const std::vector<TvNote> want = {
      {TVN_SELCHANGINGW, TVC_UNKNOWN, nullptr, a, 0}, {TVN_SELCHANGEDW, TVC_UNKNOWN, nullptr, a, 0},
      {UINT(NM_CLICK), 0, nullptr, nullptr, 0},        {TVN_SELCHANGINGW, TVC_BYMOUSE, a, b, 0},
      {TVN_SELCHANGEDW, TVC_BYMOUSE, a, b, 0},         {TVN_KEYDOWN, VK_DOWN, nullptr, nullptr, 0},
      {TVN_SELCHANGINGW, TVC_BYKEYBOARD, b, c, 0},     {TVN_SELCHANGEDW, TVC_BYKEYBOARD, b, c, 0},
      {TVN_KEYDOWN, VK_HOME, nullptr, nullptr, 0},     {TVN_SELCHANGINGW, TVC_BYKEYBOARD, c, a, 0},
      {TVN_SELCHANGEDW, TVC_BYKEYBOARD, c, a, 0}};
  EXPECT_EQ(Of({TVN_SELCHANGINGW, TVN_SELCHANGEDW, UINT(NM_CLICK), TVN_KEYDOWN}), want);
  EXPECT_EQ(State(tv, a) & TVIS_SELECTED, TVIS_SELECTED);
  EXPECT_EQ(State(tv, c) & TVIS_SELECTED, 0u);
  // Refused: the caret stays and no SELCHANGED follows.
  answer = [](NMHDR* h) -> std::optional<LRESULT> { return h->code == TVN_SELCHANGINGW ? 1 : 0; };
  notes.clear();
  Press(VK_END);
  // A refused selection is reported to the sender as FALSE.
  EXPECT_FALSE(SendMessageW(tv, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(b)));
  EXPECT_EQ(Next(tv, TVGN_CARET), a);
  EXPECT_EQ(Of({TVN_SELCHANGEDW}).size(), 0u);
  // Both the End key and the message asked before they were refused.
  EXPECT_EQ(Of({TVN_SELCHANGINGW}).size(), 2u);
  // The drop highlight is separate from the caret and tells nobody.
  answer = nullptr;
  notes.clear();
  ASSERT_TRUE(SendMessageW(tv, TVM_SELECTITEM, TVGN_DROPHILITE, reinterpret_cast<LPARAM>(c)));
  EXPECT_EQ(Next(tv, TVGN_DROPHILITE), c);
  EXPECT_EQ(State(tv, c) & TVIS_DROPHILITED, TVIS_DROPHILITED);
  // A null item takes the highlight away without putting it elsewhere.
  SendMessageW(tv, TVM_SELECTITEM, TVGN_DROPHILITE, 0);
  EXPECT_EQ(State(tv, c) & TVIS_DROPHILITED, 0u);
  EXPECT_EQ(Next(tv, TVGN_CARET), a);
  EXPECT_TRUE(Of({TVN_SELCHANGINGW, TVN_SELCHANGEDW}).empty());
}

TEST_F(TreeViewTest, SingleExpandOpensTheClickedItemAndClosesTheOneLeft) {
  HWND tv = MakeTree(TVS_HASBUTTONS | TVS_LINESATROOT | TVS_SINGLEEXPAND);
  HTREEITEM a = Add(tv, TVI_ROOT, u"a");
  HTREEITEM a1 = Add(tv, a, u"a1");
  Add(tv, a1, u"a11");
  HTREEITEM b = Add(tv, TVI_ROOT, u"b");
  Add(tv, b, u"b1");
  SetFocus(tv);
  // The rectangle is fetched anew for each click, because every expansion moves the rows below it.
  QkUi_Click(tv, ItemRect(tv, a, TRUE).left + 2, ItemRect(tv, a, TRUE).top + 2, VK_LBUTTON);
  EXPECT_TRUE(State(tv, a) & TVIS_EXPANDED);
  // Into a child: its parent stays open.
  QkUi_Click(tv, ItemRect(tv, a1, TRUE).left + 2, ItemRect(tv, a1, TRUE).top + 2, VK_LBUTTON);
  EXPECT_TRUE(State(tv, a) & TVIS_EXPANDED);
  EXPECT_TRUE(State(tv, a1) & TVIS_EXPANDED);
  // Elsewhere: the item left closes, the clicked one opens.
  QkUi_Click(tv, ItemRect(tv, b, TRUE).left + 2, ItemRect(tv, b, TRUE).top + 2, VK_LBUTTON);
  EXPECT_TRUE(State(tv, b) & TVIS_EXPANDED);
  EXPECT_FALSE(State(tv, a1) & TVIS_EXPANDED);
  EXPECT_TRUE(State(tv, a) & TVIS_EXPANDED);  // not the item left, so it stays
  // Keys and messages move the caret without it.
  Press(VK_UP);
  // Up goes from b to a1, the row just above, since a1's own child is hidden. Had the keyboard
  // triggered single expansion, a1 would now be open and b closed.
  EXPECT_FALSE(State(tv, a1) & TVIS_EXPANDED);
  EXPECT_TRUE(State(tv, b) & TVIS_EXPANDED);
}

TEST_F(TreeViewTest, KeysWalkTheTree) {
  HWND tv = MakeTree(TVS_HASBUTTONS | TVS_LINESATROOT);
  HTREEITEM a = Add(tv, TVI_ROOT, u"a");
  HTREEITEM a1 = Add(tv, a, u"a1");
  HTREEITEM a11 = Add(tv, a1, u"a11");
  HTREEITEM a2 = Add(tv, a, u"a2");
  HTREEITEM b = Add(tv, TVI_ROOT, u"b");
  SetFocus(tv);
  SendMessageW(tv, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(a));
  // A key, the item that must have the caret after it, and the state of a. The rows run in order,
  // each from the caret and expansion left by the one above.
  struct {
    UINT vk;
    HTREEITEM caret;
    UINT aState;  // TVIS_EXPANDED of a after the key
  } keys[] = {
      {VK_RIGHT, a, TVIS_EXPANDED},     // opens
      {VK_RIGHT, a1, TVIS_EXPANDED},    // goes to the first child
      {VK_MULTIPLY, a1, TVIS_EXPANDED}, // opens all below
      {VK_DOWN, a11, TVIS_EXPANDED},
      {VK_BACK, a1, TVIS_EXPANDED},  // to the parent
      {VK_END, b, TVIS_EXPANDED},
      {VK_UP, a2, TVIS_EXPANDED},
      {VK_LEFT, a, TVIS_EXPANDED},  // a leaf goes to its parent
      {VK_LEFT, a, 0},              // an open item closes
      {VK_DOWN, b, 0},
      {VK_HOME, a, 0},
  };
  for (const auto& k : keys) {
    Press(k.vk);
    EXPECT_EQ(Next(tv, TVGN_CARET), k.caret) << k.vk;
    EXPECT_EQ(State(tv, a) & TVIS_EXPANDED, k.aState) << k.vk;
  }
  // a was collapsed further up, but that only hides a1, whose own expanded state survives.
  // VK_MULTIPLY set it.
  EXPECT_TRUE(State(tv, a1) & TVIS_EXPANDED);
  // Enter is told as NM_RETURN; a typed letter finds the next label beginning with it.
  notes.clear();
  Press(VK_RETURN);
  EXPECT_EQ(Of({UINT(NM_RETURN)}).size(), 1u);
  // The caret is on a, and the capital B finds the label "b", so the search ignores case.
  SendMessageW(tv, WM_CHAR, u'B', 0);
  EXPECT_EQ(Next(tv, TVGN_CARET), b);
}

TEST_F(TreeViewTest, LabelEditsCommitOrCancel) {
  HWND tv = MakeTree(TVS_HASBUTTONS | TVS_EDITLABELS);
  HTREEITEM a = Add(tv, TVI_ROOT, u"Takes");
  HTREEITEM b = Add(tv, TVI_ROOT, u"Locked");
  SetFocus(tv);
  // Captured by reference, so each case below can change the reply without installing a new
  // answer.
  bool accept = true;
  answer = [&](NMHDR* h) -> std::optional<LRESULT> {
    // The two replies have opposite senses: non-zero refuses a beginning edit but accepts the text
    // of an ending one.
    if (h->code == TVN_BEGINLABELEDITW) return reinterpret_cast<NMTVDISPINFOW*>(h)->item.hItem == b ? 1 : 0;
    if (h->code == TVN_ENDLABELEDITW) return accept ? 1 : 0;
    return 0;
  };
  struct {
    const char* what;
    UINT key;  // how the edit ends (0: TVM_ENDEDITLABELNOW with cancel)
    bool accept;
    const char16_t* typed;
    const char16_t* sent;  // the text TVN_ENDLABELEDITW carries
    const char16_t* label;
  } cases[] = {
      {"Enter, accepted", VK_RETURN, true, u" 2", u"Takes 2", u"Takes 2"},
      {"Enter, refused", VK_RETURN, false, u"2", u"Takes 22", u"Takes 2"},
      {"Escape", VK_ESCAPE, true, u"x", u"<null>", u"Takes 2"},
      {"ended by message, cancelled", 0, true, u"y", u"<null>", u"Takes 2"},
  };
  // The cases share one item, so each starts with the label the previous one left: "Takes" plus "
  // 2" is accepted as "Takes 2", then typing "2" offers "Takes 22", which is refused and leaves
  // "Takes 2".
  for (const auto& c : cases) {
    accept = c.accept;
    notes.clear();
    endText.clear();
    HWND edit = reinterpret_cast<HWND>(SendMessageW(tv, TVM_EDITLABELW, 0, reinterpret_cast<LPARAM>(a)));
    ASSERT_NE(edit, nullptr) << c.what;
    EXPECT_EQ(reinterpret_cast<HWND>(SendMessageW(tv, TVM_GETEDITCONTROL, 0, 0)), edit);
    EXPECT_EQ(GetFocus(), edit);
    WCHAR shown[32] = {};
    GetWindowTextW(edit, shown, 32);
    EXPECT_EQ(std::u16string(shown), Label(tv, a)) << c.what;
    // Moves to the end of the existing text, so that typing appends to it instead of replacing a
    // selection.
    Press(VK_END);
    QkUi_Type(reinterpret_cast<LPCWSTR>(c.typed));
    if (c.key) {
      Press(c.key);
    } else {
      // TRUE asks for the edit to be cancelled, so the owner gets a null text just as with Escape.
      EXPECT_TRUE(SendMessageW(tv, TVM_ENDEDITLABELNOW, TRUE, 0));
    }
    EXPECT_FALSE(IsWindow(edit)) << c.what;
    EXPECT_EQ(SendMessageW(tv, TVM_GETEDITCONTROL, 0, 0), 0) << c.what;
    EXPECT_EQ(endText, std::u16string(c.sent)) << c.what;
    EXPECT_EQ(Label(tv, a), std::u16string(c.label)) << c.what;
    // One begin and one end for every way out, cancelling included, so an owner can pair them.
    EXPECT_EQ(Of({TVN_BEGINLABELEDITW, TVN_ENDLABELEDITW}).size(), 2u) << c.what;
    EXPECT_EQ(GetFocus(), tv) << c.what;
  }
  // The owner refuses an edit: no edit window.
  notes.clear();
  EXPECT_EQ(SendMessageW(tv, TVM_EDITLABELW, 0, reinterpret_cast<LPARAM>(b)), 0);
  EXPECT_EQ(SendMessageW(tv, TVM_GETEDITCONTROL, 0, 0), 0);
  // An edit that was refused at the start has no end to report.
  EXPECT_EQ(Of({TVN_ENDLABELEDITW}).size(), 0u);
  // A second click on the selected label starts an edit after the double-click time.
  SendMessageW(tv, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(a));
  const RECT lb = ItemRect(tv, a, TRUE);
  QkUi_Click(tv, lb.left + 3, lb.top + 3, VK_LBUTTON);
  // No edit yet: this click could still be the first half of a double click.
  EXPECT_EQ(SendMessageW(tv, TVM_GETEDITCONTROL, 0, 0), 0);
  // Moves the virtual clock just past the double-click time, which lets the waiting edit open.
  QkUi_Advance(GetDoubleClickTime() + 10);
  HWND edit = reinterpret_cast<HWND>(SendMessageW(tv, TVM_GETEDITCONTROL, 0, 0));
  ASSERT_NE(edit, nullptr);
  // Losing the focus ends it with the text.
  accept = true;
  SetFocus(parent_);
  EXPECT_FALSE(IsWindow(edit));
  // Nothing was typed, so the unchanged label is sent. A null here would mean that losing the
  // focus cancels the edit.
  EXPECT_EQ(endText, u"Takes 2");
}

TEST_F(TreeViewTest, HitTestsAndRectanglesFollowTheLayout) {
  HWND tv = MakeTree(TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT, 200, 100);
  HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR32, 1, 0);
  ImageList_SetImageCount(images, 1);
  SendMessageW(tv, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(images));
  // Fixing the indent at 20 gives the positions below known values.
  SendMessageW(tv, TVM_SETINDENT, 20, 0);
  EXPECT_EQ(SendMessageW(tv, TVM_GETINDENT, 0, 0), 20);
  HTREEITEM a = Add(tv, TVI_ROOT, u"Session");
  HTREEITEM a1 = Add(tv, a, u"Drums");
  HTREEITEM b = Add(tv, TVI_ROOT, u"Master");
  SendMessageW(tv, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(a));
  const int h = int(SendMessageW(tv, TVM_GETITEMHEIGHT, 0, 0));
  EXPECT_GE(h, 18);
  // Item heights are even unless the tree has TVS_NONEVENHEIGHT.
  EXPECT_EQ(h % 2, 0);
  // Rows: a, a1, b. An item at depth d starts at (d + 1) * indent, its label 16 + 2 further.
  struct {
    HTREEITEM item;
    int row;
    int depth;
    const char16_t* text;
  } rows[] = {{a, 0, 0, u"Session"}, {a1, 1, 1, u"Drums"}, {b, 2, 0, u"Master"}};
  RECT client;
  GetClientRect(tv, &client);
  for (const auto& r : rows) {
    // For a at depth 0 this is 20 + 16 + 2 = 38; for a1 at depth 1 it is 40 + 16 + 2 = 58.
    const int left = (r.depth + 1) * 20 + 16 + 2;
    const RECT label = ItemRect(tv, r.item, TRUE);
    EXPECT_EQ(label.left, left);
    // The label box is 4 pixels wider than the measured text.
    EXPECT_EQ(label.right, left + TvTextWidth(reinterpret_cast<LPCWSTR>(r.text)) + 4);
    EXPECT_EQ(label.top, r.row * h);
    EXPECT_EQ(label.bottom, (r.row + 1) * h);
    const RECT whole = ItemRect(tv, r.item, FALSE);
    EXPECT_EQ(whole.left, 0);
    // Without textOnly the rectangle covers the full row, from the client's left edge to its
    // right.
    EXPECT_EQ(whole.right, client.right);
    EXPECT_EQ(whole.top, r.row * h);
  }
  // Points and what they must hit. In a's row the button column is x 0 to 19, the image starts at
  // 20 and the label at 38, so 10, 25 and 40 fall in one each, and 190 lies right of the text. In
  // a1's row the image starts at 40, so 10 and 30 are both indent. Outside the client area the
  // flags combine per axis, and no item is returned.
  struct {
    POINT p;
    UINT flags;
    HTREEITEM item;
  } hits[] = {
      {{10, 2}, TVHT_ONITEMBUTTON, a},       {{10, h + 2}, TVHT_ONITEMINDENT, a1},  {{30, h + 2}, TVHT_ONITEMINDENT, a1},
      {{41, h + 2}, TVHT_ONITEMICON, a1},    {{25, 2}, TVHT_ONITEMICON, a},        {{40, 2}, TVHT_ONITEMLABEL, a},
      {{190, 2}, TVHT_ONITEMRIGHT, a},       {{10, 2 * h + 2}, TVHT_ONITEMINDENT, b},  // no children: no button
      {{50, 3 * h + 2}, TVHT_NOWHERE, nullptr}, {{50, -3}, TVHT_ABOVE, nullptr},
      {{-3, 5}, TVHT_TOLEFT, nullptr},       {{client.right + 2, client.bottom + 2}, TVHT_BELOW | TVHT_TORIGHT, nullptr},
  };
  for (const auto& c : hits) {
    TVHITTESTINFO hi = {c.p, 0, nullptr};
    EXPECT_EQ(reinterpret_cast<HTREEITEM>(SendMessageW(tv, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hi))), c.item)
        << c.p.x << "," << c.p.y;
    EXPECT_EQ(hi.flags, c.flags) << c.p.x << "," << c.p.y;
  }
  // A collapsed item's children have no rectangle.
  SendMessageW(tv, TVM_EXPAND, TVE_COLLAPSE, reinterpret_cast<LPARAM>(a));
  // Starts as TRUE so that the check below proves the message really reported failure.
  BOOL ok = TRUE;
  ItemRect(tv, a1, TRUE, &ok);
  EXPECT_FALSE(ok);
  // With a1 hidden, b moves up from the third row to the second.
  EXPECT_EQ(ItemRect(tv, b, TRUE).top, h);
  // The drag image is the image and the label.
  HIMAGELIST drag = reinterpret_cast<HIMAGELIST>(SendMessageW(tv, TVM_CREATEDRAGIMAGE, 0, reinterpret_cast<LPARAM>(b)));
  ASSERT_NE(drag, nullptr);
  int cx = 0, cy = 0;
  ImageList_GetIconSize(drag, &cx, &cy);
  // The same parts as in the tree's row without the indent: image, gap, text and padding.
  EXPECT_EQ(cx, 16 + 2 + TvTextWidth(u"Master") + 4);
  EXPECT_EQ(cy, h);
  // The drag image is a new list that belongs to the caller, unlike the one set on the tree.
  ImageList_Destroy(drag);
  DestroyWindow(tv);
  ImageList_Destroy(images);
}

TEST_F(TreeViewTest, FirstVisibleRoundTripsAndScrolls) {
  HWND tv = MakeTree(TVS_HASBUTTONS | TVS_LINESATROOT, 200, 100);
  const int h = int(SendMessageW(tv, TVM_GETITEMHEIGHT, 0, 0));
  RECT client;
  GetClientRect(tv, &client);
  // Whole rows only; the division drops a partly shown one. A client height of 100 with rows of 18
  // would give 5.
  const int page = int(client.bottom) / h;
  EXPECT_EQ(SendMessageW(tv, TVM_GETVISIBLECOUNT, 0, 0), page);
  std::vector<HTREEITEM> items;
  // Thirty roots with different labels, far more than fit, so the tree has to scroll.
  for (int i = 0; i < 30; ++i) items.push_back(Add(tv, TVI_ROOT, (u"item " + std::u16string(1, char16_t(u'A' + i))).c_str()));
  // Sits under a collapsed item, so it takes up no row until something opens items[12].
  HTREEITEM deep = Add(tv, items[12], u"deep");
  EXPECT_EQ(Next(tv, TVGN_FIRSTVISIBLE), items[0]);
  // TVGN_LASTVISIBLE means the last item not hidden by a collapsed parent, whether or not it is
  // scrolled into view.
  EXPECT_EQ(Next(tv, TVGN_LASTVISIBLE), items[29]);
  ASSERT_TRUE(SendMessageW(tv, TVM_SELECTITEM, TVGN_FIRSTVISIBLE, reinterpret_cast<LPARAM>(items[10])));
  EXPECT_EQ(Next(tv, TVGN_FIRSTVISIBLE), items[10]);
  EXPECT_EQ(ItemRect(tv, items[10], TRUE).top, 0);
  // A row scrolled off the top still has a rectangle, with negative coordinates. Only items under
  // a collapsed parent have none.
  EXPECT_EQ(ItemRect(tv, items[9], TRUE).top, -h);
  EXPECT_EQ(Next(tv, TVGN_NEXTVISIBLE, items[10]), items[11]);
  // The last page cannot scroll past the end.
  ASSERT_TRUE(SendMessageW(tv, TVM_SELECTITEM, TVGN_FIRSTVISIBLE, reinterpret_cast<LPARAM>(items[28])));
  // The top row stops where the last page is just full: with 30 rows and a page of 5 that is index
  // 25, although 28 was asked for.
  EXPECT_EQ(Next(tv, TVGN_FIRSTVISIBLE), items[size_t(30 - page)]);
  // A hidden item is shown: its parent opens (telling the parent window the first time).
  notes.clear();
  ASSERT_TRUE(SendMessageW(tv, TVM_SELECTITEM, TVGN_FIRSTVISIBLE, reinterpret_cast<LPARAM>(deep)));
  EXPECT_EQ(Next(tv, TVGN_FIRSTVISIBLE), deep);
  EXPECT_EQ(Next(tv, TVGN_PREVIOUSVISIBLE, deep), items[12]);
  EXPECT_EQ(Of({TVN_ITEMEXPANDEDW}).size(), 1u);
  // Selecting and ensuring visibility scroll as little as needed.
  SendMessageW(tv, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(items[2]));
  // items[2] was above the view, so the least scrolling makes it the first row.
  EXPECT_EQ(Next(tv, TVGN_FIRSTVISIBLE), items[2]);
  SendMessageW(tv, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(items[20]));
  // items[20] was below the view, so it becomes the last whole row and its bottom edge is page *
  // h.
  EXPECT_EQ(ItemRect(tv, items[20], FALSE).bottom, page * h);
  // The scroll bar follows: a line down moves one row.
  HTREEITEM before = Next(tv, TVGN_FIRSTVISIBLE);
  SendMessageW(tv, WM_VSCROLL, SB_LINEDOWN, 0);
  EXPECT_EQ(Next(tv, TVGN_FIRSTVISIBLE), Next(tv, TVGN_NEXTVISIBLE, before));
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_ALL;
  ASSERT_TRUE(GetScrollInfo(tv, SB_VERT, &si));
  // The range is in rows and starts at 0: 30 roots and the child now shown make 31 rows, the last
  // of them number 30.
  EXPECT_EQ(si.nMax, 30);  // 31 rows
  EXPECT_EQ(si.nPage, UINT(page));
}

TEST_F(TreeViewTest, DragsStartWhenTheMouseMovesAndRightClicksAskForAMenu) {
  HWND tv = MakeTree(TVS_HASBUTTONS | TVS_LINESATROOT);
  HTREEITEM a = Add(tv, TVI_ROOT, u"Loop");
  HTREEITEM b = Add(tv, TVI_ROOT, u"Stem");
  const RECT la = ItemRect(tv, a, TRUE);
  const RECT lb = ItemRect(tv, b, TRUE);
  notes.clear();
  // The movement has to go beyond the system's drag distance, or the press would remain a click.
  ASSERT_TRUE(QkUi_Drag(tv, la.left + 3, la.top + 3, la.left + 40, la.top + 30));
  const std::vector<TvNote> drags = Of({TVN_BEGINDRAGW});
  ASSERT_EQ(drags.size(), 1u);
  EXPECT_EQ(drags[0].newItem, a);
  // The drag reports where the button went down, not where the mouse was when the movement was
  // noticed, so the owner knows which spot was grabbed.
  EXPECT_EQ(dragPoint.x, la.left + 3);
  EXPECT_EQ(dragPoint.y, la.top + 3);
  EXPECT_TRUE(Of({UINT(NM_CLICK)}).empty());  // a drag is no click
  // A right click: NM_RCLICK, then WM_CONTEXTMENU unless the owner handled it.
  notes.clear();
  QkUi_Click(tv, lb.left + 3, lb.top + 3, VK_RBUTTON);
  EXPECT_EQ(Of({UINT(NM_RCLICK)}).size(), 1u);
  EXPECT_EQ(contextMenus, 1);
  // A non-zero reply means the owner dealt with the right click, so the second one must leave the
  // menu count at 1.
  answer = [](NMHDR* h) -> std::optional<LRESULT> { return h->code == NM_RCLICK ? 1 : 0; };
  QkUi_Click(tv, lb.left + 3, lb.top + 3, VK_RBUTTON);
  EXPECT_EQ(contextMenus, 1);
  // No drags from a tree that does not allow them.
  answer = nullptr;
  // The style is changed on the existing window, so the tree has to look at it when a drag would
  // start, not only at creation.
  SetWindowLongW(tv, GWL_STYLE, GetWindowLongW(tv, GWL_STYLE) | LONG(TVS_DISABLEDRAGDROP));
  notes.clear();
  QkUi_Drag(tv, lb.left + 3, lb.top + 3, lb.left + 40, lb.top + 40);
  EXPECT_TRUE(Of({TVN_BEGINDRAGW}).empty());
}

TEST_F(TreeViewTest, PaintsThroughCustomDrawWithTheSelectionHighlighted) {
  HWND tv = MakeTree(TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS);
  HTREEITEM a = Add(tv, TVI_ROOT, u"Mix");
  HTREEITEM a1 = Add(tv, a, u"Bus");
  // The parameter 77 lets the draw callback check that the item's own data reaches it.
  HTREEITEM b = Add(tv, TVI_ROOT, u"Out", TVI_LAST, 77);
  SendMessageW(tv, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(a));
  SendMessageW(tv, TVM_SETBKCOLOR, 0, RGB(0x10, 0x20, 0x30));
  SetFocus(tv);
  SendMessageW(tv, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(b));
  // Each draw stage in the order received, with the item it concerns; 0 stands for the control as
  // a whole.
  std::vector<std::pair<DWORD, DWORD_PTR>> stages;
  std::vector<int> levels;
  answer = [&](NMHDR* h) -> std::optional<LRESULT> {
    if (h->code != NM_CUSTOMDRAW) return 0;
    auto* cd = reinterpret_cast<NMTVCUSTOMDRAW*>(h);
    stages.emplace_back(cd->nmcd.dwDrawStage, cd->nmcd.dwItemSpec);
    // Item stages come only if the prepaint reply asks for them. Without this reply stages would
    // hold a single entry.
    if (cd->nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
    if (cd->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) {
      levels.push_back(cd->iLevel);
      if (cd->nmcd.dwItemSpec == reinterpret_cast<DWORD_PTR>(b)) {
        EXPECT_EQ(cd->nmcd.lItemlParam, 77);
        EXPECT_TRUE(cd->nmcd.uItemState & CDIS_SELECTED);
      }
    }
    return CDRF_DODEFAULT;
  };
  InvalidateRect(tv, nullptr, TRUE);
  QkUi_PumpIdle();
  // One complete paint: the control, then each row from top to bottom. No post-paint stages are
  // listed because no reply asked for them, and a second paint would make the comparison fail.
  const std::vector<std::pair<DWORD, DWORD_PTR>> want = {{CDDS_PREPAINT, 0},
                                                         {CDDS_ITEMPREPAINT, reinterpret_cast<DWORD_PTR>(a)},
                                                         {CDDS_ITEMPREPAINT, reinterpret_cast<DWORD_PTR>(a1)},
                                                         {CDDS_ITEMPREPAINT, reinterpret_cast<DWORD_PTR>(b)}};
  EXPECT_EQ(stages, want);
  // The level is the depth below the roots, so only a1 has 1.
  EXPECT_EQ(levels, (std::vector<int>{0, 1, 0}));
  answer = nullptr;
  // The selected label is filled with the highlight colour, the rest with the tree's colour.
  HBITMAP shot = QkUi_Snapshot(tv);
  const RECT lb = ItemRect(tv, b, TRUE);
  // A COLORREF holds red in its low byte and the snapshot's pixels hold blue there, so the outer
  // bytes change places: RGB(0x10, 0x20, 0x30) is 0x302010 and becomes 0x102030.
  auto rgb = [](COLORREF c) { return DWORD((c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF)); };
  EXPECT_EQ(SnapPixel(shot, lb.left + 1, lb.top + 1), rgb(GetSysColor(COLOR_HIGHLIGHT)));
  // Ten pixels right of the label in the selected row: the highlight must end with the label and
  // not fill the row.
  EXPECT_EQ(SnapPixel(shot, lb.right + 10, lb.top + 1), 0x102030u);
  RECT client;
  GetClientRect(tv, &client);
  // The bottom right corner lies below the last row, so the empty area must take the tree's colour
  // too.
  EXPECT_EQ(SnapPixel(shot, client.right - 2, client.bottom - 2), 0x102030u);
  DeleteObject(shot);
}

}  // namespace

namespace {

// Owners may change the tree from inside its notifications: delete the item being expanded or
// deleted, or destroy the whole window. The tree answers sensibly and reads no freed memory.
TEST_F(TreeViewTest, OwnersMayChangeTheTreeInsideItsNotifications) {
  HWND tv = MakeTree(TVS_HASBUTTONS | TVS_LINESATROOT);
  HTREEITEM a = Add(tv, TVI_ROOT, u"a");
  Add(tv, a, u"a1");
  HTREEITEM b = Add(tv, TVI_ROOT, u"b");
  HTREEITEM c = Add(tv, TVI_ROOT, u"c");
  // Deletes the item whose expansion is being told, and deletes c while b's own deletion is still
  // under way. The tree therefore cannot keep using an item or its neighbours after a notification
  // without checking them again.
  answer = [&](NMHDR* h) -> std::optional<LRESULT> {
    if (h->code == TVN_ITEMEXPANDINGW)
      SendMessageW(tv, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(reinterpret_cast<NMTREEVIEWW*>(h)->itemNew.hItem));
    if (h->code == TVN_DELETEITEMW && reinterpret_cast<NMTREEVIEWW*>(h)->itemOld.hItem == b)
      SendMessageW(tv, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(c));  // a sibling goes too
    return 0;
  };
  // The item no longer exists when the notification returns, so the expansion reports failure.
  EXPECT_FALSE(SendMessageW(tv, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(a)));
  // Of the four items, a and its child are gone.
  EXPECT_EQ(SendMessageW(tv, TVM_GETCOUNT, 0, 0), 2);
  EXPECT_TRUE(SendMessageW(tv, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(b)));
  // c went during b's notification, so nothing is left, and the outer deletion still reports
  // success.
  EXPECT_EQ(SendMessageW(tv, TVM_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(Of({TVN_DELETEITEMW}).size(), 4u);  // a1, a, b and c, each once

  // The window destroyed while a selection change is told, and while it paints.
  HTREEITEM d = Add(tv, TVI_ROOT, u"d");
  // The window is destroyed inside its own SendMessageW call, so the tree has to notice that
  // before it touches its data again. The deletion notes this causes get the reply 0.
  answer = [&](NMHDR* h) -> std::optional<LRESULT> {
    if (h->code == TVN_SELCHANGINGW) DestroyWindow(tv);
    return 0;
  };
  EXPECT_FALSE(SendMessageW(tv, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(d)));
  EXPECT_FALSE(IsWindow(tv));
  // The lambdas capture tv by reference, so the next one acts on this new window.
  tv = MakeTree(TVS_HASBUTTONS);
  Add(tv, TVI_ROOT, u"e");
  answer = [&](NMHDR* h) -> std::optional<LRESULT> {
    if (h->code == NM_CUSTOMDRAW) {
      DestroyWindow(tv);
      // Asks for item notifications on behalf of a window that is already gone. The tree must end
      // the painting instead of going on to its rows.
      return LRESULT(CDRF_NOTIFYITEMDRAW);
    }
    return 0;
  };
  InvalidateRect(tv, nullptr, TRUE);
  QkUi_PumpIdle();
  EXPECT_FALSE(IsWindow(tv));
  // The lambda refers to the local tv, so it is removed before that variable goes out of scope.
  answer = nullptr;
}

}  // namespace
