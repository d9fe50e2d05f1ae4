// Synth busses, the preview bus and the metronome: operations 55, 56, 61, 68, 74 to 85.
#include <new>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

namespace {
INT SyCount(const tQKLIST* list) { return list ? list->itemCount : 0; }
CQKVMixerIn* SyV(const tQKLIST* list, INT i) {
  return static_cast<CQKVMixerIn*>(reinterpret_cast<IQKMixerIn**>(list->items)[i]);
}
CQKMixerIn* SyHw(const tQKLIST* list, INT i) {
  return static_cast<CQKMixerIn*>(reinterpret_cast<IQKMixerIn**>(list->items)[i]);
}
LONGLONG SyRound(double v) { return static_cast<LONGLONG>(v + 0.5); }
}  // namespace

// ---- playback offset ----------------------------------------------------------------------------

HRESULT CQKMixer::SetPlaybackOffset(LONGLONG t) {
  const double r = m_cb.wfxMix.nSamplesPerSec;
  if (r <= 0 || t <= 0) {
    m_playbackOffset = 0;
    m_playbackOffsetFrames = 0;
    SetOptionBits(QKOPT_COUNT_IN, false);
    return S_OK;
  }
  // Up to the next whole frame: the time of the frame count is never below the time asked.
  LONGLONG frames = SyRound(static_cast<double>(t) * 1e-7 * r);
  LONGLONG at = SyRound(static_cast<double>(frames) / r * 1e7);
  const LONGLONG one = SyRound(1e7 / r);
  while (at < t) {
    at += one;
    frames = SyRound(static_cast<double>(at) * 1e-7 * r);
  }
  m_playbackOffset = at;
  m_playbackOffsetFrames = frames > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(frames);
  SetOptionBits(QKOPT_COUNT_IN, frames >= 1);
  return S_OK;
}

HRESULT CQKMixer::GetPlaybackOffset(LONGLONG* offset) {
  if (offset) *offset = m_playbackOffset;
  return (m_options.load() & QKOPT_COUNT_IN) ? S_OK : S_FALSE;
}

// ---- metronome ----------------------------------------------------------------------------------

HRESULT CQKMixer::AssignMetronomePort(LONG routingId) {
  IQKMixerIn* chosen = nullptr;
  if (routingId == -1) {
    chosen = m_previewBus;
  } else {
    for (INT i = 0; i < SyCount(m_mainBusses) && chosen == nullptr; ++i)
      if (SyV(m_mainBusses, i)->GetRoutingId() == routingId) chosen = SyV(m_mainBusses, i);
  }
  if (chosen == nullptr) return S_OK;
  for (INT i = 0; i < SyCount(m_mainBusses); ++i)
    if (SyV(m_mainBusses, i)->Flags() & QKBUS_METRONOME) SyV(m_mainBusses, i)->SetMetronomeTarget(0);
  chosen->SetMetronomeTarget(1);
  return S_OK;
}

HRESULT CQKMixer::SetMetronomeEnabled(DWORD on) {
  SetOptionBits(QKOPT_METRONOME, on == 0);
  return S_OK;
}

DWORD CQKMixer::GetMetronomeOff() { return (m_options.load() & QKOPT_METRONOME) ? 1u : 0u; }

HRESULT CQKMixer::SetMetronomeLevel(double level) {
  SetMetronomeLevels(level, level);
  return S_OK;
}

double CQKMixer::GetMetronomeLevel() { return m_metronomeLevels[0]; }

HRESULT CQKMixer::SetMetronomeOnPreview(DWORD on) {
  if (m_previewBus == nullptr) return S_FALSE;
  m_previewBus->SetMetronomeTarget(on);
  return GetMetronomeOnPreview();
}

HRESULT CQKMixer::GetMetronomeOnPreview() {
  if (m_previewBus == nullptr) return S_FALSE;
  return (static_cast<CQKBaseMixerIn*>(m_previewBus)->Flags() & QKBUS_METRONOME) ? S_OK : S_FALSE;
}

// ---- the preview bus ----------------------------------------------------------------------------

HRESULT CQKMixer::SetPreviewLength(LONGLONG length) {
  if (m_previewBus == nullptr) return S_OK;
  return m_previewBus->SetLength(length);
}

HRESULT CQKMixer::GetPreviewLength(LONGLONG* length) {
  if (m_previewBus == nullptr) return E_FAIL;
  return m_previewBus->GetLength(length);
}

HRESULT CQKMixer::PreviewNoOp() { return S_OK; }

HRESULT CQKMixer::AddPreviewBus(LONG hardwareBus, DWORD value) {
  if (m_state.mode.load() & (0x2u | QKMODE_PLAYING)) return S_FALSE;
  CQKMixerIn* hw = nullptr;
  INT place = -1;
  for (INT i = 0; i < SyCount(m_hardwareBusses) && hw == nullptr; ++i)
    if (SyHw(m_hardwareBusses, i)->GetRoutingId() == hardwareBus) {
      hw = SyHw(m_hardwareBusses, i);
      place = i;
    }
  if (hw == nullptr) return S_FALSE;
  (void)value;
  (void)place;
  if (m_previewBus == nullptr) {
    CQKVMixerIn* bus = new (std::nothrow) CQKVMixerIn(this, BUSTYPE_PREVIEW, -3);
    if (bus == nullptr) return E_OUTOFMEMORY;
    bus->SetIndex(0);
    bus->AddRef();
    m_previewBus = bus;
  }
  auto* preview = static_cast<CQKVMixerIn*>(m_previewBus);
  for (INT i = 0; i < SyCount(m_hardwareBusses); ++i) SyHw(m_hardwareBusses, i)->SetPreviewFlag(false);
  preview->SetRouteTarget(hw);
  preview->SetName(u"Preview");
  hw->SetPreviewFlag(true);
  if (m_state.mode.load() & QKMODE_CONNECTED) preview->Prepare(&m_cb.wfxMix, 0);
  return S_OK;
}

LONG CQKMixer::GetPreviewPort() {
  if (m_previewBus == nullptr) return -1;
  IQKMixerIn* target = static_cast<CQKVMixerIn*>(m_previewBus)->GetRouteTarget(3);
  return target ? target->GetRoutingId() : -1;
}

// ---- synth busses -------------------------------------------------------------------------------

// The bus's soft synth is taken away (told it is detached) and the new one kept and told it is
// attached with the flag the old one had. S_FALSE when both are null.
HRESULT CQKMixer::SetSynthInstrument(CQKVMixerIn* bus, IUnknown* synth) {
  DWORD flag = 0;
  IUnknown* old = bus->SoftSynth();
  if (old == nullptr && synth == nullptr) return S_FALSE;
  if (old) {
    IQKSoftSynth* s = nullptr;
    if (SUCCEEDED(old->QueryInterface(IID_IQKSoftSynthInfo, reinterpret_cast<void**>(&s))) && s) {
      s->GetAttached(&flag);
      if (flag) s->SetAttached(0);
      s->Detach();
      s->Release();
    }
    bus->SetSoftSynth(nullptr);
  }
  if (synth) {
    bus->SetSoftSynth(synth);
    IQKSoftSynth* s = nullptr;
    if (SUCCEEDED(synth->QueryInterface(IID_IQKSoftSynthInfo, reinterpret_cast<void**>(&s))) && s) {
      s->SetAttached(flag);
      s->Release();
    }
  }
  return S_OK;
}

HRESULT CQKMixer::CreateSynthBus(IUnknown* synth, LONG routingId, CQKVMixerIn** out) {
  *out = nullptr;
  CQKVMixerIn* bus = NewVirtualBus(BUSTYPE_SYNTH);
  if (bus == nullptr) return E_OUTOFMEMORY;
  const INT n = SyCount(m_synthBusses);
  for (INT i = 0; i < SyCount(m_mainBusses); ++i) {
    CQKVMixerIn* m = SyV(m_mainBusses, i);
    if (m->GetRoutingId() == routingId) {
      bus->SetRoute(m, m->OutputMask() ? m->OutputMask() : 3);
      break;
    }
  }
  HRESULT hr = SetSynthInstrument(bus, synth);
  if (FAILED(hr)) {
    SetSynthInstrument(bus, nullptr);
    bus->Destroy(1);
    return hr;
  }
  IQKMixerIn* item = bus;
  hr = QkList_InsertList(m_synthBusses, m_synthBusses->itemCount, &item, 1);
  if (FAILED(hr)) {
    SetSynthInstrument(bus, nullptr);
    bus->Destroy(1);
    return hr;
  }
  bus->AddRef();
  RenumberBusses();
  for (INT i = 0; i < SyCount(m_mainBusses); ++i)
    if (SyV(m_mainBusses, i)->GetBusType() == BUSTYPE_MAIN) ApplySendRule(bus, SyV(m_mainBusses, i));
  for (INT i = 0; i < SyCount(m_fxBusses); ++i) ApplySendRule(bus, SyV(m_fxBusses, i));
  RefreshSendMatrix();
  RecomputeSolo();
  WCHAR name[32] = u"Synth ";
  WCHAR digits[12];
  INT d = 0, k = 6;
  for (INT v = n; d == 0 || v > 0; v /= 10) digits[d++] = static_cast<WCHAR>(u'0' + v % 10);
  while (d > 0) name[k++] = digits[--d];
  name[k] = 0;
  bus->SetName(name);
  AssignSynthWorker(bus);
  ++m_busCounter;
  NotifyHostBus(0x20000u, bus);
  *out = bus;
  return S_OK;
}

HRESULT CQKMixer::AddSynthBus(IUnknown* synth, LONG mainBus, IQKMixerIn** out, DWORD alsoOutputs) {
  if (out) *out = nullptr;
  if (m_synthBusses == nullptr) return E_UNEXPECTED;
  const int guard = OpenGuard();
  CQKVMixerIn* bus = nullptr;
  HRESULT hr = CreateSynthBus(synth, mainBus, &bus);
  if (SUCCEEDED(hr) && out) bus->QueryInterface(IID_IQKMixerIn, reinterpret_cast<void**>(out));
  if (SUCCEEDED(hr) && alsoOutputs && synth) {
    IQKSoftSynth* ss = nullptr;
    if (SUCCEEDED(synth->QueryInterface(IID_IQKSoftSynthInfo, reinterpret_cast<void**>(&ss))) && ss) {
      for (DWORD i = 0; SUCCEEDED(hr) && i < 1024; ++i) {
        IQKSoftSynth* output = nullptr;
        if (ss->GetOutput(i, &output) != S_OK || output == nullptr) break;
        IQKMixerIn* child = nullptr;
        hr = AddSynthBus(output, mainBus, &child, 0);
        if (SUCCEEDED(hr) && child) static_cast<CQKVMixerIn*>(child)->SetParentSynthBus(bus);
        if (child) child->Release();
        output->Release();
      }
      ss->Release();
    }
  }
  // A soft synth that is also a MIDI source becomes a MIDI record port where the MIDI ports are
  // built (operation 63).
  if (SUCCEEDED(hr) && synth) {
    IUnknown* midi = nullptr;
    if (SUCCEEDED(synth->QueryInterface(IID_IMIDIIn, reinterpret_cast<void**>(&midi))) && midi) {
      IQKMIDIMixerOut* port = nullptr;
      AddMIDIRecordPort(reinterpret_cast<IMIDIIn*>(midi), &port);
      if (port) reinterpret_cast<IUnknown*>(port)->Release();
      midi->Release();
    }
  }
  HRESULT closed = CloseGuard(guard);
  (void)closed;
  return FAILED(hr) ? hr : S_OK;
}
