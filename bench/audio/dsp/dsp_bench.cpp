// Filters and FFTs in one run:
//  - stereo float filtering through 8 sections (an order-8 band-pass) in frames per second: our
//    ProcessFloat (two-channel kernel and general kernel) beside a plain biquad cascade in C over
//    the same sections;
//  - the FFT wrappers beside a bare KissFFT call on the same tables (the wrapper's overhead; goal
//    within 5 %) and FFTW's plans of the same size for reference: complex single precision and
//    real double precision, 2^16 points (the real runs copy a fresh input first, as the wrapper
//    works in place).
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kiss_fft.h>
#include <kissfft.hh>

#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "audio/dsp/qkiir.h"
#include "audio/dsp/qkperf.h"

namespace {

constexpr uint32_t kFrames = 4096;
constexpr int kOrder = 16;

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

// Complex single precision, out of place.
void BM_FFTWrapperComplex32(benchmark::State& state) {
  void* plan = nullptr;
  QkPerfsFFTInitAlloc_C_32fc(&plan, kOrder, QKPERF_FFT_NODIV_BY_ANY, QkPerfAlgHintNone);
  const std::vector<float> in = Noise(2u << kOrder);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    QkPerfsFFTFwd_CToC_32fc(in.data(), out.data(), plan, nullptr);
    benchmark::ClobberMemory();
  }
  QkPerfsFFTFree_C_32fc(plan);
  state.SetItemsProcessed(int64_t(state.iterations()) << kOrder);
}
BENCHMARK(BM_FFTWrapperComplex32);

void BM_KissFFTComplex32(benchmark::State& state) {
  kiss_fft_cfg cfg = kiss_fft_alloc(1 << kOrder, 0, nullptr, nullptr);
  const std::vector<float> in = Noise(2u << kOrder);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    kiss_fft(cfg, reinterpret_cast<const kiss_fft_cpx*>(in.data()), reinterpret_cast<kiss_fft_cpx*>(out.data()));
    benchmark::ClobberMemory();
  }
  kiss_fft_free(cfg);
  state.SetItemsProcessed(int64_t(state.iterations()) << kOrder);
}
BENCHMARK(BM_KissFFTComplex32);

void BM_FFTWComplex32(benchmark::State& state) {
  const size_t n = size_t(1) << kOrder;
  auto* in = fftwf_alloc_complex(n);
  auto* out = fftwf_alloc_complex(n);
  fftwf_plan plan = fftwf_plan_dft_1d(int(n), in, out, FFTW_FORWARD, FFTW_ESTIMATE);
  const std::vector<float> noise = Noise(2 * n);
  std::memcpy(in, noise.data(), noise.size() * sizeof(float));
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
  state.SetItemsProcessed(int64_t(state.iterations()) << kOrder);
}
BENCHMARK(BM_FFTWComplex32);

// Real double precision, in place into the packed layout.
void BM_FFTWrapperReal64(benchmark::State& state) {
  void* plan = nullptr;
  QkPerfsFFTInitAlloc_R_64f(&plan, kOrder, QKPERF_FFT_NODIV_BY_ANY, QkPerfAlgHintNone);
  int size = 0;
  QkPerfsFFTGetBufSize_R_64f(plan, &size);
  std::vector<uint8_t> work(static_cast<size_t>(size));
  const std::vector<float> noise = Noise(size_t(1) << kOrder);
  const std::vector<double> input(noise.begin(), noise.end());
  std::vector<double> data(input.size());
  for (auto _ : state) {
    std::memcpy(data.data(), input.data(), input.size() * sizeof(double));  // in place: fresh input
    QkPerfsFFTFwd_RToPerm_64f_I(data.data(), plan, work.data());
    benchmark::ClobberMemory();
  }
  QkPerfsFFTFree_R_64f(plan);
  state.SetItemsProcessed(int64_t(state.iterations()) << kOrder);
}
BENCHMARK(BM_FFTWrapperReal64);

void BM_KissFFTReal64(benchmark::State& state) {
  const size_t n = size_t(1) << kOrder;
  kissfft<double> fft(n / 2, false);
  const std::vector<float> noise = Noise(n);
  const std::vector<double> input(noise.begin(), noise.end());
  std::vector<double> data(n);
  std::vector<std::complex<double>> out(n / 2);
  for (auto _ : state) {
    std::memcpy(data.data(), input.data(), n * sizeof(double));  // as the wrapper's run does
    fft.transform_real(data.data(), out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) << kOrder);
}
BENCHMARK(BM_KissFFTReal64);

void BM_FFTWReal64(benchmark::State& state) {
  const size_t n = size_t(1) << kOrder;
  double* in = fftw_alloc_real(n);
  fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(int(n), in, out, FFTW_ESTIMATE);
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
  state.SetItemsProcessed(int64_t(state.iterations()) << kOrder);
}
BENCHMARK(BM_FFTWReal64);

}  // namespace
