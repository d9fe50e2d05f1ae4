// Mixing and stereo pan, in samples per second, at a real-time block (4096 stereo frames) and at
// a million samples: our kernels (as the selector picks them, and the plain ones) beside VOLK's
// add and scalar multiply over the same samples and beside a memcpy of the destination's bytes.
//  - f32<-f32 stereo mix at gain 1.0 and at gains {0.5, 0.7}: VOLK's add (destination as first
//    input and output, so both touch the same memory).
//  - f32<-s16 stereo mix: VOLK's 16-bit to float conversion into a scratch buffer, then its add.
//  - stereo pan with cross gains, and the stereo gain: VOLK's multiply by one scalar.
#include <benchmark/benchmark.h>
#include <volk/volk.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "audio/formats/qkaudiomix.h"
#include "base/qkcpu.h"

namespace {

// Owns one zero-filled heap block on a 64-byte boundary. The size is rounded up to a multiple of
// 64, which aligned_alloc asks for: 100 bytes become (100 + 63) / 64 * 64 = 128. The memset also
// touches the pages before any timed loop starts. Copying is deleted because two owners would free
// the same block twice.
struct Aligned {
  void* p;
  explicit Aligned(size_t bytes) : p(std::aligned_alloc(64, (bytes + 63) / 64 * 64)) { std::memset(p, 0, bytes); }
  ~Aligned() { std::free(p); }
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
  float* f() const { return static_cast<float*>(p); }
  int16_t* s() const { return static_cast<int16_t*>(p); }
};

// The fixed seed gives the same samples on each run, so the kernels compared here work on equal
// data.
void FillFloats(float* p, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (size_t i = 0; i < n; ++i) p[i] = u(rng);
}
void FillShorts(int16_t* p, size_t n) {
  std::mt19937 rng(3);
  // The remainder 0..65535 shifted down by 32768 covers the whole 16-bit range, -32768 to 32767.
  for (size_t i = 0; i < n; ++i) p[i] = int16_t(int(rng() % 65536) - 32768);
}

// The CPU limit is in force only during the lookup. The pointer it returns is kept, so the support
// mask can be opened again before the caller times anything; without that, later lookups in this
// process would still run under the limit.
QkAudioMixFn Kernel(QKSAMPLETYPE dt, QKSAMPLETYPE st, bool plain) {
  if (plain) QkOnlyAllowCPUSupport(0);
  const QkAudioMixFn fn = QkAudio_GetMixFunction2(dt, st);
  QkAllowCPUSupport(0xFFFFFFFFu);
  return fn;
}

// Here n counts samples, not frames: 8192 means 4096 stereo frames.
void MixF32(benchmark::State& state, bool plain, double g0, double g1) {
  const size_t n = size_t(state.range(0));
  Aligned dst(n * 4), src(n * 4);
  FillFloats(dst.f(), n, 1);
  FillFloats(src.f(), n, 2);
  const QkAudioMixFn fn = Kernel(QKSAMPLETYPE_F32, QKSAMPLETYPE_F32, plain);
  const double gains[2] = {g0, g1};
  for (auto _ : state) {
    fn(dst.p, src.p, LONG(n), 2, gains);
    // Makes the compiler assume memory is read here, so the stores of each iteration can't be
    // dropped.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void MixS16(benchmark::State& state, bool plain) {
  const size_t n = size_t(state.range(0));
  Aligned dst(n * 4), src(n * 2);
  FillFloats(dst.f(), n, 1);
  FillShorts(src.s(), n);
  const QkAudioMixFn fn = Kernel(QKSAMPLETYPE_F32, QKSAMPLETYPE_S16, plain);
  const double gains[2] = {1.0, 1.0};
  for (auto _ : state) {
    fn(dst.p, src.p, LONG(n), 2, gains);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void VolkAdd(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  Aligned dst(n * 4), src(n * 4);
  FillFloats(dst.f(), n, 1);
  FillFloats(src.f(), n, 2);
  for (auto _ : state) {
    // The destination is also an input, so the sums carry over from one iteration to the next and
    // are not reset between them.
    volk_32f_x2_add_32f(dst.f(), dst.f(), src.f(), unsigned(n));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void VolkConvertAdd(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  Aligned dst(n * 4), src(n * 2), scratch(n * 4);
  FillFloats(dst.f(), n, 1);
  FillShorts(src.s(), n);
  for (auto _ : state) {
    // VOLK divides by the scale, so 16384 becomes 0.5 and -32768 becomes -1.0.
    volk_16i_s32f_convert_32f(scratch.f(), src.s(), 32768.0f, unsigned(n));
    volk_32f_x2_add_32f(dst.f(), dst.f(), scratch.f(), unsigned(n));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void Pan(benchmark::State& state, bool plain, bool cross) {
  const size_t n = size_t(state.range(0));
  Aligned dst(n * 4), src(n * 4);
  FillFloats(src.f(), n, 2);
  // Without cross the last two gains are zero, which is the plain stereo gain case.
  tQKENGINE_PAN2STEREO m = {0.8f, 0.6f, cross ? 0.2f : 0.0f, cross ? 0.4f : 0.0f};
  // The pan function is called directly rather than through a fetched pointer, so the limit stays
  // on for the whole timed loop and is lifted only afterwards.
  if (plain) QkOnlyAllowCPUSupport(0);
  for (auto _ : state) {
    // This call takes frames, hence n / 2.
    LowLevel_1To1_StaticPan_Float(dst.p, src.p, LONG(n / 2), &m, 0);
    benchmark::ClobberMemory();
  }
  QkAllowCPUSupport(0xFFFFFFFFu);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void VolkMultiply(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  Aligned dst(n * 4), src(n * 4);
  FillFloats(src.f(), n, 2);
  for (auto _ : state) {
    volk_32f_s32f_multiply_32f(dst.f(), src.f(), 0.8f, unsigned(n));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void MixBenchMemcpy(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  Aligned dst(n * 4), src(n * 4);
  FillFloats(src.f(), n, 2);
  for (auto _ : state) {
    std::memcpy(dst.p, src.p, n * 4);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

// Arguments are interleaved samples and must be even for the stereo kernels: 8192 is 4096 frames,
// 1 << 20 is 524288 frames.
void Sizes(benchmark::internal::Benchmark* b) { b->Arg(8192)->Arg(1 << 20)->Unit(benchmark::kMicrosecond); }

BENCHMARK_CAPTURE(MixF32, qk, false, 1.0, 1.0)->Name("mix_f32<-f32/qk unity")->Apply(Sizes);
BENCHMARK_CAPTURE(MixF32, qk_gains, false, 0.5, 0.7)->Name("mix_f32<-f32/qk gains")->Apply(Sizes);
BENCHMARK_CAPTURE(MixF32, plain, true, 1.0, 1.0)->Name("mix_f32<-f32/qk_plain unity")->Apply(Sizes);
BENCHMARK(VolkAdd)->Name("mix_f32<-f32/volk add")->Apply(Sizes);
BENCHMARK_CAPTURE(MixS16, qk, false)->Name("mix_f32<-s16/qk")->Apply(Sizes);
BENCHMARK_CAPTURE(MixS16, plain, true)->Name("mix_f32<-s16/qk_plain")->Apply(Sizes);
BENCHMARK(VolkConvertAdd)->Name("mix_f32<-s16/volk convert+add")->Apply(Sizes);
BENCHMARK_CAPTURE(Pan, qk, false, true)->Name("pan/qk matrix")->Apply(Sizes);
BENCHMARK_CAPTURE(Pan, plain, true, true)->Name("pan/qk_plain matrix")->Apply(Sizes);
// The two flags are plain and cross, so this run uses the selected kernel with zero cross gains,
// to set beside the one-scalar multiply.
BENCHMARK_CAPTURE(Pan, gain, false, false)->Name("pan/qk gain")->Apply(Sizes);
BENCHMARK(VolkMultiply)->Name("pan/volk multiply")->Apply(Sizes);
BENCHMARK(MixBenchMemcpy)->Name("memcpy/dst bytes")->Apply(Sizes);

}  // namespace
