// A driver library for the registry's tests: its create function answers QK_FAKEDRIVER_ANSWER and
// hands out a class of kind 14 named "Test Driver" with no devices.
#include <atomic>

#include "engine/mixer/qkaudiodev.h"

namespace {
class FakeDriverClass final : public IAudioClass {
 public:
  // With a single interface as base, the same pointer serves both accepted IDs. The out pointer is
  // cleared first, so a refused query leaves null behind.
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IAudioClass)) return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    // The count is copied to a local because refs_ is gone once the object deletes itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  STDMETHOD(SetSettingsKey)(HQKMETRIC) override { return S_OK; }
  STDMETHOD(GetClassKind)(DWORD* kind) override {
    *kind = 14;
    return S_OK;
  }
  STDMETHOD(GetName)(LPWSTR buffer, DWORD size) override {
    const char16_t name[] = u"Test Driver";
    DWORD i = 0;
    // Leaves room for the terminator: a size of 8 gives "Test Dr" and a zero. The terminator is
    // written even for a size of 0, so the buffer must hold at least one character.
    for (; name[i] && i + 1 < size; ++i) buffer[i] = name[i];
    buffer[i] = 0;
    return S_OK;
  }
  STDMETHOD(GetDeviceCounts)(DWORD* outputs, DWORD* inputs) override {
    *outputs = 0;
    *inputs = 0;
    return S_OK;
  }
  STDMETHOD(SetUserData)(ULONGLONG) override { return S_OK; }
  // Doesn't return what SetUserData was given; that value is dropped.
  STDMETHOD_(ULONGLONG, GetUserData)() override { return 0; }
  STDMETHOD(SetClassThreadMode)(BOOL) override { return S_OK; }
  // S_FALSE means no but is still a success code, so a caller has to compare with S_OK rather than
  // use SUCCEEDED.
  STDMETHOD(UsesDeviceThreads)() override { return S_FALSE; }
  STDMETHOD(ResetMultiPass)(DWORD) override { return S_OK; }
  STDMETHOD(AcquireDevices)() override { return S_OK; }
  STDMETHOD(ReleaseDevices)() override { return S_OK; }
  STDMETHOD(EnumerateDevices)() override { return S_OK; }
  STDMETHOD(SetBufferInfo)(LONGLONG, LONG) override { return S_OK; }
  // Fails without writing to either pointer, so the caller's variables keep their old values; the
  // position getters below do the same.
  STDMETHOD(GetBufferInfo)(LONGLONG*, DWORD*) override { return E_NOTIMPL; }
  // The class can't be opened, although the start, stop and service calls around it succeed
  // without doing anything.
  STDMETHOD(Open)(const WAVEFORMATEX*, AudioClassCallback, ULONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(Close)() override { return S_OK; }
  STDMETHOD(Start)() override { return S_OK; }
  STDMETHOD(Stop)() override { return S_OK; }
  STDMETHOD(StartService)() override { return S_OK; }
  STDMETHOD(StopService)() override { return S_OK; }
  STDMETHOD(StartOutputService)() override { return S_OK; }
  STDMETHOD(StopOutputService)() override { return S_OK; }
  STDMETHOD(PauseOutputService)() override { return S_OK; }
  STDMETHOD(GetPositionTime)(LONGLONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetPositionFrames)(ULONGLONG*) override { return E_NOTIMPL; }
  STDMETHOD(CreatePropertyPage)(REFIID, void**) override { return E_NOTIMPL; }
  // Like the two enumerators below, clears the result before failing, so a caller that releases
  // any non-null pointer stays correct.
  STDMETHOD(EnumDevices)(IEnumAudioDevs** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(EnumInputs)(IEnumAudioIn** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(EnumOutputs)(IEnumAudioOut** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Starts at zero: the create function's AddRef makes the caller's reference the first one.
  std::atomic<ULONG> refs_{0};
};
}  // namespace

// C linkage keeps the name unmangled and default visibility exports it, so it can be looked up by
// name in the loaded library.
extern "C" __attribute__((visibility("default"))) HRESULT QkAudioDriver_CreateDriverClass(IAudioClass** out,
                                                                                        IQkProgress*) {
  auto* c = new FakeDriverClass;
  c->AddRef();
  *out = c;
  // The answer is fixed when the library is built. Even with a failure code the caller has
  // received a live object and owns one reference to it.
  return QK_FAKEDRIVER_ANSWER;
}
