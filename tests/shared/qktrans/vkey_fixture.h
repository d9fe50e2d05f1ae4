// Helpers of the keyframe and filter cache tests: memory streams from and to bytes, a stream that
// refuses writes past a limit, and records whose keyframes hold fake-effect levels.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "data/fakevfx.h"
#include "shared/qktrans/qkvideokey.h"

namespace vkeytest {

using Bytes = std::vector<BYTE>;

// The caller owns the one reference of the returned stream and must Release it; the TRUE passed at
// creation frees the memory with the last release. Writing leaves the position at the end, so it
// is set back to 0 for the code under test to read from the first byte.
inline IStream* StreamOf(const Bytes& bytes) {
  IStream* s = nullptr;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  ULONG put = 0;
  if (!bytes.empty()) { EXPECT_EQ(s->Write(bytes.data(), ULONG(bytes.size()), &put), S_OK); }
  LARGE_INTEGER zero = {};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  return s;
}

// Everything the stream holds, whatever its position.
inline Bytes BytesOf(IStream* s) {
  STATSTG st = {};
  EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  LARGE_INTEGER zero = {};
  ULARGE_INTEGER pos = {};
  // The position is saved before reading and restored at the end, so a test can look at the bytes
  // in the middle of a sequence of reads or writes without disturbing it.
  s->Seek(zero, STREAM_SEEK_CUR, &pos);
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  Bytes out(size_t(st.cbSize.QuadPart));
  ULONG got = 0;
  if (!out.empty()) s->Read(out.data(), ULONG(out.size()), &got);
  LARGE_INTEGER back;
  back.QuadPart = LONGLONG(pos.QuadPart);
  s->Seek(back, STREAM_SEEK_SET, nullptr);
  return out;
}

// A move of zero from the current position changes nothing but reports where the stream stands.
inline ULONGLONG PositionOf(IStream* s) {
  LARGE_INTEGER zero = {};
  ULARGE_INTEGER pos = {};
  s->Seek(zero, STREAM_SEEK_CUR, &pos);
  return pos.QuadPart;
}

// Appends the value's bytes as they lie in memory, low byte first on Windows: a DWORD of 28
// becomes 28, 0, 0, 0. The type sets the width, so name it when a literal's own type would differ,
// as in Put<FLOAT>.
template <class T>
void Put(Bytes& b, const T& v) {
  const BYTE* p = reinterpret_cast<const BYTE*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}
template <class T>
T At(const Bytes& b, size_t offset) {
  // A read that would pass the end gives a zero value, which looks the same as a stored zero, so
  // check the size separately. Copying the bytes allows offsets that are not aligned for T.
  T v{};
  if (offset + sizeof v <= b.size()) std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

// A memory stream that accepts only the first `limit` bytes written; later writes fail.
class LimitedStream final : public IStream {
 public:
  explicit LimitedStream(ULONG limit) : limit_(limit) { CreateStreamOnHGlobal(nullptr, TRUE, &inner_); }
  ~LimitedStream() { inner_->Release(); }
  LimitedStream(const LimitedStream&) = delete;
  LimitedStream& operator=(const LimitedStream&) = delete;
  IStream* inner() const { return inner_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IStream) &&
        !IsEqualIID(riid, IID_ISequentialStream))
      return E_NOINTERFACE;
    *ppv = static_cast<IStream*>(this);
    return S_OK;
  }
  // The counts are constants and Release never deletes, so the object can live on the stack; its
  // scope alone ends its life, and no pointer to it may be used after that.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* got) override { return inner_->Read(pv, cb, got); }
  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* put) override {
    if (put) *put = 0;
    // A write that would cross the limit is refused whole and not counted, so a smaller one may
    // still succeed: with a limit of 27, a write of 28 fails and a following one of 8 goes
    // through. This shows whether a caller stops at the first failure.
    if (written_ + cb > limit_) return STG_E_MEDIUMFULL;
    written_ += cb;
    return inner_->Write(pv, cb, put);
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override {
    return inner_->Seek(move, origin, pos);
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override { return inner_->SetSize(size); }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD flags) override { return inner_->Stat(st, flags); }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  IStream* inner_ = nullptr;
  ULONG limit_;
  // Counts bytes accepted, not the position: seeking back and overwriting uses up the limit too.
  ULONG written_ = 0;
};

// A keyframe whose state is a fake-effect level.
inline HRESULT AddLevel(tQKVIDEOFILTERCACHE* record, LONGLONG time, double level, DWORD type = 0,
                        DWORD flags = 0, BOOL replace = FALSE, INT* index = nullptr) {
  return QkVideoKeyframe_Insert(record, time, type, flags, nullptr, &level, sizeof level, index, replace);
}

// There is no bounds check: the list must exist and i must be below its itemCount. The reference
// points into the list's own array, so don't keep it across changes to the list.
inline const tQKVIDEOKEYFRAME& KeyAt(const tQKVIDEOFILTERCACHE& record, INT i) {
  return reinterpret_cast<const tQKVIDEOKEYFRAME*>(record.keyframes->items)[i];
}

// A state of another size gives 0.0, just like a real level of 0, so check stateSize where that
// matters.
inline double LevelOf(const tQKVIDEOKEYFRAME& kf) {
  double v = 0.0;
  if (kf.stateSize == sizeof v) {
    std::memcpy(&v, GlobalLock(kf.state), sizeof v);
    GlobalUnlock(kf.state);
  }
  return v;
}

// A record that has no list yet gives an empty vector.
inline std::vector<LONGLONG> TimesOf(const tQKVIDEOFILTERCACHE& record) {
  std::vector<LONGLONG> out;
  for (INT i = 0; record.keyframes && i < record.keyframes->itemCount; ++i) out.push_back(KeyAt(record, i).time);
  return out;
}

// A record of the host's own memory, un-initialised at the end of the scope.
struct Record {
  tQKVIDEOFILTERCACHE r = {};
  Record() = default;
  // Not copyable, since two copies would both un-initialise the same list.
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() { QkVideoFilterCache_UnInit(&r); }
  tQKVIDEOFILTERCACHE* operator->() { return &r; }
  tQKVIDEOFILTERCACHE* get() { return &r; }
};

struct ComScope {
  ComScope() { hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~ComScope() {
    // S_FALSE, for a thread already initialised, also counts as success and needs its matching
    // CoUninitialize; a failed call must not be balanced.
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  HRESULT hr;
};

}  // namespace vkeytest
