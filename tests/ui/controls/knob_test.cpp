// The knob: drags that hold the pointer at the press point, keys, wheel and double clicks with
// their reasons and notifications, the angle of the drawn pointer, image-list frames with the
// overlay, tooltip texts, and a windowless knob with its callback.
#include "ui/controls/qkknob.h"

#include <algorithm>
#include <string>

#include "slider_fixture.h"

namespace {

using slidertest::Log;
using Knob = slidertest::SliderTest;

tQKKNOB* KnobRecord(HWND h) { return reinterpret_cast<tQKKNOB*>(GetWindowLongPtrW(h, GWLP_USERDATA)); }

std::vector<UINT> Reasons() {
  std::vector<UINT> r;
  for (const auto& c : Log().knobChanges) r.push_back(c.first);
  return r;
}

TEST_F(Knob, ClassesOfThisKindAreRegisteredWithTheirAttributes) {
  const struct {
    LPCWSTR name;
    bool cursor;
  } classes[] = {{u"QkKrn_Fader_Class", false}, {u"QkKrn_Trackbar_Class", true}, {u"QkKrn_Knob_Class", true}};
  for (const auto& c : classes) {
    WNDCLASSW wc;
    ASSERT_TRUE(GetClassInfoW(inst_, c.name, &wc));
    EXPECT_EQ(wc.style, 0x400Bu);
    EXPECT_EQ(wc.cbWndExtra, 8);
    EXPECT_EQ(wc.cbClsExtra, 0);
    EXPECT_EQ(wc.hbrBackground, (HBRUSH)(COLOR_BTNFACE + 1));
    EXPECT_EQ(wc.hCursor, c.cursor ? LoadCursorW(nullptr, IDC_ARROW) : nullptr);
  }
  EXPECT_EQ(Knob_GetSizeInBytes(), 392u);
}

TEST_F(Knob, DragsHoldThePointerAndStepPerPixel) {
  HWND h = Make(u"QkKrn_Knob_Class", QKKS_NOTIFY, 20, 20, 41, 41);
  tQKKNOB* k = KnobRecord(h);
  ASSERT_NE(k, nullptr);
  EXPECT_FLOAT_EQ(Knob_GetVisRange(k), 360.0f);
  EXPECT_FLOAT_EQ(Knob_GetBigStepLog(k), 0.5f);
  Knob_SetLogMax(k, 100.0f, FALSE);
  Knob_SetLogPos(k, 50.0f, FALSE);
  MoveTo(h, 20, 20);
  Press(VK_LBUTTON, true);
  MoveTo(h, 20, 10);  // ten pixels up: ten big steps
  EXPECT_FLOAT_EQ(Knob_GetLogPos(k), 55.0f);
  EXPECT_EQ(Cursor(h).x, 20);
  EXPECT_EQ(Cursor(h).y, 20);
  MoveTo(h, 35, 20);  // sideways: nothing changes, the pointer comes back
  EXPECT_FLOAT_EQ(Knob_GetLogPos(k), 55.0f);
  EXPECT_EQ(Cursor(h).x, 20);
  Hold(VK_CONTROL, true);
  MoveTo(h, 20, 30);  // fine: ten small steps down
  Hold(VK_CONTROL, false);
  EXPECT_NEAR(Knob_GetLogPos(k), 54.0f, 1e-4);
  EXPECT_EQ(SendMessageW(h, WM_GETDLGCODE, 0, 0), DLGC_WANTALLKEYS);
  Press(VK_LBUTTON, false);
  const std::vector<UINT> reasons = Reasons();
  ASSERT_GE(reasons.size(), 4u);
  EXPECT_EQ(reasons[0], (UINT)QKKN_BEGINDRAG);
  EXPECT_EQ(reasons[1], (UINT)QKKN_DRAGSTEP);
  EXPECT_EQ(reasons[reasons.size() - 2], (UINT)QKKN_SET);
  EXPECT_EQ(reasons.back(), (UINT)QKKN_ENDCHANGE);
  EXPECT_EQ(Log().CommandCodes(), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(SendMessageW(h, WM_GETDLGCODE, 0, 0), DLGC_WANTARROWS | DLGC_WANTCHARS);
  // Escape restores the press position and ends with reasons 7 and 9.
  Log().knobChanges.clear();
  Log().commands.clear();
  MoveTo(h, 10, 20);
  Press(VK_LBUTTON, true);
  MoveTo(h, 10, 0);
  EXPECT_EQ(SendMessageW(h, WM_CONTEXTMENU, (WPARAM)h, 0), 0);  // swallowed while dragging
  Key('5');                                                     // digits wait for the drag's end
  Key(VK_ESCAPE);
  Press(VK_LBUTTON, false);
  EXPECT_NEAR(Knob_GetLogPos(k), 54.0f, 1e-4);
  const std::vector<UINT> escaped = Reasons();
  ASSERT_GE(escaped.size(), 2u);
  EXPECT_EQ(escaped[escaped.size() - 2], (UINT)QKKN_SET);
  EXPECT_EQ(escaped.back(), (UINT)QKKN_ENDCHANGE);
  EXPECT_EQ(Log().CommandCodes(), (std::vector<int>{3, 4, 4}));  // Escape, then the release
}

TEST_F(Knob, DoubleClickResetsAfterACompleteDrag) {
  HWND h = Make(u"QkKrn_Knob_Class", QKKS_NOTIFY, 20, 20, 41, 41);
  tQKKNOB* k = KnobRecord(h);
  Knob_SetLogMax(k, 10.0f, FALSE);
  Knob_SetNeutralLogPos(k, 12.0f);
  Knob_SetLogPos(k, 3.0f, FALSE);
  ASSERT_TRUE(QkUi_Click(h, 20, 20, VK_LBUTTON));
  Log().knobChanges.clear();
  Log().commands.clear();
  ASSERT_TRUE(QkUi_Click(h, 20, 20, VK_LBUTTON));  // the second click is a double click
  EXPECT_FLOAT_EQ(Knob_GetLogPos(k), 10.0f);     // the neutral position, clamped
  ASSERT_FALSE(Log().knobChanges.empty());
  EXPECT_EQ(Log().knobChanges[0].first, (UINT)QKKN_SET);
  EXPECT_FLOAT_EQ(Log().knobChanges[0].second, 10.0f);
  EXPECT_EQ(Log().CommandCodes(), (std::vector<int>{3, 4}));
}

// A parent that destroys the knob while it handles one of the knob's notifications or commands: the
// knob's input handling ends there and sends nothing more, and the capture goes with the window.
TEST_F(Knob, ParentMayDestroyTheKnobFromANotification) {
  const struct {
    UINT message;
    int code;  // a command code, or the change reason
    bool doubleClick;
  } cases[] = {
      {WM_COMMAND, QKCN_SETFOCUS, false}, {WM_COMMAND, QKCN_BUTTONDOWN, false}, {WM_NOTIFY, QKKN_BEGINDRAG, false},
      {WM_NOTIFY, QKKN_DRAGSTEP, false},  {WM_NOTIFY, QKKN_SET, false},         {WM_NOTIFY, QKKN_ENDCHANGE, false},
      {WM_COMMAND, QKCN_BUTTONUP, false}, {WM_NOTIFY, QKKN_SET, true},
  };
  for (const auto& c : cases) {
    HWND h = Make(u"QkKrn_Knob_Class", QKKS_NOTIFY, 20, 20, 41, 41);
    ASSERT_NE(h, nullptr);
    Knob_SetLogMax(KnobRecord(h), 100.0f, FALSE);
    POINT from = {20, 20}, to = {20, 10};
    ClientToScreen(h, &from);
    ClientToScreen(h, &to);
    Log() = slidertest::ParentLog();
    if (c.doubleClick) { ASSERT_TRUE(QkUi_Click(h, 20, 20, VK_LBUTTON)); }
    Log().destroyOnMessage = c.message;
    Log().destroyOnCode = c.code;
    QkUi_MouseMove(from.x, from.y);
    Press(VK_LBUTTON, true);
    if (!c.doubleClick) QkUi_MouseMove(to.x, to.y);
    QkUi_PumpIdle();
    Press(VK_LBUTTON, false);
    EXPECT_FALSE(IsWindow(h)) << c.message << " " << c.code;
    EXPECT_EQ(Log().sentAfterDestroy, 0) << c.message << " " << c.code;
    EXPECT_EQ(GetCapture(), nullptr) << c.message << " " << c.code;
    if (IsWindow(h)) DestroyWindow(h);
  }
  Log() = slidertest::ParentLog();
}

TEST_F(Knob, KeysAndWheelChangeThePositionWithTheirReasons) {
  HWND h = Make(u"QkKrn_Knob_Class", QKKS_NOTIFY, 20, 20, 41, 41);
  tQKKNOB* k = KnobRecord(h);
  Knob_SetLogMin(k, -2.0f, FALSE);
  Knob_SetLogMax(k, 2.0f, FALSE);
  const struct {
    UINT key;
    float from, to;
    int reason;
  } cases[] = {{VK_PRIOR, 0.2f, -0.3f, QKKN_BIGDOWN}, {VK_PRIOR, -1.8f, -2.0f, QKKN_BIGDOWN},
               {VK_NEXT, 0.0f, 0.5f, QKKN_BIGUP},     {VK_END, 0.0f, 2.0f, QKKN_END},
               {VK_HOME, 0.0f, -2.0f, QKKN_HOME},     {VK_UP, 0.0f, -0.1f, QKKN_SMALLDOWN},
               {VK_F3, 0.0f, -0.1f, QKKN_SMALLDOWN},  {VK_DOWN, 0.0f, 0.1f, QKKN_SMALLUP},
               {VK_F9, 1.95f, 2.0f, QKKN_SMALLUP},    {'3', 0.0f, -0.8f, QKKN_SET}};
  for (const auto& c : cases) {
    Knob_SetLogPos(k, c.from, FALSE);
    Log().knobChanges.clear();
    SendMessageW(h, WM_KEYDOWN, c.key, 1);
    EXPECT_NEAR(Knob_GetLogPos(k), c.to, 1e-6) << c.key << " from " << c.from;
    ASSERT_EQ(Log().knobChanges.size(), 1u) << c.key;
    EXPECT_EQ(Log().knobChanges[0].first, (UINT)c.reason);
  }
  Log().knobChanges.clear();
  SendMessageW(h, WM_KEYUP, VK_HOME, 1);
  SendMessageW(h, WM_KEYUP, 'A', 1);
  SendMessageW(h, WM_KEYDOWN, VK_NUMPAD4, 1);
  SendMessageW(h, WM_KEYDOWN, VK_CLEAR, 1);
  EXPECT_EQ(Reasons(), (std::vector<UINT>{QKKN_ENDCHANGE}));
  // Other keys go to the owner, the repeat count sign-extended.
  SendMessageW(h, WM_KEYDOWN, 'K', 0x0013FFFF);
  ASSERT_EQ(Log().keys.size(), 1u);
  EXPECT_EQ(Log().keys[0].repeat, 0xFFFFFFFFu);
  EXPECT_EQ(Log().keys[0].flags, 0x13u);
  // The wheel: a notch is a big step (a small one with Ctrl); at the limit reason 7 still comes.
  const struct {
    float from;
    int delta;
    WORD keys;
    float to;
  } wheel[] = {{0.0f, 120, 0, 0.5f}, {0.0f, -240, 0, -1.0f}, {0.0f, 40, MK_CONTROL, 0.1f}, {2.0f, 120, 0, 2.0f}};
  for (const auto& w : wheel) {
    Knob_SetLogPos(k, w.from, FALSE);
    Log().knobChanges.clear();
    EXPECT_EQ(SendMessageW(h, WM_MOUSEWHEEL, MAKEWPARAM(w.keys, w.delta), 0), 105);
    EXPECT_NEAR(Knob_GetLogPos(k), w.to, 1e-6);
    EXPECT_EQ(Reasons(), (std::vector<UINT>{QKKN_SET}));
  }
  // A position set outside the range is kept until the user changes it.
  Knob_SetLogPos(k, 7.0f, FALSE);
  EXPECT_FLOAT_EQ(Knob_GetLogPos(k), 7.0f);
  SendMessageW(h, WM_KEYDOWN, VK_DOWN, 1);
  EXPECT_FLOAT_EQ(Knob_GetLogPos(k), 2.0f);
  // Read-only: no user change at all.
  k->flags |= QKKF_READONLY;
  Knob_SetLogPos(k, 0.0f, FALSE);
  Log().knobChanges.clear();
  SendMessageW(h, WM_KEYDOWN, VK_END, 1);
  EXPECT_EQ(SendMessageW(h, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0), 105);
  EXPECT_FLOAT_EQ(Knob_GetLogPos(k), 0.0f);
  EXPECT_TRUE(Log().knobChanges.empty());
}

TEST_F(Knob, WithoutTheNotifyStyleOnlyKeysAndFocusLossAreSent) {
  HWND h = Make(u"QkKrn_Knob_Class", 0, 20, 20, 41, 41);
  ASSERT_TRUE(QkUi_Click(h, 20, 20, VK_LBUTTON));
  SendMessageW(h, WM_KEYDOWN, VK_END, 1);
  SendMessageW(h, WM_KEYDOWN, 'Z', 1);
  SetFocus(parent_);
  QkUi_PumpIdle();
  EXPECT_TRUE(Log().knobChanges.empty());
  EXPECT_TRUE(Log().commands.empty());
  EXPECT_EQ(Log().keys.size(), 1u);
  EXPECT_EQ(Log().notes, (std::vector<int>{QKN_KEYDOWN, (int)NM_KILLFOCUS}));
}

TEST_F(Knob, ThePointerShowsTheAngleClockwiseFromTwelve) {
  HWND h = Make(u"QkKrn_Knob_Class", 0, 20, 20, 41, 41);
  tQKKNOB* k = KnobRecord(h);
  // 41 pixels: centre (20, 20), radius 20. A quarter of the range is 90 degrees: the pointer runs to
  // three o'clock and the arc back to twelve.
  Knob_SetLogPos(k, 0.25f, TRUE);
  std::vector<DWORD> px = Pixels(h, 41, 41);
  auto black = [&](int x, int y) { return px[(size_t)y * 41 + x] == 0; };
  EXPECT_TRUE(black(30, 20));
  EXPECT_FALSE(black(20, 10));
  EXPECT_TRUE(black(22, 0));  // the arc's end point itself is left out, as of every GDI line
  EXPECT_TRUE(black(36, 8));
  EXPECT_FALSE(black(4, 8));
  EXPECT_FALSE(black(5, 20));
  // At the start the pointer points up.
  Knob_SetLogPos(k, 0.0f, TRUE);
  px = Pixels(h, 41, 41);
  EXPECT_TRUE(black(20, 10));
  EXPECT_FALSE(black(30, 20));
  // An empty range draws at the start angle.
  Knob_SetLogMax(k, 0.0f, FALSE);
  Knob_SetStartAngle(k, 180.0f, TRUE);
  px = Pixels(h, 41, 41);
  EXPECT_TRUE(black(20, 30));
  // Disabled, the pointer and the arc are drawn in the grey of disabled text.
  EnableWindow(h, FALSE);
  px = Pixels(h, 41, 41);
  const COLORREF grey = GetSysColor(COLOR_GRAYTEXT);
  EXPECT_EQ(px[(size_t)30 * 41 + 20], (DWORD)(GetRValue(grey) << 16 | GetGValue(grey) << 8 | GetBValue(grey)));
  EXPECT_EQ(std::count(px.begin(), px.end(), 0u), 0);
}

HIMAGELIST KnobFrames(int frames) {
  // Frames of grey levels 0, 40, 80 ... and a last image, the overlay: magenta but for a red
  // 4 x 4 corner.
  HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, frames + 1, 0);
  HBITMAP strip = CreateBitmap(16 * (frames + 1), 16, 1, 32, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, strip);
  for (int i = 0; i <= frames; ++i) {
    const RECT r = {16 * i, 0, 16 * i + 16, 16};
    HBRUSH b = CreateSolidBrush(i < frames ? RGB(40 * i, 40 * i, 40 * i) : RGB(255, 0, 255));
    FillRect(dc, &r, b);
    DeleteObject(b);
  }
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  const RECT corner = {16 * frames, 0, 16 * frames + 4, 4};
  FillRect(dc, &corner, red);
  DeleteObject(red);
  SelectObject(dc, old);
  DeleteDC(dc);
  ImageList_AddMasked(list, strip, RGB(255, 0, 255));
  DeleteObject(strip);
  return list;
}

TEST_F(Knob, ImageListFramesFollowThePositionAndTheOverlayTheNeutralOne) {
  HIMAGELIST list = KnobFrames(5);
  std::vector<unsigned char> memory(Knob_GetSizeInBytes());
  tQKKNOB* k = reinterpret_cast<tQKKNOB*>(memory.data());
  const RECT r = {0, 0, 16, 16};
  ASSERT_TRUE(Knob_Init(k, 0, &r, parent_, 4, 0, nullptr));
  Knob_SetImageList(k, list, FALSE);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bits = CreateBitmap(16, 16, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bits);
  auto paint = [&](float position, bool buffered) {
    Knob_SetLogPos(k, position, FALSE);
    PatBlt(dc, 0, 0, 16, 16, WHITENESS);
    Knob_Paint(k, dc, buffered);
    DWORD centre = 0, corner = 0;
    QkUi_ReadPixels(dc, 8, 8, 1, 1, &centre);
    QkUi_ReadPixels(dc, 1, 1, 1, 1, &corner);
    return std::make_pair(centre, corner);
  };
  // The defaults: frame 0 with the overlay (position 0 is the neutral position).
  auto p = paint(0.0f, true);
  EXPECT_EQ(p.first, 0x000000u);
  EXPECT_EQ(p.second, 0xFF0000u);
  const struct {
    float position;
    DWORD grey;
  } frames[] = {{0.24f, 0x282828}, {0.26f, 0x282828}, {0.5f, 0x505050}, {1.0f, 0xA0A0A0}, {7.0f, 0xA0A0A0}};
  for (const auto& f : frames) {
    p = paint(f.position, false);
    EXPECT_EQ(p.first, f.grey) << f.position;
    EXPECT_EQ(p.second, f.grey) << f.position;  // no overlay away from the neutral position
  }
  // Disabled, the frame is half covered by the button face.
  ASSERT_TRUE(Knob_Init(k, WS_DISABLED, &r, parent_, 4, 0, nullptr));
  Knob_SetImageList(k, list, FALSE);
  const DWORD face = GetSysColor(COLOR_BTNFACE) & 0xFF;
  for (bool buffered : {false, true}) {
    p = paint(0.5f, buffered);
    EXPECT_NEAR((int)(p.first & 0xFF), (0x50 + (int)face) / 2, 1) << buffered;
  }
  SelectObject(dc, old);
  DeleteObject(bits);
  DeleteDC(dc);
  ImageList_Destroy(list);
}

TEST_F(Knob, TipTextsAndTheTrackingTooltip) {
  HWND h = Make(u"QkKrn_Knob_Class", QKKS_TRACKTIP, 20, 20, 41, 41);
  tQKKNOB* k = KnobRecord(h);
  Knob_SetLogPos(k, 0.5f, FALSE);
  NMTTDISPINFOW di = {};
  di.hdr.hwndFrom = h;
  di.hdr.code = TTN_GETDISPINFOW;
  di.lpszText = const_cast<LPWSTR>(u"stale");
  SendMessageW(h, WM_NOTIFY, 0, (LPARAM)&di);
  EXPECT_EQ(di.lpszText, nullptr);
  EXPECT_EQ(std::u16string(di.szText), u"0.50");
  static std::u16string longText(100, u'x');
  Knob_SetTipCallback(k, [](UINT, float) -> LPCWSTR { return longText.c_str(); });
  SendMessageW(h, WM_NOTIFY, 0, (LPARAM)&di);
  EXPECT_EQ(std::u16string(di.szText).size(), 79u);
  // With a tooltip window the drag shows a tracking tool, removed at the end.
  Knob_SetTipCallback(k, nullptr);
  HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP, 0, 0, 0, 0, parent_, nullptr, inst_,
                             nullptr);
  ASSERT_NE(tip, nullptr);
  k->hwndTip = tip;
  MoveTo(h, 20, 20);
  Press(VK_LBUTTON, true);
  MoveTo(h, 20, 19);
  EXPECT_EQ(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 1);
  EXPECT_EQ(std::u16string(k->tipText), u"1.00");
  Press(VK_LBUTTON, false);
  EXPECT_EQ(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 0);
  DestroyWindow(h);
  DestroyWindow(tip);
}

TEST_F(Knob, WindowlessKnobsReportThroughTheirCallback) {
  static std::vector<std::pair<UINT, float>> calls;
  calls.clear();
  std::vector<unsigned char> memory(Knob_GetSizeInBytes());
  tQKKNOB* k = reinterpret_cast<tQKKNOB*>(memory.data());
  const RECT r = {50, 50, 91, 91};
  ASSERT_TRUE(Knob_Init(k, QKKS_NOTIFY, &r, parent_, 6, 77,
                        [](tQKKNOB*, UINT id, ULONGLONG data, UINT reason, float position) -> LRESULT {
                          EXPECT_EQ(id, 6u);
                          EXPECT_EQ(data, 77u);
                          calls.push_back({reason, position});
                          return 0;
                        }));
  EXPECT_EQ(k->rect.left, 0);
  EXPECT_EQ(k->rect.right, 41);
  Knob_Move(k, &r);
  EXPECT_EQ(Knob_HandleMessage(k, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), MAKELPARAM(70, 70)), 105);
  EXPECT_EQ(Knob_HandleMessage(k, WM_KEYDOWN, VK_HOME, 1), 0);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair((UINT)QKKN_SET, 0.5f));
  EXPECT_EQ(calls[1], std::make_pair((UINT)QKKN_HOME, 0.0f));
  // Focus loss of a windowless knob is a WM_COMMAND code 2 to the host.
  Knob_HandleMessage(k, WM_SETFOCUS, 0, 0);
  Knob_HandleMessage(k, WM_KILLFOCUS, 0, 0);
  EXPECT_EQ(Log().CommandCodes(), (std::vector<int>{1, 2}));
  EXPECT_EQ(Knob_HandleMessage(nullptr, WM_KEYDOWN, VK_HOME, 0), 0);
}

}  // namespace
