// The handle of one plug-in of an effect chain: its class id, name, formats, bypass state, pages
// and presets. The chain makes one for every filter node; a wrapper can also stand alone, hosting
// a plug-in in a section of its own outside any chain (to show its pages or presets).
#pragma once
#include <atomic>

#include "base/qkapi.h"
#include "shared/graph/qkfiltergraph.h"
#include "shared/graph/qkgraph.h"

struct tQKGRAPHPAGE;

// Codes of GetPinFormat.
#define QKGRAPHFILTER_PIN_BYPASS 0u                  // the bypass state in the first four bytes
#define QKGRAPHFILTER_PIN_SOURCE_SECTION 0xFFFF0002u  // the chain format given to the section
#define QKGRAPHFILTER_PIN_SOURCE_CONVERTED 0xFFFF0003u
#define QKGRAPHFILTER_PIN_SOURCE_RESERVED1 0xFFFF0004u
#define QKGRAPHFILTER_PIN_SOURCE_RESERVED2 0xFFFF0005u
#define QKGRAPHFILTER_PIN_RENDER_SECTION 0xFFFF0012u   // what the plug-in delivers
#define QKGRAPHFILTER_PIN_RENDER_CONVERTED 0xFFFF0013u
#define QKGRAPHFILTER_PIN_RENDER_CANDIDATE 0xFFFF0014u
#define QKGRAPHFILTER_PIN_RENDER_DOWNSTREAM 0xFFFF0015u

struct IQKGraphFilter : IUnknown {
  STDMETHOD(SetFilter)(IBaseFilter* plugIn) PURE;
  STDMETHOD(QueryFilterInterface)(REFIID riid, void** out) PURE;
  STDMETHOD(GetClassID)(CLSID* clsid) PURE;
  STDMETHOD(Reserved1)() PURE;
  STDMETHOD(Reserved2)() PURE;
  // The 18 bytes of a wave format (tag through cbSize).
  STDMETHOD(GetPinFormat)(DWORD code, WAVEFORMATEX* format) PURE;
  STDMETHOD(SetFilterProperty)(LONG id, DWORD* value) PURE;
  STDMETHOD(GetName)(LPWSTR name) PURE;  // at least 128 characters
  STDMETHOD(Reserved3)() PURE;
  STDMETHOD(GetPropertyPages)(tQKGRAPHPAGE** pages, DWORD* count) PURE;
  STDMETHOD(GetPresetCount)(DWORD* count) PURE;
  STDMETHOD(GetPresetName)(DWORD index, LPWSTR name, DWORD size) PURE;
  STDMETHOD(SelectPreset)(DWORD index) PURE;
  STDMETHOD(GetCurrentPreset)(DWORD* index) PURE;
  STDMETHOD(SetCurrentPresetIndex)(DWORD index) PURE;
  STDMETHOD(GetProcessValue2)(DWORD* value) PURE;
  STDMETHOD(RunProcessAction)() PURE;
  STDMETHOD(GetProcessValue1)(DWORD* value) PURE;
  STDMETHOD(GetProcessValue4)(DWORD* value) PURE;
  STDMETHOD(SetProcessValues)(DWORD a, DWORD b) PURE;
  STDMETHOD(SavePreset)(LPCWSTR name) PURE;
  STDMETHOD(DeletePreset)(LPCWSTR name) PURE;
  STDMETHOD(SetBypass)(DWORD on) PURE;
  STDMETHOD(IsBypassed)() PURE;
  STDMETHOD_(ULONG, GetSerial)() PURE;
};
QK_IID_OF(IQKGraphFilter);

// IQKGraphFilter is the only base: the node's pointer to the wrapper is its IUnknown.
class QK_API CQKGraphFilter final : public IQKGraphFilter {
 public:
  // A wrapper with no reference yet, for this node (null: none); null without memory.
  static CQKGraphFilter* Create(tQKGRAPHNODE* node);

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(SetFilter)(IBaseFilter* plugIn) override;
  STDMETHOD(QueryFilterInterface)(REFIID riid, void** out) override;
  STDMETHOD(GetClassID)(CLSID* clsid) override;
  STDMETHOD(Reserved1)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved2)() override { return E_NOTIMPL; }
  STDMETHOD(GetPinFormat)(DWORD code, WAVEFORMATEX* format) override;
  STDMETHOD(SetFilterProperty)(LONG id, DWORD* value) override;
  STDMETHOD(GetName)(LPWSTR name) override;
  STDMETHOD(Reserved3)() override { return E_NOTIMPL; }
  STDMETHOD(GetPropertyPages)(tQKGRAPHPAGE** pages, DWORD* count) override;
  STDMETHOD(GetPresetCount)(DWORD* count) override;
  STDMETHOD(GetPresetName)(DWORD index, LPWSTR name, DWORD size) override;
  STDMETHOD(SelectPreset)(DWORD index) override;
  STDMETHOD(GetCurrentPreset)(DWORD* index) override;
  STDMETHOD(SetCurrentPresetIndex)(DWORD index) override;
  STDMETHOD(GetProcessValue2)(DWORD* value) override;
  STDMETHOD(RunProcessAction)() override;
  STDMETHOD(GetProcessValue1)(DWORD* value) override;
  STDMETHOD(GetProcessValue4)(DWORD* value) override;
  STDMETHOD(SetProcessValues)(DWORD a, DWORD b) override;
  STDMETHOD(SavePreset)(LPCWSTR name) override;
  STDMETHOD(DeletePreset)(LPCWSTR name) override;
  STDMETHOD(SetBypass)(DWORD on) override;
  STDMETHOD(IsBypassed)() override;
  STDMETHOD_(ULONG, GetSerial)() override { return serial_; }

  tQKGRAPHNODE* Node() const { return node_; }
  // The chain took the node away: the wrapper no longer reaches a section.
  void ClearNode() { node_ = nullptr; }

 private:
  explicit CQKGraphFilter(tQKGRAPHNODE* node);
  ~CQKGraphFilter();
  CQKFilterGraph* Section() const { return node_ ? node_->section : nullptr; }
  // The section's source proxy, or null.
  CSourceProxy* Source() const;

  std::atomic<ULONG> refs_{0};
  DWORD ownsNode_ = 0;
  tQKGRAPHNODE* node_ = nullptr;
  [[maybe_unused]] LONG reserved_ = -1;  // kept for the record layout
  DWORD serial_ = 0;
};

// Creates a wrapper (the outer object is ignored) and answers the asked interface.
QK_API HRESULT CQKGraphFilter_CreateInstance(IUnknown* outer, REFIID riid, void** out);
// A stand-alone wrapper, to be given its plug-in with SetFilter.
QK_API HRESULT QkAudio_CreateFilterWrapper(IQKGraphFilter** filter);
