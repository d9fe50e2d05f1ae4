/*
 * Stops the mixer when the first update level opens and restarts it when the last one closes.
 * Whether a call is first or last is decided under m_guard, from the shared depth and the device
 * hold together; the stop or restart work then runs with the guard released. The opening half
 * copies what is active into remembered bits of the run word before each stop, and the closing
 * half reads those bits back, reconnecting before reopening and cueing before starting. Those bits
 * and the clock position in m_snapshot carry the state from one half to the other.
 */
#include "engine/mixer/qkmixerbracket.h"

namespace {
// Copies bit `from` of `src` into the bits `to` of `dst` (cleared first).
DWORD CopyBit(DWORD dst, DWORD to, DWORD src, DWORD from) { return (dst & ~to) | ((src & from) ? to : 0); }
}  // namespace

CQKUpdateBracket::CQKUpdateBracket(tQKMIXERSTATE& state, IQKUpdateTarget& target) : m_state(state), m_target(target) {
  InitializeCriticalSection(&m_guard);
}

CQKUpdateBracket::~CQKUpdateBracket() { DeleteCriticalSection(&m_guard); }

bool CQKUpdateBracket::IsOpen() const {
  // Entering a critical section changes it, so the const method needs a non-const view of itself.
  auto* self = const_cast<CQKUpdateBracket*>(this);
  EnterCriticalSection(&self->m_guard);
  bool open = m_depth != 0 || m_deviceHold;
  LeaveCriticalSection(&self->m_guard);
  return open;
}

DWORD CQKUpdateBracket::Depth() const {
  auto* self = const_cast<CQKUpdateBracket*>(this);
  EnterCriticalSection(&self->m_guard);
  DWORD d = m_depth;
  LeaveCriticalSection(&self->m_guard);
  return d;
}

HRESULT CQKUpdateBracket::BeginUpdate() {
  EnterCriticalSection(&m_guard);
  // Must be read before the depth goes up. With a device hold already open the engine is stopped,
  // so a new control level just adds to the depth and the recorded bits are not overwritten.
  bool outermost = m_depth == 0 && !m_deviceHold;
  ++m_depth;
  LeaveCriticalSection(&m_guard);
  if (outermost) OpenOutermost();
  return 0;
}

HRESULT CQKUpdateBracket::EndUpdate() {
  EnterCriticalSection(&m_guard);
  // An unmatched close is answered with S_FALSE, so the unsigned depth cannot wrap below zero.
  if (m_depth == 0) {
    LeaveCriticalSection(&m_guard);
    return S_FALSE;
  }
  bool outermost = --m_depth == 0;
  // A device's rebuild request still waiting for its close ends with the control threads'
  // bracket: the devices come back now, not never.
  if (outermost) m_deviceHold = false;
  LeaveCriticalSection(&m_guard);
  return outermost ? CloseOutermost() : 0;
}

HRESULT CQKUpdateBracket::Suspend() {
  // fetch_add gives the old count: the first suspension (0 to 1) takes one level of the shared
  // depth, and a second (1 to 2) just counts.
  if (m_suspendDepth.fetch_add(1) + 1 > 1) return 0;
  return BeginUpdate();
}

HRESULT CQKUpdateBracket::Resume() {
  DWORD d = m_suspendDepth.load();
  // On a lost race compare_exchange_weak reloads d, so the zero test is repeated on the fresh
  // value and the count cannot fall below 0.
  do {
    if (d == 0) return S_FALSE;
  } while (!m_suspendDepth.compare_exchange_weak(d, d - 1));
  if (d - 1 > 0) return 0;
  if (Depth() == 0) return S_FALSE;
  return EndUpdate();
}

HRESULT CQKUpdateBracket::OpenForDevice() {
  EnterCriticalSection(&m_guard);
  if (m_deviceHold) {  // a repeated request adds no level
    LeaveCriticalSection(&m_guard);
    return 0;
  }
  bool outermost = m_depth == 0;
  m_deviceHold = true;
  LeaveCriticalSection(&m_guard);
  if (outermost) OpenOutermost();
  return 0;
}

HRESULT CQKUpdateBracket::CloseForDevice() {
  EnterCriticalSection(&m_guard);
  if (!m_deviceHold) {  // never a level a control thread opened
    LeaveCriticalSection(&m_guard);
    return S_FALSE;
  }
  m_deviceHold = false;
  bool outermost = m_depth == 0;
  LeaveCriticalSection(&m_guard);
  return outermost ? CloseOutermost() : 0;
}

bool CQKUpdateBracket::HasDriverModelRequests() {
  return m_target.DriverModelDevice() != nullptr && (m_state.host.load() & QKHOST_RENDER_HOST) == 0;
}

// Stops the running devices: the driver-model device when it does it itself, else the mixer.
void CQKUpdateBracket::StopTransport() {
  if (HasDriverModelRequests() && m_target.DriverModelDevice()->Stop(0, 1, 0) == S_OK) return;
  m_target.StopRunning();
  m_target.NotifyHostStopped();
}

void CQKUpdateBracket::OpenOutermost() {
  LONGLONG pos = 0;
  // Taken before anything stops, so that playback resumes from the running position; without a
  // clock the position is 0.
  m_snapshot.store(m_target.GetClockPosition(&pos) ? pos : 0);

  DWORD run = m_state.run.load();
  const DWORD mode = m_state.mode.load();
  run = CopyBit(run, QKRUN_WAS_PROCESSING, run, QKRUN_PROCESSING);
  m_state.run.store(run);
  if (run & QKRUN_PROCESSING) m_target.SetProcessingEnabled(0);

  run = m_state.run.load();
  run = CopyBit(run, QKRUN_WAS_PLAYING, mode, QKMODE_PLAYING);
  run = CopyBit(run, QKRUN_WAS_RECORDING, mode, QKMODE_RECORDING);
  m_state.run.store(run);
  if (mode & (QKMODE_CUED | QKMODE_PLAYING | QKMODE_RECORDING)) {
    m_target.StopMIDIPorts();
    StopTransport();
  }

  run = CopyBit(m_state.run.load(), QKRUN_RESTART_MONITOR, mode, QKMODE_MONITORING);
  m_state.run.store(run);
  if (mode & QKMODE_MONITORING) m_target.StopMonitor();

  run = m_state.run.load();
  run = CopyBit(run, QKRUN_REOPEN_MIDI, run, QKRUN_MIDI_OPEN);
  run = CopyBit(run, QKRUN_REOPEN_AUDIO, run, QKRUN_AUDIO_OPEN);
  m_state.run.store(run);
  if (run & QKRUN_MIDI_OPEN) m_target.CloseMIDIDevices();
  if (run & QKRUN_AUDIO_OPEN) m_target.CloseAudioDevices();

  run = m_state.run.load();
  run = CopyBit(run, QKRUN_RECONNECT, m_state.mode.load(), QKMODE_CONNECTED);
  run = CopyBit(run, QKRUN_RECONNECT_MIDI, m_state.midi.load(), QKMIDI_PLAYBACK_ATTACHED);
  m_state.run.store(run);
  if (run & QKRUN_RECONNECT) m_target.DisconnectDevices();
  if (run & QKRUN_RECONNECT_MIDI) m_target.DisconnectMIDIPorts();
}

HRESULT CQKUpdateBracket::CloseOutermost() {
  m_applying.store(1);
  struct Step {
    DWORD bit;
    HRESULT (IQKUpdateTarget::*call)();
  };
  // Connections are restored before the devices open. If OpenAudioDevices fails, the two connect
  // bits are already cleared while the audio and MIDI reopen bits are still as recorded.
  static constexpr Step kSteps[] = {
      {QKRUN_RECONNECT, &IQKUpdateTarget::ConnectDevices},
      {QKRUN_RECONNECT_MIDI, &IQKUpdateTarget::ConnectMIDIPorts},
      {QKRUN_REOPEN_AUDIO, &IQKUpdateTarget::OpenAudioDevices},
      {QKRUN_REOPEN_MIDI, &IQKUpdateTarget::OpenMIDIDevices},
  };
  for (const Step& s : kSteps) {
    if (m_state.run.load() & s.bit) {
      HRESULT hr = (m_target.*s.call)();
      if (FAILED(hr)) {
        // The later deferred bits stay; the mixer stays stopped with processing off.
        m_applying.store(0);
        return hr;
      }
    }
    m_state.run.fetch_and(~s.bit);
  }
  if (m_state.run.load() & QKRUN_RESTART_MONITOR) m_target.StartMonitor();
  m_state.run.fetch_and(~QKRUN_RESTART_MONITOR);

  HRESULT result = S_OK;
  const LONGLONG snapshot = m_snapshot.load();
  if (m_state.run.load() & QKRUN_WAS_PLAYING) {
    m_target.ReapplyPlayLength();
    HRESULT cue = S_FALSE;
    if (HasDriverModelRequests()) cue = m_target.DriverModelDevice()->Cue(snapshot, 1, 0);
    // Any answer but S_OK from the driver-model device, S_FALSE included, hands cueing to the
    // mixer's own devices; the start below follows the same rule.
    if (cue != S_OK) cue = m_target.CueDevices(snapshot);
    if (FAILED(cue)) StopTransport();
    HRESULT start = S_FALSE;
    if (HasDriverModelRequests()) start = m_target.DriverModelDevice()->Start(snapshot, 1, 0);
    if (start != S_OK) start = m_target.StartRunning(snapshot);
    result = start;
    if (FAILED(start)) StopTransport();
  }
  m_state.run.fetch_and(~(QKRUN_WAS_PLAYING | QKRUN_WAS_RECORDING));
  if (m_state.run.load() & QKRUN_WAS_PROCESSING) m_target.SetProcessingEnabled(1);
  m_state.run.fetch_and(~QKRUN_WAS_PROCESSING);

  m_applying.store(0);
  // exchange takes the request once, and drops it when no device object exists. m_applying is
  // already 0 here, so this close no longer counts as applying during the rebuild.
  if (m_rebuildPending.exchange(0) != 0 && m_target.HasDeviceObject()) m_target.RebuildDevices();
  return result;
}
