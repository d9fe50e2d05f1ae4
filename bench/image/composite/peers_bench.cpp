// The scalers and the sub-pixel composites that hosts compare with libyuv, OpenCV and pixman, ours
// and the peer's on the same frames in one run, at 1 and 8 threads, with sources of 1920 x 1080 and
// 3840 x 2160 (qkbench::ThreadsAndFrames): area averaging to 1/2 (libyuv's box filter) and to 2/3
// (OpenCV's INTER_AREA), bilinear doubling and reduction to 2/3 (libyuv's bilinear ARGBScale),
// bicubic doubling (OpenCV's INTER_CUBIC), source-over at a half-pixel offset (pixman's OVER through
// a bilinear translation) and at half opacity (pixman's OVER with a 50 % solid mask). What runs on
// our OpenMP team gets a team of that size; what runs on its calling thread (ours, libyuv, pixman)
// runs on horizontal bands of the destination, one per member of a qkbench::Team. OpenCV runs with
// that many threads of its own. Items are destination pixels.
// With QK_BENCH_NO_AVX512 set in the environment our kernels keep to their AVX2 forms in every
// benchmark of this program, as on a processor without AVX-512; the peers choose their own paths.
#include <libyuv/scale_argb.h>
#include <pixman.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "common/qkbench.h"
#include "image/composite/qkcomposite.h"
#include "image/composite/qkdibscalebicubic.h"
#include "image/composite/qkdibscalebilinear.h"

namespace qkcomposite_peers {


// Premultiplied BGRA pixels (alpha first drawn, the colours at most alpha), made once per size.
const std::vector<uint32_t>& PixelsOf(int w, int h, uint32_t seed) {
  static std::map<std::tuple<int, int, uint32_t>, std::vector<uint32_t>> made;
  std::vector<uint32_t>& v = made[{w, h, seed}];
  if (v.empty()) {
    v.resize(size_t(w) * size_t(h));
    std::mt19937 rng(seed);
    for (uint32_t& p : v) {
      const uint32_t a = rng() & 0xFF, r = rng();
      p = a << 24 | (r & 0xFF) % (a + 1) << 16 | (r >> 8 & 0xFF) % (a + 1) << 8 | (r >> 16 & 0xFF) % (a + 1);
    }
  }
  return v;
}

struct Scale {
  int num, den;  // destination / source
};

void Finish(benchmark::State& state, int64_t pixels) { state.SetItemsProcessed(int64_t(state.iterations()) * pixels); }

using ScaleEntry = HRESULT (*)(void*, const SIZE*, INT32, const RECT*, const void*, const SIZE*, INT32, const RECT*,
                               INT32, INT32, INT32);

// Ours on bands of destination rows (sub-pixel rectangles with the whole frame's steps), or on the
// OpenMP team when the scaler has one.
void OursScale(benchmark::State& state, ScaleEntry fn, Scale k, INT32 average, bool team) {
  const int sw = qkbench::Columns(state), sh = qkbench::Rows(state), dw = sw * k.num / k.den, dh = sh * k.num / k.den;
  const std::vector<uint32_t>& src = PixelsOf(sw, sh, 1);
  std::vector<uint32_t> dst(size_t(dw) * size_t(dh));
  const SIZE ss = {sw, sh}, ds = {dw, dh};
  const int threads = qkbench::Threads(state);
  qkbench::SetOurThreads(team ? threads : 1);
  qkbench::Team& pool = qkbench::TeamOf(team ? 1 : threads);
  for (auto _ : state) {
    pool.Bands(dh, [&](int first, int last) {
      const RECT dr = {0, first * 16384, dw * 16384, last * 16384};
      const RECT sr = {0, LONG(int64_t(first) * sh * 16384 / dh), sw * 16384, LONG(int64_t(last) * sh * 16384 / dh)};
      fn(dst.data(), &ds, dw * 4, &dr, src.data(), &ss, sw * 4, &sr, 4, average, 0);
    });
    benchmark::DoNotOptimize(dst.data());
  }
  qkbench::SetOurThreads(1);
  Finish(state, int64_t(dw) * dh);
}

void LibyuvScale(benchmark::State& state, Scale k, libyuv::FilterMode mode) {
  const int sw = qkbench::Columns(state), sh = qkbench::Rows(state), dw = sw * k.num / k.den, dh = sh * k.num / k.den;
  const std::vector<uint32_t>& src = PixelsOf(sw, sh, 1);
  std::vector<uint32_t> dst(size_t(dw) * size_t(dh));
  qkbench::Team& pool = qkbench::TeamOf(qkbench::Threads(state));
  for (auto _ : state) {
    pool.Bands(dh, [&](int first, int last) {
      // A band of the destination from its band of the source, as ARGBScaleClip does it.
      libyuv::ARGBScaleClip(reinterpret_cast<const uint8_t*>(src.data()), sw * 4, sw, sh,
                            reinterpret_cast<uint8_t*>(dst.data()), dw * 4, dw, dh, 0, first, dw, last - first, mode);
    });
    benchmark::DoNotOptimize(dst.data());
  }
  Finish(state, int64_t(dw) * dh);
}

void OpenCvScale(benchmark::State& state, Scale k, int interpolation) {
  const int sw = qkbench::Columns(state), sh = qkbench::Rows(state), dw = sw * k.num / k.den, dh = sh * k.num / k.den;
  std::vector<uint32_t> src = PixelsOf(sw, sh, 1), dst(size_t(dw) * size_t(dh));
  const cv::Mat s(sh, sw, CV_8UC4, src.data());
  cv::Mat d(dh, dw, CV_8UC4, dst.data());
  cv::setNumThreads(qkbench::Threads(state));
  for (auto _ : state) {
    cv::resize(s, d, cv::Size(dw, dh), 0, 0, interpolation);
    benchmark::DoNotOptimize(dst.data());
  }
  cv::setNumThreads(1);
  Finish(state, int64_t(dw) * dh);
}

void AreaHalf_Ours(benchmark::State& s) { OursScale(s, QkDibScale_BilinearSubPixel, {1, 2}, 1, false); }
void AreaHalf_Peer(benchmark::State& s) { LibyuvScale(s, {1, 2}, libyuv::kFilterBox); }
void AreaTwoThirds_Ours(benchmark::State& s) { OursScale(s, QkDibScale_BilinearSubPixel, {2, 3}, 1, false); }
void AreaTwoThirds_Peer(benchmark::State& s) { OpenCvScale(s, {2, 3}, cv::INTER_AREA); }
void BilinearDouble_Ours(benchmark::State& s) { OursScale(s, QkDibScale_BilinearSubPixel, {2, 1}, 0, true); }
void BilinearDouble_Peer(benchmark::State& s) { LibyuvScale(s, {2, 1}, libyuv::kFilterBilinear); }
void BilinearTwoThirds_Ours(benchmark::State& s) { OursScale(s, QkDibScale_BilinearSubPixel, {2, 3}, 0, true); }
void BilinearTwoThirds_Peer(benchmark::State& s) { LibyuvScale(s, {2, 3}, libyuv::kFilterBilinear); }
void BicubicDouble_Ours(benchmark::State& s) { OursScale(s, QkDibScale_BiCubicSubPixel, {2, 1}, 0, false); }
void BicubicDouble_Peer(benchmark::State& s) { OpenCvScale(s, {2, 1}, cv::INTER_CUBIC); }

// Source-over of a whole frame onto another: half a pixel to the right and down (the sub-pixel
// path), or at opacity 0.5 (equal rectangles, the row path). Ours on the OpenMP team.
void OursOver(benchmark::State& state, bool halfPixel) {
  const int w = qkbench::Columns(state), h = qkbench::Rows(state);
  const std::vector<uint32_t>& src = PixelsOf(w, h, 1);
  std::vector<uint32_t> dst = PixelsOf(w, h, 2);
  const RECT b = {0, 0, w, h};
  qkbench::SetOurThreads(qkbench::Threads(state));
  const tQKDIBCOMPOSITEPARAMS p = {0, QKCOMPOSITE_OVER, halfPixel ? 1.0f : 0.5f, nullptr};
  const RECT d = {8192, 8192, (w - 1) * 16384 + 8192, (h - 1) * 16384 + 8192};
  const RECT s = {0, 0, (w - 1) * 16384, (h - 1) * 16384};
  for (auto _ : state) {
    if (halfPixel)
      QkDibCompositeSP(dst.data(), &b, w * 4, &d, src.data(), &b, w * 4, &s, 4, &p);
    else
      QkDibCompositeUnscaled(dst.data(), &b, w * 4, nullptr, src.data(), &b, w * 4, nullptr, 4, &p, 0);
    benchmark::DoNotOptimize(dst.data());
  }
  qkbench::SetOurThreads(1);
  Finish(state, int64_t(w) * h);
}

void PixmanOver(benchmark::State& state, bool halfPixel) {
  const int w = qkbench::Columns(state), h = qkbench::Rows(state);
  std::vector<uint32_t> src = PixelsOf(w, h, 1), dst = PixelsOf(w, h, 2);
  pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, src.data(), w * 4);
  pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, dst.data(), w * 4);
  pixman_image_t* mask = nullptr;
  if (halfPixel) {
    pixman_transform_t t;
    pixman_transform_init_translate(&t, pixman_double_to_fixed(-0.5), pixman_double_to_fixed(-0.5));
    pixman_image_set_transform(s, &t);
    pixman_image_set_filter(s, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  } else {
    const pixman_color_t half = {0x8000, 0x8000, 0x8000, 0x8000};
    mask = pixman_image_create_solid_fill(&half);
  }
  qkbench::Team& pool = qkbench::TeamOf(qkbench::Threads(state));
  for (auto _ : state) {
    pool.Bands(h, [&](int first, int last) {
      pixman_image_composite32(PIXMAN_OP_OVER, s, mask, d, 0, first, 0, first, 0, first, w, last - first);
    });
    benchmark::DoNotOptimize(dst.data());
  }
  if (mask) pixman_image_unref(mask);
  pixman_image_unref(s);
  pixman_image_unref(d);
  Finish(state, int64_t(w) * h);
}

void OverHalfPixel_Ours(benchmark::State& s) { OursOver(s, true); }
void OverHalfPixel_Peer(benchmark::State& s) { PixmanOver(s, true); }
void OverHalfOpacity_Ours(benchmark::State& s) { OursOver(s, false); }
void OverHalfOpacity_Peer(benchmark::State& s) { PixmanOver(s, false); }

BENCHMARK(AreaHalf_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(AreaHalf_Peer)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(AreaTwoThirds_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(AreaTwoThirds_Peer)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BilinearDouble_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BilinearDouble_Peer)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BilinearTwoThirds_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BilinearTwoThirds_Peer)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BicubicDouble_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BicubicDouble_Peer)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(OverHalfPixel_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(OverHalfPixel_Peer)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(OverHalfOpacity_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(OverHalfOpacity_Peer)->Apply(qkbench::ThreadsAndFrames);

}  // namespace qkcomposite_peers
