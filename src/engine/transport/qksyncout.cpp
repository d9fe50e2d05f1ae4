/*
 * Turns elapsed milliseconds into MIDI time-code messages. Each timer callback brings the position
 * up to date, converts the distance from the last emission into a count of quarter frames, and
 * sends them piece by piece while stepping the time code. Format, period and resolution have to be
 * set before the start, which reads them to fix the quarter-frame rate and to create the timer;
 * position updates then move the point the callback follows. Host calls and the callback share the
 * code, piece and position under the handle's lock. Full frames carry the same time code through a
 * prepared long-message buffer.
 */
#include "engine/transport/qksyncout.h"

#include <atomic>
#include <cstring>
#include <new>

#include "base/qktimer.h"

// The handle. The host's threads set parameters, move the position and start and stop; the
// timer's callback reads the position and sends; both sides meet under `lock`, held for short
// spans only (never around the timer's end, which waits for a callback in progress).
struct QKSYNCOUT {
  CRITICAL_SECTION lock;
  HMIDIOUT out = nullptr;
  LONGLONG clock = 0;  // base of the private millisecond clock
  // Quarter frames per millisecond as a fraction; the last emission and the division's remainder.
  DWORD numerator = 0, denominator = 1;
  DWORD lastEmission = 0;
  ULONGLONG remainder = 0;
  DWORD options = 0;  // 1 free-run, 2 hold
  DWORD resolution = 0, period = 0;
  UINT timer = 0;
  std::atomic<LONG> running{0};
  std::atomic<DWORD> raised{0};
  _smpteval code{1, 0, 0, 0, 0, 0};
  DWORD piece = 0;
  // positionClock is the clock reading at which position was last brought up to date; the time to
  // add is counted from it.
  DWORD position = 0, positionClock = 0;  // ms
  DWORD largestStep = 0, endLimit = 0;    // ms; 0: none
  MIDIHDR headers[2]{};
  BYTE buffers[2][10]{};
};

namespace {

constexpr DWORD kFreeRun = 1, kHold = 2;

DWORD Now(HSYNCOUT h) { return QkGetMillisecEx(&h->clock); }

// The position now (the lock held): it follows the clock unless held or, when not free-running,
// a step of the largest size or more has passed since the last update; it stops at the end
// limit and never goes back.
DWORD CurrentPosition(HSYNCOUT h) {
  const DWORD now = Now(h);
  // Unsigned subtraction gives the right distance across a wrap of the clock: from 0xFFFFFFF0 to
  // 0x10 is 32 ms.
  const DWORD elapsed = now - h->positionClock;
  DWORD p = h->position;
  if (h->options & kFreeRun) {
    p += elapsed;
    h->positionClock = now;
  } else if (!(h->options & kHold)) {
    // With a largest step of 100, 99 ms are added but 100 ms are dropped. The clock reading moves
    // on in both cases, so a dropped gap is not caught up later.
    if (!(h->largestStep && elapsed >= h->largestStep)) p += elapsed;
    h->positionClock = now;
  }
  if (h->endLimit && p > h->endLimit) p = h->endLimit;
  if (p > h->position) h->position = p;
  return h->position;
}

// After piece 7: the next sequence carries the time code two frames on.
void AdvanceTwoFrames(_smpteval& code) {
  QKSMPTE_IncrementByFrame(&code);
  QKSMPTE_IncrementByFrame(&code);
}

void SendQuarterFrames(HSYNCOUT h, DWORD p) {
  // After a move backwards nothing is sent until the position passes the last emission again. The
  // test also keeps the unsigned difference below from wrapping.
  if (p < h->lastEmission) return;
  // The remainder carries the part of a quarter frame not yet sent, so rounding never builds up.
  // At 1/10 per ms, 25 ms give 2 pieces with remainder 5; the next 15 ms give 15 + 5 = 20, so 2
  // more with remainder 0.
  const ULONGLONG n = (ULONGLONG)(p - h->lastEmission) * h->numerator + h->remainder;
  const ULONGLONG count = n / h->denominator;
  h->remainder = n % h->denominator;
  h->lastEmission = p;
  for (ULONGLONG i = 0; i < count; ++i) {
    const BYTE data = QkSyncOut_QuarterFrame(h->code, h->piece);
    // The status goes in the low byte and the data byte above it: data 0x23 is sent as 0x23F1.
    // Without an output the piece and the code still advance.
    if (h->out) midiOutShortMsg(h->out, 0xF1u | (DWORD)data << 8);
    if (++h->piece > 7) {
      h->piece = 0;
      AdvanceTwoFrames(h->code);
    }
  }
}

void CALLBACK TimerCallback(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  HSYNCOUT h = reinterpret_cast<HSYNCOUT>(user);
  if (!h->raised.exchange(1)) SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  // A callback that overlaps one in progress does nothing. No time is lost by it, since the next
  // callback measures from the last emission and not by ticks.
  if (++h->running == 1) {
    EnterCriticalSection(&h->lock);
    SendQuarterFrames(h, CurrentPosition(h));
    LeaveCriticalSection(&h->lock);
  }
  --h->running;
}

// The id is taken and cleared under the lock, so of two callers only one ends the timer and the
// other finds 0. The timer is ended with the lock released, because its callback takes the same
// lock.
void StopTimer(HSYNCOUT h) {
  EnterCriticalSection(&h->lock);
  const UINT timer = h->timer;
  h->timer = 0;
  const DWORD resolution = h->resolution;
  LeaveCriticalSection(&h->lock);
  if (timer) {
    timeKillEvent(timer);  // waits for a callback in progress
    timeEndPeriod(resolution);
  }
}

void SendFullFrame(HSYNCOUT h) {
  if (!h->out) return;
  MIDIHDR& hdr = h->headers[0];
  // The caller holds the lock. A header still queued from the previous message belongs to the
  // driver, so the new message is skipped and the buffer is not overwritten.
  if (!(hdr.dwFlags & MHDR_PREPARED) || (hdr.dwFlags & MHDR_INQUEUE)) return;
  BYTE bytes[10];
  QkSyncOut_FullFrame(h->code, bytes);
  memcpy(h->buffers[0], bytes, sizeof bytes);
  hdr.dwBufferLength = hdr.dwBytesRecorded = sizeof bytes;
  midiOutLongMsg(h->out, &hdr, sizeof hdr);
}

}  // namespace

void QkSyncOut_FullFrame(const _smpteval& code, BYTE (&b)[10]) {
  // The rate sits in bits 5 and 6 of the hours byte: format 3 at hour 1 gives 0x21. The masks keep
  // the data bytes below 0x80, as data inside a system-exclusive message must be.
  const BYTE rate = code.format == 1 ? 0x60 : code.format == 2 ? 0x40 : code.format == 3 ? 0x20 : 0x00;
  const BYTE bytes[10] = {0xF0, 0x7F, 0x7F, 0x01, 0x01, (BYTE)((code.hours & 0x1F) | rate), (BYTE)(code.minutes & 0x3F),
                          (BYTE)(code.seconds & 0x3F), (BYTE)(code.frames & 0x1F), 0xF7};
  memcpy(b, bytes, sizeof bytes);
}

// The piece number fills the high nibble and four bits of the time code the low one. Hour 17 in
// format 3 gives 0x61 for piece 6 (17 & 15 = 1) and 0x73 for piece 7 (hour bit 1, rate 1 shifted
// to 2).
BYTE QkSyncOut_QuarterFrame(const _smpteval& code, DWORD piece) {
  DWORD value;
  switch (piece & 7) {
    case 0: value = code.frames & 15; break;
    case 1: value = (code.frames >> 4) & 1; break;
    case 2: value = code.seconds & 15; break;
    case 3: value = (code.seconds >> 4) & 3; break;
    case 4: value = code.minutes & 15; break;
    case 5: value = (code.minutes >> 4) & 3; break;
    case 6: value = code.hours & 15; break;
    default: {
      const DWORD rate = code.format == 1 ? 3 : code.format == 2 ? 2 : code.format == 3 ? 1 : 0;
      value = ((code.hours >> 4) & 1) | rate << 1;
      break;
    }
  }
  return (BYTE)((piece & 7) << 4 | value);
}

HSYNCOUT syncoutAllocHandle() {
  void* block = GlobalAlloc(GPTR, sizeof(QKSYNCOUT));
  if (!block) return nullptr;
  HSYNCOUT h = new (block) QKSYNCOUT;
  InitializeCriticalSection(&h->lock);
  return h;
}

// The timer has to be stopped before the lock is deleted. syncoutClose does so for an open output;
// the second StopTimer covers a handle that was started without one.
void syncoutFreeHandle(HSYNCOUT h) {
  if (!h) return;
  if (h->out) syncoutClose(h);
  StopTimer(h);
  DeleteCriticalSection(&h->lock);
  h->~QKSYNCOUT();
  GlobalFree(h);
}

void syncoutSetParam(HSYNCOUT h, DWORD id, DWORD value) {
  if (!h) return;
  EnterCriticalSection(&h->lock);
  switch (id) {
    case SYNCOUT_FREERUN: h->options = value ? h->options | kFreeRun : h->options & ~kFreeRun; break;
    case SYNCOUT_RESOLUTION: h->resolution = value; break;
    case SYNCOUT_PERIOD: h->period = value; break;
    // A format set while running changes the rate bits sent, but the quarter-frame fraction stays
    // as chosen at the last start.
    case SYNCOUT_FORMAT: h->code.format = value; break;
    case SYNCOUT_HOURS: h->code.hours = value; break;
    case SYNCOUT_MINUTES: h->code.minutes = value; break;
    case SYNCOUT_SECONDS: h->code.seconds = value; break;
    case SYNCOUT_FRAMES: h->code.frames = value; break;
    case SYNCOUT_PIECE: h->piece = value & 7; break;
    case SYNCOUT_ENDLIMIT: h->endLimit = value; break;
    case SYNCOUT_HOLD: h->options = value ? h->options | kHold : h->options & ~kHold; break;
    case SYNCOUT_LARGESTSTEP: h->largestStep = value; break;
    default: break;
  }
  LeaveCriticalSection(&h->lock);
}

// An output that is already open is kept and the device id ignored. The headers are prepared
// before the output is published under the lock, so a sender that sees it also finds its headers
// ready.
MMRESULT syncoutOpen(HSYNCOUT h, UINT deviceId) {
  if (!h) return MMSYSERR_INVALHANDLE;
  if (h->out) return MMSYSERR_NOERROR;
  HMIDIOUT out = nullptr;
  MMRESULT r = midiOutOpen(&out, deviceId, 0, 0, CALLBACK_NULL);
  if (r != MMSYSERR_NOERROR) return r;
  for (int i = 0; i < 2; ++i) {
    MIDIHDR& hdr = h->headers[i];
    hdr = MIDIHDR{};
    hdr.lpData = reinterpret_cast<LPSTR>(h->buffers[i]);
    hdr.dwBufferLength = sizeof h->buffers[i];
    midiOutPrepareHeader(out, &hdr, sizeof hdr);
  }
  EnterCriticalSection(&h->lock);
  h->out = out;
  LeaveCriticalSection(&h->lock);
  return r;
}

DWORD syncoutClose(HSYNCOUT h) {
  if (!h) return 0;
  syncoutStopSmpte(h);
  EnterCriticalSection(&h->lock);
  HMIDIOUT out = h->out;
  // One last full frame goes out after the timer has stopped; then the output is cleared under the
  // lock, so that later sends find none while the device is being closed.
  SendFullFrame(h);
  h->out = nullptr;
  LeaveCriticalSection(&h->lock);
  if (out) {
    for (MIDIHDR& hdr : h->headers) midiOutUnprepareHeader(out, &hdr, sizeof hdr);
    midiOutReset(out);
    midiOutClose(out);
  }
  return 0;
}

LONG syncoutStartSmpte(HSYNCOUT h, LONGLONG position, DWORD nonDrop) {
  if (!h) return -1;
  StopTimer(h);  // a second start replaces the running timer
  EnterCriticalSection(&h->lock);
  QkDeltaMillisecEx(&h->clock);
  // Positions arrive in 100-ns units: 50,000,000 becomes 5000 ms. Zero and negative positions
  // start at 0.
  h->position = position > 0 ? (DWORD)(position / 10000) : 0;
  h->positionClock = Now(h);
  const DWORD p = CurrentPosition(h);
  switch (h->code.format) {
    case 2: h->numerator = 2997; h->denominator = 25000; break;
    case 3: h->numerator = 1; h->denominator = 10; break;
    case 4:  // 24, or 23.976 with the non-drop flag clear
      h->numerator = nonDrop ? 12 : 96;
      h->denominator = nonDrop ? 125 : 1001;
      break;
    default:
      if (nonDrop) {
        h->numerator = 3;
        h->denominator = 25;
      } else {
        h->numerator = 3000;
        h->denominator = 25025;
      }
      break;
  }
  // Counting starts at the start position with no remainder, so at 1/10 per ms the first quarter
  // frame is due 10 ms later.
  h->lastEmission = p;
  h->remainder = 0;
  h->piece = 0;
  h->running = 0;
  h->raised = 0;
  const DWORD period = h->period, resolution = h->resolution;
  LeaveCriticalSection(&h->lock);
  const UINT timer = timeSetEvent(period, resolution, TimerCallback, reinterpret_cast<DWORD_PTR>(h), TIME_PERIODIC);
  if (!timer) return -1;
  timeBeginPeriod(resolution);
  EnterCriticalSection(&h->lock);
  h->timer = timer;
  LeaveCriticalSection(&h->lock);
  return 0;
}

LONG syncoutStopSmpte(HSYNCOUT h) {
  if (!h) return -1;
  StopTimer(h);
  return 0;
}

// Only the position moves; the last emission stays. A jump of 1000 ms forward at 1/10 per ms
// therefore makes the next callback send 100 quarter frames. A largest step of 0 or less removes
// the limit.
void syncoutUpdatePosition(HSYNCOUT h, LONGLONG position, LONGLONG largestStep) {
  if (!h) return;
  EnterCriticalSection(&h->lock);
  h->position = position > 0 ? (DWORD)(position / 10000) : 0;
  h->positionClock = Now(h);
  h->largestStep = largestStep > 0 ? (DWORD)(largestStep / 10000) : 0;
  LeaveCriticalSection(&h->lock);
}

void syncoutSendFFrameMsg(HSYNCOUT h) {
  if (!h) return;
  EnterCriticalSection(&h->lock);
  SendFullFrame(h);
  LeaveCriticalSection(&h->lock);
}

void QkSyncOut_GetTimeCode(HSYNCOUT h, MMTIME* t) {
  if (!h || !t) return;
  EnterCriticalSection(&h->lock);
  t->wType = TIME_SMPTE;
  t->u.smpte.hour = (BYTE)h->code.hours;
  t->u.smpte.min = (BYTE)h->code.minutes;
  t->u.smpte.sec = (BYTE)h->code.seconds;
  t->u.smpte.frame = (BYTE)h->code.frames;
  switch (h->code.format) {
    case 1: t->u.smpte.fps = 30; break;
    case 2: t->u.smpte.fps = 29; break;
    case 3: t->u.smpte.fps = 25; break;
    case 4: t->u.smpte.fps = 24; break;
    default: break;
  }
  LeaveCriticalSection(&h->lock);
}

void QkSyncOut_GetSmpte(HSYNCOUT h, _smpteval* v) {
  if (!h || !v) return;
  // The lock keeps the copy whole, since the callback may be stepping the same fields.
  EnterCriticalSection(&h->lock);
  *v = h->code;
  LeaveCriticalSection(&h->lock);
}
