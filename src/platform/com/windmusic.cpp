// The music object and its event buffers (see windmusic.h).
#include "platform/com/windmusic.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/com/wincom_internal.h"
#include "platform/mm/mm_midi.h"

namespace qkplat {

namespace {

// Provides event buffers and a music object that has no ports or clocks of its own. A MusicBuffer
// is a block of fixed size holding events one after the other, each a header followed by its data
// and padding: packing appends at used_, reading moves read_ forward, and times are stored
// relative to start_. A client can also write the bytes directly through GetRawBufferPtr and
// declare them with SetUsedBytes, so headers are checked whenever they are read back. Music
// creates the buffers and otherwise just holds the sound object it is given.
constexpr size_t kHeader = sizeof(DMUS_EVENTHEADER);

// Times and deltas wrap as two's complement numbers: a client can write any delta into a buffer.
REFERENCE_TIME Add(REFERENCE_TIME a, REFERENCE_TIME b) { return REFERENCE_TIME(uint64_t(a) + uint64_t(b)); }
// The unsigned detour matters because overflow of signed numbers is undefined in C++.
REFERENCE_TIME Sub(REFERENCE_TIME a, REFERENCE_TIME b) { return REFERENCE_TIME(uint64_t(a) - uint64_t(b)); }

class MusicBuffer final : public RefCounted<IDirectMusicBuffer> {
 public:
  explicit MusicBuffer(std::vector<BYTE> bytes) : bytes_(std::move(bytes)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryListed<MusicBuffer, IDirectMusicBuffer>(this, riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE Flush() override {
    // Only the positions go back; the bytes and the start time stay.
    used_ = 0;
    read_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TotalTime(REFERENCE_TIME* prtTime) override {
    if (!prtTime) return E_POINTER;
    REFERENCE_TIME lo = 0, hi = 0;
    bool any = false;
    for (size_t pos = 0; pos < used_;) {
      DMUS_EVENTHEADER h;
      // A damaged header ends the walk, and the span of the events before it is returned.
      if (!HeaderAt(pos, &h)) break;
      // Events need not be in order of time, so both ends are tracked: deltas 500, 200 and 900
      // give 700. The first event sets both, and an empty buffer gives 0.
      lo = any ? std::min(lo, h.rtDelta) : h.rtDelta;
      hi = any ? std::max(hi, h.rtDelta) : h.rtDelta;
      any = true;
      pos += DMUS_EVENT_SIZE(h.cbEvent);
    }
    *prtTime = Sub(hi, lo);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PackStructured(REFERENCE_TIME rt, DWORD dwChannelGroup, DWORD dwChannelMessage) override {
    int n = MidiMessageLength(BYTE(dwChannelMessage));
    if (!n) return E_INVALIDARG;
    // The lowest byte comes first: 0x00403C90 becomes 90 3C 40, of which only the first n bytes
    // are packed.
    BYTE msg[3] = {BYTE(dwChannelMessage), BYTE(dwChannelMessage >> 8), BYTE(dwChannelMessage >> 16)};
    return Pack(rt, dwChannelGroup, DMUS_EVENT_STRUCTURED, msg, DWORD(n));
  }
  HRESULT STDMETHODCALLTYPE PackUnstructured(REFERENCE_TIME rt, DWORD dwChannelGroup, DWORD cb, BYTE* lpb) override {
    if (!cb) return E_INVALIDARG;
    if (!lpb) return E_POINTER;
    return Pack(rt, dwChannelGroup, 0, lpb, cb);
  }
  HRESULT STDMETHODCALLTYPE ResetReadPtr() override {
    read_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetNextEvent(REFERENCE_TIME* prt, DWORD* pdwChannelGroup, DWORD* pdwLength,
                                         BYTE** ppData) override {
    if (read_ >= used_) return S_FALSE;
    DMUS_EVENTHEADER h;
    // The read position does not move, so the next call meets the same event again until the
    // buffer is reset or changed.
    if (!HeaderAt(read_, &h)) return E_FAIL;
    if (prt) *prt = Add(start_, h.rtDelta);
    if (pdwChannelGroup) *pdwChannelGroup = h.dwChannelGroup;
    if (pdwLength) *pdwLength = h.cbEvent;
    // Points into the buffer itself, without a copy. The block is never resized, so the pointer
    // holds as long as the buffer object, but packing after a Flush overwrites what it shows.
    if (ppData) *ppData = bytes_.data() + read_ + kHeader;
    read_ += DMUS_EVENT_SIZE(h.cbEvent);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRawBufferPtr(BYTE** ppData) override {
    if (!ppData) return E_POINTER;
    *ppData = bytes_.data();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStartTime(REFERENCE_TIME* prt) override {
    if (!prt) return E_POINTER;
    *prt = start_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetUsedBytes(DWORD* pcb) override {
    if (!pcb) return E_POINTER;
    *pcb = DWORD(used_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMaxBytes(DWORD* pcb) override {
    if (!pcb) return E_POINTER;
    *pcb = DWORD(bytes_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBufferFormat(GUID* pGuidFormat) override {
    if (!pGuidFormat) return E_POINTER;
    *pGuidFormat = KSDATAFORMAT_SUBTYPE_DIRECTMUSIC;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetStartTime(REFERENCE_TIME rt) override {
    // Stored deltas are not adjusted, so events already packed move along: one packed for 1500
    // with start 1000 has delta 500 and is read as 2500 once the start is 2000.
    start_ = rt;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetUsedBytes(DWORD cb) override {
    // Keeps used_ within the block, on which the subtraction in Pack relies.
    if (cb > bytes_.size()) return DMUS_E_BUFFER_FULL;
    used_ = cb;
    // Shrinking the used part must not leave the read position behind its end.
    read_ = std::min(read_, used_);
    return S_OK;
  }

 private:
  // The header of the event at `pos`, when the whole event lies within the used bytes.
  bool HeaderAt(size_t pos, DMUS_EVENTHEADER* h) const {
    // Callers make sure that `pos` is below used_, as the unsigned difference would wrap
    // otherwise. Once this test has passed, the subtraction for the data length cannot wrap
    // either.
    if (used_ - pos < kHeader) return false;
    memcpy(h, bytes_.data() + pos, kHeader);
    return h->cbEvent <= used_ - pos - kHeader;
  }

  HRESULT Pack(REFERENCE_TIME rt, DWORD group, DWORD flags, const BYTE* data, DWORD n) {
    // Computed as size_t, so a very large n does not wrap around to a small size.
    size_t size = DMUS_EVENT_SIZE(size_t(n));
    // Tested before anything is written: an event that does not fit leaves the buffer as it was.
    if (size > bytes_.size() - used_) return E_OUTOFMEMORY;
    DMUS_EVENTHEADER h{n, group, Sub(rt, start_), flags};
    BYTE* at = bytes_.data() + used_;
    // Clears the padding after the data too, so no bytes of earlier events remain in it.
    memset(at, 0, size);
    memcpy(at, &h, kHeader);
    memcpy(at + kHeader, data, n);
    used_ += size;
    return S_OK;
  }

  std::vector<BYTE> bytes_;
  size_t used_ = 0, read_ = 0;
  REFERENCE_TIME start_ = 0;
};

class Music final : public RefCounted<IDirectMusic> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryListed<Music, IDirectMusic>(this, riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE EnumPort(DWORD, DMUS_PORTCAPS* pPortCaps) override {
    // S_FALSE ends the enumeration at once: there are no ports to list.
    return pPortCaps ? S_FALSE : E_POINTER;
  }
  HRESULT STDMETHODCALLTYPE CreateMusicBuffer(LPDMUS_BUFFERDESC desc, IDirectMusicBuffer** ppBuffer,
                                              IUnknown* pUnkOuter) override {
    if (!ppBuffer) return E_POINTER;
    *ppBuffer = nullptr;
    if (!desc) return E_POINTER;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    // The buffer must hold at least one event of a single byte. The format may be left zero or
    // must name the DirectMusic one.
    if (desc->dwSize < sizeof(DMUS_BUFFERDESC) || desc->cbBuffer < DMUS_EVENT_SIZE(1) ||
        (desc->guidBufferFormat != GUID{} && desc->guidBufferFormat != KSDATAFORMAT_SUBTYPE_DIRECTMUSIC))
      return E_INVALIDARG;
    // Both the byte block and the object can fail to allocate; the exception must not leave a COM
    // method.
    try {
      *ppBuffer = new MusicBuffer(std::vector<BYTE>(desc->cbBuffer));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreatePort(REFCLSID, DMUS_PORTPARAMS*, IDirectMusicPort** ppPort, IUnknown*) override {
    if (ppPort) *ppPort = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EnumMasterClock(DWORD, DMUS_CLOCKINFO* lpClockInfo) override {
    return lpClockInfo ? S_FALSE : E_POINTER;
  }
  HRESULT STDMETHODCALLTYPE GetMasterClock(GUID*, IReferenceClock** ppReferenceClock) override {
    if (ppReferenceClock) *ppReferenceClock = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetMasterClock(REFGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Activate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDefaultPort(GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDirectSound(IDirectSound* pDirectSound, HWND) override {
    // The new reference is taken before the old one is dropped; otherwise setting the same object
    // again could delete it in between. Null just lets go of the current one.
    if (pDirectSound) pDirectSound->AddRef();
    if (sound_) sound_->Release();
    sound_ = pDirectSound;
    return S_OK;
  }

 private:
  // Private, since the object goes only through Release, which reaches this destructor by the
  // virtual one of the base.
  ~Music() override {
    if (sound_) sound_->Release();
  }
  IDirectSound* sound_ = nullptr;
};

}  // namespace

HRESULT CreateDirectMusic(IUnknown* outer, REFIID riid, void** ppv) {
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* m = new (std::nothrow) Music;
  if (!m) return E_OUTOFMEMORY;
  HRESULT hr = m->QueryInterface(riid, ppv);
  // The query took the caller's own reference, so the creator's is dropped; if the query failed,
  // this deletes the object.
  m->Release();
  return hr;
}

}  // namespace qkplat
