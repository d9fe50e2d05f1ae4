// Transport control of the mixer: the main playback's cue, start, stop and locate (offered to the
// driver-model device first), the transport run of the hardware busses and the preview bus they
// carry (start, stop, cue, relocate, with the metronome or the MIDI preview's synth busses), and
// the position clock that turns a host's reported motion into a play rate.
//
// The transport's command thread calls these; the device threads fill meanwhile and read the mode
// bits set here under the mixer lock. Frame positions are kept whole (64 bits) everywhere.
#include <cmath>
#include <cstring>

#include "engine/mixer/qkmidimixin.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerloop.h"

namespace {
// These transport bits are combined with the QKMODE_ bits in the same mode word: cued is replaced
// by running at a start, and the two progress bits are set only while a start or a stop is being
// carried out.
constexpr DWORD kTrTransportCued = 0x80000u;   // mode bit 19
constexpr DWORD kTrStartProgress = 0x400000u;  // mode bit 22
constexpr DWORD kTrStopProgress = 0x1000000u;  // mode bit 24
constexpr DWORD kTrMidiPreviewCued = 0x1000u;      // MIDI state bit 12
constexpr DWORD kTrOptPlaybackOffset = 0x200u;     // options bit 9
constexpr DWORD kTrRunPastEnd = 0x2000000u;        // run bit 25
// Largest relative gap between the smoothed rate and a new measurement that AdvancePositionClock
// tolerates without changing the smoothed rate.
constexpr double kTrClockTolerance = 0.85;

INT TrCount(const tQKLIST* list) { return list ? list->itemCount : 0; }
IQKMixerIn* TrAt(const tQKLIST* list, INT i) { return reinterpret_cast<IQKMixerIn**>(list->items)[i]; }
CQKMixerIn* TrHw(const tQKLIST* list, INT i) { return static_cast<CQKMixerIn*>(TrAt(list, i)); }
// A missing bus has no flags, so a test for any flag fails on it without a separate null check.
DWORD TrFlags(IQKMixerIn* bus) { return bus ? static_cast<CQKBaseMixerIn*>(bus)->Flags() : 0; }
// Converts 100 ns units to frames, rounded to the nearest: 5,000,000 at 48000 Hz gives 24000. The
// unset value -1 comes out as 0, so callers must test for it before converting.
LONGLONG TrFrames(LONGLONG t, DWORD rate) { return static_cast<LONGLONG>(static_cast<double>(t) * 1e-7 * rate + 0.5); }
DWORD TrNow() { return timeGetTime(); }

// The transport runs a MIDI playback port in full only when the port is ready for the step;
// otherwise the port only posts the step to the host. Each step gets the value 1 (positions in
// 100 ns); a stop has position 0.
constexpr DWORD kTrPortReady = CMIDIMixIn::kEnabled | CMIDIMixIn::kOpen | CMIDIMixIn::kPrepared;
// All three bits are needed; a port that is enabled and open but not prepared still counts as not
// ready.
bool TrReady(DWORD s) { return (s & kTrPortReady) == kTrPortReady; }
HRESULT TrPortStart(CMIDIMixIn* port, LONGLONG position, const tQKDEVTIMEINFO* record) {
  const DWORD s = port->State();
  // A real start needs a cued port that is not already playing; otherwise the host is told of the
  // step but the port's own Start is not called.
  if (TrReady(s) && (s & CMIDIMixIn::kCued) && !(s & CMIDIMixIn::kPlaying)) return port->Start(position, 1, record);
  return port->PostStart(position, 1, record);
}
HRESULT TrPortStop(CMIDIMixIn* port, const tQKDEVTIMEINFO* record, bool full = true) {
  const DWORD s = port->State();
  // With full false, even a ready port only posts the stop; TransportRelocate uses this when just
  // the loop changes.
  if (full && TrReady(s) && (s & (CMIDIMixIn::kCued | CMIDIMixIn::kPlaying))) return port->Stop(0, 1, record);
  return port->PostStop(0, 1, record);
}
HRESULT TrPortCue(CMIDIMixIn* port, LONGLONG position, const tQKDEVTIMEINFO* record) {
  const DWORD s = port->State();
  // A playing port may be cued again, while one that is cued and idle only posts the step.
  if (TrReady(s) && (!(s & CMIDIMixIn::kCued) || (s & CMIDIMixIn::kPlaying))) return port->Cue(position, 1, record);
  return port->PostCue(position, 1, record);
}
}  // namespace

// ---- the hardware bus's transport run --------------------------------------------------------------

HRESULT CQKMixerIn::TransportStartBus(LONGLONG position) {
  if (Flags() & QKBUS_TRANSPORT_RUN) return S_OK;
  // The preview bus starts first, so a failure there returns before this bus has changed a flag.
  if (FedByPreview()) {
    HRESULT hr = m_mixer->PreviewBus()->Start(position, 0);
    if (FAILED(hr)) return hr;
  }
  const DWORD f = Flags();
  if (f & (QKBUS_STARTED | QKBUS_ARMED)) {
    // The device already serves the main playback, so the preview counts from a reference instead
    // of restarting it: 0 for a started bus, the device's current sample count for one that is
    // only armed.
    const LONGLONG ref = (f & QKBUS_STARTED) ? 0 : DeviceSamples();
    m_previewRef = m_pendingPreviewRef = ref;
    SetFlag(QKBUS_TRANSPORT_RUN, true);
  } else {
    m_previewRef = m_pendingPreviewRef = 0;
    // The flag is raised before the device starts, so it is already in place when the device first
    // asks for data; it is taken back below if the start fails.
    SetFlag(QKBUS_TRANSPORT_RUN, true);
    if (m_device && m_prepareMode == 0) {
      if (!m_deviceCued.load() && m_device->Cue() == S_OK) m_deviceCued.store(1);
      if (!m_deviceRunning.load()) {
        HRESULT hr = m_device->Start(0);
        // Only S_OK counts as started. Another success code such as S_FALSE is turned into E_FAIL,
        // so callers testing with FAILED notice it.
        if (hr != S_OK) {
          SetFlag(QKBUS_TRANSPORT_RUN, false);
          return FAILED(hr) ? hr : E_FAIL;
        }
        m_deviceRunning.store(1);
      }
    }
  }
  SetFlag(QKBUS_TRANSPORT_CUED, false);
  return S_OK;
}

HRESULT CQKMixerIn::TransportStopBus() {
  const DWORD f = Flags();
  // The device is stopped only if neither this bus nor the mixer's prepared busses need it.
  // Otherwise it goes on running, and just the transport flags are cleared below.
  if (!(f & (QKBUS_STARTED | QKBUS_ARMED)) && !(m_mixer->State().run.load() & QKRUN_BUSSES_PREPARED)) {
    if (m_device) m_device->Stop();
    SetFlag(QKBUS_TRANSPORT_CUED | QKBUS_TRANSPORT_RUN, false);
    // With the device at rest, the rate and direction fall back to the requested ones, dropping a
    // rate change still under way.
    const double requested = RequestedRate();
    m_currentRate.store(requested);
    m_pendingRate.store(requested);
    const bool reverse = (f & QKBUS_REQ_REVERSE) != 0;
    SetFlag(QKBUS_REVERSE | QKBUS_START_REVERSE, reverse);
    m_deviceRunning.store(0);
    m_deviceCued.store(0);
    m_loopWraps[0] = 0;
    m_loopBase = 0;
    // Stored last with release order, so a thread that reads it with acquire also sees the rates
    // and directions written before it.
    m_rateChange.store(0, std::memory_order_release);
  } else {
    SetFlag(QKBUS_TRANSPORT_CUED | QKBUS_TRANSPORT_RUN, false);
    // A started bus keeps its sample count, because the main playback is still measured by it.
    if (!(f & QKBUS_STARTED)) m_deviceSamples.store(0);
  }
  // What was rendered for the old position is not played after it.
  m_available = m_rendered = 0;
  m_carryFill = 0;
  m_heldValid = 0;
  m_previewWraps[1] = 0;
  if (FedByPreview()) m_mixer->PreviewBus()->Stop();
  return S_OK;
}

HRESULT CQKMixerIn::TransportCueBus(LONGLONG position) {
  // A second cue changes nothing, not even the position; TransportStopBus clears the flag, which
  // is why a relocation stops the bus before cueing it again.
  if (Flags() & QKBUS_TRANSPORT_CUED) return S_OK;
  if (FedByPreview()) {
    HRESULT hr = m_mixer->PreviewBus()->Cue(position);
    if (FAILED(hr)) return hr;
  }
  // A negative position leaves the preview positions as they are. Otherwise all of them move
  // together, and the loop base and wrap count restart with them.
  if (position >= 0) {
    const LONGLONG frames = TrFrames(position, m_format.nSamplesPerSec);
    for (LONGLONG& p : m_previewPos) p = frames;
    m_previewLoopBase = 0;
    m_previewWraps[0] = 0;
  }
  const DWORD f = Flags();
  // If the bus is already cued, started or in a transport run, setting the flag is enough and the
  // device is left alone.
  const bool already = (f & (QKBUS_CUED | QKBUS_STARTED | QKBUS_TRANSPORT_RUN)) != 0;
  SetFlag(QKBUS_TRANSPORT_CUED, already);
  if (already) return S_OK;
  SetFlag(QKBUS_TRANSPORT_CUED, true);
  m_pendingSilence = m_latencySilence;
  if (m_device && !m_deviceCued.load()) {
    HRESULT hr = m_device->Cue();
    // A success code other than S_OK keeps the bus cued but leaves the device unmarked, so
    // TransportStartBus will cue it again before starting it.
    if (hr == S_OK) {
      m_deviceCued.store(1);
    } else if (FAILED(hr)) {
      SetFlag(QKBUS_TRANSPORT_CUED, false);
      m_deviceCued.store(0);
      return hr;
    }
  }
  return S_OK;
}

HRESULT CQKMixerIn::SetPreviewEnd(LONGLONG end) {
  m_previewEnd = end;
  // The end is kept in both units, so it must be changed through this method or the two drift
  // apart.
  m_previewEndFrames = TrFrames(end, m_format.nSamplesPerSec);
  return S_OK;
}

HRESULT CQKMixerIn::TransportRelocateBus(LONGLONG position, LONGLONG previewEnd, const _tag_looppoint* loop) {
  if (FedByPreview()) {
    HRESULT hr = m_mixer->PreviewBus()->UpdatePosition(position, previewEnd, loop);
    if (FAILED(hr)) return hr;
  }
  // Negative values mean "leave unchanged", separately for the end and for the position.
  if (previewEnd >= 0) SetPreviewEnd(previewEnd);
  if (position >= 0) {
    const LONGLONG frames = TrFrames(position, m_format.nSamplesPerSec);
    m_previewPos[0] = m_previewPos[1] = m_previewPos[2] = frames;
    m_previewLoopBase = 0;
    m_previewWraps[0] = 0;
  }
  return S_OK;
}

// ---- the transport run ------------------------------------------------------------------------------

HRESULT CQKMixer::TransportStart(LONGLONG position, int form) {
  const DWORD mode = m_state.mode.load();
  // Starting needs a preceding cue and does nothing while a run is under way; both cases return
  // S_OK.
  if (!(mode & kTrTransportCued) || (mode & QKMODE_TRANSPORT_RUNNING)) return S_OK;
  Lock();
  HRESULT hr = S_OK;
  // The marker is 0 only with a driver class whose audio is not kept open; -1 means no marker, and
  // TransportStop puts it back to that.
  const LONGLONG marker = m_driverClass && !(m_options.load() & QKOPT_KEEP_AUDIO_OPEN) ? 0 : -1;
  // Unprepared busses are passed over, and the first failing bus ends the loop.
  for (INT i = 0; i < TrCount(m_hardwareBusses) && SUCCEEDED(hr); ++i) {
    CQKMixerIn* bus = TrHw(m_hardwareBusses, i);
    if (!(bus->Flags() & QKBUS_PREPARED)) continue;
    bus->m_secondMarker = marker;
    hr = bus->TransportStartBus(position);
  }
  if (form == 0 && (m_options.load() & QKOPT_TRANSPORT_METRONOME) && m_metronomePort && m_metronomeBus &&
      (TrFlags(m_metronomeBus) & QKBUS_ACTIVE)) {
    TrPortStart(m_metronomePort, position, m_deviceTime);
    m_metronomeBus->Start(position, 0);
  }
  // Cued gives way to running while the lock is still held, so a device thread reading the bits
  // under the lock never finds the transport in neither state.
  m_state.mode.fetch_and(~kTrTransportCued);
  m_state.mode.fetch_or(QKMODE_TRANSPORT_RUNNING | kTrStartProgress);
  if (form == 1) {
    hr = m_previewPort ? TrPortStart(m_previewPort, position, m_deviceTime) : S_OK;
    for (INT i = 0; i < TrCount(m_previewSynths); ++i)
      if (TrFlags(TrAt(m_previewSynths, i)) & QKBUS_CUED) hr = TrAt(m_previewSynths, i)->Start(position, 0);
    m_state.midi.fetch_and(~kTrMidiPreviewCued);
    m_state.midi.fetch_or(QKMIDI_PREVIEW_RUNNING);
  }
  m_state.mode.fetch_and(~kTrStartProgress);
  Unlock();
  if (FAILED(hr)) {
    // The mode already says running, so a full stop is used to undo the busses and bits. It comes
    // after Unlock because TransportStop takes the lock for itself.
    TransportStop(form);
    return hr;
  }
  return hr;
}

HRESULT CQKMixer::TransportStop(int form) {
  Lock();
  // Processing is switched off only when the main playback is not running, since that playback
  // would fall silent with it.
  if (!(m_state.mode.load() & QKMODE_PLAYING)) SetProcessingEnabled(0);
  m_state.mode.fetch_and(~(kTrTransportCued | QKMODE_TRANSPORT_RUNNING));
  m_state.mode.fetch_or(kTrStopProgress);
  // The lock is given up before ports and busses are stopped; meanwhile the stop-in-progress bit
  // tells other threads what is happening.
  Unlock();
  // A MIDI preview that never got running has nothing to stop here, but its cued hardware busses
  // are still stopped below.
  if (form == 1 && (m_state.midi.load() & QKMIDI_PREVIEW_RUNNING)) {
    for (INT i = 0; i < TrCount(m_previewSynths); ++i)
      if (TrFlags(TrAt(m_previewSynths, i)) & QKBUS_STARTED) TrAt(m_previewSynths, i)->Stop();
    if (m_previewPort) TrPortStop(m_previewPort, nullptr);
    m_state.midi.fetch_and(~QKMIDI_PREVIEW_RUNNING);
  }
  if (form == 0 && (m_options.load() & QKOPT_TRANSPORT_METRONOME)) {
    if (m_metronomeBus && (TrFlags(m_metronomeBus) & QKBUS_STARTED)) m_metronomeBus->Stop();
    if (m_metronomePort) TrPortStop(m_metronomePort, nullptr);
  }
  for (INT i = 0; i < TrCount(m_hardwareBusses); ++i) {
    CQKMixerIn* bus = TrHw(m_hardwareBusses, i);
    if (!(bus->Flags() & QKBUS_PREPARED)) continue;
    bus->TransportStopBus();
    bus->m_secondMarker = -1;
  }
  Lock();
  m_state.mode.fetch_and(~kTrStopProgress);
  m_state.run.fetch_and(~kTrRunPastEnd);
  // The running bit was cleared at the top, so processing normally comes back here.
  if (!(m_state.mode.load() & QKMODE_TRANSPORT_RUNNING)) SetProcessingEnabled(1);
  Unlock();
  // Sent after Unlock, so the host is not called back while the mixer lock is held by this method.
  SendHostMessage(MIXERCB_TRANSPORT_STOPPED);
  return S_OK;
}

HRESULT CQKMixer::TransportCue(LONGLONG position, int form) {
  Lock();
  const bool playing = (m_state.mode.load() & QKMODE_PLAYING) != 0;
  if (!playing) SetProcessingEnabled(0);
  m_state.mode.fetch_or(QKMODE_CUEING);
  Unlock();
  // Clears a failure left over from an earlier run, so it is not taken for one of the run being
  // cued.
  m_renderFailure.store(S_OK);
  // A failed cue takes its mode bit back and leaves processing on: the devices play (silence)
  // and record as before instead of staying off until a stop.
  auto fail = [&](HRESULT hr) {
    Lock();
    m_state.mode.fetch_and(~QKMODE_CUEING);
    if (!(m_state.mode.load() & QKMODE_PLAYING)) SetProcessingEnabled(1);
    Unlock();
    return hr;
  };
  HRESULT hr = S_OK;
  if (form == 0 && (m_options.load() & QKOPT_TRANSPORT_METRONOME)) {
    if (m_metronomePort) hr = TrPortCue(m_metronomePort, position, nullptr);
    if (m_metronomeBus && (TrFlags(m_metronomeBus) & QKBUS_ACTIVE)) hr = m_metronomeBus->Cue(position);
  }
  if (form == 1) {
    if (m_previewPort) hr = TrPortCue(m_previewPort, position, nullptr);
    for (INT i = 0; i < TrCount(m_previewSynths); ++i)
      if (TrFlags(TrAt(m_previewSynths, i)) & QKBUS_ACTIVE) hr = TrAt(m_previewSynths, i)->Cue(position);
    m_state.midi.fetch_or(kTrMidiPreviewCued);
  }
  if (FAILED(hr)) return fail(hr);
  // Hardware busses come after the metronome or preview synths feeding them, so their sources are
  // already at the position when the devices are cued.
  for (INT i = 0; i < TrCount(m_hardwareBusses); ++i) {
    CQKMixerIn* bus = TrHw(m_hardwareBusses, i);
    if (!(bus->Flags() & QKBUS_PREPARED)) continue;
    hr = bus->TransportCueBus(position);
    if (FAILED(hr)) return fail(hr);
  }
  Lock();
  // Only now, with every prepared bus cued, does the mode change from cueing to cued, the state
  // TransportStart demands.
  m_state.mode.fetch_and(~QKMODE_CUEING);
  m_state.mode.fetch_or(kTrTransportCued);
  if (!(m_state.mode.load() & QKMODE_PLAYING)) SetProcessingEnabled(1);
  Unlock();
  return hr;
}

HRESULT CQKMixer::TransportRelocate(LONGLONG position, LONGLONG previewEnd, _tag_looppoint* loop, int form) {
  Lock();
  if (!(m_state.mode.load() & QKMODE_PLAYING)) SetProcessingEnabled(0);
  m_state.mode.fetch_or(QKMODE_RELOCATING);
  Unlock();
  // A loop shorter than m_oneMillisecond is raised to it, and -1, meaning unchanged, is left
  // alone. This writes into the caller's record, so the caller sees the length really used.
  if (loop && loop->rtLength != -1 && loop->rtLength < m_oneMillisecond) loop->rtLength = m_oneMillisecond;
  for (INT i = 0; i < TrCount(m_hardwareBusses); ++i) {
    CQKMixerIn* bus = TrHw(m_hardwareBusses, i);
    if (!(bus->Flags() & QKBUS_ACTIVE)) continue;
    if (position >= 0) {
      // The stop comes first: it throws away audio rendered for the old position and clears the
      // cued and run flags, without which the cue and start further down would return at once.
      bus->TransportStopBus();
      bus->TransportRelocateBus(position, previewEnd, loop);
      bus->m_secondMarker = -1;
    } else {
      // A negative position means only the loop changes, so the busses go on running and are not
      // stopped.
      SetLoopPoint(position, loop);
    }
  }
  if (position >= 0) {
    if (form == 1) {
      for (INT i = 0; i < TrCount(m_previewSynths); ++i)
        if (TrFlags(TrAt(m_previewSynths, i)) & QKBUS_STARTED) TrAt(m_previewSynths, i)->Stop();
    } else if ((m_options.load() & QKOPT_TRANSPORT_METRONOME) && m_metronomeBus) {
      if (TrFlags(m_metronomeBus) & QKBUS_STARTED) m_metronomeBus->Stop();
      m_metronomeBus->UpdatePosition(position, previewEnd, loop);
    }
  }
  // The form's MIDI port stops (in full only for a position) and moves.
  CMIDIMixIn* formPort = form == 1 ? m_previewPort
                         : (m_options.load() & QKOPT_TRANSPORT_METRONOME) ? m_metronomePort
                                                                          : nullptr;
  if (formPort) {
    TrPortStop(formPort, m_deviceTime, position >= 0);
    formPort->Seek(position, 1, loop, m_deviceTime);
  }
  const DWORD rate = m_cb.wfxMix.nSamplesPerSec;
  if (loop) {
    Lock();
    _tag_looppoint& r = m_cb.playLoop;
    // Fields at -1, and an enabled value of 0xFFFFFFFF, keep what was stored. The frame values are
    // derived again from the stored times each time: a start of 5,000,000 at 48000 Hz gives 24000
    // frames.
    if (loop->rtStart != -1) r.rtStart = loop->rtStart;
    r.llStartFrames = TrFrames(r.rtStart, rate);
    if (loop->rtLength != -1) r.rtLength = loop->rtLength;
    r.llLengthFrames = TrFrames(r.rtLength, rate);
    r.dwReserved = loop->dwReserved;
    if (loop->bEnabled != 0xFFFFFFFFu) r.bEnabled = loop->bEnabled;
    std::memset(r.abReserved + 16, 0, 8);
    // The pending copy is written under the same lock as the active loop, so the two cannot be
    // seen half changed.
    m_pendingPlayLoop = r;
    Unlock();
  }
  // Only a running transport is started again, and only for a new position; a cued or stopped one
  // just keeps the new positions.
  if ((m_state.mode.load() & QKMODE_TRANSPORT_RUNNING) && position >= 0) {
    Lock();
    m_cb.rtSecondPosition = position;
    Unlock();
    SendHostMessageAt(MIXERCB_TRANSPORT_RELOCATED, TrFrames(position, rate));
    // Everything is cued before anything is started, so hardware busses, port, synths and
    // metronome begin from the same position with little time between them.
    for (INT i = 0; i < TrCount(m_hardwareBusses); ++i)
      if (TrHw(m_hardwareBusses, i)->Flags() & QKBUS_ACTIVE) TrHw(m_hardwareBusses, i)->TransportCueBus(position);
    tQKLIST* synths = form == 1 ? m_previewSynths : nullptr;
    IQKMixerIn* metronome = form == 0 && (m_options.load() & QKOPT_TRANSPORT_METRONOME) ? m_metronomeBus : nullptr;
    if (formPort) TrPortCue(formPort, position, m_deviceTime);
    for (INT i = 0; i < TrCount(synths); ++i)
      if (TrFlags(TrAt(synths, i)) & QKBUS_ACTIVE) TrAt(synths, i)->Cue(position);
    if (metronome && (TrFlags(metronome) & QKBUS_ACTIVE)) metronome->Cue(position);
    for (INT i = 0; i < TrCount(m_hardwareBusses); ++i) {
      CQKMixerIn* bus = TrHw(m_hardwareBusses, i);
      if (!(bus->Flags() & QKBUS_ACTIVE)) continue;
      bus->TransportStartBus(position);
      bus->m_secondMarker = -1;
    }
    if (formPort) TrPortStart(formPort, position, m_deviceTime);
    for (INT i = 0; i < TrCount(synths); ++i)
      if (TrFlags(TrAt(synths, i)) & QKBUS_CUED) TrAt(synths, i)->Start(position, 0);
    if (metronome && (TrFlags(metronome) & QKBUS_CUED)) metronome->Start(position, 0);
  }
  Lock();
  m_state.mode.fetch_and(~QKMODE_RELOCATING);
  if (!(m_state.mode.load() & QKMODE_PLAYING)) SetProcessingEnabled(1);
  Unlock();
  return S_OK;
}

// ---- operations 101 to 104: the main playback ------------------------------------------------------

HRESULT CQKMixer::CuePlay(LONGLONG position, DWORD flags) {
  ControlHold hold(this);
  // The host's position includes the count-in, so the stored offset is taken off before a device
  // sees it; StartPlay does the same so that cue and start agree.
  if (m_playbackOffset != 0 && (m_options.load() & kTrOptPlaybackOffset)) position -= m_playbackOffset;
  if (!(m_state.run.load() & QKRUN_BUSSES_PREPARED)) return S_OK;
  // The driver-model device is asked first, unless a render host is in charge. Only S_OK means it
  // has taken over; any other answer, a failure included, leads to the mixer's own devices.
  if (m_driverModelDevice && !(m_state.host.load() & QKHOST_RENDER_HOST) &&
      m_driverModelDevice->Cue(position, flags, 0) == S_OK)
    return S_OK;
  HRESULT hr = CueDevices(position, 1, nullptr);
  // A partly done cue is cleaned up by a full stop, while the caller still receives the cue's own
  // error.
  if (FAILED(hr)) StopPlay();
  return hr;
}

HRESULT CQKMixer::StartPlay(LONGLONG position, DWORD flags) {
  ControlHold hold(this);
  if (m_playbackOffset != 0 && (m_options.load() & kTrOptPlaybackOffset)) position -= m_playbackOffset;
  if (!(m_state.run.load() & QKRUN_BUSSES_PREPARED)) return S_OK;
  if (m_driverModelDevice && !(m_state.host.load() & QKHOST_RENDER_HOST) &&
      m_driverModelDevice->Start(position, flags, 0) == S_OK)
    return S_OK;
  HRESULT hr = StartRunning(position, 1, nullptr);
  if (FAILED(hr)) StopPlay();
  return hr;
}

HRESULT CQKMixer::StopPlay() {
  ControlHold hold(this);
  if (!(m_state.run.load() & QKRUN_BUSSES_PREPARED)) return S_OK;
  // When the driver-model device takes the stop, the method returns here and does not send
  // MIXERCB_STOPPED itself.
  if (m_driverModelDevice && !(m_state.host.load() & QKHOST_RENDER_HOST) && m_driverModelDevice->Stop(0, 1, 0) == S_OK)
    return S_OK;
  StopRunning(nullptr);
  SendHostMessage(MIXERCB_STOPPED);
  return S_OK;
}

HRESULT CQKMixer::LocatePlay(LONGLONG position, LONGLONG end, DWORD unit, _tag_looppoint* loop) {
  if (!(m_state.run.load() & QKRUN_BUSSES_PREPARED)) return S_OK;
  // Locating ends a count-in offset: later cues and starts use their positions unshifted until
  // SetPlaybackOffset is called again.
  m_playbackOffset = 0;
  if (m_driverModelDevice) {
    // These values say "unchanged" to the device when no loop is given.
    LONGLONG start = -1, length = -1;
    DWORD enabled = 0xFFFFFFFFu;
    if (loop) {
      // Unit 1 picks the loop's times; another unit picks its frame counts, so the caller must
      // have filled in the matching pair.
      start = unit == 1 ? loop->rtStart : loop->llStartFrames;
      length = unit == 1 ? loop->rtLength : loop->llLengthFrames;
      enabled = loop->bEnabled;
    }
    if (m_driverModelDevice->SetRecordRange(position, start, length, unit, enabled, 0) == S_OK) return S_OK;
  }
  return Locate(position, end, unit, loop, nullptr);
}

// ---- operations 108 to 117 ---------------------------------------------------------------------------

namespace {
bool TrDevicesOpen(const tQKMIXERSTATE& s) { return (s.run.load() & QKRUN_BUSSES_PREPARED) != 0; }
}  // namespace

HRESULT CQKMixer::StartTransport(LONGLONG position) {
  ControlHold hold(this);
  // With the busses prepared, the full transport run is used; the rest of this method is the
  // simpler path without it.
  if (TrDevicesOpen(m_state)) return TransportStart(position, 0);
  const DWORD mode = m_state.mode.load();
  if (!(mode & kTrTransportCued) || (mode & QKMODE_TRANSPORT_RUNNING)) return S_OK;
  // Without open devices: the hardware busses' devices, then the device source.
  HRESULT hr = S_OK;
  for (INT i = 0; i < TrCount(m_hardwareBusses) && SUCCEEDED(hr); ++i) {
    CQKMixerIn* bus = TrHw(m_hardwareBusses, i);
    // Busses already in a transport run are skipped, so their device is not started twice.
    if ((bus->Flags() & QKBUS_PREPARED) && !(bus->Flags() & QKBUS_TRANSPORT_RUN)) hr = bus->TransportStartBus(position);
  }
  // While the main playback runs, the device source is already going and must not be started
  // again. The driver class takes precedence over the plain device.
  if (SUCCEEDED(hr) && !(mode & QKMODE_PLAYING)) {
    if (m_driverClass)
      hr = m_driverClass->StartOutputService();
    else if (m_device)
      hr = m_device->Start();
  }
  if (FAILED(hr)) {
    // Takes back the busses started before the failure. StopTransport does not ask for the running
    // bit, which is not set yet at this point.
    StopTransport();
    return hr;
  }
  m_state.mode.fetch_or(QKMODE_TRANSPORT_RUNNING);
  return S_OK;
}

HRESULT CQKMixer::StopTransport() {
  ControlHold hold(this);
  if (TrDevicesOpen(m_state)) return TransportStop(0);
  const DWORD mode = m_state.mode.load();
  if (!(mode & QKMODE_PLAYING)) {
    // The source is stopped before the busses, the reverse of StartTransport, so it no longer asks
    // for data while they are being reset. A running main playback keeps it going.
    if (m_driverClass)
      m_driverClass->StopOutputService();
    else if (m_device)
      m_device->Stop();
  }
  for (INT i = 0; i < TrCount(m_hardwareBusses); ++i)
    if (TrHw(m_hardwareBusses, i)->Flags() & QKBUS_PREPARED) TrHw(m_hardwareBusses, i)->TransportStopBus();
  m_state.mode.fetch_and(~(kTrTransportCued | QKMODE_TRANSPORT_RUNNING));
  SendHostMessage(MIXERCB_TRANSPORT_STOPPED);
  return S_OK;
}

HRESULT CQKMixer::CueTransport(LONGLONG position) {
  ControlHold hold(this);
  if (TrDevicesOpen(m_state)) return TransportCue(position, 0);
  for (INT i = 0; i < TrCount(m_hardwareBusses); ++i) {
    CQKMixerIn* bus = TrHw(m_hardwareBusses, i);
    // Busses already cued keep their place, and unprepared ones take no part.
    if (!(bus->Flags() & QKBUS_PREPARED) || (bus->Flags() & QKBUS_TRANSPORT_CUED)) continue;
    HRESULT hr = bus->TransportCueBus(position);
    if (FAILED(hr)) return hr;
  }
  HRESULT hr = S_OK;
  if (!(m_state.mode.load() & QKMODE_PLAYING)) {
    if (m_driverClass)
      hr = m_driverClass->PauseOutputService();
    else if (m_device)
      hr = m_device->Cue();
  }
  m_state.mode.fetch_or(kTrTransportCued);
  return hr;
}

HRESULT CQKMixer::RelocateTransport(LONGLONG position, LONGLONG previewEnd, const _tag_looppoint* loop) {
  ControlHold hold(this);
  // Without prepared busses there is nothing to move, and the call succeeds without storing the
  // position.
  if (!TrDevicesOpen(m_state)) return S_OK;
  return TransportRelocate(position, previewEnd, const_cast<_tag_looppoint*>(loop), 0);  // the raised length goes back
}

HRESULT CQKMixer::EnterTransportModeWithMIDI() {
  ControlHold hold(this);
  // Audio devices are opened before the MIDI ports, and LeaveTransportModeWithMIDI closes them in
  // the opposite order. The result returned is that of the MIDI ports.
  OpenAudioDevices();
  HRESULT hr = OpenMIDIDevices();
  m_state.mode.fetch_or(QKMODE_TRANSPORT);
  SendHostMessage(MIXERCB_TRANSPORT_MODE_ENTERED);
  return hr;
}

HRESULT CQKMixer::LeaveTransportModeWithMIDI() {
  ControlHold hold(this);
  HRESULT hr = S_OK;
  // With the keep-open option set, the devices stay open and only the mode bit and the host's
  // notice change.
  if (!(m_options.load() & QKOPT_KEEP_AUDIO_OPEN)) {
    CloseMIDIDevices();
    hr = CloseAudioDevices();
  }
  m_state.mode.fetch_and(~QKMODE_TRANSPORT);
  SendHostMessage(MIXERCB_TRANSPORT_MODE_LEFT);
  return hr;
}

HRESULT CQKMixer::StartMIDIPreview(LONGLONG position) {
  // The MIDI preview has no path without prepared busses, so S_FALSE reports that nothing was
  // started. StopMIDIPreview returns S_OK instead, as there is then nothing to stop.
  return TrDevicesOpen(m_state) ? TransportStart(position, 1) : S_FALSE;
}
HRESULT CQKMixer::StopMIDIPreview() { return TrDevicesOpen(m_state) ? TransportStop(1) : S_OK; }
HRESULT CQKMixer::CueMIDIPreview(LONGLONG position) {
  return TrDevicesOpen(m_state) ? TransportCue(position, 1) : S_FALSE;
}
HRESULT CQKMixer::RelocateMIDIPreview(LONGLONG position, LONGLONG previewEnd, const _tag_looppoint* loop) {
  if (!TrDevicesOpen(m_state)) return S_FALSE;
  return TransportRelocate(position, previewEnd, const_cast<_tag_looppoint*>(loop), 1);
}

// ---- the position clock --------------------------------------------------------------------------------

HRESULT CQKMixer::SetPositionClock(DWORD enabled, DWORD follow) {
  Lock();
  m_clock.follow = static_cast<LONG>(follow);
  m_clock.enabled = static_cast<LONG>(enabled);
  m_clock.blockLimit = 128;
  // A position of -1 means the clock has no reference; the next AdvancePositionClock takes one
  // from the clock bus.
  m_clock.position = -1;
  m_clock.pendingCount = 0;
  m_clock.measuredRate = 0;
  // These copies can be read without the lock. FollowPositionClock looks at the enabled one first,
  // so a clock that is off costs the device thread no lock attempt.
  m_clockEnabled.store(enabled ? 1 : 0, std::memory_order_release);
  m_clockFollow.store(follow ? 1 : 0, std::memory_order_release);
  Unlock();
  return S_OK;
}

HRESULT CQKMixer::IsPositionClockEnabled() { return m_clockEnabled.load() ? S_OK : S_FALSE; }

HRESULT CQKMixer::AdvancePositionClock(LONGLONG, LONG count, double maximumRate) {
  Lock();
  PositionClock& c = m_clock;
  HRESULT hr = S_OK;
  const DWORD now = m_msClock ? m_msClock() : TrNow();
  const double mixRate = m_cb.wfxMix.nSamplesPerSec;
  if (c.enabled == 0 || c.follow == 0) {
    hr = S_FALSE;
  } else {
    LONGLONG device = 0;
    GetClockBusPosition(&device);
    // The first report only sets the reference: its count is not used, because there is no earlier
    // time to measure a rate against.
    if (c.position < 0) {
      c.estimatedRate = c.appliedRate = 0.0;
      c.position = c.lastDevicePosition = device;
      c.lastCount = c.pendingCount = c.measuredRate = 0;
      c.lastAdvance = now;
    } else if (count == 0) {
      // A report without motion leaves the time of the last step alone, so FollowPositionClock can
      // notice that the host has stopped moving.
      hr = S_FALSE;
    } else {
      // Unsigned subtraction gives the right interval even when the millisecond counter wraps:
      // from 0xFFFFFFF0 to 0x10 is 32 ms.
      const DWORD elapsed = now - c.lastAdvance;
      // Frames per second from the reported count: 480 frames in 10 ms give 48000, a rate of 1.0
      // at a 48000 Hz mix. With no time elapsed the mix rate stands in, which avoids a division by
      // zero.
      c.measuredRate = elapsed ? static_cast<LONG>(static_cast<LONGLONG>(count) * 1000 / static_cast<LONGLONG>(elapsed))
                               : static_cast<LONG>(mixRate);
      const double estimate = mixRate > 0 ? c.measuredRate / mixRate : 0.0;
      double deviation = 0.0;
      if (c.estimatedRate != 0.0)
        deviation = (c.estimatedRate - estimate) / c.estimatedRate;
      else
        c.estimatedRate = estimate;
      // Small differences are ignored to keep the rate steady. From 1.0, a measurement of 1.9
      // deviates by -0.9 and raises the rate by only 15 percent, to 1.15; a measurement of 0.1
      // deviates by 0.9 and is taken over at once, so slowing down acts faster than speeding up.
      if (deviation < -kTrClockTolerance)
        c.estimatedRate *= 1.15;
      else if (deviation > kTrClockTolerance)
        c.estimatedRate = estimate;
      // The size of the rate is kept between 0.01 and maximumRate in either direction; exactly
      // zero is left alone.
      if (c.estimatedRate > 0)
        c.estimatedRate = std::fmin(std::fmax(c.estimatedRate, 0.01), maximumRate);
      else if (c.estimatedRate < 0)
        c.estimatedRate = std::fmax(std::fmin(c.estimatedRate, -0.01), -maximumRate);
      c.lastCount = count;
      // The target moves by the smoothed rate, not by the reported count: at rate 1.0 and 48000
      // Hz, 10 ms add 480 frames. Only when no time has passed is the count added directly.
      if (elapsed == 0)
        c.position += count;
      else
        c.position += static_cast<LONGLONG>(mixRate * c.estimatedRate * elapsed / 1000.0);
      // Moving backwards past the start must not leave a negative position, since that would read
      // as "no reference".
      if (c.position < 0) c.position = 0;
      c.pendingCount += count < 0 ? -count : count;
      c.lastAdvance = now;
    }
  }
  Unlock();
  return hr;
}

void CQKMixer::FollowPositionClock(LONGLONG device, DWORD block) {
  if (!m_clockEnabled.load(std::memory_order_acquire)) return;
  // A control thread holding the lock (a configuration, a transport command) skips this period's
  // step: the device thread never waits for it.
  if (!m_lock.TryLock()) return;
  PositionClock& c = m_clock;
  if (c.enabled && c.follow && c.position >= 0) {
    const DWORD now = m_msClock ? m_msClock() : TrNow();
    c.lastDevicePosition = device;
    const DWORD elapsed = now - c.lastAdvance;
    double r = c.estimatedRate;
    // Drops the reference so that the next report from the host starts afresh, and asks for rate 0
    // until then.
    auto lose = [&] {
      c.position = -1;
      r = 0.0;
      c.lastCount = c.pendingCount = 0;
    };
    // The device stands exactly on the target: hold there until the host moves it again.
    if (c.position == device) {
      r = 0.0;
      c.lastCount = c.pendingCount = 0;
    } else if ((device > c.position && (c.appliedRate > 0 || c.estimatedRate > 0)) ||
               (device < c.position && (c.appliedRate < 0 || c.estimatedRate < 0))) {
      // The device has run past the target in the direction of travel. The target is pulled to the
      // device rather than the device sent back, and the rate goes to zero.
      c.position = device;
      r = 0.0;
      c.lastCount = c.pendingCount = 0;
    } else if (elapsed > 100 && r != 0.0) {
      // More than 100 ms without a step from the host counts as the end of the motion.
      lose();
    } else if (c.pendingCount != 0 && c.pendingCount > static_cast<LONG>(block) && c.appliedRate != r) {
      // The rate approaches the new one by the share of pending frames beyond this block. With 640
      // pending and a block of 128, f is 512/640 = 0.8, so going from 0 towards 1.0 gives 0.8.
      const double f = static_cast<double>(c.pendingCount - static_cast<LONG>(block)) / c.pendingCount;
      r = c.appliedRate > r ? c.appliedRate - (c.appliedRate - r) * f : c.appliedRate + (r - c.appliedRate) * f;
      // A blended rate this close to zero is treated as a stop instead of creeping on.
      if (r >= -0.01 && r <= 0.01) lose();
    }
    // The rate is passed on only when it differs from the last one applied, so a steady motion
    // causes no rate changes.
    if (r != c.appliedRate) SetRate(r, 0);
    c.appliedRate = r;
    // The block uses up its share of the reported motion, never going below zero: 640 pending
    // frames become 512 after a block of 128.
    c.pendingCount = c.pendingCount > static_cast<LONG>(block) ? c.pendingCount - static_cast<LONG>(block) : 0;
  }
  m_lock.Unlock();
}

HRESULT CQKMixer::GetClockBusPosition(LONGLONG* position) {
  if (position == nullptr) return E_POINTER;
  *position = 0;
  CQKMixerIn* clock = ClockBus();
  // Without a clock bus the position is 0 with S_OK, so the position clock takes 0 as its
  // reference.
  if (clock == nullptr) return S_OK;
  for (INT i = 0; i < TrCount(m_hardwareBusses); ++i) {
    CQKMixerIn* bus = TrHw(m_hardwareBusses, i);
    LONGLONG ignored = 0;
    // The other prepared busses are asked before the clock bus and their answers dropped; only the
    // clock bus's position goes back to the caller.
    if (bus != clock && (bus->Flags() & QKBUS_PREPARED)) bus->GetPlayPositionFrames(&ignored);
  }
  return clock->GetPlayPositionFrames(position);
}
