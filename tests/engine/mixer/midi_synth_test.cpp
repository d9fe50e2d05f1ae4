// The MIDI side of the synth busses: the Preview Synth and Metronome Synth with their ports and
// message codes, the preview MIDI port, a synth bus's instrument and the names it shows.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "fake_devices.h"

namespace {

class NamedSynth : public FakeSoftSynth {
 public:
  NamedSynth(CallRecorder* rec, std::u16string name, DWORD outputs = 1) : FakeSoftSynth(rec, std::move(name)) {
    m_iid = IID_IQKSoftSynthInfo;
    outputCount = outputs;
  }
};

struct SyPlayLog {
  std::mutex mu;
  std::vector<std::pair<DWORD, DWORD>> codes;  // code, port id
  static LONGLONG Callback(void*, DWORD code, ULONGLONG ctx, DWORD portId, LONGLONG, DWORD) {
    auto* self = reinterpret_cast<SyPlayLog*>(ctx);
    std::lock_guard<std::mutex> g(self->mu);
    self->codes.emplace_back(code, portId);
    return 0;
  }
};

class MidiSynthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), S_OK);
  }
  void TearDown() override {
    EXPECT_EQ(itf->Release(), 0u);
    for (auto* s : {&preview, &click, &piano, &organ}) EXPECT_EQ(s->Refs(), 1u);
  }
  static std::u16string SyText(IQKMixerIn* bus, bool device) {
    WCHAR b[64] = {};
    if (device) bus->GetDeviceName(b, 64);
    else bus->GetDisplayName(b, 64);
    return b;
  }
  CallRecorder rec;
  FakeAudioClass cls{&rec, 1, 0};
  NamedSynth preview{&rec, u"Pre"}, click{&rec, u"Click"}, piano{&rec, u"Piano"}, organ{&rec, u"Organ"};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  SyPlayLog log;
};

TEST_F(MidiSynthTest, PreviewAndMetronomeSynthPortsSpeakWithTheirOwnCodes) {
  EXPECT_EQ(itf->CreatePreviewSynth(nullptr), E_POINTER);
  ASSERT_EQ(itf->CreatePreviewSynth(&preview), S_OK);
  ASSERT_EQ(itf->CreateMetronomeSynth(&click), S_OK);
  ASSERT_NE(mixer->MetronomeBus(), nullptr);
  WCHAR name[64] = {};
  mixer->MetronomeBus()->GetName(name, 64);
  EXPECT_EQ(std::u16string(name), u"Metronome Synth");

  IQKMIDIMixerIn* port = nullptr;
  ASSERT_EQ(itf->GetPreviewMIDIPort(&port), S_OK);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->GetPortNumber(), -1);
  port->GetName(name, 64);
  EXPECT_EQ(std::u16string(name), u"Preview Synth");
  // A port the mixer does not own is refused; null returns to the Preview Synth's port.
  CMIDIMixIn stranger(nullptr, nullptr, 0);
  EXPECT_EQ(itf->SetPreviewMIDIPort(&stranger), E_INVALIDARG);
  EXPECT_EQ(itf->SetPreviewMIDIPort(nullptr), S_OK);
  IQKMIDIMixerIn* again = nullptr;
  ASSERT_EQ(itf->GetPreviewMIDIPort(&again), S_OK);
  EXPECT_EQ(again, port);
  again->Release();
  port->Release();

  // Connecting opens both special ports: the metronome's codes are offset by 56, the Preview
  // Synth's by 14.
  ASSERT_EQ(itf->AttachMIDIPorts(&SyPlayLog::Callback, reinterpret_cast<ULONGLONG>(&log)), S_OK);
  log.codes.clear();
  ASSERT_EQ(mixer->ConnectMIDIPorts(), S_OK);
  const std::vector<std::pair<DWORD, DWORD>> want = {
      {0, 0xFFFFFFFFu}, {56, 0xFFFFFFFFu}, {56, 0xFFFFFFFEu}, {14, 0xFFFFFFFFu}, {14, 0xFFFFFFFFu}};
  EXPECT_EQ(log.codes, want);
  EXPECT_EQ(mixer->State().midi.load() & 0x200u, 0x200u);
  log.codes.clear();
  mixer->DisconnectMIDIPorts();
  EXPECT_EQ(log.codes.back().first, 1u);
  EXPECT_EQ(mixer->State().midi.load() & 0x201u, 0u);
}

// A replacement Preview Synth whose port cannot open (the playback client refuses it) leaves no
// trace of the bus it replaced: the preview synth list, which the transport's preview walks,
// names no bus once there is none.
TEST_F(MidiSynthTest, AFailedReplacementOfThePreviewSynthForgetsTheOldBus) {
  ASSERT_EQ(itf->CreatePreviewSynth(&preview), S_OK);
  ASSERT_TRUE(mixer->PreviewSynthBusses() && mixer->PreviewSynthBusses()->itemCount == 1);
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  f.nChannels = 2;
  f.nSamplesPerSec = 48000;
  f.wBitsPerSample = 32;
  f.nBlockAlign = 8;
  f.nAvgBytesPerSec = 8 * 48000;
  ASSERT_EQ(itf->SetFormats(&f, &f), S_OK);
  ASSERT_EQ(itf->SetBufferInfo(100000, 4), S_OK);
  mixer->SetHostCallback([](_tmixercb*, DWORD, ULONGLONG, DWORD, void*, DWORD, void*, DWORD) -> LONGLONG { return 0; },
                          0);
  ASSERT_EQ(mixer->ConnectDevices(), S_OK);
  mixer->SetMIDIInputCallback([](void*, DWORD, ULONGLONG, DWORD, LONGLONG, DWORD) -> LONGLONG { return E_FAIL; }, 0);
  EXPECT_EQ(itf->CreatePreviewSynth(&piano), E_FAIL);
  mixer->SetMIDIInputCallback(nullptr, 0);
  mixer->DisconnectDevices();
  mixer->SetHostCallback(nullptr, 0);
  IQKMIDIMixerIn* port = nullptr;
  EXPECT_EQ(itf->GetPreviewMIDIPort(&port), S_FALSE);
  tQKLIST* list = mixer->PreviewSynthBusses();
  EXPECT_TRUE(list == nullptr || list->itemCount == 0);
}

// A cue of the devices that fails (here: the MIDI playback client refuses the cue) takes its
// cue-in-progress bit back and leaves processing on, as input monitoring had it: the devices do
// not stay silent until a stop.
TEST_F(MidiSynthTest, AFailedCueOfTheDevicesLeavesProcessingOn) {
  ASSERT_EQ(itf->SetProcessingEnabled(1), S_OK);
  mixer->State().mode.fetch_or(QKMODE_MONITORING);
  mixer->State().run.fetch_or(QKRUN_MIDI_PREPARED);
  mixer->SetMIDIInputCallback([](void*, DWORD code, ULONGLONG, DWORD, LONGLONG, DWORD) -> LONGLONG {
    return code == 4 ? E_FAIL : S_OK;
  }, 0);
  EXPECT_EQ(mixer->CueDevices(0, 1, nullptr), E_FAIL);
  mixer->SetMIDIInputCallback(nullptr, 0);
  EXPECT_EQ(mixer->State().mode.load() & (QKMODE_CUE_PROGRESS | QKMODE_CUED), 0u);
  EXPECT_NE(mixer->State().run.load() & QKRUN_PROCESSING, 0u);
  mixer->State().run.fetch_and(~QKRUN_MIDI_PREPARED);
  mixer->State().mode.fetch_and(~QKMODE_MONITORING);
}

TEST_F(MidiSynthTest, SynthBusInstrumentAndNames) {
  IQKMixerIn* bus = nullptr;
  ASSERT_EQ(itf->AddSynthBus(&piano, 1, &bus, 0), S_OK);
  // Without a display name of its own a synth bus shows its soft synth's name.
  EXPECT_EQ(SyText(bus, false), u"Piano");
  EXPECT_EQ(SyText(bus, true), u"Piano");
  bus->SetDisplayName(u"Keys");
  EXPECT_EQ(SyText(bus, false), u"Keys");
  EXPECT_EQ(SyText(bus, true), u"Piano");

  IUnknown* info = nullptr;
  ASSERT_EQ(bus->GetInstrumentInterface(&info), S_OK);
  EXPECT_EQ(info, static_cast<IUnknown*>(static_cast<IQKSoftSynth*>(&piano)));
  info->Release();
  ASSERT_EQ(bus->SetInstrument(&organ, 1), S_OK);
  EXPECT_EQ(SyText(bus, true), u"Organ");
  EXPECT_EQ(piano.Refs(), 1u);
  ASSERT_EQ(bus->SetInstrument(nullptr, 1), S_OK);
  info = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(bus->GetInstrumentInterface(&info), E_NOINTERFACE);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(SyText(bus, true), u"Keys");
  // Only synth busses take an instrument.
  IQKMixerIn* main = nullptr;
  ASSERT_EQ(itf->FindBus(&main, BUSTYPE_MAIN, 1), S_OK);
  EXPECT_EQ(main->SetInstrument(&organ, 0), E_UNEXPECTED);
  main->Release();
  bus->Release();
}

// The playback ports of the mixer as (port, soft synth it plays, bus it is bound to, enabled).
struct SyPortLine {
  CMIDIMixIn* port;
  IUnknown* synth;
  IQKMixerIn* bus;
  bool enabled;
  bool operator==(const SyPortLine& o) const {
    return synth == o.synth && bus == o.bus && enabled == o.enabled;
  }
};

std::vector<SyPortLine> SyPorts(CQKMixer* mixer) {
  std::vector<SyPortLine> out;
  const tQKLIST* list = mixer->MIDIPlaybackPorts();
  for (INT i = 0; list && i < list->itemCount; ++i) {
    CMIDIMixIn* p = reinterpret_cast<CMIDIMixIn**>(list->items)[i];
    out.push_back({p, p->Instrument(), p->SynthBus(), p->IsEnabled() == S_OK});
  }
  return out;
}

IUnknown* SyUnk(IQKSoftSynth* s) { return s; }

// A synth bus plays its soft synth through a port of its own, bound to it and enabled unless the
// synth asks for none; a new instrument takes the port over, and the port goes with the synth
// and with the bus.
TEST_F(MidiSynthTest, ASynthBusHasAPortOfItsOwnWhileItHasItsSynth) {
  organ.portDisable = 1;
  IQKMixerIn* a = nullptr;
  IQKMixerIn* b = nullptr;
  ASSERT_EQ(itf->AddSynthBus(&piano, 1, &a, 0), S_OK);
  ASSERT_EQ(itf->AddSynthBus(&organ, 1, &b, 0), S_OK);
  EXPECT_EQ(SyPorts(mixer), (std::vector<SyPortLine>{{nullptr, SyUnk(&piano), a, true},
                                                     {nullptr, SyUnk(&organ), b, false}}));
  // The host sees the port through the enumerator, and the bus through the port.
  IEnumMIDIMixerIn* e = nullptr;
  ASSERT_EQ(itf->EnumMIDIPlaybackPorts(&e), S_OK);
  IQKMIDIMixerIn* first = nullptr;
  ASSERT_EQ(e->Next(1, &first, nullptr), S_OK);
  e->Release();
  IQKMixerIn* bound = nullptr;
  ASSERT_EQ(first->QueryBusInterface(IID_IQKMixerIn, reinterpret_cast<void**>(&bound)), S_OK);
  EXPECT_EQ(bound, a);
  bound->Release();
  first->Release();

  // A new instrument replaces the old one's port; none leaves none.
  ASSERT_EQ(a->SetInstrument(&click, 1), S_OK);
  EXPECT_EQ(SyPorts(mixer), (std::vector<SyPortLine>{{nullptr, SyUnk(&organ), b, false},
                                                     {nullptr, SyUnk(&click), a, true}}));
  EXPECT_EQ(piano.Refs(), 1u);
  ASSERT_EQ(a->SetInstrument(nullptr, 1), S_OK);
  EXPECT_EQ(SyPorts(mixer), (std::vector<SyPortLine>{{nullptr, SyUnk(&organ), b, false}}));

  // Removing the bus removes its port; every bus removed leaves none.
  ASSERT_EQ(itf->RemoveBus(b->GetRoutingId()), S_OK);
  EXPECT_TRUE(SyPorts(mixer).empty());
  ASSERT_EQ(a->SetInstrument(&piano, 1), S_OK);
  EXPECT_EQ(SyPorts(mixer).size(), 1u);
  ASSERT_EQ(itf->RemoveAllBusses(BUSTYPE_SYNTH), S_OK);
  EXPECT_TRUE(SyPorts(mixer).empty());
  EXPECT_EQ(piano.Refs(), 1u);
  a->Release();
  b->Release();
}

// RefreshSynthBus counts only a synth bus of this mixer and builds its ports again from what the
// synth says now.
TEST_F(MidiSynthTest, RefreshSynthBusRebuildsTheBussesPorts) {
  IQKMixerIn* bus = nullptr;
  ASSERT_EQ(itf->AddSynthBus(&piano, 1, &bus, 0), S_OK);
  IQKMixerIn* main = nullptr;
  ASSERT_EQ(itf->FindBus(&main, BUSTYPE_MAIN, 1), S_OK);
  EXPECT_EQ(itf->RefreshSynthBus(main), S_FALSE);
  EXPECT_EQ(itf->RefreshSynthBus(nullptr), S_FALSE);
  main->Release();

  piano.portDisable = 1;
  ASSERT_EQ(itf->RefreshSynthBus(bus), S_OK);
  EXPECT_EQ(SyPorts(mixer), (std::vector<SyPortLine>{{nullptr, SyUnk(&piano), bus, false}}));
  piano.portDisable = 0;
  ASSERT_EQ(itf->RefreshSynthBus(bus), S_OK);
  EXPECT_EQ(SyPorts(mixer), (std::vector<SyPortLine>{{nullptr, SyUnk(&piano), bus, true}}));

  // A bus that has left the mixer is not refreshed; without a synth there is nothing to refresh.
  const LONG id = bus->GetRoutingId();
  ASSERT_EQ(bus->SetInstrument(nullptr, 1), S_OK);
  EXPECT_EQ(itf->RefreshSynthBus(bus), S_FALSE);
  ASSERT_EQ(itf->RemoveBus(id), S_OK);
  EXPECT_EQ(itf->RefreshSynthBus(bus), S_FALSE);
  EXPECT_TRUE(SyPorts(mixer).empty());
  bus->Release();
}

// A soft synth of several members: each member plays through a port of its own; the synth's own
// port is there but disabled. Refreshing keeps that shape; removing the bus takes every port.
class GroupSynth : public NamedSynth {
 public:
  GroupSynth(CallRecorder* rec) : NamedSynth(rec, u"Ensemble"), group(rec, 2) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (out && IsEqualIID(riid, IID_IQKSoftSynthGroup)) {
      group.AddRef();
      *out = static_cast<IQKSoftSynthGroup*>(&group);
      return S_OK;
    }
    return NamedSynth::QueryInterface(riid, out);
  }
  FakeSoftSynthGroup group;
};

TEST_F(MidiSynthTest, AGroupSynthsMembersHavePortsOfTheirOwn) {
  GroupSynth ensemble(&rec);
  IQKMixerIn* bus = nullptr;
  ASSERT_EQ(itf->AddSynthBus(&ensemble, 1, &bus, 0), S_OK);
  IUnknown* m1 = SyUnk(ensemble.group.synths[0]);
  IUnknown* m2 = SyUnk(ensemble.group.synths[1]);
  const std::vector<SyPortLine> shape = {
      {nullptr, m1, bus, true}, {nullptr, m2, bus, true}, {nullptr, SyUnk(&ensemble), bus, false}};
  EXPECT_EQ(SyPorts(mixer), shape);
  ASSERT_EQ(itf->RefreshSynthBus(bus), S_OK);
  EXPECT_EQ(SyPorts(mixer), shape);

  // A plain instrument in its place: the members' ports go, the new synth's port comes.
  ASSERT_EQ(bus->SetInstrument(&piano, 1), S_OK);
  EXPECT_EQ(SyPorts(mixer), (std::vector<SyPortLine>{{nullptr, SyUnk(&piano), bus, true}}));
  ASSERT_EQ(bus->SetInstrument(&ensemble, 1), S_OK);
  EXPECT_EQ(SyPorts(mixer), shape);
  ASSERT_EQ(itf->RemoveBus(bus->GetRoutingId()), S_OK);
  EXPECT_TRUE(SyPorts(mixer).empty());
  EXPECT_EQ(ensemble.group.synths[0]->Refs(), 1u);
  EXPECT_EQ(ensemble.group.Refs(), 1u);
  EXPECT_EQ(ensemble.Refs(), 1u);
  bus->Release();
}

}  // namespace
