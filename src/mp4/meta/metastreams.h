// The metadata streams: read-only IStreams over one block of the global heap, in which metadata
// crosses between the host and the MP4 metadata functions.
//
// Summary stream (u32 little-endian, no padding): header size 12, version 100, item count; then
// per text item in ascending metadata id: item header size 12, metadata id, byte count n =
// (characters + 1) x 2, and the text in UTF-16LE with its NUL.
//
// Generic stream: header size 28, version 100, item count, GUID (Data1 to Data3 little-endian,
// then Data4); then per item under that GUID in map order: 28, 100, the GUID, byte count n, and
// the n bytes.
//
// Read at the end of the stream answers 38 (ERROR_HANDLE_EOF as a plain number), not S_FALSE, and
// leaves the caller's count as it was: a host adapter must treat any result other than S_OK as
// the end. Reference counts change atomically; Read and Seek are for one thread at a time.
#pragma once
#include <atomic>
#include <cstdint>

#include "base/qkapi.h"
#include "mp4/meta/metamap.h"
#include "platform/qkwin.h"

namespace fileutil {

class QK_API MetaStream : public IStream {
 public:
  MetaStream();
  MetaStream(const MetaStream&) = delete;
  MetaStream& operator=(const MetaStream&) = delete;

  // Takes the buffer (a locked global-heap block when `owns` is not 0, which the stream then frees),
  // sets the size and rewinds. Returns 0.
  HRESULT Init(BYTE* buffer, uint32_t size, int32_t owns);
  BYTE* GetBuffer() const { return buffer_; }
  uint32_t GetBufferSize() const { return size_; }

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override;
  STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
  STDMETHOD(SetSize)(ULARGE_INTEGER size) override;
  STDMETHOD(CopyTo)(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override;
  STDMETHOD(Commit)(DWORD flags) override;
  STDMETHOD(Revert)() override;
  STDMETHOD(LockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override;
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override;
  STDMETHOD(Stat)(STATSTG* stat, DWORD flags) override;
  STDMETHOD(Clone)(IStream** clone) override;
  virtual ~MetaStream();

 protected:
  // A zero-filled locked block of `size` bytes (at least one) owned by the stream; false when
  // the heap has no room.
  bool Allocate(uint32_t size);
  BYTE* position() { return buffer_ + position_; }
  void advance(uint32_t bytes) { position_ += bytes; }
  void rewind() { position_ = 0; }
  // Frees an owned buffer; the stream is then empty.
  void FreeBuffer();

 private:
  std::atomic<uint32_t> refs_{1};
  BYTE* buffer_ = nullptr;
  uint32_t size_ = 0;
  uint32_t position_ = 0;
  int32_t owns_ = 1;
};

class QK_API MetaSummaryStream : public MetaStream {
 public:
  MetaSummaryStream();
  ~MetaSummaryStream() override;
  // The text items of the map. 0; E_OUTOFMEMORY when the block cannot be had (the stream stays
  // empty), E_INVALIDARG for a map whose stream would pass 4 GiB.
  HRESULT Init(const MetaMap* map);
};

class QK_API MetaGenericStream : public MetaStream {
 public:
  MetaGenericStream();
  ~MetaGenericStream() override;
  // The generic items of the map under the GUID. 0; E_OUTOFMEMORY or E_INVALIDARG as above.
  HRESULT Init(const MetaMap* map, const GUID& guid);

 private:
  uint64_t getByteCount(const MetaMap* map, const GUID& guid) const;
  uint32_t copyHeader(const MetaMap* map, const GUID& guid);
  uint32_t copyGenericTag(uint32_t byteCount, const GUID& guid);
};

}  // namespace fileutil
