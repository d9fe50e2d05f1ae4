// The transport object: creation, initialisation and shut-down, the command lock, the client
// callback, metrics and the operations that only store, report or forward.
#include "engine/transport/qktransport.h"

#include "engine/transport/qkvideoif.h"

#include <new>

#include "base/qktimer.h"

CQKTransport::CQKTransport() {
  InitializeCriticalSection(&posLock_);
  InitializeCriticalSection(&readLock_);
  InitializeCriticalSection(&objLock_);
  // An auto-reset event that starts signalled: signalled means the command lock is free, and a
  // successful wait takes it.
  cmdEvent_ = CreateEventW(nullptr, FALSE, TRUE, nullptr);
}

CQKTransport::~CQKTransport() {
  // No reference is left, so no notification in progress passes anything on: telling the
  // registries waits only for calls that are about to find that out.
  for (ClassLink* l = classLinks_; l; l = l->next) l->registry->SetNotify(nullptr, 0);
  // The links live until here because their addresses are the contexts the registries hand to
  // ClassNotify; the loop above has withdrawn those first. Each link owns one reference on its
  // registry.
  while (ClassLink* l = classLinks_) {
    classLinks_ = l->next;
    l->registry->Release();
    delete l;
  }
  if (audioClasses_) audioClasses_->Release();
  if (midiClasses_) midiClasses_->Release();
  if (extra_) extra_->Release();
  DeleteCriticalSection(&posLock_);
  DeleteCriticalSection(&readLock_);
  DeleteCriticalSection(&objLock_);
  if (cmdEvent_) {
    SetEvent(cmdEvent_);
    CloseHandle(cmdEvent_);
  }
}

HRESULT CQKTransport_CreateInstance(IUnknown*, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The id is checked before the object is made, so the QueryInterface below cannot refuse it and
  // leave an object without an owner. That call takes the caller's reference.
  if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IQKTransport)) return E_NOINTERFACE;
  CQKTransport* t = new (std::nothrow) CQKTransport;
  if (!t) return E_OUTOFMEMORY;
  return t->QueryInterface(riid, out);
}

HRESULT QkAudio_CreateTransport(IQKTransport** out) {
  return CQKTransport_CreateInstance(nullptr, IID_IQKTransport, reinterpret_cast<void**>(out));
}

HRESULT CQKTransport::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IQKTransport)) {
    *out = static_cast<IQKTransport*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG CQKTransport::AddRef() { return ++refs_; }

// Takes a reference only while the count is above zero. A plain increment could raise it from 0 to
// 1 after Release has begun to delete the object. When another thread changes the count in
// between, the exchange loads the new value into n and the test runs again.
bool CQKTransport::AddRefIfAlive() {
  ULONG n = refs_.load();
  do {
    if (n == 0) return false;
  } while (!refs_.compare_exchange_weak(n, n + 1));
  return true;
}

ULONG CQKTransport::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

// ---- command lock ---------------------------------------------------------------------------------
BOOL CQKTransport::LockCommands(DWORD ms, HANDLE abandon) {
  DWORD me = GetCurrentThreadId();
  // The owner enters again by raising the depth and must unlock as often. Reading the owner
  // without a lock is enough here, since a thread finds its own id only if it stored it itself.
  if (cmdOwner_ == me) {
    ++cmdDepth_;
    return TRUE;
  }
  const HANDLE waits[2] = {cmdEvent_, abandon};
  // A free lock is taken at once. Otherwise the wait ends with the lock, the time limit or the
  // abandon handle, and only the first of these returns TRUE; a caller that gets FALSE must not go
  // on to the guarded work.
  if (WaitForSingleObject(cmdEvent_, 0) != WAIT_OBJECT_0 &&
      WaitForMultipleObjects(abandon ? 2 : 1, waits, FALSE, ms) != WAIT_OBJECT_0)
    return FALSE;
  cmdOwner_ = me;
  cmdDepth_ = 1;
  return TRUE;
}

void CQKTransport::UnlockCommands() {
  // An unlock from a thread that is not the owner is ignored, which WaitForStateChange relies on
  // after it has given the lock away.
  if (cmdOwner_ != GetCurrentThreadId()) return;
  if (--cmdDepth_ > 0) return;
  // The owner is cleared before the event is set. The other way round, a thread that took the lock
  // at once could have its own id overwritten.
  cmdOwner_ = 0xFFFFFFFFu;
  SetEvent(cmdEvent_);
}

HRESULT CQKTransport::WaitForStateChange(DWORD ms) {
  if (!Initialised()) return E_UNEXPECTED;
  if (cmdOwner_ == GetCurrentThreadId()) {
    // The owner hands the lock over whole (its later unlocks find it no longer the owner).
    cmdDepth_ = 0;
    cmdOwner_ = 0xFFFFFFFFu;
    SetEvent(cmdEvent_);
    return S_OK;
  }
  // Another thread learns that the command in progress is over by getting the lock once and giving
  // it straight back. S_FALSE means the time ran out first.
  if (!LockCommands(ms)) return S_FALSE;
  UnlockCommands();
  return S_OK;
}

// ---- client ---------------------------------------------------------------------------------------
HRESULT CQKTransport::Notify(DWORD message, DWORD* flags, LONGLONG* position, HRESULT reason) {
  // The pointer is copied once, so that a Shutdown clearing callback_ between the test and the
  // call cannot lead to a call through null. Without a client the answer is S_OK.
  QKTRANSPORTCALLBACK cb = callback_;
  if (!cb) return S_OK;
  return cb(this, message, flags, context_, position, reason);
}

// ---- life cycle -------------------------------------------------------------------------------------
namespace {
std::atomic<QkTransportManagerFactory> g_managerFactory{nullptr};
std::atomic<QkTransportVideoFactory> g_videoFactory{nullptr};
}  // namespace

void QkTransport_SetManagerFactory(QkTransportManagerFactory factory) { g_managerFactory = factory; }
void QkTransport_SetVideoFactory(QkTransportVideoFactory factory) { g_videoFactory = factory; }

// The audio class registry's notification (16, with a 16-byte payload) becomes client message 0x40.
HRESULT CQKTransport::ClassNotify(DWORD message, ULONGLONG context, void* data, DWORD size) {
  if (message != 16) return 0;
  ClassLink* link = reinterpret_cast<ClassLink*>(static_cast<uintptr_t>(context));
  // A link that FollowClasses has marked dead belongs to a registry the transport no longer
  // follows, and its late messages are dropped.
  if (!link->live.load()) return 0;
  // A reference for the call: the client may shut the transport down and let it go from inside.
  CQKTransport* t = link->owner;
  if (!t->AddRefIfAlive()) return 0;
  HRESULT answer = 0;
  // Tested again now that the reference is held, because the link may have been retired while it
  // was being taken.
  if (link->live.load()) {
    LONGLONG payload[2] = {};
    // At most 16 bytes are copied and a shorter payload leaves the rest zero, so the client reads
    // two whole values in either case.
    if (data) memcpy(payload, data, size < sizeof payload ? size : sizeof payload);
    answer = t->Notify(QKTM_CLASSNOTIFY, nullptr, payload, 0) == S_OK ? 1 : 0;
  }
  // This may be the last reference, and the link goes with the transport, so neither is touched
  // afterwards.
  t->Release();
  return answer;
}

void CQKTransport::FollowClasses(IAudioClasses* classes) {
  ClassLink* add = nullptr;
  EnterCriticalSection(&objLock_);
  bool following = false;
  // A registry already followed keeps its link; the others are marked dead but stay in the list,
  // since a registry may still be calling with a link's address. The destructor frees them. With a
  // null argument all links are retired.
  for (ClassLink* l = classLinks_; l; l = l->next) {
    if (classes && l->registry == classes && l->live.load())
      following = true;
    else
      l->live = false;
  }
  if (classes && !following) {
    // The link is born live and takes its own reference on the registry, apart from the one in
    // audioClasses_. If it cannot be allocated, the registry is used without notifications.
    add = new (std::nothrow) ClassLink{this, classes, {true}, classLinks_};
    if (add) {
      classes->AddRef();
      classLinks_ = add;
    }
  }
  LeaveCriticalSection(&objLock_);
  // Without the transport's locks: the registry may wait for a notification in progress.
  if (add) classes->SetNotify(&CQKTransport::ClassNotify, reinterpret_cast<uintptr_t>(add));
}

HRESULT CQKTransport::Init(DWORD* period, DWORD second, DWORD flags, DWORD mixerFlags, QKTRANSPORTCALLBACK callback,
                                ULONGLONG context, HQKMETRIC settings, IQkProgress* progress) {
  // A second call while running changes nothing: its callback, flags and settings are ignored.
  if (runState_ & 0x1u) return S_OK;
  settings_ = settings;
  // Manual reset: once set, the event stays signalled until it is reset explicitly.
  wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  timeout_ = INFINITE;
  if (!wake_) return E_OUTOFMEMORY;
  // The thread holds a reference of its own until it leaves, so that a client that shuts the
  // transport down from the thread (in a stop message) never pulls the object from under it.
  AddRef();
  thread_ = CreateThread(nullptr, 0, &CQKTransport::ThreadMain, this, 0, &threadId_);
  if (!thread_) {
    // No thread exists to give back the reference taken for it, so it is dropped here.
    Release();
    CloseHandle(wake_);
    wake_ = nullptr;
    return E_OUTOFMEMORY;
  }
  period_ = period ? *period : 0;
  second_ = second;
  // Whether the system accepted the period is remembered, because timeEndPeriod must be called
  // exactly for a timeBeginPeriod that succeeded.
  if (period_) periodSet_ = timeBeginPeriod(period_) == TIMERR_NOERROR;

  CQKTranspTimer* play = new (std::nothrow) CQKTranspTimer(this, 0);
  CQKTranspTimer* preview = play ? new (std::nothrow) CQKTranspTimer(this, 1) : nullptr;
  // The preview timer is tried only if the play timer was made, so this one test covers both
  // failures. The play timer still has a count of 0 and is deleted directly, which returns its
  // reference on the transport; Shutdown then ends the thread.
  if (!preview) {
    delete play;
    Shutdown();
    return E_OUTOFMEMORY;
  }
  play->AddRef();
  preview->AddRef();
  playTimer_ = play;
  previewTimer_ = preview;

  runState_ = 0x1u;
  callback_ = callback;
  context_ = context;
  status_ = QKTS_INITIALISED;
  // Audio (0x30000000): the mixer manager with its class registries, made by the mixer
  // management through the factory it installs.
  if (flags & QKTF_AUDIO) {
    QkTransportManagerFactory factory = g_managerFactory.load();
    IUnknown* manager = nullptr;
    IAudioClasses* classes = nullptr;
    IUnknown* midi = nullptr;
    // A missing factory yields S_FALSE, which is no failure: initialisation goes on without a
    // manager or registries. A real failure undoes everything through Shutdown and returns the
    // factory's code.
    HRESULT hr = factory ? factory(settings, mixerFlags, progress, &manager, &classes, &midi) : S_FALSE;
    if (FAILED(hr)) {
      Shutdown();
      return hr;
    }
    FollowClasses(classes);
    EnterCriticalSection(&objLock_);
    // The references the factory returned pass to these members and are released by Shutdown.
    manager_ = manager;
    audioClasses_ = classes;
    midiClasses_ = midi;
    LeaveCriticalSection(&objLock_);
  }
  // Video (0xC0000000): the video class registry, made through the factory the devices install.
  if (flags & QKTF_VIDEO) {
    QkTransportVideoFactory factory = g_videoFactory.load();
    IUnknown* video = nullptr;
    HRESULT hr = factory ? factory(IID_IVideoClasses, reinterpret_cast<void**>(&video)) : S_FALSE;
    if (FAILED(hr)) {
      Shutdown();
      return hr;
    }
    EnterCriticalSection(&objLock_);
    videoClasses_ = video;
    LeaveCriticalSection(&objLock_);
  }
  BuildSyncObjects();
  // Sent last, so that a client acting from inside the message finds the registries and sync
  // objects already in place.
  Notify(QKTM_INITDONE, nullptr, nullptr, 0);
  return S_OK;
}

HRESULT CQKTransport::Shutdown() {
  HRESULT hr = S_FALSE;
  // The result of the whole call is that of StopPlay, or S_FALSE when nothing was playing.
  if (status_ & QKTS_PLAYING) hr = StopPlay(high_ | low_, 0);
  // The sync objects hold the transport: they go first.
  if (chase_) {
    EnableExternalSync(0, 1);
    delete chase_;
    chase_ = nullptr;
  }
  if (mtc_) {
    GenerateSync(0, 1);
    delete mtc_;
    mtc_ = nullptr;
  }

  // The pointers are taken out and cleared together under the lock, so that other threads find
  // none from here on. The objects themselves are released further down, after the wait for the
  // thread.
  EnterCriticalSection(&objLock_);
  IQKTimer* source = timeSource_;
  CQkTimers* timers = timers_;
  CQKRefClock* clock = refClock_;
  CQKTranspTimer* play = playTimer_;
  CQKTranspTimer* preview = previewTimer_;
  timeSource_ = nullptr;
  timers_ = nullptr;
  refClock_ = nullptr;
  playTimer_ = nullptr;
  previewTimer_ = nullptr;
  LeaveCriticalSection(&objLock_);

  status_ = 0;
  timeout_ = 0;
  if (thread_) {
    SetEvent(wake_);
    // A client that shuts the transport down from a stop message runs on the thread itself,
    // which leaves its loop on return; waiting for it there would never end.
    if (GetCurrentThreadId() != threadId_) WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
    threadId_ = 0;
  }
  if (wake_) {
    CloseHandle(wake_);
    wake_ = nullptr;
  }
  // Paired with the timeBeginPeriod of Init and given the same value, as the multimedia timer
  // requires.
  if (periodSet_) timeEndPeriod(period_);
  periodSet_ = false;
  runState_ = 0;

  // Released once the thread is gone: the timers and the clock hold the transport.
  if (source) source->Release();
  if (timers) timers->Release();
  if (clock) clock->Release();
  if (play) play->Release();
  if (preview) preview->Release();

  // Retires the class links before the registries are released, so that late notifications no
  // longer reach the client.
  FollowClasses(nullptr);
  EnterCriticalSection(&objLock_);
  // Copied and cleared under the lock, then released outside it: a last release runs the object's
  // own shut-down code, which must not run while objLock_ is held.
  IUnknown* objects[] = {audioClasses_, mixer_, manager_, midiClasses_, videoClasses_, previewBus_};
  audioClasses_ = midiClasses_ = manager_ = videoClasses_ = nullptr;
  mixer_ = nullptr;
  previewBus_ = nullptr;
  LeaveCriticalSection(&objLock_);
  for (IUnknown* o : objects)
    if (o) o->Release();
  // The client is dropped last, so that messages sent while playback stops above still reach it.
  callback_ = nullptr;
  context_ = 0;
  return hr;
}

// Replaces the mixer and what came with it; null takes the mixer away. The transport adds its own
// reference, so the caller keeps and releases its own. A mixer that yields no class registry
// leaves audioClasses_ null, and the audio enumerations then answer S_FALSE.
HRESULT CQKTransport::SetMixer(IQKMixer* mixer) {
  if (!Initialised()) return E_UNEXPECTED;
  void* classes = nullptr;
  if (mixer) {
    mixer->AddRef();
    mixer->QueryAudioInterface(IID_IAudioClasses, &classes);
  }
  EnterCriticalSection(&objLock_);
  // The old objects are collected here and released after the lock is gone and the notification
  // has moved to the new registry.
  IUnknown* old[] = {mixer_, previewBus_, audioClasses_};
  mixer_ = mixer;
  previewBus_ = nullptr;
  audioClasses_ = static_cast<IUnknown*>(classes);
  LeaveCriticalSection(&objLock_);
  // The notification follows the registry the transport holds.
  FollowClasses(static_cast<IAudioClasses*>(classes));
  for (IUnknown* o : old)
    if (o) o->Release();
  // The timer list follows the mixer: without one only the default timer is left (the old
  // mixer's timer would go on reading a mixer the transport no longer holds).
  BuildSyncObjects();
  return S_OK;
}

BOOL CQKTransport::HasMixer() {
  Held<IQKMixer> m(Take(mixer_));
  return m ? TRUE : FALSE;
}

// Builds a fresh timer list each time: the system timer first, then the mixer's timer if there is
// a mixer, then the chase input's. The reference clock, chase input and time-code output are made
// once and kept, so calling this again after a mixer change replaces only the list.
void CQKTransport::BuildSyncObjects() {
  CQkTimers* list = new (std::nothrow) CQkTimers;
  if (list) {
    list->AddRef();
    list->AddDefaultTimer();
    Held<IQKMixer> m(Take(mixer_));
    IQKClockInput* mt = nullptr;
    if (m && SUCCEEDED(m->CreateTimer(&mt)) && mt) {
      list->AddTimer(mt);
      // The list holds its own reference by now; this drops the one CreateTimer returned.
      mt->Release();
    }
  }
  CQKRefClock* clock = nullptr;
  EnterCriticalSection(&objLock_);
  // Only a first look: the clock is created outside the lock, and the store below tests refClock_
  // again. If another thread was quicker, its clock stays and this one is released.
  bool needClock = !refClock_;
  LeaveCriticalSection(&objLock_);
  if (needClock) {
    clock = new (std::nothrow) CQKRefClock(this);
    if (clock) clock->AddRef();
  }
  if (!chase_) chase_ = new (std::nothrow) CSMPTEInput(this);
  if (chase_ && list) {
    IQKTimer* t = nullptr;
    if (SUCCEEDED(chase_->GetSyncTimer(&t)) && t) {
      list->AddTimer(t);
      t->Release();
    }
  }
  AttachChaseSink();
  if (!mtc_) mtc_ = new (std::nothrow) CMTCOutput(this);
  EnterCriticalSection(&objLock_);
  CQkTimers* oldList = timers_;
  // If the list could not be allocated this stores null, which SetClock allows for.
  timers_ = list;
  if (clock) {
    if (!refClock_) {
      refClock_ = clock;
      clock = nullptr;
    }
  }
  LeaveCriticalSection(&objLock_);
  if (oldList) oldList->Release();
  if (clock) clock->Release();
}

// ---- reported and stored values -------------------------------------------------------------------
HRESULT CQKTransport::QueryInternalInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The id selects the address of a member, not its value, so that the reference is taken in one
  // place for all of them.
  IUnknown* const* field = nullptr;
  // The two video enumerators are made on demand. They answer S_FALSE when there is no video
  // registry, and the comparison with S_OK turns that into E_NOINTERFACE, so success always comes
  // with an object.
  if (IsEqualGUID(riid, IID_IQKMixerManager)) field = &manager_;
  else if (IsEqualGUID(riid, IID_IAudioClasses)) field = &audioClasses_;
  else if (IsEqualGUID(riid, IID_IMIDIClasses)) field = &midiClasses_;
  else if (IsEqualGUID(riid, IID_IVideoClasses)) field = &videoClasses_;
  else if (IsEqualGUID(riid, IID_IQKTransportExtra)) field = &extra_;
  else if (IsEqualGUID(riid, IID_IEnumVideoIn)) return EnumVideoIn(reinterpret_cast<IUnknown**>(out)) == S_OK ? S_OK : E_NOINTERFACE;
  else if (IsEqualGUID(riid, IID_IEnumVideoOut)) return EnumVideoOut(reinterpret_cast<IUnknown**>(out)) == S_OK ? S_OK : E_NOINTERFACE;
  if (IsEqualGUID(riid, IID_IQKMixer)) {
    Held<IQKMixer> m(Take(mixer_));
    return m ? m->QueryInterface(riid, out) : E_NOINTERFACE;
  }
  if (!field) return E_NOINTERFACE;
  Held<IUnknown> o(Take(*field));
  return o ? o->QueryInterface(riid, out) : E_NOINTERFACE;
}

HRESULT CQKTransport::SetHostValue(DWORD value) {
  hostValue_ = value;
  return S_OK;
}

// Source 1 reads the chase input, source 2 the time-code output. For other sources, or when the
// object is missing, the values are 0 and the result is S_FALSE. Each output pointer may be null.
HRESULT CQKTransport::GetSMPTE_MTC(DWORD source, DWORD* format, LONG* flag, LONGLONG* position) {
  DWORD f = 0;
  LONGLONG p = 0;
  HRESULT hr = S_FALSE;
  if (source == 1 && chase_) {
    f = chase_->Format();
    p = chase_->AssembledNanos();
    hr = S_OK;
  } else if (source == 2 && mtc_) {
    f = mtc_->Format();
    mtc_->GetTime(&p);
    hr = S_OK;
  }
  if (format) *format = f;
  // The flag is 1 only when a source answered and its format is not 5.
  if (flag) *flag = hr == S_OK && f != 5 ? 1 : 0;
  if (position) *position = p;
  return hr;
}

// Null selects the list's default timer. Either way chosen carries one reference, from AddRef or
// from GetDefaultTimer, and it passes to timeSource_. Without a timer and without a list the
// source becomes null.
HRESULT CQKTransport::SetClock(IQKTimer* timer) {
  HRESULT hr = S_OK;
  Held<CQkTimers> list(Take(timers_));
  IQKTimer* chosen = timer;
  if (chosen) chosen->AddRef();
  else if (list) hr = list->GetDefaultTimer(&chosen);
  EnterCriticalSection(&objLock_);
  IQKTimer* old = timeSource_;
  timeSource_ = chosen;
  // The list does not count its current timer; the reference in timeSource_ keeps it alive.
  // Setting both under one lock keeps them the same.
  if (list) list->SetCurrentTimer(chosen);
  LeaveCriticalSection(&objLock_);
  if (mtc_) mtc_->SetClock(chosen);
  // The old source is released only after the list and the time-code output have been given the
  // new one.
  if (old) old->Release();
  // Video is paced by the play position: the reference clock reads the play timer.
  Held<IUnknown> video(Take(videoClasses_));
  if (video) {
    Held<CQKRefClock> clock(Take(refClock_));
    static_cast<IVideoClasses*>(video.p)->SetClock(clock.p);
  }
  return hr;
}

HRESULT CQKTransport::GetClock(IQKTimer** timer) {
  if (!timer) return E_POINTER;
  *timer = Take(timeSource_);
  return *timer ? S_OK : S_FALSE;
}

HRESULT CQKTransport::GetMixerClock(IUnknown** clock) {
  if (!clock) return E_POINTER;
  *clock = nullptr;
  Held<IQKMixer> m(Take(mixer_));
  if (!m) return E_NOINTERFACE;
  return m->GetReferenceClockInterface(clock);
}

HRESULT CQKTransport::PauseClockAdvise(DWORD paused) {
  Held<CQKRefClock> c(Take(refClock_));
  if (c) c->SetPaused(paused);
  return S_OK;
}

HRESULT CQKTransport::ServiceClocks() {
  {
    // The inner block lets the clock go before the mixer is asked for.
    Held<CQKRefClock> c(Take(refClock_));
    if (c) c->ServiceAdvises();
  }
  Held<IQKMixer> m(Take(mixer_));
  if (m) m->ClockNoOp();
  return S_OK;
}

HRESULT CQKTransport::SetSyncInputSettings(const void* settings, const GUID* port) {
  if (!chase_) return S_FALSE;
  HRESULT hr = chase_->SetSyncInputSettings(static_cast<const SMPTEInputSettings*>(settings), port);
  // New settings may have brought a source port where there was none, so the control sink is
  // attached again.
  if (SUCCEEDED(hr)) AttachChaseSink();
  return hr;
}

// A control sink (mode 1) for the chase input, when it has a source port.
void CQKTransport::AttachChaseSink() {
  if (!chase_ || !chase_->HasSource()) return;
  IQKTransportCtl* ctl = nullptr;
  if (chase_->GetTransportCtl(&ctl) != S_OK) return;
  CQKTransportCtlSink* sink = new (std::nothrow) CQKTransportCtlSink(this, 1);
  if (sink) {
    // A reference of our own spans the call, so that the sink stays alive until SetTransportSink
    // has returned.
    sink->AddRef();
    ctl->SetTransportSink(sink);
    sink->Release();
  }
  ctl->Release();
}

HRESULT CQKTransport::GetSyncInputSettings(void* settings, GUID* port) {
  if (!chase_) return S_FALSE;
  return chase_->GetSyncInputSettings(static_cast<SMPTEInputSettings*>(settings), port);
}

HRESULT CQKTransport::FeedSyncInput(const GUID* port, IUnknown* events) {
  if (!chase_) return S_FALSE;
  return chase_->FeedSyncInput(port, events);
}

HRESULT CQKTransport::ResumeListenForSync() {
  if (!Initialised()) return E_UNEXPECTED;
  if (!chase_) return S_FALSE;
  return chase_->ResumeListenForSync();
}

HRESULT CQKTransport::CanEnableExternalSync(DWORD kind) {
  if (kind != 1) return E_NOTIMPL;
  if (!chase_) return E_NOINTERFACE;
  IQKTransportCtl* ctl = nullptr;
  // Being able to obtain the control interface is the whole test; it is let go at once and nothing
  // is switched on.
  HRESULT hr = chase_->GetTransportCtl(&ctl);
  if (ctl) ctl->Release();
  return hr;
}

// Switches chasing on or off through the chase input's control interface. Switching on attaches
// the sink first, so that a start found by the input has somewhere to go, and then makes the chase
// timer the time source. Status bits change only after EnableSync has succeeded.
HRESULT CQKTransport::EnableExternalSync(DWORD enable, DWORD kind) {
  if (!Initialised()) return E_UNEXPECTED;
  if (kind != 1) return E_NOTIMPL;
  IQKTransportCtl* ctl = nullptr;
  HRESULT hr = chase_ ? chase_->GetTransportCtl(&ctl) : E_NOINTERFACE;
  if (!ctl) {
    // Switching off what is not there leaves nothing on.
    if (!enable) syncStatus_ &= ~QKTS_SYNC_KINDS;
    return hr;
  }
  if (enable) {
    AttachChaseSink();
    hr = ctl->EnableSync(TRUE);
    if (SUCCEEDED(hr)) {
      IQKTimer* t = nullptr;
      if (SUCCEEDED(chase_->GetSyncTimer(&t)) && t) {
        SetClock(t);
        t->Release();
      }
      syncStatus_ = (syncStatus_ & ~QKTS_SYNC_KINDS) | QKTS_SYNC_KIND3;
    }
  } else {
    hr = ctl->EnableSync(FALSE);
    if (SUCCEEDED(hr)) {
      // Null puts the default timer back in place of the chase timer.
      SetClock(nullptr);
      syncStatus_ &= ~QKTS_SYNC_KINDS;
    }
    // The sink holds a reference on the transport, so it is detached even when EnableSync failed;
    // otherwise the two could keep each other alive.
    ctl->SetTransportSink(nullptr);
  }
  ctl->Release();
  return hr;
}

HRESULT CQKTransport::CanGenerateSync(DWORD kind) {
  if (kind != 1) return E_NOTIMPL;
  return mtc_ && mtc_->CanGenerate() ? S_OK : QK_S_SYNCNOTCONFIGURED;
}

// Enabling opens the output and, if the transport is already playing or recording, starts it at
// once; otherwise StartMTC does so later. Disabling stops it and then closes it, and if closing
// fails the enabled bit stays set.
HRESULT CQKTransport::GenerateSync(DWORD enable, DWORD kind) {
  if (!Initialised()) return E_UNEXPECTED;
  if (kind != 1) return E_NOTIMPL;
  if (!mtc_) {
    if (!enable) syncStatus_ &= ~(QKTS_MTC_ENABLED | QKTS_MTC_RUNNING);
    return enable ? E_NOINTERFACE : S_OK;
  }
  if (enable) {
    const LONGLONG p = RefreshPlay(nullptr);
    HRESULT hr = mtc_->Open(p);
    if (FAILED(hr)) return hr;
    syncStatus_ |= QKTS_MTC_ENABLED;
    if (status_ & (QKTS_PLAYING | QKTS_RECORDING)) {
      // The position is read again, because playback has moved on while the output was being
      // opened.
      hr = mtc_->Start(RefreshPlay(nullptr));
      if (hr == S_OK) {
        syncStatus_ |= QKTS_MTC_RUNNING;
        return hr;
      }
      // A generator that did not start is closed again, so that the enabled bit never stands for a
      // half-finished attempt. A non-failing answer other than S_OK is reported as E_FAIL.
      mtc_->Close();
      syncStatus_ &= ~QKTS_MTC_ENABLED;
      return FAILED(hr) ? hr : E_FAIL;
    }
    return S_OK;
  }
  StopMTC();
  HRESULT hr = mtc_->Close();
  if (FAILED(hr)) return hr;
  syncStatus_ &= ~QKTS_MTC_ENABLED;
  return S_OK;
}

void CQKTransport::StartMTC(LONGLONG position) {
  // Does nothing unless GenerateSync has enabled the output. The running bit is set only on S_OK,
  // and StopMTC relies on it to know whether there is anything to stop.
  if (mtc_ && (syncStatus_ & QKTS_MTC_ENABLED) && mtc_->Start(position) == S_OK) syncStatus_ |= QKTS_MTC_RUNNING;
}

void CQKTransport::StopMTC() {
  if (mtc_ && (syncStatus_ & QKTS_MTC_RUNNING)) mtc_->Stop();
  syncStatus_ &= ~QKTS_MTC_RUNNING;
}

HRESULT CQKTransport::Reserved27() { return E_NOTIMPL; }
HRESULT CQKTransport::Reserved28() { return E_NOTIMPL; }
HRESULT CQKTransport::Reserved31() { return E_NOTIMPL; }
HRESULT CQKTransport::Reserved32() { return E_NOTIMPL; }
HRESULT CQKTransport::Reserved40() { return E_NOTIMPL; }
HRESULT CQKTransport::Reserved64() { return E_NOTIMPL; }
HRESULT CQKTransport::NoOp() { return S_OK; }

HRESULT CQKTransport::StartRecord(DWORD flags, LONGLONG position, DWORD arg) {
  if (!Initialised()) return E_UNEXPECTED;
  return Start(flags, position, arg);
}

HRESULT CQKTransport::StopRecord(DWORD flags) {
  if (!Initialised()) return E_UNEXPECTED;
  return Stop(flags);
}

HRESULT CQKTransport::StopCurrent() { return Stop(high_); }

HRESULT CQKTransport::GetRate(double* rate) {
  if (!rate) return E_POINTER;
  *rate = rate_;
  return S_OK;
}

// The value is written even before initialisation, when the result is E_UNEXPECTED. It merges the
// transport's own state with the sync bits, which are kept in a separate word.
HRESULT CQKTransport::GetStatus(DWORD* status) {
  if (!status) return E_POINTER;
  *status = status_ | syncStatus_;
  return Initialised() ? S_OK : E_UNEXPECTED;
}

HRESULT CQKTransport::GetUserWord(DWORD* value) {
  if (!Initialised()) return E_UNEXPECTED;
  if (!value) return E_POINTER;
  *value = userWord_;
  return S_OK;
}

HRESULT CQKTransport::SetUserWord(DWORD value) {
  if (!Initialised()) return E_UNEXPECTED;
  userWord_ = value;
  return S_OK;
}

// The id decides what value points to: 8 bytes for 1 and 5, an SMPTEInputSettings for 16. Nothing
// checks the size, so the caller must pass the matching type. The lock keeps a 64-bit value from
// being read half changed.
HRESULT CQKTransport::GetMetric(DWORD id, void* value) {
  if (!Initialised()) return E_UNEXPECTED;
  if (!value) return E_POINTER;
  switch (id) {
    case 1:
      EnterCriticalSection(&posLock_);
      *static_cast<LONGLONG*>(value) = metric1_;
      LeaveCriticalSection(&posLock_);
      return S_OK;
    case 4:
      return E_NOTIMPL;
    case 5:
      EnterCriticalSection(&posLock_);
      *static_cast<LONGLONG*>(value) = length_;
      LeaveCriticalSection(&posLock_);
      return S_OK;
    case 16:
      return chase_ ? chase_->ReadSettings(static_cast<SMPTEInputSettings*>(value)) : S_FALSE;
    default:
      return S_FALSE;  // 3, 32, 128, 256, 4096 and ids outside the table
  }
}

// As in GetMetric, the id fixes the type behind the pointer: 8 bytes for 1 and 5, a DWORD for 128,
// 256 and 4096, and a settings record for 16 and 32.
HRESULT CQKTransport::SetMetric(DWORD id, void* value) {
  if (!Initialised()) return E_UNEXPECTED;
  if (!value) return E_POINTER;
  switch (id) {
    case 1:
      EnterCriticalSection(&posLock_);
      metric1_ = *static_cast<const LONGLONG*>(value);
      LeaveCriticalSection(&posLock_);
      return S_OK;
    case 4:
      return E_NOTIMPL;
    case 5:
      return SetLength(*static_cast<const LONGLONG*>(value));
    case 128:
      timeLimit_ = *static_cast<const DWORD*>(value);
      return S_OK;
    case 256:
      hostValue_ = *static_cast<const DWORD*>(value);
      // The value has been stored all the same; S_FALSE here does not mean it was refused.
      return S_FALSE;
    case 4096:
      EnterCriticalSection(&posLock_);
      metric4096_ = *static_cast<const DWORD*>(value);
      LeaveCriticalSection(&posLock_);
      return S_OK;
    case 16:
      return chase_ ? chase_->WriteSettings(static_cast<const SMPTEInputSettings*>(value)) : S_FALSE;
    case 32:
      return mtc_ ? mtc_->WriteSettings(static_cast<const MTCOutputSettings*>(value)) : S_FALSE;
    default:
      return S_FALSE;  // 3 and unknown ids
  }
}

HRESULT CQKTransport::SetTempo(DWORD, LONGLONG, DWORD) { return Initialised() ? S_OK : E_UNEXPECTED; }

HRESULT CQKTransport::SetFrameRate(double rate) {
  frameRate_ = rate;
  return S_FALSE;
}

// The offset goes to both the chase input and the time-code output, so that they stay in step. The
// answer is S_FALSE even when both have taken it.
HRESULT CQKTransport::SetOffset(DWORD, LONGLONG offset) {
  if (chase_) chase_->SetOffset(offset);
  if (mtc_) mtc_->SetOffset(offset);
  return S_FALSE;
}

// ---- enumerations -------------------------------------------------------------------------------------
HRESULT CQKTransport::EnumAudioOut(IEnumAudioOut** devices) {
  if (!devices) return E_POINTER;
  *devices = nullptr;
  Held<IUnknown> r(Take(audioClasses_));
  // S_FALSE with a null result means there is no registry, for instance after a start without
  // audio; the other enumerations below answer the same way.
  if (!r) return S_FALSE;
  return static_cast<IAudioClasses*>(r.p)->EnumOutputs(devices);
}

HRESULT CQKTransport::EnumAudioIn(IEnumAudioIn** devices) {
  if (!devices) return E_POINTER;
  *devices = nullptr;
  Held<IUnknown> r(Take(audioClasses_));
  if (!r) return S_FALSE;
  return static_cast<IAudioClasses*>(r.p)->EnumInputs(devices);
}

// The MIDI devices are those of the first MIDI driver class whose kind query answers 1; the
// classes passed over are let go.
namespace {
// The last argument is the member function that lists outputs or inputs, so one search serves both
// directions. A registry without the interface or without a fitting class gives S_FALSE; a failure
// of EnumClasses is passed on.
template <class Enum>
HRESULT EnumFirstMIDIClass(IUnknown* registry, Enum** devices, HRESULT (STDMETHODCALLTYPE IMIDIClass::*list)(Enum**)) {
  IMIDIClasses* classes = nullptr;
  if (FAILED(registry->QueryInterface(IID_IMIDIClasses, reinterpret_cast<void**>(&classes))) || !classes)
    return S_FALSE;
  IEnumMIDIClasses* e = nullptr;
  HRESULT hr = classes->EnumClasses(&e);
  classes->Release();
  if (FAILED(hr) || !e) return FAILED(hr) ? hr : S_FALSE;
  hr = S_FALSE;
  bool found = false;
  IMIDIClass* c = nullptr;
  while (!found && e->Next(1, &c, nullptr) == S_OK && c) {
    // The first match ends the search even if listing its devices fails, and that failure becomes
    // the result.
    found = c->GetClassKind() == 1;
    if (found) hr = (c->*list)(devices);
    c->Release();
    c = nullptr;
  }
  e->Release();
  return hr;
}
}  // namespace

HRESULT CQKTransport::EnumMIDIOut(IEnumMIDIOut** devices) {
  if (!devices) return E_POINTER;
  *devices = nullptr;
  Held<IUnknown> r(Take(midiClasses_));
  if (!r) return S_FALSE;
  return EnumFirstMIDIClass(r.p, devices, &IMIDIClass::EnumOutputs);
}

HRESULT CQKTransport::EnumMIDIIn(IEnumMIDIIn** devices) {
  if (!devices) return E_POINTER;
  *devices = nullptr;
  Held<IUnknown> r(Take(midiClasses_));
  if (!r) return S_FALSE;
  return EnumFirstMIDIClass(r.p, devices, &IMIDIClass::EnumInputs);
}

HRESULT CQKTransport::EnumVideoIn(IUnknown** devices) {
  if (!devices) return E_POINTER;
  *devices = nullptr;
  Held<IUnknown> r(Take(videoClasses_));
  if (!r) return S_FALSE;
  return static_cast<IVideoClasses*>(r.p)->EnumInputs(reinterpret_cast<IEnumVideoIn**>(devices));
}

HRESULT CQKTransport::EnumVideoOut(IUnknown** devices) {
  if (!devices) return E_POINTER;
  *devices = nullptr;
  Held<IUnknown> r(Take(videoClasses_));
  if (!r) return S_FALSE;
  return static_cast<IVideoClasses*>(r.p)->EnumOutputs(reinterpret_cast<IEnumVideoOut**>(devices));
}

// ---- video ----------------------------------------------------------------------------------------
HRESULT CQKTransport::Video(VideoOp op, DWORD flags, LONGLONG position) {
  // The two video bits pick the target: both set, capture alone, or playback alone. With neither
  // set, or without a video registry, the call succeeds and does nothing, so callers need not test
  // for video themselves.
  const DWORD kind = flags & QKTF_VIDEO;
  if (!kind) return S_OK;
  Held<IUnknown> r(Take(videoClasses_));
  if (!r) return S_OK;
  auto* v = static_cast<IVideoClasses*>(r.p);
  const bool capture = kind == QKTF_VIDEO_CAPTURE, both = kind == QKTF_VIDEO;
  switch (op) {
    case VideoOp::Cue: return capture ? v->CaptureCue() : both ? v->CueBoth() : v->Cue(position);
    case VideoOp::Start: return capture ? v->CaptureStart() : both ? v->StartBoth() : v->Start(position);
    // Stop and Seek have no form for both: with both bits set they go to the playback calls. The
    // preview operations ignore which bit is set.
    case VideoOp::Stop: return capture ? v->CaptureStop() : v->Stop();
    case VideoOp::Seek: return capture ? v->CaptureSeek(position) : v->Seek(position);
    case VideoOp::PreviewCue: return v->PreviewCue(position);
    case VideoOp::PreviewStart: return v->PreviewStart(position);
    case VideoOp::PreviewStop: return v->PreviewStop();
  }
  return S_OK;
}

// The preview renderer learns of the preview timer (its value is the timer's address).
HRESULT CQKTransport::VideoPreviewRendererCall() {
  Held<IUnknown> r(Take(videoClasses_));
  if (!r) return S_OK;
  // The address travels as a plain integer and carries no reference. This one covers the call;
  // afterwards the address stays good only while the transport keeps its preview timer, which
  // Shutdown releases.
  Held<CQKTranspTimer> timer(Take(previewTimer_));
  return static_cast<IVideoClasses*>(r.p)->PreviewRendererCall(reinterpret_cast<uintptr_t>(timer.p));
}

HRESULT CQKTransport::EnumMixerIns(IEnumMixerIn** busses) {
  if (!busses) return E_POINTER;
  *busses = nullptr;
  Held<IQKMixer> m(Take(mixer_));
  if (!m) return S_FALSE;
  return m->EnumMixerIn(busses);
}

HRESULT CQKTransport::EnumMixerOuts(IEnumMixerOut** ports) {
  if (!ports) return E_POINTER;
  *ports = nullptr;
  Held<IQKMixer> m(Take(mixer_));
  if (!m) return S_FALSE;
  return m->EnumMixerOut(ports);
}

HRESULT CQKTransport::MixerTimeInfo(void* record) {
  Held<IQKMixer> m(Take(mixer_));
  // CQKTranspTimer::GetTimeInfo passes this on, so the transport's timers have a timing record
  // only while there is a mixer.
  if (!m) return E_FAIL;
  return m->GetTimingRecord(record);
}

// ---- control sink -----------------------------------------------------------------------------------
CQKTransportCtlSink::CQKTransportCtlSink(CQKTransport* transport, DWORD mode) : transport_(transport), mode_(mode) {
  // Keeps the transport alive for as long as the control interface may call the sink.
  // EnableExternalSync detaches the sink when chasing is switched off.
  if (transport_) transport_->AddRef();
}

CQKTransportCtlSink::~CQKTransportCtlSink() {
  if (transport_) transport_->Release();
}

HRESULT CQKTransportCtlSink::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IQKTransportCtlSink)) {
    *out = static_cast<IQKTransportCtlSink*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT CQKTransportCtlSink::CanStart() {
  // Mode 1 drives the transport directly and needs a mixer for that; other modes always answer yes
  // here.
  if (mode_ != 1) return S_OK;
  return transport_->HasMixer() ? S_OK : E_UNEXPECTED;
}

HRESULT CQKTransportCtlSink::CanStop() { return CanStart(); }

HRESULT CQKTransportCtlSink::Start(LONGLONG position) {
  // Mode 1 starts the transport through its sync methods; other modes go through the
  // start-on-request path. StartRequest differs from this only there, by naming another message
  // for the request.
  return mode_ == 1 ? transport_->SyncStart(position) : transport_->StartOnRequest(position);
}

HRESULT CQKTransportCtlSink::StartRequest(LONGLONG position) {
  return mode_ == 1 ? transport_->SyncStart(position) : transport_->StartOnRequestWith(QKTM_REQUESTSTART2, position);
}

HRESULT CQKTransportCtlSink::Arm(LONGLONG position) {
  // Arming and cueing exist for mode 1 alone.
  return mode_ == 1 ? transport_->SyncArm(position) : E_NOTIMPL;
}

HRESULT CQKTransportCtlSink::Cue(LONGLONG position, LONGLONG delay) {
  return mode_ == 1 ? transport_->SyncCue(position, delay) : E_NOTIMPL;
}

HRESULT CQKTransportCtlSink::Stop() { return mode_ == 1 ? transport_->SyncStop() : transport_->StopCurrent(); }

HRESULT CQKTransportCtlSink::SetSyncKind(LONGLONG, DWORD kind) {
  // An unknown kind leaves the status unchanged, and the answer is still S_OK.
  transport_->SetSyncKind(kind);
  return S_OK;
}

// Kinds 4 and 5 share one status value; a kind outside 2 to 5 returns before anything is changed.
void CQKTransport::SetSyncKind(DWORD kind) {
  DWORD word;
  switch (kind) {
    case 3: word = QKTS_SYNC_KIND3; break;
    case 4:
    case 5: word = QKTS_SYNC_KIND45; break;
    case 2: word = QKTS_SYNC_KIND2; break;
    default: return;
  }
  // The kind replaces the kind: the time-code generator's bits stay (a transport may chase and
  // generate at once, and a stop must still find the generator running).
  DWORD s = syncStatus_.load();
  // The new word is worked out again from the current one on each try, so that a bit set or
  // cleared meanwhile by another thread is not lost. With kind 3 and the enabled bit set, asking
  // for kind 2 leaves the enabled bit and kind 2.
  while (!syncStatus_.compare_exchange_weak(s, (s & ~QKTS_SYNC_KINDS) | word)) {
  }
}
