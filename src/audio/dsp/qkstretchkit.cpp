// The built-in time-stretch kit, on SoundTouch (a stretch factor s is its tempo 1 / s; the pitch
// factor is its pitch). SoundTouch takes interleaved frames and hands back what its time-domain
// stretcher has produced; this shim turns that into the kit's two modes:
// - direct: the input it wants is one nominal processing sequence; fed input waits for the one
//   step that passes it on; whatever came out is offered whole;
// - pro: each block call feeds the given input and takes exactly one block out. The input it asks
//   for covers the block, the stretcher's look-ahead and one sequence more, less what it already
//   holds, so that a block is never short while the upstream keeps delivering (a short block,
//   at the end of a stream, is completed with silence).
// Factors outside 0.1 .. 10, channel counts outside 1 .. 16 and rates outside 1 .. 768000 are
// refused (status 1); every accepted factor is realised as given (to the single-precision tempo
// the stretcher takes). Formant factors other than 1 are refused: the stretcher moves formants
// with the pitch.
//
// SoundTouch is reached through its C interface (libSoundTouchDll.so.1), which is not linked but
// loaded when the first kit is made, its functions looked up then (status 2 when it cannot be
// loaded): the library's start-up code sets flush-to-zero and denormals-are-zero on the thread
// that loads it, which, linked, would be the thread of every host that loads the kernel. The
// loading thread gets its floating-point environment back at once. Once loaded, the library stays
// for the life of the process.
#include "audio/dsp/qkstretchkit.h"

#include "audio/dsp/qktouchapi.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cmath>
#include <new>
#include <type_traits>
#include <vector>

namespace qk {

const TouchApi* TouchInterface() {
  static const TouchApi* const api = []() -> const TouchApi* {
    std::fenv_t env;
    std::fegetenv(&env);
    void* lib = dlopen("libSoundTouchDll.so.1", RTLD_NOW | RTLD_LOCAL);
    std::fesetenv(&env);
    if (!lib) return nullptr;
    static TouchApi t;
    bool all = true;
    auto get = [&](auto& fn, const char* name) {
      void* f = dlsym(lib, name);
      all = all && f;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(f);
    };
    get(t.create, "soundtouch_createInstance");
    get(t.destroy, "soundtouch_destroyInstance");
    get(t.setTempo, "soundtouch_setTempo");
    get(t.setPitch, "soundtouch_setPitch");
    get(t.setChannels, "soundtouch_setChannels");
    get(t.setSampleRate, "soundtouch_setSampleRate");
    get(t.setSetting, "soundtouch_setSetting");
    get(t.getSetting, "soundtouch_getSetting");
    get(t.putSamples, "soundtouch_putSamples");
    get(t.receiveSamples, "soundtouch_receiveSamples");
    get(t.numSamples, "soundtouch_numSamples");
    get(t.numUnprocessedSamples, "soundtouch_numUnprocessedSamples");
    get(t.clear, "soundtouch_clear");
    if (all) return &t;
    dlclose(lib);
    return nullptr;
  }();
  return api;
}

namespace {

constexpr float kMinFactor = 0.1f, kMaxFactor = 10.0f;
constexpr int kMaxKitChannels = 16;
constexpr float kMaxKitRate = 768000.0f;

bool FactorOk(float f) { return std::isfinite(f) && f >= kMinFactor && f <= kMaxFactor; }

bool FormatOk(int channels, float rate) {
  return channels >= 1 && channels <= kMaxKitChannels && std::isfinite(rate) && rate >= 1.0f && rate <= kMaxKitRate;
}

// A SoundTouch pipe with planar input and output; valid() false when none could be made.
class TouchPipe {
 public:
  TouchPipe(int channels, float rate, bool quick)
      : m_api(TouchInterface()), m_st(m_api ? m_api->create() : nullptr), m_channels(channels) {
    if (!m_st) return;
    m_api->setChannels(m_st, unsigned(channels));
    m_api->setSampleRate(m_st, unsigned(std::lround(rate)));
    m_api->setSetting(m_st, kTouchSettingUseQuickSeek, quick ? 1 : 0);
  }
  ~TouchPipe() {
    if (m_st) m_api->destroy(m_st);
  }
  TouchPipe(const TouchPipe&) = delete;
  TouchPipe& operator=(const TouchPipe&) = delete;

  bool valid() const { return m_st != nullptr; }

  // Factors the pipe already has are not set again (the pro adapter sets its factor every block).
  int SetFactors(float* stretch, float pitch) {
    if (!stretch || !FactorOk(*stretch) || !FactorOk(pitch)) return 1;
    if (*stretch != m_stretch || pitch != m_pitch) {
      m_api->setTempo(m_st, float(1.0 / double(*stretch)));
      m_api->setPitch(m_st, pitch);
      m_stretch = *stretch;
      m_pitch = pitch;
    }
    return 0;
  }

  void Clear() { m_api->clear(m_st); }

  void Put(const float* const* channels, int frames) {
    if (frames <= 0 || !channels) return;
    m_inter.resize(size_t(frames) * m_channels);
    for (int c = 0; c < m_channels; ++c)
      for (int i = 0; i < frames; ++i) m_inter[size_t(i) * m_channels + c] = channels[c][i];
    m_api->putSamples(m_st, m_inter.data(), unsigned(frames));
  }

  void PutInterleaved(const float* frames, int count) {
    if (count > 0) m_api->putSamples(m_st, frames, unsigned(count));
  }

  int TakeInterleaved(float* frames, int count) {
    return count > 0 ? int(m_api->receiveSamples(m_st, frames, unsigned(count))) : 0;
  }

  // Takes up to frames frames into the channel buffers from offset on; answers how many.
  int Take(float* const* channels, int offset, int frames) {
    if (frames <= 0) return 0;
    m_inter.resize(size_t(frames) * m_channels);
    const int got = int(m_api->receiveSamples(m_st, m_inter.data(), unsigned(frames)));
    for (int c = 0; c < m_channels; ++c)
      for (int i = 0; i < got; ++i) channels[c][offset + i] = m_inter[size_t(i) * m_channels + c];
    return got;
  }

  int Available() { return int(m_api->numSamples(m_st)); }
  int Unprocessed() { return int(m_api->numUnprocessedSamples(m_st)); }
  int Sequence() { return std::max(1, m_api->getSetting(m_st, kTouchSettingNominalInputSequence)); }
  int Latency() { return std::max(0, m_api->getSetting(m_st, kTouchSettingInitialLatency)); }
  int Channels() const { return m_channels; }
  float Stretch() const { return m_stretch; }

 private:
  const TouchApi* m_api;
  void* m_st;
  int m_channels;
  float m_stretch = 1.0f, m_pitch = 1.0f;  // as set (SoundTouch starts at 1 and 1)
  std::vector<float> m_inter;
};

class TouchDirect final : public StretchKitDirect {
 public:
  TouchDirect(int channels, float rate, int mode) : m_pipe(channels, rate, (mode & 1) != 0) {}
  bool valid() const { return m_pipe.valid(); }
  int SetStretch(float* factor, float pitch, int) override { return m_pipe.SetFactors(factor, pitch); }
  void Reset() override {
    m_pipe.Clear();
    m_pending.clear();
  }
  int InputNeed() override { return m_pipe.Sequence(); }
  void FeedInput(const float* const* channels, int frames) override {
    if (frames <= 0 || !channels) return;
    const int ch = m_pipe.Channels();
    const size_t at = m_pending.size();
    m_pending.resize(at + size_t(frames) * ch);
    for (int c = 0; c < ch; ++c)
      for (int i = 0; i < frames; ++i) m_pending[at + size_t(i) * ch + c] = channels[c][i];
  }
  int StepCount() override { return m_pending.empty() ? 0 : 1; }
  void RunStep() override {
    const int frames = int(m_pending.size() / size_t(m_pipe.Channels()));
    m_pipe.PutInterleaved(m_pending.data(), frames);
    m_pending.clear();
  }
  int OutputAvailable() override { return m_pipe.Available(); }
  int TakeOutput(float* const* channels) override { return m_pipe.Take(channels, 0, m_pipe.Available()); }
  // Interleaved frames go to the stretcher at once, without waiting for a step: what was fed
  // before is passed on first.
  bool Interleaved() const override { return true; }
  void FeedInterleaved(const float* frames, int count) override {
    if (!m_pending.empty()) RunStep();
    m_pipe.PutInterleaved(frames, count);
  }
  int TakeInterleaved(float* frames, int count) override { return m_pipe.TakeInterleaved(frames, count); }

 private:
  TouchPipe m_pipe;
  std::vector<float> m_pending;  // interleaved frames fed and not yet passed on
};

class TouchPro final : public StretchKitPro {
 public:
  TouchPro(int block, int channels, float rate, int modeCode)
      : m_pipe(channels, rate, modeCode == 0), m_block(block) {}
  bool valid() const { return m_pipe.valid(); }
  int SetStretchPitch(float* factor, float pitch, int) override { return m_pipe.SetFactors(factor, pitch); }
  int SetFormantFactor(float factor) override { return factor == 1.0f ? 0 : 1; }
  void Reset() override { m_pipe.Clear(); }
  int InputNeed() override {
    const int have = m_pipe.Available();
    if (have >= m_block) return 0;
    const double forBlock = std::ceil(double(m_block - have) / double(m_pipe.Stretch()));
    const double need = forBlock + m_pipe.Latency() + m_pipe.Sequence() - m_pipe.Unprocessed();
    return int(std::clamp(need, 1.0, double(1 << 24)));
  }
  void ProcessBlock(const float* const* input, int frames, float* const* output) override {
    m_pipe.Put(input, frames);
    const int got = m_pipe.Take(output, 0, m_block);
    for (int c = 0; c < m_pipe.Channels(); ++c) std::fill(output[c] + got, output[c] + m_block, 0.0f);
    if (got < m_block) g_shortBlocks.fetch_add(1, std::memory_order_relaxed);
  }
  bool Interleaved() const override { return true; }
  void ProcessBlockInterleaved(const float* input, int frames, float* output) override {
    m_pipe.PutInterleaved(input, frames);
    const int got = m_pipe.TakeInterleaved(output, m_block);
    std::fill(output + size_t(std::max(got, 0)) * m_pipe.Channels(), output + size_t(m_block) * m_pipe.Channels(), 0.0f);
    if (got < m_block) g_shortBlocks.fetch_add(1, std::memory_order_relaxed);
  }

  static std::atomic<long> g_shortBlocks;

 private:
  TouchPipe m_pipe;
  int m_block;
};

std::atomic<long> TouchPro::g_shortBlocks{0};

int CreateDirect(StretchKitDirect** kit, int channels, float rate, int mode) {
  if (!kit) return 1;
  *kit = nullptr;
  if (!FormatOk(channels, rate)) return 1;
  auto* made = new (std::nothrow) TouchDirect(channels, rate, mode);
  if (!made || !made->valid()) {
    delete made;
    return 2;
  }
  *kit = made;
  return 0;
}

void DestroyDirect(StretchKitDirect* kit) { delete kit; }

int CreatePro(StretchKitPro** kit, int block, int channels, float rate, int modeCode) {
  if (!kit) return 1;
  *kit = nullptr;
  if (block < 1 || !FormatOk(channels, rate)) return 1;
  auto* made = new (std::nothrow) TouchPro(block, channels, rate, modeCode);
  if (!made || !made->valid()) {
    delete made;
    return 2;
  }
  *kit = made;
  return 0;
}

void DestroyPro(StretchKitPro** kit) {
  if (!kit) return;
  delete *kit;
  *kit = nullptr;
}

constexpr StretchKit kBuiltin = {CreateDirect, DestroyDirect, CreatePro, DestroyPro, false};
std::atomic<const StretchKit*> g_kit{&kBuiltin};

}  // namespace

const StretchKit* BuiltinStretchKit() { return &kBuiltin; }

const StretchKit* ActiveStretchKit() { return g_kit.load(std::memory_order_acquire); }

const StretchKit* SetStretchKit(const StretchKit* kit) {
  return g_kit.exchange(kit ? kit : &kBuiltin, std::memory_order_acq_rel);
}

long BuiltinKitShortBlocks() { return TouchPro::g_shortBlocks.load(std::memory_order_relaxed); }

}  // namespace qk
