// A bus's effect graphs through a recording stand-in of the graph wrapper: creation on demand,
// replacement and removal, opening with the bus's period and format, enable and bypass, the
// wrapper's callbacks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "fake_devices.h"

namespace {

// The recording wrapper turns calls such as opening, closing or enabling into strings in a shared
// CallRecorder, so the tests can compare exact call sequences as well as return codes. The fixture
// installs a factory that returns this wrapper, then builds a mixer over a fake audio class and
// borrows its first main bus. Graph calls on that bus reach the factory, the new wrapper and
// finally the recorder. The last test runs without the fixture, because it needs the bus's own
// default wrapper.
class RecordingWrapper : public CQkGraphWrapperBase {
 public:
  explicit RecordingWrapper(CallRecorder* rec) : m_rec(rec) {}
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG n = --refs;
    // The count starts at 1, so whoever receives a new wrapper owns it without an AddRef. The
    // result is kept in a local because the members are gone after the delete.
    if (n == 0) {
      m_rec->Add("wrapper.gone");
      delete this;
    }
    return n;
  }
  STDMETHOD(GetGraph)(IUnknown** graph, LONG which, ULONGLONG) override {
    m_rec->Add("GetGraph(" + std::to_string(which) + ")");
    *graph = m_graph;
    // The caller gets its own reference, as COM requires. An empty graph is still a success, with
    // null written to the output.
    if (m_graph) m_graph->AddRef();
    return S_OK;
  }
  STDMETHOD(SetGraph)(IUnknown* graph) override {
    m_rec->Add(graph ? "SetGraph" : "SetGraph(null)");
    m_graph = graph;
    return S_OK;
  }
  STDMETHOD(Open)(const WAVEFORMATEX* format, LONGLONG p, IReferenceClock*, DWORD) override {
    // Channel count and period go into the text, so a test sees which format and period the bus
    // chose.
    m_rec->Add("Open(" + std::to_string(format->nChannels) + "ch," + std::to_string(p) + ")");
    return S_OK;
  }
  STDMETHOD(Close)() override {
    m_rec->Add("Close");
    return S_OK;
  }
  STDMETHOD(Seek)(DWORD) override { return S_OK; }
  STDMETHOD(Reset)() override { return S_OK; }
  // Callback and context are kept together so that a test can call back into the bus as a real
  // graph would.
  STDMETHOD(SetTimeCallback)(QkTrkGraphTimeCallback cb, ULONGLONG ctx) override {
    timeCallback = cb;
    timeContext = ctx;
    return S_OK;
  }
  STDMETHOD(SetEventCallback)(QkTrkGraphEventCallback cb, ULONGLONG ctx) override {
    eventCallback = cb;
    eventContext = ctx;
    return S_OK;
  }
  STDMETHOD(GetLatency)(LONGLONG* latency, LONG) override {
    *latency = 480;
    return S_OK;
  }
  STDMETHOD(IsRestarting)() override { return S_FALSE; }
  STDMETHOD(IsActive)() override { return S_OK; }
  STDMETHOD(Enable)(DWORD on) override {
    m_rec->Add("Enable(" + std::to_string(on) + ")");
    return S_OK;
  }

  ULONG refs = 1;
  QkTrkGraphTimeCallback timeCallback = nullptr;
  QkTrkGraphEventCallback eventCallback = nullptr;
  ULONGLONG timeContext = 0, eventContext = 0;

 private:
  CallRecorder* m_rec;
  IUnknown* m_graph = nullptr;
};

CallRecorder* g_wrapperCalls = nullptr;
RecordingWrapper* g_lastWrapper = nullptr;

// The factory is a plain function pointer without a context argument, so the recorder has to reach
// it through a global set beforehand.
HRESULT MakeRecordingWrapper(IQKMixerIn*, DWORD, CQkGraphWrapperBase** out) {
  g_lastWrapper = new RecordingWrapper(g_wrapperCalls);
  *out = g_lastWrapper;
  return S_OK;
}

// The test keeps this object on the stack, so the counts are constants and Release never deletes.
struct Graph : IUnknown {
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
};

// Argument and context land in separate digits: argument 7 with context 5 gives 7005, which proves
// that both arrived.
HRESULT TimeAnswer(IQKMixer*, IQKMixerIn*, DWORD argument, LONGLONG* time, ULONGLONG context) {
  *time = static_cast<LONGLONG>(argument) * 1000 + static_cast<LONGLONG>(context);
  return S_OK;
}

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wrapperCalls = &rec;
    QkMixer_SetGraphWrapperFactory(MakeRecordingWrapper);
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), S_OK);
    ASSERT_EQ(itf->GetBusByIndex(reinterpret_cast<IQKMixerIn**>(&bus), BUSTYPE_MAIN, 0), S_OK);
    // The mixer keeps the bus alive, so the pointer stays usable until TearDown without a
    // reference of its own.
    bus->Release();
  }
  void TearDown() override {
    // A result of 0 shows that the test leaked no mixer reference. The factory is reset only
    // afterwards, so that later tests get the default wrapper.
    EXPECT_EQ(itf->Release(), 0u);
    QkMixer_SetGraphWrapperFactory(nullptr);
  }
  // The recorder must outlive the mixer, since wrappers released during TearDown still write to
  // it.
  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  CQKVMixerIn* bus = nullptr;
};

TEST_F(GraphTest, WrapperMadeOnDemandEnabledUnlessBypassed) {
  rec.Clear();
  // Without a wrapper the answer is S_FALSE, and the null output pointer is accepted.
  EXPECT_EQ(bus->GetGraphLatency(nullptr, 1), S_FALSE);
  // A non-null start value shows that the call really writes null.
  IUnknown* g = reinterpret_cast<IUnknown*>(1);
  ASSERT_EQ(bus->GetTrackGraph(&g, 1), S_OK);
  EXPECT_EQ(g, nullptr);  // an empty graph
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"GetGraph(1)", "Enable(1)"}));
  LONGLONG latency = 0;
  EXPECT_EQ(bus->GetGraphLatency(&latency, 1), S_OK);
  EXPECT_EQ(latency, 480);
  EXPECT_EQ(bus->IsGraphActive(), S_OK);

  // Bypass follows to the wrapper; the same state again answers S_FALSE.
  EXPECT_EQ(bus->IsGraphEnabled(), 1u);
  EXPECT_EQ(bus->SetGraphEnabled(1), S_FALSE);
  EXPECT_EQ(bus->SetGraphEnabled(0), S_OK);
  EXPECT_EQ(bus->IsGraphEnabled(), 0u);
  EXPECT_EQ(rec.Calls().back(), "Enable(0)");
  // A wrapper made while bypassed stays off.
  IQKMixerIn* master = nullptr;
  ASSERT_EQ(itf->GetBusByIndex(&master, BUSTYPE_MASTER, 0), S_OK);
  master->SetGraphEnabled(0);
  rec.Clear();
  ASSERT_EQ(master->GetTrackGraph(&g, -1), S_OK);  // a stereo mixer: the main graph
  // The bypassed bus sends no Enable call at all, not even Enable(0).
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"GetGraph(-1)"}));
  EXPECT_EQ(static_cast<CQKVMixerIn*>(master)->SurroundGraphWrapper(), nullptr);
  master->Release();

  // The wrapper's callbacks: time requests reach the host's callback, event 3 the host.
  RecordingWrapper* w = static_cast<RecordingWrapper*>(bus->GraphWrapper());
  LONGLONG t = 0;
  // The host callback is looked up at each request: the same registered callback answers S_FALSE
  // now and succeeds once the host sets its function.
  EXPECT_EQ(w->timeCallback(7, &t, w->timeContext), S_FALSE);  // no host callback
  ASSERT_EQ(itf->SetGraphTimeCallback(TimeAnswer, 5), S_OK);
  EXPECT_EQ(w->timeCallback(7, &t, w->timeContext), S_OK);
  EXPECT_EQ(t, 7005);
  EXPECT_EQ(w->eventCallback(3, w->eventContext), S_FALSE);  // no host interface
  EXPECT_EQ(w->eventCallback(4, w->eventContext), S_OK);
}

TEST_F(GraphTest, ReplacementOpensWithThePeriodOverTheBufferCount) {
  mixer->SetBufferLayout(1000000, 4);  // 100 ms in 4 buffers
  WAVEFORMATEX f{};
  f.wFormatTag = 3;
  f.nChannels = 2;
  f.nSamplesPerSec = 48000;
  f.wBitsPerSample = 32;
  f.nBlockAlign = 8;
  f.nAvgBytesPerSec = 384000;
  // Preparing a bus can also prepare the one it routes to, so the route is cut to keep this
  // Prepare on the one bus.
  bus->SetRouteTarget(nullptr);
  ASSERT_EQ(bus->Prepare(&f, 0), S_OK);
  Graph graph;
  rec.Clear();
  ASSERT_EQ(bus->SetTrackGraph(&graph, 1), S_OK);
  // The old graph is closed before the new one is set, and Open follows because the bus is already
  // prepared. The period is 1000000 / 4 = 250000 units of 100 ns, or 25 ms per buffer.
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"Enable(1)", "Close", "SetGraph", "Open(2ch,250000)"}));
  EXPECT_EQ(bus->GraphWrapper()->period, 250000);
  EXPECT_EQ(bus->GraphWrapper()->surround, 0u);
  rec.Clear();
  ASSERT_EQ(bus->Unprepare(), S_OK);
  // Unpreparing closes the graph but keeps the wrapper, as no "wrapper.gone" appears.
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"Close"}));
  rec.Clear();
  ASSERT_EQ(bus->SetTrackGraph(nullptr, 1), S_OK);
  // Removal closes again even after Unprepare did, so a wrapper must accept a repeated Close.
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"Close", "SetGraph(null)", "wrapper.gone"}));
  EXPECT_EQ(bus->GraphWrapper(), nullptr);
  EXPECT_EQ(bus->SetTrackGraph(nullptr, 1), S_FALSE);
  // The bus's last wrapper goes with the bus.
  ASSERT_EQ(bus->SetTrackGraph(&graph, 1), S_OK);
  rec.Clear();
}

// Without a factory of the test's own the bus makes the render paths' wrapper; without a chain
// creator that wrapper has no chain to hand out.
TEST(GraphWrapperFactory, WithoutAChainCreatorThereIsNoGraph) {
  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  CQKMixer* mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
  IQKMixer* itf = nullptr;
  ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
  ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), S_OK);
  IQKMixerIn* bus = nullptr;
  ASSERT_EQ(itf->GetBusByIndex(&bus, BUSTYPE_MAIN, 0), S_OK);
  IUnknown* g = nullptr;
  EXPECT_EQ(bus->GetTrackGraph(&g, 1), E_NOTIMPL);
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(bus->IsGraphRestarting(), S_FALSE);
  // Internal interfaces: the mixer answers for itself.
  void* m = nullptr;
  ASSERT_EQ(bus->QueryInternalInterface(IID_IQKMixer, &m), S_OK);
  EXPECT_EQ(m, static_cast<void*>(itf));
  // The internal query handed out a counted reference. Without this Release the final count below
  // would not reach 0.
  static_cast<IQKMixer*>(m)->Release();
  bus->Release();
  EXPECT_EQ(itf->Release(), 0u);
}

}  // namespace
