// The transport: the engine's time base. It starts, stops and moves the attached mixer, keeps the
// play, preview and record positions, the rate, the loop regions and the timeline length, runs a
// thread that watches a running transport, and announces every step to one client callback.
//
// Locks, in the order they are taken: the command lock (starts, stops, previews; re-entrant for
// its owner, freed when the owner's outermost hold ends), the position-read lock (play timer
// reads), the position lock (positions, lengths, loops, metrics; short spans, never around a
// client call), and the object lock (only around taking a counted reference of the mixer, the
// preview bus, the reference clock and the timers, which other threads may swap).
#pragma once

#include <atomic>

#include "base/qkapi.h"
#include "engine/transport/qktimers.h"
#include "engine/transport/qkmtcout.h"
#include "engine/transport/qksmptein.h"
#include "engine/transport/qktransportif.h"

class CQKTransport;

// The control sink through which an external sync source drives the transport.
class QK_API CQKTransportCtlSink final : public IQKTransportCtlSink {
 public:
  CQKTransportCtlSink(CQKTransport* transport, DWORD mode);
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  QK_TRANSPORT_REFCOUNT
  STDMETHOD(CanStart)() override;
  STDMETHOD(CanStop)() override;
  STDMETHOD(Start)(LONGLONG position) override;
  STDMETHOD(StartRequest)(LONGLONG position) override;
  STDMETHOD(Arm)(LONGLONG position) override;
  STDMETHOD(Cue)(LONGLONG position, LONGLONG delay) override;
  STDMETHOD(Stop)() override;
  STDMETHOD(SetSyncKind)(LONGLONG position, DWORD kind) override;
  virtual ~CQKTransportCtlSink();

 private:
  CQKTransport* transport_;  // counted
  DWORD mode_;
};

#define QK_TRANSPORT_OVERRIDE_OP(slot, result, name, args) result STDMETHODCALLTYPE name args override;

class QK_API CQKTransport final : public IQKTransport {
 public:
  CQKTransport();
  ~CQKTransport() override;

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  QK_IQKTRANSPORT_OPS(QK_TRANSPORT_OVERRIDE_OP)

  // The command lock: TRUE at once for its owner (one more hold), else within `ms`; FALSE at once
  // when `abandon` (an event, or null) is set first.
  BOOL LockCommands(DWORD ms, HANDLE abandon = nullptr);
  // Ends one hold of the owner; the last frees the lock. A thread that does not own it changes
  // nothing.
  void UnlockCommands();

  // What the transport's timers read.
  HRESULT ReadPlayTimer(LONGLONG* time);
  LONGLONG ReadPreviewPosition();
  HRESULT MixerTimeInfo(void* record);
  // The sync kind as the control sink sets it.
  void SetSyncKind(DWORD kind);
  // Starts on a request of the sync source with the given client message (0x2000 or 0x2500).
  HRESULT StartOnRequestWith(DWORD message, LONGLONG position);
  BOOL HasMixer();
  // The reference clock (counted; null before Init and after Shutdown).
  CQKRefClock* GetRefClock() { return Take(refClock_); }
  // The transport thread's id (0 when none).
  DWORD ThreadId() const { return threadId_; }
  DWORD ThreadTimeout() const { return timeout_; }
  // The monitor-enable value: status 0x10 is set at a start only while it is non-zero.
  void SetMonitorEnable(DWORD value) { monitorEnable_ = value; }

 private:
  // A counted reference taken under the object lock.
  template <class T>
  struct Held {
    T* p = nullptr;
    Held() = default;
    explicit Held(T* q) : p(q) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (p) p->Release();
    }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
  };
  template <class T>
  T* Take(T* const& field) {
    EnterCriticalSection(&objLock_);
    T* p = field;
    if (p) p->AddRef();
    LeaveCriticalSection(&objLock_);
    return p;
  }

  static DWORD WINAPI ThreadMain(void* self);
  // The transport's notification on an audio class registry: the context of ClassNotify. The
  // registry may call it until it is told otherwise, which the destructor alone does (it waits
  // for a call in progress, and a call in progress may be in the client, which may be waiting
  // for whoever shuts the transport down); a link the transport no longer follows goes stale and
  // passes nothing on. Links live as long as the transport.
  struct ClassLink {
    CQKTransport* owner;
    IAudioClasses* registry;  // counted
    std::atomic<bool> live;
    ClassLink* next;
  };
  static HRESULT ClassNotify(DWORD message, ULONGLONG context, void* data, DWORD size);
  // Follows the notification of `classes` (or of none); every other link goes stale.
  void FollowClasses(IAudioClasses* classes);
  // A counted reference unless the last one is gone (the transport is being destroyed).
  bool AddRefIfAlive();
  void ThreadLoop();

  bool Initialised() const { return status_ & QKTS_INITIALISED; }
  HRESULT Notify(DWORD message, DWORD* flags, LONGLONG* position, HRESULT reason);
  bool HasClient() const { return callback_.load() != nullptr; }
  DWORD ClockMs();
  LONGLONG BufferPeriod();  // the mixer's device-buffer period in 100 ns (0 when unknown)
  void BuildSyncObjects();
  void ChooseTimeSource();
  void ResetPeriodicAdvises();
  void StoreHighFlags(DWORD flags) { high_ = flags & 0xFFFF0000u; }

  // Play path.
  HRESULT PlayCue(DWORD* flags, LONGLONG position, DWORD arg);
  HRESULT PlayClockStart(DWORD flags, LONGLONG position, DWORD arg);
  HRESULT StopPlay(DWORD flags, HRESULT reason);
  HRESULT StopWorker(DWORD flags, HRESULT reason);
  // Preview path.
  HRESULT PreviewPrepare(DWORD* flags, LONGLONG position, bool midi);
  HRESULT PreviewDeviceStart(DWORD* flags, LONGLONG position, bool midi);
  HRESULT StopPreviewWith(DWORD flags, HRESULT reason);
  HRESULT StopMIDIPreviewWith(DWORD flags, HRESULT reason);
  HRESULT SeekPreviewPath(LONGLONG position, LONGLONG end, _tag_looppoint* loop, bool midi);
  void ReleasePreviewBus();
  void RebasePreviewClock(bool keepPosition);

  // The video class registry's operations for a start's video kind (flags & 0xC0000000); S_OK
  // without a kind or without the registry.
  enum class VideoOp { Cue, Start, Stop, Seek, PreviewCue, PreviewStart, PreviewStop };
  HRESULT Video(VideoOp op, DWORD flags, LONGLONG position);
  HRESULT VideoPreviewRendererCall();

  // Positions (the position lock held by the caller where it says so).
  LONGLONG RefreshPlay(DWORD* arg);
  void StorePlayPosition(LONGLONG p, LONGLONG referenceStart, bool withMixer);  // position lock held
  LONGLONG RefreshPreview();                                     // position lock held

  std::atomic<ULONG> refs_{0};
  CRITICAL_SECTION posLock_;
  CRITICAL_SECTION readLock_;
  CRITICAL_SECTION objLock_;
  HQKMETRIC settings_ = nullptr;
  // Command lock.
  HANDLE cmdEvent_ = nullptr;
  std::atomic<DWORD> cmdOwner_{0xFFFFFFFFu};
  DWORD cmdDepth_ = 0;  // touched by the owner alone
  // Thread.
  HANDLE wake_ = nullptr;
  std::atomic<DWORD> timeout_{INFINITE};
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  // Words.
  std::atomic<DWORD> status_{0};
  std::atomic<DWORD> syncStatus_{0};
  std::atomic<DWORD> userWord_{0};
  std::atomic<DWORD> runState_{0};
  DWORD metric4096_ = 0;
  std::atomic<DWORD> reverse_{0};
  std::atomic<double> rate_{1.0};
  std::atomic<double> frameRate_{30000.0 / 1001.0};
  // Timers and sync objects.
  CQkTimers* timers_ = nullptr;          // counted
  std::atomic<DWORD> syncSuspended_{0};
  CQKTranspTimer* playTimer_ = nullptr;     // counted
  CQKTranspTimer* previewTimer_ = nullptr;  // counted
  CQKRefClock* refClock_ = nullptr;         // counted
  IQKTimer* timeSource_ = nullptr;          // counted
  // Loops.
  _tag_looppoint playLoop_ = {};
  DWORD playLoopCount_ = 0;
  _tag_looppoint previewLoop_ = {};
  DWORD previewLoopCount_ = 0;
  // Client.
  std::atomic<QKTRANSPORTCALLBACK> callback_{nullptr};
  std::atomic<ULONGLONG> context_{0};
  // Start flags of the running operation.
  std::atomic<DWORD> low_{0};
  std::atomic<DWORD> high_{0};
  DWORD syncFlags_ = 0;
  LONGLONG metric1_ = 10000000;
  // Play and preview positions.
  LONGLONG playPos_ = 0;
  LONGLONG playStartPos_ = 0;
  LONGLONG length_ = 864000000000LL;
  DWORD playStartClock_ = 0;
  LONGLONG previewPos_ = 0;
  LONGLONG previewStartPos_ = 0;
  LONGLONG previewEnd_ = 0;
  DWORD previewStartClock_ = 0;
  DWORD period_ = 0;
  bool periodSet_ = false;
  DWORD second_ = 0;
  // Held objects.
  IUnknown* audioClasses_ = nullptr;  // counted (IAudioClasses)
  IUnknown* midiClasses_ = nullptr;   // counted
  IQKMixer* mixer_ = nullptr;         // counted
  IUnknown* manager_ = nullptr;       // counted
  IQKMixerIn* previewBus_ = nullptr;  // counted
  IUnknown* videoClasses_ = nullptr;  // counted (IVideoClasses)
  IUnknown* extra_ = nullptr;         // counted
  ClassLink* classLinks_ = nullptr;   // under the object lock
  // External sync: the chase input and the time-code output (made with the sync objects).
  CSMPTEInput* chase_ = nullptr;
  CMTCOutput* mtc_ = nullptr;
  void StartMTC(LONGLONG position);  // when generation is enabled
  void StopMTC();
  void AttachChaseSink();
  // Limits.
  std::atomic<DWORD> monitorEnable_{0};
  std::atomic<DWORD> timeLimit_{0};
  std::atomic<DWORD> timeLimitStart_{0};
  std::atomic<DWORD> hostValue_{0};
};

QK_API HRESULT CQKTransport_CreateInstance(IUnknown* outer, REFIID riid, void** out);

// Makes the mixer manager for a transport initialised with audio (settings, mixer flags,
// progress): the manager, its audio class registry and its MIDI class registry (each counted or
// null). The mixer management installs it; without one a transport runs without a manager.
typedef HRESULT (*QkTransportManagerFactory)(HQKMETRIC settings, DWORD mixerFlags, IQkProgress* progress,
                                             IUnknown** manager, IAudioClasses** classes, IUnknown** midiClasses);
void QkTransport_SetManagerFactory(QkTransportManagerFactory factory);
// Makes the video class registry for a transport initialised with video (IVideoClasses, counted).
// The video devices' side installs it; without one a transport runs without video.
typedef HRESULT (*QkTransportVideoFactory)(REFIID riid, void** out);
void QkTransport_SetVideoFactory(QkTransportVideoFactory factory);
QK_API HRESULT QkAudio_CreateTransport(IQKTransport** out);

// Folds a position through a loop record: forward, a position at or past the end (when the
// reference, where the run began, is not past the end) comes back into the loop; in reverse the
// mirror rule. Disabled records and lengths below 1 leave the position unchanged.
LONGLONG QkTransport_FoldLoop(const _tag_looppoint& loop, LONGLONG reference, LONGLONG position, bool reverse);
