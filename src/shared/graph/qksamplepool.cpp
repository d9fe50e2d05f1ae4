// The sample pool, its allocator views and its media samples (see qksamplepool.h).
#include "shared/graph/qksamplepool.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "audio/formats/qkaudiofill.h"
#include "audio/formats/qkwaveformat.h"
#include "base/qkmemory.h"
#include "shared/graph/qkgraph.h"
#include "shared/graph/qkrefcount.h"

// ---- media types -----------------------------------------------------------------------------------
AM_MEDIA_TYPE* qkgraph::CopyMediaType(const AM_MEDIA_TYPE* type) {
  // Returns null for a null type or when memory runs out. The result is the caller's to free with
  // DeleteMediaType.
  if (!type) return nullptr;
  auto* copy = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!copy) return nullptr;
  *copy = *type;
  // After the structure copy both types point to the same format block. The pointer is cleared so
  // that the copy never frees a block it does not own.
  copy->pbFormat = nullptr;
  if (type->cbFormat && type->pbFormat) {
    copy->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(type->cbFormat));
    if (!copy->pbFormat) {
      CoTaskMemFree(copy);
      return nullptr;
    }
    std::memcpy(copy->pbFormat, type->pbFormat, type->cbFormat);
  } else {
    // When either the length or the pointer is missing, both end up empty, so a reader of the copy
    // never meets a length without a block behind it.
    copy->cbFormat = 0;
  }
  // The reference is taken last, once nothing can fail any more; the error path above can
  // therefore free the copy without releasing pUnk.
  if (copy->pUnk) copy->pUnk->AddRef();
  return copy;
}

// Frees the structure as well as the format block, so it fits only types allocated with
// CoTaskMemAlloc, as CopyMediaType does, and not one on the stack.
void qkgraph::DeleteMediaType(AM_MEDIA_TYPE* type) {
  if (!type) return;
  CoTaskMemFree(type->pbFormat);
  if (type->pUnk) type->pUnk->Release();
  CoTaskMemFree(type);
}

// ---- CQKMediaSample -----------------------------------------------------------------------------------
HRESULT CQKMediaSample::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  // IUnknown is answered with the IQKMediaSample pointer each time, because COM callers compare
  // IUnknown pointers to tell whether two interfaces belong to one object.
  if (riid == IID_IUnknown || riid == IID_IMediaSample || riid == IID_IQKMediaSample) {
    *out = static_cast<IQKMediaSample*>(this);
  } else if (riid == IID_IDeferZeroFill) {
    *out = static_cast<IDeferZeroFill*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CQKMediaSample::AddRef() { return ++refs_; }

// The count is lowered by compare-and-swap so that a surplus Release stays at zero and does not
// wrap round. What the last release does depends on the kind of sample: a pool sample is recycled,
// a sub-block hands its parent's reference back.
ULONG CQKMediaSample::Release() {
  ULONG count = refs_.load();
  do {
    if (count == 0) return 0;
  } while (!refs_.compare_exchange_weak(count, count - 1));
  --count;
  if (record_->subBlock) {
    // A sub-block lives as long as its parent: its last release gives back the parent's reference.
    if (count == 0) {
      CQKMediaSample* parent = record_->parent;
      // The count goes back to the resting value of 1 before the parent is released, because that
      // release may recycle the parent and let another user take it together with its sub-blocks.
      refs_.store(1);
      parent->Release();
      return 1;
    }
    return count;
  }
  if (count == 0) Recycle();
  return count;
}

// Brings a sample whose count reached zero back to its resting state and returns it to the pool.
// Restoring data and size undoes both a SetBuffer and the smaller size that TakeSample may have
// set.
void CQKMediaSample::Recycle() {
  tQKSAMPLERECORD* r = record_;
  qkgraph::DeleteMediaType(r->mediaType);
  r->mediaType = nullptr;
  r->discontinuity = 0;
  r->actualLength = 0;
  r->data = r->ownData;
  r->size = r->ownSize;
  r->ownBuffer = 1;
  if (IMediaSample* d = r->delegate) {
    // The field is cleared before the release, so nothing that runs during the release can still
    // reach the old delegate through this sample. The allocator below is handled the same way.
    r->delegate = nullptr;
    d->Release();
  }
  if (IMemAllocator* a = allocator_) {
    allocator_ = nullptr;
    a->Release();
  }
  // This has to be the last step: once the sample is in the free queue another thread may take it,
  // and any later write here would damage that user's state.
  if (pool_) pool_->PutBack(this);
}

// Carries out a deferred silence fill before the caller sees the buffer. The fill happens once per
// SetSilencePending; GetRawPointer gives the same address without triggering it.
HRESULT CQKMediaSample::GetPointer(BYTE** buffer) {
  if (record_->delegate) return record_->delegate->GetPointer(buffer);
  if (!buffer) return E_POINTER;
  tQKSAMPLERECORD* r = record_;
  if (silencePending_ && !silenceWritten_ && r->data) {
    const WAVEFORMATEX* wfx = &r->format.Format;
    // Only whole frames are filled: with a block align of 4 and an actual length of 1026 bytes,
    // 256 frames or 1024 bytes are written. A block align of 0 gives no frames and avoids the
    // division.
    const DWORD frames = wfx->nBlockAlign ? std::min(r->actualLength, r->size) / wfx->nBlockAlign : 0;
    QkAudio_FillSilence(wfx, r->data, frames);
    silenceWritten_ = 1;
  }
  silencePending_ = 0;
  *buffer = r->data;
  return r->data ? S_OK : VFW_E_BUFFER_NOTSET;
}

LONG CQKMediaSample::GetSize() {
  if (record_->delegate) return record_->delegate->GetSize();
  return LONG(record_->size);
}

HRESULT CQKMediaSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
  if (record_->delegate) return record_->delegate->GetTime(start, end);
  if (!(flags_ & QKSAMPLE_TIMEVALID)) return VFW_E_SAMPLE_TIME_NOT_SET;
  if (start) *start = record_->start;
  if (end) *end = record_->stop;
  return S_OK;
}

// Both times are needed to make the time valid. If either pointer is null the valid flag is
// cleared, and GetTime then answers VFW_E_SAMPLE_TIME_NOT_SET although the old values are still in
// the record.
HRESULT CQKMediaSample::SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
  if (record_->delegate) return record_->delegate->SetTime(start, end);
  if (start && end) {
    record_->start = *start;
    record_->stop = *end;
    flags_ |= QKSAMPLE_TIMEVALID;
  } else {
    flags_ &= ~QKSAMPLE_TIMEVALID;
  }
  return S_OK;
}

// Sync point and preroll are not kept by the sample itself: these four calls work only while a
// delegate is set.
HRESULT CQKMediaSample::IsSyncPoint() {
  return record_->delegate ? record_->delegate->IsSyncPoint() : E_NOTIMPL;
}
HRESULT CQKMediaSample::SetSyncPoint(BOOL sync) {
  return record_->delegate ? record_->delegate->SetSyncPoint(sync) : E_NOTIMPL;
}
HRESULT CQKMediaSample::IsPreroll() { return record_->delegate ? record_->delegate->IsPreroll() : E_NOTIMPL; }
HRESULT CQKMediaSample::SetPreroll(BOOL preroll) {
  return record_->delegate ? record_->delegate->SetPreroll(preroll) : E_NOTIMPL;
}

LONG CQKMediaSample::GetActualDataLength() {
  if (record_->delegate) return record_->delegate->GetActualDataLength();
  return LONG(record_->actualLength);
}

// A length beyond the capacity would let readers and the silence writer run past the data.
HRESULT CQKMediaSample::SetActualDataLength(LONG length) {
  if (record_->delegate) return record_->delegate->SetActualDataLength(length);
  // The negative test must come first, since the cast would turn a negative length into a huge
  // one. The limit is the present size, which TakeSample may have set below the real buffer and
  // SetBuffer may have replaced.
  if (length < 0 || DWORD(length) > record_->size) return VFW_E_BUFFER_OVERFLOW;
  record_->actualLength = DWORD(length);
  return S_OK;
}

HRESULT CQKMediaSample::GetMediaType(AM_MEDIA_TYPE** type) {
  if (record_->delegate) return record_->delegate->GetMediaType(type);
  if (!type) return E_POINTER;
  *type = nullptr;
  if (!(flags_ & QKSAMPLE_TYPEVALID) || !record_->mediaType) return S_FALSE;
  *type = qkgraph::CopyMediaType(record_->mediaType);
  return *type ? S_OK : E_OUTOFMEMORY;
}

HRESULT CQKMediaSample::SetMediaType(AM_MEDIA_TYPE* type) {
  if (record_->delegate) return record_->delegate->SetMediaType(type);
  // The old type goes first, so when the copy fails the sample is left with no type at all rather
  // than the former one.
  qkgraph::DeleteMediaType(record_->mediaType);
  record_->mediaType = nullptr;
  if (!type) return S_OK;
  record_->mediaType = qkgraph::CopyMediaType(type);
  return record_->mediaType ? S_OK : E_OUTOFMEMORY;
}

HRESULT CQKMediaSample::IsDiscontinuity() {
  if (record_->delegate) return record_->delegate->IsDiscontinuity();
  return record_->discontinuity ? S_OK : S_FALSE;
}

HRESULT CQKMediaSample::SetDiscontinuity(BOOL discontinuity) {
  if (record_->delegate) return record_->delegate->SetDiscontinuity(discontinuity);
  record_->discontinuity = DWORD(discontinuity);
  return S_OK;
}

// Media times have no valid flag, unlike the times of GetTime: the answer is S_OK with whatever
// the record holds. Either pointer may be null.
HRESULT CQKMediaSample::GetMediaTime(LONGLONG* start, LONGLONG* end) {
  if (record_->delegate) return record_->delegate->GetMediaTime(start, end);
  if (start) *start = record_->mediaStart;
  if (end) *end = record_->mediaStop;
  return S_OK;
}

HRESULT CQKMediaSample::SetMediaTime(LONGLONG* start, LONGLONG* end) {
  if (record_->delegate) return record_->delegate->SetMediaTime(start, end);
  if (start) record_->mediaStart = *start;
  if (end) record_->mediaStop = *end;
  return S_OK;
}

// Points the sample at outside memory, or back at its own buffer for null data. Outside memory is
// not copied or freed here, so it must outlive its use. Success is reported as S_FALSE in both
// cases.
HRESULT CQKMediaSample::SetBuffer(BYTE* data, DWORD size) {
  tQKSAMPLERECORD* r = record_;
  if (!data) {
    r->data = r->ownData;
    r->size = r->ownSize;
    r->ownBuffer = 1;
  } else {
    r->data = data;
    r->size = size;
    r->ownBuffer = 0;
  }
  // The old length described the other buffer, so the caller has to set a new one after each
  // switch.
  r->actualLength = 0;
  return S_FALSE;
}

HRESULT CQKMediaSample::SetDelegate(IMediaSample* sample) {
  // The new delegate is referenced before the old one is released, so setting the same sample
  // again cannot destroy it in between.
  if (sample) sample->AddRef();
  if (IMediaSample* old = record_->delegate) old->Release();
  record_->delegate = sample;
  return S_OK;
}

// Hands out the sub-blocks that cover the actual data, each holding one reference on this parent.
// The array belongs to the sample and must not be freed; the caller releases each of the count
// entries once. S_FALSE means there was nothing to hand out or a delegate is set.
HRESULT CQKMediaSample::GetSubSamples(IMediaSample*** samples, DWORD* count) {
  if (!samples || !count) return E_POINTER;
  *samples = nullptr;
  *count = 0;
  if (record_->delegate) return S_FALSE;
  *samples = handedOut_;
  const tQKSAMPLERECORD* r = record_;
  const BOOL mark = r->discontinuity != 0;
  const bool timeValid = (flags_ & QKSAMPLE_TIMEVALID) != 0;
  DWORD given = 0;
  DWORD bytes = 0;
  for (DWORD i = 0; i < subCount_; ++i) {
    // With an actual length of 10000 and sub-blocks of 4096 bytes, three are given, with lengths
    // 4096, 4096 and 1808. With a length of 0 all sub-blocks are given and their own lengths are
    // left as they are.
    if (r->actualLength > 0 && bytes >= r->actualLength) break;
    CQKMediaSample* sub = subBlocks_[i];
    // Only the first sub-block carries the discontinuity mark, since the ones after it continue
    // the same data. The times, in contrast, are the parent's full times in every sub-block.
    sub->SetDiscontinuity(i == 0 ? mark : FALSE);
    LONGLONG ms = r->mediaStart, me = r->mediaStop;
    sub->SetMediaTime(&ms, &me);
    LONGLONG ts = r->start, te = r->stop;
    sub->SetTime(timeValid ? &ts : nullptr, timeValid ? &te : nullptr);
    if (r->actualLength > 0) {
      const DWORD n = std::min(r->actualLength - bytes, sub->record_->size);
      sub->record_->actualLength = n;
      bytes += n;
    }
    // This counts on the parent, not on the sub-block, which already rests at a count of 1. Its
    // final Release gives this reference back, so the parent cannot be recycled while a sub-block
    // is in use.
    AddRef();
    ++given;
  }
  *count = given;
  return given ? S_OK : S_FALSE;
}

HRESULT CQKMediaSample::SetRange(LONGLONG start, LONGLONG length, LONGLONG rangeStart, LONGLONG rangeLength) {
  rangeStart_ = start;
  rangeLength_ = length;
  rangeFrom_ = rangeStart;
  rangeSpan_ = rangeLength;
  return S_OK;
}

HRESULT CQKMediaSample::GetRange(LONGLONG* start, LONGLONG* length, DWORD* flags) {
  if (start) *start = rangeStart_;
  if (length) *length = rangeLength_;
  // Bits are only added to *flags, so the caller must initialise it. For a start of 900 and length
  // of 200 against a range from 500 spanning 500, the end 1100 lies past 1000 and both bits are
  // set, adding 6. A range start or span below 1 adds nothing.
  if (flags && rangeFrom_ >= 1 && rangeSpan_ >= 1) {
    *flags |= 2;
    if (rangeStart_ + rangeLength_ > rangeFrom_ + rangeSpan_) *flags |= 4;
  }
  return S_OK;
}

HRESULT CQKMediaSample::SetFormat(const WAVEFORMATEX* format) {
  if (format) {
    QkAudio_CopyWfxToWfExt(format, &record_->format);
    // Each sub-block fills its own silence in its own GetPointer, so it needs the format as well.
    // A null format leaves everything unchanged.
    for (DWORD i = 0; i < subCount_; ++i) subBlocks_[i]->SetFormat(format);
  }
  return S_OK;
}

DWORD CQKMediaSample::IsSilencePending() { return silencePending_; }

HRESULT CQKMediaSample::SetSilencePending(DWORD pending) {
  silencePending_ = pending;
  // Clearing the written mark lets the next GetPointer fill again, even if this sample was already
  // filled once.
  silenceWritten_ = 0;
  for (DWORD i = 0; i < subCount_; ++i) subBlocks_[i]->SetSilencePending(pending);
  return S_OK;
}

HRESULT CQKMediaSample::GetRawPointer(BYTE** data) {
  if (!data) return E_POINTER;
  *data = record_->data;
  return record_->data ? S_OK : VFW_E_BUFFER_NOTSET;
}

// Frees the sample, whatever its count. Sub-block records come from the heap and are deleted here,
// but the sample's own record lies in the pair's memory block, which the caller must free only
// afterwards. It also copes with a half-built sample, since subCount_ covers finished sub-blocks
// only.
void CQKMediaSample::DestroyWithSubBlocks() {
  for (DWORD i = 0; i < subCount_; ++i) {
    CQKMediaSample* sub = subBlocks_[i];
    delete sub->record_;
    delete sub;
  }
  delete[] subBlocks_;
  delete[] handedOut_;
  qkgraph::DeleteMediaType(record_->mediaType);
  record_->mediaType = nullptr;
  if (IMediaSample* d = record_->delegate) {
    record_->delegate = nullptr;
    d->Release();
  }
  if (IMemAllocator* a = allocator_) {
    allocator_ = nullptr;
    a->Release();
  }
  delete this;
}

// ---- CQKMemAllocator ----------------------------------------------------------------------------------
CQKMemAllocator::~CQKMemAllocator() { qkgraph::DeleteMediaType(mediaType_); }

HRESULT CQKMemAllocator::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid != IID_IUnknown && riid != IID_IMemAllocator) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IMemAllocator*>(this);
  AddRef();
  return S_OK;
}

ULONG CQKMemAllocator::AddRef() { return ++refs_; }

ULONG CQKMemAllocator::Release() {
  ULONG count = 0;
  if (qkgraph::DropRef(refs_, &count)) {
    // The pool lists its views as plain pointers, so the view must leave the list before it is
    // deleted. pool_ is null once the pool has been destroyed.
    if (pool_) pool_->Unregister(this);
    delete this;
  }
  return count - 1;
}

HRESULT CQKMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (!request || !actual) return E_POINTER;
  // A request that fits what the view already has is answered with the present properties and
  // changes nothing; the alignment is not part of this test.
  if (request->cBuffers <= actual_.cBuffers && request->cbBuffer <= actual_.cbBuffer &&
      request->cbPrefix <= actual_.cbPrefix) {
    *actual = actual_;
    return S_OK;
  }
  // Requests only grow, field by field, and the buffer size is capped. The pool's maximum is
  // raised too, but that shapes only pairs made later; existing buffers keep their size, and
  // GetProperties goes on reporting actual_.
  requested_.cBuffers = std::max(requested_.cBuffers, request->cBuffers);
  requested_.cbBuffer = std::min<LONG>(std::max(requested_.cbBuffer, request->cbBuffer), QKSAMPLEPOOL_MAXBUFFER);
  requested_.cbAlign = std::max(requested_.cbAlign, request->cbAlign);
  requested_.cbPrefix = std::max(requested_.cbPrefix, request->cbPrefix);
  *actual = requested_;
  if (pool_)
    pool_->RaiseMaximum(requested_.cBuffers, std::max(actual_.cbBuffer, requested_.cbBuffer),
                        std::max(actual_.cbPrefix, requested_.cbPrefix));
  return S_OK;
}

HRESULT CQKMemAllocator::GetProperties(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  *props = actual_;
  return S_OK;
}

// The pool is committed by the chain's Run and Pause, never by a view.
HRESULT CQKMemAllocator::Commit() {
  ++commitCount_;
  return S_OK;
}

HRESULT CQKMemAllocator::Decommit() {
  if (commitCount_) --commitCount_;
  return S_OK;
}

CQKMediaSample* CQKMemAllocator::TakeSample() {
  CQKMediaSample* s = pool_ ? pool_->GetSample() : nullptr;
  if (!s) return nullptr;
  // A size asked for after the buffer was made counts only as far as the buffer reaches.
  const LONG wanted = requested_.cBuffers >= 1 ? requested_.cbBuffer : actual_.cbBuffer;
  // If a view asked for 8192 bytes but this buffer was made with 4096, the sample reports 4096.
  // Recycle restores the full size later.
  s->record_->size = std::min<DWORD>(DWORD(std::max<LONG>(wanted, 0)), s->record_->ownSize);
  // Each sample in use keeps its view alive; Recycle drops this reference.
  AddRef();
  s->allocator_ = this;
  return s;
}

HRESULT CQKMemAllocator::GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end, DWORD) {
  if (!sample) return E_POINTER;
  CQKMediaSample* s = TakeSample();
  *sample = s;
  if (!s) return E_FAIL;
  // A start without an end gives an empty span from start to start. Without a start, SetTime is
  // not called.
  if (start) s->SetTime(start, end ? end : start);
  return S_OK;
}

HRESULT CQKMemAllocator::ReleaseBuffer(IMediaSample* sample) {
  if (!sample) return S_FALSE;
  sample->Release();
  return S_OK;
}

// ---- CQKSamplePool -------------------------------------------------------------------------------------
CQKSamplePool* CQKSamplePool::Create(CQKGraph* owner) {
  auto* pool = new (std::nothrow) CQKSamplePool;
  if (!pool) return nullptr;
  pool->owner_ = owner;
  pool->maximum_.cBuffers = 2;
  if (!QkQueueInitialize(&pool->freeQueue_)) {
    delete pool;
    return nullptr;
  }
  return pool;
}

void CQKSamplePool::Destroy(CQKSamplePool* pool) {
  if (!pool) return;
  // Views are counted separately and may outlive the pool. Detaching them comes before the buffers
  // are freed, because destroying a sample can drop the last reference to a view, whose Release
  // would otherwise call Unregister on the list freed below.
  for (LONG i = 0; i < pool->allocatorCount_; ++i) pool->allocators_[i]->pool_ = nullptr;
  qk::GlobalFreeLocked(pool->allocators_);
  pool->allocators_ = nullptr;
  pool->allocatorCount_ = 0;
  if (pool->committed_) {
    pool->committed_ = 0;
    pool->FreeBuffers();
  }
  QkQueueDelete(&pool->freeQueue_);
  delete pool;
}

// Overwrites the maximum, including whatever views have raised it to, and starts again from two
// buffers. current_ stays at these values and later sets the sub-block size, while maximum_ may
// grow beyond it.
void CQKSamplePool::SetProperties(const ALLOCATOR_PROPERTIES& props) {
  current_ = props;
  current_.cBuffers = 2;
  maximum_ = props;
  maximum_.cBuffers = 2;
}

void CQKSamplePool::RaiseMaximum(LONG count, LONG size, LONG prefix) {
  maximum_.cBuffers = std::max(maximum_.cBuffers, count);
  maximum_.cbBuffer = std::max(maximum_.cbBuffer, size);
  maximum_.cbPrefix = std::max(maximum_.cbPrefix, prefix);
}

CQKMemAllocator* CQKSamplePool::CreateAllocator(DWORD, const ALLOCATOR_PROPERTIES& props) {
  RaiseMaximum(props.cBuffers, props.cbBuffer, props.cbPrefix);
  auto* a = new (std::nothrow) CQKMemAllocator;
  if (!a) return nullptr;
  // The list grows in steps of 32. The new array is filled before the old one is freed, so a
  // failed allocation leaves the registered views untouched.
  if (DWORD(allocatorCount_) == allocatorCapacity_) {
    const DWORD capacity = allocatorCapacity_ + 32;
    auto* list = static_cast<CQKMemAllocator**>(qk::GlobalAllocLocked(capacity * sizeof(CQKMemAllocator*)));
    if (!list) {
      delete a;
      return nullptr;
    }
    if (allocatorCount_) std::memcpy(list, allocators_, allocatorCount_ * sizeof(CQKMemAllocator*));
    qk::GlobalFreeLocked(allocators_);
    allocators_ = list;
    allocatorCapacity_ = capacity;
  }
  a->actual_ = props;
  a->poolProps_ = current_;
  a->pool_ = this;
  // This one reference is the caller's; the pool's list entry does not count as one.
  a->refs_ = 1;
  allocators_[allocatorCount_++] = a;
  return a;
}

void CQKSamplePool::ReconfigureAllocator(CQKMemAllocator* allocator, DWORD notifyFlags,
                                         const ALLOCATOR_PROPERTIES& props) {
  if (!allocator) return;
  ALLOCATOR_PROPERTIES had{};
  allocator->GetProperties(&had);
  RaiseMaximum(had.cBuffers, props.cbBuffer, props.cbPrefix);
  allocator->actual_ = props;
  // A count below 1 makes TakeSample go by actual_ again instead of the earlier request. The
  // requested buffer size and prefix are kept, and a later SetProperties grows from them.
  allocator->requested_.cBuffers = -1;
  allocator->requested_.cbAlign = -1;
  allocator->reconfiguredFlag_ = notifyFlags & 1;
  allocator->accepts_ = (notifyFlags & 1) ? 0 : 1;
}

void CQKSamplePool::Unregister(CQKMemAllocator* allocator) {
  for (LONG i = 0; i < allocatorCount_; ++i) {
    if (allocators_[i] != allocator) continue;
    // The last entry fills the gap, so the order of the list is not preserved.
    allocators_[i] = allocators_[--allocatorCount_];
    break;
  }
  if (allocatorCount_ == 0) {
    qk::GlobalFreeLocked(allocators_);
    allocators_ = nullptr;
    // The capacity must drop to 0 along with the array; otherwise CreateAllocator would see free
    // room and write through a null list.
    allocatorCapacity_ = 0;
  }
}

// Divides a buffer larger than the pool's current block size into views of that size over the same
// memory. False means out of memory; the parts already made stay attached for the caller to
// destroy.
bool CQKSamplePool::MakeSubBlocks(CQKMediaSample* sample) {
  const DWORD step = current_.cbBuffer > 0 ? DWORD(current_.cbBuffer) : 0;
  const DWORD capacity = sample->record_->ownSize;
  if (!step) return true;
  // The division rounds up: a capacity of 10000 with a step of 4096 gives 3 sub-blocks, the last
  // one 1808 bytes long. A buffer that fits in one step gets none.
  const DWORD n = (capacity + step - 1) / step;
  if (n < 2) return true;
  sample->subBlocks_ = new (std::nothrow) CQKMediaSample*[n];
  sample->handedOut_ = new (std::nothrow) IMediaSample*[n];
  if (!sample->subBlocks_ || !sample->handedOut_) return false;
  for (DWORD i = 0; i < n; ++i) {
    auto* sub = new (std::nothrow) CQKMediaSample;
    auto* rec = sub ? new (std::nothrow) tQKSAMPLERECORD() : nullptr;
    if (!rec) {
      delete sub;
      return false;
    }
    rec->data = sample->record_->ownData + size_t(i) * step;
    rec->size = std::min(capacity - i * step, step);
    rec->ownData = nullptr;
    rec->ownSize = rec->size;
    rec->subBlock = 1;
    rec->parent = sample;
    rec->sample = sub;
    sub->record_ = rec;
    sub->poolProps_ = current_;
    sub->silencePending_ = sample->silencePending_;
    sub->refs_ = 1;
    sample->subBlocks_[i] = sub;
    sample->handedOut_[i] = static_cast<IQKMediaSample*>(sub);
    // The count is raised only after the sub-block is complete, so a failure in a later round
    // leaves DestroyWithSubBlocks with valid entries only.
    sample->subCount_ = i + 1;
  }
  return true;
}

// Called with the free queue's lock held (or before anyone else can reach the pool).
bool CQKSamplePool::AddPair() {
  const SIZE_T size = SIZE_T(std::max<LONG>(maximum_.cbBuffer, 0));
  const SIZE_T prefix = SIZE_T(std::max<LONG>(maximum_.cbPrefix, 0));
  // Every slot starts its record on the record's own alignment as well as the buffer alignment.
  constexpr SIZE_T kRecordAlign = alignof(tQKSAMPLERECORD);
  const SIZE_T align = std::max<SIZE_T>(maximum_.cbAlign > 1 ? SIZE_T(maximum_.cbAlign) : 1, kRecordAlign);
  // Each slot holds the prefix, then the record, then the data directly behind it. The prefix is
  // rounded up to the record's alignment: a prefix of 4 with an alignment of 8 puts the record at
  // offset 8.
  const SIZE_T recordAt = (prefix + kRecordAlign - 1) / kRecordAlign * kRecordAlign;
  SIZE_T slot = recordAt + size + sizeof(tQKSAMPLERECORD);
  // The slot length is rounded up so that the second slot is aligned like the first: with an
  // alignment of 16, a length of 1130 becomes 1136.
  if (slot % align) slot += align - slot % align;
  auto* pair = new (std::nothrow) Pair();
  if (!pair) return false;
  pair->memory = qk::GlobalAllocLocked(slot * 2);
  if (!pair->memory) {
    delete pair;
    return false;
  }
  CQKMediaSample* made[2] = {};
  bool ok = true;
  for (int i = 0; i < 2 && ok; ++i) {
    auto* s = new (std::nothrow) CQKMediaSample;
    if (!s) {
      ok = false;
      break;
    }
    made[i] = s;
    auto* rec = new (static_cast<BYTE*>(pair->memory) + slot * i + recordAt) tQKSAMPLERECORD();
    rec->data = rec->ownData = reinterpret_cast<BYTE*>(rec + 1);
    rec->size = rec->ownSize = DWORD(size);
    rec->ownBuffer = 1;
    rec->sample = s;
    rec->queueElement = &pair->elements[i].link;
    // The record must be complete and attached before MakeSubBlocks, which reads its buffer
    // address and capacity and links the sub-blocks to it.
    s->record_ = rec;
    s->flags_ = QKSAMPLE_OWNSDATA;
    s->poolProps_ = current_;
    s->pool_ = this;
    pair->elements[i].sample = s;
    ok = MakeSubBlocks(s);
  }
  if (!ok) {
    // Not all of it could be made: nothing of it is kept.
    for (CQKMediaSample* s : made)
      if (s) s->DestroyWithSubBlocks();
    qk::GlobalFreeLocked(pair->memory);
    delete pair;
    return false;
  }
  // Samples enter the queue only when both are complete, so the clean-up above never has to take
  // one out again.
  for (Element& e : pair->elements) QkQueueInsert(&freeQueue_, &e.link);
  Pair** tail = &blocks_;
  while (*tail) tail = &(*tail)->next;
  *tail = pair;
  ++blockCount_;
  return true;
}

void CQKSamplePool::FreeBuffers() {
  EnterCriticalSection(&freeQueue_.lock);
  QkQueueFlush(&freeQueue_);
  while (Pair* p = blocks_) {
    blocks_ = p->next;
    // The samples go before the memory, since their records, which DestroyWithSubBlocks still
    // reads, lie inside it.
    for (Element& e : p->elements) e.sample->DestroyWithSubBlocks();
    qk::GlobalFreeLocked(p->memory);
    delete p;
  }
  blockCount_ = 0;
  LeaveCriticalSection(&freeQueue_.lock);
}

HRESULT CQKSamplePool::Commit() {
  if (committed_) return S_OK;
  EnterCriticalSection(&freeQueue_.lock);
  if (!blocks_) {
    if (maximum_.cBuffers < 2) maximum_.cBuffers = 2;
    // Buffers come in pairs, so an odd maximum is rounded up: 5 leads to three pairs, and the
    // maximum is then set to 6.
    while (LONG(blockCount_ * 2) < maximum_.cBuffers) {
      if (!AddPair()) {
        LeaveCriticalSection(&freeQueue_.lock);
        FreeBuffers();
        // S_FALSE passes the SUCCEEDED test, so a caller must compare with S_OK to notice that no
        // buffers were made. Pairs built before the failure have been freed again.
        return S_FALSE;
      }
    }
    maximum_.cBuffers = LONG(blockCount_ * 2);
  }
  committed_ = 1;
  outstanding_ = 0;
  LeaveCriticalSection(&freeQueue_.lock);
  return S_OK;
}

// Buffers still handed out would be freed under their users: they must come back first.
HRESULT CQKSamplePool::Decommit() {
  if (!committed_) return S_OK;
  if (outstanding_.load() != 0) return VFW_E_BUFFERS_OUTSTANDING;
  committed_ = 0;
  FreeBuffers();
  return S_OK;
}

// Takes a free sample with one reference, or null while the pool is not committed or no memory is
// left. An empty queue makes the pool grow by one pair, built with the present maximum, so buffers
// of one pool can differ in size.
CQKMediaSample* CQKSamplePool::GetSample() {
  if (!committed_) return nullptr;
  tQKQELM* e = QkQueueRemove(&freeQueue_, 0);
  if (!e) {
    EnterCriticalSection(&freeQueue_.lock);
    if (AddPair()) maximum_.cBuffers += 2;
    LeaveCriticalSection(&freeQueue_.lock);
    e = QkQueueRemove(&freeQueue_, 0);
    if (!e) return nullptr;
  }
  // The cast from the queue link to its element holds only as long as link is the first member of
  // Element.
  CQKMediaSample* s = reinterpret_cast<Element*>(e)->sample;
  if (owner_) {
    WAVEFORMATEXTENSIBLE wfx{};
    // The format is set afresh for each sample handed out, so a later silence fill matches the
    // chain's input. If the owner gives no format, the sample keeps the one it had.
    if (owner_->InputFormatBlock(&wfx) == S_OK) s->SetFormat(&wfx.Format);
  }
  s->refs_ = 1;
  ++outstanding_;
  return s;
}

void CQKSamplePool::PutBack(CQKMediaSample* sample) {
  QkQueueInsert(&freeQueue_, sample->record_->queueElement);
  // The count falls only after the sample is back in the queue, so when Decommit reads zero, no
  // sample is still on its way there.
  --outstanding_;
}

CQKMediaSample* CQKSamplePool::FindSample(const BYTE* data) {
  if (!data) return nullptr;
  CQKMediaSample* found = nullptr;
  EnterCriticalSection(&freeQueue_.lock);
  // Matches only the exact start of a sample's own buffer, not an address inside it or memory
  // given by SetBuffer. The result carries no new reference and may be a sample that is currently
  // free.
  for (Pair* p = blocks_; p && !found; p = p->next)
    for (Element& e : p->elements)
      if (e.sample->record_->ownData == data) found = e.sample;
  LeaveCriticalSection(&freeQueue_.lock);
  return found;
}
