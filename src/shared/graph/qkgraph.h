// The effect chain: a row of effect plug-ins that a block of audio runs through, one after the
// other, on the thread that delivers it; the processed block goes back to the owner through the
// notify callback. Each plug-in sits in a section of its own (a private filter graph between a
// source proxy and a render proxy); with no section connected a delivered block comes straight
// back. All buffers come from the chain's sample pool.
#pragma once
#include <atomic>

#include "base/qkapi.h"
#include "base/qklist.h"
#include "shared/graph/qksamplepool.h"

struct IQKGraphBuilder;
struct IQKGraphFilter;
struct IEnumQKGraphFilters;
class CQKFilterGraph;
class CQKGraphFilter;
class CSourceProxy;
class CRenderProxy;

// The owner's callback: (chain, event, context, sample, data, length in bytes, flags); its result
// is not used. Events: 0 callback installed, 1 sections linked, 2 sections unlinked, 3 a processed
// block (flags: 1 first block after Run, 2 blocks after a first block that came without its mark,
// 4 the block is silence), 4 a filter's bypass changed, 16 the modeless chain dialog closed.
typedef HRESULT (*QkGraphNotifyProc)(IQKGraphBuilder* chain, DWORD event, ULONG_PTR context, IMediaSample* sample,
                                     BYTE* data, LONG length, DWORD flags);
// The state callback: (chain, event, context, section id, the plug-in's parameter interfaces, a, b,
// flags (4: the chain's input has 6 channels), host value, host rate).
typedef HRESULT (*QkGraphStateProc)(IQKGraphBuilder* chain, DWORD event, ULONG_PTR context, DWORD sectionId,
                                    IMediaParams* params, IMediaParamInfo* paramInfo, LONGLONG a, LONGLONG b,
                                    DWORD flags, ULONGLONG hostValue, double hostRate);
// Describes a section once it tried to connect: (class id, input format, output format, flags).
typedef HRESULT (*QkGraphDescribeProc)(const CLSID* clsid, const WAVEFORMATEX* input, const WAVEFORMATEX* output,
                                       DWORD flags);
// Gets a snapshot of the chain: (context, snapshot).
typedef HRESULT (*QkGraphSnapshotProc)(void* context, void* snapshot);

// Result codes of the effect host (each may also be defined by a neighbour of the same value).
#ifndef QK_E_EXCEPTION
#define QK_E_EXCEPTION ((HRESULT)0x8004E017u)
#endif
#ifndef QK_E_PLUGINNOTINSTALLED
#define QK_E_PLUGINNOTINSTALLED ((HRESULT)0x8004E084u)
#endif
#ifndef QK_S_PRESETNOTLOADED
#define QK_S_PRESETNOTLOADED ((HRESULT)0x0004E009u)
#endif

// The format identifier of the chain stream.
QK_GUID(QKGRAPH_STREAM_ID, 0x3873D131, 0x2D0F, 0x11D3, 0x87, 0xC0, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);
// The interface whose presence on every plug-in makes a chain "all filters capable".
QK_GUID(IID_QKGraphFilterCapable, 0x8568D2A1, 0x2A86, 0x11D3, 0x9E, 0x94, 0x00, 0xC0, 0x4F, 0x68, 0xBE, 0x44);

#define QKGRAPH_NOTIFY_INSTALLED 0
#define QKGRAPH_NOTIFY_CONNECTED 1
#define QKGRAPH_NOTIFY_DISCONNECTED 2
#define QKGRAPH_NOTIFY_SAMPLE 3
#define QKGRAPH_NOTIFY_BYPASS 4
#define QKGRAPH_NOTIFY_DIALOGCLOSED 16

#define QKGRAPH_SAMPLE_START 0x1u
#define QKGRAPH_SAMPLE_LATCHED 0x2u
#define QKGRAPH_SAMPLE_SILENT 0x4u

// Properties (SetProperty / GetProperty).
#define QKGRAPH_PROP_DURATION 0      // LONGLONG, 100 ns per buffer
#define QKGRAPH_PROP_MAXFILTERS 1    // LONG, -1 no limit
#define QKGRAPH_PROP_FILTERCOUNT 2   // DWORD, read only
#define QKGRAPH_PROP_NAME 3          // WCHAR[256]
#define QKGRAPH_PROP_BYPASSALL 4     // DWORD
#define QKGRAPH_PROP_SEPARATEOUT 5   // DWORD
#define QKGRAPH_PROP_SKIPPREPARE 6   // DWORD, write only

// The package identity of a chain loaded from an effect package.
struct _fxpackage_data {
  GUID id;
  WCHAR name[260];
  DWORD type;
  DWORD flags;
};

// A chain preset, in a list in index order that the chain owns: the chain's own three ("(Default)",
// "Default all filters", "Bypass all filters") carry no data.
struct tQKGRAPHPRESET {
  LONG index;
  WCHAR name[256];
  DWORD dataSize;
  HGLOBAL data;
  tQKGRAPHPRESET* next;
};

// A snapshot of a chain (TakeSnapshot): fixed global memory. The items are a heap list of
// tQKGRAPHSNAPSHOTITEM pointers, one per filter in chain order.
struct tQKGRAPHSNAPSHOT {
  LONG maxFilters;
  LONG itemCount;
  tQKLIST* items;
};

struct tQKGRAPHSNAPSHOTITEM {
  CLSID clsid;
  WCHAR name[260];
  DWORD stateSize;
  BYTE* state;   // the plug-in's saved state: a locked moveable global block, null when empty
  DWORD flagsSize;  // 4
  DWORD* flags;  // bit 0: the filter was bypassed (a locked moveable global block)
};

// A filter node: one plug-in of the chain in its section.
struct tQKGRAPHNODE {
  CQKFilterGraph* section;  // owned (one reference)
  WCHAR name[256];
  CLSID clsid;
  DWORD index;
  CQKGraphFilter* filter;  // one reference
  tQKGRAPHNODE* next;
};

QK_GUID(CLSID_QKGraph, 0xB4128601, 0x702E, 0x11D1, 0x82, 0x53, 0x00, 0x00, 0x92, 0x90, 0xDD, 0x44);

struct IQKGraphBuilder : IPersistStreamInit {
  STDMETHOD(GetName)(LPWSTR name) PURE;  // 256 characters
  STDMETHOD(GetDescription)(LPWSTR description) PURE;  // 128 characters
  STDMETHOD(ShowEditDialog)(HWND parent, IQKGraphFilter** filter) PURE;
  STDMETHOD(VisitSnapshot)(QkGraphSnapshotProc callback, void* context) PURE;
  STDMETHOD(TakeSnapshot)(void** snapshot) PURE;
  STDMETHOD(RestoreSnapshot)(void* snapshot, QkGraphDescribeProc describe) PURE;
  STDMETHOD(ShowChainDialog)(DWORD flags, HWND parent, HWND* window) PURE;
  STDMETHOD(SetNotifyCallback)(DWORD flags, QkGraphNotifyProc callback, ULONG_PTR context) PURE;
  STDMETHOD(SetReferenceClock)(IReferenceClock* clock) PURE;
  STDMETHOD(GetReferenceClock)(IReferenceClock** clock) PURE;
  STDMETHOD(ConnectSections)() PURE;
  STDMETHOD(DisconnectSections)() PURE;
  STDMETHOD(Run)(LONGLONG start) PURE;
  STDMETHOD(Pause)() PURE;
  STDMETHOD(Stop)(DWORD endOfStream) PURE;
  STDMETHOD(SetFormat)(const WAVEFORMATEX* format, DWORD separateOutput) PURE;
  STDMETHOD(GetInputFormat)(WAVEFORMATEX* format) PURE;   // 18 bytes
  STDMETHOD(GetOutputFormat)(WAVEFORMATEX* format) PURE;  // 18 bytes
  STDMETHOD(SetProperty)(DWORD id, void* value) PURE;
  STDMETHOD(GetProperty)(DWORD id, void* value) PURE;
  STDMETHOD(GetBuffer)(BYTE** data, DWORD* capacity) PURE;
  STDMETHOD(ReleaseBuffer)(BYTE* data, IMediaSample* sample) PURE;
  STDMETHOD(Deliver)(BYTE* data, DWORD bytes, LONGLONG start, LONGLONG duration, DWORD discontinuity,
                     ULONGLONG hostValue, double hostRate, DWORD deferredSilence) PURE;
  STDMETHOD(Unsupported)(void* argument, DWORD* out) PURE;
  STDMETHOD(AddFilterObject)(IBaseFilter* filter, QkGraphDescribeProc describe) PURE;
  STDMETHOD(AddFilter)(REFCLSID clsid, LPCWSTR name, IQKGraphFilter** filter, QkGraphDescribeProc describe) PURE;
  STDMETHOD(InsertFilter)(REFCLSID clsid, LPCWSTR name, IQKGraphFilter** filter, LONG position,
                          QkGraphDescribeProc describe) PURE;
  STDMETHOD(RemoveFilter)(IQKGraphFilter* filter) PURE;
  STDMETHOD(RemoveAllFilters)() PURE;
  STDMETHOD(MoveFilter)(IQKGraphFilter* filter, LONG delta) PURE;
  STDMETHOD(SetBypassAll)(DWORD on) PURE;
  STDMETHOD(SetBypassMode)(DWORD mode) PURE;
  STDMETHOD_(DWORD, GetBypassMode)() PURE;
  STDMETHOD(GetPresetCount)(DWORD* count) PURE;
  STDMETHOD(GetPresetName)(LONG index, LPWSTR name, LONG size) PURE;
  STDMETHOD(SelectPreset)(LONG index) PURE;
  STDMETHOD(GetCurrentPreset)(DWORD* index) PURE;
  STDMETHOD(GetPackageInfo)(_fxpackage_data* info) PURE;
  STDMETHOD(SetPackageInfo)(const _fxpackage_data* info) PURE;
  STDMETHOD(EnumFilters)(IEnumQKGraphFilters** filters) PURE;
  STDMETHOD_(DWORD, SetResetOnLoadFailure)(DWORD value) PURE;
  STDMETHOD_(DWORD, SetReportLoadErrors)(DWORD value) PURE;
  STDMETHOD(SetStateCallback)(QkGraphStateProc callback, ULONG_PTR context) PURE;
  STDMETHOD(EnterBypassAll)() PURE;
  STDMETHOD_(DWORD, GetBypassHold)() PURE;
  STDMETHOD_(DWORD, GetAllFiltersCapable)() PURE;
  STDMETHOD_(DWORD, GetProcessControlActive)() PURE;
};
QK_INTERFACE_ID(IQKGraphBuilder, 0xC3B37CF4, 0xE20F, 0x11D0, 0x82, 0x12, 0x08, 0x00, 0x2B, 0xE5, 0xD6, 0x09);

class QK_API CQKGraph final : public IQKGraphBuilder {
 public:
  // IUnknown
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  // IPersistStreamInit
  STDMETHOD(GetClassID)(CLSID* clsid) override;
  STDMETHOD(IsDirty)() override;
  STDMETHOD(Load)(IStream* stream) override;
  STDMETHOD(Save)(IStream* stream, BOOL clearDirty) override;
  STDMETHOD(GetSizeMax)(ULARGE_INTEGER* size) override;
  STDMETHOD(InitNew)() override;
  // IQKGraphBuilder
  STDMETHOD(GetName)(LPWSTR name) override;
  STDMETHOD(GetDescription)(LPWSTR description) override;
  STDMETHOD(ShowEditDialog)(HWND parent, IQKGraphFilter** filter) override;
  STDMETHOD(VisitSnapshot)(QkGraphSnapshotProc callback, void* context) override;
  STDMETHOD(TakeSnapshot)(void** snapshot) override;
  STDMETHOD(RestoreSnapshot)(void* snapshot, QkGraphDescribeProc describe) override;
  STDMETHOD(ShowChainDialog)(DWORD flags, HWND parent, HWND* window) override;
  STDMETHOD(SetNotifyCallback)(DWORD flags, QkGraphNotifyProc callback, ULONG_PTR context) override;
  STDMETHOD(SetReferenceClock)(IReferenceClock* clock) override;
  STDMETHOD(GetReferenceClock)(IReferenceClock** clock) override;
  STDMETHOD(ConnectSections)() override;
  STDMETHOD(DisconnectSections)() override;
  STDMETHOD(Run)(LONGLONG start) override;
  STDMETHOD(Pause)() override;
  STDMETHOD(Stop)(DWORD endOfStream) override;
  STDMETHOD(SetFormat)(const WAVEFORMATEX* format, DWORD separateOutput) override;
  STDMETHOD(GetInputFormat)(WAVEFORMATEX* format) override;
  STDMETHOD(GetOutputFormat)(WAVEFORMATEX* format) override;
  STDMETHOD(SetProperty)(DWORD id, void* value) override;
  STDMETHOD(GetProperty)(DWORD id, void* value) override;
  STDMETHOD(GetBuffer)(BYTE** data, DWORD* capacity) override;
  STDMETHOD(ReleaseBuffer)(BYTE* data, IMediaSample* sample) override;
  STDMETHOD(Deliver)(BYTE* data, DWORD bytes, LONGLONG start, LONGLONG duration, DWORD discontinuity,
                     ULONGLONG hostValue, double hostRate, DWORD deferredSilence) override;
  STDMETHOD(Unsupported)(void* argument, DWORD* out) override;
  STDMETHOD(AddFilterObject)(IBaseFilter* filter, QkGraphDescribeProc describe) override;
  STDMETHOD(AddFilter)(REFCLSID clsid, LPCWSTR name, IQKGraphFilter** filter, QkGraphDescribeProc describe) override;
  STDMETHOD(InsertFilter)(REFCLSID clsid, LPCWSTR name, IQKGraphFilter** filter, LONG position,
                          QkGraphDescribeProc describe) override;
  STDMETHOD(RemoveFilter)(IQKGraphFilter* filter) override;
  STDMETHOD(RemoveAllFilters)() override;
  STDMETHOD(MoveFilter)(IQKGraphFilter* filter, LONG delta) override;
  STDMETHOD(SetBypassAll)(DWORD on) override;
  STDMETHOD(SetBypassMode)(DWORD mode) override;
  STDMETHOD_(DWORD, GetBypassMode)() override;
  STDMETHOD(GetPresetCount)(DWORD* count) override;
  STDMETHOD(GetPresetName)(LONG index, LPWSTR name, LONG size) override;
  STDMETHOD(SelectPreset)(LONG index) override;
  STDMETHOD(GetCurrentPreset)(DWORD* index) override;
  STDMETHOD(GetPackageInfo)(_fxpackage_data* info) override;
  STDMETHOD(SetPackageInfo)(const _fxpackage_data* info) override;
  STDMETHOD(EnumFilters)(IEnumQKGraphFilters** filters) override;
  STDMETHOD_(DWORD, SetResetOnLoadFailure)(DWORD value) override;
  STDMETHOD_(DWORD, SetReportLoadErrors)(DWORD value) override;
  STDMETHOD(SetStateCallback)(QkGraphStateProc callback, ULONG_PTR context) override;
  STDMETHOD(EnterBypassAll)() override;
  STDMETHOD_(DWORD, GetBypassHold)() override;
  STDMETHOD_(DWORD, GetAllFiltersCapable)() override;
  STDMETHOD_(DWORD, GetProcessControlActive)() override;

  // Creates a chain and answers the asked interface (the outer object is ignored).
  static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out);

  // The end of the row: hands a processed block to the owner (event 3).
  HRESULT ReturnSample(IMediaSample* sample);
  // Calls the owner's callback with an event that carries no block (S_FALSE without a callback).
  HRESULT Notify(DWORD event);
  // Raises a state event for a section; S_FALSE without a state callback.
  HRESULT RaiseStateEvent(DWORD event, DWORD sectionId, IMediaParams* params, IMediaParamInfo* paramInfo,
                          LONGLONG a, LONGLONG b, DWORD flags);
  // The whole input format block (up to the extensible record's 40 bytes); S_FALSE without one.
  HRESULT InputFormatBlock(WAVEFORMATEXTENSIBLE* format) const;

  // The chain dialog closed (or opened); its window, modal or modeless, once it is made.
  void SetDialogOpen(DWORD open) { dialogOpen_ = open; }
  void SetDialogWindow(HWND dialog) { dialogWnd_ = dialog; }
  DWORD DialogOpen() const { return dialogOpen_; }
  // The sections are linked (ConnectSections).
  DWORD IsConnected() const { return connected_; }
  DWORD StreamVersion() const { return version_; }

  const ALLOCATOR_PROPERTIES& BufferProperties() const { return bufferProps_; }
  CQKSamplePool* Pool() const { return pool_; }
  CQKMemAllocator* ChainAllocator() const { return allocator_; }
  ULONGLONG HostValue() const { return hostValue_; }
  bool StateCallbackInstalled() const { return state_ != nullptr; }
  // The context the state callback was installed with: the host context of the sections' host
  // objects.
  ULONG_PTR StateContext() const { return stateContext_; }
  double HostRate() const { return hostRate_; }

 private:
  CQKGraph();
  ~CQKGraph();
  HRESULT Prepare();
  AM_MEDIA_TYPE* BuildMediaType(const WAVEFORMATEX* format);
  static HRESULT CopyFormat(const AM_MEDIA_TYPE* type, WAVEFORMATEX* out);
  // Editing (qkgraphedit.cpp).
  struct RunState {
    DWORD started;
    DWORD connected;
  };
  RunState EditBegin();
  void EditEnd(RunState was);
  HRESULT AddPlugIn(const CLSID* clsid, IBaseFilter* given, LPCWSTR name, IQKGraphFilter** out, LONG position,
                    bool insert, QkGraphDescribeProc describe);
  tQKGRAPHNODE* FindNode(IQKGraphFilter* filter, DWORD* position) const;
  void CloseChainDialog();
  void DestroyNode(tQKGRAPHNODE* node);
  void RenumberSections();
  void UpdateCapabilities();
  HRESULT MakePresets();
  void FreePresets();
  // Persistence (qkgraphstream.cpp): the format read from a stream becomes the chain's format.
  HRESULT ApplyStreamFormat(const WAVEFORMATEX* format, LONGLONG duration);

  std::atomic<ULONG> refs_{0};
  DWORD connected_ = 0;
  DWORD started_ = 0;
  DWORD loaded_ = 0;
  DWORD discontinuityPending_ = 0;
  DWORD startFlagPending_ = 0;
  DWORD startFlagLatched_ = 0;
  DWORD resetOnLoadFailure_ = 1;
  DWORD reportLoadErrors_ = 0;
  DWORD skipPrepare_ = 0;
  LONGLONG blockMediaTime_ = 0;
  LONGLONG framesSinceRun_ = 0;
  WCHAR description_[128] = {};
  CRITICAL_SECTION lock_;
  WCHAR name_[256] = {};
  LONGLONG duration_ = 3000000;
  AM_MEDIA_TYPE* inputType_ = nullptr;
  AM_MEDIA_TYPE* outputType_ = nullptr;
  ALLOCATOR_PROPERTIES bufferProps_{};
  CQKSamplePool* pool_ = nullptr;
  CQKMemAllocator* allocator_ = nullptr;
  tQKGRAPHNODE* nodes_ = nullptr;
  CSourceProxy* firstSource_ = nullptr;  // one reference while connected
  CRenderProxy* lastRender_ = nullptr;   // one reference while connected
  DWORD filterCount_ = 0;
  LONG maxFilters_ = -1;
  DWORD notifyFlags_ = 0;
  QkGraphNotifyProc notify_ = nullptr;
  ULONG_PTR notifyContext_ = 0;
  DWORD allBypassed_ = 0;
  DWORD separateOutput_ = 0;
  _fxpackage_data* package_ = nullptr;
  IReferenceClock* clock_ = nullptr;
  QkGraphStateProc state_ = nullptr;
  ULONG_PTR stateContext_ = 0;
  DWORD bypassMode_ = 0;
  ULONGLONG hostValue_ = 0;
  double hostRate_ = 120.0;
  DWORD bypassHold_ = 0;
  DWORD allCapable_ = 0;
  DWORD processControl_ = 0;
  DWORD version_ = 3;
  tQKGRAPHPRESET* presets_ = nullptr;
  DWORD currentPreset_ = 0;
  DWORD dialogOpen_ = 0;
  HWND dialogWnd_ = nullptr;  // the chain dialog while it is open
};

// Creates an effect chain and answers the asked interface (the outer object is ignored); the out
// pointer is null on failure.
QK_API HRESULT CQKGraph_CreateInstance(IUnknown* outer, REFIID iid, void** out);
// Creates an effect chain with one reference.
QK_API HRESULT QkAudio_CreateGraphObject(IQKGraphBuilder** chain);

namespace qkgraph {
// Frees a snapshot made by TakeSnapshot with all its items (the chain frees none of them itself).
// The snapshot a VisitSnapshot callback gets is not for this: the chain frees its record after the
// callback, and its items (the list and each item's blocks) are the callback's to keep or free.
QK_API void FreeSnapshot(void* snapshot);
}  // namespace qkgraph
