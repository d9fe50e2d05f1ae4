// The virtual bus: mute and solo, preparation along its chain of routes, and meter rewinding.
#include <cstring>
#include <new>

#include "audio/formats/qkaudiofill.h"
#include "base/qkmemory.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

namespace {
bool IsPrepared(IQKMixerIn* bus) {
  auto* b = static_cast<CQKBaseMixerIn*>(bus);
  return (b->Flags() & QKBUS_PREPARED) != 0;
}

WAVEFORMATEX SurroundFormat(DWORD rate) {
  WAVEFORMATEX f{};
  f.wFormatTag = 0xFFFE;
  f.nChannels = 6;
  f.nSamplesPerSec = rate;
  f.nAvgBytesPerSec = rate * 24;
  f.nBlockAlign = 24;
  f.wBitsPerSample = 32;
  f.cbSize = 22;
  return f;
}
}  // namespace

HRESULT CQKVMixerIn::ApplySolo(DWORD on) {
  bool solo = (Flags() & QKBUS_SOLO) != 0;
  if (solo == ((on & 1) != 0)) return S_OK;
  SetFlag(QKBUS_SOLO, on & 1);
  if (on & 1) {
    SetFlag(QKBUS_MUTE, false);
    m_implicitMutes.store(0);
  }
  if (m_kind != BUSTYPE_PREVIEW && m_mixer) m_mixer->RecomputeSolo();
  return S_OK;
}

HRESULT CQKVMixerIn::SetSecondSolo(DWORD on) {
  bool solo = (Flags() & QKBUS_SECOND_SOLO) != 0;
  if (solo == ((on & 1) != 0)) return S_OK;
  SetFlag(QKBUS_SECOND_SOLO, on & 1);
  if (on & 1) {
    m_secondCount.store(0);
    SetFlag(QKBUS_SECOND_MUTE, false);
  }
  return S_OK;
}

HRESULT CQKVMixerIn::RewindMeters(LONGLONG position) {
  if (position < 0) return S_OK;
  LONGLONG frame = static_cast<LONGLONG>(FramesOf(position));
  if (m_routeTarget) RewindRmsMeters(frame, m_outputMask);
  return S_OK;
}

DWORD CQKVMixerIn::GetBlockSize() {
  if (m_routeTarget && (m_outputMask & 3)) return m_routeTarget->GetBlockSize();
  return m_blockSize;
}

HRESULT CQKVMixerIn::GetPlaybackDevice(IUnknown** device) {
  if (device == nullptr) return E_POINTER;
  *device = nullptr;
  if (m_routeTarget && (m_outputMask & 3)) return m_routeTarget->GetPlaybackDevice(device);
  return E_FAIL;
}

HRESULT CQKVMixerIn::SizeFromTargets(bool reprepare, DWORD frames) {
  IQKMixerIn* t = m_routeTarget;
  HRESULT hr = S_OK;
  auto reg = [&]() -> HRESULT {
    return reprepare ? t->ReprepareFromInput() : t->AddInputBus(this, &m_format, m_outputMask, m_prepareMode);
  };
  switch (m_kind) {
    case BUSTYPE_MASTER:
      if (t) {
        hr = reg();
        if (SUCCEEDED(hr)) m_blockSize = t->GetBlockSize();
      }
      break;
    case BUSTYPE_MAIN:
    case BUSTYPE_INPUT:
      if (t) {
        hr = reg();
        if (SUCCEEDED(hr)) m_blockSize = t->GetBlockSize();
      } else {
        m_blockSize = frames;
      }
      break;
    case BUSTYPE_FX:
      if (t) m_blockSize = t->GetBlockSize();
      break;
    case BUSTYPE_SYNTH:
      m_blockSize = t ? t->GetBlockSize() : frames;
      break;
    case BUSTYPE_PREVIEW:
      if (t) {
        if (!IsPrepared(t)) hr = reprepare ? t->ReprepareFromInput() : t->AddInputBus(this, &m_format, m_outputMask,
                                                                                       m_prepareMode);
        if (SUCCEEDED(hr)) m_blockSize = t->GetBlockSize();
      }
      break;
    default:
      m_blockSize = t ? t->GetBlockSize() : frames;
      break;
  }
  return hr;
}

HRESULT CQKVMixerIn::AllocateSurround() {
  FreeSurround();
  WAVEFORMATEX sf = SurroundFormat(m_format.nSamplesPerSec);
  m_surroundRaw = qk::GlobalAllocLocked(static_cast<SIZE_T>(sf.nBlockAlign) * m_blockSize + 15);
  if (m_surroundRaw == nullptr) return E_OUTOFMEMORY;
  m_surround = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(m_surroundRaw) + 15) & ~uintptr_t(15));
  WAVEFORMATEX f32 = sf;
  f32.wFormatTag = 3;  // IEEE float: the same silence as the extensible form
  f32.cbSize = 0;
  QkAudio_FillSilence(&f32, m_surround, m_blockSize);
  return S_OK;
}

void CQKVMixerIn::FreeSurround() {
  qk::GlobalFreeLocked(m_surroundRaw);
  m_surroundRaw = m_surround = nullptr;
}

void CQKVMixerIn::AllocateMeters() {
  // Allocation failures leave a pair without meters; the bus renders all the same.
  AllocateRmsMeters(m_outputMask);
  SetFlag(QKBUS_SPAN_METER | QKBUS_PEAK_METERS | QKBUS_RMS_METERS, true);
}

HRESULT CQKVMixerIn::Prepare(const WAVEFORMATEX* format, DWORD mode) {
  if (Flags() & QKBUS_PREPARED) return S_OK;
  if (format == nullptr) return E_POINTER;
  if (format->nSamplesPerSec == 0 || format->nChannels == 0) return E_INVALIDARG;
  LONGLONG period = 0;
  DWORD count = 0;
  m_mixer->BufferInfo(&period, &count);
  m_prepareMode = mode;
  std::memcpy(&m_format, format, sizeof(WAVEFORMATEX));
  m_blockSize = 0;
  LONGLONG perBuffer = static_cast<LONGLONG>(static_cast<double>(period) * 1e-7 * m_format.nSamplesPerSec + 0.5);
  DWORD frames = count ? static_cast<DWORD>(static_cast<LONG>(perBuffer) / static_cast<LONG>(count)) : 0;
  HRESULT hr = SizeFromTargets(false, frames);
  if (FAILED(hr) || m_blockSize == 0) return hr;
  m_queuedBlocks = mode == 1 ? 4 : 10;
  bool surroundMaster = m_kind == BUSTYPE_MASTER && m_mixer->MixerType() == MIXERTYPE_SURROUND;
  if (surroundMaster && FAILED(AllocateSurround())) {
    m_queuedBlocks = 0;
    return E_OUTOFMEMORY;
  }
  if (mode != 0) {
    SetFlag(QKBUS_SPAN_METER | QKBUS_PEAK_METERS | QKBUS_RMS_METERS, false);
  } else {
    AllocateMeters();
  }
  ReserveSnapshots();
  SetFlag(QKBUS_PREPARED, true);
  return S_OK;
}

HRESULT CQKVMixerIn::AddInputBus(IQKMixerIn* bus, const WAVEFORMATEX* format, DWORD mask, DWORD mode) {
  if (bus == nullptr || format == nullptr) return E_POINTER;
  if (m_inputCount >= kMaxInputs) return E_OUTOFMEMORY;
  m_inputs[m_inputCount++] = {mask, bus};
  std::memcpy(&m_deviceFormat, format, sizeof(WAVEFORMATEX));
  if (Flags() & QKBUS_PREPARED) return S_OK;
  return Prepare(format, mode);
}

HRESULT CQKVMixerIn::RemoveInputBus(IQKMixerIn* bus) {
  for (INT i = 0; i < m_inputCount; ++i) {
    if (m_inputs[i].bus != bus) continue;
    for (INT j = i + 1; j < m_inputCount; ++j) m_inputs[j - 1] = m_inputs[j];
    --m_inputCount;
    break;
  }
  return S_OK;
}

HRESULT CQKVMixerIn::Unprepare() {
  if (!(Flags() & QKBUS_PREPARED)) return S_OK;
  if (m_routeTarget) {
    HRESULT hr = m_routeTarget->RemoveInputBus(this);
    if (FAILED(hr)) return hr;
  }
  m_queuedBlocks = 0;
  FreeSurround();
  FreeRmsMeters(m_outputMask);
  SetFlag(QKBUS_PREPARED, false);
  return S_OK;
}

HRESULT CQKVMixerIn::Reprepare() {
  if (!(Flags() & QKBUS_PREPARED)) return S_OK;
  LONGLONG period = 0;
  DWORD count = 0;
  m_mixer->BufferInfo(&period, &count);
  m_blockSize = 0;
  LONGLONG perBuffer = static_cast<LONGLONG>(static_cast<double>(period) * 1e-7 * m_format.nSamplesPerSec + 0.5);
  DWORD frames = count ? static_cast<DWORD>(static_cast<LONG>(perBuffer) / static_cast<LONG>(count)) : 0;
  HRESULT hr = SizeFromTargets(true, frames);
  if (FAILED(hr) || m_blockSize == 0) return hr;
  m_queuedBlocks = 10;
  if (m_kind == BUSTYPE_MASTER && m_mixer->MixerType() == MIXERTYPE_SURROUND && FAILED(AllocateSurround()))
    return E_OUTOFMEMORY;
  AllocateMeters();
  ReserveSnapshots();
  return S_OK;
}

HRESULT CQKVMixerIn::GetDeviceFormat(WAVEFORMATEX* format) {
  if (format == nullptr) return E_POINTER;
  if (m_routeTarget && (m_outputMask & 3)) return m_routeTarget->GetDeviceFormat(format);
  *format = QkMixerDefaultFormat();
  return S_FALSE;
}

HRESULT CQKVMixerIn::SetDeviceFormat(const WAVEFORMATEX* format) {
  if (m_routeTarget == nullptr) return S_FALSE;
  return m_routeTarget->SetDeviceFormat(format);
}

HRESULT CQKVMixerIn::TestDeviceFormat(const WAVEFORMATEX* format, DWORD flags) {
  if (m_routeTarget == nullptr) return S_OK;
  HRESULT hr = m_routeTarget->TestDeviceFormat(format, flags);
  return hr != 0 ? hr : S_OK;
}

HRESULT CQKVMixerIn::GetDeviceRate(double* rate) {
  if (rate == nullptr) return E_POINTER;
  *rate = 1.0;
  if (m_routeTarget == nullptr) return S_FALSE;
  return m_routeTarget->GetDeviceRate(rate);
}

void CQKVMixerIn::ReleaseResources() {
  FreeSurround();
  m_inputCount = 0;
  // Records still registered keep their buffers (the client frees them) and lose the bus.
  for (INT i = 0; i < m_snapshotCount; ++i) m_snapshots[i] = nullptr;
  m_snapshotCount = 0;
  if (m_sends) QkList_Destroy(m_sends);
  if (m_records) QkList_Destroy(m_records);
  m_sends = m_records = nullptr;
  m_routeCount = 0;
}
