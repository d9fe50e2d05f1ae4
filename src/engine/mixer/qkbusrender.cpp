// The render of a virtual bus and its pulls. A hardware bus renders each bus routed to it once per
// device buffer; each bus fills its work buffer chunk by chunk from the host, mixes in the busses
// routed and sending to it (taking their queued blocks, or rendering them on the spot), runs its
// effect graph, queues and meters the result and mixes it into the caller's destination at unity
// gain. Nothing here allocates (but a queue that has to grow) and nothing waits.
#include <cmath>
#include <cstring>

#include "audio/formats/qkaudiofill.h"
#include "audio/formats/qkaudiomix.h"
#include "audio/formats/qkchannelcopy.h"
#include "audio/formats/qkchannelops.h"
#include "audio/formats/qksampletype.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

namespace {
bool IsMutedBus(CQKBaseMixerIn* bus) { return bus->IsMuted() == S_OK; }
}  // namespace

void CQKVMixerIn::SetRenderPosition(LONGLONG position) {
  m_srcPos = m_graphPos = m_delayPos = m_snapPos = position;
  for (int i = 0; i < 7; ++i) {
    m_pairSrc[i] = m_pairGraph[i] = position;
    m_pairLeftover[i] = 0;
  }
  ResetQueues(position);
}

HRESULT CQKVMixerIn::ProcessEffectGraph(IQkTrkGraph* graph, void* buffer, LONGLONG position, DWORD frames) {
  DWORD mode = m_mixer ? m_mixer->State().mode.load() : 0;
  bool realtime = (mode & QKMODE_PORT_MONITOR) != 0;
  if (mode & 0x8000000u) realtime = realtime && !(mode & 0x4000000u);
  HRESULT r = graph->Process(buffer, static_cast<DWORD>(position), frames, m_graphReset, 0, 120.0, nullptr,
                             realtime ? 1 : 0);
  m_graphReset = 0;
  return r;
}

// ---- pulls ----------------------------------------------------------------------------------------

void CQKVMixerIn::LoopStep(LONGLONG* position, DWORD taken, DWORD* rest, DWORD* wrap, const _tag_looppoint* loop,
                           DWORD reverse) const {
  if (!reverse) *position += taken;
  *wrap = QkRender_AdjustforLoop(loop, m_loopContext, position, reverse) == 0 ? QKRENDER_WRAPPED : 0;
  if (reverse && rest && *rest) {
    DWORD cut = *rest;
    QkRender_BoundbyLoop(loop, m_loopContext, *position, &cut, reverse);
    *position = *position > cut ? *position - cut : 0;
  }
}

HRESULT CQKVMixerIn::PullSource(CQKVMixerIn* source, BYTE* dst, DWORD, LONGLONG position, DWORD frames,
                                DWORD flags, DWORD channelMask, double rate, void* scratch, DWORD scratchFrames,
                                _tag_looppoint* loop, tQKDEVTIMEINFO* dt, bool keepWrap) {
  const DWORD align = m_format.nBlockAlign;
  const bool inputRecord = (flags & QKRENDER_INPUT_RECORD) != 0;
  const DWORD reverse = (RenderState() & QKRS_REVERSE) ? 1 : 0;
  LONGLONG p = inputRecord ? 0 : position;
  DWORD wrap = flags & QKRENDER_WRAPPED;
  HRESULT answer = QK_S_RENDER_SILENT;
  DWORD done = 0;
  bool rendered = false, renderedAny = false, queuedBefore = false;
  while (done < frames) {
    DWORD got = source->FindBlock(nullptr, dst ? dst + static_cast<SIZE_T>(done) * align : nullptr, p, frames - done,
                                  rate, wrap, m_kind, channelMask, scratch, scratchFrames, loop);
    if (got) {
      if (!renderedAny) queuedBefore = true;
      if (got > frames - done) got = frames - done;
      done += got;
      rendered = false;
      if (!inputRecord) {
        DWORD rest = frames - done, w = 0;
        LoopStep(&p, got, &rest, &w, loop, reverse);
        if (!keepWrap) wrap = w;
      }
      continue;
    }
    // Nothing queued here: the source renders now (appending to its queues) and is read again.
    // A source that rendered and still queued nothing is left: it would never cover the
    // position, and the device thread must not spin on it.
    if (rendered) break;
    // The source may hand its output over at once where this read would take all of it (the
    // master of a surround mixer reads through its meters and stays with the queues).
    tQKDIRECTTAKE take{dst ? dst + static_cast<SIZE_T>(done) * align : nullptr, p, 0};
    const bool surroundReader = m_kind == BUSTYPE_MASTER && m_mixer && m_mixer->MixerType() == MIXERTYPE_SURROUND;
    source->m_take = inputRecord || surroundReader ? nullptr : &take;
    answer = source->Render(nullptr, m_kind, p, frames - done, flags, channelMask, rate, scratch, scratchFrames, loop,
                            dt);
    source->m_take = nullptr;
    if (answer < 0) return answer;
    rendered = renderedAny = true;
    if (take.taken) {
      // As if read from the queues: the rest (a chunk the source queued) is read there.
      DWORD got = take.taken < frames - done ? take.taken : frames - done;
      done += got;
      rendered = false;
      DWORD rest = frames - done, w = 0;
      LoopStep(&p, got, &rest, &w, loop, reverse);
      if (!keepWrap) wrap = w;
    }
  }
  // Frames the source had queued before this call (another reader rendered it) were mixed in
  // without an answer of the source's: they count as audio of the reader's chunk unless that
  // render delivered none.
  if (queuedBefore && dst != nullptr && answer == QK_S_RENDER_SILENT &&
      !source->m_renderedSilent.load(std::memory_order_relaxed))
    answer = S_OK;
  return answer;
}

bool CQKVMixerIn::DirectChunk(const tQKDIRECTTAKE* take, DWORD frames) const {
  if (frames > m_queues.BlockSize() || m_queues.Stopped()) return false;
  const LONGLONG at = take->position + static_cast<LONGLONG>(take->taken);
  for (int qi : {QKQUEUE_PRE, QKQUEUE_POST}) {
    const tQKBUSQUEUE& q = m_queues.Queue(qi);
    if (q.filled || q.currentIndex >= 0 || q.writeIndex >= m_queues.BlockCount(qi) || q.writePosition != at)
      return false;
  }
  return true;
}

HRESULT CQKVMixerIn::PullList(tQKLIST* list, void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags,
                              DWORD channelMask, double rate, void* scratch, DWORD scratchFrames, _tag_looppoint* loop,
                              tQKDEVTIMEINFO* dt, bool fx) {
  if (m_kind == BUSTYPE_FX || list == nullptr) return QK_S_RENDER_SILENT;
  if (IsMutedBus(this)) flags |= QKRENDER_SILENCED;
  HRESULT result = QK_S_RENDER_SILENT;
  auto** items = reinterpret_cast<IQKMixerIn**>(list->items);
  for (INT i = 0; i < list->itemCount; ++i) {
    auto* s = static_cast<CQKVMixerIn*>(items[i]);
    if (s == nullptr || s->GetRouteTarget(3) != static_cast<IQKMixerIn*>(this)) continue;
    HRESULT r = PullSource(s, static_cast<BYTE*>(dst), mode, position, frames, flags, channelMask, rate, scratch,
                           scratchFrames, loop, dt, fx);
    if (r < 0) return r;
    if (r != QK_S_RENDER_SILENT) {
      if (result == QK_S_RENDER_SILENT) result = r;
      flags &= ~QKRENDER_DEST_EMPTY;
    }
  }
  return result;
}

HRESULT CQKVMixerIn::PullFXBusses(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags,
                                  DWORD channelMask, double rate, void* scratch, DWORD scratchFrames,
                                  _tag_looppoint* loop, tQKDEVTIMEINFO* dt) {
  return PullList(m_mixer ? m_mixer->FxBusses() : nullptr, dst, mode, position, frames, flags, channelMask, rate,
                  scratch, scratchFrames, loop, dt, true);
}

HRESULT CQKVMixerIn::PullSynthBusses(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags,
                                     DWORD channelMask, double rate, void* scratch, DWORD scratchFrames,
                                     _tag_looppoint* loop, tQKDEVTIMEINFO* dt) {
  return PullList(m_mixer ? m_mixer->SynthBusses() : nullptr, dst, mode, position, frames, flags, channelMask, rate,
                  scratch, scratchFrames, loop, dt, false);
}

HRESULT CQKVMixerIn::PullInputList(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags,
                                   DWORD channelMask, double rate, void* scratch, DWORD scratchFrames,
                                   _tag_looppoint* loop, tQKDEVTIMEINFO* dt) {
  HRESULT answer = QK_S_RENDER_SILENT;
  for (INT i = 0; i < m_inputCount; ++i) {
    auto* s = static_cast<CQKVMixerIn*>(m_inputs[i].bus);
    if (s == nullptr || s->GetBusType() == BUSTYPE_HARDWARE) continue;
    HRESULT r = PullSource(s, static_cast<BYTE*>(dst), mode, position, frames, flags, channelMask, rate, scratch,
                           scratchFrames, loop, dt, false);
    if (r < 0) return r;
    if (r != QK_S_RENDER_SILENT) answer = r;
  }
  return answer;
}

HRESULT CQKVMixerIn::PullSends(void* dst, DWORD, LONGLONG position, DWORD frames, DWORD flags,
                               DWORD channelMask, double rate, void* scratch, DWORD scratchFrames, _tag_looppoint* loop,
                               tQKDEVTIMEINFO* dt) {
  if (m_mixer == nullptr || m_mixer->RenderHooks().sendMix == nullptr || InputRecordCount() == 0)
    return QK_S_RENDER_SILENT;
  const tQKRENDERHOOKS& hooks = m_mixer->RenderHooks();
  const DWORD align = m_format.nBlockAlign;
  const bool inputRecord = (flags & QKRENDER_INPUT_RECORD) != 0;
  const DWORD reverse = (RenderState() & QKRS_REVERSE) ? 1 : 0;
  flags &= ~QKRENDER_DEST_EMPTY;
  HRESULT answer = QK_S_RENDER_SILENT;
  BYTE* out = static_cast<BYTE*>(dst);
  for (INT i = 0; i < InputRecordCount(); ++i) {
    const tQKINPUTRECORD* rec = InputRecordAt(i);
    auto* s = static_cast<CQKVMixerIn*>(rec->pSource);
    if (s == nullptr) continue;
    const bool pre = (rec->dwFlags & 1) != 0;
    BYTE* sendBuf = pre ? s->PreSendBuffer() : s->PostSendBuffer();
    if (sendBuf == nullptr) continue;
    QkAudio_FillSilence(&s->m_format, sendBuf, frames);
    LONGLONG p = inputRecord ? 0 : position;
    DWORD wrap = flags & QKRENDER_WRAPPED, done = 0;
    bool rendered = false, renderedAny = false;
    while (done < frames) {
      BYTE* at = sendBuf + static_cast<SIZE_T>(done) * s->m_format.nBlockAlign;
      DWORD got = s->FindBlock(pre ? at : nullptr, pre ? nullptr : at, p, frames - done, rate, wrap, m_kind,
                               channelMask, scratch, scratchFrames, loop);
      if (got) {
        DWORD m = got < frames - done ? got : frames - done;
        LONG r = hooks.sendMix(m_mixer, hooks.sendMixContext, this, s, &m_format,
                               out ? out + static_cast<SIZE_T>(done) * align : nullptr, &s->m_format, at, m, p, flags,
                               scratch, scratchFrames);
        if (r == QKRENDER_STOP) return QK_E_MIXEROVERRUN;
        done += m;
        // As in the other pulls: what the source queued before this call counts as audio.
        if (!renderedAny && !s->m_renderedSilent.load(std::memory_order_relaxed)) answer = S_OK;
        rendered = false;
        if (!inputRecord) {
          DWORD rest = frames - done;
          LoopStep(&p, m, &rest, &wrap, loop, reverse);
        }
        continue;
      }
      if (rendered) break;  // as in the other pulls: a source that queues nothing is left
      HRESULT r = s->Render(nullptr, m_kind, p, frames - done, flags, channelMask, rate, scratch, scratchFrames, loop,
                            dt);
      if (r < 0) return r;
      if (r != QK_S_RENDER_SILENT) answer = S_OK;
      rendered = renderedAny = true;
    }
  }
  return answer;
}

// ---- the render -----------------------------------------------------------------------------------

HRESULT CQKVMixerIn::Render(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags, DWORD channelMask,
                            double rate, void* scratch, DWORD scratchFrames, _tag_looppoint* loop,
                            tQKDEVTIMEINFO* dt) {
  (void)position;
  tQKDIRECTTAKE* take = m_take;  // this call's only: a render nested in it gets none
  m_take = nullptr;
  const DWORD state = RenderState();
  const bool inputRecord = (flags & QKRENDER_INPUT_RECORD) != 0;
  const bool fedByPort = m_inputPort != nullptr;
  if (!(Flags() & QKBUS_PREPARED) || !(state & QKRS_STARTED) || m_work == nullptr ||
      (!inputRecord && !fedByPort && !(state & QKRS_CUED)))
    return QK_S_RENDER_SILENT;
  CQKMixer* mixer = m_mixer;
  const tQKRENDERHOOKS& hooks = mixer->RenderHooks();
  const DWORD options = mixer->Options();
  const DWORD align = m_format.nBlockAlign;
  const bool noQueue = (flags & QKRENDER_NO_QUEUE) != 0;
  flags &= ~QKRENDER_NO_QUEUE;
  if (rate != 1.0) SetRenderState(QKRS_VARISPEED, true);
  if (RenderState() & QKRS_VARISPEED) m_graphReset = 1;
  const DWORD reverse = (RenderState() & QKRS_REVERSE) || rate < 0 ? 1 : 0;
  const double absRate = std::fabs(rate);

  IQKMixerIn* target = GetRouteTarget(3);
  EBUSTYPE targetKind = target ? target->GetBusType() : static_cast<EBUSTYPE>(0);
  const bool toOutput = targetKind == BUSTYPE_HARDWARE || targetKind == BUSTYPE_PREVIEW;
  const LONG readers = CountBlockReaders(QKQUEUE_PRE);
  const bool mayQueue = !noQueue && ((!toOutput && readers > 0) || (m_kind == BUSTYPE_INPUT && toOutput));
  // Chunks go straight to the reader that offered to take them (tQKDIRECTTAKE) while it is the
  // blocks' one reader and the play runs forward; not with a delayed graph, whose post-fader
  // blocks part from the pre-fader ones.
  bool direct = take && mayQueue && readers == 1 && !reverse && !inputRecord && m_kind != BUSTYPE_INPUT &&
                !(RenderState() & QKRS_GRAPH_DELAYED);

  // Tick position X and its divisor D for the meters.
  LONGLONG tickX = -1;
  double tickD = 0.0;
  if (dt && (dt->dwFlags & QKDEVTIME_POSITION)) {
    m_srcPos = m_graphPos = m_delayPos = m_snapPos = dt->llSamplePosition;
    m_queues.Queue(QKQUEUE_PRE).writePosition = m_queues.Queue(QKQUEUE_POST).writePosition = dt->llSamplePosition;
    tickX = dt->llTickPosition;
    double q = dt->dwTicksPerQuarter, t = dt->dTempo;
    double inner = t != 0.0 && q != 0.0 ? (static_cast<double>(tickX) / q / t) * 600000000.0 : 0.0;
    tickD = dt->dwSampleRate * (inner + 0.5) / 10000000.0 + 0.5;
  }
  m_flagsBit27 = flags & QKRENDER_KEEP;
  LONGLONG src = inputRecord ? 0 : m_srcPos, graphPos = inputRecord ? 0 : m_graphPos;
  LONGLONG delayPos = inputRecord ? 0 : m_delayPos, snapPos = inputRecord ? 0 : m_snapPos;
  LONGLONG meterPos = graphPos;
  if (inputRecord) m_queues.Queue(QKQUEUE_PRE).writePosition = m_queues.Queue(QKQUEUE_POST).writePosition = 0;
  DWORD work = flags & ~(QKRENDER_SILENCED | QKRENDER_DEST_EMPTY);
  const bool muted = IsMutedBus(this);
  const bool surroundMeters = mode == BUSTYPE_MASTER && mixer->MixerType() == MIXERTYPE_SURROUND;
  const bool loopByCaller = dt && (dt->dwFlags & QKDEVTIME_POSITION) && loop && loop->dwReserved == 2;
  BYTE* out = static_cast<BYTE*>(dst);
  DWORD done = 0;
  HRESULT result = S_OK;
  bool lastSilent = false;

  while (done < frames) {
    DWORD n = frames - done;
    const bool countIn = (options & QKOPT_COUNT_IN) && m_countIn > 0 && !m_metronomeSynth;
    if (countIn && static_cast<DWORD>(m_countIn) < n) n = static_cast<DWORD>(m_countIn);
    const bool monitorMode = (mixer->State().mode.load() & 0x12000u) != 0;
    work &= ~(QKRENDER_WRAPPED | QKRENDER_SILENCED);
    DWORD postFlags = work;
    if (!loopByCaller) {
      if (reverse) {
        if (QkRender_AdjustforLoop(loop, m_loopContext, &src, 1) == 0) work |= QKRENDER_WRAPPED;
        QkRender_BoundbyLoop(loop, m_loopContext, src, &n, 1);
        src = src > static_cast<LONGLONG>(n) ? src - n : 0;
      } else {
        if (QkRender_AdjustforLoop(loop, m_loopContext, &src, 0) == 0) work |= QKRENDER_WRAPPED;
        if (QkRender_AdjustforLoop(loop, m_loopContext, &graphPos, 0) == 0) postFlags |= QKRENDER_WRAPPED;
        QkRender_AdjustforLoop(loop, m_loopContext, &delayPos, 0);
        QkRender_AdjustforLoop(loop, m_loopContext, &snapPos, 0);
        // The queues take the folded positions too: their readers ask for the range again.
        QkRender_AdjustforLoop(loop, m_loopContext, &m_queues.Queue(QKQUEUE_PRE).writePosition, 0);
        QkRender_AdjustforLoop(loop, m_loopContext, &m_queues.Queue(QKQUEUE_POST).writePosition, 0);
        meterPos = graphPos;
        QkRender_BoundbyLoop(loop, m_loopContext, src, &n, 0);
      }
    }
    if (n == 0) break;
    const DWORD wrapped = work & QKRENDER_WRAPPED;
    bool silentChunk = false;
    DWORD produced = 0;
    IQkTrkGraph* graph = m_graph;
    const bool graphOn = graph && (RenderState() & QKRS_GRAPH_ACTIVE);
    const DWORD run = mixer->State().run.load();
    if ((run & QKRUN_CATCH_UP) && graphOn && src > graphPos) {
      // Graph catch-up: silence until the graph output reaches the source position.
      if (static_cast<LONGLONG>(n) > src - graphPos) n = static_cast<DWORD>(src - graphPos);
      QkAudio_FillSilence(&m_format, m_work, n);
      m_graphReset = 1;
      produced = n;
    } else {
      if ((RenderState() & QKRS_OUTPUT_OFF) || countIn) work |= QKRENDER_SILENCED;
      DWORD hostFlags = work;
      if (countIn && monitorMode && m_kind != BUSTYPE_SYNTH && m_kind != BUSTYPE_INPUT)
        hostFlags = (hostFlags & ~QKRENDER_SILENCED) | QKRENDER_COUNT_IN;
      LONG answer;
      if (m_kind == BUSTYPE_INPUT || fedByPort) {
        // The recorded audio a record port left pending for this bus, for its channel select.
        HRESULT pre = mixer->MixPrerollIntoBuffer(this, m_work, n, &m_format, work, m_portChannel);
        if (pre < 0) return pre;
        answer = pre == QK_S_RENDER_SILENT ? QKRENDER_NO_AUDIO : static_cast<LONG>(n);
      } else if (m_kind == BUSTYPE_SYNTH && (hooks.instrument || m_ahead.Created())) {
        DWORD synthFlags = countIn ? (work & ~QKRENDER_SILENCED) | QKRENDER_COUNT_IN : work;
        LONGLONG at = inputRecord ? 0 : src;
        if (!m_ahead.Created() || m_singleBlock)
          answer = rate == 1.0 ? RenderAheadBlock(m_work, at, n, rate, synthFlags, dt) : QKRENDER_NO_AUDIO;
        else
          answer = DispatchToWorkers(m_work, at, n, rate, synthFlags);
        if (!inputRecord && m_index >= 0 && !m_metronomeSynth)
          mixer->RenderMessage(this, 25, &m_format, m_work, src, n, rate, work, channelMask, dt);
      } else {
        answer = mixer->RenderMessage(this, inputRecord ? 30 : 25, &m_format, m_work, src, n, rate, hostFlags,
                                      channelMask, dt);
      }
      if (answer == QKRENDER_STOP) {
        result = done ? static_cast<HRESULT>(done) : QK_S_RENDER_SILENT;
        return result;  // positions are not stored: the next call renders the same range again
      }
      if (answer == QKRENDER_NO_AUDIO) {
        QkAudio_FillSilence(&m_format, m_work, n);
        silentChunk = true;
      } else if (answer == QKRENDER_DELIVERED) {
        mixer->State().run.fetch_or(QKRUN_DELIVERED);
      } else if (answer >= 0 && static_cast<DWORD>(answer) < n) {
        if (answer == 0) {
          QkAudio_FillSilence(&m_format, m_work, n);
        } else {
          n = static_cast<DWORD>(answer);
        }
      }
      m_countIn -= static_cast<LONG>(n);
      if (m_countIn < 0) m_countIn = 0;
      if (m_countIn > static_cast<LONG>(hooks.countInLength)) m_countIn = static_cast<LONG>(hooks.countInLength);

      DWORD pullFlags = wrapped;
      if (muted || countIn) pullFlags |= QKRENDER_SILENCED;
      if (countIn && monitorMode) pullFlags = (pullFlags & ~QKRENDER_SILENCED) | QKRENDER_COUNT_IN;
      if (inputRecord) pullFlags |= QKRENDER_INPUT_RECORD;
      // What the busses feeding this one add counts as audio of the chunk even when this bus's
      // own source has none: a master without track audio of its own still plays its busses.
      bool fed = false;
      auto pulled = [&fed](HRESULT x) {
        if (x >= 0 && x != QK_S_RENDER_SILENT) fed = true;
        return x;
      };
      HRESULT r = QK_S_RENDER_SILENT;
      if (m_kind != BUSTYPE_FX)
        r = pulled(PullFXBusses(m_work, m_kind, src, n, pullFlags, channelMask, rate, scratch, scratchFrames, loop, dt));
      if (r >= 0 && m_kind != BUSTYPE_FX && m_kind != BUSTYPE_SYNTH)
        r = pulled(
            PullSynthBusses(m_work, m_kind, src, n, pullFlags, channelMask, rate, scratch, scratchFrames, loop, dt));
      if (r >= 0)
        r = pulled(PullInputList(m_work, m_kind, src, n, pullFlags, channelMask, rate, scratch, scratchFrames, loop, dt));
      HRESULT sends = r;
      if (r >= 0)
        sends = pulled(PullSends(m_work, m_kind, src, n, pullFlags, channelMask, rate, scratch, scratchFrames, loop, dt));
      if (r < 0 || sends < 0) return r < 0 ? r : sends;
      if (m_record.monitorSources && m_record.monitorSources->itemCount > 0) fed = true;
      if (fed) silentChunk = false;

      mixer->RenderMessage(this, inputRecord ? 41 : 37, &m_format, m_work, src, n, rate, work, channelMask, dt);
      HRESULT running = m_kind == BUSTYPE_FX && sends == QK_S_RENDER_SILENT ? (silentChunk ? QK_S_RENDER_SILENT : S_OK)
                                                                            : sends;
      bool levelSilent = (RenderState() & QKRS_OUTPUT_OFF) || running == QK_S_RENDER_SILENT;
      CaptureLevel(src, m_work, n, 1.0, 0, wrapped, levelSilent ? 1 : 0);
      MixMonitorSources(m_work, n);

      const bool graphRuns = graphOn && !(RenderState() & (QKRS_GRAPH_DELAYED | QKRS_VARISPEED)) &&
                             !(mixer->State().midi.load() & 0x3000u) && !(run & QKRUN_CATCH_UP);
      if (graphRuns) {
        HRESULT g = ProcessEffectGraph(graph, m_work, src, n);
        produced = g > 0 ? static_cast<DWORD>(g) : 0;
      } else {
        produced = n;
      }
    }
    // A direct chunk's pre-fader queue moves on with its post-fader one, below.
    bool chunkDirect = false;
    if (produced > 0 && mayQueue) {
      chunkDirect = direct && done + produced <= frames && DirectChunk(take, produced);
      direct = chunkDirect;
      if (!chunkDirect) {
        HRESULT w = m_queues.Write(QKQUEUE_PRE, m_work, produced, channelMask, readers, reverse,
                                   !reverse && !inputRecord);
        if (FAILED(w)) return w;
      }
    }
    if (!reverse && !inputRecord) src += n;
    if (produced > 0) {
      if (reverse && QkRender_AdjustforLoop(loop, m_loopContext, &graphPos, 1) == 0) postFlags |= QKRENDER_WRAPPED;
      LONG post = mixer->RenderMessage(this, inputRecord ? 42 : 38, &m_format, m_work, graphPos, produced, rate,
                                       postFlags, channelMask, dt);
      if (post == QKRENDER_STOP) {
        // The chunk's pre-fader frames as a queued render leaves them: behind earlier chunks of
        // the call the reader reads them on with those chunks; alone they stay queued, unread.
        if (chunkDirect && take->taken) {
          m_queues.Queue(QKQUEUE_PRE).writePosition += produced;
        } else if (chunkDirect) {
          HRESULT w = m_queues.Write(QKQUEUE_PRE, m_work, produced, channelMask, readers, 0, true);
          if (FAILED(w)) return w;
        }
        return done ? static_cast<HRESULT>(done) : QK_S_RENDER_SILENT;
      }
    }
    const bool delayedRuns = graphOn && (RenderState() & QKRS_GRAPH_DELAYED) &&
                             !(RenderState() & QKRS_VARISPEED) && !(mixer->State().midi.load() & 0x3000u) &&
                             !(mixer->State().run.load() & QKRUN_CATCH_UP);
    if (delayedRuns && produced > 0) {
      // Delayed mode: the graph runs after the host's post-processing, at its own position.
      HRESULT g = ProcessEffectGraph(graph, m_work, delayPos, produced);
      produced = g > 0 ? static_cast<DWORD>(g) : 0;
      delayPos += produced;
      graphPos += produced;
    } else if (!reverse && !inputRecord) {
      delayPos += produced;
      graphPos += produced;
    }
    if (produced > 0) {
      if (reverse) {
        QkRender_AdjustforLoop(loop, m_loopContext, &snapPos, 1);
        QkRender_AdjustforLoop(loop, m_loopContext, &meterPos, 1);
      }
      if (!surroundMeters) {
        CapturePeaks(meterPos, tickX, tickD, m_work, produced, absRate, reverse, wrapped, muted ? 1 : 0, channelMask);
        WriteRmsMeters(meterPos, -1, 0.0, m_work, produced, reverse, wrapped ? 1 : 0, muted ? 1 : 0, channelMask);
      }
      if (!inputRecord) FeedSnapshots(&m_format, m_work, 0, produced);
      if (tickD != 0.0) tickX += static_cast<LONGLONG>(produced / tickD);
      if (!silentChunk && out && !muted)
        QkAudio_Mix(&m_format, out + static_cast<SIZE_T>(done) * align, &m_format, m_work, produced, kQkUnityGains);
      if (chunkDirect) {
        // Written and read at once by the one reader: mixed as its read mixes a block (a muted
        // bus's post-fader frames are not), the queues' positions as the read leaves them.
        if (take->dst && !muted)
          QkAudio_Mix(&m_format, take->dst + static_cast<SIZE_T>(take->taken) * align, &m_format, m_work, produced,
                      kQkUnityGains);
        m_queues.Queue(QKQUEUE_PRE).writePosition += produced;
        m_queues.Queue(QKQUEUE_POST).writePosition += produced;
        take->taken += produced;
      } else if (mayQueue) {
        HRESULT w = m_queues.Write(QKQUEUE_POST, m_work, produced, channelMask, readers, reverse,
                                   !reverse && !inputRecord);
        if (FAILED(w)) return w;
      }
      done += produced;
      meterPos += produced;
      if (!reverse && !inputRecord) snapPos += produced;
    }
    lastSilent = silentChunk;
  }

  if (!inputRecord) {
    if (!reverse) {
      m_srcPos = src;
      m_graphPos = graphPos;
      m_delayPos = delayPos;
      m_snapPos = snapPos;
    } else {
      for (LONGLONG* p : {&m_srcPos, &m_graphPos, &m_delayPos, &m_snapPos}) {
        *p -= done;
        QkRender_AdjustforLoop(loop, m_loopContext, p, 1);
        if (*p < 0) *p = 0;
      }
    }
  }
  result = lastSilent ? QK_S_RENDER_SILENT : static_cast<HRESULT>(done);
  m_renderedSilent.store(lastSilent, std::memory_order_relaxed);

  // Mono master: the host folds the destination, or every channel becomes the frame's average.
  if (m_kind == BUSTYPE_MASTER && (mixer->State().run.load() & QKRUN_MONO_MASTER) && out) {
    LONG fold = 1;
    if (hooks.monoFold) {
      WAVEFORMATEXTENSIBLE x{};
      x.Format.wFormatTag = 0xFFFE;
      x.Format.nChannels = m_format.nChannels;
      x.Format.nSamplesPerSec = m_format.nSamplesPerSec;
      x.Format.wBitsPerSample = m_format.wBitsPerSample;
      x.Format.nBlockAlign = static_cast<WORD>(m_format.wBitsPerSample / 8 * m_format.nChannels);
      x.Format.nAvgBytesPerSec = x.Format.nBlockAlign * m_format.nSamplesPerSec;
      x.Format.cbSize = 22;
      x.Samples.wValidBitsPerSample = m_format.wBitsPerSample;
      x.dwChannelMask = 4;
      x.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
      fold = hooks.monoFold(mixer, hooks.monoFoldContext, &x.Format, out, &m_format, out, frames, 0, scratch,
                            scratchFrames);
      result = fold;
    }
    if (fold != 0) QkAudio_MonoChannel(out, out, &m_format, frames);
  }
  // Metronome clicks after the last chunk.
  if ((options & QKOPT_METRONOME) && (RenderState() & QKRS_METRONOME) && !reverse &&
      !(flags & QKRENDER_SILENCED) && out) {
    LONG clicks = mixer->RenderMessage(this, 52, &m_format, m_work, position, frames, rate, flags, channelMask, dt);
    if (clicks > 0) {
      DWORD c = static_cast<DWORD>(clicks) < frames ? static_cast<DWORD>(clicks) : frames;
      QkAudio_Mix(&m_format, out, &m_format, m_work, c, hooks.metronomeGains);
    }
    result = clicks;
  }
  return result;
}

// ---- render-ahead of synth busses -----------------------------------------------------------------

namespace {
// The instrument flags of a chunk: the wrap bit moved up two bits, the metronome synth's mark, or
// the count-in mark of other synths.
DWORD InstrumentFlags(DWORD flags, bool metronome) {
  DWORD f = (flags & QKRENDER_WRAPPED) << 2;
  if (metronome)
    f |= 0x20000000u;
  else if (flags & QKRENDER_COUNT_IN)
    f |= 0x40000000u;
  return f;
}
}  // namespace

HRESULT CQKVMixerIn::AttachRenderAhead(DWORD blocks, HANDLE wakeEvent, DWORD waitBudgetMs) {
  if (m_kind != BUSTYPE_SYNTH || m_blockSize == 0) return E_UNEXPECTED;
  return m_ahead.Create(m_format, m_blockSize, blocks, wakeEvent, waitBudgetMs);
}

LONG CQKVMixerIn::RenderAheadBlock(void* buffer, LONGLONG position, DWORD frames, double rate, DWORD flags,
                                   tQKDEVTIMEINFO* deviceTime) {
  if (m_kind != BUSTYPE_SYNTH || rate != 1.0 || m_mixer == nullptr) return QKRENDER_NO_AUDIO;
  const tQKRENDERHOOKS& hooks = m_mixer->RenderHooks();
  if (hooks.instrument == nullptr) return QKRENDER_NO_AUDIO;
  DWORD countIn = (m_mixer->Options() & QKOPT_COUNT_IN) ? hooks.countInLength : 0;
  LONG r = hooks.instrument(hooks.instrumentContext, this, buffer, position, frames, countIn,
                           InstrumentFlags(flags, m_metronomeSynth != 0), deviceTime);
  if (flags & QKRENDER_SILENCED) QkAudio_FillSilence(&m_format, buffer, frames);
  return r;
}

LONG CQKVMixerIn::RenderAheadPass() {
  if (!m_ahead.Created()) return 0;
  m_ahead.TakeResetRequest(m_srcPosAhead.load(std::memory_order_acquire));
  LONG filled = 0;
  while (tQKAHEADBLOCK* b = m_ahead.FreeBlock()) {
    LONGLONG p = m_ahead.AheadPosition();
    LONG r = RenderAheadBlock(b->data, p, b->capacity, 1.0, 0, nullptr);
    if (r == QKRENDER_STOP) break;
    if (r == QKRENDER_NO_AUDIO || r == 0) QkAudio_FillSilence(&m_format, b->data, b->capacity);
    b->start = p;
    b->written = r > 0 && static_cast<DWORD>(r) < b->capacity ? static_cast<DWORD>(r) : b->capacity;
    m_ahead.SetAheadPosition(p + b->written);
    m_ahead.Publish(b);
    ++filled;
  }
  return filled;
}

LONG CQKVMixerIn::DispatchToWorkers(void* dst, LONGLONG position, DWORD frames, double rate, DWORD flags) {
  (void)rate;
  const bool inputRecord = (flags & QKRENDER_INPUT_RECORD) != 0;
  LONGLONG p = inputRecord ? 0 : position;
  LONG r = m_ahead.Take(dst, p, frames, !inputRecord, (RenderState() & QKRS_REVERSE) ? 1 : 0);
  // After a late worker the list starts again where the device thread now is.
  if (r < 0) m_srcPosAhead.store(p + frames, std::memory_order_release);
  return r;
}

// ---- the surround master ------------------------------------------------------------------------

namespace {
constexpr DWORD kPairMasks[7] = {0x3, 0xC, 0x30, 0xC0, 0x600, 0x5000, 0x28000};

DWORD PairOf(DWORD mask) {
  for (DWORD i = 0; i < 7; ++i)
    if (mask & kPairMasks[i]) return i;
  return 0;
}

// The staging buffer's layout: six float channels, as the master's surround buffer is made.
WAVEFORMATEX StagingFormat(DWORD rate) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  f.nChannels = 6;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 32;
  f.nBlockAlign = 24;
  f.nAvgBytesPerSec = rate * 24;
  return f;
}
}  // namespace

HRESULT CQKVMixerIn::RenderSurroundPair(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags,
                                        DWORD channelMask, double rate, void* scratch, DWORD scratchFrames,
                                        _tag_looppoint* loop, tQKDEVTIMEINFO* dt) {
  (void)mode;
  (void)position;
  const DWORD state = RenderState();
  const bool inputRecord = (flags & QKRENDER_INPUT_RECORD) != 0;
  if (!(Flags() & QKBUS_PREPARED) || !(state & QKRS_STARTED) || m_work == nullptr || m_surround == nullptr ||
      (!inputRecord && !(state & QKRS_CUED)))
    return QK_S_RENDER_SILENT;
  CQKMixer* mixer = m_mixer;
  flags &= ~(QKRENDER_NO_QUEUE | QKRENDER_DEST_EMPTY);
  if (rate != 1.0) SetRenderState(QKRS_VARISPEED, true);
  if (RenderState() & QKRS_VARISPEED) m_graphReset = 1;
  m_flagsBit27 = flags & QKRENDER_KEEP;
  const DWORD reverse = (RenderState() & QKRS_REVERSE) || rate < 0 ? 1 : 0;
  const WAVEFORMATEX staging = StagingFormat(m_format.nSamplesPerSec);
  const DWORD pairs = (staging.nChannels + 1) / 2;
  const DWORD p = PairOf(channelMask);
  const bool silenced = (flags & QKRENDER_SILENCED) != 0;
  BYTE* stage = static_cast<BYTE*>(m_surround);
  // The requesting pair's two staging channels into destination channels 0 and 1.
  LONG deliverMap[6];
  for (DWORD c = 0; c < 6; ++c) deliverMap[c] = c == 2 * p ? 0 : c == 2 * p + 1 ? 1 : -1;

  if (m_pairLeftover[p] != 0) {
    // Another output's call rendered this pair already: take it from the staging buffer.
    if (dst) QkAudio_MixChannels(&m_format, dst, &staging, stage, static_cast<LONG>(frames), deliverMap, kQkUnityGains);
    m_pairLeftover[p] = m_pairLeftover[p] > frames ? m_pairLeftover[p] - frames : 0;
    for (LONGLONG* pos : {&m_pairSrc[p], &m_pairGraph[p]}) {
      if (!reverse) {
        *pos += frames;
      } else {
        *pos -= frames;
        QkRender_AdjustforLoop(loop, m_loopContext, pos, 1);
        if (*pos < 0) *pos = 0;
      }
    }
    return silenced ? QK_S_RENDER_SILENT : S_OK;
  }

  LONGLONG src = inputRecord ? 0 : m_pairSrc[p], graphPos = inputRecord ? 0 : m_pairGraph[p];
  if (flags & QKRENDER_WRAPPED) {
    QkRender_AdjustforLoop(loop, m_loopContext, &src, reverse);
    QkRender_AdjustforLoop(loop, m_loopContext, &graphPos, reverse);
  }
  const bool muted = IsMutedBus(this);
  DWORD done = 0;
  while (done < frames) {
    DWORD n = frames - done;
    if (!reverse) {
      if (QkRender_AdjustforLoop(loop, m_loopContext, &src, 0) == 0) flags |= QKRENDER_WRAPPED;
      QkRender_BoundbyLoop(loop, m_loopContext, src, &n, 0);
    }
    if (n == 0) break;
    const DWORD wrapped = flags & QKRENDER_WRAPPED;
    BYTE* chunk = stage + static_cast<SIZE_T>(done) * staging.nBlockAlign;
    for (DWORD q = 0; q < pairs; ++q) {
      const DWORD qMask = kPairMasks[q];
      DWORD hostFlags = flags | ((RenderState() & QKRS_OUTPUT_OFF) ? QKRENDER_SILENCED : 0);
      LONG answer = mixer->RenderMessage(this, inputRecord ? 30 : 25, &m_format, m_work, src, n, rate, hostFlags,
                                         qMask, dt);
      if (answer == QKRENDER_STOP) return QK_E_MIXEROVERRUN;
      if (answer == QKRENDER_NO_AUDIO || answer == 0) QkAudio_FillSilence(&m_format, m_work, n);
      DWORD pullFlags = wrapped | (inputRecord ? QKRENDER_INPUT_RECORD : 0) | (muted ? QKRENDER_SILENCED : 0);
      HRESULT r = PullInputList(m_work, m_kind, src, n, pullFlags, qMask, rate, scratch, scratchFrames, loop, dt);
      if (r >= 0) r = PullFXBusses(m_work, m_kind, src, n, pullFlags, qMask, rate, scratch, scratchFrames, loop, dt);
      if (r >= 0) r = PullSynthBusses(m_work, m_kind, src, n, pullFlags, qMask, rate, scratch, scratchFrames, loop, dt);
      if (r < 0) return r;
      mixer->RenderMessage(this, inputRecord ? 41 : 37, &m_format, m_work, src, n, rate, flags, qMask, dt);
      CaptureLevel(src, m_work, n, std::fabs(rate), reverse, wrapped,
                   (RenderState() & QKRS_OUTPUT_OFF) || answer == QKRENDER_NO_AUDIO ? 1 : 0);
      const int toStage[2] = {static_cast<int>(2 * q), static_cast<int>(2 * q + 1)};
      QkAudio_CopyChannels(&staging, chunk, &m_format, m_work, n, toStage);
    }
    DWORD produced = n;
    IQkTrkGraph* surroundGraph = m_surroundGraph;
    if (surroundGraph && (RenderState() & 0x2000000u) && !(RenderState() & QKRS_VARISPEED) &&
        !(mixer->State().run.load() & QKRUN_CATCH_UP)) {
      HRESULT g = surroundGraph->Process(chunk, static_cast<DWORD>(src), n, m_graphReset, 0, 120.0, nullptr, 0);
      m_graphReset = 0;
      produced = g > 0 ? static_cast<DWORD>(g) : 0;
    }
    if (produced > 0) {
      for (DWORD q = 0; q < pairs; ++q) {
        const DWORD qMask = kPairMasks[q];
        const int fromStage[6] = {q == 0 ? 0 : -1, q == 0 ? 1 : -1, q == 1 ? 0 : -1,
                                  q == 1 ? 1 : -1, q == 2 ? 0 : -1, q == 2 ? 1 : -1};
        QkAudio_CopyChannels(&m_format, m_work, &staging, chunk, produced, fromStage);
        if (scratch) QkAudio_FillSilence(&m_format, scratch, scratchFrames);
        LONG post = mixer->RenderMessage(this, inputRecord ? 42 : 38, &m_format, m_work, graphPos, produced, rate,
                                         flags, qMask, dt);
        if (post == QKRENDER_STOP) return QK_E_MIXEROVERRUN;
        m_peaks.taps[q].raw = 1;  // the surround meters report peaks without the bus gains
        CapturePeaks(graphPos, -1, 0.0, m_work, produced, std::fabs(rate), reverse, wrapped, muted ? 1 : 0, qMask);
        WriteRmsMeters(graphPos, -1, 0.0, m_work, produced, reverse, wrapped ? 1 : 0, muted ? 1 : 0, qMask);
        const int toStage[2] = {static_cast<int>(2 * q), static_cast<int>(2 * q + 1)};
        QkAudio_CopyChannels(&staging, chunk, &m_format, m_work, produced, toStage);
      }
      if (!inputRecord) FeedSnapshots(&staging, chunk, 0, produced);
    }
    if (!reverse && !inputRecord) src += n;
    if (!reverse && !inputRecord) graphPos += produced;
    done += produced ? produced : n;
    flags &= ~QKRENDER_WRAPPED;
  }

  // The requesting pair now; the other pairs of the layout wait for their outputs' calls.
  if (dst) QkAudio_MixChannels(&m_format, dst, &staging, stage, static_cast<LONG>(frames), deliverMap, kQkUnityGains);
  HRESULT result = silenced ? QK_S_RENDER_SILENT : S_OK;
  if (!reverse) {
    m_pairSrc[p] = src;
    m_pairGraph[p] = graphPos;
  } else {
    for (LONGLONG* pos : {&m_pairSrc[p], &m_pairGraph[p]}) {
      *pos -= frames;
      QkRender_AdjustforLoop(loop, m_loopContext, pos, 1);
      if (*pos < 0) *pos = 0;
    }
    result = S_OK;
  }
  // Only the pairs the layout has wait for a call: leftovers of absent pairs would only grow.
  for (DWORD q = 0; q < pairs; ++q)
    if (!(kPairMasks[q] & channelMask)) m_pairLeftover[q] += done;
  return result;
}
