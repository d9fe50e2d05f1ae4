// The effect chain object (see qkgraph.h).
#include "shared/graph/qkgraph.h"

#include <cmath>
#include <cstring>
#include <new>

#include "audio/formats/qksampletype.h"
#include "base/qkerrorhandler.h"
#include "base/qkresult.h"
#include "shared/graph/qkfiltergraph.h"
#include "shared/graph/qkgraphfilter.h"
#include "shared/graph/qkrefcount.h"

namespace {

// The default chain format: 32-bit float stereo at 44,100 Hz.
constexpr WAVEFORMATEX kDefaultFormat = {WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 352800, 8, 32, 0};
// The largest buffer a chain makes; longer durations or larger frames are refused.
constexpr uint64_t kMaxChainBuffer = 0x10000000;

// Buffer properties for a format and a duration; false when they do not fit a buffer.
bool BufferPropertiesFor(const WAVEFORMATEX& wfx, LONGLONG duration, ALLOCATOR_PROPERTIES* props) {
  // The duration is in units of 100 ns and is rounded to whole frames. With the default format,
  // 1,000,000 units (0.1 s) give 4,410 frames of 8 bytes, so a buffer of 35,280 bytes. The size is
  // compared as a double, before the cast to LONG could overflow, and props is written only on
  // success.
  if (duration <= 0 || wfx.nBlockAlign == 0) return false;
  const double frames = std::floor(double(duration) * 1e-7 * double(wfx.nSamplesPerSec) + 0.5);
  if (!(frames * wfx.nBlockAlign <= double(kMaxChainBuffer))) return false;
  // The alignment is the smallest power of two that holds a frame: 8 for 8-byte frames, and 8 also
  // for 6-byte ones.
  LONG align = 1;
  while (align < wfx.nBlockAlign) align <<= 1;
  props->cBuffers = 4;
  props->cbBuffer = LONG(frames) * wfx.nBlockAlign;
  props->cbAlign = align;
  props->cbPrefix = 0;
  return true;
}

// Buffer sizes and block times multiply or divide by the rate and the frame size, so a format with
// a zero in them is refused before it is stored.
bool UsableFormat(const WAVEFORMATEX* f) {
  return f->nChannels != 0 && f->nSamplesPerSec != 0 && f->nBlockAlign != 0;
}

// The result points into the media type's own block: it is not freed by the caller and ends with
// the type. A missing type or a block too short for a WAVEFORMATEX gives null, which callers must
// test for.
const WAVEFORMATEX* FormatOf(const AM_MEDIA_TYPE* type) {
  return type && type->pbFormat && type->cbFormat >= sizeof(WAVEFORMATEX)
             ? reinterpret_cast<const WAVEFORMATEX*>(type->pbFormat)
             : nullptr;
}

}  // namespace

// ---- creation and identity ----------------------------------------------------------------------------
CQKGraph::CQKGraph() { InitializeCriticalSection(&lock_); }

CQKGraph::~CQKGraph() {
  // A modeless chain dialog still open shows this chain's filters and pages: it goes first.
  if (dialogOpen_ && dialogWnd_ && IsWindow(dialogWnd_)) DestroyWindow(dialogWnd_);
  // DisconnectSections needs the nodes, so it runs before they are taken apart. It also decommits
  // the pool, which is why the other branch does that only for a chain that is not connected.
  if (connected_) {
    DisconnectSections();
  } else if (pool_) {
    pool_->Decommit();
  }
  // Every filter node is taken apart with its section; a wrapper the owner still holds loses its
  // node.
  while (nodes_) {
    tQKGRAPHNODE* node = nodes_;
    // The list head moves on before the node is deleted, as its next pointer is gone afterwards.
    nodes_ = node->next;
    if (node->filter) {
      node->filter->ClearNode();
      node->filter->Release();
    }
    if (node->section) {
      node->section->RemovePlugIn();
      node->section->Release();
    }
    delete node;
  }
  // The allocator came from the pool, so its reference is dropped before the pool is destroyed.
  if (allocator_) allocator_->Release();
  CQKSamplePool::Destroy(pool_);
  // Both pointers may name the same type. The comparison keeps it from being deleted twice and has
  // to come before the input type goes.
  if (outputType_ != inputType_) qkgraph::DeleteMediaType(outputType_);
  qkgraph::DeleteMediaType(inputType_);
  delete package_;
  FreePresets();
  if (clock_) clock_->Release();
  DeleteCriticalSection(&lock_);
}

// The outer object is ignored, so aggregation is not offered. The reference taken by
// QueryInterface is the caller's; when the interface is refused nobody holds one, and the object
// is deleted directly.
HRESULT CQKGraph::CreateInstance(IUnknown*, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* chain = new (std::nothrow) CQKGraph;
  if (!chain) return E_OUTOFMEMORY;
  HRESULT hr = chain->QueryInterface(iid, out);
  if (FAILED(hr)) {
    delete chain;
    *out = nullptr;
  }
  return hr;
}

QK_API HRESULT CQKGraph_CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  return CQKGraph::CreateInstance(outer, iid, out);
}

QK_API HRESULT QkAudio_CreateGraphObject(IQKGraphBuilder** chain) {
  return CQKGraph_CreateInstance(nullptr, IID_IQKGraphBuilder, reinterpret_cast<void**>(chain));
}

HRESULT CQKGraph::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  // One pointer answers all four ids. IPersistStream is not among them, so a caller has to ask for
  // IPersistStreamInit.
  if (riid != IID_IUnknown && riid != IID_IQKGraphBuilder && riid != IID_IPersistStreamInit &&
      riid != IID_IPersist) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IQKGraphBuilder*>(this);
  AddRef();
  return S_OK;
}

ULONG CQKGraph::AddRef() { return ++refs_; }

// The remaining count is kept in a local, because the members are gone once the object has deleted
// itself.
ULONG CQKGraph::Release() {
  ULONG left = 0;
  if (qkgraph::DropRef(refs_, &left)) delete this;
  return left;
}

// ---- persistence ----------------------------------------------------------------------------------------
HRESULT CQKGraph::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_QKGraph;
  return S_OK;
}

// S_OK means "changed" here, so a container that asks will always be told to save the chain.
HRESULT CQKGraph::IsDirty() { return S_OK; }

// A chain that was loaded can't be initialized again. Success codes other than S_OK, such as the
// S_FALSE that SetFormat may give, are turned into S_OK.
HRESULT CQKGraph::InitNew() {
  if (loaded_) return E_UNEXPECTED;
  HRESULT hr = Prepare();
  return FAILED(hr) ? hr : S_OK;
}

// ---- names ------------------------------------------------------------------------------------------------
HRESULT CQKGraph::GetName(LPWSTR name) {
  if (!name) return E_POINTER;
  // The whole array is copied, however short the name is, so the caller's buffer must be as large
  // as name_ itself.
  std::memcpy(name, name_, sizeof name_);
  return S_OK;
}

HRESULT CQKGraph::GetDescription(LPWSTR description) {
  if (!description) return E_POINTER;
  std::memcpy(description, description_, sizeof description_);
  return S_OK;
}

// ---- formats and sizing --------------------------------------------------------------------------------------
AM_MEDIA_TYPE* CQKGraph::BuildMediaType(const WAVEFORMATEX* format) {
  // An extensible format carries its extension; anything longer than the extensible record is
  // not read.
  DWORD bytes = sizeof(WAVEFORMATEX);
  // Only the extensible tag brings extra bytes: with a cbSize of 22 the block has 18 + 22 = 40
  // bytes, while a plain float format takes 18 whatever its cbSize says.
  if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE)
    bytes += format->cbSize < 22 ? format->cbSize : 22;
  auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!type) return nullptr;
  std::memset(type, 0, sizeof *type);
  type->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(bytes));
  if (!type->pbFormat) {
    // The record is already allocated at this point and has to go when the format block can't be
    // had.
    CoTaskMemFree(type);
    return nullptr;
  }
  std::memcpy(type->pbFormat, format, bytes);
  // cbSize is rewritten to the number of extra bytes really copied, so that later readers don't
  // run past the block.
  if (bytes == sizeof(WAVEFORMATEX)) reinterpret_cast<WAVEFORMATEX*>(type->pbFormat)->cbSize = 0;
  else reinterpret_cast<WAVEFORMATEX*>(type->pbFormat)->cbSize = WORD(bytes - sizeof(WAVEFORMATEX));
  type->majortype = MEDIATYPE_Audio;
  type->subtype = GUID_NULL;
  type->bFixedSizeSamples = TRUE;
  type->bTemporalCompression = FALSE;
  type->lSampleSize = 0;
  type->formattype = FORMAT_WaveFormatEx;
  type->pUnk = nullptr;
  type->cbFormat = bytes;
  return type;
}

// Brings everything that depends on format and duration up to date: pool, types, buffer
// properties, allocator, the plug-ins' connections and at last the presets. It may be called again
// at any time, since parts that exist are reconfigured and not made anew.
HRESULT CQKGraph::Prepare() {
  if (!pool_) {
    pool_ = CQKSamplePool::Create(this);
    if (!pool_) return E_OUTOFMEMORY;
  }
  // Without a format this goes through SetFormat, which stores the default one and calls Prepare
  // again. That second call finds inputType_ set and does the rest, so the recursion ends after
  // one step.
  if (!inputType_) return SetFormat(&kDefaultFormat, separateOutput_);
  // By default output and input share one type object; the places that delete types compare the
  // two pointers for this reason.
  if (!outputType_) outputType_ = inputType_;
  ALLOCATOR_PROPERTIES props{};
  if (!BufferPropertiesFor(*FormatOf(inputType_), duration_, &props)) return E_INVALIDARG;
  bufferProps_ = props;
  pool_->SetProperties(props);
  if (!allocator_) {
    allocator_ = pool_->CreateAllocator(notifyFlags_, props);
    if (!allocator_) return E_OUTOFMEMORY;
  } else {
    pool_->ReconfigureAllocator(allocator_, notifyFlags_, props);
  }
  // Plug-ins are reconnected only while the sections are not linked to each other. In a connected
  // chain they keep their present connections.
  if (!connected_ && nodes_) {
    AM_MEDIA_TYPE* type = inputType_;
    if (separateOutput_) {
      // Each section that connects writes its plug-in's output format into the shared output
      // type, so the next section is built on the previous one's output.
      AM_MEDIA_TYPE* fresh = qkgraph::CopyMediaType(inputType_);
      if (!fresh) return E_OUTOFMEMORY;
      // The old output type is deleted only when it is an object of its own, and only after the
      // copy has succeeded, so a lack of memory leaves the pointer valid.
      if (outputType_ != inputType_) qkgraph::DeleteMediaType(outputType_);
      outputType_ = fresh;
      type = outputType_;
    }
    for (tQKGRAPHNODE* node = nodes_; node; node = node->next) {
      CQKFilterGraph* section = node->section;
      if (!section) continue;
      // The plug-in leaves its old connection first, then the proxies get the type and the
      // allocator it is connected with. List order matters with a separate output, as each section
      // starts from the type the one before it left.
      section->DisconnectPlugIn();
      section->PrepareProxies(type, allocator_);
      section->ConnectPlugIn(type, allocator_);
    }
  }
  return MakePresets();
}

// Changes the format only while the sections are not linked; a connected chain answers S_FALSE and
// keeps what it has. Any call with a format also ends the skipping of Prepare that SetProperty can
// switch on, even if the format is then refused.
HRESULT CQKGraph::SetFormat(const WAVEFORMATEX* format, DWORD separateOutput) {
  if (!format) return E_POINTER;
  skipPrepare_ = 0;
  if (connected_) return S_FALSE;
  ALLOCATOR_PROPERTIES props{};
  if (!UsableFormat(format) || !BufferPropertiesFor(*format, duration_, &props)) return E_INVALIDARG;
  // The same format with the same output mode needs no rebuilding, and the plug-ins keep their
  // connections.
  if (inputType_ && QkAudio_IsEqualFormat(FormatOf(inputType_), format) && separateOutput == separateOutput_)
    return S_OK;
  // The new type is a full copy made before the old one is deleted, so the format passed in may
  // even point into the current input type.
  AM_MEDIA_TYPE* type = BuildMediaType(format);
  if (!type) return E_OUTOFMEMORY;
  AM_MEDIA_TYPE* old = inputType_;
  // A shared output type has to follow to the new object before the old one is deleted; a separate
  // one is left for Prepare to replace.
  if (outputType_ == old) outputType_ = type;
  qkgraph::DeleteMediaType(old);
  inputType_ = type;
  separateOutput_ = separateOutput;
  HRESULT hr = Prepare();
  return FAILED(hr) ? hr : S_OK;
}

// Takes over a format and a duration together. The format is tested against the new duration and
// not the stored one, and unusable values are answered as a read failure. Nothing is changed until
// the test and the copy have succeeded; then input and output share the new type again.
HRESULT CQKGraph::ApplyStreamFormat(const WAVEFORMATEX* format, LONGLONG duration) {
  ALLOCATOR_PROPERTIES props{};
  if (!UsableFormat(format) || !BufferPropertiesFor(*format, duration, &props)) return QK_E_FILEREAD;
  AM_MEDIA_TYPE* type = BuildMediaType(format);
  if (!type) return E_OUTOFMEMORY;
  if (outputType_ != inputType_) qkgraph::DeleteMediaType(outputType_);
  qkgraph::DeleteMediaType(inputType_);
  inputType_ = outputType_ = type;
  duration_ = duration;
  return Prepare();
}

HRESULT CQKGraph::CopyFormat(const AM_MEDIA_TYPE* type, WAVEFORMATEX* out) {
  if (!out) return E_POINTER;
  const WAVEFORMATEX* f = FormatOf(type);
  if (!f) return S_FALSE;
  // Only the plain WAVEFORMATEX is copied, so an extension is left out; InputFormatBlock also
  // gives that.
  std::memcpy(out, f, sizeof(WAVEFORMATEX));
  return S_OK;
}

HRESULT CQKGraph::GetInputFormat(WAVEFORMATEX* format) { return CopyFormat(inputType_, format); }
HRESULT CQKGraph::GetOutputFormat(WAVEFORMATEX* format) { return CopyFormat(outputType_, format); }

HRESULT CQKGraph::InputFormatBlock(WAVEFORMATEXTENSIBLE* format) const {
  const WAVEFORMATEX* f = FormatOf(inputType_);
  if (!f) return S_FALSE;
  // The copy stops at the shorter of the two sizes. For an 18-byte format the rest of the caller's
  // record is left untouched, so it should be cleared beforehand.
  std::memcpy(format, f, inputType_->cbFormat < sizeof *format ? inputType_->cbFormat : sizeof *format);
  return S_OK;
}

// ---- callbacks, clock, properties --------------------------------------------------------------------------
HRESULT CQKGraph::SetNotifyCallback(DWORD flags, QkGraphNotifyProc callback, ULONG_PTR context) {
  // Flags, callback and context are stored first, because Prepare hands the flags to the
  // allocator. The "installed" notification comes last and only after Prepare has succeeded or was
  // skipped, so the callback then finds a chain that is ready.
  notifyFlags_ = flags;
  notify_ = callback;
  notifyContext_ = context;
  if (!loaded_) lstrcpynW(name_, u"New Graph", 256);
  if (!skipPrepare_) {
    HRESULT hr = Prepare();
    if (FAILED(hr)) return hr;
  }
  if (notify_) notify_(this, QKGRAPH_NOTIFY_INSTALLED, notifyContext_, nullptr, nullptr, 0, 0);
  return S_OK;
}

HRESULT CQKGraph::SetReferenceClock(IReferenceClock* clock) {
  // The new clock is referenced before the old one is released; otherwise setting the same clock
  // again could destroy it. A null clock is allowed and removes the present one, also from the
  // plug-ins.
  if (clock) clock->AddRef();
  if (clock_) clock_->Release();
  clock_ = clock;
  for (tQKGRAPHNODE* node = nodes_; node; node = node->next)
    if (node->section && node->section->PlugIn()) node->section->PlugIn()->SetSyncSource(clock);
  return S_OK;
}

HRESULT CQKGraph::GetReferenceClock(IReferenceClock** clock) {
  if (!clock) return E_POINTER;
  *clock = clock_;
  if (!clock_) return E_NOINTERFACE;
  clock_->AddRef();
  return S_OK;
}

HRESULT CQKGraph::SetProperty(DWORD id, void* value) {
  // The filter count can only be read, so it is left out of the null test and ends in E_NOTIMPL
  // below.
  if (!value && id <= QKGRAPH_PROP_SKIPPREPARE && id != QKGRAPH_PROP_FILTERCOUNT) return E_POINTER;
  switch (id) {
    case QKGRAPH_PROP_DURATION: {
      const LONGLONG d = *static_cast<LONGLONG*>(value);
      if (d == duration_) return S_OK;
      const WAVEFORMATEX* f = FormatOf(inputType_);
      ALLOCATOR_PROPERTIES props{};
      // Before a format is set, the duration is tried against the default one, which Prepare would
      // choose. A refused duration leaves the old one in place.
      if (!BufferPropertiesFor(f ? *f : kDefaultFormat, d, &props)) return E_INVALIDARG;
      duration_ = d;
      if (inputType_) {
        HRESULT hr = Prepare();
        if (FAILED(hr)) return hr;
      }
      return S_OK;
    }
    case QKGRAPH_PROP_MAXFILTERS: {
      const LONG m = *static_cast<LONG*>(value);
      if (m < 0) {
        maxFilters_ = -1;
        return S_OK;
      }
      // The limit can't go below the filters already there: with five in the chain, 3 is answered
      // with S_FALSE and 5 is taken.
      if (DWORD(m) < filterCount_) return S_FALSE;
      maxFilters_ = m;
      return S_OK;
    }
    case QKGRAPH_PROP_NAME: lstrcpynW(name_, static_cast<LPCWSTR>(value), 256); return S_OK;
    case QKGRAPH_PROP_BYPASSALL: return SetBypassAll(*static_cast<DWORD*>(value));
    // The mode is only stored here; the types change with the next Prepare.
    case QKGRAPH_PROP_SEPARATEOUT: separateOutput_ = *static_cast<DWORD*>(value); return S_OK;
    case QKGRAPH_PROP_SKIPPREPARE: skipPrepare_ = *static_cast<DWORD*>(value); return S_OK;
    default: return E_NOTIMPL;
  }
}

HRESULT CQKGraph::GetProperty(DWORD id, void* value) {
  // The skip flag can be set but not read, hence "<" here where SetProperty has "<=".
  if (!value && id < QKGRAPH_PROP_SKIPPREPARE) return E_POINTER;
  switch (id) {
    case QKGRAPH_PROP_DURATION: *static_cast<LONGLONG*>(value) = duration_; return S_OK;
    case QKGRAPH_PROP_MAXFILTERS: *static_cast<LONG*>(value) = maxFilters_; return S_OK;
    case QKGRAPH_PROP_FILTERCOUNT: *static_cast<DWORD*>(value) = filterCount_; return S_OK;
    case QKGRAPH_PROP_NAME: std::memcpy(value, name_, sizeof name_); return S_OK;
    case QKGRAPH_PROP_BYPASSALL: *static_cast<DWORD*>(value) = allBypassed_; return S_OK;
    case QKGRAPH_PROP_SEPARATEOUT: *static_cast<DWORD*>(value) = separateOutput_; return S_OK;
    default: return E_NOTIMPL;
  }
}

HRESULT CQKGraph::SetStateCallback(QkGraphStateProc callback, ULONG_PTR context) {
  // Removing the callback takes two full passes: all sections unregister their parameters before
  // the first host is released. Both run while state_ still holds the old callback, so events
  // raised on the way still reach it.
  if (state_ && !callback) {
    for (tQKGRAPHNODE* node = nodes_; node; node = node->next)
      if (node->section) node->section->UnregisterParams();
    for (tQKGRAPHNODE* node = nodes_; node; node = node->next)
      if (node->section) node->section->ReleaseFxHost();
  }
  state_ = callback;
  stateContext_ = context;
  for (tQKGRAPHNODE* node = nodes_; node; node = node->next) {
    if (!node->section) continue;
    node->section->RegisterParams();
    node->section->RecreateFxHost();
  }
  return S_OK;
}

HRESULT CQKGraph::RaiseStateEvent(DWORD event, DWORD sectionId, IMediaParams* params, IMediaParamInfo* paramInfo,
                                  LONGLONG a, LONGLONG b, DWORD flags) {
  const WAVEFORMATEX* f = FormatOf(inputType_);
  // Flag 4 is added for six-channel input. The host value and rate passed below are those of the
  // latest Deliver call.
  if (f && f->nChannels == 6) flags |= 4;
  if (!state_) return S_FALSE;
  return state_(this, event, stateContext_, sectionId, params, paramInfo, a, b, flags, hostValue_, hostRate_);
}

// The previous value is returned, so a caller can change the setting for a while and put it back.
DWORD CQKGraph::SetResetOnLoadFailure(DWORD value) {
  DWORD old = resetOnLoadFailure_;
  resetOnLoadFailure_ = value;
  return old;
}

DWORD CQKGraph::SetReportLoadErrors(DWORD value) {
  DWORD old = reportLoadErrors_;
  reportLoadErrors_ = value;
  return old;
}

HRESULT CQKGraph::SetBypassMode(DWORD mode) {
  bypassMode_ = mode;
  for (tQKGRAPHNODE* node = nodes_; node; node = node->next)
    if (node->section && node->section->SourceProxy()) node->section->SourceProxy()->SetBypassMode(mode);
  return S_OK;
}

DWORD CQKGraph::GetBypassMode() { return bypassMode_; }

HRESULT CQKGraph::EnterBypassAll() {
  // Nothing is done while the hold is set; Deliver clears it before each block goes through the
  // sections.
  if (bypassHold_) return S_FALSE;
  for (tQKGRAPHNODE* node = nodes_; node; node = node->next)
    if (node->section) node->section->EnterBypass();
  return S_OK;
}
DWORD CQKGraph::GetBypassHold() { return bypassHold_; }
DWORD CQKGraph::GetAllFiltersCapable() { return allCapable_; }
DWORD CQKGraph::GetProcessControlActive() { return processControl_; }

HRESULT CQKGraph::Unsupported(void*, DWORD* out) {
  if (out) *out = 0;
  return E_NOTIMPL;
}

// ---- sections and run states ------------------------------------------------------------------------------
HRESULT CQKGraph::ConnectSections() {
  if (connected_) return S_OK;
  if (!nodes_) return S_FALSE;
  if (nodes_->section && (firstSource_ = nodes_->section->SourceProxy())) firstSource_->AddRef();
  for (tQKGRAPHNODE* node = nodes_; node; node = node->next) {
    CQKFilterGraph* section = node->section;
    if (!section) continue;
    section->LinkToNext(node->next ? node->next->section : nullptr);
    connected_ = 1;
    CRenderProxy* render = section->RenderProxy();
    // Each round references the new render proxy before dropping the previous one, so that after
    // the loop just the last section's is held.
    if (render) render->AddRef();
    if (lastRender_) lastRender_->Release();
    lastRender_ = render;
  }
  if (notify_) notify_(this, QKGRAPH_NOTIFY_CONNECTED, notifyContext_, nullptr, nullptr, 0, 0);
  return connected_ ? S_OK : S_FALSE;
}

HRESULT CQKGraph::DisconnectSections() {
  // The end references are dropped and every section is unlinked, with 1 for a section that has a
  // successor and 0 for the last. connected_ is cleared before the notification, so a callback
  // that asks sees the chain as disconnected. The pool is decommitted in either case.
  if (connected_) {
    if (firstSource_) firstSource_->Release();
    firstSource_ = nullptr;
    for (tQKGRAPHNODE* node = nodes_; node; node = node->next)
      if (node->section) node->section->Unlink(node->next ? 1 : 0);
    if (lastRender_) lastRender_->Release();
    lastRender_ = nullptr;
    connected_ = 0;
    if (pool_) pool_->Decommit();
    if (notify_) notify_(this, QKGRAPH_NOTIFY_DISCONNECTED, notifyContext_, nullptr, nullptr, 0, 0);
    return S_OK;
  }
  if (pool_) pool_->Decommit();
  return S_OK;
}

HRESULT CQKGraph::Run(LONGLONG start) {
  if (!pool_) {
    HRESULT hr = Prepare();
    if (FAILED(hr)) return hr;
  }
  // Samples can be handed out only from a committed pool, so no section is started when the commit
  // fails.
  if (pool_->Commit() != S_OK) return S_FALSE;
  for (tQKGRAPHNODE* node = nodes_; node; node = node->next) {
    if (!node->section) continue;
    // Each section is paused before it runs, following the DirectShow order of states from stopped
    // over paused to running.
    node->section->Pause();
    node->section->Run(start);
  }
  // Block times count from zero again after each Run, and the first block delivered is marked as a
  // discontinuity.
  framesSinceRun_ = 0;
  started_ = 1;
  discontinuityPending_ = 1;
  return S_OK;
}

HRESULT CQKGraph::Pause() {
  if (pool_) pool_->Commit();
  for (tQKGRAPHNODE* node = nodes_; node; node = node->next)
    if (node->section) node->section->Pause();
  return S_OK;
}

HRESULT CQKGraph::Stop(DWORD endOfStream) {
  // The end of stream goes in at the first section while all are still running, so plug-ins can
  // finish before they are stopped. The pool stays committed here; DisconnectSections decommits
  // it.
  if (firstSource_ && endOfStream) {
    // A plug-in that throws from its end of stream does not stop the chain from stopping.
    try {
      static_cast<IPin*>(firstSource_)->EndOfStream();
    } catch (...) {
      QkErrorHandler_DetailsAddString(0x8004E017u, u"%s", u"EndOfStream");
    }
  }
  for (tQKGRAPHNODE* node = nodes_; node; node = node->next)
    if (node->section) node->section->Stop();
  started_ = 0;
  return S_OK;
}

// ---- blocks -------------------------------------------------------------------------------------------------
HRESULT CQKGraph::GetBuffer(BYTE** data, DWORD* capacity) {
  if (!data || !capacity) return E_POINTER;
  *capacity = 0;
  *data = nullptr;
  CQKMediaSample* s = allocator_ ? allocator_->TakeSample() : nullptr;
  if (!s) return S_FALSE;
  *data = s->Record()->data;
  *capacity = DWORD(bufferProps_.cbBuffer);
  return S_OK;
}

HRESULT CQKGraph::ReleaseBuffer(BYTE* data, IMediaSample* sample) {
  // The data pointer is only tested for null; it is the sample's reference that is given back.
  // This is the counterpart to the block that ReturnSample passes to the callback.
  if (!data || !sample) return S_FALSE;
  sample->Release();
  return S_OK;
}

HRESULT CQKGraph::Deliver(BYTE* data, DWORD bytes, LONGLONG start, LONGLONG duration, DWORD discontinuity,
                          ULONGLONG hostValue, double hostRate, DWORD deferredSilence) {
  // Both host values are stored before any check, so that plug-ins raising state events during
  // this block get the values belonging to it.
  hostValue_ = hostValue;
  hostRate_ = hostRate;
  if (!started_ || !allocator_ || !allocator_->AcceptsDeliveries()) return E_UNEXPECTED;
  // Only a buffer of this chain that is handed out, filled no further than it reaches.
  CQKMediaSample* s = pool_->FindSample(data);
  if (!s || !s->HandedOut() || bytes > s->Record()->size) return E_INVALIDARG;

  s->SetRange(start, duration, -1, -1);
  s->SetDiscontinuity(discontinuity || discontinuityPending_);
  LONGLONG t0 = start, t1 = start + duration;
  s->SetMediaTime(&t0, &t1);
  s->SetTime(&t0, &t1);
  s->SetSilencePending(deferredSilence);
  // The start is remembered separately from the sample's own mark, since a plug-in may pass on
  // another sample without it; ReturnSample then reports the start from this flag.
  if (discontinuityPending_) startFlagPending_ = 1;
  // At a discontinuity the sections count their block times from this start again.
  if (discontinuityPending_ || discontinuity)
    for (tQKGRAPHNODE* node = nodes_; node; node = node->next)
      if (node->section) node->section->SetTimeBase(start);
  // Cleared only here, after the sample's mark, the start flag and the time base have all used it.
  discontinuityPending_ = 0;

  const WAVEFORMATEX* f = FormatOf(inputType_);
  const DWORD rate = f ? f->nSamplesPerSec : 0;
  // The time comes from the frames delivered before this block, in units of 100 ns: 0 for the
  // first block, and after 4,410 frames at 44,100 Hz 1,000,000. Counting frames avoids adding up
  // the rounding of single blocks.
  blockMediaTime_ = rate ? LONGLONG(double(framesSinceRun_) / rate * 1e7 + 0.5) : 0;
  // This replaces the media time set from the caller's start above; the stream time set there
  // stays.
  s->SetMediaTime(&blockMediaTime_, &blockMediaTime_);
  framesSinceRun_ += f && f->nBlockAlign ? bytes / f->nBlockAlign : 0;
  s->SetActualDataLength(LONG(bytes));
  bypassHold_ = 0;

  // Through every section, or straight back when the chain has none linked.
  if (connected_ && firstSource_)
    firstSource_->Deliver(static_cast<IQKMediaSample*>(s));
  else
    ReturnSample(static_cast<IQKMediaSample*>(s));
  s->Release();
  return S_OK;
}

HRESULT CQKGraph::Notify(DWORD event) {
  if (!notify_) return S_FALSE;
  notify_(this, event, notifyContext_, nullptr, nullptr, 0, 0);
  return S_OK;
}

// The end of a block's way: it comes here from Deliver when no sections are linked, and the
// finished block goes to the callback. A block of the chain gets the output format set, a foreign
// one is wrapped, so the callback sees the chain's own sample type either way.
HRESULT CQKGraph::ReturnSample(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  DWORD deferred = 0;
  IDeferZeroFill* zero = nullptr;
  // Pending silence is asked of the sample that came in, before a wrapper may take its place.
  if (sample->QueryInterface(IID_IDeferZeroFill, reinterpret_cast<void**>(&zero)) == S_OK) {
    deferred = zero->IsSilencePending();
    zero->Release();
  }
  IMediaSample* block = nullptr;
  IQKMediaSample* own = nullptr;
  if (sample->QueryInterface(IID_IQKMediaSample, reinterpret_cast<void**>(&own)) == S_OK) {
    own->SetFormat(FormatOf(outputType_));
    // The reference from QueryInterface is kept and becomes the one passed on with the block.
    block = own;
  } else {
    // A buffer of a plug-in's own allocator: one of ours stands for it from here on.
    CQKMediaSample* view = allocator_ ? allocator_->TakeSample() : nullptr;
    if (!view) return E_OUTOFMEMORY;
    view->SetDelegate(sample);
    block = static_cast<IQKMediaSample*>(view);
  }
  if (!notify_) {
    // Without a callback nobody takes the block, so its reference is dropped at once.
    block->Release();
    return S_OK;
  }
  BYTE* data = nullptr;
  block->GetPointer(&data);
  const LONG length = block->GetActualDataLength();
  DWORD flags = 0;
  if (startFlagLatched_) {
    flags = QKGRAPH_SAMPLE_LATCHED;
  } else if (block->IsDiscontinuity() == S_OK) {
    // The block still carries its discontinuity mark, so the remembered start is dropped and not
    // reported a second time.
    flags = QKGRAPH_SAMPLE_START;
    startFlagPending_ = 0;
    startFlagLatched_ = 0;
  } else if (startFlagPending_) {
    // The mark did not survive the way through the sections, so the remembered start is reported
    // with this block.
    flags = QKGRAPH_SAMPLE_START;
    startFlagPending_ = 0;
    startFlagLatched_ = 1;
  }
  if (deferred) flags |= QKGRAPH_SAMPLE_SILENT;
  // The reference to the block goes to the callback along with it and is not released here. The
  // receiver has to give it back, as ReleaseBuffer does, or the allocator runs out of samples.
  notify_(this, QKGRAPH_NOTIFY_SAMPLE, notifyContext_, block, data, length, flags);
  return S_OK;
}
