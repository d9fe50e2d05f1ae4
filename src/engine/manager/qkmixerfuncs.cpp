// The Mixer_* functions over the active mixer and the transport's mixer manager. Without an
// active mixer the functions that need one answer E_UNEXPECTED (counts: -1).
#include "engine/manager/qkenginestate.h"

using qkengine::Ref;

namespace {
// Declares m, a counted reference to the active mixer that lasts until the function ends, or
// returns the given value when there is none. It can be used once per scope, and functions with an
// out pointer clear it first so that the early return leaves null.
#define QK_ACTIVE_OR(fail)                     \
  Ref<IQKMixer> m(qkengine::ActiveMixer());    \
  if (!m) return fail

// The given mixer, else the active one (counted).
IQKMixer* GivenOrActive(IQKMixer* mixer) {
  // Both paths return a counted pointer, so callers can put the result in a Ref without asking
  // where it came from.
  if (mixer) {
    mixer->AddRef();
    return mixer;
  }
  return qkengine::ActiveMixer();
}
}  // namespace

// ---- life cycle and selection -------------------------------------------------------------------------
HRESULT Mixer_Init(DWORD, HQKMETRIC settings) {
  IQKMixerManager* manager = nullptr;
  // The new manager is fetched before anything is replaced: if this fails, the old manager and the
  // active mixer stay as they were.
  HRESULT hr = Transport_QueryInternalInterface(IID_IQKMixerManager, reinterpret_cast<void**>(&manager));
  if (FAILED(hr)) return hr;
  // The mixer made active before goes with its reference.
  IQKMixer* oldMixer = qkengine::SwapActiveMixer(nullptr);
  // Runs while the old manager is still current, so it is the old manager's MIDI helper that lets
  // go of the mixer, and it does so before the mixer's reference is dropped.
  QkEngine_AttachMIDIHostMixer(nullptr);
  if (oldMixer) oldMixer->Release();
  // The reference from the query above passes to the engine state, and the one held for the
  // previous manager is released.
  if (IQKMixerManager* old = qkengine::SwapManager(manager)) old->Release();
  QkMixer_SetMIDISettings(settings);
  // Must follow both the manager swap and the settings: it reads the handle just stored and sets
  // the flags of the new manager's models. Its result does not change the answer of Mixer_Init.
  LoadMIDIPortActivation();
  return hr;
}

HRESULT Mixer_SetActive(IQKMixer* mixer) {
  // Counted before the swap, so that setting the mixer that is already active cannot drop its last
  // reference in between.
  if (mixer) mixer->AddRef();
  IQKMixer* old = qkengine::SwapActiveMixer(mixer);
  // The MIDI driver classes' host calls are gated by the active mixer; the helper lets go of the
  // old one before its reference goes.
  QkEngine_AttachMIDIHostMixer(mixer);
  if (old) old->Release();
  return S_OK;
}

void QkEngine_AttachMIDIHostMixer(IQKMixer* mixer) {
  Ref<IQKMixerManager> mgr(qkengine::Manager());
  // The cast relies on the current manager being a CQKMixerManager, since SetMIDIHostMixer is
  // called on that class. With no manager the call does nothing.
  if (mgr) static_cast<CQKMixerManager*>(mgr.get())->SetMIDIHostMixer(mixer);
}

// The forms that take a _tmixerprops give fixed answers and change no state; mixers are selected
// through the overload above.
HRESULT Mixer_SetActive(_tmixerprops*, int, int, int, int, int) { return E_FAIL; }
HRESULT Mixer_SetConfiguration(_tmixerprops*) { return E_FAIL; }
HRESULT Mixer_UpdateConfiguration(_tmixerprops*, int, int) { return E_FAIL; }
HRESULT Mixer_UpdateAll() { return S_OK; }
void Mixer_DummbyCall() {}

// ---- driver models ------------------------------------------------------------------------------------------
HRESULT Mixer_EnumDriverModels(IEnumDriverModel** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Ref<IQKMixerManager> mgr(qkengine::Manager());
  return mgr ? mgr->EnumDriverModels(out) : E_UNEXPECTED;
}

HRESULT Mixer_GetDriverModel(AUDIODRVMODEL kind, LPCWSTR name, IMixerDriverModel** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Ref<IQKMixerManager> mgr(qkengine::Manager());
  return mgr ? mgr->FindDriverModel(kind, name, out) : E_UNEXPECTED;
}

// ---- queries ---------------------------------------------------------------------------------------------------
HRESULT Mixer_GetName(LPWSTR name, DWORD chars) {
  QK_ACTIVE_OR(E_UNEXPECTED);
  return m->GetName(name, static_cast<LONG>(chars));
}

EMIXERTYPE Mixer_GetMixerType(IQKMixer* mixer) {
  Ref<IQKMixer> m(GivenOrActive(mixer));
  // Stays MIXERTYPE_NONE when there is neither a given nor an active mixer.
  EMIXERTYPE type = MIXERTYPE_NONE;
  if (m) m->GetMixerType(&type);
  return type;
}

HRESULT Mixer_GetConfiguration(EMIXERTYPE* type, DWORD* channels, DWORD* outputPairs, DWORD* subBusses,
                               DWORD* fxBusses) {
  QK_ACTIVE_OR(E_UNEXPECTED);
  return m->GetConfiguration(type, channels, outputPairs, reinterpret_cast<LONG*>(subBusses),
                             reinterpret_cast<LONG*>(fxBusses));
}


BOOL Mixer_IsSurroundType(IQKMixer* mixer) {
  const EMIXERTYPE t = Mixer_GetMixerType(mixer);
  // Types 2 to 5 are the ones that CQKMixerManager::CreateMixerOfType turns into its surround
  // mode; keep the two ranges alike.
  return t >= 2 && t <= 5 ? TRUE : FALSE;
}

BOOL Mixer_IsPlayPrepared() {
  QK_ACTIVE_OR(FALSE);
  return m->IsPlayPrepared() == S_OK ? TRUE : FALSE;
}

HRESULT Mixer_GetCirbufFillRatios(double* ratios, DWORD* count) {
  QK_ACTIVE_OR(E_UNEXPECTED);
  return m->GetCirbufFillRatios(ratios, count);
}

// ---- busses and ports ------------------------------------------------------------------------------------------
LONG Mixer_NumBusTypePorts(EBUSTYPE type) {
  QK_ACTIVE_OR(-1);
  return m->NumBusTypePorts(type);
}

LONG Mixer_GetNumHardwareBuses(IQKMixer* mixer) {
  Ref<IQKMixer> m(GivenOrActive(mixer));
  return m ? m->NumBusTypePorts(BUSTYPE_HARDWARE) : -1;
}

// "Main" here means the busses of type BUSTYPE_MASTER, while those of type BUSTYPE_MAIN are the
// sub busses counted below. Both functions answer 0 without a mixer, where Mixer_NumBusTypePorts
// answers -1.
LONG Mixer_GetNumMainBuses() {
  QK_ACTIVE_OR(0);
  return m->NumBusTypePorts(BUSTYPE_MASTER);
}

LONG Mixer_GetNumSubBuses() {
  QK_ACTIVE_OR(0);
  return m->NumBusTypePorts(BUSTYPE_MAIN);
}

HRESULT Mixer_EnumHardwareBus(IQKMixerIn** out, LONG index) {
  if (!out) return E_POINTER;
  *out = nullptr;
  QK_ACTIVE_OR(E_UNEXPECTED);
  return m->GetBusByIndex(out, BUSTYPE_HARDWARE, index);
}

HRESULT Mixer_GetOutDevice(IQKMixerOut** out, EBUSTYPE type, DWORD index) {
  if (!out) return E_POINTER;
  *out = nullptr;
  QK_ACTIVE_OR(E_UNEXPECTED);
  return m->GetOutDevice(out, type, static_cast<LONG>(index));
}

HRESULT Mixer_GetMainBusRouting(DWORD* values, DWORD* count) {
  QK_ACTIVE_OR(E_UNEXPECTED);
  return m->GetMainBusRouting(reinterpret_cast<LONG*>(values), count);
}

HRESULT Mixer_GetPreviewPort(LONG& port) {
  QK_ACTIVE_OR(E_UNEXPECTED);
  port = m->GetPreviewPort();
  // A port of -1 means that none is set; it is still written to port. Without an active mixer port
  // is left untouched.
  return port == -1 ? S_FALSE : S_OK;
}

HRESULT Mixer_SetMetronomeOnPreview(BOOL on) {
  QK_ACTIVE_OR(E_UNEXPECTED);
  return m->SetMetronomeOnPreview(static_cast<DWORD>(on));
}

HRESULT Mixer_GetMetronomeOnPreview() {
  QK_ACTIVE_OR(E_UNEXPECTED);
  return m->GetMetronomeOnPreview();
}

HRESULT Mixer_AssignMetronomePort(IQKMixer*, DWORD port) {
  QK_ACTIVE_OR(E_UNEXPECTED);
  DWORD pairs = 0;
  // Only the number of output pairs is wanted, so the other results are passed as null.
  m->GetConfiguration(nullptr, nullptr, &pairs, nullptr, nullptr);
  // A port past the last pair clears the assignment: with 4 pairs port 3 is assigned, and port 4
  // becomes -1. If pairs stays 0, every port does.
  m->AssignMetronomePort(port >= pairs ? -1 : static_cast<LONG>(port));
  return S_FALSE;
}

// ---- output devices, buffers, monitoring -------------------------------------------------------------------------
// The output-device functions and Mixer_GetDriverModelandName are the mixer's own (qkmixer.h);
// they read the active mixer that the state below hands them.




void Mixer_FlushAll() {
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  if (!m) return;
  // Master and main busses are flushed one type after the other; FX and hardware busses are not
  // addressed here.
  m->FlushBus(BUSTYPE_MASTER, -1, 0, -1);
  m->FlushBus(BUSTYPE_MAIN, -1, 0, -1);
}

void Mixer_FlushBus(DWORD bus, LONGLONG start, LONGLONG end) {
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  // The number counts among the master busses; main busses cannot be reached through this
  // function.
  if (m) m->FlushBus(BUSTYPE_MASTER, static_cast<LONG>(bus), start, end);
}

HRESULT Mixer_StartRecMonitor(DWORD) { return Transport_StartRecMonitor(0); }

// Stops input monitoring (and leaves it stopped).
HRESULT Mixer_StopRecMonitor(DWORD) { return Transport_StopRecMonitor(0); }

// The Mixer_Test functions inspect nothing: each gives a fixed answer whatever it is passed.
HRESULT Mixer_TestRouting(DWORD*, DWORD) { return S_OK; }
HRESULT Mixer_TestMixerSettings(_tmixerprops*) { return E_NOTIMPL; }
HRESULT Mixer_TestPreviewPortSettings(WAVEFORMATEX*) { return E_NOTIMPL; }
HRESULT Mixer_TestArmedRecordPorts(_tmixerprops*) { return S_OK; }
HRESULT Mixer_TestPreviewPortAssignment(DWORD) { return E_NOTIMPL; }

// ---- interfaces and render streams --------------------------------------------------------------------------------
HRESULT Mixer_QueryAudioInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Ref<IQKMixerManager> mgr(qkengine::Manager());
  // The first object that knows the interface wins: the manager's registries, then the manager
  // itself, then the mixer.
  if (mgr) {
    if (SUCCEEDED(mgr->GetInterface(riid, out))) return S_OK;
    if (SUCCEEDED(mgr->QueryInterface(riid, out))) return S_OK;
  }
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  // An active mixer has the last word: its refusal is returned as it is, and the transport is
  // asked only when there is no mixer.
  if (m) {
    if (SUCCEEDED(m->QueryAudioInterface(riid, out))) return S_OK;
    return m->QueryInterface(riid, out);
  }
  Ref<IQKTransport> t(qkengine::Transport());
  if (t) return t->QueryInternalInterface(riid, out);
  return E_NOINTERFACE;
}

HRESULT Mixer_CreateBusRenderStream2(IQkReadAudioStream** out, DWORD selector, DWORD flags, LONGLONG start,
                                     LONGLONG end, QkMixStreamCallback callback, WAVEFORMATEX* format, DWORD value,
                                     LONGLONG cookie) {
  // A null out is let through to the mixer; this test just keeps the clearing from writing to it.
  if (out) *out = nullptr;
  QK_ACTIVE_OR(E_UNEXPECTED);
  return m->CreateBusRenderStream2(out, selector, flags, start, end, callback, format, value,
                                   static_cast<ULONGLONG>(cookie));
}
#undef QK_ACTIVE_OR
