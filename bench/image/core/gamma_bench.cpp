// The transfer curve per pixel value: the exact form, the interpolated float table and the byte
// table lookup, beside a bare powf loop, over one row of 4096 channel values.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "image/core/bitmap/qkgamma.h"

namespace {

// The fixed seed gives each benchmark here the same 4096 values in [0, 1), so their timings
// compare equal input.
std::vector<float> RowValues() {
  std::vector<float> v(4096);
  std::mt19937 rng(80);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (float& x : v) x = unit(rng);
  return v;
}

// Ties the curve's tables to a scope: a benchmark may build a table after construction, and the
// destructor frees it when the function returns. The exponent 2.2 matches the one in the bare powf
// loop.
struct Curve {
  QkGammaCurve c;
  Curve() { QkGammaCurve_Construct(&c, 2.2f); }
  ~Curve() { QkGammaCurve_FreeTables(&c); }
};

void BM_GammaEval(benchmark::State& state) {
  const std::vector<float> in = RowValues();
  std::vector<float> out(in.size());
  Curve curve;
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); ++i) out[i] = QkGammaCurve_Eval(&curve.c, in[i]);
    // Makes the output buffer count as used, so the compiler cannot drop the stores and the loop
    // that computes them.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_GammaEval);

void BM_GammaEvalFast(benchmark::State& state) {
  const std::vector<float> in = RowValues();
  std::vector<float> out(in.size());
  Curve curve;
  // Built before the timed loop, so the figures cover lookups and not the table's construction.
  // The size comes from the registered argument, 256 or 2048.
  QkGammaCurve_BuildFloatTable(&curve.c, int(state.range(0)));
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); ++i) out[i] = QkGammaCurve_EvalFast(&curve.c, in[i]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_GammaEvalFast)->Arg(256)->Arg(2048);

void BM_GammaLookupByte(benchmark::State& state) {
  const std::vector<float> in = RowValues();
  std::vector<BYTE> out(in.size());
  Curve curve;
  // As with the float table, building stays outside the timing; this size is fixed at 4096.
  QkGammaCurve_BuildByteTable(&curve.c, 4096);
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); ++i) out[i] = QkGammaCurve_LookupByte(&curve.c, in[i]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_GammaLookupByte);

// The floor any exact form pays: one powf per value.
void BM_BarePowf(benchmark::State& state) {
  const std::vector<float> in = RowValues();
  std::vector<float> out(in.size());
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); ++i) out[i] = powf(in[i], 2.2f);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_BarePowf);

}  // namespace
