// The polygon rasterizer: 10,000 random anti-aliased triangles filled into a 1920 x 1080 BGRA
// image per frame, beside cairo filling the same outlines into an ARGB32 surface in the same run;
// and the span samplers per pixel.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "image/core/bitmap/qkdib.h"
#include "image/core/raster/qkabuffer.h"

namespace {

// Measures polygon filling as a whole and, separately, the cost of fetching one source sample.
// RandomTriangles gives both fill benchmarks the same outlines from a fixed seed, and each draws
// the full list once per pass, so their rates are triangles per second. The sampler benchmark
// bypasses the rasterizer: it fills in by hand the span and parameter structures a sampler reads,
// registers a bicubic weight table first, and counts samples.
constexpr int kW = 1920, kH = 1080, kTriangles = 10000;

std::vector<QK3DTRIANGLE> RandomTriangles() {
  std::vector<QK3DTRIANGLE> out(kTriangles);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> cx(0.0f, float(kW)), cy(0.0f, float(kH)), d(-32.0f, 32.0f);
  for (QK3DTRIANGLE& t : out) {
    const float x = cx(rng), y = cy(rng);
    for (QK3DVERTEX& v : t.v) {
      // Corners lie within 32 pixels of a random centre, so a triangle fits a 64 x 64 box and may
      // stick out of the image. The braces fix the order of the two random draws.
      v = {x + d(rng), y + d(rng), 0, 1, 0, 0, 0};
      // Texture coordinates follow the position, stretching the source once over the frame: x =
      // 960 gives u = 0.5. Corners outside the image get values below 0 or above 1.
      v.u = v.x / kW, v.v = v.y / kH;
    }
  }
  return out;
}

// Owns one bitmap and frees it at scope end. Don't copy it: both copies would free the same
// header.
struct BenchDib {
  BITMAPINFOHEADER* h = nullptr;
  BenchDib(int type, LONG w, LONG h_) { QkDibAlloc(&h, type, w, h_, nullptr, 0, 1, 0); }
  ~BenchDib() { QkDibFree(h, 0); }
};

void BM_ABufferTriangles(benchmark::State& state) {
  const std::vector<QK3DTRIANGLE> tris = RandomTriangles();
  BenchDib dst(28, kW, kH), src(28, 256, 256);
  BYTE* s = QkDibPackedBits(src.h);
  // The byte value wraps at 256, so the pattern repeats every 64 pixels and, with rows of 1024
  // bytes, each row is alike.
  for (int i = 0; i < 256 * 256 * 4; ++i) s[i] = BYTE(i * 7);
  auto ab = std::make_unique<A_Buffer>();
  ab->Init();
  tA_BUFFER_PARAM p;
  p.pDstHeader = dst.h;
  p.pSrcHeader[0] = src.h;
  p.nSources = 1;
  p.renderState = QK3DRENDER_AFFINE;
  p.dwQuality = DWORD(state.range(0));  // 0 point sampling, 3 bilinear
  p.blend.nMode = QKABUF_BLEND_NORMAL;
  p.blend.fOpacity = 1.0f;
  const auto frame = [&] {
    ab->BeginFrame(&p);
    for (const QK3DTRIANGLE& t : tris) {
      // DrawTriangle is given a mutable triangle while the list is const; the copy makes each
      // frame start from the same input.
      QK3DTRIANGLE copy = t;
      ab->DrawTriangle(&copy);
    }
    ab->EndFrame();
  };
  frame();  // the span pool grows to the frame's size once
  for (auto _ : state) {
    frame();
    benchmark::DoNotOptimize(QkDibPackedBits(dst.h));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kTriangles);
}
BENCHMARK(BM_ABufferTriangles)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

// The peer: cairo's anti-aliased fill of the same triangles, in a solid colour (range 0) or with
// the same 256 x 256 source as a bilinear pattern (range 3).
void BM_CairoTriangles(benchmark::State& state) {
  const std::vector<QK3DTRIANGLE> tris = RandomTriangles();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kW, kH);
  cairo_surface_t* texture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 256);
  unsigned char* t = cairo_image_surface_get_data(texture);
  for (int i = 0; i < 256 * 256 * 4; ++i) t[i] = BYTE(i * 7);
  // Cairo must be told that the pixels were written directly, or it may go on using what it had
  // cached.
  cairo_surface_mark_dirty(texture);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(texture);
  cairo_matrix_t m;
  // The pattern matrix maps surface to texture coordinates: x = 960 becomes 960 * 256 / 1920 =
  // 128, the same texel as u = 0.5 in our run.
  cairo_matrix_init_scale(&m, 256.0 / kW, 256.0 / kH);
  cairo_pattern_set_matrix(pattern, &m);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
  cairo_t* cr = cairo_create(surface);
  for (auto _ : state) {
    if (state.range(0))
      cairo_set_source(cr, pattern);
    else
      cairo_set_source_rgba(cr, 0.2, 0.5, 0.8, 1.0);
    for (const QK3DTRIANGLE& tri : tris) {
      cairo_move_to(cr, tri.v[0].x, tri.v[0].y);
      cairo_line_to(cr, tri.v[1].x, tri.v[1].y);
      cairo_line_to(cr, tri.v[2].x, tri.v[2].y);
      cairo_close_path(cr);
      // Filling also clears the current path, so the next triangle starts afresh and they are
      // painted one by one.
      cairo_fill(cr);
    }
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
  }
  cairo_destroy(cr);
  cairo_pattern_destroy(pattern);
  cairo_surface_destroy(texture);
  cairo_surface_destroy(surface);
  state.SetItemsProcessed(int64_t(state.iterations()) * kTriangles);
}
BENCHMARK(BM_CairoTriangles)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

// The samplers: 4096 positions along a diagonal of a 256 x 256 source, one sample each.
struct BenchCubic {
  float f[4096][4];
  INT32 i[4096][4];
  BenchCubic() {
    // The cubic convolution kernel with parameter -0.5, which is zero from distance 2 outwards.
    const auto k = [](double d) {
      d = std::fabs(d);
      return d <= 1 ? 1.5 * d * d * d - 2.5 * d * d + 1 : (d < 2 ? -0.5 * d * d * d + 2.5 * d * d - 4 * d + 2 : 0.0);
    };
    for (int r = 0; r < 4096; ++r) {
      // Distances from a position x past a pixel to the four neighbours at -1, 0, 1 and 2. Row
      // 2048 (x = 0.5) gives weights -0.0625, 0.5625, 0.5625, -0.0625, or -1024, 9216, 9216, -1024
      // in 1/16384, which sum to 16384.
      const double x = r / 4096.0, d[4] = {1 + x, x, 1 - x, 2 - x};
      for (int j = 0; j < 4; ++j) f[r][j] = float(k(d[j])), i[r][j] = INT32(f[r][j] * 16384.0f);
    }
  }
};
// Fills the table's function slot; there is nothing to build, as the BenchCubic constructor has
// already computed the weights.
void NoBuild() {}

void BM_ABufSample32(benchmark::State& state) {
  // The table is registered by address, so it and the weights are static and outlast the repeated
  // calls of this function.
  static BenchCubic* cubic = new BenchCubic;
  static const qk::raster::BicubicWeightTable table = {NoBuild, cubic->f, cubic->i};
  qk::raster::RegisterBicubicWeightTable(&table);
  static const ABUFSAMPLE32PROC samplers[] = {ABufSample32_Point, ABufSample32_Bilinear, ABufSample32_Bicubic,
                                              ABufSample32_Area, ABufSample32_Mixed};
  const ABUFSAMPLE32PROC sampler = samplers[state.range(0)];
  BenchDib src(28, 256, 256);
  tA_BUFFER_PARAM p;
  QkXCHGGetFunctionPointers(28, 28, 0x23, &p.srcXchg, nullptr, 0, 0);
  p.renderState = QK3DRENDER_AFFINE;
  p.src[0] = {QkDibPackedBits(src.h), 1024, 4, 32, 256, 256};
  CScanlineIntersect span;
  // Scales are in 1/16384: 16384 is 1.0, 8192 is 0.5 and 40000 about 2.44. The vertical scale
  // copies this one except in the mixed case, so sx must be set first.
  span.sx = state.range(0) == 2 ? 8192 : (state.range(0) >= 3 ? 40000 : 16384);
  span.sy = state.range(0) == 4 ? 8192 : span.sx;
  tACTIVEREGIONLIST e{};
  e.pIntersect = &span;
  tQKPIXEL32 out{};
  for (auto _ : state) {
    for (int i = 0; i < 4096; ++i) {
      // Steps of 1000/16384 pixel vary the fraction from sample to sample. The last position,
      // 4,095,077, is about pixel 249.9 and so still inside the 256 x 256 source.
      e.step.u = e.step.v = i * 1000 + 77;
      sampler(&e, &out, &p);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 4096);
}
// 0 point, 1 bilinear, 2 bicubic (scale 0.5), 3 area (scale 2.44), 4 mixed (2.44 x 0.5).
BENCHMARK(BM_ABufSample32)->DenseRange(0, 4);

}  // namespace
