// Source-over of a 1920 x 1080 premultiplied BGRA image: the row path (equal whole-pixel
// rectangles) and the sub-pixel path (the destination half a pixel off), beside pixman's OVER and
// libyuv's ARGBBlend on the same images in the same run. The compositing rows run on the OpenMP
// team (OMP_NUM_THREADS=1 for one thread).
#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>
#include <pixman.h>

#include <vector>

#include "image/composite/qkcomposite.h"

namespace {

// Times four ways of laying one premultiplied picture over another. CompositeImage makes the
// source from seed 1 and the destination from seed 2, so the four contenders start from identical
// pixels. Buffers and image wrappers are set up before the timed loop, and the destination is not
// refilled between passes, so a pass blends onto the result of the one before. The rates count
// full-frame pixels and can be compared directly.
constexpr int kCw = 1920, kCh = 1080;

std::vector<uint32_t> CompositeImage(uint32_t seed) {
  std::vector<uint32_t> img(size_t(kCw) * kCh);
  for (uint32_t& p : img) {
    seed = seed * 1664525u + 1013904223u;
    // Colours are taken modulo a + 1 so that none exceeds alpha, as premultiplied data requires.
    // With a = 3 they lie in 0 to 3; with a = 0 the whole pixel becomes 0.
    const uint32_t a = seed >> 24, c = a ? (seed & 0xFFFFFF) % (a + 1) : 0;
    p = a << 24 | c << 16 | (c ^ 0x55) % (a + 1) << 8 | (c >> 3) % (a + 1);
  }
  return img;
}

void BM_QkCompositeOverRows(benchmark::State& state) {
  const std::vector<uint32_t> src = CompositeImage(1), base = CompositeImage(2);
  std::vector<uint32_t> dst = base;
  const RECT b = {0, 0, kCw, kCh};
  const tQKDIBCOMPOSITEPARAMS p = {0, QKCOMPOSITE_OVER, 1.0f, nullptr};
  for (auto _ : state) {
    QkDibCompositeUnscaled(dst.data(), &b, kCw * 4, nullptr, src.data(), &b, kCw * 4, nullptr, 4, &p, 3);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * kCw * kCh);
}

void BM_QkCompositeOverHalfPixel(benchmark::State& state) {
  const std::vector<uint32_t> src = CompositeImage(1), base = CompositeImage(2);
  std::vector<uint32_t> dst = base;
  const RECT b = {0, 0, kCw, kCh};
  // Rectangles here are in 1/16384 pixel, so 8192 is half a pixel. The destination spans 0.5 to
  // 1919.5 across and the source 0 to 1919: equal widths, hence no scaling, and the shifted edge
  // stays inside the image.
  const RECT d = {8192, 8192, (kCw - 1) * 16384 + 8192, (kCh - 1) * 16384 + 8192};
  const RECT s = {0, 0, (kCw - 1) * 16384, (kCh - 1) * 16384};
  const tQKDIBCOMPOSITEPARAMS p = {0, QKCOMPOSITE_OVER, 1.0f, nullptr};
  for (auto _ : state) {
    QkDibCompositeSP(dst.data(), &b, kCw * 4, &d, src.data(), &b, kCw * 4, &s, 4, &p);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * kCw * kCh);
}

void BM_PixmanOver(benchmark::State& state) {
  std::vector<uint32_t> src = CompositeImage(1), dst = CompositeImage(2);
  // The pixman image wraps the vector's memory without copying it, so the vectors must outlive
  // both images.
  pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8r8g8b8, kCw, kCh, src.data(), kCw * 4);
  pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8r8g8b8, kCw, kCh, dst.data(), kCw * 4);
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_OVER, s, nullptr, d, 0, 0, 0, 0, 0, 0, kCw, kCh);
    benchmark::DoNotOptimize(dst.data());
  }
  pixman_image_unref(s);
  pixman_image_unref(d);
  state.SetItemsProcessed(state.iterations() * kCw * kCh);
}

void BM_LibyuvARGBBlend(benchmark::State& state) {
  const std::vector<uint32_t> src = CompositeImage(1);
  std::vector<uint32_t> dst = CompositeImage(2);
  const auto* s = reinterpret_cast<const uint8_t*>(src.data());
  auto* d = reinterpret_cast<uint8_t*>(dst.data());
  for (auto _ : state) {
    // The destination is passed as background and as output, which blends in place like the other
    // contenders.
    libyuv::ARGBBlend(s, kCw * 4, d, kCw * 4, d, kCw * 4, kCw, kCh);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * kCw * kCh);
}

// Wall time is measured because CPU time of the calling thread would miss work done by the rest of
// the OpenMP team.
BENCHMARK(BM_QkCompositeOverRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QkCompositeOverHalfPixel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PixmanOver)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibyuvARGBBlend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
