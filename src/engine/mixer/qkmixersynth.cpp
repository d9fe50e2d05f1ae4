// Synth busses, the preview bus and the metronome: operations 55, 56, 61, 68, 74 to 85.
#include <new>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

namespace {
// A list that does not exist yet counts as empty, so loops over it run zero times and callers need
// no null test of their own.
INT SyCount(const tQKLIST* list) { return list ? list->itemCount : 0; }
// The items are stored as interface pointers and cast down without a check, so this may be used
// only on lists that hold virtual busses (main, fx, synth); SyHw is the counterpart for the
// hardware list.
CQKVMixerIn* SyV(const tQKLIST* list, INT i) {
  return static_cast<CQKVMixerIn*>(reinterpret_cast<IQKMixerIn**>(list->items)[i]);
}
CQKMixerIn* SyHw(const tQKLIST* list, INT i) {
  return static_cast<CQKMixerIn*>(reinterpret_cast<IQKMixerIn**>(list->items)[i]);
}
// Adds a half and truncates, which rounds to the nearest whole number for values of zero or more;
// the callers here pass no negative values.
LONGLONG SyRound(double v) { return static_cast<LONGLONG>(v + 0.5); }
}  // namespace

// ---- playback offset ----------------------------------------------------------------------------

HRESULT CQKMixer::SetPlaybackOffset(LONGLONG t) {
  const double r = m_cb.wfxMix.nSamplesPerSec;
  // Without a mix rate there is no frame grid to round to; this case, like a zero or negative
  // offset, clears the offset and the count-in option together so the three never disagree.
  if (r <= 0 || t <= 0) {
    m_playbackOffset = 0;
    m_playbackOffsetFrames = 0;
    SetOptionBits(QKOPT_COUNT_IN, false);
    return S_OK;
  }
  // Up to the next whole frame: the time of the frame count is never below the time asked.
  LONGLONG frames = SyRound(static_cast<double>(t) * 1e-7 * r);
  // The frame count is turned back into a time to see whether rounding fell short. At 48000 Hz, t
  // = 300 gives 1.44, so 1 frame and at = 208; that is below 300, so one step of 208 makes at =
  // 416 and frames = 2.
  LONGLONG at = SyRound(static_cast<double>(frames) / r * 1e7);
  const LONGLONG one = SyRound(1e7 / r);
  while (at < t) {
    at += one;
    frames = SyRound(static_cast<double>(at) * 1e-7 * r);
  }
  // The stored time is the rounded-up one, not the time asked, so GetPlaybackOffset may return
  // slightly more than was set.
  m_playbackOffset = at;
  // The field is a LONG, so larger counts are held at its maximum; the count-in option is decided
  // from the full count.
  m_playbackOffsetFrames = frames > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(frames);
  SetOptionBits(QKOPT_COUNT_IN, frames >= 1);
  return S_OK;
}

// The pointer may be null when only the result matters: S_OK means the count-in option is set,
// S_FALSE that it is not.
HRESULT CQKMixer::GetPlaybackOffset(LONGLONG* offset) {
  if (offset) *offset = m_playbackOffset;
  return (m_options.load() & QKOPT_COUNT_IN) ? S_OK : S_FALSE;
}

// ---- metronome ----------------------------------------------------------------------------------

HRESULT CQKMixer::AssignMetronomePort(LONG routingId) {
  // Routing id -1 stands for the preview bus; another id is looked up among the main busses, and
  // the first match wins.
  IQKMixerIn* chosen = nullptr;
  if (routingId == -1) {
    chosen = m_previewBus;
  } else {
    for (INT i = 0; i < SyCount(m_mainBusses) && chosen == nullptr; ++i)
      if (SyV(m_mainBusses, i)->GetRoutingId() == routingId) chosen = SyV(m_mainBusses, i);
  }
  // An unknown id, or -1 without a preview bus, leaves the current metronome target as it is and
  // still reports S_OK.
  if (chosen == nullptr) return S_OK;
  // Marks are cleared before the new one is set, so choosing the bus that already had the mark
  // leaves it marked. Only main busses are cleared here; the preview bus has its own switch in
  // SetMetronomeOnPreview.
  for (INT i = 0; i < SyCount(m_mainBusses); ++i)
    if (SyV(m_mainBusses, i)->Flags() & QKBUS_METRONOME) SyV(m_mainBusses, i)->SetMetronomeTarget(0);
  chosen->SetMetronomeTarget(1);
  return S_OK;
}

HRESULT CQKMixer::SetMetronomeEnabled(DWORD on) {
  // The option bit is inverted: set means the metronome is off. GetMetronomeOff reads it the same
  // way.
  SetOptionBits(QKOPT_METRONOME, on == 0);
  return S_OK;
}

DWORD CQKMixer::GetMetronomeOff() { return (m_options.load() & QKOPT_METRONOME) ? 1u : 0u; }

HRESULT CQKMixer::SetMetronomeLevel(double level) {
  SetMetronomeLevels(level, level);
  return S_OK;
}

// SetMetronomeLevel writes the same value to both levels, so the first one stands for the pair;
// after SetMetronomeLevels with two different values it is only the first.
double CQKMixer::GetMetronomeLevel() { return m_metronomeLevels[0]; }

HRESULT CQKMixer::SetMetronomeOnPreview(DWORD on) {
  if (m_previewBus == nullptr) return S_FALSE;
  m_previewBus->SetMetronomeTarget(on);
  // The result is the state read back from the bus flag, so switching the metronome off
  // successfully returns S_FALSE, the same value as having no preview bus.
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
  // Unlike SetPreviewLength, which accepts a missing preview bus, reading fails here because there
  // is no length to hand back.
  if (m_previewBus == nullptr) return E_FAIL;
  return m_previewBus->GetLength(length);
}

HRESULT CQKMixer::PreviewNoOp() { return S_OK; }

HRESULT CQKMixer::AddPreviewBus(LONG hardwareBus, DWORD value) {
  // The route is not changed while the mixer is playing or while mode bit 0x2 is set; the caller
  // gets S_FALSE and nothing is touched.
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
  // The bus is created once and kept; later calls only point it at another hardware bus.
  if (m_previewBus == nullptr) {
    CQKVMixerIn* bus = new (std::nothrow) CQKVMixerIn(this, BUSTYPE_PREVIEW, -3);
    if (bus == nullptr) return E_OUTOFMEMORY;
    bus->SetIndex(0);
    bus->AddRef();
    m_previewBus = bus;
  }
  auto* preview = static_cast<CQKVMixerIn*>(m_previewBus);
  // The flag is taken from every hardware bus before the new one gets it, so exactly one bus
  // carries the preview after a successful call.
  for (INT i = 0; i < SyCount(m_hardwareBusses); ++i) SyHw(m_hardwareBusses, i)->SetPreviewFlag(false);
  preview->SetRouteTarget(hw);
  preview->SetName(u"Preview");
  hw->SetPreviewFlag(true);
  // If the mixer is already connected, the preview bus is prepared right here with the mix format;
  // otherwise this method leaves it unprepared.
  if (m_state.mode.load() & QKMODE_CONNECTED) preview->Prepare(&m_cb.wfxMix, 0);
  return S_OK;
}

LONG CQKMixer::GetPreviewPort() {
  if (m_previewBus == nullptr) return -1;
  // Returns -1 both when there is no preview bus and when the bus has no route target.
  IQKMixerIn* target = static_cast<CQKVMixerIn*>(m_previewBus)->GetRouteTarget(3);
  return target ? target->GetRoutingId() : -1;
}

// ---- synth busses -------------------------------------------------------------------------------

namespace {
// The soft synth's own interface (null when it offers none; counted).
IQKSoftSynth* SySynth(IUnknown* synth) {
  // The reference obtained belongs to the caller, which must release it after use.
  IQKSoftSynth* s = nullptr;
  if (synth == nullptr || FAILED(synth->QueryInterface(IID_IQKSoftSynthInfo, reinterpret_cast<void**>(&s)))) return nullptr;
  return s;
}

IQKSoftSynthGroup* SyGroup(IUnknown* synth) {
  IQKSoftSynthGroup* g = nullptr;
  if (synth == nullptr || FAILED(synth->QueryInterface(IID_IQKSoftSynthGroup, reinterpret_cast<void**>(&g)))) return nullptr;
  return g;
}

// Calls f with every member of the group (each counted for the call only).
template <class F>
void SyEachMember(IQKSoftSynthGroup* group, F f) {
  IEnumQKSoftSynth* members = nullptr;
  if (FAILED(group->EnumMembers(&members)) || members == nullptr) return;
  IQKSoftSynth* m = nullptr;
  // The walk ends at the first answer other than S_OK or at a null member. Each member is released
  // right after f returns, so f must take its own reference if it wants to keep the member.
  while (members->Next(1, &m, nullptr) == S_OK && m) {
    f(m);
    m->Release();
    m = nullptr;
  }
  members->Release();
}

// The playback list stores CMIDIMixIn pointers directly, not IQKMixerIn pointers, so SyV and SyHw
// must not be used on it.
CMIDIMixIn* SyPort(const tQKLIST* list, INT i) { return reinterpret_cast<CMIDIMixIn**>(list->items)[i]; }
}  // namespace

// ---- the synth busses' own playback ports ----------------------------------------------------------

// A device-less port for the soft synth, bound to the bus, at the end of the playback list; it is
// enabled unless the synth's information record asks for no port, and opened when the MIDI ports
// are connected.
HRESULT CQKMixer::CreateInstrumentPort(IUnknown* synth, CQKVMixerIn* bus) {
  if (synth == nullptr || bus == nullptr) return E_POINTER;
  if (!EnsureMIDILists()) return E_OUTOFMEMORY;
  // The index passed is the current item count, which is the place the port gets when it is
  // appended below.
  auto* port = new (std::nothrow) CMIDIMixIn(this, nullptr, static_cast<DWORD>(m_midiPlayback->itemCount));
  if (port == nullptr) return E_OUTOFMEMORY;
  port->AddRef();  // the list's
  port->SetInstrument(synth);
  port->SetKind(0);
  CMIDIMixIn* item = port;
  HRESULT hr = QkList_InsertList(m_midiPlayback, m_midiPlayback->itemCount, &item, 1);
  // The port never got into the list, so the reference taken for the list is given back here.
  if (FAILED(hr)) {
    port->Release();
    return hr;
  }
  // The record starts zeroed, so its strings are null if GetInfo leaves them unset, and
  // CoTaskMemFree accepts null. A soft synth without the information interface counts as not
  // disabled.
  DWORD disabled = 0;
  if (IQKSoftSynth* s = SySynth(synth)) {
    tQKSOFTSYNTHINFO info{};
    info.dwSize = sizeof info;
    if (SUCCEEDED(s->GetInfo(&info))) disabled = info.dwPortDisable;
    CoTaskMemFree(info.pszName);
    CoTaskMemFree(info.pszVendor);
    CoTaskMemFree(info.pszDescription);
    s->Release();
  }
  if (disabled == 0) hr = port->SetEnabled(1);
  if (SUCCEEDED(hr)) port->SetSynthBus(bus);
  // When the mixer is already connected, a newly enabled port is opened at once instead of waiting
  // for the next connection. A disabled port stays in the list unopened.
  if (SUCCEEDED(hr) && (m_state.mode.load() & QKMODE_CONNECTED) && (port->State() & CMIDIMixIn::kEnabled) &&
      !(port->State() & CMIDIMixIn::kOpen))
    hr = port->Open();
  if (FAILED(hr)) {
    // The port was appended last, so the last entry is the one to take back. It leaves the list
    // before its reference is released, so the list never holds a dead pointer.
    QkList_DeleteList(m_midiPlayback, m_midiPlayback->itemCount - 1, 1, FALSE);
    port->SetSynthBus(nullptr);
    port->Release();
    return hr;
  }
  return S_OK;
}

// A null bus matches a port of the soft synth on whichever bus, and a null synth finds nothing.
// The pointer returned is not counted, so it is good only while the list keeps the port.
CMIDIMixIn* CQKMixer::FindInstrumentPort(IUnknown* synth, CQKVMixerIn* bus) const {
  IQKMixerIn* target = bus;
  for (INT i = 0; synth && i < SyCount(m_midiPlayback); ++i) {
    CMIDIMixIn* port = SyPort(m_midiPlayback, i);
    if (port->Instrument() == synth && (target == nullptr || port->SynthBus() == target)) return port;
  }
  return nullptr;
}

namespace {
// A port leaving the playback list: closed when open (the host hears of it), unbound, disabled.
void SyDropPort(CMIDIMixIn* port) {
  // Closing comes first because it is tested against the enabled bit, which is cleared below.
  // Callers must already have taken the port out of the list, since Release gives up the list's
  // reference.
  if ((port->State() & CMIDIMixIn::kOpen) && (port->State() & CMIDIMixIn::kEnabled)) port->Close();
  port->SetSynthBus(nullptr);
  port->SetEnabled(0);
  port->Release();
}
}  // namespace

HRESULT CQKMixer::RemoveInstrumentPort(IUnknown* synth, CQKVMixerIn* bus) {
  // The result speaks of the playback port only: S_OK when one was removed, S_FALSE when none was
  // found. Removing the record port below does not change it.
  HRESULT hr = S_FALSE;
  if (CMIDIMixIn* port = FindInstrumentPort(synth, bus)) {
    for (INT i = 0; i < SyCount(m_midiPlayback); ++i)
      if (SyPort(m_midiPlayback, i) == port) {
        QkList_DeleteList(m_midiPlayback, i, 1, FALSE);
        break;
      }
    SyDropPort(port);
    hr = S_OK;
  }
  // A soft synth that is a MIDI source took a record port too.
  IUnknown* midi = nullptr;
  if (synth && SUCCEEDED(synth->QueryInterface(IID_IMIDIIn, reinterpret_cast<void**>(&midi))) && midi) {
    RemoveMIDIRecordPort(reinterpret_cast<IMIDIIn*>(midi));
    midi->Release();
  }
  return hr;
}

void CQKMixer::RemoveBusPorts(CQKVMixerIn* bus) {
  IQKMixerIn* target = bus;
  // Walks backwards because a deletion shifts the later entries down. Deleting entry 2 of 4 moves
  // entry 3 to place 2, and that one has already been looked at.
  for (INT i = SyCount(m_midiPlayback) - 1; i >= 0; --i) {
    CMIDIMixIn* port = SyPort(m_midiPlayback, i);
    if (port->SynthBus() != target) continue;
    QkList_DeleteList(m_midiPlayback, i, 1, FALSE);
    SyDropPort(port);
  }
}

// The bus's previous group goes (with the soft synth it came with); the new one is kept and every
// member gets a port bound to the bus.
HRESULT CQKMixer::AttachMultiInstrument(CQKVMixerIn* bus, IQKSoftSynthGroup* group) {
  if (IQKSoftSynthGroup* old = bus->SoftSynthGroup()) {
    // An extra reference keeps the old group alive while its ports are removed and after the bus
    // lets go of it.
    old->AddRef();
    DetachMultiInstrument(bus, old);
    bus->SetSoftSynthGroup(nullptr);
    old->Release();
    if (IUnknown* synth = bus->SoftSynth()) {
      if (IQKSoftSynth* s = SySynth(synth)) {
        s->Detach();
        s->Release();
      }
      RemoveInstrumentPort(synth, bus);
      bus->SetSoftSynth(nullptr);
    }
  }
  bus->SetSoftSynthGroup(group);
  HRESULT hr = S_OK;
  SyEachMember(group, [&](IQKSoftSynth* m) {
    const HRESULT r = CreateInstrumentPort(m, bus);
    // The first failure is remembered, but the remaining members still get their ports.
    if (FAILED(r) && SUCCEEDED(hr)) hr = r;
    m->SetAttached(0);
  });
  return hr;
}

void CQKMixer::DetachMultiInstrument(CQKVMixerIn* bus, IQKSoftSynthGroup* group) {
  // Only ports and attachment flags are dealt with here; the bus still points to the group
  // afterwards, and both callers clear that themselves.
  SyEachMember(group, [&](IQKSoftSynth* m) {
    RemoveInstrumentPort(m, bus);
    m->SetAttached(0);
  });
}

HRESULT CQKMixer::SetSynthInstrument(CQKVMixerIn* bus, IUnknown* synth, bool ports) {
  IUnknown* old = bus->SoftSynth();
  // Nothing is set and nothing is to be set: S_FALSE, which callers testing with SUCCEEDED take as
  // fine. CreateSynthBus relies on this to make a bus without a soft synth.
  if (old == nullptr && synth == nullptr && bus->SoftSynthGroup() == nullptr) return S_FALSE;
  // The soft synth's attachment flag passes from the old one to the new one.
  DWORD flag = 0;
  auto dropSynth = [&] {
    IUnknown* current = bus->SoftSynth();
    if (current == nullptr) return;
    IQKSoftSynth* s = SySynth(current);
    if (s) {
      // The flag is read before it is cleared, so the single-instrument path below can hand it to
      // the new soft synth.
      s->GetAttached(&flag);
      if (flag) s->SetAttached(0);
    }
    if (ports) RemoveInstrumentPort(current, bus);
    if (s) {
      s->Detach();
      s->Release();
    }
    bus->SetSoftSynth(nullptr);
  };
  // With ports false, a group is not looked for and playback ports are neither added nor removed
  // for the soft synth itself.
  IQKSoftSynthGroup* group = ports ? SyGroup(synth) : nullptr;
  if (group) {
    // A soft synth of several members: its members play through ports of their own; its own port
    // is there but disabled.
    dropSynth();
    // The old soft synth was dropped just before, so AttachMultiInstrument finds none on the bus
    // and only has a previous group to replace. Its result is what the caller gets, whatever
    // becomes of the soft synth's own port.
    HRESULT hr = AttachMultiInstrument(bus, group);
    group->Release();
    if (SUCCEEDED(CreateInstrumentPort(synth, bus)))
      if (CMIDIMixIn* own = FindInstrumentPort(synth, bus)) own->SetEnabled(0);
    bus->SetSoftSynth(synth);
    return hr;
  }
  if (IQKSoftSynthGroup* previous = bus->SoftSynthGroup()) {
    previous->AddRef();
    DetachMultiInstrument(bus, previous);
    bus->SetSoftSynthGroup(nullptr);
    previous->Release();
  }
  dropSynth();
  HRESULT hr = S_OK;
  if (synth) {
    // The soft synth is on the bus before its port is made and stays there if that fails;
    // CreateSynthBus undoes it by calling again with a null synth.
    bus->SetSoftSynth(synth);
    if (ports) hr = CreateInstrumentPort(synth, bus);
    if (IQKSoftSynth* s = SySynth(synth)) {
      s->SetAttached(flag);
      s->Release();
    }
  }
  return hr;
}

HRESULT CQKMixer::RefreshSynthMIDIPorts(CQKVMixerIn* bus) {
  IUnknown* synth = bus->SoftSynth();
  if (synth == nullptr) return S_FALSE;
  // All ports of the bus go first, so the rebuild below cannot leave duplicates.
  RemoveBusPorts(bus);
  if (IQKSoftSynthGroup* group = bus->SoftSynthGroup()) {
    HRESULT hr = S_OK;
    SyEachMember(group, [&](IQKSoftSynth* m) {
      const HRESULT r = CreateInstrumentPort(m, bus);
      if (FAILED(r) && SUCCEEDED(hr)) hr = r;
    });
    const HRESULT own = CreateInstrumentPort(synth, bus);
    if (SUCCEEDED(own)) FindInstrumentPort(synth, bus)->SetEnabled(0);
    // A failed member port outranks the result of the soft synth's own port.
    return FAILED(hr) ? hr : own;
  }
  // The soft synth offers a group that the bus does not hold yet; AttachMultiInstrument stores it
  // and makes the member ports.
  if (IQKSoftSynthGroup* group = SyGroup(synth)) {
    const HRESULT hr = AttachMultiInstrument(bus, group);
    group->Release();
    return hr;
  }
  return CreateInstrumentPort(synth, bus);
}

HRESULT CQKMixer::RefreshSynthBus(IQKMixerIn* bus) {
  if (bus == nullptr || bus->GetBusType() != BUSTYPE_SYNTH) return S_FALSE;
  // The bus passed in supplies only its type and routing id; the object worked on is the one found
  // in the synth list, so a synth bus not in this mixer's list gives S_FALSE.
  const LONG id = bus->GetRoutingId();
  CQKVMixerIn* found = nullptr;
  for (INT i = 0; i < SyCount(m_synthBusses) && found == nullptr; ++i)
    if (SyV(m_synthBusses, i)->GetRoutingId() == id) found = SyV(m_synthBusses, i);
  if (found == nullptr) return S_FALSE;
  // The decision is taken once and kept, so BeginUpdate and EndUpdate stay paired even if the
  // state changes meanwhile. The lock is taken inside the bracket and released before it ends.
  const bool bracket = (m_state.run.load() & QKRUN_AUDIO_OPEN) ||
                       (m_state.mode.load() & (QKMODE_CONNECTED | QKMODE_RECORD_CONNECTED));
  if (bracket) BeginUpdate();
  Lock();
  const HRESULT hr = RefreshSynthMIDIPorts(found);
  Unlock();
  if (bracket) EndUpdate();
  return hr;
}

HRESULT CQKMixer::CreateSynthBus(IUnknown* synth, LONG routingId, CQKVMixerIn** out) {
  *out = nullptr;
  CQKVMixerIn* bus = NewVirtualBus(BUSTYPE_SYNTH);
  if (bus == nullptr) return E_OUTOFMEMORY;
  // The count before insertion becomes the number in the bus's name, so the first synth bus is
  // "Synth 0".
  const INT n = SyCount(m_synthBusses);
  for (INT i = 0; i < SyCount(m_mainBusses); ++i) {
    CQKVMixerIn* m = SyV(m_mainBusses, i);
    if (m->GetRoutingId() == routingId) {
      // A main bus without an output mask is routed with mask 3. If no main bus has the id asked
      // for, the new bus keeps the route it was created with.
      bus->SetRoute(m, m->OutputMask() ? m->OutputMask() : 3);
      break;
    }
  }
  HRESULT hr = SetSynthInstrument(bus, synth);
  if (FAILED(hr)) {
    // Setting a null instrument takes off whatever was attached before the failure, so no port
    // stays bound to a bus about to be destroyed.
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
  // Digits come out lowest first and are copied back in reverse from place 6, just after "Synth ".
  // For 12 they are 2, 1 and the name ends in 12; the d == 0 test makes zero yield one digit.
  for (INT v = n; d == 0 || v > 0; v /= 10) digits[d++] = static_cast<WCHAR>(u'0' + v % 10);
  while (d > 0) name[k++] = digits[--d];
  name[k] = 0;
  bus->SetName(name);
  AssignSynthWorker(bus);
  ++m_busCounter;
  // The host hears of the bus only when its route, instrument, sends, name and worker are set.
  NotifyHostBus(0x20000u, bus);
  *out = bus;
  return S_OK;
}

HRESULT CQKMixer::AddSynthBus(IUnknown* synth, LONG mainBus, IQKMixerIn** out, DWORD alsoOutputs) {
  ControlHold hold(this);
  if (out) *out = nullptr;
  if (m_synthBusses == nullptr) return E_UNEXPECTED;
  // From here on no path returns early, so the guard is closed on success and on failure alike.
  const int guard = OpenGuard();
  CQKVMixerIn* bus = nullptr;
  HRESULT hr = CreateSynthBus(synth, mainBus, &bus);
  // The caller receives a counted reference through QueryInterface and must release it.
  if (SUCCEEDED(hr) && out) bus->QueryInterface(IID_IQKMixerIn, reinterpret_cast<void**>(out));
  if (SUCCEEDED(hr) && alsoOutputs && synth) {
    IQKSoftSynth* ss = nullptr;
    if (SUCCEEDED(synth->QueryInterface(IID_IQKSoftSynthInfo, reinterpret_cast<void**>(&ss))) && ss) {
      // Outputs are read until the soft synth has no more, with 1024 as a bound against one that
      // never ends.
      for (DWORD i = 0; SUCCEEDED(hr) && i < 1024; ++i) {
        IQKSoftSynth* output = nullptr;
        if (ss->GetOutput(i, &output) != S_OK || output == nullptr) break;
        IQKMixerIn* child = nullptr;
        // The nested call passes 0 for alsoOutputs, so it goes one level deep only. A failure ends
        // the loop; the busses already added stay.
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
