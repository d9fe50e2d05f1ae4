// The wave-in record device. Its class's thread takes each buffer the driver filled, converts it
// into the client's format in a ring and hands the header back to the driver; the device's record
// thread delivers the ring's contents to the owner with message 960.
#pragma once

#include "audio/formats/qkaudiocopy.h"
#include "audio/formats/qkpeaks.h"
#include "engine/devices/qkwavedev.h"

class CWaveAudioInput : public IAudioIn {
 public:
  enum : DWORD { kOpen = 1, kStarted = 2, kPrimed = 4 };
  // How long the service waits for a stalled consumer before it drops a buffer's rest (ms).
  static constexpr DWORD kStallMs = 500;

  CWaveAudioInput(CWaveAudioClass* owner, UINT deviceId);
  CWaveAudioInput(CWaveAudioDevice* owner, UINT deviceId, int portIndex);
  virtual ~CWaveAudioInput();
  // The class does not count its devices' hold on it: it lets them go of it before it lets go
  // of them, so a device a host still holds never reaches a class that is gone.
  void DetachClass() { m_class = nullptr; }

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Reserved3)() override { return S_FALSE; }
  STDMETHOD(Reserved4)() override { return S_OK; }
  STDMETHOD(GetLabel)(LPWSTR buffer, DWORD size) override;
  STDMETHOD(SetLabel)(LPCWSTR text) override { SetName(m_label, text); return S_OK; }
  STDMETHOD(GetExtraText)(LPWSTR buffer, DWORD size) override { return CopyName(buffer, size, m_extra); }
  STDMETHOD(GetDisplayName)(LPWSTR buffer, DWORD size) override {
    return CopyName(buffer, size, m_display[0] ? m_display : m_name);
  }
  STDMETHOD(SetDisplayName)(LPCWSTR text) override { SetName(m_display, text); return S_OK; }
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD size) override { return CopyName(buffer, size, m_name); }
  STDMETHOD(GetChannelNames)(LPWSTR left, DWORD leftSize, LPWSTR right, DWORD rightSize) override;
  STDMETHOD(SetChannelNames)(LPCWSTR left, LPCWSTR right) override;
  STDMETHOD(GetDefaultChannelNames)(LPWSTR left, DWORD leftSize, LPWSTR right, DWORD rightSize) override;
  STDMETHOD(GetInfoWord)(DWORD* value) override {
    if (value) *value = 1;
    return S_OK;
  }
  STDMETHOD(Reserved15)() override { return S_FALSE; }
  STDMETHOD(Reserved16)() override { return S_FALSE; }
  STDMETHOD(Reserved17)() override { return S_FALSE; }
  STDMETHOD(Reserved18)() override { return S_FALSE; }
  STDMETHOD(Reserved19)() override { return S_FALSE; }
  STDMETHOD(Reserved20)() override { return S_FALSE; }
  STDMETHOD(GetPeaks)(DWORD* peaks) override;
  STDMETHOD(IsFormatSupported)(const WAVEFORMATEX* format) override;
  STDMETHOD(Open)(const WAVEFORMATEX* format, LONGLONG latency, AudioDeviceCallback callback,
                  ULONGLONG context) override;
  STDMETHOD(Close)() override;
  STDMETHOD(Start)() override;
  STDMETHOD(Stop)() override;
  STDMETHOD(Prime)() override;
  STDMETHOD(AddBuffer)(void* data, DWORD frames) override;
  STDMETHOD(GetPositionTime)(LONGLONG* time) override;
  STDMETHOD(GetPositionFrames)(ULONGLONG* frames) override;
  STDMETHOD(GetBufferPeriod)(LONGLONG* period) override;
  STDMETHOD(GetProperty)(DWORD id, DWORD* value) override;
  STDMETHOD(SetProperty)(DWORD id, const DWORD* value) override;

  HRESULT InitDevice();
  // Takes the current header when the driver is done with it; 0 when the next one is done too.
  int Service(int expected, bool probe);
  bool IsOpen() const { return (m_flags.load() & kOpen) != 0; }
  bool IsStarted() const { return (m_flags.load() & kStarted) != 0; }
  const WAVEFORMATEX& ClientFormat() const { return m_client.Format; }
  DWORD RingCapacity() const { return m_capacity; }
  // Buffers (or their rests) dropped because the consumer stalled.
  DWORD Drops() const { return m_drops.load(); }
  // A port of a multi-channel card: its pair of every recorded buffer of the card (frames of
  // `stride` bytes, the pair `offset` bytes into each) goes into the ring. 0 when the buffer is
  // taken (or its rest dropped after a stall), 1 while the ring is full.
  int FeedFromDevice(const BYTE* data, DWORD frames, DWORD stride, DWORD offset);
  int PortIndex() const { return m_portIndex; }

  // Set up by the class when it opens the driver.
  HWAVEIN m_wave = nullptr;
  std::atomic<DWORD> m_flags{0};
  DWORD m_headerCount = 16, m_headerSize = 0, m_index = 0, m_framesPerBuffer = 0;
  std::atomic<DWORD> m_queued{0};
  LONGLONG m_period = 0;
  HGLOBAL m_memory = nullptr;
  BYTE* m_block = nullptr;
  WAVEHDR m_headers[16]{};
  DWORD m_lastMessage = 0;

 private:
  HRESULT Probe(WAVEFORMATEXTENSIBLE* f, bool query) const;
  static DWORD WINAPI ThreadMain(LPVOID self);
  void Deliver();
  void ResetTracking();
  // The ring's writer side: the free stretch at the write position, frames of the device format
  // converted into it, the write position moved on, and the stall test of a full ring (true once
  // the consumer has stalled past the bound: the rest of a buffer is then dropped).
  DWORD FreeStretch() const;
  void WriteRing(const BYTE* src, DWORD frames);
  void AdvanceRing(DWORD frames);
  bool StallExpired();

  QkRefCount m_ref;
  CWaveAudioClass* m_class = nullptr;
  CWaveAudioDevice* m_device = nullptr;
  int m_portIndex = -1;
  UINT m_deviceId;
  CRITICAL_SECTION m_posLock{}, m_stateLock{};
  bool m_locks = false;
  AudioDeviceCallback m_callback = nullptr;
  ULONGLONG m_context = 0;
  WAVEFORMATEXTENSIBLE m_devFormat{}, m_client{};
  QkAudioCopyFn m_convert = nullptr;
  bool m_prefer24 = true;
  DWORD m_prop68 = 0;
  // The ring.
  HGLOBAL m_ringMemory = nullptr;
  BYTE* m_ring = nullptr;
  DWORD m_capacity = 0;
  std::atomic<DWORD> m_written{0}, m_read{0};
  DWORD m_writePos = 0, m_readPos = 0;
  DWORD m_headerDone = 0;  // frames of the current header already in the ring
  DWORD m_fullSince = 0;
  bool m_full = false;
  std::atomic<DWORD> m_drops{0};
  BYTE* m_pairs = nullptr;  // a port's pair of the card's buffer, frames per buffer of the device format
  HANDLE m_dataEvent = nullptr, m_consumedEvent = nullptr, m_idleEvent = nullptr, m_thread = nullptr;
  // Peaks: the chunks of the last buffer (two channels each).
  struct PeakNode {
    tQKAUDIO_FINDPEAK channel[2];
  };
  static constexpr int kPeakNodes = 100;
  PeakNode* m_peaks = nullptr;
  std::atomic<int> m_peakFilled{0};
  int m_peakRead = 0, m_peakPending = 0;
  tQKAUDIO_FINDPEAK m_held[2]{};
  // Position.
  bool m_extrapolate = false;
  LONGLONG m_lastRaw = -1;
  DWORD m_lastRawTime = 0;
  LONGLONG m_highest = -1;
  LONG m_bias = 0;
  DWORD m_startTime = 0;
  WCHAR m_name[kNameChars]{}, m_label[kNameChars]{}, m_extra[kNameChars]{}, m_display[kNameChars]{};
  WCHAR m_left[kNameChars]{}, m_right[kNameChars]{};
};
