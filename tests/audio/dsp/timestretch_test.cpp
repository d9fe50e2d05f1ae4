// Converter stages and time stretch: the factory and capability tables, the scratch arrays, the
// choice of output buffer, the classic overlap-add engine (its constants, its pulls, the length and
// pitch of a stretched sine measured by numpy), and the kit adapters over a scripted kit and over
// the built-in kit.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/dsp/qkstretchkit.h"
#include "audio/dsp/qktimestretch.h"
#include "audio/formats/qksampletype.h"
#include "dsp_support.h"

namespace {

WAVEFORMATEX Format(WORD tag, WORD channels, DWORD rate, WORD bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  return f;
}

// The host's side of a chain run: n output buffers of `bytes` bytes each, all free.
struct Instance {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<void*> pointers;
  std::vector<uint32_t> inUse;
  CQkDataConverterInstance rec{};
  Instance(int n = 4, uint32_t bytes = 1 << 20) : storage(n, std::vector<uint8_t>(bytes)), inUse(n, 0) {
    for (auto& s : storage) pointers.push_back(s.data());
    rec.bufferCount = n;
    rec.buffers = pointers.data();
    rec.inUse = inUse.data();
    rec.bufferBytes = bytes;
    EXPECT_EQ(QkEngAudio_AllocateInstanceData(&rec), S_OK);
  }
  ~Instance() { QkEngAudio_FreeInstanceData(&rec); }
};

// A first stage: a sine (or a ramp of frame numbers) in any sample format, from position 0 up to
// `length` frames; it records what it was asked for.
class Source : public CQkDataConverterWorker {
 public:
  Source(WAVEFORMATEX f, double hz, int64_t length = INT64_MAX, bool ramp = false)
      : m_f(f), m_hz(hz), m_length(length), m_ramp(ramp) {}
  int32_t GetInputSize(CQkDataConverterInstance*, int32_t frames) override {
    return frames * m_f.nChannels * (m_f.wBitsPerSample / 8);
  }
  HRESULT Process(CQkDataConverterInstance* instance, int64_t position, uint32_t, int32_t frames, uint32_t,
                  uint32_t* produced, tQKCONVERTEROUTPUT** record) override {
    requests.push_back({position, frames});
    if (ChooseOutputBuffer(instance, nullptr) < 0) return E_UNEXPECTED;
    const int32_t n = int32_t(std::max<int64_t>(0, std::min<int64_t>(frames, m_length - position)));
    for (int32_t i = 0; i < n; ++i)
      for (int c = 0; c < m_f.nChannels; ++c) {
        const double t = double(position + i);
        const double v = m_ramp ? t : 0.5 * std::sin(2 * M_PI * m_hz * t / m_f.nSamplesPerSec + c);
        const size_t at = size_t(i) * m_f.nChannels + c;
        switch (m_f.wBitsPerSample) {
          case 8: static_cast<uint8_t*>(output.buffer)[at] = uint8_t(int(std::lround(v * 127)) + 128); break;
          case 16: static_cast<int16_t*>(output.buffer)[at] = int16_t(std::lround(v * 32767)); break;
          case 64: static_cast<double*>(output.buffer)[at] = v; break;
          default:
            if (m_f.wFormatTag == WAVE_FORMAT_PCM) static_cast<int32_t*>(output.buffer)[at] = int32_t(std::lround(v * 2147483647.0));
            else static_cast<float*>(output.buffer)[at] = float(v);
        }
      }
    delivered += n;
    if (produced) *produced = uint32_t(n);
    if (record) *record = &output;
    return S_OK;
  }
  int64_t delivered = 0;
  struct Request {
    int64_t position;
    int32_t frames;
  };
  std::vector<Request> requests;

  using CQkDataConverterWorker::ChooseOutputBuffer;

 private:
  WAVEFORMATEX m_f;
  double m_hz;
  int64_t m_length;
  bool m_ramp;
};

// Channel 0 of the frames as float.
std::vector<float> Channel0(const WAVEFORMATEX& f, const void* data, int32_t frames) {
  std::vector<float> v(frames);
  for (int32_t i = 0; i < frames; ++i) {
    const size_t at = size_t(i) * f.nChannels;
    switch (f.wBitsPerSample) {
      case 8: v[i] = float(int(static_cast<const uint8_t*>(data)[at]) - 128) / 128; break;
      case 16: v[i] = static_cast<const int16_t*>(data)[at] / 32768.0f; break;
      case 64: v[i] = float(static_cast<const double*>(data)[at]); break;
      default:
        v[i] = f.wFormatTag == WAVE_FORMAT_PCM ? float(static_cast<const int32_t*>(data)[at] / 2147483648.0)
                                               : static_cast<const float*>(data)[at];
    }
  }
  return v;
}

// Runs the worker over consecutive requests of `block` frames from `from` until output position
// `total` or a request that produces nothing; answers channel 0 of the output.
std::vector<float> Drive(CQkDataConverterWorker* w, Instance& in, const WAVEFORMATEX& f, int32_t block, int64_t total,
                         int64_t from = 0) {
  std::vector<float> out;
  int64_t pos = from;
  while (pos < total) {
    uint32_t got = 0;
    tQKCONVERTEROUTPUT* rec = nullptr;
    const int32_t want = int32_t(std::min<int64_t>(block, total - pos));
    EXPECT_EQ(w->Process(&in.rec, pos, 7, want, 9, &got, &rec), S_OK);
    if (got == 0) break;
    auto part = Channel0(f, rec->buffer, int32_t(got));
    out.insert(out.end(), part.begin(), part.end());
    pos += got;
  }
  return out;
}

std::string WriteRaw(const std::vector<float>& v, const std::string& name) {
  const auto path = std::filesystem::temp_directory_path() / ("qk_stretch_" + std::to_string(getpid()) + "_" + name);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
  return path.string();
}

}  // namespace

// ---- factory, capabilities, scratch arrays, buffer choice ----------------------------------------

TEST(TimeStretchFactory, TypesCapabilitiesAndTheKitsFormantAnswer) {
  for (int type : {0, 3, -1, 99}) {
    std::unique_ptr<CQkTimeStretchWorker> w(QkTimeStretch_CreateTimeStretchWorker(type));
    EXPECT_NE(dynamic_cast<CQkClassicTimeStretchWorker*>(w.get()), nullptr) << type;
  }
  std::unique_ptr<CQkTimeStretchWorker> direct(QkTimeStretch_CreateTimeStretchWorker(1));
  std::unique_ptr<CQkTimeStretchWorker> pro(QkTimeStretch_CreateTimeStretchWorker(2));
  EXPECT_NE(dynamic_cast<CQkElastiqueDirectTimeStretchWorker*>(direct.get()), nullptr);
  EXPECT_NE(dynamic_cast<CQkElastiqueProTimeStretchWorker*>(pro.get()), nullptr);

  EXPECT_TRUE(QkTimeStretch_SupportsPitch(2, 7));
  EXPECT_TRUE(QkTimeStretch_SupportsPitch(2, 0));
  EXPECT_FALSE(QkTimeStretch_SupportsPitch(1, 0));
  EXPECT_FALSE(QkTimeStretch_SupportsPitch(0, 0));

  // The built-in kit cannot correct formants: no engine offers it.
  for (int mode : {0, 1, 2, 3}) EXPECT_EQ(QkTimeStretch_SupportsFormantCorrection(2, mode), 0) << mode;
  // A kit that can: the table of the pro mode.
  qk::StretchKit formants = *qk::BuiltinStretchKit();
  formants.correctsFormants = true;
  qk::SetStretchKit(&formants);
  const struct {
    int type, mode, answer;
  } table[] = {{2, 0, 2}, {2, 1, 0}, {2, 2, 3}, {2, 3, 0}, {2, -1, 0}, {1, 0, 0}, {0, 2, 0}};
  for (auto& t : table) EXPECT_EQ(QkTimeStretch_SupportsFormantCorrection(t.type, t.mode), t.answer) << t.type << "/" << t.mode;
  qk::SetStretchKit(nullptr);
  EXPECT_EQ(qk::ActiveStretchKit(), qk::BuiltinStretchKit());
  EXPECT_EQ(QkEngAudio_OnCreate(), S_OK);
}

TEST(TimeStretchBufferArray, GrowthRulesAndInstanceData) {
  CQkBufferArray a;
  EXPECT_EQ(a.Resize(70000, 0), E_INVALIDARG);  // one dimension on an empty array
  EXPECT_EQ(a.Resize(0, 3), E_INVALIDARG);
  ASSERT_EQ(a.Resize(65536, 2), S_OK);
  ASSERT_EQ(a.count, 2u);
  ASSERT_EQ(a.length, 65536u);
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t i = 0; i < 65536; i += 4099) EXPECT_EQ(a.buffers[b][i], 0.0f);
  float* first = a.buffers[0];
  EXPECT_EQ(a.Resize(100, 2), S_OK);  // never shrinks
  EXPECT_EQ(a.buffers[0], first);
  EXPECT_EQ(a.length, 65536u);
  a.buffers[1][65535] = 5.0f;
  ASSERT_EQ(a.Resize(70000, 2), S_OK);  // longer: contents kept
  EXPECT_EQ(a.buffers[1][65535], 5.0f);
  ASSERT_EQ(a.Resize(10, 4), S_OK);  // more buffers of the current length
  EXPECT_EQ(a.count, 4u);
  a.buffers[3][69999] = 1.0f;
  ASSERT_EQ(a.Resize(80000, 6), S_OK);  // both
  EXPECT_EQ(a.buffers[3][69999], 1.0f);
  EXPECT_EQ(a.buffers[5][79999], 0.0f);
  a.Free();
  EXPECT_EQ(a.count, 0u);

  EXPECT_EQ(QkEngAudio_AllocateInstanceData(nullptr), E_INVALIDARG);
  CQkDataConverterInstance rec{};
  ASSERT_EQ(QkEngAudio_AllocateInstanceData(&rec), S_OK);
  ASSERT_NE(rec.inputScratch, nullptr);
  EXPECT_EQ(rec.outputScratch->length, 65536u);
  EXPECT_EQ(rec.outputScratch->count, 2u);
  QkEngAudio_FreeInstanceData(&rec);
  EXPECT_EQ(rec.inputScratch, nullptr);
  EXPECT_EQ(rec.outputScratch, nullptr);
  QkEngAudio_FreeInstanceData(nullptr);
}

TEST(TimeStretchStage, OutputBufferChoice) {
  const struct {
    int buffers;
    std::vector<uint32_t> busy;
    int upstreamSlot;  // -2: no upstream record
    int chosen;
  } table[] = {
      {2, {0, 0}, 0, 1}, {2, {0, 0}, 1, 0}, {2, {0, 0}, -2, 0}, {2, {0, 0}, -1, 0},
      {3, {0, 0, 0}, 2, 1},  // starts at 1 - (2 mod 2) = 1
      {3, {0, 1, 0}, 0, 2}, {3, {1, 0, 0}, -2, 1}, {2, {0, 1}, 0, -1}, {2, {1, 1}, -2, -1},
  };
  WAVEFORMATEX f = Format(WAVE_FORMAT_IEEE_FLOAT, 1, 44100, 32);
  for (auto& t : table) {
    Instance in(t.buffers, 64);
    for (int i = 0; i < t.buffers; ++i) in.inUse[i] = t.busy[i];
    Source s(f, 440);
    tQKCONVERTEROUTPUT up{nullptr, t.upstreamSlot, 0};
    EXPECT_EQ(s.ChooseOutputBuffer(&in.rec, t.upstreamSlot == -2 ? nullptr : &up), t.chosen)
        << t.buffers << " buffers, upstream " << t.upstreamSlot;
    if (t.chosen >= 0) {
      EXPECT_EQ(s.output.buffer, in.pointers[t.chosen]);
    }
  }
}

// ---- classic engine ------------------------------------------------------------------------------

TEST(ClassicStretch, ModeConstantsAndRefusals) {
  CQkClassicTimeStretchWorker w;
  WAVEFORMATEX f = Format(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32);
  ASSERT_EQ(w.Init(&f, 1.0, 1, 1, 0, 0, 1.0f), S_OK);
  EXPECT_EQ(w.WindowFrames(), 26460);
  EXPECT_EQ(w.SegmentFrames(), 6615);
  EXPECT_EQ(w.CrossfadeFrames(), 661);
  EXPECT_EQ(w.SearchFrames(), 661);
  EXPECT_EQ(w.SearchStep(), 2);
  EXPECT_EQ(w.Acceptance(), 25.0f);
  EXPECT_EQ(w.Hop(), 6615);
  // below 32 kHz the step scales with the rate; a huge stretch still hops one frame
  f.nSamplesPerSec = 22050;
  ASSERT_EQ(w.Init(&f, 20000.0, 1, 1, 0, 15, 1.0f), S_OK);
  EXPECT_EQ(w.WindowFrames(), 95 * 22050 / 500);
  EXPECT_EQ(w.SearchStep(), 4);
  EXPECT_EQ(w.Hop(), 1);
  f.nSamplesPerSec = 8000;
  ASSERT_EQ(w.Init(&f, 1.0, 1, 1, 0, 16, 1.0f), S_OK);
  EXPECT_EQ(w.SearchStep(), 1);

  const struct {
    WORD tag, bits, channels;
    DWORD rate;
    double stretch;
    int mode;
    HRESULT hr;
  } bad[] = {
      {WAVE_FORMAT_PCM, 24, 1, 44100, 1.0, 0, E_FAIL},  {WAVE_FORMAT_IEEE_FLOAT, 16, 1, 44100, 1.0, 0, E_FAIL},
      {WAVE_FORMAT_PCM, 16, 1, 44100, 1.0, 19, E_INVALIDARG}, {WAVE_FORMAT_PCM, 16, 1, 44100, 1.0, -1, E_INVALIDARG},
      {WAVE_FORMAT_PCM, 16, 1, 44100, 0.0, 0, E_INVALIDARG},  {WAVE_FORMAT_PCM, 16, 1, 44100, NAN, 0, E_INVALIDARG},
      {WAVE_FORMAT_PCM, 16, 0, 44100, 1.0, 0, E_INVALIDARG},  {WAVE_FORMAT_PCM, 16, 1, 0, 1.0, 0, E_INVALIDARG},
      {WAVE_FORMAT_PCM, 16, 1, 4, 1.0, 0, E_INVALIDARG},
  };
  for (auto& b : bad) {
    WAVEFORMATEX g = Format(b.tag, b.channels, b.rate, b.bits);
    EXPECT_EQ(w.Init(&g, b.stretch, 1, 1, 0, b.mode, 1.0f), b.hr) << b.bits << " bits, mode " << b.mode;
  }
  Instance in;
  uint32_t got = 5;
  EXPECT_EQ(w.Process(&in.rec, 0, 0, 100, 0, &got, nullptr), E_UNEXPECTED);  // the last Init failed
  EXPECT_EQ(got, 0u);

  // The engine draws no random numbers and leaves the host's generator alone.
  std::srand(77);
  const int expected = std::rand();
  std::srand(77);
  ASSERT_EQ(w.Init(&f, 1.0, 1, 1, 0, 0, 1.0f), S_OK);
  EXPECT_EQ(std::rand(), expected);
}

TEST(ClassicStretch, PullsExactlyWhatItConsumes) {
  WAVEFORMATEX f = Format(WAVE_FORMAT_IEEE_FLOAT, 1, 44100, 32);
  Instance in;
  Source src(f, 440);
  CQkClassicTimeStretchWorker w;
  w.upstream = &src;
  ASSERT_EQ(w.Init(&f, 1.0, 1, 1, 0, 0, 1.0f), S_OK);
  // buffer sizes: a whole window upstream, and a hop per further segment a request reaches
  EXPECT_EQ(w.GetInputSize(&in.rec, 6615), 26460 * 4);
  EXPECT_EQ(w.GetInputSize(&in.rec, 3 * 6615), (26460 + 3 * 6615) * 4);
  uint32_t got = 0;
  tQKCONVERTEROUTPUT* rec = nullptr;
  // stretch 1: the first segment needs a whole window, each later one a hop of 6615
  ASSERT_EQ(w.Process(&in.rec, 0, 1, 6615, 2, &got, &rec), S_OK);
  EXPECT_EQ(got, 6615u);
  ASSERT_EQ(src.requests.size(), 1u);
  EXPECT_EQ(src.requests[0].position, 0);
  EXPECT_EQ(src.requests[0].frames, 26460);
  ASSERT_EQ(w.Process(&in.rec, 6615, 1, 6615, 2, &got, &rec), S_OK);
  EXPECT_EQ(got, 6615u);
  ASSERT_EQ(src.requests.size(), 2u);
  EXPECT_EQ(src.requests[1].position, 26460);
  EXPECT_EQ(src.requests[1].frames, 6615);
  // the output buffer differs from the source's and is a free one
  EXPECT_NE(rec->slot, src.output.slot);
  // a jump starts over at trunc(position / stretch) with a whole window
  ASSERT_EQ(w.Process(&in.rec, 100000, 1, 10, 2, &got, &rec), S_OK);
  EXPECT_EQ(src.requests.back().position, 100000);
  EXPECT_EQ(src.requests.back().frames, 26460);
  EXPECT_EQ(got, 10u);

  // no free buffer for the stage: refused before anything is pulled
  const size_t asked = src.requests.size();
  in.inUse.assign(in.inUse.size(), 1);
  in.inUse[0] = 0;
  EXPECT_EQ(w.Process(&in.rec, 100010, 1, 6615, 2, &got, &rec), E_UNEXPECTED);
  EXPECT_EQ(src.requests.size(), asked);
  in.inUse.assign(in.inUse.size(), 0);
  // more than an output buffer holds
  EXPECT_EQ(w.Process(&in.rec, 100010, 1, (1 << 20) / 4 + 1, 2, &got, &rec), E_INVALIDARG);

  // The same stream in other request sizes gives the same frames: nothing is lost between calls.
  for (auto [fmt, stretch] : {std::pair{Format(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32), 1.37},
                              std::pair{Format(WAVE_FORMAT_PCM, 1, 48000, 32), 0.61}}) {
    std::vector<float> runs[2];
    for (int r = 0; r < 2; ++r) {
      Source s(fmt, 300);
      CQkClassicTimeStretchWorker x;
      x.upstream = &s;
      ASSERT_EQ(x.Init(&fmt, stretch, 1, 1, 0, 7, 1.0f), S_OK);
      runs[r] = Drive(&x, in, fmt, r ? 1000 : 4096, 60000);
    }
    ASSERT_EQ(runs[0].size(), 60000u);
    EXPECT_EQ(runs[0], runs[1]) << stretch;
  }
}

// An extensible record is read by its sub-format: PCM of 16 and 32 bits and float stretch as the
// plain records of the same samples do (32-bit PCM was read as float, 16-bit refused); the kit
// adapters take float frames only, whatever the tag says.
TEST(ClassicStretch, ExtensibleRecordsByTheirSubFormat) {
  Instance in;
  for (const auto& plain : {Format(WAVE_FORMAT_PCM, 2, 44100, 16), Format(WAVE_FORMAT_PCM, 2, 44100, 32),
                            Format(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32)}) {
    SCOPED_TRACE(testing::Message() << "tag " << plain.wFormatTag << " bits " << plain.wBitsPerSample);
    WAVEFORMATEXTENSIBLE x{};
    x.Format = plain;
    x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    x.Format.cbSize = 22;
    x.Samples.wValidBitsPerSample = plain.wBitsPerSample;
    x.dwChannelMask = 3;
    x.SubFormat = plain.wFormatTag == WAVE_FORMAT_PCM ? KSDATAFORMAT_SUBTYPE_PCM : KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    std::vector<float> runs[2];
    for (int r = 0; r < 2; ++r) {
      Source s(plain, 300);
      CQkClassicTimeStretchWorker w;
      w.upstream = &s;
      ASSERT_EQ(w.Init(r ? &x.Format : &plain, 1.3, 1, 1, 0, 7, 1.0f), S_OK);
      runs[r] = Drive(&w, in, plain, 4096, 20000);
    }
    ASSERT_EQ(runs[0].size(), 20000u);
    EXPECT_EQ(runs[0], runs[1]);
    for (int type : {1, 2}) {
      std::unique_ptr<CQkTimeStretchWorker> kit(QkTimeStretch_CreateTimeStretchWorker(type));
      EXPECT_EQ(kit->Init(&x.Format, 1.3, 1, 1, 0, 0, 0), plain.wFormatTag == WAVE_FORMAT_PCM ? E_INVALIDARG : S_OK);
    }
  }
  // an extensible tag whose record is too short for a sub-format names no samples
  WAVEFORMATEX cut = Format(WAVE_FORMAT_EXTENSIBLE, 2, 44100, 32);
  CQkClassicTimeStretchWorker w;
  EXPECT_EQ(w.Init(&cut, 1.0, 1, 1, 0, 0, 1.0f), E_FAIL);
}

// Stretching a 440 Hz sine: the length follows the stretch (within a segment), the pitch stays
// (numpy's FFT of the output), in both precisions and in integer formats.
TEST(ClassicStretch, StretchedSineKeepsItsPitch) {
  const struct {
    WAVEFORMATEX f;
    double stretch;
    int mode;
  } cases[] = {
      {Format(WAVE_FORMAT_IEEE_FLOAT, 1, 44100, 32), 2.0, 0},
      {Format(WAVE_FORMAT_PCM, 2, 44100, 16), 0.5, 4},
      {Format(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 64), 1.5, 12},
      {Format(WAVE_FORMAT_PCM, 1, 22050, 8), 1.25, 17},
  };
  const int64_t input = 3 * 44100;
  std::vector<std::string> lines, paths;
  for (auto& c : cases) {
    Instance in;
    Source src(c.f, 440, input);
    CQkClassicTimeStretchWorker w;
    w.upstream = &src;
    ASSERT_EQ(w.Init(&c.f, c.stretch, 1, 1, 0, c.mode, 1.0f), S_OK);
    auto out = Drive(&w, in, c.f, 2048, INT64_MAX);
    // when the source runs dry the engine drains its window: the whole input is heard
    EXPECT_EQ(int64_t(out.size()), std::llround(double(input) * c.stretch)) << c.stretch;
    EXPECT_EQ(src.delivered, input);
    // the end of the source is in the output, not silence
    float tail = 0;
    for (size_t i = out.size() - size_t(0.25 * c.stretch * c.f.nSamplesPerSec); i < out.size() - 200; ++i)
      tail = std::max(tail, std::fabs(out[i]));
    EXPECT_GT(tail, 0.3f) << c.stretch;
    paths.push_back(WriteRaw(out, std::to_string(lines.size())));
    lines.push_back(paths.back() + " 1 " + std::to_string(c.f.nSamplesPerSec) + " 0");
  }
  auto rows = qkdsptest::Reference("tone", lines);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_NEAR(qkdsptest::Numbers(rows[i])[0], 440.0, 4.4) << lines[i];
    std::filesystem::remove(paths[i]);
  }
}

// ---- kit adapters over a scripted kit -------------------------------------------------------------

namespace {

// Realises factors in steps of `quantum` (rounded down; 0: exactly), or at most `clampAt` when set.
// Its output is a ramp of output frame numbers, so that every frame can be traced.
struct Script {
  float quantum = 0;
  float clampAt = 0;
  int need = 300;
  int directRatio = 2;  // direct mode: output frames per input frame
  bool refuseFormant = false;
  std::vector<int> modeCodes;
  std::vector<float> factorsSet;  // as asked
  std::vector<int> blockInputs;
  std::vector<float> formants;
  int resets = 0;
  int64_t emitted = 0;
  std::atomic<bool> firstInside{false};
  std::atomic<int> overlap{0};
  std::atomic<int> creations{0};
  int createSleepMs = 0;
  std::mutex lock;  // several workers call the kit at once
  template <class T>
  void Note(std::vector<T>& list, T value) {
    std::lock_guard<std::mutex> hold(lock);
    list.push_back(value);
  }
};
Script* g_script = nullptr;

float Realise(float f) {
  if (g_script->clampAt > 0) return std::min(f, g_script->clampAt);
  if (g_script->quantum > 0) return std::floor(f / g_script->quantum) * g_script->quantum;
  return f;
}

class FakePro : public qk::StretchKitPro {
 public:
  explicit FakePro(int ch) : m_ch(ch) {}
  int SetStretchPitch(float* factor, float, int) override {
    g_script->Note(g_script->factorsSet, *factor);
    *factor = Realise(*factor);
    return 0;
  }
  int SetFormantFactor(float f) override {
    g_script->Note(g_script->formants, f);
    return g_script->refuseFormant ? 1 : 0;
  }
  void Reset() override { ++g_script->resets; }
  int InputNeed() override { return g_script->need; }
  void ProcessBlock(const float* const*, int frames, float* const* out) override {
    g_script->Note(g_script->blockInputs, frames);
    for (int i = 0; i < QKTIMESTRETCH_KIT_BLOCK; ++i)
      for (int c = 0; c < m_ch; ++c) out[c][i] = float(g_script->emitted + i);
    g_script->emitted += QKTIMESTRETCH_KIT_BLOCK;
  }

 private:
  int m_ch;
};

class FakeDirect : public qk::StretchKitDirect {
 public:
  explicit FakeDirect(int ch) : m_ch(ch) {}
  int SetStretch(float* factor, float, int) override {
    g_script->Note(g_script->factorsSet, *factor);
    return 0;
  }
  void Reset() override {
    ++g_script->resets;
    m_ready = 0;
  }
  int InputNeed() override { return g_script->need; }
  void FeedInput(const float* const*, int frames) override { m_fed += frames; }
  int StepCount() override { return m_fed > 0 ? 1 : 0; }
  void RunStep() override {
    m_ready += m_fed * g_script->directRatio;
    m_fed = 0;
  }
  int OutputAvailable() override { return m_ready; }
  int TakeOutput(float* const* out) override {
    for (int i = 0; i < m_ready; ++i)
      for (int c = 0; c < m_ch; ++c) out[c][i] = float(g_script->emitted + i);
    g_script->emitted += m_ready;
    const int n = m_ready;
    m_ready = 0;
    return n;
  }

 private:
  int m_ch;
  int m_fed = 0;
  int m_ready = 0;
};

int FakeCreatePro(qk::StretchKitPro** kit, int block, int ch, float, int code) {
  if (g_script->createSleepMs) {
    if (g_script->creations.fetch_add(1) == 0) {
      g_script->firstInside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(g_script->createSleepMs));
      g_script->firstInside = false;
    } else if (g_script->firstInside) {
      g_script->overlap.fetch_add(1);
    }
  } else {
    g_script->Note(g_script->modeCodes, code);
  }
  *kit = block == QKTIMESTRETCH_KIT_BLOCK ? new FakePro(ch) : nullptr;
  return *kit ? 0 : 1;
}
void FakeDestroyPro(qk::StretchKitPro** kit) {
  delete *kit;
  *kit = nullptr;
}
int FakeCreateDirect(qk::StretchKitDirect** kit, int ch, float, int) {
  *kit = new FakeDirect(ch);
  return 0;
}
void FakeDestroyDirect(qk::StretchKitDirect* kit) { delete kit; }

const qk::StretchKit kFakeKit = {FakeCreateDirect, FakeDestroyDirect, FakeCreatePro, FakeDestroyPro, true};

class KitAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = &script;
    qk::SetStretchKit(&kFakeKit);
  }
  void TearDown() override {
    qk::SetStretchKit(nullptr);
    g_script = nullptr;
  }
  Script script;
  WAVEFORMATEX f = Format(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32);
};

}  // namespace

TEST_F(KitAdapter, ProBlocksSurplusAndJumps) {
  Instance in;
  Source src(f, 440);
  CQkElastiqueProTimeStretchWorker w;
  w.upstream = &src;
  ASSERT_EQ(w.Init(&f, 1.5, 1.0, 1.0, 0, 1, 0.5f), S_OK);
  EXPECT_EQ(w.LargerFactor(), 1.5f);  // taken as asked: both factors are the stretch
  EXPECT_EQ(w.SmallerFactor(), 1.5f);
  EXPECT_EQ(w.GetInputSize(&in.rec, 100), 8192 * 8);  // twice the kit's need, at least 8192 frames
  script.need = 5000;
  EXPECT_EQ(w.GetInputSize(&in.rec, 20000), 20000 * 8);
  script.need = 300;
  uint32_t got = 0;
  tQKCONVERTEROUTPUT* rec = nullptr;
  ASSERT_EQ(w.Process(&in.rec, 0, 1, 1000, 2, &got, &rec), S_OK);
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(script.blockInputs.size(), 4u);  // four blocks of 256
  EXPECT_EQ(src.requests.size(), 4u);
  EXPECT_EQ(src.requests[1].position, 300);  // the upstream advanced by what it delivered
  auto* out = static_cast<float*>(rec->buffer);
  for (int i : {0, 255, 256, 999}) EXPECT_EQ(out[2 * i], float(i)) << i;
  EXPECT_EQ(out[2 * 999 + 1], 999.0f);
  // the next request starts with the 24 kept frames: no kit call for 24 frames
  ASSERT_EQ(w.Process(&in.rec, 1000, 1, 24, 2, &got, &rec), S_OK);
  EXPECT_EQ(got, 24u);
  EXPECT_EQ(script.blockInputs.size(), 4u);
  out = static_cast<float*>(rec->buffer);
  EXPECT_EQ(out[0], 1000.0f);
  EXPECT_EQ(out[2 * 23], 1023.0f);
  ASSERT_EQ(w.Process(&in.rec, 1024, 1, 10, 2, &got, &rec), S_OK);
  EXPECT_EQ(static_cast<float*>(rec->buffer)[0], 1024.0f);  // a new block, 246 kept
  EXPECT_EQ(script.blockInputs.size(), 5u);
  // a jump back: the kit is reset, the kept frames dropped, the upstream restarts at p / stretch
  const int resets = script.resets;
  ASSERT_EQ(w.Process(&in.rec, 300, 1, 10, 2, &got, &rec), S_OK);
  EXPECT_EQ(script.resets, resets + 1);
  EXPECT_EQ(src.requests.back().position, 200);
  EXPECT_EQ(static_cast<float*>(rec->buffer)[0], 1280.0f);  // fresh kit output, not the kept frames

  // Modes map to the kit's codes (clamped to 0 .. 3).
  script.modeCodes.clear();
  for (int mode : {0, 1, 2, 3, 7, -1}) ASSERT_EQ(w.Init(&f, 1.0, 1.0, 1.0, 0, mode, 0), S_OK);
  EXPECT_EQ(script.modeCodes, (std::vector<int>{0, 2, 4, 5, 5, 0}));
  // Refusals: formats the adapters cannot carry, and a formant factor the kit refuses.
  WAVEFORMATEX pcm = Format(WAVE_FORMAT_PCM, 2, 44100, 16);
  EXPECT_EQ(w.Init(&pcm, 1.0, 1.0, 1.0, 0, 0, 0), E_INVALIDARG);
  EXPECT_EQ(w.Process(&in.rec, 0, 0, 10, 0, &got, &rec), E_UNEXPECTED);
  script.refuseFormant = true;
  EXPECT_EQ(w.Init(&f, 1.0, 2.0, 0.5, 1, 0, 0), E_INVALIDARG);
  EXPECT_EQ(script.formants.back(), 4.0f);
}

TEST_F(KitAdapter, ProAlternatesBetweenTheKitsFactors) {
  script.quantum = 0.25f;
  Instance in;
  Source src(f, 440);
  CQkElastiqueProTimeStretchWorker w;
  w.upstream = &src;
  ASSERT_EQ(w.Init(&f, 1.1, 1.0, 1.0, 0, 0, 0), S_OK);
  EXPECT_EQ(w.SmallerFactor(), 1.0f);
  EXPECT_EQ(w.LargerFactor(), 1.25f);
  uint32_t got = 0;
  tQKCONVERTEROUTPUT* rec = nullptr;
  int smaller = 0, larger = 0;
  for (int i = 0; i < 40; ++i) {
    script.factorsSet.clear();
    ASSERT_EQ(w.Process(&in.rec, int64_t(i) * 256, 0, 256, 0, &got, &rec), S_OK);
    ASSERT_FALSE(script.factorsSet.empty());
    (script.factorsSet.back() == 1.0f ? smaller : larger) += 1;
    EXPECT_LE(std::fabs(w.FactorError()), 0.25 * 256 + 1e-6);  // swings around 0
  }
  EXPECT_GT(smaller, 10);
  EXPECT_GT(larger, 5);

  // A kit that clamps answers the same factor for ever: the probing gives up.
  script.quantum = 0;
  script.clampAt = 1.0f;
  ASSERT_EQ(w.Init(&f, 1.5, 1.0, 1.0, 0, 0, 0), S_OK);
  EXPECT_EQ(w.LargerFactor(), 1.0f);
  EXPECT_EQ(w.SmallerFactor(), 1.0f);
}

TEST_F(KitAdapter, DirectSurplusAndADrySource) {
  Instance in;
  Source src(f, 440, 250);  // the source ends after 250 frames
  CQkElastiqueDirectTimeStretchWorker w;
  w.upstream = &src;
  script.need = 100;
  ASSERT_EQ(w.Init(&f, 2.0, 1.0, 1.0, 0, 0, 0), S_OK);
  EXPECT_EQ(script.factorsSet, (std::vector<float>{2.0f}));
  uint32_t got = 0;
  tQKCONVERTEROUTPUT* rec = nullptr;
  ASSERT_EQ(w.Process(&in.rec, 0, 0, 150, 0, &got, &rec), S_OK);  // one feed of 100 gives 200
  EXPECT_EQ(got, 150u);
  EXPECT_EQ(src.requests.size(), 1u);
  ASSERT_EQ(w.Process(&in.rec, 150, 0, 50, 0, &got, &rec), S_OK);  // covered by the surplus
  EXPECT_EQ(src.requests.size(), 1u);
  EXPECT_EQ(static_cast<float*>(rec->buffer)[0], 150.0f);
  EXPECT_EQ(static_cast<float*>(rec->buffer)[2 * 49], 199.0f);
  // 150 frames left in the source give 300; asking for 1000 ends when nothing more comes
  ASSERT_EQ(w.Process(&in.rec, 200, 0, 1000, 0, &got, &rec), S_OK);
  EXPECT_EQ(got, 300u);
  ASSERT_EQ(w.Process(&in.rec, 500, 0, 1000, 0, &got, &rec), S_OK);
  EXPECT_EQ(got, 0u);
  // without an upstream there is nothing to stretch: no frames, no hang
  CQkElastiqueDirectTimeStretchWorker lone;
  ASSERT_EQ(lone.Init(&f, 1.0, 1.0, 1.0, 0, 0, 0), S_OK);
  ASSERT_EQ(lone.Process(&in.rec, 0, 0, 100, 0, &got, &rec), S_OK);
  EXPECT_EQ(got, 0u);
}

TEST_F(KitAdapter, FirstProCreationsTakeTurns) {
  script.createSleepMs = 30;
  qk::RestartStretchKitCreationTurns();  // as in a new process
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      CQkElastiqueProTimeStretchWorker w;
      ok += w.Init(&f, 1.0, 1.0, 1.0, 0, 0, 0) == S_OK;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(script.creations.load(), 4);
  EXPECT_EQ(script.overlap.load(), 0);  // none entered while the first one ran
}

// ---- kit adapters over the built-in kit -----------------------------------------------------------

// A stream's end comes out whole: once the source has ended, the kit's look-ahead is pushed out.
// The direct adapter delivers stretch x input frames and then nothing; the pro adapter's blocks
// carry the sine up to that point (the kit's last overlap fades over its final 20 ms), silence
// after it.
TEST(KitStretch, TheEndOfAStreamComesOut) {
  WAVEFORMATEX f = Format(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32);
  const int64_t input = 44100;
  for (const int type : {1, 2})
    for (const double stretch : {1.5, 0.75}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " stretch " << stretch);
      Instance in;
      Source src(f, 440, input);
      std::unique_ptr<CQkTimeStretchWorker> w(QkTimeStretch_CreateTimeStretchWorker(type));
      w->upstream = &src;
      ASSERT_EQ(w->Init(&f, stretch, 1.0, 1.0, 0, 0, 0), S_OK);
      const int64_t end = std::llround(double(input) * stretch);
      const auto out = Drive(w.get(), in, f, 1000, end + 8820);
      EXPECT_EQ(src.delivered, input);
      if (type == 1)
        EXPECT_EQ(int64_t(out.size()), end);
      else
        ASSERT_EQ(int64_t(out.size()), end + 8820);
      // 25 to 30 ms before its end the stream holds the sine (amplitude 0.5), 100 ms after it nothing
      float last = 0, after = 0;
      for (int64_t i = end - 1323; i < end - 1102; ++i) last = std::max(last, std::fabs(out[size_t(i)]));
      for (int64_t i = end + 4410; i < int64_t(out.size()); ++i) after = std::max(after, std::fabs(out[size_t(i)]));
      EXPECT_GT(last, 0.4f);
      EXPECT_LT(after, 0.01f);
    }
}

// The built-in kit behind an outer kit that only passes channel buffers on: the adapters' frames
// through the kit's interleaved calls must equal these, bit for bit.
class PlanarPro : public qk::StretchKitPro {
 public:
  explicit PlanarPro(qk::StretchKitPro* k) : kit(k) {}
  ~PlanarPro() override { qk::BuiltinStretchKit()->destroyPro(&kit); }
  int SetStretchPitch(float* f, float p, int r) override { return kit->SetStretchPitch(f, p, r); }
  int SetFormantFactor(float f) override { return kit->SetFormantFactor(f); }
  void Reset() override { kit->Reset(); }
  int InputNeed() override { return kit->InputNeed(); }
  void ProcessBlock(const float* const* in, int n, float* const* out) override { kit->ProcessBlock(in, n, out); }
  qk::StretchKitPro* kit;
};
class PlanarDirect : public qk::StretchKitDirect {
 public:
  explicit PlanarDirect(qk::StretchKitDirect* k) : kit(k) {}
  ~PlanarDirect() override { qk::BuiltinStretchKit()->destroyDirect(kit); }
  int SetStretch(float* f, float p, int r) override { return kit->SetStretch(f, p, r); }
  void Reset() override { kit->Reset(); }
  int InputNeed() override { return kit->InputNeed(); }
  void FeedInput(const float* const* in, int n) override { kit->FeedInput(in, n); }
  int StepCount() override { return kit->StepCount(); }
  void RunStep() override { kit->RunStep(); }
  int OutputAvailable() override { return kit->OutputAvailable(); }
  int TakeOutput(float* const* out) override { return kit->TakeOutput(out); }
  qk::StretchKitDirect* kit;
};
int PlanarCreatePro(qk::StretchKitPro** kit, int block, int ch, float rate, int code) {
  qk::StretchKitPro* inner = nullptr;
  const int status = qk::BuiltinStretchKit()->createPro(&inner, block, ch, rate, code);
  *kit = status == 0 ? new PlanarPro(inner) : nullptr;
  return status;
}
void PlanarDestroyPro(qk::StretchKitPro** kit) {
  delete *kit;
  *kit = nullptr;
}
int PlanarCreateDirect(qk::StretchKitDirect** kit, int ch, float rate, int mode) {
  qk::StretchKitDirect* inner = nullptr;
  const int status = qk::BuiltinStretchKit()->createDirect(&inner, ch, rate, mode);
  *kit = status == 0 ? new PlanarDirect(inner) : nullptr;
  return status;
}
void PlanarDestroyDirect(qk::StretchKitDirect* kit) { delete kit; }
const qk::StretchKit kPlanarKit = {PlanarCreateDirect, PlanarDestroyDirect, PlanarCreatePro, PlanarDestroyPro, false};

// Both adapters, to past a stream's end (the padded requests included) and across a jump, in
// requests of odd sizes: every output byte the same whichever way the frames go to the kit.
TEST(KitStretch, InterleavedFramesEqualChannelBuffers) {
  WAVEFORMATEX f = Format(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32);
  f.nBlockAlign = 8;
  f.nAvgBytesPerSec = 44100 * 8;
  Instance in(4, 1 << 16);
  for (const int type : {1, 2})
    for (const double stretch : {1.5, 0.75}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " stretch " << stretch);
      std::vector<float> outs[2];
      for (int planar = 0; planar < 2; ++planar) {
        qk::SetStretchKit(planar ? &kPlanarKit : nullptr);
        Source src(f, 440, 4410);
        std::unique_ptr<CQkTimeStretchWorker> w(QkTimeStretch_CreateTimeStretchWorker(type));
        w->upstream = &src;
        ASSERT_EQ(w->Init(&f, stretch, 1.0, 1.0, 0, 0, 0), S_OK);
        for (int64_t pos : {int64_t{0}, int64_t{3000}})
          for (int64_t end = pos + 9000; pos < end;) {
            uint32_t got = 0;
            tQKCONVERTEROUTPUT* rec = nullptr;
            ASSERT_EQ(w->Process(&in.rec, pos, 0, 777, 0, &got, &rec), S_OK);
            if (got == 0) break;
            const float* p = static_cast<const float*>(rec->buffer);
            outs[planar].insert(outs[planar].end(), p, p + 2 * got);
            pos += got;
          }
      }
      qk::SetStretchKit(nullptr);
      ASSERT_GT(outs[0].size(), 6000u);
      ASSERT_EQ(outs[0].size(), outs[1].size());
      EXPECT_EQ(std::memcmp(outs[0].data(), outs[1].data(), outs[0].size() * sizeof(float)), 0);
    }
}

TEST(KitStretch, BuiltInKitStretchesAndShiftsPitch) {
  WAVEFORMATEX f = Format(WAVE_FORMAT_IEEE_FLOAT, 1, 44100, 32);
  const int64_t total = 4 * 44100;
  const long shortBefore = qk::BuiltinKitShortBlocks();
  const struct {
    int type;
    double stretch, pitch;
    double hz;
  } cases[] = {{2, 1.5, 1.0, 440}, {2, 1.0, 2.0, 880}, {1, 1.5, 1.0, 440}, {2, 0.75, 1.0, 440}};
  std::vector<std::string> lines, paths;
  for (auto& c : cases) {
    Instance in;
    Source src(f, 440);
    std::unique_ptr<CQkTimeStretchWorker> w(QkTimeStretch_CreateTimeStretchWorker(c.type));
    w->upstream = &src;
    ASSERT_EQ(w->Init(&f, c.stretch, c.pitch, 1.0, 0, 0, 0), S_OK);
    EXPECT_EQ(w->Init(&f, c.stretch, c.pitch, 3.0, 1, 0, 0), c.type == 2 ? E_INVALIDARG : S_OK);  // no formants
    ASSERT_EQ(w->Init(&f, c.stretch, c.pitch, 1.0, 0, 0, 0), S_OK);
    // the kit holds back its look-ahead: the rate is measured after the first second
    auto out = Drive(w.get(), in, f, 1024, 44100);
    const int64_t early = src.delivered;
    auto rest = Drive(w.get(), in, f, 1024, total, 44100);
    out.insert(out.end(), rest.begin(), rest.end());
    ASSERT_EQ(int64_t(out.size()), total);
    // within the kit's look-ahead, which it fills up and draws down by a processing sequence
    EXPECT_NEAR(double(src.delivered - early), double(total - 44100) / c.stretch, 4096) << c.type << " " << c.stretch;
    paths.push_back(WriteRaw(out, "kit" + std::to_string(lines.size())));
    lines.push_back(paths.back() + " 1 44100 8192");
  }
  EXPECT_EQ(qk::BuiltinKitShortBlocks(), shortBefore);  // no block ran short while the source ran
  auto rows = qkdsptest::Reference("tone", lines);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_NEAR(qkdsptest::Numbers(rows[i])[0], cases[i].hz, cases[i].hz * 0.01) << lines[i];
    std::filesystem::remove(paths[i]);
  }
  // channel counts and rates the kit does not take
  WAVEFORMATEX many = Format(WAVE_FORMAT_IEEE_FLOAT, 17, 44100, 32);
  CQkElastiqueProTimeStretchWorker w;
  EXPECT_EQ(w.Init(&many, 1.0, 1.0, 1.0, 0, 0, 0), E_INVALIDARG);
  EXPECT_EQ(w.Init(&f, 50.0, 1.0, 1.0, 0, 0, 0), E_INVALIDARG);
}
