// The overlay compositors' 8-bit span routines over a 1920 x 1080 BGRA image (one span per row),
// beside pixman's separable blend modes of the same names on the same images in the same run.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <vector>

#include "image/composite/qkoverlay.h"

namespace {

constexpr int kOw = 1920, kOh = 1080;

std::vector<uint32_t> OverlayImage(uint32_t seed) {
  std::vector<uint32_t> img(size_t(kOw) * kOh);
  for (uint32_t& p : img) p = (seed = seed * 1664525u + 1013904223u) | 0xFF000000u;
  return img;
}

// Arguments: the compositor index and the pixman operator of the same mode.
void BM_OverlaySpan8(benchmark::State& state) {
  const std::vector<uint32_t> src = OverlayImage(1), base = OverlayImage(2);
  std::vector<uint32_t> dst = base;
  const tQKOVERLAY* ov = QkOverlay_GetCompositor(INT32(state.range(0)));
  for (auto _ : state) {
    for (int y = 0; y < kOh; ++y)
      ov->pfnSpan8(reinterpret_cast<tQKPIXEL32*>(dst.data() + size_t(y) * kOw),
                   reinterpret_cast<const tQKPIXEL32*>(src.data() + size_t(y) * kOw), 255, kOw);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * kOw * kOh);
}

void BM_PixmanBlend(benchmark::State& state) {
  std::vector<uint32_t> src = OverlayImage(1), dst = OverlayImage(2);
  pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8r8g8b8, kOw, kOh, src.data(), kOw * 4);
  pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8r8g8b8, kOw, kOh, dst.data(), kOw * 4);
  for (auto _ : state) {
    pixman_image_composite32(pixman_op_t(state.range(1)), s, nullptr, d, 0, 0, 0, 0, 0, 0, kOw, kOh);
    benchmark::DoNotOptimize(dst.data());
  }
  pixman_image_unref(s);
  pixman_image_unref(d);
  state.SetItemsProcessed(state.iterations() * kOw * kOh);
}

void OverlayModes(benchmark::internal::Benchmark* b) {
  b->Args({QKOVERLAY_SCREEN, PIXMAN_OP_SCREEN})
      ->Args({QKOVERLAY_OVERLAY, PIXMAN_OP_OVERLAY})
      ->Args({QKOVERLAY_DARKEN, PIXMAN_OP_DARKEN})
      ->Args({QKOVERLAY_DIFFERENCE, PIXMAN_OP_DIFFERENCE})
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_OverlaySpan8)->Apply(OverlayModes);
BENCHMARK(BM_PixmanBlend)->Apply(OverlayModes);

}  // namespace
