// Common controls: the list view and its header.
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>

#include "window_fixture.h"

namespace {

// One notification the parent got.
struct LvNote {
  UINT code = 0;
  HWND from = nullptr;
  // The -99 marks a field that the notification did not fill. It cannot be -1, because -1 is a
  // real answer here: a column click reports item -1.
  int item = -99;
  // For header notifications OnParent stores a width or an order position here instead of a
  // subitem, so read it together with code.
  int sub = -99;
  UINT oldState = 0, newState = 0;
  // Tells a cancelled label edit, whose text pointer is null, from an edit that ended with an
  // empty string. Both leave text empty.
  bool textNull = false;
  std::u16string text;
};

// Fixture that plays the owner of a list view. The parent's handler passes each message to
// OnParent, which logs WM_NOTIFY in notes_ and then lets Answer pick the reply from the flags
// below. Tests send input or messages, compare the log with what they expect, and may replace
// handler to step in before OnParent. The clock is virtual, so double clicks, tips and type-ahead
// depend on QkUi_Advance and not on how fast the machine is.
class ListViewTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // The first member must hold the structure's size. ICC_LISTVIEW_CLASSES covers the header
    // class too, which one test creates without a list.
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_LISTVIEW_CLASSES};
    ASSERT_TRUE(InitCommonControlsEx(&icc));
    ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
    parent_ = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 500, 400);
    ASSERT_TRUE(parent_);
    handler = [this](HWND h, UINT m, WPARAM w, LPARAM l) { return OnParent(h, m, w, l); };
  }
  void TearDown() override {
    // Some tests install handlers that capture their own locals by reference. Those locals are
    // gone by now, so the handler has to go first: a message arriving during the rest of the
    // teardown would otherwise run on dead objects.
    handler = nullptr;
    for (HIMAGELIST il : lists_) ImageList_Destroy(il);
    QkPlat_SetClockMode("real");
    WindowTest::TearDown();
  }

  // Makes a visible child list of the parent and remembers it in list_. Answer compares
  // custom-draw senders with list_, so after a second call only the newer list gets its drawing
  // stages logged and answered.
  HWND MakeList(DWORD style, int w = 320, int h = 200, DWORD ex = 0) {
    HWND lv = Make(WS_CHILD | WS_VISIBLE | style, 0, 0, w, h, parent_, 0, u"", 7, WC_LISTVIEWW);
    // Extended list styles are set by message, not at creation. Passing ex as mask and as value
    // turns on exactly those bits and leaves the others as they are.
    if (lv && ex) SendMessageW(lv, LVM_SETEXTENDEDLISTVIEWSTYLE, ex, ex);
    list_ = lv;
    return lv;
  }
  // Inserts the columns from index 0 upwards, so the list must have none yet. {120, 80} gives
  // "Col0", 120 wide and left-aligned, and "Col1", 80 wide and right-aligned. A failed ASSERT_EQ
  // leaves just this helper; the calling test runs on.
  void AddColumns(HWND lv, std::initializer_list<int> widths) {
    int k = 0;
    for (int w : widths) {
      // Builds the number from a single character, which works for up to ten columns, 0 to 9.
      std::u16string title = u"Col" + std::u16string(1, char16_t(u'0' + k));
      LVCOLUMNW c = {};
      c.mask = LVCF_WIDTH | LVCF_TEXT | LVCF_FMT;
      c.cx = w;
      c.fmt = k ? LVCFMT_RIGHT : LVCFMT_LEFT;
      c.pszText = title.data();
      ASSERT_EQ(SendMessageW(lv, LVM_INSERTCOLUMNW, WPARAM(k), reinterpret_cast<LPARAM>(&c)), k);
      ++k;
    }
  }
  // The default position lies far beyond any row count used here, so the list appends the row. The
  // result is the index the row really got, or -1 if the insertion was refused.
  int AddItem(HWND lv, LPCWSTR text, LPARAM param, int at = 1 << 30) {
    LVITEMW it = {};
    it.mask = LVIF_TEXT | LVIF_PARAM;
    it.iItem = at;
    it.pszText = const_cast<LPWSTR>(text);
    it.lParam = param;
    return int(SendMessageW(lv, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it)));
  }
  // Row i gets the text "Row i" and the item data i, which other tests rely on to recognise rows.
  // The check on the returned index means that the list has to be empty at the start.
  void AddRows(HWND lv, int n) {
    for (int i = 0; i < n; ++i) {
      std::u16string t = u"Row " + Num(i);
      ASSERT_EQ(AddItem(lv, t.c_str(), i), i);
    }
  }
  // Widens character by character, which is right because to_string gives just ASCII digits and
  // perhaps a minus sign.
  static std::u16string Num(int v) {
    std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
  }
  // LVM_GETITEMRECT reads the wanted part (bounds, icon or label) from the left member and then
  // overwrites the whole rectangle with the result, in the list's client coordinates.
  static RECT ItemRect(HWND lv, int i, int code) {
    RECT r = {};
    r.left = code;
    EXPECT_TRUE(SendMessageW(lv, LVM_GETITEMRECT, WPARAM(i), reinterpret_cast<LPARAM>(&r)));
    return r;
  }
  static POINT Centre(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }
  // The row goes in wParam and the subitem in the structure. The buffer starts zeroed, so a call
  // that writes nothing gives an empty string; a text longer than 127 characters is cut.
  static std::u16string TextOf(HWND lv, int i, int sub = 0) {
    char16_t buf[128] = {};
    LVITEMW it = {};
    it.iSubItem = sub;
    it.pszText = buf;
    it.cchTextMax = 128;
    SendMessageW(lv, LVM_GETITEMTEXTW, WPARAM(i), reinterpret_cast<LPARAM>(&it));
    return buf;
  }
  // Walks the selected rows: each call looks behind the row found last, and -1 both starts the
  // search and ends it. With rows 1 and 3 selected, i goes -1, 1, 3, -1.
  static std::set<int> Selected(HWND lv) {
    std::set<int> out;
    for (int i = -1; (i = int(SendMessageW(lv, LVM_GETNEXTITEM, WPARAM(i), LVNI_SELECTED))) >= 0;) out.insert(i);
    return out;
  }
  // Gives -1 when no row has the focus.
  static int Focused(HWND lv) { return int(SendMessageW(lv, LVM_GETNEXTITEM, WPARAM(-1), LVNI_FOCUSED)); }

  // The codes the parent got (without display information and drawing), and forgets them.
  std::vector<UINT> TakeCodes() {
    // Display requests and custom drawing are left out because their number depends on when and
    // how often the list paints, which would make an exact comparison of sequences useless.
    std::vector<UINT> out;
    for (const LvNote& n : notes_)
      if (n.code != LVN_GETDISPINFOW && n.code != NM_CUSTOMDRAW) out.push_back(n.code);
    notes_.clear();
    return out;
  }
  // Unlike TakeCodes this leaves notes_ alone, so a test can ask for several codes after one
  // action. The test has to clear notes_ itself before the action it wants to look at.
  std::vector<LvNote> Take(UINT code) {
    std::vector<LvNote> out;
    for (const LvNote& n : notes_)
      if (n.code == code) out.push_back(n);
    return out;
  }

  // Clicks at a point in the list's client coordinates. The modifier is pressed and pumped on its
  // own first, so the list has handled that key, with its LVN_KEYDOWN, before the mouse button
  // arrives. It is released afterwards so that it does not change the next step.
  void ClickAt(HWND lv, POINT p, UINT vk = VK_LBUTTON, UINT modifier = 0) {
    QkUi_Advance(1000);  // never a double click with the click before
    if (modifier) QkUi_Key(modifier, TRUE), QkUi_PumpIdle();
    QkUi_Click(lv, p.x, p.y, vk);
    if (modifier) QkUi_Key(modifier, FALSE), QkUi_PumpIdle();
  }
  // Sends a key to whatever window has the focus, which is the label editor while one is open. The
  // queue is pumped once, after the releases, so on return the key's notifications are in the log.
  void Press(UINT vk, UINT modifier = 0) {
    if (modifier) QkUi_Key(modifier, TRUE);
    QkUi_Key(vk, TRUE);
    QkUi_Key(vk, FALSE);
    if (modifier) QkUi_Key(modifier, FALSE);
    QkUi_PumpIdle();
  }

  // Logs a notification and returns the owner's answer. The code decides which structure l points
  // to, so each case casts to the type that belongs to its codes. Messages other than WM_NOTIFY
  // give an empty optional, meaning that this handler has no answer for them.
  std::optional<LRESULT> OnParent(HWND, UINT m, WPARAM, LPARAM l) {
    if (m != WM_NOTIFY) return std::nullopt;
    auto* hdr = reinterpret_cast<NMHDR*>(l);
    LvNote n;
    n.code = hdr->code;
    n.from = hdr->hwndFrom;
    switch (hdr->code) {
      case LVN_ITEMCHANGING:
      case LVN_ITEMCHANGED:
      case LVN_INSERTITEM:
      case LVN_DELETEITEM:
      case LVN_COLUMNCLICK:
      case LVN_BEGINDRAG:
      case LVN_BEGINRDRAG: {
        auto* nm = reinterpret_cast<NMLISTVIEW*>(l);
        n.item = nm->iItem, n.sub = nm->iSubItem, n.oldState = nm->uOldState, n.newState = nm->uNewState;
        break;
      }
      case NM_CLICK:
      case NM_DBLCLK:
      case NM_RCLICK:
      case LVN_ITEMACTIVATE: {
        auto* nm = reinterpret_cast<NMITEMACTIVATE*>(l);
        n.item = nm->iItem, n.sub = nm->iSubItem;
        break;
      }
      case LVN_BEGINLABELEDITW:
      case LVN_ENDLABELEDITW:
      case LVN_GETDISPINFOW: {
        auto* di = reinterpret_cast<NMLVDISPINFOW*>(l);
        n.item = di->item.iItem, n.sub = di->item.iSubItem;
        // For LVN_ENDLABELEDITW a null pointer means that the edit was cancelled.
        n.textNull = di->item.pszText == nullptr;
        // A null pointer must not reach the string assignment. In a display request the pointer is
        // a buffer the owner has yet to fill, so its contents are not worth logging.
        if (di->item.pszText && hdr->code != LVN_GETDISPINFOW) n.text = di->item.pszText;
        break;
      }
      case HDN_ITEMCLICKW:
      case HDN_ITEMDBLCLICKW:
      case HDN_BEGINTRACKW:
      case HDN_TRACKW:
      case HDN_ENDTRACKW:
      case HDN_ITEMCHANGINGW:
      case HDN_ITEMCHANGEDW:
      case HDN_BEGINDRAG:
      case HDN_ENDDRAG:
      case HDN_DIVIDERDBLCLICKW: {
        auto* nm = reinterpret_cast<NMHEADERW*>(l);
        n.item = nm->iItem;
        // The mask says which members are filled. A column dragged to a width of 130 logs sub 130;
        // a column dropped in the last of three places logs sub 2. If both bits are set, the order
        // wins because it is stored second.
        if (nm->pitem && (nm->pitem->mask & HDI_WIDTH)) n.sub = nm->pitem->cxy;
        if (nm->pitem && (nm->pitem->mask & HDI_ORDER)) n.sub = nm->pitem->iOrder;
        break;
      }
      case LVN_KEYDOWN: n.item = reinterpret_cast<NMLVKEYDOWN*>(l)->wVKey; break;
      default: break;
    }
    // Logged before answering, because Answer may send messages that notify in turn. On F2 it
    // starts the editor from inside LVN_KEYDOWN, and this order keeps LVN_KEYDOWN ahead of
    // LVN_BEGINLABELEDITW in the log.
    notes_.push_back(n);
    return Answer(hdr, l);
  }

  // Gives the value that the parent returns for a notification. Several answers also travel back
  // through the structure behind l: texts, images and colours are written there and read by the
  // list after the return.
  LRESULT Answer(NMHDR* hdr, LPARAM l) {
    switch (hdr->code) {
      case LVN_GETDISPINFOW: {
        auto* di = reinterpret_cast<NMLVDISPINFOW*>(l);
        // One entry per request, repeats included, so tests can check both which rows were asked
        // for and how often.
        asked_.push_back(di->item.iItem);
        if (di->item.mask & LVIF_TEXT) {
          const std::u16string t = u"cb " + Num(di->item.iItem) + u"." + Num(di->item.iSubItem);
          // Copies at most cchTextMax characters with the terminator, so the list's buffer cannot
          // overflow. Row 77, subitem 1 gives "cb 77.1".
          lstrcpynW(di->item.pszText, t.c_str(), di->item.cchTextMax);
        }
        if (di->item.mask & LVIF_IMAGE) {
          di->item.iImage = 0;
          // LVIF_DI_SETITEM tells the list to store the answer in the item. Without it the item
          // stays a callback item and the list asks again at the next paint.
          if (keepImages) di->item.mask |= LVIF_DI_SETITEM;
        }
        return 0;
      }
      // The two label-edit answers have opposite senses: TRUE at the beginning forbids the edit,
      // while TRUE at the end accepts the new text.
      case LVN_BEGINLABELEDITW: return refuseEdit ? TRUE : FALSE;
      case LVN_ENDLABELEDITW: return acceptEdit ? TRUE : FALSE;
      case LVN_KEYDOWN:
        // The owner starts label editing on F2, as a file list does.
        if (reinterpret_cast<NMLVKEYDOWN*>(l)->wVKey == VK_F2) {
          const int f = Focused(hdr->hwndFrom);
          SendMessageW(hdr->hwndFrom, LVM_EDITLABELW, WPARAM(f), 0);
        }
        return 0;
      case HDN_BEGINTRACKW: return refuseTrack ? TRUE : FALSE;
      case NM_CUSTOMDRAW: {
        // The header's custom drawing arrives here too, with a plain NMCUSTOMDRAW. That structure
        // is smaller than the list's, so the sender has to be checked before the cast below.
        if (hdr->hwndFrom != list_) return CDRF_DODEFAULT;
        auto* cd = reinterpret_cast<NMLVCUSTOMDRAW*>(l);
        const DWORD stage = cd->nmcd.dwDrawStage;
        stages_.push_back({stage, int(cd->nmcd.dwItemSpec), cd->iSubItem});
        if (stage == CDDS_PREPAINT) return drawAnswerPre;
        if (stage == CDDS_ITEMPREPAINT) {
          // The list paints the row with the colour it finds in the structure after this returns.
          // Row numbers start at 0, so the default of -1 for greenRow and skipRow matches no row.
          if (int(cd->nmcd.dwItemSpec) == greenRow) cd->clrTextBk = RGB(0, 128, 0);
          return int(cd->nmcd.dwItemSpec) == skipRow ? CDRF_SKIPDEFAULT : drawAnswerItem;
        }
        return CDRF_DODEFAULT;
      }
      default: return 0;
    }
  }

  // One custom-draw call as the owner saw it. The defaulted comparison lets a test compare the
  // whole recorded sequence with the expected one in a single check.
  struct Stage {
    DWORD stage;
    int item;
    int sub;
    bool operator==(const Stage&) const = default;
  };

  HWND parent_ = nullptr;
  HWND list_ = nullptr;
  std::vector<LvNote> notes_;
  std::vector<int> asked_;
  std::vector<Stage> stages_;
  std::vector<HIMAGELIST> lists_;
  // By default editing and tracking go ahead, an edited text is accepted, and callback images are
  // asked for again at each paint.
  bool keepImages = false, refuseEdit = false, acceptEdit = true, refuseTrack = false;
  LRESULT drawAnswerPre = CDRF_DODEFAULT, drawAnswerItem = CDRF_DODEFAULT;
  int greenRow = -1, skipRow = -1;
  // Stays -1 until the list asks for a tip, which lets a test show that nothing was asked too
  // early.
  int tipFor_ = -1;
  std::u16string tipText_;
  bool editSeenAtBegin_ = false;
};

// ---- input and the notifications it gives -------------------------------------------------------------------
TEST_F(ListViewTest, ScriptedInputGivesNotificationsInOrder) {
  HWND lv = MakeList(LVS_REPORT | LVS_EDITLABELS | LVS_SHOWSELALWAYS);
  AddColumns(lv, {120, 80});
  AddRows(lv, 6);
  // Drops the notifications from filling the list, so that the first step starts with an empty
  // log.
  TakeCodes();
  // Computes the point when a step runs, not when the table is built, so it follows the list's
  // layout at that time.
  auto at = [&](int i) { return Centre(ItemRect(lv, i, LVIR_LABEL)); };
  // Each change to a row comes as a pair, asked first and told afterwards.
  constexpr UINT kC = LVN_ITEMCHANGING, kD = LVN_ITEMCHANGED;
  // One action with the complete, ordered list of codes it must cause, and the selection and focus
  // that must hold after it.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<UINT> codes;
    std::set<int> selected;
    int focus;
  };
  // The steps build on each other and cannot be reordered. Selecting and focusing one row together
  // makes one pair, as the first click shows, but the old row loses its selection and its focus in
  // separate pairs. So the right click on row 0 gives three: row 2 is deselected, row 2 loses the
  // focus, row 0 gets both.
  const std::vector<Step> steps = {
      {"click row 1", [&] { ClickAt(lv, at(1)); }, {NM_SETFOCUS, kC, kD, NM_CLICK}, {1}, 1},
      // Ctrl: the focus leaves row 1, row 3 joins the selection.
      {"ctrl click row 3", [&] { ClickAt(lv, at(3), VK_LBUTTON, VK_CONTROL); },
       {LVN_KEYDOWN, kC, kD, kC, kD, NM_CLICK}, {1, 3}, 3},
      // Shift: from the mark (3) to 4; row 1 leaves, row 4 joins, the focus moves 3 -> 4.
      {"shift click row 4", [&] { ClickAt(lv, at(4), VK_LBUTTON, VK_SHIFT); },
       {LVN_KEYDOWN, kC, kD, kC, kD, kC, kD, kC, kD, NM_CLICK}, {3, 4}, 4},
      // The editor takes the focus and gives it back.
      {"F2 (the owner edits)", [&] { Press(VK_F2); }, {LVN_KEYDOWN, LVN_BEGINLABELEDITW, NM_KILLFOCUS}, {3, 4}, 4},
      {"Escape in the editor", [&] { Press(VK_ESCAPE); }, {LVN_ENDLABELEDITW, NM_SETFOCUS}, {3, 4}, 4},
      {"Enter", [&] { Press(VK_RETURN); }, {LVN_KEYDOWN, NM_RETURN, LVN_ITEMACTIVATE}, {3, 4}, 4},
      // A double click on row 2: its first click selects it alone.
      {"double click row 2",
       [&] {
         // Sets this pair apart from earlier clicks. No time passes between the two clicks
         // themselves, so the second one counts as a double click and gives NM_DBLCLK in place of
         // a second NM_CLICK.
         QkUi_Advance(1000);
         QkUi_Click(lv, at(2).x, at(2).y, VK_LBUTTON);
         QkUi_Click(lv, at(2).x, at(2).y, VK_LBUTTON);
       },
       {kC, kD, kC, kD, kC, kD, kC, kD, NM_CLICK, NM_DBLCLK, LVN_ITEMACTIVATE}, {2}, 2},
      {"right click row 0", [&] { ClickAt(lv, at(0), VK_RBUTTON); }, {kC, kD, kC, kD, kC, kD, NM_RCLICK}, {0}, 0},
      {"click below the rows", [&] { ClickAt(lv, POINT{40, 190}); }, {kC, kD, NM_CLICK}, {}, 0},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(TakeCodes(), s.codes) << s.what;
    EXPECT_EQ(Selected(lv), s.selected) << s.what;
    EXPECT_EQ(Focused(lv), s.focus) << s.what;
  }
}

TEST_F(ListViewTest, StateChangesAreAskedAndToldPerItemAndMayBeRefused) {
  HWND lv = MakeList(LVS_REPORT);
  AddColumns(lv, {100});
  AddRows(lv, 3);
  notes_.clear();
  // stateMask names the bits to change and state gives their new values. The structure is reused
  // below, so each later call depends on what was last put into these two members.
  LVITEMW st = {};
  st.stateMask = LVIS_SELECTED;
  st.state = LVIS_SELECTED;
  // Index -1 addresses all rows, yet the owner hears of each row by itself and not of item -1.
  ASSERT_TRUE(SendMessageW(lv, LVM_SETITEMSTATE, WPARAM(-1), reinterpret_cast<LPARAM>(&st)));
  const std::vector<LvNote> changed = Take(LVN_ITEMCHANGED);
  ASSERT_EQ(changed.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(changed[size_t(i)].item, i);
    EXPECT_EQ(changed[size_t(i)].oldState, 0u);
    EXPECT_EQ(changed[size_t(i)].newState, LVIS_SELECTED);
  }
  EXPECT_EQ(SendMessageW(lv, LVM_GETSELECTEDCOUNT, 0, 0), 3);
  // A refusal (LVN_ITEMCHANGING answering TRUE) leaves the state and tells nothing.
  handler = [this](HWND h, UINT m, WPARAM w, LPARAM l) -> std::optional<LRESULT> {
    // Answers without going through OnParent, so the refused LVN_ITEMCHANGING is not logged
    // either.
    if (m == WM_NOTIFY && reinterpret_cast<NMHDR*>(l)->code == LVN_ITEMCHANGING) return TRUE;
    return OnParent(h, m, w, l);
  };
  notes_.clear();
  // The mask still names the selection, so a state of 0 asks for row 1 to be deselected.
  st.state = 0;
  EXPECT_FALSE(SendMessageW(lv, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&st)));
  EXPECT_TRUE(Take(LVN_ITEMCHANGED).empty());
  EXPECT_EQ(SendMessageW(lv, LVM_GETITEMSTATE, 1, LVIS_SELECTED), LRESULT(LVIS_SELECTED));
  // One focus: giving it to row 2 takes it from row 0 first.
  handler = [this](HWND h, UINT m, WPARAM w, LPARAM l) { return OnParent(h, m, w, l); };
  st.stateMask = st.state = LVIS_FOCUSED;
  SendMessageW(lv, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&st));
  notes_.clear();
  SendMessageW(lv, LVM_SETITEMSTATE, 2, reinterpret_cast<LPARAM>(&st));
  // All three rows are still selected from the first call. That is why row 0 keeps LVIS_SELECTED
  // when it loses the focus, and row 2 ends with both bits.
  const std::vector<LvNote> moves = Take(LVN_ITEMCHANGED);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].item, 0);
  EXPECT_EQ(moves[0].newState, LVIS_SELECTED);
  EXPECT_EQ(moves[1].item, 2);
  EXPECT_EQ(moves[1].newState, LVIS_SELECTED | LVIS_FOCUSED);
  // LVM_SETITEMW tells its change too, with what changed.
  notes_.clear();
  LVITEMW it = {};
  it.mask = LVIF_IMAGE;
  it.iItem = 1;
  it.iImage = 4;
  ASSERT_TRUE(SendMessageW(lv, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it)));
  EXPECT_EQ(TakeCodes(), (std::vector<UINT>{LVN_ITEMCHANGING, LVN_ITEMCHANGED}));
  // Single selection: selecting a row first deselects the other; all rows at once selects none.
  HWND one = MakeList(LVS_REPORT | LVS_SINGLESEL);
  AddColumns(one, {100});
  AddRows(one, 3);
  st.stateMask = st.state = LVIS_SELECTED;
  SendMessageW(one, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&st));
  notes_.clear();
  SendMessageW(one, LVM_SETITEMSTATE, 2, reinterpret_cast<LPARAM>(&st));
  const std::vector<LvNote> swap = Take(LVN_ITEMCHANGED);
  ASSERT_EQ(swap.size(), 2u);
  EXPECT_EQ(swap[0].item, 0);
  EXPECT_EQ(swap[1].item, 2);
  EXPECT_EQ(Selected(one), (std::set<int>{2}));
  // In a single-selection list, selecting all rows changes nothing, so row 2 stays selected.
  // Clearing all rows, further down, is still allowed.
  SendMessageW(one, LVM_SETITEMSTATE, WPARAM(-1), reinterpret_cast<LPARAM>(&st));
  EXPECT_EQ(Selected(one), (std::set<int>{2}));
  st.state = 0;
  SendMessageW(one, LVM_SETITEMSTATE, WPARAM(-1), reinterpret_cast<LPARAM>(&st));
  EXPECT_TRUE(Selected(one).empty());
}

TEST_F(ListViewTest, KeyboardMovesFocusAndSelection) {
  // The list is kept low so that 30 rows cannot all be in view, which the paging and scrolling
  // checks need.
  HWND lv = MakeList(LVS_REPORT, 320, 160);
  AddColumns(lv, {150});
  AddRows(lv, 30);
  SetFocus(lv);
  QkUi_PumpIdle();
  // How many whole rows fit depends on the font and the header, so the expectations are written in
  // terms of this count and not as fixed rows.
  const int page = int(SendMessageW(lv, LVM_GETCOUNTPERPAGE, 0, 0));
  ASSERT_GT(page, 2);
  struct Case {
    UINT vk, modifier;
    std::set<int> selected;
    int focus;
  };
  // Each case starts from the state the last one left. Shift extends from the mark at row 1, so
  // going up again drops row 3. If 6 rows fit, the first Page Down goes from row 4 to row 5, the
  // last whole row shown, and the second goes five further, to 2 * 6 - 2 = 10.
  const std::vector<Case> cases = {
      {VK_DOWN, 0, {0}, 0},  // no focus yet: the first row
      {VK_DOWN, 0, {1}, 1},
      {VK_DOWN, VK_SHIFT, {1, 2}, 2},
      {VK_DOWN, VK_SHIFT, {1, 2, 3}, 3},
      {VK_UP, VK_SHIFT, {1, 2}, 2},
      {VK_DOWN, VK_CONTROL, {1, 2}, 3},  // the focus alone moves
      {VK_DOWN, VK_CONTROL, {1, 2}, 4},
      {VK_SPACE, VK_CONTROL, {1, 2, 4}, 4},
      {VK_NEXT, 0, {page - 1}, page - 1},  // to the last whole row shown
      {VK_NEXT, 0, {2 * page - 2}, 2 * page - 2},
      {VK_END, 0, {29}, 29},
      {VK_HOME, VK_SHIFT, {}, 0},  // filled in below: everything
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    Press(c.vk, c.modifier);
    // The last case selects from the mark that End left at row 29 up to row 0, so all 30 rows are
    // filled in here.
    std::set<int> want = c.selected;
    if (k + 1 == cases.size())
      for (int i = 0; i < 30; ++i) want.insert(i);
    EXPECT_EQ(Selected(lv), want) << "case " << k;
    EXPECT_EQ(Focused(lv), c.focus) << "case " << k;
  }
  // The focused row is kept in view.
  Press(VK_END);
  // Row 29 is now the last whole row shown. With 6 rows to a page the top row is 30 - 6 = 24.
  EXPECT_EQ(SendMessageW(lv, LVM_GETTOPINDEX, 0, 0), 30 - page);
}

TEST_F(ListViewTest, DragStartsOnlyPastTheDragDistance) {
  HWND lv = MakeList(LVS_REPORT);
  AddColumns(lv, {150});
  AddRows(lv, 4);
  const POINT p = Centre(ItemRect(lv, 2, LVIR_LABEL));
  // The distance the pointer may move with the button down before it counts as a drag. The cases
  // sit on both sides of the limit: d pixels are still a click, d + 1 start a drag.
  const int d = GetSystemMetrics(SM_CXDRAG);
  struct Case {
    UINT button;
    int dx;
    UINT drag;  // 0: none, a click instead
  };
  for (const Case& c : {Case{VK_LBUTTON, d, 0}, Case{VK_LBUTTON, d + 1, LVN_BEGINDRAG},
                        Case{VK_RBUTTON, d + 1, LVN_BEGINRDRAG}, Case{VK_RBUTTON, 0, 0}}) {
    // The cases press at the same point, so without this pause a later press could count as a
    // double click.
    QkUi_Advance(1000);
    notes_.clear();
    // Both points have the same y, so just the horizontal distance is tested. They are converted
    // because QkUi_MouseMove is given screen coordinates.
    POINT a = p, b = {p.x + c.dx, p.y};
    ClientToScreen(lv, &a);
    ClientToScreen(lv, &b);
    QkUi_MouseMove(a.x, a.y);
    QkUi_Button(c.button, TRUE);
    // The queue is emptied after each phase, so the list sees the press, the move with the button
    // held, and the release as separate events.
    QkUi_PumpIdle();
    QkUi_MouseMove(b.x, b.y);
    QkUi_PumpIdle();
    QkUi_Button(c.button, FALSE);
    QkUi_PumpIdle();
    const UINT click = c.button == VK_LBUTTON ? NM_CLICK : NM_RCLICK;
    if (c.drag) {
      // One gesture gives exactly one drag notification, and it names the row that was pressed.
      // The click must then not come, or the owner would act on the gesture twice.
      const std::vector<LvNote> drags = Take(c.drag);
      ASSERT_EQ(drags.size(), 1u) << c.dx;
      EXPECT_EQ(drags[0].item, 2);
      EXPECT_TRUE(Take(click).empty());
    } else {
      EXPECT_TRUE(Take(LVN_BEGINDRAG).empty() && Take(LVN_BEGINRDRAG).empty());
      ASSERT_EQ(Take(click).size(), 1u);
    }
  }
}

TEST_F(ListViewTest, PressOnASelectedRowKeepsTheSelectionForADragAndNarrowsItOnRelease) {
  HWND lv = MakeList(LVS_REPORT);
  AddColumns(lv, {150});
  AddRows(lv, 4);
  LVITEMW st = {};
  st.stateMask = st.state = LVIS_SELECTED;
  // Selects two rows by message, because plain clicks would leave just one selected.
  SendMessageW(lv, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&st));
  SendMessageW(lv, LVM_SETITEMSTATE, 2, reinterpret_cast<LPARAM>(&st));
  const POINT p = Centre(ItemRect(lv, 2, LVIR_LABEL));
  // Had the press on row 2 narrowed the selection at once, only row 2 would be left to drag. The
  // list has to wait for the release to know whether this was a click or a drag.
  QkUi_Drag(lv, p.x, p.y, p.x, p.y + 30);
  EXPECT_EQ(Selected(lv), (std::set<int>{1, 2}));
  ASSERT_EQ(Take(LVN_BEGINDRAG).size(), 1u);
  // The same press without a move: now the release narrows the selection to the clicked row.
  ClickAt(lv, p);
  EXPECT_EQ(Selected(lv), (std::set<int>{2}));
}

// ---- label editing ------------------------------------------------------------------------------------------
TEST_F(ListViewTest, LabelEditCommitsOrCancels) {
  HWND lv = MakeList(LVS_REPORT | LVS_EDITLABELS);
  AddColumns(lv, {150});
  AddRows(lv, 3);
  // One edit from start to end: how the owner answers, what is typed, which key ends it, and what
  // the item must say afterwards.
  struct Case {
    bool refuseBegin, accept;
    UINT endKey;
    const char16_t* typed;
    const char16_t* after;  // the item's text afterwards
    bool endNull;           // the owner heard of a cancel
  };
  const Case cases[] = {
      {false, true, VK_RETURN, u"Take 2", u"Take 2", false},
      {false, false, VK_RETURN, u"Take 3", u"Row 1", false},  // the owner refuses the text
      {false, true, VK_ESCAPE, u"Take 4", u"Row 1", true},
      {true, true, VK_RETURN, u"", u"Row 1", false},  // the owner refuses to edit
  };
  for (const Case& c : cases) {
    // The first case really changes the label, so each case puts "Row 1" back before it starts.
    // The list just reads the text here, which makes the const_cast harmless.
    LVITEMW reset = {};
    reset.mask = LVIF_TEXT;
    reset.iItem = 1;
    reset.pszText = const_cast<LPWSTR>(u"Row 1");
    SendMessageW(lv, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&reset));
    refuseEdit = c.refuseBegin;
    acceptEdit = c.accept;
    // Cleared after the reset above, whose own change notifications would otherwise stay in the
    // log.
    notes_.clear();
    HWND edit = reinterpret_cast<HWND>(SendMessageW(lv, LVM_EDITLABELW, 1, 0));
    const std::vector<LvNote> begin = Take(LVN_BEGINLABELEDITW);
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_EQ(begin[0].text, u"Row 1");
    if (c.refuseBegin) {
      EXPECT_EQ(edit, nullptr);
      EXPECT_EQ(SendMessageW(lv, LVM_GETEDITCONTROL, 0, 0), 0);
      EXPECT_EQ(TextOf(lv, 1), c.after);
      // A refused edit leaves no editor to type into, so the rest of the checks do not apply.
      continue;
    }
    ASSERT_TRUE(edit);
    EXPECT_EQ(reinterpret_cast<HWND>(SendMessageW(lv, LVM_GETEDITCONTROL, 0, 0)), edit);
    EXPECT_EQ(GetFocus(), edit);
    QkUi_Type(c.typed);  // replaces the selected text
    Press(c.endKey);
    // The editor window has to be gone by the time the key has been handled, and
    // LVM_GETEDITCONTROL must no longer hand it out.
    EXPECT_FALSE(IsWindow(edit));
    EXPECT_EQ(SendMessageW(lv, LVM_GETEDITCONTROL, 0, 0), 0);
    const std::vector<LvNote> end = Take(LVN_ENDLABELEDITW);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].item, 1);
    // When the owner refuses the text, the notification still carries what was typed. Only a
    // cancel, here through Escape, gives a null text.
    EXPECT_EQ(end[0].textNull, c.endNull);
    if (!c.endNull) { EXPECT_EQ(end[0].text, c.typed); }
    EXPECT_EQ(TextOf(lv, 1), c.after);
    EXPECT_EQ(GetFocus(), lv);
  }
  // The editor exists while the owner is asked: the owner may select a part of the text, which
  // typing then replaces.
  handler = [this](HWND h, UINT m, WPARAM w, LPARAM l) -> std::optional<LRESULT> {
    if (m == WM_NOTIFY && reinterpret_cast<NMHDR*>(l)->code == LVN_BEGINLABELEDITW) {
      HWND e = reinterpret_cast<HWND>(SendMessageW(list_, LVM_GETEDITCONTROL, 0, 0));
      editSeenAtBegin_ = e != nullptr;
      // Selects characters 0 to 2 of "Row 1", so typing "Take" leaves " 1" standing and gives
      // "Take 1". This works only if the list selects the whole text before it asks the owner;
      // selecting it afterwards would undo this choice and give "Take".
      if (e) SendMessageW(e, EM_SETSEL, 0, 3);  // "Row"
    }
    return OnParent(h, m, w, l);
  };
  refuseEdit = false;
  acceptEdit = true;
  ASSERT_TRUE(SendMessageW(lv, LVM_EDITLABELW, 1, 0));
  EXPECT_TRUE(editSeenAtBegin_);
  QkUi_Type(u"Take");
  Press(VK_RETURN);
  EXPECT_EQ(TextOf(lv, 1), u"Take 1");
  // Back to the plain handler, so that the edits below start with the list's own selection.
  handler = [this](HWND h, UINT m, WPARAM w, LPARAM l) { return OnParent(h, m, w, l); };
  // Losing the focus commits; deleting the edited row cancels.
  refuseEdit = false;
  acceptEdit = true;
  HWND edit = reinterpret_cast<HWND>(SendMessageW(lv, LVM_EDITLABELW, 0, 0));
  ASSERT_TRUE(edit);
  notes_.clear();
  // Moving the focus to another window ends the edit without any key, and the owner hears of it
  // once.
  SetFocus(parent_);
  QkUi_PumpIdle();
  EXPECT_FALSE(IsWindow(edit));
  ASSERT_EQ(Take(LVN_ENDLABELEDITW).size(), 1u);
  edit = reinterpret_cast<HWND>(SendMessageW(lv, LVM_EDITLABELW, 2, 0));
  ASSERT_TRUE(edit);
  notes_.clear();
  // The row vanishes under its editor, so there is no item left to take a new text. The list has
  // to close the editor and report a cancel.
  ASSERT_TRUE(SendMessageW(lv, LVM_DELETEITEM, 2, 0));
  EXPECT_FALSE(IsWindow(edit));
  const std::vector<LvNote> end = Take(LVN_ENDLABELEDITW);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_TRUE(end[0].textNull);
}

// ---- sorting -------------------------------------------------------------------------------------------
// Compares the keys kept in the upper bits of the item data (the lower 20 bits: the first place).
int CALLBACK CompareByKey(LPARAM a, LPARAM b, LPARAM direction) {
  // The right shift keeps the sign and drops the place: key -5 at place 7 is stored as -5242873,
  // and shifting that by 20 bits gives -5 again.
  const int64_t ka = int64_t(a) >> 20, kb = int64_t(b) >> 20;
  // direction is 1 or -1 and turns the result round for a descending sort. Equal keys give 0
  // either way, which leaves their order to the sort itself and so lets the test see whether it is
  // stable.
  return int(direction) * (ka < kb ? -1 : ka > kb ? 1 : 0);
}

// Python's sorted() of the keys (stable, like LVM_SORTITEMS): the first places in sorted order.
std::vector<int> PythonSortedPlaces(const std::vector<int>& keys, bool reverse) {
  // mkstemp writes the real name over the X characters, so this has to be a writable array.
  // Failures below return an empty vector, which the caller notices by its size.
  char path[] = "/tmp/qk_lvsort_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  // Written as one key per line, which the script reads line by line with int().
  std::string text;
  for (int k : keys) text += std::to_string(k) + "\n";
  if (write(fd, text.data(), text.size()) != ssize_t(text.size())) return {};
  close(fd);
  // sorted(reverse=True) keeps equal keys in their first order too.
  const std::string cmd = std::string("/usr/bin/python3 -I -S -c \"import sys; k=[int(x) for x in open(sys.argv[1])]; "
                                      "print(' '.join(str(i) for i in sorted(range(len(k)), key=lambda i: k[i], "
                                      "reverse=") +
                          (reverse ? "True" : "False") + ")))\" " + path;
  // The script prints places, not keys. The keys 5, 3, 5 give 1 0 2, and 0 2 1 in reverse: place 0
  // stays before place 2 both times.
  std::vector<int> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    int v = 0;
    while (fscanf(p, "%d", &v) == 1) out.push_back(v);
    // Waits for Python to finish, so the file is removed only after it has been read.
    pclose(p);
  }
  unlink(path);
  return out;
}

TEST_F(ListViewTest, SortItemsMatchesPythonSortedOnTenThousandItems) {
  HWND lv = MakeList(LVS_REPORT);
  AddColumns(lv, {100});
  // Must stay below 2 to the power of 20 (1048576), because a row's first place is kept in the
  // lower 20 bits of its item data.
  constexpr int kN = 10000;
  // A fixed seed gives the same keys in each run.
  std::mt19937 rng(20);
  std::vector<int> keys(kN);
  // Gives -250 to 249, about 20 rows per key. The conversion to int comes before the subtraction,
  // which would otherwise wrap round in unsigned arithmetic.
  for (int& k : keys) k = int(rng() % 500) - 250;  // many equal keys: stability shows
  // Announces the row count so that the list can reserve room. It adds no rows, so the insertions
  // below still start at 0.
  SendMessageW(lv, LVM_SETITEMCOUNT, kN, 0);
  for (int i = 0; i < kN; ++i) {
    LVITEMW it = {};
    it.mask = LVIF_TEXT | LVIF_PARAM;
    it.iItem = i;
    // The rows keep no text of their own; the comparison works on the item data alone.
    it.pszText = LPSTR_TEXTCALLBACKW;
    // The shift leaves the lower 20 bits zero, for negative keys too, so the place can be put in
    // with OR without disturbing the key.
    it.lParam = (LPARAM(keys[size_t(i)]) << 20) | i;
    ASSERT_EQ(SendMessageW(lv, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it)), i);
  }
  // The focused row keeps its focus wherever it goes.
  LVITEMW st = {};
  st.stateMask = st.state = LVIS_FOCUSED | LVIS_SELECTED;
  SendMessageW(lv, LVM_SETITEMSTATE, 1234, reinterpret_cast<LPARAM>(&st));
  for (int direction : {1, -1}) {
    // Sorting descending after ascending: equal keys stay in their ascending order, which is the
    // first order (the sort is stable both times).
    const std::vector<int> want = PythonSortedPlaces(keys, direction < 0);
    // Stops here if the script could not run, so that this does not look like a wrong sort order.
    ASSERT_EQ(want.size(), size_t(kN)) << "python3 gave no order";
    // wParam is handed to each comparison as its third argument, which is how the direction gets
    // there.
    ASSERT_TRUE(SendMessageW(lv, LVM_SORTITEMS, WPARAM(direction), reinterpret_cast<LPARAM>(&CompareByKey)));
    std::vector<int> got(kN);
    for (int i = 0; i < kN; ++i) {
      LVITEMW it = {};
      it.mask = LVIF_PARAM;
      it.iItem = i;
      SendMessageW(lv, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
      // Takes the lower 20 bits, the row's place before any sorting. This holds for negative keys
      // as well.
      got[size_t(i)] = int(it.lParam & 0xFFFFF);
    }
    EXPECT_EQ(got, want) << "direction " << direction;
    const int f = Focused(lv);
    ASSERT_GE(f, 0);
    // The focus has to travel with the row and not stay at the index: whatever index has it now
    // must hold the row first inserted at 1234.
    EXPECT_EQ(got[size_t(f)], 1234);
  }
}

// A comparison that answers at random must not take the sort out of bounds or lose items.
int CALLBACK CompareAtRandom(LPARAM, LPARAM, LPARAM state) {
  // The third argument carries a pointer to the test's generator, which therefore has to outlive
  // the sort.
  auto* rng = reinterpret_cast<std::mt19937*>(state);
  // The remainder 0, 1 or 2 becomes -1, 0 or 1. The same pair may get different answers, so no
  // consistent order exists.
  return int((*rng)() % 3) - 1;
}

TEST_F(ListViewTest, SortWithAnInconsistentComparisonKeepsEveryItem) {
  HWND lv = MakeList(LVS_REPORT);
  AddColumns(lv, {100});
  AddRows(lv, 300);
  std::mt19937 rng(7);
  ASSERT_TRUE(
      SendMessageW(lv, LVM_SORTITEMS, reinterpret_cast<WPARAM>(&rng), reinterpret_cast<LPARAM>(&CompareAtRandom)));
  // A set drops repeats, so 300 entries from 300 rows prove that no row was lost and none appears
  // twice.
  std::set<LPARAM> params;
  for (int i = 0; i < 300; ++i) {
    LVITEMW it = {};
    it.mask = LVIF_PARAM;
    it.iItem = i;
    SendMessageW(lv, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    params.insert(it.lParam);
  }
  EXPECT_EQ(params.size(), 300u);
}

// ---- columns ---------------------------------------------------------------------------------------------
TEST_F(ListViewTest, ColumnOrderRoundTripsAndMovesTheCells) {
  HWND lv = MakeList(LVS_REPORT, 400, 200, LVS_EX_HEADERDRAGDROP | LVS_EX_FULLROWSELECT);
  AddColumns(lv, {100, 60, 70, 80});
  AddRows(lv, 2);
  HWND header = reinterpret_cast<HWND>(SendMessageW(lv, LVM_GETHEADER, 0, 0));
  ASSERT_TRUE(header);
  EXPECT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 4);
  // The array is indexed by place on screen and holds column indexes. With these widths column 2
  // covers 0 to 70, column 0 covers 70 to 170, column 3 covers 170 to 250 and column 1 covers 250
  // to 310.
  int order[4] = {2, 0, 3, 1};
  ASSERT_TRUE(SendMessageW(lv, LVM_SETCOLUMNORDERARRAY, 4, reinterpret_cast<LPARAM>(order)));
  int back[4] = {};
  ASSERT_TRUE(SendMessageW(lv, LVM_GETCOLUMNORDERARRAY, 4, reinterpret_cast<LPARAM>(back)));
  EXPECT_EQ(std::vector<int>(back, back + 4), std::vector<int>(order, order + 4));
  for (int c = 0; c < 4; ++c) {
    LVCOLUMNW col = {};
    col.mask = LVCF_ORDER | LVCF_WIDTH;
    ASSERT_TRUE(SendMessageW(lv, LVM_GETCOLUMNW, WPARAM(c), reinterpret_cast<LPARAM>(&col)));
    // A column's iOrder is the inverse of the array: column 0 reports place 1, and order[1] is 0.
    // The header must agree when asked the other way round.
    EXPECT_EQ(order[col.iOrder], c);
    EXPECT_EQ(SendMessageW(header, HDM_ORDERTOINDEX, WPARAM(col.iOrder), 0), c);
  }
  // Column 2 is shown first, column 0 (with the label) after it.
  RECT cell = {};
  // LVM_GETSUBITEMRECT takes its input from the rectangle it fills: the subitem in top and the
  // wanted part in left.
  cell.top = 2;
  cell.left = LVIR_BOUNDS;
  ASSERT_TRUE(SendMessageW(lv, LVM_GETSUBITEMRECT, 0, reinterpret_cast<LPARAM>(&cell)));
  EXPECT_EQ(cell.left, 0);
  EXPECT_EQ(cell.right, 70);
  const RECT label = ItemRect(lv, 0, LVIR_LABEL);
  EXPECT_GE(label.left, 70);
  EXPECT_LE(label.right, 170);
  LVHITTESTINFO hi = {};
  // x = 30 lies within the first 70 pixels, where column 2 is shown, so the hit has to name
  // subitem 2 although it is at the far left.
  hi.pt = POINT{30, Centre(label).y};
  EXPECT_EQ(SendMessageW(lv, LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&hi)), 0);
  EXPECT_EQ(hi.iSubItem, 2);
  // Orders that are no permutation, or of another length, change nothing.
  int dup[4] = {0, 0, 1, 2}, shortOne[3] = {0, 1, 2};
  EXPECT_FALSE(SendMessageW(lv, LVM_SETCOLUMNORDERARRAY, 4, reinterpret_cast<LPARAM>(dup)));
  EXPECT_FALSE(SendMessageW(lv, LVM_SETCOLUMNORDERARRAY, 3, reinterpret_cast<LPARAM>(shortOne)));
  ASSERT_TRUE(SendMessageW(lv, LVM_GETCOLUMNORDERARRAY, 4, reinterpret_cast<LPARAM>(back)));
  EXPECT_EQ(std::vector<int>(back, back + 4), std::vector<int>(order, order + 4));
  // Titles and formats: the first column is always left-aligned; a new title reaches the header.
  char16_t title[32] = {};
  LVCOLUMNW get = {};
  get.mask = LVCF_TEXT | LVCF_FMT;
  get.pszText = title;
  get.cchTextMax = 32;
  ASSERT_TRUE(SendMessageW(lv, LVM_GETCOLUMNW, 1, reinterpret_cast<LPARAM>(&get)));
  EXPECT_EQ(std::u16string(title), u"Col1");
  EXPECT_EQ(get.fmt & LVCFMT_JUSTIFYMASK, LVCFMT_RIGHT);
  // Asks for right alignment on column 0. The new title is taken, while the alignment reads back
  // as left.
  LVCOLUMNW set = {};
  set.mask = LVCF_TEXT | LVCF_FMT;
  set.fmt = LVCFMT_RIGHT;
  set.pszText = const_cast<LPWSTR>(u"Wave");
  ASSERT_TRUE(SendMessageW(lv, LVM_SETCOLUMNW, 0, reinterpret_cast<LPARAM>(&set)));
  ASSERT_TRUE(SendMessageW(lv, LVM_GETCOLUMNW, 0, reinterpret_cast<LPARAM>(&get)));
  EXPECT_EQ(std::u16string(title), u"Wave");
  EXPECT_EQ(get.fmt & LVCFMT_JUSTIFYMASK, LVCFMT_LEFT);
  // Reads the title from the header itself, to show that the list and its header do not hold
  // different titles.
  HDITEMW hdi = {};
  hdi.mask = HDI_TEXT;
  hdi.pszText = title;
  hdi.cchTextMax = 32;
  ASSERT_TRUE(SendMessageW(header, HDM_GETITEMW, 0, reinterpret_cast<LPARAM>(&hdi)));
  EXPECT_EQ(std::u16string(title), u"Wave");
  // Sizing to the contents: at least the widest text; with the header's title, the column shown
  // last reaches the right edge.
  LVITEMW sub = {};
  sub.iSubItem = 3;
  sub.pszText = const_cast<LPWSTR>(u"A rather long subitem text");
  SendMessageW(lv, LVM_SETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&sub));
  const int textW = int(SendMessageW(lv, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(sub.pszText)));
  // The two automatic widths are negative constants, so they are cut to 16 bits and passed in the
  // low word.
  ASSERT_TRUE(SendMessageW(lv, LVM_SETCOLUMNWIDTH, 3, MAKELPARAM(WORD(LVSCW_AUTOSIZE), 0)));
  const int autoW = int(SendMessageW(lv, LVM_GETCOLUMNWIDTH, 3, 0));
  EXPECT_GE(autoW, textW);
  EXPECT_LT(autoW, textW + 30);
  // Column 1 is shown last, so sizing it to its header stretches it over the space that the other
  // columns leave.
  ASSERT_TRUE(SendMessageW(lv, LVM_SETCOLUMNWIDTH, 1, MAKELPARAM(WORD(LVSCW_AUTOSIZE_USEHEADER), 0)));
  RECT client;
  GetClientRect(lv, &client);
  RECT last = {};
  SendMessageW(header, HDM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&last));
  EXPECT_EQ(last.right, client.right);
  // Deleting the columns one by one from the front, as a view change does, keeps widths and texts.
  std::vector<int> widths;
  // Removing column 0 moves the others down by one, so reading and deleting index 0 visits them in
  // index order. The loop ends when no column is left and LVM_GETCOLUMNW fails.
  for (;;) {
    LVCOLUMNW col = {};
    col.mask = LVCF_WIDTH;
    if (!SendMessageW(lv, LVM_GETCOLUMNW, 0, reinterpret_cast<LPARAM>(&col))) break;
    widths.push_back(col.cx);
    ASSERT_TRUE(SendMessageW(lv, LVM_DELETECOLUMN, 0, 0));
  }
  // By index: 100 as created, then column 1 with what is left after 70 + 100 (170) and the width
  // of column 3, then 70, then the width sized to the long text.
  EXPECT_EQ(widths, (std::vector<int>{100, int(client.right) - 170 - autoW, 70, autoW}));
  EXPECT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 0);
}

TEST_F(ListViewTest, HeaderClicksTrackingAndDraggingReachTheOwner) {
  HWND lv = MakeList(LVS_REPORT, 400, 200, LVS_EX_HEADERDRAGDROP);
  AddColumns(lv, {100, 60, 70});
  AddRows(lv, 2);
  HWND header = reinterpret_cast<HWND>(SendMessageW(lv, LVM_GETHEADER, 0, 0));
  RECT hr = {};
  GetClientRect(header, &hr);
  const int y = hr.bottom / 2;
  // Filters like TakeCodes but keeps the log, because Take is called on the same notifications
  // afterwards.
  auto codes = [&] {
    std::vector<UINT> out;
    for (const LvNote& n : notes_)
      if (n.code != NM_CUSTOMDRAW && n.code != LVN_GETDISPINFOW) out.push_back(n.code);
    return out;
  };
  // A click on column 1's title: the header's click, then the list's column click.
  QkUi_Advance(1000);
  notes_.clear();
  // Column 1 covers 100 to 160, so x = 130 is the middle of its title, well away from the
  // dividers.
  QkUi_Click(header, 130, y, VK_LBUTTON);
  EXPECT_EQ(codes(), (std::vector<UINT>{HDN_ITEMCLICKW, LVN_COLUMNCLICK}));
  ASSERT_EQ(Take(LVN_COLUMNCLICK).size(), 1u);
  EXPECT_EQ(Take(LVN_COLUMNCLICK)[0].sub, 1);
  // A column click belongs to no row: the item is -1 and the column is in sub.
  EXPECT_EQ(Take(LVN_COLUMNCLICK)[0].item, -1);
  // Column 0's divider dragged 30 pixels right: tracking, then the width change.
  QkUi_Advance(1000);
  notes_.clear();
  QkUi_Drag(header, 100, y, 130, y);
  std::vector<UINT> got = codes();
  // How many tracking and width notifications come depends on the mouse moves in between, so they
  // are taken out before the order of the rest is compared.
  std::erase(got, HDN_TRACKW);
  std::erase(got, HDN_ITEMCHANGINGW);  // live changes while tracking (full drag)
  std::erase(got, HDN_ITEMCHANGEDW);
  EXPECT_EQ(got, (std::vector<UINT>{HDN_BEGINTRACKW, HDN_ENDTRACKW}));
  EXPECT_FALSE(Take(HDN_TRACKW).empty());
  // For this code sub holds the width. The last one told must be the final width, 100 + 30.
  EXPECT_EQ(Take(HDN_ITEMCHANGEDW).back().sub, 130);
  EXPECT_EQ(SendMessageW(lv, LVM_GETCOLUMNWIDTH, 0, 0), 130);
  EXPECT_EQ(ItemRect(lv, 0, LVIR_LABEL).right, 130);
  // The owner may refuse the tracking.
  refuseTrack = true;
  QkUi_Advance(1000);
  // The divider now stands at 130. With the tracking refused, the same kind of drag has to leave
  // the width alone.
  QkUi_Drag(header, 130, y, 160, y);
  EXPECT_EQ(SendMessageW(lv, LVM_GETCOLUMNWIDTH, 0, 0), 130);
  refuseTrack = false;
  // Column 0 (130 wide) dragged 35 pixels right: its middle passes the middle of column 2 (60 to
  // 130), so it goes last: the order becomes 1, 2, 0.
  QkUi_Advance(1000);
  notes_.clear();
  // Moves the middle of column 0 from 65 to 100, past 95, the middle of column 2 once column 0 is
  // taken out of the row. The press at 40 is clear of the dividers.
  QkUi_Drag(header, 40, y, 75, y);
  ASSERT_EQ(Take(HDN_BEGINDRAG).size(), 1u);
  const std::vector<LvNote> ends = Take(HDN_ENDDRAG);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].item, 0);
  EXPECT_EQ(ends[0].sub, 2);
  EXPECT_TRUE(Take(HDN_ITEMCLICKW).empty());
  int order[3] = {};
  // Answer returns 0 for HDN_ENDDRAG, which lets the header carry out the move itself. The list
  // must then report the new order as its own.
  ASSERT_TRUE(SendMessageW(lv, LVM_GETCOLUMNORDERARRAY, 3, reinterpret_cast<LPARAM>(order)));
  EXPECT_EQ(std::vector<int>(order, order + 3), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(ItemRect(lv, 0, LVIR_LABEL).right, 60 + 70 + 130);
  // A double click on a divider.
  QkUi_Advance(1000);
  notes_.clear();
  // The order is now 1, 2, 0, so x = 60 is the right edge of column 1, which is the item that the
  // notification must name.
  QkUi_Click(header, 60, y, VK_LBUTTON);
  QkUi_Click(header, 60, y, VK_LBUTTON);
  const std::vector<LvNote> dbl = Take(HDN_DIVIDERDBLCLICKW);
  ASSERT_EQ(dbl.size(), 1u);
  EXPECT_EQ(dbl[0].item, 1);
  // A double click on a title: one column click, then the double click.
  QkUi_Advance(1000);
  notes_.clear();
  QkUi_Click(header, 20, y, VK_LBUTTON);
  QkUi_Click(header, 20, y, VK_LBUTTON);
  EXPECT_EQ(codes(), (std::vector<UINT>{HDN_ITEMCLICKW, LVN_COLUMNCLICK, HDN_ITEMDBLCLICKW}));
}

// ---- geometry --------------------------------------------------------------------------------------------
TEST_F(ListViewTest, ReportHitTestAgreesWithItemRectangles) {
  HWND lv = MakeList(LVS_REPORT, 320, 200);
  HIMAGELIST il = ImageList_Create(16, 16, ILC_COLOR32, 1, 1);
  lists_.push_back(il);
  SendMessageW(lv, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(il));
  SendMessageW(lv, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  // The widths add up to 290, which leaves some empty space to the right of the last column for
  // the misses tested below.
  AddColumns(lv, {120, 80, 90});
  AddRows(lv, 100);
  HWND header = reinterpret_cast<HWND>(SendMessageW(lv, LVM_GETHEADER, 0, 0));
  RECT hr = {};
  GetWindowRect(header, &hr);
  const int headerH = hr.bottom - hr.top;
  ASSERT_GT(headerH, 0);
  const RECT r0 = ItemRect(lv, 0, LVIR_BOUNDS);
  const int rowH = r0.bottom - r0.top;
  // The header is a child window inside the list, so row coordinates start below it and not at 0.
  EXPECT_EQ(r0.top, headerH);
  EXPECT_EQ(r0.left, 0);
  EXPECT_EQ(r0.right, 290);
  EXPECT_GE(rowH, 16);
  for (int top : {0, 40}) {
    // In this view the vertical distance is given in pixels, so 40 rows are 40 times the row
    // height.
    if (top) SendMessageW(lv, LVM_SCROLL, 0, top * rowH);
    ASSERT_EQ(SendMessageW(lv, LVM_GETTOPINDEX, 0, 0), top);
    for (int k = 0; k < 5; ++k) {
      const int i = top + k;
      const RECT b = ItemRect(lv, i, LVIR_BOUNDS), icon = ItemRect(lv, i, LVIR_ICON);
      const RECT label = ItemRect(lv, i, LVIR_LABEL);
      // Measured from the row now at the top: after scrolling, row 40 must sit where row 0 was.
      EXPECT_EQ(b.top, headerH + k * rowH) << i;
      EXPECT_EQ(icon.right - icon.left, 16);
      EXPECT_LE(icon.right, label.left);
      EXPECT_EQ(label.right, 120);
      struct Probe {
        POINT pt;
        int item;
        UINT flags;
      };
      // x = 250 lies in column 2, which covers 200 to 290. With full-row selection a hit there
      // counts as a hit on the label.
      for (const Probe& p : {Probe{Centre(icon), i, LVHT_ONITEMICON}, Probe{Centre(label), i, LVHT_ONITEMLABEL},
                             Probe{POINT{250, Centre(b).y}, i, LVHT_ONITEMLABEL}}) {
        LVHITTESTINFO hi = {};
        hi.pt = p.pt;
        EXPECT_EQ(SendMessageW(lv, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hi)), p.item);
        EXPECT_EQ(hi.flags, p.flags);
      }
    }
  }
  // Without full-row selection the other columns are no hit; neither is empty space.
  SendMessageW(lv, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, 0);
  LVHITTESTINFO hi = {};
  hi.pt = POINT{250, headerH + rowH / 2};
  EXPECT_EQ(SendMessageW(lv, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hi)), -1);
  // x = 305 is to the right of all columns. The probe after it is over the header, where no row
  // may be reported.
  hi.pt = POINT{305, headerH + rowH / 2};
  EXPECT_EQ(SendMessageW(lv, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hi)), -1);
  hi.pt = POINT{10, headerH / 2};
  EXPECT_EQ(SendMessageW(lv, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hi)), -1);
}

TEST_F(ListViewTest, ListAndIconViewsHitEveryItemWhereItsRectangleSays) {
  for (DWORD view : {DWORD(LVS_LIST), DWORD(LVS_ICON)}) {
    HWND lv = MakeList(view, 300, 200);
    const int size = view == LVS_ICON ? 32 : 16;
    SendMessageW(lv, LVM_SETIMAGELIST, view == LVS_ICON ? LVSIL_NORMAL : LVSIL_SMALL,
                 reinterpret_cast<LPARAM>(ImageList_Create(size, size, ILC_COLOR32, 1, 1)));  // the list's own
    AddRows(lv, 40);
    int n = 0;
    for (int i = 0; i < 40; ++i) {
      const RECT label = ItemRect(lv, i, LVIR_LABEL), icon = ItemRect(lv, i, LVIR_ICON);
      RECT client;
      GetClientRect(lv, &client);
      // Rows that are partly outside are left out, because their centre may not be visible. The
      // count n keeps the test from passing with nearly all rows skipped.
      if (label.right > client.right || label.bottom > client.bottom) continue;
      ++n;
      LVHITTESTINFO hi = {};
      hi.pt = Centre(label);
      EXPECT_EQ(SendMessageW(lv, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hi)), i) << view;
      EXPECT_EQ(hi.flags, LVHT_ONITEMLABEL);
      EXPECT_EQ(icon.right - icon.left, size);
      hi.pt = Centre(icon);
      EXPECT_EQ(SendMessageW(lv, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hi)), i);
      EXPECT_EQ(hi.flags, LVHT_ONITEMICON);
    }
    EXPECT_GT(n, 4) << view;
    // Right moves a column in the list, one item among icons.
    SetFocus(lv);
    Press(VK_HOME);
    Press(VK_RIGHT);
    // In both views the item reached has to touch the first one: the same top, and its left edge
    // on the first one's right edge.
    const RECT r0 = ItemRect(lv, 0, LVIR_BOUNDS), rf = ItemRect(lv, Focused(lv), LVIR_BOUNDS);
    EXPECT_EQ(rf.top, r0.top) << view;
    EXPECT_EQ(rf.left, r0.right) << view;
    DestroyWindow(lv);
  }
}

// ---- callbacks and painting ------------------------------------------------------------------------------
TEST_F(ListViewTest, CallbackTextIsAskedOnlyForTheRowsShown) {
  HWND lv = MakeList(LVS_REPORT, 320, 200, LVS_EX_DOUBLEBUFFER);
  AddColumns(lv, {120, 80});
  constexpr int kN = 100000;
  SendMessageW(lv, LVM_SETITEMCOUNT, kN, 0);
  for (int i = 0; i < kN; ++i) {
    LVITEMW it = {};
    it.mask = LVIF_TEXT | LVIF_PARAM;
    it.iItem = i;
    it.pszText = LPSTR_TEXTCALLBACKW;
    it.lParam = i;
    SendMessageW(lv, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it));
    // Lets the list paint while it is being filled, so that painting also meets a list that is
    // still growing.
    if (i % 10000 == 0) QkUi_PumpIdle();  // paints in between ask for what shows then
  }
  for (int i = 0; i < kN; ++i) {
    LVITEMW it = {};
    it.iSubItem = 1;
    it.pszText = LPSTR_TEXTCALLBACKW;
    SendMessageW(lv, LVM_SETITEMTEXTW, WPARAM(i), reinterpret_cast<LPARAM>(&it));
  }
  // Filling the list caused requests as well; just those of the full repaint below are to be
  // counted.
  asked_.clear();
  InvalidateRect(lv, nullptr, TRUE);
  QkUi_PumpIdle();
  RECT client;
  GetClientRect(lv, &client);
  const RECT r0 = ItemRect(lv, 0, LVIR_BOUNDS);
  const int rowH = r0.bottom - r0.top;
  // Rounds up, so a row cut off at the bottom counts as shown. With 176 pixels below the header
  // and rows of 17, (176 + 16) / 17 gives 11: ten whole rows and a part of one.
  const int shown = (client.bottom - r0.top + rowH - 1) / rowH;
  // Checks the set of rows and then the number of requests: with two columns, a row that is asked
  // for twice would show in the count although the set is the same.
  auto expectRows = [&](int first) {
    std::set<int> rows(asked_.begin(), asked_.end());
    std::set<int> want;
    for (int i = first; i < first + shown && i < kN; ++i) want.insert(i);
    EXPECT_EQ(rows, want);
    EXPECT_EQ(asked_.size(), 2 * want.size()) << "the label and one subitem per row";
    asked_.clear();
  };
  expectRows(0);
  SendMessageW(lv, LVM_ENSUREVISIBLE, kN - 1, FALSE);
  QkUi_PumpIdle();
  const int top = int(SendMessageW(lv, LVM_GETTOPINDEX, 0, 0));
  // The list has scrolled to its end. The stop at kN in expectRows matters here, since the cut-off
  // place at the bottom may have no row.
  EXPECT_GT(top, kN - shown - 1);
  // Drops the requests of the paint that the scrolling caused, so that just one full repaint is
  // counted.
  asked_.clear();
  InvalidateRect(lv, nullptr, TRUE);
  QkUi_PumpIdle();
  expectRows(top);
  // The text shown is the owner's.
  EXPECT_EQ(TextOf(lv, 77, 1), u"cb 77.1");
}

TEST_F(ListViewTest, CallbackImagesKeptWithDiSetItemAreAskedOnce) {
  HWND lv = MakeList(LVS_REPORT);
  HIMAGELIST il = ImageList_Create(16, 16, ILC_COLOR32, 1, 1);
  SendMessageW(lv, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(il));  // the list's own
  AddColumns(lv, {150});
  for (int i = 0; i < 3; ++i) {
    LVITEMW it = {};
    it.mask = LVIF_TEXT | LVIF_IMAGE;
    it.iItem = i;
    // A fixed text, so each display request in this test is for an image.
    it.pszText = const_cast<LPWSTR>(u"x");
    it.iImage = I_IMAGECALLBACK;
    SendMessageW(lv, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it));
  }
  // The order matters: once an answer has been kept the item is no callback item any more, so the
  // case without keeping has to run first.
  for (bool keep : {false, true}) {
    keepImages = keep;
    for (int pass = 0; pass < 2; ++pass) {
      asked_.clear();
      InvalidateRect(lv, nullptr, TRUE);
      QkUi_PumpIdle();
      // The first pass with keeping still asks for all three images, because nothing has been
      // stored until then.
      const size_t want = keep && pass == 1 ? 0u : 3u;
      EXPECT_EQ(asked_.size(), want) << "keep " << keep << " pass " << pass;
    }
  }
  LVITEMW it = {};
  it.mask = LVIF_IMAGE;
  it.iItem = 1;
  SendMessageW(lv, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
  EXPECT_EQ(it.iImage, 0);
}

TEST_F(ListViewTest, CustomDrawStagesAndAnswers) {
  HWND lv = MakeList(LVS_REPORT, 320, 120);
  AddColumns(lv, {100, 60, 60});
  AddRows(lv, 3);
  // The answer to the first stage decides what follows: this one asks for a call per row and for
  // one at the end of the whole paint. The answer per row in turn asks for its subitems and a call
  // after the row.
  drawAnswerPre = CDRF_NOTIFYITEMDRAW | CDRF_NOTIFYPOSTPAINT;
  drawAnswerItem = CDRF_NOTIFYSUBITEMDRAW | CDRF_NOTIFYPOSTPAINT;
  greenRow = 0;
  skipRow = 1;
  stages_.clear();
  InvalidateRect(lv, nullptr, TRUE);
  QkUi_PumpIdle();
  constexpr DWORD kSub = CDDS_ITEMPREPAINT | CDDS_SUBITEM;
  // Row 0 and row 2 go through all their stages, with subitem calls for columns 1 and 2. Stages
  // that concern the whole list carry item 0.
  const std::vector<Stage> want = {
      {CDDS_PREPAINT, 0, 0},     {CDDS_ITEMPREPAINT, 0, 0}, {kSub, 0, 1},           {kSub, 0, 2},
      {CDDS_ITEMPOSTPAINT, 0, 0}, {CDDS_ITEMPREPAINT, 1, 0},  // skipped: no subitems, no post-paint
      {CDDS_ITEMPREPAINT, 2, 0}, {kSub, 2, 1},              {kSub, 2, 2},           {CDDS_ITEMPOSTPAINT, 2, 0},
      {CDDS_POSTPAINT, 0, 0},
  };
  EXPECT_EQ(stages_, want);
  // The owner's colour is used for row 0's label; the skipped row shows nothing but background.
  HBITMAP snap = QkUi_Snapshot(lv);
  ASSERT_TRUE(snap);
  RECT wr;
  GetWindowRect(lv, &wr);
  POINT origin = {0, 0};
  ClientToScreen(lv, &origin);
  // The snapshot covers the whole window with its frame, while item rectangles are in client
  // coordinates. This offset leads from one to the other.
  const int ox = origin.x - wr.left, oy = origin.y - wr.top;
  const RECT l0 = ItemRect(lv, 0, LVIR_LABEL), l1 = ItemRect(lv, 1, LVIR_LABEL);
  // A point close to the label's right edge and top, clear of the short text, so that it shows the
  // background colour. Pixels have red in the upper byte, so RGB(0, 128, 0) reads 0x008000.
  EXPECT_EQ(SnapPixel(snap, ox + l0.right - 3, oy + l0.top + 1), 0x008000u);
  std::vector<DWORD> row1(size_t(l1.right - l1.left) * size_t(l1.bottom - l1.top));
  ASSERT_TRUE(QkUi_ReadPixels(snap, ox + l1.left, oy + l1.top, l1.right - l1.left, l1.bottom - l1.top, row1.data()));
  const DWORD window = GetSysColor(COLOR_WINDOW);
  // System colours have red in the lowest byte and pixels have blue there, so the two are swapped:
  // 0x112233 becomes 0x332211.
  const DWORD bg = ((window & 0xFF) << 16) | (window & 0xFF00) | ((window >> 16) & 0xFF);
  EXPECT_TRUE(std::all_of(row1.begin(), row1.end(), [&](DWORD p) { return p == bg; }));
  DeleteObject(snap);
  // CDRF_SKIPDEFAULT at the start: nothing else is asked.
  drawAnswerPre = CDRF_SKIPDEFAULT;
  stages_.clear();
  InvalidateRect(lv, nullptr, TRUE);
  QkUi_PumpIdle();
  EXPECT_EQ(stages_, (std::vector<Stage>{{CDDS_PREPAINT, 0, 0}}));
}

TEST_F(ListViewTest, ScrollBarsWheelAndTypingMoveTheView) {
  HWND lv = MakeList(LVS_REPORT, 320, 160);
  AddColumns(lv, {150});
  AddRows(lv, 50);
  const int page = int(SendMessageW(lv, LVM_GETCOUNTPERPAGE, 0, 0));
  ASSERT_GT(page, 2);
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_ALL;
  ASSERT_TRUE(GetScrollInfo(lv, SB_VERT, &si));
  // The bar counts rows from 0, so its maximum is the last index, 49, and not the number of rows.
  EXPECT_EQ(si.nMax, 49);
  EXPECT_EQ(int(si.nPage), page);
  struct Case {
    UINT msg;
    WPARAM wp;
    int top;
  };
  // The positions build on each other. If 6 rows fit, the top goes 1, 7, 6, 44, 44, 0, 3, 0. The
  // last case would go six rows up from row 3 and has to stop at 0.
  const Case cases[] = {
      {WM_VSCROLL, SB_LINEDOWN, 1},
      {WM_VSCROLL, SB_PAGEDOWN, 1 + page},
      {WM_VSCROLL, SB_LINEUP, page},
      {WM_VSCROLL, SB_BOTTOM, 50 - page},
      {WM_VSCROLL, SB_PAGEDOWN, 50 - page},  // no further than the end
      {WM_VSCROLL, SB_TOP, 0},
      {WM_MOUSEWHEEL, WPARAM(MAKELONG(0, -WHEEL_DELTA)), 3},  // three rows a notch
      {WM_MOUSEWHEEL, WPARAM(MAKELONG(0, 2 * WHEEL_DELTA)), 0},
  };
  for (const Case& c : cases) {
    SendMessageW(lv, c.msg, c.wp, 0);
    EXPECT_EQ(SendMessageW(lv, LVM_GETTOPINDEX, 0, 0), c.top) << c.msg << " " << c.wp;
    // Reads the bar's position as well, which has to follow the wheel just as it follows the
    // scroll messages.
    si.fMask = SIF_POS;
    GetScrollInfo(lv, SB_VERT, &si);
    EXPECT_EQ(si.nPos, c.top);
  }
  // Typing finds rows by their beginning; the same letter again goes on to the next such row.
  AddItem(lv, u"Kick 1", 100);
  AddItem(lv, u"Kick 2", 101);
  AddItem(lv, u"Kazoo", 102);
  SetFocus(lv);
  QkUi_PumpIdle();
  QkUi_Type(u"kic");
  EXPECT_EQ(Focused(lv), 50);
  // Row 50 becomes the last whole row shown, so the top is 50 - page + 1.
  EXPECT_EQ(SendMessageW(lv, LVM_GETTOPINDEX, 0, 0), 51 - page) << "the found row shows at the bottom";
  // Long enough for the typed "kic" to be forgotten, so that the next letter starts a new search.
  QkUi_Advance(2000);
  // From row 50, the first k goes on to "Kick 2" in row 51 and the second to "Kazoo" in row 52.
  // Taken as one text, "kk" would match no row.
  QkUi_Type(u"kk");
  EXPECT_EQ(Focused(lv), 52);
  EXPECT_EQ(Selected(lv), (std::set<int>{52}));
  // Keys the list does not use go on to the system: the context-menu key asks for a menu.
  Clear();
  Press(VK_APPS);
  EXPECT_FALSE(Got(WM_CONTEXTMENU).empty());
}

TEST_F(ListViewTest, SelectionShowsByFocusAndStyle) {
  struct Case {
    DWORD style;
    bool focused;
    UINT state;
    int colour;  // COLOR_ of the label's background; -1: the list's background
  };
  // A selected row is highlighted while the list has the focus. Without it the row looks
  // unselected, or grey if the style asks for it. A drop target is highlighted whether or not the
  // list has the focus.
  const Case cases[] = {
      {0, true, LVIS_SELECTED, COLOR_HIGHLIGHT},
      {0, false, LVIS_SELECTED, -1},
      {LVS_SHOWSELALWAYS, false, LVIS_SELECTED, COLOR_BTNFACE},
      {0, false, LVIS_DROPHILITED, COLOR_HIGHLIGHT},
      {0, true, 0, -1},
  };
  for (const Case& c : cases) {
    HWND lv = MakeList(LVS_REPORT | c.style, 320, 100, LVS_EX_DOUBLEBUFFER);
    // An unusual background, so that an unmarked row can be told from one painted in a system
    // colour.
    SendMessageW(lv, LVM_SETBKCOLOR, 0, RGB(250, 240, 200));
    AddColumns(lv, {150});
    AddRows(lv, 2);
    LVITEMW st = {};
    // The mask covers both bits, so each case leaves row 1 with exactly the state it names.
    st.stateMask = LVIS_SELECTED | LVIS_DROPHILITED;
    st.state = c.state;
    SendMessageW(lv, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&st));
    // The focus is placed last, since it decides how the finished list has to be painted.
    SetFocus(c.focused ? lv : parent_);
    QkUi_PumpIdle();
    HBITMAP snap = QkUi_Snapshot(lv);
    const RECT label = ItemRect(lv, 1, LVIR_LABEL);
    const COLORREF want = c.colour < 0 ? RGB(250, 240, 200) : GetSysColor(c.colour);
    const DWORD px = SnapPixel(snap, label.right - 3, label.top + 2);
    EXPECT_EQ(px, DWORD(GetRValue(want)) << 16 | DWORD(GetGValue(want)) << 8 | GetBValue(want))
        << c.style << " " << c.focused << " " << c.state;
    DeleteObject(snap);
    DestroyWindow(lv);
  }
}

TEST_F(ListViewTest, OwnerDrawnReportAsksForRowHeightAndDrawsShownRows) {
  std::vector<DRAWITEMSTRUCT> drawn;
  // Installed before the list is made, because a fixed-height owner-drawn list asks for its row
  // height while it is being created. A handler set later would miss WM_MEASUREITEM.
  handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> std::optional<LRESULT> {
    if (m == WM_MEASUREITEM) {
      auto* mi = reinterpret_cast<MEASUREITEMSTRUCT*>(l);
      if (mi->CtlType == ODT_LISTVIEW) mi->itemHeight = 30;
      return TRUE;
    }
    if (m == WM_DRAWITEM) {
      // Copies the structure, which belongs to the sender and is good just for the length of the
      // message.
      drawn.push_back(*reinterpret_cast<DRAWITEMSTRUCT*>(l));
      return TRUE;
    }
    return OnParent(h, m, w, l);
  };
  HWND lv = MakeList(LVS_REPORT | LVS_OWNERDRAWFIXED, 320, 200);
  AddColumns(lv, {150});
  AddRows(lv, 20);
  const RECT r0 = ItemRect(lv, 0, LVIR_BOUNDS);
  EXPECT_EQ(r0.bottom - r0.top, 30);
  drawn.clear();
  InvalidateRect(lv, nullptr, TRUE);
  QkUi_PumpIdle();
  RECT client;
  GetClientRect(lv, &client);
  // Rounds up to count a row that is cut off at the bottom: 176 pixels give (176 + 29) / 30 = 6.
  const size_t shown = size_t((client.bottom - r0.top + 29) / 30);
  ASSERT_EQ(drawn.size(), shown);
  for (size_t k = 0; k < drawn.size(); ++k) {
    EXPECT_EQ(drawn[k].CtlType, UINT(ODT_LISTVIEW));
    EXPECT_EQ(drawn[k].itemID, UINT(k));
    // AddRows stores the row number as item data, so the owner has to get the same number back
    // here.
    EXPECT_EQ(drawn[k].itemData, ULONG_PTR(k));
    EXPECT_EQ(drawn[k].rcItem.top, r0.top + int(k) * 30);
  }
}

// ---- the header alone ---------------------------------------------------------------------------------------
TEST_F(ListViewTest, HeaderLayoutHitTestOrderAndCustomDraw) {
  HWND hd = Make(WS_CHILD | WS_VISIBLE | HDS_BUTTONS, 0, 0, 300, 24, parent_, 0, u"", 9, WC_HEADERW);
  ASSERT_TRUE(hd);
  for (int k = 0; k < 3; ++k) {
    HDITEMW it = {};
    it.mask = HDI_WIDTH | HDI_TEXT | HDI_LPARAM;
    it.cxy = 50 + 10 * k;  // 50, 60, 70
    it.pszText = const_cast<LPWSTR>(u"T");
    it.lParam = 100 + k;
    ASSERT_EQ(SendMessageW(hd, HDM_INSERTITEMW, WPARAM(k), reinterpret_cast<LPARAM>(&it)), k);
  }
  // An item inserted in front at order 3 takes index 0 and shows last.
  HDITEMW front = {};
  front.mask = HDI_WIDTH | HDI_ORDER;
  front.cxy = 40;
  front.iOrder = 3;
  ASSERT_EQ(SendMessageW(hd, HDM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&front)), 0);
  int order[4] = {};
  ASSERT_TRUE(SendMessageW(hd, HDM_GETORDERARRAY, 4, reinterpret_cast<LPARAM>(order)));
  // Inserting at index 0 turns the old items 0, 1 and 2 into 1, 2 and 3, which keep their places.
  // The new item 0 comes after them.
  EXPECT_EQ(std::vector<int>(order, order + 4), (std::vector<int>{1, 2, 3, 0}));
  RECT r = {};
  ASSERT_TRUE(SendMessageW(hd, HDM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r)));
  // The three items before it take 50 + 60 + 70 = 180 pixels, and its own width is 40.
  EXPECT_EQ(r.left, 180);
  EXPECT_EQ(r.right, 220);
  // Layout takes the header's strip off the top.
  RECT area = {5, 10, 205, 110};
  WINDOWPOS pos = {};
  // The header answers through both pointers: it fills pos with the place it wants and moves the
  // top of area below itself. The width is that of the area, 205 - 5 = 200.
  HDLAYOUT lay = {&area, &pos};
  ASSERT_TRUE(SendMessageW(hd, HDM_LAYOUT, 0, reinterpret_cast<LPARAM>(&lay)));
  EXPECT_EQ(pos.hwnd, hd);
  EXPECT_EQ(pos.x, 5);
  EXPECT_EQ(pos.y, 10);
  EXPECT_EQ(pos.cx, 200);
  EXPECT_GT(pos.cy, 10);
  EXPECT_EQ(area.top, 10 + pos.cy);
  struct Probe {
    int x;
    int item;
    UINT flags;
  };
  // Item 1 covers 0 to 50, item 2 50 to 110, item 3 110 to 180 and item 0 180 to 220. A divider
  // can be hit from both sides: x = 49 and x = 52 both give the divider of item 1, although 52
  // lies in item 2.
  for (const Probe& p : {Probe{20, 1, HHT_ONHEADER}, Probe{49, 1, HHT_ONDIVIDER}, Probe{52, 1, HHT_ONDIVIDER},
                         Probe{80, 2, HHT_ONHEADER}, Probe{200, 0, HHT_ONHEADER}, Probe{260, -1, HHT_NOWHERE},
                         Probe{-3, -1, HHT_TOLEFT}}) {
    HDHITTESTINFO hi = {};
    hi.pt = POINT{p.x, 5};
    EXPECT_EQ(SendMessageW(hd, HDM_HITTEST, 0, reinterpret_cast<LPARAM>(&hi)), p.item) << p.x;
    EXPECT_EQ(hi.flags, p.flags) << p.x;
  }
  // Deleting an item renumbers the order array.
  ASSERT_TRUE(SendMessageW(hd, HDM_DELETEITEM, 1, 0));
  ASSERT_TRUE(SendMessageW(hd, HDM_GETORDERARRAY, 3, reinterpret_cast<LPARAM>(order)));
  // Without item 1 the order 1, 2, 3, 0 becomes 2, 3, 0, and each index above the deleted one
  // drops by one.
  EXPECT_EQ(std::vector<int>(order, order + 3), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(SendMessageW(hd, HDM_ORDERTOINDEX, 2, 0), 0);
  // Custom draw: the stages in screen order, with each item's lParam.
  std::vector<std::pair<DWORD, LPARAM>> stages;
  handler = [&](HWND, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
    if (m != WM_NOTIFY || reinterpret_cast<NMHDR*>(l)->code != NM_CUSTOMDRAW) return std::nullopt;
    auto* cd = reinterpret_cast<NMCUSTOMDRAW*>(l);
    stages.emplace_back(cd->dwDrawStage, cd->lItemlParam);
    return cd->dwDrawStage == CDDS_PREPAINT ? LRESULT(CDRF_NOTIFYITEMDRAW) : LRESULT(CDRF_DODEFAULT);
  };
  InvalidateRect(hd, nullptr, TRUE);
  QkUi_PumpIdle();
  // The item with data 100 was deleted above, which leaves 101 and 102. The item inserted in front
  // was given no data, so it reports 0, and it comes last as on screen.
  const std::vector<std::pair<DWORD, LPARAM>> want = {
      {CDDS_PREPAINT, 0}, {CDDS_ITEMPREPAINT, 101}, {CDDS_ITEMPREPAINT, 102}, {CDDS_ITEMPREPAINT, 0}};
  EXPECT_EQ(stages, want);
  // The owner may destroy the header while it paints.
  handler = [&](HWND, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
    if (m != WM_NOTIFY || reinterpret_cast<NMHDR*>(l)->code != NM_CUSTOMDRAW) return std::nullopt;
    auto* cd = reinterpret_cast<NMCUSTOMDRAW*>(l);
    // The header is gone when this handler returns into its painting code, so it must not touch
    // its own data after that, even though the answer asks for further stages.
    if (cd->dwDrawStage == CDDS_ITEMPREPAINT) DestroyWindow(hd);
    return LRESULT(CDRF_NOTIFYITEMDRAW | CDRF_NOTIFYPOSTPAINT);
  };
  InvalidateRect(hd, nullptr, TRUE);
  QkUi_PumpIdle();
  EXPECT_FALSE(IsWindow(hd));
}

// ---- messages ---------------------------------------------------------------------------------------------
TEST_F(ListViewTest, FindNextAndDeleteFollowTheItems) {
  HWND lv = MakeList(LVS_REPORT);
  AddColumns(lv, {150});
  AddItem(lv, u"Kick.wav", 10);
  AddItem(lv, u"snare.wav", 11);
  AddItem(lv, u"Snare roll.wav", 12);
  AddItem(lv, u"hat.wav", 13);
  struct Find {
    UINT flags;
    const char16_t* text;
    LPARAM param;
    int start, want;
  };
  // The search starts behind the given row, and -1 starts at the top. Upper and lower case are
  // equal: "SNARE.WAV" finds row 1. From row 0 "kick" finds nothing, but with LVFI_WRAP the search
  // comes round and ends at row 0 itself.
  for (const Find& f : {Find{LVFI_STRING, u"SNARE.WAV", 0, -1, 1}, Find{LVFI_PARTIAL | LVFI_STRING, u"snare", 0, 1, 2},
                        Find{LVFI_PARTIAL | LVFI_STRING, u"kick", 0, 0, -1},
                        Find{LVFI_PARTIAL | LVFI_STRING | LVFI_WRAP, u"kick", 0, 0, 0},
                        Find{LVFI_PARAM, nullptr, 13, -1, 3}, Find{LVFI_PARAM, nullptr, 99, -1, -1}}) {
    LVFINDINFOW fi = {};
    fi.flags = f.flags;
    fi.psz = f.text;
    fi.lParam = f.param;
    EXPECT_EQ(SendMessageW(lv, LVM_FINDITEMW, WPARAM(f.start), reinterpret_cast<LPARAM>(&fi)), f.want)
        << f.flags << " " << f.start;
  }
  LVITEMW st = {};
  st.stateMask = st.state = LVIS_SELECTED;
  SendMessageW(lv, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&st));
  SendMessageW(lv, LVM_SETITEMSTATE, 3, reinterpret_cast<LPARAM>(&st));
  st.stateMask = st.state = LVIS_FOCUSED;
  SendMessageW(lv, LVM_SETITEMSTATE, 3, reinterpret_cast<LPARAM>(&st));
  EXPECT_EQ(SendMessageW(lv, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED), 1);
  EXPECT_EQ(SendMessageW(lv, LVM_GETNEXTITEM, 1, LVNI_SELECTED), 3);
  EXPECT_EQ(SendMessageW(lv, LVM_GETNEXTITEM, 3, LVNI_SELECTED), -1);
  // In the report view the row below is simply the next index, whatever its state.
  EXPECT_EQ(SendMessageW(lv, LVM_GETNEXTITEM, 1, LVNI_BELOW), 2);
  // Deleting row 1 moves the focus and selection of row 3 to row 2.
  notes_.clear();
  ASSERT_TRUE(SendMessageW(lv, LVM_DELETEITEM, 1, 0));
  ASSERT_EQ(Take(LVN_DELETEITEM).size(), 1u);
  EXPECT_EQ(Focused(lv), 2);
  EXPECT_EQ(Selected(lv), (std::set<int>{2}));
  // Three rows are left, 0 to 2, so index 3 no longer exists.
  EXPECT_FALSE(SendMessageW(lv, LVM_DELETEITEM, 3, 0));
  // Deleting all: LVN_DELETEALLITEMS, and one LVN_DELETEITEM per row unless the owner answers TRUE.
  notes_.clear();
  ASSERT_TRUE(SendMessageW(lv, LVM_DELETEALLITEMS, 0, 0));
  EXPECT_EQ(TakeCodes(), (std::vector<UINT>{LVN_DELETEALLITEMS, LVN_DELETEITEM, LVN_DELETEITEM, LVN_DELETEITEM}));
  EXPECT_EQ(SendMessageW(lv, LVM_GETITEMCOUNT, 0, 0), 0);
  EXPECT_EQ(Focused(lv), -1);
  AddRows(lv, 2);
  handler = [this](HWND h, UINT m, WPARAM w, LPARAM l) -> std::optional<LRESULT> {
    if (m == WM_NOTIFY && reinterpret_cast<NMHDR*>(l)->code == LVN_DELETEALLITEMS) {
      // Called for the log alone; its answer is dropped in favour of TRUE, which spares the owner
      // one call per row.
      OnParent(h, m, w, l);
      return TRUE;
    }
    return OnParent(h, m, w, l);
  };
  notes_.clear();
  ASSERT_TRUE(SendMessageW(lv, LVM_DELETEALLITEMS, 0, 0));
  EXPECT_EQ(TakeCodes(), (std::vector<UINT>{LVN_DELETEALLITEMS}));
}

TEST_F(ListViewTest, BadArgumentsAreRefused) {
  HWND lv = MakeList(LVS_REPORT);
  AddColumns(lv, {100, 50});
  AddRows(lv, 2);
  HWND header = reinterpret_cast<HWND>(SendMessageW(lv, LVM_GETHEADER, 0, 0));
  RECT rc = {};
  // Has room for two entries, while one case asks for three. The refusal therefore has to come
  // before anything is written.
  int order[2] = {};
  LVITEMW item = {};
  // Serves several cases: its subitem makes an insertion invalid, and its null text pointer leaves
  // no buffer for LVM_GETITEMTEXTW.
  item.iSubItem = 1;
  item.iItem = 0;
  LVCOLUMNW col = {};
  // One message with the value that means failure for it: -1 where an index is returned, otherwise
  // FALSE or 0.
  struct Case {
    HWND to;
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    LRESULT want;
  };
  const Case cases[] = {
      {lv, LVM_INSERTITEMW, 0, 0, -1},
      {lv, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item), -1},  // subitem 1
      {lv, LVM_GETITEMW, 0, 0, FALSE},
      {lv, LVM_SETITEMW, 0, 0, FALSE},
      {lv, LVM_DELETEITEM, 2, 0, FALSE},
      {lv, LVM_DELETEITEM, WPARAM(-1), 0, FALSE},
      {lv, LVM_GETITEMRECT, 5, reinterpret_cast<LPARAM>(&rc), FALSE},
      {lv, LVM_GETITEMRECT, 0, 0, FALSE},
      {lv, LVM_GETITEMSTATE, 9, LVIS_SELECTED, 0},
      {lv, LVM_SETITEMSTATE, 9, reinterpret_cast<LPARAM>(&item), FALSE},
      {lv, LVM_GETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&item), 0},  // no buffer
      {lv, LVM_HITTEST, 0, 0, -1},
      {lv, LVM_FINDITEMW, 0, 0, -1},
      {lv, LVM_SORTITEMS, 0, 0, FALSE},
      {lv, LVM_EDITLABELW, 7, 0, 0},
      {lv, LVM_CREATEDRAGIMAGE, 7, 0, 0},
      {lv, LVM_ENSUREVISIBLE, 7, 0, FALSE},
      {lv, LVM_GETCOLUMNW, 2, reinterpret_cast<LPARAM>(&col), FALSE},
      {lv, LVM_SETCOLUMNW, 2, reinterpret_cast<LPARAM>(&col), FALSE},
      {lv, LVM_DELETECOLUMN, 2, 0, FALSE},
      {lv, LVM_INSERTCOLUMNW, 0, 0, -1},
      {lv, LVM_GETCOLUMNORDERARRAY, 3, reinterpret_cast<LPARAM>(order), FALSE},
      {lv, LVM_SETCOLUMNORDERARRAY, 2, 0, FALSE},
      {lv, LVM_SETIMAGELIST, 7, 0, 0},
      {lv, LVM_SETVIEW, 9, 0, -1},
      {header, HDM_INSERTITEMW, WPARAM(-1), 0, -1},
      {header, HDM_GETITEMW, 5, 0, FALSE},
      {header, HDM_DELETEITEM, 5, 0, FALSE},
      {header, HDM_GETITEMRECT, 5, reinterpret_cast<LPARAM>(&rc), FALSE},
      {header, HDM_LAYOUT, 0, 0, FALSE},
      {header, HDM_HITTEST, 0, 0, -1},
      {header, HDM_GETORDERARRAY, 1, reinterpret_cast<LPARAM>(order), FALSE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SendMessageW(c.to, c.msg, c.wp, c.lp), c.want) << std::hex << c.msg << " " << c.wp;
  // None of the refused calls may have added or removed anything.
  EXPECT_EQ(SendMessageW(lv, LVM_GETITEMCOUNT, 0, 0), 2);
  EXPECT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 2);
}

// The owner may destroy the list while it is told of something: the list stops there.
TEST_F(ListViewTest, OwnerMayDestroyTheListInsideANotification) {
  // The notification during which the list is destroyed, and an action that makes the list send
  // it.
  struct Case {
    UINT code;
    std::function<void(HWND)> act;
  };
  auto clickRow = [this](HWND lv) { ClickAt(lv, Centre(ItemRect(lv, 1, LVIR_LABEL))); };
  auto paint = [](HWND lv) {
    InvalidateRect(lv, nullptr, TRUE);
    QkUi_PumpIdle();
  };
  const std::vector<Case> cases = {
      {LVN_ITEMCHANGING, clickRow},
      {LVN_ITEMCHANGED, clickRow},
      {NM_SETFOCUS, clickRow},
      {NM_CLICK, clickRow},
      {LVN_GETDISPINFOW, paint},
      {NM_CUSTOMDRAW, paint},
      {LVN_BEGINLABELEDITW, [](HWND lv) { SendMessageW(lv, LVM_EDITLABELW, 1, 0); }},
      {LVN_ENDLABELEDITW,
       [](HWND lv) {
         SendMessageW(lv, LVM_EDITLABELW, 1, 0);
         QkUi_Type(u"x");
         QkUi_Key(VK_RETURN, TRUE);
         QkUi_Key(VK_RETURN, FALSE);
         QkUi_PumpIdle();
       }},
      {LVN_KEYDOWN,
       [this](HWND lv) {
         SetFocus(lv);
         Press(VK_DOWN);
       }},
      {LVN_DELETEITEM, [](HWND lv) { SendMessageW(lv, LVM_DELETEALLITEMS, 0, 0); }},
      {LVN_DELETEALLITEMS, [](HWND lv) { SendMessageW(lv, LVM_DELETEALLITEMS, 0, 0); }},
      {LVN_BEGINDRAG,
       [](HWND lv) {
         const POINT p = Centre(ItemRect(lv, 1, LVIR_LABEL));
         QkUi_Advance(1000);
         // Moves 20 pixels sideways, so the list sees a drag and not a click.
         QkUi_Drag(lv, p.x, p.y, p.x + 20, p.y);
       }},
      {HDN_ITEMCLICKW,
       [](HWND lv) {
         QkUi_Advance(1000);
         QkUi_Click(reinterpret_cast<HWND>(SendMessageW(lv, LVM_GETHEADER, 0, 0)), 30, 5, VK_LBUTTON);
       }},
  };
  for (const Case& c : cases) {
    HWND lv = MakeList(LVS_REPORT | LVS_EDITLABELS, 320, 200, LVS_EX_DOUBLEBUFFER);
    AddColumns(lv, {100, 60});
    for (int i = 0; i < 3; ++i) {
      LVITEMW it = {};
      it.mask = LVIF_TEXT | LVIF_IMAGE;
      it.iItem = i;
      // Texts and images are callbacks, so that painting sends LVN_GETDISPINFOW, as one of the
      // cases needs.
      it.pszText = LPSTR_TEXTCALLBACKW;
      it.iImage = I_IMAGECALLBACK;
      SendMessageW(lv, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it));
    }
    // Lets the first paint finish under the plain handler, so that the list is still whole when
    // the action starts.
    QkUi_PumpIdle();
    bool destroyed = false;
    handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> std::optional<LRESULT> {
      if (m == WM_NOTIFY && reinterpret_cast<NMHDR*>(l)->code == c.code && !destroyed) {
        // Set before the call, because destroying the list can send further notifications into
        // this same handler. With the flag up they go to OnParent and the window is not destroyed
        // twice.
        destroyed = true;
        DestroyWindow(lv);
        return 0;
      }
      return OnParent(h, m, w, l);
    };
    c.act(lv);
    QkUi_PumpIdle();
    EXPECT_TRUE(destroyed) << std::hex << c.code;
    EXPECT_FALSE(IsWindow(lv)) << std::hex << c.code;
    // The handler above refers to locals of this loop pass and has to be replaced before they go
    // out of scope.
    handler = [this](HWND h, UINT m, WPARAM w, LPARAM l) { return OnParent(h, m, w, l); };
    QkUi_ResetInput();
  }
}

TEST_F(ListViewTest, DragImageShowsTheItemAndInfoTipsAskTheOwner) {
  HWND lv = MakeList(LVS_REPORT, 320, 200, LVS_EX_INFOTIP);
  AddColumns(lv, {150});
  AddRows(lv, 3);
  POINT origin = {-1, -1};
  HIMAGELIST drag =
      reinterpret_cast<HIMAGELIST>(SendMessageW(lv, LVM_CREATEDRAGIMAGE, 1, reinterpret_cast<LPARAM>(&origin)));
  ASSERT_TRUE(drag);
  // The image list made for a drag belongs to the caller, so it is handed to the fixture, which
  // destroys it at teardown.
  lists_.push_back(drag);
  const RECT label = ItemRect(lv, 1, LVIR_LABEL);
  int cx = 0, cy = 0;
  ImageList_GetIconSize(drag, &cx, &cy);
  // The list reports where the image's upper left corner belongs. The image is as high as the
  // label and starts level with it, so a drag can begin exactly over the row.
  EXPECT_EQ(origin.y, label.top);
  EXPECT_EQ(cy, label.bottom - label.top);
  EXPECT_GT(cx, 10);
  EXPECT_LE(cx, label.right - origin.x);
  // Resting over row 2 asks for its tip after a while; the owner's text shows in a tooltip.
  handler = [this](HWND h, UINT m, WPARAM w, LPARAM l) -> std::optional<LRESULT> {
    if (m == WM_NOTIFY && reinterpret_cast<NMHDR*>(l)->code == LVN_GETINFOTIPW) {
      auto* tip = reinterpret_cast<NMLVGETINFOTIPW*>(l);
      tipFor_ = tip->iItem;
      // The buffer arrives holding the item's own text, and is read here before the owner writes
      // its tip over it.
      tipText_ = tip->pszText;
      lstrcpynW(tip->pszText, u"44.1 kHz, 2 channels", tip->cchTextMax);
    }
    return OnParent(h, m, w, l);
  };
  POINT p = Centre(ItemRect(lv, 2, LVIR_LABEL));
  ClientToScreen(lv, &p);
  QkUi_MouseMove(p.x, p.y);
  QkUi_PumpIdle();
  // The pointer has arrived but no time has passed on the virtual clock, so nothing may have been
  // asked yet.
  EXPECT_EQ(tipFor_, -1);
  QkUi_Advance(1000);
  EXPECT_EQ(tipFor_, 2);
  EXPECT_EQ(tipText_, u"Row 2");
  HWND tip = FindWindowW(TOOLTIPS_CLASSW, nullptr);
  ASSERT_TRUE(tip);
  EXPECT_TRUE(IsWindowVisible(tip));
}

}  // namespace
