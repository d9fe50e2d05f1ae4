// Fakes of the outside objects the mixer drives, shared by the engine's tests: a call-order
// recorder, a driver-model device and a soft synth that record every call and answer what the
// test sets.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/mixer/qkdevcontract.h"

// Records calls in order across threads: "dmd.Cue(5000)", "synth.Prepare(512)", ...
class CallRecorder {
 public:
  // Calls from several threads land in the order they win the mutex, so a test may rely on order
  // across threads only where the threads themselves are synchronised.
  void Add(std::string call) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_calls.push_back(std::move(call));
  }
  // Hands back a copy made under the lock, so a test can compare or walk the list while other
  // threads go on adding to it.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_calls;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_calls.clear();
  }

 private:
  // Mutable so that the const Calls() can still take the lock.
  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

// Reference counting of the fakes: the test owns them on the stack or the heap and checks that
// every reference handed out came back.
template <class I>
class FakeUnknown : public I {
 public:
  // Answers for IUnknown and the single id in m_iid. The out pointer is cleared before the ids are
  // compared, so a refused request leaves null behind, and a granted one adds a reference that the
  // caller has to release.
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, m_iid)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
  // Counts down and deletes nothing at zero: the fake outlives its references, which is what lets
  // a test read Refs() afterwards. One Release too many on a count of 0 wraps the unsigned value
  // round.
  STDMETHOD_(ULONG, Release)() override { return --m_refs; }
  ULONG Refs() const { return m_refs; }
  virtual ~FakeUnknown() = default;

 protected:
  explicit FakeUnknown(const IID& iid) : m_iid(iid) {}
  // Not const, so a derived fake can put its own interface id here in its constructor and have
  // QueryInterface answer for it.
  IID m_iid;
  // Starts at 1 for the test that owns the fake. Balanced use therefore ends at Refs() == 1, not
  // 0.
  std::atomic<ULONG> m_refs{1};
};

// The transport requests share one settable answer and log themselves before returning it, so a
// request the device declines still shows up in the call list.
class FakeDriverModelDevice : public FakeUnknown<IDriverModelDevice> {
 public:
  explicit FakeDriverModelDevice(CallRecorder* rec) : FakeUnknown(IID_IDriverModelDevice), m_rec(rec) {}

  // Answers of the transport requests (S_OK: the device did the work) and of EnableProcessing.
  HRESULT transportAnswer = S_FALSE;
  DWORD processingState = 0;
  bool refuseProcessing = false;  // EnableProcessing answers "off" whatever it is asked
  LONGLONG position = 0;

  STDMETHOD(GetPosition)(LONGLONG* pos, DWORD* flag) override {
    m_rec->Add("dmd.GetPosition");
    if (pos) *pos = position;
    if (flag) *flag = 1;
    return S_OK;
  }
  // The result is the caller's own defaultCode with a value of 0; the fake adds no verdict of its
  // own.
  STDMETHOD(GetClockValue)(LONGLONG* value, DWORD selector, HRESULT defaultCode) override {
    m_rec->Add("dmd.GetClockValue(" + std::to_string(selector) + ")");
    if (value) *value = 0;
    return defaultCode;
  }
  STDMETHOD(NegotiateFormat)(WAVEFORMATEX*) override {
    m_rec->Add("dmd.NegotiateFormat");
    return E_NOTIMPL;
  }
  STDMETHOD(EnableProcessing)(DWORD on) override {
    m_rec->Add("dmd.EnableProcessing(" + std::to_string(on) + ")");
    // Bit 0 alone counts: a request of 3 turns processing on, 2 turns it off. The new state is
    // also the return value, so "on" comes back as 1, which equals S_FALSE; a caller has to read
    // it as a state and not as success or failure.
    processingState = refuseProcessing ? 0 : on & 1;
    return static_cast<HRESULT>(processingState);
  }
  STDMETHOD(Cue)(LONGLONG pos, DWORD, DWORD) override {
    m_rec->Add("dmd.Cue(" + std::to_string(pos) + ")");
    return transportAnswer;
  }
  STDMETHOD(Start)(LONGLONG pos, DWORD, DWORD) override {
    m_rec->Add("dmd.Start(" + std::to_string(pos) + ")");
    return transportAnswer;
  }
  STDMETHOD(Stop)(LONGLONG, DWORD, DWORD) override {
    m_rec->Add("dmd.Stop");
    return transportAnswer;
  }
  // The log line holds start, length, form and enabled. The first and last arguments are left out,
  // so a test can't check them through the recorder.
  STDMETHOD(SetRecordRange)(LONGLONG, LONGLONG start, LONGLONG length, DWORD form, DWORD enabled, DWORD) override {
    m_rec->Add("dmd.SetRecordRange(" + std::to_string(start) + "," + std::to_string(length) + "," +
               std::to_string(form) + "," + std::to_string(enabled) + ")");
    return transportAnswer;
  }

 private:
  CallRecorder* m_rec;
};

class FakeSoftSynth : public FakeUnknown<IQKSoftSynth> {
 public:
  // Passes IID_IUnknown as its own id, so a plain FakeSoftSynth answers for nothing else until a
  // derived class changes m_iid.
  FakeSoftSynth(CallRecorder* rec, std::u16string name) : FakeUnknown(IID_IUnknown), m_rec(rec), m_name(std::move(name)) {}

  HRESULT prepareAnswer = S_OK;
  DWORD outputCount = 1;
  DWORD portDisable = 0;  // the information record's port-disable flag

  STDMETHOD(GetName)(LPWSTR buffer, DWORD capacity) override {
    m_rec->Add("synth.GetName");
    if (buffer == nullptr || capacity == 0) return E_INVALIDARG;
    // The capacity includes the terminator: "Piano" into 4 characters copies 3 and gives "Pia". A
    // capacity of 0 was turned away above, since capacity - 1 would wrap to a huge number.
    size_t n = m_name.size() < capacity - 1 ? m_name.size() : capacity - 1;
    m_name.copy(buffer, n);
    buffer[n] = 0;
    return S_OK;
  }
  STDMETHOD(SetAttached)(DWORD flag) override {
    m_rec->Add("synth.SetAttached(" + std::to_string(flag) + ")");
    m_attached = flag;
    return S_OK;
  }
  STDMETHOD(GetAttached)(DWORD* flag) override {
    m_rec->Add("synth.GetAttached");
    if (flag) *flag = m_attached;
    return S_OK;
  }
  STDMETHOD(Detach)() override {
    m_rec->Add("synth.Detach");
    m_attached = 0;
    return S_OK;
  }
  STDMETHOD(Prepare)(const WAVEFORMATEX*, DWORD blockFrames, DWORD) override {
    m_rec->Add("synth.Prepare(" + std::to_string(blockFrames) + ")");
    return prepareAnswer;
  }
  STDMETHOD(Unprepare)() override { return Note("synth.Unprepare"); }
  STDMETHOD(Start)(LONGLONG pos, HRESULT) override { return Note("synth.Start(" + std::to_string(pos) + ")"); }
  STDMETHOD(Stop)() override { return Note("synth.Stop"); }
  STDMETHOD(Cue)(LONGLONG t) override { return Note("synth.Cue(" + std::to_string(t) + ")"); }
  STDMETHOD(Arm)() override { return Note("synth.Arm"); }
  STDMETHOD(Disarm)(DWORD) override { return Note("synth.Disarm"); }
  STDMETHOD(GetInfo)(tQKSOFTSYNTHINFO* info) override {
    m_rec->Add("synth.GetInfo");
    if (info == nullptr) return E_POINTER;
    *info = {};
    info->dwSize = sizeof(*info);
    info->dwKind = 5;
    info->dwOutputCount = outputCount;
    info->dwPortDisable = portDisable;
    return S_OK;
  }
  // Each output is the synth itself with one more reference, so a caller that forgets to release
  // an output shows up in Refs(). An index at or past outputCount gets null and E_INVALIDARG.
  // Neither this call nor GetPrimary is recorded.
  STDMETHOD(GetOutput)(DWORD index, IQKSoftSynth** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (index >= outputCount) return E_INVALIDARG;
    AddRef();
    *out = this;
    return S_OK;
  }
  STDMETHOD(GetPrimary)(IQKSoftSynth** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Shared body of the operations that have nothing to answer: log the call, report success.
  HRESULT Note(std::string call) {
    m_rec->Add(std::move(call));
    return S_OK;
  }
  CallRecorder* m_rec;
  std::u16string m_name;
  DWORD m_attached = 0;
};
