// Loop mixing kernels per block of 64, 256 and 4096 frames (frames per second), stereo output
// added into a mix buffer from a 44,100-frame loop:
//  - fade-out and fitted kernels (float and 16-bit stereo sources), plain and crossfade spans;
//  - a plain axpy loop over the same stereo frames as the baseline of a gain-only mix;
//  - the fitted kernel at ratio 0.9 beside libsamplerate's linear converter at the same ratio
//    (its state kept between blocks, as a block-wise renderer would run it);
//  - whole loop renders (loop_AddLoopToBuffer, stereo float, 8 segments) per stretch method at a
//    slower tempo than the loop's own, at its own tempo, and with a speed ratio of 1.25 through
//    the scratch buffer: the plain axpy loop above is their baseline.
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio/loops/qkloopadd.h"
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

// A 4-beat stereo loop at 120 BPM and 48 kHz (96,000 frames) cut into 8 segments, rendered block
// by block. Arguments: block frames, stretch method, tempo (microseconds per quarter note; the
// loop's own is 500,000), ratio in thousandths.
void BM_AddLoop(benchmark::State& state) {
  const DWORD n = DWORD(state.range(0));
  constexpr DWORD kFrames = 96000;
  std::vector<float> data(2 * kFrames);
  for (size_t i = 0; i < data.size(); ++i) data[i] = float(std::sin(0.001 * double(i)));
  void* ptr = data.data();
  tQKLOOP loop{};
  loop.wfx = WAVEFORMATEX{3, 2, 48000, 48000 * 8, 8, 32, 0};
  loop.beats = 4;
  loop.stretch.method = INT(state.range(1));
  loop.data = &ptr;
  loop.dataBytes = kFrames * 8;
  QkList_CreateExZ(&loop.segments, sizeof(tQKFADESEGMENT), 8, 8, QKLOOP_LIST_OPTIONS);
  for (DWORD i = 0; i < 8; ++i) {
    tQKFADESEGMENT s{};
    s.owner = &loop;
    s.index = i;
    s.sourceStart = s.effectiveStart = kFrames / 8 * i;
    s.sourceLength = kFrames / 8;
    QkList_InsertList(loop.segments, -1, &s, 1);
  }
  const WAVEFORMATEX outWfx = loop.wfx;
  const tQKTEMPO tempo{DWORD(state.range(2))};
  const double ratio = double(state.range(3)) / 1000;
  std::vector<float> scratch(QKLOOP_SCRATCH_FLOATS), out(2 * n);
  INT pos = 0;
  for (auto _ : state) {
    loop_AddLoopToBuffer(&loop, pos, out.data(), n, 0, 0, 2, 0.7f, 0, ratio, &tempo, scratch.data(), nullptr, 0, 0,
                         &outWfx);
    pos += INT(n);
    benchmark::DoNotOptimize(out.data());
  }
  loop_DestroyFadeSegments(&loop);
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
// Methods 1 to 4 at 100 BPM (every segment lengthened), method 1 at 140 BPM (shortened), at the
// loop's own 120 BPM, and at its own tempo with ratio 1.25.
BENCHMARK(BM_AddLoop)
    ->ArgNames({"block", "method", "tempo", "ratio"})
    ->Args({4096, 1, 600000, 1000})
    ->Args({4096, 2, 600000, 1000})
    ->Args({4096, 3, 600000, 1000})
    ->Args({4096, 4, 600000, 1000})
    ->Args({4096, 1, 428571, 1000})
    ->Args({4096, 1, 500000, 1000})
    ->Args({4096, 1, 500000, 1250});
