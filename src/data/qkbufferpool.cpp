/*
 * Lends out memory buffers for writing and reading, and remembers what a returned buffer holds, so
 * that a later request for the same data can get it back. An access object turns a call into a
 * request; the pool picks or makes a buffer under a lock and keeps it in a used list while it is
 * lent. The release moves it to the free list with a new description of its content, or frees it
 * when there are more buffers than the limit allows. The write and the read side have separate
 * locks, lists and limits.
 */
#include "data/qkbufferpool.h"

#include <climits>
#include <cstring>
#include <new>

#include "base/qklist.h"

// ---- read windows -------------------------------------------------------------------------------
namespace {

// The % operator keeps the sign of its left side, so a negative remainder is lifted into the range
// 0 to a - 1. This occurs when the lead reaches back before position 0: position 100 with lead 200
// and alignment 512 gives -100, which becomes 412.
LONGLONG FloorMod(LONGLONG v, LONGLONG a) {
  LONGLONG m = v % a;
  return m < 0 ? m + a : m;
}

}  // namespace

// Works out how large a buffer must be and where its parts lie, so that the read starts at an
// aligned file position and, in a buffer that is itself aligned, at an aligned address. Position
// 1000, lead 16, length 100 and alignment 512 give misalignment 488, aligned position 512, aligned
// length 1024 (488 + 100 rounded up), skew 472 and a size of 1024. A result of 0 means a refused
// argument or a size above INT_MAX, but also an empty request that needs no bytes.
QK_API LONG ReadBuffer_Init(LONG lead, LONGLONG position, LONG length, LONG alignment, void* buffer,
                            tREAD_BUFFER* record) {
  if (lead < 0 || length < 0) return 0;
  LONGLONG misalignment = 0, skew = 0, alignedPosition = position, alignedLength = length;
  if (alignment >= 2) {
    if (alignment & (alignment - 1)) return 0;
    misalignment = FloorMod(position, alignment);
    alignedPosition = position - misalignment;
    alignedLength = (misalignment + length + alignment - 1) / alignment * alignment;
    skew = FloorMod(position - lead, alignment);
  }
  LONGLONG needed = skew - misalignment + alignedLength + lead;
  if (needed > INT_MAX || alignedLength > INT_MAX) return 0;
  if (record) {
    record->skew = LONG(skew);
    record->lead = lead;
    record->misalignment = LONG(misalignment);
    record->position = position;
    record->length = length;
    record->alignedPosition = alignedPosition;
    record->alignedLength = LONG(alignedLength);
    if (buffer) ReadBuffer_InitPointers(buffer, record);
  }
  return LONG(needed);
}

// Derives the pointers from the offsets in the record, so skew, lead and misalignment must be
// final before the call. With 472, 16 and 488 the lead starts at byte 472, the data at 488 and the
// read at 0.
QK_API void ReadBuffer_InitPointers(void* buffer, tREAD_BUFFER* record) {
  if (!record) return;
  BYTE* b = static_cast<BYTE*>(buffer);
  record->leadPointer = b + record->skew;
  record->data = record->leadPointer + record->lead;
  record->read = record->data - record->misalignment;
}

// ---- the pool -----------------------------------------------------------------------------------
namespace {

constexpr DWORD kListOptions = QKLIST_HEAPITEMS | QKLIST_ANYTHREAD;

// A buffer has either a section or a global block behind it, depending on the pool's mode. Owner,
// position, offset and length describe its content and are rewritten when it is given back, so
// while it is lent out they still tell of the earlier use.
struct WriteBuffer {
  void* owner;        // the access whose data it holds, or null
  LONGLONG position;  // -1 for none
  BYTE* memory;       // null while a mapped buffer's view is dropped
  LONG size;
  DWORD offset;       // shape of the last request
  DWORD length;
  int age;            // 0 to 3
  HANDLE mapping;     // page-file section, or null
  HGLOBAL global;     // global-heap block, or null
};

struct ReadBuffer {
  void* owner;
  BYTE* memory;
  LONG capacity;
  LONG dataOffset;
  LONG lead;
  LONG validLength;
  LONGLONG position;  // -1 for none; its byte lies at memory + data offset + lead
};

struct WriteRequest {
  void* owner;
  LONGLONG position;
  LONG needed;
  DWORD offset;
  DWORD length;
  // results
  LONGLONG contentPosition;
  BYTE* memory;
  LONG size;
};

struct ReadRequest {
  void* owner;
  LONG needed;
  LONG skew;
  LONG lead;
  LONG length;
  LONGLONG position;
  // results
  BYTE* memory;
  LONG capacity;
  LONG leadInOffset;
};

template <typename T>
T* At(tQKLIST* list, INT i) {
  return reinterpret_cast<T**>(list->items)[i];
}

HRESULT EnsureList(tQKLIST** list) {
  return *list ? S_OK : QkList_CreateExZ(list, sizeof(void*), 0, 0, kListOptions);
}

class Lock {
 public:
  explicit Lock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~Lock() { LeaveCriticalSection(cs_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CRITICAL_SECTION* cs_;
};

class CQkBufferAccess;

}  // namespace

class CQkReadBufferAccess;

// The public IUnknown methods forward to outer_, while the non-delegating ones count the pool's
// own references. When the pool stands alone, outer_ is its inner unknown and both ways end at
// refs_; in an aggregate the public calls go to the outer object.
class CQkBufferPool final : public IQkBufferPool, public INonDelegatingUnknown {
 public:
  CQkBufferPool(IUnknown* outer, LONG writeCount, LONG readCount, bool mappings);
  virtual ~CQkBufferPool();
  CQkBufferPool(const CQkBufferPool&) = delete;
  CQkBufferPool& operator=(const CQkBufferPool&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override { return outer_->QueryInterface(riid, ppv); }
  STDMETHOD_(ULONG, AddRef)() override { return outer_->AddRef(); }
  STDMETHOD_(ULONG, Release)() override { return outer_->Release(); }
  STDMETHOD(CreateBufferAccess)(IQkBufferAccess** access) override;
  STDMETHOD(CreateReadBufferAccess)(LPCWSTR name, IQkReadBufferAccess** access) override;

  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE NonDelegatingRelease() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return ULONG(n);
  }

  HRESULT GetBuffer(WriteRequest* request);
  HRESULT ReleaseBuffer(void* owner, LONGLONG position, DWORD offset, DWORD length, void* base, void* pointer);
  void ClearOwner(void* owner);
  void RemoveBufferAccess(void* owner);
  HRESULT GetReadBuffer(ReadRequest* request);
  HRESULT ReleaseReadBuffer(void* memory, const ReadBuffer& values);
  void InvalidateReadOwner(void* owner);
  void AddReadUser();
  // Lowers the read users; true when the access's last reference went and it was unregistered.
  bool RemoveReadUser(CQkReadBufferAccess* access, LONG* refs);
  void RemoveReadAccess(void* owner);

 private:
  // The larger of the configured count and the number of accesses: a count of 2 with 5 accesses
  // gives 5. The limit is shared, so one access that holds several buffers can use up the room of
  // the others.
  LONG WriteLimit() const { return writeCount_ > writeAccesses_ ? writeCount_ : writeAccesses_; }
  // The users are references to read accesses, not the accesses themselves, so callers that share
  // one named access each raise the limit.
  LONG ReadLimit() const { return readCount_ > readUsers_ ? readCount_ : readUsers_; }
  void FreeWriteMemory(WriteBuffer* b);
  HRESULT SizeWriteBuffer(WriteBuffer* b, LONG needed);
  void FreeFirstFreeWrite();
  void FreeFirstFreeRead();

  // The pool's own unknown, an IUnknown over the non-delegating operations: what an aggregating
  // object holds, and what the pool forwards to when it stands alone.
  struct InnerUnknown final : IUnknown {
    CQkBufferPool* pool;
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override { return pool->NonDelegatingQueryInterface(riid, ppv); }
    STDMETHOD_(ULONG, AddRef)() override { return pool->NonDelegatingAddRef(); }
    STDMETHOD_(ULONG, Release)() override { return pool->NonDelegatingRelease(); }
  };
  InnerUnknown inner_;
  IUnknown* outer_;
  LONG refs_ = 1;
  bool mappings_;
  CRITICAL_SECTION writeLock_;
  tQKLIST* freeWrite_ = nullptr;
  tQKLIST* usedWrite_ = nullptr;
  LONG writeCount_;
  LONG writeAccesses_ = 0;
  LONG writeBuffers_ = 0;
  CRITICAL_SECTION readLock_;
  tQKLIST* readAccesses_ = nullptr;  // registered read accesses (not counted references)
  tQKLIST* freeRead_ = nullptr;
  tQKLIST* usedRead_ = nullptr;
  LONG readCount_;
  LONG readUsers_ = 0;
  LONG readBuffers_ = 0;
};

namespace {

class CQkBufferAccess final : public IQkBufferAccess {
 public:
  explicit CQkBufferAccess(CQkBufferPool* pool) : pool_(pool) { pool_->AddRef(); }
  // The pool must forget this owner before the reference goes, since that release may destroy the
  // pool.
  virtual ~CQkBufferAccess() {
    pool_->RemoveBufferAccess(this);
    pool_->Release();
  }
  CQkBufferAccess(const CQkBufferAccess&) = delete;
  CQkBufferAccess& operator=(const CQkBufferAccess&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQkBufferAccess)) return E_NOINTERFACE;
    *ppv = static_cast<IQkBufferAccess*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ULONG(InterlockedIncrement(&refs_)); }
  STDMETHOD_(ULONG, Release)() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return ULONG(n);
  }

  // Lends a buffer with no position attached. Unlock gives it back without an owner, so its
  // content is not reported as known data to a later request.
  STDMETHOD(Lock)(DWORD size, void** pointer) override {
    if (!pointer) return E_POINTER;
    *pointer = nullptr;
    if (size > DWORD(INT_MAX)) return E_OUTOFMEMORY;
    WriteRequest r{this, -1, LONG(size), 0, size, -1, nullptr, 0};
    HRESULT hr = pool_->GetBuffer(&r);
    if (FAILED(hr)) return hr;
    *pointer = r.memory;
    return S_OK;
  }
  STDMETHOD(Unlock)(void* pointer) override {
    if (!pointer) return E_POINTER;
    pool_->ReleaseBuffer(nullptr, -1, 0, 0, pointer, pointer);
    return S_OK;
  }
  // S_OK means that the buffer still holds the data of this position; S_FALSE means that it does
  // not, or that the position is -1. With S_FALSE, contentPosition may still name older data of
  // the same owner, offset and length: a request for 4096 can get the buffer last released for
  // position 0, and contentPosition is then 0.
  STDMETHOD(LockAt)(LONGLONG position, DWORD offset, DWORD size, LONGLONG* contentPosition, void** base,
                    void** pointer) override {
    if (contentPosition) *contentPosition = -1;
    if (base) *base = nullptr;
    if (!pointer) return E_POINTER;
    *pointer = nullptr;
    if (ULONGLONG(offset) + size > ULONGLONG(INT_MAX)) return E_OUTOFMEMORY;
    WriteRequest r{this, position, LONG(offset + size), offset, size, -1, nullptr, 0};
    HRESULT hr = pool_->GetBuffer(&r);
    if (FAILED(hr)) return hr;
    if (contentPosition) *contentPosition = r.contentPosition;
    if (base) *base = r.memory;
    *pointer = r.memory + offset;
    return r.contentPosition == position && position != -1 ? S_OK : S_FALSE;
  }
  STDMETHOD(UnlockAt)(LONGLONG position, DWORD offset, void* base, DWORD size, void* pointer) override {
    if (!base && !pointer) return E_POINTER;
    pool_->ReleaseBuffer(this, position, offset, size, base, pointer);
    return S_OK;
  }
  STDMETHOD(Detach)() override {
    pool_->ClearOwner(this);
    return S_OK;
  }

 private:
  LONG refs_ = 0;
  CQkBufferPool* pool_;
};

}  // namespace

class CQkReadBufferAccess final : public IQkReadBufferAccess {
 public:
  explicit CQkReadBufferAccess(CQkBufferPool* pool) : pool_(pool) { pool_->AddRef(); }
  virtual ~CQkReadBufferAccess() {
    pool_->RemoveReadAccess(this);
    if (name_) {
      HGLOBAL h = GlobalHandle(name_);
      GlobalUnlock(h);
      GlobalFree(h);
    }
    pool_->Release();
  }
  CQkReadBufferAccess(const CQkReadBufferAccess&) = delete;
  CQkReadBufferAccess& operator=(const CQkReadBufferAccess&) = delete;

  HRESULT SetName(LPCWSTR name) {
    if (!name) return S_OK;
    size_t n = qkwcslen(name) + 1;
    HGLOBAL h = GlobalAlloc(GHND, n * sizeof(WCHAR));
    LPWSTR p = h ? static_cast<LPWSTR>(GlobalLock(h)) : nullptr;
    if (!p) {
      if (h) GlobalFree(h);
      return E_OUTOFMEMORY;
    }
    std::memcpy(p, name, n * sizeof(WCHAR));
    name_ = p;
    return S_OK;
  }
  bool Named() const { return name_ != nullptr; }
  // Another reference for a finder under the pool's read lock; false when the access is going.
  bool AddRefIfAlive() {
    // Called with the pool's read lock held. AddRef enters the same critical section again, which
    // Windows allows for the thread that already owns it.
    if (refs_ <= 0) return false;
    AddRef();
    return true;
  }

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQkReadBufferAccess)) return E_NOINTERFACE;
    *ppv = static_cast<IQkReadBufferAccess*>(this);
    AddRef();
    return S_OK;
  }
  // Every reference is a read user of the pool.
  STDMETHOD_(ULONG, AddRef)() override {
    pool_->AddReadUser();
    return ULONG(InterlockedIncrement(&refs_));
  }
  STDMETHOD_(ULONG, Release)() override {
    LONG n = 0;
    // The delete comes after the pool has left its read lock, because the destructor may drop the
    // last reference on the pool and with it that lock.
    if (pool_->RemoveReadUser(this, &n)) delete this;
    return ULONG(n);
  }
  LONG* RefCount() { return &refs_; }

  STDMETHOD(GetReadBuffer)(LONG lead, LONGLONG position, LONG length, LONG alignment, tREAD_BUFFER* rb) override;
  STDMETHOD(ReleaseReadBuffer)(DWORD flags, tREAD_BUFFER* rb) override;
  STDMETHOD(CompareName)(LPCWSTR name) override {
    if (!name || !name_) return 1;
    return lstrcmpiW(name, name_) == 0 ? 0 : 1;
  }
  STDMETHOD(Invalidate)() override {
    pool_->InvalidateReadOwner(this);
    return S_OK;
  }

 private:
  LONG refs_ = 0;
  CQkBufferPool* pool_;
  LPWSTR name_ = nullptr;
};

// ---- pool object --------------------------------------------------------------------------------
CQkBufferPool::CQkBufferPool(IUnknown* outer, LONG writeCount, LONG readCount, bool mappings)
    : outer_(outer ? outer : &inner_),
      mappings_(mappings),
      writeCount_(writeCount < 0 ? 0 : writeCount),
      readCount_(readCount < 0 ? 0 : readCount) {
  inner_.pool = this;
  InitializeCriticalSection(&writeLock_);
  InitializeCriticalSection(&readLock_);
}

CQkBufferPool::~CQkBufferPool() {
  // The free buffers go; buffers still lent out stay with their borrowers.
  if (freeWrite_)
    for (INT i = 0; i < freeWrite_->itemCount; ++i) FreeWriteMemory(At<WriteBuffer>(freeWrite_, i));
  if (freeRead_)
    for (INT i = 0; i < freeRead_->itemCount; ++i) VirtualFree(At<ReadBuffer>(freeRead_, i)->memory, 0, MEM_RELEASE);
  for (tQKLIST* l : {freeWrite_, usedWrite_, freeRead_, usedRead_, readAccesses_})
    if (l) QkList_Destroy(l);
  DeleteCriticalSection(&writeLock_);
  DeleteCriticalSection(&readLock_);
}

HRESULT CQkBufferPool::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_IQkBufferPool)) {
    *ppv = static_cast<IQkBufferPool*>(this);
    outer_->AddRef();
    return S_OK;
  }
  if (IsEqualIID(riid, IID_IUnknown)) {
    *ppv = static_cast<IUnknown*>(&inner_);
    NonDelegatingAddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT CQkBufferPool::CreateBufferAccess(IQkBufferAccess** access) {
  if (!access) return E_POINTER;
  *access = nullptr;
  CQkBufferAccess* a = new (std::nothrow) CQkBufferAccess(this);
  if (!a) return E_OUTOFMEMORY;
  {
    ::Lock l(&writeLock_);
    ++writeAccesses_;
  }
  a->AddRef();
  *access = a;
  return S_OK;
}

// The read lock is held from the search to the insertion, so that two callers asking for the same
// new name get one access. Unnamed accesses are not registered and are therefore new each time.
HRESULT CQkBufferPool::CreateReadBufferAccess(LPCWSTR name, IQkReadBufferAccess** access) {
  if (!access) return E_POINTER;
  *access = nullptr;
  ::Lock l(&readLock_);
  HRESULT hr = readAccesses_ ? S_OK : QkList_CreateExZ(&readAccesses_, sizeof(void*), 0, 0, QKLIST_ANYTHREAD);
  if (FAILED(hr)) return hr;
  if (name) {
    for (INT i = readAccesses_->itemCount - 1; i >= 0; --i) {
      CQkReadBufferAccess* a = reinterpret_cast<CQkReadBufferAccess**>(readAccesses_->items)[i];
      if (a->CompareName(name) == 0 && a->AddRefIfAlive()) {
        *access = a;
        return S_OK;
      }
    }
  }
  CQkReadBufferAccess* a = new (std::nothrow) CQkReadBufferAccess(this);
  if (!a) return E_OUTOFMEMORY;
  hr = a->SetName(name);
  if (SUCCEEDED(hr) && name) hr = QkList_InsertList(readAccesses_, -1, &a, 1);
  if (FAILED(hr)) {
    // Deleted directly, as no reference has been counted yet: Release would take the count from 0
    // to -1 and delete nothing. The destructor enters the read lock again on this same thread.
    delete a;
    return hr;
  }
  a->AddRef();
  *access = a;
  return S_OK;
}

// ---- write side ---------------------------------------------------------------------------------
void CQkBufferPool::FreeWriteMemory(WriteBuffer* b) {
  if (b->mapping) {
    if (b->memory) UnmapViewOfFile(b->memory);
    CloseHandle(b->mapping);
  } else if (b->global) {
    GlobalUnlock(b->global);
    GlobalFree(b->global);
  }
  b->memory = nullptr;
  b->mapping = nullptr;
  b->global = nullptr;
  b->size = 0;
}

// Gives a buffer at least `needed` bytes, and a view when its view was dropped.
HRESULT CQkBufferPool::SizeWriteBuffer(WriteBuffer* b, LONG needed) {
  if (needed < 1) needed = 1;
  if (b->size >= needed) {
    if (b->mapping && !b->memory) {
      b->memory = static_cast<BYTE*>(MapViewOfFile(b->mapping, FILE_MAP_WRITE, 0, 0, 0));
      if (!b->memory) return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  if (mappings_) {
    // The old section is closed before the new one is made, so growing does not carry its bytes
    // over. The size drops to 0 first, so that after a failure the next call makes a new section.
    if (b->memory) UnmapViewOfFile(b->memory);
    if (b->mapping) CloseHandle(b->mapping);
    b->memory = nullptr;
    b->size = 0;
    b->mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, DWORD(needed), nullptr);
    if (!b->mapping) return E_OUTOFMEMORY;
    b->memory = static_cast<BYTE*>(MapViewOfFile(b->mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (!b->memory) {
      CloseHandle(b->mapping);
      b->mapping = nullptr;
      return E_OUTOFMEMORY;
    }
  } else {
    HGLOBAL h;
    if (b->global) {
      GlobalUnlock(b->global);
      h = GlobalReAlloc(b->global, SIZE_T(needed), GMEM_MOVEABLE | GMEM_ZEROINIT);
      if (!h) {
        b->memory = static_cast<BYTE*>(GlobalLock(b->global));  // the old block stays
        return E_OUTOFMEMORY;
      }
    } else {
      h = GlobalAlloc(GHND, SIZE_T(needed));
      if (!h) return E_OUTOFMEMORY;
    }
    b->global = h;
    b->memory = static_cast<BYTE*>(GlobalLock(h));
    if (!b->memory) return E_OUTOFMEMORY;
  }
  b->size = needed;
  return S_OK;
}

// Prefers a free buffer with the requester's own data for that position, then one of the same
// shape or of sufficient size, then one that is too small and gets enlarged. If none is taken it
// makes a new buffer, as long as the limit allows.
HRESULT CQkBufferPool::GetBuffer(WriteRequest* r) {
  ::Lock l(&writeLock_);
  HRESULT hr = EnsureList(&freeWrite_);
  if (SUCCEEDED(hr)) hr = EnsureList(&usedWrite_);
  if (FAILED(hr)) return hr;
  INT n = freeWrite_->itemCount;
  for (INT i = 0; i < n; ++i) {
    WriteBuffer* b = At<WriteBuffer>(freeWrite_, i);
    // A buffer is lent out with age 3 and loses one at each request while it lies free, so it
    // reaches 0 after three of them. A lower age marks a buffer that has gone unused for longer
    // and is the better one to give up.
    if (b->age > 0) --b->age;
  }
  INT exact = -1, reuse = -1, small = -1;
  for (INT i = 0; i < n; ++i) {
    WriteBuffer* b = At<WriteBuffer>(freeWrite_, i);
    bool sameShape = r->owner && b->owner == r->owner && b->offset == r->offset && b->length == r->length;
    if (sameShape && b->position == r->position) {
      exact = i;
      break;
    }
    WriteBuffer* c = reuse >= 0 ? At<WriteBuffer>(freeWrite_, reuse) : nullptr;
    if (sameShape) {
      LONGLONG lo = c ? (c->position < r->position ? c->position : r->position) : 0;
      LONGLONG hi = c ? (c->position < r->position ? r->position : c->position) : 0;
      // Among buffers of the same shape, one that lies between the candidate and the request is
      // nearer: for a request at 1000 and a candidate at 0, a buffer at 400 takes over, one at
      // 1200 does not.
      if (!c || c->owner != r->owner || (b->position > lo && b->position < hi)) reuse = i;
    } else if (b->size >= r->needed) {
      if (!c || c->age > b->age || (c->size > b->size && c->owner != r->owner)) reuse = i;
    } else {
      WriteBuffer* s = small >= 0 ? At<WriteBuffer>(freeWrite_, small) : nullptr;
      if (!s || b->age < s->age || b->size > s->size) small = i;
    }
  }
  INT chosen = exact;
  if (chosen < 0 && reuse >= 0) {
    WriteBuffer* c = At<WriteBuffer>(freeWrite_, reuse);
    // Enlarging a small buffer of lower age is preferred to overwriting another owner's more
    // recent one, whose data may still be asked for.
    bool preferSmall = c->owner != r->owner && small >= 0 && At<WriteBuffer>(freeWrite_, small)->age < c->age;
    if (!preferSmall) chosen = reuse;
  }
  if (chosen < 0) chosen = small;
  // A buffer without an owner counts as another's here as well. With a configured count of 4 and 2
  // buffers in existence, it is left alone and a third is made.
  if (chosen >= 0 && writeBuffers_ < writeCount_ && At<WriteBuffer>(freeWrite_, chosen)->owner != r->owner)
    chosen = -1;  // below the configured count, other owners' buffers are left alone
  // At the limit there is no choice only when the free list is empty, since any free buffer would
  // have become a candidate. The caller gets the failure at once instead of waiting for a release.
  if (chosen < 0 && writeBuffers_ >= WriteLimit()) return E_UNEXPECTED;

  WriteBuffer* b;
  if (chosen >= 0) {
    b = At<WriteBuffer>(freeWrite_, chosen);
    hr = SizeWriteBuffer(b, r->needed);
    if (FAILED(hr)) return hr;
    bool sameShape = b->owner == r->owner && b->offset == r->offset && b->length == r->length;
    // The description still dates from the last release, so it tells what the bytes are. The old
    // position is reported only for the same shape, because with another offset or length the data
    // lies differently.
    r->contentPosition = chosen == exact ? r->position : (sameShape ? b->position : -1);
    hr = QkList_MoveItemsBetweenHeapLists(usedWrite_, 0, freeWrite_, chosen, 1);
    if (FAILED(hr)) return hr;
  } else {
    WriteBuffer fresh{};
    fresh.position = -1;
    hr = SizeWriteBuffer(&fresh, r->needed);
    if (SUCCEEDED(hr)) {
      INT at = -1;
      hr = QkList_AllocAndInsertItem(usedWrite_, &fresh, sizeof fresh, 0, &at);
    }
    if (FAILED(hr)) {
      FreeWriteMemory(&fresh);
      return hr;
    }
    ++writeBuffers_;
    b = At<WriteBuffer>(usedWrite_, 0);
    r->contentPosition = -1;
  }
  b->age = 3;
  r->memory = b->memory;
  r->size = b->size;
  return S_OK;
}

HRESULT CQkBufferPool::ReleaseBuffer(void* owner, LONGLONG position, DWORD offset, DWORD length, void* base,
                                     void* pointer) {
  ::Lock l(&writeLock_);
  if (!usedWrite_) return S_OK;
  INT found = -1;
  // The base is tried first; pointer and offset serve a caller that did not keep the base. With
  // offset 64, a pointer to memory + 64 finds the buffer too.
  for (INT i = 0; i < usedWrite_->itemCount && found < 0; ++i)
    if (base && At<WriteBuffer>(usedWrite_, i)->memory == base) found = i;
  for (INT i = 0; i < usedWrite_->itemCount && found < 0; ++i) {
    WriteBuffer* b = At<WriteBuffer>(usedWrite_, i);
    if (b->memory == pointer || (b->memory && b->memory + offset == pointer)) found = i;
  }
  if (found < 0) return S_OK;  // not one of ours
  WriteBuffer* b = At<WriteBuffer>(usedWrite_, found);
  // Accesses may have gone since the buffer was lent, which lowers the limit. With 5 buffers lent
  // and a limit that is now 3, the first two returned are freed and the others are kept.
  if (writeBuffers_ <= WriteLimit() &&
      SUCCEEDED(QkList_MoveItemsBetweenHeapLists(freeWrite_, -1, usedWrite_, found, 1))) {
    b->owner = owner;
    b->position = owner ? position : -1;
    b->offset = offset;
    b->length = length;
  } else {
    FreeWriteMemory(b);
    QkList_DeleteList(usedWrite_, found, 1, FALSE);
    --writeBuffers_;
  }
  if (mappings_) {
    // Only the two buffers given back last keep their views.
    for (INT i = 0; i + 2 < freeWrite_->itemCount; ++i) {
      WriteBuffer* f = At<WriteBuffer>(freeWrite_, i);
      if (f->mapping && f->memory) {
        UnmapViewOfFile(f->memory);
        f->memory = nullptr;
      }
    }
  }
  return S_OK;
}

// Owners are compared by address only. A new access may be created at the address of a deleted
// one, so the marks must be cleared or it would be taken for the owner of the old data.
void CQkBufferPool::ClearOwner(void* owner) {
  ::Lock l(&writeLock_);
  if (!freeWrite_) return;
  for (INT i = 0; i < freeWrite_->itemCount; ++i) {
    WriteBuffer* b = At<WriteBuffer>(freeWrite_, i);
    if (b->owner == owner) {
      b->owner = nullptr;
      b->position = -1;
    }
  }
}

void CQkBufferPool::FreeFirstFreeWrite() {
  if (!freeWrite_ || freeWrite_->itemCount == 0) return;
  FreeWriteMemory(At<WriteBuffer>(freeWrite_, 0));
  QkList_DeleteList(freeWrite_, 0, 1, FALSE);
  --writeBuffers_;
}

void CQkBufferPool::RemoveBufferAccess(void* owner) {
  {
    ::Lock l(&writeLock_);
    if (writeAccesses_ > 0) --writeAccesses_;
    if (writeBuffers_ > WriteLimit()) FreeFirstFreeWrite();
  }
  ClearOwner(owner);
}

// ---- read side ----------------------------------------------------------------------------------
namespace {

// A VirtualAlloc region of at least `size` bytes; its capacity is the region's size.
BYTE* NewRegion(LONG size, LONG* capacity) {
  if (size < 1) size = 1;
  void* p = VirtualAlloc(nullptr, SIZE_T(size), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!p) return nullptr;
  MEMORY_BASIC_INFORMATION info{};
  SIZE_T region = VirtualQuery(p, &info, sizeof info) ? info.RegionSize : SIZE_T(size);
  *capacity = region > SIZE_T(INT_MAX) ? INT_MAX : LONG(region);
  return static_cast<BYTE*>(p);
}

}  // namespace

// S_OK means that a free buffer of this owner already covers the whole range; S_FALSE means that
// the caller has to read the data itself.
HRESULT CQkBufferPool::GetReadBuffer(ReadRequest* r) {
  ::Lock l(&readLock_);
  HRESULT hr = EnsureList(&freeRead_);
  if (SUCCEEDED(hr)) hr = EnsureList(&usedRead_);
  if (FAILED(hr)) return hr;
  LONGLONG end = r->position + r->length;
  INT hit = -1, big = -1, small = -1;
  for (INT i = 0; i < freeRead_->itemCount; ++i) {
    ReadBuffer* b = At<ReadBuffer>(freeRead_, i);
    bool mine = b->owner == r->owner;
    // A partial overlap is not a hit. With bytes 4096 to 8191 held, 100 bytes at 5000 are found,
    // but 100 bytes at 8150 are not, since they would end at 8250.
    if (mine && b->position >= 0 && b->position <= r->position && end <= b->position + b->validLength) {
      hit = i;
      break;
    }
    if (b->capacity >= r->needed) {
      ReadBuffer* c = big >= 0 ? At<ReadBuffer>(freeRead_, big) : nullptr;
      if (mine ? (!c || c->owner != r->owner) : (!c || (c->capacity > b->capacity && c->owner != r->owner))) big = i;
    } else {
      ReadBuffer* c = small >= 0 ? At<ReadBuffer>(freeRead_, small) : nullptr;
      if (mine ? (!c || c->owner != r->owner) : (!c || b->capacity > c->capacity)) small = i;
    }
  }

  if (hit >= 0) {
    ReadBuffer* b = At<ReadBuffer>(freeRead_, hit);
    LONGLONG at = LONGLONG(b->dataOffset) + b->lead + (r->position - b->position);
    // Here `at` is the offset of the requested byte in the region. When position 4096 lies at
    // offset 0, a request for 4100 with lead 16 gives 4, which leaves too little room for the
    // lead.
    if (at < r->lead) {
      // Move the requested bytes so that the lead fits in front of them.
      LONGLONG total = LONGLONG(r->lead) + r->length;
      if (total <= b->capacity) {
        std::memmove(b->memory + r->lead, b->memory + at, size_t(r->length));
      } else {
        LONG capacity = 0;
        BYTE* m = total <= INT_MAX ? NewRegion(LONG(total), &capacity) : nullptr;
        if (!m) return E_OUTOFMEMORY;
        std::memcpy(m + r->lead, b->memory + at, size_t(r->length));
        VirtualFree(b->memory, 0, MEM_RELEASE);
        b->memory = m;
        b->capacity = capacity;
      }
      // From here on the buffer vouches only for the requested bytes. The move may have
      // overwritten the rest of the old range, and a new region never received it, so the
      // description has to shrink.
      b->dataOffset = 0;
      b->lead = r->lead;
      b->validLength = r->length;
      b->position = r->position;
      at = r->lead;
    }
    hr = QkList_MoveItemsBetweenHeapLists(usedRead_, 0, freeRead_, hit, 1);
    if (FAILED(hr)) return hr;
    r->memory = b->memory;
    r->capacity = b->capacity;
    r->leadInOffset = LONG(at - r->lead);
    return S_OK;
  }

  INT chosen = big >= 0 ? big : small;
  if (chosen >= 0 && readBuffers_ < readCount_ && At<ReadBuffer>(freeRead_, chosen)->owner != r->owner) chosen = -1;
  if (chosen < 0 && readBuffers_ >= ReadLimit()) return E_UNEXPECTED;
  ReadBuffer* b;
  if (chosen >= 0) {
    b = At<ReadBuffer>(freeRead_, chosen);
    if (b->capacity < r->needed) {
      LONG capacity = 0;
      BYTE* m = NewRegion(r->needed, &capacity);
      if (!m) return E_OUTOFMEMORY;
      VirtualFree(b->memory, 0, MEM_RELEASE);
      b->memory = m;
      b->capacity = capacity;
    }
    hr = QkList_MoveItemsBetweenHeapLists(usedRead_, 0, freeRead_, chosen, 1);
    if (FAILED(hr)) return hr;
  } else {
    ReadBuffer fresh{};
    fresh.memory = NewRegion(r->needed, &fresh.capacity);
    if (!fresh.memory) return E_OUTOFMEMORY;
    INT at = -1;
    hr = QkList_AllocAndInsertItem(usedRead_, &fresh, sizeof fresh, 0, &at);
    if (FAILED(hr)) {
      VirtualFree(fresh.memory, 0, MEM_RELEASE);
      return hr;
    }
    ++readBuffers_;
    b = At<ReadBuffer>(usedRead_, 0);
  }
  // The caller is about to overwrite the old content, so the buffer claims none until its release
  // describes the new bytes.
  b->owner = r->owner;
  b->dataOffset = b->lead = b->validLength = 0;
  b->position = -1;
  r->memory = b->memory;
  r->capacity = b->capacity;
  r->leadInOffset = r->skew;
  return S_FALSE;
}

HRESULT CQkBufferPool::ReleaseReadBuffer(void* memory, const ReadBuffer& v) {
  ::Lock l(&readLock_);
  if (!usedRead_) return S_OK;
  for (INT i = 0; i < usedRead_->itemCount; ++i) {
    ReadBuffer* b = At<ReadBuffer>(usedRead_, i);
    if (b->memory != memory) continue;
    if (readBuffers_ <= ReadLimit() && SUCCEEDED(QkList_MoveItemsBetweenHeapLists(freeRead_, -1, usedRead_, i, 1))) {
      b->owner = v.owner;
      b->dataOffset = v.dataOffset;
      b->lead = v.lead;
      b->validLength = v.validLength;
      b->position = v.position;
    } else {
      VirtualFree(b->memory, 0, MEM_RELEASE);
      QkList_DeleteList(usedRead_, i, 1, FALSE);
      --readBuffers_;
    }
    break;
  }
  return S_OK;
}

// The owner mark stays, so the owner's next request still prefers these buffers; only their
// content is declared gone. Buffers lent out at this moment are not touched, as their release
// describes them.
void CQkBufferPool::InvalidateReadOwner(void* owner) {
  ::Lock l(&readLock_);
  if (!freeRead_) return;
  for (INT i = 0; i < freeRead_->itemCount; ++i) {
    ReadBuffer* b = At<ReadBuffer>(freeRead_, i);
    if (b->owner == owner) {
      b->position = -1;
      b->validLength = 0;
    }
  }
}

void CQkBufferPool::AddReadUser() {
  ::Lock l(&readLock_);
  ++readUsers_;
}

void CQkBufferPool::FreeFirstFreeRead() {
  if (!freeRead_ || freeRead_->itemCount == 0) return;
  VirtualFree(At<ReadBuffer>(freeRead_, 0)->memory, 0, MEM_RELEASE);
  QkList_DeleteList(freeRead_, 0, 1, FALSE);
  --readBuffers_;
}

bool CQkBufferPool::RemoveReadUser(CQkReadBufferAccess* access, LONG* refs) {
  ::Lock l(&readLock_);
  if (readUsers_ > 0) --readUsers_;
  if (readBuffers_ > ReadLimit()) FreeFirstFreeRead();
  // The count drops under the read lock, so that a finder never takes a dying access.
  *refs = InterlockedDecrement(access->RefCount());
  if (*refs != 0) return false;
  if (readAccesses_) {
    // The name is unregistered under the same lock that saw the last reference go, so the next
    // request for it creates a new access.
    INT i = QkList_FindSpecificItemRange(readAccesses_, 0, readAccesses_->itemCount, access);
    if (i >= 0) QkList_DeleteList(readAccesses_, i, 1, FALSE);
  }
  return true;
}

void CQkBufferPool::RemoveReadAccess(void* owner) {
  ::Lock l(&readLock_);
  if (readAccesses_) {
    INT i = QkList_FindSpecificItemRange(readAccesses_, 0, readAccesses_->itemCount, owner);
    if (i >= 0) QkList_DeleteList(readAccesses_, i, 1, FALSE);
  }
  if (!freeRead_) return;
  for (INT i = 0; i < freeRead_->itemCount; ++i) {
    ReadBuffer* b = At<ReadBuffer>(freeRead_, i);
    if (b->owner == owner) b->owner = nullptr;
  }
}

// ---- read access --------------------------------------------------------------------------------
HRESULT CQkReadBufferAccess::GetReadBuffer(LONG lead, LONGLONG position, LONG length, LONG alignment,
                                           tREAD_BUFFER* rb) {
  if (!rb) return E_POINTER;
  tREAD_BUFFER w{};
  LONG needed = ReadBuffer_Init(lead, position, length, alignment, nullptr, &w);
  // A size of 0 has two meanings, so it is accepted only for an empty request without a lead.
  // ReadBuffer_Init takes a negative position, but the pool uses -1 for "none", so it is refused
  // here.
  bool valid = lead >= 0 && length >= 0 && position >= 0 && (alignment < 2 || !(alignment & (alignment - 1))) &&
               (needed > 0 || (lead == 0 && length == 0));
  if (!valid) {
    // The zeroed record has no lead pointer, so releasing it after a failure does nothing.
    std::memset(rb, 0, sizeof *rb);
    return E_INVALIDARG;
  }
  ReadRequest r{this, needed, w.skew, lead, length, position, nullptr, 0, 0};
  HRESULT hr = pool_->GetReadBuffer(&r);
  if (FAILED(hr)) {
    std::memset(rb, 0, sizeof *rb);
    return hr;
  }
  *rb = w;
  rb->skew = r.leadInOffset;
  if (hr == S_OK) {
    // On a hit nothing is left to read, so the read window shrinks to the data and `read` equals
    // `data`. After a miss it keeps its aligned size, and alignedLength bytes from alignedPosition
    // belong at `read`.
    rb->misalignment = 0;
    rb->alignedPosition = position;
    rb->alignedLength = length;
  }
  ReadBuffer_InitPointers(r.memory, rb);
  return hr;
}

HRESULT CQkReadBufferAccess::ReleaseReadBuffer(DWORD flags, tREAD_BUFFER* rb) {
  if (!rb) return E_POINTER;
  if (!rb->leadPointer) return S_OK;
  // The lead pointer was formed as memory + skew, so both must come back unchanged, or the pool
  // does not find the buffer.
  BYTE* memory = rb->leadPointer - rb->skew;
  ReadBuffer v{};
  v.owner = this;
  if (flags & QKREADBUFFER_VALID) {
    v.position = rb->alignedPosition;
    v.validLength = rb->alignedLength;
  } else {
    v.position = -1;
    v.validLength = 0;
  }
  // Decides where the remembered content begins. For a valid read with skew 472, lead 16,
  // misalignment 488 and 1024 bytes from position 512, keeping the lead makes it begin at the
  // data: position 1000 with 536 bytes. Without the flag it begins at the read pointer, offset 472
  // + 16 - 488 = 0, and all 1024 bytes count, but no room for a lead is recorded.
  if (flags & QKREADBUFFER_KEEPLEAD) {
    v.lead = rb->lead;
    v.dataOffset = rb->skew;
    // Without this test the mark for "none" would be shifted as well, and -1 + 488 would pass for
    // position 487.
    if (v.position >= 0) {
      v.position += rb->misalignment;
      v.validLength -= rb->misalignment;
    }
  } else {
    v.lead = 0;
    v.dataOffset = rb->skew + rb->lead - rb->misalignment;
  }
  return pool_->ReleaseReadBuffer(memory, v);
}

// ---- creation -----------------------------------------------------------------------------------
QK_API HRESULT BufferPool_Create(IUnknown* outer, REFIID riid, LONG writeCount, LONG readCount, void** object,
                                 bool useFileMappings) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // An aggregating object has to receive the inner unknown, because the pool's other interface
  // forwards its reference counting to that object.
  if (outer && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  CQkBufferPool* pool = new (std::nothrow) CQkBufferPool(outer, writeCount, readCount, useFileMappings);
  if (!pool) return E_OUTOFMEMORY;
  HRESULT hr = pool->NonDelegatingQueryInterface(riid, object);
  // The pool starts with one reference, held by this function. After a successful query the
  // caller's reference remains; after a failed one this release deletes the pool.
  pool->NonDelegatingRelease();
  return hr;
}
