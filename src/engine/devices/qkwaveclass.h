// The wave driver class: the wave-out and wave-in devices of one kind (every device, the sound
// mapper, the surround mapper, multi-channel ports, WDM-emulated and other stereo devices) behind
// IAudioClass, opened and started as a unit, optionally serviced by one class thread.
#pragma once

#include <mutex>
#include <vector>

#include "engine/devices/qkwavedev.h"

class CWaveAudioOutput;
class CWaveAudioOutput2;
class CWaveAudioInput;

// The classic wave class is exported for hosts that drive a mixer without the class registry.
QK_API HRESULT CreateWaveClassicDriverClass(REFIID riid, void** out);
HRESULT CreateSoundMapperClass(REFIID riid, void** out);
HRESULT CreateSurroundMapperClass(REFIID riid, void** out);
HRESULT CreateWaveMultiPortClass(REFIID riid, void** out);
HRESULT CreateWaveAudio2Class(REFIID riid, void** out);
HRESULT CreateEmulatedWDMWaveClass(REFIID riid, void** out);

// The card table: multi-channel cards whose drivers under-report their channels.
struct WaveCardEntry {
  WCHAR name[260];
  WORD channels;
};
const WaveCardEntry* WaveCardTable(size_t* count);
// The table's channel count for a product name, or 0.
WORD WaveCardChannels(const WCHAR* name);

class CWaveAudioClass : public IAudioClass {
 public:
  enum : DWORD { kClassic = 1, kNonWdm = 2, kMapper = 4, kMultiPort = 8, kWdm = 16, kSecondOutput = 32 };
  enum : DWORD {
    kEnumerated = 1,
    kOpen = 2,
    kStarted = 4,
    kOutputsPaused = 8,
    kServiceStarted = 16,
    kOutputsServiced = 32,
    kClassThread = 64,
  };

  CWaveAudioClass();
  virtual ~CWaveAudioClass();
  // Sets the object up for its kind; false when the kind's rule refuses the class.
  bool Setup(DWORD kind);

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(SetSettingsKey)(HQKMETRIC settings) override {
    m_settings = settings;
    return S_OK;
  }
  STDMETHOD(Reserved4)() override { return S_OK; }
  STDMETHOD(GetClassKind)(DWORD* kind) override;
  STDMETHOD(GetName)(LPWSTR buffer, DWORD size) override;
  STDMETHOD(GetDeviceCounts)(DWORD* outputs, DWORD* inputs) override;
  STDMETHOD(Reserved8)() override { return S_FALSE; }
  STDMETHOD(Reserved9)() override { return S_FALSE; }
  STDMETHOD(SetUserData)(ULONGLONG value) override {
    m_user = value;
    return S_OK;
  }
  STDMETHOD_(ULONGLONG, GetUserData)() override { return m_user; }
  STDMETHOD(SetClassThreadMode)(BOOL on) override;
  STDMETHOD(UsesDeviceThreads)() override { return ClassThreadMode() ? S_OK : S_FALSE; }
  STDMETHOD(ResetMultiPass)(DWORD) override {
    m_multiPass = 0;
    return S_OK;
  }
  STDMETHOD(Reserved15)() override { return S_FALSE; }
  STDMETHOD(AcquireDevices)() override;
  STDMETHOD(ReleaseDevices)() override;
  STDMETHOD(EnumerateDevices)() override;
  STDMETHOD(SetBufferInfo)(LONGLONG period, LONG count) override;
  STDMETHOD(GetBufferInfo)(LONGLONG* period, DWORD* count) override;
  STDMETHOD(Open)(const WAVEFORMATEX* format, AudioClassCallback callback, ULONGLONG context) override;
  STDMETHOD(Close)() override;
  STDMETHOD(Start)() override;
  STDMETHOD(Stop)() override;
  STDMETHOD(StartService)() override;
  STDMETHOD(StopService)() override;
  STDMETHOD(StartOutputService)() override;
  STDMETHOD(StopOutputService)() override;
  STDMETHOD(PauseOutputService)() override;
  STDMETHOD(GetPositionTime)(LONGLONG* time) override;
  STDMETHOD(GetPositionFrames)(ULONGLONG* frames) override;
  STDMETHOD(CreatePropertyPage)(REFIID riid, void** page) override;
  STDMETHOD(EnumDevices)(IEnumAudioDevs** devices) override;
  STDMETHOD(EnumInputs)(IEnumAudioIn** inputs) override;
  STDMETHOD(EnumOutputs)(IEnumAudioOut** outputs) override;
  STDMETHOD(Reserved36)() override { return S_OK; }

  // What the devices of the class use.
  bool ClassThreadMode() const { return (m_state.load() & kClassThread) != 0; }
  DWORD BufferCount() const { return m_bufferCount; }
  DWORD BufferFrames() const { return m_bufferFrames; }
  LONGLONG Period() const { return m_period; }
  int Priority() const { return m_priority; }
  DWORD KindFlags() const { return m_flags; }
  DWORD State() const { return m_state.load(); }
  // 1 (nothing done) outside class-thread mode; else 0 with the open's result in *result.
  int OpenOutputForService(CWaveAudioOutput2* output, UINT id, const WAVEFORMATEX* format, MMRESULT* result);
  int CloseOutputForService(CWaveAudioOutput2* output);
  // S_FALSE outside class-thread mode; else the open's result.
  HRESULT OpenInputForService(CWaveAudioInput* input, UINT id, const WAVEFORMATEX* format);
  int CloseInputForService(CWaveAudioInput* input);
  void StartOutputFromDevice();
  bool DeviceThreadsInUse() const { return !ClassThreadMode(); }
  bool SinglePass() const { return !ClassThreadMode() || m_multiPass == 0; }
  void SetPriority(int priority);
  void SetBufferFrames(DWORD frames) { m_bufferFrames = frames; }
  void SetBufferCount(DWORD count) {
    m_bufferCount = count < kMinBuffers ? kMinBuffers : count > kMaxBuffers ? kMaxBuffers : count;
  }
  DWORD MultiPass() const { return m_multiPass; }
  void SetMultiPass(DWORD on) { m_multiPass = on; }
  DWORD Kind() const { return m_kind; }
  static constexpr DWORD kMinBuffers = 2, kMaxBuffers = 16;
  static constexpr DWORD kMaxBufferFrames = 65536;  // the largest stored buffer size taken
  // The "Audio Hardware" settings of the class and its devices (the surround mapper has none):
  // loaded at the first AcquireDevices, saved at the last ReleaseDevices. Save answers 1 when the
  // settings section opened, else 0.
  HRESULT LoadHardwareSettings();
  int SaveHardwareSettings();
  // The device lists (the enumerators read them).
  std::vector<IAudioOut*>& Outputs() { return m_outputs; }
  std::vector<IAudioIn*>& Inputs() { return m_inputs; }
  std::vector<IAudioDevice*>& Devices() { return m_devices; }
  bool HasOutputList() const { return m_outputList; }
  bool HasDeviceList() const { return m_deviceList; }
  // Counts of the class thread, for tests: service passes run.
  ULONGLONG ServicePasses() const { return m_passes.load(); }

 private:
  void ReleaseLists();
  HRESULT MakeOutput(UINT id, bool second);
  HRESULT MakeInput(UINT id);
  static DWORD WINAPI ThreadMain(LPVOID self);
  void ServicePass();
  HRESULT Send(DWORD message, ULONGLONG argument = 0);

  QkRefCount m_ref;
  DWORD m_kind = 0, m_flags = 0;
  HQKMETRIC m_settings = nullptr;
  ULONGLONG m_user = 0;
  int m_priority = 15;
  DWORD m_multiPass = 0, m_inputsFirst = 1;
  WCHAR m_name[kNameChars]{};
  DWORD m_countOut = 0, m_countIn = 0;
  std::vector<IAudioOut*> m_outputs;
  std::vector<IAudioIn*> m_inputs;
  std::vector<IAudioDevice*> m_devices;
  bool m_outputList = false, m_inputList = false, m_deviceList = false;
  std::vector<CWaveAudioOutput2*> m_servicedOut;
  std::vector<CWaveAudioInput*> m_servicedIn;
  HANDLE m_event = nullptr, m_thread = nullptr;
  std::atomic<DWORD> m_timeout{INFINITE};
  DWORD m_passTimeout = 0;
  std::atomic<DWORD> m_command{kCmdIdle};
  CRITICAL_SECTION m_outLock{}, m_inLock{};
  bool m_locks = false;
  IAudioOut* m_activeOut2 = nullptr;
  IAudioOut* m_activeOut = nullptr;
  IAudioIn* m_activeIn = nullptr;
  // The acquisition count and the device lists it keeps: mixers of several threads acquire and
  // release the one class (a mixer may be created on one thread while another is destroyed on
  // another), so the count and the enumeration or release it starts are one step under this lock.
  std::recursive_mutex m_acquireLock;
  DWORD m_acquire = 0;
  std::atomic<DWORD> m_state{0};
  AudioClassCallback m_callback = nullptr;
  ULONGLONG m_context = 0;
  WAVEFORMATEX m_format{};
  LONGLONG m_period = 0;
  std::atomic<ULONGLONG> m_counter{0};
  std::atomic<ULONGLONG> m_passes{0};
  DWORD m_bufferCount = 4, m_bufferFrames = 0xFFFFFFFF;
};
