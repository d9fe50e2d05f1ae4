// The scalers on BGRA frames: 3840 x 2160 to 1920 x 1080 by area averaging, 1920 x 1080 to
// 3840 x 2160 bilinearly and bicubically, beside libyuv's ARGBScale (box and bilinear filters)
// and pixman's bilinear filter on the same frames in one run. Items are destination pixels. The
// bilinear inner rows use the OpenMP team (OMP_NUM_THREADS=1 for one core); the peers use one.
#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>
#include <pixman.h>

#include <vector>

#include "image/composite/qkdibscalebicubic.h"
#include "image/composite/qkdibscalebilinear.h"

namespace {

// Times enlarging and halving of whole frames by interchangeable scalers. ScaleFrames owns the
// source and destination pixels of one run, and its sizes are those handed to the scaler. RunOurs
// and RunLibyuv build such a pair, repeat one scaling call on it and report destination pixels,
// while the small BM_ functions only choose scaler, sizes and filter. The pixman case sets up its
// own transform and so has its own loop.
struct ScaleFrames {
  int sw, sh, dw, dh;
  std::vector<uint32_t> src, dst;
  ScaleFrames(int sw_, int sh_, int dw_, int dh_)
      : sw(sw_), sh(sh_), dw(dw_), dh(dh_), src(size_t(sw_) * sh_), dst(size_t(dw_) * dh_) {
    // The fixed start value gives equal-sized runs the same source, and the unsigned arithmetic
    // wraps modulo 2^32.
    uint32_t v = 777;
    for (uint32_t& p : src) p = (v = v * 1664525u + 1013904223u);
  }
};

using ScaleEntry = HRESULT (*)(void*, const SIZE*, INT32, const RECT*, const void*, const SIZE*, INT32, const RECT*,
                               INT32, INT32, INT32);

void RunOurs(benchmark::State& state, ScaleEntry fn, int sw, int sh, int dw, int dh, INT32 average) {
  ScaleFrames f(sw, sh, dw, dh);
  const SIZE ds = {dw, dh}, ss = {sw, sh};
  for (auto _ : state) {
    // Strides are in bytes, four per pixel. Both rectangle arguments are null, so the two sizes
    // alone describe the scaling.
    fn(f.dst.data(), &ds, dw * 4, nullptr, f.src.data(), &ss, sw * 4, nullptr, 4, average, 0);
    benchmark::DoNotOptimize(f.dst.data());
  }
  // Halving 3840 x 2160 therefore counts 2,073,600 items a pass, although the source has 8,294,400
  // pixels.
  state.SetItemsProcessed(state.iterations() * int64_t(dw) * dh);
}

void RunLibyuv(benchmark::State& state, int sw, int sh, int dw, int dh, libyuv::FilterMode mode) {
  ScaleFrames f(sw, sh, dw, dh);
  for (auto _ : state) {
    libyuv::ARGBScale(reinterpret_cast<const uint8_t*>(f.src.data()), sw * 4, sw, sh,
                      reinterpret_cast<uint8_t*>(f.dst.data()), dw * 4, dw, dh, mode);
    benchmark::DoNotOptimize(f.dst.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(dw) * dh);
}

// The last argument, 1, asks for area averaging; the doubling runs pass 0.
void BM_AreaHalve4K(benchmark::State& s) { RunOurs(s, QkDibScale_Bilinear, 3840, 2160, 1920, 1080, 1); }
void BM_LibyuvBoxHalve4K(benchmark::State& s) { RunLibyuv(s, 3840, 2160, 1920, 1080, libyuv::kFilterBox); }
void BM_BilinearDouble1080(benchmark::State& s) { RunOurs(s, QkDibScale_Bilinear, 1920, 1080, 3840, 2160, 0); }
void BM_LibyuvBilinearDouble1080(benchmark::State& s) {
  RunLibyuv(s, 1920, 1080, 3840, 2160, libyuv::kFilterBilinear);
}
void BM_BicubicDouble1080(benchmark::State& s) { RunOurs(s, QkDibScale_BiCubic, 1920, 1080, 3840, 2160, 0); }

void BM_PixmanBilinearDouble1080(benchmark::State& state) {
  ScaleFrames f(1920, 1080, 3840, 2160);
  pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8r8g8b8, 1920, 1080, f.src.data(), 1920 * 4);
  pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8r8g8b8, 3840, 2160, f.dst.data(), 3840 * 4);
  pixman_transform_t t;
  // A pixman transform maps destination to source coordinates, so doubling takes a factor of 0.5,
  // not 2.
  pixman_transform_init_scale(&t, pixman_double_to_fixed(0.5), pixman_double_to_fixed(0.5));
  pixman_image_set_transform(s, &t);
  pixman_image_set_filter(s, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  // Bilinear sampling reaches past the border: the centre of destination column 3839 maps to
  // 3839.5 * 0.5 = 1919.75, between the centres of columns 1919 and 1920. PAD repeats the last
  // column there; without it transparent black would be mixed in.
  pixman_image_set_repeat(s, PIXMAN_REPEAT_PAD);
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, 3840, 2160);
    benchmark::DoNotOptimize(f.dst.data());
  }
  // Dropping the references leaves the pixels alone, since they belong to f, which is destroyed
  // afterwards.
  pixman_image_unref(s);
  pixman_image_unref(d);
  state.SetItemsProcessed(state.iterations() * int64_t(3840) * 2160);
}

// Real time is used for the peers too, so that single-threaded and team runs are compared on the
// same clock.
BENCHMARK(BM_AreaHalve4K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibyuvBoxHalve4K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BilinearDouble1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibyuvBilinearDouble1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PixmanBilinearDouble1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BicubicDouble1080)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
