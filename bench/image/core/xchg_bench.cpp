// The pixel exchange per pixel: a row of 4096 pixels converted through the record's readers and
// writers (one pixel a call and four a call), beside a plain loop doing the same conversion.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "image/core/exchange/qkxchg.h"

namespace {

constexpr int kRow = 4096;

std::vector<BYTE> RandomRow(size_t bytes) {
  std::vector<BYTE> v(bytes);
  std::mt19937 rng(81);
  for (auto& b : v) b = BYTE(rng());
  return v;
}

std::vector<BYTE> FloatRow() {
  std::vector<float> f(4 * kRow);
  std::mt19937 rng(81);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (auto& v : f) v = unit(rng);
  std::vector<BYTE> out(f.size() * 4);
  std::memcpy(out.data(), f.data(), out.size());
  return out;
}

// Arguments: destination type, source type, flags, four pixels a call (0 or 1).
void BM_XchgConvert(benchmark::State& state) {
  const DWORD dst = DWORD(state.range(0)), src = DWORD(state.range(1)), flags = DWORD(state.range(2));
  const bool four = state.range(3) != 0;
  const std::vector<BYTE> in = src == 32 ? FloatRow() : RandomRow(size_t(kRow) * 16);
  std::vector<BYTE> out(size_t(kRow) * 16);
  tQKDIBXCHGPARAMS x;
  QkXCHGParams_Init(&x);
  QkXCHGGetFunctionPointers(dst, src, flags, &x, nullptr, 0, 0);
  for (auto _ : state) {
    x.pSrc = in.data();
    x.nSrcBit = 0;
    x.pDst = out.data();
    x.nDstBit = 0;
    if (four) {
      for (int i = 0; i < kRow; i += 4) {
        x.pfnRead4(&x);
        x.pfnWrite4(&x);
      }
    } else {
      for (int i = 0; i < kRow; ++i) {
        x.pfnRead(&x);
        x.pfnWrite(&x);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  QkXCHGParams_Cleanup(&x);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRow);
  state.SetLabel(x.nPixelKind == QKXCHG_KIND_8BIT ? "8-bit kind" : x.nPixelKind == QKXCHG_KIND_FLOAT ? "float kind" : "16-bit kind");
}
BENCHMARK(BM_XchgConvert)
    ->ArgNames({"dst", "src", "flags", "four"})
    ->Args({27, 28, 0, 0})
    ->Args({27, 28, 0, 1})
    ->Args({27, 28, 0x10, 0})
    ->Args({27, 28, 0x10, 1})
    ->Args({28, 32, 0, 0})
    ->Args({28, 32, 0, 1})
    ->Args({32, 28, 0, 1})
    ->Args({26, 28, 0, 1})
    ->Args({20, 27, 0, 1})
    ->Args({17, 28, 0, 1})
    ->Args({28, 30, 0, 1})
    ->Args({32, 32, 0, 1});

// Plain loops of the same conversions: BGRA bytes to BGR bytes, floats to BGRA bytes by the
// exchange's rule (clamp, x 65535 + 0.5, top byte).
void BM_PlainBgraToRgb24(benchmark::State& state) {
  const std::vector<BYTE> in = RandomRow(size_t(kRow) * 4);
  std::vector<BYTE> out(size_t(kRow) * 3);
  for (auto _ : state) {
    for (int i = 0; i < kRow; ++i) std::memcpy(&out[size_t(i) * 3], &in[size_t(i) * 4], 3);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRow);
}
BENCHMARK(BM_PlainBgraToRgb24);

void BM_PlainFloatToBgra(benchmark::State& state) {
  const std::vector<BYTE> bytes = FloatRow();
  const float* in = reinterpret_cast<const float*>(bytes.data());
  std::vector<BYTE> out(size_t(kRow) * 4);
  for (auto _ : state) {
    for (int i = 0; i < 4 * kRow; ++i) {
      const float v = in[i];
      const unsigned w = !(v >= 0.0f) ? 0 : v > 1.0f ? 65535 : unsigned(v * 65535.0f + 0.5f);
      out[size_t(i)] = BYTE(w >> 8);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRow);
}
BENCHMARK(BM_PlainFloatToBgra);

}  // namespace
