/*
 * Serves metadata to IStream callers as one byte sequence: a stream header with an item count,
 * then the enveloped items back to back. One stream takes its items from a list in memory, the
 * other builds them from the chunks of a RIFF file that a callback does not claim. Their shared
 * base keeps the header and the reference count and answers the other stream calls with E_NOTIMPL.
 * Both streams remember an offset within the header or current item, so a caller may read in
 * pieces of different sizes. A table links kind numbers with type GUIDs.
 */
#include "formats/riff/qkmetastream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "formats/riff/riffio.h"

using namespace qk::riffio;

namespace {

struct KindRow {
  DWORD kind;
  const GUID* type;
};
// Both lookups take the first match, so the order matters: QKMETATYPE_SAMPLER stands twice and
// gives back QKFIO_META_SAMPLER, while both sampler kinds lead to that one GUID.
const KindRow kKinds[] = {
    {QKFIO_META_SUMMARY, &QKMETATYPE_SUMMARY},
    {QKFIO_META_TYPE2, &QKMETATYPE_TYPE2},
    {QKFIO_META_CUES, &QKMETATYPE_CUES},
    {QKFIO_META_SCOTT, &QKMETATYPE_SCOTT},
    {QKFIO_META_PLAYLIST, &QKMETATYPE_PLAYLIST},
    {QKFIO_META_TRIGGERLIST, &QKMETATYPE_TRIGGERLIST},
    {QKFIO_META_DISPLIST, &QKMETATYPE_DISPLIST},
    {QKFIO_META_SAMPLER, &QKMETATYPE_SAMPLER},
    {QKFIO_META_SAMPLERLOOPS, &QKMETATYPE_SAMPLER},
    {QKFIO_META_UNKNOWNCHUNKS, &QKMETATYPE_UNKNOWNCHUNKS},
    {QKFIO_META_STRETCHINFO2, &QKMETATYPE_STRETCHINFO2},
    {QKFIO_META_BEATMARKERS, &QKMETATYPE_BEATMARKERS},
    {QKFIO_META_DETECTEDBEATS, &QKMETATYPE_DETECTEDBEATS},
    {QKFIO_META_KEYFRAMELOC, &QKMETATYPE_KEYFRAMELOC},
    {QKFIO_META_PICTURES, &QKMETATYPE_PICTURES},
    {QKFIO_META_CDTRACKS, &QKMETATYPE_CDTRACKS},
    {QKFIO_META_BEATMAPINFO, &QKMETATYPE_BEATMAPINFO},
    {QKFIO_META_BEATMAPMARKERS, &QKMETATYPE_BEATMAPMARKERS},
    {QKFIO_META_BWF, &QKMETATYPE_BWF},
    {QKFIO_META_CDINFO, &QKMETATYPE_CDINFO},
};

constexpr DWORD kRiff = QkRiffId("RIFF");
// Empty chunks a walk passes before it gives up.
constexpr DWORD kMaxEmptyChunks = 50;

}  // namespace

// Gives 0 for a null or unlisted GUID, so 0 has to stay free of a kind of its own.
QK_API DWORD QkMetaKindFromGuid(const GUID* type) {
  if (!type) return 0;
  for (const KindRow& row : kKinds)
    if (SameGuid(row.type, type)) return row.kind;
  return 0;
}

QK_API const GUID* QkMetaGuidFromKind(DWORD kind) {
  for (const KindRow& row : kKinds)
    if (row.kind == kind) return row.type;
  return nullptr;
}

// ---- the base -------------------------------------------------------------------------------------

CQkGenericStreamBase::CQkGenericStreamBase(const GUID& type) : m_header{}, m_refs(0) {
  m_header.cbHeader = QKMETA_HEADER_SIZE;
  m_header.dwVersion = QKMETA_VERSION;
  m_header.guidType = type;
}

CQkGenericStreamBase::~CQkGenericStreamBase() = default;

// Only the two ids compared here are answered. On a refusal *ppv is null and the count is
// unchanged; on success the caller owes a Release.
HRESULT CQkGenericStreamBase::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!SameGuid(&riid, &IID_IUnknown) && !SameGuid(&riid, &IID_IStream)) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<IStream*>(this);
  return S_OK;
}

ULONG CQkGenericStreamBase::AddRef() { return ULONG(InterlockedIncrement(&m_refs)); }

ULONG CQkGenericStreamBase::Release() {
  // The new count is held in a local because the members are gone once the object has deleted
  // itself.
  const LONG left = InterlockedDecrement(&m_refs);
  if (left == 0) delete this;
  return ULONG(left);
}

HRESULT CQkGenericStreamBase::Read(void*, ULONG, ULONG*) { return E_NOTIMPL; }
HRESULT CQkGenericStreamBase::Write(const void*, ULONG, ULONG*) { return E_NOTIMPL; }
HRESULT CQkGenericStreamBase::Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) { return E_NOTIMPL; }
HRESULT CQkGenericStreamBase::SetSize(ULARGE_INTEGER) { return E_NOTIMPL; }
HRESULT CQkGenericStreamBase::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) { return E_NOTIMPL; }
HRESULT CQkGenericStreamBase::Commit(DWORD) { return E_NOTIMPL; }
HRESULT CQkGenericStreamBase::Revert() { return E_NOTIMPL; }
HRESULT CQkGenericStreamBase::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
HRESULT CQkGenericStreamBase::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
HRESULT CQkGenericStreamBase::Stat(STATSTG*, DWORD) { return E_NOTIMPL; }
HRESULT CQkGenericStreamBase::Clone(IStream**) { return E_NOTIMPL; }

// ---- the stream over a list ------------------------------------------------------------------------

CQkGenericStream::CQkGenericStream(tQKLIST* list, const GUID& type)
    : CQkGenericStreamBase(type),
      m_lastEntered(nullptr),
      m_list(list),
      m_index(-1),
      m_offset(0),
      m_current(nullptr),
      m_currentSize(0) {}

// The list is borrowed, not freed here, so it must outlive the stream.
CQkGenericStream::~CQkGenericStream() = default;

// Both sizes come from the item itself: a 28-byte header with 10 data bytes gives 38.
void CQkGenericStream::Enter(const BYTE* item) {
  m_current = m_lastEntered = item;
  // Header size plus data size; a sum past 32 bits is cut to the largest size.
  const ULONGLONG size = item ? ULONGLONG(Le32(item)) + Le32(item + 24) : 0;
  m_currentSize = DWORD(std::min<ULONGLONG>(size, 0xFFFFFFFFu));
  m_offset = 0;
}

// Moves `want` bytes on (copied to `out` unless it is null), entering items as a read does. The
// result is that of a read; *done receives the bytes passed.
HRESULT CQkGenericStream::Transfer(BYTE* out, ULONG want, ULONG* done) {
  // This value is returned when no step succeeds, as in a further read after the end. The result
  // tells of the last step, not of the bytes: with one 38-byte item, a read of 100 passes 28 and
  // 38 bytes, then finds the item used up and returns E_FAIL with 66 done.
  HRESULT hr = E_INVALIDARG;
  ULONG moved = 0;
  const INT count = m_list->itemCount > 0 ? m_list->itemCount : 0;
  auto item = [&](INT i) { return reinterpret_cast<const BYTE* const*>(m_list->items)[i]; };
  auto take = [&](const BYTE* from, DWORD bytes) {
    if (out) std::memcpy(out + moved, from, bytes);
    moved += bytes;
    m_offset += bytes;
  };
  while (moved < want) {
    // Index -1 stands for the stream header; from 0 on it is a slot of the list.
    if (m_index == -1) {
      if (m_offset < QKMETA_HEADER_SIZE) {
        // The count is taken anew for each piece of the header, so the list should not change
        // while the header is read in parts.
        m_header.dwCount = DWORD(count);
        take(reinterpret_cast<const BYTE*>(&m_header) + m_offset,
             std::min<DWORD>(QKMETA_HEADER_SIZE - m_offset, want - moved));
        hr = S_OK;
        continue;
      }
      m_index = 0;
      m_offset = 0;
      // An empty list ends here: a read of 28 bytes returns S_OK with the header, and the next one
      // E_INVALIDARG with 0 bytes.
      if (count == 0) break;
      if (item(0) == m_lastEntered || !item(0)) {
        hr = E_FAIL;
        break;
      }
      Enter(item(0));
      hr = S_OK;
      continue;
    }
    if (m_index >= count) break;
    if (m_current && m_offset < m_currentSize) {
      take(m_current + m_offset, std::min<DWORD>(m_currentSize - m_offset, want - moved));
      hr = S_OK;
      continue;
    }
    // The current item is used up: the item at the index is the one last entered, or a new one.
    const BYTE* next = item(m_index);
    // A used-up item is known by its address. E_FAIL stands only until a further item is entered,
    // so it reaches the caller when none follows. A null slot is passed in the same way, and so is
    // one that repeats the pointer just read.
    if (next == m_lastEntered || !next) {
      ++m_index;
      hr = E_FAIL;
    } else {
      Enter(next);
      hr = S_OK;
    }
  }
  *done = moved;
  return hr;
}

HRESULT CQkGenericStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (!pv) return E_INVALIDARG;
  if (!m_list) return QKMETA_E_NOSOURCE;
  if (cb == 0) {
    if (pcbRead) *pcbRead = 0;
    return E_INVALIDARG;
  }
  ULONG done = 0;
  const HRESULT hr = Transfer(static_cast<BYTE*>(pv), cb, &done);
  if (pcbRead) *pcbRead = done;
  return hr;
}

HRESULT CQkGenericStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
  if (!m_list) return QKMETA_E_NOSOURCE;
  HRESULT hr = S_OK;
  switch (origin) {
    case STREAM_SEEK_SET:
      // The move is not used: this origin goes back to the stream header. Clearing the last
      // entered item matters, since Transfer would otherwise take the first item for a used-up
      // one.
      m_index = -1;
      m_offset = 0;
      m_current = m_lastEntered = nullptr;
      m_currentSize = 0;
      break;
    case STREAM_SEEK_CUR: {
      // The low 32 bits count as unsigned, so this origin only goes forward.
      const ULONG want = ULONG(ULONGLONG(move.QuadPart) & 0xFFFFFFFFu);
      ULONG done = 0;
      if (want) Transfer(nullptr, want, &done);
      // The result of Transfer is dropped; only a shortfall in bytes makes the seek fail.
      if (done < want) hr = QKMETA_E_NOSOURCE;
      break;
    }
    case STREAM_SEEK_END:
      m_offset = 0;
      m_index = std::max(m_list->itemCount, 0);
      m_current = m_lastEntered = nullptr;
      m_currentSize = 0;
      break;
    default: break;
  }
  // The position reported is an item index, not a byte offset; it is 0 in the stream header as
  // well as in the first item.
  if (newPosition) newPosition->QuadPart = m_index < 0 ? 0 : ULONGLONG(m_index);
  return hr;
}

// ---- the stream over unknown chunks ----------------------------------------------------------------

CQkUnknownChunkStream::CQkUnknownChunkStream(HANDLE file, QkKnownChunkFn known)
    : CQkGenericStreamBase(QKMETATYPE_UNKNOWNCHUNKS),
      m_file(file),
      m_item{},
      m_known(known),
      m_started(FALSE),
      m_pending(FALSE),
      m_offset(0),
      m_chunkId(0),
      m_bodyLeft(0),
      m_chunkSize(0),
      m_emptyChunks(0) {}

// The stream owns the file handle from construction on.
CQkUnknownChunkStream::~CQkUnknownChunkStream() {
  if (RealHandle()) CloseHandle(m_file);
}

bool CQkUnknownChunkStream::RealHandle() const { return m_file && m_file != INVALID_HANDLE_VALUE; }

// Rewinds and starts a walk. The form type counts as part of the RIFF size, so a size of 100
// leaves 96 bytes for chunks. The counting pass and the delivering pass both start here and so see
// the same chunks.
bool CQkUnknownChunkStream::EnterBody() {
  DWORD id = 0, size = 0, form = 0;
  if (!SeekTo(m_file, 0) || !ReadHeader32(m_file, &id, &size, false) || id != kRiff || !ReadExact(m_file, &form, 4))
    return false;
  m_bodyLeft = size < 4 ? 0 : size - 4;
  m_emptyChunks = 0;
  return true;
}

// Walks to the next chunk to deliver: true with the position at its data, its id and size kept and
// the body left lowered past it; false at the end of the walk.
bool CQkUnknownChunkStream::NextChunk() {
  DWORD id = 0, size = 0;
  // The position must be at a chunk header, so the caller has to pass the data and pad byte of the
  // last chunk before calling again.
  if (!ReadHeader32(m_file, &id, &size, false)) return false;
  while (m_bodyLeft >= 8) {
    // Chunks are padded to even length: a size of 5 takes 6 bytes, and 14 with its header.
    const ULONGLONG padded = ULONGLONG(size) + (size & 1);
    int known = 0;
    if (m_known) {
      const LONGLONG at = Tell(m_file);
      known = m_known(m_file, id);
      SeekTo(m_file, at);  // the callback must not move the walk
    }
    if (known) {
      SkipForward(m_file, padded);
      Reduce(&m_bodyLeft, 8 + padded);
    } else if (size == 0) {
      // The empty chunks are totalled over the whole walk, not in a row; the 51st ends it. Those
      // the callback claims do not count.
      if (++m_emptyChunks > kMaxEmptyChunks) return false;
      Reduce(&m_bodyLeft, 8);
    } else if (size >= 0x80000000u) {
      // The limit keeps the sums made from the size in Read, 8 and 36 bytes more, within 32 bits.
      return false;
    } else {
      m_chunkId = id;
      m_chunkSize = size;
      Reduce(&m_bodyLeft, 8 + padded);
      return true;
    }
    if (m_bodyLeft < 8 || !ReadHeader32(m_file, &id, &size, false)) return false;
  }
  return false;
}

DWORD CQkUnknownChunkStream::CountChunks() {
  DWORD count = 0;
  if (!EnterBody()) return 0;
  while (NextChunk()) {
    ++count;
    SkipForward(m_file, ULONGLONG(m_chunkSize) + (m_chunkSize & 1));
  }
  return count;
}

HRESULT CQkUnknownChunkStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (!pv) return E_INVALIDARG;
  if (cb == 0) {
    if (pcbRead) *pcbRead = 0;
    return E_INVALIDARG;
  }
  BYTE* out = static_cast<BYTE*>(pv);
  ULONG done = 0;
  HRESULT hr = S_OK;
  while (done < cb) {
    if (!m_started) {
      if (m_offset < QKMETA_HEADER_SIZE) {
        // Counting moves the file position, which does no harm because EnterBody rewinds before
        // the first item. A header read in parts is counted again for each part.
        m_header.dwCount = RealHandle() ? CountChunks() : 0;
        const DWORD n = std::min<DWORD>(QKMETA_HEADER_SIZE - m_offset, cb - done);
        std::memcpy(out + done, reinterpret_cast<const BYTE*>(&m_header) + m_offset, n);
        done += n;
        m_offset += n;
        continue;
      }
      // A file that is not RIFF still gives a header with count 0; the failure shows only when
      // reading goes on past it.
      if (RealHandle() && !EnterBody()) {
        hr = QK_E_FILEREAD;
        break;
      }
      m_started = TRUE;
      m_pending = FALSE;
      continue;
    }
    if (!RealHandle()) {
      hr = S_FALSE;
      break;
    }
    if (!m_pending) {
      if (!NextChunk()) {
        hr = S_FALSE;
        break;
      }
      // The item's data is the chunk with its own 8-byte header, without the pad byte.
      m_item = tQKMETAITEMHEADER{QKMETA_HEADER_SIZE, QKMETA_VERSION, QKMETATYPE_UNKNOWNCHUNKS, m_chunkSize + 8};
      m_offset = 0;
      m_pending = TRUE;
    }
    // For a chunk of 5 bytes the item ends at 41: item header at 0 to 27, chunk id and size at 28
    // to 35, data at 36 to 40.
    const DWORD end = 36 + m_chunkSize;
    if (m_offset < QKMETA_HEADER_SIZE) {
      const DWORD n = std::min<DWORD>(QKMETA_HEADER_SIZE - m_offset, cb - done);
      std::memcpy(out + done, reinterpret_cast<const BYTE*>(&m_item) + m_offset, n);
      done += n;
      m_offset += n;
    } else if (m_offset < 36) {
      BYTE head[8];
      PutLe32(head, m_chunkId);
      PutLe32(head + 4, m_chunkSize);
      const DWORD n = std::min<DWORD>(36 - m_offset, cb - done);
      std::memcpy(out + done, head + (m_offset - QKMETA_HEADER_SIZE), n);
      done += n;
      m_offset += n;
    } else {
      const DWORD n = std::min<DWORD>(end - m_offset, cb - done);
      // Data comes from wherever the handle stands, so nothing else may move it between two reads
      // of an item.
      if (!ReadExact(m_file, out + done, n)) {
        hr = QK_E_FILEREAD;
        break;
      }
      done += n;
      m_offset += n;
      // The pad byte is passed but not delivered. Its read may fail without harm, as when the file
      // ends right after an odd chunk.
      if (m_offset == end && (m_chunkSize & 1)) {
        BYTE pad;
        ReadExact(m_file, &pad, 1);
      }
    }
    if (m_offset >= end) m_pending = FALSE;
  }
  if (pcbRead) *pcbRead = done;
  return hr;
}

HRESULT CQkUnknownChunkStream::Seek(LARGE_INTEGER, DWORD origin, ULARGE_INTEGER*) {
  if (!m_file) return QKMETA_E_NOSOURCE;
  if (origin == STREAM_SEEK_CUR) return E_NOTIMPL;
  if (origin == STREAM_SEEK_SET || origin == STREAM_SEEK_END) {
    // Both origins return to the stream header. The file is not touched here; the next Read counts
    // and enters the body again.
    m_offset = 0;
    m_started = FALSE;
    m_pending = FALSE;
  }
  return S_OK;
}

// ---- creation --------------------------------------------------------------------------------------

QK_API HRESULT QkMetaStream_CreateGeneric(tQKLIST* list, GUID type, IStream** stream) {
  if (!list || !stream) return E_INVALIDARG;
  *stream = nullptr;
  auto* s = new (std::nothrow) CQkGenericStream(list, type);
  if (!s) return E_OUTOFMEMORY;
  // Objects start with a count of 0, so this is the reference the caller receives and must
  // release.
  s->AddRef();
  *stream = s;
  return S_OK;
}

QK_API HRESULT QkMetaStream_CreateUnknownChunk(HANDLE file, QkKnownChunkFn known, IStream** stream) {
  if (!file || !stream) return E_INVALIDARG;
  *stream = nullptr;
  if (!known) return E_INVALIDARG;
  // The handle passes to the stream only on success; after a failure the caller still has to close
  // it.
  auto* s = new (std::nothrow) CQkUnknownChunkStream(file, known);
  if (!s) return E_OUTOFMEMORY;
  s->AddRef();
  *stream = s;
  return S_OK;
}
