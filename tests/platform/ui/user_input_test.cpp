// Input through the router: hit testing (HTTRANSPARENT, disabled windows), capture, double clicks,
// the wheel, the right button, activation by clicks, key state and characters on the US layout,
// the cursor, scroll bars and carets.
#include "window_fixture.h"

namespace {

// Feeds simulated mouse, wheel and key input to real test windows and checks which window got
// which message, in what order and with what parameters. A test makes its windows, pumps until
// idle, calls Clear to drop what has been recorded, injects input, pumps again and then compares
// the record through Trace, Got or Mouse. The optional handler lets a test answer a message
// itself, and returning nullopt leaves it to the normal handling. Time is virtual in the fixture's
// tests, so double clicks depend on explicit clock steps. The keyboard layout test needs no window
// and calls the mapping functions directly.
constexpr ULONGLONG kMs = 10000;

// Adds a virtual clock to the window fixture, so that the time between two clicks does not depend
// on how fast the test runs.
class Input : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_TRUE(QkPlat_SetClockMode("virtual"));  // click times stand still unless advanced
  }
  void TearDown() override {
    WindowTest::TearDown();
    // Put back after the windows are gone, so that the virtual clock does not outlast the test.
    QkPlat_SetClockMode("real");
  }
  // The mouse messages (client and non-client, moves left out) windows got since the last Clear.
  std::vector<std::pair<HWND, UINT>> Mouse() {
    // The first mouse message is WM_MOUSEMOVE, so starting one later leaves moves out. The
    // non-client range below starts after WM_NCMOUSEMOVE for the same reason.
    std::vector<UINT> kinds;
    for (UINT m = WM_MOUSEFIRST + 1; m <= WM_MOUSELAST; ++m) kinds.push_back(m);
    for (UINT m = WM_NCLBUTTONDOWN; m <= WM_NCMBUTTONDBLCLK; ++m) kinds.push_back(m);
    kinds.push_back(WM_CONTEXTMENU);
    kinds.push_back(WM_CAPTURECHANGED);
    return Trace(kinds);
  }
};

using Pairs = std::vector<std::pair<HWND, UINT>>;

}  // namespace

TEST_F(Input, OneMouseTable) {
  HWND top = Make(WS_POPUP | WS_VISIBLE, 0, 0, 300, 300);
  HWND glass = Make(WS_CHILD | WS_VISIBLE, 10, 10, 50, 50, top, 0, u"", 1);  // made first: on top
  // Covers the same corner as glass, so a click at (20, 20) in top reaches this window only if
  // glass lets it through.
  HWND a = Make(WS_CHILD | WS_VISIBLE, 10, 10, 100, 100, top, 0, u"", 2);
  HWND off = Make(WS_CHILD | WS_VISIBLE | WS_DISABLED, 150, 10, 100, 100, top, 0, u"", 3);
  HWND dbl = Make(WS_CHILD | WS_VISIBLE, 150, 150, 100, 100, top, 0, u"", 4, u"QkTestDbl");
  HWND other = Make(WS_POPUP | WS_VISIBLE | WS_DISABLED, 400, 0, 100, 100);
  ASSERT_TRUE(top && glass && a && off && dbl && other);
  // Switched on by the capture row alone; the handler holds it by reference and so sees the
  // change.
  bool captureOnPress = false;
  handler = [&](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    // HTTRANSPARENT makes hit testing go on to the next window of the same thread below this one.
    if (h == glass && m == WM_NCHITTEST) return HTTRANSPARENT;
    if (captureOnPress && m == WM_LBUTTONDOWN) SetCapture(h);
    if (captureOnPress && m == WM_LBUTTONUP) ReleaseCapture();
    return std::nullopt;
  };
  QkUi_PumpIdle();
  // The wheel row relies on this focus, as wheel messages go to the focus window and not to the
  // one under the cursor.
  SetFocus(a);
  struct Row {
    const char* what;
    std::function<void()> act;
    Pairs expect;
  } rows[] = {
      {"a transparent child passes the click to the window below",
       [&] { QkUi_Click(top, 20, 20, VK_LBUTTON); },
       {{a, WM_LBUTTONDOWN}, {a, WM_LBUTTONUP}}},
      {"a disabled child gives its parent",
       [&] { QkUi_Click(top, 160, 20, VK_LBUTTON); },
       {{top, WM_LBUTTONDOWN}, {top, WM_LBUTTONUP}}},
      {"without CS_DBLCLKS two clicks stay two clicks",
       [&] {
         QkUi_Click(a, 50, 50, VK_LBUTTON);
         // The clock has not moved and the place is the same, so the missing class style is what
         // keeps this from being a double click.
         QkUi_Click(a, 50, 50, VK_LBUTTON);
       },
       {{a, WM_LBUTTONDOWN}, {a, WM_LBUTTONUP}, {a, WM_LBUTTONDOWN}, {a, WM_LBUTTONUP}}},
      {"CS_DBLCLKS makes the second a double click",
       [&] {
         QkUi_Click(dbl, 50, 50, VK_LBUTTON);
         QkUi_Click(dbl, 52, 48, VK_LBUTTON);  // within the 4-pixel square
       },
       {{dbl, WM_LBUTTONDOWN}, {dbl, WM_LBUTTONUP}, {dbl, WM_LBUTTONDBLCLK}, {dbl, WM_LBUTTONUP}}},
      {"farther than 2 pixels is a new click",
       [&] {
         QkUi_Click(dbl, 10, 10, VK_LBUTTON);
         // 3 pixels to the right of the first click, just outside the distance accepted in the row
         // before.
         QkUi_Click(dbl, 13, 10, VK_LBUTTON);
       },
       {{dbl, WM_LBUTTONDOWN}, {dbl, WM_LBUTTONUP}, {dbl, WM_LBUTTONDOWN}, {dbl, WM_LBUTTONUP}}},
      {"later than 500 ms is a new click",
       [&] {
         QkUi_Click(dbl, 20, 20, VK_LBUTTON);
         // The clock counts in 100 ns units, so kMs is one millisecond and this step is 501 ms,
         // one past the limit.
         QkPlat_AdvanceClock(501 * kMs);
         QkUi_Click(dbl, 20, 20, VK_LBUTTON);
       },
       {{dbl, WM_LBUTTONDOWN}, {dbl, WM_LBUTTONUP}, {dbl, WM_LBUTTONDOWN}, {dbl, WM_LBUTTONUP}}},
      {"the capture gets the mouse outside the window",
       [&] {
         captureOnPress = true;
         // The end point is outside the 100x100 window. The button-up still arrives there because
         // of the capture, and releasing it adds WM_CAPTURECHANGED.
         QkUi_Drag(a, 50, 50, 250, 250);
         captureOnPress = false;
       },
       {{a, WM_LBUTTONDOWN}, {a, WM_LBUTTONUP}, {a, WM_CAPTURECHANGED}}},
      {"the right button ends in WM_CONTEXTMENU, passed up to the parent",
       [&] { QkUi_Click(a, 30, 30, VK_RBUTTON); },
       {{a, WM_RBUTTONDOWN}, {a, WM_RBUTTONUP}, {a, WM_CONTEXTMENU}, {top, WM_CONTEXTMENU}}},
      {"the wheel goes to the focus window, then up to its parent",
       [&] {
         QkUi_MouseMove(200, 200);  // over another window
         QkUi_PumpIdle();
         QkUi_Wheel(-WHEEL_DELTA, FALSE);
         QkUi_PumpIdle();
       },
       {{a, WM_MOUSEWHEEL}, {top, WM_MOUSEWHEEL}}},
      {"a disabled top-level window gets no click (a beep instead)",
       [&] { QkUi_Click(other, 10, 10, VK_LBUTTON); },
       {}},
  };
  // Empties the beep counter, so that the count after the loop comes from these rows.
  QkUi_TakeBeeps(nullptr);
  for (const Row& r : rows) {
    // Delivers what is still queued before Clear, or late messages of one row would be counted in
    // the next.
    QkUi_PumpIdle();
    Clear();
    QkPlat_AdvanceClock(1000 * kMs);  // no double clicks across rows
    r.act();
    EXPECT_EQ(Mouse(), r.expect) << r.what;
  }
  // One beep in total: the click on the disabled top-level window, in the last row.
  EXPECT_EQ(QkUi_TakeBeeps(nullptr), 1);
  // top sits at the screen's origin, so its client coordinates are also screen coordinates here.
  EXPECT_EQ(WindowFromPoint(POINT{20, 20}), a);
  EXPECT_EQ(WindowFromPoint(POINT{160, 20}), top);
  EXPECT_EQ(WindowFromPoint(POINT{410, 10}), nullptr);
  // With disabled children skipped the point belongs to the parent itself; CWP_ALL below finds the
  // disabled child.
  EXPECT_EQ(ChildWindowFromPointEx(top, POINT{160, 20}, CWP_SKIPDISABLED), top);
  EXPECT_EQ(ChildWindowFromPointEx(top, POINT{160, 20}, CWP_ALL), off);
}

TEST_F(Input, CaptureGetsClientCoordinatesAndWheelsCarryScreenOnes) {
  HWND top = Make(WS_POPUP | WS_VISIBLE, 100, 100, 200, 200);
  QkUi_PumpIdle();
  // The cursor is about to go outside the window, where it gets no moves without the capture.
  SetCapture(top);
  Clear();
  QkUi_MouseMove(50, 60);
  QkUi_PumpIdle();
  auto moves = Got(WM_MOUSEMOVE);
  ASSERT_EQ(moves.size(), 1u);
  // Client coordinates go negative outside the window: 50 - 100 = -50 and 60 - 100 = -40. The
  // GET_X_LPARAM macros keep the sign, which LOWORD would lose.
  EXPECT_EQ(GET_X_LPARAM(moves[0].lp), -50);
  EXPECT_EQ(GET_Y_LPARAM(moves[0].lp), -40);
  POINT p;
  GetCursorPos(&p);
  EXPECT_EQ(p.x, 50);
  EXPECT_EQ(GetMessagePos(), DWORD(MAKELONG(50, 60)));
  ReleaseCapture();
  SetFocus(top);
  QkUi_Button(VK_LBUTTON, TRUE);  // held while the wheel turns
  QkUi_Wheel(2 * WHEEL_DELTA, FALSE);
  QkUi_PumpIdle();
  QkUi_Button(VK_LBUTTON, FALSE);
  QkUi_PumpIdle();
  auto wheel = Got(WM_MOUSEWHEEL);
  // Two notches turned at once arrive as one message with the summed delta, not as two.
  ASSERT_EQ(wheel.size(), 1u);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheel[0].wp), 2 * WHEEL_DELTA);
  EXPECT_EQ(GET_KEYSTATE_WPARAM(wheel[0].wp), MK_LBUTTON);
  EXPECT_EQ(GET_X_LPARAM(wheel[0].lp), 50);  // screen coordinates
  // The cursor stays inside a clip rectangle; a warp moves it with a WM_MOUSEMOVE.
  RECT clip = {120, 120, 200, 200};
  // The cursor is at (50, 60), outside the rectangle, so it is pulled to the nearest corner at
  // once.
  ClipCursor(&clip);
  GetCursorPos(&p);
  EXPECT_EQ(p.x, 120);
  EXPECT_EQ(p.y, 120);
  QkUi_PumpIdle();
  Clear();
  SetCursorPos(500, 150);
  QkUi_PumpIdle();
  GetCursorPos(&p);
  // The right edge is exclusive: with right = 200 the last allowed x is 199.
  EXPECT_EQ(p.x, 199);
  EXPECT_EQ(Got(WM_MOUSEMOVE).size(), 1u);
  ClipCursor(nullptr);
  RECT now;
  GetClipCursor(&now);
  // Without a clip the rectangle is the whole screen, 1920 pixels wide here.
  EXPECT_EQ(now.right, 1920);
}

TEST_F(Input, ClicksActivateAndFocusMoves) {
  HWND first = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 200);
  HWND second = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 300, 0, 200, 200);
  HWND child = Make(WS_CHILD | WS_VISIBLE, 10, 10, 50, 50, first);
  QkUi_PumpIdle();
  // The window shown last is the active one, so the click below has to switch back to first.
  EXPECT_EQ(GetActiveWindow(), second);
  Clear();
  QkUi_Click(child, 5, 5, VK_LBUTTON);
  EXPECT_EQ(GetActiveWindow(), first);
  EXPECT_EQ(GetFocus(), first);  // the activated window takes the focus
  // Records the full order: the activation is asked for and completed, and the focus moved, before
  // the button message reaches the child.
  EXPECT_EQ(Trace({WM_MOUSEACTIVATE, WM_NCACTIVATE, WM_ACTIVATE, WM_KILLFOCUS, WM_SETFOCUS, WM_LBUTTONDOWN}),
            (Pairs{{child, WM_MOUSEACTIVATE},
                   {first, WM_MOUSEACTIVATE},  // the child asks its parent first
                   {second, WM_NCACTIVATE},
                   {second, WM_ACTIVATE},
                   {first, WM_NCACTIVATE},
                   {first, WM_ACTIVATE},
                   {second, WM_KILLFOCUS},  // DefWindowProcW's WM_ACTIVATE moves the focus
                   {first, WM_SETFOCUS},
                   {child, WM_LBUTTONDOWN}}));
  auto act = Got(WM_ACTIVATE);
  // One message for the window losing the activation and one for the window gaining it, whose
  // lParam names the other.
  ASSERT_EQ(act.size(), 2u);
  EXPECT_EQ(LOWORD(act[1].wp), WA_CLICKACTIVE);
  EXPECT_EQ(HWND(act[1].lp), second);
  // A window that says MA_NOACTIVATEANDEAT keeps the activation away and eats the click.
  handler = [&](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (h == second && m == WM_MOUSEACTIVATE) return MA_NOACTIVATEANDEAT;
    return std::nullopt;
  };
  Clear();
  QkUi_Click(second, 50, 50, VK_LBUTTON);
  EXPECT_EQ(GetActiveWindow(), first);
  // The click itself must vanish too; with MA_NOACTIVATE it would still be delivered.
  EXPECT_TRUE(Got(WM_LBUTTONDOWN).empty());
  // Focus within a window.
  Clear();
  // SetFocus returns the window that had the focus before.
  EXPECT_EQ(SetFocus(child), first);
  EXPECT_EQ(Trace({WM_KILLFOCUS, WM_SETFOCUS}), (Pairs{{first, WM_KILLFOCUS}, {child, WM_SETFOCUS}}));
  EnableWindow(child, FALSE);
  EXPECT_EQ(GetFocus(), nullptr);  // a disabled window loses the focus
  EXPECT_EQ(SetFocus(child), nullptr);
}

TEST_F(Input, KeyStateFollowsRetrievedMessagesAndTranslationMakesCharacters) {
  HWND h = Make(WS_POPUP | WS_VISIBLE, 0, 0, 100, 100);
  QkUi_PumpIdle();
  SetFocus(h);
  Clear();
  QkUi_Key('A', TRUE);
  // The asynchronous state changes as soon as the key is injected, while GetKeyState waits until
  // the message is taken from the queue. The high bit means down and makes the value negative.
  EXPECT_LT(GetAsyncKeyState('A'), 0);
  EXPECT_GE(GetKeyState('A'), 0);  // not yet retrieved
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_KEYDOWN);
  EXPECT_EQ(m.wParam, WPARAM('A'));
  EXPECT_EQ((m.lParam >> 16) & 0xFF, 0x1E);  // the scan code
  EXPECT_LT(GetKeyState('A'), 0);
  // Posts the character as a message of its own, which the next PeekMessageW picks up.
  TranslateMessage(&m);
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_CHAR);
  EXPECT_EQ(m.wParam, WPARAM('a'));
  QkUi_Key('A', FALSE);
  QkUi_PumpIdle();
  EXPECT_GE(GetKeyState('A'), 0);
  // The low bit flips with each press and stays set after the release, apart from the down state
  // in the high bit.
  EXPECT_EQ(GetKeyState('A') & 1, 1);  // toggled by the press
  Clear();
  // The last character has no key on the US layout, yet it must arrive as WM_CHAR like the others.
  QkUi_Type(u"Hi!\u00e9");
  std::u16string typed;
  for (const Seen& s : Got(WM_CHAR)) typed += char16_t(s.wp);
  EXPECT_EQ(typed, u"Hi!\u00e9");
  // Ctrl+letter gives control characters; Alt makes system keys.
  Clear();
  QkUi_Key(VK_CONTROL, TRUE);
  QkUi_Key('C', TRUE);
  QkUi_Key('C', FALSE);
  QkUi_Key(VK_CONTROL, FALSE);
  QkUi_Key(VK_MENU, TRUE);
  QkUi_Key('X', TRUE);
  QkUi_Key('X', FALSE);
  QkUi_Key(VK_MENU, FALSE);
  QkUi_PumpIdle();
  auto chars = Got(WM_CHAR);
  ASSERT_EQ(chars.size(), 1u);
  // Ctrl with a letter gives its place in the alphabet: C is the third, so the code is 3. The
  // Alt+X below must not add a WM_CHAR.
  EXPECT_EQ(chars[0].wp, 3u);
  EXPECT_EQ(Got(WM_SYSKEYDOWN).size(), 2u);  // Alt and X
  EXPECT_EQ(Got(WM_SYSCHAR).size(), 1u);
  // The Apps key and F1.
  Clear();
  QkUi_Key(VK_APPS, TRUE);
  QkUi_Key(VK_APPS, FALSE);
  QkUi_Key(VK_F1, TRUE);
  QkUi_Key(VK_F1, FALSE);
  QkUi_PumpIdle();
  auto menus = Got(WM_CONTEXTMENU);
  ASSERT_EQ(menus.size(), 1u);
  // A context menu asked for by key has no mouse position, which lParam -1 tells the window.
  EXPECT_EQ(menus[0].lp, -1);
  EXPECT_EQ(Got(WM_HELP).size(), 1u);
}

TEST(Keyboard, UsLayoutNamesAndMaps) {
  // ext marks keys that share a scan code with another key: 0x47 is Num 7 without it and Home with
  // it. ch is 0 for keys that give no character.
  struct Case {
    UINT vk;
    UINT scan;
    bool ext;
    const char16_t* name;
    UINT ch;
  } cases[] = {
      {'A', 0x1E, false, u"A", 'A'},           {'7', 0x08, false, u"7", '7'},
      {VK_OEM_1, 0x27, false, u";", ';'},       {VK_RETURN, 0x1C, false, u"Enter", '\r'},
      {VK_ESCAPE, 0x01, false, u"Esc", 0x1B},   {VK_SPACE, 0x39, false, u"Space", ' '},
      {VK_SHIFT, 0x2A, false, u"Shift", 0},     {VK_CONTROL, 0x1D, false, u"Ctrl", 0},
      {VK_F5, 0x3F, false, u"F5", 0},           {VK_F12, 0x58, false, u"F12", 0},
      {VK_NUMPAD7, 0x47, false, u"Num 7", '7'}, {VK_HOME, 0x47, true, u"Home", 0},
      {VK_DELETE, 0x53, true, u"Delete", 0},    {VK_LEFT, 0x4B, true, u"Left", 0},
      {VK_DIVIDE, 0x35, true, u"Num /", '/'},   {VK_BACK, 0x0E, false, u"Backspace", 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapVirtualKeyW(c.vk, MAPVK_VK_TO_VSC), c.scan) << c.vk;
    EXPECT_EQ(MapVirtualKeyW(c.vk, MAPVK_VK_TO_CHAR), c.ch) << c.vk;
    WCHAR name[64];
    // Built like the lParam of a key message: scan code in bits 16 to 23, extended flag in bit 24.
    // Home becomes 0x01470000.
    const LONG lp = LONG(c.scan << 16 | (c.ext ? 1 << 24 : 0));
    EXPECT_GT(GetKeyNameTextW(lp, name, 64), 0) << c.vk;
    EXPECT_EQ(std::u16string(name), std::u16string(c.name)) << c.vk;
  }
  EXPECT_EQ(MapVirtualKeyW(0x1E, MAPVK_VSC_TO_VK), UINT('A'));
  // The EX mapping tells the right Shift from the left one instead of giving plain VK_SHIFT.
  EXPECT_EQ(MapVirtualKeyW(0x36, MAPVK_VSC_TO_VK_EX), UINT(VK_RSHIFT));
  // The EX form puts the prefix E0 of an extended key into the high byte; the plain form used in
  // the loop leaves it out.
  EXPECT_EQ(MapVirtualKeyW(VK_RCONTROL, MAPVK_VK_TO_VSC_EX), 0xE01Du);
  WCHAR small[3];
  // The three places hold two characters and the terminator, and the result does not count the
  // terminator.
  EXPECT_EQ(GetKeyNameTextW(0x0E << 16, small, 3), 2);  // "Ba", cut and terminated
  EXPECT_EQ(GetKeyNameTextW(0x7F << 16, small, 3), 0);
  // A buffer of size 0 has no room even for the terminator, so nothing is written.
  EXPECT_EQ(GetKeyNameTextW(0x1D << 16 | 1 << 24, small, 0), 0);
}

TEST_F(Input, ScrollBarClicksGiveScrollCodes) {
  HWND h = Make(WS_POPUP | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL, 0, 0, 200, 200);
  QkUi_PumpIdle();
  // Range 0 to 99 with a page of 10, starting at position 0.
  SCROLLINFO si = {sizeof(si), SIF_RANGE | SIF_PAGE | SIF_POS, 0, 99, 10, 0, 0};
  EXPECT_EQ(SetScrollInfo(h, SB_VERT, &si, TRUE), 0);
  si.nPos = 500;  // clamped to max - page + 1
  si.fMask = SIF_POS;
  // 99 - 10 + 1 = 90 is the last position that still shows a full page. SetScrollInfo returns the
  // position after clamping, SetScrollPos below the one before the change.
  EXPECT_EQ(SetScrollInfo(h, SB_VERT, &si, TRUE), 90);
  EXPECT_EQ(SetScrollPos(h, SB_VERT, 0, TRUE), 90);
  RECT cr;
  GetClientRect(h, &cr);
  // The vertical bar starts where the client area ends, so half a bar width further right is its
  // middle.
  POINT corner = {cr.right, 0};
  ClientToScreen(h, &corner);
  const int barX = corner.x + GetSystemMetrics(SM_CXVSCROLL) / 2;
  auto codes = [&]() {
    std::vector<int> out;
    for (const Seen& s : Got(WM_VSCROLL)) out.push_back(LOWORD(s.wp));
    return out;
  };
  // Pumps after each step, so that the move, the press and the release are each handled before the
  // next one is injected.
  auto clickAt = [&](int y) {
    QkUi_MouseMove(barX, corner.y + y);
    QkUi_PumpIdle();
    QkUi_Button(VK_LBUTTON, TRUE);
    QkUi_PumpIdle();
    QkUi_Button(VK_LBUTTON, FALSE);
    QkUi_PumpIdle();
  };
  Clear();
  clickAt(cr.bottom - 5);  // the down arrow
  EXPECT_EQ(codes(), (std::vector<int>{SB_LINEDOWN, SB_ENDSCROLL}));
  Clear();
  // The position is 0 and nothing here answers the scroll messages by changing it, so the thumb is
  // at the top and this point lies below it.
  clickAt(cr.bottom - 40);  // the track below the thumb
  EXPECT_EQ(codes(), (std::vector<int>{SB_PAGEDOWN, SB_ENDSCROLL}));
  EXPECT_TRUE(Got(WM_LBUTTONDOWN).empty());
  // Dragging the thumb to the end.
  Clear();
  // The thumb still sits directly under the up arrow, and this point is a few pixels into it.
  QkUi_MouseMove(barX, corner.y + 17 + 5);
  QkUi_PumpIdle();
  QkUi_Button(VK_LBUTTON, TRUE);
  QkUi_PumpIdle();
  QkUi_MouseMove(barX, corner.y + cr.bottom - 17);
  QkUi_PumpIdle();
  QkUi_Button(VK_LBUTTON, FALSE);
  QkUi_PumpIdle();
  std::vector<int> c = codes();
  // Guards the indexing from the end below, which would wrap around with fewer than three codes.
  ASSERT_GE(c.size(), 3u);
  EXPECT_EQ(c[c.size() - 3], SB_THUMBTRACK);
  EXPECT_EQ(c[c.size() - 2], SB_THUMBPOSITION);
  EXPECT_EQ(c.back(), SB_ENDSCROLL);
  // The high word carries the thumb's position. codes keeps the order of the messages, so the same
  // index finds the SB_THUMBPOSITION message.
  EXPECT_EQ(HIWORD(Got(WM_VSCROLL)[c.size() - 2].wp), 90);
  // A range that cannot scroll hides the bar, or disables it when asked to.
  si = {sizeof(si), SIF_RANGE | SIF_PAGE, 0, 9, 10, 0, 0};
  // The page of 10 covers the 10 positions from 0 to 9, so there is nothing left to scroll.
  SetScrollInfo(h, SB_HORZ, &si, TRUE);
  EXPECT_FALSE(GetWindowLongPtrW(h, GWL_STYLE) & WS_HSCROLL);
  RECT bigger;
  GetClientRect(h, &bigger);
  EXPECT_EQ(bigger.bottom, cr.bottom + GetSystemMetrics(SM_CYHSCROLL));  // the client grew
  si.fMask |= SIF_DISABLENOSCROLL;
  SetScrollInfo(h, SB_HORZ, &si, TRUE);
  EXPECT_TRUE(GetWindowLongPtrW(h, GWL_STYLE) & WS_HSCROLL);
  SCROLLINFO back = {sizeof(back), SIF_ALL, 0, 0, 0, 0, 0};
  // The range and page are kept although the bar cannot scroll.
  ASSERT_TRUE(GetScrollInfo(h, SB_HORZ, &back));
  EXPECT_EQ(back.nMax, 9);
  EXPECT_EQ(back.nPage, 10u);
  int lo, hi;
  EXPECT_TRUE(GetScrollRange(h, SB_VERT, &lo, &hi));
  EXPECT_EQ(hi, 99);
  EXPECT_TRUE(EnableScrollBar(h, SB_VERT, ESB_DISABLE_BOTH));
  EXPECT_FALSE(EnableScrollBar(h, SB_VERT, ESB_DISABLE_BOTH));  // already so
  HWND plain = Make(WS_POPUP, 0, 0, 10, 10);
  // A window made without scroll bar styles has no scroll data to return.
  EXPECT_FALSE(GetScrollInfo(plain, SB_VERT, &back));
  EXPECT_EQ(GetLastError(), ERROR_NO_SCROLLBARS);
}

TEST_F(Input, CaretsAreDrawnInvertedAndDoNotBlink) {
  HWND h = Make(WS_POPUP | WS_VISIBLE, 0, 0, 50, 50);
  QkUi_PumpIdle();
  // Takes a new snapshot for each probe, so it shows the window at that moment, and frees the
  // bitmap at once.
  auto px = [&](int x, int y) {
    HBITMAP b = QkUi_Snapshot(h);
    DWORD v = SnapPixel(b, x, y);
    DeleteObject(b);
    return v;
  };
  ASSERT_EQ(px(11, 11), 0xFFFFFFu);
  ASSERT_TRUE(CreateCaret(h, nullptr, 2, 10));
  SetCaretPos(10, 10);
  EXPECT_EQ(px(11, 11), 0xFFFFFFu);  // made hidden
  ShowCaret(h);
  EXPECT_EQ(px(11, 11), 0u);
  QkUi_Advance(2000);
  EXPECT_EQ(px(11, 11), 0u);  // no blinking
  InvalidateRect(h, nullptr, TRUE);  // a repaint keeps it
  QkUi_PumpIdle();
  EXPECT_EQ(px(11, 11), 0u);
  SetCaretPos(30, 30);
  // Moving the caret must restore the pixels at the old place as well as invert those at the new
  // one.
  EXPECT_EQ(px(11, 11), 0xFFFFFFu);
  EXPECT_EQ(px(31, 31), 0u);
  POINT p;
  EXPECT_TRUE(GetCaretPos(&p));
  EXPECT_EQ(p.x, 30);
  HideCaret(h);
  EXPECT_EQ(px(31, 31), 0xFFFFFFu);
  EXPECT_TRUE(DestroyCaret());
  // Without a caret there is no position to report.
  EXPECT_FALSE(GetCaretPos(&p));
  EXPECT_EQ(GetCaretBlinkTime(), INFINITE);
  // The grey caret (bitmap 1) inverts every other pixel, as a checkerboard: what it covers stays
  // readable. Hiding it restores every pixel.
  ASSERT_TRUE(CreateCaret(h, reinterpret_cast<HBITMAP>(1), 4, 4));
  SetCaretPos(20, 20);
  ShowCaret(h);
  HBITMAP shown = QkUi_Snapshot(h);
  int inverted = 0;
  for (int y = 20; y < 24; ++y)
    for (int x = 20; x < 24; ++x) {
      const DWORD v = SnapPixel(shown, x, y);
      EXPECT_TRUE(v == 0u || v == 0xFFFFFFu) << x << "," << y;
      // Adds 1 for each black pixel. Half of the 4 x 4 = 16 pixels must be inverted, which gives
      // the 8 checked below.
      inverted += v == 0u;
      // Neighbours within a row must differ; x = 20 has no left neighbour inside the caret.
      if (x > 20) { EXPECT_NE(v, SnapPixel(shown, x - 1, y)) << x << "," << y; }
    }
  DeleteObject(shown);
  EXPECT_EQ(inverted, 8);
  HideCaret(h);
  for (int y = 20; y < 24; ++y)
    for (int x = 20; x < 24; ++x) EXPECT_EQ(px(x, y), 0xFFFFFFu) << x << "," << y;
  EXPECT_TRUE(DestroyCaret());
}

TEST_F(Input, CursorFollowsTheClassAndMessageBeepsAreCounted) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  // Not a real cursor, so the test can prove no more than that the same value comes back from
  // GetCursor and SetCursor.
  wc.hCursor = reinterpret_cast<HCURSOR>(uintptr_t(0x12340000));  // only handed back
  wc.lpszClassName = u"QkCursorClass";
  ASSERT_TRUE(RegisterClassW(&wc));
  HWND h = CreateWindowExW(0, u"QkCursorClass", u"", WS_POPUP | WS_VISIBLE, 500, 500, 50, 50, nullptr, nullptr,
                           nullptr, nullptr);
  QkUi_MouseMove(510, 510);
  EXPECT_EQ(GetCursor(), wc.hCursor);
  // SetCursor returns the previous cursor, which confirms the class cursor was in place.
  EXPECT_EQ(SetCursor(nullptr), wc.hCursor);
  // The window goes first, because a class cannot be unregistered while a window of it exists.
  DestroyWindow(h);
  UnregisterClassW(u"QkCursorClass", nullptr);
  // Drops beeps counted earlier, so the 2 below are the two calls that follow. Taking the count
  // also resets it, hence the final 0.
  QkUi_TakeBeeps(nullptr);
  MessageBeep(0x30);
  MessageBeep(0x10);
  UINT last = 0;
  EXPECT_EQ(QkUi_TakeBeeps(&last), 2);
  EXPECT_EQ(last, 0x10u);
  EXPECT_EQ(QkUi_TakeBeeps(nullptr), 0);
}
