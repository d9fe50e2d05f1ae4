// The scope display: layout of the square, dots and strokes of the three displays, intensities,
// persistence, the grid restored from its runs, the messages, the window and the fast math.
#include "ui/toolkit/qkscope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/ui/uitest.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

struct ScopePx {
  BYTE b, g, r, a;
};

class ScopeInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    QkUIColors_Init(TRUE);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = u"QkScopeHost";
    RegisterClassW(&wc);
    host_ = CreateWindowExW(0, u"QkScopeHost", u"", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 300, 200, nullptr, nullptr,
                            wc.hInstance, nullptr);
    record_.assign((size_t)ScopeInst_GetSize(), 0);
  }
  void TearDown() override {
    ScopeInst_Deinit(s());
    DestroyWindow(host_);
    UnregisterClassW(u"QkScopeHost", GetModuleHandleW(nullptr));
    QkUi_ResetState();
  }
  tQKSCOPE* s() { return reinterpret_cast<tQKSCOPE*>(record_.data()); }
  void Make(DWORD style, int w = 100, int h = 60) {
    ASSERT_EQ(ScopeInst_Init(s(), style, nullptr, host_, 5), 1);
    const RECT rect = {0, 0, w, h};
    ScopeInst_Move(s(), &rect);
  }
  ScopePx At(int x, int y) {
    ScopePx p;
    std::memcpy(&p, s()->topRow + (ptrdiff_t)y * s()->rowStep + x * 4, 4);
    return p;
  }
  void Set(int x, int y, ScopePx p) { std::memcpy(s()->topRow + (ptrdiff_t)y * s()->rowStep + x * 4, &p, 4); }
  // A black pixel whose four neighbours are black too (no grid line near).
  POINT BlackSpot() {
    for (int y = 1; y < s()->displayHeight - 1; ++y)
      for (int x = 1; x < s()->displayWidth - 1; ++x) {
        bool black = true;
        for (const POINT d : {POINT{0, 0}, POINT{-1, 0}, POINT{1, 0}, POINT{0, -1}, POINT{0, 1}}) {
          const ScopePx p = At(x + d.x, y + d.y);
          black = black && !(p.r | p.g | p.b);
        }
        if (black) return POINT{x, y};
      }
    return POINT{-1, -1};
  }
  // Pixels carrying a trace (alpha above 0).
  std::vector<POINT> Lit() {
    std::vector<POINT> lit;
    for (int y = 0; y < s()->displayHeight; ++y)
      for (int x = 0; x < s()->displayWidth; ++x)
        if (At(x, y).a) lit.push_back(POINT{x, y});
    return lit;
  }
  void Plot(float x, float y, int repeat = 1) {
    std::vector<float> frames;
    for (int i = 0; i < repeat; ++i) frames.insert(frames.end(), {x, 0.5f, y});
    const tQKSCOPEDATA block = {frames.data(), repeat, 0, 2, 3};
    EXPECT_EQ(ScopeInst_SetPos(s(), &block), 0);
  }
  HWND host_ = nullptr;
  std::vector<BYTE> record_;
};

TEST_F(ScopeInstance, TheSquareAndItsDisplay) {
  const struct {
    DWORD style;
    int w, h;
    RECT display;
  } cases[] = {
      {0, 100, 60, {2, 2, 55, 55}},                  // 60 -> 59 -> 57: a 53 x 53 picture
      {QKSCS_CENTERED, 100, 60, {23, 3, 76, 56}},    // moved right by 21 and down by 1
      {0, 61, 80, {2, 2, 57, 57}},                   // odd sides stay odd: 61 -> 59
      {0, 7, 7, {2, 2, 3, 3}},                       // one pixel
      {0, 6, 100, {2, 2, 1, 1}},                     // none
  };
  for (const auto& c : cases) {
    ScopeInst_Deinit(s());
    record_.assign(record_.size(), 0);
    Make(c.style, c.w, c.h);
    EXPECT_TRUE(EqualRect(&s()->display, &c.display)) << c.w << "x" << c.h << " " << c.style;
    EXPECT_EQ(s()->displayWidth, c.display.right - c.display.left);
    if (c.display.right > c.display.left) { EXPECT_EQ(s()->header.biWidth, c.display.right - c.display.left); }
  }
  // No pixels: blocks plot nothing and nothing breaks.
  Plot(0, 0);
  // After Init alone the zero rectangle counts as 7 x 7: a one-pixel display.
  ScopeInst_Deinit(s());
  record_.assign(record_.size(), 0);
  ScopeInst_Init(s(), 0, nullptr, host_, 5);
  EXPECT_EQ(s()->displayWidth, 1);
  EXPECT_EQ(s()->control.right, 7);
  EXPECT_TRUE(s()->flags & QKSCF_WINDOWLESS);
  EXPECT_EQ(s()->owner, host_);
  EXPECT_EQ(ScopeInst_GetCount(s()), 1);
}

TEST_F(ScopeInstance, DotsOfTheXyDisplays) {
  Make(0);
  const int w = s()->displayWidth, c = w / 2;
  // A pair of zeros is the centre; a value below 2^-32 counts as zero.
  Plot(1e-12f, 0);
  std::vector<POINT> lit = Lit();
  ASSERT_EQ(lit.size(), 5u);
  EXPECT_EQ(At(c, c).a, 110);
  EXPECT_EQ(At(c + 1, c).a, 55);
  // Off the grid a trace is green, a quarter of it blue, no red.
  const POINT dark = BlackSpot();
  Plot((2.0f * dark.x + 1 - w) / w, (w - 2.0f * dark.y - 1) / w);
  EXPECT_EQ(At(dark.x, dark.y).a, 110);
  EXPECT_EQ(At(dark.x, dark.y).g, 110);
  EXPECT_EQ(At(dark.x, dark.y).b, 27);
  EXPECT_EQ(At(dark.x, dark.y).r, 0);
  EXPECT_EQ(At(dark.x, dark.y + 1).g, 55);
  // X = 1 or Y = -1 fall one pixel beyond the picture; X = -1, Y = 1 is the top left corner.
  Plot(1, 0);
  EXPECT_TRUE(Lit().empty());
  Plot(0, -1);
  EXPECT_TRUE(Lit().empty());
  Plot(-1, 1);
  lit = Lit();
  ASSERT_EQ(lit.size(), 3u);
  EXPECT_EQ(At(0, 0).a, 110);
  // Rotated, equal values lie on the centre column: X = Y = 1 is its top.
  ScopeInst_SetStyle(s(), QKSCS_ROTATED, 1);
  Plot(1, 1);
  EXPECT_EQ(At(c, 0).a, 110);
  Plot(0.5f, 0.5f);
  EXPECT_GT(At(c, c / 2).a, 0);
  // Folded: (-0.5, 0.2) at 158 degrees is mirrored across the diagonal to (0.2, -0.5); the
  // rotated and folded displays scale by 0.7071 so that the rotated square fits.
  ScopeInst_SetStyle(s(), QKSCS_ROTATED, 0);
  ScopeInst_SetStyle(s(), QKSCS_FOLDED, 1);
  Plot(-0.5f, 0.2f);
  EXPECT_EQ(At(30, 35).a, 110);
  Plot(0.5f, 0.2f);  // 22 degrees: as it is
  EXPECT_EQ(At(35, 22).a, 110);
}

TEST_F(ScopeInstance, IntensitiesClimbTo219And217) {
  Make(0);
  const int w = s()->displayWidth;
  const POINT p = BlackSpot();
  Plot((2.0f * p.x + 1 - w) / w, (w - 2.0f * p.y - 1) / w, 200);
  EXPECT_EQ(At(p.x, p.y).a, 219);
  EXPECT_EQ(At(p.x, p.y).g, 219);
  EXPECT_EQ(At(p.x, p.y).b, 54);
  EXPECT_EQ(At(p.x, p.y - 1).a, 217);
  EXPECT_EQ(At(p.x - 1, p.y).g, 217);
}

TEST_F(ScopeInstance, PhaseAndPolarDisplays) {
  Make(QKSCS_PHASE);
  const int w = s()->displayWidth, c = w / 2;
  Plot(0, 0);
  EXPECT_TRUE(Lit().empty());
  // Equal values: a bar on the centre column up from the bottom; opposite ones: the right edge.
  Plot(0.5f, 0.5f);
  std::vector<POINT> lit = Lit();
  ASSERT_FALSE(lit.empty());
  EXPECT_GT(At(c, w - 2).a, 0);
  EXPECT_EQ(At(c, w - 1).a, 0);  // the bottom row is left out
  EXPECT_GT(At(c - 1, w - 2).a, 0);
  Plot(1, -1);
  EXPECT_GT(At(w - 1, w - 2).a, 0);
  EXPECT_GT(At(w - 2, w - 2).a, 0);

  ScopeInst_SetStyle(s(), QKSCS_POLAR, 1);  // before the histogram
  Plot(0, 0);
  EXPECT_TRUE(Lit().empty());
  Plot(-0.5f, -1);  // below the left: the hidden sector
  EXPECT_TRUE(Lit().empty());
  Plot(1, 1);  // straight up: a vertical stroke above the baseline
  lit = Lit();
  ASSERT_FALSE(lit.empty());
  for (const POINT& p : lit) {
    EXPECT_GE(p.x, c - 2);  // cos 90 degrees in single precision is just below 0: column c - 1
    EXPECT_LE(p.x, c + 1);
    EXPECT_LT(p.y, w * 17 / 32);
  }
}

TEST_F(ScopeInstance, PersistenceFadesAndTheGridComesBack) {
  Make(0);
  const POINT spot = BlackSpot();
  const int bx = spot.x, by = spot.y;
  ASSERT_GE(bx, 0);
  const float fade = 0.81f;  // a multiplier of 0.9
  ScopeInst_SetFade(s(), &fade);
  EXPECT_FLOAT_EQ(s()->fade, 0.9f);
  const tQKSCOPEDATA empty = {nullptr, 0, 0, 1, 2};
  for (BYTE level : {4, 6, 100}) {
    Set(bx, by, ScopePx{BYTE(level / 4), level, 0, level});
    ScopeInst_SetPos(s(), &empty);
    const BYTE expected = (BYTE)(level * 0.9f + 0.5f);
    EXPECT_EQ(At(bx, by).a, level == 4 ? 4 : expected) << (int)level;
  }
  // A grid pixel keeps its exact colour while fading; a lit grid pixel gets it added.
  const int c = s()->displayWidth / 2;
  const ScopePx grid = At(c, 0);  // the light centre line
  EXPECT_EQ(grid.g, 200);
  ScopeInst_SetPos(s(), &empty);
  EXPECT_EQ(At(c, 0).g, 200);
  // Without persistence every block starts black and the grid is added back at 255/256.
  const float none = 0;
  ScopeInst_SetFade(s(), &none);
  ScopeInst_SetPos(s(), &empty);
  EXPECT_EQ(At(c, 0).g, 199);
  EXPECT_EQ(At(bx, by).a, 0);
  // A negative fade compares false with 0: cleared with each block too.
  const float negative = -1;
  ScopeInst_SetFade(s(), &negative);
  Set(bx, by, ScopePx{1, 5, 0, 5});
  ScopeInst_SetPos(s(), &empty);
  EXPECT_EQ(At(bx, by).a, 0);
  // Reset: black and the grid at 255/256.
  ScopeInst_SetFade(s(), &fade);
  Plot(0, 0);
  EXPECT_EQ(ScopeInst_Reset(s(), 7, 1), 0);
  EXPECT_TRUE(Lit().empty());
  EXPECT_EQ(At(c, 0).g, 199);
}

TEST_F(ScopeInstance, NotFiniteSamplesAreLeftOut) {
  Make(QKSCS_POLAR | QKSCS_FASTMATH);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float frames[] = {nan, 0.5f, inf, -inf, 0.5f, nan, -1e30f, 1e30f};
  const tQKSCOPEDATA block = {frames, 4, 0, 1, 2};
  ScopeInst_SetPos(s(), &block);
  // Only the last frame (clamped to -1, 1) draws.
  const std::vector<POINT> lit = Lit();
  ASSERT_FALSE(lit.empty());
  for (const POINT& p : lit) EXPECT_LE(p.x, s()->displayWidth / 2);
  EXPECT_EQ(ScopeInst_SetPos(s(), nullptr), 0);
}

TEST_F(ScopeInstance, KeptValuesAndStyleMessages) {
  Make(0);
  const DWORD range = 77;
  const int colours[2] = {1, 2};
  EXPECT_EQ(ScopeInst_SetRange(s(), &range), 0);
  EXPECT_EQ(s()->range, 77u);
  EXPECT_EQ(ScopeInst_SetColors(s(), 2, colours), 0);
  EXPECT_EQ(s()->colours, colours);
  EXPECT_EQ(s()->colourCount, 2u);
  EXPECT_EQ(ScopeInst_SetCount(s(), 9, 0), 9);
  EXPECT_EQ(ScopeInst_GetCount(s()), 9);
  EXPECT_EQ(ScopeInst_SetEnabled(s(), 1), 0);
  EXPECT_EQ(ScopeInst_SetEnabled(s(), 0), -1);
  EXPECT_EQ(ScopeInst_SetEnabled(s(), 1), 0);
  for (UINT m = 0x614; m <= 0x618; ++m) EXPECT_EQ(ScopeInst_Message(s(), m, 1, 1), 0);
  EXPECT_EQ(ScopeInst_Message(s(), WM_NCHITTEST, 0, 0), HTTRANSPARENT);
  // Setting a bit that is set already changes nothing: the traces stay.
  Plot(0, 0);
  EXPECT_EQ(ScopeInst_SetStyle(s(), 0, 1), 0);
  EXPECT_EQ(ScopeInst_SetStyle(s(), QKSCS_CENTERED, 1), (LRESULT)QKSCS_CENTERED);
  EXPECT_TRUE(Lit().empty());  // a change rebuilt the picture
  EXPECT_EQ(s()->display.left, 23);
  Plot(0, 0);
  EXPECT_EQ(ScopeInst_SetStyle(s(), QKSCS_CENTERED, 1), (LRESULT)QKSCS_CENTERED);
  EXPECT_FALSE(Lit().empty());
  EXPECT_EQ(ScopeInst_GetStyle(s()), (LRESULT)QKSCS_CENTERED);
}

TEST(ScopeMath, FastFormsStayCloseToTheExactOnes) {
  for (float a = -20.0f; a <= 20.0f; a += 0.173f) {
    EXPECT_NEAR(qk::ScopeFastSin(a), std::sin(a), 1e-2) << a;
    EXPECT_NEAR(qk::ScopeFastCos(a), std::cos(a), 1e-2) << a;
  }
  for (float v = 0.0f; v <= 4.0f; v += 0.0371f) EXPECT_NEAR(qk::ScopeFastSqrt(v), std::sqrt(v), 1e-2) << v;
  // The arctangent is a straight line between the octants: exact on them, within 0.075 between.
  for (float y = -1.0f; y <= 1.0f; y += 0.0625f)
    for (float x = -1.0f; x <= 1.0f; x += 0.0625f) {
      if (x == 0 && y == 0) continue;
      EXPECT_NEAR(qk::ScopeFastAtan2(y, x), std::atan2(y, x), 0.075) << y << "," << x;
    }
  EXPECT_NEAR(qk::ScopeFastAtan2(1, 1), std::atan2(1.0f, 1.0f), 1e-6);
  EXPECT_NEAR(qk::ScopeFastAtan2(-1, -1), std::atan2(-1.0f, -1.0f), 1e-6);
  EXPECT_NEAR(qk::ScopeFastAtan2(1, 0), std::atan2(1.0f, 0.0f), 1e-6);
}

LRESULT CALLBACK ScopeParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_CONTEXTMENU) return 0x5C;
  return DefWindowProcW(h, m, w, l);
}

TEST(ScopeWindow, ClassSizePaintAndMessages) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  ASSERT_TRUE(ScopeInitialize(inst, u"QkTestScope"));
  WNDCLASSW wc = {};
  ASSERT_TRUE(GetClassInfoW(inst, u"QkTestScope", &wc));
  EXPECT_EQ(wc.style, 0x400Bu);
  EXPECT_EQ(wc.hbrBackground, nullptr);
  wc = WNDCLASSW{};
  wc.lpfnWndProc = ScopeParentProc;
  wc.hInstance = inst;
  wc.lpszClassName = u"QkScopeParent";
  RegisterClassW(&wc);
  HWND parent = CreateWindowExW(0, u"QkScopeParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, 200, 120, nullptr, nullptr,
                                inst, nullptr);
  HWND scope = CreateWindowExW(0, u"QkTestScope", u"", WS_CHILD | WS_VISIBLE | QKSCS_CENTERED, 10, 10, 100, 60,
                               parent, (HMENU)3, inst, nullptr);
  ASSERT_NE(scope, nullptr);
  const auto* rec = reinterpret_cast<const tQKSCOPE*>(GetWindowLongPtrW(scope, GWLP_USERDATA));
  EXPECT_EQ(rec->displayWidth, 53);
  EXPECT_EQ(rec->display.left, 23);
  EXPECT_EQ(rec->owner, nullptr);
  EXPECT_EQ(SendMessageW(scope, WM_GETDLGCODE, 0, 0), DLGC_STATIC);
  EXPECT_EQ(SendMessageW(scope, WM_CONTEXTMENU, 0, 0), 0x5C);  // to the parent
  QkUi_PumpIdle();
  // A block invalidates; the paint copies the picture to the display square.
  const float frame[2] = {0, 0};
  const tQKSCOPEDATA block = {frame, 1, 0, 1, 2};
  EXPECT_EQ(QkScope_SetPos(scope, &block), 0);
  RECT dirty;
  EXPECT_TRUE(GetUpdateRect(scope, &dirty, FALSE));
  QkUi_PumpIdle();
  EXPECT_FALSE(GetUpdateRect(scope, &dirty, FALSE));
  HBITMAP shot = QkUi_Snapshot(scope);
  std::vector<DWORD> window(53 * 53), picture(53 * 53);
  QkUi_ReadPixels(shot, 23, 3, 53, 53, window.data());
  QkUi_ReadPixels(rec->memoryDc, 0, 0, 53, 53, picture.data());
  DeleteObject(shot);
  EXPECT_EQ(window, picture);
  EXPECT_NE(picture[26 * 53 + 26], picture[26 * 53 + 2]);  // the dot is there
  // The count: a change invalidates, the same count with an update flag only updates.
  EXPECT_EQ(QkScope_SetCount(scope, 1, 1), 1);
  EXPECT_FALSE(GetUpdateRect(scope, &dirty, FALSE));
  EXPECT_EQ(QkScope_SetCount(scope, 4, 0), 4);
  EXPECT_TRUE(GetUpdateRect(scope, &dirty, FALSE));
  EXPECT_EQ(QkScope_GetCount(scope), 4);
  EXPECT_EQ(QkScope_SetEnabled(scope, 1), 0);
  EXPECT_EQ(QkScope_SetStyle(scope, QKSCS_PHASE, 1), (LRESULT)(QKSCS_CENTERED | QKSCS_PHASE));
  DestroyWindow(parent);
  UnregisterClassW(u"QkScopeParent", inst);
  EXPECT_TRUE(ScopeTerminate(inst, u"QkTestScope"));
}

}  // namespace
