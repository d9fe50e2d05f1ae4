// The UI look shared by the kernel's windows: colour indices and blends, cached brushes, pens,
// fonts and cursors, and text extents.
#include "ui/toolkit/qkuitoolkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/qklang.h"
#include "platform/ui/uitest.h"

namespace {

class UiToolkit : public ::testing::Test {
 protected:
  void SetUp() override { QkUIColors_Init(TRUE); }
  void TearDown() override {
    QkUIColors_Init(FALSE);
    QkUIColors_Init(TRUE);
    QkUi_ResetState();
  }
};

TEST_F(UiToolkit, ColourIndices) {
  const struct {
    int index;
    COLORREF expected;
  } cases[] = {
      {COLOR_BTNFACE, GetSysColor(COLOR_BTNFACE)},
      {40, 0x00F000F0},
      {153, CLR_INVALID},
      {112, 0x005C5C5C},
      {-112, 0x005C5C5C},
      {-COLOR_WINDOW, GetSysColor(COLOR_WINDOW)},
      {0x04000F05, GetSysColor(COLOR_WINDOW)},  // opacity 0: colour CC alone
      {0x04FF0F05, GetSysColor(COLOR_WINDOW)},  // opacity 255: CC over BB fully
      {0x04006505, CLR_INVALID},                // BB 101 is an own colour: not a blend index
  };
  for (const auto& c : cases) EXPECT_EQ(QkGetUIColor(c.index), c.expected) << c.index;
  EXPECT_EQ(QkGetSysColor(COLOR_WINDOW), QkGetUIColor(COLOR_WINDOW));
}

TEST_F(UiToolkit, HalfBlendMixesTheTwoColours) {
  const COLORREF over = GetSysColor(COLOR_WINDOW), under = GetSysColor(COLOR_BTNFACE);
  const COLORREF mixed = QkGetUIColor(0x04800F05);
  for (int shift : {0, 8, 16}) {
    const int o = (over >> shift) & 0xFF, u = (under >> shift) & 0xFF, m = (mixed >> shift) & 0xFF;
    EXPECT_NEAR(m, (o + u) / 2, 1) << shift;
  }
}

TEST_F(UiToolkit, BrushesAndPensAreCachedUntilTheColoursAreReset) {
  HBRUSH b = QkGetUIBrush(152);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(QkGetUIBrush(152), b);
  LOGBRUSH lb = {};
  ASSERT_TRUE(GetObjectW(b, sizeof lb, &lb));
  EXPECT_EQ(lb.lbColor, 0x00A2008Fu);
  EXPECT_EQ(QkGetUIBrush(10017), GetStockObject(BLACK_BRUSH));
  EXPECT_NE(QkGetUIBrush(10001), GetStockObject(BLACK_BRUSH));
  EXPECT_EQ(QkGetUIPenWithStyle(5, 3), GetStockObject(BLACK_PEN));
  LOGPEN lp = {};
  ASSERT_TRUE(GetObjectW(QkGetUIPenWithStyle(105, 2), sizeof lp, &lp));  // black, lightened
  EXPECT_EQ(lp.lopnColor, RGB(64, 64, 64));
  const size_t live = QkUi_LiveHandles();
  QkUIColors_Init(FALSE);
  EXPECT_EQ(QkUi_LiveHandles(), live - 3);  // the two brushes and the pen
}

TEST_F(UiToolkit, FontsById) {
  for (int id : {0, 15, 99, 101, 200}) EXPECT_EQ(QkGetUIFont(id), GetStockObject(DEFAULT_GUI_FONT)) << id;
  EXPECT_EQ(QkGetUIFont(100), QkGetUIFont(100));
  HFONT a = QkGetUIFont(17), b = QkGetUIFont(17);
  EXPECT_NE(a, b);
  DeleteObject(a);
  DeleteObject(b);
  LOGFONTW lf = {};
  ASSERT_TRUE(GetObjectW(QkGetUIFont(130), sizeof lf, &lf));
  EXPECT_EQ(lf.lfHeight, -16);
  ASSERT_TRUE(GetObjectW(QkGetUIFont(147), sizeof lf, &lf));
  EXPECT_EQ(lf.lfHeight, -13);
  ASSERT_TRUE(GetObjectW(QkGetUIFont(104), sizeof lf, &lf));
  EXPECT_EQ(lf.lfWeight, 700);
  EXPECT_EQ(std::u16string(lf.lfFaceName), u"MS Shell Dlg 2");
  EXPECT_EQ(lf.lfOutPrecision, OUT_TT_ONLY_PRECIS);
}

TEST_F(UiToolkit, FontSizeRecordsMeasureTheDigitZero) {
  EXPECT_EQ(QkGetUIFontSize(160), nullptr);
  EXPECT_EQ(QkGetUIFontSize(300), nullptr);
  tQKUIFONTSIZE* r = QkGetUIFontSize(100);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(QkGetUIFontSize(100), r);
  SIZE zero = {};
  QkGetTextExtent(QkGetUIFont(100), u"0", 1, &zero);
  EXPECT_EQ(r->cx, zero.cx);
  EXPECT_EQ(r->cy, zero.cy);
  EXPECT_GT(r->cx, 0);
  SIZE whole = {}, three = {};
  QkGetTextExtent(QkGetUIFont(100), u"abcdef", 0, &whole);
  QkGetTextExtent(QkGetUIFont(100), u"abcdef", 3, &three);
  EXPECT_GT(whole.cx, three.cx);
  EXPECT_GT(three.cx, 0);
}

TEST_F(UiToolkit, CursorsById) {
  HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  EXPECT_EQ(QkGetUICursor(32514), LoadCursorW(nullptr, IDC_WAIT));
  EXPECT_EQ(QkGetUICursor(32649), LoadCursorW(nullptr, IDC_HAND));
  for (UINT id : {0u, 80u, 400u, 32700u}) EXPECT_EQ(QkGetUICursor(id), arrow) << id;
  // The kernel's own cursors: one cached cursor per id, a different one at 144 dpi.
  HCURSOR four = QkGetUICursor(4);
  EXPECT_NE(four, arrow);
  EXPECT_EQ(QkGetUICursor(4), four);
  EXPECT_NE(QkGetUICursor(5), four);
  EXPECT_EQ(QkGetUICursor(57), arrow);
  QkUi_SetDpi(144);
  HCURSOR big = QkGetUICursor(4);
  EXPECT_NE(big, four);
  EXPECT_NE(QkGetUICursor(57), arrow);
  ICONINFO ii = {};
  ASSERT_TRUE(GetIconInfo(big, &ii));
  BITMAP bm = {};
  GetObjectW(ii.hbmMask, sizeof bm, &bm);
  EXPECT_EQ(bm.bmWidth, 64);
  DeleteObject(ii.hbmMask);
  if (ii.hbmColor) DeleteObject(ii.hbmColor);
  QkUi_SetDpi(96);
  QkUICursors_Terminate();
  EXPECT_EQ(GetCursor(), arrow);
  EXPECT_FALSE(DestroyCursor(four));  // already destroyed
}

}  // namespace
