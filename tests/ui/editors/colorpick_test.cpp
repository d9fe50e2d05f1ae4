// The colour picker: a new picker's edits, the edit row kept or dropped by the layout, edit input
// and its keys, the remembered hue and saturation of the HSL mode, the broadcast-range warning and
// its correction, drags with Escape and notifications, the focus cycle, tooltip texts, the field
// against Python's colorsys (ImageMagick compare), painting probes and the screen pick against a
// numpy mean.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ui/modal_script.h"
#include "platform/ui/uitest.h"
#include "ui/editors/qkcolorpick.h"
#include "ui/editors/qkcolorpick_internal.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace {

// The code puts a colour picker into a recording parent window, drives it with messages, simulated
// input and modal scripts, and checks what it reports, stores and paints. Make hands out a picker
// with an empty notification log. A test then acts on it and pumps the message queue, so that
// posted notifications reach PickParentProc, before it compares g_pickLog, the colour read back
// and the live state from S. The log is one global shared by the window procedure and the tests,
// so it is emptied before an action whose notifications are counted. Reference values for the
// field and the screen pick come from Python child processes.
struct PickParentLog {
  std::vector<WORD> codes;  // notification codes in order
} g_pickLog;

// Records the high word of WM_COMMAND, the notification code, when the low word is 9, the child id
// that Make gives every picker. The id in Make and the one tested here must stay the same, or the
// log stays empty.
LRESULT CALLBACK PickParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COMMAND && LOWORD(w) == 9) {
    g_pickLog.codes.push_back(HIWORD(w));
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

// Runs the code through the shell and returns its standard output. The code is placed between
// double quotes, so it must hold no double quotes, dollar signs or backquotes; the callers quote
// Python strings with single quotes. A failed start or a non-zero exit gives an empty string, so
// half-written output cannot pass for a result.
std::string PickPython(const std::string& code) {
  std::string out;
  FILE* f = popen(("/usr/bin/python3 -I -c \"" + code + "\"").c_str(), "r");
  if (!f) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  if (pclose(f) != 0) out.clear();
  return out;
}

// Reads at most 63 characters plus the terminator. The buffer starts zeroed, so a window without
// text gives an empty string.
std::u16string PickText(HWND h) {
  WCHAR buffer[64] = {};
  GetWindowTextW(h, buffer, 64);
  return buffer;
}

// Cuts each character to one byte, which is right for ASCII only. That suffices for the tooltip
// texts and lets them be compared with plain string literals.
std::string PickNarrow(const WCHAR* text) {
  std::string s;
  for (; *text; ++text) s += (char)*text;
  return s;
}

int PickCount(const std::vector<WORD>& codes, WORD code) {
  int n = 0;
  for (WORD c : codes) n += c == code;
  return n;
}

// Gives each test its own parent window and picker class. The parent is a borderless pop-up at the
// screen's origin, and tests add pickers to it through Make. Several pickers may live at once;
// they share id 9 and the log, and go away with the parent.
class ColorPickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const INITCOMMONCONTROLSEX icc = {sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    ASSERT_TRUE(InitCommonControlsEx(&icc));
    inst_ = GetModuleHandleW(nullptr);
    ASSERT_TRUE(QkColorPickInitialize(inst_, u"QkPickTest_Class"));
    WNDCLASSW wc = {};
    wc.lpfnWndProc = PickParentProc;
    wc.hInstance = inst_;
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = u"QkPickTestParent";
    ASSERT_TRUE(RegisterClassW(&wc));
    parent_ = CreateWindowExW(0, u"QkPickTestParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, 500, 400, nullptr, nullptr,
                              inst_, nullptr);
    g_pickLog = PickParentLog();
  }
  // The order matters: destroying the parent also destroys its child pickers, and a window class
  // can be unregistered only when no window of it is left. The picker's class is therefore
  // terminated after the windows, and the theme and the simulated input state are reset last.
  void TearDown() override {
    DestroyWindow(parent_);
    UnregisterClassW(u"QkPickTestParent", inst_);
    EXPECT_TRUE(QkColorPickTerminate(inst_, u"QkPickTest_Class"));
    if (tXPTHEME* xp = XPTheme_GetDefault()) XPTheme_Cleanup(xp);
    XPTheme_Default(0);
    QkUi_ResetState();
  }
  // The queue is pumped before the log is cleared, so notifications posted during creation do not
  // count in the test. The style is added to WS_CHILD and WS_VISIBLE without a border, so window
  // and client coordinates of the picker coincide.
  HWND Make(DWORD style, int w = 300, int h = 240) {
    HWND p = CreateWindowExW(0, u"QkPickTest_Class", u"", WS_CHILD | WS_VISIBLE | style, 10, 10, w, h, parent_,
                             (HMENU)(INT_PTR)9, inst_, nullptr);
    QkUi_PumpIdle();
    g_pickLog = PickParentLog();
    return p;
  }
  // Returns the picker's live state, not a copy. Tests read results from it and also write to it,
  // for example focusZone, to put the picker into a state without the input that would normally
  // lead there.
  static qkcp::tQKCOLORPICKSTATE* S(HWND p) { return qkcp::PickState(p); }
  // The record starts at zero, so a message that fills nothing in shows up as transparent black
  // instead of stray memory.
  static QKDIBPIXEL Colour(HWND p) {
    QKDIBPIXEL c = {};
    SendMessageW(p, QKCPM_GETCOLOR, 0, (LPARAM)&c);
    return c;
  }
  static void SetColour(HWND p, float r, float g, float b, float a = 1.0f) {
    QKDIBPIXEL c;
    c.r = r, c.g = g, c.b = b, c.a = a;
    SendMessageW(p, QKCPM_SETCOLOR, 0, (LPARAM)&c);
  }
  static QKHSL Hsl(HWND p) {
    QKHSL h = {};
    SendMessageW(p, QKCPM_GETHSL, 0, (LPARAM)&h);
    return h;
  }
  // Key, Down, Move and Up send their message straight to the window procedure, past the queue and
  // the keyboard focus. The effect is there when the call returns, while notifications that the
  // picker posts still need QkUi_PumpIdle. Mouse points are client coordinates and may lie outside
  // the control, as in a captured drag.
  static void Key(HWND target, WPARAM vk) { SendMessageW(target, WM_KEYDOWN, vk, 0); }
  static void Down(HWND p, POINT pt) { SendMessageW(p, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(pt.x, pt.y)); }
  static void Move(HWND p, POINT pt) { SendMessageW(p, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(pt.x, pt.y)); }
  static void Up(HWND p, POINT pt) { SendMessageW(p, WM_LBUTTONUP, 0, MAKELPARAM(pt.x, pt.y)); }
  static POINT Middle(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }
  // The tooltip text over a client point.
  static std::string TipAt(HWND p, POINT pt) {
    // Forgets the last point and zone, so this query cannot be taken for a repeat of an earlier
    // one at the same place. The point (-99, -99) lies outside every place the tests ask about.
    S(p)->lastPoint = POINT{-99, -99};
    S(p)->tipZone = 0;
    // WM_NCHITTEST carries screen coordinates, so the client point is converted first. The hit
    // test alone fills tipText; no tooltip has to appear and no time has to pass.
    ClientToScreen(p, &pt);
    SendMessageW(p, WM_NCHITTEST, 0, MAKELPARAM(pt.x, pt.y));
    return PickNarrow(S(p)->tipText);
  }
  HINSTANCE inst_ = nullptr;
  HWND parent_ = nullptr;
};

TEST_F(ColorPickTest, NewPickerShowsItsColourInTheEdits) {
  // SetUp has already registered the class, so this second call must report success as well.
  EXPECT_TRUE(QkColorPickInitialize(inst_, u"QkPickTest_Class")) << "an existing class counts";
  HWND p = Make(QKCPS_EDITS | QKCPS_ALPHA);
  ASSERT_NE(p, nullptr);
  const QKDIBPIXEL c = Colour(p);
  EXPECT_EQ(c.r, 1.0f);
  EXPECT_EQ(c.g, 0.8f);
  EXPECT_EQ(c.b, 0.1f);
  EXPECT_EQ(c.a, 1.0f);
  // The edits show each channel times 255, rounded: 0.8 gives 204, and 0.1 gives 25.5, which is
  // shown as 26. Truncation would show 25.
  const char16_t* expected[4] = {u"255", u"204", u"26", u"255"};
  for (int k = 0; k < 4; ++k) {
    HWND edit = GetDlgItem(p, QKCP_EDIT_FIRST + k);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(PickText(edit), expected[k]);
  }
  // Make does not ask for WS_CLIPCHILDREN; the picker has to add the style itself.
  EXPECT_TRUE(GetWindowLongW(p, GWL_STYLE) & WS_CLIPCHILDREN);
  // Starts at a value that is no colour space, so a message that leaves the variable untouched
  // fails the next check.
  DWORD space = 9;
  SendMessageW(p, QKCPM_GETCOLORSPACE, 0, (LPARAM)&space);
  EXPECT_EQ(space, 0u);
  EXPECT_EQ(GetDlgItem(Make(QKCPS_EDITS), QKCP_EDIT_FIRST + 3), nullptr) << "no alpha edit without alpha";
  EXPECT_EQ(SendMessageW(p, 0x7FFF, 1, 2), 0);
}

TEST_F(ColorPickTest, EditRowIsDroppedWhenItDoesNotFit) {
  HDC dc = GetDC(parent_);
  SelectObject(dc, QkGetUIFont(110));
  RECT r = {0, 0, 0, 0};
  // The call serves to measure: the rectangle starts empty and its height is read afterwards. It
  // is the text height in the UI font selected above, on which the layout rule below rests.
  DrawTextW(dc, u"R", -1, &r, 0x425);
  ReleaseDC(parent_, dc);
  const int h110 = r.bottom - r.top;
  for (int height : {100, 240}) {
    SCOPED_TRACE(height);
    HWND p = Make(QKCPS_EDITS, 300, height);
    // The edit row stays when four rows of text height plus 14 are less than the control's height.
    // With a text height of 13 that is 4 * 27 = 108, so the row is dropped at 100 and kept at 240.
    // When it is dropped, the edits are not created, the flag is cleared in the state although the
    // style asked for it, and the field reaches down to 5 pixels above the bottom edge.
    const bool kept = 4 * (h110 + 14) < height;
    EXPECT_EQ(GetDlgItem(p, QKCP_EDIT_FIRST) != nullptr, kept);
    EXPECT_EQ((S(p)->flags & qkcp::kEdits) != 0, kept);
    if (kept)
      EXPECT_EQ(S(p)->field.bottom, S(p)->edit[0].top - 5);
    else
      EXPECT_EQ(S(p)->field.bottom, height - 5);
  }
}

TEST_F(ColorPickTest, EditInputClampsAndStepsOnKeypadKeys) {
  HWND p = Make(QKCPS_EDITS);
  HWND green = GetDlgItem(p, QKCP_EDIT_FIRST + 1);
  SetFocus(green);
  // The edit held 204 and ends up as 300, so the typed text must replace the old number rather
  // than add to it. The colour is clamped to 1.0 at once, while the text keeps what was typed
  // until the focus leaves and then becomes 255.
  QkUi_Type(u"300");
  QkUi_PumpIdle();
  EXPECT_EQ(Colour(p).g, 1.0f);
  EXPECT_GE(PickCount(g_pickLog.codes, QKCPN_COLORCHANGED), 1);
  EXPECT_EQ(PickText(green), u"300") << "not rewritten while it has the focus";
  SetFocus(p);
  EXPECT_EQ(PickText(green), u"255");
  // Keypad plus and minus step the number within 0..255 and type nothing.
  HWND blue = GetDlgItem(p, QKCP_EDIT_FIRST + 2);
  SetFocus(blue);
  // Blue starts at 0.1, shown as 26, and the step works on that number: the result is 27 and the
  // channel becomes 27 / 255. The key's own character must not reach the edit, or the text would
  // read differently.
  QkUi_Key(VK_ADD, TRUE);
  QkUi_Key(VK_ADD, FALSE);
  QkUi_PumpIdle();
  EXPECT_EQ(PickText(blue), u"27");
  EXPECT_FLOAT_EQ(Colour(p).b, 27 / 255.0f);
  SetWindowTextW(blue, u"0");
  QkUi_Key(VK_SUBTRACT, TRUE);
  QkUi_Key(VK_SUBTRACT, FALSE);
  QkUi_PumpIdle();
  EXPECT_EQ(PickText(blue), u"0");
  SetWindowTextW(blue, u"255");
  QkUi_Key(VK_ADD, TRUE);
  QkUi_Key(VK_ADD, FALSE);
  QkUi_PumpIdle();
  EXPECT_EQ(PickText(blue), u"255");
  // An empty edit gives 0.
  SetWindowTextW(blue, u"");
  // No pump is needed here: setting the edit's text changes the colour before SetWindowTextW
  // returns.
  EXPECT_EQ(Colour(p).b, 0.0f);
}

TEST_F(ColorPickTest, HslModeRemembersHueAndSaturation) {
  HWND p = Make(QKCPS_EDITS);
  SendMessageW(p, QKCPM_SETCOLORSPACE, 0, 1);
  // Hue, saturation, lightness and alpha, in the order of the record. In this mode the first three
  // edits stand for the first three of them, which is why the saturation is set through
  // QKCP_EDIT_FIRST + 1 and the lightness through + 2.
  const QKHSL set = {0.3, 0.8, 0.5, 1.0};
  SendMessageW(p, QKCPM_SETHSL, 0, (LPARAM)&set);
  EXPECT_NEAR(Hsl(p).hue, 0.3, 1e-6);
  const int hueThumb = qkcp::ThumbX(S(p), 0);
  // Saturation 0: a grey that keeps its hue on the slider.
  SetWindowTextW(GetDlgItem(p, QKCP_EDIT_FIRST + 1), u"0");
  // With equal channels the hue can no longer be worked out from RGB, so the picker has to keep it
  // apart from the colour. Without that, the hue would be lost and its thumb would jump as soon as
  // the saturation reached 0.
  EXPECT_EQ(Colour(p).r, Colour(p).g);
  EXPECT_NEAR(Hsl(p).hue, 0.3, 1e-6);
  EXPECT_EQ(qkcp::ThumbX(S(p), 0), hueThumb);
  // Black and white keep both.
  SendMessageW(p, QKCPM_SETHSL, 0, (LPARAM)&set);
  // Lightness 0 gives black, whose RGB holds neither hue nor saturation; lightness 255 gives white
  // with the same loss. Going from one to the other must bring both remembered values along. The
  // saturation was set back to 0.8 just before, as the step above had left it at 0.
  SetWindowTextW(GetDlgItem(p, QKCP_EDIT_FIRST + 2), u"0");
  QKHSL black = Hsl(p);
  EXPECT_EQ(Colour(p).r, 0.0f);
  EXPECT_NEAR(black.hue, 0.3, 1e-6);
  EXPECT_NEAR(black.saturation, 0.8, 1e-6);
  SetWindowTextW(GetDlgItem(p, QKCP_EDIT_FIRST + 2), u"255");
  EXPECT_EQ(Colour(p).g, 1.0f);
  EXPECT_NEAR(Hsl(p).saturation, 0.8, 1e-6);
  EXPECT_EQ(PickText(GetDlgItem(p, QKCP_EDIT_FIRST)), u"77");  // 0.3 x 255
  // Forbidding the switch goes back to RGB.
  SendMessageW(p, QKCPM_ALLOWCOLORSPACE, FALSE, 0);
  DWORD space = 9;
  SendMessageW(p, QKCPM_GETCOLORSPACE, 0, (LPARAM)&space);
  EXPECT_EQ(space, 0u);
  // Once the switch is forbidden, a request for the HSL mode is ignored and the space stays 0.
  SendMessageW(p, QKCPM_SETCOLORSPACE, 0, 1);
  SendMessageW(p, QKCPM_GETCOLORSPACE, 0, (LPARAM)&space);
  EXPECT_EQ(space, 0u);
}

TEST_F(ColorPickTest, GamutWarningAndCorrection) {
  HWND p = Make(QKCPS_GAMUTCHECK | QKCPS_NOTIFY);
  qkcp::tQKCOLORPICKSTATE* s = S(p);
  ASSERT_FALSE(IsRectEmpty(&s->legalSwatch));
  struct GamutCase {
    float r, g, b;
  };
  // Legal grey, then colours outside each range found by the range tests themselves.
  SetColour(p, 0.5f, 0.5f, 0.5f);
  EXPECT_EQ(s->gamutState, 0u);
  EXPECT_EQ(TipAt(p, Middle(s->legalSwatch)), "");
  const float pick[][3] = {{1.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 1.0f}, {1.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f}};
  bool sawBoth = false;
  for (const auto& rgb : pick) {
    QKDIBPIXEL c;
    c.r = rgb[0], c.g = rgb[1], c.b = rgb[2], c.a = 1.0f;
    // Builds the expected state from the same range tests the picker is measured by: bit 2 for
    // NTSC and bit 1 for PAL, so 3 means outside both. Colours with another state are checked for
    // the state alone, as the tooltip and correction checks below are written for 3.
    const DWORD state = (HotCheckNTSCYUV(&c) ? 2u : 0u) | (HotCheckPALYUV(&c) ? 1u : 0u);
    SetColour(p, rgb[0], rgb[1], rgb[2]);
    EXPECT_EQ(s->gamutState, state);
    if (state != 3) continue;
    sawBoth = true;
    EXPECT_EQ(TipAt(p, Middle(s->legalSwatch)), "Color Outside NTSC and PAL Gamut - Click Swatch to Correct");
    // Setting the colour may have notified the parent, so the queue is drained and the log
    // emptied. The count of 1 below then belongs to the click on the swatch.
    QkUi_PumpIdle();
    g_pickLog = PickParentLog();
    Down(p, Middle(s->legalSwatch));
    Up(p, Middle(s->legalSwatch));
    QkUi_PumpIdle();
    QKDIBPIXEL fixed = Colour(p);
    EXPECT_EQ(HotCheckNTSCYUV(&fixed), 0);
    EXPECT_EQ(HotCheckPALYUV(&fixed), 0);
    EXPECT_EQ(s->gamutState, 0u);
    EXPECT_EQ(PickCount(g_pickLog.codes, QKCPN_COLORCHANGED), 1);
    EXPECT_EQ(s->focusZone, (DWORD)qkcp::kZoneField);
    // Space on the swatch does the same.
    SetColour(p, rgb[0], rgb[1], rgb[2]);
    // The correction moved the focus to the field, so the zone is put back on the swatch by hand
    // before Space is sent.
    s->focusZone = qkcp::kZoneLegal;
    Key(p, VK_SPACE);
    fixed = Colour(p);
    EXPECT_EQ(HotCheckNTSCYUV(&fixed), 0);
  }
  EXPECT_TRUE(sawBoth) << "one colour lies outside both ranges";
}

TEST_F(ColorPickTest, DragsNotifyAndEscapeRestores) {
  HWND p = Make(QKCPS_NOTIFY | QKCPS_ALPHA);
  qkcp::tQKCOLORPICKSTATE* s = S(p);
  const RECT track = s->slider[1];
  // A press at the left end of the second track sets green to 0. The drag then follows the
  // pointer's x alone: a point 30 pixels past the right end and far from the track's row gives
  // 1.0.
  Down(p, POINT{track.left, (track.top + track.bottom) / 2});
  EXPECT_EQ(Colour(p).g, 0.0f);
  EXPECT_EQ(GetCapture(), p);
  Move(p, POINT{track.right + 30, 0});
  EXPECT_EQ(Colour(p).g, 1.0f) << "clamped to the track";
  Up(p, POINT{track.right + 30, 0});
  QkUi_PumpIdle();
  // The focus and drag codes are sent and are logged during the calls. The three colour changes
  // are posted, so they come after ENDDRAG once the queue is pumped, although the colour changed
  // during the drag.
  const std::vector<WORD> expected = {QKCPN_SETFOCUS,     QKCPN_BEGINDRAG,    QKCPN_ENDDRAG,
                                      QKCPN_COLORCHANGED, QKCPN_COLORCHANGED, QKCPN_COLORCHANGED};
  EXPECT_EQ(g_pickLog.codes, expected) << "sent ones at once, posted ones after";
  EXPECT_EQ(s->focusZone, (DWORD)qkcp::kZoneSlider2);
  // Escape during a drag from the alpha thumb restores the colour from before it, silently.
  SetColour(p, 0.2f, 0.4f, 0.6f, 0.5f);
  const int y = qkcp::AlphaThumbY(s);
  // The alpha thumb lies to the right of the bar, so a press 2 pixels beside the bar at the
  // thumb's height takes hold of it. Alpha falls downwards: dragging 50 pixels below the bar
  // clamps it to 0.
  Down(p, POINT{s->alpha.right + 2, y});
  EXPECT_EQ(s->dragZone, (DWORD)qkcp::kZoneAlpha);
  Move(p, POINT{s->alpha.right + 2, s->alpha.bottom + 50});
  EXPECT_EQ(Colour(p).a, 0.0f);
  // Drains the drag's own notifications first, so the empty log further down shows that Escape
  // itself sends and posts nothing.
  QkUi_PumpIdle();
  g_pickLog = PickParentLog();
  Key(p, VK_ESCAPE);
  EXPECT_EQ(Colour(p).a, 0.5f);
  EXPECT_EQ(Colour(p).b, 0.6f);
  EXPECT_EQ(s->dragZone, 0u);
  QkUi_PumpIdle();
  EXPECT_TRUE(g_pickLog.codes.empty());
  // A disabled picker ignores presses.
  EnableWindow(p, FALSE);
  // Real input does not reach a disabled window, but these messages are sent directly. The picker
  // must therefore check for itself that it is disabled.
  Down(p, Middle(s->field));
  Up(p, Middle(s->field));
  EXPECT_EQ(Colour(p).a, 0.5f);
}

TEST_F(ColorPickTest, FocusCycleAndArrowKeys) {
  struct CycleCase {
    DWORD style;
    std::vector<DWORD> zones;  // from the first Tab into the control until it leaves
  };
  // Each list is the order of focus zones, with 0 when the focus has left. QKCPS_ALPHA adds 6 and
  // 12, QKCPS_EDITS adds 9 to 11, and QKCPS_NOCOLORSPACE takes out 1.
  const CycleCase cases[] = {
      {QKCPS_EDITS | QKCPS_ALPHA, {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 0}},
      {QKCPS_NOCOLORSPACE, {2, 3, 4, 5, 8, 0}},
      {QKCPS_EDITS, {1, 2, 3, 4, 5, 8, 9, 10, 11, 0}},
  };
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.style);
    HWND p = Make(c.style);
    qkcp::tQKCOLORPICKSTATE* s = S(p);
    SetFocus(p);
    std::vector<DWORD> seen = {s->focusZone};
    // The limit of 20 ends the loop if the focus never leaves the control; the longest expected
    // list has 12 entries.
    while (seen.size() < 20 && seen.back() != 0) {
      QkUi_Key(VK_TAB, TRUE);
      QkUi_Key(VK_TAB, FALSE);
      QkUi_PumpIdle();
      seen.push_back(s->focusZone);
    }
    EXPECT_EQ(seen, c.zones);
    EXPECT_NE(GetFocus(), p);
    // Shift+Tab from outside lands on the last zone.
    QkUi_Key(VK_SHIFT, TRUE);
    QkUi_PumpIdle();
    // Shift must already be down when the focus arrives, since that is when the picker chooses
    // between its first and last zone. The last zone is the entry before the closing 0, for
    // example 12 in the first case.
    SetFocus(p);
    QkUi_Key(VK_SHIFT, FALSE);
    QkUi_PumpIdle();
    EXPECT_EQ(s->focusZone, c.zones[c.zones.size() - 2]);
    DestroyWindow(p);
  }
  // Arrows: channels left and right, alpha up and down, the field's hue wraps.
  HWND p = Make(QKCPS_ALPHA);
  qkcp::tQKCOLORPICKSTATE* s = S(p);
  s->focusZone = qkcp::kZoneSlider2;
  Key(p, VK_RIGHT);
  // One arrow key moves a value by 0.01, from 0.8 to 0.81. The Up key that follows must leave a
  // horizontal slider as it is.
  EXPECT_FLOAT_EQ(Colour(p).g, 0.81f);
  Key(p, VK_UP);
  EXPECT_FLOAT_EQ(Colour(p).g, 0.81f);
  s->focusZone = qkcp::kZoneAlpha;
  Key(p, VK_DOWN);
  EXPECT_FLOAT_EQ(Colour(p).a, 0.99f);
  s->focusZone = qkcp::kZoneField;
  SetColour(p, 1.0f, 0.0f, 0.0f);  // pure red: hue 1.0
  // From hue 1.0 a step right gives 1.01, which wraps to 0.01. Two steps left lead back across red
  // to 0.99. Up then raises the lightness from 0.5 to 0.51.
  Key(p, VK_RIGHT);
  double hue, light;
  qkcp::HueAndLightness(Colour(p), &hue, &light);
  EXPECT_NEAR(hue, 0.01, 1e-6);
  Key(p, VK_LEFT);
  Key(p, VK_LEFT);
  qkcp::HueAndLightness(Colour(p), &hue, &light);
  EXPECT_NEAR(hue, 0.99, 1e-6);
  Key(p, VK_UP);
  qkcp::HueAndLightness(Colour(p), &hue, &light);
  EXPECT_NEAR(light, 0.51, 1e-6);
  // A grey stays on the grey axis.
  SetColour(p, 0.5f, 0.5f, 0.5f);
  Key(p, VK_RIGHT);
  qkcp::HueAndLightness(Colour(p), &hue, &light);
  // HueAndLightness reports -1 for a colour without hue, so the arrow key must not have given the
  // grey one.
  EXPECT_EQ(hue, -1.0);
}

TEST_F(ColorPickTest, TooltipTexts) {
  HWND p = Make(QKCPS_ALPHA);
  qkcp::tQKCOLORPICKSTATE* s = S(p);
  SetColour(p, 1.0f, 0.5f, 0.25f, 0.75f);
  EXPECT_EQ(TipAt(p, Middle(s->slider[0])), "Red: 100.00%");
  EXPECT_EQ(TipAt(p, Middle(s->slider[2])), "Blue: 25.00%");
  EXPECT_EQ(TipAt(p, Middle(s->alpha)), "Alpha: 75.00%");
  EXPECT_EQ(TipAt(p, Middle(s->spaceButton)), "Change Color Space to HSL");
  EXPECT_EQ(TipAt(p, Middle(s->pickButton)), "Pick Color from Screen");
  // For (1, 0.5, 0.25) the lightness is (1 + 0.25) / 2 = 0.625 and the hue is 60 * (0.5 - 0.25) /
  // (1 - 0.25) = 20 degrees. The text describes the current colour, not the point under the
  // pointer, and for a grey it leaves the hue out.
  EXPECT_EQ(TipAt(p, Middle(s->field)), "Hue: 20.00 deg. : Luminance: 62.50%");
  SendMessageW(p, QKCPM_SETCOLORSPACE, 0, 1);
  EXPECT_EQ(TipAt(p, Middle(s->slider[0])), "Hue: 20.00 deg.");
  EXPECT_EQ(TipAt(p, Middle(s->spaceButton)), "Change Color Space to RGB");
  SetColour(p, 0.4f, 0.4f, 0.4f);
  EXPECT_EQ(TipAt(p, Middle(s->field)), "Luminance: 40.00%");
}

TEST_F(ColorPickTest, FieldMatchesColorsys) {
  HWND p = Make(0, 260, 200);
  qkcp::tQKCOLORPICKSTATE* s = S(p);
  const int w = s->fieldBitmap.width, h = s->fieldBitmap.height;
  ASSERT_GT(w, 50);
  // The process id keeps test runs at the same time from writing to each other's files.
  const std::string dir = "/tmp/qkpick_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(QkUi_WritePng(s->fieldBitmap.dc, (dir + "/field.png").c_str()));
  // Hue across, lightness down, full saturation; channels rounded to single precision and
  // truncated to bytes.
  std::ostringstream code;
  // Column x has hue x / w and row y has lightness 1 - y / h, so the top row is white and the
  // bottom row stops just short of black. The script must use the same single-precision step and
  // truncation as the field, as the comparison allows no differing pixel.
  code << "import colorsys,numpy as np\n"
       << "w,h=" << w << "," << h << "\n"
       << "o=open('" << dir << "/field.ppm','wb'); o.write(b'P6 %d %d 255 ' % (w,h))\n"
       << "for y in range(h):\n"
       << " for x in range(w):\n"
       << "  c=colorsys.hls_to_rgb(x/w,1-y/h,1.0)\n"
       << "  o.write(bytes(min(255,int(float(np.float32(v))*255)) for v in c))\n"
       << "o.close(); print('ok')\n";
  ASSERT_EQ(PickPython(code.str()), "ok\n");
  // ImageMagick writes the metric to standard error, hence the redirection; null: throws the
  // difference picture away.
  FILE* f = popen(("compare -metric AE '" + dir + "/field.png' '" + dir + "/field.ppm' null: 2>&1").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char out[64] = {};
  std::fgets(out, sizeof out, f);
  pclose(f);
  EXPECT_STREQ(out, "0") << "ImageMagick counts the differing pixels";
  std::filesystem::remove_all(dir);
}

TEST_F(ColorPickTest, PaintingOfMarkersAndDisabledSliders) {
  HWND p = Make(0);
  qkcp::tQKCOLORPICKSTATE* s = S(p);
  // Takes a picture of the whole picker and returns its pixels with the width, which the checks
  // need as row length. Positions from the state can be used as they are, because the picker has
  // no border.
  auto pixels = [&]() {
    HBITMAP shot = QkUi_Snapshot(p);
    BITMAP bm = {};
    GetObjectW(shot, sizeof bm, &bm);
    std::vector<DWORD> px((size_t)bm.bmWidth * bm.bmHeight);
    QkUi_ReadPixels(shot, 0, 0, 0, 0, px.data());
    DeleteObject(shot);
    return std::make_pair(px, (int)bm.bmWidth);
  };
  // A grey colour: an inverted line across the field at its lightness.
  SetColour(p, 0.5f, 0.5f, 0.5f);
  auto [grey, w] = pixels();
  bool hasHue = true;
  const POINT m = qkcp::FieldMarker(s, &hasHue);
  ASSERT_FALSE(hasHue);
  const RECT& f = s->field;
  // The expected field colour at a client position, as 0x00RRGGBB with channels truncated to
  // bytes. FieldColour takes the position as fractions of the field's width and height.
  auto fieldColour = [&](int x, int y) {
    const QKDIBPIXEL c =
        qkcp::FieldColour((double)(x - f.left) / (f.right - f.left), (double)(y - f.top) / (f.bottom - f.top), 1.0f);
    auto b = [](float v) { return (DWORD)std::min(255, (int)((double)v * 255.0)); };
    return b(c.r) << 16 | b(c.g) << 8 | b(c.b);
  };
  for (int x = f.left + 1; x < f.right; x += 17)
    EXPECT_EQ(grey[(size_t)m.y * w + x], ~fieldColour(x, m.y) & 0xFFFFFF) << x;
  // A colour with hue: four triangles, the field untouched along the marker's row far away.
  SetColour(p, 0.0f, 0.0f, 1.0f);
  auto [blue, w2] = pixels();
  const POINT mb = qkcp::FieldMarker(s, &hasHue);
  ASSERT_TRUE(hasHue);
  // Near the left edge the marker's row must show the plain field colour. An inverted pixel here
  // would mean that the line for greys was drawn for a colour with hue.
  EXPECT_EQ(blue[(size_t)mb.y * w2 + f.left + 2], fieldColour(f.left + 2, mb.y));
  auto rgb = [](COLORREF c) { return (DWORD)GetRValue(c) << 16 | (DWORD)GetGValue(c) << 8 | GetBValue(c); };
  EXPECT_EQ(blue[(size_t)(mb.y + 3) * w2 + mb.x + 3], rgb(GetSysColor(COLOR_WINDOW))) << "inside a triangle";
  // Disabled: sliders and field grey, no thumbs.
  EnableWindow(p, FALSE);
  auto [off, w3] = pixels();
  const RECT& s1 = s->slider[0];
  for (int x = s1.left; x < s1.right; x += 13) {
    const DWORD px = off[(size_t)(s1.top + 1) * w3 + x];
    EXPECT_TRUE((px >> 16 & 0xFF) == (px >> 8 & 0xFF) && (px >> 8 & 0xFF) == (px & 0xFF)) << x;
  }
  const int thumb = qkcp::ThumbX(s, 0);
  EXPECT_EQ(off[(size_t)(s1.bottom + 3) * w3 + thumb], rgb(GetSysColor(COLOR_BTNFACE))) << "no thumb";
  // A disabled field shows the whole-number mean of the three channels as grey: pure red,
  // 0xFF0000, would become 255 / 3 = 85, that is 0x555555.
  const DWORD c = fieldColour(f.left + 2, mb.y), g = ((c >> 16 & 0xFF) + (c >> 8 & 0xFF) + (c & 0xFF)) / 3;
  EXPECT_EQ(off[(size_t)mb.y * w3 + f.left + 2], g << 16 | g << 8 | g);
}

// The pattern of the window the screen pick reads: 0x00RRGGBB of a screen pixel.
DWORD PickPattern(int x, int y) {
  // Each channel is cut to one byte, so neighbouring pixels differ and a rectangle that is off by
  // one gives another mean. At (610, 405) the products 22570, 36855 and 247050 leave 42, 247 and
  // 10.
  return (DWORD)((x * 37) & 255) << 16 | (DWORD)((y * 91) & 255) << 8 | ((x * y) & 255);
}

LRESULT CALLBACK PickPatternProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT r;
    GetWindowRect(h, &r);
    for (int y = 0; y < r.bottom - r.top; ++y)
      for (int x = 0; x < r.right - r.left; ++x) {
        // The pattern depends on the screen position, not the client position, so the test can
        // work out the expected mean from the drag's screen coordinates alone.
        const DWORD c = PickPattern(r.left + x, r.top + y);
        SetPixelV(dc, x, y, RGB(c >> 16, c >> 8 & 0xFF, c & 0xFF));
      }
    EndPaint(h, &ps);
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

TEST_F(ColorPickTest, ScreenPickAveragesTheDraggedRectangle) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = PickPatternProc;
  wc.hInstance = inst_;
  wc.lpszClassName = u"QkPickPattern";
  ASSERT_TRUE(RegisterClassW(&wc));
  HWND pattern = CreateWindowExW(0, u"QkPickPattern", u"", WS_POPUP | WS_VISIBLE, 600, 400, 80, 60, nullptr, nullptr,
                                 inst_, nullptr);
  HWND p = Make(QKCPS_ALPHA | QKCPS_KEEPALPHA);
  qkcp::tQKCOLORPICKSTATE* s = S(p);
  SetColour(p, 0.1f, 0.2f, 0.3f, 0.4f);
  struct PickCase {
    RECT drag;  // screen: press at left/top, release at right/bottom
    bool cancel;
  };
  // The cases are a plain drag, a click without movement, a drag from bottom right to top left,
  // and one given up with Escape. All points lie inside the pattern window, which covers 600 to
  // 680 across and 400 to 460 down.
  const PickCase cases[] = {{{610, 405, 640, 425}, false},
                            {{650, 430, 650, 430}, false},
                            {{670, 450, 605, 402}, false},
                            {{610, 405, 640, 425}, true}};
  for (const PickCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.drag.left << "," << c.drag.top << " " << c.drag.right << "," << c.drag.bottom);
    const QKDIBPIXEL before = Colour(p);
    {
      ModalScript script;
      // The pick runs while the click on the button is being handled, so its mouse input has to be
      // scripted beforehand. The step waits for the overlay, since input sent earlier would not
      // reach it.
      script.Step([&] { return s->overlay != nullptr; },
                  [&] {
                    QkUi_MouseMove(c.drag.left, c.drag.top);
                    QkUi_Button(VK_LBUTTON, TRUE);
                    QkUi_MouseMove((c.drag.left + c.drag.right) / 2, (c.drag.top + c.drag.bottom) / 2);
                    QkUi_MouseMove(c.drag.right, c.drag.bottom);
                    if (c.cancel) {
                      // Escape comes while the button is still down. The release that follows must
                      // not pick a colour after all.
                      QkUi_Key(VK_ESCAPE, TRUE);
                      QkUi_Key(VK_ESCAPE, FALSE);
                    }
                    QkUi_Button(VK_LBUTTON, FALSE);
                    return true;
                  });
      g_pickLog = PickParentLog();
      Down(p, Middle(s->pickButton));
      Up(p, Middle(s->pickButton));
    }
    QkUi_PumpIdle();
    EXPECT_EQ(s->overlay, nullptr);
    WNDCLASSW gone;
    EXPECT_FALSE(GetClassInfoW(inst_, u"GetColorFromScreen", &gone));
    EXPECT_EQ(s->focusZone, (DWORD)qkcp::kZonePick);
    const QKDIBPIXEL after = Colour(p);
    if (c.cancel) {
      EXPECT_EQ(after.r, before.r);
      EXPECT_EQ(after.g, before.g);
      EXPECT_TRUE(g_pickLog.codes.empty());
      continue;
    }
    // numpy's floor mean of the pattern over the ordered rectangle (a click: the pixel under it).
    const int x0 = std::min(c.drag.left, c.drag.right), x1 = std::max(c.drag.left, c.drag.right);
    const int y0 = std::min(c.drag.top, c.drag.bottom), y1 = std::max(c.drag.top, c.drag.bottom);
    std::ostringstream code;
    // The right and bottom edges do not count, so the first drag covers 30 x 20 pixels. A click
    // would cover none, so at least one column and one row are taken: at (650, 430) that is the
    // single pixel (242, 218, 204).
    code << "import numpy as np\n"
         << "x,y=np.meshgrid(np.arange(" << x0 << "," << std::max(x1, x0 + 1) << "),np.arange(" << y0 << ","
         << std::max(y1, y0 + 1) << "))\n"
         << "r=(x*37)&255; g=(y*91)&255; b=(x*y)&255\n"
         << "print(*(int(np.floor(v.mean())) for v in (r,g,b)))\n";
    std::istringstream mean(PickPython(code.str()));
    int r = -1, g = -1, b = -1;
    mean >> r >> g >> b;
    // Empty output from Python leaves r at -1, so a failed run is reported here and not as a wrong
    // colour.
    ASSERT_GE(r, 0) << "python3 with numpy";
    EXPECT_EQ(after.r, r / 255.0f);
    EXPECT_EQ(after.g, g / 255.0f);
    EXPECT_EQ(after.b, b / 255.0f);
    EXPECT_EQ(after.a, 0.4f) << "KEEPALPHA";
    EXPECT_EQ(PickCount(g_pickLog.codes, QKCPN_COLORCHANGED), 1);
  }
  DestroyWindow(pattern);
  UnregisterClassW(u"QkPickPattern", inst_);
}

}  // namespace
namespace {

// A picker made wider and then given 380 pixels (as a host's layout does) lays itself out again:
// edits, sliders and field inside the control. Disabled, its field is grey like its sliders.
TEST_F(ColorPickTest, AResizedPickerKeepsItsPartsInsideAndADisabledFieldIsGrey) {
  HWND p = Make(QKCPS_EDITS | QKCPS_ALPHA, 520, 240);
  SetWindowPos(p, nullptr, 0, 0, 380, 240, SWP_NOMOVE | SWP_NOZORDER);
  RECT client;
  GetClientRect(p, &client);
  ASSERT_EQ(client.right, 380);
  // A rectangle's right and bottom edges lie just outside it, so they may equal the client size.
  auto inside = [&](const RECT& r) { return r.left >= 0 && r.top >= 0 && r.right <= client.right && r.bottom <= client.bottom; };
  for (int id = QKCP_EDIT_FIRST; id < QKCP_EDIT_FIRST + 4; ++id) {
    HWND e = GetDlgItem(p, id);
    ASSERT_NE(e, nullptr) << id;
    RECT r;
    GetWindowRect(e, &r);
    // The window rectangle comes in screen coordinates; it is converted as two points to the
    // picker's client coordinates.
    MapWindowPoints(nullptr, p, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_TRUE(inside(r)) << "edit " << id << " ends at " << r.right;
  }
  const qkcp::tQKCOLORPICKSTATE* s = S(p);
  for (const RECT* r : {&s->field, &s->slider[0], &s->slider[1], &s->slider[2]}) EXPECT_TRUE(inside(*r)) << r->right;
  SetColour(p, 1.0f, 0.3f, 0.1f);
  EnableWindow(p, FALSE);
  QkUi_PumpIdle();
  HBITMAP shot = QkUi_Snapshot(p);
  const RECT f = s->field;
  std::vector<DWORD> px((size_t)(f.right - f.left) * (f.bottom - f.top));
  ASSERT_TRUE(QkUi_ReadPixels(shot, f.left, f.top, f.right - f.left, f.bottom - f.top, px.data()));
  DeleteObject(shot);
  int coloured = 0;
  // Counts pixels whose three channels are not all equal. The area is the whole field with its
  // marker, so the marker must be free of colour as well.
  for (DWORD v : px) coloured += !((v & 0xFF) == (v >> 8 & 0xFF) && (v & 0xFF) == (v >> 16 & 0xFF));
  EXPECT_EQ(coloured, 0);
}

}  // namespace
