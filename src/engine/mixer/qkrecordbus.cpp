// The bus side of recording: the record-client count and buffer, the pre-roll an input bus plays
// from, the per-period render and delivery of busses to the recording client, the record ports a
// bus monitors, and the mixer's client callback and pending attachments.
#include <cstring>

#include "audio/formats/qkaudiocopy.h"
#include "audio/formats/qkaudiofill.h"
#include "audio/formats/qkaudiomix.h"
#include "audio/formats/qkchannelops.h"
#include "base/qkmemory.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerout.h"

namespace {
// Adding 15 and clearing the low four bits rounds up to a multiple of 16: 0x1001 gives 0x1010,
// while 0x1000 stays put. At most 15 bytes are skipped, which is why the allocations below ask for
// 15 extra.
BYTE* AlignUp16(void* p) { return reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(p) + 15) & ~uintptr_t(15)); }
}  // namespace

// ---- record clients ----------------------------------------------------------------------------

HRESULT CQKBaseMixerIn::AdjustClientCount(DWORD up) {
  if (m_kind != BUSTYPE_MAIN && m_kind != BUSTYPE_SYNTH && m_kind != BUSTYPE_INPUT) return 1;
  // The answer is 1 for the step from 0 to 1 and 0 for later clients, so a caller can tell that it
  // was the first.
  if (up) return m_users.fetch_add(1) == 0 ? 1 : 0;
  // A failed compare_exchange_weak reloads `before`, so the loop tests the fresh count against 0
  // again before retrying.
  LONG before = m_users.load();
  // Never below 0: a count the clients do not hold is not taken.
  while (before > 0 && !m_users.compare_exchange_weak(before, before - 1)) {
  }
  // `before` is the count ahead of the decrement: 2 answers 0 because one client remains, while 1
  // and 0 both answer 1 because none does.
  return before < 2 ? 1 : 0;
}

HRESULT CQKBaseMixerIn::AllocClientBuffer(DWORD frames) {
  tQKRECORDCLIENT& c = m_record.client;
  // A buffer of the same frame count is kept, and only the position and frame count start over.
  if (c.pAlloc && c.dwCapacity == frames) {
    c.llPosition = 0;
    c.dwFrames = 0;
    return S_OK;
  }
  // The old buffer goes before the arguments are checked, so a call with 0 frames answers
  // E_INVALIDARG and also leaves the record empty.
  FreeClientBuffer();
  const DWORD align = m_format.nBlockAlign;
  if (frames == 0 || align == 0) return E_INVALIDARG;
  // With 8-byte frames, 480 frames need 3840 bytes and 3855 are asked for, so 3840 still fit after
  // the start is aligned. The cast comes first so that the product is formed in SIZE_T.
  void* raw = qk::GlobalAllocLocked(static_cast<SIZE_T>(align) * frames + 15);
  if (raw == nullptr) return E_OUTOFMEMORY;
  // The raw pointer is kept for the free, as the aligned pBuffer may lie up to 15 bytes further
  // on.
  c.pAlloc = raw;
  c.pBuffer = AlignUp16(raw);
  c.dwCapacity = frames;
  c.pOwner = static_cast<IQKMixerIn*>(this);
  c.lIndex = m_index;
  c.lKind = m_kind;
  c.wfx = m_format;
  return S_OK;
}

void CQKBaseMixerIn::FreeClientBuffer() {
  tQKRECORDCLIENT& c = m_record.client;
  qk::GlobalFreeLocked(c.pAlloc);
  // The whole record is reset, owner and format included. A zero capacity and null pAlloc make the
  // next AllocClientBuffer allocate afresh.
  c = tQKRECORDCLIENT{};
}

HRESULT CQKBaseMixerIn::AllocPrerollBuffer(DWORD frames) {
  tQKPREROLL& p = m_record.preroll;
  if (!(p.alloc && p.capacity == frames)) {
    FreePrerollBuffer();
    const DWORD align = m_format.nBlockAlign;
    if (frames == 0 || align == 0) return E_INVALIDARG;
    void* raw = qk::GlobalAllocLocked(static_cast<SIZE_T>(align) * frames + 15);
    if (raw == nullptr) return E_OUTOFMEMORY;
    p.alloc = raw;
    p.data = AlignUp16(raw);
    p.capacity = frames;
  }
  // New or reused, the pre-roll ends up active but empty. MixPrerollIntoBuffer reports silence
  // until DeliverRecordedChunk puts frames in.
  p.pending = 0;
  p.readOffset = 0;
  p.active = 1;
  return S_OK;
}

void CQKBaseMixerIn::FreePrerollBuffer() {
  qk::GlobalFreeLocked(m_record.preroll.alloc);
  m_record.preroll = tQKPREROLL{};
}

HRESULT CQKBaseMixerIn::DeliverClientBuffer(const WAVEFORMATEX* format, const void* buffer, LONGLONG position,
                                            DWORD frames, DWORD flags) {
  if (m_users.load() <= 0) return 1;
  tQKRECORDCLIENT& c = m_record.client;
  if (m_mixer == nullptr) return E_UNEXPECTED;
  if (c.pBuffer) {
    if (buffer && frames && format) {
      // Frames beyond the capacity are cut: 1024 frames into a 480-frame buffer copy the first
      // 480, and dwFrames then says 480.
      DWORD n = frames < c.dwCapacity ? frames : c.dwCapacity;
      frames = n;
      QkAudio_Copy(&c.wfx, c.pBuffer, format, buffer, static_cast<LONG>(n), 1.0f);
    } else {
      QkAudio_FillSilence(&c.wfx, c.pBuffer, c.dwCapacity);
    }
  } else {
    frames = 0;  // no buffer of the right size yet: the client is told nothing was kept
  }
  c.lIndex = m_index;
  c.lKind = m_kind;
  c.llPosition = position;
  c.dwFrames = frames;
  HRESULT r = m_mixer->CallClientCallback(&c, 66);
  // Message 67 follows 66 only outside input recording, and its result replaces the one from 66.
  if (!(flags & QKRENDER_INPUT_RECORD)) r = m_mixer->CallClientCallback(&c, 67);
  return r;
}

HRESULT CQKBaseMixerIn::RenderInputBlock(void* buffer, DWORD frames, LONGLONG position, DWORD flags, void* scratch,
                                         DWORD scratchFrames, tQKDEVTIMEINFO* dt) {
  (void)position;
  if (m_mixer == nullptr) return E_UNEXPECTED;
  // The cast relies on every kind but BUSTYPE_HARDWARE being a CQKVMixerIn. A hardware bus has no
  // RenderPieces to call and answers silent.
  auto* self = m_kind == BUSTYPE_HARDWARE ? nullptr : static_cast<CQKVMixerIn*>(this);
  const bool inputRecord = (flags & QKRENDER_INPUT_RECORD) != 0;
  LONGLONG p = 0;
  if (!inputRecord && self) {
    // A sample position from the device is set before SourcePosition is read. In input recording
    // neither happens and the render starts at 0.
    if (dt && (dt->dwFlags & QKDEVTIME_POSITION)) {
      self->SetRenderPosition(dt->llSamplePosition);
    }
    p = self->SourcePosition();
  }
  return self ? self->RenderPieces(buffer, frames, p, flags, scratch, scratchFrames, dt) : QK_S_RENDER_SILENT;
}

// ---- monitor sources ---------------------------------------------------------------------------

HRESULT CQKBaseMixerIn::AttachMonitorSource(IQKMixerOut* port) {
  if (port == nullptr) return E_UNEXPECTED;
  tQKLIST*& list = m_record.monitorSources;
  if (list == nullptr) {
    HRESULT hr = QkList_CreateExZ(&list, sizeof(tQKMONITORSOURCE), 3, 3, 0x40000004u);
    if (FAILED(hr)) return hr;
  }
  auto* items = reinterpret_cast<tQKMONITORSOURCE*>(list->items);
  for (INT i = 0; i < list->itemCount; ++i)
    if (items[i].port == port) {
      // Attaching a port twice gives one entry with a count of 2, and it takes two detaches to
      // remove it. No reference on the port is taken here.
      ++items[i].count;
      return S_OK;
    }
  tQKMONITORSOURCE rec{};
  rec.count = 1;
  rec.port = port;
  return QkList_InsertList(list, list->itemCount, &rec, 1);
}

HRESULT CQKBaseMixerIn::DetachMonitorSource(IQKMixerOut* port) {
  tQKLIST* list = m_record.monitorSources;
  if (list == nullptr) return 1;
  auto* items = reinterpret_cast<tQKMONITORSOURCE*>(list->items);
  for (INT i = 0; i < list->itemCount; ++i)
    if (items[i].port == port) {
      if (--items[i].count <= 0) QkList_DeleteList(list, i, 1, FALSE);
      return S_OK;
    }
  return 1;
}

void CQKBaseMixerIn::FreeMonitorSources() {
  if (m_record.monitorSources) QkList_Destroy(m_record.monitorSources);
  m_record.monitorSources = nullptr;
}

HRESULT CQKBaseMixerIn::MixSourcesWithMask(void* dst, DWORD frames, DWORD mask) {
  tQKLIST* list = m_record.monitorSources;
  if (list == nullptr) return QK_S_RENDER_SILENT;
  // Without a destination the rings are left untouched, so their frames stay for a later call.
  if (dst == nullptr) return S_OK;
  auto* items = reinterpret_cast<tQKMONITORSOURCE*>(list->items);
  for (INT i = 0; i < list->itemCount; ++i) {
    auto* port = static_cast<CQKMixerOut*>(items[i].port);
    if (port == nullptr) continue;
    // A source attached without a mask is heard on the bus's front pair: with a mask of 0 the
    // ring would be consumed and nothing heard.
    DWORD request = mask ? mask : (items[i].mask ? items[i].mask : 0x3u);
    // Any answer but S_OK, which includes an own ring that is empty, falls through to the port's
    // main ring.
    if (port->ReadMonitorRing(this, request, &m_format, dst, frames) == S_OK) continue;
    // No ring of its own for this bus: the port's main ring.
    tQKPORTRECORD& pr = port->RecordState();
    tQKMONITORRING& ring = pr.mainRing;
    // The acquire pairs with the fetch_add in FillRing: the frames it counted are visible before
    // they are read here.
    DWORD fill = ring.fill.load(std::memory_order_acquire);
    if (ring.data == nullptr || fill == 0) continue;
    DWORD n = fill < frames ? fill : frames, done = 0;
    const DWORD srcAlign = pr.recordFormat.nBlockAlign;
    while (done < n) {
      DWORD piece = n - done;
      // A piece stops at the end of the ring. With capacity 1000, read at 900 and 300 frames due,
      // 100 are mixed first and then 200 from the start.
      if (piece > ring.capacity - ring.read) piece = ring.capacity - ring.read;
      QkAudio_Mix(&m_format, static_cast<BYTE*>(dst) + static_cast<SIZE_T>(done) * m_format.nBlockAlign,
                  &pr.recordFormat, ring.data + static_cast<SIZE_T>(ring.read) * srcAlign, piece, kQkUnityGains);
      ring.read = (ring.read + piece) % ring.capacity;
      // The space is handed back only after the mix, because FillRing may overwrite the frames as
      // soon as the count drops.
      ring.fill.fetch_sub(piece, std::memory_order_acq_rel);
      done += piece;
    }
  }
  return S_OK;
}

HRESULT CQKVMixerIn::MixMonitorSources(void* dst, DWORD frames) {
  // A list emptied by detaches answers S_OK, whereas a bus that has no list gets
  // QK_S_RENDER_SILENT from MixSourcesWithMask.
  if (m_record.monitorSources && m_record.monitorSources->itemCount == 0) return S_OK;
  return MixSourcesWithMask(dst, frames, 0);
}

HRESULT CQKMixerIn::MixMonitorSources(DWORD channelMask, void* dst, DWORD frames) {
  if (m_record.monitorSources == nullptr) return QK_S_RENDER_SILENT;
  if (channelMask == 0) return S_OK;  // nothing is read with no channels asked for
  return MixSourcesWithMask(dst, frames, channelMask);
}

void CQKBaseMixerIn::TakeInputPort(IQKMixerOut* port, DWORD select) {
  IQKMixerOut* old = m_inputPort;
  // The caller's reference passes to the bus, so there is no AddRef. When the port is the one
  // already held, nothing is released and the caller must drop its extra reference itself.
  m_inputPort = port;
  m_portChannel = select;
  if (old && old != port) old->Release();
}

// ---- the mixer's side ----------------------------------------------------------------------------

HRESULT CQKMixer::CallClientCallback(void* record, DWORD message) {
  if (record == nullptr || !m_gate.Enter()) return E_UNEXPECTED;
  HRESULT hr = E_UNEXPECTED;
  // The pointer is loaded once, so the value tested is the value called even if another thread
  // changes the callback meanwhile.
  if (QkMixerClientCallback callback = m_callbacks.client.load()) {
    static_cast<tQKRECORDCLIENT*>(record)->pMixer = this;
    hr = static_cast<HRESULT>(callback(record, message, m_callbacks.clientContext.load(), record));
  }
  m_gate.Leave();
  return hr;
}

HRESULT CQKMixer::MixPrerollIntoBuffer(IQKMixerIn* bus, void* dst, DWORD frames, const WAVEFORMATEX* dstFormat,
                                       DWORD flags, DWORD select) {
  (void)flags;
  if (frames == 0 || select == 0 || bus == nullptr || dst == nullptr || dstFormat == nullptr) return E_INVALIDARG;
  tQKPREROLL& p = static_cast<CQKBaseMixerIn*>(bus)->RecordState().preroll;
  // The pre-roll is used only at a play rate of exactly 1.0. On this return nothing is consumed.
  if (m_playRate != 1.0 || !p.active || p.pending == 0 || p.data == nullptr) return QK_S_RENDER_SILENT;
  WAVEFORMATEX src{};
  bus->GetFormat(&src);
  DWORD n = frames < p.pending ? frames : p.pending;
  const BYTE* from = p.data + static_cast<SIZE_T>(p.readOffset) * src.nBlockAlign;
  // Select 1 takes channel 0 and 2 takes channel 1, spread by the mono copy. Any other nonzero
  // value, such as 3, copies the frames with all their channels.
  if (select == 1 || select == 2) {
    QkAudio_CopyChannelToMultiMono(dst, dstFormat, from, &src, static_cast<LONG>(select - 1), static_cast<LONG>(n));
  } else {
    QkAudio_Copy(dstFormat, dst, &src, from, static_cast<LONG>(n), 1.0f);
  }
  // A pre-roll of 1024 frames read 480 at a time gives 480, 480 and 64. It then goes inactive
  // until a new chunk arrives, and the rest of `dst` is not written.
  p.pending -= n;
  p.readOffset += n;
  if (p.pending == 0) {
    p.readOffset = 0;
    p.active = 0;
  }
  return S_OK;
}

namespace {
constexpr SIZE_T kPendingSize = sizeof(CQKMixer::PendingAttach);
}  // namespace

HRESULT CQKMixer::AddPendingRelease(const PendingAttach& record) {
  // Adders take turns (control threads only); the device thread only ever swaps the list out, so
  // what an adder finds when it puts the list back is always nothing: no record is lost.
  std::lock_guard<std::mutex> turn(m_pendingAdders);
  tQKLIST* list = m_pendingAttach.exchange(nullptr, std::memory_order_acq_rel);
  if (list == nullptr) {
    HRESULT hr = QkList_CreateExZ(&list, kPendingSize, 4, 4, QKLIST_ITEMS);
    if (FAILED(hr)) return hr;
  }
  HRESULT hr = QkList_InsertList(list, list->itemCount, &record, 1);
  if (SUCCEEDED(hr)) hr = S_OK;
  // The list goes back even when the insert failed, so records added earlier are not lost.
  m_pendingAttach.store(list, std::memory_order_release);
  return hr;
}

HRESULT CQKMixer::ProcessPendingReleases() {
  // The exchange makes this thread the list's only owner, so it walks it without a lock while
  // adders start a new one.
  tQKLIST* list = m_pendingAttach.exchange(nullptr, std::memory_order_acq_rel);
  if (list == nullptr) return S_FALSE;
  auto* items = reinterpret_cast<PendingAttach*>(list->items);
  for (INT i = 0; i < list->itemCount; ++i) {
    PendingAttach& r = items[i];
    auto* port = static_cast<CQKMixerOut*>(r.port);
    auto* bus = static_cast<CQKBaseMixerIn*>(r.bus);
    if (port == nullptr || bus == nullptr) {
      // A record without a bus cannot be applied, but its reference on the port must still be
      // given back.
      if (port) port->Release();
      continue;
    }
    if (r.remove) {
      port->RemoveClientBus(bus, r.select);
      // A bus that has since moved to another port keeps that one. The record's reference holds
      // the port alive through both steps, so it is released last.
      if (bus->InputPort() == port) bus->TakeInputPort(nullptr, bus->InputSelect());  // drops the bus's reference
      port->Release();  // the record's own reference
    } else {
      port->AddClientBus(bus, r.select);
      if (bus->InputPort() == port) {
        bus->TakeInputPort(port, r.select);
        port->Release();  // the bus holds one already
      } else {
        bus->TakeInputPort(port, r.select);  // the record's reference passes to the bus
      }
    }
  }
  QkList_Destroy(list);
  return S_OK;
}

void CQKMixer::DropPendingAttachments() {
  tQKLIST* list = m_pendingAttach.exchange(nullptr);
  if (list == nullptr) return;
  auto* items = reinterpret_cast<PendingAttach*>(list->items);
  for (INT i = 0; i < list->itemCount; ++i)
    if (items[i].port) items[i].port->Release();
  QkList_Destroy(list);
}

HRESULT CQKMixer::OnRecordedBuffer(CQKMixerOut* port, DWORD message, void* buffer, DWORD frames) {
  (void)message;
  if (port == nullptr) return 0;
  Lock();
  HRESULT r = 0;
  const DWORD mode = m_state.mode.load();
  // Outside processing, at another play rate, or with either mode bit set, the buffer is dropped
  // and the answer is 0.
  if ((m_state.run.load() & QKRUN_PROCESSING) && m_playRate == 1.0 && !(mode & (0x40u | QKMODE_RELOCATING))) {
    // While playing or recording the delivery is positioned; otherwise it is live input.
    const DWORD live = (mode & (QKMODE_PLAYING | QKMODE_TRANSPORT_RUNNING)) ? 0 : 1;
    r = port->DeliverRecordedBuffer(buffer, frames);
    // DeliverRecordedBuffer answers 0 only when no direct callback is set, so a port with both
    // callbacks uses the direct one alone. A `live` of 1 makes the busses render from 0 without
    // message 67.
    if (r == 0) r = port->DeliverRecordedBufferChunked(buffer, frames, live);
  }
  Unlock();
  return r;
}
