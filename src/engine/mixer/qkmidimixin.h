// The mixer's MIDI playback port: one per MIDI output device of the mixer's MIDI driver class, one
// for the preview synth and one for the metronome synth. The port owns its device and runs it in
// the device's client-driven stream mode (or in short-message mode with the direct flag), passes
// the device's fill requests with their time ranges to the host, and posts every change of its
// state to the mixer's MIDI-port callback.
//
// The port reaches its mixer through IQKMIDIPortOwner: the message post, the mixer's state words,
// its update bracket, its host notification and its state tests of the port.
#pragma once

#include <atomic>

#include "engine/mixer/qkmidiif.h"

class CMIDIMixIn;

// Run-state, mode and option bits of the mixer that the port tests.
constexpr DWORD kMIDIPortRunDevicesOpen = 0x8u;    // run-state bit 3
constexpr DWORD kMIDIPortRunTransport = 0x10u;     // run-state bit 4
constexpr DWORD kMIDIPortOptionPortStops = 0x2000u;
constexpr DWORD kMIDIPortOptionKeepOpen = 0x8000u;

struct IQKMIDIPortOwner {
  // Posts a message of a playback port: (port, code, data, size, flags, position, length, mode,
  // time record) -> the host's answer.
  virtual HRESULT PostMIDIInPortMessage(CMIDIMixIn* port, DWORD code, void* data, DWORD size, DWORD flags,
                                        LONGLONG position, LONGLONG length, DWORD mode,
                                        const tQKDEVTIMEINFO* record) = 0;
  virtual DWORD MIDIRunState() = 0;
  virtual DWORD MIDIModeWord() = 0;
  virtual DWORD MIDIOptions() = 0;
  virtual HRESULT BeginMIDIUpdate() = 0;
  virtual HRESULT EndMIDIUpdate() = 0;
  virtual void NotifyHostMIDIInPort(CMIDIMixIn* port) = 0;
  // The mixer's state tests and transitions of a port.
  virtual BOOL CannotOpen(CMIDIMixIn* port) = 0;
  virtual BOOL CannotPrepare(CMIDIMixIn* port) = 0;
  virtual BOOL CannotRequestDevice(CMIDIMixIn* port) = 0;
  virtual BOOL CannotActivate(CMIDIMixIn* port) = 0;
  virtual HRESULT Activate(CMIDIMixIn* port) = 0;
  virtual HRESULT Deactivate(CMIDIMixIn* port) = 0;
  // The synth bus a port drove lets go of it.
  virtual void DropSynthPort(IQKMixerIn* bus, CMIDIMixIn* port) = 0;

 protected:
  ~IQKMIDIPortOwner() = default;
};

// The device's port-information record: a first and a second name (task memory, freed by the
// caller), asked with flags.
struct IQKMIDIPortInfo : IUnknown {
  STDMETHOD(GetPortInfo)(DWORD flags, LPWSTR* first, LPWSTR* second) PURE;
};
QK_IID_OF(IQKMIDIPortInfo);

class QK_API CMIDIMixIn final : public IQKMIDIMixerIn {
 public:
  enum : DWORD {
    kPreview = 0x1,
    kMetronome = 0x2,
    kEnabled = 0x4,
    kOpen = 0x8,
    kDeviceRequested = 0x10,
    kDeviceOpen = 0x20,
    kPrepared = 0x40,
    kDeviceCued = 0x80,
    kCued = 0x100,
    kDeviceStarted = 0x200,
    kPlaying = 0x400,
    kActive = 0x800,
    kCueWhileRunning = 0x1000,
  };
  static constexpr DWORD kPreviewIndex = 0xFFFFFFFFu;
  static constexpr DWORD kMetronomeIndex = 0xFFFFFFFEu;
  static constexpr LONGLONG kBufferDuration = 2500000;

  // The device is counted (may be null).
  CMIDIMixIn(IQKMIDIPortOwner* mixer, IMIDIOut* device, DWORD index);
  ~CMIDIMixIn();

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(QueryBusInterface)(REFIID riid, void** out) override;
  STDMETHOD(GetName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(SetName)(LPCWSTR text) override;
  STDMETHOD(GetSecondName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(SetSecondName)(LPCWSTR text) override;
  STDMETHOD(GetDriverModel)(DWORD* kind) override;
  STDMETHOD(SetEnabled)(DWORD on) override;
  STDMETHOD(IsEnabled)() override { return (m_state.load() & kEnabled) ? S_OK : S_FALSE; }
  STDMETHOD_(DWORD, GetIndex)() override { return m_index; }
  STDMETHOD(SetPortNumber)(LONG number) override {
    m_number = number;
    return S_OK;
  }
  STDMETHOD_(LONG, GetPortNumber)() override { return m_number; }
  STDMETHOD(GetDeviceId)(GUID* id) override;
  STDMETHOD(SetDataBlock)(void* data, DWORD size) override {
    m_data = data;
    m_dataSize = size;
    return S_OK;
  }
  STDMETHOD(GetDataBlock)(void** data, DWORD* size) override {
    if (data) *data = m_data;
    if (size) *size = m_dataSize;
    return S_OK;
  }
  STDMETHOD(SetDirect)(DWORD on) override;
  STDMETHOD_(DWORD, GetDirect)() override { return m_direct; }
  STDMETHOD(GetDeviceName)(LPWSTR buffer, DWORD chars) override;
  STDMETHOD(SetSettings)(IUnknown* settings) override;
#define QK_MIDIPORT_NOTIMPL(n) \
  STDMETHOD(Reserved##n)() override { return E_NOTIMPL; }
  QK_MIDIPORT_NOTIMPL(22) QK_MIDIPORT_NOTIMPL(23) QK_MIDIPORT_NOTIMPL(24) QK_MIDIPORT_NOTIMPL(25)
  QK_MIDIPORT_NOTIMPL(26) QK_MIDIPORT_NOTIMPL(27) QK_MIDIPORT_NOTIMPL(28) QK_MIDIPORT_NOTIMPL(29)
  QK_MIDIPORT_NOTIMPL(30) QK_MIDIPORT_NOTIMPL(31) QK_MIDIPORT_NOTIMPL(32) QK_MIDIPORT_NOTIMPL(33)
  QK_MIDIPORT_NOTIMPL(34) QK_MIDIPORT_NOTIMPL(35) QK_MIDIPORT_NOTIMPL(36) QK_MIDIPORT_NOTIMPL(37)
  QK_MIDIPORT_NOTIMPL(38) QK_MIDIPORT_NOTIMPL(39) QK_MIDIPORT_NOTIMPL(40) QK_MIDIPORT_NOTIMPL(41)
  QK_MIDIPORT_NOTIMPL(42) QK_MIDIPORT_NOTIMPL(43) QK_MIDIPORT_NOTIMPL(47) QK_MIDIPORT_NOTIMPL(50)
  QK_MIDIPORT_NOTIMPL(51) QK_MIDIPORT_NOTIMPL(52)
#undef QK_MIDIPORT_NOTIMPL
  STDMETHOD(SendShortNow)(LONGLONG value, DWORD message) override;
  STDMETHOD(SendLongNow)(LONGLONG time, const void* data, DWORD length) override;
  STDMETHOD(SendShortsNow)(LONGLONG time, const DWORD* messages, DWORD count) override;
  STDMETHOD(Reserved48)() override { return S_FALSE; }
  STDMETHOD(Reserved49)(LONG* out) override {
    if (out) *out = -1;
    return E_NOTIMPL;
  }
  STDMETHOD(Reserved53)(void** out) override {
    if (out) *out = nullptr;
    return S_FALSE;
  }
  STDMETHOD(Reserved54)(DWORD* out) override {
    if (out) *out = 0;
    return S_FALSE;
  }
  STDMETHOD(Reserved55)() override { return E_UNEXPECTED; }
  STDMETHOD(Reserved56)() override { return E_UNEXPECTED; }
  STDMETHOD(Reserved57)() override { return E_UNEXPECTED; }
  STDMETHOD(Reserved58)() override { return E_UNEXPECTED; }
  STDMETHOD(SetKind)(DWORD preview) override;
  STDMETHOD(OnDeviceMessage)(IMIDIOut* device, DWORD message, ULONGLONG context, IQKMIDIBuffer* buffer,
                             LONGLONG position, LONGLONG length, DWORD flags, ULONGLONG extra) override;

  // The mixer's side.
  HRESULT Open();
  HRESULT Close();
  HRESULT OpenDevice();
  HRESULT CloseDevice();
  HRESULT Prepare();
  HRESULT Unprepare();
  HRESULT CueDevice(LONGLONG time);
  HRESULT StartDevice(LONGLONG time);
  HRESULT StopDevice();
  HRESULT Cue(LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record);
  HRESULT Start(LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record);
  HRESULT Stop(LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record);
  HRESULT Seek(LONGLONG position, DWORD mode, const _tag_looppoint* loop, const tQKDEVTIMEINFO* record);
  HRESULT SetTimeInfo(LONGLONG position, DWORD mode, const _tag_looppoint* loop, const tQKDEVTIMEINFO* record);
  HRESULT PostCue(LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record);
  HRESULT PostStart(LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record);
  HRESULT PostStop(LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record);
  void SetSynthBus(IQKMixerIn* bus);
  IQKMixerIn* SynthBus() const { return m_bus; }
  // The soft synth a device-less port plays (counted; null for a device's port).
  void SetInstrument(IUnknown* synth) {
    if (synth) synth->AddRef();
    if (m_instrument) m_instrument->Release();
    m_instrument = synth;
  }
  IUnknown* Instrument() const { return m_instrument; }
  void SetActiveFlag(bool on) {
    if (on) m_state.fetch_or(kActive);
    else m_state.fetch_and(~kActive);
  }
  void SetDeviceRequested(bool on) {
    if (on) m_state.fetch_or(kDeviceRequested);
    else m_state.fetch_and(~kDeviceRequested);
  }
  DWORD State() const { return m_state.load(); }
  LONGLONG CurrentPosition() const { return m_current.load(); }
  // The transport run's position of the port (100 ns) and where its run began.
  LONGLONG RunAnchor() const { return m_start.load(); }
  void SetCurrentPosition(LONGLONG position) { m_current.store(position); }
  // Has the device fill its stream for a stretch of the play: (position and duration in 100 ns,
  // 0x4000000 when the stretch begins at a loop's wrap, the device time record, the period of
  // one device buffer in 100 ns). Nothing for a port without a device or in direct mode.
  HRESULT AdvanceDevice(LONGLONG position, LONGLONG duration, DWORD flags, const tQKDEVTIMEINFO* record,
                        LONGLONG perBuffer);
  IMIDIOut* Device() const { return m_device; }
  const _tag_looppoint& PostedLoop() const { return m_loopPosted; }

  // The device callback (the port is its context).
  static HRESULT DeviceCallback(IMIDIOut* device, DWORD message, ULONGLONG context, IQKMIDIBuffer* buffer,
                                LONGLONG position, LONGLONG value, DWORD flags, ULONGLONG extra);

 private:
  HRESULT Post(DWORD offset, void* data = nullptr, DWORD size = 0, DWORD flags = 0, LONGLONG position = -1,
               LONGLONG length = 0, DWORD mode = 1, const tQKDEVTIMEINFO* record = nullptr);
  HRESULT PostCode(DWORD code, LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record);
  DWORD Base() const;
  static LONGLONG TimeOf(LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record);
  void StopDeviceBits();
  HRESULT BringUp();

  std::atomic<ULONG> m_refs{0};
  std::atomic<DWORD> m_state{0};
  IMIDIOut* m_device;  // counted
  DWORD m_isDevice = 1;
  WCHAR m_name[260]{};
  WCHAR m_second[260]{};
  IUnknown* m_settings = nullptr;  // counted
  IQKMIDIPortOwner* m_mixer;
  DWORD m_index;
  LONG m_number = -1;
  IQKMixerIn* m_bus = nullptr;  // counted
  IUnknown* m_instrument = nullptr;  // counted
  void* m_data = nullptr;       // the caller's block: never freed by the port
  DWORD m_dataSize = 0;
  DWORD m_direct = 0;
  LONGLONG m_bufferDuration = 0;
  // The control thread moves these; the device fill reads and advances the current position.
  std::atomic<LONGLONG> m_start{0}, m_current{0};
  LONGLONG m_second2 = 0;
  _tag_looppoint m_loop{};
  _tag_looppoint m_loopPosted{};
};
