// The render forms besides the positioned render: monitoring (the transport stopped, live input
// through the busses from a position counter of their own, the graphs in live mode) and the
// preview bus at its own positions. Like the positioned render they run on the thread that renders
// the calling bus, allocate nothing and take no lock.
#include <cmath>

#include "audio/formats/qkaudiofill.h"
#include "audio/formats/qkaudiomix.h"
#include "audio/formats/qkchannelcopy.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

namespace {
// The view through which the output's input list is read: items is cast to an array of these, so
// the field order and the size must match what the list holds.
struct MonitorInput {
  DWORD mask;
  DWORD reserved;
  IQKMixerIn* bus;
};
// The size is also the stride of the walk over the list. Two DWORDs and an 8-byte pointer make 16,
// so a build with 4-byte pointers (12 bytes) stops here instead of reading entries at wrong
// offsets.
static_assert(sizeof(MonitorInput) == 16);

// The output pairs of the monitor forms: the same seven pairs as the positioned surround render
// (front, centre and low frequency, back, front of centre, side, top front, top back), so that
// the slots of a bus mean one thing in both.
constexpr DWORD kMonitorPairs[7] = {0x3, 0xC, 0x30, 0xC0, 0x600, 0x5000, 0x28000};
// The first pair in table order that shares a bit with the mask decides, so 0xC gives slot 1,
// 0x600 gives slot 4 and a whole 0x3F gives slot 0. A mask that touches no pair also gives 0,
// which keeps the result valid as an index into the seven-entry pair arrays.
DWORD MonitorSlot(DWORD mask) {
  for (DWORD i = 0; i < 7; ++i)
    if (mask & kMonitorPairs[i]) return i;
  return 0;
}

// A chunk whose graph gives nothing is asked for again at the same position; a graph that never
// gives anything must not hold the device thread, so a call gives up after this many in a row.
constexpr int kMaxEmptyRounds = 64;
}  // namespace

// ---- the output -----------------------------------------------------------------------------------

HRESULT CQKMixerIn::RenderMonitor(void* dst, DWORD mode, DWORD frames, DWORD flags, DWORD channelMask, void* scratch,
                                  DWORD scratchFrames, tQKDEVTIMEINFO* dt) {
  (void)mode;
  (void)channelMask;
  if (!(Flags() & QKBUS_ATTACHED) || m_mixer == nullptr) return QK_S_RENDER_SILENT;
  // The destination counts as empty until an input has delivered audio. The flag lets that input
  // write its frames directly; it is dropped further down, so that later inputs add to the block
  // instead of replacing it.
  flags |= QKRENDER_DEST_EMPTY;
  // A zeroed loop point for the positioned calls below, which also get position 0 and rate 1.0, as
  // the transport gives no position here.
  _tag_looppoint noLoop{};
  const INT count = InputListCount();
  for (INT i = 0; i < count; ++i) {
    const MonitorInput& in = reinterpret_cast<MonitorInput*>(m_inputs->items)[i];
    IQKMixerIn* bus = in.bus;
    if (bus == nullptr) continue;
    const EBUSTYPE kind = bus->GetBusType();
    if (kind == BUSTYPE_PREVIEW) continue;
    if ((Flags() & 0x2000u) || (RenderState() & QKRS_OUTPUT_OFF)) flags |= QKRENDER_SILENCED;
    HRESULT r;
    if (kind == BUSTYPE_INPUT) {
      // FindBlock answers with a frame count, not an HRESULT, so the count is turned into a
      // status: zero frames is silence and leaves the destination marked as empty for the next
      // input.
      DWORD got = static_cast<CQKVMixerIn*>(bus)->FindBlock(nullptr, dst, 0, frames, 1.0, 0, m_kind, in.mask, scratch,
                                                             scratchFrames, &noLoop);
      r = got ? S_OK : QK_S_RENDER_SILENT;
    } else if (kind == BUSTYPE_MASTER && m_mixer->MixerType() == MIXERTYPE_SURROUND) {
      r = bus->RenderSurroundPair(dst, m_kind, 0, frames, flags | QKRENDER_INPUT_RECORD, in.mask, 1.0, scratch,
                                  scratchFrames, &noLoop, dt);
    } else {
      r = bus->Render(dst, m_kind, 0, frames, flags | QKRENDER_INPUT_RECORD, in.mask, 1.0, scratch, scratchFrames,
                      &noLoop, dt);
    }
    if (r < 0) return r;
    if (r != QK_S_RENDER_SILENT) flags &= ~QKRENDER_DEST_EMPTY;
  }
  // S_OK is returned even when the list is empty or each input was silent, so a caller can't tell
  // from it whether anything was written to dst.
  return S_OK;
}

// ---- the whole bus, unpositioned ------------------------------------------------------------------

HRESULT CQKVMixerIn::PullSynthBussesMonitor(void* dst, DWORD frames, DWORD flags, DWORD pairMask, void* scratch,
                                            DWORD scratchFrames, tQKDEVTIMEINFO* dt) {
  // Adds the synth busses whose route target 3 is this bus. Without a mixer or a list the answer
  // is silence, which callers treat as nothing written.
  tQKLIST* list = m_mixer ? m_mixer->SynthBusses() : nullptr;
  if (list == nullptr) return QK_S_RENDER_SILENT;
  HRESULT result = QK_S_RENDER_SILENT;
  auto** items = reinterpret_cast<IQKMixerIn**>(list->items);
  for (INT i = 0; i < list->itemCount; ++i) {
    auto* s = static_cast<CQKVMixerIn*>(items[i]);
    if (s == nullptr || s->GetRouteTarget(3) != static_cast<IQKMixerIn*>(this)) continue;
    // A muted receiver still runs its synth busses, but silenced, so they go through their render
    // without being heard.
    DWORD f = flags | (IsMuted() == S_OK ? QKRENDER_SILENCED : 0);
    HRESULT r = m_kind == BUSTYPE_MASTER && m_mixer->MixerType() == MIXERTYPE_SURROUND
                    ? s->RenderMonitorPair(dst, pairMask, 2, frames, f, s->OutputMask(), scratch, scratchFrames, dt)
                    : s->RenderMonitor(dst, m_kind, frames, f, s->OutputMask(), scratch, scratchFrames, dt);
    if (r < 0) return r;
    // The first bus with audio sets the result and ends the empty state of the destination. From
    // then on the other synth busses have to mix, or they would wipe out what is already there.
    if (r != QK_S_RENDER_SILENT && result == QK_S_RENDER_SILENT) {
      result = r;
      flags &= ~QKRENDER_DEST_EMPTY;
    }
  }
  return result;
}

// Fills the block in rounds. Each round drains the graph or takes the bus's own source, adds
// inputs and synth busses, runs the graph, then passes the result to the host and the meters.
// Rounds repeat because source and graph may both give fewer frames than asked.
HRESULT CQKVMixerIn::RenderMonitor(void* dst, DWORD mode, DWORD frames, DWORD flags, DWORD channelMask, void* scratch,
                                   DWORD scratchFrames, tQKDEVTIMEINFO* dt) {
  (void)mode;
  if (!(Flags() & QKBUS_PREPARED) || !(RenderState() & QKRS_STARTED) || m_work == nullptr || m_mixer == nullptr)
    return QK_S_RENDER_SILENT;
  CQKMixer* mixer = m_mixer;
  const bool realtime = (mixer->State().mode.load() & QKMODE_PORT_MONITOR) != 0;
  // Without a tempo in the device time info the graph is told 120 beats per minute.
  const double tempo = dt && (dt->dwFlags & QKDEVTIME_TEMPO) ? dt->dTempo : 120.0;
  const DWORD pass = 1;  // the graph may pass its input through (a device record may only set it)
  const bool quiet = (flags & QKRENDER_SILENCED) != 0;
  const bool direct = (flags & QKRENDER_DEST_EMPTY) != 0;
  // Both flags describe the caller's destination and not this bus's own source, so they are taken
  // out before the host is asked. Silencing comes back per round when the output is off.
  DWORD work = flags & ~(QKRENDER_SILENCED | QKRENDER_DEST_EMPTY);
  const DWORD align = m_format.nBlockAlign;
  const bool fx = m_kind == BUSTYPE_FX;
  const bool surroundMaster = m_kind == BUSTYPE_MASTER && mixer->MixerType() == MIXERTYPE_SURROUND;
  BYTE* out = static_cast<BYTE*>(dst);
  LONGLONG P = 0;
  DWORD done = 0;
  HRESULT status = QK_S_RENDER_SILENT;
  int empty = 0;
  while (done < frames) {
    // With an empty destination the chunk is built in place and the mix at the end of the round is
    // skipped, otherwise the audio would be added to itself. In all other cases it is built in
    // m_work at the same frame offset.
    const bool straight = direct && !quiet && out;
    BYTE* chunk = straight ? out + static_cast<SIZE_T>(done) * align : m_work + static_cast<SIZE_T>(done) * align;
    DWORD rest = frames - done;
    IQkTrkGraph* graph = m_graph;
    const bool graphOn = graph && (RenderState() & QKRS_GRAPH_ACTIVE);
    DWORD produced = 0;
    bool rendered = true;
    const bool muted = IsMuted() == S_OK;
    DWORD chunkFlags = work;
    if (graphOn && graph->PendingOutput() > 0) {
      // The graph still holds output: that comes first.
      DWORD got = 0;
      HRESULT d = graph->Drain(chunk, rest, nullptr);
      got = d > 0 ? static_cast<DWORD>(d) : 0;
      // The graph reported pending output but Drain gave none or failed, so it is fed silence to
      // push the rest out.
      if (got == 0) {
        QkAudio_FillSilence(&m_format, chunk, rest);
        HRESULT g = graph->Process(chunk, static_cast<DWORD>(P), rest, 0, pass, tempo, nullptr, realtime ? 1 : 0);
        got = g > 0 ? static_cast<DWORD>(g) : 0;
      }
      produced = got > rest ? rest : got;
    } else {
      if (RenderState() & QKRS_OUTPUT_OFF) chunkFlags |= QKRENDER_SILENCED;
      LONG answer;
      const tQKRENDERHOOKS& hooks = mixer->RenderHooks();
      if (m_kind == BUSTYPE_SYNTH) {
        // A synth bus has the instrument hook as its source, whether port monitoring is on or not.
        // With no hook set it counts as having no audio.
        answer = hooks.instrument ? hooks.instrument(hooks.instrumentContext, this, chunk, P, rest, 0, 0, dt)
                                  : QKRENDER_NO_AUDIO;
      } else if (realtime) {
        answer = mixer->RenderMessage(this, 30, &m_format, chunk, P, rest, 1.0, chunkFlags, channelMask, dt);
      } else {
        answer = QKRENDER_NO_AUDIO;  // not monitoring: silence from the bus's own source
      }
      if (answer == QKRENDER_STOP) return QK_E_MIXEROVERRUN;
      if (answer == QKRENDER_NO_AUDIO) {
        QkAudio_FillSilence(&m_format, chunk, rest);
        // A source without audio leaves a silent chunk, so that the inputs and the graph still
        // have a defined block to work on.
        rendered = false;
      } else if (answer >= 0 && static_cast<DWORD>(answer) < rest) {
        // A short answer shortens the round: with 512 frames wanted and 300 given, rest becomes
        // 300 and the next round asks for 212 at position 300. An answer of 0 keeps the full
        // length as silence, because a round of no frames would not move on.
        if (answer == 0)
          QkAudio_FillSilence(&m_format, chunk, rest);
        else
          rest = static_cast<DWORD>(answer);
      }
      // If the bus's own source gave nothing, the first input may overwrite the chunk; otherwise
      // it must mix. A muted bus still pulls its inputs, silenced.
      DWORD pull = (rendered ? 0 : QKRENDER_DEST_EMPTY) | (muted ? QKRENDER_SILENCED : 0);
      for (INT i = 0; i < m_inputCount; ++i) {
        IQKMixerIn* in = m_inputs[i].bus;
        if (in == nullptr || in->GetBusType() == BUSTYPE_HARDWARE) continue;
        HRESULT r = surroundMaster
                        ? static_cast<CQKVMixerIn*>(in)->RenderMonitorPair(out, channelMask, 2, rest, pull,
                                                                           m_inputs[i].mask, scratch, scratchFrames, dt)
                        : in->RenderMonitor(chunk, m_kind, rest, pull, m_inputs[i].mask, scratch, scratchFrames, dt);
        if (r < 0) return r;
        if (r != QK_S_RENDER_SILENT) pull &= ~QKRENDER_DEST_EMPTY;
      }
      if (!fx && m_kind != BUSTYPE_SYNTH) {
        HRESULT r = PullSynthBussesMonitor(chunk, rest, pull | (quiet ? QKRENDER_SILENCED : 0), channelMask, scratch,
                                           scratchFrames, dt);
        if (r < 0) return r;
      }
      mixer->RenderMessage(this, 41, &m_format, chunk, P, rest, 0.0, pull, channelMask, dt);
      // The level is taken before the monitor sources are mixed in, so it doesn't include them.
      // The peaks further down are taken after the graph and do.
      CaptureLevel(P, chunk, rest, 1.0, 0, 0, rendered ? 0 : 1);
      MixMonitorSources(chunk, rest);
      if (graphOn && !(RenderState() & QKRS_VARISPEED) && !(mixer->State().run.load() & QKRUN_FLAG22)) {
        HRESULT g;
        // A muted or silenced bus keeps its graph running but leaves m_graphReset and
        // m_graphRestart as they are, so a pending reset is kept for the first round that can be
        // heard.
        if (muted || quiet) {
          g = graph->Process(chunk, static_cast<DWORD>(P), rest, 0, pass, tempo, nullptr, realtime ? 1 : 0);
        } else {
          DWORD reset = m_graphReset;
          // The restart position counts only together with a reset, and 0 means none was set. Both
          // fields are cleared before the call, so one request resets the graph once.
          LONGLONG at = reset && m_graphRestart != 0 ? m_graphRestart : P;
          m_graphReset = 0;
          m_graphRestart = 0;
          g = graph->Process(chunk, static_cast<DWORD>(at), rest, reset, pass, tempo, nullptr, realtime ? 1 : 0);
        }
        produced = g > 0 ? static_cast<DWORD>(g) : 0;
        // A failed Process counts as no frames and leads to another try; a count above rest is
        // cut, since the mix and the next offset rely on produced staying within the block.
        if (produced > rest) produced = rest;
      } else {
        // With the graph inactive, at varied speed or held off by the run flag, the chunk goes on
        // unprocessed and at full length.
        produced = rest;
      }
    }
    if (produced == 0) {
      if (++empty >= kMaxEmptyRounds) break;
      continue;
    }
    empty = 0;
    // Unlike message 41 before the graph, whose answer is dropped, this one can stop the render or
    // declare the chunk silent.
    LONG post = mixer->RenderMessage(this, 42, &m_format, chunk, P, produced, 0.0, chunkFlags, channelMask, dt);
    if (post == QKRENDER_STOP) return QK_E_MIXEROVERRUN;
    if (post == QKRENDER_NO_AUDIO) rendered = false;
    CapturePeaks(P, -1, 0.0, chunk, produced, 1.0, 0, 0, muted ? 1 : 0, channelMask);
    if (!quiet && !straight && rendered && !muted && out)
      QkAudio_Mix(&m_format, out + static_cast<SIZE_T>(done) * align, &m_format, chunk, produced, kQkUnityGains);
    status = rendered ? S_OK : QK_S_RENDER_SILENT;
    // Output and source are counted apart. If 512 frames went into the graph and 448 came out,
    // done is 448 but P is 512, so the next round asks the source for 64 frames at 512.
    done += produced;
    P += rest;
  }
  return quiet ? QK_S_RENDER_SILENT : status;
}

// ---- one output pair ------------------------------------------------------------------------------

HRESULT CQKVMixerIn::RenderMonitorPair(void* dst, DWORD pairMask, DWORD mode, DWORD frames, DWORD flags,
                                       DWORD channelMask, void* scratch, DWORD scratchFrames, tQKDEVTIMEINFO* dt) {
  if (!(Flags() & QKBUS_PREPARED) || !(RenderState() & QKRS_STARTED) || m_work == nullptr || m_mixer == nullptr)
    return QK_S_RENDER_SILENT;
  // On a mixer that is not surround each call uses slot 0, which is the slot the crediting loop
  // below skips, so such calls don't leave frames for one another.
  const DWORD p = m_mixer->MixerType() == MIXERTYPE_SURROUND ? MonitorSlot(pairMask) : 0;
  const bool quiet = (flags & QKRENDER_SILENCED) != 0;
  const DWORD align = m_format.nBlockAlign;
  // Serves a pair from the block an earlier call left in m_work, without rendering. With 256
  // frames waiting and 100 asked, 100 are taken, 156 stay and the read offset becomes 100. This
  // holds as long as nothing else writes to m_work between the pair calls.
  if (m_pairLeftover[p] != 0) {
    // Rendered for another pair already: this pair takes its frames from the work buffer.
    DWORD n = frames < m_pairLeftover[p] ? frames : m_pairLeftover[p];
    if (dst && !quiet)
      QkAudio_Mix(&m_format, dst, &m_format, m_work + static_cast<SIZE_T>(m_pairRead[p]) * align, n, kQkUnityGains);
    // The frames are used up even when silenced or without a destination, so that this pair keeps
    // step with the others.
    m_pairLeftover[p] -= n;
    m_pairRead[p] += n;
    if (m_pairLeftover[p] == 0) m_pairRead[p] = 0;
    return quiet ? QK_S_RENDER_SILENT : S_OK;
  }
  // The whole block into the work buffer (never straight into the destination: the other pairs
  // read it there), mixed into the destination for this pair.
  HRESULT r = RenderMonitor(dst, mode, frames, flags & ~QKRENDER_DEST_EMPTY, channelMask, scratch, scratchFrames, dt);
  if (r < 0) return r;
  m_pairRead[p] = 0;
  // Every other pair may take what was rendered once; what it did not take is overwritten now.
  for (DWORD q = 0; q < 7; ++q)
    if (q != p && !(kMonitorPairs[q] & pairMask)) {
      // After a call for 0x3 with 256 frames, slots 1 to 6 each have 256 waiting from offset 0. A
      // pair that pairMask covers as well gets none, because this call already served it.
      m_pairLeftover[q] = frames;
      m_pairRead[q] = 0;
    }
  return r;
}

// One output pair of a multi-channel bus from its six-channel staging: the first pair that asks in
// a period renders every pair of the layout (live input asked per pair with message 30), the
// others take what waits for them. A bus without staging serves its pairs from its work buffer.
HRESULT CQKVMixerIn::RenderMonitorSplit(void* dst, DWORD mode, DWORD frames, DWORD flags, DWORD channelMask,
                                        void* scratch, DWORD scratchFrames, tQKDEVTIMEINFO* dt) {
  if (!(Flags() & QKBUS_PREPARED) || !(RenderState() & QKRS_STARTED) || m_work == nullptr || m_mixer == nullptr)
    return QK_S_RENDER_SILENT;
  if (m_surround == nullptr)
    return RenderMonitorPair(dst, channelMask, mode, frames, flags, channelMask, scratch, scratchFrames, dt);
  CQKMixer* mixer = m_mixer;
  // Six interleaved float channels, two for each of the three pairs: 6 times 4 bytes gives the
  // block align of 24.
  WAVEFORMATEX staging{};
  staging.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  staging.nChannels = 6;
  staging.nSamplesPerSec = m_format.nSamplesPerSec;
  staging.wBitsPerSample = 32;
  staging.nBlockAlign = 24;
  staging.nAvgBytesPerSec = staging.nSamplesPerSec * 24;
  const DWORD pairs = 3;
  const DWORD p = MonitorSlot(channelMask);
  if (m_blockSize && frames > m_blockSize) frames = m_blockSize;  // the staging holds one block
  const bool quiet = (flags & QKRENDER_SILENCED) != 0;
  BYTE* stage = static_cast<BYTE*>(m_surround);
  LONG deliverMap[6];
  // Indexed by staging channel, with the destination channel as value and -1 for channels left
  // out. For slot 1 the map is -1, -1, 0, 1, -1, -1.
  for (DWORD c = 0; c < 6; ++c) deliverMap[c] = c == 2 * p ? 0 : c == 2 * p + 1 ? 1 : -1;
  if (p >= pairs) return QK_S_RENDER_SILENT;  // a pair the layout does not have

  if (m_pairLeftover[p] != 0) {
    // Rendered in this period for another pair already.
    if (dst) QkAudio_MixChannels(&m_format, dst, &staging, stage, static_cast<LONG>(frames), deliverMap, kQkUnityGains);
    m_pairLeftover[p] = m_pairLeftover[p] > frames ? m_pairLeftover[p] - frames : 0;
    // The positions move as they do for the pair that rendered, so all pairs of the period end at
    // the same place.
    m_pairSrc[p] += frames;
    m_pairGraph[p] += frames;
    return quiet ? QK_S_RENDER_SILENT : S_OK;
  }

  const bool live = (mixer->State().mode.load() & QKMODE_PORT_MONITOR) != 0;
  const bool fx = m_kind == BUSTYPE_FX;
  const bool muted = IsMuted() == S_OK;
  // The position of the asking pair serves for all three pairs. Until the end of the render no
  // position or leftover count changes, so a call that fails part way leaves them as they were.
  const LONGLONG P = m_pairSrc[p];
  const DWORD work = flags & ~(QKRENDER_SILENCED | QKRENDER_DEST_EMPTY);
  // The pairs are built one after another in the same m_work, so each has to be copied to its
  // staging channels before the next one starts.
  for (DWORD q = 0; q < pairs; ++q) {
    const DWORD qMask = kMonitorPairs[q];
    DWORD hostFlags = work | ((RenderState() & QKRS_OUTPUT_OFF) ? QKRENDER_SILENCED : 0);
    LONG answer = live ? mixer->RenderMessage(this, fx ? 31 : 30, &m_format, m_work, P, frames, 1.0, hostFlags, qMask, dt)
                       : QKRENDER_NO_AUDIO;  // not monitoring: silence from the bus's own source
    if (answer == QKRENDER_STOP) return QK_E_MIXEROVERRUN;
    const bool rendered = answer != QKRENDER_NO_AUDIO;
    if (!rendered || answer == 0) QkAudio_FillSilence(&m_format, m_work, frames);
    DWORD pull = (rendered ? 0 : QKRENDER_DEST_EMPTY) | (muted ? QKRENDER_SILENCED : 0);
    for (INT i = 0; i < m_inputCount; ++i) {
      auto* in = static_cast<CQKVMixerIn*>(m_inputs[i].bus);
      if (in == nullptr || in->GetBusType() == BUSTYPE_HARDWARE) continue;
      HRESULT r = in->RenderMonitorPair(m_work, qMask, 2, frames, pull, m_inputs[i].mask, scratch, scratchFrames, dt);
      if (r < 0) return r;
      if (r != QK_S_RENDER_SILENT) pull &= ~QKRENDER_DEST_EMPTY;
    }
    if (tQKLIST* list = mixer->FxBusses()) {
      auto** items = reinterpret_cast<IQKMixerIn**>(list->items);
      for (INT i = 0; i < list->itemCount; ++i) {
        auto* b = static_cast<CQKVMixerIn*>(items[i]);
        // The bus itself is passed over: a nested render would write into the m_work this pass is
        // filling.
        if (b == nullptr || b == this || b->GetRouteTarget(3) != static_cast<IQKMixerIn*>(this)) continue;
        HRESULT r = m_kind == BUSTYPE_MASTER && mixer->MixerType() == MIXERTYPE_SURROUND
                        ? b->RenderMonitorPair(m_work, qMask, 2, frames, pull, b->OutputMask(), scratch, scratchFrames, dt)
                        : b->RenderMonitor(m_work, m_kind, frames, pull, b->OutputMask(), scratch, scratchFrames, dt);
        if (r < 0) return r;
        if (r != QK_S_RENDER_SILENT) pull &= ~QKRENDER_DEST_EMPTY;
      }
    }
    if (!fx && m_kind != BUSTYPE_SYNTH) {
      HRESULT r = PullSynthBussesMonitor(m_work, frames, pull, qMask, scratch, scratchFrames, dt);
      if (r < 0) return r;
    }
    mixer->RenderMessage(this, fx ? 39 : 37, &m_format, m_work, P, frames, 0.0, pull, qMask, dt);
    CaptureLevel(P, m_work, frames, 1.0, 0, 0, rendered ? 0 : 1);
    if (q == 0) MixMonitorSources(m_work, frames);  // the record ports feed the front pair only
    // Indexed by source channel: pair 2 goes to staging channels 4 and 5. The copy is relied on to
    // leave the other four channels alone, as they hold the pairs done before.
    const int toStage[2] = {static_cast<int>(2 * q), static_cast<int>(2 * q + 1)};
    QkAudio_CopyChannels(&staging, stage, &m_format, m_work, frames, toStage);
  }
  // The staged block after the effects, pair by pair, to the host and the meters.
  for (DWORD q = 0; q < pairs; ++q) {
    const DWORD qMask = kMonitorPairs[q];
    const int fromStage[6] = {q == 0 ? 0 : -1, q == 0 ? 1 : -1, q == 1 ? 0 : -1,
                              q == 1 ? 1 : -1, q == 2 ? 0 : -1, q == 2 ? 1 : -1};
    // Each pair goes back through m_work because the host works on the bus format. The copy after
    // the message returns the host's changes to the staging, where this call and the later pair
    // calls read them.
    QkAudio_CopyChannels(&m_format, m_work, &staging, stage, frames, fromStage);
    LONG post = mixer->RenderMessage(this, 38, &m_format, m_work, P, frames, 0.0, work, qMask, dt);
    if (post == QKRENDER_STOP) return QK_E_MIXEROVERRUN;
    CapturePeaks(P, -1, 0.0, m_work, frames, 1.0, 0, 0, muted ? 1 : 0, qMask);
    const int toStage[2] = {static_cast<int>(2 * q), static_cast<int>(2 * q + 1)};
    QkAudio_CopyChannels(&staging, stage, &m_format, m_work, frames, toStage);
  }
  if (dst && !quiet && !muted)
    QkAudio_MixChannels(&m_format, dst, &staging, stage, static_cast<LONG>(frames), deliverMap, kQkUnityGains);
  // Positions advance for a muted or silenced bus too, though nothing was mixed.
  m_pairSrc[p] = P + frames;
  m_pairGraph[p] += frames;
  // The other pairs of the layout take these frames on their calls.
  for (DWORD q = 0; q < pairs; ++q)
    if (!(kMonitorPairs[q] & channelMask)) m_pairLeftover[q] += frames;
  return quiet ? QK_S_RENDER_SILENT : S_OK;
}

// ---- the preview bus --------------------------------------------------------------------------------

HRESULT CQKVMixerIn::RenderPreviewBus(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags,
                                      DWORD channelMask, double rate, void* scratch, DWORD scratchFrames,
                                      _tag_looppoint* loop, tQKDEVTIMEINFO* dt) {
  (void)mode;
  // The preview must also be cued. It then plays from m_srcPos and m_graphPos, not from the
  // position argument, which only the metronome uses.
  if (!(Flags() & QKBUS_PREPARED) || !(RenderState() & QKRS_STARTED) || !(RenderState() & QKRS_CUED) ||
      m_work == nullptr || m_mixer == nullptr)
    return QK_S_RENDER_SILENT;
  CQKMixer* mixer = m_mixer;
  const DWORD reverse = rate < 0 || (RenderState() & QKRS_REVERSE) ? 1 : 0;
  LONGLONG S = m_srcPos, G = m_graphPos;
  // Backwards, the block is still filled in ascending order, so it starts one block earlier: from
  // 1000 with 256 frames, S begins at 744.
  if (rate < 0) {
    S -= frames;
    G -= frames;
  }
  if (rate != 1.0) SetRenderState(QKRS_VARISPEED, true);
  // At varied speed the graph is bypassed below, so a reset is left pending and it won't carry on
  // from outdated audio.
  if (RenderState() & QKRS_VARISPEED) m_graphReset = 1;
  m_peaks.taps[0].raw = 1;
  const bool quiet = (flags & QKRENDER_SILENCED) != 0;
  const bool direct = (flags & QKRENDER_DEST_EMPTY) != 0;
  DWORD work = flags & ~(QKRENDER_SILENCED | QKRENDER_DEST_EMPTY);
  const DWORD align = m_format.nBlockAlign;
  const double absRate = std::fabs(rate);
  BYTE* out = static_cast<BYTE*>(dst);
  const bool midiPreview = (mixer->State().midi.load() & 0x3000u) != 0;
  DWORD done = 0;
  int empty = 0;
  HRESULT answer = S_OK;
  while (done < frames) {
    const bool straight = direct && !quiet && out;
    BYTE* chunk = straight ? out + static_cast<SIZE_T>(done) * align : m_work + static_cast<SIZE_T>(done) * align;
    // The wrap mark belongs to a single chunk and is cleared before the loop check may set it
    // again.
    work &= ~QKRENDER_WRAPPED;
    if (QkRender_AdjustforLoop(loop, m_loopContext, &S, reverse) == 0) work |= QKRENDER_WRAPPED;
    DWORD rest = frames - done;
    // Cuts the chunk at the loop boundary so that it doesn't run across it; the next round wraps S
    // first. A length of 0 ends the call, as no further progress is possible.
    QkRender_BoundbyLoop(loop, m_loopContext, S, &rest, reverse);
    if (rest == 0) break;
    if (RenderState() & QKRS_OUTPUT_OFF) work |= QKRENDER_SILENCED;
    LONG source;
    if (!midiPreview) {
      source = mixer->RenderMessage(this, 25, &m_format, chunk, S, rest, rate, work, channelMask, dt);
    } else {
      // The synth busses are called without the empty mark and add to the chunk, so it has to be
      // silent first.
      QkAudio_FillSilence(&m_format, chunk, rest);
      source = QKRENDER_NO_AUDIO;
      if (tQKLIST* synths = mixer->PreviewSynthBusses()) {
        auto** items = reinterpret_cast<IQKMixerIn**>(synths->items);
        for (INT i = 0; i < synths->itemCount; ++i) {
          if (items[i] == nullptr) continue;
          HRESULT r = items[i]->Render(chunk, BUSTYPE_PREVIEW, S, rest, work | QKRENDER_NO_QUEUE, channelMask, rate,
                                       scratch, scratchFrames, loop, dt);
          if (r < 0) return QK_E_MIXEROVERRUN;
          // One synth bus that didn't fail is enough to count the chunk as rendered, even if it
          // had nothing to play. With no synth busses the answer stays at no audio.
          source = static_cast<LONG>(rest);
        }
      }
    }
    if (source == QKRENDER_STOP) return QK_E_MIXEROVERRUN;
    bool rendered = true;
    if (source == QKRENDER_NO_AUDIO) {
      QkAudio_FillSilence(&m_format, chunk, rest);
      rendered = false;
    } else if (source >= 0 && static_cast<DWORD>(source) < rest) {
      if (source == 0)
        QkAudio_FillSilence(&m_format, chunk, rest);
      else
        rest = static_cast<DWORD>(source);
    }
    DWORD n = rest;
    IQkTrkGraph* graph = m_graph;
    if (graph && (RenderState() & QKRS_GRAPH_ACTIVE) && !(RenderState() & QKRS_VARISPEED) && !midiPreview) {
      HRESULT g = ProcessEffectGraph(graph, chunk, S, rest);
      n = g > 0 ? static_cast<DWORD>(g) : 0;
      if (n > rest) n = rest;
    }
    if (n == 0) {
      // The graph gave nothing yet: the same source frames are asked for again.
      if (++empty >= kMaxEmptyRounds) break;
      continue;
    }
    empty = 0;
    const DWORD wrapped = work & QKRENDER_WRAPPED;
    LONG post = mixer->RenderMessage(this, 38, &m_format, chunk, S, n, rate, wrapped, channelMask, dt);
    if (post == QKRENDER_STOP) return QK_E_MIXEROVERRUN;
    const bool muted = IsMuted() == S_OK;
    CapturePeaks(S, -1, 0.0, chunk, n, absRate, reverse, wrapped, muted ? 1 : 0, channelMask);
    CaptureLevel(S, chunk, n, absRate, reverse, wrapped, muted ? 1 : 0);
    // G follows the frames that came out of the graph and S the frames that went in, so the two
    // drift apart while the graph holds audio back.
    G += n;
    S += rest;
    if (!quiet && !straight && rendered && !muted && out)
      QkAudio_Mix(&m_format, out + static_cast<SIZE_T>(done) * align, &m_format, chunk, n, kQkUnityGains);
    answer = rendered ? S_OK : QK_S_RENDER_SILENT;
    done += n;
  }
  // The metronome during a preview, when the options ask for it.
  const DWORD options = mixer->Options();
  IQKMixerIn* metronome = mixer->MetronomeBus();
  // The metronome gets no empty mark, so it mixes over the finished preview, and its result
  // replaces the preview's own.
  if ((options & QKOPT_TRANSPORT_METRONOME) && (options & QKOPT_METRONOME) && metronome &&
      !(mixer->State().host.load() & 1u))
    answer = metronome->Render(dst, BUSTYPE_PREVIEW, position, frames, 0, 3, rate, scratch, scratchFrames, loop, dt);
  if (quiet) answer = QK_S_RENDER_SILENT;
  if (reverse) {
    // Takes the forward steps back: S went from 744 to 1000 while filling and returns to 744,
    // where the next block backwards ends. Both positions are then fitted to the loop, and S takes
    // the graph position, not below 0.
    S -= done;
    G -= done;
    QkRender_AdjustforLoop(loop, m_loopContext, &S, 1);
    QkRender_AdjustforLoop(loop, m_loopContext, &G, 1);
    S = G < 0 ? 0 : G;
  }
  // The positions are stored at the very end, so a call that returned an error earlier starts
  // again from the same place.
  m_srcPos = S;
  m_graphPos = G < 0 ? 0 : G;
  return answer;
}
