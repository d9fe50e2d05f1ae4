/*
 * Sends the transport's position out as MIDI time code through a handle of the syncout layer.
 * WriteSettings or LoadMTCSettings must supply a device before Open can make the handle and the
 * follow thread; Start and Locate then move running code through Generate, and Close ends the
 * thread before it frees the handle. A position has offset_ added before it becomes a code. The
 * device and clock pointers are shared under lock_, while the state flags and the follower's wait
 * time pass between threads as atomics.
 */
#include "engine/transport/qkmtcout.h"

#include <algorithm>

#include "base/qkmetric.h"

namespace {

constexpr HRESULT kNotEnabled = (HRESULT)0x8004E001u;
constexpr HRESULT kDeviceInUse = (HRESULT)0x80040964u;
constexpr LONGLONG kDay = 864000000000LL;
constexpr LONGLONG kFollowStep = 600000000;  // 60 s
constexpr WCHAR kMtcKey[] = u"Kernel\\Transport\\sync\\MTC Output";

std::atomic<QkMIDIDeviceFinder> g_finder{nullptr};

// The sync-output layer knows the formats 1 to 4: 29.97 non-drop goes out as 30 and 23.976 as 24,
// each at its real quarter-frame rate (the non-drop flag clear).
DWORD LayerFormat(DWORD format) { return format == 5 ? 1 : format == 6 ? 4 : format; }
DWORD NonDropFlag(DWORD format) { return format == 5 || format == 6 ? 0 : 1; }

}  // namespace

void QkTransport_SetMIDIDeviceFinder(QkMIDIDeviceFinder finder) { g_finder = finder; }

// Gives S_FALSE and a null device when the finder, the transport or its registry is missing;
// otherwise the finder's own result comes back. A device handed out carries a reference that the
// caller releases.
HRESULT QkTransport_FindMIDIDevice(IQKTransport* transport, LPCWSTR name, BOOL input, IUnknown** device) {
  *device = nullptr;
  QkMIDIDeviceFinder finder = g_finder.load();
  if (!finder || !transport) return S_FALSE;
  IUnknown* registry = nullptr;
  if (FAILED(transport->QueryInternalInterface(IID_IMIDIClasses, reinterpret_cast<void**>(&registry))) || !registry)
    return S_FALSE;
  HRESULT hr = finder(registry, name, input, device);
  registry->Release();
  return hr;
}

CMTCOutput::CMTCOutput(IQKTransport* transport) : transport_(transport) {
  if (transport_) transport_->AddRef();
  InitializeCriticalSection(&lock_);
}

// Close comes first because the follower uses the lock and the clock until its thread ends. The
// lock is deleted only after both replacements, which enter it.
CMTCOutput::~CMTCOutput() {
  Close();
  ReplaceDevice(nullptr);
  SetClock(nullptr);
  DeleteCriticalSection(&lock_);
  if (transport_) transport_->Release();
}

void CMTCOutput::ReplaceDevice(IMIDIOut* device) { QkSync_Replace(lock_, device_, device); }

void CMTCOutput::SetClock(IQKTimer* timer) { QkSync_Replace(lock_, source_, timer); }

// One hour, 36000000000, becomes 24 hours less one, or 23:00:00:00, and minus five seconds becomes
// plus five. The lowest 64-bit value has no positive counterpart, so it is mapped to the highest.
LONGLONG QkSync_NegatedOffset(LONGLONG t, DWORD format) {
  if (t <= 0) return t == INT64_MIN ? INT64_MAX : -t;
  _smpteval zero{format, 0, 0, 0, 0, 0}, code{format, 0, 0, 0, 0, 0};
  QKSMPTE_NanoToSMPTE(t, &code);
  QKSMPTE_SubtractSMPTE(&zero, &code);
  return QKSMPTE_SMPTEToNanos(&zero);
}

void CMTCOutput::SetOffset(LONGLONG t) { offset_ = QkSync_NegatedOffset(t, format_); }

void CMTCOutput::SetCode(LONGLONG position) {
  _smpteval code{format_, 0, 0, 0, 0, 0};
  QKSMPTE_NanoToSMPTE(offset_ + position, &code);
  syncoutSetParam(handle_, SYNCOUT_HOURS, code.hours);
  syncoutSetParam(handle_, SYNCOUT_MINUTES, code.minutes);
  syncoutSetParam(handle_, SYNCOUT_SECONDS, code.seconds);
  syncoutSetParam(handle_, SYNCOUT_FRAMES, code.frames);
  syncoutSetParam(handle_, SYNCOUT_PIECE, 0);
}

HRESULT CMTCOutput::Open(LONGLONG position) {
  // Opening again only moves the code to the new position; the handle, the thread and the
  // parameters already given to the layer stay.
  if (open_) {
    SetCode(position);
    syncoutUpdatePosition(handle_, offset_ + position, kFollowStep);
    if (sendFullFrames_) syncoutSendFFrameMsg(handle_);
    return S_OK;
  }
  IMIDIOut* device = QkSync_Take(lock_, device_);
  if (!device) return kNotEnabled;  // no output configured
  HSYNCOUT h = syncoutAllocHandle();
  if (!h) {
    device->Release();
    return kNotEnabled;
  }
  const UINT id = device->GetDeviceID();
  device->Release();
  handle_ = h;
  syncoutSetParam(h, SYNCOUT_FORMAT, LayerFormat(format_));
  syncoutSetParam(h, SYNCOUT_FREERUN, freeRun_);
  syncoutSetParam(h, SYNCOUT_RESOLUTION, resolution_);
  syncoutSetParam(h, SYNCOUT_PERIOD, period_);
  syncoutSetParam(h, SYNCOUT_HOLD, 0);
  syncoutSetParam(h, SYNCOUT_LARGESTSTEP, 0);
  SetCode(position);
  const LONGLONG end = end_ < 1 ? kDay : end_.load();
  // The limit is in milliseconds: with no end set and an offset of one hour, (36000000000 +
  // 864000000000) / 10000 is 90000000. The clamp keeps a negative or huge sum between 1 and the
  // DWORD maximum.
  syncoutSetParam(h, SYNCOUT_ENDLIMIT, (DWORD)std::clamp<LONGLONG>((offset_ + end) / 10000, 1, 0xFFFFFFFFLL));
  if (syncoutOpen(h, id) != MMSYSERR_NOERROR) {
    syncoutFreeHandle(h);
    handle_ = nullptr;
    return kDeviceInUse;
  }
  open_ = 1;
  timeout_ = INFINITE;
  syncoutUpdatePosition(h, offset_ + position, kFollowStep);
  if (sendFullFrames_) syncoutSendFFrameMsg(h);
  wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Set before the thread exists, as FollowMain tests this bit first and would otherwise end at
  // once.
  threadState_ |= 4;
  DWORD tid = 0;
  thread_ = wake_ ? CreateThread(nullptr, 0, &CMTCOutput::FollowMain, this, 0, &tid) : nullptr;
  if (!thread_) threadState_ &= ~4u;  // the code runs freely without its follower
  return S_OK;
}

HRESULT CMTCOutput::Close() {
  if (!open_) return S_FALSE;
  open_ = 0;
  generating_ = 0;
  // Cleared before QkSync_EndThread signals; otherwise the follower would wake, go round and sleep
  // again, and the wait for its end would not return.
  threadState_ &= ~4u;
  QkSync_EndThread(thread_, wake_);
  // The follower is gone before the handle goes.
  syncoutClose(handle_);
  syncoutFreeHandle(handle_);
  handle_ = nullptr;
  return S_OK;
}

HRESULT CMTCOutput::Start(LONGLONG p) {
  if (!open_) return S_FALSE;
  const bool was = generating_ != 0;
  // A fresh start sends a full frame when these are enabled. If code is already running and
  // fullFrameOnLocate_ is set, none is sent here, as in that mode Locate sends one.
  return Generate(p, sendFullFrames_ && !(was && fullFrameOnLocate_));
}

// Sends from the code of position p on. While generating it is a locate: the quarter frames go
// on from the new position's code, not from where they were (the running timer stops first, so
// no quarter frame carries half of each).
HRESULT CMTCOutput::Generate(LONGLONG p, bool fullFrame) {
  if (generating_) syncoutStopSmpte(handle_);
  syncoutUpdatePosition(handle_, offset_ + p, kFollowStep);
  SetCode(p);
  if (fullFrame) syncoutSendFFrameMsg(handle_);
  // A timer that cannot be made leaves nothing generating, and the caller hears of it.
  if (syncoutStartSmpte(handle_, offset_ + p, nonDrop_) != 0) {
    generating_ = 0;
    return E_FAIL;
  }
  // Must be set before the event, because a woken follower that finds it 0 goes back to an endless
  // wait.
  generating_ = 1;
  if (!freeRun_ && wake_) {
    timeout_ = resolution_;
    SetEvent(wake_);
  }
  return S_OK;
}

HRESULT CMTCOutput::Stop() {
  if (!open_) return S_FALSE;
  syncoutStopSmpte(handle_);
  generating_ = 0;
  if (!freeRun_ && wake_) {
    ResetEvent(wake_);
    timeout_ = INFINITE;
  }
  return S_OK;
}

HRESULT CMTCOutput::Locate(LONGLONG p) {
  if (!open_) return S_FALSE;
  if (generating_) return Generate(p, sendFullFrames_ && fullFrameOnLocate_);
  SetCode(p);
  if (sendFullFrames_ && fullFrameOnLocate_) syncoutSendFFrameMsg(handle_);
  return S_OK;
}

HRESULT CMTCOutput::GetTimeCode(_smpteval* code) {
  if (!code) return E_POINTER;
  *code = _smpteval{format_, 0, 0, 0, 0, 0};
  if (!(generating_ || open_) || !handle_) return S_OK;
  QkSyncOut_GetSmpte(handle_, code);
  MMTIME t{};
  QkSyncOut_GetTimeCode(handle_, &t);
  // The layer was given a mapped format, for instance 4 for 6, so the object's own format is put
  // back.
  code->format = format_;
  code->extra = t.u.smpte.fps;
  return S_OK;
}

HRESULT CMTCOutput::GetTime(LONGLONG* time) {
  if (!time) return E_POINTER;
  _smpteval code{};
  GetTimeCode(&code);
  *time = (generating_ || open_) ? QKSMPTE_SMPTEToNanos(&code) : 0;
  return S_OK;
}

// Each pass hands the clock's time, offset added, to the layer and then waits up to resolution_
// milliseconds, 2 by default. When nothing is generating or no clock is set it sleeps until
// signalled, so the clock belongs in place before Start.
DWORD WINAPI CMTCOutput::FollowMain(void* self) {
  CMTCOutput* o = static_cast<CMTCOutput*>(self);
  while (o->threadState_ & 4) {
    WaitForSingleObject(o->wake_, o->timeout_);
    // Reset before the state is read, so a signal arriving during the pass is kept for the next
    // wait.
    ResetEvent(o->wake_);
    DWORD timeout = INFINITE;
    if (o->generating_ && o->open_) {
      IQKTimer* source = QkSync_Take(o->lock_, o->source_);
      if (source) {
        LONGLONG t = 0;
        source->GetTime(&t);
        source->Release();
        syncoutUpdatePosition(o->handle_, o->offset_ + t, kFollowStep);
        timeout = std::min<DWORD>(timeout, o->resolution_);
      }
    }
    o->timeout_ = timeout;
  }
  return 0;
}

// A device in the record wins over a name. With neither, the format still changes, but the other
// settings stay and CanGenerate turns false. Values that Open hands to the layer, such as format
// and period, reach it at the next Open.
HRESULT CMTCOutput::WriteSettings(const MTCOutputSettings* s) {
  if (!s) return E_POINTER;
  if (s->format < 1 || s->format > 6) return E_INVALIDARG;
  IMIDIOut* device = s->device;
  IUnknown* found = nullptr;
  if (!device && s->name[0]) {
    WCHAR name[260];
    memcpy(name, s->name, sizeof name);
    name[259] = 0;
    if (QkTransport_FindMIDIDevice(transport_, name, FALSE, &found) == S_OK && found)
      found->QueryInterface(IID_IMIDIOut, reinterpret_cast<void**>(&device));
    // From here on found only marks that the device came from the lookup and so carries a
    // reference to release below.
    if (found) found->Release();
  }
  ReplaceDevice(device);
  if (found && device) device->Release();  // the found reference is the held one now
  format_ = s->format;
  nonDrop_ = NonDropFlag(s->format);
  if (!device) {
    configured_ &= ~2u;
    return S_OK;
  }
  _smpteval offset = s->offset;
  offset_ = QKSMPTE_SMPTEToNanos(&offset);
  freeRun_ = s->freeRun;
  period_ = s->timerPeriod;
  resolution_ = s->timerResolution;
  sendFullFrames_ = s->sendFullFrames;
  fullFrameOnLocate_ = s->fullFrameOnLocate;
  configured_ |= 2;
  return S_OK;
}

HRESULT CMTCOutput::LoadMTCSettings(IUnknown* midiClasses, HQKMETRIC kernel) {
  HQKMETRIC key = nullptr;
  HRESULT hr = QkMetric_OpenSubKey(&key, kernel, kMtcKey);
  if (FAILED(hr)) return hr;
  WCHAR name[257] = {};
  QkGetMetricStringEx(key, 10001, name, 257, u"", FALSE);
  IUnknown* found = nullptr;
  QkMIDIDeviceFinder finder = g_finder.load();
  if (name[0] && midiClasses && finder) finder(midiClasses, name, FALSE, &found);
  IMIDIOut* device = nullptr;
  if (found) {
    found->QueryInterface(IID_IMIDIOut, reinterpret_cast<void**>(&device));
    found->Release();
  }
  // Without a device the other stored settings are not read and the current ones stay, though the
  // result is still S_OK.
  if (device) {
    ReplaceDevice(device);
    device->Release();
    const DWORD format = QkGetMetric(key, 10008);
    format_ = format >= 1 && format <= 6 ? format : 1;
    nonDrop_ = NonDropFlag(format_);
    _smpteval offset{QkGetMetric(key, 10002), QkGetMetric(key, 10003), QkGetMetric(key, 10004),
                     QkGetMetric(key, 10005), QkGetMetric(key, 10006), 0};
    offset_ = QKSMPTE_SMPTEToNanos(&offset);
    freeRun_ = QkGetMetric(key, 10011);
    sendFullFrames_ = QkGetMetric(key, 10009);
    fullFrameOnLocate_ = QkGetMetric(key, 10010);
    period_ = QkGetMetric(key, 10012);
    resolution_ = QkGetMetric(key, 10013);
    configured_ |= 2;
  }
  QkMetric_Close(key);
  return S_OK;
}

HRESULT CMTCOutput::SaveMTCSettings(HQKMETRIC kernel) {
  HQKMETRIC key = nullptr;
  HRESULT hr = QkMetric_OpenSubKey(&key, kernel, kMtcKey);
  if (FAILED(hr)) return hr;
  IMIDIOut* device = QkSync_Take(lock_, device_);
  if (device) {
    WCHAR name[257] = {};
    device->GetDeviceName(name, 256);
    device->Release();
    QkSetMetricString(key, 10001, name);
  } else {
    // Removing the name keeps a later load from bringing back a device that is no longer held.
    QkDeleteMetric(key, 10001, REG_SZ);
  }
  _smpteval offset{format_, 0, 0, 0, 0, 0};
  QKSMPTE_NanoToSMPTE(offset_, &offset);
  // Pairs of metric number and value. LoadMTCSettings reads the same numbers back except 10007,
  // which is written as 0.
  const DWORD values[][2] = {{10002, offset.format}, {10003, offset.hours}, {10004, offset.minutes},
                             {10005, offset.seconds}, {10006, offset.frames}, {10007, 0},
                             {10008, format_}, {10009, sendFullFrames_}, {10010, fullFrameOnLocate_},
                             {10011, freeRun_}, {10012, period_}, {10013, resolution_}};
  for (const auto& v : values) QkSetMetric(key, (int)v[0], v[1]);
  QkMetric_Close(key);
  return S_OK;
}
