// The hardware bus: its playback device (open, cue, start, stop, close and the device's
// messages), preparation with its own mix buffer, meters and resampler, the transport lifecycle
// over the busses routed into it, rate and direction changes and the play position.
#include <cmath>
#include <cstring>

#include "audio/dsp/qkresample.h"
#include "audio/formats/qkaudiofill.h"
#include "audio/formats/qksampletype.h"
#include "base/qkerrorhandler.h"
#include "base/qkmemory.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerloop.h"

namespace {
// A record of the input list: a bus routed into the hardware bus and the channels it covers.
struct HwInput {
  // The list stores these records as raw bytes with sizeof(HwInput) as the item size. The reserved
  // word fills the gap before the 8-byte pointer, so two DWORDs and a pointer make 16 bytes.
  DWORD mask;
  DWORD reserved;
  IQKMixerIn* bus;
};
static_assert(sizeof(HwInput) == 16);

// Converts a time in 100 ns units to frames; adding one half before the cast rounds to the nearest
// frame for times from zero up. At 44100 Hz, 100000 units (10 ms) give 441 frames.
LONGLONG HwFramesOf(LONGLONG t, DWORD rate) {
  return static_cast<LONGLONG>(static_cast<double>(t) * 1e-7 * rate + 0.5);
}

// The cast is unchecked, so a bus handed to this function must derive from CQKBaseMixerIn.
DWORD BusFlags(IQKMixerIn* bus) { return static_cast<CQKBaseMixerIn*>(bus)->Flags(); }

// Aligned start of a raw block.
BYTE* Align16(void* raw) {
  // Adding 15 and clearing the low four bits rounds up: 0x1009 becomes 0x1010, and 0x1010 stays.
  // Up to 15 bytes can be lost at the front, so the allocations below ask for 15 more. The raw
  // pointer must be kept, because that is the one to free.
  return reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t(15));
}

// Holds the bus lock for a scope.
struct BusLockScope {
  CRITICAL_SECTION* cs;
  // A critical section may be entered again by the thread that owns it. SetRateEx relies on this
  // when it calls SetReverse with the lock held.
  explicit BusLockScope(CRITICAL_SECTION* c) : cs(c) { EnterCriticalSection(cs); }
  ~BusLockScope() { LeaveCriticalSection(cs); }
  BusLockScope(const BusLockScope&) = delete;
  BusLockScope& operator=(const BusLockScope&) = delete;
};
}  // namespace

CQKMixerIn::CQKMixerIn(CQKMixer* mixer, LONG number) : CQKBaseMixerIn(mixer, BUSTYPE_HARDWARE, number) {
  InitializeCriticalSection(&m_busLock);
  m_outputMask = 3;
}

CQKMixerIn::~CQKMixerIn() { DeleteCriticalSection(&m_busLock); }

HRESULT CQKMixerIn::QueryInterface(REFIID riid, void** out) {
  // This id hands out the concrete class rather than an interface, which is how FromInterface gets
  // back from an IQKMixerIn to this type. Other ids go to the base class.
  if (out != nullptr && IsEqualIID(riid, IID_CQKMixerIn)) {
    AddRef();
    *out = this;
    return S_OK;
  }
  return CQKBaseMixerIn::QueryInterface(riid, out);
}

// Returns null for a null pointer and for a bus of another kind. The reference that QueryInterface
// took is dropped before returning, so the result is borrowed: the caller must keep the bus alive
// by some other reference.
CQKMixerIn* CQKMixerIn::FromInterface(IQKMixerIn* bus) {
  void* self = nullptr;
  if (bus == nullptr || bus->QueryInterface(IID_CQKMixerIn, &self) != S_OK || self == nullptr) return nullptr;
  auto* hw = static_cast<CQKMixerIn*>(self);
  hw->Release();
  return hw;
}

HRESULT CQKMixerIn::AttachDevice(IAudioOut* device) {
  if (device == nullptr) return E_UNEXPECTED;
  // The new device is referenced before the old one is released. With the opposite order,
  // attaching the same device again could destroy it in between.
  device->AddRef();
  if (m_device) m_device->Release();
  m_device = device;
  m_deviceName[0] = 0;
  // The buffer is emptied again on failure, so a partly written name is not copied to the display
  // name.
  if (FAILED(m_device->GetDisplayName(m_deviceName, 260))) m_deviceName[0] = 0;
  QkMixerCopyText(m_displayName, 260, m_deviceName);
  SetFlag(QKBUS_MUTE, false);
  return S_OK;
}

void CQKMixerIn::DestroyInputList() {
  if (m_inputs) QkList_Destroy(m_inputs);
  m_inputs = nullptr;
}

void CQKMixerIn::ReleaseResources() {
  // An open device can still call back into this bus, so it is closed before the carry and mix
  // buffers go. Its reference is released after that, because Close needs the object.
  if (m_deviceOpen.load()) {
    m_device->Close();
    m_deviceOpen.store(0);
  }
  FreeCarry();
  FreeMixBuffer();
  CloseResampler();
  if (m_device) m_device->Release();
  m_device = nullptr;
  DestroyInputList();
  // Records still registered keep their buffers (the client frees them) and lose the bus.
  QkSnapshots_Clear(&m_snapshots);
}

// ---- names, formats, solo, properties ------------------------------------------------------------

HRESULT CQKMixerIn::GetDisplayName(LPWSTR buffer, DWORD chars) {
  if (buffer == nullptr || chars == 0) return E_INVALIDARG;
  if (m_device) return m_device->GetDisplayName(buffer, chars);
  return CQKBaseMixerIn::GetDisplayName(buffer, chars);
}

HRESULT CQKMixerIn::SetDisplayName(LPCWSTR text) {
  if (m_device) return m_device->SetDisplayName(text);
  return CQKBaseMixerIn::SetDisplayName(text);
}

HRESULT CQKMixerIn::GetChannelLabels(LPWSTR left, DWORD leftChars, LPWSTR right, DWORD rightChars) {
  if (m_device) return m_device->GetChannelNames(left, leftChars, right, rightChars);
  return CQKBaseMixerIn::GetChannelLabels(left, leftChars, right, rightChars);
}

HRESULT CQKMixerIn::GetDeviceFormat(WAVEFORMATEX* format) {
  if (format == nullptr) return E_POINTER;
  *format = m_deviceFormat;
  return S_OK;
}

HRESULT CQKMixerIn::SetDeviceFormat(const WAVEFORMATEX* format) {
  if (format == nullptr) return E_POINTER;
  m_deviceFormat = *format;
  return S_OK;
}

HRESULT CQKMixerIn::SetSolo(DWORD on) {
  SetFlag(QKBUS_SOLO, on != 0);
  // Turning solo on clears the bus's own mute and its implicit mutes. Turning it off only clears
  // the solo flag; the mutes are not put back.
  if (on) {
    m_implicitMutes.store(0);
    SetFlag(QKBUS_MUTE, false);
  }
  return S_OK;
}

HRESULT CQKMixerIn::SetSecondSolo(DWORD on) {
  // The bit is stored, so the call succeeded: answer S_OK.
  SetFlag(QKBUS_SECOND_SOLO, on & 1);
  return S_OK;
}

HRESULT CQKMixerIn::SetProperty(DWORD id, const void* value) {
  // Any base result other than S_OK, including another success code, is reported as E_NOTIMPL.
  HRESULT hr = CQKBaseMixerIn::SetProperty(id, value);
  return hr == S_OK ? S_OK : E_NOTIMPL;
}

HRESULT CQKMixerIn::SetPropertyEx(DWORD id, const void* value) {
  // The base class gets the first try; the ids below are looked at only when it did not answer
  // S_OK.
  HRESULT hr = CQKBaseMixerIn::SetPropertyEx(id, value);
  if (hr == S_OK) return S_OK;
  switch (id) {
    case 6:
    case 8:
      // The device's latency (100 ns) while the bus is active.
      if (!(Flags() & QKBUS_ACTIVE) || m_device == nullptr) return E_NOTIMPL;
      if (value == nullptr) return E_POINTER;
      {
        LONGLONG v;
        // The value arrives as an untyped pointer. The copy avoids assuming its alignment, but the
        // caller must supply all eight bytes.
        std::memcpy(&v, value, sizeof(v));
        return m_device->SetLatency(v);
      }
    case 114:
    case 115: {
      if (m_device == nullptr) return E_NOTIMPL;
      if (value == nullptr) return E_POINTER;
      DWORD v;
      std::memcpy(&v, value, sizeof(v));
      // Property 114 is passed on as the device's 67, and 115 as its 68. The device receives a
      // pointer to the local copy.
      return m_device->SetProperty(id == 114 ? 67 : 68, &v);
    }
    case 130:
      // The flag is stored: the bus manages its device itself from now on.
      if (value == nullptr) return E_POINTER;
      std::memcpy(&m_selfManaged, value, sizeof(m_selfManaged));
      return S_OK;
    default: return E_NOTIMPL;
  }
}

HRESULT CQKMixerIn::GetPlaybackDevice(IUnknown** device) {
  if (device == nullptr) return E_POINTER;
  *device = m_device;
  // Without a device the caller's pointer has already been set to null. On success the pointer
  // carries a reference that the caller must release.
  if (m_device == nullptr) return E_FAIL;
  m_device->AddRef();
  return S_OK;
}

HRESULT CQKMixerIn::GetRecordRange(_tag_looppoint* range) {
  if (range == nullptr) return E_POINTER;
  *range = m_mixer ? m_mixer->HostRecord().recordRange : _tag_looppoint{};
  return S_OK;
}

HRESULT CQKMixerIn::GetFillRatio(double* ratio) {
  if (ratio == nullptr) return E_POINTER;
  *ratio = 0.0;
  // An unprepared and inactive bus, or one without a block size, reports 0.0 with S_OK; the size
  // test also prevents a division by zero. Otherwise 240 frames in a 480-frame block give 0.5.
  if (!(Flags() & (QKBUS_PREPARED | QKBUS_ACTIVE)) || m_mixFrames == 0) return S_OK;
  *ratio = static_cast<double>(m_ringFill) / m_mixFrames;
  return S_OK;
}

HRESULT CQKMixerIn::GetDeviceRate(double* rate) {
  if (rate == nullptr) return E_POINTER;
  // Rates are stored as magnitudes and the direction as a flag, so the sign is put back here: 1.5
  // in reverse is reported as -1.5. GetRate leaves the sign out.
  double r = CurrentRate();
  *rate = (Flags() & QKBUS_REVERSE) ? -r : r;
  return S_OK;
}

HRESULT CQKMixerIn::SetMetronomeTarget(DWORD on) {
  SetFlag(QKBUS_METRONOME, on & 1);
  return S_OK;
}

HRESULT CQKMixerIn::GetDeviceStatistic(LONGLONG* value, DWORD selector, HRESULT) {
  if (m_device == nullptr) return E_UNEXPECTED;
  return m_device->GetStatistic(value, selector);
}

// ---- format check --------------------------------------------------------------------------------

HRESULT CQKMixerIn::TestDeviceFormat(const WAVEFORMATEX* format, DWORD flags) { return CheckFormat(format, flags); }

// Answers by asking the device, with float and unpacked formats translated to PCM first. A nonzero
// report adds an error detail on refusal, but only for a plain PCM format; the translated ones
// fail without a message.
HRESULT CQKMixerIn::CheckFormat(const WAVEFORMATEX* format, DWORD report) {
  if (m_device == nullptr) return E_UNEXPECTED;
  if (format == nullptr) return E_POINTER;
  switch (format->wFormatTag) {
    case WAVE_FORMAT_PCM: {
      HRESULT hr = m_device->IsFormatSupported(format);
      if (hr != S_OK && report) {
        WCHAR name[260] = {};
        if (FAILED(m_device->GetDisplayName(name, 260))) name[0] = 0;
        // The device's name is an argument, never the format.
        QkErrorHandler_DetailsAddString(static_cast<DWORD>(hr), u"%s does not support %u Hz at %d bits.", name,
                                        format->nSamplesPerSec, static_cast<int>(format->wBitsPerSample));
      }
      return hr;
    }
    case 3: {  // IEEE float: asked as 16-bit PCM of the same channels and rate
      WAVEFORMATEX pcm{};
      pcm.wFormatTag = WAVE_FORMAT_PCM;
      pcm.nChannels = format->nChannels;
      pcm.nSamplesPerSec = format->nSamplesPerSec;
      pcm.wBitsPerSample = 16;
      // The derived fields are worked out again for 16-bit samples: two channels give a 4-byte
      // frame, and at 48000 Hz that is 192000 bytes per second.
      pcm.nBlockAlign = static_cast<WORD>(format->nChannels * 2);
      pcm.nAvgBytesPerSec = pcm.nBlockAlign * format->nSamplesPerSec;
      return m_device->IsFormatSupported(&pcm);
    }
    case 0xFE00: {  // unpacked PCM: asked as PCM; the caller's record is not touched
      WAVEFORMATEX pcm = *format;
      pcm.wFormatTag = WAVE_FORMAT_PCM;
      return m_device->IsFormatSupported(&pcm);
    }
    default: return E_FAIL;
  }
}

// ---- the playback device ---------------------------------------------------------------------------

void CQKMixerIn::FreeCarry() {
  // m_carry and m_carryFrame point into the raw block, so they are cleared together with it.
  qk::GlobalFreeLocked(m_carryRaw);
  m_carryRaw = nullptr;
  m_carry = m_carryFrame = nullptr;
  m_carryBytes = 0;
}

// Opens the device in the mixer's device format and builds the carry buffer for it. An open device
// is left as it is, carry included. Call it after AllocateMixBuffer, because the carry is sized
// from m_mixFrames.
HRESULT CQKMixerIn::OpenPlaybackDevice(DWORD) {
  if (m_deviceOpen.load()) return S_OK;
  if (m_device == nullptr || m_mixer == nullptr) return E_UNEXPECTED;
  LONGLONG period = 0;
  DWORD count = 0;
  m_mixer->BufferInfo(&period, &count);
  WAVEFORMATEX mix{}, device{};
  m_mixer->GetFormat(&mix, &device);
  m_deviceFormat = device;
  // This copy is taken before the Open call and keeps the format as the mixer gave it. The frame
  // size used below is read from m_deviceFormat after the call.
  m_openFormat = device;
  // The bus passes itself as the callback context, so it must outlive the open device.
  // PlaybackDeviceCallback casts the same value back.
  HRESULT hr = m_device->Open(&m_deviceFormat, nullptr, nullptr, nullptr, &period, &CQKMixerIn::PlaybackDeviceCallback,
                              reinterpret_cast<ULONGLONG>(this));
  if (FAILED(hr)) return hr;
  m_deviceOpen.store(1);
  m_carryCapacity = 2 * m_mixFrames;
  m_deviceSamples.store(0);
  m_carryRead = 0;
  DWORD align = m_deviceFormat.nBlockAlign;
  FreeCarry();
  // One frame more than the capacity is allocated, plus 15 bytes for alignment. With a 480-frame
  // block the capacity is 960, and 4-byte frames need 961 * 4 + 15 = 3859 bytes.
  m_carryBytes = static_cast<SIZE_T>(m_carryCapacity + 1) * align + 15;
  m_carryRaw = qk::GlobalAllocLocked(m_carryBytes);
  if (m_carryRaw == nullptr) {
    m_carryBytes = 0;
    return E_OUTOFMEMORY;  // the device stays open; a later close frees what exists
  }
  m_carry = Align16(m_carryRaw);
  QkAudio_FillSilence(&m_deviceFormat, m_carry, m_carryCapacity);
  // The carry frame lies inside the block only when there is room for it (a device opened
  // before the bus has a block size has none).
  m_carryFrame = m_carryCapacity >= 1 ? m_carry + align : nullptr;
  if (m_carryFrame) QkAudio_FillSilence(&m_deviceFormat, m_carryFrame, 1);
  m_carryFill = 0;
  return S_OK;
}

// A bus that is not self-managed closes its device whatever the flag says. A self-managed one
// closes it only for a nonzero flag, as Unprepare passes; with zero the device stays open, and the
// sample count and active flag are reset unless playback is on.
HRESULT CQKMixerIn::ClosePlaybackDevice(DWORD flag) {
  HRESULT hr = S_OK;
  if (!m_selfManaged) {
    if (m_deviceOpen.load()) {
      hr = m_device->Close();
      m_deviceOpen.store(0);
      m_deviceRunning.store(0);
      m_deviceCued.store(0);
    }
  } else if (flag == 0) {
    if (!(Flags() & QKBUS_PLAYBACK)) {
      m_deviceSamples.store(0);
      SetFlag(QKBUS_ACTIVE, false);
    }
  } else {
    if (m_deviceOpen.load()) hr = m_device->Close();
    SetFlag(QKBUS_ACTIVE, false);
    m_deviceSamples.store(0);
    m_deviceOpen.store(0);
    m_deviceRunning.store(0);
    m_deviceCued.store(0);
  }
  // The carry belongs to the open device, so it survives when a self-managed bus has kept that
  // device open.
  if (!m_deviceOpen.load()) FreeCarry();
  return hr;
}

HRESULT CQKMixerIn::CueDevice() {
  if (m_deviceCued.load()) return S_OK;
  if (m_device == nullptr) return E_UNEXPECTED;
  HRESULT hr = m_device->Cue();
  // Only S_OK marks the device as cued. After any other success code the next call cues it again.
  if (hr == S_OK) m_deviceCued.store(1);
  return hr;
}

HRESULT CQKMixerIn::StartDevice() {
  if (m_deviceRunning.load()) return S_OK;
  // Cueing comes first, and CueDevice also rejects a missing device when nothing is cued yet.
  HRESULT hr = CueDevice();
  if (FAILED(hr)) return hr;
  hr = m_device->Start(0);
  if (hr == S_OK) m_deviceRunning.store(1);
  return hr;
}

HRESULT CQKMixerIn::StopDevice() {
  if (m_device == nullptr) return E_UNEXPECTED;
  HRESULT hr = m_device->Stop();
  // Both flags are cleared even if the device's Stop failed, so the next StartDevice goes through
  // cue and start again.
  m_deviceRunning.store(0);
  m_deviceCued.store(0);
  return hr;
}

LONGLONG CQKMixerIn::PlaybackDeviceCallback(IUnknown*, DWORD message, ULONGLONG context, DWORD argument, void* data,
                                            DWORD framesRequested, DWORD framesFree, ULONGLONG reserved) {
  auto* bus = reinterpret_cast<CQKMixerIn*>(context);
  if (bus == nullptr) return 0;
  return bus->OnPlaybackDeviceMessage(message, argument, data, framesRequested, framesFree, reserved);
}

LONGLONG CQKMixerIn::OnPlaybackDeviceMessage(DWORD message, DWORD, void* data, DWORD framesRequested,
                                             DWORD, ULONGLONG reserved) {
  // Bit 15 is masked out before the switch, so 0x8002 is handled as message 2.
  switch (message & ~0x8000u) {
    case 0:
    case 1:
    case 955:
    case 956: return 1;
    case 2:
      // Until the mixer's run state says that the busses are prepared, a data request is answered
      // with 0 and no fill is tried. The frame count is limited to 0x7FFFFFFF below, because a
      // larger value would turn negative as a LONG.
      if (m_mixer == nullptr || !(m_mixer->State().run.load() & QKRUN_BUSSES_PREPARED)) return 0;
      // The device may pass its time record with the request.
      return m_mixer->FillOutputBuffer(this, 2, data,
                                       framesRequested > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<LONG>(framesRequested),
                                       0, reinterpret_cast<tQKDEVTIMEINFO*>(reserved));
    // The device has lost its cue, so the flag is dropped to make the next CueDevice cue it again,
    // and the sample count restarts at zero.
    case 5:
      m_deviceCued.store(0);
      m_deviceSamples.store(0);
      return 0;
    default: return 0;
  }
}

// ---- mix buffer ------------------------------------------------------------------------------------

HRESULT CQKMixerIn::AllocateMixBuffer() {
  FreeMixBuffer();
  LONGLONG period = 0;
  DWORD n = 0;
  m_mixer->BufferInfo(&period, &n);
  DWORD rate = m_format.nSamplesPerSec;
  LONGLONG all = HwFramesOf(period, rate);
  DWORD frames;
  if (m_prepareMode != 0) {
    frames = static_cast<DWORD>(all);
    m_deviceFrames = m_secondFrames = m_bufferFrames = frames;
  } else {
    WCHAR name[260] = {};
    GetDisplayName(name, 260);
    if (n == 0) {
      QkErrorHandler_DetailsAddString(static_cast<DWORD>(E_FAIL),
                                      u"AllocateMixBuffer(%s) : pAudioOut has 0 buffers allocated!", name);
      return E_UNEXPECTED;
    }
    // The division drops the remainder, so 1000 frames over three buffers give 333. With fewer
    // frames than buffers the result is zero, which is refused below.
    LONG perBuffer = static_cast<LONG>(all) / static_cast<LONG>(n);
    frames = perBuffer > 0 ? static_cast<DWORD>(perBuffer) : 0;
    m_bufferFrames = m_secondFrames = frames;
    m_deviceFrames = frames;
    if (frames == 0) {
      // The pre-roll and buffer-count placeholders of this line are left out (no value is given).
      QkErrorHandler_DetailsAddString(static_cast<DWORD>(E_UNEXPECTED),
                                      u"AllocateMixBuffer(%s) : m_wfxPrepared.nSamplesPerSec is %d!", name,
                                      static_cast<int>(rate));
      return E_UNEXPECTED;
    }
  }
  DWORD align = m_format.nBlockAlign;
  // One block holds three areas in a row: the mix area, a second area and 500 spare frames. With
  // 480-frame areas and 8-byte frames that is 1460 * 8 + 15 = 11695 bytes. Only the start of the
  // block is aligned to 16 by itself.
  SIZE_T bytes = (static_cast<SIZE_T>(frames) + 500 + m_secondFrames) * align + 15;
  m_mixRaw = qk::GlobalAllocLocked(bytes);
  if (m_mixRaw == nullptr) return E_OUTOFMEMORY;
  m_mixBytes = bytes;
  m_mix = Align16(m_mixRaw);
  m_mixFrames = frames;
  // The same 500 frames as in the size above; change both together, or the spare area no longer
  // fits its block.
  m_lookAhead = 500;
  m_second = m_mix + static_cast<SIZE_T>(frames) * align;
  m_spare = m_second + static_cast<SIZE_T>(m_secondFrames) * align;
  // The lock lives as long as the buffer. FreeMixBuffer above has deleted the earlier one, and the
  // flag keeps the two calls paired.
  if (!m_bufferLockMade) {
    InitializeCriticalSection(&m_bufferLock);
    m_bufferLockMade = true;
  }
  return S_OK;
}

// May be called when nothing is allocated: the fields are just cleared again, and the flag stops
// the lock from being deleted twice. Nobody may hold m_bufferLock at this point.
void CQKMixerIn::FreeMixBuffer() {
  m_mix = nullptr;
  m_mixFrames = 0;
  m_renderPointer = nullptr;
  qk::GlobalFreeLocked(m_mixRaw);
  m_mixRaw = nullptr;
  m_mixBytes = 0;
  m_second = m_spare = nullptr;
  if (m_bufferLockMade) {
    DeleteCriticalSection(&m_bufferLock);
    m_bufferLockMade = false;
  }
}

HRESULT CQKMixerIn::ResetCounters() {
  // The zero flag lets a self-managed bus keep its device open; any other bus closes it here.
  // While playback is on, the device is left alone.
  if (m_prepareMode == 0 && !(Flags() & QKBUS_PLAYBACK)) ClosePlaybackDevice(0);
  SetFlag(QKBUS_ACTIVE | QKBUS_RENDER_400, false);
  m_pos.position = 0;
  m_pos.renderCounters[0] = m_pos.renderCounters[1] = 0;
  for (auto& row : m_pos.counters) row[0] = 0;
  m_pos.renderCounts[0] = 0;
  return S_OK;
}

// ---- preparation -----------------------------------------------------------------------------------

HRESULT CQKMixerIn::OpenResampler() {
  CloseResampler();
  // A preference replaces the stored option only when the mixer answers S_OK; otherwise the
  // earlier value stands. Of each option only the low four bits reach the mode word below, so 2
  // and 1 give 0x112.
  if (m_mixer) {
    DWORD v = 0;
    if (m_mixer->GetPref(112, &v) == S_OK) m_resampleOptions[0] = v;
    if (m_mixer->GetPref(113, &v) == S_OK) m_resampleOptions[1] = v;
  }
  // The interpolation (low nibble) and the anti-alias filter (second nibble) of the converter.
  DWORD mode = 0x100u | (m_resampleOptions[0] & 0xFu) | ((m_resampleOptions[1] & 0xFu) << 4);
  // The input and output rates are both the bus's own, so the converter opens at a ratio of one.
  LONG rate = static_cast<LONG>(m_format.nSamplesPerSec);
  return QkAudio_ResampleOpen(&m_resampler, QkAudio_GetSampleType(&m_format), rate, rate, m_format.nChannels, mode);
}

void CQKMixerIn::CloseResampler() {
  if (m_resampler) QkAudio_ResampleClose(m_resampler);
  m_resampler = nullptr;
}

void CQKMixerIn::AllocateMeters() {
  // A pair without its meter renders all the same.
  AllocateRmsMeters(3);
  SetFlag(QKBUS_SPAN_METER | QKBUS_PEAK_METERS | QKBUS_RMS_METERS, true);
}

void CQKMixerIn::FreeMeters() { FreeRmsMeters(3); }

void CQKMixerIn::ComputeFrameLength() {
  // A length of zero leaves m_lengthFrames as it was. Otherwise the frame count is worked out
  // again from the stored time, since it depends on the prepared rate: ten seconds at 44100 Hz are
  // 441000 frames.
  if (const LONGLONG length = m_length.load(std::memory_order_relaxed))
    m_lengthFrames.store(HwFramesOf(length, m_format.nSamplesPerSec), std::memory_order_relaxed);
}

// The first successful call fixes the format and the mode; later calls return S_OK and ignore
// theirs until Unprepare. Mode 0 gives the bus meters, a resampler and its device, while other
// modes get only the mix buffer and the snapshot space.
HRESULT CQKMixerIn::Prepare(const WAVEFORMATEX* format, DWORD mode) {
  if (Flags() & QKBUS_PREPARED) return S_OK;
  if (format == nullptr) return E_POINTER;
  if (format->nSamplesPerSec == 0 || format->nChannels == 0 || format->nBlockAlign == 0) return E_INVALIDARG;
  std::memcpy(&m_format, format, sizeof(WAVEFORMATEX));
  // Only the basic structure is copied, so a count of extra bytes would describe data that is not
  // there.
  m_format.cbSize = 0;
  m_prepareMode = mode;
  HRESULT hr = AllocateMixBuffer();
  if (FAILED(hr)) return hr;
  if (mode == 0) {
    AllocateMeters();
    hr = OpenResampler();
    if (FAILED(hr)) {
      FreeMeters();
      FreeMixBuffer();
      return hr;
    }
    // This comes after AllocateMixBuffer because the carry takes its size from the block. The
    // result is not checked: a device that does not open does not fail the preparation.
    if (m_selfManaged) OpenPlaybackDevice(1);
    ComputeFrameLength();
  }
  ReserveSnapshots();
  SetFlag(QKBUS_PREPARED, true);
  // AllocateMeters has just switched the span meter on in mode 0, so clearing it must come last.
  // The peak and RMS flags stay set.
  SetFlag(QKBUS_SPAN_METER | 0x100000u | 0x200000u, false);
  return S_OK;
}

// Rebuilds the buffer, meters and resampler from the format kept by Prepare, picking up a changed
// buffer period or count. An unprepared bus has nothing to rebuild, and that counts as success.
HRESULT CQKMixerIn::Reprepare() {
  if (!(Flags() & QKBUS_PREPARED)) return S_OK;
  HRESULT hr = AllocateMixBuffer();
  if (FAILED(hr)) return hr;
  FreeMeters();
  AllocateMeters();
  hr = OpenResampler();
  if (FAILED(hr)) {
    FreeMixBuffer();
    return hr;
  }
  ComputeFrameLength();
  ReserveSnapshots();
  return S_OK;
}

HRESULT CQKMixerIn::ReprepareFromInput() { return (Flags() & QKBUS_PREPARED) ? Reprepare() : S_OK; }

// Adds a record for the source bus, and the first one to arrive prepares this bus with its format.
// A bus that is already prepared keeps its own format and mode. No reference is taken here, so the
// source must be removed before it is destroyed.
HRESULT CQKMixerIn::AddInputBus(IQKMixerIn* bus, const WAVEFORMATEX* format, DWORD mask, DWORD mode) {
  if (bus == nullptr || format == nullptr) return E_POINTER;
  if (m_inputs == nullptr) {
    HRESULT hr = QkList_CreateExZ(&m_inputs, sizeof(HwInput), 0, 4, QKLIST_ITEMS | QKLIST_ANYTHREAD);
    if (FAILED(hr)) return hr;
  }
  HwInput rec{mask, 0, bus};
  HRESULT hr = QkList_InsertList(m_inputs, m_inputs->itemCount, &rec, 1);
  if (FAILED(hr)) return hr;
  if (Flags() & QKBUS_PREPARED) return S_OK;
  return Prepare(format, mode);
}

HRESULT CQKMixerIn::RemoveInputBus(IQKMixerIn* bus) {
  if (m_inputs == nullptr) return S_OK;
  auto* items = reinterpret_cast<HwInput*>(m_inputs->items);
  for (INT i = 0; i < m_inputs->itemCount; ++i) {
    // Only the first matching record is deleted, so a bus that was added twice must be removed
    // twice. An unknown bus deletes nothing.
    if (items[i].bus != bus) continue;
    QkList_DeleteList(m_inputs, i, 1, FALSE);
    break;
  }
  // The bus stays prepared while other busses still route to it.
  if (m_inputs->itemCount > 0) return S_OK;
  // With no input left, the bus gives up its buffers too. The next AddInputBus creates the list
  // and prepares the bus afresh.
  DestroyInputList();
  return Unprepare();
}

HRESULT CQKMixerIn::Unprepare() {
  if (!(Flags() & QKBUS_PREPARED)) return S_OK;
  if (m_prepareMode == 0) {
    // The nonzero flag really closes the device. That must happen before the mix buffer is freed,
    // since an open device can still ask this bus for data.
    if (m_selfManaged) ClosePlaybackDevice(1);
    FreeMixBuffer();
    FreeMeters();
    CloseResampler();
  } else {
    FreeMixBuffer();
  }
  SetFlag(QKBUS_PREPARED, false);
  return S_OK;
}

// ---- transport lifecycle ---------------------------------------------------------------------------

template <class F>
HRESULT CQKMixerIn::ForInputs(DWORD needed, bool stopAtFailure, F f) {
  // Calls f on the inputs that have at least one of the needed flags, in list order. With
  // stopAtFailure the first failure ends the walk and is returned. Without it all matching inputs
  // are visited and the last result is returned, so an earlier failure can be overwritten.
  HRESULT last = S_OK;
  if (m_inputs == nullptr) return S_OK;
  for (INT i = 0; i < m_inputs->itemCount; ++i) {
    IQKMixerIn* bus = reinterpret_cast<HwInput*>(m_inputs->items)[i].bus;
    // Preview busses are skipped, so methods that need the preview bus reach it through the mixer
    // after asking FedByPreview. A mask of 0xFFFFFFFF accepts any other bus that has some flag
    // set.
    if (bus->GetBusType() == BUSTYPE_PREVIEW || !(BusFlags(bus) & needed)) continue;
    last = f(bus);
    if (FAILED(last) && stopAtFailure) return last;
  }
  return last;
}

bool CQKMixerIn::FedByPreview() const {
  // The callers use m_mixer->PreviewBus() without a test of their own; a true result here is what
  // permits that.
  return PreviewFlag() && m_mixer != nullptr && m_mixer->PreviewBus() != nullptr;
}

void CQKMixerIn::ClearRenderCounters() { m_pos.renderCounts[0] = m_pos.renderCounts[1] = 0; }

// Sets the position, its five counter copies and the anchor to the same frame. The anchor is the
// point from which GetPlayPositionFrames counts, so it must move with the others.
void CQKMixerIn::SetPositionCopies(LONGLONG frame) {
  m_pos.position = frame;
  for (int i = 0; i < 5; ++i) m_pos.counters[i][0] = frame;
  m_anchorPosition.store(frame, std::memory_order_relaxed);
}

HRESULT CQKMixerIn::Activate() {
  if (Flags() & QKBUS_ACTIVE) return S_OK;
  // The inputs are activated before this bus sets its own flag. If one fails, this bus stays
  // inactive and the call can be repeated.
  HRESULT hr = ForInputs(QKBUS_PREPARED, true, [](IQKMixerIn* b) { return b->Activate(); });
  if (FAILED(hr)) return hr;
  ClearPositions();
  // The ring is emptied only while the transport is not running, so a bus activated during a run
  // keeps what it holds. A reverse start puts both ring positions at the end of the block, for
  // example at 480 instead of 0.
  if (!(Flags() & QKBUS_TRANSPORT_RUN)) {
    m_ringFill = 0;
    DWORD start = (Flags() & QKBUS_START_REVERSE) ? m_mixFrames : 0;
    m_ringRead = m_ringWrite = start;
    m_monitorRingPos = 0;
    m_monitorPending = 0;
  }
  SetFlag(QKBUS_ACTIVE, true);
  SetFlag(QKBUS_RENDER_400 | QKBUS_RENDER_800, false);
  return S_OK;
}

// The device side of deactivation: a self-managed bus keeps its device open; any other closes it.
HRESULT CQKMixerIn::DeviceDeactivate() {
  // While playback is on, the device is left alone. EndPlayback calls this again for a bus that
  // was deactivated in the meantime.
  if (m_prepareMode != 0 || (Flags() & QKBUS_PLAYBACK)) return S_OK;
  if (m_selfManaged) {
    m_deviceSamples.store(0);
    return S_OK;
  }
  if (m_deviceOpen.load()) {
    m_device->Close();
    m_deviceOpen.store(0);
    m_deviceRunning.store(0);
    m_deviceCued.store(0);
    FreeCarry();
  }
  return S_OK;
}

HRESULT CQKMixerIn::Deactivate() {
  if (!(Flags() & QKBUS_ACTIVE)) return S_OK;
  // Deactivation goes on past a failing input, so one failure does not leave the others active.
  ForInputs(QKBUS_ACTIVE, false, [](IQKMixerIn* b) { return b->Deactivate(); });
  DeviceDeactivate();
  SetFlag(QKBUS_ACTIVE, false);
  ClearPositions();
  return S_OK;
}

HRESULT CQKMixerIn::BeginPlayback() {
  if (Flags() & QKBUS_PLAYBACK) return S_OK;
  // ForInputs leaves the preview bus out, so it is activated here. If that fails, the playback
  // flag is not set.
  if (FedByPreview()) {
    HRESULT hr = m_mixer->PreviewBus()->Activate();
    if (FAILED(hr)) return hr;
  }
  SetFlag(QKBUS_PLAYBACK, true);
  ClearRenderCounters();
  return S_OK;
}

HRESULT CQKMixerIn::EndPlayback() {
  if (!(Flags() & QKBUS_PLAYBACK)) return S_OK;
  if (FedByPreview()) m_mixer->PreviewBus()->Deactivate();
  ClearRenderCounters();
  SetFlag(QKBUS_PLAYBACK, false);
  // The playback flag must be cleared before this call, or DeviceDeactivate would return without
  // doing anything.
  if (!(Flags() & QKBUS_ACTIVE)) DeviceDeactivate();
  return S_OK;
}

// The inputs are armed before the device starts, and also when this bus is armed already. A cued
// bus returns at once.
HRESULT CQKMixerIn::Arm(DWORD arg) {
  if (Flags() & QKBUS_CUED) return S_OK;
  HRESULT hr = ForInputs(QKBUS_PREPARED, true, [arg](IQKMixerIn* b) { return b->Arm(arg); });
  if (FAILED(hr)) return hr;
  if (Flags() & QKBUS_ARMED) return S_OK;
  if (m_device == nullptr) return E_UNEXPECTED;
  hr = StartDevice();
  if (SUCCEEDED(hr)) SetFlag(QKBUS_ARMED, true);
  return hr;
}

HRESULT CQKMixerIn::Disarm(DWORD arg) {
  if (!(Flags() & QKBUS_ARMED)) return S_OK;
  // The device is stopped only when the mixer no longer has its busses prepared. During a run
  // other parts of the transport may still need it.
  if (!(m_mixer->State().run.load() & QKRUN_BUSSES_PREPARED) && m_device) StopDevice();
  SetFlag(QKBUS_ARMED, false);
  for (auto& pair : m_meters) std::memset(pair.lastPeak, 0, sizeof(pair.lastPeak));
  SetFlag(QKBUS_RENDER_MARK, false);
  return ForInputs(QKBUS_PREPARED, true, [arg](IQKMixerIn* b) { return b->Disarm(arg); });
}

// Starts the inputs, then sets the base for counting played frames, and starts the device if it is
// not running. On success the cued flag gives way to the started flag.
HRESULT CQKMixerIn::Start(LONGLONG position, DWORD arg) {
  if (Flags() & QKBUS_STARTED) return S_OK;
  HRESULT hr = ForInputs(QKBUS_PREPARED, true, [position, arg](IQKMixerIn* b) { return b->Start(position, arg); });
  if (FAILED(hr)) return hr;
  if (Flags() & QKBUS_TRANSPORT_RUN) {
    ULONGLONG played = 0;
    if (m_device) m_device->GetPlayedFrames(&played);
    LONGLONG samples = m_deviceSamples.load();
    // The bus joins a running transport, so the current sample count becomes the base. Frames the
    // device handled earlier do not count as movement.
    m_anchorDevice.store(samples, std::memory_order_relaxed);
    m_pendingDevice.store(samples, std::memory_order_relaxed);
    SetFlag(QKBUS_STARTED, true);
  } else {
    m_anchorDevice.store(0, std::memory_order_relaxed);
    m_pendingDevice.store(0, std::memory_order_relaxed);
    // The flag is set before the device starts, so a data request that arrives during Start
    // already finds a started bus. A failure below takes it back.
    SetFlag(QKBUS_STARTED, true);
    // Arm may have started the device already; starting it a second time is avoided.
    if (m_prepareMode == 0 && m_device && !m_deviceRunning.load()) {
      HRESULT cue = CueDevice();
      hr = SUCCEEDED(cue) ? m_device->Start(0) : cue;
      if (hr == S_OK) {
        m_deviceRunning.store(1);
      } else {
        SetFlag(QKBUS_STARTED, false);
        // Dropping the cued flag makes the next attempt cue the device again. A success code other
        // than S_OK is returned as E_FAIL, so the caller does not take it for a start.
        m_deviceCued.store(0);
        return FAILED(hr) ? hr : E_FAIL;
      }
    }
  }
  // Silence replaces what an earlier run left in the carry, so old samples are not played at the
  // start of this one.
  if (m_carryFrame) QkAudio_FillSilence(&m_deviceFormat, m_carryFrame, 1);
  if (m_carry) QkAudio_FillSilence(&m_deviceFormat, m_carry, m_carryCapacity);
  m_carryRead = 0;
  SetFlag(QKBUS_CUED, false);
  m_carryFill = 0;
  SetFlag(QKBUS_STARTED, true);
  return hr;
}

HRESULT CQKMixerIn::Stop() {
  DWORD f = Flags();
  if (!(f & (QKBUS_CUED | QKBUS_STARTED))) return S_OK;
  // The position a stop leaves is the device's at this moment (the last frame it played), read
  // before the bus stops counting: not the last one someone happened to read while it played.
  if ((f & QKBUS_STARTED) && !(f & QKBUS_TRANSPORT_RUN) && m_startMarker.load() >= 0) {
    LONGLONG played = 0;
    GetPlayPositionFrames(&played);  // kept as the stopped bus's position
  }
  double requested = RequestedRate();
  // If the transport keeps running, only this bus leaves: the device, the sample count and the
  // direction are untouched. Otherwise the device may be stopped and the requested direction
  // becomes the current one.
  if (f & QKBUS_TRANSPORT_RUN) {
    SetFlag(QKBUS_CUED | QKBUS_STARTED | QKBUS_RENDER_MARK, false);
    m_currentRate.store(requested);
    m_pendingRate.store(requested);
    ClearRenderCounters();
  } else {
    if (m_prepareMode == 0 && !(m_mixer->State().run.load() & QKRUN_BUSSES_PREPARED) && m_device) StopDevice();
    SetFlag(QKBUS_CUED | QKBUS_STARTED, false);
    ClearRenderCounters();
    // A change that was waiting for its device frame may not reach it any more, so the requested
    // rate takes effect at once.
    m_currentRate.store(requested);
    m_pendingRate.store(requested);
    bool reverse = (Flags() & QKBUS_REQ_REVERSE) != 0;
    SetFlag(QKBUS_REVERSE, reverse);
    SetFlag(QKBUS_START_REVERSE, reverse);
    SetFlag(QKBUS_RENDER_MARK, false);
    m_deviceSamples.store(0);
    if (m_prepareMode == 0) m_reprimed = 1;
  }
  for (auto& pair : m_meters) std::memset(pair.lastPeak, 0, sizeof(pair.lastPeak));
  SetFlag(QKBUS_RENDER_MARK, false);
  // Only the render position goes back to zero. The position that GetPlayPositionFrames reports is
  // the one kept in m_lastPosition.
  SetRenderPosition(0);
  m_countIn = 0;
  // The inputs are stopped after the bus itself, while Cue, Arm and Start go through the inputs
  // first. The walk ends at the first input that fails.
  return ForInputs(QKBUS_PREPARED, true, [](IQKMixerIn* b) { return b->Stop(); });
}

HRESULT CQKMixerIn::Cue(LONGLONG position) {
  if (Flags() & QKBUS_CUED) return S_OK;
  HRESULT hr = ForInputs(QKBUS_PREPARED, true, [position](IQKMixerIn* b) { return b->Cue(position); });
  if (FAILED(hr)) return hr;
  // The flag is tested a second time because the inputs' Cue calls have run since the first test.
  if (!(Flags() & QKBUS_CUED)) {
    LONGLONG frame = HwFramesOf(position, m_format.nSamplesPerSec);
    SetPositionCopies(frame);
    SetRenderPosition(frame);
    // Until the bus starts, GetPlayPositionFrames answers with this value, so a cued bus reports
    // the cue point: 5000000 units at 48000 Hz are frame 24000.
    m_lastPosition.store(frame);
    m_pos.renderCounters[0] = m_pos.renderCounters[1] = 0;
  }
  if (m_prepareMode != 0 || m_device == nullptr) {
    SetFlag(QKBUS_CUED, true);
    return S_OK;
  }
  DWORD f = Flags();
  // When the transport is already running or cued, the bus just takes the cued flag and the device
  // is not touched.
  SetFlag(QKBUS_CUED, (f & (QKBUS_TRANSPORT_RUN | QKBUS_TRANSPORT_CUED)) != 0);
  if (f & (QKBUS_TRANSPORT_RUN | QKBUS_TRANSPORT_CUED)) return S_OK;
  SetFlag(QKBUS_CUED, true);
  // GetPlayPositionFrames subtracts this many frames from the device's count, so it is restored
  // before a new run.
  m_latencyWord = m_savedLatencyWord;
  if (!m_deviceCued.load()) {
    hr = m_device->Cue();
    // Another success code leaves the bus cued but not m_deviceCued, so StartDevice will cue the
    // device again.
    if (hr == S_OK) {
      m_deviceCued.store(1);
    } else if (FAILED(hr)) {
      SetFlag(QKBUS_CUED, false);
      return hr;
    }
  }
  return S_OK;
}

// A negative end leaves the length alone and a negative position leaves the positions alone. The
// inputs get the call either way, and the result is S_FALSE in both cases, so it does not tell
// them apart.
HRESULT CQKMixerIn::UpdatePosition(LONGLONG position, LONGLONG end, const _tag_looppoint* loop) {
  ForInputs(QKBUS_ACTIVE, false, [=](IQKMixerIn* bus) { return bus->UpdatePosition(position, end, loop); });
  if (end >= 0) SetLength(end);
  if (position < 0) return S_FALSE;
  SetPositionCopies(HwFramesOf(position, m_format.nSamplesPerSec));
  SetRenderPosition(HwFramesOf(position, m_format.nSamplesPerSec));
  // The anchor is a pair: the new position belongs to the current sample count. Moving one without
  // the other would make the next reported position jump.
  m_anchorDevice.store(m_deviceSamples.load(), std::memory_order_relaxed);
  return S_FALSE;
}

HRESULT CQKMixerIn::AttachDevices() {
  if (Flags() & QKBUS_ATTACHED) return S_OK;
  HRESULT hr = ForInputs(QKBUS_PREPARED, true, [](IQKMixerIn* b) { return b->AttachDevices(); });
  if (FAILED(hr)) return hr;
  ClearPositions();
  SetFlag(QKBUS_ATTACHED, true);
  return S_OK;
}

HRESULT CQKMixerIn::DetachDevices() {
  if (!(Flags() & QKBUS_ATTACHED)) return S_OK;
  // Unlike AttachDevices, this goes on after a failure so that every prepared input gets its call.
  ForInputs(QKBUS_PREPARED, false, [](IQKMixerIn* b) { return b->DetachDevices(); });
  SetFlag(QKBUS_ATTACHED, false);
  return S_OK;
}

// ---- rate and direction ----------------------------------------------------------------------------

HRESULT CQKMixerIn::SetRateEx(double rate, DWORD ramp) {
  if (std::isnan(rate)) return E_INVALIDARG;
  // At rate zero and position zero there is nothing to play backwards, so the request is accepted
  // and dropped.
  if ((Flags() & QKBUS_STARTED) && rate < 0 && CurrentRate() == 0.0) {
    LONGLONG pos = 0;
    if (SUCCEEDED(GetPlayPositionFrames(&pos)) && pos == 0) return S_OK;
  }
  BusLockScope hold(&m_busLock);
  double magnitude = std::fabs(rate);
  // An inactive bus takes the new rate at once. An active one only records the request;
  // SchedulePendingRateChange later gives it a device frame, and ApplyPendingRateChange puts it
  // into effect there.
  if (!(Flags() & QKBUS_ACTIVE)) {
    m_currentRate.store(magnitude);
    m_requestedRate.store(magnitude);
    m_pendingRate.store(magnitude);
    SetReverse(rate < 0 ? 1 : 0);
    m_rateChange.store(0, std::memory_order_release);
    m_ramp = 0;
  } else {
    m_requestedRate.store(magnitude);
    // Only a different magnitude raises the request here. Going from 1.0 to -1.0 keeps the
    // magnitude, and SetReverse below raises it for the direction.
    if (magnitude != CurrentRate()) m_rateChange.store(1, std::memory_order_release);
    m_ramp = ramp;
    SetReverse(rate < 0 ? 1 : 0);
  }
  return S_OK;
}

HRESULT CQKMixerIn::GetRate(double* rate) {
  if (rate == nullptr) return E_POINTER;
  *rate = CurrentRate();
  return S_OK;
}

HRESULT CQKMixerIn::SetReverse(DWORD on) {
  BusLockScope hold(&m_busLock);
  bool reverse = on != 0;
  if (Flags() & QKBUS_ACTIVE) {
    SetFlag(QKBUS_REQ_REVERSE, reverse);
    // Asking for the direction already in use raises no request, but it does not withdraw one that
    // is waiting.
    if (reverse != ((Flags() & QKBUS_REVERSE) != 0)) m_rateChange.store(1, std::memory_order_release);
  } else {
    SetFlag(QKBUS_REVERSE | QKBUS_REQ_REVERSE | QKBUS_START_REVERSE, reverse);
    m_rateChange.store(0, std::memory_order_release);
  }
  return S_OK;
}

HRESULT CQKMixerIn::GetReverse(DWORD* on) {
  if (on == nullptr) return E_POINTER;
  *on = (Flags() & QKBUS_REVERSE) ? 1 : 0;
  return S_OK;
}

HRESULT CQKMixerIn::SchedulePendingRateChange(LONGLONG deviceFrame, LONGLONG busPosition) {
  // m_pending is 0 when no change is scheduled, 1 when one waits for its device frame and 2 while
  // it is being applied. Only state 0 accepts a new change; the request flag stays set, so a later
  // period can try again.
  if (!RateChangeRequested() || m_pending.load(std::memory_order_acquire) != 0) return S_FALSE;
  if (!TryEnterCriticalSection(&m_busLock)) return S_FALSE;  // the control side holds it: next period
  HRESULT hr = S_FALSE;
  // Again under the lock: another scheduler may have made a change pending since the test above.
  if (m_rateChange.load(std::memory_order_relaxed) && m_pending.load(std::memory_order_acquire) == 0) {
    m_pendingRate.store(RequestedRate());
    SetFlag(QKBUS_START_REVERSE, (Flags() & QKBUS_REQ_REVERSE) != 0);
    m_pendingDevice.store(deviceFrame, std::memory_order_relaxed);
    m_pendingPosition.store(busPosition, std::memory_order_relaxed);
    // The request is cleared under the lock, so a rate set after this raises a new one. The
    // release store of 1 comes last: a thread that reads it with acquire also sees the rate, frame
    // and position written above.
    m_rateChange.store(0, std::memory_order_relaxed);
    m_pending.store(1, std::memory_order_release);
    hr = S_OK;
  }
  LeaveCriticalSection(&m_busLock);
  return hr;
}

HRESULT CQKMixerIn::ApplyPendingRateChange(LONGLONG devicePosition) {
  if (m_pending.load(std::memory_order_acquire) != 1 ||
      devicePosition < m_pendingDevice.load(std::memory_order_relaxed))
    return S_FALSE;
  LONG expected = 1;
  // The exchange from 1 to 2 lets exactly one thread apply the change; the others get S_FALSE.
  if (!m_pending.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) return S_FALSE;
  // The change claimed may be a newer one than the one tested (applied and replaced in between).
  const LONGLONG device = m_pendingDevice.load(std::memory_order_relaxed);
  if (devicePosition < device) {
    // The claimed change is not due yet, so it goes back to waiting with its values untouched.
    m_pending.store(1, std::memory_order_release);
    return S_FALSE;
  }
  const LONGLONG position = m_pendingPosition.load(std::memory_order_relaxed);
  // Movement is counted from the frame of the change, not from when it was noticed. With the
  // change at device frame 48000, position 48000 and rate 0.5, device frame 52800 gives 48000 +
  // 4800 * 0.5 = 50400.
  m_anchorDevice.store(device, std::memory_order_relaxed);
  m_anchorPosition.store(position, std::memory_order_relaxed);
  m_pos.position = position;
  m_renderPositions[0] = m_pendingRenderPositions[0].load();
  m_renderPositions[1] = m_pendingRenderPositions[1].load();
  double rate = m_pendingRate.load();
  IQKMixerIn* preview = FedByPreview() ? m_mixer->PreviewBus() : nullptr;
  if (rate != CurrentRate()) {
    m_currentRate.store(rate);
    // The full mask passes the change to inputs in whatever state they are, except the preview
    // bus, which gets its own call below.
    ForInputs(0xFFFFFFFFu, false, [rate](IQKMixerIn* b) { return b->SetRate(rate); });
    if (preview) preview->SetRate(rate);
  }
  bool reverse = (Flags() & QKBUS_START_REVERSE) != 0;
  if (reverse != ((Flags() & QKBUS_REVERSE) != 0)) {
    SetFlag(QKBUS_REVERSE, reverse);
    ForInputs(0xFFFFFFFFu, false, [reverse](IQKMixerIn* b) { return b->SetReverse(reverse ? 1 : 0); });
    if (preview) preview->SetReverse(reverse ? 1 : 0);
  }
  // State 0 is published last, because it allows SchedulePendingRateChange to overwrite the
  // pending fields read above.
  m_pending.store(0, std::memory_order_release);
  return S_OK;
}

// ---- positions -------------------------------------------------------------------------------------

HRESULT CQKMixerIn::GetPlayPositionFrames(LONGLONG* frames) {
  if (frames == nullptr) return E_POINTER;
  *frames = 0;
  if (m_device == nullptr) return E_UNEXPECTED;
  LONGLONG offset = m_startMarker.load();
  DWORD f = Flags();
  bool relocating = m_mixer && (m_mixer->State().mode.load() & QKMODE_RELOCATING);
  // With no start marker, a bus that is not running or a relocation in progress, the device's
  // count says nothing useful, so the last known position is given.
  if (offset < 0 || !(f & (QKBUS_STARTED | QKBUS_TRANSPORT_RUN)) || relocating) {
    *frames = m_lastPosition.load();
    return S_OK;
  }
  ULONGLONG played = 0;
  m_device->GetPlayedFrames(&played);
  LONGLONG count = played > static_cast<ULONGLONG>(INT64_MAX) ? INT64_MAX : static_cast<LONGLONG>(played);
  const LONGLONG latency = m_latencyWord.load(std::memory_order_relaxed);
  // The latency comes off first, then the start marker, each held at zero. With 50000 frames
  // played, a latency of 1000 and a marker of 1000, t is 48000. A negative latency is ignored.
  if (latency >= 0) count = count > latency ? count - latency : 0;
  LONGLONG t = offset < count ? count - offset : 0;
  // This must run before the rate, direction and anchor are read, since it can replace all of
  // them.
  ApplyPendingRateChange(t);

  double rate = CurrentRate();
  bool reverse = (Flags() & QKBUS_REVERSE) != 0;
  LONGLONG anchor = m_anchorPosition.load(std::memory_order_relaxed);
  LONGLONG anchorTime = m_anchorDevice.load(std::memory_order_relaxed);
  // With t at 48000, an anchor time of 24000 and rate 2.0, the bus has moved 48000 frames. From
  // anchor 24000 that gives 72000 forwards; in reverse it gives -24000, which is limited to 0
  // below.
  LONGLONG moved = static_cast<LONGLONG>(static_cast<double>(t - anchorTime) * rate + 0.5);
  LONGLONG p = reverse ? anchor - moved : anchor + moved;

  _tag_looppoint loop = m_mixer ? m_mixer->RecordRangeCopy() : _tag_looppoint{};
  if (QKMixer_AdjustforLoop(loop, anchor, p, reverse ? 1 : 0) == 0) {
    LONGLONG newTime = t;
    LONG passes = m_loopPasses.load();
    // A nonzero pass count goes down by one at each wrap; zero is left as it is.
    if (passes != 0) m_loopPasses.store(passes - 1);
    LONGLONG start = loop.llStartFrames, end = loop.llStartFrames + loop.llLengthFrames;
    LONGLONG newAnchor;
    if (!reverse) {
      newAnchor = start;
      if (p < start) {  // only a client's function puts it there
        newAnchor = 0;
        if (rate != 0) newTime = t - static_cast<LONGLONG>(static_cast<double>(p) / rate);
      } else if (rate != 0) {
        // The anchor moves to the loop start, and its time is set back so that counting from there
        // gives p again. With a start of 1000, p at 1300 and rate 1.5, the new time is t - 200. A
        // zero rate keeps t, which avoids the division.
        newTime = t - static_cast<LONGLONG>(static_cast<double>(p - start) / rate + 0.5);
      }
    } else {
      newAnchor = end;
      if (p > end) {
        newAnchor = 0;
        if (rate != 0) newTime = t + static_cast<LONGLONG>(static_cast<double>(p) / rate + 0.5);
      } else if (rate != 0) {
        // The mirror case: in reverse the anchor is the loop end, and the distance already covered
        // is end - p.
        newTime = t - static_cast<LONGLONG>(static_cast<double>(end - p) / rate + 0.5);
      }
    }
    m_anchorPosition.store(newAnchor, std::memory_order_relaxed);
    m_anchorDevice.store(newTime, std::memory_order_relaxed);
    m_savedAnchor[0].store(newAnchor, std::memory_order_relaxed);
    m_savedAnchor[1].store(newTime, std::memory_order_relaxed);
    // The limit below uses this value. With the old anchor at 5000, a position of 1300 after the
    // wrap would be lifted back to 5000.
    anchor = newAnchor;
  }
  // Without a length the end does not bound the position.
  const LONGLONG lengthFrames = m_lengthFrames.load(std::memory_order_relaxed);
  LONGLONG end = lengthFrames > 0 ? lengthFrames : INT64_MAX;
  if (p < 0) p = 0;
  if (p > end) p = end;
  // Forward playback is not reported before its anchor, which could otherwise happen when t is
  // still smaller than the anchor time.
  if (!reverse && p < anchor) p = anchor;
  m_lastPosition.store(p);
  *frames = p;
  // S_FALSE marks a position worked out from the running device, S_OK one that was kept. Both are
  // successes, so callers must test with FAILED.
  return S_FALSE;
}

HRESULT CQKMixerIn::GetPlayPosition(LONGLONG* position) {
  if (position == nullptr) return E_POINTER;
  *position = 0;
  if (m_device == nullptr) return E_UNEXPECTED;
  LONGLONG frames = 0;
  HRESULT hr = GetPlayPositionFrames(&frames);
  if (FAILED(hr)) return hr;
  DWORD rate = m_format.nSamplesPerSec;
  const LONGLONG lengthFrames = m_lengthFrames.load(std::memory_order_relaxed);
  // At the exact end the stored length is returned, because a trip through frames loses precision.
  // At 44100 Hz a length of 1234567 units is 5444 frames, and those convert back to 1234467.
  if (lengthFrames > 0 && frames == lengthFrames)
    *position = m_length.load(std::memory_order_relaxed);
  else
    *position = rate ? static_cast<LONGLONG>(static_cast<double>(frames) / rate * 1e7 + 0.5) : 0;
  return S_OK;
}

// ---- output offset ---------------------------------------------------------------------------------

void CQKMixerIn::AdjustOutputOffset(LONGLONG n) {
  // A pending part no larger than the old offset shifts by the change in offset and stops at zero.
  // From offset 100 with 50 pending, a new offset of 80 leaves 30, 120 leaves 70 and 30 leaves 0.
  // A larger pending part, or compensation switched off, leaves it unchanged.
  LONGLONG o = m_offset, p = m_offsetPending;
  if (m_offsetCompensation && p <= o) {
    if (n < o && p <= o - n)
      m_offsetPending = 0;
    else
      m_offsetPending = p - o + n;
  }
  m_offset = n;
}
