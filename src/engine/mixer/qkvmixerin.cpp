// The virtual bus: mute and solo, preparation along its chain of routes, and meter rewinding.
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <new>

#include "audio/formats/qkaudiofill.h"
#include "base/qkmemory.h"
#include "engine/mixer/qkgraphwrapper.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

namespace {
// The downcast holds as long as the bus behind the interface derives from CQKBaseMixerIn; a bus of
// another class must not be passed here.
bool IsPrepared(IQKMixerIn* bus) {
  auto* b = static_cast<CQKBaseMixerIn*>(bus);
  return (b->Flags() & QKBUS_PREPARED) != 0;
}

// Six channels of 32 bits make a frame of 6 * 4 = 24 bytes, so at 48000 Hz the byte rate is 48000
// * 24 = 1152000.
WAVEFORMATEX SurroundFormat(DWORD rate) {
  WAVEFORMATEX f{};
  f.wFormatTag = 0xFFFE;
  f.nChannels = 6;
  f.nSamplesPerSec = rate;
  f.nAvgBytesPerSec = rate * 24;
  f.nBlockAlign = 24;
  f.wBitsPerSample = 32;
  f.cbSize = 22;
  return f;
}
}  // namespace

// Bit 0 of on is the new state. An unchanged state returns before the mixer is asked to recompute.
// Switching solo on clears the bus's own mute and its count of implicit mutes first, so the
// recomputation starts from an unmuted bus; switching it off does not bring an earlier mute back.
HRESULT CQKVMixerIn::ApplySolo(DWORD on) {
  bool solo = (Flags() & QKBUS_SOLO) != 0;
  if (solo == ((on & 1) != 0)) return S_OK;
  SetFlag(QKBUS_SOLO, on & 1);
  if (on & 1) {
    SetFlag(QKBUS_MUTE, false);
    m_implicitMutes.store(0);
  }
  if (m_kind != BUSTYPE_PREVIEW && m_mixer) m_mixer->RecomputeSolo();
  return S_OK;
}

// Follows ApplySolo with its own flag, count and mute bit, but the change stays on this bus: the
// mixer is not asked to recompute.
HRESULT CQKVMixerIn::SetSecondSolo(DWORD on) {
  bool solo = (Flags() & QKBUS_SECOND_SOLO) != 0;
  if (solo == ((on & 1) != 0)) return S_OK;
  SetFlag(QKBUS_SECOND_SOLO, on & 1);
  if (on & 1) {
    m_secondCount.store(0);
    SetFlag(QKBUS_SECOND_MUTE, false);
  }
  return S_OK;
}

HRESULT CQKVMixerIn::RewindMeters(LONGLONG position) {
  if (position < 0) return S_OK;
  LONGLONG frame = static_cast<LONGLONG>(FramesOf(position));
  if (m_routeTarget) RewindRmsMeters(frame, m_outputMask);
  return S_OK;
}

// The route target decides the block size if the output mask touches the first channel pair (bits
// 0 and 1). With a mask of 0xC, for example, the bus reports its own m_blockSize.
DWORD CQKVMixerIn::GetBlockSize() {
  if (m_routeTarget && (m_outputMask & 3)) return m_routeTarget->GetBlockSize();
  return m_blockSize;
}

HRESULT CQKVMixerIn::GetPlaybackDevice(IUnknown** device) {
  if (device == nullptr) return E_POINTER;
  *device = nullptr;
  if (m_routeTarget && (m_outputMask & 3)) return m_routeTarget->GetPlaybackDevice(device);
  return E_FAIL;
}

// Settles m_blockSize for Prepare and Reprepare. The registering cases call the target before
// reading its block size, because a virtual target prepares itself inside AddInputBus; preparation
// thus runs down the chain of routes and the sizes come back up. If m_blockSize is still 0
// afterwards, the callers stop there.
HRESULT CQKVMixerIn::SizeFromTargets(bool reprepare, DWORD frames) {
  IQKMixerIn* t = m_routeTarget;
  HRESULT hr = S_OK;
  // Dereferences t, so a case may call it only after testing the target for null. On a repeated
  // preparation the bus is already in the target's input list, hence ReprepareFromInput instead of
  // a second AddInputBus.
  auto reg = [&]() -> HRESULT {
    return reprepare ? t->ReprepareFromInput() : t->AddInputBus(this, &m_format, m_outputMask, m_prepareMode);
  };
  switch (m_kind) {
    case BUSTYPE_MASTER:
      // Without a target the master keeps block size 0 and hr stays S_OK, so Prepare returns
      // success with the bus still unprepared.
      if (t) {
        hr = reg();
        if (SUCCEEDED(hr)) m_blockSize = t->GetBlockSize();
      }
      break;
    case BUSTYPE_MAIN:
    case BUSTYPE_INPUT:
      if (t) {
        hr = reg();
        if (SUCCEEDED(hr)) m_blockSize = t->GetBlockSize();
      } else {
        m_blockSize = frames;
      }
      break;
    case BUSTYPE_FX:
      // An effect bus takes its target's size without registering as an input, and it has no
      // fallback to frames.
      if (t) m_blockSize = t->GetBlockSize();
      break;
    case BUSTYPE_SYNTH:
      m_blockSize = t ? t->GetBlockSize() : frames;
      break;
    case BUSTYPE_PREVIEW:
      if (t) {
        // A preview bus registers only when its target is not prepared yet; a target that is
        // already running just supplies its block size.
        if (!IsPrepared(t)) hr = reprepare ? t->ReprepareFromInput() : t->AddInputBus(this, &m_format, m_outputMask,
                                                                                       m_prepareMode);
        if (SUCCEEDED(hr)) m_blockSize = t->GetBlockSize();
      }
      break;
    default:
      m_blockSize = t ? t->GetBlockSize() : frames;
      break;
  }
  return hr;
}

// Needs the final m_blockSize, so it must run after SizeFromTargets. The 15 spare bytes leave room
// to round the address up to a multiple of 16: a raw address ending in 0x08 becomes one ending in
// 0x10. m_surroundRaw keeps the original address because that is the one to free.
HRESULT CQKVMixerIn::AllocateSurround() {
  FreeSurround();
  WAVEFORMATEX sf = SurroundFormat(m_format.nSamplesPerSec);
  m_surroundRaw = qk::GlobalAllocLocked(static_cast<SIZE_T>(sf.nBlockAlign) * m_blockSize + 15);
  if (m_surroundRaw == nullptr) return E_OUTOFMEMORY;
  m_surround = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(m_surroundRaw) + 15) & ~uintptr_t(15));
  WAVEFORMATEX f32 = sf;
  f32.wFormatTag = 3;  // IEEE float: the same silence as the extensible form
  f32.cbSize = 0;
  QkAudio_FillSilence(&f32, m_surround, m_blockSize);
  return S_OK;
}

void CQKVMixerIn::FreeSurround() {
  qk::GlobalFreeLocked(m_surroundRaw);
  // The aligned pointer points into the raw block, so both have to be cleared together.
  m_surroundRaw = m_surround = nullptr;
}

void CQKVMixerIn::AllocateMeters() {
  // Allocation failures leave a pair without meters; the bus renders all the same.
  AllocateRmsMeters(m_outputMask);
  AllocMeterRings(m_outputMask | MeterMaskOfChannels());
  AllocLevelRing();
  SetFlag(QKBUS_SPAN_METER | QKBUS_PEAK_METERS | QKBUS_RMS_METERS, true);
}

// Needs m_mixer to be set. S_OK does not prove that the bus is prepared: with no block size the
// method leaves early without setting QKBUS_PREPARED, so code that depends on it must test the
// flag.
HRESULT CQKVMixerIn::Prepare(const WAVEFORMATEX* format, DWORD mode) {
  if (Flags() & QKBUS_PREPARED) return S_OK;
  if (format == nullptr) return E_POINTER;
  if (format->nSamplesPerSec == 0 || format->nChannels == 0) return E_INVALIDARG;
  LONGLONG period = 0;
  DWORD count = 0;
  m_mixer->BufferInfo(&period, &count);
  // Mode and format have to be stored before SizeFromTargets, which passes both on to the route
  // target.
  m_prepareMode = mode;
  std::memcpy(&m_format, format, sizeof(WAVEFORMATEX));
  m_blockSize = 0;
  // The period is in units of 100 ns. With a period of 200000 (20 ms) at 48000 Hz, 200000 * 1e-7 *
  // 48000 = 960 frames; divided over a count of 2 that gives 480 frames per buffer. The 0.5 rounds
  // to the nearest frame, and a count of 0 gives 0 frames instead of a division by zero.
  LONGLONG perBuffer = static_cast<LONGLONG>(static_cast<double>(period) * 1e-7 * m_format.nSamplesPerSec + 0.5);
  DWORD frames = count ? static_cast<DWORD>(static_cast<LONG>(perBuffer) / static_cast<LONG>(count)) : 0;
  HRESULT hr = SizeFromTargets(false, frames);
  if (FAILED(hr) || m_blockSize == 0) return hr;
  // Mode 1 runs with a shorter queue, 4 blocks instead of 10, and sets m_singleBlock.
  m_queuedBlocks = mode == 1 ? 4 : 10;
  m_singleBlock = mode == 1 ? 1 : 0;
  bool surroundMaster = m_kind == BUSTYPE_MASTER && m_mixer->MixerType() == MIXERTYPE_SURROUND;
  if ((surroundMaster && FAILED(AllocateSurround())) || FAILED(AllocateBuffers(m_queuedBlocks))) {
    FreeSurround();
    m_queuedBlocks = 0;
    return E_OUTOFMEMORY;
  }
  // A nonzero mode allocates no meters, so the meter flags must be cleared as well.
  if (mode != 0) {
    SetFlag(QKBUS_SPAN_METER | QKBUS_PEAK_METERS | QKBUS_RMS_METERS, false);
  } else {
    AllocateMeters();
  }
  ReserveSnapshots();
  // Set once the buffers exist and before the graphs open. From here on another Prepare returns at
  // once, and AddInputBus merely records the new input.
  SetFlag(QKBUS_PREPARED, true);
  OpenGraphs();
  return S_OK;
}

// The first input to arrive prepares this bus, which in turn registers with its own target; later
// inputs are just recorded. Duplicates are not filtered: a bus added twice takes two entries, and
// RemoveInputBus drops one per call.
HRESULT CQKVMixerIn::AddInputBus(IQKMixerIn* bus, const WAVEFORMATEX* format, DWORD mask, DWORD mode) {
  if (bus == nullptr || format == nullptr) return E_POINTER;
  if (m_inputCount >= kMaxInputs) return E_OUTOFMEMORY;
  m_inputs[m_inputCount++] = {mask, bus};
  std::memcpy(&m_deviceFormat, format, sizeof(WAVEFORMATEX));
  if (Flags() & QKBUS_PREPARED) return S_OK;
  return Prepare(format, mode);
}

HRESULT CQKVMixerIn::RemoveInputBus(IQKMixerIn* bus) {
  for (INT i = 0; i < m_inputCount; ++i) {
    if (m_inputs[i].bus != bus) continue;
    // Closing the gap by shifting keeps the remaining inputs in the order they were added. A bus
    // that is not in the list also ends in S_OK.
    for (INT j = i + 1; j < m_inputCount; ++j) m_inputs[j - 1] = m_inputs[j];
    --m_inputCount;
    break;
  }
  return S_OK;
}

HRESULT CQKVMixerIn::Unprepare() {
  if (!(Flags() & QKBUS_PREPARED)) return S_OK;
  // Deregistering comes first: if the target refuses, the method returns with buffers, graphs and
  // the prepared flag untouched. The graphs are then closed before the buffers are freed.
  if (m_routeTarget) {
    HRESULT hr = m_routeTarget->RemoveInputBus(this);
    if (FAILED(hr)) return hr;
  }
  CloseGraphs();
  m_queuedBlocks = 0;
  FreeSurround();
  FreeBuffers();
  FreeRmsMeters(m_outputMask);
  FreeMeterRings(0xFFFFFFFFu);
  FreeLevelRing();
  SetFlag(QKBUS_PREPARED, false);
  return S_OK;
}

HRESULT CQKVMixerIn::Reprepare() {
  if (!(Flags() & QKBUS_PREPARED)) return S_OK;
  LONGLONG period = 0;
  DWORD count = 0;
  m_mixer->BufferInfo(&period, &count);
  // Cleared so that a 0 after SizeFromTargets means no size was found, rather than leaving the
  // previous one in place.
  m_blockSize = 0;
  LONGLONG perBuffer = static_cast<LONGLONG>(static_cast<double>(period) * 1e-7 * m_format.nSamplesPerSec + 0.5);
  DWORD frames = count ? static_cast<DWORD>(static_cast<LONG>(perBuffer) / static_cast<LONG>(count)) : 0;
  HRESULT hr = SizeFromTargets(true, frames);
  if (FAILED(hr) || m_blockSize == 0) return hr;
  m_queuedBlocks = 10;
  m_singleBlock = 0;
  if (m_kind == BUSTYPE_MASTER && m_mixer->MixerType() == MIXERTYPE_SURROUND && FAILED(AllocateSurround()))
    return E_OUTOFMEMORY;
  if (FAILED(AllocateBuffers(m_queuedBlocks))) return E_OUTOFMEMORY;
  AllocateMeters();
  ReserveSnapshots();
  return S_OK;
}

// S_FALSE tells the caller that the format is the mixer's default and not one read from a device.
HRESULT CQKVMixerIn::GetDeviceFormat(WAVEFORMATEX* format) {
  if (format == nullptr) return E_POINTER;
  if (m_routeTarget && (m_outputMask & 3)) return m_routeTarget->GetDeviceFormat(format);
  *format = QkMixerDefaultFormat();
  return S_FALSE;
}

HRESULT CQKVMixerIn::SetDeviceFormat(const WAVEFORMATEX* format) {
  if (m_routeTarget == nullptr) return S_FALSE;
  return m_routeTarget->SetDeviceFormat(format);
}

HRESULT CQKVMixerIn::TestDeviceFormat(const WAVEFORMATEX* format, DWORD flags) {
  // With no target there is nothing to object, so the format counts as accepted.
  if (m_routeTarget == nullptr) return S_OK;
  HRESULT hr = m_routeTarget->TestDeviceFormat(format, flags);
  return hr != 0 ? hr : S_OK;
}

HRESULT CQKVMixerIn::GetDeviceRate(double* rate) {
  if (rate == nullptr) return E_POINTER;
  *rate = 1.0;
  if (m_routeTarget == nullptr) return S_FALSE;
  return m_routeTarget->GetDeviceRate(rate);
}

void CQKVMixerIn::ReleaseResources() {
  // The member is cleared before Release, so code that runs during the release no longer finds the
  // synth on this bus.
  if (IUnknown* synth = m_softSynth) {
    m_softSynth = nullptr;
    synth->Release();
  }
  SetSoftSynthGroup(nullptr);
  DropGraphs();
  FreeSurround();
  FreeBuffers();
  FreeMeterRings(0xFFFFFFFFu);
  FreeLevelRing();
  m_inputCount = 0;
  // Records still registered keep their buffers (the client frees them) and lose the bus.
  QkSnapshots_Clear(&m_snapshots);
  if (m_sends) QkList_Destroy(m_sends);
  if (m_records) QkList_Destroy(m_records);
  m_sends = m_records = nullptr;
  m_routeCount = 0;
}

// ---- effect graphs ------------------------------------------------------------------------------

namespace {
// Atomic because the setter and NewGraphWrapper may run on different threads. A new factory
// affects wrappers created afterwards; existing ones stay as they are.
std::atomic<QkGraphWrapperFactory> g_graphWrapperFactory{nullptr};

// The wrapper's time requests go to the callback the host stored in the mixer (S_FALSE without).
HRESULT GraphTimeRequest(DWORD request, LONGLONG* value, ULONGLONG context) {
  // The context is the CQKBaseMixerIn pointer registered by NewGraphWrapper and SetTrackGraph. It
  // must be cast back to exactly that type, since a derived or interface pointer could have a
  // different address.
  auto* bus = reinterpret_cast<CQKBaseMixerIn*>(static_cast<uintptr_t>(context));
  if (bus == nullptr || bus->Mixer() == nullptr) return S_FALSE;
  return bus->Mixer()->CallGraphTime(bus, request, value);
}

// Event 3 (the graph changed) goes to the host as the bus's notification.
HRESULT GraphEvent(DWORD event, ULONGLONG context) {
  auto* bus = reinterpret_cast<CQKBaseMixerIn*>(static_cast<uintptr_t>(context));
  if (event == 3 && bus) return bus->NotifyHost(3);
  return S_OK;
}

}  // namespace

void QkMixer_SetGraphWrapperFactory(QkGraphWrapperFactory factory) { g_graphWrapperFactory.store(factory); }

// Chooses between the two wrappers of the master. Selector 2 means the surround wrapper on a mixer
// of whatever type, -1 means it on a surround mixer only, and other values mean the main wrapper.
// Busses other than the master use m_graph throughout.
bool CQKBaseMixerIn::IsSurroundSelector(LONG which) const {
  if (m_kind != BUSTYPE_MASTER) return false;
  if (which == 2) return true;
  return which == -1 && m_mixer && m_mixer->MixerType() == MIXERTYPE_SURROUND;
}

HRESULT CQKBaseMixerIn::NewGraphWrapper(DWORD surround, CQkGraphWrapperBase** wrapper) {
  *wrapper = nullptr;
  // Without a factory of their own the busses get the render paths' wrapper.
  QkGraphWrapperFactory factory = g_graphWrapperFactory.load();
  if (factory == nullptr) factory = QkGraphWrapper_Create;
  CQkGraphWrapperBase* w = nullptr;
  HRESULT hr = factory(this, m_mixer ? m_mixer->GetGraphOption() : 0, &w);
  // A factory that reports success but delivers no wrapper is turned into E_OUTOFMEMORY, so
  // callers can use the pointer after checking the result alone.
  if (FAILED(hr) || w == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  w->queueParameter = m_pref64;
  w->surround = surround;
  w->SetTimeCallback(GraphTimeRequest, reinterpret_cast<uintptr_t>(this));
  w->SetEventCallback(GraphEvent, reinterpret_cast<uintptr_t>(this));
  *wrapper = w;
  return S_OK;
}

// The length of one buffer in the mixer's time units: a period of 200000 over a count of 2 gives
// 100000. A count of 0 returns the whole period.
LONGLONG CQKBaseMixerIn::MainGraphPeriod() const {
  LONGLONG period = 0;
  DWORD count = 0;
  if (m_mixer) m_mixer->BufferInfo(&period, &count);
  return count ? period / count : period;
}

// Creates the wrapper on first request, so asking for a graph can change the bus.
HRESULT CQKBaseMixerIn::GetTrackGraph(IUnknown** graph, LONG which) {
  if (graph == nullptr) return E_POINTER;
  *graph = nullptr;
  if (!IsSurroundSelector(which)) {
    if (m_graph) return m_graph->GetGraph(graph, which, 0);
    CQkGraphWrapperBase* w = nullptr;
    // Selector 2 gets here only from a bus that is not the master, as the master's goes to the
    // surround wrapper below.
    DWORD surround = which == 2 || (which == -1 && m_kind == BUSTYPE_MASTER && m_mixer &&
                                    m_mixer->MixerType() == MIXERTYPE_SURROUND);
    HRESULT hr = NewGraphWrapper(surround, &w);
    if (FAILED(hr)) return hr;
    HRESULT r = w->GetGraph(graph, which, 0);
    // The scope covers the moment the new wrapper becomes visible in m_graph. The wrapper is
    // installed even if GetGraph failed, and the caller receives that result.
    QkBusChangeScope scope(m_mixer, Flags());
    m_graph = w;
    if (!m_graphBypassed) w->Enable(1);
    return r;
  }
  if (m_surroundGraph) return m_surroundGraph->GetGraph(graph, which, 0);
  HRESULT hr = NewGraphWrapper(1, &m_surroundGraph);
  if (FAILED(hr)) return hr;
  HRESULT r = m_surroundGraph->GetGraph(graph, which, 0);
  // On an unprepared bus the wrapper stays closed; OpenGraphs opens it during Prepare.
  if (!(Flags() & QKBUS_PREPARED)) return r;
  m_surroundGraph->period = m_mixer->SurroundPeriod();
  WAVEFORMATEX f = SurroundFormat(m_format.nSamplesPerSec);
  return m_surroundGraph->Open(&f, m_surroundGraph->period, m_mixer->ReferenceClock(), 0);
}

HRESULT CQKBaseMixerIn::GetGraphLatency(LONGLONG* latency, LONG which) {
  if (latency) *latency = 0;
  CQkGraphWrapperBase* w = IsSurroundSelector(which) ? m_surroundGraph : m_graph;
  if (w == nullptr) return S_FALSE;
  // A null latency works as a probe: S_OK if the wrapper exists, S_FALSE if not.
  if (latency == nullptr) return S_OK;
  return w->GetLatency(latency, which);
}

// A null graph removes the wrapper, with S_FALSE if there was none. Another graph goes into the
// existing wrapper, or a new one, after closing it and renewing its settings.
HRESULT CQKBaseMixerIn::SetTrackGraph(IUnknown* graph, LONG which) {
  IReferenceClock* clock = m_mixer ? m_mixer->ReferenceClock() : nullptr;
  if (!IsSurroundSelector(which)) {
    if (graph == nullptr) {
      if (m_graph == nullptr) return S_FALSE;
      QkBusChangeScope scope(m_mixer, Flags());
      m_graph->Close();
      m_graph->SetGraph(nullptr);
      m_graph->Release();
      m_graph = nullptr;
      SetFlag(0x1000000u, false);
      return S_OK;
    }
    CQkGraphWrapperBase* w = m_graph;
    if (w == nullptr) {
      HRESULT hr = NewGraphWrapper(0, &w);
      if (FAILED(hr)) return hr;
      if (!m_graphBypassed) w->Enable(1);
    }
    // Held until the return, so the wrapper is closed, reconfigured and reopened within one scope.
    QkBusChangeScope scope(m_mixer, Flags());
    m_graph = w;
    w->Close();
    w->queueParameter = m_pref64;
    w->surround = 0;
    w->period = MainGraphPeriod();
    w->SetClock(clock);
    w->SetTimeCallback(GraphTimeRequest, reinterpret_cast<uintptr_t>(this));
    w->SetEventCallback(GraphEvent, reinterpret_cast<uintptr_t>(this));
    w->SetGraph(graph);
    // Period and clock were set above because Open takes them from the wrapper. The result of Open
    // is dropped, so S_OK means the graph was set, not that it opened.
    if (Flags() & QKBUS_PREPARED) w->Open(&m_format, w->period, w->clock, 0);
    return S_OK;
  }
  if (graph == nullptr) {
    if (m_surroundGraph == nullptr) return S_FALSE;
    m_surroundGraph->Close();
    m_surroundGraph->SetGraph(nullptr);
    m_surroundGraph->Release();
    m_surroundGraph = nullptr;
    SetFlag(0x2000000u, false);
    return S_OK;
  }
  if (m_surroundGraph == nullptr) {
    HRESULT hr = NewGraphWrapper(1, &m_surroundGraph);
    if (FAILED(hr)) return hr;
  }
  CQkGraphWrapperBase* w = m_surroundGraph;
  w->Close();
  w->queueParameter = m_pref64;
  w->surround = 1;
  // OpenGraphs reuses this stored period without asking the mixer again, unlike the main graph's,
  // so it must be set here.
  w->period = m_mixer ? m_mixer->SurroundPeriod() : 0;
  w->SetClock(clock);
  w->SetTimeCallback(GraphTimeRequest, reinterpret_cast<uintptr_t>(this));
  w->SetEventCallback(GraphEvent, reinterpret_cast<uintptr_t>(this));
  w->SetGraph(graph);
  if (Flags() & QKBUS_PREPARED) {
    WAVEFORMATEX f = SurroundFormat(m_format.nSamplesPerSec);
    w->Open(&f, w->period, w->clock, 0);
  }
  return S_OK;
}

HRESULT CQKBaseMixerIn::IsGraphActive() { return m_graph ? m_graph->IsActive() : S_FALSE; }

HRESULT CQKBaseMixerIn::IsGraphRestarting() {
  if (m_mixer == nullptr) return S_OK;
  // On a surround mixer the master answers for its surround wrapper, even if a main wrapper exists
  // too.
  CQkGraphWrapperBase* w = m_kind == BUSTYPE_MASTER && m_mixer->MixerType() == MIXERTYPE_SURROUND ? m_surroundGraph
                                                                                                   : m_graph;
  return w ? w->IsRestarting() : S_OK;
}

DWORD CQKBaseMixerIn::IsGraphEnabled() { return m_graphBypassed ? 0 : 1; }

HRESULT CQKBaseMixerIn::SetGraphEnabled(DWORD on) {
  bool bypass = (on & 1) == 0;
  if (bypass == m_graphBypassed) return S_FALSE;
  // Remembered on the bus so that a main wrapper created later starts in the same state.
  m_graphBypassed = bypass;
  if (m_graph) m_graph->Enable(on & 1);
  if (m_surroundGraph) m_surroundGraph->Enable(on & 1);
  return S_OK;
}

// The information interface of the bus's soft synth.
HRESULT CQKVMixerIn::GetInstrumentInterface(IUnknown** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (m_softSynth == nullptr) return E_NOINTERFACE;
  return m_softSynth->QueryInterface(IID_IQKSoftSynthInfo, reinterpret_cast<void**>(out));
}

// A synth bus shows its soft synth's name where it has no display name of its own.
namespace {
// Needs room for at least one character, because buffer[0] is written before the name is
// requested; both callers check this. An empty name counts as no name.
bool VxSynthName(IUnknown* synth, LPWSTR buffer, DWORD chars) {
  IQKSoftSynth* s = nullptr;
  if (!synth || FAILED(synth->QueryInterface(IID_IQKSoftSynthInfo, reinterpret_cast<void**>(&s))) || !s) return false;
  buffer[0] = 0;
  const bool named = SUCCEEDED(s->GetName(buffer, chars)) && buffer[0];
  s->Release();
  return named;
}
}  // namespace

HRESULT CQKVMixerIn::GetDisplayName(LPWSTR buffer, DWORD chars) {
  HRESULT hr = CQKBaseMixerIn::GetDisplayName(buffer, chars);
  // The buffer is examined after the base call, so the synth's name fills in only where the base
  // left it empty.
  if (GetBusType() == BUSTYPE_SYNTH && buffer && chars && !buffer[0] && VxSynthName(m_softSynth, buffer, chars))
    return S_OK;
  return hr;
}

HRESULT CQKVMixerIn::GetDeviceName(LPWSTR buffer, DWORD chars) {
  if (GetBusType() != BUSTYPE_SYNTH) return CQKBaseMixerIn::GetDeviceName(buffer, chars);
  if (buffer == nullptr || chars == 0) return E_INVALIDARG;
  // The reverse order of GetDisplayName: the synth's name wins and the display name is the
  // fallback. GetDisplayName calls the base class rather than this method, so the two cannot loop.
  if (VxSynthName(m_softSynth, buffer, chars)) return S_OK;
  return GetDisplayName(buffer, chars);
}

HRESULT CQKVMixerIn::SetInstrument(IUnknown* synth, DWORD flag) {
  if (m_mixer == nullptr || GetBusType() != BUSTYPE_SYNTH) return E_UNEXPECTED;
  return m_mixer->SetBusInstrument(this, synth, flag);
}

HRESULT CQKVMixerIn::QueryInternalInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (m_mixer == nullptr) return E_NOINTERFACE;
  if (IsEqualIID(riid, IID_IQKMixer)) return m_mixer->QueryInterface(riid, out);
  HRESULT hr = m_mixer->QueryAudioInterface(riid, out);
  // Whatever the reason for the failure, the caller sees E_NOINTERFACE.
  return SUCCEEDED(hr) ? hr : E_NOINTERFACE;
}

// Preparation opens the graphs with the bus format; unpreparing closes them.
void CQKVMixerIn::OpenGraphs() {
  if (m_graph) {
    // Computed anew because the mixer's buffer settings may have changed since the graph was set.
    // Results of Open are ignored, so a graph that fails to open does not make Prepare fail.
    m_graph->period = MainGraphPeriod();
    m_graph->Open(&m_format, m_graph->period, m_graph->clock, 0);
  }
  if (m_surroundGraph) {
    WAVEFORMATEX f = SurroundFormat(m_format.nSamplesPerSec);
    m_surroundGraph->Open(&f, m_surroundGraph->period, m_surroundGraph->clock, 0);
  }
}

// The wrappers keep their graphs, so the next Prepare can open them again; DropGraphs is what
// gives them up.
void CQKVMixerIn::CloseGraphs() {
  if (m_graph) m_graph->Close();
  if (m_surroundGraph) m_surroundGraph->Close();
}

void CQKBaseMixerIn::DropGraphs() {
  // Iterates over the addresses of the members so that the loop can null the members themselves
  // and a second call finds nothing to release.
  for (CQkGraphWrapperBase** w : {&m_graph, &m_surroundGraph}) {
    if (*w == nullptr) continue;
    (*w)->Close();
    (*w)->SetGraph(nullptr);
    (*w)->Release();
    *w = nullptr;
  }
}
