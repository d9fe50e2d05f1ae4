// A chain section as a filter graph: adding and removing its plug-in, the calls the plug-in gets,
// state events, host objects, processing-control forwarders, and the effect host's enumerators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/qklang.h"
#include "section_rig.h"

namespace {

using fxtest::Wave;

// Records the chain's state events; accepts the parameter interfaces when `take` is set.
struct StateLog {
  // Each entry reads event/section/value, so "4/0/777" is event 4 from section 0 with the value
  // 777. "/null" is added when either parameter interface is missing.
  std::vector<std::string> events;
  bool take = true;
  // Static so that it can serve as a plain callback; the context value carries the StateLog
  // pointer registered with it, and the log must outlive the callback's use.
  static HRESULT Proc(IQKGraphBuilder*, DWORD event, ULONG_PTR context, DWORD section, IMediaParams* p,
                      IMediaParamInfo* pi, LONGLONG a, LONGLONG, DWORD, ULONGLONG, double) {
    auto* self = reinterpret_cast<StateLog*>(context);
    self->events.push_back(std::to_string(event) + "/" + std::to_string(section) + "/" + std::to_string(a) +
                           (p && pi ? "" : "/null"));
    // Declining affects event 0 alone, the one where the interfaces are offered. Other events are
    // answered with S_OK whatever `take` says.
    return event == 0 && !self->take ? S_FALSE : S_OK;
  }
};

// The application's host objects: attach answers as told; every call is logged.
struct Host final : IFxHost {
  // The count starts at 0, so a new object has no owner until QueryInterface adds the first
  // reference.
  Host(std::string* log, HRESULT attach) : log_(log), attach_(attach) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IFxHost) return E_NOINTERFACE;
    *ppv = static_cast<IFxHost*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The note is written before the delete because log_ is a member; the string it points to
    // belongs to the factory and survives the object.
    if (--refs == 0) {
      *log_ += "gone ";
      delete this;
      return 0;
    }
    return refs;
  }
  HRESULT STDMETHODCALLTYPE Attach(IBaseFilter*) override { return Note("attach", attach_); }
  HRESULT STDMETHODCALLTYPE Detach() override { return Note("detach", S_OK); }
  // Logs the position and length it was given, so a call with 100 and 50 leaves "stretch(100,50)
  // ".
  HRESULT STDMETHODCALLTYPE NewStretch(LONGLONG s, LONGLONG d, DWORD) override {
    return Note("stretch(" + std::to_string(s) + "," + std::to_string(d) + ")", S_OK);
  }
  HRESULT STDMETHODCALLTYPE Flush() override { return Note("flush", S_OK); }
  HRESULT STDMETHODCALLTYPE ProcessedBlock(LONGLONG s, LONGLONG d) override {
    return Note("block(" + std::to_string(s) + "," + std::to_string(d) + ")", S_OK);
  }
  HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BypassedBlock(LONGLONG, LONGLONG, DWORD) override { return Note("passed", S_OK); }
  // Appends the call and a space, then hands back the given result, so the log keeps the calls in
  // order and an expected log text ends in a space.
  HRESULT Note(const std::string& what, HRESULT hr) {
    *log_ += what + " ";
    return hr;
  }
  ULONG refs = 0;
  std::string* log_;
  HRESULT attach_;
};

// Creates the logging host objects. Its references are counted but never delete it, so the test
// can check the count after the library has let go.
struct HostFactory final : IFxHostFactory {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE CreateHost(REFIID iid, void** out, ULONG_PTR context) override {
    contexts.push_back(context);
    // The new object starts with no references, and this QueryInterface gives it the one that
    // passes to the caller.
    return (new Host(&log, attach))->QueryInterface(iid, out);
  }
  // The initial 1 is the test's own reference; a count back at 1 means that the library holds
  // none.
  ULONG refs = 1;
  HRESULT attach = S_OK;
  // Shared by the hosts this factory creates, so it also records the order of calls across them.
  std::string log;
  std::vector<ULONG_PTR> contexts;
};

// Gives each test a float stereo chain at 44,100 Hz. The base SetUp runs first because the chain
// is built on what it prepares.
class Section : public fxtest::SectionTest {
 protected:
  void SetUp() override {
    SectionTest::SetUp();
    MakeChain(Wave(3, 2, 44100, 32));
  }
};

// Follows a plug-in through joining and leaving. Its log fixes the order of calls: it joins before
// it is given a null clock and the language, and on removal the clock is cleared before it leaves.
TEST_F(Section, AddFilterJoinsAndTellsThePlugIn) {
  IBaseFilter* f = MakeFilter(QKTFX_LANGUAGE);
  CQKFilterGraph* s = MakeSection(f);
  EXPECT_EQ(s->PlugIn(), f);
  ASSERT_NE(s->PlugInInputPin(), nullptr);
  PIN_DIRECTION d = PINDIR_OUTPUT;
  s->PlugInInputPin()->QueryDirection(&d);
  EXPECT_EQ(d, PINDIR_INPUT);
  EXPECT_NE(s->PlugInPersist(), nullptr);
  EXPECT_EQ(s->PlugInPresets(), nullptr);
  EXPECT_EQ(qktest::Utf16ToUtf8(s->FilterInfo().achName), "Fx");
  EXPECT_EQ(s->FilterInfo().pGraph, nullptr) << "the graph reference of the info record is given back";
  EXPECT_EQ(Log(f), "join noclock lcid=" + std::to_string(QkLang_GetLCID(qk::KernelLang())));

  // A filter that is not the section's plug-in is not removed.
  IBaseFilter* other = MakeFilter(0);
  // Removal compares against the section's own plug-in, so a stranger gets S_FALSE and the section
  // keeps what it has.
  EXPECT_EQ(s->RemoveFilter(other), S_FALSE);
  EXPECT_EQ(s->PlugIn(), f);
  EXPECT_EQ(s->RemoveFilter(f), S_OK);
  EXPECT_EQ(s->PlugIn(), nullptr);
  EXPECT_EQ(s->PlugInInputPin(), nullptr);
  EXPECT_EQ(Log(f), "join noclock lcid=" + std::to_string(QkLang_GetLCID(qk::KernelLang())) + " noclock leave");
}

TEST_F(Section, PlugInThatRefusesToJoinIsLeftOutside) {
  IBaseFilter* f = MakeFilter(QKTFX_REFUSE_JOIN);
  CQKFilterGraph* s = MakeSection(nullptr);
  EXPECT_EQ(s->AddFilter(f, u"Fx"), E_FAIL);
  EXPECT_EQ(s->PlugIn(), nullptr);
  EXPECT_EQ(s->PlugInInputPin(), nullptr);
  // The refused join leaves no "join" entry, yet the plug-in is still told to leave, so it can
  // drop anything it took from the graph before refusing.
  EXPECT_EQ(Log(f), "leave");
}

TEST_F(Section, UnsupportedGraphOperationsAndEnumFilters) {
  CQKFilterGraph* s = MakeSection(nullptr);
  // Reconnect is the exception among these graph calls: it reports success even for a null pin,
  // where the others answer E_NOTIMPL.
  EXPECT_EQ(s->Reconnect(nullptr), S_OK);
  IBaseFilter* found = nullptr;
  EXPECT_EQ(s->FindFilterByName(u"Fx", &found), E_NOTIMPL);
  EXPECT_EQ(s->ConnectDirect(nullptr, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(s->Disconnect(nullptr), E_NOTIMPL);
  EXPECT_EQ(s->SetDefaultSyncSource(), E_NOTIMPL);
  IUnknown* unk = nullptr;
  EXPECT_EQ(s->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&unk)), E_NOINTERFACE);

  IEnumFilters* e = nullptr;
  ASSERT_EQ(s->EnumFilters(&e), S_OK);
  IBaseFilter* got[2] = {};
  ULONG n = 9;
  EXPECT_EQ(e->Next(1, got, &n), S_FALSE) << "no plug-in, nothing to hand out";
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(e->Release(), 0u);

  IBaseFilter* f = MakeFilter(0);
  ASSERT_EQ(s->AddFilter(f, nullptr), S_OK);
  ASSERT_EQ(s->EnumFilters(&e), S_OK);
  // Skipping more than is left fails without moving, as the next call still finds the one plug-in.
  EXPECT_EQ(e->Skip(2), S_FALSE);
  // Two filters are asked for and one comes back, still with S_OK. The usual COM enumerators
  // answer S_FALSE here, so callers must go by the returned count.
  EXPECT_EQ(e->Next(2, got, &n), S_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(got[0], f);
  // Next hands out a reference that the caller has to release.
  got[0]->Release();
  EXPECT_EQ(e->Next(1, got, nullptr), S_FALSE);
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(1), S_OK);
  EXPECT_EQ(e->Next(1, got, nullptr), S_FALSE);
  IEnumFilters* clone = nullptr;
  EXPECT_EQ(e->Clone(&clone), E_NOTIMPL);
  EXPECT_EQ(e->Release(), 0u);
}

TEST_F(Section, RunStatesStateEventsAndParameterInterfaces) {
  StateLog log;
  // Must be set before the sections are made, because event 0 is raised while the plug-in is being
  // added.
  ASSERT_EQ(chain_->SetStateCallback(&StateLog::Proc, reinterpret_cast<ULONG_PTR>(&log)), S_OK);
  IBaseFilter* f = MakeFilter(QKTFX_PARAMS);
  CQKFilterGraph* a = MakeSection(f);
  CQKFilterGraph* b = MakeSection(MakeFilter(0));  // no parameter interfaces: raises nothing
  EXPECT_TRUE(a->HasParams());
  EXPECT_FALSE(b->HasParams());
  ASSERT_EQ(a->ConnectPlugIn(type_, graph_->ChainAllocator()), S_OK);
  ASSERT_EQ(b->ConnectPlugIn(type_, graph_->ChainAllocator()), S_OK);

  // Sections are linked in chain order, and the last one gets null because nothing follows it.
  for (CQKFilterGraph* s : {a, b}) s->LinkToNext(s == a ? b : nullptr);
  for (CQKFilterGraph* s : {a, b}) {
    s->Pause();
    s->Run(777);
  }
  for (CQKFilterGraph* s : {a, b}) s->Stop();
  // Passes 1 for the section that has a neighbour after it and 0 for the last one.
  for (CQKFilterGraph* s : {a, b}) s->Unlink(s == a);
  a->RemovePlugIn();
  EXPECT_FALSE(a->HasParams());
  // The entries all carry section 0. The second section went through the same calls but has no
  // parameter interfaces, so nothing from section 1 appears.
  EXPECT_EQ(log.events, (std::vector<std::string>{"0/0/0", "2/0/0", "4/0/777", "5/0/777", "3/0/0", "1/0/0"}));
  EXPECT_EQ(Log(f), "join noclock pause run stop noclock leave");

  // A state callback that declines the interfaces leaves the section without them.
  log.take = false;
  log.events.clear();
  CQKFilterGraph* c = MakeSection(MakeFilter(QKTFX_PARAMS));
  EXPECT_FALSE(c->HasParams());
  c->Run(5);
  // The offer itself is still logged, with section number 2 because this is the third section
  // made. The run that follows raises nothing once the interfaces were declined.
  EXPECT_EQ(log.events, (std::vector<std::string>{"0/2/0"}));
}

TEST_F(Section, HostObjectsFollowTheFactoryAndTheirAttachAnswer) {
  HostFactory factory;
  // There is no state callback here, but the context value still matters: it is what the factory
  // is given for each host object.
  ASSERT_EQ(chain_->SetStateCallback(nullptr, 0x5150), S_OK);
  factory.attach = S_FALSE;
  factory.AddRef();  // the reference handed to the library
  ASSERT_EQ(QkGraph_SetFxHostFactory(&factory), S_OK);
  CQKFilterGraph* declined = MakeSection(MakeFilter(0));
  EXPECT_EQ(declined->FxHost(), nullptr);
  EXPECT_EQ(factory.log, "attach gone ") << "a declining host object is let go at once";
  // With no host object attached these calls must do nothing, which the unchanged log confirms.
  declined->NotifyProcessedBlock(0, 10, 1);
  declined->Stop();
  EXPECT_EQ(factory.log, "attach gone ");

  // The answer is copied into a host when it is created, so this change applies to the next
  // section and not to earlier hosts.
  factory.attach = S_OK;
  factory.log.clear();
  CQKFilterGraph* s = MakeSection(MakeFilter(0));
  ASSERT_NE(s->FxHost(), nullptr);
  // The last argument decides whether the stretch is announced: with 1 the host gets NewStretch
  // before the block, with 0 on the next line just the block.
  s->NotifyProcessedBlock(100, 50, 1);
  s->NotifyProcessedBlock(150, 50, 0);
  s->NotifyBypassedBlock(200, 50, 0);
  s->Stop();
  s->RemovePlugIn();
  EXPECT_EQ(s->FxHost(), nullptr);
  EXPECT_EQ(factory.log, "attach stretch(100,50) block(100,50) block(150,50) passed flush detach gone ");
  // Two entries, because the declined host was also created with the chain's context before it was
  // asked to attach.
  EXPECT_EQ(factory.contexts, (std::vector<ULONG_PTR>{0x5150, 0x5150})) << "the chain's host context";

  // The factory lives on the stack, so it has to be uninstalled before the test returns or the
  // library would keep a dangling pointer.
  EXPECT_EQ(QkGraph_SetFxHostFactory(nullptr), S_OK);
  EXPECT_EQ(factory.refs, 1u) << "uninstalling gives the library's reference back";
}

TEST_F(Section, ProcessControlForwardersAndBypassNotices) {
  IBaseFilter* f = MakeFilter(QKTFX_PROCESS);
  CQKFilterGraph* s = MakeSection(f);
  DWORD v = 99;
  EXPECT_EQ(s->GetProcessValue1(&v), S_OK);
  EXPECT_EQ(v, 11u);
  EXPECT_EQ(s->GetProcessValue2(&v), S_OK);
  EXPECT_EQ(v, 22u);
  EXPECT_EQ(s->GetProcessValue4(&v), S_OK);
  EXPECT_EQ(v, 44u);
  EXPECT_EQ(s->RunProcessAction(), S_OK);
  // The plug-in logs three values, 3,4,1, although two are passed here; the 1 is supplied on the
  // way.
  EXPECT_EQ(s->SetProcessValues(3, 4), S_OK);
  s->EnterBypass();
  s->EnterBypass();  // told once
  EXPECT_EQ(s->BypassTold(), 1u);
  s->LeaveBypass();
  s->LeaveBypass();
  EXPECT_EQ(Log(f), "join noclock action values=3,4,1 bypass-on bypass-off");

  // Without the interface the plug-in's refusal comes back; without a plug-in E_FAIL.
  CQKFilterGraph* plain = MakeSection(MakeFilter(0));
  v = 99;
  // A refused read also clears the output: v goes from 99 to 0, so a caller that ignores the
  // result does not work with a stale value.
  EXPECT_EQ(plain->GetProcessValue2(&v), E_NOINTERFACE);
  EXPECT_EQ(v, 0u);
  plain->EnterBypass();
  // The flag records a notice the plug-in really received, so it stays 0 when the plug-in lacks
  // the interface.
  EXPECT_EQ(plain->BypassTold(), 0u);
  CQKFilterGraph* empty = MakeSection(nullptr);
  EXPECT_EQ(empty->RunProcessAction(), E_FAIL);
  EXPECT_EQ(s->GetProcessValue1(nullptr), E_FAIL);
}

TEST_F(Section, FindPinByDirection) {
  IBaseFilter* f = MakeFilter(0);
  IPin* pin = nullptr;
  EXPECT_EQ(QkFindPinByDirection(nullptr, PINDIR_INPUT, &pin), E_INVALIDARG);
  EXPECT_EQ(QkFindPinByDirection(f, PINDIR_INPUT, nullptr), E_INVALIDARG);
  IPin* set = reinterpret_cast<IPin*>(8);
  // The output pointer must be null on entry. A non-null one is rejected, which keeps the call
  // from overwriting a reference the caller still holds.
  EXPECT_EQ(QkFindPinByDirection(f, PINDIR_INPUT, &set), E_INVALIDARG);
  for (PIN_DIRECTION want : {PINDIR_INPUT, PINDIR_OUTPUT}) {
    // Reset for each direction, because the pointer left from the previous pass would be rejected
    // as shown above.
    pin = nullptr;
    ASSERT_EQ(QkFindPinByDirection(f, want, &pin), S_OK);
    ASSERT_NE(pin, nullptr);
    PIN_DIRECTION d{};
    pin->QueryDirection(&d);
    EXPECT_EQ(d, want);
    pin->Release();
  }
}

// ---- enumerators ---------------------------------------------------------------------------------
TEST(GraphEnumerators, MediaTypesCountSkipAndFreshCopies) {
  const WAVEFORMATEX a = Wave(1, 2, 44100, 16), b = Wave(3, 1, 48000, 32);
  AM_MEDIA_TYPE* types[2] = {qkgraph::CreateWaveMediaType(&a), qkgraph::CreateWaveMediaType(&b)};
  CQKEnumMediaTypes* e = CQKEnumMediaTypes::Create(types, 2);
  ASSERT_NE(e, nullptr);
  // Create returns the object with no references, so the caller adds the first one; the Release at
  // the end of the test then reaches 0.
  e->AddRef();
  AM_MEDIA_TYPE* got[3] = {};
  ULONG n = 0;
  // Three are asked for and two exist. The answer is still S_OK, and the count tells how many
  // entries of the array were filled.
  EXPECT_EQ(e->Next(3, got, &n), S_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(fxtest::FormatText(got[0]), "1:2:44100:16");
  EXPECT_EQ(fxtest::FormatText(got[1]), "3:1:48000:32");
  EXPECT_EQ(e->Next(1, got + 2, nullptr), S_FALSE);
  // Read again after Reset: new blocks, so each caller frees its own.
  EXPECT_EQ(e->Reset(), S_OK);
  AM_MEDIA_TYPE* again = nullptr;
  EXPECT_EQ(e->Next(1, &again, nullptr), S_OK);
  // The first copy has not been freed yet, so a different address proves a new block and not a
  // reused one.
  EXPECT_NE(again, got[0]);
  for (AM_MEDIA_TYPE* t : {got[0], got[1], again}) qkgraph::DeleteMediaType(t);

  EXPECT_EQ(e->Reset(), S_OK);
  // Skipping past the end fails as a whole and leaves the position alone, which is why skipping
  // exactly two still works afterwards.
  EXPECT_EQ(e->Skip(3), S_FALSE);
  EXPECT_EQ(e->Skip(2), S_OK) << "exactly two left";
  EXPECT_EQ(e->Next(1, got, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  IEnumMediaTypes* clone = nullptr;
  EXPECT_EQ(e->Clone(&clone), E_NOTIMPL);
  EXPECT_EQ(e->Release(), 0u);

  // An empty list is valid: a null array with a count of 0 gives an enumerator that is at its end
  // from the start.
  CQKEnumMediaTypes* none = CQKEnumMediaTypes::Create(nullptr, 0);
  none->AddRef();
  EXPECT_EQ(none->Next(1, got, &n), S_FALSE);
  EXPECT_EQ(none->Release(), 0u);
}

// Stands for a chain filter: answers IQKGraphFilter and counts what it hands out.
struct FakeChainFilter final : IUnknown {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IQKGraphFilter && riid != IID_IUnknown) return E_NOINTERFACE;
    *ppv = this;
    ++refs;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // The objects live on the test's stack, so the count may fall to 0 without a delete.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  ULONG refs = 0;
};

TEST(GraphEnumerators, ChainFiltersWalkTheNodeList) {
  FakeChainFilter filters[3];
  tQKGRAPHNODE nodes[3] = {};
  for (int i = 0; i < 3; ++i) {
    // The object is no CQKGraphFilter; its IUnknown pointer is passed off as one. This holds as
    // long as the enumerator makes no calls on it beyond the three IUnknown methods at the start
    // of the vtable.
    nodes[i].filter = reinterpret_cast<CQKGraphFilter*>(static_cast<IUnknown*>(&filters[i]));
    nodes[i].next = i < 2 ? &nodes[i + 1] : nullptr;
  }
  CEnumQKGraphFilters* e = CEnumQKGraphFilters::Create(nodes, 3);
  IEnumQKGraphFilters* itf = nullptr;
  // The first reference comes from this QueryInterface, so the single Release at the end destroys
  // the enumerator.
  ASSERT_EQ(e->QueryInterface(IID_IEnumQKGraphFilters, reinterpret_cast<void**>(&itf)), S_OK);
  IQKGraphFilter* got[4] = {};
  ULONG n = 0;
  EXPECT_EQ(itf->Next(1, got, &n), S_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(static_cast<void*>(got[0]), static_cast<void*>(&filters[0]));
  // Unlike the two enumerators above, this one moves to the end when asked to skip too far.
  EXPECT_EQ(itf->Skip(5), S_OK) << "skipping past the end still answers S_OK";
  EXPECT_EQ(itf->Next(1, got, &n), S_FALSE);
  EXPECT_EQ(itf->Reset(), S_OK);
  EXPECT_EQ(itf->Skip(1), S_OK);
  EXPECT_EQ(itf->Next(4, got, &n), S_OK);
  // After Reset and Skip(1) the second and third filters remain, so a request for 4 yields 2 and
  // got[1] is the third filter.
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(static_cast<void*>(got[1]), static_cast<void*>(&filters[2]));
  // Three references are the enumerator's own, one for each node. The other three were handed out:
  // one by the first Next and two by the last.
  EXPECT_EQ(filters[0].refs + filters[1].refs + filters[2].refs, 6u)
      << "the enumerator holds each filter, and each handed-out filter carries a reference";
  EXPECT_EQ(itf->Release(), 0u);
  // The enumerator gave back its three. Those handed out still belong to the caller.
  EXPECT_EQ(filters[0].refs + filters[1].refs + filters[2].refs, 3u);
}

}  // namespace
