// Frame buffers addressed by absolute 64-bit frame positions: frames are written at the end, read
// by position and discarded from the front.
//
// QKDynamicCircBuffer keeps its frames in one contiguous ring that doubles when a write does not
// fit; it takes no lock (one thread at a time). The queued block buffers keep 8-byte frames in
// pooled blocks of 2048 frames that pass from a writer thread to a reader thread: the writer
// extends the end, fills blocks and marks them complete; a publish step on the reader's side hands
// the complete blocks over. Positions without a block read as gaps (S_FALSE, a null pointer and
// the number of frames to the next block, or 0 when none follows).
//
// Across threads use read mode 1: the reader then sees published blocks only, which the writer no
// longer touches. In read mode 0 the reader also looks into the writer's blocks, which the
// writer's Discard and ClearRange may recycle under its pointers.
#pragma once
#include <atomic>
#include <cstdint>

#include "base/qkapi.h"
#include "base/qkqueue.h"

class QK_API QKDynamicBufferInterface {
 public:
  // A new ring of capacityFrames frames of frameBytes bytes, with one reference. E_OUTOFMEMORY or
  // E_INVALIDARG (a frame size below 1, a negative capacity) with a null result.
  static HRESULT CreateCircBuffer(int32_t frameBytes, int32_t capacityFrames, QKDynamicBufferInterface** buffer);
  // A new queued block buffer with a block pool of its own, with one reference. Its frames are
  // 8 bytes: other frame sizes are refused (E_INVALIDARG); the capacity is not used.
  static HRESULT Create(int32_t frameBytes, int32_t capacityFrames, QKDynamicBufferInterface** buffer);

  // The reference count changes atomically from any thread; the last Release deletes the object.
  ULONG AddRef();
  ULONG Release();

  virtual ~QKDynamicBufferInterface();
  virtual HRESULT Init(int32_t frameBytes, int32_t capacityFrames) = 0;
  virtual void Discard(int64_t position) = 0;
  virtual HRESULT Reset(int64_t startPosition) = 0;
  virtual void MarkComplete(int64_t position) = 0;
  virtual void ClearRange(int64_t position, int32_t frames) = 0;
  virtual BOOL IsGap(int64_t position, int32_t frames) = 0;
  virtual BOOL IsReaderGap(int64_t position, int32_t frames) = 0;
  virtual int32_t GetCapacity() = 0;
  virtual int64_t GetStartPosition() = 0;
  virtual int64_t GetEndPosition() = 0;
  virtual int64_t GetPublishedPosition() = 0;
  virtual int64_t GetWriteMark() = 0;
  virtual HRESULT GetReadPointer(int64_t position, void** pointer, int32_t* frames) = 0;
  virtual HRESULT SetReadMode(uint32_t mode) = 0;
  virtual HRESULT GetReaderPointer(int64_t position, void** pointer, int32_t* frames) = 0;
  virtual HRESULT GetWritePointer(int32_t frames, void** pointer, int32_t* granted) = 0;
  virtual HRESULT AdvanceWrite(int32_t frames) = 0;
  virtual HRESULT Write(const void* data, int32_t frames) = 0;
  virtual HRESULT Read(void* destination, int64_t position, int32_t frames) = 0;
  virtual void Publish() = 0;
  virtual void Reserved() = 0;
  virtual BOOL TryPublish() = 0;

  QKDynamicBufferInterface(const QKDynamicBufferInterface&) = delete;
  QKDynamicBufferInterface& operator=(const QKDynamicBufferInterface&) = delete;

 protected:
  QKDynamicBufferInterface() = default;

 private:
  std::atomic<LONG> m_refs{0};
};

// The growing ring. Stored frames = write index - read index, or capacity - read index + write
// index when the data wraps; equal indices mean empty: a write that would fill the ring grows it.
class QK_API QKDynamicCircBuffer : public QKDynamicBufferInterface {
 public:
  QKDynamicCircBuffer();
  ~QKDynamicCircBuffer() override;

  HRESULT Init(int32_t frameBytes, int32_t capacityFrames) override;
  // Drops the frames before position; at or past the end the buffer empties and starts there.
  void Discard(int64_t position) override;
  HRESULT Reset(int64_t startPosition) override;
  void MarkComplete(int64_t position) override;
  void ClearRange(int64_t position, int32_t frames) override;
  BOOL IsGap(int64_t position, int32_t frames) override;
  BOOL IsReaderGap(int64_t position, int32_t frames) override;
  int32_t GetCapacity() override;
  int64_t GetStartPosition() override;
  int64_t GetEndPosition() override;
  int64_t GetPublishedPosition() override;
  // The end position when the storage last grew; 0 before the first growth and after Reset.
  int64_t GetWriteMark() override;
  // The frame at position and how many contiguous frames follow it there; at the end position
  // S_OK with 0 frames; outside start .. end E_INVALIDARG.
  HRESULT GetReadPointer(int64_t position, void** pointer, int32_t* frames) override;
  HRESULT SetReadMode(uint32_t mode) override;
  HRESULT GetReaderPointer(int64_t position, void** pointer, int32_t* frames) override;
  // Reserves up to frames frames at the end: fewer when the ring's end comes first (ask again for
  // the rest, which continues at the ring's start). Grows the storage when they do not fit.
  HRESULT GetWritePointer(int32_t frames, void** pointer, int32_t* granted) override;
  HRESULT AdvanceWrite(int32_t frames) override;
  HRESULT Write(const void* data, int32_t frames) override;
  // Copies frames stored frames from position; a range not wholly stored is refused
  // (E_INVALIDARG) and nothing is copied.
  HRESULT Read(void* destination, int64_t position, int32_t frames) override;
  void Publish() override;
  void Reserved() override;
  BOOL TryPublish() override;
  virtual int32_t GetStoredFrames();

 private:
  HRESULT Resize(int64_t capacity);
  HRESULT Append(const void* data, int32_t frames);

  int32_t m_frameBytes = 0;
  int32_t m_capacity = 0;
  void* m_block = nullptr;   // the storage as allocated (locked moveable global memory)
  uint8_t* m_data = nullptr; // its start rounded up to 16 bytes
  int32_t m_write = 0;
  int32_t m_read = 0;
  int64_t m_start = 0;
  int64_t m_growthMark = 0;
};

#define QKDYNQUEUE_FRAME_BYTES 8
#define QKDYNQUEUE_BLOCK_BYTES 16384
#define QKDYNQUEUE_BLOCK_FRAMES 2048
#define QKDYNQUEUE_REFILL_BLOCKS 64

// One block: in the pool or in exactly one queue of one buffer.
struct tQKDYNBLOCK {
  tQKQELM links;
  uint32_t state;   // 0 in the pool, 1 being written, 2 complete, 3 published
  uint32_t frames;  // 2048
  uint8_t* data;
  int64_t start;    // position of the block's first frame
};

// A pool of blocks: free blocks in a queue whose lock is the pool lock, refilled 64 at a time;
// the memory is freed only when the pool is torn down.
struct tQKDYNPOOL;

class QK_API QKDynamicQueueBufferWithMemPool : public QKDynamicBufferInterface {
 public:
  QKDynamicQueueBufferWithMemPool();
  ~QKDynamicQueueBufferWithMemPool() override;

  // frameBytes must be 8 (or E_INVALIDARG); the capacity is not used. 0x8004E003 when a queue or
  // the pool cannot be set up.
  HRESULT Init(int32_t frameBytes, int32_t capacityFrames) override;
  void Discard(int64_t position) override;
  HRESULT Reset(int64_t startPosition) override;
  void MarkComplete(int64_t position) override;
  void ClearRange(int64_t position, int32_t frames) override;
  BOOL IsGap(int64_t position, int32_t frames) override;
  BOOL IsReaderGap(int64_t position, int32_t frames) override;
  int32_t GetCapacity() override;
  int64_t GetStartPosition() override;
  int64_t GetEndPosition() override;
  int64_t GetPublishedPosition() override;
  int64_t GetWriteMark() override;
  // The writer's view: its blocks being written and complete.
  HRESULT GetReadPointer(int64_t position, void** pointer, int32_t* frames) override;
  HRESULT SetReadMode(uint32_t mode) override;
  // The reader's view: published blocks alone (read mode 1), or published blocks first and then
  // the writer's (read mode 0).
  HRESULT GetReaderPointer(int64_t position, void** pointer, int32_t* frames) override;
  HRESULT GetWritePointer(int32_t frames, void** pointer, int32_t* granted) override;
  // Extends the end by frames frames, taking the blocks that cover them. On E_OUTOFMEMORY the end
  // stays where it was; blocks already taken stay with the buffer.
  HRESULT AdvanceWrite(int32_t frames) override;
  HRESULT Write(const void* data, int32_t frames) override;
  HRESULT Read(void* destination, int64_t position, int32_t frames) override;  // E_NOTIMPL
  void Publish() override;
  void Reserved() override;
  BOOL TryPublish() override;
  virtual HRESULT GetMergedReadPointer(int64_t position, void** pointer, int32_t* frames);

 protected:
  // The pool blocks come from: the buffer's own, or the process-wide one.
  explicit QKDynamicQueueBufferWithMemPool(bool ownPool);
  // The lock that guards the positions and the publish step (re-entrant).
  CRITICAL_SECTION* PositionLock() { return &m_complete.lock; }

 private:
  HRESULT Find(tQKQHEAD* queue, int64_t position, void** pointer, int32_t* frames);
  HRESULT WriterView(int64_t position, void** pointer, int32_t* frames);
  void ToPool(tQKDYNBLOCK* block);
  bool PublishStep(bool wait);

  tQKQHEAD m_writing{};
  [[maybe_unused]] uint32_t m_writingTag = 1;  // each queue head is followed by its tag word
  tQKQHEAD m_complete{};  // its lock is the position lock
  [[maybe_unused]] uint32_t m_completeTag = 2;
  tQKQHEAD m_published{};
  [[maybe_unused]] uint32_t m_publishedTag = 3;
  std::atomic<int64_t> m_start{0};
  std::atomic<int64_t> m_completePos{0};
  std::atomic<int64_t> m_end{0};
  std::atomic<int64_t> m_allocated{0};
  std::atomic<int64_t> m_publishedComplete{0};
  std::atomic<uint32_t> m_readMode{0};
  tQKDYNPOOL* m_pool = nullptr;
  bool m_ownPool = true;
  bool m_queuesReady = false;
};

// The same buffer over the process-wide pool of QKDynamicMemPool_Initialize (which must have run:
// Init answers 0x8004E003 otherwise). Made with new, then Init.
class QK_API QKDynamicQueueBuffer : public QKDynamicQueueBufferWithMemPool {
 public:
  QKDynamicQueueBuffer();
};

// Sets up the process-wide block pool, with a first refill of 64 blocks unless refill is 0.
// S_OK also when it is already set up; 0x8004E003 when its queue cannot be made.
QK_API HRESULT QKDynamicMemPool_Initialize(BOOL refill);
// Frees the process-wide pool and every block in it; no QKDynamicQueueBuffer may live on.
QK_API void QKDynamicMemPool_Terminate(void);
