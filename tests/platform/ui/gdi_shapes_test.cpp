// Lines, shapes, pens, brushes, regions and clipping: the table of pixel rules, the binary
// raster modes, region combination against pixman, and the clip queries.
#include <pixman.h>

#include <functional>
#include <random>

#include "ui_fixture.h"

namespace {

// Draws small pictures into in-memory bitmaps and compares pixels, and checks region and clip
// arithmetic by its results and return codes. Table entries run on a fresh white bitmap, and
// Sketch turns the outcome into text through this legend, one character per colour. Raster modes
// are compared with a truth table computed in the test, and region combinations with the same
// operations done by pixman. The remaining tests probe chosen pixels or points where an edge rule
// decides the answer, and pass huge or invalid arguments to see them handled or refused.
const std::vector<std::pair<char, COLORREF>> kLegend = {
    {'.', RGB(255, 255, 255)}, {'#', RGB(0, 0, 0)}, {'r', RGB(255, 0, 0)}, {'b', RGB(0, 0, 255)},
    {'f', RGB(240, 240, 240)}, {'g', RGB(0, 255, 0)}};

// One drawing and its expected picture. The draw function gets a white w x h surface in a new DC,
// so it can leave colours, modes and selections changed without affecting the next rule.
struct Rule {
  const char* name;
  int w, h;
  std::function<void(HDC)> draw;
  // Rows run from top to bottom and each ends in a newline. Null means that the drawing runs but
  // no picture is compared.
  const char* want;
};

}  // namespace

TEST(PixelRules, OneTable) {
  const Rule rules[] = {
      {"Rectangle leaves out the right and bottom edges", 6, 5,
       [](HDC dc) {
         SelectObject(dc, GetStockObject(NULL_BRUSH));
         // The box covers columns 1 to 4 and rows 1 to 3, because column 5 and row 4 are excluded.
         // The null brush keeps the inside white so that the outline shows.
         Rectangle(dc, 1, 1, 5, 4);
       },
       "......\n"
       ".####.\n"
       ".#..#.\n"
       ".####.\n"
       "......\n"},
      {"Rectangle with a null pen is one smaller", 6, 4,
       [](HDC dc) {
         SelectObject(dc, GetStockObject(NULL_PEN));
         SelectObject(dc, GetStockObject(BLACK_BRUSH));
         Rectangle(dc, 1, 1, 5, 4);
       },
       "......\n"
       ".###..\n"
       ".###..\n"
       "......\n"},
      {"LineTo leaves out the last pixel", 6, 3,
       [](HDC dc) {
         MoveToEx(dc, 1, 1, nullptr);
         LineTo(dc, 5, 1);
       },
       "......\n"
       ".####.\n"
       "......\n"},
      {"A diagonal LineTo", 5, 5,
       [](HDC dc) {
         MoveToEx(dc, 0, 0, nullptr);
         LineTo(dc, 4, 4);
       },
       "#....\n"
       ".#...\n"
       "..#..\n"
       "...#.\n"
       ".....\n"},
      {"PS_DOT: three on, three off, gaps in the background colour when opaque", 14, 2,
       [](HDC dc) {
         HPEN dot = CreatePen(PS_DOT, 1, RGB(255, 0, 0));
         DeleteObject(SelectObject(dc, dot));
         // The gaps take this colour only while the background mode is OPAQUE, the default of a
         // new DC. The second line is drawn with TRANSPARENT and leaves them white.
         SetBkColor(dc, RGB(0, 0, 255));
         MoveToEx(dc, 0, 0, nullptr);
         LineTo(dc, 14, 0);
         SetBkMode(dc, TRANSPARENT);
         MoveToEx(dc, 0, 1, nullptr);
         LineTo(dc, 14, 1);
       },
       "rrrbbbrrrbbbrr\n"
       "rrr...rrr...rr\n"},
      {"ALTERNATE leaves the middle of a star empty", 11, 11,
       [](HDC dc) {
         const POINT star[5] = {{5, 0}, {8, 10}, {0, 4}, {10, 4}, {2, 10}};
         SelectObject(dc, GetStockObject(NULL_PEN));
         SelectObject(dc, GetStockObject(BLACK_BRUSH));
         SetPolyFillMode(dc, ALTERNATE);
         // This entry only exercises the call; the star's pixels are checked after the table for
         // both fill modes.
         Polygon(dc, star, 5);
       },
       nullptr},
      {"(HBRUSH)(COLOR_BTNFACE + 1) fills with the button face", 3, 2,
       [](HDC dc) {
         RECT rc = {0, 0, 2, 2};
         // A system colour index plus one may stand in for a brush handle. The offset keeps index
         // 0 from looking like a null brush.
         FillRect(dc, &rc, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));
       },
       "ff.\n"
       "ff.\n"},
      {"Monochrome pattern brush: 1 is the background colour, 0 the text colour", 8, 2,
       [](HDC dc) {
         // Each row is padded to two bytes and the highest bit is the leftmost pixel. 0xF0
         // therefore gives four set pixels, drawn in blue, then four clear ones, drawn in red.
         const BYTE bits[4] = {0xF0, 0, 0x0F, 0};
         HBITMAP bm = CreateBitmap(8, 2, 1, 1, bits);
         HBRUSH br = CreatePatternBrush(bm);
         // The bitmap goes before the brush is used, so the expected picture appears only if the
         // brush keeps the pattern itself.
         DeleteObject(bm);
         SetTextColor(dc, RGB(255, 0, 0));
         SetBkColor(dc, RGB(0, 0, 255));
         DeleteObject(SelectObject(dc, br));
         PatBlt(dc, 0, 0, 8, 2, PATCOPY);
       },
       "bbbbrrrr\n"
       "rrrrbbbb\n"},
      {"RestoreDC(-1) brings back the pen", 5, 2,
       [](HDC dc) {
         SaveDC(dc);
         HPEN red = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
         SelectObject(dc, red);
         MoveToEx(dc, 0, 0, nullptr);
         LineTo(dc, 5, 0);
         // Restoring deselects the red pen, so it can be deleted before the second line is drawn
         // with the black one.
         RestoreDC(dc, -1);
         DeleteObject(red);
         MoveToEx(dc, 0, 1, nullptr);
         LineTo(dc, 5, 1);
       },
       "rrrrr\n"
       "#####\n"},
      {"Ellipse leaves out the right and bottom edges", 7, 6,
       [](HDC dc) {
         SelectObject(dc, GetStockObject(NULL_BRUSH));
         Ellipse(dc, 0, 0, 7, 5);
       },
       ".#####.\n"
       "#.....#\n"
       "#.....#\n"
       "#.....#\n"
       ".#####.\n"
       ".......\n"},
  };
  for (const Rule& rule : rules) {
    Dib d(rule.w, rule.h, 32);
    PatBlt(d.dc, 0, 0, rule.w, rule.h, WHITENESS);
    rule.draw(d.dc);
    if (rule.want) {
      EXPECT_EQ(Sketch(d.dc, 0, 0, rule.w, rule.h, kLegend), rule.want) << rule.name;
    }
  }
  // The star: ALTERNATE leaves its centre white, WINDING fills it.
  for (int mode : {ALTERNATE, WINDING}) {
    Dib d(11, 11, 32);
    PatBlt(d.dc, 0, 0, 11, 11, WHITENESS);
    const POINT star[5] = {{5, 0}, {8, 10}, {0, 4}, {10, 4}, {2, 10}};
    SelectObject(d.dc, GetStockObject(NULL_PEN));
    SelectObject(d.dc, GetStockObject(BLACK_BRUSH));
    SetPolyFillMode(d.dc, mode);
    Polygon(d.dc, star, 5);
    // The star's edges wind twice around the centre. A ray from there crosses two edges, an even
    // number, so ALTERNATE leaves it out, while WINDING fills wherever the winding number is not
    // zero.
    EXPECT_EQ(GetPixel(d.dc, 5, 5), mode == ALTERNATE ? RGB(255, 255, 255) : RGB(0, 0, 0)) << mode;
    EXPECT_EQ(GetPixel(d.dc, 5, 2), RGB(0, 0, 0));  // a point of the star is filled in both
  }
}

TEST(PixelRules, BinaryRasterModesMatchTheirTruthTables) {
  Dib d(16, 16, 8);
  // Modes run from 1 to 16, so mode - 1 serves both as the row to draw on and as the four-bit
  // truth table. The start values x * 17 are 0x00, 0x11 up to 0xFF, which pairs both pen bit
  // values with both destination bit values.
  for (int mode = R2_BLACK; mode <= R2_WHITE; ++mode) {
    // Each row starts from a known index; the pen is index 0x5A of the colour table.
    for (int x = 0; x < 16; ++x) d.Row(mode - 1)[x] = uint8_t(x * 17);
    std::vector<RGBQUAD> table(256);
    GetDIBColorTable(d.dc, 0, 256, table.data());
    const RGBQUAD q = table[0x5A];
    // The pen takes its colour from the table entry itself, so matching it against the table
    // should lead back to index 0x5A.
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(q.rgbRed, q.rgbGreen, q.rgbBlue));
    HGDIOBJ old = SelectObject(d.dc, pen);
    SetROP2(d.dc, mode);
    MoveToEx(d.dc, 0, mode - 1, nullptr);
    // The end pixel is not drawn, so the line must run to 16 to cover column 15.
    LineTo(d.dc, 16, mode - 1);
    SelectObject(d.dc, old);
    DeleteObject(pen);
    for (int x = 0; x < 16; ++x) {
      const uint8_t p = 0x5A, dst = uint8_t(x * 17);
      uint8_t want = 0;
      for (int bit = 0; bit < 8; ++bit) {
        // The pen bit is the high bit of the index and the destination bit the low one. R2_COPYPEN
        // is 13, so its table is 12, binary 1100: the result is 1 exactly at indexes 2 and 3,
        // where the pen bit is 1.
        const int idx = ((p >> bit) & 1) * 2 + ((dst >> bit) & 1);
        want |= uint8_t(((mode - 1) >> idx & 1) << bit);
      }
      ASSERT_EQ(d.Row(mode - 1)[x], want) << "mode " << mode << " x " << x;
    }
  }
  // R2_NOTXORPEN twice gives back the picture.
  Dib e(8, 1, 32);
  for (int x = 0; x < 8; ++x) SetPixel(e.dc, x, 0, RGB(x * 30, 100, 200));
  std::vector<DWORD> before = Pixels(e.dc, 0, 0, 8, 1);
  // The mode computes NOT (pen XOR destination). Applying it twice with the same pen cancels out,
  // which is how rubber-band lines are erased.
  SetROP2(e.dc, R2_NOTXORPEN);
  for (int i = 0; i < 2; ++i) {
    MoveToEx(e.dc, 0, 0, nullptr);
    LineTo(e.dc, 8, 0);
  }
  EXPECT_EQ(Pixels(e.dc, 0, 0, 8, 1), before);
}

TEST(Shapes, WidePensCapsAndShapes) {
  Dib d(20, 10, 32);
  PatBlt(d.dc, 0, 0, 20, 10, WHITENESS);
  HPEN wide = CreatePen(PS_SOLID, 3, 0);
  SelectObject(d.dc, wide);
  MoveToEx(d.dc, 3, 5, nullptr);
  LineTo(d.dc, 15, 5);
  // Three rows thick, round ends reaching past the end points.
  EXPECT_EQ(GetPixel(d.dc, 10, 4), 0u);
  EXPECT_EQ(GetPixel(d.dc, 10, 6), 0u);
  EXPECT_EQ(GetPixel(d.dc, 10, 7), RGB(255, 255, 255));
  // The line ends at x 15 and the round cap of the three-pixel pen reaches one pixel further.
  EXPECT_EQ(GetPixel(d.dc, 16, 5), 0u);
  LOGBRUSH lb = {BS_SOLID, RGB(255, 0, 0), 0};
  HPEN flat = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_FLAT, 3, &lb, 0, nullptr);
  // SelectObject returns the wide pen, which is no longer in use and can be deleted at once.
  DeleteObject(SelectObject(d.dc, flat));
  MoveToEx(d.dc, 3, 1, nullptr);
  LineTo(d.dc, 15, 1);
  EXPECT_EQ(GetPixel(d.dc, 3, 1), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(d.dc, 2, 1), RGB(255, 255, 255));  // flat ends stop at the points
  SelectObject(d.dc, GetStockObject(BLACK_PEN));
  DeleteObject(flat);
  // Polyline, Bézier and AngleArc end where they say and move the current position.
  POINT bez[3] = {{5, 0}, {10, 9}, {19, 9}};
  MoveToEx(d.dc, 0, 0, nullptr);
  // The To form starts at the current position, so three points make one curve. PolyBezier needs
  // its start in the array as well, which is why the same three points fail below.
  EXPECT_TRUE(PolyBezierTo(d.dc, bez, 3));
  POINT pos;
  GetCurrentPositionEx(d.dc, &pos);
  EXPECT_EQ(pos.x, 19);
  // Angles run counterclockwise from the positive x axis. A quarter turn around 10, 5 with radius
  // 4 ends straight above the centre, at 10, 1.
  EXPECT_TRUE(AngleArc(d.dc, 10, 5, 4, 0, 90));
  GetCurrentPositionEx(d.dc, &pos);
  EXPECT_EQ(pos.x, 10);
  EXPECT_EQ(pos.y, 1);
  EXPECT_FALSE(PolyBezier(d.dc, bez, 3));  // 1 + 3n points
  EXPECT_FALSE(Polyline(d.dc, bez, 1));
  EXPECT_FALSE(Polygon(d.dc, nullptr, 3));
  // Huge coordinates are clipped, not rasterised.
  EXPECT_TRUE(Rectangle(d.dc, -2000000000, -2000000000, 2000000000, 2000000000));
  EXPECT_TRUE(Ellipse(d.dc, -100000000, -100000000, 100000000, 100000000));
  const POINT far[3] = {{-1000000000, 5}, {1000000000, 0}, {0, 1000000000}};
  EXPECT_TRUE(Polygon(d.dc, far, 3));
  MoveToEx(d.dc, -1000000000, 0, nullptr);
  EXPECT_TRUE(LineTo(d.dc, 1000000000, 9));
}

TEST(Shapes, FloodFillStopsAtTheBorderOrTheSurface) {
  Dib d(10, 10, 32);
  PatBlt(d.dc, 0, 0, 10, 10, WHITENESS);
  SelectObject(d.dc, GetStockObject(NULL_BRUSH));
  Rectangle(d.dc, 2, 2, 8, 8);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  SelectObject(d.dc, red);
  // Border mode spreads over whatever is not black, so it fills columns and rows 3 to 6 and stops
  // at the outline.
  ASSERT_TRUE(ExtFloodFill(d.dc, 4, 4, RGB(0, 0, 0), FLOODFILLBORDER));
  EXPECT_EQ(GetPixel(d.dc, 3, 3), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(d.dc, 1, 1), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(d.dc, 2, 2), 0u);
  SelectObject(d.dc, GetStockObject(BLACK_BRUSH));
  // Surface mode spreads while it finds white. Starting outside, it reaches the far corner around
  // the rectangle but cannot cross the outline into the red area.
  ASSERT_TRUE(ExtFloodFill(d.dc, 0, 0, RGB(255, 255, 255), FLOODFILLSURFACE));
  EXPECT_EQ(GetPixel(d.dc, 9, 9), 0u);
  EXPECT_EQ(GetPixel(d.dc, 5, 5), RGB(255, 0, 0));
  EXPECT_FALSE(ExtFloodFill(d.dc, 0, 0, RGB(255, 255, 255), FLOODFILLSURFACE));  // no longer that colour
  SelectObject(d.dc, GetStockObject(WHITE_BRUSH));
  DeleteObject(red);
}

namespace {

// A region's rectangles, through GetRegionData.
std::vector<RECT> RectsOf(HRGN h) {
  // The first call, without a buffer, returns the bytes needed for the header and the rectangles.
  // The second must fill exactly that many.
  DWORD size = GetRegionData(h, 0, nullptr);
  std::vector<uint8_t> buf(size);
  auto* data = reinterpret_cast<RGNDATA*>(buf.data());
  EXPECT_EQ(GetRegionData(h, size, data), size);
  std::vector<RECT> out(data->rdh.nCount);
  // An empty region has a header but no rectangles, and the data pointer of an empty vector may be
  // null, which memcpy must not be given.
  if (!out.empty()) std::memcpy(out.data(), data->Buffer, out.size() * sizeof(RECT));
  return out;
}

// The array belongs to the pixman region, so the boxes are copied out. Comparing the two lists
// directly also requires both libraries to split a region into the same rectangles in the same
// order.
std::vector<RECT> RectsOf(pixman_region32_t* r) {
  int n = 0;
  pixman_box32_t* b = pixman_region32_rectangles(r, &n);
  std::vector<RECT> out;
  for (int i = 0; i < n; ++i) out.push_back(RECT{b[i].x1, b[i].y1, b[i].x2, b[i].y2});
  return out;
}

}  // namespace

// RECT is four integers of equal size without padding, so comparing bytes compares values. The
// operator sits in the global namespace beside RECT, where the vector comparison can find it.
static bool operator==(const RECT& a, const RECT& b) { return std::memcmp(&a, &b, sizeof(RECT)) == 0; }

TEST(Regions, CombineInFiveModesMatchesPixman) {
  // A fixed seed gives the same regions on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    HRGN a = CreateRectRgn(0, 0, 0, 0), b = CreateRectRgn(0, 0, 0, 0);
    pixman_region32_t pa, pb;
    pixman_region32_init(&pa);
    pixman_region32_init(&pb);
    for (int k = 0; k < 4; ++k) {
      // Both libraries receive the same rectangles, four for each operand. Widths and heights are
      // at least 1, so none is empty, and the coordinates may be negative.
      for (auto [h, p] : {std::pair{a, &pa}, std::pair{b, &pb}}) {
        int x = int(rng() % 40) - 10, y = int(rng() % 40) - 10, w = int(rng() % 20) + 1, hh = int(rng() % 20) + 1;
        HRGN r = CreateRectRgn(x, y, x + w, y + hh);
        // The destination is also a source, so the combination has to work in place.
        CombineRgn(h, h, r, RGN_OR);
        DeleteObject(r);
        pixman_region32_union_rect(p, p, x, y, unsigned(w), unsigned(hh));
      }
    }
    for (int mode = RGN_AND; mode <= RGN_COPY; ++mode) {
      HRGN out = CreateRectRgn(0, 0, 0, 0);
      const int type = CombineRgn(out, a, b, mode);
      pixman_region32_t want;
      pixman_region32_init(&want);
      switch (mode) {
        case RGN_AND: pixman_region32_intersect(&want, &pa, &pb); break;
        case RGN_OR: pixman_region32_union(&want, &pa, &pb); break;
        case RGN_DIFF: pixman_region32_subtract(&want, &pa, &pb); break;
        case RGN_COPY: pixman_region32_copy(&want, &pa); break;
        // The exclusive or is built as the union of the two differences, a without b and b without
        // a.
        case RGN_XOR: {
          pixman_region32_t x, y;
          pixman_region32_init(&x);
          pixman_region32_init(&y);
          pixman_region32_subtract(&x, &pa, &pb);
          pixman_region32_subtract(&y, &pb, &pa);
          pixman_region32_union(&want, &x, &y);
          pixman_region32_fini(&x);
          pixman_region32_fini(&y);
        }
      }
      const int n = pixman_region32_n_rects(&want);
      // The return code follows the rectangle count: none is NULLREGION, one is SIMPLEREGION and
      // more is COMPLEXREGION.
      EXPECT_EQ(type, n == 0 ? NULLREGION : n == 1 ? SIMPLEREGION : COMPLEXREGION);
      EXPECT_EQ(RectsOf(out), RectsOf(&want)) << "mode " << mode;
      pixman_region32_fini(&want);
      DeleteObject(out);
    }
    pixman_region32_fini(&pa);
    pixman_region32_fini(&pb);
    DeleteObject(a);
    DeleteObject(b);
  }
}

TEST(Regions, ShapesOffsetsAndPointTests) {
  HRGN e = CreateEllipticRgn(0, 0, 10, 10);
  EXPECT_TRUE(PtInRegion(e, 5, 5));
  EXPECT_FALSE(PtInRegion(e, 0, 0));
  EXPECT_FALSE(PtInRegion(e, 10, 5));
  RECT box;
  EXPECT_EQ(GetRgnBox(e, &box), COMPLEXREGION);
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.right, 10);
  EXPECT_EQ(OffsetRgn(e, 100, 0), COMPLEXREGION);
  EXPECT_TRUE(PtInRegion(e, 105, 5));
  // After the shift this is the single pixel in the top left corner of the bounding box. The
  // ellipse does not cover it, so the test must look at the region's rows and not just its box.
  const RECT probe = {100, 0, 101, 1};
  EXPECT_FALSE(RectInRegion(e, &probe));
  const POINT tri[3] = {{0, 0}, {10, 0}, {0, 10}};
  HRGN t = CreatePolygonRgn(tri, 3, ALTERNATE);
  EXPECT_TRUE(PtInRegion(t, 1, 1));
  EXPECT_FALSE(PtInRegion(t, 8, 8));
  HRGN r1 = CreateRectRgn(5, 5, 1, 1), r2 = CreateRectRgn(1, 1, 5, 5);  // normalized
  EXPECT_TRUE(EqualRgn(r1, r2));
  // The handle stays valid while its content becomes empty.
  SetRectRgn(r1, 0, 0, 0, 0);
  EXPECT_EQ(GetRgnBox(r1, &box), NULLREGION);
  // A second source is required for modes other than RGN_COPY. The next two lines pass a combine
  // mode and a fill mode outside their ranges.
  EXPECT_EQ(CombineRgn(r1, r2, nullptr, RGN_AND), ERROR);
  EXPECT_EQ(CombineRgn(r1, r2, r2, 9), ERROR);
  EXPECT_EQ(CreatePolygonRgn(tri, 3, 7), nullptr);
  // Huge shapes: straight edges are cheap, too many curved rows are refused.
  const POINT big[4] = {{-1000000000, -1000000000}, {1000000000, -1000000000}, {1000000000, 1000000000},
                        {-1000000000, 1000000000}};
  HRGN huge = CreatePolygonRgn(big, 4, WINDING);
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(GetRgnBox(huge, &box), SIMPLEREGION);
  DeleteObject(huge);
  EXPECT_EQ(CreateEllipticRgn(-1000000000, -1000000000, 1000000000, 1000000000), nullptr);
  // The slanted edge moves one pixel for every two rows, so the two billion rows would need about
  // a billion different rectangles. The square above collapses into one.
  const POINT slope[3] = {{0, -1000000000}, {1000000000, 1000000000}, {0, 1000000000}};
  EXPECT_EQ(CreatePolygonRgn(slope, 3, ALTERNATE), nullptr);
  for (HRGN h : {e, t, r1, r2}) DeleteObject(h);
}

TEST(Clipping, ClipRegionsAndQueries) {
  Dib d(20, 20, 32);
  RECT box;
  EXPECT_EQ(GetClipBox(d.dc, &box), SIMPLEREGION);
  EXPECT_EQ(box.right, 20);
  EXPECT_EQ(IntersectClipRect(d.dc, 2, 2, 12, 12), SIMPLEREGION);
  // Cutting a hole out of the clip leaves more than one rectangle, while the clip box stays 2 to
  // 12.
  EXPECT_EQ(ExcludeClipRect(d.dc, 4, 4, 6, 6), COMPLEXREGION);
  GetClipBox(d.dc, &box);
  EXPECT_EQ(box.left, 2);
  EXPECT_EQ(box.bottom, 12);
  const RECT inside = {4, 4, 6, 6}, edge = {11, 11, 15, 15};
  EXPECT_FALSE(RectVisible(d.dc, &inside));
  // Partial overlap is enough: of this rectangle only pixel 11, 11 lies inside the clip.
  EXPECT_TRUE(RectVisible(d.dc, &edge));
  EXPECT_FALSE(PtVisible(d.dc, 5, 5));
  EXPECT_TRUE(PtVisible(d.dc, 3, 3));
  HRGN got = CreateRectRgn(0, 0, 0, 0);
  // The result tells whether a clip has been set: 1 here, and 0 once SelectClipRgn with null has
  // removed it.
  EXPECT_EQ(GetClipRgn(d.dc, got), 1);
  EXPECT_TRUE(PtInRegion(got, 3, 3));
  // The clip is in device units: moving the origin moves the queries, not the clip.
  SetViewportOrgEx(d.dc, 10, 0, nullptr);
  // Logical -7 plus the origin 10 is device 3, which is the point found visible before.
  EXPECT_TRUE(PtVisible(d.dc, -7, 3));
  SetViewportOrgEx(d.dc, 0, 0, nullptr);
  // Moved 100 pixels to the right, the clip no longer meets the 20 x 20 surface, so nothing is
  // left to draw on.
  EXPECT_EQ(OffsetClipRgn(d.dc, 100, 0), NULLREGION);
  EXPECT_EQ(SelectClipRgn(d.dc, nullptr), SIMPLEREGION);
  EXPECT_EQ(GetClipRgn(d.dc, got), 0);
  // A null region means no clip and makes sense only with RGN_COPY.
  EXPECT_EQ(ExtSelectClipRgn(d.dc, nullptr, RGN_AND), ERROR);
  HRGN r = CreateRectRgn(0, 0, 5, 5);
  // Selecting a region sets the clip and returns its type in place of a previous object. The
  // region itself is not held by the DC, so it is used again and deleted below. Combining it by
  // XOR with the identical clip leaves nothing.
  EXPECT_EQ(SelectObject(d.dc, r), reinterpret_cast<HGDIOBJ>(SIMPLEREGION));
  EXPECT_EQ(ExtSelectClipRgn(d.dc, r, RGN_XOR), NULLREGION);
  DeleteObject(r);
  DeleteObject(got);
}

TEST(Regions, PaintingRegions) {
  Dib d(10, 10, 32);
  PatBlt(d.dc, 0, 0, 10, 10, WHITENESS);
  HRGN r = CreateRectRgn(2, 2, 8, 8);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  EXPECT_TRUE(FillRgn(d.dc, r, red));
  EXPECT_EQ(GetPixel(d.dc, 2, 2), RGB(255, 0, 0));
  // The frame lies inside the region, so with a width of 1 column 2 turns black and column 3 stays
  // red. The brush belongs to the system and is not deleted here.
  EXPECT_TRUE(FrameRgn(d.dc, r, GetSysColorBrush(COLOR_WINDOWTEXT), 1, 1));
  EXPECT_EQ(GetPixel(d.dc, 2, 5), 0u);
  EXPECT_EQ(GetPixel(d.dc, 3, 5), RGB(255, 0, 0));
  EXPECT_TRUE(InvertRgn(d.dc, r));
  // Inverting flips each colour channel, so red 255, 0, 0 becomes 0, 255, 255.
  EXPECT_EQ(GetPixel(d.dc, 3, 5), RGB(0, 255, 255));
  EXPECT_FALSE(FillRgn(d.dc, r, nullptr));
  DeleteObject(red);
  DeleteObject(r);
}
