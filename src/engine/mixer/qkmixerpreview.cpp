// The MIDI side of the synth busses: the Preview Synth and the Metronome Synth with their playback
// ports (operations 65 and 83), the preview MIDI port (66, 67), and the instrument of a synth bus
// (bus operation 101).
#include <new>
#include <vector>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

namespace {
// A null list counts as empty, so the loops below also run before a list has been created.
INT PvCount(const tQKLIST* list) { return list ? list->itemCount : 0; }
// The lists store IQKMixerIn pointers, so an entry is read as that type first and then cast down.
// Reading the slot directly as CQKVMixerIn* would skip any base-class pointer adjustment. The
// index is not checked, and the entry must really be a CQKVMixerIn.
CQKVMixerIn* PvV(const tQKLIST* list, INT i) {
  return static_cast<CQKVMixerIn*>(reinterpret_cast<IQKMixerIn**>(list->items)[i]);
}
}  // namespace

// Builds one of the two special synth busses and its device-less port. The new bus replaces the
// one of that role.
HRESULT CQKMixer::CreateSpecialSynth(IUnknown* synth, bool metronome) {
  if (synth == nullptr) return E_POINTER;
  if (!EnsureMIDILists()) return E_OUTOFMEMORY;
  // These references bind to the members of the chosen role, so the code below serves both synths
  // without branching at each access.
  CQKVMixerIn*& slot = metronome ? m_metronomeSynthBus : m_previewSynthBus;
  CMIDIMixIn*& portSlot = metronome ? m_metronomePort : m_previewSynthPort;
  // The old bus and port go before the new ones are built, so a failure further down leaves the
  // role with neither.
  if (slot) {
    if (metronome) {
      m_metronomeBus = nullptr;
    } else {
      // The preview synth list names the bus without a reference of its own.
      for (INT i = PvCount(m_previewSynths); i-- > 0;)
        if (reinterpret_cast<IQKMixerIn**>(m_previewSynths->items)[i] == static_cast<IQKMixerIn*>(slot))
          QkList_DeleteList(m_previewSynths, i, 1, FALSE);
    }
    slot->Release();
    slot = nullptr;
  }
  if (portSlot) {
    // m_previewPort holds a reference of its own to this port, so it is given up separately from
    // the one in portSlot.
    if (!metronome && m_previewPort == portSlot) {
      m_previewPort->Release();
      m_previewPort = nullptr;
    }
    portSlot->Release();
    portSlot = nullptr;
  }
  auto* bus = new (std::nothrow) CQKVMixerIn(this, BUSTYPE_SYNTH, m_busCounter);
  if (!bus) return E_OUTOFMEMORY;
  bus->AddRef();
  bus->SetIndex(metronome ? -2 : 0);
  if (m_previewBus) bus->SetRoute(m_previewBus, 3);
  if (metronome) bus->SetMetronomeSynth(1);
  // The port plays to the MIDI output the host hands in for the synth, when it is one.
  IMIDIOut* device = nullptr;
  // Without an IMIDIOut interface the port is still built, just with no device behind it.
  if (FAILED(synth->QueryInterface(IID_IMIDIOut, reinterpret_cast<void**>(&device)))) device = nullptr;
  auto* port = new (std::nothrow) CMIDIMixIn(this, device, metronome ? CMIDIMixIn::kMetronomeIndex
                                                                       : CMIDIMixIn::kPreviewIndex);
  // Drops the query's reference before the port is tested, so both outcomes release it.
  if (device) device->Release();
  if (!port) {
    bus->Destroy(1);  // deletes the bus
    return E_OUTOFMEMORY;
  }
  port->AddRef();
  port->SetKind(metronome ? 0 : 1);
  port->SetPortNumber(metronome ? -2 : -1);
  // Each step runs only while hr is a success: enable, open when the mixer is connected and the
  // port is not open yet, then attach the instrument.
  HRESULT hr = port->SetEnabled(1);
  if (SUCCEEDED(hr) && (m_state.mode.load() & QKMODE_CONNECTED) && !(port->State() & CMIDIMixIn::kOpen))
    hr = port->Open();
  if (SUCCEEDED(hr)) hr = SetSynthInstrument(bus, synth, false);
  // The slots have not been written yet, so undoing the local bus and port leaves no member
  // pointing at them.
  if (FAILED(hr)) {
    SetSynthInstrument(bus, nullptr, false);
    port->Release();
    bus->Destroy(1);  // deletes the bus
    return hr;
  }
  bus->SetName(metronome ? u"Metronome Synth" : u"Preview Synth");
  port->SetSynthBus(bus);
  slot = bus;
  portSlot = port;
  if (metronome) {
    m_metronomeBus = bus;
  } else {
    // Second reference, for m_previewPort. The one taken after construction belongs to
    // m_previewSynthPort.
    port->AddRef();
    if (m_previewPort) m_previewPort->Release();
    m_previewPort = port;
    if (!m_previewSynths && FAILED(QkList_CreateExZ(&m_previewSynths, sizeof(void*), 0, 0, QKLIST_ANYTHREAD)))
      return E_OUTOFMEMORY;
    // Emptying the list first makes the new preview synth its single entry. A port chosen earlier
    // through SetPreviewMIDIPort is displaced along with its bus.
    QkList_DeleteList(m_previewSynths, 0, m_previewSynths->itemCount, FALSE);
    IQKMixerIn* item = bus;
    QkList_InsertList(m_previewSynths, 0, &item, 1);
  }
  // On a connected mixer the new bus gets the mix format right away.
  if (m_state.mode.load() & QKMODE_CONNECTED) bus->Prepare(&m_cb.wfxMix, 0);
  return S_OK;
}

HRESULT CQKMixer::CreatePreviewSynth(IUnknown* synth) { return CreateSpecialSynth(synth, false); }
HRESULT CQKMixer::CreateMetronomeSynth(IUnknown* synth) { return CreateSpecialSynth(synth, true); }

// One of this mixer's playback ports behind an interface pointer (null for anyone else's).
CMIDIMixIn* CQKMixer::PlaybackPortOf(IQKMIDIMixerIn* port) const {
  if (!port) return nullptr;
  // The two special ports live in members of their own, so they are compared before the playback
  // list. The result carries no added reference.
  for (CMIDIMixIn* p : {m_previewSynthPort, m_metronomePort})
    if (p && static_cast<IQKMIDIMixerIn*>(p) == port) return p;
  for (INT i = 0; m_midiPlayback && i < m_midiPlayback->itemCount; ++i) {
    CMIDIMixIn* p = reinterpret_cast<CMIDIMixIn**>(m_midiPlayback->items)[i];
    if (static_cast<IQKMIDIMixerIn*>(p) == port) return p;
  }
  return nullptr;
}

// Null selects the Preview Synth's own port, and if there is none the mixer ends up without a
// preview port. A port that is not this mixer's is refused before processing stops.
HRESULT CQKMixer::SetPreviewMIDIPort(IQKMIDIMixerIn* port) {
  CMIDIMixIn* next = port ? PlaybackPortOf(port) : m_previewSynthPort;
  if (port && !next) return E_INVALIDARG;
  SetProcessingEnabled(0);
  if (m_previewPort) {
    // An ordinary playback port goes back to kind 0. The Preview Synth's port keeps the kind 1 it
    // received at creation.
    if (m_previewPort != m_previewSynthPort) m_previewPort->SetKind(0);
    m_previewPort->Release();
    m_previewPort = nullptr;
  }
  HRESULT hr = S_OK;
  if (!m_previewSynths) hr = QkList_CreateExZ(&m_previewSynths, sizeof(void*), 0, 0, QKLIST_ANYTHREAD);
  if (SUCCEEDED(hr)) {
    // Hands the listed busses back to synth workers before the list forgets them, the counterpart
    // of ReleaseSynthWorker below.
    for (INT i = 0; i < PvCount(m_previewSynths); ++i) AssignSynthWorker(PvV(m_previewSynths, i));
    QkList_DeleteList(m_previewSynths, 0, m_previewSynths->itemCount, FALSE);
  }
  if (next) {
    next->AddRef();
    next->SetKind(1);
    m_previewPort = next;
    // Bit 0x200 records whether the chosen port is open at this moment.
    if (next->State() & CMIDIMixIn::kOpen) m_state.midi.fetch_or(0x200u);
    else m_state.midi.fetch_and(~0x200u);
    // The port's synth bus renders on the device thread with the preview.
    IQKMixerIn* bus = nullptr;
    // The query's reference is released below. The list entry is a bare pointer, as in
    // CreateSpecialSynth.
    if (SUCCEEDED(hr) && SUCCEEDED(next->QueryBusInterface(IID_IQKMixerIn, reinterpret_cast<void**>(&bus))) && bus) {
      if (CQKVMixerIn* v = VirtualBusOf(bus)) {
        IQKMixerIn* item = v;
        hr = QkList_InsertList(m_previewSynths, m_previewSynths->itemCount, &item, 1);
        ReleaseSynthWorker(v);
      } else if (m_previewSynthBus && bus == static_cast<IQKMixerIn*>(m_previewSynthBus)) {
        // The Preview Synth's bus is recognised by comparison with its member, and no worker is
        // released for it.
        IQKMixerIn* item = bus;
        hr = QkList_InsertList(m_previewSynths, m_previewSynths->itemCount, &item, 1);
      }
      bus->Release();
    }
  }
  // Reached on failure as well, so processing does not stay off when a list operation fails.
  SetProcessingEnabled(1);
  return hr;
}

// Answers S_FALSE with a null pointer when no preview port is set; otherwise the caller owns the
// reference that QueryInterface added.
HRESULT CQKMixer::GetPreviewMIDIPort(IQKMIDIMixerIn** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_previewPort) return S_FALSE;
  return m_previewPort->QueryInterface(IID_IQKMIDIMixerIn, reinterpret_cast<void**>(out));
}

// ---- a synth bus's instrument ------------------------------------------------------------------------

HRESULT CQKMixer::SetBusInstrument(CQKVMixerIn* bus, IUnknown* synth, DWORD flag) {
  QkBusChangeScope scope(this, bus->Flags() & QKBUS_ATTACHED);
  // A secondary output's bus hands the change to the bus of its primary synth.
  if (IUnknown* current = bus->SoftSynth()) {
    IQKSoftSynth* s = nullptr;
    if (SUCCEEDED(current->QueryInterface(IID_IQKSoftSynthInfo, reinterpret_cast<void**>(&s))) && s) {
      const bool secondary = QkSoftSynth_IsSecondaryOutput(s);
      IQKSoftSynth* primary = nullptr;
      if (secondary && SUCCEEDED(s->GetPrimary(&primary)) && primary) {
        CQKVMixerIn* owner = nullptr;
        for (INT i = 0; i < PvCount(m_synthBusses) && !owner; ++i) {
          IUnknown* other = PvV(m_synthBusses, i)->SoftSynth();
          if (other && other != current && PvV(m_synthBusses, i) != bus) {
            IUnknown* a = nullptr;
            IUnknown* b = nullptr;
            // COM guarantees one IUnknown pointer per object, while other interface pointers to
            // the same object may differ. Identity is therefore tested on the queried IUnknown.
            other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
            primary->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
            if (a && a == b) owner = PvV(m_synthBusses, i);
            if (a) a->Release();
            if (b) b->Release();
          }
        }
        primary->Release();
        s->Release();
        // Example: output 0 plays on bus A and a further output on bus B. A change asked of B is
        // carried out on A, whose own pass then deals with B as a child.
        if (owner) return SetBusInstrument(owner, synth, flag);
        // Already released above; clearing it prevents a second release below.
        s = nullptr;
      }
      if (s) s->Release();
    }
  }
  // Refuses a bus that is not in m_synthBusses. This comes after the hand-over, so the owner is
  // checked in its own call.
  bool listed = false;
  for (INT i = 0; i < PvCount(m_synthBusses) && !listed; ++i) listed = PvV(m_synthBusses, i) == bus;
  if (!listed) return E_UNEXPECTED;
  // With a nonzero flag the worker is released before the instrument changes and assigned again
  // afterwards, even if the change failed. The pass over further outputs is skipped.
  if (flag) ReleaseSynthWorker(bus);
  HRESULT hr = SetSynthInstrument(bus, synth);
  if (flag) {
    bus->SetParentSynthBus(nullptr);
    AssignSynthWorker(bus);
  } else if (SUCCEEDED(hr) && synth) {
    // One synth bus per further output of the new synth, this bus its parent; busses of outputs
    // that no longer exist lose their synth.
    IQKSoftSynth* s = nullptr;
    if (SUCCEEDED(synth->QueryInterface(IID_IQKSoftSynthInfo, reinterpret_cast<void**>(&s))) && s) {
      std::vector<IUnknown*> outputs;
      // Output 0 stays with this bus. A synth with three outputs yields two entries, from indices
      // 1 and 2, and the loop ends at index 3. The references are held until the last loop.
      for (DWORD i = 1; i < 1024; ++i) {
        IQKSoftSynth* o = nullptr;
        if (s->GetOutput(i, &o) != S_OK || !o) break;
        outputs.push_back(o);
      }
      for (INT i = 0; i < PvCount(m_synthBusses); ++i) {
        CQKVMixerIn* child = PvV(m_synthBusses, i);
        if (child == bus || child->ParentSynthBus() != bus) continue;
        bool kept = false;
        for (IUnknown* o : outputs) kept = kept || child->SoftSynth() == o;
        if (!kept) {
          SetSynthInstrument(child, nullptr);
          child->SetRoutingId(-1);
          child->SetParentSynthBus(nullptr);
        }
      }
      // A bus that already plays the output is adopted instead of getting a duplicate. A failed
      // creation is skipped and does not alter hr.
      for (IUnknown* o : outputs) {
        bool found = false;
        for (INT i = 0; i < PvCount(m_synthBusses) && !found; ++i)
          if (PvV(m_synthBusses, i)->SoftSynth() == o) {
            PvV(m_synthBusses, i)->SetParentSynthBus(bus);
            found = true;
          }
        CQKVMixerIn* created = nullptr;
        if (!found && SUCCEEDED(CreateSynthBus(o, -1, &created)) && created) created->SetParentSynthBus(bus);
        o->Release();
      }
      s->Release();
    }
  }
  if (SUCCEEDED(hr)) NotifyHostBus(0x10000u, bus);
  return hr;
}
