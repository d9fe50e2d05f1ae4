// Direct decodes of a 1080p 4:2:0 frame into BGRA on one thread, at the five output sizes, beside
// libyuv's I420ToARGB (unrestricted, and held to SSE2 and SSSE3) in one run. Items are source
// pixels: items_per_second is frame pixels decoded per second.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/cpu_id.h>

#include <random>
#include <vector>

#include "image/yuv/qkyuv420.h"

namespace {

constexpr int kFrameW = 1920, kFrameH = 1080;

struct I420Frame {
  std::vector<BYTE> y, u, v, out;
  I420Frame()
      : y(size_t(kFrameW) * kFrameH), u(size_t(kFrameW / 2) * (kFrameH / 2)), v(u.size()),
        out(size_t(kFrameW) * kFrameH * 4) {
    std::mt19937 rng(9);
    for (auto* p : {&y, &u, &v})
      for (BYTE& b : *p) b = BYTE(16 + rng() % 220);
  }
};

using I420DecodeFn = HRESULT (*)(int, int, BYTE*, INT_PTR, const BYTE*, INT_PTR, const BYTE*, INT_PTR, const BYTE*,
                                 INT_PTR, int, DWORD);

void BM_QkI420ToBGRA(benchmark::State& state, I420DecodeFn fn) {
  I420Frame f;
  for (auto _ : state) {
    fn(kFrameW, kFrameH, f.out.data(), kFrameW * 4, f.y.data(), kFrameW, f.u.data(), kFrameW / 2, f.v.data(),
       kFrameW / 2, 0, 515);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrameW * kFrameH);
}
BENCHMARK_CAPTURE(BM_QkI420ToBGRA, full, QkYUV420ToRGBA);
BENCHMARK_CAPTURE(BM_QkI420ToBGRA, half_width, QkYUV420ToRGBA_HalfHorz);
BENCHMARK_CAPTURE(BM_QkI420ToBGRA, half, QkYUV420ToRGBA_Half_BlendFields);
BENCHMARK_CAPTURE(BM_QkI420ToBGRA, quarter_width_half_height, QkYUV420ToRGBA_QuarterHorz_HalfVert_BlendFields);
BENCHMARK_CAPTURE(BM_QkI420ToBGRA, quarter, QkYUV420ToRGBA_Quarter_BlendFields);

// The plain row function of full size, for the gain of the SSE2 one.
void BM_QkI420ToBGRAPlain(benchmark::State& state) {
  I420Frame f;
  const tQKYUVCOLORMATRIXEX* m = QkYUV_GetColorMatrixEx(515, kFrameW, kFrameH);
  for (auto _ : state) {
    qk::YUV420PlainRows().full(kFrameW, kFrameH, f.out.data(), kFrameW * 4, f.y.data(), kFrameW, f.u.data(),
                               kFrameW / 2, f.v.data(), kFrameW / 2, 0, m);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrameW * kFrameH);
}
BENCHMARK(BM_QkI420ToBGRAPlain);

void BM_LibyuvI420ToARGB(benchmark::State& state, int cpuFlags) {
  I420Frame f;
  libyuv::MaskCpuFlags(cpuFlags);
  for (auto _ : state) {
    libyuv::I420ToARGB(f.y.data(), kFrameW, f.u.data(), kFrameW / 2, f.v.data(), kFrameW / 2, f.out.data(),
                       kFrameW * 4, kFrameW, kFrameH);
    benchmark::ClobberMemory();
  }
  libyuv::MaskCpuFlags(-1);
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrameW * kFrameH);
}
BENCHMARK_CAPTURE(BM_LibyuvI420ToARGB, all_cpu_features, -1);
BENCHMARK_CAPTURE(BM_LibyuvI420ToARGB, sse2_ssse3,
                  libyuv::kCpuInitialized | libyuv::kCpuHasX86 | libyuv::kCpuHasSSE2 | libyuv::kCpuHasSSSE3);

}  // namespace
