// The mixer object behind IQKMixer: one per driver model. It holds the driver class or device
// object it plays through, the hardware busses (one per output device), the ports (one per input
// device), the virtual busses, the host attachment, the lock, the update bracket and the state
// words; every other part of the engine reaches its data through it.
//
// Made by one of two creators (a driver class, or a driver model's device object), then asked
// for IQKMixer (the first reference) and given Init; the last Release destroys it in a fixed
// order. Operations whose work later parts of the engine supply answer E_NOTIMPL until then.
#pragma once

#include <atomic>
#include <mutex>

#include "base/qkapi.h"
#include "base/qklist.h"
#include "engine/mixer/qkbusrender.h"
#include "engine/mixer/qkhostgate.h"
#include "engine/mixer/qkmixerbracket.h"
#include "engine/mixer/qkmixerif.h"
#include "engine/mixer/qkmixerlock.h"
#include "engine/mixer/qkmidimixin.h"
#include "engine/mixer/qkmidimixout.h"

class CQKBaseMixerIn;
class CQKMixerIn;
class CQKVMixerIn;
class CQKMixerOut;

// Run-state bits beside those of the bracket (qkmixerbracket.h).
#define QKRUN_INITIALISED 0x1u       // run bit 0
#define QKRUN_FLAG22 0x400000u       // run bit 22
#define QKRUN_FLAG23 0x800000u       // run bit 23
#define QKRUN_OVERRUN 0x200000u      // run bit 21
#define QKRUN_BUSSES_PREPARED 0x4u   // run bit 2
#define QKRUN_MIDI_PREPARED 0x10u    // run bit 4
#define QKRUN_DEVICE_SET_OPEN 0x40u  // run bit 6
#define QKRUN_DEVICE_OPENED 0x40000u   // run bit 18: the device reported itself open
#define QKRUN_DEVICE_CUED 0x80000u     // run bit 19: ... cued
#define QKRUN_DEVICE_RUNNING 0x100000u // run bit 20: ... running
#define QKRUN_RECORD_FLAG25 0x2000000u // run bit 25
#define QKRUN_HOST_RENDER 0x4000000u   // run bit 26: a render stream renders the busses
// Mode bits beside those of the bracket.
#define QKMODE_MODE_FLAG 0x4000000u  // mode bit 26 (operation 13)
#define QKMODE_RENDER_MARK 0x8000000u  // mode bit 27, set at construction
#define QKMODE_MONITOR_MIDI 0x4000u  // mode bit 14
#define QKMODE_PORT_MONITOR 0x10000u // mode bit 16
#define QKMODE_LOCATING 0x40u        // mode bit 6
#define QKMODE_CUE_PROGRESS 0x80u    // mode bit 7
#define QKMODE_STARTING 0x100u       // mode bit 8
#define QKMODE_STOPPING 0x200u       // mode bit 9
#define QKMODE_MONITOR_ON 0x400u     // mode bit 10
#define QKMODE_TRANSPORT 0x40000u    // mode bit 18: transport mode
#define QKMODE_CUEING 0x800000u      // mode bit 23
#define QKMODE_TRANSPORT_RUNNING 0x100000u  // mode bit 20
#define QKMODE_RELOCATING 0x200000u  // mode bit 21
#define QKHOST_MIDI_HOST 0x2u        // host bit 1
#define QKHOST_STREAM_OPEN 0x4u      // host bit 2
#define QKMIDI_PREVIEW_RUNNING 0x2000u  // MIDI state bit 13
// Options.
#define QKOPT_REVERSE 0x40u          // bit 6
#define QKOPT_HWBUSSES 0x80u         // bit 7
#define QKOPT_KEEP_AUDIO_OPEN 0x4000u  // bit 14
#define QKOPT_KEEP_MIDI_OPEN 0x8000u   // bit 15
#define QKOPT_TRUE_RMS 0x10000u      // bit 16
#define QKOPT_TRANSPORT_METRONOME 0x40000u  // bit 18
#define QKOPT_DEFAULT 0x20900u       // bits 8, 11, 17

// Makes the class registry when a mixer is built on neither a driver class nor a device object.
// The registry lives with the mixer management; it installs this at start-up.
typedef HRESULT (*QkAudioClassesFactory)(REFIID riid, void** out);
void QkMixer_SetAudioClassesFactory(QkAudioClassesFactory factory);

class QK_API CQKMixer final : public QkMixerDefaults,
                              private IQKUpdateTarget,
                              private IQKMIDIPortOwner,
                              private IQKMIDIRecordOwner {
 public:
  // The two creators: over a driver class (shared-class construction), and over a driver
  // model's device object (which is asked for IDriverModelDevice). Each takes one counted
  // reference to what it is given and one to the owner. Null when the memory is not there.
  // The new object has no reference: the creator asks it for IQKMixer.
  static CQKMixer* CQKMixerShared(IQKMixerOwner* owner, IAudioClass* driverClass);
  static CQKMixer* CQKMixerForModel(IQKMixerOwner* owner, IAudioDevice* device);

  // type 1 or 2, the master's channel count, the number of main busses.
  HRESULT Init(EMIXERTYPE type, DWORD channels, DWORD busCount);

  // The lock and the bracket (qkmixerlock.h, qkmixerbracket.h).
  void Lock();
  void Unlock();
  HRESULT BeginUpdate();
  HRESULT EndUpdate();
  // The control lock: the changes of busses and routing, the device bracket and the transport's
  // cues, starts and stops run one at a time whatever thread calls them. Only control threads
  // take it (never a device thread), and always before the mixer lock.
  // Sets the mix and device formats as one pair, under the mixer lock.
  void SetFormatPair(const WAVEFORMATEX& mix, const WAVEFORMATEX& device);
  class ControlHold {
   public:
    explicit ControlHold(CQKMixer* mixer) : m_lock(mixer->m_control) {
      if (m_lock.IsInitialized()) m_lock.Lock();
    }
    ~ControlHold() {
      if (m_lock.IsInitialized()) m_lock.Unlock();
    }
    ControlHold(const ControlHold&) = delete;
    ControlHold& operator=(const ControlHold&) = delete;

   private:
    CQKMixerLock& m_lock;
  };

  // ---- IUnknown, identity, state tests, names, options ----
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  // A reference for a holder that does not count the mixer (the MIDI host helper): added only
  // while the count is not zero, so a mixer on its way out is never revived.
  bool TryAddRef();
  STDMETHOD(NotifyDevice)() override;
  STDMETHOD(QueryAudioInterface)(REFIID riid, void** out) override;
  STDMETHOD(GetConfigChanged)() override;
  STDMETHOD(IsConnected)() override;
  STDMETHOD(IsPlayPrepared)() override;
  STDMETHOD(IsHostAttached)() override;
  STDMETHOD(IsSuspended)() override;
  STDMETHOD(ArePlaybackPortsAttached)() override;
  STDMETHOD(IsPlaying)() override;
  STDMETHOD(IsRecording)() override;
  STDMETHOD(SetModeFlag)(DWORD on) override;
  STDMETHOD(IsMIDIHostAttached)() override;
  STDMETHOD(IsPortMonitoring)() override;
  STDMETHOD(IsMonitorActive)() override;
  STDMETHOD(AreAudioDevicesOpen)() override;
  STDMETHOD(IsRunning)() override;
  STDMETHOD(IsPreviewMIDIRunning)() override;
  STDMETHOD(HasOverrun)() override;
  STDMETHOD(GetName)(LPWSTR buffer, LONG count) override;
  STDMETHOD(SetName)(LPCWSTR text) override;
  STDMETHOD(GetConfiguration)(EMIXERTYPE* type, DWORD* channels, DWORD* pairs, LONG* mainBusses,
                              LONG* fxBusses) override;
  STDMETHOD(GetMixerType)(EMIXERTYPE* type) override;
  STDMETHOD(SetTrueRms)(DWORD on) override;
  STDMETHOD_(DWORD, GetTrueRms)() override;
  STDMETHOD(SetMeterMode)(DWORD mode) override;
  STDMETHOD_(DWORD, GetMeterMode)() override;
  STDMETHOD(SetReverse)(DWORD on) override;
  STDMETHOD(GetReverse)(DWORD* on) override;
  STDMETHOD(SetRunFlag22)(DWORD on) override;
  STDMETHOD(IsRunFlag22)() override;
  STDMETHOD(SetGraphOption)(DWORD value) override;
  STDMETHOD_(DWORD, GetGraphOption)() override;
  STDMETHOD(SetRunFlag23)(DWORD on) override;
  STDMETHOD(IsRunFlag23)() override;
  STDMETHOD(ForwardBusSetting)(ULONGLONG a, DWORD toPorts, ULONGLONG c) override;
  STDMETHOD(GetFormat)(WAVEFORMATEX* mix, WAVEFORMATEX* device) override;
  STDMETHOD_(LONG, NumBusTypePorts)(EBUSTYPE kind) override;
  STDMETHOD(IsHostStreamOpen)() override;
  STDMETHOD(SetGraphTimeCallback)(QkGraphTimeCallback callback, ULONGLONG context) override;
  STDMETHOD(SetHostWindow)(HWND window) override;
  STDMETHOD(SetHostValue)(DWORD value) override;
  STDMETHOD_(HWND, GetHostWindow)() override;
  STDMETHOD(SetProcessingEnabled)(DWORD on) override;
  STDMETHOD(Suspend)() override;
  STDMETHOD(Resume)() override;
  STDMETHOD(SetTransportMetronome)(DWORD on) override;
  STDMETHOD(IsTransportMetronome)() override;
  STDMETHOD(GetPref)(DWORD id, void* value) override;
  STDMETHOD(SetPref)(DWORD id, const void* value) override;

  // ---- clocks, positions, loop records ----
  STDMETHOD(SetRate)(double rate, DWORD flag) override;
  STDMETHOD(GetClockRate)(double* rate) override;
  STDMETHOD(SetPlayLength)(LONGLONG length) override;
  STDMETHOD(CreateTimer)(IQKClockInput** timer) override;
  STDMETHOD(GetClockPosition)(LONGLONG* position, DWORD* flag) override;
  STDMETHOD(GetClockValue)(LONGLONG* value, DWORD selector) override;
  STDMETHOD(GetTimingRecord)(void* record) override;
  STDMETHOD(GetReferenceClockInterface)(IUnknown** out) override;
  STDMETHOD(ClockNoOp)() override { return S_OK; }
  STDMETHOD(GetCurrentPosition)(LONGLONG* position) override;
  STDMETHOD(GetPreviewTargetValues)(LONGLONG* value, DWORD* value32) override;
  STDMETHOD(SetReferenceClock)(IReferenceClock* clock) override;
  STDMETHOD(SetRecordRange)(LONGLONG position, DWORD form, const _tag_looppoint* range) override;
  STDMETHOD(GetRecordRange)(_tag_looppoint* range) override;
  STDMETHOD(SetLoopPoint)(LONGLONG position, const _tag_looppoint* loop) override;
  STDMETHOD(GetLoopPoint)(_tag_looppoint* loop) override;

  // ---- busses: creation, removal, lookups, routing tables, enumerators ----
  STDMETHOD(AddBus)(DWORD route, IQKMixerIn** bus) override;
  STDMETHOD(AddFXBus)(LONG mainBus, IQKMixerIn** bus) override;
  STDMETHOD(AddInputBus)(LONG route, LONG port, IQKMixerIn** bus) override;
  STDMETHOD(RemoveBus)(LONG number) override;
  STDMETHOD(RemoveAllBusses)(EBUSTYPE kind) override;
  STDMETHOD(GetFXBusAssignment)(LONG fxBus, LONG* mainBus) override;
  STDMETHOD(SetFXBusAssignment)(LONG fxBus, LONG mainBus) override;
  STDMETHOD(FlushBus)(DWORD selector, LONG index, LONGLONG start, LONGLONG end) override;
  STDMETHOD(Flush)(LONGLONG start, LONGLONG end) override;
  STDMETHOD(SetOutputOffset)(LONGLONG offset) override;
  STDMETHOD_(LONGLONG, GetOutputOffset)() override;
  STDMETHOD(SetHostMixCallback)(QkMixerHostMixCallback callback) override;
  STDMETHOD(SetHostRenderCallback)(QkMixBusCallback callback, ULONGLONG context) override;
  STDMETHOD(SetHostLinkValues)(ULONGLONG a, ULONGLONG b) override;
  STDMETHOD(SetMIDIThruOptions)(DWORD first, DWORD second) override;
  STDMETHOD(AttachMIDIHostHelper)(ULONGLONG value) override;
  STDMETHOD(FindBus)(IQKMixerIn** bus, EBUSTYPE kind, LONG number) override;
  STDMETHOD(GetBusByIndex)(IQKMixerIn** bus, EBUSTYPE kind, LONG position) override;
  STDMETHOD(GetOutDevice)(IQKMixerOut** port, EBUSTYPE kind, LONG index) override;
  STDMETHOD(GetBusGraph)(IUnknown** graph, EBUSTYPE kind, LONG number) override;
  STDMETHOD(GetOutDeviceName)(LPWSTR buffer, DWORD size, EBUSTYPE kind, LONG index) override;
  STDMETHOD(GetMainBusRouting)(LONG* numbers, DWORD* count) override;
  STDMETHOD(SetMainBusRouting)(const LONG* hardwareBusses) override;
  STDMETHOD(GetBusRouting)(DWORD* routes, DWORD* count) override;
  STDMETHOD(SetBusRouting)(const DWORD* routes) override;
  STDMETHOD(EnumMixerIn)(IEnumMixerIn** busses) override;
  STDMETHOD(EnumMixerOut)(IEnumMixerOut** ports) override;

  // ---- device configuration (qkmixerconfig.cpp) ----
  STDMETHOD(SetChannelConfig)(EMIXERTYPE type, DWORD channels) override;
  STDMETHOD(GetDriverModelandName)(DWORD* kind, LPWSTR name, DWORD capacity) override;
  STDMETHOD(SetDriverModel)(DWORD kind, LPCWSTR name) override;
  STDMETHOD(SetBufferInfo)(LONGLONG period, DWORD count) override;
  STDMETHOD(GetBufferInfo)(LONGLONG* period, DWORD* count) override;
  STDMETHOD(HasInputDevices)() override;
  STDMETHOD(ResetDriverClass)() override;
  STDMETHOD(GetOutputDevicePeak)(LONG port, float* peak, DWORD* clip) override;
  STDMETHOD(GetOutputDeviceRange)(LONG port, LONG* minimum, LONG* maximum) override;
  STDMETHOD(SetOutputDeviceGain)(LONG port, const LONG* gain) override;
  STDMETHOD(GetOutputDeviceGain)(LONG port, LONG* gain) override;
  STDMETHOD(SetFormats)(const WAVEFORMATEX* mix, const WAVEFORMATEX* device) override;
  STDMETHOD(RebuildDevicesNow)() override;
  // Kinds 11 and 12: the switch without the same-model test, the inputs' sends and the event.
  HRESULT SwitchDriverModel(DWORD kind, LPCWSTR name);
  HRESULT OnBufferSizeChanged();
  HRESULT ReformatBusses();
  // The devices-changed event to the host interface (1 without one).
  HRESULT NotifyHostDevicesChanged(DWORD code);
  // The hardware bus or virtual bus of this mixer behind an interface pointer; null when the
  // mixer does not hold it (never a cast of someone else's object).
  CQKMixerIn* HardwareBusOf(IQKMixerIn* bus) const;
  CQKVMixerIn* VirtualBusOf(IQKMixerIn* bus) const;

  // ---- device lifecycle (qkmixerdevlife.cpp) ----
  STDMETHOD(OpenDevices)() override;
  STDMETHOD(CloseDevices)() override;
  STDMETHOD(EnterTransportMode)() override;
  STDMETHOD(LeaveTransportMode)() override;
  HRESULT PrepareBusses();
  HRESULT UnprepareBusses();
  HRESULT OpenDeviceSet();
  HRESULT CloseDeviceSet();
  HRESULT CueDeviceSet();
  HRESULT StartDeviceSet();
  HRESULT ConnectDevices() override;
  HRESULT DisconnectDevices() override;
  HRESULT OpenAudioDevices() override;
  HRESULT CloseAudioDevices() override;
  HRESULT OpenMIDIDevices() override;
  HRESULT CloseMIDIDevices() override;
  // The steps the device-set routines and the full rebuild share.
  HRESULT AttachBusDevices();
  void DetachBusDevices();
  HRESULT OpenDevicesOfSet();
  void StopDevicesOfSet();
  void CloseDevicesOfSet();
  HRESULT CueDevicesOfSet();
  HRESULT StartDevicesOfSet();
  // The host callback and its context alone (the attachment sets them with the rest).
  void SetHostCallback(MixerHostCallbackProc callback, ULONGLONG context) {
    QkGateChange change(m_gate);
    m_callbacks.host.store(callback);
    m_callbacks.hostContext.store(context);
  }
  // Sends a plain host message (the message word 0) when a host callback is set. A pointer to
  // the mixer's mix format is handed on as the message record's own copy of it.
  LONGLONG SendHostMessage(DWORD message, DWORD argument = 0, void* pointer1 = nullptr, DWORD value1 = 0,
                           void* pointer2 = nullptr, DWORD value2 = 0);
  // The same with the message word set to a position in frames (and a device record).
  LONGLONG SendHostMessageAt(DWORD message, LONGLONG frames, void* record = nullptr);
  // The record a host message carries: the mixer's record as it stands (copied under the mixer
  // lock, in which periods and control threads change it) with the message word, the mixer type
  // and the play rate of this message. Control threads and periods send host messages at the
  // same time: each message has its own record, and no message writes the mixer's.
  _tmixercb HostMessageRecord(LONGLONG position);

  // ---- host attachment and host callbacks (qkhostattach.cpp) ----
  STDMETHOD(AttachHost)(IUnknown* host, const _tmixerhost* record) override;
  STDMETHOD(DetachHost)() override;
  STDMETHOD(AttachRenderHost)(IUnknown* host, const _tmixerhost* record, DWORD busMask) override;
  STDMETHOD(DetachRenderHost)() override;
  STDMETHOD(PushHostCallback)(MixerHostCallbackProc callback, WAVEFORMATEX* format, ULONGLONG context,
                              DWORD busMask) override;
  STDMETHOD(PopHostCallback)() override;
  STDMETHOD(OpenHostStream)(IQkReadAudioStream** stream, const WAVEFORMATEX* format, LONGLONG start,
                            LONGLONG end) override;
  STDMETHOD(CloseHostStream)() override;
  // ---- bus render streams (qkrenderstream.cpp) ----
  STDMETHOD(CreateBusRenderStream)(IQkReadAudioStream** stream, DWORD selector, DWORD flags, LONGLONG start,
                                   LONGLONG length, QkMixStreamCallback callback, const WAVEFORMATEX* format,
                                   DWORD value, ULONGLONG cookie) override;
  STDMETHOD(CreateBusRenderStream2)(IQkReadAudioStream** stream, DWORD selector, DWORD flags, LONGLONG start,
                                    LONGLONG length, QkMixStreamCallback callback, const WAVEFORMATEX* format,
                                    DWORD value, ULONGLONG cookie) override;
  STDMETHOD(CreateClientRenderStream)(IQkReadAudioStream** stream, DWORD selector, DWORD flags, LONGLONG start,
                                      LONGLONG length, QkMixStreamCallback callback, const WAVEFORMATEX* format,
                                      DWORD value, ULONGLONG cookie) override;
  STDMETHOD(CreateMultiBusRenderStream)(IQkReadAudioStream** stream, const WAVEFORMATEX* format, DWORD flags,
                                        const tQKRENDERBUS* busses, DWORD count, LONGLONG start, LONGLONG length,
                                        ULONGLONG cookie, QkMixStreamCallback callback, ULONGLONG context) override;
  // The render-host callback of operation 91 and its context (null without one).
  QkMixBusCallback HostRenderCallback(ULONGLONG* context) const {
    if (context) *context = m_hostRenderContext;
    return m_hostRenderCallback;
  }
  ULONGLONG HostRenderContext() const { return m_hostRenderContext; }
  STDMETHOD(GetCirbufFillRatios)(double* ratios, DWORD* count) override;
  STDMETHOD(OpenAllDevices)() override;
  STDMETHOD(CloseAllDevices)() override;
  STDMETHOD(ReassignAllPorts)() override;
  STDMETHOD(ReassignEnabledPorts)() override;
  STDMETHOD(SetMultithreadingOp)(DWORD flags) override;
  STDMETHOD_(DWORD, GetMultithreadingFlags)() override;
  // The host callback with the record (position and rate as the caller left them): its answer,
  // or `none` without a callback. Any thread.
  LONGLONG CallHost(_tmixercb* record, DWORD message, DWORD argument = 0, void* pointer1 = nullptr, DWORD value1 = 0,
                    void* pointer2 = nullptr, DWORD value2 = 0, LONGLONG none = 0);
  bool HasHostCallback() const { return m_callbacks.host.load() != nullptr; }
  // The MIDI-input callback (playback ports) through the gate: its answer, `none` without one.
  LONGLONG CallMIDIInput(void* record, DWORD code, void* data, LONGLONG none = 1);
  bool HasMIDIInputCallback() const { return m_callbacks.midiIn.load() != nullptr; }
  // The notifier: fills the record the caller gives (the calling thread's own) and sends the
  // message by the code's rules; -1 without a host callback, 0 for a code it does not send.
  LONGLONG NotifyHost(_tmixercb* record, IQKMixerIn* bus, DWORD code, void* pointer1, DWORD flags, DWORD argument,
                      double rate, LONGLONG position, DWORD value1, void* pointer2, DWORD value2,
                      const tQKDEVTIMEINFO* deviceTime);
  // Forgets the positions message 11 reported last (the main playback's cue).
  void ResetPositionReports() {
    m_reportedPosition.store(-1);
    m_reportedDevicePosition.store(-1);
  }
  // Bus operation 109 over the main, input, FX and synth busses; with masking only the busses the
  // mask selects (main and input busses by list place, FX and synth busses by the hardware bus
  // their route ends on). The first failure.
  HRESULT PrepareBussesForFormat(bool masked, DWORD mask);
  // The device source's recorded position in frames (driver class or device object; 0 without).
  LONGLONG GetDeviceSourcePosition();
  // The device object's own record offset in frames (-1 without a device object or an answer).
  LONG DeviceRecordOffset(DWORD remainder);

  // ---- synth busses, preview bus, metronome (qkmixersynth.cpp) ----
  STDMETHOD(SetPreviewLength)(LONGLONG length) override;
  STDMETHOD(GetPreviewLength)(LONGLONG* length) override;
  STDMETHOD(AddSynthBus)(IUnknown* synth, LONG mainBus, IQKMixerIn** bus, DWORD alsoOutputs) override;
  STDMETHOD(PreviewNoOp)() override;
  STDMETHOD(AddPreviewBus)(LONG hardwareBus, DWORD value) override;
  STDMETHOD_(LONG, GetPreviewPort)() override;
  STDMETHOD(AssignMetronomePort)(LONG mainBus) override;
  STDMETHOD(SetMetronomeEnabled)(DWORD on) override;
  STDMETHOD_(DWORD, GetMetronomeOff)() override;
  STDMETHOD(SetMetronomeLevel)(double level) override;
  STDMETHOD_(double, GetMetronomeLevel)() override;
  STDMETHOD(SetMetronomeOnPreview)(DWORD on) override;
  STDMETHOD(GetMetronomeOnPreview)() override;
  STDMETHOD(SetPlaybackOffset)(LONGLONG offset) override;
  STDMETHOD(GetPlaybackOffset)(LONGLONG* offset) override;
  HRESULT CreateSynthBus(IUnknown* synth, LONG routingId, CQKVMixerIn** bus);
  // The MIDI side of the synth busses (qkmixerpreview.cpp).
  STDMETHOD(CreatePreviewSynth)(IUnknown* synth) override;
  STDMETHOD(CreateMetronomeSynth)(IUnknown* synth) override;
  STDMETHOD(SetPreviewMIDIPort)(IQKMIDIMixerIn* port) override;
  STDMETHOD(GetPreviewMIDIPort)(IQKMIDIMixerIn** port) override;
  // Bus operation 101 of a synth bus: its new soft synth (flag: keep the worker pinning apart).
  HRESULT SetBusInstrument(CQKVMixerIn* bus, IUnknown* synth, DWORD flag);
  CMIDIMixIn* PlaybackPortOf(IQKMIDIMixerIn* port) const;
  // The bus's soft synth is taken away and the new one kept (ports: the synth busses' own playback
  // ports follow; the Preview and Metronome Synths have theirs apart). S_FALSE when both are null.
  HRESULT SetSynthInstrument(CQKVMixerIn* bus, IUnknown* synth, bool ports = true);
  // The synth busses' own playback ports: device-less ports in the playback list that play a soft
  // synth (or a member of its group) into the bus they are bound to.
  HRESULT CreateInstrumentPort(IUnknown* synth, CQKVMixerIn* bus);
  // (bus: only its port; null: the first port of the synth)
  HRESULT RemoveInstrumentPort(IUnknown* synth, CQKVMixerIn* bus = nullptr);
  CMIDIMixIn* FindInstrumentPort(IUnknown* synth, CQKVMixerIn* bus = nullptr) const;
  void RemoveBusPorts(CQKVMixerIn* bus);
  // (repinOthers: the synth busses left are pinned again, see ReleaseSynthWorker)
  void DropSynthBus(CQKVMixerIn* bus, bool repinOthers = false);
  void RemoveOutputBusses(CQKVMixerIn* bus);
  HRESULT AttachMultiInstrument(CQKVMixerIn* bus, IQKSoftSynthGroup* group);
  void DetachMultiInstrument(CQKVMixerIn* bus, IQKSoftSynthGroup* group);
  HRESULT RefreshSynthMIDIPorts(CQKVMixerIn* bus);
  STDMETHOD(RefreshSynthBus)(IQKMixerIn* bus) override;
  LONG PlaybackOffsetFrames() const { return m_playbackOffsetFrames; }

  // ---- render-ahead workers (qkmixerworkers.cpp) ----
  // The pool: one worker per processor, made by Init, ended by the destructor.
  HRESULT StartWorkerThreads();
  void StopWorkerThreads();
  // At a device period begin while something plays: wakes the workers (1 when multithreading is
  // off, else 0); a change of live mode resets every synth bus ring first.
  LONG StartWorkers(DWORD live);
  // Pins a synth bus to the least-loaded worker (S_FALSE with multithreading off); releases it.
  HRESULT AssignSynthWorker(CQKVMixerIn* bus);
  // With repinOthers (and pinning on) every other synth bus is then pinned again in list order.
  void ReleaseSynthWorker(CQKVMixerIn* bus, bool repinOthers = false);
  // Pins every synth bus but the excepted one again, in list order: the loads come out even. Only
  // the busses whose worker changes move; each keeps its ring and the frames rendered into it.
  void RebalanceSynthWorkers(CQKVMixerIn* except);
  // The worker with the smallest load (the lowest index on ties); -1 without workers.
  LONG FindLeastLoadedWorker() const;
  DWORD WorkerCount() const { return m_workerCount; }
  struct Worker;
  LONG WorkerLoad(DWORD i) const;

  // The multithreading flags of the render-ahead workers (bit 0 on, bit 1 active, bit 2 live).
  DWORD WorkFlags() const { return m_workFlags.load(); }
  HRESULT SetMultithreadFlag(DWORD on);
  HRESULT SetMultithreading(DWORD on, DWORD flags);
  // The event the devices' period end signals while a host stream is open (null without one).
  HANDLE HostStreamEvent() const { return m_streamEvent.load(); }

  // ---- device events and device transport (qkmixerevents.cpp) ----
  static HRESULT ClassEventCallback(IAudioClass* sender, DWORD message, ULONGLONG context, ULONGLONG argument,
                                    void* data);
  static HRESULT DeviceClassCallback(IAudioDevice* sender, DWORD message, ULONGLONG context, ULONGLONG argument,
                                     void* data);
  HRESULT OnClassEvent(IAudioClass* sender, DWORD message, ULONGLONG argument, void* data);
  HRESULT OnDeviceClassEvent(IAudioDevice* sender, DWORD message, ULONGLONG argument, void* data);
  HRESULT StartRunning(LONGLONG position, DWORD unit, const tQKDEVTIMEINFO* record);
  HRESULT StopRunning(const tQKDEVTIMEINFO* record);
  HRESULT Locate(LONGLONG position, LONGLONG end, DWORD unit, _tag_looppoint* loop, const tQKDEVTIMEINFO* record);
  HRESULT CueDevices(LONGLONG position, DWORD unit, const tQKDEVTIMEINFO* record);
  HRESULT NotifyHostTransportState(DWORD state, LONGLONG position);
  HRESULT OnDeviceTransportInfo(DWORD flags, const tQKDEVTIMEINFO* record);
  HRESULT QueryDeviceStatistic(LONGLONG* value, DWORD selector);
  void BeginPeriodTiming();
  void EndPeriodTiming();
  HRESULT OnPeriodBegin(DWORD flags, void* data);
  HRESULT OnPeriodEnd();
  HRESULT ServiceUnroutedBusses(DWORD monitor, void* hostRecord);
  bool InPeriod() const { return m_inPeriod.load() != 0; }
  // Device processing is on (looked at under the lock).
  bool ProcessingOnLocked();

  // ---- engine side: sends and solo over all busses ----
  // The send rules: 0 when the source may send to the target (allowed), else a refusal.
  HRESULT IsSendRefused(IQKMixerIn* source, IQKMixerIn* target);
  // Every allowed sender/target pair gets its send, every other one loses it; then sends that
  // would close a loop are removed.
  void RefreshSendMatrix();
  void RemoveSendLoops();
  // Rewrites the implicit-mute and second counts of every virtual bus from the soloed busses.
  void RecomputeSolo();
  // Input devices present (the ports list is not empty).
  bool HasInputPorts() const;
  // The host's event interface (not counted; null without).
  IQKMixerHost* HostInterface() const { return m_host; }
  // Until host attachment is built: the host interface the bus events go to (counted).
  void SetHostInterface(IQKMixerHost* host);
  tQKLIST* FxBusses() const { return m_fxBusses; }
  tQKLIST* InputBusses() const { return m_inputBusses; }
  tQKLIST* SynthBusses() const { return m_synthBusses; }

  // ---- engine side ----
  // The buffer period (100 ns) and buffer count the busses size their blocks from.
  void BufferInfo(LONGLONG* period, DWORD* count) const {
    *period = m_bufferPeriod;
    *count = m_bufferCount;
  }
  void SetBufferLayout(LONGLONG period, DWORD count) {
    m_bufferPeriod = period;
    m_bufferCount = count;
  }
  EMIXERTYPE MixerType() const { return m_type; }
  DWORD BusQueueParameter() const { return m_busQueueParameter; }
  void SetMixFormat(const WAVEFORMATEX& format) { m_cb.wfxMix = format; }
  tQKMIXERSTATE& State() { return m_state; }
  DWORD Options() const { return m_options.load(); }
  void SetOptionBits(DWORD bits, bool on) {
    if (on)
      m_options.fetch_or(bits);
    else
      m_options.fetch_and(~bits);
  }
  _tmixercb& HostRecord() { return m_cb; }
  // The live record range whole, for threads that may not hold the mixer lock (a control thread
  // reading the play position while a period takes a new range over on the device thread).
  _tag_looppoint RecordRangeCopy() const;
  // Hands the live record range to RecordRangeCopy; called after every change of it.
  void PublishRecordRange();
  IDriverModelDevice* DriverModelDevice() override { return m_driverModelDevice; }
  // The busses of a kind (1, 3 with the master first, 4, 5, 11), as list and count.
  tQKLIST* HardwareBusses() const { return m_hardwareBusses; }
  tQKLIST* MainBusses() const { return m_mainBusses; }
  tQKLIST* Ports() const { return m_ports; }
  IQKMixerIn* PreviewBus() const { return m_previewBus; }
  // The metronome synth bus the main output renders (not counted; null without one).
  IQKMixerIn* MetronomeBus() const { return m_metronomeBus; }
  void SetMetronomeBus(IQKMixerIn* bus) { m_metronomeBus = bus; }
  // The clock the busses' graphs run on (not counted; null without one).
  IReferenceClock* ReferenceClock() const { return m_referenceClock; }
  LONGLONG SurroundPeriod() const { return m_pref6; }
  // Called by the host's messages: the graph time callback the busses' graphs ask (1 without).
  HRESULT CallGraphTime(IQKMixerIn* bus, DWORD argument, LONGLONG* time);
  // The render paths' hooks: host render messages, send mix, mono fold, count-in, metronome.
  tQKRENDERHOOKS& RenderHooks() { return m_renderHooks; }
  // Sends a render message of a bus to the host (-2, no audio, without a host).
  LONG RenderMessage(IQKMixerIn* bus, DWORD message, const WAVEFORMATEX* format, void* buffer, LONGLONG position,
                     DWORD frames, double rate, DWORD flags, DWORD channelMask, tQKDEVTIMEINFO* deviceTime) {
    if (m_renderHooks.host == nullptr) return QKRENDER_NO_AUDIO;
    return m_renderHooks.host(m_renderHooks.hostContext, bus, QkRenderMessage(bus->GetBusType(), message), format,
                              buffer, position, frames, rate, flags, channelMask, deviceTime);
  }

  // ---- engine side: clocks and the device fill ----
  // ---- the device fill (qkmixerfill.cpp): the device threads' side, no allocation, no wait ----
  // The fill path a hardware bus's device enters with every buffer request (message 2): splits
  // the buffer into blocks and renders, monitors or silences each as the mode bits say. The frame
  // count.
  LONGLONG FillOutputBuffer(CQKMixerIn* bus, DWORD message, void* buffer, LONG frames, DWORD flags,
                            tQKDEVTIMEINFO* record);
  // One block of a hardware bus in the device format: pending silence, carry, held frame, rate.
  LONGLONG RenderHardwareBusBlock(CQKMixerIn* bus, DWORD unused, void* buffer, DWORD frames, DWORD flags,
                                  DWORD unused2, tQKDEVTIMEINFO* record);
  // Renders the bus chain into the render buffer when it is empty: the frames available.
  DWORD RenderBusChain(CQKMixerIn* bus, DWORD frames, DWORD flags, tQKDEVTIMEINFO* record);
  // The monitor render of a hardware bus (into the buffer when given): the frames handled.
  DWORD RenderMonitorBlock(CQKMixerIn* bus, DWORD unused, void* buffer, DWORD frames, DWORD flags,
                           tQKDEVTIMEINFO* record);
  // The held frame faded out over 64 frames, then silence (1); fewer than 64 frames repeat it at
  // full level (0).
  static DWORD FadeOutHeldFrame(const WAVEFORMATEX* format, void* dst, const void* held, DWORD frames);
  // The first min(frames, 64) frames ramped up from 0.
  static void FadeIn(const WAVEFORMATEX* format, void* buffer, DWORD frames);
  // A device's loop (kind 2 records) over the record range; host message 7 when it changed it.
  void ApplyDeviceLoop(DWORD unused, const tQKDEVTIMEINFO* record);
  // The host's mix in place of the built-in one: the callback's answer, 1 without one.
  LONGLONG MixThroughHost(IQKMixerIn* bus, DWORD unused, DWORD channelMode, LONGLONG position, DWORD frames,
                          void* dst, const void* src);
  HRESULT PostMIDIClockMessage(DWORD message, LONGLONG position, LONGLONG bufferPeriod);
  void AdvanceMIDITiming(DWORD frames, tQKDEVTIMEINFO* record);
  // The MIDI-input callback of the clock messages 70 to 72 (the MIDI port part sets it).
  void SetMIDIInputCallback(QkMixerMIDICallback callback, ULONGLONG context);
  // A bus render that keeps failing ends the block in silence after a few passes; the first such
  // failure is kept (and put into the device thread's error details) until the next transport cue.
  HRESULT RenderFailure() const { return m_renderFailure.load(); }
  DWORD RenderFailureCount() const { return m_renderFailures.load(); }
  LONGLONG MIDIPlayPosition() const { return m_midiPlayPosition; }
  // The mixer's two metronome levels (the host-input mix of the metronome target uses them).
  void SetMetronomeLevels(double left, double right) {
    m_metronomeLevels[0] = left;
    m_metronomeLevels[1] = right;
  }

  // ---- MIDI ports (qkmixermidi.cpp) ----
  STDMETHOD(AddMIDIRecordPort)(IMIDIIn* device, IQKMIDIMixerOut** port) override;
  STDMETHOD(RemoveMIDIRecordPort)(IMIDIIn* device) override;
  STDMETHOD(AttachMIDIPlayback)(QkMixerMIDICallback callback, ULONGLONG context) override;
  STDMETHOD(DetachMIDIPlayback)() override;
  STDMETHOD(AttachMIDIPorts)(QkMixerMIDICallback callback, ULONGLONG context) override;
  STDMETHOD(DetachMIDIPorts)() override;
  STDMETHOD(SetMIDIInputThru)(LONG value) override;
  STDMETHOD_(LONG, GetMIDIInputThru)() override;
  STDMETHOD(EnumMIDIPlaybackPorts)(IEnumMIDIMixerIn** ports) override;
  STDMETHOD(EnumMIDIRecordPorts)(IEnumMIDIMixerOut** ports) override;
  STDMETHOD(AttachMIDIHost)(void* positionRecord, LONGLONG playLength) override;
  STDMETHOD(DetachMIDIHost)(ULONGLONG a, ULONGLONG b, ULONGLONG c) override;
  // Builds a playback port per output device and a record port per input device of the class
  // (1 without a class).
  HRESULT CreateMIDIPorts(IMIDIClass* midiClass);
  // Gives the playback port of device `old` the device `replacement`, or removes it (null).
  HRESULT ReplaceMIDIDevice(IMIDIOut* old, IMIDIOut* replacement);
  HRESULT PostMIDIInPortMessage(CMIDIMixIn* port, DWORD code, void* data, DWORD size, DWORD flags, LONGLONG position,
                                LONGLONG length, DWORD mode, const tQKDEVTIMEINFO* record) override;
  HRESULT PostMIDIOutPortMessage(CMIDIMixOut* port, DWORD code, void* data, DWORD dataWord, DWORD flags,
                                 LONGLONG time, DWORD units, const tQKDEVTIMEINFO* record) override;
  // The record callback and its context (the host attachment sets them with the rest).
  void SetMIDIRecordCallback(QkMixerMIDIRecordCallback callback, ULONGLONG context);
  bool HasMIDIRecordCallback() const { return m_callbacks.midiOut.load() != nullptr; }
  // The playback callback with a message record: its answer, `none` without one.
  LONGLONG CallMIDIPlayback(void* record, DWORD code, DWORD portId, LONGLONG a, DWORD b, LONGLONG none = 1);
  // The sequences of all MIDI ports.
  HRESULT ConnectMIDIPorts() override;
  HRESULT DisconnectMIDIPorts() override;
  HRESULT PrepareMIDIPorts();
  HRESULT UnprepareMIDIPorts();
  HRESULT OpenMIDIPortDevices();
  HRESULT CloseMIDIPortDevices();
  HRESULT CueMIDIPorts(LONGLONG position, DWORD units, const tQKDEVTIMEINFO* record);
  HRESULT StartMIDIPorts(LONGLONG position, DWORD units, const tQKDEVTIMEINFO* record);
  HRESULT StopMIDIPorts(const tQKDEVTIMEINFO* record);
  tQKLIST* MIDIPlaybackPorts() const { return m_midiPlayback; }
  tQKLIST* MIDIRecordPorts() const { return m_midiRecord; }
  CMIDIMixIn* PreviewMIDIPortObject() const { return m_previewPort; }

  // ---- transport control (qkmixertransport.cpp) ----
  STDMETHOD(CuePlay)(LONGLONG position, DWORD flags) override;
  STDMETHOD(StartPlay)(LONGLONG position, DWORD flags) override;
  STDMETHOD(StopPlay)() override;
  STDMETHOD(LocatePlay)(LONGLONG position, LONGLONG end, DWORD unit, _tag_looppoint* loop) override;
  STDMETHOD(SetPositionClock)(DWORD enabled, DWORD follow) override;
  STDMETHOD(IsPositionClockEnabled)() override;
  STDMETHOD(AdvancePositionClock)(LONGLONG ignored, LONG count, double maximumRate) override;
  STDMETHOD(StartTransport)(LONGLONG position) override;
  STDMETHOD(StopTransport)() override;
  STDMETHOD(CueTransport)(LONGLONG position) override;
  STDMETHOD(RelocateTransport)(LONGLONG position, LONGLONG previewEnd, const _tag_looppoint* loop) override;
  STDMETHOD(EnterTransportModeWithMIDI)() override;
  STDMETHOD(LeaveTransportModeWithMIDI)() override;
  STDMETHOD(StartMIDIPreview)(LONGLONG position) override;
  STDMETHOD(StopMIDIPreview)() override;
  STDMETHOD(CueMIDIPreview)(LONGLONG position) override;
  STDMETHOD(RelocateMIDIPreview)(LONGLONG position, LONGLONG previewEnd, const _tag_looppoint* loop) override;
  // The shared bodies; form 0 drives the metronome, form 1 the preview MIDI port and its synths.
  HRESULT TransportStart(LONGLONG position, int form);
  HRESULT TransportStop(int form);
  HRESULT TransportCue(LONGLONG position, int form);
  HRESULT TransportRelocate(LONGLONG position, LONGLONG previewEnd, _tag_looppoint* loop, int form);
  // The position clock's step once per device period (device thread; skipped when the mixer lock
  // is held elsewhere).
  void FollowPositionClock(LONGLONG devicePosition, DWORD blockFrames);
  HRESULT GetClockBusPosition(LONGLONG* position);
  // The playback offset (100 ns) the main playback's cue and start take off their position.
  void SetPlaybackOffsetValue(LONGLONG offset) { m_playbackOffset = offset; }
  struct PositionClock {
    LONG follow = 0;
    LONG enabled = 0;
    LONG blockLimit = 128;
    DWORD lastAdvance = 0;
    LONGLONG position = -1;
    LONGLONG lastDevicePosition = 0;
    double estimatedRate = 0.0;
    double appliedRate = 0.0;
    LONG lastCount = 0;
    LONG pendingCount = 0;
    LONG measuredRate = 0;
  };
  PositionClock PositionClockState() {
    Lock();
    PositionClock c = m_clock;
    Unlock();
    return c;
  }
  // The millisecond clock the position clock reads (timeGetTime); tests put their own in.
  typedef DWORD (*MillisecondClock)();
  void SetMillisecondClock(MillisecondClock clock) { m_msClock = clock; }
  // The clock hardware bus: the first active hardware bus, chosen anew by CreateTimer and when the
  // busses are prepared (not counted; null without one).
  void SelectClockSources();
  CQKMixerIn* ClockBus() const { return m_clockBus.load(); }
  // The clock port: the first armed port, chosen when there is no clock bus (not counted).
  CQKMixerOut* ClockPort() const { return m_clockPort; }
  // The record range and play loop the render path takes over while playing.
  const _tag_looppoint& PendingRecordRange() const { return m_pendingRecordRange; }
  const _tag_looppoint& PendingPlayLoop() const { return m_pendingPlayLoop; }
  // The device period timing records (144 bytes each) and the index of the one completed last.
  BYTE* TimingRecord(int i) { return m_timing[i & 1]; }
  void SetTimingIndex(int i) { m_timingIndex.store(i & 1); }
  LONGLONG PlayLengthFrames() const { return m_playLengthFrames; }
  // A performance-counter interval in microseconds at the mixer's counter frequency (never
  // overflows: a 128-bit product).
  LONGLONG CounterToMicroseconds(LONGLONG counts) const;

  // ---- engine side: recording (qkrecordbus.cpp) ----
  // The recording client's callback (messages 66 and 67 of busses); set by the host attachment.
  void SetClientCallback(QkMixerClientCallback callback, ULONGLONG context);
  // Calls the client callback with the record (its mixer field set first); E_UNEXPECTED without.
  HRESULT CallClientCallback(void* record, DWORD message);
  // The pending pre-roll of an input bus into its work buffer: 0, QK_S_RENDER_SILENT (nothing
  // pending, or a play rate other than 1.0) or E_INVALIDARG.
  HRESULT MixPrerollIntoBuffer(IQKMixerIn* bus, void* dst, DWORD frames, const WAVEFORMATEX* dstFormat, DWORD flags,
                               DWORD select);
  // Attachments of input busses to ports while the devices run: a control thread adds records, the
  // device thread applies them (neither waits for the other).
  struct PendingAttach {
    IQKMixerOut* port;  // counted
    IQKMixerIn* bus;
    DWORD select;
    DWORD remove;
  };
  HRESULT AddPendingRelease(const PendingAttach& record);
  HRESULT ProcessPendingReleases();
  // A recorded buffer of a port (device message 960): delivered whole or in chunks at a play rate
  // of 1.0 while processing runs; 2 when delivered, 0 when not.
  HRESULT OnRecordedBuffer(CQKMixerOut* port, DWORD message, void* buffer, DWORD frames);
  double PlayRate() const { return m_playRate.load(); }
  // The synth busses a MIDI preview renders into the preview bus (busses, not counted; null
  // without any); the synth-bus part of the mixer keeps the list.
  tQKLIST* PreviewSynthBusses() const { return m_previewSynths; }
  void SetPreviewSynthBusses(tQKLIST* list) { m_previewSynths = list; }

 private:
  void DropPendingAttachments();
  CQKMixer(IQKMixerOwner* owner);
  ~CQKMixer();

  // Init's steps.
  HRESULT CreateLists();
  HRESULT CreateHardwareBusses();
  HRESULT CreateHardwarePorts();
  HRESULT CreateMasterBus();
  HRESULT CreatePreviewBus(LONG hardwareBus);
  void RenumberBusses();
  IQKMixerIn* RouteValueTarget(DWORD route) const;
  CQKVMixerIn* NewVirtualBus(EBUSTYPE kind);
  // Adds or removes a send after the send rules.
  void ApplySendRule(CQKVMixerIn* source, CQKVMixerIn* target);
  bool FindSendLoop(CQKVMixerIn* from, CQKVMixerIn** source, CQKVMixerIn** target);
  void NotifyHostBus(DWORD code, IQKMixerIn* bus);
  // The i-th soloed bus over the main, input, synth and FX lists (null when none is left).
  CQKVMixerIn* GetNthRootBus(INT n) const;
  void ReleaseBusList(tQKLIST*& list);
  void ReleasePortList(tQKLIST*& list);

  // The configuration guard (the full bracket while audio devices are open, else a device
  // disconnect and reconnect while busses or ports are connected); the guard taken is returned.
  int OpenGuard();
  HRESULT CloseGuard(int guard);

  // ---- IQKUpdateTarget: the callees of the bracket ----
  bool GetClockPosition(LONGLONG* position) override;
  HRESULT StopMIDIPorts() override;
  HRESULT StopRunning() override { return StopRunning(nullptr); }
  void NotifyHostStopped() override;
  HRESULT StopMonitor() override;
  HRESULT StartMonitor() override;
  HRESULT ReapplyPlayLength() override;
  HRESULT CueDevices(LONGLONG position) override { return CueDevices(position, 1, nullptr); }
  HRESULT StartRunning(LONGLONG position) override { return StartRunning(position, 1, nullptr); }
  bool HasDeviceObject() override { return m_device != nullptr; }
  HRESULT RebuildDevices() override;
  // The device-set routines carry out a rebuild a device asked for while the devices were closed.
  HRESULT RebuildIfPending();
  // Full rebuild of the hardware busses and ports (rebuild flags 0x1000, 0x2000).
  HRESULT FullRebuild();
  // Takes out the hardware bus and port lists (new empty ones in their place).
  HRESULT SwapDeviceLists(tQKLIST** oldBusses, tQKLIST** oldPorts);
  // Puts the old lists back after a failed switch or rebuild; the new busses and ports go.
  void RestoreDeviceLists(tQKLIST* oldBusses, tQKLIST* oldPorts);
  void ReleaseDeviceSource();
  void RouteOntoHardware(bool byName, tQKLIST* oldBusses);
  void SyncInputSends(bool add);

  std::atomic<ULONG> m_refs{0};
  IQKMixerOwner* m_owner;  // counted
  std::atomic<bool> m_midiHostRecordSet{false};  // the owner's MIDI host-helper record named this mixer
  EMIXERTYPE m_type = MIXERTYPE_STEREO;
  DWORD m_masterChannels = 0;
  std::atomic<HWND> m_hostWindow{nullptr};
  std::atomic<DWORD> m_hostValue{0};
  IQKMixerHost* m_host = nullptr;  // counted
  // The host's callbacks: set by the attachment, called from any thread through the gate
  // (qkhostgate.h); never read outside it.
  CQkCallbackGate m_gate;
  QkHostCallbacks m_callbacks;
  _tmixercb m_cb{};  // the host callback record: mix format, positions, loop records
  QkGraphTimeCallback m_graphTimeCallback = nullptr;
  ULONGLONG m_graphTimeContext = 0;
  LONG m_midiDriverModel = -1;

  IAudioClasses* m_classes = nullptr;            // counted
  IAudioClass* m_driverClass = nullptr;          // counted
  IAudioDevice* m_device = nullptr;              // counted
  IDriverModelDevice* m_driverModelDevice = nullptr;  // counted
  IReferenceClock* m_referenceClock = nullptr;   // counted

  tQKMIXERSTATE m_state;
  std::atomic<DWORD> m_options{QKOPT_DEFAULT};
  std::atomic<DWORD> m_meterMode{0};
  std::atomic<DWORD> m_graphOption{0};
  std::atomic<DWORD> m_changeFlags{0};

  tQKLIST* m_hardwareBusses = nullptr;
  tQKLIST* m_mainBusses = nullptr;
  tQKLIST* m_fxBusses = nullptr;
  tQKLIST* m_ports = nullptr;
  tQKLIST* m_synthBusses = nullptr;
  tQKLIST* m_inputBusses = nullptr;
  IQKMixerIn* m_previewBus = nullptr;  // counted
  IQKMixerIn* m_metronomeBus = nullptr;
  LONG m_busCounter = 1;
  QkMixBusCallback m_hostRenderCallback = nullptr;
  ULONGLONG m_hostRenderContext = 0;
  ULONGLONG m_hostLinkValues[2] = {};
  LONGLONG m_outputOffset = 0;  // frames; negative: none
  tQKRENDERHOOKS m_renderHooks;

  DWORD m_busQueueParameter = 32;  // preference 64
  DWORD m_pref112 = 2;
  DWORD m_pref113 = 0;
  DWORD m_pref4096 = 5;
  DWORD m_pref16 = 0;
  DWORD m_pref17 = 0;
  std::atomic<double> m_playRate{1.0};  // set on control threads, read by the periods
  double m_previousRate = 1.0;
  WAVEFORMATEX m_recordFormat{};
  WAVEFORMATEX m_deviceFormat{};
  WAVEFORMATEX m_portFormat{};
  WAVEFORMATEX m_openFormat{};
  WCHAR m_name[260] = {};
  LONGLONG m_bufferPeriod = 0;      // preference 7
  DWORD m_bufferCount = 0;
  LONGLONG m_pref6 = 10000000;
  LONGLONG m_pref10 = 20000000;
  LONGLONG m_pref11 = 5000000;
  LONGLONG m_oneMillisecond = 10000;
  double m_metronomeLevels[2] = {1.0, 1.0};
  LONG m_midiThruPort = -1;
  LONGLONG m_counterStart = 0, m_counterNow = 0, m_counterFrequency = 0;
  std::atomic<CQKMixerIn*> m_clockBus{nullptr};
  _tag_looppoint m_pendingRecordRange{};
  // RecordRangeCopy's copy of the live range, word by word, with a count that is odd while a
  // change is being written.
  std::atomic<DWORD> m_rangeSequence{0};
  std::atomic<LONGLONG> m_rangeWords[sizeof(_tag_looppoint) / 8] = {};
  _tag_looppoint m_pendingPlayLoop{};
  BYTE m_timing[2][144] = {};
  std::atomic<int> m_timingIndex{0};
  LONGLONG m_playLength = 0;
  std::atomic<DWORD> m_inPeriod{0};
  std::atomic<DWORD> m_periodLocked{0};
  std::atomic<DWORD> m_rebuildFlags{0};
  DWORD m_openedPlayback = 0, m_openedRecord = 0;
  DWORD m_rangeChangeMask = 0;
  CQKMixerOut* m_clockPort = nullptr;  // not counted
  LONGLONG m_startPosition = 0;
  LONGLONG m_playLengthFrames = 0;
  DWORD m_rateBusCount = 0;  // prepared hardware busses at the last rate change while playing

  CQKMixerLock m_lock;
  CQKMixerLock m_control;  // ControlHold
  CQKUpdateBracket m_bracket;
  std::atomic<tQKLIST*> m_pendingAttach{nullptr};
  std::mutex m_pendingAdders;
  tQKLIST* m_previewSynths = nullptr;

  // The host attachment's state.
  std::atomic<LONGLONG> m_reportedPosition{-1};
  std::atomic<LONGLONG> m_reportedDevicePosition{-1};
  std::atomic<DWORD> m_workFlags{0};
  WAVEFORMATEX m_pushedOutput{}, m_pushedMix{};
  MixerHostCallbackProc m_pushedCallback = nullptr;
  ULONGLONG m_pushedContext = 0;
  std::atomic<HANDLE> m_streamEvent{nullptr};
  LONG m_playbackOffsetFrames = 0;
  Worker* m_workers = nullptr;
  DWORD m_workerCount = 0;
  // Pinning in two steps: the pin itself (index, key, load), then the bus moved to the list of the
  // worker it is pinned to (its ring attached, or detached when it has no pin).
  void PinSynthWorker(CQKVMixerIn* bus, CQKVMixerIn* except = nullptr);
  void UnpinSynthWorker(CQKVMixerIn* bus);
  void MoveToPinnedWorker(CQKVMixerIn* bus);
  static LONG RenderHostThunk(void* context, IQKMixerIn* bus, DWORD message, const WAVEFORMATEX* format,
                              void* buffer, LONGLONG position, DWORD frames, double rate, DWORD flags,
                              DWORD channelMask, tQKDEVTIMEINFO* deviceTime);
  void ClearHostFields(bool keepMIDIOut);
  HRESULT TakeHost(IUnknown* host, const _tmixerhost* record, const WAVEFORMATEX* output);
  void SetMIDICallbacks(const _tmixerhost* record, bool withOutput);
  void SetHostValues(const _tmixerhost* record);

  // ---- MIDI port owner (qkmixermidi.cpp) ----
  DWORD MIDIRunState() override { return m_state.run.load(); }
  DWORD MIDIModeWord() override { return m_state.mode.load(); }
  DWORD MIDIOptions() override { return m_options.load(); }
  HRESULT BeginMIDIUpdate() override { return BeginUpdate(); }
  HRESULT EndMIDIUpdate() override { return EndUpdate(); }
  void NotifyHostMIDIInPort(CMIDIMixIn* port) override;
  void NotifyHostMIDIOutPort(CMIDIMixOut* port) override;
  HRESULT NotifyHostMIDIPort(void* port);
  BOOL CannotOpen(CMIDIMixIn* port) override;
  BOOL CannotPrepare(CMIDIMixIn* port) override;
  BOOL CannotRequestDevice(CMIDIMixIn* port) override;
  BOOL CannotActivate(CMIDIMixIn* port) override;
  HRESULT Activate(CMIDIMixIn* port) override;
  HRESULT Deactivate(CMIDIMixIn* port) override;
  void DropSynthPort(IQKMixerIn* bus, CMIDIMixIn* port) override;
  HRESULT GetMusicObject(IDirectMusic** music) override;
  void GetMIDIBufferInfo(LONGLONG* period, DWORD* count) override;
  LONGLONG ConvertRecordTime(LONGLONG time) override { return time; }
  HRESULT NewRecordPort(IMIDIIn* device, DWORD index, CMIDIMixOut** out);
  bool EnsureMIDILists();
  void ReleaseMIDIPorts();
  void ClearRequestedBits();
  tQKLIST* m_midiPlayback = nullptr;  // CMIDIMixIn, counted
  tQKLIST* m_midiRecord = nullptr;    // CMIDIMixOut, counted
  IMIDIClass* m_midiClass = nullptr;  // counted
  CMIDIMixIn* m_previewPort = nullptr;        // counted
  CMIDIMixIn* m_previewSynthPort = nullptr;   // counted
  CMIDIMixIn* m_metronomePort = nullptr;      // counted
  LONG m_midiInputThru = -1;
  CQKVMixerIn* m_previewSynthBus = nullptr;    // counted
  CQKVMixerIn* m_metronomeSynthBus = nullptr;  // counted
  HRESULT CreateSpecialSynth(IUnknown* synth, bool metronome);

  // The device fill's state.
  std::atomic<DWORD> m_served{0};
  tQKDEVTIMEINFO m_deviceTimeCopy{};
  tQKDEVTIMEINFO* m_deviceTime = nullptr;
  _tmixercb m_fillCb{};  // the device threads' own host callback record
  std::atomic<HRESULT> m_renderFailure{S_OK};
  std::atomic<DWORD> m_renderFailures{0};
  LONGLONG m_midiPlayPosition = 0, m_midiPlayAnchor = 0;
  LONGLONG m_playbackOffset = 0;
  PositionClock m_clock;
  std::atomic<LONG> m_clockEnabled{0};  // the fill reads these two without the lock
  std::atomic<LONG> m_clockFollow{0};
  MillisecondClock m_msClock = nullptr;
  LONGLONG SendFillMessage(CQKMixerIn* bus, DWORD message, double rate, LONGLONG position, void* p1, DWORD v1,
                           void* p2, DWORD v2);
};

// The reconfiguration bracket a change of a prepared or attached bus (bus flags & 3) runs in.
struct QkBusChangeScope {
  CQKMixer* mixer;
  bool open;
  QkBusChangeScope(CQKMixer* m, DWORD busFlags) : mixer(m), open(m != nullptr && (busFlags & 3) != 0) {
    if (open) mixer->BeginUpdate();
  }
  ~QkBusChangeScope() {
    if (open) mixer->EndUpdate();
  }
  QkBusChangeScope(const QkBusChangeScope&) = delete;
  QkBusChangeScope& operator=(const QkBusChangeScope&) = delete;
};

// The host's preference callback: (mixer, context, id, pointer to the process-wide value).
typedef LONG (*MixerPrefsCallbackProc)(IQKMixer* mixer, ULONGLONG context, DWORD id, void* value);
// Calls the callback once per stored preference id, in the order 130, 112, 113, 131, 6, 7, 10,
// 11, 114, 116, 115, 96, 97, 64, 144, 145, 128, 129, with the active mixer (null without one) and
// the process-wide value of that id. S_OK; E_POINTER without a callback.
QK_API HRESULT Mixer_SetMixerPrefs(MixerPrefsCallbackProc callback, ULONGLONG context);
// The mixer Mixer_SetMixerPrefs and the Mixer_*OutputDevice* functions act on; the mixer
// management sets it (the setting keeps a reference of its own). The getter hands out a counted
// reference (null without an active mixer), which the caller releases.
void QkMixer_SetActiveMixer(IQKMixer* mixer);
IQKMixer* QkMixer_GetActiveMixer();
// Operations 32 to 35 and 26 of the active mixer, arguments unchanged; E_UNEXPECTED without one.
QK_API HRESULT Mixer_GetOutputDevicePeak(LONG index, float* peak, DWORD* clip);
QK_API HRESULT Mixer_GetOutputDeviceRange(LONG index, LONG* minimum, LONG* maximum);
QK_API HRESULT Mixer_SetOutputDeviceGain(LONG index, const LONG* gain);
QK_API HRESULT Mixer_GetOutputDeviceGain(LONG index, LONG* gain);
QK_API HRESULT Mixer_GetDriverModelandName(DWORD* kind, LPWSTR name, DWORD capacity);
// The mix format at another sample rate: tag, channels and bits kept, block align and bytes per
// second recomputed, no extra bytes.
WAVEFORMATEX QkMixerFormatAtRate(const WAVEFORMATEX& mix, DWORD rate);
