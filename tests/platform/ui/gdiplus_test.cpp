// The flat anti-aliased drawing interface: the start-up rule, argument checks, pens, caps,
// brushes and paths, compared with cairo drawing the same shapes directly (a difference of at
// most 16 per channel on at most 0.5 % of the pixels), and the DC's clip and origin.
#include <cairo.h>

#include <cmath>
#include <functional>

#include "ui_fixture.h"
#include "window_fixture.h"

using namespace Gdiplus;

namespace {

// Keeps the interface started for the length of one test. Objects local to the test body, such as
// a Canvas, are destroyed before TearDown, so their deleting calls still find it started.
struct Started : ::testing::Test {
  void SetUp() override {
    // Version 1, no debug callback, and the background thread not suppressed. Suppressing it would
    // require an output structure for the hooks, and none is passed here.
    GdiplusStartupInput in = {1, nullptr, FALSE, FALSE};
    ASSERT_EQ(GdiplusStartup(&token, &in, nullptr), Ok);
  }
  void TearDown() override { GdiplusShutdown(token); }
  // TearDown runs even when SetUp fails, and it then passes this zero on.
  ULONG_PTR token = 0;
};

// A white 32-bit DIB with a graphics object on its DC.
struct Canvas {
  Canvas(int w, int h, bool antialias, int bpp = 32, bool topDown = true) : dib(w, h, bpp, topDown) {
    PatBlt(dib.dc, 0, 0, w, h, WHITENESS);
    // A constructor cannot use ASSERT_EQ, which returns from the function. After a failure g is
    // still null and the destructor skips it.
    EXPECT_EQ(GdipCreateFromHDC(dib.dc, &g), Ok);
    if (antialias) {
      EXPECT_EQ(GdipSetSmoothingMode(g, SmoothingModeAntiAlias), Ok);
    }
  }
  ~Canvas() {
    // This runs before the dib member is destroyed, so the graphics object goes while its DC still
    // exists.
    if (g) GdipDeleteGraphics(g);
  }
  // The leading :: is needed because this method hides the fixture's function of the same name.
  std::vector<DWORD> Pixels() { return ::Pixels(dib.dc, 0, 0, dib.width, dib.height); }
  // The defaults give a top-down 32-bit bitmap; DrawsOnEveryTargetFormat passes other depths and
  // row orders.
  Dib dib;
  GpGraphics* g = nullptr;
};

// cairo's picture of the same size: white, then `draw` in pixel coordinates (pixel x covers
// x..x+1, so a pixel centre of the interface lies at +0.5).
std::vector<DWORD> Oracle(int w, int h, const std::function<void(cairo_t*)>& draw) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  draw(cr);
  cairo_destroy(cr);
  // cairo requires a flush before its pixel memory is read directly, as pending drawing may not
  // have reached it yet.
  cairo_surface_flush(s);
  std::vector<DWORD> px(size_t(w) * h);
  // Rows are found by cairo's stride, which may be larger than the width. The top byte of an RGB24
  // pixel is undefined, so it is masked off before the comparison.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px[size_t(y) * w + x] =
          reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s))[x] &
          0xFFFFFF;
  // The surface owns the memory read above, so it is released only after the copy is complete.
  cairo_surface_destroy(s);
  return px;
}

void SetArgb(cairo_t* cr, ARGB c) {
  // cairo takes colour channels that are not multiplied by alpha, so each byte is simply divided
  // by 255: 0xFF204080 becomes red 32/255, green 64/255, blue 128/255 and alpha 1.
  cairo_set_source_rgba(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0, (c >> 24) / 255.0);
}

// Pictures agree when no channel differs by more than 16 and at most 0.5 % of the pixels differ.
// Both must show something (more than `minInk` pixels that are not white).
void ExpectClose(const std::vector<DWORD>& got, const std::vector<DWORD>& want, size_t minInk) {
  // The loop indexes both pictures by one counter, so a difference in size has to end the function
  // here.
  ASSERT_EQ(got.size(), want.size());
  size_t differ = 0, ink = 0, worst = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // Ink is counted in the expected picture. The drawn one is tied to it by the limit on
    // differing pixels, which is far below the minimum ink the callers ask for.
    if (want[i] != 0xFFFFFF) ++ink;
    if (got[i] == want[i]) continue;
    ++differ;
    // The shifts 0, 8 and 16 pick blue, green and red in turn, and the largest difference of any
    // channel is kept.
    for (int sh = 0; sh < 24; sh += 8)
      worst = std::max<size_t>(worst, size_t(std::abs(int((got[i] >> sh) & 255) - int((want[i] >> sh) & 255))));
  }
  EXPECT_GT(ink, minInk);
  EXPECT_LE(worst, 16u);
  // This is 0.5 % in whole numbers. For a picture of 64 by 56, or 3584 pixels, the right side is
  // 17920, so 17 differing pixels pass and 18 fail.
  EXPECT_LE(differ * 1000, got.size() * 5) << differ << " pixels differ";
}

DWORD At(const std::vector<DWORD>& px, int w, int x, int y) { return px[size_t(y) * w + x]; }

}  // namespace

// ---- start-up ----------------------------------------------------------------------------------
TEST(GdipStartup, EveryCallAnswersNotInitializedUntilStartedAndAfterShutdown) {
  GpGraphics* g = nullptr;
  GpPen* pen = nullptr;
  GpSolidFill* solid = nullptr;
  GpLineGradient* grad = nullptr;
  GpPath* path = nullptr;
  // The lambdas capture the handles by reference. The list therefore runs with null handles in the
  // first two rounds and with the objects created later in the third, without being rebuilt.
  const std::vector<std::pair<const char*, std::function<GpStatus()>>> calls = {
      {"GdipCreateFromHDC", [&] { return GdipCreateFromHDC(nullptr, nullptr); }},
      {"GdipDeleteGraphics", [&] { return GdipDeleteGraphics(g); }},
      {"GdipSetSmoothingMode", [&] { return GdipSetSmoothingMode(g, SmoothingModeAntiAlias); }},
      {"GdipCreatePen1", [&] { return GdipCreatePen1(0xFF000000, 1, UnitWorld, nullptr); }},
      {"GdipDeletePen", [&] { return GdipDeletePen(pen); }},
      {"GdipSetPenMode", [&] { return GdipSetPenMode(pen, PenAlignmentInset); }},
      {"GdipSetPenStartCap", [&] { return GdipSetPenStartCap(pen, LineCapFlat); }},
      {"GdipSetPenEndCap", [&] { return GdipSetPenEndCap(pen, LineCapSquare); }},
      {"GdipSetPenLineCap197819", [&] { return GdipSetPenLineCap197819(pen, LineCapTriangle, LineCapTriangle, DashCapFlat); }},
      {"GdipCreateSolidFill", [&] { return GdipCreateSolidFill(0xFF000000, nullptr); }},
      {"GdipCreateLineBrush", [&] { return GdipCreateLineBrush(nullptr, nullptr, 0, 0, WrapModeTile, &grad); }},
      {"GdipCreateLineBrushI", [&] { return GdipCreateLineBrushI(nullptr, nullptr, 0, 0, WrapModeTile, &grad); }},
      {"GdipCreateLineBrushFromRect",
       [&] { return GdipCreateLineBrushFromRect(nullptr, 0, 0, LinearGradientModeVertical, WrapModeTile, &grad); }},
      {"GdipCreateLineBrushFromRectI",
       [&] { return GdipCreateLineBrushFromRectI(nullptr, 0, 0, LinearGradientModeVertical, WrapModeTile, &grad); }},
      {"GdipDeleteBrush", [&] { return GdipDeleteBrush(solid); }},
      {"GdipCreatePath", [&] { return GdipCreatePath(FillModeAlternate, nullptr); }},
      {"GdipDeletePath", [&] { return GdipDeletePath(path); }},
      {"GdipStartPathFigure", [&] { return GdipStartPathFigure(path); }},
      {"GdipClosePathFigure", [&] { return GdipClosePathFigure(path); }},
      {"GdipClosePathFigures", [&] { return GdipClosePathFigures(path); }},
      {"GdipAddPathLine", [&] { return GdipAddPathLine(path, 0, 0, 1, 1); }},
      {"GdipAddPathLineI", [&] { return GdipAddPathLineI(path, 0, 0, 1, 1); }},
      {"GdipAddPathArc", [&] { return GdipAddPathArc(path, 0, 0, 4, 4, 0, 90); }},
      {"GdipAddPathArcI", [&] { return GdipAddPathArcI(path, 0, 0, 4, 4, 0, 90); }},
      {"GdipDrawLine", [&] { return GdipDrawLine(g, pen, 0, 0, 1, 1); }},
      {"GdipDrawLineI", [&] { return GdipDrawLineI(g, pen, 0, 0, 1, 1); }},
      {"GdipDrawArc", [&] { return GdipDrawArc(g, pen, 0, 0, 4, 4, 0, 90); }},
      {"GdipDrawArcI", [&] { return GdipDrawArcI(g, pen, 0, 0, 4, 4, 0, 90); }},
      {"GdipDrawPath", [&] { return GdipDrawPath(g, pen, path); }},
      {"GdipDrawRectangle", [&] { return GdipDrawRectangle(g, pen, 0, 0, 4, 4); }},
      {"GdipDrawRectangleI", [&] { return GdipDrawRectangleI(g, pen, 0, 0, 4, 4); }},
      {"GdipDrawEllipse", [&] { return GdipDrawEllipse(g, pen, 0, 0, 4, 4); }},
      {"GdipDrawEllipseI", [&] { return GdipDrawEllipseI(g, pen, 0, 0, 4, 4); }},
      {"GdipFillPath", [&] { return GdipFillPath(g, solid, path); }},
      {"GdipFillRectangle", [&] { return GdipFillRectangle(g, solid, 0, 0, 4, 4); }},
      {"GdipFillRectangleI", [&] { return GdipFillRectangleI(g, solid, 0, 0, 4, 4); }},
      {"GdipFillEllipse", [&] { return GdipFillEllipse(g, solid, 0, 0, 4, 4); }},
      {"GdipFillEllipseI", [&] { return GdipFillEllipseI(g, solid, 0, 0, 4, 4); }},
  };
  // Null or foreign objects: not started yet, then bad parameters, then not started again.
  for (auto& [name, call] : calls) EXPECT_EQ(call(), GdiplusNotInitialized) << name;
  GdiplusStartupInput in = {1, nullptr, FALSE, FALSE};
  ULONG_PTR token = 0;
  ASSERT_EQ(GdiplusStartup(&token, &in, nullptr), Ok);
  for (auto& [name, call] : calls) EXPECT_EQ(call(), InvalidParameter) << name;

  // Objects made while started answer 18 after the shut-down, which frees them.
  Dib dib(4, 4, 32);
  ASSERT_EQ(GdipCreateFromHDC(dib.dc, &g), Ok);
  ASSERT_EQ(GdipCreatePen1(0xFF000000, 1, UnitPixel, &pen), Ok);
  ASSERT_EQ(GdipCreateSolidFill(0xFF000000, &solid), Ok);
  ASSERT_EQ(GdipCreatePath(FillModeWinding, &path), Ok);
  GdiplusShutdown(token);
  // The handles still hold their old values although the objects are gone, so the answer has to
  // come from the start-up state before a handle is looked at.
  for (auto& [name, call] : calls) EXPECT_EQ(call(), GdiplusNotInitialized) << name;
}

TEST(GdipStartup, InputIsCheckedAndStartUpsAreCounted) {
  ULONG_PTR a = 0, b = 0;
  GdiplusStartupInput in = {1, nullptr, FALSE, FALSE};
  GdiplusStartupOutput out = {};
  EXPECT_EQ(GdiplusStartup(nullptr, &in, nullptr), InvalidParameter);
  EXPECT_EQ(GdiplusStartup(&a, nullptr, nullptr), InvalidParameter);
  // An unknown version has its own status, unlike the null arguments above.
  in.GdiplusVersion = 2;
  EXPECT_EQ(GdiplusStartup(&a, &in, nullptr), UnsupportedGdiplusVersion);
  in.GdiplusVersion = 1;
  in.SuppressBackgroundThread = TRUE;
  EXPECT_EQ(GdiplusStartup(&a, &in, nullptr), InvalidParameter) << "the hooks need somewhere to go";
  GpPath* path = nullptr;
  EXPECT_EQ(GdipCreatePath(FillModeAlternate, &path), GdiplusNotInitialized) << "failed start-ups start nothing";

  // The same input succeeds once an output structure is given, and both hooks are filled in. The
  // token that the hook call writes is the one to hand to the unhook call.
  ASSERT_EQ(GdiplusStartup(&a, &in, &out), Ok);
  ASSERT_TRUE(out.NotificationHook && out.NotificationUnhook);
  ULONG_PTR hook = 0;
  EXPECT_EQ(out.NotificationHook(&hook), Ok);
  out.NotificationUnhook(hook);
  in.SuppressBackgroundThread = FALSE;
  // out still holds the hooks of the first start-up, so the null expected below shows that this
  // call writes the field even when the thread is not suppressed.
  ASSERT_EQ(GdiplusStartup(&b, &in, &out), Ok);
  EXPECT_NE(a, b);
  EXPECT_EQ(out.NotificationHook, nullptr);

  // Two start-ups are live here. If the repeated token or the unknown one were counted, the
  // interface would stop too early and the GdipCreatePath below would fail.
  GdiplusShutdown(a);
  GdiplusShutdown(a);      // twice: the second is not a live token
  GdiplusShutdown(12345);  // never handed out
  EXPECT_EQ(GdipCreatePath(FillModeAlternate, &path), Ok) << "still started by b";
  GdiplusShutdown(b);
  // The path was made while b was live and was not deleted before the last shut-down, so its
  // handle now gets the not-started answer.
  EXPECT_EQ(GdipDeletePath(path), GdiplusNotInitialized);
}

// ---- argument checks ---------------------------------------------------------------------------
TEST_F(Started, RefusesBadValuesAndDeadObjects) {
  Canvas c(8, 8, false);
  GpPen* pen = nullptr;
  // A valid pen and canvas keep the cases apart: each refusal below comes from the value under
  // test and not from a missing object.
  ASSERT_EQ(GdipCreatePen1(0xFF000000, 1, UnitWorld, &pen), Ok);
  // These stay null through the whole table and are checked after it, because a refused create
  // call must not write its result.
  GpPen* out = nullptr;
  GpLineGradient* grad = nullptr;
  GpPath* path = nullptr;
  // The points differ in y, so the clamped gradient is refused for its wrap mode alone. Passing p
  // twice gives the gradient without length.
  const GpPointF p = {1, 1}, q = {1, 5};
  const GpRect flat = {0, 0, 10, 0};
  const struct {
    const char* what;
    std::function<GpStatus()> call;
    GpStatus want;
  } cases[] = {
      {"smoothing -1", [&] { return GdipSetSmoothingMode(c.g, SmoothingModeInvalid); }, InvalidParameter},
      {"smoothing 6", [&] { return GdipSetSmoothingMode(c.g, SmoothingMode(6)); }, InvalidParameter},
      {"negative width", [&] { return GdipCreatePen1(0, -1, UnitWorld, &out); }, InvalidParameter},
      {"NaN width", [&] { return GdipCreatePen1(0, NAN, UnitWorld, &out); }, InvalidParameter},
      {"unit 7", [&] { return GdipCreatePen1(0, 1, GpUnit(7), &out); }, InvalidParameter},
      {"alignment 2", [&] { return GdipSetPenMode(pen, GpPenAlignment(2)); }, InvalidParameter},
      {"anchor cap", [&] { return GdipSetPenStartCap(pen, LineCapArrowAnchor); }, NotImplemented},
      {"cap 9", [&] { return GdipSetPenEndCap(pen, GpLineCap(9)); }, InvalidParameter},
      {"dash cap 1", [&] { return GdipSetPenLineCap197819(pen, LineCapFlat, LineCapFlat, GpDashCap(1)); }, InvalidParameter},
      {"clamped gradient", [&] { return GdipCreateLineBrush(&p, &q, 0, 0, WrapModeClamp, &grad); }, InvalidParameter},
      {"gradient of one point", [&] { return GdipCreateLineBrush(&p, &p, 0, 0, WrapModeTile, &grad); }, InvalidParameter},
      {"gradient of an empty rectangle",
       [&] { return GdipCreateLineBrushFromRectI(&flat, 0, 0, LinearGradientModeVertical, WrapModeTile, &grad); },
       InvalidParameter},
      {"diagonal gradient",
       [&] {
         // The rectangle has an area, so the diagonal mode is the reason for the refusal.
         const GpRect r = {0, 0, 4, 4};
         return GdipCreateLineBrushFromRectI(&r, 0, 0, LinearGradientModeForwardDiagonal, WrapModeTile, &grad);
       },
       NotImplemented},
      {"fill mode 2", [&] { return GdipCreatePath(GpFillMode(2), &path); }, InvalidParameter},
      {"NaN coordinate", [&] { return GdipDrawLine(c.g, pen, NAN, 0, 1, 1); }, InvalidParameter},
      {"infinite angle", [&] { return GdipDrawArc(c.g, pen, 0, 0, 4, 4, INFINITY, 90); }, InvalidParameter},
      {"coordinates out of range", [&] { return GdipDrawLine(c.g, pen, 0, 0, 1e9f, 1); }, ValueOverflow},
      {"a pen too wide to draw",
       [&] {
         // Creating a pen this wide is accepted. The line's coordinates are small, so the overflow
         // at drawing time comes from the width.
         GpPen* wide = nullptr;
         EXPECT_EQ(GdipCreatePen1(0xFF000000, 1e7f, UnitWorld, &wide), Ok);
         GpStatus s = GdipDrawLineI(c.g, wide, 0, 0, 4, 4);
         EXPECT_EQ(GdipDeletePen(wide), Ok);
         return s;
       },
       ValueOverflow},
      {"empty shapes draw nothing", [&] { return GdipDrawRectangleI(c.g, pen, 4, 4, -3, 2); }, Ok},
  };
  for (auto& k : cases) EXPECT_EQ(k.call(), k.want) << k.what;
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(grad, nullptr);
  EXPECT_EQ(path, nullptr);
  // The canvas must still be white: neither the refused drawing calls nor the rectangle of
  // negative width may leave a mark.
  for (DWORD px : c.Pixels()) ASSERT_EQ(px, 0xFFFFFFu);

  // A deleted object, or an object of another kind, is no object.
  ASSERT_EQ(GdipDeletePen(pen), Ok);
  EXPECT_EQ(GdipDeletePen(pen), InvalidParameter);
  EXPECT_EQ(GdipDrawLineI(c.g, pen, 0, 0, 4, 4), InvalidParameter);
  // The pointer is live but belongs to a graphics object, so the call has to check the object's
  // kind as well as its existence.
  EXPECT_EQ(GdipDeleteBrush(reinterpret_cast<GpBrush*>(c.g)), InvalidParameter);

  // A DC that is gone: no graphics from it, and one made before can no longer draw.
  ASSERT_EQ(GdipCreatePen1(0xFF000000, 1, UnitWorld, &pen), Ok);
  HDC dc = CreateCompatibleDC(nullptr);
  GpGraphics* g = nullptr;
  // The graphics object has to be made before DeleteDC for the next check to mean anything. It can
  // still be deleted normally after its DC is gone.
  ASSERT_EQ(GdipCreateFromHDC(dc, &g), Ok);
  DeleteDC(dc);
  EXPECT_EQ(GdipDrawLineI(g, pen, 0, 0, 4, 4), Win32Error);
  GpGraphics* g2 = nullptr;
  EXPECT_EQ(GdipCreateFromHDC(dc, &g2), InvalidParameter);
  EXPECT_EQ(GdipDeleteGraphics(g), Ok);
  EXPECT_EQ(GdipDeletePen(pen), Ok);
}

// ---- shapes against cairo ----------------------------------------------------------------------
TEST_F(Started, InsetAntiAliasedArcMatchesCairo) {
  const int w = 64, h = 56;
  Canvas c(w, h, true);
  GpPen* pen = nullptr;
  ASSERT_EQ(GdipCreatePen1(0xFF204080, 3, UnitWorld, &pen), Ok);
  // An arc is an open figure. The reference below strokes it centred on the curve, so the inset
  // alignment must have no effect here.
  ASSERT_EQ(GdipSetPenMode(pen, PenAlignmentInset), Ok);
  // A circle's arc from 200 degrees clockwise over 250 (pixel centres on whole numbers).
  ASSERT_EQ(GdipDrawArcI(c.g, pen, 10, 8, 40, 40, 200, 250), Ok);
  EXPECT_EQ(GdipDeletePen(pen), Ok);
  ExpectClose(c.Pixels(), Oracle(w, h, [](cairo_t* cr) {
                // The box (10, 8) of 40 by 40 has its centre at (30, 28) and radius 20; the half
                // pixel moves the centre to (30.5, 28.5). With y pointing down, cairo's angles
                // also grow clockwise, and the arc ends at 200 + 250 = 450 degrees.
                cairo_arc(cr, 30.5, 28.5, 20, 200 * M_PI / 180, 450 * M_PI / 180);
                cairo_set_line_width(cr, 3);
                cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
                SetArgb(cr, 0xFF204080);
                cairo_stroke(cr);
              }),
              150);
}

TEST_F(Started, InsetPenKeepsClosedFiguresInsideTheirOutline) {
  const int w = 60, h = 48;
  Canvas c(w, h, true);
  GpPen* pen = nullptr;
  ASSERT_EQ(GdipCreatePen1(0xFF000000, 4, UnitPixel, &pen), Ok);
  ASSERT_EQ(GdipSetPenMode(pen, PenAlignmentInset), Ok);
  ASSERT_EQ(GdipDrawRectangleI(c.g, pen, 10, 8, 40, 30), Ok);
  EXPECT_EQ(GdipDeletePen(pen), Ok);
  const std::vector<DWORD> got = c.Pixels();
  // The band of width 4 inside (10, 8)-(50, 38): in cairo's pixels from 10.5 to 14.5 ...
  ExpectClose(got, Oracle(w, h, [](cairo_t* cr) {
                cairo_rectangle(cr, 10.5, 8.5, 40, 30);
                // The inner rectangle is smaller by the pen's width on each side: 40 - 2 * 4 = 32
                // and 30 - 2 * 4 = 22.
                cairo_rectangle(cr, 14.5, 12.5, 32, 22);
                // Both rectangles run in the same direction, so the default winding rule would
                // fill the middle too. Even-odd leaves just the band between them.
                cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
                cairo_set_source_rgb(cr, 0, 0, 0);
                cairo_fill(cr);
              }),
              300);
  // ... so nothing reaches the pixels outside it, where a centred pen would.
  EXPECT_EQ(At(got, w, 9, 20), 0xFFFFFFu);
  EXPECT_EQ(At(got, w, 51, 20), 0xFFFFFFu);
  EXPECT_EQ(At(got, w, 30, 7), 0xFFFFFFu);
  EXPECT_EQ(At(got, w, 12, 20), 0u);
}

TEST_F(Started, GradientRoundedPathMatchesCairo) {
  const int w = 64, h = 40, x = 8, y = 6, pw = 48, ph = 24, r = 4;
  Canvas c(w, h, true);
  GpPath* path = nullptr;
  ASSERT_EQ(GdipCreatePath(FillModeAlternate, &path), Ok);
  // Quarter arcs at the four corners, joined by the lines the path puts between them.
  ASSERT_EQ(GdipAddPathArcI(path, x, y, 2 * r, 2 * r, 180, 90), Ok);
  ASSERT_EQ(GdipAddPathArcI(path, x + pw - 2 * r, y, 2 * r, 2 * r, 270, 90), Ok);
  ASSERT_EQ(GdipAddPathArcI(path, x + pw - 2 * r, y + ph - 2 * r, 2 * r, 2 * r, 0, 90), Ok);
  ASSERT_EQ(GdipAddPathArcI(path, x, y + ph - 2 * r, 2 * r, 2 * r, 90, 90), Ok);
  ASSERT_EQ(GdipClosePathFigure(path), Ok);
  const GpRect box = {x, y, pw, ph};
  GpLineGradient* brush = nullptr;
  ASSERT_EQ(GdipCreateLineBrushFromRectI(&box, 0xFF3060C0, 0xFFE0F0A0, LinearGradientModeVertical, WrapModeTile, &brush),
            Ok);
  GpPen* pen = nullptr;
  ASSERT_EQ(GdipCreatePen1(0xFF404040, 1, UnitWorld, &pen), Ok);
  // The outline is drawn over the fill, and the reference keeps the same order: the pen covers the
  // edge pixels that the fill has already coloured.
  ASSERT_EQ(GdipFillPath(c.g, brush, path), Ok);
  ASSERT_EQ(GdipDrawPath(c.g, pen, path), Ok);
  EXPECT_EQ(GdipDeleteBrush(brush), Ok);
  EXPECT_EQ(GdipDeletePen(pen), Ok);
  EXPECT_EQ(GdipDeletePath(path), Ok);

  const std::vector<DWORD> want = Oracle(w, h, [&](cairo_t* cr) {
    const double X = x + 0.5, Y = y + 0.5;
    cairo_arc(cr, X + r, Y + r, r, M_PI, 1.5 * M_PI);
    cairo_arc(cr, X + pw - r, Y + r, r, 1.5 * M_PI, 2 * M_PI);
    cairo_arc(cr, X + pw - r, Y + ph - r, r, 0, 0.5 * M_PI);
    cairo_arc(cr, X + r, Y + ph - r, r, 0.5 * M_PI, M_PI);
    cairo_close_path(cr);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, Y, 0, Y + ph);
    cairo_pattern_add_color_stop_rgb(g, 0, 0x30 / 255.0, 0x60 / 255.0, 0xC0 / 255.0);
    cairo_pattern_add_color_stop_rgb(g, 1, 0xE0 / 255.0, 0xF0 / 255.0, 0xA0 / 255.0);
    // Repeating matches WrapModeTile for the parts of the shape that lie beyond the ends of the
    // gradient.
    cairo_pattern_set_extend(g, CAIRO_EXTEND_REPEAT);
    cairo_set_source(cr, g);
    // The preserving form keeps the path, which the stroke below uses again.
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(g);
    SetArgb(cr, 0xFF404040);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  });
  const std::vector<DWORD> got = c.Pixels();
  ExpectClose(got, want, 1000);
  // The gradient runs from the top colour to the bottom colour.
  EXPECT_LT(At(got, w, 30, 8) & 0xFF0000, At(got, w, 30, 27) & 0xFF0000);
}

TEST_F(Started, ArcAnglesAreAnglesOfThePointsOnTheEllipse) {
  // A wedge of a wide ellipse, centre (40, 20), from 0 to 45 degrees: the points at 31 and 37
  // degrees from the centre lie inside it, the one at 53 degrees does not (the ellipse's own
  // parameter at 45 would stop near 27 degrees).
  const int w = 80;
  // Without anti-aliasing the probed pixels are either full black or white, so they can be
  // compared exactly.
  Canvas c(w, 40, false);
  GpPath* path = nullptr;
  ASSERT_EQ(GdipCreatePath(FillModeAlternate, &path), Ok);
  ASSERT_EQ(GdipAddPathArcI(path, 0, 0, 80, 40, 0, 45), Ok);
  // The line has no length, but the path joins the arc's end to it. Closing the figure then adds
  // the side from the centre to the arc's start at (80, 20), which completes the wedge.
  ASSERT_EQ(GdipAddPathLineI(path, 40, 20, 40, 20), Ok);  // back to the centre: the line closes it
  ASSERT_EQ(GdipClosePathFigures(path), Ok);
  GpSolidFill* black = nullptr;
  ASSERT_EQ(GdipCreateSolidFill(0xFF000000, &black), Ok);
  ASSERT_EQ(GdipFillPath(c.g, black, path), Ok);
  EXPECT_EQ(GdipDeleteBrush(black), Ok);
  EXPECT_EQ(GdipDeletePath(path), Ok);
  const std::vector<DWORD> px = c.Pixels();
  EXPECT_EQ(At(px, w, 50, 26), 0u);
  EXPECT_EQ(At(px, w, 48, 26), 0u);
  EXPECT_EQ(At(px, w, 46, 28), 0xFFFFFFu);
  // Relative to the centre, (70, 21) is at about 2 degrees, just inside the start of the wedge,
  // while (70, 18) is at about -4 degrees.
  EXPECT_EQ(At(px, w, 70, 21), 0u) << "near the start at 0 degrees";
  EXPECT_EQ(At(px, w, 70, 18), 0xFFFFFFu) << "above the x axis";
}

// ---- pens --------------------------------------------------------------------------------------
TEST_F(Started, CapsReachAsTheirShapesSay) {
  // A line from (10, 10) to (30, 10), 6 wide: y from 7 to 13. Probes left of its start: (8, 10)
  // lies inside a square or triangle cap, (8, 8) inside a square cap only, (6, 10) in none;
  // (32, 10) and (32, 8) are the same probes at the end.
  const struct {
    const char* name;
    // Sets the caps and returns the status, so a refused call stops the test. Cases that set one
    // end, or none, rely on flat being a new pen's default.
    std::function<GpStatus(GpPen*)> set;
    // Whether the probes on the axis and off the axis are covered, first at the start of the line
    // and then at its end.
    bool start, startCorner, end, endCorner;
  } cases[] = {
      {"flat", [](GpPen*) { return Ok; }, false, false, false, false},
      {"square", [](GpPen* p) { return GdipSetPenLineCap197819(p, LineCapSquare, LineCapSquare, DashCapFlat); }, true,
       true, true, true},
      {"triangle", [](GpPen* p) { return GdipSetPenLineCap197819(p, LineCapTriangle, LineCapTriangle, DashCapFlat); },
       true, false, true, false},
      {"flat start, square end",
       [](GpPen* p) {
         GpStatus s = GdipSetPenStartCap(p, LineCapFlat);
         return s != Ok ? s : GdipSetPenEndCap(p, LineCapSquare);
       },
       false, false, true, true},
      {"triangle start, flat end", [](GpPen* p) { return GdipSetPenStartCap(p, LineCapTriangle); }, true, false, false,
       false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int w = 40;
    Canvas c(w, 20, true);
    GpPen* pen = nullptr;
    ASSERT_EQ(GdipCreatePen1(0xFF000000, 6, UnitWorld, &pen), Ok);
    ASSERT_EQ(k.set(pen), Ok);
    ASSERT_EQ(GdipDrawLineI(c.g, pen, 10, 10, 30, 10), Ok);
    EXPECT_EQ(GdipDeletePen(pen), Ok);
    const std::vector<DWORD> px = c.Pixels();
    // ink needs a pixel that is fully covered and bare one that is untouched. A partly covered
    // pixel satisfies neither, so the probes do not tolerate a blurred edge. The triangle reaches
    // 3 pixels out, and at the outer side of pixel 8 it is still one pixel high, which just fills
    // (8, 10).
    auto ink = [&](int x, int y) { return At(px, w, x, y) == 0; };
    auto bare = [&](int x, int y) { return At(px, w, x, y) == 0xFFFFFF; };
    EXPECT_TRUE(ink(20, 8) && ink(20, 12) && bare(20, 6) && bare(20, 14)) << "the body";
    EXPECT_TRUE(k.start ? ink(8, 10) : bare(8, 10));
    EXPECT_TRUE(k.startCorner ? ink(8, 8) : bare(8, 8));
    EXPECT_TRUE(k.end ? ink(32, 10) : bare(32, 10));
    EXPECT_TRUE(k.endCorner ? ink(32, 8) : bare(32, 8));
    EXPECT_TRUE(bare(6, 10) && bare(34, 10));
  }
}

TEST_F(Started, TranslucentPenCoversCapsAndBodyOnce) {
  // The cross of a close box: translucent red, triangle caps. Where body and cap meet, and where
  // the two lines cross, the colour is the same as anywhere else in the line.
  const int w = 32;
  Canvas c(w, 32, true);
  GpPen* pen = nullptr;
  // An alpha of 196 over white leaves green and blue at about 59. A pixel covered twice would drop
  // to about 14, so a double blend shows up clearly in the comparisons below.
  ASSERT_EQ(GdipCreatePen1(0xC4FF0000, 4, UnitWorld, &pen), Ok);
  ASSERT_EQ(GdipSetPenLineCap197819(pen, LineCapTriangle, LineCapTriangle, DashCapFlat), Ok);
  GpPath* path = nullptr;
  ASSERT_EQ(GdipCreatePath(FillModeAlternate, &path), Ok);
  ASSERT_EQ(GdipAddPathLineI(path, 6, 16, 26, 16), Ok);
  // Without a new figure the path would join (26, 16) to (16, 6) with a line.
  ASSERT_EQ(GdipStartPathFigure(path), Ok);
  ASSERT_EQ(GdipAddPathLineI(path, 16, 6, 16, 26), Ok);
  // Both lines go through one call, so they are covered as one shape. Two separate calls would
  // blend the crossing twice.
  ASSERT_EQ(GdipDrawPath(c.g, pen, path), Ok);
  EXPECT_EQ(GdipDeletePath(path), Ok);
  EXPECT_EQ(GdipDeletePen(pen), Ok);
  const std::vector<DWORD> px = c.Pixels();
  // The reference pixel lies between the start cap and the crossing, which begins near column 14,
  // so it is covered by the body alone.
  const DWORD body = At(px, w, 10, 16);
  EXPECT_NE(body, 0xFFFFFFu);
  EXPECT_EQ(At(px, w, 5, 16), body) << "inside the start cap";
  EXPECT_EQ(At(px, w, 6, 16), body) << "where cap and body meet";
  EXPECT_EQ(At(px, w, 16, 16), body) << "where the lines cross";
  EXPECT_EQ(At(px, w, 16, 27), body) << "inside the end cap of the second figure";
}

// ---- the DC's clip and origin ------------------------------------------------------------------
TEST_F(Started, KeepsTheClipAndOriginTheDcHadWhenMade) {
  Dib dib(12, 8, 32);
  HDC dc = dib.dc;
  PatBlt(dc, 0, 0, 12, 8, WHITENESS);
  SetViewportOrgEx(dc, 3, 2, nullptr);
  SetWindowOrgEx(dc, 1, 0, nullptr);  // logical (x, y) is device (x + 2, y + 2)
  IntersectClipRect(dc, 2, 0, 6, 3);  // device (4, 2)-(8, 5)
  GpGraphics* g = nullptr;
  // The origin and clip are captured here, so the three settings above have to come before this
  // call.
  ASSERT_EQ(GdipCreateFromHDC(dc, &g), Ok);
  // With the origins back at zero, logical and device coordinates agree again, and the expected
  // picture below can be read in device pixels.
  SetViewportOrgEx(dc, 0, 0, nullptr);  // later changes of the DC do not move the graphics
  SetWindowOrgEx(dc, 0, 0, nullptr);
  SelectClipRgn(dc, nullptr);
  GpSolidFill* black = nullptr;
  ASSERT_EQ(GdipCreateSolidFill(0xFF000000, &black), Ok);
  // The fill covers device (2, 2)-(7, 7) and the clip is (4, 2)-(8, 5). Their overlap is (4,
  // 2)-(7, 5), the block of 3 by 3 below.
  ASSERT_EQ(GdipFillRectangleI(g, black, 0, 0, 5, 5), Ok);  // device (2, 2)-(7, 7)
  EXPECT_EQ(GdipDeleteBrush(black), Ok);
  EXPECT_EQ(GdipDeleteGraphics(g), Ok);
  EXPECT_EQ(Sketch(dc, 0, 0, 12, 8, {{'.', RGB(255, 255, 255)}, {'#', 0}}),
            "............\n"
            "............\n"
            "....###.....\n"
            "....###.....\n"
            "....###.....\n"
            "............\n"
            "............\n"
            "............\n");
}

TEST_F(Started, DrawsOnEveryTargetFormat) {
  // Each pair is a depth and whether the rows are stored top-down.
  for (auto [bpp, topDown] : {std::pair{32, false}, std::pair{24, true}, std::pair{16, false}}) {
    SCOPED_TRACE(bpp);
    Canvas c(8, 6, false, bpp, topDown);
    GpSolidFill* blue = nullptr;
    ASSERT_EQ(GdipCreateSolidFill(0xFF0000FF, &blue), Ok);
    // The rectangle is off centre, so a mix-up of the row order would move it from rows 1 and 2 to
    // rows 3 and 4. Pure blue shows swapped red and blue channels, and a full channel survives 16
    // bits exactly.
    ASSERT_EQ(GdipFillRectangleI(c.g, blue, 2, 1, 3, 2), Ok);
    EXPECT_EQ(GdipDeleteBrush(blue), Ok);
    EXPECT_EQ(Sketch(c.dib.dc, 0, 0, 8, 6, {{'.', RGB(255, 255, 255)}, {'b', RGB(0, 0, 255)}}),
              "........\n"
              "..bbb...\n"
              "..bbb...\n"
              "........\n"
              "........\n"
              "........\n");
  }
}

// Adds the start-up to the window fixture. The windows are set up first and torn down last, so the
// interface is running only while the window fixture is in place.
class GdipWindow : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    GdiplusStartupInput in = {1, nullptr, FALSE, FALSE};
    ASSERT_EQ(GdiplusStartup(&token_, &in, nullptr), Ok);
  }
  void TearDown() override {
    GdiplusShutdown(token_);
    WindowTest::TearDown();
  }
  ULONG_PTR token_ = 0;
};

TEST_F(GdipWindow, WindowDcDrawsOnlyInsideItsWindow) {
  HWND top = Make(WS_POPUP | WS_VISIBLE, 0, 0, 80, 50);
  HWND child = Make(WS_CHILD | WS_VISIBLE, 20, 10, 30, 20, top);
  ASSERT_TRUE(top && child);
  QkUi_PumpIdle();
  HDC dc = GetDC(child);
  GpGraphics* g = nullptr;
  ASSERT_EQ(GdipCreateFromHDC(dc, &g), Ok);
  GpSolidFill* black = nullptr;
  ASSERT_EQ(GdipCreateSolidFill(0xFF000000, &black), Ok);
  // In the child's coordinates the fill runs from -10 to 90 both ways, beyond all sides of its 30
  // by 20 area, so it is the DC's clip that has to stop it.
  EXPECT_EQ(GdipFillRectangleI(g, black, -10, -10, 100, 100), Ok);
  EXPECT_EQ(GdipDeleteBrush(black), Ok);
  // The graphics object is deleted before the DC it draws on is released.
  EXPECT_EQ(GdipDeleteGraphics(g), Ok);
  ReleaseDC(child, dc);
  HBITMAP snap = QkUi_Snapshot(top);
  // In the parent's coordinates the child covers (20, 10)-(50, 30). The first two probes are its
  // opposite inner corners, and the others lie one pixel beyond the left, right, top and bottom
  // sides in turn.
  for (auto [x, y, inside] : {std::tuple{20, 10, true}, std::tuple{49, 29, true}, std::tuple{19, 10, false},
                              std::tuple{50, 29, false}, std::tuple{20, 9, false}, std::tuple{49, 30, false}})
    EXPECT_EQ(SnapPixel(snap, x, y) == 0, inside) << x << "," << y;
  // The snapshot bitmap belongs to the caller.
  DeleteObject(snap);
}
