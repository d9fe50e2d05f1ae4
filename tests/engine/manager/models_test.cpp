// The mixer manager and its driver models: default routing, lookups, enabled and preview-port
// settings, mixers made over a model, and the manager's flags.
#include "manager_fixture.h"

using namespace mgrtest;

namespace {

std::vector<std::string> ModelNames(IQKMixerManager* m) {
  std::vector<std::string> names;
  IEnumDriverModel* e = nullptr;
  if (m->EnumDriverModels(&e) != S_OK) return names;
  IMixerDriverModel* d = nullptr;
  while (e->Next(1, &d, nullptr) == S_OK) {
    WCHAR n[260] = {};
    d->GetName(n, 260);
    names.push_back(Utf8(n));
    d->Release();
  }
  e->Release();
  return names;
}

}  // namespace

TEST_F(ManagerTest, DefaultRoutingFollowsTheFlagsAndReachesMixersOnlyAsOutputs) {
  struct Case {
    DWORD flags;
    std::vector<DWORD> first;
  };
  // The classic class has two outputs.
  const Case cases[] = {
      {0x2, {0, 1, 0, 1, 0}},
      {0x2 | 0x10000, {0, 0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u}},
      {0x2 | 0x20000, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    IQKMixerManager* m = Manager(c.flags);
    DWORD values[30] = {};
    ASSERT_EQ(m->GetBusRouting(1, values, 30), S_OK) << c.flags;
    EXPECT_EQ(std::vector<DWORD>(values, values + 5), c.first) << c.flags;
    EXPECT_EQ(values[26], c.first[2]) << c.flags;  // the pattern holds to the 27th value
    EXPECT_EQ(values[27], 0u) << "past the record";
    EXPECT_EQ(m->GetBusRouting(2, values, 30), S_FALSE) << "no record for mode 2";
    m->Release();
  }
  // A mixer takes only outputs it has: a link plays where the pair it names plays.
  const DWORD linked[kQkRoutingValues] = {1, 0x80000000u, 0x80000001u, 7, 0};
  LONG safe[kQkRoutingValues];
  CQKMixerManager::SafeRouting(linked, 2, safe);
  EXPECT_EQ(std::vector<LONG>(safe, safe + 5), (std::vector<LONG>{1, 1, 1, 1, 0}));
  CQKMixerManager::SafeRouting(linked, 0, safe);
  EXPECT_EQ(std::vector<LONG>(safe, safe + 3), (std::vector<LONG>{0, 0, 0}));
}

TEST_F(ManagerTest, ModelsAreFoundByKindAndNameAndDisabledOnesAreSkipped) {
  IQKMixerManager* m = Manager(0x1 | 0x2);
  EXPECT_EQ(ModelNames(m), (std::vector<std::string>{"Microsoft Sound Mapper", "Windows Classic Wave Driver"}));
  IMixerDriverModel* d = nullptr;
  EXPECT_EQ(m->FindDriverModel(0, u"no such name", &d), S_OK) << "kind 0 matches by kind alone";
  DWORD kind = 99;
  d->GetKind(&kind);
  EXPECT_EQ(kind, 0u);
  IMixerDriverModel* viaFunction = nullptr;
  EXPECT_EQ(Mixer_GetDriverModel(0, u"", &viaFunction), E_UNEXPECTED) << "no transport, no manager";
  // The model knows its manager; the mixer's creator interface answers from the same registry.
  IQKMixerManager* back = nullptr;
  ASSERT_EQ(d->QueryInternalInterface(IID_IQKMixerManager, reinterpret_cast<void**>(&back)), S_OK);
  EXPECT_EQ(back, m);
  back->Release();
  EXPECT_EQ(d->SetEnabled(0), S_OK);
  EXPECT_EQ(d->IsEnabled(), S_FALSE);
  d->Release();
  EXPECT_EQ(ModelNames(m), (std::vector<std::string>{"Windows Classic Wave Driver"}));
  IMixerDriverModel* none = reinterpret_cast<IMixerDriverModel*>(1);
  EXPECT_EQ(m->FindDriverModel(4, u"no such name", &none), S_FALSE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(m->FindDriverModel(1, u"Windows Classic Wave Driver", &d), S_OK);
  // Preview port bounded by the outputs; names of ports; no MIDI model selected.
  EXPECT_EQ(d->SetPreviewPort(10), S_OK);
  DWORD port = 0;
  d->GetPreviewPort(&port);
  EXPECT_EQ(port, 1u);
  DWORD ins = 9, outs = 9;
  EXPECT_EQ(d->GetPortCounts(&ins, &outs), S_OK);
  EXPECT_EQ(ins * 10 + outs, 12u);
  WCHAR name[64] = {};
  EXPECT_EQ(d->GetPortName(1, FALSE, name, 64), S_OK);
  EXPECT_EQ(Utf8(name), "Out B");
  EXPECT_EQ(d->GetPortName(2, FALSE, name, 64), S_FALSE);
  DWORD index = 0;
  EXPECT_EQ(d->FindPort(&index, TRUE, u"In A"), S_OK);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(d->FindPort(&index, TRUE, u"in a"), QK_E_NOTFOUND) << "names compare with case";
  EXPECT_EQ(index, 0xFFFFFFFFu);
  EXPECT_EQ(m->FindPort(&index, TRUE, u"In A"), S_OK) << "the registry's inputs of every class";
  EXPECT_EQ(m->GetPortName(1, FALSE, name, 64), S_OK);
  EXPECT_EQ(Utf8(name), "Out A") << "after the mapper's output";
  EXPECT_EQ(m->FindPort(&index, FALSE, u"nothing"), QK_E_NOTFOUND);
  EXPECT_EQ(index, 0xFFFFFFFFu);
  kind = 0;
  EXPECT_EQ(d->GetMIDIModel(&kind, nullptr, 0), S_FALSE);
  EXPECT_EQ(kind, 6u);
  EXPECT_EQ(d->SelectMIDIModel(1), S_FALSE);
  d->Release();
  m->Release();
}

TEST_F(ManagerTest, MultiChannelCardsAreModelsOfTheirOwnAndDisabledOnesAreSkipped) {
  Configure("[waveout.0]\nname=Card A\nchannels=10\nbackend=null\n[waveout.1]\nname=Card B\nchannels=4\n"
            "backend=null\n");
  IQKMixerManager* m = Manager(0x8);  // the registry's multi-port class
  EXPECT_EQ(ModelNames(m), (std::vector<std::string>{"Card A", "Card B"}));
  IMixerDriverModel* d = nullptr;
  ASSERT_EQ(m->FindDriverModel(4, u"Card A", &d), S_OK);
  DWORD ins = 9, outs = 9;
  d->GetPortCounts(&ins, &outs);
  EXPECT_EQ(outs, 5u);
  EXPECT_EQ(d->IsEnabled(), E_UNEXPECTED) << "a device-level model";
  EXPECT_EQ(d->SetEnabled(0), S_OK);
  d->Release();
  EXPECT_EQ(ModelNames(m), (std::vector<std::string>{"Card B"}));
  m->Release();
}

TEST_F(ManagerTest, MixersMadeOverAModelOrByTypeHaveTheModelsOutputs) {
  IQKMixerManager* m = Manager(0x2);
  IMixerDriverModel* d = nullptr;
  ASSERT_EQ(m->FindDriverModel(1, nullptr, &d), S_OK);
  IQKMixer* mixer = nullptr;
  ASSERT_EQ(d->CreateMixer(&mixer, 1, 2, 1), S_OK);
  EXPECT_EQ(mixer->NumBusTypePorts(BUSTYPE_HARDWARE), 2);
  EXPECT_EQ(Mixer_GetMixerType(mixer), MIXERTYPE_STEREO);
  // The mixer asks its creator for the registry it does not hold itself.
  IAudioClasses* classes = nullptr;
  ASSERT_EQ(mixer->QueryAudioInterface(IID_IAudioClasses, reinterpret_cast<void**>(&classes)), S_OK);
  classes->Release();
  mixer->Release();
  EXPECT_EQ(d->CreateMixer(&mixer, 3, 6, 1), E_UNEXPECTED) << "a mixer has modes 1 and 2";
  EXPECT_EQ(mixer, nullptr);
  d->Release();
  // A mixer the host keeps longer than the manager still reaches the manager's registry.
  ASSERT_EQ(m->CreateMixerOfType(&mixer, 0, 0, 0), S_OK);
  m->Release();
  ASSERT_EQ(mixer->QueryAudioInterface(IID_IAudioClasses, reinterpret_cast<void**>(&classes)), S_OK);
  classes->Release();
  m->AddRef();
  EXPECT_EQ(mixer->Release(), 0u);
  // By type: 3 is a surround mixer of 6 channels (mode 2); its main bus plays to both outputs.
  ASSERT_EQ(m->CreateMixerOfType(&mixer, 3, 0, 0), S_OK);
  EMIXERTYPE type = MIXERTYPE_NONE;
  DWORD channels = 0;
  mixer->GetConfiguration(&type, &channels, nullptr, nullptr, nullptr);
  EXPECT_EQ(type, MIXERTYPE_SURROUND);
  EXPECT_EQ(channels, 6u);
  LONG routing[16] = {};
  DWORD pairs = 0;
  mixer->GetMainBusRouting(routing, &pairs);
  EXPECT_EQ(std::vector<LONG>(routing, routing + pairs), (std::vector<LONG>{0, 1, 0}));
  mixer->Release();
  m->Release();
}

TEST_F(ManagerTest, FlagsChooseTheAudioModelsAndTheMusicObject) {
  void* music = nullptr;
  IQKMixerManager* midiOnly = Manager(0x1000);
  EXPECT_EQ(ModelNames(midiOnly), std::vector<std::string>{});
  EXPECT_EQ(midiOnly->GetInterface(IID_IAudioClasses, &music), E_NOINTERFACE);
  ASSERT_EQ(midiOnly->GetInterface(IID_IDirectMusic, &music), S_OK);
  static_cast<IUnknown*>(music)->Release();
  midiOnly->Release();
  IQKMixerManager* audioOnly = Manager(0x1);
  EXPECT_EQ(audioOnly->GetInterface(IID_IDirectMusic, &music), E_NOINTERFACE);
  EXPECT_EQ(audioOnly->SupportsKind(16), S_OK);
  EXPECT_EQ(audioOnly->SupportsKind(1), S_FALSE);
  audioOnly->Release();
  // Audio asked for, but no class could be made: no model at all is a failure.
  IQKMixerManager* m = nullptr;
  ASSERT_EQ(CQKMixerManager_CreateInstance(IID_IQKMixerManager, reinterpret_cast<void**>(&m)), S_OK);
  EXPECT_EQ(m->Init(nullptr, 0x8), E_FAIL);  // the multi-port class, and no multi-channel card
  m->Release();
}
