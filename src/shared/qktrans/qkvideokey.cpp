// Keyframes of video effect instances: the interpolation curves, the sorted keyframe list of a
// filter cache record, what the effect is given for a frame, and the keyframes' stream form.
#include "shared/qktrans/qkvideokey.h"

#include <algorithm>
#include <cstring>

#include "base/qkresult.h"

namespace {

// Readers refuse keyframe headers larger than this, and (in streams that do not know their size)
// states larger than the state cap: such records are damaged.
constexpr DWORD kMaxKeyframeHeader = 65536;
constexpr ULONGLONG kStateCapUnknownSize = 256ull << 20;

// Shared by all records, and read only when Insert gets QKKEYFRAME_PREVIOUS and finds no keyframe
// before the new one.
DWORD g_defaultKeyframeType = 0;

// The caller must keep i within 0 to itemCount - 1. The pointer leads into the list's own storage,
// so don't hold it across a call that inserts, deletes or resizes.
tQKVIDEOKEYFRAME* KeyAt(tQKLIST* list, INT i) {
  return reinterpret_cast<tQKVIDEOKEYFRAME*>(list->items + size_t(i) * list->itemSize);
}

// A null record and a record whose list was not created yet both count as 0, which spares the
// callers both tests.
INT KeyCount(const tQKVIDEOFILTERCACHE* record) {
  return record && record->keyframes ? record->keyframes->itemCount : 0;
}

// The number of keyframes at or before t (the index of the first one after t).
INT UpperBound(tQKLIST* list, LONGLONG t) {
  // Binary search over a list sorted by time: items below lo are at or before t, items from hi on
  // are after it. With times 0, 10, 10, 20 and t = 10 it tries index 2, then 3, and returns 3, so
  // equal times all fall before the result.
  INT lo = 0, hi = list->itemCount;
  while (lo < hi) {
    const INT mid = lo + (hi - lo) / 2;
    if (KeyAt(list, mid)->time <= t)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The last keyframe at or before t and the first one after it; -1 for none.
void Segment(tQKLIST* list, LONGLONG t, INT* before, INT* after) {
  // With times 0, 10, 20: t = 10 gives before 1 and after 2, t = 25 gives 2 and -1, t = -5 gives
  // -1 and 0. A null list gives -1 for both.
  const INT ub = list ? UpperBound(list, t) : 0;
  const INT n = list ? list->itemCount : 0;
  *before = ub - 1;
  *after = ub < n ? ub : -1;
}

// Writes a keyframe's state block to the stream.
HRESULT WriteState(IStream* stream, const tQKVIDEOKEYFRAME& kf) {
  // Must come before the lock: GlobalLock returns null for a block of zero bytes, which would turn
  // an empty state into an error.
  if (kf.stateSize == 0) return S_OK;
  const void* p = kf.state ? GlobalLock(kf.state) : nullptr;
  // A missing handle with a size above 0 ends here too, not only a failed lock.
  if (p == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = qk::WriteAll(stream, p, kf.stateSize);
  GlobalUnlock(kf.state);
  return hr;
}

// Two scratch streams, rewound, holding the states A and B.
struct StatePair {
  IStream* a = nullptr;
  IStream* b = nullptr;
  StatePair() = default;
  // Not copyable, since two pairs would release the same streams twice.
  StatePair(const StatePair&) = delete;
  StatePair& operator=(const StatePair&) = delete;
  ~StatePair() {
    if (a) a->Release();
    if (b) b->Release();
  }
  // If the second stream fails, the first stays in a and the destructor releases it.
  HRESULT Create() {
    HRESULT hr = qk::NewMemoryStream(&a);
    if (SUCCEEDED(hr)) hr = qk::NewMemoryStream(&b);
    return hr;
  }
  // Meant for a freshly created pair: the states are written from the current positions and the
  // streams are never truncated. Both are rewound at the end, because writing leaves the position
  // behind the last byte and a reader would find nothing.
  HRESULT Fill(const tQKVIDEOKEYFRAME& ka, const tQKVIDEOKEYFRAME& kb) {
    HRESULT hr = WriteState(a, ka);
    if (SUCCEEDED(hr)) hr = WriteState(b, kb);
    if (SUCCEEDED(hr)) hr = qk::RewindStream(a);
    if (SUCCEEDED(hr)) hr = qk::RewindStream(b);
    return hr;
  }
};

// The state of one keyframe into out: as it is when states are held, else through the effect's
// interpolation of the keyframe with itself.
HRESULT WriteSingle(tQKVIDEOFILTERCACHE* record, IStream* out, const tQKVIDEOKEYFRAME& kf) {
  // Held states are tested first, so they can be written even when the record has no keyframe
  // target.
  if (record->flags & QKVFC_HOLDSTATE) return WriteState(out, kf);
  if (record->keyTarget == nullptr) return E_NOINTERFACE;
  StatePair pair;
  HRESULT hr = pair.Create();
  // The same state goes into two separate streams because each stream has just one read position.
  if (SUCCEEDED(hr)) hr = pair.Fill(kf, kf);
  if (FAILED(hr)) return hr;
  return record->keyTarget->Interpolate(out, pair.a, pair.b, 0.0);
}

// The amount at v (0 to 1 through a segment) for the segment's interpolation type.
DOUBLE Curve(DOUBLE v, DWORD type) {
  // Each curve runs from 0 at v = 0 to 1 at v = 1. At v = 0.25 ease-in gives 0.0625, ease-out
  // 0.4375, smooth 0.15625 and sharp 0.4375. v is not limited here; SegmentAmount does that for
  // its own calls.
  switch (type) {
    case QKKEYFRAME_HOLD: return v < 1.0 ? 0.0 : 1.0;
    case QKKEYFRAME_EASEIN: return v * v;
    case QKKEYFRAME_EASEOUT: return 1.0 - (1.0 - v) * (1.0 - v);
    case QKKEYFRAME_SMOOTH: return 3.0 * v * v - 2.0 * v * v * v;
    case QKKEYFRAME_SHARP: return 4.0 * v * v * v - 6.0 * v * v + 3.0 * v;
    // Linear, and also the answer for types not listed above.
    default: return v;
  }
}

// The curve amount for t between keyframes a and b (a before b): times clamped into the effect's
// length when there is one, t into the segment.
DOUBLE SegmentAmount(const tQKVIDEOKEYFRAME& a, const tQKVIDEOKEYFRAME& b, LONGLONG t, LONGLONG length) {
  // With keyframes at -100 and 100 and a length of 50, the segment becomes 0 to 50, so t = 25 is
  // halfway (v = 0.5) and not at 0.625 of the unclamped distance.
  LONGLONG t0 = a.time, t1 = b.time;
  if (length != -1) {
    // The inner max keeps the upper bound at 0 or more: std::clamp is undefined when its bounds
    // are reversed, as a negative length other than -1 would make them.
    t0 = std::clamp<LONGLONG>(t0, 0, std::max<LONGLONG>(length, 0));
    t1 = std::clamp<LONGLONG>(t1, 0, std::max<LONGLONG>(length, 0));
  }
  // Keeps v within 0 to 1; the max again guards the order of the bounds.
  t = std::clamp(t, t0, std::max(t0, t1));
  // Both keyframes may land on the same end after clamping. The answer is then the first state,
  // and the division by zero below is avoided.
  if (t1 == t0) return 0.0;
  // In doubles: keyframe times from streams may lie further apart than a 64-bit difference holds.
  return Curve((DOUBLE(t) - DOUBLE(t0)) / (DOUBLE(t1) - DOUBLE(t0)), a.type);
}

}  // namespace

namespace qk {

HRESULT NewMemoryStream(IStream** stream) {
  *stream = nullptr;
  // TRUE makes the stream free its memory block with its last release, so callers only release the
  // stream.
  const HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream);
  if (FAILED(hr)) return hr;
  // Success with a null stream is turned into a failure, so callers can use the pointer after
  // testing the result alone.
  return *stream ? S_OK : E_OUTOFMEMORY;
}

HRESULT RewindStream(IStream* stream) {
  LARGE_INTEGER zero = {};
  return stream->Seek(zero, STREAM_SEEK_SET, nullptr);
}

HRESULT CreateKeyframeList(tQKLIST** list) {
  return QkList_CreateExZ(list, sizeof(tQKVIDEOKEYFRAME), 4, 4, QKLIST_ANYTHREAD | QKLIST_ITEMS);
}

void DestroyKeyframeList(tQKLIST* list) {
  if (list == nullptr) return;
  for (INT i = 0; i < list->itemCount; ++i) {
    tQKVIDEOKEYFRAME* kf = KeyAt(list, i);
    // The states go before the list, because their handles can be reached only through its items.
    if (kf->state) GlobalFree(kf->state);
    kf->state = nullptr;
  }
  QkList_Destroy(list);
}

HRESULT ReadExact(IStream* stream, void* p, ULONG n) {
  if (n == 0) return S_OK;
  ULONG got = 0;
  // A stream may report success for a short read at its end, so the count is compared too: 20
  // bytes got of 28 asked is QK_E_FILEREAD. The buffer may then be partly filled.
  const HRESULT hr = stream->Read(p, n, &got);
  if (FAILED(hr)) return hr;
  return got == n ? S_OK : QK_E_FILEREAD;
}

bool StreamHolds(IStream* stream, ULONGLONG n, ULONGLONG cap) {
  STATSTG st = {};
  ULARGE_INTEGER pos = {};
  LARGE_INTEGER zero = {};
  // Both the size and the position are needed; if either call fails, the cap decides.
  if (SUCCEEDED(stream->Stat(&st, STATFLAG_NONAME)) && SUCCEEDED(stream->Seek(zero, STREAM_SEEK_CUR, &pos))) {
    if (st.pwcsName) CoTaskMemFree(st.pwcsName);
    // The position is tested first so that the unsigned subtraction can't wrap. At position 90 of
    // 100 bytes, n = 10 fits and n = 11 does not.
    return pos.QuadPart <= st.cbSize.QuadPart && n <= st.cbSize.QuadPart - pos.QuadPart;
  }
  return n <= cap;
}

HRESULT SkipBytes(IStream* stream, ULONGLONG n) {
  if (n == 0) return S_OK;
  // Seeking past the end can succeed, which would make a truncated record look complete, so the
  // remaining length is checked first. The largest possible cap lets streams of unknown size
  // through to the seek.
  if (!StreamHolds(stream, n, ~0ull)) return QK_E_FILEREAD;
  LARGE_INTEGER move;
  move.QuadPart = LONGLONG(n);
  const HRESULT hr = stream->Seek(move, STREAM_SEEK_CUR, nullptr);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT WriteAll(IStream* stream, const void* p, ULONG n) {
  if (n == 0) return S_OK;
  ULONG put = 0;
  const HRESULT hr = stream->Write(p, n, &put);
  if (FAILED(hr)) return hr;
  return put == n ? S_OK : STG_E_MEDIUMFULL;
}

// Reads a keyframe header: its size, then the rest of it (fields beyond a shorter header are 0,
// bytes beyond the known 28 are passed over).
static HRESULT ReadKeyframeHeader(IStream* stream, BYTE (&header)[QKKEYFRAME_HEADER_SIZE]) {
  // Offsets in the header: size 0, time 4, type 12, value 16, flags 20, state size 24. A header of
  // 16 bytes leaves value, flags and state size at 0, so no state follows it; one of 40 bytes has
  // its last 12 skipped.
  std::memset(header, 0, sizeof header);
  DWORD size = 0;
  HRESULT hr = ReadExact(stream, &size, 4);
  if (FAILED(hr)) return QK_E_FILEREAD;
  // The size counts its own 4 bytes. A smaller number would make known - 4 below wrap to a huge
  // length.
  if (size < 4 || size > kMaxKeyframeHeader) return QK_E_FILEREAD;
  std::memcpy(header, &size, 4);
  const DWORD known = std::min<DWORD>(size, QKKEYFRAME_HEADER_SIZE);
  hr = ReadExact(stream, header + 4, known - 4);
  if (SUCCEEDED(hr)) hr = SkipBytes(stream, size - known);
  return FAILED(hr) ? QK_E_FILEREAD : S_OK;
}

static DWORD HeaderU32(const BYTE* header, size_t offset) {
  DWORD v;
  // Copied rather than cast, since a byte buffer promises no alignment for a DWORD.
  std::memcpy(&v, header + offset, 4);
  return v;
}

// On success the stream stands right behind the last record, ready for whatever follows the
// keyframes.
HRESULT SkipKeyframes(IStream* stream, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    BYTE header[QKKEYFRAME_HEADER_SIZE];
    HRESULT hr = ReadKeyframeHeader(stream, header);
    if (SUCCEEDED(hr)) hr = SkipBytes(stream, HeaderU32(header, 24));
    if (FAILED(hr)) return QK_E_FILEREAD;
  }
  return S_OK;
}

}  // namespace qk

DOUBLE QkVideoKeyframe_Interpolation(LONGLONG t, LONGLONG t0, LONGLONG span, DWORD type) {
  // t is not clamped to the segment: t0 = 10, span = 20 and t = 15 give v = 0.25, while t = 50
  // gives v = 2, which ease-in turns into 4.
  if (span == 0) return 0.0;
  return Curve((DOUBLE(t) - DOUBLE(t0)) / DOUBLE(span), type);
}

void QkVideoKeyframe_SetDefaultKeyframeType(DWORD type) { g_defaultKeyframeType = type; }

INT QkVideoKeyframe_Find(tQKVIDEOFILTERCACHE* record, tQKVIDEOKEYFRAME* keyframe, LONGLONG time, LONGLONG length) {
  const INT n = KeyCount(record);
  if (n == 0) return -1;
  tQKLIST* list = record->keyframes;
  INT before, after;
  Segment(list, time, &before, &after);
  // At most two items are looked at, the neighbours of the time. Among keyframes of equal time the
  // last one is found. With a length, keyframes at -5 and 10 answer time 0 with index 0, and
  // keyframes at 50 and 150 answer time 100 of length 100 with index 1.
  const INT first = before >= 0 ? before : 0;
  const INT last = after >= 0 ? after : n - 1;
  for (INT i = first; i <= last; ++i) {
    const tQKVIDEOKEYFRAME* cur = KeyAt(list, i);
    INT answer = -1;
    if (length != -1) {
      // A keyframe before the start stands at the start.
      if (time == 0 && i > first && KeyAt(list, i - 1)->time < 0 && cur->time >= 0) answer = i - 1;
      // The first keyframe after the end stands at the end.
      if (answer < 0 && time == length && cur->time > length) time = cur->time;
    }
    if (answer < 0 && cur->time == time) answer = i;
    if (answer >= 0) {
      // A plain copy of the item: its state handle still belongs to the list, so the caller must
      // not free it.
      if (keyframe) *keyframe = *KeyAt(list, answer);
      return answer;
    }
  }
  return -1;
}

HRESULT QkVideoKeyframe_FindNeighbors(tQKVIDEOFILTERCACHE* record, INT* previous, INT* next, LONGLONG time) {
  INT before = -1, after = -1;
  // A null or empty record is no error here; it reports -1 on both sides with S_OK. Either output
  // pointer may be null.
  if (KeyCount(record) > 0) Segment(record->keyframes, time, &before, &after);
  if (previous) *previous = before;
  if (next) *next = after;
  return S_OK;
}

HRESULT QkVideoKeyframe_Insert(tQKVIDEOFILTERCACHE* record, LONGLONG time, DWORD type, DWORD flags, IStream* source,
                               const void* sourceBytes, DWORD size, INT* outIndex, BOOL replace) {
  if (outIndex) *outIndex = -1;
  if (record == nullptr) return E_POINTER;
  if (record->keyframes == nullptr) {
    const HRESULT hr = qk::CreateKeyframeList(&record->keyframes);
    if (FAILED(hr)) return hr;
  }
  // Allocated even for size 0, so an inserted keyframe always has a handle. The block is zeroed
  // because without a source its contents stay as they are here.
  HGLOBAL state = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  if (state == nullptr) return E_OUTOFMEMORY;
  if (size > 0 && (source || sourceBytes)) {
    void* p = GlobalLock(state);
    HRESULT hr = p ? S_OK : E_OUTOFMEMORY;
    if (p && source)
      hr = qk::ReadExact(source, p, size);
    else if (p)
      std::memcpy(p, sourceBytes, size);
    if (p) GlobalUnlock(state);
    if (FAILED(hr)) {
      GlobalFree(state);
      return hr;
    }
  }
  tQKLIST* list = record->keyframes;
  // The old keyframe is removed only once the new state is complete, so a failed read leaves it in
  // place. Length -1 switches the end rules off: only an exactly equal time is replaced.
  if (replace) {
    const INT old = QkVideoKeyframe_Find(record, nullptr, time, -1);
    if (old >= 0) {
      if (KeyAt(list, old)->state) GlobalFree(KeyAt(list, old)->state);
      QkList_DeleteList(list, old, 1, FALSE);
    }
  }
  // Searched after the removal, which may have shifted the indexes.
  const INT pos = UpperBound(list, time);
  // Resolved once and stored, so a later change of the previous keyframe or of the default does
  // not reach this one.
  if (type == QKKEYFRAME_PREVIOUS) type = pos > 0 ? KeyAt(list, pos - 1)->type : g_defaultKeyframeType;
  tQKVIDEOKEYFRAME kf = {};
  kf.time = time;
  kf.stateSize = size;
  kf.state = state;
  kf.type = type;
  kf.value = 0.0f;
  kf.flags = flags;
  const HRESULT hr = QkList_InsertList(list, pos, &kf, 1);
  if (FAILED(hr)) {
    // Until the insertion succeeds the block belongs to this function; afterwards the list item
    // owns it.
    GlobalFree(state);
    return hr;
  }
  if (outIndex) *outIndex = pos;
  return S_OK;
}

HRESULT QkVideoKeyframe_GetValueAt(tQKVIDEOFILTERCACHE* record, IStream* out, LONGLONG time, LONGLONG length) {
  if (record == nullptr || out == nullptr) return E_POINTER;
  const INT n = KeyCount(record);
  // Without keyframes the effect's own present state is the answer.
  if (n == 0) return record->keyTarget ? record->keyTarget->SaveState(out) : E_NOINTERFACE;
  tQKVIDEOKEYFRAME found;
  // Asked before the interpolation, so a keyframe at the time, or one standing at an end by the
  // length rules, gives its own state rather than a mix.
  if (QkVideoKeyframe_Find(record, &found, time, length) >= 0) return WriteSingle(record, out, found);
  tQKLIST* list = record->keyframes;
  INT before, after;
  Segment(list, time, &before, &after);
  // Before the first keyframe its state holds, and after the last one that one's.
  if (before < 0) return WriteSingle(record, out, *KeyAt(list, 0));
  if (after < 0) return WriteSingle(record, out, *KeyAt(list, n - 1));
  // Tested only here because WriteSingle makes its own test, and held states need no target there.
  if (record->keyTarget == nullptr) return E_NOINTERFACE;
  const tQKVIDEOKEYFRAME a = *KeyAt(list, before), b = *KeyAt(list, after);
  StatePair pair;
  HRESULT hr = pair.Create();
  if (SUCCEEDED(hr)) hr = pair.Fill(a, b);
  if (FAILED(hr)) return hr;
  return record->keyTarget->Interpolate(out, pair.a, pair.b, SegmentAmount(a, b, time, length));
}

void QkVideoKeyframe_SetTransformParam(tQKVIDEOFILTERCACHE* record, LONGLONG time, LONGLONG length) {
  if (record == nullptr || record->keyTarget == nullptr) return;
  const LONGLONG t = (record->flags & QKVFC_HOLDSTATE) ? 0 : time;
  // Recorded before the work below, so it changes even when the state can't be produced or loaded.
  record->paramTime = t;
  IStream* stream = nullptr;
  if (FAILED(qk::NewMemoryStream(&stream))) return;
  // GetValueAt leaves the stream at its end; without the rewind LoadState would start behind the
  // data.
  if (SUCCEEDED(QkVideoKeyframe_GetValueAt(record, stream, t, length)) && SUCCEEDED(qk::RewindStream(stream)))
    record->keyTarget->LoadState(stream);
  stream->Release();
}

INT QkVideoKeyframe_InsertSmart(tQKVIDEOFILTERCACHE* record, LONGLONG time, LONGLONG length) {
  if (record == nullptr || record->keyTarget == nullptr) return -1;
  // The length rules apply, so time 0 is also refused when a keyframe before the start stands in
  // for it.
  if (QkVideoKeyframe_Find(record, nullptr, time, length) >= 0) return -1;
  IStream* stream = nullptr;
  if (FAILED(qk::NewMemoryStream(&stream))) return -1;
  INT index = -1;
  ULARGE_INTEGER end = {};
  LARGE_INTEGER zero = {};
  // The order of this chain matters: the position after writing is the state's size, it must fit
  // the DWORD that Insert takes, and only then is the stream rewound for Insert to read.
  if (SUCCEEDED(QkVideoKeyframe_GetValueAt(record, stream, time, length)) &&
      SUCCEEDED(stream->Seek(zero, STREAM_SEEK_CUR, &end)) && end.QuadPart <= 0xFFFFFFFFull &&
      SUCCEEDED(qk::RewindStream(stream)) &&
      FAILED(QkVideoKeyframe_Insert(record, time, QKKEYFRAME_PREVIOUS, 0, stream, nullptr, DWORD(end.QuadPart),
                                    &index, FALSE)))
    index = -1;
  stream->Release();
  return index;
}

HRESULT QkVideoKeyframe_Persist(IStream* stream, tQKLIST* keyframes, INT first, INT count) {
  // Comes before the null tests, so saving no keyframes works without a list.
  if (count == 0) return S_OK;
  if (stream == nullptr) return E_POINTER;
  // Written as itemCount - first because first + count could overflow.
  if (keyframes == nullptr || first < 0 || count < 0 || first > keyframes->itemCount ||
      count > keyframes->itemCount - first)
    return E_INVALIDARG;
  for (INT i = first; i < first + count; ++i) {
    const tQKVIDEOKEYFRAME& kf = *KeyAt(keyframes, i);
    BYTE header[QKKEYFRAME_HEADER_SIZE];
    const DWORD headerSize = QKKEYFRAME_HEADER_SIZE;
    // Cleared in a copy, so the keyframe in memory keeps these bits: flags 0x7 are saved as 0x1.
    const DWORD flags = kf.flags & ~QKKEYFRAME_UNSAVED_FLAGS;
    // Field by field, because the stream form is packed: the time sits at offset 4 with no
    // padding, and the 48-byte item also holds a handle that means nothing in a stream.
    std::memcpy(header + 0, &headerSize, 4);
    std::memcpy(header + 4, &kf.time, 8);
    std::memcpy(header + 12, &kf.type, 4);
    std::memcpy(header + 16, &kf.value, 4);
    std::memcpy(header + 20, &flags, 4);
    std::memcpy(header + 24, &kf.stateSize, 4);
    HRESULT hr = qk::WriteAll(stream, header, sizeof header);
    if (SUCCEEDED(hr)) hr = WriteState(stream, kf);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT QkVideoKeyframe_Load(tQKLIST* keyframes, IStream* stream, INT count) {
  if (count <= 0) return S_OK;
  if (keyframes == nullptr || stream == nullptr) return E_POINTER;
  // KeyAt casts the items, so a list with another item size must not get further.
  if (keyframes->itemSize != sizeof(tQKVIDEOKEYFRAME)) return E_INVALIDARG;
  // Items are appended in stream order without sorting, and the searches rely on that order being
  // by time. After a failure the keyframes read so far remain in the list.
  for (INT i = 0; i < count; ++i) {
    BYTE header[QKKEYFRAME_HEADER_SIZE];
    HRESULT hr = qk::ReadKeyframeHeader(stream, header);
    if (FAILED(hr)) return hr;
    tQKVIDEOKEYFRAME kf = {};
    std::memcpy(&kf.time, header + 4, 8);
    std::memcpy(&kf.type, header + 12, 4);
    std::memcpy(&kf.value, header + 16, 4);
    std::memcpy(&kf.flags, header + 20, 4);
    std::memcpy(&kf.stateSize, header + 24, 4);
    // A state longer than the stream can hold is a damaged record: refused before allocating.
    if (!qk::StreamHolds(stream, kf.stateSize, kStateCapUnknownSize)) return QK_E_FILEREAD;
    const INT n = keyframes->itemCount;
    // Room is made before the state is allocated, so the final store can't fail. The error paths
    // below set the count back to n, which removes the unfilled item.
    hr = QkList_ArrayForceItemCount(keyframes, n + 1, FALSE);
    if (FAILED(hr)) return hr;
    kf.state = GlobalAlloc(GMEM_MOVEABLE, kf.stateSize);
    if (kf.state == nullptr) {
      QkList_ArrayForceItemCount(keyframes, n, FALSE);
      return E_OUTOFMEMORY;
    }
    if (kf.stateSize > 0) {
      void* p = GlobalLock(kf.state);
      hr = p ? qk::ReadExact(stream, p, kf.stateSize) : E_OUTOFMEMORY;
      if (p) GlobalUnlock(kf.state);
      if (FAILED(hr)) {
        GlobalFree(kf.state);
        QkList_ArrayForceItemCount(keyframes, n, FALSE);
        return hr;
      }
    }
    *KeyAt(keyframes, n) = kf;
  }
  return S_OK;
}

HRESULT QkVideoPlugin_ApplyKeyframes(IQkVideoKeyframeTarget* target, tQKVIDEOFILTERCACHE* record, LONGLONG time,
                                     LONGLONG offset, LONGLONG length) {
  if (target == nullptr) return E_POINTER;
  StatePair pair;
  HRESULT hr = pair.Create();
  if (FAILED(hr)) {
    // Without streams there is nothing to hand over, so the target is told to run without
    // keyframes.
    target->SetKeyframesActive(FALSE);
    return hr;
  }
  const INT n = KeyCount(record);
  // With no keyframes the target gets no call at all.
  if (n == 0) return S_OK;
  target->SetKeyframesActive(TRUE);
  const LONGLONG t = LONGLONG(ULONGLONG(time) - ULONGLONG(offset));  // wraps rather than overflows
  tQKLIST* list = record->keyframes;
  tQKVIDEOKEYFRAME a, b;
  DOUBLE amount = 0.0;
  INT before, after;
  Segment(list, t, &before, &after);
  // The same order of cases as in GetValueAt. When one keyframe decides, a and b are equal and the
  // amount stays 0.
  if (QkVideoKeyframe_Find(record, &a, t, length) >= 0) {
    b = a;
  } else if (before < 0) {
    a = b = *KeyAt(list, 0);
  } else if (after < 0) {
    a = b = *KeyAt(list, n - 1);
  } else {
    a = *KeyAt(list, before);
    b = *KeyAt(list, after);
    amount = SegmentAmount(a, b, t, length);
  }
  hr = pair.Fill(a, b);
  if (FAILED(hr)) return hr;
  // The pair drops its references on return, so a target that reads the streams later must hold
  // its own.
  target->SetKeyframeStates(pair.a, pair.b);
  target->SetAmount(amount);
  return S_OK;
}

HRESULT QkVideoPlugin_ApplyCookedKeyframes(IQkVideoKeyframeTarget* target, const void* stateA, DWORD sizeA,
                                           const void* stateB, DWORD sizeB, DOUBLE amount) {
  if (target == nullptr) return E_POINTER;
  // A null state is accepted when its size is 0.
  if ((sizeA && stateA == nullptr) || (sizeB && stateB == nullptr)) return E_POINTER;
  StatePair pair;
  HRESULT hr = pair.Create();
  if (FAILED(hr)) {
    target->SetKeyframesActive(FALSE);
    return hr;
  }
  target->SetKeyframesActive(TRUE);
  hr = qk::WriteAll(pair.a, stateA, sizeA);
  if (SUCCEEDED(hr)) hr = qk::WriteAll(pair.b, stateB, sizeB);
  if (SUCCEEDED(hr)) hr = qk::RewindStream(pair.a);
  if (SUCCEEDED(hr)) hr = qk::RewindStream(pair.b);
  if (FAILED(hr)) return hr;
  target->SetKeyframeStates(pair.a, pair.b);
  // Passed on as given: no curve and no limit to 0 to 1 is applied.
  target->SetAmount(amount);
  return S_OK;
}
