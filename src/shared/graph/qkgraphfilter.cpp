// The chain filter (see qkgraphfilter.h).
#include "shared/graph/qkgraphfilter.h"

#include <cstring>
#include <new>

#include "shared/graph/qkproxy.h"
#include "shared/graph/qkrefcount.h"

namespace {

// Serials of the wrappers made in this process; the first wrapper gets 1.
std::atomic<DWORD> gFilterSerial{0};

// The wave-format part of a media type into an 18-byte record; S_FALSE when there is none.
HRESULT CopyWave(const AM_MEDIA_TYPE* type, WAVEFORMATEX* format) {
  const WAVEFORMATEX* f = qkgraph::WaveFormatOf(type);
  if (!f) return S_FALSE;
  // Only the fixed part is copied. For an extensible format cbSize still says 22, but those extra
  // bytes are not there, so the result must not be read as the longer structure.
  std::memcpy(format, f, sizeof(WAVEFORMATEX));
  return S_OK;
}

}  // namespace

CQKGraphFilter* CQKGraphFilter::Create(tQKGRAPHNODE* node) { return new (std::nothrow) CQKGraphFilter(node); }

// fetch_add returns the value before the addition, hence the + 1: the first wrapper sees 0 and
// becomes 1. Relaxed order is enough, as the serial only has to be unique and guards no other
// data.
CQKGraphFilter::CQKGraphFilter(tQKGRAPHNODE* node)
    : node_(node), serial_(gFilterSerial.fetch_add(1, std::memory_order_relaxed) + 1) {}

// Only a stand-alone wrapper takes its section and node along. A chain's node is deleted by the
// chain, which clears node_ first.
CQKGraphFilter::~CQKGraphFilter() {
  if (ownsNode_ && node_) {
    if (CQKFilterGraph* section = node_->section) {
      section->RemovePlugIn();
      section->Release();
    }
    delete node_;
  }
}

HRESULT CQKGraphFilter_CreateInstance(IUnknown*, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Without a node the wrapper is an empty shell: calls that need a section answer E_UNEXPECTED
  // until SetFilter succeeds.
  CQKGraphFilter* f = CQKGraphFilter::Create(nullptr);
  if (!f) return E_OUTOFMEMORY;
  const HRESULT hr = f->QueryInterface(riid, out);
  if (FAILED(hr)) {
    // The count is still 0 after a failed query; raising it to 1 and dropping it runs the normal
    // deletion.
    f->AddRef();
    f->Release();  // destroys it
    *out = nullptr;
  }
  return hr;
}

HRESULT QkAudio_CreateFilterWrapper(IQKGraphFilter** filter) {
  return CQKGraphFilter_CreateInstance(nullptr, IID_IQKGraphFilter, reinterpret_cast<void**>(filter));
}

HRESULT CQKGraphFilter::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  // Only the wrapper's own interfaces are answered here. Those of the plug-in are reached through
  // QueryFilterInterface.
  if (riid != IID_IUnknown && riid != IID_IQKGraphFilter) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IQKGraphFilter*>(this);
  AddRef();
  return S_OK;
}

ULONG CQKGraphFilter::AddRef() { return ++refs_; }

ULONG CQKGraphFilter::Release() {
  // The remaining count is kept in a local because refs_ is gone once the object has deleted
  // itself.
  ULONG left = 0;
  if (qkgraph::DropRef(refs_, &left)) delete this;
  return left;
}

CSourceProxy* CQKGraphFilter::Source() const {
  CQKFilterGraph* s = Section();
  return s ? s->SourceProxy() : nullptr;
}

HRESULT CQKGraphFilter::SetFilter(IBaseFilter* plugIn) {
  if (!plugIn) return E_POINTER;
  // A chain's node belongs to the chain; only a stand-alone wrapper takes a plug-in.
  if (node_ && !ownsNode_) return E_UNEXPECTED;
  // Set before anything can fail. With node_ still null this does no harm, as the destructor tests
  // both, and a later call may try again.
  ownsNode_ = 1;
  // The new section and node are completed before the old ones are touched, so a failure leaves
  // the earlier plug-in in place. The section gets no chain.
  CQKFilterGraph* section = CQKFilterGraph::Create(nullptr);
  if (!section) return E_OUTOFMEMORY;
  const HRESULT hr = section->AddFilter(plugIn, nullptr);
  if (FAILED(hr)) {
    section->Release();
    return hr;
  }
  auto* node = new (std::nothrow) tQKGRAPHNODE{};
  if (!node) {
    section->RemovePlugIn();
    section->Release();
    return E_OUTOFMEMORY;
  }
  node->section = section;
  node->clsid = GUID_NULL;
  node->filter = this;  // no reference: the wrapper owns the node
  // A plug-in given again replaces the earlier one.
  if (node_) {
    // The old plug-in leaves its section before the section is released, in the same order as in
    // the destructor.
    node_->section->RemovePlugIn();
    node_->section->Release();
    delete node_;
  }
  node_ = node;
  return S_OK;
}

HRESULT CQKGraphFilter::QueryFilterInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CQKFilterGraph* s = Section();
  if (!s) return E_UNEXPECTED;
  IBaseFilter* plugIn = s->PlugIn();
  // A reference obtained here is the caller's to release.
  return plugIn ? plugIn->QueryInterface(riid, out) : E_NOINTERFACE;
}

HRESULT CQKGraphFilter::GetClassID(CLSID* clsid) {
  if (!clsid) return E_INVALIDARG;
  if (!node_) return E_UNEXPECTED;
  *clsid = node_->clsid;
  return S_OK;
}

HRESULT CQKGraphFilter::GetPinFormat(DWORD code, WAVEFORMATEX* format) {
  if (!format) return E_POINTER;
  CQKFilterGraph* s = Section();
  // A node without a section is a valid state with no formats to tell; only a wrapper without a
  // node is an error.
  if (!s) return node_ ? S_FALSE : E_UNEXPECTED;
  CSourceProxy* src = s->SourceProxy();
  CRenderProxy* render = s->RenderProxy();
  switch (code) {
    case QKGRAPHFILTER_PIN_BYPASS: {
      if (!src) return S_FALSE;
      const DWORD on = src->GetBypass();
      // Writes four of the 18 bytes and leaves the rest of the caller's record as it was.
      std::memcpy(format, &on, sizeof on);
      return S_OK;
    }
    case QKGRAPHFILTER_PIN_SOURCE_SECTION: return src ? CopyWave(src->SectionFormat(), format) : S_FALSE;
    case QKGRAPHFILTER_PIN_SOURCE_CONVERTED: return src ? CopyWave(src->ConvertedFormat(), format) : S_FALSE;
    case QKGRAPHFILTER_PIN_RENDER_SECTION: return render ? CopyWave(render->SectionFormat(), format) : S_FALSE;
    case QKGRAPHFILTER_PIN_RENDER_CONVERTED: return render ? CopyWave(render->ConvertedFormat(), format) : S_FALSE;
    case QKGRAPHFILTER_PIN_RENDER_CANDIDATE: return render ? CopyWave(render->CandidateFormat(), format) : S_FALSE;
    case QKGRAPHFILTER_PIN_RENDER_DOWNSTREAM:
      return render ? CopyWave(render->DownstreamFormat(), format) : S_FALSE;
    default: return S_FALSE;  // the two empty source fields as well
  }
}

HRESULT CQKGraphFilter::SetFilterProperty(LONG id, DWORD* value) {
  if (!node_) return E_UNEXPECTED;
  CSourceProxy* src = Source();
  // Id 0, the bypass, is the only property. The id is judged before the pointer, so an unknown id
  // gives S_FALSE even with a null value.
  if (id != 0 || !src) return S_FALSE;
  if (!value) return E_POINTER;
  src->SetBypass(*value);
  return S_OK;
}

HRESULT CQKGraphFilter::GetName(LPWSTR name) {
  if (!name) return E_POINTER;
  CQKFilterGraph* s = Section();
  if (!s) return E_UNEXPECTED;
  IBaseFilter* plugIn = s->PlugIn();
  if (!plugIn) return E_UNEXPECTED;
  FILTER_INFO info{};
  const HRESULT hr = plugIn->QueryFilterInfo(&info);
  if (FAILED(hr)) return hr;
  // QueryFilterInfo hands out a reference to the graph, which would keep it alive if not released
  // here.
  if (info.pGraph) info.pGraph->Release();
  lstrcpynW(name, info.achName, 128);
  return S_OK;
}

// Pages live with the section's page list.
HRESULT CQKGraphFilter::GetPropertyPages(tQKGRAPHPAGE** pages, DWORD* count) {
  // Each output that was given is cleared, even when the other is missing and the call fails.
  if (pages) *pages = nullptr;
  if (count) *count = 0;
  if (!pages || !count) return E_POINTER;
  CQKFilterGraph* s = Section();
  if (!s) return E_UNEXPECTED;
  const LONG n = s->GetPropertyPages(pages);
  *count = n > 0 ? DWORD(n) : 0;
  return S_OK;
}

HRESULT CQKGraphFilter::GetPresetCount(DWORD* count) {
  if (!count) return E_POINTER;
  *count = 0;
  CQKFilterGraph* s = Section();
  if (!s) return E_UNEXPECTED;
  const LONG n = s->GetPresetCount();
  // A negative number from the section means no count: the caller gets S_FALSE and 0.
  if (n < 0) return S_FALSE;
  *count = DWORD(n);
  return S_OK;
}

HRESULT CQKGraphFilter::GetPresetName(DWORD index, LPWSTR name, DWORD size) {
  CQKFilterGraph* s = Section();
  if (!s) return E_UNEXPECTED;
  // The section counts in LONG, where a larger index would turn negative. The size is capped for
  // the same reason: 0xFFFFFFFF would arrive as -1.
  if (index > 0x7FFFFFFF) return S_FALSE;
  return s->GetPresetName(LONG(index), name, size > 0x7FFFFFFF ? 0x7FFFFFFF : LONG(size)) ? S_OK : S_FALSE;
}

HRESULT CQKGraphFilter::SelectPreset(DWORD index) {
  CQKFilterGraph* s = Section();
  if (!s) return E_UNEXPECTED;
  if (index > 0x7FFFFFFF) return S_FALSE;
  return s->SelectPreset(LONG(index)) ? S_OK : S_FALSE;
}

HRESULT CQKGraphFilter::SavePreset(LPCWSTR name) {
  CQKFilterGraph* s = Section();
  return s ? s->SavePreset(name) : E_UNEXPECTED;
}

HRESULT CQKGraphFilter::DeletePreset(LPCWSTR name) {
  CQKFilterGraph* s = Section();
  return s ? s->DeletePreset(name) : E_UNEXPECTED;
}

HRESULT CQKGraphFilter::GetCurrentPreset(DWORD* index) {
  if (!index) return E_POINTER;
  CQKFilterGraph* s = Section();
  if (!s) return E_UNEXPECTED;
  // With no preset current, a value of -1 is stored as 0xFFFFFFFF next to S_FALSE.
  // SetCurrentPresetIndex turns the same value back into -1.
  const LONG current = s->CurrentPreset();
  *index = DWORD(current);
  return current < 0 ? S_FALSE : S_OK;
}

HRESULT CQKGraphFilter::SetCurrentPresetIndex(DWORD index) {
  CQKFilterGraph* s = Section();
  if (!s) return E_UNEXPECTED;
  s->SetCurrentPreset(LONG(index));
  return S_OK;
}

// This and the four calls after it pass their arguments on unchecked and return the section's own
// result.
HRESULT CQKGraphFilter::GetProcessValue2(DWORD* value) {
  CQKFilterGraph* s = Section();
  return s ? s->GetProcessValue2(value) : E_UNEXPECTED;
}
HRESULT CQKGraphFilter::RunProcessAction() {
  CQKFilterGraph* s = Section();
  return s ? s->RunProcessAction() : E_UNEXPECTED;
}
HRESULT CQKGraphFilter::GetProcessValue1(DWORD* value) {
  CQKFilterGraph* s = Section();
  return s ? s->GetProcessValue1(value) : E_UNEXPECTED;
}
HRESULT CQKGraphFilter::GetProcessValue4(DWORD* value) {
  CQKFilterGraph* s = Section();
  return s ? s->GetProcessValue4(value) : E_UNEXPECTED;
}
HRESULT CQKGraphFilter::SetProcessValues(DWORD a, DWORD b) {
  CQKFilterGraph* s = Section();
  return s ? s->SetProcessValues(a, b) : E_UNEXPECTED;
}

HRESULT CQKGraphFilter::SetBypass(DWORD on) {
  if (!node_) return E_UNEXPECTED;
  CSourceProxy* src = Source();
  // No source proxy means nothing to bypass, which is reported as S_FALSE rather than as an error.
  if (!src) return S_FALSE;
  src->SetBypass(on);
  return S_OK;
}

HRESULT CQKGraphFilter::IsBypassed() {
  // A wrapper without node, section or proxy answers S_FALSE, the same as a filter that is not
  // bypassed.
  CSourceProxy* src = Source();
  return src && src->GetBypass() ? S_OK : S_FALSE;
}
