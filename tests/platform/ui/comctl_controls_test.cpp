// Common controls: the tooltip, the toolbar, the tab control and the trackbar.
#include "window_fixture.h"

namespace {

class CommonControlTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_WIN95_CLASSES};
    ASSERT_TRUE(InitCommonControlsEx(&icc));
    ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  }
  void TearDown() override {
    QkPlat_SetClockMode("real");
    WindowTest::TearDown();
  }
  // The notifications of a code that reached a window, in order.
  std::vector<NMHDR> Notes(UINT code) {
    std::vector<NMHDR> out;
    for (const NMHDR& n : notes_)
      if (n.code == code) out.push_back(n);
    return out;
  }
  // Records every WM_NOTIFY (and answers TTN_GETDISPINFOW with `tipText`).
  void RecordNotes() {
    handler = [this](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
      if (m != WM_NOTIFY) return std::nullopt;
      auto* hdr = reinterpret_cast<NMHDR*>(lp);
      notes_.push_back(*hdr);
      if (hdr->code == TTN_GETDISPINFOW) {
        auto* di = reinterpret_cast<NMTTDISPINFOW*>(lp);
        std::copy_n(tipText.c_str(), tipText.size() + 1, di->szText);
      }
      if (hdr->code == TBN_DROPDOWN) dropped = *reinterpret_cast<NMTOOLBARW*>(lp);
      if (hdr->code == TCN_SELCHANGING) return refuse ? TRUE : FALSE;
      return 0;
    };
  }
  std::u16string tipText = u"Gain 3.5";
  bool refuse = false;
  NMTOOLBARW dropped = {};
  std::vector<NMHDR> notes_;
};

int TextWidth(LPCWSTR s) {
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SIZE sz = {};
  GetTextExtentPoint32W(dc, s, lstrlenW(s), &sz);
  DeleteDC(dc);
  return sz.cx;
}

// ---- tooltips -----------------------------------------------------------------------------------------------
class Tooltips : public CommonControlTest {
 protected:
  HWND MakeTip(HWND owner, DWORD style = 0) {
    return Make(WS_POPUP | style, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, 0, u"", 0,
                TOOLTIPS_CLASSW);
  }
  static TTTOOLINFOW Tool(HWND hwnd, UINT_PTR id, UINT flags, LPCWSTR text, RECT rc = {0, 0, 0, 0}) {
    TTTOOLINFOW ti = {};
    ti.cbSize = sizeof ti;
    ti.uFlags = flags;
    ti.hwnd = hwnd;
    ti.uId = id;
    ti.rect = rc;
    ti.lpszText = const_cast<LPWSTR>(text);
    return ti;
  }
  static RECT Where(HWND h) {
    RECT r = {};
    GetWindowRect(h, &r);
    return r;
  }
};

TEST_F(Tooltips, TrackingTipShowsItsCallbackTextAtItsPositionOnTheScreen) {
  HWND owner = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300, 200);
  RecordNotes();
  HWND tip = MakeTip(owner);
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(GetWindowLongW(tip, GWL_EXSTYLE) & WS_EX_TOPMOST);
  TTTOOLINFOW ti = Tool(owner, 100, TTF_TRACK | TTF_ABSOLUTE | TTF_TRANSPARENT, LPSTR_TEXTCALLBACKW);
  ASSERT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti)));
  SendMessageW(tip, TTM_TRACKPOSITION, 0, MAKELPARAM(300, 200));
  EXPECT_FALSE(IsWindowVisible(tip));
  SendMessageW(tip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
  ASSERT_TRUE(IsWindowVisible(tip));
  ASSERT_EQ(Notes(TTN_GETDISPINFOW).size(), 1u);
  EXPECT_EQ(Notes(TTN_GETDISPINFOW)[0].idFrom, 100u);
  EXPECT_EQ(Notes(TTN_GETDISPINFOW)[0].hwndFrom, tip);
  const RECT r = Where(tip);
  EXPECT_EQ(r.left, 300);
  EXPECT_EQ(r.top, 200);
  EXPECT_EQ(r.right - r.left, TextWidth(u"Gain 3.5") + 8);
  EXPECT_EQ(SendMessageW(tip, WM_NCHITTEST, 0, MAKELPARAM(305, 205)), HTTRANSPARENT);
  // The tip shows its text: ink of the info-text colour inside, its frame around.
  HBITMAP shot = QkUi_SnapshotScreen();
  const DWORD info = GetSysColor(COLOR_INFOBK), back = (info & 0xFF) << 16 | (info & 0xFF00) | (info >> 16 & 0xFF);
  const int w = r.right - r.left, h = r.bottom - r.top;
  std::vector<DWORD> px(size_t(w) * h);
  ASSERT_TRUE(QkUi_ReadPixels(shot, r.left, r.top, w, h, px.data()));
  int ink = 0;
  for (int y = 2; y < h - 2; ++y)
    for (int x = 4; x < w - 4; ++x) ink += px[size_t(y) * w + x] != back ? 1 : 0;
  EXPECT_GT(ink, 20);
  // The frame is the tooltip theme's border (the look is themed by default).
  HTHEME theme = OpenThemeData(tip, u"Tooltip");
  COLORREF frame = 0;
  ASSERT_EQ(GetThemeColor(theme, 1, 1, TMT_BORDERCOLOR, &frame), S_OK);
  CloseThemeData(theme);
  EXPECT_EQ(px[0], (frame & 0xFF) << 16 | (frame & 0xFF00) | (frame >> 16 & 0xFF));
  EXPECT_EQ(px[size_t(w) + 1], back);
  DeleteObject(shot);

  // Near the screen's corner the whole tip stays on the screen.
  SendMessageW(tip, TTM_TRACKPOSITION, 0, MAKELPARAM(1915, 1075));
  const RECT c = Where(tip);
  EXPECT_EQ(c.right, 1920);
  EXPECT_EQ(c.bottom, 1080);
  EXPECT_EQ(c.right - c.left, r.right - r.left);

  // A new text through TTM_UPDATETIPTEXTW; the tool can be read back; deactivation hides it.
  TTTOOLINFOW upd = Tool(owner, 100, 0, u"A much longer text than before");
  SendMessageW(tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&upd));
  EXPECT_EQ(Where(tip).right - Where(tip).left, TextWidth(u"A much longer text than before") + 8);
  WCHAR buf[80] = {};
  TTTOOLINFOW got = Tool(owner, 100, 0, buf);
  ASSERT_TRUE(SendMessageW(tip, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&got)));
  EXPECT_EQ(got.uFlags, TTF_TRACK | TTF_ABSOLUTE | TTF_TRANSPARENT);
  EXPECT_EQ(std::u16string(buf), u"A much longer text than before");
  SendMessageW(tip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&ti));
  EXPECT_FALSE(IsWindowVisible(tip));
  SendMessageW(tip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  EXPECT_FALSE(SendMessageW(tip, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&got)));
  EXPECT_EQ(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 0);
}

TEST_F(Tooltips, RelayedTipShowsAfterTheInitialDelayAndGoesWhenTheMouseLeaves) {
  HWND owner = Make(WS_POPUP | WS_VISIBLE, 100, 100, 300, 200);
  HWND child = Make(WS_CHILD | WS_VISIBLE, 200, 100, 50, 50, owner);
  HWND tip = MakeTip(owner, TTS_ALWAYSTIP);
  TTTOOLINFOW area = Tool(owner, 1, 0, u"Area", RECT{10, 10, 60, 40});
  TTTOOLINFOW whole = Tool(owner, reinterpret_cast<UINT_PTR>(child), TTF_IDISHWND, u"Child");
  ASSERT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&area)));
  ASSERT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&whole)));
  EXPECT_EQ(SendMessageW(tip, TTM_GETDELAYTIME, TTDT_INITIAL, 0), 500);
  auto relay = [&](HWND h, int x, int y, UINT msg = WM_MOUSEMOVE) {
    POINT p = {x, y};
    ClientToScreen(h, &p);
    QkUi_MouseMove(p.x, p.y);
    MSG m = {};
    m.hwnd = h, m.message = msg, m.lParam = MAKELPARAM(x, y), m.pt = p;
    SendMessageW(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
  };
  relay(owner, 20, 20);
  QkUi_Advance(499);
  EXPECT_FALSE(IsWindowVisible(tip));
  QkUi_Advance(1);
  EXPECT_TRUE(IsWindowVisible(tip));
  EXPECT_EQ(Where(tip).right - Where(tip).left, TextWidth(u"Area") + 8);
  relay(owner, 30, 30);  // within the same tool: it stays
  QkUi_Advance(200);
  EXPECT_TRUE(IsWindowVisible(tip));

  // To the next tool: the reshow delay (100 ms).
  relay(child, 5, 5);
  EXPECT_FALSE(IsWindowVisible(tip));
  QkUi_Advance(100);
  EXPECT_TRUE(IsWindowVisible(tip));
  EXPECT_EQ(Where(tip).right - Where(tip).left, TextWidth(u"Child") + 8);
  // The mouse leaves without a relayed message: the tip notices.
  QkUi_MouseMove(5, 5);
  QkUi_Advance(100);
  EXPECT_FALSE(IsWindowVisible(tip));

  // A click hides it; the delay can be set; an inactive tooltip shows nothing.
  SendMessageW(tip, TTM_SETDELAYTIME, TTDT_INITIAL, 200);
  relay(owner, 20, 20);
  QkUi_Advance(200);
  EXPECT_TRUE(IsWindowVisible(tip));
  relay(owner, 20, 20, WM_LBUTTONDOWN);
  EXPECT_FALSE(IsWindowVisible(tip));
  QkUi_Advance(1000);
  EXPECT_FALSE(IsWindowVisible(tip));
  relay(owner, 500, 500);
  SendMessageW(tip, TTM_ACTIVATE, FALSE, 0);
  relay(owner, 20, 20);
  QkUi_Advance(1000);
  EXPECT_FALSE(IsWindowVisible(tip));
  // Shown, it goes after the auto-pop delay.
  SendMessageW(tip, TTM_ACTIVATE, TRUE, 0);
  SendMessageW(tip, TTM_SETDELAYTIME, TTDT_AUTOPOP, 1000);
  relay(owner, 500, 500);
  relay(owner, 20, 20);
  QkUi_Advance(200);
  EXPECT_TRUE(IsWindowVisible(tip));
  QkUi_Advance(999);
  EXPECT_TRUE(IsWindowVisible(tip));
  QkUi_Advance(1);
  EXPECT_FALSE(IsWindowVisible(tip));
}

// ---- toolbar --------------------------------------------------------------------------------------------------
class Toolbars : public CommonControlTest {
 protected:
  HWND MakeToolbar(HWND parent, DWORD style) {
    HWND tb = Make(WS_CHILD | WS_VISIBLE | CCS_NODIVIDER | CCS_NORESIZE | CCS_NOPARENTALIGN | style, 0, 0, 400, 30,
                   parent, 0, u"", 7, TOOLBARCLASSNAMEW);
    SendMessageW(tb, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    return tb;
  }
  static TBBUTTON Button(int image, int id, BYTE state, BYTE style) {
    TBBUTTON b = {};
    b.iBitmap = image;
    b.idCommand = id;
    b.fsState = state;
    b.fsStyle = style;
    return b;
  }
  // The parent of the pictures: erases with the face colour (flat toolbars show it).
  HWND FaceParent(int w, int h) {
    handler = [](HWND, UINT m, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
      if (m != WM_ERASEBKGND) return std::nullopt;
      RECT all = {0, 0, 1000, 1000};
      FillRect(reinterpret_cast<HDC>(wp), &all, GetSysColorBrush(COLOR_BTNFACE));
      return 1;
    };
    return Make(WS_POPUP | WS_VISIBLE, 50, 50, w, h);
  }
};

TEST_F(Toolbars, RectanglesHitTestsClicksAndDropDowns) {
  HWND parent = Make(WS_POPUP | WS_VISIBLE, 50, 50, 500, 200);
  RecordNotes();
  HWND tb = MakeToolbar(parent, TBSTYLE_FLAT | TBSTYLE_TOOLTIPS);
  ASSERT_NE(tb, nullptr);
  HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 4, 0);
  SendMessageW(tb, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(images));
  SendMessageW(tb, TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_DRAWDDARROWS);
  const BYTE on = TBSTATE_ENABLED;
  const TBBUTTON buttons[] = {
      Button(0, 101, on, BTNS_BUTTON),       Button(0, 0, 0, BTNS_SEP),
      Button(1, 102, on, BTNS_CHECK),        Button(2, 103, on, BTNS_DROPDOWN),
      Button(3, 104, on | TBSTATE_HIDDEN, 0), Button(4, 105, on, BTNS_WHOLEDROPDOWN),
      Button(5, 106, 0, BTNS_BUTTON),        Button(12, 0, 0, BTNS_SEP),
  };
  ASSERT_TRUE(SendMessageW(tb, TB_ADDBUTTONSW, std::size(buttons), reinterpret_cast<LPARAM>(buttons)));
  EXPECT_EQ(SendMessageW(tb, TB_BUTTONCOUNT, 0, 0), 8);
  TBBUTTON got = {};
  ASSERT_TRUE(SendMessageW(tb, TB_GETBUTTON, 3, reinterpret_cast<LPARAM>(&got)));
  EXPECT_EQ(got.idCommand, 103);
  EXPECT_EQ(got.fsStyle, BTNS_DROPDOWN);
  EXPECT_FALSE(SendMessageW(tb, TB_GETBUTTON, 8, reinterpret_cast<LPARAM>(&got)));

  // Buttons are the 16 x 16 images plus 8 x 7, arrows 14 more, separators 8 or their iBitmap.
  struct {
    int index;
    BOOL ok;
    RECT rc;
  } rects[] = {{0, TRUE, {0, 0, 24, 23}},  {1, TRUE, {24, 0, 32, 23}}, {2, TRUE, {32, 0, 56, 23}},
               {3, TRUE, {56, 0, 94, 23}}, {4, FALSE, {0, 0, 0, 0}},   {5, TRUE, {94, 0, 132, 23}},
               {6, TRUE, {132, 0, 156, 23}}, {7, TRUE, {156, 0, 168, 23}}};
  for (const auto& c : rects) {
    RECT rc = {-1, -1, -1, -1};
    EXPECT_EQ(SendMessageW(tb, TB_GETITEMRECT, c.index, reinterpret_cast<LPARAM>(&rc)), c.ok) << c.index;
    EXPECT_TRUE(EqualRect(&rc, &c.rc)) << c.index << ": " << rc.left << "," << rc.top << "," << rc.right << "," << rc.bottom;
  }
  RECT byCommand = {};
  ASSERT_TRUE(SendMessageW(tb, TB_GETRECT, 103, reinterpret_cast<LPARAM>(&byCommand)));
  EXPECT_EQ(byCommand.left, 56);
  EXPECT_FALSE(SendMessageW(tb, TB_GETRECT, 999, reinterpret_cast<LPARAM>(&byCommand)));

  struct {
    POINT p;
    LRESULT hit;
  } hits[] = {{{0, 0}, 0}, {{23, 22}, 0}, {{24, 5}, -1}, {{40, 5}, 2}, {{93, 5}, 3},
              {{160, 5}, -7}, {{300, 5}, -6}, {{10, 23}, -1}};
  for (const auto& c : hits)
    EXPECT_EQ(SendMessageW(tb, TB_HITTEST, 0, reinterpret_cast<LPARAM>(&c.p)), c.hit) << c.p.x << "," << c.p.y;

  // Clicks: a button gives WM_COMMAND, a check button toggles, the main part of a drop-down button
  // is a button, its arrow and a whole drop-down button give TBN_DROPDOWN only; disabled and
  // indeterminate buttons do nothing.
  struct {
    int x;
    int command;   // WM_COMMAND expected (0: none)
    int dropdown;  // TBN_DROPDOWN's iItem expected (0: none)
  } clicks[] = {{10, 101, 0}, {40, 102, 0}, {60, 103, 0}, {88, 0, 103}, {100, 0, 105}, {140, 0, 0}, {28, 0, 0}};
  for (const auto& c : clicks) {
    Clear();
    notes_.clear();
    dropped = {};
    QkUi_Click(tb, c.x, 10, VK_LBUTTON);
    std::vector<Seen> cmds = Got(WM_COMMAND);
    if (c.command) {
      ASSERT_EQ(cmds.size(), 1u) << c.x;
      EXPECT_EQ(LOWORD(cmds[0].wp), c.command);
      EXPECT_EQ(reinterpret_cast<HWND>(cmds[0].lp), tb);
    } else {
      EXPECT_TRUE(cmds.empty()) << c.x;
    }
    ASSERT_EQ(Notes(TBN_DROPDOWN).size(), c.dropdown ? 1u : 0u) << c.x;
    if (c.dropdown) {
      EXPECT_EQ(dropped.iItem, c.dropdown);
      EXPECT_EQ(dropped.hdr.idFrom, 7u);
      RECT rc = {};
      SendMessageW(tb, TB_GETRECT, WPARAM(c.dropdown), reinterpret_cast<LPARAM>(&rc));
      EXPECT_TRUE(EqualRect(&dropped.rcButton, &rc));
    }
  }
  EXPECT_TRUE(SendMessageW(tb, TB_ISBUTTONCHECKED, 102, 0));
  QkUi_Click(tb, 40, 10, VK_LBUTTON);
  EXPECT_FALSE(SendMessageW(tb, TB_ISBUTTONCHECKED, 102, 0));
  EXPECT_TRUE(SendMessageW(tb, TB_CHECKBUTTON, 102, TRUE));
  EXPECT_EQ(SendMessageW(tb, TB_GETSTATE, 102, 0), TBSTATE_ENABLED | TBSTATE_CHECKED);
  ASSERT_TRUE(SendMessageW(tb, TB_SETSTATE, 101, TBSTATE_INDETERMINATE));
  Clear();
  QkUi_Click(tb, 10, 10, VK_LBUTTON);
  EXPECT_TRUE(Got(WM_COMMAND).empty());
  // A press released outside its button does nothing.
  SendMessageW(tb, TB_SETSTATE, 101, TBSTATE_ENABLED);
  Clear();
  QkUi_Drag(tb, 10, 10, 300, 10);
  EXPECT_TRUE(Got(WM_COMMAND).empty());
  EXPECT_EQ(SendMessageW(tb, TB_GETSTATE, 101, 0), TBSTATE_ENABLED);

  // Its tooltip asks the parent for a button's text, with the command id.
  HWND tip = reinterpret_cast<HWND>(SendMessageW(tb, TB_GETTOOLTIPS, 0, 0));
  ASSERT_NE(tip, nullptr);
  SetWindowLongW(tip, GWL_STYLE, GetWindowLongW(tip, GWL_STYLE) | TTS_ALWAYSTIP);
  notes_.clear();
  POINT p = {100, 10};
  ClientToScreen(tb, &p);
  QkUi_MouseMove(p.x, p.y);
  QkUi_PumpIdle();
  QkUi_Advance(500);
  ASSERT_EQ(Notes(TTN_GETDISPINFOW).size(), 1u);
  EXPECT_EQ(Notes(TTN_GETDISPINFOW)[0].idFrom, 105u);
  EXPECT_TRUE(IsWindowVisible(tip));
  // The flat toolbar's hot button follows the mouse, also when it leaves the toolbar.
  EXPECT_EQ(SendMessageW(tb, TB_GETHOTITEM, 0, 0), 5);
  QkUi_MouseMove(5, 5);
  QkUi_Advance(100);
  EXPECT_EQ(SendMessageW(tb, TB_GETHOTITEM, 0, 0), -1);
  EXPECT_FALSE(IsWindowVisible(tip));

  // A toolbar without drawn arrows: a drop-down button is one plain-sized part.
  SendMessageW(tb, TB_SETEXTENDEDSTYLE, 0, 0);
  RECT rc = {};
  SendMessageW(tb, TB_GETRECT, 103, reinterpret_cast<LPARAM>(&rc));
  EXPECT_EQ(rc.right - rc.left, 24);
  notes_.clear();
  QkUi_Click(tb, rc.left + 3, 10, VK_LBUTTON);
  EXPECT_EQ(Notes(TBN_DROPDOWN).size(), 1u);
  SendMessageW(tb, TB_SETIMAGELIST, 0, 0);
  DestroyWindow(tb);
  ImageList_Destroy(images);
}

// Two images: a blue and a red square inside a magenta (transparent) ring.
HIMAGELIST TwoImages() {
  HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 4, 0);
  Dib strip(32, 16, 32);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      const bool ring = x % 16 < 3 || x % 16 > 12 || y < 3 || y > 12;
      reinterpret_cast<uint32_t*>(strip.Row(y))[x] = ring ? 0xFF00FF : (x < 16 ? 0x2060C0 : 0xC03020);
    }
  SelectObject(strip.dc, strip.old);
  EXPECT_EQ(ImageList_AddMasked(images, strip.bmp, RGB(255, 0, 255)), 0);
  SelectObject(strip.dc, strip.bmp);
  return images;
}

// The classic look of a flat toolbar: a checked button sunken, a disabled image embossed, the
// background its parent's.
TEST_F(Toolbars, KeepsItsColourScheme) {
  HWND tb = MakeToolbar(Make(WS_POPUP | WS_VISIBLE, 50, 50, 500, 200), TBSTYLE_FLAT);
  COLORSCHEME cs = {sizeof cs, 0, 0};
  EXPECT_TRUE(SendMessageW(tb, CCM_GETCOLORSCHEME, 0, reinterpret_cast<LPARAM>(&cs)));
  EXPECT_EQ(cs.clrBtnHighlight, CLR_DEFAULT);
  const COLORSCHEME set = {sizeof set, RGB(1, 2, 3), RGB(4, 5, 6)};
  SendMessageW(tb, CCM_SETCOLORSCHEME, 0, reinterpret_cast<LPARAM>(&set));
  COLORSCHEME small = {8, RGB(9, 9, 9), RGB(9, 9, 9)};  // too small a record is ignored
  SendMessageW(tb, CCM_SETCOLORSCHEME, 0, reinterpret_cast<LPARAM>(&small));
  EXPECT_TRUE(SendMessageW(tb, CCM_GETCOLORSCHEME, 0, reinterpret_cast<LPARAM>(&cs)));
  EXPECT_EQ(cs.clrBtnHighlight, RGB(1, 2, 3));
  EXPECT_EQ(cs.clrBtnShadow, RGB(4, 5, 6));
}

TEST_F(Toolbars, ClassicLook) {
  QkUi_SetClassicTheme(TRUE);
  HWND parent = FaceParent(420, 60);
  HWND tb = MakeToolbar(parent, TBSTYLE_FLAT);
  HIMAGELIST images = TwoImages();
  SendMessageW(tb, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(images));
  const TBBUTTON buttons[] = {Button(0, 1, TBSTATE_ENABLED | TBSTATE_CHECKED, BTNS_CHECK), Button(0, 0, 0, BTNS_SEP),
                              Button(1, 2, 0, BTNS_BUTTON), Button(1, 3, TBSTATE_ENABLED, BTNS_DROPDOWN)};
  SendMessageW(tb, TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_DRAWDDARROWS);
  SendMessageW(tb, TB_ADDBUTTONSW, std::size(buttons), reinterpret_cast<LPARAM>(buttons));
  HBITMAP shot = QkUi_Snapshot(tb);
  char message[256] = {};
  EXPECT_TRUE(QkUi_CompareGolden(shot, QK_TEST_DATA_DIR "/ui/comctl_toolbar.png", 0, 0, message, sizeof message))
      << message;
  DeleteObject(shot);
  SendMessageW(tb, TB_SETIMAGELIST, 0, 0);
  ImageList_Destroy(images);
}

// The themed look (the default): a toolbar with every button state, a tab control with its
// selected, hot and normal tabs and a disabled one. A toolbar or tab control whose theme is off
// paints exactly as under the classic look.
TEST_F(Toolbars, ThemedLookAndThemeOff) {
  HIMAGELIST images = TwoImages();
  const BYTE on = TBSTATE_ENABLED;
  const TBBUTTON buttons[] = {
      Button(0, 1, on, BTNS_BUTTON),                     Button(1, 2, on, BTNS_BUTTON),  // normal, hot
      Button(0, 3, on | TBSTATE_PRESSED, BTNS_BUTTON),   Button(0, 4, on | TBSTATE_CHECKED, BTNS_CHECK),
      Button(0, 0, 0, BTNS_SEP),                         Button(1, 5, 0, BTNS_BUTTON),  // disabled
      Button(1, 6, 0 | TBSTATE_CHECKED, BTNS_CHECK),     Button(0, 7, on, BTNS_DROPDOWN),
      Button(1, 8, on | TBSTATE_PRESSED, BTNS_DROPDOWN), Button(0, 9, on, BTNS_WHOLEDROPDOWN),
  };
  // The host with both controls; `off` turns their themes off. Its pixels.
  auto scene = [&](bool classic, bool off) {
    QkUi_SetClassicTheme(classic);
    HWND host = FaceParent(300, 150);
    HWND tb = MakeToolbar(host, TBSTYLE_FLAT);
    SendMessageW(tb, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(images));
    SendMessageW(tb, TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_DRAWDDARROWS);
    SendMessageW(tb, TB_ADDBUTTONSW, std::size(buttons), reinterpret_cast<LPARAM>(buttons));
    SendMessageW(tb, TB_SETHOTITEM, 1, 0);
    HWND tabs[2] = {};
    for (int k = 0; k < 2; ++k) {
      tabs[k] = Make(WS_CHILD | WS_VISIBLE, 4 + k * 148, 36, 144, 80, host, 0, u"", 20 + k, WC_TABCONTROLW);
      for (int i = 0; i < 3; ++i) {
        const std::u16string name[] = {u"In", u"Out", u"Mix"};
        TCITEMW it = {};
        it.mask = TCIF_TEXT;
        it.pszText = const_cast<LPWSTR>(name[i].c_str());
        SendMessageW(tabs[k], TCM_INSERTITEMW, WPARAM(i), reinterpret_cast<LPARAM>(&it));
      }
      SendMessageW(tabs[k], TCM_SETCURSEL, 1, 0);
    }
    EnableWindow(tabs[1], FALSE);
    RECT third = {};
    SendMessageW(tabs[0], TCM_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&third));
    POINT p = {third.left + 4, third.top + 4};
    ClientToScreen(tabs[0], &p);
    QkUi_MouseMove(p.x, p.y);  // the third tab is hot
    QkUi_PumpIdle();
    if (off) {
      for (HWND w : {tb, tabs[0], tabs[1]}) EXPECT_EQ(SetWindowTheme(w, u"", u""), S_OK);
    }
    HBITMAP bmp = QkUi_Snapshot(host);
    if (!classic && !off) {
      char message[256] = {};
      EXPECT_TRUE(QkUi_CompareGolden(bmp, QK_TEST_DATA_DIR "/ui/comctl_themed.png", 16, 5, message, sizeof message))
          << message;
    }
    std::vector<DWORD> px(300 * 150);
    EXPECT_TRUE(QkUi_ReadPixels(bmp, 0, 0, 300, 150, px.data()));
    DeleteObject(bmp);
    SendMessageW(tb, TB_SETIMAGELIST, 0, 0);
    DestroyWindow(host);
    QkUi_MouseMove(0, 0);
    return px;
  };
  const std::vector<DWORD> themed = scene(false, false), classic = scene(true, false), off = scene(false, true);
  EXPECT_NE(themed, classic);
  EXPECT_TRUE(off == classic) << "a control with its theme off differs from the classic look";
  ImageList_Destroy(images);
}

// Buttons with texts: from the toolbar's strings (TB_ADDSTRINGW) or their own text pointer, below
// the image (as wide as the widest text), or right of it in a list; a disabled text embossed as
// its image in the classic look.
TEST_F(Toolbars, ButtonsDrawTheirTexts) {
  QkUi_SetClassicTheme(TRUE);
  HWND parent = FaceParent(420, 110);
  HWND tb = MakeToolbar(parent, TBSTYLE_FLAT);
  HIMAGELIST images = TwoImages();
  SendMessageW(tb, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(images));
  EXPECT_EQ(SendMessageW(tb, TB_ADDSTRINGW, 0, reinterpret_cast<LPARAM>(u"Open\0Save\0")), 0);
  EXPECT_EQ(SendMessageW(tb, TB_ADDSTRINGW, 0, reinterpret_cast<LPARAM>(u"Record\0")), 2);
  EXPECT_EQ(SendMessageW(tb, TB_ADDSTRINGW, 0, 0), -1);
  WCHAR own[] = u"Loop";
  TBBUTTON buttons[] = {Button(0, 1, TBSTATE_ENABLED, BTNS_BUTTON), Button(1, 2, TBSTATE_ENABLED | TBSTATE_CHECKED, BTNS_CHECK),
                        Button(0, 0, 0, BTNS_SEP), Button(1, 3, 0, BTNS_BUTTON), Button(0, 4, TBSTATE_ENABLED, BTNS_BUTTON),
                        Button(1, 5, TBSTATE_ENABLED, BTNS_BUTTON)};
  buttons[0].iString = 0;
  buttons[1].iString = 1;
  buttons[3].iString = 2;
  buttons[4].iString = reinterpret_cast<INT_PTR>(own);
  buttons[5].iString = -1;  // none
  SendMessageW(tb, TB_ADDBUTTONSW, std::size(buttons), reinterpret_cast<LPARAM>(buttons));
  own[0] = u'X';  // the toolbar keeps its own copy
  WCHAR buf[16] = {};
  EXPECT_EQ(SendMessageW(tb, TB_GETBUTTONTEXTW, 4, reinterpret_cast<LPARAM>(buf)), 4);
  EXPECT_EQ(std::u16string(buf), u"Loop");
  EXPECT_EQ(SendMessageW(tb, TB_GETBUTTONTEXTW, 5, reinterpret_cast<LPARAM>(buf)), 0);
  EXPECT_EQ(SendMessageW(tb, TB_GETSTRINGW, MAKEWPARAM(16, 2), reinterpret_cast<LPARAM>(buf)), 6);
  EXPECT_EQ(std::u16string(buf), u"Record");
  EXPECT_EQ(SendMessageW(tb, TB_GETSTRINGW, MAKEWPARAM(16, 3), reinterpret_cast<LPARAM>(buf)), -1);
  // Below the image: every button as wide as the widest text, taller by a line of the font.
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRICW tm = {};
  GetTextMetricsW(dc, &tm);
  DeleteDC(dc);
  MoveWindow(tb, 0, 0, 420, 50, TRUE);
  const LRESULT size = SendMessageW(tb, TB_GETBUTTONSIZE, 0, 0);
  EXPECT_EQ(LOWORD(size), std::max(24, TextWidth(u"Record") + 6));
  EXPECT_EQ(HIWORD(size), 23 + tm.tmHeight);
  RECT r0 = {}, r5 = {};
  SendMessageW(tb, TB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r0));
  SendMessageW(tb, TB_GETITEMRECT, 5, reinterpret_cast<LPARAM>(&r5));
  EXPECT_EQ(r0.right - r0.left, LOWORD(size));
  EXPECT_EQ(r5.right - r5.left, LOWORD(size));
  HBITMAP shot = QkUi_Snapshot(tb);
  // Text pixels (dark) lie in the text line of a button with a text, none in the one without.
  auto darkIn = [&](const RECT& r) {
    const int top = r.top + 23 - 3, h = tm.tmHeight;
    std::vector<DWORD> px(size_t(r.right - r.left) * h);
    EXPECT_TRUE(QkUi_ReadPixels(shot, r.left, top, r.right - r.left, h, px.data()));
    return std::count_if(px.begin(), px.end(), [](DWORD c) { return (c & 0xFF) < 0x60 && ((c >> 8) & 0xFF) < 0x60; });
  };
  EXPECT_GT(darkIn(r0), 10);
  EXPECT_EQ(darkIn(r5), 0);
  char message[256] = {};
  EXPECT_TRUE(QkUi_CompareGolden(shot, QK_TEST_DATA_DIR "/ui/comctl_toolbar_text.png", 16, 5, message, sizeof message))
      << message;
  DeleteObject(shot);
  // A list: texts right of the images; with mixed buttons only BTNS_SHOWTEXT ones show theirs.
  SetWindowLongW(tb, GWL_STYLE, GetWindowLongW(tb, GWL_STYLE) | TBSTYLE_LIST);
  SendMessageW(tb, TB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r0));
  SendMessageW(tb, TB_GETITEMRECT, 5, reinterpret_cast<LPARAM>(&r5));
  EXPECT_EQ(r0.right - r0.left, 24 + TextWidth(u"Record") + 6);
  EXPECT_EQ(r5.right - r5.left, 24);
  SendMessageW(tb, TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_MIXEDBUTTONS);
  SendMessageW(tb, TB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r0));
  EXPECT_EQ(r0.right - r0.left, 24);
  EXPECT_EQ(HIWORD(SendMessageW(tb, TB_GETBUTTONSIZE, 0, 0)), 23);  // the image's only
  SendMessageW(tb, TB_SETIMAGELIST, 0, 0);
  ImageList_Destroy(images);
}

// ---- tab control ---------------------------------------------------------------------------------------------
class TabControls : public CommonControlTest {};

TEST_F(TabControls, AskBeforeTheySelect) {
  HWND parent = Make(WS_POPUP | WS_VISIBLE, 50, 50, 400, 300);
  RecordNotes();
  HWND tab = Make(WS_CHILD | WS_VISIBLE, 10, 10, 300, 200, parent, 0, u"", 1072, WC_TABCONTROLW);
  ASSERT_NE(tab, nullptr);
  for (int i = 0; i < 3; ++i) {
    const std::u16string name[] = {u"Reverb", u"Delay", u"Chorus"};
    TCITEMW it = {};
    it.mask = TCIF_TEXT | TCIF_PARAM;
    it.pszText = const_cast<LPWSTR>(name[i].c_str());
    it.lParam = 1000 + i;
    EXPECT_EQ(SendMessageW(tab, TCM_INSERTITEMW, WPARAM(i), reinterpret_cast<LPARAM>(&it)), i);
  }
  EXPECT_EQ(SendMessageW(tab, TCM_GETITEMCOUNT, 0, 0), 3);
  EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), 0);
  WCHAR buf[4] = {};
  TCITEMW it = {};
  it.mask = TCIF_TEXT | TCIF_PARAM;
  it.pszText = buf;
  it.cchTextMax = 4;
  ASSERT_TRUE(SendMessageW(tab, TCM_GETITEMW, 2, reinterpret_cast<LPARAM>(&it)));
  EXPECT_EQ(it.lParam, 1002);
  EXPECT_EQ(std::u16string(buf), u"Cho");  // cut to the buffer
  EXPECT_FALSE(SendMessageW(tab, TCM_GETITEMW, 3, reinterpret_cast<LPARAM>(&it)));

  RECT second = {};
  ASSERT_TRUE(SendMessageW(tab, TCM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&second)));
  TCHITTESTINFO hti = {{(second.left + second.right) / 2, (second.top + second.bottom) / 2}, 0};
  EXPECT_EQ(SendMessageW(tab, TCM_HITTEST, 0, reinterpret_cast<LPARAM>(&hti)), 1);
  EXPECT_EQ(hti.flags, TCHT_ONITEMLABEL);

  // A click: SELCHANGING first, then SELCHANGE, both from the control with its id.
  QkUi_Click(tab, hti.pt.x, hti.pt.y, VK_LBUTTON);
  std::vector<UINT> codes;
  for (const NMHDR& n : notes_) {
    codes.push_back(n.code);
    EXPECT_EQ(n.hwndFrom, tab);
    EXPECT_EQ(n.idFrom, 1072u);
  }
  EXPECT_EQ(codes, (std::vector<UINT>{TCN_SELCHANGING, TCN_SELCHANGE}));
  EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), 1);
  // A refusal keeps the selection and reports nothing.
  refuse = true;
  notes_.clear();
  SendMessageW(tab, TCM_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&second));
  QkUi_Click(tab, second.left + 5, second.top + 5, VK_LBUTTON);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, TCN_SELCHANGING);
  EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), 1);
  // TCM_SETCURSEL selects without a word.
  notes_.clear();
  EXPECT_EQ(SendMessageW(tab, TCM_SETCURSEL, 2, 0), 1);
  EXPECT_EQ(SendMessageW(tab, TCM_SETCURSEL, 5, 0), -1);
  EXPECT_TRUE(notes_.empty());

  // The display area and back.
  RECT rc = {0, 0, 300, 200};
  SendMessageW(tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&rc));
  EXPECT_GT(rc.top, second.bottom - 1);
  EXPECT_LT(rc.right, 300);
  SendMessageW(tab, TCM_ADJUSTRECT, TRUE, reinterpret_cast<LPARAM>(&rc));
  const RECT whole = {0, 0, 300, 200};
  EXPECT_TRUE(EqualRect(&rc, &whole));
  EXPECT_TRUE(SendMessageW(tab, TCM_DELETEALLITEMS, 0, 0));
  EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), -1);
}


// ---- trackbar -----------------------------------------------------------------------------------------------
// The WM_HSCROLL codes a trackbar sent its parent, with the position for the thumb codes.
std::vector<std::pair<int, int>> ScrollCodes(const std::vector<Seen>& got) {
  std::vector<std::pair<int, int>> out;
  for (const Seen& s : got) out.emplace_back(int(LOWORD(s.wp)), int(short(HIWORD(s.wp))));
  return out;
}

TEST_F(CommonControlTest, TrackbarMovesByKeysClicksAndDragsAndTellsItsParent) {
  HWND owner = Make(WS_POPUP | WS_VISIBLE, 0, 0, 220, 60);
  HWND tb = Make(WS_CHILD | WS_VISIBLE | TBS_AUTOTICKS, 10, 10, 200, 30, owner, 0, u"", 5, TRACKBAR_CLASSW);
  ASSERT_NE(tb, nullptr);
  SendMessageW(tb, TBM_SETRANGEMIN, FALSE, -10);
  SendMessageW(tb, TBM_SETRANGEMAX, TRUE, 10);
  EXPECT_EQ(SendMessageW(tb, TBM_GETPOS, 0, 0), 0);
  SendMessageW(tb, TBM_SETPOS, TRUE, 99);  // clamped
  EXPECT_EQ(SendMessageW(tb, TBM_GETPOS, 0, 0), 10);
  SendMessageW(tb, TBM_SETRANGE, TRUE, MAKELONG(0, 4));
  EXPECT_EQ(SendMessageW(tb, TBM_GETPOS, 0, 0), 4);  // the range pulls the position in
  SendMessageW(tb, TBM_SETRANGE, TRUE, MAKELONG(WORD(-10), 10));
  EXPECT_EQ(SendMessageW(tb, TBM_SETPAGESIZE, 0, 5), 20);
  EXPECT_EQ(SendMessageW(tb, TBM_SETLINESIZE, 0, 2), 1);
  SendMessageW(tb, TBM_SETPOS, TRUE, 0);

  auto key = [&](UINT vk) {
    SetFocus(tb);
    QkUi_Key(vk, TRUE);
    QkUi_Key(vk, FALSE);
    QkUi_PumpIdle();
    return LONG(SendMessageW(tb, TBM_GETPOS, 0, 0));
  };
  Clear();
  EXPECT_EQ(key(VK_RIGHT), 2);
  EXPECT_EQ(key(VK_NEXT), 7);
  EXPECT_EQ(key(VK_NEXT), 10);  // stops at the maximum
  EXPECT_EQ(key(VK_HOME), -10);
  EXPECT_EQ(key(VK_LEFT), -10);
  EXPECT_EQ(ScrollCodes(Got(WM_HSCROLL)),
            (std::vector<std::pair<int, int>>{{TB_LINEDOWN, 0}, {TB_ENDTRACK, 0}, {TB_PAGEDOWN, 0}, {TB_ENDTRACK, 0},
                                              {TB_PAGEDOWN, 0}, {TB_ENDTRACK, 0}, {TB_TOP, 0}, {TB_ENDTRACK, 0},
                                              {TB_LINEUP, 0}, {TB_ENDTRACK, 0}}));
  for (const Seen& s : Got(WM_HSCROLL)) EXPECT_EQ(reinterpret_cast<HWND>(s.lp), tb);

  // A click on the channel right of the thumb pages; a drag of the thumb tracks to the far end.
  Clear();
  ASSERT_TRUE(QkUi_Click(tb, 150, 12, VK_LBUTTON));
  QkUi_PumpIdle();
  EXPECT_EQ(SendMessageW(tb, TBM_GETPOS, 0, 0), -5);
  SendMessageW(tb, TBM_SETPOS, TRUE, 0);
  Clear();
  ASSERT_TRUE(QkUi_Drag(tb, 100, 10, 400, 10));
  QkUi_PumpIdle();
  EXPECT_EQ(SendMessageW(tb, TBM_GETPOS, 0, 0), 10);
  const auto codes = ScrollCodes(Got(WM_HSCROLL));
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes[codes.size() - 3], std::make_pair(int(TB_THUMBTRACK), 10));
  EXPECT_EQ(codes[codes.size() - 2], std::make_pair(int(TB_THUMBPOSITION), 10));
  EXPECT_EQ(codes.back().first, TB_ENDTRACK);

  // The look: the thumb's middle in the theme's colour, or in the face colour of the classic look
  // with the channel's sunken edge beside it.
  auto middle = [&](int dx) {
    const LONG pos = LONG(SendMessageW(tb, TBM_GETPOS, 0, 0));
    const int x = 7 + (pos + 10) * (192 - 7) / 20 + dx;
    HBITMAP shot = QkUi_Snapshot(tb);
    DWORD px = 0;
    EXPECT_TRUE(QkUi_ReadPixels(shot, x, 10, 1, 1, &px));
    DeleteObject(shot);
    return RGB(px >> 16 & 0xFF, px >> 8 & 0xFF, px & 0xFF);
  };
  SendMessageW(tb, TBM_SETPOS, TRUE, 0);
  EXPECT_NE(middle(0), GetSysColor(COLOR_BTNFACE));
  QkUi_SetClassicTheme(TRUE);
  EXPECT_EQ(middle(0), GetSysColor(COLOR_BTNFACE));
  EXPECT_EQ(middle(-30), GetSysColor(COLOR_BTNSHADOW)) << "the channel's sunken top edge";
  QkUi_SetClassicTheme(FALSE);
}

// Automatic ticks of a range far wider than the control: every pixel of the travel has one (a
// step per value of a range of billions would not end).
TEST_F(CommonControlTest, TrackbarTicksOfAHugeRange) {
  HWND owner = Make(WS_POPUP | WS_VISIBLE, 0, 0, 220, 60);
  HWND tb = Make(WS_CHILD | WS_VISIBLE | TBS_AUTOTICKS, 10, 10, 200, 30, owner, 0, u"", 5, TRACKBAR_CLASSW);
  ASSERT_NE(tb, nullptr);
  QkUi_SetClassicTheme(TRUE);
  SendMessageW(tb, TBM_SETRANGEMIN, FALSE, LONG(0x80000000u));
  SendMessageW(tb, TBM_SETRANGEMAX, TRUE, 0x7FFFFFFF);
  SendMessageW(tb, TBM_SETPOS, TRUE, 0x7FFFFFFF);  // the thumb at the right end
  HBITMAP shot = QkUi_Snapshot(tb);
  // The tick row below the thumb (20 high from y 2): ticks from x 7 to 192.
  std::vector<DWORD> row(200);
  ASSERT_TRUE(QkUi_ReadPixels(shot, 0, 24, 200, 1, row.data()));
  DeleteObject(shot);
  QkUi_SetClassicTheme(FALSE);
  const COLORREF text = GetSysColor(COLOR_BTNTEXT);
  for (int x : {7, 8, 50, 100, 150, 191, 192}) {
    const DWORD px = row[size_t(x)];
    EXPECT_EQ(RGB(px >> 16 & 0xFF, px >> 8 & 0xFF, px & 0xFF), text) << x;
  }
}

}  // namespace
