// The mixer's device side: hardware busses and ports from the device source, the master spread
// and the channel configuration, driver switches and rebuilds (with their rollback), the device
// callback table and periods, operations 95-98, and the port interface.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/qkerrorhandler.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerout.h"
#include "fake_devices.h"

namespace {

std::string DevText(LPCWSTR w) {
  std::string s;
  for (; w && *w; ++w) s += static_cast<char>(*w);
  return s;
}

// A device object that opens, reports rebuild flags and answers statistics, with outputs the
// test can reorder.
class DevObject : public FakeAudioDevice {
 public:
  DevObject(CallRecorder* rec, int outputs, int inputs) : FakeAudioDevice(rec, outputs, inputs, false), m_rec(rec) {}
  DWORD rebuildFlags = 0;
  AudioDeviceEventCallback callback = nullptr;
  ULONGLONG context = 0;
  STDMETHOD(GetRebuildFlags)(DWORD* flags) override {
    if (flags) *flags = rebuildFlags;
    return S_OK;
  }
  STDMETHOD(Open)(const WAVEFORMATEX*, AudioDeviceEventCallback cb, ULONGLONG ctx) override {
    callback = cb;
    context = ctx;
    return Note("dev.Open");
  }
  STDMETHOD(Close)() override { return Note("dev.Close"); }
  STDMETHOD(OpenDevice)() override { return Note("dev.OpenDevice"); }
  STDMETHOD(CloseDevice)() override { return Note("dev.CloseDevice"); }
  STDMETHOD(Start)() override { return Note("dev.Start"); }
  STDMETHOD(Stop)() override { return Note("dev.Stop"); }
  STDMETHOD(Cue)() override { return Note("dev.Cue"); }
  STDMETHOD(GetCounter)(LONGLONG* value, DWORD selector) override {
    if (value) *value = selector;
    return S_OK;
  }
  HRESULT Send(DWORD message, ULONGLONG argument = 0, void* data = nullptr) {
    return callback(this, message, context, argument, data);
  }

 private:
  HRESULT Note(const char* c) {
    m_rec->Add(c);
    return S_OK;
  }
  CallRecorder* m_rec;
};

// A driver model that answers one source (or none).
class FakeModel : public FakeUnknown<IMixerDriverModel> {
 public:
  FakeModel(IUnknown* source, const IID& iid) : FakeUnknown(IID_IUnknown), m_source(source), m_sourceIid(iid) {}
  STDMETHOD(QueryInternalInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (m_source == nullptr || !IsEqualIID(riid, m_sourceIid)) return E_NOINTERFACE;
    return m_source->QueryInterface(riid, out);
  }
  STDMETHOD(GetName)(LPWSTR b, DWORD) override {
    b[0] = 0;
    return S_OK;
  }
  STDMETHOD(GetKind)(DWORD* k) override {
    *k = 11;
    return S_OK;
  }

 private:
  IUnknown* m_source;
  IID m_sourceIid;
};

class ModelOwner : public FakeMixerOwner {
 public:
  explicit ModelOwner(CallRecorder* rec) : FakeMixerOwner(rec) {}
  IMixerDriverModel* model = nullptr;
  DWORD kind = 11;
  STDMETHOD(FindDriverModel)(DWORD k, LPCWSTR, IMixerDriverModel** out) override {
    *out = nullptr;
    if (model == nullptr || k != kind) return S_FALSE;
    model->AddRef();
    *out = model;
    return S_OK;
  }
};

class HostEvents : public FakeUnknown<IQKMixerHost> {
 public:
  HostEvents() : FakeUnknown(IID_IQKMixerHost) {}
  std::vector<DWORD> codes;
  std::vector<DWORD> states;
  STDMETHOD(PostEvent)(const void* e, ULONGLONG) override {
    DWORD code;
    std::memcpy(&code, static_cast<const BYTE*>(e) + 16, 4);
    codes.push_back(code);
    return S_OK;
  }
  STDMETHOD(SetProperty)(REFGUID, LONGLONG, DWORD size, const void* data) override {
    if (size == 4) states.push_back(*static_cast<const DWORD*>(data));
    return S_OK;
  }
};

class DevConfigTest : public ::testing::Test {
 protected:
  IQKMixer* Make(CQKMixer* m, EMIXERTYPE type = MIXERTYPE_STEREO, DWORD channels = 2) {
    mixer = m;
    IQKMixer* itf = nullptr;
    EXPECT_EQ(m->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    EXPECT_EQ(m->Init(type, channels, 1), S_OK);
    return itf;
  }
  CQKVMixerIn* Master() { return static_cast<CQKVMixerIn*>(reinterpret_cast<IQKMixerIn**>(mixer->MainBusses()->items)[0]); }
  IQKMixerIn* Hw(INT i) { return reinterpret_cast<IQKMixerIn**>(mixer->HardwareBusses()->items)[i]; }
  // The device names the master's pairs reach ("-" for none).
  std::string Spread(DWORD pairs) {
    std::string s;
    for (DWORD i = 0; i < pairs; ++i) {
      IQKMixerIn* t = Master()->GetRouteTarget(QkMeterPairMask(i));
      WCHAR name[64] = {};
      if (t) t->GetDeviceName(name, 64);
      s += (i ? "," : "") + (t ? DevText(name) : std::string("-"));
    }
    return s;
  }
  CallRecorder rec;
  CQKMixer* mixer = nullptr;
};

// Two outputs and one input give two hardware busses and one port; the master's pairs spread
// over them, pair i to bus min(i, H - 1); channel changes add and drop pairs.
TEST_F(DevConfigTest, HardwareBussesPortsAndTheChannelConfiguration) {
  FakeAudioClass cls(&rec, 2, 1);
  IQKMixer* m = Make(CQKMixer::CQKMixerShared(nullptr, &cls), MIXERTYPE_SURROUND, 6);
  EXPECT_EQ(m->NumBusTypePorts(BUSTYPE_HARDWARE), 2);
  EXPECT_EQ(m->NumBusTypePorts(BUSTYPE_OUTPUT_PORTS), 1);
  EXPECT_EQ(Spread(3), "Out 1,Out 2,Out 2");
  EXPECT_EQ(m->SetChannelConfig(MIXERTYPE_SURROUND, 6), QK_S_UNCHANGED);
  EXPECT_EQ(m->SetChannelConfig(MIXERTYPE_STEREO, 2), S_OK);
  EXPECT_EQ(Spread(3), "Out 1,-,-");
  EXPECT_EQ(Master()->DefaultMask(), 0x3u);
  // Pair 1 kept a route of its own across the change back.
  Master()->SetRoute(Hw(0), 0xC);
  EXPECT_EQ(m->SetChannelConfig(MIXERTYPE_SURROUND, 6), S_OK);
  EXPECT_EQ(Spread(3), "Out 1,Out 1,Out 2");
  EXPECT_EQ(Master()->DefaultMask(), 0x3Fu);
  DWORD channels = 0;
  m->GetConfiguration(nullptr, &channels, nullptr, nullptr, nullptr);
  EXPECT_EQ(channels, 6u);
  EXPECT_EQ(m->Release(), 0u);
}

// A switch to a driver model: new busses and ports from its source, the main busses onto the
// master, the preview bus onto the first hardware bus, the host told (code 16). Unknown models
// change nothing; a model without outputs leaves the master's pairs unrouted.
TEST_F(DevConfigTest, DriverModelSwitch) {
  FakeAudioClass cls(&rec, 1, 1);
  DevObject dev(&rec, 3, 0);
  FakeModel model(&dev, IID_IAudioDevice);
  ModelOwner owner(&rec);
  HostEvents host;
  IQKMixer* m = Make(CQKMixer::CQKMixerShared(&owner, &cls));
  mixer->SetHostInterface(&host);
  EXPECT_EQ(m->SetDriverModel(1, u"anything"), QK_S_UNCHANGED);  // kind 1: the name does not matter
  owner.kind = 5;
  EXPECT_EQ(m->SetDriverModel(5, u"Dev"), S_FALSE);  // the manager knows none
  EXPECT_EQ(m->NumBusTypePorts(BUSTYPE_HARDWARE), 1);
  owner.model = &model;
  EXPECT_EQ(m->SetDriverModel(5, u"Dev"), S_OK);
  EXPECT_EQ(m->NumBusTypePorts(BUSTYPE_HARDWARE), 3);
  EXPECT_EQ(m->NumBusTypePorts(BUSTYPE_OUTPUT_PORTS), 0);
  EXPECT_EQ(Spread(1), "Dev Out 1");
  auto* mainBus = static_cast<CQKVMixerIn*>(reinterpret_cast<IQKMixerIn**>(mixer->MainBusses()->items)[1]);
  EXPECT_EQ(mainBus->GetRouteTarget(3), static_cast<IQKMixerIn*>(Master()));
  EXPECT_EQ(static_cast<CQKVMixerIn*>(mixer->PreviewBus())->GetRouteTarget(3), Hw(0));
  EXPECT_EQ(host.codes, std::vector<DWORD>{16});
  EXPECT_EQ(cls.Refs(), 1u);  // the old class was unloaded and let go
  DWORD kind = 0;
  WCHAR name[32];
  EXPECT_EQ(Mixer_GetDriverModelandName(&kind, name, 32), E_UNEXPECTED);  // no active mixer
  const ULONG refs = m->AddRef() - 1;
  m->Release();
  QkMixer_SetActiveMixer(m);
  // The active setting holds a reference of its own, and every getter takes one over its call: a
  // mixer replaced by another thread meanwhile is not freed under the call.
  EXPECT_EQ(m->AddRef() - 1, refs + 1);
  m->Release();
  IQKMixer* held = QkMixer_GetActiveMixer();
  ASSERT_EQ(held, m);
  EXPECT_EQ(m->AddRef() - 1, refs + 2);
  m->Release();
  held->Release();
  Mixer_GetDriverModelandName(&kind, name, 32);
  EXPECT_EQ(kind, 11u);
  EXPECT_EQ(Mixer_GetOutputDeviceGain(0, nullptr), S_FALSE);  // the device has no input: no port 0
  QkMixer_SetActiveMixer(nullptr);
  EXPECT_EQ(m->AddRef() - 1, refs);
  m->Release();

  // Kinds 11 and 12 switch without the event. A model whose device has no outputs: no hardware
  // bus, no route, no crash on later changes.
  DevObject empty(&rec, 0, 0);
  FakeModel emptyModel(&empty, IID_IAudioDevice);
  owner.model = &emptyModel;
  owner.kind = 12;
  EXPECT_EQ(m->SetDriverModel(12, u"Empty"), S_OK);
  EXPECT_EQ(m->NumBusTypePorts(BUSTYPE_HARDWARE), 0);
  EXPECT_EQ(m->SetChannelConfig(MIXERTYPE_SURROUND, 4), S_OK);
  EXPECT_EQ(Spread(2), "-,-");
  mixer->SetHostInterface(nullptr);
  EXPECT_EQ(m->Release(), 0u);
  EXPECT_EQ(dev.Refs(), 1u);
}

// A switch or rebuild that cannot build its new busses keeps the old source, busses and ports,
// and closes the bracket it opened.
TEST_F(DevConfigTest, FailedSwitchRollsBack) {
  class BrokenDevice : public DevObject {
   public:
    using DevObject::DevObject;
    STDMETHOD(EnumOutputs)(IEnumAudioOut** e) override {
      *e = nullptr;
      return E_OUTOFMEMORY;
    }
  };
  FakeAudioClass cls(&rec, 2, 1);
  BrokenDevice broken(&rec, 2, 0);
  FakeModel brokenModel(&broken, IID_IAudioDevice);
  FakeModel noSource(nullptr, IID_IAudioDevice);
  ModelOwner owner(&rec);
  IQKMixer* m = Make(CQKMixer::CQKMixerShared(&owner, &cls));
  mixer->SetOptionBits(QKOPT_KEEP_AUDIO_OPEN, false);
  IQKMixerIn* before = Hw(0);
  for (IMixerDriverModel* model : {static_cast<IMixerDriverModel*>(&brokenModel), static_cast<IMixerDriverModel*>(&noSource)}) {
    owner.model = model;
    owner.kind = 5;
    HRESULT hr = m->SetDriverModel(5, u"x");
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(m->NumBusTypePorts(BUSTYPE_HARDWARE), 2);
    EXPECT_EQ(m->NumBusTypePorts(BUSTYPE_OUTPUT_PORTS), 1);
    EXPECT_EQ(Hw(0), before);
    EXPECT_EQ(Master()->GetRouteTarget(3), before);
    EXPECT_EQ(mixer->EndUpdate(), S_FALSE);  // no bracket left open
    DWORD kind = 0;
    m->GetDriverModelandName(&kind, nullptr, 0);
    EXPECT_EQ(kind, 1u);  // still the class
  }
  EXPECT_EQ(broken.Refs(), 1u);
  EXPECT_EQ(m->Release(), 0u);
}

// A full rebuild after the outputs were reordered keeps each master pair on the device of the
// same name; a pair whose device went takes bus min(i, H - 1).
TEST_F(DevConfigTest, FullRebuildRoutesByDeviceName) {
  DevObject dev(&rec, 3, 1);
  IQKMixer* m = Make(CQKMixer::CQKMixerForModel(nullptr, &dev), MIXERTYPE_SURROUND, 6);
  EXPECT_EQ(Spread(3), "Dev Out 1,Dev Out 2,Dev Out 3");
  std::swap(dev.outs[0], dev.outs[2]);  // now 3, 2, 1
  dev.rebuildFlags = 0x1000;
  EXPECT_EQ(m->RebuildDevicesNow(), S_OK);
  EXPECT_EQ(Spread(3), "Dev Out 1,Dev Out 2,Dev Out 3");
  WCHAR first[32];
  Hw(0)->GetDeviceName(first, 32);
  EXPECT_EQ(DevText(first), "Dev Out 3");
  FakeAudioOut* gone = dev.outs[1];  // "Dev Out 2"
  dev.outs.erase(dev.outs.begin() + 1);
  dev.rebuildFlags = 0x2000 | 0x400;
  EXPECT_EQ(m->RebuildDevicesNow(), S_OK);
  EXPECT_EQ(Spread(3), "Dev Out 1,Dev Out 1,Dev Out 3");
  EXPECT_EQ(m->Release(), 0u);
  EXPECT_EQ(gone->Refs(), 1u);
  delete gone;
}

// The device callback table: answers, the reported state bits, the timing query and the error
// text (a device's text is never a format).
TEST_F(DevConfigTest, DeviceCallbackTable) {
  DevObject dev(&rec, 1, 0);
  IQKMixer* m = Make(CQKMixer::CQKMixerForModel(nullptr, &dev));
  ASSERT_EQ(mixer->ConnectDevices(), S_OK);
  ASSERT_EQ(m->OpenDevices(), S_OK);
  ASSERT_NE(dev.callback, nullptr);
  struct Case {
    DWORD message;
    HRESULT answer;
  } cases[] = {{0, S_OK}, {1, S_OK}, {2, S_OK}, {4, S_OK}, {6, S_OK}, {8, S_OK}, {10, S_OK}, {14, S_OK},
               {16, 1},   {17, S_OK}, {18, S_OK}, {19, S_OK}, {24, 1}, {25, 1}, {29, 1}, {0xFFFFFFFFu, 1}};
  for (const Case& c : cases) EXPECT_EQ(dev.Send(c.message), c.answer) << c.message;
  const DWORD bits = QKRUN_DEVICE_OPENED | QKRUN_DEVICE_CUED | QKRUN_DEVICE_RUNNING;
  auto state = [&] { return mixer->State().run.load() & bits; };
  dev.Send(3);
  dev.Send(7);
  EXPECT_EQ(state(), QKRUN_DEVICE_OPENED | QKRUN_DEVICE_CUED);
  dev.Send(9);
  EXPECT_EQ(state(), QKRUN_DEVICE_OPENED | QKRUN_DEVICE_RUNNING);
  dev.Send(11);
  dev.Send(5);
  EXPECT_EQ(state(), 0u);

  BYTE timing[144];
  EXPECT_EQ(mixer->OnDeviceClassEvent(nullptr, 28, 0, timing), E_FAIL);  // not the device object
  EXPECT_EQ(dev.Send(28), E_FAIL);                                       // no buffer
  EXPECT_EQ(dev.Send(26, 1), S_FALSE);  // a period while device processing is off
  EXPECT_EQ(dev.Send(28, 0, timing), E_UNEXPECTED);  // inside a period
  EXPECT_EQ(dev.Send(27), S_OK);
  EXPECT_EQ(dev.Send(28, 0, timing), S_OK);
  LONGLONG stat256 = 0;
  std::memcpy(&stat256, timing + 8, 8);
  EXPECT_EQ(stat256, 256);

  QkErrorHandler_DetailsInit();
  struct {
    DWORD code;
    DWORD pad;
    LPCWSTR text;
  } error{0x80004005u, 0, u"100%s done %n $(Name)"};
  EXPECT_EQ(dev.Send(15, 0, &error), S_OK);
  DWORD last = 0, lines = 0, owner = 0;
  LPCWSTR details = QkErrorHandler_DetailsInfo(&last, &lines, &owner);
  EXPECT_NE(DevText(details).find("100%s done %n $(Name)"), std::string::npos) << DevText(details);
  EXPECT_EQ(m->CloseDevices(), S_OK);
  EXPECT_EQ(m->Release(), 0u);
}

// Rebuild request while the devices are closed: stored, carried out when the device set opens.
// A format change adopts the device's rate and keeps the mix's type and channels.
TEST_F(DevConfigTest, RebuildRequestAndFormatChange) {
  DevObject dev(&rec, 1, 0);
  IQKMixer* m = Make(CQKMixer::CQKMixerForModel(nullptr, &dev));
  WAVEFORMATEX mix{3, 2, 44100, 352800, 8, 32, 0}, device = QkMixerDefaultFormat();
  ASSERT_EQ(m->SetFormats(&mix, &device), S_FALSE);  // the device format did not change
  ASSERT_EQ(mixer->ConnectDevices(), S_OK);
  WAVEFORMATEX changed = device;
  changed.nSamplesPerSec = 48000;
  EXPECT_EQ(dev.Send(13, 0, &changed), S_OK);
  WAVEFORMATEX nowMix{}, nowDevice{};
  m->GetFormat(&nowMix, &nowDevice);
  EXPECT_EQ(nowMix.wFormatTag, 3);
  EXPECT_EQ(nowMix.nSamplesPerSec, 48000u);
  EXPECT_EQ(nowMix.nAvgBytesPerSec, 384000u);
  EXPECT_EQ(nowDevice.nSamplesPerSec, 48000u);

  EXPECT_EQ(dev.Send(12, 0x1000), S_OK);
  dev.rebuildFlags = 0x1000;
  IQKMixerIn* old = Hw(0);
  old->AddRef();
  m->SetBufferInfo(200000, 2);
  ASSERT_EQ(old->Prepare(&nowMix, 0), S_OK);
  EXPECT_EQ(m->OpenDevices(), S_OK);
  EXPECT_NE(Hw(0), old);  // rebuilt after the set was committed
  EXPECT_FALSE(dev.outs[0]->open);  // the bus that went closed its device first
  old->Release();
  EXPECT_EQ(m->CloseDevices(), S_OK);
  EXPECT_EQ(m->Release(), 0u);
}

// Operations 95-98 with the keep-open options and while suspended.
TEST_F(DevConfigTest, OpenCloseAndTransportMode) {
  FakeAudioClass cls(&rec, 1, 0);
  IQKMixer* m = Make(CQKMixer::CQKMixerShared(nullptr, &cls));
  m->SetBufferInfo(200000, 2);
  EXPECT_EQ(m->Suspend(), S_OK);
  EXPECT_EQ(m->EnterTransportMode(), S_FALSE);
  EXPECT_EQ(m->OpenDevices(), S_FALSE);
  EXPECT_EQ(mixer->State().mode.load() & QKMODE_TRANSPORT, 0u);
  EXPECT_EQ(mixer->State().run.load() & QKRUN_MIDI_OPEN, 0u);
  EXPECT_EQ(m->Resume(), S_OK);

  EXPECT_EQ(m->EnterTransportMode(), S_OK);
  EXPECT_EQ(m->AreAudioDevicesOpen(), S_OK);
  EXPECT_NE(mixer->State().mode.load() & QKMODE_TRANSPORT, 0u);
  mixer->SetOptionBits(QKOPT_KEEP_AUDIO_OPEN, true);
  EXPECT_EQ(m->LeaveTransportMode(), S_OK);
  EXPECT_EQ(m->AreAudioDevicesOpen(), S_OK);  // kept open
  EXPECT_EQ(mixer->State().mode.load() & QKMODE_TRANSPORT, 0u);
  EXPECT_EQ(m->OpenDevices(), S_OK);
  mixer->SetOptionBits(QKOPT_KEEP_MIDI_OPEN, true);
  EXPECT_EQ(m->CloseDevices(), S_OK);
  EXPECT_EQ(m->AreAudioDevicesOpen(), S_OK);
  EXPECT_NE(mixer->State().run.load() & QKRUN_MIDI_OPEN, 0u);
  mixer->SetOptionBits(QKOPT_KEEP_AUDIO_OPEN | QKOPT_KEEP_MIDI_OPEN, false);
  EXPECT_EQ(m->CloseDevices(), S_OK);
  EXPECT_EQ(m->AreAudioDevicesOpen(), S_FALSE);
  EXPECT_EQ(mixer->State().run.load() & (QKRUN_MIDI_OPEN | QKRUN_DEVICE_SET_OPEN), 0u);
  LONGLONG period = 0;
  DWORD count = 0;
  EXPECT_EQ(m->GetBufferInfo(&period, &count), S_OK);
  EXPECT_EQ(period, 200000);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(m->Release(), 0u);
}

// Device-driven transport: start cues first and the host sees "running", stop "stopped"; while
// device processing is off the requests are refused (1).
TEST_F(DevConfigTest, DeviceDrivenStartAndStop) {
  DevObject dev(&rec, 1, 0);
  HostEvents host;
  IQKMixer* m = Make(CQKMixer::CQKMixerForModel(nullptr, &dev));
  mixer->SetHostInterface(&host);
  ASSERT_EQ(mixer->ConnectDevices(), S_OK);
  tQKDEVTIMEINFO record{};
  record.dwMode = 1;
  record.llStartTime = 5000;
  EXPECT_EQ(dev.Send(22, 0, &record), 1);
  EXPECT_TRUE(host.states.empty());
  m->SetProcessingEnabled(1);
  EXPECT_EQ(dev.Send(22, 0, &record), S_OK);
  EXPECT_EQ(m->IsPlaying(), S_OK);
  LONGLONG position = 0;
  m->GetCurrentPosition(&position);
  EXPECT_EQ(position, 5000);
  EXPECT_EQ(dev.Send(21, 0, &record), S_OK);
  EXPECT_EQ(m->IsPlaying(), S_FALSE);
  EXPECT_EQ(host.states, (std::vector<DWORD>{1, 0}));
  EXPECT_EQ(dev.Send(22, 0, nullptr), E_POINTER);
  mixer->SetHostInterface(nullptr);
  EXPECT_EQ(m->Release(), 0u);
}

// A device period holds the mixer lock: a control thread's Lock returns only after the period's
// end message.
TEST_F(DevConfigTest, ControlLockWaitsForThePeriodEnd) {
  DevObject dev(&rec, 1, 0);
  IQKMixer* m = Make(CQKMixer::CQKMixerForModel(nullptr, &dev));
  ASSERT_EQ(mixer->ConnectDevices(), S_OK);
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> begun{false};
  Clock::time_point ended;
  std::thread device([&] {
    dev.Send(26, 1);
    begun = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ended = Clock::now();
    dev.Send(27);
  });
  while (!begun) std::this_thread::yield();
  mixer->Lock();
  Clock::time_point locked = Clock::now();
  mixer->Unlock();
  device.join();
  EXPECT_GE(locked, ended);
  EXPECT_EQ(m->Release(), 0u);
}

// The port interface: names, requests, formats, properties, format checks, arming.
TEST_F(DevConfigTest, PortOperations) {
  FakeAudioClass cls(&rec, 1, 1);
  IQKMixer* m = Make(CQKMixer::CQKMixerShared(nullptr, &cls));
  IQKMixerOut* port = reinterpret_cast<IQKMixerOut**>(mixer->Ports()->items)[0];
  WCHAR name[10];
  EXPECT_EQ(port->GetName(name, 0), E_POINTER);
  EXPECT_EQ(port->SetLabel(u"A label longer than nine"), S_OK);
  EXPECT_EQ(port->GetLabel(name, 10), S_OK);
  EXPECT_EQ(DevText(name), "A label l");
  port->SetRequested(1);
  port->SetRequested(1);
  port->SetRequested(0);
  EXPECT_EQ(port->GetRequestCount(), 1u);
  EXPECT_EQ(port->IsRequested(), S_OK);
  EXPECT_EQ(port->ReleaseRequest(), 0u);
  EXPECT_EQ(port->ReleaseRequest(), 0u);

  WAVEFORMATEX f = QkMixerDefaultFormat();
  f.wFormatTag = 0xFE00;
  port->SetFormat(&f);
  WAVEFORMATEX back{};
  port->GetFormat(&back);
  EXPECT_EQ(back.wFormatTag, WAVE_FORMAT_PCM);
  LONGLONG offset = 123456, read = 0;
  EXPECT_EQ(port->SetProperty(145, &offset), S_OK);
  EXPECT_EQ(port->GetProperty(145, &read), S_OK);
  EXPECT_EQ(read, offset);
  EXPECT_EQ(port->GetProperty(128, &read), E_NOTIMPL);
  EXPECT_EQ(port->SetProperty(200, &read), E_NOTIMPL);

  QkErrorHandler_DetailsInit();
  WAVEFORMATEX fl{3, 2, 48000, 384000, 8, 32, 0};
  EXPECT_EQ(port->CheckFormat(&fl, 1), static_cast<HRESULT>(0x8004E000u));
  DWORD last = 0, lines = 0, owner = 0;
  EXPECT_NE(DevText(QkErrorHandler_DetailsInfo(&last, &lines, &owner)).find("32-bit floating point"),
            std::string::npos);

  EXPECT_EQ(port->Arm(), S_FALSE);  // not enabled
  EXPECT_EQ(port->SetEnabled(1), S_OK);
  EXPECT_EQ(port->Arm(), S_OK);
  EXPECT_EQ(port->ClearHold(), S_FALSE);
  int add = 0;
  EXPECT_EQ(port->AddClient(&add, 0), E_INVALIDARG);
  EXPECT_EQ(port->AddClient(&add, 1), S_OK);
  EXPECT_EQ(port->AddClient(&add, 1), S_OK);
  void* c = nullptr;
  EXPECT_EQ(port->GetClient(1, &c), S_FALSE);
  EXPECT_EQ(port->RemoveClient(&add, 1), S_OK);
  EXPECT_EQ(port->RemoveClient(&add, 1), S_FALSE);
  // Armed: opening the devices opens the record device; closing closes it.
  m->SetBufferInfo(200000, 2);
  EXPECT_EQ(port->Arm(), S_OK);
  EXPECT_EQ(m->OpenDevices(), S_OK);
  EXPECT_NE(static_cast<CQKMixerOut*>(port)->Flags() & QKPORT_ARMED, 0u);
  EXPECT_TRUE(cls.ins[0]->open);
  EXPECT_EQ(m->CloseDevices(), S_OK);
  EXPECT_FALSE(cls.ins[0]->open);
  // The source: the master (registered with it) reaches a hardware bus.
  EXPECT_EQ(port->SetSource(Master(), 0), S_OK);
  IQKMixerIn* src = nullptr;
  EXPECT_EQ(port->GetSource(&src), S_OK);
  src->Release();
  EXPECT_EQ(port->SetSource(nullptr, 0x3), S_OK);
  EXPECT_EQ(m->Release(), 0u);
}

// What the record device records reaches the recording client through the port: the callback the
// port gives its device answers the open and close messages, and a recorded buffer (960) goes to
// the mixer's delivery: nothing while the mixer is not processing, else message 66 at the record
// position (and 67 while the port records), the position moving on by the buffer.
struct RecordedCall {
  DWORD message;
  LONGLONG position;
  DWORD frames;
  const void* buffer;
};
LONGLONG RecordClient(IQKMixerOut*, DWORD message, ULONGLONG context, void* buffer, ULONGLONG, LONGLONG position,
                      DWORD frames) {
  reinterpret_cast<std::vector<RecordedCall>*>(context)->push_back({message, position, frames, buffer});
  return 0;
}

TEST_F(DevConfigTest, TheRecordDeviceCallbackDeliversToTheRecordClient) {
  FakeAudioClass cls(&rec, 1, 1);
  IQKMixer* m = Make(CQKMixer::CQKMixerShared(nullptr, &cls));
  auto* port = static_cast<CQKMixerOut*>(reinterpret_cast<IQKMixerOut**>(mixer->Ports()->items)[0]);
  m->SetBufferInfo(200000, 2);
  ASSERT_EQ(port->SetEnabled(1), S_OK);
  ASSERT_EQ(port->Arm(), S_OK);
  ASSERT_EQ(port->OpenRecordDevice(), S_OK);
  FakeAudioIn* dev = cls.ins[0];
  ASSERT_NE(dev->callback, nullptr);
  auto send = [&](DWORD message, void* data, DWORD frames) {
    return dev->callback(dev, message, dev->context, 0, data, frames, 0, 0);
  };
  EXPECT_EQ(send(0, nullptr, 0), 1);
  EXPECT_EQ(send(1, nullptr, 0), 1);
  EXPECT_EQ(send(955, nullptr, 0), 0);
  EXPECT_EQ(CQKMixerOut::RecordDeviceCallback(dev, 0, 0, 0, nullptr, 0, 0, 0), 0);  // no port

  std::vector<RecordedCall> calls;
  port->SetRecordClient(RecordClient, nullptr, reinterpret_cast<ULONGLONG>(&calls), nullptr);
  EXPECT_NE(port->Flags() & QKPORT_CLIENT, 0u);
  port->SetRecordPositionFrames(1000);
  std::vector<int16_t> data(2 * 64, 7);
  EXPECT_EQ(send(960, data.data(), 64), 0);  // not processing
  EXPECT_TRUE(calls.empty());

  mixer->State().run.fetch_or(QKRUN_PROCESSING);
  EXPECT_EQ(send(960, data.data(), 64), 2);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, 66u);
  EXPECT_EQ(calls[0].position, 1000);
  EXPECT_EQ(calls[0].frames, 64u);
  EXPECT_EQ(calls[0].buffer, data.data());
  // Recording: 67 follows at the same position; the port's other flags stay as they were.
  port->SetRecordFlags(QKPORT_WANTS_67);
  EXPECT_EQ(port->Flags() & (QKPORT_ENABLED | QKPORT_ARMED | QKPORT_DEVICE_OPEN),
            QKPORT_ENABLED | QKPORT_ARMED | QKPORT_DEVICE_OPEN);
  EXPECT_EQ(send(0x8000u | 960, data.data(), 32), 2);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].message, 66u);
  EXPECT_EQ(calls[2].message, 67u);
  EXPECT_EQ(calls[2].position, 1064);
  EXPECT_EQ(calls[2].frames, 32u);
  port->SetRecordFlags(0);
  EXPECT_EQ(port->Flags() & QKPORT_RECORDING, 0u);
  EXPECT_NE(port->Flags() & QKPORT_ARMED, 0u);

  mixer->State().run.fetch_and(~QKRUN_PROCESSING);
  EXPECT_EQ(port->CloseRecordDevice(), S_OK);
  EXPECT_EQ(m->Release(), 0u);
}

// A bus of someone else that says it is a hardware bus is never taken for one of the mixer's.
TEST_F(DevConfigTest, PreviewRouteToAnOutsideBus) {
  class OutsideBus : public QkMixerInDefaults {
   public:
    STDMETHOD(QueryInterface)(REFIID, void** out) override {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    EBUSTYPE STDMETHODCALLTYPE GetBusType() override { return BUSTYPE_HARDWARE; }
    DWORD canary = 0xC0FFEEu;
  } outside;
  FakeAudioClass cls(&rec, 1, 0);
  IQKMixer* m = Make(CQKMixer::CQKMixerShared(nullptr, &cls));
  auto* preview = static_cast<CQKVMixerIn*>(mixer->PreviewBus());
  preview->SetRouteTarget(&outside);
  preview->SetRouteTarget(Hw(0));
  EXPECT_EQ(outside.canary, 0xC0FFEEu);
  EXPECT_TRUE(static_cast<CQKMixerIn*>(Hw(0))->PreviewFlag());
  EXPECT_EQ(m->Release(), 0u);
}

}  // namespace
