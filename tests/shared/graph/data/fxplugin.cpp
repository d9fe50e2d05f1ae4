// The effect plug-in library of the effect-hosting tests (see fxplugin.h). Built twice: as a plain
// plug-in library, and with QKTFX_WRAPPER as the stand-in for the VST wrapper.
#include "fxplugin.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "shared/graph/qkfiltergraph.h"
#ifdef QKTFX_WRAPPER
#include "fxvsthost.h"
#include "shared/graph/qkvstwrap.h"
#endif

namespace {

#ifdef QKTFX_WRAPPER
// Returned by GetIdentity, so a caller can tell which of the two builds created an effect even
// when both were asked for the same class id.
constexpr LONG kFromWrapper = 1;
#else
constexpr LONG kFromWrapper = 0;
#endif

// Number of Effect objects alive: raised in the constructor and lowered in the destructor.
// DllCanUnloadNow and QkTestFx_LiveObjects both read it, so one leaked reference to an effect or
// to one of its pins shows up here.
std::atomic<LONG> g_live{0};

// Effect holds its pins by value and the pins call back into Effect, so the Pin methods that need
// the full Effect type are defined after that class.
class Effect;

// The filter's pins; their counts are the effect's.
class Pin final : public IPin, public IMemInputPin {
 public:
  // The owner pointer is not counted: the pins are members of the effect and cannot outlive it.
  Pin(Effect* owner, PIN_DIRECTION dir) : owner_(owner), dir_(dir) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // IPin
  HRESULT STDMETHODCALLTYPE Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  // Clears this end of the connection only; the other pin keeps its reference until its own
  // Disconnect or its filter's destruction. Connected filters hold references to each other
  // through their pins, so releasing the outside references does not destroy them while both ends
  // are still linked.
  HRESULT STDMETHODCALLTYPE Disconnect() override {
    if (!peer_) return S_FALSE;
    Drop();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) override {
    if (!pin) return E_POINTER;
    *pin = peer_;
    // The out pointer has already been set to null here, so a caller that ignores the error code
    // still sees no pin.
    if (!peer_) return VFW_E_NOT_CONNECTED;
    peer_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* dir) override {
    if (!dir) return E_POINTER;
    *dir = dir_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* mt) override;
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  HRESULT STDMETHODCALLTYPE BeginFlush() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EndFlush() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
  // IMemInputPin (input pin only)
  HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** a) override {
    if (!a) return E_POINTER;
    *a = nullptr;
    return VFW_E_NO_ALLOCATOR;
  }
  HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* a, BOOL) override {
    // AddRef comes before the old allocator's Release, so being given the same allocator again
    // cannot drop its last reference in between. Null is accepted and just clears the stored one.
    if (a) a->AddRef();
    if (allocator_) allocator_->Release();
    allocator_ = a;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  // Stops at the first sample for which Receive returns anything but S_OK, S_FALSE included, and
  // hands that code back. The done count covers only the samples before it: if the third of five
  // fails, done is 2.
  HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** samples, LONG n, LONG* done) override {
    if (done) *done = 0;
    for (LONG i = 0; i < n; ++i) {
      HRESULT hr = Receive(samples[i]);
      if (hr != S_OK) return hr;
      if (done) ++*done;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override { return S_FALSE; }

  // Gives back what the connection holds. peer_ and peerInput_ usually lead to the same filter but
  // were counted separately, so each needs its own Release. The format is left as it was, which is
  // why peer_ and not format_ tells whether the pin is connected.
  void Drop() {
    if (peer_) peer_->Release();
    if (peerInput_) peerInput_->Release();
    if (allocator_) allocator_->Release();
    peer_ = nullptr;
    peerInput_ = nullptr;
    allocator_ = nullptr;
  }

  Effect* owner_;
  PIN_DIRECTION dir_;
  IPin* peer_ = nullptr;
  // Set on an output pin by Connect, and used by the owner's input pin to deliver samples
  // downstream. Stays null if the peer offers no IMemInputPin.
  IMemInputPin* peerInput_ = nullptr;
  IMemAllocator* allocator_ = nullptr;
  // Format agreed at connection time; Receive picks its sample arithmetic from it.
  WAVEFORMATEX format_{};
};

class PinList final : public IEnumPins {
 public:
  PinList(IPin* a, IPin* b) : pins_{a, b} {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IEnumPins) return E_NOINTERFACE;
    *ppv = static_cast<IEnumPins*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // Each pin handed out carries a reference for the caller. Asking for 3 at the start gives 2
  // pins, fetched = 2 and S_FALSE; the next call gives 0.
  HRESULT STDMETHODCALLTYPE Next(ULONG n, IPin** out, ULONG* fetched) override {
    ULONG given = 0;
    while (given < n && pos_ < 2) {
      out[given] = pins_[pos_++];
      out[given++]->AddRef();
    }
    if (fetched) *fetched = given;
    return given == n ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG n) override {
    // The position may run past the end: Skip(3) from the start leaves 3 and returns S_FALSE. Next
    // tests for a position below 2, so it then yields nothing until Reset.
    pos_ += n;
    return pos_ <= 2 ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumPins**) override { return E_NOTIMPL; }

 private:
  // Starts at 0, unlike Effect and Factory: EnumPins hands the list out through QueryInterface,
  // whose AddRef makes the caller's reference the first one.
  std::atomic<ULONG> refs_{0};
  IPin* pins_[2];
  ULONG pos_ = 0;
};

class Effect final : public IPersistStream,
                     public ISpecifyPropertyPages,
                     public IQkTestFx,
                     public IBaseFilter,
                     public IQkTestFxFilter,
                     public IFilterLanguage,
                     public IFilterProcessControl,
                     public IMediaParams,
                     public IMediaParamInfo,
                     public IQkTestFxState {
 public:
  // The behaviour rules come from the Data2 field of the class id, so a test picks an effect's
  // behaviour by the id it creates. A Data2 of 0 sets no rule; SetRules can replace the value
  // later.
  explicit Effect(const CLSID& id) : id_(id), rules_(id.Data2), in_(this, PINDIR_INPUT), out_(this, PINDIR_OUTPUT) {
    ++g_live;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Several bases derive from IUnknown, so one fixed base must answer for it: COM compares
    // IUnknown pointers to decide whether two interfaces belong to the same object. The optional
    // interfaces further down are offered only while their rule bit is set.
    if (riid == IID_IUnknown || riid == IID_IPersistStream) {
      *ppv = static_cast<IPersistStream*>(this);
    } else if (riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter) {
      *ppv = static_cast<IBaseFilter*>(this);
    } else if (riid == IID_IQkTestFx) {
      *ppv = static_cast<IQkTestFx*>(this);
    } else if (riid == IID_IQkTestFxFilter) {
      *ppv = static_cast<IQkTestFxFilter*>(this);
    } else if (riid == IID_IQkTestFxState) {
      *ppv = static_cast<IQkTestFxState*>(this);
    } else if (riid == IID_ISpecifyPropertyPages && (rules_ & QKTFX_PAGES_MASK)) {
      *ppv = static_cast<ISpecifyPropertyPages*>(this);
    } else if (riid == IID_IFilterLanguage && (rules_ & QKTFX_LANGUAGE)) {
      *ppv = static_cast<IFilterLanguage*>(this);
    } else if (riid == IID_IFilterProcessControl && (rules_ & QKTFX_PROCESS)) {
      *ppv = static_cast<IFilterProcessControl*>(this);
    } else if (riid == IID_IMediaParams && (rules_ & QKTFX_PARAMS)) {
      *ppv = static_cast<IMediaParams*>(this);
    } else if (riid == IID_IMediaParamInfo && (rules_ & QKTFX_PARAMS)) {
      *ppv = static_cast<IMediaParamInfo*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // IPersist / IPersistStream
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
  // Reads what Save writes: a 4-byte length, then that many bytes. Short reads and lengths above
  // 65536 fail. state_ is replaced only at the end, so a failed load keeps the previous state.
  HRESULT STDMETHODCALLTYPE Load(IStream* stream) override {
    if (!stream) return E_POINTER;
    DWORD n = 0;
    ULONG got = 0;
    if (FAILED(stream->Read(&n, 4, &got)) || got != 4 || n > 65536) return E_FAIL;
    std::vector<BYTE> bytes(n);
    if (n && (FAILED(stream->Read(bytes.data(), n, &got)) || got != n)) return E_FAIL;
    // Lets a test force a load failure through the data itself: any state that begins with these
    // four bytes is refused, although SetState and Save accept it.
    if (n >= 4 && std::memcmp(bytes.data(), "FAIL", 4) == 0) return E_FAIL;
    state_ = std::move(bytes);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Save(IStream* stream, BOOL) override {
    if (!stream) return E_POINTER;
    const DWORD n = DWORD(state_.size());
    ULONG put = 0;
    HRESULT hr = stream->Write(&n, 4, &put);
    // An empty state is written as the length alone, 4 bytes in all. A state of 3 bytes takes 7,
    // which matches the size GetSizeMax reports by default.
    if (SUCCEEDED(hr) && n) hr = stream->Write(state_.data(), n, &put);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    // A value of 0 or more given to SetSizeMax is reported instead of the real size, so a test can
    // make the announced and the written size disagree. A negative value brings back the real one.
    size->QuadPart = sizeMax_ >= 0 ? ULONGLONG(sizeMax_) : 4 + state_.size();
    return S_OK;
  }
  // ISpecifyPropertyPages
  HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pages) override {
    if (!pages) return E_POINTER;
    // The page count is stored in the rule bits from bit 12 up: masked bits of 0x2000 give 2
    // pages. QueryInterface offers this interface only when the count is not zero.
    const DWORD n = (rules_ & QKTFX_PAGES_MASK) >> 12;
    pages->cElems = n;
    // Allocated with the COM task allocator because the caller of GetPages frees the array with
    // CoTaskMemFree.
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(n * sizeof(GUID)));
    if (!pages->pElems) return E_OUTOFMEMORY;
    for (DWORD i = 0; i < n; ++i) pages->pElems[i] = QkTestFxPageId(id_.Data1, i);
    return S_OK;
  }
  // IQkTestFxState
  HRESULT STDMETHODCALLTYPE SetState(const BYTE* data, DWORD size) override {
    state_.assign(data, data + size);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetState(BYTE* data, DWORD capacity, DWORD* size) override {
    // The full size is reported even when the buffer is smaller, so a caller can pass null data to
    // learn the size, or compare size with capacity to detect a cut copy.
    if (size) *size = DWORD(state_.size());
    if (data && !state_.empty()) std::memcpy(data, state_.data(), std::min<size_t>(capacity, state_.size()));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSizeMax(LONG size) override {
    sizeMax_ = size;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIdentity(CLSID* id, LONG* fromWrapper) override {
    if (!id || !fromWrapper) return E_POINTER;
    *id = id_;
    *fromWrapper = kFromWrapper;
    return S_OK;
  }
  // IMediaFilter / IBaseFilter
  HRESULT STDMETHODCALLTYPE Stop() override { return Note("stop"); }
  HRESULT STDMETHODCALLTYPE Pause() override { return Note("pause"); }
  HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME) override { return Note("run"); }
  HRESULT STDMETHODCALLTYPE GetState(DWORD, FILTER_STATE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) override { return Note(clock ? "clock" : "noclock"); }
  HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) override {
    if (!pins) return E_POINTER;
    auto* list = new PinList(static_cast<IPin*>(&in_), static_cast<IPin*>(&out_));
    // QueryInterface takes the first reference, so no Release follows here.
    return list->QueryInterface(IID_IEnumPins, reinterpret_cast<void**>(pins));
  }
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR, IPin**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) override {
    if (!info) return E_POINTER;
    std::memset(info, 0, sizeof *info);
    for (int i = 0; i < 127 && name_[i]; ++i) info->achName[i] = name_[i];
    info->pGraph = graph_;
    // The graph pointer in the filter info is handed out counted, as DirectShow callers expect to
    // release it, although the effect itself holds it uncounted.
    if (graph_) graph_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override {
    // Only joining can be refused. Leaving, with a null graph, gets through under any rule, so the
    // graph pointer can still be cleared.
    if (graph && (rules_ & QKTFX_REFUSE_JOIN)) return E_FAIL;
    Note(graph ? "join" : "leave");
    graph_ = graph;  // not counted, as a graph's filters do
    // Clearing the whole buffer first keeps it terminated: at most 127 of its 128 characters are
    // copied. A null name leaves it empty.
    std::memset(name_, 0, sizeof name_);
    for (int i = 0; name && i < 127 && name[i]; ++i) name_[i] = name[i];
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }
  // IQkTestFxFilter
  HRESULT STDMETHODCALLTYPE SetRules(DWORD rules) override {
    rules_ = rules;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetOffers(BOOL output, WAVEFORMATEX* formats, DWORD capacity, DWORD* count) override {
    // The lists hold the formats passed to QueryAccept on the pin of that side, in order and
    // including refused ones. The count is the full length, even when capacity cuts the copy
    // short.
    const std::vector<WAVEFORMATEX>& list = output ? outOffers_ : inOffers_;
    for (DWORD i = 0; i < capacity && i < list.size(); ++i) formats[i] = list[i];
    if (count) *count = DWORD(list.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetLog(char* text, DWORD capacity) override {
    if (!text || !capacity) return E_POINTER;
    // One byte is kept for the terminator, so a log that does not fit is cut but still ends
    // properly; a capacity of 1 gives an empty string.
    const size_t n = std::min<size_t>(log_.size(), capacity - 1);
    std::memcpy(text, log_.data(), n);
    text[n] = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInputFormat(WAVEFORMATEX* format) override {
    if (!in_.peer_) return S_FALSE;
    *format = in_.format_;
    return S_OK;
  }
  // IFilterLanguage
  HRESULT STDMETHODCALLTYPE SetLanguage(DWORD lcid) override { return Note("lcid=" + std::to_string(lcid)); }
  // IFilterProcessControl
  HRESULT STDMETHODCALLTYPE GetValue1(DWORD* v) override { return *v = 11, S_OK; }
  HRESULT STDMETHODCALLTYPE GetValue2(DWORD* v) override { return *v = 22, S_OK; }
  HRESULT STDMETHODCALLTYPE RunAction() override { return Note("action"); }
  HRESULT STDMETHODCALLTYPE GetValue4(DWORD* v) override { return *v = 44, S_OK; }
  HRESULT STDMETHODCALLTYPE SetValues(DWORD a, DWORD b, BOOL c) override {
    return Note("values=" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c));
  }
  HRESULT STDMETHODCALLTYPE BypassBegins() override { return Note("bypass-on"); }
  HRESULT STDMETHODCALLTYPE BypassEnds() override { return Note("bypass-off"); }
  HRESULT STDMETHODCALLTYPE IsActive() override { return S_OK; }

  // Appends one entry to the log, with a single space between entries; joining a graph and then
  // setting language 1033 gives "join lcid=1033". It returns S_OK so that interface methods can
  // log and return in one statement.
  HRESULT Note(const std::string& what) {
    if (!log_.empty()) log_ += ' ';
    log_ += what;
    return S_OK;
  }
  // The rules add up: a format must pass every one that is set. With 16-bit PCM and mono both
  // required, 16-bit stereo PCM is refused at the channel test.
  bool InputAccepts(const WAVEFORMATEX& f) const {
    if (rules_ & QKTFX_REFUSE_ALL) return false;
    if ((rules_ & QKTFX_PCM16_ONLY) && (f.wFormatTag != WAVE_FORMAT_PCM || f.wBitsPerSample != 16)) return false;
    if ((rules_ & QKTFX_MONO_ONLY) && f.nChannels != 1) return false;
    if ((rules_ & QKTFX_22050_ONLY) && f.nSamplesPerSec != 22050) return false;
    return true;
  }
  // Has its own single rule; the input rules, the one that refuses everything included, do not
  // affect the output side.
  bool OutputAccepts(const WAVEFORMATEX& f) const {
    if (rules_ & QKTFX_OUT_PCM16) return f.wFormatTag == WAVE_FORMAT_PCM && f.wBitsPerSample == 16;
    return true;
  }

  Pin& OutPin() { return out_; }

  std::vector<WAVEFORMATEX> inOffers_, outOffers_;

 private:
  // Private, so an effect can be destroyed only through Release and cannot be put on the stack.
  // The pins are dropped here because they have no destructor that gives up their peers.
  ~Effect() {
    in_.Drop();
    out_.Drop();
    --g_live;
  }
  // Starts at 1 for the creator; the factory releases that reference after its QueryInterface.
  std::atomic<ULONG> refs_{1};
  CLSID id_;
  DWORD rules_;
  Pin in_, out_;
  IFilterGraph* graph_ = nullptr;
  WCHAR name_[128] = {};
  std::string log_;
  std::vector<BYTE> state_;
  LONG sizeMax_ = -1;
};

HRESULT Pin::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IPin) {
    *ppv = static_cast<IPin*>(this);
  } else if (riid == IID_IMemInputPin && dir_ == PINDIR_INPUT) {
    *ppv = static_cast<IMemInputPin*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}
// Pins share the effect's count, so holding a pin keeps the whole filter alive.
ULONG Pin::AddRef() { return owner_->AddRef(); }
ULONG Pin::Release() { return owner_->Release(); }

// Returns null for a missing type, a missing block or one shorter than WAVEFORMATEX, and callers
// treat that as a format not accepted. The 16-byte PCMWAVEFORMAT, which lacks the last field, is
// thus turned down.
const WAVEFORMATEX* WaveOf(const AM_MEDIA_TYPE* mt) {
  return mt && mt->pbFormat && mt->cbFormat >= sizeof(WAVEFORMATEX)
             ? reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat)
             : nullptr;
}

HRESULT Pin::QueryAccept(const AM_MEDIA_TYPE* mt) {
  const WAVEFORMATEX* f = WaveOf(mt);
  if (!f) return S_FALSE;
  if (dir_ == PINDIR_INPUT) {
    // Recorded before the verdict, so refused offers can be inspected through GetOffers too. A
    // type without a usable format block is not recorded.
    owner_->inOffers_.push_back(*f);
    return owner_->InputAccepts(*f) ? S_OK : S_FALSE;
  }
  owner_->outOffers_.push_back(*f);
  return owner_->OutputAccepts(*f) ? S_OK : S_FALSE;
}

// The input half of a connection, called by the upstream pin's Connect. Every check comes before
// the first AddRef, so a refusal leaves the pin unchanged and free for another attempt.
HRESULT Pin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
  if (dir_ != PINDIR_INPUT) return E_UNEXPECTED;
  if (peer_) return VFW_E_ALREADY_CONNECTED;
  const WAVEFORMATEX* f = WaveOf(mt);
  if (!connector || !f || !owner_->InputAccepts(*f)) return VFW_E_TYPE_NOT_ACCEPTED;
  connector->AddRef();
  peer_ = connector;
  format_ = *f;
  return S_OK;
}

HRESULT Pin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) {
  if (dir_ != PINDIR_OUTPUT) return E_UNEXPECTED;
  if (peer_) return VFW_E_ALREADY_CONNECTED;
  const WAVEFORMATEX* f = WaveOf(mt);
  if (!receivePin || !f || !owner_->OutputAccepts(*f)) return VFW_E_TYPE_NOT_ACCEPTED;
  // The input pin must agree before this side stores anything; if it refuses, this pin stays
  // unconnected and holds no reference. The type is passed on as given, with no search for another
  // format.
  HRESULT hr = receivePin->ReceiveConnection(static_cast<IPin*>(this), mt);
  if (FAILED(hr)) return hr;
  receivePin->AddRef();
  peer_ = receivePin;
  // The result is not checked: without the interface peerInput_ stays null, and Receive then ends
  // the stream at this filter.
  receivePin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&peerInput_));
  format_ = *f;
  return S_OK;
}

HRESULT Pin::EndOfStream() {
  owner_->Note("eos");
  return S_OK;
}

// Halves the block in place and passes it on through the output pin.
HRESULT Pin::Receive(IMediaSample* sample) {
  // Samples enter through the input pin only. The format stored there by ReceiveConnection picks
  // one of the two scaling loops; with any other format the data passes through unchanged.
  if (dir_ != PINDIR_INPUT || !sample) return E_UNEXPECTED;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  const LONG n = sample->GetActualDataLength();
  if (format_.wFormatTag == 3 && format_.wBitsPerSample == 32) {
    // Only whole samples are touched: with 10 bytes the loop handles offsets 0 and 4 and leaves
    // the last 2 bytes alone. Copying through memcpy avoids relying on the buffer's alignment.
    for (LONG i = 0; i + 4 <= n; i += 4) {
      float v;
      std::memcpy(&v, data + i, 4);
      v *= 0.5f;
      std::memcpy(data + i, &v, 4);
    }
  } else if (format_.wFormatTag == WAVE_FORMAT_PCM && format_.wBitsPerSample == 16) {
    for (LONG i = 0; i + 2 <= n; i += 2) {
      int16_t v;
      std::memcpy(&v, data + i, 2);
      // Division rounds toward zero, so -3 becomes -1, where an arithmetic shift would give -2.
      v = int16_t(v / 2);
      std::memcpy(data + i, &v, 2);
    }
  }
  // The same sample object travels on, so the next filter sees the halved data: two such filters
  // in a row leave a quarter of the level. The downstream result goes back to the caller, and with
  // nothing connected the sample ends here with S_OK.
  IMemInputPin* next = owner_->OutPin().peerInput_;
  return next ? next->Receive(sample) : S_OK;
}

class Factory final : public IClassFactory {
 public:
  explicit Factory(const CLSID& id) : id_(id) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // The new effect starts with one reference and QueryInterface adds the caller's. The Release
  // then leaves exactly that one, or destroys the effect if the interface was refused, so the
  // failing path needs no cleanup of its own.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    Effect* effect = new Effect(id_);
    const HRESULT hr = effect->QueryInterface(riid, ppv);
    effect->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
  CLSID id_;
};

// The wrapper build answers only for the ids in its table. The plain build takes any class id, so
// tests can put whatever rule bits they need into Data2 without listing the id anywhere.
bool Served(REFCLSID clsid) {
#ifdef QKTFX_WRAPPER
  for (const CLSID* id : kQkTestVstServed)
    if (*id == clsid) return true;
  return false;
#else
  (void)clsid;
  return true;
#endif
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
#ifdef QKTFX_WRAPPER
  // The host class has its own factory and is handled ahead of the table lookup, so it need not be
  // listed there.
  if (clsid == CLSID_QkVstHost) return QkTestVstHost_GetClassObject(riid, ppv);
#endif
  if (!Served(clsid)) return CLASS_E_CLASSNOTAVAILABLE;
  // Same reference pattern as CreateInstance: the caller ends up with the only reference, or the
  // factory is destroyed when the requested interface is refused.
  Factory* factory = new Factory(clsid);
  const HRESULT hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow(void) {
  return g_live.load() == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) LONG QkTestFx_LiveObjects(void) { return g_live.load(); }
