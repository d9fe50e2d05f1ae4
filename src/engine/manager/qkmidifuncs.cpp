// The host's plain functions for effect chains, FX busses, the mixer's MIDI ports, the MIDI port
// activation of the mixer manager and the mixer preferences, and the form in which the MIDI port
// activation is kept in the user's settings.
#include <cstring>
#include <new>
#include <vector>

#include "engine/manager/qkenginestate.h"
#include "engine/manager/qkmidiclasses.h"
#include "engine/mixer/qkgraphwrapper.h"

using qkengine::Ref;

namespace {

// Key under which SaveMIDIPortActivation and LoadMIDIPortActivation open their "MIDI" subkey.
// Mixer_Init sets it through QkMixer_SetMIDISettings; while it is null both functions answer 0 and
// touch nothing.
std::atomic<HQKMETRIC> g_midiSettings{nullptr};

// A mixer's playback ports in order: each, counted, to the callback until it answers false.
template <class Fn>
void ForEachPlaybackPort(IQKMixer* m, Fn fn) {
  IEnumMIDIMixerIn* e = nullptr;
  if (m->EnumMIDIPlaybackPorts(&e) != S_OK || !e) return;
  IQKMIDIMixerIn* p = nullptr;
  bool go = true;
  // The walk ends on a false answer, on a result other than S_OK or on a null port, so p has to be
  // null again before each call.
  while (go && e->Next(1, &p, nullptr) == S_OK && p) {
    go = fn(p);
    // The loop drops its reference right after the callback, so a callback that keeps the port
    // must take one of its own.
    p->Release();
    p = nullptr;
  }
  e->Release();
}

// The index-th enabled playback port (counted), or null.
IQKMIDIMixerIn* EnabledPlaybackPort(IQKMixer* m, LONG index) {
  IQKMIDIMixerIn* found = nullptr;
  LONG k = 0;
  ForEachPlaybackPort(m, [&](IQKMIDIMixerIn* p) {
    // Disabled ports do not use up an index: with ports off, on, on, index 1 is the third port.
    if (p->IsEnabled() != S_OK) return true;
    if (k++ != index) return true;
    // This reference outlives the Release in ForEachPlaybackPort and passes to the caller.
    p->AddRef();
    found = p;
    return false;
  });
  return found;
}

}  // namespace

void QkMixer_SetMIDISettings(HQKMETRIC settings) { g_midiSettings.store(settings); }

// ---- effect chains and FX busses ---------------------------------------------------------------
HRESULT Mixer_CreateGraph(IQKGraphBuilder** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The effect-hosting library's creator hands out an initialised chain.
  QkGraphChainCreator create = QkGraphWrapper_GetChainCreator();
  // Without a creator no chain can be made; *out is already null by then.
  if (!create) return E_NOTIMPL;
  return create(out);
}

HRESULT Mixer_RemoveAllFXSends(IQKMixer* mixer) {
  IQKMixer* m = mixer;
  // The given mixer is counted here because r releases whatever m holds; ActiveMixer already hands
  // out a counted pointer.
  if (m) m->AddRef();
  else m = qkengine::ActiveMixer();
  if (!m) return S_FALSE;
  Ref<IQKMixer> r(m);
  return m->RemoveAllBusses(BUSTYPE_FX);
}

// Counts the same two bus types that Mixer_GetValidFXPortAssigment accepts. Without an active
// mixer the count is 0, so a loop over it does nothing.
LONG Mixer_GetNumFXPortAssigments() {
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  if (!m) return 0;
  return m->NumBusTypePorts(BUSTYPE_MASTER) + m->NumBusTypePorts(BUSTYPE_MAIN);
}

HRESULT Mixer_GetValidFXPortAssigment(IQKMixerIn** out, LONG index) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  if (!m) return S_FALSE;
  IEnumMixerIn* e = nullptr;
  HRESULT hr = m->EnumMixerIn(&e);
  if (FAILED(hr)) return hr;
  if (!e) return S_FALSE;
  IQKMixerIn* bus = nullptr;
  while (e->Next(1, &bus, nullptr) == S_OK && bus) {
    const EBUSTYPE kind = bus->GetBusType();
    // The index is compared with the bus's own GetIndex, not with its place in the enumeration,
    // and the first master or main bus that has it wins.
    if ((kind == BUSTYPE_MASTER || kind == BUSTYPE_MAIN) && bus->GetIndex() == index) {
      // The bus is not released on this path: the enumeration's reference becomes the caller's.
      e->Release();
      *out = bus;
      return S_OK;
    }
    bus->Release();
    bus = nullptr;
  }
  e->Release();
  return S_FALSE;
}

// Looks the bus up by index and lets it write its own name. When no bus matches, the answer is
// S_FALSE or the failure and the name buffer stays as it was.
HRESULT Mixer_GetValidFXPortAssigmentName(LPWSTR name, DWORD chars, LONG index) {
  IQKMixerIn* bus = nullptr;
  const HRESULT hr = Mixer_GetValidFXPortAssigment(&bus, index);
  if (hr == S_OK && bus) {
    bus->GetName(name, chars);
    bus->Release();
  }
  return hr;
}

HRESULT Mixer_SetFXBusAssignment(LONG fxBus, LONG target) {
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  return m ? m->SetFXBusAssignment(fxBus, target) : E_UNEXPECTED;
}

HRESULT Mixer_GetFXBusAssignment(LONG fxBus, LONG* target) {
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  return m ? m->GetFXBusAssignment(fxBus, target) : E_UNEXPECTED;
}

HRESULT Mixer_CanAddFXBus() {
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  if (!m) return S_OK;
  // The limit is 32 FX busses: with 31 present one more may be added, with 32 the answer is
  // S_FALSE.
  return m->NumBusTypePorts(BUSTYPE_FX) >= 32 ? S_FALSE : S_OK;
}

// ---- MIDI ports ----------------------------------------------------------------------------------
HRESULT MIDIMixer_GetActiveMIDIPorts(DWORD kind, int input, int* flags, LONG* count) {
  Ref<IQKMixerManager> mgr(qkengine::Manager());
  if (!mgr) return E_UNEXPECTED;
  // The casts work because int, LONG and DWORD are all 32 bits wide here; flags may be null to ask
  // for the count alone.
  return mgr->GetActiveMIDIPorts(kind, input, reinterpret_cast<DWORD*>(flags), reinterpret_cast<DWORD*>(count));
}

HRESULT MIDIMixer_SetActiveMIDIPorts(DWORD kind, int input, int* flags, LONG count) {
  Ref<IQKMixerManager> mgr(qkengine::Manager());
  if (!mgr) return E_UNEXPECTED;
  // Tested before the cast, since a count of -1 would become 4294967295 as a DWORD.
  if (count < 0) return E_INVALIDARG;
  const HRESULT hr = mgr->SetActiveMIDIPorts(kind, input, reinterpret_cast<const DWORD*>(flags), DWORD(count));
  // The output activation is what the settings keep: saved whenever it changes.
  if (hr == S_OK && !input) SaveMIDIPortActivation();
  return hr;
}

HRESULT MIDIMixer_EnumMixerMIDIIn(IEnumMIDIMixerIn** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  return m ? m->EnumMIDIPlaybackPorts(out) : E_NOINTERFACE;
}

HRESULT MIDIMixer_EnumMixerMIDIOut(IEnumMIDIMixerOut** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  return m ? m->EnumMIDIRecordPorts(out) : E_UNEXPECTED;
}

// Counts the enabled playback ports of one driver model. -1 means that there is no active mixer,
// which callers can tell from a mixer with no such ports (0).
LONG MIDIMixer_NumInPorts(DWORD kind) {
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  if (!m) return -1;
  LONG n = 0;
  ForEachPlaybackPort(m.get(), [&](IQKMIDIMixerIn* p) {
    // Preset so that a port which does not report its model is not counted under a real kind.
    DWORD k = 0xFFFFFFFFu;
    p->GetDriverModel(&k);
    if (k == kind && p->IsEnabled() == S_OK) ++n;
    return true;
  });
  return n;
}

LONG MIDIMixer_NumOutPorts(DWORD kind) {
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  if (!m) return -1;
  IEnumMIDIMixerOut* e = nullptr;
  if (m->EnumMIDIRecordPorts(&e) != S_OK || !e) return 0;
  LONG n = 0;
  IQKMIDIMixerOut* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK && p) {
    DWORD k = 0xFFFFFFFFu;
    p->GetDriverModel(&k);
    // Record ports are asked the opposite question from playback ports: 0 from IsDisabled means
    // that the port is in use.
    if (k == kind && p->IsDisabled() == 0) ++n;
    p->Release();
    p = nullptr;
  }
  e->Release();
  return n;
}

HRESULT MIDIMixer_GetOutPortName(LONG index, LPWSTR name, DWORD chars) {
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  if (!m) return E_UNEXPECTED;
  // The index runs over the enabled playback ports of all driver models together, unlike
  // MIDIMixer_NumInPorts, which counts one model. Ref takes over the reference that
  // EnabledPlaybackPort returns.
  Ref<IQKMIDIMixerIn> p(EnabledPlaybackPort(m.get(), index));
  if (!p) return S_FALSE;
  return p->GetName(name, chars);
}

HRESULT MIDIMixer_GetOutPortProps(LONG index, DWORD* kind, LPWSTR name, DWORD chars) {
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  if (!m) return E_UNEXPECTED;
  Ref<IQKMIDIMixerIn> p(EnabledPlaybackPort(m.get(), index));
  if (!p) return S_FALSE;
  // Name and kind are both optional; a null pointer just leaves that part out.
  if (name) p->GetName(name, chars);
  if (kind) p->GetDriverModel(kind);
  return S_OK;
}

HRESULT Mixer_MIDISetInputThru(DWORD value) {
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  return m ? m->SetMIDIInputThru(LONG(value)) : S_FALSE;
}

// ---- preferences ----------------------------------------------------------------------------------
HRESULT Mixer_SetPref(DWORD id, void* value) {
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  return m ? m->SetPref(id, value) : E_UNEXPECTED;
}

HRESULT Mixer_GetPref(DWORD id, void* value) {
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  return m ? m->GetPref(id, value) : E_UNEXPECTED;
}

// ---- the MIDI port activation in the settings ----------------------------------------------------
namespace {
// Value numbers in the settings. The version lies in the "MIDI" key itself, the list and its
// length in the subkey of each model.
constexpr int kMidiVersionValue = 1006;
constexpr int kMidiListLengthValue = 1009;
constexpr int kMidiListValue = 1010;
// Size of the flag arrays on the stack below, and so the largest number of output ports of one
// model that is saved or loaded.
constexpr DWORD kMidiActivationFlags = 256;

// The kinds of the manager's MIDI models, in order.
std::vector<DWORD> MIDIModelKinds(IQKMixerManager* mgr) {
  std::vector<DWORD> kinds;
  IUnknown* u = nullptr;
  if (mgr->EnumMIDIDriverModels(&u) != S_OK || !u) return kinds;
  // The manager passes an IEnumMIDIDriverModel out through an IUnknown pointer, so this cast gives
  // back the real type.
  auto* e = static_cast<IEnumMIDIDriverModel*>(u);
  DWORD k = 0;
  while (e->Next(1, &k, nullptr) == S_OK) kinds.push_back(k);
  e->Release();
  return kinds;
}

// The model's subkey "MIDI\<name>"; a separator in the name cannot reach another key.
HQKMETRIC OpenModelKey(HQKMETRIC midi, IQKMixerManager* mgr, DWORD kind) {
  WCHAR name[260] = {};
  // A kind the manager has no model for gives no key, and both callers then skip that model.
  if (mgr->GetMIDIModelName(kind, name, 260) != S_OK) return nullptr;
  for (WCHAR& c : name)
    if (c == u'\\' || c == u'/') c = u'_';
  HQKMETRIC key = nullptr;
  return SUCCEEDED(QkMetric_OpenSubKey(&key, midi, name)) ? key : nullptr;
}
}  // namespace

// Turns a list of zero-terminated names into one flag per port, asking find for the index of each
// name. For the five characters A, 0, B, 0, 0, with A found at 2 and B unknown, only flags[2] is
// set: at goes 0, 2, 4 and the loop stops because 5 is not above 4 + 1.
void QkMIDIActivationFromList(const WCHAR* list, DWORD chars, DWORD* flags, DWORD count,
                              DWORD (*find)(void* context, const WCHAR* name), void* context) {
  for (DWORD i = 0; i < count; ++i) flags[i] = 0;
  bool any = false;
  DWORD at = 0;
  while (list && chars > at + 1) {
    DWORD n = 0;
    while (at + n < chars && list[at + n]) ++n;
    if (at + n >= chars) break;  // a name without its terminator ends the list
    // An empty name is stepped over and does not end the list, so names after it still count.
    if (n) {
      const DWORD index = find(context, list + at);
      // Drops indexes beyond the array, among them the 0xFFFFFFFF with which a lookup reports an
      // unknown name.
      if (index < count) {
        flags[index] = 1;
        any = true;
      }
    }
    at += n + 1;
  }
  // When no name matched, or there was no list, the first port is turned on so that some output is
  // active. With a count of 0 nothing is written.
  if (!any && count) flags[0] = 1;
}

// Writes the names of the active output ports of each model. The answer is 1 once the "MIDI" key
// could be opened, even if single models were skipped.
int SaveMIDIPortActivation() {
  HQKMETRIC settings = g_midiSettings.load();
  Ref<IQKMixerManager> mgr(qkengine::Manager());
  HQKMETRIC midi = nullptr;
  if (!settings || FAILED(QkMetric_OpenSubKey(&midi, settings, u"MIDI"))) return 0;
  // LoadMIDIPortActivation reads the lists only when it finds this 1.
  QkSetMetric(midi, kMidiVersionValue, 1);
  if (mgr) {
    for (DWORD kind : MIDIModelKinds(mgr.get())) {
      HQKMETRIC key = OpenModelKey(midi, mgr.get(), kind);
      if (!key) continue;
      DWORD flags[kMidiActivationFlags] = {};
      DWORD count = 0;
      // The first call asks for the count and the second fills the array. The bound between them
      // keeps a model with more than 256 outputs from writing past flags; such a model keeps the
      // list it had.
      if (mgr->GetActiveMIDIPorts(kind, FALSE, nullptr, &count) == S_OK && count <= kMidiActivationFlags &&
          mgr->GetActiveMIDIPorts(kind, FALSE, flags, &count) == S_OK) {
        std::u16string list;
        for (DWORD i = 0; i < count; ++i) {
          if (!flags[i]) continue;
          WCHAR name[260] = {};
          if (mgr->GetMIDIPortName(kind, i, FALSE, name, 260) != S_OK) continue;
          list.append(name);
          list.push_back(0);
        }
        // A further zero closes the list: active ports "A" and "BC" give A, 0, B, C, 0, 0 and a
        // length of 6. With no active port the list is this single zero.
        list.push_back(0);
        QkSetMetricMultiString(key, kMidiListValue, list.data(), DWORD(list.size()));
        // The length is in characters, zeros included; loading uses it both to size its buffer and
        // to bound the scan.
        QkSetMetric(key, kMidiListLengthValue, DWORD(list.size()));
      }
      QkMetric_Close(key);
    }
  }
  QkMetric_Close(midi);
  return 1;
}

int LoadMIDIPortActivation() {
  HQKMETRIC settings = g_midiSettings.load();
  Ref<IQKMixerManager> mgr(qkengine::Manager());
  HQKMETRIC midi = nullptr;
  if (!settings || FAILED(QkMetric_OpenSubKey(&midi, settings, u"MIDI"))) return 0;
  // A missing version counts as 0, and then the ports keep the flags they have.
  const DWORD version = QkDoesMetricExist(midi, kMidiVersionValue, REG_DWORD) == S_OK
                            ? QkGetMetric(midi, kMidiVersionValue)
                            : 0;
  if (mgr && version == 1) {
    for (DWORD kind : MIDIModelKinds(mgr.get())) {
      HQKMETRIC key = OpenModelKey(midi, mgr.get(), kind);
      if (!key) continue;
      DWORD flags[kMidiActivationFlags] = {};
      DWORD count = 0;
      // The result can be ignored: for an unknown model or one without outputs the manager sets
      // the count to 0.
      mgr->GetActiveMIDIPorts(kind, FALSE, nullptr, &count);
      if (count > kMidiActivationFlags) count = kMidiActivationFlags;
      const DWORD length = QkDoesMetricExist(key, kMidiListLengthValue, REG_DWORD) == S_OK
                               ? QkGetMetric(key, kMidiListLengthValue)
                               : 0;
      std::vector<WCHAR> list;
      if (length && length < 0x100000u && QkDoesMetricExist(key, kMidiListValue, REG_MULTI_SZ) == S_OK) {
        // The two extra zeros end the text even when the stored value lacks its terminators.
        list.assign(size_t(length) + 2, 0);
        QkGetMetricMultiStringEx(key, kMidiListValue, list.data(), int(length + 2), u"", TRUE);
      }
      // Carries the manager and the model's kind through the plain context pointer of
      // QkMIDIActivationFromList. Ports are found by name, so a saved choice follows a port whose
      // index has changed.
      struct Finder {
        IQKMixerManager* mgr;
        DWORD kind;
        static DWORD Find(void* context, const WCHAR* name) {
          auto* f = static_cast<Finder*>(context);
          DWORD index = 0xFFFFFFFFu;
          return f->mgr->FindMIDIPort(f->kind, &index, FALSE, name) == S_OK ? index : 0xFFFFFFFFu;
        }
      } finder{mgr.get(), kind};
      QkMIDIActivationFromList(list.empty() ? nullptr : list.data(), list.empty() ? 0 : length, flags,
                               kMidiActivationFlags, &Finder::Find, &finder);
      // Goes straight to the manager, because MIDIMixer_SetActiveMIDIPorts would save again while
      // loading. The manager ignores flags beyond the model's ports, so passing 256 for a count of
      // 0 does no harm.
      mgr->SetActiveMIDIPorts(kind, FALSE, flags, count ? count : kMidiActivationFlags);
      QkMetric_Close(key);
    }
  }
  QkMetric_Close(midi);
  return 1;
}
