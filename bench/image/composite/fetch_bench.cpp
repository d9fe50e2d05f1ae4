// The bilinear sub-pixel fetch resampling a 1920 x 1080 BGRA image at an offset of (0.3, 0.6)
// pixel, one fetch per destination pixel (the Fast form inside, the Safe form on the last row and
// column, as the rotation and warp loops use them), beside pixman sampling the same offset with
// its bilinear filter in the same run.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <vector>

#include "image/filters/qkdibprepare.h"

namespace {

constexpr int kFw = 1920, kFh = 1080;
constexpr INT32 kOffX = 4915, kOffY = 9830;  // 0.3 and 0.6 pixel in 1/16384

std::vector<uint32_t> FetchImage() {
  std::vector<uint32_t> img(size_t(kFw) * kFh);
  uint32_t v = 12345;
  for (uint32_t& p : img) p = (v = v * 1664525u + 1013904223u);
  return img;
}

void BM_SubPixelFetch32(benchmark::State& state) {
  const std::vector<uint32_t> src = FetchImage();
  std::vector<uint32_t> dst(src.size());
  const BYTE* bits = reinterpret_cast<const BYTE*>(src.data());
  const INT32 stride = kFw * 4;
  for (auto _ : state) {
    BYTE* out = reinterpret_cast<BYTE*>(dst.data());
    for (int y = 0; y < kFh; ++y) {
      for (int x = 0; x < kFw; ++x, out += 4) {
        if (x + 1 < kFw && y + 1 < kFh)
          QkGetSubPixel32Fast(out, bits + y * stride + x * 4, stride, kOffX, kOffY);
        else
          QkGetSubPixel32Safe(out, bits, kFw, kFh, stride, x * 16384 + kOffX, y * 16384 + kOffY);
      }
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * kFw * kFh);
}
BENCHMARK(BM_SubPixelFetch32)->Unit(benchmark::kMillisecond);

void BM_PixmanBilinearOffset(benchmark::State& state) {
  std::vector<uint32_t> src = FetchImage(), dst(src.size());
  pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8r8g8b8, kFw, kFh, src.data(), kFw * 4);
  pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8r8g8b8, kFw, kFh, dst.data(), kFw * 4);
  pixman_transform_t t;
  pixman_transform_init_translate(&t, pixman_double_to_fixed(0.3), pixman_double_to_fixed(0.6));
  pixman_image_set_transform(s, &t);
  pixman_image_set_filter(s, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  pixman_image_set_repeat(s, PIXMAN_REPEAT_PAD);
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, kFw, kFh);
    benchmark::DoNotOptimize(dst.data());
  }
  pixman_image_unref(s);
  pixman_image_unref(d);
  state.SetItemsProcessed(state.iterations() * kFw * kFh);
}
BENCHMARK(BM_PixmanBilinearOffset)->Unit(benchmark::kMillisecond);

}  // namespace
