// The MIDI driver-class registry and host helper, the manager's MIDI models, the FX/MIDI plain
// functions and the MIDI port activation kept in the settings.
#include <thread>

#include "engine/manager/qkenginestate.h"
#include "engine/manager/qkmidiclasses.h"
#include "manager_fixture.h"

using namespace mgrtest;

namespace {

// Adds a MIDI side to the shared fixture: three outputs whose names differ in length, so a lookup
// that lands on the wrong device shows, and one input.
class MidiRegistryTest : public ManagerTest {
 protected:
  // The base runs first because it makes the temporary directory and the "nodrivers" folder that
  // the next calls name.
  void SetUp() override {
    ManagerTest::SetUp();
    // An empty driver folder leaves the built-in classes alone in the registry, so the class
    // counts below don't depend on what the machine has installed.
    QkMIDIClasses_SetDriverFolder(Wide(Path("nodrivers")).c_str());
    Configure("[waveout.0]\nbackend=null\n[midiout.0]\nname=A\n[midiout.1]\nname=BB\n[midiout.2]\nname=CCC\n"
              "[midiin.0]\nname=In\n");
  }
  // The MIDI folder is reset before the base checks that no device was left open and deletes the
  // directory the folder lies in.
  void TearDown() override {
    QkMIDIClasses_SetDriverFolder(nullptr);
    ManagerTest::TearDown();
  }
};

// Gives the caller a reference to release, or null if creation failed. Init's result is not
// checked here, since a registry that admits no class answers S_FALSE and some tests want just
// that.
IMIDIClasses* Registry(DWORD flags) {
  IMIDIClasses* r = nullptr;
  EXPECT_EQ(CMIDIClasses_CreateInstance(IID_IMIDIClasses, reinterpret_cast<void**>(&r)), S_OK);
  if (r) r->Init(flags, nullptr, nullptr);
  return r;
}

TEST_F(MidiRegistryTest, BuiltInClassesAndLookups) {
  IMIDIClasses* r = Registry(0x3);
  ASSERT_NE(r, nullptr);
  IEnumMIDIDriverModel* kinds = nullptr;
  ASSERT_EQ(r->EnumDriverModels(&kinds), S_OK);
  // Filled with 9, which is neither expected kind, so a slot that Next leaves unwritten can't pass
  // for the mapper's 0.
  DWORD k[3] = {9, 9, 9};
  ULONG n = 0;
  // Three are asked for and two exist: a short fetch is still S_OK with the count in n. S_FALSE
  // comes once nothing is left, as the next call shows.
  EXPECT_EQ(kinds->Next(3, k, &n), S_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(k[0], 0u);  // the mapper first
  EXPECT_EQ(k[1], 1u);
  EXPECT_EQ(kinds->Next(1, k, nullptr), S_FALSE);
  kinds->Reset();
  // Skipping nothing answers S_FALSE and leaves the position alone, so the two classes can still
  // be skipped after it.
  EXPECT_EQ(kinds->Skip(0), S_FALSE);
  EXPECT_EQ(kinds->Skip(2), S_OK);
  kinds->Release();

  // A non-null start value shows that a failed lookup clears the pointer instead of leaving the
  // caller's old one.
  IMIDIOut* out = reinterpret_cast<IMIDIOut*>(1);
  EXPECT_EQ(r->FindOutput(u"nothing", &out), S_FALSE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(r->FindOutput(u"BB", &out), S_OK);
  ASSERT_NE(out, nullptr);
  // The ID is the device's place in the table: "BB" is midiout.1.
  EXPECT_EQ(out->GetDeviceID(), 1u);
  out->Release();
  IMIDIIn* in = nullptr;
  EXPECT_EQ(r->FindInput(u"In", &in), S_OK);
  in->Release();
  void* helper = nullptr;
  EXPECT_EQ(r->GetInterface(IID_IMIDIClassHostHelper, &helper), E_NOINTERFACE);  // none given
  r->Release();

  IMIDIClasses* none = Registry(0);
  // With no flags no class is admitted, and Init reports that as S_FALSE, not as an error.
  // Registry made the same call already, so this also shows that Init may be repeated on an empty
  // registry.
  EXPECT_EQ(none->Init(0, nullptr, nullptr), S_FALSE);
  none->Release();
}

// The names an enumerator of MIDI devices hands out (it is released).
template <class Enum, class Device>
std::vector<std::string> DeviceNames(Enum* e) {
  std::vector<std::string> found;
  Device* d = nullptr;
  // A null enumerator gives an empty list. d is set back to null in each round, so a Next that
  // succeeds without a device ends the loop instead of reusing the released one.
  while (e && e->Next(1, &d, nullptr) == S_OK && d) {
    WCHAR name[64] = {};
    d->GetDeviceName(name, 64);
    d->Release();
    d = nullptr;
    found.push_back(Utf8(name));
  }
  if (e) e->Release();
  return found;
}

// The transport lists the devices of the first class of kind 1 (the mapper, kind 0, comes first
// in the registry and is passed over); without such a class, or without the registry, none.
TEST_F(MidiRegistryTest, TransportListsTheDevicesOfTheFirstClassOfKindOne) {
  Configure("[waveout.0]\nbackend=null\n[midiout.0]\nname=Log Out\nbackend=log:" + Path("out.mid") +
            "\n[midiout.1]\nname=Second\n[midiin.0]\nname=Loop In\nbackend=loopback:0\n");
  // 0x1000 brings in the mapper and 0x2000 the class of kind 1. The second case therefore has a
  // registry but no devices to list, and the third has no registry in spite of its 0x2000.
  struct Case {
    DWORD transportFlags, mixerFlags;
    std::vector<std::string> outs, ins;
  } cases[] = {
      {0x30000000u, 0x2 | 0x1000 | 0x2000, {"Log Out", "Second"}, {"Loop In"}},
      {0x30000000u, 0x2 | 0x1000, {}, {}},  // the mapper alone
      {0x00000000u, 0x2 | 0x2000, {}, {}},  // no audio: no registries
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Transport_Init(nullptr, 0, c.transportFlags, c.mixerFlags, nullptr, nullptr), S_OK);
    // Both start as an invalid non-null value: DeviceNames calls through whatever is not null, so
    // the functions have to overwrite them even when they answer S_FALSE.
    IEnumMIDIOut* outs = reinterpret_cast<IEnumMIDIOut*>(1);
    IEnumMIDIIn* ins = reinterpret_cast<IEnumMIDIIn*>(1);
    EXPECT_EQ(Transport_EnumMIDIOut(&outs), c.outs.empty() ? S_FALSE : S_OK) << c.mixerFlags;
    EXPECT_EQ(Transport_EnumMIDIIn(&ins), c.ins.empty() ? S_FALSE : S_OK) << c.mixerFlags;
    EXPECT_EQ((DeviceNames<IEnumMIDIOut, IMIDIOut>(outs)), c.outs);
    EXPECT_EQ((DeviceNames<IEnumMIDIIn, IMIDIIn>(ins)), c.ins);
    // The transport is taken down in each round so that the next Transport_Init starts afresh with
    // its own flags.
    EXPECT_EQ(Transport_Cleanup(), S_FALSE);
  }
}

// A mixer made by a driver model with a selected MIDI model gets a port per device of the model's
// class, enabled as the model's activation flags say; without a selection it gets none.
TEST_F(MidiRegistryTest, ANewMixerGetsTheMIDIPortsOfTheSelectedModel) {
  ASSERT_EQ(Transport_Init(nullptr, 0, 0x30000000u, 0x2 | 0x2000, nullptr, nullptr), S_OK);
  // One flag per device in table order: "A" and "CCC" on, "BB" off.
  int outFlags[3] = {1, 0, 1}, inFlags[1] = {1};
  // The second argument picks the side, 0 for outputs and 1 for inputs. The flags are set before
  // any mixer is made, because a new mixer's ports take their state from them.
  ASSERT_EQ(MIDIMixer_SetActiveMIDIPorts(1, 0, outFlags, 3), S_OK);
  ASSERT_EQ(MIDIMixer_SetActiveMIDIPorts(1, 1, inFlags, 1), S_OK);
  IMixerDriverModel* model = nullptr;
  ASSERT_EQ(Mixer_GetDriverModel(1, nullptr, &model), S_OK);
  // Writes the port states as text, playback ports before the slash and record ports after it. The
  // flags above give "101/1", and a mixer without ports gives "/".
  auto enabled = [](IQKMixer* mixer) {
    std::string states;
    IEnumMIDIMixerIn* playback = nullptr;
    if (mixer->EnumMIDIPlaybackPorts(&playback) == S_OK) {
      IQKMIDIMixerIn* p = nullptr;
      while (playback->Next(1, &p, nullptr) == S_OK) {
        states += p->IsEnabled() == S_OK ? '1' : '0';
        p->Release();
      }
      playback->Release();
    }
    states += '/';
    IEnumMIDIMixerOut* record = nullptr;
    if (mixer->EnumMIDIRecordPorts(&record) == S_OK) {
      IQKMIDIMixerOut* p = nullptr;
      while (record->Next(1, &p, nullptr) == S_OK) {
        states += p->IsDisabled() == S_OK ? '1' : '0';  // 0 (S_OK) when enabled
        p->Release();
      }
      record->Release();
    }
    return states;
  };
  IQKMixer* plain = nullptr;
  ASSERT_EQ(model->CreateMixer(&plain, 1, 2, 1), S_OK);
  EXPECT_EQ(enabled(plain), "/");
  // A count of 0 shows that neither the model nor its manager kept a reference to the mixer.
  EXPECT_EQ(plain->Release(), 0u);

  ASSERT_EQ(model->SelectMIDIModel(1), S_OK);
  IQKMixer* mixer = nullptr;
  ASSERT_EQ(model->CreateMixer(&mixer, 1, 2, 1), S_OK);
  EXPECT_EQ(enabled(mixer), "101/1");
  // Ports come in device order, so the first playback port is that of midiout.0, named "A".
  IQKMIDIMixerIn* first = nullptr;
  IEnumMIDIMixerIn* playback = nullptr;
  ASSERT_EQ(mixer->EnumMIDIPlaybackPorts(&playback), S_OK);
  ASSERT_EQ(playback->Next(1, &first, nullptr), S_OK);
  playback->Release();
  WCHAR name[64] = {};
  first->GetDeviceName(name, 64);
  EXPECT_EQ(Utf8(name), "A");
  first->Release();
  EXPECT_EQ(mixer->Release(), 0u);
  model->Release();
}

// The two built-in classes are the base count and each admitted library adds one: 0x8 lets in kind
// 2, and 0x10 with a subkind bit lets in kind 3, so the last case has 2 + 1 + 1 = 4.
TEST_F(MidiRegistryTest, DriverLibrariesAreAdmittedByKindAndFlags) {
  QkMIDIClasses_SetDriverFolder(Wide(QK_FAKEMIDI_DIR).c_str());
  struct Case {
    DWORD flags;
    size_t classes;
    bool kind2, kind3;
  } cases[] = {
      {0x3, 2, false, false},
      {0x3 | 0x8, 3, true, false},
      {0x3 | 0x10 | 0x1000, 3, false, true},
      {0x3 | 0x8 | 0x10 | 0x800, 4, true, true},
  };
  for (const Case& c : cases) {
    IMIDIClasses* r = Registry(c.flags);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(static_cast<CMIDIClasses*>(r)->Classes().size(), c.classes) << std::hex << c.flags;
    // Looks at the process's mappings and not just at the class list, so a library that was
    // refused but stayed loaded would fail here.
    EXPECT_EQ(Mapped("libqk_fakemidi_2"), c.kind2) << std::hex << c.flags;
    EXPECT_EQ(Mapped("libqk_fakemidi_3"), c.kind3) << std::hex << c.flags;
    r->Release();
    EXPECT_FALSE(Mapped("libqk_fakemidi_")) << "unloaded with the registry";
  }
}

// Needs no fixture, as Admits is a static rule over its arguments. Kind 2 needs 0x8. Kind 3 needs
// 0x10, the extension and a bit for its subkind: 0x100 for 0, 0x400 for 1, 0x200 for 2, and 0x800
// or 0x1000 for 5. Subkinds 3 and 4 are refused even with such bits set, while kind 7 passes with
// no flags at all.
TEST(MidiRegistryAdmission, KindsAndSubkinds) {
  struct Case {
    DWORD flags, kind;
    bool extension;
    DWORD subkind;
    bool admitted;
  } cases[] = {
      {0x0, 2, false, 0, false},   {0x8, 2, false, 0, true},   {0x10 | 0x1000, 3, true, 5, true},
      {0x10 | 0x800, 3, true, 5, true}, {0x1000, 3, true, 5, false}, {0x10 | 0x1F00, 3, true, 4, false},
      {0x10 | 0x100, 3, true, 0, true}, {0x10 | 0x100, 3, false, 0, false}, {0x10 | 0x400, 3, true, 1, true},
      {0x10 | 0x200, 3, true, 2, true}, {0x10 | 0x200, 3, true, 3, false}, {0x0, 7, false, 0, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CMIDIClasses::Admits(c.flags, c.kind, c.extension, c.subkind), c.admitted)
        << std::hex << c.flags << " kind " << c.kind << " subkind " << c.subkind;
}

// A host object that counts the relays it gets.
struct CountingHost : IMIDIClassHostHelper {
  // Atomic because one test below relays from a second thread.
  std::atomic<int> calls{0};
  // Hands out itself without counting. The object lives on the test's stack, so AddRef and Release
  // return fixed values and nothing is ever deleted.
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    *out = this;
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(SetHost)(IMIDIClassHostHelper*) override { return S_OK; }
// The result names the relay that was called: Relay10 returns 0x10A and Relay13 0x10D. These are
// success codes that can't be mistaken for the helper's own S_OK or S_FALSE.
#define QK_COUNT_RELAY(n, params) \
  STDMETHOD(Relay##n) params override { \
    ++calls;                          \
    return HRESULT(0x100 + n);        \
  }
  QK_COUNT_RELAY(1, (ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG))
  QK_COUNT_RELAY(2, (ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG))
  QK_COUNT_RELAY(3, (ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG))
  QK_COUNT_RELAY(4, (DWORD, ULONGLONG))
  QK_COUNT_RELAY(5, (ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG))
  QK_COUNT_RELAY(6, (DWORD, ULONGLONG, double))
  QK_COUNT_RELAY(7, (ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG))
  QK_COUNT_RELAY(8, (ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG))
  QK_COUNT_RELAY(9, (DWORD, ULONGLONG, DWORD, DWORD))
  QK_COUNT_RELAY(10, (ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG))
  QK_COUNT_RELAY(11, (DWORD, ULONGLONG, ULONGLONG, ULONGLONG))
  QK_COUNT_RELAY(12, (ULONGLONG, DWORD, ULONGLONG, ULONGLONG))
  QK_COUNT_RELAY(13, (ULONGLONG, ULONGLONG, IUnknown*, ULONGLONG))
#undef QK_COUNT_RELAY
};

TEST_F(MidiRegistryTest, ManagerModelsAndHostHelper) {
  IQKMixerManager* m = Manager(0x1 | 0x3000);
  ASSERT_NE(m, nullptr);
  IUnknown* e = nullptr;
  ASSERT_EQ(m->EnumMIDIDriverModels(&e), S_OK);
  e->Release();
  WCHAR name[64];
  EXPECT_EQ(m->GetMIDIModelName(1, name, 64), S_OK);
  EXPECT_EQ(Utf8(name), "MME MIDI Driver Class");
  EXPECT_EQ(m->GetMIDIPortName(1, 2, FALSE, name, 64), S_OK);
  EXPECT_EQ(Utf8(name), "CCC");
  // Three outputs have indexes 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(m->GetMIDIPortName(1, 3, FALSE, name, 64), S_FALSE);
  DWORD index = 0;
  EXPECT_EQ(m->FindMIDIPort(1, &index, FALSE, u"BB"), S_OK);
  EXPECT_EQ(index, 1u);
  // "BB" is an output, so the search among inputs fails and overwrites the index with 0xFFFFFFFF
  // instead of leaving the 1 found before.
  EXPECT_EQ(m->FindMIDIPort(1, &index, TRUE, u"BB"), S_FALSE);
  EXPECT_EQ(index, 0xFFFFFFFFu);
  DWORD count = 0;
  // A null flag array asks for the number of ports alone.
  EXPECT_EQ(m->GetActiveMIDIPorts(1, FALSE, nullptr, &count), S_OK);
  EXPECT_EQ(count, 3u);

  // The helper, as the manager makes it: no mixer, no host object.
  IMIDIClasses* r = nullptr;
  ASSERT_EQ(m->GetInterface(IID_IMIDIClasses, reinterpret_cast<void**>(&r)), S_OK);
  IMIDIClassHostHelper* helper = nullptr;
  ASSERT_EQ(r->GetInterface(IID_IMIDIClassHostHelper, reinterpret_cast<void**>(&helper)), S_OK);
  // Relays 4 and 13 are gated: without a mixer they answer S_FALSE. Relay 1 is not gated and
  // answers S_OK even with no host to pass the call to.
  EXPECT_EQ(helper->Relay4(1, 2), S_FALSE);
  EXPECT_EQ(helper->Relay13(1, 2, nullptr, 3), S_FALSE);
  EXPECT_EQ(helper->Relay1(1, 2, 3, 4), S_OK);
  CountingHost host;
  helper->SetHost(&host);
  EXPECT_EQ(helper->Relay10(1, 2, 3, 4), HRESULT(0x10A));
  EXPECT_EQ(helper->Relay6(1, 2, 0.5), S_FALSE);  // still gated
  // Relay10 alone got through. Relay6 was stopped at the gate and did not reach the host.
  EXPECT_EQ(host.calls.load(), 1);
  // The host is a local of this test, so the helper has to let go of it before the test returns.
  helper->SetHost(nullptr);
  helper->Release();
  r->Release();
  m->Release();
}

// A mixer of the manager hands the registry's helper its host and becomes the mixer of the
// manager's record (the record the Mixer_* functions set too), until it goes.
TEST_F(MidiRegistryTest, AMixerAttachesTheHelpersHostThroughItsManager) {
  IQKMixerManager* m = Manager(0x2 | 0x3000);
  ASSERT_NE(m, nullptr);
  // The concrete class gives access to ClearMIDIHostMixer, which serves as a probe: S_OK if the
  // record named this mixer, S_FALSE if not.
  auto* owner = static_cast<CQKMixerManager*>(m);
  IQKMixer* mixer = nullptr;
  ASSERT_EQ(m->CreateMixerOfType(&mixer, 0, 0, 0), S_OK);
  IMIDIClasses* r = nullptr;
  ASSERT_EQ(m->GetInterface(IID_IMIDIClasses, reinterpret_cast<void**>(&r)), S_OK);
  IMIDIClassHostHelper* helper = nullptr;
  ASSERT_EQ(r->GetInterface(IID_IMIDIClassHostHelper, reinterpret_cast<void**>(&helper)), S_OK);
  r->Release();

  CountingHost host;
  // The host travels as an integer, so it is cast to its interface first: the number has to be the
  // address of that interface.
  ASSERT_EQ(mixer->AttachMIDIHostHelper(reinterpret_cast<ULONGLONG>(static_cast<IMIDIClassHostHelper*>(&host))),
            S_OK);
  EXPECT_EQ(helper->Relay10(1, 2, 3, 4), HRESULT(0x10A)) << "the host was not given to the helper";
  EXPECT_EQ(owner->ClearMIDIHostMixer(mixer), S_OK) << "the record does not name the mixer";
  // The probe above also emptied the record, so the mixer is attached again before its release is
  // tested.
  ASSERT_EQ(mixer->AttachMIDIHostHelper(reinterpret_cast<ULONGLONG>(static_cast<IMIDIClassHostHelper*>(&host))),
            S_OK);
  // Keeps the address for the comparison below; the mixer itself is gone once Release returns 0.
  IQKMixer* gone = mixer;
  EXPECT_EQ(mixer->Release(), 0u);
  EXPECT_EQ(owner->ClearMIDIHostMixer(gone), S_FALSE) << "the record kept the mixer that went";
  // The host is still set at this point, so the refusal comes from the missing mixer.
  EXPECT_EQ(helper->Relay4(1, 2), S_FALSE);
  helper->SetHost(nullptr);
  helper->Release();

  // A manager without MIDI has the record but no registry: the request's failure comes back.
  IQKMixerManager* audioOnly = Manager(0x2);
  ASSERT_EQ(audioOnly->CreateMixerOfType(&mixer, 0, 0, 0), S_OK);
  EXPECT_EQ(mixer->AttachMIDIHostHelper(0), E_NOINTERFACE);
  mixer->Release();
  audioOnly->Release();
  m->Release();
}

// A relay on a device thread while a mixer that named itself in the helper lets go of its last
// reference: the relay never revives the mixer on its way out (which would destroy it twice),
// and once it is gone the relays find no mixer.
TEST_F(MidiRegistryTest, ARelayNeverRevivesAMixerThatIsGoing) {
  IQKMixerManager* m = Manager(0x2 | 0x3000);
  ASSERT_NE(m, nullptr);
  IMIDIClasses* r = nullptr;
  ASSERT_EQ(m->GetInterface(IID_IMIDIClasses, reinterpret_cast<void**>(&r)), S_OK);
  IMIDIClassHostHelper* helper = nullptr;
  ASSERT_EQ(r->GetInterface(IID_IMIDIClassHostHelper, reinterpret_cast<void**>(&helper)), S_OK);
  r->Release();
  CountingHost host;
  const auto hostValue = reinterpret_cast<ULONGLONG>(static_cast<IMIDIClassHostHelper*>(&host));
  std::atomic<bool> stop{false};
  // Keeps calling two gated relays, which have to look up the mixer each time, so that lookups
  // overlap with the releases in the loop below.
  std::thread relay([&] {
    while (!stop.load()) {
      helper->Relay4(1, 2);
      helper->Relay13(1, 2, nullptr, 3);
    }
  });
  for (int round = 0; round < 50; ++round) {
    IQKMixer* mixer = nullptr;
    ASSERT_EQ(m->CreateMixerOfType(&mixer, 0, 0, 0), S_OK);
    ASSERT_EQ(mixer->AttachMIDIHostHelper(hostValue), S_OK);
    mixer->Release();  // the relay thread may hold the last reference for a moment
  }
  stop = true;
  // The thread uses the helper until it ends, so it is joined before the helper is released.
  relay.join();
  EXPECT_EQ(helper->Relay4(1, 2), S_FALSE);
  helper->SetHost(nullptr);
  helper->Release();
  m->Release();
}

// A mixer whose MIDI host attachment and suspension the test sets.
class GateMixer : public QkMixerDefaults {
 public:
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    *out = this;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  // Counts down but deletes nothing, as the mixers live on the test's stack.
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(IsMIDIHostAttached)() override { return attached ? S_OK : S_FALSE; }
  STDMETHOD(IsSuspended)() override { return suspended ? S_OK : S_FALSE; }
  // The initial 1 is the test's own reference; a final count other than 1 means that a relay or
  // Mixer_SetActive took and released unevenly.
  std::atomic<ULONG> refs{1};
  // Plain bools are enough: they are changed only while no relay thread is running.
  bool attached = true, suspended = false;
};

TEST_F(MidiRegistryTest, TheActiveMixerGatesTheHelpersRelays) {
  IQKMixerManager* m = Manager(0x1 | 0x2000);
  ASSERT_NE(m, nullptr);
  // The swap installs m together with the reference the test holds and returns the manager it
  // replaces, which is then the test's to release. That is why m is not released directly here;
  // the last swap takes it back out.
  if (IQKMixerManager* old = qkengine::SwapManager(m)) old->Release();
  IMIDIClasses* r = nullptr;
  ASSERT_EQ(Mixer_QueryAudioInterface(IID_IMIDIClasses, reinterpret_cast<void**>(&r)), S_OK);
  IMIDIClassHostHelper* helper = nullptr;
  ASSERT_EQ(r->GetInterface(IID_IMIDIClassHostHelper, reinterpret_cast<void**>(&helper)), S_OK);
  r->Release();
  CountingHost host;
  helper->SetHost(&host);
  GateMixer mixer;
  EXPECT_EQ(helper->Relay4(1, 2), S_FALSE) << "no active mixer";
  Mixer_SetActive(&mixer);
  EXPECT_EQ(helper->Relay4(1, 2), HRESULT(0x104));
  EXPECT_EQ(helper->Relay13(1, 2, nullptr, 3), HRESULT(0x10D));
  // Each condition is broken alone and then restored, so each refusal has a single cause: first
  // suspension, then the missing host attachment.
  mixer.suspended = true;
  EXPECT_EQ(helper->Relay9(1, 2, 3, 4), S_FALSE);
  mixer.suspended = false;
  mixer.attached = false;
  EXPECT_EQ(helper->Relay11(1, 2, 3, 4), S_FALSE);
  mixer.attached = true;

  // Relays on other threads while the active mixer comes and goes: none calls a mixer that was
  // let go (the mixers' counts end where they started).
  GateMixer other;
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] {
      while (!stop.load()) helper->Relay12(1, 2, 3, 4);
    });
  // Goes round null, mixer and other. The last step is i = 1999, and 1999 % 3 is 1, so mixer is
  // still active when the loop ends.
  for (int i = 0; i < 2000; ++i) Mixer_SetActive(i % 3 == 0 ? nullptr : i % 3 == 1 ? &mixer : &other);
  stop = true;
  for (auto& c : callers) c.join();
  // Gives up the reference to the mixer left active by the loop; without this its count could not
  // be back at 1 below.
  Mixer_SetActive(nullptr);
  EXPECT_EQ(helper->Relay4(1, 2), S_FALSE) << "the helper kept the mixer made inactive";
  EXPECT_EQ(mixer.refs.load(), 1u);
  EXPECT_EQ(other.refs.load(), 1u);
  helper->SetHost(nullptr);
  helper->Release();
  if (IQKMixerManager* old = qkengine::SwapManager(nullptr)) old->Release();
}

// ---- the plain functions --------------------------------------------------------------------------
int g_prefCalls = 0;
// Checks that the callback gets a null mixer when none is active and that the caller's context
// arrives unchanged.
LONG CountPrefs(IQKMixer* mixer, ULONGLONG context, DWORD, void*) {
  EXPECT_EQ(mixer, nullptr);
  EXPECT_EQ(context, 77u);
  ++g_prefCalls;
  return 0;
}

class FxMixer : public QkMixerDefaults {
 public:
  // 31 is the largest number of FX ports at which one more bus may still be added; the test raises
  // it to 32 to meet the limit.
  LONG fx = 31;
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    *out = this;
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD_(LONG, NumBusTypePorts)(EBUSTYPE kind) override { return kind == BUSTYPE_FX ? fx : 1; }
  STDMETHOD(SetMIDIInputThru)(LONG) override { return S_OK; }
};

TEST_F(MidiRegistryTest, FunctionsWithAndWithoutAMixer) {
  EXPECT_EQ(Mixer_CanAddFXBus(), S_OK);
  EXPECT_EQ(Mixer_MIDISetInputThru(1), S_FALSE);
  EXPECT_EQ(Mixer_GetNumFXPortAssigments(), 0);
  // Starts non-null to show that the failing call clears the bus pointer. The name buffer below is
  // treated the other way: it keeps its "x".
  IQKMixerIn* bus = reinterpret_cast<IQKMixerIn*>(1);
  EXPECT_EQ(Mixer_GetValidFXPortAssigment(&bus, 5), S_FALSE);
  EXPECT_EQ(bus, nullptr);
  WCHAR name[8] = {u'x', 0};
  EXPECT_EQ(Mixer_GetValidFXPortAssigmentName(name, 8, 5), S_FALSE);
  EXPECT_EQ(name[0], u'x');
  IEnumMIDIMixerIn* ports = nullptr;
  EXPECT_EQ(MIDIMixer_EnumMixerMIDIIn(&ports), E_NOINTERFACE);
  // The counter is a global, so it is reset in case the test is run more than once in a process.
  g_prefCalls = 0;
  EXPECT_EQ(Mixer_SetMixerPrefs(&CountPrefs, 77), S_OK);
  EXPECT_EQ(g_prefCalls, 18);
  EXPECT_EQ(Mixer_RemoveAllFXSends(nullptr), S_FALSE);

  FxMixer mixer;
  Mixer_SetActive(&mixer);
  EXPECT_EQ(Mixer_CanAddFXBus(), S_OK);
  mixer.fx = 32;
  EXPECT_EQ(Mixer_CanAddFXBus(), S_FALSE);
  EXPECT_EQ(Mixer_MIDISetInputThru(1), S_OK);
  // The 32 FX ports do not enter this count; the mixer reports one port for each of the other bus
  // kinds.
  EXPECT_EQ(Mixer_GetNumFXPortAssigments(), 2);
  // The mixer is a local, so it must stop being the active one before the test returns.
  Mixer_SetActive(nullptr);
}

TEST_F(MidiRegistryTest, ActivationIsSavedAsAListAndReloaded) {
  IQKMixerManager* m = Manager(0x1 | 0x2000);
  ASSERT_NE(m, nullptr);
  if (IQKMixerManager* old = qkengine::SwapManager(m)) old->Release();
  HQKMETRIC settings = nullptr;
  ASSERT_EQ(QkMetric_Open(&settings, u"QkMidiTest", 1, u"Mixer"), S_OK);
  QkMixer_SetMIDISettings(settings);

  int flags[3] = {1, 1, 0};  // "A" and "BB"
  EXPECT_EQ(MIDIMixer_SetActiveMIDIPorts(1, 0, flags, 3), S_OK);  // saves
  HQKMETRIC midi = nullptr, model = nullptr;
  ASSERT_EQ(QkMetric_OpenSubKey(&midi, settings, u"MIDI"), S_OK);
  EXPECT_EQ(QkGetMetric(midi, 1006), 1u);
  ASSERT_EQ(QkMetric_OpenSubKey(&model, midi, u"MME MIDI Driver Class"), S_OK);
  // The length counts characters with all terminators: "A" and its end are 2, "BB" and its end are
  // 3, and the end of the list is 1.
  EXPECT_EQ(QkGetMetric(model, 1009), 6u);  // "A\0BB\0\0"

  int cleared[3] = {0, 0, 1};
  // Set through the manager, which changes the flags without saving them. The {1, 1, 0} read back
  // below can then only have come from the settings.
  ASSERT_EQ(m->SetActiveMIDIPorts(1, FALSE, reinterpret_cast<DWORD*>(cleared), 3), S_OK);
  EXPECT_EQ(LoadMIDIPortActivation(), 1);
  int got[3] = {};
  LONG count = 0;
  EXPECT_EQ(MIDIMixer_GetActiveMIDIPorts(1, 0, got, &count), S_OK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::vector<int>(got, got + 3), (std::vector<int>{1, 1, 0}));

  // A list naming only a device that is gone: the first device.
  const WCHAR stale[] = u"Gone\0";
  QkSetMetricMultiString(model, 1010, stale, 6);
  QkSetMetric(model, 1009, 6);
  EXPECT_EQ(LoadMIDIPortActivation(), 1);
  MIDIMixer_GetActiveMIDIPorts(1, 0, got, &count);
  EXPECT_EQ(std::vector<int>(got, got + 3), (std::vector<int>{1, 0, 0}));
  QkMetric_Close(model);
  QkMetric_Close(midi);
  // The mixer functions are told to drop the settings before the handle is closed, so that they
  // are not left with a closed one.
  QkMixer_SetMIDISettings(nullptr);
  QkMetric_Close(settings);
  if (IQKMixerManager* old = qkengine::SwapManager(nullptr)) old->Release();
}

TEST(MidiActivationList, Walk) {
  struct Names {
    // Plays the device lookup: "Z" gives an index far beyond the four flags, and an unknown name
    // gives 0xFFFFFFFF.
    static DWORD Find(void*, const WCHAR* name) {
      const std::u16string n(name);
      return n == u"A" ? 0 : n == u"BB" ? 1 : n == u"Z" ? 300 : 0xFFFFFFFFu;
    }
  };
  // Left uninitialised on purpose of the checks: the walk has to write all four flags, the zeros
  // included.
  DWORD flags[4];
  const WCHAR both[] = u"A\0BB\0";
  QkMIDIActivationFromList(both, 6, flags, 4, &Names::Find, nullptr);
  EXPECT_EQ(std::vector<DWORD>(flags, flags + 4), (std::vector<DWORD>{1, 1, 0, 0}));
  const WCHAR unterminated[] = {u'B', u'B'};  // no terminator: nothing read past the list
  // "BB" would be device 1, but without its terminator it does not count as a name. Nothing is
  // matched, so the first device is switched on.
  QkMIDIActivationFromList(unterminated, 2, flags, 4, &Names::Find, nullptr);
  EXPECT_EQ(std::vector<DWORD>(flags, flags + 4), (std::vector<DWORD>{1, 0, 0, 0}));
  const WCHAR beyond[] = u"Z\0";
  // Index 300 lies outside the four flags, so it is passed over without a write, and the first
  // device is again the fallback.
  QkMIDIActivationFromList(beyond, 3, flags, 4, &Names::Find, nullptr);
  EXPECT_EQ(std::vector<DWORD>(flags, flags + 4), (std::vector<DWORD>{1, 0, 0, 0}));
}

}  // namespace
