/*
 * Turns MIDI quarter-frame messages into a time-code position and makes the transport follow it.
 * FeedSyncInput packs the events and HandleMessage assembles them under feedLock_, counts matching
 * sequences until lock and sets the wake event. The chase thread in ThreadLoop then runs
 * ChaseStep, which arms, cues and starts the transport through the sink, and it also stops the
 * transport after a jump or too long a silence. Both threads share the atomic state word, whose
 * bits decide what each may do next. EnableSync listens before it arms, and disarms before it
 * stops listening. Times are in units of 100 ns.
 */
#include "engine/transport/qksmptein.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/qktimer.h"
#include "engine/transport/qkmtcout.h"
#include "engine/transport/qktimers.h"

namespace {
// Both codes have the severity bit clear, so FAILED() is false for them; a caller that cares must
// compare the value.
constexpr HRESULT kNotConfigured = (HRESULT)0x0004E005;
constexpr HRESULT kNothingRuns = (HRESULT)0x0004E001;
}  // namespace

// ---- the chase timer and the control object ---------------------------------------------------------
class CSMPTEInputTimer final : public IQKClockInput {
 public:
  // The back pointer is not counted. The chase clears it through Detach, as a client may keep this
  // timer longer than the chase lives.
  explicit CSMPTEInputTimer(CSMPTEInput* chase) : chase_(chase) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IQKTimer) || IsEqualGUID(riid, IID_IQKClockInput)) {
      *out = static_cast<IQKClockInput*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  QK_TRANSPORT_REFCOUNT
  STDMETHOD(GetTime)(LONGLONG* time) override {
    if (!time) return E_POINTER;
    CSMPTEInput* c = chase_.load();
    *time = c ? c->AssembledNanos() : 0;
    return S_OK;
  }
  STDMETHOD(GetTimeMs)(DWORD* ms) override {
    if (!ms) return E_POINTER;
    LONGLONG t = 0;
    GetTime(&t);
    *ms = (DWORD)(t / 10000);
    return S_OK;
  }
  STDMETHOD(GetTimeInfo)(void*) override { return E_NOTIMPL; }
  STDMETHOD(IsActive)() override { return S_FALSE; }
  void Detach() { chase_ = nullptr; }
  virtual ~CSMPTEInputTimer() = default;

 private:
  std::atomic<CSMPTEInput*> chase_;
};

// The switch and sink setter handed to clients. It forwards to the chase while attached; once
// detached, EnableSync answers E_UNEXPECTED and SetTransportSink does nothing but still returns
// S_OK.
class CQKSMPTEInTranspCtl final : public IQKTransportCtl {
 public:
  explicit CQKSMPTEInTranspCtl(CSMPTEInput* chase) : chase_(chase) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IQKTransportCtl)) {
      *out = static_cast<IQKTransportCtl*>(this);
      AddRef();
      return S_OK;
    }
    // Asked for a timer, the control object hands out the chase's timer (it is none itself).
    *out = nullptr;
    CSMPTEInput* c = chase_.load();
    if (IsEqualGUID(riid, IID_IQKTimer) && c) return c->GetSyncTimer(reinterpret_cast<IQKTimer**>(out));
    return E_NOINTERFACE;
  }
  QK_TRANSPORT_REFCOUNT
  STDMETHOD(SetTransportSink)(IQKTransportCtlSink* sink) override {
    CSMPTEInput* c = chase_.load();
    if (c) c->SetSink(sink);
    return S_OK;
  }
  STDMETHOD(EnableSync)(BOOL enable) override {
    CSMPTEInput* c = chase_.load();
    if (!c) return E_UNEXPECTED;
    enable_ = enable;
    return c->EnableSync(enable);
  }
  void Detach() { chase_ = nullptr; }
  virtual ~CQKSMPTEInTranspCtl() = default;

 private:
  std::atomic<CSMPTEInput*> chase_;
  std::atomic<BOOL> enable_{FALSE};
};

// ---- the chase input ----------------------------------------------------------------------------------
CSMPTEInput::CSMPTEInput(IQKTransport* transport) : transport_(transport) {
  if (transport_) transport_->AddRef();
  InitializeCriticalSection(&lock_);
  InitializeCriticalSection(&feedLock_);
  // Manual reset: once StopListening sets it, it stays set until the next StartListening.
  stopping_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The wake event lives as long as the chase: the thread that feeds MIDI input may still be
  // setting it while listening stops.
  wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A failed allocation leaves a null pointer here, which GetSyncTimer and GetTransportCtl later
  // report as E_OUTOFMEMORY.
  timer_ = new (std::nothrow) CSMPTEInputTimer(this);
  if (timer_) timer_->AddRef();
  ctl_ = new (std::nothrow) CQKSMPTEInTranspCtl(this);
  if (ctl_) ctl_->AddRef();
}

CSMPTEInput::~CSMPTEInput() {
  // Listening ends first, because the chase thread uses the sink, the events and both locks that
  // are torn down below.
  if (Has(SMPTEIN_LISTENING)) EnableSync(FALSE);
  SetSink(nullptr);
  if (ctl_) {
    // Detach comes before Release, since a client's own reference can keep the object alive after
    // the chase is gone.
    ctl_->Detach();
    ctl_->Release();
  }
  if (timer_) {
    timer_->Detach();
    timer_->Release();
  }
  if (device_) device_->Release();
  if (mixer_) mixer_->Release();
  if (stopping_) CloseHandle(stopping_);
  if (wake_) CloseHandle(wake_);
  DeleteCriticalSection(&feedLock_);
  DeleteCriticalSection(&lock_);
  if (transport_) transport_->Release();
}

void CSMPTEInput::SetSink(IQKTransportCtlSink* sink) { QkSync_Replace(lock_, sink_, sink); }

IQKTransportCtlSink* CSMPTEInput::Sink() { return QkSync_Take(lock_, sink_); }

IQKMixer* CSMPTEInput::Mixer() { return QkSync_Take(lock_, mixer_); }

// An all-zero port GUID means that no source is chosen. Callers here hold lock_, which guards
// port_.
BOOL CSMPTEInput::HasSource() const {
  static const GUID zero{};
  return memcmp(&port_, &zero, sizeof zero) != 0 ? TRUE : FALSE;
}

// Hands the caller its own reference, to be released by the caller.
HRESULT CSMPTEInput::GetSyncTimer(IQKTimer** timer) {
  if (!timer) return E_POINTER;
  *timer = timer_;
  if (!timer_) return E_OUTOFMEMORY;
  timer_->AddRef();
  return S_OK;
}

HRESULT CSMPTEInput::GetTransportCtl(IQKTransportCtl** ctl) {
  if (!ctl) return E_POINTER;
  *ctl = nullptr;
  EnterCriticalSection(&lock_);
  const BOOL source = HasSource();
  LeaveCriticalSection(&lock_);
  // Without a chosen port there is nothing to follow, so the control object is withheld.
  if (!source) return kNotConfigured;
  if (!ctl_) return E_OUTOFMEMORY;
  *ctl = ctl_;
  ctl_->AddRef();
  return S_OK;
}

LONGLONG CSMPTEInput::AssembledNanos() {
  // Has() wants every bit it is given, so one missing bit out of the three makes the time 0.
  if (!Has(SMPTEIN_LISTENING | SMPTEIN_ARMED | SMPTEIN_LOCKED)) return 0;
  // code_ has several fields that the feed rewrites one sequence at a time; the lock keeps a
  // reader from seeing half of an update.
  EnterCriticalSection(&feedLock_);
  const LONGLONG t = QKSMPTE_SMPTEToNanos(&code_);
  LeaveCriticalSection(&feedLock_);
  return t;
}

// Moves a time to the nearest whole sample of the device rate. With t = 10000 (1 ms) at 44100 Hz,
// 44.1 samples become 44, which is 9977 units. The result is clamped before the cast, as
// converting an out-of-range double to an integer is undefined.
LONGLONG CSMPTEInput::RoundToSample(LONGLONG t) const {
  const double rate = rate_;
  if (rate <= 0) return t;  // no mixer rate known: the time as it is
  const double n = std::trunc((double)t * 1e-7 * rate + 0.5);
  const double r = std::trunc(n / rate * 1e7 + 0.5);
  return r > 9e18 ? INT64_MAX : r < -9e18 ? INT64_MIN : (LONGLONG)r;
}

// Tells the mixer how much of the start delay is left, using the live position. With lockRef_
// 100000000, a delay of 20000000 and code now at 101000000, 19000000 remains; once the delay has
// passed the result is 0.
void CSMPTEInput::SetStartOffset(IQKMixer* m) {
  if (m) m->SetPlaybackOffset(std::max<LONGLONG>(0, lockRef_ + startDelay_ - position_));
}

// ---- quarter frames --------------------------------------------------------------------------------
DWORD CSMPTEInput::HandleMessage(DWORD packed, bool hasTime) {
  // The status byte sits in the low byte and the data byte above it. Only 0xF1, the quarter frame,
  // is handled.
  if ((packed & 0xFF) != 0xF1) return 0;
  // While halted nothing is assembled, so neither the position nor the good count moves until Arm,
  // StartListening or ResumeListenForSync clears the bit.
  if (Has(SMPTEIN_HALTED)) return 1;
  const DWORD data = (packed >> 8) & 0xFF;
  const bool valid = data < 0x80;
  bool complete = false, mismatch = false, taken = false;
  LONGLONG position = 0;
  EnterCriticalSection(&feedLock_);
  // The message is judged by the state it found: the chase thread, woken by this very message,
  // may start the transport before the checks below run, and a position taken before the lock is
  // no step of a running transport.
  const bool wasRunning = Has(SMPTEIN_RUNNING);
  if (valid) {
    // The high nibble is the piece number and the low nibble its value: data 0x23 is piece 2 with
    // value 3.
    const DWORD piece = data >> 4, value = data & 15;
    // Piece 0 may begin a sequence at any time; another piece counts only directly after its
    // predecessor. The state 0xFF means that no sequence has begun, so it accepts nothing but
    // piece 0.
    const bool follows = piece != 0 && pieceState_ != 0xFF && piece == (DWORD)pieceState_ + 1;
    taken = piece == 0 || follows;
    if (piece == 0) {
      bytes_[0] = (BYTE)value;
      pieces_ = 1;
      pieceState_ = 0;
    } else if (follows) {
      switch (piece) {
        // Low nibble first, then the high one: frames 0x18 arrive as 8 in piece 0 and 1 in piece
        // 1. The low piece assigns and so wipes the old value, the high piece only adds to it.
        case 1: bytes_[0] = (BYTE)(bytes_[0] | value << 4); break;
        case 2: bytes_[1] = (BYTE)value; break;
        case 3: bytes_[1] = (BYTE)(bytes_[1] | value << 4); break;
        case 4: bytes_[2] = (BYTE)value; break;
        case 5: bytes_[2] = (BYTE)(bytes_[2] | value << 4); break;
        case 6: hoursLow_ = (BYTE)value; break;
        default: break;
      }
      pieceState_ = (BYTE)piece;
      ++pieces_;
      if (piece == 7) {
        // Piece 7 carries the top hour bit and two rate bits. With hoursLow_ 2 and value 3, the
        // hour is (2 | 0x30) & 0x1F = 18 and the rate index is 1, giving format 3.
        static const DWORD kFormatOfRate[4] = {4, 3, 2, 1};
        DWORD format = kFormatOfRate[(value & 6) >> 1];
        // Two bits can name only four formats, so rate index 3 stands for format 1, or for 5 when
        // that is the configured one.
        if (format == 1 && format_ == 5) format = 5;
        // Fields beyond their range come from a broken sender; they are kept in range.
        code_ = _smpteval{format, (DWORD)((hoursLow_ | value << 4) & 0x1F) % 24, (DWORD)(bytes_[2] % 60),
                          (DWORD)(bytes_[1] % 60), (DWORD)(bytes_[0] % QkSmpteLabelsPerSecond(format)), 0};
        detected_ = format;
        // A sequence takes two frames to send.
        QKSMPTE_IncrementByFrame(&code_);
        QKSMPTE_IncrementByFrame(&code_);
        // After a reset that leaves pieceState_ at 0 and pieces_ at 0, piece 1 is accepted without
        // piece 0. Such a run ends with a count of 7 and is not taken as complete.
        complete = pieces_ == 8;
        if (complete) {
          if (format == format_) {
            // Only sequences in the configured format count towards lock. With framesNeeded_ 3 the
            // third one locks; with 0 the first does. A mismatch sets its bit but leaves the count
            // as it was.
            const DWORD good = ++goodFrames_;
            Clear(SMPTEIN_LOCKED | SMPTEIN_MISMATCH);
            if (good >= framesNeeded_) Set(SMPTEIN_LOCKED);
          } else {
            Set(SMPTEIN_MISMATCH);
          }
        }
      }
    }
  }
  // Runs for ignored pieces too, so a repeated piece can still refresh the time of the last
  // message.
  UpdatePosition(hasTime, taken);
  mismatch = Has(SMPTEIN_MISMATCH);
  position = position_;
  const LONGLONG previous = previous_;
  const DWORD count = pieces_;
  LeaveCriticalSection(&feedLock_);

  // The sink is called after feedLock_ is released, so its work does not hold up readers of the
  // position. A failure from it halts the chase and drops the automatic enable.
  if (complete) {
    IQKTransportCtlSink* sink = Sink();
    const HRESULT hr = sink ? sink->SetSyncKind(position, mismatch ? 5 : 2) : S_OK;
    if (sink) sink->Release();
    if (FAILED(hr)) {
      Set(SMPTEIN_HALTED);
      Clear(SMPTEIN_AUTOENABLE);
      return 1;
    }
    if (!mismatch && count == 8) {
      if (wasRunning) {
        // Only while the transport still runs: the chase thread may have stopped it meanwhile.
        const bool jump = position < previous || position - previous > dropOut_;
        if (SetWhileRunning(jump ? SMPTEIN_STOP | SMPTEIN_HALTED : SMPTEIN_INSYNC) && jump && wake_) SetEvent(wake_);
      } else if (!(state_ & (SMPTEIN_CUED | SMPTEIN_RUNNING)) && wake_) {
        SetEvent(wake_);
      }
    }
  }
  // In on-time mode ChaseStep only cues. The start is given here, on the feeding thread, by the
  // first valid message whose position reaches the cue point.
  if (valid && Has(SMPTEIN_ONTIME) && !Has(SMPTEIN_RUNNING) && Has(SMPTEIN_CUED) && position >= cuePoint_) {
    IQKTransportCtlSink* sink = Sink();
    if (sink && SUCCEEDED(sink->Start(position))) {
      Clear(SMPTEIN_CUED);
      Set(SMPTEIN_RUNNING);
    }
    if (sink) sink->Release();
  }
  return valid ? 1 : 0;
}

// Derives the position from the piece count. A full sequence loads the assembled code, the fourth
// piece steps it by one frame, and the pieces between add quarter frames. The previous position is
// kept for the jump test.
void CSMPTEInput::UpdatePosition(bool hasTime, bool taken) {
  previous_ = position_.load();
  const DWORD count = pieces_;
  const bool locked = Has(SMPTEIN_LOCKED);
  auto follow = [&]() {
    // ThreadLoop measures silence from this moment.
    if (hasTime) lastMessage_ = QkGetMillisec();
    if (count == 8) {
      posCode_ = code_;
      posNanos_ = QKSMPTE_SMPTEToNanos(&posCode_);
    } else if (count == 4 && taken) {
      // Only the fourth piece itself moves the code on: a piece that was ignored (lost or
      // repeated on the way) leaves the count at 4 and must not step it again.
      QKSMPTE_IncrementByFrame(&posCode_);
      posNanos_ = QKSMPTE_SMPTEToNanos(&posCode_);
    }
  };
  // Between the fourth and the eighth piece the position moves a quarter frame per piece.
  const LONGLONG between = (count == 4 || count == 8) ? 0 : qfPeriod_ * (LONGLONG)(count % 4);
  if (!Has(SMPTEIN_ONTIME)) {
    // One matching sequence is enough for the position to follow the code, but the chase thread is
    // woken only once locked. Before that first sequence the position is held at 0.
    if (locked || goodFrames_ != 0) {
      follow();
      position_ = RoundToSample(posNanos_ + between) - RoundToSample(offset_);
      if (locked && wake_) SetEvent(wake_);
    } else {
      position_ = 0;
      posCode_ = _smpteval{code_.format, 0, 0, 0, 0, 0};
      posNanos_ = 0;
    }
    return;
  }
  if (!locked) {
    position_ = 0;
    posCode_ = _smpteval{code_.format, 0, 0, 0, 0, 0};
    posNanos_ = 0;
    return;
  }
  follow();
  const LONGLONG adjust = count == 8 ? -offset_ : count == 4 ? 0 : qfPeriod_ * (LONGLONG)(count % 4);
  if (hasTime) {
    // In this mode code earlier than the offset reads as 0, and the position does not go below 0.
    position_ = QKSMPTE_SMPTECompare(&posCode_, &offsetCode_) < 0 ? 0 : std::max<LONGLONG>(0, posNanos_ + adjust);
  }
}

// ---- the chase step and the thread ---------------------------------------------------------------------
HRESULT CSMPTEInput::ChaseStep() {
  // Takes the transport one step towards running with the code. S_OK lets ThreadLoop mark the
  // chase as in sync, S_FALSE means not yet, and a failure halts it. The references to sink and
  // mixer are held for the whole step, so the exits inside the loop use break to reach the
  // releases.
  IQKTransportCtlSink* sink = Sink();
  if (!sink) return E_UNEXPECTED;
  IQKMixer* mixer = Mixer();
  HRESULT result = S_OK;
  // A failed cue leaves the transport stopped and the chase both halted and failed; ThreadLoop
  // reacts to the failed bit by dropping the automatic enable.
  auto failCue = [&](HRESULT hr) {
    sink->Stop();
    Clear(SMPTEIN_CUED);
    Set(SMPTEIN_HALTED | SMPTEIN_FAILED);
    if (wake_) SetEvent(wake_);
    result = hr;
  };
  // The position and the piece count of one message (the feed goes on meanwhile).
  EnterCriticalSection(&feedLock_);
  const LONGLONG position = position_;
  const DWORD pieces = pieces_;
  LeaveCriticalSection(&feedLock_);
  do {
    if (Has(SMPTEIN_ONTIME)) {
      // The code has already passed the cue point, so that cue can no longer be met and a new one
      // is made below.
      if (Has(SMPTEIN_CUED) && cuePoint_ < position) {
        sink->Stop();
        Clear(SMPTEIN_CUED);
      }
      if (Has(SMPTEIN_RUNNING)) {
        sink->Stop();
        Clear(SMPTEIN_RUNNING);
      }
      lockRef_ = offset_.load();
      cuePoint_ = position;
      // A position of 0 or more is cued lockAhead_ later; a negative one is cued where it stands.
      if (position >= 0) {
        lockRef_ = lockAhead_.load();
        cuePoint_ = lockAhead_ + position;
      }
      sink->Arm(cuePoint_);
      if (!Has(SMPTEIN_CUED)) {
        const HRESULT hr = sink->Cue(cuePoint_, 0);
        if (FAILED(hr)) {
          failCue(hr);
          break;
        }
        Set(SMPTEIN_CUED);
      }
      break;
    }
    // Cue points are worked out only from a completed sequence, not from a position estimated
    // between pieces.
    if (pieces != 8) {
      result = S_FALSE;
      break;
    }
    if (Has(SMPTEIN_CUED) && cuePoint_ < position) {
      sink->Stop();
      Clear(SMPTEIN_CUED);
    }
    if (!(state_ & (SMPTEIN_LOCATE | SMPTEIN_CUED | SMPTEIN_RUNNING))) {
      cuePoint_ = position;
      lockRef_ = position;
      // The cue point lies ahead of the code to give the transport time to prepare. Code at
      // 100000000 with a lead of 20000000 cues at 120000000 after a delay of 2 s. Code at
      // -50000000 with the same lead would give a negative point, so the cue is at 0 and the delay
      // is the 5 s until the code gets there.
      const LONGLONG lead = RoundToSample(lockAhead_);
      LONGLONG delay;
      if (position + lead < 0) {
        delay = RoundToSample(-position);
        cuePoint_ = 0;
      } else {
        cuePoint_ = position + lead;
        delay = lead;
      }
      // The adjustment counts in quarter frames: -2 with a period of 100000 shortens a delay of
      // 20000000 to 19800000. It cannot push the delay below 0.
      if (leadAdjust_ != 0 && delay > 0)
        delay = RoundToSample(std::max<LONGLONG>(0, delay + qfPeriod_ * leadAdjust_));
      startDelay_ = delay;
      // Only S_OK moves on to the cue. After another answer the bit stays clear and the next
      // completed sequence works out a new point.
      if (sink->Arm(cuePoint_) == S_OK) Set(SMPTEIN_LOCATE);
    }
    // The mask comparison asks for the locate bit with neither cued nor running set. The locate
    // bit was set in this same step, so position still equals lockRef_ and Cue receives the full
    // start delay.
    if ((state_ & (SMPTEIN_LOCATE | SMPTEIN_CUED | SMPTEIN_RUNNING)) == SMPTEIN_LOCATE) {
      Clear(SMPTEIN_LOCATE);
      const HRESULT hr = sink->Cue(cuePoint_, std::max<LONGLONG>(0, lockRef_ + startDelay_ - position));
      if (FAILED(hr)) {
        failCue(hr);
        break;
      }
      Set(SMPTEIN_CUED);
    }
    if (Has(SMPTEIN_CUED) && !Has(SMPTEIN_RUNNING)) {
      const HRESULT hr = sink->Start(cuePoint_);
      if (FAILED(hr)) {
        result = hr;
        break;
      }
      Clear(SMPTEIN_CUED);
      Set(SMPTEIN_RUNNING);
      // Cue and Start may have taken time while code kept coming, so the remaining delay is worked
      // out again from the live position.
      SetStartOffset(mixer);
    }
    // The transport runs but the code has not reached the cue point. S_FALSE holds back the
    // in-sync bit, which HandleMessage sets at the next completed sequence without a jump.
    if (Has(SMPTEIN_RUNNING) && cuePoint_ > position_) {
      SetStartOffset(mixer);
      result = S_FALSE;
    }
  } while (false);
  if (mixer) mixer->Release();
  sink->Release();
  return result;
}

DWORD WINAPI CSMPTEInput::ThreadMain(void* self) {
  static_cast<CSMPTEInput*>(self)->ThreadLoop();
  return 0;
}

void CSMPTEInput::ThreadLoop() {
  threadId_ = GetCurrentThreadId();
  while (Has(SMPTEIN_LISTENING)) {
    // The timeout serves one wait only. It goes back to INFINITE at once and is shortened again
    // below if silence has to be watched.
    const DWORD waitFor = timeout_;
    const DWORD waited = WaitForSingleObject(wake_, waitFor);
    timeout_ = INFINITE;
    // The event is reset before the state is examined, so a message arriving during this pass sets
    // it again and causes another pass.
    if (waited != WAIT_TIMEOUT) ResetEvent(wake_);
    const DWORD now = QkGetMillisec();
    if (!Has(SMPTEIN_LISTENING)) break;
    // Once running, no more chase steps are taken; from then on this loop only watches for silence
    // and stop requests.
    if (Has(SMPTEIN_LISTENING | SMPTEIN_LOCKED) && !(state_ & (SMPTEIN_HALTED | SMPTEIN_RUNNING))) {
      const HRESULT hr = ChaseStep();
      if (FAILED(hr)) Set(SMPTEIN_HALTED);
      else if (hr == S_OK) Set(SMPTEIN_INSYNC);
    }
    if (Has(SMPTEIN_FAILED)) Clear(SMPTEIN_AUTOENABLE);
    if (!(state_ & (SMPTEIN_HALTED | SMPTEIN_FAILED | SMPTEIN_STOP))) {
      // A message that came after the clock was read (the feed runs on another thread) leaves
      // no silence; the millisecond clock wraps, so the difference is taken signed.
      const LONGLONG silence = (LONGLONG)std::max<LONG>(0, (LONG)(now - lastMessage_)) * 10000;
      // With free wheeling on, the longer of the two times applies, so it can extend the drop-out
      // threshold but not shorten it.
      const LONGLONG limit = std::max<LONGLONG>(dropOut_, Has(SMPTEIN_FREEWHEEL) ? freeWheelTime_.load() : 0);
      if (silence > limit && Has(SMPTEIN_INSYNC)) {
        Set(SMPTEIN_STOP | SMPTEIN_HALTED);
      } else {
        // Wake when the silence would pass the limit, and at least every drop-out threshold.
        LONGLONG t = dropOut_ / 10000;
        // The extra millisecond is needed because the test above is strictly greater. With a limit
        // of 10000000 and a silence of 9500000 the wait is 51 ms, just past the limit. The clamp
        // to at least 1 keeps a zero threshold from turning the loop into a busy one.
        if (Has(SMPTEIN_INSYNC) && silence <= limit) t = std::min<LONGLONG>(t, (limit - silence) / 10000 + 1);
        timeout_ = std::min<DWORD>(timeout_, (DWORD)std::clamp<LONGLONG>(t, 1, 0x7FFFFFFF));
      }
    }
    // Handles a stop requested by the silence test above or by a jump in HandleMessage. The halted
    // bit set along with the request stays, so messages are ignored until the chase is resumed or
    // armed again.
    if (Has(SMPTEIN_STOP)) {
      Set(SMPTEIN_LOST);
      Clear(SMPTEIN_LOCKED);
      IQKTransportCtlSink* sink = Sink();
      if (sink) {
        sink->Stop();
        Clear(SMPTEIN_CUED | SMPTEIN_RUNNING | SMPTEIN_INSYNC);
        // Only if the sink answers S_OK does lock have to be earned from zero again; otherwise the
        // old count stands.
        if (sink->SetSyncKind(-1, 3) == S_OK) goodFrames_ = 0;
        sink->Release();
      }
      // Repeats the clearing for the case without a sink and ends the stop request, which would
      // otherwise be carried out again on the next pass.
      Clear(SMPTEIN_CUED | SMPTEIN_RUNNING | SMPTEIN_INSYNC | SMPTEIN_STOP | SMPTEIN_LOCKED);
      timeout_ = INFINITE;
    }
  }
}

// ---- listening, arming ---------------------------------------------------------------------------------
HRESULT CSMPTEInput::EnableSync(BOOL enable) {
  if (enable) {
    HRESULT hr = StartListening();
    if (FAILED(hr)) return hr;
    // A chase that is already armed keeps its count and position when it is enabled again.
    if (!Has(SMPTEIN_ARMED)) Arm();
    return S_OK;
  }
  if (Has(SMPTEIN_ARMED | SMPTEIN_LISTENING)) Disarm();
  return StopListening();
}

HRESULT CSMPTEInput::StartListening() {
  if (Has(SMPTEIN_LISTENING)) return S_OK;
  // The setting bits from 0x2000 up are left alone, so the options survive a restart.
  Clear(SMPTEIN_LOCKED | 0xFC0u);  // 0x40 to 0x800
  EnterCriticalSection(&feedLock_);
  framesNeeded_ = framesForLock_.load();
  // Assembly must begin with piece 0, wherever in a sequence listening starts.
  pieceState_ = 0xFF;
  pieces_ = 0;
  code_ = _smpteval{code_.format, 0, 0, 0, 0, 0};
  posCode_ = code_;
  posNanos_ = 0;
  LeaveCriticalSection(&feedLock_);
  position_ = previous_ = 0;
  goodFrames_ = 0;
  // Silence is counted from now, not from a message of an earlier session.
  lastMessage_ = QkGetMillisec();
  IQKMixer* m = nullptr;
  HRESULT hr = transport_ ? transport_->QueryInternalInterface(IID_IQKMixer, reinterpret_cast<void**>(&m)) : E_UNEXPECTED;
  if (FAILED(hr) || !m) return FAILED(hr) ? hr : E_UNEXPECTED;
  WAVEFORMATEX mix{}, device{};
  m->GetFormat(&mix, &device);
  // The device rate is preferred and the mix rate stands in when it is 0. If both are 0,
  // RoundToSample passes times through unchanged.
  rate_ = device.nSamplesPerSec ? device.nSamplesPerSec : mix.nSamplesPerSec;
  EnterCriticalSection(&lock_);
  // The mixer is swapped under the lock but released outside it, so no foreign code runs while
  // lock_ is held.
  IQKMixer* old = mixer_;
  mixer_ = m;
  LeaveCriticalSection(&lock_);
  if (old) old->Release();
  IQKTransportCtlSink* sink = Sink();
  if (sink) {
    sink->CanStart();
    sink->Release();
  }
  // Both events may still be set from the last StopListening and must be cleared before the new
  // thread waits on them.
  if (wake_) ResetEvent(wake_);
  if (stopping_) ResetEvent(stopping_);
  // Must be set before the thread is created, because ThreadLoop leaves at once when it finds the
  // bit clear.
  Set(SMPTEIN_LISTENING);
  DWORD tid = 0;
  thread_ = wake_ ? CreateThread(nullptr, 0, &CSMPTEInput::ThreadMain, this, 0, &tid) : nullptr;
  if (!thread_) {
    Clear(SMPTEIN_LISTENING);
    EnterCriticalSection(&lock_);
    m = mixer_;
    mixer_ = nullptr;
    LeaveCriticalSection(&lock_);
    if (m) m->Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Starts following from zero with the format last detected on the wire, makes the chase timer the
// transport's clock and wakes the thread.
void CSMPTEInput::Arm() {
  EnterCriticalSection(&feedLock_);
  const DWORD format = detected_;
  posNanos_ = 0;
  code_ = _smpteval{format, 0, 0, 0, 0, 0};
  // Two frames take eight pieces to send. At 25 frames per second they last 800000 units, so one
  // piece is 100000, or 10 ms.
  _smpteval two{format, 0, 0, 0, 2, 0};
  qfPeriod_ = QKSMPTE_SMPTEToNanos(&two) / 8;
  framesNeeded_ = framesForLock_.load();
  LeaveCriticalSection(&feedLock_);
  Clear(SMPTEIN_LOCKED | SMPTEIN_HALTED | SMPTEIN_FAILED);
  Set(SMPTEIN_ARMED);
  goodFrames_ = 0;
  position_ = previous_ = 0;
  if (transport_) transport_->SetClock(timer_);
  if (wake_) SetEvent(wake_);
}

void CSMPTEInput::Disarm() {
  // Halting comes first: the feed then ignores further messages and the thread takes no new chase
  // step while the clock and the assembly are reset.
  Set(SMPTEIN_HALTED | SMPTEIN_FAILED);
  if (wake_) ResetEvent(wake_);
  Clear(SMPTEIN_ARMED);
  if (transport_) transport_->SetClock(nullptr);
  Clear(SMPTEIN_LOCKED);
  EnterCriticalSection(&feedLock_);
  framesNeeded_ = framesForLock_.load();
  pieceState_ = 0;
  pieces_ = 0;
  LeaveCriticalSection(&feedLock_);
  goodFrames_ = 0;
  position_ = previous_ = 0;
}

HRESULT CSMPTEInput::StopListening() {
  if (!Has(SMPTEIN_LISTENING)) return kNothingRuns;
  // Clears listening, armed, locked, mismatch and lost. Without the listening bit the thread
  // leaves its loop when it next wakes.
  Clear(0x1Fu);
  framesNeeded_ = framesForLock_.load();
  goodFrames_ = 0;
  // Set before the wait for the thread, so that a transport command it is waiting on can give up
  // instead of blocking the wait.
  if (stopping_) SetEvent(stopping_);
  if (wake_) SetEvent(wake_);
  HANDLE kept = nullptr;  // the wake event stays
  QkSync_EndThread(thread_, kept);
  threadId_ = 0;
  IQKTransportCtlSink* sink = Sink();
  if (sink) {
    sink->CanStop();
    sink->Release();
  }
  // The mixer is let go only after the thread has been ended; a step that was still under way held
  // its own reference.
  EnterCriticalSection(&lock_);
  IQKMixer* m = mixer_;
  mixer_ = nullptr;
  LeaveCriticalSection(&lock_);
  if (m) m->Release();
  Clear(SMPTEIN_CUED | SMPTEIN_RUNNING);
  return S_OK;
}

// Lets a halted chase take messages again without a restart. The good count is not touched here,
// so lock can return with the next matching sequence if the count is still high enough.
HRESULT CSMPTEInput::ResumeListenForSync() {
  Clear(SMPTEIN_HALTED | SMPTEIN_FAILED);
  position_ = 0;
  cuePoint_ = 0;
  EnterCriticalSection(&feedLock_);
  pieces_ = 0;
  pieceState_ = 0;
  LeaveCriticalSection(&feedLock_);
  return S_OK;
}

void CSMPTEInput::SetOffset(LONGLONG t) {
  // The same offset is kept twice: as a time for the arithmetic and as time code for the
  // comparison in on-time mode.
  const LONGLONG stored = QkSync_NegatedOffset(t, format_);
  offset_ = stored;
  EnterCriticalSection(&feedLock_);
  offsetCode_ = _smpteval{format_, 0, 0, 0, 0, 0};
  QKSMPTE_NanoToSMPTE(stored, &offsetCode_);
  LeaveCriticalSection(&feedLock_);
}

// ---- settings ---------------------------------------------------------------------------------------------
HRESULT CSMPTEInput::ApplySettings(const SMPTEInputSettings* s, IMIDIIn* device) {
  if (s->format < 1 || s->format > 6) return E_INVALIDARG;
  // Listening stops before the settings change and comes back only through the automatic enable at
  // the end.
  if (Has(SMPTEIN_LISTENING)) EnableSync(FALSE);
  QkSync_Replace(lock_, device_, device);
  format_ = s->format;
  _smpteval offset = s->offset, ahead = s->lockAhead;
  // Both codes are read in the chosen format, whatever format they carry themselves.
  offset.format = ahead.format = s->format;
  EnterCriticalSection(&feedLock_);
  offsetCode_ = offset;
  LeaveCriticalSection(&feedLock_);
  offset_ = QKSMPTE_SMPTEToNanos(&offset);
  // The cue point is kept at least 1 s ahead of the code, however small the setting.
  lockAhead_ = std::max<LONGLONG>(QKSMPTE_SMPTEToNanos(&ahead), 10000000);
  DWORD options = 0;
  if (s->freeWheel) options |= SMPTEIN_FREEWHEEL;
  if (s->option4000) options |= SMPTEIN_OPT4000;
  if (s->option8000) options |= SMPTEIN_OPT8000;
  if (s->option10000) options |= SMPTEIN_AUTOENABLE;
  if (s->option20000) options |= SMPTEIN_OPT20000;
  if (s->option40000) options |= SMPTEIN_ONTIME;
  // Only the option bits are replaced; the progress bits in the same word stay as they are.
  const DWORD settingBits = SMPTEIN_FREEWHEEL | SMPTEIN_OPT4000 | SMPTEIN_OPT8000 | SMPTEIN_AUTOENABLE |
                            SMPTEIN_OPT20000 | SMPTEIN_ONTIME;
  Clear(settingBits);
  Set(options);
  freeWheelTime_ = std::max<LONGLONG>(0, s->freeWheelTime);
  dropOut_ = std::max<LONGLONG>(0, s->dropOut);
  leadAdjust_ = s->leadAdjust;
  framesForLock_ = s->framesForLock;
  // A failed automatic enable only drops the option. The settings themselves were applied, so the
  // result is still S_OK.
  if (Has(SMPTEIN_AUTOENABLE) && FAILED(EnableSync(TRUE))) Clear(SMPTEIN_AUTOENABLE);
  return S_OK;
}

HRESULT CSMPTEInput::WriteSettings(const SMPTEInputSettings* s) {
  if (!s) return E_POINTER;
  IMIDIIn* device = s->device;
  IUnknown* found = nullptr;
  // A device pointer given by the caller wins; the name is looked up only without one.
  if (!device && s->name[0]) {
    WCHAR name[260];
    memcpy(name, s->name, sizeof name);
    // Ends the copied name even if the caller filled all 260 characters.
    name[259] = 0;
    QkTransport_FindMIDIDevice(transport_, name, TRUE, &found);
    if (found && FAILED(found->QueryInterface(IID_IMIDIIn, reinterpret_cast<void**>(&device)))) device = nullptr;
  }
  HRESULT hr;
  // Neither a pointer nor a usable name means no device: the chase stops and lets go of the old
  // one, and this counts as success.
  if (!device) {
    if (Has(SMPTEIN_LISTENING)) EnableSync(FALSE);
    QkSync_Replace<IMIDIIn>(lock_, device_, nullptr);
    hr = S_OK;
  } else {
    hr = ApplySettings(s, device);
  }
  // found is set only when the name was looked up, so the device reference released here came from
  // the query above and is not the caller's.
  if (found) {
    if (device) device->Release();
    found->Release();
  }
  return hr;
}

HRESULT CSMPTEInput::SetSyncInputSettings(const SMPTEInputSettings* s, const GUID*) {
  if (!s) return E_POINTER;
  static const GUID zero{};
  EnterCriticalSection(&lock_);
  port_ = s->port;
  LeaveCriticalSection(&lock_);
  // A zero port switches the source off and leaves the other settings as they were.
  if (memcmp(&s->port, &zero, sizeof zero) == 0) {
    if (Has(SMPTEIN_LISTENING)) EnableSync(FALSE);
    return S_OK;
  }
  SMPTEInputSettings copy = *s;
  copy.option10000 = s->option10000;
  // A null device replaces one set before, as the messages of a port come in through
  // FeedSyncInput.
  const HRESULT hr = ApplySettings(&copy, nullptr);
  return hr;
}

void CSMPTEInput::FillSettings(SMPTEInputSettings* s) {
  // Device and name stay empty unless ReadSettings fills them afterwards.
  memset(s, 0, sizeof *s);
  const DWORD f = format_;
  s->format = f;
  s->offset = _smpteval{f, 0, 0, 0, 0, 0};
  // Times are stored as numbers and converted back to code in the current format for the caller.
  QKSMPTE_NanoToSMPTE(offset_, &s->offset);
  s->lockAhead = _smpteval{f, 0, 0, 0, 0, 0};
  QKSMPTE_NanoToSMPTE(lockAhead_, &s->lockAhead);
  s->freeWheel = Has(SMPTEIN_FREEWHEEL);
  s->freeWheelTime = freeWheelTime_;
  s->freeWheelCode = _smpteval{f, 0, 0, 0, 0, 0};
  QKSMPTE_NanoToSMPTE(freeWheelTime_, &s->freeWheelCode);
  s->dropOut = dropOut_;
  s->dropOutCode = _smpteval{f, 0, 0, 0, 0, 0};
  QKSMPTE_NanoToSMPTE(dropOut_, &s->dropOutCode);
  s->option4000 = Has(SMPTEIN_OPT4000);
  s->option8000 = Has(SMPTEIN_OPT8000);
  s->option10000 = Has(SMPTEIN_AUTOENABLE);
  s->option20000 = Has(SMPTEIN_OPT20000);
  s->option40000 = Has(SMPTEIN_ONTIME);
  s->leadAdjust = leadAdjust_;
  s->framesForLock = framesForLock_;
  EnterCriticalSection(&lock_);
  s->port = port_;
  LeaveCriticalSection(&lock_);
}

HRESULT CSMPTEInput::GetSyncInputSettings(SMPTEInputSettings* s, GUID* port) {
  if (!s) return E_POINTER;
  FillSettings(s);
  if (port) *port = s->port;
  return S_OK;
}

HRESULT CSMPTEInput::ReadSettings(SMPTEInputSettings* s) {
  if (!s) return E_POINTER;
  FillSettings(s);
  IMIDIIn* d = QkSync_Take(lock_, device_);
  // The reference taken from device_ goes to the caller, who must release it.
  s->device = d;
  if (d) d->GetDeviceName(s->name, 260);
  return S_OK;
}

HRESULT CSMPTEInput::FeedSyncInput(const GUID* port, IUnknown* events) {
  if (!port || !events || !Has(SMPTEIN_LISTENING)) return S_FALSE;
  EnterCriticalSection(&lock_);
  const bool same = HasSource() && memcmp(port, &port_, sizeof port_) == 0;
  LeaveCriticalSection(&lock_);
  if (!same) return S_FALSE;
  // The cast is unchecked, so the caller must pass an object that really is an event list.
  IQKSyncEventList* list = static_cast<IQKSyncEventList*>(events);
  HRESULT hr = list->Rewind();
  if (FAILED(hr)) return hr;
  LONGLONG time = 0;
  DWORD length = 0;
  const BYTE* data = nullptr;
  while (list->NextEvent(&time, 0, &length, &data) == S_OK) {
    // Only short messages of one to three bytes are packed; a system exclusive start is skipped.
    if (!data || length < 1 || length > 3 || data[0] == 0xF0) continue;
    DWORD packed = 0;
    // The first byte goes lowest: F1 23 becomes 0x23F1, the layout HandleMessage expects.
    for (DWORD i = 0; i < length; ++i) packed |= (DWORD)data[i] << (8 * i);
    if (!packed) continue;
    HandleMessage(packed, true);
  }
  return S_OK;
}
