// Multi-channel wave devices: one wave-out device of more than two channels driven as one
// interleaved stream, seen by the mixer as stereo ports. The base device maps port i to channels
// 2i and 2i+1; the surround device sits on the wave mapper and maps its ports by speaker pair.
#pragma once

#include <vector>

#include "engine/devices/qkwavedev.h"

class CWaveAudioOutput2;
class CWaveAudioInput;

class CWaveAudioDevice : public IAudioDevice {
 public:
  enum : DWORD {
    kEnabled = 0x1,
    kOpen = 0x2,
    kDeviceOpen = 0x4,
    kCued = 0x8,
    kStarting = 0x10,
    kRunning = 0x20,
    kInterpolate = 0x40,
    kNotAccurate = 0x80,
    kSurround = 0x100,
  };

  explicit CWaveAudioDevice(UINT deviceId);
  virtual ~CWaveAudioDevice();

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Reserved3)() override { return E_NOINTERFACE; }
  STDMETHOD(ForwardSetting)(ULONGLONG, ULONGLONG) override { return S_OK; }
  STDMETHOD(Notify)() override { return S_FALSE; }
  STDMETHOD(Enable)() override;
  STDMETHOD(Disable)() override;
  STDMETHOD(GetRebuildFlags)(DWORD*) override { return S_OK; }
  STDMETHOD(IsDisabled)() override { return (m_state.load() & kEnabled) ? S_OK : S_FALSE; }
  STDMETHOD(HasInputs)() override { return S_FALSE; }
  STDMETHOD(SetUserData)(ULONGLONG value) override {
    m_user = value;
    return S_OK;
  }
  STDMETHOD_(ULONGLONG, GetUserData)() override { return m_user; }
  STDMETHOD(SetChannelMask)(DWORD mask) override;
  STDMETHOD_(DWORD, GetChannelMask)() override { return m_mask; }
  STDMETHOD(GetClassKind)(DWORD* kind) override;
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD size) override;
  STDMETHOD(GetPortCounts)(DWORD* outputs, DWORD* inputs) override;
  STDMETHOD(GetBufferSettings)(LONGLONG* duration, DWORD* count) override;
  STDMETHOD(SetBufferDuration)(LONGLONG duration, LONG count) override;
  STDMETHOD(GetBufferFrames)(DWORD* a, DWORD* b, DWORD* c, DWORD* d) override;
  STDMETHOD(Reserved21)() override { return E_NOTIMPL; }
  STDMETHOD(QueryRecordOffset)(DWORD) override { return S_OK; }
  STDMETHOD(Open)(const WAVEFORMATEX* format, AudioDeviceEventCallback callback, ULONGLONG context) override;
  STDMETHOD(Close)() override;
  STDMETHOD(OpenDevice)() override;
  STDMETHOD(CloseDevice)() override;
  STDMETHOD(StartImmediate)() override;
  STDMETHOD(StopImmediate)() override;
  STDMETHOD(Start)() override;
  STDMETHOD(Stop)() override;
  STDMETHOD(Cue)() override;
  STDMETHOD(GetPositionTime)(LONGLONG* time, DWORD* valid) override;
  STDMETHOD(GetCounter)(LONGLONG* value, DWORD selector) override;
  STDMETHOD(GetPositionBytes)(LONGLONG* bytes) override;
  STDMETHOD(CreatePropertyPage)(REFIID riid, void** page) override;
  STDMETHOD(EnumInputs)(IEnumAudioIn** inputs) override;
  STDMETHOD(EnumOutputs)(IEnumAudioOut** outputs) override;

  // Operations the class and the ports call.
  UINT GetDeviceId() const { return m_deviceId; }
  virtual HRESULT Init(DWORD channels);
  HRESULT QueryFormat(const WAVEFORMATEX* format) const;
  virtual HRESULT IsPortFormatSupported(const WAVEFORMATEX* format, UINT deviceId, int index);
  HRESULT NegotiateFormat(WAVEFORMATEXTENSIBLE* format, WORD channels) const;
  virtual void GetPortName(UINT deviceId, int index, LPWSTR buffer, DWORD size, bool input);
  HRESULT AttachPort(CWaveAudioOutput2* port, UINT deviceId, int index, const WAVEFORMATEX* portFormat,
                     void** buffer, DWORD* frames);
  HRESULT DetachPort(CWaveAudioOutput2* port, UINT deviceId, int index, void** buffer);
  HRESULT StartPort(CWaveAudioOutput2*, UINT, int) { return S_OK; }
  HRESULT StopPort(CWaveAudioOutput2* port, UINT deviceId, int index);
  HRESULT PausePort(CWaveAudioOutput2*, UINT, int) { return S_OK; }
  // The device position in bytes (ports read it).
  HRESULT PositionBytes(ULONGLONG* bytes);
  const WAVEFORMATEX& DeviceFormat() const { return m_format.Format; }
  DWORD State() const { return m_state.load(); }
  std::vector<IAudioOut*>& Outputs() { return m_outputs; }
  std::vector<IAudioIn*>& Inputs() { return m_inputs; }
  ULONGLONG BuffersWritten() const { return m_buffersWritten.load(); }

  // The record side: the card's wave-in device, opened by the first input port that opens (with
  // every channel of the card, in the port's rate and sample format) and closed with the last.
  // Its own thread takes each recorded buffer and hands every started port its pair of channels;
  // the buffer goes back to the driver once every started port has taken it.
  MMRESULT QueryInputFormat(const WAVEFORMATEX* pair) const;
  // (port, its two-channel device format, the latency asked for) -> the port's frames per buffer
  // and buffer period.
  HRESULT OpenInputPort(CWaveAudioInput* port, const WAVEFORMATEX* pair, LONGLONG latency, DWORD* framesPerBuffer,
                        LONGLONG* period);
  void CloseInputPort(CWaveAudioInput* port);
  HRESULT StartInputPort(CWaveAudioInput* port);
  HRESULT StopInputPort(CWaveAudioInput* port);
  // The recorded position in frames (the card's wave-in device).
  MMRESULT InputPositionFrames(LONGLONG* frames);

 protected:
  virtual LONGLONG FillFromPorts(BYTE* buffer, DWORD frames, bool firstPort);
  virtual void ServiceBuffers();
  virtual WORD OpenChannels();
  virtual HRESULT MakeDeviceFormat();
  HRESULT Send(DWORD message);
  HRESULT ReadCaps(WAVEOUTCAPSW* caps);
  HRESULT MakeInputs(const WAVEOUTCAPSW& caps, DWORD outChannels);
  void ReleasePorts();
  static DWORD WINAPI ThreadMain(LPVOID self);
  bool Surround() const { return (m_state.load() & kSurround) != 0; }
  WAVEFORMATEXTENSIBLE WideInputFormat(const WAVEFORMATEX& pair) const;
  static DWORD WINAPI InputThreadMain(LPVOID self);
  void ServiceInput();
  void CloseInputDevice();

  QkRefCount m_ref;
  ULONGLONG m_user = 0;
  DWORD m_enable = 0;
  std::atomic<DWORD> m_state{0};
  CRITICAL_SECTION m_posLock{}, m_portLock{};
  bool m_locks = false;
  HWAVEOUT m_wave = nullptr;
  UINT m_deviceId;
  UINT m_inId = 0xFFFFFFFF;
  WCHAR m_name[kNameChars]{};
  LONGLONG m_stampPos = -1;
  DWORD m_stampTime = 0;
  LONGLONG m_lastReported = -1;
  std::atomic<ULONGLONG> m_bytesWritten{0};
  AudioDeviceEventCallback m_callback = nullptr;
  ULONGLONG m_context = 0;
  WAVEFORMATEXTENSIBLE m_format{};
  LONGLONG m_duration = 0;
  DWORD m_totalFrames = 0, m_framesPerBuffer = 0, m_bufferCount = 2;
  WAVEHDR m_headers[2]{};
  HGLOBAL m_memory = nullptr;
  BYTE* m_data = nullptr;
  DWORD m_current = 0;
  LONGLONG m_frames = 0;
  std::vector<IAudioOut*> m_outputs;
  std::vector<IAudioIn*> m_inputs;
  bool m_outList = false, m_inList = false;
  DWORD m_outCount = 0, m_inCount = 0;
  HANDLE m_event = nullptr, m_thread = nullptr;
  std::atomic<DWORD> m_timeout{INFINITE};
  std::atomic<DWORD> m_command{kCmdIdle};
  DWORD m_mask = 0;
  WORD m_channels = 0;
  DWORD m_formatMask = 0;
  std::atomic<ULONGLONG> m_buffersWritten{0};
  // The record side (under m_inLock, but for the counters the thread reads).
  static constexpr DWORD kInHeaders = 4;
  CRITICAL_SECTION m_inLock{};
  WORD m_inChannels = 2;
  HWAVEIN m_in = nullptr;
  WAVEFORMATEXTENSIBLE m_inFormat{};
  WAVEHDR m_inHeaders[kInHeaders]{};
  HGLOBAL m_inMemory = nullptr;
  DWORD m_inFramesPerBuffer = 0, m_inCurrent = 0;
  std::vector<CWaveAudioInput*> m_openInputs;  // not counted: a port closes before it goes
  DWORD m_inStarted = 0;
  HANDLE m_inEvent = nullptr, m_inThread = nullptr;
  std::atomic<bool> m_inRunning{false};
};

class CWaveSurroundDevice : public CWaveAudioDevice {
 public:
  CWaveSurroundDevice();
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD(SetChannelMask)(DWORD mask) override;
  STDMETHOD(GetClassKind)(DWORD* kind) override;
  STDMETHOD(CreatePropertyPage)(REFIID riid, void** page) override;
  HRESULT Init(DWORD channels) override;
  HRESULT IsPortFormatSupported(const WAVEFORMATEX* format, UINT deviceId, int index) override;
  void GetPortName(UINT deviceId, int index, LPWSTR buffer, DWORD size, bool input) override;
  // Rebuilds the ports for another wave-out device (the page's choice).
  HRESULT BuildPorts(UINT deviceId);
  void SetFormatChannelMask(DWORD mask) { m_formatMask = mask; }
  DWORD FormatChannelMask() const { return m_formatMask; }

 protected:
  WORD OpenChannels() override { return m_channels; }
  HRESULT MakeDeviceFormat() override;
};

// The speaker pair of surround port p for a channel count.
DWORD SurroundPairMask(int pair, WORD channels);
// Channels of the complete speaker pairs of a mask.
WORD SurroundChannels(DWORD mask);
