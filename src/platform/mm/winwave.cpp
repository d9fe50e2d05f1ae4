// The wave-out and wave-in calls over the device table (see winmm.h and mm_wave.h).
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/core/winsys.h"
#include "platform/files/winfile_internal.h"
#include "platform/mm/mm_wave.h"
#include "platform/mm/winmm_engine.h"
#include "platform/sync/winobj_internal.h"
#include "platform/text/wintext.h"

namespace qkplat QKPLAT_EXPORT {

void StopSystemSound();  // winsound.cpp
// winmidi.cpp: the MIDI devices of a new configuration (called with the wave table's lock held),
// and whether a MIDI handle is open.
void InstallMidiDevices(const MmConfig& c);
void AddAlsaDevices(MmConfig* c);  // mm_alsa_pcm.cpp
bool MidiHandlesOpen();

namespace {

constexpr WORD kMapperMid = 1, kMapperPid = 2;
constexpr char16_t kWaveMapperName[] = u"Sound Mapper";
// Handles are looked up by their cookie. The first one lies above the 32-bit range, so a handle
// passed where a device id is expected matches neither a device index nor the 32-bit WAVE_MAPPER
// value.
constexpr uint64_t kWaveFirstCookie = 0x5A0000000ull;

// `handles` owns a reference to each open stream, while the device lists are indexed by device id.
// `nextCookie` only grows, even across a new configuration, so the value of a closed handle does
// not come to name a later stream.
struct WaveTable {
  bool made = false;
  std::vector<std::shared_ptr<WaveDevice>> out, in;
  std::unordered_map<uint64_t, std::shared_ptr<WaveStream>> handles;
  uint64_t nextCookie = kWaveFirstCookie;
};

// Guards the table and the devices' open slots. Where both locks are held, this one is taken first
// and the stream's `mu` second (see WaveClose), so do not take it while holding a stream's lock.
std::mutex& WaveTableMutex() {
  static auto* m = new std::mutex;
  return *m;
}
WaveTable& WaveT() {
  static auto* t = new WaveTable;  // never destroyed: engine threads may outlive static objects
  return *t;
}

// Replaces both device lists; an id is the device's index in its own list, so outputs and inputs
// each count from 0. Handles are left alone, which is why QkPlat_MmLoadConfig first makes sure
// that none is open.
void InstallLocked(WaveTable& t, const MmConfig& c) {
  t.out.clear();
  t.in.clear();
  for (const auto* list : {&c.waveOut, &c.waveIn}) {
    auto& devices = list == &c.waveOut ? t.out : t.in;
    for (const WaveDeviceConfig& d : *list) {
      auto dev = std::make_shared<WaveDevice>();
      dev->config = d;
      dev->id = UINT(devices.size());
      dev->failLeft = d.failCount;
      dev->failCode = d.failCode;
      // Built once here so that the underrun and overrun notes can print it without allocating a
      // string.
      dev->label = dev->Label();
      devices.push_back(std::move(dev));
    }
  }
  InstallMidiDevices(c);
  t.made = true;
}

// The configuration of QK_MM_CONFIG, or the default.
MmConfig ConfigFromEnvironment() {
  const char* file = getenv("QK_MM_CONFIG");
  if (file && *file) {
    MmConfig c;
    std::string error;
    if (ReadMmConfig(file, &c, &error)) return c;
    fprintf(stderr, "qkplatform: QK_MM_CONFIG: %s; using the default devices\n", error.c_str());
  }
  MmConfig c = DefaultMmConfig();
  AddAlsaDevices(&c);
  return c;
}

// The table lock must be held. The first caller pays for reading the configuration; code that only
// looks up handles uses WaveT() directly, since no handle can exist before the devices do.
WaveTable& TableLocked() {
  WaveTable& t = WaveT();
  if (!t.made) InstallLocked(t, ConfigFromEnvironment());
  return t;
}

std::vector<std::shared_ptr<WaveDevice>>& DevicesLocked(bool input) {
  WaveTable& t = TableLocked();
  return input ? t.in : t.out;
}

// The open stream of a handle of that direction, or null.
std::shared_ptr<WaveStream> Find(bool input, HANDLE h) {
  std::lock_guard<std::mutex> lock(WaveTableMutex());
  WaveTable& t = WaveT();
  auto it = t.handles.find(uint64_t(uintptr_t(h)));
  if (it == t.handles.end() || it->second->input != input) return nullptr;
  return it->second;
}


// Changes the bits in one atomic step, so a change of other bits by another thread is not lost; a
// failed exchange reloads `v` and tries again. A bit in both masks ends up set. The release order
// pairs with the acquire in Flags(), so whoever sees WHDR_DONE also sees the data written before
// it.
void SetFlags(WAVEHDR* h, DWORD set, DWORD clear) {
  std::atomic_ref<DWORD> flags(h->dwFlags);
  DWORD v = flags.load(std::memory_order_relaxed);
  while (!flags.compare_exchange_weak(v, (v & ~clear) | set, std::memory_order_release, std::memory_order_relaxed)) {
  }
}
DWORD Flags(WAVEHDR* h) { return std::atomic_ref<DWORD>(h->dwFlags).load(std::memory_order_acquire); }

// ---- capabilities -------------------------------------------------------------------------

template <class Caps>
void FillCaps(const WaveDeviceConfig& d, Caps* c) {
  *c = Caps{};
  c->wMid = d.mid;
  c->wPid = d.pid;
  c->vDriverVersion = d.version;
  // Copies at most MAXPNAMELEN - 1 characters and the terminator, so a longer device name is cut.
  lstrcpynW(c->szPname, d.name.c_str(), MAXPNAMELEN);
  c->dwFormats = d.formats;
  c->wChannels = d.channels;
  // The output and input capability structures share this template; the field is filled only where
  // the structure has it.
  if constexpr (requires { c->dwSupport; }) c->dwSupport = d.support;
}

template <class Caps>
MMRESULT WaveGetCaps(bool input, UINT_PTR id, Caps* caps, UINT cb) {
  if (!caps) return MMSYSERR_INVALPARAM;
  WaveDeviceConfig d;
  {
    std::lock_guard<std::mutex> lock(WaveTableMutex());
    auto& devices = DevicesLocked(input);
    WaveTable& t = WaveT();
    // The mapper id is a 32-bit -1. A caller that widened it with its sign passes a 64-bit -1,
    // which is a different UINT_PTR, so both are accepted.
    if (id == WAVE_MAPPER || id == UINT_PTR(-1)) {
      if (devices.empty()) return MMSYSERR_NODRIVER;
      d = devices[0]->config;
      d.name = kWaveMapperName;
      d.mid = kMapperMid;
      d.pid = kMapperPid;
      d.version = 0x100;
      // The mapper offers what some device can do: the union of the format bits and the largest
      // channel count. With a 1-channel and a 2-channel device it reports 2. The remaining fields,
      // such as the support bits, come from device 0.
      for (const auto& dev : devices) {
        d.formats |= dev->config.formats;
        d.channels = std::max(d.channels, dev->config.channels);
      }
    } else if (id < devices.size()) {
      d = devices[id]->config;
    } else {
      // A handle stands for its device.
      auto it = t.handles.find(uint64_t(id));
      if (it == t.handles.end() || it->second->input != input) return MMSYSERR_BADDEVICEID;
      d = it->second->device->config;
    }
  }
  Caps full;
  FillCaps(d, &full);
  // A smaller `cb` gets just the leading bytes of the structure, and a larger one leaves the bytes
  // beyond it untouched.
  memcpy(caps, &full, std::min<size_t>(cb, sizeof full));
  return MMSYSERR_NOERROR;
}

// ---- open and close -------------------------------------------------------------------------

// With the table lock held: opens `dev` for the stream `s` (format and callback set).
MMRESULT WaveOpenDeviceLocked(WaveTable& t, const std::shared_ptr<WaveDevice>& dev, const std::shared_ptr<WaveStream>& s) {
  // Forced failures set by QkPlat_WaveFailOpens come before the other checks and are used up one
  // per attempt: with failLeft 2 the next two attempts return failCode and the third goes on
  // normally.
  if (dev->failLeft) {
    dev->failLeft--;
    return dev->failCode;
  }
  // Takes the lowest free slot: with open = {A, null, B} the new stream gets slot 1. On an
  // exclusive device a slot above 0 means that slot 0 is in use, so the open is refused.
  UINT slot = 0;
  while (slot < dev->open.size() && dev->open[slot]) ++slot;
  if (slot > 0 && dev->config.exclusive) return MMSYSERR_ALLOCATED;
  const WaveBackend* backend = FindWaveBackend(dev->config.backend);
  // The device, slot and cookie are set before the backend's create call, which receives the
  // stream. If it fails, the stream has not yet entered the slot list or the handle table, so
  // clearing `device` is enough; the cookie is simply skipped.
  s->device = dev;
  s->slot = slot;
  s->cookie = t.nextCookie++;
  std::string error = "no backend";
  std::unique_ptr<WaveDriver> driver = backend ? backend->create(*s, &error) : nullptr;
  if (!driver) {
    fprintf(stderr, "qkplatform: %s cannot open: %s\n", dev->Label().c_str(), error.c_str());
    s->device = nullptr;
    return MMSYSERR_ERROR;
  }
  s->driver = std::move(driver);
  if (slot == dev->open.size()) dev->open.push_back(nullptr);
  // A raw pointer; the handle table holds the reference. WaveForgetLocked must clear it before the
  // stream goes away.
  dev->open[slot] = s.get();
  t.handles.emplace(s->cookie, s);
  return MMSYSERR_NOERROR;
}

// With the table lock held: takes a stream out of the table.
void WaveForgetLocked(WaveTable& t, WaveStream& s) {
  t.handles.erase(s.cookie);
  auto& open = s.device->open;
  if (s.slot < open.size() && open[s.slot] == &s) open[s.slot] = nullptr;
  while (!open.empty() && !open.back()) open.pop_back();
}

MMRESULT WaveOpen(bool input, HANDLE* out, UINT id, LPCWAVEFORMATEX pwfx, DWORD_PTR callback, DWORD_PTR instance,
              DWORD flags) {
  constexpr DWORD kFlags = WAVE_FORMAT_QUERY | WAVE_ALLOWSYNC | WAVE_MAPPED | WAVE_FORMAT_DIRECT | CALLBACK_TYPEMASK;
  DWORD kind = flags & CALLBACK_TYPEMASK;
  if ((flags & ~kFlags) || (kind != CALLBACK_NULL && kind != CALLBACK_FUNCTION && kind != CALLBACK_EVENT))
    return MMSYSERR_INVALFLAG;
  bool query = (flags & WAVE_FORMAT_QUERY) != 0;
  if (!pwfx || (!query && !out)) return MMSYSERR_INVALPARAM;
  SampleFormat format;
  // The result is kept and used only once the device is known, so a bad device id is reported
  // ahead of a malformed format.
  bool wellFormed = ParseWaveFormat(pwfx, 0, &format);

  auto s = std::make_shared<WaveStream>();
  // A format query opens nothing: it skips the callback checks and the engine, and later stops at
  // the first device that accepts the format.
  if (!query) {
    if (kind == CALLBACK_FUNCTION && !callback) return MMSYSERR_INVALPARAM;
    if (kind == CALLBACK_EVENT) {
      HANDLE client = reinterpret_cast<HANDLE>(callback);
      Ref<KObject> o = ReferenceHandle(client);
      // The stream keeps its own duplicate of the event, so it can go on signalling after the
      // client has closed its handle. From here on, a failure has to close the duplicate.
      if (!o || o->Kind() != ObjectKind::Event ||
          !DuplicateHandle(GetCurrentProcess(), client, GetCurrentProcess(), &s->event, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return MMSYSERR_INVALPARAM;
    }
    if (!StartMmEngine()) {
      if (s->event) CloseHandle(s->event);
      return MMSYSERR_NOMEM;
    }
    s->input = input;
    s->format = format;
    s->align = format.BlockAlign();
    s->callbackKind = kind;
    s->callback = callback;
    s->instance = instance;
    s->running = !input;  // an output opens playing, an input stopped
  }

  MMRESULT result = MMSYSERR_NOERROR;
  {
    std::lock_guard<std::mutex> lock(WaveTableMutex());
    WaveTable& t = TableLocked();
    auto& devices = input ? t.in : t.out;
    std::vector<std::shared_ptr<WaveDevice>> candidates;
    // The mapper tries the devices in id order until one opens; an explicit id leaves a single
    // candidate.
    if (id == WAVE_MAPPER) {
      if (devices.empty()) result = MMSYSERR_NODRIVER;
      candidates = devices;
    } else if (id < devices.size()) {
      candidates.push_back(devices[id]);
    } else {
      result = MMSYSERR_BADDEVICEID;
    }
    if (!result) {
      result = WAVERR_BADFORMAT;
      for (const auto& dev : candidates) {
        if (!wellFormed || !dev->config.rule.Accepts(format)) continue;
        const WaveBackend* backend = FindWaveBackend(dev->config.backend);
        if (backend && backend->accepts && !backend->accepts(dev->config, format)) continue;
        if (query) {
          result = MMSYSERR_NOERROR;
          break;
        }
        MMRESULT r = WaveOpenDeviceLocked(t, dev, s);
        // Keeps the first real failure unless a later device succeeds. If device 0 is busy
        // (MMSYSERR_ALLOCATED) and device 1 fails with MMSYSERR_ERROR, the caller gets
        // MMSYSERR_ALLOCATED; if device 1 opens, it gets success. WAVERR_BADFORMAT remains when no
        // device took the format.
        if (r == MMSYSERR_NOERROR || result == WAVERR_BADFORMAT) result = r;
        if (r == MMSYSERR_NOERROR) break;
      }
    }
  }
  if (query || result) {
    if (s->event) CloseHandle(s->event);
    return result;
  }
  // Started after the table lock is released. The stream is already registered, so a failure has
  // to take it out of the table again before the driver is stopped.
  if (!s->driver->Start()) {
    std::lock_guard<std::mutex> lock(WaveTableMutex());
    WaveForgetLocked(WaveT(), *s);
    s->driver->Stop();
    CloseHandle(s->event);
    return MMSYSERR_NOMEM;
  }
  if (kind == CALLBACK_EVENT && s->driver->Paced()) {
    Ref<KObject> o = ReferenceHandle(s->event);
    if (Waitable* w = o ? o->AsWaitable() : nullptr) AddPacer(w, s);
  }
  s->device->opens++;
  *out = s->Handle();
  s->Notify(input ? WIM_OPEN : WOM_OPEN, nullptr);
  return MMSYSERR_NOERROR;
}

MMRESULT WaveClose(bool input, HANDLE h) {
  std::shared_ptr<WaveStream> s;
  {
    std::lock_guard<std::mutex> lock(WaveTableMutex());
    WaveTable& t = WaveT();
    auto it = t.handles.find(uint64_t(uintptr_t(h)));
    if (it == t.handles.end() || it->second->input != input) return MMSYSERR_INVALHANDLE;
    s = it->second;
    // Both locks are held while the queue is tested and `closed` is set, so no header can be
    // queued in between. A stream with queued headers stays open and usable. Of two threads
    // closing one handle, the second finds it gone and gets MMSYSERR_INVALHANDLE.
    std::lock_guard<std::mutex> streamLock(s->mu);
    if (!s->queue.empty()) return WAVERR_STILLPLAYING;
    s->closed = true;
    t.handles.erase(it);
  }
  // Neither lock is held here. The device slot stays taken until the driver has stopped, so an
  // exclusive device refuses a new open in the meantime.
  s->driver->Stop();  // no work of the driver after this
  {
    std::lock_guard<std::mutex> lock(WaveTableMutex());
    WaveForgetLocked(WaveT(), *s);
  }
  s->Notify(input ? WIM_CLOSE : WOM_CLOSE, nullptr);
  if (s->callbackKind == CALLBACK_FUNCTION) EngineEndLane(s->Owner());  // after the close message
  // The event goes last: the close message above still signals it, and the pacer is registered on
  // its object.
  if (s->event) {
    Ref<KObject> o = ReferenceHandle(s->event);
    if (Waitable* w = o ? o->AsWaitable() : nullptr) RemovePacer(w, s.get());
    CloseHandle(s->event);
  }
  return MMSYSERR_NOERROR;
}

// ---- headers ----------------------------------------------------------------------------------

// Runs `op` on the open stream of `h` with its lock held. With `returnsHeaders` (reset, stop) a
// function callback has received the messages of the headers returned when this returns, as a
// driver calls it before such a call returns (unless this runs on a callback lane).
template <class Op>
MMRESULT WithStream(bool input, HANDLE h, Op op, bool returnsHeaders = false) {
  std::shared_ptr<WaveStream> s = Find(input, h);
  if (!s) return MMSYSERR_INVALHANDLE;
  MMRESULT r;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->closed) return MMSYSERR_INVALHANDLE;
    r = op(*s);
  }
  // The drain comes after the stream's lock is released. A callback may call back into these
  // functions and take that lock, so waiting for it with the lock held could deadlock.
  if (returnsHeaders && s->callbackKind == CALLBACK_FUNCTION) EngineDrainCallbacks(s->Owner());
  return r;
}

// Preparing only sets the flag that Queue asks for; no memory is locked or copied, and preparing a
// header twice is harmless.
MMRESULT WavePrepare(bool input, HANDLE h, LPWAVEHDR pwh, UINT cb) {
  return WithStream(input, h, [&](WaveStream&) {
    if (!pwh || cb < sizeof(WAVEHDR) || !pwh->lpData) return MMSYSERR_INVALPARAM;
    SetFlags(pwh, WHDR_PREPARED, 0);
    return MMSYSERR_NOERROR;
  });
}

MMRESULT WaveUnprepare(bool input, HANDLE h, LPWAVEHDR pwh, UINT cb) {
  return WithStream(input, h, [&](WaveStream&) {
    if (!pwh || cb < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    DWORD f = Flags(pwh);
    // A queued header is still in use by the driver, so it cannot be unprepared. One that was
    // never prepared passes and succeeds.
    if (f & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    SetFlags(pwh, 0, WHDR_PREPARED);
    return MMSYSERR_NOERROR;
  });
}

MMRESULT Queue(bool input, HANDLE h, LPWAVEHDR pwh, UINT cb) {
  return WithStream(input, h, [&](WaveStream& s) {
    if (!pwh || cb < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    DWORD f = Flags(pwh);
    if (!(f & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (f & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    // Devices move whole frames: a header's bytes after its last whole frame are neither played
    // nor recorded into (so the next header starts on a frame); a recording header needs room for
    // a frame.
    if (!pwh->lpData || (input && pwh->dwBufferLength < s.align)) return MMSYSERR_INVALPARAM;
    if (input) pwh->dwBytesRecorded = 0;
    // The flags are set before the entry is queued and the driver told, so completion finds
    // WHDR_INQUEUE to clear and WHDR_DONE marks only this round.
    SetFlags(pwh, WHDR_INQUEUE, WHDR_DONE);
    // The length is rounded down to whole frames: 1003 bytes with 4-byte frames queue 1000. An
    // output header shorter than a frame gets length 0, and TakeLocked returns it without moving
    // data.
    s.queue.push_back({pwh, pwh->lpData, pwh->dwBufferLength - pwh->dwBufferLength % s.align, 0});
    s.driver->ChangedLocked();
    return MMSYSERR_NOERROR;
  });
}

MMRESULT Position(bool input, HANDLE h, LPMMTIME pmmt, UINT cb) {
  return WithStream(input, h, [&](WaveStream& s) {
    if (!pmmt || cb < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
    s.driver->CatchUpLocked();
    const WaveDeviceConfig& c = s.device->config;
    // The configured starting offset is cut to whole frames, so 10 bytes with 4-byte frames count
    // as 8, and is added to the stream's own position.
    uint64_t start = c.startBytes - c.startBytes % s.align;
    uint64_t bytes = start + s.position;
    // A device answers only in the units it lists. If the requested one is not among them, its
    // first unit is used, and `wType` is rewritten so that the caller can tell which field of the
    // union was filled.
    UINT unit = c.units[0];
    for (UINT u : c.units)
      if (u == pmmt->wType) unit = u;
    pmmt->wType = unit;
    if (unit == TIME_BYTES) {
      pmmt->u.cb = DWORD(bytes);
    } else if (unit == TIME_SAMPLES) {
      pmmt->u.sample = DWORD(bytes / s.align);
    } else {
      // The 128-bit product keeps frames * 1000 from overflowing. For example, 176400 bytes of
      // 4-byte frames at 44100 Hz are 44100 frames, hence 1000 ms. The final cast keeps the low 32
      // bits, so a long-running position wraps, as the byte and sample counts do.
      pmmt->u.ms = DWORD(uint64_t((unsigned __int128)(bytes / s.align) * 1000 / s.format.rate));
    }
    return MMSYSERR_NOERROR;
  });
}

// Asks the driver for the position at a given clock time instead of now, and returns whole frames
// including the starting offset. `frames` is already 0 when the handle is bad or the driver cannot
// answer.
MMRESULT PositionAt(bool input, HANDLE h, ULONGLONG clockTime, ULONGLONG* frames) {
  if (!frames) return MMSYSERR_INVALPARAM;
  *frames = 0;
  return WithStream(input, h, [&](WaveStream& s) {
    uint64_t bytes = 0;
    if (!s.driver || !s.driver->PositionAtLocked(clockTime, &bytes)) return MMRESULT(MMSYSERR_NOTSUPPORTED);
    const uint64_t start = s.device->config.startBytes - s.device->config.startBytes % s.align;
    *frames = (start + bytes) / s.align;
    return MMRESULT(MMSYSERR_NOERROR);
  });
}

// Returns every queued header done.
void ReturnAllLocked(WaveStream& s) {
  while (!s.queue.empty()) s.CompleteHeadLocked();
}

}  // namespace

std::string WaveDevice::Label() const {
  return std::string(config.input ? "wave-in " : "wave-out ") + std::to_string(id) + " (" + Utf16ToUtf8(config.name) +
         ")";
}

namespace {
// A note of a device's period path, formatted on the stack: no allocation.
__attribute__((format(printf, 1, 2))) void PeriodNote(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n <= 0) return;
  // vsnprintf returns the length the full text would have had. A 600-character note is therefore
  // limited to 511 here, and its last character becomes the newline.
  size_t length = std::min(size_t(n), sizeof line - 1);
  if (line[length - 1] != '\n') line[length - 1] = '\n';  // cut short
  DebugOutputUtf8(line, length);
}
}  // namespace

void NoteUnderrun(WaveStream& s) {
  s.device->underruns++;
  PeriodNote("qkplatform: %s: underrun at byte %llu\n", s.device->label.c_str(),
             static_cast<unsigned long long>(s.position));
}

void NoteOverrun(WaveStream& s, uint64_t lostBytes) {
  s.device->overruns++;
  PeriodNote("qkplatform: %s: overrun, %llu bytes found no buffer\n", s.device->label.c_str(),
             static_cast<unsigned long long>(lostBytes));
}

// Event clients get a bare signal, without the message or header. A function callback is queued on
// the stream's lane, not called here, because CompleteHeadLocked runs with the stream's lock held;
// the queued call carries copies of what it needs and does not touch the stream.
void WaveStream::Notify(UINT msg, WAVEHDR* header) {
  if (callbackKind == CALLBACK_EVENT) {
    SetEvent(event);
  } else if (callbackKind == CALLBACK_FUNCTION) {
    auto fn = reinterpret_cast<LPWAVECALLBACK>(callback);
    HANDLE h = Handle();
    DWORD_PTR user = instance;
    EngineQueueCallback(Owner(),
                        [fn, h, msg, user, header] { fn(h, msg, user, DWORD_PTR(header), 0); });
  }
}

// Takes the stream's lock itself, so it must not be called with that lock held. A closed stream,
// or one without a driver, reports that it has no deadline.
ULONGLONG WaveStream::Pace() {
  std::lock_guard<std::mutex> lock(mu);
  if (closed || !driver) return kNoClockDeadline;
  return driver->PaceLocked();
}

// Hands up to `bytes` of queued output to `to` in pieces, one per header at most, and returns how
// much there was. A short result means the queue ran dry. The stream's lock must be held.
size_t WaveStream::TakeLocked(size_t bytes, const std::function<void(const void*, size_t)>& to) {
  size_t taken = 0;
  while (!queue.empty()) {
    Entry& e = queue.front();
    // Tested before the request counts as met, so a header that ends exactly with it completes in
    // the same call. With headers of 100 and 50 bytes and a request for 100, the first is returned
    // at once and the second stays at the head.
    if (headDone >= e.length) {
      CompleteHeadLocked();
      continue;
    }
    if (taken == bytes) break;
    size_t n = std::min<size_t>(e.length - headDone, bytes - taken);
    to(e.data + headDone, n);
    headDone += DWORD(n);
    taken += n;
  }
  return taken;
}

// Spreads recorded data over the queued headers and returns the bytes stored; the rest found no
// buffer. Queue admits only input headers with room for a frame, so each pass makes progress.
size_t WaveStream::PutLocked(const void* data, size_t bytes) {
  const char* p = static_cast<const char*>(data);
  size_t stored = 0;
  while (stored < bytes && !queue.empty()) {
    Entry& e = queue.front();
    size_t n = std::min<size_t>(e.length - e.filled, bytes - stored);
    memcpy(e.data + e.filled, p + stored, n);
    e.filled += DWORD(n);
    // A client may look while it fills; what it writes there does not move the device.
    std::atomic_ref<DWORD>(e.header->dwBytesRecorded).store(e.filled, std::memory_order_release);
    stored += n;
    // Completing removes the entry, so `e` must not be used after this.
    if (e.filled >= e.length) CompleteHeadLocked();
  }
  return stored;
}

// Needs a non-empty queue. The header pointer is read before the entry is popped, and the flags
// change before the message goes out, so a client reacting to it finds WHDR_DONE set and
// WHDR_INQUEUE clear and may queue the header again.
void WaveStream::CompleteHeadLocked() {
  WAVEHDR* h = queue.front().header;
  queue.pop_front();
  headDone = 0;
  SetFlags(h, WHDR_DONE, WHDR_INQUEUE);
  Notify(input ? WIM_DATA : WOM_DONE, h);
}

void EnsureMmTable() {
  std::lock_guard<std::mutex> lock(WaveTableMutex());
  TableLocked();
}

}  // namespace qkplat

using namespace qkplat;

#define AS_HANDLE(h) reinterpret_cast<HANDLE>(h)

QKPLAT_API UINT waveOutGetNumDevs(void) {
  std::lock_guard<std::mutex> lock(WaveTableMutex());
  return UINT(DevicesLocked(false).size());
}

QKPLAT_API MMRESULT waveOutGetDevCapsW(UINT_PTR uDeviceID, LPWAVEOUTCAPSW pwoc, UINT cbwoc) {
  return WaveGetCaps(false, uDeviceID, pwoc, cbwoc);
}

QKPLAT_API MMRESULT waveOutOpen(LPHWAVEOUT phwo, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                                DWORD_PTR dwInstance, DWORD fdwOpen) {
  HANDLE h = nullptr;
  // A null `phwo` is passed on as null, so WaveOpen rejects it except for a query. The caller's
  // variable is written only after a real open has succeeded.
  MMRESULT r = WaveOpen(false, phwo ? &h : nullptr, uDeviceID, pwfx, dwCallback, dwInstance, fdwOpen);
  if (!r && phwo && !(fdwOpen & WAVE_FORMAT_QUERY)) *phwo = reinterpret_cast<HWAVEOUT>(h);
  return r;
}

QKPLAT_API MMRESULT waveOutClose(HWAVEOUT hwo) { return WaveClose(false, AS_HANDLE(hwo)); }

QKPLAT_API MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
  return WavePrepare(false, AS_HANDLE(hwo), pwh, cbwh);
}

QKPLAT_API MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
  return WaveUnprepare(false, AS_HANDLE(hwo), pwh, cbwh);
}

QKPLAT_API MMRESULT waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) { return Queue(false, AS_HANDLE(hwo), pwh, cbwh); }

QKPLAT_API MMRESULT waveOutPause(HWAVEOUT hwo) {
  return WithStream(false, AS_HANDLE(hwo), [](WaveStream& s) {
    // The driver catches up while `running` is still true, and is told of the change after it is
    // false; swapping these would make it account for the elapsed time in the wrong state.
    s.driver->CatchUpLocked();
    s.running = false;
    s.driver->ChangedLocked();
    return MMSYSERR_NOERROR;
  });
}

QKPLAT_API MMRESULT waveOutRestart(HWAVEOUT hwo) {
  return WithStream(false, AS_HANDLE(hwo), [](WaveStream& s) {
    s.running = true;
    s.driver->ChangedLocked();
    return MMSYSERR_NOERROR;
  });
}

QKPLAT_API MMRESULT waveOutReset(HWAVEOUT hwo) {
  return WithStream(false, AS_HANDLE(hwo), [](WaveStream& s) {
    s.driver->CatchUpLocked();
    // Unplayed headers come back as done, too. The position restarts at 0, and a paused stream
    // resumes unless the device is configured to keep the pause.
    ReturnAllLocked(s);
    s.position = 0;
    s.resets++;
    if (!s.device->config.resetKeepsPause) s.running = true;
    s.driver->ChangedLocked();
    return MMSYSERR_NOERROR;
  }, true);
}

QKPLAT_API MMRESULT waveOutGetPosition(HWAVEOUT hwo, LPMMTIME pmmt, UINT cbmmt) {
  return Position(false, AS_HANDLE(hwo), pmmt, cbmmt);
}

QKPLAT_API UINT waveInGetNumDevs(void) {
  std::lock_guard<std::mutex> lock(WaveTableMutex());
  return UINT(DevicesLocked(true).size());
}

QKPLAT_API MMRESULT waveInGetDevCapsW(UINT_PTR uDeviceID, LPWAVEINCAPSW pwic, UINT cbwic) {
  return WaveGetCaps(true, uDeviceID, pwic, cbwic);
}

QKPLAT_API MMRESULT waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                               DWORD_PTR dwInstance, DWORD fdwOpen) {
  HANDLE h = nullptr;
  MMRESULT r = WaveOpen(true, phwi ? &h : nullptr, uDeviceID, pwfx, dwCallback, dwInstance, fdwOpen);
  if (!r && phwi && !(fdwOpen & WAVE_FORMAT_QUERY)) *phwi = reinterpret_cast<HWAVEIN>(h);
  return r;
}

QKPLAT_API MMRESULT waveInClose(HWAVEIN hwi) { return WaveClose(true, AS_HANDLE(hwi)); }

QKPLAT_API MMRESULT waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  return WavePrepare(true, AS_HANDLE(hwi), pwh, cbwh);
}

QKPLAT_API MMRESULT waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  return WaveUnprepare(true, AS_HANDLE(hwi), pwh, cbwh);
}

QKPLAT_API MMRESULT waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) { return Queue(true, AS_HANDLE(hwi), pwh, cbwh); }

QKPLAT_API MMRESULT waveInStart(HWAVEIN hwi) {
  return WithStream(true, AS_HANDLE(hwi), [](WaveStream& s) {
    s.running = true;
    s.driver->ChangedLocked();
    return MMSYSERR_NOERROR;
  });
}

QKPLAT_API MMRESULT waveInStop(HWAVEIN hwi) {
  return WithStream(true, AS_HANDLE(hwi), [](WaveStream& s) {
    s.running = false;
    s.driver->ChangedLocked();
    // Only a partly filled head is returned. With three 1000-byte headers and 200 bytes recorded,
    // the first comes back with dwBytesRecorded 200 and the other two stay queued for the next
    // start.
    if (!s.queue.empty() && s.queue.front().filled) s.CompleteHeadLocked();
    return MMSYSERR_NOERROR;
  }, true);
}

QKPLAT_API MMRESULT waveInReset(HWAVEIN hwi) {
  return WithStream(true, AS_HANDLE(hwi), [](WaveStream& s) {
    s.running = false;
    s.driver->ChangedLocked();
    // Unlike a stop, a reset also returns the headers that hold no data.
    ReturnAllLocked(s);
    s.position = 0;
    return MMSYSERR_NOERROR;
  }, true);
}

QKPLAT_API MMRESULT waveInGetPosition(HWAVEIN hwi, LPMMTIME pmmt, UINT cbmmt) {
  return Position(true, AS_HANDLE(hwi), pmmt, cbmmt);
}

QKPLAT_API MMRESULT QkPlat_WavePositionAt(BOOL input, HANDLE wave, ULONGLONG clockTime, ULONGLONG* frames) {
  return PositionAt(input != FALSE, wave, clockTime, frames);
}

// ---- configuration and test controls ----------------------------------------------------------

namespace {
// A call of a device-set change callback in progress (on the calling thread's stack).
struct ChangeCall {
  QKPLAT_MMCHANGEPROC callback;
  void* context;
  std::thread::id thread;
  ChangeCall* next;
};
// The device-set change callbacks. They run without the lock; the calls in progress are listed,
// so that a removal waits for a call of that very callback on another thread, never for a call
// of another one (which may be waiting for something the remover holds) nor for itself.
struct ChangeCallbacks {
  std::mutex lock;
  std::condition_variable done;    // a call ended
  ChangeCall* calling = nullptr;   // calls in progress
  std::vector<std::pair<QKPLAT_MMCHANGEPROC, void*>> list;

  bool Registered(QKPLAT_MMCHANGEPROC callback, void* context) const {
    for (const auto& e : list)
      if (e.first == callback && e.second == context) return true;
    return false;
  }
  // The lock must be held. Calls on the current thread are left out, because a callback that
  // removes itself would otherwise wait for its own end.
  bool CalledElsewhere(QKPLAT_MMCHANGEPROC callback, void* context) const {
    const std::thread::id me = std::this_thread::get_id();
    for (const ChangeCall* c = calling; c; c = c->next)
      if (c->callback == callback && c->context == context && c->thread != me) return true;
    return false;
  }
};
ChangeCallbacks& Changes() {
  static ChangeCallbacks* c = new ChangeCallbacks;  // lives to the end of the process
  return *c;
}
}  // namespace

QKPLAT_API BOOL QkPlat_MmAddChangeCallback(QKPLAT_MMCHANGEPROC callback, void* context) {
  if (!callback) return FALSE;
  ChangeCallbacks& c = Changes();
  std::lock_guard<std::mutex> g(c.lock);
  if (c.Registered(callback, context)) return FALSE;
  try {
    c.list.emplace_back(callback, context);
  } catch (...) {
    return FALSE;
  }
  return TRUE;
}

QKPLAT_API BOOL QkPlat_MmRemoveChangeCallback(QKPLAT_MMCHANGEPROC callback, void* context) {
  ChangeCallbacks& c = Changes();
  std::unique_lock<std::mutex> g(c.lock);
  for (auto it = c.list.begin(); it != c.list.end(); ++it)
    if (it->first == callback && it->second == context) {
      // Erased before the wait, so no new call can begin: NotifyDeviceSetChanged checks the
      // registration under this lock before it lists a call. The wait itself releases the lock,
      // which lets the running call unlink itself.
      c.list.erase(it);
      // A call in progress on another thread ends before the caller may free the context.
      c.done.wait(g, [&] { return !c.CalledElsewhere(callback, context); });
      return TRUE;
    }
  return FALSE;
}

static void NotifyDeviceSetChanged(UINT outputs, UINT inputs) {
  ChangeCallbacks& c = Changes();
  std::vector<std::pair<QKPLAT_MMCHANGEPROC, void*>> list;
  {
    std::lock_guard<std::mutex> g(c.lock);
    list = c.list;  // a copy: callbacks run without the lock, and may add or remove callbacks
  }
  for (const auto& e : list) {
    ChangeCall call{e.first, e.second, std::this_thread::get_id(), nullptr};
    {
      std::lock_guard<std::mutex> g(c.lock);  // one removed by an earlier callback is not called
      if (!c.Registered(e.first, e.second)) continue;
      call.next = c.calling;
      c.calling = &call;
    }
    e.first(e.second, outputs, inputs);
    std::lock_guard<std::mutex> g(c.lock);
    // The entry need not be first, as nested calls or other threads may have added theirs in
    // front. It has to be unlinked before `call` goes out of scope, since the list points into
    // this stack frame.
    ChangeCall** p = &c.calling;
    while (*p != &call) p = &(*p)->next;
    *p = call.next;
    c.done.notify_all();
  }
}

QKPLAT_API MMRESULT QkPlat_MmLoadConfig(LPCWSTR path, LPWSTR error, UINT cchError) {
  MmConfig c;
  std::string why, native;
  DWORD code = 0;
  if (!path) {
    c = ConfigFromEnvironment();
  } else if (!MapFilePath(path, &native, &code)) {
    why = "not a usable path";
  } else if (!ReadMmConfig(native, &c, &why) && why.empty()) {
    why = "cannot be read";
  }
  // A non-empty `why` marks failure, which is why a failed read without a message gets one above.
  // Nothing has been changed at this point, so the current devices stay.
  if (!why.empty()) {
    if (error && cchError) lstrcpynW(error, Utf8ToUtf16(why).c_str(), int(std::min<UINT>(cchError, INT_MAX)));
    return MMSYSERR_INVALPARAM;
  }
  // Done before the table lock is taken and before open handles are checked, so the sound is
  // stopped even if the call then returns MMSYSERR_ALLOCATED.
  StopSystemSound();
  UINT outputs = 0, inputs = 0;
  {
    std::lock_guard<std::mutex> lock(WaveTableMutex());
    WaveTable& t = WaveT();
    if (!t.handles.empty() || MidiHandlesOpen()) return MMSYSERR_ALLOCATED;
    InstallLocked(t, c);
    outputs = UINT(DevicesLocked(false).size());
    inputs = UINT(DevicesLocked(true).size());
  }
  if (error && cchError) error[0] = 0;
  // Runs without the table lock, so a callback may call functions that take it, such as
  // waveOutGetNumDevs. The counts were read under the same lock as the installation and so
  // describe that device set.
  NotifyDeviceSetChanged(outputs, inputs);
  return MMSYSERR_NOERROR;
}

QKPLAT_API MMRESULT QkPlat_WaveGetStats(BOOL input, UINT id, QKPLAT_WAVESTATS* stats) {
  if (!stats || stats->cbSize != sizeof(QKPLAT_WAVESTATS)) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> lock(WaveTableMutex());
  auto& devices = DevicesLocked(input != FALSE);
  if (id >= devices.size()) return MMSYSERR_BADDEVICEID;
  const WaveDevice& d = *devices[id];
  stats->opens = d.opens;
  stats->openHandles = 0;
  // Slots can have gaps, so the non-null ones are counted: {A, null, B} gives 2.
  for (WaveStream* s : d.open) stats->openHandles += s ? 1 : 0;
  stats->underruns = d.underruns;
  stats->overruns = d.overruns;
  return MMSYSERR_NOERROR;
}

QKPLAT_API MMRESULT QkPlat_WaveFailOpens(BOOL input, UINT id, UINT count, MMRESULT code) {
  std::lock_guard<std::mutex> lock(WaveTableMutex());
  auto& devices = DevicesLocked(input != FALSE);
  if (id >= devices.size()) return MMSYSERR_BADDEVICEID;
  // An open that failed with MMSYSERR_NOERROR would look like a success without a stream, so that
  // code is refused. A count of 0 cancels any failures still pending.
  if (count && code == MMSYSERR_NOERROR) return MMSYSERR_INVALPARAM;
  devices[id]->failLeft = count;
  devices[id]->failCode = code;
  return MMSYSERR_NOERROR;
}

#undef AS_HANDLE
