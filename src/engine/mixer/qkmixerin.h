// The mixer's busses: the base class every bus shares (identity, reference count, destruction),
// the virtual bus (master, main, FX, synth, input and preview busses) and the hardware bus that
// owns one playback device. The busses' own work (names and labels, gains, routing and sends,
// preparation, transport, rendering) is built on these classes by the bus parts of the engine;
// until then those operations answer E_NOTIMPL.
#pragma once

#include <atomic>

#include "base/qklist.h"
#include "engine/mixer/qkblockqueue.h"
#include "engine/mixer/qkbusmeter.h"
#include "engine/mixer/qkdevcontract.h"
#include "engine/mixer/qkmixerif.h"
#include "engine/mixer/qkrecord.h"
#include "engine/mixer/qkrenderahead.h"

class CQKMixer;
struct tQKRESAMPLEINSTANCE;

// Flags of a bus (the 32-bit state word).
#define QKBUS_PREPARED 0x1u      // bit 0
#define QKBUS_ATTACHED 0x2u      // bit 1: devices attached
#define QKBUS_ACTIVE 0x4u        // bit 2: the clock hardware bus is the first with it
#define QKBUS_PLAYBACK 0x8u      // bit 3: playback begun (hardware bus)
#define QKBUS_CUED 0x10u         // bit 4
#define QKBUS_TRANSPORT_CUED 0x20u  // bit 5: cleared by a transport start
#define QKBUS_STARTED 0x40u      // bit 6
#define QKBUS_TRANSPORT_RUN 0x80u   // bit 7: started by a transport run
#define QKBUS_ARMED 0x100u       // bit 8: monitoring
#define QKBUS_RENDER_400 0x400u
#define QKBUS_RENDER_800 0x800u
#define QKBUS_METRONOME 0x800000u   // bit 23: metronome target
#define QKBUS_MAIN_PRIMED 0x1000000u      // bit 24: main graph primed
#define QKBUS_SURROUND_PRIMED 0x2000000u  // bit 25: surround graph primed
#define QKBUS_REQ_REVERSE 0x10000000u     // bit 28: requested direction (hardware bus)
#define QKBUS_START_REVERSE 0x20000000u   // bit 29: start (render) direction (hardware bus)
#define QKBUS_RENDER_MARK 0x40000000u     // bit 30: cleared only
#define QKBUS_SECOND_MUTE 0x2000u
#define QKBUS_SECOND_SOLO 0x4000u
#define QKBUS_SPAN_METER 0x10000u
#define QKBUS_MUTE 0x20000u
#define QKBUS_SOLO 0x40000u
#define QKBUS_METER_AVERAGE 0x80000u
#define QKBUS_PEAK_METERS 0x100000u
#define QKBUS_RMS_METERS 0x200000u
#define QKBUS_RMS_ROOT 0x400000u
#define QKBUS_MULTICHANNEL 0x4000000u
#define QKBUS_REVERSE 0x8000000u

// The RMS meters of a bus: one ring of records per channel pair. The render thread fills the
// write record and counts it in; a reader moves the read record and counts it out. Nothing is
// allocated and nobody waits on either side: a full ring drops the newest chunk.
#define QKMETER_PAIRS 16
#define QKMETER_CHANNELS 32   // channel sums a record holds; wider busses are not metered
#define QKMETER_CAPACITY 1024
#define QKMETER_FLOOR (-182.0f)

struct tQKMETERREC {
  float sums[QKMETER_CHANNELS];
  LONGLONG frames;
  LONGLONG endPosition;  // bus position just after the record's last frame
  LONGLONG time;         // -1 without a time base
  DWORD marker;
  DWORD direction;  // 1: written during reverse playback
  tQKMETERREC* next;
  tQKMETERREC* prev;
};

struct tQKMETERPAIR {
  tQKMETERREC* ring = nullptr;
  tQKMETERREC* read = nullptr;   // reader side
  tQKMETERREC* write = nullptr;  // writer side
  std::atomic<LONG> unread{0};
  std::atomic<LONG> markers{0};
  float last[QKMETER_CHANNELS] = {};      // reader side: the last levels
  float lastPeak[QKMETER_CHANNELS] = {};  // reader side: the last record maxima (unscaled)
};

// The mask of channel pair i and the first pair a mask touches (16 when none).
inline DWORD QkMeterPairMask(DWORD pair) { return pair < QKMETER_PAIRS ? 3u << (2 * pair) : 0u; }
inline DWORD QkMeterPairOf(DWORD mask) {
  for (DWORD i = 0; i < QKMETER_PAIRS; ++i)
    if (mask & (3u << (2 * i))) return i;
  return QKMETER_PAIRS;
}

// A snapshot record: a buffer, owned by the client, that collects a copy of what a bus renders.
// The bus fills it from its render path; the client reads `stored` frames from `readOffset`
// on and moves both. The buffer is reserved on the control thread (registration or
// preparation) for `capacity` frames of the bus's format; the render path never allocates: a
// block that does not fit is dropped (counted in `dropped`), and a block whose format differs
// from frames still stored is refused (never stored as if it had the old format).
struct tQKSNAPSHOT {
  IQKMixerIn* pBus;      // counted while registered
  void* pRaw;            // the block from the global allocator
  BYTE* pData;           // its 16-byte-aligned start
  SIZE_T cbData;         // usable bytes from pData
  DWORD capacity;        // frames of the record's format
  DWORD stored;          // frames not read yet
  DWORD readOffset;      // frames
  DWORD dropped;         // frames the render path could not keep
  DWORD refused;         // blocks refused for a format change
  WAVEFORMATEX* pFormat;  // points at format
  WAVEFORMATEXTENSIBLE format;
  // Taken (atomically, 0 to 1) by whoever touches the buffer and counters while a reader on
  // another thread takes frames out: the render path never waits for it; a block that finds it
  // taken is dropped and counted.
  LONG busy;
};
// A new record: no buffer, zero counters, the format pointer at the record's own room.
void QkSnapshot_Init(tQKSNAPSHOT* record);
// Registers the record with a bus (the record holds a reference to it).
HRESULT QkSnapshot_Attach(tQKSNAPSHOT* record, IQKMixerIn* bus);
// Removes the record from its bus, releases the bus and frees the buffer.
void QkSnapshot_Destroy(tQKSNAPSHOT* record);
// A bus's list of records. The render path (perhaps a device thread that holds no lock of the
// mixer) feeds them under `busy`, taken with a single try: a block that finds it taken is dropped
// and counted in `dropped`, the render path never waits. The control thread takes it, waiting for a
// feed to end, to change the list or a listed record's buffer, so no record is changed under a
// feed, nor freed by its client after it left the list.
struct tQKSNAPSHOTLIST {
  static constexpr INT kMax = 32;
  tQKSNAPSHOT* items[kMax];
  INT count;
  LONG busy;
  DWORD dropped;  // frames
};
// Reserving a record's buffer (control thread), adding (S_FALSE for null or a record already
// there; the buffer is reserved when bytes is not 0), removing (S_FALSE when absent), reserving the
// buffers of every listed record, emptying the list, and feeding a rendered block (render thread:
// no allocation, no wait).
bool QkSnapshots_Reserve(tQKSNAPSHOT* record, SIZE_T bytes);
HRESULT QkSnapshots_Add(tQKSNAPSHOTLIST* list, void* record, SIZE_T bytes);
HRESULT QkSnapshots_Remove(tQKSNAPSHOTLIST* list, void* record);
void QkSnapshots_ReserveAll(tQKSNAPSHOTLIST* list, SIZE_T bytes);
void QkSnapshots_Clear(tQKSNAPSHOTLIST* list);
HRESULT QkSnapshots_Feed(tQKSNAPSHOTLIST* list, const WAVEFORMATEX* format, const void* samples, DWORD frames);

class QK_API CQKBaseMixerIn : public QkMixerInDefaults {
 public:
  // Told of every bus destruction (kind, routing id) before the block is freed; for tests.
  typedef void (*DestroyHook)(EBUSTYPE kind, LONG routingId);
  static void SetDestroyHook(DestroyHook hook);

  CQKBaseMixerIn(CQKMixer* mixer, EBUSTYPE kind, LONG routingId);
  CQKBaseMixerIn(const CQKBaseMixerIn&) = delete;
  CQKBaseMixerIn& operator=(const CQKBaseMixerIn&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;

  // Names and labels.
  STDMETHOD(GetName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(SetName)(LPCWSTR text) override;
  STDMETHOD(GetDisplayName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(SetDisplayName)(LPCWSTR text) override;
  STDMETHOD(GetChannelLabels)(LPWSTR left, DWORD leftChars, LPWSTR right, DWORD rightChars) override;
  STDMETHOD(SetChannelLabels)(LPCWSTR left, LPCWSTR right) override;
  STDMETHOD(GetCustomName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(SetCustomName)(LPCWSTR text) override;
  STDMETHOD(GetInputChannelLabels)(LPWSTR left, DWORD leftChars, LPWSTR right, DWORD rightChars) override;
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(GetInputName)(LPWSTR buffer, DWORD chars) override;
  // Host and mixer.
  STDMETHOD(NotifyHost)(DWORD code) override;
  STDMETHOD(RemoveFromMixer)() override;

  // Identity and stored values.
  STDMETHOD_(EBUSTYPE, GetBusType)() override { return m_kind; }
  STDMETHOD_(LONG, GetRoutingId)() override { return m_routingId; }
  STDMETHOD(SetIndex)(LONG index) override;
  STDMETHOD_(LONG, GetIndex)() override { return m_index; }
  STDMETHOD(SetTag)(DWORD tag) override;
  STDMETHOD_(DWORD, GetTag)() override { return m_tag; }
  STDMETHOD(SetClientData)(ULONGLONG value, DWORD value32) override;
  STDMETHOD(GetClientData)(ULONGLONG* value, DWORD* value32) override;
  STDMETHOD(SetRate)(double rate) override;
  STDMETHOD(GetRate)(double* rate) override;
  STDMETHOD(SetReverse)(DWORD on) override;
  STDMETHOD(GetReverse)(DWORD* on) override;
  STDMETHOD(GetFormat)(WAVEFORMATEX* format) override;

  // Mute, solo, gains.
  STDMETHOD(SetSolo)(DWORD on) override;
  STDMETHOD(IsSolo)() override;
  STDMETHOD(IsMuted)() override;
  STDMETHOD(SetMute)(DWORD on) override;
  STDMETHOD(IsMuteSet)() override;
  STDMETHOD(SetGain)(double gain, DWORD selector) override;
  STDMETHOD_(double, GetGain)(DWORD selector) override;
  STDMETHOD(IsSecondSolo)() override;
  STDMETHOD(IsSecondMuted)() override;
  STDMETHOD(IsSecondMuteSet)() override;
  STDMETHOD(SetOutputTrim)(double trim, DWORD which) override;
  STDMETHOD_(double, GetOutputTrim)(DWORD which) override;
  STDMETHOD(SetPannerState)(float a, float b, float c, float d, float e, DWORD mode1, DWORD mode2) override;
  STDMETHOD(GetPannerState)(float* a, float* b, float* c, float* d, float* e, DWORD* mode1, DWORD* mode2) override;
  STDMETHOD_(DWORD, GetPannerMode)() override { return m_pannerModes[1]; }
  STDMETHOD(SetPannerMode)(DWORD mode) override;

  // Meters.
  STDMETHOD(SetMeterAverage)(DWORD on) override;
  STDMETHOD(IsMeterAverage)() override;
  STDMETHOD(EnableRmsMeters)(DWORD on, DWORD channelMask) override;
  STDMETHOD(GetRmsLevels)(LONGLONG time, float* levels, DWORD channelMask) override;
  STDMETHOD(GetRmsPeakLevels)(LONGLONG time, float* levels, DWORD channelMask) override;
  // Peak meters (qkbusmeter.h): the tap meters per output pair and the level meter.
  STDMETHOD(EnableMeters)(DWORD on, DWORD channelMask) override;
  STDMETHOD(GetPeaks)(LONGLONG position, float* peaks, DWORD* clips, DWORD channelMask) override;
  STDMETHOD(GetPeaksAtTick)(LONGLONG tick, float* peaks, DWORD* clips, DWORD channelMask) override;
  STDMETHOD(EnableLevelMeter)(DWORD on) override;
  STDMETHOD(CaptureLevel)(LONGLONG position, const void* data, DWORD frames, double rate, DWORD reverse,
                          DWORD wrapped, DWORD muted) override;
  STDMETHOD(GetLevel)(LONGLONG position, float* peaks, DWORD* clips) override;

  // Properties, length, options.
  STDMETHOD(SetProperty)(DWORD id, const void* value) override;
  STDMETHOD(SetPropertyEx)(DWORD id, const void* value) override;
  STDMETHOD(SetLength)(LONGLONG length) override;
  STDMETHOD(GetLength)(LONGLONG* length) override;
  STDMETHOD(Reserved81)(void** out) override;
  // A device statistic by selector: a bus without a playback device has none.
  STDMETHOD(GetDeviceStatistic)(LONGLONG*, DWORD, HRESULT) override { return E_FAIL; }
  STDMETHOD(SetMultichannel)(DWORD on) override;
  STDMETHOD(IsMultichannel)() override;
  STDMETHOD(SetOption1)(DWORD on) override;
  STDMETHOD_(DWORD, GetOption1)() override { return (m_options >> 1) & 1; }
  STDMETHOD(SetOption2)(DWORD on) override;
  STDMETHOD_(DWORD, GetOption2)() override { return (m_options >> 2) & 1; }
  STDMETHOD(HasUsers)() override;
  STDMETHOD(AdjustSecondCount)(DWORD up) override;
  STDMETHOD(Destroy)(DWORD flags) override;
  // No interface of the bus's own beyond QueryInterface's (a virtual bus looks further).
  STDMETHOD(QueryInternalInterface)(REFIID riid, void** out) override;

  // Sends and input records (qkmixerroute.cpp): a bus of a sender kind sends to busses of the
  // target kinds; every bus keeps the records of the busses that send to it.
  STDMETHOD_(double, GetSendLevel)(EBUSTYPE kind, LONG number) override;
  STDMETHOD(SetSendLevel)(EBUSTYPE kind, LONG number, double level) override;
  STDMETHOD_(DWORD, GetSendFlags)(EBUSTYPE kind, LONG number) override;
  STDMETHOD(SetSendFlags)(EBUSTYPE kind, LONG number, DWORD flags) override;
  STDMETHOD(SetSendParams)(EBUSTYPE kind, LONG number, float value, DWORD param1, DWORD param2) override;
  STDMETHOD(GetSendParams)(EBUSTYPE kind, LONG number, float* value, DWORD* param1, DWORD* param2) override;
  STDMETHOD_(LONG, GetInputCount)() override;
  STDMETHOD(GetInput)(LONG i, EBUSTYPE* kind, LONG* index) override;
  STDMETHOD_(LONG, GetSendCount)() override;
  STDMETHOD(GetSend)(LONG i, EBUSTYPE* kind, LONG* index) override;
  STDMETHOD(GetInputRecord)(tQKINPUTRECORD* record, IQKMixerIn* source) override;
  STDMETHOD(SetInputRecord)(const tQKINPUTRECORD* record, IQKMixerIn* source) override;
  STDMETHOD(RemoveInputRecord)(IQKMixerIn* source) override;
  STDMETHOD_(LONG, GetInputPort)(IQKMixerOut** port, DWORD* channel) override;
  INT SendListCount() const { return m_sends ? m_sends->itemCount : 0; }
  IQKMixerIn* SendAt(INT i) const { return reinterpret_cast<IQKMixerIn**>(m_sends->items)[i]; }
  INT InputRecordCount() const { return m_records ? m_records->itemCount : 0; }
  const tQKINPUTRECORD* InputRecordAt(INT i) const {
    return reinterpret_cast<const tQKINPUTRECORD*>(m_records->items) + i;
  }

  // Effect graphs (qkvmixerin.cpp): the main graph and, on the master of a surround mixer, the
  // surround graph, each in a wrapper made when first asked for.
  STDMETHOD(GetTrackGraph)(IUnknown** graph, LONG which) override;
  STDMETHOD(GetGraphLatency)(LONGLONG* latency, LONG which) override;
  STDMETHOD(SetTrackGraph)(IUnknown* graph, LONG which) override;
  STDMETHOD(IsGraphActive)() override;
  STDMETHOD(IsGraphRestarting)() override;
  STDMETHOD_(DWORD, IsGraphEnabled)() override;
  STDMETHOD(SetGraphEnabled)(DWORD on) override;
  CQkGraphWrapperBase* GraphWrapper() const { return m_graph; }
  CQkGraphWrapperBase* SurroundGraphWrapper() const { return m_surroundGraph; }

  // Data clients: receive the bus's audio as it renders. A client added twice is held twice.
  HRESULT AddClient(IUnknown* client);
  HRESULT RemoveClient(IUnknown* client);
  INT ClientCount();

  // Engine side.
  CQKMixer* Mixer() const { return m_mixer; }
  void SetRoutingId(LONG id) { m_routingId = id; }
  DWORD Flags() const { return m_flags.load(std::memory_order_relaxed); }
  void SetChannels(DWORD channels) { m_channels = channels; }
  DWORD Channels() const { return m_channels; }
  void SetBusFormat(const WAVEFORMATEX& format) { m_format = format; }
  // The bus this one's main output (pair 0) goes to; not counted (the lists hold the busses).
  IQKMixerIn* RouteTarget() const { return m_routeTarget; }
  DWORD OutputMask() const { return m_outputMask; }
  void SetOutputMask(DWORD mask) { m_outputMask = mask; }
  LONGLONG LengthFrames() const { return m_lengthFrames.load(std::memory_order_relaxed); }
  void SetImplicitMuteCount(LONG n) { m_implicitMutes = n; }
  LONG ImplicitMuteCount() const { return m_implicitMutes.load(); }
  LONG SecondCount() const { return m_secondCount.load(); }
  void SetSecondCount(LONG n) { m_secondCount = n; }
  // The input port of an input bus (counted) and its channel field.
  IQKMixerOut* InputPort() const { return m_inputPort; }
  const double* GainBank(int bank) const { return m_gains[bank & 1]; }
  DWORD PeakRecordLength() const { return m_peakRecordLength; }
  DWORD Preference64() const { return m_pref64; }
  DWORD Property4096() const { return m_prop4096; }

  // The transport lifecycle's position block: the current position (frames of the bus format),
  // two 64-bit render counters, five arrays of seven frame counters the render path keeps, the two
  // metronome countdowns and the 32-bit render counters; the re-primed flag of the effect graph.
  struct PositionBlock {
    // The anchor of the position: a rate change the device thread takes may be applied by a
    // control thread reading the play position.
    std::atomic<LONGLONG> position{0};
    LONGLONG renderCounters[2] = {};
    LONGLONG counters[5][7] = {};
    LONG countdown[2] = {};
    DWORD renderCounts[2] = {};
  };
  const PositionBlock& Positions() const { return m_pos; }
  DWORD Reprimed() const { return m_reprimed; }

  // RMS meters over the pairs of a mask (control thread, not while rendering).
  HRESULT AllocateRmsMeters(DWORD channelMask);
  void FreeRmsMeters(DWORD channelMask);
  HRESULT ResetRmsMeters(DWORD channelMask);
  void RewindRmsMeters(LONGLONG frame, DWORD channelMask);
  // The render path's writer: a rendered block in the bus format at a bus position; the start
  // time and frames per time unit stamp the records (no stamp when the factor is 0 or the time
  // negative).
  HRESULT WriteRmsMeters(LONGLONG position, LONGLONG startTime, double framesPerUnit, const void* samples,
                         DWORD frames, DWORD reverse, DWORD marker, DWORD silent, DWORD channelMask);
  DWORD RmsRecordLength() const { return m_rmsRecordLength.load(); }
  LONGLONG RmsWindow() const { return m_rmsWindow; }

  // ---- peak meters, render and control side ----
  // The render thread's capture after the bus's effects (1 when the tap meters are off): the
  // data-provider clients get the chunk, then the tap of the mask records it in pieces.
  HRESULT CapturePeaks(LONGLONG position, LONGLONG tick, double divisor, const void* data, DWORD frames, double rate,
                       DWORD reverse, DWORD wrapped, DWORD muted, DWORD channelMask);
  HRESULT AllocMeterRings(DWORD channelMask);
  void FreeMeterRings(DWORD channelMask);
  HRESULT TrimMeterRings(LONGLONG position, DWORD channelMask);
  HRESULT ResetMeterRings(DWORD channelMask);
  HRESULT AllocLevelRing();
  void FreeLevelRing();
  HRESULT TrimLevelRing(LONGLONG position);
  HRESULT ResetLevelRing();
  CQkPeakMeters& PeakMeters() { return m_peaks; }
  // The render state word (QKRS_* of qkbusrender.h): started, cued, playing ...
  DWORD RenderState() const { return m_renderState.load(std::memory_order_relaxed); }
  void SetRenderState(DWORD bits, bool on) {
    if (on)
      m_renderState.fetch_or(bits);
    else
      m_renderState.fetch_and(~bits);
  }

  // ---- recording (qkrecordbus.cpp) ----
  // Operation 104: the record-client count of "BUS", synth and input busses.
  STDMETHOD(AddUser)(DWORD up) override { return AdjustClientCount(up); }
  HRESULT AdjustClientCount(DWORD up);
  LONG RecordClientCount() const { return m_users.load(); }
  HRESULT AllocClientBuffer(DWORD frames);
  void FreeClientBuffer();
  HRESULT AllocPrerollBuffer(DWORD frames);
  void FreePrerollBuffer();
  tQKBUSRECORD& RecordState() { return m_record; }
  // The bus's client buffer to the recording client: messages 66 and, outside an input-record
  // delivery, 67.
  HRESULT DeliverClientBuffer(const WAVEFORMATEX* format, const void* buffer, LONGLONG position, DWORD frames,
                              DWORD flags);
  // Renders the bus into the buffer in loop-bounded pieces for its recording client.
  HRESULT RenderInputBlock(void* buffer, DWORD frames, LONGLONG position, DWORD flags, void* scratch,
                           DWORD scratchFrames, tQKDEVTIMEINFO* deviceTime);
  // Record ports whose monitor rings this bus mixes into its renders (operations 136 and 137).
  STDMETHOD(AddSourceRef)(void* port) override { return AttachMonitorSource(static_cast<IQKMixerOut*>(port)); }
  STDMETHOD(ReleaseSourceRef)(void* port) override {
    return DetachMonitorSource(static_cast<IQKMixerOut*>(port));
  }
  HRESULT AttachMonitorSource(IQKMixerOut* port);
  HRESULT DetachMonitorSource(IQKMixerOut* port);
  void FreeMonitorSources();
  // Takes over a counted port as the bus's record port (the old one is released).
  void TakeInputPort(IQKMixerOut* port, DWORD select);
  DWORD InputSelect() const { return m_portChannel; }
  // Operation 138: the hardware bus (and the base) has no mixing operation on the interface.
  STDMETHOD(MixInto)(void*, DWORD, LONGLONG, DWORD, DWORD, DWORD, double) override { return -1; }

 protected:
  virtual ~CQKBaseMixerIn();
  // Mixes the monitor sources into the destination (bus format) with one request mask for
  // every source (0: each source's own mask, the front pair when it has none).
  HRESULT MixSourcesWithMask(void* dst, DWORD frames, DWORD mask);
  tQKBUSRECORD m_record;
  // Frees what the bus holds; runs from Destroy before the block goes.
  virtual void ReleaseResources() {}

  void SetFlag(DWORD bit, bool on) {
    if (on)
      m_flags.fetch_or(bit);
    else
      m_flags.fetch_and(~bit);
  }
  // The position block to zero (activation, attachment) or to one frame position (cue).
  void ClearPositions();
  void SetPositions(LONGLONG frame);
  // The render path's block queues back to a frame position (its stream pointers, block
  // bookkeeping, run counters and markers); the render paths fill it in.
  virtual void ResetQueues(LONGLONG frame) { (void)frame; }
  LONGLONG FramesOf(LONGLONG time100ns) const;
  void ComputeMeterWindows();
  void SetRecordLengthFromMode();
  bool MeterSettingsStale() const;
  void DropRecord(tQKMETERPAIR& p);
  HRESULT FindSendTarget(EBUSTYPE kind, LONG number, IQKMixerIn** target);
  INT FindRecord(IQKMixerIn* source) const;
  HRESULT EnsureRecords();
  // Graphs: which wrapper a selector names, a new wrapper with the bus's callbacks, the period of
  // the main graph (buffer period over buffer count), and letting both wrappers go.
  bool IsSurroundSelector(LONG which) const;
  HRESULT NewGraphWrapper(DWORD surround, CQkGraphWrapperBase** wrapper);
  LONGLONG MainGraphPeriod() const;
  void DropGraphs();

  CQKMixer* m_mixer;  // the owner; not counted
  std::atomic<ULONG> m_refs{0};
  EBUSTYPE m_kind;
  LONG m_routingId;
  LONG m_index = -2;
  DWORD m_tag = 0;
  ULONGLONG m_clientData = 0;
  DWORD m_clientData32 = 0;
  std::atomic<DWORD> m_flags{0};
  std::atomic<DWORD> m_renderState{0};
  DWORD m_options = 0x7;
  std::atomic<LONG> m_users{0};
  std::atomic<LONG> m_implicitMutes{0};
  std::atomic<LONG> m_secondCount{0};
  DWORD m_channels = 2;
  DWORD m_prepareMode = 0;
  DWORD m_prop4096 = 5;
  DWORD m_pref64 = 32;
  DWORD m_peakRecordLength = 512;
  double m_rate = 1.0;
  double m_gains[2][16] = {};
  double m_trims[2] = {1.0, 1.0};
  float m_panner[5] = {};
  DWORD m_pannerModes[2] = {};
  WAVEFORMATEX m_format{};
  IQKMixerIn* m_routeTarget = nullptr;
  DWORD m_outputMask = 3;
  // The play length: set on a control thread while the device thread bounds positions with it.
  std::atomic<LONGLONG> m_length{0};
  std::atomic<LONGLONG> m_lengthFrames{0};
  DWORD m_soloSelector = 1;
  tQKLIST* m_clients = nullptr;  // counted client pointers, with the list's own lock
  tQKLIST* m_sends = nullptr;    // send targets (not counted)
  tQKLIST* m_records = nullptr;  // tQKINPUTRECORD of the busses sending here
  CQkGraphWrapperBase* m_graph = nullptr;          // counted
  CQkGraphWrapperBase* m_surroundGraph = nullptr;  // counted; the master of a surround mixer
  bool m_graphBypassed = false;
  IQKMixerOut* m_inputPort = nullptr;  // counted
  DWORD m_portChannel = 3;
  WCHAR m_name[260] = {};
  WCHAR m_displayName[260] = {};
  WCHAR m_customName[260] = {};
  WCHAR m_leftLabel[260] = {};
  WCHAR m_rightLabel[260] = {};

  PositionBlock m_pos;
  DWORD m_reprimed = 0;

  // RMS meters.
  tQKMETERPAIR m_meters[QKMETER_PAIRS];
  // The RMS meter settings: the render thread takes the mixer's new ones over while an interface
  // thread reads the levels with them.
  std::atomic<DWORD> m_meterMode{0};
  std::atomic<DWORD> m_rmsRecordLength{256};
  LONGLONG m_rmsWindow = 0;
  std::atomic<LONGLONG> m_window300{0}, m_window10{0}, m_window5{0};

  // Peak meters.
  CQkPeakMeters m_peaks;  // piece length: m_peakRecordLength

 private:
  void ReportPeaks(const tQKAUDIO_FINDPEAK* merged, bool raw, float* peaks, DWORD* clips);
  // Reads a tap by frame position or by tick (its records' tick positions).
  HRESULT ReadTap(LONGLONG position, bool byTick, float* peaks, DWORD* clips, DWORD channelMask);
};

// True when audio leaving `from` reaches `to` over routes (any channel pair) and sends; the
// send skipSource -> skipTarget is left out of the walk.
bool QkMixerBusReaches(IQKMixerIn* from, IQKMixerIn* to, IQKMixerIn* skipSource = nullptr,
                       IQKMixerIn* skipTarget = nullptr);

// A reader's offer, made when it renders a source on the spot, to take the source's post-fader
// output at once: a source whose blocks this reader alone reads (one reader, playing forward)
// mixes each chunk from its work buffer straight into `dst` at the frames already taken, instead
// of copying it into its queue blocks for the reader to read back and recycle. The queues'
// write positions advance as if the blocks had been written and read; a chunk that cannot go
// this way (and every one after it in the call) is queued as usual.
struct tQKDIRECTTAKE {
  BYTE* dst;          // the reader's destination at its read position (null: frames dropped)
  LONGLONG position;  // the reader's read position
  DWORD taken;        // frames the source delivered this way
};

// A virtual bus: every bus of the mixer that owns no device. Its chain of routes ends at a
// hardware bus; preparing a bus prepares its targets first and takes their block size.
class QK_API CQKVMixerIn : public CQKBaseMixerIn {
 public:
  CQKVMixerIn(CQKMixer* mixer, EBUSTYPE kind, LONG routingId) : CQKBaseMixerIn(mixer, kind, routingId) {}

  STDMETHOD(ApplySolo)(DWORD on) override;
  STDMETHOD(ApplySoloAlt)(DWORD) override { return S_OK; }
  STDMETHOD(SetSecondSolo)(DWORD on) override;
  STDMETHOD(RewindMeters)(LONGLONG position) override;

  STDMETHOD_(DWORD, GetBlockSize)() override;
  STDMETHOD(GetPlaybackDevice)(IUnknown** device) override;
  STDMETHOD(Prepare)(const WAVEFORMATEX* format, DWORD mode) override;
  STDMETHOD(AddInputBus)(IQKMixerIn* bus, const WAVEFORMATEX* format, DWORD channelMask, DWORD mode) override;
  STDMETHOD(Unprepare)() override;
  STDMETHOD(RemoveInputBus)(IQKMixerIn* bus) override;
  STDMETHOD(Reprepare)() override;
  STDMETHOD(ReprepareFromInput)() override { return Reprepare(); }
  STDMETHOD(GetDeviceFormat)(WAVEFORMATEX* format) override;
  STDMETHOD(SetDeviceFormat)(const WAVEFORMATEX* format) override;
  STDMETHOD(TestDeviceFormat)(const WAVEFORMATEX* format, DWORD flags) override;
  STDMETHOD(GetDeviceRate)(double* rate) override;

  // Routing and sends.
  STDMETHOD(SetOutputRouting)(LONG target, DWORD channelMask) override;
  STDMETHOD(GetOutputRouting)(LONG* id, DWORD channelMask) override;
  STDMETHOD(IsRoutingRefused)(LONG target, DWORD channelMask) override;
  STDMETHOD(IsSendTarget)(IQKMixerIn* bus) override;
  STDMETHOD(SetInputPort)(LONG portId, IQKMixerOut** port, DWORD channel) override;

  // Effect graphs.
  STDMETHOD(QueryInternalInterface)(REFIID riid, void** out) override;
  STDMETHOD(SetInstrument)(IUnknown* synth, DWORD flag) override;
  STDMETHOD(GetDisplayName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(GetInstrumentInterface)(IUnknown** out) override;

  // The transport lifecycle: inputs first for what starts, this bus first for what stops.
  STDMETHOD(Activate)() override;
  STDMETHOD(Deactivate)() override;
  STDMETHOD(Arm)(DWORD arg) override;
  STDMETHOD(Disarm)(DWORD arg) override;
  STDMETHOD(Start)(LONGLONG position, DWORD arg) override;
  STDMETHOD(Stop)() override;
  STDMETHOD(Cue)(LONGLONG position) override;
  STDMETHOD(UpdatePosition)(LONGLONG position, LONGLONG end, const _tag_looppoint* loop) override;
  STDMETHOD(AttachDevices)() override;
  STDMETHOD(DetachDevices)() override;
  STDMETHOD(SetMetronomeTarget)(DWORD on) override;
  STDMETHOD(SetRate)(double rate) override;
  STDMETHOD(GetPlayPosition)(LONGLONG* position) override;
  STDMETHOD(GetPlayPositionFrames)(LONGLONG* frames) override;
  STDMETHOD(GetRecordRange)(_tag_looppoint* range) override;

  // Snapshots (tQKSNAPSHOT records of the client).
  STDMETHOD(AddSnapshot)(void* record) override;
  STDMETHOD(RemoveSnapshot)(void* record) override;
  STDMETHOD(FeedSnapshots)(const WAVEFORMATEX* format, const void* samples, DWORD ignored, DWORD frames) override;

  // ---- engine side: routes ----
  // The route-list update shared by bus creation and SetOutputRouting (target null: unroute).
  HRESULT SetRoute(IQKMixerIn* target, DWORD mask);
  // Drops every route and routes the whole bus (mask 3) to the target, when one is given.
  void SetRouteTarget(IQKMixerIn* target);
  // The target of the first route whose mask overlaps the mask (null when none).
  IQKMixerIn* GetRouteTarget(DWORD mask) const;
  // The routing id of the target of the route touching pair 0 (0 when none).
  LONG MainRoutingId() const;
  INT RouteCount() const { return m_routeCount; }
  IQKMixerIn* RouteAt(INT i) const { return m_routes[i].target; }
  DWORD RouteMaskAt(INT i) const { return m_routes[i].mask; }
  void SetRouteMaskAt(INT i, DWORD mask) { m_routes[i].mask = mask; }
  DWORD DefaultMask() const { return m_defaultMask; }
  void SetDefaultMask(DWORD mask) { m_defaultMask = mask; }
  // The routing rules for a resolved target (true: refused).
  bool RoutingRefused(IQKMixerIn* target, DWORD mask);

  // ---- engine side: sends ----
  HRESULT AddSend(IQKMixerIn* target);
  HRESULT RemoveSend(IQKMixerIn* target);
  // Re-derives the sends of this bus as a target and as a source.
  void RederiveAsTarget();
  void RederiveAsSource();
  // Takes the send list and the records for and of other busses off this bus (its removal).
  void DetachSendSources();
  void DetachSendTargets();

  // ---- engine side ----
  INT InputBusCount() const { return m_inputCount; }
  // Blocks the render queues hold (4 offline, 10 in real time); 0 before preparation.
  DWORD QueuedBlocks() const { return m_queuedBlocks; }
  const void* SurroundBuffer() const { return m_surround; }

  // ---- render paths: block queues and render buffers (qkblockqueue.h) ----
  // Queue selectors: QKQUEUE_PRE (1) and QKQUEUE_POST (0).
  HRESULT AllocateBlocks(DWORD count) { return m_queues.Grow(QKQUEUE_PRE, count); }
  HRESULT AllocatePostBlocks(DWORD count) { return m_queues.Grow(QKQUEUE_POST, count); }
  HRESULT AllocateBothQueues(DWORD count);
  BusBlock* NextWriteBlock(int queue) { return m_queues.NextWriteBlock(queue); }
  BusBlock* CurrentWriteBlock(int queue) { return m_queues.CurrentWriteBlock(queue); }
  BusBlock* FindQueuedBlock(int queue, LONGLONG position, LONG* index) {
    return m_queues.FindQueuedBlock(queue, position, index);
  }
  // Mixes what the queue holds from the position on into the destination (null: consumed and
  // dropped); answers the frames taken.
  DWORD ReadQueue(void* dst, int queue, LONGLONG position, DWORD frames, double rate, DWORD wrapped,
                  EBUSTYPE readerKind, DWORD readerMask, void* scratch, DWORD scratchFrames, const _tag_looppoint* loop);
  // A consumer's entry: both queues at one position; answers the frames of the post-fader queue.
  DWORD FindBlock(void* preDst, void* postDst, LONGLONG position, DWORD frames, double rate, DWORD wrapped,
                  EBUSTYPE readerKind, DWORD readerMask, void* scratch, DWORD scratchFrames, const _tag_looppoint* loop);
  // The reader count each new block of the queue gets.
  LONG CountBlockReaders(int queue);
  void ResetQueues(LONGLONG position) override { m_queues.Reset(position); }
  // The render buffers (work, pre-send, post-send, double) and both queues; E_OUTOFMEMORY.
  HRESULT AllocateBuffers(DWORD count);
  void FreeBuffers();
  CQkBusQueues& Queues() { return m_queues; }
  BYTE* WorkBuffer() const { return m_work; }
  BYTE* PreSendBuffer() const { return m_preSend; }
  BYTE* PostSendBuffer() const { return m_postSend; }
  // Two halves of 2 x block size frames the render paths leave alone: scratch of a bus's own render.
  BYTE* DoubleBuffer() const { return m_double; }
  LONGLONG LoopContext() const { return m_loopContext; }
  void SetLoopContext(LONGLONG context) { m_loopContext = context; }
  // Single-block mode: queues grow by 4 blocks instead of 10.
  void SetSingleBlockMode(DWORD on) { m_singleBlock = on ? 1 : 0; }

  // ---- render paths: the virtual bus render and its pulls (qkbusrender.cpp) ----
  STDMETHOD(Render)(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags, DWORD channelMask,
                    double rate, void* scratch, DWORD scratchFrames, _tag_looppoint* loop,
                    tQKDEVTIMEINFO* deviceTime) override;
  // The four pulls: the sources' queued frames into the destination (the work buffer at the
  // chunk's offset), a source rendered on the spot where its queues do not cover the position.
  // Negative: failure; QK_S_RENDER_SILENT: nothing rendered on the spot; else the last answer.
  HRESULT PullFXBusses(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags, DWORD channelMask,
                       double rate, void* scratch, DWORD scratchFrames, _tag_looppoint* loop, tQKDEVTIMEINFO* dt);
  HRESULT PullSynthBusses(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags, DWORD channelMask,
                          double rate, void* scratch, DWORD scratchFrames, _tag_looppoint* loop, tQKDEVTIMEINFO* dt);
  HRESULT PullInputList(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags, DWORD channelMask,
                        double rate, void* scratch, DWORD scratchFrames, _tag_looppoint* loop, tQKDEVTIMEINFO* dt);
  HRESULT PullSends(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags, DWORD channelMask,
                    double rate, void* scratch, DWORD scratchFrames, _tag_looppoint* loop, tQKDEVTIMEINFO* dt);
  // The bus's effect graph over a buffer in place; answers the frames it produced.
  HRESULT ProcessEffectGraph(IQkTrkGraph* graph, void* buffer, LONGLONG position, DWORD frames);
  // Render positions (frames): source, graph output, delayed graph, snapshot; and the count-in.
  void SetRenderPosition(LONGLONG position);
  LONGLONG SourcePosition() const { return m_srcPos; }
  LONGLONG GraphPosition() const { return m_graphPos; }
  void SetCountIn(LONG frames) { m_countIn = frames; }
  LONG CountIn() const { return m_countIn; }
  void SetMetronomeSynth(DWORD on) { m_metronomeSynth = on ? 1 : 0; }
  // The synth bus made for the soft synth whose further output this bus plays (not counted).
  void SetParentSynthBus(CQKVMixerIn* parent) { m_parentSynth = parent; }
  CQKVMixerIn* ParentSynthBus() const { return m_parentSynth; }
  // The soft synth a synth bus carries (counted; the mixer's synth-bus code sets it).
  IUnknown* SoftSynth() const { return m_softSynth; }
  void SetSoftSynth(IUnknown* synth) {
    if (synth) synth->AddRef();
    if (m_softSynth) m_softSynth->Release();
    m_softSynth = synth;
  }
  // The group of a soft synth of several members (counted; the mixer's synth-bus code sets it).
  IQKSoftSynthGroup* SoftSynthGroup() const { return m_softSynthGroup; }
  void SetSoftSynthGroup(IQKSoftSynthGroup* group) {
    if (group) group->AddRef();
    if (m_softSynthGroup) m_softSynthGroup->Release();
    m_softSynthGroup = group;
  }
  // The render-ahead worker this synth bus is pinned to: index (-1 none), key (0 none), and the
  // worker's thread id the worker matches (0 none). Written by the control thread; a worker
  // renders the bus while it is in that worker's list (qkmixerworkers.cpp).
  std::atomic<LONG> workerIndex{-1};
  std::atomic<DWORD> workerKey{0};
  std::atomic<DWORD> workerThread{0};
  // The worker whose list holds the bus (-1 none); the control thread's alone.
  LONG workerList = -1;

  // ---- render paths: the surround master's render per output pair ----
  STDMETHOD(RenderSurroundPair)(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags,
                                DWORD channelMask, double rate, void* scratch, DWORD scratchFrames,
                                _tag_looppoint* loop, tQKDEVTIMEINFO* deviceTime) override;
  // Frames rendered for a speaker pair (0 to 6) and not taken yet.
  DWORD PairLeftover(DWORD pair) const { return pair < 7 ? m_pairLeftover[pair] : 0; }

  // ---- render paths: monitoring and preview (qkmonitorrender.cpp) ----
  // Operation 138: the monitor sources into the destination (bus format).
  STDMETHOD(MixInto)(void* dst, DWORD, LONGLONG, DWORD frames, DWORD, DWORD, double) override {
    return MixMonitorSources(dst, frames);
  }
  HRESULT MixMonitorSources(void* dst, DWORD frames);
  // The bus into a buffer in pieces cut at the record range's loop end (render mode 11, the front
  // pair, rate 1.0): the last render's answer.
  HRESULT RenderPieces(void* buffer, DWORD frames, LONGLONG position, DWORD flags, void* scratch, DWORD scratchFrames,
                       tQKDEVTIMEINFO* deviceTime);
  // The unpositioned renders of monitoring: the whole bus (operation 128) and its synth pull.
  STDMETHOD(RenderMonitor)(void* dst, DWORD mode, DWORD frames, DWORD flags, DWORD channelMask, void* scratch,
                           DWORD scratchFrames, tQKDEVTIMEINFO* deviceTime) override;
  // One output pair of the bus (operation 127 with the caller's mask as the pair): rendered once
  // per block, the other pairs served afterwards from what was rendered.
  STDMETHOD(RenderMonitorSplit)(void* dst, DWORD mode, DWORD frames, DWORD flags, DWORD channelMask, void* scratch,
                                DWORD scratchFrames, tQKDEVTIMEINFO* deviceTime) override;
  HRESULT RenderMonitorPair(void* dst, DWORD pairMask, DWORD mode, DWORD frames, DWORD flags, DWORD channelMask,
                            void* scratch, DWORD scratchFrames, tQKDEVTIMEINFO* deviceTime);
  HRESULT PullSynthBussesMonitor(void* dst, DWORD frames, DWORD flags, DWORD channelMask, void* scratch,
                                 DWORD scratchFrames, tQKDEVTIMEINFO* deviceTime);
  // The preview bus at its own positions (render mode 3 from the main output).
  HRESULT RenderPreviewBus(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags, DWORD channelMask,
                           double rate, void* scratch, DWORD scratchFrames, _tag_looppoint* loop,
                           tQKDEVTIMEINFO* deviceTime);
  // The monitor forms' position counter and graph restart position.
  void SetGraphRestart(LONGLONG position) {
    m_graphReset = 1;
    m_graphRestart = position;
  }

  // ---- render paths: render-ahead of a synth bus (qkrenderahead.h) ----
  // Attaches the list (blocks of the bus block size) with the worker's wake event and the wait
  // budget in ms (half the device period); Detach frees it.
  HRESULT AttachRenderAhead(DWORD blocks, HANDLE wakeEvent, DWORD waitBudgetMs);
  void DetachRenderAhead() { m_ahead.Free(); }
  CQkRenderAhead& RenderAhead() { return m_ahead; }
  // Device side: takes the worker's blocks for the chunk (-2: late or not covered).
  LONG DispatchToWorkers(void* dst, LONGLONG position, DWORD frames, double rate, DWORD flags);
  // Worker side: the instrument into one block (-2 unless a synth bus at rate 1.0).
  LONG RenderAheadBlock(void* buffer, LONGLONG position, DWORD frames, double rate, DWORD flags,
                        tQKDEVTIMEINFO* deviceTime);
  // One pass of a mixing worker over this bus: the reset asked for, then every free block filled
  // at the render-ahead position. Answers the blocks filled.
  LONG RenderAheadPass();

 protected:
  void ReleaseResources() override;

 private:
  // The block size from the targets by kind; a registration failure is returned.
  HRESULT SizeFromTargets(bool reprepare, DWORD frames);
  HRESULT AllocateSurround();
  void FreeSurround();
  void AllocateMeters();
  // The taps of every channel pair of the bus format.
  DWORD MeterMaskOfChannels() const {
    return m_format.nChannels >= 32 ? 0xFFFFFFFFu : (1u << m_format.nChannels) - 1;
  }
  // The snapshot buffers come from the control thread: at registration on a prepared bus and
  // at preparation for the records registered before.
  void ReserveSnapshots();
  SIZE_T SnapshotBytes() const;
  HRESULT ResolveTarget(LONG number, IQKMixerIn** target, EBUSTYPE* kind);
  // Graphs: opening and closing with the bus.
  void OpenGraphs();
  void CloseGraphs();

  struct Route {
    DWORD mask;
    IQKMixerIn* target;  // not counted
  };
  // At most one route per channel bit: masks never overlap.
  static constexpr INT kMaxRoutes = 32;
  Route m_routes[kMaxRoutes] = {};
  INT m_routeCount = 0;
  DWORD m_defaultMask = 3;
  tQKSNAPSHOTLIST m_snapshots{};

  struct InputEntry {
    DWORD mask;
    IQKMixerIn* bus;
  };
  static constexpr INT kMaxInputs = 256;
  InputEntry m_inputs[kMaxInputs] = {};
  INT m_inputCount = 0;
  WAVEFORMATEX m_deviceFormat{};
  DWORD m_blockSize = 0;
  DWORD m_queuedBlocks = 0;
  void* m_surroundRaw = nullptr;
  void* m_surround = nullptr;

  // Render paths.
  CQkBusQueues m_queues;
  void* m_renderRaw = nullptr; // one block for the four buffers below
  BYTE* m_work = nullptr;      // 2 x block size frames each, 16-byte aligned
  BYTE* m_preSend = nullptr;
  BYTE* m_postSend = nullptr;
  BYTE* m_double = nullptr;    // two halves of 2 x block size frames
  LONGLONG m_loopContext = 0;
  DWORD m_singleBlock = 0;
  LONGLONG m_srcPos = 0, m_graphPos = 0, m_delayPos = 0, m_snapPos = 0;
  LONG m_countIn = 0;
  DWORD m_graphReset = 0;
  DWORD m_flagsBit27 = 0;
  // The last render delivered no audio (its blocks hold silence): readers that take those blocks
  // later in the period count them as silent.
  std::atomic<bool> m_renderedSilent{false};
  // A reader's offer to take the next render's output at once (PullSource sets it around the
  // render; the render takes it on entry): see tQKDIRECTTAKE.
  tQKDIRECTTAKE* m_take = nullptr;
  DWORD m_metronomeSynth = 0;  // set on the metronome synth bus
  CQKVMixerIn* m_parentSynth = nullptr;
  IUnknown* m_softSynth = nullptr;  // counted
  IQKSoftSynthGroup* m_softSynthGroup = nullptr;  // counted
  CQkRenderAhead m_ahead;
  LONGLONG m_pairSrc[7] = {}, m_pairGraph[7] = {};
  DWORD m_pairLeftover[7] = {};
  LONGLONG m_graphRestart = 0;
  DWORD m_pairRead[7] = {};  // monitor forms: where a pair's leftover frames start in the work buffer
  std::atomic<LONGLONG> m_srcPosAhead{0};  // where the worker starts again after a reset

  // Whether a chunk of `frames` frames at the take's next position can go straight to the reader:
  // both queues empty with no block being written, a free block at hand, neither queue stopped,
  // and both write positions where the reader reads next.
  bool DirectChunk(const tQKDIRECTTAKE* take, DWORD frames) const;
  // One source of a pull: its queued frames at the position, rendered on the spot where missing.
  HRESULT PullSource(CQKVMixerIn* source, BYTE* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags,
                     DWORD channelMask, double rate, void* scratch, DWORD scratchFrames, _tag_looppoint* loop,
                     tQKDEVTIMEINFO* dt, bool keepWrap);
  HRESULT PullList(tQKLIST* list, void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags,
                   DWORD channelMask, double rate, void* scratch, DWORD scratchFrames, _tag_looppoint* loop,
                   tQKDEVTIMEINFO* dt, bool fx);
  void LoopStep(LONGLONG* position, DWORD taken, DWORD* rest, DWORD* wrap, const _tag_looppoint* loop,
                DWORD reverse) const;
};

// A hardware bus: one per output device of the driver; it owns the playback device, opens it with
// the mixer's device format and buffer period, answers its buffer requests through the mixer's
// fill path and keeps the device's state, the carry buffer between the mix block and the device
// buffer, its own mix buffer and the rate and direction changes requested during playback.
// Answered only by a hardware bus of this library, with the bus itself: how an interface pointer
// is known to be one (an outside bus may answer kind 1 too).
QK_GUID(IID_CQKMixerIn, 0x5B0E2C61, 0x3A4D, 0x4F0B, 0x9C, 0x21, 0x7E, 0x52, 0x18, 0xA4, 0x6D, 0x93);

class QK_API CQKMixerIn : public CQKBaseMixerIn {
  friend class CQKMixer;  // the device fill works on the bus's buffers

 public:
  CQKMixerIn(CQKMixer* mixer, LONG number);
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  // The hardware bus behind an interface pointer; null for anything else.
  static CQKMixerIn* FromInterface(IQKMixerIn* bus);
  // Takes a counted reference to the device; the bus's display name comes from the device and the
  // bus is no longer muted. E_UNEXPECTED for a null device.
  HRESULT AttachDevice(IAudioOut* device);
  IAudioOut* Device() const { return m_device; }

  STDMETHOD(GetDisplayName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(SetDisplayName)(LPCWSTR text) override;
  STDMETHOD(GetChannelLabels)(LPWSTR left, DWORD leftChars, LPWSTR right, DWORD rightChars) override;
  STDMETHOD(SetRate)(double rate) override { return SetRateEx(rate, 0); }
  // The rate with the fill path's ramp word: stored at once on an inactive bus, else requested.
  HRESULT SetRateEx(double rate, DWORD ramp);
  STDMETHOD(GetRate)(double* rate) override;
  STDMETHOD(SetReverse)(DWORD on) override;
  STDMETHOD(GetReverse)(DWORD* on) override;
  STDMETHOD(GetDeviceFormat)(WAVEFORMATEX* format) override;
  STDMETHOD(SetDeviceFormat)(const WAVEFORMATEX* format) override;
  STDMETHOD(SetSolo)(DWORD on) override;
  STDMETHOD(SetSecondSolo)(DWORD on) override;
  STDMETHOD(SetSecondMute)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(ApplySolo)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(ApplySoloAlt)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(SetProperty)(DWORD id, const void* value) override;
  STDMETHOD(SetPropertyEx)(DWORD id, const void* value) override;
  STDMETHOD(TestDeviceFormat)(const WAVEFORMATEX* format, DWORD flags) override;
  STDMETHOD(RewindMeters)(LONGLONG) override { return S_OK; }
  STDMETHOD(GetRecordRange)(_tag_looppoint* range) override;
  STDMETHOD(GetPlayPosition)(LONGLONG* position) override;
  STDMETHOD(GetPlayPositionFrames)(LONGLONG* frames) override;
  STDMETHOD(GetFillRatio)(double* ratio) override;
  STDMETHOD_(DWORD, GetBlockSize)() override { return m_mixFrames; }
  STDMETHOD(GetPlaybackDevice)(IUnknown** device) override;
  STDMETHOD(Prepare)(const WAVEFORMATEX* format, DWORD mode) override;
  STDMETHOD(AddInputBus)(IQKMixerIn* bus, const WAVEFORMATEX* format, DWORD channelMask, DWORD mode) override;
  STDMETHOD(Unprepare)() override;
  STDMETHOD(RemoveInputBus)(IQKMixerIn* bus) override;
  STDMETHOD(Reprepare)() override;
  STDMETHOD(ReprepareFromInput)() override;
  STDMETHOD(Activate)() override;
  STDMETHOD(Deactivate)() override;
  STDMETHOD(Arm)(DWORD arg) override;
  STDMETHOD(Disarm)(DWORD arg) override;
  STDMETHOD(Start)(LONGLONG position, DWORD arg) override;
  STDMETHOD(Stop)() override;
  STDMETHOD(Cue)(LONGLONG position) override;
  STDMETHOD(UpdatePosition)(LONGLONG position, LONGLONG end, const _tag_looppoint* loop) override;
  STDMETHOD(AttachDevices)() override;
  STDMETHOD(DetachDevices)() override;
  STDMETHOD(SetMetronomeTarget)(DWORD on) override;
  STDMETHOD(GetDeviceRate)(double* rate) override;
  // Snapshots (tQKSNAPSHOT records of the client), as on a virtual bus.
  STDMETHOD(AddSnapshot)(void* record) override;
  STDMETHOD(RemoveSnapshot)(void* record) override;
  STDMETHOD(FeedSnapshots)(const WAVEFORMATEX* format, const void* samples, DWORD ignored, DWORD frames) override;

  // ---- the playback device ----
  // Opens the device with the mixer's device format and buffer period and makes the carry buffer
  // (2 x block frames, one silent frame before it). The flag (1: the bus's own preparation)
  // changes nothing in what it does.
  HRESULT OpenPlaybackDevice(DWORD flag);
  HRESULT ClosePlaybackDevice(DWORD flag);
  HRESULT CueDevice();
  HRESULT StartDevice();
  HRESULT StopDevice();
  HRESULT BeginPlayback();
  HRESULT EndPlayback();
  // The device's answer to the format, for the three format tags a device is asked about; a
  // refused PCM format adds a line naming the device to the error details when asked to.
  HRESULT CheckFormat(const WAVEFORMATEX* format, DWORD report);
  // The device's statistic by selector (E_UNEXPECTED without a device).
  STDMETHOD(GetDeviceStatistic)(LONGLONG* value, DWORD selector, HRESULT noDevice) override;
  // The callback given to the device: context is the bus.
  static LONGLONG PlaybackDeviceCallback(IUnknown* device, DWORD message, ULONGLONG context, DWORD argument,
                                         void* data, DWORD framesRequested, DWORD framesFree, ULONGLONG reserved);
  LONGLONG OnPlaybackDeviceMessage(DWORD message, DWORD argument, void* data, DWORD framesRequested,
                                   DWORD framesFree, ULONGLONG reserved);

  // ---- the mix buffer and rate changes ----
  // Sizes the mix buffer from the mixer's buffer period and count at the bus rate; diagnostics
  // in the error details when the mixer's buffer settings leave no frames.
  HRESULT AllocateMixBuffer();
  void FreeMixBuffer();
  HRESULT ResetCounters();
  // The render side takes the requested rate and direction as a change pending at a device frame
  // (and bus position); it never waits for the control thread: S_FALSE when the bus lock is busy
  // or nothing was requested.
  HRESULT SchedulePendingRateChange(LONGLONG deviceFrame, LONGLONG busPosition);
  // Applies a pending change once the device position reaches its device frame (S_OK), else
  // S_FALSE. Safe from the render side and the position queries at once: one of them applies it.
  HRESULT ApplyPendingRateChange(LONGLONG devicePosition);
  bool RateChangeRequested() const { return m_rateChange.load(std::memory_order_acquire) != 0; }
  double CurrentRate() const { return m_currentRate.load(std::memory_order_relaxed); }
  double RequestedRate() const { return m_requestedRate.load(std::memory_order_relaxed); }
  DWORD RampWord() const { return m_ramp; }

  // ---- engine side ----
  // The bus carries the preview bus (its routes set and clear it).
  void SetPreviewFlag(bool on) { m_previewFlag.store(on ? 1 : 0); }
  bool PreviewFlag() const { return m_previewFlag.load() != 0; }
  // Output offset compensation: running with it (non-zero), its pending amount and offset (frames).
  void SetOffsetCompensation(DWORD on) { m_offsetCompensation = on; }
  void AdjustOutputOffset(LONGLONG newOffset);
  LONGLONG OutputOffset() const { return m_offset; }
  LONGLONG PendingOffset() const { return m_offsetPending; }
  void SetPendingOffset(LONGLONG frames) { m_offsetPending = frames; }
  bool DeviceOpen() const { return m_deviceOpen.load() != 0; }
  bool DeviceRunning() const { return m_deviceRunning.load() != 0; }
  bool DeviceCued() const { return m_deviceCued.load() != 0; }
  DWORD PrepareMode() const { return m_prepareMode; }
  DWORD SelfManaged() const { return m_selfManaged; }
  INT InputListCount() const { return m_inputs ? m_inputs->itemCount : 0; }
  LONGLONG DeviceSamples() const { return m_deviceSamples.load(std::memory_order_relaxed); }
  void AddDeviceSamples(LONGLONG n) { m_deviceSamples.fetch_add(n, std::memory_order_relaxed); }
  // The play-clock offset of the position (device frames at the start; -1: the device clock is
  // not read) and the latency compensation word (-1: none).
  void SetStartMarker(LONGLONG frames) { m_startMarker.store(frames); }
  LONGLONG StartMarker() const { return m_startMarker.load(); }
  void SetLatencyWord(LONGLONG frames) { m_latencyWord = frames; }
  // The anchor pair: the bus position at a device frame (the device-frame base of the last change).
  LONGLONG AnchorDeviceFrame() const { return m_anchorDevice.load(std::memory_order_relaxed); }
  LONGLONG AnchorPosition() const { return m_anchorPosition.load(std::memory_order_relaxed); }
  LONG LoopPasses() const { return m_loopPasses.load(); }
  void SetLoopPasses(LONG n) { m_loopPasses.store(n); }
  // The carry buffer: data start, capacity in frames, the silent frame before it; its fill state.
  BYTE* CarryBuffer() const { return m_carry; }
  DWORD CarryCapacity() const { return m_carryCapacity; }
  BYTE* CarryFrame() const { return m_carryFrame; }
  SIZE_T CarryBytes() const { return m_carryBytes; }
  DWORD m_carryFill = 0, m_carryRead = 0;
  // The mix buffer: aligned start, frames per mix block, per device buffer, per buffer; the look-
  // ahead, the region after the block and the spare region.
  BYTE* MixBuffer() const { return m_mix; }
  SIZE_T MixBytes() const { return m_mixBytes; }
  DWORD DeviceFrames() const { return m_deviceFrames; }
  DWORD BufferFrames() const { return m_bufferFrames; }
  DWORD SecondFrames() const { return m_secondFrames; }
  BYTE* SecondRegion() const { return m_second; }
  BYTE* SpareRegion() const { return m_spare; }
  LONGLONG LookAhead() const { return m_lookAhead; }
  // The mix buffer as a ring (the fill path keeps it): fill, read and write positions.
  DWORD m_ringFill = 0, m_ringRead = 0, m_ringWrite = 0;
  // The monitor ring: where the next monitored block lands in the mix block (back to 0 at the
  // block size) and the pending monitor count, which every monitored block lowers by its frames;
  // both start from 0 when the bus is activated.
  DWORD m_monitorRingPos = 0;
  LONGLONG m_monitorPending = 0;
  // The fill path's positions (-1: no start pending / not taken yet).
  LONGLONG m_fillPosition = 0;
  LONGLONG m_secondMarker = -1;
  // The two render position fields and their pending copies (taken over with a rate change).
  // Written with a rate change by the thread that applies it (the device's or a control thread
  // reading the play position), read by the device thread.
  std::atomic<LONGLONG> m_renderPositions[2] = {};
  std::atomic<LONGLONG> m_pendingRenderPositions[2] = {};
  void* m_renderPointer = nullptr;
  tQKRESAMPLEINSTANCE* Resampler() const { return m_resampler; }

  // ---- the render of the output (qkmixerhwrender.cpp) ----
  // Renders the whole tree under this output into the destination (the mix buffer at the mix
  // rate): the host's track audio for this output, then every bus routed here, then the
  // metronome. 0 when something was rendered, QK_S_RENDER_SILENT when the output stays silent.
  STDMETHOD(Render)(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags, DWORD channelMask,
                    double rate, void* scratch, DWORD scratchFrames, _tag_looppoint* loop,
                    tQKDEVTIMEINFO* deviceTime) override;
  // The track audio the host routes straight to this output: 0, QK_S_RENDER_SILENT (nothing
  // delivered) or QK_E_MIXEROVERRUN (the host stopped).
  HRESULT RenderOwnInput(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags, DWORD channelMask,
                         double rate, void* scratch, DWORD scratchFrames, _tag_looppoint* loop,
                         tQKDEVTIMEINFO* deviceTime);
  // Monitoring: every input of the output into the destination, unpositioned (operation 128),
  // and the monitor sources of the output with the caller's mask (0 mixes nothing).
  STDMETHOD(RenderMonitor)(void* dst, DWORD mode, DWORD frames, DWORD flags, DWORD channelMask, void* scratch,
                           DWORD scratchFrames, tQKDEVTIMEINFO* deviceTime) override;
  HRESULT MixMonitorSources(DWORD channelMask, void* dst, DWORD frames);
  // The mixer's preview bus into the destination, on the main output only.
  HRESULT RenderPreview(void* dst, LONGLONG position, DWORD frames, DWORD flags, double rate, void* scratch,
                        DWORD scratchFrames, _tag_looppoint* loop, tQKDEVTIMEINFO* deviceTime);
  // The render's positions (frames): source and graph output; the frames the host delivered.
  void SetRenderPosition(LONGLONG position) { m_srcPosition = m_graphPosition = position; }
  LONGLONG SourcePosition() const { return m_srcPosition; }
  LONGLONG GraphPosition() const { return m_graphPosition; }
  // The fill path moves the source position on after each render.
  void AdvanceRenderPosition(DWORD frames) { m_srcPosition += frames; }
  ULONGLONG HostFrames() const { return m_hostFrames; }
  void SetLoopContext(LONGLONG context) { m_loopContext = context; }
  // The count-in still to click (frames).
  void SetCountIn(LONG frames) { m_countIn = frames; }
  LONG CountIn() const { return m_countIn; }

  // ---- the device fill (qkmixerfill.cpp) ----
  // Converts up to `frames` rendered frames (bus format) into the destination (device format) with
  // the bus gain: the frames copied (0 when none are available).
  DWORD TakeRendered(void* dst, DWORD frames);
  // Takes a requested change of rate or direction as pending at the device sample counter: S_OK
  // when it did, S_FALSE otherwise (never waits for the control side).
  HRESULT UpdatePlayPosition(DWORD frames);
  double PendingRate() const { return m_pendingRate.load(std::memory_order_relaxed); }
  // The host's input buffer the metronome target mixes in (message 52) and its format; the host
  // attachment sets it.
  void SetHostInput(void* buffer, DWORD frames, const WAVEFORMATEX* format) {
    m_hostInput = buffer;
    m_hostInputFrames = frames;
    if (format) m_hostInputFormat = *format;
  }
  // The frames of silence the device gets before the first rendered frame of a transport run.
  void SetLatencySilence(LONG frames) { m_latencySilence = frames; }
  LONG PendingSilence() const { return m_pendingSilence; }
  LONGLONG FillPosition() const { return m_fillPosition; }
  // The render buffer's bookkeeping: frames rendered for the current chunk, frames not yet taken.
  DWORD m_rendered = 0, m_available = 0;
  // The held frame (device format) repeated and faded while the rate is 0.
  BYTE m_held[256] = {};
  DWORD m_heldValid = 0;
  DWORD m_stretching = 0;  // the last chunk went through the resampler
  LONG m_pendingSilence = 0, m_latencySilence = 0;
  LONG m_loopWraps[2] = {};
  LONGLONG m_loopBase = 0;
  DWORD m_renderFlags = 0, m_previewFlags = 0;
  LONGLONG m_reportedPosition = 0, m_lastReported = -1;
  DWORD m_reportedKind = 4;
  void* m_hostInput = nullptr;
  DWORD m_hostInputFrames = 0;
  WAVEFORMATEX m_hostInputFormat{};

  // ---- the transport run (qkmixertransport.cpp) ----
  HRESULT TransportStartBus(LONGLONG position);
  HRESULT TransportStopBus();
  HRESULT TransportCueBus(LONGLONG position);
  HRESULT TransportRelocateBus(LONGLONG position, LONGLONG previewEnd, const _tag_looppoint* loop);
  HRESULT SetPreviewEnd(LONGLONG end);
  // The preview positions (frames): render position, loop anchor, play position, cue position.
  LONGLONG m_previewPos[4] = {};
  LONGLONG m_previewLoopBase = 0;
  LONG m_previewWraps[2] = {};
  LONGLONG m_previewEnd = -1, m_previewEndFrames = -1;
  LONGLONG m_previewRef = 0, m_pendingPreviewRef = 0;

 protected:
  ~CQKMixerIn() override;
  void ReleaseResources() override;

 private:
  void DestroyInputList();
  void FreeCarry();
  HRESULT OpenResampler();
  void CloseResampler();
  void AllocateMeters();
  void FreeMeters();
  void ComputeFrameLength();
  // Each prepared (or active) input but the preview bus, in list order.
  template <class F>
  HRESULT ForInputs(DWORD needed, bool stopAtFailure, F f);
  bool FedByPreview() const;
  void ClearRenderCounters();
  HRESULT DeviceDeactivate();
  void SetPositionCopies(LONGLONG frame);
  SIZE_T SnapshotBytes() const;
  void ReserveSnapshots();

  IAudioOut* m_device = nullptr;
  WCHAR m_deviceName[260] = {};
  tQKLIST* m_inputs = nullptr;  // {mask, bus} records of the busses routed here (16 bytes each)
  WAVEFORMATEX m_deviceFormat{};
  WAVEFORMATEX m_openFormat{};
  std::atomic<DWORD> m_deviceRunning{0};
  std::atomic<DWORD> m_deviceCued{0};
  std::atomic<DWORD> m_deviceOpen{0};
  DWORD m_selfManaged = 0;
  tQKRESAMPLEINSTANCE* m_resampler = nullptr;
  DWORD m_resampleOptions[2] = {1, 0};
  // Mix buffer.
  void* m_mixRaw = nullptr;
  BYTE* m_mix = nullptr;
  SIZE_T m_mixBytes = 0;
  DWORD m_mixFrames = 0, m_deviceFrames = 0, m_bufferFrames = 0, m_secondFrames = 0;
  LONGLONG m_lookAhead = 0;
  BYTE* m_second = nullptr;
  BYTE* m_spare = nullptr;
  CRITICAL_SECTION m_bufferLock{};
  bool m_bufferLockMade = false;
  // Carry buffer.
  void* m_carryRaw = nullptr;
  BYTE* m_carry = nullptr;
  BYTE* m_carryFrame = nullptr;
  SIZE_T m_carryBytes = 0;
  DWORD m_carryCapacity = 0;
  std::atomic<LONGLONG> m_deviceSamples{0};
  std::atomic<LONGLONG> m_startMarker{-1};
  // Set by a cue on a control thread, read by the device thread's position reads.
  std::atomic<LONGLONG> m_latencyWord{-1};
  LONGLONG m_savedLatencyWord = -1;
  std::atomic<LONGLONG> m_lastPosition{0};
  // Rate and direction: current (the base's reverse bit), requested and pending; the change
  // flag the control side sets and the change pending at a device frame the render side takes.
  CRITICAL_SECTION m_busLock{};
  std::atomic<double> m_currentRate{1.0};
  std::atomic<double> m_requestedRate{1.0};
  std::atomic<double> m_pendingRate{1.0};
  std::atomic<DWORD> m_rateChange{0};
  DWORD m_ramp = 0;
  std::atomic<LONG> m_pending{0};  // 0 none, 1 pending, 2 being applied
  // Written by whoever schedules a change, under m_busLock and only while m_pending is 0; read by
  // whoever applies it (the device frame before the change is claimed, so atomic).
  std::atomic<LONGLONG> m_pendingDevice{0}, m_pendingPosition{0};
  // The position's anchor pair (bus position at a device frame), its saved copy, the loop passes.
  std::atomic<LONGLONG> m_anchorPosition{0};
  std::atomic<LONGLONG> m_anchorDevice{0};
  std::atomic<LONGLONG> m_savedAnchor[2] = {};
  std::atomic<LONG> m_loopPasses{0};
  std::atomic<DWORD> m_previewFlag{0};
  DWORD m_offsetCompensation = 0;
  LONGLONG m_offset = 0, m_offsetPending = 0;
  tQKSNAPSHOTLIST m_snapshots{};
  // Render positions and counters (the device thread's).
  LONGLONG m_srcPosition = 0, m_graphPosition = 0, m_loopContext = 0;
  ULONGLONG m_hostFrames = 0;
  DWORD m_graphReset = 0;
  LONG m_countIn = 0;
};
