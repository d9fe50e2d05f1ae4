// A chain section, the host factory and the effect host's enumerators (see qkfiltergraph.h).
#include "shared/graph/qkfiltergraph.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/qklang.h"
#include "shared/graph/qkgraphfilter.h"
#include "shared/graph/qkrefcount.h"

namespace {

// Runs one plug-in filter as a section of a processing chain, acting as the filter graph the
// plug-in joins. AddFilter joins the plug-in and collects its input pin and optional interfaces;
// PrepareProxies makes the source and render proxies that stand on its two sides; ConnectPlugIn
// needs both steps done before it joins the three. RemovePlugIn undoes this in an order that keeps
// the plug-in held until its connections, parameters and host object are gone. Run, Pause, Stop
// and the block notifications pass chain events to the plug-in, the owner or the host object. The
// enumerators at the end work on lists fixed at their creation.
IFxHostFactory* g_hostFactory = nullptr;

// Takes the pointer by reference and leaves it null, so releasing the same member again does
// nothing and later null tests hold true.
template <class T>
void ReleaseHeld(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

}  // namespace

// Takes over the caller's reference, as no AddRef is made here; null clears the factory. Sections
// that already have a host object keep it until RecreateFxHost runs for them.
QK_API HRESULT QkGraph_SetFxHostFactory(IFxHostFactory* factory) {
  IFxHostFactory* old = g_hostFactory;
  g_hostFactory = factory;
  if (old) old->Release();
  return S_OK;
}

// The caller must pass *pin as null, since a filled pointer is refused rather than overwritten. On
// a match the reference from Next goes to the caller. A pin whose direction query fails is
// released and the search goes on. With no match the result is the code that ended the
// enumeration.
QK_API HRESULT QkFindPinByDirection(IBaseFilter* filter, PIN_DIRECTION direction, IPin** pin) {
  if (!filter || !pin || *pin) return E_INVALIDARG;
  IEnumPins* pins = nullptr;
  HRESULT hr = filter->EnumPins(&pins);
  if (FAILED(hr) || !pins) return FAILED(hr) ? hr : E_FAIL;
  IPin* p = nullptr;
  while ((hr = pins->Next(1, &p, nullptr)) == S_OK && p) {
    PIN_DIRECTION d{};
    hr = p->QueryDirection(&d);
    if (SUCCEEDED(hr) && d == direction) {
      *pin = p;
      break;
    }
    ReleaseHeld(p);
  }
  pins->Release();
  return hr;
}

// ---- creation and identity ------------------------------------------------------------------------
CQKFilterGraph::CQKFilterGraph(CQKGraph* owner) : owner_(owner) {
  // Both places start with the owner's allocator; without an owner they are not set here.
  if (owner) chainAllocator_[0] = chainAllocator_[1] = owner->ChainAllocator();
}

CQKFilterGraph* CQKFilterGraph::Create(CQKGraph* owner) { return new (std::nothrow) CQKFilterGraph(owner); }

CQKFilterGraph::~CQKFilterGraph() {
  // RemovePlugIn disconnects through sourcePin_ and render_, so it has to run before those are
  // released.
  FreePropertyPages();
  if (plugIn_) RemovePlugIn();
  ReleaseHeld(sourcePin_);
  ReleaseHeld(renderPin_);
  ReleaseHeld(source_);
  ReleaseHeld(render_);
  // A plug-in that refused to leave the graph is let go with the section.
  ReleaseHeld(plugIn_);
}

HRESULT CQKFilterGraph::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid != IID_IUnknown && riid != IID_IFilterGraph) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IFilterGraph*>(this);
  AddRef();
  return S_OK;
}

ULONG CQKFilterGraph::AddRef() { return ++refs_; }

ULONG CQKFilterGraph::Release() {
  ULONG left = 0;
  if (qkgraph::DropRef(refs_, &left)) delete this;
  return left;
}

// ---- IFilterGraph ----------------------------------------------------------------------------------
void CQKFilterGraph::AddFailed() {
  // The filter stays outside the graph and no input pin is held.
  ReleaseHeld(plugInInput_);
}

HRESULT CQKFilterGraph::AddFilter(IBaseFilter* filter, LPCWSTR name) {
  if (!filter) return E_POINTER;
  HRESULT hr = filter->JoinFilterGraph(this, name);
  // The pins are searched only while no input pin is held. The first input pin is kept with the
  // reference from Next, and the others are released as the loop runs to the end.
  if (SUCCEEDED(hr) && !plugInInput_) {
    IEnumPins* pins = nullptr;
    hr = filter->EnumPins(&pins);
    if (SUCCEEDED(hr) && pins) {
      IPin* p = nullptr;
      while (pins->Next(1, &p, nullptr) == S_OK && p) {
        PIN_DIRECTION d{};
        if (!plugInInput_ && p->QueryDirection(&d) == S_OK && d == PINDIR_INPUT) {
          plugInInput_ = p;
        } else {
          p->Release();
        }
        p = nullptr;
      }
      pins->Release();
    } else if (SUCCEEDED(hr)) {
      // A success code without an enumerator is turned into a failure, so the undo below runs.
      hr = E_FAIL;
    }
  }
  // This interface is required, unlike the ones queried further down: without it the filter is
  // taken out of the graph again. Run, Pause and Stop go through it.
  if (SUCCEEDED(hr)) {
    ReleaseHeld(mediaFilter_);
    hr = filter->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mediaFilter_));
  }
  if (FAILED(hr)) {
    filter->JoinFilterGraph(nullptr, nullptr);
    AddFailed();
    return hr;
  }
  // The plug-in gets the owner's clock, or null if the owner has none. The local reference is
  // released after the hand-over.
  if (owner_) {
    IReferenceClock* clock = nullptr;
    owner_->GetReferenceClock(&clock);
    filter->SetSyncSource(clock);
    if (clock) clock->Release();
  }
  ReleaseHeld(presets_);
  ReleaseHeld(persist_);
  // Both interfaces are optional, so the results are ignored and a missing one leaves its member
  // null.
  filter->QueryInterface(IID_IFilterPresets, reinterpret_cast<void**>(&presets_));
  filter->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist_));
  IBaseFilter* base = nullptr;
  if (filter->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&base)) == S_OK && base) {
    // The query added a reference. For a new plug-in it becomes the one held by plugIn_; for the
    // plug-in already held it is surplus and is given back.
    if (plugIn_ != base) {
      ReleaseHeld(plugIn_);
      plugIn_ = base;
    } else {
      base->Release();
    }
  }
  IFilterLanguage* language = nullptr;
  if (filter->QueryInterface(IID_IFilterLanguage, reinterpret_cast<void**>(&language)) == S_OK && language) {
    language->SetLanguage(QkLang_GetLCID(qk::KernelLang()));
    language->Release();
  }
  std::memset(&filterInfo_, 0, sizeof filterInfo_);
  if (SUCCEEDED(filter->QueryFilterInfo(&filterInfo_))) {
    filterInfo_.achName[MAX_FILTER_NAME - 1] = 0;
    // QueryFilterInfo returns the graph pointer with a reference, and that graph is this section.
    // Keeping it would make the section hold itself alive. The name stays stored, as
    // ReinsertPlugIn needs it.
    ReleaseHeld(filterInfo_.pGraph);
  } else {
    std::memset(&filterInfo_, 0, sizeof filterInfo_);
  }
  // Both calls work on plugIn_, so they come after it has been set.
  RegisterParams();
  RecreateFxHost();
  return hr;
}

HRESULT CQKFilterGraph::RemoveFilter(IBaseFilter* filter) {
  // Pointers are compared directly, so the caller must pass the same IBaseFilter pointer that
  // AddFilter obtained from its query.
  if (!filter || filter != plugIn_) return S_FALSE;
  RemovePlugIn();
  return S_OK;
}

HRESULT CQKFilterGraph::EnumFilters(IEnumFilters** filters) {
  if (!filters) return E_POINTER;
  *filters = nullptr;
  CEnumFilters* e = CEnumFilters::Create(this);
  if (!e) return E_OUTOFMEMORY;
  const HRESULT hr = e->QueryInterface(IID_IEnumFilters, reinterpret_cast<void**>(filters));
  if (FAILED(hr)) e->Release();
  return hr;
}

HRESULT CQKFilterGraph::FindFilterByName(LPCWSTR, IBaseFilter** filter) {
  if (filter) *filter = nullptr;
  return E_NOTIMPL;
}
// Connections are made by ConnectPlugIn, so a request coming in through the graph interface is
// turned down.
HRESULT CQKFilterGraph::ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) { return E_NOTIMPL; }
// Reports success but leaves the connection as it is.
HRESULT CQKFilterGraph::Reconnect(IPin*) { return S_OK; }
HRESULT CQKFilterGraph::Disconnect(IPin*) { return E_NOTIMPL; }
HRESULT CQKFilterGraph::SetDefaultSyncSource() { return E_NOTIMPL; }

// ---- parameter interfaces and the host object ------------------------------------------------------
void CQKFilterGraph::RaiseState(DWORD event, LONGLONG time) {
  // Event numbers as used by the callers: 0 registers the parameters, 1 gives them up, 2 follows
  // linking, 3 unlinking, 4 run and 5 stop. Without an owner or parameters nothing is sent.
  if (owner_ && HasParams()) owner_->RaiseStateEvent(event, sectionId_, params_, paramInfo_, time, 0, 0);
}

void CQKFilterGraph::UnregisterParams() {
  // The event carries both interface pointers, so it must go out before they are released.
  RaiseState(1, 0);
  ReleaseHeld(params_);
  ReleaseHeld(paramInfo_);
}

void CQKFilterGraph::RegisterParams() {
  ReleaseHeld(params_);
  ReleaseHeld(paramInfo_);
  // Parameters are of use only to the owner's state callback, so none are queried while it is not
  // installed.
  if (!plugIn_ || !owner_ || !owner_->StateCallbackInstalled()) return;
  plugIn_->QueryInterface(IID_IMediaParams, reinterpret_cast<void**>(&params_));
  plugIn_->QueryInterface(IID_IMediaParamInfo, reinterpret_cast<void**>(&paramInfo_));
  if (HasParams()) {
    const HRESULT hr = owner_->RaiseStateEvent(0, sectionId_, params_, paramInfo_, 0, 0, 0);
    // The interfaces are kept if the callback accepts them. S_FALSE counts as a refusal although
    // it is a success code, and then both are released below.
    if (SUCCEEDED(hr) && hr != S_FALSE) return;
  }
  ReleaseHeld(params_);
  ReleaseHeld(paramInfo_);
}

void CQKFilterGraph::ReleaseFxHost() {
  if (!host_) return;
  // The host object is told to let go of the plug-in before its reference is dropped; RemovePlugIn
  // calls this while plugIn_ is still held.
  host_->Detach();
  ReleaseHeld(host_);
}

void CQKFilterGraph::RecreateFxHost() {
  ReleaseFxHost();
  // A host object is optional: without a factory, or if creation fails, the section works with
  // host_ null and the notifications do nothing.
  if (!plugIn_ || !g_hostFactory) return;
  IFxHost* host = nullptr;
  const ULONG_PTR context = owner_ ? owner_->StateContext() : 0;
  if (FAILED(g_hostFactory->CreateHost(IID_IFxHost, reinterpret_cast<void**>(&host), context)) || !host) return;
  // Only S_OK keeps the host object. S_FALSE is treated as a refusal, like an error.
  if (host->Attach(plugIn_) == S_OK) {
    host_ = host;
  } else {
    host->Release();
  }
}

void CQKFilterGraph::NotifyProcessedBlock(LONGLONG start, LONGLONG duration, DWORD newStretch) {
  if (!host_) return;
  // A new stretch has to be announced before its first block is reported.
  if (newStretch) host_->NewStretch(start, duration, newStretch);
  host_->ProcessedBlock(start, duration);
}

void CQKFilterGraph::NotifyBypassedBlock(LONGLONG start, LONGLONG duration, DWORD discontinuity) {
  if (host_) host_->BypassedBlock(start, duration, discontinuity);
}

void CQKFilterGraph::NotifyBypassFlush() {
  if (host_) host_->Flush();
}

// The result carries a reference that the caller releases. When it is null, *hr holds a failure
// code, so callers can return it unchanged: E_FAIL without a plug-in, the query's own error, or
// E_NOINTERFACE if the query succeeded but gave no pointer.
IFilterProcessControl* CQKFilterGraph::ProcessControl(HRESULT* hr) {
  IFilterProcessControl* control = nullptr;
  if (!plugIn_) {
    *hr = E_FAIL;
    return nullptr;
  }
  *hr = plugIn_->QueryInterface(IID_IFilterProcessControl, reinterpret_cast<void**>(&control));
  if (FAILED(*hr)) return nullptr;
  if (!control) *hr = E_NOINTERFACE;
  return control;
}

void CQKFilterGraph::EnterBypass() {
  // bypassTold_ pairs the two calls: repeated bypassed blocks announce the start once. It is set
  // only after the plug-in was reached, so one without the interface is asked again next time.
  if (bypassTold_) return;
  HRESULT hr;
  if (IFilterProcessControl* c = ProcessControl(&hr)) {
    c->BypassBegins();
    c->Release();
    bypassTold_ = 1;
  }
}

void CQKFilterGraph::LeaveBypass() {
  if (!bypassTold_) return;
  HRESULT hr;
  if (IFilterProcessControl* c = ProcessControl(&hr)) {
    c->BypassEnds();
    c->Release();
    bypassTold_ = 0;
  }
}

HRESULT CQKFilterGraph::GetProcessValue1(DWORD* value) {
  if (value) *value = 0;
  // Here a null pointer is an error, whereas GetProcessValue2 and GetProcessValue4 still make the
  // call and return just its result.
  if (!value) return E_FAIL;
  HRESULT hr;
  IFilterProcessControl* c = ProcessControl(&hr);
  if (!c) return hr;
  DWORD v = 0;
  hr = c->GetValue1(&v);
  c->Release();
  // The value goes through a local, so the caller sees 0 after a failure even if the plug-in wrote
  // something.
  if (SUCCEEDED(hr)) *value = v;
  return hr;
}

HRESULT CQKFilterGraph::GetProcessValue2(DWORD* value) {
  if (value) *value = 0;
  HRESULT hr;
  IFilterProcessControl* c = ProcessControl(&hr);
  if (!c) return hr;
  DWORD v = 0;
  hr = c->GetValue2(&v);
  c->Release();
  if (SUCCEEDED(hr) && value) *value = v;
  return hr;
}

HRESULT CQKFilterGraph::GetProcessValue4(DWORD* value) {
  if (value) *value = 0;
  HRESULT hr;
  IFilterProcessControl* c = ProcessControl(&hr);
  if (!c) return hr;
  DWORD v = 0;
  hr = c->GetValue4(&v);
  c->Release();
  if (SUCCEEDED(hr) && value) *value = v;
  return hr;
}

HRESULT CQKFilterGraph::RunProcessAction() {
  HRESULT hr;
  IFilterProcessControl* c = ProcessControl(&hr);
  if (!c) return hr;
  hr = c->RunAction();
  c->Release();
  return hr;
}

HRESULT CQKFilterGraph::SetProcessValues(DWORD a, DWORD b) {
  HRESULT hr;
  IFilterProcessControl* c = ProcessControl(&hr);
  if (!c) return hr;
  hr = c->SetValues(a, b, TRUE);
  c->Release();
  return hr;
}

// ---- section operations ------------------------------------------------------------------------------
int CQKFilterGraph::PrepareProxies(const AM_MEDIA_TYPE* type, CQKMemAllocator* allocator) {
  // The render proxy comes first because the source proxy is created with a pointer to it.
  // Existing proxies are reused and given the new format, and their pins are queried once. A proxy
  // that could not be created shows up later, as E_UNEXPECTED from ConnectPlugIn.
  if (!render_) render_ = CRenderProxy::Create(this);
  if (render_) render_->SetFormat(type, allocator);
  if (!source_ && render_) source_ = CSourceProxy::Create(this, render_);
  if (source_) source_->SetFormat(type, allocator);
  if (source_ && !sourcePin_) source_->QueryInterface(IID_IPin, reinterpret_cast<void**>(&sourcePin_));
  if (render_ && !renderPin_) render_->QueryInterface(IID_IPin, reinterpret_cast<void**>(&renderPin_));
  return 1;
}

// Connects the input side, then the output side, then reports the allocator. A step that fails
// undoes the ones before it, so connected_ is 1 only with both sides in place. A plug-in whose
// output is refused gives S_FALSE, so callers must compare with S_OK instead of using SUCCEEDED.
HRESULT CQKFilterGraph::ConnectPlugIn(AM_MEDIA_TYPE* type, CQKMemAllocator*) {
  if (!sourcePin_ || !render_ || !plugInInput_) return E_UNEXPECTED;
  HRESULT hr = sourcePin_->Connect(plugInInput_, type);
  if (hr != S_OK) return hr;
  if (!render_->ConnectOutput(type, plugIn_)) {
    sourcePin_->Disconnect();
    return S_FALSE;
  }
  hr = source_->NotifyPlugInAllocator();
  if (FAILED(hr)) {
    render_->DropOutput();
    sourcePin_->Disconnect();
    return hr;
  }
  connected_ = 1;
  return hr;
}

int CQKFilterGraph::DisconnectPlugIn() {
  // Returns 0 when there was nothing to disconnect. The output side is dropped first, the reverse
  // of the connecting order.
  if (!connected_) return 0;
  if (render_) render_->DropOutput();
  if (sourcePin_) sourcePin_->Disconnect();
  connected_ = 0;
  return 1;
}

int CQKFilterGraph::ReinsertPlugIn(AM_MEDIA_TYPE* type) {
  IBaseFilter* plugIn = plugIn_;
  if (!plugIn) return 1;
  // RemovePlugIn may drop the section's last reference, so a separate one keeps the plug-in alive
  // until it has been added again.
  plugIn->AddRef();
  RemovePlugIn();
  // The name survives RemovePlugIn, which does not touch filterInfo_. AddFilter clears that buffer
  // only after the plug-in has joined under the name.
  if (SUCCEEDED(AddFilter(plugIn, filterInfo_.achName))) ConnectPlugIn(type, chainAllocator_[0]);
  plugIn->Release();
  return 1;
}

int CQKFilterGraph::RemovePlugIn() {
  // Disconnecting needs the pins, the parameter event needs its interfaces and the host object
  // detaches from a live plug-in, so plugIn_ is dealt with last.
  if (connected_) DisconnectPlugIn();
  ReleaseHeld(plugInInput_);
  ReleaseHeld(mediaFilter_);
  ReleaseHeld(presets_);
  ReleaseHeld(persist_);
  UnregisterParams();
  ReleaseFxHost();
  if (plugIn_) {
    plugIn_->SetSyncSource(nullptr);
    // The reference is given up only if the plug-in agrees to leave; otherwise plugIn_ stays set.
    if (plugIn_->JoinFilterGraph(nullptr, nullptr) == S_OK) ReleaseHeld(plugIn_);
  }
  return 1;
}

int CQKFilterGraph::LinkToNext(CQKFilterGraph* next) {
  // The next section must have its source proxy by now, so PrepareProxies has to run there first.
  // Event 2 is sent even without a next section.
  if (next && render_) render_->LinkTo(next->source_);
  RaiseState(2, 0);
  return 1;
}

int CQKFilterGraph::Unlink(DWORD clearNext) {
  // With clearNext 0 the link to the next section stays and only event 3 is sent.
  if (clearNext && render_) render_->LinkTo(nullptr);
  RaiseState(3, 0);
  return 1;
}

int CQKFilterGraph::Run(LONGLONG start) {
  // Run, Pause and Stop clear the flag without calling BypassEnds, so the next bypassed block
  // announces the bypass afresh.
  bypassTold_ = 0;
  runStart_ = start;
  if (mediaFilter_) mediaFilter_->Run(start);
  RaiseState(4, runStart_);
  return 1;
}

int CQKFilterGraph::Pause() {
  bypassTold_ = 0;
  if (mediaFilter_) mediaFilter_->Pause();
  return 1;
}

int CQKFilterGraph::Stop() {
  bypassTold_ = 0;
  if (mediaFilter_) mediaFilter_->Stop();
  // The stop event carries the start time stored by Run, so the receiver can match the two.
  RaiseState(5, runStart_);
  if (host_) host_->Flush();
  return 1;
}

int CQKFilterGraph::SetTimeBase(LONGLONG t) {
  if (source_) source_->SetTimeBase(t);
  if (render_) render_->SetTimeBase(t);
  return 0;
}

void CQKFilterGraph::Describe(QkGraphDescribeProc describe) {
  if (!describe || !source_ || !render_ || !plugIn_) return;
  CLSID clsid{};
  if (FAILED(plugIn_->GetClassID(&clsid))) return;
  // Reports the format the plug-in receives: the converted one if the source proxy converts and
  // the plug-in is connected, otherwise the section's own.
  const AM_MEDIA_TYPE* in =
      source_->Converting() && connected_ && source_->ConvertedFormat() ? source_->ConvertedFormat()
                                                                       : source_->SectionFormat();
  // The bits add up: a connected plug-in (1) with the callback installed (2) and parameters held
  // (4) gives 7.
  DWORD flags = connected_ ? 1 : 0;
  if (owner_ && owner_->StateCallbackInstalled()) flags |= 2;
  if (HasParams()) flags |= 4;
  describe(&clsid, qkgraph::WaveFormatOf(in), qkgraph::WaveFormatOf(render_->SectionFormat()), flags);
}

// ---- enumerators ---------------------------------------------------------------------------------------
// Next for the counted enumerators: hands out elements from the position on.
template <class Out, class Give>
static HRESULT NextOf(DWORD& position, DWORD count, ULONG n, Out** out, ULONG* fetched, Give give) {
  // S_OK means at least one element, not that n were delivered. With 3 elements and the position
  // at 2, a request for 5 gives one element and S_OK, and the next request gives S_FALSE.
  if (fetched) *fetched = 0;
  if (!out) return E_POINTER;
  ULONG given = 0;
  while (given < n && position < count) {
    out[given] = give(position);
    ++position;
    ++given;
  }
  if (fetched) *fetched = given;
  return given ? S_OK : S_FALSE;
}

CEnumFilters* CEnumFilters::Create(CQKFilterGraph* section) {
  auto* e = new (std::nothrow) CEnumFilters;
  if (!e) return nullptr;
  // A section without a plug-in gives an empty enumerator, not an error. The destructor frees just
  // the array, so the entries are not owned and the plug-in must stay held elsewhere while the
  // enumerator is in use.
  if (section && section->PlugIn()) {
    e->filters_ = new (std::nothrow) IBaseFilter*[1]{section->PlugIn()};
    if (!e->filters_) {
      delete e;
      return nullptr;
    }
    e->count_ = 1;
  }
  return e;
}

CEnumFilters* CEnumFilters::Create(const tQKGRAPHNODE* nodes) {
  auto* e = new (std::nothrow) CEnumFilters;
  if (!e) return nullptr;
  DWORD n = 0;
  // Counts first and fills in a second pass. Both passes must apply the same test, or the array
  // size would not match the entries written.
  for (const tQKGRAPHNODE* p = nodes; p; p = p->next) n += p->section && p->section->PlugIn() ? 1 : 0;
  if (n) {
    e->filters_ = new (std::nothrow) IBaseFilter*[n];
    if (!e->filters_) {
      delete e;
      return nullptr;
    }
    for (const tQKGRAPHNODE* p = nodes; p; p = p->next)
      if (p->section && p->section->PlugIn()) e->filters_[e->count_++] = p->section->PlugIn();
  }
  return e;
}

CEnumFilters::~CEnumFilters() { delete[] filters_; }

HRESULT CEnumFilters::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid != IID_IUnknown && riid != IID_IEnumFilters) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IEnumFilters*>(this);
  AddRef();
  return S_OK;
}

ULONG CEnumFilters::AddRef() { return ++refs_; }

ULONG CEnumFilters::Release() {
  ULONG left = 0;
  if (qkgraph::DropRef(refs_, &left)) delete this;
  return left;
}

HRESULT CEnumFilters::Next(ULONG count, IBaseFilter** filters, ULONG* fetched) {
  // Each filter is handed out through its own QueryInterface (with a reference).
  return NextOf(position_, count_, count, filters, fetched, [this](DWORD i) {
    IBaseFilter* f = nullptr;
    filters_[i]->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&f));
    return f;
  });
}

HRESULT CEnumFilters::Skip(ULONG count) {
  // Skips the whole count or nothing: with 3 elements and the position at 2, Skip(2) gives S_FALSE
  // and the position stays at 2. The 64-bit sum keeps a large count from wrapping.
  if (uint64_t(position_) + count > count_) return S_FALSE;
  position_ += count;
  return S_OK;
}

HRESULT CEnumFilters::Reset() {
  position_ = 0;
  return S_OK;
}

HRESULT CEnumFilters::Clone(IEnumFilters** clone) {
  if (clone) *clone = nullptr;
  return E_NOTIMPL;
}

CEnumQKGraphFilters* CEnumQKGraphFilters::Create(tQKGRAPHNODE* head, DWORD count) {
  DWORD listed = 0;
  for (tQKGRAPHNODE* n = head; n; n = n->next) ++listed;
  (void)count;  // the list itself says how many filters there are
  auto* e = new (std::nothrow) CEnumQKGraphFilters;
  if (!e) return nullptr;
  if (listed) {
    e->filters_ = new (std::nothrow) IQKGraphFilter*[listed]();
    if (!e->filters_) {
      delete e;
      return nullptr;
    }
  }
  for (tQKGRAPHNODE* n = head; n; n = n->next) {
    // The chain filter's only base is its interface, so the node's pointer is its IUnknown.
    auto* unknown = reinterpret_cast<IUnknown*>(n->filter);
    IQKGraphFilter* f = nullptr;
    if (unknown) unknown->QueryInterface(IID_IQKGraphFilter, reinterpret_cast<void**>(&f));
    // A filter that does not supply the interface is stored as null but still counted, so
    // positions match the order of the nodes.
    e->filters_[e->count_++] = f;
  }
  return e;
}

CEnumQKGraphFilters::~CEnumQKGraphFilters() {
  // Gives back the references taken by the queries in Create.
  for (DWORD i = 0; i < count_; ++i)
    if (filters_[i]) filters_[i]->Release();
  delete[] filters_;
}

HRESULT CEnumQKGraphFilters::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid != IID_IUnknown && riid != IID_IEnumQKGraphFilters) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IEnumQKGraphFilters*>(this);
  AddRef();
  return S_OK;
}

ULONG CEnumQKGraphFilters::AddRef() { return ++refs_; }

ULONG CEnumQKGraphFilters::Release() {
  ULONG left = 0;
  if (qkgraph::DropRef(refs_, &left)) delete this;
  return left;
}

HRESULT CEnumQKGraphFilters::Next(ULONG count, IQKGraphFilter** filters, ULONG* fetched) {
  if (fetched) *fetched = 0;
  if (!filters) return E_POINTER;
  ULONG given = 0;
  while (given < count && position_ < count_) {
    IQKGraphFilter* f = filters_[position_++];
    // The caller gets its own reference. Null entries are handed out and counted too, so the
    // caller has to test the pointers.
    if (f) f->AddRef();
    filters[given++] = f;
  }
  if (fetched) *fetched = given;
  return given ? S_OK : S_FALSE;
}

HRESULT CEnumQKGraphFilters::Skip(ULONG count) {
  // Unlike CEnumFilters::Skip, this stops at the end and still succeeds: with 3 entries and the
  // position at 2, Skip(5) leaves it at 3.
  position_ = DWORD(std::min<ULONGLONG>(ULONGLONG(position_) + count, count_));
  return S_OK;
}

HRESULT CEnumQKGraphFilters::Reset() {
  position_ = 0;
  return S_OK;
}

HRESULT CEnumQKGraphFilters::Clone(IEnumQKGraphFilters** clone) {
  if (clone) *clone = nullptr;
  return E_NOTIMPL;
}

// Takes over the media types but not the array that lists them. On failure the types are deleted
// here, so the caller must not free them in either case.
CQKEnumMediaTypes* CQKEnumMediaTypes::Create(AM_MEDIA_TYPE* const* types, DWORD count) {
  auto* e = new (std::nothrow) CQKEnumMediaTypes;
  // A count of 0 needs no array; a null list is then a valid, empty enumerator.
  AM_MEDIA_TYPE** list = e && count ? new (std::nothrow) AM_MEDIA_TYPE*[count] : nullptr;
  if (!e || (count && !list)) {
    for (DWORD i = 0; i < count; ++i) qkgraph::DeleteMediaType(types[i]);
    delete e;
    delete[] list;
    return nullptr;
  }
  for (DWORD i = 0; i < count; ++i) list[i] = types[i];
  e->types_ = list;
  e->count_ = count;
  return e;
}

CQKEnumMediaTypes::~CQKEnumMediaTypes() {
  // The stored originals belong to the enumerator. Callers of Next hold copies, which they free
  // themselves.
  for (DWORD i = 0; i < count_; ++i) qkgraph::DeleteMediaType(types_[i]);
  delete[] types_;
}

HRESULT CQKEnumMediaTypes::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid != IID_IUnknown && riid != IID_IEnumMediaTypes) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IEnumMediaTypes*>(this);
  AddRef();
  return S_OK;
}

ULONG CQKEnumMediaTypes::AddRef() { return ++refs_; }

ULONG CQKEnumMediaTypes::Release() {
  ULONG left = 0;
  if (qkgraph::DropRef(refs_, &left)) delete this;
  return left;
}

HRESULT CQKEnumMediaTypes::Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) {
  // A copy each time, so that a type read again after Reset is never handed out twice.
  return NextOf(position_, count_, count, types, fetched,
                [this](DWORD i) { return qkgraph::CopyMediaType(types_[i]); });
}

HRESULT CQKEnumMediaTypes::Skip(ULONG count) {
  // Like CEnumFilters::Skip, a count that goes past the end leaves the position unchanged.
  if (uint64_t(position_) + count > count_) return S_FALSE;
  position_ += count;
  return S_OK;
}

HRESULT CQKEnumMediaTypes::Reset() {
  position_ = 0;
  return S_OK;
}

HRESULT CQKEnumMediaTypes::Clone(IEnumMediaTypes** clone) {
  if (clone) *clone = nullptr;
  return E_NOTIMPL;
}
