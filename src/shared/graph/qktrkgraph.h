// The track effect graph: runs an effect chain for a caller that thinks in frames (a block of
// interleaved samples at a frame position). Each input block is pushed into the chain; the chain's
// output samples come back through its notify callback, nested in the push, and wait in a queue
// until they are copied into the caller's buffer. The graph hides the chain's latency by reporting
// how many frames were produced, can pass input through once the chain falls behind, drains the
// chain's tail after the input has ended, drops stale output after a restart, and measures how long
// a chain's tail is.
//
// The object implements the track-graph interface shared with the mixer's bus wrapper
// (IQkTrkGraph, engine/mixer/qkmixerif.h). Where that table's slot types are the bus's (the time
// callback, the latency query, the event callback without a value), the graph's own forms are
// public operations of CTrkGraph below.
#pragma once
#include <atomic>

#include "engine/mixer/qkmixerif.h"
#include "shared/graph/qkgraph.h"
#include "shared/graph/qkreftime.h"

struct IQkProgress;

// The second name of the track-graph interface: the same table.
struct IQkTrkGraph2 : IQkTrkGraph {};
template <>
struct QkInterfaceId<IQkTrkGraph2> {
  static constexpr const IID& get() { return IID_IQkTrkGraph2; }
};

// The graph's event procedure: (graph, 3, context, value). Values: 0 the chain's output fell short
// of its input; 1 output is live again, or the graph was opened, reset or closed; 2 the tail ended.
typedef void (*TrkGraphEventProc)(IQkTrkGraph* graph, DWORD code, ULONG_PTR context, DWORD value);

#define QKTRKGRAPH_EVENT_SHORT 0
#define QKTRKGRAPH_EVENT_LIVE 1
#define QKTRKGRAPH_EVENT_TAILEND 2

class QK_API CTrkGraph final : public IQkTrkGraph2 {
 public:
  CTrkGraph(const CTrkGraph&) = delete;
  CTrkGraph& operator=(const CTrkGraph&) = delete;

  // A new graph with no reference (the creators take the first through QueryInterface).
  static CTrkGraph* Create();

  // IUnknown
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  // IQkTrkGraph, in slot order. GetGraph hands out the chain (IQKGraphBuilder) as IUnknown;
  // SetGraph asks the given object for IQKGraphBuilder; the last two GetGraph arguments are not
  // read.
  STDMETHOD(GetGraph)(IUnknown** graph, LONG which, ULONGLONG argument) override;
  STDMETHOD(SetGraph)(IUnknown* graph) override;
  STDMETHOD(Open)(const WAVEFORMATEX* format, LONGLONG duration, IReferenceClock* clock, DWORD skipWhenShort) override;
  // The clock is asked for IReferenceClock (null: no clock).
  STDMETHOD(OpenEx)(const WAVEFORMATEX* input, WAVEFORMATEX* output, LONGLONG duration, IUnknown* clock) override;
  STDMETHOD(Close)() override;
  STDMETHOD(Seek)(DWORD frame) override;
  STDMETHOD(Reset)() override;
  STDMETHOD(Stop)() override;  // StopEx(0)
  STDMETHOD(ProbeDelay)() override;  // ProbeLatency
  // reserved: a GUID (null counts as GUID_NULL); tail: frames; progress: asked for IQkProgress.
  STDMETHOD(MeasureTail)(const BYTE* reserved, const WAVEFORMATEX* format, LONGLONG duration, LONGLONG* tail,
                         IUnknown* progress) override;
  STDMETHOD(ProcessShort)(void* data, DWORD position, DWORD count, DWORD restart, DWORD skip, double hostRate) override;
  STDMETHOD(ProcessExShort)(void* output, DWORD capacity, const void* input, DWORD position, DWORD count,
                            DWORD restart, double hostRate) override;
  STDMETHOD(DrainShort)(void* data, DWORD count) override;
  STDMETHOD(PendingOutput)() override;
  // The bus's time callback has no use here: E_NOTIMPL (the state callback is SetStateCallback).
  STDMETHOD(SetTimeCallback)(QkTrkGraphTimeCallback callback, ULONGLONG context) override;
  // The bus's form: called with (3, context) for every event; SetEventProc gives the value too.
  STDMETHOD(SetEventCallback)(QkTrkGraphEventCallback callback, ULONGLONG context) override;
  // Answers GetFilterCount(); the latency argument is not written.
  STDMETHOD(GetLatency)(LONGLONG* latency, LONG which) override;
  STDMETHOD(Process)(void* data, DWORD position, DWORD count, DWORD restart, DWORD skip, double hostRate,
                     DWORD* deferredSilence, DWORD tail) override;
  STDMETHOD(ProcessEx)(void* output, DWORD capacity, const void* input, DWORD position, DWORD count, DWORD restart,
                       double hostRate, DWORD* deferredSilence, DWORD tail) override;
  STDMETHOD(Drain)(void* data, DWORD count, DWORD* silence) override;
  STDMETHOD(IsRestarting)() override;  // IsTailDone
  STDMETHOD(IsActive)() override;
  STDMETHOD(Enable)(DWORD on) override;  // SetEnabled
  STDMETHOD(IsEnabled)() override;

  // The graph's own forms of the operations above.
  HRESULT GetChain(IQKGraphBuilder** chain);
  HRESULT SetChain(IQKGraphBuilder* chain);
  HRESULT StopEx(DWORD endOfStream);
  HRESULT ProbeLatency();
  HRESULT MeasureTailFrames(const GUID* reserved, const WAVEFORMATEX* format, LONGLONG duration, DWORD* tailFrames,
                            IQkProgress* progress);
  HRESULT SetStateCallback(QkGraphStateProc proc, ULONG_PTR context);
  HRESULT SetEventProc(TrkGraphEventProc proc, ULONG_PTR context);
  DWORD GetFilterCount();
  DWORD IsTailDone() const { return tailDone_; }
  HRESULT SetEnabled(DWORD enable);
  bool IsOpen() const { return open_ != 0; }
  DWORD QueueCapacity() const { return capacity_; }

 private:
  struct Node {
    DWORD bytes;
    DWORD remaining;
    BYTE* data;
    IMediaSample* sample;
    DWORD silenceMark;
    Node* next;
  };

  CTrkGraph();
  ~CTrkGraph();

  static HRESULT OutputCallback(IQKGraphBuilder* chain, DWORD event, ULONG_PTR context, IMediaSample* sample,
                                BYTE* data, LONG length, DWORD flags);
  static HRESULT StateForward(IQKGraphBuilder* chain, DWORD event, ULONG_PTR context, DWORD sectionId,
                              IMediaParams* params, IMediaParamInfo* paramInfo, LONGLONG a, LONGLONG b, DWORD flags,
                              ULONGLONG hostValue, double hostRate);
  HRESULT OnOutput(DWORD event, IMediaSample* sample, BYTE* data, LONG length, DWORD flags);
  HRESULT AttachChain(IQKGraphBuilder* chain);
  HRESULT OpenCommon(const WAVEFORMATEX* format, WAVEFORMATEX* output, LONGLONG duration, IReferenceClock* clock,
                     DWORD skipWhenShort);
  void SendEvent(DWORD value);
  DWORD LiveValue() const { return outputShort_ ? 0u : 1u; }
  void ReportTailEnd();
  // Queue work; the callers hold the queue lock where the queue exists.
  bool AllocQueue(DWORD capacity);
  void EmptyQueue();
  bool GrowQueue();
  DWORD PendingFrames();
  DWORD Collect(BYTE* data, DWORD count, DWORD* silenceOut);
  HRESULT PushInput(const BYTE* data, DWORD start, DWORD count, ULONGLONG hostValue, double hostRate,
                    DWORD deferredSilence);
  LONG ProcessCommon(BYTE* output, DWORD capacity, const BYTE* input, DWORD position, DWORD count, DWORD restart,
                     DWORD skip, double hostRate, DWORD* deferredSilence, DWORD tail, bool separate);
  DWORD Rate() const { return input_.nSamplesPerSec; }

  std::atomic<ULONG> refs_{0};
  WAVEFORMATEX input_{};
  WAVEFORMATEX output_{};
  LONGLONG duration_ = 100000;
  IReferenceClock* clock_ = nullptr;
  DWORD skipWhenShort_ = 0;
  DWORD outputShort_ = 0;
  DWORD open_ = 0;
  DWORD stopped_ = 0;
  DWORD hasOutputFormat_ = 0;
  DWORD tailDisabled_ = 0;
  DWORD tailMode_ = 0;
  DWORD tailDone_ = 0;
  DWORD outputStarted_ = 0;
  double lastRatio_ = 1.0;
  DWORD tailSilenceWritten_ = 0;
  DWORD tailSilenceTarget_ = 0;
  DWORD processing_ = 0;
  CRITICAL_SECTION lock_{};  // the queue lock: lives as long as the graph
  IQKGraphBuilder* chain_ = nullptr;
  LONG filterLimit_ = 32;
  Node* nodes_ = nullptr;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  DWORD capacity_ = 1024;
  DWORD count_ = 0;
  DWORD newStretch_ = 0;
  DWORD discarding_ = 0;
  DWORD position_ = 0;
  QkGraphStateProc stateProc_ = nullptr;
  ULONG_PTR stateContext_ = 0;
  TrkGraphEventProc eventProc_ = nullptr;
  ULONG_PTR eventContext_ = 0;
  QkTrkGraphEventCallback busEvent_ = nullptr;
  ULONGLONG busEventContext_ = 0;
  DWORD outputEventSent_ = 0;
};

// The creators: a new graph answering the asked interface with one reference; E_OUTOFMEMORY when
// it cannot be made. QkAudio_CreateTrackGraph forwards to QkMixer_CreateTrackGraph.
QK_API HRESULT QkMixer_CreateTrackGraph(IQkTrkGraph** graph);
QK_API HRESULT QkMixer_CreateTrackGraph2(IQkTrkGraph2** graph);
QK_API HRESULT QkAudio_CreateTrackGraph(IQkTrkGraph** graph);

// 1 when any tested sample of the frames is not silence, 0 when all are (also for no frames or a
// block align of 0), E_FAIL for a format tag it does not know. PCM (and 0xFE02) tests each frame's
// first sample; IEEE float the first and, for two channels, the second, at 16-bit resolution;
// 0xFE00 and 0xFE01 test as many 32-bit words or bytes from the start as there are frames.
QK_API HRESULT QkAudio_BufferHasSignal(const WAVEFORMATEX* format, const BYTE* data, DWORD frames);
