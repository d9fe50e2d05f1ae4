// The recording client of a port and its record positions: port operations 44, 45, 50 to 52 and
// 54 to 56, and the record offset that lines recorded audio up with what was played.
#include <cstring>

#include "engine/mixer/qkaudiodev.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerloop.h"
#include "engine/mixer/qkmixerout.h"

namespace {
LONGLONG PrFrames(LONGLONG t, DWORD rate) {
  return static_cast<LONGLONG>(static_cast<double>(t) * 1e-7 * rate + (t < 0 ? -0.5 : 0.5));
}

// The record position, its offset and the recording flag change under the mixer lock: the
// record device's thread delivers a buffer under it (reading the position, applying the offset
// and moving the position on), so a change lands between two buffers, never inside one.
class PrDeliveryHold {
 public:
  explicit PrDeliveryHold(CQKMixer* mixer) : m_mixer(mixer) {
    if (m_mixer) m_mixer->Lock();
  }
  ~PrDeliveryHold() {
    if (m_mixer) m_mixer->Unlock();
  }
  PrDeliveryHold(const PrDeliveryHold&) = delete;
  PrDeliveryHold& operator=(const PrDeliveryHold&) = delete;

 private:
  CQKMixer* m_mixer;
};
}  // namespace

LONGLONG CQKMixer::GetDeviceSourcePosition() {
  ULONGLONG frames = 0;
  if (m_driverClass)
    m_driverClass->GetPositionFrames(&frames);
  else if (m_device) {
    LONGLONG bytes = 0;
    m_device->GetPositionBytes(&bytes);
    return m_deviceFormat.nBlockAlign ? bytes / m_deviceFormat.nBlockAlign : 0;
  }
  return static_cast<LONGLONG>(frames);
}

LONG CQKMixer::DeviceRecordOffset(DWORD) { return -1; }

QkPositionInstant& QkThreadPositionInstant() {
  static thread_local QkPositionInstant t;
  return t;
}

bool QkWavePositionAtInstant(BOOL input, HANDLE wave, ULONGLONG* frames) {
  QkPositionInstant& t = QkThreadPositionInstant();
  if (!t.on || wave == nullptr || QkPlat_WavePositionAt(input, wave, t.instant, frames) != MMSYSERR_NOERROR)
    return false;
  ++t.exact;
  return true;
}

// The client and its buffers change under the mixer lock: the record device's thread delivers
// under it, into those buffers and to that client.
HRESULT CQKMixerOut::AttachRecordClient(const WAVEFORMATEX* format, QkPortRecordCallback whole,
                                        QkPortChunkCallback chunk, ULONGLONG context) {
  if (m_mixer) m_mixer->Lock();
  SetRecordClient(whole, chunk, context, format);
  FreeRecordBuffers();
  SetFlag(QKPORT_CLIENT, true);
  if (m_mixer) m_mixer->Unlock();
  return S_OK;
}

HRESULT CQKMixerOut::DetachRecordClient() {
  if (m_mixer) m_mixer->Lock();
  SetFlag(QKPORT_CLIENT, false);
  FreeRecordBuffers();
  SetRecordClient(nullptr, nullptr, 0, nullptr);
  if (m_mixer) m_mixer->Unlock();
  return S_OK;
}

// The start and stop messages go to the client under the lock its attach and detach take, as
// deliveries do: a client detached on another thread gets none after its detach returned.
HRESULT CQKMixerOut::StartRecord(LONGLONG position) {
  {
    PrDeliveryHold hold(m_mixer);
    if (m_rec.direct) m_rec.direct(this, 60, m_rec.context, nullptr, 0, 0, 0);
    SetFlag(QKPORT_RECORDING, true);
    m_rec.offsetApplied = 0;
    m_offsetComputed = 0;
    m_measureOffset = 1;
    m_recordBase = 0;
    const DWORD rate = m_deviceFormat.nSamplesPerSec;
    m_rec.position = m_recordStart = PrFrames(position, rate);
    m_recordEnd = 0x7FFFFFFFFFFFFFFFLL;  // open while recording
    m_manualOffsetFrames = static_cast<LONG>(PrFrames(m_manualOffset, rate));
    if (m_rec.direct) m_rec.direct(this, 61, m_rec.context, nullptr, 0, 0, 0);
  }
  return S_OK;
}

HRESULT CQKMixerOut::StopRecord() {
  PrDeliveryHold hold(m_mixer);
  SetFlag(QKPORT_RECORDING, false);
  m_recordEnd = m_rec.position;  // the last frame delivered bounds operation 56
  if (m_rec.direct) m_rec.direct(this, 55, m_rec.context, nullptr, 0, 0, 0);
  return S_OK;
}

HRESULT CQKMixerOut::SetRecordPosition(LONGLONG position) {
  PrDeliveryHold hold(m_mixer);
  m_rec.position = PrFrames(position, m_deviceFormat.nSamplesPerSec);
  m_recordBase = 0;
  return S_OK;
}

HRESULT CQKMixerOut::SetRecordLoop(DWORD, const _tag_looppoint* loop) {
  if (loop == nullptr) return E_POINTER;
  const DWORD rate = m_deviceFormat.nSamplesPerSec;
  if (loop->rtStart != -1) m_recordLoop.rtStart = loop->rtStart;
  m_recordLoop.llStartFrames = PrFrames(m_recordLoop.rtStart, rate);
  if (loop->rtLength != -1) m_recordLoop.rtLength = loop->rtLength;
  m_recordLoop.llLengthFrames = PrFrames(m_recordLoop.rtLength, rate);
  m_recordLoop.dwReserved = loop->dwReserved;
  m_recordLoop.bEnabled = loop->bEnabled;
  std::memset(m_recordLoop.abReserved + 16, 0, 8);
  return S_OK;
}

HRESULT CQKMixerOut::GetLoopRecordPosition(LONGLONG* out) {
  if (out == nullptr) return E_POINTER;
  if (m_device == nullptr) return E_UNEXPECTED;
  ULONGLONG d = 0;
  m_device->GetPositionFrames(&d);
  const LONGLONG dev = static_cast<LONGLONG>(d);
  LONGLONG p = dev - m_recordBase + m_recordStart;
  _tag_looppoint loop = m_recordLoop;
  if (QKMixer_AdjustforLoop(loop, m_recordStart, p, 0) == 0) {
    m_recordBase = dev;
    m_recordStart = loop.llStartFrames;
    if (p < loop.llStartFrames) {
      m_recordStart = 0;
      m_recordBase = dev - p;
    } else {
      m_recordBase = dev + m_recordStart - p;
    }
  }
  if (p > m_recordEnd) p = m_recordEnd;
  if (p < m_recordStart) p = m_recordStart;
  *out = p;
  return S_FALSE;
}

HRESULT CQKMixerOut::GetRecordPosition(LONGLONG* position) {
  if (position == nullptr) return E_POINTER;
  if (m_device == nullptr) return E_UNEXPECTED;
  LONGLONG f = 0;
  HRESULT hr = GetLoopRecordPosition(&f);
  if (FAILED(hr)) return hr;
  const DWORD rate = m_deviceFormat.nSamplesPerSec;
  *position = rate ? static_cast<LONGLONG>(static_cast<double>(f) / rate * 1e7 + (f < 0 ? -0.5 : 0.5)) : 0;
  return S_OK;
}

LONG CQKMixerOut::ComputeRecordOffset(LONG limit) {
  if (m_offsetComputed) {
    LONG n = m_remainingOffset < limit ? m_remainingOffset : limit;
    m_remainingOffset -= n;
    return n;
  }
  m_remainingOffset = -1;
  LONGLONG period = 0;
  DWORD count = 1;
  if (m_mixer) m_mixer->GetBufferInfo(&period, &count);
  if (count == 0) count = 1;
  const DWORD rate = m_deviceFormat.nSamplesPerSec;
  const LONGLONG perBuffer = PrFrames(period, rate) / count;
  LONGLONG offset = m_mixer ? m_mixer->DeviceRecordOffset(static_cast<DWORD>(PrFrames(period, rate) % count)) : -1;
  bool exact = false;
  if (offset < 0 && m_device && m_mixer) {
    // Devices on one clock give both positions for one instant of it: their difference is exact,
    // where samples read one after the other catch the devices between their steps.
    QkPositionInstant& at = QkThreadPositionInstant();
    at.instant = QkPlat_GetClock();
    at.on = true;
    at.exact = 0;
    ULONGLONG rec = 0;
    const HRESULT hr = m_device->GetPositionFrames(&rec);
    const LONGLONG src = m_mixer->GetDeviceSourcePosition();
    exact = SUCCEEDED(hr) && at.exact == 2;
    at.on = false;
    if (exact) offset = static_cast<LONGLONG>(rec) - src + perBuffer;
  }
  if (offset < 0 && !exact && m_device && m_mixer) {
    // Ten samples of recorded minus played position, read in both orders.
    LONGLONG sum = 0;
    for (int i = 0; i < 10; ++i) {
      ULONGLONG rec = 0;
      LONGLONG src;
      if (i < 5) {
        src = m_mixer->GetDeviceSourcePosition();
        m_device->GetPositionFrames(&rec);
      } else {
        m_device->GetPositionFrames(&rec);
        src = m_mixer->GetDeviceSourcePosition();
      }
      sum += static_cast<LONGLONG>(rec) - src;
    }
    offset = sum / 10 + perBuffer;
  } else if (offset < 0 && !exact) {
    offset = perBuffer;
  }
  if (m_offsetMode == 0) offset += m_manualOffsetFrames;
  if (offset > 0x7FFFFFFF) offset = 0x7FFFFFFF;
  if (offset < -0x7FFFFFFF) offset = -0x7FFFFFFF;
  LONG o = static_cast<LONG>(offset);
  LONG n = o < limit ? o : limit;
  m_remainingOffset = o - n;
  m_offsetComputed = 1;
  return n;
}
