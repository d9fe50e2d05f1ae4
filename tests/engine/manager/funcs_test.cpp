// The Transport_* and Mixer_* functions and the kernel's transport client, with a mixer that
// records what it is asked.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "child.h"
#include "manager_fixture.h"

using namespace mgrtest;

namespace {

class RecordingMixer : public QkMixerDefaults {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKMixer)) return E_NOINTERFACE;
    *out = static_cast<IQKMixer*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(OpenDevices)() override { return Note("OpenDevices", openResult); }
  STDMETHOD(CloseDevices)() override { return Note("CloseDevices"); }
  STDMETHOD(EnterTransportMode)() override { return Note("EnterTransportMode"); }
  STDMETHOD(LeaveTransportMode)() override { return Note("LeaveTransportMode"); }
  STDMETHOD(EnterTransportModeWithMIDI)() override { return Note("EnterTransportModeWithMIDI"); }
  STDMETHOD(LeaveTransportModeWithMIDI)() override { return Note("LeaveTransportModeWithMIDI"); }
  STDMETHOD(SetRate)(double, DWORD) override { return Note("SetRate"); }
  STDMETHOD(CuePlay)(LONGLONG, DWORD) override { return Note("CuePlay"); }
  STDMETHOD(StartPlay)(LONGLONG, DWORD) override { return Note("StartPlay"); }
  STDMETHOD(StopPlay)() override { return Note("StopPlay"); }
  STDMETHOD(CueTransport)(LONGLONG) override { return Note("CueTransport"); }
  STDMETHOD(StartTransport)(LONGLONG) override { return Note("StartTransport"); }
  STDMETHOD(StopTransport)() override { return Note("StopTransport"); }
  STDMETHOD(CueMIDIPreview)(LONGLONG) override { return Note("CueMIDIPreview"); }
  STDMETHOD(StartMIDIPreview)(LONGLONG) override { return Note("StartMIDIPreview"); }
  STDMETHOD(StopMIDIPreview)() override { return Note("StopMIDIPreview"); }
  STDMETHOD(IsRunning)() override { return S_OK; }
  STDMETHOD(GetMixerType)(EMIXERTYPE* t) override {
    *t = type;
    return S_OK;
  }
  STDMETHOD_(LONG, NumBusTypePorts)(EBUSTYPE kind) override { return kind == BUSTYPE_MAIN ? 3 : 1; }

  HRESULT Note(const char* call, HRESULT result = S_OK) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(call);
    return result;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> c;
    c.swap(calls);
    return c;
  }
  std::atomic<ULONG> refs{1};
  EMIXERTYPE type = MIXERTYPE_STEREO;
  HRESULT openResult = S_OK;
  std::mutex mu;
  std::vector<std::string> calls;
};

std::mutex g_hostMutex;
std::vector<DWORD> g_hostMessages;
HRESULT g_hostAnswer = S_OK;

HRESULT HostCallback(IQKTransport*, DWORD message, DWORD*, ULONGLONG context, LONGLONG*, HRESULT) {
  EXPECT_EQ(context, 77u);
  std::lock_guard<std::mutex> g(g_hostMutex);
  g_hostMessages.push_back(message);
  return g_hostAnswer;
}

std::vector<DWORD> HostMessages() {
  std::lock_guard<std::mutex> g(g_hostMutex);
  std::vector<DWORD> m;
  m.swap(g_hostMessages);
  return m;
}

IQKTransport* CurrentTransport() {
  IQKTransport* t = nullptr;
  Transport_QueryInternalInterface(IID_IQKTransport, reinterpret_cast<void**>(&t));
  return t;
}

class EngineFuncsTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    HostMessages();
    g_hostAnswer = S_OK;
  }
  // A transport with audio over the classic class, the recording mixer attached and active.
  void StartWithMixer() {
    ASSERT_EQ(Transport_Init(HostCallback, 77, 0x30000000u, 0x2, nullptr, nullptr), S_OK);
    IQKTransport* t = CurrentTransport();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->SetMixer(&mixer), S_OK);
    t->Release();
    ASSERT_EQ(Mixer_SetActive(&mixer), S_OK);
    mixer.Calls();
    HostMessages();
  }
  void TearDown() override {
    Transport_Cleanup();
    EXPECT_EQ(mixer.refs.load(), 1u) << "a reference to the mixer was left behind";
    ManagerTest::TearDown();
  }
  RecordingMixer mixer;
};

}  // namespace

TEST_F(EngineFuncsTest, WithoutTransportOrMixerTheFunctionsAnswerWithoutCallingAnything) {
  EXPECT_EQ(Mixer_GetMixerType(nullptr), MIXERTYPE_NONE);
  EXPECT_FALSE(Mixer_IsSurroundType(nullptr));
  EXPECT_FALSE(Mixer_IsPlayPrepared());
  EXPECT_EQ(Mixer_NumBusTypePorts(BUSTYPE_FX), -1);
  EXPECT_EQ(Mixer_GetNumSubBuses(), 0);
  EXPECT_EQ(Mixer_GetNumMainBuses(), 0);
  EXPECT_EQ(Mixer_GetNumHardwareBuses(nullptr), -1);
  IQKMixerIn* bus = reinterpret_cast<IQKMixerIn*>(1);
  EXPECT_EQ(Mixer_EnumHardwareBus(&bus, 0), E_UNEXPECTED);
  EXPECT_EQ(bus, nullptr);
  WCHAR name[16];
  EXPECT_EQ(Mixer_GetName(name, 16), E_UNEXPECTED);
  LONG port = 5;
  EXPECT_EQ(Mixer_GetPreviewPort(port), E_UNEXPECTED);
  EXPECT_EQ(Mixer_AssignMetronomePort(nullptr, 0), E_UNEXPECTED);
  Mixer_FlushAll();
  EXPECT_EQ(Mixer_Init(0, nullptr), E_UNEXPECTED);
  void* itf = nullptr;
  EXPECT_EQ(Mixer_QueryAudioInterface(IID_IAudioClasses, &itf), E_NOINTERFACE);
  // Stubs and tests answer as they always do.
  EXPECT_EQ(Mixer_SetConfiguration(nullptr), E_FAIL);
  EXPECT_EQ(Mixer_SetActive(nullptr, 0, 0, 0, 0, 0), E_FAIL);
  EXPECT_EQ(Mixer_TestMixerSettings(nullptr), E_NOTIMPL);
  EXPECT_EQ(Mixer_TestRouting(nullptr, 0), S_OK);

  EXPECT_EQ(Transport_Cleanup(), E_UNEXPECTED);
  EXPECT_EQ(Transport_StartPreview(0, 100, nullptr, 1.0), E_FAIL);
  EXPECT_EQ(Transport_StopPreview(0, 1), E_UNEXPECTED);
  EXPECT_EQ(Transport_Seek(0, 0, 0, nullptr), E_UNEXPECTED);
  EXPECT_EQ(Transport_SetRate(2.0, 0), E_UNEXPECTED);
  EXPECT_EQ(Transport_GetRate(), 1.0);
  EXPECT_EQ(Transport_GetLength(), -1);
  EXPECT_EQ(Transport_GetPreviewPos(), -1);
  EXPECT_EQ(Transport_GetRecPos(), -1);
  EXPECT_EQ(Transport_GetStatus(), 0u);
  EXPECT_EQ(Transport_SetTempo(120), E_UNEXPECTED);
  EXPECT_EQ(Transport_StartRecMonitor(0), E_UNEXPECTED);
  EXPECT_EQ(Transport_SuspendEx(), S_FALSE);
  EXPECT_EQ(Transport_ToggleGenerateMTC(), E_NOTIMPL);
  EXPECT_FALSE(Transport_IsRunning());
  EXPECT_FALSE(Transport_WaitWhileChanging());
}

TEST_F(EngineFuncsTest, KernelClientAnswersEachMessageAndSwitchesTheActiveMixer) {
  // The device mask of a start.
  EXPECT_EQ(QkTransport_DeviceMask(0x1C800000u), 0x73u);
  EXPECT_EQ(QkTransport_DeviceMask(0xA0000000u), 0x1u);
  EXPECT_EQ(QkTransport_DeviceMask(0x10800000u), 0x42u);
  Mixer_SetActive(&mixer);
  struct Case {
    DWORD message;
    DWORD flags;
    HRESULT withoutHost;
    std::vector<std::string> mixerCalls;
    bool forwarded;
  };
  const Case cases[] = {
      {0x0, 0xA0000000u, S_OK, {"OpenDevices"}, true},
      {0x1, 0, S_OK, {}, true},
      {0x6, 0, S_FALSE, {}, true},
      {0x7, 0, S_OK, {"CloseDevices"}, true},
      {0x9, 0, S_FALSE, {}, false},  // end of Init: not the host's business
      {0x10, 0, S_OK, {}, false},
      {0x40, 0, S_FALSE, {}, true},
      {0x4007, 0x20000000u, S_OK, {"CloseDevices"}, true},
      {0x4007, 0x10000000u, S_OK, {}, true},
      {0x8000, 0xA0000000u, S_OK, {"EnterTransportMode"}, true},
      {0x8000, 0x2C000000u, S_OK, {"EnterTransportModeWithMIDI"}, true},
      {0x8000, 0x80000000u, S_OK, {}, true},
      {0x8007, 0xA0000000u, S_OK, {"LeaveTransportMode"}, true},
      {0x1234, 0, S_FALSE, {}, false},
  };
  for (bool host : {false, true}) {
    Transport_SetClientContext(host ? HostCallback : nullptr, 77);
    for (const Case& c : cases) {
      DWORD flags = c.flags;
      // The host answers S_OK to what it is given.
      EXPECT_EQ(TransportClientCallback(nullptr, c.message, &flags, 0, nullptr, 0),
                host && c.forwarded ? S_OK : c.withoutHost)
          << std::hex << c.message;
      EXPECT_EQ(mixer.Calls(), c.mixerCalls) << std::hex << c.message;
      EXPECT_EQ(HostMessages(), host && c.forwarded ? std::vector<DWORD>{c.message} : std::vector<DWORD>{})
          << std::hex << c.message;
    }
  }
  // A refusal of the host stops the mixer switch and reaches the caller; a failed open is returned.
  g_hostAnswer = E_ABORT;
  DWORD flags = 0xA0000000u;
  EXPECT_EQ(TransportClientCallback(nullptr, 0x8000, &flags, 0, nullptr, 0), E_ABORT);
  EXPECT_EQ(mixer.Calls(), std::vector<std::string>{});
  mixer.openResult = E_OUTOFMEMORY;
  EXPECT_EQ(TransportClientCallback(nullptr, 0, &flags, 0, nullptr, 0), E_OUTOFMEMORY);
  EXPECT_EQ(HostMessages(), (std::vector<DWORD>{0x8000}));
  Transport_SetClientContext(nullptr, 0);
  Mixer_SetActive(nullptr);
}

TEST_F(EngineFuncsTest, SecondInitReplacesTheFirstTransportAndItsThread) {
  ASSERT_EQ(Transport_Init(HostCallback, 77, 0x30000000u, 0x2, nullptr, nullptr), S_OK);
  IQKTransport* first = CurrentTransport();
  ASSERT_NE(first, nullptr);
  const DWORD firstThread = static_cast<CQKTransport*>(first)->ThreadId();
  EXPECT_NE(firstThread, 0u);
  ASSERT_EQ(Transport_Init(HostCallback, 77, 0x30000000u, 0x2, nullptr, nullptr), S_OK);
  IQKTransport* second = CurrentTransport();
  EXPECT_NE(second, first);
  // Its thread was waited for and ended (the id is cleared after the wait).
  EXPECT_EQ(static_cast<CQKTransport*>(first)->ThreadId(), 0u) << "the first transport's thread still runs";
  DWORD status = 99;
  first->GetStatus(&status);
  EXPECT_EQ(status, 0u) << "the first transport was not shut down";
  EXPECT_EQ(first->Release(), 0u) << "the first transport was kept";
  // The new transport made a manager with the classic class: the host finds its model.
  IMixerDriverModel* model = nullptr;
  ASSERT_EQ(Mixer_GetDriverModel(1, nullptr, &model), S_OK);
  IQKMixer* real = nullptr;
  ASSERT_EQ(model->CreateMixer(&real, 1, 2, 1), S_OK);
  model->Release();
  EXPECT_EQ(Mixer_SetActive(real), S_OK);
  EXPECT_EQ(Mixer_SetActive(real), S_OK);
  // Held once by the manager's state and once by the mixer's own functions, however often set.
  EXPECT_EQ(real->Release(), 2u) << "the active mixer holds one reference per holder";
  EXPECT_EQ(Mixer_GetNumHardwareBuses(nullptr), 2);
  EXPECT_EQ(Mixer_GetMixerType(nullptr), MIXERTYPE_STEREO);
  // The registry comes from the manager even with a mixer active.
  IAudioClasses* classes = nullptr;
  ASSERT_EQ(Mixer_QueryAudioInterface(IID_IAudioClasses, reinterpret_cast<void**>(&classes)), S_OK);
  classes->Release();
  // Mixer_Init lets go of the active mixer.
  EXPECT_EQ(Mixer_Init(0x2, nullptr), S_OK);
  EXPECT_EQ(Mixer_GetMixerType(nullptr), MIXERTYPE_NONE);
  EXPECT_EQ(Transport_Cleanup(), S_FALSE);
  EXPECT_EQ(static_cast<CQKTransport*>(second)->ThreadId(), 0u) << "the thread was not ended";
  second->Release();
}

TEST_F(EngineFuncsTest, RateSeekAndPreviewGoThroughTheTransportToTheMixer) {
  StartWithMixer();
  EXPECT_EQ(Transport_SetRate(1.0, 0), S_FALSE);
  EXPECT_EQ(mixer.Calls(), std::vector<std::string>{}) << "the same rate reached the mixer";
  EXPECT_EQ(Transport_SetRate(2.0, 0), S_OK);
  EXPECT_EQ(Transport_GetRate(), 2.0);
  EXPECT_EQ(mixer.Calls(), std::vector<std::string>{"SetRate"});
  // A preview: the kernel client puts the mixer into transport mode around it.
  ASSERT_EQ(Transport_StartPreview(0, 10000000, nullptr, 1.0), S_OK);
  EXPECT_TRUE(Transport_IsRunning());
  EXPECT_EQ(Transport_StartPreview(0, 10000000, nullptr, 1.0), S_FALSE) << "a preview runs";
  ASSERT_EQ(Transport_StopPreview(0xA0000000u, 0), S_OK);
  EXPECT_FALSE(Transport_IsRunning());
  EXPECT_EQ(mixer.Calls(), (std::vector<std::string>{"SetRate", "EnterTransportMode", "CueTransport",
                                                     "StartTransport", "StopTransport", "LeaveTransportMode"}));
  auto host = HostMessages();
  EXPECT_EQ(std::vector<DWORD>(host.begin(), host.end()),
            (std::vector<DWORD>{0x8000, 0x8001, 0x8006, 0x8007}));
  // Recording: a seek is refused while it runs.
  ASSERT_EQ(Transport_StartRec(0x10000000u, 0, -1, 0, 10000000, 0, 1), S_OK);
  EXPECT_EQ(Transport_GetStatus() & QKTS_RECORDING, QKTS_RECORDING);
  EXPECT_EQ(Transport_GetLength(), 0x0FFFFFFFFFFFFFFFLL);
  EXPECT_EQ(Transport_Seek(0x10000000u, 5000, 0, nullptr), S_FALSE);
  EXPECT_EQ(Transport_StopRec(0, 0, 0), S_OK);
  EXPECT_EQ(Transport_GetStatus() & QKTS_RECORDING, 0u);
  EXPECT_EQ(Transport_Cleanup(), S_FALSE);
  EXPECT_EQ(Transport_Cleanup(), E_UNEXPECTED);
}

TEST_F(EngineFuncsTest, StoppingAMIDIPreviewStopsItOnceAndRestartsMonitoring) {
  StartWithMixer();
  ASSERT_EQ(Transport_StartMIDIPreview(0, 10000000, nullptr), S_OK);
  EXPECT_EQ(Transport_GetStatus() & (QKTS_PREVIEW | QKTS_MIDIPREVIEW), QKTS_PREVIEW | QKTS_MIDIPREVIEW);
  EXPECT_EQ(Transport_StartMIDIPreview(0, 10000000, nullptr), S_FALSE) << "a preview runs";
  // The MIDI stop ends the preview; the function answers its result (not "nothing runs") and
  // goes on to restart input monitoring.
  EXPECT_EQ(Transport_StopPreview(0x20000000u, 1), S_OK);
  EXPECT_EQ(Transport_GetStatus() & (QKTS_PREVIEW | QKTS_MIDIPREVIEW), 0u);
  const auto calls = mixer.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "StopMIDIPreview"), 1);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "CuePlay"), calls.end()) << "monitoring was not restarted";
}

TEST_F(EngineFuncsTest, HostThreadsCallWhileAnotherSwapsTheActiveMixer) {
  StartWithMixer();
  RecordingMixer surround;
  surround.type = MIXERTYPE_SURROUND;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const EMIXERTYPE t = Mixer_GetMixerType(nullptr);
        const LONG subs = Mixer_GetNumSubBuses();
        if ((t != MIXERTYPE_NONE && t != MIXERTYPE_STEREO && t != MIXERTYPE_SURROUND) || (subs != 0 && subs != 3))
          ++bad;
        Transport_GetStatus();
        Transport_GetRate();
      }
    });
  }
  for (int i = 0; i < 2000; ++i) Mixer_SetActive(i % 3 == 0 ? nullptr : i % 3 == 1 ? &mixer : &surround);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  Mixer_SetActive(nullptr);
  EXPECT_EQ(surround.refs.load(), 1u);
}

namespace {

// The host's view of the registry's notification: message 0x40 with the payload's words.
std::mutex g_notifyMutex;
std::vector<std::vector<DWORD>> g_notified;
HRESULT NotifiedHost(IQKTransport*, DWORD message, DWORD*, ULONGLONG, LONGLONG* position, HRESULT) {
  if (message != 0x40 || !position) return S_OK;
  const auto* words = reinterpret_cast<const DWORD*>(position);
  std::lock_guard<std::mutex> g(g_notifyMutex);
  g_notified.push_back({words[0], words[1], words[2], words[3]});
  return S_OK;
}

std::atomic<int> g_hostShutdowns{0};  // shut-downs the host asked for from inside the notification
HRESULT CleaningHost(IQKTransport*, DWORD message, DWORD*, ULONGLONG, LONGLONG*, HRESULT) {
  if (message != 0x40) return S_OK;
  ++g_hostShutdowns;
  const HRESULT hr = Transport_Cleanup();
  EXPECT_TRUE(hr == S_FALSE || hr == E_UNEXPECTED) << std::hex << hr;  // done, or someone else did it
  return S_OK;
}

TEST_F(ManagerTest, AChangeOfTheDevicesReachesTheHostThroughTheTransport) {
  ASSERT_EQ(Transport_Init(NotifiedHost, 0, 0x30000000u, 0x2, nullptr, nullptr), S_OK);
  g_notified.clear();
  Configure("[waveout.0]\nname=Only\nbackend=null\n[wavein.0]\nbackend=silence\n[wavein.1]\nbackend=silence\n");
  {
    std::lock_guard<std::mutex> g(g_notifyMutex);
    EXPECT_EQ(g_notified, (std::vector<std::vector<DWORD>>{{QKAUDIOCLASSES_DEVICES_CHANGED, 1, 2, 0}}));
  }
  // Once the transport is gone the registry has nobody to tell, and is gone itself.
  EXPECT_EQ(Transport_Cleanup(), S_FALSE);
  Configure("[waveout.0]\nbackend=null\n");
  {
    std::lock_guard<std::mutex> g(g_notifyMutex);
    EXPECT_EQ(g_notified.size(), 1u);
  }
  // A host that shuts the transport down from inside the notification: the registry lives on to
  // the end of the call.
  ASSERT_EQ(Transport_Init(CleaningHost, 0, 0x30000000u, 0x2, nullptr, nullptr), S_OK);
  Configure("[waveout.0]\nbackend=null\n[waveout.1]\nbackend=null\n");
  EXPECT_EQ(Transport_Cleanup(), E_UNEXPECTED) << "the host's shutdown did not happen";
}

// A callback that another thread replaces while it runs: it lets the replacement start, then
// takes a while to end.
struct SlowCallback {
  std::atomic<int> calls{0};
  std::atomic<bool> replacing{false};
  std::atomic<bool> ended{false};
};
HRESULT SlowNotify(DWORD, ULONGLONG context, void*, DWORD) {
  auto* s = reinterpret_cast<SlowCallback*>(static_cast<uintptr_t>(context));
  ++s->calls;
  while (!s->replacing) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s->ended = true;
  return 1;
}
std::atomic<int> g_counted{0};
HRESULT CountingNotify(DWORD, ULONGLONG, void*, DWORD) { return ++g_counted, 1; }
// Replaces itself from inside the call (the registry is the context).
HRESULT ReplacingNotify(DWORD, ULONGLONG context, void*, DWORD) {
  reinterpret_cast<IAudioClasses*>(static_cast<uintptr_t>(context))->SetNotify(CountingNotify, 0);
  return 1;
}

TEST_F(ManagerTest, AReplacedNotificationIsNotCalledOnceSetNotifyReturns) {
  IAudioClasses* r = nullptr;
  ASSERT_EQ(CAudioClasses_CreateInstance(IID_IAudioClasses, reinterpret_cast<void**>(&r)), S_OK);
  ASSERT_TRUE(SUCCEEDED(r->Init(0x2, nullptr)));
  SlowCallback slow;
  ASSERT_EQ(r->SetNotify(SlowNotify, reinterpret_cast<uintptr_t>(&slow)), S_OK);
  std::thread change([&] { Configure("[waveout.0]\nbackend=null\n"); });
  while (slow.calls == 0) std::this_thread::yield();
  slow.replacing = true;
  g_counted = 0;
  ASSERT_EQ(r->SetNotify(CountingNotify, 0), S_OK);
  EXPECT_TRUE(slow.ended) << "SetNotify returned while the callback it replaced was still running";
  change.join();
  Configure("[waveout.0]\nbackend=null\n[waveout.1]\nbackend=null\n");
  EXPECT_EQ(slow.calls, 1);
  EXPECT_EQ(g_counted, 1);
  // A callback that replaces itself from inside does not wait for itself.
  ASSERT_EQ(r->SetNotify(ReplacingNotify, reinterpret_cast<uintptr_t>(r)), S_OK);
  Configure("[waveout.0]\nbackend=null\n");
  Configure("[waveout.0]\nbackend=null\n[waveout.1]\nbackend=null\n");
  EXPECT_EQ(g_counted, 2);
  r->Release();
}

// One thread initialises and shuts the transport down over and over while another changes the
// devices, and the host shuts the transport down from inside every notification: each side takes
// the transport functions' lock and the registry's notification in the opposite order.
TEST_F(ManagerTest, HostsShuttingDownInsideTheNotificationRaceInitialisation) {
  std::ofstream(Path("one.ini"), std::ios::binary) << "[waveout.0]\nbackend=null\n";
  std::ofstream(Path("two.ini"), std::ios::binary) << "[waveout.0]\nbackend=null\n[waveout.1]\nbackend=null\n";
  const std::u16string configs[2] = {Wide(Path("one.ini")), Wide(Path("two.ini"))};
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, std::chrono::seconds(120), [&] { return finished; })) {
      fprintf(stderr, "the transport's initialisation and the device-change notification deadlocked\n");
      std::abort();
    }
  });
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  std::thread changer([&] {
    for (int i = 0; !stop; ++i)
      if (QkPlat_MmLoadConfig(configs[i & 1].c_str(), nullptr, 0) == MMSYSERR_NOERROR) ++changes;
  });
  g_hostShutdowns = 0;
  for (int round = 0; round < 300; ++round) {
    ASSERT_EQ(Transport_Init(CleaningHost, 0, 0x30000000u, 0x2, nullptr, nullptr), S_OK) << round;
    // Now and then the notifying side gets the transport functions first.
    if (round % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const HRESULT hr = Transport_Cleanup();
    EXPECT_TRUE(hr == S_FALSE || hr == E_UNEXPECTED) << std::hex << hr;
  }
  stop = true;
  changer.join();
  {
    std::lock_guard<std::mutex> l(m);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_GT(changes, 0);
  EXPECT_GT(g_hostShutdowns, 0) << "no notification reached a host while its transport was up";
}

}  // namespace

namespace {

// The host cleans up from a message on the transport thread (the stop at the timeline's end) just
// as another thread initialises the transport again, which shuts the old transport down and waits
// for its thread. Run as a child process, which a deadlock would leave hanging.
HANDLE g_inStopMessage = nullptr;
std::atomic<HRESULT> g_threadCleanup{S_OK};

HRESULT CleanupOnStop(IQKTransport*, DWORD message, DWORD*, ULONGLONG, LONGLONG*, HRESULT) {
  static std::atomic<bool> once{false};
  if (message == QKTM_STOPPED && !once.exchange(true)) {
    SetEvent(g_inStopMessage);
    Sleep(300);  // the other thread's Init is under way
    g_threadCleanup = Transport_Cleanup();
  }
  return S_OK;
}

QK_TEST_CHILD(cleanup_on_the_transport_thread_during_init) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  g_inStopMessage = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (Transport_Init(CleanupOnStop, 0, 0x30000000u, 0x2, nullptr, nullptr) != S_OK) return 2;
  IQKTransport* t = CurrentTransport();
  if (t == nullptr || t->SetLength(1000000) != S_OK) return 3;
  if (t->Start(QKTF_PLAYBACK | QKTF_NOMIXER, 0, 0) != S_OK) return 4;  // 100 ms, then the thread stops it
  t->Release();
  if (WaitForSingleObject(g_inStopMessage, 10000) != WAIT_OBJECT_0) return 5;
  if (Transport_Init(CleanupOnStop, 0, 0x30000000u, 0x2, nullptr, nullptr) != S_OK) return 6;
  const HRESULT last = Transport_Cleanup();
  CloseHandle(g_inStopMessage);
  CoUninitialize();
  // The old transport's thread found nothing to clean up (the Init had taken it out); the new one
  // was there for the last cleanup.
  return g_threadCleanup.load() == E_UNEXPECTED && last == S_FALSE ? 0 : 7;
}

TEST(EngineLifecycle, CleanupFromTheTransportThreadWhileAnotherThreadInitialisesDoesNotDeadlock) {
  EXPECT_EQ(QkRunChild("cleanup_on_the_transport_thread_during_init", {}, 60000), 0);
}

}  // namespace
