// Channel routing and peak scans at a real-time block (4096 frames) and at one million frames.
//
// Routing copies 16-bit stereo into channels 4 and 5 of a six-channel float buffer: ours through a
// channel map, libswresample through a rematrix matrix that routes left and right the same way (it
// also writes the four other channels, with zeros).
//
// Peak scans of 16-bit and single-float stereo, on noise and on a rising signal (where every
// block holds a new maximum): ours beside two loops written here for the same answer on such
// signals (peak and last position per channel, no full-scale samples): a two-pass AVX2 loop (the
// maxima, then the last position of each) and a plain scalar loop in one pass.
#include <benchmark/benchmark.h>
#include <immintrin.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <type_traits>

#include "bench_buffer.h"
#include "audio/formats/qkchannelcopy.h"
#include "audio/formats/qkpeaks.h"

namespace {

using Buffer = BenchBuffer;

WAVEFORMATEX Wfx(QKSAMPLETYPE type, WORD channels) {
  WAVEFORMATEX w;
  QkAudio_InitWfx(&w, 48000, type, channels);
  return w;
}

// A sine at half scale with a little noise, interleaved stereo.
void Music(int16_t* p, size_t frames) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> noise(-0.01, 0.01);
  for (size_t i = 0; i < frames; ++i) {
    const double x = 0.5 * std::sin(double(i) * 0.0627) + noise(rng);
    p[2 * i] = int16_t(x * 32767);
    p[2 * i + 1] = int16_t(-x * 32767);
  }
}

void RouteOurs(benchmark::State& state) {
  const int frames = int(state.range(0));
  const WAVEFORMATEX src = Wfx(QKSAMPLETYPE_S16, 2), dst = Wfx(QKSAMPLETYPE_F32, 6);
  Buffer in(size_t(frames) * 4), out(size_t(frames) * 24);
  Music(static_cast<int16_t*>(in.p), frames);
  const int map[] = {4, 5};
  for (auto _ : state) {
    if (QkAudio_CopyChannels(&dst, out.p, &src, in.p, DWORD(frames), map) != S_OK) state.SkipWithError("copy failed");
    benchmark::DoNotOptimize(out.p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * frames);
}

void RouteSwr(benchmark::State& state) {
  const int frames = int(state.range(0));
  AVChannelLayout stereo, six;
  av_channel_layout_default(&stereo, 2);
  av_channel_layout_default(&six, 6);
  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &six, AV_SAMPLE_FMT_FLT, 48000, &stereo, AV_SAMPLE_FMT_S16, 48000, 0, nullptr) < 0) {
    state.SkipWithError("swr_alloc_set_opts2 failed");
    return;
  }
  // Row per output channel, column per input channel: left to channel 4, right to channel 5.
  double matrix[6 * 2] = {};
  matrix[4 * 2 + 0] = 1.0;
  matrix[5 * 2 + 1] = 1.0;
  if (swr_set_matrix(swr, matrix, 2) < 0 || swr_init(swr) < 0) {
    state.SkipWithError("swr_init failed");
    swr_free(&swr);
    return;
  }
  Buffer in(size_t(frames) * 4), out(size_t(frames) * 24);
  Music(static_cast<int16_t*>(in.p), frames);
  auto* s = static_cast<const uint8_t*>(in.p);
  auto* d = static_cast<uint8_t*>(out.p);
  for (auto _ : state) {
    if (swr_convert(swr, &d, frames, &s, frames) != frames) state.SkipWithError("swr_convert converted a different count");
    benchmark::DoNotOptimize(d);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * frames);
  swr_free(&swr);
}

// ---- peak scans ---------------------------------------------------------------------------------

// Noise in -30000..30000, or a signal rising over the whole buffer (left up, right down).
void PeakInput(int16_t* p, size_t frames, bool rising) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> u(-30000, 30000);
  for (size_t i = 0; i < frames; ++i) {
    if (rising) {
      const int v = int(double(i) * 30000.0 / double(frames));
      p[2 * i] = int16_t(v);
      p[2 * i + 1] = int16_t(-v);
    } else {
      p[2 * i] = int16_t(u(rng));
      p[2 * i + 1] = int16_t(u(rng));
    }
  }
}

// The same as single floats: noise in -0.9..0.9, or rising to 0.9.
void PeakInput(float* p, size_t frames, bool rising) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-0.9f, 0.9f);
  for (size_t i = 0; i < frames; ++i) {
    if (rising) {
      const float v = float(double(i) * 0.9 / double(frames));
      p[2 * i] = v;
      p[2 * i + 1] = -v;
    } else {
      p[2 * i] = u(rng);
      p[2 * i + 1] = u(rng);
    }
  }
}

struct StereoPeak {
  int max[2];
  long position[2];
};

// Two passes with AVX2 over single floats: the largest magnitude of each channel (as the bit
// pattern without its sign, an integer comparison), then the last frame holding it.
__attribute__((target("avx2"))) StereoPeak TwoPassAvx2F32(const float* p, size_t frames) {
  const __m256i noSign = _mm256_set1_epi32(0x7FFFFFFF);
  const size_t n = frames * 2;
  __m256i m = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    m = _mm256_max_epi32(m, _mm256_and_si256(_mm256_loadu_si256((const __m256i*)(p + i)), noSign));
  int lanes[8];
  _mm256_storeu_si256((__m256i*)lanes, m);
  StereoPeak r{{0, 0}, {0, 0}};
  auto bits = [&](size_t k) {
    int b;
    std::memcpy(&b, p + k, 4);
    return b & 0x7FFFFFFF;
  };
  for (int k = 0; k < 8; ++k) r.max[k & 1] = std::max(r.max[k & 1], lanes[k]);
  for (; i < n; ++i) r.max[i & 1] = std::max(r.max[i & 1], bits(i));
  const __m256i target = _mm256_setr_epi32(r.max[0], r.max[1], r.max[0], r.max[1], r.max[0], r.max[1], r.max[0], r.max[1]);
  bool found[2] = {false, false};
  for (size_t k = n; k-- > (n / 8) * 8;)
    if (!found[k & 1] && bits(k) == r.max[k & 1]) found[k & 1] = true, r.position[k & 1] = long(k / 2);
  for (size_t v = n / 8; v-- > 0 && !(found[0] && found[1]);) {
    const __m256i a = _mm256_and_si256(_mm256_loadu_si256((const __m256i*)(p + v * 8)), noSign);
    unsigned mask = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(a, target))));
    while (mask) {
      const int lane = 31 - __builtin_clz(mask);
      const size_t k = v * 8 + size_t(lane);
      if (!found[k & 1]) found[k & 1] = true, r.position[k & 1] = long(k / 2);
      mask &= ~(1u << lane);
    }
  }
  return r;
}

// Two passes with AVX2: the largest magnitude of each channel, then the last frame holding it.
__attribute__((target("avx2"))) StereoPeak TwoPassAvx2(const int16_t* p, size_t frames) {
  __m256i m = _mm256_setzero_si256();
  const size_t n = frames * 2;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) m = _mm256_max_epu16(m, _mm256_abs_epi16(_mm256_loadu_si256((const __m256i*)(p + i))));
  uint16_t lanes[16];
  _mm256_storeu_si256((__m256i*)lanes, m);
  StereoPeak r{{0, 0}, {0, 0}};
  for (int k = 0; k < 16; ++k) r.max[k & 1] = std::max<int>(r.max[k & 1], lanes[k]);
  for (; i < n; ++i) r.max[i & 1] = std::max(r.max[i & 1], std::abs(int(p[i])));
  // The last position of each maximum, walking back one vector at a time.
  const __m256i target = _mm256_setr_epi16(short(r.max[0]), short(r.max[1]), short(r.max[0]), short(r.max[1]),
                                           short(r.max[0]), short(r.max[1]), short(r.max[0]), short(r.max[1]),
                                           short(r.max[0]), short(r.max[1]), short(r.max[0]), short(r.max[1]),
                                           short(r.max[0]), short(r.max[1]), short(r.max[0]), short(r.max[1]));
  bool found[2] = {false, false};
  for (size_t k = n; k-- > (n / 16) * 16;)
    if (!found[k & 1] && std::abs(int(p[k])) == r.max[k & 1]) found[k & 1] = true, r.position[k & 1] = long(k / 2);
  for (size_t v = n / 16; v-- > 0 && !(found[0] && found[1]);) {
    const __m256i a = _mm256_abs_epi16(_mm256_loadu_si256((const __m256i*)(p + v * 16)));
    unsigned mask = unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi16(a, target)));
    while (mask) {
      const int byte = 31 - __builtin_clz(mask);
      const size_t k = v * 16 + size_t(byte / 2);
      if (!found[k & 1]) found[k & 1] = true, r.position[k & 1] = long(k / 2);
      mask &= ~(3u << (byte & ~1));
    }
  }
  return r;
}

// One plain pass: the running maximum of each channel and its last position.
StereoPeak PlainLoop(const int16_t* p, size_t frames) {
  StereoPeak r{{0, 0}, {0, 0}};
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < 2; ++c) {
      const int a = std::min(std::abs(int(p[2 * i + c])), 32767);
      if (a >= r.max[c]) r.max[c] = a, r.position[c] = long(i);
    }
  return r;
}
StereoPeak PlainLoop(const float* p, size_t frames) {
  StereoPeak r{{0, 0}, {0, 0}};
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < 2; ++c) {
      int a;
      std::memcpy(&a, p + 2 * i + c, 4);
      a &= 0x7FFFFFFF;
      if (a >= r.max[c]) r.max[c] = a, r.position[c] = long(i);
    }
  return r;
}

template <class T>
void PeaksOurs(benchmark::State& state, bool rising) {
  const size_t frames = size_t(state.range(0));
  const WAVEFORMATEX f = Wfx(std::is_same_v<T, float> ? QKSAMPLETYPE_F32 : QKSAMPLETYPE_S16, 2);
  Buffer in(frames * 2 * sizeof(T));
  PeakInput(static_cast<T*>(in.p), frames, rising);
  const StereoPeak check = PlainLoop(static_cast<const T*>(in.p), frames);
  tQKAUDIO_FINDPEAK peaks[2];
  for (auto _ : state) {
    if (QkAudio_FindPeaks(&f, 3, in.p, DWORD(frames), peaks) != S_OK) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(peaks);
    benchmark::ClobberMemory();
  }
  if (peaks[0].position != check.position[0] || peaks[1].position != check.position[1])
    state.SkipWithError("positions differ from the plain loop");
  state.SetItemsProcessed(int64_t(state.iterations() * frames));
}

template <class T, StereoPeak (*Scan)(const T*, size_t)>
void PeaksPeer(benchmark::State& state, bool rising) {
  const size_t frames = size_t(state.range(0));
  Buffer in(frames * 2 * sizeof(T));
  PeakInput(static_cast<T*>(in.p), frames, rising);
  const StereoPeak check = PlainLoop(static_cast<const T*>(in.p), frames);
  StereoPeak r{};
  for (auto _ : state) {
    r = Scan(static_cast<const T*>(in.p), frames);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  if (r.position[0] != check.position[0] || r.position[1] != check.position[1] || r.max[0] != check.max[0])
    state.SkipWithError("the peer's answer differs");
  state.SetItemsProcessed(int64_t(state.iterations() * frames));
}

void PeaksTwoPass(benchmark::State& state, bool rising) { PeaksPeer<int16_t, TwoPassAvx2>(state, rising); }
void PeaksPlain(benchmark::State& state, bool rising) { PeaksPeer<int16_t, PlainLoop>(state, rising); }
void PeaksTwoPassF32(benchmark::State& state, bool rising) { PeaksPeer<float, TwoPassAvx2F32>(state, rising); }
void PeaksS16(benchmark::State& state, bool rising) { PeaksOurs<int16_t>(state, rising); }
void PeaksF32(benchmark::State& state, bool rising) { PeaksOurs<float>(state, rising); }

}  // namespace

BENCHMARK(RouteOurs)->Name("route/s16x2->f32x6 map{4,5}/qk")->Arg(4096)->Arg(1 << 20);
BENCHMARK(RouteSwr)->Name("route/s16x2->f32x6 map{4,5}/swr")->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(PeaksS16, noise, false)->Name("peaks/s16x2 noise/qk")->Arg(64)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(PeaksTwoPass, noise, false)->Name("peaks/s16x2 noise/two-pass avx2")->Arg(64)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(PeaksS16, rising, true)->Name("peaks/s16x2 rising/qk")->Arg(64)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(PeaksTwoPass, rising, true)->Name("peaks/s16x2 rising/two-pass avx2")->Arg(64)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(PeaksPlain, rising, true)->Name("peaks/s16x2 rising/plain loop")->Arg(64)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(PeaksF32, noise, false)->Name("peaks/f32x2 noise/qk")->Arg(64)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(PeaksTwoPassF32, noise, false)->Name("peaks/f32x2 noise/two-pass avx2")->Arg(64)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(PeaksF32, rising, true)->Name("peaks/f32x2 rising/qk")->Arg(64)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(PeaksTwoPassF32, rising, true)->Name("peaks/f32x2 rising/two-pass avx2")->Arg(64)->Arg(256)->Arg(4096)->Arg(1 << 20);
