// The recursive Gaussian blur of a 1920 x 1080 BGRA frame at radii 2, 20 and 100 (the SSE2 form,
// and the portable one at radius 20) beside OpenCV's GaussianBlur at the same standard deviation
// with replicated edges. items_per_second counts pixels; the recursive filter's cost should not
// depend on the radius.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <random>
#include <vector>

#include "base/qkcpu.h"
#include "image/filters/qkdibgaussian.h"

namespace {

constexpr LONG kGaussW = 1920, kGaussH = 1080;

struct GaussFrames {
  std::vector<BYTE> src, dst;
  RECT bounds{0, 0, kGaussW, kGaussH};
  GaussFrames() : src(size_t(kGaussW) * kGaussH * 4), dst(src.size()) {
    std::mt19937 rng(9);
    for (BYTE& b : src) b = BYTE(rng());
  }
};

double GaussBenchSigma(double radius) { return (radius + 1.5) / 3.3290429691304455; }

void BM_QkDibGaussianBlur(benchmark::State& state) {
  GaussFrames f;
  const double radius = double(state.range(0));
  for (auto _ : state) {
    QkDibGaussianBlur(f.dst.data(), &f.bounds, kGaussW * 4, nullptr, f.src.data(), &f.bounds, kGaussW * 4, nullptr,
                      radius, radius, 4);
    benchmark::DoNotOptimize(f.dst.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kGaussW * kGaussH);
}

void BM_QkDibGaussianBlurPortable(benchmark::State& state) {
  GaussFrames f;
  const double radius = double(state.range(0));
  QkOnlyAllowCPUSupport(0);
  for (auto _ : state) {
    QkDibGaussianBlur(f.dst.data(), &f.bounds, kGaussW * 4, nullptr, f.src.data(), &f.bounds, kGaussW * 4, nullptr,
                      radius, radius, 4);
    benchmark::DoNotOptimize(f.dst.data());
  }
  QkAllowCPUSupport(0xFFFFFFFFu);
  state.SetItemsProcessed(int64_t(state.iterations()) * kGaussW * kGaussH);
}

void BM_OpenCvGaussianBlur(benchmark::State& state) {
  GaussFrames f;
  const double sigma = GaussBenchSigma(double(state.range(0)));
  const cv::Mat src(kGaussH, kGaussW, CV_8UC4, f.src.data());
  cv::Mat dst(kGaussH, kGaussW, CV_8UC4, f.dst.data());
  for (auto _ : state) {
    cv::GaussianBlur(src, dst, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(f.dst.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kGaussW * kGaussH);
}

}  // namespace

BENCHMARK(BM_QkDibGaussianBlur)->Arg(2)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QkDibGaussianBlurPortable)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvGaussianBlur)->Arg(2)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);
