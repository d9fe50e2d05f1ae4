// Sample conversion of one million samples: our kernels (as the selector picks them, and the
// plain ones) against libswresample converting the same samples in the same run. libswresample has
// no packed 24-bit format: for 24-bit from float it writes 32-bit integers.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "audio/formats/qkaudiocopy.h"
#include "base/qkcpu.h"

namespace {

constexpr int kSamples = 1 << 20;

// One million samples of the source type, aligned as an allocator of audio buffers aligns them.
struct Buffers {
  void* src;
  void* dst;
  Buffers(int srcBytes, int dstBytes) {
    src = std::aligned_alloc(64, size_t(kSamples) * srcBytes);
    dst = std::aligned_alloc(64, size_t(kSamples) * dstBytes);
    std::memset(dst, 0, size_t(kSamples) * dstBytes);
  }
  ~Buffers() {
    std::free(src);
    std::free(dst);
  }
};

void FillSource(int type, void* p) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int i = 0; i < kSamples; ++i) {
    const double x = u(rng);
    if (type == QKSAMPLETYPE_F32) static_cast<float*>(p)[i] = float(x);
    if (type == QKSAMPLETYPE_F64) static_cast<double*>(p)[i] = x;
    if (type == QKSAMPLETYPE_S16) static_cast<int16_t*>(p)[i] = int16_t(x * 32767);
  }
}

int BytesOf(int type) { return int(QkAudio_BytesFromSampleType(QKSAMPLETYPE(type))); }

void Ours(benchmark::State& state, int dt, int st, bool plain) {
  if (plain) QkOnlyAllowCPUSupport(0);
  const QkAudioCopyFn fn = QkAudio_GetCopyFunction2(QKSAMPLETYPE(dt), QKSAMPLETYPE(st));
  QkAllowCPUSupport(0xFFFFFFFFu);
  Buffers b(BytesOf(st), BytesOf(dt));
  FillSource(st, b.src);
  for (auto _ : state) {
    fn(b.dst, b.src, kSamples, 1.0f);
    benchmark::DoNotOptimize(b.dst);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

void Swr(benchmark::State& state, AVSampleFormat out, AVSampleFormat in, int st) {
  AVChannelLayout mono;
  av_channel_layout_default(&mono, 1);
  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &mono, out, 48000, &mono, in, 48000, 0, nullptr) < 0 || swr_init(swr) < 0) {
    state.SkipWithError("swr_init failed");
    return;
  }
  Buffers b(av_get_bytes_per_sample(in), av_get_bytes_per_sample(out));
  FillSource(st, b.src);
  auto* src = static_cast<const uint8_t*>(b.src);
  auto* dst = static_cast<uint8_t*>(b.dst);
  for (auto _ : state) {
    const int n = swr_convert(swr, &dst, kSamples, &src, kSamples);
    if (n != kSamples) state.SkipWithError("swr_convert converted a different count");
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  swr_free(&swr);
}

void Register() {
  struct Pair {
    const char* name;
    int dt, st;
    AVSampleFormat swrOut, swrIn;
  } pairs[] = {
      {"s16<-f32", QKSAMPLETYPE_S16, QKSAMPLETYPE_F32, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLT},
      {"f32<-s16", QKSAMPLETYPE_F32, QKSAMPLETYPE_S16, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16},
      {"f32<-f64", QKSAMPLETYPE_F32, QKSAMPLETYPE_F64, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_DBL},
      {"f64<-f32", QKSAMPLETYPE_F64, QKSAMPLETYPE_F32, AV_SAMPLE_FMT_DBL, AV_SAMPLE_FMT_FLT},
      {"s24<-f32", QKSAMPLETYPE_S24, QKSAMPLETYPE_F32, AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_FLT},
  };
  for (const Pair& p : pairs) {
    const std::string n = p.name;
    benchmark::RegisterBenchmark(("qk/" + n).c_str(), Ours, p.dt, p.st, false)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("qk_plain/" + n).c_str(), Ours, p.dt, p.st, true)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("swr/" + n).c_str(), Swr, p.swrOut, p.swrIn, p.st)->Unit(benchmark::kMicrosecond);
  }
}

const int kRegistered = (Register(), 0);

}  // namespace
