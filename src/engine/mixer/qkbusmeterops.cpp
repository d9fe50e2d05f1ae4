// The peak meter operations of a bus: enabling, capture with the data-provider feed, reading by
// position or tick, and the ring management of attach, detach and relocation.
#include <cmath>

#include "engine/mixer/qkmixerin.h"

namespace {
// Clients called per capture; more are called in further rounds of the same size.
constexpr INT kClientBatch = 32;

// The frame of a play position (100 ns) at the bus rate.
LONGLONG FrameOf(LONGLONG position, DWORD rate) {
  return static_cast<LONGLONG>(static_cast<double>(position) * 1e-7 * rate + 0.5);
}

DWORD ReportedChannels(const WAVEFORMATEX& f) {
  DWORD c = f.nChannels ? f.nChannels : 2;
  return c < QKPEAK_LAST_CHANNELS ? c : QKPEAK_LAST_CHANNELS;
}
}  // namespace

HRESULT CQKBaseMixerIn::EnableMeters(DWORD on, DWORD channelMask) {
  bool now = (Flags() & QKBUS_PEAK_METERS) != 0;
  if (now == ((on & 1) != 0)) return S_FALSE;
  // Switching on starts the rings of the mask empty; switching off keeps them.
  if (on & 1)
    for (DWORD t = 0; t < QKPEAK_TAPS; ++t)
      if (channelMask & QkMeterPairMask(t)) CQkPeakMeters::ResetRing(m_peaks.taps[t]);
  SetFlag(QKBUS_PEAK_METERS, on & 1);
  return S_OK;
}

HRESULT CQKBaseMixerIn::EnableLevelMeter(DWORD on) {
  bool now = (Flags() & QKBUS_SPAN_METER) != 0;
  if (now == ((on & 1) != 0)) return S_FALSE;
  if (on & 1) CQkPeakMeters::ResetRing(m_peaks.level);
  SetFlag(QKBUS_SPAN_METER, on & 1);
  return S_OK;
}

HRESULT CQKBaseMixerIn::CapturePeaks(LONGLONG position, LONGLONG tick, double divisor, const void* data,
                                     DWORD frames, double rate, DWORD reverse, DWORD wrapped, DWORD muted,
                                     DWORD channelMask) {
  if (!(Flags() & QKBUS_PEAK_METERS)) return S_FALSE;
  // The clients are copied under the list's lock and called outside it, each held meanwhile.
  if (m_clients) {
    for (INT first = 0;; first += kClientBatch) {
      IUnknown* batch[kClientBatch];
      INT n = 0;
      EnterCriticalSection(&m_clients->lock);
      auto** items = reinterpret_cast<IUnknown**>(m_clients->items);
      for (INT i = first; i < m_clients->itemCount && n < kClientBatch; ++i) {
        batch[n] = items[i];
        batch[n++]->AddRef();
      }
      LeaveCriticalSection(&m_clients->lock);
      for (INT i = 0; i < n; ++i) {
        static_cast<IQKMixerDataClient*>(batch[i])->OnData(&m_format, position, tick, divisor, data, frames, rate,
                                                            reverse, wrapped, muted, channelMask);
        batch[i]->Release();
      }
      if (n < kClientBatch) break;
    }
  }
  DWORD tap = QkMeterPairOf(channelMask);
  if (tap >= QKPEAK_TAPS) return S_OK;
  tQKPEAKCHUNK c{&m_format, position, tick, divisor, data, frames, rate, reverse, wrapped, muted};
  CQkPeakMeters::Capture(m_peaks.taps[tap], c, m_peakRecordLength, false);
  return S_OK;
}

HRESULT CQKBaseMixerIn::CaptureLevel(LONGLONG position, const void* data, DWORD frames, double rate, DWORD reverse,
                                     DWORD wrapped, DWORD muted) {
  if (!(Flags() & QKBUS_SPAN_METER)) return S_FALSE;
  tQKPEAKCHUNK c{&m_format, position, -1, 0.0, data, frames, rate, reverse, wrapped, muted};
  CQkPeakMeters::Capture(m_peaks.level, c, m_peakRecordLength, true);
  return S_OK;
}

void CQKBaseMixerIn::ReportPeaks(const tQKAUDIO_FINDPEAK* merged, bool raw, float* peaks, DWORD* clips) {
  DWORD channels = ReportedChannels(m_format);
  float v[QKPEAK_LAST_CHANNELS] = {};
  for (DWORD c = 0; c < channels; ++c) {
    float p = merged[c].peak;
    if (raw)
      v[c] = p;
    else
      v[c] = std::fabs(p) < 1e-11f ? 0.0f : static_cast<float>(p * m_gains[0][c]);
  }
  if (Flags() & QKBUS_METER_AVERAGE) {
    float sum = 0.0f;
    for (DWORD c = 0; c < channels; ++c) sum += v[c];
    for (DWORD c = 0; c < channels; ++c) v[c] = sum / static_cast<float>(channels);
  }
  for (DWORD c = 0; c < channels; ++c) {
    if (peaks) peaks[c] = v[c];
    if (clips) clips[c] = merged[c].clipped ? 1 : 0;
  }
}

HRESULT CQKBaseMixerIn::ReadTap(LONGLONG position, bool byTick, float* peaks, DWORD* clips, DWORD channelMask) {
  DWORD channels = ReportedChannels(m_format);
  for (DWORD c = 0; c < channels; ++c) {
    if (peaks) peaks[c] = 0.0f;
    if (clips) clips[c] = 0;
  }
  if ((Flags() & (QKBUS_PREPARED | QKBUS_PEAK_METERS)) != (QKBUS_PREPARED | QKBUS_PEAK_METERS)) return S_OK;
  DWORD tap = QkMeterPairOf(channelMask);
  if (tap >= QKPEAK_TAPS) return S_OK;
  tQKAUDIO_FINDPEAK merged[QKPEAK_LAST_CHANNELS];
  CQkPeakMeters::Read(m_peaks.taps[tap], position, byTick, (Flags() & QKBUS_REVERSE) != 0, false, merged);
  ReportPeaks(merged, m_peaks.taps[tap].raw != 0, peaks, clips);
  return S_OK;
}

HRESULT CQKBaseMixerIn::GetPeaks(LONGLONG position, float* peaks, DWORD* clips, DWORD channelMask) {
  return ReadTap(FrameOf(position, m_format.nSamplesPerSec), false, peaks, clips, channelMask);
}

HRESULT CQKBaseMixerIn::GetPeaksAtTick(LONGLONG tick, float* peaks, DWORD* clips, DWORD channelMask) {
  return ReadTap(tick, true, peaks, clips, channelMask);
}

HRESULT CQKBaseMixerIn::GetLevel(LONGLONG position, float* peaks, DWORD* clips) {
  DWORD channels = ReportedChannels(m_format);
  for (DWORD c = 0; c < channels; ++c) {
    if (peaks) peaks[c] = 0.0f;
    if (clips) clips[c] = 0;
  }
  DWORD f = Flags();
  // Read only while the bus plays (render state bit 6 or 8).
  if (!(f & QKBUS_PREPARED) || !(f & QKBUS_SPAN_METER) || !(RenderState() & 0x140u)) return S_OK;
  tQKAUDIO_FINDPEAK merged[QKPEAK_LAST_CHANNELS];
  CQkPeakMeters::Read(m_peaks.level, FrameOf(position, m_format.nSamplesPerSec), false, (f & QKBUS_REVERSE) != 0,
                      true, merged);
  ReportPeaks(merged, true, peaks, clips);
  return S_OK;
}

HRESULT CQKBaseMixerIn::AllocMeterRings(DWORD channelMask) {
  HRESULT hr = S_OK;
  for (DWORD t = 0; t < QKPEAK_TAPS; ++t)
    if ((channelMask & QkMeterPairMask(t)) && FAILED(CQkPeakMeters::AllocRing(m_peaks.taps[t]))) hr = E_OUTOFMEMORY;
  return hr;
}

void CQKBaseMixerIn::FreeMeterRings(DWORD channelMask) {
  for (DWORD t = 0; t < QKPEAK_TAPS; ++t)
    if (channelMask & QkMeterPairMask(t)) CQkPeakMeters::FreeRing(m_peaks.taps[t]);
}

HRESULT CQKBaseMixerIn::TrimMeterRings(LONGLONG position, DWORD channelMask) {
  if (!(Flags() & QKBUS_PEAK_METERS)) return S_FALSE;
  for (DWORD t = 0; t < QKPEAK_TAPS; ++t)
    if (channelMask & QkMeterPairMask(t)) CQkPeakMeters::TrimRing(m_peaks.taps[t], position);
  return S_OK;
}

HRESULT CQKBaseMixerIn::ResetMeterRings(DWORD channelMask) {
  if (!(Flags() & QKBUS_PEAK_METERS)) return S_FALSE;
  for (DWORD t = 0; t < QKPEAK_TAPS; ++t) {
    if (channelMask & QkMeterPairMask(t)) CQkPeakMeters::ResetRing(m_peaks.taps[t]);
    for (tQKAUDIO_FINDPEAK& l : m_peaks.taps[t].last) l = tQKAUDIO_FINDPEAK{0.0f, 0, 0};
  }
  return S_OK;
}

HRESULT CQKBaseMixerIn::AllocLevelRing() { return CQkPeakMeters::AllocRing(m_peaks.level); }
void CQKBaseMixerIn::FreeLevelRing() { CQkPeakMeters::FreeRing(m_peaks.level); }

HRESULT CQKBaseMixerIn::TrimLevelRing(LONGLONG position) {
  if (!(Flags() & QKBUS_SPAN_METER)) return S_FALSE;
  CQkPeakMeters::TrimRing(m_peaks.level, position);
  return S_OK;
}

HRESULT CQKBaseMixerIn::ResetLevelRing() {
  if (!(Flags() & QKBUS_SPAN_METER)) return S_FALSE;
  CQkPeakMeters::ResetRing(m_peaks.level);
  return S_OK;
}
