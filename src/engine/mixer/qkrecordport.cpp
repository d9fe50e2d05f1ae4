// The port side of recording: the client busses that take their input from a port, the delivery
// of recorded buffers to the recording client at the record position, the render of the client
// busses in input mode, and the monitor rings the busses read while they render. Delivery runs on
// the record device's thread; it allocates nothing and never waits for a render.
#include <cmath>
#include <cstring>

#include "audio/formats/qkaudiocopy.h"
#include "audio/formats/qkaudiofill.h"
#include "audio/formats/qkaudiomix.h"
#include "base/qkmemory.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerout.h"

namespace {
// The address moves up to a multiple of 16, so 0x2008 becomes 0x2010. The caller keeps the raw
// pointer for the free.
BYTE* PortAlign16(void* p) { return reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(p) + 15) & ~uintptr_t(15)); }
IQKMixerIn** ClientItems(tQKLIST* list) { return reinterpret_cast<IQKMixerIn**>(list->items); }
}  // namespace

// ---- client busses ---------------------------------------------------------------------------------

HRESULT CQKMixerOut::AddClientBus(IQKMixerIn* bus, DWORD select) {
  if (bus == nullptr) return E_POINTER;
  // `select` must be nonzero but is not stored: the list records only which busses take their
  // input here. It takes no reference on them.
  if (select == 0) return E_INVALIDARG;
  if (m_rec.clientBusses == nullptr) {
    HRESULT hr = QkList_CreateExZ(&m_rec.clientBusses, sizeof(void*), 4, 4, 0);
    if (FAILED(hr)) return hr;
  }
  tQKLIST* list = m_rec.clientBusses;
  for (INT i = 0; i < list->itemCount; ++i)
    if (ClientItems(list)[i] == bus) return S_OK;
  HRESULT hr = QkList_InsertList(list, list->itemCount, &bus, 1);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CQKMixerOut::GetClientBus(LONG index, IQKMixerIn** bus) {
  if (bus == nullptr) return E_POINTER;
  *bus = nullptr;
  tQKLIST* list = m_rec.clientBusses;
  // S_FALSE marks the end, so a caller can count up from 0 until it appears. The bus is handed out
  // without an AddRef.
  if (list == nullptr || index < 0 || index >= list->itemCount) return S_FALSE;
  IQKMixerIn* b = ClientItems(list)[index];
  if (b == nullptr) return E_UNEXPECTED;
  *bus = b;
  return S_OK;
}

HRESULT CQKMixerOut::RemoveClientBus(IQKMixerIn* bus, DWORD select) {
  if (bus == nullptr) return E_POINTER;
  if (select == 0) return E_INVALIDARG;
  tQKLIST* list = m_rec.clientBusses;
  if (list == nullptr) return S_FALSE;
  for (INT i = 0; i < list->itemCount; ++i)
    if (ClientItems(list)[i] == bus) {
      // The first match is enough, because AddClientBus does not enter a bus twice.
      QkList_DeleteList(list, i, 1, FALSE);
      return S_OK;
    }
  return S_FALSE;
}

// The void pointer must have been made from an IQKMixerIn pointer. One made from a derived class
// could point elsewhere in the object after this cast.
HRESULT CQKMixerOut::AddClient(void* client, DWORD flag) { return AddClientBus(static_cast<IQKMixerIn*>(client), flag); }
HRESULT CQKMixerOut::GetClient(LONG index, void** client) {
  if (client == nullptr) return E_POINTER;
  // Starting from null means `client` receives null whenever the lookup fails.
  IQKMixerIn* bus = nullptr;
  HRESULT hr = GetClientBus(index, &bus);
  *client = bus;
  return hr;
}
HRESULT CQKMixerOut::RemoveClient(void* client, DWORD flag) {
  return RemoveClientBus(static_cast<IQKMixerIn*>(client), flag);
}

// ---- record buffers --------------------------------------------------------------------------------

void CQKMixerOut::SetRecordClient(QkPortRecordCallback direct, QkPortChunkCallback chunk, ULONGLONG context,
                                  const WAVEFORMATEX* clientFormat) {
  m_rec.direct = direct;
  m_rec.chunk = chunk;
  m_rec.context = context;
  // The flag follows the callbacks, so passing null for both clears it again.
  SetFlag(QKPORT_CLIENT, direct != nullptr || chunk != nullptr);
  m_rec.client.cbSize = sizeof(tQKRECORDCLIENT);
  m_rec.client.pOwner = static_cast<IQKMixerOut*>(this);
  // Passing no format keeps the one set earlier.
  if (clientFormat) m_rec.client.wfx = *clientFormat;
}

void CQKMixerOut::SetRecordFormats(const WAVEFORMATEX& recorded, const WAVEFORMATEX& render) {
  // Recorded buffers and the monitor rings are laid out in this format. It has to be set before
  // SetMonitorRing, which refuses to allocate while the block align is 0.
  m_rec.recordFormat = recorded;
  m_rec.renderFormat = render;
}

void CQKMixerOut::SetRecordPositionFrames(LONGLONG frames) {
  m_rec.position = frames;
  // Clearing the flag lets ApplyStartOffset shift the position once more at the next delivery.
  // Without it a new start would keep the unshifted position.
  m_rec.offsetApplied = 0;
  m_rec.offsetMagnitude = 0;
}

HRESULT CQKMixerOut::AllocRecordBuffers() {
  LONGLONG latency = 0;
  if (m_device == nullptr || FAILED(m_device->GetBufferPeriod(&latency)) || latency <= 0) return E_UNEXPECTED;
  const WAVEFORMATEX& rf = m_rec.renderFormat;
  // The period counts units of 100 ns: 100000 at 48000 Hz gives 480.5 with the rounding half
  // added, which the cast cuts to 480.
  const double exact = static_cast<double>(latency) * 1e-7 * rf.nSamplesPerSec + 0.5;
  // The range is tested while the value is still a double, as casting one that does not fit a
  // DWORD is undefined.
  if (!(exact >= 1.0 && exact < 16777216.0) || rf.nBlockAlign == 0) return E_INVALIDARG;
  const DWORD frames = static_cast<DWORD>(exact);
  qk::GlobalFreeLocked(m_rec.doubleRaw);
  // One allocation holds two equal halves. With 480 frames of 8 bytes, `render` starts at 0 and
  // `scratch` at 3840, so only doubleRaw is ever freed.
  m_rec.doubleRaw = qk::GlobalAllocLocked(2 * static_cast<SIZE_T>(frames) * rf.nBlockAlign + 15);
  if (m_rec.doubleRaw == nullptr) {
    // Both pointers and the count are cleared together, so DeliverRecordedChunk sees that there is
    // no buffer and renders into none.
    m_rec.render = m_rec.scratch = nullptr;
    m_rec.frames = 0;
    return E_OUTOFMEMORY;
  }
  m_rec.render = PortAlign16(m_rec.doubleRaw);
  m_rec.scratch = m_rec.render + static_cast<SIZE_T>(frames) * rf.nBlockAlign;
  m_rec.frames = frames;
  // A smaller block size already set is kept, while one of 0 or above the buffer length becomes
  // the buffer length.
  if (m_rec.blockSize == 0 || m_rec.blockSize > frames) m_rec.blockSize = frames;
  if (tQKLIST* list = m_rec.clientBusses)
    for (INT i = 0; i < list->itemCount; ++i)
      if (IQKMixerIn* bus = ClientItems(list)[i]) {
        HRESULT hr = static_cast<CQKBaseMixerIn*>(bus)->AllocClientBuffer(frames);
        // Only a lack of memory stops the loop. A bus refused for a block align of 0 is passed
        // over and the rest still get their buffers.
        if (hr == E_OUTOFMEMORY) return hr;
      }
  return S_OK;
}

namespace {
// round-half-up(t x 1e-7 x rate) for a latency; 0 when it is not a usable frame count.
DWORD RpLatencyFrames(LONGLONG t, DWORD rate) {
  // A period of 213333 at 48000 Hz comes to 1024.4984 with the half added, so 1024 frames.
  const double exact = static_cast<double>(t) * 1e-7 * rate + 0.5;
  return exact >= 1.0 && exact < 16777216.0 ? static_cast<DWORD>(exact) : 0;
}
}  // namespace

HRESULT CQKMixerOut::AllocateRecordRing() {
  qk::GlobalFreeLocked(m_rec.ringRaw);
  m_rec.ringRaw = nullptr;
  // The length goes to 0 with the pointer, so after any early return DeliverRecordedBuffer skips
  // its copy into the ring.
  m_rec.ringFrames = 0;
  LONGLONG latency = 0;
  if (m_device) m_device->GetBufferPeriod(&latency);
  // The client's format counts only once it has a sample rate, and until then the device format
  // sets the frame count.
  const WAVEFORMATEX& cf = m_rec.client.wfx.nSamplesPerSec ? m_rec.client.wfx : m_deviceFormat;
  const DWORD frames = RpLatencyFrames(latency, cf.nSamplesPerSec);
  m_rec.latencyFrames = frames;
  // The count is stored before message 64 goes out, because a chunk client reads it from this
  // record. A direct client gets it as an argument. The message is sent even when the count is 0.
  m_rec.client.dwFrames = frames;
  if (m_rec.direct)
    m_rec.direct(this, 64, m_rec.context, nullptr, 0, 0, frames);
  else if (m_rec.chunk) {
    m_rec.client.pMixer = m_mixer;
    m_rec.chunk(&m_rec.client, 64, m_rec.context, 0);
  }
  if (frames == 0 || m_deviceFormat.nBlockAlign == 0) return E_OUTOFMEMORY;
  // The ring holds two periods, 960 frames for a period of 480. It is sized by the device's block
  // align, which DeliverRecordedBuffer also uses for its raw copy.
  m_rec.ringRaw = qk::GlobalAllocLocked(static_cast<SIZE_T>(m_deviceFormat.nBlockAlign) * 2 * frames);
  if (m_rec.ringRaw == nullptr) return E_OUTOFMEMORY;
  m_rec.ringFrames = 2 * frames;
  AllocRecordBuffers();  // the client busses' buffers; a failure there leaves theirs null
  return S_OK;
}

HRESULT CQKMixerOut::AllocateChunkBuffer() {
  tQKRECORDCLIENT& c = m_rec.client;
  if (c.pAlloc) {
    c.pMixer = m_mixer;
    // The client hears 65 while the old buffer still exists. The callback is used untested, so it
    // must be set whenever pAlloc is. ResizeRecordBuffer clears pAlloc beforehand, so this step is
    // skipped on that path.
    m_rec.chunk(&c, 65, m_rec.context, 0);
    qk::GlobalFreeLocked(c.pAlloc);
    c.pAlloc = nullptr;
    c.pBuffer = nullptr;
    c.dwCapacity = 0;
  }
  LONGLONG latency = 0;
  if (m_device) m_device->GetBufferPeriod(&latency);
  const DWORD block = RpLatencyFrames(latency, c.wfx.nSamplesPerSec);
  c.llPosition = 0;
  c.dwFrames = 0;
  c.lIndex = GetValueC();
  c.lKind = 8;
  c.pOwner = static_cast<IQKMixerOut*>(this);
  if (block == 0 || c.wfx.nBlockAlign == 0) return S_OK;  // no buffer: deliveries skip the copy
  void* raw = qk::GlobalAllocLocked(static_cast<SIZE_T>(block) * c.wfx.nBlockAlign + 15);
  if (raw == nullptr) return S_OK;
  c.pAlloc = raw;
  c.pBuffer = reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t(15));
  c.dwCapacity = block;
  // Block size and capacity are set to the same value, so each piece cut by
  // DeliverRecordedBufferChunked fits the buffer.
  m_rec.blockSize = block;
  return S_OK;
}

HRESULT CQKMixerOut::ResizeRecordBuffer() {
  // With the device closed nothing is rebuilt and the client hears nothing.
  if (!(Flags() & QKPORT_DEVICE_OPEN)) return S_OK;
  tQKRECORDCLIENT& c = m_rec.client;
  c.pMixer = m_mixer;
  // Message 54 goes out while the old buffers are still valid, and 56 follows once the new ones
  // are in place. Swapping the steps would leave the client holding freed memory between the two.
  if (m_rec.direct)
    m_rec.direct(this, 54, m_rec.context, nullptr, 0, 0, 0);
  else if (m_rec.chunk)
    m_rec.chunk(&c, 54, m_rec.context, 0);
  qk::GlobalFreeLocked(c.pAlloc);
  c.pAlloc = nullptr;
  c.pBuffer = nullptr;
  c.dwCapacity = 0;
  if (tQKLIST* list = m_rec.clientBusses)
    for (INT i = 0; i < list->itemCount; ++i)
      if (IQKMixerIn* bus = ClientItems(list)[i]) static_cast<CQKBaseMixerIn*>(bus)->FreeClientBuffer();
  AllocateRecordRing();
  // This comes after the ring, because AllocRecordBuffers may adjust the block size and the value
  // matching the chunk buffer has to be the one that stands.
  if (m_rec.chunk) AllocateChunkBuffer();
  if (m_rec.direct) {
    m_rec.direct(this, 56, m_rec.context, nullptr, 0, 0, 0);
    return S_OK;
  }
  // The chunk client's answer to 56 is returned, whereas the direct client's is ignored.
  if (m_rec.chunk) return static_cast<HRESULT>(m_rec.chunk(&c, 56, m_rec.context, 0));
  return S_OK;
}

void CQKMixerOut::FreeRingAndChunk() {
  qk::GlobalFreeLocked(m_rec.ringRaw);
  m_rec.ringRaw = nullptr;
  m_rec.ringFrames = 0;
  // Only the buffer fields are cleared. The format and owner stay in the record, since a later
  // allocation sizes the buffer from that format.
  tQKRECORDCLIENT& c = m_rec.client;
  qk::GlobalFreeLocked(c.pAlloc);
  c.pAlloc = nullptr;
  c.pBuffer = nullptr;
  c.dwCapacity = 0;
}

void CQKMixerOut::FreeRecordBuffers() {
  FreeRingAndChunk();
  qk::GlobalFreeLocked(m_rec.doubleRaw);
  m_rec.doubleRaw = nullptr;
  // Both point into doubleRaw, so they must go with it.
  m_rec.render = m_rec.scratch = nullptr;
  m_rec.frames = 0;
  if (tQKLIST* list = m_rec.clientBusses)
    for (INT i = 0; i < list->itemCount; ++i)
      if (IQKMixerIn* bus = ClientItems(list)[i]) static_cast<CQKBaseMixerIn*>(bus)->FreeClientBuffer();
}

// ---- a recorded chunk to the client busses ---------------------------------------------------------

HRESULT CQKVMixerIn::RenderPieces(void* buffer, DWORD frames, LONGLONG position, DWORD flags, void* scratch,
                                  DWORD scratchFrames, tQKDEVTIMEINFO* dt) {
  if (m_mixer == nullptr) return E_UNEXPECTED;
  _tag_looppoint* loop = &m_mixer->HostRecord().recordRange;
  HRESULT r = QK_S_RENDER_SILENT;
  DWORD done = 0;
  LONGLONG p = position;
  BYTE* out = static_cast<BYTE*>(buffer);
  while (done < frames) {
    // The mark is cleared for each piece, so a wrap in one piece is not reported again for the
    // next.
    DWORD f = flags & ~QKRENDER_WRAPPED;
    if (QkRender_AdjustforLoop(loop, m_loopContext, &p, 0) == 0) f |= QKRENDER_WRAPPED;
    DWORD n = frames - done;
    // The piece is shortened to what the loop range allows from `p`, and the next pass adjusts the
    // position again before it renders the remainder.
    QkRender_BoundbyLoop(loop, m_loopContext, p, &n, 0);
    // A length of 0 would leave `done` where it is and the loop would not end.
    if (n == 0) break;
    r = Render(out ? out + static_cast<SIZE_T>(done) * m_format.nBlockAlign : nullptr, BUSTYPE_INPUT, p, n, f, 3, 1.0,
               scratch, scratchFrames, loop, dt);
    // A failure ends the render but leaves the pieces already written in the buffer. The result is
    // that of the last piece, or silent when there was none.
    if (r < 0) break;
    done += n;
    p += n;
  }
  return r;
}

HRESULT CQKMixerOut::DeliverRecordedChunk(const void* frames, DWORD count, LONGLONG position, DWORD recordFlag) {
  if (m_mixer == nullptr || (m_mixer->State().mode.load() & (0x40u | 0x200u))) return 1;
  tQKLIST* list = m_rec.clientBusses;
  if (list == nullptr) return 1;
  const WAVEFORMATEX& recorded = m_rec.recordFormat;
  // A chunk longer than the render buffer is cut to it: nothing is written past a buffer.
  if (m_rec.render && count > m_rec.frames) count = m_rec.frames;
  for (INT i = 0; i < list->itemCount; ++i) {
    auto* bus = static_cast<CQKBaseMixerIn*>(ClientItems(list)[i]);
    if (bus == nullptr) continue;
    tQKPREROLL& p = bus->RecordState().preroll;
    // All pre-rolls are filled in this first pass, before any bus renders, so the order of the
    // list does not decide which bus finds its input ready.
    if (p.data == nullptr) continue;
    WAVEFORMATEX bf{};
    bus->GetFormat(&bf);
    DWORD n = count < p.capacity ? count : p.capacity;
    if (frames)
      QkAudio_Copy(&bf, p.data, &recorded, frames, static_cast<LONG>(n), 1.0f);
    else
      QkAudio_FillSilence(&bf, p.data, n);
    // The chunk replaces what was there: frames of the previous chunk that were not yet read are
    // dropped.
    p.readOffset = 0;
    p.pending = n;
    p.active = 1;
  }
  // The answer stays 1 when no bus on the list can render, and is otherwise that of the last one
  // rendered.
  HRESULT last = 1;
  for (INT i = 0; i < list->itemCount; ++i) {
    IQKMixerIn* itf = ClientItems(list)[i];
    // Hardware busses are skipped because the cast below holds only for CQKVMixerIn.
    if (itf == nullptr || itf->GetBusType() == BUSTYPE_HARDWARE) continue;
    auto* bus = static_cast<CQKVMixerIn*>(itf);
    WAVEFORMATEX bf{};
    bus->GetFormat(&bf);
    // The bus renders in its own format: a render buffer too small for it is not used.
    const bool fits = m_rec.render && bf.nBlockAlign <= m_rec.renderFormat.nBlockAlign && count <= m_rec.frames;
    // All the busses share one render buffer, so it is silenced for each. Otherwise the audio of
    // the bus before could be heard in this one.
    if (fits) QkAudio_FillSilence(&bf, m_rec.render, count);
    const LONGLONG at = recordFlag ? 0 : bus->SourcePosition();
    const DWORD flags = recordFlag ? QKRENDER_INPUT_RECORD : 0;
    // When the buffer does not fit, the bus still renders, but into none, and its client is given
    // silence.
    last = bus->RenderPieces(fits ? m_rec.render : nullptr, count, at, flags, m_rec.scratch,
                             m_rec.scratch ? m_rec.frames : 0, nullptr);
    // A bus without record clients is still rendered but sends no message.
    if (count != 0 && bus->RecordClientCount() > 0) {
      tQKRECORDCLIENT& c = bus->RecordState().client;
      DWORD n = count < c.dwCapacity ? count : c.dwCapacity;
      if (c.pBuffer) {
        if (fits)
          QkAudio_Copy(&c.wfx, c.pBuffer, &bf, m_rec.render, static_cast<LONG>(n), 1.0f);
        else
          QkAudio_FillSilence(&c.wfx, c.pBuffer, n);
      } else {
        // With no client buffer the message still goes out, but dwFrames says 0, as in
        // DeliverClientBuffer.
        n = 0;
      }
      // The client is told the record position of the chunk, not the position `at` from which the
      // bus rendered.
      c.llPosition = position;
      c.lIndex = bus->GetIndex();
      c.lKind = bus->GetBusType();
      c.dwFrames = n;
      m_mixer->CallClientCallback(&c, 66);
      if (!recordFlag) m_mixer->CallClientCallback(&c, 67);
    }
  }
  return last;
}

// ---- the record device's buffers -------------------------------------------------------------------

HRESULT CQKMixerOut::OnDeviceMessage(DWORD message, DWORD value, void* buffer, DWORD frames) {
  (void)value;
  // Bit 0x8000 is dropped first, so 33728, which is 960 with that bit set, is handled as 960.
  message &= ~0x8000u;
  if (message == 0 || message == 1) return 1;
  if (message == 960) return m_mixer ? m_mixer->OnRecordedBuffer(this, message, buffer, frames) : 0;
  return 0;
}

void CQKMixerOut::ApplyStartOffset() {
  if (m_rec.offsetApplied) return;
  if (m_measureOffset && !m_offsetComputed) m_recordOffset = ComputeRecordOffset(0x7FFFFFFF);
  // The offset is how far the recorded frames run ahead of what was played against them: the
  // record position moves back by it, or forward for a negative one, so that recorded audio lines
  // up with the playback. It is taken once per recording start.
  LONG o = m_recordOffset;
  // The value is widened before the sign change, since negating -2147483648 does not fit a LONG.
  // The result, 2147483648, fits the DWORD.
  DWORD magnitude = o < 0 ? static_cast<DWORD>(-static_cast<LONGLONG>(o)) : static_cast<DWORD>(o);
  // From position 48000, an offset of 256 leads to 47744 and one of -256 to 48256.
  m_rec.position -= o;
  m_rec.offsetMagnitude = magnitude;
  m_rec.offsetApplied = 1;
}

HRESULT CQKMixerOut::DeliverRecordedBuffer(const void* buffer, DWORD frames) {
  // An answer of 0 tells OnRecordedBuffer to try the chunked delivery, while 2 means the buffer
  // was taken.
  if (m_rec.direct == nullptr) return 0;
  ApplyStartOffset();
  // Into the record ring at the record position (wrapping; no allocation).
  const DWORD align = m_deviceFormat.nBlockAlign;
  if (m_rec.ringRaw && m_rec.ringFrames && buffer && align) {
    const LONGLONG r = m_rec.ringFrames;
    // A buffer longer than the ring keeps only its end: with 1200 frames for a ring of 960, the
    // first 240 are skipped in both the source and the position.
    DWORD left = frames < m_rec.ringFrames ? frames : m_rec.ringFrames;
    const LONGLONG first = m_rec.position + (frames - left);
    // The remainder of a negative position is negative, so the ring length is added and the
    // remainder taken again. For -100 in a ring of 960 this gives 860.
    DWORD at = static_cast<DWORD>(((first % r) + r) % r);
    const BYTE* from = static_cast<const BYTE*>(buffer) + static_cast<SIZE_T>(frames - left) * align;
    while (left > 0) {
      // The copy breaks at the end of the ring: from 860, 480 frames go in as 100 and then 380
      // from the start.
      const DWORD n = left < m_rec.ringFrames - at ? left : m_rec.ringFrames - at;
      std::memcpy(static_cast<BYTE*>(m_rec.ringRaw) + static_cast<SIZE_T>(at) * align, from,
                  static_cast<SIZE_T>(n) * align);
      from += static_cast<SIZE_T>(n) * align;
      left -= n;
      at = 0;
    }
  }
  // Message 66 goes out before 67, and the position moves only after both, so each one carries the
  // start of this buffer.
  FeedMonitorRings(buffer, m_rec.position, frames);
  if (frames != 0 && (Flags() & QKPORT_WANTS_67))
    m_rec.direct(this, 67, m_rec.context, const_cast<void*>(buffer), 0, m_rec.position, frames);
  m_rec.position += frames;
  return 2;
}

HRESULT CQKMixerOut::DeliverRecordedBufferChunked(const void* buffer, DWORD frames, DWORD recordFlag) {
  if (m_rec.chunk == nullptr) return 0;
  const WAVEFORMATEX& recorded = m_rec.recordFormat;
  tQKRECORDCLIENT& c = m_rec.client;
  DWORD block = m_rec.blockSize;
  // Each piece is copied into pBuffer, so a block may not exceed its capacity. With a block of
  // 480, 1200 frames go out as 480, 480 and 240.
  if (c.pBuffer && (block == 0 || block > c.dwCapacity)) block = c.dwCapacity;
  if (block == 0) block = frames;  // no chunking configured: one piece
  const BYTE* src = static_cast<const BYTE*>(buffer);
  DWORD done = 0;
  // The body runs once even for 0 frames: the client gets message 66 with a count of 0, but not
  // 67.
  do {
    DWORD n = frames - done < block ? frames - done : block;
    const BYTE* piece = src ? src + static_cast<SIZE_T>(done) * recorded.nBlockAlign : nullptr;
    if (c.pBuffer) {
      if (piece)
        QkAudio_Copy(&c.wfx, c.pBuffer, &recorded, piece, static_cast<LONG>(n), 1.0f);
      else
        QkAudio_FillSilence(&c.wfx, c.pBuffer, c.dwCapacity);
    }
    // Only the first piece after a start shifts the position, and this must happen before the
    // position is written to the record.
    ApplyStartOffset();
    c.llPosition = m_rec.position;
    c.dwFrames = n;
    // The client gets a pointer to the record, so its position and count have to be set before
    // message 66 goes out.
    FeedMonitorRings(piece, m_rec.position, n);
    if (n != 0 && (Flags() & QKPORT_WANTS_67)) {
      if (m_mixer) c.pMixer = m_mixer;
      m_rec.chunk(&c, 67, m_rec.context, n);
    }
    // The busses get the piece after the port's own client has been called and before the position
    // moves past it.
    DeliverRecordedChunk(piece, n, m_rec.position, recordFlag);
    m_rec.position += n;
    done += n;
  } while (done < frames);
  return 2;
}

// ---- monitor rings ---------------------------------------------------------------------------------

DWORD CQKMixerOut::FillRing(tQKMONITORRING& ring, const BYTE* frames, DWORD count) {
  if (ring.data == nullptr || ring.capacity == 0) return 0;
  const WAVEFORMATEX& f = m_rec.recordFormat;
  // The space is measured once. The reading side can only add to it meanwhile, so the amount found
  // here stays available.
  const DWORD free = ring.capacity - ring.fill.load(std::memory_order_acquire);
  const DWORD n = count < free ? count : free;
  // When the ring is nearly full the newest frames are lost: with room for 100, a delivery of 480
  // stores 100 and counts 380 as dropped.
  ring.dropped += count - n;
  DWORD done = 0;
  while (done < n) {
    DWORD piece = n - done;
    if (piece > ring.capacity - ring.write) piece = ring.capacity - ring.write;
    BYTE* at = ring.data + static_cast<SIZE_T>(ring.write) * f.nBlockAlign;
    if (frames)
      QkAudio_Copy(&f, at, &f, frames + static_cast<SIZE_T>(done) * f.nBlockAlign, static_cast<LONG>(piece), 1.0f);
    else
      QkAudio_FillSilence(&f, at, piece);
    ring.write = (ring.write + piece) % ring.capacity;
    // The count rises only after the frames are written, so a reader does not reach frames that
    // are not there yet.
    ring.fill.fetch_add(piece, std::memory_order_acq_rel);
    done += piece;
  }
  // This is the room found before writing, not the number of frames stored, so 0 means that the
  // ring was full or has no buffer.
  return free;
}

HRESULT CQKMixerOut::FeedMonitorRings(const void* frames, LONGLONG position, DWORD count) {
  LONGLONG answer;
  if (m_rec.direct)
    answer = m_rec.direct(this, 66, m_rec.context, const_cast<void*>(frames), 0, position, count);
  else if (m_rec.chunk)
    answer = m_rec.chunk(&m_rec.client, 66, m_rec.context, count);
  else
    return 1;
  // An answer of 0 leaves the monitoring to the port, and anything else is passed back with the
  // rings untouched. The busses' own rings are also fed only while the main ring has a buffer.
  if (answer != 0 || m_rec.mainRing.data == nullptr || m_rec.monitorMode != 1) return static_cast<HRESULT>(answer);
  const BYTE* src = static_cast<const BYTE*>(frames);
  if (tQKLIST* list = m_rec.rings) {
    auto* rings = reinterpret_cast<tQKMONITORRING*>(list->items);
    for (INT i = 0; i < list->itemCount; ++i) FillRing(rings[i], src, count);
  }
  // The main ring decides the answer: 1 if it had any room, 0 if it was full.
  return FillRing(m_rec.mainRing, src, count) ? 1 : 0;
}

HRESULT CQKMixerOut::ReadMonitorRing(IQKMixerIn* bus, DWORD request, const WAVEFORMATEX* busFormat, void* dst,
                                     DWORD frames) {
  tQKLIST* list = m_rec.rings;
  if (list == nullptr || busFormat == nullptr) return QK_S_RENDER_SILENT;
  auto* rings = reinterpret_cast<tQKMONITORRING*>(list->items);
  tQKMONITORRING* ring = nullptr;
  for (INT i = 0; i < list->itemCount && ring == nullptr; ++i)
    if (rings[i].bus == bus) ring = &rings[i];
  if (ring == nullptr || ring->data == nullptr) return QK_S_RENDER_SILENT;
  const DWORD fill = ring->fill.load(std::memory_order_acquire);
  // An empty ring answers silent, which sends MixSourcesWithMask on to the main ring.
  if (fill == 0) return QK_S_RENDER_SILENT;
  // Even bits stand for left channels and odd bits for right ones, so a request of 0x3 asks for
  // both sides.
  constexpr DWORD kEven = 0x55555555u, kOdd = 0xAAAAAAAAu;
  const DWORD m = ring->mask;
  // The index is the ring's channel, the value the bus's channel, and -1 leaves it out. A request
  // of 0x3 on a ring with mask 0x1 gives {0, -1}, so only the left is heard.
  LONG map[2] = {-1, -1};
  if ((request & kEven) && (request & kOdd)) {
    if (m & kEven) map[0] = 0;
    if (m & kOdd) map[1] = 1;
  } else if (request & kEven) {
    if (m & kEven)
      map[0] = 0;
    else if (m & kOdd)
      map[0] = 1;
  } else if (request & kOdd) {
    // A right-only request of a ring that carries left channels only hears the ring's second
    // channel on the left.
    if (m & kOdd)
      map[1] = 1;
    else if (m & kEven)
      map[1] = 0;
  }
  const WAVEFORMATEX& f = m_rec.recordFormat;
  const DWORD n = fill < frames ? fill : frames;
  DWORD done = 0;
  while (done < n) {
    DWORD piece = n - done;
    if (piece > ring->capacity - ring->read) piece = ring->capacity - ring->read;
    // When nothing can be mixed the frames are still consumed below, so an unheard ring does not
    // fill up and start dropping.
    if (dst && (map[0] >= 0 || map[1] >= 0) && f.nChannels <= 64) {
      LONG full[64];
      // Only the first two ring channels can be mapped and the others are left out. The array has
      // 64 entries, hence the channel limit above.
      for (DWORD c = 0; c < 64; ++c) full[c] = c < 2 ? map[c] : -1;
      QkAudio_MixChannels(busFormat, static_cast<BYTE*>(dst) + static_cast<SIZE_T>(done) * busFormat->nBlockAlign, &f,
                          ring->data + static_cast<SIZE_T>(ring->read) * f.nBlockAlign, static_cast<LONG>(piece), full,
                          kQkUnityGains);
    }
    ring->read = (ring->read + piece) % ring->capacity;
    ring->fill.fetch_sub(piece, std::memory_order_acq_rel);
    done += piece;
  }
  return S_OK;
}

HRESULT CQKMixerOut::SetMonitorRing(IQKMixerIn* bus, DWORD mask, DWORD frames) {
  const DWORD align = m_rec.recordFormat.nBlockAlign;
  // A length of 0 asks for removal and needs no format, so only a real allocation is refused.
  if (frames != 0 && align == 0) return E_INVALIDARG;
  auto make = [&](tQKMONITORRING& r) -> HRESULT {
    qk::GlobalFreeLocked(r.data);
    r.data = nullptr;
    r.capacity = 0;
    r.fill.store(0);
    r.read = r.write = r.dropped = 0;
    r.mask = mask;
    if (frames == 0) return S_OK;
    r.data = static_cast<BYTE*>(qk::GlobalAllocLocked(static_cast<SIZE_T>(frames) * align));
    if (r.data == nullptr) return E_OUTOFMEMORY;
    // The capacity is set only once the memory is there. A failed allocation leaves a ring with no
    // data and no room, which FillRing and the readers pass over.
    r.capacity = frames;
    return S_OK;
  };
  // A null bus stands for the port's main ring.
  if (bus == nullptr) return make(m_rec.mainRing);
  if (m_rec.rings == nullptr) {
    HRESULT hr = QkList_CreateExZ(&m_rec.rings, sizeof(tQKMONITORRING), 3, 3, 0x40000004u);
    if (FAILED(hr)) return hr;
  }
  auto* rings = reinterpret_cast<tQKMONITORRING*>(m_rec.rings->items);
  for (INT i = 0; i < m_rec.rings->itemCount; ++i)
    if (rings[i].bus == bus) {
      if (frames == 0) {
        make(rings[i]);
        // The bus pointer is read from the entry, so the reference goes back before the entry is
        // deleted.
        rings[i].bus->Release();
        QkList_DeleteList(m_rec.rings, i, 1, FALSE);
        return S_OK;
      }
      return make(rings[i]);
    }
  if (frames == 0) return S_FALSE;
  tQKMONITORRING blank{};
  HRESULT hr = QkList_InsertList(m_rec.rings, m_rec.rings->itemCount, &blank, 1);
  if (FAILED(hr)) return hr;
  // The record inside the list is the one to fill in, not the local `blank`, so its address is
  // taken after the insert.
  tQKMONITORRING& r = reinterpret_cast<tQKMONITORRING*>(m_rec.rings->items)[m_rec.rings->itemCount - 1];
  r.bus = bus;
  // This reference is returned when the ring is removed or in FreeMonitorRings. If the allocation
  // then fails, the entry and its reference remain, and a later call for the same bus tries again
  // on that entry.
  bus->AddRef();
  return make(r);
}

void CQKMixerOut::FreeMonitorRings() {
  qk::GlobalFreeLocked(m_rec.mainRing.data);
  m_rec.mainRing.data = nullptr;
  m_rec.mainRing.capacity = 0;
  m_rec.mainRing.fill.store(0);
  if (tQKLIST* list = m_rec.rings) {
    auto* rings = reinterpret_cast<tQKMONITORRING*>(list->items);
    for (INT i = 0; i < list->itemCount; ++i) {
      qk::GlobalFreeLocked(rings[i].data);
      // Each entry holds one reference on its bus, and it must be returned before the list that
      // names the bus is destroyed.
      if (rings[i].bus) rings[i].bus->Release();
    }
    QkList_Destroy(list);
  }
  // With the pointer null, the next SetMonitorRing for a bus creates a new list.
  m_rec.rings = nullptr;
}
