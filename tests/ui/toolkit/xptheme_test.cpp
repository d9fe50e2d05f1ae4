// Visual styles: the record's initialisation and theme changes, and the member functions' themed and
// classic paths (state maps, missing fallbacks, the sort arrow drawn by the library).
#include "ui/toolkit/qkxptheme.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/ui/uitest.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

constexpr int kXpSize = 24;

// A white 24 x 24 target.
class XpCanvas {
 public:
  XpCanvas() {
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ = CreateBitmap(kXpSize, kXpSize, 1, 32, nullptr);
    old_ = SelectObject(dc_, bitmap_);
    Clear();
  }
  ~XpCanvas() {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  void Clear() {
    const RECT all = {0, 0, kXpSize, kXpSize};
    FillRect(dc_, &all, (HBRUSH)GetStockObject(WHITE_BRUSH));
  }
  std::vector<DWORD> Pixels() const {
    std::vector<DWORD> px(kXpSize * kXpSize);
    QkUi_ReadPixels(dc_, 0, 0, kXpSize, kXpSize, px.data());
    return px;
  }
  bool Blank() const {
    for (DWORD p : Pixels())
      if (p != 0xFFFFFF) return false;
    return true;
  }
  HDC dc() const { return dc_; }

 private:
  HDC dc_;
  HBITMAP bitmap_;
  HGDIOBJ old_;
};

class XpTheme : public ::testing::Test {
 protected:
  void SetUp() override {
    QkUIColors_Init(TRUE);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = u"QkXpHost";
    RegisterClassW(&wc);
    host_ = CreateWindowExW(0, u"QkXpHost", u"", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr, wc.hInstance,
                            nullptr);
    XPTheme_Default(1);
  }
  void TearDown() override {
    if (tXPTHEME* xp = XPTheme_GetDefault()) XPTheme_Cleanup(xp);
    XPTheme_Default(0);
    DestroyWindow(host_);
    UnregisterClassW(u"QkXpHost", GetModuleHandleW(nullptr));
    SetThemeAppProperties(STAP_ALLOW_NONCLIENT | STAP_ALLOW_CONTROLS | STAP_ALLOW_WEBCONTENT);
    QkUi_ResetState();
  }
  tXPTHEME* Themed() {
    EXPECT_EQ(XPTheme_Initialize(qk::XPThemeDefaultRecord(), host_, 1), S_OK);
    return XPTheme_GetDefault();
  }
  HWND host_ = nullptr;
  const RECT box_ = {2, 2, 22, 22};
};

// Without the theme module nothing is published; an inactive record draws every part through the
// classic fallback, which must give what the platform's frame controls give for the mapped state.
TEST_F(XpTheme, ClassicPathMapsPartsAndStatesToFrameControls) {
  QkUi_SetClassicTheme(TRUE);
  EXPECT_EQ(XPTheme_Initialize(qk::XPThemeDefaultRecord(), host_, 1), S_FALSE);
  EXPECT_EQ(XPTheme_GetDefault(), nullptr);
  const tXPTHEME classic = {};
  const struct {
    QKXPTHEME_CONTROL control;
    int part, state;
    UINT type, flags;
  } cases[] = {
      {QKXPTHEME_BUTTON, 3, 12, DFC_BUTTON, DFCS_BUTTON3STATE | DFCS_INACTIVE},
      {QKXPTHEME_BUTTON, 2, 6, DFC_BUTTON, DFCS_BUTTONRADIO | DFCS_HOT | DFCS_CHECKED},
      {QKXPTHEME_BUTTON, 3, 7, DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_PUSHED | DFCS_CHECKED},
      {QKXPTHEME_BUTTON, 1, 3, DFC_BUTTON, DFCS_BUTTONPUSH | DFCS_PUSHED},
      {QKXPTHEME_SCROLLBAR, 1, 19, DFC_SCROLL, DFCS_SCROLLLEFT},  // hover becomes normal on any system
      {QKXPTHEME_SCROLLBAR, 1, 7, DFC_SCROLL, DFCS_SCROLLDOWN | DFCS_PUSHED},
      {QKXPTHEME_SCROLLBAR, 1, 16, DFC_SCROLL, DFCS_SCROLLRIGHT | DFCS_INACTIVE},
      {QKXPTHEME_HEADER, 1, 2, DFC_BUTTON, DFCS_BUTTONPUSH | DFCS_HOT},
      {QKXPTHEME_TRACKBAR, 3, 3, DFC_BUTTON, DFCS_BUTTONPUSH | DFCS_PUSHED},
      {QKXPTHEME_COMBOBOX, 1, 3, DFC_SCROLL, DFCS_SCROLLCOMBOBOX | DFCS_FLAT},
  };
  XpCanvas got, want;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "control " << c.control << " part " << c.part << " state " << c.state);
    got.Clear();
    want.Clear();
    EXPECT_EQ(classic.QkDrawThemeBackground(c.control, got.dc(), c.part, c.state, &box_, nullptr), S_OK);
    RECT r = box_;
    DrawFrameControl(want.dc(), &r, c.type, c.flags);
    if (c.control == QKXPTHEME_COMBOBOX) {  // and the column left of it in the button face
      SetBkColor(want.dc(), GetSysColor(COLOR_BTNFACE));
      const RECT column = {box_.left - 1, box_.top, box_.left, box_.bottom};
      ExtTextOutW(want.dc(), 0, 0, ETO_OPAQUE, &column, nullptr, 0, nullptr);
    }
    EXPECT_EQ(got.Pixels(), want.Pixels());
  }
  // A part a fallback does not handle, and a control without a fallback, draw nothing.
  got.Clear();
  EXPECT_EQ(classic.QkDrawThemeBackground(QKXPTHEME_BUTTON, got.dc(), 7, 1, &box_, nullptr), E_NOTIMPL);
  EXPECT_EQ(classic.QkDrawThemeBackground(QKXPTHEME_WINDOW, got.dc(), 1, 1, &box_, nullptr), E_INVALIDARG);
  EXPECT_EQ(classic.QkDrawThemeText(QKXPTHEME_EDIT, got.dc(), 1, 1, u"x", 1, 0, 0, &box_), E_INVALIDARG);
  EXPECT_EQ(classic.QkDrawThemeBackground((QKXPTHEME_CONTROL)17, got.dc(), 1, 1, &box_, nullptr), E_INVALIDARG);
  EXPECT_TRUE(got.Blank());
  // A progress chunk without a clip rectangle fills its rectangle.
  EXPECT_EQ(classic.QkDrawThemeBackground(QKXPTHEME_PROGRESS, got.dc(), 3, 1, &box_, nullptr), S_OK);
  const DWORD high = GetSysColor(COLOR_HIGHLIGHT);
  EXPECT_EQ(got.Pixels()[12 * kXpSize + 12], (DWORD)(GetRValue(high) << 16 | GetGValue(high) << 8 | GetBValue(high)));
}

TEST_F(XpTheme, ClassicRectanglesTransparencyAndFont) {
  const tXPTHEME classic = {};
  const RECT bound = {10, 20, 110, 60};
  RECT out = {};
  EXPECT_EQ(classic.QkGetThemeBackgroundContentRect(QKXPTHEME_STATUS, nullptr, 1, 1, &bound, &out), E_INVALIDARG);
  EXPECT_TRUE(EqualRect(&out, &bound));
  EXPECT_EQ(classic.QkGetThemeBackgroundContentRect(QKXPTHEME_BUTTON, nullptr, 1, 1, &bound, &out), S_OK);
  EXPECT_EQ(out.left, 14);
  EXPECT_EQ(out.bottom, 56);
  EXPECT_EQ(classic.QkGetThemeBackgroundContentRect(QKXPTHEME_BUTTON, nullptr, 2, 1, &bound, &out), E_NOTIMPL);
  EXPECT_EQ(classic.QkGetThemeBackgroundContentRect(QKXPTHEME_PROGRESS, nullptr, 1, 1, &bound, &out), S_OK);
  EXPECT_EQ(out.right, 109);
  EXPECT_EQ(classic.QkGetThemeBackgroundContentRect(QKXPTHEME_TRACKBAR, nullptr, 1, 1, &bound, &out), S_OK);
  EXPECT_TRUE(EqualRect(&out, &bound));
  EXPECT_EQ(classic.QkGetThemeBackgroundExtentRect(QKXPTHEME_BUTTON, nullptr, 1, 1, &bound, &out), S_OK);
  EXPECT_EQ(out.top, 16);
  for (unsigned c = 0; c < QKXPTHEME_COUNT; ++c)
    EXPECT_EQ(classic.QkIsThemeBackgroundPartiallyTransparent((QKXPTHEME_CONTROL)c, 1, 1), c == QKXPTHEME_TOOLBAR)
        << c;
  LOGFONTW lf;
  EXPECT_EQ(const_cast<tXPTHEME&>(classic).QkGetThemeFont(QKXPTHEME_BUTTON, nullptr, 1, 1, TMT_FONT, &lf),
            E_NOTIMPL);
  // Text extents measure in UI font 100, with or without a bounding rectangle.
  tXPTHEME copy = classic;
  SIZE size = {};
  QkGetTextExtent(QkGetUIFont(100), u"Label", 5, &size);
  EXPECT_EQ(copy.QkGetThemeTextExtent(QKXPTHEME_TREEVIEW, nullptr, 1, 1, u"Label", 5, 0, nullptr, &out), S_OK);
  EXPECT_EQ(out.right, size.cx);
  EXPECT_EQ(out.bottom, size.cy);
  XpCanvas canvas;
  EXPECT_EQ(copy.QkGetThemeTextExtent(QKXPTHEME_TREEVIEW, canvas.dc(), 1, 1, u"Label", 5, DT_SINGLELINE, &bound, &out),
            S_OK);
  EXPECT_EQ(out.left, 10);
  EXPECT_EQ(out.right - out.left, size.cx);
}

// The library draws the header's sort arrow itself, themed or not: rows 7, 5, 3, 1 wide.
TEST_F(XpTheme, SortArrowIsDrawnByTheLibrary) {
  auto rowWidths = [](const XpCanvas& c) {
    std::vector<int> widths;
    const std::vector<DWORD> px = c.Pixels();
    for (int y = 0; y < kXpSize; ++y) {
      int n = 0;
      for (int x = 0; x < kXpSize; ++x) n += px[y * kXpSize + x] != 0xFFFFFF;
      if (n) widths.push_back(n);
    }
    return widths;
  };
  const tXPTHEME classic = {};
  XpCanvas canvas;
  EXPECT_EQ(classic.QkDrawThemeBackground(QKXPTHEME_HEADER, canvas.dc(), 4, 1, &box_, nullptr), S_OK);
  EXPECT_EQ(rowWidths(canvas), (std::vector<int>{7, 5, 3, 1}));
  EXPECT_EQ(canvas.Pixels()[11 * kXpSize + 9], 0u);  // top row at cy - 1 from column cx - 3
  canvas.Clear();
  EXPECT_EQ(classic.QkDrawThemeBackground(QKXPTHEME_HEADER, canvas.dc(), 4, 3, &box_, nullptr), S_OK);
  EXPECT_TRUE(canvas.Blank());

  const tXPTHEME* xp = Themed();
  ASSERT_NE(xp, nullptr);
  ASSERT_TRUE(xp->active);
  EXPECT_EQ(xp->QkDrawThemeBackground(QKXPTHEME_HEADER, canvas.dc(), 4, 2, &box_, nullptr), S_OK);
  EXPECT_EQ(rowWidths(canvas), (std::vector<int>{1, 3, 5, 7}));
  canvas.Clear();
  EXPECT_EQ(xp->QkDrawThemeBackground(QKXPTHEME_HEADER, canvas.dc(), 4, 3, &box_, nullptr), E_INVALIDARG);
  EXPECT_TRUE(canvas.Blank());
}

// Themed, the member functions call the theme with the control's handle; on this system the
// scroll-bar hover states reach it unchanged.
TEST_F(XpTheme, ThemedPathCallsTheTheme) {
  const tXPTHEME* xp = Themed();
  ASSERT_NE(xp, nullptr);
  EXPECT_EQ(xp->options, 1u);
  EXPECT_EQ(xp->active, 1u);
  ASSERT_NE(xp->hModule, nullptr);
  for (unsigned c = 0; c < QKXPTHEME_COUNT; ++c) EXPECT_NE(xp->hTheme[c], nullptr) << c;
  XpCanvas got, want;
  for (int state : {1, 19}) {
    got.Clear();
    want.Clear();
    EXPECT_EQ(xp->QkDrawThemeBackground(QKXPTHEME_SCROLLBAR, got.dc(), 1, state, &box_, nullptr),
              DrawThemeBackground(xp->hTheme[QKXPTHEME_SCROLLBAR], want.dc(), 1, state, &box_, nullptr));
    EXPECT_EQ(got.Pixels(), want.Pixels()) << state;
  }
  // The themed check box of the frame-control replacement.
  const struct {
    UINT dfcs;
    int part, state;
  } frames[] = {{DFCS_BUTTONCHECK, 3, 1},
                {DFCS_BUTTONCHECK | DFCS_CHECKED | DFCS_PUSHED, 3, 7},
                {DFCS_BUTTONRADIO | DFCS_INACTIVE | DFCS_CHECKED, 2, 8},
                {DFCS_BUTTONRADIO | DFCS_INACTIVE, 2, 4}};
  for (const auto& f : frames) {
    got.Clear();
    want.Clear();
    EXPECT_EQ(XPTheme_DrawFrameControl(got.dc(), &box_, f.dfcs), S_OK);
    DrawThemeBackground(xp->hTheme[QKXPTHEME_BUTTON], want.dc(), f.part, f.state, &box_, nullptr);
    EXPECT_EQ(got.Pixels(), want.Pixels()) << f.dfcs;
  }
}

TEST_F(XpTheme, ThemeChangesCloseAndReopenTheHandles) {
  EXPECT_EQ(XPTheme_Handle_WM_THEMECHANGED(nullptr, host_), 0);  // nothing published yet
  tXPTHEME* xp = Themed();
  ASSERT_NE(xp, nullptr);
  QkUi_SetClassicTheme(TRUE);
  XPTheme_Handle_WM_THEMECHANGED(nullptr, host_);
  EXPECT_EQ(xp->active, 0u);
  for (HTHEME h : xp->hTheme) EXPECT_EQ(h, nullptr);
  EXPECT_EQ(xp->options, 1u);
  QkUi_SetClassicTheme(FALSE);
  XPTheme_Handle_WM_THEMECHANGED(xp, host_);
  EXPECT_EQ(xp->active, 1u);
  for (HTHEME h : xp->hTheme) EXPECT_NE(h, nullptr);
}

TEST_F(XpTheme, OptionWordDecidesWithoutAppProperties) {
  // Option 0 turns visual styles off for the process.
  XPTheme_Default(0);
  ASSERT_EQ(XPTheme_Initialize(qk::XPThemeDefaultRecord(), host_, 0), S_OK);
  tXPTHEME* xp = XPTheme_GetDefault();
  ASSERT_NE(xp, nullptr);
  EXPECT_EQ(xp->active, 0u);
  EXPECT_EQ(GetThemeAppProperties(), 0u);
  EXPECT_EQ(xp->hTheme[QKXPTHEME_BUTTON], nullptr);
  // The lazy initialisation of the library's windows then reads the properties: off.
  ASSERT_EQ(XPTheme_Initialize(xp, host_, 1), S_OK);
  EXPECT_EQ(xp->options, 0u);
  EXPECT_EQ(xp->active, 0u);
  // Option 1 allows everything again.
  xp->options = 1;
  ASSERT_EQ(XPTheme_Initialize(xp, host_, 0), S_OK);
  EXPECT_EQ(xp->active, 1u);
  EXPECT_EQ(GetThemeAppProperties(), STAP_ALLOW_NONCLIENT | STAP_ALLOW_CONTROLS | STAP_ALLOW_WEBCONTENT);
}

// After clean-up the record stays published but empty; the frame-control replacement then draws
// the classic control instead of calling through the cleared entry points.
TEST_F(XpTheme, CleanupLeavesAnInactiveRecordThatStillDraws) {
  tXPTHEME* xp = Themed();
  ASSERT_NE(xp, nullptr);
  const size_t before = QkUi_LiveHandles();
  XPTheme_Cleanup(xp);
  EXPECT_EQ(XPTheme_GetDefault(), xp);
  EXPECT_EQ(xp->active, 0u);
  EXPECT_EQ(xp->hModule, nullptr);
  EXPECT_EQ(xp->DrawThemeBackground, nullptr);
  EXPECT_EQ(QkUi_LiveHandles(), before - QKXPTHEME_COUNT);  // the theme handles were closed
  XpCanvas got, want;
  EXPECT_EQ(XPTheme_DrawFrameControl(got.dc(), &box_, DFCS_BUTTONCHECK | DFCS_CHECKED), S_OK);
  RECT r = box_;
  DrawFrameControl(want.dc(), &r, DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_CHECKED);
  EXPECT_EQ(got.Pixels(), want.Pixels());
  EXPECT_FALSE(got.Blank());
  EXPECT_EQ(XPTheme_Handle_WM_THEMECHANGED(nullptr, host_), 0);
  EXPECT_EQ(xp->active, 0u);
}

}  // namespace

namespace {
// Filling the record again, or resetting it at registration, gives back what it held.
TEST_F(XpTheme, RefillingAndResettingReleaseTheHandles) {
  const size_t start = QkUi_LiveHandles();
  ASSERT_NE(Themed(), nullptr);
  EXPECT_EQ(QkUi_LiveHandles(), start + QKXPTHEME_COUNT);
  ASSERT_NE(Themed(), nullptr);
  EXPECT_EQ(QkUi_LiveHandles(), start + QKXPTHEME_COUNT);
  XPTheme_Default(1);
  EXPECT_EQ(QkUi_LiveHandles(), start);
  EXPECT_EQ(XPTheme_GetDefault(), nullptr);
}
}  // namespace
