// The fader: value model and layout, scripted mouse, key and wheel input on windows and
// instances, stereo pairs, the joystick with force feedback, and the drawing that shows.
#include "ui/controls/qkfader.h"

#include <cstring>

#include "slider_fixture.h"

namespace {

using slidertest::Log;
using Fader = slidertest::SliderTest;

// A vertical classic fader of 40 x 200 has an 18-pixel thumb and 182 pixels of travel:
// pixel(v) = 191 - trunc(1.82 v).
int FaderPixel(int v) { return 191 - (int)(v * 182 / 100); }

struct FaderInstance {
  std::vector<unsigned char> memory = std::vector<unsigned char>(FaderInst_GetSize());
  tQKFADER* f = reinterpret_cast<tQKFADER*>(memory.data());
  FaderInstance(HWND owner, DWORD style, int w = 40, int h = 200, QKFADERSCROLLPROC proc = nullptr) {
    const RECT r = {0, 0, w, h};
    EXPECT_TRUE(FaderInst_Init(f, style, &r, owner, 9, proc, 0, 1.0f));
  }
  ~FaderInstance() { FaderInst_Deinit(f); }
  LRESULT Send(UINT msg, WPARAM wp = 0, LPARAM lp = 0) { return FaderInst_Message(f, msg, wp, lp); }
};

std::vector<std::array<int, 3>> g_instanceReports;  // code, first position, mask
LRESULT CALLBACK RecordFaderScroll(tQKFADER*, UINT, LONG_PTR, int code, int* positions, DWORD mask) {
  g_instanceReports.push_back({code, positions[0], (int)mask});
  return 0;
}

TEST_F(Fader, RangeUpdatesPickTheDefaultAndPositionsAreKeptAsGiven) {
  FaderInstance fi(parent_, QKFS_VERT);
  EXPECT_EQ(fi.Send(QKPCM_GETPOS), 50);
  EXPECT_EQ(fi.Send(QKPCM_GETMIN), 0);
  EXPECT_EQ(fi.Send(QKPCM_GETMAX), 100);
  EXPECT_EQ(fi.f->defaultPos, 50);
  EXPECT_EQ(fi.f->lineStep, 1);
  EXPECT_EQ(fi.f->pageStep, 10);
  const struct {
    int minimum, maximum, defaultPos;
  } ranges[] = {{0, 100, 50}, {-10, 10, 0}, {-10, 0, -10}, {-20, -10, -15}, {-5, 4, 0}};
  for (const auto& r : ranges) {
    fi.Send(QKPCM_SETRANGE, 0, MAKELPARAM(r.minimum, r.maximum));
    EXPECT_EQ(fi.f->defaultPos, r.defaultPos) << r.minimum << ".." << r.maximum;
    EXPECT_EQ(fi.Send(QKPCM_GETMIN), r.minimum);
  }
  // 0x610 stores a value outside the range; the next range change clamps it.
  fi.Send(QKPCM_SETRANGE, 0, MAKELPARAM(0, 100));
  EXPECT_EQ(fi.Send(QKPCM_SETPOS, 0, 500), 500);
  EXPECT_EQ(fi.Send(QKPCM_GETPOS), 500);
  fi.Send(QKPCM_SETMAX, 0, 200);
  EXPECT_EQ(fi.Send(QKPCM_GETPOS), 200);
  EXPECT_EQ(fi.Send(QKPCM_SETDEFAULT, 0, -7), 0);  // clamped
  // A range whose maximum is below its minimum is kept; clamping then gives the maximum.
  fi.Send(QKPCM_SETRANGE, 0, MAKELPARAM(10, 5));
  EXPECT_EQ(fi.Send(QKPCM_GETPOS), 5);
}

TEST_F(Fader, MinimumSizesFollowTheThumbKind) {
  const struct {
    DWORD style;
    bool bitmapRemoved;
    SIZE size;
  } cases[] = {{QKFS_VERT, false, {3, 34}},  {QKFS_VERT | QKFS_STEREO, false, {14, 34}},
               {QKFS_VERT, true, {8, 36}},   {QKFS_VERT | QKFS_STEREO, true, {14, 36}},
               {0, false, {34, 3}},          {QKFS_STEREO, true, {36, 14}}};
  HBITMAP bitmap = CreateBitmap(10, 10, 1, 32, nullptr);
  for (const auto& c : cases) {
    FaderInstance fi(parent_, c.style);
    if (c.bitmapRemoved) {
      EXPECT_EQ(FaderInst_SetThumbBitmap(fi.f, bitmap, nullptr), nullptr);
      EXPECT_EQ(FaderInst_SetThumbBitmap(fi.f, nullptr, nullptr), bitmap);
    }
    SIZE s = {};
    FaderInst_GetMinSize(fi.f, &s);
    EXPECT_EQ(s.cx, c.size.cx) << c.style << " " << c.bitmapRemoved;
    EXPECT_EQ(s.cy, c.size.cy) << c.style << " " << c.bitmapRemoved;
    EXPECT_EQ(FaderInst_IsStereo(fi.f), (c.style & QKFS_STEREO) ? 1 : 0);
  }
  DeleteObject(bitmap);
}

TEST_F(Fader, TaperTablesInterpolateAndInvert) {
  const struct {
    int v, a, b;
  } cases[] = {{0, 0, 0},         {30, 250, 1500},   {45, 325, 2125},     {-60, -400, -2500},
               {1000, 1000, 6562}, {1500, 1500, 7171}, {163840, 163840, 14000}, {200000, 200000, 200000}};
  for (const auto& c : cases) {
    EXPECT_EQ(qk::Taper(qk::kTaperA, c.v), c.a) << c.v;
    EXPECT_EQ(qk::Taper(qk::kTaperB, c.v), c.b) << c.v;
  }
  for (int v : {0, 30, 45, 60, -120, 250, 700, 1000})
    EXPECT_EQ(qk::TaperInverse(qk::kTaperA, qk::Taper(qk::kTaperA, v)), v) << v;
  for (int k = 0; k <= 13; ++k) EXPECT_EQ(qk::TaperInverse(qk::kTaperB, 1000 * (k + 1)), 20 << k);
}

TEST_F(Fader, TooSmallAFaderIgnoresInputAndDrawsOnlyItsBackground) {
  FaderInstance fi(parent_, QKFS_VERT, 40, 30, RecordFaderScroll);
  g_instanceReports.clear();
  EXPECT_NE(fi.f->flags & 0x800u, 0u);  // no thumb
  fi.Send(WM_KEYDOWN, '7', 0);
  fi.Send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(20, 15));
  EXPECT_EQ(fi.Send(WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0), 105);
  EXPECT_TRUE(g_instanceReports.empty());
  EXPECT_EQ(fi.Send(QKPCM_GETPOS), 50);
}

TEST_F(Fader, DragReportsTheTrackAndTheEnd) {
  HWND h = Make(u"QkKrn_Fader_Class", QKFS_VERT | QKFS_COMMANDS, 20, 20, 40, 200);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(QkUi_Drag(h, 20, FaderPixel(50), 20, 9));
  EXPECT_EQ(Log().Codes(), (std::vector<int>{9, 5, 5, 5, 5, 4, 8}));
  std::vector<int> values;
  for (const auto& s : Log().scrolls)
    if (s.code == SB_THUMBTRACK || s.code == SB_THUMBPOSITION) values.push_back(s.value);
  EXPECT_EQ(values, (std::vector<int>{62, 74, 87, 100, 100}));  // the drag passes y 78, 55, 32, 9
  for (const auto& s : Log().scrolls) EXPECT_EQ(s.message, (UINT)WM_VSCROLL);
  EXPECT_EQ(Log().CommandCodes(), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), 100);
  // A press on the channel below the thumb pages down at once and every 250 ms while held.
  ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  Log().scrolls.clear();
  MoveTo(h, 20, 150);
  Press(VK_LBUTTON, true);
  QkUi_Advance(260);
  Press(VK_LBUTTON, false);
  EXPECT_EQ(Log().Codes(), (std::vector<int>{9, 3, 3, 8}));
  QkPlat_SetClockMode("real");
}

// A parent that destroys the fader while it handles one of the fader's reports: the fader's input
// handling ends there and sends nothing more, and neither the capture nor the repeat timer is left
// behind.
TEST_F(Fader, ParentMayDestroyTheFaderFromAReport) {
  const struct {
    UINT message;
    int code;
    int y;  // the press: on the thumb, or on the channel below it
  } cases[] = {
      {WM_COMMAND, QKCN_SETFOCUS, FaderPixel(50)},    {WM_COMMAND, QKCN_BUTTONDOWN, FaderPixel(50)},
      {WM_VSCROLL, QKSB_BEGINTRACK, FaderPixel(50)},  {WM_VSCROLL, QKSB_BEGINTRACK, 150},
      {WM_VSCROLL, SB_PAGEDOWN, 150},                 {WM_VSCROLL, SB_THUMBTRACK, FaderPixel(50)},
      {WM_VSCROLL, SB_THUMBPOSITION, FaderPixel(50)}, {WM_VSCROLL, SB_ENDSCROLL, FaderPixel(50)},
      {WM_COMMAND, QKCN_BUTTONUP, FaderPixel(50)},
  };
  ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  for (const auto& c : cases) {
    HWND h = Make(u"QkKrn_Fader_Class", QKFS_VERT | QKFS_COMMANDS, 20, 20, 40, 200);
    ASSERT_NE(h, nullptr);
    POINT from = {20, c.y}, to = {20, 9};
    ClientToScreen(h, &from);
    ClientToScreen(h, &to);
    Log() = slidertest::ParentLog();
    Log().destroyOnMessage = c.message;
    Log().destroyOnCode = c.code;
    QkUi_MouseMove(from.x, from.y);
    Press(VK_LBUTTON, true);
    QkUi_MouseMove(to.x, to.y);
    QkUi_Advance(600);
    Press(VK_LBUTTON, false);
    EXPECT_FALSE(IsWindow(h)) << c.message << " " << c.code;
    EXPECT_EQ(Log().sentAfterDestroy, 0) << c.message << " " << c.code;
    EXPECT_EQ(GetCapture(), nullptr) << c.message << " " << c.code;
    if (IsWindow(h)) DestroyWindow(h);
  }
  QkPlat_SetClockMode("real");
  Log() = slidertest::ParentLog();
}

TEST_F(Fader, EscapeRestoresThePressPositionsAndFineDragHalvesTheMotion) {
  HWND h = Make(u"QkKrn_Fader_Class", QKFS_VERT, 20, 20, 40, 200);
  ASSERT_NE(h, nullptr);
  MoveTo(h, 20, FaderPixel(50));
  Press(VK_LBUTTON, true);
  MoveTo(h, 20, 40);
  EXPECT_NE(SendMessageW(h, QKPCM_GETPOS, 0, 0), 50);
  EXPECT_EQ(SendMessageW(h, WM_GETDLGCODE, 0, 0), DLGC_WANTALLKEYS);
  Key(VK_ESCAPE);
  EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), 50);
  ASSERT_GE(Log().scrolls.size(), 2u);
  const auto& last = Log().scrolls;
  EXPECT_EQ(last[last.size() - 2].code, SB_THUMBPOSITION);
  EXPECT_EQ(last[last.size() - 2].value, 50);
  EXPECT_EQ(last.back().code, SB_ENDSCROLL);
  EXPECT_EQ(GetCapture(), nullptr);
  Press(VK_LBUTTON, false);
  // Fine drag: 7 pixels down move the value 4 down, and the pointer is put back beside the thumb.
  Log().scrolls.clear();
  Hold(VK_CONTROL, true);
  MoveTo(h, 14, FaderPixel(50));  // away from the last press: no double click
  Press(VK_LBUTTON, true);
  MoveTo(h, 14, FaderPixel(50) + 7);
  EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), 46);
  EXPECT_EQ(Cursor(h).y, FaderPixel(46));
  Press(VK_LBUTTON, false);
  Hold(VK_CONTROL, false);
  EXPECT_EQ(Log().Codes(), (std::vector<int>{9, 5, 4, 8}));
}

TEST_F(Fader, WheelStepsByTenOrOne) {
  HWND h = Make(u"QkKrn_Fader_Class", QKFS_VERT, 20, 20, 40, 200);
  const struct {
    int delta;
    WORD keys;
    int expected;
  } cases[] = {{120, 0, 60}, {120, MK_CONTROL, 51}, {30, 0, 52}, {30, MK_CONTROL, 51}, {-240, 0, 30}, {-10, 0, 49}};
  for (const auto& c : cases) {
    SendMessageW(h, QKPCM_SETPOS, 0, 50);
    Log().scrolls.clear();
    EXPECT_EQ(SendMessageW(h, WM_MOUSEWHEEL, MAKEWPARAM(c.keys, c.delta), 0), 105);
    EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), c.expected) << c.delta << " " << c.keys;
    EXPECT_EQ(Log().Codes(), (std::vector<int>{SB_THUMBPOSITION}));
  }
}

TEST_F(Fader, KeysStepDigitsSetAndOtherKeysGoToTheOwner) {
  HWND h = Make(u"QkKrn_Fader_Class", QKFS_VERT | QKFS_NOTIFY, 20, 20, 40, 200);
  SetFocus(h);
  QkUi_PumpIdle();
  const struct {
    UINT key;
    bool ctrl;
    int expected;
  } digits[] = {{'5', false, 50}, {'9', false, 90}, {'0', false, 0}, {VK_NUMPAD5, false, 0}, {VK_CLEAR, false, 0},
                {VK_UP, false, 1},  {VK_PRIOR, false, 11}, {VK_PRIOR, true, 100}};
  for (const auto& d : digits) {
    if (d.ctrl) Hold(VK_CONTROL, true);
    Key(d.key);
    if (d.ctrl) Hold(VK_CONTROL, false);
    EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), d.expected) << d.key;
  }
  SendMessageW(h, QKPCM_SETMIN, 0, -100);
  SendMessageW(h, QKPCM_SETMAX, 0, 12);
  Key(VK_HOME);
  EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), 0);
  Hold(VK_CONTROL, true);
  Key(VK_HOME);
  Hold(VK_CONTROL, false);
  EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), 12);
  Log().scrolls.clear();
  Key(VK_END);
  EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), -100);
  EXPECT_EQ(Log().Codes(), (std::vector<int>{SB_BOTTOM, SB_ENDSCROLL}));
  EXPECT_EQ(Log().scrolls[0].message, (UINT)WM_NOTIFY);
  Log().keys.clear();
  Key('Q');
  ASSERT_EQ(Log().keys.size(), 1u);
  EXPECT_EQ(Log().keys[0].vkey, (UINT)'Q');
  EXPECT_EQ(Log().keys[0].hdr.hwndFrom, h);
  EXPECT_EQ(Log().keys[0].repeat, 1u);
}

TEST_F(Fader, StereoThumbsMoveAloneOrTogether) {
  HWND h = Make(u"QkKrn_Fader_Class", QKFS_VERT | QKFS_STEREO, 20, 20, 40, 200);
  const int both[2] = {20, 60};
  SendMessageW(h, QKFM_SETCHANNELPOS, MAKEWPARAM(1, 0), (LPARAM)both);
  int read[2] = {};
  SendMessageW(h, QKFM_GETCHANNELPOS, 0, (LPARAM)read);
  EXPECT_EQ(read[1], 60);
  // The thumbs split the width 39 (the even width loses a pixel) at 20; the first's inner half
  // begins beyond x 10.
  MoveTo(h, 5, FaderPixel(20));
  EXPECT_EQ(GetCursor(), QkGetUICursor(27));
  MoveTo(h, 33, FaderPixel(60));
  EXPECT_EQ(GetCursor(), QkGetUICursor(28));
  MoveTo(h, 15, FaderPixel(20));
  EXPECT_EQ(GetCursor(), QkGetUICursor(32512));
  // A drag on the inner half moves both channels and keeps their distance.
  Log().scrolls.clear();
  ASSERT_TRUE(QkUi_Drag(h, 15, FaderPixel(20), 15, FaderPixel(20) - 40));
  SendMessageW(h, QKFM_GETCHANNELPOS, 0, (LPARAM)read);
  EXPECT_EQ(read[1] - read[0], 40);
  ASSERT_FALSE(Log().scrolls.empty());
  EXPECT_EQ(Log().scrolls[0].message, (UINT)WM_NOTIFY);  // stereo always notifies
  EXPECT_EQ(Log().scrolls[0].mask, 3u);
  EXPECT_EQ(Log().scrollChannels[0], 2u);
  // A double click on the first thumb's outer half gives the second channel the first's value.
  SendMessageW(h, QKFM_SETCHANNELPOS, MAKEWPARAM(1, 0), (LPARAM)both);
  Log().scrolls.clear();
  SendMessageW(h, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(5, FaderPixel(20)));
  SendMessageW(h, QKFM_GETCHANNELPOS, 0, (LPARAM)read);
  EXPECT_EQ(read[0], 20);
  EXPECT_EQ(read[1], 20);
  ASSERT_EQ(Log().scrolls.size(), 1u);
  EXPECT_EQ(Log().scrolls[0].code, SB_THUMBPOSITION);
  EXPECT_EQ(Log().scrolls[0].mask, 3u);
  // On the inner half both return to the default.
  SendMessageW(h, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(15, FaderPixel(20)));
  SendMessageW(h, QKFM_GETCHANNELPOS, 0, (LPARAM)read);
  EXPECT_EQ(read[0], 50);
  EXPECT_EQ(read[1], 50);
  // Keys L, R and B pick the channels.
  SendMessageW(h, WM_KEYDOWN, 'R', 0);
  EXPECT_EQ(SendMessageW(h, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0), 105);
  SendMessageW(h, QKFM_GETCHANNELPOS, 0, (LPARAM)read);
  EXPECT_EQ(read[0], 50);
  EXPECT_EQ(read[1], 60);
}

TEST_F(Fader, RightPressDuringADragOpensNoContextMenu) {
  HWND h = Make(u"QkKrn_Fader_Class", QKFS_VERT, 20, 20, 40, 200);
  MoveTo(h, 20, FaderPixel(50));
  Press(VK_LBUTTON, true);
  Press(VK_RBUTTON, true);
  Press(VK_RBUTTON, false);
  Press(VK_LBUTTON, false);
  EXPECT_EQ(Log().contextMenus, 0);
  Press(VK_RBUTTON, true);
  Press(VK_RBUTTON, false);
  EXPECT_EQ(Log().contextMenus, 1);
}

TEST_F(Fader, JoystickDrivesTheFaderAndItsSpring) {
  slidertest::FakeJoystick joy;
  QKJOYMAP& absolute = joy.map[32 + 0];
  absolute = {1, 0, 10000, 0, 1, 10000, 0, 0};
  joy.map[32 + 1].kind = 3;
  HWND h = Make(u"QkKrn_Fader_Class", 0, 20, 20, 200, 40);
  EXPECT_EQ(SendMessageW(h, QKJOY_SETHOST, 0, (LPARAM)&joy.host), 0);  // remembered, then passed on
  ASSERT_EQ(Log().joys.size(), 1u);
  EXPECT_EQ(Log().joys[0].msg, (UINT)QKJOY_SETHOST);
  joy.host.state.lX = 65535;
  joy.host.state.rgbButtons[0] = 0x80;
  EXPECT_EQ(SendMessageW(h, QKJOY_BUTTON, 0, 0x80), 1);
  EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), 100);
  EXPECT_EQ(joy.host.claimed, (void*)GetWindowLongPtrW(h, 0));
  joy.host.state.lX = 32768;
  EXPECT_EQ(SendMessageW(h, QKJOY_AXIS, 0, 0), 1);
  EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), 50);
  EXPECT_EQ(SendMessageW(h, QKJOY_AXIS, 3, 0), 0);  // another axis: passed on
  joy.host.state.rgbButtons[0] = 0;
  EXPECT_EQ(SendMessageW(h, QKJOY_AXIS, 0, 0), 1);  // the button let go
  EXPECT_EQ(Log().Codes(), (std::vector<int>{9, 5, 5, 4, 8}));
  // The spring: the fader's axis is the first condition; offsets run from -10000 to 10000.
  ASSERT_FALSE(joy.effect.effects.empty());
  EXPECT_EQ(joy.effect.effects.back().dwSize, 80u);
  EXPECT_EQ(joy.effect.effects.back().dwFlags, 0x12u);
  EXPECT_EQ(joy.effect.effects.back().cbTypeSpecificParams, 48u);
  EXPECT_EQ(joy.effect.flags.back(), 0x40000100u);
  const DICONDITION& c = joy.effect.conditions.back()[0];
  EXPECT_EQ(c.lOffset, 0);
  EXPECT_EQ(c.lPositiveCoefficient, 10000);
  EXPECT_EQ(c.dwPositiveSaturation, 10000u);
  EXPECT_EQ(joy.effect.conditions.back()[1].lPositiveCoefficient, 0);
  bool sawFull = false;
  for (const auto& cc : joy.effect.conditions) sawFull = sawFull || (cc[0].lOffset == 10000 && cc[0].dwPositiveSaturation == 0);
  EXPECT_TRUE(sawFull);  // at 100 while held: offset 10000, strength 0
  // A kind-3 button returns to the default and reports the final value at strength 5000.
  SendMessageW(h, QKPCM_SETPOS, 0, 80);
  Log().scrolls.clear();
  EXPECT_EQ(SendMessageW(h, QKJOY_BUTTON, 1, 0x80), 1);
  EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), 50);
  EXPECT_EQ(Log().Codes(), (std::vector<int>{SB_THUMBPOSITION}));
  EXPECT_EQ(joy.effect.conditions.back()[0].dwPositiveSaturation, 5000u);
  // Unmapped buttons and the hat are passed on.
  Log().joys.clear();
  EXPECT_EQ(SendMessageW(h, QKJOY_BUTTON, 5, 0x80), 0);
  EXPECT_EQ(SendMessageW(h, QKJOY_POV, 7, 9000), 0);
  ASSERT_EQ(Log().joys.size(), 2u);
  EXPECT_EQ(Log().joys[1].wParam, 7u);
  EXPECT_EQ(Log().joys[1].lParam, 9000);
  DestroyWindow(h);
  SendMessageW(Make(u"QkKrn_Fader_Class", 0, 0, 0, 10, 10), QKJOY_SETHOST, 0, 0);  // the record goes with the test
  EXPECT_EQ(joy.host.claimed, nullptr);
}

TEST_F(Fader, BackgroundTicksAndThumbShowAsDrawn) {
  Log().background = CreateSolidBrush(RGB(255, 0, 0));
  HWND h = Make(u"QkKrn_Fader_Class", QKFS_VERT | QKFS_TAPER | QKFS_SCALE, 20, 20, 40, 200);
  std::vector<DWORD> px = Pixels(h, 40, 200);
  EXPECT_EQ(px[0], 0xFF0000u);  // the owner's brush
  // With the taper and the range 0..100 the built-in table adds only 30 and 60 to the marks of the
  // maximum, the default and the minimum. Through the taper (span 466 for 0..100) their pixels are
  // 9, 37, 55, 95 and 191.
  const DWORD shadow = slidertest::SliderRgb(GetSysColor(COLOR_BTNSHADOW));
  std::vector<int> rows;
  for (int y = 0; y < 200; ++y)
    if (px[(size_t)y * 40 + 2] == shadow) rows.push_back(y);
  EXPECT_EQ(rows, (std::vector<int>{8, 36, 54, 94, 190}));
  EXPECT_EQ(px[(size_t)54 * 40 + 8], shadow);   // the default's mark is long
  EXPECT_NE(px[(size_t)94 * 40 + 8], shadow);   // a table mark is short
  // The thumb (13 wide, centred) shows at 55; disabled, the background shows there.
  const size_t face = (size_t)(55 - 5) * 40 + 15;
  EXPECT_NE(px[face], 0xFF0000u);
  EnableWindow(h, FALSE);
  px = Pixels(h, 40, 200);
  EXPECT_EQ(px[face], 0xFF0000u);
  DestroyWindow(h);
  DeleteObject(Log().background);
}

TEST_F(Fader, CustomDrawAnswersDecideWhoDraws) {
  HWND h = Make(u"QkKrn_Fader_Class", QKFS_VERT, 20, 20, 40, 200);
  EXPECT_EQ(SendMessageW(h, QKPCM_SETCUSTOMDRAW, 0, 1), 0);
  Log().customDrawAnswer = CDRF_SKIPDEFAULT;
  for (int i = 0; i < 2; ++i) {
    InvalidateRect(h, nullptr, FALSE);
    QkUi_PumpIdle();
  }
  ASSERT_EQ(Log().draws.size(), 2u);
  const QKSLIDERCUSTOMDRAW& d = Log().draws[0];
  EXPECT_EQ(d.nmcd.dwDrawStage, 3u);
  EXPECT_EQ(d.flags, 0x1u | 0x2u | 0x8u);  // vertical, no scale, filled from the minimum
  EXPECT_EQ(d.thumbCentre, FaderPixel(50));
  EXPECT_EQ(d.channel.left, 0);
  EXPECT_EQ(d.channel.right, 40);
  EXPECT_EQ(d.thumb.top, FaderPixel(50) - 8);  // half-length: the channel's start, 8 below the top
  // Any other answer turns custom drawing off until it is asked for again.
  Log().customDrawAnswer = 0;
  for (int i = 0; i < 2; ++i) {
    InvalidateRect(h, nullptr, FALSE);
    QkUi_PumpIdle();
  }
  EXPECT_EQ(Log().draws.size(), 3u);
  EXPECT_EQ(SendMessageW(h, QKPCM_SETCUSTOMDRAW, 0, 1), 0);
  EXPECT_EQ(SendMessageW(h, QKPCM_SETCUSTOMDRAW, 0, 1), 1);
}

// A parent that destroys the fader from its custom-draw notification: the paint ends there.
TEST_F(Fader, ParentMayDestroyTheFaderFromItsCustomDraw) {
  HWND h = Make(u"QkKrn_Fader_Class", QKFS_VERT, 20, 20, 40, 200);
  SendMessageW(h, QKPCM_SETCUSTOMDRAW, 0, 1);
  Log().destroyOnMessage = WM_NOTIFY;
  Log().destroyOnCode = (int)NM_CUSTOMDRAW;
  InvalidateRect(h, nullptr, FALSE);
  QkUi_PumpIdle();
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(Log().sentAfterDestroy, 0);
  Log() = slidertest::ParentLog();
}

TEST_F(Fader, InstancesDrawAtTheirRectangleAndReportThroughTheirProcedure) {
  FaderInstance fi(parent_, QKFS_VERT, 40, 200, RecordFaderScroll);
  g_instanceReports.clear();
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bits = CreateBitmap(80, 240, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bits);
  const DWORD shadow = slidertest::SliderRgb(GetSysColor(COLOR_BTNSHADOW));
  auto pixel = [&](int x, int y) {
    DWORD p = 0;
    QkUi_ReadPixels(dc, x, y, 1, 1, &p);
    return p;
  };
  // Never moved: at the origin (the channel's sunken border begins at 18, 8).
  PatBlt(dc, 0, 0, 80, 240, WHITENESS);
  FaderInst_Draw(fi.f, dc);
  EXPECT_EQ(pixel(18, 8), shadow);
  const RECT at = {30, 20, 70, 220};
  FaderInst_Move(fi.f, &at);
  PatBlt(dc, 0, 0, 80, 240, WHITENESS);
  FaderInst_Draw(fi.f, dc);
  EXPECT_EQ(pixel(18, 8), 0xFFFFFFu);
  EXPECT_EQ(pixel(48, 28), shadow);
  // A thumb bitmap sets the thumb length and shows through DrawThumb.
  HBITMAP green = CreateBitmap(13, 30, 1, 32, nullptr);
  {
    HDC g = CreateCompatibleDC(nullptr);
    HGDIOBJ o = SelectObject(g, green);
    HBRUSH b = CreateSolidBrush(RGB(0, 255, 0));
    const RECT all = {0, 0, 13, 30};
    FillRect(g, &all, b);
    DeleteObject(b);
    SelectObject(g, o);
    DeleteDC(g);
  }
  FaderInst_SetThumbBitmap(fi.f, green, nullptr);
  EXPECT_EQ(fi.f->thumbLength, 30);
  FaderInst_Move(fi.f, &at);
  PatBlt(dc, 0, 0, 80, 240, WHITENESS);
  FaderInst_DrawThumb(fi.f, dc);
  const RECT& t = fi.f->thumb[0].rect;
  EXPECT_EQ(t.bottom - t.top, 30);
  EXPECT_EQ(pixel(t.left + 1, t.top + 1), 0x00FF00u);
  // Input through the message function, in the owner's client coordinates.
  const int centre = (t.top + t.bottom) / 2;
  fi.Send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(50, centre));
  EXPECT_EQ(GetCapture(), parent_);
  fi.Send(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(50, 40));
  fi.Send(WM_LBUTTONUP, 0, MAKELPARAM(50, 40));
  ASSERT_FALSE(g_instanceReports.empty());
  EXPECT_EQ(g_instanceReports.front()[0], QKSB_BEGINTRACK);
  EXPECT_EQ(g_instanceReports.back()[0], SB_ENDSCROLL);
  EXPECT_GT(fi.Send(QKPCM_GETPOS), 90);
  // The instance scroll rule: page steps, ten times with nothing given.
  fi.Send(QKPCM_SETPOS, 0, 50);
  EXPECT_EQ(FaderInst_DefScrollProc(fi.f, SB_PAGEDOWN, 0, 1, 0), 40);
  EXPECT_EQ(FaderInst_DefScrollProc(fi.f, SB_LINEUP, 0, 3, 0), 43);
  EXPECT_EQ(FaderInst_DefScrollProc(fi.f, SB_BOTTOM, 0, 1, 0), 0);
  SelectObject(dc, old);
  DeleteObject(bits);
  DeleteObject(green);
  DeleteDC(dc);
}

TEST_F(Fader, OwnersApplyScrollCodesThroughTheDefaultProcedure) {
  HWND h = Make(u"QkKrn_Fader_Class", QKFS_VERT, 20, 20, 40, 200);
  const struct {
    WORD code;
    int line, page;
    int expected;
  } cases[] = {{SB_LINEUP, 1, 0, 51}, {SB_PAGEDOWN, 1, 0, 41}, {SB_PAGEUP, 1, 25, 66}, {SB_TOP, 1, 0, 100},
               {SB_BOTTOM, 1, 0, 0},  {SB_LINEDOWN, 5, 0, 0},  {SB_THUMBTRACK, 1, 0, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(Fader_DefScrollProc(WM_VSCROLL, MAKEWPARAM(c.code, 0), h, c.line, c.page), c.expected) << c.code;
}

TEST_F(Fader, StyleMessagesAndTheSettingsRecord) {
  FaderInstance fi(parent_, QKFS_VERT | QKFS_OLDSCALE);
  EXPECT_EQ(fi.Send(QKFM_GETSTYLE), (LRESULT)(QKFS_VERT | QKFS_SCALE));  // the older scale bit is read as the new
  // Stereo through the style bits: two channels and notify mode.
  EXPECT_EQ(fi.Send(QKFM_SETSTYLEBITS, QKFS_STEREO, 1), (LRESULT)(QKFS_VERT | QKFS_SCALE | QKFS_STEREO | QKFS_NOTIFY));
  EXPECT_TRUE(FaderInst_IsStereo(fi.f));
  EXPECT_EQ(fi.f->channels, 2);
  EXPECT_EQ(fi.Send(QKFM_CHANGESTYLE, QKFS_COMMANDS, QKFS_STEREO | QKFS_SCALE),
            (LRESULT)(QKFS_VERT | QKFS_NOTIFY | QKFS_COMMANDS));
  EXPECT_EQ(fi.f->channels, 1);
  // The channel mask keeps to the channels there are.
  fi.Send(QKFM_SETSTYLEBITS, QKFS_STEREO, 1);
  fi.Send(QKFM_SETCHANNELMASK, 0, 6);
  EXPECT_EQ(fi.f->mask, 2u);
  EXPECT_EQ(fi.f->grabbed, 1);
  fi.Send(QKFM_SETCHANNELMASK, 0, 4);
  EXPECT_EQ(fi.f->mask, 1u);
  // Everything at once: range, default, steps, style and positions, clamped.
  const int positions[2] = {-50, 30};
  QKFADERSETTINGS s = {-20, 40, 99, 2, 0, QKFS_STEREO, QKFS_TYPEMASK, positions};
  EXPECT_EQ(fi.Send(QKFM_SETALL, 0, (LPARAM)&s), 0);
  EXPECT_EQ(fi.f->defaultPos, 40);
  EXPECT_EQ(fi.f->pageStep, 6);
  int read[2] = {};
  fi.Send(QKFM_GETCHANNELPOS, 0, (LPARAM)read);
  EXPECT_EQ(read[0], -20);
  EXPECT_EQ(read[1], 30);
  EXPECT_EQ(fi.Send(QKFM_GETCHANNELPOS, MAKEWPARAM(0, 2), 0), 30);
  // Tick tables: the built-in one answers null.
  const int ticks[3] = {-10, 0, 10};
  UINT count = 0;
  EXPECT_EQ(fi.Send(QKFM_SETTICKS, 3, (LPARAM)ticks), 0);
  EXPECT_EQ(fi.Send(QKFM_GETTICKS, 0, (LPARAM)&count), (LRESULT)ticks);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(fi.Send(QKFM_SETTICKS, 0, 0), (LRESULT)ticks);
  EXPECT_EQ(fi.Send(QKFM_GETTICKS, 0, (LPARAM)&count), 0);
  EXPECT_EQ(count, 13u);
  EXPECT_EQ(fi.Send(QKFM_SETPRESSALL, 0, 1), 0);
  EXPECT_EQ(fi.Send(QKFM_GETPRESSALL), 1);
  EXPECT_EQ(fi.Send(QKPCM_SETCONTEXT, 0, 1234), 0);
  EXPECT_EQ(fi.Send(QKPCM_GETCONTEXT), 1234);
  EXPECT_EQ(fi.Send(0x0700), 0);  // numbers it does not use
}

TEST_F(Fader, AWindowPaintsItsThumbsFromTheCachedBackground) {
  HWND h = Make(u"QkKrn_Fader_Class", QKFS_VERT, 20, 20, 40, 200);
  tQKFADER* f = reinterpret_cast<tQKFADER*>(GetWindowLongPtrW(h, 0));
  HBITMAP green = CreateBitmap(40, 20, 1, 32, nullptr);
  {
    HDC g = CreateCompatibleDC(nullptr);
    HGDIOBJ o = SelectObject(g, green);
    HBRUSH b = CreateSolidBrush(RGB(0, 255, 0));
    const RECT all = {0, 0, 40, 20};
    FillRect(g, &all, b);
    DeleteObject(b);
    SelectObject(g, o);
    DeleteDC(g);
  }
  FaderInst_SetThumbBitmap(f, green, nullptr);
  SendMessageW(h, WM_SIZE, 0, MAKELPARAM(40, 200));
  InvalidateRect(h, nullptr, FALSE);
  const std::vector<DWORD> px = Pixels(h, 40, 200);
  const int centre = (f->thumb[0].rect.top + f->thumb[0].rect.bottom) / 2;
  int greens = 0;
  for (int y = f->thumb[0].rect.top; y < f->thumb[0].rect.bottom; ++y)
    for (int x = 0; x < 40; ++x) greens += px[(size_t)y * 40 + x] == 0x00FF00u;
  EXPECT_EQ(greens, 0);  // drawn-grip buttons, not the bitmap
  EXPECT_EQ(px[(size_t)(centre - 5) * 40 + 20], slidertest::SliderRgb(GetSysColor(COLOR_WINDOWFRAME)));
  // The bitmap shows where the fader draws straight into a DC.
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bits = CreateBitmap(40, 200, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bits);
  FaderInst_DrawThumb(f, dc);
  DWORD p = 0;
  QkUi_ReadPixels(dc, 20, centre, 1, 1, &p);
  EXPECT_EQ(p, 0x00FF00u);
  SelectObject(dc, old);
  DeleteObject(bits);
  DeleteDC(dc);
  DestroyWindow(h);
  DeleteObject(green);
}

}  // namespace
