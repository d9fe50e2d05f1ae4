// The track effect graph: frames in, the chain's timed output back out of its queue; latency
// reported as short output, skipping while short, restarts dropping stale output, the tail of a
// chain after its input ended, the tail measurement, and the signal test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/qkprogress.h"
#include "base/qkresult.h"
#include "trkgraph_fixture.h"

namespace {

using trktest::EventLog;
using trktest::FakeChain;
using trktest::Float32;
using trktest::Pcm16;

// 16-bit frames whose samples count up from a start value (both channels alike).
std::vector<int16_t> Ramp(DWORD frames, WORD channels, int start) {
  // Samples are interleaved: Ramp(2, 2, 5) gives 5, 5, 6, 6. Comparing a block with a ramp
  // therefore checks where the block starts and that no frame was lost, repeated or swapped.
  std::vector<int16_t> v(size_t(frames) * channels);
  for (DWORD i = 0; i < frames; ++i)
    for (WORD c = 0; c < channels; ++c) v[size_t(i) * channels + c] = int16_t(start + int(i));
  return v;
}

// Each test gets a fresh graph, a fake chain and an event log. The graph is created without a
// chain, so a test either attaches chain_ through OpenFake or SetGraph, or has the library make
// one with GetGraph. The checks in TearDown run after every test, so a test must release whatever
// extra references it took.
class TrkGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IQkTrkGraph2* g = nullptr;
    ASSERT_EQ(QkMixer_CreateTrackGraph2(&g), S_OK);
    // The factory hands out an interface; the cast to the concrete class holds only while the
    // factory makes a CTrkGraph.
    graph_ = static_cast<CTrkGraph*>(g);
    // The log's address travels as the callback's context value. The log is a fixture member, so
    // it outlives the graph, which TearDown releases.
    graph_->SetEventProc(&EventLog::Proc, ULONG_PTR(&log_));
  }
  void TearDown() override {
    // The result of Close is not checked because some tests leave the graph closed, and closing
    // again then answers S_FALSE. Closing and detaching come before the counts are read, since
    // both can still hand samples or references back to the chain.
    graph_->Close();
    EXPECT_EQ(graph_->SetGraph(nullptr), S_OK);
    EXPECT_EQ(graph_->Release(), 0u);
    EXPECT_EQ(chain_.Outstanding(), 0u) << "every output sample goes back to the chain";
    // The fake is a plain member and not heap allocated; the one reference left is the fixture's
    // own. A higher count means the graph kept a reference after being detached.
    EXPECT_EQ(chain_.refs, 1u);
  }
  // The fake chain attached and the graph opened and started at frame 0.
  void OpenFake(const WAVEFORMATEX& f, DWORD skip = 0) {
    // A failing ASSERT in this helper ends the helper and not the calling test, which then runs on
    // with a graph that may not be open.
    ASSERT_EQ(graph_->SetGraph(static_cast<IQKGraphBuilder*>(&chain_)), S_OK);
    ASSERT_EQ(graph_->Open(&f, 100000, nullptr, skip), S_OK);
    ASSERT_EQ(graph_->Seek(0), S_OK);
    // Events raised while attaching and opening are dropped, so the counts in the tests cover
    // processing alone.
    log_.values.clear();
  }

  CTrkGraph* graph_ = nullptr;
  FakeChain chain_;
  EventLog log_;
};

TEST_F(TrkGraphTest, InterfacesStatesAndTailSwitch) {
  IQkTrkGraph* one = nullptr;
  ASSERT_EQ(QkAudio_CreateTrackGraph(&one), S_OK);
  IUnknown* two = nullptr;
  ASSERT_EQ(one->QueryInterface(IID_IQkTrkGraph2, reinterpret_cast<void**>(&two)), S_OK);
  // The second interface is expected at the same address as the first, so both pointers name one
  // object, and the query's extra reference has to be released separately below.
  EXPECT_EQ(static_cast<void*>(two), static_cast<void*>(one));
  // Starting from a non-null value proves that a refused query clears the output pointer.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(one->QueryInterface(IID_IQKGraphBuilder, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  two->Release();
  EXPECT_EQ(one->Release(), 0u);
  EXPECT_EQ(QkMixer_CreateTrackGraph(nullptr), E_POINTER);

  // Closed: everything but Close is unexpected.
  BYTE buf[64] = {};
  // Closing a closed graph is harmless and reported as S_FALSE, which is what lets TearDown call
  // Close after any test.
  EXPECT_EQ(graph_->Close(), S_FALSE);
  EXPECT_EQ(graph_->Seek(0), E_UNEXPECTED);
  EXPECT_EQ(graph_->Reset(), E_UNEXPECTED);
  EXPECT_EQ(graph_->Stop(), E_UNEXPECTED);
  EXPECT_EQ(graph_->Process(buf, 0, 4, 0, 0, 120.0, nullptr, 0), E_UNEXPECTED);
  EXPECT_EQ(graph_->Drain(buf, 4, nullptr), E_UNEXPECTED);

  // The tail switch answers whether it changed.
  EXPECT_EQ(graph_->IsEnabled(), 1);
  // The switch starts out on, so the first Enable(1) changes nothing and gives S_FALSE; turning it
  // off gives S_OK once and S_FALSE on the repeat.
  EXPECT_EQ(graph_->Enable(1), S_FALSE);
  EXPECT_EQ(graph_->Enable(0), S_OK);
  EXPECT_EQ(graph_->Enable(0), S_FALSE);
  EXPECT_EQ(graph_->IsEnabled(), 0);

  // A frame size of 0 cannot be opened; the chain's filter count comes through.
  WAVEFORMATEX bad = Pcm16(44100, 2);
  bad.nBlockAlign = 0;
  EXPECT_EQ(graph_->Open(&bad, 100000, nullptr, 0), E_INVALIDARG);
  // With no chain attached the count is 0 and not an error; the 3 further down is the fake chain's
  // own answer.
  EXPECT_EQ(graph_->GetFilterCount(), 0u);
  ASSERT_EQ(graph_->SetGraph(static_cast<IQKGraphBuilder*>(&chain_)), S_OK);
  EXPECT_EQ(graph_->GetFilterCount(), 3u);
  // Attaching is enough to install the graph's state callback; the graph has not been opened
  // successfully at this point.
  EXPECT_NE(chain_.stateProc, nullptr);
}

// The library's own chain without effects gives every block straight back.
TEST_F(TrkGraphTest, ChainWithoutLatencyGivesEveryFrame) {
  // With no chain attached, GetGraph makes one and keeps it. The second call returns the same
  // object with a reference of its own, hence the immediate release of the duplicate.
  IUnknown* made = nullptr;
  ASSERT_EQ(graph_->GetGraph(&made, 0, 0), S_OK);
  ASSERT_NE(made, nullptr);
  IUnknown* again = nullptr;
  ASSERT_EQ(graph_->GetGraph(&again, 0, 0), S_OK);
  EXPECT_EQ(again, made);
  again->Release();

  const WAVEFORMATEX f = Pcm16(44100, 2);
  ASSERT_EQ(graph_->Open(&f, 100000, nullptr, 0), S_OK);
  ASSERT_EQ(graph_->Seek(0), S_OK);
  DWORD position = 0;
  for (DWORD n : {441u, 1000u, 2000u}) {
    // Starting each ramp at the stream position (0, 441, 1441) makes every block's content
    // different, so a block held back and delivered one call late would show up.
    std::vector<int16_t> data = Ramp(n, 2, int(position));
    const std::vector<int16_t> in = data;
    // Process works in place and returns the number of frames it produced as an HRESULT. A plain
    // success check would miss short output, so the exact count is compared.
    ASSERT_EQ(graph_->Process(data.data(), position, n, 0, 0, 120.0, nullptr, 0), HRESULT(n)) << n;
    EXPECT_EQ(data, in);
    position += n;
  }
  EXPECT_EQ(graph_->IsActive(), 1);
  EXPECT_EQ(log_.Count(QKTRKGRAPH_EVENT_SHORT), 0);
  EXPECT_EQ(graph_->PendingOutput(), 0);
  // S_OK from the probe means no latency; a chain that holds frames back gives S_FALSE, as the
  // next test shows.
  EXPECT_EQ(graph_->ProbeDelay(), S_OK);
  made->Release();
}

TEST_F(TrkGraphTest, LatencyMakesOutputShortOnce) {
  chain_.latency = 512;
  OpenFake(Pcm16(44100, 2));
  std::vector<int16_t> a = Ramp(1024, 2, 0);
  // The chain keeps 512 of the 1024 frames, so 512 come back, and that shortfall marks the graph
  // as not active.
  EXPECT_EQ(graph_->Process(a.data(), 0, 1024, 0, 0, 120.0, nullptr, 0), 512);
  // 1024 elements are 512 stereo frames, the part of the buffer that was filled.
  EXPECT_EQ(std::vector<int16_t>(a.begin(), a.begin() + 1024), Ramp(512, 2, 0));
  EXPECT_EQ(graph_->IsActive(), 0);
  std::vector<int16_t> b = Ramp(1024, 2, 1024);
  // The 512 frames held from the first block come out first, followed by the first 512 of this
  // one: frames 512 to 1535 of the stream, a full block again.
  EXPECT_EQ(graph_->ProcessShort(b.data(), 1024, 1024, 0, 0, 120.0), 1024);
  EXPECT_EQ(b, Ramp(1024, 2, 512)) << "the output continues where the first block's left off";
  EXPECT_EQ(log_.Count(QKTRKGRAPH_EVENT_SHORT), 1);
  // Getting a full block back does not make the graph active again; that takes the chain's own
  // notification below.
  EXPECT_EQ(graph_->IsActive(), 0);
  chain_.Event(QKGRAPH_NOTIFY_CONNECTED);  // the chain says its output is live
  EXPECT_EQ(graph_->IsActive(), 1);
  // The probe sees the same latency.
  graph_->Close();
  EXPECT_EQ(graph_->ProbeDelay(), S_FALSE);
  EXPECT_FALSE(graph_->IsOpen());
}

// Once output is short, with the graph's or the call's skip flag, the caller's data passes unchanged
// and no more input reaches the chain.
TEST_F(TrkGraphTest, SkipWhenShortPassesDataThrough) {
  // Both routes to the same behaviour: first the flag is given to Open and the calls pass 0, then
  // Open gets 0 and each call passes 1.
  for (DWORD graphSkip : {1u, 0u}) {
    SCOPED_TRACE(graphSkip);
    chain_.latency = 512;
    chain_.deliveredStarts.clear();
    OpenFake(Pcm16(44100, 2), graphSkip);
    for (int i = 0; i < 3; ++i) {
      std::vector<int16_t> data = Ramp(1024, 2, 100 * i);
      // The first block does reach the chain, which returns 512 of 1024 frames. That is short, so
      // the caller still gets its own data with the full count; the second and third blocks go
      // around the chain, giving one delivery and two bypass calls.
      EXPECT_EQ(graph_->Process(data.data(), DWORD(1024 * i), 1024, 0, !graphSkip, 120.0, nullptr, 0), 1024);
      EXPECT_EQ(data, Ramp(1024, 2, 100 * i));
    }
    EXPECT_EQ(chain_.deliveredStarts.size(), 1u);
    EXPECT_EQ(chain_.bypassCalls, 2);
    // The chain outlives the loop pass, so its counter is cleared here and its list of deliveries
    // at the top; otherwise the second pass would see the first one's numbers.
    chain_.bypassCalls = 0;
    graph_->Close();
    graph_->SetGraph(nullptr);
  }
}

TEST_F(TrkGraphTest, RestartDropsStaleOutput) {
  chain_.latency = 256;
  chain_.staleOnRestart = true;
  OpenFake(Pcm16(44100, 1));
  std::vector<int16_t> a(1024, 1000), b(1024, 2000), out(1024, 0);
  // The output has room for 100 frames. The chain holds 256 of the 1024 and puts out 768, so 768 -
  // 100 = 668 stay in the queue for a later call.
  EXPECT_EQ(graph_->ProcessEx(out.data(), 100, a.data(), 0, 1024, 0, 120.0, nullptr, 0), 100);
  EXPECT_EQ(graph_->PendingOutput(), 668);
  // The restart: the 668 queued and the 256 held frames of the old stretch never come out.
  EXPECT_EQ(graph_->ProcessEx(out.data(), 1024, b.data(), 5000, 1024, 1, 120.0, nullptr, 0), 768);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 768), std::vector<int16_t>(768, 2000));
  EXPECT_EQ(chain_.deliveredDiscontinuity.back(), 1u);
  // Delivery times are in 100 ns units: frame 5000 at 44100 Hz is 1133786.85, rounded to 1133787.
  EXPECT_EQ(chain_.deliveredStarts.back(), QkSamplesToRefTime(5000, 44100));
  // Without restart the chain is told how far the caller's position moved.
  std::vector<int16_t> c(1024, 3000);
  // Position 6024 is 5000 + 1024, so the stream continues. The 256 held frames of 2000s come first
  // and 768 frames of 3000s follow, which is why the value changes at index 256.
  EXPECT_EQ(graph_->ProcessEx(out.data(), 1024, c.data(), 6024, 1024, 0, 120.0, nullptr, 0), 1024);
  EXPECT_EQ(chain_.deliveredDiscontinuity.back(), 0u);
  EXPECT_EQ(out[0], 2000);
  EXPECT_EQ(out[256], 3000);
}

TEST_F(TrkGraphTest, TailOfSilentChainEndsAfterOneSecond) {
  // In manual mode the fake puts out nothing by itself, just what a test emits, so here the tail
  // stays silent.
  chain_.manual = true;
  OpenFake(Pcm16(44100, 1));
  std::vector<int16_t> data(441, 7);
  // One call is 441 frames, 10 ms at 44100 Hz, so the hundredth call completes 44100 frames, one
  // second without output. That call, and none before it, ends the tail and leaves the graph
  // waiting to restart.
  for (int call = 1; call <= 100; ++call) {
    // Refilling with 7 proves that the zeros come from this call and are not left from the one
    // before; the 9 in silence does the same for the count.
    std::fill(data.begin(), data.end(), int16_t(7));
    DWORD silence = 9;
    ASSERT_EQ(graph_->Process(data.data(), DWORD(441 * call), 441, 0, 0, 120.0, &silence, 1), 441);
    EXPECT_EQ(data, std::vector<int16_t>(441, 0)) << call;
    EXPECT_EQ(silence, 0u);
    EXPECT_EQ(graph_->IsRestarting(), call == 100 ? 1 : 0) << call;
  }
  EXPECT_EQ(log_.Count(QKTRKGRAPH_EVENT_TAILEND), 1);
  EXPECT_EQ(graph_->PendingOutput(), 0);
  // The tail has ended: the caller's data passes untouched, the chain bypassed.
  std::fill(data.begin(), data.end(), int16_t(7));
  // The last argument still asks for tail mode. Once the tail has ended this no longer overwrites
  // the buffer and raises no second end event.
  EXPECT_EQ(graph_->Process(data.data(), 44100, 441, 0, 0, 120.0, nullptr, 1), 441);
  EXPECT_EQ(data, std::vector<int16_t>(441, 7));
  EXPECT_EQ(chain_.bypassCalls, 1);
  EXPECT_EQ(log_.Count(QKTRKGRAPH_EVENT_TAILEND), 1);
  EXPECT_EQ(graph_->Drain(data.data(), 441, nullptr), E_UNEXPECTED) << "no draining in tail mode";
}

// After the input has ended the tail brings out what the chain still held.
TEST_F(TrkGraphTest, TailDrainsHeldOutput) {
  chain_.latency = 512;
  OpenFake(Pcm16(8000, 1));
  std::vector<int16_t> a(1024, 1000), b(1024, 2000), quiet(1024, 0);
  // Of the first block 512 frames stay in the chain. The second block pushes those out and leaves
  // its own last 512 behind, the 2000s expected in the tail.
  EXPECT_EQ(graph_->Process(a.data(), 0, 1024, 0, 0, 120.0, nullptr, 0), 512);
  EXPECT_EQ(graph_->Process(b.data(), 1024, 1024, 0, 0, 120.0, nullptr, 0), 1024);
  // Frames held inside the chain are not pending output; that count covers what the chain has
  // already handed to the queue.
  EXPECT_EQ(graph_->PendingOutput(), 0);
  DWORD silence = 9;
  // The caller passes no restart flag. Switching to tail mode marks the new stretch by itself, and
  // the frames already held still come out ahead of the silence.
  EXPECT_EQ(graph_->Process(quiet.data(), 2048, 1024, 0, 0, 120.0, &silence, 1), 1024);
  EXPECT_EQ(chain_.deliveredDiscontinuity.back(), 1u) << "tail mode starts a new stretch";
  EXPECT_EQ(std::vector<int16_t>(quiet.begin(), quiet.begin() + 512), std::vector<int16_t>(512, 2000));
  EXPECT_EQ(std::vector<int16_t>(quiet.begin() + 512, quiet.end()), std::vector<int16_t>(512, 0));
  EXPECT_EQ(silence, 0u);
  EXPECT_EQ(graph_->PendingOutput(), 0) << "nothing counts as pending in tail mode";
  EXPECT_EQ(graph_->IsRestarting(), 0);
  // Tail switched off again: a new stretch, the graph in normal mode.
  EXPECT_EQ(graph_->Process(quiet.data(), 3072, 1024, 0, 0, 120.0, nullptr, 0), 1024);
  EXPECT_EQ(chain_.deliveredDiscontinuity.back(), 1u);
}

TEST_F(TrkGraphTest, QueueGrowsAndKeepsOrder) {
  chain_.manual = true;
  OpenFake(Pcm16(8000, 1));
  // Each sample carries one mono frame of two bytes, so 1300 frames make 1300 queue entries,
  // enough to force the queue to grow while it is filled. The first one is flagged as the start of
  // a stretch.
  for (int16_t i = 0; i < 1300; ++i) chain_.Emit(&i, 2, i == 0 ? QKGRAPH_SAMPLE_START : 0);
  EXPECT_EQ(graph_->PendingOutput(), 1300);
  EXPECT_EQ(graph_->QueueCapacity(), 1536u);
  // The buffer is 100 frames longer than the queued output and filled with -1, so out[1300] shows
  // that Drain writes no further than the count it returns.
  std::vector<int16_t> out(1400, -1);
  DWORD silence = 9;
  EXPECT_EQ(graph_->Drain(out.data(), 1400, &silence), 1300);
  EXPECT_EQ(silence, 0u);
  for (int i = 0; i < 1300; ++i) ASSERT_EQ(out[size_t(i)], i);
  EXPECT_EQ(out[1300], -1);
  EXPECT_EQ(chain_.Outstanding(), 0u);
  // An empty queue is answered with 0 frames and is not an error; the silence pointer may be null.
  EXPECT_EQ(graph_->Drain(out.data(), 10, nullptr), 0);
}

// Seek and Reset with output still queued: the samples go back to the chain before it lets go of
// its buffers, and the graph runs on from the new position.
TEST_F(TrkGraphTest, SeekAndResetWithQueuedOutput) {
  IUnknown* made = nullptr;
  ASSERT_EQ(graph_->GetGraph(&made, 0, 0), S_OK);
  const WAVEFORMATEX f = Pcm16(44100, 2);
  ASSERT_EQ(graph_->Open(&f, 100000, nullptr, 0), S_OK);
  ASSERT_EQ(graph_->Seek(0), S_OK);
  std::vector<int16_t> in = Ramp(1323, 2, 0), out(1323 * 2);
  // The chain has no latency, so all 1323 frames come out at once; 100 fit and 1223 stay queued.
  EXPECT_EQ(graph_->ProcessEx(out.data(), 100, in.data(), 0, 1323, 0, 120.0, nullptr, 0), 100);
  EXPECT_EQ(graph_->PendingOutput(), 1223);
  ASSERT_EQ(graph_->Seek(44100), S_OK);
  EXPECT_EQ(graph_->PendingOutput(), 0);
  // Had the old output survived the seek, these frames would start at 100. They start at 0, the
  // beginning of the block delivered after the seek.
  EXPECT_EQ(graph_->ProcessEx(out.data(), 100, in.data(), 44100, 1323, 0, 120.0, nullptr, 0), 100);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 200), Ramp(100, 2, 0));
  ASSERT_EQ(graph_->Reset(), S_OK);
  EXPECT_EQ(graph_->PendingOutput(), 0);
  // Processing resumes after a Reset through a new Seek, which gives the graph its position again.
  ASSERT_EQ(graph_->Seek(0), S_OK);
  EXPECT_EQ(graph_->Process(in.data(), 0, 1323, 1, 0, 120.0, nullptr, 0), 1323);
  EXPECT_EQ(in, Ramp(1323, 2, 0));
  made->Release();
}

// A chain the owner keeps after detaching it (or after the graph is gone) runs on by itself: its
// output no longer reaches the graph's queue, and no longer reaches freed memory either.
TEST_F(TrkGraphTest, DetachedChainNoLongerFeedsTheGraph) {
  const WAVEFORMATEX f = Pcm16(44100, 2);
  // Plays the part of an owner feeding the chain directly. 400 bytes are 100 frames of 16-bit
  // stereo, and 22675 is their length in 100 ns units at 44100 Hz. The chain must accept the data
  // with no graph listening.
  auto deliver = [&](IQKGraphBuilder* chain) {
    BYTE* data = nullptr;
    DWORD bytes = 0;
    ASSERT_EQ(chain->GetBuffer(&data, &bytes), S_OK);
    ASSERT_GE(bytes, 400u);
    std::memset(data, 1, 400);
    EXPECT_EQ(chain->Deliver(data, 400, 0, 22675, 0, 0, 120.0, 0), S_OK);
  };
  IUnknown* made = nullptr;
  ASSERT_EQ(graph_->GetGraph(&made, 0, 0), S_OK);
  auto* chain = static_cast<IQKGraphBuilder*>(made);
  ASSERT_EQ(graph_->Open(&f, 100000, nullptr, 0), S_OK);
  ASSERT_EQ(graph_->Seek(0), S_OK);
  ASSERT_EQ(chain->SetProperty(QKGRAPH_PROP_NAME, const_cast<char16_t*>(u"Mine")), S_OK);
  // The graph is still open when its chain is taken away. The test's own reference keeps the chain
  // alive, so the graph has to remove its hooks here and not rely on the chain going away.
  ASSERT_EQ(graph_->SetGraph(nullptr), S_OK);
  deliver(chain);
  EXPECT_EQ(graph_->PendingOutput(), 0);
  WCHAR name[256] = {};
  ASSERT_EQ(chain->GetProperty(QKGRAPH_PROP_NAME, name), S_OK);
  EXPECT_EQ(std::u16string(name), u"Mine") << "the chain keeps the name it was given";

  // The same chain outliving a graph that still held it.
  IQkTrkGraph* other = nullptr;
  ASSERT_EQ(QkMixer_CreateTrackGraph(&other), S_OK);
  ASSERT_EQ(other->SetGraph(made), S_OK);
  ASSERT_EQ(other->Open(&f, 100000, nullptr, 0), S_OK);
  ASSERT_EQ(other->Seek(0), S_OK);
  // The second graph is released without Close or a detach, so its destruction alone must unhook
  // the chain. The delivery that follows would otherwise call into a destroyed graph.
  EXPECT_EQ(other->Release(), 0u);
  deliver(chain);
  // A count of 0 proves that neither graph left a reference on the chain.
  EXPECT_EQ(made->Release(), 0u);
}

// Records what a measurement reports and can refuse to go on from a chosen position. Objects live
// on the test's stack: the reference counts are constants and nothing is deleted, so an instance
// has to outlive the call it is passed to.
class CountingProgress final : public IQkProgress {
 public:
  HRESULT cancelAt = S_OK;  // answer of SetPosition once cancelled
  // The default lies beyond any position these measurements reach, so an instance cancels nothing
  // unless a test lowers it.
  DWORD cancelFrom = 0xFFFFFFFFu;
  DWORD total = 0;
  std::vector<DWORD> positions;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid != IID_IUnknown && riid != IID_IQkProgress) return E_NOINTERFACE;
    *out = static_cast<IQkProgress*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Start(LPCWSTR, DWORD t) override {
    total = t;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetText(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetTotal(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetPosition(DWORD p) override {
    // The position is stored before the decision, so the one that gets refused is in the list as
    // well.
    positions.push_back(p);
    return p >= cancelFrom ? QK_E_CANCELLED : S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryCancel() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Finish() override { return S_OK; }
};

TEST_F(TrkGraphTest, MeasureTailOfPassThroughAndDecayingChains) {
  // The library's chain without effects: the tone, then ten seconds of silence at once.
  IUnknown* made = nullptr;
  ASSERT_EQ(graph_->GetGraph(&made, 0, 0), S_OK);
  const WAVEFORMATEX stereo = Float32(44100, 2);
  LONGLONG tail = -1;
  // S_FALSE has two meanings told apart by the value: here 0, no tail at all, and at the end of
  // this test the longest tail, for a chain that returned nothing. A tail that was really measured
  // gives S_OK.
  EXPECT_EQ(graph_->MeasureTail(nullptr, &stereo, 10000000, &tail, nullptr), S_FALSE);
  EXPECT_EQ(tail, 0);
  EXPECT_FALSE(graph_->IsOpen());
  made->Release();
  // The library's chain is detached before the fake one takes its place.
  ASSERT_EQ(graph_->SetGraph(nullptr), S_OK);

  // A chain ringing two seconds after its input ends.
  ASSERT_EQ(graph_->SetGraph(static_cast<IQKGraphBuilder*>(&chain_)), S_OK);
  const WAVEFORMATEX mono = Float32(8000, 1);
  // Two seconds at 8000 Hz are the 16000 frames expected back from the measurement.
  chain_.ringFrames = 2 * 8000;
  CountingProgress progress;
  DWORD frames = 0;
  EXPECT_EQ(graph_->MeasureTailFrames(nullptr, &mono, 10000000, &frames, &progress), S_OK);
  EXPECT_EQ(frames, 16000u);
  // The progress range is 31 seconds, 248000 frames: one second more than the longest tail of 30
  // seconds. The bar is set to its end even though this tail was found much earlier.
  EXPECT_EQ(progress.total, 31u * 8000);
  ASSERT_FALSE(progress.positions.empty());
  EXPECT_EQ(progress.positions.back(), 31u * 8000) << "set to the limit at the end";

  // Cancelled through the progress object.
  CountingProgress cancel;
  cancel.cancelFrom = 2 * 8000;
  EXPECT_EQ(graph_->MeasureTailFrames(nullptr, &mono, 10000000, &frames, &cancel), QK_E_CANCELLED);
  // Cancelling overwrites the 16000 left from the measurement before with 0, so no old result can
  // pass for a new one.
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(cancel.positions.size(), 3u);

  // A chain that gives nothing back does not hold the measurement: the longest tail is reported.
  chain_.manual = true;
  EXPECT_EQ(graph_->MeasureTailFrames(nullptr, &mono, 10000000, &frames, nullptr), S_FALSE);
  EXPECT_EQ(frames, 30u * 8000);
}

TEST_F(TrkGraphTest, MeasureTailRefusals) {
  const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // Each refused call departs from the accepted mono float format in a single respect, so the
  // error can be put down to that one argument.
  const WAVEFORMATEX pcm = Pcm16(8000, 1), flt = Float32(8000, 1);
  WAVEFORMATEX slow = Float32(50, 1), wide = Float32(8000, 1);
  wide.wBitsPerSample = 64;
  DWORD frames = 77;
  EXPECT_EQ(graph_->MeasureTailFrames(&other, &flt, 100000, &frames, nullptr), E_UNEXPECTED);
  EXPECT_EQ(graph_->MeasureTailFrames(nullptr, &pcm, 100000, &frames, nullptr), E_UNEXPECTED);
  EXPECT_EQ(graph_->MeasureTailFrames(nullptr, &slow, 100000, &frames, nullptr), E_INVALIDARG);
  EXPECT_EQ(graph_->MeasureTailFrames(nullptr, &wide, 100000, &frames, nullptr), E_INVALIDARG);
  // A refusal leaves the caller's value alone, unlike a cancelled measurement, which sets it to 0.
  EXPECT_EQ(frames, 77u);
  ASSERT_EQ(graph_->Open(&flt, 100000, nullptr, 0), S_OK);
  // The arguments are acceptable this time; what is refused is measuring on a graph that is
  // already open.
  EXPECT_EQ(graph_->MeasureTailFrames(nullptr, &flt, 100000, &frames, nullptr), E_UNEXPECTED);
}

TEST(TrkSignal, BufferHasSignalTable) {
  // Block size follows from channels and bits, so 2 channels of 16 bits give 4 bytes. The table's
  // frame counts rely on it.
  auto fmt = [](WORD tag, WORD channels, WORD bits) {
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.wBitsPerSample = bits;
    f.nBlockAlign = WORD(channels * bits / 8);
    f.nSamplesPerSec = 8000;
    return f;
  };
  auto bytesOf = [](std::initializer_list<int> b) {
    std::vector<BYTE> v;
    for (int x : b) v.push_back(BYTE(x));
    return v;
  };
  auto floats = [](std::initializer_list<float> f) {
    std::vector<BYTE> v(f.size() * 4);
    std::memcpy(v.data(), f.begin(), v.size());
    return v;
  };
  // Floats are judged as 16-bit steps of 1/32768. Half a step scales to exactly 0.5 and rounds to
  // even, 0, so it is silence; 0.50001 rounds to 1 and 1.5 to 2, so both are signal.
  const float half = 0.5f / 32768, more = 0.50001f / 32768, ulp = 1.5f / 32768;
  // The wanted answer is 1 for signal, 0 for silence, or an error for an unknown tag. Channel
  // rules differ by format: 16-bit PCM looks at the first channel, float at the first two. Tags
  // 0xFE00 and 0xFE01 ignore the frame layout and read as many words or bytes from the start as
  // there are frames, so for 0xFE01 two frames cover bytes 0 and 1 and a 7 in byte 2 goes unseen.
  struct Case {
    const char* name;
    WAVEFORMATEX f;
    std::vector<BYTE> data;
    DWORD frames;
    HRESULT want;
  } cases[] = {
      {"8-bit centre", fmt(1, 1, 8), bytesOf({0x80, 0x80}), 2, 0},
      {"8-bit off centre", fmt(1, 1, 8), bytesOf({0x80, 0x7F}), 2, 1},
      {"16-bit second channel only", fmt(1, 2, 16), bytesOf({0, 0, 5, 0}), 1, 0},
      {"16-bit first channel", fmt(1, 2, 16), bytesOf({0, 0, 0, 0, 0, 1, 0, 0}), 2, 1},
      {"24-bit zero", fmt(1, 1, 24), bytesOf({0, 0, 0}), 1, 0},
      {"24-bit low byte", fmt(0xFE02, 1, 24), bytesOf({1, 0, 0}), 1, 1},
      {"32-bit PCM counts as silence", fmt(1, 1, 32), bytesOf({1, 2, 3, 4}), 1, 0},
      {"float half step rounds to even 0", fmt(3, 1, 32), floats({half, -half}), 2, 0},
      {"float beyond half a step", fmt(3, 1, 32), floats({more}), 1, 1},
      {"float 1.5 steps", fmt(3, 1, 32), floats({0, -ulp}), 2, 1},
      {"float stereo second channel", fmt(3, 2, 32), floats({0, 0.25f}), 1, 1},
      {"float third channel not tested", fmt(3, 3, 32), floats({0, 0, 0.25f}), 1, 0},
      {"float clamps loud", fmt(3, 1, 32), floats({-4.0f}), 1, 1},
      {"0xFE00 words from the start", fmt(0xFE00, 2, 32), bytesOf({0, 0, 0, 0, 0, 0, 0, 1, 9, 9, 9, 9}), 2, 1},
      {"0xFE00 only as many words as frames", fmt(0xFE00, 2, 32), bytesOf({0, 0, 0, 0, 9, 9, 9, 9}), 1, 0},
      {"0xFE01 bytes from the start", fmt(0xFE01, 2, 16), bytesOf({0, 0, 7, 0}), 2, 0},
      {"0xFE01 non-zero byte", fmt(0xFE01, 2, 16), bytesOf({0, 7, 0, 0}), 2, 1},
      {"no frames", fmt(1, 1, 16), bytesOf({1, 1}), 0, 0},
      {"unknown tag", fmt(2, 1, 16), bytesOf({1, 1}), 1, E_FAIL},
  };
  for (const Case& c : cases) EXPECT_EQ(QkAudio_BufferHasSignal(&c.f, c.data.data(), c.frames), c.want) << c.name;
  WAVEFORMATEX zero = fmt(1, 1, 16);
  // A block size of 0 gives no step from frame to frame, so the answer is silence even though both
  // bytes are non-zero.
  zero.nBlockAlign = 0;
  const BYTE one[2] = {1, 1};
  EXPECT_EQ(QkAudio_BufferHasSignal(&zero, one, 1), 0);
}

// Half a unit is added before the fraction is cut, which rounds positive values to nearest but not
// negative ones: -226.757 + 0.5 = -226.257 becomes -226. A rate of 0 gives 0 and no division.
TEST(TrkSignal, SamplesToRefTime) {
  EXPECT_EQ(QkSamplesToRefTime(44100, 44100), 10000000);
  EXPECT_EQ(QkSamplesToRefTime(1, 44100), 227);  // 226.757... + 0.5
  EXPECT_EQ(QkSamplesToRefTime(-1, 44100), -226);  // cut toward zero
  EXPECT_EQ(QkSamplesToRefTime(5, 0), 0);
}

}  // namespace
