// Channel routing and peak scans. The routing copies 16-bit stereo into channels 4 and 5 of a
// six-channel float buffer, ours through a channel map and libswresample through a rematrix
// matrix that routes left and right the same way (it also writes the four other channels, with
// zeros). The peak scans run over 4 MiB of 16-bit and float stereo next to a memcpy of the same
// bytes.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "audio/formats/qkchannelcopy.h"
#include "audio/formats/qkpeaks.h"

namespace {

constexpr int kRouteFrames = 1 << 18;
constexpr size_t kScanBytes = size_t{1} << 22;

struct Aligned {
  void* p;
  explicit Aligned(size_t bytes) : p(std::aligned_alloc(64, bytes)) { std::memset(p, 0, bytes); }
  ~Aligned() { std::free(p); }
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
};

// A sine at half scale with a little noise, interleaved stereo.
template <class T>
void FillStereo(T* p, size_t frames, double scale) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> noise(-0.01, 0.01);
  for (size_t i = 0; i < frames; ++i) {
    const double x = 0.5 * std::sin(double(i) * 0.0627) + noise(rng);
    p[2 * i] = T(x * scale);
    p[2 * i + 1] = T(-x * scale);
  }
}

WAVEFORMATEX Wfx(QKSAMPLETYPE type, WORD channels) {
  WAVEFORMATEX w;
  QkAudio_InitWfx(&w, 48000, type, channels);
  return w;
}

void RouteOurs(benchmark::State& state) {
  const WAVEFORMATEX src = Wfx(QKSAMPLETYPE_S16, 2), dst = Wfx(QKSAMPLETYPE_F32, 6);
  Aligned in(size_t(kRouteFrames) * 4), out(size_t(kRouteFrames) * 24);
  FillStereo(static_cast<int16_t*>(in.p), kRouteFrames, 32767.0);
  const int map[] = {4, 5};
  for (auto _ : state) {
    if (QkAudio_CopyChannels(&dst, out.p, &src, in.p, kRouteFrames, map) != S_OK) state.SkipWithError("copy failed");
    benchmark::DoNotOptimize(out.p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRouteFrames);
}

void RouteSwr(benchmark::State& state) {
  AVChannelLayout stereo, six;
  av_channel_layout_default(&stereo, 2);
  av_channel_layout_default(&six, 6);
  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &six, AV_SAMPLE_FMT_FLT, 48000, &stereo, AV_SAMPLE_FMT_S16, 48000, 0, nullptr) < 0) {
    state.SkipWithError("swr_alloc_set_opts2 failed");
    return;
  }
  // Row per output channel, column per input channel: left to channel 4, right to channel 5.
  double matrix[6 * 2] = {};
  matrix[4 * 2 + 0] = 1.0;
  matrix[5 * 2 + 1] = 1.0;
  if (swr_set_matrix(swr, matrix, 2) < 0 || swr_init(swr) < 0) {
    state.SkipWithError("swr_init failed");
    swr_free(&swr);
    return;
  }
  Aligned in(size_t(kRouteFrames) * 4), out(size_t(kRouteFrames) * 24);
  FillStereo(static_cast<int16_t*>(in.p), kRouteFrames, 32767.0);
  auto* src = static_cast<const uint8_t*>(in.p);
  auto* dst = static_cast<uint8_t*>(out.p);
  for (auto _ : state) {
    if (swr_convert(swr, &dst, kRouteFrames, &src, kRouteFrames) != kRouteFrames)
      state.SkipWithError("swr_convert converted a different count");
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRouteFrames);
  swr_free(&swr);
}

void PeaksOurs(benchmark::State& state, QKSAMPLETYPE type) {
  const WAVEFORMATEX f = Wfx(type, 2);
  const DWORD frames = DWORD(kScanBytes / f.nBlockAlign);
  Aligned in(kScanBytes);
  if (type == QKSAMPLETYPE_S16)
    FillStereo(static_cast<int16_t*>(in.p), frames, 32767.0);
  else
    FillStereo(static_cast<float*>(in.p), frames, 1.0);
  tQKAUDIO_FINDPEAK peaks[2];
  for (auto _ : state) {
    if (QkAudio_FindPeaks(&f, 3, in.p, frames, peaks) != S_OK) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(peaks);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kScanBytes));
}

void Memcpy(benchmark::State& state) {
  Aligned in(kScanBytes), out(kScanBytes);
  FillStereo(static_cast<int16_t*>(in.p), kScanBytes / 4, 32767.0);
  for (auto _ : state) {
    std::memcpy(out.p, in.p, kScanBytes);
    benchmark::DoNotOptimize(out.p);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kScanBytes));
}

BENCHMARK(RouteOurs)->Name("route/qk s16x2->f32x6 map{4,5}")->Unit(benchmark::kMicrosecond);
BENCHMARK(RouteSwr)->Name("route/swr s16x2->f32x6 matrix")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PeaksOurs, s16, QKSAMPLETYPE_S16)->Name("scan/qk peaks s16 stereo 4MiB")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PeaksOurs, f32, QKSAMPLETYPE_F32)->Name("scan/qk peaks f32 stereo 4MiB")->Unit(benchmark::kMicrosecond);
BENCHMARK(Memcpy)->Name("scan/memcpy 4MiB")->Unit(benchmark::kMicrosecond);

}  // namespace
