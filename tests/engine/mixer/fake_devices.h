// A fake device source for the engine's tests: a driver class with N playback and M record
// devices, driven by a period thread. Each period the thread calls the class callback with 15,
// every open playback device's callback with 2 (a buffer to fill) and every open record device's
// callback with 960 (a recorded buffer of a ramp), then the class callback with 16.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/mixer/qkmixerif.h"
#include "mixer_fixture.h"

// Simulates the audio driver layer beneath the mixer, so that tests need no sound hardware and can
// check which calls were made and in what order. FakeAudioClass and FakeAudioDevice own their
// playback and record devices and lend them out through counted enumerators. A caller opens a
// device with a callback and a context, and the device's Period hands both back with a buffer.
// FakeAudioClass drives Period from its own thread between Start and Stop, while FakeAudioDevice
// has no thread. Recorded calls go to a CallRecorder supplied by the test, which must stay alive
// as long as the fakes are called.
#define QK_FAKE_NOTIMPL(name, ...) \
  STDMETHOD(name)(__VA_ARGS__) override { return E_NOTIMPL; }

// Playback device whose state is public, so a test can read what Open stored or set up answers
// beforehand. The m_rec pointer is borrowed, not owned.
class FakeAudioOut : public FakeUnknown<IAudioOut> {
 public:
  FakeAudioOut(CallRecorder* rec, std::u16string name) : FakeUnknown(IID_IAudioOut), m_rec(rec), m_name(std::move(name)) {}

  // Atomic because the class's period thread tests these while the test thread opens, starts and
  // closes the device.
  std::atomic<bool> open{false}, running{false};
  AudioDeviceCallback callback = nullptr;
  ULONGLONG context = 0;
  WAVEFORMATEX format{};
  std::vector<BYTE> buffer;  // one period's buffer
  DWORD frames = 0;
  // Buffers asked for so far. Open does not reset it, so the count runs on when the device is
  // reopened.
  std::atomic<int> fills{0};

  // Methods stubbed through the macro return E_NOTIMPL and leave no entry in the recorder.
  QK_FAKE_NOTIMPL(AdviseSink, IAudioOutNotify*, ULONGLONG, DWORD*)
  QK_FAKE_NOTIMPL(UnadviseSink, DWORD)
  QK_FAKE_NOTIMPL(GetLabel, LPWSTR, DWORD)
  QK_FAKE_NOTIMPL(SetLabel, LPCWSTR)
  QK_FAKE_NOTIMPL(GetExtraText, LPWSTR, DWORD)
  STDMETHOD(GetDisplayName)(LPWSTR b, DWORD n) override { return CopyName(b, n); }
  QK_FAKE_NOTIMPL(SetDisplayName, LPCWSTR)
  STDMETHOD(GetDeviceName)(LPWSTR b, DWORD n) override { return CopyName(b, n); }
  QK_FAKE_NOTIMPL(GetChannelNames, LPWSTR, DWORD, LPWSTR, DWORD)
  QK_FAKE_NOTIMPL(SetChannelNames, LPCWSTR, LPCWSTR)
  QK_FAKE_NOTIMPL(GetDefaultChannelNames, LPWSTR, DWORD, LPWSTR, DWORD)
  STDMETHOD(IsFormatSupported)(const WAVEFORMATEX* f) override {
    if (f == nullptr) return E_POINTER;
    // S_FALSE is a success code too, so a caller must compare with S_OK to learn that a format is
    // refused.
    return f->wFormatTag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16 ? S_OK : S_FALSE;
  }
  STDMETHOD(Open)(const WAVEFORMATEX* f, void**, DWORD*, DWORD*, LONGLONG* latency, AudioDeviceCallback cb,
                  ULONGLONG ctx) override {
    if (f == nullptr || cb == nullptr) return E_POINTER;
    // A second Open fails before anything is changed, so the first caller's format, callback and
    // context stay in force.
    if (open) return E_UNEXPECTED;
    format = *f;
    // Latency counts 100 ns units, hence the division by 10,000,000: 100000 at 48000 Hz gives 480
    // frames. A null pointer or a latency of zero or less selects 512 frames.
    frames = latency && *latency > 0 ? static_cast<DWORD>(*latency * f->nSamplesPerSec / 10000000) : 512;
    // Sized in bytes and zeroed: 480 frames with a block align of 4 make 1920 bytes.
    buffer.assign(static_cast<size_t>(frames) * f->nBlockAlign, 0);
    callback = cb;
    context = ctx;
    // Set last, because Period on the other thread tests open first and then relies on the
    // callback, context and buffer being in place.
    open = true;
    return Note("out.Open");
  }
  STDMETHOD(Close)() override {
    // Clearing open is what stops Period. The callback and buffer keep their old values until the
    // next Open replaces them.
    open = running = false;
    return Note("out.Close");
  }
  STDMETHOD(Start)(DWORD) override {
    running = true;
    // Runs on the caller's thread before Start returns. Running is already true by then, and
    // whatever the hook records comes ahead of out.Start.
    if (onStart) onStart(onStartContext);  // a device thread that asks for buffers as soon as it runs
    return Note("out.Start");
  }
  STDMETHOD(Stop)() override {
    running = false;
    return Note("out.Stop");
  }
  STDMETHOD(Cue)() override {
    // Recorded even when cueAnswer is a failure, so a test can make Cue fail and still see that it
    // was called.
    Note("out.Cue");
    return cueAnswer;
  }
  HRESULT cueAnswer = S_OK;  // what Cue answers
  void (*onStart)(void*) = nullptr;
  void* onStartContext = nullptr;
  QK_FAKE_NOTIMPL(Write, void*, DWORD)
  QK_FAKE_NOTIMPL(GetPositionFrames, ULONGLONG*)
  QK_FAKE_NOTIMPL(GetPositionTime, LONGLONG*)
  QK_FAKE_NOTIMPL(GetRenderedTime, LONGLONG*)
  STDMETHOD(GetPlayedFrames)(ULONGLONG* f) override {
    if (f == nullptr) return E_POINTER;
    *f = static_cast<ULONGLONG>(fills.load()) * frames;
    return S_OK;
  }
  QK_FAKE_NOTIMPL(SetRate, double)
  QK_FAKE_NOTIMPL(GetMeasuredRate, double*, ULONGLONG*)
  QK_FAKE_NOTIMPL(SetLatency, LONGLONG)
  QK_FAKE_NOTIMPL(GetLatency, LONGLONG*)
  QK_FAKE_NOTIMPL(GetProperty, DWORD, DWORD*)
  QK_FAKE_NOTIMPL(SetProperty, DWORD, const DWORD*)
  QK_FAKE_NOTIMPL(SetSyncMaster, IAudioOut*)
  QK_FAKE_NOTIMPL(SetReferenceClock, IReferenceClock*)

  // One period: asks for a buffer (message 2).
  void Period(DWORD index) {
    // Only open is required, not running, so a device that has been opened but not started is
    // already asked for buffers.
    if (!open || callback == nullptr) return;
    // The index is the device's position in the owner's list, which lets one callback serve
    // several devices.
    callback(this, 2, context, index, buffer.data(), frames, frames, 0);
    // Counted after the callback returns, so GetPlayedFrames called from inside the callback does
    // not yet include the current buffer.
    ++fills;
  }

 private:
  // Adds the device name to the entry, as in "out.Open(Out 1)". The name is narrowed one character
  // at a time, which suits the plain ASCII names used here.
  HRESULT Note(const char* c) {
    m_rec->Add(std::string(c) + "(" + std::string(m_name.begin(), m_name.end()) + ")");
    return S_OK;
  }
  HRESULT CopyName(LPWSTR b, DWORD n) {
    // A size of zero must be refused first, because n - 1 below is unsigned and would wrap to a
    // huge length.
    if (b == nullptr || n == 0) return E_INVALIDARG;
    // Keeps one place for the terminator and cuts longer names: "Out 1" copied into a buffer of 4
    // becomes "Out".
    size_t k = m_name.size() < n - 1 ? m_name.size() : n - 1;
    m_name.copy(b, k);
    b[k] = 0;
    return S_OK;
  }
  CallRecorder* m_rec;
  std::u16string m_name;
};

// Record counterpart of FakeAudioOut. It produces its own data, a ramp in which a test can spot
// lost, repeated or reordered buffers.
class FakeAudioIn : public FakeUnknown<IAudioIn> {
 public:
  FakeAudioIn(CallRecorder* rec, std::u16string name) : FakeUnknown(IID_IAudioIn), m_rec(rec), m_name(std::move(name)) {}

  std::atomic<bool> open{false}, running{false};
  AudioDeviceCallback callback = nullptr;
  ULONGLONG context = 0;
  std::vector<int16_t> buffer;  // a stereo 16-bit ramp, advanced every period
  DWORD frames = 0;
  // The next ramp value. Neither Open nor Close resets it, so the ramp goes on across a reopening.
  int16_t next = 0;

  QK_FAKE_NOTIMPL(GetLabel, LPWSTR, DWORD)
  QK_FAKE_NOTIMPL(SetLabel, LPCWSTR)
  QK_FAKE_NOTIMPL(GetExtraText, LPWSTR, DWORD)
  STDMETHOD(GetDisplayName)(LPWSTR b, DWORD n) override { return CopyName(b, n); }
  QK_FAKE_NOTIMPL(SetDisplayName, LPCWSTR)
  STDMETHOD(GetDeviceName)(LPWSTR b, DWORD n) override { return CopyName(b, n); }
  QK_FAKE_NOTIMPL(GetChannelNames, LPWSTR, DWORD, LPWSTR, DWORD)
  QK_FAKE_NOTIMPL(SetChannelNames, LPCWSTR, LPCWSTR)
  QK_FAKE_NOTIMPL(GetDefaultChannelNames, LPWSTR, DWORD, LPWSTR, DWORD)
  QK_FAKE_NOTIMPL(GetInfoWord, DWORD*)
  QK_FAKE_NOTIMPL(GetPeaks, DWORD*)
  STDMETHOD(IsFormatSupported)(const WAVEFORMATEX* f) override { return f == nullptr ? E_POINTER : S_OK; }
  STDMETHOD(Open)(const WAVEFORMATEX* f, LONGLONG latency, AudioDeviceCallback cb, ULONGLONG ctx) override {
    if (f == nullptr || cb == nullptr) return E_POINTER;
    if (open) return E_UNEXPECTED;
    // Same conversion as for playback, but the latency comes by value, and zero or less selects
    // 512 frames.
    frames = latency > 0 ? static_cast<DWORD>(latency * f->nSamplesPerSec / 10000000) : 512;
    // Two 16-bit samples for each frame, whatever the format says: 480 frames take 960 elements.
    buffer.assign(static_cast<size_t>(frames) * 2, 0);
    callback = cb;
    context = ctx;
    open = true;
    return Note("in.Open");
  }
  STDMETHOD(Close)() override {
    open = running = false;
    return Note("in.Close");
  }
  STDMETHOD(Start)() override {
    running = true;
    return Note("in.Start");
  }
  STDMETHOD(Stop)() override {
    running = false;
    return Note("in.Stop");
  }
  // Only records the call. Period does not depend on it.
  STDMETHOD(Prime)() override { return Note("in.Prime"); }
  QK_FAKE_NOTIMPL(AddBuffer, void*, DWORD)
  QK_FAKE_NOTIMPL(GetPositionTime, LONGLONG*)
  QK_FAKE_NOTIMPL(GetPositionFrames, ULONGLONG*)
  QK_FAKE_NOTIMPL(GetBufferPeriod, LONGLONG*)
  QK_FAKE_NOTIMPL(GetProperty, DWORD, DWORD*)
  QK_FAKE_NOTIMPL(SetProperty, DWORD, const DWORD*)

  // One period: hands a recorded buffer over (message 960) while running.
  void Period() {
    // Unlike playback, a record device must also have been started before it delivers anything.
    if (!open || !running || callback == nullptr) return;
    // Left and right get the same value, one step per frame. With 480 frames the first buffer
    // holds 0 to 479 and the second starts at 480.
    for (DWORD i = 0; i < frames; ++i) buffer[2 * i] = buffer[2 * i + 1] = next++;
    // The index is 0 for every record device, so a callback shared by several must tell them apart
    // by the device pointer or the context.
    callback(this, 960, context, 0, buffer.data(), frames, 0, 0);
  }

 private:
  HRESULT Note(const char* c) {
    m_rec->Add(std::string(c) + "(" + std::string(m_name.begin(), m_name.end()) + ")");
    return S_OK;
  }
  HRESULT CopyName(LPWSTR b, DWORD n) {
    if (b == nullptr || n == 0) return E_INVALIDARG;
    size_t k = m_name.size() < n - 1 ? m_name.size() : n - 1;
    m_name.copy(b, k);
    b[k] = 0;
    return S_OK;
  }
  CallRecorder* m_rec;
  std::u16string m_name;
};

// Hands out counted devices of a list, one at a time.
template <class E, class D>
class FakeEnum : public FakeUnknown<E> {
 public:
  explicit FakeEnum(std::vector<D*> items) : FakeUnknown<E>(IID_IUnknown), m_items(std::move(items)) {
    // This one reference belongs to whoever receives the enumerator from EnumOf.
    this->m_refs = 1;
  }
  STDMETHOD_(ULONG, Release)() override {
    // The count is kept in a local because the member is gone once the object has deleted itself.
    ULONG n = --this->m_refs;
    if (n == 0) delete this;
    return n;
  }
  STDMETHOD(Next)(ULONG count, D** out, ULONG* fetched) override {
    if (out == nullptr) return E_POINTER;
    ULONG k = 0;
    // Stops at the end of the list: asking for 3 of 2 devices fills two slots, reports 2 fetched
    // and returns S_FALSE.
    while (k < count && m_pos < m_items.size()) {
      out[k] = m_items[m_pos++];
      // Each device handed out carries a reference that the caller must release.
      out[k]->AddRef();
      ++k;
    }
    if (fetched) *fetched = k;
    return k == count ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG count) override {
    if (m_pos + count >= m_items.size()) return S_FALSE;
    m_pos += count;
    return S_OK;
  }
  STDMETHOD(Reset)() override {
    m_pos = 0;
    return S_OK;
  }

 private:
  // Plain pointers without a reference, so the devices' owner has to outlive the enumerator.
  std::vector<D*> m_items;
  size_t m_pos = 0;
};

// A new enumerator (one reference) over a list of fake devices.
template <class E, class D, class F>
HRESULT EnumOf(const std::vector<F*>& devices, E** out) {
  // The range constructor below converts each fake pointer to its interface pointer. The
  // enumerator keeps that copy, so its position is independent of other enumerators.
  if (out == nullptr) return E_POINTER;
  *out = new FakeEnum<E, D>(std::vector<D*>(devices.begin(), devices.end()));
  return S_OK;
}

// Owns its devices outright: they are deleted with the class, whatever their reference counts, so
// no caller may use one afterwards.
class FakeAudioClass : public FakeUnknown<IAudioClass> {
 public:
  FakeAudioClass(CallRecorder* rec, int outputs, int inputs, DWORD periodMs = 10)
      : FakeUnknown(IID_IAudioClass), m_rec(rec), m_periodMs(periodMs) {
    // The number in the name is a single character counted up from '1', so it remains a digit for
    // up to nine devices.
    for (int i = 0; i < outputs; ++i)
      outs.push_back(new FakeAudioOut(rec, u"Out " + std::u16string(1, static_cast<char16_t>(u'1' + i))));
    for (int i = 0; i < inputs; ++i)
      ins.push_back(new FakeAudioIn(rec, u"In " + std::u16string(1, static_cast<char16_t>(u'1' + i))));
  }
  ~FakeAudioClass() {
    // Must come first, because the period thread walks both device lists and would otherwise reach
    // deleted devices.
    StopThread();
    for (auto* o : outs) delete o;
    for (auto* i : ins) delete i;
  }

  std::vector<FakeAudioOut*> outs;
  std::vector<FakeAudioIn*> ins;
  // Raised after message 16, so a test that sees 3 here knows that three whole rounds are done.
  std::atomic<int> periods{0};

  STDMETHOD(SetSettingsKey)(HQKMETRIC) override { return S_OK; }
  STDMETHOD(GetClassKind)(DWORD* kind) override {
    if (kind) *kind = 1;
    return S_OK;
  }
  STDMETHOD(GetName)(LPWSTR b, DWORD n) override {
    if (b == nullptr || n == 0) return E_INVALIDARG;
    std::u16string name = u"Fake Class";
    size_t k = name.size() < n - 1 ? name.size() : n - 1;
    name.copy(b, k);
    b[k] = 0;
    return S_OK;
  }
  STDMETHOD(GetDeviceCounts)(DWORD* o, DWORD* i) override {
    if (o) *o = static_cast<DWORD>(outs.size());
    if (i) *i = static_cast<DWORD>(ins.size());
    return S_OK;
  }
  STDMETHOD(SetUserData)(ULONGLONG v) override {
    m_user = v;
    return S_OK;
  }
  STDMETHOD_(ULONGLONG, GetUserData)() override { return m_user; }
  STDMETHOD(SetClassThreadMode)(BOOL) override { return S_OK; }
  STDMETHOD(UsesDeviceThreads)() override { return 0; }
  STDMETHOD(ResetMultiPass)(DWORD) override { return S_OK; }
  STDMETHOD(AcquireDevices)() override { return Note("class.AcquireDevices"); }
  STDMETHOD(ReleaseDevices)() override { return Note("class.ReleaseDevices"); }
  STDMETHOD(EnumerateDevices)() override { return S_OK; }
  STDMETHOD(SetBufferInfo)(LONGLONG period, LONG count) override {
    m_period = period;
    // A count below 2 leaves the earlier one in place and one above 16 is capped: 1 changes
    // nothing, 20 becomes 16. The thread's pace is not affected, as it follows m_periodMs.
    if (count >= 2) m_count = count > 16 ? 16 : static_cast<DWORD>(count);
    return S_OK;
  }
  STDMETHOD(GetBufferInfo)(LONGLONG* period, DWORD* count) override {
    if (period) *period = m_period;
    if (count) *count = m_count;
    return S_OK;
  }
  STDMETHOD(Open)(const WAVEFORMATEX* f, AudioClassCallback cb, ULONGLONG ctx) override {
    if (f == nullptr) return E_POINTER;
    // May be null, in which case Run skips the class messages but still serves the devices.
    m_callback = cb;
    m_context = ctx;
    return Note("class.Open");
  }
  STDMETHOD(Close)() override {
    // The thread is joined before the callback is cleared, since Run tests and then calls that
    // plain pointer without a lock.
    StopThread();
    m_callback = nullptr;
    return Note("class.Close");
  }
  // Starts the period thread.
  STDMETHOD(Start)() override {
    // The thread stays joinable until StopThread joins it, so a second Start neither creates
    // another thread nor records a call.
    if (m_thread.joinable()) return S_FALSE;
    // An earlier StopThread left this true, and the new thread would end at once if it were not
    // cleared first.
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return Note("class.Start");
  }
  STDMETHOD(Stop)() override {
    StopThread();
    return Note("class.Stop");
  }
  STDMETHOD(StartService)() override { return S_OK; }
  STDMETHOD(StopService)() override { return S_OK; }
  STDMETHOD(StartOutputService)() override { return S_OK; }
  STDMETHOD(StopOutputService)() override { return S_OK; }
  STDMETHOD(PauseOutputService)() override { return S_OK; }
  QK_FAKE_NOTIMPL(GetPositionTime, LONGLONG*)
  QK_FAKE_NOTIMPL(GetPositionFrames, ULONGLONG*)
  QK_FAKE_NOTIMPL(CreatePropertyPage, REFIID, void**)
  QK_FAKE_NOTIMPL(EnumDevices, IEnumAudioDevs**)
  STDMETHOD(EnumInputs)(IEnumAudioIn** e) override { return EnumOf<IEnumAudioIn, IAudioIn>(ins, e); }
  STDMETHOD(EnumOutputs)(IEnumAudioOut** e) override { return EnumOf<IEnumAudioOut, IAudioOut>(outs, e); }

 private:
  void Run() {
    // Tested only between rounds, so a round that has begun runs through to message 16 and is
    // counted.
    while (!m_stop) {
      if (m_callback) m_callback(this, 15, m_context, 0, nullptr);
      for (DWORD i = 0; i < outs.size(); ++i) outs[i]->Period(i);
      for (auto* in : ins) in->Period();
      if (m_callback) m_callback(this, 16, m_context, 0, nullptr);
      ++periods;
      // The pause follows the work, so a round lasts m_periodMs plus the time spent in the
      // callbacks.
      Sleep(m_periodMs);
    }
  }
  // Can be called repeatedly or without a Start, thanks to the joinable test. It waits for the
  // current round, and as a thread cannot join itself, Stop and Close must not be called from a
  // callback.
  void StopThread() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  HRESULT Note(const char* c) {
    m_rec->Add(c);
    return S_OK;
  }
  CallRecorder* m_rec;
  DWORD m_periodMs;
  AudioClassCallback m_callback = nullptr;
  ULONGLONG m_context = 0;
  ULONGLONG m_user = 0;
  LONGLONG m_period = 1000000;
  DWORD m_count = 2;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// A driver model's device object with N playback and M record devices, offering the fake
// driver-model device through QueryInterface (unless told not to).
class FakeAudioDevice : public FakeUnknown<IAudioDevice> {
 public:
  FakeAudioDevice(CallRecorder* rec, int outputs, int inputs, bool offerDriverModel = true)
      : FakeUnknown(IID_IAudioDevice), dmd(rec), m_rec(rec), m_offerDriverModel(offerDriverModel) {
    for (int i = 0; i < outputs; ++i)
      outs.push_back(new FakeAudioOut(rec, u"Dev Out " + std::u16string(1, static_cast<char16_t>(u'1' + i))));
    for (int i = 0; i < inputs; ++i)
      ins.push_back(new FakeAudioIn(rec, u"Dev In " + std::u16string(1, static_cast<char16_t>(u'1' + i))));
  }
  ~FakeAudioDevice() {
    for (auto* o : outs) delete o;
    for (auto* i : ins) delete i;
  }

  // Part of this object, so a pointer obtained through QueryInterface is valid only while the
  // device exists.
  FakeDriverModelDevice dmd;
  std::vector<FakeAudioOut*> outs;
  std::vector<FakeAudioIn*> ins;
  ULONGLONG userData = 0;

  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    // The driver-model interface lives in a separate object with its own count, so the reference
    // is added to dmd and not to this device. A null out or a withheld driver model goes on to the
    // base class.
    if (out != nullptr && m_offerDriverModel && IsEqualIID(riid, IID_IDriverModelDevice)) {
      *out = static_cast<IDriverModelDevice*>(&dmd);
      dmd.AddRef();
      return S_OK;
    }
    return FakeUnknown::QueryInterface(riid, out);
  }
  STDMETHOD(ForwardSetting)(ULONGLONG, ULONGLONG) override { return Note("device.ForwardSetting"); }
  STDMETHOD(Notify)() override { return Note("device.Notify"); }
  STDMETHOD(Enable)() override { return Note("device.Enable"); }
  STDMETHOD(Disable)() override { return Note("device.Disable"); }
  STDMETHOD(GetRebuildFlags)(DWORD* flags) override {
    if (flags) *flags = 0;
    return S_OK;
  }
  STDMETHOD(IsDisabled)() override { return S_FALSE; }
  // Both answers are success codes, so the caller has to compare with S_OK.
  STDMETHOD(HasInputs)() override { return ins.empty() ? S_FALSE : S_OK; }
  STDMETHOD(SetUserData)(ULONGLONG v) override {
    userData = v;
    return Note("device.SetUserData");
  }
  STDMETHOD_(ULONGLONG, GetUserData)() override { return userData; }
  STDMETHOD(SetChannelMask)(DWORD) override { return S_OK; }
  STDMETHOD_(DWORD, GetChannelMask)() override { return 3; }
  STDMETHOD(GetClassKind)(DWORD* kind) override {
    if (kind) *kind = 11;
    return S_OK;
  }
  STDMETHOD(GetDeviceName)(LPWSTR b, DWORD n) override {
    if (b == nullptr || n == 0) return E_INVALIDARG;
    b[0] = 0;
    return S_OK;
  }
  STDMETHOD(GetPortCounts)(DWORD* o, DWORD* i) override {
    if (o) *o = static_cast<DWORD>(outs.size());
    if (i) *i = static_cast<DWORD>(ins.size());
    return S_OK;
  }
  QK_FAKE_NOTIMPL(GetBufferSettings, LONGLONG*, DWORD*)
  QK_FAKE_NOTIMPL(SetBufferDuration, LONGLONG, LONG)
  QK_FAKE_NOTIMPL(GetBufferFrames, DWORD*, DWORD*, DWORD*, DWORD*)
  QK_FAKE_NOTIMPL(QueryRecordOffset, DWORD)
  QK_FAKE_NOTIMPL(Open, const WAVEFORMATEX*, AudioDeviceEventCallback, ULONGLONG)
  QK_FAKE_NOTIMPL(Close)
  QK_FAKE_NOTIMPL(OpenDevice)
  QK_FAKE_NOTIMPL(CloseDevice)
  QK_FAKE_NOTIMPL(StartImmediate)
  QK_FAKE_NOTIMPL(StopImmediate)
  QK_FAKE_NOTIMPL(Start)
  QK_FAKE_NOTIMPL(Stop)
  QK_FAKE_NOTIMPL(Cue)
  QK_FAKE_NOTIMPL(GetPositionTime, LONGLONG*, DWORD*)
  QK_FAKE_NOTIMPL(GetCounter, LONGLONG*, DWORD)
  QK_FAKE_NOTIMPL(GetPositionBytes, LONGLONG*)
  QK_FAKE_NOTIMPL(CreatePropertyPage, REFIID, void**)
  STDMETHOD(EnumInputs)(IEnumAudioIn** e) override { return EnumOf<IEnumAudioIn, IAudioIn>(ins, e); }
  STDMETHOD(EnumOutputs)(IEnumAudioOut** e) override { return EnumOf<IEnumAudioOut, IAudioOut>(outs, e); }

 private:
  HRESULT Note(const char* c) {
    m_rec->Add(c);
    return S_OK;
  }
  CallRecorder* m_rec;
  bool m_offerDriverModel;
};

// A soft synth of several members: its group interface enumerates them.
class FakeSoftSynthGroup : public FakeUnknown<IQKSoftSynthGroup> {
 public:
  FakeSoftSynthGroup(CallRecorder* rec, int members) : FakeUnknown(IID_IQKSoftSynthGroup), m_rec(rec) {
    for (int i = 0; i < members; ++i)
      synths.push_back(new FakeSoftSynth(rec, u"Member " + std::u16string(1, static_cast<char16_t>(u'1' + i))));
  }
  ~FakeSoftSynthGroup() {
    for (auto* s : synths) delete s;
  }
  // Owned by the group and deleted with it, regardless of references still held.
  std::vector<FakeSoftSynth*> synths;

  STDMETHOD(EnumMembers)(IEnumQKSoftSynth** members) override {
    // Recorded before the null check, so a call that fails with E_POINTER shows up as well.
    m_rec->Add("group.EnumMembers");
    if (members == nullptr) return E_POINTER;
    *members = new Members(std::vector<IQKSoftSynth*>(synths.begin(), synths.end()));
    return S_OK;
  }

 private:
  // Enumerator over a copy of the member list. It holds no references on the members, so the group
  // must outlive it.
  class Members : public FakeUnknown<IEnumQKSoftSynth> {
   public:
    explicit Members(std::vector<IQKSoftSynth*> items) : FakeUnknown(IID_IUnknown), m_items(std::move(items)) {}
    STDMETHOD_(ULONG, Release)() override {
      // Read into a local first, as the member cannot be touched after the delete.
      ULONG n = --m_refs;
      if (n == 0) delete this;
      return n;
    }
    STDMETHOD(Next)(ULONG count, IQKSoftSynth** out, ULONG* fetched) override {
      if (out == nullptr) return E_POINTER;
      ULONG k = 0;
      while (k < count && m_pos < m_items.size()) {
        out[k] = m_items[m_pos++];
        // The caller owns this reference and must release each member it receives.
        out[k]->AddRef();
        ++k;
      }
      if (fetched) *fetched = k;
      return k == count ? S_OK : S_FALSE;
    }

   private:
    std::vector<IQKSoftSynth*> m_items;
    size_t m_pos = 0;
  };
  CallRecorder* m_rec;
};

// The creator of a mixer: answers the interface requests the mixer passes on.
class FakeMixerOwner : public FakeUnknown<IQKMixerOwner> {
 public:
  explicit FakeMixerOwner(CallRecorder* rec) : FakeUnknown(IID_IUnknown), m_rec(rec) {}
  // Decides only the returned code. The pointer handed back is null even if a test sets this to
  // S_OK.
  HRESULT answer = E_NOINTERFACE;
  STDMETHOD(QueryAudioInterface)(REFIID, void** out) override {
    m_rec->Add("owner.QueryAudioInterface");
    if (out) *out = nullptr;
    return answer;
  }

 private:
  CallRecorder* m_rec;
};
