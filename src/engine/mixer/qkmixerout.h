// The mixer's port: one per input device of the driver; it owns the record device. It can be
// enabled, requested and armed, takes a bus of the mixer as its source, checks formats against its
// device and runs the device's open, cue, start, stop and close for the mixer's device set. Its
// clients are the busses that take their input from it: the recording side (qkrecordport.cpp)
// delivers what the record device records to them and to the recording client, and feeds the
// monitor rings the busses read.
#pragma once

#include <atomic>

#include "base/qklist.h"
#include "engine/mixer/qkmixerif.h"
#include "engine/mixer/qkrecord.h"

class CQKMixer;

// Port flags (the 32-bit state word).
#define QKPORT_ENABLED 0x1u
#define QKPORT_REQUESTED 0x2u
#define QKPORT_CLIENT 0x4u        // record client attached
#define QKPORT_DEVICE_OPEN 0x8u
#define QKPORT_CUED 0x10u
#define QKPORT_RUNNING 0x20u
#define QKPORT_PASS 0x40u         // record pass: start offset computed
#define QKPORT_ARMED 0x80u
#define QKPORT_CUE_RECORD 0x100u  // may record while a cue is in progress
#define QKPORT_RECORDING 0x200u
#define QKPORT_HOLD 0x400u

// The recording client hears message 67 after each delivery while the port records.
#define QKPORT_WANTS_67 QKPORT_RECORDING

class QK_API CQKMixerOut final : public QkMixerOutDefaults {
 public:
  // Told of every port destruction (the port's name) before the block is freed; for tests.
  typedef void (*DestroyHook)(LPCWSTR name);
  static void SetDestroyHook(DestroyHook hook);

  explicit CQKMixerOut(CQKMixer* mixer);
  CQKMixerOut(const CQKMixerOut&) = delete;
  CQKMixerOut& operator=(const CQKMixerOut&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;

  // ---- names, labels, values ----
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(GetName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(DeviceCall9)(ULONGLONG a, ULONGLONG b, ULONGLONG c) override;
  STDMETHOD(DeviceCall11)(ULONGLONG a, ULONGLONG b, ULONGLONG c) override;
  STDMETHOD(DeviceCall12)(ULONGLONG a, ULONGLONG b, ULONGLONG c) override;
  STDMETHOD(GetLabel)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(SetLabel)(LPCWSTR text) override;
  STDMETHOD(GetChannelLabels)(LPWSTR left, DWORD leftChars, LPWSTR right, DWORD rightChars) override;
  STDMETHOD_(DWORD, GetValueA)() override { return m_valueA; }
  STDMETHOD_(DWORD, GetValueB)() override { return m_valueB; }
  STDMETHOD_(LONG, GetValueC)() override { return m_valueC; }
  STDMETHOD(SetValueC)(LONG value) override {
    m_valueC = value;
    return S_OK;
  }
  STDMETHOD(SetValueD)(DWORD value) override {
    m_valueD = value;
    return S_OK;
  }
  STDMETHOD_(DWORD, GetValueD)() override { return m_valueD; }

  // ---- enable and request ----
  STDMETHOD(SetEnabled)(DWORD on) override;
  STDMETHOD(IsEnabled)() override { return (Flags() & QKPORT_ENABLED) ? S_OK : S_FALSE; }
  STDMETHOD_(DWORD, AddRequest)() override;
  STDMETHOD_(DWORD, ReleaseRequest)() override;
  STDMETHOD_(DWORD, GetRequestCount)() override { return m_requests.load(); }
  STDMETHOD(SetRequested)(DWORD on) override;
  STDMETHOD(IsRequested)() override { return (Flags() & QKPORT_REQUESTED) ? S_OK : S_FALSE; }

  // ---- source (the clients are the recording side's client busses, below) ----
  STDMETHOD(SetSource)(IQKMixerIn* bus, DWORD channelMask) override;
  STDMETHOD(GetSource)(IQKMixerIn** bus) override;

  // ---- device settings, levels, formats, properties ----
  STDMETHOD(SetDeviceSetting)(DWORD value) override;
  STDMETHOD(QueryDeviceSetting)() override;
  STDMETHOD(DeviceCall16)(ULONGLONG a, ULONGLONG b, ULONGLONG c) override;
  STDMETHOD(DeviceCall18)(ULONGLONG a, ULONGLONG b, ULONGLONG c) override;
  STDMETHOD(DeviceCall17)(ULONGLONG a, ULONGLONG b, ULONGLONG c) override;
  STDMETHOD(Reserved35)() override { return S_OK; }
  STDMETHOD(GetPeak)(float* levels, DWORD* clips) override;
  STDMETHOD(Reserved37)() override { return S_OK; }
  STDMETHOD(Reserved38)(LONGLONG* out) override;
  STDMETHOD(GetFormat)(WAVEFORMATEX* format) override;
  STDMETHOD(SetFormat)(const WAVEFORMATEX* format) override;
  STDMETHOD(GetProperty)(DWORD id, void* value) override;
  STDMETHOD(SetProperty)(DWORD id, const void* value) override;
  STDMETHOD(CheckFormat)(const WAVEFORMATEX* format, DWORD report) override;

  // ---- arming ----
  STDMETHOD(Arm)() override;
  STDMETHOD(Disarm)() override;
  STDMETHOD(SetHold)() override;
  STDMETHOD(ClearHold)() override;

  STDMETHOD(Destroy)(DWORD flags) override;

  // ---- engine side ----
  // Takes a counted reference to the device; the port's name (32 characters) and the device's
  // property 11 come from it.
  void AttachDevice(IAudioIn* device);
  IAudioIn* Device() const { return m_device; }
  DWORD Flags() const { return m_flags.load(); }
  void SetFlag(DWORD bits, bool on) {
    if (on)
      m_flags.fetch_or(bits);
    else
      m_flags.fetch_and(~bits);
  }
  // The port name refreshed from the device (a device-name change).
  void RefreshName();
  LONGLONG ManualOffset() const { return m_manualOffset; }
  // Output offset compensation while recording (flag 0x200): its pending amount and offset.
  void AdjustOutputOffset(LONGLONG newOffset);
  LONGLONG OutputOffset() const { return m_offset; }
  LONGLONG PendingOffset() const { return m_offsetPending; }
  void SetPendingOffset(LONGLONG frames) { m_offsetPending = frames; }
  // Record counters reset and the start offset in frames taken from the manual record offset,
  // at the port's sample rate; sets the record-pass flag (before a device set opens).
  void BeginRecordPass();
  LONG StartOffsetFrames() const { return m_startOffsetFrames; }

  // ---- the record device in the mixer's device set ----
  HRESULT OpenRecordDevice();
  HRESULT CueRecordDevice();
  HRESULT StartRecordDevice();
  HRESULT StopRecordDevice();
  HRESULT CloseRecordDevice();
  // The callback given to the record device: context is the port.
  static LONGLONG RecordDeviceCallback(IUnknown* device, DWORD message, ULONGLONG context, DWORD argument, void* data,
                                       DWORD framesRequested, DWORD framesFree, ULONGLONG reserved);

  // ---- recording: client busses, delivery and monitoring (qkrecordport.cpp) ----
  // Operations 25 to 27: the client busses that take their input from this port.
  STDMETHOD(AddClient)(void* client, DWORD flag) override;
  STDMETHOD(GetClient)(LONG index, void** client) override;
  STDMETHOD(RemoveClient)(void* client, DWORD flag) override;
  HRESULT AddClientBus(IQKMixerIn* bus, DWORD select);
  HRESULT GetClientBus(LONG index, IQKMixerIn** bus);
  HRESULT RemoveClientBus(IQKMixerIn* bus, DWORD select);
  // A recorded chunk to every client bus: pre-roll, render in input mode, messages 66 and 67.
  HRESULT DeliverRecordedChunk(const void* frames, DWORD count, LONGLONG position, DWORD recordFlag);
  // The double buffer (render and scratch halves) and the client busses' buffers, sized from the
  // record device's latency.
  HRESULT AllocRecordBuffers();
  void FreeRecordBuffers();
  // The record device's callback target (message 960: a recorded buffer).
  HRESULT OnDeviceMessage(DWORD message, DWORD value, void* buffer, DWORD frames);
  HRESULT DeliverRecordedBuffer(const void* buffer, DWORD frames);
  HRESULT DeliverRecordedBufferChunked(const void* buffer, DWORD frames, DWORD recordFlag);
  HRESULT FeedMonitorRings(const void* frames, LONGLONG position, DWORD count);
  // Mixes the ring this port keeps for the bus into the destination (bus format).
  HRESULT ReadMonitorRing(IQKMixerIn* bus, DWORD requestMask, const WAVEFORMATEX* busFormat, void* dst,
                          DWORD frames);
  // Engine side: the recording client's callbacks, formats, block size, monitor mode and rings
  // (a null bus sets the main ring; frames 0 removes the ring), the record position and the
  // record offset the next delivery applies once.
  void SetRecordClient(QkPortRecordCallback direct, QkPortChunkCallback chunk, ULONGLONG context,
                       const WAVEFORMATEX* clientFormat);
  void SetRecordFormats(const WAVEFORMATEX& recorded, const WAVEFORMATEX& render);
  void SetBlockSize(DWORD frames) { m_rec.blockSize = frames; }
  void SetMonitorMode(DWORD mode) { m_rec.monitorMode = mode; }
  // The delivery's bits of the port flags (QKPORT_WANTS_67); the others are left as they are.
  void SetRecordFlags(DWORD flags) { SetFlag(QKPORT_WANTS_67, (flags & QKPORT_WANTS_67) != 0); }
  HRESULT SetMonitorRing(IQKMixerIn* bus, DWORD mask, DWORD frames);
  void FreeMonitorRings();
  void SetRecordPositionFrames(LONGLONG frames);
  void SetRecordOffset(LONG frames) { m_recordOffset = frames; }
  tQKPORTRECORD& RecordState() { return m_rec; }
  // ---- the recording client and record positions (qkportrecord.cpp) ----
  STDMETHOD(AttachRecordClient)(const WAVEFORMATEX* format, QkPortRecordCallback whole, QkPortChunkCallback chunk,
                                ULONGLONG context) override;
  STDMETHOD(DetachRecordClient)() override;
  STDMETHOD(StartRecord)(LONGLONG position) override;
  STDMETHOD(StopRecord)() override;
  STDMETHOD(SetRecordPosition)(LONGLONG position) override;
  STDMETHOD(SetRecordLoop)(DWORD value, const _tag_looppoint* loop) override;
  STDMETHOD(GetRecordPosition)(LONGLONG* position) override;
  STDMETHOD(GetLoopRecordPosition)(LONGLONG* frames) override;
  // Frames of the record offset to apply now (at most the limit); the offset is measured once
  // per recording and keeps its sign.
  LONG ComputeRecordOffset(LONG limit);
  // The record ring of twice the device latency (message 64 to the client): S_OK or
  // E_OUTOFMEMORY; the client busses' buffers follow (a failure there ends their walk only).
  HRESULT AllocateRecordRing();
  // The chunk client's buffer of one device latency in the client format (message 65 first when
  // one is there).
  HRESULT AllocateChunkBuffer();
  void FreeRingAndChunk();
  // After a buffer-size change, with the record device open: client message 54, the record ring
  // and the chunk buffer made anew from the device latency, the client busses' buffers again,
  // message 56. The chunk form's answer to 56 when the port has only that form, else S_OK.
  HRESULT ResizeRecordBuffer();
  LONGLONG RecordStart() const { return m_recordStart; }
  LONGLONG RecordEnd() const { return m_recordEnd; }

 private:
  ~CQKMixerOut() = default;
  void ClearSources();
  HRESULT SetSourceByMask(DWORD mask);
  void SetRegisteredBus(IQKMixerIn* bus);
  void ApplyStartOffset();
  DWORD FillRing(tQKMONITORRING& ring, const BYTE* frames, DWORD count);

  CQKMixer* m_mixer;  // the owner; not counted
  std::atomic<ULONG> m_refs{0};
  IQKMixerIn* m_source = nullptr;         // counted
  tQKLIST* m_entries = nullptr;           // client entries: {source (counted), mask, buffer, frames}
  IQKMixerIn* m_registeredBus = nullptr;  // counted
  DWORD m_valueD = 0;
  std::atomic<DWORD> m_requests{0};
  std::atomic<DWORD> m_flags{0};
  DWORD m_valueA = 8;
  DWORD m_valueB = 0;
  LONG m_valueC = -1;
  IAudioIn* m_device = nullptr;  // counted
  DWORD m_deviceProperty11 = 0;
  DWORD m_property129 = 0;
  double m_gain = 1.0;
  DWORD m_deviceSetting = 0;
  WAVEFORMATEX m_deviceFormat{};
  WAVEFORMATEX m_openFormat{};
  WCHAR m_name[32] = {};
  WCHAR m_label[260] = {};
  DWORD m_offsetMode = 1;
  LONGLONG m_manualOffset = 0;  // 100 ns (property 145)
  LONG m_startOffsetFrames = 0;
  LONGLONG m_offset = 0, m_offsetPending = 0;
  // Delivery, client busses, buffers and monitor rings; the record client's format is its chunk
  // descriptor's.
  tQKPORTRECORD m_rec;
  LONG m_recordOffset = 0;
  // Record positions (frames of the device format).
  LONGLONG m_recordStart = 0, m_recordBase = 0;
  LONGLONG m_recordEnd = 0x7FFFFFFFFFFFFFFFLL;  // set when a recording stops
  DWORD m_offsetComputed = 0, m_measureOffset = 0;
  LONG m_remainingOffset = 0, m_manualOffsetFrames = 0;
  _tag_looppoint m_recordLoop{};
};
