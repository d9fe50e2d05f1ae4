// MIDI streams: buffers of stream events played at their times on the engine thread (see
// winmidi.h and mm_midi.h).
//
// Times: the stream time counts the 100-ns units played (it stands while paused). An event's tick
// is the previous event's tick plus its delta; its stream time follows from the tempo map, kept as
// an anchor (a tick and its stream time, moved at every change of tempo or time division) and the
// length of a tick from there on. Ticks become times rounded up, times become ticks rounded down,
// so that an event never plays early and the position never runs ahead.
#include <cstring>

#include "platform/mm/mm_midi.h"
#include "platform/mm/winmm_engine.h"
#include "platform/sync/winobj_internal.h"

namespace qkplat QKPLAT_EXPORT {

MMRESULT OpenMidiStream(HANDLE* out, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);  // winmidi.cpp
std::shared_ptr<MidiOutPort> FindMidiStream(HANDLE h);
MMRESULT CloseMidiStream(HANDLE h);

namespace {

constexpr BYTE kTypeMask = 0xBF;  // the event type without MEVT_F_CALLBACK

DWORD Get32(const uint8_t* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }

// The length of a tick in 100-ns units as num / den, for a time division and tempo.
void TickLength(DWORD timeDiv, DWORD tempo, unsigned __int128* num, unsigned __int128* den) {
  // The high byte is the negated frame rate: 0xE728 means 25 frames of 40 ticks, so a tick lasts
  // 10,000,000 / 1000 = 10,000 units, or 1 ms. Without the top bit, 96 ticks per quarter at tempo
  // 500000 give 5,000,000 / 96.
  if (timeDiv & 0x8000) {  // SMPTE: frames per second (29: 30 drop-frame, 29.97) and ticks per frame
    int fps = -int(int8_t(timeDiv >> 8));
    DWORD perFrame = timeDiv & 0xFF;
    *num = fps == 29 ? 10000000ull * 1001 : 10000000ull;
    *den = fps == 29 ? 30000ull * perFrame : uint64_t(fps) * perFrame;
  } else {
    *num = (unsigned __int128)tempo * 10;
    *den = timeDiv;
  }
}

// TimeOfTick and TickAt divide by what TickLength yields, so a zero division or zero ticks per
// frame must be stopped here.
bool ValidTimeDiv(DWORD d) {
  if (d >> 16) return false;
  if (!(d & 0x8000)) return d != 0;
  int fps = -int(int8_t(d >> 8));
  return (fps == 24 || fps == 25 || fps == 29 || fps == 30) && (d & 0xFF) != 0;
}

}  // namespace

MidiStream::MidiStream(MidiOutPort& port) : port_(port) {}
MidiStream::~MidiStream() = default;

// The job begins without a deadline; ArmLocked gives it one once the stream runs and has a buffer
// queued.
bool MidiStream::Start() {
  job_ = EngineAddJob(&MidiStream::Service, this, port_.device->EngineOrder(), kNoClockDeadline);
  return job_ != 0;
}

void MidiStream::Stop() {
  if (job_) EngineRemoveJob(job_);
  job_ = 0;
}

// Takes the port's lock, which the methods named Locked expect to be held, and hands the next
// deadline back to the engine.
ULONGLONG MidiStream::Service(void* context, ULONGLONG due) {
  auto* s = static_cast<MidiStream*>(context);
  std::lock_guard<std::mutex> lock(s->port_.mu);
  return s->ServiceLocked(due);
}

// The min keeps a `now` earlier than the restart from wrapping the unsigned difference; it then
// counts as the moment of the restart.
ULONGLONG MidiStream::StreamTime(ULONGLONG now) const {
  return running_ ? runBase_ + (now - std::min(now, runSince_)) : runBase_;
}

// At 96 ticks per quarter and tempo 500000, tick 1 lies 52,083.3 units after the anchor and
// becomes 52,084. TickAt(52084) gives 1 again, while TickAt(52083) still gives 0. A tick at or
// before the anchor gets the anchor's own time, because the tick length that held earlier is not
// kept.
ULONGLONG MidiStream::TimeOfTick(uint64_t tick) const {
  if (tick <= anchorTick_) return anchorTime_;
  unsigned __int128 num, den;
  TickLength(timeDiv_, tempo_, &num, &den);
  unsigned __int128 t = ((unsigned __int128)(tick - anchorTick_) * num + den - 1) / den + anchorTime_;
  // The cap leaves room for the clock value that ServiceLocked adds to the result.
  return t >= kNoClockDeadline / 2 ? kNoClockDeadline / 2 : ULONGLONG(t);
}

uint64_t MidiStream::TickAt(ULONGLONG streamTime) const {
  if (streamTime <= anchorTime_) return anchorTick_;
  unsigned __int128 num, den;
  TickLength(timeDiv_, tempo_, &num, &den);
  unsigned __int128 ticks = (unsigned __int128)(streamTime - anchorTime_) * den / num;
  return anchorTick_ + uint64_t(std::min<unsigned __int128>(ticks, UINT64_MAX / 2));
}

void MidiStream::Anchor(uint64_t tick, ULONGLONG streamTime) {
  anchorTick_ = tick;
  anchorTime_ = streamTime;
}

// Arms for the present moment, not for the next event: ServiceLocked then plays what is due and
// works out the exact deadline. Call it after a change to the queue, the run state or the length
// of a tick.
void MidiStream::ArmLocked() {
  EngineSetDeadline(job_, running_ && !queue_.empty() ? ClockNow() : kNoClockDeadline);
}

void MidiStream::Complete(Buffer& b) {
  SetMidiHeaderFlags(b.header, MHDR_DONE, MHDR_INQUEUE);
  port_.Notify(MOM_DONE, DWORD_PTR(b.header), 0);
}

// Plays the events due by `due` and returns the clock time of the next one. With the queue drained
// it returns no deadline, so OutLocked has to arm the job again. Ticks go on from lastTick_ across
// buffers; after a gap, a new buffer's events may already be due and are then played at once.
ULONGLONG MidiStream::ServiceLocked(ULONGLONG due) {
  if (!running_ || port_.closed) return kNoClockDeadline;
  ULONGLONG now = StreamTime(due);
  while (!queue_.empty()) {
    Buffer& b = queue_.front();
    // A header goes back only when its last event has been played; a buffer without events is
    // returned as soon as the queue reaches it.
    if (b.next == b.events.size()) {
      Complete(b);
      queue_.pop_front();
      continue;
    }
    const Event& e = b.events[b.next];
    uint64_t tick = lastTick_ + e.delta;
    ULONGLONG at = TimeOfTick(tick);
    // Turns stream time back into clock time. `at` is greater than `now`, which is at least
    // runBase_, so the subtraction cannot wrap.
    if (at > now) return runSince_ + (at - runBase_);
    lastTick_ = tick;
    b.next++;
    BYTE type = MEVT_EVENTTYPE(e.event) & kTypeMask;
    DWORD parm = MEVT_EVENTPARM(e.event);
    if (type == MEVT_SHORTMSG) {
      port_.SendShortLocked(parm);
    } else if (type == MEVT_TEMPO) {
      // `at` was computed with the old tempo, so the anchor must be set before the new tempo takes
      // over from this tick.
      Anchor(tick, at);
      tempo_ = parm;
    } else if (type == MEVT_LONGMSG) {
      port_.SendLongLocked(b.bytes.data() + e.data, e.length);
    }
    if (e.event & MEVT_F_CALLBACK) {
      // The offset is stored before the notification, so that the receiver can tell which event it
      // was.
      b.header->dwOffset = e.offset;
      port_.Notify(MOM_POSITIONCB, DWORD_PTR(b.header), 0);
    }
  }
  return kNoClockDeadline;
}

// Checks and decodes the whole buffer before anything is changed, so a refused header keeps its
// flags and none of its events play. The bytes are copied, and playback reads the copy.
MMRESULT MidiStream::OutLocked(MIDIHDR* h) {
  DWORD f = MidiHeaderFlags(h);
  if (!(f & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
  if (f & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
  DWORD n = h->dwBytesRecorded;
  if (n > h->dwBufferLength || (n && !h->lpData)) return MMSYSERR_INVALPARAM;
  Buffer b;
  b.header = h;
  b.bytes.assign(reinterpret_cast<const uint8_t*>(h->lpData), reinterpret_cast<const uint8_t*>(h->lpData) + n);
  const uint8_t* p = b.bytes.data();
  for (DWORD pos = 0; pos < n;) {
    if (n - pos < sizeof(MIDISHORTEVENT)) return MMSYSERR_INVALPARAM;
    Event e{Get32(p + pos), Get32(p + pos + 8), pos};
    // The second DWORD of an event must be 0.
    if (Get32(p + pos + 4) != 0) return MMSYSERR_INVALPARAM;
    BYTE type = MEVT_EVENTTYPE(e.event) & kTypeMask;
    DWORD size = sizeof(MIDISHORTEVENT);
    if (e.event & MEVT_F_LONG) {
      if (type != MEVT_LONGMSG && type != MEVT_COMMENT && type != MEVT_VERSION) return MMSYSERR_INVALPARAM;
      e.length = MEVT_EVENTPARM(e.event);
      e.data = pos + size;
      // Long data is padded to a multiple of 4. Five bytes at position 0 occupy 12 to 16, are
      // padded to 8, and the next event starts at 20.
      uint64_t padded = (uint64_t(e.length) + 3) & ~uint64_t(3);
      if (padded > n - pos - size) return MMSYSERR_INVALPARAM;
      size += DWORD(padded);
    } else if (type > MEVT_NOP || (type == MEVT_TEMPO && MEVT_EVENTPARM(e.event) == 0)) {
      return MMSYSERR_INVALPARAM;
    }
    b.events.push_back(e);
    pos += size;
  }
  SetMidiHeaderFlags(h, MHDR_INQUEUE | MHDR_ISSTRM, MHDR_DONE);
  queue_.push_back(std::move(b));
  ArmLocked();
  return MMSYSERR_NOERROR;
}

// The record is two DWORDs, its own size (8) and the value. Exactly one of set and get must be
// asked for.
MMRESULT MidiStream::PropertyLocked(LPBYTE data, DWORD property) {
  bool set = (property & MIDIPROP_SET) != 0, get = (property & MIDIPROP_GET) != 0;
  DWORD which = property & ~(MIDIPROP_SET | MIDIPROP_GET);
  if (set == get || (which != MIDIPROP_TIMEDIV && which != MIDIPROP_TEMPO)) return MMSYSERR_INVALPARAM;
  if (!data) return MMSYSERR_INVALPARAM;
  DWORD rec[2];
  memcpy(rec, data, sizeof rec);
  if (rec[0] != sizeof rec) return MMSYSERR_INVALPARAM;
  DWORD& value = which == MIDIPROP_TIMEDIV ? timeDiv_ : tempo_;
  if (get) {
    memcpy(data + 4, &value, 4);
    return MMSYSERR_NOERROR;
  }
  if (which == MIDIPROP_TIMEDIV ? !ValidTimeDiv(rec[1]) : rec[1] == 0) return MMSYSERR_INVALPARAM;
  // From the present position on, ticks have the new length.
  ULONGLONG now = StreamTime(ClockNow());
  // Must come before the new value is stored, since TickAt still needs the old tick length. The
  // max keeps the anchor from falling behind the last event played.
  Anchor(std::max(TickAt(now), lastTick_), now);
  value = rec[1];
  ArmLocked();
  return MMSYSERR_NOERROR;
}

// A format other than ticks is answered in milliseconds, with wType rewritten to say so.
MMRESULT MidiStream::PositionLocked(MMTIME* t) {
  ULONGLONG now = StreamTime(ClockNow());
  if (t->wType == TIME_TICKS) {
    t->u.ticks = DWORD(TickAt(now));
  } else {
    t->wType = TIME_MS;
    t->u.ms = DWORD(now / kClockPerMs);
  }
  return MMSYSERR_NOERROR;
}

void MidiStream::PauseLocked() {
  if (!running_) return;
  // Has to be read while running_ is still true; afterwards StreamTime would leave out the time
  // since the restart.
  runBase_ = StreamTime(ClockNow());
  running_ = false;
  ArmLocked();
}

void MidiStream::RestartLocked() {
  if (running_) return;
  runSince_ = ClockNow();
  running_ = true;
  ArmLocked();
}

// Returns the queued headers unplayed, silences notes and rewinds to tick 0. Tempo and time
// division are kept, and the stream stays halted until RestartLocked.
void MidiStream::StopLocked() {
  while (!queue_.empty()) {
    Complete(queue_.front());
    queue_.pop_front();
  }
  port_.NotesOffLocked();
  running_ = false;
  runBase_ = 0;
  lastTick_ = 0;
  Anchor(0, 0);
  ArmLocked();
}

}  // namespace qkplat

using namespace qkplat;

namespace {

// Runs `op` under the port's lock, with the shared pointer keeping the port alive meanwhile.
template <class Op>
MMRESULT MidistreamWithStream(HMIDISTRM hms, Op op, bool returnsHeaders = false) {
  std::shared_ptr<MidiOutPort> p = FindMidiStream(reinterpret_cast<HANDLE>(hms));
  if (!p) return MMSYSERR_INVALHANDLE;
  MMRESULT r;
  {
    std::lock_guard<std::mutex> lock(p->mu);
    // The port may have been closed between the lookup and the lock.
    if (p->closed) return MMSYSERR_INVALHANDLE;
    r = op(*p->stream);
  }
  // Done after the lock is released, because a callback that calls one of these stream functions
  // takes the same lock.
  if (returnsHeaders && p->callbackKind == CALLBACK_FUNCTION) EngineDrainCallbacks(p->Owner());
  return r;
}

}  // namespace

QKPLAT_API MMRESULT midiStreamOpen(LPHMIDISTRM phms, LPUINT puDeviceID, DWORD cMidi, DWORD_PTR dwCallback,
                                   DWORD_PTR dwInstance, DWORD fdwOpen) {
  if (!phms || !puDeviceID || cMidi != 1) return MMSYSERR_INVALPARAM;
  HANDLE h = nullptr;
  MMRESULT r = OpenMidiStream(&h, *puDeviceID, dwCallback, dwInstance, fdwOpen);
  if (!r) *phms = reinterpret_cast<HMIDISTRM>(h);
  return r;
}

QKPLAT_API MMRESULT midiStreamClose(HMIDISTRM hms) { return CloseMidiStream(reinterpret_cast<HANDLE>(hms)); }

QKPLAT_API MMRESULT midiStreamOut(HMIDISTRM hms, LPMIDIHDR pmh, UINT cbmh) {
  return MidistreamWithStream(hms, [&](MidiStream& s) {
    // Tested inside the operation, so a bad handle is reported ahead of a bad header.
    if (!pmh || cbmh < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
    return s.OutLocked(pmh);
  });
}

QKPLAT_API MMRESULT midiStreamProperty(HMIDISTRM hms, LPBYTE lppropdata, DWORD dwProperty) {
  return MidistreamWithStream(hms, [&](MidiStream& s) { return s.PropertyLocked(lppropdata, dwProperty); });
}

QKPLAT_API MMRESULT midiStreamPosition(HMIDISTRM hms, LPMMTIME lpmmt, UINT cbmmt) {
  return MidistreamWithStream(hms, [&](MidiStream& s) {
    if (!lpmmt || cbmmt < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
    return s.PositionLocked(lpmmt);
  });
}

QKPLAT_API MMRESULT midiStreamPause(HMIDISTRM hms) {
  return MidistreamWithStream(hms, [](MidiStream& s) {
    s.PauseLocked();
    return MMSYSERR_NOERROR;
  });
}

QKPLAT_API MMRESULT midiStreamRestart(HMIDISTRM hms) {
  return MidistreamWithStream(hms, [](MidiStream& s) {
    s.RestartLocked();
    return MMSYSERR_NOERROR;
  });
}

QKPLAT_API MMRESULT midiStreamStop(HMIDISTRM hms) {
  return MidistreamWithStream(hms, [](MidiStream& s) {
    s.StopLocked();
    return MMSYSERR_NOERROR;
  }, true);
}
