// The render of an output: once per device period the fill path asks the output for its mix
// buffer; the output takes the host's track audio for it, renders every bus routed to it (each bus
// pulls what feeds it), and adds the metronome on the main output. Nothing here allocates or
// takes a lock: it runs on the thread that serves the playback device.
#include <cstring>

#include "audio/formats/qkaudiofill.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerloop.h"

namespace {
struct HwRenderInput {
  DWORD mask;
  DWORD reserved;
  IQKMixerIn* bus;
};
static_assert(sizeof(HwRenderInput) == 16);
}  // namespace

HRESULT CQKMixerIn::RenderOwnInput(void* dst, DWORD, LONGLONG, DWORD frames, DWORD flags, DWORD, double rate,
                                   void*, DWORD, _tag_looppoint* loop, tQKDEVTIMEINFO* deviceTime) {
  if (!(Flags() & QKBUS_ATTACHED)) return QK_S_RENDER_SILENT;
  tQKRENDERHOOKS& hooks = m_mixer->RenderHooks();
  const DWORD align = m_format.nBlockAlign;
  DWORD mask = 0;
  const INT count = InputListCount();
  for (INT i = 0; i < count; ++i) {
    const HwRenderInput& in = reinterpret_cast<HwRenderInput*>(m_inputs->items)[i];
    if (in.bus && in.bus->GetBusType() != BUSTYPE_PREVIEW) mask |= in.mask;
  }
  const bool reverse = rate < 0 || (Flags() & QKBUS_REVERSE);
  LONGLONG src = m_srcPosition, graph = m_graphPosition;
  if (reverse) {
    LONGLONG back = frames;
    if (loop && m_loopContext >= loop->llStartFrames) QKMixer_BoundbyLoop(*loop, m_loopContext, src, back, 1);
    src -= back;
    graph -= frames;
  }
  if (rate != 1.0) SetRenderState(QKRS_VARISPEED, true);
  if (RenderState() & QKRS_VARISPEED) m_graphReset = 1;
  if (loop) QKMixer_AdjustforLoop(*loop, m_loopContext, graph, reverse ? 1 : 0);

  HRESULT result = QK_S_RENDER_SILENT;
  if (hooks.host == nullptr || dst == nullptr || align == 0) return result;
  // A device that gives the sample position while the loop record's sample fields come from the
  // caller (mode 2) tells the wrap itself: the buffer that begins a new pass is marked, nothing is
  // folded here.
  const bool loopByDevice = deviceTime && (deviceTime->dwFlags & QKDEVTIME_POSITION) && loop && loop->dwReserved == 2;
  DWORD done = 0;
  while (done < frames) {
    DWORD n = frames - done;
    DWORD chunkFlags = flags;
    if (loopByDevice) {
      if (deviceTime->dwNewLoopPass) chunkFlags |= QKRENDER_WRAPPED;
    } else if (loop) {
      if (QKMixer_AdjustforLoop(*loop, m_loopContext, src, reverse ? 1 : 0) == 0) chunkFlags |= QKRENDER_WRAPPED;
      LONGLONG cut = n;
      if (QKMixer_BoundbyLoop(*loop, m_loopContext, src, cut, reverse ? 1 : 0) == 0 && cut > 0)
        n = static_cast<DWORD>(cut);
    }
    if ((RenderState() & QKRS_OUTPUT_OFF) || (Flags() & 0x2000u)) chunkFlags |= QKRENDER_SILENCED;
    BYTE* at = static_cast<BYTE*>(dst) + static_cast<SIZE_T>(done) * align;
    LONG answer = hooks.host(hooks.hostContext, this, QkRenderMessage(m_kind, 25), &m_format, at, src, n, rate,
                             chunkFlags, mask, deviceTime);
    DWORD got = n;
    if (answer == QKRENDER_NO_AUDIO) {
      QkAudio_FillSilence(&m_format, at, n);
    } else if (answer == QKRENDER_STOP) {
      result = QK_E_MIXEROVERRUN;
      break;
    } else if (answer == QKRENDER_DELIVERED) {
      m_mixer->State().run.fetch_or(QKRUN_DELIVERED);
      result = S_OK;
    } else if (answer >= 0) {
      got = static_cast<DWORD>(answer) > n ? n : static_cast<DWORD>(answer);
      if (got) result = S_OK;
    } else {
      got = 0;
    }
    // Live input of the record ports this output monitors, over the chunk.
    if (MixMonitorSources(mask, at, got) == S_OK) result = S_OK;
    src += got;
    m_hostFrames += got;
    if (got == 0) break;  // a host that delivers nothing is not asked again for this period
    done += got;
    graph += got;
  }
  if (reverse) {
    graph -= done;
    if (loop) QKMixer_AdjustforLoop(*loop, m_loopContext, graph, 1);
    if (graph < 0) graph = 0;
  }
  m_graphPosition = graph;
  return result;
}

HRESULT CQKMixerIn::Render(void* dst, DWORD mode, LONGLONG position, DWORD frames, DWORD flags, DWORD channelMask,
                           double rate, void* scratch, DWORD scratchFrames, _tag_looppoint* loop,
                           tQKDEVTIMEINFO* deviceTime) {
  if (!(Flags() & QKBUS_ATTACHED) || m_mixer == nullptr ||
      (m_mixer->State().run.load(std::memory_order_acquire) & QKRUN_OVERRUN))
    return QK_S_RENDER_SILENT;
  if (dst == nullptr || m_format.nBlockAlign == 0) return E_POINTER;
  const bool reverseBit = (Flags() & QKBUS_REVERSE) != 0;
  if (reverseBit) rate = -rate;

  // The busses routed here mix into the destination (they add to what is there): it starts out
  // silent, so that what the last period left in the mix buffer is never mixed in again.
  QkAudio_FillSilence(&m_format, dst, frames);
  HRESULT own = RenderOwnInput(dst, mode, position, frames, flags, channelMask, rate, scratch, scratchFrames, loop,
                               deviceTime);
  if (own < 0) return own;
  if (own == QK_S_RENDER_SILENT) flags |= QKRENDER_DEST_EMPTY;

  const bool multiOutput = (m_mixer->State().host.load() & 1u) != 0;
  const INT count = InputListCount();
  for (INT i = 0; i < count; ++i) {
    const HwRenderInput& in = reinterpret_cast<HwRenderInput*>(m_inputs->items)[i];
    IQKMixerIn* bus = in.bus;
    if (bus == nullptr) continue;
    const EBUSTYPE kind = bus->GetBusType();
    if (kind == BUSTYPE_PREVIEW) continue;
    if (Flags() & 0x2000u) flags |= QKRENDER_SILENCED;
    if (multiOutput && channelMask && !(in.mask & channelMask)) continue;
    HRESULT r;
    if (kind == BUSTYPE_INPUT) {
      DWORD got = static_cast<CQKVMixerIn*>(bus)->FindBlock(nullptr, dst, position, frames, rate,
                                                             flags & QKRENDER_WRAPPED, m_kind, in.mask, scratch,
                                                             scratchFrames, loop);
      r = got ? S_OK : QK_S_RENDER_SILENT;
    } else if (kind == BUSTYPE_MASTER && m_mixer->MixerType() == MIXERTYPE_SURROUND) {
      static_cast<CQKBaseMixerIn*>(bus)->SetRenderState(QKRS_REVERSE, reverseBit);
      if (flags & QKRENDER_DEST_EMPTY) QkAudio_FillSilence(&m_format, dst, frames);
      r = bus->RenderSurroundPair(dst, m_kind, position, frames, flags, in.mask, rate, scratch, scratchFrames, loop,
                                  deviceTime);
    } else {
      static_cast<CQKBaseMixerIn*>(bus)->SetRenderState(QKRS_REVERSE, reverseBit);
      r = bus->Render(dst, m_kind, position, frames, flags, in.mask, rate, scratch, scratchFrames, loop, deviceTime);
    }
    if (r < 0) {
      QkAudio_FillSilence(&m_format, dst, frames);
      return r;
    }
    if (r != QK_S_RENDER_SILENT) flags &= ~QKRENDER_DEST_EMPTY;
  }
  if ((Flags() & QKBUS_MUTE) || IsMuted() == S_OK || (flags & QKRENDER_DEST_EMPTY))
    QkAudio_FillSilence(&m_format, dst, frames);

  // The metronome: on the main output, with the count-in first.
  IQKMixerIn* metronome = m_mixer->MetronomeBus();
  if (PreviewFlag() && metronome && !multiOutput) {
    const DWORD options = m_mixer->Options();
    if ((options & QKOPT_COUNT_IN) && m_countIn >= 1) {
      metronome->Render(dst, m_kind, position, frames, 0, 3, rate, scratch, scratchFrames, loop, deviceTime);
      m_countIn = frames >= static_cast<DWORD>(m_countIn) ? 0 : m_countIn - static_cast<LONG>(frames);
    } else if (options & QKOPT_METRONOME) {
      metronome->Render(dst, m_kind, position, frames, 0, 3, rate, scratch, scratchFrames, loop, deviceTime);
    }
  }
  return S_OK;
}

HRESULT CQKMixerIn::RenderPreview(void* dst, LONGLONG position, DWORD frames, DWORD flags, double rate,
                                  void* scratch, DWORD scratchFrames, _tag_looppoint* loop,
                                  tQKDEVTIMEINFO* deviceTime) {
  IQKMixerIn* preview = m_mixer ? m_mixer->PreviewBus() : nullptr;
  if (!PreviewFlag() || preview == nullptr) return QK_S_RENDER_SILENT;
  tQKDEVTIMEINFO copy{};
  tQKDEVTIMEINFO* dt = nullptr;
  if (deviceTime) {
    copy = *deviceTime;
    copy.dwFlags &= 0x30u;  // tempo and the two 32-bit values
    dt = &copy;
  }
  return static_cast<CQKVMixerIn*>(preview)->RenderPreviewBus(dst, m_kind, position, frames, flags, 3, rate, scratch,
                                                               scratchFrames, loop, dt);
}
