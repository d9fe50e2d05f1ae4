// The effect graph wrapper over a stand-in chain that processes on a thread of its own: delayed
// output (0 then full counts, event 0 once), live mode with its silent lead-in, pass-through,
// the open rules, ProbeDelay and MeasureTail, and the busses' use of the wrapper.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/mixer/qkgraphwrapper.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "fake_devices.h"

namespace {

WAVEFORMATEX GwStereo(DWORD rate = 48000) {
  WAVEFORMATEX f{};
  f.wFormatTag = 3;
  f.nChannels = 2;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 32;
  f.nBlockAlign = 8;
  f.nAvgBytesPerSec = rate * 8;
  return f;
}

// A chain of stereo float frames that runs its processing on its own thread: Deliver hands the
// piece over and returns once the thread has handled it, so the wrapper sees its samples arrive
// from another thread at a known point. Output lags input by `latency` frames (nothing comes out
// before that many frames went in); with `decayFrames` the output keeps a level of 0.1 for that
// many frames after the last non-zero input.
class ThreadedChain final : public IQKGraphBuilder {
 public:
  ThreadedChain(DWORD latency, DWORD decayFrames) : m_latency(latency), m_decay(decayFrames) {
    m_thread = std::thread([this] { Run_(); });
  }
  ~ThreadedChain() {
    {
      std::lock_guard<std::mutex> g(m_mutex);
      m_quit = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IQKGraphBuilder)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(SetNotifyCallback)(DWORD, QkGraphNotifyProc cb, void* ctx) override {
    std::lock_guard<std::mutex> g(m_mutex);
    m_notify = cb;
    m_ctx = ctx;
    return S_OK;
  }
  STDMETHOD(SetSite)(IUnknown*) override { return S_OK; }
  STDMETHOD(Run)() override { return S_OK; }
  STDMETHOD(Flush)() override {
    std::lock_guard<std::mutex> g(m_mutex);
    m_delay.clear();
    m_first = true;
    return S_OK;
  }
  STDMETHOD(SetStartTime)(LONGLONG t) override {
    startTime = t;
    return S_OK;
  }
  STDMETHOD(Stop)() override { return S_OK; }
  STDMETHOD(SetFormat)(const WAVEFORMATEX*, DWORD) override { return S_OK; }
  STDMETHOD(GetOutputFormat)(WAVEFORMATEXTENSIBLE* f) override {
    std::memset(f, 0, sizeof *f);
    f->Format = GwStereo();
    return S_OK;
  }
  STDMETHOD(SetProperty)(DWORD id, const LONGLONG* v) override {
    if (id == QKGRAPH_PROP_LATENCY_LIMIT) latencyLimit = *v;
    return S_OK;
  }
  STDMETHOD(GetProperty)(DWORD id, LONGLONG* v) override {
    *v = id == QKGRAPH_PROP_LATENCY ? m_latency : 0;
    return S_OK;
  }
  STDMETHOD(GetInputBuffer)(BYTE** data, DWORD* bytes) override {
    *data = reinterpret_cast<BYTE*>(m_input);
    *bytes = sizeof m_input;
    return S_OK;
  }
  STDMETHOD(ReturnSample)(BYTE* data, IUnknown*) override {
    std::lock_guard<std::mutex> g(m_mutex);
    for (auto it = m_out.begin(); it != m_out.end(); ++it)
      if (reinterpret_cast<BYTE*>(it->get()) == data) {
        m_out.erase(it);
        ++returned;
        break;
      }
    return S_OK;
  }
  STDMETHOD(Deliver)(BYTE* buffer, DWORD bytes, LONGLONG, LONGLONG, DWORD, LONGLONG, double, DWORD) override {
    std::unique_lock<std::mutex> g(m_mutex);
    m_job.assign(reinterpret_cast<float*>(buffer), reinterpret_cast<float*>(buffer + bytes));
    m_pending = true;
    m_cv.notify_all();
    m_cv.wait(g, [this] { return !m_pending; });
    return S_OK;
  }
  STDMETHOD(SetChainFlag)(DWORD) override { return S_OK; }
  STDMETHOD(SetStateCallback)(QkGraphStateProc, void*) override { return S_OK; }
  STDMETHOD(PassThrough)(DWORD, DWORD count, const void*) override {
    passed += count;
    return S_OK;
  }

  std::atomic<ULONG> refs{1};
  std::atomic<LONG> returned{0};
  std::atomic<DWORD> passed{0};
  LONGLONG latencyLimit = 0;
  LONGLONG startTime = -1;
  std::thread::id threadId() const { return m_thread.get_id(); }

 private:
  void Run_() {
    std::unique_lock<std::mutex> g(m_mutex);
    for (;;) {
      m_cv.wait(g, [this] { return m_quit || m_pending; });
      if (m_quit) return;
      for (size_t i = 0; i + 1 < m_job.size(); i += 2) {
        float l = m_job[i], r = m_job[i + 1];
        if (m_decay) {
          m_since = (l != 0.0f || r != 0.0f) ? 0 : m_since + 1;
          if (m_since > 0 && m_since <= m_decay) l = r = 0.1f;
        }
        m_delay.push_back(l);
        m_delay.push_back(r);
      }
      size_t frames = m_delay.size() / 2;
      if (frames > m_latency) {
        size_t n = frames - m_latency;
        auto sample = std::make_unique<float[]>(2 * n);
        for (size_t i = 0; i < 2 * n; ++i) {
          sample[i] = m_delay.front();
          m_delay.pop_front();
        }
        BYTE* data = reinterpret_cast<BYTE*>(sample.get());
        m_out.push_back(std::move(sample));
        DWORD flags = m_first ? QKGRAPH_SAMPLE_FIRST : 0;
        m_first = false;
        QkGraphNotifyProc cb = m_notify;
        void* ctx = m_ctx;
        g.unlock();
        if (cb) cb(ctx, QKGRAPH_EVENT_SAMPLE, nullptr, data, static_cast<DWORD>(n * 8), flags);
        g.lock();
      }
      m_pending = false;
      m_cv.notify_all();
    }
  }

  DWORD m_latency, m_decay;
  DWORD m_since = 0x7FFFFFFF;
  float m_input[2 * 4096] = {};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<float> m_job;
  bool m_pending = false, m_quit = false, m_first = true;
  std::deque<float> m_delay;
  std::vector<std::unique_ptr<float[]>> m_out;
  QkGraphNotifyProc m_notify = nullptr;
  void* m_ctx = nullptr;
  std::thread m_thread;
};

// Event values as the wrapper reports them, from whichever thread.
struct GwEvents {
  std::mutex m;
  std::vector<DWORD> values;
  int Count(DWORD v) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (DWORD x : values) n += x == v;
    return n;
  }
};
void GwOnEvent(IQkTrkGraph*, DWORD code, ULONGLONG context, DWORD value) {
  auto* e = reinterpret_cast<GwEvents*>(static_cast<uintptr_t>(context));
  EXPECT_EQ(code, 3u);
  std::lock_guard<std::mutex> g(e->m);
  e->values.push_back(value);
}

// Block k of the input: left k x 10000 + frame, right its negation.
std::vector<float> GwBlock(DWORD k, DWORD frames) {
  std::vector<float> v(2 * frames);
  for (DWORD i = 0; i < frames; ++i) {
    v[2 * i] = static_cast<float>(k * 10000 + i + 1);
    v[2 * i + 1] = -v[2 * i];
  }
  return v;
}

class GraphWrapperTest : public ::testing::Test {
 protected:
  void Attach(DWORD latency, DWORD decay = 0) {
    chain = std::make_unique<ThreadedChain>(latency, decay);
    w->SetEventCallbackEx(GwOnEvent, reinterpret_cast<uintptr_t>(&events));
    ASSERT_EQ(w->SetGraph(chain.get()), S_OK);
  }
  void TearDown() override {
    if (w) {
      w->Close();
      w->SetGraph(nullptr);
      EXPECT_EQ(w->Release(), 0u);
    }
    if (chain) {
      EXPECT_EQ(chain->refs.load(), 1u);
    }
  }
  CGraphWrapper* w = new CGraphWrapper(0, 0);
  std::unique_ptr<ThreadedChain> chain;
  GwEvents events;
};

TEST_F(GraphWrapperTest, DelayedChainOnAnotherThreadGivesZeroThenFullBlocks) {
  Attach(1024);
  const WAVEFORMATEX f = GwStereo();
  ASSERT_EQ(w->Open(&f, 100000, nullptr, 0), S_OK);
  EXPECT_EQ(chain->latencyLimit, 100000);
  ASSERT_EQ(w->Seek(0), S_OK);
  EXPECT_EQ(chain->startTime, 0);
  std::vector<DWORD> counts;
  for (DWORD k = 0; k < 5; ++k) {
    std::vector<float> b = GwBlock(k, 1024);
    DWORD silence = 0;
    HRESULT got = w->Process(b.data(), k * 1024, 1024, k == 0, 0, 120.0, &silence, 0);
    counts.push_back(static_cast<DWORD>(got));
    if (k > 0) {
      EXPECT_EQ(b[0], static_cast<float>((k - 1) * 10000 + 1)) << k;  // the block before, delayed
      EXPECT_EQ(b[2 * 1023 + 1], -static_cast<float>((k - 1) * 10000 + 1024));
      EXPECT_EQ(silence, 0u);
    }
  }
  EXPECT_EQ(counts, (std::vector<DWORD>{0, 1024, 1024, 1024, 1024}));
  EXPECT_EQ(events.Count(0), 1);  // the chain fell behind once
  EXPECT_EQ(w->PendingOutput(), 0);
  EXPECT_EQ(chain->returned.load(), 4);  // every consumed sample went back to the chain
  LONGLONG latency = 0;
  ASSERT_EQ(w->GetLatency(&latency, 0), S_OK);
  EXPECT_EQ(latency, 1024);
}

TEST_F(GraphWrapperTest, LiveModePlaysSilenceFirstThenKeepsInStep) {
  Attach(1024);
  const WAVEFORMATEX f = GwStereo();
  ASSERT_EQ(w->Open(&f, 100000, nullptr, 0), S_OK);
  ASSERT_EQ(w->Seek(0), S_OK);
  // Every call answers the full count; the first non-silent frame is block 0's first frame.
  LONG lead = -1;
  for (DWORD k = 0; k < 6; ++k) {
    std::vector<float> b = GwBlock(k, 1024);
    EXPECT_EQ(w->Process(b.data(), k * 1024, 1024, 0, 0, 120.0, nullptr, 1), 1024) << k;
    for (DWORD i = 0; i < 1024 && lead < 0; ++i)
      if (b[2 * i] != 0.0f) {
        lead = static_cast<LONG>(k * 1024 + i);
        EXPECT_EQ(b[2 * i], 1.0f);
      }
  }
  // The lead-in is the chain's delay as the wrapper meets it: its latency plus the block it
  // held back.
  EXPECT_EQ(lead, 2048);
  EXPECT_EQ(w->Drain(nullptr, 10, nullptr), E_UNEXPECTED);  // no drain while live
}

TEST_F(GraphWrapperTest, OpenRulesPassThroughAndEnable) {
  std::vector<float> b(2 * 64, 0.5f);
  EXPECT_EQ(w->Process(b.data(), 0, 64, 0, 0, 120.0, nullptr, 0), E_UNEXPECTED);
  EXPECT_EQ(w->Seek(0), E_UNEXPECTED);
  EXPECT_EQ(w->Close(), S_FALSE);
  DWORD s = 1;
  EXPECT_EQ(w->Drain(b.data(), 64, &s), E_UNEXPECTED);
  EXPECT_EQ(s, 0u);
  // Without a chain the transport operations answer S_OK once open.
  const WAVEFORMATEX f = GwStereo();
  ASSERT_EQ(w->Open(&f, 100000, nullptr, 1), S_OK);
  EXPECT_EQ(events.Count(1), 0);  // no callback was set before this open
  EXPECT_EQ(w->Seek(0), S_OK);
  EXPECT_EQ(w->Reset(), S_OK);
  EXPECT_EQ(w->Stop(), S_OK);
  ASSERT_EQ(w->Close(), S_OK);
  // With a pass-through wrapper an ended chain passes the block and answers its count.
  Attach(1024);
  ASSERT_EQ(w->Open(&f, 100000, nullptr, 1), S_OK);
  EXPECT_EQ(events.Count(1), 1);  // opened while the output flowed
  EXPECT_EQ(w->Process(b.data(), 0, 64, 1, 0, 120.0, nullptr, 0), 64);  // falls behind: ends
  EXPECT_TRUE(w->Ended());
  EXPECT_EQ(w->IsActive(), S_FALSE);
  EXPECT_EQ(w->Process(b.data(), 64, 64, 0, 0, 120.0, nullptr, 0), 64);
  EXPECT_EQ(chain->passed.load(), 64u);
  EXPECT_EQ(b[0], 0.5f);  // the buffer keeps its input
  // Enable answers whether anything changed.
  EXPECT_EQ(w->Enable(1), S_FALSE);
  EXPECT_EQ(w->Enable(0), S_OK);
  EXPECT_EQ(w->IsEnabled(), S_FALSE);
  EXPECT_EQ(w->Enable(1), S_OK);
  // Interfaces.
  void* p = nullptr;
  ASSERT_EQ(w->QueryInterface(IID_IQkTrkGraph2, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
  EXPECT_EQ(w->QueryInterface(IID_IQKMixerIn, &p), E_NOINTERFACE);
}

TEST_F(GraphWrapperTest, ProbeDelayAndTail) {
  Attach(1024);
  EXPECT_EQ(w->ProbeDelay(), S_OK);  // the delayed chain fell behind
  EXPECT_FALSE(w->IsOpen());
  w->SetGraph(nullptr);
  chain.reset();
  Attach(0, 24000);  // no delay, a 0.5 s decay at 48 kHz
  EXPECT_EQ(w->ProbeDelay(), S_FALSE);
  const BYTE zero[16] = {}, one[16] = {1};
  WAVEFORMATEX f = GwStereo();
  LONGLONG tail = -1;
  ASSERT_EQ(w->MeasureTail(zero, &f, 100000, &tail, nullptr), S_OK);
  EXPECT_NEAR(static_cast<double>(tail), 24000.0, 2.0);
  EXPECT_EQ(w->MeasureTail(one, &f, 100000, &tail, nullptr), E_UNEXPECTED);
  WAVEFORMATEX pcm = f;
  pcm.wFormatTag = 1;
  EXPECT_EQ(w->MeasureTail(zero, &pcm, 100000, &tail, nullptr), E_UNEXPECTED);
}

// A bus gets this wrapper when no other factory is set; the chain comes from the installed
// creator, or GetTrackGraph answers E_NOTIMPL without one.
ThreadedChain* g_created = nullptr;
HRESULT GwCreateChain(IQKGraphBuilder** chain) {
  g_created->AddRef();
  *chain = g_created;
  return S_OK;
}

TEST(GraphWrapperBusTest, BussesUseTheWrapperAndItsChainCreator) {
  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  CQKMixer* mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
  IQKMixer* itf = nullptr;
  ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
  ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), S_OK);
  CQKVMixerIn* bus = nullptr;
  ASSERT_EQ(itf->GetBusByIndex(reinterpret_cast<IQKMixerIn**>(&bus), BUSTYPE_MAIN, 0), S_OK);
  IUnknown* graph = nullptr;
  EXPECT_EQ(bus->GetTrackGraph(&graph, 0), E_NOTIMPL);
  {
    ThreadedChain chain(0, 0);
    g_created = &chain;
    QkGraphWrapper_SetChainCreator(GwCreateChain);
    ASSERT_EQ(bus->GetTrackGraph(&graph, 0), S_OK);
    EXPECT_EQ(graph, static_cast<IUnknown*>(&chain));
    graph->Release();
    ASSERT_NE(bus->GraphWrapper(), nullptr);
    EXPECT_EQ(bus->IsGraphActive(), S_OK);
    ASSERT_EQ(bus->SetTrackGraph(nullptr, 0), S_OK);
    QkGraphWrapper_SetChainCreator(nullptr);
    EXPECT_EQ(chain.refs.load(), 1u);
  }
  bus->Release();
  EXPECT_EQ(itf->Release(), 0u);
}

}  // namespace
