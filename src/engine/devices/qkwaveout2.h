// The second wave-out playback device: a stereo device over one wave-out device that pulls its
// audio from the owner's callback into buffers of its own, serviced by a thread of its own or by
// its class's thread; or a port of a multi-channel device (one stereo pair of its channels), which
// owns no wave-out handle and whose audio the device pulls into its own buffers.
#pragma once

#include "engine/devices/qkwavedev.h"

class CWaveAudioOutput2 : public IAudioOut {
 public:
  // Standalone: the class that owns it. Port: the multi-channel device and the port index.
  CWaveAudioOutput2(CWaveAudioClass* owner, UINT deviceId);
  CWaveAudioOutput2(CWaveAudioDevice* owner, UINT deviceId, int portIndex);
  virtual ~CWaveAudioOutput2();
  // As the input's: the class lets its devices go of it before it lets go of them.
  void DetachClass() { m_class = nullptr; }

  // IUnknown
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  // IAudioOut
  STDMETHOD(Reserved3)() override { return HRESULT(m_user); }
  STDMETHOD(Reserved4)() override { return S_OK; }
  STDMETHOD(AdviseSink)(IAudioOutNotify*, ULONGLONG, DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(UnadviseSink)(DWORD) override { return E_NOTIMPL; }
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
  STDMETHOD(Write)(void*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetPositionFrames)(ULONGLONG* frames) override;
  STDMETHOD(GetPositionTime)(LONGLONG* time) override;
  // The counter query of the slot after GetPositionTime (the mixer's device statistics).
  STDMETHOD(GetStatistic)(LONGLONG* value, DWORD selector) override { return GetCounter(value, selector); }
  HRESULT GetCounter(LONGLONG* value, DWORD selector);
  STDMETHOD(GetRenderedTime)(LONGLONG* time) override;
  STDMETHOD(GetPlayedFrames)(ULONGLONG* frames) override;
  STDMETHOD(SetRate)(double) override { return E_NOTIMPL; }
  STDMETHOD(GetMeasuredRate)(double*, ULONGLONG*) override { return E_NOTIMPL; }
  STDMETHOD(SetLatency)(LONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(GetLatency)(LONGLONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetProperty)(DWORD id, DWORD* value) override;
  STDMETHOD(SetProperty)(DWORD id, const DWORD* value) override;
  STDMETHOD(SetSyncMaster)(IAudioOut*) override { return E_NOTIMPL; }
  STDMETHOD(SetReferenceClock)(IReferenceClock*) override { return E_NOTIMPL; }
  STDMETHOD(Reserved38)() override { return HRESULT(m_pairMask); }

  // Called by the class and the owning device.
  HRESULT Init();
  void Retarget(UINT deviceId, int portIndex);
  LONGLONG Fill(void* buffer, DWORD frames, bool firstPort);
  int ServiceStep(int expected, bool probe, bool firstPort);

  bool IsPort() const { return m_portIndex >= 0; }
  bool IsOpen() const { return (m_flags.load() & kOpen) != 0; }
  bool IsStartedOrCued() const { return (m_flags.load() & (kStarted | kCued)) != 0; }
  void ClearStartedCued() { m_flags &= ~(kStarted | kCued); }
  DWORD PairMask() const { return m_pairMask; }
  void SetPairMask(DWORD mask) { m_pairMask = mask; }
  int PortIndex() const { return m_portIndex; }
  const WAVEFORMATEX& Format() const { return m_format.Format; }
  void* PortBuffer() const { return m_portBuffer; }
  DWORD PortFrames() const { return m_portFrames; }
  void SetChannelMap(int left, int right) {
    m_channelMap[0] = left;
    m_channelMap[1] = right;
  }
  const int* ChannelMap() const { return m_channelMap; }
  HANDLE Handle() const { return m_wave; }
  void SetHandle(HWAVEOUT h) { m_wave = h; }
  CRITICAL_SECTION* FillLock() { return &m_fillLock; }

  enum : DWORD {
    kOpen = 0x1,
    kStarted = 0x2,
    kCued = 0x4,
    kPacked24 = 0x20,
    kProp68 = 0x40,
    kInterpolate = 0x80,
    kNotAccurate = 0x100,
    kKeepPreroll = 0x200,
  };

 private:
  HRESULT NegotiateFormat(WAVEFORMATEXTENSIBLE* f, bool forOpen) const;
  MMRESULT Query(const WAVEFORMATEX* f) const;
  HRESULT PositionBytes(ULONGLONG* bytes);
  void ReadCaps();
  void CloseInternal();
  static DWORD WINAPI ThreadMain(LPVOID self);
  void WriteLoop();
  LONGLONG Notify(DWORD message);

  QkRefCount m_ref;
  DWORD m_user = 0;
  UINT m_deviceId;
  int m_portIndex = -1;
  CWaveAudioClass* m_class = nullptr;
  CWaveAudioDevice* m_device = nullptr;
  DWORD m_pairMask = 3;
  int m_priority = 15;
  DWORD m_classFrames = 0xFFFFFFFF;
  CRITICAL_SECTION m_fillLock{}, m_posLock{};
  bool m_locks = false;
  HWAVEOUT m_wave = nullptr;
  HANDLE m_event = nullptr, m_thread = nullptr;
  std::atomic<DWORD> m_timeout{INFINITE};
  std::atomic<DWORD> m_command{kCmdIdle};
  std::atomic<DWORD> m_flags{0};
  AudioDeviceCallback m_callback = nullptr;
  ULONGLONG m_context = 0;
  WAVEFORMATEXTENSIBLE m_format{};
  WAVEHDR m_headers[16]{};
  HGLOBAL m_memory = nullptr;
  BYTE* m_data = nullptr;
  DWORD m_totalBytes = 0, m_totalFrames = 0, m_framesPerBuffer = 0, m_bufferCount = 16;
  DWORD m_current = 0;
  LONG m_bias = 0;
  LONGLONG m_stampPos = -1;
  DWORD m_stampTime = 0;
  LONGLONG m_lastReported = -1;
  std::atomic<ULONGLONG> m_bytesWritten{0};
  DWORD m_lastDriver = 0;
  ULONGLONG m_extended = 0;
  LONGLONG m_beforeLastFill = 0, m_running = 0, m_firstFill = -1, m_sinceCreation = 0;
  void* m_portBuffer = nullptr;
  DWORD m_portFrames = 0;
  int m_channelMap[2] = {0, 1};
  WCHAR m_name[kNameChars]{}, m_label[kNameChars]{}, m_extra[kNameChars]{}, m_display[kNameChars]{};
  WCHAR m_left[kNameChars]{}, m_right[kNameChars]{};
};
