/*
 * Lays metadata out as flat little-endian records in one memory block and serves that block
 * through a read-only IStream. Both fills work alike: they add up the exact size in 64 bits,
 * allocate once, write while moving the shared position forward, then rewind so that a reader
 * starts at the first byte. The size sum and the writing steps must agree byte for byte, since the
 * writes themselves check no bounds. The layouts are those that MetaMap::init and
 * MetaMap::initGeneric read back.
 */
#include "mp4/meta/metastreams.h"

#include <cstring>

namespace fileutil {

namespace {

void PutLe32(BYTE* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = BYTE(v >> (8 * i));
}

constexpr HRESULT kEndOfStream = 38;  // ERROR_HANDLE_EOF, answered as a plain number

}  // namespace

MetaStream::MetaStream() = default;

MetaStream::~MetaStream() { FreeBuffer(); }

void MetaStream::FreeBuffer() {
  // A block set with owns_ at 0 stays the caller's and is only forgotten. The reset below clears
  // the pointer, so a second call frees nothing.
  if (buffer_ && owns_) {
    HGLOBAL handle = GlobalHandle(buffer_);
    GlobalUnlock(handle);
    GlobalFree(handle);
  }
  Init(nullptr, 0, 1);
}

HRESULT MetaStream::Init(BYTE* buffer, uint32_t size, int32_t owns) {
  // Does not release a block already held; an owned one has to go through FreeBuffer first, as
  // Allocate does.
  buffer_ = buffer;
  size_ = size;
  position_ = 0;
  owns_ = owns;
  return S_OK;
}

bool MetaStream::Allocate(uint32_t size) {
  FreeBuffer();  // a second fill replaces the first
  // Zeroed memory is required, because the summary fill steps over its text terminators without
  // writing them. A size of 0 still asks for one byte to get a real pointer, while size_ stays 0.
  HGLOBAL handle = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size ? size : 1);
  BYTE* block = handle ? static_cast<BYTE*>(GlobalLock(handle)) : nullptr;
  if (!block) {
    if (handle) GlobalFree(handle);
    return false;
  }
  Init(block, size, 1);
  return true;
}

HRESULT MetaStream::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IStream)) {
    AddRef();
    *ppv = static_cast<IStream*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG MetaStream::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG MetaStream::Release() {
  // The release and acquire order makes other threads' earlier writes to the object visible before
  // it is deleted. The count is kept in a local because the object may be gone by the return.
  const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT MetaStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (!buffer_ || !pcbRead) return E_FAIL;
  // Also covers a position beyond the end, so the subtraction below can't wrap. The code is
  // positive and passes SUCCEEDED(), so readers have to compare with S_OK.
  if (position_ >= size_) return kEndOfStream;
  const uint32_t n = cb < size_ - position_ ? cb : size_ - position_;
  if (n && !pv) return E_POINTER;
  if (n) std::memcpy(pv, buffer_ + position_, n);
  position_ += n;
  *pcbRead = n;
  return S_OK;
}

HRESULT MetaStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
  // Only the low 32 bits are used, and backward moves work by wrapping: from position 100, a move
  // of -12 is 0xFFFFFFF4 and lands on 88.
  const uint32_t low = uint32_t(uint64_t(move.QuadPart));
  uint32_t to;
  switch (origin) {
    case STREAM_SEEK_SET: to = low; break;
    case STREAM_SEEK_CUR: to = position_ + low; break;
    case STREAM_SEEK_END: to = size_ + low; break;
    default: return E_FAIL;
  }
  position_ = to;
  if (to > size_) return E_FAIL;
  if (newPosition) newPosition->QuadPart = to;
  return S_OK;
}

HRESULT MetaStream::Write(const void*, ULONG, ULONG*) { return E_NOTIMPL; }
HRESULT MetaStream::SetSize(ULARGE_INTEGER) { return E_NOTIMPL; }
HRESULT MetaStream::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) { return E_NOTIMPL; }
HRESULT MetaStream::Commit(DWORD) { return E_NOTIMPL; }
HRESULT MetaStream::Revert() { return E_NOTIMPL; }
HRESULT MetaStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
HRESULT MetaStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
HRESULT MetaStream::Stat(STATSTG*, DWORD) { return E_NOTIMPL; }
HRESULT MetaStream::Clone(IStream**) { return E_NOTIMPL; }

MetaSummaryStream::MetaSummaryStream() = default;
MetaSummaryStream::~MetaSummaryStream() = default;

HRESULT MetaSummaryStream::Init(const MetaMap* map) {
  if (!map) return E_INVALIDARG;
  // One 12-byte header and one 12-byte tag per item, then each text with its NUL. A single item
  // "ABC" takes 24 + 8 = 32 bytes.
  uint64_t size = 12 * (uint64_t(map->numItems()) + 1);
  for (const auto& [id, text] : map->items()) size += 2 * (uint64_t(text.size()) + 1);
  if (size > 0xFFFFFFFFu) return E_INVALIDARG;
  if (!Allocate(uint32_t(size))) return E_OUTOFMEMORY;
  PutLe32(position(), 12);
  PutLe32(position() + 4, 100);
  PutLe32(position() + 8, map->numItems());
  advance(12);
  for (const auto& [id, text] : map->items()) {
    // The stored count includes the NUL, so an empty text has 2 and is not mistaken for an item
    // without a value.
    const uint32_t n = uint32_t(2 * (text.size() + 1));
    PutLe32(position(), 12);
    PutLe32(position() + 4, id);
    PutLe32(position() + 8, n);
    advance(12);
    for (char16_t c : text) {
      position()[0] = BYTE(c);
      position()[1] = BYTE(c >> 8);
      advance(2);
    }
    advance(2);  // the NUL, already zero
  }
  rewind();
  return S_OK;
}

MetaGenericStream::MetaGenericStream() = default;
MetaGenericStream::~MetaGenericStream() = default;

uint64_t MetaGenericStream::getByteCount(const MetaMap* map, const GUID& guid) const {
  // One header and one tag per blob, 28 bytes each, plus the payloads. Blobs of 10 and 20 bytes
  // take 84 + 30 = 114.
  uint64_t size = 28 * (uint64_t(map->numGenerics(guid)) + 1);
  auto [from, to] = map->generics().equal_range(guid);
  for (auto it = from; it != to; ++it) size += it->second.size();
  return size;
}

uint32_t MetaGenericStream::copyHeader(const MetaMap* map, const GUID& guid) {
  PutLe32(position(), 28);
  PutLe32(position() + 4, 100);
  PutLe32(position() + 8, map->numGenerics(guid));
  // In the header the GUID follows the count at offset 12; in an item tag it sits at offset 8,
  // with the byte count after it at 24.
  std::memcpy(position() + 12, &guid, sizeof(GUID));
  advance(28);
  return 28;
}

uint32_t MetaGenericStream::copyGenericTag(uint32_t byteCount, const GUID& guid) {
  PutLe32(position(), 28);
  PutLe32(position() + 4, 100);
  std::memcpy(position() + 8, &guid, sizeof(GUID));
  PutLe32(position() + 24, byteCount);
  advance(28);
  return 28;
}

HRESULT MetaGenericStream::Init(const MetaMap* map, const GUID& guid) {
  if (!map) return E_INVALIDARG;
  const uint64_t size = getByteCount(map, guid);
  if (size > 0xFFFFFFFFu) return E_INVALIDARG;
  if (!Allocate(uint32_t(size))) return E_OUTOFMEMORY;
  copyHeader(map, guid);
  auto [from, to] = map->generics().equal_range(guid);
  for (auto it = from; it != to; ++it) {
    copyGenericTag(uint32_t(it->second.size()), guid);
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes. Its tag is still written, so the count in the header holds.
    if (!it->second.empty()) std::memcpy(position(), it->second.data(), it->second.size());
    advance(uint32_t(it->second.size()));
  }
  rewind();
  return S_OK;
}

}  // namespace fileutil
