// Positions of the transport: the play and preview positions, extrapolated from a millisecond
// clock or taken from the mixer, folded through the loop regions; the timeline length, the
// preview end, the record range and the preview loop.
#include "base/qktimer.h"
#include "engine/transport/qktransport.h"

// Brings a position that ran past the loop back into it, as if each pass had been played. With
// start 100 and length 50, a forward 170 becomes 100 + 70 % 50 = 120, and a reverse 80 becomes 100
// + (-70 % 50) + 50 = 130. The reference is where the run began: if it lies beyond the loop in the
// direction of travel, the loop is never entered and the position is returned unchanged.
LONGLONG QkTransport_FoldLoop(const _tag_looppoint& loop, LONGLONG reference, LONGLONG position, bool reverse) {
  if (!loop.bEnabled) return position;
  LONGLONG start = loop.rtStart, length = loop.rtLength;
  // Also keeps a zero length away from the two remainders below.
  if (length <= 0) return position;
  LONGLONG end = start + length;
  if (reverse ? reference < start : reference > end) return position;
  if (!reverse && position >= end) return start + (position - start) % length;
  if (reverse && position <= start) return start + (position - start - length) % length + length;
  return position;
}

LONGLONG CQKTransport::RefreshPlay(DWORD* arg) {
  // While the play path is idle, the last stored position is the answer. Otherwise three sources
  // are tried in order: the chase when in step with sync, the mixer's clock, and last the time
  // elapsed since the start. Only the mixer fills arg.
  if (!(runState_ & 0x2u)) {
    EnterCriticalSection(&posLock_);
    LONGLONG p = playPos_;
    LeaveCriticalSection(&posLock_);
    return p;
  }
  // Under external sync in step, with the chase's options for it, the received code's position.
  if ((syncStatus_ & QKTS_SYNC_KIND2) && (status_ & QKTS_SYNCPLAY) && chase_ &&
      (chase_->State() & (SMPTEIN_OPT4000 | SMPTEIN_OPT8000)) == (SMPTEIN_OPT4000 | SMPTEIN_OPT8000))
    return chase_->Position();
  Held<IQKMixer> m(Take(mixer_));
  EnterCriticalSection(&posLock_);
  if (m) {
    // The mixer writes a flag through the pointer: never hand it a null one.
    DWORD flag = 0;
    LONGLONG p = 0;
    m->GetClockPosition(&p, arg ? arg : &flag);
    playPos_ = p;
  } else {
    // Milliseconds become units of 100 ns by the factor 10000, so 250 ms add 2,500,000. The
    // subtraction is unsigned, so it stays right when the millisecond counter wraps past 2^32.
    DWORD elapsed = ClockMs() - playStartClock_;
    LONGLONG step = static_cast<LONGLONG>(elapsed) * 10000;
    LONGLONG p;
    if (!reverse_) {
      p = playStartPos_ + step;
    } else {
      p = playStartPos_ - step;
      if (p < 0) p = length_;
    }
    StorePlayPosition(p, playStartPos_, false);
  }
  LONGLONG p = playPos_;
  LeaveCriticalSection(&posLock_);
  return p;
}

// Both callers hold the position lock. Folding and the clamp to the length apply only to forward
// play with a mixer. After a fold the start clock is moved back so that start plus elapsed time
// gives the folded position: at now = 10000 ms, a p of 30,000,000 counted from 0 sets it to 7000,
// since 3000 ms * 10000 is p again.
void CQKTransport::StorePlayPosition(LONGLONG p, LONGLONG referenceStart, bool withMixer) {
  playPos_ = p;
  if (!withMixer || reverse_) return;
  const _tag_looppoint& l = playLoop_;
  LONGLONG start = l.rtStart, length = l.rtLength;
  if (l.bEnabled && referenceStart <= start + length && playLoopCount_ < QkLoopWord(l, kLoopCountLimit) &&
      p >= start && p >= start + length && length >= 1) {
    p = start + (p - start) % length;
    ++playLoopCount_;
    DWORD now = ClockMs();
    if (p >= playStartPos_) {
      playStartClock_ = now - static_cast<DWORD>((p - playStartPos_) / 10000);
    } else {
      playStartPos_ = 0;
      playStartClock_ = now - static_cast<DWORD>(p / 10000);
    }
    playPos_ = p;
  }
  if (playPos_ > length_) playPos_ = length_;
}

LONGLONG CQKTransport::RefreshPreview() {
  // The caller must hold the position lock. A bus's own position is returned as it is, and only
  // the clock's estimate is folded through the loop; in reverse the clock isn't used and the
  // stored position is folded instead.
  if (!(status_ & QKTS_PREVIEW)) return previewPos_;
  // The preview bus is read without the object lock: the caller holds the position lock, and
  // the bus is only swapped under the command lock by the preview path, which takes the
  // position lock after the swap; a counted reference keeps it alive for the read.
  IQKMixerIn* bus = Take(previewBus_);
  if (bus) {
    LONGLONG p = 0;
    bus->GetPlayPosition(&p);
    bus->Release();
    previewPos_ = p;
    return p;
  }
  LONGLONG p = previewPos_;
  if (!reverse_) p = static_cast<LONGLONG>(static_cast<DWORD>(QkGetMillisec() - previewStartClock_)) * 10000 +
                     previewStartPos_;
  p = QkTransport_FoldLoop(previewLoop_, previewStartPos_, p, reverse_ != 0);
  previewPos_ = p;
  return p;
}

HRESULT CQKTransport::ReadPlayTimer(LONGLONG* time) {
  // Once a stop is under way, the stored position is reported rather than a moving one. The read
  // lock is taken outside the position lock, which RefreshPlay enters itself; code that needs both
  // has to keep this order.
  if ((runState_ & 0x2u) && !(status_ & QKTS_STOPPING)) {
    EnterCriticalSection(&readLock_);
    *time = RefreshPlay(nullptr);
    LeaveCriticalSection(&readLock_);
  } else {
    EnterCriticalSection(&posLock_);
    *time = playPos_;
    LeaveCriticalSection(&posLock_);
  }
  return S_OK;
}

LONGLONG CQKTransport::ReadPreviewPosition() {
  EnterCriticalSection(&posLock_);
  LONGLONG p = RefreshPreview();
  LeaveCriticalSection(&posLock_);
  return p;
}

HRESULT CQKTransport::GetPosition(LONGLONG* position, DWORD* arg, DWORD source) {
  if (!Initialised()) return E_UNEXPECTED;
  if (!position) return E_POINTER;
  switch (source) {
    case QKTP_PLAY:
    case QKTP_PLAY8:
      *position = RefreshPlay(arg);
      return S_OK;
    case QKTP_CHASE:
      *position = chase_ ? chase_->Position() : 0;
      return chase_ ? S_OK : S_FALSE;
    case QKTP_MTC:
      *position = 0;
      return mtc_ ? mtc_->GetTime(position) : S_FALSE;
    case QKTP_PREVIEW:
      *position = ReadPreviewPosition();
      return S_OK;
    default:
      return S_FALSE;
  }
}

HRESULT CQKTransport::GetMMTime(MMTIME* time, DWORD source) {
  if (!Initialised()) return E_UNEXPECTED;
  if (!time) return E_POINTER;
  if (source == QKTP_PLAY) {
    LONGLONG p = RefreshPlay(nullptr);
    switch (time->wType) {
      case TIME_MS:
      case TIME_SAMPLES:
      case TIME_BYTES:
      case TIME_MIDI:
      case TIME_TICKS:
        time->u.ms = 0;
        return S_FALSE;
      case TIME_SMPTE: {
        // The time code of the play position at the stored frame rate (whole frames per second,
        // frames counted without drop).
        double fr = frameRate_;
        // The rate is rounded to whole frames, 29.97 to 30, and a rate below 1 or from 256 up
        // falls back to 30, so the divisions below never divide by zero.
        DWORD fps = fr >= 1.0 && fr < 256.0 ? static_cast<DWORD>(fr + 0.5) : 30;
        // A position of 36,615,000,000 at 30 fps is 109,845 frames, which splits into frame 15 and
        // 3661 seconds, that is 01:01:01:15. Negative positions count as 0.
        ULONGLONG frames = p > 0 ? static_cast<ULONGLONG>(p) * fps / 10000000ull : 0;
        time->u.smpte.fps = static_cast<BYTE>(fps);
        time->u.smpte.frame = static_cast<BYTE>(frames % fps);
        ULONGLONG seconds = frames / fps;
        time->u.smpte.sec = static_cast<BYTE>(seconds % 60);
        time->u.smpte.min = static_cast<BYTE>(seconds / 60 % 60);
        time->u.smpte.hour = static_cast<BYTE>(seconds / 3600 % 24);
        time->u.smpte.dummy = 0;
        return S_OK;
      }
      default:
        return S_FALSE;
    }
  }
  if (source == QKTP_MTC && mtc_) {
    _smpteval code{};
    mtc_->GetTimeCode(&code);
    time->u.smpte.hour = (BYTE)code.hours;
    time->u.smpte.min = (BYTE)code.minutes;
    time->u.smpte.sec = (BYTE)code.seconds;
    time->u.smpte.frame = (BYTE)code.frames;
    time->u.smpte.fps = (BYTE)code.extra;
    return S_OK;
  }
  if (source == QKTP_PLAY8) time->u.ms = 0;
  return S_FALSE;
}

HRESULT CQKTransport::SetCurrentPos(LONGLONG position, LONGLONG arg, DWORD flag) {
  if (!Initialised()) return E_UNEXPECTED;
  // Only a negative arg moves the position; with any other the call returns S_FALSE and changes
  // nothing.
  if (arg >= 0) return S_FALSE;
  EnterCriticalSection(&posLock_);
  playPos_ = position;
  LeaveCriticalSection(&posLock_);
  if (mtc_) mtc_->Locate(position);
  Held<IQKMixer> m(Take(mixer_));
  if (m) m->LocatePlay(position, -1, flag, nullptr);
  return S_OK;
}

HRESULT CQKTransport::SetLength(LONGLONG length) {
  if (!Initialised()) return E_UNEXPECTED;
  if (length < 0) return E_INVALIDARG;
  EnterCriticalSection(&posLock_);
  length_ = length;
  LeaveCriticalSection(&posLock_);
  Held<IQKMixer> m(Take(mixer_));
  if (m) m->SetPlayLength(length);
  return S_OK;
}

HRESULT CQKTransport::GetLength(LONGLONG* length) {
  if (!length) return E_POINTER;
  *length = 0;
  if (!Initialised()) return E_UNEXPECTED;
  EnterCriticalSection(&posLock_);
  *length = length_;
  LeaveCriticalSection(&posLock_);
  return S_OK;
}

HRESULT CQKTransport::SetPreviewEnd(LONGLONG end) {
  if (!Initialised()) return E_UNEXPECTED;
  if (end < 0) return E_INVALIDARG;
  EnterCriticalSection(&posLock_);
  previewEnd_ = end;
  LeaveCriticalSection(&posLock_);
  Held<IQKMixer> m(Take(mixer_));
  if (m) m->SetPreviewLength(end);
  return S_OK;
}

HRESULT CQKTransport::SetRecordRange(_tag_looppoint* range) {
  if (!Initialised()) return E_UNEXPECTED;
  if (!range) return S_FALSE;
  // The mixer gets this copy of the caller's record, not the merged one, so a -1 that means keep
  // the stored value reaches it unchanged. A stored length of 0 switches the loop off in both.
  _tag_looppoint copy = *range;
  DWORD mode = QkLoopWord(*range, kLoopMode);
  EnterCriticalSection(&posLock_);
  _tag_looppoint& l = playLoop_;
  if (mode != 2) {
    if (range->rtStart != -1) l.rtStart = range->rtStart;
    if (range->rtLength != -1) l.rtLength = range->rtLength;
  }
  QkSetLoopWord(l, kLoopMode, mode);
  QkSetLoopWord(l, kLoopCountLimit, QkLoopWord(*range, kLoopCountLimit));
  if (range->bEnabled != 0xFFFFFFFFu) l.bEnabled = range->bEnabled;
  DWORD second = QkLoopWord(*range, kLoopSecondFlag);
  if (second != 0xFFFFFFFFu) QkSetLoopWord(l, kLoopSecondFlag, second);
  if (l.rtLength == 0) {
    l.bEnabled = 0;
    copy.bEnabled = 0;
  }
  LeaveCriticalSection(&posLock_);
  Held<IQKMixer> m(Take(mixer_));
  if (m) m->SetRecordRange(-1, mode == 2 ? 2 : 1, &copy);
  // A range that was stored also ends in S_FALSE, so callers can test for failure only.
  return S_FALSE;
}

HRESULT CQKTransport::GetRecordRange(_tag_looppoint* range) {
  if (!range) return E_POINTER;
  EnterCriticalSection(&posLock_);
  *range = playLoop_;
  LeaveCriticalSection(&posLock_);
  return S_OK;
}

HRESULT CQKTransport::SetLoopPoint(_tag_looppoint* loop) {
  if (!Initialised()) return E_UNEXPECTED;
  if (!loop) return S_FALSE;
  EnterCriticalSection(&posLock_);
  _tag_looppoint& l = previewLoop_;
  if (loop->rtStart != -1) l.rtStart = loop->rtStart;
  if (loop->rtLength != -1) l.rtLength = loop->rtLength;
  QkSetLoopWord(l, kLoopCountLimit, QkLoopWord(*loop, kLoopCountLimit));
  if (loop->bEnabled != 0xFFFFFFFFu) l.bEnabled = loop->bEnabled;
  // Here the mixer gets the merged record, so kept fields arrive with their stored values. It is
  // copied under the lock and sent after it, which keeps the mixer call outside the position lock.
  _tag_looppoint copy = l;
  LeaveCriticalSection(&posLock_);
  Held<IQKMixer> m(Take(mixer_));
  if (m) m->SetLoopPoint(-1, &copy);
  return S_FALSE;
}

HRESULT CQKTransport::GetLoopPoint(_tag_looppoint* loop) {
  if (!loop) return E_POINTER;
  EnterCriticalSection(&posLock_);
  *loop = previewLoop_;
  LeaveCriticalSection(&posLock_);
  return S_OK;
}
