// The engine under a host: the kernel's plain functions (Transport_*, Mixer_*) play 16 or 64 busses
// through the master into a null output of the platform, in device buffers of 64 to 512 frames at
// 48 kHz, on the real clock and on the automatic one. The host's callback serves every bus a
// stereo track from a table, as a host serves files.
//
// Each iteration is a window of a play already running. It reports, per block (one device buffer):
//   render_us   CPU time of the thread that renders (the one that calls the host's callback);
//   process_us  CPU time of the whole process (device, engine and control threads included);
//   plain_us    a plain loop doing the same mix in the same run: the host's callback for every bus,
//               the bus's gains summed into the mix, the mix into the device's 16-bit frames;
//   ratio       render_us / plain_us;
//   allocs      heap allocations per block (every thread of the process);
//   switches    context switches of the process per block (voluntary and forced), and
//   render_switches those of the rendering thread.
// The wall time of an iteration is the window: the window's length in audio on the real clock,
// as fast as the engine goes on the automatic one. The label says whether the engine's threads got
// the real-time class (QK_RT_PRIORITY=0 runs them time-shared). BM_PlainHandoff gives the floor of
// the fixed cost: a plain device thread handing each block to a plain render thread; with busses,
// that render thread does the plain loop's mix for each block it is handed (the plain loop as a
// device drives it: the thread sleeps between blocks and finds its caches cold, where plain_us
// runs block after block).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/manager/qkenginefuncs.h"

// Heap allocations: malloc and its relatives forward to the C library's own.
namespace {
std::atomic<long> g_heapCalls{0};
}  // namespace
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
void* malloc(size_t n) {
  g_heapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  g_heapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  g_heapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  g_heapCalls.fetch_add(1, std::memory_order_relaxed);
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
constexpr size_t kTrackFrames = 48000;  // a second, played round and round

double CpuSeconds(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
// Context switches of the process (all its threads), or of one thread (tid), voluntary and forced.
long Switches(pid_t tid = 0) {
  if (tid != 0) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    long n = 0;
    while (std::getline(in, line))
      if (line.find("ctxt_switches:") != std::string::npos) n += std::atol(line.c_str() + line.find(':') + 1);
    return n;
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// The scheduling class and priority the engine gave its rendering thread (the plain handoff
// below runs its threads in the same).
std::atomic<int> g_renderPolicy{SCHED_OTHER}, g_renderPriority{0};
pid_t NoteRenderThread() {
  int policy = SCHED_OTHER;
  sched_param p{};
  pthread_getschedparam(pthread_self(), &policy, &p);
  g_renderPolicy = policy;
  g_renderPriority = p.sched_priority;
  return pid_t(gettid());
}

// The host: a track per bus (each a little different), its callback, and the mixer's events.
struct BenchHost final : IQKMixerHost {
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKMixerHost)) return E_NOINTERFACE;
    *out = static_cast<IQKMixerHost*>(this);
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(PostEvent)(const void*, ULONGLONG) override { return S_OK; }
  STDMETHOD(SetProperty)(REFGUID, LONGLONG, DWORD, const void*) override { return S_OK; }

  struct Track {
    std::vector<float> frames;  // interleaved left, right
    IQKMixerIn* bus = nullptr;
  };

  // One bus's audio at a position: the track from the table, round and round.
  static void Serve(const Track& t, LONGLONG position, float* out, DWORD frames) {
    size_t at = size_t(position % LONGLONG(kTrackFrames));
    for (DWORD i = 0; i < frames; ++i) {
      out[2 * i] = t.frames[2 * at];
      out[2 * i + 1] = t.frames[2 * at + 1];
      if (++at == kTrackFrames) at = 0;
    }
  }

  static LONGLONG Callback(_tmixercb* r, DWORD message, ULONGLONG context, DWORD, void* buffer, DWORD frames,
                           void* format, DWORD) {
    auto* self = reinterpret_cast<BenchHost*>(static_cast<uintptr_t>(context));
    if (message != 25 || !r) return message == 25 ? -2 : 0;
    const auto* f = static_cast<const WAVEFORMATEX*>(format);
    if (!f || f->nChannels != 2 || f->wBitsPerSample != 32) return -2;
    // The busses' user values are their track numbers (one more).
    const DWORD_PTR index = self->ordinal[r->pBus];
    if (index == 0) return -2;
    const Track& t = self->tracks[index - 1];
    Serve(t, r->llPosition, static_cast<float*>(buffer), frames);
    if (index == 1) {
      thread_local const pid_t tid = NoteRenderThread();
      self->renderer.store(pthread_self(), std::memory_order_relaxed);
      self->rendererId.store(tid, std::memory_order_relaxed);
      self->served.fetch_add(frames, std::memory_order_relaxed);
    }
    return frames;
  }

  std::vector<Track> tracks;
  // Bus to track number (one more), looked up in a small sorted table with no allocation.
  struct Ordinals {
    std::vector<std::pair<IQKMixerIn*, DWORD_PTR>> v;
    DWORD_PTR operator[](IQKMixerIn* bus) const {
      auto it = std::lower_bound(v.begin(), v.end(), std::make_pair(bus, DWORD_PTR(0)));
      return it != v.end() && it->first == bus ? it->second : 0;
    }
  } ordinal;
  std::atomic<pthread_t> renderer{};
  std::atomic<pid_t> rendererId{0};
  std::atomic<LONGLONG> served{0};  // frames of the first bus
};

HRESULT AgreeingHost(IQKTransport*, DWORD, DWORD*, ULONGLONG, LONGLONG*, HRESULT) { return S_OK; }

// The tracks of `busses` busses, each a little different.
void MakeTracks(BenchHost& host, DWORD busses) {
  host.tracks.resize(busses);
  for (DWORD b = 0; b < busses; ++b) {
    BenchHost::Track& t = host.tracks[b];
    t.frames.resize(2 * kTrackFrames);
    for (size_t i = 0; i < kTrackFrames; ++i) {
      t.frames[2 * i] = float(0.01 * std::sin(0.001 * double(i) * (b + 1)));
      t.frames[2 * i + 1] = float(0.01 * std::cos(0.0013 * double(i) * (b + 1)));
    }
  }
}

// The same mix by a plain loop: every bus served into a scratch buffer and summed into the mix with
// its left and right gains, the mix clipped into 16-bit frames.
struct PlainMix {
  PlainMix(const BenchHost& h, DWORD n) : host(h), frames(n), scratch(2 * n), mix(2 * n), device(2 * n) {}
  void Block() {
    const float left = 1.0f, right = 1.0f;
    std::fill(mix.begin(), mix.end(), 0.0f);
    for (const BenchHost::Track& t : host.tracks) {
      BenchHost::Serve(t, position, scratch.data(), frames);
      for (DWORD i = 0; i < frames; ++i) {
        mix[2 * i] += scratch[2 * i] * left;
        mix[2 * i + 1] += scratch[2 * i + 1] * right;
      }
    }
    for (DWORD i = 0; i < 2 * frames; ++i) {
      const float v = std::clamp(mix[i] * 32768.0f, -32768.0f, 32767.0f);
      device[i] = int16_t(std::lrint(v));
    }
    position += frames;
    benchmark::DoNotOptimize(device.data());
    benchmark::ClobberMemory();
  }
  const BenchHost& host;
  DWORD frames;
  std::vector<float> scratch, mix;
  std::vector<int16_t> device;
  LONGLONG position = 0;
};

// The plain loop block after block. Returns the seconds per block.
double PlainLoopSeconds(const BenchHost& host, DWORD frames) {
  PlainMix plain(host, frames);
  const int blocks = int(std::max<DWORD>(2000, 2000000 / (frames * DWORD(host.tracks.size()))));
  timespec a{}, b{};
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int k = 0; k < blocks; ++k) plain.Block();
    clock_gettime(CLOCK_MONOTONIC, &b);
    const double s = (double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) * 1e-9) / blocks;
    best = std::min(best, s);
  }
  return best;
}

// Args: clock (0 real, 1 automatic), busses, frames per device buffer.
void BM_HostPlay(benchmark::State& state) {
  const bool automatic = state.range(0) != 0;
  const DWORD busses = DWORD(state.range(1)), frames = DWORD(state.range(2));
  std::string dir = "/tmp/qkhostbench_" + std::to_string(getpid()) + "_XXXXXX";
  if (!mkdtemp(dir.data())) {
    state.SkipWithError("no scratch folder");
    return;
  }
  setenv("QK_REGISTRY_DIR", dir.c_str(), 1);
  std::filesystem::create_directory(dir + "/nodrivers");
  const auto wide = [](const std::string& a) { return std::u16string(a.begin(), a.end()); };
  const std::u16string drivers = wide(dir + "/nodrivers");
  QkAudioClasses_SetDriverFolder(drivers.c_str());
  std::ofstream(dir + "/mm.ini") << "[waveout.0]\nname=Sink\nbackend=null\n[wavein.0]\nname=In\nbackend=silence\n";
  const std::u16string ini = wide(dir + "/mm.ini");
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  WCHAR error[256] = {};
  QkPlat_MmLoadConfig(ini.c_str(), error, 256);
  QkPlat_SetClockMode(automatic ? "auto" : "real");
  QkPlat_RegisterClockThread(TRUE);

  BenchHost host;
  MakeTracks(host, busses);
  IQKMixer* mixer = nullptr;
  bool ok = Transport_Init(AgreeingHost, 0, 0x30000000u, 0x2, nullptr, nullptr) == S_OK;
  IMixerDriverModel* model = nullptr;
  ok = ok && Mixer_GetDriverModel(1, nullptr, &model) == S_OK && model->CreateMixer(&mixer, 1, 2, 1) == S_OK;
  if (model) model->Release();
  IQKTransport* transport = nullptr;
  ok = ok && Mixer_SetActive(mixer) == S_OK &&
       Transport_QueryInternalInterface(IID_IQKTransport, reinterpret_cast<void**>(&transport)) == S_OK &&
       transport->SetMixer(mixer) == S_OK;
  if (transport) transport->Release();
  for (DWORD b = 0; ok && b < busses; ++b) {
    ok = mixer->AddBus(0x80000000u, &host.tracks[b].bus) == S_OK;
    if (ok) host.ordinal.v.emplace_back(host.tracks[b].bus, b + 1);
  }
  std::sort(host.ordinal.v.begin(), host.ordinal.v.end());
  _tmixerhost record{};
  record.wfxMix = {WAVE_FORMAT_IEEE_FLOAT, 2, kRate, kRate * 8, 8, 32, 0};
  record.wfxOutput = {WAVE_FORMAT_PCM, 2, kRate, kRate * 4, 4, 16, 0};
  record.pfnHostCallback = &BenchHost::Callback;
  record.ullHostContext = reinterpret_cast<uintptr_t>(&host);
  record.dwKeepAudioOpen = 1;
  record.rtBufferPeriod = 4LL * frames * 10000000 / kRate + 1;  // four buffers of `frames`
  ok = ok && mixer->AttachHost(&host, &record) == S_OK;
  if (ok) mixer->SetProcessingEnabled(1);
  // An hour's play; the windows are taken once the first second has been served.
  ok = ok && Transport_StartRec(0x20000000u, 0, 3600LL * 10000000, 0, 0, 0, 1) == S_OK;
  for (int i = 0; ok && i < 1000 && host.served.load() < LONGLONG(kRate); ++i) Sleep(10);
  ok = ok && host.served.load() >= LONGLONG(kRate);
  if (!ok) state.SkipWithError("the play did not start");

  const double plain = ok ? PlainLoopSeconds(host, frames) : 0.0;
  double render = 0, process = 0;
  long allocs = 0, switches = 0, renderSwitches = 0;
  LONGLONG blocks = 0;
  for (auto _ : state) {
    if (!ok) break;
    clockid_t id{};
    pthread_getcpuclockid(host.renderer.load(), &id);
    const pid_t tid = host.rendererId.load();
    const long s0 = Switches(), t0 = Switches(tid);  // reading these allocates: outside the window
    const LONGLONG served0 = host.served.load();
    const double r0 = CpuSeconds(id), p0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const long a0 = g_heapCalls.load();
    Sleep(250);
    const long a1 = g_heapCalls.load();
    const double r1 = CpuSeconds(id), p1 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const long s1 = Switches(), t1 = Switches(tid);
    render += r1 - r0;
    process += p1 - p0;
    allocs += a1 - a0;
    switches += s1 - s0;
    renderSwitches += t1 - t0;
    blocks += (host.served.load() - served0) / frames;
  }
  if (ok && (Transport_GetStatus() & 0x2) == 0) state.SkipWithError("the play stopped by itself");
  if (ok) Transport_StopRec(1, 0, 0);
  if (mixer) mixer->DetachHost();
  for (BenchHost::Track& t : host.tracks)
    if (t.bus) t.bus->Release();
  Transport_Cleanup();
  if (mixer) mixer->Release();
  QkPlat_RegisterClockThread(FALSE);
  QkPlat_SetClockMode("real");
  QkPlat_MmLoadConfig(nullptr, nullptr, 0);
  QkAudioClasses_SetDriverFolder(nullptr);
  CoUninitialize();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (blocks <= 0) return;
  const double per = 1e6 / double(blocks);
  state.counters["render_us"] = render * per;
  state.counters["process_us"] = process * per;
  state.counters["plain_us"] = plain * 1e6;
  state.counters["ratio"] = render / double(blocks) / plain;
  state.counters["allocs"] = double(allocs) / double(blocks);
  state.counters["switches"] = double(switches) / double(blocks);
  state.counters["render_switches"] = double(renderSwitches) / double(blocks);
  state.SetLabel(g_renderPolicy.load() == SCHED_OTHER ? "render thread: time-sharing" : "render thread: real-time");
}
BENCHMARK(BM_HostPlay)
    ->ArgNames({"auto", "busses", "frames"})
    ->ArgsProduct({{0, 1}, {16, 64}, {64, 128, 256, 512}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor of any engine's handoff on this machine: a device thread that wakes every buffer
// period and hands the block to a render thread through a futex (an atomic's wait), both in the
// scheduling class the engine's rendering thread had in the play above; the render thread does
// nothing else, or the plain loop's mix of `busses` busses for each block. Reports the CPU time per
// block of the render thread and of the process.
void BM_PlainHandoff(benchmark::State& state) {
  const DWORD frames = DWORD(state.range(0)), busses = DWORD(state.range(1));
  BenchHost host;
  MakeTracks(host, busses);
  PlainMix plain(host, frames);
  const long periodNs = long(frames) * 1000000000L / long(kRate);
  std::atomic<unsigned> word{0};
  std::atomic<bool> stop{false};
  std::atomic<long> handed{0};
  const int policy = g_renderPolicy.load(), priority = g_renderPriority.load();
  const auto takeClass = [&] {
    sched_param p{};
    p.sched_priority = priority;
    if (policy != SCHED_OTHER) pthread_setschedparam(pthread_self(), policy, &p);
  };
  std::thread render([&] {
    takeClass();
    unsigned seen = 0;
    while (!stop.load()) {
      word.wait(seen);
      seen = word.load();
      if (busses) plain.Block();
      handed.fetch_add(1);
    }
  });
  std::thread device([&] {
    takeClass();
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stop.load()) {
      next.tv_nsec += periodNs;
      while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      word.fetch_add(1);
      word.notify_one();
    }
  });
  clockid_t id{};
  pthread_getcpuclockid(render.native_handle(), &id);
  double renderSeconds = 0, processSeconds = 0;
  long blocks = 0;
  for (auto _ : state) {
    const long h0 = handed.load();
    const double r0 = CpuSeconds(id), p0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    renderSeconds += CpuSeconds(id) - r0;
    processSeconds += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
    blocks += handed.load() - h0;
  }
  stop = true;
  device.join();
  word.fetch_add(1);
  word.notify_one();
  render.join();
  if (blocks <= 0) return;
  state.counters["render_us"] = renderSeconds * 1e6 / double(blocks);
  state.counters["process_us"] = processSeconds * 1e6 / double(blocks);
  state.SetLabel(policy == SCHED_OTHER ? "time-sharing" : "real-time");
}
BENCHMARK(BM_PlainHandoff)
    ->ArgNames({"frames", "busses"})
    ->ArgsProduct({{64, 128, 256, 512}, {0, 16, 64}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
