// The drawing primitives: edges in UI colours, outlines, and the standard glyph strip.
#include "ui/toolkit/qkuidraw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/ui/uitest.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

constexpr COLORREF kPaper = RGB(250, 250, 250);

// A 40 x 40 target of paper colour; the edge colours of the roles told apart by overrides.
class UiDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    QkUIColors_Init(TRUE);
    QkSetUIColor(0, RGB(255, 0, 0));    // light
    QkSetUIColor(12, RGB(0, 128, 0));   // highlight, shadow, dark shadow
    QkSetUIColor(6, RGB(0, 0, 255));    // middle
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ = CreateBitmap(40, 40, 1, 32, nullptr);
    old_ = SelectObject(dc_, bitmap_);
    Clear();
  }
  void TearDown() override {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
    QkUIColors_Init(FALSE);
    QkUIColors_Init(TRUE);
    QkUi_ResetState();
  }
  void Clear() {
    HBRUSH b = CreateSolidBrush(kPaper);
    const RECT all = {0, 0, 40, 40};
    FillRect(dc_, &all, b);
    DeleteObject(b);
  }
  COLORREF At(int x, int y) { return GetPixel(dc_, x, y); }
  std::vector<DWORD> Pixels() {
    std::vector<DWORD> px(40 * 40);
    QkUi_ReadPixels(dc_, 0, 0, 40, 40, px.data());
    return px;
  }
  // The bounding box of the pixels that are not paper.
  RECT Inked() {
    RECT r = {40, 40, -1, -1};
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x)
        if (At(x, y) != kPaper) {
          r.left = std::min<LONG>(r.left, x);
          r.top = std::min<LONG>(r.top, y);
          r.right = std::max<LONG>(r.right, x + 1);
          r.bottom = std::max<LONG>(r.bottom, y + 1);
        }
    return r;
  }
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
};

const COLORREF kRed = RGB(255, 0, 0), kGreen = RGB(0, 128, 0), kBlue = RGB(0, 0, 255);

TEST_F(UiDraw, EdgesInUiColours) {
  const struct {
    UINT edge, flags;
    BOOL result;
    RECT after;  // the rectangle (0, 0, 10, 10) afterwards
    struct {
      int x, y;
      COLORREF c;
    } px[4];
  } cases[] = {
      // Raised: outer light / dark shadow on the border, inner highlight / shadow inside it.
      {EDGE_RAISED, BF_RECT | BF_ADJUST, TRUE, {2, 2, 8, 8}, {{0, 5, kRed}, {9, 5, kGreen}, {1, 5, kGreen}, {5, 5, kPaper}}},
      // The bottom-right colour wins the corners it shares with the top-left one.
      {BDR_RAISEDOUTER, BF_RECT, TRUE, {0, 0, 10, 10}, {{0, 0, kRed}, {9, 0, kGreen}, {0, 9, kGreen}, {1, 1, kPaper}}},
      // A lone inner edge is drawn on the border: sunken inner is dark shadow / light.
      {BDR_SUNKENINNER, BF_RECT | BF_ADJUST, TRUE, {1, 1, 9, 9}, {{0, 5, kGreen}, {9, 5, kRed}, {1, 5, kPaper}, {5, 0, kGreen}}},
      {BDR_SUNKENINNER, BF_LEFT | BF_SOFT, TRUE, {0, 0, 10, 10}, {{0, 5, kGreen}, {9, 5, kPaper}, {1, 5, kPaper}, {5, 0, kPaper}}},
      {BDR_RAISEDOUTER, BF_LEFT | BF_SOFT, TRUE, {0, 0, 10, 10}, {{0, 5, kGreen}, {1, 5, kPaper}, {9, 5, kPaper}, {5, 0, kPaper}}},
      {BDR_SUNKENINNER, BF_RECT | BF_FLAT, TRUE, {0, 0, 10, 10}, {{0, 5, kRed}, {9, 5, kRed}, {5, 0, kRed}, {5, 9, kRed}}},
      {EDGE_SUNKEN, BF_RECT | BF_MONO, TRUE, {0, 0, 10, 10}, {{0, 5, kGreen}, {1, 5, kGreen}, {9, 5, kGreen}, {5, 5, kPaper}}},
      // The middle alone fills in colour 6.
      {0, BF_MIDDLE, TRUE, {0, 0, 10, 10}, {{0, 0, kBlue}, {9, 9, kBlue}, {5, 5, kBlue}, {10, 10, kPaper}}},
      {0, BF_ADJUST, TRUE, {0, 0, 10, 10}, {{0, 0, kPaper}, {5, 5, kPaper}, {9, 9, kPaper}, {0, 9, kPaper}}},
      {0, 0, TRUE, {0, 0, 10, 10}, {{0, 0, kPaper}, {5, 5, kPaper}, {9, 9, kPaper}, {0, 9, kPaper}}},
      // Both outer edges: refused, nothing drawn. Both inner edges: the rest drawn, no middle.
      {BDR_RAISEDOUTER | BDR_SUNKENOUTER, BF_RECT | BF_MIDDLE | BF_ADJUST, FALSE, {0, 0, 10, 10}, {{0, 5, kPaper}, {5, 5, kPaper}, {9, 5, kPaper}, {1, 5, kPaper}}},
      {BDR_RAISEDOUTER | BDR_INNER, BF_RECT | BF_MIDDLE | BF_ADJUST, FALSE, {1, 1, 9, 9}, {{0, 5, kRed}, {9, 5, kGreen}, {1, 5, kPaper}, {5, 5, kPaper}}},
      // Edges without a side or the middle: refused.
      {EDGE_RAISED, BF_SOFT | BF_ADJUST, FALSE, {0, 0, 10, 10}, {{0, 5, kPaper}, {5, 5, kPaper}, {9, 5, kPaper}, {1, 5, kPaper}}},
  };
  for (const auto& c : cases) {
    Clear();
    RECT r = {0, 0, 10, 10};
    SetDCBrushColor(dc_, RGB(1, 2, 3));
    HGDIOBJ brush = GetCurrentObject(dc_, OBJ_BRUSH);
    EXPECT_EQ(QkDrawEdge(dc_, &r, c.edge, c.flags), c.result) << c.edge << " " << c.flags;
    EXPECT_TRUE(EqualRect(&r, &c.after)) << c.edge << " " << c.flags << ": " << r.left << "," << r.top << ","
                                         << r.right << "," << r.bottom;
    for (const auto& p : c.px) EXPECT_EQ(At(p.x, p.y), p.c) << c.edge << " " << c.flags << " at " << p.x << "," << p.y;
    EXPECT_EQ(GetDCBrushColor(dc_), RGB(1, 2, 3));
    EXPECT_EQ(GetCurrentObject(dc_, OBJ_BRUSH), brush);
  }
}

TEST_F(UiDraw, SquareOutlines) {
  tQKOUTLINE o = {};
  o.edges = BF_RECT | BF_ADJUST;
  o.lineIndex = 0;
  o.width = 3;
  SetBkColor(dc_, RGB(9, 9, 9));
  RECT r = {0, 0, 20, 20};
  ASSERT_TRUE(QkDrawOutline(dc_, &r, &o));
  const RECT shrunk = {3, 3, 17, 17};
  EXPECT_TRUE(EqualRect(&r, &shrunk));
  for (POINT p : {POINT{2, 10}, POINT{10, 2}, POINT{17, 10}, POINT{10, 17}, POINT{0, 0}, POINT{19, 19}})
    EXPECT_EQ(At(p.x, p.y), kRed) << p.x << "," << p.y;
  for (POINT p : {POINT{3, 10}, POINT{16, 10}, POINT{10, 10}, POINT{20, 20}}) EXPECT_EQ(At(p.x, p.y), kPaper);
  EXPECT_EQ(GetBkColor(dc_), RGB(9, 9, 9));

  // The middle in the fill colour; COLORREFs in place of indices; only the sides asked for.
  Clear();
  o = {};
  o.options = QKOUTLINE_LINE_COLORREF | QKOUTLINE_FILL_COLORREF;
  o.edges = BF_LEFT | BF_MIDDLE;
  o.lineColour = RGB(1, 1, 1);
  o.fillColour = RGB(2, 2, 2);
  r = {0, 0, 20, 20};
  ASSERT_TRUE(QkDrawOutline(dc_, &r, &o));
  EXPECT_EQ(At(0, 19), RGB(1, 1, 1));
  EXPECT_EQ(At(1, 0), RGB(2, 2, 2));
  EXPECT_EQ(At(19, 19), RGB(2, 2, 2));

  // The tint palette: index colours from its columns, COLORREFs inverted.
  const struct {
    DWORD edges, options, index, colour;
    COLORREF expected;
  } tints[] = {
      {QKOUTLINE_TINT, 0, 20, 0, 0x007BBDFF},
      {QKOUTLINE_TINT | QKOUTLINE_TINT_SECOND, 0, 20, 0, 0x00BE7DFF},
      {QKOUTLINE_TINT, 0, 3, 0, 0x0000FF00},
      {QKOUTLINE_TINT | QKOUTLINE_TINT_SECOND, 0, 3, 0, 0x0000FFFF},
      {QKOUTLINE_TINT, QKOUTLINE_LINE_COLORREF, 0, 0x00123456, 0x00EDCBA9},
  };
  for (const auto& t : tints) {
    o = {};
    o.edges = BF_TOP | t.edges;
    o.options = t.options;
    o.lineIndex = t.index;
    o.lineColour = t.colour;
    r = {0, 0, 20, 20};
    ASSERT_TRUE(QkDrawOutline(dc_, &r, &o));
    EXPECT_EQ(At(10, 0), t.expected) << t.index;
  }

  // Refused: the DrawEdge-only flags and empty rectangles, with nothing drawn.
  Clear();
  for (DWORD bad : {BF_SOFT, BF_FLAT, BF_MONO, BF_DIAGONAL}) {
    o = {};
    o.edges = BF_RECT | BF_MIDDLE | bad;
    r = {0, 0, 20, 20};
    EXPECT_FALSE(QkDrawOutline(dc_, &r, &o)) << bad;
  }
  o = {};
  o.edges = BF_RECT;
  r = {5, 5, 5, 20};
  EXPECT_FALSE(QkDrawOutline(dc_, &r, &o));
  o.edges = BF_MIDDLE | BF_ADJUST;  // no side: nothing, not even the middle
  r = {0, 0, 20, 20};
  EXPECT_TRUE(QkDrawOutline(dc_, &r, &o));
  EXPECT_EQ(Inked().right, -1);
}

TEST_F(UiDraw, RoundedOutlines) {
  ULONG_PTR token = 0;
  const Gdiplus::GdiplusStartupInput input = {1, nullptr, FALSE, FALSE};
  ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Gdiplus::Ok);
  tQKOUTLINE o = {};
  o.edges = BF_RECT | BF_ADJUST;
  o.width = 1;
  o.radius = 4;
  RECT r = {0, 0, 20, 20};
  ASSERT_TRUE(QkDrawOutline(dc_, &r, &o));
  const RECT shrunk = {1, 1, 19, 19};
  EXPECT_TRUE(EqualRect(&r, &shrunk));
  EXPECT_EQ(At(10, 0), kRed);
  EXPECT_EQ(At(0, 10), kRed);
  EXPECT_EQ(At(19, 10), kRed);
  EXPECT_EQ(At(10, 19), kRed);
  EXPECT_EQ(At(0, 0), kPaper);  // the corners are round
  EXPECT_EQ(At(19, 19), kPaper);
  EXPECT_NE(At(1, 1), kPaper);  // the arc passes by
  EXPECT_EQ(At(10, 10), kPaper);

  // A radius above half the width is square.
  Clear();
  o.edges = BF_RECT;
  r = {0, 0, 9, 20};
  o.radius = 5;
  ASSERT_TRUE(QkDrawOutline(dc_, &r, &o));
  EXPECT_EQ(At(0, 0), kRed);
  EXPECT_EQ(At(8, 19), kRed);

  // Half corners: the top side alone draws the halves next to it, 225-270 and 270-315.
  auto topLeftInk = [&](DWORD options) {
    Clear();
    tQKOUTLINE t = {};
    t.options = options | QKOUTLINE_NO_ANTIALIAS;
    t.edges = BF_TOP;
    t.radius = 6;
    RECT rr = {0, 0, 30, 30};
    EXPECT_TRUE(QkDrawOutline(dc_, &rr, &t));
    int ink = 0;
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x) ink += At(x, y) != kPaper;
    EXPECT_EQ(At(0, 6), kPaper);  // the left side's half stays undrawn
    EXPECT_EQ(At(15, 0), kRed);
    return ink;
  };
  EXPECT_EQ(topLeftInk(0), 0);
  EXPECT_GT(topLeftInk(QKOUTLINE_HALF_CORNERS), 0);
  GdiplusShutdown(token);

  // Without the host's start-up nothing round is drawn, but the rectangle still moves in.
  Clear();
  o.edges = BF_RECT | BF_ADJUST;
  o.radius = 4;
  r = {0, 0, 20, 20};
  EXPECT_TRUE(QkDrawOutline(dc_, &r, &o));
  EXPECT_TRUE(EqualRect(&r, &shrunk));
}

// The glyph pixels, as a test of the strip's bit and row order.
const WORD kRows[15][10] = {
    {0x000, 0x000, 0x060, 0x060, 0x1F8, 0x1F8, 0x060, 0x060, 0x000, 0x000},
    {0x000, 0x000, 0x000, 0x000, 0x1F8, 0x1F8, 0x000, 0x000, 0x000, 0x000},
    {0x000, 0x30C, 0x198, 0x0F0, 0x060, 0x0F0, 0x198, 0x30C, 0x000, 0x000},
    {0x00, 0x3E, 0x1C, 0x08, 0x00, 0x00},
    {0x000, 0x010, 0x030, 0x070, 0x0F0, 0x070, 0x030, 0x010, 0x000, 0x000},
    {0x000, 0x080, 0x0C0, 0x0E0, 0x0F0, 0x0E0, 0x0C0, 0x080, 0x000, 0x000},
    {0x010, 0x038, 0x070, 0x0E0, 0x1C0, 0x0E0, 0x070, 0x038, 0x010, 0x000},
    {0x080, 0x1C0, 0x0E0, 0x070, 0x038, 0x070, 0x0E0, 0x1C0, 0x080, 0x000},
    {0x000, 0x000, 0x000, 0x040, 0x0E0, 0x1F0, 0x3F8, 0x000, 0x000, 0x000},
    {0x000, 0x000, 0x000, 0x3F8, 0x1F0, 0x0E0, 0x040, 0x000, 0x000, 0x000},
    {0x000, 0x000, 0x040, 0x0E0, 0x1F0, 0x3B8, 0x71C, 0x208, 0x000, 0x000},
    {0x000, 0x000, 0x208, 0x71C, 0x3B8, 0x1F0, 0x0E0, 0x040, 0x000, 0x000},
    {0x000, 0x090, 0x198, 0x39C, 0x79E, 0x39C, 0x198, 0x090, 0x000, 0x000},
    {0x006, 0x006, 0x000, 0x000, 0x066, 0x066, 0x000, 0x000, 0x666, 0x666},
    {0x000, 0x004, 0x00C, 0x01C, 0x238, 0x370, 0x3E0, 0x1C0, 0x080, 0x000},
};

TEST_F(UiDraw, GlyphsOfTheStrip) {
  for (int n = 0; n < 15; ++n) {
    Clear();
    const bool small = n == 3;
    const POINT at = {small ? 13 : 16, small ? 13 : 15};  // top left (10, 10)
    QkDrawStandardUIGlyph(dc_, &at, nullptr, n, 0, RGB(0, 0, 0), RGB(255, 255, 255));
    const int w = small ? 7 : 12, h = small ? 6 : 10;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool ink = kRows[n][y] & (1u << (w - 1 - x));
        ASSERT_EQ(At(10 + x, 10 + y), ink ? RGB(0, 0, 0) : RGB(255, 255, 255)) << n << ": " << x << "," << y;
      }
    EXPECT_EQ(At(9, 10), kPaper);
    EXPECT_EQ(At(10 + w, 10), kPaper) << n;
  }
  // Placement: glyph 3 centred in (0, 0, 20, 20) starts at (6, 7); glyph 14 at point (10, 10) at (4, 5).
  Clear();
  const RECT box = {0, 0, 20, 20};
  QkDrawStandardUIGlyph(dc_, nullptr, &box, 3, 0, RGB(0, 0, 0), RGB(255, 255, 255));
  RECT ink = Inked();
  const RECT three = {6, 7, 13, 13};
  EXPECT_TRUE(EqualRect(&ink, &three)) << ink.left << "," << ink.top << "," << ink.right << "," << ink.bottom;
  Clear();
  const POINT ten = {10, 10};
  QkDrawStandardUIGlyph(dc_, &ten, nullptr, 14, 0, RGB(0, 0, 0), RGB(255, 255, 255));
  ink = Inked();
  const RECT fourteen = {4, 5, 16, 15};
  EXPECT_TRUE(EqualRect(&ink, &fourteen)) << ink.left << "," << ink.top << "," << ink.right << "," << ink.bottom;
  // A rectangle narrower than the glyph: it starts at the rectangle and takes its width.
  Clear();
  const RECT narrow = {20, 20, 26, 24};
  QkDrawStandardUIGlyph(dc_, nullptr, &narrow, 0, 0, RGB(0, 0, 0), RGB(255, 255, 255));
  ink = Inked();
  EXPECT_TRUE(EqualRect(&ink, &narrow)) << ink.left << "," << ink.top << "," << ink.right << "," << ink.bottom;
  // The scroll arrows are glyphs 4, 5, 8 and 9; numbers outside the strip draw nothing.
  const int plain[4] = {4, 5, 8, 9};
  for (int arrow = -4; arrow < 0; ++arrow) {
    Clear();
    QkDrawStandardUIGlyph(dc_, &ten, nullptr, arrow, 0, RGB(0, 0, 0), RGB(255, 255, 255));
    const std::vector<DWORD> a = Pixels();
    Clear();
    QkDrawStandardUIGlyph(dc_, &ten, nullptr, plain[arrow + 4], 0, RGB(0, 0, 0), RGB(255, 255, 255));
    EXPECT_EQ(a, Pixels()) << arrow;
  }
  Clear();
  EXPECT_FALSE(QkBltStandardUIGlyph(dc_, &ten, nullptr, 15, 0));
  EXPECT_FALSE(QkBltStandardUIGlyph(dc_, &ten, nullptr, -5, 0));
  EXPECT_FALSE(QkBltStandardUIGlyph(dc_, nullptr, nullptr, 0, 0));
  EXPECT_EQ(Inked().right, -1);
}

TEST_F(UiDraw, GlyphLooks) {
  const POINT at = {16, 15};  // glyph 0 (plus) from (10, 10): ink at (13..18, 12..17)
  SetTextColor(dc_, RGB(7, 7, 7));
  SetBkColor(dc_, RGB(8, 8, 8));
  SetDCBrushColor(dc_, RGB(9, 9, 9));
  HGDIOBJ brush = GetCurrentObject(dc_, OBJ_BRUSH);
  // Transparent and brush: the background stays; the glyph takes the foreground.
  for (UINT flags : {QKGLYPH_TRANSPARENT, QKGLYPH_BRUSH, QKGLYPH_BRUSH | QKGLYPH_TRANSPARENT}) {
    Clear();
    QkDrawStandardUIGlyph(dc_, &at, nullptr, 0, flags, RGB(200, 0, 0), kPaper ^ 0x0F0F0F);
    EXPECT_EQ(At(15, 14), RGB(200, 0, 0)) << flags;
    EXPECT_EQ(At(10, 10), kPaper) << flags;
    EXPECT_EQ(At(21, 19), kPaper) << flags;
  }
  // Disabled: embossed in COLOR_GRAYTEXT over COLOR_BTNHIGHLIGHT one pixel down and right.
  for (UINT ui : {0u, QKGLYPH_UICOLORS}) {
    ASSERT_TRUE(QkSetUIColor(COLOR_GRAYTEXT, RGB(100, 0, 100)));
    ASSERT_TRUE(QkSetUIColor(COLOR_BTNHIGHLIGHT, RGB(0, 100, 100)));
    const COLORREF grey = ui ? RGB(100, 0, 100) : GetSysColor(COLOR_GRAYTEXT);
    const COLORREF light = ui ? RGB(0, 100, 100) : GetSysColor(COLOR_BTNHIGHLIGHT);
    Clear();
    QkDrawStandardUIGlyph(dc_, &at, nullptr, 1, QKGLYPH_DISABLED | ui, RGB(200, 0, 0), RGB(0, 0, 0));
    // The minus: rows 4-5, columns 3-8 of the cell.
    EXPECT_EQ(At(13, 14), grey) << ui;
    EXPECT_EQ(At(18, 15), grey) << ui;
    EXPECT_EQ(At(19, 16), light) << ui;
    EXPECT_EQ(At(14, 16), light) << ui;
    EXPECT_EQ(At(13, 16), kPaper) << ui;
    EXPECT_EQ(At(10, 10), kPaper) << ui;
  }
  EXPECT_EQ(GetTextColor(dc_), RGB(7, 7, 7));
  EXPECT_EQ(GetBkColor(dc_), RGB(8, 8, 8));
  EXPECT_EQ(GetDCBrushColor(dc_), RGB(9, 9, 9));
  EXPECT_EQ(GetCurrentObject(dc_, OBJ_BRUSH), brush);
  // The strip lives until the caches are emptied.
  const size_t live = QkUi_LiveHandles();
  QkUIColors_Init(FALSE);
  EXPECT_EQ(QkUi_LiveHandles(), live - 2);
}

}  // namespace
