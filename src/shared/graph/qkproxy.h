// The proxy filters of a chain section. A plug-in expects an upstream output pin that pushes
// blocks into it and a downstream input pin that takes what it delivers; in each section a source
// proxy plays the first part and a render proxy the second. Each proxy is a filter with exactly
// one pin, both interfaces on one object.
//
// When the plug-in refuses the chain's format, the source proxy searches for a nearby format the
// plug-in accepts and converts every block into it; the render proxy converts the output back, or
// straight into what the next section's plug-in accepted.
#pragma once
#include <atomic>

#include "base/qkapi.h"
#include "shared/graph/qksamplepool.h"

class CQKFilterGraph;
class CSourceProxy;
class CRenderProxy;

// The text of the details line when a plug-in accepts neither the chain format nor a nearby one.
#define QK_E_PLUGINMEDIATYPE ((HRESULT)0x8004E030u)

namespace qkgraph {
// A media type for a plain wave format: audio, wave-format block of 18 bytes (cbSize as given).
AM_MEDIA_TYPE* CreateWaveMediaType(const WAVEFORMATEX* format);
// The wave format of a media type, or null when it has no wave-format block.
const WAVEFORMATEX* WaveFormatOf(const AM_MEDIA_TYPE* type);

// The search for a nearby format: candidates are offered in a fixed order (sample types, then
// channels, then rates) until one is accepted. Offer answers S_OK to accept a candidate. S_OK with
// the accepted candidate in found; S_FALSE when none was accepted. lastAnswer (may be null)
// receives the answer to the last offer (S_FALSE when nothing was offered).
typedef HRESULT (*FormatOfferProc)(void* context, const WAVEFORMATEX* candidate);
HRESULT SearchFormat(const WAVEFORMATEX* requested, FormatOfferProc offer, void* context, WAVEFORMATEX* found,
                     HRESULT* lastAnswer);

// The buffer size that holds in `to` what `size` bytes hold in `from`: whole frames of `from`,
// more frames when `to` has the higher rate.
LONG ConvertedBufferSize(LONG size, const WAVEFORMATEX* from, const WAVEFORMATEX* to);
}  // namespace qkgraph

// A filter with exactly one pin; both interfaces belong to the same object and share its count.
// The proxies never join a graph as filters: the section drives the plug-in directly, so the
// filter operations are not supported.
class QK_API CAMProxy : public IBaseFilter, public IPin {
 public:
  // IUnknown (both interfaces)
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  // IPersist / IMediaFilter / IBaseFilter
  STDMETHOD(GetClassID)(CLSID* clsid) override;
  STDMETHOD(Stop)() override;
  STDMETHOD(Pause)() override;
  STDMETHOD(Run)(REFERENCE_TIME start) override;
  STDMETHOD(GetState)(DWORD timeout, FILTER_STATE* state) override;
  STDMETHOD(SetSyncSource)(IReferenceClock* clock) override;
  STDMETHOD(GetSyncSource)(IReferenceClock** clock) override;
  STDMETHOD(EnumPins)(IEnumPins** pins) override;
  STDMETHOD(FindPin)(LPCWSTR id, IPin** pin) override;
  STDMETHOD(QueryFilterInfo)(FILTER_INFO* info) override;
  STDMETHOD(JoinFilterGraph)(IFilterGraph* graph, LPCWSTR name) override;
  STDMETHOD(QueryVendorInfo)(LPWSTR* info) override;
  // IPin (the defaults)
  STDMETHOD(Connect)(IPin* receivePin, const AM_MEDIA_TYPE* type) override;
  STDMETHOD(ReceiveConnection)(IPin* connector, const AM_MEDIA_TYPE* type) override;
  STDMETHOD(Disconnect)() override;
  STDMETHOD(ConnectedTo)(IPin** pin) override;
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* type) override;
  STDMETHOD(QueryPinInfo)(PIN_INFO* info) override;
  STDMETHOD(QueryDirection)(PIN_DIRECTION* direction) override;
  STDMETHOD(QueryId)(LPWSTR* id) override;
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* type) override;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** types) override;
  STDMETHOD(QueryInternalConnections)(IPin** pins, ULONG* count) override;
  STDMETHOD(EndOfStream)() override;
  STDMETHOD(BeginFlush)() override;
  STDMETHOD(EndFlush)() override;
  STDMETHOD(NewSegment)(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // The section format (a copy of the type) and the allocator the proxy takes buffers from; the
  // converted and downstream formats are dropped.
  virtual HRESULT SetFormat(const AM_MEDIA_TYPE* type, CQKMemAllocator* allocator);
  virtual HRESULT SetBypass(DWORD on);
  virtual DWORD GetBypass() { return bypass_; }
  // The origin of the block times.
  void SetTimeBase(LONGLONG t) { blockStart_ = blockEnd_ = t; }
  // The next block's times: it starts where the last one ended and lasts as long as its actual
  // data in `format`.
  void Advance(IMediaSample* block, const AM_MEDIA_TYPE* format);
  LONGLONG BlockStart() const { return blockStart_; }
  LONGLONG BlockEnd() const { return blockEnd_; }
  // The block brought from `from` (null: the section format) into `to`, in a new buffer of this
  // proxy's allocator with one reference for the caller; for a null `to` the block itself with a
  // reference. Null when no buffer is free or the formats cannot be converted.
  IMediaSample* ConvertBlock(IMediaSample* block, const AM_MEDIA_TYPE* from, const AM_MEDIA_TYPE* to);
  // The length of the block's actual data in `format`, in 100 ns units (0 without a rate).
  static LONGLONG BlockDuration(IMediaSample* block, const AM_MEDIA_TYPE* format);

  const AM_MEDIA_TYPE* SectionFormat() const { return sectionFormat_; }
  const AM_MEDIA_TYPE* ConvertedFormat() const { return convertedFormat_; }
  const AM_MEDIA_TYPE* CandidateFormat() const { return candidateFormat_; }
  const AM_MEDIA_TYPE* DownstreamFormat() const { return downstreamFormat_; }
  DWORD Converting() const { return converting_; }
  void SetConverting(DWORD on) { converting_ = on; }
  DWORD Connected() const { return connected_; }
  void SetBypassMode(DWORD mode) { bypassMode_ = mode; }
  CQKMemAllocator* BufferAllocator() const { return allocator_; }
  IMemAllocator* BufferAllocatorInterface() const { return allocatorInterface_; }
  CQKFilterGraph* Owner() const { return owner_; }
  ULONG RefCount() const { return refs_.load(); }

 protected:
  CAMProxy(CQKFilterGraph* owner, PIN_DIRECTION direction);
  virtual ~CAMProxy();
  // Replaces the buffer allocator (and its interface) by a new view of the same pool made for
  // `props`; false when the pool cannot make one (the proxy is then left without an allocator).
  bool ReplaceAllocator(const ALLOCATOR_PROPERTIES& props);
  void DropAllocator();
  // A fresh enumerator over one copy of `type`.
  static HRESULT EnumOne(const AM_MEDIA_TYPE* type, IEnumMediaTypes** types);

  std::atomic<ULONG> refs_{0};
  DWORD connected_ = 0;
  DWORD bypass_ = 0;
  DWORD leavingBypass_ = 0;
  DWORD bypassMode_ = 0;
  PIN_DIRECTION direction_;
  WCHAR name_[128] = {};
  AM_MEDIA_TYPE* sectionFormat_ = nullptr;
  AM_MEDIA_TYPE* convertedFormat_ = nullptr;
  AM_MEDIA_TYPE* candidateFormat_ = nullptr;
  DWORD converting_ = 0;
  AM_MEDIA_TYPE* downstreamFormat_ = nullptr;
  IPin* connectedPin_ = nullptr;
  CQKFilterGraph* owner_ = nullptr;
  CQKMemAllocator* allocator_ = nullptr;
  IMemAllocator* allocatorInterface_ = nullptr;
  WAVEFORMATEX referenceFormat_{};
  DWORD channelCheck_ = 0;
  DWORD flushing_ = 0;
  LONGLONG blockStart_ = 0;
  LONGLONG blockEnd_ = 0;
  // Intermediate stages of a conversion; grows to the largest block converted and is kept.
  BYTE* scratch_ = nullptr;
  size_t scratchSize_ = 0;

 private:
  BYTE* Scratch(size_t bytes);
  friend class CRenderProxy;
  friend class CSourceProxy;
};

// The output pin that feeds the plug-in's input pin.
class QK_API CSourceProxy final : public CAMProxy {
 public:
  // A source proxy with one reference for the caller; it takes a reference on its partner and
  // registers itself as the partner's source.
  static CSourceProxy* Create(CQKFilterGraph* owner, CRenderProxy* partner);

  STDMETHOD(Connect)(IPin* receivePin, const AM_MEDIA_TYPE* type) override;
  STDMETHOD(Disconnect)() override;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** types) override;
  STDMETHOD(EndOfStream)() override;
  HRESULT SetFormat(const AM_MEDIA_TYPE* type, CQKMemAllocator* allocator) override;
  HRESULT SetBypass(DWORD on) override;

  // Tells the plug-in's input which allocator the blocks come from.
  HRESULT NotifyPlugInAllocator();
  // Takes one block into the section: into the plug-in, or around it while bypassed. Always S_OK.
  HRESULT Deliver(IMediaSample* block);
  DWORD LeavingBypass() const { return leavingBypass_; }
  CRenderProxy* Partner() const { return partner_; }
  IMemInputPin* PlugInInput() const { return plugInInput_; }

 private:
  CSourceProxy(CQKFilterGraph* owner) : CAMProxy(owner, PINDIR_OUTPUT) {}
  ~CSourceProxy() override;
  HRESULT Negotiate(const AM_MEDIA_TYPE* type);
  void DropConnection();

  CRenderProxy* partner_ = nullptr;
  IMemInputPin* plugInInput_ = nullptr;
};

// The input pin that the plug-in's output pin connects to.
class QK_API CRenderProxy final : public CAMProxy, public IMemInputPin {
 public:
  // A render proxy with one reference for the caller.
  static CRenderProxy* Create(CQKFilterGraph* owner);

  // IUnknown (the object's)
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override { return CAMProxy::AddRef(); }
  STDMETHOD_(ULONG, Release)() override { return CAMProxy::Release(); }
  // IPin
  STDMETHOD(Connect)(IPin* receivePin, const AM_MEDIA_TYPE* type) override;
  STDMETHOD(ReceiveConnection)(IPin* connector, const AM_MEDIA_TYPE* type) override;
  STDMETHOD(Disconnect)() override;
  STDMETHOD(ConnectedTo)(IPin** pin) override;
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* type) override;
  STDMETHOD(QueryPinInfo)(PIN_INFO* info) override;
  STDMETHOD(QueryId)(LPWSTR* id) override;
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* type) override;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** types) override;
  STDMETHOD(EndOfStream)() override;
  STDMETHOD(BeginFlush)() override;
  STDMETHOD(EndFlush)() override;
  STDMETHOD(NewSegment)(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  // IMemInputPin
  STDMETHOD(GetAllocator)(IMemAllocator** allocator) override;
  STDMETHOD(NotifyAllocator)(IMemAllocator* allocator, BOOL readOnly) override;
  STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES* props) override;
  STDMETHOD(Receive)(IMediaSample* sample) override;
  STDMETHOD(ReceiveMultiple)(IMediaSample** samples, LONG count, LONG* processed) override;
  STDMETHOD(ReceiveCanBlock)() override;

  HRESULT SetFormat(const AM_MEDIA_TYPE* type, CQKMemAllocator* allocator) override;

  // Connects the plug-in's output pin to this proxy, searching for a format when the output
  // refuses the section format. type is the chain's shared output media type; with the chain's
  // separate output format its first 18 bytes follow what the plug-in delivers. 1 on success.
  int ConnectOutput(AM_MEDIA_TYPE* type, IBaseFilter* plugIn);
  // Disconnects the plug-in's output pin and this proxy. Returns 1.
  int DropOutput();
  // Decides where the output goes (the next section's source proxy, or back to the chain for
  // null) and in which format. Returns 1.
  int LinkTo(CSourceProxy* next);
  // Passes a block around the bypassed plug-in: a copy of it (in the format that leaves the
  // section) goes where the plug-in's output would go. S_OK, or the reason nothing went on.
  HRESULT PassAround(IMediaSample* block);
  DWORD ClearNextDiscontinuity() const { return clearNextDiscontinuity_; }

  CSourceProxy* NextSource() const { return nextSource_; }
  CSourceProxy* Partner() const { return partner_; }
  IPin* PlugInOutput() const { return plugInOutput_; }
  DWORD OutputReady() const { return outputReady_; }
  DWORD Flushing() const { return flushing_; }

 private:
  friend class CSourceProxy;
  explicit CRenderProxy(CQKFilterGraph* owner) : CAMProxy(owner, PINDIR_INPUT) {}
  ~CRenderProxy() override;
  HRESULT NegotiateOutput(const AM_MEDIA_TYPE* type);
  // Steps of Receive after the checks: the block in the outgoing format, timed, passed on.
  void Forward(IMediaSample* block);
  // The format that leaves the section.
  const AM_MEDIA_TYPE* OutgoingFormat() const;

  CSourceProxy* nextSource_ = nullptr;
  CSourceProxy* partner_ = nullptr;
  IPin* plugInOutput_ = nullptr;
  DWORD outputReady_ = 0;
  AM_MEDIA_TYPE* earlierFormat_ = nullptr;
  CQKMemAllocator* savedAllocator_ = nullptr;
  DWORD clearNextDiscontinuity_ = 0;
};
