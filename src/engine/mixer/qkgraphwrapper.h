// The effect graph wrapper of a bus: the object through which a bus runs its effect chain block by
// block. Around the chain it keeps the input and output formats, turns frame positions into
// 100-ns times, queues the chain's processed output (the chain delivers it through a notification
// callback, possibly later, in other sizes and on another thread), follows the chain's delay, and
// has a live mode for monitoring (silence for the chain's delay first, then output in step with
// input), a pass-through mode once the chain's output has ended, and a tail measurement.
//
// The chain is the effect-hosting library's (IQKGraphBuilder below); until that library is there,
// a wrapper gets its chain through SetGraph, or GetGraph creates one through the creator
// installed with QkGraphWrapper_SetChainCreator (E_NOTIMPL without one).
#pragma once

#include <atomic>

#include "base/qkprogress.h"
#include "engine/mixer/qkmixerif.h"

// ---- the effect chain -----------------------------------------------------------------------------
// The chain's notification callback: (context, event, sample, data, bytes, flags). Event 3 is a
// processed output sample: flags 1 first after a start, 2 after the end of stream, 4 silent.
typedef LONG (*QkGraphNotifyProc)(void* context, DWORD event, IUnknown* sample, BYTE* data, DWORD bytes, DWORD flags);
// The chain's state callback: (context, request, value in/out).
typedef HRESULT (*QkGraphStateProc)(void* context, DWORD request, LONGLONG* value);

#define QKGRAPH_EVENT_INSTALLED 0
#define QKGRAPH_EVENT_SAMPLE 3
#define QKGRAPH_EVENT_RESTART 4
#define QKGRAPH_SAMPLE_FIRST 0x1u
#define QKGRAPH_SAMPLE_END 0x2u
#define QKGRAPH_SAMPLE_SILENT 0x4u

// Chain properties the wrapper sets or reads (values are LONGLONG).
#define QKGRAPH_PROP_LATENCY_LIMIT 0
#define QKGRAPH_PROP_BUFFER_COUNT 1
#define QKGRAPH_PROP_LATENCY 2
#define QKGRAPH_PROP_7 7

// Kept in a namespace of its own: the effect-hosting library's chain interface has the same name,
// and the two must not meet in one link.
namespace qkbus {
QK_GUID(IID_IQKGraphBuilder, 0x5B0E7A41, 0x3C2D, 0x4F1A, 0x9E, 0x61, 0x2A, 0x7D, 0x0C, 0x84, 0x3F, 0x15);
struct IQKGraphBuilder : IUnknown {
  STDMETHOD(SetNotifyCallback)(DWORD flags, QkGraphNotifyProc callback, void* context) PURE;  // 3
  STDMETHOD(SetSite)(IUnknown* site) PURE;                                                   // 4
  STDMETHOD(Run)() PURE;                                                                     // 5
  STDMETHOD(Flush)() PURE;                                                                   // 6
  STDMETHOD(SetStartTime)(LONGLONG time) PURE;                                               // 7: 100 ns
  STDMETHOD(Stop)() PURE;                                                                    // 8
  STDMETHOD(SetFormat)(const WAVEFORMATEX* format, DWORD outputGiven) PURE;                  // 9
  STDMETHOD(GetOutputFormat)(WAVEFORMATEXTENSIBLE* format) PURE;                             // 10
  STDMETHOD(SetProperty)(DWORD id, const LONGLONG* value) PURE;                              // 11
  STDMETHOD(GetProperty)(DWORD id, LONGLONG* value) PURE;                                    // 12
  STDMETHOD(GetInputBuffer)(BYTE** data, DWORD* bytes) PURE;                                 // 13
  STDMETHOD(ReturnSample)(BYTE* data, IUnknown* sample) PURE;                                // 14
  STDMETHOD(Deliver)(BYTE* buffer, DWORD bytes, LONGLONG start, LONGLONG duration, DWORD discontinuity,
                     LONGLONG timeOffset, double tempo, DWORD silent) PURE;                  // 15
  STDMETHOD(SetChainFlag)(DWORD value) PURE;                                                 // 16
  STDMETHOD(SetStateCallback)(QkGraphStateProc callback, void* context) PURE;                // 17
  STDMETHOD(PassThrough)(DWORD discontinuity, DWORD count, const void* buffer) PURE;         // 18
};
}  // namespace qkbus
using qkbus::IID_IQKGraphBuilder;
using qkbus::IQKGraphBuilder;
template <>
struct QkInterfaceId<qkbus::IQKGraphBuilder> {
  static constexpr const IID& get() { return qkbus::IID_IQKGraphBuilder; }
};

// Makes an empty chain, initialised and ready for a format (the effect-hosting library's creator).
typedef HRESULT (*QkGraphChainCreator)(IQKGraphBuilder** chain);
void QkGraphWrapper_SetChainCreator(QkGraphChainCreator creator);
QkGraphChainCreator QkGraphWrapper_GetChainCreator();

// The wrapper's event callback with its value: (wrapper, 3, context, value). Value 0: the chain's
// output fell behind (first time) or arrived after a restart; 1: opened or restarted while output
// flowed; 2: live output starts after its silent lead-in.
typedef void (*QkGraphWrapperEventProc)(IQkTrkGraph* wrapper, DWORD code, ULONGLONG context, DWORD value);

// The factory the busses make their wrappers with, unless QkMixer_SetGraphWrapperFactory gave
// another: a new wrapper with one reference, owned by the bus, the graph option as chain flag.
HRESULT QkGraphWrapper_Create(IQKMixerIn* bus, DWORD graphOption, CQkGraphWrapperBase** wrapper);

class QK_API CGraphWrapper final : public CQkGraphWrapperBase {
 public:
  // The owner value is kept; the chain flag goes to every chain attached.
  CGraphWrapper(ULONGLONG owner, DWORD chainFlag);
  CGraphWrapper(const CGraphWrapper&) = delete;
  CGraphWrapper& operator=(const CGraphWrapper&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(GetGraph)(IUnknown** graph, LONG which, ULONGLONG argument) override;
  STDMETHOD(SetGraph)(IUnknown* graph) override;
  STDMETHOD(Open)(const WAVEFORMATEX* format, LONGLONG latencyLimit, IReferenceClock* site, DWORD passThrough) override;
  STDMETHOD(OpenEx)(const WAVEFORMATEX* format, WAVEFORMATEX* outFormat, LONGLONG latencyLimit,
                    IUnknown* site) override;
  STDMETHOD(Close)() override;
  STDMETHOD(Seek)(DWORD frame) override;
  STDMETHOD(Reset)() override;
  STDMETHOD(Stop)() override;
  STDMETHOD(ProbeDelay)() override;
  STDMETHOD(MeasureTail)(const BYTE* key, const WAVEFORMATEX* format, LONGLONG latencyLimit, LONGLONG* tail,
                         IUnknown* progress) override;
  STDMETHOD(ProcessShort)(void* buffer, DWORD position, DWORD count, DWORD reset, DWORD pass, double tempo) override;
  STDMETHOD(ProcessExShort)(void* out, DWORD outCount, const void* in, DWORD position, DWORD inCount, DWORD reset,
                            double tempo) override;
  STDMETHOD(DrainShort)(void* buffer, DWORD count) override;
  STDMETHOD(PendingOutput)() override;
  STDMETHOD(SetTimeCallback)(QkTrkGraphTimeCallback callback, ULONGLONG context) override;
  STDMETHOD(SetEventCallback)(QkTrkGraphEventCallback callback, ULONGLONG context) override;
  STDMETHOD(GetLatency)(LONGLONG* latency, LONG which) override;
  STDMETHOD(Process)(void* buffer, DWORD position, DWORD count, DWORD reset, DWORD pass, double tempo, DWORD* silence,
                     DWORD realtime) override;
  STDMETHOD(ProcessEx)(void* out, DWORD outCount, const void* in, DWORD position, DWORD inCount, DWORD reset,
                       double tempo, DWORD* silence, DWORD realtime) override;
  STDMETHOD(Drain)(void* buffer, DWORD count, DWORD* silence) override;
  STDMETHOD(IsRestarting)() override;
  STDMETHOD(IsActive)() override;
  STDMETHOD(Enable)(DWORD on) override;
  STDMETHOD(IsEnabled)() override;

  // The event callback with its value (the bus's form above gets event code 3 only).
  void SetEventCallbackEx(QkGraphWrapperEventProc callback, ULONGLONG context);
  bool IsOpen() const { return m_open != 0; }
  bool Ended() const { return m_ended.load() != 0; }
  ULONGLONG Owner() const { return m_owner; }

 private:
  ~CGraphWrapper() override;

  struct Node {
    DWORD bytes;
    DWORD unconsumed;
    BYTE* data;
    IUnknown* sample;
    LONGLONG sequence;
    DWORD silent;
  };

  static LONG NotifyThunk(void* context, DWORD event, IUnknown* sample, BYTE* data, DWORD bytes, DWORD flags);
  static HRESULT StateThunk(void* context, DWORD request, LONGLONG* value);
  LONG OnNotify(DWORD event, IUnknown* sample, BYTE* data, DWORD bytes, DWORD flags);
  void AttachChain();
  void Event(DWORD value);
  HRESULT OpenCommon(const WAVEFORMATEX* format, WAVEFORMATEX* outFormat, LONGLONG latencyLimit, IUnknown* site,
                     DWORD passThrough, DWORD outputGiven);
  // Queue work, all under m_lock.
  HRESULT AllocQueue();
  void FreeQueue();
  HRESULT AppendNode(BYTE* data, DWORD bytes, IUnknown* sample, DWORD silent);
  void ReturnAllLocked();
  DWORD QueuedFramesLocked() const;
  DWORD QueuedFrames();
  LONGLONG TimeOf(LONGLONG frames) const;
  // Hands a block to the chain in the pieces its buffers take.
  void Feed(const void* data, DWORD count, bool silent, double tempo, LONGLONG timeOffset);
  // Takes up to count frames of output (live: with the lead-in silence); answers frames written.
  DWORD Collect(void* out, DWORD count, DWORD* silent);
  HRESULT ProcessCore(void* out, DWORD outCount, const void* in, DWORD position, DWORD inCount, DWORD reset,
                      DWORD pass, double tempo, DWORD* silence, DWORD realtime, bool ex);

  std::atomic<ULONG> m_refs{1};
  ULONGLONG m_owner;
  DWORD m_chainFlag;
  WAVEFORMATEXTENSIBLE m_inBuf{};
  WAVEFORMATEXTENSIBLE m_outBuf{};
  WAVEFORMATEX* m_in = &m_inBuf.Format;
  WAVEFORMATEX* m_out = &m_outBuf.Format;
  bool m_haveFormat = false;
  LONGLONG m_latencyLimit = 100000;
  IUnknown* m_site = nullptr;  // counted
  DWORD m_passThrough = 0;
  std::atomic<DWORD> m_ended{0};
  DWORD m_open = 0;
  DWORD m_stopped = 0;
  DWORD m_outputGiven = 0;
  CRITICAL_SECTION m_lock;  // for the wrapper's whole life: the chain may call in at any time
  IQKGraphBuilder* m_chain = nullptr;  // counted
  DWORD m_bufferCount = 32;
  DWORD m_prop7Word = 0;

  Node* m_nodes = nullptr;  // the output queue: a ring of m_capacity nodes
  DWORD m_capacity = 0;
  DWORD m_readNode = 0;
  DWORD m_count = 0;

  DWORD m_restartPending = 0;
  std::atomic<DWORD> m_flush{0};
  LONGLONG m_sequence = 0;
  DWORD m_runningPos = 0;
  DWORD m_disabled = 0;
  DWORD m_live = 0;
  std::atomic<DWORD> m_restartNotified{0};
  DWORD m_outputStarted = 0;
  double m_lastRatio = 1.0;
  DWORD m_silencePlayed = 0;
  DWORD m_targetDelay = 0;
  bool m_forceNotice = false;

  QkTrkGraphTimeCallback m_timeCallback = nullptr;
  ULONGLONG m_timeContext = 0;
  QkTrkGraphEventCallback m_eventCallback = nullptr;
  ULONGLONG m_eventContext = 0;
  QkGraphWrapperEventProc m_eventCallbackEx = nullptr;
  ULONGLONG m_eventContextEx = 0;
  std::atomic<DWORD> m_eventSent{0};
};
