// Editing an effect chain: adding, inserting, removing and moving plug-ins, bypass all, the chain
// presets, the package identity, the filter enumerator, snapshots and the two dialogs (see
// qkgraph.h).
#include <cfenv>
#include <cstring>
#include <new>

#include "base/qkerrorhandler.h"
#include "base/qkresource.h"
#include "base/qkstrings.h"
#include "qkkernel_strings.h"
#include "shared/graph/qkfiltergraph.h"
#include "shared/graph/qkgraph.h"
#include "shared/graph/qkgraphdlg.h"
#include "shared/graph/qkgraphfilter.h"
#include "shared/graph/qkplugincreate.h"

namespace {

// Plug-ins may leave the floating-point unit in any state; each is created from a clean one.
void ResetFloatingPoint() { std::fesetenv(FE_DFL_ENV); }

// The wrapper's only base is its interface: the node's pointer is the interface pointer.
IQKGraphFilter* WrapperOf(const tQKGRAPHNODE* node) {
  return node->filter ? static_cast<IQKGraphFilter*>(node->filter) : nullptr;
}

// Takes the pointer GlobalLock gave, not a handle: GlobalHandle finds the block again, and the
// lock taken by LockedCopy is undone before the block is freed.
void FreeLocked(void* p) {
  if (!p) return;
  HGLOBAL h = GlobalHandle(p);
  if (!h) return;
  GlobalUnlock(h);
  GlobalFree(h);
}

// Frees the two blocks but not the item, whose memory belongs to the snapshot's list. The pointers
// are nulled so that a second call finds nothing to free.
void FreeItem(tQKGRAPHSNAPSHOTITEM* item) {
  FreeLocked(item->state);
  FreeLocked(item->flags);
  item->state = nullptr;
  item->flags = nullptr;
}

// A locked moveable global block holding a copy of the bytes; null without memory.
BYTE* LockedCopy(const void* data, SIZE_T size) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!h) return nullptr;
  auto* p = static_cast<BYTE*>(GlobalLock(h));
  if (!p) {
    GlobalFree(h);
    return nullptr;
  }
  // Without data the block keeps whatever bytes it had. TakeSnapshot uses it that way and fills
  // the block from a stream afterwards.
  if (data) std::memcpy(p, data, size);
  return p;
}

// A memory stream holding the block, positioned at its start.
HRESULT StreamOver(const BYTE* data, DWORD size, IStream** out) {
  *out = nullptr;
  IStream* s = nullptr;
  // TRUE ties the memory to the stream, so releasing the stream is all the cleanup the caller
  // owes.
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &s);
  if (FAILED(hr)) return hr;
  ULONG written = 0;
  hr = s->Write(data, size, &written);
  // A short write can come with a success code; it counts as running out of memory, so that a
  // plug-in never loads a cut-off state.
  if (SUCCEEDED(hr) && written != size) hr = E_OUTOFMEMORY;
  LARGE_INTEGER zero{};
  // Writing leaves the position at the end, where a reader would find nothing.
  if (SUCCEEDED(hr)) hr = s->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) {
    s->Release();
    return hr;
  }
  *out = s;
  return S_OK;
}

}  // namespace

// Frees from the inside out: the blocks of each item, the list with its items, then the record.
// Null is accepted.
QK_API void qkgraph::FreeSnapshot(void* snapshot) {
  auto* record = static_cast<tQKGRAPHSNAPSHOT*>(snapshot);
  if (!record) return;
  if (tQKLIST* list = record->items) {
    for (INT i = 0; i < list->itemCount; ++i)
      FreeItem(reinterpret_cast<tQKGRAPHSNAPSHOTITEM**>(list->items)[i]);
    QkList_Destroy(list);
  }
  GlobalFree(record);
}

// ---- edits around the run state ---------------------------------------------------------------------
CQKGraph::RunState CQKGraph::EditBegin() {
  // Both flags are read before Stop and DisconnectSections can change them. The caller hands the
  // result to EditEnd once the list is whole again.
  const RunState was{started_, connected_};
  if (started_) Stop(0);
  if (connected_) DisconnectSections();
  return was;
}

// Undoes EditBegin in reverse: the sections are linked before the chain runs. A chain that was
// idle before the edit stays idle.
void CQKGraph::EditEnd(RunState was) {
  if (was.connected) ConnectSections();
  if (was.started) Run(0);
}

// Compares pointers only, so a wrapper of another chain, or one whose node is gone, is not found.
// The position counts from 0 and is written only on a hit; a null filter matches nothing.
tQKGRAPHNODE* CQKGraph::FindNode(IQKGraphFilter* filter, DWORD* position) const {
  DWORD i = 0;
  for (tQKGRAPHNODE* node = nodes_; node; node = node->next, ++i) {
    if (filter && WrapperOf(node) == filter) {
      if (position) *position = i;
      return node;
    }
  }
  return nullptr;
}

// Takes a node that is no longer in the list apart: its plug-in leaves, its section goes and its
// wrapper loses it.
void CQKGraph::DestroyNode(tQKGRAPHNODE* node) {
  // The caller has unlinked the node already. RemovePlugIn comes before the release because the
  // section is needed to let the plug-in go.
  if (node->section) {
    node->section->RemovePlugIn();
    node->section->Release();
    node->section = nullptr;
  }
  if (node->filter) {
    // Someone outside may still hold the wrapper. With its node cleared, its later calls answer an
    // error or S_FALSE instead of reaching into the deleted node.
    node->filter->ClearNode();
    node->filter->Release();
    node->filter = nullptr;
  }
  delete node;
}

// Keeps node index and section id equal to the list position, which the state events report. After
// the middle one of 0, 1, 2 is removed, the former 2 becomes 1.
void CQKGraph::RenumberSections() {
  DWORD i = 0;
  for (tQKGRAPHNODE* node = nodes_; node; node = node->next, ++i) {
    node->index = i;
    if (node->section) node->section->SetSectionId(i);
  }
}

// The first flag needs every plug-in to answer IID_QKGraphFilterCapable; the second needs just one
// whose process control is active. Once a flag is settled the remaining plug-ins are not asked for
// it. An empty chain gives 1 and 0.
void CQKGraph::UpdateCapabilities() {
  DWORD capable = 1, control = 0;
  for (tQKGRAPHNODE* node = nodes_; node; node = node->next) {
    IQKGraphFilter* wrapper = WrapperOf(node);
    if (!wrapper) {
      capable = 0;
      continue;
    }
    if (capable) {
      IUnknown* given = nullptr;
      const HRESULT hr = wrapper->QueryFilterInterface(IID_QKGraphFilterCapable, reinterpret_cast<void**>(&given));
      if (FAILED(hr) || !given) capable = 0;
      if (given) given->Release();
    }
    if (!control) {
      IFilterProcessControl* pc = nullptr;
      if (SUCCEEDED(wrapper->QueryFilterInterface(IID_IFilterProcessControl, reinterpret_cast<void**>(&pc))) && pc) {
        // Only S_OK counts as active; S_FALSE is a success code too, so SUCCEEDED would not do
        // here.
        if (pc->IsActive() == S_OK) control = 1;
        pc->Release();
      }
    }
  }
  allCapable_ = capable;
  processControl_ = control;
}

// ---- adding ------------------------------------------------------------------------------------------------
HRESULT CQKGraph::AddPlugIn(const CLSID* clsid, IBaseFilter* given, LPCWSTR name, IQKGraphFilter** out,
                            LONG position, bool insert, QkGraphDescribeProc describe) {
  // A negative maxFilters_ means no limit. A full chain answers S_FALSE, which is a success code,
  // so callers must look at the wrapper or compare with S_OK.
  if (maxFilters_ >= 0 && filterCount_ >= DWORD(maxFilters_)) return S_FALSE;
  EnterCriticalSection(&lock_);
  const RunState was = EditBegin();

  IBaseFilter* plugIn = nullptr;
  HRESULT hr = S_OK;
  if (given) {
    plugIn = given;
    // Gives this path a reference of its own, as creation does on the other one, so that every
    // exit below can release the plug-in the same way.
    plugIn->AddRef();
  } else {
    ResetFloatingPoint();
    hr = QkPlugIn_CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, &IID_IBaseFilter,
                                   reinterpret_cast<void**>(&plugIn));
    // Success without an object becomes a failure here; otherwise the cleanup path below would
    // return S_OK with nothing added.
    if (!plugIn && SUCCEEDED(hr)) hr = E_NOINTERFACE;
  }

  CQKFilterGraph* section = nullptr;
  // Provisional for an insertion: position 9 in a chain of two gives id 9 for now, the node lands
  // at 2, and RenumberSections corrects the id.
  const DWORD sectionId = insert && position >= 0 ? DWORD(position) : filterCount_;
  // With an input format known, the new section gets its proxies and is connected at once, which
  // shows whether the plug-in takes the format. Without one the plug-in is only put into a
  // section.
  if (plugIn && inputType_) {
    // This allocator serves only to prepare the proxies and is released right after; the
    // connection below is made with the chain's own allocator_.
    CQKMemAllocator* temporary = pool_ ? pool_->CreateAllocator(notifyFlags_, bufferProps_) : nullptr;
    section = temporary ? CQKFilterGraph::Create(this) : nullptr;
    if (!section) {
      hr = E_OUTOFMEMORY;
    } else {
      section->SetSectionId(sectionId);
      section->PrepareProxies(inputType_, temporary);
    }
    if (temporary) temporary->Release();
    if (section) {
      hr = section->AddFilter(plugIn, name);
      if (SUCCEEDED(hr)) {
        const HRESULT connected = section->ConnectPlugIn(inputType_, allocator_);
        // Runs before the result is judged, so the callback is served for a refused connection
        // too.
        section->Describe(describe);
        // Anything but S_OK is a refusal, so even a success code such as S_FALSE ends the call and
        // goes back to the caller unchanged.
        if (connected != S_OK) {
          // The plug-in does not take the chain's format: it goes, and the chain stays stopped.
          section->RemoveFilter(plugIn);
          section->Release();
          plugIn->Release();
          LeaveCriticalSection(&lock_);
          return connected;
        }
      }
    }
  } else if (plugIn) {
    section = CQKFilterGraph::Create(this);
    if (!section) {
      hr = E_OUTOFMEMORY;
    } else {
      section->SetSectionId(sectionId);
      hr = section->AddFilter(plugIn, name);
    }
  }

  tQKGRAPHNODE* node = nullptr;
  CQKGraphFilter* wrapper = nullptr;
  if (plugIn && SUCCEEDED(hr)) {
    node = new (std::nothrow) tQKGRAPHNODE{};
    // Create also accepts a null node and would return a wrapper without one, so it is called only
    // when the node exists.
    wrapper = node ? CQKGraphFilter::Create(node) : nullptr;
    if (!wrapper) hr = E_OUTOFMEMORY;
  }
  // The common exit of every failure above: no plug-in, no section, a refused AddFilter or no
  // memory. Any of the three objects may be missing. The list has not been touched yet, so EditEnd
  // restarts the chain as it was.
  if (!wrapper) {
    delete node;
    if (section) {
      section->RemovePlugIn();
      section->Release();
    }
    if (plugIn) plugIn->Release();
    EditEnd(was);
    LeaveCriticalSection(&lock_);
    return hr;
  }

  node->section = section;
  // The class id is what a snapshot stores and RestoreSnapshot creates the plug-in from. For a
  // plug-in handed in as an object it is asked through IPersist, and stays GUID_NULL when there is
  // no answer.
  node->clsid = GUID_NULL;
  if (clsid) {
    node->clsid = *clsid;
  } else {
    IPersist* persist = nullptr;
    if (plugIn->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&persist)) == S_OK && persist) {
      CLSID id{};
      if (SUCCEEDED(persist->GetClassID(&id))) node->clsid = id;
      persist->Release();
    }
  }
  // A new wrapper has no reference; this first one is the chain's and is dropped in DestroyNode.
  wrapper->AddRef();
  node->filter = wrapper;
  if (name) lstrcpynW(node->name, name, 256);
  // Into the list: at the position asked for (past the end or negative: at the end).
  tQKGRAPHNODE** link = &nodes_;
  DWORD at = 0;
  // Walks the links rather than the nodes, so head, middle and end need no cases of their own.
  // Position 1 in A, B passes A, stops with at = 1 and puts the new node between them. Appending
  // runs to the end.
  while (*link && (!insert || position < 0 || at < DWORD(position))) {
    link = &(*link)->next;
    ++at;
  }
  node->next = *link;
  *link = node;
  node->index = at;
  ++filterCount_;
  // Gives back the reference this call took by AddRef or by creating the plug-in.
  plugIn->Release();
  if (section->SourceProxy()) section->SourceProxy()->SetBypassMode(bypassMode_);
  // The caller gets a reference of its own and must release it.
  if (out) wrapper->QueryInterface(IID_IQKGraphFilter, reinterpret_cast<void**>(out));
  if (name) lstrcpynW(name_, name, 256);
  // Appending moves no other node, and the new section already has the right id, so only an
  // insertion renumbers.
  if (insert) {
    RenumberSections();
    UpdateCapabilities();
  }
  EditEnd(was);
  LeaveCriticalSection(&lock_);
  return S_OK;
}

HRESULT CQKGraph::AddFilter(REFCLSID clsid, LPCWSTR name, IQKGraphFilter** filter, QkGraphDescribeProc describe) {
  // Cleared first, so that a failure or a full chain leaves the caller with null.
  if (filter) *filter = nullptr;
  return AddPlugIn(&clsid, nullptr, name, filter, -1, false, describe);
}

// A negative position, or one past the end, appends.
HRESULT CQKGraph::InsertFilter(REFCLSID clsid, LPCWSTR name, IQKGraphFilter** filter, LONG position,
                               QkGraphDescribeProc describe) {
  if (filter) *filter = nullptr;
  return AddPlugIn(&clsid, nullptr, name, filter, position, true, describe);
}

HRESULT CQKGraph::AddFilterObject(IBaseFilter* filter, QkGraphDescribeProc describe) {
  if (!filter) return E_POINTER;
  // There is no name to pass on, so the node's name stays empty and the chain keeps its present
  // name.
  return AddPlugIn(nullptr, filter, nullptr, nullptr, -1, false, describe);
}

// ---- removing and moving -----------------------------------------------------------------------------------
// The chain dialog's tabs hold the filters' nodes and pages: before a filter goes, an open chain
// dialog closes as its own Close button closes it (pages let go; the modeless one's notice).
void CQKGraph::CloseChainDialog() {
  // SendMessageW returns only after the dialog has handled the command, so the caller can go on to
  // destroy nodes. IsWindow covers a handle whose window is already gone.
  if (dialogOpen_ && dialogWnd_ && IsWindow(dialogWnd_))
    SendMessageW(dialogWnd_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

HRESULT CQKGraph::RemoveFilter(IQKGraphFilter* filter) {
  if (!filter) return E_POINTER;
  // Only a wrapper of this chain's own nodes: another chain's sections are left alone.
  DWORD at = 0;
  tQKGRAPHNODE* node = FindNode(filter, &at);
  if (!node) return E_INVALIDARG;
  CloseChainDialog();
  // Linked sections are unlinked first, so that no section keeps pointing at the one that goes.
  const RunState was = EditBegin();
  // The search needs no end test: FindNode has just shown that the node is in this list.
  tQKGRAPHNODE** link = &nodes_;
  while (*link != node) link = &(*link)->next;
  *link = node->next;
  // Only after unlinking, since the node is deleted here and the steps below walk the list.
  DestroyNode(node);
  --filterCount_;
  if (!filterCount_) lstrcpynW(name_, u"New Graph", 256);
  Prepare();
  RenumberSections();
  UpdateCapabilities();
  EditEnd(was);
  return S_OK;
}

// Takes nodes off the head until none is left, stepping to the next one before each is deleted.
// The run state is put back around the empty chain as after any other edit.
HRESULT CQKGraph::RemoveAllFilters() {
  CloseChainDialog();
  const RunState was = EditBegin();
  while (nodes_) {
    tQKGRAPHNODE* node = nodes_;
    nodes_ = node->next;
    DestroyNode(node);
    --filterCount_;
  }
  filterCount_ = 0;
  UpdateCapabilities();
  lstrcpynW(name_, u"Empty Graph", 256);
  EditEnd(was);
  return S_OK;
}

// Moves by a distance, not to a position. With A, B, C, moving A by 2 gives target 2: A is taken
// out, two links are passed, and the order is B, C, A.
HRESULT CQKGraph::MoveFilter(IQKGraphFilter* filter, LONG delta) {
  if (filterCount_ < 2) return S_FALSE;
  DWORD i = 0;
  tQKGRAPHNODE* node = FindNode(filter, &i);
  if (!node) return E_INVALIDARG;
  // The sum is made in 64 bits, so that moving the first filter by -1 gives -1 and is refused
  // instead of wrapping to a huge unsigned position.
  const LONGLONG target = LONGLONG(i) + delta;
  if (target < 0 || target >= LONGLONG(filterCount_)) return E_INVALIDARG;
  const RunState was = EditBegin();
  tQKGRAPHNODE** link = &nodes_;
  while (*link != node) link = &(*link)->next;
  *link = node->next;
  // Counted in the list without the node, which makes target its final position in either
  // direction.
  link = &nodes_;
  for (LONGLONG at = 0; at < target && *link; ++at) link = &(*link)->next;
  node->next = *link;
  *link = node;
  RenumberSections();
  UpdateCapabilities();
  EditEnd(was);
  return S_OK;
}

// ---- bypass all and the chain presets -------------------------------------------------------------------------
HRESULT CQKGraph::SetBypassAll(DWORD on) {
  // Un-bypassing a single filter clears the all-bypassed flag through the chain again; with the
  // flag already down those calls end here.
  if (!on) allBypassed_ = 0;
  for (tQKGRAPHNODE* node = nodes_; node; node = node->next) {
    CSourceProxy* source = node->section ? node->section->SourceProxy() : nullptr;
    // Both sides are reduced to yes or no, since any non-zero value means bypassed. Only differing
    // sections are touched: with states 0, 1, 0 and on = 1, the first and third are set. Sections
    // without a source proxy are passed over.
    if (source && (source->GetBypass() != 0) != (on != 0)) source->SetBypass(on);
  }
  allBypassed_ = on;
  return S_OK;
}

// Builds the fixed list once. The order matters because SelectPreset goes by index: 0 and 1 clear
// the bypass, 2 sets it.
HRESULT CQKGraph::MakePresets() {
  if (presets_) return S_OK;
  QKLANGSTRINGID* names[3] = {&QKLS_GRAPH_PRESET_DEFAULT, &QKLS_GRAPH_PRESET_DEFAULTALL, &QKLS_GRAPH_PRESET_BYPASSALL};
  tQKGRAPHPRESET** link = &presets_;
  for (LONG i = 0; i < 3; ++i) {
    auto* preset = new (std::nothrow) tQKGRAPHPRESET{};
    if (!preset) return E_OUTOFMEMORY;
    preset->index = i;
    lstrcpynW(preset->name, qk::KernelString(*names[i]), 256);
    *link = preset;
    link = &preset->next;
  }
  currentPreset_ = 0;
  return S_OK;
}

void CQKGraph::FreePresets() {
  while (presets_) {
    tQKGRAPHPRESET* p = presets_;
    presets_ = p->next;
    // The data is a global block and the preset a C++ object, so each is freed its own way.
    if (p->data) GlobalFree(p->data);
    delete p;
  }
}

HRESULT CQKGraph::GetPresetCount(DWORD* count) {
  if (!count) return E_POINTER;
  DWORD n = 0;
  for (const tQKGRAPHPRESET* p = presets_; p; p = p->next) ++n;
  *count = n;
  return S_OK;
}

HRESULT CQKGraph::GetPresetName(LONG index, LPWSTR name, LONG size) {
  const tQKGRAPHPRESET* p = presets_;
  while (p && p->index != index) p = p->next;
  if (!p) return S_FALSE;
  // Asked before the name pointer is looked at, so a caller can pass size 0 to test whether an
  // index exists.
  if (size < 1) return S_OK;
  if (!name) return E_POINTER;
  lstrcpynW(name, p->name, size);
  return S_OK;
}

HRESULT CQKGraph::SelectPreset(LONG index) {
  // MakePresets must have run first.
  if (!presets_) return E_UNEXPECTED;
  DWORD count = 0;
  GetPresetCount(&count);
  if (index < 0 || DWORD(index) > count) return S_FALSE;
  // Choosing the current preset again changes nothing, so bypass states altered since then stay as
  // they are.
  if (DWORD(index) == currentPreset_) return S_OK;
  currentPreset_ = DWORD(index);
  if (index == 0 || index == 1) SetBypassAll(0);
  else if (index == 2) SetBypassAll(1);
  return S_OK;
}

HRESULT CQKGraph::GetCurrentPreset(DWORD* index) {
  if (!index) return E_POINTER;
  *index = currentPreset_;
  return S_OK;
}

// ---- package identity and the enumerator ------------------------------------------------------------------------
HRESULT CQKGraph::GetPackageInfo(_fxpackage_data* info) {
  if (!info) return E_POINTER;
  if (!package_) {
    // Without an identity only the id is written; callers must test it for GUID_NULL before
    // reading the other fields.
    info->id = GUID_NULL;
    return S_OK;
  }
  info->id = package_->id;
  std::memcpy(info->name, package_->name, sizeof info->name);
  info->type = package_->type;
  info->flags = package_->flags;
  return S_OK;
}

HRESULT CQKGraph::SetPackageInfo(const _fxpackage_data* info) {
  if (!info) return E_POINTER;
  // The record is made on first use and overwritten by later calls.
  if (!package_) {
    package_ = new (std::nothrow) _fxpackage_data{};
    if (!package_) return E_FAIL;
  }
  package_->id = info->id;
  std::memcpy(package_->name, info->name, sizeof package_->name);
  // The name is copied as raw memory, terminator or not, so the end is forced here and at most 259
  // characters count.
  package_->name[259] = 0;
  package_->type = info->type;
  package_->flags = info->flags;
  return S_OK;
}

HRESULT CQKGraph::EnumFilters(IEnumQKGraphFilters** filters) {
  if (!filters) return E_POINTER;
  *filters = nullptr;
  CEnumQKGraphFilters* e = CEnumQKGraphFilters::Create(nodes_, filterCount_);
  if (!e) return E_OUTOFMEMORY;
  const HRESULT hr = e->QueryInterface(IID_IEnumQKGraphFilters, reinterpret_cast<void**>(filters));
  if (FAILED(hr)) {
    // The enumerator starts without a reference, so after a failed query one is taken and dropped
    // to make it destroy itself.
    e->AddRef();
    e->Release();  // destroys it
    *filters = nullptr;
  }
  return hr;
}

// ---- snapshots --------------------------------------------------------------------------------------------------
HRESULT CQKGraph::TakeSnapshot(void** snapshot) {
  if (!snapshot) return E_POINTER;
  *snapshot = nullptr;
  // GPTR gives fixed, zeroed memory: the pointer serves as its own handle, so GlobalFree takes it
  // directly, unlike the locked blocks of the items.
  auto* record = static_cast<tQKGRAPHSNAPSHOT*>(GlobalAlloc(GPTR, sizeof(tQKGRAPHSNAPSHOT)));
  if (!record) return E_OUTOFMEMORY;
  record->maxFilters = maxFilters_;
  HRESULT hr = QkList_CreateExZ(&record->items, sizeof(void*), 0, 4, QKLIST_HEAPITEMS);
  if (FAILED(hr)) {
    GlobalFree(record);
    return hr;
  }
  for (tQKGRAPHNODE* node = nodes_; node && SUCCEEDED(hr); node = node->next) {
    void* block = nullptr;
    hr = QkList_AllocItem(record->items, sizeof(tQKGRAPHSNAPSHOTITEM), &block);
    if (FAILED(hr)) break;
    auto* item = static_cast<tQKGRAPHSNAPSHOTITEM*>(block);
    item->clsid = node->clsid;
    lstrcpynW(item->name, node->name, 260);
    IStream* stream = nullptr;
    hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    if (SUCCEEDED(hr) && node->section && node->section->PlugInPersist()) {
      // FALSE leaves the plug-in's changed mark alone: taking a snapshot does not count as saving.
      node->section->PlugInPersist()->Save(stream, FALSE);
      LARGE_INTEGER zero{};
      ULARGE_INTEGER end{};
      // Moving by zero from the current position reports where the writing ended, which is the
      // size of the state.
      hr = stream->Seek(zero, STREAM_SEEK_CUR, &end);
      // The size is kept in a DWORD and read with a ULONG count, so a larger state cannot be
      // recorded.
      if (SUCCEEDED(hr) && end.QuadPart > 0xFFFFFFFFull) hr = E_OUTOFMEMORY;
      if (SUCCEEDED(hr) && end.QuadPart) {
        // An empty state needs no block.
        item->state = LockedCopy(nullptr, SIZE_T(end.QuadPart));
        if (!item->state) hr = E_OUTOFMEMORY;
        if (SUCCEEDED(hr)) hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        ULONG read = 0;
        if (SUCCEEDED(hr)) hr = stream->Read(item->state, ULONG(end.QuadPart), &read);
        if (SUCCEEDED(hr) && read != end.QuadPart) hr = STG_E_READFAULT;
        // Set only once all the bytes are in the block, so a non-zero size stands for a complete
        // state.
        if (SUCCEEDED(hr)) item->stateSize = DWORD(end.QuadPart);
      }
    }
    if (stream) stream->Release();
    if (SUCCEEDED(hr)) {
      // Bit 0 of a single DWORD holds the bypass; RestoreSnapshot reads just that bit. A node
      // without a source proxy counts as not bypassed.
      const DWORD bypassed = node->section && node->section->SourceProxy() && node->section->SourceProxy()->GetBypass()
                                 ? 1u
                                 : 0u;
      item->flags = reinterpret_cast<DWORD*>(LockedCopy(&bypassed, sizeof bypassed));
      item->flagsSize = sizeof(DWORD);
      if (!item->flags) hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) hr = QkList_InsertList(record->items, -1, nullptr, -1);
    if (FAILED(hr)) {
      // The item that was not appended goes with its blocks.
      FreeItem(item);
      QkList_DeleteList(record->items, -1, -1, FALSE);
      break;
    }
    ++record->itemCount;
  }
  if (FAILED(hr)) {
    qkgraph::FreeSnapshot(record);
    return hr;
  }
  *snapshot = record;
  return S_OK;
}

// The record lives only as long as the callback runs, so a callback that keeps the items must take
// the list pointer out of it. Its result becomes the result of this call.
HRESULT CQKGraph::VisitSnapshot(QkGraphSnapshotProc callback, void* context) {
  void* snapshot = nullptr;
  HRESULT hr = TakeSnapshot(&snapshot);
  if (FAILED(hr)) return hr;
  hr = callback ? callback(context, snapshot) : E_POINTER;
  // Only the record: the items are the callback's to keep or free.
  GlobalFree(snapshot);
  UpdateCapabilities();
  return hr;
}

HRESULT CQKGraph::RestoreSnapshot(void* snapshot, QkGraphDescribeProc describe) {
  auto* record = static_cast<tQKGRAPHSNAPSHOT*>(snapshot);
  // Tested before the chain is emptied, so an unusable snapshot leaves the present filters in
  // place.
  if (!record || !record->items) return E_POINTER;
  RemoveAllFilters();
  // Keeps the last result that was not S_OK. If the second of three plug-ins is not registered,
  // the first and third are still added and REGDB_E_CLASSNOTREG is returned.
  HRESULT result = S_OK;
  const INT count = record->items->itemCount;
  for (INT i = 0; i < count; ++i) {
    auto* item = reinterpret_cast<tQKGRAPHSNAPSHOTITEM**>(record->items->items)[i];
    if (!item) continue;
    item->name[259] = 0;
    IQKGraphFilter* wrapper = nullptr;
    // An empty name goes as null, which leaves the name of the chain untouched.
    HRESULT hr = AddFilter(item->clsid, item->name[0] ? item->name : nullptr, &wrapper, describe);
    if (hr != S_OK) result = hr;
    if (FAILED(hr)) {
      if (hr == REGDB_E_CLASSNOTREG)
        QkErrorHandler_DetailsAddString(DWORD(hr), qk::KernelString(QKLS_GRAPH_RESTORE_NOTREG), item->name);
      else if (hr != QK_E_PLUGINMEDIATYPE)
        QkErrorHandler_DetailsAddString(DWORD(hr), qk::KernelString(QKLS_GRAPH_RESTORE_FAILED), item->name);
      QkErrorHandler_MsgBox(nullptr, MB_ICONEXCLAMATION, 13, hr, nullptr, FALSE);
      continue;
    }
    // A full chain answers S_FALSE and no wrapper: not a failure, but there is nothing to load a
    // state into.
    if (!wrapper) continue;
    tQKGRAPHNODE* node = FindNode(wrapper, nullptr);
    CQKFilterGraph* section = node ? node->section : nullptr;
    if (section && item->state && item->stateSize) {
      IStream* stream = nullptr;
      hr = StreamOver(item->state, item->stateSize, &stream);
      // Unlike a plug-in that fails, a missing stream ends the whole restore; the filters added so
      // far stay.
      if (FAILED(hr)) {
        wrapper->Release();
        return hr;
      }
      if (section->HasParams())
        RaiseStateEvent(9, section->SectionId(), section->Params(), section->ParamInfo(), 0, 0, 0);
      // Loading comes between events 9 and 10, which carry the same section id and parameters, so
      // a listener can bracket the change.
      if (section->PlugInPersist()) section->PlugInPersist()->Load(stream);
      if (section->HasParams())
        RaiseStateEvent(10, section->SectionId(), section->Params(), section->ParamInfo(), 0, 0, 0);
      stream->Release();
    }
    // The size is checked before the DWORD is read, and a record without flags leaves the new
    // filter's bypass alone.
    if (section && item->flags && item->flagsSize >= sizeof(DWORD) && section->SourceProxy())
      section->SourceProxy()->SetBypass(*item->flags & 1);
    wrapper->Release();
  }
  // AddFilter appends and does not refresh these flags, so it is done once for the whole chain.
  UpdateCapabilities();
  return result;
}

// ---- dialogs ------------------------------------------------------------------------------------------------------
HRESULT CQKGraph::ShowEditDialog(HWND parent, IQKGraphFilter** filter) {
  if (filter) *filter = nullptr;
  if (dialogOpen_) return S_FALSE;
  if (maxFilters_ == 1) {
    // The cast fixes which base pointer travels in the LPARAM; the dialog procedure must turn it
    // back into the same type.
    QkDialogBoxParam(qk::KernelLang(), MAKEINTRESOURCEW(QKGRAPH_DLG_SINGLEFILTER), parent,
                     QkGraph_SingleFilterDlgProc, reinterpret_cast<LPARAM>(static_cast<IQKGraphBuilder*>(this)));
    if (filter && nodes_ && nodes_->filter) {
      WrapperOf(nodes_)->QueryInterface(IID_IQKGraphFilter, reinterpret_cast<void**>(filter));
      return S_OK;
    }
  } else {
    QkDialogBoxParam(qk::KernelLang(), MAKEINTRESOURCEW(QKGRAPH_DLG_CHAINEDIT), parent, QkGraph_ChainEditDlgProc,
                     reinterpret_cast<LPARAM>(static_cast<IQKGraphBuilder*>(this)));
  }
  // With filter given this is S_OK even when the chain holds nothing to hand out, so callers must
  // test the pointer itself.
  return filter ? S_OK : S_FALSE;
}

HRESULT CQKGraph::ShowChainDialog(DWORD flags, HWND parent, HWND* window) {
  if (window) *window = nullptr;
  // One chain dialog at a time: a second would share the sections' page lists with the first.
  if (!filterCount_ || dialogOpen_) return S_FALSE;
  auto* context = new (std::nothrow) tQKGRAPHDLGCONTEXT{};
  if (!context) return E_OUTOFMEMORY;
  context->modeless = flags & 1;
  context->chain = this;
  // The filter and page tabs.
  INITCOMMONCONTROLSEX tabs{sizeof(INITCOMMONCONTROLSEX), ICC_TAB_CLASSES};
  // The tab class must be registered before the dialog is created, as a template with an unknown
  // control class fails.
  InitCommonControlsEx(&tabs);
  if (flags & 1) {
    HWND dialog = QkCreateDialogParam(qk::KernelLang(), MAKEINTRESOURCEW(QKGRAPH_DLG_CHAIN), parent,
                                      QkGraph_ChainDlgProc, reinterpret_cast<LPARAM>(context));
    if (!dialog) {
      delete context;
      return S_FALSE;
    }
    if (window) *window = dialog;
    ShowWindow(dialog, SW_SHOWNORMAL);
    // Set only once the window exists. Nothing in this method clears it for a modeless dialog, nor
    // deletes the context, so both are left to the closing of the dialog.
    dialogOpen_ = 1;
    dialogWnd_ = dialog;
    return S_OK;
  }
  // Set before the call, which returns only when the dialog is over: a request arriving meanwhile
  // finds it and gets S_FALSE.
  dialogOpen_ = 1;
  QkDialogBoxParam(qk::KernelLang(), MAKEINTRESOURCEW(QKGRAPH_DLG_CHAIN), parent, QkGraph_ChainDlgProc,
                   reinterpret_cast<LPARAM>(context));
  // A modal dialog is over when the call returns, also when it could not be made.
  dialogOpen_ = 0;
  dialogWnd_ = nullptr;
  delete context;
  return S_OK;
}
