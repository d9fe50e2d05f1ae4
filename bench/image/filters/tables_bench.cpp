// Per-channel tables on a 1080p BGRA bitmap: QkDibChannelLUT beside libyuv's ARGBColorTable (the
// same four 256-entry tables, in place), then the float linearisation, the table and exact
// re-encoding, and the gamma correction through the exchange, in one run. bytes_per_second counts
// the bytes of the 8-bit pixels.
#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>

#include <random>
#include <vector>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/filters/qkdiblut.h"
#include "image/filters/qkdibtransfer.h"

namespace {

constexpr int kW = 1920, kH = 1080;

struct TbDib {
  BITMAPINFOHEADER* h = nullptr;
  explicit TbDib(int type) {
    QkDibAlloc(&h, type, kW, kH, nullptr, 0, 1, 0);
    std::mt19937 rng(3);
    BYTE* b = QkDibPackedBits(h);
    if (type == QKPT_RGBAFLOAT) {
      float* f = reinterpret_cast<float*>(b);
      for (size_t i = 0; i < size_t(kW) * kH * 4; ++i) f[i] = float(rng() % 1000) / 999.0f;
    } else {
      for (size_t i = 0; i < size_t(kW) * kH * 4; ++i) b[i] = BYTE(rng());
    }
  }
  ~TbDib() { QkDibFree(h, 0); }
};

struct TbTables {
  BYTE blue[256], green[256], red[256], alpha[256];
  BYTE interleaved[256 * 4];  // libyuv: entry i holds B, G, R, A
  TbTables() {
    for (int i = 0; i < 256; ++i) {
      blue[i] = BYTE(255 - i), green[i] = BYTE(i / 2), red[i] = BYTE(i * i / 255), alpha[i] = BYTE(i);
      interleaved[4 * i] = blue[i], interleaved[4 * i + 1] = green[i];
      interleaved[4 * i + 2] = red[i], interleaved[4 * i + 3] = alpha[i];
    }
  }
};

void TbBytes(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4); }

void BM_ChannelLUT_Ours(benchmark::State& state) {
  TbDib dib(QKPT_BGRA8);
  TbTables t;
  for (auto _ : state) {
    QkDibChannelLUT(dib.h, nullptr, nullptr, t.red, t.green, t.blue, t.alpha);
    benchmark::ClobberMemory();
  }
  TbBytes(state);
}
BENCHMARK(BM_ChannelLUT_Ours)->Unit(benchmark::kMillisecond);

void BM_ChannelLUT_LibyuvARGBColorTable(benchmark::State& state) {
  TbDib dib(QKPT_BGRA8);
  TbTables t;
  // Bottom-up rows: the same bytes either way for a whole-bitmap table.
  for (auto _ : state) {
    libyuv::ARGBColorTable(QkDibPackedBits(dib.h), kW * 4, t.interleaved, 0, 0, kW, kH);
    benchmark::ClobberMemory();
  }
  TbBytes(state);
}
BENCHMARK(BM_ChannelLUT_LibyuvARGBColorTable)->Unit(benchmark::kMillisecond);

void BM_Linearize(benchmark::State& state) {
  TbDib src(QKPT_BGRA8), dst(QKPT_RGBAFLOAT);
  for (auto _ : state) {
    QkDibLinearize_QKRGBAFLOAT_From_RGBA(dst.h, nullptr, nullptr, 0, src.h, nullptr, nullptr, 0, QKTRANSFER_REC709,
                                         1.0);
    benchmark::ClobberMemory();
  }
  TbBytes(state);
}
BENCHMARK(BM_Linearize)->Unit(benchmark::kMillisecond);

void BM_ApplyTransferFunc(benchmark::State& state) {
  TbDib dib(QKPT_RGBAFLOAT);
  for (auto _ : state) {
    // Encoding with the identity kind keeps the values the same from one round to the next.
    QkDibApplyTransferFunc_QKRGBAFLOAT(dib.h, nullptr, nullptr, 0, QKTRANSFER_LINEAR, 1.0, DWORD(state.range(0)));
    benchmark::ClobberMemory();
  }
  TbBytes(state);
}
BENCHMARK(BM_ApplyTransferFunc)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_GammaCorrect(benchmark::State& state) {
  TbDib dib(QKPT_BGRA8);
  std::vector<BYTE> b(256);
  std::vector<WORD> w(65536);
  QkBuildGammaTables(b.data(), w.data(), 1.0);
  for (auto _ : state) {
    QkDibGammaCorrect(dib.h, nullptr, nullptr, 0, b.data(), w.data(), 0);
    benchmark::ClobberMemory();
  }
  TbBytes(state);
}
BENCHMARK(BM_GammaCorrect)->Unit(benchmark::kMillisecond);

}  // namespace
