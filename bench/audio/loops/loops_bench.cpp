// Loop mixing kernels per block of 64, 256 and 4096 frames (frames per second), stereo output
// added into a mix buffer from a 44,100-frame loop:
//  - fade-out and fitted kernels (float and 16-bit stereo sources), plain and crossfade spans;
//  - a plain axpy loop over the same stereo frames as the baseline of a gain-only mix;
//  - the fitted kernel at ratio 0.9 beside libsamplerate's linear converter at the same ratio
//    (its state kept between blocks, as a block-wise renderer would run it).
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <random>
#include <vector>

#include "audio/loops/qkloopmix.h"
#include "audio/loops/qkloopspan.h"

namespace {

constexpr DWORD kLoopFrames = 44100;

template <class T>
std::vector<T> Source() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<T> v(kLoopFrames * 2);
  for (auto& x : v) x = std::is_same_v<T, SHORT> ? T(u(rng) * 32767) : T(u(rng));
  return v;
}

const tQKGAINRAMP kGain{0, 0.7f, 0, 0.7f, 0};

template <class T>
void BM_FadeOut(benchmark::State& state) {
  const DWORD n = DWORD(state.range(0));
  auto src = Source<T>();
  std::vector<float> out(2 * n);
  DWORD pos = 0;
  for (auto _ : state) {
    if constexpr (std::is_same_v<T, float>)
      LoopMixFadeOutFloatStereo(out.data(), src.data(), pos, 0, n, 0, n, &kGain, nullptr, kLoopFrames, 2, 0);
    else
      LoopMixFadeOutInt16Stereo(out.data(), src.data(), pos, 0, n, 0, n, &kGain, nullptr, kLoopFrames, 2, 0);
    pos += n;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

template <class T>
void BM_Fitted(benchmark::State& state) {
  const DWORD n = DWORD(state.range(0));
  auto src = Source<T>();
  std::vector<float> out(2 * n);
  DWORD pos = 0;
  for (auto _ : state) {
    if constexpr (std::is_same_v<T, float>)
      LoopMixFittedFloatStereo(out.data(), src.data(), pos, 0, n, 0, n, n * 9 / 10, &kGain, nullptr, kLoopFrames, 2,
                               0);
    else
      LoopMixFittedInt16Stereo(out.data(), src.data(), pos, 0, n, 0, n, n * 9 / 10, &kGain, nullptr, kLoopFrames, 2,
                               0);
    pos += n;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_SpanPlain(benchmark::State& state) {
  const DWORD n = DWORD(state.range(0));
  auto src = Source<float>();
  std::vector<float> out(2 * n);
  DWORD pos = 0;
  for (auto _ : state) {
    LoopSpanStereo(out.data(), src.data(), pos, 0, n, 0, n, &kGain, nullptr, kLoopFrames, 2, 0);
    pos += n;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_SpanXfade(benchmark::State& state) {
  const DWORD n = DWORD(state.range(0));
  auto src = Source<float>();
  std::vector<float> out(2 * n);
  DWORD pos = 0;
  for (auto _ : state) {
    LoopSpanXfadeStereo(out.data(), src.data(), pos + 1000, pos, 0, n, 0, n, &kGain, nullptr, kLoopFrames, 2, 0);
    pos += n;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_AxpyBaseline(benchmark::State& state) {
  const DWORD n = DWORD(state.range(0));
  auto src = Source<float>();
  std::vector<float> out(2 * n);
  DWORD pos = 0;
  for (auto _ : state) {
    const float* s = src.data() + 2 * size_t(pos % (kLoopFrames - n));
    for (DWORD i = 0; i < 2 * n; ++i) out[i] += s[i] * 0.7f;
    pos += n;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_LibsamplerateLinear(benchmark::State& state) {
  const DWORD n = DWORD(state.range(0));
  auto src = Source<float>();
  std::vector<float> out(2 * n + 16);
  int err = 0;
  SRC_STATE* conv = src_new(SRC_LINEAR, 2, &err);
  DWORD pos = 0;
  const DWORD in = n * 9 / 10;
  for (auto _ : state) {
    if (pos + in + 1 >= kLoopFrames) pos = 0;
    SRC_DATA d{};
    d.data_in = src.data() + 2 * size_t(pos);
    d.input_frames = in;
    d.data_out = out.data();
    d.output_frames = n + 8;
    d.src_ratio = double(n) / in;
    src_process(conv, &d);
    pos += in;
    benchmark::DoNotOptimize(out.data());
  }
  src_delete(conv);
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_FadeOut<float>)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_FadeOut<SHORT>)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_Fitted<float>)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_Fitted<SHORT>)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_SpanPlain)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_SpanXfade)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_AxpyBaseline)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_LibsamplerateLinear)->Arg(64)->Arg(256)->Arg(4096);
