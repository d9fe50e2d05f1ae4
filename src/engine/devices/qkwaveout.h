// The wave-out playback device: its playback thread asks the owner to fill each free buffer and
// queues it with the driver, keeping a latency target of queued frames; it pre-rolls the paused
// device before starting, reports positions that never go back, and can follow a reference clock
// or a master device by resampling each buffer slightly (drift correction). The null device plays
// into nothing at the pace of the millisecond clock.
#pragma once

#include <vector>

#include "audio/dsp/qkresample.h"
#include "engine/devices/qkwavedev.h"

// Declares the wave-out device as a reference-counted COM-style object behind IAudioOut. Control
// arrives through the interface calls, while ThreadMain and Pump run the playback side, and words
// such as m_state, m_command, m_timeout and m_ratio are atomics so that both sides can use them
// without tearing. The rounds, the pump and the device set-up are virtual, which lets the null
// device below replace them and keep the shared bookkeeping.
class CWaveAudioOutput : public IAudioOut {
 public:
  // Separate bits of one state word, so that they combine: open and paused is 1 | 4 = 5.
  enum : DWORD { kOpen = 1, kRunning = 2, kPaused = 4, kSourceEnded = 0x80 };

  explicit CWaveAudioOutput(UINT deviceId);
  virtual ~CWaveAudioOutput();

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  // S_FALSE still passes a SUCCEEDED test, while the E_NOTIMPL of Reserved8 fails it, so callers
  // that test only for success treat these two slots differently.
  STDMETHOD(Reserved3)() override { return S_FALSE; }
  STDMETHOD(Reserved4)() override { return S_OK; }
  STDMETHOD(AdviseSink)(IAudioOutNotify* sink, ULONGLONG cookie, DWORD* id) override;
  STDMETHOD(UnadviseSink)(DWORD id) override;
  STDMETHOD(Reserved7)() override { return S_OK; }
  STDMETHOD(Reserved8)() override { return E_NOTIMPL; }
  STDMETHOD(GetLabel)(LPWSTR buffer, DWORD size) override { return CopyName(buffer, size, m_label); }
  STDMETHOD(SetLabel)(LPCWSTR text) override { SetName(m_label, text); return S_OK; }
  STDMETHOD(GetExtraText)(LPWSTR buffer, DWORD size) override { return CopyName(buffer, size, m_extra); }
  STDMETHOD(GetDisplayName)(LPWSTR buffer, DWORD size) override;
  STDMETHOD(SetDisplayName)(LPCWSTR text) override { SetName(m_display, text); return S_OK; }
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD size) override { return CopyName(buffer, size, m_name); }
  STDMETHOD(GetChannelNames)(LPWSTR left, DWORD leftSize, LPWSTR right, DWORD rightSize) override;
  STDMETHOD(SetChannelNames)(LPCWSTR left, LPCWSTR right) override;
  STDMETHOD(GetDefaultChannelNames)(LPWSTR left, DWORD leftSize, LPWSTR right, DWORD rightSize) override;
  STDMETHOD(IsFormatSupported)(const WAVEFORMATEX* format) override;
  STDMETHOD(Open)(const WAVEFORMATEX* format, void** buffers, DWORD* frames, DWORD* count, LONGLONG* latency,
                  AudioDeviceCallback callback, ULONGLONG context) override;
  STDMETHOD(Close)() override;
  STDMETHOD(Start)(DWORD startTimeMs) override;
  STDMETHOD(Stop)() override;
  STDMETHOD(Cue)() override;
  STDMETHOD(Write)(void* data, DWORD frames) override;
  STDMETHOD(GetPositionFrames)(ULONGLONG* frames) override;
  STDMETHOD(GetPositionTime)(LONGLONG* time) override;
  // Fails without touching the output, so a caller must not read the value afterwards.
  STDMETHOD(GetStatistic)(LONGLONG*, DWORD) override { return E_FAIL; }
  STDMETHOD(GetRenderedTime)(LONGLONG* time) override;
  STDMETHOD(GetPlayedFrames)(ULONGLONG* frames) override;
  STDMETHOD(SetRate)(double ratio) override;
  STDMETHOD(GetMeasuredRate)(double* rate, ULONGLONG* frames) override;
  STDMETHOD(SetLatency)(LONGLONG latency) override;
  STDMETHOD(GetLatency)(LONGLONG* latency) override;
  STDMETHOD(GetProperty)(DWORD id, DWORD* value) override;
  STDMETHOD(SetProperty)(DWORD id, const DWORD* value) override;
  STDMETHOD(SetSyncMaster)(IAudioOut* master) override;
  STDMETHOD(SetReferenceClock)(IReferenceClock* clock) override;
  STDMETHOD(Reserved38)() override { return S_OK; }
  // Kept apart from the constructor because a virtual call made there would not reach the override
  // in CNullAudioOutput.
  virtual HRESULT InitDevice();

  // For tests and the owner's view of the drift correction.
  double Ratio() const { return m_ratio.load(); }
  // This and the next three getters return plain members without a lock, unlike the atomic loads
  // of the ratio, timeout and wake count; read them while no other thread is changing the buffer
  // plan.
  DWORD BufferCount() const { return m_count; }
  DWORD NominalFrames() const { return m_nominal; }
  DWORD CapacityFrames() const { return m_capacity; }
  LONGLONG TargetFrames() const { return m_target; }
  DWORD WakeTimeout() const { return m_timeout.load(); }
  ULONGLONG Wakes() const { return m_wakes.load(); }

 protected:
  // One advised listener. The id is what AdviseSink hands back and UnadviseSink takes, so a sink
  // can be found again without comparing pointers.
  struct SinkNode {
    IAudioOutNotify* sink;
    DWORD id;
    ULONGLONG cookie;
  };
  enum Note { kOpened, kClosed, kStarted, kCued, kStopped, kChanged, kWoke };
  void TellSinks(Note note, LONGLONG value = 0);
  LONGLONG Callback(DWORD message, DWORD index = 0, void* data = nullptr, DWORD asked = 0, DWORD room = 0);
  HRESULT ProbeFormat(WAVEFORMATEX* f, bool query) const;
  // Sizes the ring from the latency or the caller's buffers; allocates buffers and headers.
  HRESULT PlanBuffers(void** buffers, DWORD* frames, DWORD* count, LONGLONG* latency);
  void FreeBuffers();
  HRESULT Played(ULONGLONG* frames);
  void ResetTracking();
  void Reclaim();
  void PrepareRatio(bool cue);
  void MeasureAtStop();
  void DriftCheck();
  double Clamp(double ratio) const;
  DWORD ClockNow() const;
  // The frames to ask the owner for into header h, and the room left in it.
  DWORD PlayAsk(const WAVEHDR* h, DWORD* room) const;
  virtual void PlayRound();
  void PrerollRound();
  // CreateThread accepts only a plain function, so the method is static and the object travels in
  // the void pointer.
  static DWORD WINAPI ThreadMain(LPVOID self);
  virtual DWORD WINAPI Pump();

  QkRefCount m_ref;
  UINT m_deviceId;
  CRITICAL_SECTION m_lockA{}, m_lockB{};
  // A critical section may be entered or deleted only after it has been initialised, and zeroed
  // storage does not count as that, hence a flag of its own.
  bool m_locks = false;
  std::atomic<DWORD> m_state{0};
  std::atomic<bool> m_prerollFailed{false};
  AudioDeviceCallback m_callback = nullptr;
  ULONGLONG m_context = 0;
  LONG m_bias = 0;
  WAVEFORMATEX m_format{};
  HANDLE m_thread = nullptr, m_wake = nullptr, m_preroll = nullptr;
  // INFINITE lets a wait end only by a signal; a finite value would also wake the waiter by time.
  std::atomic<DWORD> m_timeout{INFINITE};
  std::atomic<DWORD> m_command{kCmdIdle};
  std::atomic<ULONGLONG> m_wakes{0};
  DWORD m_defaultCount = 4, m_bufferBytes = 0, m_ring = 0, m_count = 0;
  std::atomic<DWORD> m_queuedCount{0};
  LONGLONG m_target = 0, m_queued = 0, m_submitted = 0, m_held = 0;
  DWORD m_nominal = 0, m_capacity = 0;
  DWORD m_minFill = 256, m_granularity = 1;
  WCHAR m_name[kNameChars]{}, m_display[kNameChars]{}, m_label[kNameChars]{}, m_extra[kNameChars]{};
  WCHAR m_left[kNameChars]{}, m_right[kNameChars]{};
  WAVEOUTCAPSW m_caps{};
  bool m_extrapolate = false;
  // Minus one cannot be a real position, whereas 0 can, so it marks that nothing has been read
  // yet; m_highest starts the same way.
  LONGLONG m_lastRaw = -1;
  DWORD m_lastRawTime = 0;
  LONGLONG m_highest = -1;
  // Kept in 64 bits because a 32-bit byte count would wrap: at 44100 Hz, 16-bit stereo, 4294967296
  // / 176400 is about 24348 seconds, under seven hours.
  std::atomic<ULONGLONG> m_bytesSubmitted{0};
  DWORD m_startTime = 0, m_startTick = 0;
  LONGLONG m_startFrames = 0;
  LONGLONG m_toSkip = 0, m_skipped = 0;
  // Drift correction.
  std::atomic<double> m_ratio{1.0};
  double m_minRatio = 0.25, m_maxDeviation = 0.1;
  bool m_nonPcm = false;
  double m_measured = 0, m_clockRate = 0;
  IAudioOut* m_masterOut = nullptr;
  IAudioIn* m_masterIn = nullptr;
  bool m_ownMaster = false;
  IReferenceClock* m_clock = nullptr;
  ULONGLONG m_baseFrames = 0;
  DWORD m_baseTime = 0;
  bool m_measuredOnce = false;
  LONGLONG m_lastDelta = 0;
  ULONGLONG m_lastChecked = 0, m_masterStored = 0;
  // The master and the clock are held as void pointers, so a record can compare their identity but
  // cannot call or release them.
  struct SyncRecord {
    double ratio = 1.0;
    LONGLONG position = 0, stopPosition = 0;
    DWORD rate = 0;
    void* master = nullptr;
    void* clock = nullptr;
  };
  // Starts with one default record, so that index 0 in m_currentSync is valid from the beginning.
  std::vector<SyncRecord> m_sync{SyncRecord{}};
  size_t m_currentSync = 0;
  tQKRESAMPLEINSTANCE* m_resampler = nullptr;
  HWAVEOUT m_wave = nullptr;
  bool m_prefer24 = false, m_hold = false;
  DWORD m_prop68 = 0;
  WAVEHDR** m_headers = nullptr;
  WAVEHDR* m_headerBlock = nullptr;
  std::vector<HGLOBAL> m_buffers;
  bool m_ownPointers = false;
  std::vector<SinkNode> m_sinks;
};

// Shares the base's names, sinks, reference count and state but replaces the calls that would need
// a driver. Cue, GetPositionFrames and GetLatency are not overridden, so the base versions run on
// this object too, and a change to them affects both devices.
class CNullAudioOutput : public CWaveAudioOutput {
 public:
  explicit CNullAudioOutput(UINT deviceId) : CWaveAudioOutput(deviceId) {}

  STDMETHOD(GetDisplayName)(LPWSTR buffer, DWORD size) override;
  STDMETHOD(IsFormatSupported)(const WAVEFORMATEX* format) override;
  STDMETHOD(Open)(const WAVEFORMATEX* format, void** buffers, DWORD* frames, DWORD* count, LONGLONG* latency,
                  AudioDeviceCallback callback, ULONGLONG context) override;
  STDMETHOD(Close)() override;
  STDMETHOD(Start)(DWORD startTimeMs) override;
  STDMETHOD(Stop)() override;
  STDMETHOD(Write)(void* data, DWORD frames) override;
  STDMETHOD(GetPositionTime)(LONGLONG* time) override;
  STDMETHOD(GetRenderedTime)(LONGLONG* time) override;
  STDMETHOD(GetPlayedFrames)(ULONGLONG* frames) override;
  STDMETHOD(SetRate)(double ratio) override;
  STDMETHOD(GetMeasuredRate)(double* rate, ULONGLONG* frames) override;
  STDMETHOD(SetLatency)(LONGLONG latency) override;
  STDMETHOD(GetProperty)(DWORD id, DWORD* value) override;
  STDMETHOD(SetProperty)(DWORD id, const DWORD* value) override;
  STDMETHOD(SetSyncMaster)(IAudioOut* master) override;
  STDMETHOD(SetReferenceClock)(IReferenceClock* clock) override;
  HRESULT InitDevice() override;

 protected:
  void PlayRound() override;
  DWORD WINAPI Pump() override;
  // PrerollRound is not virtual in the base, so base code that calls it is not routed here; this
  // one has to be called by its own name.
  void NullPreroll();
};
