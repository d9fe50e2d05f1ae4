// The sample pool of an effect chain: every audio buffer that the chain, its proxies and its
// plug-ins use comes from it. Buffers are made in pairs when the pool is committed, recycled
// through a free queue and never handed back to the heap while the pool is committed; with no
// buffer free the pool grows by another pair. Each client sees the pool through an allocator view
// (CQKMemAllocator) that records the client's buffer size; the buffers are made large enough for
// the largest request. A buffer is a CQKMediaSample, which can carry a block of silence without
// writing it (IDeferZeroFill) and can be handed to a plug-in as sub-blocks of the chain's size.
#pragma once
#include <atomic>

#include "base/qkapi.h"
#include "base/qkqueue.h"

class CQKGraph;
class CQKSamplePool;
class CQKMediaSample;

// The program's own extension of a media sample.
struct IQKMediaSample : IMediaSample {
  // Null data: the sample's own data and size again (S_FALSE); otherwise the given data and size
  // (S_FALSE as well). The actual length becomes 0.
  STDMETHOD(SetBuffer)(BYTE* data, DWORD size) PURE;
  // Makes this sample a view of another: every IMediaSample operation goes to it.
  STDMETHOD(SetDelegate)(IMediaSample* sample) PURE;
  // The sub-blocks that cover the actual length (all of them when it is 0), each carrying the
  // sample's times; the array belongs to the sample. The receiver releases each sub-block.
  STDMETHOD(GetSubSamples)(IMediaSample*** samples, DWORD* count) PURE;
  STDMETHOD(SetRange)(LONGLONG start, LONGLONG length, LONGLONG rangeStart, LONGLONG rangeLength) PURE;
  // Start and length; flags gains 2 when both range values are 1 or more, 4 when the block
  // reaches past the range's end.
  STDMETHOD(GetRange)(LONGLONG* start, LONGLONG* length, DWORD* flags) PURE;
  // The format that silence is written in (the sub-blocks get it too).
  STDMETHOD(SetFormat)(const WAVEFORMATEX* format) PURE;
};
QK_INTERFACE_ID(IQKMediaSample, 0x87E34971, 0x47D9, 0x11D1, 0x9C, 0x61, 0x00, 0x80, 0xC8, 0x2D, 0x83, 0xC3);

// A block of silence that is written only when somebody asks for the data.
struct IDeferZeroFill : IUnknown {
  STDMETHOD_(DWORD, IsSilencePending)() PURE;
  STDMETHOD(SetSilencePending)(DWORD pending) PURE;
  // The data without writing the pending silence.
  STDMETHOD(GetRawPointer)(BYTE** data) PURE;
};
QK_INTERFACE_ID(IDeferZeroFill, 0x447DA113, 0x4AC8, 0x4833, 0x84, 0x9A, 0x2B, 0xA2, 0x85, 0xE1, 0xE5, 0x2B);

// Flags of a sample.
#define QKSAMPLE_TIMEVALID 0x100u
#define QKSAMPLE_TYPEVALID 0x8u
#define QKSAMPLE_OWNSDATA 0x10u

// Largest buffer size an allocator view accepts in SetProperties.
#define QKSAMPLEPOOL_MAXBUFFER 0x400000

// The record in front of a buffer's data (separate for sub-blocks).
struct alignas(16) tQKSAMPLERECORD {
  BYTE* data;
  BYTE* ownData;  // null for sub-blocks
  tQKQELM* queueElement;
  CQKMediaSample* sample;
  IMediaSample* delegate;  // one reference
  DWORD size;
  DWORD actualLength;
  DWORD ownSize;
  LONGLONG start, stop;
  LONGLONG mediaStart, mediaStop;
  AM_MEDIA_TYPE* mediaType;  // owned
  WAVEFORMATEXTENSIBLE format;
  DWORD discontinuity;
  DWORD ownBuffer;
  DWORD subBlock;
  CQKMediaSample* parent;
};

class QK_API CQKMediaSample final : public IQKMediaSample, public IDeferZeroFill {
 public:
  // IUnknown (shared by both interfaces)
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  // IMediaSample
  STDMETHOD(GetPointer)(BYTE** buffer) override;
  STDMETHOD_(LONG, GetSize)() override;
  STDMETHOD(GetTime)(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
  STDMETHOD(SetTime)(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
  STDMETHOD(IsSyncPoint)() override;
  STDMETHOD(SetSyncPoint)(BOOL sync) override;
  STDMETHOD(IsPreroll)() override;
  STDMETHOD(SetPreroll)(BOOL preroll) override;
  STDMETHOD_(LONG, GetActualDataLength)() override;
  STDMETHOD(SetActualDataLength)(LONG length) override;
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** type) override;
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE* type) override;
  STDMETHOD(IsDiscontinuity)() override;
  STDMETHOD(SetDiscontinuity)(BOOL discontinuity) override;
  STDMETHOD(GetMediaTime)(LONGLONG* start, LONGLONG* end) override;
  STDMETHOD(SetMediaTime)(LONGLONG* start, LONGLONG* end) override;
  // IQKMediaSample
  STDMETHOD(SetBuffer)(BYTE* data, DWORD size) override;
  STDMETHOD(SetDelegate)(IMediaSample* sample) override;
  STDMETHOD(GetSubSamples)(IMediaSample*** samples, DWORD* count) override;
  STDMETHOD(SetRange)(LONGLONG start, LONGLONG length, LONGLONG rangeStart, LONGLONG rangeLength) override;
  STDMETHOD(GetRange)(LONGLONG* start, LONGLONG* length, DWORD* flags) override;
  STDMETHOD(SetFormat)(const WAVEFORMATEX* format) override;
  // IDeferZeroFill
  STDMETHOD_(DWORD, IsSilencePending)() override;
  STDMETHOD(SetSilencePending)(DWORD pending) override;
  STDMETHOD(GetRawPointer)(BYTE** data) override;

  tQKSAMPLERECORD* Record() const { return record_; }
  DWORD SubBlockCount() const { return subCount_; }
  bool HandedOut() const { return refs_.load() != 0; }

 private:
  friend class CQKSamplePool;
  friend class CQKMemAllocator;
  CQKMediaSample() = default;
  ~CQKMediaSample() = default;
  void Recycle();
  void DestroyWithSubBlocks();

  std::atomic<ULONG> refs_{0};
  IMemAllocator* allocator_ = nullptr;  // one reference while handed out
  tQKSAMPLERECORD* record_ = nullptr;
  DWORD flags_ = 0;
  ALLOCATOR_PROPERTIES poolProps_{};
  CQKMediaSample** subBlocks_ = nullptr;
  IMediaSample** handedOut_ = nullptr;
  DWORD subCount_ = 0;
  LONGLONG rangeStart_ = 0, rangeLength_ = 0, rangeFrom_ = 0, rangeSpan_ = 0;
  DWORD silencePending_ = 0;
  DWORD silenceWritten_ = 0;
  CQKSamplePool* pool_ = nullptr;  // the pool a buffer goes back to (null for sub-blocks)
};

class QK_API CQKMemAllocator final : public IMemAllocator {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES* props) override;
  STDMETHOD(Commit)() override;
  STDMETHOD(Decommit)() override;
  STDMETHOD(GetBuffer)(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end, DWORD flags) override;
  STDMETHOD(ReleaseBuffer)(IMediaSample* sample) override;

  // GetBuffer without times, as the chain uses it: the sample itself (one reference), or null.
  CQKMediaSample* TakeSample();
  bool AcceptsDeliveries() const { return accepts_ != 0; }
  const ALLOCATOR_PROPERTIES& RequestedProperties() const { return requested_; }

 private:
  friend class CQKSamplePool;
  CQKMemAllocator() = default;
  ~CQKMemAllocator();

  std::atomic<ULONG> refs_{0};
  ALLOCATOR_PROPERTIES actual_{};
  ALLOCATOR_PROPERTIES requested_{-1, -1, -1, -1};
  ALLOCATOR_PROPERTIES poolProps_{};
  AM_MEDIA_TYPE* mediaType_ = nullptr;
  DWORD commitCount_ = 0;
  DWORD accepts_ = 1;
  DWORD reconfiguredFlag_ = 0;
  CQKSamplePool* pool_ = nullptr;  // no reference; null once the pool is gone
};

class QK_API CQKSamplePool {
 public:
  // A pool owned by the chain (asked for its input format whenever a buffer is handed out); null
  // without memory.
  static CQKSamplePool* Create(CQKGraph* owner);
  // Destroys the pool: its buffers are freed, its allocator views lose their pool (they answer
  // E_FAIL from then on and are freed by their last Release).
  static void Destroy(CQKSamplePool* pool);

  void SetProperties(const ALLOCATOR_PROPERTIES& props);
  // A new view with one reference for the caller, or null.
  CQKMemAllocator* CreateAllocator(DWORD notifyFlags, const ALLOCATOR_PROPERTIES& props);
  void ReconfigureAllocator(CQKMemAllocator* allocator, DWORD notifyFlags, const ALLOCATOR_PROPERTIES& props);

  // S_OK; S_FALSE when the buffers cannot be allocated.
  HRESULT Commit();
  // S_OK; VFW_E_BUFFERS_OUTSTANDING (and nothing freed) while buffers are handed out.
  HRESULT Decommit();
  // A free buffer with one reference, stamped with the owner's input format; the pool grows by a
  // pair when none is free. Null when the pool is not committed or no memory is left. Never waits.
  CQKMediaSample* GetSample();
  void PutBack(CQKMediaSample* sample);
  // The buffer whose data starts at data, or null when it is not one of this pool's.
  CQKMediaSample* FindSample(const BYTE* data);

  const ALLOCATOR_PROPERTIES& CurrentProperties() const { return current_; }
  const ALLOCATOR_PROPERTIES& MaximumProperties() const { return maximum_; }
  DWORD BufferCount() const { return blockCount_ * 2; }
  DWORD Outstanding() const { return outstanding_.load(); }
  bool Committed() const { return committed_ != 0; }

 private:
  friend class CQKMemAllocator;
  struct Element {
    tQKQELM link;
    CQKMediaSample* sample;
  };
  struct Pair {
    void* memory;  // locked moveable global block of two slots
    Element elements[2];
    Pair* next;
  };

  CQKSamplePool() = default;
  bool AddPair();
  bool MakeSubBlocks(CQKMediaSample* sample);
  void FreeBuffers();
  void Unregister(CQKMemAllocator* allocator);
  void RaiseMaximum(LONG count, LONG size, LONG prefix);

  CQKGraph* owner_ = nullptr;
  ALLOCATOR_PROPERTIES current_{};
  ALLOCATOR_PROPERTIES maximum_{};
  tQKQHEAD freeQueue_{};
  DWORD blockCount_ = 0;
  DWORD committed_ = 0;
  Pair* blocks_ = nullptr;
  std::atomic<DWORD> outstanding_{0};
  CQKMemAllocator** allocators_ = nullptr;
  LONG allocatorCount_ = 0;
  DWORD allocatorCapacity_ = 0;
};

// Media types copied deep: the record and its format block come from the task allocator.
namespace qkgraph {
AM_MEDIA_TYPE* CopyMediaType(const AM_MEDIA_TYPE* type);
void DeleteMediaType(AM_MEDIA_TYPE* type);
}  // namespace qkgraph
