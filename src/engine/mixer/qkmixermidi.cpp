// The mixer's MIDI ports: playback ports (one per MIDI output device, and the preview and
// metronome synth ports) and record ports (one per MIDI input device); their creation, lists,
// client callbacks, message records, enumerators and host notices, and the sequences that move
// all of them through their states together (connect, prepare, devices, cue, start, stop,
// monitoring). Everything here runs on the mixer's control thread, but the message posts, which
// the ports' own threads make too.
#include <cstring>
#include <new>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerout.h"

namespace {
// MIDI state bits.
constexpr DWORD kMidiAttached = 0x1, kMidiPrepared = 0x2, kMidiCuedA = 0x4, kMidiStarted = 0x8,
                kMidiRecordOpen = 0x10, kMidiCuedB = 0x20, kMidiRecordPrepared = 0x40, kMidiRecordStarted = 0x80,
                kMidiMonitor = 0x100, kMidiPreviewOpen = 0x200;
constexpr DWORD kRunMIDIClassStarted = 0x80u;  // run-state bit 7
constexpr DWORD kOptPlaybackShared = 0x2000u;  // options bit 13
constexpr DWORD kOptRecordShared = 0x1000u;    // options bit 12
// Stands in the port id argument when a message concerns no single port; both post functions use
// it for a null port.
constexpr DWORD kAll = 0xFFFFFFFFu;

// A null list counts as empty, so loops bounded by this do nothing before the lists are made or
// after they are released.
INT MdCount(const tQKLIST* list) { return list ? list->itemCount : 0; }
// The four accessors below and here read the list's storage as an array of pointers and check
// nothing: the list must exist and the index must lie below MdCount.
CMIDIMixIn* MdIn(const tQKLIST* list, INT i) { return reinterpret_cast<CMIDIMixIn**>(list->items)[i]; }
CMIDIMixOut* MdOut(const tQKLIST* list, INT i) { return reinterpret_cast<CMIDIMixOut**>(list->items)[i]; }
IQKMixerIn* MdBus(const tQKLIST* list, INT i) { return reinterpret_cast<IQKMixerIn**>(list->items)[i]; }
// The downcast is unchecked, so each bus in the lists passed through here has to be a
// CQKBaseMixerIn underneath.
DWORD MdBusFlags(IQKMixerIn* bus) { return static_cast<CQKBaseMixerIn*>(bus)->Flags(); }
IQKMixerOut* MdPort(const tQKLIST* list, INT i) { return reinterpret_cast<IQKMixerOut**>(list->items)[i]; }

// True when all the given bits are set, where a bare & would accept any one of them. A port that
// is enabled but not open fails Has(state, kInEO), though state & kInEO is not zero.
bool Has(DWORD state, DWORD bits) { return (state & bits) == bits; }

// Playback-port state shorthands.
constexpr DWORD kInEO = CMIDIMixIn::kEnabled | CMIDIMixIn::kOpen;
constexpr DWORD kInEOP = kInEO | CMIDIMixIn::kPrepared;
constexpr DWORD kOutEO = CMIDIMixOut::kEnabled | CMIDIMixOut::kOpen;
constexpr DWORD kOutEOP = kOutEO | CMIDIMixOut::kPrepared;

// Writes a value at a byte offset of a client record. The template argument fixes how many bytes
// are written, so it must match the field: MdPut<LONGLONG> at 128 fills bytes 128 to 135. The copy
// goes through memcpy, so the offset needs no alignment, and nothing checks it against the
// record's end.
template <class T>
void MdPut(BYTE* r, size_t offset, T v) {
  std::memcpy(r + offset, &v, sizeof v);
}
// The reading counterpart of MdPut, with the same rule: the template argument is the width of the
// field, and the offset is not checked.
template <class T>
T MdGet(const void* r, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const BYTE*>(r) + offset, sizeof v);
  return v;
}

// ---- the port enumerators ------------------------------------------------------------------------
template <class IEnum, class IPort, class Port>
class CEnumdMIDIMixer final : public IEnum {
 public:
  // Keeps the address of the mixer's list pointer rather than the list, so a list that was
  // released (null) or made anew is noticed at the next call. No reference to the mixer is taken
  // here, so the mixer has to outlive the enumerator.
  CEnumdMIDIMixer(tQKLIST* const* list, const IID& iid, const IID& portIid)
      : m_list(list), m_iid(iid), m_portIid(portIid), m_count(MdCount(*list)) {}
  // Answers to IUnknown and to the one enumerator interface given at construction. The reference
  // added here is also the object's first one when the mixer makes it.
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, m_iid)) return E_NOINTERFACE;
    *out = static_cast<IEnum*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
  STDMETHOD_(ULONG, Release)() override {
    // The new count is kept in a local because no member may be read once the object has deleted
    // itself.
    const ULONG n = --m_refs;
    if (!n) delete this;
    return n;
  }
  // Hands out up to count ports, each with a reference from QueryInterface that the caller
  // releases. A port that refuses the interface is passed over and takes no slot. A partly filled
  // answer is still S_OK: asked for 4 with 2 ports left, it stores 2 and sets fetched to 2;
  // S_FALSE means that none was stored. With a null array the position does not move.
  STDMETHOD(Next)(ULONG count, IPort** ports, ULONG* fetched) override {
    ULONG n = 0;
    if (ports) {
      const tQKLIST* list = *m_list;
      // The count is the one taken when the enumerator was made; a list that shrank since ends it.
      while (n < count && m_position < m_count && m_position < MdCount(list)) {
        Port* p = reinterpret_cast<Port**>(list->items)[m_position++];
        void* iface = nullptr;
        if (SUCCEEDED(p->QueryInterface(m_portIid, &iface))) ports[n++] = static_cast<IPort*>(iface);
      }
    }
    if (fetched) *fetched = n;
    return n ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG count) override {
    m_position += INT(count);
    // Landing on the end counts as running out: with 3 ports and the position at 1, a skip of 2
    // stops at 3 and answers S_FALSE, while a skip of 1 stops at 2 and answers S_OK.
    if (m_position >= m_count) {
      m_position = m_count;
      return S_FALSE;
    }
    return S_OK;
  }
  STDMETHOD(Reset)() override {
    m_position = 0;
    return S_OK;
  }
  STDMETHOD(Clone)(IEnum** copy) override {
    if (copy) *copy = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Starts at zero, not one: the maker takes the first reference through QueryInterface, and if
  // that fails it deletes the object directly.
  std::atomic<ULONG> m_refs{0};
  tQKLIST* const* m_list;
  IID m_iid, m_portIid;
  INT m_position = 0;
  // Taken once at construction, so ports appended later are not visited by this enumerator, even
  // after Reset.
  INT m_count;
};
using CEnumdMIDIMixerIn = CEnumdMIDIMixer<IEnumMIDIMixerIn, IQKMIDIMixerIn, CMIDIMixIn>;
using CEnumdMIDIMixerOut = CEnumdMIDIMixer<IEnumMIDIMixerOut, IQKMIDIMixerOut, CMIDIMixOut>;
}  // namespace

// ---- lists, creation, removal ----------------------------------------------------------------------

bool CQKMixer::EnsureMIDILists() {
  // Makes whichever list is still null and leaves an existing one alone, so it can be called
  // before every use. If the second list fails, the first one stays, and the next call tries the
  // missing one again.
  for (tQKLIST** l : {&m_midiPlayback, &m_midiRecord})
    if (*l == nullptr && FAILED(QkList_CreateExZ(l, sizeof(void*), 0, 0, QKLIST_ANYTHREAD))) return false;
  return true;
}

// Drops the mixer's references to its MIDI objects and nulls each pointer, so a second call finds
// nothing to release. A caller that still holds a port keeps it alive through its own reference.
void CQKMixer::ReleaseMIDIPorts() {
  for (CMIDIMixIn** p : {&m_previewPort, &m_previewSynthPort, &m_metronomePort})
    if (*p) {
      (*p)->Release();
      *p = nullptr;
    }
  for (tQKLIST** l : {&m_midiPlayback, &m_midiRecord}) {
    if (*l == nullptr) continue;
    // The items must be released before the list is destroyed, because the list is the way to
    // reach them. Reading each as IUnknown lets one loop serve both port classes; it relies on the
    // stored object pointer being usable as its IUnknown pointer too.
    for (INT i = 0; i < MdCount(*l); ++i) reinterpret_cast<IUnknown**>((*l)->items)[i]->Release();
    QkList_Destroy(*l);
    *l = nullptr;
  }
  if (m_midiClass) m_midiClass->Release();
  m_midiClass = nullptr;
  // Cleared without a Release, unlike the two synth busses below, whose references are given back
  // here.
  m_metronomeBus = nullptr;
  for (CQKVMixerIn** b : {&m_previewSynthBus, &m_metronomeSynthBus})
    if (*b) {
      static_cast<IQKMixerIn*>(*b)->Release();
      *b = nullptr;
    }
  if (m_previewSynths) {
    QkList_Destroy(m_previewSynths);
    m_previewSynths = nullptr;
  }
}

// Makes a record port and appends it to m_midiRecord, which must already exist. The one reference
// taken belongs to the list; the pointer in out is borrowed, so a caller that passes it on adds a
// reference of its own, as AddMIDIRecordPort does.
HRESULT CQKMixer::NewRecordPort(IMIDIIn* device, DWORD index, CMIDIMixOut** out) {
  *out = nullptr;
  auto* port = new (std::nothrow) CMIDIMixOut(this, device, index);
  if (!port) return E_OUTOFMEMORY;
  port->UpdateDeviceFlags();
  void* item = port;
  const HRESULT hr = QkList_InsertList(m_midiRecord, m_midiRecord->itemCount, &item, 1);
  if (FAILED(hr)) {
    // The port has no reference yet at this point, so it is deleted directly instead of released.
    delete port;
    return hr;
  }
  port->AddRef();
  *out = port;
  return S_OK;
}

// Adopts a MIDI class and makes one playback port for each output device and one record port for
// each input device it enumerates. A null class answers S_FALSE and leaves the current class in
// place. Ports are appended, so ports already in the lists stay there.
HRESULT CQKMixer::CreateMIDIPorts(IMIDIClass* c) {
  if (!c) return S_FALSE;
  // The new class is referenced before the old one is released, so passing the class already held
  // cannot free it in between.
  c->AddRef();
  if (m_midiClass) m_midiClass->Release();
  m_midiClass = c;
  m_midiDriverModel = LONG(c->GetClassKind());
  if (!EnsureMIDILists()) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  IEnumMIDIOut* outs = nullptr;
  if (SUCCEEDED(c->EnumOutputs(&outs)) && outs) {
    IMIDIOut* d = nullptr;
    // The index counts enumerated devices, not ports made: if the port for device 1 cannot be
    // added, the port for device 2 still gets index 2.
    for (DWORD i = 0; outs->Next(1, &d, nullptr) == S_OK && d; ++i) {
      auto* port = new (std::nothrow) CMIDIMixIn(this, d, i);
      if (!port) {
        d->Release();
        hr = E_OUTOFMEMORY;
        break;
      }
      // This reference becomes the list's once the insertion succeeds; otherwise the Release in
      // the else branch gives it back and the port goes. One port that cannot be added does not
      // end the enumeration.
      port->AddRef();
      void* item = port;
      if (SUCCEEDED(port->SetKind(0)) && SUCCEEDED(QkList_InsertList(m_midiPlayback, m_midiPlayback->itemCount, &item, 1)))
        hr = S_OK;
      else
        port->Release();
      d->Release();
      // Cleared so that a Next answering S_OK without a device ends the loop by the null test,
      // instead of the released pointer being used again.
      d = nullptr;
    }
    outs->Release();
  }
  IEnumMIDIIn* ins = nullptr;
  if (SUCCEEDED(c->EnumInputs(&ins)) && ins) {
    IMIDIIn* d = nullptr;
    while (ins->Next(1, &d, nullptr) == S_OK && d) {
      CMIDIMixOut* port = nullptr;
      hr = NewRecordPort(d, 0, &port);
      d->Release();
      d = nullptr;
      if (FAILED(hr)) break;
    }
    ins->Release();
  }
  return hr;
}

// Adds a record port for a device while the mixer exists and enables it at once. The new index is
// the list's length before the insertion: with ports 0 and 1 present the new one gets 2. If
// enabling fails, the port is taken out of the list again and its reference dropped, so the list
// is as it was.
HRESULT CQKMixer::AddMIDIRecordPort(IMIDIIn* device, IQKMIDIMixerOut** out) {
  if (out) *out = nullptr;
  if (!EnsureMIDILists()) return E_OUTOFMEMORY;
  CMIDIMixOut* port = nullptr;
  HRESULT hr = NewRecordPort(device, DWORD(MdCount(m_midiRecord)), &port);
  if (FAILED(hr)) return hr;
  hr = port->Enable(1);
  if (FAILED(hr)) {
    // Searched from the end, where the new port was just appended. Counting down also keeps the
    // remaining indexes valid after the deletion.
    for (INT i = MdCount(m_midiRecord) - 1; i >= 0; --i)
      if (MdOut(m_midiRecord, i) == port) QkList_DeleteList(m_midiRecord, i, 1, FALSE);
    port->Release();
    return hr;
  }
  if (out) {
    // A second reference, for the caller; the first stays with the list.
    port->AddRef();
    *out = port;
  }
  return S_OK;
}

// Removes the first record port made over the device. An unknown device is not an error, and the
// answer is S_OK either way.
HRESULT CQKMixer::RemoveMIDIRecordPort(IMIDIIn* device) {
  for (INT i = 0; i < MdCount(m_midiRecord); ++i) {
    CMIDIMixOut* port = MdOut(m_midiRecord, i);
    if (port->Device() != device) continue;
    port->Enable(0);
    QkList_DeleteList(m_midiRecord, i, 1, FALSE);
    // Comes last because it gives back the list's reference, and the port may be destroyed by it.
    port->Release();
    break;
  }
  return S_OK;
}

// Swaps, adds or removes the ports of a device. With a replacement, the playback port over the old
// device is remade in its place; with none, that port is removed. A device that also answers to
// IID_IMIDIIn has its record side handled the same way: the replacement's record port is added
// first, then the old device's one is removed. S_FALSE means a replacement was given but no
// playback port used the old device; a record port may still have been added.
HRESULT CQKMixer::ReplaceMIDIDevice(IMIDIOut* old, IMIDIOut* replacement) {
  HRESULT result = S_FALSE;
  INT at = -1;
  for (INT i = 0; i < MdCount(m_midiPlayback) && at < 0; ++i)
    if (MdIn(m_midiPlayback, i)->Device() == old) at = i;
  if (replacement) {
    if (at >= 0) {
      // The port keeps its place and state; it is remade over the new device.
      CMIDIMixIn* was = MdIn(m_midiPlayback, at);
      // The replacement port is fully set up before the list is touched, so when memory runs out
      // the old port is still in use. It takes over the index, the port number and the enabled
      // flag.
      auto* port = new (std::nothrow) CMIDIMixIn(this, replacement, was->GetIndex());
      if (!port) return E_OUTOFMEMORY;
      port->AddRef();
      port->SetKind(0);
      port->SetPortNumber(was->GetPortNumber());
      if (was->State() & CMIDIMixIn::kEnabled) port->SetEnabled(1);
      // The slot is overwritten in place, so the order and the indexes of the other ports do not
      // move. The list's reference passes from the old port to the new one, which is why the old
      // one is released below without a list deletion.
      reinterpret_cast<CMIDIMixIn**>(m_midiPlayback->items)[at] = port;
      was->SetEnabled(0);
      was->Release();
      NotifyHostMIDIInPort(port);
      result = S_OK;
    }
    void* in = nullptr;
    if (SUCCEEDED(replacement->QueryInterface(IID_IMIDIIn, &in)) && in) {
      AddMIDIRecordPort(static_cast<IMIDIIn*>(in), nullptr);
      static_cast<IMIDIIn*>(in)->Release();
    }
  } else if (at >= 0) {
    CMIDIMixIn* port = MdIn(m_midiPlayback, at);
    // Taken out of the list first, so that the loops over the list no longer meet the port while
    // it loses its synth bus and is disabled. The local pointer still carries the list's reference
    // until the Release.
    QkList_DeleteList(m_midiPlayback, at, 1, FALSE);
    port->SetSynthBus(nullptr);
    port->SetEnabled(0);
    port->Release();
    result = S_OK;
  }
  if (old) {
    void* in = nullptr;
    if (SUCCEEDED(old->QueryInterface(IID_IMIDIIn, &in)) && in) {
      RemoveMIDIRecordPort(static_cast<IMIDIIn*>(in));
      static_cast<IMIDIIn*>(in)->Release();
    }
  }
  return replacement ? result : S_OK;
}

// ---- enumerators, thru value ----------------------------------------------------------------------------

HRESULT CQKMixer::EnumMIDIPlaybackPorts(IEnumMIDIMixerIn** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!EnsureMIDILists()) return E_OUTOFMEMORY;
  // The address of the list member is passed, not its value, so the enumerator follows the mixer's
  // current list.
  auto* e = new (std::nothrow) CEnumdMIDIMixerIn(&m_midiPlayback, IID_IEnumMIDIMixerIn, IID_IQKMIDIMixerIn);
  if (!e) return E_OUTOFMEMORY;
  const HRESULT hr = e->QueryInterface(IID_IEnumMIDIMixerIn, reinterpret_cast<void**>(out));
  // A failed QueryInterface took no reference, so the count is still zero and the object is
  // deleted rather than released.
  if (FAILED(hr)) delete e;
  return hr;
}

HRESULT CQKMixer::EnumMIDIRecordPorts(IEnumMIDIMixerOut** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!EnsureMIDILists()) return E_OUTOFMEMORY;
  auto* e = new (std::nothrow) CEnumdMIDIMixerOut(&m_midiRecord, IID_IEnumMIDIMixerOut, IID_IQKMIDIMixerOut);
  if (!e) return E_OUTOFMEMORY;
  const HRESULT hr = e->QueryInterface(IID_IEnumMIDIMixerOut, reinterpret_cast<void**>(out));
  if (FAILED(hr)) delete e;
  return hr;
}

HRESULT CQKMixer::SetMIDIInputThru(LONG value) {
  m_midiInputThru = value;
  return S_OK;
}

LONG CQKMixer::GetMIDIInputThru() { return m_midiInputThru; }

// ---- messages ----------------------------------------------------------------------------------------

LONGLONG CQKMixer::CallMIDIPlayback(void* record, DWORD code, DWORD portId, LONGLONG a, DWORD b, LONGLONG none) {
  // The common way to the playback client. The callback and its context are read inside the gate,
  // and the gate is left after the client returned. The caller chooses through none what a closed
  // gate or a missing client answers.
  if (!m_gate.Enter()) return none;
  LONGLONG answer = none;
  if (QkMixerMIDICallback callback = m_callbacks.midiIn.load())
    answer = callback(record, code, m_callbacks.midiInContext.load(), portId, a, b);
  m_gate.Leave();
  return answer;
}

void CQKMixer::SetMIDIRecordCallback(QkMixerMIDIRecordCallback callback, ULONGLONG context) {
  // The function and its context are two separate atomics, so both are stored within one gate
  // change; a post, which reads them inside the gate, is meant to find a pair that belongs
  // together.
  QkGateChange change(m_gate);
  m_callbacks.midiOut.store(callback);
  m_callbacks.midiOutContext.store(context);
}

// Packs a message into a 192-byte record with fields at fixed offsets and sends it to the playback
// client. The flags word tells the client which optional fields are filled, so each optional block
// below sets its bit along with its fields. A negative answer is the client's refusal, and callers
// undo their step on it. Filtered codes and a missing client answer S_OK, so the sequences go on.
HRESULT CQKMixer::PostMIDIInPortMessage(CMIDIMixIn* port, DWORD code, void* data, DWORD size, DWORD flags,
                                        LONGLONG position, LONGLONG length, DWORD units,
                                        const tQKDEVTIMEINFO* r) {
  // Codes the playback client never hears.
  if (code == 28 || code == 29 || (code >= 34 && code <= 54) || code > 69) return S_OK;
  // Zeroed first, so fields not filled below read as zero. The record lives on this stack frame,
  // so the client may use it during the call and has to copy what it wants to keep.
  BYTE record[192] = {};
  MdPut<DWORD>(record, 0, 192);
  MdPut<void*>(record, 8, static_cast<IQKMixer*>(this));
  MdPut<void*>(record, 24, port);
  if (r) {
    flags |= 0x20000u;
    const DWORD f = r->dwFlags;
    if (f & 0x10u) {
      flags |= 0x1000u;
      MdPut<double>(record, 104, r->dTempo);
    }
    if (f & 0x20u) {
      flags |= 0x2000u;
      MdPut<LONG>(record, 184, r->lHostValue1);
      MdPut<LONG>(record, 188, r->lHostValue2);
    }
    MdPut<DWORD>(record, 96, r->dwTicksPerQuarter);
    MdPut<LONGLONG>(record, 112, r->llStartTime);
  }
  // Both fields read -1 when no time record came or its 0x40 flag is clear; the block below
  // overwrites them otherwise.
  MdPut<LONGLONG>(record, 128, -1);
  MdPut<LONGLONG>(record, 144, -1);
  if (r && (r->dwFlags & 0x40u)) {
    flags |= 0x4000u;
    MdPut<LONGLONG>(record, 128, r->llHostValue3);
    // Stored as a distance from the first value, not as an end: host values of 1000 and 5000 give
    // 1000 at offset 128 and 4000 at offset 144.
    MdPut<LONGLONG>(record, 144, r->llHostValue4 - r->llHostValue3);
    MdPut<DWORD>(record, 156, r->dwLoopEnabled2);
    MdPut<DWORD>(record, 168, units);
  }
  // Written after all the optional blocks, because each of them may still add a bit to the flags.
  MdPut<DWORD>(record, 36, flags);
  MdPut<DWORD>(record, 72, units);
  MdPut<LONGLONG>(record, 80, position);
  MdPut<LONGLONG>(record, 88, length);
  const DWORD id = port ? DWORD(port->GetPortNumber()) : kAll;
  // The data pointer travels as an integer beside the record, with its size as the last argument.
  return HRESULT(CallMIDIPlayback(record, code, id, LONGLONG(reinterpret_cast<intptr_t>(data)), size, S_OK));
}

// Sends a message to the record client, which gets the values as separate arguments instead of a
// packed record. The ports' own threads call this too, so the callback is read and run inside the
// gate.
HRESULT CQKMixer::PostMIDIOutPortMessage(CMIDIMixOut* port, DWORD code, void* data, DWORD dataWord, DWORD flags,
                                         LONGLONG time, DWORD units, const tQKDEVTIMEINFO* record) {
  // The record client's codes, 35 to 54, all lie in the range the playback post drops, so a code
  // reaches at most one of the two clients. Code 34 reaches neither: it is E_NOTIMPL here and a
  // silent S_OK there.
  if (code < 35 || code > 54) return E_NOTIMPL;
  // A message to a missing client is not sent; the port goes on as if it had agreed.
  if (!m_gate.Enter()) return S_OK;
  HRESULT answer = S_OK;
  if (QkMixerMIDIRecordCallback callback = m_callbacks.midiOut.load()) {
    // With no port, the client gets an all-zero id and the number kAll.
    GUID id{};
    DWORD number = kAll;
    if (port) {
      number = DWORD(port->GetPortNumber());
      port->GetDeviceId(&id);
    }
    answer = HRESULT(callback(this, code, m_callbacks.midiOutContext.load(), ULONGLONG(reinterpret_cast<uintptr_t>(data)),
                              dataWord, number, &id, flags, time, units, record));
  }
  m_gate.Leave();
  return answer;
}

// Posts an event about a port to the host, or answers S_FALSE when there is none. The GUID fills
// the first 16 bytes and the port pointer sits at offset 32. No reference goes with the pointer
// here.
HRESULT CQKMixer::NotifyHostMIDIPort(void* port) {
  IQKMixerHost* host = HostInterface();
  if (!host) return S_FALSE;
  BYTE event[48] = {};
  std::memcpy(event, &QKMIXER_EVENT_BUS, sizeof(GUID));
  MdPut<DWORD>(event, 16, 0x10000u);
  MdPut<DWORD>(event, 24, 10);
  MdPut<void*>(event, 32, port);
  return host->PostEvent(event, 0);
}

void CQKMixer::NotifyHostMIDIInPort(CMIDIMixIn* port) { NotifyHostMIDIPort(port); }
void CQKMixer::NotifyHostMIDIOutPort(CMIDIMixOut* port) { NotifyHostMIDIPort(port); }

// ---- the port owner's tests ----------------------------------------------------------------------------

BOOL CQKMixer::CannotOpen(CMIDIMixIn* p) { return !(p->State() & CMIDIMixIn::kEnabled) || (p->State() & CMIDIMixIn::kOpen); }
// The tests in this group answer TRUE when a step must be skipped, either because an earlier state
// is missing or because the step is already done. An enabled and open port gives FALSE here until
// it is prepared, then TRUE.
BOOL CQKMixer::CannotPrepare(CMIDIMixIn* p) { return !Has(p->State(), kInEO) || (p->State() & CMIDIMixIn::kPrepared); }
// Asks for enabled and open but not for prepared, so a device may be requested before the port is
// prepared.
BOOL CQKMixer::CannotRequestDevice(CMIDIMixIn* p) {
  return !Has(p->State(), kInEO) || (p->State() & CMIDIMixIn::kDeviceRequested);
}
BOOL CQKMixer::CannotActivate(CMIDIMixIn* p) { return !Has(p->State(), kInEO) || (p->State() & CMIDIMixIn::kActive); }

// Primes the device before marking the port active, so a failed prime leaves the flag clear and
// the step can be tried again. A port without a device just gets the flag. S_FALSE means the port
// is not enabled and open.
HRESULT CQKMixer::Activate(CMIDIMixIn* p) {
  if (!(p->State() & CMIDIMixIn::kEnabled) || !(p->State() & CMIDIMixIn::kOpen)) return S_FALSE;
  if (IMIDIOut* d = p->Device()) {
    const HRESULT hr = d->PrimeStream();
    if (FAILED(hr)) return hr;
  }
  p->SetActiveFlag(true);
  return S_OK;
}

HRESULT CQKMixer::Deactivate(CMIDIMixIn* p) {
  if (!(p->State() & CMIDIMixIn::kEnabled) || !(p->State() & CMIDIMixIn::kOpen)) return S_FALSE;
  // The result is not looked at: the port is marked inactive whatever the device answers, so a
  // teardown is not held up.
  if (IMIDIOut* d = p->Device()) d->HaltStream();
  p->SetActiveFlag(false);
  return S_OK;
}

void CQKMixer::DropSynthPort(IQKMixerIn*, CMIDIMixIn*) {}

HRESULT CQKMixer::GetMusicObject(IDirectMusic** music) {
  *music = nullptr;
  // Success with a null pointer counts as a miss and leads to the fallback. Either way the caller
  // owns the reference it gets, and the fallback needs COM initialized on the calling thread.
  if (SUCCEEDED(QueryAudioInterface(IID_IDirectMusic, reinterpret_cast<void**>(music))) && *music) return S_OK;
  // A mixer made without the mixer management uses a music object of its own.
  return CoCreateInstance(CLSID_DirectMusic, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectMusic,
                          reinterpret_cast<void**>(music));
}

void CQKMixer::GetMIDIBufferInfo(LONGLONG* period, DWORD* count) {
  *period = 0;
  *count = 0;
  // Zeroed again on failure, so a caller sees two zeros even if the query wrote one of the values
  // before it failed.
  if (FAILED(GetBufferInfo(period, count))) *period = 0, *count = 0;
}

namespace {
// True for a port that keeps running across stops: it carries kCueWhileRunning and the shared
// playback option is on. The teardown sequences pass over such ports. The pointer is not checked,
// so callers test it first.
bool InKeptOpen(const CMIDIMixIn* p, DWORD options) {
  return (p->State() & CMIDIMixIn::kCueWhileRunning) && (options & kOptPlaybackShared);
}
}  // namespace

// ---- playback callback attachment --------------------------------------------------------------------

HRESULT CQKMixer::AttachMIDIPlayback(QkMixerMIDICallback f, ULONGLONG x) {
  // Without the list or the preview port there is nothing to attach, which counts as success and
  // leaves the callback uninstalled.
  if (!m_midiPlayback || !m_previewPort) return S_OK;
  BYTE record[192] = {};
  MdPut<DWORD>(record, 0, 192);
  MdPut<void*>(record, 8, static_cast<IQKMixer*>(this));
  // The candidate is asked with code 0 by a direct call before it is installed, so a client that
  // refuses with a negative answer is not put in place.
  HRESULT hr = f ? HRESULT(f(record, 0, x, kAll, 0, 0)) : S_OK;
  if (hr < 0) {
    DetachMIDIPlayback();
    return hr;
  }
  // Installed before the ports are opened, because the posts from here on go through the installed
  // callback.
  SetMIDIInputCallback(f, x);
  for (INT i = 0; i < MdCount(m_midiPlayback) && hr >= 0; ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if ((p->State() & CMIDIMixIn::kEnabled) && !(p->State() & CMIDIMixIn::kOpen)) hr = p->Open();
  }
  if (hr >= 0) hr = PostMIDIInPortMessage(nullptr, 14, nullptr, 0, 0, -1, 0, 1, nullptr);
  if (hr >= 0 && m_metronomePort && (m_metronomePort->State() & CMIDIMixIn::kEnabled) &&
      !(m_metronomePort->State() & CMIDIMixIn::kOpen))
    hr = m_metronomePort->Open();
  if (hr >= 0) {
    const DWORD s = m_previewPort->State();
    // A preview port that is disabled or already open is no error. kMidiPreviewOpen stays unset on
    // this path, so this attach does not claim a port it did not open, and the detach goes by that
    // bit.
    if (!(s & CMIDIMixIn::kEnabled) || (s & CMIDIMixIn::kOpen)) {
      m_state.midi.fetch_or(kMidiAttached);
      return S_OK;
    }
    hr = m_previewPort->Open();
    if (hr == S_OK) m_state.midi.fetch_or(kMidiPreviewOpen | kMidiAttached);
  }
  if (hr < 0) DetachMIDIPlayback();
  return hr;
}

// Undoes AttachMIDIPlayback from the end back: the preview port, the metronome, then the listed
// ports, with ports that are kept open passed over. Without an installed callback it does nothing.
HRESULT CQKMixer::DetachMIDIPlayback() {
  if (!m_midiPlayback || !HasMIDIInputCallback()) return S_OK;
  const DWORD options = m_options.load();
  if (m_previewPort) {
    // Closes the preview port when the bit says it was opened for the client; the bit is cleared
    // after a Close that answers S_OK.
    if ((m_state.midi.load() & kMidiPreviewOpen) && Has(m_previewPort->State(), kInEO) &&
        !InKeptOpen(m_previewPort, options) && m_previewPort->Close() == S_OK)
      m_state.midi.fetch_and(~kMidiPreviewOpen);
    PostMIDIInPortMessage(nullptr, 15, nullptr, 0, 0, -1, 0, 1, nullptr);
  }
  if (m_metronomePort && Has(m_metronomePort->State(), kInEO) && !InKeptOpen(m_metronomePort, options))
    m_metronomePort->Close();
  for (INT i = 0; i < MdCount(m_midiPlayback); ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if (Has(p->State(), kInEO) && !InKeptOpen(p, options)) p->Close();
  }
  PostMIDIInPortMessage(nullptr, 1, nullptr, 0, 0, -1, 0, 1, nullptr);
  m_state.midi.fetch_and(~kMidiAttached);
  // Removed last, since the closing messages above still have to reach this client.
  SetMIDIInputCallback(nullptr, 0);
  return S_OK;
}

// Attaches a client to the listed playback ports, leaving the preview and metronome ports alone.
// As in AttachMIDIPlayback, the client is asked by a direct call first and installed if it does
// not refuse.
HRESULT CQKMixer::AttachMIDIPorts(QkMixerMIDICallback f, ULONGLONG x) {
  if (!m_midiPlayback) return S_OK;
  BYTE record[192] = {};
  MdPut<DWORD>(record, 0, 192);
  MdPut<void*>(record, 8, static_cast<IQKMixer*>(this));
  HRESULT hr = f ? HRESULT(f(record, 0, x, kAll, 0, 0)) : S_OK;
  if (hr < 0) return hr;
  SetMIDIInputCallback(f, x);
  for (INT i = 0; i < MdCount(m_midiPlayback) && hr >= 0; ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if ((p->State() & CMIDIMixIn::kEnabled) && !(p->State() & CMIDIMixIn::kOpen)) hr = p->Open();
  }
  if (hr < 0) {
    // Set before the undo, because DetachMIDIPorts answers S_FALSE and does nothing without this
    // bit; some ports may already be open.
    m_state.midi.fetch_or(kMidiAttached);
    DetachMIDIPorts();
    return hr;
  }
  m_state.midi.fetch_or(kMidiAttached);
  return S_OK;
}

// Closes the listed ports and hands back the client's answer to the final message. That answer
// does not stop the detach: the bit and the callback are cleared whatever it is.
HRESULT CQKMixer::DetachMIDIPorts() {
  if (!m_midiPlayback) return S_OK;
  if (!(m_state.midi.load() & kMidiAttached)) return S_FALSE;
  const DWORD options = m_options.load();
  for (INT i = 0; i < MdCount(m_midiPlayback); ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if (Has(p->State(), kInEO) && !InKeptOpen(p, options)) p->Close();
  }
  const HRESULT hr = HasMIDIInputCallback() ? PostMIDIInPortMessage(nullptr, 1, nullptr, 0, 0, -1, 0, 1, nullptr) : S_FALSE;
  m_state.midi.fetch_and(~kMidiAttached);
  SetMIDIInputCallback(nullptr, 0);
  return hr;
}

// ---- MIDI host -------------------------------------------------------------------------------------

HRESULT CQKMixer::AttachMIDIHost(void* positionRecord, LONGLONG playLength) {
  // Brings the mixer up under a MIDI host: length, busses, ports, devices, cue and start, each
  // tried if what came before succeeded. A failure at any point runs the whole of DetachMIDIHost,
  // which also clears the host bit set on the next line.
  HRESULT hr = SetPlayLength(playLength);
  m_state.host.fetch_or(QKHOST_MIDI_HOST);
  if (SUCCEEDED(hr)) hr = PrepareBusses();
  if (SUCCEEDED(hr)) {
    SendHostMessage(MIXERCB_DEVICES_OPENED, 0, &m_cb.wfxMix);
    hr = PrepareMIDIPorts();
  }
  for (INT i = 0; SUCCEEDED(hr) && i < MdCount(m_midiPlayback); ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if (!(p->State() & CMIDIMixIn::kPrepared)) continue;
    const HRESULT d = p->OpenDevice();
    if (d != S_OK) {
      hr = d;
      break;
    }
  }
  // The position is the first eight bytes of the record; without a record play starts at 0.
  const LONGLONG position = positionRecord ? MdGet<LONGLONG>(positionRecord, 0) : 0;
  if (SUCCEEDED(hr)) hr = CuePlay(position, 1);
  if (SUCCEEDED(hr)) hr = StartPlay(position, 1);
  if (FAILED(hr)) {
    DetachMIDIHost(0, 0, 0);
    return hr;
  }
  return S_OK;
}

// Takes the steps of AttachMIDIHost back in reverse: play stops before devices close, and devices
// close before ports and busses are unprepared. It does not ask how far the attach came, so it
// also serves as its failure path. The three arguments are not used.
HRESULT CQKMixer::DetachMIDIHost(ULONGLONG, ULONGLONG, ULONGLONG) {
  StopPlay();
  for (INT i = 0; i < MdCount(m_midiPlayback); ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if (p->State() & CMIDIMixIn::kDeviceOpen) p->CloseDevice();
  }
  UnprepareMIDIPorts();
  UnprepareBusses();
  m_state.host.fetch_and(~QKHOST_MIDI_HOST);
  return S_OK;
}

// The MIDI driver classes reach the host through the registry's host helper: it gets the value as
// its host, and the owner's record then names this mixer as the one whose state gates the calls.
HRESULT CQKMixer::AttachMIDIHostHelper(ULONGLONG value) {
  // Needs an owner that already has a MIDI host record; otherwise it answers S_FALSE and changes
  // nothing.
  if (m_owner == nullptr || m_owner->HasMIDIHostRecord() != S_OK) return S_FALSE;
  IMIDIClasses* registry = nullptr;
  HRESULT hr = m_owner->QueryAudioInterface(IID_IMIDIClasses, reinterpret_cast<void**>(&registry));
  if (FAILED(hr)) return hr;
  if (registry == nullptr) return E_NOINTERFACE;
  IMIDIClassHostHelper* helper = nullptr;
  hr = registry->GetInterface(IID_IMIDIClassHostHelper, reinterpret_cast<void**>(&helper));
  if (SUCCEEDED(hr) && helper == nullptr) hr = E_NOINTERFACE;
  // The value is an interface pointer carried as an integer, so it has to be a valid
  // IMIDIClassHostHelper pointer or zero.
  if (SUCCEEDED(hr)) hr = helper->SetHost(reinterpret_cast<IMIDIClassHostHelper*>(static_cast<ULONG_PTR>(value)));
  // The owner's record is pointed at this mixer after the helper took its host, and the flag
  // remembers that this mixer is the one named there.
  if (SUCCEEDED(hr) && m_owner->SetMIDIHostMixer(static_cast<IQKMixer*>(this)) == S_OK)
    m_midiHostRecordSet.store(true);
  if (helper) helper->Release();
  registry->Release();
  return hr;
}

// ---- connect and disconnect --------------------------------------------------------------------------

HRESULT CQKMixer::ConnectMIDIPorts() {
  // Opens the ports in the order playback, metronome, preview synth, record, telling the clients
  // along the way. Without a playback client nothing is connected, the record ports included. A
  // negative result at any stage disconnects everything; S_FALSE is no failure, but it ends the
  // loop it occurs in and keeps that group's state bit clear.
  if (!HasMIDIInputCallback()) return S_FALSE;
  HRESULT hr = PostMIDIInPortMessage(nullptr, 0, nullptr, 0, 0, -1, 0, 1, nullptr);
  if (hr < 0) {
    DisconnectMIDIPorts();
    return hr;
  }
  for (INT i = 0; i < MdCount(m_midiPlayback) && hr == S_OK; ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if ((p->State() & CMIDIMixIn::kEnabled) && !(p->State() & CMIDIMixIn::kOpen)) hr = p->Open();
  }
  if (hr == S_OK) m_state.midi.fetch_or(kMidiAttached);
  else m_state.midi.fetch_and(~kMidiAttached);
  if (hr >= 0 && m_metronomePort && (m_metronomePort->State() & CMIDIMixIn::kEnabled) &&
      !(m_metronomePort->State() & CMIDIMixIn::kOpen)) {
    PostMIDIInPortMessage(nullptr, 56, nullptr, 0, 0, -1, 0, 1, nullptr);
    hr = m_metronomePort->Open();
  }
  if (hr >= 0 && m_previewSynthPort && (m_previewSynthPort->State() & CMIDIMixIn::kEnabled) &&
      !(m_previewSynthPort->State() & CMIDIMixIn::kOpen)) {
    PostMIDIInPortMessage(nullptr, 14, nullptr, 0, 0, -1, 0, 1, nullptr);
    hr = m_previewSynthPort->Open();
    if (hr == S_OK) m_state.midi.fetch_or(kMidiPreviewOpen);
    else m_state.midi.fetch_and(~kMidiPreviewOpen);
  }
  if (hr < 0) {
    DisconnectMIDIPorts();
    return hr;
  }
  // Without a record client hr keeps the result of the stage before, and the loop below opens
  // record ports when that was S_OK.
  if (HasMIDIRecordCallback()) hr = PostMIDIOutPortMessage(nullptr, 35, nullptr, 0, 0, -1, 1, nullptr);
  for (INT i = 0; i < MdCount(m_midiRecord) && hr == S_OK; ++i) {
    CMIDIMixOut* p = MdOut(m_midiRecord, i);
    if ((p->State() & CMIDIMixOut::kEnabled) && !(p->State() & CMIDIMixOut::kOpen)) hr = p->Open();
  }
  if (hr == S_OK) m_state.midi.fetch_or(kMidiRecordOpen);
  else m_state.midi.fetch_and(~kMidiRecordOpen);
  if (hr < 0) {
    DisconnectMIDIPorts();
    return hr;
  }
  return hr;
}

// Closes what ConnectMIDIPorts opened, passing over listed and record ports that are kept open.
// The callbacks stay installed, unlike in DetachMIDIPlayback, so the same clients can be connected
// again.
HRESULT CQKMixer::DisconnectMIDIPorts() {
  const DWORD options = m_options.load();
  const bool playback = HasMIDIInputCallback();
  if (m_previewSynthPort && (m_previewSynthPort->State() & CMIDIMixIn::kEnabled)) m_previewSynthPort->Close();
  if (playback) PostMIDIInPortMessage(nullptr, 15, nullptr, 0, 0, -1, 0, 1, nullptr);
  m_state.midi.fetch_and(~kMidiPreviewOpen);
  if (m_metronomePort && (m_metronomePort->State() & CMIDIMixIn::kEnabled)) {
    m_metronomePort->Close();
    if (playback) PostMIDIInPortMessage(nullptr, 57, nullptr, 0, 0, -1, 0, 1, nullptr);
  }
  for (INT i = 0; i < MdCount(m_midiPlayback); ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if (Has(p->State(), kInEO) && !InKeptOpen(p, options)) p->Close();
  }
  if (playback) PostMIDIInPortMessage(nullptr, 1, nullptr, 0, 0, -1, 0, 1, nullptr);
  m_state.midi.fetch_and(~kMidiAttached);
  for (INT i = 0; i < MdCount(m_midiRecord); ++i) {
    CMIDIMixOut* p = MdOut(m_midiRecord, i);
    if (Has(p->State(), kOutEO) && !p->KeptOpen()) p->Close();
  }
  if (HasMIDIRecordCallback()) PostMIDIOutPortMessage(nullptr, 36, nullptr, 0, 0, -1, 1, nullptr);
  m_state.midi.fetch_and(~kMidiRecordOpen);
  return S_OK;
}

// ---- prepare and unprepare ---------------------------------------------------------------------------

HRESULT CQKMixer::PrepareMIDIPorts() {
  // The run bit makes a repeated call cheap and keeps the clients from hearing the prepare
  // messages twice.
  if (m_state.run.load() & QKRUN_MIDI_PREPARED) return S_OK;
  HRESULT hr = S_OK;
  for (INT i = 0; i < MdCount(m_midiPlayback) && hr == S_OK; ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if (Has(p->State(), kInEO) && !(p->State() & CMIDIMixIn::kPrepared)) hr = p->Prepare();
  }
  if (hr < 0) {
    UnprepareMIDIPorts();
    return hr;
  }
  // From here the client's answer decides the playback side: S_OK sets kMidiPrepared, S_FALSE
  // (also used when there is no client) clears it, and a negative answer undoes the ports just
  // prepared.
  hr = HasMIDIInputCallback() ? PostMIDIInPortMessage(nullptr, 4, nullptr, 0, 0, -1, 0, 1, nullptr) : S_FALSE;
  if (hr < 0) {
    UnprepareMIDIPorts();
    return hr;
  }
  if (hr == S_OK) m_state.midi.fetch_or(kMidiPrepared);
  else m_state.midi.fetch_and(~kMidiPrepared);
  // The two synth ports have their own messages, 60 and 18, sent after the port is prepared;
  // UnprepareMIDIPorts sends 61 and 19 for the same two.
  for (auto [port, code] : {std::pair<CMIDIMixIn*, DWORD>{m_metronomePort, 60}, {m_previewSynthPort, 18}}) {
    if (!port || !Has(port->State(), kInEO) || (port->State() & CMIDIMixIn::kPrepared)) continue;
    HRESULT r = port->Prepare();
    if (r >= 0) r = PostMIDIInPortMessage(nullptr, code, nullptr, 0, 0, -1, 0, 1, nullptr);
    if (r < 0) {
      UnprepareMIDIPorts();
      return r;
    }
  }
  if (!HasMIDIRecordCallback()) {
    m_state.midi.fetch_and(~kMidiRecordPrepared);
  } else {
    hr = PostMIDIOutPortMessage(nullptr, 37, nullptr, 0, 0, -1, 1, nullptr);
    if (hr < 0) return hr;
    for (INT i = 0; i < MdCount(m_midiRecord) && hr == S_OK; ++i) {
      CMIDIMixOut* p = MdOut(m_midiRecord, i);
      if (Has(p->State(), kOutEO) && !(p->State() & CMIDIMixOut::kPrepared)) hr = p->Prepare();
    }
    if (hr == S_OK) m_state.midi.fetch_or(kMidiRecordPrepared);
    else m_state.midi.fetch_and(~kMidiRecordPrepared);
  }
  // One prepared side is enough: with playback at S_FALSE and recording at S_OK the run bit is set
  // and the answer is S_OK. With neither the answer is S_FALSE, which OpenMIDIDevices does not
  // treat as a failure.
  const bool any = (m_state.midi.load() & (kMidiPrepared | kMidiRecordPrepared)) != 0;
  if (any) m_state.run.fetch_or(QKRUN_MIDI_PREPARED);
  else m_state.run.fetch_and(~QKRUN_MIDI_PREPARED);
  return any ? S_OK : S_FALSE;
}

// Works from the record side back to the playback side. Ports that are kept open stay prepared,
// yet the mixer's own bits are cleared, so the next PrepareMIDIPorts runs in full and skips those
// ports by their own prepared state.
HRESULT CQKMixer::UnprepareMIDIPorts() {
  const DWORD options = m_options.load();
  if (HasMIDIRecordCallback()) PostMIDIOutPortMessage(nullptr, 38, nullptr, 0, 0, -1, 1, nullptr);
  for (INT i = 0; i < MdCount(m_midiRecord); ++i) {
    CMIDIMixOut* p = MdOut(m_midiRecord, i);
    if (Has(p->State(), kOutEOP) && !p->KeptOpen()) p->Unprepare();
  }
  m_state.midi.fetch_and(~kMidiRecordPrepared);
  for (auto [port, code] : {std::pair<CMIDIMixIn*, DWORD>{m_metronomePort, 61}, {m_previewSynthPort, 19}}) {
    if (!port || !Has(port->State(), kInEOP) || InKeptOpen(port, options)) continue;
    port->Unprepare();
    if (HasMIDIInputCallback()) PostMIDIInPortMessage(nullptr, code, nullptr, 0, 0, -1, 0, 1, nullptr);
  }
  for (INT i = 0; i < MdCount(m_midiPlayback); ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if (Has(p->State(), kInEOP) && !InKeptOpen(p, options)) p->Unprepare();
  }
  m_state.midi.fetch_and(~kMidiPrepared);
  if (HasMIDIInputCallback()) PostMIDIInPortMessage(nullptr, 5, nullptr, 0, 0, -1, 0, 1, nullptr);
  m_state.run.fetch_and(~QKRUN_MIDI_PREPARED);
  return S_OK;
}

// ---- devices ---------------------------------------------------------------------------------------

HRESULT CQKMixer::OpenMIDIPortDevices() {
  // Brings the devices up in three rounds, open, cue and start, each finished for all ports before
  // the next begins, with a step of the MIDI class between them. Each round picks ports by the
  // state bit of the round before.
  HRESULT hr = m_midiClass ? m_midiClass->Reserved8() : S_OK;  // class step 7
  for (INT i = 0; i < MdCount(m_midiPlayback); ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if (p->State() & (CMIDIMixIn::kEnabled | CMIDIMixIn::kPrepared)) p->OpenDevice();
  }
  for (CMIDIMixIn* p : {m_metronomePort, m_previewSynthPort}) {
    // The two synth ports may have no device and are then passed over. A failed open here closes
    // all devices again, while the list loops do not look at the result: a port without
    // kDeviceOpen is simply left out of the cue round.
    if (!p || !Has(p->State(), CMIDIMixIn::kEnabled | CMIDIMixIn::kPrepared) || !p->Device()) continue;
    const HRESULT d = p->OpenDevice();
    if (FAILED(d)) {
      CloseMIDIPortDevices();
      return d;
    }
  }
  for (INT i = 0; i < MdCount(m_midiRecord); ++i) {
    CMIDIMixOut* p = MdOut(m_midiRecord, i);
    if (p->State() & (CMIDIMixOut::kEnabled | CMIDIMixOut::kPrepared)) p->OpenDevice();
  }
  if (m_midiClass) m_midiClass->Reserved10();  // class step 9
  hr = S_OK;
  // False without a device or when the device does not answer the query, so such a port is neither
  // cued nor started here. A device that reports 3 is opened above but left out of the two later
  // rounds.
  auto modelNot3 = [](CMIDIMixIn* p) {
    DWORD k = 0;
    return p->Device() && SUCCEEDED(p->Device()->IsDevice(&k)) ? k != 3 : false;
  };
  for (INT i = 0; i < MdCount(m_midiPlayback) && hr == S_OK; ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if ((p->State() & CMIDIMixIn::kDeviceOpen) && modelNot3(p)) hr = p->CueDevice(0);
  }
  for (CMIDIMixIn* p : {m_metronomePort, m_previewSynthPort})
    if (hr == S_OK && p && (p->State() & CMIDIMixIn::kDeviceOpen) && modelNot3(p)) hr = p->CueDevice(0);
  for (INT i = 0; i < MdCount(m_midiRecord) && SUCCEEDED(hr); ++i) {
    CMIDIMixOut* p = MdOut(m_midiRecord, i);
    if (p->State() & CMIDIMixOut::kDeviceOpen) hr = p->CueDevice();
  }
  if (SUCCEEDED(hr) && m_midiClass) hr = m_midiClass->Reserved12();  // class step 11
  for (INT i = 0; i < MdCount(m_midiPlayback) && SUCCEEDED(hr); ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if ((p->State() & CMIDIMixIn::kDeviceCued) && modelNot3(p)) hr = p->StartDevice(0);
  }
  for (CMIDIMixIn* p : {m_metronomePort, m_previewSynthPort})
    if (SUCCEEDED(hr) && p && (p->State() & CMIDIMixIn::kDeviceCued) && modelNot3(p)) hr = p->StartDevice(0);
  for (INT i = 0; i < MdCount(m_midiRecord) && SUCCEEDED(hr); ++i) {
    CMIDIMixOut* p = MdOut(m_midiRecord, i);
    if (p->State() & CMIDIMixOut::kDeviceCued) hr = p->StartDevice();
  }
  if (SUCCEEDED(hr)) {
    const HRESULT step = m_midiClass ? m_midiClass->Reserved13() : S_OK;  // class step 12
    // Without a class the step counts as S_OK and the bit is set. Any other success code clears
    // it, and the devices stay started.
    if (step == S_OK) m_state.run.fetch_or(kRunMIDIClassStarted);
    else m_state.run.fetch_and(~kRunMIDIClassStarted);
  }
  if (FAILED(hr)) {
    CloseMIDIPortDevices();
    return hr;
  }
  return S_OK;
}

// Stops every running device before closing any, mirroring the rounds of OpenMIDIPortDevices.
// Listed and record ports that are kept open are left running; the metronome and preview synth
// ports are closed regardless.
HRESULT CQKMixer::CloseMIDIPortDevices() {
  const DWORD options = m_options.load();
  // Either option is enough: with shared playback alone, the class steps 13, 10 and 8 are all left
  // out, because the class still serves the ports that stay open.
  const bool shared = (options & (kOptPlaybackShared | kOptRecordShared)) != 0;
  if (!shared && m_midiClass) m_midiClass->Reserved14();  // class step 13
  for (CMIDIMixIn* p : {m_metronomePort, m_previewSynthPort})
    if (p && (p->State() & CMIDIMixIn::kDeviceStarted)) p->StopDevice();
  for (INT i = 0; i < MdCount(m_midiPlayback); ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if ((p->State() & CMIDIMixIn::kDeviceStarted) && !InKeptOpen(p, options)) p->StopDevice();
  }
  for (INT i = 0; i < MdCount(m_midiRecord); ++i) {
    CMIDIMixOut* p = MdOut(m_midiRecord, i);
    if ((p->State() & CMIDIMixOut::kDeviceRunning) && !p->KeptOpen()) p->StopDevice();
  }
  if (!shared && m_midiClass) m_midiClass->Reserved11();  // class step 10
  for (CMIDIMixIn* p : {m_metronomePort, m_previewSynthPort})
    if (p && (p->State() & CMIDIMixIn::kDeviceOpen)) p->CloseDevice();
  for (INT i = 0; i < MdCount(m_midiPlayback); ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if ((p->State() & CMIDIMixIn::kDeviceOpen) && !InKeptOpen(p, options)) p->CloseDevice();
  }
  for (INT i = 0; i < MdCount(m_midiRecord); ++i) {
    CMIDIMixOut* p = MdOut(m_midiRecord, i);
    if ((p->State() & CMIDIMixOut::kDeviceOpen) && !p->KeptOpen()) p->CloseDevice();
  }
  if (!shared && m_midiClass) m_midiClass->Reserved9();  // class step 8
  if (shared) m_state.run.fetch_or(kRunMIDIClassStarted);
  else m_state.run.fetch_and(~kRunMIDIClassStarted);
  return S_OK;
}

// Withdraws the device requests. The tests on the listed ports ask for the prepared state, so this
// has to run before UnprepareMIDIPorts, as both callers arrange it.
void CQKMixer::ClearRequestedBits() {
  const DWORD options = m_options.load();
  if (m_previewPort) m_previewPort->SetDeviceRequested(false);
  for (INT i = 0; i < MdCount(m_midiPlayback); ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if (Has(p->State(), kInEOP | CMIDIMixIn::kDeviceRequested) && !InKeptOpen(p, options)) p->SetDeviceRequested(false);
  }
  for (INT i = 0; i < MdCount(m_midiRecord); ++i) {
    CMIDIMixOut* p = MdOut(m_midiRecord, i);
    if (Has(p->State(), kOutEOP | CMIDIMixOut::kDeviceRequested) && !p->KeptOpen()) p->SetDeviceRequested(false);
  }
}

// Prepares the ports, marks the wanted devices as requested, then opens, cues and starts them. The
// run bit is set once all of it succeeded, so a call while the devices are open returns at once
// and a failed call can be repeated.
HRESULT CQKMixer::OpenMIDIDevices() {
  if (m_state.run.load() & QKRUN_MIDI_OPEN) return S_OK;
  HRESULT hr = PrepareMIDIPorts();
  if (hr >= 0) {
    for (INT i = 0; i < MdCount(m_midiPlayback); ++i) {
      CMIDIMixIn* p = MdIn(m_midiPlayback, i);
      if (Has(p->State(), kInEO) && !(p->State() & CMIDIMixIn::kDeviceRequested)) p->SetDeviceRequested(true);
    }
    for (CMIDIMixIn* p : {m_metronomePort, m_previewSynthPort})
      if (p && Has(p->State(), kInEO) && !(p->State() & CMIDIMixIn::kDeviceRequested)) p->SetDeviceRequested(true);
    for (INT i = 0; i < MdCount(m_midiRecord); ++i) {
      CMIDIMixOut* p = MdOut(m_midiRecord, i);
      // Record ports must be prepared before their device is requested, whereas the playback ports
      // above need to be enabled and open.
      if (Has(p->State(), kOutEOP) && !(p->State() & CMIDIMixOut::kDeviceRequested)) p->SetDeviceRequested(true);
    }
    hr = OpenMIDIPortDevices();
    if (SUCCEEDED(hr)) {
      m_state.run.fetch_or(QKRUN_MIDI_OPEN);
      return S_OK;
    }
  }
  // Nothing stays half open: devices closed, requests withdrawn, ports unprepared.
  CloseMIDIPortDevices();
  ClearRequestedBits();
  m_state.run.fetch_and(~QKRUN_MIDI_OPEN);
  UnprepareMIDIPorts();
  return hr;
}

// Runs the same steps as the failure path of OpenMIDIDevices, without asking for the open bit
// first; each step picks its ports by their own state.
HRESULT CQKMixer::CloseMIDIDevices() {
  CloseMIDIPortDevices();
  ClearRequestedBits();
  m_state.run.fetch_and(~QKRUN_MIDI_OPEN);
  return UnprepareMIDIPorts();
}

// ---- cue, start, stop --------------------------------------------------------------------------------

HRESULT CQKMixer::CueMIDIPorts(LONGLONG p, DWORD u, const tQKDEVTIMEINFO* r) {
  // Cues the prepared ports at a position, tells the client, and records the position as the start
  // of play. The results of the listed ports and record ports are not collected; the answer is the
  // client's when one is installed, otherwise the metronome's.
  HRESULT kept = S_OK;
  for (INT i = 0; i < MdCount(m_midiPlayback); ++i) {
    CMIDIMixIn* port = MdIn(m_midiPlayback, i);
    const DWORD s = port->State();
    // Skips a port that is cued and waiting, but cues one again that is already playing.
    if (Has(s, kInEOP) && (!(s & CMIDIMixIn::kCued) || (s & CMIDIMixIn::kPlaying))) port->Cue(p, u, r);
  }
  if (m_metronomePort) {
    const DWORD s = m_metronomePort->State();
    if (Has(s, kInEOP) && (!(s & CMIDIMixIn::kCued) || (s & CMIDIMixIn::kPlaying))) kept = m_metronomePort->Cue(p, u, r);
  }
  if (HasMIDIInputCallback()) kept = PostMIDIInPortMessage(nullptr, 4, nullptr, 0, 0, p, 0, u, r);
  for (INT i = 0; i < MdCount(m_midiRecord); ++i) {
    CMIDIMixOut* port = MdOut(m_midiRecord, i);
    const DWORD s = port->State();
    if (Has(s, kOutEOP) && (!(s & CMIDIMixOut::kCued) || (s & CMIDIMixOut::kRecording))) port->Cue(p, u, r);
  }
  LONGLONG position = p;
  // Units of 1 mean 100-ns steps, turned here into sample frames and rounded to the nearest: 5000
  // steps at 44100 Hz are 22.05 frames, and adding 0.5 before the cut gives 22. In other units the
  // position is kept as it came.
  if (u == 1) position = LONGLONG(double(m_cb.wfxMix.nSamplesPerSec) * double(p) * 1e-7 + 0.5);
  m_midiPlayPosition = position;
  m_midiPlayAnchor = position;
  Lock();
  // Both cue bits are set in one change under the lock, so a thread that holds the lock does not
  // see them change while it works.
  m_state.midi.fetch_or(kMidiCuedA | kMidiCuedB);
  Unlock();
  if (kept < 0) {
    StopMIDIPorts(r);
    return kept;
  }
  return kept;
}

// Starts the ports that were cued, with message 6 to the client before the first port starts and
// message 7 after the playback ports did. A negative answer to either, or a metronome that fails,
// stops everything again. A call while started does nothing.
HRESULT CQKMixer::StartMIDIPorts(LONGLONG p, DWORD u, const tQKDEVTIMEINFO* r) {
  if (m_state.midi.load() & kMidiStarted) return S_OK;
  HRESULT hr = HasMIDIInputCallback() ? PostMIDIInPortMessage(nullptr, 6, nullptr, 0, 0, p, 0, u, r) : S_OK;
  if (hr < 0) {
    StopMIDIPorts(r);
    return hr;
  }
  const DWORD need = kInEOP | CMIDIMixIn::kCued;
  for (INT i = 0; i < MdCount(m_midiPlayback); ++i) {
    CMIDIMixIn* port = MdIn(m_midiPlayback, i);
    if (Has(port->State(), need) && !(port->State() & CMIDIMixIn::kPlaying)) port->Start(p, u, r);
  }
  if (m_metronomePort && Has(m_metronomePort->State(), need) && !(m_metronomePort->State() & CMIDIMixIn::kPlaying)) {
    hr = m_metronomePort->Start(p, u, r);
    if (hr < 0) {
      StopMIDIPorts(r);
      return hr;
    }
  }
  hr = HasMIDIInputCallback() ? PostMIDIInPortMessage(nullptr, 7, nullptr, 0, 0, p, 0, u, r) : S_OK;
  if (hr < 0) {
    StopMIDIPorts(r);
    return hr;
  }
  for (INT i = 0; i < MdCount(m_midiRecord); ++i) {
    CMIDIMixOut* port = MdOut(m_midiRecord, i);
    if (Has(port->State(), kOutEOP | CMIDIMixOut::kCued) && !(port->State() & CMIDIMixOut::kRecording))
      port->Start(p, u, r);
  }
  Lock();
  // The cued bits give way to the started bits inside one lock, so a thread that takes the lock
  // sees either state but not the gap between them.
  m_state.midi.fetch_and(~(kMidiCuedA | kMidiCuedB));
  m_state.midi.fetch_or(kMidiStarted | kMidiRecordStarted);
  Unlock();
  return S_OK;
}

HRESULT CQKMixer::StopMIDIPorts() { return StopMIDIPorts(nullptr); }

// Stops the record ports first, then the playback ports and the metronome, with message 8 before
// the playback ports stop and 9 after. It works with no time record and in any state, so cue and
// start use it to undo a failure.
HRESULT CQKMixer::StopMIDIPorts(const tQKDEVTIMEINFO* r) {
  Lock();
  // Cleared before any port is stopped, so a thread that checks these bits under the lock already
  // finds the ports stopping.
  m_state.midi.fetch_and(~(kMidiStarted | kMidiRecordStarted));
  Unlock();
  DWORD units = 1;
  LONGLONG position = 0;
  if (r) {
    units = MdGet<DWORD>(r, 8);
    // The record holds the position twice, and the units word at offset 8 picks one: at offset 24
    // for units of 1, at 168 for others. With no record the ports stop at position 0 in units of
    // 1.
    position = units == 1 ? MdGet<LONGLONG>(r, 24) : MdGet<LONGLONG>(r, 168);
  }
  for (INT i = 0; i < MdCount(m_midiRecord); ++i) {
    CMIDIMixOut* port = MdOut(m_midiRecord, i);
    if (Has(port->State(), kOutEOP | CMIDIMixOut::kRecording)) port->Stop(position, units, r);
  }
  m_state.midi.fetch_and(~kMidiRecordStarted);
  if (HasMIDIInputCallback()) PostMIDIInPortMessage(nullptr, 8, nullptr, 0, 0, position, 0, units, r);
  auto stopOne = [&](CMIDIMixIn* port) {
    const DWORD s = port->State();
    // Either bit will do, so a port that was cued but not started is stopped too; the record ports
    // above must be recording.
    if (Has(s, kInEOP) && (s & (CMIDIMixIn::kCued | CMIDIMixIn::kPlaying))) port->Stop(position, units, r);
  };
  for (INT i = 0; i < MdCount(m_midiPlayback); ++i) stopOne(MdIn(m_midiPlayback, i));
  if (m_metronomePort) stopOne(m_metronomePort);
  m_state.midi.fetch_and(~kMidiStarted);
  if (HasMIDIInputCallback()) PostMIDIInPortMessage(nullptr, 9, nullptr, 0, 0, position, 0, units, r);
  return S_OK;
}

// ---- monitoring ------------------------------------------------------------------------------------

HRESULT CQKMixer::StartMonitor() {
  // Turns on monitoring without play: MIDI ports are activated, busses armed, and armed output
  // ports put on hold. It does nothing while playing or already monitoring. Processing is held off
  // while the busses change, unless the transport runs, in which case it is left alone.
  const DWORD mode = m_state.mode.load();
  if (mode & (QKMODE_PLAYING | QKMODE_MONITORING)) return S_OK;
  const bool transport = (mode & QKMODE_TRANSPORT_RUNNING) != 0;
  Lock();
  if (!transport) SetProcessingEnabled(0);
  // Marks the change in progress; the last block swaps it for QKMODE_MONITORING once the ports and
  // busses are set up.
  m_state.mode.fetch_or(QKMODE_MONITOR_ON);
  Unlock();
  for (INT i = 0; i < MdCount(m_midiPlayback); ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if (Has(p->State(), kInEO) && !(p->State() & CMIDIMixIn::kActive)) Activate(p);
  }
  for (INT i = 0; i < MdCount(m_synthBusses); ++i)
    if (MdBusFlags(MdBus(m_synthBusses, i)) & QKBUS_ACTIVE) MdBus(m_synthBusses, i)->Arm(0);
  m_state.midi.fetch_or(kMidiMonitor);
  SendHostMessage(MIXERCB_MONITOR_STARTED);
  SendHostMessage(MIXERCB_MONITOR_BLOCK, 0, &m_cb.wfxMix);
  for (INT i = 0; i < MdCount(m_midiRecord); ++i) {
    CMIDIMixOut* p = MdOut(m_midiRecord, i);
    if (Has(p->State(), kOutEO) && !(p->State() & CMIDIMixOut::kActive)) p->Activate();
  }
  m_state.mode.fetch_or(QKMODE_MONITOR_MIDI);
  for (INT i = 0; i < MdCount(m_fxBusses); ++i) {
    if (!(MdBusFlags(MdBus(m_fxBusses, i)) & QKBUS_ACTIVE)) continue;
    const HRESULT hr = MdBus(m_fxBusses, i)->Arm(0);
    if (FAILED(hr)) return hr;
  }
  for (INT i = 0; i < MdCount(m_inputBusses); ++i)
    if (MdBusFlags(MdBus(m_inputBusses, i)) & QKBUS_ACTIVE) MdBus(m_inputBusses, i)->Arm(0);
  for (INT i = 0; i < MdCount(m_hardwareBusses); ++i) {
    if (!(MdBusFlags(MdBus(m_hardwareBusses, i)) & QKBUS_ACTIVE)) continue;
    if (FAILED(MdBus(m_hardwareBusses, i)->Arm(0))) break;
  }
  bool portMonitor = false;
  for (INT i = 0; i < MdCount(m_ports); ++i) {
    auto* port = static_cast<CQKMixerOut*>(MdPort(m_ports, i));
    if (!(port->Flags() & QKPORT_ARMED)) continue;
    // A port that cannot be held ends this loop but not the monitoring. The port-monitor bit below
    // then tells whether at least one port was held before that.
    if (FAILED(port->SetHold())) break;
    portMonitor = true;
  }
  Lock();
  m_state.mode.fetch_and(~(QKMODE_MONITOR_ON | QKMODE_PORT_MONITOR));
  // The mode bits change before processing is enabled again, inside the same lock, so the first
  // block processed already finds the monitoring state.
  m_state.mode.fetch_or(QKMODE_MONITORING | (portMonitor ? QKMODE_PORT_MONITOR : 0u));
  if (!transport) SetProcessingEnabled(1);
  Unlock();
  return S_OK;
}

// Takes monitoring down from the output back to the sources: port holds, hardware, input and
// effect busses, record ports, synth busses, playback ports. While playing it does nothing. The
// answer is the result of the last call that set hr, so a later success replaces an earlier
// failure.
HRESULT CQKMixer::StopMonitor() {
  if (m_state.mode.load() & QKMODE_PLAYING) return S_OK;
  Lock();
  // Read under the lock and kept, because the monitoring bits are cleared just below while the
  // stop message and the processing switch still depend on the earlier state.
  const DWORD mode = m_state.mode.load();
  const bool transport = (mode & QKMODE_TRANSPORT_RUNNING) != 0;
  if (!transport) SetProcessingEnabled(0);
  m_state.mode.fetch_and(~(QKMODE_MONITORING | QKMODE_PORT_MONITOR));
  Unlock();
  if (mode & QKMODE_MONITORING) SendHostMessage(MIXERCB_MONITOR_STOPPED);
  HRESULT hr = S_OK;
  for (INT i = 0; i < MdCount(m_ports) && SUCCEEDED(hr); ++i) {
    auto* port = static_cast<CQKMixerOut*>(MdPort(m_ports, i));
    if (port->Flags() & QKPORT_HOLD) hr = port->ClearHold();
  }
  // Disarms the armed busses of a list and writes into the outer hr. With stop set, the first
  // failure ends that list; the lists after it are still worked through.
  auto disarm = [&](tQKLIST* list, bool stop) {
    for (INT i = 0; i < MdCount(list); ++i) {
      if (!(MdBusFlags(MdBus(list, i)) & QKBUS_ARMED)) continue;
      hr = MdBus(list, i)->Disarm(0);
      if (stop && FAILED(hr)) return;
    }
  };
  disarm(m_hardwareBusses, true);
  disarm(m_inputBusses, false);
  disarm(m_fxBusses, true);
  const DWORD options = m_options.load();
  for (INT i = 0; i < MdCount(m_midiRecord); ++i) {
    CMIDIMixOut* p = MdOut(m_midiRecord, i);
    // Ports kept open stay active, here and among the playback ports below, so shared devices go
    // on running after monitoring ends.
    if (Has(p->State(), kOutEO | CMIDIMixOut::kActive) && !p->KeptOpen()) hr = p->Deactivate();
  }
  disarm(m_synthBusses, false);
  for (INT i = 0; i < MdCount(m_midiPlayback); ++i) {
    CMIDIMixIn* p = MdIn(m_midiPlayback, i);
    if (Has(p->State(), kInEO | CMIDIMixIn::kActive) && !InKeptOpen(p, options)) hr = Deactivate(p);
  }
  Lock();
  m_state.mode.fetch_and(~QKMODE_MONITOR_MIDI);
  if (!transport) SetProcessingEnabled(1);
  Unlock();
  return hr;
}
