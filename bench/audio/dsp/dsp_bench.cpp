// Filters and FFTs in one run:
//  - stereo float filtering through 8 sections (an order-8 band-pass) in frames per second: our
//    ProcessFloat (two-channel kernel and general kernel) beside a plain biquad cascade in C over
//    the same sections;
//  - the FFT wrappers (FFT_*_Ours) beside FFTW's measured plans of the same length (FFT_*_Peer;
//    goal: at most 1.5 x): complex single precision out of place and real double precision, 256 to
//    65536 points (the real runs copy a fresh input first, as the wrapper works in place). Our
//    plans are all made before the first measured one, so that FFTW's wisdom from measuring
//    cannot reach them.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstring>
#include <random>
#include <vector>

#include "audio/dsp/qkiir.h"
#include "audio/dsp/qkperf.h"

namespace {

constexpr uint32_t kFrames = 4096;

std::vector<float> Noise(size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// The sections of a design, opened for the plain cascade.
class OpenIIR : public CQkIIR {
 public:
  using CQkIIR::getBiquad;
  using CQkIIR::getGain;
};

void Design(CQkIIR* f, uint32_t flags) {
  f->Design(QKIIR_BANDPASS, QKIIR_BUTTERWORTH, 8, 0.1, 1, 0, 2, flags);
}

void IIRProcessFloat(benchmark::State& state, uint32_t flags) {
  CQkIIR f;
  Design(&f, flags);
  std::vector<float> buf = Noise(2 * kFrames);
  for (auto _ : state) {
    f.ProcessFloat(buf.data(), buf.data(), kFrames, 3);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
  state.counters["sections"] = f.getNumBiquads();
}
void BM_IIRProcessFloatStereoSimd(benchmark::State& state) { IIRProcessFloat(state, 0); }
void BM_IIRProcessFloatStereoGeneral(benchmark::State& state) { IIRProcessFloat(state, QKIIR_FLAG_NO_SIMD); }
BENCHMARK(BM_IIRProcessFloatStereoSimd);
BENCHMARK(BM_IIRProcessFloatStereoGeneral);

// A plain direct-form II cascade in C: the same coefficients, the two channels interleaved.
struct PlainSection {
  double b0, b1, b2, a1, a2;
  double z1[2], z2[2];
};
void PlainCascade(PlainSection* s, int count, double gain, float* buf, uint32_t frames) {
  for (uint32_t f = 0; f < frames; ++f)
    for (int c = 0; c < 2; ++c) {
      double v = gain * buf[2 * f + c];
      for (int i = 0; i < count; ++i) {
        const double w = v + s[i].a1 * s[i].z1[c] + s[i].a2 * s[i].z2[c];
        v = s[i].b0 * w + s[i].b1 * s[i].z1[c] + s[i].b2 * s[i].z2[c];
        s[i].z2[c] = s[i].z1[c];
        s[i].z1[c] = w;
      }
      buf[2 * f + c] = float(v);
    }
}
void BM_PlainBiquadCascadeStereo(benchmark::State& state) {
  OpenIIR f;
  Design(&f, 0);
  std::vector<PlainSection> s(f.getNumBiquads());
  for (uint32_t i = 0; i < f.getNumBiquads(); ++i) {
    const tQKIIR_BIQUAD* b = f.getBiquad(i);
    s[i] = {b->b0, b->b1, b->b2, b->a1, b->a2, {0, 0}, {0, 0}};
  }
  std::vector<float> buf = Noise(2 * kFrames);
  for (auto _ : state) {
    PlainCascade(s.data(), int(s.size()), f.getGain(), buf.data(), kFrames);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
  state.counters["sections"] = double(s.size());
}
BENCHMARK(BM_PlainBiquadCascadeStereo);

constexpr int kMinOrder = 8, kMaxOrder = 16;

void Orders(benchmark::internal::Benchmark* b) {
  b->ArgName("points");
  for (int order = kMinOrder; order <= kMaxOrder; ++order) b->Arg(1 << order);
}

int OrderOf(const benchmark::State& state) {
  int order = 0;
  while ((int64_t(1) << order) < state.range(0)) ++order;
  return order;
}

// Our tables of every length, made before any measured plan (kept by the library for the process).
const bool kOurTablesFirst = [] {
  for (int order = kMinOrder; order <= kMaxOrder; ++order) {
    void* plan = nullptr;
    if (QkPerfsFFTInitAlloc_C_32fc(&plan, order, QKPERF_FFT_NODIV_BY_ANY, QkPerfAlgHintNone) == 0) QkPerfsFFTFree_C_32fc(plan);
    if (QkPerfsFFTInitAlloc_R_64f(&plan, order, QKPERF_FFT_NODIV_BY_ANY, QkPerfAlgHintNone) == 0) QkPerfsFFTFree_R_64f(plan);
  }
  return true;
}();

// Complex single precision, out of place.
void FFT_Complex32_Ours(benchmark::State& state) {
  const int order = OrderOf(state);
  void* plan = nullptr;
  QkPerfsFFTInitAlloc_C_32fc(&plan, order, QKPERF_FFT_NODIV_BY_ANY, QkPerfAlgHintNone);
  const std::vector<float> in = Noise(2u << order);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    QkPerfsFFTFwd_CToC_32fc(in.data(), out.data(), plan, nullptr);
    benchmark::ClobberMemory();
  }
  QkPerfsFFTFree_C_32fc(plan);
  state.SetItemsProcessed(int64_t(state.iterations()) << order);
}
BENCHMARK(FFT_Complex32_Ours)->Apply(Orders);

void FFT_Complex32_Peer(benchmark::State& state) {
  const size_t n = size_t(1) << OrderOf(state);
  auto* in = fftwf_alloc_complex(n);
  auto* out = fftwf_alloc_complex(n);
  fftwf_plan plan = fftwf_plan_dft_1d(int(n), in, out, FFTW_FORWARD, FFTW_MEASURE);
  const std::vector<float> noise = Noise(2 * n);
  std::memcpy(in, noise.data(), noise.size() * sizeof(float));
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
  state.SetItemsProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(FFT_Complex32_Peer)->Apply(Orders);

// Real double precision, in place into the packed layout.
void FFT_Real64_Ours(benchmark::State& state) {
  const int order = OrderOf(state);
  void* plan = nullptr;
  QkPerfsFFTInitAlloc_R_64f(&plan, order, QKPERF_FFT_NODIV_BY_ANY, QkPerfAlgHintNone);
  int size = 0;
  QkPerfsFFTGetBufSize_R_64f(plan, &size);
  std::vector<uint8_t> work(static_cast<size_t>(size));
  const std::vector<float> noise = Noise(size_t(1) << order);
  const std::vector<double> input(noise.begin(), noise.end());
  std::vector<double> data(input.size());
  for (auto _ : state) {
    std::memcpy(data.data(), input.data(), input.size() * sizeof(double));  // in place: fresh input
    QkPerfsFFTFwd_RToPerm_64f_I(data.data(), plan, work.data());
    benchmark::ClobberMemory();
  }
  QkPerfsFFTFree_R_64f(plan);
  state.SetItemsProcessed(int64_t(state.iterations()) << order);
}
BENCHMARK(FFT_Real64_Ours)->Apply(Orders);

void FFT_Real64_Peer(benchmark::State& state) {
  const size_t n = size_t(1) << OrderOf(state);
  double* in = fftw_alloc_real(n);
  fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(int(n), in, out, FFTW_MEASURE);
  const std::vector<float> noise = Noise(n);
  const std::vector<double> input(noise.begin(), noise.end());
  for (auto _ : state) {
    std::memcpy(in, input.data(), n * sizeof(double));
    fftw_execute(plan);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
  state.SetItemsProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(FFT_Real64_Peer)->Apply(Orders);

}  // namespace
