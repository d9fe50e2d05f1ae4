// The pan control: levels against a python3 model, zone masks, layout, keys, wheel, thumb drags
// with their constraints, speaker clicks, the position texts, drawing and the windowless instance.
#include "ui/controls/qkpan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ui/uitest.h"
#include "ui/controls/qkcontrols.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

struct PanNote {
  UINT reason, flag;
  std::vector<int> levels;
};

struct PanParentLog {
  std::vector<PanNote> changes;
  std::vector<UINT> locks;
  std::vector<QKPANKEY> keys;
  std::vector<QKPANCUSTOMDRAW> draws;
  std::vector<WPARAM> nextCtl;
  int killFocus = 0;
  std::vector<UINT> passedOn;  // game-controller messages the control did not take
  // The parent destroys the control on a change of this reason, and counts what the destroyed
  // control sends afterwards.
  int destroyOnReason = -1;
  bool destroyOnCustomDraw = false;
  HWND destroyed = nullptr;
  int sentAfterDestroy = 0;
} g_pan;

std::vector<UINT> PanReasons() {
  std::vector<UINT> r;
  for (const PanNote& n : g_pan.changes) r.push_back(n.reason);
  return r;
}

LRESULT CALLBACK PanParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NEXTDLGCTL) g_pan.nextCtl.push_back(w);
  if (m != WM_NOTIFY) return DefWindowProcW(h, m, w, l);
  const NMHDR* hdr = reinterpret_cast<const NMHDR*>(l);
  if (g_pan.destroyed && hdr->hwndFrom == g_pan.destroyed) ++g_pan.sentAfterDestroy;
  switch ((int)hdr->code) {
    case QKPN_CHANGE: {
      const auto* n = reinterpret_cast<const QKPANNOTIFY*>(l);
      EXPECT_EQ(n->mask, (1u << n->channels) - 1);
      g_pan.changes.push_back({n->reason, n->flag, std::vector<int>(n->levels, n->levels + n->channels)});
      if ((int)n->reason == g_pan.destroyOnReason) {
        g_pan.destroyOnReason = -1;
        DestroyWindow(hdr->hwndFrom);
        g_pan.destroyed = hdr->hwndFrom;
      }
      break;
    }
    case QKPN_AXISLOCK: g_pan.locks.push_back(reinterpret_cast<const QKPANAXISLOCK*>(l)->axisLock); break;
    case QKPN_KEYDOWN: g_pan.keys.push_back(*reinterpret_cast<const QKPANKEY*>(l)); break;
    case QKPN_CUSTOMDRAW:
      g_pan.draws.push_back(*reinterpret_cast<const QKPANCUSTOMDRAW*>(l));
      if (g_pan.destroyOnCustomDraw) {
        g_pan.destroyOnCustomDraw = false;
        DestroyWindow(hdr->hwndFrom);
        g_pan.destroyed = hdr->hwndFrom;
      }
      break;
    case (int)NM_KILLFOCUS: ++g_pan.killFocus; break;
    case QKPN_JOYSTICK: g_pan.passedOn.push_back(*reinterpret_cast<const UINT*>(l + sizeof(NMHDR))); break;
    default: break;
  }
  return 0;
}

bool PanSameRect(const RECT& a, const RECT& b) { return EqualRect(&a, &b) != FALSE; }
DWORD PanRgb(COLORREF c) { return (DWORD)GetRValue(c) << 16 | (DWORD)GetGValue(c) << 8 | GetBValue(c); }

class Pan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
    inst_ = GetModuleHandleW(nullptr);
    ASSERT_TRUE(QkControls_Initialize(inst_, 1, nullptr));
    WNDCLASSW wc = {};
    wc.lpfnWndProc = PanParentProc;
    wc.hInstance = inst_;
    wc.lpszClassName = u"QkPanParent";
    ASSERT_TRUE(RegisterClassW(&wc));
    parent_ = CreateWindowExW(0, u"QkPanParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, 600, 400, nullptr, nullptr, inst_,
                              nullptr);
    ASSERT_NE(parent_, nullptr);
    g_pan = PanParentLog();
  }
  void TearDown() override {
    DestroyWindow(parent_);
    UnregisterClassW(u"QkPanParent", inst_);
    EXPECT_TRUE(QkControls_Terminate(inst_, nullptr));
    QkUi_ResetState();
    QkPlat_SetClockMode("real");
  }
  HWND Make(DWORD style, int w = 100, int h = 100, int x = 100, int y = 100) {
    HWND p = CreateWindowExW(0, u"QkKrn_Pan_Class", u"", WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent_,
                             (HMENU)(INT_PTR)6, inst_, nullptr);
    QkUi_PumpIdle();
    return p;
  }
  static tQKPAN* Rec(HWND p) { return reinterpret_cast<tQKPAN*>(GetWindowLongPtrW(p, 0)); }
  static std::vector<int> Levels(HWND p) {
    std::vector<int> v(Rec(p)->channels);
    SendMessageW(p, QKPM_GETLEVELS, 0, (LPARAM)v.data());
    return v;
  }
  static void SetPos(HWND p, double x, double y, int zone = 0, DWORD on = 0xFF) {
    tQKPANPOS pos = {x, y, zone, on};
    SendMessageW(p, QKPM_SETPOS, 0, (LPARAM)&pos);
  }
  static POINT ThumbCentre(HWND p) {
    const RECT& t = Rec(p)->thumb;
    return POINT{(t.left + t.right) / 2, (t.top + t.bottom) / 2};
  }
  static void MoveTo(HWND p, int x, int y) {
    POINT pt = {x, y};
    ClientToScreen(p, &pt);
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
  static void Tap(UINT vk) {
    Key(vk, true);
    Key(vk, false);
  }
  HINSTANCE inst_ = nullptr;
  HWND parent_ = nullptr;
};

TEST_F(Pan, LevelsAgreeWithThePythonModel) {
  HWND p = Make(0);
  // A new control: corners 50, edges 55; the front and the front left as the examples give them.
  EXPECT_EQ(Levels(p), (std::vector<int>{50, 55, 50, 55, 50, 55, 50, 55}));
  SetPos(p, 0, 1);
  EXPECT_EQ(Levels(p), (std::vector<int>{64, 100, 64, 36, 20, 10, 20, 36}));
  SetPos(p, -1, 1);
  EXPECT_EQ(Levels(p), (std::vector<int>{100, 55, 29, 0, 0, 0, 29, 55}));
  EXPECT_EQ(SendMessageW(p, QKPM_GETLEVELS, MAKEWPARAM(0, 2), 0), 55);
  EXPECT_EQ(SendMessageW(p, QKPM_GETLEVELS, MAKEWPARAM(0, 9), 0), 0);  // no ninth channel

  const auto script = std::filesystem::path(__FILE__).parent_path() / "pan_reference.py";
  FILE* f = popen(("/usr/bin/python3 -I -S '" + script.string() + "'").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[512];
  int cases = 0;
  while (std::fgets(line, sizeof line, f)) {
    char* rest = nullptr;
    const double x = std::strtod(line, &rest), y = std::strtod(rest, &rest);
    const unsigned long visible = std::strtoul(rest, &rest, 10), off = std::strtoul(rest, &rest, 10);
    int range[4];
    for (int& r : range) r = (int)std::strtol(rest, &rest, 10);
    rest = std::strchr(rest, ':') + 1;
    std::vector<int> expected;
    for (char* end = nullptr;; rest = end) {
      const long v = std::strtol(rest, &end, 10);
      if (end == rest) break;
      expected.push_back((int)v);
    }
    tQKPAN* r = Rec(p);
    r->edgeRange[0] = range[0], r->edgeRange[1] = range[1], r->cornerRange[0] = range[2], r->cornerRange[1] = range[3];
    tQKPANSTATE state = {x, y, 0, (DWORD)off, (DWORD)visible, 0, 0};
    SendMessageW(p, QKPM_SETSTATE, 0, (LPARAM)&state);
    ASSERT_EQ(Levels(p), expected) << line;
    ++cases;
  }
  EXPECT_EQ(pclose(f), 0);
  EXPECT_EQ(cases, 136) << "python3 runs pan_reference.py";
}

TEST_F(Pan, ZonesPinSpeakersAndThePositionRoundTrips) {
  // In a zone with no masks only the pinned edge's or corner's speakers sound; the alternative
  // layout swaps the field's edges (zones 1-4) with the inner rectangle's (5-8).
  const DWORD pinned[13] = {0xFF, 0xC1, 0x1C, 0x07, 0x70, 0x41, 0x14, 0x05, 0x50, 0x01, 0x04, 0x40, 0x10};
  HWND plain = Make(QKPS_ZONESOFF), alt = Make(QKPS_ZONESOFF | QKPS_ALTLAYOUT, 100, 100, 250);
  for (int zone = 0; zone <= 12; ++zone) {
    const int swapped = zone >= 1 && zone <= 4 ? zone + 4 : zone >= 5 && zone <= 8 ? zone - 4 : zone;
    for (HWND p : {plain, alt}) {
      tQKPAN* r = Rec(p);
      r->zone = zone;
      // In a zone the off mask does not reach the pinned speakers: all off, the pinned ones still
      // sound (zone 0 pins nothing).
      for (DWORD off : {0x00u, 0xFFu}) {
        r->offMask = off;
        r->overrideMask = 0;
        tQKPANPOS pos = {};
        SendMessageW(p, QKPM_GETPOS, 0, (LPARAM)&pos);
        const DWORD expected = zone == 0 ? ~off & 0xFFu : pinned[p == plain ? zone : swapped];
        EXPECT_EQ(pos.onMask, expected) << "zone " << zone << " off " << off;
      }
      r->offMask = 0;
      // Whatever the host asks to sound in that zone comes back.
      for (DWORD on : {0xFFu, 0x00u, 0x81u, 0x3Cu, 0xC3u}) {
        SetPos(p, 0.25, -0.5, zone, on);
        tQKPANPOS back = {};
        SendMessageW(p, QKPM_GETPOS, 0, (LPARAM)&back);
        EXPECT_EQ(back.onMask, on) << "zone " << zone << " on " << on;
        EXPECT_EQ(back.zone, zone);
      }
    }
  }
  // Without the zone style the masks are plain; zone -1 (or any other) is 0.
  HWND p = Make(0, 100, 100, 400);
  SetPos(p, 0, 0, 3, 0x0F);
  EXPECT_EQ(SendMessageW(p, QKPM_GETOFFMASK, 0, 0), 0xF0);
  EXPECT_EQ(Levels(p)[5], 0);
  SetPos(p, 0, 0, -1, 0xFF);
  tQKPANPOS pos = {};
  SendMessageW(p, QKPM_GETPOS, 0, (LPARAM)&pos);
  EXPECT_EQ(pos.zone, 0);
  SetPos(p, 0, 0, 99, 0xFF);
  SendMessageW(p, QKPM_GETPOS, 0, (LPARAM)&pos);
  EXPECT_EQ(pos.zone, 0);
  // A hidden speaker has no level and the later ones move down.
  SendMessageW(p, QKPM_SETVISIBLEMASK, 0, 0xFE);
  EXPECT_EQ(Levels(p), (std::vector<int>{55, 50, 55, 50, 55, 50, 55}));
  tQKPANSTATE state = {};
  SendMessageW(p, QKPM_GETSTATE, 0, (LPARAM)&state);
  EXPECT_EQ(state.visibleMask, 0xFEu);
}

TEST_F(Pan, LayoutOfTheSquareAndTheCircle) {
  HWND p = Make(0);
  const tQKPAN* r = Rec(p);
  EXPECT_TRUE(PanSameRect(r->field, {2, 2, 98, 98}));
  EXPECT_EQ(r->thumbSize.cx, 9);
  EXPECT_EQ(r->thumbSize.cy, 9);
  const SIZE sizes[8] = {{25, 25}, {24, 12}, {25, 25}, {12, 24}, {25, 25}, {24, 12}, {25, 25}, {12, 24}};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(r->speakers[i].width, sizes[i].cx) << i;
    EXPECT_EQ(r->speakers[i].height, sizes[i].cy) << i;
  }
  EXPECT_TRUE(PanSameRect(r->positionField, {20, 15, 79, 79}));
  EXPECT_TRUE(PanSameRect(r->thumb, {46, 43, 55, 52}));
  EXPECT_TRUE(PanSameRect(r->speakers[0].button, {2, 2, 27, 27}));
  EXPECT_TRUE(PanSameRect(r->speakers[1].button, {38, 6, 62, 18}));
  EXPECT_TRUE(PanSameRect(r->speakers[3].button, {73, 38, 85, 62}));
  // Without the top side's speakers the top has no margin.
  SendMessageW(p, QKPM_SETVISIBLEMASK, 0, 0xF8);
  EXPECT_EQ(r->margin.top, r->field.top);
  EXPECT_EQ(r->inner.top, r->field.top);
  // The thick frame needs 8 x 8.
  HWND thick = Make(QKPS_THICKFRAME, 50, 50, 250), tiny = Make(QKPS_THICKFRAME, 7, 7, 350);
  EXPECT_TRUE(Rec(thick)->flags & QKPF_THICK);
  EXPECT_TRUE(PanSameRect(Rec(thick)->field, {3, 3, 47, 47}));
  EXPECT_FALSE(Rec(tiny)->flags & QKPF_THICK);
  // The circle: every speaker's button is centred on the circle through the field's edge middles.
  HWND circle = Make(QKPS_CIRCLE, 100, 100, 400);
  const tQKPAN* c = Rec(circle);
  for (int i = 0; i < 8; ++i) {
    const RECT& b = c->speakers[i].button;
    const double dx = (b.left + b.right) / 2.0 - 50, dy = (b.top + b.bottom) / 2.0 - 50;
    EXPECT_NEAR(std::sqrt(dx * dx + dy * dy), 48, 2) << i;  // offsets truncated, halves of odd sizes
  }
  EXPECT_TRUE(PanSameRect(c->positionField, {20, 15, 79, 79}));
}

TEST_F(Pan, KeysStepAndSwitch) {
  HWND p = Make(QKPS_TABSPEAKERS);
  SetFocus(p);
  QkUi_PumpIdle();
  const tQKPAN* r = Rec(p);
  Tap(VK_UP);
  EXPECT_NEAR(r->y, 0.1, 1e-12);
  QkUi_Key(VK_CONTROL, TRUE);
  Tap(VK_UP);
  Tap(VK_LEFT);
  QkUi_Key(VK_CONTROL, FALSE);
  EXPECT_NEAR(r->y, 0.11, 1e-12);
  EXPECT_NEAR(r->x, -0.01, 1e-12);
  Tap(VK_RIGHT);
  Tap(VK_NEXT);
  EXPECT_EQ(PanReasons(), (std::vector<UINT>{14, 8, 11, 8, 10, 8, 17, 8, 15, 8}));
  // Pinned to the left edge: Left does not move X but frees the thumb.
  SetPos(p, -0.5, 0.2, 1);
  Tap(VK_LEFT);
  EXPECT_NEAR(r->x, -0.5, 1e-12);
  EXPECT_EQ(r->zone, 0);
  // The numeric keypad: corners, and with Ctrl onto the unit circle.
  QkUi_Key(VK_CONTROL, TRUE);
  Tap(VK_NUMPAD9);
  QkUi_Key(VK_CONTROL, FALSE);
  EXPECT_NEAR(r->x, std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(r->y, std::sqrt(0.5), 1e-12);
  Tap(VK_NUMPAD1);
  EXPECT_EQ(r->x, -1.0);
  EXPECT_EQ(g_pan.changes.back().reason, 5u);
  // Tab walks the visible speakers, wrapping with WM_NEXTDLGCTL; Space switches the focused one.
  SendMessageW(p, QKPM_SETVISIBLEMASK, 0, 0x0A);  // speakers 1 and 3; the focus goes to speaker 0
  Tap(VK_TAB);
  EXPECT_EQ(r->focusedSpeaker, 1);
  Tap(VK_TAB);
  EXPECT_EQ(r->focusedSpeaker, 3);
  Tap(VK_SPACE);
  EXPECT_EQ(SendMessageW(p, QKPM_GETOFFMASK, 0, 0), 0x08);
  Tap(VK_TAB);
  EXPECT_EQ(r->focusedSpeaker, 1);
  EXPECT_EQ(g_pan.nextCtl, (std::vector<WPARAM>{0}));
  QkUi_Key(VK_SHIFT, TRUE);
  Tap(VK_TAB);
  QkUi_Key(VK_SHIFT, FALSE);
  EXPECT_EQ(r->focusedSpeaker, 3);
  EXPECT_EQ(g_pan.nextCtl, (std::vector<WPARAM>{0, 1}));
  // Keys it does not use go to the owner; X and Y toggle the axis lock on release.
  Tap('A');
  ASSERT_FALSE(g_pan.keys.empty());
  EXPECT_EQ(g_pan.keys.back().key, (UINT)'A');
  EXPECT_EQ(g_pan.keys.back().repeat, 1u);
  Tap('X');
  EXPECT_EQ(SendMessageW(p, QKPM_GETAXISLOCK, 0, 0), 1);
  Tap('Y');
  Tap('Y');
  EXPECT_EQ(g_pan.locks, (std::vector<UINT>{1, 2, 0}));
  EXPECT_EQ(SendMessageW(p, WM_GETDLGCODE, 0, 0), DLGC_WANTARROWS | DLGC_WANTCHARS | DLGC_WANTTAB);
  // Disabled, nothing moves.
  EnableWindow(p, FALSE);
  const double y = r->y;
  SendMessageW(p, WM_KEYDOWN, VK_UP, 0);
  EXPECT_EQ(r->y, y);
}

TEST_F(Pan, WheelSteps) {
  HWND p = Make(0);
  const tQKPAN* r = Rec(p);
  const struct {
    UINT modifier;
    int delta;
    double dx, dy;
  } cases[] = {{0, 120, 0, 0.1},           {VK_CONTROL, 120, 0, 0.01}, {VK_SHIFT, 120, -0.1, 0},
               {VK_SHIFT, -240, 0.2, 0},   {0, -60, 0, -0.05}};
  for (const auto& c : cases) {
    SetPos(p, 0, 0);
    if (c.modifier) Key(c.modifier, true);
    EXPECT_EQ(SendMessageW(p, WM_MOUSEWHEEL, MAKEWPARAM(0, (WORD)(short)c.delta), 0), 0);
    if (c.modifier) Key(c.modifier, false);
    EXPECT_NEAR(r->x, c.dx, 1e-12) << c.modifier << " " << c.delta;
    EXPECT_NEAR(r->y, c.dy, 1e-12) << c.modifier << " " << c.delta;
    EXPECT_EQ(g_pan.changes.back().reason, 5u);
  }
  // Alt turns the position about the centre.
  SetPos(p, 0.5, 0);
  Key(VK_MENU, true);
  SendMessageW(p, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0);
  Key(VK_MENU, false);
  EXPECT_NEAR(r->x, 0.5 * std::cos(0.125), 1e-12);
  EXPECT_NEAR(r->y, 0.5 * std::sin(0.125), 1e-12);
}

TEST_F(Pan, ThumbDragsAndTheirConstraints) {
  HWND p = Make(0);
  const tQKPAN* r = Rec(p);
  POINT c = ThumbCentre(p);
  MoveTo(p, c.x, c.y);
  Button(true);
  EXPECT_EQ(PanReasons(), (std::vector<UINT>{9}));
  MoveTo(p, 79, 15);  // the front right corner of the position field
  EXPECT_EQ(r->x, 1.0);
  EXPECT_EQ(r->y, 1.0);
  // A tracking tooltip shows the position while dragging.
  ASSERT_NE(r->tooltip, nullptr);
  WCHAR tip[80] = {};
  TOOLINFOW tool = r->tool;
  tool.lpszText = tip;
  EXPECT_TRUE(SendMessageW(r->tooltip, TTM_GETTOOLINFOW, 0, (LPARAM)&tool));
  EXPECT_EQ(std::u16string(tip), u"Right: 100 %, Front: 100 %");
  EXPECT_EQ(g_pan.changes.back().reason, 5u);
  EXPECT_EQ(g_pan.changes.back().levels[2], 100);
  // Escape returns to the position at press: reasons 4 and 8.
  Key(VK_ESCAPE, true);
  Key(VK_ESCAPE, false);
  EXPECT_EQ(r->x, 0.0);
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(r->tooltip, nullptr);
  EXPECT_EQ(PanReasons(), (std::vector<UINT>{9, 5, 4, 8}));
  Button(false);

  // Holding X locks the motion to X while it is held.
  QkUi_Advance(1000);  // no double-click
  MoveTo(p, c.x, c.y);
  Button(true);
  Key('X', true);
  MoveTo(p, c.x + 10, c.y - 10);
  EXPECT_GT(r->x, 0.3);
  EXPECT_EQ(r->y, 0.0);
  Key('X', false);
  MoveTo(p, c.x + 10, c.y - 20);
  EXPECT_GT(r->y, 0.5);
  EXPECT_EQ(g_pan.locks, (std::vector<UINT>{1, 0}));
  Button(false);

  // Fine drag with Ctrl: one or two pixels make 0.01, and the pointer stays on the thumb.
  QkUi_Advance(1000);
  SetPos(p, 0, 0);
  c = ThumbCentre(p);
  MoveTo(p, c.x, c.y);
  Button(true);
  Key(VK_CONTROL, true);
  MoveTo(p, c.x + 3, c.y);
  EXPECT_NEAR(r->x, 0.02, 1e-12);
  POINT pt;
  GetCursorPos(&pt);
  ScreenToClient(p, &pt);
  EXPECT_EQ(pt.x, c.x);  // the point of 0.02 is still the centre pixel
  MoveTo(p, c.x + 1, c.y);
  EXPECT_NEAR(r->x, 0.03, 1e-12);
  Key(VK_CONTROL, false);
  Button(false);

  // Shift keeps the motion on the line through the centre and the position at press.
  SetPos(p, 0.5, 0.5);
  c = ThumbCentre(p);
  MoveTo(p, c.x, c.y);
  Button(true);
  Key(VK_SHIFT, true);
  MoveTo(p, c.x + 8, c.y);
  EXPECT_NEAR(r->x, r->y, 1e-12);
  EXPECT_GT(r->x, 0.5);
  Key(VK_SHIFT, false);
  Button(false);
}

// A parent that destroys the control while it handles one of its changes: the control's input
// handling ends there and sends nothing more, and neither the capture nor the pointer's confinement
// to the field is left behind.
TEST_F(Pan, ParentMayDestroyTheControlFromAChange) {
  const struct {
    UINT reason;
    bool doubleClick;  // a double click beside the thumb instead of a drag
  } cases[] = {{QKPR_BEGIN, false}, {QKPR_THUMBTRACK, false}, {QKPR_THUMBPOSITION, false}, {QKPR_END, false},
               {QKPR_THUMBPOSITION, true}};
  RECT unclipped;
  ASSERT_TRUE(GetClipCursor(&unclipped));
  for (const auto& c : cases) {
    HWND p = Make(0);
    ASSERT_NE(p, nullptr);
    const POINT centre = ThumbCentre(p);
    POINT from = c.doubleClick ? POINT{centre.x + 20, centre.y + 20} : centre, to = {79, 15};
    ClientToScreen(p, &from);
    ClientToScreen(p, &to);
    g_pan = PanParentLog();
    QkUi_Advance(1000);  // no double click from the case before
    if (c.doubleClick) {
      QkUi_MouseMove(from.x, from.y);
      Button(true);
      Button(false);
    }
    g_pan.destroyOnReason = (int)c.reason;
    QkUi_MouseMove(from.x, from.y);
    Button(true);
    if (!c.doubleClick) QkUi_MouseMove(to.x, to.y);
    QkUi_PumpIdle();
    Button(false);
    EXPECT_FALSE(IsWindow(p)) << c.reason;
    EXPECT_EQ(g_pan.sentAfterDestroy, 0) << c.reason;
    EXPECT_EQ(GetCapture(), nullptr) << c.reason;
    RECT clip = {};
    EXPECT_TRUE(GetClipCursor(&clip));
    EXPECT_TRUE(PanSameRect(clip, unclipped)) << c.reason;
    if (IsWindow(p)) DestroyWindow(p);
    ClipCursor(nullptr);
  }
  g_pan = PanParentLog();
}

// A parent that destroys the control from its custom-draw notification: the paint ends there.
TEST_F(Pan, ParentMayDestroyTheControlFromItsCustomDraw) {
  HWND p = Make(QKPS_CUSTOMDRAW);
  SetFocus(p);
  QkUi_PumpIdle();
  g_pan.destroyOnCustomDraw = true;
  InvalidateRect(p, nullptr, TRUE);
  QkUi_PumpIdle();
  EXPECT_FALSE(IsWindow(p));
  EXPECT_EQ(g_pan.sentAfterDestroy, 0);
  g_pan = PanParentLog();
}

TEST_F(Pan, CircleStyleRunsAlongTheCircleAndSnaps) {
  HWND p = Make(QKPS_CIRCLE);
  const tQKPAN* r = Rec(p);
  POINT c = ThumbCentre(p);
  MoveTo(p, c.x, c.y);
  Button(true);
  MoveTo(p, 51, 15);  // just right of the front: snaps to the front speaker
  EXPECT_NEAR(r->x, 0, 1e-9);
  EXPECT_NEAR(r->y, 1, 1e-9);
  MoveTo(p, 79, 45);  // just in front of the right side: on the circle, no snap
  EXPECT_NEAR(std::sqrt(r->x * r->x + r->y * r->y), 1, 1e-12);
  EXPECT_GT(r->y, 0.05);
  MoveTo(p, 60, 60);  // inside the circle: free
  EXPECT_LT(std::sqrt(r->x * r->x + r->y * r->y), 1);
  Button(false);
}

TEST_F(Pan, SpeakerClicksDoubleClicksAndFocus) {
  HWND p = Make(0);
  SetFocus(p);
  QkUi_PumpIdle();
  const RECT& front = Rec(p)->speakers[1].button;
  const RECT& right = Rec(p)->speakers[3].button;
  // A click switches the speaker off; the release reports 8 with flag 1.
  MoveTo(p, front.left + 2, front.top + 2);
  Button(true);
  Button(false);
  EXPECT_EQ(SendMessageW(p, QKPM_GETOFFMASK, 0, 0), 0x02);
  ASSERT_FALSE(g_pan.changes.empty());
  EXPECT_EQ(g_pan.changes.back().reason, 8u);
  EXPECT_EQ(g_pan.changes.back().flag, 1u);
  EXPECT_EQ(g_pan.changes.back().levels[1], 0);
  // Ctrl solos; a release away from the speaker switches nothing but still ends with 8, flag 0.
  QkUi_Advance(1000);
  Key(VK_CONTROL, true);
  MoveTo(p, right.left + 2, right.top + 2);
  Button(true);
  Button(false);
  Key(VK_CONTROL, false);
  EXPECT_EQ(SendMessageW(p, QKPM_GETOFFMASK, 0, 0) & 0xFF, 0xF7);
  QkUi_Advance(1000);
  MoveTo(p, right.left + 2, right.top + 2);
  Button(true);
  MoveTo(p, 40, 60);
  Button(false);
  EXPECT_EQ(SendMessageW(p, QKPM_GETOFFMASK, 0, 0) & 0xFF, 0xF7);
  EXPECT_EQ(g_pan.changes.back().flag, 0u);
  // A double-click on the empty field moves the thumb there; on the thumb it resets the position.
  QkUi_Advance(1000);
  g_pan.changes.clear();
  MoveTo(p, 34, 60);
  Button(true);
  Button(false);
  Button(true);
  EXPECT_LT(Rec(p)->x, -0.4);
  EXPECT_EQ(GetCapture(), p);  // the thumb under the pointer is grabbed
  Button(false);
  EXPECT_EQ(PanReasons(), (std::vector<UINT>{4, 9, 4, 8}));
  QkUi_Advance(1000);
  Button(true);
  Button(false);
  Button(true);
  Button(false);
  EXPECT_EQ(Rec(p)->x, 0.0);
  EXPECT_EQ(Rec(p)->y, 0.0);
  // Losing the focus: NM_KILLFOCUS.
  SetFocus(parent_);
  QkUi_PumpIdle();
  EXPECT_EQ(g_pan.killFocus, 1);
}

TEST_F(Pan, PositionTexts) {
  HWND p = Make(0);
  const struct {
    double x, y;
    const char16_t* text;
  } cases[] = {{-0.004, 0.5, u"Center, Front: 50 %"},   {-0.25, 0.5, u"Left: 25 %, Front: 50 %"},
               {-0.25, -0.5, u"Left: 25 %, Rear: 50 %"}, {-1, 0, u"Left: 100 %, Center"},
               {0, -0.335, u"Center, Rear: 33 %"},       {0, 0, u"Center, Center"},
               {0.999, 0.01, u"Right: 99 %, Front: 1 %"}, {0.5, -1, u"Right: 50 %, Rear: 100 %"},
               {0.5, 0.009, u"Right: 50 %, Center"}};
  for (const auto& c : cases) {
    SetPos(p, c.x, c.y);
    WCHAR text[64];
    SendMessageW(p, QKPM_GETTEXT, 64, (LPARAM)text);
    EXPECT_EQ(std::u16string(text), std::u16string(c.text));
  }
  WCHAR small[8];
  SendMessageW(p, QKPM_GETTEXT, 8, (LPARAM)small);
  EXPECT_EQ(std::u16string(small), u"Right: ");
}

TEST_F(Pan, DrawingWindowAndInstance) {
  HWND p = Make(QKPS_CUSTOMDRAW);
  SendMessageW(p, QKPM_SETOFFMASK, 0, 0x02);
  HBITMAP shot = QkUi_Snapshot(p);
  std::vector<DWORD> px(100 * 100);
  QkUi_ReadPixels(shot, 0, 0, 100, 100, px.data());
  DeleteObject(shot);
  const tQKPAN* r = Rec(p);
  const POINT c = ThumbCentre(p);
  EXPECT_EQ(px[c.y * 100 + c.x], PanRgb(GetSysColor(COLOR_HIGHLIGHT)));
  auto centre = [&](int i) {
    const RECT& b = r->speakers[i].button;
    return px[((b.top + b.bottom) / 2) * 100 + (b.left + b.right) / 2];
  };
  EXPECT_EQ(centre(3), PanRgb(GetSysColor(COLOR_BTNSHADOW)));  // on
  EXPECT_EQ(centre(1), PanRgb(GetSysColor(COLOR_BTNFACE)));    // off
  // The thin frame's background: the face an eighth of the way to the shadow.
  const COLORREF face = GetSysColor(COLOR_BTNFACE), shadow = GetSysColor(COLOR_BTNSHADOW);
  const DWORD back = px[30 * 100 + 30];
  EXPECT_NEAR((int)(back >> 16), GetRValue(face) + (GetRValue(shadow) - GetRValue(face)) / 8.0, 1);
  ASSERT_FALSE(g_pan.draws.empty());
  EXPECT_TRUE(PanSameRect(g_pan.draws.back().field, r->field));
  EXPECT_TRUE(PanSameRect(g_pan.draws.back().positionField, r->positionField));
  // A background colour of the host's.
  SendMessageW(p, QKPM_SETBKCOLOR, 0, RGB(1, 2, 3));
  shot = QkUi_Snapshot(p);
  DWORD one = 0;
  QkUi_ReadPixels(shot, 30, 30, 1, 1, &one);
  DeleteObject(shot);
  EXPECT_EQ(one, 0x010203u);

  // A windowless instance at (20, 30) draws the same picture through its change procedure's host.
  std::vector<BYTE> memory(PanInst_GetSize());
  auto* inst = reinterpret_cast<tQKPAN*>(memory.data());
  const RECT at = {20, 30, 120, 130};
  ASSERT_TRUE(PanInst_Init(inst, QKPS_CUSTOMDRAW, &at, parent_, 3, nullptr, 0));
  EXPECT_TRUE(inst->flags & QKPF_WINDOWLESS);
  PanInst_Move(inst, &at);
  PanInst_Message(inst, QKPM_SETOFFMASK, 0, 0x02);
  PanInst_Message(inst, QKPM_SETBKCOLOR, 0, RGB(1, 2, 3));
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bits = CreateBitmap(140, 140, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bits);
  PanInst_Draw(inst, dc);
  std::vector<DWORD> drawn(100 * 100);
  QkUi_ReadPixels(dc, 20, 30, 100, 100, drawn.data());
  shot = QkUi_Snapshot(p);
  QkUi_ReadPixels(shot, 0, 0, 100, 100, px.data());
  DeleteObject(shot);
  EXPECT_EQ(drawn, px);
  SelectObject(dc, old);
  DeleteObject(bits);
  DeleteDC(dc);
  PanInst_Deinit(inst);
  SIZE min = {};
  PanInst_GetMinSize(inst, &min);
  EXPECT_EQ(min.cx, 1);
}

// A force-feedback effect of the host's that records what the pan asks of it.
struct PanFakeEffect : IDirectInputEffect {
  struct Call {
    DWORD flags, size, effectFlags, bytes;
    DICONDITION x, y;
  };
  std::vector<Call> calls;
  STDMETHOD(QueryInterface)(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHOD_(ULONG, AddRef)() override { return 1; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(Initialize)(HINSTANCE, DWORD, REFGUID) override { return S_OK; }
  STDMETHOD(GetEffectGuid)(GUID*) override { return E_NOTIMPL; }
  STDMETHOD(GetParameters)(LPDIEFFECT, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(SetParameters)(LPCDIEFFECT e, DWORD flags) override {
    const auto* c = static_cast<const DICONDITION*>(e->lpvTypeSpecificParams);
    calls.push_back({flags, e->dwSize, e->dwFlags, e->cbTypeSpecificParams, c[0], c[1]});
    return S_OK;
  }
  STDMETHOD(Start)(DWORD, DWORD) override { return S_OK; }
  STDMETHOD(Stop)() override { return S_OK; }
  STDMETHOD(GetEffectStatus)(DWORD*) override { return S_OK; }
  STDMETHOD(Download)() override { return S_OK; }
  STDMETHOD(Unload)() override { return S_OK; }
  STDMETHOD(Escape)(DIEFFESCAPE*) override { return S_OK; }
};

// The host's joystick record: the effect at 16, the claim at 24, the state at 40, the bank count
// at 120 and the mapping at 128 (32 entries of 8 fields per bank).
struct PanFakeHost {
  BYTE reserved0[16] = {};
  IDirectInputEffect* effect = nullptr;
  void* claimed = nullptr;
  BYTE reserved1[8] = {};
  DIJOYSTATE state = {};
  DWORD banks = 3;
  DWORD reserved2 = 0;
  const DWORD (*map)[8] = nullptr;
};

TEST_F(Pan, GameControllerDrivesThePositionAndTheSpring) {
  HWND p = Make(0);
  const tQKPAN* r = Rec(p);
  // Before the host's record is known every message is passed on (-108) and answered 0.
  g_pan = PanParentLog();
  EXPECT_EQ(SendMessageW(p, 0x7F0D, 1, 0x80), 0);
  PanFakeEffect effect;
  static DWORD map[3 * 32][8] = {};
  map[64 + 1][0] = 1, map[64 + 1][1] = 0, map[64 + 1][2] = 10000, map[64 + 1][4] = 1, map[64 + 1][5] = 10000;
  map[64 + 2][0] = 2;
  map[64 + 3][0] = 7;
  PanFakeHost host;
  host.effect = &effect;
  host.map = map;
  host.state.lX = 65535;  // right
  host.state.lY = 32768;  // centre
  EXPECT_EQ(SendMessageW(p, 0x7F0A, 0, (LPARAM)&host), 0);
  // Button 1 held: the stick moves the position, the pan claims the joystick; reasons 9 and 5.
  g_pan.changes.clear();
  host.state.rgbButtons[1] = 0x80;
  EXPECT_EQ(SendMessageW(p, 0x7F0D, 1, 0x80), 1);
  EXPECT_NEAR(r->x, 1.0, 1e-6);
  EXPECT_EQ(r->y, 0.0);
  EXPECT_EQ(host.claimed, r);
  EXPECT_EQ(PanReasons(), (std::vector<UINT>{9, 5}));
  ASSERT_FALSE(effect.calls.empty());
  const PanFakeEffect::Call& c = effect.calls.back();
  EXPECT_EQ(c.flags, 0x40000100u);
  EXPECT_EQ(c.size, 80u);
  EXPECT_EQ(c.effectFlags, 0x12u);
  EXPECT_EQ(c.bytes, 48u);
  EXPECT_EQ(c.x.lOffset, 10000);
  EXPECT_EQ(c.x.lPositiveCoefficient, 10000);
  EXPECT_EQ(c.x.dwPositiveSaturation, 0u);  // the stick moves freely
  host.state.lY = 0;
  EXPECT_EQ(SendMessageW(p, 0x7F0B, 1, 0), 1);  // the Y axis
  EXPECT_NEAR(r->y, -1.0, 1e-4);
  EXPECT_EQ(SendMessageW(p, 0x7F0B, 5, 0), 0);  // an axis it does not map: passed on
  // The button's bit cleared: the hold ends with reason 8 and the spring at full strength.
  host.state.rgbButtons[1] = 0;
  EXPECT_EQ(SendMessageW(p, 0x7F0B, 0, 0), 1);
  EXPECT_EQ(PanReasons(), (std::vector<UINT>{9, 5, 5, 8}));
  EXPECT_EQ(effect.calls.back().y.dwNegativeSaturation, 10000u);
  // Kind 2 centres the position; unknown kinds are passed on.
  EXPECT_EQ(SendMessageW(p, 0x7F0D, 2, 0x80), 1);
  EXPECT_EQ(r->x, 0.0);
  EXPECT_EQ(effect.calls.back().x.dwPositiveSaturation, 5000u);
  EXPECT_EQ(SendMessageW(p, 0x7F0D, 3, 0x80), 0);
  // The hat: eight sectors of 45 degrees, the last half sector forward again; from a diagonal,
  // a straight direction passed within 250 ms on the way to the centre does not count.
  const struct {
    DWORD angle;
    double x, y;
  } hats[] = {{0, 0, 1}, {4500, 1, 1}, {9000, 1, 0}, {20250, -1, -1}, {33749, -1, 1}, {33750, 0, 1}, {35999, 0, 1}};
  for (const auto& h : hats) {
    EXPECT_EQ(SendMessageW(p, 0x7F0C, 0, h.angle), 1);
    EXPECT_EQ(r->x, h.x) << h.angle;
    EXPECT_EQ(r->y, h.y) << h.angle;
  }
  SendMessageW(p, 0x7F0C, 0, 4500);
  QkUi_Advance(100);
  SendMessageW(p, 0x7F0C, 0, 9000);
  QkUi_Advance(100);
  SendMessageW(p, 0x7F0C, 0, 0xFFFF);
  EXPECT_EQ(r->x, 1.0);
  EXPECT_EQ(r->y, 1.0);
  SendMessageW(p, 0x7F0C, 0, 9000);
  QkUi_Advance(300);
  SendMessageW(p, 0x7F0C, 0, 0xFFFF);
  EXPECT_EQ(r->y, 0.0);
  // Refresh: the spring at half strength; forgetting the record passes everything on again.
  EXPECT_EQ(SendMessageW(p, 0x7F0E, 0, 0), 1);
  EXPECT_EQ(effect.calls.back().x.dwPositiveSaturation, 5000u);
  SendMessageW(p, 0x7F0A, 0, 0);
  EXPECT_EQ(SendMessageW(p, 0x7F0E, 0, 0), 0);
  EXPECT_EQ(g_pan.passedOn, (std::vector<UINT>{0x7F0D, 0x7F0A, 0x7F0B, 0x7F0D, 0x7F0A, 0x7F0E}));
}

// A pan destroyed while it holds the joystick leaves no claim on it in the host's record.
TEST_F(Pan, ADestroyedPanGivesUpTheJoystick) {
  HWND p = Make(0);
  PanFakeEffect effect;
  static DWORD map[3 * 32][8] = {};
  map[64 + 1][0] = 1, map[64 + 1][1] = 0, map[64 + 1][2] = 10000, map[64 + 1][4] = 1, map[64 + 1][5] = 10000;
  PanFakeHost host;
  host.effect = &effect;
  host.map = map;
  host.state.lX = 65535;
  host.state.lY = 32768;
  SendMessageW(p, 0x7F0A, 0, (LPARAM)&host);
  host.state.rgbButtons[1] = 0x80;
  EXPECT_EQ(SendMessageW(p, 0x7F0D, 1, 0x80), 1);
  ASSERT_EQ(host.claimed, Rec(p));
  DestroyWindow(p);
  EXPECT_EQ(host.claimed, nullptr);
  SendMessageW(Make(0), 0x7F0A, 0, 0);  // the record goes with the test
}

TEST_F(Pan, SkinsReplaceTheOwnImages) {
  HWND p = Make(0);
  const tQKPAN* r = Rec(p);
  HIMAGELIST own = r->images[0];
  HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 28, 0);
  HDC screen = GetDC(nullptr);
  HBITMAP strip = CreateCompatibleBitmap(screen, 16 * 28, 16);
  ReleaseDC(nullptr, screen);
  ASSERT_EQ(ImageList_Add(list, strip, nullptr), 0);
  DWORD bits[4] = {0x00FF0000, 0x00FF0000, 0x00FF0000, 0x00FF0000};
  BITMAPINFO bi = {};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 2, 2, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  tQKPANSKIN skin = {&bi, bits, list, nullptr, nullptr, 10, 12, 11, 11, 0, 0};
  SendMessageW(p, QKPM_SETSKIN, 0, (LPARAM)&skin);
  EXPECT_TRUE(r->flags & QKPF_SKIN);
  EXPECT_EQ(r->images[0], list);
  EXPECT_EQ(r->background, nullptr);  // the picture is stretched at every paint
  EXPECT_EQ(r->thumbImage, 0u);
  EXPECT_EQ(r->speakers[3].offImage, 8u);
  EXPECT_EQ(r->speakers[3].width, 16);
  EXPECT_EQ(r->thumbSize.cx, 11);
  HBITMAP shot = QkUi_Snapshot(p);
  DWORD corner = 0;
  QkUi_ReadPixels(shot, 1, 98, 1, 1, &corner);
  DeleteObject(shot);
  EXPECT_EQ(corner, 0xFF0000u);
  // The circle style takes the corner speakers' second images; with the cache flag the picture is
  // drawn once into a background bitmap.
  SendMessageW(p, QKPM_SETCIRCLE, 0, QKPS_CIRCLE);
  EXPECT_EQ(r->speakers[2].offImage, 20u);
  EXPECT_EQ(r->speakers[3].offImage, 8u);
  skin.cache = 1;
  SendMessageW(p, QKPM_SETSKIN, 0, (LPARAM)&skin);
  EXPECT_NE(r->background, nullptr);
  // No skin: the pan's own images again; the host's list is left alone.
  SendMessageW(p, QKPM_SETSKIN, 0, 0);
  EXPECT_FALSE(r->flags & QKPF_SKIN);
  EXPECT_NE(r->images[0], list);
  EXPECT_NE(r->images[0], own);
  EXPECT_EQ(ImageList_GetImageCount(list), 28);
  DestroyWindow(p);
  EXPECT_EQ(ImageList_GetImageCount(list), 28);
  ImageList_Destroy(list);
  DeleteObject(strip);
}

}  // namespace
