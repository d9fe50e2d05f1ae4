// The polygon rasterizer: edge stepping, the span samplers and pixel writers, and whole frames
// (point-sampled copies, coverage against cairo's anti-aliased fill, the overlap rule, the limits
// of the row table, the span pool and the active spans).
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "uniform_real.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/raster/qkabuffer.h"

namespace {

struct AbFree {
  void operator()(BITMAPINFOHEADER* p) const { QkDibFree(p, 0); }
};
using AbDib = std::unique_ptr<BITMAPINFOHEADER, AbFree>;

AbDib AbAlloc(int type, LONG w, LONG h) {
  RGBQUAD pal[256];
  for (int i = 0; i < 256; ++i) pal[i] = {BYTE(i), BYTE(i), BYTE(i), 0};
  pal[200] = {0, 0, 255, 0};
  BITMAPINFOHEADER* p = nullptr;
  EXPECT_EQ(QkDibAlloc(&p, type, w, h, type == 24 ? pal : nullptr, type == 24 ? 256 : 0, 1, 0), S_OK);
  return AbDib(p);
}
BYTE* AbAt(BITMAPINFOHEADER* h, int x, int y, int bytes = 4) {
  return qk::DibRow(h, QkDibPackedBits(h), 0, y) + bytes * x;
}
void AbFill(BITMAPINFOHEADER* h, BYTE b, BYTE g, BYTE r, BYTE a) {
  for (int y = 0; y < std::abs(h->biHeight); ++y)
    for (int x = 0; x < h->biWidth; ++x) {
      BYTE* p = AbAt(h, x, y);
      p[0] = b, p[1] = g, p[2] = r, p[3] = a;
    }
}

// The shared cubic weight table as this test computes it (Keys' kernel, a = -0.5, in double).
struct AbCubic {
  float f[4096][4];
  INT32 i[4096][4];
  AbCubic() {
    const auto k = [](double d) {
      d = std::fabs(d);
      return d <= 1 ? 1.5 * d * d * d - 2.5 * d * d + 1 : (d < 2 ? -0.5 * d * d * d + 2.5 * d * d - 4 * d + 2 : 0.0);
    };
    for (int r = 0; r < 4096; ++r) {
      const double t = r / 4096.0, d[4] = {1 + t, t, 1 - t, 2 - t};
      for (int j = 0; j < 4; ++j) f[r][j] = float(k(d[j])), i[r][j] = INT32(f[r][j] * 16384.0f);
    }
  }
};
AbCubic* AbCubicTable() {
  static AbCubic* table = new AbCubic;
  return table;
}
void AbNoBuild() {}

struct AbFrame {
  std::unique_ptr<A_Buffer> ab{new A_Buffer};
  tA_BUFFER_PARAM p;
  AbFrame(BITMAPINFOHEADER* dst, BITMAPINFOHEADER* src, DWORD quality = 0, INT32 mode = 0, float opacity = 1.0f) {
    static const qk::raster::BicubicWeightTable table = {AbNoBuild, AbCubicTable()->f, AbCubicTable()->i};
    qk::raster::RegisterBicubicWeightTable(&table);
    p.pDstHeader = dst;
    p.pSrcHeader[0] = src;
    p.nSources = 1;
    p.renderState = QK3DRENDER_AFFINE;
    p.dwQuality = quality;
    p.blend.nMode = mode;
    p.blend.fOpacity = opacity;
    ab->Init();
  }
};

// A triangle whose texture coordinates map the destination rectangle w x h onto the source.
QK3DTRIANGLE AbTri(float x0, float y0, float x1, float y1, float x2, float y2, float w, float h) {
  QK3DTRIANGLE t{};
  const float xy[3][2] = {{x0, y0}, {x1, y1}, {x2, y2}};
  for (int i = 0; i < 3; ++i) t.v[i] = {xy[i][0], xy[i][1], 0, 1, xy[i][0] / w, xy[i][1] / h, 0};
  return t;
}
QK3DPOLY AbRect(float x0, float y0, float x1, float y1) {
  QK3DPOLY p{};
  const float xy[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  for (int i = 0; i < 4; ++i) p.v[i] = {xy[i][0], xy[i][1], 0, 1, 0, 0, 0};
  p.nCount = 4;
  return p;
}

// ---- Edge stepping ------------------------------------------------------------------------------

TEST(ScanlineStep, EdgesSpansAndWalk) {
  const QK3DPERSPECTIVE none{};
  // Two edges leaving one vertex: at equal x the smaller slope comes first.
  tSCANEDGE a, b, c;
  qk::raster::SetUpEdge(&a, {2, 0, 0, 1, 0, 0, 0}, {6, 4, 0, 1, 0, 0, 0}, QK3DRENDER_AFFINE, none, none);
  qk::raster::SetUpEdge(&b, {2, 0, 0, 1, 0, 0, 0}, {0, 4, 0, 1, 0, 0, 0}, QK3DRENDER_AFFINE, none, none);
  qk::raster::SetUpEdge(&c, {1, 0.5f, 0, 1, 0, 0, 0}, {1, 3.25f, 0, 1, 0, 0, 0}, QK3DRENDER_AFFINE, none, none);
  EXPECT_EQ(a.yTopRow, 0);
  EXPECT_EQ(a.yBottomRow, 4);
  EXPECT_EQ(c.yTopRow, 0);
  EXPECT_EQ(c.yBottomRow, 4);
  const tSCANEDGE* order[3] = {&a, &c, &b};
  qk::raster::SortEdges(order, 3, 0.0f);
  EXPECT_EQ(order[0], &c);  // x 1
  EXPECT_EQ(order[1], &b);  // x 2, slope -0.5
  EXPECT_EQ(order[2], &a);  // x 2, slope 1

  // A span between two vertical edges on pixel boundaries over a whole row: the first pixel has
  // its segments, the interior ones are entirely covered.
  tSCANEDGE l, r;
  qk::raster::SetUpEdge(&l, {1, 0, 0, 1, 0, 0, 0}, {1, 8, 0, 1, 0, 0, 0}, QK3DRENDER_AFFINE, none, none);
  qk::raster::SetUpEdge(&r, {4, 0, 0, 1, 0, 0, 0}, {4, 8, 0, 1, 0, 0, 0}, QK3DRENDER_AFFINE, none, none);
  CScanlineIntersect s;
  s.SetCurVal(&l, &r, QK3DRENDER_AFFINE, 2.0f, 3.0f);
  SCANLINESTEP st;
  s.PreStep(&st, 2, nullptr, QK3DRENDER_AFFINE);
  EXPECT_GT(st.nSegments, 0);
  EXPECT_EQ(st.done, 0);
  ASSERT_EQ(s.Step(&st, QK3DRENDER_AFFINE, 0), 1);
  EXPECT_EQ(st.nSegments, -1);
  // The same span over a band thinner than the row: two vertical segments, never -1.
  s.SetCurVal(&l, &r, QK3DRENDER_AFFINE, 2.25f, 3.0f);
  s.PreStep(&st, 2, nullptr, QK3DRENDER_AFFINE);
  s.Step(&st, QK3DRENDER_AFFINE, 0);
  EXPECT_EQ(st.nSegments, 2);
  EXPECT_EQ(st.segStart[0][1], 4096);
  // A span narrower than a pixel is done after its first pixel.
  qk::raster::SetUpEdge(&r, {1.5f, 0, 0, 1, 0, 0, 0}, {1.5f, 8, 0, 1, 0, 0, 0}, QK3DRENDER_AFFINE, none, none);
  s.SetCurVal(&l, &r, QK3DRENDER_AFFINE, 2.0f, 3.0f);
  s.PreStep(&st, 2, nullptr, QK3DRENDER_AFFINE);
  EXPECT_EQ(st.done, 1);
  EXPECT_EQ(s.Step(&st, QK3DRENDER_AFFINE, 0), 0);
}

// ---- Samplers -----------------------------------------------------------------------------------

struct AbSampling {
  AbDib src;
  tA_BUFFER_PARAM p;
  CScanlineIntersect span;
  tACTIVEREGIONLIST e{};
  AbSampling(LONG w, LONG h) : src(AbAlloc(28, w, h)) {
    static const qk::raster::BicubicWeightTable table = {AbNoBuild, AbCubicTable()->f, AbCubicTable()->i};
    qk::raster::RegisterBicubicWeightTable(&table);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        BYTE* q = AbAt(src.get(), x, y);
        q[0] = BYTE(x * 16), q[1] = BYTE(y * 16), q[2] = BYTE(x * 4 + y), q[3] = 255;
      }
    EXPECT_EQ(QkXCHGGetFunctionPointers(28, 28, 0x23, &p.srcXchg, nullptr, 0.0, 0.0), S_OK);
    p.renderState = QK3DRENDER_AFFINE;
    p.src[0] = {QkDibPackedBits(src.get()), INT32(w * 4), 4, 32, INT32(w), INT32(h)};
    span.sx = span.sy = 16384;
    e.pIntersect = &span;
  }
  tQKPIXEL32 At(ABUFSAMPLE32PROC sampler, INT32 u, INT32 v) {
    e.step.u = u, e.step.v = v;
    tQKPIXEL32 out{};
    sampler(&e, &out, &p);
    return out;
  }
};

TEST(ABufSample, FilterCases) {
  AbSampling s(5, 4);
  // Bilinear reaches the last column and row, and reads nothing outside a one-pixel source.
  tQKPIXEL32 c = s.At(ABufSample32_Bilinear, 4 * 16384 + 100, 3 * 16384 + 50);
  EXPECT_EQ(c.b, 64);
  EXPECT_EQ(c.g, 48);
  c = s.At(ABufSample32_Bilinear, 2 * 16384 + 8192, -5000);  // half way between columns 2 and 3, row 0
  EXPECT_EQ(c.b, 40);
  EXPECT_EQ(c.g, 0);
  c = s.At(ABufSample32_Point, -1, 99 * 16384);
  EXPECT_EQ(c.b, 0);
  EXPECT_EQ(c.g, 48);
  // Bicubic at fraction 0 puts all weight on the tap left of the position's pixel.
  s.span.sx = s.span.sy = 8192;
  c = s.At(ABufSample32_Bicubic, 2 * 16384 - 8192 - 4096, 2 * 16384 - 8192 - 4096);
  EXPECT_EQ(c.b, 16);
  EXPECT_EQ(c.g, 16);
  // Area over exactly 2 x 2 pixels centred on a corner: the integer part of the average + 1/8.
  s.span.sx = s.span.sy = 32768;
  c = s.At(ABufSample32_Area, 2 * 16384, 2 * 16384);
  EXPECT_EQ(c.b, (16 + 32 + 16 + 32) / 4);
  EXPECT_EQ(c.r, BYTE((5 + 9 + 6 + 10) / 4.0 + 0.125));

  AbSampling one(1, 1);
  one.span.sx = one.span.sy = 8192;
  for (ABUFSAMPLE32PROC f : {ABufSample32_Bilinear, ABufSample32_Bicubic, ABufSample32_Point})
    EXPECT_EQ(one.At(f, 3 * 16384, 2 * 16384).a, 255);
}

// ---- Writers ------------------------------------------------------------------------------------

TEST(ABufWrite, ModeTable8) {
  struct Case {
    INT32 mode, opacity, alpha;
    BYTE out[4];
  } cases[] = {
      {0, 16384, 1024, {100, 100, 100, 10}},  {0, 16384, 512, {200, 150, 125, 135}},
      {0, 8192, 1024, {150, 100, 75, 130}},   {1, 16384, 1024, {255, 200, 150, 255}},
      {2, 16384, 1024, {100, 0, 0, 250}},     {3, 16384, 1024, {78, 39, 20, 10}},
      {4, 16384, 1024, {255, 196, 148, 250}}, {5, 16384, 1024, {109, 103, 101, 255}},
      {13, 16384, 1024, {250, 192, 144, 250}}, {7, 16384, 1024, {200, 100, 50, 250}},
      {1, 8192, 1024, {250, 150, 100, 255}},  {2, 8192, 1024, {150, 50, 0, 250}},
      {3, 8192, 1024, {39, 20, 10, 5}},       {4, 8192, 1024, {201, 103, 54, 250}},
      {5, 8192, 1024, {204, 151, 125, 255}},  {13, 8192, 1024, {243, 145, 96, 250}},
  };
  AbDib dst = AbAlloc(28, 1, 1);
  tQKDIBXCHGPARAMS src, back;
  QkXCHGParams_Init(&src);
  QkXCHGParams_Init(&back);
  ASSERT_EQ(QkXCHGGetFunctionPointers(28, 28, 0x23, &src, nullptr, 0.0, 0.0), S_OK);
  ASSERT_EQ(QkXCHGGetFunctionPointers(28, 28, 0x23, &back, nullptr, 0.0, 0.0), S_OK);
  for (const Case& k : cases) {
    BYTE* px = QkDibPackedBits(dst.get());
    px[0] = 200, px[1] = 100, px[2] = 50, px[3] = 250;
    tQKDIBCOMPOSITEPARAMS blend{0, k.mode, 1.0f, nullptr};
    src.pDst = px;
    src.nDstBit = 0;
    ABufWritePixel32(&blend, k.opacity, &src, &back, k.alpha, {100, 100, 100, 10});
    EXPECT_EQ(std::vector<BYTE>(px, px + 4), std::vector<BYTE>(k.out, k.out + 4))
        << "mode " << k.mode << " opacity " << k.opacity << " alpha " << k.alpha;
  }
  QkXCHGParams_Cleanup(&src);
  QkXCHGParams_Cleanup(&back);

  // The premultiplied over at an opacity.
  tQKPIXEL32 d = {10, 20, 30, 40};
  const tQKPIXEL32 opaque = {1, 2, 3, 255}, over = {200, 200, 200, 100};
  QkPixel32_OverPremultOpacity(&d, &opaque, 16384);
  EXPECT_EQ(std::memcmp(&d, &opaque, 4), 0);
  QkPixel32_OverPremultOpacity(&d, &over, 0);
  EXPECT_EQ(std::memcmp(&d, &opaque, 4), 0);
  d = {0, 0, 0, 0};
  QkPixel32_OverPremultOpacity(&d, &over, 16384);
  EXPECT_EQ(d.b, 100);  // a colour above its alpha counts as the alpha
  EXPECT_EQ(d.a, 100);
}

TEST(ABufWrite, FloatModesClampOnlyAlpha) {
  AbDib dst = AbAlloc(32, 1, 1);
  tQKDIBXCHGPARAMS src, back;
  QkXCHGParams_Init(&src);
  QkXCHGParams_Init(&back);
  ASSERT_EQ(QkXCHGGetFunctionPointers(32, 32, 0x23, &src, nullptr, 0.0, 0.0), S_OK);
  ASSERT_EQ(QkXCHGGetFunctionPointers(32, 32, 0x23, &back, nullptr, 0.0, 0.0), S_OK);
  float* px = reinterpret_cast<float*>(QkDibPackedBits(dst.get()));
  const tQKPIXEL128 s = {0.9f, 0.9f, 0.9f, 0.5f};
  for (INT32 mode : {0, 1}) {
    px[0] = px[1] = px[2] = 0.5f, px[3] = 0.8f;
    tQKDIBCOMPOSITEPARAMS blend{0, mode, 1.0f, nullptr};
    src.pDst = reinterpret_cast<BYTE*>(px);
    ABufWritePixel128(&blend, 1.0f, &src, &back, mode == 0 ? 512 : 1024, &s);
    EXPECT_FLOAT_EQ(px[0], mode == 0 ? 0.5f * 0.5f + 0.9f : 1.4f);
    EXPECT_FLOAT_EQ(px[3], mode == 0 ? 0.8f * 0.5f + 0.5f : 1.0f);
  }
  QkXCHGParams_Cleanup(&src);
  QkXCHGParams_Cleanup(&back);
}

// ---- Frames -------------------------------------------------------------------------------------

// A span whose top is a hair wide but whose texture runs across the whole source gets a texture
// step far above a pixel's; walking on along the row, the coordinate must stay at the source's far
// edge instead of running past the 32-bit range and coming back on the other side.
TEST(ABuffer, NarrowSpanTopKeepsTheTextureWalkInRange) {
  AbDib src = AbAlloc(28, 2, 1), dst = AbAlloc(28, 12, 2);
  AbFill(src.get(), 255, 255, 255, 255);
  std::memset(AbAt(src.get(), 0, 0), 0, 3);  // left texel black, right white
  AbFill(dst.get(), 0, 0, 255, 255);
  AbFrame f(dst.get(), src.get());
  ASSERT_EQ(f.ab->BeginFrame(&f.p), 1);
  QK3DPOLY poly{};
  const float xyu[4][3] = {{5.0f, 0.0f, 0.0f}, {5.0001f, 0.0f, 1.0f}, {11.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 0.0f}};
  for (int i = 0; i < 4; ++i) poly.v[i] = {xyu[i][0], xyu[i][1], 0, 1, xyu[i][2], 0, 0};
  poly.nCount = 4;
  f.ab->DrawPoly(&poly, 1.0, 1.0);
  f.ab->EndFrame();
  // Right of the top's texel boundary the row samples the white texel (blended by coverage over
  // the red background, so green rises with blue); no pixel turns black-sampled, which would leave
  // green at 0 while the pixel is covered.
  for (int x = 6; x < 11; ++x) {
    const BYTE* p = AbAt(dst.get(), x, 0);
    EXPECT_EQ(p[0], p[1]) << x;
    EXPECT_GT(p[1], 0) << x;
  }
}

TEST(ABuffer, PointSampledTrianglesCopyTheSource) {
  // Point sampling into three destination types; then the perspective mapping with w = 1, whose
  // bilinear sampler meets every texel at (nearly) fraction 0.
  for (int pass = 0; pass < 4; ++pass) {
    const int dstType = pass == 1 ? 27 : (pass == 2 ? 32 : 28);
    AbDib src = AbAlloc(28, 37, 23), dst = AbAlloc(dstType, 37, 23);
    std::mt19937 rng(5);
    for (int y = 0; y < 23; ++y)
      for (int x = 0; x < 37; ++x) {
        BYTE* q = AbAt(src.get(), x, y);
        q[0] = BYTE(rng()), q[1] = BYTE(rng()), q[2] = BYTE(rng()), q[3] = 255;
      }
    AbFrame f(dst.get(), src.get());
    if (pass == 3) f.p.renderState = QK3DRENDER_PERSPECTIVE;
    ASSERT_EQ(f.ab->BeginFrame(&f.p), 1);
    QK3DTRIANGLE a = AbTri(0, 0, 37, 0, 0, 23, 37, 23), b = AbTri(37, 0, 37, 23, 0, 23, 37, 23);
    f.ab->DrawTriangle(&a);
    f.ab->DrawTriangle(&b);
    f.ab->EndFrame();
    int differ = 0, interiorDiffer = 0;
    for (int y = 0; y < 23; ++y)
      for (int x = 0; x < 37; ++x) {
        const BYTE* s = AbAt(src.get(), x, y);
        for (int k = 0; k < 3; ++k) {
          const int got = dstType == 32   ? int(std::lround(reinterpret_cast<const float*>(AbAt(dst.get(), x, y, 16))[k] * 255))
                          : dstType == 27 ? AbAt(dst.get(), x, y, 3)[k]
                                          : AbAt(dst.get(), x, y)[k];
          // The perspective walk steps in float: a texel may be met a hair before its boundary.
          if (std::abs(got - s[k]) > (pass == 3 ? 2 : 0)) {
            ++differ;
            // A pixel the diagonal crosses mixes two spans of the neighbouring texels.
            const float line = 23.0f * (1.0f - (x + 0.5f) / 37.0f);
            if (std::fabs(line - (y + 0.5f)) > 1.5f) ++interiorDiffer;
          }
        }
      }
    EXPECT_EQ(interiorDiffer, 0) << pass;
    EXPECT_LT(differ, 3 * 60) << pass;
  }
}

TEST(ABuffer, CoverageMatchesCairo) {
  const int W = 64, H = 48;
  AbDib src = AbAlloc(28, 2, 2), dst = AbAlloc(28, W, H);
  AbFill(src.get(), 255, 255, 255, 255);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, W, H);
  std::mt19937 rng(11);
  qktest::UniformReal<float> px(-8.0f, W + 8.0f), py(-8.0f, H + 8.0f);
  double error = 0;
  int pixels = 0;
  for (int n = 0; n < 40; ++n) {
    QK3DTRIANGLE t = AbTri(px(rng), py(rng), px(rng), py(rng), px(rng), py(rng), W, H);
    AbFill(dst.get(), 0, 0, 0, 0);
    AbFrame f(dst.get(), src.get());
    ASSERT_EQ(f.ab->BeginFrame(&f.p), 1);
    f.ab->DrawTriangle(&t);
    f.ab->EndFrame();
    cairo_t* cr = cairo_create(surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_move_to(cr, t.v[0].x, t.v[0].y);
    cairo_line_to(cr, t.v[1].x, t.v[1].y);
    cairo_line_to(cr, t.v[2].x, t.v[2].y);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* a8 = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int ours = AbAt(dst.get(), x, y)[0], theirs = a8[y * stride + x];
        if ((ours > 0 && ours < 255) || (theirs > 0 && theirs < 255)) {  // edge pixels only
          error += std::fabs(ours - theirs) / 255.0 * 1024.0;
          ++pixels;
        } else {
          EXPECT_EQ(ours, theirs) << x << "," << y << " triangle " << n;
        }
      }
  }
  cairo_surface_destroy(surface);
  ASSERT_GT(pixels, 500);
  EXPECT_LE(error / pixels, 0.02 * 1024) << "mean absolute coverage error over " << pixels << " edge pixels";
}

TEST(ABuffer, HalfCoverageOverlapAndOpacity) {
  AbDib red = AbAlloc(28, 1, 1), blue = AbAlloc(28, 1, 1), dst = AbAlloc(28, 4, 1);
  AbFill(red.get(), 0, 0, 255, 255);
  AbFill(blue.get(), 255, 0, 0, 255);
  struct Poly {
    float x0, x1;
    int source;
  };
  struct Case {
    std::vector<Poly> polys;
    BYTE under;
    float opacity;
    BYTE b, r;
  } cases[] = {
      // A half-covered pixel gets alpha 724: 200 * 300 / 1024 + 255 / 2.
      {{{1, 1.5f, 0}}, 200, 1.0f, 58, 58 + 127},
      // The earlier span in the row keeps its samples; the later one adds only what is left.
      {{{1, 1.75f, 0}, {1.25f, 2, 1}}, 0, 1.0f, 63, 191},
      // Equal keys: the later-drawn polygon comes first.
      {{{1, 1.75f, 0}, {1, 1.5f, 1}}, 0, 1.0f, 127, 63},
      // A span covering the pixel fully (not its first pixel) replaces what came before and hides
      // nothing after it.
      {{{1, 1.5f, 0}, {-1, 3, 1}}, 0, 1.0f, 255, 127},
      // The frame's opacity applies to the normal mode: half of a full pixel over 200.
      {{{-1, 2, 0}}, 200, 0.5f, 100, 100 + 127},
  };
  for (const Case& k : cases) {
    AbFill(dst.get(), k.under, 0, k.under, 255);
    AbFrame f(dst.get(), red.get(), 0, 0, k.opacity);
    f.p.pSrcHeader[1] = blue.get();
    f.p.nSources = 2;
    ASSERT_EQ(f.ab->BeginFrame(&f.p), 1);
    for (const Poly& q : k.polys) {
      QK3DPOLY poly = AbRect(q.x0, 0, q.x1, 1);
      poly.nSource = q.source;
      f.ab->DrawPoly(&poly, 1.0, 1.0);
    }
    f.ab->EndFrame();
    const BYTE* p = AbAt(dst.get(), 1, 0);
    EXPECT_EQ(p[0], k.b) << &k - cases;
    EXPECT_EQ(p[2], k.r) << &k - cases;
    EXPECT_EQ(AbAt(dst.get(), 3, 0)[0], k.under) << "a column no span reaches is left alone";
  }
}

TEST(ABuffer, CallersPolygonAndFormatsAndRefusals) {
  AbDib src = AbAlloc(26, 4, 4), dst = AbAlloc(28, 8, 8), pal = AbAlloc(24, 8, 8);
  // A 5-6-5 source goes through the 16-bit intermediate: pure red stays red.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) AbAt(src.get(), x, y, 2)[0] = 0x00, AbAt(src.get(), x, y, 2)[1] = 0xF8;
  {
    AbFrame f(dst.get(), src.get(), 3);
    ASSERT_EQ(f.ab->BeginFrame(&f.p), 1);
    QK3DPOLY poly = AbRect(-1, -1, 9, 9);
    poly.v[1].u = poly.v[2].u = 1, poly.v[2].v = poly.v[3].v = 1;
    const QK3DPOLY before = poly;
    f.ab->DrawPoly(&poly, 1.0, 1.0);
    EXPECT_EQ(std::memcmp(&poly, &before, sizeof(poly)), 0) << "the caller's polygon is not rescaled";
    f.ab->EndFrame();
    const BYTE* p = AbAt(dst.get(), 4, 4);
    // 31 widens to 248 (the interpolating reader's weights may lose one step of the 5 bits).
    EXPECT_GE(p[2], 240);
    EXPECT_LE(p[2], 248);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 0);
    // A palette destination gets its inverse colour map for the frame (freed at its end).
    AbFrame g(pal.get(), dst.get());
    ASSERT_EQ(g.ab->BeginFrame(&g.p), 1);
    g.ab->DrawPoly(&poly, 1.0, 1.0);
    g.ab->EndFrame();
    EXPECT_EQ(*AbAt(pal.get(), 4, 4, 1), 200);  // the palette's red
  }
  // Refused frames, and polygons that are not drawn.
  AbDib tall = AbAlloc(28, 2, 8193), odd = AbAlloc(28, 2, 2);
  odd->biBitCount = 12;  // no pixel type: the pixel exchange refuses it
  AbFrame f(tall.get(), src.get());
  EXPECT_EQ(f.ab->BeginFrame(&f.p), 0);
  f.p.pDstHeader = odd.get();
  EXPECT_EQ(f.ab->BeginFrame(&f.p), 0);
  EXPECT_EQ(f.ab->BeginFrame(nullptr), 0);
  f.p.pDstHeader = dst.get();
  f.p.nSources = 2;  // second source missing
  EXPECT_EQ(f.ab->BeginFrame(&f.p), 0);
  f.p.pSrcHeader[1] = dst.get();  // of another pixel type
  EXPECT_EQ(f.ab->BeginFrame(&f.p), 0);
  f.p.nSources = 1;
  ASSERT_EQ(f.ab->BeginFrame(&f.p), 1);
  AbFill(dst.get(), 1, 2, 3, 4);
  QK3DPOLY bad = AbRect(0, 0, 8, 8);
  bad.nSource = 1;
  f.ab->DrawPoly(&bad, 1, 1);
  bad = AbRect(0, 0, 8, NAN);
  f.ab->DrawPoly(&bad, 1, 1);
  bad = AbRect(0, 0, 8, 8);
  bad.nCount = 37;
  f.ab->DrawPoly(&bad, 1, 1);
  f.ab->EndFrame();
  EXPECT_EQ(AbAt(dst.get(), 3, 3)[0], 1);
  // A copy owns its own pool: both can be destroyed and draw.
  A_Buffer* copy = new A_Buffer(*f.ab);
  ASSERT_EQ(copy->BeginFrame(&f.p), 1);
  QK3DPOLY all = AbRect(0, 0, 8, 8);
  copy->DrawPoly(&all, 1, 1);
  copy->EndFrame();
  delete copy;
  EXPECT_NE(AbAt(dst.get(), 3, 3)[0], 1);
}

TEST(ABuffer, ManySpansPerFrameAndPerRow) {
  // 300 copies of one triangle over 40 rows: 12,000 spans in the frame, 300 active on a row.
  AbDib src = AbAlloc(28, 1, 1), dst = AbAlloc(28, 50, 40), once = AbAlloc(28, 50, 40);
  AbFill(src.get(), 9, 99, 199, 255);
  for (BITMAPINFOHEADER* d : {dst.get(), once.get()}) {
    AbFill(d, 0, 0, 0, 0);
    AbFrame f(d, src.get());
    ASSERT_EQ(f.ab->BeginFrame(&f.p), 1);
    QK3DTRIANGLE t = AbTri(0.3f, 0.2f, 49.6f, 20.5f, 3.7f, 39.9f, 50, 40);
    for (int i = 0; i < (d == dst.get() ? 300 : 1); ++i) f.ab->DrawTriangle(&t);
    f.ab->EndFrame();
  }
  EXPECT_EQ(std::memcmp(QkDibPackedBits(dst.get()), QkDibPackedBits(once.get()), 50 * 40 * 4), 0);
}


}  // namespace
