// Premultiplying a 1080p BGRA frame by its alpha: QkDibPremultiply (in place) beside libyuv's
// ARGBAttenuate (into a second frame, its only form), in one run. bytes_per_second counts the
// bytes of the frame.
#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>

#include <random>
#include <vector>

#include "image/filters/qkdibalpha.h"

namespace {

constexpr int kAlW = 1920, kAlH = 1080;

std::vector<BYTE> AlFrame() {
  std::vector<BYTE> f(size_t(kAlW) * kAlH * 4);
  std::mt19937 rng(11);
  for (BYTE& b : f) b = BYTE(rng());
  return f;
}

void BM_QkDibPremultiply(benchmark::State& state) {
  // Repeated passes darken the colour but keep the alphas; the work does not depend on the values.
  std::vector<BYTE> frame = AlFrame();
  const RECT bounds = {0, 0, kAlW, kAlH};
  for (auto _ : state) {
    QkDibPremultiply(frame.data(), &bounds, kAlW * 4, nullptr, 4);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kAlW * kAlH * 4);
}

void BM_LibyuvARGBAttenuate(benchmark::State& state) {
  const std::vector<BYTE> src = AlFrame();
  std::vector<BYTE> dst(src.size());
  for (auto _ : state) {
    libyuv::ARGBAttenuate(src.data(), kAlW * 4, dst.data(), kAlW * 4, kAlW, kAlH);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kAlW * kAlH * 4);
}

}  // namespace

BENCHMARK(BM_QkDibPremultiply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyuvARGBAttenuate)->Unit(benchmark::kMillisecond);
