// Peak min/max kernels in frames per second: stereo 16-bit and float sources into 16-bit peak
// values in blocks of 256 frames, each beside a plain loop that finds the same minima and maxima
// (no value conversion, no carried state) as the floor to compare with.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "audio/dsp/qkpeakminmax.h"

namespace {

constexpr LONG kPeakFrames = 1 << 16;
constexpr LONG kPeakBlock = 256;

template <class T>
std::vector<T> PeakNoise() {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<T> v(size_t(kPeakFrames) * 2);
  for (auto& x : v) x = std::is_floating_point_v<T> ? T(u(rng)) : T(u(rng) * 32000);
  return v;
}

template <class T, QKSAMPLETYPE S>
void PeakKernel(benchmark::State& state) {
  auto samples = PeakNoise<T>();
  std::vector<int16_t> out(size_t(kPeakFrames / kPeakBlock + 1) * 4);
  std::vector<uint8_t> minmax(64);
  for (auto _ : state) {
    QkAudioPeak_InitMinMaxArray(S, 2, minmax.data());
    const void* p = samples.data();
    LONG left = kPeakFrames, pos = 0, index = 0;
    while (QkAudioPeak_CalcMinMax(S, QKSAMPLETYPE_S16, out.data(), index, kPeakBlock * QKPEAK_FRAME_UNITS, &p, &left,
                                  &pos, 2, minmax.data()) == 1)
      index += 2;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kPeakFrames);
}

template <class T>
void PlainLoop(benchmark::State& state) {
  auto samples = PeakNoise<T>();
  std::vector<T> out(size_t(kPeakFrames / kPeakBlock) * 4);
  for (auto _ : state) {
    for (LONG b = 0; b < kPeakFrames / kPeakBlock; ++b) {
      const T* s = samples.data() + size_t(b) * kPeakBlock * 2;
      T mn0 = s[0], mx0 = s[0], mn1 = s[1], mx1 = s[1];
      for (LONG i = 1; i < kPeakBlock; ++i) {
        mn0 = std::min(mn0, s[2 * i]);
        mx0 = std::max(mx0, s[2 * i]);
        mn1 = std::min(mn1, s[2 * i + 1]);
        mx1 = std::max(mx1, s[2 * i + 1]);
      }
      out[4 * b] = mn0, out[4 * b + 1] = mx0, out[4 * b + 2] = mn1, out[4 * b + 3] = mx1;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kPeakFrames);
}

BENCHMARK(PeakKernel<int16_t, QKSAMPLETYPE_S16>)->Name("PeakMinMax/S16Stereo");
BENCHMARK(PlainLoop<int16_t>)->Name("PeakMinMax/S16Stereo/PlainLoop");
BENCHMARK(PeakKernel<float, QKSAMPLETYPE_F32>)->Name("PeakMinMax/F32Stereo");
BENCHMARK(PlainLoop<float>)->Name("PeakMinMax/F32Stereo/PlainLoop");

}  // namespace
