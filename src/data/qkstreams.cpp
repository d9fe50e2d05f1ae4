// COM stream objects over file handles, memory blocks and windows of other streams.
#include "data/qkstreams.h"

#include <cstring>
#include <new>

#include "base/qkmemory.h"
#include "base/qkwin32err.h"

namespace {

// Must be called right after the Win32 call that failed, because a further API call may replace
// the thread's last error.
HRESULT LastError() { return QkErrorHandler_TranslateWin32Error(GetLastError()); }

// An owned copy of a memory stream, shared by the stream and its clones: a reference count
// in front of the data.
struct SharedBlock {
  // One count for each stream that points at the block; whoever takes it to 0 frees the block.
  std::atomic<LONG> refs;
  // Fills the header up to 16 bytes, so that the data begins 16 bytes into the allocation.
  LONG pad[3];
};
static_assert(sizeof(SharedBlock) == 16);

// Steps back one header from the data. This holds only for pointers that came from NewBlock;
// borrowed memory has no header, which is why callers test m_owned first.
SharedBlock* BlockOf(BYTE* data) { return reinterpret_cast<SharedBlock*>(data) - 1; }

// Allocates header and data in one piece and returns the address of the data, with the count
// already at 1 for the calling stream. A size that would wrap once the header is added gives null,
// as does a failed allocation. The data bytes are not set here.
BYTE* NewBlock(ULONGLONG size) {
  if (size > ~ULONGLONG(0) - sizeof(SharedBlock)) return nullptr;
  auto* block = static_cast<SharedBlock*>(qk::KernelAlloc(SIZE_T(size + sizeof(SharedBlock))));
  if (!block) return nullptr;
  // The allocation is raw storage, so the atomic has to be constructed in place before it is
  // counted up or down.
  new (&block->refs) std::atomic<LONG>(1);
  return reinterpret_cast<BYTE*>(block + 1);
}

}  // namespace

// ---- file stream ----------------------------------------------------------------------------------

CQkFileStream::CQkFileStream(HANDLE file) : m_file(file), m_position(0), m_size(0), m_refs(1) {
  DWORD high = 0;
  DWORD low = GetFileSize(file, &high);
  // A low half of 0xFFFFFFFF can also belong to a real size, so only a last error other than
  // NO_ERROR means failure. The size then stays 0, and seeks from the end count from there.
  if (!(low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)) m_size = (ULONGLONG(high) << 32) | low;
}

HRESULT CQkFileStream::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IStream) return E_NOINTERFACE;
  *ppv = static_cast<IStream*>(this);
  AddRef();
  return S_OK;
}

ULONG CQkFileStream::AddRef() { return ULONG(++m_refs); }

ULONG CQkFileStream::Release() {
  // The count goes into a local because the member is gone once the object has deleted itself.
  LONG n = --m_refs;
  if (n == 0) delete this;  // the handle stays open: it belongs to the caller
  return ULONG(n);
}

// Reads at the stream's own position, which moves on by the bytes really read. At the end of the
// file ReadFile succeeds with 0 bytes, so the answer is S_OK with a count of 0; the memory stream
// answers S_FALSE there.
HRESULT CQkFileStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  DWORD done = 0;
  LARGE_INTEGER to;
  to.QuadPart = LONGLONG(m_position);
  // Clones share the handle and with it a single file pointer, so the pointer is set anew before
  // each transfer. Without that, a read through one clone would shift the others.
  BOOL ok = SetFilePointerEx(m_file, to, nullptr, FILE_BEGIN) && ReadFile(m_file, pv, cb, &done, nullptr);
  if (pcbRead) *pcbRead = done;
  if (!ok) return LastError();
  m_position += done;
  return S_OK;
}

HRESULT CQkFileStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  DWORD done = 0;
  LARGE_INTEGER to;
  to.QuadPart = LONGLONG(m_position);
  BOOL ok = SetFilePointerEx(m_file, to, nullptr, FILE_BEGIN) && WriteFile(m_file, pv, cb, &done, nullptr);
  if (pcbWritten) *pcbWritten = done;
  if (!ok) return LastError();
  m_position += done;
  // Keeps the known size in step with writes through this object, since STREAM_SEEK_END counts
  // from m_size and does not ask the file again.
  if (m_position > m_size) m_size = m_position;
  return S_OK;
}

// Changes only m_position; the file pointer follows at the next Read or Write. A target past the
// end of the file is accepted with STREAM_SEEK_SET and STREAM_SEEK_CUR, but not with
// STREAM_SEEK_END.
HRESULT CQkFileStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
  HRESULT hr = S_OK;
  LONGLONG offset = move.QuadPart;
  switch (origin) {
    case STREAM_SEEK_SET:
      if (offset < 0) hr = STG_E_INVALIDFUNCTION;
      else m_position = ULONGLONG(offset);
      break;
    // The test uses -(offset + 1) because negating the smallest LONGLONG would overflow. At
    // position 5, an offset of -5 compares 4 >= 5 and is accepted, landing on 0; an offset of -6
    // compares 5 >= 5 and is refused.
    case STREAM_SEEK_CUR:
      // Below 0, or past what 64 bits hold (which would wrap to the start), is refused.
      if (offset < 0 ? ULONGLONG(-(offset + 1)) >= m_position : ULONGLONG(offset) > ~m_position)
        hr = STG_E_INVALIDFUNCTION;
      else
        m_position += ULONGLONG(offset);
      break;
    case STREAM_SEEK_END:
      // A target before the start of the file is refused as well.
      if (offset > 0 || (offset < 0 && ULONGLONG(-(offset + 1)) >= m_size)) hr = STG_E_INVALIDFUNCTION;
      else m_position = m_size + ULONGLONG(offset);
      break;
    default:
      break;
  }
  // Also reached after a refused move, when it reports the unchanged position.
  if (newPosition) newPosition->QuadPart = m_position;
  return hr;
}

// The clone works on the same handle but moves independently, starting at this stream's position.
// Its size is queried afresh by the constructor. The handle must stay open until the last clone is
// done with it.
HRESULT CQkFileStream::Clone(IStream** ppstm) {
  if (!ppstm) return E_POINTER;
  *ppstm = nullptr;
  auto* clone = new CQkFileStream(m_file);
  if (!clone) return E_OUTOFMEMORY;
  clone->m_position = m_position;
  *ppstm = clone;
  return S_OK;
}

// ---- memory stream --------------------------------------------------------------------------------

CQkMemStream::CQkMemStream() : m_memory(nullptr), m_owned(0), m_position(0), m_capacity(0), m_length(0), m_refs(1) {}

// Gives up this stream's share of an owned block, and the last sharer frees it. Borrowed memory is
// merely forgotten. Clearing both members makes a second call harmless.
void CQkMemStream::ReleaseCopy() {
  if (m_owned && m_memory) {
    SharedBlock* block = BlockOf(m_memory);
    if (--block->refs == 0) qk::KernelFree(block);
  }
  m_memory = nullptr;
  m_owned = 0;
}

HRESULT CQkMemStream::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IStream) return E_NOINTERFACE;
  *ppv = static_cast<IStream*>(this);
  AddRef();
  return S_OK;
}

ULONG CQkMemStream::AddRef() { return ULONG(++m_refs); }

ULONG CQkMemStream::Release() {
  LONG n = --m_refs;
  if (n == 0) {
    // The block is given up here, before the object goes, because the class declares no destructor
    // that would do it.
    ReleaseCopy();
    delete this;
  }
  return ULONG(n);
}

HRESULT CQkMemStream::InitFromMemory(void* memory, ULARGE_INTEGER capacity, ULARGE_INTEGER length, BOOL copy) {
  ReleaseCopy();
  if (copy) {
    BYTE* block = NewBlock(capacity.QuadPart);
    if (!block) return E_OUTOFMEMORY;
    // Copies the whole capacity, not just the `length` bytes of data, so `memory` must be readable
    // for all of `capacity`.
    if (memory) memcpy(block, memory, SIZE_T(capacity.QuadPart));
    m_memory = block;
    m_owned = 1;
  } else {
    m_memory = static_cast<BYTE*>(memory);
  }
  m_capacity = capacity.QuadPart;
  m_length = length.QuadPart;
  m_position = 0;
  return S_OK;
}

// Delivers at most what lies between the position and m_length. With length 10 and position 6, a
// request for 8 bytes copies 4 and still answers S_OK; S_FALSE comes only when the position is
// already at or past the end.
HRESULT CQkMemStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (pcbRead) *pcbRead = 0;
  if (m_position >= m_length) return S_FALSE;
  ULONGLONG n = m_length - m_position;
  if (n > cb) n = cb;
  if (n && !pv) return STG_E_INVALIDPOINTER;
  memcpy(pv, m_memory + m_position, SIZE_T(n));
  m_position += n;
  if (pcbRead) *pcbRead = ULONG(n);
  return S_OK;
}

// Writes at most up to the capacity, for the memory never grows. A shortened write answers S_OK
// with the smaller count; S_FALSE means that no room was left at all.
HRESULT CQkMemStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (pcbWritten) *pcbWritten = 0;
  if (m_position >= m_capacity) return S_FALSE;
  ULONGLONG n = m_capacity - m_position;
  if (n > cb) n = cb;
  if (n && !pv) return STG_E_INVALIDPOINTER;
  // Seek lets the position go past the data, up to the capacity. The gap is zeroed so that old
  // memory contents do not become readable: with length 10 and position 16, bytes 10 to 15 are
  // cleared first.
  if (m_position > m_length) memset(m_memory + m_length, 0, SIZE_T(m_position - m_length));
  memcpy(m_memory + m_position, pv, SIZE_T(n));
  m_position += n;
  if (m_position > m_length) m_length = m_position;
  if (pcbWritten) *pcbWritten = ULONG(n);
  return S_OK;
}

HRESULT CQkMemStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
  HRESULT hr = S_OK;
  LONGLONG offset = move.QuadPart;
  // Targets are checked in 128 bits: the sums of 64-bit values must not wrap.
  __int128 target = 0;
  bool seek = true;
  switch (origin) {
    case STREAM_SEEK_SET: target = offset; break;
    case STREAM_SEEK_CUR: target = __int128(m_position) + offset; break;
    case STREAM_SEEK_END:
      target = __int128(m_length) + offset;
      // From the end only backward moves are allowed, even where capacity is left; STREAM_SEEK_SET
      // and STREAM_SEEK_CUR do reach that area.
      if (offset > 0) hr = STG_E_INVALIDFUNCTION;
      break;
    default: seek = false; break;
  }
  if (seek && hr == S_OK) {
    // The limit is the capacity, not the length, so that a later Write can begin past the data.
    if (target < 0 || target > __int128(m_capacity)) hr = STG_E_INVALIDFUNCTION;
    else m_position = ULONGLONG(target);
  }
  if (newPosition) newPosition->QuadPart = m_position;
  return hr;
}

// Fills in only the size, which is the length of the data and not the capacity; the other fields
// are zero, so the name pointer is null.
HRESULT CQkMemStream::Stat(STATSTG* stat, DWORD) {
  if (!stat) return STG_E_INVALIDPOINTER;
  memset(stat, 0, sizeof *stat);
  stat->cbSize.QuadPart = m_length;
  return S_OK;
}

// The clone uses the same bytes, so a write through one stream shows in the other. Length and
// position are copies: data appended through one does not lengthen the other.
HRESULT CQkMemStream::Clone(IStream** ppstm) {
  if (!ppstm) return E_POINTER;
  *ppstm = nullptr;
  auto* clone = new CQkMemStream();
  if (!clone) return E_OUTOFMEMORY;
  clone->m_memory = m_memory;
  clone->m_owned = m_owned;
  // Only an owned block has a count to raise. With borrowed memory the caller has to keep it alive
  // for the clones as well.
  if (m_owned && m_memory) ++BlockOf(m_memory)->refs;
  clone->m_capacity = m_capacity;
  clone->m_length = m_length;
  clone->m_position = m_position;
  *ppstm = clone;
  return S_OK;
}

// ---- protected stream -----------------------------------------------------------------------------

CQkProtectedStream::CQkProtectedStream()
    : m_stream(nullptr), m_position(0), m_start(0), m_length(0), m_window(0), m_lowerGuard(0), m_refs(1),
      m_mode(QKPROTECTEDSTREAM_MODE_CUT) {}

HRESULT CQkProtectedStream::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IStream && riid != IID_IQkProtectedStream) return E_NOINTERFACE;
  *ppv = static_cast<IQkProtectedStream*>(this);
  AddRef();
  return S_OK;
}

ULONG CQkProtectedStream::AddRef() { return ULONG(++m_refs); }

ULONG CQkProtectedStream::Release() {
  LONG n = --m_refs;
  if (n == 0) {
    if (m_stream) m_stream->Release();
    m_stream = nullptr;
    delete this;
  }
  return ULONG(n);
}

// Asks the guarded stream where it stands by seeking 0 bytes from the current position. Other
// holders of that stream may have moved it, so Read, Write and relative seeks ask instead of
// relying on m_position. Needs m_stream to be set.
HRESULT CQkProtectedStream::GuardedPosition(ULONGLONG* position) {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  HRESULT hr = m_stream->Seek(zero, STREAM_SEEK_CUR, &at);
  *position = at.QuadPart;
  return hr;
}

// Checks the guarded stream's absolute position against the window from m_start to m_start +
// m_length, then reads as the mode says. S_FALSE tells that fewer bytes arrived than were asked
// for.
HRESULT CQkProtectedStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (pcbRead) *pcbRead = 0;
  if (!m_stream) return STG_E_READFAULT;
  if (!pv) return STG_E_INVALIDPOINTER;
  // Until SetWindow puts a window in force, the call succeeds with a count of 0.
  if (!m_window) return S_OK;
  ULONGLONG p = 0;
  HRESULT hr = GuardedPosition(&p);
  if (FAILED(hr)) return hr;
  ULONGLONG end = m_start + m_length;
  // The request is kept as it came, because cut mode shrinks cb and the result is judged against
  // the original number.
  ULONG asked = cb;
  ULONG done = 0;
  if (m_mode == QKPROTECTEDSTREAM_MODE_CUT) {
    if (p < m_start || p > end) return STG_E_ACCESSDENIED;
    // With start 100, length 50 and position 140, a request for 20 bytes is cut to 10 and ends in
    // S_FALSE. Exactly at the end, 150, nothing is left and the guarded stream is not called.
    if (ULONGLONG(cb) > end - p) cb = ULONG(end - p);
    if (cb) m_stream->Read(pv, cb, &done);
  } else if (m_mode == QKPROTECTEDSTREAM_MODE_ZERO) {
    if (p < m_start) return STG_E_ACCESSDENIED;
    m_stream->Read(pv, cb, &done);
    // The guarded stream was asked for the full count, so bytes from beyond the window may be in
    // the caller's buffer and are wiped. With the window 100 to 150, position 140 and 20 bytes,
    // `from` is 10 and bytes 10 to 19 become zero; at or past the end the whole buffer is cleared.
    // The reported count stays the one the guarded stream gave.
    if (p + cb > end) {
      ULONGLONG from = p >= end ? 0 : end - p;
      memset(static_cast<BYTE*>(pv) + from, 0, SIZE_T(cb - from));
    }
  } else {
    return S_OK;
  }
  if (pcbRead) *pcbRead = done;
  return done < asked ? S_FALSE : S_OK;
}

// Only the lower edge is guarded, and only when lowerGuard was set. Writing past the window's end
// is allowed and widens the window.
HRESULT CQkProtectedStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (pcbWritten) *pcbWritten = 0;
  if (!m_stream) return STG_E_WRITEFAULT;
  if (!pv) return STG_E_INVALIDPOINTER;
  ULONGLONG p = 0;
  HRESULT hr = GuardedPosition(&p);
  if (FAILED(hr)) return hr;
  m_position = p;
  if (m_lowerGuard && p < m_start) return STG_E_ACCESSDENIED;
  ULONG done = 0;
  hr = m_stream->Write(pv, cb, &done);
  m_position += done;
  if (FAILED(hr)) return hr;
  if (pcbWritten) *pcbWritten = done;
  // With start 100 and length 50, 20 bytes written at 140 end at 160, so the length becomes 60 and
  // the new data can be read back.
  if (m_window && p + done > m_start + m_length) m_length = p + done - m_start;
  return S_OK;
}

// Works out an absolute target in the guarded stream, checks it against the window, and then moves
// the guarded stream itself. While a window or lower guard is set, callers count from m_start:
// with start 100, STREAM_SEEK_SET with 10 goes to 110 and reports 10.
HRESULT CQkProtectedStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
  if (!m_stream) return STG_E_INVALIDFUNCTION;
  const __int128 start = m_start, end = __int128(m_start) + m_length;
  const LONGLONG offset = move.QuadPart;
  __int128 target = 0;
  bool seek = true, fromOwnEnd = false;
  switch (origin) {
    case STREAM_SEEK_SET:
      target = __int128(offset) + (Relative() ? start : 0);
      // Zero mode accepts a target past the end here, as its reads give zeros there. Moves
      // relative to the position or the end stay inside the window in both modes.
      if (m_window && m_mode == QKPROTECTEDSTREAM_MODE_CUT && target > end) return STG_E_INVALIDFUNCTION;
      break;
    case STREAM_SEEK_CUR: {
      ULONGLONG p = 0;
      HRESULT hr = GuardedPosition(&p);
      if (FAILED(hr)) return hr;
      target = __int128(p) + offset;
      if (Relative() && target < start) return STG_E_INVALIDFUNCTION;
      if (m_window && target > end) return STG_E_INVALIDFUNCTION;
      break;
    }
    case STREAM_SEEK_END:
      if (m_window) {
        // The end is that of the window, not of the guarded stream: with a window from 100 to 150,
        // an offset of -10 goes to 140 and is reported as 40.
        target = end + offset;
        if (target < start || target > end) return STG_E_INVALIDFUNCTION;
      } else {
        // Without a window the end is known only to the guarded stream, so the move is handed on
        // as it is.
        fromOwnEnd = true;
      }
      break;
    default:
      seek = false;
      break;
  }
  if (seek) {
    ULARGE_INTEGER at;
    at.QuadPart = m_position;
    if (fromOwnEnd) {
      m_stream->Seek(move, STREAM_SEEK_END, &at);
    } else if (target >= 0 && target <= __int128(0x7FFFFFFFFFFFFFFFll)) {
      LARGE_INTEGER to;
      to.QuadPart = LONGLONG(target);
      m_stream->Seek(to, STREAM_SEEK_SET, &at);
    } else {
      return STG_E_INVALIDFUNCTION;  // outside any stream
    }
    m_position = at.QuadPart;
  }
  if (newPosition) newPosition->QuadPart = m_position - (Relative() ? m_start : 0);
  return S_OK;
}

// Describes the guarded stream as a whole; the window is not applied to the size.
HRESULT CQkProtectedStream::Stat(STATSTG* stat, DWORD flag) {
  if (!m_stream) return STG_E_INVALIDFUNCTION;
  return m_stream->Stat(stat, flag);
}

HRESULT CQkProtectedStream::Clone(IStream** ppstm) {
  if (!ppstm) return E_POINTER;
  *ppstm = nullptr;
  if (!m_stream) return STG_E_INVALIDFUNCTION;
  IStream* copy = nullptr;
  HRESULT hr = m_stream->Clone(&copy);
  if (FAILED(hr)) return hr;
  auto* clone = new CQkProtectedStream();
  if (!clone) {
    copy->Release();
    return E_OUTOFMEMORY;
  }
  // Attach takes a reference of its own, so the one from Clone is given back whether it succeeds
  // or not.
  hr = clone->Attach(copy);
  copy->Release();
  if (FAILED(hr)) {
    clone->Release();
    return hr;
  }
  *ppstm = clone;
  return S_OK;
}

// Applies from the next call on. The guarded stream is not moved, so its position may lie outside
// the new window until a Seek.
HRESULT CQkProtectedStream::SetWindow(BOOL window, BOOL lowerGuard, ULARGE_INTEGER start, ULARGE_INTEGER length) {
  m_window = window ? 1 : 0;
  m_lowerGuard = lowerGuard ? 1 : 0;
  m_start = start.QuadPart;
  m_length = length.QuadPart;
  return S_OK;
}

// The value is stored unchecked; with anything but the two defined modes Read delivers no data.
HRESULT CQkProtectedStream::SetMode(DWORD mode) {
  m_mode = mode;
  return S_OK;
}

HRESULT CQkProtectedStream::Attach(IStream* stream) {
  if (!stream) return E_POINTER;
  // The new reference is taken before the old one is released, so attaching the stream that is
  // already held cannot destroy it.
  stream->AddRef();
  IStream* old = m_stream;
  // Set before the query because GuardedPosition works on m_stream; if the query fails, the old
  // stream is put back.
  m_stream = stream;
  ULONGLONG p = 0;
  HRESULT hr = GuardedPosition(&p);
  if (FAILED(hr)) {
    m_stream = old;
    stream->Release();
    m_position = 0;
    return hr;
  }
  if (old) old->Release();  // a stream attached before is given up
  m_position = p;
  return S_OK;
}

// ---- factories ------------------------------------------------------------------------------------

QK_API HRESULT QkCreateStreamFromFile(HANDLE file, IStream** stream) {
  if (!file || !stream) return E_INVALIDARG;
  *stream = nullptr;
  auto* s = new CQkFileStream(file);
  if (!s) return E_OUTOFMEMORY;
  *stream = s;
  return S_OK;
}

// Without `copy` the stream works directly on the caller's block, which must outlive it and its
// clones; with `copy` the block may go once the call returns.
QK_API HRESULT QkCreateStreamFromMemory(void* memory, ULARGE_INTEGER capacity, ULARGE_INTEGER length,
                                        IStream** stream, BOOL copy) {
  if (!memory || capacity.QuadPart == 0 || !stream) return E_INVALIDARG;
  *stream = nullptr;
  auto* s = new CQkMemStream();
  if (!s) return E_OUTOFMEMORY;
  HRESULT hr = s->InitFromMemory(memory, capacity, length, copy);
  if (FAILED(hr)) {
    s->Release();
    return hr;
  }
  *stream = s;
  return S_OK;
}

QK_API HRESULT QkCreateStreamFromMemory(void* memory, DWORD capacity, DWORD length, IStream** stream, BOOL copy) {
  ULARGE_INTEGER c, l;
  c.QuadPart = capacity;
  l.QuadPart = length;
  return QkCreateStreamFromMemory(memory, c, l, stream, copy);
}

// The result holds its own reference to `stream` and starts in cut mode with no window, so
// SetWindow has to come before the first useful Read.
QK_API HRESULT QkProtectedStream_CreateFromStream(IStream* stream, IQkProtectedStream** out) {
  if (!stream || !out) return E_INVALIDARG;
  *out = nullptr;
  auto* p = new CQkProtectedStream();
  if (!p) return E_OUTOFMEMORY;
  HRESULT hr = p->Attach(stream);
  if (FAILED(hr)) {
    p->Release();
    return hr;
  }
  *out = p;
  return S_OK;
}

QK_API HRESULT QkProtectedStream_CreateFromFile(HANDLE file, IQkProtectedStream** out) {
  if (!file || !out) return E_INVALIDARG;
  *out = nullptr;
  IStream* s = nullptr;
  HRESULT hr = QkCreateStreamFromFile(file, &s);
  if (FAILED(hr)) return hr;
  hr = QkProtectedStream_CreateFromStream(s, out);
  // Drops the local reference; after success the protected stream alone keeps the file stream
  // alive, after failure this destroys it.
  s->Release();
  return hr;
}

QK_API HRESULT QkProtectedStream_CreateFromMemory(void* memory, ULARGE_INTEGER capacity, ULARGE_INTEGER length,
                                                  IQkProtectedStream** out) {
  if (!memory || capacity.QuadPart == 0 || !out) return E_INVALIDARG;
  *out = nullptr;
  IStream* s = nullptr;
  // The memory is borrowed, not copied, so it must stay valid as long as the protected stream is
  // in use.
  HRESULT hr = QkCreateStreamFromMemory(memory, capacity, length, &s, FALSE);
  if (FAILED(hr)) return hr;
  hr = QkProtectedStream_CreateFromStream(s, out);
  s->Release();
  return hr;
}

QK_API HRESULT QkProtectedStream_CreateFromMemory(void* memory, DWORD capacity, DWORD length,
                                                  IQkProtectedStream** out) {
  ULARGE_INTEGER c, l;
  c.QuadPart = capacity;
  l.QuadPart = length;
  return QkProtectedStream_CreateFromMemory(memory, c, l, out);
}
