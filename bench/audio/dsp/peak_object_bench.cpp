// The peak object over a one-hour 48 kHz stereo 16-bit WAVE file (QK_PEAK_BENCH_SECONDS changes the
// length): building its peak file in MB/s of samples, beside `sox f.wav -n stat` reading the same
// file in the same run (sox finds the extremes of the whole file, the nearest job a common tool
// does); then a display's queries of 1920 entries at several zooms from the memory cache, from the
// peak file and from the samples. The file is written to the temporary folder once per run and
// removed at its end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/dsp/qkaudiopeak.h"
#include "base/qkneighbours.h"

namespace {

constexpr DWORD kBenchRate = 48000;
constexpr LONG kBenchPixels = 1920;

struct BenchWave {
  std::string path;
  std::u16string wide, folder;
  int64_t frames = 0;
  uint64_t bytes = 0;
  BenchWave() {
    const char* env = std::getenv("QK_PEAK_BENCH_SECONDS");
    const int64_t seconds = env && std::atoll(env) > 0 ? std::atoll(env) : 3600;
    frames = seconds * kBenchRate;
    bytes = uint64_t(frames) * 4;
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    path = dir + "/qk_peakbench_" + std::to_string(getpid()) + ".wav";
    wide.assign(path.begin(), path.end());
    folder.assign(dir.begin(), dir.end());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    u32(uint32_t(36 + bytes));
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16), u16(1), u16(2), u32(kBenchRate), u32(kBenchRate * 4), u16(4), u16(16);
    std::fwrite("data", 1, 4, f);
    u32(uint32_t(bytes));
    // A second of a sweep with noise, written over and over with a changing level.
    std::vector<int16_t> second(size_t(kBenchRate) * 2);
    uint32_t x = 12345;
    for (int64_t s = 0; s < seconds; ++s) {
      for (size_t i = 0; i < second.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        second[i] = int16_t((int32_t(x >> 16) - 32768) * (1 + s % 7) / 8);
      }
      std::fwrite(second.data(), 2, second.size(), f);
    }
    std::fclose(f);
  }
  ~BenchWave() { std::remove(path.c_str()); }
};

BenchWave& Wave() {
  static BenchWave wave;
  return wave;
}

void PeakBuild(benchmark::State& state) {
  auto& w = Wave();
  QkAudioPeak_InitThreadScratch();
  for (auto _ : state) {
    IQkAudioPeak* peak = nullptr;
    if (FAILED(QkAudioPeak_CreateInstance(&peak, nullptr, w.wide.c_str(), w.folder.c_str(), 256, -1,
                                          QKAUDIOPEAK_TEMPORARY))) {
      state.SkipWithError("no peak object");
      return;
    }
    if (peak->Build(LONG(QKAUDIOPEAK_BUILD_16BIT | QKAUDIOPEAK_BUILD_FORCE), nullptr) != S_OK)
      state.SkipWithError("build failed");
    peak->Release();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * w.bytes));
}

void SoxStat(benchmark::State& state) {
  auto& w = Wave();
  const std::string cmd = "sox '" + w.path + "' -n stat 2>/dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sox failed (scripts/bootstrap installs it)");
  state.SetBytesProcessed(int64_t(state.iterations() * w.bytes));
}

// One object per kind, built once: with the default cache, and without a cache.
struct BuiltObjects {
  IQkAudioPeak* objects[2] = {};
  ~BuiltObjects() {  // their temporary files go with them
    for (auto* p : objects)
      if (p) p->Release();
  }
};

IQkAudioPeak* Built(bool cache) {
  auto& w = Wave();  // made first, so that it outlives the objects
  static BuiltObjects built;
  IQkAudioPeak*& p = built.objects[cache];
  if (!p) {
    QkAudioPeak_InitThreadScratch();
    QkAudioPeak_CreateInstance(&p, nullptr, w.wide.c_str(), w.folder.c_str(), 256, cache ? 0 : -1,
                               QKAUDIOPEAK_TEMPORARY);
    if (p) p->Build(QKAUDIOPEAK_BUILD_16BIT, nullptr);
  }
  return p;
}

// 1920 entries over the whole file divided by the zoom, from where the zoom puts them.
void PeakQuery(benchmark::State& state) {
  const bool cache = state.range(0) != 0;
  const int64_t zoom = state.range(1);
  IQkAudioPeak* p = Built(cache);
  if (!p) {
    state.SkipWithError("no peak object");
    return;
  }
  const int64_t frames = Wave().frames / zoom;
  std::vector<int16_t> out(size_t(kBenchPixels) * 4);
  for (auto _ : state) {
    DWORD count = 0;
    p->GetMinMax(Wave().frames / 3, frames, out.data(), kBenchPixels, &count);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frames_per_entry"] = double(frames / kBenchPixels);
  state.SetItemsProcessed(state.iterations() * frames);
}

void PeakQueryResampled(benchmark::State& state) {
  IQkAudioPeak* p = Built(state.range(0) != 0);
  if (!p) {
    state.SkipWithError("no peak object");
    return;
  }
  const int64_t perEntry = state.range(1);
  std::vector<int16_t> out(size_t(kBenchPixels) * 4);
  for (auto _ : state) {
    DWORD count = 0;
    p->GetMinMaxResampled(Wave().frames / 3 + 17, perEntry, QKSAMPLETYPE_S16, out.data(), kBenchPixels, &count);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * perEntry * kBenchPixels);
}

BENCHMARK(PeakBuild)->Name("PeakObject/Build")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(SoxStat)->Name("PeakObject/Build/SoxStat")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
// Zooms: the whole file (cache or file), 1/64 (cache or file), 1/4096 and 1/65536 (file, samples).
BENCHMARK(PeakQuery)
    ->Name("PeakObject/GetMinMax")
    ->ArgNames({"cache", "zoom"})
    ->ArgsProduct({{1, 0}, {1, 64, 4096, 65536}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(PeakQueryResampled)
    ->Name("PeakObject/GetMinMaxResampled")
    ->ArgNames({"cache", "perEntry"})
    ->ArgsProduct({{1, 0}, {16, 256, 4096}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
