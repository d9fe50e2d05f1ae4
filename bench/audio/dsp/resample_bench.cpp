// Sample-rate conversion, 44.1 to 48 kHz, stereo, in one run beside the peers of each class:
//  - the simple block resampler (16-bit, in place) and the converter's linear mode (float) beside
//    libsamplerate SRC_LINEAR and libsoxr quick quality;
//  - the converter's windowed-sinc mode (float) beside libsamplerate SRC_SINC_FASTEST and libsoxr
//    low quality;
// at blocks of 256 and 4096 source frames; the rate counter "frames" is source frames per second.
// Quality_* runs once and reports each mode's error against libsoxr's very-high-quality output of
// the same 1 kHz sine (RMS of the difference relative to the signal, in dB; edges left out).
// The second-generation converter (Ours2*): its windowed sinc on double stereo, SSE2 and plain,
// beside libsoxr high quality (double and float) and libsamplerate SRC_SINC_MEDIUM_QUALITY
// (float); Quality2* reports each method's error on a 1 kHz sine 44.1 -> 48 and 48 -> 44.1 kHz
// against libsoxr very-high quality, and the alias level (output RMS relative to the input's, in
// dB) of a 20 kHz tone taken from 48 to 22.05 kHz, with libsoxr high quality beside them.
// With QK_BENCH_NO_AVX512 set in the environment our kernels keep to their AVX2 forms, as on a
// processor without AVX-512.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "audio/dsp/qkresample.h"
#include "audio/dsp/qkresample2.h"

namespace {


constexpr int kSrcRate = 44100, kDstRate = 48000;

std::vector<float> Sine(int frames) {
  std::vector<float> v(2 * static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i)
    v[2 * i] = v[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / kSrcRate));
  return v;
}

int OutFrames(int in) { return static_cast<int>(static_cast<int64_t>(in) * kDstRate / kSrcRate) + 4; }

void Rate(benchmark::State& state, int frames) {
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

void OursStupid16(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), d = OutFrames(n) - 4;
  tQKRESAMPLEINSTANCE* r = nullptr;
  QkAudio_ResampleOpen(&r, QKSAMPLETYPE_S16, n, d, 2, 0x100);
  const std::vector<float> s = Sine(n);
  std::vector<int16_t> src(2 * d), buf(2 * d);
  for (int i = 0; i < 2 * n; ++i) src[i] = static_cast<int16_t>(s[i] * 32767);
  for (auto _ : state) {
    std::copy(src.begin(), src.begin() + 2 * n, buf.begin());
    benchmark::DoNotOptimize(QkAudio_ResampleStupid(r, buf.data(), d, buf.data(), n));
  }
  Rate(state, n);
  QkAudio_ResampleClose(r);
}

void OursConverter(benchmark::State& state, uint32_t mode) {
  const int n = static_cast<int>(state.range(0));
  tQKRESAMPLEINSTANCE* r = nullptr;
  QkAudio_ResampleOpen(&r, QKSAMPLETYPE_F32, kSrcRate, kDstRate, 2, mode);
  const std::vector<float> src = Sine(n);
  std::vector<float> dst(2 * OutFrames(n) + 64);
  for (auto _ : state) benchmark::DoNotOptimize(QkAudio_ResampleEx(r, dst.data(), src.data(), n));
  Rate(state, n);
  QkAudio_ResampleClose(r);
}

void Samplerate(benchmark::State& state, int type) {
  const int n = static_cast<int>(state.range(0));
  int err = 0;
  SRC_STATE* s = src_new(type, 2, &err);
  const std::vector<float> src = Sine(n);
  std::vector<float> dst(2 * OutFrames(n) + 64);
  SRC_DATA d{};
  d.src_ratio = static_cast<double>(kDstRate) / kSrcRate;
  for (auto _ : state) {
    d.data_in = src.data();
    d.input_frames = n;
    d.data_out = dst.data();
    d.output_frames = static_cast<long>(dst.size() / 2);
    benchmark::DoNotOptimize(src_process(s, &d));
  }
  Rate(state, n);
  src_delete(s);
}

void Soxr(benchmark::State& state, unsigned long quality) {
  const int n = static_cast<int>(state.range(0));
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
  soxr_error_t err;
  soxr_t s = soxr_create(kSrcRate, kDstRate, 2, &err, &io, &q, nullptr);
  const std::vector<float> src = Sine(n);
  std::vector<float> dst(2 * OutFrames(n) + 64);
  for (auto _ : state) {
    size_t idone = 0, odone = 0;
    soxr_process(s, src.data(), n, &idone, dst.data(), dst.size() / 2, &odone);
    benchmark::DoNotOptimize(odone);
  }
  Rate(state, n);
  soxr_delete(s);
}

BENCHMARK(OursStupid16)->Arg(256)->Arg(4096);
BENCHMARK_CAPTURE(OursConverter, Linear, 0u)->Arg(256)->Arg(4096);
BENCHMARK_CAPTURE(Samplerate, Linear, SRC_LINEAR)->Arg(256)->Arg(4096);
BENCHMARK_CAPTURE(Soxr, Quick, SOXR_QQ)->Arg(256)->Arg(4096);
BENCHMARK_CAPTURE(OursConverter, Sinc, 3u)->Arg(256)->Arg(4096);
BENCHMARK_CAPTURE(Samplerate, SincFastest, SRC_SINC_FASTEST)->Arg(256)->Arg(4096);
BENCHMARK_CAPTURE(Soxr, Low, SOXR_LQ)->Arg(256)->Arg(4096);

// --- quality ---

constexpr int kQualityFrames = 44100;

const std::vector<float>& Reference() {
  static const std::vector<float> ref = [] {
    const std::vector<float> in = Sine(kQualityFrames);
    std::vector<float> out(2 * OutFrames(kQualityFrames));
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    size_t idone = 0, odone = 0;
    soxr_oneshot(kSrcRate, kDstRate, 2, in.data(), kQualityFrames, &idone, out.data(), out.size() / 2, &odone, &io,
                 &q, nullptr);
    out.resize(2 * odone);
    return out;
  }();
  return ref;
}

// RMS of (ours - reference) over the frames both cover, 200 frames in from either edge.
double ErrorDb(const std::vector<float>& ours, size_t frames) {
  const std::vector<float>& ref = Reference();
  const size_t n = std::min(frames, ref.size() / 2);
  double e = 0, s = 0;
  for (size_t i = 2 * 200; i + 2 * 200 < 2 * n; ++i) {
    e += (ours[i] - ref[i]) * double(ours[i] - ref[i]);
    s += ref[i] * double(ref[i]);
  }
  return 10 * std::log10(e / s);
}

void QualityConverter(benchmark::State& state, uint32_t mode) {
  const std::vector<float> in = Sine(kQualityFrames);
  std::vector<float> out(2 * OutFrames(kQualityFrames) + 64);
  int32_t n = 0;
  for (auto _ : state) {
    tQKRESAMPLEINSTANCE* r = nullptr;
    QkAudio_ResampleOpen(&r, QKSAMPLETYPE_F32, kSrcRate, kDstRate, 2, mode);
    n = 0;
    for (int done = 0; done < kQualityFrames; done += 441)
      n += QkAudio_ResampleEx(r, out.data() + 2 * n, in.data() + 2 * done, 441);
    QkAudio_ResampleClose(r);
  }
  state.counters["error_dB"] = ErrorDb(out, n);
}

void QualityStupid(benchmark::State& state) {
  const std::vector<float> in = Sine(kQualityFrames);
  std::vector<float> out(2 * OutFrames(kQualityFrames) + 64);
  for (auto _ : state) {
    tQKRESAMPLEINSTANCE* r = nullptr;
    QkAudio_ResampleOpen(&r, QKSAMPLETYPE_F32, 441, 480, 2, 0);
    // Each output block's last frame falls on its last source frame: shift by the step that
    // places output k at source position k x 441/480, as the converter's.
    for (int b = 0; b < kQualityFrames / 441; ++b)
      QkAudio_ResampleStupid(r, out.data() + 2 * 480 * b, 480, in.data() + 2 * 441 * b, 441);
    QkAudio_ResampleClose(r);
  }
  // Output d of a block lies at (S - 1) - (D - 1 - d) S / D: one step minus one frame behind.
  const double lagOutputs = (1.0 - 441.0 / 480.0) * 480.0 / 441.0;
  std::vector<float> aligned(out.size());
  for (size_t k = 0; k + 2 < out.size() / 2; ++k)
    for (int c = 0; c < 2; ++c) {
      const double p = k + lagOutputs;  // fractional output index that lies at source k x 441/480
      const size_t i = static_cast<size_t>(p);
      const double f = p - i;
      aligned[2 * k + c] = static_cast<float>(out[2 * i + c] + (out[2 * (i + 1) + c] - out[2 * i + c]) * f);
    }
  state.counters["error_dB"] = ErrorDb(aligned, kQualityFrames / 441 * 480 - 2);
}

void QualityPeer(benchmark::State& state, int type) {
  const std::vector<float> in = Sine(kQualityFrames);
  std::vector<float> out(2 * OutFrames(kQualityFrames) + 64);
  long n = 0;
  for (auto _ : state) {
    SRC_DATA d{};
    d.data_in = in.data();
    d.input_frames = kQualityFrames;
    d.data_out = out.data();
    d.output_frames = static_cast<long>(out.size() / 2);
    d.src_ratio = static_cast<double>(kDstRate) / kSrcRate;
    src_simple(&d, type, 2);
    n = d.output_frames_gen;
  }
  state.counters["error_dB"] = ErrorDb(out, n);
}

BENCHMARK_CAPTURE(QualityConverter, Linear, 0u)->Iterations(1);
BENCHMARK_CAPTURE(QualityConverter, LinearFilter4, 0x22u)->Iterations(1);
BENCHMARK_CAPTURE(QualityConverter, Sinc, 3u)->Iterations(1);
BENCHMARK_CAPTURE(QualityConverter, SincFilter4, 0x23u)->Iterations(1);
BENCHMARK(QualityStupid)->Iterations(1);
BENCHMARK_CAPTURE(QualityPeer, SamplerateLinear, SRC_LINEAR)->Iterations(1);
BENCHMARK_CAPTURE(QualityPeer, SamplerateSincFastest, SRC_SINC_FASTEST)->Iterations(1);

// --- second generation ---

std::vector<double> Tone(int frames, int rate, double hz) {
  std::vector<double> v(2 * static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = 0.5 * std::sin(2 * M_PI * hz * i / rate);
  return v;
}

void Ours2(benchmark::State& state, uint32_t mode) {
  const int n = static_cast<int>(state.range(0));
  tQKRESAMPLE2INSTANCE* r = nullptr;
  QkAudio_Resample2Open(&r, QKSAMPLETYPE_F64, 2, kSrcRate, kDstRate, mode);
  const std::vector<double> src = Tone(n, kSrcRate, 1000);
  std::vector<double> dst(2 * OutFrames(n) + 64);
  for (auto _ : state) {
    uint32_t p = 0, c = 0;
    QkAudio_Resample2Process(r, dst.data(), static_cast<uint32_t>(dst.size() / 2), &p, src.data(), n, &c);
    benchmark::DoNotOptimize(p);
  }
  Rate(state, n);
  QkAudio_Resample2Close(r);
}

void SoxrDouble(benchmark::State& state, unsigned long quality) {
  const int n = static_cast<int>(state.range(0));
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
  soxr_error_t err;
  soxr_t s = soxr_create(kSrcRate, kDstRate, 2, &err, &io, &q, nullptr);
  const std::vector<double> src = Tone(n, kSrcRate, 1000);
  std::vector<double> dst(2 * OutFrames(n) + 64);
  for (auto _ : state) {
    size_t idone = 0, odone = 0;
    soxr_process(s, src.data(), n, &idone, dst.data(), dst.size() / 2, &odone);
    benchmark::DoNotOptimize(odone);
  }
  Rate(state, n);
  soxr_delete(s);
}

BENCHMARK_CAPTURE(Ours2, SincSse2, 4u)->Arg(256)->Arg(4096);
BENCHMARK_CAPTURE(Ours2, SincPlain, 0x104u)->Arg(256)->Arg(4096);
BENCHMARK_CAPTURE(SoxrDouble, High, SOXR_HQ)->Arg(256)->Arg(4096);
BENCHMARK_CAPTURE(Soxr, High, SOXR_HQ)->Arg(256)->Arg(4096);
BENCHMARK_CAPTURE(Samplerate, SincMedium, SRC_SINC_MEDIUM_QUALITY)->Arg(256)->Arg(4096);

// The sinc modes beside libsoxr high quality at the rate pairs of their goals, stereo, blocks of
// 4096 source frames (args: source and destination rate): Sinc2 the second generation on float
// (its float working copy) and Sinc2Double on double, Sinc1 and Sinc1Double the first generation's
// windowed sinc on float and double; Sinc1Filter6 and Sinc2Filter11 the same on float with each
// generation's steepest anti-alias filter; each _Peer is libsoxr HQ on the same sample type.
template <class S>
std::vector<S> RateTone(int frames, int rate) {
  std::vector<S> v(2 * static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = static_cast<S>(0.5 * std::sin(2 * M_PI * 1000.0 * i / rate));
  return v;
}

template <class S>
void Sinc2Run(benchmark::State& state, uint32_t mode = 4u) {
  const int n = 4096, sr = static_cast<int>(state.range(0)), dr = static_cast<int>(state.range(1));
  tQKRESAMPLE2INSTANCE* r = nullptr;
  QkAudio_Resample2Open(&r, sizeof(S) == 4 ? QKSAMPLETYPE_F32 : QKSAMPLETYPE_F64, 2, sr, dr, mode);
  const std::vector<S> src = RateTone<S>(n, sr);
  std::vector<S> dst(2 * (static_cast<size_t>(n) * dr / sr + 64));
  for (auto _ : state) {
    uint32_t p = 0, c = 0;
    QkAudio_Resample2Process(r, dst.data(), static_cast<uint32_t>(dst.size() / 2), &p, src.data(), n, &c);
    benchmark::DoNotOptimize(p);
  }
  Rate(state, n);
  QkAudio_Resample2Close(r);
}

template <class S>
void SoxrHighRun(benchmark::State& state) {
  const int n = 4096, sr = static_cast<int>(state.range(0)), dr = static_cast<int>(state.range(1));
  const soxr_datatype_t type = sizeof(S) == 4 ? SOXR_FLOAT32_I : SOXR_FLOAT64_I;
  const soxr_io_spec_t io = soxr_io_spec(type, type);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err;
  soxr_t s = soxr_create(sr, dr, 2, &err, &io, &q, nullptr);
  const std::vector<S> src = RateTone<S>(n, sr);
  std::vector<S> dst(2 * (static_cast<size_t>(n) * dr / sr + 64));
  for (auto _ : state) {
    size_t idone = 0, odone = 0;
    soxr_process(s, src.data(), n, &idone, dst.data(), dst.size() / 2, &odone);
    benchmark::DoNotOptimize(odone);
  }
  Rate(state, n);
  soxr_delete(s);
}

template <class S>
void Sinc1Run(benchmark::State& state, uint32_t mode) {
  const int n = 4096, sr = static_cast<int>(state.range(0)), dr = static_cast<int>(state.range(1));
  tQKRESAMPLEINSTANCE* r = nullptr;
  QkAudio_ResampleOpen(&r, sizeof(S) == 4 ? QKSAMPLETYPE_F32 : QKSAMPLETYPE_F64, sr, dr, 2, mode);
  const std::vector<S> src = RateTone<S>(n, sr);
  std::vector<S> dst(2 * (static_cast<size_t>(n) * dr / sr + 64));
  for (auto _ : state) benchmark::DoNotOptimize(QkAudio_ResampleEx(r, dst.data(), src.data(), n));
  Rate(state, n);
  QkAudio_ResampleClose(r);
}

void SincRates(benchmark::internal::Benchmark* b) {
  b->ArgNames({"src", "dst"});
  for (auto pair : {std::pair{44100, 48000}, {48000, 44100}, {96000, 44100}, {8000, 48000}}) b->Args({pair.first, pair.second});
}

void Sinc2_Ours(benchmark::State& state) { Sinc2Run<float>(state); }
void Sinc2_Peer(benchmark::State& state) { SoxrHighRun<float>(state); }
void Sinc2Double_Ours(benchmark::State& state) { Sinc2Run<double>(state); }
void Sinc2Double_Peer(benchmark::State& state) { SoxrHighRun<double>(state); }
void Sinc1_Ours(benchmark::State& state) { Sinc1Run<float>(state, 3u); }
void Sinc1_Peer(benchmark::State& state) { SoxrHighRun<float>(state); }
void Sinc1Double_Ours(benchmark::State& state) { Sinc1Run<double>(state, 3u); }
void Sinc1Double_Peer(benchmark::State& state) { SoxrHighRun<double>(state); }
void Sinc1Filter6_Ours(benchmark::State& state) { Sinc1Run<float>(state, 0x33u); }
void Sinc2Filter11_Ours(benchmark::State& state) { Sinc2Run<float>(state, 0x44u); }
BENCHMARK(Sinc2_Ours)->Apply(SincRates);
BENCHMARK(Sinc2_Peer)->Apply(SincRates);
BENCHMARK(Sinc2Double_Ours)->Apply(SincRates);
BENCHMARK(Sinc2Double_Peer)->Apply(SincRates);
BENCHMARK(Sinc1_Ours)->Apply(SincRates);
BENCHMARK(Sinc1_Peer)->Apply(SincRates);
BENCHMARK(Sinc1Double_Ours)->Apply(SincRates);
BENCHMARK(Sinc1Double_Peer)->Apply(SincRates);
BENCHMARK(Sinc1Filter6_Ours)->Apply(SincRates);
BENCHMARK(Sinc2Filter11_Ours)->Apply(SincRates);

// Our second-generation output of in (stereo double) in one call and a drain.
std::vector<double> Convert2(const std::vector<double>& in, int sr, int dr, uint32_t mode) {
  tQKRESAMPLE2INSTANCE* r = nullptr;
  QkAudio_Resample2Open(&r, QKSAMPLETYPE_F64, 2, sr, dr, mode);
  const uint32_t frames = static_cast<uint32_t>(in.size() / 2);
  std::vector<double> out(2 * (static_cast<size_t>(frames) * dr / sr + 64));
  uint32_t p = 0, c = 0, q = 0;
  QkAudio_Resample2Process(r, out.data(), static_cast<uint32_t>(out.size() / 2), &p, in.data(), frames, &c);
  QkAudio_Resample2Process(r, out.data() + 2 * p, static_cast<uint32_t>(out.size() / 2) - p, &q, nullptr, 0, &c);
  QkAudio_Resample2Close(r);
  out.resize(2 * (p + q));
  return out;
}

std::vector<double> Soxr2(const std::vector<double>& in, int sr, int dr, unsigned long quality) {
  std::vector<double> out(2 * (in.size() / 2 * dr / sr + 64));
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
  size_t idone = 0, odone = 0;
  soxr_oneshot(sr, dr, 2, in.data(), in.size() / 2, &idone, out.data(), out.size() / 2, &odone, &io, &q, nullptr);
  out.resize(2 * odone);
  return out;
}

double ErrorDb2(const std::vector<double>& ours, const std::vector<double>& ref) {
  const size_t n = std::min(ours.size(), ref.size());
  double e = 0, s = 0;
  for (size_t i = 2 * 200; i + 2 * 200 < n; ++i) {
    e += (ours[i] - ref[i]) * (ours[i] - ref[i]);
    s += ref[i] * ref[i];
  }
  return 10 * std::log10(e / s);
}

double AliasDb(const std::vector<double>& out, const std::vector<double>& in) {
  double e = 0, s = 0;
  for (size_t i = 2 * 200; i + 2 * 200 < out.size(); ++i) e += out[i] * out[i];
  for (double v : in) s += v * v;
  return 10 * std::log10((e / (out.size() - 800)) / (s / in.size()));
}

// mode 0: libsoxr high quality.
void Quality2(benchmark::State& state, uint32_t mode) {
  const int up = 44100, down = 48000;
  const std::vector<double> a = Tone(up, up, 1000), b = Tone(down, down, 1000), hi = Tone(down, down, 20000);
  auto conv = [&](const std::vector<double>& in, int sr, int dr) {
    return mode ? Convert2(in, sr, dr, mode) : Soxr2(in, sr, dr, SOXR_HQ);
  };
  for (auto _ : state) {
    state.counters["up_error_dB"] = ErrorDb2(conv(a, up, down), Soxr2(a, up, down, SOXR_VHQ));
    state.counters["down_error_dB"] = ErrorDb2(conv(b, down, up), Soxr2(b, down, up, SOXR_VHQ));
    state.counters["alias_dB"] = AliasDb(conv(hi, down, 22050), hi);
  }
}

BENCHMARK_CAPTURE(Quality2, Linear, 1u)->Iterations(1);
BENCHMARK_CAPTURE(Quality2, BSpline, 2u)->Iterations(1);
BENCHMARK_CAPTURE(Quality2, Sinc, 4u)->Iterations(1);
BENCHMARK_CAPTURE(Quality2, SincFilter40, 0x44u)->Iterations(1);
BENCHMARK_CAPTURE(Quality2, BSplineFilter40, 0x42u)->Iterations(1);
BENCHMARK_CAPTURE(Quality2, SoxrHigh, 0u)->Iterations(1);

}  // namespace
