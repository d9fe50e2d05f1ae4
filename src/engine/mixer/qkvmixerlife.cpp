// The transport lifecycle of a virtual bus: activation, arming, cue, start, stop, positioning and
// device attachment, passed through the busses that feed it. What starts something acts on the
// inputs first (a bus after everything that feeds it); what stops something acts on the bus first.
#include <cstring>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

namespace {
DWORD LifeFlags(IQKMixerIn* bus) { return static_cast<CQKBaseMixerIn*>(bus)->Flags(); }

// Turns 100 ns units into frames, rounding to the nearest frame from zero up and cutting toward
// zero below it. At 48000, 113 units are 0.54 frames and give 1, while -113 units give 0.
LONGLONG LifeFramesOf(LONGLONG t, DWORD rate) {
  double v = static_cast<double>(t) * 1e-7 * rate;
  return static_cast<LONGLONG>(t >= 0 ? v + 0.5 : v);
}

// True when the graph reports a latency.
bool HasLatency(CQkGraphWrapperBase* graph) {
  if (graph == nullptr) return false;
  LONGLONG latency = 0;
  return graph->GetLatency(&latency, 0) == S_OK && latency > 0;
}
}  // namespace

// ---- the position block of every bus ----------------------------------------------------------------

void CQKBaseMixerIn::ClearPositions() { SetPositions(0); }

void CQKBaseMixerIn::SetPositions(LONGLONG frame) {
  m_pos.position = frame;
  m_pos.renderCounters[0] = m_pos.renderCounters[1] = 0;
  for (auto& row : m_pos.counters)
    for (auto& v : row) v = frame;
  m_pos.renderCounts[0] = m_pos.renderCounts[1] = 0;
}

// ---- the virtual bus ---------------------------------------------------------------------------------

// Each input with one of the needed flags (the preview bus is an input like any other here).
#define QK_FOR_INPUTS(needed, stop, call)                                  \
  for (INT i_ = 0; i_ < m_inputCount; ++i_) {                              \
    IQKMixerIn* in_ = m_inputs[i_].bus;                                    \
    if (!(LifeFlags(in_) & (needed))) continue;                            \
    HRESULT hr_ = in_->call;                                               \
    if ((stop) && FAILED(hr_)) return hr_;                                 \
  }

// An input that fails ends the call before this bus changes, so it becomes active only once its
// prepared inputs have accepted. Inputs activated before the failure stay active.
HRESULT CQKVMixerIn::Activate() {
  if (Flags() & QKBUS_ACTIVE) return S_OK;
  QK_FOR_INPUTS(QKBUS_PREPARED, true, Activate())
  ClearPositions();
  bool surroundMaster = m_kind == BUSTYPE_MASTER && m_mixer && m_mixer->MixerType() == MIXERTYPE_SURROUND;
  // surroundMaster enters the two conditions with opposite sense, so at most one primed flag is
  // set. Stop and DetachDevices touch only a graph whose flag is set.
  SetFlag(QKBUS_MAIN_PRIMED, !surroundMaster && HasLatency(m_graph));
  SetFlag(QKBUS_SURROUND_PRIMED,
          surroundMaster && (m_mixer->Options() & 0x20000u) && HasLatency(m_surroundGraph));
  SetFlag(QKBUS_ACTIVE, true);
  return S_OK;
}

// The inputs go first and their failures are dropped, so this bus reaches its own reset whatever
// they return.
HRESULT CQKVMixerIn::Deactivate() {
  QK_FOR_INPUTS(QKBUS_ACTIVE, false, Deactivate())
  if (m_graph && (Flags() & QKBUS_MAIN_PRIMED)) {
    m_graph->Reset();
    m_reprimed = 1;
  }
  ClearPositions();
  SetFlag(QKBUS_ACTIVE, false);
  return S_OK;
}

// The flag goes up last: a failed input leaves this bus unarmed, and a later call goes through the
// inputs again. Once armed, a repeated call returns early and does not reset the queues.
HRESULT CQKVMixerIn::Arm(DWORD arg) {
  if (Flags() & QKBUS_ARMED) return S_OK;
  QK_FOR_INPUTS(QKBUS_PREPARED, true, Arm(arg))
  ClearPositions();
  ResetQueues(0);
  SetFlag(QKBUS_ARMED, true);
  return S_OK;
}

HRESULT CQKVMixerIn::Disarm(DWORD arg) {
  if (!(Flags() & QKBUS_ARMED)) return S_OK;
  // The flag falls before the inputs are told, so an input's error is returned with this bus
  // already disarmed.
  SetFlag(QKBUS_ARMED, false);
  for (INT r = 0; r < m_routeCount; ++r) ResetRmsMeters(m_routes[r].mask);
  for (auto& pair : m_meters) std::memset(pair.lastPeak, 0, sizeof(pair.lastPeak));
  SetFlag(QKBUS_RENDER_MARK, false);
  QK_FOR_INPUTS(QKBUS_PREPARED, true, Disarm(arg))
  return S_OK;
}

HRESULT CQKVMixerIn::Start(LONGLONG position, DWORD arg) {
  if (Flags() & QKBUS_STARTED) return S_OK;
  QK_FOR_INPUTS(QKBUS_PREPARED, true, Start(position, arg))
  SetFlag(QKBUS_CUED, false);
  SetFlag(QKBUS_STARTED, true);
  // The render runs from here on, from where the cue put it.
  SetRenderState(0x4u | 0x20u, true);
  return S_OK;
}

// Either flag lets the call through, so it also ends a cue that never became a start. This bus is
// stopped in full before the inputs are told, so an input's error cannot leave it half stopped.
HRESULT CQKVMixerIn::Stop() {
  if (!(Flags() & (QKBUS_CUED | QKBUS_STARTED))) return S_OK;
  SetFlag(QKBUS_CUED | QKBUS_STARTED, false);
  m_reprimed = 1;
  if (m_graph && (Flags() & QKBUS_MAIN_PRIMED)) {
    m_graph->Reset();
    m_graph->Seek(0);
  }
  if (m_surroundGraph && (Flags() & QKBUS_SURROUND_PRIMED)) {
    m_surroundGraph->Reset();
    m_surroundGraph->Seek(0);
  }
  SetRenderState(QKRS_STARTED | QKRS_CUED, false);
  SetRenderPosition(0);
  if (m_routeCount == 0) ResetRmsMeters(m_outputMask);
  for (INT r = 0; r < m_routeCount; ++r) ResetRmsMeters(m_routes[r].mask);
  for (auto& pair : m_meters) std::memset(pair.lastPeak, 0, sizeof(pair.lastPeak));
  SetFlag(QKBUS_RENDER_MARK, false);
  QK_FOR_INPUTS(QKBUS_PREPARED, true, Stop())
  return S_OK;
}

HRESULT CQKVMixerIn::Cue(LONGLONG t) {
  // Only the cue flag is tested, and Start clears it, so a started bus can be cued again to a new
  // place.
  if (Flags() & QKBUS_CUED) return S_OK;
  QK_FOR_INPUTS(QKBUS_PREPARED, true, Cue(t))
  LONGLONG frame = LifeFramesOf(t, m_format.nSamplesPerSec);
  SetPositions(frame);
  SetRenderPosition(frame);
  // A cued bus renders: the pre-roll its hardware bus asks for while the cue is in progress is
  // the run's first frames (rendered as silence, it would count as played and the run would end
  // that many frames early).
  SetRenderState(0x4u | 0x10u, true);
  bool surroundMaster = m_kind == BUSTYPE_MASTER && m_mixer && m_mixer->MixerType() == MIXERTYPE_SURROUND;
  // With this bit set, latency is asked for afresh, since it may differ from what Activate or
  // AttachDevices found. Each flag falls first and comes back only with a latency. Without the
  // bit, a preview bus does the same for m_graph alone, and other kinds keep their flags and are
  // just marked reprimed.
  if (m_prepareMode & 1) {
    SetFlag(QKBUS_MAIN_PRIMED, false);
    if (!surroundMaster && HasLatency(m_graph)) {
      SetFlag(QKBUS_MAIN_PRIMED, true);
      m_graph->Reset();
      m_graph->Seek(static_cast<DWORD>(frame));
      m_reprimed = 1;
    }
    SetFlag(QKBUS_SURROUND_PRIMED, false);
    if (surroundMaster && (m_mixer->Options() & 0x20000u) && HasLatency(m_surroundGraph)) {
      SetFlag(QKBUS_SURROUND_PRIMED, true);
      m_surroundGraph->Reset();
      m_surroundGraph->Seek(static_cast<DWORD>(frame));
      m_reprimed = 1;
    }
  } else if (m_kind == BUSTYPE_PREVIEW) {
    bool latency = HasLatency(m_graph);
    SetFlag(QKBUS_MAIN_PRIMED, latency);
    if (latency) {
      m_graph->Reset();
      m_graph->Seek(static_cast<DWORD>(frame));
      m_reprimed = 1;
    }
  } else {
    m_reprimed = 1;
  }
  SetFlag(QKBUS_CUED, true);
  return S_OK;
}

// Returns S_FALSE on every path. A negative time still reaches the active inputs but leaves this
// bus where it is; end and loop are only passed on.
HRESULT CQKVMixerIn::UpdatePosition(LONGLONG t, LONGLONG end, const _tag_looppoint* loop) {
  QK_FOR_INPUTS(QKBUS_ACTIVE, false, UpdatePosition(t, end, loop))
  if (t < 0) return S_FALSE;
  LONGLONG frame = LifeFramesOf(t, m_format.nSamplesPerSec);
  // Kept aside and written back after SetRenderPosition, so a move shifts the counters and the
  // render but leaves m_pos.position as it was.
  LONGLONG current = m_pos.position;
  for (auto& row : m_pos.counters)
    for (auto& v : row) v = frame;
  m_pos.renderCounters[1] = 0;
  // The render goes on from the new position: what was queued for the old one is dropped.
  SetRenderPosition(frame);
  m_pos.position = current;
  if (m_routeCount == 0) ResetRmsMeters(m_outputMask);
  for (INT r = 0; r < m_routeCount; ++r) ResetRmsMeters(m_routes[r].mask);
  m_reprimed = 1;
  return S_FALSE;
}

// Follows the order of Arm, then works out the latency flags as Activate does. A graph with
// latency is moved to 0 without a Reset, which DetachDevices does on the way out.
HRESULT CQKVMixerIn::AttachDevices() {
  if (Flags() & QKBUS_ATTACHED) return S_OK;
  QK_FOR_INPUTS(QKBUS_PREPARED, true, AttachDevices())
  ClearPositions();
  ResetQueues(0);
  bool surroundMaster = m_kind == BUSTYPE_MASTER && m_mixer && m_mixer->MixerType() == MIXERTYPE_SURROUND;
  SetFlag(QKBUS_MAIN_PRIMED, false);
  if (!surroundMaster && HasLatency(m_graph)) {
    SetFlag(QKBUS_MAIN_PRIMED, true);
    m_graph->Seek(0);
  }
  SetFlag(QKBUS_SURROUND_PRIMED, false);
  if (surroundMaster && (m_mixer->Options() & 0x20000u) && HasLatency(m_surroundGraph)) {
    SetFlag(QKBUS_SURROUND_PRIMED, true);
    m_surroundGraph->Seek(0);
  }
  SetFlag(QKBUS_ATTACHED, true);
  return S_OK;
}

// Input errors are ignored, so detaching runs to its end and the attached flag is cleared. The
// primed flags stay as they are until AttachDevices, Activate or Cue works them out again.
HRESULT CQKVMixerIn::DetachDevices() {
  if (!(Flags() & QKBUS_ATTACHED)) return S_OK;
  for (INT r = 0; r < m_routeCount; ++r) ResetRmsMeters(m_routes[r].mask);
  if (m_graph && (Flags() & QKBUS_MAIN_PRIMED)) m_graph->Reset();
  if (m_surroundGraph && (Flags() & QKBUS_SURROUND_PRIMED)) m_surroundGraph->Reset();
  for (auto& pair : m_meters) {
    std::memset(pair.lastPeak, 0, sizeof(pair.lastPeak));
    std::memset(pair.last, 0, sizeof(pair.last));
  }
  SetFlag(QKBUS_RENDER_MARK, false);
  QK_FOR_INPUTS(QKBUS_PREPARED, false, DetachDevices())
  SetFlag(QKBUS_ATTACHED, false);
  return S_OK;
}

#undef QK_FOR_INPUTS

// Bit 0 sets this bus's flag, then the whole value goes on to the target of route 3. Without such
// a target the chain ends here with S_OK.
HRESULT CQKVMixerIn::SetMetronomeTarget(DWORD on) {
  SetFlag(QKBUS_METRONOME, on & 1);
  IQKMixerIn* target = GetRouteTarget(3);
  return target ? target->SetMetronomeTarget(on) : S_OK;
}

HRESULT CQKVMixerIn::SetRate(double) { return S_OK; }

// Only the first route is asked. With no route a preview bus gives E_UNEXPECTED and other kinds
// S_FALSE, and the position reads 0 in both cases.
HRESULT CQKVMixerIn::GetPlayPosition(LONGLONG* position) {
  if (position == nullptr) return E_POINTER;
  *position = 0;
  if (m_kind == BUSTYPE_PREVIEW) {
    // The preview bus's own position: its target computes it in frames.
    if (m_routeCount == 0) return E_UNEXPECTED;
    LONGLONG frames = 0;
    HRESULT hr = m_routes[0].target->GetPlayPositionFrames(&frames);
    if (FAILED(hr)) return hr;
    // Frames become 100 ns units at this bus's rate: 24000 frames at 48000 give 5000000. A rate of
    // 0 gives 0 instead of a division by zero.
    DWORD rate = m_format.nSamplesPerSec;
    *position = rate ? static_cast<LONGLONG>(static_cast<double>(frames) / rate * 1e7 + 0.5) : 0;
    return hr;
  }
  if (m_routeCount == 0) return S_FALSE;
  return m_routes[0].target->GetPlayPosition(position);
}

HRESULT CQKVMixerIn::GetPlayPositionFrames(LONGLONG* frames) {
  if (frames == nullptr) return E_POINTER;
  *frames = 0;
  if (m_routeCount == 0) return S_FALSE;
  return m_routes[0].target->GetPlayPositionFrames(frames);
}

// A null range is accepted with nothing written, and a bus without a mixer reports a zeroed range.
HRESULT CQKVMixerIn::GetRecordRange(_tag_looppoint* range) {
  if (range == nullptr) return S_OK;
  *range = m_mixer ? m_mixer->HostRecord().recordRange : _tag_looppoint{};
  return S_OK;
}
