// A virtual bus's side of its block queues: the render buffers made with them, the reader count of
// new blocks, and the reads of its consumers.
#include <cstring>

#include "audio/formats/qkaudiofill.h"
#include "audio/formats/qkaudiomix.h"
#include "base/qkmemory.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

namespace {
// The seven speaker pairs in their fixed order.
constexpr DWORD kSpeakerPairs[7] = {0x3, 0xC, 0x30, 0xC0, 0x600, 0x5000, 0x28000};

bool MaySend(EBUSTYPE kind) { return kind == BUSTYPE_MAIN || kind == BUSTYPE_SYNTH || kind == BUSTYPE_INPUT; }

SIZE_T AlignSize16(SIZE_T n) { return (n + 15) & ~SIZE_T(15); }
}  // namespace

HRESULT CQKVMixerIn::AllocateBothQueues(DWORD count) {
  HRESULT hr = AllocateBlocks(count);
  if (hr == S_OK) hr = AllocatePostBlocks(count);
  return hr;
}

HRESULT CQKVMixerIn::AllocateBuffers(DWORD count) {
  FreeBuffers();
  DWORD blockSize = m_blockSize;
  if (blockSize == 0 || m_format.nBlockAlign == 0) return E_INVALIDARG;
  SIZE_T two = AlignSize16(static_cast<SIZE_T>(blockSize) * 2 * m_format.nBlockAlign);
  m_renderRaw = qk::GlobalAllocLocked(two * 5 + 15);  // zero-filled: every buffer starts silent
  if (m_renderRaw == nullptr) return E_OUTOFMEMORY;
  BYTE* p = reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(m_renderRaw) + 15) & ~uintptr_t(15));
  m_work = p;
  m_preSend = p + two;
  m_postSend = p + 2 * two;
  m_double = p + 3 * two;
  for (BYTE* b : {m_work, m_preSend, m_postSend}) QkAudio_FillSilence(&m_format, b, blockSize * 2);
  QkAudio_FillSilence(&m_format, m_double, blockSize * 4);
  (void)count;  // the first group is the attach's: 10 blocks, 4 in single-block mode
  HRESULT hr = m_queues.Create(m_format, blockSize, m_singleBlock, m_mixer ? &m_mixer->State().run : nullptr);
  if (FAILED(hr)) {
    FreeBuffers();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CQKVMixerIn::FreeBuffers() {
  m_queues.Free();
  qk::GlobalFreeLocked(m_renderRaw);
  m_renderRaw = nullptr;
  m_work = m_preSend = m_postSend = m_double = nullptr;
}

LONG CQKVMixerIn::CountBlockReaders(int) {
  IQKMixerIn* target = GetRouteTarget(3);
  LONG sends = MaySend(m_kind) ? SendListCount() : 0;
  if (target && m_kind != BUSTYPE_INPUT && target->GetBusType() == BUSTYPE_HARDWARE) return sends;
  LONG n = 0;
  if (target) {
    // One reader per channel pair, counted up to the last pair the mask meets.
    DWORD mask = m_outputMask;
    for (LONG i = 0; i < 7; ++i)
      if (mask & kSpeakerPairs[i]) n = i + 1;
  }
  return n + sends;
}

DWORD CQKVMixerIn::ReadQueue(void* dst, int queue, LONGLONG position, DWORD frames, double rate, DWORD wrapped,
                             EBUSTYPE readerKind, DWORD readerMask, void* scratch, DWORD scratchFrames,
                             const _tag_looppoint* loop) {
  (void)rate;
  (void)wrapped;
  if (m_queues.Queue(queue).filled == 0) return 0;
  const DWORD align = m_format.nBlockAlign;
  const bool muted = IsMuted() == S_OK;
  const bool surround = readerKind == BUSTYPE_MASTER && m_mixer && m_mixer->MixerType() == MIXERTYPE_SURROUND;
  const DWORD reverse = (Flags() & QKBUS_REVERSE) ? 1 : 0;
  BYTE* out = static_cast<BYTE*>(dst);
  LONGLONG p = position;
  DWORD rest = frames, total = 0;
  while (rest > 0) {
    LONG index = -1;
    BusBlock* b = m_queues.FindQueuedBlock(queue, p, &index);
    if (b == nullptr) break;
    LONGLONG offset = p - b->position;
    DWORD left = static_cast<DWORD>(static_cast<LONGLONG>(b->frames) - offset);
    DWORD m = rest < left ? rest : left;
    const BYTE* src = b->data + static_cast<SIZE_T>(offset) * align;
    if (out) {
      bool skip = muted && queue == QKQUEUE_POST;
      if (surround && scratch && scratchFrames >= m) {
        // The master's reader of a surround mixer: through the reader's scratch buffer, metered.
        QkAudio_FillSilence(&m_format, scratch, scratchFrames);
        QkAudio_Mix(&m_format, scratch, &m_format, src, m, kQkUnityGains);
        CapturePeaks(p, -1, 0.0, scratch, m, 1.0, reverse, 0, 0, readerMask);
        WriteRmsMeters(p, -1, 0.0, scratch, m, reverse, 0, 0, readerMask);
        if (!skip) QkAudio_Mix(&m_format, out, &m_format, scratch, m, kQkUnityGains);
      } else if (!skip) {
        QkAudio_Mix(&m_format, out, &m_format, src, m, kQkUnityGains);
      }
      out += static_cast<SIZE_T>(m) * align;
    }
    rest -= m;
    total += m;
    p += m;
    if (m == left) m_queues.ReaderDone(queue, index);
    QkRender_AdjustforLoop(loop, m_loopContext, &p, reverse);
  }
  return total;
}

DWORD CQKVMixerIn::FindBlock(void* preDst, void* postDst, LONGLONG position, DWORD frames, double rate,
                             DWORD wrapped, EBUSTYPE readerKind, DWORD readerMask, void* scratch, DWORD scratchFrames,
                             const _tag_looppoint* loop) {
  bool whole = m_kind == BUSTYPE_INPUT && m_mixer && m_mixer->DriverModelDevice() != nullptr;
  const tQKBUSQUEUE& pre = m_queues.Queue(QKQUEUE_PRE);
  const tQKBUSQUEUE& post = m_queues.Queue(QKQUEUE_POST);
  if (pre.filled == 0 || post.filled == 0 || !m_queues.FindQueuedBlock(QKQUEUE_PRE, position, nullptr) ||
      !m_queues.FindQueuedBlock(QKQUEUE_POST, position, nullptr))
    return whole ? frames : 0;
  DWORD taken = ReadQueue(preDst, QKQUEUE_PRE, position, frames, rate, wrapped, readerKind, readerMask, scratch,
                          scratchFrames, loop);
  DWORD result = 0;
  if (taken)
    result = ReadQueue(postDst, QKQUEUE_POST, position, frames, rate, wrapped, readerKind, readerMask, scratch,
                       scratchFrames, loop);
  return whole ? frames : result;
}
