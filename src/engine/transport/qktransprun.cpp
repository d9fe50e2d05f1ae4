// Run control of the transport: the play, preview and sync paths, and the thread that watches a
// running transport (end of the timeline, mixer overrun, time limit, reference-clock advises).
#include <new>

#include "base/qktimer.h"
#include "engine/transport/qktransport.h"

namespace {

// Recording without monitoring: 0x10000000 passes, 0x10800000 doesn't. Playback may be set as
// well, since only these two bits are looked at.
bool RecordOnly(DWORD flags) { return (flags & (QKTF_RECORD | QKTF_MONITOR)) == QKTF_RECORD; }
bool Drives(DWORD flags) { return (flags & QKTF_PLAYBACK) || RecordOnly(flags); }

// Holds the command lock for a scope.
class CommandHold {
 public:
  // Commands nest: Start holds the lock while it calls StopPlay, which takes it again, so the lock
  // must be one that the same thread can enter repeatedly.
  explicit CommandHold(CQKTransport* t) : t_(t) { t_->LockCommands(INFINITE); }
  ~CommandHold() { t_->UnlockCommands(); }
  CommandHold(const CommandHold&) = delete;
  CommandHold& operator=(const CommandHold&) = delete;

 private:
  CQKTransport* t_;
};

// Holds the command lock for a command of the chase: given up (held() false) when the chase stops
// listening first, since whoever stops it waits for the chase thread and may hold the lock.
class SyncHold {
 public:
  SyncHold(CQKTransport* t, HANDLE stopping) : t_(t), held_(t->LockCommands(INFINITE, stopping)) {}
  ~SyncHold() {
    // Unlocking after a wait that was given up would release a lock this object never got.
    if (held_) t_->UnlockCommands();
  }
  SyncHold(const SyncHold&) = delete;
  SyncHold& operator=(const SyncHold&) = delete;
  bool held() const { return held_; }

 private:
  CQKTransport* t_;
  bool held_;
};

}  // namespace

DWORD CQKTransport::ClockMs() {
  // The counted reference keeps the time source alive if SetClock replaces it meanwhile. Any
  // result but exactly S_OK falls back to the kernel clock, so callers get a time in any case.
  IQKTimer* source = Take(timeSource_);
  if (!source) return QkGetMillisec();
  DWORD ms = 0;
  if (source->GetTimeMs(&ms) != S_OK) ms = QkGetMillisec();
  source->Release();
  return ms;
}

LONGLONG CQKTransport::BufferPeriod() {
  // Without a mixer, or when it can't tell its buffers, the result is 0, which PollTimeout turns
  // into 100 ms.
  Held<IQKMixer> m(Take(mixer_));
  if (!m) return 0;
  LONGLONG period = 0;
  DWORD count = 0;
  if (FAILED(m->GetBufferInfo(&period, &count))) return 0;
  return period;
}

// The thread's time-out while playing or previewing: half the device-buffer period in whole
// milliseconds, at least 1 (a period under 2 ms would otherwise give a wait that never sleeps).
static DWORD PollTimeout(LONGLONG period) {
  return period > 0 ? std::max<DWORD>(1, static_cast<DWORD>(period / 2 / 10000)) : 100;
}

void CQKTransport::ChooseTimeSource() {
  IQKTimer* chosen = nullptr;
  {
    Held<CQkTimers> list(Take(timers_));
    IQkEnumTimers* e = nullptr;
    if (list && SUCCEEDED(list->EnumTimers(&e)) && e) {
      IQKTimer* t = nullptr;
      ULONG got = 0;
      // Walks the list until the first timer whose clock input reports itself active. The chosen
      // timer's reference moves from t to chosen, and clearing t keeps the Release at the end of
      // the pass from dropping it. If none is active, SetClock gets null.
      while (!chosen && e->Next(1, &t, &got) == S_OK && got == 1) {
        void* ci = nullptr;
        if (SUCCEEDED(t->QueryInterface(IID_IQKClockInput, &ci)) && ci) {
          if (static_cast<IQKClockInput*>(ci)->IsActive() == S_OK) {
            chosen = t;
            t = nullptr;
          }
          static_cast<IQKClockInput*>(ci)->Release();
        }
        if (t) t->Release();
      }
      e->Release();
    }
  }
  SetClock(chosen);
  if (chosen) chosen->Release();
}

void CQKTransport::ResetPeriodicAdvises() {
  Held<CQKRefClock> c(Take(refClock_));
  if (c) c->ResetPeriodic();
}

// ---- play path ------------------------------------------------------------------------------------
HRESULT CQKTransport::Start(DWORD flags, LONGLONG position, DWORD arg) {
  if (!Initialised()) return E_UNEXPECTED;
  CommandHold hold(this);
  if (status_ & QKTS_PLAYING) {
    if (!(flags & QKTF_RESTART)) return S_OK;
    // The restart stops all the running flags, not just those of the new start. If it fails,
    // QKTS_PLAYING is cleared so that the next Start isn't taken for a repeat.
    HRESULT hr = StopPlay(high_ | low_, 0);
    if (FAILED(hr)) {
      status_ &= ~QKTS_PLAYING;
      return hr;
    }
  }
  low_ = flags & 0xFFFFu;
  high_ = flags & 0xFFFE0000u & ~QKTF_RESTART;  // the restart was this start's, not the play's
  EnterCriticalSection(&posLock_);
  playStartPos_ = playPos_ = position;
  playStartClock_ = 0;
  LeaveCriticalSection(&posLock_);

  DWORD cueFlags = flags;
  HRESULT hr = PlayCue(&cueFlags, position, arg);
  // Only S_OK goes on: a client that answers the pre-start with S_FALSE cancels the start without
  // an error.
  if (hr == S_OK) {
    ChooseTimeSource();
    ResetPeriodicAdvises();
    // QKTF_NOMIXER was masked out of high_ above, so it is added again from this call's flags;
    // otherwise the mixer would be started by a call that asked to leave it out.
    hr = PlayClockStart((high_ | low_) | (flags & QKTF_NOMIXER), position, arg);
  }
  return hr;
}

HRESULT CQKTransport::PlayCue(DWORD* flags, LONGLONG position, DWORD arg) {
  if (HasClient()) {
    HRESULT hr = Notify(QKTM_PRESTART, flags, &position, 0);
    if (hr != S_OK) {
      if (FAILED(hr)) Notify(QKTM_STOPPED, flags, nullptr, hr);
      return hr;
    }
  }
  EnterCriticalSection(&posLock_);
  bool reset = false;
  _tag_looppoint loop = playLoop_;
  if (loop.bEnabled && loop.rtStart != -1 && loop.rtLength != -1 && position != -1) {
    // A start beyond the loop in the direction of travel switches the loop off. With a loop from
    // 100 to 150, a forward start at 149 keeps it and one at 150 doesn't; in reverse, 100 keeps it
    // and 99 doesn't.
    bool outside = reverse_ ? position < loop.rtStart : position >= loop.rtStart + loop.rtLength;
    if (outside) {
      loop.bEnabled = 0;
      reset = true;
    }
  }
  playLoopCount_ = 0;
  LeaveCriticalSection(&posLock_);
  if (reset) SetRecordRange(&loop);

  DWORD f = *flags;
  if (Drives(f) && (syncStatus_ & (QKTS_SYNC_KIND3 | QKTS_SYNC_KIND2))) {
    // The chase is switched off for a play that has its own start, and syncSuspended_ makes
    // StopPlay switch it on again after a complete stop.
    HRESULT hr = EnableExternalSync(0, 1);
    if (FAILED(hr)) {
      Notify(QKTM_STOPPED, flags, nullptr, hr);
      return hr;
    }
    syncSuspended_ = 1;
  }
  if (!(f & QKTF_NOMIXER)) {
    Held<IQKMixer> m(Take(mixer_));
    if (m) {
      m->SetPlaybackOffset(0);
      if (f & QKTF_AUDIO) {
        HRESULT hr = m->CuePlay(position, arg);
        // A failed cue is let through when only recording is asked for; with playback in the flags
        // it ends the start.
        if (FAILED(hr) && (f & QKTF_AUDIO) != QKTF_RECORD) {
          Notify(QKTM_STOPPED, flags, nullptr, hr);
          return hr;
        }
      }
    }
  }
  HRESULT hr = Video(VideoOp::Cue, f, position);
  if (FAILED(hr)) Notify(QKTM_STOPPED, flags, nullptr, hr);
  return hr;
}

HRESULT CQKTransport::PlayClockStart(DWORD flags, LONGLONG position, DWORD arg) {
  // A running preview has already set the start of the time limit, and the play joins that count
  // rather than beginning a new one.
  if (!(status_ & QKTS_PREVIEW)) timeLimitStart_ = QkGetMillisec();
  // Has to be set before wake_ is signalled, since the thread reads it for its next wait.
  timeout_ = PollTimeout(BufferPeriod());
  if (!(flags & QKTF_NOMIXER) && (flags & QKTF_AUDIO)) {
    Held<IQKMixer> m(Take(mixer_));
    if (m) {
      HRESULT hr = m->StartPlay(position, arg);
      if (FAILED(hr)) return hr;
    }
  }
  {
    HRESULT hr = Video(VideoOp::Start, flags, position);
    if (FAILED(hr)) return hr;
  }
  if (flags & QKTF_RECORD) {
    if (!(flags & QKTF_MONITOR)) status_ |= QKTS_RECORDING;
    else if (monitorEnable_) status_ |= QKTS_MONITORING;
  }
  // 0xE0000000 is playback plus the two video bits. Recording alone therefore runs without
  // QKTS_PLAYING, but it still sets the 0x2 bit of runState_ below, which position reads and stops
  // rely on.
  if (flags & 0xE0000000u) {
    status_ |= QKTS_PLAYING;
    if (flags & QKTF_NOTE400000) status_ |= QKTS_FLAG400000;
  }
  EnterCriticalSection(&posLock_);
  playStartClock_ = QkGetMillisec();
  LeaveCriticalSection(&posLock_);
  runState_ |= 0x2u;
  SetEvent(wake_);
  if (Drives(flags) && rate_ == 1.0) StartMTC(position);
  if (HasClient() && (status_ & (QKTS_PLAYING | QKTS_RECORDING))) {
    DWORD f = flags;
    HRESULT hr = Notify(QKTM_STARTED, &f, &position, 0);
    if (FAILED(hr)) {
      // The client's refusal is what the caller gets back, whatever the result of this stop.
      StopWorker(f, 0);
      return hr;
    }
    high_ = f & 0xFFFF0000u & ~QKTF_RESTART;
    low_ = f & 0xFFFFu;
  }
  return S_OK;
}

HRESULT CQKTransport::Stop(DWORD flags) { return StopPlay(flags, 0); }

HRESULT CQKTransport::StopPlay(DWORD flags, HRESULT reason) {
  CommandHold hold(this);
  if (!Initialised()) return E_UNEXPECTED;
  DWORD status = status_;
  // The lock lets the same thread in again, so a client that calls Stop from within a stop message
  // arrives here and is turned away instead of starting a second stop.
  if (status & QKTS_STOPPING) return S_FALSE;
  if (!(runState_ & 0x2u) || !(status & (QKTS_PLAYING | QKTS_MONITORING | QKTS_RECORDING))) return QK_S_NOTHINGRUNS;
  status_ |= QKTS_STOPPING;
  // A play that came from the sync source is ended for good: sync is switched off and, with
  // syncSuspended_ cleared, not switched on again after the stop.
  if (status & QKTS_SYNCPLAY) {
    EnableExternalSync(0, 1);
    status_ &= ~QKTS_SYNCPLAY;
    syncSuspended_ = 0;
  }
  HRESULT hr = StopWorker(flags, reason);
  // Sync comes back only after S_OK. If the client refused the stop, the play still runs and
  // syncSuspended_ stays set for the next attempt.
  if (hr == S_OK && syncSuspended_) {
    hr = EnableExternalSync(1, 1);
    syncSuspended_ = 0;
  }
  status_ &= ~QKTS_STOPPING;
  return hr;
}

HRESULT CQKTransport::StopWorker(DWORD flags, HRESULT reason) {
  if (HasClient()) {
    EnterCriticalSection(&posLock_);
    LONGLONG length = length_;
    LeaveCriticalSection(&posLock_);
    HRESULT hr = Notify(QKTM_PRESTOP, &flags, &length, reason);
    if (FAILED(hr) || hr == S_FALSE) return hr;
  }
  StopMTC();
  if (!(flags & QKTF_NOMIXER) && (flags & QKTF_AUDIO)) {
    Held<IQKMixer> m(Take(mixer_));
    if (m) {
      HRESULT hr = m->StopPlay();
      if (FAILED(hr)) return hr;
      // The position the stop left (the last frame the output played) is the one reported
      // from here on, not the last one read while playing.
      DWORD flag = 0;
      LONGLONG p = 0;
      if (m->GetClockPosition(&p, &flag) == S_OK) {
        EnterCriticalSection(&posLock_);
        playPos_ = p;
        LeaveCriticalSection(&posLock_);
      }
    }
  }
  {
    HRESULT hr = Video(VideoOp::Stop, flags, 0);
    if (FAILED(hr)) return hr;
  }
  if (RecordOnly(flags)) status_ &= ~QKTS_RECORDING;
  DWORD high = high_;
  // Every stored high bit must be covered for the path to count as stopped. With high_ at
  // 0x30000000, a stop of 0x20000000 only removes that bit from it, while 0x30000000 ends the run,
  // sets the thread's wait to INFINITE and drops the chosen clock.
  if ((high & flags) == high) {
    status_ &= ~(QKTS_SYNCPLAY | QKTS_PLAYING);
    runState_ &= ~0x2u;
    timeout_ = INFINITE;
    ResetEvent(wake_);
    SetClock(nullptr);
  }
  DWORD stopped = flags & ~QKTF_NOMIXER;
  low_ &= ~stopped;
  high_ &= ~stopped;
  if (HasClient() && Drives(flags)) Notify(QKTM_STOPPED, &flags, nullptr, reason);
  return S_OK;
}

HRESULT CQKTransport::Seek(DWORD flags, LONGLONG position, LONGLONG length, DWORD arg, _tag_looppoint* loop) {
  if (!Initialised()) return E_UNEXPECTED;
  if ((status_ & QKTS_STOPPING) || !(runState_ & 0x2u)) return S_FALSE;
  LONGLONG current = RefreshPlay(nullptr);
  Held<IQKMixer> m(Take(mixer_));
  EnterCriticalSection(&posLock_);
  HRESULT hr = S_FALSE;
  if (loop) {
    if (loop->rtStart != -1) playLoop_.rtStart = loop->rtStart;
    if (loop->rtLength != -1) playLoop_.rtLength = loop->rtLength;
    QkSetLoopWord(playLoop_, kLoopCountLimit, QkLoopWord(*loop, kLoopCountLimit));
    DWORD enabled = loop->bEnabled;
    if (enabled) {
      // With position -1 the loop is judged against the current position. A loop that the play has
      // already passed, or one shorter than 1, is stored but switched off, and the caller's record
      // is changed to match.
      LONGLONG ref = position == -1 ? current : position;
      LONGLONG end = playLoop_.rtStart + playLoop_.rtLength;
      bool nearSide = reverse_ ? ref >= playLoop_.rtStart : ref < end;
      if (playLoop_.rtLength < 1 || !nearSide) enabled = 0;
    }
    playLoop_.bEnabled = enabled;
    QkSetLoopWord(playLoop_, kLoopSecondFlag, enabled);
    loop->bEnabled = enabled;
  }
  if (length >= 0) length_ = length;
  if (position >= 0 && (syncStatus_ & QKTS_SYNC_KIND2)) {
    LeaveCriticalSection(&posLock_);
    EnableExternalSync(0, 1);
    EnterCriticalSection(&posLock_);
    syncSuspended_ = 1;
  }
  if (position >= 0) playPos_ = position;
  DWORD audio = high_ & QKTF_AUDIO;
  if (audio == QKTF_RECORD) {
    LeaveCriticalSection(&posLock_);
    return E_FAIL;
  }
  if (audio && m) {
    // A negative position means that only the range changes: the mixer gets the loop without a
    // move, and the later steps that rebase the clock are passed over.
    if (position < 0) hr = m->SetRecordRange(position, arg, loop);
    else hr = m->LocatePlay(position, length, arg, loop);
    if (SUCCEEDED(hr) && length > 0) hr = m->SetPlayLength(length);
    if (FAILED(hr)) {
      LeaveCriticalSection(&posLock_);
      return hr;
    }
  } else {
    hr = S_OK;
  }
  if (position >= 0) {
    // The renderer is the host's: it is called without the position lock.
    LeaveCriticalSection(&posLock_);
    hr = Video(VideoOp::Seek, high_ | flags, position);
    EnterCriticalSection(&posLock_);
    if (FAILED(hr)) {
      LeaveCriticalSection(&posLock_);
      return hr;
    }
    // Clock and start position are set as a pair under the lock, since RefreshPlay computes start
    // plus elapsed time from them. StorePlayPosition needs the previous start to decide whether
    // the play could have entered the loop.
    LONGLONG previousStart = playStartPos_;
    playStartClock_ = ClockMs();
    playStartPos_ = position;
    StorePlayPosition(position, previousStart, m.p != nullptr);
  }
  if (length >= 0) length_ = length;
  LeaveCriticalSection(&posLock_);
  if (position >= 0) {
    ResetPeriodicAdvises();
    if (high_ & QKTF_PLAYBACK) StartMTC(position);
  }
  return hr;
}

HRESULT CQKTransport::SetRate(double rate, DWORD flags) {
  rate_ = rate;
  status_ &= ~QKTS_FLAG400000;
  // A rate of 0 counts as forward. Whatever the rate, the call suspends a running chase and stops
  // MTC.
  reverse_ = rate < 0 ? 1 : 0;
  HRESULT hr = S_FALSE;
  if (syncStatus_ & (QKTS_SYNC_KIND3 | QKTS_SYNC_KIND2)) {
    hr = EnableExternalSync(0, 1);
    syncSuspended_ = 1;
  }
  StopMTC();
  Held<IQKMixer> m(Take(mixer_));
  if (m) hr = m->SetRate(rate, flags);
  return hr;
}

// ---- preview path --------------------------------------------------------------------------------
// The preview start clock from the held preview bus (its position in milliseconds), else the
// kernel clock; a stop first keeps the position the preview reached.
void CQKTransport::RebasePreviewClock(bool keepPosition) {
  // The bus is asked before the position lock is entered. Keeping the position has to come before
  // the new start clock, because RefreshPreview still measures from the old one.
  Held<IQKMixerIn> bus(Take(previewBus_));
  LONGLONG busPos = 0;
  if (bus) bus->GetPlayPosition(&busPos);
  EnterCriticalSection(&posLock_);
  if (keepPosition) RefreshPreview();
  previewStartClock_ = bus ? static_cast<DWORD>(busPos / 10000) : QkGetMillisec();
  LeaveCriticalSection(&posLock_);
}

void CQKTransport::ReleasePreviewBus() {
  // The pointer is taken out under the object lock and released after it, so a destructor that
  // runs on the last Release doesn't run inside the lock.
  EnterCriticalSection(&objLock_);
  IQKMixerIn* bus = previewBus_;
  previewBus_ = nullptr;
  LeaveCriticalSection(&objLock_);
  if (bus) bus->Release();
}

HRESULT CQKTransport::StartPreview(DWORD flags, LONGLONG position) {
  if (!Initialised()) return E_UNEXPECTED;
  CommandHold hold(this);
  if (status_ & QKTS_PREVIEW) {
    if (!(flags & QKTF_RESTART)) return S_OK;
    HRESULT hr = StopPreviewWith(high_ | low_, 0);
    if (FAILED(hr)) {
      status_ &= ~QKTS_PREVIEW;
      return hr;
    }
  }
  low_ = flags & 0xFFFFu;
  high_ = flags & 0xFFFF0000u & ~QKTF_RESTART;
  EnterCriticalSection(&posLock_);
  previewStartPos_ = previewPos_ = position;
  previewStartClock_ = 0;
  LeaveCriticalSection(&posLock_);
  DWORD f = flags;
  // Without a client no preview starts and S_FALSE is returned, since S_OK from PreviewPrepare is
  // the condition for starting the devices.
  HRESULT hr = HasClient() ? PreviewPrepare(&f, position, false) : S_FALSE;
  if (hr == S_OK) hr = PreviewDeviceStart(&f, position, false);
  if (hr != S_OK) ReleasePreviewBus();
  return hr;
}

HRESULT CQKTransport::PreviewPrepare(DWORD* flags, LONGLONG position, bool midi) {
  if (HasClient()) {
    HRESULT hr = Notify(QKTM_PREVIEWPRESTART, flags, &position, 0);
    // A MIDI preview is stopped only by a failure here, while for the plain one S_FALSE is a
    // refusal as well.
    if (midi ? FAILED(hr) : hr != S_OK) return hr;
    high_ = *flags & (midi ? 0xF3FF0000u : 0xFFFF0000u) & ~QKTF_RESTART;
    low_ = *flags & 0xFFFFu;
  }
  Held<IQKMixer> m(Take(mixer_));
  HRESULT hr = S_OK;
  if (*flags & QKTF_PLAYBACK) {
    IQKMixerIn* bus = nullptr;
    if (m) m->FindBus(&bus, BUSTYPE_PREVIEW, 0);
    EnterCriticalSection(&objLock_);
    // The old bus is released after the swap and outside the lock. A null from FindBus is stored
    // too, and positions then come from the clock.
    IQKMixerIn* old = previewBus_;
    previewBus_ = bus;
    LeaveCriticalSection(&objLock_);
    if (old) old->Release();
  } else if (*flags & QKTF_VIDEO_OUTPUT) {
    ReleasePreviewBus();
  } else {
    hr = E_FAIL;
  }
  if (SUCCEEDED(hr)) hr = VideoPreviewRendererCall();
  if (FAILED(hr)) return hr;
  EnterCriticalSection(&posLock_);
  previewLoopCount_ = 0;
  _tag_looppoint loop = previewLoop_;
  LeaveCriticalSection(&posLock_);
  // The end itself still counts as inside: with a loop from 100 to 150, a start at 150 keeps it
  // and 151 switches it off.
  if (loop.bEnabled && loop.rtStart != -1 && loop.rtLength != -1 && position != -1 &&
      loop.rtStart + loop.rtLength < position) {
    loop.bEnabled = 0;
    SetLoopPoint(&loop);
  }
  if (m && (*flags & QKTF_AUDIO)) {
    hr = (midi || (*flags & QKTF_MIDI)) ? m->CueMIDIPreview(position) : m->CueTransport(position);
  }
  if (SUCCEEDED(hr)) hr = Video(VideoOp::PreviewCue, *flags, position);
  if (FAILED(hr)) {
    Notify(QKTM_PREVIEWSTOPPED, flags, nullptr, 0);
    return hr;
  }
  return S_OK;
}

HRESULT CQKTransport::PreviewDeviceStart(DWORD* flags, LONGLONG position, bool midi) {
  if (!(status_ & (QKTS_PLAYING | QKTS_RECORDING))) timeLimitStart_ = QkGetMillisec();
  EnterCriticalSection(&posLock_);
  previewStartClock_ = ClockMs();
  LeaveCriticalSection(&posLock_);
  Held<IQKMixer> m(Take(mixer_));
  if (m && (*flags & QKTF_AUDIO)) {
    HRESULT hr = (midi || (*flags & QKTF_MIDI)) ? m->StartMIDIPreview(position) : m->StartTransport(position);
    if (FAILED(hr)) return hr;
  }
  {
    HRESULT hr = Video(VideoOp::PreviewStart, *flags, position);
    if (FAILED(hr)) return hr;
  }
  // The clock is taken again after the devices have started, so that the time they needed isn't
  // counted as preview time.
  RebasePreviewClock(false);
  if ((*flags & QKTF_MONITOR) && monitorEnable_) status_ |= QKTS_MONITORING;
  status_ |= midi ? (QKTS_PREVIEW | QKTS_MIDIPREVIEW) : QKTS_PREVIEW;
  if (!(status_ & QKTS_PLAYING)) {
    timeout_ = PollTimeout(BufferPeriod());
    SetEvent(wake_);
  }
  if (HasClient()) {
    HRESULT hr = Notify(QKTM_PREVIEWSTARTED, flags, &position, 0);
    if (FAILED(hr)) {
      if (midi) StopMIDIPreviewWith(*flags, hr);
      else StopPreviewWith(*flags, hr);
      return hr;
    }
    high_ = *flags & (midi ? 0xF3FF0000u : 0xFFFF0000u) & ~QKTF_RESTART;
    low_ = *flags & 0xFFFFu;
  }
  return S_OK;
}

HRESULT CQKTransport::StopPreview(DWORD flags) { return StopPreviewWith(flags, 0); }

HRESULT CQKTransport::StopPreviewWith(DWORD flags, HRESULT reason) {
  CommandHold hold(this);
  if (!Initialised()) return E_UNEXPECTED;
  if (status_ & QKTS_PREVIEWSTOPPING) return S_FALSE;
  if (!(status_ & QKTS_PREVIEW)) return QK_S_NOTHINGRUNS;
  status_ |= QKTS_PREVIEWSTOPPING;
  HRESULT hr = S_OK;
  // The body runs once; a break leaves for the shared cleanup, which must run on every way out, or
  // QKTS_PREVIEWSTOPPING would stay set and later stops would return S_FALSE.
  do {
    if (HasClient()) {
      EnterCriticalSection(&posLock_);
      LONGLONG end = previewEnd_;
      LeaveCriticalSection(&posLock_);
      hr = Notify(QKTM_PREVIEWPRESTOP, &flags, &end, reason);
      if (FAILED(hr) || hr == S_FALSE) break;
      hr = S_OK;
    }
    Held<IQKMixer> m(Take(mixer_));
    if (m && m->IsRunning() == S_OK && (flags & QKTF_PLAYBACK))
      hr = (flags & QKTF_MIDI) ? m->StopMIDIPreview() : m->StopTransport();
    if (SUCCEEDED(hr)) hr = Video(VideoOp::PreviewStop, flags, 0);
    // As on the play path, all stored high bits must be covered. Otherwise the preview goes on and
    // the bus is kept.
    if (SUCCEEDED(hr) && (high_ & flags) == high_) {
      RebasePreviewClock(true);
      status_ &= ~QKTS_PREVIEW;
    }
    if (HasClient() && Drives(flags)) Notify(QKTM_PREVIEWSTOPPED, &flags, nullptr, reason);
  } while (false);
  if (!(status_ & QKTS_PREVIEW)) ReleasePreviewBus();
  status_ &= ~QKTS_PREVIEWSTOPPING;
  return hr;
}

HRESULT CQKTransport::SeekPreview(LONGLONG position, LONGLONG end, _tag_looppoint* loop) {
  return SeekPreviewPath(position, end, loop, false);
}

HRESULT CQKTransport::SeekMIDIPreview(LONGLONG position, LONGLONG end, _tag_looppoint* loop) {
  return SeekPreviewPath(position, end, loop, true);
}

HRESULT CQKTransport::SeekPreviewPath(LONGLONG position, LONGLONG end, _tag_looppoint* loop, bool midi) {
  if (!Initialised()) return E_UNEXPECTED;
  Held<IQKMixer> m(Take(mixer_));
  Held<IQKMixerIn> bus(Take(previewBus_));
  EnterCriticalSection(&posLock_);
  LONGLONG current = RefreshPreview();
  if (loop) {
    if (loop->rtStart != -1) previewLoop_.rtStart = loop->rtStart;
    if (loop->rtLength != -1) previewLoop_.rtLength = loop->rtLength;
    QkSetLoopWord(previewLoop_, kLoopCountLimit, QkLoopWord(*loop, kLoopCountLimit));
    previewLoop_.bEnabled = loop->bEnabled;
    QkSetLoopWord(previewLoop_, kLoopSecondFlag, loop->bEnabled);
    // A seek to before the loop keeps it enabled, since the preview will still run into it. Any
    // other target, or the current position for -1, has to lie within the loop, both ends
    // included.
    bool before = position != -1 && previewLoop_.bEnabled && position < previewLoop_.rtStart;
    if (!before) {
      LONGLONG ref = position == -1 ? current : position;
      bool within = ref >= previewLoop_.rtStart && ref <= previewLoop_.rtStart + previewLoop_.rtLength;
      if (!within) previewLoop_.bEnabled = 0;
    }
  }
  if (end >= 0) previewEnd_ = end;
  _tag_looppoint copy = previewLoop_;
  HRESULT hr = S_OK;
  // While nothing is being previewed, a seek still cues the video output at the new position. The
  // lock is left for the call because the renderer belongs to the host.
  if (!midi && position >= 0 && !(status_ & QKTS_PREVIEW)) {
    LeaveCriticalSection(&posLock_);
    Video(VideoOp::PreviewCue, QKTF_VIDEO_OUTPUT, position);
    EnterCriticalSection(&posLock_);
  }
  if (!bus && !midi) {
    if (position < 0) {
      LeaveCriticalSection(&posLock_);
      return S_OK;
    }
    previewStartClock_ = QkGetMillisec();
  }
  LeaveCriticalSection(&posLock_);
  if ((bus || midi) && m) {
    hr = midi ? m->RelocateMIDIPreview(position, end, &copy) : m->RelocateTransport(position, end, &copy);
    if (FAILED(hr)) return hr;
  }
  // Stored only once the mixer has accepted the move, so a failed relocation leaves the old
  // positions in place.
  if (position >= 0) {
    EnterCriticalSection(&posLock_);
    previewStartPos_ = previewPos_ = position;
    LeaveCriticalSection(&posLock_);
  }
  return hr;
}

HRESULT CQKTransport::StartMIDIPreview(DWORD flags, LONGLONG position) {
  if (!Initialised()) return E_UNEXPECTED;
  CommandHold hold(this);
  if (status_ & QKTS_MIDIPREVIEW) {
    if (flags & QKTF_RESTART) {
      // The MIDI form's own stop: the preview stop would leave status 0x200 set for good.
      HRESULT hr = StopMIDIPreviewWith(high_ | low_ | QKTF_MIDI, 0);
      if (FAILED(hr)) status_ &= ~(QKTS_PREVIEW | QKTS_MIDIPREVIEW);
      return hr;
    }
    return S_OK;
  }
  low_ = flags & 0xFFFFu;
  high_ = flags & 0xF3FF0000u & ~QKTF_RESTART;
  EnterCriticalSection(&posLock_);
  previewStartPos_ = previewPos_ = position;
  previewStartClock_ = 0;
  LeaveCriticalSection(&posLock_);
  DWORD f = flags;
  HRESULT hr = PreviewPrepare(&f, position, true);
  if (SUCCEEDED(hr)) hr = PreviewDeviceStart(&f, position, true);
  if (FAILED(hr)) ReleasePreviewBus();
  else high_ = f & 0xF3FF0000u & ~QKTF_RESTART;
  return hr;
}

HRESULT CQKTransport::StopMIDIPreview(DWORD flags) { return StopMIDIPreviewWith(flags, 0); }

HRESULT CQKTransport::StopMIDIPreviewWith(DWORD flags, HRESULT reason) {
  CommandHold hold(this);
  if (!Initialised()) return E_UNEXPECTED;
  if (status_ & QKTS_PREVIEWSTOPPING) return S_FALSE;
  if (!(status_ & QKTS_MIDIPREVIEW)) return QK_S_NOTHINGRUNS;
  status_ |= QKTS_PREVIEWSTOPPING;
  HRESULT hr = S_OK;
  do {
    if (HasClient()) {
      // Here only a failure holds the stop up; S_FALSE, a refusal in the plain preview, lets it go
      // on.
      hr = Notify(QKTM_PREVIEWPRESTOP, &flags, nullptr, reason);
      if (FAILED(hr)) break;
      hr = S_OK;
    }
    Held<IQKMixer> m(Take(mixer_));
    if (m && m->IsRunning() == S_OK && (flags & QKTF_PLAYBACK)) hr = m->StopMIDIPreview();
    if (SUCCEEDED(hr)) hr = Video(VideoOp::PreviewStop, flags, 0);
    DWORD high = high_;
    if ((flags & high) == high) {
      RebasePreviewClock(true);
      status_ &= ~(QKTS_PREVIEW | QKTS_MIDIPREVIEW);
    }
    // 0x2C000000 is QKTF_PLAYBACK plus both MIDI bits, so a stop that carries only the MIDI bits
    // is reported as well.
    if (HasClient() && ((flags & 0x2C000000u) || RecordOnly(flags)))
      Notify(QKTM_PREVIEWSTOPPED, &flags, nullptr, reason);
    high_ &= ~QKTF_MIDI;
  } while (false);
  if (!(status_ & QKTS_MIDIPREVIEW)) ReleasePreviewBus();
  status_ &= ~QKTS_PREVIEWSTOPPING;
  return hr;
}

// ---- sync path -----------------------------------------------------------------------------------------
HRESULT CQKTransport::SyncArm(LONGLONG position) {
  if (!Initialised()) return E_UNEXPECTED;
  EnterCriticalSection(&posLock_);
  bool wasEnabled = playLoop_.bEnabled != 0;
  _tag_looppoint loop = playLoop_;
  LeaveCriticalSection(&posLock_);
  // The client writes its start flags into this word during the arming message, and SyncCue,
  // SyncStart and SyncStop work from it. It is cleared first, so nothing is left of an earlier
  // arming.
  syncFlags_ = 0;
  // A chase runs forward at normal speed with no loop, so direction, rate and loop are reset
  // before the client is asked.
  reverse_ = 0;
  rate_ = 1.0;
  Held<IQKMixer> m(Take(mixer_));
  if (m) {
    m->SetRate(1.0, 0);
    m->SetPlaybackOffset(-1);
  }
  if (wasEnabled) {
    loop.bEnabled = 0;
    SetRecordRange(&loop);
  }
  HRESULT hr = Notify(QKTM_SYNCARM, &syncFlags_, &position, 0);
  if (FAILED(hr)) {
    Notify(QKTM_SYNCARMREFUSED, &syncFlags_, &position, hr);
    if (wasEnabled && m) {
      EnterCriticalSection(&posLock_);
      _tag_looppoint copy = playLoop_;
      LeaveCriticalSection(&posLock_);
      m->SetRecordRange(-1, 1, &copy);
    }
  }
  return hr;
}

HRESULT CQKTransport::SyncCue(LONGLONG position, LONGLONG delay) {
  if (!Initialised()) return E_UNEXPECTED;
  SyncHold hold(this, chase_ ? chase_->StoppingEvent() : nullptr);
  if (!hold.held()) return E_ABORT;
  DWORD f = syncFlags_;
  HRESULT hr = Notify(QKTM_SYNCPRECUE, &f, &position, 0);
  if (FAILED(hr)) {
    Notify(QKTM_SYNCSTOPPED, &f, nullptr, hr);
    runState_ &= ~0x4u;
    return hr;
  }
  // This is a success code, so the FAILED test lets it pass. From the client it means nothing is
  // to be cued, and the command ends before the flags are stored.
  if (hr == QK_S_NOTHINGRUNS) return hr;
  low_ = f & 0xFFFFu;
  high_ = f & 0xFFFF0000u;
  Held<IQKMixer> m(Take(mixer_));
  if (m) {
    m->SetPlaybackOffset(delay);
    if (f & QKTF_AUDIO) {
      hr = m->CuePlay(position, 1);
      if (FAILED(hr)) {
        Notify(QKTM_SYNCSTOPPED, &f, nullptr, hr);
        return hr;
      }
    }
  }
  {
    const HRESULT video = Video(VideoOp::Cue, f, position);
    if (FAILED(video)) {
      Notify(QKTM_SYNCSTOPPED, &f, nullptr, video);
      return video;
    }
  }
  // Marks a cued start. SyncStop accepts this bit in place of a running play, so a cue can be
  // cancelled before it has started.
  runState_ |= 0x4u;
  return hr;
}

HRESULT CQKTransport::SyncStart(LONGLONG position) {
  if (!Initialised()) return E_UNEXPECTED;
  SyncHold hold(this, chase_ ? chase_->StoppingEvent() : nullptr);
  if (!hold.held()) return E_ABORT;
  DWORD f = syncFlags_;
  EnterCriticalSection(&posLock_);
  playStartClock_ = ClockMs();
  playStartPos_ = playPos_ = position;
  LeaveCriticalSection(&posLock_);
  Held<IQKMixer> m(Take(mixer_));
  if (m && (f & QKTF_AUDIO)) {
    HRESULT hr = m->StartPlay(position, 1);
    if (FAILED(hr)) return hr;
  }
  {
    HRESULT hr = Video(VideoOp::Start, f, position);
    if (FAILED(hr)) return hr;
  }
  // The start clock is taken a second time once the devices run, so their start-up time isn't
  // counted in the position.
  EnterCriticalSection(&posLock_);
  playStartClock_ = ClockMs();
  LeaveCriticalSection(&posLock_);
  if (f & 0xE0000000u) {
    timeout_ = 1;
    status_ |= QKTS_SYNCPLAY | QKTS_PLAYING;
    if (f & QKTF_NOTE400000) status_ |= QKTS_FLAG400000;
    SetEvent(wake_);
  }
  runState_ = (runState_ & ~0x4u) | 0x2u;
  if (HasClient() && (status_ & (QKTS_PLAYING | QKTS_RECORDING))) {
    HRESULT hr = Notify(QKTM_SYNCSTARTED, &f, &position, 0);
    if (FAILED(hr)) {
      StopWorker(f, 0);
      return hr;
    }
    low_ = f & 0xFFFFu;
    high_ = f & 0xFFFF0000u;
  }
  return S_OK;
}

HRESULT CQKTransport::SyncStop() {
  if (!Initialised()) return E_UNEXPECTED;
  SyncHold hold(this, chase_ ? chase_->StoppingEvent() : nullptr);
  if (!hold.held()) return E_ABORT;
  if (!(status_ & (QKTS_PLAYING | QKTS_RECORDING)) && !(runState_ & 0x4u)) return QK_S_NOTHINGRUNS;
  DWORD f = syncFlags_;
  HRESULT hr = Notify(QKTM_SYNCPRESTOP, &f, nullptr, 0);
  if (FAILED(hr)) return hr;
  low_ = f & 0xFFFFu;
  high_ = f & 0xFFFF0000u;
  Held<IQKMixer> m(Take(mixer_));
  if (m) {
    if (f & QKTF_AUDIO) {
      hr = m->StopPlay();
      if (FAILED(hr)) return hr;
    }
    m->SetPlaybackOffset(0);
  }
  const HRESULT video = Video(VideoOp::Stop, f, 0);
  if (FAILED(video)) return video;
  if (RecordOnly(f)) status_ &= ~QKTS_RECORDING;
  EnterCriticalSection(&posLock_);
  playStartClock_ = ClockMs();
  LeaveCriticalSection(&posLock_);
  status_ &= ~(QKTS_SYNCPLAY | QKTS_PLAYING);
  // 0x6 takes off both the cued and the running bit, since the stop may have met either state.
  runState_ &= ~0x6u;
  timeout_ = INFINITE;
  ResetEvent(wake_);
  Notify(QKTM_SYNCSTOPPED, &f, nullptr, 0);
  return video;
}

HRESULT CQKTransport::StartOnRequest(LONGLONG position) { return StartOnRequestWith(QKTM_REQUESTSTART, position); }

HRESULT CQKTransport::StartOnRequestWith(DWORD message, LONGLONG position) {
  if (!HasClient()) return E_FAIL;
  DWORD f = 0;
  HRESULT hr = Notify(message, &f, &position, 0);
  if (FAILED(hr)) return hr;
  return Start(f, position, 1);
}

// ---- the thread ----------------------------------------------------------------------------------
DWORD WINAPI CQKTransport::ThreadMain(void* self) {
  CQKTransport* t = static_cast<CQKTransport*>(self);
  WaitForSingleObject(t->wake_, t->timeout_);
  ResetEvent(t->wake_);
  t->ThreadLoop();
  // The thread gives up a reference of its own, so the transport must not be touched after this
  // line.
  t->Release();
  return 0;
}

void CQKTransport::ThreadLoop() {
  while (Initialised()) {
    WaitForSingleObject(wake_, timeout_);
    // Checked again because a shutdown may have come during the wait.
    if (!Initialised()) break;
    bool overrun = false;
    {
      Held<IQKMixer> m(Take(mixer_));
      overrun = m && m->HasOverrun() == S_OK;
    }
    if (overrun) {
      if (status_ & QKTS_PLAYING) StopPlay(high_, QK_E_MIXEROVERRUN);
      if (status_ & QKTS_PREVIEW) {
        StopPreviewWith(0xF0000000u, QK_E_MIXEROVERRUN);
        if (status_ & QKTS_PREVIEW) StopPlay(high_, QK_E_MIXEROVERRUN);
      }
    } else {
      DWORD status = status_;
      // Plays under sync and those with QKTS_FLAG400000 are left to run past the length, and a
      // looping play has no end to check.
      if ((status & (QKTS_PLAYING | QKTS_RECORDING)) && !(status & (QKTS_FLAG400000 | QKTS_SYNCPLAY))) {
        EnterCriticalSection(&posLock_);
        bool looping = playLoop_.bEnabled != 0;
        LeaveCriticalSection(&posLock_);
        if (!looping) {
          LONGLONG pos = RefreshPlay(nullptr);
          EnterCriticalSection(&posLock_);
          LONGLONG length = length_;
          LeaveCriticalSection(&posLock_);
          if (!reverse_ && pos >= length) {
            // S_FALSE means a stop is already under way or the client refused this one.
            if (StopPlay(high_, 0) != S_FALSE) ResetEvent(wake_);
          } else if (reverse_ && pos == 0) {
            ResetEvent(wake_);
          }
        }
        Held<CQKRefClock> c(Take(refClock_));
        if (c && !c->Paused()) c->ServiceAdvises();
      }
      if (status_ & QKTS_PREVIEW) {
        EnterCriticalSection(&posLock_);
        bool looping = previewLoop_.bEnabled != 0;
        LONGLONG pos = RefreshPreview();
        LONGLONG end = previewEnd_;
        LeaveCriticalSection(&posLock_);
        if (!looping && pos >= end) {
          HRESULT hr = (status_ & QKTS_MIDIPREVIEW) ? StopMIDIPreviewWith(high_ | QKTF_MIDI, 0)
                                                     : StopPreviewWith(high_, 0);
          if (hr != S_FALSE) ResetEvent(wake_);
        }
      }
    }
    // A limit of 0 switches the check off. The unsigned difference stays right across a wrap of
    // the millisecond counter. If both paths run, it is the play that is stopped in this pass.
    DWORD limit = timeLimit_;
    if (limit && (status_ & (QKTS_PLAYING | QKTS_RECORDING | QKTS_PREVIEW)) &&
        QkGetMillisec() - timeLimitStart_ >= limit) {
      if (status_ & (QKTS_PLAYING | QKTS_RECORDING)) StopPlay(high_, QK_S_TIMELIMIT);
      else StopPreviewWith(high_, QK_S_TIMELIMIT);
    }
    // Leaves wake_ unsignalled, so the next wait lasts until timeout_ or a new start.
    ResetEvent(wake_);
  }
}
