// The mixer's numbered preferences: what it keeps, what it passes on to its busses and ports.
#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

namespace {
// Takes a missing list as empty, which lets the loops below run without a null test.
INT Count(const tQKLIST* list) { return list ? list->itemCount : 0; }
template <class T>
T* At(const tQKLIST* list, INT i) {
  // Checks neither list nor index; i has to be below Count(list).
  return reinterpret_cast<T**>(list->items)[i];
}

DWORD Read32(const void* value) {
  DWORD v;
  // Copying bytes puts no alignment demand on the caller's pointer.
  std::memcpy(&v, value, 4);
  return v;
}
LONGLONG Read64(const void* value) {
  LONGLONG v;
  std::memcpy(&v, value, 8);
  return v;
}

// The active mixer, counted: a caller takes its own reference under the lock, so that a mixer
// replaced meanwhile stays alive until that caller is done with it.
std::mutex g_activeLock;
IQKMixer* g_activeMixer = nullptr;

// The process-wide values the host loads and saves through Mixer_SetMixerPrefs (8 bytes each).
struct PrefSlot {
  DWORD id;
  ULONGLONG value;
};
PrefSlot g_prefs[] = {{130, 0}, {112, 2}, {113, 0}, {131, 0}, {6, 10000000}, {7, 0}, {10, 20000000}, {11, 5000000},
                      {114, 0}, {116, 0}, {115, 0}, {96, 0}, {97, 0}, {64, 32}, {144, 0}, {145, 0}, {128, 0}, {129, 0}};
}  // namespace

void QkMixer_SetActiveMixer(IQKMixer* mixer) {
  // The new reference is taken before the old one is dropped, so setting the same mixer again
  // cannot end it in between.
  if (mixer) mixer->AddRef();
  IQKMixer* old;
  {
    std::lock_guard<std::mutex> g(g_activeLock);
    old = g_activeMixer;
    g_activeMixer = mixer;
  }
  // Released outside the lock, since the last release may run the mixer's teardown and the mutex
  // is not recursive.
  if (old) old->Release();
}

IQKMixer* QkMixer_GetActiveMixer() {
  std::lock_guard<std::mutex> g(g_activeLock);
  // Counted under the lock, so a swap cannot release the mixer first. The caller has to release
  // what it gets, which may be null.
  if (g_activeMixer) g_activeMixer->AddRef();
  return g_activeMixer;
}

HRESULT Mixer_SetMixerPrefs(MixerPrefsCallbackProc callback, ULONGLONG context) {
  if (callback == nullptr) return E_POINTER;
  IQKMixer* m = QkMixer_GetActiveMixer();
  // The callback gets the slot's own address, so what it writes stays in the table. The mixer it
  // is handed is null when none is active.
  for (PrefSlot& slot : g_prefs) callback(m, context, slot.id, &slot.value);
  if (m) m->Release();
  return S_OK;
}

HRESULT CQKMixer::GetPref(DWORD id, void* value) {
  if (id == 12) return S_FALSE;
  LONGLONG v64;
  DWORD v32;
  // An unknown id is refused before the pointer is tested. The option cases read one bit each:
  // options of 0x12 give 1 for 115 and 130, and 0 for 114, 116 and 131.
  switch (id) {
    case 6: v64 = m_pref6; break;
    case 7: v64 = m_bufferPeriod; break;
    case 10: v64 = m_pref10; break;
    case 11: v64 = m_pref11; break;
    case 16: v32 = m_pref16; break;
    case 17: v32 = m_pref17; break;
    case 18: v32 = m_cb.wfxMix.nSamplesPerSec; break;
    case 64: v32 = m_busQueueParameter; break;
    case 112: v32 = m_pref112; break;
    case 113: v32 = m_pref113; break;
    case 114: v32 = Options() & 1; break;
    case 115: v32 = (Options() >> 1) & 1; break;
    case 116: v32 = (Options() >> 2) & 1; break;
    case 130: v32 = (Options() >> 4) & 1; break;
    case 131: v32 = (Options() >> 5) & 1; break;
    default: return E_NOTIMPL;
  }
  if (value == nullptr) return E_POINTER;
  // These ids must be the ones that set v64 above; a new 64-bit id needs an entry in both places.
  // The caller provides 8 bytes for them and 4 for the others.
  if (id == 6 || id == 7 || id == 10 || id == 11)
    std::memcpy(value, &v64, 8);
  else
    std::memcpy(value, &v32, 4);
  return S_OK;
}

HRESULT CQKMixer::SetPref(DWORD id, const void* value) {
  // A new id needs an entry here as well as a case below. Id 18 can be read but is not accepted
  // for writing.
  static const DWORD accepted[] = {4096, 6, 7, 8, 10, 11, 16, 17, 64, 96, 97, 112, 113, 114, 115, 116, 128, 129, 130, 131, 144, 145};
  bool known = false;
  for (DWORD a : accepted) known |= a == id;
  if (!known) return E_NOTIMPL;
  // Accepted without effect, even with a null value.
  if (id == 7 || id == 8) return S_OK;
  if (value == nullptr) return E_POINTER;
  auto toBusses = [&]() {
    for (INT i = 0; i < Count(m_mainBusses); ++i) At<IQKMixerIn>(m_mainBusses, i)->SetPropertyEx(id, value);
  };
  auto toPorts = [&]() {
    for (INT i = 0; i < Count(m_ports); ++i) At<IQKMixerOut>(m_ports, i)->SetProperty(id, value);
  };
  auto option = [&](DWORD bit) {
    // Only bit 0 of the value counts, so 2 clears the option; the other option bits stay
    // untouched.
    if (Read32(value) & 1)
      m_options.fetch_or(bit);
    else
      m_options.fetch_and(~bit);
  };
  switch (id) {
    case 4096:
      m_pref4096 = Read32(value);
      toBusses();
      break;
    case 6:
      m_pref6 = Read64(value);
      if (m_device) m_device->SetBufferDuration(m_pref6, -1);
      toBusses();
      break;
    case 10: m_pref10 = Read64(value); break;
    case 11: m_pref11 = Read64(value); break;
    case 16: m_pref16 = Read32(value); break;
    case 17: m_pref17 = Read32(value); break;
    case 112: m_pref112 = Read32(value); break;
    case 113: m_pref113 = Read32(value); break;
    case 64:
      m_busQueueParameter = Read32(value);
      toBusses();
      break;
    case 96:
    case 97: toBusses(); break;
    case 114:
      option(0x1u);
      toBusses();
      break;
    case 115:
      option(0x2u);
      toBusses();
      toPorts();
      break;
    case 116:
      option(0x4u);
      toPorts();
      break;
    case 128:
    case 129:
    case 144:
    // The value goes on as a raw pointer, and for 145 the port reads 8 bytes from it. A port's
    // refusal, as for 128, is not reported.
    case 145: toPorts(); break;
    case 130:
      // Here the busses are told before the mixer's own bit changes, the reverse of 114 and 115.
      toBusses();
      option(0x10u);
      break;
    case 131: option(0x20u); break;
  }
  return S_OK;
}
