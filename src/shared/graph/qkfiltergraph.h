// A section of an effect chain: the private filter graph that one plug-in joins, holding in
// stream order a source proxy, the plug-in and a render proxy, and the interfaces the chain uses
// on the plug-in. The chain drives the section (connect, link to the next section, run, pause,
// stop). Also the process-wide host factory and the three small enumerators of the effect host.
#pragma once
#include <atomic>

#include "base/qkapi.h"
#include "shared/graph/qkgraph.h"
#include "shared/graph/qkproxy.h"

struct tQKGRAPHNODE;
struct IQKGraphFilter;
class CQKGraphPropSite;

// One property page of a section's plug-in, as the page described itself when the list was made.
struct tQKGRAPHPAGE {
  PROPPAGEINFO info;        // the strings belong to the COM task allocator
  IBaseFilter* plugIn;      // no reference
  LONG index;               // -1 until the page was set up
  IPropertyPage* page;      // null while the page is not shown
  CLSID clsid;
  DWORD active;             // 1 once the shown page was activated
  DWORD visible;            // the state a caller asks for
  CQKGraphPropSite* site;   // the site of the shown page
};

// The site handed to every property page of an effect chain: it answers the user's locale and
// has no page container. The owner chain is not counted.
class QK_API CQKGraphPropSite final : public IPropertyPageSite {
 public:
  // A site with no reference yet; null without memory.
  static CQKGraphPropSite* Create(CQKGraph* owner);
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(OnStatusChange)(DWORD flags) override;
  STDMETHOD(GetLocaleID)(LCID* locale) override;
  STDMETHOD(GetPageContainer)(IUnknown** container) override;
  STDMETHOD(TranslateAccelerator)(MSG* message) override;
  CQKGraph* Owner() const { return owner_; }

 private:
  explicit CQKGraphPropSite(CQKGraph* owner) : owner_(owner) {}
  std::atomic<ULONG> refs_{0};
  CQKGraph* owner_;
};

namespace qkgraph {
// The preferences byte that another program of the suite may set (byte 0 of a shared named
// section, made on first use and kept for the process); 0 when the section cannot be had.
QK_API BYTE SharedPreferencesFlag();
// Sets up a page of the list for showing: its object made in this process, a new site of the
// chain, the site and the plug-in given to it. S_OK, or the first failure (nothing is kept then).
QK_API HRESULT SetUpPage(tQKGRAPHPAGE* page, CQKGraph* owner);
// Takes a set-up page down: deactivated when it was active, its site taken back, the object and
// the site released.
QK_API void TakeDownPage(tQKGRAPHPAGE* page);
}  // namespace qkgraph

// ---- interfaces that plug-ins may implement -------------------------------------------------------
// Takes the user-interface language of the kernel.
struct IFilterLanguage : IUnknown {
  STDMETHOD(SetLanguage)(DWORD lcid) PURE;
};
QK_INTERFACE_ID(IFilterLanguage, 0x9E43494C, 0x2217, 0x425F, 0xB3, 0x6A, 0x76, 0x2C, 0x9D, 0x4E, 0xE5, 0x8A);

// A plug-in's own (built-in) presets, numbered from 0 up to the first index whose name query fails.
struct IFilterPresets : IUnknown {
  STDMETHOD(Reserved)() PURE;  // not called
  // The name of built-in preset index into a buffer of 256 characters; S_OK while it exists.
  STDMETHOD(GetPresetName)(DWORD index, LPWSTR name) PURE;
  // Makes built-in preset index the plug-in's state; S_OK on success.
  STDMETHOD(SelectPreset)(DWORD index) PURE;
};
QK_INTERFACE_ID(IFilterPresets, 0x36A22460, 0x0CC9, 0x11D0, 0x85, 0x74, 0x00, 0xA0, 0xC9, 0x05, 0x39, 0x12);

// Processing control: values, an action, and the bypass notices.
struct IFilterProcessControl : IUnknown {
  STDMETHOD(GetValue1)(DWORD* value) PURE;
  STDMETHOD(GetValue2)(DWORD* value) PURE;
  STDMETHOD(RunAction)() PURE;
  STDMETHOD(GetValue4)(DWORD* value) PURE;
  STDMETHOD(SetValues)(DWORD a, DWORD b, BOOL always) PURE;
  STDMETHOD(BypassBegins)() PURE;  // blocks begin to pass the plug-in by
  STDMETHOD(BypassEnds)() PURE;    // blocks reach the plug-in again
  STDMETHOD(IsActive)() PURE;
};
QK_INTERFACE_ID(IFilterProcessControl, 0xC91D968B, 0x0309, 0x4F98, 0xA2, 0x5A, 0x79, 0xD6, 0x18, 0xEA, 0x0D, 0xB5);

// The application's companion of a hosted plug-in.
struct IFxHost : IUnknown {
  // S_OK keeps the host object; S_FALSE or a failure drops it.
  STDMETHOD(Attach)(IBaseFilter* plugIn) PURE;
  STDMETHOD(Detach)() PURE;
  STDMETHOD(NewStretch)(LONGLONG start, LONGLONG duration, DWORD flag) PURE;
  STDMETHOD(Flush)() PURE;
  STDMETHOD(ProcessedBlock)(LONGLONG start, LONGLONG duration) PURE;
  STDMETHOD(Reserved6)() PURE;
  STDMETHOD(BypassedBlock)(LONGLONG start, LONGLONG duration, DWORD discontinuity) PURE;
};
QK_INTERFACE_ID(IFxHost, 0x609B420E, 0x4112, 0x4DB9, 0x96, 0x8B, 0xFE, 0x38, 0x21, 0x82, 0xCC, 0x7E);

// Makes host objects: (interface id, out, host context).
struct IFxHostFactory : IUnknown {
  STDMETHOD(CreateHost)(REFIID iid, void** out, ULONG_PTR hostContext) PURE;
};

// The chain's filters, as the chain's EnumFilters hands them out.
struct IEnumQKGraphFilters : IUnknown {
  STDMETHOD(Next)(ULONG count, IQKGraphFilter** filters, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumQKGraphFilters** clone) PURE;
};
QK_INTERFACE_ID(IEnumQKGraphFilters, 0x8420BCF1, 0x4649, 0x11D1, 0x9C, 0x60, 0x00, 0x80, 0xC8, 0x2D, 0x83, 0xC3);
QK_GUID(IID_IQKGraphFilter, 0xE6D91B81, 0x4649, 0x11D1, 0x9C, 0x60, 0x00, 0x80, 0xC8, 0x2D, 0x83, 0xC3);

// Installs the application's host factory (the caller's reference passes to the library; the one
// installed before is released). Null uninstalls. Host objects already made keep living.
QK_API HRESULT QkGraph_SetFxHostFactory(IFxHostFactory* factory);
// The filter's first pin of the direction, with a reference. E_INVALIDARG for a null filter or
// out pointer, or when *pin is already set.
QK_API HRESULT QkFindPinByDirection(IBaseFilter* filter, PIN_DIRECTION direction, IPin** pin);

// ---- the section ------------------------------------------------------------------------------------
class QK_API CQKFilterGraph final : public IFilterGraph {
 public:
  // A section with one reference; owner may be null (a plug-in hosted outside a chain).
  static CQKFilterGraph* Create(CQKGraph* owner);

  // IUnknown
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  // IFilterGraph
  STDMETHOD(AddFilter)(IBaseFilter* filter, LPCWSTR name) override;
  STDMETHOD(RemoveFilter)(IBaseFilter* filter) override;
  STDMETHOD(EnumFilters)(IEnumFilters** filters) override;
  STDMETHOD(FindFilterByName)(LPCWSTR name, IBaseFilter** filter) override;
  STDMETHOD(ConnectDirect)(IPin* out, IPin* in, const AM_MEDIA_TYPE* type) override;
  STDMETHOD(Reconnect)(IPin* pin) override;
  STDMETHOD(Disconnect)(IPin* pin) override;
  STDMETHOD(SetDefaultSyncSource)() override;

  // Makes the proxies when missing and gives both the format and the allocator. Returns 1.
  int PrepareProxies(const AM_MEDIA_TYPE* type, CQKMemAllocator* allocator);
  // Source proxy -> plug-in -> render proxy. S_OK when connected; S_FALSE when the plug-in's
  // output takes no usable format; otherwise the failure of the input side.
  HRESULT ConnectPlugIn(AM_MEDIA_TYPE* type, CQKMemAllocator* allocator);
  // 1 when it was connected, 0 otherwise.
  int DisconnectPlugIn();
  // Takes the plug-in out and puts it back, connected with the new type. Returns 1.
  int ReinsertPlugIn(AM_MEDIA_TYPE* type);
  int RemovePlugIn();
  int LinkToNext(CQKFilterGraph* next);
  int Unlink(DWORD clearNext);
  int Run(LONGLONG start);
  int Pause();
  int Stop();
  int SetTimeBase(LONGLONG t);
  // Calls describe once with (class id, input format, output format, flags: 1 connected, 2 the
  // chain has a state callback, 4 the parameter interfaces are held).
  void Describe(QkGraphDescribeProc describe);
  void RecreateFxHost();
  void ReleaseFxHost();
  void NotifyProcessedBlock(LONGLONG start, LONGLONG duration, DWORD newStretch);
  void NotifyBypassedBlock(LONGLONG start, LONGLONG duration, DWORD discontinuity);
  void NotifyBypassFlush();
  void EnterBypass();
  void LeaveBypass();

  // The plug-in's processing control, asked for on each call. The value reads set *value to 0
  // first; E_FAIL without a plug-in (or, for the first value, a null out pointer).
  HRESULT GetProcessValue1(DWORD* value);
  HRESULT GetProcessValue2(DWORD* value);
  HRESULT RunProcessAction();
  HRESULT GetProcessValue4(DWORD* value);
  HRESULT SetProcessValues(DWORD a, DWORD b);

  // The per-filter record of the chain stream: name, plug-in class id, state size, state and
  // current preset. SaveState answers the plug-in's Save result; without IPersistStream it writes
  // an empty state and answers E_POINTER, as GetStateSize does. LoadState creates the plug-in by the
  // class id read and lets it load its state; QK_E_PLUGINNOTINSTALLED when it cannot be created,
  // QK_S_PRESETNOTLOADED when its state did not load, QK_E_FILEREAD when the stream ends early.
  HRESULT SaveState(IStream* stream);
  HRESULT LoadState(IStream* stream);
  HRESULT GetStateSize(DWORD* size);

  // The plug-in's property pages (qkgraphpages.cpp): the number of pages the list holds, the list
  // (owned by the section) in *list, null when there is none. The list is made once and kept; only
  // a list of the VST wrapper's pages is made again when the shared preferences byte changed.
  LONG GetPropertyPages(tQKGRAPHPAGE** list);
  void FreePropertyPages();
  SIZE LargestPage() const { return {LONG(widestPage_), LONG(tallestPage_)}; }

  // Gives up the parameter interfaces (state event 1 when both were held).
  void UnregisterParams();
  // Asks the plug-in for its parameter interfaces and offers them to the chain's state callback
  // (event 0); they are kept only when the callback takes them.
  void RegisterParams();

  // The merged preset list: the plug-in's built-in presets, then the user presets of its class
  // (kind 0). The count saves the current state as the user preset "(Untitled)" when the list
  // would be empty.
  LONG GetPresetCount();
  // 1 when a name was given (cut to size characters), 0 otherwise. Built-in presets are named
  // "(Untitled)" (index 0) and "[Sys] " with their own name, except those of VST plug-ins.
  int GetPresetName(LONG index, LPWSTR name, LONG size);
  // 1 when the preset was selected or loaded, 0 otherwise; the current index is set either way
  // once the preset exists.
  int SelectPreset(LONG index);
  // S_FALSE for a null or empty name, E_ACCESSDENIED for a reserved one; otherwise the result of
  // saving or deleting the user preset.
  HRESULT SavePreset(LPCWSTR name);
  HRESULT DeletePreset(LPCWSTR name);

  CSourceProxy* SourceProxy() const { return source_; }
  void SetSourceProxy(CSourceProxy* proxy) { source_ = proxy; }
  CRenderProxy* RenderProxy() const { return render_; }
  void SetRenderProxy(CRenderProxy* proxy) { render_ = proxy; }
  CQKGraph* OwnerChain() const { return owner_; }
  IBaseFilter* PlugIn() const { return plugIn_; }
  IPersistStream* PlugInPersist() const { return persist_; }
  IFilterPresets* PlugInPresets() const { return presets_; }
  IPin* PlugInInputPin() const { return plugInInput_; }
  const FILTER_INFO& FilterInfo() const { return filterInfo_; }
  DWORD SectionId() const { return sectionId_; }
  void SetSectionId(DWORD id) { sectionId_ = id; }
  DWORD IsConnected() const { return connected_; }
  IFxHost* FxHost() const { return host_; }
  DWORD BypassTold() const { return bypassTold_; }
  LONG CurrentPreset() const { return currentPreset_; }
  void SetCurrentPreset(LONG index) { currentPreset_ = index; }
  bool HasParams() const { return params_ && paramInfo_; }
  IMediaParams* Params() const { return params_; }
  IMediaParamInfo* ParamInfo() const { return paramInfo_; }

 private:
  explicit CQKFilterGraph(CQKGraph* owner);
  ~CQKFilterGraph();
  void AddFailed();
  void RaiseState(DWORD event, LONGLONG time);
  IFilterProcessControl* ProcessControl(HRESULT* hr);
  // The number of built-in presets, counting no further than upTo + 1.
  DWORD BuiltInPresetCount(DWORD upTo);

  std::atomic<ULONG> refs_{1};
  DWORD sectionId_ = 0;
  CQKGraph* owner_ = nullptr;
  CQKMemAllocator* chainAllocator_[2] = {};
  CSourceProxy* source_ = nullptr;
  IPin* sourcePin_ = nullptr;
  CRenderProxy* render_ = nullptr;
  IPin* renderPin_ = nullptr;
  IBaseFilter* plugIn_ = nullptr;
  IMediaFilter* mediaFilter_ = nullptr;
  IFilterPresets* presets_ = nullptr;
  IPersistStream* persist_ = nullptr;
  LONG currentPreset_ = -1;
  IPin* plugInInput_ = nullptr;
  FILTER_INFO filterInfo_{};
  DWORD connected_ = 0;
  IMediaParams* params_ = nullptr;
  IMediaParamInfo* paramInfo_ = nullptr;
  LONGLONG runStart_ = 0;
  IFxHost* host_ = nullptr;
  DWORD bypassTold_ = 0;
  tQKGRAPHPAGE* pages_ = nullptr;
  LONG pageCount_ = 0;
  DWORD widestPage_ = 0;
  DWORD tallestPage_ = 0;
  BYTE lastShared_ = 0;
};

// ---- enumerators ------------------------------------------------------------------------------------
// Over one section's plug-in (none when it has none) or over the plug-ins of a chain's nodes.
class QK_API CEnumFilters final : public IEnumFilters {
 public:
  static CEnumFilters* Create(CQKFilterGraph* section);
  static CEnumFilters* Create(const tQKGRAPHNODE* nodes);
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Next)(ULONG count, IBaseFilter** filters, ULONG* fetched) override;
  STDMETHOD(Skip)(ULONG count) override;
  STDMETHOD(Reset)() override;
  STDMETHOD(Clone)(IEnumFilters** clone) override;

 private:
  CEnumFilters() = default;
  ~CEnumFilters();
  std::atomic<ULONG> refs_{0};
  DWORD position_ = 0;
  DWORD count_ = 0;
  IBaseFilter** filters_ = nullptr;  // no references held
};

// Over the filters a chain's node list held at creation: the enumerator keeps a reference to each
// wrapper, so that the chain may be edited (or let go) while one is in use; a wrapper removed from
// the chain meanwhile is still handed out, and answers as removed.
class QK_API CEnumQKGraphFilters final : public IEnumQKGraphFilters {
 public:
  static CEnumQKGraphFilters* Create(tQKGRAPHNODE* head, DWORD count);
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Next)(ULONG count, IQKGraphFilter** filters, ULONG* fetched) override;
  STDMETHOD(Skip)(ULONG count) override;
  STDMETHOD(Reset)() override;
  STDMETHOD(Clone)(IEnumQKGraphFilters** clone) override;

 private:
  CEnumQKGraphFilters() = default;
  ~CEnumQKGraphFilters();
  std::atomic<ULONG> refs_{0};
  DWORD count_ = 0;     // the wrappers taken from the list
  DWORD position_ = 0;
  IQKGraphFilter** filters_ = nullptr;  // a reference held on each (null where a node had none)
};

// Over media types given at creation (the enumerator owns them). Next hands out a fresh copy of
// each, which the caller owns.
class QK_API CQKEnumMediaTypes final : public IEnumMediaTypes {
 public:
  // Takes over the count types of the array (freed with the enumerator, also on failure).
  static CQKEnumMediaTypes* Create(AM_MEDIA_TYPE* const* types, DWORD count);
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Next)(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override;
  STDMETHOD(Skip)(ULONG count) override;
  STDMETHOD(Reset)() override;
  STDMETHOD(Clone)(IEnumMediaTypes** clone) override;

 private:
  CQKEnumMediaTypes() = default;
  ~CQKEnumMediaTypes();
  std::atomic<ULONG> refs_{0};
  DWORD position_ = 0;
  DWORD count_ = 0;
  AM_MEDIA_TYPE** types_ = nullptr;
};
