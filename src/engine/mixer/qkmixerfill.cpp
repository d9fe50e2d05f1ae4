// The device fill: a playback device asks its hardware bus for a buffer on the device's thread,
// and the mixer fills it block by block: the bus chain rendered into the render buffer, converted
// into the device format with the bus gain, stretched through the carry buffer when the play rate
// is not 1.0, the last frame held and faded while the rate is 0. Monitoring renders the bus's live
// inputs; every other state plays silence. Nothing here allocates or waits for a control thread:
// the steps that want the mixer lock take it only when nobody else holds it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/dsp/qkresample.h"
#include "audio/formats/qkaudiocopy.h"
#include "audio/formats/qkaudiofill.h"
#include "audio/formats/qkaudiomix.h"
#include "audio/formats/qkpeaks.h"
#include "base/qkerrorhandler.h"
#include "engine/mixer/qkmidimixin.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerloop.h"

namespace {
// Passes a block makes over a bus chain whose render keeps failing before the rest of the block
// is silence.
constexpr DWORD kFillMaxFailedPasses = 4;
constexpr DWORD kFillRunPastEnd = 0x2000000u;      // run bit 25
constexpr DWORD kFillRunPeriodFlag = 0x1000000u;   // run bit 24
constexpr DWORD kFillMidiPreviewBits = 0x3000u;    // MIDI state bits 12 and 13
constexpr DWORD kFillRenderWrapped = 0x4000000u;   // render flags bit 26
constexpr DWORD kFillPreviewInside = 0x40000u;     // preview flags bit 18
constexpr DWORD kFillTransportCued = 0x80000u;     // mode bit 19: the transport run is cued
constexpr DWORD kFillMonitorBlockers = 0x4u | 0x80u | 0x100u | 0x200u | 0x400u | 0x400000u | 0x800000u | 0x1000000u;

DWORD FillRound(double v) { return v <= 0 ? 0 : static_cast<DWORD>(v + 0.5); }

BYTE* FillAt(void* base, DWORD frames, DWORD align) { return static_cast<BYTE*>(base) + static_cast<SIZE_T>(frames) * align; }
}  // namespace

// ---- the hardware bus's side ---------------------------------------------------------------------

DWORD CQKMixerIn::TakeRendered(void* dst, DWORD frames) {
  if (m_available == 0 || m_mix == nullptr || frames == 0) return 0;
  const DWORD k = frames < m_available ? frames : m_available;
  const BYTE* src = FillAt(m_mix, m_rendered - m_available, m_format.nBlockAlign);
  QkAudio_Copy(&m_deviceFormat, dst, &m_format, src, static_cast<LONG>(k), static_cast<float>(m_gains[0][0]));
  m_available -= k;
  if (Flags() & QKBUS_START_REVERSE)
    m_reportedPosition = m_reportedPosition > k ? m_reportedPosition - k : 0;
  else
    m_reportedPosition += k;
  return k;
}

HRESULT CQKMixerIn::UpdatePlayPosition(DWORD) {
  const double requested = RequestedRate();
  double pending = m_pendingRate.load(std::memory_order_relaxed);
  if (m_available != 0 && !(pending == 0.0 && requested != 0.0)) return S_FALSE;
  if (!RateChangeRequested() || m_pending.load(std::memory_order_acquire) != 0) return S_FALSE;
  if (!TryEnterCriticalSection(&m_busLock)) return S_FALSE;  // the control side is setting it: next block
  if (m_pending.load(std::memory_order_acquire) != 0) {       // made pending since the test above
    LeaveCriticalSection(&m_busLock);
    return S_FALSE;
  }
  const LONGLONG now = DeviceSamples();
  const LONGLONG elapsed = now - m_anchorDevice.load(std::memory_order_relaxed);
  const LONGLONG delta = elapsed > 0 ? static_cast<LONGLONG>(static_cast<double>(elapsed) * pending + 0.5) : 0;
  const bool reverse = (Flags() & QKBUS_START_REVERSE) != 0;
  LONGLONG position = m_anchorPosition.load(std::memory_order_relaxed);
  position = reverse ? (position > delta ? position - delta : 0) : position + delta;
  if (m_mixer) {
    _tag_looppoint range = m_mixer->HostRecord().recordRange;
    QKMixer_AdjustforLoop(range, m_pos.position, position, reverse ? 1 : 0);
  }
  m_pendingPosition.store(position, std::memory_order_relaxed);
  m_pendingDevice.store(now, std::memory_order_relaxed);
  m_pendingRenderPositions[0] = position;
  m_pendingRenderPositions[1] = position;
  m_rateChange.store(0, std::memory_order_relaxed);
  if (PreviewFlag() && (Flags() & QKBUS_PLAYBACK)) {
    const LONGLONG moved = now - m_pendingPreviewRef;
    const LONGLONG d = moved > 0 ? static_cast<LONGLONG>(static_cast<double>(moved) * pending + 0.5) : 0;
    LONGLONG p = reverse ? (m_previewPos[2] > d ? m_previewPos[2] - d : 0) : m_previewPos[2] + d;
    _tag_looppoint loop = m_mixer->HostRecord().playLoop;
    QKMixer_AdjustforLoop(loop, m_previewPos[1], p, reverse ? 1 : 0);
    m_previewPos[2] = p;
    m_pendingPreviewRef = now;
  }
  if (pending != requested) {
    pending = m_ramp ? pending + (requested - pending) / static_cast<double>(m_ramp) : requested;
    if (std::fabs(pending - requested) < 1e-9) pending = requested;
    m_pendingRate.store(pending, std::memory_order_relaxed);
    if (pending != requested) m_rateChange.store(1, std::memory_order_relaxed);
  }
  if (((Flags() & QKBUS_REQ_REVERSE) != 0) != reverse) {
    SetFlag(QKBUS_START_REVERSE, !reverse);
    m_rateChange.store(0, std::memory_order_relaxed);
    SetRenderPosition(position);
    m_renderPositions[1] = position;
    if (PreviewFlag() && (Flags() & QKBUS_PLAYBACK)) m_previewPos[0] = m_previewPos[2];
  }
  m_pending.store(1, std::memory_order_release);
  LeaveCriticalSection(&m_busLock);
  return S_OK;
}

// ---- fades ----------------------------------------------------------------------------------------

DWORD CQKMixer::FadeOutHeldFrame(const WAVEFORMATEX* format, void* dst, const void* held, DWORD frames) {
  const DWORD align = format->nBlockAlign;
  if (frames < 64) {
    QkAudio_FillWithSample(format, dst, format, held, frames);
    return 0;
  }
  for (DWORD i = 0; i < 64; ++i) {
    double gain = 0.984375 - 0.015625 * i;
    gain = gain < 0.0 ? 0.0 : gain > 1.0 ? 1.0 : gain;
    QkAudio_Copy(format, FillAt(dst, i, align), format, held, 1, static_cast<float>(gain));
  }
  QkAudio_FillSilence(format, FillAt(dst, 64, align), frames - 64);
  return 1;
}

void CQKMixer::FadeIn(const WAVEFORMATEX* format, void* buffer, DWORD frames) {
  const DWORD k = frames < 64 ? frames : 64;
  const DWORD align = format->nBlockAlign;
  for (DWORD i = 0; i < k; ++i) {
    double gain = static_cast<double>(i) / k;
    gain = gain < 0.0 ? 0.0 : gain > 1.0 ? 1.0 : gain;
    BYTE* p = FillAt(buffer, i, align);
    QkAudio_Copy(format, p, format, p, 1, static_cast<float>(gain));
  }
}

// ---- host messages of the device threads ------------------------------------------------------------
// Each message gets a record of its own on the calling thread's stack: device threads of several
// busses send at once (as control threads do, with copies of the mixer's record).

LONGLONG CQKMixer::SendFillMessage(CQKMixerIn* bus, DWORD message, double rate, LONGLONG position, void* p1,
                                   DWORD v1, void* p2, DWORD v2) {
  if (!HasHostCallback()) return 0;
  _tmixercb r{};
  r.cbSize = sizeof(_tmixercb);
  r.pMixer = this;
  r.eMixerType = m_type;
  r.pBus = bus;
  r.eBusType = BUSTYPE_HARDWARE;
  r.wfxMix = m_cb.wfxMix;
  r.dRate = rate;
  r.llPosition = position;
  return CallHost(&r, message, 0, p1, v1, p2, v2);
}

// ---- the loop records -----------------------------------------------------------------------------

void CQKMixer::ApplyDeviceLoop(DWORD, const tQKDEVTIMEINFO* record) {
  if (record == nullptr || record->dwMode != 2) return;
  _tag_looppoint r = m_cb.recordRange;
  const LONGLONG start = record->llHostValue3, end = record->llHostValue4;
  bool changed = false;
  if (end != r.llStartFrames + r.llLengthFrames) {
    r.llLengthFrames = end - start;
    r.rtLength = -1;
    changed = true;
  }
  if (start != r.llStartFrames) {
    r.llStartFrames = start;
    r.rtStart = -1;
    changed = true;
  }
  if (record->dwLoopEnabled2 != r.bEnabled) {
    r.bEnabled = record->dwLoopEnabled2;
    changed = true;
  }
  if (!changed) return;
  r.dwReserved = 0;
  const DWORD two = 2;
  std::memcpy(r.abReserved + 8, &two, 4);
  std::memset(r.abReserved + 16, 0, 8);
  m_cb.recordRange = r;
  PublishRecordRange();
  m_pendingRecordRange = r;
  const DWORD f = record->dwFlags;
  if (f & 0x10u) {
    m_cb.dTempo = record->dTempo;
    m_cb.dwFlags |= QKMIXERCB_TEMPO;
  }
  if (f & 0x20u) {
    m_cb.lSignature1 = record->lHostValue1;
    m_cb.lSignature2 = record->lHostValue2;
    m_cb.dwFlags |= QKMIXERCB_SIGNATURE;
  }
  if (f & 0x80u) {
    m_cb.llDevicePosition = record->llTickPosition;
    m_cb.dwFlags |= QKMIXERCB_POSITION;
  }
  if (f & 0x40u) {
    m_cb.llDeviceLoopStart = start;
    m_cb.llDeviceLoopEnd = end;
    m_cb.dwDeviceLoopValue = record->dwLoopEnabled2;
    m_cb.dwFlags |= QKMIXERCB_LOOP;
  }
  m_cb.dwDeviceValue = record->dwTicksPerQuarter;
  m_cb.dwFlags |= QKMIXERCB_DEVICE_VALUE;
  SendHostMessage(MIXERCB_RECORD_RANGE);
}

// ---- the host's mix ---------------------------------------------------------------------------------

LONGLONG CQKMixer::MixThroughHost(IQKMixerIn* bus, DWORD, DWORD, LONGLONG, DWORD frames, void* dst, const void*) {
  if (bus == nullptr || !m_gate.Enter()) return 1;
  LONGLONG answer = 1;
  if (QkMixerHostMixCallback callback = m_callbacks.hostMix.load())
    answer = callback(this, reinterpret_cast<ULONGLONG>(bus), dst, frames);
  m_gate.Leave();
  return answer;
}

// ---- MIDI timing ------------------------------------------------------------------------------------

HRESULT CQKMixer::PostMIDIClockMessage(DWORD message, LONGLONG position, LONGLONG bufferPeriod) {
  if (!HasMIDIInputCallback()) return 1;
  struct {
    LONGLONG position;
    LONGLONG clock;
    LONGLONG bufferPeriod;
    LONGLONG perBuffer;
  } record{position, 0, bufferPeriod, m_bufferCount ? m_bufferPeriod / m_bufferCount : m_bufferPeriod};
  record.clock = m_midiPlayPosition;
  return static_cast<HRESULT>(CallMIDIInput(&record, message, nullptr));
}

// The MIDI timing of a device period: the MIDI ports that play have their devices' streams filled
// for the stretch the period covers. During the main playback the MIDI play position moves with
// the frames played, folded through the record range, and every playing port with a started
// device gets the stretch (at the plain rate only); during the transport run the port the run
// plays (the preview MIDI port, and the metronome port when the run started it) gets it, folded
// through the play loop from where the port's run began.
void CQKMixer::AdvanceMIDITiming(DWORD frames, tQKDEVTIMEINFO* record) {
  double rate = 1.0;
  GetClockRate(&rate);
  if (rate == 0.0 || frames == 0) return;
  const DWORD mixRate = m_cb.wfxMix.nSamplesPerSec;
  if (mixRate == 0) return;
  auto toTime = [mixRate](LONGLONG v) { return static_cast<LONGLONG>(static_cast<double>(v) / mixRate * 1e7 + 0.5); };
  const LONGLONG perBuffer = m_bufferCount ? m_bufferPeriod / m_bufferCount : m_bufferPeriod;
  const DWORD mode = m_state.mode.load();
  if (mode & QKMODE_PLAYING) {
    const bool feed = rate == 1.0 && !(m_options.load() & QKOPT_REVERSE);
    _tag_looppoint range = m_cb.recordRange;
    LONGLONG left = frames;
    for (int guard = 0; left > 0 && guard < 64; ++guard) {
      LONGLONG piece = static_cast<LONGLONG>(static_cast<double>(left) * rate);
      if (piece == 0) piece = left;
      const bool wrapped = QKMixer_AdjustforLoop(range, m_midiPlayAnchor, m_midiPlayPosition, 0) == 0;
      QKMixer_BoundbyLoop(range, m_midiPlayAnchor, m_midiPlayPosition, piece, 0);
      if (piece <= 0) piece = left;
      if (feed) {
        const LONGLONG at = toTime(m_midiPlayPosition), span = toTime(piece);
        auto advance = [&](CMIDIMixIn* port) {
          const DWORD s = port->State();
          DWORD kind = 0;
          if (port->Device() && SUCCEEDED(port->Device()->IsDevice(&kind)) && kind == 3) return;
          if ((s & (CMIDIMixIn::kDeviceStarted | CMIDIMixIn::kPlaying)) ==
              (CMIDIMixIn::kDeviceStarted | CMIDIMixIn::kPlaying))
            port->AdvanceDevice(at, span, wrapped ? 0x4000000u : 0u, record, perBuffer);
        };
        for (INT i = 0; m_midiPlayback && i < m_midiPlayback->itemCount; ++i)
          advance(reinterpret_cast<CMIDIMixIn**>(m_midiPlayback->items)[i]);
        if (m_metronomePort) advance(m_metronomePort);
      }
      m_midiPlayPosition += piece;
      left -= piece;
    }
    return;
  }
  if (!(mode & QKMODE_TRANSPORT_RUNNING)) return;
  const LONGLONG duration = toTime(frames);
  auto advanceRun = [&](CMIDIMixIn* port) {
    _tag_looppoint loop = m_cb.playLoop;
    LONGLONG position = port->CurrentPosition();
    LONGLONG span = duration;
    const bool wrapped = QKMixer_ntAdjustforLoop(loop, port->RunAnchor(), position, 0) == 0;
    QKMixer_ntBoundbyLoop(loop, port->RunAnchor(), position, span, 0);
    port->AdvanceDevice(position, span, wrapped ? 0x4000000u : 0u, record, perBuffer);
    port->SetCurrentPosition(position + span);
  };
  // Only a port the run plays: the stream of one it did not start would be filled for a run that is
  // not its own.
  const DWORD runs = CMIDIMixIn::kCueWhileRunning | CMIDIMixIn::kPlaying;
  if (m_previewPort && (m_previewPort->State() & runs) == runs) advanceRun(m_previewPort);
  if (m_metronomePort && m_metronomePort != m_previewPort && (m_metronomePort->State() & CMIDIMixIn::kPlaying) &&
      (m_options.load() & QKOPT_TRANSPORT_METRONOME))
    advanceRun(m_metronomePort);
}

// ---- the chain ------------------------------------------------------------------------------------

DWORD CQKMixer::RenderMonitorBlock(CQKMixerIn* bus, DWORD, void* buffer, DWORD frames, DWORD flags,
                                   tQKDEVTIMEINFO* record) {
  const DWORD capacity = bus->m_mixFrames;
  if (buffer) QkAudio_FillSilence(&bus->m_deviceFormat, buffer, frames);
  if (bus->m_mix == nullptr || capacity == 0) return frames;
  DWORD done = 0;
  bool passed = true;
  while (done < frames) {
    const DWORD m = std::min(frames - done, capacity);
    QkAudio_FillSilence(&bus->m_format, bus->m_mix, m);
    HRESULT hr = bus->RenderMonitor(bus->m_mix, 0, m, flags, bus->OutputMask(), bus->m_second, bus->m_secondFrames,
                                    record);
    if (FAILED(hr)) return frames;
    if (!bus->DeviceCued() || !(bus->Flags() & QKBUS_ARMED)) {
      passed = false;
    } else {
      if (buffer)
        QkAudio_Copy(&bus->m_deviceFormat, FillAt(buffer, done, bus->m_deviceFormat.nBlockAlign), &bus->m_format,
                     bus->m_mix, static_cast<LONG>(m), static_cast<float>(bus->m_gains[0][0]));
      bus->m_monitorRingPos = (bus->m_monitorRingPos + m) % capacity;
      bus->m_monitorPending -= m;
    }
    done += m;
  }
  return passed ? frames : 0;
}

DWORD CQKMixer::RenderBusChain(CQKMixerIn* bus, DWORD frames, DWORD flags, tQKDEVTIMEINFO* record) {
  if (bus->m_available) return bus->m_available;
  const WAVEFORMATEX& fmt = bus->m_format;
  if (bus->m_mix == nullptr || bus->m_mixFrames == 0 || fmt.nBlockAlign == 0) return 0;
  // A pending rate change applies once the device has played up to it.
  LONGLONG played = bus->DeviceSamples();
  const LONGLONG latency = bus->m_latencyWord.load(std::memory_order_relaxed);
  if (latency > 0) played = played > latency ? played - latency : 0;
  bus->ApplyPendingRateChange(played);

  const DWORD f = bus->Flags();
  const bool reverse = (f & QKBUS_START_REVERSE) != 0;
  auto report = [&] {
    if (f & QKBUS_STARTED) {
      bus->m_reportedPosition = record ? record->llSamplePosition : bus->SourcePosition();
      bus->m_reportedKind = record ? record->dwMode : 4;
    } else {
      bus->m_reportedPosition = 0;
      bus->m_reportedKind = record ? record->dwMode : 4;
    }
  };
  report();
  const DWORD k = std::min(frames, bus->m_mixFrames);
  bus->m_rendered = k;
  const double rate = bus->PendingRate();

  // The end of the play range: the bus length (none without one), or the loop end.
  _tag_looppoint range = m_cb.recordRange;
  LONGLONG end = bus->LengthFrames() > 0 ? bus->LengthFrames() : INT64_MAX;
  const LONGLONG loopEnd = range.llStartFrames + range.llLengthFrames;
  LONGLONG position = bus->SourcePosition();
  if (range.bEnabled && bus->m_pos.position <= loopEnd) {
    end = loopEnd;
    if (!reverse && loopEnd < position) {
      QKMixer_AdjustforLoop(range, bus->m_pos.position, position, 0);
      bus->SetRenderPosition(position);
      ++bus->m_loopWraps[0];
      ++bus->m_loopWraps[1];
      bus->m_loopBase = range.llStartFrames;
    }
  }

  BYTE* mix = bus->m_mix;
  bool rendered = false;
  const bool past = !reverse && position >= end;
  if (!(f & (QKBUS_CUED | QKBUS_STARTED)) || past || (reverse && position < 1)) {
    if (past) m_state.run.fetch_or(kFillRunPastEnd);
    QkAudio_FillSilence(&fmt, mix, k);
    if (!(m_state.midi.load() & kFillMidiPreviewBits) && !(m_state.run.load() & kFillRunPastEnd))
      RenderMonitorBlock(bus, 0, nullptr, k, flags, record);
  } else {
    m_state.run.fetch_and(~kFillRunPastEnd);
    if (record) {
      position = record->llSamplePosition;
      bus->SetRenderPosition(position);
      bus->m_renderPositions[1] = position;
    }
    const LONGLONG shown = record ? record->llTickPosition : position;
    if (shown != bus->m_lastReported) {
      bus->m_lastReported = shown;
      SendFillMessage(bus, MIXERCB_BUS_POSITION, reverse ? -rate : rate, position, nullptr, 0, record, 0);
    }
    HRESULT hr = bus->Render(mix, 0, position, k, bus->m_renderFlags, bus->OutputMask(), rate, bus->m_second,
                             bus->m_secondFrames, &range, record);
    if (FAILED(hr)) {
      if (hr == QK_E_MIXEROVERRUN) m_state.run.fetch_or(QKRUN_OVERRUN);
      bus->m_rendered = 0;
      return 0;
    }
    if (hr == QK_S_RENDER_SILENT) QkAudio_FillSilence(&fmt, mix, k);
    rendered = true;
    const LONGLONG before = position;
    position = reverse ? (position > k ? position - k : 0) : position + k;
    if (!range.bEnabled && !reverse && before + k > end) {
      const DWORD inside = before < end ? static_cast<DWORD>(end - before) : 0;
      QkAudio_FillSilence(&fmt, FillAt(mix, inside, fmt.nBlockAlign), k - inside);
      m_state.run.fetch_or(kFillRunPastEnd);
    }
    bus->m_renderFlags &= ~kFillRenderWrapped;
    if (range.bEnabled && QKMixer_AdjustforLoop(range, bus->m_pos.position, position, reverse ? 1 : 0) == 0) {
      bus->m_renderFlags |= kFillRenderWrapped;
      ++bus->m_loopWraps[0];
      ++bus->m_loopWraps[1];
      bus->m_loopBase = range.llStartFrames;
    }
    bus->SetRenderPosition(position);
  }

  // The preview bus the output carries, at its own positions through the play loop.
  if (bus->PreviewFlag() && (f & (QKBUS_TRANSPORT_CUED | QKBUS_TRANSPORT_RUN))) {
    bus->m_previewFlags &= ~kFillPreviewInside;
    _tag_looppoint loop = m_cb.playLoop;
    LONGLONG pend = loop.bEnabled ? loop.llStartFrames + loop.llLengthFrames
                                  : (bus->m_previewEndFrames >= 0 ? bus->m_previewEndFrames : INT64_MAX);
    LONGLONG& p = bus->m_previewPos[0];
    const bool inside = reverse ? p > 0 : p < pend;
    if (inside) {
      bus->RenderPreview(mix, p, k, bus->m_previewFlags, reverse ? -rate : rate, bus->m_second, bus->m_secondFrames,
                         &loop, record);
      p = reverse ? (p > k ? p - k : 0) : p + k;
      bus->m_previewFlags &= ~kFillRenderWrapped;
      if (loop.bEnabled && QKMixer_AdjustforLoop(loop, bus->m_previewPos[1], p, reverse ? 1 : 0) == 0) {
        bus->m_previewFlags |= kFillRenderWrapped;
        ++bus->m_previewWraps[0];
        ++bus->m_previewWraps[1];
        bus->m_previewLoopBase = loop.llStartFrames;
      }
    }
  }
  report();
  if (reverse) QkAudio_Reverse(&fmt, mix, &fmt, mix, k, 1.0f);

  // The host's input on the metronome target: mixed at the metronome levels, one per channel of
  // the host's format (its pairs repeat the two levels, so a wide host format reads no further),
  // and only when it has the bus's channel count (the kernel writes as many as the source has).
  if ((f & (QKBUS_CUED | QKBUS_STARTED)) && bus->PreviewFlag() && (m_options.load() & QKOPT_METRONOME) &&
      (f & QKBUS_METRONOME) && !reverse) {
    LONGLONG answer = SendFillMessage(bus, MIXERCB_HOST_INPUT, rate, bus->m_reportedPosition, bus->m_hostInput, k,
                                      nullptr, 0);
    const WAVEFORMATEX& hf = bus->m_hostInputFormat;
    if (answer > 0 && rate == 1.0 && bus->m_hostInput && hf.nChannels == fmt.nChannels && hf.nChannels <= 64) {
      DWORD n = static_cast<DWORD>(std::min<LONGLONG>(answer, k));
      n = std::min(n, bus->m_hostInputFrames);
      double gains[64];
      for (DWORD c = 0; c < hf.nChannels; ++c) gains[c] = m_metronomeLevels[c & 1];
      QkAudio_Mix(&fmt, mix, &hf, bus->m_hostInput, n, gains);
    }
  }
  // The output's own records (a render stream's clients of this bus) get what it plays; the feed
  // drops the block rather than wait when the records are being changed.
  if (rendered) bus->FeedSnapshots(&fmt, mix, 0, k);
  bus->m_available = k;
  return k;
}

// ---- one block ------------------------------------------------------------------------------------

LONGLONG CQKMixer::RenderHardwareBusBlock(CQKMixerIn* bus, DWORD, void* buffer, DWORD n, DWORD flags, DWORD,
                                          tQKDEVTIMEINFO* record) {
  const WAVEFORMATEX& df = bus->m_deviceFormat;
  const DWORD align = df.nBlockAlign;
  if (align == 0 || buffer == nullptr) return n;
  // Pending silence before the first frame of a run.
  DWORD skip = 0;
  if (bus->m_pendingSilence < 0) {
    QkAudio_FillSilence(&df, buffer, n);
    return n;
  }
  if (bus->m_pendingSilence > 0) {
    skip = std::min(static_cast<DWORD>(bus->m_pendingSilence), n);
    QkAudio_FillSilence(&df, buffer, skip);
    bus->m_pendingSilence -= static_cast<LONG>(skip);
    if (bus->m_pendingSilence > 0) return n;
  }
  const DWORD total = n - skip;
  BYTE* d = FillAt(buffer, skip, align);
  const bool holdable = align <= sizeof(bus->m_held);
  auto hold = [&](const BYTE* last) {
    if (!holdable) return;
    std::memcpy(bus->m_held, last, align);
    bus->m_heldValid = 1;
  };
  auto holdOrSilence = [&](BYTE* at, DWORD m) {
    if (bus->m_heldValid && holdable) {
      if (FadeOutHeldFrame(&df, at, bus->m_held, m) == 1) bus->m_heldValid = 0;
    } else {
      QkAudio_FillSilence(&df, at, m);
    }
  };

  // Reverse playback that reached the start stops there.
  const DWORD f = bus->Flags();
  if ((f & QKBUS_START_REVERSE) &&
      ((bus->SourcePosition() <= 0 && (f & (QKBUS_CUED | QKBUS_STARTED))) ||
       (bus->PreviewFlag() && (f & (QKBUS_TRANSPORT_CUED | QKBUS_TRANSPORT_RUN)) && bus->m_previewPos[0] <= 0)) &&
      bus->m_pos.position <= 0)
    bus->SetRate(0.0);

  DWORD done = 0;
  if (bus->m_carryFill && bus->m_carry) {
    const DWORD c = std::min(bus->m_carryFill, total);
    std::memcpy(d, bus->m_carry, static_cast<SIZE_T>(c) * align);
    std::memmove(bus->m_carry, FillAt(bus->m_carry, c, align), static_cast<SIZE_T>(bus->m_carryFill - c) * align);
    bus->m_carryFill -= c;
    hold(FillAt(d, c - 1, align));
    done = c;
  }

  // A change taken earlier applies once the device reached it, also while nothing renders.
  bus->ApplyPendingRateChange(bus->DeviceSamples());
  double remembered = bus->PendingRate();
  bool updated = bus->UpdatePlayPosition(total - done) == S_OK;
  DWORD failures = 0;
  bool firstRender = true;
  auto renderFlags = [&] {
    DWORD r = firstRender ? flags : 0;
    firstRender = false;
    return r;
  };
  // Rendered frames into the destination, rendering the chain when none are left; 0 when the
  // chain gave nothing.
  auto take = [&](BYTE* at, DWORD m) {
    DWORD got = bus->TakeRendered(at, m);
    if (got == 0 && RenderBusChain(bus, m, renderFlags(), record) != 0) got = bus->TakeRendered(at, m);
    return got;
  };
  auto failed = [&](BYTE* at, DWORD m) {
    if (++failures < kFillMaxFailedPasses) return false;
    QkAudio_FillSilence(&df, at, m);
    HRESULT expected = S_OK;
    if (m_renderFailure.compare_exchange_strong(expected, E_FAIL))
      QkErrorHandler_DetailsAddString(static_cast<DWORD>(E_FAIL), u"%s", u"The bus render failed; the output plays silence.");
    m_renderFailures.fetch_add(1, std::memory_order_relaxed);
    return true;
  };

  if (bus->PendingRate() == 0.0) {
    holdOrSilence(FillAt(d, done, align), total - done);
    done = total;
  }
  while (done < total) {
    const DWORD chunkStart = done;
    const DWORD m = total - done;
    BYTE* at = FillAt(d, done, align);
    const double rate = bus->PendingRate();
    if (rate == 1.0) {
      bus->m_stretching = 0;
      const DWORD got = take(at, m);
      if (got == 0) {
        if (failed(at, m)) break;
        continue;
      }
      hold(FillAt(at, got - 1, align));
      done += got;
    } else if (rate == 0.0) {
      holdOrSilence(at, m);
      done = total;
    } else {
      DWORD written = 0;
      bool broke = false;
      while (written < m) {
        DWORD k = m - written;
        const DWORD room = bus->m_carryCapacity > bus->m_carryFill ? bus->m_carryCapacity - bus->m_carryFill : 0;
        if (bus->m_carry == nullptr || room == 0) {
          QkAudio_FillSilence(&df, FillAt(at, written, align), k);
          written = m;
          break;
        }
        DWORD s = std::max<DWORD>(FillRound(k * rate), 1);
        const DWORD o = FillRound(s / rate);
        if (o > room) {
          s = FillRound(room * rate);
          k = room;
        }
        if (o == 0) {
          k = 1;
          s = FillRound(rate);
        }
        s = std::max<DWORD>(std::min(s, room), 1);
        BYTE* into = FillAt(bus->m_carry, bus->m_carryFill, align);
        DWORD taken = 0;
        while (taken < s) {
          const DWORD got = take(FillAt(into, taken, align), s - taken);
          if (got == 0) break;
          taken += got;
        }
        if (taken == 0) {
          if (failed(FillAt(at, written, align), m - written)) {
            broke = true;
            written = m;
            break;
          }
          continue;
        }
        DWORD out = std::min(FillRound(taken / rate), room);
        if (out == 0) out = 1;
        if (out != taken && bus->m_resampler) {
          QkAudio_ResampleReset(bus->m_resampler, QkAudio_GetSampleType(&df), static_cast<int32_t>(taken),
                                static_cast<int32_t>(out), df.nChannels, 0);
          if (!bus->m_stretching && bus->m_heldValid && holdable) {
            // The stretch goes on from the frame played last: it becomes the converter's previous
            // source frame (the two frames stretched from it are thrown away).
            BYTE scratch[2 * sizeof(bus->m_held)];
            QkAudio_ResampleStupid(bus->m_resampler, scratch, 2, bus->m_held, 1);
          }
          bus->m_stretching = 1;
          if (QkAudio_ResampleStupid(bus->m_resampler, into, out, into, taken) < 0) out = taken;
        } else if (out != taken) {
          out = taken;
        }
        bus->m_carryFill += out;
        const DWORD give = std::min(k, bus->m_carryFill);
        BYTE* to = FillAt(at, written, align);
        std::memcpy(to, bus->m_carry, static_cast<SIZE_T>(give) * align);
        std::memmove(bus->m_carry, FillAt(bus->m_carry, give, align), static_cast<SIZE_T>(bus->m_carryFill - give) * align);
        bus->m_carryFill -= give;
        hold(FillAt(to, give - 1, align));
        written += give;
      }
      done += written;
      if (broke) break;
    }
    if (!updated) {
      updated = bus->UpdatePlayPosition(total - done) == S_OK;
      if (updated && remembered == 0.0 && bus->PendingRate() != 0.0) {
        FadeIn(&df, FillAt(d, chunkStart, align), done - chunkStart);
        remembered = bus->PendingRate();
      }
    }
  }
  if (remembered == 0.0 && bus->PendingRate() != 0.0) FadeIn(&df, d, total);
  bus->AddDeviceSamples(total);
  return n;
}

// ---- the device's request ---------------------------------------------------------------------------

LONGLONG CQKMixer::FillOutputBuffer(CQKMixerIn* bus, DWORD, void* buffer, LONG frames, DWORD flags,
                                    tQKDEVTIMEINFO* record) {
  if (bus == nullptr || buffer == nullptr || frames <= 0) return frames > 0 ? frames : 0;
  const WAVEFORMATEX& df = bus->m_deviceFormat;
  const DWORD align = df.nBlockAlign;
  if (align == 0) return frames;
  // A host transport record's loop goes into the mixer's record under the mixer lock (held by
  // the period on this thread; a fill outside one that finds it held takes the loop next time).
  if (record && m_lock.TryLock()) {
    ApplyDeviceLoop(0, record);
    m_lock.Unlock();
  }
  const bool first = m_served.load() == 0;
  // The loop records the control side changed go back to the mixer's copies (under the mixer
  // lock, which the period normally holds on this thread already; skipped when another holds it).
  if (first && m_lock.TryLock()) {
    const _tag_looppoint& live = m_cb.recordRange;
    const _tag_looppoint& copy = m_pendingRecordRange;
    if (live.rtStart != copy.rtStart || live.rtLength != copy.rtLength || live.bEnabled != copy.bEnabled) {
      m_cb.recordRange = copy;
      PublishRecordRange();
      SendHostMessage(MIXERCB_RECORD_RANGE);
    }
    const _tag_looppoint& loop = m_cb.playLoop;
    const _tag_looppoint& loopCopy = m_pendingPlayLoop;
    if (loop.rtStart != loopCopy.rtStart || loop.rtLength != loopCopy.rtLength || loop.bEnabled != loopCopy.bEnabled) {
      m_cb.playLoop = loopCopy;
      SendHostMessage(MIXERCB_PLAY_LOOP);
    }
    m_lock.Unlock();
  }
  DWORD blockSize = static_cast<DWORD>(frames);
  const LONG limit = 128;  // the position clock's block limit
  if (m_clockEnabled.load(std::memory_order_acquire) && m_type != MIXERTYPE_SURROUND && m_openedPlayback == 1 &&
      limit > 0)
    blockSize = std::min(blockSize, static_cast<DWORD>(limit));

  // The buffer's calls to the host (each bus, each block) pass the callback gate as one series.
  const bool held = m_gate.Hold();
  DWORD done = 0;
  while (done < static_cast<DWORD>(frames)) {
    const DWORD n = std::min(blockSize, static_cast<DWORD>(frames) - done);
    BYTE* at = FillAt(buffer, done, align);
    if (record) {
      m_deviceTimeCopy = *record;
      m_deviceTime = &m_deviceTimeCopy;
    } else {
      m_deviceTime = nullptr;
    }
    const DWORD mode = m_state.mode.load(std::memory_order_acquire);
    bool startedHere = false;
    auto markers = [&](bool main, bool second) {
      if (main && bus->StartMarker() == -1) {
        bus->SetStartMarker(bus->m_fillPosition);
        startedHere = true;
      }
      if (second && bus->m_secondMarker == -1) bus->m_secondMarker = bus->m_fillPosition;
    };
    if (!(m_state.run.load(std::memory_order_acquire) & QKRUN_PROCESSING)) {
      QkAudio_FillSilence(&df, at, n);
    } else if (mode & (QKMODE_LOCATING | QKMODE_RELOCATING)) {
      QkAudio_FillSilence(&df, at, n);
    } else if (mode & (QKMODE_PLAYING | QKMODE_TRANSPORT_RUNNING)) {
      markers((mode & QKMODE_PLAYING) != 0, (mode & QKMODE_TRANSPORT_RUNNING) != 0);
      RenderHardwareBusBlock(bus, 0, at, n, flags, 0, m_deviceTime);
    } else if (((mode & QKMODE_STARTING) && (bus->Flags() & QKBUS_STARTED)) ||
               ((mode & kFillTransportCued) && (bus->Flags() & QKBUS_TRANSPORT_RUN))) {
      // The main playback or the transport run is starting and this bus has started (its inputs
      // first, then its device): the running bit follows once the other busses and ports have.
      // A device that asks at once gets the first blocks of the run; silence queued here would
      // play as a gap after the pre-roll.
      markers((mode & QKMODE_STARTING) != 0, (bus->Flags() & QKBUS_TRANSPORT_RUN) != 0);
      RenderHardwareBusBlock(bus, 0, at, n, flags, 0, m_deviceTime);
    } else if ((mode & (QKMODE_MONITORING | QKMODE_PORT_MONITOR)) && !(mode & kFillMonitorBlockers)) {
      if (mode & QKMODE_PORT_MONITOR)
        SendFillMessage(bus, MIXERCB_MONITOR_BLOCK, 1.0, bus->SourcePosition(), nullptr, 0xFFFFFFFFu, m_deviceTime, 0);
      RenderMonitorBlock(bus, 0, at, n, flags, m_deviceTime);
    } else if ((mode & (QKMODE_CUE_PROGRESS | QKMODE_CUEING)) && (bus->Flags() & (QKBUS_CUED | QKBUS_TRANSPORT_CUED)) &&
               m_driverClass && !(m_options.load() & QKOPT_KEEP_AUDIO_OPEN)) {
      markers((mode & QKMODE_CUE_PROGRESS) != 0, (mode & QKMODE_CUEING) != 0);
      RenderHardwareBusBlock(bus, 0, at, n, flags, 0, m_deviceTime);
    } else {
      QkAudio_FillSilence(&df, at, n);
    }
    if (first) {
      LONGLONG position = 0;
      if (IsRunning() == S_OK && bus->PreviewFlag())
        bus->GetPlayPositionFrames(&position);
      else
        GetClockBusPosition(&position);
      FollowPositionClock(position, n);
      const DWORD now = m_state.mode.load();
      if (HasMIDIInputCallback() && (now & (QKMODE_PLAYING | QKMODE_TRANSPORT_RUNNING)) &&
          !(now & (QKMODE_LOCATING | QKMODE_RELOCATING)) && m_clockFollow.load() == 0) {
        AdvanceMIDITiming(n, m_deviceTime);
        PostMIDIClockMessage(startedHere ? 70 : 72, 0, m_bufferPeriod);
      }
    }
    done += n;
  }
  if (held) m_gate.Release();
  const DWORD open = m_openedPlayback ? m_openedPlayback : 1;
  if (m_served.fetch_add(1) + 1 >= open) {
    m_served.store(0);
    m_state.run.fetch_and(~kFillRunPeriodFlag);
  }
  bus->m_fillPosition += frames;
  return frames;
}
