// Loop mixing kernels and the onset and transient detectors.
// Mixing kernels per block of 64, 256 and 4096 frames (frames per second), stereo output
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
#include "audio/loops/qkloopautoreg.h"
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

// The block benchmarks: one renderer per row, each rendering n stereo frames from source frame
// pos of the loop into the mix buffer; a row may keep state between blocks.
struct BlockCase {
  const char* name;
  bool int16;  // 16-bit source samples, else floats
  void (*render)(float* out, const void* src, DWORD pos, DWORD n, void* state);
  void* (*open)() = nullptr;
  void (*close)(void*) = nullptr;
};

template <class T>
const T* Typed(const void* p) {
  return static_cast<const T*>(p);
}

void SrcDelete(void* s) { src_delete(static_cast<SRC_STATE*>(s)); }

const BlockCase kBlockCases[] = {
    {"BM_FadeOut<float>", false,
     [](float* o, const void* s, DWORD pos, DWORD n, void*) {
       LoopMixFadeOutFloatStereo(o, Typed<float>(s), pos, 0, n, 0, n, &kGain, nullptr, kLoopFrames, 2, 0);
     }},
    {"BM_FadeOut<SHORT>", true,
     [](float* o, const void* s, DWORD pos, DWORD n, void*) {
       LoopMixFadeOutInt16Stereo(o, Typed<SHORT>(s), pos, 0, n, 0, n, &kGain, nullptr, kLoopFrames, 2, 0);
     }},
    {"BM_Fitted<float>", false,
     [](float* o, const void* s, DWORD pos, DWORD n, void*) {
       LoopMixFittedFloatStereo(o, Typed<float>(s), pos, 0, n, 0, n, n * 9 / 10, &kGain, nullptr, kLoopFrames, 2, 0);
     }},
    {"BM_Fitted<SHORT>", true,
     [](float* o, const void* s, DWORD pos, DWORD n, void*) {
       LoopMixFittedInt16Stereo(o, Typed<SHORT>(s), pos, 0, n, 0, n, n * 9 / 10, &kGain, nullptr, kLoopFrames, 2, 0);
     }},
    {"BM_SpanPlain", false,
     [](float* o, const void* s, DWORD pos, DWORD n, void*) {
       LoopSpanStereo(o, Typed<float>(s), pos, 0, n, 0, n, &kGain, nullptr, kLoopFrames, 2, 0);
     }},
    {"BM_SpanXfade", false,
     [](float* o, const void* s, DWORD pos, DWORD n, void*) {
       LoopSpanXfadeStereo(o, Typed<float>(s), pos + 1000, pos, 0, n, 0, n, &kGain, nullptr, kLoopFrames, 2, 0);
     }},
    {"BM_AxpyBaseline", false,
     [](float* o, const void* s, DWORD pos, DWORD n, void*) {
       const float* in = Typed<float>(s) + 2 * size_t(pos % (kLoopFrames - n));
       for (DWORD i = 0; i < 2 * n; ++i) o[i] += in[i] * 0.7f;
     }},
    // libsamplerate's linear converter at ratio 0.9 with its state kept between blocks.
    {"BM_LibsamplerateLinear", false,
     [](float* o, const void* s, DWORD pos, DWORD n, void* state) {
       const DWORD in = n * 9 / 10;
       SRC_DATA d{};
       d.data_in = Typed<float>(s) + 2 * size_t(pos / 10 * 9 % (kLoopFrames - in - 1));
       d.input_frames = in;
       d.data_out = o;
       d.output_frames = n;
       d.src_ratio = double(n) / in;
       src_process(static_cast<SRC_STATE*>(state), &d);
     },
     [] {
       int err = 0;
       return static_cast<void*>(src_new(SRC_LINEAR, 2, &err));
     },
     SrcDelete},
};

void BM_Block(benchmark::State& state, const BlockCase* c) {
  const DWORD n = DWORD(state.range(0));
  const auto floats = Source<float>();
  const auto shorts = Source<SHORT>();
  const void* src = c->int16 ? static_cast<const void*>(shorts.data()) : floats.data();
  std::vector<float> out(2 * n + 16);
  void* s = c->open ? c->open() : nullptr;
  DWORD pos = 0;
  for (auto _ : state) {
    c->render(out.data(), src, pos, n, s);
    pos += n;
    benchmark::DoNotOptimize(out.data());
  }
  if (c->close) c->close(s);
  state.SetItemsProcessed(state.iterations() * n);
}

const int kBlocksRegistered = [] {
  for (const BlockCase& c : kBlockCases) benchmark::RegisterBenchmark(c.name, BM_Block, &c)->Arg(64)->Arg(256)->Arg(4096);
  return 0;
}();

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

// The detectors over 10 s of a stereo 16-bit click track at 44.1 kHz (a decaying 1.5 kHz burst
// every half second, 20 beats at 120 BPM), frames analysed per second: 0 the version-1 onset
// detector, 1 the wavelet transient detector, 2 the whole version-2 run (detection, markers, cut).
void BM_Detect(benchmark::State& state) {
  constexpr DWORD kRate = 44100, kFrames = 10 * kRate;
  std::vector<SHORT> samples(2 * kFrames);
  for (DWORD i = 0; i < kFrames; ++i) {
    const DWORD k = i % (kRate / 2);
    const double v = k < 1300 ? 12000 * std::sin(2 * M_PI * 1500 * k / kRate) * std::exp(-k / 300.0) : 0.0;
    samples[2 * i] = samples[2 * i + 1] = SHORT(v);
  }
  void* ptr = samples.data();
  tQKLOOP loop{};
  loop_InitStretchParams(&loop);
  loop_InitStretch2Params(&loop, 960);
  loop.beats = 20;
  loop.beatsPerBar = 4;
  loop.wfx = WAVEFORMATEX{1, 2, kRate, kRate * 4, 4, 16, 0};
  loop.data = &ptr;
  loop.dataBytes = kFrames * 4;
  QkList_CreateExZ(&loop.stretch.transients, sizeof(tQKLOOPCANDIDATE), 16, 16, QKLOOP_LIST_OPTIONS);
  QkList_CreateExZ(&loop.stretch2.hits, sizeof(tQKLOOPTRANSIENT), 16, 16, QKLOOP_LIST_OPTIONS);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        QkList_DeleteList(loop.stretch.transients, 0, loop.stretch.transients->itemCount, FALSE);
        qk::loops::DetectOnsets(&loop, 0, INT(kFrames), nullptr, nullptr);
        break;
      case 1:
        QkList_DeleteList(loop.stretch2.hits, 0, loop.stretch2.hits->itemCount, FALSE);
        qk::loops::DetectTransients(&loop, 0, INT(kFrames), nullptr, nullptr);
        break;
      default:
        autoreg_CreateFadeSegments2(&loop, QKAUTOREG_REDETECT, nullptr, nullptr);
        break;
    }
    benchmark::DoNotOptimize(loop.stretch2.hits->itemCount);
  }
  loop_Free(&loop);
  state.SetItemsProcessed(state.iterations() * kFrames);
}

}  // namespace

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
BENCHMARK(BM_Detect)->ArgName("detector")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
