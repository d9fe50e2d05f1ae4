// The spinner: range and step rules, scripted mouse, key and wheel input on the virtual clock,
// the buddy edit, the windowless instance and the drawing (custom draw, pressed looks, glyphs).
#include "ui/controls/qkspinner.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/uitest.h"
#include "ui/controls/qkcontrols.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace {

struct SpinEvent {
  int code, position;
  bool operator==(const SpinEvent& o) const { return code == o.code && position == o.position; }
};
std::ostream& operator<<(std::ostream& os, const SpinEvent& e) { return os << "{" << e.code << "," << e.position << "}"; }

struct SpinParentLog {
  std::vector<SpinEvent> scrolls;
  UINT scrollMessage = 0;
  std::vector<int> commands;
  std::vector<int> notifies;
  std::vector<QKSPINNERCUSTOMDRAW> draws;
  std::vector<WPARAM> nextCtl;
  bool skip = false;
  int sizes = 0;  // WM_SIZE reaching the embedding window
  // The parent destroys the spinner on this scroll code or command code, and counts what the
  // destroyed spinner sends afterwards.
  int destroyOnScroll = -1, destroyOnCommand = -1;
  bool destroyOnCustomDraw = false;
  HWND destroyed = nullptr;
  int sentAfterDestroy = 0;
} g_spin;

void SpinDestroySenderOn(bool match, HWND sender) {
  if (g_spin.destroyed && sender == g_spin.destroyed) ++g_spin.sentAfterDestroy;
  if (!match) return;
  g_spin.destroyOnScroll = g_spin.destroyOnCommand = -1;
  g_spin.destroyOnCustomDraw = false;
  DestroyWindow(sender);
  g_spin.destroyed = sender;
}

std::vector<int> SpinCodes() {
  std::vector<int> codes;
  for (const SpinEvent& e : g_spin.scrolls) codes.push_back(e.code);
  return codes;
}

std::vector<DWORD> SpinShot(HWND s, int w, int h) {
  HBITMAP shot = QkUi_Snapshot(s);
  std::vector<DWORD> px((size_t)w * h);
  QkUi_ReadPixels(shot, 0, 0, w, h, px.data());
  DeleteObject(shot);
  return px;
}
bool SpinSameRect(const RECT& a, const RECT& b) { return EqualRect(&a, &b) != FALSE; }
DWORD SpinRgb(COLORREF c) { return (DWORD)GetRValue(c) << 16 | (DWORD)GetGValue(c) << 8 | GetBValue(c); }

LRESULT CALLBACK SpinParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case WM_VSCROLL:
    case WM_HSCROLL:
      g_spin.scrolls.push_back({LOWORD(w), (short)HIWORD(w)});
      g_spin.scrollMessage = m;
      SpinDestroySenderOn(LOWORD(w) == g_spin.destroyOnScroll, (HWND)l);
      return 0;
    case WM_COMMAND:
      g_spin.commands.push_back(HIWORD(w));
      SpinDestroySenderOn(HIWORD(w) == g_spin.destroyOnCommand, (HWND)l);
      return 0;
    case WM_NEXTDLGCTL: g_spin.nextCtl.push_back(w); return 0;
    case WM_SIZE: ++g_spin.sizes; break;
    case WM_NOTIFY: {
      const auto* cd = reinterpret_cast<const QKSPINNERCUSTOMDRAW*>(l);
      g_spin.notifies.push_back((int)cd->nmcd.hdr.code);
      if (cd->nmcd.hdr.code != (UINT)NM_CUSTOMDRAW) return 0;
      g_spin.draws.push_back(*cd);
      SpinDestroySenderOn(g_spin.destroyOnCustomDraw, cd->nmcd.hdr.hwndFrom);
      if (!g_spin.skip) return 0;
      HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
      FillRect(cd->nmcd.hdc, &cd->nmcd.rc, red);
      DeleteObject(red);
      return CDRF_SKIPDEFAULT;
    }
    default: break;
  }
  return DefWindowProcW(h, m, w, l);
}

std::vector<SpinEvent> g_instanceCalls;
int SpinInstanceProc(tQKSPINNER*, UINT, LPARAM context, int code, int position) {
  EXPECT_EQ(context, 77);
  g_instanceCalls.push_back({code, position});
  return 0;
}

class Spinner : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
    inst_ = GetModuleHandleW(nullptr);
    ASSERT_TRUE(QkControls_Initialize(inst_, 1, nullptr));
    WNDCLASSW wc = {};
    wc.lpfnWndProc = SpinParentProc;
    wc.hInstance = inst_;
    wc.lpszClassName = u"QkSpinParent";
    ASSERT_TRUE(RegisterClassW(&wc));
    parent_ = CreateWindowExW(0, u"QkSpinParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, 600, 400, nullptr, nullptr, inst_,
                              nullptr);
    ASSERT_NE(parent_, nullptr);
    g_spin = SpinParentLog();
    g_instanceCalls.clear();
  }
  void TearDown() override {
    DestroyWindow(parent_);
    UnregisterClassW(u"QkSpinParent", inst_);
    EXPECT_TRUE(QkControls_Terminate(inst_, nullptr));
    if (tXPTHEME* xp = XPTheme_GetDefault()) XPTheme_Cleanup(xp);
    XPTheme_Default(0);
    QkUi_ResetState();
    QkPlat_SetClockMode("real");
  }
  HWND Make(DWORD style, int w = 20, int h = 40, int x = 100, int y = 100) {
    HWND s = CreateWindowExW(0, u"QkKrn_Spinner_Class", u"", WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent_,
                             (HMENU)(INT_PTR)9, inst_, nullptr);
    QkUi_PumpIdle();
    return s;
  }
  static tQKSPINNER* Rec(HWND s) { return reinterpret_cast<tQKSPINNER*>(GetWindowLongPtrW(s, 0)); }
  // Input in the spinner's client coordinates.
  static void MoveTo(HWND s, int x, int y) {
    POINT pt = {x, y};
    ClientToScreen(s, &pt);
    QkUi_MouseMove(pt.x, pt.y);
    QkUi_PumpIdle();
  }
  static void Button(bool down) {
    QkUi_Button(VK_LBUTTON, down);
    QkUi_PumpIdle();
  }
  static void Key(UINT vk, bool down) {
    QkUi_Key(vk, down);
    QkUi_PumpIdle();
  }
  void Clear() { g_spin.scrolls.clear(), g_spin.commands.clear(), g_spin.notifies.clear(); }
  HINSTANCE inst_ = nullptr;
  HWND parent_ = nullptr;
};

TEST_F(Spinner, ClassAndRangeMessages) {
  WNDCLASSW wc;
  ASSERT_TRUE(GetClassInfoW(inst_, u"QkKrn_Spinner_Class", &wc));
  EXPECT_EQ(wc.style, 0x400Bu);
  EXPECT_EQ(wc.cbWndExtra, 8);
  EXPECT_EQ(wc.hbrBackground, (HBRUSH)(COLOR_BTNFACE + 1));
  EXPECT_EQ(SpinnerInst_GetSize(), 256);

  HWND s = Make(QKSPS_VERTICAL | QKSPS_MIDDLE);
  EXPECT_EQ(SendMessageW(s, QKSPM_GETPOS, 0, 0), 50);
  EXPECT_EQ(SendMessageW(s, QKSPM_GETMAX, 0, 0), 100);
  EXPECT_EQ(SendMessageW(s, QKSPM_GETDRAGLENGTH, 0, 0), GetSystemMetrics(SM_CYSCREEN) / 4);
  // Each half of 0x60D is a signed 16-bit value.
  SendMessageW(s, QKSPM_SETRANGE, 0, MAKELPARAM(5, 0xFFFF));
  EXPECT_EQ(SendMessageW(s, QKSPM_GETMIN, 0, 0), 5);
  EXPECT_EQ(SendMessageW(s, QKSPM_GETMAX, 0, 0), -1);
  EXPECT_EQ(SendMessageW(s, QKSPM_SETPOS, 0, 3), 5);  // minimum above maximum: the minimum
  // The range sets the default (overwriting one set before) and clamps the position.
  const struct {
    int min, max, def;
  } ranges[] = {{-100, 100, 0}, {-100, 0, -100}, {10, 21, 15}, {-5, -2, -4}, {0, 100, 50}};
  for (const auto& r : ranges) {
    SendMessageW(s, QKSPM_SETDEFAULT, 0, r.max);
    SendMessageW(s, QKSPM_SETMIN, 0, r.min);
    SendMessageW(s, QKSPM_SETMAX, 0, r.max);
    EXPECT_EQ(Rec(s)->defaultPosition, r.def) << r.min << ".." << r.max;
  }
  EXPECT_EQ(SendMessageW(s, QKSPM_SETPOS, 0, 500), 100);
  EXPECT_EQ(SendMessageW(s, QKSPM_SETPOS, 0, -5), 0);
  EXPECT_EQ(SendMessageW(s, QKSPM_SETDEFAULT, 0, 300), 100);
  EXPECT_EQ(SendMessageW(s, 0x615, 0, 0), 0);
  EXPECT_EQ(SendMessageW(s, QKSPM_SETNOTIFY, (WPARAM)parent_, 0), (LRESULT)parent_);
  EXPECT_EQ((HWND)SendMessageW(s, QKSPM_GETNOTIFY, 0, 0), parent_);
}

TEST_F(Spinner, StepRuleOfTheDefaultScrollProcedures) {
  HWND v = Make(QKSPS_VERTICAL | QKSPS_MIDDLE), h = Make(QKSPS_MIDDLE, 40, 20, 200);
  struct Case {
    HWND spinner;
    int min, max, pos, code, line, page;
    bool ctrl;
    int expected;
  };
  const Case cases[] = {
      {v, 0, 100, 50, 2, 1, 0, false, 60},    {v, 0, 100, 50, 3, 1, 0, false, 40},
      {v, 0, 3, 1, 2, 1, 0, false, 2},        {v, 0, 100, 50, 2, 1, 0, true, 100},
      {v, 0, 1000, 500, 3, 1, 5, true, 450},  {v, 0, 100, 50, 0, 7, 0, false, 57},
      {h, 0, 100, 50, 0, 7, 0, false, 43},    {h, 0, 100, 50, 3, 1, 5, false, 55},
      {v, -50, 50, 20, 6, 1, 0, false, 0},    {v, -50, 50, 20, 6, 1, 0, true, 50},
      {h, -50, 50, 20, 6, 1, 0, false, -50},  {v, -50, 50, 20, 7, 1, 0, false, -50},
      {h, -50, 50, 20, 7, 1, 0, false, 50},   {v, 0, 100, 95, 2, 1, 0, false, 100},
      {v, 0, 100, 30, 8, 1, 0, false, 77},    {v, 0, 100, 30, 9, 1, 0, false, 77},
      {v, 0, 100, 30, 4, 1, 0, false, 30},
  };
  for (const Case& c : cases) {
    SendMessageW(c.spinner, QKSPM_SETMIN, 0, c.min);
    SendMessageW(c.spinner, QKSPM_SETMAX, 0, c.max);
    SendMessageW(c.spinner, QKSPM_SETPOS, 0, c.pos);
    Key(VK_CONTROL, c.ctrl);  // the key state follows the retrieved key message
    const LRESULT r = Spinner_DefScrollProc(WM_VSCROLL, MAKEWPARAM(c.code, 0), c.spinner, c.line, c.page, 77);
    EXPECT_EQ(r, c.expected) << "code " << c.code << " pos " << c.pos << " " << c.min << ".." << c.max;
    EXPECT_EQ(SendMessageW(c.spinner, QKSPM_GETPOS, 0, 0), c.expected);
  }
  Key(VK_CONTROL, false);
}

TEST_F(Spinner, KeysDigitsAndWheel) {
  HWND s = Make(QKSPS_VERTICAL | QKSPS_MIDDLE);
  SetFocus(s);
  QkUi_PumpIdle();
  Clear();
  // An arrow opens a sequence once, repeats while held and closes it on release.
  Key(VK_UP, true);
  Key(VK_UP, true);
  Key(VK_UP, false);
  Key(VK_NEXT, true);
  Key(VK_NEXT, false);
  EXPECT_EQ(SpinCodes(), (std::vector<int>{9, 0, 0, 8, 9, 3, 8}));
  EXPECT_EQ(g_spin.scrollMessage, (UINT)WM_VSCROLL);
  // Digits go to min + range * digit / 10 and report code 4 alone.
  SendMessageW(s, QKSPM_SETRANGE, 0, MAKELPARAM(0, 100));
  Clear();
  Key('9', true);
  Key('9', false);
  EXPECT_EQ(g_spin.scrolls, (std::vector<SpinEvent>{{4, 90}}));
  EXPECT_EQ(SendMessageW(s, QKSPM_GETPOS, 0, 0), 90);
  // The wheel: pages without Ctrl, lines with it, whatever the orientation; answered 105.
  Clear();
  EXPECT_EQ(SendMessageW(s, WM_MOUSEWHEEL, MAKEWPARAM(0, 360), 0), 105);
  EXPECT_EQ(SpinCodes(), (std::vector<int>{9, 2, 2, 2, 8}));
  Clear();
  EXPECT_EQ(SendMessageW(s, WM_MOUSEWHEEL, MAKEWPARAM(MK_CONTROL, (WORD)-60), 0), 105);
  EXPECT_EQ(SpinCodes(), (std::vector<int>{9, 1, 8}));
}

TEST_F(Spinner, HeldButtonRepeatsEveryQuarterSecondWhileOverIt) {
  HWND s = Make(QKSPS_VERTICAL | QKSPS_MIDDLE | QKSPS_NOTIFY);
  MoveTo(s, 10, 5);  // the top button
  Button(true);
  EXPECT_EQ(SpinCodes(), (std::vector<int>{9, 0}));
  EXPECT_TRUE(Rec(s)->firstPressed);
  QkUi_Advance(249);
  EXPECT_EQ(g_spin.scrolls.size(), 2u);
  QkUi_Advance(1);
  QkUi_Advance(250);
  EXPECT_EQ(SpinCodes(), (std::vector<int>{9, 0, 0, 0}));
  // Off the button the press stays but the steps pause.
  MoveTo(s, 10, 35);
  EXPECT_FALSE(Rec(s)->firstPressed);
  QkUi_Advance(500);
  EXPECT_EQ(g_spin.scrolls.size(), 4u);
  MoveTo(s, 10, 5);
  QkUi_Advance(250);
  EXPECT_EQ(g_spin.scrolls.size(), 5u);
  Button(false);
  EXPECT_EQ(SpinCodes(), (std::vector<int>{9, 0, 0, 0, 0, 8}));
  EXPECT_EQ(g_spin.commands, (std::vector<int>{1, 3, 4}));  // focus, press, release
  QkUi_Advance(1000);
  EXPECT_EQ(g_spin.scrolls.size(), 6u);
  // A horizontal spinner's right button is its first.
  HWND h = Make(QKSPS_MIDDLE, 40, 20, 200);
  Clear();
  MoveTo(h, 35, 10);
  Button(true);
  Button(false);
  EXPECT_EQ(SpinCodes(), (std::vector<int>{9, 1, 8}));
  EXPECT_EQ(g_spin.scrollMessage, (UINT)WM_HSCROLL);
}

TEST_F(Spinner, DragZonePressDoubleClickAndEscape) {
  HWND s = Make(QKSPS_MIDDLE, 40, 20);  // horizontal, drag zone in the middle
  const tQKSPINNER* r = Rec(s);
  ASSERT_FALSE(r->noMiddle);
  const int cx = (r->middle.left + r->middle.right) / 2;
  // Press and release without motion: the unchanged position with codes 5 and 4.
  MoveTo(s, cx, 10);
  Button(true);
  Button(false);
  EXPECT_EQ(g_spin.scrolls, (std::vector<SpinEvent>{{9, 0}, {5, 50}, {4, 50}, {8, 0}}));
  // The second click of a double-click restores the default with code 4 alone.
  SendMessageW(s, QKSPM_SETPOS, 0, 80);
  Clear();
  Button(true);
  Button(false);
  EXPECT_EQ(g_spin.scrolls, (std::vector<SpinEvent>{{4, 50}}));
  EXPECT_EQ(SendMessageW(s, QKSPM_GETPOS, 0, 0), 50);
  // A coarse drag follows the track (270 px for the range, the press value at the centre);
  // Escape restores the value at press with codes 5 and 4.
  QkUi_Advance(1000);
  Clear();
  Button(true);
  MoveTo(s, cx + 27, 10);
  EXPECT_EQ(SendMessageW(s, QKSPM_GETPOS, 0, 0), 60);
  MoveTo(s, cx - 27, 10);
  EXPECT_EQ(SendMessageW(s, QKSPM_GETPOS, 0, 0), 40);
  Key(VK_ESCAPE, true);
  EXPECT_EQ(g_spin.scrolls,
            (std::vector<SpinEvent>{{9, 0}, {5, 50}, {5, 60}, {5, 40}, {5, 50}, {4, 50}, {8, 0}}));
  EXPECT_EQ(GetCapture(), nullptr);
  Key(VK_ESCAPE, false);
  Button(false);
}

// A parent that destroys the spinner while it handles one of the spinner's scroll codes or
// commands: the spinner's input handling ends there and sends nothing more, and neither the
// capture nor the repeat timer is left behind.
TEST_F(Spinner, ParentMayDestroyTheSpinnerFromAReport) {
  enum Input { kButton, kDrag, kKey, kWheel };
  const struct {
    int scroll, command;
    Input input;
  } cases[] = {
      {-1, 1, kButton}, {-1, 3, kButton}, {9, -1, kButton}, {0, -1, kButton}, {8, -1, kButton}, {-1, 4, kButton},
      {5, -1, kDrag},   {4, -1, kDrag},   {9, -1, kKey},    {9, -1, kWheel},  {2, -1, kWheel},
  };
  for (const auto& c : cases) {
    const bool drag = c.input == kDrag;
    HWND s = drag ? Make(QKSPS_MIDDLE | QKSPS_NOTIFY, 40, 20) : Make(QKSPS_VERTICAL | QKSPS_MIDDLE | QKSPS_NOTIFY);
    ASSERT_NE(s, nullptr);
    const int cx = (Rec(s)->middle.left + Rec(s)->middle.right) / 2;
    POINT from = drag ? POINT{cx, 10} : POINT{10, 5}, to = drag ? POINT{cx + 27, 10} : from;
    ClientToScreen(s, &from);
    ClientToScreen(s, &to);
    if (c.input == kKey) SetFocus(s);
    QkUi_PumpIdle();
    g_spin = SpinParentLog();
    g_spin.destroyOnScroll = c.scroll;
    g_spin.destroyOnCommand = c.command;
    if (c.input == kKey) {
      Key(VK_UP, true);
      Key(VK_UP, false);
    } else if (c.input == kWheel) {
      SendMessageW(s, WM_MOUSEWHEEL, MAKEWPARAM(0, 360), 0);
    } else {
      QkUi_MouseMove(from.x, from.y);
      Button(true);
      QkUi_MouseMove(to.x, to.y);
      QkUi_Advance(600);
      Button(false);
    }
    EXPECT_FALSE(IsWindow(s)) << c.scroll << " " << c.command;
    EXPECT_EQ(g_spin.sentAfterDestroy, 0) << c.scroll << " " << c.command;
    EXPECT_EQ(GetCapture(), nullptr) << c.scroll << " " << c.command;
    if (IsWindow(s)) DestroyWindow(s);
  }
  g_spin = SpinParentLog();
}

TEST_F(Spinner, TaperAndFineDrag) {
  HWND s = Make(QKSPS_MIDDLE | QKSPS_TAPER, 40, 20);
  SendMessageW(s, QKSPM_SETDRAGLENGTH, 0, 200);
  SendMessageW(s, QKSPM_SETMIN, 0, -1000);
  SendMessageW(s, QKSPM_SETMAX, 0, 1000);
  SendMessageW(s, QKSPM_SETPOS, 0, 0);
  const tQKSPINNER* r = Rec(s);
  const int cx = (r->middle.left + r->middle.right) / 2;
  // With the taper, 25 pixels right of the press (the linear value 250 on a track of 200 pixels
  // for 2000) give 30; past either end of the track the range's ends.
  MoveTo(s, cx, 10);
  Button(true);
  MoveTo(s, cx + 25, 10);
  EXPECT_EQ(SendMessageW(s, QKSPM_GETPOS, 0, 0), 30);
  MoveTo(s, cx - 101, 10);
  EXPECT_EQ(SendMessageW(s, QKSPM_GETPOS, 0, 0), -1000);
  MoveTo(s, cx + 101, 10);
  EXPECT_EQ(SendMessageW(s, QKSPM_GETPOS, 0, 0), 1000);
  Button(false);

  // Fine drag with Ctrl: half a step per pixel, rounded away from zero, and the pointer follows the
  // value's pixel (the linear range 0..100 on 200 pixels: 2 per step).
  SendMessageW(s, QKSPM_SETSTYLE, QKSPS_MIDDLE, 0);
  QkUi_PumpIdle();
  SendMessageW(s, QKSPM_SETDRAGLENGTH, 0, 200);
  SendMessageW(s, QKSPM_SETMIN, 0, 0);
  SendMessageW(s, QKSPM_SETMAX, 0, 100);
  SendMessageW(s, QKSPM_SETPOS, 0, 50);
  QkUi_Advance(1000);
  Clear();
  MoveTo(s, cx, 10);
  Button(true);
  QkUi_Key(VK_CONTROL, TRUE);
  MoveTo(s, cx + 3, 10);
  EXPECT_EQ(SendMessageW(s, QKSPM_GETPOS, 0, 0), 52);
  POINT pt;
  GetCursorPos(&pt);
  ScreenToClient(s, &pt);
  EXPECT_EQ(pt.x, cx + 4);  // moved to the pixel of 52: two steps of 2 from the press point
  MoveTo(s, pt.x - 1, 10);
  EXPECT_EQ(SendMessageW(s, QKSPM_GETPOS, 0, 0), 51);
  QkUi_Key(VK_CONTROL, FALSE);
  Button(false);
  EXPECT_EQ(g_spin.scrolls.back(), (SpinEvent{8, 0}));
  EXPECT_EQ(g_spin.scrolls[g_spin.scrolls.size() - 2], (SpinEvent{4, 51}));
}

TEST_F(Spinner, WithoutDragZoneAHeldButtonBecomesADragAfterThreePixels) {
  HWND s = Make(QKSPS_VERTICAL, 20, 40);
  ASSERT_TRUE(Rec(s)->noMiddle);
  MoveTo(s, 10, 5);
  Button(true);
  MoveTo(s, 10, 8);  // 3 pixels: still the button
  EXPECT_EQ(SpinCodes(), (std::vector<int>{9, 0}));
  MoveTo(s, 10, 9);
  EXPECT_EQ(SpinCodes(), (std::vector<int>{9, 0, 8, 9, 5}));
  EXPECT_EQ(Rec(s)->pressedZone, 5);
  EXPECT_TRUE(Rec(s)->firstPressed && Rec(s)->secondPressed);
  EXPECT_EQ(GetCursor(), QkGetUICursor(12));
  Button(false);
  EXPECT_EQ(SpinCodes(), (std::vector<int>{9, 0, 8, 9, 5, 4, 8}));
  // A double-click there steps like a press.
  QkUi_Advance(100);
  Clear();
  MoveTo(s, 10, 35);
  Button(true);
  Button(false);
  Button(true);
  Button(false);
  EXPECT_EQ(SpinCodes(), (std::vector<int>{9, 1, 8, 9, 1, 8}));
}

TEST_F(Spinner, FocusCaretAndNotifications) {
  QkUi_SetClassicTheme(TRUE);
  HWND s = Make(QKSPS_VERTICAL | QKSPS_MIDDLE | QKSPS_NOTIFY);
  EXPECT_EQ(SendMessageW(s, WM_GETDLGCODE, 0, 0), DLGC_WANTCHARS | DLGC_WANTARROWS);
  SetFocus(s);
  QkUi_PumpIdle();
  EXPECT_EQ(SendMessageW(s, WM_GETDLGCODE, 0, 0), DLGC_WANTALLKEYS);
  POINT caret;
  GetCaretPos(&caret);
  EXPECT_EQ(caret.x, Rec(s)->middle.left + 2);
  EXPECT_EQ(caret.y, Rec(s)->middle.top + 2);
  SetFocus(parent_);
  QkUi_PumpIdle();
  EXPECT_EQ(g_spin.commands, (std::vector<int>{1}));  // a window reports the loss as NM_KILLFOCUS
  EXPECT_EQ(g_spin.notifies.back(), NM_KILLFOCUS);

  // Too small for the drag zone of the classic look: no zone and no focus, whatever the style.
  HWND small = Make(QKSPS_VERTICAL | QKSPS_MIDDLE, 20, 10, 300);
  EXPECT_TRUE(Rec(small)->noMiddle);
  EXPECT_TRUE(Rec(small)->noFocus);
  EXPECT_EQ(SendMessageW(small, WM_GETDLGCODE, 0, 0), DLGC_WANTALLKEYS);
  MoveTo(small, 10, 2);
  Button(true);
  EXPECT_EQ(GetFocus(), small);  // a press takes it anyway, and gives it back
  Button(false);
  EXPECT_EQ(GetFocus(), parent_);
}

TEST_F(Spinner, BuddyEditPassesItsStepKeys) {
  HWND edit = CreateWindowExW(0, u"EDIT", u"12", WS_CHILD | WS_VISIBLE, 20, 30, 60, 22, parent_, (HMENU)3, inst_,
                              nullptr);
  HWND s = Make(QKSPS_VERTICAL | QKSPS_MIDDLE | WS_TABSTOP);
  EXPECT_EQ((HWND)SendMessageW(s, QKSPM_SETBUDDY, (WPARAM)edit, 4), edit);
  EXPECT_EQ((HWND)SendMessageW(s, QKSPM_GETBUDDY, 0, 0), edit);
  EXPECT_EQ(GetPropW(edit, u"SpinMeRound"), Rec(s));
  const LONG style = GetWindowLongW(s, GWL_STYLE);
  EXPECT_TRUE(style & QKSPS_NOFOCUS);
  EXPECT_FALSE(style & WS_TABSTOP);
  RECT r;
  GetWindowRect(s, &r);
  MapWindowPoints(nullptr, parent_, reinterpret_cast<POINT*>(&r), 2);
  EXPECT_TRUE(SpinSameRect(r, {80, 30, 93, 52}));
  QkUi_PumpIdle();
  SetFocus(edit);
  QkUi_PumpIdle();
  EXPECT_EQ(SpinCodes(), (std::vector<int>{9}));  // the edit's focus opens a sequence
  SendMessageW(edit, EM_SETSEL, 1, 1);
  Clear();
  Key(VK_UP, true);
  Key(VK_UP, false);
  EXPECT_EQ(SpinCodes(), (std::vector<int>{9, 0, 8}));
  DWORD from = 0, to = 0;
  SendMessageW(edit, EM_GETSEL, (WPARAM)&from, (LPARAM)&to);
  EXPECT_EQ(from, 1u);  // the edit's caret stayed
  // Home goes to the edit unless Ctrl is down.
  Clear();
  Key(VK_HOME, true);
  Key(VK_HOME, false);
  SendMessageW(edit, EM_GETSEL, (WPARAM)&from, (LPARAM)&to);
  EXPECT_EQ(from, 0u);
  EXPECT_TRUE(g_spin.scrolls.empty());
  QkUi_Key(VK_CONTROL, TRUE);
  SendMessageW(edit, EM_SETSEL, 1, 1);
  Key(VK_HOME, true);
  Key(VK_HOME, false);
  QkUi_Key(VK_CONTROL, FALSE);
  QkUi_PumpIdle();
  EXPECT_EQ(SpinCodes(), (std::vector<int>{9, 6, 8}));
  SendMessageW(edit, EM_GETSEL, (WPARAM)&from, (LPARAM)&to);
  EXPECT_EQ(from, 1u);
  // New text is selected whole; the edit's limit came with the buddy.
  SetWindowTextW(edit, u"123456");
  SendMessageW(edit, EM_GETSEL, (WPARAM)&from, (LPARAM)&to);
  EXPECT_EQ(to, 6u);
  EXPECT_EQ(SendMessageW(edit, EM_GETLIMITTEXT, 0, 0), 4);
  // A spinner going first lets its edit go.
  DestroyWindow(edit);
  HWND other = CreateWindowExW(0, u"EDIT", u"", WS_CHILD | WS_VISIBLE, 20, 60, 60, 22, parent_, nullptr, inst_,
                               nullptr);
  const LONG_PTR proc = GetWindowLongPtrW(other, GWLP_WNDPROC);
  SendMessageW(s, QKSPM_SETBUDDY, (WPARAM)other, 0);
  EXPECT_NE(GetWindowLongPtrW(other, GWLP_WNDPROC), proc);
  DestroyWindow(s);
  EXPECT_EQ(GetWindowLongPtrW(other, GWLP_WNDPROC), proc);
  EXPECT_EQ(GetPropW(other, u"SpinMeRound"), nullptr);
}

// An embedding window that forwards what concerns its one spinner instance.
tQKSPINNER* g_embedded = nullptr;
LRESULT CALLBACK SpinHostProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (g_embedded && ((m >= WM_MOUSEFIRST && m <= WM_MOUSELAST) || m == WM_TIMER || m == WM_SETFOCUS ||
                     m == WM_KILLFOCUS || m == WM_KEYDOWN || m == WM_KEYUP))
    return SpinnerInst_Message(g_embedded, m, w, l);
  if (m == WM_SIZE) ++g_spin.sizes;
  return DefWindowProcW(h, m, w, l);
}

TEST_F(Spinner, WindowlessInstance) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = SpinHostProc;
  wc.hInstance = inst_;
  wc.lpszClassName = u"QkSpinHost";
  ASSERT_TRUE(RegisterClassW(&wc));
  HWND host = CreateWindowExW(0, u"QkSpinHost", u"", WS_CHILD | WS_VISIBLE, 0, 0, 300, 200, parent_, nullptr, inst_,
                              nullptr);
  // A spinner window publishes the visual styles first, so that both take the same look.
  HWND window = Make(QKSPS_MIDDLE, 40, 20, 400);
  QkUi_PumpIdle();
  g_spin.sizes = 0;
  std::vector<BYTE> memory(SpinnerInst_GetSize());
  auto* s = reinterpret_cast<tQKSPINNER*>(memory.data());
  const RECT at = {50, 60, 90, 80};
  ASSERT_TRUE(SpinnerInst_Init(s, QKSPS_MIDDLE, &at, host, 4, SpinInstanceProc, 77));
  g_embedded = s;
  EXPECT_TRUE(s->windowless);
  EXPECT_TRUE(SpinSameRect(s->rect, {0, 0, 40, 20}));
  SpinnerInst_Move(s, &at);
  QkUi_PumpIdle();
  EXPECT_EQ(g_spin.sizes, 0);  // the host gets no WM_SIZE of the instance's size
  SpinnerInst_Message(s, QKSPM_SETMAX, 0, 10);
  EXPECT_EQ(SpinnerInst_Message(s, QKSPM_SETPOS, 1, 7), 7);
  // A click on the right button: the codes reach the instance's procedure.
  POINT pt = {85, 70};
  ClientToScreen(host, &pt);
  QkUi_MouseMove(pt.x, pt.y);
  Button(true);
  Button(false);
  EXPECT_EQ(g_instanceCalls, (std::vector<SpinEvent>{{9, 0}, {1, 0}, {8, 0}}));
  EXPECT_EQ(SpinnerInst_DefScrollProc(s, 1, 0, 2, 0), 9);
  EXPECT_EQ(SpinnerInst_DefScrollProc(s, 1, 0, 2, 0), 10);
  EXPECT_EQ(SpinnerInst_Message(s, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0), 105);
  EXPECT_EQ(SpinnerInst_Message(s, WM_GETDLGCODE, 0, 0), 0);
  // The drawing at its rectangle equals a window's of the same size and style.
  HBITMAP shot = QkUi_Snapshot(window);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bits = CreateBitmap(90, 80, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bits);
  SpinnerInst_Draw(s, dc);
  std::vector<DWORD> a(800), b(800);
  QkUi_ReadPixels(shot, 0, 0, 40, 20, a.data());
  QkUi_ReadPixels(dc, 50, 60, 40, 20, b.data());
  EXPECT_EQ(a, b);
  SelectObject(dc, old);
  DeleteObject(bits);
  DeleteDC(dc);
  DeleteObject(shot);
  g_embedded = nullptr;
  SpinnerInst_Deinit(s);
  DestroyWindow(host);
  UnregisterClassW(u"QkSpinHost", inst_);
}

TEST_F(Spinner, CustomDrawRecordAndSkip) {
  HWND s = Make(QKSPS_VERTICAL | QKSPS_MIDDLE, 20, 40);
  g_spin.draws.clear();
  InvalidateRect(s, nullptr, TRUE);
  QkUi_PumpIdle();
  ASSERT_FALSE(g_spin.draws.empty());
  const QKSPINNERCUSTOMDRAW& cd = g_spin.draws.back();
  const RECT middle = Rec(s)->middle;
  EXPECT_EQ(cd.nmcd.hdr.hwndFrom, s);
  EXPECT_EQ(cd.nmcd.dwDrawStage, 3u);
  EXPECT_EQ(cd.flags, 0x1u);
  EXPECT_TRUE(SpinSameRect(cd.control, {0, 0, 20, 40}));
  EXPECT_TRUE(SpinSameRect(cd.first, {0, 0, 20, middle.top}));
  EXPECT_TRUE(SpinSameRect(cd.second, {0, middle.bottom, 20, 40}));
  EXPECT_TRUE(EqualRect(&cd.middle, &middle));
  g_spin.skip = true;
  InvalidateRect(s, nullptr, TRUE);
  for (DWORD p : SpinShot(s, 20, 40)) ASSERT_EQ(p, 0xFF0000u);
  // Pressing the drag zone shows in the flags.
  g_spin.skip = false;
  MoveTo(s, 10, 20);
  Button(true);
  EXPECT_EQ(g_spin.draws.back().flags, 0x11u);
  Button(false);
}

// A parent that destroys the spinner from its custom-draw notification: the paint ends there.
TEST_F(Spinner, ParentMayDestroyTheSpinnerFromItsCustomDraw) {
  HWND s = Make(QKSPS_VERTICAL | QKSPS_MIDDLE, 20, 40);
  SetFocus(s);
  QkUi_PumpIdle();
  g_spin.destroyOnCustomDraw = true;
  InvalidateRect(s, nullptr, TRUE);
  QkUi_PumpIdle();
  EXPECT_FALSE(IsWindow(s));
  EXPECT_EQ(g_spin.sentAfterDestroy, 0);
  g_spin = SpinParentLog();
}

TEST_F(Spinner, ClassicLookArrowsAndUiColours) {
  QkUi_SetClassicTheme(TRUE);
  HWND s = Make(QKSPS_VERTICAL | QKSPS_MIDDLE, 20, 40);
  ASSERT_TRUE(Rec(s)->border);
  const std::vector<DWORD> idle = SpinShot(s, 20, 40);
  // The up arrow in button text, centred in the top button.
  EXPECT_EQ(idle[6 * 20 + 9], SpinRgb(GetSysColor(COLOR_BTNTEXT)));
  // A pressed button's arrow moves one pixel right and down.
  MoveTo(s, 10, 5);
  Button(true);
  const std::vector<DWORD> pressed = SpinShot(s, 20, 40);
  Button(false);
  const RECT first = {2, 2, 18, Rec(s)->middle.top};
  int moved = 0, same = 0;
  for (int y = first.top + 2; y < first.bottom - 3; ++y)
    for (int x = first.left + 2; x < first.right - 3; ++x)
      if (idle[y * 20 + x] == SpinRgb(GetSysColor(COLOR_BTNTEXT)))
        ++(pressed[(y + 1) * 20 + x + 1] == idle[y * 20 + x] ? same : moved);
  EXPECT_GT(same, 5);
  EXPECT_EQ(moved, 0);
  // The UI colour service: the classic look even when styles are on, in the overridden colours.
  QkUi_SetClassicTheme(FALSE);
  ASSERT_TRUE(QkSetUIColor(COLOR_BTNTEXT, RGB(200, 0, 100)));
  HWND ui = Make(QKSPS_VERTICAL | QKSPS_MIDDLE | QKSPS_UICOLORS, 20, 40, 300);
  HWND themed = Make(QKSPS_VERTICAL | QKSPS_MIDDLE, 20, 40, 350);
  EXPECT_TRUE(Rec(ui)->border);
  EXPECT_FALSE(Rec(themed)->border);
  EXPECT_EQ(SpinShot(ui, 20, 40)[6 * 20 + 9], SpinRgb(RGB(200, 0, 100)));
  EXPECT_NE(SpinShot(themed, 20, 40), SpinShot(ui, 20, 40));
  QkUIColors_Init(TRUE);
}

TEST_F(Spinner, GlyphButtons) {
  QkUi_SetClassicTheme(TRUE);
  HWND mag = Make(QKSPS_VERTICAL | QKSPS_MAGNIFIER, 20, 40);
  HWND pm = Make(QKSPS_VERTICAL | QKSPS_PLUSMINUS, 20, 40, 200);
  const std::vector<DWORD> magOn = SpinShot(mag, 20, 40), pmOn = SpinShot(pm, 20, 40);
  EnableWindow(mag, FALSE);
  EnableWindow(pm, FALSE);
  EXPECT_NE(SpinShot(mag, 20, 40), magOn);  // the disabled cells
  EXPECT_EQ(SpinShot(pm, 20, 40), pmOn);    // the same glyphs
  // The plus in the top button: a vertical bar and a horizontal bar of button text crossing in the
  // middle of the button's content.
  const DWORD text = SpinRgb(GetSysColor(COLOR_BTNTEXT)), face = SpinRgb(GetSysColor(COLOR_BTNFACE));
  // The framed button (0, 0, 20, 20) leaves the content (1, 1, 18, 18): the 12 x 12 cell goes to
  // (4, 4), the 11 x 10 magnifier cell to (4, 5).
  const int x0 = 4, y0 = 4;
  EXPECT_EQ(pmOn[(y0 + 5) * 20 + x0 + 2], text);
  EXPECT_EQ(pmOn[(y0 + 3) * 20 + x0 + 4], text);
  EXPECT_EQ(pmOn[(y0 + 3) * 20 + x0 + 2], face);
  // The small magnifier's ring (enabled cell, row 1 columns 3 to 5).
  const int mx = 4, my = 5;
  for (int c = 3; c <= 5; ++c) EXPECT_EQ(magOn[(my + 1) * 20 + mx + c], text) << c;
  EXPECT_EQ(magOn[(my + 1) * 20 + mx + 2], face);
  // A system colour change rebuilds the pictures in the new colours.
  const COLORREF old = GetSysColor(COLOR_BTNTEXT);
  const INT element = COLOR_BTNTEXT;
  const COLORREF pink = RGB(250, 20, 150);
  SetSysColors(1, &element, &pink);
  QkControls_UserPrefChanges(nullptr, WM_SYSCOLORCHANGE);
  EXPECT_EQ(SpinShot(pm, 20, 40)[(y0 + 5) * 20 + x0 + 2], SpinRgb(pink));
  SetSysColors(1, &element, &old);
}

}  // namespace
