// The mixer's MIDI record port: the capturing side of one MIDI input device. It opens the device
// with two device buffers, stamps every short message it keeps with the recording's clock, packs
// the messages into four music event buffers (16,384 bytes each) and hands each filled buffer to
// the mixer's record client on a delivery thread of its own (messages 50 and 51), passes each
// short message straight through while the mixer's MIDI devices are open (52), keeps an activity
// meter, and reports each state change (35 to 49).
//
// The event buffers are the platform's music buffers (IDirectMusicBuffer, format
// KSDATAFORMAT_SUBTYPE_DIRECTMUSIC): one event after the other, each a 20-byte DMUS_EVENTHEADER
// (byte count, channel group, time as an offset from the buffer's start time in 100-ns units,
// flags; DMUS_EVENT_STRUCTURED for a short message) followed by its bytes, padded to 8 bytes.
// A client reads them with GetStartTime and GetNextEvent during messages 50 and 51.
//
// Threads: the device's callback thread packs, the delivery thread delivers, the mixer's control
// thread changes the state. The lock guards the buffer indexes, states and the start time and is
// never held while anyone waits. The callback thread waits for a free buffer only briefly: when
// the client keeps every buffer, messages are dropped and counted. Stop waits a bounded time for
// the delivery of what was captured before it.
#pragma once

#include <atomic>

#include "engine/mixer/qkmidiif.h"

class CMIDIMixOut;

// What a record port needs of its mixer.
struct IQKMIDIRecordOwner {
  // A port's message (code, data, data word, flags word, time, units, device time record) ->
  // the record client's answer.
  virtual HRESULT PostMIDIOutPortMessage(CMIDIMixOut* port, DWORD code, void* data, DWORD dataWord, DWORD flags,
                                         LONGLONG time, DWORD units, const tQKDEVTIMEINFO* record) = 0;
  virtual DWORD MIDIRunState() = 0;
  virtual DWORD MIDIModeWord() = 0;
  virtual DWORD MIDIOptions() = 0;
  virtual HRESULT BeginMIDIUpdate() = 0;
  virtual HRESULT EndMIDIUpdate() = 0;
  virtual void NotifyHostMIDIOutPort(CMIDIMixOut* port) = 0;
  // The music object the event buffers are made by (counted; E_NOINTERFACE without one).
  virtual HRESULT GetMusicObject(IDirectMusic** music) = 0;
  // The device buffer period (100 ns) and count (zeros when unknown).
  virtual void GetMIDIBufferInfo(LONGLONG* period, DWORD* count) = 0;
  // The recording's time conversion of a stamp (100 ns).
  virtual LONGLONG ConvertRecordTime(LONGLONG time) = 0;

 protected:
  ~IQKMIDIRecordOwner() = default;
};

class QK_API CMIDIMixOut final : public IQKMIDIMixerOut {
 public:
  enum : DWORD {
    kEnabled = 0x1,
    kOpen = 0x2,
    kDeviceRequested = 0x4,
    kPrepared = 0x8,
    kDeviceOpen = 0x10,
    kCued = 0x20,
    kDeviceCued = 0x40,
    kActive = 0x80,
    kRecording = 0x100,
    kStopping = 0x200,
    kDeviceRunning = 0x400,
    kShared = 0x800,
  };
  static constexpr DWORD kBufferCount = 4;
  static constexpr DWORD kBufferBytes = 16384;
  static constexpr DWORD kDeviceBuffers = 2;
  static constexpr DWORD kActivityRecords = 100;
  // How long the callback thread waits for a free event buffer before it drops the message, and
  // how long Stop waits for the delivery of what was captured (ms).
  static constexpr DWORD kFullWaitMs = 20;
  static constexpr DWORD kStopDrainMs = 1000;

  // The device is counted (may be null).
  CMIDIMixOut(IQKMIDIRecordOwner* mixer, IMIDIIn* device, DWORD index);
  ~CMIDIMixOut();

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(QueryDeviceInterface)(REFIID riid, void** out) override;
  STDMETHOD(GetName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(SetName)(LPCWSTR text) override;
  STDMETHOD(GetLabel)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(SetLabel)(LPCWSTR text) override;
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(GetDriverModel)(DWORD* kind) override;
  STDMETHOD(Enable)(DWORD on) override;
  STDMETHOD(IsDisabled)() override { return (m_state.load() & kEnabled) ? 0 : 1; }
  STDMETHOD_(DWORD, GetIndex)() override { return m_index; }
  STDMETHOD(SetPortNumber)(LONG number) override {
    m_number = number;
    return S_OK;
  }
  STDMETHOD_(LONG, GetPortNumber)() override { return m_number; }
  STDMETHOD_(GUID*, GetDeviceId)(GUID* id) override;
  STDMETHOD(SetUserData)(ULONGLONG data, DWORD word) override {
    m_userData = data;
    m_userWord = word;
    return S_OK;
  }
  STDMETHOD(GetUserData)(ULONGLONG* data, DWORD* word) override {
    if (data) *data = m_userData;
    if (word) *word = m_userWord;
    return S_OK;
  }
  STDMETHOD(SetUserValue)(DWORD value) override {
    m_userValue = value;
    return S_OK;
  }
  STDMETHOD_(DWORD, GetUserValue)() override { return m_userValue; }
  STDMETHOD(Reserved20)() override { return E_NOTIMPL; }
  STDMETHOD(GetActivity)(float* level, DWORD* flags) override;
  STDMETHOD(Reserved22)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved23)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved24)(void** out) override {
    if (out) *out = nullptr;
    return S_FALSE;
  }
  STDMETHOD(OnDeviceMessage)(IMIDIIn* device, DWORD message, DWORD_PTR first, DWORD_PTR second, DWORD index,
                             void* data, DWORD count) override;

  // The mixer's side (position, units and record are passed on with the messages).
  HRESULT Open();
  HRESULT Close();
  HRESULT Prepare();
  HRESULT Unprepare();
  HRESULT CreateBuffers();
  HRESULT OpenDevice();
  HRESULT CloseDevice();
  HRESULT CueDevice();
  HRESULT StartDevice();
  HRESULT StopDevice();
  HRESULT Cue(LONGLONG position, DWORD units, const tQKDEVTIMEINFO* record);
  HRESULT Start(LONGLONG position, DWORD units, const tQKDEVTIMEINFO* record);
  HRESULT Stop(LONGLONG position, DWORD units, const tQKDEVTIMEINFO* record);
  HRESULT Activate();
  HRESULT Deactivate();
  void UpdateDeviceFlags();
  void SetDeviceRequested(bool on) {
    if (on) m_state.fetch_or(kDeviceRequested);
    else m_state.fetch_and(~kDeviceRequested);
  }
  // Kept open: a shared device while the mixer's options bit 12 is set.
  bool KeptOpen() const;
  DWORD State() const { return m_state.load(); }
  IMIDIIn* Device() const { return m_device; }
  // Short messages the callback thread had to drop because no event buffer was free.
  DWORD DroppedMessages() const { return m_dropped.load(); }

  // The device callback (the port is its context).
  static HRESULT DeviceCallback(IMIDIIn* device, DWORD message, ULONGLONG context, DWORD_PTR first, DWORD_PTR second,
                                DWORD index, void* data, DWORD count);

 private:
  struct EventBuffer {
    IDirectMusicBuffer* buffer = nullptr;
    DWORD state = 1;  // 1 free or filling, 4 full
    HANDLE free = nullptr;  // manual reset, signalled while free
  };
  struct Activity {
    float level;
    DWORD flags;
    LONGLONG deviceTime;
  };

  HRESULT Post(DWORD code, LONGLONG time = -1, void* data = nullptr, DWORD dataWord = 0, DWORD units = 1,
               const tQKDEVTIMEINFO* record = nullptr);
  bool Capturing() const;
  LONGLONG StampNow() const;
  void OnShortMessage(DWORD message, DWORD deviceTime, bool first);
  void OnLongMessage(DWORD deviceTime, DWORD index, const void* data, DWORD count);
  // Packs one event into the write buffer, moving on when it is full; false when dropped.
  // A stamp of -1 stamps the event with the recording's clock when it is first packed.
  bool PackEvent(LONGLONG stamp, DWORD message, const BYTE* bytes, DWORD count);
  void AddActivity(float level, DWORD deviceTime);
  void ReleaseBuffers();
  void StopThread();
  void FreeTables();
  void FlushAll();
  static DWORD WINAPI ThreadMain(LPVOID self);
  void DeliveryRound();
  DWORD Now() const;

  std::atomic<ULONG> m_refs{0};
  std::atomic<DWORD> m_state{0};
  WCHAR m_name[260]{};
  WCHAR m_label[260]{};
  IQKMIDIRecordOwner* m_mixer;
  IMIDIIn* m_device;  // counted
  DWORD m_index;
  LONG m_number = 0;
  ULONGLONG m_userData = 0;
  DWORD m_userWord = 0;
  DWORD m_userValue = 0;
  DWORD m_deviceCount = kDeviceBuffers;
  DWORD m_deviceSize = kBufferBytes;
  void** m_deviceTable = nullptr;
  void** m_spareTable = nullptr;
  CRITICAL_SECTION m_lock{};
  bool m_lockReady = false;
  EventBuffer m_buffers[kBufferCount];
  std::atomic<DWORD> m_bufferCount{0};
  DWORD m_write = 0;
  DWORD m_read = 0;
  LONG m_delivering = -1;  // the buffer in a client's hands (under m_lock)
  std::atomic<DWORD> m_waitMs{INFINITE};
  HANDLE m_wake = nullptr;
  HANDLE m_thread = nullptr;
  Activity* m_activity = nullptr;  // kActivityRecords, a ring (under m_lock)
  DWORD m_activityRead = 0, m_activityUsed = 0;
  float m_lastLevel = 0;
  DWORD m_lastFlags = 0;
  LONGLONG m_period = 1000000;
  DWORD m_periodMs = 100;
  LONGLONG m_startTime = 0;
  DWORD m_startTick = 0;
  std::atomic<DWORD> m_lastEventTick{0};
  std::atomic<DWORD> m_lastCallbackTick{0};
  DWORD m_activeTick = 0;
  LONGLONG m_activeTime = 0;
  std::atomic<DWORD> m_dropped{0};
  std::atomic<bool> m_overflow{false};  // every buffer was full at the last drop
};
