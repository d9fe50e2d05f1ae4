// The virtual bus's routes and sends: the route list and its rules, the output-routing
// operations, the send list on the sender and the input records on the target, the send
// operations, and the input port of an input bus.
//
// The routes of all busses form a graph that must stay free of cycles: a bus that rendered into
// itself, directly or through any number of others, would never finish a block. Every route
// change is checked against the whole graph (routes and sends), not only the direct pair.
#include <cstring>
#include <new>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

namespace {
// Stands for "no target" in both directions: the routing and input port setters accept it, and
// their getters return it when nothing is set.
constexpr LONG kNoTarget = -2;
// The severity bit is clear, so SUCCEEDED() holds for this code.
constexpr HRESULT kUnchanged = 0x4E001;

// A main bus is both a sender and a send target, so sends alone could close a loop between main
// busses.
bool IsSenderKind(EBUSTYPE k) { return k == BUSTYPE_MAIN || k == BUSTYPE_SYNTH || k == BUSTYPE_INPUT; }
bool IsSendTargetKind(EBUSTYPE k) { return k == BUSTYPE_MAIN || k == BUSTYPE_FX; }

// Any kind other than hardware is cast without a further check, so a bus that reports such a kind
// must be a CQKVMixerIn.
CQKVMixerIn* AsVirtual(IQKMixerIn* bus) {
  if (bus == nullptr) return nullptr;
  EBUSTYPE k = bus->GetBusType();
  return k == BUSTYPE_HARDWARE ? nullptr : static_cast<CQKVMixerIn*>(bus);
}

// An existing list is left alone, so callers can ask for the list before each use.
HRESULT CreateList(tQKLIST** list, SIZE_T itemSize, DWORD options) {
  if (*list) return S_OK;
  return QkList_CreateExZ(list, itemSize, 0, 3, QKLIST_ANYTHREAD | options);
}

// Compares addresses, so p must be the same interface pointer that was stored. A null list gives
// -1, like a missing entry.
INT FindPointer(const tQKLIST* list, const void* p) {
  if (list == nullptr) return -1;
  void* const* items = reinterpret_cast<void* const*>(list->items);
  for (INT i = 0; i < list->itemCount; ++i)
    if (items[i] == p) return i;
  return -1;
}

HRESULT AppendPointer(tQKLIST* list, void* p) { return QkList_InsertList(list, list->itemCount, &p, 1); }

}  // namespace

// ---- routes -------------------------------------------------------------------------------------

// The preview bus marks the hardware busses it feeds.
// Only a hardware bus of this library carries the flag: a target is never cast because it says it
// is a hardware bus (an outside bus answering kind 1 is not one).
static void MarkPreviewTarget(IQKMixerIn* target, bool on) {
  if (CQKMixerIn* bus = CQKMixerIn::FromInterface(target)) bus->SetPreviewFlag(on);
}

// Gives the channels in mask to target and takes them from whichever routes held them. Example:
// with one route of mask 3 to A, SetRoute(B, 1) trims A to mask 2 and appends B with mask 1, and
// m_outputMask stays 3. A null target frees the channels without adding a route.
HRESULT CQKVMixerIn::SetRoute(IQKMixerIn* target, DWORD mask) {
  INT kept = 0;
  bool preview = m_kind == BUSTYPE_PREVIEW;
  for (INT i = 0; i < m_routeCount; ++i) {
    Route r = m_routes[i];
    if (r.mask == mask) {  // replaced
      if (preview) MarkPreviewTarget(r.target, false);
      continue;
    }
    if ((r.mask & mask) != 0) {
      // For an input bus, clearing drops an overlapping route whole, including channels outside
      // mask.
      if (m_kind == BUSTYPE_INPUT && target == nullptr) {
        m_outputMask = mask;
        continue;
      }
      r.mask &= ~mask;
      if (r.mask == 0) {
        if (preview) MarkPreviewTarget(r.target, false);
        continue;
      }
    }
    // Compacts in place: kept never exceeds i, so no unread route is overwritten.
    m_routes[kept++] = r;
  }
  m_routeCount = kept;
  m_outputMask &= ~mask;
  HRESULT hr = S_OK;
  if (target == nullptr) {
    if (m_kind == BUSTYPE_MASTER)
      hr = kUnchanged;
    else
      m_outputMask = mask;
  } else if (mask != 0) {
    // Without routes, the bits still set are leftovers from a cleared state. After
    // SetRouteTarget(nullptr) the mask is 3; SetRoute(A, 1) must end with 1, not 3.
    if (m_routeCount == 0) m_outputMask = 0;
    if (m_routeCount >= kMaxRoutes) {
      hr = E_OUTOFMEMORY;
    } else {
      m_routes[m_routeCount++] = {mask, target};
      m_outputMask |= mask;
      if (preview) MarkPreviewTarget(target, true);
    }
  }
  // m_routeTarget caches the target of the first channel pair and has to follow each change of the
  // list.
  m_routeTarget = GetRouteTarget(3);
  return hr;
}

void CQKVMixerIn::SetRouteTarget(IQKMixerIn* target) {
  // The marks must come off while the routes can still be read; after the count is zeroed their
  // targets are lost.
  if (m_kind == BUSTYPE_PREVIEW)
    for (INT i = 0; i < m_routeCount; ++i) MarkPreviewTarget(m_routes[i].target, false);
  m_routeCount = 0;
  // With a null target this is the final state: mask 3 and no route.
  m_outputMask = 3;
  if (target) SetRoute(target, 3);
  m_routeTarget = GetRouteTarget(3);
}

// One shared bit is enough, and the first route in list order wins. With A on mask 2 and B on mask
// 1, asking for 3 gives A.
IQKMixerIn* CQKVMixerIn::GetRouteTarget(DWORD mask) const {
  for (INT i = 0; i < m_routeCount; ++i)
    if (m_routes[i].mask & mask) return m_routes[i].target;
  return nullptr;
}

// Answers 0, not kNoTarget, when the first pair has no route.
LONG CQKVMixerIn::MainRoutingId() const {
  IQKMixerIn* t = GetRouteTarget(3);
  return t ? t->GetRoutingId() : 0;
}

// True when `to` is reachable from `from` over routes (any channel pair) and sends.
bool QkMixerBusReaches(IQKMixerIn* from, IQKMixerIn* to, IQKMixerIn* skipSource, IQKMixerIn* skipTarget) {
  // The busses of a mixer are few; a fixed stack and visited set bound the walk.
  constexpr INT kMax = 1024;
  IQKMixerIn* stack[kMax];
  IQKMixerIn* seen[kMax];
  INT top = 0, seenCount = 0;
  stack[top++] = from;
  while (top > 0) {
    IQKMixerIn* b = stack[--top];
    // Tested when a bus is taken off the stack, before the visited check, so a walk that starts at
    // its own goal answers true at once.
    if (b == to) return true;
    bool visited = false;
    for (INT i = 0; i < seenCount && !visited; ++i) visited = seen[i] == b;
    // A bus reached over several paths is expanded once, which also ends the walk if the graph
    // already holds a cycle.
    if (visited || seenCount >= kMax) continue;
    seen[seenCount++] = b;
    CQKVMixerIn* v = AsVirtual(b);
    // A hardware bus has no routes or sends to follow, so the path ends here.
    if (v == nullptr) continue;
    for (INT i = 0; i < v->RouteCount() && top < kMax; ++i)
      if (v->RouteAt(i)) stack[top++] = v->RouteAt(i);
    for (INT i = 0; i < v->SendListCount() && top < kMax; ++i) {
      IQKMixerIn* t = v->SendAt(i);
      // Leaves out one send, so a caller can ask whether another path exists besides it. A route
      // between the same two busses still counts.
      if (b == skipSource && t == skipTarget) continue;
      stack[top++] = t;
    }
  }
  return false;
}

bool CQKVMixerIn::RoutingRefused(IQKMixerIn* target, DWORD mask) {
  (void)mask;
  if (target == static_cast<IQKMixerIn*>(this)) return true;
  // A null target gets kind 0 and passes through the same comparisons; the input case is the one
  // that tests for null itself.
  EBUSTYPE tk = target ? target->GetBusType() : static_cast<EBUSTYPE>(0);
  switch (m_kind) {
    case BUSTYPE_MASTER:
    case BUSTYPE_PREVIEW:
      return tk != BUSTYPE_HARDWARE;
    case BUSTYPE_MAIN:
      // No walk is needed for these: a hardware bus ends a path, and a master routes to hardware
      // and is no sender.
      if (tk == BUSTYPE_HARDWARE || tk == BUSTYPE_MASTER) return false;
      if (tk != BUSTYPE_MAIN) return true;
      // Refuse whatever path would lead back here, through any pair and any send.
      return QkMixerBusReaches(target, this);
    case BUSTYPE_FX:
    case BUSTYPE_SYNTH:
      if (tk == BUSTYPE_MASTER) return false;
      if (tk != BUSTYPE_MAIN) return true;
      // An effect bus can be fed by sends. If main 1 sends to it, the walk from main 1 finds it
      // over that send, and routing it back to main 1 is refused.
      return QkMixerBusReaches(target, this);
    case BUSTYPE_INPUT:
      if (target == nullptr) return false;
      // No walk here either: an input bus is accepted neither as a route target nor as a send
      // target, so no path can lead back to it.
      return tk != BUSTYPE_HARDWARE && tk != BUSTYPE_MASTER && tk != BUSTYPE_MAIN;
    default:
      return true;
  }
}

HRESULT CQKVMixerIn::ResolveTarget(LONG number, IQKMixerIn** target, EBUSTYPE* kind) {
  *target = nullptr;
  // The low 31 bits are the bus number and the top bit says that a bus is meant. On a main or
  // input bus, 2 is hardware bus 2, 0x80000002 is main bus 2 and 0x80000000 is the master. Effect
  // and synth busses need no flag. kNoTarget has the top bit set as well, so callers must sort it
  // out before calling.
  LONG n = number & 0x7FFFFFFF;
  bool busFlag = (static_cast<DWORD>(number) & 0x80000000u) != 0;
  bool toBus = m_kind == BUSTYPE_FX || m_kind == BUSTYPE_SYNTH ||
               ((m_kind == BUSTYPE_MAIN || m_kind == BUSTYPE_INPUT) && busFlag);
  *kind = toBus ? (n == 0 ? BUSTYPE_MASTER : BUSTYPE_MAIN) : BUSTYPE_HARDWARE;
  if (m_mixer == nullptr) return E_UNEXPECTED;
  return m_mixer->FindBus(target, *kind, n);
}

// Answers 1 for refused and 0 for allowed. Both are success codes, so the value itself must be
// compared. A number that resolves to no bus counts as refused.
HRESULT CQKVMixerIn::IsRoutingRefused(LONG number, DWORD mask) {
  IQKMixerIn* target = nullptr;
  EBUSTYPE kind;
  if (number == kNoTarget) return RoutingRefused(nullptr, mask) ? 1 : 0;
  if (FAILED(ResolveTarget(number, &target, &kind))) return 1;
  bool refused = RoutingRefused(target, mask);
  target->Release();
  return refused ? 1 : 0;
}

HRESULT CQKVMixerIn::SetOutputRouting(LONG number, DWORD mask) {
  if (number == kNoTarget) {
    QkBusChangeScope scope(m_mixer, Flags());
    HRESULT hr = SetRoute(nullptr, mask);
    // A new route can make an existing send close a loop or make a refused one possible, so sends
    // are derived again in both directions before the send matrix is refreshed.
    RederiveAsTarget();
    RederiveAsSource();
    if (m_mixer) m_mixer->RefreshSendMatrix();
    return hr;
  }
  IQKMixerIn* target = nullptr;
  EBUSTYPE kind;
  HRESULT hr = ResolveTarget(number, &target, &kind);
  if (FAILED(hr)) return hr;
  // Checked before the change scope opens, so a refused request leaves routes and sends as they
  // were.
  if (RoutingRefused(target, mask)) {
    target->Release();
    return E_INVALIDARG;
  }
  // Read before any change, because the branches below need to know whether the bus is leaving the
  // master.
  IQKMixerIn* current = GetRouteTarget(mask);
  {
    QkBusChangeScope scope(m_mixer, Flags());
    if (kind == BUSTYPE_MASTER) {
      // A bus routed to the master feeds all of the master's channel pairs.
      hr = SetRoute(target, static_cast<CQKVMixerIn*>(target)->DefaultMask());
    } else if (current && current->GetBusType() == BUSTYPE_MASTER) {
      // The route to the master covers its whole default mask, so all of it is cleared first. If
      // that mask were 0xF and the caller passed 3, the master would otherwise keep 0xC.
      SetRoute(nullptr, static_cast<CQKVMixerIn*>(current)->DefaultMask());
      hr = SetRoute(target, mask);
    } else {
      hr = SetRoute(target, mask);
    }
    if (m_kind != BUSTYPE_PREVIEW && m_mixer) m_mixer->RecomputeSolo();
    RederiveAsTarget();
    RederiveAsSource();
    if (m_mixer) m_mixer->RefreshSendMatrix();
  }
  // Gives back the reference obtained by ResolveTarget.
  target->Release();
  return hr;
}

// S_FALSE with kNoTarget means that no route touches the mask.
HRESULT CQKVMixerIn::GetOutputRouting(LONG* id, DWORD mask) {
  if (id == nullptr) return E_POINTER;
  *id = kNoTarget;
  IQKMixerIn* t = GetRouteTarget(mask);
  for (INT i = 0; i < m_routeCount; ++i)
    if (m_routes[i].mask & mask) {
      *id = t ? t->GetRoutingId() : kNoTarget;
      return S_OK;
    }
  return S_FALSE;
}

// ---- sends --------------------------------------------------------------------------------------

HRESULT CQKVMixerIn::IsSendTarget(IQKMixerIn* bus) {
  if (bus == nullptr) return S_FALSE;
  // Both answers are success codes, so callers compare with S_OK rather than use SUCCEEDED().
  return FindPointer(m_sends, bus) >= 0 ? S_OK : S_FALSE;
}

// A send is kept in two places: the target's pointer in m_sends here and a record for this source
// on the target. Code that adds or removes a send has to update both. S_FALSE covers a refused
// pair as well as a send that already exists.
HRESULT CQKVMixerIn::AddSend(IQKMixerIn* target) {
  if (target == nullptr || target == static_cast<IQKMixerIn*>(this)) return S_FALSE;
  if (!IsSenderKind(m_kind) || !IsSendTargetKind(target->GetBusType())) return S_FALSE;
  if (m_mixer == nullptr || m_mixer->IsSendRefused(this, target) != 0) return S_FALSE;
  HRESULT hr = CreateList(&m_sends, sizeof(void*), 0);
  if (FAILED(hr)) return hr;
  // The derive passes call this again for sends that already exist. Stopping here keeps the
  // target's record; going on would reset its level and parameters to zero.
  if (FindPointer(m_sends, target) >= 0) return S_FALSE;
  hr = AppendPointer(m_sends, target);
  if (FAILED(hr)) return hr;
  tQKINPUTRECORD zero{};
  zero.pSource = this;
  return target->SetInputRecord(&zero, this);
}

HRESULT CQKVMixerIn::RemoveSend(IQKMixerIn* target) {
  if (m_sends == nullptr) return S_FALSE;
  INT i = FindPointer(m_sends, target);
  if (i < 0) return S_FALSE;
  HRESULT hr = QkList_DeleteList(m_sends, i, 1, FALSE);
  if (FAILED(hr)) return hr;
  // Removes the target's half of the send. Its result is ignored, so a record that was already
  // gone does no harm.
  target->RemoveInputRecord(this);
  return S_OK;
}

// The source pointer is the key, and the first match is used.
INT CQKBaseMixerIn::FindRecord(IQKMixerIn* source) const {
  for (INT i = 0; i < InputRecordCount(); ++i)
    if (InputRecordAt(i)->pSource == source) return i;
  return -1;
}

HRESULT CQKBaseMixerIn::EnsureRecords() { return CreateList(&m_records, sizeof(tQKINPUTRECORD), QKLIST_ITEMS); }

// Reading has a side effect: a source without a record gets one with default values. These differ
// from the zeroed record of AddSend: dwParam2 is 1, and dwFlags is 1 on a main bus.
HRESULT CQKBaseMixerIn::GetInputRecord(tQKINPUTRECORD* record, IQKMixerIn* source) {
  if (record == nullptr) return E_POINTER;
  HRESULT hr = EnsureRecords();
  if (FAILED(hr)) return hr;
  INT i = FindRecord(source);
  if (i >= 0) {
    *record = *InputRecordAt(i);
    return S_OK;
  }
  tQKINPUTRECORD r{};
  r.pSource = source;
  r.dwFlags = m_kind == BUSTYPE_MAIN ? 1 : 0;
  r.dwParam2 = 1;
  *record = r;
  return QkList_InsertList(m_records, m_records->itemCount, &r, 1);
}

// On an existing record the values are copied and pSource is left alone. A new record is inserted
// as passed, so the caller must have set pSource to the same source, as AddSend does.
HRESULT CQKBaseMixerIn::SetInputRecord(const tQKINPUTRECORD* record, IQKMixerIn* source) {
  if (record == nullptr) return E_POINTER;
  HRESULT hr = EnsureRecords();
  if (FAILED(hr)) return hr;
  INT i = FindRecord(source);
  if (i >= 0) {
    auto* r = reinterpret_cast<tQKINPUTRECORD*>(m_records->items) + i;
    r->dLevel = record->dLevel;
    r->dwFlags = record->dwFlags;
    r->dValue2 = record->dValue2;
    r->dwParam1 = record->dwParam1;
    r->dwParam2 = record->dwParam2;
    return S_OK;
  }
  return QkList_InsertList(m_records, m_records->itemCount, record, 1);
}

HRESULT CQKBaseMixerIn::RemoveInputRecord(IQKMixerIn* source) {
  INT i = FindRecord(source);
  if (i < 0) return S_FALSE;
  return QkList_DeleteList(m_records, i, 1, FALSE);
}

// Works in two passes: first it drops records whose send is now refused, then it offers a send
// from each main, synth and input bus. Permitted sends thus exist without being requested,
// starting from a zeroed record.
void CQKVMixerIn::RederiveAsTarget() {
  if (m_mixer == nullptr) return;
  // Runs backwards because entries are deleted on the way.
  for (INT i = InputRecordCount() - 1; i >= 0; --i) {
    IQKMixerIn* s = InputRecordAt(i)->pSource;
    if (s == nullptr) continue;
    if (s == static_cast<IQKMixerIn*>(this) || m_mixer->IsSendRefused(s, this) != 0) {
      if (CQKVMixerIn* vs = AsVirtual(s)) {
        // Deletes the sender's half of the send too, so its list does not keep a target that no
        // longer has a record for it.
        INT j = FindPointer(vs->m_sends, this);
        if (j >= 0) QkList_DeleteList(vs->m_sends, j, 1, FALSE);
      }
      QkList_DeleteList(m_records, i, 1, FALSE);
    }
  }
  if (!IsSendTargetKind(m_kind)) return;
  for (EBUSTYPE k : {BUSTYPE_MAIN, BUSTYPE_SYNTH, BUSTYPE_INPUT}) {
    LONG n = m_mixer->NumBusTypePorts(k);
    for (LONG i = 0; i < n; ++i) {
      IQKMixerIn* s = nullptr;
      // A failed lookup ends this kind only; the next kind is still tried.
      if (FAILED(m_mixer->GetBusByIndex(&s, k, i)) || s == nullptr) break;
      if (s != static_cast<IQKMixerIn*>(this)) {
        auto* vs = static_cast<CQKVMixerIn*>(s);
        if (m_mixer->IsSendRefused(s, this) == 0)
          vs->AddSend(this);
        else
          vs->RemoveSend(this);
      }
      s->Release();
    }
  }
}

// The mirror of RederiveAsTarget: it prunes this bus's own send list, then tries the other busses
// as targets. Input and synth busses are tried as well, but AddSend turns them away by kind.
void CQKVMixerIn::RederiveAsSource() {
  if (m_mixer == nullptr) return;
  for (INT i = SendListCount() - 1; i >= 0; --i) {
    IQKMixerIn* t = SendAt(i);
    if (t == static_cast<IQKMixerIn*>(this) || m_mixer->IsSendRefused(this, t) != 0) {
      QkList_DeleteList(m_sends, i, 1, FALSE);
      t->RemoveInputRecord(this);
    }
  }
  if (!IsSenderKind(m_kind)) return;
  for (EBUSTYPE k : {BUSTYPE_FX, BUSTYPE_INPUT, BUSTYPE_MAIN, BUSTYPE_SYNTH}) {
    LONG n = m_mixer->NumBusTypePorts(k);
    for (LONG i = 0; i < n; ++i) {
      IQKMixerIn* t = nullptr;
      if (FAILED(m_mixer->GetBusByIndex(&t, k, i)) || t == nullptr) break;
      if (t != static_cast<IQKMixerIn*>(this)) {
        if (m_mixer->IsSendRefused(this, t) == 0)
          AddSend(t);
        else
          RemoveSend(t);
      }
      t->Release();
    }
  }
}

void CQKVMixerIn::DetachSendTargets() {
  while (SendListCount() > 0) {
    // The target is read before its entry is deleted, since the record on it still has to be
    // removed.
    IQKMixerIn* t = SendAt(SendListCount() - 1);
    QkList_DeleteList(m_sends, SendListCount() - 1, 1, FALSE);
    t->RemoveInputRecord(this);
  }
}

void CQKVMixerIn::DetachSendSources() {
  while (InputRecordCount() > 0) {
    // The source is read before its record goes. AsVirtual turns a null source into null, so just
    // the record is removed then.
    IQKMixerIn* s = InputRecordAt(InputRecordCount() - 1)->pSource;
    QkList_DeleteList(m_records, InputRecordCount() - 1, 1, FALSE);
    if (CQKVMixerIn* vs = AsVirtual(s)) {
      INT j = FindPointer(vs->m_sends, this);
      if (j >= 0) QkList_DeleteList(vs->m_sends, j, 1, FALSE);
    }
  }
}

// S_OK hands out a referenced target that the caller must release. S_FALSE means the bus exists
// but is not a send of this one, and target is null again. Callers must therefore test for S_OK,
// not for success.
HRESULT CQKBaseMixerIn::FindSendTarget(EBUSTYPE kind, LONG number, IQKMixerIn** target) {
  *target = nullptr;
  if (m_mixer == nullptr) return E_UNEXPECTED;
  HRESULT hr = m_mixer->GetBusByIndex(target, kind, number);
  if (FAILED(hr)) return hr;
  IQKMixerIn* t = *target;
  if (t == static_cast<IQKMixerIn*>(this) || !IsSenderKind(m_kind) || !IsSendTargetKind(t->GetBusType()) ||
      IsSendTarget(t) != S_OK) {
    t->Release();
    *target = nullptr;
    return S_FALSE;
  }
  return S_OK;
}

// Returns 0.0 both for a missing send and for a send whose level is zero. The value is stored on
// the target, under this bus as source.
double CQKBaseMixerIn::GetSendLevel(EBUSTYPE kind, LONG number) {
  IQKMixerIn* t = nullptr;
  if (FindSendTarget(kind, number, &t) != S_OK) return 0.0;
  tQKINPUTRECORD r{};
  double level = SUCCEEDED(t->GetInputRecord(&r, this)) ? r.dLevel : 0.0;
  t->Release();
  return level;
}

DWORD CQKBaseMixerIn::GetSendFlags(EBUSTYPE kind, LONG number) {
  IQKMixerIn* t = nullptr;
  if (FindSendTarget(kind, number, &t) != S_OK) return 0;
  tQKINPUTRECORD r{};
  DWORD flags = SUCCEEDED(t->GetInputRecord(&r, this)) ? r.dwFlags : 0;
  t->Release();
  return flags;
}

// Each out pointer is optional and stays untouched unless the result is a success.
HRESULT CQKBaseMixerIn::GetSendParams(EBUSTYPE kind, LONG number, float* value, DWORD* param1, DWORD* param2) {
  IQKMixerIn* t = nullptr;
  HRESULT hr = FindSendTarget(kind, number, &t);
  if (hr != S_OK) return hr;
  tQKINPUTRECORD r{};
  hr = t->GetInputRecord(&r, this);
  if (SUCCEEDED(hr)) {
    if (value) *value = static_cast<float>(r.dValue2);
    if (param1) *param1 = r.dwParam1;
    if (param2) *param2 = r.dwParam2;
  }
  t->Release();
  return hr;
}

namespace {
// Reads the whole record, lets change alter its fields and writes it back, so the fields a setter
// does not name keep their values. It takes over the caller's reference to t and releases it on
// failure too, so the setters must not release it themselves.
template <class Change>
HRESULT ChangeSend(CQKBaseMixerIn* self, IQKMixerIn* t, Change change) {
  tQKINPUTRECORD r{};
  HRESULT hr = t->GetInputRecord(&r, self);
  if (SUCCEEDED(hr)) {
    change(r);
    hr = t->SetInputRecord(&r, self);
  }
  t->Release();
  return hr;
}
}  // namespace

HRESULT CQKBaseMixerIn::SetSendLevel(EBUSTYPE kind, LONG number, double level) {
  IQKMixerIn* t = nullptr;
  HRESULT hr = FindSendTarget(kind, number, &t);
  if (hr != S_OK) return hr;
  return ChangeSend(this, t, [&](tQKINPUTRECORD& r) { r.dLevel = level; });
}

HRESULT CQKBaseMixerIn::SetSendFlags(EBUSTYPE kind, LONG number, DWORD flags) {
  IQKMixerIn* t = nullptr;
  HRESULT hr = FindSendTarget(kind, number, &t);
  if (hr != S_OK) return hr;
  return ChangeSend(this, t, [&](tQKINPUTRECORD& r) { r.dwFlags = flags; });
}

HRESULT CQKBaseMixerIn::SetSendParams(EBUSTYPE kind, LONG number, float value, DWORD param1, DWORD param2) {
  IQKMixerIn* t = nullptr;
  HRESULT hr = FindSendTarget(kind, number, &t);
  if (hr != S_OK) return hr;
  return ChangeSend(this, t, [&](tQKINPUTRECORD& r) {
    r.dValue2 = value;
    r.dwParam1 = param1;
    r.dwParam2 = param2;
  });
}

LONG CQKBaseMixerIn::GetInputCount() { return InputRecordCount(); }

HRESULT CQKBaseMixerIn::GetInput(LONG i, EBUSTYPE* kind, LONG* index) {
  // The position follows the order of the record list, not bus numbers. A record without a source
  // is reported as S_FALSE.
  if (i < 0 || i >= InputRecordCount()) return S_FALSE;
  IQKMixerIn* s = InputRecordAt(i)->pSource;
  if (s == nullptr) return S_FALSE;
  if (kind) *kind = s->GetBusType();
  if (index) *index = s->GetIndex();
  return S_OK;
}

LONG CQKBaseMixerIn::GetSendCount() {
  LONG n = 0;
  if (!IsSenderKind(m_kind) || m_mixer == nullptr) return 0;
  // Counts by walking the busses instead of taking the list length, so the total matches the
  // numbering of GetSend: effect busses first, then main busses, each in index order.
  for (EBUSTYPE k : {BUSTYPE_FX, BUSTYPE_MAIN}) {
    LONG count = m_mixer->NumBusTypePorts(k);
    for (LONG i = 0; i < count; ++i) {
      IQKMixerIn* t = nullptr;
      if (FAILED(m_mixer->GetBusByIndex(&t, k, i)) || t == nullptr) break;
      if (t != static_cast<IQKMixerIn*>(this) && IsSendTarget(t) == S_OK) ++n;
      t->Release();
    }
  }
  return n;
}

HRESULT CQKBaseMixerIn::GetSend(LONG i, EBUSTYPE* kind, LONG* index) {
  if (i < 0 || !IsSenderKind(m_kind) || m_mixer == nullptr) return S_FALSE;
  LONG n = 0;
  for (EBUSTYPE k : {BUSTYPE_FX, BUSTYPE_MAIN}) {
    LONG count = m_mixer->NumBusTypePorts(k);
    for (LONG j = 0; j < count; ++j) {
      IQKMixerIn* t = nullptr;
      if (FAILED(m_mixer->GetBusByIndex(&t, k, j)) || t == nullptr) break;
      bool counts = t != static_cast<IQKMixerIn*>(this) && IsSendTarget(t) == S_OK;
      // n advances only on real sends. With sends to effect busses 0 and 2 and to main bus 1, i =
      // 1 skips effect bus 1 and answers kind effect, index 2.
      if (counts && n++ == i) {
        if (kind) *kind = k;
        if (index) *index = j;
        t->Release();
        return S_OK;
      }
      t->Release();
    }
  }
  return S_FALSE;
}

// ---- the input port -----------------------------------------------------------------------------

HRESULT CQKVMixerIn::SetInputPort(LONG portId, IQKMixerOut** out, DWORD channel) {
  if (out) *out = nullptr;
  IQKMixerOut* port = nullptr;
  if (portId != kNoTarget) {
    if (m_mixer == nullptr) return E_UNEXPECTED;
    HRESULT hr = m_mixer->GetOutDevice(&port, BUSTYPE_OUTPUT_PORTS, portId);
    // A success code other than S_OK yields no usable port either, and is turned into an error.
    if (hr != S_OK) return FAILED(hr) ? hr : E_INVALIDARG;
  }
  if (port == m_inputPort) {
    m_portChannel = channel;
    // m_inputPort already holds a reference to this port, so the one from the lookup is surplus.
    if (port) port->Release();
    return S_OK;
  }
  if (out && port) {
    // This reference is the caller's, separate from the one m_inputPort keeps.
    port->AddRef();
    *out = port;
  }
  // The render side reads the port between blocks under the mixer's lock: swap it under the
  // lock while devices are open or connected, so a block never sees a port half attached.
  bool live = m_mixer && ((m_mixer->State().run.load() & QKRUN_AUDIO_OPEN) ||
                          (m_mixer->State().mode.load() & (QKMODE_CONNECTED | QKMODE_RECORD_CONNECTED)));
  if (live) m_mixer->Lock();
  // The old port and its channel are saved inside the lock, so the client calls and the release
  // can happen after it is given up.
  IQKMixerOut* old = m_inputPort;
  DWORD oldChannel = m_portChannel;
  m_inputPort = port;  // keeps the lookup's reference
  m_portChannel = channel;
  if (live) m_mixer->Unlock();
  if (old) {
    // The old port is told the channel this bus used with it, not the new one.
    old->RemoveClient(static_cast<IQKMixerIn*>(this), oldChannel);
    old->Release();
  }
  if (port) port->AddClient(static_cast<IQKMixerIn*>(this), channel);
  return S_OK;
}

// Answers kNoTarget when no port is set. A port that is handed out carries a reference the caller
// must release, and both out pointers are optional.
LONG CQKBaseMixerIn::GetInputPort(IQKMixerOut** port, DWORD* channel) {
  LONG answer = m_inputPort ? m_inputPort->GetValueC() : kNoTarget;
  if (port) {
    *port = m_inputPort;
    if (m_inputPort) m_inputPort->AddRef();
  }
  if (channel) *channel = m_portChannel;
  return answer;
}
