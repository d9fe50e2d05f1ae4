// The mixer's device lifecycle: connecting to the driver class or device object, preparing the
// busses, opening the playback and record devices as a set, cueing, starting, stopping and
// closing them, and operations 95 to 98 (open and close devices, enter and leave transport mode).
//
// Order: connect -> prepare the busses -> attach the bus devices -> open the device set -> audio
// devices open -> cue and start -> stop -> close the device set -> detach -> unprepare ->
// disconnect. Every failure while opening closes everything again.
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerout.h"

namespace {
// A null list counts as empty, so the walks below need no check for a list that does not exist.
// LifeAt has no such check: its index must lie below this count.
INT LifeCount(const tQKLIST* list) { return list ? list->itemCount : 0; }
IQKMixerIn* LifeAt(const tQKLIST* list, INT i) { return reinterpret_cast<IQKMixerIn**>(list->items)[i]; }
// The casts here and in LifeHw and LifePort are unchecked. LifeHw fits m_hardwareBusses only,
// LifePort fits m_ports only.
CQKBaseMixerIn* LifeBus(const tQKLIST* list, INT i) { return static_cast<CQKBaseMixerIn*>(LifeAt(list, i)); }
CQKMixerIn* LifeHw(const tQKLIST* list, INT i) { return static_cast<CQKMixerIn*>(LifeAt(list, i)); }
CQKMixerOut* LifePort(const tQKLIST* list, INT i) {
  return static_cast<CQKMixerOut*>(reinterpret_cast<IQKMixerOut**>(list->items)[i]);
}
// An absent bus answers 0, so a flag test on a null preview or metronome bus fails without a
// separate null check.
DWORD DevLifeFlags(IQKMixerIn* bus) { return bus ? static_cast<CQKBaseMixerIn*>(bus)->Flags() : 0; }
}  // namespace

// Sends a plain message on a copy of the host record, built for position 0. Without a host
// callback nothing is sent and the answer is 0, the same as a host answering 0.
LONGLONG CQKMixer::SendHostMessage(DWORD message, DWORD argument, void* pointer1, DWORD value1, void* pointer2,
                                   DWORD value2) {
  if (!HasHostCallback()) return 0;
  _tmixercb r = HostMessageRecord(0);
  // A caller that passes the mixer's own mix format gets the pointer moved to the copy, so the
  // argument points into the very record the host receives and not into m_cb.
  if (pointer1 == &m_cb.wfxMix) pointer1 = &r.wfxMix;
  return CallHost(&r, message, argument, pointer1, value1, pointer2, value2);
}

// ---- connect and disconnect ---------------------------------------------------------------------

HRESULT CQKMixer::ConnectDevices() {
  // Open is given the address of this copy, so m_deviceFormat itself is not exposed to the driver.
  m_openFormat = m_deviceFormat;
  HRESULT hr;
  if (m_driverClass) {
    // The thread mode is bit 11 of the options, handed over as 0 or 1, and it is set before the
    // class is opened.
    m_driverClass->SetClassThreadMode((m_options.load() >> 11) & 1);
    hr = m_driverClass->Open(&m_openFormat, &CQKMixer::ClassEventCallback, reinterpret_cast<ULONGLONG>(this));
  } else if (m_device) {
    hr = m_device->Open(&m_openFormat, &CQKMixer::DeviceClassCallback, reinterpret_cast<ULONGLONG>(this));
  } else {
    return E_UNEXPECTED;
  }
  if (FAILED(hr)) return hr;
  // The busses are prepared with the mix format of the host record. Without a host callback the
  // connection therefore ends with the open driver: no bus is prepared and QKMODE_CONNECTED is not
  // set here.
  if (HasHostCallback()) {
    const WAVEFORMATEX* mix = &m_cb.wfxMix;
    for (INT i = 0; i < LifeCount(m_mainBusses); ++i) {
      hr = LifeAt(m_mainBusses, i)->Prepare(mix, 0);
      if (FAILED(hr)) return hr;
    }
    HRESULT walk = S_OK;
    for (tQKLIST* list : {m_inputBusses, m_fxBusses, m_synthBusses}) {
      walk = S_OK;
      for (INT i = 0; i < LifeCount(list) && SUCCEEDED(walk); ++i) walk = LifeAt(list, i)->Prepare(mix, 0);
    }
    if (FAILED(walk)) return walk;
    m_state.mode.fetch_or(QKMODE_CONNECTED);
    for (IQKMixerIn* bus : {m_previewBus, m_metronomeBus}) {
      if (bus == nullptr) continue;
      hr = bus->Prepare(mix, 0);
      if (FAILED(hr)) return hr;
    }
    // Only hardware busses that are already prepared are given the mix format again; the others
    // are passed over.
    for (INT i = 0; i < LifeCount(m_hardwareBusses); ++i) {
      CQKMixerIn* bus = LifeHw(m_hardwareBusses, i);
      if ((bus->Flags() & QKBUS_PREPARED) && FAILED(bus->Prepare(mix, 0))) break;
    }
  }
  // Record clients connect once host attachment gives the mixer a record callback.
  return hr;
}

// Closes the driver first, then unprepares the busses and detaches the record clients. Each step
// on a bus or port depends on its own flag, so this also fits a connection that was only partly
// made. Hardware busses are not unprepared here.
HRESULT CQKMixer::DisconnectDevices() {
  if (m_driverClass)
    m_driverClass->Close();
  else if (m_device)
    m_device->Close();
  for (IQKMixerIn* bus : {m_previewBus, m_metronomeBus})
    if (bus && (DevLifeFlags(bus) & QKBUS_PREPARED)) bus->Unprepare();
  for (tQKLIST* list : {m_synthBusses, m_fxBusses, m_inputBusses, m_mainBusses})
    for (INT i = 0; i < LifeCount(list); ++i)
      if (LifeBus(list, i)->Flags() & QKBUS_PREPARED) LifeAt(list, i)->Unprepare();
  m_state.mode.fetch_and(~QKMODE_CONNECTED);
  for (INT i = 0; i < LifeCount(m_ports); ++i)
    if (LifePort(m_ports, i)->Flags() & QKPORT_CLIENT) LifePort(m_ports, i)->DetachRecordClient();
  m_state.mode.fetch_and(~QKMODE_RECORD_CONNECTED);
  return S_OK;
}

// ---- preparing the busses -----------------------------------------------------------------------

HRESULT CQKMixer::PrepareBusses() {
  if (m_state.run.load() & QKRUN_BUSSES_PREPARED) return S_OK;
  // Undoing a half-finished preparation works because UnprepareBusses tests the flags of each bus
  // and port. The host then receives MIXERCB_BUSSES_UNPREPARED although MIXERCB_BUSSES_PREPARED
  // was never sent.
  auto failed = [&](HRESULT hr) {
    UnprepareBusses();
    return hr;
  };
  // Each walk ends at its first answer other than S_OK; a failure undoes everything.
  auto activate = [&](tQKLIST* list, DWORD needed) -> HRESULT {
    for (INT i = 0; i < LifeCount(list); ++i) {
      // Busses lacking a needed flag are skipped and do not end the walk.
      if ((LifeBus(list, i)->Flags() & needed) != needed) continue;
      HRESULT hr = LifeAt(list, i)->Activate();
      if (hr != S_OK) return hr;
    }
    return S_OK;
  };
  HRESULT hr = activate(m_synthBusses, QKBUS_PREPARED);
  if (FAILED(hr)) return failed(hr);
  if (m_metronomeBus && (DevLifeFlags(m_metronomeBus) & QKBUS_PREPARED)) {
    hr = m_metronomeBus->Activate();
    if (FAILED(hr)) return failed(hr);
  }
  hr = activate(m_fxBusses, QKBUS_PREPARED);
  if (FAILED(hr)) return failed(hr);
  for (INT i = 0; i < LifeCount(m_hardwareBusses); ++i) {
    CQKMixerIn* bus = LifeHw(m_hardwareBusses, i);
    if (!(bus->Flags() & QKBUS_PREPARED)) continue;
    bus->Activate();
    hr = bus->BeginPlayback();
    if (hr != S_OK) break;
  }
  // A success code other than S_OK, such as S_FALSE, ends the hardware walk but is no failure
  // here, so preparation goes on with the remaining busses.
  if (FAILED(hr)) return failed(hr);
  if (activate(m_inputBusses, QKBUS_PREPARED) == S_OK) activate(m_mainBusses, QKBUS_PREPARED);
  // Only ports with a record client are armed. The armed flag later decides which ports begin a
  // record pass and open a device.
  for (INT i = 0; i < LifeCount(m_ports); ++i) {
    CQKMixerOut* port = LifePort(m_ports, i);
    if (!(port->Flags() & QKPORT_CLIENT)) continue;
    hr = port->Arm();
    if (FAILED(hr)) return failed(hr);
  }
  SelectClockSources();
  m_state.run.fetch_or(QKRUN_BUSSES_PREPARED);
  SendHostMessage(MIXERCB_BUSSES_PREPARED);
  return S_OK;
}

// Ends playback and deactivates whatever is still active, then disarms the ports. It can run on a
// partly prepared set or a second time, since each step tests its flag first; the host message
// goes out in every case, and the answer is always S_OK.
HRESULT CQKMixer::UnprepareBusses() {
  for (INT i = 0; i < LifeCount(m_hardwareBusses); ++i) {
    CQKMixerIn* bus = LifeHw(m_hardwareBusses, i);
    if (bus->Flags() & QKBUS_PLAYBACK) bus->EndPlayback();
    if (bus->Flags() & QKBUS_ACTIVE) bus->Deactivate();
  }
  for (tQKLIST* list : {m_inputBusses, m_mainBusses, m_fxBusses, m_synthBusses})
    for (INT i = 0; i < LifeCount(list); ++i)
      if (LifeBus(list, i)->Flags() & QKBUS_ACTIVE) LifeAt(list, i)->Deactivate();
  if (m_metronomeBus && (DevLifeFlags(m_metronomeBus) & QKBUS_ACTIVE)) m_metronomeBus->Deactivate();
  for (INT i = 0; i < LifeCount(m_ports); ++i)
    if (LifePort(m_ports, i)->Flags() & QKPORT_ARMED) LifePort(m_ports, i)->Disarm();
  m_state.run.fetch_and(~QKRUN_BUSSES_PREPARED);
  // The clock sources are selected again after the busses and ports have gone inactive, just as
  // PrepareBusses selects them after activation.
  SelectClockSources();
  SendHostMessage(MIXERCB_BUSSES_UNPREPARED);
  return S_OK;
}

// ---- the bus devices ------------------------------------------------------------------------------

HRESULT CQKMixer::AttachBusDevices() {
  // The attach lambda shares this result. After the first failure its loop condition is false at
  // once, so the later calls in the sequence do nothing.
  HRESULT hr = S_OK;
  auto attach = [&](tQKLIST* list) {
    for (INT i = 0; i < LifeCount(list) && SUCCEEDED(hr); ++i)
      if (LifeBus(list, i)->Flags() & QKBUS_ACTIVE) hr = LifeAt(list, i)->AttachDevices();
  };
  attach(m_synthBusses);
  attach(m_fxBusses);
  for (IQKMixerIn* bus : {m_previewBus, m_metronomeBus})
    if (bus && SUCCEEDED(hr)) hr = bus->AttachDevices();
  attach(m_hardwareBusses);
  attach(m_inputBusses);
  // This walk is stricter than the lambda: it needs exactly S_OK, so an S_FALSE left by an earlier
  // bus keeps the main busses from being attached.
  for (INT i = 0; i < LifeCount(m_mainBusses) && hr == S_OK; ++i)
    if (LifeBus(m_mainBusses, i)->Flags() & QKBUS_ACTIVE) hr = LifeAt(m_mainBusses, i)->AttachDevices();
  return hr;
}

// Releases the groups in the reverse of the order AttachBusDevices took them: the hardware, input
// and main busses first, the synth and effect busses last. The attached flag covers an attach that
// stopped partway; the preview and metronome busses are detached without a test.
void CQKMixer::DetachBusDevices() {
  for (tQKLIST* list : {m_hardwareBusses, m_inputBusses, m_mainBusses})
    for (INT i = 0; i < LifeCount(list); ++i)
      if (LifeBus(list, i)->Flags() & QKBUS_ATTACHED) LifeAt(list, i)->DetachDevices();
  for (IQKMixerIn* bus : {m_previewBus, m_metronomeBus})
    if (bus) bus->DetachDevices();
  for (tQKLIST* list : {m_synthBusses, m_fxBusses})
    for (INT i = 0; i < LifeCount(list); ++i)
      if (LifeBus(list, i)->Flags() & QKBUS_ATTACHED) LifeAt(list, i)->DetachDevices();
}

// ---- the device set -------------------------------------------------------------------------------

HRESULT CQKMixer::OpenDevicesOfSet() {
  HRESULT hr = S_OK;
  for (INT i = 0; i < LifeCount(m_hardwareBusses); ++i) {
    CQKMixerIn* bus = LifeHw(m_hardwareBusses, i);
    if (!(bus->Flags() & QKBUS_PREPARED)) continue;
    hr = bus->OpenPlaybackDevice(0);
    // The fill position goes back to frame 0 on each opening, whatever the open answered.
    bus->m_fillPosition = 0;
    if (hr != S_OK) break;
    ++m_openedPlayback;
  }
  // Only a failure stops here. With three prepared busses answering S_OK, S_FALSE and not reached,
  // m_openedPlayback rises by 1 and the armed ports are still opened.
  if (FAILED(hr)) return hr;
  for (INT i = 0; i < LifeCount(m_ports); ++i) {
    CQKMixerOut* port = LifePort(m_ports, i);
    if (!(port->Flags() & QKPORT_ARMED)) continue;
    hr = port->OpenRecordDevice();
    if (FAILED(hr)) break;
    ++m_openedRecord;
  }
  return hr;
}

void CQKMixer::StopDevicesOfSet() {
  if (m_driverClass)
    m_driverClass->StopOutputService();
  else if (m_device)
    m_device->Stop();
  // Only running devices are stopped, so this also serves a set whose start broke off partway.
  for (INT i = 0; i < LifeCount(m_hardwareBusses); ++i)
    if (LifeHw(m_hardwareBusses, i)->DeviceRunning()) LifeHw(m_hardwareBusses, i)->StopDevice();
  for (INT i = 0; i < LifeCount(m_ports); ++i)
    if (LifePort(m_ports, i)->Flags() & QKPORT_RUNNING) LifePort(m_ports, i)->StopRecordDevice();
}

void CQKMixer::CloseDevicesOfSet() {
  // The driver class's Stop pairs with the Start in OpenDeviceSet; the output service has its own
  // pair, StartOutputService and StopOutputService. Likewise CloseDevice undoes OpenDevice, while
  // Close belongs to DisconnectDevices.
  if (m_driverClass)
    m_driverClass->Stop();
  else if (m_device)
    m_device->CloseDevice();
  for (INT i = 0; i < LifeCount(m_hardwareBusses); ++i)
    if (LifeHw(m_hardwareBusses, i)->DeviceOpen()) LifeHw(m_hardwareBusses, i)->ClosePlaybackDevice(0);
  for (INT i = 0; i < LifeCount(m_ports); ++i) {
    CQKMixerOut* port = LifePort(m_ports, i);
    if (port->Flags() & QKPORT_DEVICE_OPEN) port->CloseRecordDevice();
    // The pass flag is cleared on every port, including those whose device never opened.
    port->SetFlag(QKPORT_PASS, false);
  }
  m_state.run.fetch_and(~QKRUN_DEVICE_SET_OPEN);
  m_openedPlayback = m_openedRecord = 0;
}

// Cues the bus and port devices before the driver, which is reached only if all of them answered
// S_OK. For a driver class the cue step is PauseOutputService.
HRESULT CQKMixer::CueDevicesOfSet() {
  HRESULT hr = S_OK;
  for (INT i = 0; i < LifeCount(m_hardwareBusses) && hr == S_OK; ++i)
    if (LifeHw(m_hardwareBusses, i)->DeviceOpen()) hr = LifeHw(m_hardwareBusses, i)->CueDevice();
  for (INT i = 0; i < LifeCount(m_ports) && hr == S_OK; ++i)
    if (LifePort(m_ports, i)->Flags() & QKPORT_DEVICE_OPEN) hr = LifePort(m_ports, i)->CueRecordDevice();
  if (hr != S_OK) return hr;
  return m_driverClass ? m_driverClass->PauseOutputService() : m_device ? m_device->Cue() : S_OK;
}

// Starts only devices that were cued, so CueDevicesOfSet has to run first; an uncued device is
// passed over without an error. The driver itself is started by StartDeviceSet afterwards.
HRESULT CQKMixer::StartDevicesOfSet() {
  HRESULT hr = S_OK;
  for (INT i = 0; i < LifeCount(m_hardwareBusses) && hr == S_OK; ++i)
    if (LifeHw(m_hardwareBusses, i)->DeviceCued()) hr = LifeHw(m_hardwareBusses, i)->StartDevice();
  for (INT i = 0; i < LifeCount(m_ports) && hr == S_OK; ++i)
    if (LifePort(m_ports, i)->Flags() & QKPORT_CUED) hr = LifePort(m_ports, i)->StartRecordDevice();
  return hr;
}

HRESULT CQKMixer::OpenDeviceSet() {
  if (m_driverClass == nullptr && m_device == nullptr) {
    CloseDeviceSet();
    return E_UNEXPECTED;
  }
  HRESULT hr = OpenDevicesOfSet();
  if (SUCCEEDED(hr)) {
    hr = m_device ? m_device->OpenDevice() : m_driverClass->Start();
    RebuildIfPending();
  }
  // A device object is cued and started as soon as it is open. A driver class gets this only with
  // QKOPT_KEEP_AUDIO_OPEN; otherwise the set stays open but neither cued nor started by this
  // method.
  if (SUCCEEDED(hr) && (m_device || (m_options.load() & QKOPT_KEEP_AUDIO_OPEN))) {
    hr = CueDeviceSet();
    if (SUCCEEDED(hr)) hr = StartDeviceSet();
  }
  if (FAILED(hr)) {
    // When OpenAudioDevices is the caller, it closes the set once more through CloseAudioDevices,
    // so the closing steps have to tolerate a set that is already closed.
    CloseDeviceSet();
    return hr;
  }
  m_state.run.fetch_or(QKRUN_DEVICE_SET_OPEN);
  return hr;
}

HRESULT CQKMixer::CueDeviceSet() {
  HRESULT hr = CueDevicesOfSet();
  if (FAILED(hr)) return hr;
  RebuildIfPending();
  return hr;
}

HRESULT CQKMixer::StartDeviceSet() {
  HRESULT hr = StartDevicesOfSet();
  if (hr != S_OK) return hr;
  hr = m_driverClass ? m_driverClass->StartOutputService() : m_device ? m_device->Start() : S_OK;
  RebuildIfPending();
  return hr;
}

HRESULT CQKMixer::CloseDeviceSet() {
  if (m_driverClass == nullptr && m_device == nullptr) return E_UNEXPECTED;
  StopDevicesOfSet();
  CloseDevicesOfSet();
  return S_OK;
}

// ---- the audio devices ------------------------------------------------------------------------------

HRESULT CQKMixer::OpenAudioDevices() {
  // S_FALSE means nothing was opened and nothing failed. OpenDevices then leaves the MIDI devices
  // alone, and EnterTransportMode does not enter the mode; neither closes anything.
  if (m_bracket.IsSuspended() || m_bracket.IsOpen()) return S_FALSE;
  if (m_state.run.load() & QKRUN_AUDIO_OPEN) return S_OK;
  HRESULT hr = PrepareBusses();
  if (SUCCEEDED(hr)) {
    // Armed ports begin their record pass before the bus devices are attached and before any
    // record device is opened.
    for (INT i = 0; i < LifeCount(m_ports); ++i)
      if (LifePort(m_ports, i)->Flags() & QKPORT_ARMED) LifePort(m_ports, i)->BeginRecordPass();
    hr = AttachBusDevices();
  }
  if (SUCCEEDED(hr)) hr = OpenDeviceSet();
  if (FAILED(hr)) {
    // The host must accept closing messages without a preceding MIXERCB_DEVICES_OPENED. If
    // PrepareBusses fails, these methods send message 1 from its own undo, then 2 and 1 from here,
    // and 2 and 1 again when OpenDevices or EnterTransportMode closes after the failure.
    CloseAudioDevices();
    return hr;
  }
  // This message goes out before QKRUN_AUDIO_OPEN is set, so the flag is still clear while the
  // host handles it.
  SendHostMessage(MIXERCB_DEVICES_OPENED, 0, &m_cb.wfxMix);
  m_state.run.fetch_or(QKRUN_AUDIO_OPEN);
  return hr;
}

// Takes the opening steps back in reverse and does not test QKRUN_AUDIO_OPEN, so it can clean up
// after a failure at any step. The host is told first, before the devices are stopped.
HRESULT CQKMixer::CloseAudioDevices() {
  SendHostMessage(MIXERCB_DEVICES_CLOSING);
  CloseDeviceSet();
  for (INT i = 0; i < LifeCount(m_ports); ++i) LifePort(m_ports, i)->SetFlag(QKPORT_PASS, false);
  DetachBusDevices();
  m_state.run.fetch_and(~QKRUN_AUDIO_OPEN);
  return UnprepareBusses();
}

// ---- operations 95 to 98 ------------------------------------------------------------------------------------

HRESULT CQKMixer::OpenDevices() {
  ControlHold hold(this);
  HRESULT hr = OpenAudioDevices();
  // The MIDI devices are opened only after the audio answered S_OK. If they fail, the audio is
  // closed again, even if it was already open before this call.
  if (hr == S_OK) hr = OpenMIDIDevices();
  if (FAILED(hr)) CloseAudioDevices();
  return hr;
}

HRESULT CQKMixer::CloseDevices() {
  ControlHold hold(this);
  HRESULT hr = S_OK;
  // The two keep options act separately. The answer is that of the last close that ran, or S_OK
  // when both options keep their devices open.
  if (!(m_options.load() & QKOPT_KEEP_AUDIO_OPEN)) hr = CloseAudioDevices();
  if (!(m_options.load() & QKOPT_KEEP_MIDI_OPEN)) hr = CloseMIDIDevices();
  return hr;
}

HRESULT CQKMixer::EnterTransportMode() {
  ControlHold hold(this);
  HRESULT hr = OpenAudioDevices();
  if (hr == S_OK) {
    m_state.mode.fetch_or(QKMODE_TRANSPORT);
    SendHostMessage(MIXERCB_TRANSPORT_MODE_ENTERED);
  } else if (FAILED(hr)) {
    CloseAudioDevices();
  }
  return hr;
}

HRESULT CQKMixer::LeaveTransportMode() {
  ControlHold hold(this);
  // With QKOPT_KEEP_AUDIO_OPEN the mode ends while the audio stays open, and the host gets only
  // message 16. Otherwise it gets 2, 1 and then 16.
  if (!(m_options.load() & QKOPT_KEEP_AUDIO_OPEN)) {
    HRESULT hr = CloseAudioDevices();
    if (hr != S_OK) return hr;
  }
  m_state.mode.fetch_and(~QKMODE_TRANSPORT);
  SendHostMessage(MIXERCB_TRANSPORT_MODE_LEFT);
  return S_OK;
}
