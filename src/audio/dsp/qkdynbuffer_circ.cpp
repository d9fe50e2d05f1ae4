// The reference-counted buffer interface, its creators, and the growing ring.
#include <cstring>
#include <new>

#include "audio/dsp/qkdynbuffer.h"
#include "base/qkmemory.h"

// ---- interface ----------------------------------------------------------------------------------

QKDynamicBufferInterface::~QKDynamicBufferInterface() = default;

ULONG QKDynamicBufferInterface::AddRef() { return static_cast<ULONG>(m_refs.fetch_add(1) + 1); }

// fetch_sub returns the count before the decrement, so just the caller that saw 1 deletes. The
// result comes from the local copy because the object may be gone by then.
ULONG QKDynamicBufferInterface::Release() {
  LONG held = m_refs.fetch_sub(1);
  if (held == 1) delete this;
  return static_cast<ULONG>(held - 1);
}

namespace {
// Takes ownership of made on every path: the object is deleted or handed to the caller. A new
// object starts with a count of 0, so AddRef gives the caller the single reference, and the
// failure paths delete directly because no reference exists yet.
template <class T>
HRESULT MakeBuffer(T* made, int32_t frameBytes, int32_t capacityFrames, QKDynamicBufferInterface** buffer) {
  if (!buffer) {
    delete made;
    return E_POINTER;
  }
  *buffer = nullptr;
  // The creators allocate with nothrow, so running out of memory arrives here as a null pointer.
  // The caller's pointer has already been cleared.
  if (!made) return E_OUTOFMEMORY;
  HRESULT hr = made->Init(frameBytes, capacityFrames);
  if (FAILED(hr)) {
    delete made;
    return hr;
  }
  made->AddRef();
  *buffer = made;
  return S_OK;
}
}  // namespace

HRESULT QKDynamicBufferInterface::CreateCircBuffer(int32_t frameBytes, int32_t capacityFrames,
                                                   QKDynamicBufferInterface** buffer) {
  return MakeBuffer(new (std::nothrow) QKDynamicCircBuffer(), frameBytes, capacityFrames, buffer);
}

HRESULT QKDynamicBufferInterface::Create(int32_t frameBytes, int32_t capacityFrames,
                                         QKDynamicBufferInterface** buffer) {
  return MakeBuffer(new (std::nothrow) QKDynamicQueueBufferWithMemPool(), frameBytes, capacityFrames, buffer);
}

// ---- the ring -----------------------------------------------------------------------------------

namespace {
// The largest storage a ring takes: positions in it are 32-bit frame counts.
constexpr int64_t kMaxRingFrames = 0x7FFFFFFF;

// Rounds up to the next multiple of 16: 0x1008 becomes 0x1010, and 0x1010 stays. At most 15 bytes
// are skipped, which the 16 extra bytes of each allocation cover. The block must still be freed by
// its original address, hence the two pointers in the class.
uint8_t* AlignedStart(void* block) {
  auto a = reinterpret_cast<uintptr_t>(block);
  return reinterpret_cast<uint8_t*>((a + 15) & ~static_cast<uintptr_t>(15));
}
}  // namespace

QKDynamicCircBuffer::QKDynamicCircBuffer() = default;

QKDynamicCircBuffer::~QKDynamicCircBuffer() { qk::GlobalFreeLocked(m_block); }

HRESULT QKDynamicCircBuffer::Init(int32_t frameBytes, int32_t capacityFrames) {
  if (frameBytes < 1 || capacityFrames < 0) return E_INVALIDARG;
  // Both factors are non-negative 32-bit values, so the 64-bit product cannot overflow before it
  // is compared.
  if (static_cast<uint64_t>(frameBytes) * static_cast<uint64_t>(capacityFrames) > (uint64_t{1} << 40))
    return E_OUTOFMEMORY;
  // A capacity of 0 is allowed: the request is then for the 16 extra bytes alone, and the first
  // write grows the ring.
  void* block = qk::GlobalAllocLocked(static_cast<SIZE_T>(frameBytes) * static_cast<SIZE_T>(capacityFrames) + 16);
  if (!block) return E_OUTOFMEMORY;
  // The old storage goes only after the new allocation has succeeded, so a failed second Init
  // leaves the ring as it was.
  qk::GlobalFreeLocked(m_block);
  m_block = block;
  m_data = AlignedStart(block);
  m_frameBytes = frameBytes;
  m_capacity = capacityFrames;
  m_write = m_read = 0;
  return S_OK;
}

int32_t QKDynamicCircBuffer::GetStoredFrames() {
  // With capacity 8, read index 6 and write index 2, the data wraps and 8 - 6 + 2 = 4 frames are
  // stored.
  return m_write >= m_read ? m_write - m_read : m_capacity - m_read + m_write;
}

// Moves the stored frames, in order, to the start of new storage of capacity frames.
HRESULT QKDynamicCircBuffer::Resize(int64_t capacity) {
  int32_t stored = GetStoredFrames();
  // The new capacity must exceed the stored count, because the write index becomes that count and
  // has to stay a valid index below the capacity.
  if (capacity <= stored || capacity > kMaxRingFrames) return E_OUTOFMEMORY;
  SIZE_T bytes = static_cast<SIZE_T>(m_frameBytes) * static_cast<SIZE_T>(capacity);
  // Dividing back detects a byte count that wrapped around where SIZE_T is 32 bits wide.
  if (bytes / static_cast<SIZE_T>(m_frameBytes) != static_cast<SIZE_T>(capacity)) return E_OUTOFMEMORY;
  void* block = qk::GlobalAllocLocked(bytes + 16);
  if (!block) return E_OUTOFMEMORY;
  uint8_t* data = AlignedStart(block);
  const SIZE_T fb = static_cast<SIZE_T>(m_frameBytes);
  // Wrapped data is unrolled: first the run from the read index to the ring's end, then the run
  // from the ring's start to the write index. Afterwards the frames lie in one piece from index 0.
  if (m_write < m_read) {
    SIZE_T head = static_cast<SIZE_T>(m_capacity - m_read);
    std::memcpy(data, m_data + fb * m_read, fb * head);
    std::memcpy(data + fb * head, m_data, fb * static_cast<SIZE_T>(m_write));
  } else if (stored > 0) {
    std::memcpy(data, m_data + fb * m_read, fb * static_cast<SIZE_T>(stored));
  }
  qk::GlobalFreeLocked(m_block);
  m_block = block;
  m_data = data;
  m_capacity = static_cast<int32_t>(capacity);
  m_read = 0;
  m_write = stored;
  return S_OK;
}

void QKDynamicCircBuffer::Discard(int64_t position) {
  if (position <= m_start) return;
  int64_t d = position - m_start;
  int32_t stored = GetStoredFrames();
  // Discarding everything also covers a position beyond the end; the start then jumps there and
  // the end with it, so the next write lands at that position.
  if (d >= stored) {
    m_read = m_write = 0;
  } else {
    // With capacity 8, read index 6 and start 100, Discard(103) gives 6 + 3 = 9, which wraps to
    // index 1.
    int64_t r = m_read + d;
    if (r >= m_capacity) r -= m_capacity;
    m_read = static_cast<int32_t>(r);
  }
  m_start = position;
}

// Empties the ring but keeps the storage at its grown size.
HRESULT QKDynamicCircBuffer::Reset(int64_t startPosition) {
  m_read = m_write = 0;
  m_start = startPosition;
  m_growthMark = 0;
  return S_OK;
}

// The ring has no blocks and no separate reader view, so completing, clearing and gap queries have
// nothing to act on.
void QKDynamicCircBuffer::MarkComplete(int64_t) {}
void QKDynamicCircBuffer::ClearRange(int64_t, int32_t) {}
BOOL QKDynamicCircBuffer::IsGap(int64_t, int32_t) { return FALSE; }
BOOL QKDynamicCircBuffer::IsReaderGap(int64_t, int32_t) { return FALSE; }
int32_t QKDynamicCircBuffer::GetCapacity() { return m_capacity; }
int64_t QKDynamicCircBuffer::GetStartPosition() { return m_start; }
int64_t QKDynamicCircBuffer::GetEndPosition() { return m_start + GetStoredFrames(); }
int64_t QKDynamicCircBuffer::GetPublishedPosition() { return GetEndPosition(); }
int64_t QKDynamicCircBuffer::GetWriteMark() { return m_growthMark; }

HRESULT QKDynamicCircBuffer::GetReadPointer(int64_t position, void** pointer, int32_t* frames) {
  if (!pointer || !frames) return E_POINTER;
  // The end position itself is accepted and yields 0 frames, so a reader that has caught up gets
  // no error.
  if (position < m_start || position > GetEndPosition()) return E_INVALIDARG;
  int64_t i = m_read + (position - m_start);
  int64_t n;
  // Three cases: unwrapped data runs to the write index; in wrapped data an index below the
  // capacity runs to the ring's end, and one beyond it belongs to the part at the ring's start,
  // which runs to the write index.
  if (m_write >= m_read) {
    n = m_write - i;
  } else if (i < m_capacity) {
    n = m_capacity - i;
  } else {
    i -= m_capacity;
    n = m_write - i;
  }
  *pointer = m_data + static_cast<SIZE_T>(m_frameBytes) * static_cast<SIZE_T>(i);
  *frames = static_cast<int32_t>(n);
  return S_OK;
}

HRESULT QKDynamicCircBuffer::SetReadMode(uint32_t mode) { return mode == 0 ? S_OK : E_INVALIDARG; }

HRESULT QKDynamicCircBuffer::GetReaderPointer(int64_t position, void** pointer, int32_t* frames) {
  return GetReadPointer(position, pointer, frames);
}

// The write index moves at once, so the granted frames count as stored before the caller has
// filled them.
HRESULT QKDynamicCircBuffer::GetWritePointer(int32_t frames, void** pointer, int32_t* granted) {
  if (!pointer || !granted) return E_POINTER;
  if (frames < 0) return E_INVALIDARG;
  if (frames == 0) {
    *pointer = m_data + static_cast<SIZE_T>(m_frameBytes) * static_cast<SIZE_T>(m_write);
    *granted = 0;
    return S_OK;
  }
  int64_t total = static_cast<int64_t>(GetStoredFrames()) + frames;
  // The strict comparison keeps at least one frame free. A completely full ring would have equal
  // indices and read as empty.
  if (total < m_capacity) {
    *pointer = m_data + static_cast<SIZE_T>(m_frameBytes) * static_cast<SIZE_T>(m_write);
    if (m_write + static_cast<int64_t>(frames) < m_capacity) {
      *granted = frames;
      m_write += frames;
    } else {
      *granted = m_capacity - m_write;
      m_write = 0;
    }
    return S_OK;
  }
  int64_t end = GetEndPosition();
  // Doubles the needed total, not the old capacity: 6 stored plus 3 new frames give a ring of 18.
  // Resize moves the data to index 0, so the whole request fits in one run.
  HRESULT hr = Resize(2 * total);
  if (FAILED(hr)) return hr;
  m_growthMark = end;
  *pointer = m_data + static_cast<SIZE_T>(m_frameBytes) * static_cast<SIZE_T>(m_write);
  *granted = frames;
  m_write += frames;
  return S_OK;
}

HRESULT QKDynamicCircBuffer::AdvanceWrite(int32_t frames) {
  HRESULT hr = S_OK;
  // Only the first round can grow the storage or fail: a partial grant leaves stored plus
  // remaining frames unchanged, so the second round fits too. A failure therefore leaves the ring
  // untouched.
  for (int32_t done = 0; done < frames;) {
    void* p;
    int32_t granted;
    hr = GetWritePointer(frames - done, &p, &granted);
    if (FAILED(hr)) return hr;
    done += granted;
  }
  return hr;
}

HRESULT QKDynamicCircBuffer::Write(const void* data, int32_t frames) {
  if (frames <= 0) return S_OK;
  // The data must not lie in this ring's own storage, which GetWritePointer may free when it
  // grows.
  if (!data) return E_POINTER;
  const auto* src = static_cast<const uint8_t*>(data);
  const SIZE_T fb = static_cast<SIZE_T>(m_frameBytes);
  HRESULT hr = S_OK;
  for (int32_t done = 0; done < frames;) {
    void* p;
    int32_t granted;
    hr = GetWritePointer(frames - done, &p, &granted);
    if (FAILED(hr)) return hr;
    std::memcpy(p, src + fb * static_cast<SIZE_T>(done), fb * static_cast<SIZE_T>(granted));
    done += granted;
  }
  return hr;
}

HRESULT QKDynamicCircBuffer::Read(void* destination, int64_t position, int32_t frames) {
  if (frames <= 0) return S_OK;
  if (!destination) return E_POINTER;
  // A range running past the end would find 0 frames there for ever: refused whole.
  if (position < m_start || position + frames > GetEndPosition()) return E_INVALIDARG;
  auto* dst = static_cast<uint8_t*>(destination);
  const SIZE_T fb = static_cast<SIZE_T>(m_frameBytes);
  HRESULT hr = S_OK;
  // Takes one round, or two when the range crosses the ring's end.
  for (int32_t done = 0; done < frames;) {
    void* p;
    int32_t run;
    hr = GetReadPointer(position + done, &p, &run);
    if (FAILED(hr)) return hr;
    if (run <= 0) return E_INVALIDARG;
    int32_t take = run < frames - done ? run : frames - done;
    std::memcpy(dst + fb * static_cast<SIZE_T>(done), p, fb * static_cast<SIZE_T>(take));
    done += take;
  }
  return hr;
}

void QKDynamicCircBuffer::Publish() {}
void QKDynamicCircBuffer::Reserved() {}
// Written frames are readable at once, so there is never anything left to publish.
BOOL QKDynamicCircBuffer::TryPublish() { return TRUE; }
