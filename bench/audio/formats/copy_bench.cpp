// Sample conversion at a real-time block (4096 samples) and at one million samples, gain 1.0:
// the kernel the selector picks, beside libswresample converting the same samples (for the pairs
// of formats it has: unsigned 8-bit, 16-bit, 32-bit, single and double) and, for conversions
// between integer types, beside a memcpy of the destination's bytes (and, where the source is
// wider, of the source's bytes). Names sort each pair's runs together:
// copy/<destination><-<source>/<samples>/{qk,swr,memcpy,memcpy_src}. The front end's cost per call
// is measured on a 64-frame stereo block, against calling the kernel directly. The conversions
// 16-bit <-> single and single <-> double also run through VOLK's converters (.../volk).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <volk/volk.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_buffer.h"
#include "audio/formats/qkaudiocopy.h"

namespace {

using Buffer = BenchBuffer;

int BytesOf(int type) { return int(QkAudio_BytesFromSampleType(QKSAMPLETYPE(type))); }

// Full-scale noise of the type (through the plain conversion from doubles in -1..1).
void Fill(int type, void* p, int n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> x(static_cast<size_t>(n));
  for (double& v : x) v = u(rng);
  QkAudio_GetCopyFunction2(QKSAMPLETYPE(type), QKSAMPLETYPE_F64)(p, x.data(), n, 1.0f);
}

void Ours(benchmark::State& state, int dt, int st) {
  const int n = int(state.range(0));
  const QkAudioCopyFn fn = QkAudio_GetCopyFunction2(QKSAMPLETYPE(dt), QKSAMPLETYPE(st));
  Buffer src(size_t(n) * BytesOf(st)), dst(size_t(n) * BytesOf(dt));
  Fill(st, src.p, n);
  for (auto _ : state) {
    fn(dst.p, src.p, n, 1.0f);
    benchmark::DoNotOptimize(dst.p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void Swr(benchmark::State& state, AVSampleFormat out, AVSampleFormat in, int st) {
  const int n = int(state.range(0));
  AVChannelLayout mono;
  av_channel_layout_default(&mono, 1);
  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &mono, out, 48000, &mono, in, 48000, 0, nullptr) < 0 || swr_init(swr) < 0) {
    state.SkipWithError("swr_init failed");
    swr_free(&swr);
    return;
  }
  Buffer src(size_t(n) * av_get_bytes_per_sample(in)), dst(size_t(n) * av_get_bytes_per_sample(out));
  Fill(st, src.p, n);
  auto* s = static_cast<const uint8_t*>(src.p);
  auto* d = static_cast<uint8_t*>(dst.p);
  for (auto _ : state) {
    if (swr_convert(swr, &d, n, &s, n) != n) state.SkipWithError("swr_convert converted a different count");
    benchmark::DoNotOptimize(d);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
  swr_free(&swr);
}

// VOLK's converter of a pair: 16-bit to single and back with the scale 32768, single to double and
// back.
void Volk(benchmark::State& state, int dt, int st) {
  const int n = int(state.range(0));
  Buffer src(size_t(n) * BytesOf(st)), dst(size_t(n) * BytesOf(dt));
  Fill(st, src.p, n);
  const auto un = unsigned(n);
  for (auto _ : state) {
    if (dt == QKSAMPLETYPE_F32 && st == QKSAMPLETYPE_S16)
      volk_16i_s32f_convert_32f(static_cast<float*>(dst.p), static_cast<const int16_t*>(src.p), 32768.0f, un);
    else if (dt == QKSAMPLETYPE_S16 && st == QKSAMPLETYPE_F32)
      volk_32f_s32f_convert_16i(static_cast<int16_t*>(dst.p), static_cast<const float*>(src.p), 32768.0f, un);
    else if (dt == QKSAMPLETYPE_F64 && st == QKSAMPLETYPE_F32)
      volk_32f_convert_64f(static_cast<double*>(dst.p), static_cast<const float*>(src.p), un);
    else
      volk_64f_convert_32f(static_cast<float*>(dst.p), static_cast<const double*>(src.p), un);
    benchmark::DoNotOptimize(dst.p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

bool VolkPair(int dt, int st) {
  return (dt == QKSAMPLETYPE_F32 && (st == QKSAMPLETYPE_S16 || st == QKSAMPLETYPE_F64)) ||
         (st == QKSAMPLETYPE_F32 && (dt == QKSAMPLETYPE_S16 || dt == QKSAMPLETYPE_F64));
}

void Memcpy(benchmark::State& state, int bytes) {
  const int n = int(state.range(0));
  Buffer src(size_t(n) * bytes), dst(size_t(n) * bytes);
  std::memset(src.p, 0x5A, size_t(n) * bytes);
  for (auto _ : state) {
    std::memcpy(dst.p, src.p, size_t(n) * bytes);
    benchmark::DoNotOptimize(dst.p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

bool SwrFormat(int type, AVSampleFormat* f) {
  switch (type) {
    case QKSAMPLETYPE_U8: *f = AV_SAMPLE_FMT_U8; return true;
    case QKSAMPLETYPE_S16: *f = AV_SAMPLE_FMT_S16; return true;
    case QKSAMPLETYPE_S32: *f = AV_SAMPLE_FMT_S32; return true;
    case QKSAMPLETYPE_F32: *f = AV_SAMPLE_FMT_FLT; return true;
    case QKSAMPLETYPE_F64: *f = AV_SAMPLE_FMT_DBL; return true;
    default: return false;
  }
}

void RegisterPairs() {
  const int types[] = {16, 49, 17, 64, 18, 65, 48, 19, 66, 32, 33};
  for (int n : {4096, 1 << 20}) {
    for (int dt : types) {
      for (int st : types) {
        if (dt == st || !QkAudio_GetCopyFunction2(QKSAMPLETYPE(dt), QKSAMPLETYPE(st))) continue;
        AVSampleFormat out = AV_SAMPLE_FMT_NONE, in = AV_SAMPLE_FMT_NONE;
        const bool swr = SwrFormat(dt, &out) && SwrFormat(st, &in);
        const bool integers = dt != 32 && dt != 33 && st != 32 && st != 33;
        if (!swr && !integers) continue;
        const std::string name =
            "copy/" + std::to_string(dt) + "<-" + std::to_string(st) + "/" + std::to_string(n) + "/";
        benchmark::RegisterBenchmark((name + "qk").c_str(), Ours, dt, st)->Arg(n);
        if (swr) benchmark::RegisterBenchmark((name + "swr").c_str(), Swr, out, in, st)->Arg(n);
        if (VolkPair(dt, st)) benchmark::RegisterBenchmark((name + "volk").c_str(), Volk, dt, st)->Arg(n);
        if (integers) benchmark::RegisterBenchmark((name + "memcpy").c_str(), Memcpy, BytesOf(dt))->Arg(n);
        // A narrowing conversion reads more than it writes: the copy of the source's bytes beside it.
        if (integers && BytesOf(st) > BytesOf(dt))
          benchmark::RegisterBenchmark((name + "memcpy_src").c_str(), Memcpy, BytesOf(st))->Arg(n);
      }
    }
  }
}

// The front end over a 64-frame stereo block of 16-bit to single, against the kernel itself.
void FrontEnd(benchmark::State& state) {
  WAVEFORMATEX s16, f32;
  QkAudio_InitWfx(&s16, 48000, QKSAMPLETYPE_S16, 2);
  QkAudio_InitWfx(&f32, 48000, QKSAMPLETYPE_F32, 2);
  Buffer src(64 * 4), dst(64 * 8);
  Fill(QKSAMPLETYPE_S16, src.p, 128);
  for (auto _ : state) {
    QkAudio_Copy(&f32, dst.p, &s16, src.p, 64, 1.0f);
    benchmark::DoNotOptimize(dst.p);
    benchmark::ClobberMemory();
  }
}
void KernelOnly(benchmark::State& state) {
  const QkAudioCopyFn fn = QkAudio_GetCopyFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE_S16);
  Buffer src(64 * 4), dst(64 * 8);
  Fill(QKSAMPLETYPE_S16, src.p, 128);
  for (auto _ : state) {
    fn(dst.p, src.p, 128, 1.0f);
    benchmark::DoNotOptimize(dst.p);
    benchmark::ClobberMemory();
  }
}

const int kRegistered = (RegisterPairs(), 0);

}  // namespace

BENCHMARK(FrontEnd)->Name("frontend/QkAudio_Copy 32<-17 stereo 64 frames");
BENCHMARK(KernelOnly)->Name("frontend/kernel 32<-17 128 samples");
