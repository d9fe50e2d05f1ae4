// The effect chain object without plug-ins: buffer sizing, the delivery sequence of an empty chain
// (blocks come straight back through event 3), its flags and refusals, and properties.
#include <gtest/gtest.h>

#include <cstring>

#include "shared/graph/qkgraph.h"

namespace {

// Records the owner's events in fixed storage (recording must not allocate on the delivering
// thread) and keeps the samples of event 3 until the test gives them back.
struct Recorder {
  struct Event {
    DWORD event;
    IMediaSample* sample;
    BYTE* data;
    LONG length;
    DWORD flags;
  };
  Event events[64] = {};
  int count = 0;
  bool giveBackAtOnce = false;
  IQKGraphBuilder* chain = nullptr;

  static HRESULT Proc(IQKGraphBuilder* chain, DWORD event, ULONG_PTR context, IMediaSample* sample, BYTE* data,
                      LONG length, DWORD flags) {
    auto* r = reinterpret_cast<Recorder*>(context);
    // Past 64 entries events are no longer recorded but are still answered, so a block is given
    // back even when its entry is dropped. The sample is stored without a reference: once it has
    // been given back, an entry's pointers are good for comparing only.
    if (r->count < 64) r->events[r->count++] = {event, sample, data, length, flags};
    if (event == QKGRAPH_NOTIFY_SAMPLE && r->giveBackAtOnce) chain->ReleaseBuffer(data, sample);
    return S_OK;
  }
  int Count(DWORD event) const {
    int n = 0;
    for (int i = 0; i < count; ++i) n += events[i].event == event;
    return n;
  }
};

struct Chain {
  Chain() {
    // EXPECT_EQ is used because ASSERT_EQ returns from its function, which a constructor does not
    // allow.
    EXPECT_EQ(QkAudio_CreateGraphObject(&chain), S_OK);
    graph = static_cast<CQKGraph*>(chain);
  }
  ~Chain() {
    // The last reference is this object's own, so a result other than 0 means that the test left
    // one behind.
    if (chain) { EXPECT_EQ(chain->Release(), 0u); }
  }
  IQKGraphBuilder* chain = nullptr;
  CQKGraph* graph = nullptr;
};

WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits) {
  // Multiplies before dividing: two channels of 24 bits give 48 / 8 = 6 bytes a frame, and so
  // 288,000 bytes a second at 48 kHz.
  const WORD align = WORD(channels * bits / 8);
  return {WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
}

TEST(GraphChain, BufferSizingFollowsFormatAndDuration) {
  struct Case {
    const char* what;
    WAVEFORMATEX format;  // tag 0: the default format
    LONGLONG duration;    // 0: the default duration
    LONG size, align;
  };
  // Size is frames times bytes per frame. The default duration of 3,000,000 units of 100 ns is 0.3
  // s, so 44,100 Hz gives 13,230 frames of 8 bytes, or 105,840. The alignment is the block size
  // raised to a power of two: 6 becomes 8, 3 becomes 4, 12 becomes 16, and 8 and 1 stay.
  const Case cases[] = {
      {"default", {}, 0, 105840, 8},
      {"48k 24-bit stereo", Pcm(2, 48000, 24), 0, 86400, 8},
      {"1,000,000 at 44,100 float stereo", {}, 1000000, 4410 * 8, 8},
      {"24-bit mono", Pcm(1, 44100, 24), 0, 13230 * 3, 4},
      {"16-bit 6 channels", Pcm(6, 48000, 16), 0, 14400 * 12, 16},
      {"8-bit mono 8 kHz", Pcm(1, 8000, 8), 0, 2400, 1},
  };
  for (const Case& c : cases) {
    Chain ch;
    // InitNew follows the duration and must not undo it: the third case expects 35,280 bytes, not
    // the 105,840 of the default.
    if (c.duration) {
      LONGLONG d = c.duration;
      ASSERT_EQ(ch.chain->SetProperty(QKGRAPH_PROP_DURATION, &d), S_OK) << c.what;
    }
    if (c.format.wFormatTag)
      ASSERT_EQ(ch.chain->SetFormat(&c.format, 0), S_OK) << c.what;
    else
      ASSERT_EQ(ch.chain->InitNew(), S_OK) << c.what;
    const ALLOCATOR_PROPERTIES& p = ch.graph->BufferProperties();
    EXPECT_EQ(p.cBuffers, 4) << c.what;
    EXPECT_EQ(p.cbBuffer, c.size) << c.what;
    EXPECT_EQ(p.cbAlign, c.align) << c.what;
    EXPECT_EQ(p.cbPrefix, 0) << c.what;
    ALLOCATOR_PROPERTIES view{};
    ch.graph->ChainAllocator()->GetProperties(&view);
    EXPECT_EQ(view.cbBuffer, c.size) << c.what;
    // The pool's current properties show two buffers here although four are requested; the block
    // test below finds four in the pool once blocks have run.
    EXPECT_EQ(ch.graph->Pool()->CurrentProperties().cBuffers, 2) << c.what;
  }
}

TEST(GraphChain, FormatsAndReprepare) {
  Chain ch;
  WAVEFORMATEX wfx{};
  EXPECT_EQ(ch.chain->GetInputFormat(&wfx), S_FALSE);
  EXPECT_EQ(ch.chain->GetOutputFormat(&wfx), S_FALSE);
  const WAVEFORMATEX f = Pcm(2, 48000, 16);
  ASSERT_EQ(ch.chain->SetFormat(&f, 0), S_OK);
  ASSERT_EQ(ch.chain->GetOutputFormat(&wfx), S_OK);
  EXPECT_EQ(std::memcmp(&wfx, &f, sizeof f), 0);

  // A request made on the chain's view survives an unchanged format and is reset by a new one.
  ALLOCATOR_PROPERTIES req{6, 1000, 8, 0}, got{};
  CQKMemAllocator* view = ch.graph->ChainAllocator();
  view->SetProperties(&req, &got);
  ASSERT_EQ(view->RequestedProperties().cBuffers, 6);
  WAVEFORMATEX same = f;
  same.nAvgBytesPerSec = 1;  // not part of the comparison
  EXPECT_EQ(ch.chain->SetFormat(&same, 0), S_OK);
  EXPECT_EQ(view->RequestedProperties().cBuffers, 6);
  // Each entry differs from f in one respect: channels, rate, bits, and last the tag alone, with
  // the 16 bits and the sizes kept equal.
  const WAVEFORMATEX other[] = {Pcm(1, 48000, 16), Pcm(2, 44100, 16), Pcm(2, 48000, 24),
                                {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 192000, 4, 16, 0}};
  for (const WAVEFORMATEX& o : other) {
    // The request is made again in each round because the change before wiped it to -1. The round
    // ends by restoring f, so that each format is compared with f and not with its predecessor.
    view->SetProperties(&req, &got);
    EXPECT_EQ(ch.chain->SetFormat(&o, 0), S_OK);
    EXPECT_EQ(view->RequestedProperties().cBuffers, -1) << o.nChannels << " " << o.nSamplesPerSec;
    ch.chain->SetFormat(&f, 0);
  }
  view->SetProperties(&req, &got);
  EXPECT_EQ(ch.chain->SetFormat(&f, 1), S_OK);  // the flag differs
  EXPECT_EQ(view->RequestedProperties().cBuffers, -1);

  // Unusable formats and durations are refused and change nothing.
  WAVEFORMATEX bad = f;
  bad.nBlockAlign = 0;
  EXPECT_EQ(ch.chain->SetFormat(&bad, 1), E_INVALIDARG);
  EXPECT_EQ(ch.chain->SetFormat(nullptr, 1), E_POINTER);
  LONGLONG d = -1;
  EXPECT_EQ(ch.chain->SetProperty(QKGRAPH_PROP_DURATION, &d), E_INVALIDARG);
  d = 100000000000LL;  // 10,000 s in one buffer
  // At 48,000 frames of 4 bytes a second this would be 1,920,000,000 bytes, which still fits a
  // LONG and yet is refused. The default 3,000,000 stays in force.
  EXPECT_EQ(ch.chain->SetProperty(QKGRAPH_PROP_DURATION, &d), E_INVALIDARG);
  ch.chain->GetProperty(QKGRAPH_PROP_DURATION, &d);
  EXPECT_EQ(d, 3000000);
  EXPECT_EQ(ch.graph->BufferProperties().cbBuffer, 14400 * 4);
}

TEST(GraphChain, EmptyChainHandsEveryBlockBackWithoutAllocating) {
  Chain ch;
  Recorder rec;
  ASSERT_EQ(ch.chain->SetNotifyCallback(0, Recorder::Proc, ULONG_PTR(&rec)), S_OK);
  // Installing the callback raises an event of its own, which takes entry 0; block i of the loop
  // below is therefore entry 1 + i.
  ASSERT_EQ(rec.count, 1);
  EXPECT_EQ(rec.events[0].event, QKGRAPH_NOTIFY_INSTALLED);
  WCHAR name[256];
  ch.chain->GetName(name);
  EXPECT_EQ(std::u16string(name), u"New Graph");

  EXPECT_EQ(ch.chain->ConnectSections(), S_FALSE);  // no filter: nothing linked, no event
  EXPECT_EQ(rec.count, 1);
  ASSERT_EQ(ch.chain->Run(0), S_OK);

  BYTE* data[10] = {};
  // Taken after Run, so the setup's allocations are left out. The count covers everything this
  // thread does in the loop, the callback's recording included, which is why Recorder must not use
  // a growing container.
  const DWORD before = QkPlat_GetThreadAllocCount();
  for (int i = 0; i < 10; ++i) {
    DWORD capacity = 0;
    ASSERT_EQ(ch.chain->GetBuffer(&data[i], &capacity), S_OK);
    ASSERT_EQ(capacity, 105840u);
    std::memset(data[i], i + 1, 8000);
    // The 8000 bytes are 1000 frames of 8 bytes. The start and length in time follow; further on
    // come the host's value 7 and rate 90, which the chain keeps, and the closing 0 asks for no
    // silence.
    ASSERT_EQ(ch.chain->Deliver(data[i], 8000, i * 1000, 1000, 0, 7, 90.0, 0), S_OK);
    ASSERT_EQ(rec.count, 2 + i);
    EXPECT_EQ(rec.events[1 + i].data[7999], BYTE(i + 1));  // the block itself, not a copy
    // The owner keeps each block until the next one is back, then gives it back.
    if (i > 0) ch.chain->ReleaseBuffer(rec.events[i].data, rec.events[i].sample);
  }
  ch.chain->ReleaseBuffer(rec.events[10].data, rec.events[10].sample);
  EXPECT_EQ(QkPlat_GetThreadAllocCount() - before, 0u);

  ASSERT_EQ(rec.count, 11);
  for (int i = 0; i < 10; ++i) {
    const Recorder::Event& e = rec.events[1 + i];
    EXPECT_EQ(e.event, QKGRAPH_NOTIFY_SAMPLE);
    EXPECT_EQ(e.data, data[i]) << i;
    EXPECT_EQ(e.length, 8000);
    EXPECT_EQ(e.flags, i == 0 ? QKGRAPH_SAMPLE_START : 0u) << i;
  }
  EXPECT_EQ(ch.graph->Pool()->Outstanding(), 0u);
  EXPECT_EQ(ch.graph->Pool()->BufferCount(), 4u);
  EXPECT_EQ(ch.graph->HostValue(), 7u);

  // A block handed back carries the chain's times: its start and the frames since Run.
  IMediaSample* s = nullptr;
  rec.giveBackAtOnce = false;
  BYTE* d = nullptr;
  DWORD cap = 0;
  ch.chain->GetBuffer(&d, &cap);
  ASSERT_EQ(ch.chain->Deliver(d, 8000, 123, 1000, 0, 0, 120.0, 0), S_OK);
  s = rec.events[rec.count - 1].sample;
  REFERENCE_TIME t0 = 0, t1 = 0;
  EXPECT_EQ(s->GetTime(&t0, &t1), S_OK);
  EXPECT_EQ(t0, 123);
  EXPECT_EQ(t1, 1123);
  LONGLONG m0 = 0, m1 = 0;
  s->GetMediaTime(&m0, &m1);
  // The media time comes from the frames delivered since Run, not from the start time passed in:
  // 10,000 / 44,100 s is 2,267,574 units of 100 ns after rounding.
  EXPECT_EQ(m0, LONGLONG(10 * 1000 / 44100.0 * 1e7 + 0.5));  // 10 blocks of 1000 frames before it
  ch.chain->ReleaseBuffer(d, s);

  // Stop and Run again: the next block is a start again.
  ch.chain->Stop(0);
  ASSERT_EQ(ch.chain->Run(0), S_OK);
  ch.chain->GetBuffer(&d, &cap);
  ch.chain->Deliver(d, 800, 0, 100, 0, 0, 120.0, 0);
  EXPECT_EQ(rec.events[rec.count - 1].flags, QKGRAPH_SAMPLE_START);
  ch.chain->ReleaseBuffer(d, rec.events[rec.count - 1].sample);
  EXPECT_EQ(ch.chain->DisconnectSections(), S_OK);
  EXPECT_EQ(ch.graph->Pool()->BufferCount(), 0u);
}

TEST(GraphChain, DeliverRefusesWhatItCannotTake) {
  Chain ch;
  Recorder rec;
  rec.giveBackAtOnce = true;
  ch.chain->SetNotifyCallback(0, Recorder::Proc, ULONG_PTR(&rec));
  BYTE* d = nullptr;
  DWORD cap = 0;
  // S_FALSE is a success code: a caller that tests only for failure would go on with a null
  // pointer.
  EXPECT_EQ(ch.chain->GetBuffer(&d, &cap), S_FALSE);  // not committed yet
  EXPECT_EQ(d, nullptr);
  ch.chain->Pause();  // commits the pool
  ASSERT_EQ(ch.chain->GetBuffer(&d, &cap), S_OK);
  // Before Run: refused, but the host's values are kept.
  EXPECT_EQ(ch.chain->Deliver(d, 800, 0, 100, 0, 42, 97.5, 0), E_UNEXPECTED);
  EXPECT_EQ(ch.graph->HostValue(), 42u);
  EXPECT_EQ(ch.graph->HostRate(), 97.5);
  ASSERT_EQ(ch.chain->Run(0), S_OK);
  BYTE foreign[64];
  // The pointer must be the start of a block that is out, and the length at most its capacity. A
  // stack buffer, an address 8 bytes into the block and cap + 1 each break one of these. The
  // refusals do not use the block up: the full cap is accepted from the same d further down.
  EXPECT_EQ(ch.chain->Deliver(foreign, 64, 0, 1, 0, 0, 120.0, 0), E_INVALIDARG);
  EXPECT_EQ(ch.chain->Deliver(d + 8, 64, 0, 1, 0, 0, 120.0, 0), E_INVALIDARG);
  EXPECT_EQ(ch.chain->Deliver(d, cap + 1, 0, 1, 0, 0, 120.0, 0), E_INVALIDARG);
  EXPECT_EQ(rec.Count(QKGRAPH_NOTIFY_SAMPLE), 0);
  ASSERT_EQ(ch.chain->Deliver(d, cap, 0, 1, 0, 0, 120.0, 0), S_OK);
  EXPECT_EQ(ch.graph->Pool()->Outstanding(), 0u);
  // The block went back to the pool: delivering it again is refused.
  EXPECT_EQ(ch.chain->Deliver(d, 8, 0, 1, 0, 0, 120.0, 0), E_INVALIDARG);
  EXPECT_EQ(ch.chain->ReleaseBuffer(nullptr, nullptr), S_FALSE);

  // A view reconfigured with notify flag bit 0 takes no deliveries.
  ch.chain->SetNotifyCallback(1, Recorder::Proc, ULONG_PTR(&rec));
  ASSERT_EQ(ch.chain->GetBuffer(&d, &cap), S_OK);
  EXPECT_EQ(ch.chain->Deliver(d, 8, 0, 1, 0, 0, 120.0, 0), E_UNEXPECTED);
}

TEST(GraphChain, DeferredSilenceIsWrittenOnTheWayOutAndFlagged) {
  Chain ch;
  Recorder rec;
  const WAVEFORMATEX pcm8 = Pcm(1, 8000, 8);
  ASSERT_EQ(ch.chain->SetFormat(&pcm8, 0), S_OK);
  ch.chain->SetNotifyCallback(0, Recorder::Proc, ULONG_PTR(&rec));
  ch.chain->Run(0);
  BYTE* d = nullptr;
  DWORD cap = 0;
  ASSERT_EQ(ch.chain->GetBuffer(&d, &cap), S_OK);
  ASSERT_EQ(cap, 2400u);
  std::memset(d, 0x33, cap);
  // The last argument, 1, asks for silence in place of the block's bytes.
  ASSERT_EQ(ch.chain->Deliver(d, 100, 0, 1, 0, 0, 120.0, 1), S_OK);
  const Recorder::Event& e = rec.events[rec.count - 1];
  EXPECT_EQ(e.flags, QKGRAPH_SAMPLE_START | QKGRAPH_SAMPLE_SILENT);
  // Silence in unsigned 8-bit PCM is 0x80. The check runs four bytes past the 100 delivered to
  // show that the buffer keeps its 0x33 there.
  for (int i = 0; i < 104; ++i) ASSERT_EQ(d[i], i < 100 ? 0x80 : 0x33) << i;
  // The silence is written once: after the owner has put its own bytes in, another GetPointer must
  // not overwrite them.
  std::memset(d, 0x44, 100);
  BYTE* again = nullptr;
  e.sample->GetPointer(&again);
  EXPECT_EQ(again[0], 0x44);
  ch.chain->ReleaseBuffer(e.data, e.sample);

  // Without a callback a block is dropped and its buffer goes back at once.
  ch.chain->SetNotifyCallback(0, nullptr, 0);
  ch.chain->GetBuffer(&d, &cap);
  EXPECT_EQ(ch.chain->Deliver(d, 100, 0, 1, 0, 0, 120.0, 0), S_OK);
  EXPECT_EQ(ch.graph->Pool()->Outstanding(), 0u);
}

TEST(GraphChain, PropertiesAndIdentity) {
  Chain ch;
  LONG m = -5;
  EXPECT_EQ(ch.chain->SetProperty(QKGRAPH_PROP_MAXFILTERS, &m), S_OK);
  ch.chain->GetProperty(QKGRAPH_PROP_MAXFILTERS, &m);
  // A negative limit is not kept as given: -5 reads back as -1.
  EXPECT_EQ(m, -1);
  m = 3;
  EXPECT_EQ(ch.chain->SetProperty(QKGRAPH_PROP_MAXFILTERS, &m), S_OK);
  DWORD count = 9;
  EXPECT_EQ(ch.chain->SetProperty(QKGRAPH_PROP_FILTERCOUNT, &count), E_NOTIMPL);
  EXPECT_EQ(ch.chain->GetProperty(QKGRAPH_PROP_FILTERCOUNT, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ch.chain->SetProperty(QKGRAPH_PROP_NAME, const_cast<char16_t*>(u"Vocals")), S_OK);
  WCHAR name[256];
  ch.chain->GetProperty(QKGRAPH_PROP_NAME, name);
  EXPECT_EQ(std::u16string(name), u"Vocals");
  DWORD flag = 1;
  EXPECT_EQ(ch.chain->GetProperty(QKGRAPH_PROP_SKIPPREPARE, &flag), E_NOTIMPL);
  // Neither refused call may change flag, because its 1 is what switches preparation off in the
  // next step.
  EXPECT_EQ(ch.chain->SetProperty(99, &flag), E_NOTIMPL);
  // Skip prepare: installing a callback makes no pool; SetFormat clears the switch.
  EXPECT_EQ(ch.chain->SetProperty(QKGRAPH_PROP_SKIPPREPARE, &flag), S_OK);
  ch.chain->SetNotifyCallback(0, nullptr, 0);
  EXPECT_EQ(ch.graph->Pool(), nullptr);
  LONGLONG d = 3000000;
  EXPECT_EQ(ch.chain->SetProperty(QKGRAPH_PROP_DURATION, &d), S_OK);
  EXPECT_EQ(ch.graph->Pool(), nullptr);
  // Each call returns the value before it: 1 is the starting value, then comes the 0 just set.
  EXPECT_EQ(ch.chain->SetResetOnLoadFailure(0), 1u);
  EXPECT_EQ(ch.chain->SetResetOnLoadFailure(1), 0u);
  EXPECT_EQ(ch.chain->SetBypassMode(1), S_OK);
  EXPECT_EQ(ch.chain->GetBypassMode(), 1u);
  DWORD out = 5;
  EXPECT_EQ(ch.chain->Unsupported(nullptr, &out), E_NOTIMPL);
  EXPECT_EQ(out, 0u);
  IReferenceClock* clock = nullptr;
  EXPECT_EQ(ch.chain->GetReferenceClock(&clock), E_NOINTERFACE);

  CLSID id{};
  ch.chain->GetClassID(&id);
  EXPECT_EQ(id, CLSID_QKGraph);
  for (const IID* iid : {&IID_IUnknown, &IID_IPersist, &IID_IPersistStreamInit, &IID_IQKGraphBuilder}) {
    IUnknown* u = nullptr;
    // One pointer serves all four interfaces. Each successful query adds a reference, so the
    // Release below is needed for the count of 0 that Chain's destructor expects.
    ASSERT_EQ(ch.chain->QueryInterface(*iid, reinterpret_cast<void**>(&u)), S_OK);
    EXPECT_EQ(u, static_cast<IUnknown*>(ch.chain));
    u->Release();
  }
  IUnknown* u = nullptr;
  EXPECT_EQ(ch.chain->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&u)), E_NOINTERFACE);
  // The non-null start value lets the test see that a refused creation clears the pointer.
  IQKGraphBuilder* none = reinterpret_cast<IQKGraphBuilder*>(1);
  EXPECT_EQ(CQKGraph::CreateInstance(nullptr, IID_IStream, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
