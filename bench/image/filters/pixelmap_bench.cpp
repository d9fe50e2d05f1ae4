// Lookup tables over a 1080p raw BGRA operand: QkDibPerChannelLUT beside libyuv's ARGBColorTable
// (the same four 256-entry tables, in place), QkDibSingleLUT with and without the alpha limit, and
// the word-table float form. bytes_per_second counts the bytes of the 8-bit pixels.
#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>

#include <random>
#include <vector>

#include "image/filters/qkdibpixelmap.h"

namespace {

// Times one table mapping done by two libraries, then two single-table variants, on pseudo-random
// pixels from fixed seeds. Each benchmark builds its pixels and tables before the timed loop and
// maps the buffer in place, so a round works on the output of the round before. PmBytes then turns
// the iteration count into the reported rate.
constexpr int kPmW = 1920, kPmH = 1080;
constexpr RECT kPmBounds = {0, 0, kPmW, kPmH};

std::vector<BYTE> PmPixels() {
  std::mt19937 rng(5);
  std::vector<BYTE> v(size_t(kPmW) * kPmH * 4);
  for (BYTE& b : v) b = BYTE(rng());
  return v;
}

// The same four tables are held twice, as separate arrays and interleaved, so that both libraries
// do the same mapping. For i = 100 blue is 155, green 50, red 39 (10000 / 255) and alpha 100,
// repeated at interleaved[400] to [403].
struct PmTables {
  BYTE blue[256], green[256], red[256], alpha[256];
  BYTE interleaved[256 * 4];  // libyuv: entry i holds B, G, R, A
  PmTables() {
    for (int i = 0; i < 256; ++i) {
      blue[i] = BYTE(255 - i), green[i] = BYTE(i / 2), red[i] = BYTE(i * i / 255), alpha[i] = BYTE(i);
      interleaved[4 * i] = blue[i], interleaved[4 * i + 1] = green[i];
      interleaved[4 * i + 2] = red[i], interleaved[4 * i + 3] = alpha[i];
    }
  }
};

// The cast comes first to keep the product in 64 bits: a round is 8,294,400 bytes, so 259 rounds
// would pass the int range.
void PmBytes(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * kPmW * kPmH * 4); }

void BM_PerChannelLUT_Ours(benchmark::State& state) {
  std::vector<BYTE> px = PmPixels();
  PmTables t;
  for (auto _ : state) {
    QkDibPerChannelLUT(px.data(), &kPmBounds, kPmW * 4, nullptr, 4, t.red, t.green, t.blue, t.alpha, 1);
    benchmark::ClobberMemory();
  }
  PmBytes(state);
}
BENCHMARK(BM_PerChannelLUT_Ours)->Unit(benchmark::kMillisecond);

void BM_PerChannelLUT_LibyuvARGBColorTable(benchmark::State& state) {
  std::vector<BYTE> px = PmPixels();
  PmTables t;
  for (auto _ : state) {
    libyuv::ARGBColorTable(px.data(), kPmW * 4, t.interleaved, 0, 0, kPmW, kPmH);
    benchmark::ClobberMemory();
  }
  PmBytes(state);
}
BENCHMARK(BM_PerChannelLUT_LibyuvARGBColorTable)->Unit(benchmark::kMillisecond);

void BM_SingleLUT(benchmark::State& state) {
  std::vector<BYTE> px = PmPixels();
  PmTables t;
  for (auto _ : state) {
    QkDibSingleLUT(px.data(), &kPmBounds, kPmW * 4, nullptr, 4, t.blue, 1, 1, INT32(state.range(0)));
    benchmark::ClobberMemory();
  }
  PmBytes(state);
}
BENCHMARK(BM_SingleLUT)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Pixels are four floats from 0 to 1, hence rows of kPmW * 16 bytes, and the ramp maps each WORD
// to itself. The rate still counts four bytes a pixel, which keeps it comparable with the 8-bit
// runs.
void BM_SingleLUT_FloatWordTable(benchmark::State& state) {
  std::mt19937 rng(6);
  std::vector<float> px(size_t(kPmW) * kPmH * 4);
  for (float& f : px) f = float(rng() % 1000) / 999.0f;
  std::vector<WORD> ramp(65536);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = WORD(i);
  for (auto _ : state) {
    QkDibSingleLUT(px.data(), &kPmBounds, kPmW * 16, nullptr, 16, ramp.data(), 0, 1, 0);
    benchmark::ClobberMemory();
  }
  PmBytes(state);
}
BENCHMARK(BM_SingleLUT_FloatWordTable)->Unit(benchmark::kMillisecond);

}  // namespace
