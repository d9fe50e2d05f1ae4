// Bus render streams (see qkrenderstream.h).
//
// A read renders on the reader's thread. The single-bus forms serve reads through a cache of one
// mixer period that remembers which stream frames it holds: a read at another position drops the
// cache and renders at that position, relocating the mixer to exactly that frame of the range
// (never back to the range's start and then on as if nothing had moved).
#include "engine/mixer/qkrenderstream.h"

#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "audio/formats/qkaudiocopy.h"
#include "audio/formats/qkaudiomix.h"
#include "audio/formats/qkchannelcopy.h"
#include "audio/formats/qkchannelops.h"
#include "base/qkmemory.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

namespace {

// Entry i covers mix channels 2i and 2i+1: 0x3 is channels 0 and 1, 0xC is 2 and 3, 0x30 is 4 and
// 5. RenderPairs relies on this order when it turns an index into target channels.
constexpr DWORD kPairs[3] = {0x3u, 0xCu, 0x30u};
// Also the length of each channel map, so a format or a client record with more channels has to be
// refused before a map is filled from it.
constexpr DWORD kMaxChannels = 32;
constexpr DWORD kMaxRate = 1536000;
// The longest a split read sleeps before it looks at the records and the host's stream flag again,
// even if the event was not signalled.
constexpr DWORD kSplitWaitMs = 100;

// round-half-up(t x 1e-7 x rate) and round-half-up(frames / rate x 1e7), without overflow.
LONGLONG RsFrames(LONGLONG t, DWORD rate) {
  // The 5,000,000 is half the divisor, which makes the floor below round to nearest. 100,000 units
  // (10 ms) at 44,100 give 4,415,000,000, and divided by 10,000,000 that is 441.
  const __int128 v = static_cast<__int128>(t) * rate + 5000000;
  __int128 q = v / 10000000;
  // Integer division cuts toward zero, so a negative inexact quotient is stepped down to the
  // floor. t = -200 at 48,000 gives v = -4,600,000 and q = 0, corrected to -1, the nearest frame
  // to -0.96.
  if (v < 0 && q * 10000000 != v) --q;
  return static_cast<LONGLONG>(q);
}
// The inverse of RsFrames. At the rates CheckStreamFormat lets through, the rounding error of the
// time is well under half a frame, so a frame number turned into a time and back comes out
// unchanged: frame 1 at 48,000 is 208 units, and 208 units are frame 1 again.
LONGLONG RsTime(LONGLONG frames, DWORD rate) {
  if (rate == 0) return 0;
  const __int128 v = static_cast<__int128>(frames) * 10000000 + rate / 2;
  __int128 q = v / rate;
  if (v < 0 && q * rate != v) --q;
  return static_cast<LONGLONG>(q);
}

bool IsExtensible(const WAVEFORMATEX* f) { return f->wFormatTag == WAVE_FORMAT_EXTENSIBLE; }
// A format without the extensible tag passes, whatever its tag; telling its sample type is left to
// QkAudio_GetSampleType. For an extensible one the cast reads past WAVEFORMATEX, so the caller
// must know that the longer structure is there.
bool HasPlainSubtype(const WAVEFORMATEX* f) {
  if (!IsExtensible(f)) return true;
  const GUID& s = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f)->SubFormat;
  return IsEqualGUID(s, KSDATAFORMAT_SUBTYPE_PCM) || IsEqualGUID(s, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}

// A caller's stream format: an uncompressed sample type, 1 to 32 channels, a plausible rate and a
// block align that is the channel count times the sample size.
HRESULT CheckStreamFormat(const WAVEFORMATEX* f) {
  if (f == nullptr) return E_POINTER;
  // The size test has to come first: 22 is the number of bytes an extensible format adds to
  // WAVEFORMATEX, and HasPlainSubtype reads the SubFormat among them.
  if (IsExtensible(f) && (f->cbSize < 22 || !HasPlainSubtype(f))) return E_FAIL;
  const QKSAMPLETYPE type = QkAudio_GetSampleType(f);
  if (type == QKSAMPLETYPE_NONE) return E_INVALIDARG;
  if (f->nChannels == 0 || f->nChannels > kMaxChannels) return E_INVALIDARG;
  if (f->nSamplesPerSec == 0 || f->nSamplesPerSec > kMaxRate) return E_INVALIDARG;
  // The 32-bit container forms have no sample size of their own: none can be rendered into.
  const DWORD bytes = QkAudio_BytesFromSampleType(type);
  // Frame offsets are computed from the block align everywhere below, so padding in a frame is
  // refused: two channels of 2 bytes must give exactly 4.
  if (bytes == 0 || f->nBlockAlign != f->nChannels * bytes) return E_INVALIDARG;
  return S_OK;
}

// The format with another channel count (block align and byte rate recomputed; an extensible
// format gets the mask of the new count: 0x4 for one channel, 0x3 for two, else the kept mask).
void WithChannels(WAVEFORMATEXTENSIBLE* out, const WAVEFORMATEX* f, WORD channels) {
  // Clearing first leaves the mask and the subformat zero when f is a plain format. It also means
  // that out must not be the same memory as f, which is read afterwards.
  std::memset(out, 0, sizeof(*out));
  std::memcpy(out, f, IsExtensible(f) ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
  // The sample size comes from the block align, not from the bit count. Six channels with a block
  // align of 24 have 4 bytes each, so two channels get a block align of 8 and, at 48,000, a byte
  // rate of 384,000.
  const WORD bytes = f->nChannels ? static_cast<WORD>(f->nBlockAlign / f->nChannels) : 0;
  out->Format.nChannels = channels;
  out->Format.nBlockAlign = static_cast<WORD>(bytes * channels);
  out->Format.nAvgBytesPerSec = out->Format.nBlockAlign * f->nSamplesPerSec;
  if (IsExtensible(f)) {
    if (channels == 1) out->dwChannelMask = 0x4u;
    else if (channels == 2) out->dwChannelMask = 0x3u;
  }
}

// The frame count is widened before the multiplication, so a large offset does not wrap at 32
// bits.
BYTE* RsAt(void* base, DWORD frames, DWORD align) { return static_cast<BYTE*>(base) + static_cast<SIZE_T>(frames) * align; }

// A 16-byte-aligned buffer of the global heap that grows on demand.
struct RsBuffer {
  // The address the heap gave, needed to free the block; data is the aligned address inside it.
  void* raw = nullptr;
  BYTE* data = nullptr;
  SIZE_T bytes = 0;
  // Growing does not keep the contents and moves the buffer, so a pointer taken from data must be
  // read again after a call that may grow it. The buffer does not shrink, and when the allocation
  // fails the old block and its size stay as they were.
  bool Ensure(SIZE_T need) {
    // A request for nothing still gets a real block, so data is not null after success.
    if (need == 0) need = 16;
    if (data && bytes >= need) return true;
    // The 15 spare bytes leave room for the alignment: a block at 0x1008 puts data at 0x1010,
    // which uses 8 of them.
    void* r = qk::GlobalAllocLocked(need + 15);
    if (r == nullptr) return false;
    qk::GlobalFreeLocked(raw);
    raw = r;
    data = reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(r) + 15) & ~uintptr_t(15));
    bytes = need;
    return true;
  }
  void Free() {
    qk::GlobalFreeLocked(raw);
    raw = nullptr;
    data = nullptr;
    bytes = 0;
  }
};

LONG PopCount(DWORD v) { return static_cast<LONG>(__builtin_popcount(v)); }

}  // namespace

class CMixRenderStream;

// One bus of a multi-bus stream: a snapshot record the bus fills as it renders (its buffer, pending
// frames and read offset), where the bus's frames go in the caller's buffer, and the client's own
// callback.
struct tQKRSCLIENT {
  tQKSNAPSHOT snap;  // first: the bus sees only this record
  CQKMixer* mixer;
  CMixRenderStream* stream;
  DWORD channels;
  // Indexed by the source channel; the value is the channel of the stream it goes to, or -1 for
  // none.
  int map[kMaxChannels];
  double gains[kMaxChannels];
  // A copy, so the caller's array may go after creation. The callback in it and its context are
  // used by later reads and must stay valid as long as the stream.
  tQKRENDERBUS request;
  // Also the client's write offset in the caller's buffer. Clients advance on their own, so one
  // may be at 480 while another is at 300; each multi-bus or split read sets it back to 0.
  DWORD delivered;  // frames put into the current read
};

class CMixRenderStreamDataProvider;

// Init settles once which of three forms Read uses: the period cache for a single bus, a
// synchronous render of several busses, or the split form, which collects what busses rendered
// elsewhere have stored. The cache, the scratch buffers and m_next have no lock, only the listener
// list has one, so the reads of one stream must come one after another.
class CMixRenderStream final : public IQkReadAudioStream {
 public:
  // The count of the new object is 0, so the creator has to take the first reference before
  // anything can release it. m_format points into the object itself, which therefore must not be
  // copied or moved.
  CMixRenderStream(CQKMixer* mixer) : m_mixer(mixer) {
    m_mixer->AddRef();
    m_format = reinterpret_cast<WAVEFORMATEX*>(&m_formatArea);
    for (double& g : m_gains) g = 1.0;
  }

  // Copies the arguments and, for the multi-bus forms, attaches one client record to each bus
  // found. On failure it leaves what it has built in place: the creator's Release then runs
  // Destroy, which cleans up from the counts.
  HRESULT Init(DWORD selector, DWORD flags, LONGLONG start, LONGLONG length, const WAVEFORMATEX* format,
               ULONGLONG cookie, QkMixStreamCallback callback, ULONGLONG context, bool keep,
               const tQKRENDERBUS* busses, DWORD count);

  // ---- IUnknown ----
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
  // Destroy gives back the object's memory, so the count is held in a local and no member is
  // touched after it.
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --m_refs;
    if (n == 0) Destroy();
    return n;
  }
  // ---- IQkReadStream ----
  STDMETHOD(GetFileClass)(IQkReadFileClass**) override { return E_NOTIMPL; }
  STDMETHOD(Op4)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op5)(DWORD* value) override {
    if (value) *value = 0;
    return S_OK;
  }
  STDMETHOD(Op6)(DWORD* a, DWORD* b, DWORD* c) override {
    if (a) *a = 1;
    if (b) *b = 0;
    if (c) *c = 0;
    return S_OK;
  }
  // The length in 100-ns units just as it was given at creation; GetLength gives the same length
  // rounded to frames.
  STDMETHOD(GetDuration)(LONGLONG* duration) override {
    if (duration == nullptr) return E_INVALIDARG;
    *duration = m_length;
    return S_OK;
  }
  // Hands back the cookie the stream was created with.
  STDMETHOD(Op8)(LONGLONG* value) override {
    if (value == nullptr) return E_POINTER;
    *value = static_cast<LONGLONG>(m_cookie);
    return S_OK;
  }
  STDMETHOD(Op9)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Op10)() override { return E_NOTIMPL; }
  // ---- IQkReadAudioStream ----
  STDMETHOD(GetLength)(LONGLONG* length) override {
    if (length) *length = m_lengthFrames;
    return S_OK;
  }
  STDMETHOD(GetBlockAlign)(DWORD* align) override {
    if (align == nullptr) return E_POINTER;
    *align = m_format->nBlockAlign;
    return S_OK;
  }
  STDMETHOD(GetFormatInfo)(_QKFILESTREAMFORMATINFOv2* info) override;
  STDMETHOD(GetFormatInfo2)(_QKFILESTREAMFORMATINFOv2* info) override { return GetFormatInfo(info); }
  STDMETHOD(SetFormatInfo)(const _QKFILESTREAMFORMATINFOv2* info) override;
  STDMETHOD(Read)(LONGLONG position, _qkmemorytoken* buffer, DWORD count, DWORD* done) override;
  STDMETHOD(Op17)(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op18)(ULONG_PTR) override { return S_OK; }

  // The data provider's side.
  HRESULT AddListener(IUnknown* client);
  HRESULT RemoveListener(IUnknown* client);

  const WAVEFORMATEX* Format() const { return m_format; }
  DWORD ClientCount() const { return m_clientCount; }

 private:
  // Private because the object lives in memory of qk::GlobalAllocLocked: a plain delete would give
  // it to the wrong heap. Destroy calls the destructor by hand and then frees the block.
  ~CMixRenderStream() = default;
  void Destroy();
  DWORD Rate() const { return m_format->nSamplesPerSec; }
  const WAVEFORMATEX& MixFormat() const { return m_mixer->HostRecord().wfxMix; }

  HRESULT ReadCached(LONGLONG p, BYTE* dst, DWORD n, DWORD* done);
  HRESULT ReadMultiBus(LONGLONG p, BYTE* dst, DWORD n, DWORD* done);
  HRESULT ReadSplit(BYTE* dst, DWORD n, DWORD* done);
  // One period of the single-bus renderer at stream frame q into dst (stream format).
  HRESULT RenderPeriod(LONGLONG q, DWORD c, BYTE* dst, DWORD* out);
  void Relocate(LONGLONG q);
  // The first active hardware bus at its render position, into dst (its format) for c frames.
  HRESULT RenderFirstActive(BYTE* dst, const WAVEFORMATEX* dstFormat, LONGLONG q, DWORD c);
  // The pairs of mask through the master's routing into dst for c frames from stream frame q.
  HRESULT RenderPairs(const WAVEFORMATEX* dstFormat, BYTE* dst, DWORD mask, LONGLONG q, DWORD c);
  // Renders a hardware bus for c frames from frame `from` in pieces of its block size; each piece
  // (bus format) goes to sink(piece, offset, frames).
  template <class Sink>
  HRESULT RenderBusPieces(CQKMixerIn* bus, LONGLONG from, DWORD c, DWORD mask, Sink sink);
  CQKMixerIn* HardwareBusForPair(DWORD pair);
  // Each client's pending frames into the caller's buffer (up to n frames from its own offset).
  HRESULT DeliverClients(BYTE* dst, DWORD n);
  HRESULT DeliverClient(tQKRSCLIENT* client, BYTE* dst, DWORD n);
  void CallListeners(LONGLONG p, const BYTE* data, DWORD frames);

  std::atomic<ULONG> m_refs{0};
  CQKMixer* m_mixer;  // counted: a stream may outlive the mixer's other users
  LONGLONG m_next = 0;  // the stream frame the mixer renders next
  // False until the first Relocate. Without it a first read at frame 0 would equal the initial
  // m_next and the mixer would not be moved to the start of the range.
  bool m_located = false;
  DWORD m_flags = 0;
  DWORD m_apart = 0;
  LONGLONG m_start = 0, m_length = 0;
  // m_startFrames is the bus frame of stream frame 0, counted at the stream's rate. A start of
  // 10,000,000 (1 s) at 48,000 gives 48,000, so stream frame 100 is rendered at bus frame 48,100.
  LONGLONG m_startFrames = 0, m_lengthFrames = 0;
  DWORD m_selector = 0;
  WAVEFORMATEXTENSIBLE m_formatArea{};
  WAVEFORMATEX* m_format;
  ULONGLONG m_cookie = 0;
  double m_gains[6];
  // Stays null when the stream is created without keeping the callback, even if the caller passed
  // one.
  QkMixStreamCallback m_callback = nullptr;
  ULONGLONG m_context = 0;
  // The period cache: frames of stream format, the stream frame of its first frame, the read
  // position (-1: empty), the valid length, the end flag.
  RsBuffer m_cache;
  DWORD m_cacheFrames = 0;
  LONGLONG m_cacheStart = 0;
  LONGLONG m_cacheRead = -1;
  // Counts only while m_cacheEnd is set; otherwise all m_cacheFrames frames are good.
  DWORD m_cacheValid = 0;
  DWORD m_cacheEnd = 0;
  // Scratch: three in the mix format, one in the stream format.
  RsBuffer m_scratch[4];
  // Apart from the scratch buffers because clients deliver from inside the sink of
  // RenderBusPieces, while scratch 1 and 2 are still in use there.
  RsBuffer m_take;  // frames taken out of a bus's record
  DWORD m_multiBus = 0;
  DWORD m_split = 0;
  // Each record has its own block, so its address stays the same while a bus holds it.
  tQKRSCLIENT** m_clients = nullptr;
  // May be lower than the count asked for, since busses that are not found get no record.
  DWORD m_clientCount = 0;
  // Guards the list and its counts, not the calls to the listeners, which CallListeners makes
  // after letting go of it.
  std::mutex m_listenerLock;
  IUnknown** m_listeners = nullptr;
  DWORD m_listenerCount = 0, m_listenerCapacity = 0;
};

// An object of its own with its own count, made anew by each query on the stream for this
// interface. All of them register into the one listener list of the stream, and each keeps the
// stream alive. Its QueryInterface answers for itself and does not lead back to the stream.
class CMixRenderStreamDataProvider final : public IQKMixerDataProvider {
 public:
  explicit CMixRenderStreamDataProvider(CMixRenderStream* stream) : m_stream(stream) { m_stream->AddRef(); }
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKMixerDataProvider)) return E_NOINTERFACE;
    *out = static_cast<IQKMixerDataProvider*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --m_refs;
    if (n == 0) {
      // This may be the last reference and destroy the stream, so m_stream is not used after it.
      m_stream->Release();
      delete this;
    }
    return n;
  }
  STDMETHOD(AddClient)(IUnknown* client) override { return m_stream->AddListener(client); }
  STDMETHOD(RemoveClient)(IUnknown* client) override { return m_stream->RemoveListener(client); }
  // Does nothing: the object goes when its count reaches zero.
  STDMETHOD(Destroy)(DWORD) override { return S_OK; }

 private:
  ~CMixRenderStreamDataProvider() = default;
  // Starts at 1, the reference that belongs to whoever made the query, so the stream's
  // QueryInterface adds none.
  std::atomic<ULONG> m_refs{1};
  CMixRenderStream* m_stream;  // counted
};

// ---- creation -------------------------------------------------------------------------------------

HRESULT CMixRenderStream::Init(DWORD selector, DWORD flags, LONGLONG start, LONGLONG length,
                               const WAVEFORMATEX* format, ULONGLONG cookie, QkMixStreamCallback callback,
                               ULONGLONG context, bool keep, const tQKRENDERBUS* busses, DWORD count) {
  // A plain format may end after WAVEFORMATEX in the caller's memory, so the longer structure is
  // read only when the tag says that it is there. Rate() reads this copy, which is why it comes
  // before the conversions to frames.
  std::memcpy(&m_formatArea, format, IsExtensible(format) ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
  // Extra bytes behind a plain format are not copied, so the size must not announce any.
  if (!IsExtensible(format)) m_format->cbSize = 0;
  m_selector = selector;
  m_apart = flags & QKRS_FLAG_APART;
  m_start = start;
  m_length = length;
  m_startFrames = RsFrames(start, Rate());
  // A length of zero or less gives a stream of 0 frames, whose cached and multi-bus reads answer
  // S_FALSE at once. The split form does not look at the length.
  m_lengthFrames = length > 0 ? RsFrames(length, Rate()) : 0;
  m_cookie = cookie;
  if (keep) {
    m_callback = callback;
    m_context = context;
  }
  if (busses == nullptr) {
    // Single-bus forms keep bit 27.
    m_flags = flags & ~QKRS_FLAG_APART;
    return S_OK;
  }
  m_flags = flags & ~(QKRS_FLAG_APART | QKRS_FLAG_SPLIT);
  m_split = (flags & QKRS_FLAG_SPLIT) ? 1 : 0;
  // Render-ahead (bit 29) is accepted; every read renders synchronously.
  if (m_split && !(flags & QKRS_FLAG_RENDER_AHEAD)) {
    LONGLONG period = 0;
    DWORD buffers = 0;
    m_mixer->GetBufferInfo(&period, &buffers);
    const LONGLONG frames = RsFrames(period, Rate());
    // One mixer period at the stream's rate, 480 frames for 10 ms at 48,000. This only sizes the
    // scratch in advance, and Ensure grows it when a piece needs more, so a single frame is enough
    // when the period is unusable.
    const DWORD f = frames > 0 && frames < 0x1000000 ? static_cast<DWORD>(frames) : 1;
    if (!m_scratch[3].Ensure(static_cast<SIZE_T>(f) * m_format->nBlockAlign)) return E_OUTOFMEMORY;
    for (int i = 0; i < 3; ++i)
      if (!m_scratch[i].Ensure(static_cast<SIZE_T>(f) * (MixFormat().nBlockAlign ? MixFormat().nBlockAlign : 8)))
        return E_OUTOFMEMORY;
  }
  m_multiBus = 1;
  if (count > 0) {
    m_clients = static_cast<tQKRSCLIENT**>(qk::GlobalAllocLocked(sizeof(tQKRSCLIENT*) * count));
    if (m_clients == nullptr) return E_OUTOFMEMORY;
  }
  for (DWORD i = 0; i < count; ++i) {
    const tQKRENDERBUS& s = busses[i];
    IQKMixerIn* bus = nullptr;
    // A bus that is not found is left out and creation goes on. Three records with one unknown bus
    // make two clients, and target channels that no client serves keep the silence each read
    // starts with.
    if (m_mixer->GetBusByIndex(&bus, s.eBusType, s.lBusIndex) != S_OK || bus == nullptr) continue;  // not found: 1
    // Raw memory without a constructor: the fields have to be set one by one below. The delivered
    // count is set when a read begins.
    auto* c = static_cast<tQKRSCLIENT*>(qk::GlobalAllocLocked(sizeof(tQKRSCLIENT)));
    if (c == nullptr) {
      bus->Release();
      return E_OUTOFMEMORY;
    }
    QkSnapshot_Init(&c->snap);
    c->mixer = m_mixer;
    c->stream = this;
    c->request = s;
    DWORD channels;
    // All bits set means the bus's full width, 6 for the master of a surround mixer and 2
    // otherwise. Any other mask gives its number of bits, so 0x33 means 4 channels.
    if (s.dwChannelMask == 0xFFFFFFFFu)
      channels = (s.eBusType == BUSTYPE_MASTER && m_mixer->MixerType() == MIXERTYPE_SURROUND) ? 6 : 2;
    else
      channels = static_cast<DWORD>(PopCount(s.dwChannelMask));
    if (channels > kMaxChannels) channels = kMaxChannels;
    c->channels = channels;
    for (DWORD k = 0; k < kMaxChannels; ++k) {
      c->map[k] = -1;
      c->gains[k] = 1.0;
    }
    // With dwFirstChannel 2 and two channels, source channel 0 goes to stream channel 2 and source
    // channel 1 to 3; the other entries keep -1.
    for (DWORD k = 0; k < channels; ++k) c->map[k] = static_cast<int>(s.dwFirstChannel + k);
    // A bus's record list changes under the mixer's lock, like the bus's other settings.
    m_mixer->Lock();
    const HRESULT hr = QkSnapshot_Attach(&c->snap, bus);
    m_mixer->Unlock();
    // Gives back the reference from GetBusByIndex, whether or not the record could be attached.
    bus->Release();
    if (FAILED(hr)) {
      // The record is not in m_clients yet, so Destroy would not find it.
      qk::GlobalFreeLocked(c);
      return hr;
    }
    // Counted only once it is attached, so Destroy does not detach a record that no bus holds.
    m_clients[m_clientCount++] = c;
  }
  return S_OK;
}

HRESULT QkMixRenderStream_Create(CQKMixer* mixer, IQkReadAudioStream** out, DWORD selector, DWORD flags,
                                 LONGLONG start, LONGLONG length, const WAVEFORMATEX* format, ULONGLONG cookie,
                                 QkMixStreamCallback callback, ULONGLONG context, bool keepCallback,
                                 const tQKRENDERBUS* busses, DWORD count) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (mixer == nullptr) return E_UNEXPECTED;
  // Without a list of busses, a surround mixer takes no selector but all ones.
  if (busses == nullptr && mixer->MixerType() == MIXERTYPE_SURROUND && selector != 0xFFFFFFFFu) return E_UNEXPECTED;
  if (busses != nullptr && count > 256) return E_INVALIDARG;
  // A client delivers into dwChannelCount target channels from dwFirstChannel on: with no target
  // it would take its bus's frames without ever counting them, and a split read would wait for
  // them until the stream closes; targets past the channel map cannot be named.
  for (DWORD i = 0; busses != nullptr && i < count; ++i) {
    const tQKRENDERBUS& s = busses[i];
    // Written as a subtraction so that the sum cannot wrap, with the count tested first so that
    // the subtraction cannot either. First channel 30 with 2 channels passes, 31 with 2 does not.
    if (s.dwChannelCount == 0 || s.dwChannelCount > kMaxChannels || s.dwFirstChannel > kMaxChannels - s.dwChannelCount)
      return E_INVALIDARG;
  }
  HRESULT hr = CheckStreamFormat(format);
  if (FAILED(hr)) return hr;
  void* memory = qk::GlobalAllocLocked(sizeof(CMixRenderStream));
  if (memory == nullptr) return E_OUTOFMEMORY;
  auto* stream = new (memory) CMixRenderStream(mixer);
  // This reference holds the stream through Init. A successful query adds the caller's own, and
  // the Release below drops this one; when Init or the query failed, that Release is the last and
  // destroys the half-built stream.
  stream->AddRef();
  hr = stream->Init(selector, flags, start, length, format, cookie, callback, context, keepCallback, busses, count);
  if (SUCCEEDED(hr)) hr = stream->QueryInterface(IID_IQkReadAudioStream, reinterpret_cast<void**>(out));
  stream->Release();
  return FAILED(hr) ? hr : S_OK;
}

// Runs when the last reference goes. The records leave their busses first, under the mixer's lock,
// and are freed after that; the stream's own block goes near the end.
void CMixRenderStream::Destroy() {
  if (m_clientCount) m_mixer->Lock();  // no period feeds a record while it goes
  for (DWORD i = 0; i < m_clientCount; ++i) {
    QkSnapshot_Destroy(&m_clients[i]->snap);
    qk::GlobalFreeLocked(m_clients[i]);
  }
  if (m_clientCount) m_mixer->Unlock();
  qk::GlobalFreeLocked(m_clients);
  m_cache.Free();
  for (RsBuffer& b : m_scratch) b.Free();
  m_take.Free();
  // The list holds one reference for each entry, so a listener that was not removed is released
  // here.
  for (DWORD i = 0; i < m_listenerCount; ++i) m_listeners[i]->Release();
  qk::GlobalFreeLocked(m_listeners);
  // Kept in a local because the member is gone after the destructor. The mixer is released last:
  // this may be its final reference, and the steps above still use it.
  CQKMixer* mixer = m_mixer;
  this->~CMixRenderStream();
  qk::GlobalFreeLocked(this);
  mixer->Release();
}

HRESULT CMixRenderStream::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IQkReadAudioStream) ||
      IsEqualIID(riid, qk_iid<IQkReadStream>())) {
    *out = static_cast<IQkReadAudioStream*>(this);
    AddRef();
    return S_OK;
  }
  if (IsEqualIID(riid, IID_IQKMixerDataProvider)) {
    void* memory = ::operator new(sizeof(CMixRenderStreamDataProvider), std::nothrow);
    // The caller therefore has to test the pointer as well as the result.
    if (memory == nullptr) return S_OK;  // null and 0 when it cannot be had
    *out = static_cast<IQKMixerDataProvider*>(new (memory) CMixRenderStreamDataProvider(this));
    return S_OK;
  }
  return E_NOINTERFACE;
}

// ---- format records -------------------------------------------------------------------------------

HRESULT CMixRenderStream::GetFormatInfo(_QKFILESTREAMFORMATINFOv2* info) {
  if (info == nullptr) return E_POINTER;
  // A larger size stated by the caller is kept, but only the fixed size is cleared and filled. The
  // record must have room for that fixed size whatever its dwSize says.
  const DWORD size = info->dwSize > QKFILESTREAMFORMATINFO_SIZE ? info->dwSize : QKFILESTREAMFORMATINFO_SIZE;
  std::memset(info, 0, QKFILESTREAMFORMATINFO_SIZE);
  info->dwSize = size;
  info->dwStreamType = QKFILESTREAMTYPE_AUDIO;
  info->length = m_lengthFrames;
  info->WaveFormat()->Init(QKFILESTREAMFORMATINFO_MAXWAVEFORMAT, *m_format);
  return S_OK;
}

HRESULT CMixRenderStream::SetFormatInfo(const _QKFILESTREAMFORMATINFOv2* info) {
  if (info == nullptr) return E_POINTER;
  _QKFILESTREAMFORMATINFOv2 mine{};
  // The comparison needs the stream's own record, and it has to be made before the caller's is
  // overwritten, since asked points into it.
  GetFormatInfo(&mine);
  const _qkwaveformat* asked = info->WaveFormat();
  // The size of the asked format is checked before the comparison reads the format. A record that
  // fails here is not reported as different: it is overwritten and the answer is S_OK.
  const bool valid = info->dwStreamType == QKFILESTREAMTYPE_AUDIO && asked->dwSize >= QKWF_HEADSIZE &&
                     asked->dwSize <= QKFILESTREAMFORMATINFO_MAXWAVEFORMAT;
  const bool differs = valid && !(*asked == *mine.WaveFormat());
  // The caller's record is overwritten with the stream's own format: the stream never converts.
  GetFormatInfo(const_cast<_QKFILESTREAMFORMATINFOv2*>(info));
  // 1 is a success code: the asked format was readable but is not the one the stream delivers.
  return differs ? 1 : S_OK;
}

// ---- listeners ------------------------------------------------------------------------------------

HRESULT CMixRenderStream::AddListener(IUnknown* client) {
  if (client == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> g(m_listenerLock);
  if (m_listenerCount == m_listenerCapacity) {
    // The room doubles from 4 to 8 to 16. When the larger array cannot be had, the old list stays
    // as it was and the client is not added.
    const DWORD capacity = m_listenerCapacity ? m_listenerCapacity * 2 : 4;
    auto* items = static_cast<IUnknown**>(qk::GlobalAllocLocked(sizeof(IUnknown*) * capacity));
    if (items == nullptr) return E_OUTOFMEMORY;
    if (m_listenerCount) std::memcpy(items, m_listeners, sizeof(IUnknown*) * m_listenerCount);
    qk::GlobalFreeLocked(m_listeners);
    m_listeners = items;
    m_listenerCapacity = capacity;
  }
  // A client added twice is held twice and called twice for each read.
  client->AddRef();
  m_listeners[m_listenerCount++] = client;
  return S_OK;
}

HRESULT CMixRenderStream::RemoveListener(IUnknown* client) {
  std::lock_guard<std::mutex> g(m_listenerLock);
  // Removes each entry of this client with one Release per entry. Going from the back, closing a
  // gap moves only entries already looked at. A client that is not in the list is not an error.
  for (DWORD i = m_listenerCount; i-- > 0;) {
    if (m_listeners[i] != client) continue;
    for (DWORD j = i + 1; j < m_listenerCount; ++j) m_listeners[j - 1] = m_listeners[j];
    --m_listenerCount;
    client->Release();
  }
  return S_OK;
}

// Copies the list with a reference on each entry and calls the copies without the lock, so a
// listener may add or remove listeners from inside its call. One that is removed meanwhile can
// still get this one call.
void CMixRenderStream::CallListeners(LONGLONG p, const BYTE* data, DWORD frames) {
  IUnknown* local[16];
  IUnknown** batch = local;
  DWORD n;
  {
    std::lock_guard<std::mutex> g(m_listenerLock);
    n = m_listenerCount;
    if (n == 0) return;
    if (n > 16) {
      batch = static_cast<IUnknown**>(qk::GlobalAllocLocked(sizeof(IUnknown*) * n));
      // The listeners then miss this read; the read itself is not affected.
      if (batch == nullptr) return;
    }
    for (DWORD i = 0; i < n; ++i) {
      batch[i] = m_listeners[i];
      batch[i]->AddRef();
    }
  }
  for (DWORD i = 0; i < n; ++i) {
    // The entries are kept as IUnknown but cast here without a query, so a pointer handed to
    // AddClient must be an IQKMixerDataClient.
    static_cast<IQKMixerDataClient*>(batch[i])->OnData(m_format, p, 0, 0.0, data, frames, 1.0, 0, 0, 0, 0);
    batch[i]->Release();
  }
  if (batch != local) qk::GlobalFreeLocked(batch);
}

// ---- reads ----------------------------------------------------------------------------------------

HRESULT CMixRenderStream::Read(LONGLONG position, _qkmemorytoken* buffer, DWORD count, DWORD* done) {
  if (done) *done = 0;
  // The split form refuses an empty request as an error, where the other forms answer S_FALSE just
  // below.
  if (m_split && (buffer == nullptr || count == 0)) return E_INVALIDARG;
  if (count == 0) return S_FALSE;
  if (buffer == nullptr) return E_INVALIDARG;
  CMappingOfQkMemoryToken map(buffer, FILE_MAP_WRITE);
  auto* dst = static_cast<BYTE*>(map.Pointer());
  // The buffer may belong to another process: it must hold every frame asked for.
  if (dst == nullptr || map.DataSize() < 0 ||
      static_cast<ULONGLONG>(count) * m_format->nBlockAlign > static_cast<ULONGLONG>(map.DataSize()))
    return E_INVALIDARG;
  DWORD got = 0;
  HRESULT hr;
  if (m_split)
    hr = ReadSplit(dst, count, &got);
  else if (m_multiBus)
    hr = ReadMultiBus(position, dst, count, &got);
  else
    hr = ReadCached(position, dst, count, &got);
  // Before the mapping goes, since the listeners are given the mapped memory itself; the pointer
  // is good only during their call. They also hear of a short read that ends in S_FALSE, but not
  // of one that failed. A split read passes on the caller's position without using it.
  if (SUCCEEDED(hr) && got > 0) CallListeners(position, dst, got);
  map.Dispose();
  if (done) *done = got;
  return hr;
}

// Copies from the cache and refills it one period at a time. With a period of 480, a read of 700
// at frame 0 renders 0 to 479 and 480 to 959 and leaves the read index at 220, so the next read at
// 700 goes on without rendering. At the end of the stream it answers S_FALSE with the frames
// copied so far.
HRESULT CMixRenderStream::ReadCached(LONGLONG p, BYTE* dst, DWORD n, DWORD* done) {
  const DWORD align = m_format->nBlockAlign;
  if (m_cache.data == nullptr) {
    LONGLONG period = 0;
    DWORD buffers = 0;
    m_mixer->GetBufferInfo(&period, &buffers);
    const LONGLONG frames = RsFrames(period, Rate());
    // When the period is unusable, 1,024 frames are taken. If the buffer cannot be had, its
    // pointer stays null and the next read tries again.
    m_cacheFrames = frames > 0 && frames < 0x1000000 ? static_cast<DWORD>(frames) : 1024;
    if (!m_cache.Ensure(static_cast<SIZE_T>(m_cacheFrames) * align)) return E_OUTOFMEMORY;
    m_cacheRead = -1;
  }
  DWORD copied = 0;
  HRESULT result = S_OK;
  while (copied < n) {
    const LONGLONG want = p + copied;
    // The cache serves only the frames it holds; a read elsewhere drops it.
    if (m_cacheRead >= 0) {
      const LONGLONG limit = m_cacheEnd ? m_cacheValid : m_cacheFrames;
      // A jump inside the held frames moves the index: with a start of 480 and 480 frames held, a
      // read at 500 goes to index 20. A position outside marks the cache empty, which leads to a
      // new render below.
      if (want != m_cacheStart + m_cacheRead)
        m_cacheRead = want >= m_cacheStart && want < m_cacheStart + limit ? want - m_cacheStart : -1;
    }
    if (m_cacheRead >= 0) {
      const LONGLONG limit = m_cacheEnd ? m_cacheValid : m_cacheFrames;
      // The last period stays in the cache after it is used up, so a read that goes on from there
      // ends here without touching the mixer.
      if (m_cacheEnd && m_cacheRead >= limit) {
        result = S_FALSE;
        break;
      }
      LONGLONG take = limit - m_cacheRead;
      if (take > n - copied) take = n - copied;
      std::memcpy(RsAt(dst, copied, align), RsAt(m_cache.data, static_cast<DWORD>(m_cacheRead), align),
                  static_cast<SIZE_T>(take) * align);
      m_cacheRead += take;
      copied += static_cast<DWORD>(take);
      // Used up and not the last: empty, so the next turn renders the period that follows.
      if (!m_cacheEnd && m_cacheRead >= m_cacheFrames) m_cacheRead = -1;
      continue;
    }
    // Empty: one whole period rendered at the wanted frame.
    DWORD delivered = 0;
    // The index is -1 whenever this line is reached, so a render that fails halfway leaves a cache
    // that still counts as empty.
    const HRESULT hr = RenderPeriod(want, m_cacheFrames, m_cache.data, &delivered);
    if (FAILED(hr)) {
      result = hr;
      break;
    }
    const LONGLONG left = m_lengthFrames - want;
    if (left < delivered) delivered = left > 0 ? static_cast<DWORD>(left) : 0;
    m_cacheStart = want;
    m_cacheRead = 0;
    m_cacheEnd = 0;
    m_cacheValid = m_cacheFrames;
    // A short period is the last one. With a length of 1,000 and a period of 480, the render at
    // 960 delivers 40 frames: the valid length becomes 40 and the end flag is set.
    if (hr != S_OK || delivered < m_cacheFrames) {
      m_cacheValid = delivered;
      m_cacheEnd = 1;
    }
    if (delivered == 0) {
      result = S_FALSE;
      break;
    }
  }
  *done = copied;
  return result;
}

// Reads that follow one another do not move the mixer, so its playback runs on without a break;
// any other position locates it anew. The mixer takes a time, so the frame is converted and added
// to the start of the range.
void CMixRenderStream::Relocate(LONGLONG q) {
  if (m_located && q == m_next) return;
  m_mixer->LocatePlay(m_start + RsTime(q, Rate()), -1, 1, nullptr);
  m_next = q;
  m_located = true;
}

// Asks the master bus where the pair is routed and looks for the hardware bus with that routing
// id. The answer is null without a master, a route or a matching bus. The pointer is not counted
// for the caller, and two pairs may give the same bus.
CQKMixerIn* CMixRenderStream::HardwareBusForPair(DWORD pair) {
  IQKMixerIn* master = nullptr;
  if (m_mixer->GetBusByIndex(&master, BUSTYPE_MASTER, 0) != S_OK || master == nullptr) return nullptr;
  LONG id = -1;
  const HRESULT hr = master->GetOutputRouting(&id, pair);
  master->Release();
  if (hr != S_OK) return nullptr;
  tQKLIST* list = m_mixer->HardwareBusses();
  for (INT i = 0; list && i < list->itemCount; ++i) {
    auto* bus = reinterpret_cast<IQKMixerIn**>(list->items)[i];
    if (bus->GetRoutingId() == id) return static_cast<CQKMixerIn*>(bus);
  }
  return nullptr;
}

// With c = 1,000 and a block of 480, the sink gets pieces of 480, 480 and 40 frames at offsets 0,
// 480 and 960. It must leave scratch 1 and 2 alone, and a failure it returns ends the render.
template <class Sink>
HRESULT CMixRenderStream::RenderBusPieces(CQKMixerIn* bus, LONGLONG from, DWORD c, DWORD mask, Sink sink) {
  WAVEFORMATEX fmt{};
  bus->GetFormat(&fmt);
  DWORD block = bus->GetBlockSize();
  if (block == 0) block = 1024;
  if (fmt.nBlockAlign == 0) return E_UNEXPECTED;
  // Scratch 1 holds a piece in the bus's format, scratch 2 the bus's own scratch.
  if (!m_scratch[1].Ensure(static_cast<SIZE_T>(block) * fmt.nBlockAlign) ||
      !m_scratch[2].Ensure(static_cast<SIZE_T>(block) * fmt.nBlockAlign))
    return E_OUTOFMEMORY;
  _tag_looppoint range = m_mixer->HostRecord().recordRange;
  DWORD offset = 0;
  while (offset < c) {
    const DWORD k = c - offset < block ? c - offset : block;
    const LONGLONG at = from + offset;
    // Position message and render position are set again for each piece, so both name the frame
    // this piece starts at.
    m_mixer->SendHostMessageAt(MIXERCB_BUS_POSITION, at);
    bus->SetRenderPosition(at);  // the bus renders at its own render position
    HRESULT hr = bus->Render(m_scratch[1].data, 0, at, k, 0, mask, 1.0, m_scratch[2].data, block, &range, nullptr);
    if (FAILED(hr)) return hr;
    // The bus may answer success without having written the piece, and scratch 1 may still hold
    // the one before.
    if (hr == QK_S_RENDER_SILENT) QkAudio_FillSilence(&fmt, m_scratch[1].data, k);
    hr = sink(&fmt, m_scratch[1].data, offset, k);
    if (FAILED(hr)) return hr;
    offset += k;
  }
  return S_OK;
}

// Takes the first bus in the list's order that has the active flag, and fails with E_UNEXPECTED
// when there is none.
HRESULT CMixRenderStream::RenderFirstActive(BYTE* dst, const WAVEFORMATEX* dstFormat, LONGLONG q, DWORD c) {
  tQKLIST* list = m_mixer->HardwareBusses();
  CQKMixerIn* bus = nullptr;
  for (INT i = 0; list && i < list->itemCount && bus == nullptr; ++i) {
    auto* b = static_cast<CQKMixerIn*>(reinterpret_cast<IQKMixerIn**>(list->items)[i]);
    if (b->Flags() & QKBUS_ACTIVE) bus = b;
  }
  if (bus == nullptr) return E_UNEXPECTED;
  const LONGLONG from = m_startFrames + q;
  HRESULT hr = RenderBusPieces(bus, from, c, 0, [&](const WAVEFORMATEX* f, const BYTE* piece, DWORD off, DWORD k) {
    return QkAudio_Copy(dstFormat, RsAt(dst, off, dstFormat->nBlockAlign), f, piece, static_cast<LONG>(k), 1.0f);
  });
  // RenderBusPieces sets the position to the start of each piece, so the end of the rendered span
  // is set here.
  if (SUCCEEDED(hr)) bus->SetRenderPosition(from + c);
  return hr;
}

HRESULT CMixRenderStream::RenderPairs(const WAVEFORMATEX* dstFormat, BYTE* dst, DWORD mask, LONGLONG q, DWORD c) {
  if (!HasPlainSubtype(dstFormat)) return E_FAIL;
  IQKMixerIn* master = nullptr;
  if (m_mixer->GetBusByIndex(&master, BUSTYPE_MASTER, 0) != S_OK || master == nullptr) return S_FALSE;
  // Only the presence of a master matters here; HardwareBusForPair fetches it again for each pair.
  // Without one the answer is S_FALSE, and dst keeps what the caller put there.
  master->Release();
  const LONGLONG from = m_startFrames + q;
  m_mixer->SendHostMessageAt(MIXERCB_BUS_POSITION, from);
  for (DWORD i = 0; i < 3; ++i) {
    const DWORD pair = kPairs[i];
    if (!(mask & pair)) continue;
    CQKMixerIn* bus = HardwareBusForPair(pair);
    if (bus == nullptr || !(bus->Flags() & QKBUS_ACTIVE)) break;
    int map[kMaxChannels];
    for (int& m : map) m = -1;
    if (dstFormat->nChannels == 1) {
      map[0] = 0;  // left channels to the one channel
    } else {
      map[0] = static_cast<int>(2 * i);
      map[1] = static_cast<int>(2 * i + 1);
    }
    HRESULT hr = RenderBusPieces(bus, from, c, pair, [&](const WAVEFORMATEX* f, const BYTE* piece, DWORD off, DWORD k) {
      return QkAudio_CopyChannels(dstFormat, RsAt(dst, off, dstFormat->nBlockAlign), f, piece, k, map);
    });
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Renders through scratch 0 in the mix format and converts into dst. Near the end the count is
// cut: with a length of 1,000, 480 frames asked at 960 become 40. Outside the stream it answers
// S_FALSE with 0 frames.
HRESULT CMixRenderStream::RenderPeriod(LONGLONG q, DWORD c, BYTE* dst, DWORD* out) {
  *out = 0;
  if (m_lengthFrames - q < c) c = m_lengthFrames - q > 0 ? static_cast<DWORD>(m_lengthFrames - q) : 0;
  // Tested before Relocate, so a read outside the stream does not move the mixer.
  if (c < 1 || q < 0) return S_FALSE;
  Relocate(q);
  const WAVEFORMATEX& mix = MixFormat();
  const bool multichannel = m_mixer->MixerType() == MIXERTYPE_SURROUND;
  const DWORD pairMask = m_flags & QKRS_FLAG_PAIR_MASK;
  const DWORD sc = m_format->nChannels;
  if (mix.nBlockAlign == 0 || mix.nChannels == 0) return E_UNEXPECTED;
  if (!m_scratch[0].Ensure(static_cast<SIZE_T>(c) * mix.nBlockAlign)) return E_OUTOFMEMORY;
  BYTE* scratch = m_scratch[0].data;
  // The conversions below may write only some channels of dst, or none, and the rest must be
  // silent.
  QkAudio_FillSilence(m_format, dst, c);
  HRESULT hr = S_OK;

  const bool foldStereo = sc == 2 && multichannel && (m_flags & QKRS_FLAG_FOLD_STEREO);
  const bool foldMono = sc == 1 && multichannel && (m_flags & QKRS_FLAG_FOLD_MONO);
  if (foldStereo || foldMono) {
    // Each pair rendered alone, offered to the callback, mixed in when it answers 1.
    WAVEFORMATEXTENSIBLE pairFormat, monoFormat;
    WithChannels(&pairFormat, &mix, 2);
    WithChannels(&monoFormat, &mix, 1);
    if (!m_scratch[3].Ensure(static_cast<SIZE_T>(c) * m_format->nBlockAlign) ||
        !m_scratch[0].Ensure(static_cast<SIZE_T>(c) * mix.nBlockAlign * 2))
      return E_OUTOFMEMORY;
    // Fetched again because the larger request may have moved the buffer. The doubled size leaves
    // room for the mono frames behind the pair's frames.
    scratch = m_scratch[0].data;
    BYTE* mono = scratch + static_cast<SIZE_T>(c) * pairFormat.Format.nBlockAlign;
    for (DWORD pair : kPairs) {
      QkAudio_FillSilence(&pairFormat.Format, scratch, c);
      hr = RenderPairs(&pairFormat.Format, scratch, pair, q, c);
      if (FAILED(hr)) return hr;
      if (m_callback == nullptr) continue;
      const LONG answer = m_callback(this, m_context, m_format, dst, &pairFormat.Format, scratch, c, pair, 0,
                                     m_scratch[3].data, c);
      // A negative answer is an error code and becomes the result of the read. An answer other
      // than 1 leaves dst as the callback left it.
      if (answer < 0) return answer;
      if (answer != 1) continue;
      const double gains[2] = {1.0, 1.0};
      if (foldStereo) {
        hr = QkAudio_Mix(m_format, dst, &pairFormat.Format, scratch, c, gains);
      } else {
        // The pair is folded into one channel behind its own frames first, because the mix below
        // takes a one-channel source.
        hr = QkAudio_MonoChannel(mono, scratch, &pairFormat.Format, c);
        const LONG map[1] = {0};
        if (SUCCEEDED(hr)) hr = QkAudio_MixChannels(m_format, dst, &monoFormat.Format, mono, static_cast<LONG>(c), map, gains);
      }
      if (FAILED(hr)) return hr;
    }
  } else {
    QkAudio_FillSilence(&mix, scratch, c);
    if (multichannel)
      hr = RenderPairs(&mix, scratch, pairMask ? pairMask : 0x3Fu, q, c);
    else
      hr = RenderFirstActive(scratch, &mix, q, c);
    if (FAILED(hr)) return hr;
    // With equal channel counts, only the sample type may differ and no channel map is needed.
    if (sc == mix.nChannels) {
      hr = QkAudio_Copy(m_format, dst, &mix, scratch, static_cast<LONG>(c), 1.0f);
    } else if (m_flags & QKRS_FLAG_DIRECT) {
      int map[kMaxChannels];
      for (DWORD k = 0; k < kMaxChannels; ++k) map[k] = k < sc ? static_cast<int>(k) : -1;
      if (sc == 1 && mix.nChannels == 2) {
        // A mono stream from a stereo mix: the two channels folded into one.
        hr = QkAudio_MonoChannel(scratch, scratch, &mix, c);
        map[1] = -1;
      }
      if (SUCCEEDED(hr)) hr = QkAudio_CopyChannels(m_format, dst, &mix, scratch, c, map);
    } else {
      int map[kMaxChannels];
      for (int& m : map) m = -1;
      const bool left = (pairMask & 0x55u) != 0 || (multichannel && PopCount(pairMask) == 1);
      // One source channel goes into channel 0 of the stream. 0x55 holds the bits of the even
      // channels, so on a stereo mixer mask 0x1 takes channel 0 and mask 0x2 takes channel 1.
      map[left ? 0 : 1] = 0;
      hr = QkAudio_CopyChannels(m_format, dst, &mix, scratch, c, map);
    }
    if (FAILED(hr)) return hr;
  }
  *out = c;
  // Moved on only after success, so that a read of the following period finds the mixer in place.
  m_next += c;
  return S_OK;
}

// Takes what the bus has stored, at most what the client still lacks. With n = 480, 300 delivered
// and 256 stored, 180 frames are taken and 76 stay for the next call. An empty record is not an
// error.
HRESULT CMixRenderStream::DeliverClient(tQKRSCLIENT* client, BYTE* dst, DWORD n) {
  tQKSNAPSHOT& s = client->snap;
  if (client->delivered >= n) return S_OK;
  // The frames are taken out under the record's flag (the render path, perhaps on a device
  // thread, never waits for it: it drops a block meanwhile), copied as they are, then converted.
  if (!m_take.Ensure(s.cbData)) return E_OUTOFMEMORY;
  while (__atomic_exchange_n(&s.busy, 1, __ATOMIC_ACQUIRE) != 0) std::this_thread::yield();
  DWORD k = 0;
  WAVEFORMATEXTENSIBLE taken{};
  if (s.stored > 0 && s.pData != nullptr && s.pFormat->nBlockAlign != 0) {
    k = s.stored < n - client->delivered ? s.stored : n - client->delivered;
    const SIZE_T align = s.pFormat->nBlockAlign;
    // The buffer was sized before the flag was taken, and the record may have more by now; what
    // does not fit stays stored.
    if (static_cast<SIZE_T>(k) * align > m_take.bytes) k = static_cast<DWORD>(m_take.bytes / align);
    // Copied together with the frames, since the record's format may change once the flag is
    // released.
    std::memcpy(&taken, &s.format, sizeof(taken));
    std::memcpy(m_take.data, s.pData + static_cast<SIZE_T>(s.readOffset) * align, static_cast<SIZE_T>(k) * align);
    s.stored -= k;
    s.readOffset = s.stored ? s.readOffset + k : 0;
  }
  // Given back before the conversion, so that callbacks and format work do not hold up the render
  // path.
  __atomic_store_n(&s.busy, 0, __ATOMIC_RELEASE);
  if (k == 0) return S_OK;
  const WAVEFORMATEX* src = &taken.Format;
  const BYTE* data = m_take.data;
  BYTE* to = RsAt(dst, client->delivered, m_format->nBlockAlign);
  DWORD targets = client->request.dwChannelCount;
  HRESULT hr;
  // When either count fits the targets, the map alone places the channels. A six-channel bus with
  // two targets takes the other way, through a narrower buffer.
  if (client->channels <= targets || src->nChannels <= targets) {
    hr = QkAudio_CopyChannels(m_format, to, src, data, k, client->map);
  } else {
    // More channels than targets: a callback converts into a buffer of the target count first.
    if (targets == 0 || targets > kMaxChannels) return S_OK;
    WAVEFORMATEXTENSIBLE narrow;
    WithChannels(&narrow, src, static_cast<WORD>(targets));
    if (!m_scratch[3].Ensure(static_cast<SIZE_T>(k) * narrow.Format.nBlockAlign)) return E_OUTOFMEMORY;
    BYTE* tmp = m_scratch[3].data;
    // Without a callback to fill it, the buffer stays silent, and those silent frames are
    // delivered and counted all the same.
    QkAudio_FillSilence(&narrow.Format, tmp, k);
    IQKMixer* itf = static_cast<IQKMixer*>(m_mixer);
    LONG answer = 0;
    // Just one callback is asked: the client's own first, then the host's for the master of a
    // surround mixer, then the stream's.
    if (client->request.pfnCallback)
      answer = client->request.pfnCallback(itf, client->request.ullContext, &narrow.Format, tmp, src, data, k, 0, tmp, k);
    else if (client->request.eBusType == BUSTYPE_MASTER && m_mixer->MixerType() == MIXERTYPE_SURROUND &&
             m_mixer->HostRenderCallback(nullptr))
      answer = m_mixer->HostRenderCallback(nullptr)(itf, m_mixer->HostRenderContext(), &narrow.Format, tmp, src, data,
                                                    k, 0, tmp, k);
    else if (m_callback)
      answer = m_callback(this, m_context, &narrow.Format, tmp, src, data, k, 0x3u, 0, tmp, k);
    // A negative answer ends the read as its error; other answers are not told apart, and the
    // buffer is used as it is.
    if (answer < 0) return answer;
    hr = QkAudio_CopyChannels(m_format, to, &narrow.Format, tmp, k, client->map);
  }
  if (FAILED(hr)) return hr;
  client->delivered += k;
  return S_OK;
}

// The first failure stops the round; clients after it keep their frames in their records.
HRESULT CMixRenderStream::DeliverClients(BYTE* dst, DWORD n) {
  for (DWORD i = 0; i < m_clientCount; ++i) {
    const HRESULT hr = DeliverClient(m_clients[i], dst, n);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Renders the active hardware busses on the calling thread and gathers the clients' frames as it
// goes. The answer counts the whole span inside the stream, even where a client had fewer frames,
// since the buffer starts silent.
HRESULT CMixRenderStream::ReadMultiBus(LONGLONG p, BYTE* dst, DWORD n, DWORD* done) {
  *done = 0;
  if (m_lengthFrames - p < 1 || p < 0) return S_FALSE;
  const DWORD c = m_lengthFrames - p < n ? static_cast<DWORD>(m_lengthFrames - p) : n;
  const WAVEFORMATEX& mix = MixFormat();
  if (mix.nBlockAlign == 0) return E_UNEXPECTED;
  Relocate(p);
  QkAudio_FillSilence(m_format, dst, c);
  for (DWORD i = 0; i < m_clientCount; ++i) m_clients[i]->delivered = 0;
  const LONGLONG from = m_startFrames + p;
  const bool multichannel = m_mixer->MixerType() == MIXERTYPE_SURROUND;
  // Set for the time of the rendering and cleared below on success and failure alike. Errors
  // therefore travel in hr, and nothing between the two lines may return.
  m_mixer->State().run.fetch_or(QKRUN_HOST_RENDER);
  HRESULT hr = S_OK;
  // The busses the master's pairs go to, each once, then every other active hardware bus; the
  // clients take their busses' frames after each piece, so no bus's record overflows.
  CQKMixerIn* done3[3] = {};
  DWORD doneCount = 0;
  // The bus's own records are fed before the clients are served, so the frames of a piece go out
  // in the same turn.
  auto renderBus = [&](CQKMixerIn* bus, DWORD mask) {
    return RenderBusPieces(bus, from, c, mask, [&](const WAVEFORMATEX* f, const BYTE* piece, DWORD, DWORD k) {
      bus->FeedSnapshots(f, piece, 0, k);  // clients of the hardware bus itself
      return DeliverClients(dst, c);
    });
  };
  if (multichannel) {
    for (DWORD pair : kPairs) {
      CQKMixerIn* bus = HardwareBusForPair(pair);
      if (bus == nullptr || !(bus->Flags() & QKBUS_ACTIVE)) continue;
      bool seen = false;
      for (DWORD k = 0; k < doneCount; ++k) seen = seen || done3[k] == bus;
      // Two pairs may be routed to one bus, which would otherwise be rendered twice over the same
      // frames.
      if (seen) continue;
      done3[doneCount++] = bus;
      hr = renderBus(bus, pair);
      if (FAILED(hr)) break;
    }
  }
  tQKLIST* list = m_mixer->HardwareBusses();
  for (INT i = 0; SUCCEEDED(hr) && list && i < list->itemCount; ++i) {
    auto* bus = static_cast<CQKMixerIn*>(reinterpret_cast<IQKMixerIn**>(list->items)[i]);
    if (!(bus->Flags() & QKBUS_ACTIVE)) continue;
    bool seen = false;
    for (DWORD k = 0; k < doneCount; ++k) seen = seen || done3[k] == bus;
    if (seen) continue;
    hr = renderBus(bus, 0);
    if (SUCCEEDED(hr)) bus->SetRenderPosition(from + c);
  }
  m_mixer->State().run.fetch_and(~QKRUN_HOST_RENDER);
  // A last round for frames that are still in the records after the final piece.
  if (SUCCEEDED(hr)) hr = DeliverClients(dst, c);
  if (FAILED(hr)) return hr;
  *done = c;
  m_next += c;
  return S_OK;
}

// Renders nothing itself: it waits for the mixer's stream event and collects what the busses have
// stored meanwhile. The stream's position plays no part, and the read is complete when the slowest
// client has its n frames.
HRESULT CMixRenderStream::ReadSplit(BYTE* dst, DWORD n, DWORD* done) {
  *done = 0;
  HANDLE event = m_mixer->HostStreamEvent();
  if (event == nullptr) return E_UNEXPECTED;
  if (m_clientCount == 0) return S_FALSE;  // no bus delivers anything to wait for
  for (DWORD i = 0; i < m_clientCount; ++i) m_clients[i]->delivered = 0;
  DWORD delivered = 0;
  QkAudio_FillSilence(m_format, dst, n);
  while (delivered < n) {
    // A timeout is treated like a signal, so the records and the stream flag are looked at in
    // either case.
    WaitForSingleObject(event, kSplitWaitMs);
    // Reset before the records are read: a signal that comes during the delivery then stays set
    // for the next turn.
    ResetEvent(event);
    const HRESULT hr = DeliverClients(dst, n);
    bool left = false;
    DWORD least = n;
    for (DWORD i = 0; i < m_clientCount; ++i) {
      tQKSNAPSHOT& r = m_clients[i]->snap;
      while (__atomic_exchange_n(&r.busy, 1, __ATOMIC_ACQUIRE) != 0) std::this_thread::yield();
      // Read under the record's flag, since the render path may be changing it.
      left = left || r.stored > 0;
      __atomic_store_n(&r.busy, 0, __ATOMIC_RELEASE);
      if (m_clients[i]->delivered < least) least = m_clients[i]->delivered;
    }
    // Tested after the loop, so each record's flag has been given back by then.
    if (FAILED(hr)) return hr;
    delivered = m_clientCount ? least : delivered;
    // The host's stream is closed and the records are empty, so no more is waited for. The count
    // is then that of the client that got furthest: with 480 and 300 delivered the answer is 480
    // and S_FALSE, and the other client's channels stay silent from frame 300 on.
    if (!(m_mixer->State().host.load() & QKHOST_STREAM_OPEN) && !left) {
      DWORD most = 0;
      for (DWORD i = 0; i < m_clientCount; ++i)
        if (m_clients[i]->delivered > most) most = m_clients[i]->delivered;
      *done = most;
      return S_FALSE;
    }
  }
  *done = delivered;
  return S_OK;
}

// ---- the mixer's operations -------------------------------------------------------------------------

HRESULT CQKMixer::CreateBusRenderStream(IQkReadAudioStream** stream, DWORD selector, DWORD flags, LONGLONG start,
                                        LONGLONG length, QkMixStreamCallback callback, const WAVEFORMATEX* format,
                                        DWORD value, ULONGLONG cookie) {
  (void)value;
  // The value is dropped and 0 is passed on in its place.
  return CreateBusRenderStream2(stream, selector, flags, start, length, callback, format, 0, cookie);
}

HRESULT CQKMixer::CreateBusRenderStream2(IQkReadAudioStream** stream, DWORD selector, DWORD flags, LONGLONG start,
                                         LONGLONG length, QkMixStreamCallback callback, const WAVEFORMATEX* format,
                                         DWORD value, ULONGLONG cookie) {
  // The null list selects the cached single-bus form. The callback and the value are passed along
  // but not kept, so this stream makes no callbacks.
  return QkMixRenderStream_Create(this, stream, selector, flags, start, length, format, cookie, callback, value,
                                  false, nullptr, 0);
}

// The same single-bus stream, but with the callback kept; the 32-bit value becomes the context
// that the callback is given.
HRESULT CQKMixer::CreateClientRenderStream(IQkReadAudioStream** stream, DWORD selector, DWORD flags, LONGLONG start,
                                           LONGLONG length, QkMixStreamCallback callback, const WAVEFORMATEX* format,
                                           DWORD value, ULONGLONG cookie) {
  return QkMixRenderStream_Create(this, stream, selector, flags, start, length, format, cookie, callback, value, true,
                                  nullptr, 0);
}

HRESULT CQKMixer::CreateMultiBusRenderStream(IQkReadAudioStream** stream, const WAVEFORMATEX* format, DWORD flags,
                                             const tQKRENDERBUS* busses, DWORD count, LONGLONG start,
                                             LONGLONG length, ULONGLONG cookie, QkMixStreamCallback callback,
                                             ULONGLONG context) {
  if (busses == nullptr)  // operation 136 with the context as its 32-bit value
    return CreateClientRenderStream(stream, 0xFFFFFFFFu, flags, start, length, callback, format,
                                    static_cast<DWORD>(context), cookie);
  // A list that is not null selects the multi-bus form even with a count of 0; such a stream has
  // no clients and its unsplit reads deliver silence.
  return QkMixRenderStream_Create(this, stream, 0xFFFFFFFFu, flags, start, length, format, cookie, callback, context,
                                  true, busses, count);
}
