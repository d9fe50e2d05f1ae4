// The simple bitmap operations on a 1920 x 1080 picture (flips, red/blue exchange, fill, fade,
// single pixels), beside libyuv's matching ARGB functions and pixman's fill on the same picture in
// one run. libyuv mirrors into a second buffer (ours works in place); its interpolation blends with
// a second picture of the colour. Items are pixels: items_per_second is pixels per second.
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <pixman.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibops.h"

namespace {

constexpr int kOpW = 1920, kOpH = 1080;

struct OpBenchFree {
  void operator()(BITMAPINFOHEADER* p) const { QkDibFree(p, 0); }
};
using OpBenchDib = std::unique_ptr<BITMAPINFOHEADER, OpBenchFree>;

OpBenchDib OpBenchPicture(int type) {
  BITMAPINFOHEADER* p = nullptr;
  QkDibAlloc(&p, type, kOpW, kOpH, nullptr, 0, 1, 0);
  std::mt19937 rng(3);
  BYTE* b = QkDibPackedBits(p);
  const size_t n = size_t(qk::DibStride(p->biBitCount, kOpW)) * kOpH;
  if (type == QKPT_RGBAFLOAT) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (size_t i = 0; i < n; i += 4) {
      const float v = u(rng);
      std::memcpy(b + i, &v, 4);
    }
  } else {
    for (size_t i = 0; i < n; ++i) b[i] = BYTE(rng());
  }
  return OpBenchDib(p);
}

void OpBenchDone(benchmark::State& state, const char* label) {
  state.SetItemsProcessed(int64_t(state.iterations()) * kOpW * kOpH);
  state.SetLabel(label);
}

const float kOpColour[4] = {0.2f, 0.4f, 0.6f, 1.0f};

// Arg: 0 vertical, 1 horizontal, 2 both (BGRA 8-bit).
void BM_FlipOurs(benchmark::State& state) {
  OpBenchDib dib = OpBenchPicture(QKPT_BGRA8);
  const int mode = int(state.range(0));
  for (auto _ : state) QkDibFlip(dib.get(), nullptr, nullptr, 0, mode >= 1, mode != 1);
  OpBenchDone(state, mode == 0 ? "vertical" : (mode == 1 ? "horizontal" : "both"));
}
BENCHMARK(BM_FlipOurs)->Arg(0)->Arg(1)->Arg(2);

void BM_FlipLibyuv(benchmark::State& state) {
  OpBenchDib dib = OpBenchPicture(QKPT_BGRA8);
  std::vector<uint8_t> out(size_t(kOpW) * 4 * kOpH);
  const int mode = int(state.range(0));
  for (auto _ : state) {
    const uint8_t* src = QkDibPackedBits(dib.get());
    if (mode == 0) libyuv::ARGBCopy(src, kOpW * 4, out.data(), kOpW * 4, kOpW, -kOpH);
    else libyuv::ARGBMirror(src, kOpW * 4, out.data(), kOpW * 4, kOpW, mode == 2 ? -kOpH : kOpH);
    benchmark::DoNotOptimize(out.data());
  }
  OpBenchDone(state, mode == 0 ? "vertical (ARGBCopy, negative height)" : "ARGBMirror");
}
BENCHMARK(BM_FlipLibyuv)->Arg(0)->Arg(1)->Arg(2);

// Arg: pixel type (28 BGRA 8-bit, 27 BGR, 32 float RGBA).
void BM_SwapRBOurs(benchmark::State& state) {
  OpBenchDib dib = OpBenchPicture(int(state.range(0)));
  for (auto _ : state) QkDibSwapRB(dib.get(), nullptr, nullptr, 0);
  OpBenchDone(state, state.range(0) == 32 ? "float RGBA" : (state.range(0) == 27 ? "BGR" : "BGRA"));
}
BENCHMARK(BM_SwapRBOurs)->Arg(28)->Arg(27)->Arg(32);

void BM_SwapRBLibyuv(benchmark::State& state) {
  OpBenchDib dib = OpBenchPicture(QKPT_BGRA8);
  uint8_t* p = QkDibPackedBits(dib.get());
  for (auto _ : state) libyuv::ARGBToABGR(p, kOpW * 4, p, kOpW * 4, kOpW, kOpH);
  OpBenchDone(state, "ARGBToABGR in place");
}
BENCHMARK(BM_SwapRBLibyuv);

void BM_FillOurs(benchmark::State& state) {
  OpBenchDib dib = OpBenchPicture(QKPT_BGRA8);
  for (auto _ : state) QkDibFillRect(dib.get(), nullptr, nullptr, 0, kOpColour, 0);
  OpBenchDone(state, "BGRA");
}
BENCHMARK(BM_FillOurs);

void BM_FillPeers(benchmark::State& state) {
  OpBenchDib dib = OpBenchPicture(QKPT_BGRA8);
  uint8_t* p = QkDibPackedBits(dib.get());
  for (auto _ : state) {
    if (state.range(0) == 0) libyuv::ARGBRect(p, kOpW * 4, 0, 0, kOpW, kOpH, 0xFF996633u);
    else pixman_fill(reinterpret_cast<uint32_t*>(p), kOpW, 32, 0, 0, kOpW, kOpH, 0xFF996633u);
    benchmark::DoNotOptimize(p);
  }
  OpBenchDone(state, state.range(0) == 0 ? "libyuv ARGBRect" : "pixman_fill");
}
BENCHMARK(BM_FillPeers)->Arg(0)->Arg(1);

// Args: pixel type, amount in percent (100 takes the table path).
void BM_FadeOurs(benchmark::State& state) {
  OpBenchDib dib = OpBenchPicture(int(state.range(0)));
  const float amount = float(state.range(1)) / 100.0f;
  for (auto _ : state) QkDibFadeToColor(dib.get(), nullptr, nullptr, 0, kOpColour, amount, 0, 0);
  OpBenchDone(state, state.range(0) == 32 ? "float RGBA" : "BGRA");
}
BENCHMARK(BM_FadeOurs)->Args({28, 30})->Args({28, 100})->Args({32, 30});

// A sub-pixel rectangle: partly covered edge rows and columns take the per-pixel weight.
void BM_FadeSubpixelOurs(benchmark::State& state) {
  OpBenchDib dib = OpBenchPicture(QKPT_BGRA8);
  const RECT r = {8192, 8192, kOpW * 16384 - 8192, kOpH * 16384 - 8192};
  for (auto _ : state) QkDibFadeToColor(dib.get(), nullptr, &r, 0, kOpColour, 0.3f, 0, QKDIBFADE_SUBPIXEL);
  OpBenchDone(state, "BGRA, half-pixel edges");
}
BENCHMARK(BM_FadeSubpixelOurs);

void BM_FadeLibyuv(benchmark::State& state) {
  OpBenchDib dib = OpBenchPicture(QKPT_BGRA8);
  std::vector<uint32_t> colour(size_t(kOpW) * kOpH, 0xFF996633u);
  uint8_t* p = QkDibPackedBits(dib.get());
  for (auto _ : state)
    libyuv::ARGBInterpolate(p, kOpW * 4, reinterpret_cast<const uint8_t*>(colour.data()), kOpW * 4, p, kOpW * 4,
                            kOpW, kOpH, 77);
  OpBenchDone(state, "ARGBInterpolate with a colour picture");
}
BENCHMARK(BM_FadeLibyuv);

// One pixel at a time through the exchange: Arg 0 read, 1 write (BGRA), 2 write (8-bit palette,
// whose inverse map is built per call).
void BM_PixelOurs(benchmark::State& state) {
  const int mode = int(state.range(0));
  OpBenchDib dib = OpBenchPicture(mode == 2 ? QKPT_PAL8 : QKPT_BGRA8);
  UINT64 v = 0x8000'4000'2000'1000ull;
  int x = 0;
  for (auto _ : state) {
    if (mode == 0) QkDibGetPixel(dib.get(), nullptr, 0, x, 7, &v);
    else QkDibSetPixel(dib.get(), nullptr, 0, x, 7, &v);
    x = (x + 1) % kOpW;
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetLabel(mode == 0 ? "get, BGRA" : (mode == 1 ? "set, BGRA" : "set, 8-bit palette"));
}
BENCHMARK(BM_PixelOurs)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
