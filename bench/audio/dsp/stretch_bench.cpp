// Time stretch in one run, on the same 10 s of 44.1 kHz stereo audio (a chord with a beat) made
// at start, stretched by 1.25 (tempo -20 %):
//  - the classic overlap-add engine (16-bit PCM, mode 0, and float, mode 12);
//  - the kit adapters, direct and pro, on the built-in kit (float);
//  - beside each adapter, SoundTouch itself through the C interface the built-in kit loads, fed
//    from the same memory in the adapter's pattern: the direct adapter's nominal input sequences
//    until a 4096-frame block is there, the pro adapter's 256-frame blocks each after the input the
//    adapter asks for (the block, the look-ahead and one sequence, less what the stretcher holds);
//    the interleaved output lands in a buffer of the chain's size. The adapters' overhead is their
//    time over this one's;
//  - the soundstretch command on the same samples written as a WAVE file (wall time of the whole
//    command, reading and writing its files included; scripts/bootstrap installs it).
// Counter "rt" is the real-time factor: seconds of input stretched per second of (CPU) time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/dsp/qktimestretch.h"
#include "audio/dsp/qktouchapi.h"

namespace {

constexpr int kStretchRate = 44100;
constexpr int kStretchSeconds = 10;
constexpr int64_t kStretchFrames = int64_t(kStretchRate) * kStretchSeconds;
constexpr double kStretch = 1.25;
constexpr int32_t kStretchBlock = 4096;

// Stereo float frames: three partials and a click every half second.
const std::vector<float>& Signal() {
  static const std::vector<float> s = [] {
    std::vector<float> v(size_t(kStretchFrames) * 2);
    for (int64_t i = 0; i < kStretchFrames; ++i) {
      const double t = double(i) / kStretchRate;
      double x = 0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 277.2 * t) +
                 0.15 * std::sin(2 * M_PI * 329.6 * t);
      if (i % (kStretchRate / 2) < 200) x += 0.3 * std::exp(-double(i % (kStretchRate / 2)) / 40.0);
      v[2 * i] = float(x);
      v[2 * i + 1] = float(0.8 * x);
    }
    return v;
  }();
  return s;
}

// The first stage of the chain: the signal in the worker's sample format (float frames are
// handed out where they are, as the peer reads them).
class MemorySource : public CQkDataConverterWorker {
 public:
  explicit MemorySource(bool pcm16) : m_pcm16(pcm16) {}
  int32_t GetInputSize(CQkDataConverterInstance*, int32_t frames) override { return frames * 8; }
  HRESULT Process(CQkDataConverterInstance* instance, int64_t position, uint32_t, int32_t frames, uint32_t,
                  uint32_t* produced, tQKCONVERTEROUTPUT** record) override {
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(frames, kStretchFrames - position));
    const float* src = Signal().data() + position * 2;
    if (m_pcm16) {
      if (ChooseOutputBuffer(instance, nullptr) < 0) return E_UNEXPECTED;
      auto* d = static_cast<int16_t*>(output.buffer);
      for (int64_t i = 0; i < 2 * n; ++i) d[i] = int16_t(std::lround(src[i] * 32767));
    } else {
      output = {const_cast<float*>(src), -1, 0};
    }
    *produced = uint32_t(n);
    *record = &output;
    return S_OK;
  }

 private:
  bool m_pcm16;
};

struct Chain {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<void*> pointers;
  std::vector<uint32_t> inUse;
  CQkDataConverterInstance rec{};
  Chain() : storage(3, std::vector<uint8_t>(1 << 21)), inUse(3, 0) {
    for (auto& s : storage) pointers.push_back(s.data());
    rec.bufferCount = 3;
    rec.buffers = pointers.data();
    rec.inUse = inUse.data();
    rec.bufferBytes = 1 << 21;
    QkEngAudio_AllocateInstanceData(&rec);
  }
  ~Chain() { QkEngAudio_FreeInstanceData(&rec); }
};

void Stretch(benchmark::State& state, int type, bool pcm16, int mode) {
  Chain chain;
  WAVEFORMATEX f{};
  f.wFormatTag = pcm16 ? WAVE_FORMAT_PCM : WAVE_FORMAT_IEEE_FLOAT;
  f.nChannels = 2;
  f.nSamplesPerSec = kStretchRate;
  f.wBitsPerSample = pcm16 ? 16 : 32;
  const int64_t outFrames = int64_t(double(kStretchFrames) * kStretch) - kStretchRate;  // all but the tail the engines hold
  for (auto _ : state) {
    MemorySource src(pcm16);
    std::unique_ptr<CQkTimeStretchWorker> w(QkTimeStretch_CreateTimeStretchWorker(type));
    w->upstream = &src;
    if (FAILED(w->Init(&f, kStretch, 1.0, 1.0, 0, mode, 1.0f))) {
      state.SkipWithError("Init failed");
      return;
    }
    for (int64_t pos = 0; pos < outFrames;) {
      uint32_t got = 0;
      tQKCONVERTEROUTPUT* rec = nullptr;
      w->Process(&chain.rec, pos, 0, kStretchBlock, 0, &got, &rec);
      if (got == 0) break;
      pos += got;
    }
  }
  state.counters["rt"] = benchmark::Counter(double(kStretchSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ClassicStretchPcm16Mode0(benchmark::State& state) { Stretch(state, 0, true, 0); }
void BM_ClassicStretchFloatMode12(benchmark::State& state) { Stretch(state, 0, false, 12); }
void BM_KitDirectStretchFloat(benchmark::State& state) { Stretch(state, 1, false, 0); }
void BM_KitProStretchFloat(benchmark::State& state) { Stretch(state, 2, false, 0); }
BENCHMARK(BM_ClassicStretchPcm16Mode0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassicStretchFloatMode12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KitDirectStretchFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KitProStretchFloat)->Unit(benchmark::kMillisecond);

// SoundTouch, through its C interface as the built-in kit loads it, in the pattern of the direct adapter (pro false) or of the pro adapter (pro true).
void Peer(benchmark::State& state, bool pro) {
  const qk::TouchApi* t = qk::TouchInterface();
  if (!t) {
    state.SkipWithError("libSoundTouchDll.so.1 is missing (scripts/bootstrap installs libsoundtouch1)");
    return;
  }
  constexpr int kQuickSeek = qk::kTouchSettingUseQuickSeek, kSequence = qk::kTouchSettingNominalInputSequence,
                kLatency = qk::kTouchSettingInitialLatency, kProBlock = 256;
  const float* signal = Signal().data();
  std::vector<float> out(size_t(kStretchBlock) * 2);
  const int64_t outFrames = int64_t(double(kStretchFrames) * kStretch) - kStretchRate;
  for (auto _ : state) {
    void* st = t->create();
    t->setChannels(st, 2);
    t->setSampleRate(st, kStretchRate);
    t->setSetting(st, kQuickSeek, pro ? 1 : 0);
    t->setTempo(st, float(1.0 / kStretch));
    int64_t in = 0;
    auto put = [&](int64_t want) {
      const int64_t n = std::min(want, kStretchFrames - in);
      if (n > 0) t->putSamples(st, signal + 2 * in, unsigned(n));
      in += std::max<int64_t>(n, 0);
      return n > 0;
    };
    for (int64_t pos = 0; pos < outFrames;) {
      int64_t got = 0;
      if (pro) {
        for (int b = 0; b < kStretchBlock / kProBlock; ++b) {
          const int have = int(t->numSamples(st));
          if (have < kProBlock) {
            const double need = std::ceil(double(kProBlock - have) * (1.0 / kStretch)) + t->getSetting(st, kLatency) +
                                t->getSetting(st, kSequence) - int(t->numUnprocessedSamples(st));
            put(int64_t(std::max(need, 1.0)));
          }
          got += t->receiveSamples(st, out.data() + 2 * b * kProBlock, kProBlock);
        }
      } else {
        while (int(t->numSamples(st)) < kStretchBlock && put(std::max(1, t->getSetting(st, kSequence)))) {
        }
        got = t->receiveSamples(st, out.data(), kStretchBlock);
      }
      benchmark::DoNotOptimize(out.data());
      if (got == 0) break;
      pos += got;
    }
    t->destroy(st);
  }
  state.counters["rt"] = benchmark::Counter(double(kStretchSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_SoundTouchDirectPattern(benchmark::State& state) { Peer(state, false); }
void BM_SoundTouchProPattern(benchmark::State& state) { Peer(state, true); }
BENCHMARK(BM_SoundTouchDirectPattern)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoundTouchProPattern)->Unit(benchmark::kMillisecond);

// A 16-bit stereo WAVE file of the signal.
std::string WriteWave() {
  const std::string path = "/tmp/qk_stretch_bench_" + std::to_string(getpid()) + ".wav";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "";
  const uint32_t data = uint32_t(kStretchFrames * 4);
  auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
  std::fwrite("RIFF", 1, 4, f);
  u32(36 + data);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16), u16(1), u16(2), u32(kStretchRate), u32(kStretchRate * 4), u16(4), u16(16);
  std::fwrite("data", 1, 4, f);
  u32(data);
  std::vector<int16_t> pcm(size_t(kStretchFrames) * 2);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(std::lround(Signal()[i] * 32767));
  std::fwrite(pcm.data(), 2, pcm.size(), f);
  std::fclose(f);
  return path;
}

void BM_SoundStretchCommand(benchmark::State& state) {
  if (std::system("command -v soundstretch >/dev/null 2>&1") != 0) {
    state.SkipWithError("soundstretch is missing (scripts/bootstrap installs it)");
    return;
  }
  const std::string in = WriteWave(), out = in + ".out.wav";
  const std::string cmd = "soundstretch '" + in + "' '" + out + "' -tempo=-20 >/dev/null 2>&1";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("soundstretch failed");
      break;
    }
  std::remove(in.c_str());
  std::remove(out.c_str());
  state.counters["rt"] = benchmark::Counter(double(kStretchSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SoundStretchCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
