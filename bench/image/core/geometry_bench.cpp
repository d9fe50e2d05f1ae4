// Double-precision geometry in batches: clipping triangles against the clip cube (about a third
// of them cut), transforming points and inverting matrices. Items are triangles, points or
// matrices.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "image/core/geometry/qkgeometrydp.h"

namespace {

// Each iteration clips the same 1024 triangles, stored as 3072 consecutive vertices, so the loop
// steps by 3 and the item count divides by 3.
void BM_ClipTriangles(benchmark::State& state) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-0.3, 1.3);
  std::vector<QKVERTEXDP> tris(3 * 1024);
  for (auto& v : tris) {
    // Braced initialisers are evaluated left to right, so the seed fixes which draw lands in which
    // slot. The third and fourth values stay at 0.5 and 1 for every vertex.
    const double d[8] = {u(rng), u(rng), 0.5, 1, u(rng), u(rng), 1, u(rng)};
    std::copy(d, d + 8, v);
  }
  // The capacity passed to the clipper must match this length. The array is reused for each
  // triangle; only the returned counts are kept, summed in total.
  QKVERTEXDP out[54];
  for (auto _ : state) {
    int total = 0;
    for (size_t i = 0; i < tris.size(); i += 3) total += Qk3D_ClipInHomogeneousSpace(out, 54, &tris[i], 3, 0x3Fu);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(tris.size() / 3));
}
BENCHMARK(BM_ClipTriangles);

void BM_TransformPoints(benchmark::State& state) {
  double M[16];
  Qk3D_CreateClipspaceMatrix(M, 1920, 1080, 1.0, 0.8);
  std::vector<double> pts(4 * 4096, 1.0);
  for (auto _ : state) {
    // Points are overwritten and not reset, so each pass starts from the previous pass's output.
    for (size_t i = 0; i < pts.size(); i += 4) QkMatrixDP_TransformInPlace(&pts[i], M);
    benchmark::DoNotOptimize(pts.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(pts.size() / 4));
}
BENCHMARK(BM_TransformPoints);

void BM_InvertMatrices(benchmark::State& state) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> mats(16 * 256);
  for (double& m : mats) m = u(rng);
  double inv[16];
  for (auto _ : state) {
    int ok = 0;
    // Summing the return values gives every call a used result, while inv is reused for each of
    // the 256 matrices.
    for (size_t i = 0; i < mats.size(); i += 16) ok += QkMatrixDP_Invert(inv, &mats[i]);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(mats.size() / 16));
}
BENCHMARK(BM_InvertMatrices);

}  // namespace
