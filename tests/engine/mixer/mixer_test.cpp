// The mixer object: its tables, creation over a driver class or a device object, Init, the
// destruction order, the state tests and setters, names, and the operations that pass requests
// on to the device source.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerout.h"
#include "fake_devices.h"

namespace {

// The table position of a virtual member function (x86-64 C++ ABI: a pointer to a virtual member
// holds 1 + the byte offset of its slot).
template <class PMF>
int MixerSlotOf(PMF pmf) {
  // A pointer to a member function is two words in this ABI, the function part and an adjustment
  // of the object pointer. No cast turns it into integers, so the bytes are copied out.
  uintptr_t words[2];
  std::memcpy(words, &pmf, sizeof(words));
  // An even first word is the plain address of a non-virtual function. It has no slot, and -1
  // can't equal a table position.
  if ((words[0] & 1) == 0) return -1;
  // Slot 5 is stored as 1 + 5 * 8 = 41, and (41 - 1) / 8 gives 5 back.
  return static_cast<int>((words[0] - 1) / sizeof(void*));
}

// Pairs the position measured from the compiled class (slot) with the one written in the operation
// table (expected).
struct SlotCase {
  const char* name;
  int slot, expected;
};

// These four are handed to the QK_..._OPS lists, which expand them once per operation. They append
// to whatever is called v at the point of use, so a vector of SlotCase with that name has to be in
// scope. The result and args parameters are not used.
#define QK_MIXER_SLOT(slot, result, name, args) v.push_back({#name, MixerSlotOf(&IQKMixer::name), slot});
#define QK_MIXERIN_SLOT(slot, result, name, args) v.push_back({#name, MixerSlotOf(&IQKMixerIn::name), slot});
#define QK_MIXEROUT_SLOT(slot, result, name, args) v.push_back({#name, MixerSlotOf(&IQKMixerOut::name), slot});
#define QK_PROVIDER_SLOT(slot, result, name, args) \
  v.push_back({#name, MixerSlotOf(&IQKMixerDataProvider::name), slot});

// Every operation of the four tables stands at the position its table gives, the positions run
// without a gap, and each table has its full length.
TEST(Mixer, EveryOperationStandsAtItsTablePosition) {
  // The count is the full table length, including the three IUnknown operations that the lists
  // leave out.
  struct Table {
    const char* itf;
    std::vector<SlotCase> cases;
    int count;
  };
  std::vector<Table> tables(4);
  tables[0] = {"IQKMixer", {}, 185};
  tables[1] = {"IQKMixerIn", {}, 144};
  tables[2] = {"IQKMixerOut", {}, 59};
  tables[3] = {"IQKMixerDataProvider", {}, 6};
  {
    // Gives the macro its v; the braces let each of the four tables bind the name anew.
    auto& v = tables[0].cases;
    QK_IQKMIXER_OPS(QK_MIXER_SLOT)
  }
  {
    auto& v = tables[1].cases;
    QK_IQKMIXERIN_OPS(QK_MIXERIN_SLOT)
  }
  {
    auto& v = tables[2].cases;
    QK_IQKMIXEROUT_OPS(QK_MIXEROUT_SLOT)
  }
  {
    auto& v = tables[3].cases;
    QK_IQKMIXERDATAPROVIDER_OPS(QK_PROVIDER_SLOT)
  }
  for (const Table& t : tables) {
    // Positions 0 to 2 belong to QueryInterface, AddRef and Release, so a table of 185 must list
    // 182 operations. This is an ASSERT because a wrong count makes the position checks below
    // pointless.
    ASSERT_EQ(static_cast<int>(t.cases.size()), t.count - 3) << t.itf;
    for (size_t i = 0; i < t.cases.size(); ++i) {
      // Entry 0 has to be written as position 3, entry 1 as 4 and so on, which exposes a gap, a
      // duplicate or a swapped pair in the list. The next check then compares the written position
      // with the real one.
      EXPECT_EQ(t.cases[i].expected, static_cast<int>(i) + 3) << t.itf << " " << t.cases[i].name;
      EXPECT_EQ(t.cases[i].slot, t.cases[i].expected) << t.itf << " " << t.cases[i].name;
    }
  }
  // These interfaces are spot-checked by single operations: one slipped declaration ahead of a
  // checked operation moves its slot and fails here.
  EXPECT_EQ(MixerSlotOf(&IQKMixerHost::PostEvent), 3);
  EXPECT_EQ(MixerSlotOf(&IQKMixerHost::SetProperty), 4);
  EXPECT_EQ(MixerSlotOf(&IQKMixerOwner::QueryAudioInterface), 5);
  EXPECT_EQ(MixerSlotOf(&IQKMixerOwner::FindDriverModel), 19);
  EXPECT_EQ(MixerSlotOf(&IQKMixerOwner::HasMIDIHostRecord), 20);
  EXPECT_EQ(MixerSlotOf(&IQKMixerOwner::ClearMIDIHostMixer), 22);
  EXPECT_EQ(MixerSlotOf(&IMIDIClasses::GetInterface), 3);
  EXPECT_EQ(MixerSlotOf(&IMIDIClassHostHelper::SetHost), 3);
  EXPECT_EQ(MixerSlotOf(&IQKBusGraph::SetGraphOption), 40);
}

// What the destroy hooks saw, in order.
CallRecorder* g_destroyed = nullptr;
// The hooks are plain functions without a context argument, so they reach the running test's
// recorder through the global. The preview bus, kind 7 with id -3, is logged as "bus 7/-3".
void OnBusDestroyed(EBUSTYPE kind, LONG id) {
  if (g_destroyed) g_destroyed->Add("bus " + std::to_string(kind) + "/" + std::to_string(id));
}
// Narrows the name one character at a time, which keeps its meaning for ASCII names such as "In
// 1".
void OnPortDestroyed(LPCWSTR name) {
  if (g_destroyed == nullptr) return;
  std::string s = "port ";
  for (; *name; ++name) s += static_cast<char>(*name);
  g_destroyed->Add(s);
}

std::string Text(LPCWSTR w) {
  std::string s;
  for (; *w; ++w) s += static_cast<char>(*w);
  return s;
}

// One bus as name=type/routing id, for example "BUS C=3/1", so that a whole list can be compared
// in a single expectation that prints readably on failure.
std::string BusLine(IQKMixerIn* bus) {
  WCHAR name[64];
  EXPECT_EQ(bus->GetName(name, 64), S_OK);
  return Text(name) + "=" + std::to_string(bus->GetBusType()) + "/" + std::to_string(bus->GetRoutingId());
}

std::vector<std::string> BusLines(const tQKLIST* list) {
  std::vector<std::string> out;
  // The items of a tQKLIST are untyped here; the cast reads them as bus pointers, so pass only
  // lists of busses. A null list is not handled.
  for (INT i = 0; i < list->itemCount; ++i) out.push_back(BusLine(reinterpret_cast<IQKMixerIn**>(list->items)[i]));
  return out;
}

// Lets the tests watch destruction: the hooks write into the same recorder as the fakes, which
// puts bus, port and driver calls into one common order.
class MixerTest : public ::testing::Test {
 protected:
  // The hooks are static and outlast a single test, so they are set anew for each one. The
  // recorder goes in first, ready before a hook can run.
  void SetUp() override {
    g_destroyed = &rec;
    CQKBaseMixerIn::SetDestroyHook(OnBusDestroyed);
    CQKMixerOut::SetDestroyHook(OnPortDestroyed);
  }
  void TearDown() override {
    // Must happen before rec is destroyed with the fixture, or a bus destroyed later would log
    // into a dead recorder.
    CQKBaseMixerIn::SetDestroyHook(nullptr);
    CQKMixerOut::SetDestroyHook(nullptr);
    g_destroyed = nullptr;
  }
  // A mixer over the class with its first reference taken, as the creators do.
  IQKMixer* Shared(IAudioClass* cls, IQKMixerOwner* owner = nullptr) {
    // The new object starts without a reference; the QueryInterface below takes the first. That is
    // why the tests expect 0 from their one Release. The member mixer is an uncounted second view
    // of the same object and dangles after that Release.
    CQKMixer* m = CQKMixer::CQKMixerShared(owner, cls);
    mixer = m;
    IQKMixer* itf = nullptr;
    EXPECT_EQ(m->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    return itf;
  }
  CallRecorder rec;
  CQKMixer* mixer = nullptr;
};

TEST_F(MixerTest, InitBuildsHardwareBussesMasterMainBussesPreviewBusAndPorts) {
  // Two outputs and one input: the outputs become the two hardware busses, the input becomes the
  // one port.
  FakeAudioClass cls(&rec, 2, 1);
  IQKMixer* m = Shared(&cls);
  // The 3 asks for main busses besides the master, so the main list ends up with four entries.
  ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 3), S_OK);

  EXPECT_EQ(BusLines(mixer->HardwareBusses()), (std::vector<std::string>{"(None)=1/0", "(None)=1/1"}));
  // The master sits first in the main list with routing id 0, which leaves the ids from 1 up to
  // the requested busses.
  EXPECT_EQ(BusLines(mixer->MainBusses()),
            (std::vector<std::string>{"Master=2/0", "BUS C=3/1", "BUS D=3/2", "BUS E=3/3"}));
  // The preview bus is reached through its own accessor and appears in neither list; its negative
  // id keeps it apart from the ids counted up from 0.
  EXPECT_EQ(mixer->PreviewBus()->GetRoutingId(), -3);
  EXPECT_EQ(mixer->PreviewBus()->GetBusType(), BUSTYPE_PREVIEW);
  ASSERT_EQ(mixer->Ports()->itemCount, 1);
  WCHAR text[64];
  IQKMixerIn* hw0 = reinterpret_cast<IQKMixerIn**>(mixer->HardwareBusses()->items)[0];
  ASSERT_EQ(hw0->GetDisplayName(text, 64), S_OK);
  EXPECT_EQ(Text(text), "Out 1");
  ASSERT_EQ(m->GetName(text, 64), S_OK);
  EXPECT_EQ(Text(text), "Hardware Mixer");
  EXPECT_EQ(mixer->State().run.load() & QKRUN_INITIALISED, QKRUN_INITIALISED);
  EXPECT_EQ(mixer->Options() & QKOPT_HWBUSSES, QKOPT_HWBUSSES);

  EMIXERTYPE type{};
  DWORD channels = 0, pairs = 0;
  LONG mains = 0, fx = -1;
  // The main bus count comes back as 3, as given to Init: the master is not counted.
  EXPECT_EQ(m->GetConfiguration(&type, &channels, &pairs, &mains, &fx), S_OK);
  EXPECT_EQ(type, MIXERTYPE_STEREO);
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(pairs, 1u);
  EXPECT_EQ(mains, 3);
  EXPECT_EQ(fx, 0);
  // Callers may ask for just some of the values, since null is accepted for all five.
  EXPECT_EQ(m->GetConfiguration(nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
  // Reading the flag also clears it: the first call after Init sees the change, the second does
  // not.
  EXPECT_EQ(m->GetConfigChanged(), 1);
  EXPECT_EQ(m->GetConfigChanged(), 0);
  EXPECT_EQ(m->Release(), 0u);
}

// The last release: preview bus, the bus lists (main, hardware), the ports, then the driver class
// gets its operation 17 and is released; every device reference handed out came back.
TEST_F(MixerTest, LastReleaseDestroysInItsFixedOrder) {
  FakeAudioClass cls(&rec, 2, 1);
  IQKMixer* m = Shared(&cls);
  ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 3), S_OK);
  // Shows that the mixer really holds references to the class now, so the count of 1 at the end
  // proves they were given back.
  EXPECT_GT(cls.Refs(), 1u);
  // Drops what Init logged, leaving just the calls of the destruction.
  rec.Clear();
  EXPECT_EQ(m->Release(), 0u);
  // The master and main busses go in list order, 0 to 3, followed by the hardware busses 0 and 1.
  // The class is told to release its devices after the busses and the port are gone.
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"bus 7/-3", "bus 2/0", "bus 3/1", "bus 3/2", "bus 3/3", "bus 1/0",
                                                   "bus 1/1", "port In 1", "class.ReleaseDevices"}));
  EXPECT_EQ(cls.Refs(), 1u);
  for (auto* o : cls.outs) EXPECT_EQ(o->Refs(), 1u);
  EXPECT_EQ(cls.ins[0]->Refs(), 1u);
}

// A mixer over a device object: the device is enabled before its outputs are walked, offers its
// driver-model device, and gets its operation 7 after the driver-model device was let go.
TEST_F(MixerTest, DeviceObjectMixerUsesItsDriverModelDeviceAndDisablesTheDeviceLast) {
  // One output and two inputs this time, hence the two ports below.
  FakeAudioDevice device(&rec, 1, 2);
  CQKMixer* created = CQKMixer::CQKMixerForModel(nullptr, &device);
  ASSERT_NE(created, nullptr);
  // One reference is the fake's own, the other the mixer's: it fetches the driver-model device on
  // creation, before Init.
  EXPECT_EQ(device.dmd.Refs(), 2u);
  IQKMixer* m = nullptr;
  ASSERT_EQ(created->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&m)), S_OK);
  // With 0 main busses requested the master is still built, alone in the list.
  ASSERT_EQ(created->Init(MIXERTYPE_STEREO, 2, 0), S_OK);
  EXPECT_EQ(BusLines(created->MainBusses()), (std::vector<std::string>{"Master=2/0"}));
  EXPECT_EQ(created->Ports()->itemCount, 2);

  IUnknown* u = nullptr;
  // A successful query hands over a reference, which is released right away so that the counts at
  // the end come out at 1.
  ASSERT_EQ(m->QueryAudioInterface(IID_IDriverModelDevice, reinterpret_cast<void**>(&u)), S_OK);
  EXPECT_EQ(u, static_cast<IUnknown*>(&device.dmd));
  u->Release();
  ASSERT_EQ(m->QueryAudioInterface(IID_IAudioDevice, reinterpret_cast<void**>(&u)), S_OK);
  u->Release();
  // No owner: what the mixer does not hold is not there.
  u = reinterpret_cast<IUnknown*>(&device);
  // The pointer was set to something other than null just before, so the null check after this
  // call proves that a refusal clears it.
  EXPECT_EQ(m->QueryAudioInterface(IID_IAudioClass, reinterpret_cast<void**>(&u)), E_NOINTERFACE);
  EXPECT_EQ(u, nullptr);

  EXPECT_EQ(m->SetProcessingEnabled(1), S_OK);
  // Repeating a request that is already met doesn't reach the device again: the call list below
  // holds a single dmd.EnableProcessing(1).
  EXPECT_EQ(m->SetProcessingEnabled(1), S_OK);
  // Changes the fake's state behind the mixer's back. The list below shows that NotifyDevice
  // passes the notification on and sends no second EnableProcessing.
  device.dmd.processingState = 0;
  EXPECT_EQ(m->NotifyDevice(), S_OK);
  EXPECT_EQ(m->Release(), 0u);
  // The recorder also holds the destroyed busses and ports. Only entries that begin with "device."
  // or "dmd." are kept, so this test doesn't depend on the order of the others.
  std::vector<std::string> calls = rec.Calls();
  std::vector<std::string> device_calls;
  for (auto& c : calls)
    if (c.rfind("device.", 0) == 0 || c.rfind("dmd.", 0) == 0) device_calls.push_back(c);
  EXPECT_EQ(device_calls, (std::vector<std::string>{"device.Enable", "dmd.EnableProcessing(1)", "device.Notify",
                                                    "device.Disable"}));
  EXPECT_EQ(device.Refs(), 1u);
  EXPECT_EQ(device.dmd.Refs(), 1u);
}

// Processing follows the driver-model device's answer, not the request; without one, bit 0 of
// the argument.
TEST_F(MixerTest, ProcessingStateIsTheDriverModelDevicesAnswer) {
  // The two devices cover both sources of the state: one has a driver-model device that answers
  // "off" to everything, the other is built with false as its last argument and offers none.
  FakeAudioDevice refusing(&rec, 1, 0);
  refusing.dmd.refuseProcessing = true;
  FakeAudioDevice plainDevice(&rec, 1, 0, false);
  for (FakeAudioDevice* device : {&refusing, &plainDevice}) {
    CQKMixer* mx = CQKMixer::CQKMixerForModel(nullptr, device);
    // Stands in for the QueryInterface of the other tests: the creator returns the object without
    // a reference, and the Release at the end has to find exactly one.
    mx->AddRef();
    ASSERT_EQ(mx->Init(MIXERTYPE_STEREO, 2, 0), S_OK);
    rec.Clear();
    // S_OK comes back even when the device refuses, so success says nothing about whether
    // processing runs; the run word does.
    EXPECT_EQ(mx->SetProcessingEnabled(1), S_OK);
    bool refused = device == &refusing;
    // With the refusing device the bit stays clear after one recorded call. Without a driver-model
    // device the bit follows the argument and nothing is recorded.
    EXPECT_EQ(mx->State().run.load() & QKRUN_PROCESSING, refused ? 0u : QKRUN_PROCESSING);
    EXPECT_EQ(rec.Calls().size(), refused ? 1u : 0u);
    EXPECT_EQ(mx->SetProcessingEnabled(0), S_OK);
    EXPECT_EQ(mx->State().run.load() & QKRUN_PROCESSING, 0u);
    EXPECT_EQ(mx->Release(), 0u);
  }
}

TEST_F(MixerTest, InitFailuresLeaveADestroyableObject) {
  FakeAudioClass cls(&rec, 2, 1);
  // Both values lie outside the accepted types and are cast in on purpose. Init has to turn them
  // down, and the mixer must still go cleanly with its one Release.
  for (EMIXERTYPE bad : {static_cast<EMIXERTYPE>(0), static_cast<EMIXERTYPE>(3)}) {
    IQKMixer* m = Shared(&cls);
    EXPECT_EQ(mixer->Init(bad, 2, 1), E_UNEXPECTED);
    EXPECT_EQ(m->Release(), 0u);
  }
  // Neither class nor device, and no class registry to be had.
  IQKMixer* m = Shared(nullptr);
  // With neither class nor owner Init has nowhere to get devices from, which has a result of its
  // own, distinct from that of a bad type.
  EXPECT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), E_NOTIMPL);
  EXPECT_EQ(m->Release(), 0u);
  // A driver without outputs gives no master.
  FakeAudioClass empty(&rec, 0, 0);
  m = Shared(&empty);
  // The type is valid here; it is the lack of an output that makes Init fail.
  EXPECT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), E_UNEXPECTED);
  EXPECT_EQ(m->Release(), 0u);
  // The failed mixers gave back whatever they had taken: a reference kept after an early return
  // from Init would show here.
  EXPECT_EQ(cls.Refs(), 1u);
  EXPECT_EQ(empty.Refs(), 1u);
}

TEST_F(MixerTest, AFreshMixerReportsItsDefaults) {
  // No class and no Init, so everything read below comes from construction alone.
  IQKMixer* m = Shared(nullptr);
  EXPECT_EQ(m->IsConnected(), S_FALSE);
  EXPECT_EQ(m->IsPlaying(), S_FALSE);
  // 0x20900 is bits 8, 11 and 17. The test of the bit setters expects the same value once its
  // setters are switched off again.
  EXPECT_EQ(mixer->Options(), 0x20900u);
  EXPECT_EQ(mixer->State().mode.load(), QKMODE_RENDER_MARK);
  EMIXERTYPE type{};
  EXPECT_EQ(m->GetMixerType(&type), S_OK);
  EXPECT_EQ(type, MIXERTYPE_STEREO);
  WAVEFORMATEX mix{}, device{};
  EXPECT_EQ(m->GetFormat(&mix, &device), S_OK);
  EXPECT_EQ(device.nSamplesPerSec, 44100u);
  EXPECT_EQ(device.nBlockAlign, 4);
  // Only the device format has a default rate; the mix format reads 0 on a fresh mixer.
  EXPECT_EQ(mix.nSamplesPerSec, 0u);
  EXPECT_EQ(mixer->HostRecord().cbSize, 328u);
  // The record's pointer back to its mixer is not counted; otherwise the Release at the end of
  // this test could not return 0.
  EXPECT_EQ(mixer->HostRecord().pMixer, static_cast<IQKMixer*>(mixer));
  EXPECT_EQ(mixer->HostRecord().dRate, 1.0);
  IUnknown* u = reinterpret_cast<IUnknown*>(m);
  // The out pointer holds the mixer on entry, so finding null afterwards proves that the refusal
  // wrote it.
  EXPECT_EQ(m->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&u)), E_NOINTERFACE);
  EXPECT_EQ(u, nullptr);
  EXPECT_EQ(m->Release(), 0u);
}

// Each state test reads its bit(s) of its word; nothing else moves it.
TEST_F(MixerTest, StateTestsReadTheirBits) {
  IQKMixer* m = Shared(nullptr);
  // A reference to the live words, so setting a bit here is seen at once by the operations under
  // test.
  tQKMIXERSTATE& s = mixer->State();
  struct Case {
    const char* name;
    HRESULT (IQKMixer::*test)();
    std::atomic<DWORD>* word;
    DWORD bit;
  };
  // Two tests appear twice because either bit is enough for them: IsPlayPrepared takes 0x1 or
  // 0x800, IsRecording 0x2000 or 0x10000. Bits are shared as well: 0x10000 of the mode word
  // answers both IsRecording and IsPortMonitoring.
  const Case cases[] = {
      {"IsConnected", &IQKMixer::IsConnected, &s.mode, 0x1},
      {"IsPlayPrepared 0", &IQKMixer::IsPlayPrepared, &s.mode, 0x1},
      {"IsPlayPrepared 11", &IQKMixer::IsPlayPrepared, &s.mode, 0x800},
      {"IsHostAttached", &IQKMixer::IsHostAttached, &s.host, 0x1},
      {"ArePlaybackPortsAttached", &IQKMixer::ArePlaybackPortsAttached, &s.midi, 0x1},
      {"IsPlaying", &IQKMixer::IsPlaying, &s.mode, 0x8},
      {"IsRecording 13", &IQKMixer::IsRecording, &s.mode, 0x2000},
      {"IsRecording 16", &IQKMixer::IsRecording, &s.mode, 0x10000},
      {"IsMIDIHostAttached", &IQKMixer::IsMIDIHostAttached, &s.host, 0x2},
      {"IsPortMonitoring", &IQKMixer::IsPortMonitoring, &s.mode, 0x10000},
      {"IsMonitorActive", &IQKMixer::IsMonitorActive, &s.mode, 0x4000},
      {"AreAudioDevicesOpen", &IQKMixer::AreAudioDevicesOpen, &s.run, 0x8},
      {"IsRunning", &IQKMixer::IsRunning, &s.mode, 0x100000},
      {"IsPreviewMIDIRunning", &IQKMixer::IsPreviewMIDIRunning, &s.midi, 0x2000},
      {"HasOverrun", &IQKMixer::HasOverrun, &s.run, 0x200000},
      {"IsHostStreamOpen", &IQKMixer::IsHostStreamOpen, &s.host, 0x4},
      {"IsRunFlag22", &IQKMixer::IsRunFlag22, &s.run, 0x400000},
      {"IsRunFlag23", &IQKMixer::IsRunFlag23, &s.run, 0x800000},
  };
  for (const Case& c : cases) {
    // The whole word is saved and put back, which keeps default bits and stops one case from
    // leaking into the next. Bit 0x1 left over from IsConnected would make IsPlayPrepared fail its
    // S_FALSE check.
    DWORD before = c.word->load();
    // Tested before the bit is set, so an operation that answers S_OK regardless can't pass.
    EXPECT_EQ((m->*c.test)(), S_FALSE) << c.name;
    c.word->fetch_or(c.bit);
    EXPECT_EQ((m->*c.test)(), S_OK) << c.name;
    c.word->store(before);
  }
  EXPECT_EQ(m->Release(), 0u);
}

// Bit setters store bit 0 of their argument; their getters or tests read it back.
TEST_F(MixerTest, BitSettersStoreBitZero) {
  IQKMixer* m = Shared(nullptr);
  // The getters are callables because the settings are read back in different ways: from a raw
  // word, as a return value, through an out argument or as an S_OK test. Each is reduced to 0 or
  // 1.
  struct Case {
    const char* name;
    HRESULT (IQKMixer::*set)(DWORD);
    std::function<DWORD()> get;
  };
  const Case cases[] = {
      {"SetModeFlag", &IQKMixer::SetModeFlag, [&] { return (mixer->State().mode.load() >> 26) & 1; }},
      {"SetTrueRms", &IQKMixer::SetTrueRms, [&] { return m->GetTrueRms(); }},
      {"SetReverse",
       &IQKMixer::SetReverse,
       [&] {
         // Starts as 7, neither of the two expected values, so a GetReverse that leaves the
         // argument unwritten is caught.
         DWORD on = 7;
         EXPECT_EQ(m->GetReverse(&on), S_OK);
         return on;
       }},
      {"SetRunFlag22", &IQKMixer::SetRunFlag22, [&] { return DWORD(m->IsRunFlag22() == S_OK); }},
      {"SetRunFlag23", &IQKMixer::SetRunFlag23, [&] { return DWORD(m->IsRunFlag23() == S_OK); }},
      {"SetTransportMetronome", &IQKMixer::SetTransportMetronome,
       [&] { return DWORD(m->IsTransportMetronome() == S_OK); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.get(), 0u) << c.name;
    // 3 and 2 differ in bit 0 alone. A setter that took any non-zero value as "on" would pass with
    // 3 and fail with 2; one that stored the value whole would not read back as 1.
    EXPECT_EQ((m->*c.set)(3), S_OK) << c.name;
    EXPECT_EQ(c.get(), 1u) << c.name;
    EXPECT_EQ((m->*c.set)(2), S_OK) << c.name;  // bit 0 clear
    EXPECT_EQ(c.get(), 0u) << c.name;
  }
  // With the settings off again the options are back at their defaults, so no setter has left
  // another option bit changed.
  EXPECT_EQ(mixer->Options(), 0x20900u);
  EXPECT_EQ(m->GetReverse(nullptr), E_POINTER);
  // The meter mode is a value and not a switch: 2 is kept whole, where the bit setters above would
  // have stored 0.
  EXPECT_EQ(m->SetMeterMode(2), S_OK);
  EXPECT_EQ(m->GetMeterMode(), 2u);
  EXPECT_EQ(m->SetHostValue(77), S_OK);
  EXPECT_EQ(m->Release(), 0u);
}

TEST_F(MixerTest, NamesAreCutToTheirLimits) {
  IQKMixer* m = Shared(nullptr);
  std::u16string longName(300, u'x');
  // A repeating alphabet instead of one letter, so text that is shifted or taken from the wrong
  // place doesn't compare equal.
  for (int i = 0; i < 300; ++i) longName[i] = static_cast<char16_t>(u'a' + i % 26);
  ASSERT_EQ(m->SetName(longName.c_str()), S_OK);
  WCHAR buffer[300];
  ASSERT_EQ(m->GetName(buffer, 300), S_OK);
  // A name of 300 characters is cut to 258, yet the one of exactly 259 below is kept whole. Anyone
  // who changes the copy has to keep both results.
  EXPECT_EQ(std::u16string(buffer), longName.substr(0, 258));
  ASSERT_EQ(m->SetName(std::u16string(259, u'y').c_str()), S_OK);
  ASSERT_EQ(m->GetName(buffer, 300), S_OK);
  EXPECT_EQ(std::u16string(buffer).size(), 259u);
  // A null name is accepted and changes nothing; the 259 characters from before are still there.
  EXPECT_EQ(m->SetName(nullptr), S_OK);
  ASSERT_EQ(m->GetName(buffer, 300), S_OK);
  EXPECT_EQ(std::u16string(buffer).size(), 259u);

  ASSERT_EQ(m->SetName(u"Hardware Mixer"), S_OK);
  WCHAR small[10];
  // Filled with a marker so that characters the call doesn't write can't pass for a terminator.
  std::fill(std::begin(small), std::end(small), u'#');
  ASSERT_EQ(m->GetName(small, 10), S_OK);
  // Ten places hold nine characters and the terminator, so the cut falls right after the space.
  EXPECT_EQ(std::u16string(small), u"Hardware ");
  small[0] = u'#';
  // With no room even for a terminator nothing may be written. The call still succeeds, and the
  // marker shows that the buffer was left alone.
  EXPECT_EQ(m->GetName(small, 0), S_OK);
  EXPECT_EQ(small[0], u'#');
  EXPECT_EQ(m->GetName(nullptr, 5), E_POINTER);
  EXPECT_EQ(m->Release(), 0u);
}

// Requests the mixer does not hold go to the owner's operation 5, and the host window to the
// driver class.
TEST_F(MixerTest, UnknownAudioInterfacesGoToTheOwnerAndTheHostWindowToTheClass) {
  FakeAudioClass cls(&rec, 1, 0);
  FakeMixerOwner owner(&rec);
  // An answer unlike the usual E_NOINTERFACE, so its return below shows that the owner's result is
  // passed on unchanged.
  owner.answer = S_FALSE;
  IQKMixer* m = Shared(&cls, &owner);
  ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 0), S_OK);
  IUnknown* u = nullptr;
  // The mixer holds the class, so it answers this itself.
  ASSERT_EQ(m->QueryAudioInterface(IID_IAudioClass, reinterpret_cast<void**>(&u)), S_OK);
  EXPECT_EQ(u, static_cast<IUnknown*>(&cls));
  u->Release();
  rec.Clear();
  // This mixer was built over a class and has no device object, so the request goes on to the
  // owner, and the recorder shows that exactly one call arrived.
  EXPECT_EQ(m->QueryAudioInterface(IID_IAudioDevice, reinterpret_cast<void**>(&u)), S_FALSE);
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"owner.QueryAudioInterface"}));

  HWND window = reinterpret_cast<HWND>(uintptr_t{0x1234});
  EXPECT_EQ(m->SetHostWindow(window), S_OK);
  EXPECT_EQ(m->GetHostWindow(), window);
  // The class receives the window handle as its user data; the mixer's own getter reads the same
  // value.
  EXPECT_EQ(cls.GetUserData(), 0x1234u);
  EXPECT_EQ(m->Release(), 0u);
  EXPECT_EQ(owner.Refs(), 1u);
}

// An owner with a MIDI host-helper record, and the registry and helper it hands out.
class HelperOwner : public FakeUnknown<IQKMixerOwner> {
 public:
  class Helper : public FakeUnknown<IMIDIClassHostHelper> {
   public:
    explicit Helper(CallRecorder* rec) : FakeUnknown(IID_IMIDIClassHostHelper), m_rec(rec) {}
    HRESULT answer = S_OK;
    // Stored without a reference and never called through. The tests pass the made-up address
    // 0x1234, which would crash if anything here used it as an object.
    IMIDIClassHostHelper* host = nullptr;
    STDMETHOD(SetHost)(IMIDIClassHostHelper* h) override {
      m_rec->Add("helper.SetHost");
      host = h;
      return answer;
    }
// The relays exist so that the class can be instantiated. Their signatures differ, so the macro
// takes the parameter list as an argument.
#define QK_FAKE_RELAY(n, params) \
  STDMETHOD(Relay##n) params override { return E_NOTIMPL; }
    QK_FAKE_RELAY(1, (ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG))
    QK_FAKE_RELAY(2, (ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG))
    QK_FAKE_RELAY(3, (ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG))
    QK_FAKE_RELAY(4, (DWORD, ULONGLONG))
    QK_FAKE_RELAY(5, (ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG))
    QK_FAKE_RELAY(6, (DWORD, ULONGLONG, double))
    QK_FAKE_RELAY(7, (ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG))
    QK_FAKE_RELAY(8, (ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG))
    QK_FAKE_RELAY(9, (DWORD, ULONGLONG, DWORD, DWORD))
    QK_FAKE_RELAY(10, (ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG))
    QK_FAKE_RELAY(11, (DWORD, ULONGLONG, ULONGLONG, ULONGLONG))
    QK_FAKE_RELAY(12, (ULONGLONG, DWORD, ULONGLONG, ULONGLONG))
    QK_FAKE_RELAY(13, (ULONGLONG, ULONGLONG, IUnknown*, ULONGLONG))
#undef QK_FAKE_RELAY
   private:
    CallRecorder* m_rec;
  };
  class Registry : public FakeUnknown<IMIDIClasses> {
   public:
    Registry(CallRecorder* rec, Helper* helper) : FakeUnknown(IID_IMIDIClasses), m_rec(rec), m_helper(helper) {}
    // When false the registry turns the helper request down, which gives a test the failure one
    // step before the helper itself refuses.
    bool hasHelper = true;
    STDMETHOD(GetInterface)(REFIID riid, void** out) override {
      m_rec->Add("registry.GetInterface");
      *out = nullptr;
      if (!hasHelper || !IsEqualIID(riid, IID_IMIDIClassHostHelper)) return E_NOINTERFACE;
      // The reference belongs to the caller, so a mixer that forgets to release the helper leaves
      // its count above 1.
      m_helper->AddRef();
      *out = static_cast<IMIDIClassHostHelper*>(m_helper);
      return S_OK;
    }
    STDMETHOD(SetSettingsHandle)(HQKMETRIC) override { return E_NOTIMPL; }
    STDMETHOD(Init)(DWORD, IUnknown*, IQkProgress*) override { return E_NOTIMPL; }
    STDMETHOD(FindInput)(LPCWSTR, IMIDIIn**) override { return E_NOTIMPL; }
    STDMETHOD(FindOutput)(LPCWSTR, IMIDIOut**) override { return E_NOTIMPL; }
    STDMETHOD(EnumClasses)(IEnumMIDIClasses**) override { return E_NOTIMPL; }
    STDMETHOD(EnumDriverModels)(IEnumMIDIDriverModel**) override { return E_NOTIMPL; }

   private:
    CallRecorder* m_rec;
    Helper* m_helper;
  };

  explicit HelperOwner(CallRecorder* rec) : FakeUnknown(IID_IUnknown), helper(rec), registry(rec, &helper), m_rec(rec) {}
  bool hasRecord = true;
  // An uncounted pointer, like a real record would leave dangling if the mixer went without
  // calling ClearMIDIHostMixer.
  IQKMixer* recordMixer = nullptr;
  Helper helper;
  Registry registry;
  STDMETHOD(QueryAudioInterface)(REFIID riid, void** out) override {
    m_rec->Add("owner.QueryAudioInterface");
    *out = nullptr;
    // The class registry is the one interface this owner has to offer. The call is logged before
    // the check, so refused requests appear in the list too.
    if (!IsEqualIID(riid, IID_IMIDIClasses)) return E_NOINTERFACE;
    registry.AddRef();
    *out = static_cast<IMIDIClasses*>(&registry);
    return S_OK;
  }
  // Not recorded, which lets a test ask for an empty call list when there is no record.
  STDMETHOD(HasMIDIHostRecord)() override { return hasRecord ? S_OK : S_FALSE; }
  STDMETHOD(SetMIDIHostMixer)(IQKMixer* m) override {
    m_rec->Add("owner.SetMIDIHostMixer");
    recordMixer = m;
    return S_OK;
  }
  STDMETHOD(ClearMIDIHostMixer)(IQKMixer* m) override {
    m_rec->Add("owner.ClearMIDIHostMixer");
    // Clears the record for the mixer it names and no other, so one mixer going away can't wipe
    // another's entry.
    if (recordMixer != m) return S_FALSE;
    recordMixer = nullptr;
    return S_OK;
  }

 private:
  CallRecorder* m_rec;
};

// The helper gets the value as its host through the owner's registry; the owner's record then
// names the mixer, and lets go of it when the mixer goes. Failures come back unchanged and leave
// the record alone; every interface asked for is released.
TEST_F(MixerTest, AttachMIDIHostHelperHandsTheHelperItsHostAndNamesTheMixer) {
  FakeAudioClass cls(&rec, 1, 0);
  HelperOwner owner(&rec);
  IQKMixer* m = Shared(&cls, &owner);
  ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 0), S_OK);
  // Init may have made calls of its own; the checks below are about attaching alone.
  rec.Clear();

  owner.hasRecord = false;
  EXPECT_EQ(m->AttachMIDIHostHelper(0x1234), S_FALSE);
  EXPECT_TRUE(rec.Calls().empty()) << "no record: nothing is asked";
  owner.hasRecord = true;

  // Two failures in turn: first the registry has no helper, then the helper refuses the host. Each
  // code has to come back as it was given, and in both cases the record must not be written.
  owner.registry.hasHelper = false;
  EXPECT_EQ(m->AttachMIDIHostHelper(0x1234), E_NOINTERFACE);
  owner.registry.hasHelper = true;
  owner.helper.answer = E_ACCESSDENIED;
  EXPECT_EQ(m->AttachMIDIHostHelper(0x1234), E_ACCESSDENIED);
  EXPECT_EQ(owner.recordMixer, nullptr);
  rec.Clear();

  owner.helper.answer = S_OK;
  EXPECT_EQ(m->AttachMIDIHostHelper(0x1234), S_OK);
  // The record is written last, after the helper has accepted its host; that order is what keeps
  // it untouched when an earlier step fails.
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"owner.QueryAudioInterface", "registry.GetInterface",
                                                   "helper.SetHost", "owner.SetMIDIHostMixer"}));
  EXPECT_EQ(owner.helper.host, reinterpret_cast<IMIDIClassHostHelper*>(uintptr_t{0x1234}));
  EXPECT_EQ(owner.recordMixer, m);
  // Registry and helper are both back at 1, and this covers the failed attempts above as well as
  // the successful one.
  EXPECT_EQ(owner.registry.Refs(), 1u);
  EXPECT_EQ(owner.helper.Refs(), 1u);

  EXPECT_EQ(m->Release(), 0u);
  // The mixer's last Release has to call ClearMIDIHostMixer, as the owner holds no reference that
  // would keep the mixer alive.
  EXPECT_EQ(owner.recordMixer, nullptr) << "the record kept a mixer that went";
  EXPECT_EQ(owner.Refs(), 1u);
}

// The graph option: unchanged answers S_FALSE; a change is stored (no bus has a graph yet).
TEST_F(MixerTest, GraphOptionIsStoredOnceChanged) {
  FakeAudioClass cls(&rec, 1, 0);
  IQKMixer* m = Shared(&cls);
  ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 2), S_OK);
  // The option starts at 0, so setting 0 is no change.
  EXPECT_EQ(m->SetGraphOption(0), S_FALSE);
  EXPECT_EQ(m->SetGraphOption(5), S_OK);
  // Kept as a whole value: 5 comes back as 5, unlike the switches that store bit 0.
  EXPECT_EQ(m->GetGraphOption(), 5u);
  EXPECT_EQ(m->SetGraphOption(5), S_FALSE);
  EXPECT_EQ(m->Release(), 0u);
}

// The outer bracket on an idle mixer: Resume without Suspend is S_FALSE; nested suspensions keep
// it suspended until the last Resume.
TEST_F(MixerTest, SuspendAndResumeNest) {
  FakeAudioClass cls(&rec, 1, 0);
  IQKMixer* m = Shared(&cls);
  ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 0), S_OK);
  EXPECT_EQ(m->Resume(), S_FALSE);
  EXPECT_EQ(m->Suspend(), S_OK);
  EXPECT_EQ(m->Suspend(), S_OK);
  EXPECT_EQ(m->IsSuspended(), S_OK);
  // Two suspensions are open, so this Resume succeeds and brings the count from 2 to 1; the mixer
  // still reports itself suspended. The next one brings it to 0.
  EXPECT_EQ(m->Resume(), S_OK);
  EXPECT_EQ(m->IsSuspended(), S_OK);
  EXPECT_EQ(m->Resume(), S_OK);
  EXPECT_EQ(m->IsSuspended(), S_FALSE);
  // The inner bracket follows the same rule: an EndUpdate without a matching begin answers S_FALSE
  // and changes nothing that the Release below would notice.
  EXPECT_EQ(mixer->EndUpdate(), S_FALSE);
  EXPECT_EQ(m->Release(), 0u);
}

// Operations another part of the engine builds answer "not implemented" until then; the three
// table positions without an operation always do.
TEST_F(MixerTest, OperationsNotBuiltHereAnswerNotImplemented) {
  IQKMixer* m = Shared(nullptr);
  EXPECT_EQ(m->Reserved54(), E_NOTIMPL);
  EXPECT_EQ(m->Reserved124(), E_NOTIMPL);
  EXPECT_EQ(m->Reserved137(), E_NOTIMPL);
  // Before Init there are no bus lists to add to.
  IQKMixerIn* bus = nullptr;
  // The missing bus lists have to be reported as an error, with the out pointer left null so that
  // the caller has nothing to release.
  EXPECT_EQ(m->AddSynthBus(nullptr, 1, &bus, 0), E_UNEXPECTED);
  EXPECT_EQ(bus, nullptr);
  EXPECT_EQ(m->Release(), 0u);
}

}  // namespace
