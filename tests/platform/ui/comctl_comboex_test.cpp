// The ComboBoxEx: items with images and indents, the edit field and its end notifications, the
// selection from the list and the owner's notifications.
#include "window_fixture.h"

namespace {

// Fixture whose handler logs the WM_NOTIFY messages a ComboBoxEx sends to its parent. The tests
// drive the control by messages or simulated input and then compare the logs, so a test that needs
// a fresh count clears a log or remembers its size first.
class ComboExTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // The ComboBoxEx window class must be registered before MakeCombo can create a control of it.
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_USEREX_CLASSES};
    ASSERT_TRUE(InitCommonControlsEx(&icc));
    // A notification's record is valid just while its message is handled, so the needed values are
    // copied out. NMCBEENDEDITW holds its text in an array, which makes the plain struct copy
    // complete.
    handler = [this](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
      if (m != WM_NOTIFY) return std::nullopt;
      auto* hdr = reinterpret_cast<NMHDR*>(lp);
      codes.push_back(hdr->code);
      if (hdr->code == CBEN_ENDEDITW) ends.push_back(*reinterpret_cast<NMCBEENDEDITW*>(lp));
      if (hdr->code == CBEN_DELETEITEM) deleted.push_back(reinterpret_cast<NMCOMBOBOXEXW*>(lp)->ceItem.lParam);
      if (hdr->code == CBEN_INSERTITEM) inserted.push_back(reinterpret_cast<NMCOMBOBOXEXW*>(lp)->ceItem.iItem);
      if (hdr->code == CBEN_DRAGBEGINW) dragText = reinterpret_cast<NMCBEDRAGBEGINW*>(lp)->szText;
      if (hdr->code == CBEN_GETDISPINFOW) {
        auto* nm = reinterpret_cast<NMCOMBOBOXEXW*>(lp);
        ++dispInfos;
        if (nm->ceItem.mask & CBEIF_TEXT) lstrcpynW(nm->ceItem.pszText, u"Network", nm->ceItem.cchTextMax);
        // This flag asks the control to store the supplied text in the item, so that later reads
        // need no further request.
        nm->ceItem.mask |= CBEIF_DI_SETITEM;
      }
      // A nonzero answer to the end of an edit refuses it, while 0 lets the control go on.
      if (hdr->code == CBEN_ENDEDITW) return refuseEnd ? 1 : 0;
      return 0;
    };
  }

  // Three solid 16 x 16 images: red, green, blue (opaque).
  static HIMAGELIST Images() {
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = 48;
    // A negative height makes the bitmap top-down, so row y in memory is row y of the picture.
    bi.bmiHeader.biHeight = -16;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    auto* px = static_cast<DWORD*>(bits);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 48; ++x) px[y * 48 + x] = x < 16 ? 0xFFFF0000u : x < 32 ? 0xFF00FF00u : 0xFF0000FFu;
    HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR32, 3, 0);
    // The 48 pixel wide strip is split into three images of 16. The list copies the pixels, so the
    // bitmap can be deleted at once. The caller owns the returned list.
    ImageList_Add(list, bmp, nullptr);
    DeleteObject(bmp);
    return list;
  }

  HWND MakeCombo(DWORD kind) {
    parent_ = Make(WS_POPUP | WS_VISIBLE, 100, 100, 320, 300);
    // The height of 200 includes the dropped list, not just the field. The 2 is the control id
    // that the notifications and WM_COMMAND must carry.
    return Make(WS_CHILD | WS_VISIBLE | WS_TABSTOP | kind | CBS_AUTOHSCROLL, 10, 10, 220, 200, parent_, 0, u"", 2,
                WC_COMBOBOXEXW);
  }

  // Returns the new item's index. A position of -1 appends. The text is just read here, although
  // the structure's pointer is not const.
  static int Insert(HWND cb, INT_PTR at, LPCWSTR text, int image, int indent, LPARAM param) {
    COMBOBOXEXITEMW it = {};
    it.mask = CBEIF_TEXT | CBEIF_IMAGE | CBEIF_SELECTEDIMAGE | CBEIF_INDENT | CBEIF_LPARAM;
    it.iItem = at;
    it.pszText = const_cast<LPWSTR>(text);
    it.iImage = image;
    it.iSelectedImage = image;
    it.iIndent = indent;
    it.lParam = param;
    return int(SendMessageW(cb, CBEM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it)));
  }
  // C: is appended at 1 and then moves to 2 when Computer is inserted before it. The final order
  // is Desktop, Computer, C: with the parameters 100, 101, 102. A failed ASSERT leaves this helper
  // but not the calling test.
  void AddThree(HWND cb) {
    ASSERT_EQ(Insert(cb, 0, u"Desktop", 0, 0, 100), 0);
    ASSERT_EQ(Insert(cb, -1, u"C:", 2, 2, 102), 1);
    ASSERT_EQ(Insert(cb, 1, u"Computer", 1, 1, 101), 1);  // before C:
  }
  // Reads the inner edit's text, at most 63 characters, and needs a control that has an edit.
  static std::u16string EditText(HWND cb) {
    WCHAR buf[64] = {};
    GetWindowTextW(reinterpret_cast<HWND>(SendMessageW(cb, CBEM_GETEDITCONTROL, 0, 0)), buf, 64);
    return buf;
  }
  // Pumps the messages after the key is released, so the caller can check the effect right away.
  void Press(UINT vk) {
    QkUi_Key(vk, TRUE);
    QkUi_Key(vk, FALSE);
    QkUi_PumpIdle();
  }
  size_t Count(UINT code) const { return size_t(std::count(codes.begin(), codes.end(), code)); }

  HWND parent_ = nullptr;
  std::vector<UINT> codes;
  std::vector<NMCBEENDEDITW> ends;
  std::vector<LPARAM> deleted;
  std::vector<INT_PTR> inserted;
  std::u16string dragText;
  int dispInfos = 0;
  bool refuseEnd = false;
};

// The screen columns where a colour first shows in each row band, searched in a rectangle.
int FirstColumnOf(HBITMAP shot, const RECT& area, DWORD colour) {
  const int w = area.right - area.left, h = area.bottom - area.top;
  std::vector<DWORD> px(size_t(w) * size_t(h));
  // A failed read gives the same -1 as a colour that does not occur.
  if (!QkUi_ReadPixels(shot, area.left, area.top, w, h, px.data())) return -1;
  // Keeps the smallest matching x over all rows and returns it as a screen column. Pixels are
  // compared whole, so the colour must be given as 0x00RRGGBB.
  int best = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (px[size_t(y) * size_t(w) + size_t(x)] == colour && (best < 0 || x < best)) best = x;
  return best < 0 ? -1 : area.left + best;
}

TEST_F(ComboExTest, ItemsShowTheirImagesAfterTheirIndents) {
  HWND cb = MakeCombo(CBS_DROPDOWN);
  ASSERT_NE(cb, nullptr);
  HWND combo = reinterpret_cast<HWND>(SendMessageW(cb, CBEM_GETCOMBOCONTROL, 0, 0));
  HWND edit = reinterpret_cast<HWND>(SendMessageW(cb, CBEM_GETEDITCONTROL, 0, 0));
  ASSERT_NE(combo, nullptr);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(GetParent(edit), combo);
  HIMAGELIST images = Images();
  EXPECT_EQ(SendMessageW(cb, CBEM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(images)), 0);
  AddThree(cb);
  // The appended item is reported with its real index 1, not with the -1 it was inserted at.
  EXPECT_EQ(inserted, (std::vector<INT_PTR>{0, 1, 1}));
  EXPECT_EQ(SendMessageW(cb, CB_GETCOUNT, 0, 0), 3);
  EXPECT_EQ(SendMessageW(cb, CB_GETITEMDATA, 2, 0), 102);
  WCHAR buf[32] = {};
  COMBOBOXEXITEMW it = {};
  it.mask = CBEIF_TEXT | CBEIF_IMAGE | CBEIF_INDENT | CBEIF_LPARAM;
  it.iItem = 1;
  it.pszText = buf;
  it.cchTextMax = 32;
  ASSERT_TRUE(SendMessageW(cb, CBEM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it)));
  EXPECT_EQ(std::u16string(buf), u"Computer");
  EXPECT_EQ(it.iImage, 1);
  EXPECT_EQ(it.iIndent, 1);
  EXPECT_EQ(it.lParam, 101);
  // Index 3 is one past the last item.
  it.iItem = 3;
  EXPECT_FALSE(SendMessageW(cb, CBEM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it)));

  // The container is as high as the combo's field.
  RECT outer, inner;
  GetWindowRect(cb, &outer);
  GetWindowRect(combo, &inner);
  EXPECT_EQ(outer.bottom - outer.top, inner.bottom - inner.top);
  EXPECT_LT(outer.bottom - outer.top, 40);

  // In the list each item's image starts 10 pixels further per indent step.
  SendMessageW(cb, CB_SHOWDROPDOWN, TRUE, 0);
  EXPECT_TRUE(SendMessageW(cb, CB_GETDROPPEDSTATE, 0, 0));
  HBITMAP shot = QkUi_SnapshotScreen();
  // The area starts below the field, so an image drawn in the field cannot be mistaken for one in
  // the list.
  const RECT below = {outer.left, outer.bottom, outer.left + 220, outer.bottom + 120};
  const int red = FirstColumnOf(shot, below, 0xFF0000), green = FirstColumnOf(shot, below, 0x00FF00),
            blue = FirstColumnOf(shot, below, 0x0000FF);
  DeleteObject(shot);
  // A missing colour would be -1 and make the differences below meaningless. The indents 0, 1 and
  // 2 put green 10 and blue 20 pixels to the right of red.
  ASSERT_GT(red, 0);
  EXPECT_EQ(green - red, 10);
  EXPECT_EQ(blue - red, 20);
  SendMessageW(cb, CB_SHOWDROPDOWN, FALSE, 0);
  // The field shows the selected item: its image at the left (no indent), the edit after it.
  EXPECT_EQ(SendMessageW(cb, CB_SETCURSEL, 2, 0), 2);
  EXPECT_EQ(EditText(cb), u"C:");
  // The field has to be repainted with the new selection before the screen is captured.
  QkUi_PumpIdle();
  shot = QkUi_SnapshotScreen();
  EXPECT_EQ(FirstColumnOf(shot, outer, 0x0000FF), inner.left + 3);
  DeleteObject(shot);
  RECT er;
  GetWindowRect(edit, &er);
  // The image starts at 3 and is 16 wide, and 4 more pixels separate it from the edit, 23 in all.
  // Without the image the edit moves back to 3.
  EXPECT_EQ(er.left - inner.left, 3 + 16 + 4);
  // Without the field image the edit starts at the field's edge.
  SendMessageW(cb, CBEM_SETEXTENDEDSTYLE, CBES_EX_NOEDITIMAGE, CBES_EX_NOEDITIMAGE);
  EXPECT_EQ(SendMessageW(cb, CBEM_GETEXTENDEDSTYLE, 0, 0), LRESULT(CBES_EX_NOEDITIMAGE));
  GetWindowRect(edit, &er);
  EXPECT_EQ(er.left - inner.left, 3);
  // The control goes before the image list it draws from, which the test still owns.
  DestroyWindow(cb);
  ImageList_Destroy(images);
}

TEST_F(ComboExTest, EditsEndWithTheirReasonAndText) {
  HWND cb = MakeCombo(CBS_DROPDOWN);
  AddThree(cb);
  SendMessageW(cb, CB_SETCURSEL, 0, 0);
  SetFocus(cb);
  // Focus given to the container moves on to its inner edit, and that begins the edit.
  EXPECT_EQ(GetFocus(), reinterpret_cast<HWND>(SendMessageW(cb, CBEM_GETEDITCONTROL, 0, 0)));
  EXPECT_EQ(Count(CBEN_BEGINEDIT), 1u);

  // The cases run in order on one control, so the selection made by the first carries over. There
  // "computer" matches item 1 without regard to case, and the edit takes that item's spelling.
  // Text that matches no item reports -1 and leaves the selection at 1. Escape still reports the
  // typed text, but then puts "Computer" back.
  struct {
    const char* what;
    const char16_t* typed;
    std::function<void()> end;
    int why;
    BOOL changed;
    int newSel;        // iNewSelection
    int selAfter;      // CB_GETCURSEL after
    const char16_t* after;  // the edit's text after
  } cases[] = {
      {"Enter on a name of an item", u"computer", [&] { Press(VK_RETURN); }, CBENF_RETURN, TRUE, 1, 1, u"Computer"},
      {"Enter on a new path", u"D:\\Loops", [&] { Press(VK_RETURN); }, CBENF_RETURN, TRUE, -1, 1, u"D:\\Loops"},
      {"Escape", u"xyz", [&] { Press(VK_ESCAPE); }, CBENF_ESCAPE, TRUE, -1, 1, u"Computer"},
      {"focus lost", u"abc", [&] { SetFocus(parent_); }, CBENF_KILLFOCUS, TRUE, -1, 1, u"abc"},
      {"drop-down opened", u"q", [&] { SendMessageW(cb, CB_SHOWDROPDOWN, TRUE, 0); }, CBENF_DROPDOWN, TRUE, -1, 1, u"q"},
  };
  for (const auto& c : cases) {
    SendMessageW(cb, CB_SHOWDROPDOWN, FALSE, 0);
    // The focus-lost case leaves the focus on the parent, so it is brought back before the next
    // text is typed.
    SetFocus(cb);
    // Cleared after the steps that close the list and move the focus, so the one end expected
    // below comes from the case's own action.
    ends.clear();
    const size_t begins = Count(CBEN_BEGINEDIT);
    // Selects the whole text, so that typing replaces what the previous case left.
    SendMessageW(reinterpret_cast<HWND>(SendMessageW(cb, CBEM_GETEDITCONTROL, 0, 0)), EM_SETSEL, 0, -1);
    QkUi_Type(reinterpret_cast<LPCWSTR>(c.typed));
    EXPECT_TRUE(SendMessageW(cb, CBEM_HASEDITCHANGED, 0, 0)) << c.what;
    c.end();
    ASSERT_EQ(ends.size(), 1u) << c.what;
    EXPECT_EQ(ends[0].iWhy, c.why) << c.what;
    EXPECT_EQ(ends[0].fChanged, c.changed) << c.what;
    EXPECT_EQ(std::u16string(ends[0].szText), std::u16string(c.typed)) << c.what;
    EXPECT_EQ(ends[0].iNewSelection, c.newSel) << c.what;
    EXPECT_EQ(ends[0].hdr.hwndFrom, cb) << c.what;
    EXPECT_EQ(ends[0].hdr.idFrom, 2u) << c.what;
    EXPECT_EQ(SendMessageW(cb, CB_GETCURSEL, 0, 0), c.selAfter) << c.what;
    EXPECT_EQ(EditText(cb), std::u16string(c.after)) << c.what;
    // Typing several characters may begin an edit once at most, not once per character.
    EXPECT_LE(Count(CBEN_BEGINEDIT) - begins, 1u) << c.what;
  }
  // The owner may refuse the text: the selection stays, and so does the text.
  SendMessageW(cb, CB_SHOWDROPDOWN, FALSE, 0);
  SendMessageW(cb, CB_SETCURSEL, 0, 0);
  SetFocus(cb);
  refuseEnd = true;
  ends.clear();
  QkUi_Type(u"c:");
  Press(VK_RETURN);
  ASSERT_EQ(ends.size(), 1u);
  // The owner is still told of the match, item 2 for "c:", even though its refusal keeps the
  // control from selecting it.
  EXPECT_EQ(ends[0].iNewSelection, 2);
  EXPECT_EQ(SendMessageW(cb, CB_GETCURSEL, 0, 0), 0);
  EXPECT_EQ(EditText(cb), u"c:");
}

TEST_F(ComboExTest, AClickInTheListSelectsAndIsPassedOnUnderTheControlsId) {
  HWND cb = MakeCombo(CBS_DROPDOWN);
  AddThree(cb);
  SetFocus(cb);
  // Drops the messages from creation and focus, so the notes below hold just what the drop-down
  // and the click cause.
  Clear();
  SendMessageW(cb, CB_SHOWDROPDOWN, TRUE, 0);
  RECT outer;
  GetWindowRect(cb, &outer);
  const int ih = int(SendMessageW(cb, CB_GETITEMHEIGHT, 0, 0));
  ASSERT_GT(ih, 0);
  // Aims at the middle of the second row: with a row height of 16 this is 2 + 16 + 8 = 26 pixels
  // below the field.
  const POINT at = {outer.left + 30, outer.bottom + 2 + ih + ih / 2};
  // The dropped list is a window of its own, so it is looked up by screen position and the point
  // converted to its client coordinates.
  HWND list = WindowFromPoint(at);
  ASSERT_NE(list, nullptr);
  POINT client = at;
  ScreenToClient(list, &client);
  QkUi_Click(list, client.x, client.y, VK_LBUTTON);
  EXPECT_FALSE(SendMessageW(cb, CB_GETDROPPEDSTATE, 0, 0));
  EXPECT_EQ(SendMessageW(cb, CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(EditText(cb), u"Computer");
  // Text that the control itself puts into the edit does not count as a change by the user.
  EXPECT_FALSE(SendMessageW(cb, CBEM_HASEDITCHANGED, 0, 0));
  std::vector<WORD> notes;
  for (const Seen& s : Got(WM_COMMAND)) {
    // The sender must be the ComboBoxEx itself, as the owner does not know the inner combo box.
    if (reinterpret_cast<HWND>(s.lp) != cb) continue;
    EXPECT_EQ(LOWORD(s.wp), 2);
    notes.push_back(HIWORD(s.wp));
  }
  // The edit's own text change (the control setting it) is not passed on.
  EXPECT_EQ(notes, (std::vector<WORD>{CBN_DROPDOWN, CBN_SELCHANGE, CBN_SELENDOK, CBN_CLOSEUP}));
}

TEST_F(ComboExTest, DropDownListFormShowsTheSelectionWithoutAnEdit) {
  HWND cb = MakeCombo(CBS_DROPDOWNLIST);
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(SendMessageW(cb, CBEM_GETEDITCONTROL, 0, 0), 0);
  AddThree(cb);
  SendMessageW(cb, CB_SETCURSEL, 1, 0);
  WCHAR buf[32] = {};
  // The container hands out the selected item's text as its own window text, 8 characters for
  // "Computer".
  EXPECT_EQ(GetWindowTextW(cb, buf, 32), 8);
  EXPECT_EQ(std::u16string(buf), u"Computer");
  SetFocus(cb);
  Press(VK_DOWN);
  EXPECT_EQ(SendMessageW(cb, CB_GETCURSEL, 0, 0), 2);
  // Without an edit there is no editing to begin or end, even when a key changes the selection.
  EXPECT_TRUE(ends.empty());
  EXPECT_EQ(Count(CBEN_BEGINEDIT), 0u);
}

TEST_F(ComboExTest, OwnersLearnOfInsertionsDeletionsAndCallbacks) {
  HWND cb = MakeCombo(CBS_DROPDOWN);
  AddThree(cb);
  COMBOBOXEXITEMW it = {};
  it.mask = CBEIF_TEXT | CBEIF_LPARAM;
  it.iItem = -1;
  it.pszText = LPSTR_TEXTCALLBACKW;
  it.lParam = 103;
  ASSERT_EQ(SendMessageW(cb, CBEM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it)), 3);
  // Callback text: asked once, then kept (the owner answers with CBEIF_DI_SETITEM).
  WCHAR buf[32] = {};
  // The second round must find the stored text: the count of requests stays at 1. The result 7 is
  // the length of "Network".
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(SendMessageW(cb, CB_GETLBTEXT, 3, reinterpret_cast<LPARAM>(buf)), 7);
    EXPECT_EQ(std::u16string(buf), u"Network");
  }
  EXPECT_EQ(dispInfos, 1);
  // CBEM_SETITEMW changes an item; the selected one shows the change.
  SendMessageW(cb, CB_SETCURSEL, 0, 0);
  // Resets the record, so the mask names the text alone and the item's parameter stays 100.
  it = {};
  it.mask = CBEIF_TEXT;
  it.iItem = 0;
  it.pszText = const_cast<LPWSTR>(u"Desktop\\*.wav");
  ASSERT_TRUE(SendMessageW(cb, CBEM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it)));
  EXPECT_EQ(EditText(cb), u"Desktop\\*.wav");
  EXPECT_FALSE(SendMessageW(cb, CBEM_SETITEMW, 0, 0));
  // Deletions tell the owner each item's parameter.
  EXPECT_EQ(SendMessageW(cb, CBEM_DELETEITEM, 1, 0), 3);
  EXPECT_EQ(SendMessageW(cb, CBEM_DELETEITEM, 7, 0), CB_ERR);
  EXPECT_EQ(deleted, (std::vector<LPARAM>{101}));
  EXPECT_EQ(SendMessageW(cb, CB_RESETCONTENT, 0, 0), CB_OKAY);
  // The reset reports the remaining items from last to first: 103, 102, 100, after the 101 deleted
  // earlier.
  EXPECT_EQ(deleted, (std::vector<LPARAM>{101, 103, 102, 100}));
  EXPECT_EQ(SendMessageW(cb, CB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(EditText(cb), u"");
  // And destroying the control deletes what is left.
  Insert(cb, -1, u"Last", 0, 0, 104);
  // The parent outlives the control, so the deletion sent during destruction still reaches the
  // log.
  DestroyWindow(cb);
  EXPECT_EQ(deleted.back(), 104);
  // Plain combo-box items are refused: the items come with CBEM_INSERTITEMW.
}

TEST_F(ComboExTest, DraggingTheFieldImageStartsADrag) {
  HWND cb = MakeCombo(CBS_DROPDOWN);
  HIMAGELIST images = Images();
  SendMessageW(cb, CBEM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(images));
  AddThree(cb);
  SendMessageW(cb, CB_SETCURSEL, 1, 0);
  HWND combo = reinterpret_cast<HWND>(SendMessageW(cb, CBEM_GETCOMBOCONTROL, 0, 0));
  // The press at 8, 8 lies on the field's image, which starts at x 3 and is 16 wide. It goes to
  // the inner combo box, and the ComboBoxEx reports the drag with the selected item's text.
  ASSERT_TRUE(QkUi_Drag(combo, 8, 8, 60, 40));
  EXPECT_EQ(Count(CBEN_DRAGBEGINW), 1u);
  EXPECT_EQ(dragText, u"Computer");
  DestroyWindow(cb);
  ImageList_Destroy(images);
}

}  // namespace

namespace {

// An owner that destroys the control when an edit ends: nothing is read after it went.
TEST_F(ComboExTest, OwnersMayDestroyTheControlWhenAnEditEnds) {
  HWND cb = MakeCombo(CBS_DROPDOWN);
  AddThree(cb);
  SetFocus(cb);
  // The text matches an item, so after the notification the control would normally go on to select
  // it.
  QkUi_Type(u"computer");
  // Replaces the fixture's handler, so nothing is logged here. The window is destroyed inside the
  // notification, while the control is still handling the Enter key.
  handler = [&](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
    if (m == WM_NOTIFY && reinterpret_cast<NMHDR*>(lp)->code == CBEN_ENDEDITW) DestroyWindow(cb);
    return std::nullopt;
  };
  Press(VK_RETURN);
  EXPECT_FALSE(IsWindow(cb));
  // The handler refers to the local cb, so it must be gone before the test returns and later
  // messages arrive.
  handler = nullptr;
}

}  // namespace
