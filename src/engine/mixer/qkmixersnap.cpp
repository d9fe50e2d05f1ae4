// Snapshot records of a virtual bus: buffers that collect a copy of what the bus renders.
//
// The render path feeds them and must neither allocate nor wait: each record's buffer is
// reserved on the control thread (when it is registered with a prepared bus, or when the bus is
// prepared) for the bus's queued blocks. A block that does not fit is dropped and counted; a
// block whose format differs from frames still waiting in the record is refused and counted, so
// stored frames are never read back as if they had another format.
#include <cstring>
#include <thread>

#include "audio/formats/qkaudiocopy.h"
#include "base/qkmemory.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

namespace {
bool SameSnapshotFormat(const WAVEFORMATEX* a, const WAVEFORMATEX* b) {
  if (a->wFormatTag != b->wFormatTag || a->nChannels != b->nChannels || a->nSamplesPerSec != b->nSamplesPerSec ||
      a->wBitsPerSample != b->wBitsPerSample || a->nBlockAlign != b->nBlockAlign)
    return false;
  if (a->wFormatTag != 0xFFFE) return true;
  auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(a);
  auto* y = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(b);
  return std::memcmp(&x->SubFormat, &y->SubFormat, sizeof(GUID)) == 0 &&
         x->Samples.wValidBitsPerSample == y->Samples.wValidBitsPerSample;
}

void TakeFormat(tQKSNAPSHOT* r, const WAVEFORMATEX* f) {
  std::memset(&r->format, 0, sizeof(r->format));
  std::memcpy(&r->format, f, f->wFormatTag == 0xFFFE ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
  r->pFormat = reinterpret_cast<WAVEFORMATEX*>(&r->format);
}
}  // namespace

void QkSnapshot_Init(tQKSNAPSHOT* record) {
  if (record == nullptr) return;
  std::memset(record, 0, sizeof(*record));
  record->pFormat = reinterpret_cast<WAVEFORMATEX*>(&record->format);
}

HRESULT QkSnapshot_Attach(tQKSNAPSHOT* record, IQKMixerIn* bus) {
  if (record == nullptr || bus == nullptr) return E_POINTER;
  if (record->pBus) return E_UNEXPECTED;
  bus->AddRef();
  record->pBus = bus;
  HRESULT hr = bus->AddSnapshot(record);
  if (hr != S_OK) {
    record->pBus = nullptr;
    bus->Release();
  }
  return hr;
}

void QkSnapshot_Destroy(tQKSNAPSHOT* record) {
  if (record == nullptr) return;
  if (record->pBus) {
    record->pBus->RemoveSnapshot(record);
    record->pBus->Release();
  }
  qk::GlobalFreeLocked(record->pRaw);
  QkSnapshot_Init(record);
}

// ---- a bus's records (virtual and hardware busses keep one list each) -------------------------------

bool QkSnapshots_Reserve(tQKSNAPSHOT* r, SIZE_T bytes) {
  if (bytes == 0) return false;
  if (r->pRaw && r->cbData >= bytes) return true;
  void* raw = qk::GlobalAllocLocked(bytes + 15);
  if (raw == nullptr) return false;
  BYTE* data = reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t(15));
  if (r->stored > 0 && r->pData && r->pFormat->nBlockAlign != 0) {
    SIZE_T align = r->pFormat->nBlockAlign;
    std::memcpy(data, r->pData + static_cast<SIZE_T>(r->readOffset) * align, static_cast<SIZE_T>(r->stored) * align);
  }
  qk::GlobalFreeLocked(r->pRaw);
  r->pRaw = raw;
  r->pData = data;
  r->cbData = bytes;
  r->readOffset = 0;
  r->capacity = r->pFormat->nBlockAlign ? static_cast<DWORD>(bytes / r->pFormat->nBlockAlign) : 0;
  return true;
}

namespace {
// The control thread's hold of a list: waits for a feed in progress to end.
struct SnapshotListHold {
  tQKSNAPSHOTLIST* list;
  explicit SnapshotListHold(tQKSNAPSHOTLIST* l) : list(l) {
    while (__atomic_exchange_n(&list->busy, 1, __ATOMIC_ACQUIRE) != 0) std::this_thread::yield();
  }
  ~SnapshotListHold() { __atomic_store_n(&list->busy, 0, __ATOMIC_RELEASE); }
  SnapshotListHold(const SnapshotListHold&) = delete;
  SnapshotListHold& operator=(const SnapshotListHold&) = delete;
};

bool Listed(const tQKSNAPSHOTLIST* list, const void* record) {
  for (INT i = 0; i < list->count; ++i)
    if (list->items[i] == record) return true;
  return false;
}
}  // namespace

HRESULT QkSnapshots_Add(tQKSNAPSHOTLIST* list, void* record, SIZE_T bytes) {
  auto* r = static_cast<tQKSNAPSHOT*>(record);
  if (r == nullptr) return S_FALSE;
  {
    SnapshotListHold hold(list);
    if (Listed(list, r)) return S_FALSE;
    if (list->count >= tQKSNAPSHOTLIST::kMax) return E_OUTOFMEMORY;
  }
  // Not listed yet: no feed touches the record while its buffer is made.
  if (bytes != 0 && !QkSnapshots_Reserve(r, bytes)) return E_OUTOFMEMORY;
  SnapshotListHold hold(list);
  if (Listed(list, r)) return S_FALSE;
  if (list->count >= tQKSNAPSHOTLIST::kMax) return E_OUTOFMEMORY;
  list->items[list->count++] = r;
  return S_OK;
}

HRESULT QkSnapshots_Remove(tQKSNAPSHOTLIST* list, void* record) {
  if (record == nullptr) return S_FALSE;
  SnapshotListHold hold(list);
  for (INT i = 0; i < list->count; ++i) {
    if (list->items[i] != record) continue;
    for (INT j = i + 1; j < list->count; ++j) list->items[j - 1] = list->items[j];
    list->items[--list->count] = nullptr;
    return S_OK;
  }
  return S_FALSE;
}

void QkSnapshots_ReserveAll(tQKSNAPSHOTLIST* list, SIZE_T bytes) {
  SnapshotListHold hold(list);
  for (INT i = 0; i < list->count; ++i) {
    tQKSNAPSHOT* r = list->items[i];
    if (r == nullptr) continue;
    // A client may be taking frames out of the buffer that is about to be replaced.
    while (__atomic_exchange_n(&r->busy, 1, __ATOMIC_ACQUIRE) != 0) std::this_thread::yield();
    QkSnapshots_Reserve(r, bytes);
    __atomic_store_n(&r->busy, 0, __ATOMIC_RELEASE);
  }
}

void QkSnapshots_Clear(tQKSNAPSHOTLIST* list) {
  SnapshotListHold hold(list);
  for (INT i = 0; i < list->count; ++i) list->items[i] = nullptr;
  list->count = 0;
}

// Render thread: copies only into the reserved buffers, and waits for nobody.
HRESULT QkSnapshots_Feed(tQKSNAPSHOTLIST* list, const WAVEFORMATEX* format, const void* samples, DWORD frames) {
  if (__atomic_exchange_n(&list->busy, 1, __ATOMIC_ACQUIRE) != 0) {
    __atomic_fetch_add(&list->dropped, frames, __ATOMIC_RELAXED);  // the list is being changed
    return S_FALSE;
  }
  struct ListRelease {
    tQKSNAPSHOTLIST* list;
    ~ListRelease() { __atomic_store_n(&list->busy, 0, __ATOMIC_RELEASE); }
  } listRelease{list};
  tQKSNAPSHOT* const* items = list->items;
  const INT count = list->count;
  if (count == 0) return S_FALSE;
  if (format == nullptr || samples == nullptr) return E_POINTER;
  if (format->nBlockAlign == 0) return E_INVALIDARG;
  bool fed = false, refused = false;
  for (INT i = 0; i < count; ++i) {
    tQKSNAPSHOT* r = items[i];
    if (r == nullptr) continue;
    if (__atomic_exchange_n(&r->busy, 1, __ATOMIC_ACQUIRE) != 0) {
      r->dropped += frames;  // a reader is taking frames out right now: never wait for it
      continue;
    }
    struct Release {
      tQKSNAPSHOT* r;
      ~Release() { __atomic_store_n(&r->busy, 0, __ATOMIC_RELEASE); }
    } release{r};
    if (r->pData == nullptr) {
      r->dropped += frames;
      continue;
    }
    if (r->stored > 0 && !SameSnapshotFormat(r->pFormat, format)) {
      ++r->refused;
      refused = true;
      continue;
    }
    SIZE_T align = format->nBlockAlign;
    if (r->stored == 0) {
      TakeFormat(r, format);
      r->readOffset = 0;
      r->capacity = static_cast<DWORD>(r->cbData / align);
    } else if (r->readOffset > 0) {
      std::memmove(r->pData, r->pData + static_cast<SIZE_T>(r->readOffset) * align,
                   static_cast<SIZE_T>(r->stored) * align);
      r->readOffset = 0;
    }
    DWORD room = r->capacity > r->stored ? r->capacity - r->stored : 0;
    DWORD take = frames < room ? frames : room;
    r->dropped += frames - take;
    if (take > 0) {
      HRESULT hr = QkAudio_Copy(r->pFormat, r->pData + static_cast<SIZE_T>(r->stored) * align, format, samples,
                                static_cast<LONG>(take), 1.0f);
      if (FAILED(hr)) return hr;
      r->stored += take;
    }
    fed = true;
  }
  if (fed) return S_OK;
  return refused ? E_INVALIDARG : S_FALSE;
}

// ---- the virtual bus ------------------------------------------------------------------------------

SIZE_T CQKVMixerIn::SnapshotBytes() const {
  return static_cast<SIZE_T>(m_format.nBlockAlign) * m_blockSize * (m_queuedBlocks ? m_queuedBlocks : 1);
}

void CQKVMixerIn::ReserveSnapshots() { QkSnapshots_ReserveAll(&m_snapshots, SnapshotBytes()); }

HRESULT CQKVMixerIn::AddSnapshot(void* record) {
  SIZE_T bytes = (Flags() & QKBUS_PREPARED) ? SnapshotBytes() : 0;
  if ((Flags() & QKBUS_PREPARED) && bytes == 0) return E_OUTOFMEMORY;
  return QkSnapshots_Add(&m_snapshots, record, bytes);
}

HRESULT CQKVMixerIn::RemoveSnapshot(void* record) { return QkSnapshots_Remove(&m_snapshots, record); }

HRESULT CQKVMixerIn::FeedSnapshots(const WAVEFORMATEX* format, const void* samples, DWORD, DWORD frames) {
  return QkSnapshots_Feed(&m_snapshots, format, samples, frames);
}

// ---- the hardware bus -----------------------------------------------------------------------------

SIZE_T CQKMixerIn::SnapshotBytes() const {
  return static_cast<SIZE_T>(m_format.nBlockAlign) * (static_cast<SIZE_T>(m_mixFrames) + m_secondFrames);
}

HRESULT CQKMixerIn::AddSnapshot(void* record) {
  SIZE_T bytes = (Flags() & QKBUS_PREPARED) ? SnapshotBytes() : 0;
  if ((Flags() & QKBUS_PREPARED) && bytes == 0) return E_OUTOFMEMORY;
  return QkSnapshots_Add(&m_snapshots, record, bytes);
}

HRESULT CQKMixerIn::RemoveSnapshot(void* record) { return QkSnapshots_Remove(&m_snapshots, record); }

HRESULT CQKMixerIn::FeedSnapshots(const WAVEFORMATEX* format, const void* samples, DWORD, DWORD frames) {
  return QkSnapshots_Feed(&m_snapshots, format, samples, frames);
}

void CQKMixerIn::ReserveSnapshots() { QkSnapshots_ReserveAll(&m_snapshots, SnapshotBytes()); }
