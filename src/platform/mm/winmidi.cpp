// The MIDI input and output calls over the device table (see winmidi.h and mm_midi.h); the stream
// calls are in mm_midistream.cpp.
#include <climits>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "platform/core/qkplat_internal.h"
#include "platform/core/winsys.h"
#include "platform/mm/mm_midi.h"
#include "platform/mm/winmm_engine.h"
#include "platform/sync/winobj_internal.h"
#include "platform/text/wintext.h"

namespace qkplat QKPLAT_EXPORT {

// Implements MIDI input and output on a process-wide device table, handing out handles that are
// lookup keys rather than pointers. An open checks the callback, claims a device, creates a
// backend driver for it and starts that driver; a close undoes this in reverse. Outgoing bytes go
// to the driver and to the inputs looped back from that device, where a parser turns them into
// short messages and system-exclusive buffers. Client functions are not called directly but queued
// on the engine, on a lane per port. Locks nest as table then port, and as output port, then wire,
// then input port.
void EnsureMmTable();  // winwave.cpp

namespace {

// Cookies start above the 32-bit range, so GetCaps can tell a handle from a device index or from
// the 32-bit mapper id.
constexpr uint64_t kFirstCookie = 0x3D0000000ull;
constexpr char16_t kMapperName[] = u"MIDI Mapper";

// Devices and open ports, guarded by TableMutex apart from `made`. nextCookie only grows, so the
// handle of a closed port is not given out again, and a stale one fails the lookup. An open whose
// backend fails still uses up a cookie.
struct Table {
  std::atomic<bool> made{false};
  std::vector<std::shared_ptr<MidiDevice>> out, in;
  std::unordered_map<uint64_t, std::shared_ptr<MidiPort>> handles;
  uint64_t nextCookie = kFirstCookie;
};

std::mutex& TableMutex() {
  static auto* m = new std::mutex;
  return *m;
}
Table& MidiT() {
  static auto* t = new Table;  // never destroyed: engine threads may outlive static objects
  return *t;
}

// The table's lock, the table made first (from the configuration, with the wave devices).
std::unique_lock<std::mutex> LockTable() {
  // The table is made before the mutex is taken, because InstallMidiDevices locks the same
  // non-recursive mutex. The acquire load pairs with the release store at its end.
  if (!MidiT().made.load(std::memory_order_acquire)) EnsureMmTable();
  return std::unique_lock<std::mutex>(TableMutex());
}

// Returns a shared reference, so the port outlives a close on another thread once the lock is
// gone. The caller must still check `closed` under the port's lock, as WithPort does.
std::shared_ptr<MidiPort> FindPort(HANDLE h) {
  auto lock = LockTable();
  auto it = MidiT().handles.find(uint64_t(uintptr_t(h)));
  return it == MidiT().handles.end() ? nullptr : it->second;
}

std::shared_ptr<MidiOutPort> FindOut(HANDLE h) {
  std::shared_ptr<MidiPort> p = FindPort(h);
  return p && !p->input ? std::static_pointer_cast<MidiOutPort>(p) : nullptr;
}
std::shared_ptr<MidiInPort> FindIn(HANDLE h) {
  std::shared_ptr<MidiPort> p = FindPort(h);
  return p && p->input ? std::static_pointer_cast<MidiInPort>(p) : nullptr;
}

void Debug(const std::string& text) { OutputDebugStringW(Utf8ToUtf16("qkplatform: " + text + "\n").c_str()); }

// ---- capabilities -------------------------------------------------------------------------------

template <class Caps>
MMRESULT GetCaps(bool input, UINT_PTR id, Caps* caps, UINT cb) {
  if (!caps) return MMSYSERR_INVALPARAM;
  MidiDeviceConfig d;
  {
    auto lock = LockTable();
    Table& t = MidiT();
    auto& devices = input ? t.in : t.out;
    // MIDI_MAPPER is a 32-bit -1; a caller that widened a signed -1 to UINT_PTR passes 64
    // one-bits, so both forms are accepted. The mapper reports the first device's abilities under
    // its own name and ids.
    if (id == MIDI_MAPPER || id == UINT_PTR(-1)) {
      if (devices.empty()) return MMSYSERR_NODRIVER;
      d = devices[0]->config;
      d.name = kMapperName;
      d.mid = 1;
      d.pid = 1;
      d.version = 0x100;
      d.technology = MOD_MAPPER;
    } else if (id < devices.size()) {
      d = devices[id]->config;
    } else {
      auto it = t.handles.find(uint64_t(id));  // a handle stands for its device
      if (it == t.handles.end() || it->second->input != input) return MMSYSERR_BADDEVICEID;
      d = it->second->device->config;
    }
  }
  Caps full{};
  full.wMid = d.mid;
  full.wPid = d.pid;
  full.vDriverVersion = d.version;
  lstrcpynW(full.szPname, d.name.c_str(), MAXPNAMELEN);
  full.dwSupport = d.support;
  // The output structure alone has these fields, so the input version of the template leaves them
  // out.
  if constexpr (requires { full.wTechnology; }) {
    full.wTechnology = d.technology;
    full.wVoices = d.voices;
    full.wNotes = d.notes;
    full.wChannelMask = d.channelMask;
  }
  // Copies at most `cb` bytes, so a caller with a shorter structure gets its leading part and
  // nothing is written past it.
  memcpy(caps, &full, std::min<size_t>(cb, sizeof full));
  return MMSYSERR_NOERROR;
}

// ---- open and close -----------------------------------------------------------------------------

// Checks the flags and the callback of an open and fills them into the port. Event callbacks get
// our own duplicate of the event.
MMRESULT SetCallback(MidiPort& p, DWORD_PTR callback, DWORD_PTR instance, DWORD flags, bool allowEvent,
                     DWORD extraFlags) {
  DWORD kind = flags & CALLBACK_TYPEMASK;
  // A bit outside the type mask and extraFlags, or a callback type other than null, function or a
  // permitted event, is refused. MidiOpen permits events for outputs only, and MIDI_IO_STATUS for
  // inputs only.
  if ((flags & ~(CALLBACK_TYPEMASK | extraFlags)) ||
      (kind != CALLBACK_NULL && kind != CALLBACK_FUNCTION && !(allowEvent && kind == CALLBACK_EVENT)))
    return MMSYSERR_INVALFLAG;
  if (kind == CALLBACK_FUNCTION && !callback) return MMSYSERR_INVALPARAM;
  if (kind == CALLBACK_EVENT) {
    HANDLE client = reinterpret_cast<HANDLE>(callback);
    // The handle must refer to an event object, not just any object. With the duplicate, the
    // client may close its own handle while the port is open; MidiClose, or a failed open, closes
    // ours.
    Ref<KObject> o = ReferenceHandle(client);
    if (!o || o->Kind() != ObjectKind::Event ||
        !DuplicateHandle(GetCurrentProcess(), client, GetCurrentProcess(), &p.event, 0, FALSE, DUPLICATE_SAME_ACCESS))
      return MMSYSERR_INVALPARAM;
  }
  p.callbackKind = kind;
  p.callback = callback;
  p.instance = instance;
  return MMSYSERR_NOERROR;
}

// With the table lock held: opens device `dev` for the port `p`.
MMRESULT OpenDeviceLocked(Table& t, const std::shared_ptr<MidiDevice>& dev, const std::shared_ptr<MidiPort>& p) {
  // Forced failures set through the configuration or QkPlat_MidiFailOpens come first, so they use
  // up their count even while the device is open.
  if (dev->failLeft) {
    dev->failLeft--;
    return dev->failCode;
  }
  if (dev->isOpen) return MMSYSERR_ALLOCATED;
  const MidiBackend* backend = FindMidiBackend(dev->config.backend);
  // Set before the backend is called, since the backend receives the port itself; cleared again if
  // no driver is made. The handle enters the table only once a driver exists.
  p->device = dev;
  p->cookie = t.nextCookie++;
  std::string error = "no backend";
  bool made = false;
  if (p->input) {
    auto& in = static_cast<MidiInPort&>(*p);
    if (backend && backend->createIn) in.driver = backend->createIn(in, &error);
    made = in.driver != nullptr;
  } else {
    auto& out = static_cast<MidiOutPort&>(*p);
    if (backend && backend->createOut) out.driver = backend->createOut(out, &error);
    made = out.driver != nullptr;
  }
  if (!made) {
    fprintf(stderr, "qkplatform: %s cannot open: %s\n", dev->Label().c_str(), error.c_str());
    p->device = nullptr;
    return MMSYSERR_ERROR;
  }
  dev->isOpen = true;
  t.handles.emplace(p->cookie, p);
  return MMSYSERR_NOERROR;
}

// Undoes the table part of OpenDeviceLocked; the table lock must be held and the driver is left to
// the caller.
void ForgetLocked(Table& t, MidiPort& p) {
  t.handles.erase(p.cookie);
  p.device->isOpen = false;
}

// Opens an input, an output or a stream's output.
MMRESULT MidiOpen(const std::shared_ptr<MidiPort>& p, HANDLE* out, UINT id, DWORD_PTR callback, DWORD_PTR instance,
              DWORD flags) {
  if (!out) return MMSYSERR_INVALPARAM;
  // Runs first because it can leave a duplicated event in the port; each later failure goes
  // through `fail`, which closes it.
  MMRESULT r = SetCallback(*p, callback, instance, flags, !p->input, p->input ? MIDI_IO_STATUS : 0);
  if (r) return r;
  if (p->input) static_cast<MidiInPort&>(*p).ioStatus = (flags & MIDI_IO_STATUS) != 0;
  auto fail = [&](MMRESULT code) {
    if (p->event) CloseHandle(p->event);
    p->event = nullptr;
    return code;
  };
  if (!StartMmEngine()) return fail(MMSYSERR_NOMEM);
  {
    auto lock = LockTable();
    Table& t = MidiT();
    auto& devices = p->input ? t.in : t.out;
    if (id == MIDI_MAPPER) {
      // The first device that opens; else the first device's reason.
      r = MMSYSERR_NODRIVER;
      // With device 0 in use and device 1 failing in its backend, the result is device 0's
      // MMSYSERR_ALLOCATED. With no devices it stays MMSYSERR_NODRIVER.
      for (size_t i = 0; i < devices.size(); ++i) {
        MMRESULT e = OpenDeviceLocked(t, devices[i], p);
        if (i == 0 || !e) r = e;
        if (!e) break;
      }
    } else if (id < devices.size()) {
      r = OpenDeviceLocked(t, devices[id], p);
    } else {
      r = MMSYSERR_BADDEVICEID;
    }
  }
  if (r) return fail(r);
  p->openTime = ClockNow();
  bool started = true;
  if (p->input) {
    auto& in = static_cast<MidiInPort&>(*p);
    // Starting happens outside the table lock, with the device already marked open so that nobody
    // else can claim it. The input joins its source's listeners only after a successful start, so
    // the failure path below has no listener to remove.
    started = in.driver->Start();
    if (started && in.device->source) {
      std::lock_guard<std::mutex> wire(in.device->source->wireMu);
      in.device->source->listeners.push_back(&in);
    }
  } else {
    auto& o = static_cast<MidiOutPort&>(*p);
    if (o.stream) started = o.stream->Start();
  }
  if (!started) {
    {
      auto lock = LockTable();
      ForgetLocked(MidiT(), *p);
    }
    if (p->input) static_cast<MidiInPort&>(*p).driver->Stop();
    else static_cast<MidiOutPort&>(*p).driver->Stop();
    return fail(MMSYSERR_NOMEM);
  }
  p->device->opens++;
  *out = p->Handle();
  // The handle is stored in *out before the open message is queued.
  p->Notify(p->input ? MIM_OPEN : MOM_OPEN, 0, 0);
  return MMSYSERR_NOERROR;
}

// Refuses while an input still holds queued buffers or a stream is busy; midiInReset hands an
// input's buffers back first. After that point the close cannot fail.
MMRESULT MidiClose(bool input, HANDLE h) {
  std::shared_ptr<MidiPort> p;
  {
    auto lock = LockTable();
    Table& t = MidiT();
    auto it = t.handles.find(uint64_t(uintptr_t(h)));
    if (it == t.handles.end() || it->second->input != input) return MMSYSERR_INVALHANDLE;
    p = it->second;
    std::lock_guard<std::mutex> portLock(p->mu);
    bool busy = input ? !static_cast<MidiInPort&>(*p).queue.empty()
                      : static_cast<MidiOutPort&>(*p).stream && static_cast<MidiOutPort&>(*p).stream->BusyLocked();
    if (busy) return MIDIERR_STILLPLAYING;
    // Marked under the port's lock, so a caller that found the port earlier gets
    // MMSYSERR_INVALHANDLE from WithPort, and Receive drops late data. Erasing the handle makes a
    // second close fail.
    p->closed = true;
    t.handles.erase(it);
  }
  if (input) {
    auto& in = static_cast<MidiInPort&>(*p);
    if (in.device->source) {
      // Taken after the port's lock was released: DeliverLocked holds wireMu while Receive locks
      // the input, so the opposite order could deadlock. The list holds raw pointers, so the input
      // must leave it before the port can go away.
      std::lock_guard<std::mutex> wire(in.device->source->wireMu);
      auto& l = in.device->source->listeners;
      l.erase(std::remove(l.begin(), l.end(), &in), l.end());
    }
    in.driver->Stop();
  } else {
    auto& o = static_cast<MidiOutPort&>(*p);
    // The stream stops before the driver it sends through.
    if (o.stream) o.stream->Stop();
    o.driver->Stop();
  }
  {
    // The device is freed only after its driver has stopped; until then another open gets
    // MMSYSERR_ALLOCATED.
    auto lock = LockTable();
    p->device->isOpen = false;
  }
  p->Notify(input ? MIM_CLOSE : MOM_CLOSE, 0, 0);
  if (p->callbackKind == CALLBACK_FUNCTION) EngineEndLane(p->Owner());  // after the close message
  // Closed last, since the close message above still signals this event.
  if (p->event) CloseHandle(p->event);
  return MMSYSERR_NOERROR;
}

// Runs `op` on an open port with its lock held; with `returnsHeaders` a function callback has had
// the messages of the headers returned when this returns (unless called on a callback lane).
template <class Port, class Op>
MMRESULT WithPort(const std::shared_ptr<Port>& p, Op op, bool returnsHeaders = false) {
  if (!p) return MMSYSERR_INVALHANDLE;
  MMRESULT r;
  {
    std::lock_guard<std::mutex> lock(p->mu);
    if (p->closed) return MMSYSERR_INVALHANDLE;
    r = op(*p);
  }
  // The port's lock is released by now. A callback may itself call into this port and need that
  // lock, so waiting for it with the lock held would deadlock.
  if (returnsHeaders && p->callbackKind == CALLBACK_FUNCTION) EngineDrainCallbacks(p->Owner());
  return r;
}

MMRESULT Prepare(const std::shared_ptr<MidiPort>& port, LPMIDIHDR h, UINT cb) {
  return WithPort(port, [&](MidiPort&) {
    // An empty buffer length is accepted here and refused when the header is sent or queued.
    // Preparing twice changes nothing.
    if (!h || cb < sizeof(MIDIHDR) || !h->lpData) return MMSYSERR_INVALPARAM;
    SetMidiHeaderFlags(h, MHDR_PREPARED, 0);
    return MMSYSERR_NOERROR;
  });
}

MMRESULT Unprepare(const std::shared_ptr<MidiPort>& port, LPMIDIHDR h, UINT cb) {
  return WithPort(port, [&](MidiPort&) {
    if (!h || cb < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
    // A header still in a queue must keep its memory, so it cannot be unprepared. One that was
    // never prepared succeeds.
    if (MidiHeaderFlags(h) & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    SetMidiHeaderFlags(h, 0, MHDR_PREPARED);
    return MMSYSERR_NOERROR;
  });
}

}  // namespace

// ---- bytes ----------------------------------------------------------------------------------------

int MidiMessageLength(uint8_t status) {
  if (status < 0x80) return 0;
  if (status < 0xC0 || (status >= 0xE0 && status < 0xF0)) return 3;
  if (status < 0xE0) return 2;
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 2;
    case 0xF2:
      return 3;
    case 0xF6:
    case 0xF8:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFE:
    case 0xFF:
      return 1;
    default:
      return 0;  // F0, F7 and the undefined F4, F5, F9, FD
  }
}

// Keeps its state between calls, so a message may be split over several. The bytes 90 3C 40 3E 40
// give 0x403C90 and then, by running status, 0x403E90: status in the low byte, data above it.
void MidiParser::Feed(const uint8_t* data, size_t n, Sink& sink) {
  auto partial = [&] {
    DWORD packed = status_;
    for (int i = 0; i < have_; ++i) packed |= DWORD(data_[i]) << (8 * (i + 1));
    return packed;
  };
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = data[i];
    if (b >= 0xF8) {  // real time: anywhere, changes nothing
      if (MidiMessageLength(b)) {
        sink.ShortMessage(b, 1);
      } else {
        sink.BadMessage(b);
      }
      continue;
    }
    if (b < 0x80) {
      if (sysex_) {
        sink.SysexByte(b);
      } else if (status_) {
        // have_ stays below need_ (1 or 2) between bytes, so data_ never holds more than two.
        data_[have_++] = b;
        if (have_ == need_) {
          sink.ShortMessage(partial(), need_ + 1);
          have_ = 0;
          if (!channel_) status_ = 0;  // system common messages leave no running status
        }
      } else {
        sink.BadMessage(b);
      }
      continue;
    }
    // A status byte ends what was in progress.
    if (sysex_ && b != 0xF7) {
      sysex_ = false;
      sink.SysexEnd(false);
    }
    // Only a message cut off midway is an error: 90 3C followed by a new status reports 0x3C90. A
    // running status with no data yet just ends.
    if (status_ && have_) sink.BadMessage(partial());
    status_ = 0;
    have_ = 0;
    if (b == 0xF0) {
      sysex_ = true;
      sink.SysexByte(b);
    } else if (b == 0xF7) {
      if (sysex_) {
        sysex_ = false;
        sink.SysexByte(b);
        sink.SysexEnd(true);
      } else {
        sink.BadMessage(b);
      }
    } else if (int len = MidiMessageLength(b); len == 0) {
      sink.BadMessage(b);
    } else if (len == 1) {
      sink.ShortMessage(b, 1);
    } else {
      status_ = b;
      channel_ = b < 0xF0;
      need_ = len - 1;
    }
  }
}

void MidiParser::Reset() {
  status_ = 0;
  have_ = 0;
  sysex_ = false;
}

// The acquire load pairs with the release in SetMidiHeaderFlags, so a reader that sees MHDR_DONE
// also sees the dwBytesRecorded stored before it. A misaligned field cannot be accessed this way
// and is copied bytewise, without that guarantee.
DWORD MidiHeaderFlags(const MIDIHDR* h) {
  const DWORD* f = reinterpret_cast<const DWORD*>(reinterpret_cast<const char*>(h) + offsetof(MIDIHDR, dwFlags));
  if (uintptr_t(f) % alignof(DWORD) == 0) return __atomic_load_n(f, __ATOMIC_ACQUIRE);
  DWORD v;
  memcpy(&v, f, sizeof v);
  return v;
}

void SetMidiHeaderFlags(MIDIHDR* h, DWORD set, DWORD clear) {
  DWORD* f = reinterpret_cast<DWORD*>(reinterpret_cast<char*>(h) + offsetof(MIDIHDR, dwFlags));
  if (uintptr_t(f) % alignof(DWORD) == 0) {
    DWORD v = __atomic_load_n(f, __ATOMIC_RELAXED);
    // A failed exchange reloads `v`, so a concurrent change to other bits is kept. Clearing comes
    // before setting: a bit named in both ends up set.
    while (!__atomic_compare_exchange_n(f, &v, (v & ~clear) | set, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    }
    return;
  }
  DWORD v;
  memcpy(&v, f, sizeof v);
  v = (v & ~clear) | set;
  memcpy(f, &v, sizeof v);
}

// ---- devices and ports ------------------------------------------------------------------------------

std::string MidiDevice::Label() const {
  return std::string(config.input ? "MIDI in " : "MIDI out ") + std::to_string(id) + " (" +
         Utf16ToUtf8(config.name) + ")";
}

// An event callback is only signalled and learns nothing of the message. For a function, the
// values are copied into the queued call, so it does not touch the port when it runs.
void MidiPort::Notify(UINT msg, DWORD_PTR p1, DWORD_PTR p2) {
  if (callbackKind == CALLBACK_EVENT) {
    SetEvent(event);
  } else if (callbackKind == CALLBACK_FUNCTION) {
    auto fn = reinterpret_cast<LPMIDICALLBACK>(callback);
    HANDLE h = Handle();
    DWORD_PTR user = instance;
    EngineQueueCallback(Owner(), [fn, h, msg, user, p1, p2] { fn(h, msg, user, p1, p2); });
  }
}

MidiOutPort::MidiOutPort() = default;
MidiOutPort::~MidiOutPort() = default;

// The driver and the looped-back inputs get the same time stamp. Caller holds this port's lock;
// wireMu keeps the listeners from leaving during the loop.
void MidiOutPort::DeliverLocked(const uint8_t* data, size_t n) {
  ULONGLONG now = ClockNow();
  driver->SendLocked(now, data, n);
  std::lock_guard<std::mutex> wire(device->wireMu);
  for (MidiInPort* in : device->listeners) in->Receive(now, data, n);
}

void MidiOutPort::SendShortLocked(DWORD packed) {
  uint8_t b[3] = {uint8_t(packed), uint8_t(packed >> 8), uint8_t(packed >> 16)};
  int n;
  if (b[0] < 0x80) {
    if (runningStatus) {
      // A message that starts with a data byte gets the last channel status put in front. After
      // 0x403C90, the value 0x403E goes out as 90 3E 40. b[2] must be filled before b[1] is
      // overwritten.
      b[2] = b[1];
      b[1] = b[0];
      b[0] = runningStatus;
      n = MidiMessageLength(runningStatus);
    } else {
      n = 1;  // a data byte alone: the receiver reports it
    }
  } else {
    // Statuses without a fixed length, such as F0, still go out as one byte. Real-time bytes (F8
    // and up) leave the running status alone, as in MidiParser.
    n = std::max(1, MidiMessageLength(b[0]));
    if (b[0] < 0xF0) {
      runningStatus = b[0];
    } else if (b[0] < 0xF8) {
      runningStatus = 0;
    }
  }
  if (n == 3 && b[0] >= 0x80 && b[0] < 0xA0) {
    // One slot per channel and note: note 60 on channel nibble 3 is 3 * 128 + 60 = 444. A note-on
    // with velocity 0 counts as off.
    size_t note = size_t(b[0] & 0x0F) * 128 + (b[1] & 0x7F);
    notesOn[note] = (b[0] & 0xF0) == 0x90 && b[2] != 0;
  }
  DeliverLocked(b, size_t(n));
}

void MidiOutPort::SendLongLocked(const uint8_t* data, size_t n) {
  if (n) DeliverLocked(data, n);
}

// Turns slot 444 back into 0x3C83, a note-off with velocity 0. SendShortLocked clears the slot
// itself, and the running status ends up as that of the last note-off.
void MidiOutPort::NotesOffLocked() {
  for (size_t i = 0; i < notesOn.size(); ++i)
    if (notesOn[i]) SendShortLocked(DWORD(0x80 | (i / 128)) | DWORD(i % 128) << 8);
}

void MidiInPort::Receive(ULONGLONG time, const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> lock(mu);
  if (!closed) ReceiveLocked(time, data, n);
}

// Data that arrives before midiInStart or after a stop is dropped. The time is kept in now_ for
// the sink methods the parser calls back.
void MidiInPort::ReceiveLocked(ULONGLONG time, const uint8_t* data, size_t n) {
  if (!started) return;
  now_ = time;
  parser_.Feed(data, n, *this);
}

// Milliseconds since midiInStart; the min makes a time before the start give 0 instead of wrapping
// around.
DWORD MidiInPort::StampMs() const { return DWORD((now_ - std::min(now_, startTime)) / kClockPerMs); }

void MidiInPort::ShortMessage(DWORD packed, int) {
  DWORD stamp = StampMs();
  if (callbackKind != CALLBACK_FUNCTION) return;
  auto fn = reinterpret_cast<LPMIDICALLBACK>(callback);
  HANDLE h = Handle();
  DWORD_PTR user = instance;
  bool status = ioStatus;
  // Counts the short messages queued but not yet delivered. With two waiting, the first call sees
  // 2 and becomes MIM_MOREDATA if MIDI_IO_STATUS was asked for; the second sees 1 and is MIM_DATA.
  // The queued call shares ownership, so the counter outlives the port if need be.
  std::shared_ptr<std::atomic<int>> waiting = pending;
  waiting->fetch_add(1);
  EngineQueueCallback(Owner(), [fn, h, user, packed, stamp, status, waiting] {
    bool more = waiting->fetch_sub(1) > 1;
    fn(h, status && more ? MIM_MOREDATA : MIM_DATA, user, packed, stamp);
  });
}

void MidiInPort::BadMessage(DWORD packed) { Notify(MIM_ERROR, packed, StampMs()); }

void MidiInPort::SysexByte(uint8_t byte) {
  if (queue.empty()) {
    // Logged once per run of lost bytes; the flag clears when a byte finds a buffer again.
    if (!lostSysex_) Debug(device->Label() + ": system-exclusive data found no buffer");
    lostSysex_ = true;
    return;
  }
  lostSysex_ = false;
  Entry& e = queue.front();
  if (e.filled == 0) e.stampMs = StampMs();
  e.data[e.filled++] = char(byte);
  // A full buffer goes back at once and the message continues in the next: 10 bytes into 4-byte
  // buffers give 4, 4 and, from SysexEnd, 2.
  if (e.filled == e.length) ReturnHeadLocked(MIM_LONGDATA);
}

void MidiInPort::SysexEnd(bool complete) {
  // If the last byte exactly filled a buffer it has already been returned, so the untouched next
  // one stays queued.
  if (!queue.empty() && queue.front().filled) ReturnHeadLocked(complete ? MIM_LONGDATA : MIM_LONGERROR);
}

void MidiInPort::ReturnHeadLocked(UINT msg) {
  // Copied because pop_front destroys the entry. The byte count is written before MHDR_DONE, since
  // from then on the client may take the header back.
  Entry e = queue.front();
  queue.pop_front();
  e.header->dwBytesRecorded = e.filled;
  SetMidiHeaderFlags(e.header, MHDR_DONE, MHDR_INQUEUE);
  Notify(msg, DWORD_PTR(e.header), e.filled ? e.stampMs : StampMs());
}

void MidiInPort::StopLocked(bool reset) {
  started = false;
  // Empty buffers have no stamp of their own, so a reset stamps them with the time of the stop.
  // The parser forgets a half-received message, so its rest is not joined to data after the next
  // start.
  now_ = ClockNow();
  parser_.Reset();
  if (reset) {
    while (!queue.empty()) ReturnHeadLocked(MIM_LONGDATA);
    driver->ResetLocked();
  } else if (!queue.empty() && queue.front().filled) {
    // A plain stop returns just the partly filled head; empty buffers wait for the next start.
    ReturnHeadLocked(MIM_LONGDATA);
  }
}

void InstallMidiDevices(const MmConfig& c) {
  std::lock_guard<std::mutex> lock(TableMutex());
  Table& t = MidiT();
  t.out.clear();
  t.in.clear();
  // Outputs are built first because an input's loopFrom is an index into them. A negative or too
  // large index leaves the input without a source.
  for (const MidiDeviceConfig& d : c.midiOut) {
    auto dev = std::make_shared<MidiDevice>();
    dev->config = d;
    dev->id = UINT(t.out.size());
    dev->failLeft = d.failCount;
    dev->failCode = d.failCode;
    t.out.push_back(std::move(dev));
  }
  for (const MidiDeviceConfig& d : c.midiIn) {
    auto dev = std::make_shared<MidiDevice>();
    dev->config = d;
    dev->id = UINT(t.in.size());
    dev->failLeft = d.failCount;
    dev->failCode = d.failCode;
    if (d.loopFrom >= 0 && size_t(d.loopFrom) < t.out.size()) dev->source = t.out[size_t(d.loopFrom)];
    t.in.push_back(std::move(dev));
  }
  t.made.store(true, std::memory_order_release);
}

// Locks the mutex directly, so asking does not cause the table to be made; before that there are
// no handles and the answer is false.
bool MidiHandlesOpen() {
  std::lock_guard<std::mutex> lock(TableMutex());
  return !MidiT().handles.empty();
}

// Opens the output of a stream (mm_midistream.cpp).
MMRESULT OpenMidiStream(HANDLE* out, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  auto p = std::make_shared<MidiOutPort>();
  // The stream must exist before MidiOpen, which starts it along with the port; its presence also
  // marks the handle as a stream's.
  p->stream = std::make_unique<MidiStream>(*p);
  return MidiOpen(p, out, id, callback, instance, flags);
}

// The output port of a stream's handle, or null.
std::shared_ptr<MidiOutPort> FindMidiStream(HANDLE h) {
  std::shared_ptr<MidiOutPort> p = FindOut(h);
  return p && p->stream ? p : nullptr;
}

MMRESULT CloseMidiStream(HANDLE h) {
  if (!FindMidiStream(h)) return MMSYSERR_INVALHANDLE;
  return MidiClose(false, h);
}

}  // namespace qkplat

using namespace qkplat;

#define AS_HANDLE(h) reinterpret_cast<HANDLE>(h)

QKPLAT_API UINT midiOutGetNumDevs(void) {
  auto lock = LockTable();
  return UINT(MidiT().out.size());
}

QKPLAT_API MMRESULT midiOutGetDevCapsW(UINT_PTR uDeviceID, LPMIDIOUTCAPSW pmoc, UINT cbmoc) {
  return GetCaps(false, uDeviceID, pmoc, cbmoc);
}

QKPLAT_API MMRESULT midiOutOpen(LPHMIDIOUT phmo, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                                DWORD fdwOpen) {
  HANDLE h = nullptr;
  // A null phmo is passed on as null so that MidiOpen reports it; *phmo is written only on
  // success.
  MMRESULT r = MidiOpen(std::make_shared<MidiOutPort>(), phmo ? &h : nullptr, uDeviceID, dwCallback, dwInstance, fdwOpen);
  if (!r) *phmo = reinterpret_cast<HMIDIOUT>(h);
  return r;
}

QKPLAT_API MMRESULT midiOutClose(HMIDIOUT hmo) { return MidiClose(false, AS_HANDLE(hmo)); }

QKPLAT_API MMRESULT midiOutPrepareHeader(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh) {
  return Prepare(FindOut(AS_HANDLE(hmo)), pmh, cbmh);
}

QKPLAT_API MMRESULT midiOutUnprepareHeader(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh) {
  return Unprepare(FindOut(AS_HANDLE(hmo)), pmh, cbmh);
}

QKPLAT_API MMRESULT midiOutShortMsg(HMIDIOUT hmo, DWORD dwMsg) {
  return WithPort(FindOut(AS_HANDLE(hmo)), [&](MidiOutPort& p) {
    p.SendShortLocked(dwMsg);
    return MMSYSERR_NOERROR;
  });
}

QKPLAT_API MMRESULT midiOutLongMsg(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh) {
  return WithPort(FindOut(AS_HANDLE(hmo)), [&](MidiOutPort& p) {
    if (!pmh || cbmh < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
    DWORD f = MidiHeaderFlags(pmh);
    if (!(f & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    if (f & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    if (!pmh->lpData || !pmh->dwBufferLength) return MMSYSERR_INVALPARAM;
    SetMidiHeaderFlags(pmh, MHDR_INQUEUE, MHDR_DONE | MHDR_ISSTRM);
    // The buffer is delivered before this call returns, so the header is in the queue only for the
    // length of the send. MHDR_DONE is set before MOM_DONE is queued, so the callback finds the
    // header finished.
    p.SendLongLocked(reinterpret_cast<const uint8_t*>(pmh->lpData), pmh->dwBufferLength);
    SetMidiHeaderFlags(pmh, MHDR_DONE, MHDR_INQUEUE);
    p.Notify(MOM_DONE, DWORD_PTR(pmh), 0);
    return MMSYSERR_NOERROR;
  });
}

QKPLAT_API MMRESULT midiOutReset(HMIDIOUT hmo) {
  return WithPort(FindOut(AS_HANDLE(hmo)), [&](MidiOutPort& p) {
    if (p.stream) {
      p.stream->StopLocked();
    } else {
      p.NotesOffLocked();
    }
    return MMSYSERR_NOERROR;
  }, true);
}

QKPLAT_API UINT midiInGetNumDevs(void) {
  auto lock = LockTable();
  return UINT(MidiT().in.size());
}

QKPLAT_API MMRESULT midiInGetDevCapsW(UINT_PTR uDeviceID, LPMIDIINCAPSW pmic, UINT cbmic) {
  return GetCaps(true, uDeviceID, pmic, cbmic);
}

QKPLAT_API MMRESULT midiInOpen(LPHMIDIIN phmi, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                               DWORD fdwOpen) {
  HANDLE h = nullptr;
  auto p = std::make_shared<MidiInPort>();
  // Must precede MidiOpen, which chooses the device list, the permitted flags and the port casts
  // by it.
  p->input = true;
  MMRESULT r = MidiOpen(p, phmi ? &h : nullptr, uDeviceID, dwCallback, dwInstance, fdwOpen);
  if (!r) *phmi = reinterpret_cast<HMIDIIN>(h);
  return r;
}

QKPLAT_API MMRESULT midiInClose(HMIDIIN hmi) { return MidiClose(true, AS_HANDLE(hmi)); }

QKPLAT_API MMRESULT midiInPrepareHeader(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh) {
  return Prepare(FindIn(AS_HANDLE(hmi)), pmh, cbmh);
}

QKPLAT_API MMRESULT midiInUnprepareHeader(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh) {
  return Unprepare(FindIn(AS_HANDLE(hmi)), pmh, cbmh);
}

QKPLAT_API MMRESULT midiInAddBuffer(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh) {
  return WithPort(FindIn(AS_HANDLE(hmi)), [&](MidiInPort& p) {
    if (!pmh || cbmh < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
    DWORD f = MidiHeaderFlags(pmh);
    if (!(f & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    if (f & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    if (!pmh->lpData || !pmh->dwBufferLength) return MMSYSERR_INVALPARAM;
    pmh->dwBytesRecorded = 0;
    SetMidiHeaderFlags(pmh, MHDR_INQUEUE, MHDR_DONE);
    // The entry keeps its own copy of the buffer pointer and length, so later changes to those
    // header fields have no effect on recording. Buffers may be added before midiInStart.
    p.queue.push_back({pmh, pmh->lpData, pmh->dwBufferLength, 0, 0});
    return MMSYSERR_NOERROR;
  });
}

QKPLAT_API MMRESULT midiInStart(HMIDIIN hmi) {
  return WithPort(FindIn(AS_HANDLE(hmi)), [&](MidiInPort& p) {
    // A second start while running keeps the original start time, so the stamps do not jump back
    // to 0.
    if (!p.started) {
      p.started = true;
      p.startTime = ClockNow();
      p.driver->StartedLocked();
    }
    return MMSYSERR_NOERROR;
  });
}

QKPLAT_API MMRESULT midiInStop(HMIDIIN hmi) {
  return WithPort(FindIn(AS_HANDLE(hmi)), [&](MidiInPort& p) {
    p.StopLocked(false);
    return MMSYSERR_NOERROR;
  }, true);
}

QKPLAT_API MMRESULT midiInReset(HMIDIIN hmi) {
  return WithPort(FindIn(AS_HANDLE(hmi)), [&](MidiInPort& p) {
    p.StopLocked(true);
    return MMSYSERR_NOERROR;
  }, true);
}

QKPLAT_API MMRESULT QkPlat_MidiFailOpens(BOOL input, UINT id, UINT count, MMRESULT code) {
  auto lock = LockTable();
  auto& devices = input ? MidiT().in : MidiT().out;
  if (id >= devices.size()) return MMSYSERR_BADDEVICEID;
  // A forced "failure" with code 0 would look like a successful open with no driver behind it. A
  // count of 0 ends the forced failures; attempts through the mapper use up the count too.
  if (count && code == MMSYSERR_NOERROR) return MMSYSERR_INVALPARAM;
  devices[id]->failLeft = count;
  devices[id]->failCode = code;
  return MMSYSERR_NOERROR;
}

#undef AS_HANDLE
