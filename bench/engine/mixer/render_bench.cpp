// The bus render: one virtual bus rendering one period of 64, 256 and 1,024 frames; and one
// second of 48 kHz stereo through a tree of 64 busses (8 groups of a group bus and 7 busses
// under it, the master above them, one FX bus fed by 8 sends) in 256-frame periods, beside a
// plain loop summing the same 64 buffers in the same run. Both report the real-time factor
// (seconds of audio per second); the tree also reports the heap allocations per period. The device
// fill of an output with 16 busses runs beside the same sums done with VOLK's adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <volk/volk.h>

#include "audio/formats/qkaudiofill.h"
#include "audio/formats/qkaudiomix.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "fake_devices.h"

// Heap allocations while armed: malloc and its relatives forward to the C library's own.
namespace {
std::atomic<bool> g_armed{false};
std::atomic<long> g_heapCalls{0};
inline void Note() {
  if (g_armed.load(std::memory_order_relaxed)) g_heapCalls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
void* malloc(size_t n) {
  Note();
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  Note();
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  Note();
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  Note();
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (p == nullptr) return 12;
  *out = p;
  return 0;
}
void* valloc(size_t n) { return memalign(4096, n); }
void* pvalloc(size_t n) { return memalign(4096, (n + 4095) & ~size_t(4095)); }
void free(void* p) { __libc_free(p); }
}

namespace {

constexpr DWORD kRate = 48000;
constexpr DWORD kTable = 4096;

WAVEFORMATEX BenchFormat() {
  WAVEFORMATEX f{};
  f.wFormatTag = 3;
  f.nChannels = 2;
  f.nSamplesPerSec = kRate;
  f.wBitsPerSample = 32;
  f.nBlockAlign = 8;
  f.nAvgBytesPerSec = kRate * 8;
  return f;
}

// Stereo track audio every leaf plays, from a table.
const std::vector<float>& Table() {
  static const std::vector<float> t = [] {
    std::vector<float> v(2 * kTable);
    for (DWORD i = 0; i < kTable; ++i) v[2 * i] = v[2 * i + 1] = static_cast<float>(0.01 * std::sin(0.05 * i));
    return v;
  }();
  return t;
}

class BenchEnd : public QkMixerInDefaults {
 public:
  explicit BenchEnd(DWORD block) : m_block(block) {}
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(AddInputBus)(IQKMixerIn*, const WAVEFORMATEX*, DWORD, DWORD) override { return S_OK; }
  STDMETHOD(RemoveInputBus)(IQKMixerIn*) override { return S_OK; }
  STDMETHOD_(EBUSTYPE, GetBusType)() override { return BUSTYPE_HARDWARE; }
  STDMETHOD_(DWORD, GetBlockSize)() override { return m_block; }

 private:
  DWORD m_block;
};

// Leaves (routing id 1000 and up) play the table; every other bus delivers silence.
LONG BenchHost(void*, IQKMixerIn* bus, DWORD message, const WAVEFORMATEX* f, void* buffer, LONGLONG position,
               DWORD frames, double, DWORD, DWORD, tQKDEVTIMEINFO*) {
  if (message != 25 && message != 28) return 0;
  if (bus->GetRoutingId() >= 1000) {
    DWORD at = static_cast<DWORD>(position % kTable);
    DWORD first = frames < kTable - at ? frames : kTable - at;
    std::memcpy(buffer, Table().data() + 2 * at, static_cast<size_t>(first) * 8);
    if (first < frames) std::memcpy(static_cast<BYTE*>(buffer) + first * 8, Table().data(), (frames - first) * 8);
  } else {
    QkAudio_FillSilence(f, buffer, frames);
  }
  return static_cast<LONG>(frames);
}

LONG BenchSend(IQKMixer*, ULONGLONG, IQKMixerIn*, IQKMixerIn*, const WAVEFORMATEX* df, void* dst,
               const WAVEFORMATEX* sf, const void* src, DWORD frames, LONGLONG, DWORD, void*, DWORD) {
  static const double half[2] = {0.5, 0.5};
  QkAudio_Mix(df, dst, sf, src, frames, half);
  return 0;
}

struct Rig {
  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  BenchEnd end;
  std::vector<CQKVMixerIn*> own;

  explicit Rig(DWORD block) : end(block) {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf));
    // Buffer period of one block at 48 kHz in one buffer.
    mixer->SetBufferLayout(static_cast<LONGLONG>(block) * 10000000 / kRate + 1, 1);
    mixer->RenderHooks().host = BenchHost;
    mixer->RenderHooks().sendMix = BenchSend;
  }
  ~Rig() {
    for (CQKVMixerIn* b : own) b->Release();
    if (itf) itf->Release();
  }
  CQKVMixerIn* NewBus(LONG id, IQKMixerIn* target) {
    auto* b = new CQKVMixerIn(mixer, BUSTYPE_MAIN, id);
    b->AddRef();
    b->SetRouteTarget(target);
    own.push_back(b);
    return b;
  }
  static void Start(CQKVMixerIn* b) {
    b->SetRenderState(QKRS_STARTED | 0x10, true);
    b->SetRenderPosition(0);
  }
};

void BM_VirtualBusRender(benchmark::State& state) {
  const DWORD n = static_cast<DWORD>(state.range(0));
  Rig rig(n);
  CQKVMixerIn* bus = rig.NewBus(1000, &rig.end);
  const WAVEFORMATEX f = BenchFormat();
  bus->Prepare(&f, 0);
  Rig::Start(bus);
  std::vector<float> dst(2 * n), scratch(2 * n);
  LONGLONG p = 0;
  for (auto _ : state) {
    bus->Render(dst.data(), 0, p, n, 0, 3, 1.0, scratch.data(), n, nullptr, nullptr);
    p += n;
    benchmark::DoNotOptimize(dst.data());
  }
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n / kRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VirtualBusRender)->Arg(64)->Arg(256)->Arg(1024);

constexpr DWORD kPeriod = 256;
constexpr DWORD kPeriods = kRate / kPeriod + 1;  // one second and a little more

void BM_TreeRenderOneSecond(benchmark::State& state) {
  Rig rig(kPeriod);
  if (rig.mixer->Init(MIXERTYPE_STEREO, 2, 8) != S_OK) {
    state.SkipWithError("mixer");
    return;
  }
  CQKVMixerIn* master = nullptr;
  rig.itf->GetBusByIndex(reinterpret_cast<IQKMixerIn**>(&master), BUSTYPE_MASTER, 0);
  master->Release();
  IQKMixerIn* fx = nullptr;
  rig.itf->AddFXBus(master->GetRoutingId(), &fx);  // every group bus sends to it
  fx->Release();
  master->SetRouteTarget(&rig.end);
  std::vector<CQKVMixerIn*> all{master, static_cast<CQKVMixerIn*>(fx)};
  for (LONG g = 0; g < 8; ++g) {
    CQKVMixerIn* group = nullptr;
    rig.itf->GetBusByIndex(reinterpret_cast<IQKMixerIn**>(&group), BUSTYPE_MAIN, g);
    group->Release();
    all.push_back(group);
    for (LONG l = 0; l < 7; ++l) all.push_back(rig.NewBus(1000 + g * 7 + l, group));
  }
  const WAVEFORMATEX f = BenchFormat();
  LONG sends = 0;
  for (CQKVMixerIn* b : all) {
    b->Prepare(&f, 0);
    Rig::Start(b);
    sends += b->SendListCount();
  }
  std::vector<float> dst(2 * kPeriod), scratch(2 * kPeriod);
  LONGLONG p = 0;
  long calls = 0;
  for (auto _ : state) {
    g_armed = true;
    for (DWORD i = 0; i < kPeriods; ++i, p += kPeriod) {
      std::fill(dst.begin(), dst.end(), 0.0f);
      master->Render(dst.data(), 0, p, kPeriod, 0, 3, 1.0, scratch.data(), kPeriod, nullptr, nullptr);
    }
    g_armed = false;
    benchmark::DoNotOptimize(dst.data());
    calls += kPeriods;
  }
  state.counters["busses"] = static_cast<double>(all.size() - 2);
  state.counters["sends"] = sends;
  state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPeriods * kPeriod / kRate,
                                                    benchmark::Counter::kIsRate);
  state.counters["allocs_per_period"] = static_cast<double>(g_heapCalls.exchange(0)) / static_cast<double>(calls);
}
BENCHMARK(BM_TreeRenderOneSecond)->Unit(benchmark::kMillisecond);

// One second of device periods of an output: the device's buffer request (message 2) enters the
// fill path, the output takes its own track audio and renders the busses routed to it, and the
// result is written into the device buffer. Two trees: 8 group busses with 7 leaves behind each
// (as in the tree above), and 16 leaves routed straight to the output.
void RunOutputPeriods(benchmark::State& state, bool groups) {
  Rig rig(kPeriod);
  if (rig.mixer->Init(MIXERTYPE_STEREO, 2, 0) != S_OK) {
    state.SkipWithError("mixer");
    return;
  }
  FakeAudioOut out{&rig.rec, u"Out"};
  auto* hw = new CQKMixerIn(rig.mixer, 9);
  hw->AddRef();
  hw->AttachDevice(&out);
  const WAVEFORMATEX f = BenchFormat();
  std::vector<CQKVMixerIn*> all;
  if (groups) {
    for (LONG g = 0; g < 8; ++g) {
      CQKVMixerIn* group = rig.NewBus(100 + g, hw);
      all.push_back(group);
      for (LONG l = 0; l < 7; ++l) all.push_back(rig.NewBus(1000 + g * 7 + l, group));
    }
  } else {
    for (LONG b = 0; b < 16; ++b) all.push_back(rig.NewBus(1000 + b, hw));
  }
  for (CQKVMixerIn* b : all) b->Prepare(&f, 0);
  hw->AttachDevices();
  hw->SetDeviceFormat(&f);
  hw->Cue(0);
  hw->Start(0, 0);
  for (CQKVMixerIn* b : all) Rig::Start(b);
  rig.mixer->State().run.fetch_or(QKRUN_BUSSES_PREPARED | QKRUN_PROCESSING);
  rig.mixer->State().mode.fetch_or(QKMODE_PLAYING);
  std::vector<float> device(2 * kPeriod);
  long calls = 0;
  for (auto _ : state) {
    g_armed = true;
    for (DWORD i = 0; i < kPeriods; ++i)
      CQKMixerIn::PlaybackDeviceCallback(&out, 2, reinterpret_cast<ULONGLONG>(hw), 0, device.data(), kPeriod,
                                         kPeriod, 0);
    g_armed = false;
    benchmark::DoNotOptimize(device.data());
    calls += kPeriods;
  }
  float peak = 0.0f;
  for (float v : device) peak = std::max(peak, std::fabs(v));
  if (peak == 0.0f) state.SkipWithError("the output stayed silent");
  state.counters["busses"] = static_cast<double>(all.size());
  state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPeriods * kPeriod / kRate,
                                                    benchmark::Counter::kIsRate);
  state.counters["allocs_per_period"] = static_cast<double>(g_heapCalls.exchange(0)) / static_cast<double>(calls);
  rig.mixer->State().run.fetch_and(~QKRUN_BUSSES_PREPARED);
  hw->Stop();
  hw->Deactivate();
  hw->DetachDevices();
  for (CQKVMixerIn* b : all) b->Unprepare();
  hw->Release();
}

void BM_HardwareBusPeriodsOneSecond(benchmark::State& state) { RunOutputPeriods(state, true); }
BENCHMARK(BM_HardwareBusPeriodsOneSecond)->Unit(benchmark::kMillisecond);

// The device fill of 16 busses, 48 kHz stereo, beside the same 16 sums per period done with VOLK's
// adds.
void BM_FillSixteenBussesOneSecond(benchmark::State& state) { RunOutputPeriods(state, false); }
BENCHMARK(BM_FillSixteenBussesOneSecond)->Unit(benchmark::kMillisecond);

void BM_VolkSixteenSumsOneSecond(benchmark::State& state) {
  std::vector<std::vector<float>> src(16, std::vector<float>(2 * kPeriod));
  for (size_t b = 0; b < src.size(); ++b)
    for (DWORD i = 0; i < 2 * kPeriod; ++i) src[b][i] = Table()[(i + b * 7) % (2 * kTable)];
  std::vector<float> dst(2 * kPeriod);
  for (auto _ : state) {
    for (DWORD i = 0; i < kPeriods; ++i) {
      std::fill(dst.begin(), dst.end(), 0.0f);
      for (const auto& s : src) volk_32f_x2_add_32f(dst.data(), dst.data(), s.data(), 2 * kPeriod);
      benchmark::DoNotOptimize(dst.data());
    }
  }
  state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPeriods * kPeriod / kRate,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VolkSixteenSumsOneSecond)->Unit(benchmark::kMillisecond);

// The same amount of audio summed by a plain loop: 64 buffers of one period into one, per period.
void BM_PlainSumOneSecond(benchmark::State& state) {
  std::vector<std::vector<float>> src(64, std::vector<float>(2 * kPeriod));
  for (size_t b = 0; b < src.size(); ++b)
    for (DWORD i = 0; i < 2 * kPeriod; ++i) src[b][i] = Table()[(i + b * 7) % (2 * kTable)];
  std::vector<float> dst(2 * kPeriod);
  for (auto _ : state) {
    for (DWORD i = 0; i < kPeriods; ++i) {
      std::fill(dst.begin(), dst.end(), 0.0f);
      for (const auto& s : src)
        for (DWORD k = 0; k < 2 * kPeriod; ++k) dst[k] += s[k];
      benchmark::DoNotOptimize(dst.data());
    }
  }
  state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPeriods * kPeriod / kRate,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainSumOneSecond)->Unit(benchmark::kMillisecond);

}  // namespace
