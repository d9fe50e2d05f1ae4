// The video class registry, the video class, its window outputs and capture inputs, and their
// enumerators.
#include "engine/devices/qkvideo.h"

#include <new>
#include <vector>

#include "base/qkstrings.h"
#include "base/qktimer.h"
#include "qkkernel_strings.h"

namespace {

// ---- shared device state -------------------------------------------------------------------------
enum : DWORD { kVidOpen = 0x1, kVidRunning = 0x2, kVidPaused = 0x4 };

// One registration in a device's sink list. Each entry in the list stands for one reference on the
// sink, which Advise takes and Unadvise or the destructor gives back; copying an entry takes none
// by itself, so whoever keeps a copy past the lock has to take its own.
struct SinkEntry {
  IQkVideoNotify* sink;
  DWORD id;
  DWORD cookie;
};

// What outputs and inputs share: reference count, index, state, name, clock and the sink list.
class VideoDeviceCore {
 public:
  explicit VideoDeviceCore(UINT index) : m_index(index) {}
  ~VideoDeviceCore() {
    for (auto& s : m_sinks) s.sink->Release();
    if (m_clock) m_clock->Release();
    if (m_lockMade) DeleteCriticalSection(&m_lock);
  }
  // Has to run before the device is handed to another thread. Until then Guard does no locking,
  // and a lock that appeared between a Guard's constructor and destructor would be left without
  // having been entered. A second call changes nothing.
  void InitLock() {
    if (m_lockMade) return;
    InitializeCriticalSection(&m_lock);
    m_lockMade = true;
  }
  // Ids are one more than the id of the last entry, so they rise along the list and stay unique
  // among the sinks in it. The first id is 0, which a caller therefore can't use to mean no
  // registration. With ids 0, 1 and 2 listed, the next is 3; if 2 is removed first, the next is 2
  // again.
  HRESULT Advise(IQkVideoNotify* sink, DWORD cookie, DWORD* id) {
    if (!sink) return E_POINTER;
    Guard g(this);
    const DWORD next = m_sinks.empty() ? 0 : m_sinks.back().id + 1;
    try {
      m_sinks.push_back({sink, next, cookie});
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    sink->AddRef();
    if (id) *id = next;
    return S_OK;
  }
  HRESULT Unadvise(DWORD id) {
    IQkVideoNotify* gone = nullptr;
    {
      Guard g(this);
      for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it)
        if (it->id == id) {
          gone = it->sink;
          m_sinks.erase(it);
          break;
        }
    }
    // Released after the lock is left: this may be the sink's last reference, and its destructor
    // should not run while the list is held.
    if (gone) gone->Release();
    return S_OK;
  }
  // Calls each sink in list order; the list is copied first, so that a sink may unadvise itself.
  void NotifySinks(IUnknown* device, DWORD event, ULONGLONG value, ULONGLONG data) {
    std::vector<SinkEntry> sinks;
    {
      Guard g(this);
      sinks = m_sinks;
      // The extra reference keeps each copied sink alive through its call, even if it is unadvised
      // meanwhile, here or on another thread. A sink removed during the walk still gets this
      // event, since the walk goes by the copy.
      for (auto& s : sinks) s.sink->AddRef();
    }
    for (auto& s : sinks) {
      // Events 0 and 1 pass only the cookie, 2 to 4 add data and 5 adds both value and data. Any
      // other number calls no method, but the reference taken above is still given back.
      switch (event) {
        case 0: s.sink->OnEvent0(device, s.cookie); break;
        case 1: s.sink->OnEvent1(device, s.cookie); break;
        case 2: s.sink->OnEvent2(device, data, s.cookie); break;
        case 3: s.sink->OnEvent3(device, data, s.cookie); break;
        case 4: s.sink->OnEvent4(device, data, s.cookie); break;
        case 5: s.sink->OnEvent5(device, value, data, s.cookie); break;
        default: break;
      }
      s.sink->Release();
    }
  }
  // Copies at most size - 1 characters and ends the text: with size 4 the name "Video 1" comes out
  // as "Vid". A null buffer or a size below 1 writes nothing and still returns S_OK, so the result
  // doesn't tell whether a name was written.
  HRESULT GetName(LPWSTR buffer, int size) const {
    if (!buffer || size < 1) return S_OK;
    int n = 0;
    for (; n < size - 1 && m_name[n]; ++n) buffer[n] = m_name[n];
    buffer[n] = 0;
    return S_OK;
  }
  // Cuts the text to kNameChars - 1 characters so that the terminator fits, which GetName relies
  // on to end its loop. A null text gives an empty name.
  void SetDeviceName(LPCWSTR text) {
    size_t n = 0;
    for (; text && text[n] && n < kNameChars - 1; ++n) m_name[n] = text[n];
    m_name[n] = 0;
  }
  // Takes the new reference before dropping the old one, so that setting the same clock again
  // can't free it in between. Null drops the present clock and leaves none.
  void SetClockRef(IReferenceClock* clock) {
    if (clock) clock->AddRef();
    if (m_clock) m_clock->Release();
    m_clock = clock;
  }
  static HRESULT Unnamed(void* pointer) { return pointer ? E_NOTIMPL : E_POINTER; }

  QkRefCount m_ref;
  UINT m_index;
  // A mix of the kVid bits. Running and paused exclude each other, as each setter clears the
  // other's bit, while the open bit is set and cleared apart from both.
  DWORD m_state = 0;
  WCHAR m_name[kNameChars]{};
  IReferenceClock* m_clock = nullptr;

 private:
  struct Guard {
    explicit Guard(VideoDeviceCore* c) : core(c) {
      if (core->m_lockMade) EnterCriticalSection(&core->m_lock);
    }
    ~Guard() {
      if (core->m_lockMade) LeaveCriticalSection(&core->m_lock);
    }
    VideoDeviceCore* core;
  };
  CRITICAL_SECTION m_lock{};
  bool m_lockMade = false;
  std::vector<SinkEntry> m_sinks;
};

// What the window outputs and the capture inputs answer alike: the interface, the count, the
// sinks and the name, all through the shared core.
template <class Itf, const IID& kIid>
class VideoDevice : public Itf {
 public:
  explicit VideoDevice(UINT index) : m_core(index) {}
  void NotifySinks(DWORD event, ULONGLONG value, ULONGLONG data) { m_core.NotifySinks(this, event, value, data); }

  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == kIid) {
      *out = static_cast<Itf*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return m_core.m_ref.Add(); }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = m_core.m_ref.Drop();
    if (!n) delete this;
    return n;
  }
  STDMETHODIMP Advise(IQkVideoNotify* sink, DWORD cookie, DWORD* id) override {
    return m_core.Advise(sink, cookie, id);
  }
  STDMETHODIMP Unadvise(DWORD id) override { return m_core.Unadvise(id); }
  STDMETHODIMP Reserved5(ULONGLONG, void* pointer) override { return VideoDeviceCore::Unnamed(pointer); }
  STDMETHODIMP Reserved6(ULONGLONG, void* pointer) override { return VideoDeviceCore::Unnamed(pointer); }
  STDMETHODIMP GetName(LPWSTR buffer, int size) override { return m_core.GetName(buffer, size); }

 protected:
  virtual ~VideoDevice() = default;
  VideoDeviceCore m_core;
};

// ---- window output -------------------------------------------------------------------------------
class CScreenVideoOut final : public VideoDevice<IVideoOut, IID_IVideoOut> {
 public:
  explicit CScreenVideoOut(UINT index) : VideoDevice(index) {}
  ~CScreenVideoOut() override {
    if (m_renderer) m_renderer->Release();
    if (m_event) CloseHandle(m_event);
  }
  // The lock is made here rather than in the constructor, so Init has to follow construction
  // before use. The name text is a wsprintfW format that gets one int, the index counted from 1:
  // output 0 is numbered 1, output 2 is numbered 3.
  HRESULT Init() {
    m_core.InitLock();
    WCHAR name[kNameChars];
    wsprintfW(name, qk::KernelString(QKLS_VIDEO_DEVICE), int(m_core.m_index + 1));
    m_core.SetDeviceName(name);
    return S_OK;
  }
  bool IsOpen() const { return (m_core.m_state & kVidOpen) != 0; }

  // Opens once until Close. Without a renderer the output is open but has nothing to forward to:
  // later transport calls only change the state bits and the event. The event is manual-reset and
  // starts unsignalled, so it stays set from a Run or Pause until a Stop.
  STDMETHODIMP Open(HWND window, IQkVideoRenderer* renderer, ULONGLONG value) override {
    if (IsOpen()) return QK_E_ALLOCATED;
    m_window = window;
    m_core.m_state |= kVidOpen;
    m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!renderer) return S_OK;
    renderer->AddRef();
    m_renderer = renderer;
    // The renderer gets the clock that SetClock has stored so far, which may be null; SetClock
    // passes later ones on itself.
    HRESULT hr = renderer->Attach(window, value, m_core.m_clock);
    if (FAILED(hr)) {
      m_renderer = nullptr;
      renderer->Release();
      m_window = nullptr;
      return hr;
    }
    RECT client{};
    GetClientRect(window, &client);
    renderer->SetDestinationRect(&client, 0);
    return S_OK;
  }
  STDMETHODIMP Close() override {
    if (!IsOpen()) return QK_E_NOTENABLED;
    if (m_renderer) m_renderer->Release();
    m_renderer = nullptr;
    if (m_event) ResetEvent(m_event);
    m_core.m_state &= ~DWORD(kVidOpen);
    if (m_event) {
      SetEvent(m_event);
      CloseHandle(m_event);
      m_event = nullptr;
    }
    return S_FALSE;
  }
  // Marks the output running even when no renderer is attached. The renderer is placed at the
  // position before it runs; only the result of its Run is returned, that of Seek is dropped.
  STDMETHODIMP Run(LONGLONG position) override {
    Running();
    if (!m_renderer) return S_OK;
    m_renderer->Seek(position);
    return m_renderer->Run();
  }
  STDMETHODIMP Stop() override {
    Stopped();
    if (m_renderer) m_renderer->Stop();
    return S_OK;
  }
  // Here the order is the other way round from Run: the renderer is halted first and then placed,
  // and it is Seek whose result the caller gets.
  STDMETHODIMP Pause(LONGLONG position) override {
    Paused();
    if (!m_renderer) return S_OK;
    m_renderer->Pause();
    return m_renderer->Seek(position);
  }
  STDMETHODIMP Seek(LONGLONG position) override {
    if (!IsOpen()) return QK_E_NOTENABLED;
    if (m_renderer) m_renderer->Seek(position);
    return S_OK;
  }
  STDMETHODIMP PreviewRun(LONGLONG position) override {
    Running();
    if (!m_renderer) return S_OK;
    m_renderer->PreviewSeek(position);
    return m_renderer->PreviewRun();
  }
  STDMETHODIMP PreviewStop() override {
    Stopped();
    if (m_renderer) m_renderer->PreviewStop();
    return S_OK;
  }
  STDMETHODIMP PreviewPause(LONGLONG position) override {
    Paused();
    if (!m_renderer) return S_OK;
    m_renderer->PreviewPause();
    return m_renderer->PreviewSeek(position);
  }
  // A running preview is taken through stop, pause at the new position and run from it, each with
  // its effect on the state bits: open and running (3) becomes 1, then 5, then 3 again. The
  // results of the three are dropped. An output that is open but not running only has its renderer
  // placed.
  STDMETHODIMP PreviewSeek(LONGLONG position) override {
    if (!IsOpen()) return QK_E_NOTENABLED;
    if (m_core.m_state & kVidRunning) {
      PreviewStop();
      PreviewPause(position);
      PreviewRun(position);
      return S_OK;
    }
    if (m_renderer) m_renderer->PreviewSeek(position);
    return S_OK;
  }
  STDMETHODIMP Reserved18() override { return S_OK; }
  STDMETHODIMP Reserved19() override { return E_NOTIMPL; }
  STDMETHODIMP Reserved20(LONGLONG* value) override {
    if (!value) return E_POINTER;
    *value = 0;
    return E_NOTIMPL;
  }
  STDMETHODIMP SetClock(IReferenceClock* clock) override {
    m_core.SetClockRef(clock);
    return m_renderer ? m_renderer->SetClock(clock) : S_OK;
  }
  STDMETHODIMP RendererCall(ULONGLONG a, ULONGLONG b, ULONGLONG c) override {
    return m_renderer ? m_renderer->Call(a, b, c) : S_OK;
  }

 private:
  void Running() {
    m_core.m_state = (m_core.m_state | kVidRunning) & ~DWORD(kVidPaused);
    if (m_event) SetEvent(m_event);
  }
  void Paused() {
    m_core.m_state = (m_core.m_state | kVidPaused) & ~DWORD(kVidRunning);
    if (m_event) SetEvent(m_event);
  }
  void Stopped() {
    if (m_event) ResetEvent(m_event);
    m_core.m_state &= ~DWORD(kVidRunning | kVidPaused);
  }

  HANDLE m_event = nullptr;
  HWND m_window = nullptr;
  IQkVideoRenderer* m_renderer = nullptr;
};

// ---- capture input -------------------------------------------------------------------------------
class CVideoInCapture final : public VideoDevice<IVideoIn, IID_IVideoIn> {
 public:
  CVideoInCapture(UINT index, LPCWSTR name) : VideoDevice(index) { m_core.SetDeviceName(name); }
  HRESULT Init() {
    m_core.InitLock();
    return S_OK;
  }

  // Keeps the caller's buffer address rather than what it points to, since Seek reads through it
  // at the time of the call; the pointer variable has to stay valid until Close. The two ULONGLONG
  // arguments are ignored.
  STDMETHODIMP Open(void** buffer, ULONGLONG, ULONGLONG, VideoInCallback callback, DWORD context) override {
    if (!buffer || !callback) return E_POINTER;
    if (m_core.m_state & kVidOpen) return QK_E_ALLOCATED;
    m_callback = callback;
    m_context = context;
    m_buffer = buffer;
    m_frames = m_dropped = 0;
    m_core.m_state |= kVidOpen;
    return S_OK;
  }
  STDMETHODIMP Close() override {
    if (!(m_core.m_state & kVidOpen)) return QK_E_NOTENABLED;
    m_core.m_state &= ~DWORD(kVidOpen);
    m_callback = nullptr;
    m_context = 0;
    m_buffer = nullptr;
    m_frames = m_dropped = 0;
    return S_FALSE;
  }
  STDMETHODIMP Start() override {
    m_frames = m_dropped = 0;
    if (m_core.m_clock) {
      REFERENCE_TIME now = 0;
      m_core.m_clock->GetTime(&now);
      m_startTime = now;
    } else {
      m_startTime = QkGetMillisec();
    }
    m_core.m_state = (m_core.m_state | kVidRunning) & ~DWORD(kVidPaused);
    return S_OK;
  }
  // Stopping succeeds: the state is cleared and nothing can fail.
  STDMETHODIMP Stop() override {
    m_core.m_state &= ~DWORD(kVidRunning | kVidPaused);
    return S_OK;
  }
  STDMETHODIMP Pause() override {
    m_core.m_state = (m_core.m_state | kVidPaused) & ~DWORD(kVidRunning);
    return S_OK;
  }
  // While capture runs, a seek is a stop, pause and start, which renews the start time and takes
  // the state bits from 3 through 1 and 5 back to 3; the callback isn't called. Otherwise the
  // callback gets the position, cut to its low 32 bits, with the caller's current buffer. A paused
  // or stopped input takes this second path.
  STDMETHODIMP Seek(LONGLONG position) override {
    if (!(m_core.m_state & kVidOpen)) return QK_E_NOTENABLED;
    if (m_core.m_state & kVidRunning) {
      Stop();
      Pause();
      Start();
      return S_OK;
    }
    if (m_callback) m_callback(this, 0, m_context, DWORD(position), 0, m_buffer ? *m_buffer : nullptr, 0);
    return S_OK;
  }
  STDMETHODIMP SetClock(IReferenceClock* clock) override {
    m_core.SetClockRef(clock);
    return S_OK;
  }

 private:
  VideoInCallback m_callback = nullptr;
  DWORD m_context = 0;
  void** m_buffer = nullptr;
  ULONGLONG m_frames = 0, m_dropped = 0;
  LONGLONG m_startTime = 0;
};

// ---- class-level enumerators ---------------------------------------------------------------------
// Over an array the class owns (no reference on the array: the enumerator holds the class).
template <class Enum, class Item>
class CVideoEnum final : public Enum {
 public:
  // Holds a reference on the owner, which in turn owns the array and the references in it, so the
  // items stay valid as long as the enumerator. The array's address and length are fixed here, so
  // the owner must not add or remove items once it hands out enumerators; CVideoClass fills its
  // lists before it is published.
  CVideoEnum(IUnknown* owner, Item* const* items, ULONG count, REFIID itemIid, REFIID enumIid)
      : m_owner(owner), m_items(items), m_count(count), m_itemIid(itemIid), m_enumIid(enumIid) {
    m_owner->AddRef();
  }
  ~CVideoEnum() { m_owner->Release(); }
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == m_enumIid) {
      *out = static_cast<Enum*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return m_ref.Add(); }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = m_ref.Drop();
    if (!n) delete this;
    return n;
  }
  // Items are handed out as new references for the caller to release. An item that refuses the
  // interface is passed over. A short batch still returns S_OK, while S_FALSE means none at all:
  // over three outputs, asking for 2 each time gives 2, then 1, then none. fetched may be null.
  STDMETHODIMP Next(ULONG count, Item** items, ULONG* fetched) override {
    if (!items) return E_POINTER;
    ULONG n = 0;
    while (n < count && m_index < m_count) {
      Item* item = nullptr;
      if (SUCCEEDED(m_items[m_index++]->QueryInterface(m_itemIid, reinterpret_cast<void**>(&item))))
        items[n++] = item;
    }
    if (fetched) *fetched = n;
    return n ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    // The sum is made in 64 bits, so a count near the top of ULONG can't wrap round and pass the
    // test. A refused skip leaves the position where it was.
    if (ULONGLONG(m_index) + count >= m_count) return S_FALSE;
    m_index += count;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    m_index = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(Enum** copy) override {
    if (copy) *copy = nullptr;
    return E_NOTIMPL;
  }

 private:
  QkRefCount m_ref;
  IUnknown* m_owner;
  Item* const* m_items;
  ULONG m_count;
  ULONG m_index = 0;
  // References, not copies: the GUIDs have to outlive the enumerator, as the IID constants passed
  // by EnumInputs and EnumOutputs do.
  const GUID& m_itemIid;
  const GUID& m_enumIid;
};

// ---- the video class -----------------------------------------------------------------------------
class CVideoClass final : public IVideoClass {
 public:
  ~CVideoClass() {
    for (auto* o : m_outputs) o->Release();
    for (auto* i : m_inputs) i->Release();
  }
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IVideoClass) {
      *out = static_cast<IVideoClass*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return m_ref.Add(); }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = m_ref.Drop();
    if (!n) delete this;
    return n;
  }

  // The three window outputs, then one capture input per video capture device (at most 20).
  HRESULT EnumerateDevices() {
    // The outputs are made before any COM call, so they are there even when the capture
    // enumeration fails and this returns early.
    for (UINT i = 0; i < kVideoOutputs; ++i) {
      auto* o = new (std::nothrow) CScreenVideoOut(i);
      if (!o) continue;
      o->AddRef();
      o->Init();
      m_outputs.push_back(o);
    }
    ICreateDevEnum* devEnum = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                  reinterpret_cast<void**>(&devEnum));
    if (FAILED(hr)) return hr;
    IEnumMoniker* monikers = nullptr;
    hr = devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0);
    devEnum->Release();
    // For an empty category CreateClassEnumerator succeeds with S_FALSE and a null enumerator, so
    // a test with SUCCEEDED would not do here.
    if (hr != S_OK || !monikers) {
      if (monikers) monikers->Release();
      return hr;
    }
    // With the room reserved up front, push_back in the loop never reallocates, so it can't throw
    // while the moniker, bag and name are held.
    m_inputs.reserve(kVideoInputsMax);
    IMoniker* moniker = nullptr;
    while (m_inputs.size() < kVideoInputsMax && (hr = monikers->Next(1, &moniker, nullptr)) == S_OK) {
      IPropertyBag* bag = nullptr;
      if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag))) &&
          bag) {
        VARIANT name;
        VariantInit(&name);
        // A device without a readable string name is left out. The index comes from the list's
        // size, not from the device's place, so indices stay without gaps: if the second of three
        // has no name, the third becomes input 1.
        if (SUCCEEDED(bag->Read(u"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR && name.bstrVal) {
          auto* in = new (std::nothrow) CVideoInCapture(UINT(m_inputs.size()), name.bstrVal);
          if (in) {
            in->AddRef();
            in->Init();
            m_inputs.push_back(in);
          }
        }
        VariantClear(&name);
        bag->Release();
      }
      moniker->Release();
      moniker = nullptr;
    }
    monikers->Release();
    return hr;
  }

  STDMETHODIMP Reserved3() override { return E_NOTIMPL; }
  // The play and preview operations reach outputs 0 and 1 alone; the third output is driven by
  // those who get it from EnumOutputs. With the output missing or closed they do nothing, and its
  // result is dropped in any case, so they return S_OK throughout.
  STDMETHODIMP SetClock(IReferenceClock* clock) override {
    if (CScreenVideoOut* o = OpenOutput(0)) o->SetClock(clock);
    return S_OK;
  }
  STDMETHODIMP PreviewRendererCall(ULONGLONG value) override {
    if (CScreenVideoOut* o = OpenOutput(1)) o->RendererCall(value, 0, 0);
    return S_OK;
  }
  STDMETHODIMP Reserved6(ULONGLONG, ULONGLONG, ULONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP Start(LONGLONG position) override {
    if (CScreenVideoOut* o = OpenOutput(0)) o->Run(position);
    return S_OK;
  }
  STDMETHODIMP Cue(LONGLONG position) override {
    if (CScreenVideoOut* o = OpenOutput(0)) o->Pause(position);
    return S_OK;
  }
  STDMETHODIMP Stop() override {
    if (CScreenVideoOut* o = OpenOutput(0)) o->Stop();
    return S_OK;
  }
  STDMETHODIMP Seek(LONGLONG position) override {
    if (CScreenVideoOut* o = OpenOutput(0)) o->Seek(position);
    return S_OK;
  }
  STDMETHODIMP PreviewStart(LONGLONG position) override {
    if (CScreenVideoOut* o = OpenOutput(1)) o->PreviewRun(position);
    return S_OK;
  }
  STDMETHODIMP PreviewCue(LONGLONG position) override {
    if (CScreenVideoOut* o = OpenOutput(1)) o->PreviewPause(position);
    return S_OK;
  }
  STDMETHODIMP PreviewStop() override {
    if (CScreenVideoOut* o = OpenOutput(1)) o->PreviewStop();
    return S_OK;
  }
  STDMETHODIMP PreviewSeek(LONGLONG position) override {
    if (CScreenVideoOut* o = OpenOutput(1)) o->PreviewSeek(position);
    return S_OK;
  }
  STDMETHODIMP CaptureStart() override { return E_NOTIMPL; }
  STDMETHODIMP CaptureCue() override { return E_NOTIMPL; }
  STDMETHODIMP CaptureStop() override { return E_NOTIMPL; }
  STDMETHODIMP CaptureSeek(LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP StartBoth() override { return E_NOTIMPL; }
  STDMETHODIMP CueBoth() override { return E_NOTIMPL; }
  STDMETHODIMP Reserved21() override { return S_OK; }
  STDMETHODIMP Reserved22(ULONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP Reserved23() override { return E_NOTIMPL; }
  STDMETHODIMP EnumInputs(IEnumVideoIn** inputs) override {
    if (!inputs) return E_POINTER;
    *inputs = nullptr;
    // The cast reads the list of class pointers as interface pointers, which holds because the
    // interface is the first base and so shares the object's address. No Release follows
    // QueryInterface: the reference it takes is the caller's.
    auto* e = new (std::nothrow) CVideoEnum<IEnumVideoIn, IVideoIn>(
        this, reinterpret_cast<IVideoIn* const*>(m_inputs.data()), ULONG(m_inputs.size()), IID_IVideoIn,
        IID_IEnumVideoIn);
    if (!e) return E_OUTOFMEMORY;
    return e->QueryInterface(IID_IEnumVideoIn, reinterpret_cast<void**>(inputs));
  }
  STDMETHODIMP EnumOutputs(IEnumVideoOut** outputs) override {
    if (!outputs) return E_POINTER;
    *outputs = nullptr;
    auto* e = new (std::nothrow) CVideoEnum<IEnumVideoOut, IVideoOut>(
        this, reinterpret_cast<IVideoOut* const*>(m_outputs.data()), ULONG(m_outputs.size()), IID_IVideoOut,
        IID_IEnumVideoOut);
    if (!e) return E_OUTOFMEMORY;
    return e->QueryInterface(IID_IEnumVideoOut, reinterpret_cast<void**>(outputs));
  }

 private:
  // The play (0) or preview (1) output when it exists and is open.
  CScreenVideoOut* OpenOutput(size_t which) const {
    return which < m_outputs.size() && m_outputs[which]->IsOpen() ? m_outputs[which] : nullptr;
  }

  QkRefCount m_ref;
  std::vector<CScreenVideoOut*> m_outputs;
  std::vector<CVideoInCapture*> m_inputs;
};

// ---- registry-level enumerators ------------------------------------------------------------------
// Walks the class enumerators in turn.
template <class Enum, class Item>
class CVideoClassesEnum final : public Enum {
 public:
  CVideoClassesEnum(std::vector<Enum*>&& parts, REFIID enumIid) : m_parts(std::move(parts)), m_enumIid(enumIid) {}
  ~CVideoClassesEnum() {
    for (auto* p : m_parts) p->Release();
  }
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == m_enumIid) {
      *out = static_cast<Enum*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return m_ref.Add(); }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = m_ref.Drop();
    if (!n) delete this;
    return n;
  }
  // Stays on a part until it gives none, then moves on; the last part stays current. A batch never
  // spans two parts, so it may be short before the end: with parts of 3 and 2 items, calls for 5
  // give 3, then 2, then S_FALSE. With no parts the result is S_FALSE and fetched is 0.
  STDMETHODIMP Next(ULONG count, Item** items, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    HRESULT hr = S_FALSE;
    while (m_current < m_parts.size()) {
      hr = m_parts[m_current]->Next(count, items, fetched);
      if (hr == S_OK) return hr;
      if (m_current + 1 == m_parts.size()) break;
      ++m_current;
    }
    return hr;
  }
  STDMETHODIMP Skip(ULONG) override { return S_FALSE; }
  STDMETHODIMP Reset() override {
    for (auto* p : m_parts) p->Reset();
    m_current = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(Enum** copy) override {
    if (copy) *copy = nullptr;
    return E_NOTIMPL;
  }

 private:
  QkRefCount m_ref;
  std::vector<Enum*> m_parts;
  size_t m_current = 0;
  const GUID& m_enumIid;
};

// ---- the registry --------------------------------------------------------------------------------
class CVideoClasses final : public IVideoClasses {
 public:
  ~CVideoClasses() {
    for (auto* c : m_classes) c->Release();
  }
  std::vector<IVideoClass*>& Classes() { return m_classes; }

  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IVideoClasses) {
      *out = static_cast<IVideoClasses*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return m_ref.Add(); }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = m_ref.Drop();
    if (!n) delete this;
    return n;
  }

  STDMETHODIMP SetClock(IReferenceClock* clock) override {
    return Each([&](IVideoClass* c) { return c->SetClock(clock); });
  }
  STDMETHODIMP PreviewRendererCall(ULONGLONG value) override {
    return Each([&](IVideoClass* c) { return c->PreviewRendererCall(value); });
  }
  STDMETHODIMP Start(LONGLONG position) override {
    return Each([&](IVideoClass* c) { return c->Start(position); });
  }
  STDMETHODIMP Cue(LONGLONG position) override {
    return EachUndo([&](IVideoClass* c) { return c->Cue(position); }, [](IVideoClass* c) { c->Stop(); });
  }
  STDMETHODIMP Stop() override {
    return Each([](IVideoClass* c) { return c->Stop(); });
  }
  STDMETHODIMP Seek(LONGLONG position) override {
    return Each([&](IVideoClass* c) { return c->Seek(position); });
  }
  STDMETHODIMP CaptureStart() override {
    return Each([](IVideoClass* c) { return c->CaptureStart(); });
  }
  STDMETHODIMP CaptureCue() override {
    // With no class this answers S_FALSE, where EachUndo alone would give S_OK.
    if (m_classes.empty()) return S_FALSE;
    return EachUndo([](IVideoClass* c) { return c->CaptureCue(); }, [](IVideoClass* c) { c->CaptureStop(); });
  }
  STDMETHODIMP CaptureStop() override {
    return Each([](IVideoClass* c) { return c->CaptureStop(); });
  }
  STDMETHODIMP CaptureSeek(LONGLONG position) override {
    return Each([&](IVideoClass* c) { return c->CaptureSeek(position); });
  }
  STDMETHODIMP PreviewStart(LONGLONG position) override {
    return Each([&](IVideoClass* c) { return c->PreviewStart(position); });
  }
  STDMETHODIMP PreviewCue(LONGLONG position) override {
    return EachUndo([&](IVideoClass* c) { return c->PreviewCue(position); },
                    [](IVideoClass* c) { c->PreviewStop(); });
  }
  STDMETHODIMP PreviewStop() override {
    return Each([](IVideoClass* c) { return c->PreviewStop(); });
  }
  STDMETHODIMP PreviewSeek(LONGLONG position) override {
    return Each([&](IVideoClass* c) { return c->PreviewSeek(position); });
  }
  STDMETHODIMP StartBoth() override {
    return Each([](IVideoClass* c) { return c->StartBoth(); });
  }
  STDMETHODIMP CueBoth() override {
    return Each([](IVideoClass* c) { return c->CueBoth(); });
  }
  // The two interfaces place these calls differently: positions 19, 20 and 22 here go to 21, 22
  // and 6 of the class.
  STDMETHODIMP Reserved19() override {
    return Each([](IVideoClass* c) { return c->Reserved21(); });
  }
  STDMETHODIMP Reserved20(ULONGLONG value) override {
    return Each([&](IVideoClass* c) { return c->Reserved22(value); });
  }
  STDMETHODIMP Reserved21() override { return E_NOTIMPL; }
  STDMETHODIMP Reserved22(ULONGLONG a, ULONGLONG b, ULONGLONG c) override {
    if (m_classes.empty()) return S_FALSE;
    return Each([&](IVideoClass* k) { return k->Reserved6(a, b, c); });
  }
  STDMETHODIMP EnumInputs(IEnumVideoIn** inputs) override {
    return MakeEnum<IEnumVideoIn, IVideoIn>(inputs, IID_IEnumVideoIn,
                                            [](IVideoClass* c, IEnumVideoIn** e) { return c->EnumInputs(e); });
  }
  STDMETHODIMP EnumOutputs(IEnumVideoOut** outputs) override {
    return MakeEnum<IEnumVideoOut, IVideoOut>(outputs, IID_IEnumVideoOut,
                                              [](IVideoClass* c, IEnumVideoOut** e) { return c->EnumOutputs(e); });
  }

 private:
  template <class Op>
  HRESULT Each(Op op) {
    // The result is that of the last class in the list; with none it is S_OK.
    HRESULT hr = S_OK;
    for (auto* c : m_classes) hr = op(c);
    return hr;
  }
  template <class Op, class Undo>
  HRESULT EachUndo(Op op, Undo undo) {
    // Ends at the first failure, undoes that class and returns its code; classes after it aren't
    // called.
    HRESULT hr = S_OK;
    for (auto* c : m_classes) {
      hr = op(c);
      if (FAILED(hr)) {
        undo(c);
        return hr;
      }
    }
    return hr;
  }
  template <class Enum, class Item, class Get>
  HRESULT MakeEnum(Enum** out, REFIID iid, Get get) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::vector<Enum*> parts;
    for (auto* c : m_classes) {
      Enum* e = nullptr;
      if (SUCCEEDED(get(c, &e)) && e) parts.push_back(e);
    }
    auto* all = new (std::nothrow) CVideoClassesEnum<Enum, Item>(std::move(parts), iid);
    if (!all) return E_OUTOFMEMORY;
    return all->QueryInterface(iid, reinterpret_cast<void**>(out));
  }

  QkRefCount m_ref;
  std::vector<IVideoClass*> m_classes;
};

}  // namespace

HRESULT CVideoClasses_CreateInstance(IUnknown* outer, REFIID riid, void** out) {
  (void)outer;
  if (!out) return E_POINTER;
  *out = nullptr;
  // An unsupported riid is turned down before any object is made, with out already null.
  if (riid != IID_IUnknown && riid != IID_IVideoClasses) return E_NOINTERFACE;
  auto* registry = new (std::nothrow) CVideoClasses();
  if (!registry) return E_OUTOFMEMORY;
  registry->AddRef();
  if (auto* c = new (std::nothrow) CVideoClass()) {
    c->AddRef();
    // The result is not used: without capture devices the class still offers its outputs.
    c->EnumerateDevices();
    IVideoClass* itf = nullptr;
    HRESULT hr = c->QueryInterface(IID_IVideoClass, reinterpret_cast<void**>(&itf));
    // Drops the creating reference; the one from QueryInterface remains and goes into the
    // registry's list.
    c->Release();
    if (FAILED(hr)) {
      registry->Release();
      return hr;
    }
    registry->Classes().push_back(itf);
  }
  HRESULT hr = registry->QueryInterface(riid, out);
  registry->Release();
  return hr;
}
