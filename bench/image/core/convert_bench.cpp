// The format conversion engine on whole images (QkDibCopy of 32-bit float RGBA, BGRA 8-bit and BGR
// 8-bit bitmaps), beside libyuv's matching ARGB conversions and pixman's composite with
// PIXMAN_OP_SRC between the same formats, in one run; and the blends (softened-edge copy, the
// four-pixel blend routines). Items are pixels: items_per_second is pixels per second.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <pixman.h>

#include <cstring>
#include <memory>
#include <random>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/exchange/qkxchg.h"

namespace {

struct CvFree {
  void operator()(BITMAPINFOHEADER* p) const { QkDibFree(p, 0); }
};
using CvDib = std::unique_ptr<BITMAPINFOHEADER, CvFree>;

CvDib CvAlloc(int type, int w, int h) {
  BITMAPINFOHEADER* p = nullptr;
  QkDibAlloc(&p, type, w, h, nullptr, 0, 1, 0);
  std::mt19937 rng(7);
  BYTE* b = QkDibPackedBits(p);
  const size_t n = size_t(qk::DibStride(p->biBitCount, w)) * size_t(h);
  if (type == QKPT_RGBAFLOAT) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (size_t i = 0; i < n; i += 4) {
      const float v = u(rng);
      std::memcpy(b + i, &v, 4);
    }
  } else {
    for (size_t i = 0; i < n; ++i) b[i] = BYTE(rng());
  }
  return CvDib(p);
}

// The pairs: 0 float RGBA to BGRA 8-bit, 1 BGRA 8-bit to float RGBA, 2 BGR to BGRA, 3 BGRA to BGR.
constexpr int kPairs[4][2] = {{QKPT_RGBAFLOAT, QKPT_BGRA8}, {QKPT_BGRA8, QKPT_RGBAFLOAT}, {QKPT_RGB24, QKPT_BGRA8},
                             {QKPT_BGRA8, QKPT_RGB24}};
const char* const kPairNames[4] = {"float RGBA to BGRA8", "BGRA8 to float RGBA", "BGR24 to BGRA8", "BGRA8 to BGR24"};

void CvSizes(benchmark::internal::Benchmark* b) {
  for (int pair = 0; pair < 4; ++pair)
    for (auto [w, h] : {std::pair{320, 240}, std::pair{1920, 1080}, std::pair{3840, 2160}}) b->Args({pair, w, h, 1});
}
// Ours only: the dithering body (preset 3) of float to BGRA, which runs on the team.
void CvDither(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{320, 240}, std::pair{1920, 1080}}) b->Args({0, w, h, 3});
}

// Ours: Args (pair, width, height, flags); pictures of a million pixels or more go to the team of
// threads for the plain per-channel bodies (the dithered pair).
void BM_ConvertOurs(benchmark::State& state) {
  const int pair = int(state.range(0)), w = int(state.range(1)), h = int(state.range(2));
  CvDib src = CvAlloc(kPairs[pair][0], w, h), dst = CvAlloc(kPairs[pair][1], w, h);
  for (auto _ : state) {
    QkDibCopy(dst.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, DWORD(state.range(3)), 0, 0);
    benchmark::DoNotOptimize(QkDibPackedBits(dst.get()));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * w * h);
  state.SetLabel(kPairNames[pair]);
}
BENCHMARK(BM_ConvertOurs)->Apply(CvSizes)->Apply(CvDither)->UseRealTime();

// libyuv: RGB24ToARGB, ARGBToRGB24, and ByteToFloat over each row's channels (it has no ARGB float
// conversion and nothing from float to bytes).
void BM_ConvertLibyuv(benchmark::State& state) {
  const int pair = int(state.range(0)), w = int(state.range(1)), h = int(state.range(2));
  if (pair == 0) {
    state.SkipWithError("libyuv has no float to 8-bit conversion");
    return;
  }
  CvDib src = CvAlloc(kPairs[pair][0], w, h), dst = CvAlloc(kPairs[pair][1], w, h);
  const BYTE* s = QkDibPackedBits(src.get());
  BYTE* d = QkDibPackedBits(dst.get());
  const int ss = int(qk::DibStride(src->biBitCount, w)), ds = int(qk::DibStride(dst->biBitCount, w));
  for (auto _ : state) {
    if (pair == 1)
      for (int y = 0; y < h; ++y)
        libyuv::ByteToFloat(s + size_t(y) * ss, reinterpret_cast<float*>(d + size_t(y) * ds), 1.0f / 255.0f, 4 * w);
    else if (pair == 2)
      libyuv::RGB24ToARGB(s, ss, d, ds, w, h);
    else
      libyuv::ARGBToRGB24(s, ss, d, ds, w, h);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * w * h);
  state.SetLabel(kPairNames[pair]);
}
BENCHMARK(BM_ConvertLibyuv)->Apply(CvSizes)->UseRealTime();

// pixman: composite with PIXMAN_OP_SRC between the formats.
void BM_ConvertPixman(benchmark::State& state) {
  const int pair = int(state.range(0)), w = int(state.range(1)), h = int(state.range(2));
  CvDib src = CvAlloc(kPairs[pair][0], w, h), dst = CvAlloc(kPairs[pair][1], w, h);
  const auto format = [](int type) {
    return type == QKPT_RGBAFLOAT ? PIXMAN_rgba_float : type == QKPT_RGB24 ? PIXMAN_r8g8b8 : PIXMAN_a8r8g8b8;
  };
  pixman_image_t* s = pixman_image_create_bits(format(kPairs[pair][0]), w, h,
                                               reinterpret_cast<uint32_t*>(QkDibPackedBits(src.get())),
                                               int(qk::DibStride(src->biBitCount, w)));
  pixman_image_t* d = pixman_image_create_bits(format(kPairs[pair][1]), w, h,
                                               reinterpret_cast<uint32_t*>(QkDibPackedBits(dst.get())),
                                               int(qk::DibStride(dst->biBitCount, w)));
  for (auto _ : state) {
    pixman_image_composite(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, uint16_t(w), uint16_t(h));
    benchmark::DoNotOptimize(QkDibPackedBits(dst.get()));
  }
  pixman_image_unref(s);
  pixman_image_unref(d);
  state.SetItemsProcessed(int64_t(state.iterations()) * w * h);
  state.SetLabel(kPairNames[pair]);
}
BENCHMARK(BM_ConvertPixman)->Apply(CvSizes)->UseRealTime();

// A softened-edge copy (all four edges, 64 pixels wide) of BGRA 8-bit images.
void BM_CopyFeathered(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  CvDib src = CvAlloc(QKPT_BGRA8, w, h), dst = CvAlloc(QKPT_BGRA8, w, h);
  for (auto _ : state) {
    QkDibCopy(dst.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, 0x40F001 | DWORD(state.range(2)), 0, 0);
    benchmark::DoNotOptimize(QkDibPackedBits(dst.get()));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * w * h);
  state.SetLabel(state.range(2) ? "16-bit kind" : "8-bit kind");
}
BENCHMARK(BM_CopyFeathered)->Args({320, 240, 0})->Args({1920, 1080, 0})->Args({1920, 1080, 0x10})->UseRealTime();

// The four-pixel blend routines over a row of 4096 pixels: Args (row, blend index).
void BM_Blend4(benchmark::State& state) {
  const int row = int(state.range(0)), index = int(state.range(1));
  constexpr int kRow = 4096;
  tQKDIBXCHGPARAMS a = {}, in = {};
  in.blend.weight16 = 30000;
  in.blend.weight8 = 100;
  in.blend.amount16 = 5000;
  in.blend.amount8 = 20;
  std::mt19937 rng(1);
  for (int i = 0; i < 64; ++i) reinterpret_cast<BYTE*>(&in.aPixel)[i] = BYTE(rng());
  const QKXCHGBLEND4PROC blend4 = qk::xchg::kBlendTable[row][index].blend4;
  for (auto _ : state) {
    for (int i = 0; i < kRow; i += 4) blend4(&a, &in);
    benchmark::DoNotOptimize(&a);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRow);
}
BENCHMARK(BM_Blend4)->ArgNames({"row", "blend"})->Args({0, 1})->Args({0, 3})->Args({2, 3})->Args({0, 5})->Args({2, 19});

}  // namespace
