// The Transport_* functions over the process-wide transport, and the kernel's transport client
// that opens, closes and switches the active mixer's devices for the transport's messages.
#include <mutex>

#include "base/qklang.h"
#include "base/qkstrings.h"
#include "engine/manager/qkenginestate.h"
#include "engine/devices/qkvideo.h"
#include "engine/manager/qkmidiclasses.h"
#include "engine/transport/qkmtcout.h"
#include "engine/mixer/qkmixer.h"
#include "qkkernel_strings.h"

using qkengine::Ref;

namespace {

// Fixed start flags.
constexpr DWORD kMonitorFlags = 0x10800000u;
constexpr DWORD kMIDIMonitorFlags = 0x1C800000u;
constexpr DWORD kPreviewFlags = 0xA0000000u;
// The preview flags and the monitor flags together: 0xA0000000 | 0x10800000 = 0xB0800000. The stop
// value 0x30800000 used below is built the same way, from 0x20000000 and kMonitorFlags.
constexpr DWORD kPreviewMonitorFlags = 0xB0800000u;
constexpr DWORD kMIDIPreviewFlags = 0x2C000000u;
constexpr LONGLONG kEndlessLength = 0x0FFFFFFFFFFFFFFFLL;

// Guards the three counted pointers below and is held only while one is read or exchanged. The
// lifecycle lock is held across the larger steps of Transport_Init and Transport_Cleanup; where
// both are needed here, the lifecycle lock is taken first.
std::mutex g_stateLock;
std::recursive_mutex g_lifecycleLock;
IQKTransport* g_transport = nullptr;    // counted
IQKMixerManager* g_manager = nullptr;   // counted
IQKMixer* g_active = nullptr;           // counted
std::atomic<QKTRANSPORTCALLBACK> g_hostCallback{nullptr};
std::atomic<ULONGLONG> g_hostContext{0};
std::atomic<DWORD> g_flags{0};
std::atomic<HQKMETRIC> g_settings{nullptr};
std::atomic<DWORD> g_guiThread{0xFFFFFFFFu};

// The reference is added under the lock; otherwise another thread could swap the pointer out and
// release the object between the read and the AddRef. The caller owns the returned reference, and
// null comes back as null.
template <class T>
T* TakeRef(T* const& field) {
  std::lock_guard<std::mutex> g(g_stateLock);
  if (field) field->AddRef();
  return field;
}

// Changes no reference count: the caller's reference to value moves into the field, and the
// field's former one moves to the caller, who must release it. That release happens after the lock
// is given up, so no destructor runs under it.
template <class T>
T* Swap(T*& field, T* value) {
  std::lock_guard<std::mutex> g(g_stateLock);
  T* old = field;
  field = value;
  return old;
}

// No transport and a failed query both read as 0, so every bit test on the result answers no.
DWORD StatusOf(IQKTransport* t) {
  DWORD s = 0;
  return t && SUCCEEDED(t->GetStatus(&s)) ? s : 0;
}

// Calls the host's callback; `missing` is the answer without one.
HRESULT Forward(DWORD message, DWORD* flags, LONGLONG* position, HRESULT reason, HRESULT missing) {
  // Loaded once, so a concurrent Transport_Cleanup cannot turn it null between the test and the
  // call. The host gets the transport stored at that moment, which is null once DetachLocked has
  // taken it out.
  QKTRANSPORTCALLBACK cb = g_hostCallback.load();
  if (!cb) return missing;
  Ref<IQKTransport> t(qkengine::Transport());
  return cb(t.get(), message, flags, g_hostContext.load(), position, reason);
}

void LeaveTransportModeOfActive(bool midi) {
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  if (!m) return;
  if (midi)
    m->LeaveTransportModeWithMIDI();
  else
    m->LeaveTransportMode();
}

// Stops whatever preview runs (with `flags`); else, with `stopMonitor`, input monitoring.
HRESULT StopPreviewOrMonitor(IQKTransport* t, DWORD previewFlags, bool stopMonitor) {
  // Transport_IsRunning speaks of previews only, so with none running the monitor is stopped
  // through StopRecord, without testing first whether monitoring is on.
  if (Transport_IsRunning()) return t->StopPreview(previewFlags);
  if (stopMonitor) return t->StopRecord(kMonitorFlags);
  return S_OK;
}

HRESULT SeekPreviewWith(bool midi, LONGLONG position, LONGLONG end, LONGLONG loopStart, LONGLONG loopLength,
                        LONG loopEnabled) {
  Ref<IQKTransport> t(qkengine::Transport());
  if (!t) return E_UNEXPECTED;
  // The loop is handed over even when loopEnabled is 0; the caller's choice travels in bEnabled
  // alone.
  _tag_looppoint loop{};
  loop.rtStart = loopStart;
  loop.rtLength = loopLength;
  QkSetLoopWord(loop, kLoopCountLimit, 0xFFFFFFFFu);
  loop.bEnabled = loopEnabled;
  return midi ? t->SeekMIDIPreview(position, end, &loop) : t->SeekPreview(position, end, &loop);
}

}  // namespace

// ---- process state ----------------------------------------------------------------------------------
namespace qkengine {
IQKTransport* Transport() { return TakeRef(g_transport); }
IQKMixerManager* Manager() { return TakeRef(g_manager); }
IQKMixer* ActiveMixer() { return TakeRef(g_active); }
IQKTransport* SwapTransport(IQKTransport* t) { return Swap(g_transport, t); }
IQKMixerManager* SwapManager(IQKMixerManager* m) { return Swap(g_manager, m); }
IQKMixer* SwapActiveMixer(IQKMixer* m) {
  // The mixer module's pointer changes under the same lock as g_active, so two concurrent swaps
  // cannot leave them on different mixers. The lock is not recursive: QkMixer_SetActiveMixer must
  // not come back to ActiveMixer or another function that takes it.
  std::lock_guard<std::mutex> g(g_stateLock);
  IQKMixer* old = g_active;
  g_active = m;
  QkMixer_SetActiveMixer(m);  // the mixer's own functions over the active mixer
  return old;
}
// Must be paired with UnlockLifecycle on the same thread. The mutex is recursive, so the holder
// may still call Transport_Init or Transport_Cleanup.
void LockLifecycle() { g_lifecycleLock.lock(); }
void UnlockLifecycle() { g_lifecycleLock.unlock(); }
}  // namespace qkengine

// ---- the transport's manager --------------------------------------------------------------------------
namespace {
// Creates and initialises a mixer manager. On success the creation's reference passes to the
// caller through manager; on failure it is released here and the three out pointers stay
// untouched.
HRESULT MakeManager(HQKMETRIC settings, DWORD mixerFlags, IQkProgress* progress, IUnknown** manager,
                    IAudioClasses** classes, IUnknown** midi) {
  IQKMixerManager* m = nullptr;
  HRESULT hr = CQKMixerManager_CreateInstance(IID_IQKMixerManager, reinterpret_cast<void**>(&m));
  if (FAILED(hr)) return hr;
  m->SetSettingsHandle(settings);
  hr = m->Init(progress, mixerFlags);
  if (FAILED(hr)) {
    m->Release();
    return hr;
  }
  // The statuses of both queries are dropped, so a manager that cannot hand out one of the
  // registries still counts as made.
  m->GetInterface(IID_IAudioClasses, reinterpret_cast<void**>(classes));
  m->GetInterface(IID_IMIDIClasses, reinterpret_cast<void**>(midi));
  *manager = m;
  return S_OK;
}

HRESULT MakeMixerClasses(REFIID riid, void** out) { return CAudioClasses_CreateInstance(riid, out); }

HRESULT MakeVideoClasses(REFIID riid, void** out) { return CVideoClasses_CreateInstance(nullptr, riid, out); }

// The sync objects' lookup of a MIDI device by name in the registry the transport holds.
HRESULT FindSyncDevice(IUnknown* registry, LPCWSTR name, BOOL input, IUnknown** device) {
  *device = nullptr;
  IMIDIClasses* classes = nullptr;
  // A registry without the MIDI interface gives S_FALSE, which is a success code, with a null
  // device; callers have to test the pointer as well as the status.
  if (FAILED(registry->QueryInterface(IID_IMIDIClasses, reinterpret_cast<void**>(&classes))) || !classes)
    return S_FALSE;
  HRESULT hr = input ? classes->FindInput(name, reinterpret_cast<IMIDIIn**>(device))
                     : classes->FindOutput(name, reinterpret_cast<IMIDIOut**>(device));
  classes->Release();
  return hr;
}
}  // namespace

// Transport_Init runs this first, so the hooks are in place before a transport is created.
void QkEngine_InstallFactories() {
  QkTransport_SetManagerFactory(MakeManager);
  QkTransport_SetVideoFactory(MakeVideoClasses);
  QkTransport_SetMIDIDeviceFinder(FindSyncDevice);
  QkMixer_SetAudioClassesFactory(MakeMixerClasses);
}

// ---- life cycle ------------------------------------------------------------------------------------------
// Releases the active mixer and the manager, detaches the mixer and shuts the transport down.
// Takes the process-wide transport, active mixer and manager out (under the lifecycle lock); the
// transport they leave is shut down by the caller after the lock is given up: its thread may be
// calling Transport_Cleanup itself (from a message of the host's), which must not wait for the
// lock while this thread waits for it to end.
static IQKTransport* DetachLocked() {
  IQKTransport* t = qkengine::SwapTransport(nullptr);
  // A second call finds null and does nothing; that is how a repeated Transport_Cleanup comes to
  // answer E_UNEXPECTED.
  if (!t) return nullptr;
  IQKMixer* active = qkengine::SwapActiveMixer(nullptr);
  QkEngine_AttachMIDIHostMixer(nullptr);
  if (active) active->Release();
  if (IQKMixerManager* mgr = qkengine::SwapManager(nullptr)) mgr->Release();
  t->SetMixer(nullptr);
  return t;
}

// Uses up the reference that DetachLocked returned, so the pointer is dead to the caller
// afterwards. Call it without the lifecycle lock.
static HRESULT ShutDown(IQKTransport* t) {
  HRESULT hr = t->Shutdown();
  t->Release();
  return hr;
}

// The new transport is built outside the lifecycle lock and stored only once its own Init has
// succeeded. A failure therefore leaves the process without a transport, since the earlier one is
// already shut down. The transport calls TransportClientCallback; the host's callback is reached
// from there through Forward.
HRESULT Transport_Init(QKTRANSPORTCALLBACK callback, ULONGLONG context, DWORD flags, DWORD mixerFlags,
                       HQKMETRIC settings, IQkProgress* progress) {
  QkEngine_InstallFactories();
  // A transport made earlier goes first: one transport (and one thread) per process.
  IQKTransport* old = nullptr;
  {
    std::lock_guard<std::recursive_mutex> life(g_lifecycleLock);
    // An id set before Transport_Init is lost here, so the host has to call
    // Transport_SetAppGUIThreadID after it.
    g_guiThread = 0xFFFFFFFFu;
    old = DetachLocked();
  }
  if (old) ShutDown(old);
  IQKTransport* t = nullptr;
  HRESULT hr = CQKTransport_CreateInstance(nullptr, IID_IQKTransport, reinterpret_cast<void**>(&t));
  if (FAILED(hr)) return hr;
  if (progress) progress->SetText(QkGetString(qk::KernelLang(), QKLS_MGR_PREPARINGTRANSPORT));
  DWORD period = 4;
  hr = t->Init(&period, 20, flags, mixerFlags, TransportClientCallback, 0, settings, progress);
  if (FAILED(hr)) {
    t->Release();
    return hr;
  }
  {
    std::lock_guard<std::recursive_mutex> life(g_lifecycleLock);
    // Another thread's Init that finished meanwhile gives way to this one.
    old = DetachLocked();
    g_flags = flags;
    g_settings = settings;
    // The context is stored before the callback because Forward reads them the other way round: a
    // call that finds this new callback does not pick up the context from before it.
    g_hostContext = context;
    g_hostCallback = callback;
    // The creation's reference moves into the global, so t is not released here. The lifecycle
    // lock keeps a Transport_Cleanup on another thread from taking it away before the last use of
    // t below.
    if (IQKTransport* gone = qkengine::SwapTransport(t)) gone->Release();
    Mixer_Init(mixerFlags, settings);
    t->PauseClockAdvise(1);
  }
  if (old) ShutDown(old);
  return hr;
}

HRESULT Transport_Cleanup() {
  IQKTransport* t = nullptr;
  {
    std::lock_guard<std::recursive_mutex> life(g_lifecycleLock);
    t = DetachLocked();
    // Cleared before ShutDown runs, so messages raised during the shutdown get Forward's default
    // answers and no longer reach the host.
    g_hostCallback = nullptr;
    g_hostContext = 0;
  }
  return t ? ShutDown(t) : E_UNEXPECTED;
}

HRESULT Transport_SetClientContext(QKTRANSPORTCALLBACK callback, ULONGLONG context) {
  g_hostContext = context;
  g_hostCallback = callback;
  return S_OK;
}

HRESULT Transport_SetAppGUIThreadID(DWORD threadId) {
  g_guiThread = threadId;
  return S_OK;
}

HRESULT Transport_QueryInternalInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Ref<IQKTransport> t(qkengine::Transport());
  if (!t) return E_UNEXPECTED;
  // The internal interfaces are asked first and the public ones only when that fails; the caller
  // then sees the status of the second query.
  HRESULT hr = t->QueryInternalInterface(riid, out);
  return SUCCEEDED(hr) ? hr : t->QueryInterface(riid, out);
}

HRESULT Transport_SetPrefs() { return S_OK; }
HRESULT Transport_GetPrefs() { return S_OK; }
HRESULT Transport_ToggleListenToMTC(int) { return E_NOTIMPL; }
HRESULT Transport_ToggleGenerateMTC() { return E_NOTIMPL; }
HRESULT Transport_ToggleGenerateMIDI() { return E_NOTIMPL; }

HRESULT Transport_SuspendEx() { return Forward(0x600, nullptr, nullptr, 0, 1); }

HRESULT Transport_ResumeEx(LONG value) {
  // The host gets the address of this local copy, so whatever it writes there is dropped.
  DWORD v = static_cast<DWORD>(value);
  return Forward(0x700, &v, nullptr, 0, 1);
}

// ---- status tests ------------------------------------------------------------------------------------------
BOOL Transport_WaitWhileChanging() {
  Ref<IQKTransport> t(qkengine::Transport());
  if (!t) return FALSE;
  DWORD s = StatusOf(t.get());
  while (s & QKTS_STOPPING) {
    // Any answer other than 1 ends the wait even if the transport is still stopping; the result
    // then rests on the last status read.
    if (t->WaitForStateChange(100) != 1) break;
    // Peeking without removing lets Windows deliver messages that other threads have sent to this
    // one, while posted messages stay queued. Without it, a thread blocked in SendMessage to the
    // GUI thread would stay blocked for as long as this loop waits.
    if (GetCurrentThreadId() == g_guiThread.load()) {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    }
    s = StatusOf(t.get());
  }
  return (s & QKTS_PLAYING) ? TRUE : FALSE;
}

BOOL Transport_IsRunning() {
  Ref<IQKTransport> t(qkengine::Transport());
  DWORD s = 0;
  if (!t || FAILED(t->GetStatus(&s))) return FALSE;
  // The status is read again after the wait, so a preview that has ended by then counts as not
  // running. Playing and recording are not considered at all.
  if (s & QKTS_PREVIEWSTOPPING) {
    t->WaitForStateChange(0);
    s = StatusOf(t.get());
  }
  return (s & (QKTS_MIDIPREVIEW | QKTS_PREVIEW)) ? TRUE : FALSE;
}

BOOL Transport_IsMonitoring() {
  Ref<IQKTransport> t(qkengine::Transport());
  return (StatusOf(t.get()) & QKTS_MONITORING) ? TRUE : FALSE;
}

// ---- playing, recording, monitoring --------------------------------------------------------------------------
HRESULT Transport_StartPreview(LONGLONG start, LONGLONG length, _tag_looppoint* loop, double rate) {
  Ref<IQKTransport> t(qkengine::Transport());
  if (!t) return E_FAIL;
  if (Transport_IsRunning()) return S_FALSE;
  t->SetLoopPoint(loop);
  t->SetRate(rate, 0);
  // The end is an absolute position: start 1000 with length 500 sets 1500.
  t->SetPreviewEnd(start + length);
  DWORD flags = kPreviewFlags;
  // Monitoring without playback is stopped first, and its bits are added to the start flags. The
  // same bits tell the failure branch below that monitoring has to be started again.
  if (Transport_IsMonitoring() && !Transport_WaitWhileChanging()) {
    StopPreviewOrMonitor(t.get(), 0x30800000u, true);
    flags = kPreviewMonitorFlags;
  }
  HRESULT hr = t->StartPreview(flags, start);
  // The pre-start message may already have put the mixer into transport mode before the start
  // failed, so that is undone here.
  if (FAILED(hr)) {
    LeaveTransportModeOfActive(false);
    if (flags & QKTF_MONITOR) Transport_StartRecMonitor(0);
  }
  return hr;
}

HRESULT Transport_StopPreview(DWORD flags, LONG restartMonitor) {
  Ref<IQKTransport> t(qkengine::Transport());
  if (!t) return E_UNEXPECTED;
  DWORD s = StatusOf(t.get());
  HRESULT hr = S_OK;
  if (s & QKTS_MIDIPREVIEW) {
    hr = t->StopMIDIPreview(flags | QKTF_MIDI);
    // A MIDI preview carries both bits: its stop ends it, and the audio stop that follows is only
    // for a preview that still runs.
    s = StatusOf(t.get());
  }
  if (s & QKTS_PREVIEW) hr = t->StopPreview(flags);
  // S_FALSE counts here too: any answer but S_OK goes back and monitoring is not restarted. With
  // no preview running hr is still S_OK, so restartMonitor takes effect then as well.
  if (hr != S_OK) return hr;
  if (restartMonitor) Transport_StartRecMonitor(0);
  return S_OK;
}

HRESULT Transport_SeekPreview(LONGLONG position, LONGLONG end, LONGLONG loopStart, LONGLONG loopLength,
                              LONG loopEnabled) {
  return SeekPreviewWith(false, position, end, loopStart, loopLength, loopEnabled);
}

HRESULT Transport_SeekMIDIPreview(LONGLONG position, LONGLONG end, LONGLONG loopStart, LONGLONG loopLength,
                                  LONG loopEnabled) {
  return SeekPreviewWith(true, position, end, loopStart, loopLength, loopEnabled);
}

HRESULT Transport_SetPreviewLength(LONGLONG length) {
  Ref<IQKTransport> t(qkengine::Transport());
  // Passed on unchanged as the preview's end, on the same scale as start + length in
  // Transport_StartPreview: to end a preview begun at 1000 after 500 units, pass 1500.
  return t ? t->SetPreviewEnd(length) : E_UNEXPECTED;
}

LONGLONG Transport_GetPreviewPos() {
  Ref<IQKTransport> t(qkengine::Transport());
  LONGLONG p = -1;
  DWORD arg = 1;
  if (!t || FAILED(t->GetPosition(&p, &arg, QKTP_PREVIEW))) return -1;
  return p;
}

HRESULT Transport_StartMIDIPreview(LONGLONG start, LONGLONG length, _tag_looppoint* loop) {
  Ref<IQKTransport> t(qkengine::Transport());
  if (!t) return E_UNEXPECTED;
  DWORD s = 0;
  // An unreadable status refuses the start here, whereas Transport_IsRunning would report it as
  // not running. Unlike the audio preview, this one leaves monitoring alone.
  if (FAILED(t->GetStatus(&s))) return S_FALSE;
  if (s & QKTS_PREVIEWSTOPPING) {
    t->WaitForStateChange(0);
    s = StatusOf(t.get());
  }
  if (s & (QKTS_MIDIPREVIEW | QKTS_PREVIEW)) return S_FALSE;
  t->SetLoopPoint(loop);
  t->SetRate(1.0, 0);
  t->SetPreviewEnd(start + length);
  HRESULT hr = t->StartMIDIPreview(kMIDIPreviewFlags, start);
  if (FAILED(hr)) LeaveTransportModeOfActive(true);
  return hr;
}

HRESULT Transport_StopMIDIPreview() {
  Ref<IQKTransport> t(qkengine::Transport());
  return t ? t->StopMIDIPreview(kMIDIPreviewFlags) : E_UNEXPECTED;
}

// Clears the way before it starts: a running preview is stopped, otherwise monitoring already in
// progress is. The stop flags include the monitor bits only when monitoring runs without playback.
HRESULT Transport_StartRecMonitor(LONG midiOnly) {
  Ref<IQKTransport> t(qkengine::Transport());
  if (!t) return E_UNEXPECTED;
  const DWORD flags = midiOnly ? kMIDIMonitorFlags : kMonitorFlags;
  if (Transport_IsRunning()) {
    const bool monitoringIdle = Transport_IsMonitoring() && !Transport_WaitWhileChanging();
    t->StopPreview(monitoringIdle ? 0x30800000u : 0x20000000u);
  } else if (Transport_IsMonitoring()) {
    Transport_StopRecMonitor(0);
  }
  return t->StartRecord(flags, 0, 0);
}

HRESULT Transport_StopRecMonitor(LONG midiOnly) {
  Ref<IQKTransport> t(qkengine::Transport());
  if (!t) return E_UNEXPECTED;
  // While a preview runs the request goes to StopPreview instead, so the preview ends too and
  // midiOnly has no effect.
  if (!Transport_IsRunning()) return t->StopRecord(midiOnly ? kMIDIMonitorFlags : kMonitorFlags);
  const bool monitoringIdle = Transport_IsMonitoring() && !Transport_WaitWhileChanging();
  return t->StopPreview(monitoringIdle ? 0x30800000u : 0x20000000u);
}

HRESULT Transport_StartRec(DWORD flags, LONGLONG start, LONGLONG length, LONGLONG recordStart, LONGLONG recordLength,
                           LONG loopRecord, LONG closeOnFailure) {
  Ref<IQKTransport> t(qkengine::Transport());
  if (!t) return E_UNEXPECTED;
  StopPreviewOrMonitor(t.get(), 0x20000000u, true);
  _tag_looppoint range{};
  range.rtStart = recordStart;
  range.rtLength = recordLength;
  QkSetLoopWord(range, kLoopCountLimit, 0xFFFFFFFFu);
  // The range is enabled on every start, so recordStart and recordLength always apply; loopRecord
  // only sets the second-flag word.
  range.bEnabled = 1;
  QkSetLoopWord(range, kLoopSecondFlag, static_cast<DWORD>(loopRecord));
  t->SetRecordRange(&range);
  t->SetRate(1.0, 0);
  // A negative length means no end; 0 is passed on as 0.
  t->SetLength(length < 0 ? kEndlessLength : length);
  HRESULT hr = t->StartRecord(flags, start, 0);
  // The pre-start message opens the mixer's devices, so a start that fails later can leave them
  // open. Without closeOnFailure that is left to the caller.
  if (FAILED(hr) && closeOnFailure) {
    Ref<IQKMixer> m(qkengine::ActiveMixer());
    if (m) m->CloseDevices();
  }
  return hr;
}

HRESULT Transport_StopRec(LONG alsoPlayback, LONG, LONG midi) {
  Ref<IQKTransport> t(qkengine::Transport());
  if (!t) return E_UNEXPECTED;
  // With alsoPlayback the value is 0x10000000 plus the 0xA0000000 of kPreviewFlags. The unnamed
  // second argument is ignored.
  return t->StopRecord((alsoPlayback ? 0xB0000000u : 0x10000000u) | (midi ? QKTF_MIDI : 0u));
}

HRESULT Transport_Seek(DWORD flags, LONGLONG position, LONGLONG length, _tag_looppoint* loop) {
  Ref<IQKTransport> t(qkengine::Transport());
  if (!t) return E_UNEXPECTED;
  // The refusal while recording is S_FALSE, a success code, so a SUCCEEDED test does not show that
  // nothing moved.
  if (StatusOf(t.get()) & QKTS_RECORDING) return S_FALSE;
  return t->Seek(flags, position, length, 1, loop);
}

HRESULT Transport_SetCurrentPos(LONGLONG position) {
  Ref<IQKTransport> t(qkengine::Transport());
  return t ? t->SetCurrentPos(position, -1, 1) : E_UNEXPECTED;
}

LONGLONG Transport_GetRecPos() { return -1; }

double Transport_GetRate() {
  Ref<IQKTransport> t(qkengine::Transport());
  double r = 1.0;
  if (t) t->GetRate(&r);
  return r;
}

HRESULT Transport_SetRate(double rate, DWORD flags) {
  Ref<IQKTransport> t(qkengine::Transport());
  if (!t) return E_UNEXPECTED;
  double current = 1.0;
  t->GetRate(&current);
  // An exact comparison: only the identical rate is skipped, and the flags are then not applied
  // either.
  if (current == rate) return S_FALSE;
  return t->SetRate(rate, flags);
}

HRESULT Transport_SetLength(LONGLONG length) {
  Ref<IQKTransport> t(qkengine::Transport());
  return t ? t->SetLength(length) : E_UNEXPECTED;
}

LONGLONG Transport_GetLength() {
  Ref<IQKTransport> t(qkengine::Transport());
  LONGLONG n = -1;
  if (!t || FAILED(t->GetLength(&n))) return -1;
  return n;
}

DWORD Transport_GetStatus() {
  Ref<IQKTransport> t(qkengine::Transport());
  return StatusOf(t.get());
}

HRESULT Transport_SetTempo(DWORD tempo) {
  Ref<IQKTransport> t(qkengine::Transport());
  return t ? t->SetTempo(tempo, -1, 1) : E_UNEXPECTED;
}

HRESULT Transport_SetOffset(LONGLONG offset) {
  Ref<IQKTransport> t(qkengine::Transport());
  return t ? t->SetOffset(0, offset) : E_UNEXPECTED;
}

// Expands to a declaration and a return, so it must be the last thing in a function body. The
// local reference keeps the transport alive during the call.
#define QK_TRANSPORT_FORWARD(call) \
  Ref<IQKTransport> t(qkengine::Transport()); \
  return t ? t->call : E_UNEXPECTED

HRESULT Transport_SetMetric(DWORD id, void* value) { QK_TRANSPORT_FORWARD(SetMetric(id, value)); }
HRESULT Transport_GetMetric(DWORD id, void* value) { QK_TRANSPORT_FORWARD(GetMetric(id, value)); }
HRESULT Transport_EnumMIDIIn(IEnumMIDIIn** out) {
  // Cleared up front so that the caller also finds null when there is no transport to ask.
  if (out) *out = nullptr;
  QK_TRANSPORT_FORWARD(EnumMIDIIn(out));
}
HRESULT Transport_EnumMIDIOut(IEnumMIDIOut** out) {
  if (out) *out = nullptr;
  QK_TRANSPORT_FORWARD(EnumMIDIOut(out));
}
HRESULT Transport_CanEnableExternalSync(DWORD kind) { QK_TRANSPORT_FORWARD(CanEnableExternalSync(kind)); }
HRESULT Transport_EnableExternalSync(DWORD enable, DWORD kind) { QK_TRANSPORT_FORWARD(EnableExternalSync(enable, kind)); }
HRESULT Transport_CanGenerateSync(DWORD kind) { QK_TRANSPORT_FORWARD(CanGenerateSync(kind)); }
HRESULT Transport_GenerateSync(DWORD enable, DWORD kind) { QK_TRANSPORT_FORWARD(GenerateSync(enable, kind)); }
HRESULT Transport_GetSMPTE_MTC(DWORD source, DWORD* format, LONG* flag, LONGLONG* position) {
  QK_TRANSPORT_FORWARD(GetSMPTE_MTC(source, format, flag, position));
}
HRESULT Transport_ResumeListenForSync() { QK_TRANSPORT_FORWARD(ResumeListenForSync()); }
#undef QK_TRANSPORT_FORWARD

// ---- the kernel's transport client ------------------------------------------------------------------------------
DWORD QkTransport_DeviceMask(DWORD flags) {
  DWORD mask = 0;
  if (flags & QKTF_RECORD) mask |= 0x2;
  if (flags & QKTF_PLAYBACK) mask |= 0x1;
  if (flags & QKTF_MONITOR) mask |= 0x40;
  if (flags & QKTF_MIDI) {
    mask |= 0x30;
    if (flags & QKTF_MONITOR) mask |= 0x1;
  }
  return mask;
}

// Does the device work for each message and decides whether the host hears of it and whose answer
// counts. The mixer reference is held for the whole call, so a host that replaces the active mixer
// from its callback does not destroy the one in use here.
HRESULT TransportClientCallback(IQKTransport*, DWORD message, DWORD* flags, ULONGLONG, LONGLONG* position,
                                HRESULT reason) {
  const DWORD f = flags ? *flags : 0;
  Ref<IQKMixer> m(qkengine::ActiveMixer());
  auto forward = [&](HRESULT missing) { return Forward(message, flags, position, reason, missing); };
  switch (message) {
    case QKTM_PRESTART: {
      // The engine's mixer opens all its devices; the mask says which the start needs.
      (void)QkTransport_DeviceMask(f);
      // Devices open before the host is asked. No active mixer counts as success, and a failed
      // open goes straight back without the host hearing of the start.
      HRESULT hr = m ? m->OpenDevices() : S_OK;
      if (FAILED(hr)) return hr;
      return forward(hr);
    }
    case QKTM_STARTED:
    case 10:
    case QKTM_SYNCPRECUE:
    case QKTM_SYNCSTARTED:
    case QKTM_PREVIEWSTARTED:
    case QKTM_PREVIEWPRESTOP:
      return forward(S_OK);
    // Handled silently: the host is not told of these.
    case 3: case 4: case 5: case 12: case 16: case 48: case 240:
      return S_OK;
    case QKTM_PRESTOP:
    case 11:
    case QKTM_CLASSNOTIFY:
    case 0x800:
    case QKTM_SYNCPRESTOP:
    case QKTM_SYNCARMREFUSED:
      return forward(S_FALSE);
    case QKTM_STOPPED:
    case 13:
      // The devices are closed before the host hears of the stop, and its answer is dropped
      // because the stop has already happened.
      if (m) m->CloseDevices();
      forward(S_OK);
      return S_OK;
    case QKTM_SYNCARM: {
      // Stands in when the caller passed no flags, so the steps below can always write through fp;
      // changes made to it are then lost.
      DWORD local = f;
      DWORD* fp = flags ? flags : &local;
      if (Transport_IsMonitoring()) {
        Transport_StopRecMonitor(0);
        *fp |= QKTF_RECORD;
      }
      HRESULT hr = Forward(message, fp, position, reason, S_OK);
      if (FAILED(hr)) return hr;
      {
        Ref<IQKTransport> t(qkengine::Transport());
        if (t) t->SetLength(kEndlessLength);
      }
      // Tested after the host's turn, since the host may have changed the flags. If the devices
      // fail to open, the playback bit is taken back so the caller's flags match the outcome.
      if (*fp & QKTF_PLAYBACK) {
        HRESULT open = m ? m->OpenDevices() : S_OK;
        if (FAILED(open)) {
          *fp &= ~QKTF_PLAYBACK;
          return open;
        }
      }
      return hr;
    }
    case QKTM_REQUESTSTART: {
      // The host is only informed here and cannot refuse. Monitoring is stopped afterwards, and
      // its flags are added to the caller's so that the coming start includes them.
      forward(S_OK);
      Ref<IQKTransport> t(qkengine::Transport());
      if (t) t->SetLength(kEndlessLength);
      if (Transport_IsMonitoring()) {
        Transport_StopRecMonitor(0);
        if (flags) *flags |= kMonitorFlags;
      }
      return S_OK;
    }
    case QKTM_SYNCSTOPPED:
      // Mirrors the arming step, which opens the devices only for playback.
      if ((f & QKTF_PLAYBACK) && m) m->CloseDevices();
      forward(S_OK);
      return S_OK;
    case QKTM_PREVIEWPRESTART: {
      // The host comes first and can refuse: any answer but S_OK, S_FALSE included, returns before
      // the mixer enters transport mode. MIDI is tested before playback, so flags with both bits
      // take the MIDI form.
      HRESULT hr = forward(S_OK);
      if (hr != S_OK) return hr;
      if (!m) return S_OK;
      if (f & QKTF_MIDI) return m->EnterTransportModeWithMIDI();
      if (f & QKTF_PLAYBACK) return m->EnterTransportMode();
      return S_OK;
    }
    case QKTM_PREVIEWSTOPPED: {
      HRESULT left = S_OK;
      // The mixer leaves the mode that the pre-start entered before the host is told. Its status
      // is the result only when no host callback is set; otherwise the host's answer replaces it.
      if (m) left = (f & QKTF_MIDI) ? m->LeaveTransportModeWithMIDI() : m->LeaveTransportMode();
      return forward(left);
    }
    default:
      // Unknown messages are not passed to the host; a new message needs its own case above to
      // reach it.
      return S_FALSE;
  }
}
