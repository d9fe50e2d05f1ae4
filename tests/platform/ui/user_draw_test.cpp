// Drawing services of the window manager: system colours, rectangles, focus rectangles, edges,
// icons, and the golden scene of edges, frame-control glyphs, focus rectangles and text.
#include <sys/stat.h>

#include <cstdlib>

#include "ui_fixture.h"

namespace {

// QK_TEST_DATA_DIR has to be defined as a string by the build, since it goes straight into a
// std::string.
std::string DrawGolden(const char* name) { return std::string(QK_TEST_DATA_DIR) + "/ui/" + name; }

// The scene: every DrawEdge pair and flag form, the frame-control glyphs in their states, a
// focus rectangle drawn twice (nothing) and once, and text.
void DrawScene(HDC dc) {
  // Matches the 400 x 300 bitmap the golden test passes in. The fill leaves no pixel dependent on
  // what the bitmap held before.
  RECT all = {0, 0, 400, 300};
  // FillRect takes a system colour index plus one in place of a brush; the one keeps index 0 apart
  // from a null handle.
  FillRect(dc, &all, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));
  const UINT edges[] = {EDGE_RAISED, EDGE_SUNKEN, EDGE_ETCHED, EDGE_BUMP, BDR_RAISEDOUTER, BDR_SUNKENOUTER,
                        BDR_RAISEDINNER, BDR_SUNKENINNER};
  const UINT flags[] = {BF_RECT, BF_RECT | BF_SOFT, BF_RECT | BF_FLAT, BF_RECT | BF_MONO | BF_MIDDLE,
                        BF_TOPLEFT, BF_BOTTOMRIGHT, BF_DIAGONAL_ENDTOPRIGHT | BF_MIDDLE, BF_DIAGONAL_ENDBOTTOMLEFT};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      // Cells are 22 x 16 on a pitch of 26 x 20, which leaves 4 pixels between them. The last one
      // (i = 7, j = 7) spans 186..208 by 144..160, so the grid ends above the controls at y = 170.
      RECT rc = {4 + j * 26, 4 + i * 20, 4 + j * 26 + 22, 4 + i * 20 + 16};
      DrawEdge(dc, &rc, edges[i], flags[j]);
    }
  struct Control {
    UINT type, state;
    int w, h;
  } controls[] = {
      {DFC_BUTTON, DFCS_BUTTONPUSH, 30, 16},
      {DFC_BUTTON, DFCS_BUTTONPUSH | DFCS_PUSHED, 30, 16},
      {DFC_BUTTON, DFCS_BUTTONPUSH | DFCS_FLAT, 30, 16},
      {DFC_BUTTON, DFCS_BUTTONCHECK, 13, 13},
      {DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_CHECKED, 13, 13},
      {DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_CHECKED | DFCS_INACTIVE, 13, 13},
      {DFC_BUTTON, DFCS_BUTTON3STATE | DFCS_CHECKED, 13, 13},
      {DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_CHECKED | DFCS_FLAT, 13, 13},
      {DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_HOT, 13, 13},
      {DFC_BUTTON, DFCS_BUTTONRADIO, 13, 13},
      {DFC_BUTTON, DFCS_BUTTONRADIO | DFCS_CHECKED, 13, 13},
      {DFC_BUTTON, DFCS_BUTTONRADIO | DFCS_CHECKED | DFCS_PUSHED, 13, 13},
      {DFC_SCROLL, DFCS_SCROLLUP, 17, 17},
      {DFC_SCROLL, DFCS_SCROLLDOWN | DFCS_PUSHED, 17, 17},
      {DFC_SCROLL, DFCS_SCROLLLEFT | DFCS_INACTIVE, 17, 17},
      {DFC_SCROLL, DFCS_SCROLLRIGHT | DFCS_FLAT, 17, 17},
      {DFC_SCROLL, DFCS_SCROLLCOMBOBOX, 17, 17},
      {DFC_MENU, DFCS_MENUARROW, 13, 13},
      {DFC_MENU, DFCS_MENUCHECK, 13, 13},
      {DFC_MENU, DFCS_MENUBULLET, 13, 13},
      {DFC_CAPTION, DFCS_CAPTIONCLOSE, 16, 14},
  };
  // Each control starts 3 pixels after the one before: the first at 4, the second at 4 + 30 + 3 =
  // 37. Inserting or resizing an entry therefore shifts all later ones and changes the golden
  // picture.
  int x = 4;
  for (const Control& c : controls) {
    RECT rc = {x, 170, x + c.w, 170 + c.h};
    DrawFrameControl(dc, &rc, c.type, c.state);
    x += c.w + 3;
  }
  RECT focus = {4, 195, 100, 215};
  DrawFocusRect(dc, &focus);
  DrawFocusRect(dc, &focus);
  RECT focus2 = {110, 195, 200, 215};
  DrawFocusRect(dc, &focus2);
  // The previous font goes back at the end, but the transparent background mode stays set on the
  // DC.
  HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  RECT text = {4, 225, 396, 296};
  // Without DT_NOPREFIX the ampersand is not printed but underlines the D, so the scene covers
  // prefix drawing as well as wrapping.
  DrawTextW(dc, u"&Drawing layer: edges, glyphs, focus rectangles and text that wraps over more than one line.",
            -1, &text, DT_WORDBREAK);
  SelectObject(dc, old);
}

}  // namespace

TEST(UserDraw, SystemColoursAndTheirBrushes) {
  EXPECT_EQ(GetSysColor(COLOR_BTNFACE), RGB(240, 240, 240));
  EXPECT_EQ(GetSysColor(COLOR_WINDOW), RGB(255, 255, 255));
  // An index out of range gives 0, which is also the value of black, so the result alone does not
  // tell the two apart.
  EXPECT_EQ(GetSysColor(99), 0u);
  HBRUSH b = GetSysColorBrush(COLOR_HIGHLIGHT);
  LOGBRUSH lb;
  // Fatal on failure, because lb would otherwise be read uninitialised.
  ASSERT_EQ(GetObjectW(b, sizeof(lb), &lb), int(sizeof(lb)));
  EXPECT_EQ(lb.lbColor, GetSysColor(COLOR_HIGHLIGHT));
  EXPECT_TRUE(DeleteObject(b));  // stock: stays
  EXPECT_EQ(GetSysColorBrush(COLOR_HIGHLIGHT), b);
  EXPECT_EQ(GetSysColorBrush(31), nullptr);
}

TEST(UserDraw, RectangleHelpers) {
  RECT a, b = {0, 0, 10, 10}, c = {5, 5, 20, 20}, out;
  SetRect(&a, 1, 2, 3, 4);
  EXPECT_EQ(a.bottom, 4);
  EXPECT_TRUE(IntersectRect(&out, &b, &c));
  EXPECT_EQ(out.left, 5);
  EXPECT_TRUE(UnionRect(&out, &b, &c));
  EXPECT_EQ(out.right, 20);
  const RECT far = {30, 30, 40, 40};
  // out still holds the union from above, so the empty result proves that a failed intersection
  // clears it.
  EXPECT_FALSE(IntersectRect(&out, &b, &far));
  EXPECT_TRUE(IsRectEmpty(&out));
  const RECT leftHalf = {0, 0, 5, 10};
  // The subtracted part spans the full height of b, so a plain rectangle remains: 5, 0, 10, 10.
  EXPECT_TRUE(SubtractRect(&out, &b, &leftHalf));
  EXPECT_EQ(out.left, 5);
  // Left and top edges belong to the rectangle, right and bottom do not.
  EXPECT_TRUE(PtInRect(&b, POINT{0, 9}));
  EXPECT_FALSE(PtInRect(&b, POINT{10, 0}));
  InflateRect(&a, 1, 1);
  OffsetRect(&a, 10, 0);
  // {1, 2, 3, 4} grows to {0, 1, 4, 5} and then moves to {10, 1, 14, 5}.
  EXPECT_EQ(a.left, 10);
  EXPECT_FALSE(SetRect(nullptr, 0, 0, 0, 0));
}

TEST(UserDraw, FillFrameInvertAndFocus) {
  Dib d(10, 10, 32);
  PatBlt(d.dc, 0, 0, 10, 10, WHITENESS);
  RECT rc = {1, 1, 9, 9};
  SetROP2(d.dc, R2_XORPEN);  // FillRect does not use the binary raster mode
  EXPECT_TRUE(FillRect(d.dc, &rc, reinterpret_cast<HBRUSH>(COLOR_HIGHLIGHT + 1)));
  EXPECT_EQ(GetPixel(d.dc, 1, 1), GetSysColor(COLOR_HIGHLIGHT));
  // The right and bottom edges are exclusive: the fill covers 1 to 8, so (9, 9) keeps its white.
  EXPECT_EQ(GetPixel(d.dc, 9, 9), RGB(255, 255, 255));
  EXPECT_TRUE(FrameRect(d.dc, &rc, GetSysColorBrush(COLOR_WINDOWTEXT)));
  // The frame is one pixel wide and lies inside the rectangle: column 8 is border, column 7 still
  // shows the fill.
  EXPECT_EQ(GetPixel(d.dc, 8, 4), 0u);
  EXPECT_EQ(GetPixel(d.dc, 7, 4), GetSysColor(COLOR_HIGHLIGHT));
  EXPECT_TRUE(InvertRect(d.dc, &rc));
  EXPECT_EQ(GetPixel(d.dc, 8, 4), RGB(255, 255, 255));
  // 40 stands for colour index 39, which does not exist, so the call has to fail.
  EXPECT_FALSE(FillRect(d.dc, &rc, reinterpret_cast<HBRUSH>(40)));
  EXPECT_FALSE(FillRect(nullptr, &rc, GetSysColorBrush(0)));
  // A focus rectangle twice gives back the pixels; once it dots the border.
  std::vector<DWORD> before = Pixels(d.dc, 0, 0, 10, 10);
  DrawFocusRect(d.dc, &rc);
  EXPECT_NE(Pixels(d.dc, 0, 0, 10, 10), before);
  // Index 11 is pixel (1, 1) and 12 is (2, 1). GetPixel orders its bytes as 0x00BBGGRR and Pixels
  // as 0x00RRGGBB; the comparison holds because the inverted border is white, the same in both.
  EXPECT_NE(GetPixel(d.dc, 1, 1), before[11]);
  EXPECT_EQ(GetPixel(d.dc, 2, 1), before[12]);
  DrawFocusRect(d.dc, &rc);
  EXPECT_EQ(Pixels(d.dc, 0, 0, 10, 10), before);
}

TEST(UserDraw, EdgesAdjustAndColour) {
  Dib d(10, 10, 32);
  RECT rc = {0, 0, 10, 10};
  ASSERT_TRUE(DrawEdge(d.dc, &rc, EDGE_SUNKEN, BF_RECT | BF_ADJUST | BF_MIDDLE));
  // BF_ADJUST shrinks rc by the two-pixel edge on each drawn side, leaving 2..8.
  EXPECT_EQ(rc.left, 2);
  EXPECT_EQ(rc.bottom, 8);
  EXPECT_EQ(GetPixel(d.dc, 0, 0), GetSysColor(COLOR_BTNSHADOW));
  EXPECT_EQ(GetPixel(d.dc, 9, 9), GetSysColor(COLOR_BTNHIGHLIGHT));
  EXPECT_EQ(GetPixel(d.dc, 1, 1), GetSysColor(COLOR_3DDKSHADOW));
  EXPECT_EQ(GetPixel(d.dc, 8, 8), GetSysColor(COLOR_3DLIGHT));
  EXPECT_EQ(GetPixel(d.dc, 5, 5), GetSysColor(COLOR_BTNFACE));
  // The top-right corner belongs to the bottom-right colour.
  EXPECT_EQ(GetPixel(d.dc, 9, 0), GetSysColor(COLOR_BTNHIGHLIGHT));
  // Reset, since the call above changed rc. With BF_LEFT alone only the left side may move.
  rc = {0, 0, 10, 10};
  ASSERT_TRUE(DrawEdge(d.dc, &rc, EDGE_RAISED, BF_LEFT | BF_ADJUST));
  EXPECT_EQ(rc.left, 2);
  EXPECT_EQ(rc.top, 0);
  EXPECT_FALSE(DrawEdge(d.dc, nullptr, EDGE_RAISED, BF_RECT));
}

// Controls drawn pixel by pixel: a rectangle past the size limit is refused, one whose far edges
// come in reverse order is empty (their difference does not fit an int) and draws nothing.
TEST(UserDraw, PixelDrawnControlsOfFarOrHugeRectangles) {
  Dib d(10, 10, 32);
  const RECT blank = {0, 0, 10, 10};
  FillRect(d.dc, &blank, GetSysColorBrush(COLOR_WINDOW));
  // In the first case right minus left is -2684099759, which would wrap to a positive 1610867537.
  // In the second the width is 4000000000, which would wrap to a negative number and pass for
  // empty. TRUE means the call succeeds, even where nothing is drawn.
  const struct {
    RECT rc;
    BOOL drawn;
  } cases[] = {
      {{1335990080, 1335990080, -1348109679, -1348109679}, TRUE},
      {{-2000000000, 0, 2000000000, 10}, FALSE},
      {{0, 0, 0x401, 10}, FALSE},
  };
  for (const auto& c : cases) {
    RECT rc = c.rc;
    EXPECT_EQ(DrawFrameControl(d.dc, &rc, DFC_BUTTON, DFCS_BUTTONRADIO), c.drawn) << c.rc.left;
    EXPECT_EQ(DrawFrameControl(d.dc, &rc, DFC_BUTTON, DFCS_BUTTONCHECK), c.drawn) << c.rc.left;
    EXPECT_EQ(DrawEdge(d.dc, &rc, EDGE_RAISED, BF_DIAGONAL_ENDTOPRIGHT), c.drawn) << c.rc.left;
  }
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) ASSERT_EQ(GetPixel(d.dc, x, y), GetSysColor(COLOR_WINDOW)) << x << "," << y;
}

TEST(UserDraw, IconsThroughTheirMasks) {
  // A 2 x 2 icon: the AND mask keeps the right column, the colour draws the left one.
  const BYTE andBits[4] = {0x40, 0, 0x40, 0};
  HBITMAP mask = CreateBitmap(2, 2, 1, 1, andBits);
  Dib colour(2, 2, 32);
  SetPixel(colour.dc, 0, 0, RGB(255, 0, 0));
  SetPixel(colour.dc, 0, 1, RGB(0, 255, 0));
  SelectObject(colour.dc, colour.old);  // let go of the bitmap before making the icon
  ICONINFO ii = {TRUE, 0, 0, mask, colour.bmp};
  HICON icon = CreateIconIndirect(&ii);
  SelectObject(colour.dc, colour.bmp);
  ASSERT_NE(icon, nullptr);
  Dib d(4, 4, 32);
  for (int i = 0; i < 16; ++i) SetPixel(d.dc, i % 4, i / 4, RGB(10, 20, 30));
  // Zero sizes without DI_DEFAULTSIZE mean the icon's own 2 x 2, so it covers 1..2 both ways.
  ASSERT_TRUE(DrawIconEx(d.dc, 1, 1, icon, 0, 0, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(GetPixel(d.dc, 1, 1), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(d.dc, 1, 2), RGB(0, 255, 0));
  EXPECT_EQ(GetPixel(d.dc, 2, 1), RGB(10, 20, 30));
  // Stretched to 4 x 4 from the origin.
  ASSERT_TRUE(DrawIconEx(d.dc, 0, 0, icon, 4, 4, 0, nullptr, DI_NORMAL));
  // Each icon pixel now covers 2 x 2: (1, 1) comes from the upper left one, (1, 3) from the lower
  // left.
  EXPECT_EQ(GetPixel(d.dc, 1, 1), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(d.dc, 1, 3), RGB(0, 255, 0));
  ICONINFO back;
  // GetIconInfo creates new bitmaps that the caller must delete.
  ASSERT_TRUE(GetIconInfo(icon, &back));
  BITMAP bm;
  GetObjectW(back.hbmColor, sizeof(bm), &bm);
  EXPECT_EQ(bm.bmWidth, 2);
  DeleteObject(back.hbmColor);
  DeleteObject(back.hbmMask);
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_FALSE(DestroyIcon(icon));
  EXPECT_FALSE(DrawIconEx(d.dc, 0, 0, icon, 0, 0, 0, nullptr, DI_NORMAL));
  // The icon was built from copies, so the mask still belongs to the test.
  DeleteObject(mask);
}

TEST(DrawGolden, SceneMatchesAndAOnePixelChangeFails) {
  Dib d(400, 300, 32);
  DrawScene(d.dc);
  char message[600];
  const std::string golden = DrawGolden("scene.png");
  EXPECT_TRUE(QkUi_CompareGolden(d.dc, golden.c_str(), 16, 5, message, sizeof(message))) << message;
  // An updating run ends here; the comparisons below are meant to fail.
  if (const char* u = std::getenv("QK_UPDATE_GOLDENS"); u && std::string(u) == "1") return;
  // One pixel off: an exact comparison fails and leaves the pictures for a person to look at.
  const std::string dir = ::testing::TempDir();
  setenv("QK_UI_ARTIFACTS", dir.c_str(), 1);
  // Flips the lowest bit of blue, so the pixel changes by one level whatever its colour.
  SetPixel(d.dc, 200, 150, GetPixel(d.dc, 200, 150) ^ 0x010000);
  EXPECT_FALSE(QkUi_CompareGolden(d.dc, golden.c_str(), 0, 0, message, sizeof(message)));
  EXPECT_NE(std::string(message).find("1 pixels differ"), std::string::npos) << message;
  struct stat st;
  // The artifact names come from the golden's base name, scene.
  EXPECT_EQ(stat((dir + "/scene.diff.png").c_str(), &st), 0);
  EXPECT_EQ(stat((dir + "/scene.actual.png").c_str(), &st), 0);
  unsetenv("QK_UI_ARTIFACTS");
  EXPECT_FALSE(QkUi_CompareGolden(d.dc, "/nonexistent/golden.png", 0, 0, message, sizeof(message)));
}
