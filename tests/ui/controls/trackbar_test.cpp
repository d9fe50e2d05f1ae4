// The trackbar: layout, the step rule of both orientations, scripted drags, keys, wheel and
// double clicks, repaints only where asked, the drawing of ticks, fill, thumb and buttons, and
// the joystick.
#include "ui/controls/qktrackbar.h"

#include "slider_fixture.h"

namespace {

using slidertest::Log;
using Trackbar = slidertest::SliderTest;

struct TrackbarInstance {
  std::vector<unsigned char> memory = std::vector<unsigned char>(TrackbarInst_GetSize());
  tQKTRACKBAR* t = reinterpret_cast<tQKTRACKBAR*>(memory.data());
  TrackbarInstance(HWND owner, DWORD style, int w, int h, QKTRACKBARSCROLLPROC proc = nullptr) {
    const RECT r = {0, 0, w, h};
    EXPECT_TRUE(TrackbarInst_Init(t, style, &r, owner, 3, proc, 0));
  }
  LRESULT Send(UINT msg, WPARAM wp = 0, LPARAM lp = 0) { return TrackbarInst_Message(t, msg, wp, lp); }
};

// Applies every scroll message logged since the last call, as an owner would.
void ApplyLoggedScrolls(HWND trackbar, size_t& from) {
  for (; from < Log().scrolls.size(); ++from) {
    const auto& s = Log().scrolls[from];
    Trackbar_DefScrollProc(s.message, MAKEWPARAM(s.code, 0), trackbar, 1, 0);
  }
}

int CustomDrawsAfterPaint() {
  QkUi_PumpIdle();
  return (int)Log().draws.size();
}

TEST_F(Trackbar, LayoutOfAHorizontalTrackbarWithButtonsAndTicks) {
  EXPECT_EQ(TrackbarInst_GetSize(), 288u);
  TrackbarInstance ti(parent_, QKTBS_BUTTONS | QKTBS_TICKS, 100, 30);
  SIZE s = {};
  TrackbarInst_GetMinSize(ti.t, &s);
  EXPECT_EQ(s.cx, 50);
  EXPECT_EQ(s.cy, 19);
  EXPECT_EQ(ti.t->thumbLength, 12);
  EXPECT_EQ(ti.t->tickLength, 13);
  const RECT thumb = TrackbarInst_GetThumbRect(ti.t);
  EXPECT_EQ(thumb.top, 6);
  EXPECT_EQ(thumb.bottom, 24);
  EXPECT_EQ(ti.t->channel.left, 5);
  EXPECT_EQ(ti.t->channel.right, 75);
  EXPECT_EQ(ti.t->channel.top, 13);
  EXPECT_EQ(ti.t->channel.bottom, 17);
  EXPECT_EQ(ti.t->buttons.left, 80);
  EXPECT_EQ(ti.t->buttons.right, 100);
  EXPECT_EQ(ti.t->buttons.top, 9);
  EXPECT_EQ(ti.t->buttons.bottom, 21);
  EXPECT_EQ(ti.t->trackLength, 68);
  EXPECT_EQ(ti.Send(QKTBM_GETTRACK), MAKELONG(68, 5));
  // Positions are clamped; the range update picks the default and moves the thumb.
  EXPECT_EQ(ti.Send(QKPCM_SETPOS, 0, 140), 100);
  ti.Send(QKPCM_SETRANGE, 0, MAKELPARAM(-50, 50));
  EXPECT_EQ(ti.t->defaultPos, 0);
  EXPECT_EQ(ti.Send(QKPCM_GETPOS), 50);
  EXPECT_EQ(ti.Send(QKPCM_SETDEFAULT, 0, 99), 50);
  // Too small for its thumb: nothing answers the mouse or the keys.
  TrackbarInstance tiny(parent_, 0, 20, 30);
  EXPECT_NE(tiny.t->flags & 0x40u, 0u);
  tiny.Send(WM_KEYDOWN, VK_PRIOR, 0);
  EXPECT_EQ(tiny.Send(WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0), 105);
  EXPECT_TRUE(Log().scrolls.empty());
}

TEST_F(Trackbar, KeysRaiseUpwardsInBothOrientations) {
  const struct {
    DWORD style;
    UINT key;
    int expected;
  } cases[] = {{QKTBS_VERT, VK_PRIOR, 60}, {QKTBS_VERT, VK_UP, 51},  {QKTBS_VERT, VK_HOME, 100},
               {QKTBS_VERT, VK_END, 0},    {QKTBS_VERT, VK_DOWN, 49}, {QKTBS_VERT, VK_NEXT, 40},
               {0, VK_PRIOR, 60},          {0, VK_UP, 51},           {0, VK_HOME, 0},
               {0, VK_END, 100},           {0, VK_RIGHT, 51},        {0, VK_LEFT, 49}};
  for (const auto& c : cases) {
    HWND h = c.style ? Make(u"QkKrn_Trackbar_Class", c.style, 10, 10, 30, 120)
                     : Make(u"QkKrn_Trackbar_Class", c.style, 10, 10, 120, 30);
    Log().scrolls.clear();
    SendMessageW(h, WM_KEYDOWN, c.key, 1);
    size_t from = 0;
    ApplyLoggedScrolls(h, from);
    EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), c.expected) << c.style << " " << c.key;
    SendMessageW(h, WM_KEYUP, c.key, 1);
    EXPECT_EQ(Log().scrolls.back().code, SB_ENDSCROLL);
    DestroyWindow(h);
  }
  // The vertical maximum is at the top of the travel.
  HWND v = Make(u"QkKrn_Trackbar_Class", QKTBS_VERT, 10, 10, 30, 120);
  SendMessageW(v, QKPCM_SETPOS, 1, 100);
  const RECT top = TrackbarInst_GetThumbRect(reinterpret_cast<tQKTRACKBAR*>(GetWindowLongPtrW(v, 0)));
  SendMessageW(v, QKPCM_SETPOS, 1, 0);
  const RECT bottom = TrackbarInst_GetThumbRect(reinterpret_cast<tQKTRACKBAR*>(GetWindowLongPtrW(v, 0)));
  EXPECT_LT(top.top, bottom.top);
  // Digits set the position; the keypad's digits do nothing; other keys go to the owner.
  Log().scrolls.clear();
  SendMessageW(v, WM_KEYDOWN, '3', 1);
  SendMessageW(v, WM_KEYDOWN, VK_NUMPAD7, 1);
  SendMessageW(v, WM_KEYDOWN, 'X', 0x00250001);
  EXPECT_EQ(SendMessageW(v, QKPCM_GETPOS, 0, 0), 30);
  EXPECT_EQ(Log().Codes(), (std::vector<int>{SB_THUMBPOSITION}));
  ASSERT_EQ(Log().keys.size(), 1u);
  EXPECT_EQ(Log().keys[0].flags, 0x25u);
}

TEST_F(Trackbar, PageStepsAndTheWheel) {
  HWND h = Make(u"QkKrn_Trackbar_Class", 0, 10, 10, 120, 30);
  SetFocus(h);
  EXPECT_EQ(Trackbar_DefScrollProc(WM_HSCROLL, SB_PAGEDOWN, h, 1, 0), 60);
  Hold(VK_CONTROL, true);
  EXPECT_EQ(Trackbar_DefScrollProc(WM_HSCROLL, SB_PAGEUP, h, 1, 0), 0);
  Hold(VK_CONTROL, false);
  EXPECT_EQ(Trackbar_DefScrollProc(WM_HSCROLL, SB_THUMBTRACK, h, 1, 0), 0);
  const struct {
    DWORD style;
    int delta;
    WORD keys;
    std::vector<int> codes;
  } cases[] = {{0, -240, MK_CONTROL, {0, 0, 8}}, {0, 120, 0, {3, 8}}, {QKTBS_VERT, 360, 0, {2, 2, 2, 8}},
               {QKTBS_VERT, -30, MK_CONTROL, {1, 8}}};
  for (const auto& c : cases) {
    HWND w = Make(u"QkKrn_Trackbar_Class", c.style, 10, 10, 40, 40);
    Log().scrolls.clear();
    EXPECT_EQ(SendMessageW(w, WM_MOUSEWHEEL, MAKEWPARAM(c.keys, c.delta), 0), 105);
    EXPECT_EQ(Log().Codes(), c.codes) << c.delta;
    DestroyWindow(w);
  }
}

TEST_F(Trackbar, DragDoubleClickAndEscape) {
  HWND h = Make(u"QkKrn_Trackbar_Class", QKTBS_COMMANDS, 10, 10, 100, 30);
  // 100 x 30 without buttons: travel 88 from x 6, so pixel(v) = 6 + trunc(0.88 v).
  ASSERT_TRUE(QkUi_Drag(h, 50, 15, 94, 15));
  EXPECT_EQ(Log().Codes(), (std::vector<int>{9, 5, 5, 5, 5, 5, 4, 8}));
  std::vector<int> values;
  for (const auto& s : Log().scrolls) values.push_back(s.value);
  EXPECT_EQ(values, (std::vector<int>{0, 50, 62, 75, 87, 100, 100, 0}));
  EXPECT_EQ(Log().CommandCodes(), (std::vector<int>{1, 3, 4}));
  // Escape puts the value of the press back and reports it as the final value.
  SendMessageW(h, QKPCM_SETPOS, 1, 50);
  Log().scrolls.clear();
  MoveTo(h, 55, 15);  // more than 4 pixels from the last press: no double click
  Press(VK_LBUTTON, true);
  MoveTo(h, 80, 15);
  EXPECT_EQ(SendMessageW(h, WM_GETDLGCODE, 0, 0), DLGC_WANTALLKEYS);
  Key(VK_ESCAPE);
  Press(VK_LBUTTON, false);
  EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), 50);
  ASSERT_GE(Log().scrolls.size(), 2u);
  EXPECT_EQ(Log().scrolls[Log().scrolls.size() - 2].code, SB_THUMBPOSITION);
  EXPECT_EQ(Log().scrolls[Log().scrolls.size() - 2].value, 50);
  // A double click on the thumb takes the double-click value as the default.
  EXPECT_EQ(SendMessageW(h, QKTBM_SETDBLCLKVALUE, 0, 25), 25);
  Log().scrolls.clear();
  SendMessageW(h, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(50, 15));
  EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), 25);
  EXPECT_EQ(reinterpret_cast<tQKTRACKBAR*>(GetWindowLongPtrW(h, 0))->defaultPos, 25);
  ASSERT_EQ(Log().scrolls.size(), 1u);
  EXPECT_EQ(Log().scrolls[0].code, SB_THUMBPOSITION);
  EXPECT_EQ(Log().scrolls[0].value, 25);
  // A fine drag (right button held) moves half the pointer's way and puts the pointer back.
  SendMessageW(h, QKPCM_SETPOS, 1, 50);
  MoveTo(h, 46, 15);
  Press(VK_LBUTTON, true);
  Press(VK_RBUTTON, true);
  MoveTo(h, 56, 15);
  EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), 55);
  EXPECT_EQ(Cursor(h).x, 6 + 48 - 4);  // pixel(55) less the press's 4 pixels left of the thumb centre
  Press(VK_RBUTTON, false);
  Press(VK_LBUTTON, false);
}

// A parent that destroys the trackbar while it handles one of the trackbar's reports or commands:
// the trackbar's input handling ends there and sends nothing more, and neither the capture nor the
// repeat timer is left behind.
TEST_F(Trackbar, ParentMayDestroyTheTrackbarFromAReport) {
  const struct {
    UINT message;
    int code;
    DWORD style;
    int x, toX;  // the press and the release; on the step button with QKTBS_BUTTONS
    int wheel;   // instead a wheel turn of this delta
  } cases[] = {
      {WM_COMMAND, QKCN_SETFOCUS, QKTBS_COMMANDS, 50, 94, 0},
      {WM_COMMAND, QKCN_BUTTONDOWN, QKTBS_COMMANDS, 50, 94, 0},
      {WM_HSCROLL, QKSB_BEGINTRACK, QKTBS_COMMANDS, 50, 94, 0},
      {WM_HSCROLL, SB_THUMBTRACK, QKTBS_COMMANDS, 50, 94, 0},
      {WM_HSCROLL, SB_THUMBPOSITION, QKTBS_COMMANDS, 50, 94, 0},
      {WM_HSCROLL, SB_ENDSCROLL, QKTBS_COMMANDS, 50, 94, 0},
      {WM_COMMAND, QKCN_BUTTONUP, QKTBS_COMMANDS, 50, 94, 0},
      {WM_NOTIFY, QKSB_BEGINTRACK, QKTBS_BUTTONS | QKTBS_NOTIFY, 95, 95, 0},
      {WM_NOTIFY, SB_LINEDOWN, QKTBS_BUTTONS | QKTBS_NOTIFY, 95, 95, 0},
      {WM_HSCROLL, SB_PAGEDOWN, 0, 0, 0, 360},
  };
  ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  for (const auto& c : cases) {
    HWND h = Make(u"QkKrn_Trackbar_Class", c.style, 10, 10, 100, 30);
    ASSERT_NE(h, nullptr);
    POINT from = {c.x, 15}, to = {c.toX, 15};
    ClientToScreen(h, &from);
    ClientToScreen(h, &to);
    Log() = slidertest::ParentLog();
    Log().destroyOnMessage = c.message;
    Log().destroyOnCode = c.code;
    if (c.wheel) {
      SendMessageW(h, WM_MOUSEWHEEL, MAKEWPARAM(0, c.wheel), 0);
    } else {
      QkUi_MouseMove(from.x, from.y);
      Press(VK_LBUTTON, true);
      QkUi_MouseMove(to.x, to.y);
      QkUi_Advance(600);
      Press(VK_LBUTTON, false);
    }
    EXPECT_FALSE(IsWindow(h)) << c.message << " " << c.code;
    EXPECT_EQ(Log().sentAfterDestroy, 0) << c.message << " " << c.code;
    EXPECT_EQ(GetCapture(), nullptr) << c.message << " " << c.code;
    if (IsWindow(h)) DestroyWindow(h);
  }
  QkPlat_SetClockMode("real");
  Log() = slidertest::ParentLog();
}

// A parent that destroys the trackbar from its custom-draw notification: the paint ends there.
TEST_F(Trackbar, ParentMayDestroyTheTrackbarFromItsCustomDraw) {
  HWND h = Make(u"QkKrn_Trackbar_Class", 0, 10, 10, 100, 30);
  SetFocus(h);
  SendMessageW(h, QKPCM_SETCUSTOMDRAW, 0, 1);
  Log().destroyOnMessage = WM_NOTIFY;
  Log().destroyOnCode = (int)NM_CUSTOMDRAW;
  InvalidateRect(h, nullptr, FALSE);
  QkUi_PumpIdle();
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(Log().sentAfterDestroy, 0);
  Log() = slidertest::ParentLog();
}

TEST_F(Trackbar, StepButtonsRepeatWhileHeld) {
  ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  HWND h = Make(u"QkKrn_Trackbar_Class", QKTBS_BUTTONS | QKTBS_NOTIFY, 10, 10, 100, 30);
  MoveTo(h, 95, 15);  // the right-hand button
  Press(VK_LBUTTON, true);
  QkUi_Advance(760);
  Press(VK_LBUTTON, false);
  EXPECT_EQ(Log().Codes(), (std::vector<int>{9, 1, 1, 1, 1, 8}));
  ASSERT_FALSE(Log().scrollChannels.empty());
  EXPECT_EQ(Log().scrollChannels[0], 1u);
  EXPECT_EQ(Log().scrolls[1].message, (UINT)WM_NOTIFY);
  EXPECT_EQ(Log().scrolls[1].mask, 1u);
  QkPlat_SetClockMode("real");
}

TEST_F(Trackbar, RepaintsOnlyWhereAsked) {
  HWND h = Make(u"QkKrn_Trackbar_Class", 0, 10, 10, 100, 30);
  SendMessageW(h, QKPCM_SETCUSTOMDRAW, 0, 1);
  Log().customDrawAnswer = CDRF_SKIPDEFAULT;
  InvalidateRect(h, nullptr, FALSE);
  const int first = CustomDrawsAfterPaint();
  ASSERT_EQ(first, 1);
  // 51 lies on the same pixel as 50: stored, not repainted; 60 repaints.
  EXPECT_EQ(SendMessageW(h, QKPCM_SETPOS, 1, 51), 51);
  EXPECT_EQ(CustomDrawsAfterPaint(), 1);
  EXPECT_EQ(SendMessageW(h, QKPCM_SETPOS, 1, 60), 60);
  EXPECT_EQ(CustomDrawsAfterPaint(), 2);
  const struct {
    UINT msg;
    WPARAM repaint;
    LPARAM value;
    LRESULT result;
    int draws;
  } cases[] = {{QKTBM_SETBIPOLAR, 0, 1, 1, 2}, {QKTBM_SETBIPOLAR, 1, 0, 0, 3}, {QKTBM_SHOWFILL, 0, 0, 0, 3},
               {QKTBM_SHOWFILL, 1, 1, 1, 4},   {QKPCM_SETMAX, 0, 200, 0, 4},   {QKPCM_SETMAX, 1, 100, 0, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(SendMessageW(h, c.msg, c.repaint, c.value), c.result) << c.msg;
    EXPECT_EQ(CustomDrawsAfterPaint(), c.draws) << c.msg << " " << c.repaint;
  }
  // The record: control and thumb slot; an answer other than 4 stops the asking.
  const QKSLIDERCUSTOMDRAW& d = Log().draws.back();
  EXPECT_EQ(d.control.right, 100);
  EXPECT_EQ(d.thumbCentre, 6 + 88 * 60 / 100);
  EXPECT_EQ(d.thumb.left, d.thumbCentre - 5);  // half-length: from the control's start to the channel's
  Log().customDrawAnswer = 0;
  InvalidateRect(h, nullptr, FALSE);
  EXPECT_EQ(CustomDrawsAfterPaint(), 6);
  InvalidateRect(h, nullptr, FALSE);
  EXPECT_EQ(CustomDrawsAfterPaint(), 6);
}

TEST_F(Trackbar, TicksFillThumbAndTheClassicLook) {
  Log().background = CreateSolidBrush(RGB(255, 0, 0));
  HWND h = Make(u"QkKrn_Trackbar_Class", QKTBS_BUTTONS | QKTBS_TICKS, 10, 10, 100, 30);
  const DWORD frame = slidertest::SliderRgb(GetSysColor(COLOR_WINDOWFRAME)),
              light = slidertest::SliderRgb(GetSysColor(COLOR_BTNHIGHLIGHT));
  // Ticks above the channel (rows -1 to 11): with 0..100 the middle one at the channel's centre, 40.
  std::vector<DWORD> px = Pixels(h, 100, 30);
  auto at = [&](int x, int y) { return px[(size_t)y * 100 + x]; };
  EXPECT_EQ(at(40, 3), light);
  EXPECT_EQ(at(39, 3), frame);
  EXPECT_EQ(at(0, 0), 0xFF0000u);
  // With -50..50 it is the pixel of 0 plus one: 6 + 34 + 1.
  SendMessageW(h, QKPCM_SETRANGE, 1, MAKELPARAM(-50, 50));
  px = Pixels(h, 100, 30);
  EXPECT_EQ(at(41, 3), light);
  EXPECT_EQ(at(40, 3), frame);
  SendMessageW(h, QKPCM_SETPOS, 1, 0);
  px = Pixels(h, 100, 30);
  // The drawn thumb at 0 (centre 40): rows of blends from the face to half the shadow, with an
  // inner blend from the brightened highlight to the shadow.
  const COLORREF F = GetSysColor(COLOR_BTNFACE), S = GetSysColor(COLOR_BTNSHADOW), L0 = GetSysColor(COLOR_BTNHIGHLIGHT);
  const COLORREF S2 = RGB(GetRValue(S) / 2, GetGValue(S) / 2, GetBValue(S) / 2);
  const COLORREF L = RGB((GetRValue(L0) + 255) / 2, (GetGValue(L0) + 255) / 2, (GetBValue(L0) + 255) / 2);
  auto lerp = [](COLORREF a, COLORREF b, float f) {
    auto c = [f](int s, int e) { return (DWORD)(int)((float)s + (float)(e - s) * f); };
    return c(GetRValue(a), GetRValue(b)) << 16 | c(GetGValue(a), GetGValue(b)) << 8 | c(GetBValue(a), GetBValue(b));
  };
  const RECT th = TrackbarInst_GetThumbRect(reinterpret_cast<tQKTRACKBAR*>(GetWindowLongPtrW(h, 0)));
  const int left = th.left + 2, top = th.top + 2, width = th.right - th.left - 4, height = th.bottom - th.top - 4;
  ASSERT_EQ(width, 8);
  ASSERT_EQ(height, 14);
  for (int i : {2, 5, 9}) {
    const float f = 1.0f - (float)i / (float)(height - 2);
    EXPECT_EQ(at(left + width - 2, top + 1 + i), lerp(S2, F, f)) << i;
    EXPECT_EQ(at(left + 3, top + 1 + i), lerp(S, L, f)) << i;
  }
  EXPECT_EQ(at(left + 1, top + 3), light);
  EXPECT_EQ(at(left, top + 3), frame);
  // Disabled: no drawn thumb; the fill colour shows where it was.
  EnableWindow(h, FALSE);
  px = Pixels(h, 100, 30);
  EXPECT_NE(at(left + 3, top + 6), lerp(S, L, 1.0f - 5.0f / 12));
  EXPECT_NE(at(left + 1, top + 3), light);
  EnableWindow(h, TRUE);
  // A thumb bitmap turns the channel to the classic look: frame lines on its top and left.
  HBITMAP bitmap = CreateBitmap(11, 20, 1, 32, nullptr);
  tQKTRACKBAR* t = reinterpret_cast<tQKTRACKBAR*>(GetWindowLongPtrW(h, 0));
  TrackbarInst_SetThumbBitmap(t, bitmap, nullptr);
  EXPECT_EQ(t->thumbLength, 11);
  SendMessageW(h, WM_SIZE, 0, MAKELPARAM(100, 30));
  InvalidateRect(h, nullptr, FALSE);
  px = Pixels(h, 100, 30);
  EXPECT_EQ(at(t->channel.left + 3, t->channel.top), frame);
  EXPECT_EQ(t->channel.bottom - t->channel.top, 8);
  DestroyWindow(h);
  DeleteObject(bitmap);
  DeleteObject(Log().background);
}

TEST_F(Trackbar, ImageListsShowTheImageOfTheState) {
  HIMAGELIST lists[3];
  const COLORREF colours[3] = {RGB(0, 0, 255), RGB(0, 255, 0), RGB(255, 255, 0)};
  for (int i = 0; i < 3; ++i) {
    lists[i] = ImageList_Create(10, 10, ILC_COLOR32, 2, 0);
    HBITMAP strip = CreateBitmap(20, 10, 1, 32, nullptr);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, strip);
    HBRUSH b = CreateSolidBrush(colours[i]);
    const RECT all = {0, 0, 20, 10};
    FillRect(dc, &all, b);
    DeleteObject(b);
    SelectObject(dc, old);
    DeleteDC(dc);
    ImageList_Add(lists[i], strip, nullptr);
    DeleteObject(strip);
  }
  const SIZE sizes[2] = {{10, 10}, {10, 10}};
  TrackbarInstance ti(parent_, QKTBS_NOINVALIDATE, 100, 30);
  EXPECT_EQ(ti.Send(QKTBM_SETIMAGELISTS, (WPARAM)lists, (LPARAM)sizes), 1);
  const RECT r = {0, 0, 100, 30};
  TrackbarInst_Move(ti.t, &r);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bits = CreateBitmap(100, 30, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bits);
  auto thumbColour = [&]() {
    PatBlt(dc, 0, 0, 100, 30, WHITENESS);
    TrackbarInst_DrawThumb(ti.t, dc);
    const RECT th = TrackbarInst_GetThumbRect(ti.t);
    DWORD p = 0;
    QkUi_ReadPixels(dc, th.left + 5, th.top + 5, 1, 1, &p);
    return p;
  };
  EXPECT_EQ(thumbColour(), 0x0000FFu);
  ti.Send(WM_ENABLE, FALSE, 0);
  EXPECT_EQ(thumbColour(), 0xFFFF00u);
  SelectObject(dc, old);
  DeleteObject(bits);
  DeleteDC(dc);
  for (HIMAGELIST l : lists) ImageList_Destroy(l);
}

TEST_F(Trackbar, JoystickHoldReportsTrackAndEnd) {
  slidertest::FakeJoystick joy;
  joy.map[0] = {1, 0, 10000, 0, 1, 10000, 0, 0};
  HWND h = Make(u"QkKrn_Trackbar_Class", QKTBS_VERT, 10, 10, 30, 120);
  SendMessageW(h, QKJOY_SETHOST, 0, (LPARAM)&joy.host);
  joy.host.state.lY = 0;
  joy.host.state.rgbButtons[0] = 0x80;
  EXPECT_EQ(SendMessageW(h, QKJOY_BUTTON, 0, 0x80), 1);
  EXPECT_EQ(SendMessageW(h, QKPCM_GETPOS, 0, 0), 0);
  joy.host.state.rgbButtons[0] = 0;
  EXPECT_EQ(SendMessageW(h, QKJOY_BUTTON, 0, 0), 1);
  EXPECT_EQ(Log().Codes(), (std::vector<int>{9, 5, 4, 8}));
  // A vertical trackbar drives the second condition; at the minimum its offset is -10000.
  ASSERT_FALSE(joy.effect.conditions.empty());
  EXPECT_EQ(joy.effect.conditions.back()[1].lOffset, -10000);
  EXPECT_EQ(joy.effect.conditions.back()[1].dwNegativeSaturation, 10000u);
  EXPECT_EQ(joy.effect.conditions.back()[0].lPositiveCoefficient, 0);
  // A button without a mapping in the trackbars' bank is passed on.
  joy.map[32 + 1] = {3, 0, 0, 0, 0, 0, 0, 0};
  Log().joys.clear();
  EXPECT_EQ(SendMessageW(h, QKJOY_BUTTON, 1, 0x80), 0);
  EXPECT_EQ(Log().joys.size(), 1u);
  SendMessageW(h, QKJOY_SETHOST, 0, 0);  // the record goes away with the test
  DestroyWindow(h);
}

TEST_F(Trackbar, InstancesPaintOnlyTheirRectangle) {
  std::vector<std::array<int, 2>> reports;
  static std::vector<std::array<int, 2>>* sink;
  sink = &reports;
  auto proc = [](tQKTRACKBAR*, UINT, LONG_PTR, int code, int position) -> LRESULT {
    sink->push_back({code, position});
    return 0;
  };
  TrackbarInstance ti(parent_, QKTBS_NOINVALIDATE, 100, 30, proc);
  const RECT r = {20, 40, 120, 70};
  TrackbarInst_Move(ti.t, &r);
  Log().background = CreateSolidBrush(RGB(0, 0, 255));
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bits = CreateBitmap(200, 100, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bits);
  PatBlt(dc, 0, 0, 200, 100, WHITENESS);
  ti.Send(WM_ERASEBKGND, (WPARAM)dc, 0);
  DWORD inside = 0, outside = 0;
  QkUi_ReadPixels(dc, 21, 41, 1, 1, &inside);
  QkUi_ReadPixels(dc, 150, 90, 1, 1, &outside);
  EXPECT_EQ(inside, 0x0000FFu);
  EXPECT_EQ(outside, 0xFFFFFFu);
  // Input in the owner's coordinates; the owner's scroll rule moves it.
  ti.Send(WM_KEYDOWN, VK_NEXT, 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0][0], SB_PAGEUP);
  EXPECT_EQ(TrackbarInst_DefScrollProc(ti.t, reports[0][0], 0, 1, 10), 40);  // Page Down lowers
  const RECT th = TrackbarInst_GetThumbRect(ti.t);
  ti.Send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM((th.left + th.right) / 2, 55));
  EXPECT_EQ(GetCapture(), parent_);
  ti.Send(WM_LBUTTONUP, 0, MAKELPARAM((th.left + th.right) / 2, 55));
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(reports.back()[0], SB_ENDSCROLL);
  SelectObject(dc, old);
  DeleteObject(bits);
  DeleteDC(dc);
  DeleteObject(Log().background);
}

}  // namespace
