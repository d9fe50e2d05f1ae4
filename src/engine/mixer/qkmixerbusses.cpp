// The mixer's bus management: creating and removing main, FX and input busses, their numbers and
// names, the send matrix over all busses, the solo pass, the lookups, the routing tables and the
// bus and port enumerators.
#include <initializer_list>
#include <new>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerout.h"

namespace {
INT BusListCount(const tQKLIST* list) { return list ? list->itemCount : 0; }

template <class T>
T* BusListAt(const tQKLIST* list, INT i) {
  // The items are raw pointers read back with no adjustment, so T has to be the pointer type that
  // was stored, and i has to be below the count because nothing checks it here.
  return reinterpret_cast<T**>(list->items)[i];
}

// The downcast holds for the main, input, synth and FX lists, whose entries are CQKVMixerIn
// objects; hardware busses must not be read through it.
CQKVMixerIn* VirtualAt(const tQKLIST* list, INT i) { return static_cast<CQKVMixerIn*>(BusListAt<IQKMixerIn>(list, i)); }

HRESULT BusListAppend(tQKLIST* list, void* item) { return QkList_InsertList(list, list->itemCount, &item, 1); }

bool BusListRemove(tQKLIST* list, const void* item) {
  for (INT i = 0; i < BusListCount(list); ++i)
    if (BusListAt<void>(list, i) == item) return SUCCEEDED(QkList_DeleteList(list, i, 1, FALSE));
  return false;
}

// "BUS %c" and "Input %c": the letter from the list's length after the append.
void LetterName(WCHAR* out, const char16_t* prefix, INT n) {
  INT i = 0;
  for (; prefix[i]; ++i) out[i] = prefix[i];
  // n = 25 gives Z and n = 26 goes on with a. out needs room for the prefix, one letter and the
  // terminator.
  out[i++] = static_cast<WCHAR>(n < 26 ? u'A' + n : u'a' + (n - 26));
  out[i] = 0;
}

void NumberName(WCHAR* out, const char16_t* prefix, INT n) {
  INT i = 0;
  for (; prefix[i]; ++i) out[i] = prefix[i];
  WCHAR digits[12];
  INT d = 0;
  // The digits come out last first and are copied back in reverse: 12 is stored as '2', '1' and
  // written as 12. The do loop lets 0 still give one digit, and 12 places cover any 32-bit INT.
  do {
    digits[d++] = static_cast<WCHAR>(u'0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (d > 0) out[i++] = digits[--d];
  out[i] = 0;
}

bool IsSoloed(const CQKBaseMixerIn* b) { return (b->Flags() & QKBUS_SOLO) != 0; }

// True when `bus` lies on the main-output chain (pair 0 routes) that starts after `from`.
bool OnMainChain(CQKVMixerIn* from, IQKMixerIn* bus) {
  // The walk begins one step past from and follows mask 3, the first channel pair. Hardware ends
  // the chain, which is also what makes the CQKVMixerIn cast below valid, and the 1024 steps stop
  // a route that runs in a circle.
  IQKMixerIn* x = from->GetRouteTarget(3);
  for (INT steps = 0; x != nullptr && steps < 1024; ++steps) {
    if (x == bus) return true;
    if (x->GetBusType() == BUSTYPE_HARDWARE) return false;
    x = static_cast<CQKVMixerIn*>(x)->GetRouteTarget(3);
  }
  return false;
}

constexpr HRESULT kNoInterface = E_NOINTERFACE;
}  // namespace

// ---- creation -----------------------------------------------------------------------------------

CQKVMixerIn* CQKMixer::NewVirtualBus(EBUSTYPE kind) {
  // The bus is built with the present counter value; the Add methods raise the counter only once
  // the bus is in its list, so a failed add uses up no number. Null means out of memory.
  CQKVMixerIn* bus = new (std::nothrow) CQKVMixerIn(this, kind, m_busCounter);
  if (bus) bus->SetIndex(0);
  return bus;
}

IQKMixerIn* CQKMixer::RouteValueTarget(DWORD route) const {
  // The top bit picks the main list, the lower 31 bits the position in it: 0x80000000 is the
  // master, 0x80000002 the third main entry, 1 the second hardware bus. A position past the end
  // gives null, which is also how -1 and -2 come out.
  tQKLIST* list = (route & 0x80000000u) ? m_mainBusses : m_hardwareBusses;
  INT i = static_cast<INT>(route & 0x7FFFFFFFu);
  return i < BusListCount(list) ? BusListAt<IQKMixerIn>(list, i) : nullptr;
}

namespace {
DWORD DefaultMaskOf(IQKMixerIn* target) {
  if (target == nullptr || target->GetBusType() == BUSTYPE_HARDWARE) return 3;
  return static_cast<CQKVMixerIn*>(target)->DefaultMask();
}

HRESULT HandOut(CQKVMixerIn* bus, IQKMixerIn** out) {
  if (out == nullptr) return S_OK;
  return bus->QueryInterface(IID_IQKMixerIn, reinterpret_cast<void**>(out));
}
}  // namespace

void CQKMixer::ApplySendRule(CQKVMixerIn* source, CQKVMixerIn* target) {
  if (source == target) return;
  // Zero is the one answer that allows a send. A refusal or an error takes an existing send off,
  // so calling this again after a route change brings the pair back in line with the rules.
  if (IsSendRefused(source, target) == 0)
    source->AddSend(target);
  else
    source->RemoveSend(target);
}

HRESULT CQKMixer::AddBus(DWORD route, IQKMixerIn** out) {
  ControlHold hold(this);
  if (out) *out = nullptr;
  CQKVMixerIn* bus = NewVirtualBus(BUSTYPE_MAIN);
  if (bus == nullptr) return E_OUTOFMEMORY;
  IQKMixerIn* target = RouteValueTarget(route);
  // Opened after the bus exists, so the out-of-memory return above has nothing to close; from here
  // on each return has to close the guard first.
  int guard = OpenGuard();
  if (target) bus->SetRoute(target, DefaultMaskOf(target));
  HRESULT hr = BusListAppend(m_mainBusses, static_cast<IQKMixerIn*>(bus));
  if (FAILED(hr)) {
    bus->Destroy(1);
    CloseGuard(guard);
    return hr;
  }
  bus->AddRef();
  WCHAR name[16];
  LetterName(name, u"BUS ", m_mainBusses->itemCount);
  bus->SetName(name);
  RenumberBusses();
  // Index 0 is the master, which neither sends nor receives sends. Main busses can be on either
  // side of a send, so both directions are settled.
  for (INT i = 1; i < BusListCount(m_mainBusses); ++i) {
    CQKVMixerIn* other = VirtualAt(m_mainBusses, i);
    if (other == bus) continue;
    ApplySendRule(other, bus);
    ApplySendRule(bus, other);
  }
  for (INT i = 0; i < BusListCount(m_inputBusses); ++i) ApplySendRule(VirtualAt(m_inputBusses, i), bus);
  for (INT i = 0; i < BusListCount(m_synthBusses); ++i) ApplySendRule(VirtualAt(m_synthBusses, i), bus);
  for (INT i = 0; i < BusListCount(m_fxBusses); ++i) ApplySendRule(bus, VirtualAt(m_fxBusses, i));
  RefreshSendMatrix();
  RecomputeSolo();
  m_changeFlags.fetch_or(0x2u);
  HandOut(bus, out);
  ++m_busCounter;
  NotifyHostBus(0x20000u, bus);
  CloseGuard(guard);
  return S_OK;
}

HRESULT CQKMixer::AddFXBus(LONG mainBus, IQKMixerIn** out) {
  ControlHold hold(this);
  if (out) *out = nullptr;
  if (m_state.mode.load() & 0x2u) return S_FALSE;
  CQKVMixerIn* bus = NewVirtualBus(BUSTYPE_FX);
  if (bus == nullptr) return E_OUTOFMEMORY;
  // Kept in a variable because BeginUpdate may close and disconnect the devices these bits
  // describe: testing them again at the end could skip the matching EndUpdate.
  bool bracket = (m_state.run.load() & QKRUN_AUDIO_OPEN) ||
                 (m_state.mode.load() & (QKMODE_CONNECTED | QKMODE_RECORD_CONNECTED));
  if (bracket) BeginUpdate();
  for (INT i = 0; i < BusListCount(m_mainBusses); ++i) {
    CQKVMixerIn* m = VirtualAt(m_mainBusses, i);
    // mainBus is a routing number, not a list position, and the master at index 0 can match too.
    // Without a match no route is set here.
    if (m->GetRoutingId() == mainBus) {
      bus->SetRoute(m, m->DefaultMask());
      break;  // masks of one bus never overlap: one target
    }
  }
  HRESULT hr = BusListAppend(m_fxBusses, static_cast<IQKMixerIn*>(bus));
  if (FAILED(hr)) {
    bus->Destroy(1);
    if (bracket) EndUpdate();
    return hr;
  }
  bus->AddRef();
  WCHAR name[24];
  NumberName(name, u"FX ", m_fxBusses->itemCount);
  bus->SetName(name);
  RenumberBusses();
  for (INT i = 1; i < BusListCount(m_mainBusses); ++i) ApplySendRule(VirtualAt(m_mainBusses, i), bus);
  for (INT i = 0; i < BusListCount(m_inputBusses); ++i) ApplySendRule(VirtualAt(m_inputBusses, i), bus);
  for (INT i = 0; i < BusListCount(m_synthBusses); ++i) ApplySendRule(VirtualAt(m_synthBusses, i), bus);
  RefreshSendMatrix();
  if (m_state.mode.load() & QKMODE_CONNECTED) bus->Prepare(&m_cb.wfxMix, 0);
  RecomputeSolo();
  HandOut(bus, out);
  ++m_busCounter;
  NotifyHostBus(0x20000u, bus);
  if (bracket) EndUpdate();
  return S_OK;
}

HRESULT CQKMixer::AddInputBus(LONG route, LONG port, IQKMixerIn** out) {
  ControlHold hold(this);
  if (out) *out = nullptr;
  CQKVMixerIn* bus = NewVirtualBus(BUSTYPE_INPUT);
  if (bus == nullptr) return E_OUTOFMEMORY;
  // -2 asks for no output; other values are read as in AddBus.
  IQKMixerIn* target = route == -2 ? nullptr : RouteValueTarget(static_cast<DWORD>(route));
  DWORD mask = target ? static_cast<CQKBaseMixerIn*>(target)->OutputMask() : 3;
  int guard = OpenGuard();
  bus->SetRoute(target, mask);
  bus->SetInputPort(port, nullptr, 3);
  HRESULT hr = BusListAppend(m_inputBusses, static_cast<IQKMixerIn*>(bus));
  if (FAILED(hr)) {
    bus->Destroy(1);
    CloseGuard(guard);
    return hr;
  }
  bus->AddRef();
  WCHAR name[16];
  LetterName(name, u"Input ", m_inputBusses->itemCount);
  bus->SetName(name);
  // Without ports IsSendRefused turns down an input bus as a sender, so the pair loops are
  // skipped.
  bool inputs = HasInputPorts();
  RenumberBusses();
  if (inputs) {
    for (INT i = 1; i < BusListCount(m_mainBusses); ++i) ApplySendRule(bus, VirtualAt(m_mainBusses, i));
    for (INT i = 0; i < BusListCount(m_fxBusses); ++i) ApplySendRule(bus, VirtualAt(m_fxBusses, i));
  }
  RefreshSendMatrix();
  RecomputeSolo();
  m_changeFlags.fetch_or(0x2u);
  HandOut(bus, out);
  ++m_busCounter;
  NotifyHostBus(0x20000u, bus);
  CloseGuard(guard);
  return S_OK;
}

// ---- removal ------------------------------------------------------------------------------------

namespace {
// Every route of every bus in the lists that pointed at a bus being removed goes elsewhere: a
// main output (pair 0) of a main bus to the master, of any other bus to hardware bus 0; other
// pairs are unrouted. No route is left pointing at a bus that is gone.
void RerouteAwayFrom(IQKMixerIn* removed, std::initializer_list<tQKLIST*> lists, IQKMixerIn* preview,
                     IQKMixerIn* hardware0) {
  auto fix = [&](CQKVMixerIn* b) {
    if (b == removed) return;
    if (b->GetRouteTarget(3) == removed) {
      if (b->GetBusType() == BUSTYPE_MAIN)
        b->SetOutputRouting(static_cast<LONG>(0x80000000u), 3);
      else if (b->GetBusType() == BUSTYPE_FX || b->GetBusType() == BUSTYPE_SYNTH)
        b->SetRoute(hardware0, 3);  // their routing numbers name busses only: 0 would be the master
      else
        b->SetOutputRouting(0, 3);
    }
    // Goes backwards because unrouting can shorten the route list. The count is tested again for
    // each r, as one SetRoute call may take away more than one entry.
    for (INT r = b->RouteCount() - 1; r >= 0; --r)
      if (r < b->RouteCount() && b->RouteAt(r) == removed) b->SetRoute(nullptr, b->RouteMaskAt(r));
  };
  for (tQKLIST* list : lists)
    for (INT i = 0; i < BusListCount(list); ++i) fix(VirtualAt(list, i));
  if (preview) fix(static_cast<CQKVMixerIn*>(preview));
}
}  // namespace

HRESULT CQKMixer::RemoveBus(LONG number) {
  ControlHold hold(this);
  bool bracket = (m_state.run.load() & QKRUN_AUDIO_OPEN) ||
                 (m_state.mode.load() & (QKMODE_CONNECTED | QKMODE_RECORD_CONNECTED));
  if (bracket) BeginUpdate();
  CQKVMixerIn* bus = nullptr;
  tQKLIST* list = nullptr;
  DWORD change = 0;
  // -3 names the preview bus, which lives in a member. Clearing that member first keeps
  // RerouteAwayFrom from being handed the bus that is going, and list stays null so the list steps
  // below are skipped.
  if (number == -3) {
    bus = static_cast<CQKVMixerIn*>(m_previewBus);
    m_previewBus = nullptr;
  } else {
    struct {
      tQKLIST* list;
      DWORD change;
      INT first;
    } search[] = {{m_mainBusses, 0x2u, 1}, {m_inputBusses, 0x4u, 0}, {m_fxBusses, 0x10u, 0}, {m_synthBusses, 0, 0}};
    // The first list with a matching routing number wins, in the order main, input, FX, synth. The
    // main search starts at 1, so the master is not found here. A synth bus adds no change flag.
    for (auto& s : search) {
      for (INT i = s.first; bus == nullptr && i < BusListCount(s.list); ++i)
        if (VirtualAt(s.list, i)->GetRoutingId() == number) bus = VirtualAt(s.list, i);
      if (bus) {
        list = s.list;
        change = s.change;
        break;
      }
    }
  }
  if (bus == nullptr) {
    if (bracket) EndUpdate();
    return S_FALSE;
  }
  m_changeFlags.fetch_or(change);
  // Sends are taken off whatever the kind, so no send list or record keeps the bus.
  bus->DetachSendSources();
  bus->DetachSendTargets();
  if (list) BusListRemove(list, static_cast<IQKMixerIn*>(bus));
  // The order matters: the output busses are found through the bus's soft synth, which
  // DropSynthBus takes away.
  if (list && list == m_synthBusses) {
    RemoveOutputBusses(bus);
    DropSynthBus(bus, true);
  }
  if (bus->Flags() & QKBUS_PREPARED) bus->Unprepare();
  bus->SetRouteTarget(nullptr);
  bus->SetRoutingId(-1);
  RenumberBusses();
  RerouteAwayFrom(bus, {m_mainBusses, m_inputBusses, m_fxBusses, m_synthBusses}, m_previewBus, RouteValueTarget(0));
  RefreshSendMatrix();
  RecomputeSolo();
  NotifyHostBus(0x40000u, bus);  // the list's reference still holds it
  bus->Release();
  if (bracket) EndUpdate();
  return S_OK;
}

// A synth bus leaving its list lets go of its worker, its soft synth and the playback ports
// bound to it.
void CQKMixer::DropSynthBus(CQKVMixerIn* bus, bool repinOthers) {
  ReleaseSynthWorker(bus, repinOthers);
  SetSynthInstrument(bus, nullptr);
  RemoveBusPorts(bus);
}

// The busses of a soft synth's further outputs go with the bus of the synth (a secondary output's
// own bus takes none with it).
void CQKMixer::RemoveOutputBusses(CQKVMixerIn* bus) {
  IUnknown* synth = bus->SoftSynth();
  IQKSoftSynth* s = nullptr;
  // s is a counted reference released at the end of the method; synth is not released here. A bus
  // without a soft synth, or with one lacking this interface, has no output busses to remove.
  if (synth == nullptr || FAILED(synth->QueryInterface(IID_IQKSoftSynthInfo, reinterpret_cast<void**>(&s))) || !s)
    return;
  const bool secondary = QkSoftSynth_IsSecondaryOutput(s);
  for (DWORD i = 0; !secondary && i < 1024; ++i) {
    IQKSoftSynth* output = nullptr;
    if (s->GetOutput(i, &output) != S_OK || output == nullptr) break;
    // Backwards, so that deleting entry k does not shift entries still to be looked at.
    for (INT k = BusListCount(m_synthBusses) - 1; k >= 0; --k) {
      CQKVMixerIn* child = VirtualAt(m_synthBusses, k);
      // An output bus is recognised by pointer: its soft synth is the very object GetOutput
      // returned. bus itself is left to RemoveBus.
      if (child == bus || child->SoftSynth() != static_cast<IUnknown*>(output)) continue;
      child->DetachSendSources();
      child->DetachSendTargets();
      QkList_DeleteList(m_synthBusses, k, 1, FALSE);
      DropSynthBus(child);
      if (child->Flags() & QKBUS_PREPARED) child->Unprepare();
      child->SetRouteTarget(nullptr);
      child->SetRoutingId(-1);
      child->SetParentSynthBus(nullptr);
      RerouteAwayFrom(child, {m_mainBusses, m_inputBusses, m_fxBusses, m_synthBusses}, m_previewBus,
                      RouteValueTarget(0));
      // Renumbering, the send matrix and solo are not updated here; RemoveBus does them once after
      // the output busses are gone.
      NotifyHostBus(0x40000u, child);
      child->Release();
    }
    output->Release();
  }
  s->Release();
}

HRESULT CQKMixer::RemoveAllBusses(EBUSTYPE kind) {
  ControlHold hold(this);
  if (m_state.mode.load() & (0x2u | QKMODE_PLAYING)) return S_FALSE;
  if (kind == BUSTYPE_MASTER || kind == BUSTYPE_PREVIEW) return E_UNEXPECTED;
  tQKLIST* list = nullptr;
  INT first = 0;
  switch (kind) {
    case BUSTYPE_MAIN: list = m_mainBusses, first = 1; break;
    case BUSTYPE_FX: list = m_fxBusses; break;
    case BUSTYPE_SYNTH: list = m_synthBusses; break;
    case BUSTYPE_INPUT: list = m_inputBusses; break;
    default: return S_OK;
  }
  bool bracket = (m_state.run.load() & QKRUN_AUDIO_OPEN) ||
                 (m_state.mode.load() & (QKMODE_CONNECTED | QKMODE_RECORD_CONNECTED));
  if (bracket) BeginUpdate();
  // Taking the last entry each time needs no index repair. With first = 1 a main list of 4 loses
  // entries 3, 2 and 1 and keeps the master.
  while (BusListCount(list) > first) {
    CQKVMixerIn* bus = VirtualAt(list, BusListCount(list) - 1);
    bus->DetachSendSources();
    bus->DetachSendTargets();
    QkList_DeleteList(list, BusListCount(list) - 1, 1, FALSE);
    // RemoveOutputBusses is not needed: output busses are in this same list and are reached by the
    // loop.
    if (list == m_synthBusses) DropSynthBus(bus, true);
    if (bus->Flags() & QKBUS_PREPARED) bus->Unprepare();
    bus->SetRouteTarget(nullptr);
    bus->SetRoutingId(-1);
    RerouteAwayFrom(bus, {m_mainBusses, m_inputBusses, m_fxBusses, m_synthBusses}, m_previewBus, RouteValueTarget(0));
    bus->Release();
  }
  if (bracket) EndUpdate();
  return S_OK;
}

// ---- FX assignment and routing tables -----------------------------------------------------------

HRESULT CQKMixer::GetFXBusAssignment(LONG fxBus, LONG* mainBus) {
  if (mainBus == nullptr) return E_POINTER;
  *mainBus = -1;
  for (INT i = 0; i < BusListCount(m_fxBusses); ++i) {
    CQKVMixerIn* fx = VirtualAt(m_fxBusses, i);
    if (fx->GetRoutingId() != fxBus) continue;
    IQKMixerIn* t = fx->GetRouteTarget(3);
    if (t == nullptr) return S_FALSE;
    *mainBus = t->GetRoutingId();
    return S_OK;
  }
  return S_FALSE;
}

HRESULT CQKMixer::SetFXBusAssignment(LONG fxBus, LONG mainBus) {
  ControlHold hold(this);
  CQKVMixerIn* fx = nullptr;
  for (INT i = 0; fx == nullptr && i < BusListCount(m_fxBusses); ++i)
    if (VirtualAt(m_fxBusses, i)->GetRoutingId() == fxBus) fx = VirtualAt(m_fxBusses, i);
  bool mainFound = false;
  // Starts at 0, so the master is a valid target. Both numbers are checked before the route is
  // touched, so an unknown one changes nothing.
  for (INT i = 0; !mainFound && i < BusListCount(m_mainBusses); ++i)
    mainFound = VirtualAt(m_mainBusses, i)->GetRoutingId() == mainBus;
  if (fx == nullptr || !mainFound) return S_FALSE;
  return fx->SetOutputRouting(mainBus, 3);
}

HRESULT CQKMixer::GetMainBusRouting(LONG* numbers, DWORD* count) {
  if (count == nullptr) return E_POINTER;
  *count = (m_masterChannels + 1) / 2;
  // A null array asks for the count alone, so a caller can size its buffer first. Odd channel
  // counts round up: 6 channels give 3 pairs, and so do 5.
  if (numbers == nullptr || BusListCount(m_mainBusses) == 0) return S_OK;
  CQKVMixerIn* master = VirtualAt(m_mainBusses, 0);
  for (DWORD k = 0; k < *count && k < 16; ++k) {
    numbers[k] = -2;
    for (INT r = 0; r < master->RouteCount(); ++r)
      if (master->RouteMaskAt(r) == QkMeterPairMask(k) && master->RouteAt(r))
        numbers[k] = master->RouteAt(r)->GetRoutingId();
  }
  return S_OK;
}

HRESULT CQKMixer::SetMainBusRouting(const LONG* hardwareBusses) {
  ControlHold hold(this);
  if (hardwareBusses == nullptr) return E_POINTER;
  HRESULT hr = S_OK;
  DWORD pairs = (m_masterChannels + 1) / 2;
  for (INT i = 0; i < BusListCount(m_mainBusses); ++i) {
    CQKVMixerIn* m = VirtualAt(m_mainBusses, i);
    if (m->GetBusType() != BUSTYPE_MASTER) continue;
    for (DWORD k = 0; k < pairs && k < 16; ++k) hr = m->SetOutputRouting(hardwareBusses[k], QkMeterPairMask(k));
  }
  return hr;
}

HRESULT CQKMixer::GetBusRouting(DWORD* routes, DWORD* count) {
  if (count == nullptr) return E_POINTER;
  // The master is not counted, and an empty list gives 0 instead of -1. Entry i of the array
  // therefore belongs to main list position i + 1, as in SetBusRouting.
  INT n = BusListCount(m_mainBusses) > 0 ? BusListCount(m_mainBusses) - 1 : 0;
  *count = static_cast<DWORD>(n);
  if (routes == nullptr) return S_OK;
  for (INT i = 0; i < n; ++i) {
    IQKMixerIn* t = VirtualAt(m_mainBusses, i + 1)->GetRouteTarget(3);
    if (t == nullptr) {
      routes[i] = 0xFFFFFFFEu;
      continue;
    }
    routes[i] = static_cast<DWORD>(t->GetRoutingId());
    EBUSTYPE k = t->GetBusType();
    // Hardware and main busses are numbered separately, so the top bit tells them apart: number 2
    // on a main bus is reported as 0x80000002, on a hardware bus as 2.
    if (k == BUSTYPE_MASTER || k == BUSTYPE_MAIN) routes[i] |= 0x80000000u;
  }
  return S_OK;
}

HRESULT CQKMixer::SetBusRouting(const DWORD* routes) {
  ControlHold hold(this);
  if (routes == nullptr) return E_POINTER;
  HRESULT hr = S_OK;
  for (INT i = 1; i < BusListCount(m_mainBusses); ++i)
    hr = VirtualAt(m_mainBusses, i)->SetOutputRouting(static_cast<LONG>(routes[i - 1]), 3);
  return hr;
}

// ---- flushing and the output offset --------------------------------------------------------------

// Flushing rewinds the meters of the busses it names to the start position.
HRESULT CQKMixer::FlushBus(DWORD selector, LONG index, LONGLONG start, LONGLONG end) {
  // -1 in either argument, and mixer types 3 and 7, skip the bus lookup and go to the hardware
  // meters through Flush. index is compared with GetIndex, not with the routing number.
  if (selector == 0xFFFFFFFFu || index == -1 || m_type == 3 || m_type == 7) return Flush(start, end);
  for (INT i = 0; i < BusListCount(m_mainBusses); ++i) {
    CQKVMixerIn* b = VirtualAt(m_mainBusses, i);
    if (b->GetIndex() == index) return b->RewindMeters(start);
  }
  return S_FALSE;
}

HRESULT CQKMixer::Flush(LONGLONG start, LONGLONG) {
  for (INT i = 0; i < BusListCount(m_hardwareBusses); ++i) {
    auto* b = static_cast<CQKBaseMixerIn*>(BusListAt<IQKMixerIn>(m_hardwareBusses, i));
    if (b->Flags() & 0x40u) b->RewindMeters(start);
  }
  return S_OK;
}

// Stored in frames of the mix rate; a negative offset means none and is kept as given.
HRESULT CQKMixer::SetOutputOffset(LONGLONG offset) {
  if (offset < 0) {
    m_outputOffset = offset;
  } else {
    double rate = m_cb.wfxMix.nSamplesPerSec;
    // offset is in units of 100 ns, and 0.5 rounds to the nearest frame: at 48000 Hz, 10000 (1 ms)
    // becomes 48 frames.
    m_outputOffset = static_cast<LONGLONG>(rate * static_cast<double>(offset) * 1e-7 + 0.5);
  }
  // Every hardware bus and port takes the new offset (its pending compensation follows).
  for (INT i = 0; m_hardwareBusses && i < m_hardwareBusses->itemCount; ++i)
    reinterpret_cast<CQKMixerIn**>(m_hardwareBusses->items)[i]->AdjustOutputOffset(m_outputOffset);
  for (INT i = 0; m_ports && i < m_ports->itemCount; ++i)
    static_cast<CQKMixerOut*>(reinterpret_cast<IQKMixerOut**>(m_ports->items)[i])->AdjustOutputOffset(m_outputOffset);
  return S_OK;
}

LONGLONG CQKMixer::GetOutputOffset() {
  // Any stored negative value is reported as -1. Otherwise frames go back to 100 ns units, so the
  // result is the offset rounded to a whole frame: 10100 set at 48000 Hz is kept as 48 frames and
  // read back as 10000.
  if (m_outputOffset < 0) return -1;
  double rate = m_cb.wfxMix.nSamplesPerSec;
  if (rate == 0) return 0;
  return static_cast<LONGLONG>(static_cast<double>(m_outputOffset) / rate * 1e7 + 0.5);
}

// ---- host values --------------------------------------------------------------------------------

HRESULT CQKMixer::SetHostMixCallback(QkMixerHostMixCallback callback) {
  QkGateChange change(m_gate);
  m_callbacks.hostMix.store(callback);
  return S_OK;
}

HRESULT CQKMixer::SetHostRenderCallback(QkMixBusCallback callback, ULONGLONG context) {
  m_hostRenderCallback = callback;
  m_hostRenderContext = context;
  return S_OK;
}

// The host link: the send-mix callback (QkSendMixProc, null: sends are not mixed) and its
// context. The busses read them while rendering, which the device threads do under the mixer
// lock: once this returns, no render calls the callback it replaced.
HRESULT CQKMixer::SetHostLinkValues(ULONGLONG a, ULONGLONG b) {
  Lock();
  m_hostLinkValues[0] = a;
  m_hostLinkValues[1] = b;
  m_renderHooks.sendMix = reinterpret_cast<QkSendMixProc>(a);
  m_renderHooks.sendMixContext = b;
  Unlock();
  return S_OK;
}

HRESULT CQKMixer::SetMIDIThruOptions(DWORD first, DWORD second) {
  // Only the lowest bit of each argument counts; it lands in option bit 12 or 13. first = 1 and
  // second = 0 give 0x1000.
  DWORD set = ((first & 1) << 12) | ((second & 1) << 13);
  m_options.fetch_and(~0x3000u);
  m_options.fetch_or(set);
  return S_OK;
}

void CQKMixer::SetHostInterface(IQKMixerHost* host) {
  // The new host is counted before the old one is released, so setting the same host again cannot
  // drop its last reference. Null just detaches.
  if (host) host->AddRef();
  if (m_host) m_host->Release();
  m_host = host;
}

void CQKMixer::NotifyHostBus(DWORD code, IQKMixerIn* bus) {
  if (m_host == nullptr) return;
  tQKMIXERBUSEVENT e{};
  e.id = QKMIXER_EVENT_BUS;
  e.dwCode = code;
  e.eBusType = bus->GetBusType();
  // The event is given the bus with no AddRef made here, so the caller has to keep the bus alive
  // across PostEvent; the removals that notify do so before they release.
  e.pBus = bus;
  m_host->PostEvent(&e, 0);
}

// ---- lookups ------------------------------------------------------------------------------------

HRESULT CQKMixer::FindBus(IQKMixerIn** out, EBUSTYPE kind, LONG number) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // number is the routing number; master and preview are single, so it is ignored for them. Input
  // busses are not looked up here, GetBusByIndex reaches them by position. The bus comes back with
  // a reference the caller must release.
  IQKMixerIn* found = nullptr;
  tQKLIST* list = nullptr;
  INT first = 0;
  switch (kind) {
    case BUSTYPE_HARDWARE: list = m_hardwareBusses; break;
    case BUSTYPE_MAIN: list = m_mainBusses, first = 1; break;
    case BUSTYPE_FX: list = m_fxBusses; break;
    case BUSTYPE_SYNTH: list = m_synthBusses; break;
    case BUSTYPE_MASTER:
      if (BusListCount(m_mainBusses) > 0) found = BusListAt<IQKMixerIn>(m_mainBusses, 0);
      break;
    case BUSTYPE_PREVIEW: found = m_previewBus; break;
    default: return kNoInterface;
  }
  for (INT i = first; found == nullptr && i < BusListCount(list); ++i) {
    IQKMixerIn* b = BusListAt<IQKMixerIn>(list, i);
    if (b->GetBusType() == kind && b->GetRoutingId() == number) found = b;
  }
  if (found == nullptr) return kNoInterface;
  found->AddRef();
  *out = found;
  return S_OK;
}

HRESULT CQKMixer::GetBusByIndex(IQKMixerIn** out, EBUSTYPE kind, LONG position) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IQKMixerIn* found = nullptr;
  tQKLIST* list = nullptr;
  INT first = 0;
  switch (kind) {
    case BUSTYPE_HARDWARE: list = m_hardwareBusses; break;
    case BUSTYPE_MAIN: list = m_mainBusses, first = 1; break;
    case BUSTYPE_FX: list = m_fxBusses; break;
    case BUSTYPE_SYNTH: list = m_synthBusses; break;
    case BUSTYPE_INPUT: list = m_inputBusses; break;
    case BUSTYPE_MASTER:
      if (BusListCount(m_mainBusses) > 0) found = BusListAt<IQKMixerIn>(m_mainBusses, 0);
      break;
    case BUSTYPE_PREVIEW: found = m_previewBus; break;
    default: return kNoInterface;
  }
  // position counts from the first bus of the kind: 0 for BUSTYPE_MAIN is list index 1, just after
  // the master.
  if (list && position >= 0 && position + first < BusListCount(list))
    found = BusListAt<IQKMixerIn>(list, position + first);
  if (found == nullptr || found->GetBusType() != kind) return kNoInterface;
  found->AddRef();
  *out = found;
  return S_OK;
}

// Ports are numbered by their position; their bus type is BUSTYPE_OUTPUT_PORTS.
HRESULT CQKMixer::GetOutDevice(IQKMixerOut** out, EBUSTYPE kind, LONG index) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // A miss is S_FALSE with a null port, which SUCCEEDED lets through, so callers have to test the
  // pointer or compare with S_OK.
  if (kind != BUSTYPE_OUTPUT_PORTS || index < 0 || index >= BusListCount(m_ports)) return S_FALSE;
  IQKMixerOut* port = BusListAt<IQKMixerOut>(m_ports, index);
  port->AddRef();
  *out = port;
  return S_OK;
}

HRESULT CQKMixer::GetOutDeviceName(LPWSTR buffer, DWORD size, EBUSTYPE kind, LONG index) {
  INT n = BusListCount(m_ports);
  if (n == 0) return S_FALSE;
  INT i = kind == BUSTYPE_OUTPUT_PORTS ? 0 : index;
  if (i < 0 || i >= n) return S_FALSE;
  return BusListAt<IQKMixerOut>(m_ports, i)->GetName(buffer, size);
}

HRESULT CQKMixer::GetBusGraph(IUnknown** graph, EBUSTYPE kind, LONG number) {
  if (graph) *graph = nullptr;
  IQKMixerIn* bus = nullptr;
  HRESULT hr = FindBus(&bus, kind, number);
  if (FAILED(hr)) return hr;
  hr = bus->GetTrackGraph(graph, -1);
  bus->Release();
  return hr;
}

bool CQKMixer::HasInputPorts() const { return BusListCount(m_ports) > 0; }

// ---- the send matrix ----------------------------------------------------------------------------

HRESULT CQKMixer::IsSendRefused(IQKMixerIn* source, IQKMixerIn* target) {
  // Three kinds of answer: 0 allows the send, 1 refuses it, a failure code means a missing bus.
  // SUCCEEDED is true for both 0 and 1, so callers compare with 0.
  if (source == nullptr || target == nullptr) return E_INVALIDARG;
  if (source == target) return 1;
  EBUSTYPE sk = source->GetBusType(), tk = target->GetBusType();
  // Main, synth and input busses can send; main and FX busses can receive. The master is a kind of
  // its own and is out on both sides.
  if (sk != BUSTYPE_MAIN && sk != BUSTYPE_SYNTH && sk != BUSTYPE_INPUT) return 1;
  if (sk == BUSTYPE_INPUT && !HasInputPorts()) return 1;
  if (tk != BUSTYPE_MAIN && tk != BUSTYPE_FX) return 1;
  auto* s = static_cast<CQKVMixerIn*>(source);
  auto* t = static_cast<CQKVMixerIn*>(target);
  IQKMixerIn* t2 = t->GetRouteTarget(3);
  if (t2 == nullptr || t2 == source) return 1;
  // A main bus receives sends only while it plays directly to hardware; one that goes to the
  // master or another main bus is refused.
  if (tk == BUSTYPE_MAIN && t2->GetBusType() != BUSTYPE_HARDWARE) return 1;
  IQKMixerIn* s2 = s->GetRouteTarget(3);
  if (s2) {
    if (s2->GetBusType() == BUSTYPE_HARDWARE) return 1;
    IQKMixerIn* x = s2;
    // Follows the source's outputs through busses of its own kind. With main A into B into the
    // master and an FX bus returning to B, x starts at B, equals t2, and A may not send to that FX
    // bus.
    for (INT steps = 0; steps < 1024; ++steps) {
      if (x->GetBusType() != sk) break;
      if (x == t2) return 1;
      x = static_cast<CQKVMixerIn*>(x)->GetRouteTarget(3);
      if (x == nullptr) return 1;
    }
  }
  if (t2->GetBusType() != BUSTYPE_HARDWARE) {
    // The same walk from the target's side. With A into B and an FX bus into main C into B, x goes
    // from C to B, which is s2, so A is refused again. A chain that does not end within 1024 steps
    // is refused as well.
    IQKMixerIn* x = t2;
    for (INT steps = 0;; ++steps) {
      if (steps >= 1024) return 1;
      EBUSTYPE xk = x->GetBusType();
      if (xk == BUSTYPE_HARDWARE || xk != sk) break;
      if (x == s2) return 1;
      x = static_cast<CQKVMixerIn*>(x)->GetRouteTarget(3);
      if (x == nullptr) return 1;
    }
  }
  // Whatever the rules above let through, a send never closes a loop: the target's audio must
  // not come back to the source over any route or other send.
  return QkMixerBusReaches(target, source, source, target) ? 1 : 0;
}

void CQKMixer::RefreshSendMatrix() {
  // Each pass settles every sender/target pair against the present routes and sends; a pass
  // that changes nothing ends it (a removal can allow a pair decided earlier in the pass).
  for (INT pass = 0; pass < 16; ++pass) {
    bool changed = false;
    for (tQKLIST* senders : {m_mainBusses, m_inputBusses, m_synthBusses})
      for (INT i = senders == m_mainBusses ? 1 : 0; i < BusListCount(senders); ++i) {
        CQKVMixerIn* s = VirtualAt(senders, i);
        for (tQKLIST* targets : {m_mainBusses, m_fxBusses})
          for (INT j = targets == m_mainBusses ? 1 : 0; j < BusListCount(targets); ++j) {
            CQKVMixerIn* t = VirtualAt(targets, j);
            if (s == t) continue;
            // ApplySendRule reports nothing, so a change is found by comparing the send before and
            // after it.
            bool had = s->IsSendTarget(t) == S_OK;
            ApplySendRule(s, t);
            changed |= had != (s->IsSendTarget(t) == S_OK);
          }
      }
    // Run before the exit test, so the pass that ends the search has also had its loops taken out.
    RemoveSendLoops();
    if (!changed) break;
  }
}

bool CQKMixer::FindSendLoop(CQKVMixerIn* from, CQKVMixerIn** source, CQKVMixerIn** target) {
  for (INT i = 0; i < from->SendListCount(); ++i) {
    IQKMixerIn* t = from->SendAt(i);
    if (QkMixerBusReaches(t, from, from, t)) {
      *source = from;
      *target = static_cast<CQKVMixerIn*>(t);
      return true;
    }
  }
  return false;
}

void CQKMixer::RemoveSendLoops() {
  for (tQKLIST* senders : {m_mainBusses, m_inputBusses, m_synthBusses})
    for (INT i = 0; i < BusListCount(senders); ++i) {
      CQKVMixerIn *s = nullptr, *t = nullptr;
      // Each removal changes the send list, so the search starts over on the same bus until it
      // finds no loop; 1024 bounds the repeats.
      for (INT guard = 0; guard < 1024 && FindSendLoop(VirtualAt(senders, i), &s, &t); ++guard) s->RemoveSend(t);
    }
}

// ---- solo ---------------------------------------------------------------------------------------

CQKVMixerIn* CQKMixer::GetNthRootBus(INT n) const {
  for (tQKLIST* list : {m_mainBusses, m_inputBusses, m_synthBusses, m_fxBusses})
    for (INT i = 0; i < BusListCount(list); ++i) {
      CQKVMixerIn* b = VirtualAt(list, i);
      // n is lowered for soloed busses only, because && skips it for the rest. With one soloed
      // main and one soloed FX bus, n = 0 gives the main bus, 1 the FX bus and 2 null, which ends
      // a caller's loop.
      if (IsSoloed(b) && n-- == 0) return b;
    }
  return nullptr;
}

// With busses soloed, every other bus is silenced unless it is heard through a soloed one: its
// audio reaches a soloed bus (routes or sends), or it lies on a soloed bus's main-output chain
// (it carries that bus to the hardware; its second count says by how many soloed busses).
void CQKMixer::RecomputeSolo() {
  for (tQKLIST* list : {m_mainBusses, m_inputBusses, m_synthBusses, m_fxBusses})
    for (INT i = 0; i < BusListCount(list); ++i) {
      CQKVMixerIn* x = VirtualAt(list, i);
      // A soloed bus is heard in its own right, which is why it can be skipped when r == x below.
      bool anySolo = false, heard = IsSoloed(x);
      LONG downstream = 0;
      for (INT n = 0;; ++n) {
        CQKVMixerIn* r = GetNthRootBus(n);
        if (r == nullptr) break;
        anySolo = true;
        if (r == x) continue;
        // The chain test comes first because it alone adds to the count. It starts at the soloed
        // bus r and looks for x; the other test goes from x to r.
        if (OnMainChain(r, x)) {
          ++downstream;
          heard = true;
        } else if (QkMixerBusReaches(x, r)) {
          heard = true;
        }
      }
      x->SetSecondCount(downstream);
      // With bus A soloed and A and B both into the master, the master is heard with count 1 and
      // B, sending nowhere else, gets mute count 1. With nothing soloed each bus is set to 0,
      // which lifts an earlier mute.
      x->SetImplicitMuteCount(anySolo && !heard ? 1 : 0);
    }
}

// ---- enumerators --------------------------------------------------------------------------------

namespace {
// What an enumerator of the mixer hands out. The busses: the hardware, main (master first), input,
// FX and synth busses, then the preview bus; Next answers S_OK only when it fills the whole request.
struct MixerInItems {
  using Enum = IEnumMixerIn;
  using Item = IQKMixerIn;
  static REFIID Iid() { return IID_IEnumMixerIn; }
  static constexpr bool kOkOnlyWhenFull = true;
  static IQKMixerIn* ItemAt(CQKMixer* mixer, INT i) {
    for (tQKLIST* list : {mixer->HardwareBusses(), mixer->MainBusses(), mixer->InputBusses(), mixer->FxBusses(),
                          mixer->SynthBusses()}) {
      // i is made relative to each list in turn: with 2 hardware and 3 main entries, 4 becomes 2
      // and gives the third main entry. The pointer is not counted here; Next adds the reference.
      if (i < BusListCount(list)) return BusListAt<IQKMixerIn>(list, i);
      i -= BusListCount(list);
    }
    // One position past the lists is the preview bus; if there is none this is null, which ends
    // the enumeration.
    return i == 0 ? mixer->PreviewBus() : nullptr;
  }
};
// The ports; Next answers S_OK when it hands out any.
struct MixerOutItems {
  using Enum = IEnumMixerOut;
  using Item = IQKMixerOut;
  static REFIID Iid() { return IID_IEnumMixerOut; }
  static constexpr bool kOkOnlyWhenFull = false;
  static IQKMixerOut* ItemAt(CQKMixer* mixer, INT i) {
    tQKLIST* list = mixer->Ports();
    return i < BusListCount(list) ? BusListAt<IQKMixerOut>(list, i) : nullptr;
  }
};

template <class Items>
class CMixerEnum final : public Items::Enum {
 public:
  using Item = typename Items::Item;
  explicit CMixerEnum(CQKMixer* mixer) : m_mixer(mixer) { m_mixer->AddRef(); }
  // A new enumerator at the start, handed out through its interface.
  static HRESULT Make(CQKMixer* mixer, typename Items::Enum** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    auto* e = new (std::nothrow) CMixerEnum(mixer);
    if (e == nullptr) return E_OUTOFMEMORY;
    // m_refs starts at 0, so this QueryInterface makes the caller's reference the first one.
    return e->QueryInterface(Items::Iid(), reinterpret_cast<void**>(out));
  }
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, Items::Iid())) return E_NOINTERFACE;
    *out = static_cast<typename Items::Enum*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return m_refs.fetch_add(1) + 1; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG n = m_refs.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }
  STDMETHOD(Next)(ULONG count, Item** items, ULONG* fetched) override {
    ULONG got = 0;
    while (items != nullptr && got < count) {
      // Looked up in the mixer's present lists on each turn, not in a copy, so busses added or
      // removed between calls shift what the position points at.
      Item* item = Items::ItemAt(m_mixer, m_position);
      if (item == nullptr) break;
      ++m_position;
      item->AddRef();
      items[got++] = item;
    }
    if (fetched) *fetched = got;
    // Asking for 8 with 5 left hands out 5 in both cases: S_FALSE for busses, S_OK for ports. A
    // count of 0 gives S_FALSE.
    if (Items::kOkOnlyWhenFull) return count > 0 && got == count ? S_OK : S_FALSE;
    return got > 0 ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG count) override {
    // Stops at the end of the items, so a large count leaves the position just past the last one,
    // and the answer is S_OK even then.
    for (ULONG i = 0; i < count && Items::ItemAt(m_mixer, m_position) != nullptr; ++i) ++m_position;
    return S_OK;
  }
  STDMETHOD(Reset)() override {
    m_position = 0;
    return S_OK;
  }
  STDMETHOD(Clone)(typename Items::Enum** copy) override { return Make(m_mixer, copy); }

 private:
  // Private, so an enumerator is ended through Release and cannot be made on the stack.
  ~CMixerEnum() { m_mixer->Release(); }
  std::atomic<ULONG> m_refs{0};
  CQKMixer* m_mixer;  // counted: the enumerator may outlive the caller's reference
  INT m_position = 0;
};
}  // namespace

HRESULT CQKMixer::EnumMixerIn(IEnumMixerIn** busses) { return CMixerEnum<MixerInItems>::Make(this, busses); }

HRESULT CQKMixer::EnumMixerOut(IEnumMixerOut** ports) { return CMixerEnum<MixerOutItems>::Make(this, ports); }
