// Bus management, routing and sends: creation and names, routing rules (no loop of any length),
// removal and re-routing, the send matrix under random changes, solo, lookups, enumerators,
// host events and snapshot records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "fake_devices.h"

namespace {

std::string RouteText(const WCHAR* s) {
  std::string out;
  for (; *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

std::string NameOf(IQKMixerIn* bus) {
  WCHAR b[64];
  bus->GetName(b, 64);
  return RouteText(b);
}

// The host's event interface: keeps (code, kind) of every event.
struct RecordingHost : IQKMixerHost {
  std::vector<std::pair<DWORD, EBUSTYPE>> events;
  std::atomic<LONG> refs{1};
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(PostEvent)(const void* event, ULONGLONG) override {
    auto* e = static_cast<const tQKMIXERBUSEVENT*>(event);
    EXPECT_TRUE(IsEqualGUID(e->id, QKMIXER_EVENT_BUS));
    events.emplace_back(e->dwCode, e->eBusType);
    return S_OK;
  }
  STDMETHOD(SetProperty)(REFGUID, LONGLONG, DWORD, const void*) override { return S_OK; }
};

constexpr LONG kBus = static_cast<LONG>(0x80000000u);

class RoutingTest : public ::testing::Test {
 protected:
  void Make(int outputs, int inputs, DWORD channels, DWORD busses) {
    cls = std::make_unique<FakeAudioClass>(&rec, outputs, inputs);
    mixer = CQKMixer::CQKMixerShared(nullptr, cls.get());
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, channels, busses), S_OK);
  }
  void TearDown() override {
    if (itf) {
      EXPECT_EQ(itf->Release(), 0u);
    }
  }
  CQKVMixerIn* Main(LONG number) {
    IQKMixerIn* b = nullptr;
    if (mixer->FindBus(&b, number == 0 ? BUSTYPE_MASTER : BUSTYPE_MAIN, number) != S_OK) return nullptr;
    b->Release();  // the mixer's lists hold it
    return static_cast<CQKVMixerIn*>(b);
  }
  CQKVMixerIn* Listed(tQKLIST* list, INT i) { return reinterpret_cast<CQKVMixerIn**>(list->items)[i]; }

  CallRecorder rec;
  std::unique_ptr<FakeAudioClass> cls;
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
};

TEST_F(RoutingTest, BussesAreNumberedAndNamedInOrder) {
  Make(2, 1, 2, 3);
  std::vector<std::string> names;
  for (LONG n = 0; n <= 3; ++n) {
    ASSERT_NE(Main(n), nullptr) << n;
    EXPECT_EQ(Main(n)->GetRoutingId(), n);
    names.push_back(NameOf(Main(n)));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Master", "BUS C", "BUS D", "BUS E"}));
  IQKMixerIn *fx = nullptr, *in = nullptr;
  ASSERT_EQ(itf->AddFXBus(0, &fx), S_OK);
  ASSERT_EQ(itf->AddInputBus(kBus | 0, 0, &in), S_OK);
  EXPECT_EQ(NameOf(fx), "FX 1");
  EXPECT_EQ(NameOf(in), "Input B");
  // Renumbered in list order: main, input, FX.
  EXPECT_EQ(in->GetRoutingId(), 4);
  EXPECT_EQ(fx->GetRoutingId(), 5);
  fx->Release();
  in->Release();
  // The 26th item of the main list takes the letter 'a'.
  for (int i = 0; i < 22; ++i) ASSERT_EQ(itf->AddBus(0x80000000u, nullptr), S_OK);
  EXPECT_EQ(NameOf(Listed(mixer->MainBusses(), 25)), "BUS a");
  EXPECT_EQ(itf->NumBusTypePorts(BUSTYPE_MAIN), 25);
  EXPECT_EQ(itf->RemoveAllBusses(BUSTYPE_MAIN), S_OK);
  EXPECT_EQ(itf->NumBusTypePorts(BUSTYPE_MAIN), 0);
  EXPECT_EQ(Main(0)->GetBusType(), BUSTYPE_MASTER);
  EXPECT_EQ(itf->RemoveAllBusses(BUSTYPE_MASTER), E_UNEXPECTED);
  EXPECT_EQ(itf->NumBusTypePorts(BUSTYPE_PREVIEW), 1);
}

TEST_F(RoutingTest, RoutingRefusesEveryLoopWhateverItsLength) {
  Make(2, 0, 2, 4);  // busses 1-4, all on the master
  struct Step {
    LONG bus, target;
    DWORD mask;
    HRESULT answer;
  } steps[] = {
      {1, kBus | 2, 3, S_OK},            // 1 -> 2
      {2, kBus | 1, 3, E_INVALIDARG},    // 2 -> 1 closes a loop of two
      {2, kBus | 3, 3, S_OK},            // 1 -> 2 -> 3
      {3, kBus | 4, 3, S_OK},            // 1 -> 2 -> 3 -> 4
      {4, kBus | 1, 3, E_INVALIDARG},    // a loop of four
      {4, kBus | 2, 3, E_INVALIDARG},    // of three
      {4, kBus | 4, 3, E_INVALIDARG},    // onto itself
      {4, kBus | 1, 12, E_INVALIDARG},   // through another channel pair just as well
      {4, 1, 3, S_OK},                   // hardware bus 1 is fine
      {0, kBus | 1, 3, S_OK},            // the master's targets are hardware busses: bus flag ignored
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.bus) + " -> " + std::to_string(s.target & 0x7FFFFFFF));
    CQKVMixerIn* b = Main(s.bus);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->IsRoutingRefused(s.target, s.mask), s.answer == S_OK ? 0 : 1);
    EXPECT_EQ(b->SetOutputRouting(s.target, s.mask), s.answer);
  }
  LONG id = 0;
  EXPECT_EQ(Main(4)->GetOutputRouting(&id, 3), S_OK);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(Main(4)->GetRouteTarget(3)->GetBusType(), BUSTYPE_HARDWARE);
  // A route on pair 1 counts as well: 3 -> 4 over pair 1 forbids 4 -> 3 over pair 0.
  ASSERT_EQ(Main(3)->SetOutputRouting(kBus | 0, 3), S_OK);
  ASSERT_EQ(Main(3)->SetRoute(Main(4), 12), S_OK);
  EXPECT_EQ(Main(4)->SetOutputRouting(kBus | 3, 3), E_INVALIDARG);
  EXPECT_EQ(Main(4)->SetOutputRouting(kBus | 2, 3), E_INVALIDARG);  // 2 -> 3 -> 4
}

TEST_F(RoutingTest, MasterPairsAndRoutesToIt) {
  Make(2, 0, 6, 1);
  // Pair i of the master goes to hardware bus min(i, last).
  LONG numbers[16] = {};
  DWORD count = 0;
  ASSERT_EQ(itf->GetMainBusRouting(numbers, &count), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::vector<LONG>(numbers, numbers + 3), (std::vector<LONG>{0, 1, 1}));
  EXPECT_EQ(Main(0)->IsMultichannel(), S_OK);
  const LONG swapped[3] = {1, 0, 0};
  EXPECT_EQ(itf->SetMainBusRouting(swapped), S_OK);
  itf->GetMainBusRouting(numbers, &count);
  EXPECT_EQ(std::vector<LONG>(numbers, numbers + 3), (std::vector<LONG>{1, 0, 0}));

  // A bus routed to the master with any mask feeds all its pairs.
  CQKVMixerIn* bus = Main(1);
  EXPECT_EQ(bus->OutputMask(), 0x3Fu);
  ASSERT_EQ(bus->SetOutputRouting(kBus | 0, 12), S_OK);
  EXPECT_EQ(bus->RouteCount(), 1);
  EXPECT_EQ(bus->RouteMaskAt(0), 0x3Fu);
  DWORD routes[4] = {};
  ASSERT_EQ(itf->GetBusRouting(routes, &count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(routes[0], 0x80000000u);
  // Away to a hardware bus: the master route goes first.
  ASSERT_EQ(bus->SetOutputRouting(1, 3), S_OK);
  EXPECT_EQ(bus->RouteCount(), 1);
  EXPECT_EQ(bus->OutputMask(), 3u);
  itf->GetBusRouting(routes, &count);
  EXPECT_EQ(routes[0], 1u);
  // Unrouting the master answers the success code 0x4E001 and keeps its other pairs.
  EXPECT_EQ(Main(0)->SetOutputRouting(-2, 3), 0x4E001);
  EXPECT_EQ(Main(0)->OutputMask(), 0x3Cu);
}

TEST_F(RoutingTest, RemovingABusReroutesWhatWentToIt) {
  Make(2, 1, 2, 2);
  RecordingHost host;
  mixer->SetHostInterface(&host);
  ASSERT_EQ(Main(2)->SetOutputRouting(1, 3), S_OK);  // bus 2 -> hardware 1
  ASSERT_EQ(Main(1)->SetOutputRouting(kBus | 2, 3), S_OK);  // bus 1 -> bus 2
  IQKMixerIn *in = nullptr, *fx = nullptr;
  ASSERT_EQ(itf->AddInputBus(kBus | 2, 0, &in), S_OK);
  ASSERT_EQ(itf->AddFXBus(2, &fx), S_OK);
  EXPECT_EQ(static_cast<CQKVMixerIn*>(fx)->GetRouteTarget(3), Main(2));
  LONG assigned = 0;
  EXPECT_EQ(itf->GetFXBusAssignment(fx->GetRoutingId(), &assigned), S_OK);
  EXPECT_EQ(assigned, 2);

  ASSERT_EQ(itf->RemoveBus(2), S_OK);
  EXPECT_EQ(itf->RemoveBus(2 + 100), S_FALSE);
  // The main bus goes to the master, the input bus and the FX bus to hardware bus 0.
  EXPECT_EQ(Main(1)->GetRouteTarget(3)->GetBusType(), BUSTYPE_MASTER);
  for (IQKMixerIn* bus : {in, fx}) {
    IQKMixerIn* target = static_cast<CQKVMixerIn*>(bus)->GetRouteTarget(3);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->GetBusType(), BUSTYPE_HARDWARE) << bus->GetBusType();
    EXPECT_EQ(target->GetRoutingId(), 0);
  }
  EXPECT_EQ(itf->NumBusTypePorts(BUSTYPE_MAIN), 1);
  EXPECT_EQ(in->GetRoutingId(), 2);  // renumbered
  EXPECT_EQ(host.events, (std::vector<std::pair<DWORD, EBUSTYPE>>{
                             {0x20000u, BUSTYPE_INPUT}, {0x20000u, BUSTYPE_FX}, {0x40000u, BUSTYPE_MAIN}}));
  // A bus removes itself through the mixer.
  EXPECT_EQ(fx->RemoveFromMixer(), S_OK);
  EXPECT_EQ(fx->GetRoutingId(), -1);
  EXPECT_EQ(host.events.back(), std::make_pair(0x40000u, BUSTYPE_FX));
  in->Release();
  fx->Release();
  mixer->SetHostInterface(nullptr);
  EXPECT_EQ(host.refs, 1);
}

// Audio leaving a bus never comes back to it over routes and sends.
bool Acyclic(CQKMixer* mixer) {
  std::vector<IQKMixerIn*> all;
  for (tQKLIST* l : {mixer->MainBusses(), mixer->InputBusses(), mixer->FxBusses(), mixer->SynthBusses()})
    for (INT i = 0; i < l->itemCount; ++i) all.push_back(reinterpret_cast<IQKMixerIn**>(l->items)[i]);
  for (IQKMixerIn* b : all) {
    auto* v = static_cast<CQKVMixerIn*>(b);
    for (INT r = 0; r < v->RouteCount(); ++r)
      if (v->RouteAt(r) && QkMixerBusReaches(v->RouteAt(r), b)) return false;
    for (INT s = 0; s < v->SendListCount(); ++s)
      if (QkMixerBusReaches(v->SendAt(s), b)) return false;
  }
  return true;
}

// Every route and send of a listed bus points at a listed bus, and every send has its record.
::testing::AssertionResult NothingDangles(CQKMixer* mixer) {
  std::set<IQKMixerIn*> live;
  for (tQKLIST* l : {mixer->HardwareBusses(), mixer->MainBusses(), mixer->InputBusses(), mixer->FxBusses()})
    for (INT i = 0; i < l->itemCount; ++i) live.insert(reinterpret_cast<IQKMixerIn**>(l->items)[i]);
  for (tQKLIST* l : {mixer->MainBusses(), mixer->InputBusses(), mixer->FxBusses()})
    for (INT i = 0; i < l->itemCount; ++i) {
      auto* v = reinterpret_cast<CQKVMixerIn**>(l->items)[i];
      for (INT r = 0; r < v->RouteCount(); ++r)
        if (!live.count(v->RouteAt(r))) return ::testing::AssertionFailure() << NameOf(v) << ": route to a gone bus";
      for (INT r = 0; r < v->SendListCount(); ++r) {
        auto* t = static_cast<CQKVMixerIn*>(v->SendAt(r));
        if (!live.count(t)) return ::testing::AssertionFailure() << NameOf(v) << ": send to a gone bus";
        bool record = false;
        for (INT q = 0; q < t->InputRecordCount(); ++q) record |= t->InputRecordAt(q)->pSource == v;
        if (!record) return ::testing::AssertionFailure() << NameOf(v) << " -> " << NameOf(t) << ": no record";
      }
    }
  return ::testing::AssertionSuccess();
}

TEST_F(RoutingTest, RandomChangesKeepTheSendMatrixWholeAndLoopFree) {
  std::mt19937 rng(4711);
  for (int sequence = 0; sequence < 200; ++sequence) {
    SCOPED_TRACE("sequence " + std::to_string(sequence));
    Make(2, 1, 2, 2);
    for (int step = 0; step < 12; ++step) {
      LONG busses = itf->NumBusTypePorts(BUSTYPE_MAIN) + itf->NumBusTypePorts(BUSTYPE_INPUT) +
                    itf->NumBusTypePorts(BUSTYPE_FX);
      switch (rng() % 6) {
        case 0: itf->AddBus(rng() % 2 ? 0x80000000u | (rng() % 3) : rng() % 2, nullptr); break;
        case 1: itf->AddFXBus(static_cast<LONG>(rng() % 3), nullptr); break;
        case 2: itf->AddInputBus(rng() % 3 == 0 ? -2 : static_cast<LONG>(0x80000000u | (rng() % 3)), 0, nullptr); break;
        case 3:
          if (busses > 0) itf->RemoveBus(1 + static_cast<LONG>(rng() % busses));
          break;
        default: {
          // Route a random main, input or FX bus somewhere.
          tQKLIST* lists[] = {mixer->MainBusses(), mixer->InputBusses(), mixer->FxBusses()};
          tQKLIST* l = lists[rng() % 3];
          if (l->itemCount == 0) break;
          CQKVMixerIn* b = Listed(l, static_cast<INT>(rng() % l->itemCount));
          if (b->GetBusType() == BUSTYPE_MASTER) break;
          LONG target = rng() % 2 ? static_cast<LONG>(0x80000000u | (rng() % 5)) : static_cast<LONG>(rng() % 2);
          DWORD mask = rng() % 4 ? 3u : 12u;
          HRESULT hr = b->SetOutputRouting(target, mask);
          EXPECT_TRUE(SUCCEEDED(hr) || hr == E_INVALIDARG || hr == E_NOINTERFACE) << std::hex << hr;
          break;
        }
      }
      ASSERT_TRUE(NothingDangles(mixer)) << "step " << step;
      ASSERT_TRUE(Acyclic(mixer)) << "step " << step;
    }
    // Every allowed sender -> target pair carries a send at level 0.0; no other pair does.
    std::vector<CQKVMixerIn*> senders, targets;
    for (INT i = 1; i < mixer->MainBusses()->itemCount; ++i) {
      senders.push_back(Listed(mixer->MainBusses(), i));
      targets.push_back(Listed(mixer->MainBusses(), i));
    }
    for (INT i = 0; i < mixer->InputBusses()->itemCount; ++i) senders.push_back(Listed(mixer->InputBusses(), i));
    for (INT i = 0; i < mixer->FxBusses()->itemCount; ++i) targets.push_back(Listed(mixer->FxBusses(), i));
    for (CQKVMixerIn* s : senders)
      for (CQKVMixerIn* t : targets) {
        if (s == t) continue;
        bool allowed = mixer->IsSendRefused(s, t) == 0;
        ASSERT_EQ(s->IsSendTarget(t) == S_OK, allowed) << NameOf(s) << " -> " << NameOf(t);
        if (!allowed) continue;
        tQKINPUTRECORD r{};
        ASSERT_EQ(t->GetInputRecord(&r, s), S_OK);
        EXPECT_EQ(r.dLevel, 0.0);
      }
    // Every record's source still exists and still sends to the record's bus.
    for (CQKVMixerIn* t : targets)
      for (INT i = 0; i < t->InputRecordCount(); ++i) {
        auto* s = static_cast<CQKVMixerIn*>(t->InputRecordAt(i)->pSource);
        EXPECT_NE(std::find(senders.begin(), senders.end(), s), senders.end());
        EXPECT_EQ(s->IsSendTarget(t), S_OK);
      }
    ASSERT_EQ(itf->Release(), 0u);
    itf = nullptr;
  }
}

TEST_F(RoutingTest, SendsLevelsAndInputRecords) {
  Make(2, 1, 2, 2);
  IQKMixerIn* fx = nullptr;
  ASSERT_EQ(itf->AddFXBus(0, &fx), S_OK);
  // A new FX bus gets a send at 0.0 from every main bus.
  for (LONG n : {1, 2}) {
    EXPECT_EQ(Main(n)->IsSendTarget(fx), S_OK) << n;
    EXPECT_EQ(Main(n)->GetSendCount(), 1);
    EXPECT_EQ(Main(n)->GetSendLevel(BUSTYPE_FX, 0), 0.0);
  }
  EXPECT_EQ(fx->GetInputCount(), 2);
  EXPECT_EQ(Main(1)->SetSendLevel(BUSTYPE_FX, 0, 0.5), S_OK);
  EXPECT_EQ(Main(1)->SetSendFlags(BUSTYPE_FX, 0, 6), S_OK);
  EXPECT_EQ(Main(1)->SetSendParams(BUSTYPE_FX, 0, 0.25f, 7, 9), S_OK);
  EXPECT_EQ(Main(1)->GetSendLevel(BUSTYPE_FX, 0), 0.5);
  EXPECT_EQ(Main(2)->GetSendLevel(BUSTYPE_FX, 0), 0.0);
  EXPECT_EQ(Main(1)->GetSendFlags(BUSTYPE_FX, 0), 6u);
  float v = 0;
  DWORD p1 = 0, p2 = 0;
  EXPECT_EQ(Main(1)->GetSendParams(BUSTYPE_FX, 0, &v, &p1, nullptr), S_OK);
  EXPECT_EQ(Main(1)->GetSendParams(BUSTYPE_FX, 0, nullptr, nullptr, &p2), S_OK);
  EXPECT_EQ(v, 0.25f);
  EXPECT_EQ(p1, 7u);
  EXPECT_EQ(p2, 9u);
  EXPECT_EQ(Main(1)->GetSendLevel(BUSTYPE_FX, 5), 0.0);  // no such bus
  EXPECT_EQ(Main(1)->SetSendLevel(BUSTYPE_FX, 5, 1.0), E_NOINTERFACE);
  EBUSTYPE kind{};
  LONG index = -1;
  EXPECT_EQ(Main(1)->GetSend(0, &kind, &index), S_OK);
  EXPECT_EQ(kind, BUSTYPE_FX);
  EXPECT_EQ(Main(1)->GetSend(1, &kind, &index), S_FALSE);

  // A bus that goes to the hardware may receive sends from a bus on the master; not the reverse.
  ASSERT_EQ(Main(2)->SetOutputRouting(0, 3), S_OK);
  EXPECT_EQ(Main(1)->IsSendTarget(Main(2)), S_OK);
  EXPECT_EQ(Main(2)->IsSendTarget(Main(1)), S_FALSE);
  // Bus 2 to the hardware can no longer send to the FX bus that goes to the master.
  EXPECT_EQ(Main(2)->IsSendTarget(fx), S_FALSE);
  EXPECT_EQ(fx->GetInputCount(), 1);

  // Records of unknown sources: flags 1 on a bus, 0 on an FX bus, parameter 2 is 1.
  tQKINPUTRECORD r{};
  ASSERT_EQ(Main(2)->GetInputRecord(&r, fx), S_OK);
  EXPECT_EQ(r.dwFlags, 1u);
  EXPECT_EQ(r.dwParam2, 1u);
  EXPECT_EQ(r.dLevel, 0.0);
  ASSERT_EQ(fx->GetInputRecord(&r, Main(0)), S_OK);
  EXPECT_EQ(r.dwFlags, 0u);
  EXPECT_EQ(fx->RemoveInputRecord(Main(0)), S_OK);
  EXPECT_EQ(fx->RemoveInputRecord(Main(0)), S_FALSE);
  fx->Release();
}

TEST_F(RoutingTest, SoloSilencesWhatIsNotHeardThroughTheSoloedBus) {
  Make(2, 1, 2, 3);
  IQKMixerIn* in = nullptr;
  ASSERT_EQ(itf->AddInputBus(kBus | 1, 0, &in), S_OK);  // input -> bus 1
  ASSERT_EQ(Main(3)->SetOutputRouting(kBus | 1, 3), S_OK);  // bus 3 -> bus 1
  ASSERT_EQ(Main(1)->SetSolo(1), S_OK);
  struct Row {
    IQKMixerIn* bus;
    HRESULT muted;
    LONG second;
  } rows[] = {
      {Main(1), S_FALSE, 0},  // soloed
      {Main(0), S_FALSE, 1},  // carries it to the hardware
      {Main(2), S_OK, 0},     // unrelated
      {Main(3), S_FALSE, 0},  // feeds it
      {in, S_FALSE, 0},       // feeds it
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(NameOf(row.bus));
    EXPECT_EQ(row.bus->IsMuted(), row.muted);
    EXPECT_EQ(static_cast<CQKVMixerIn*>(row.bus)->SecondCount(), row.second);
  }
  // Two soloed busses: each is heard.
  ASSERT_EQ(Main(2)->SetSolo(1), S_OK);
  EXPECT_EQ(Main(2)->IsMuted(), S_FALSE);
  EXPECT_EQ(Main(0)->SecondCount(), 2);
  // No solo left: nobody is muted by it.
  Main(1)->SetSolo(0);
  Main(2)->SetSolo(0);
  for (const Row& row : rows) EXPECT_EQ(row.bus->IsMuted(), S_FALSE);
  // SetSecondSolo on a hardware bus stores the bit and answers S_OK.
  IQKMixerIn* hw = nullptr;
  ASSERT_EQ(itf->FindBus(&hw, BUSTYPE_HARDWARE, 0), S_OK);
  EXPECT_EQ(hw->SetSecondSolo(1), S_OK);
  EXPECT_EQ(hw->IsSecondSolo(), S_OK);
  hw->Release();
  in->Release();
}

TEST_F(RoutingTest, LookupsEnumeratorsAndNames) {
  Make(2, 1, 2, 1);
  // Two hardware busses, the master, one bus and the preview bus: five.
  IEnumMixerIn* e = nullptr;
  ASSERT_EQ(itf->EnumMixerIn(&e), S_OK);
  IQKMixerIn* got[10] = {};
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(10, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 5u);
  std::vector<EBUSTYPE> kinds;
  for (ULONG i = 0; i < fetched; ++i) {
    kinds.push_back(got[i]->GetBusType());
    got[i]->Release();
  }
  EXPECT_EQ(kinds, (std::vector<EBUSTYPE>{BUSTYPE_HARDWARE, BUSTYPE_HARDWARE, BUSTYPE_MASTER, BUSTYPE_MAIN,
                                          BUSTYPE_PREVIEW}));
  EXPECT_EQ(e->Next(0, got, &fetched), S_FALSE);
  EXPECT_EQ(e->Reset(), S_OK);
  ASSERT_EQ(e->Next(1, got, &fetched), S_OK);
  EXPECT_EQ(got[0]->GetBusType(), BUSTYPE_HARDWARE);
  got[0]->Release();
  EXPECT_EQ(e->Skip(100), S_OK);
  EXPECT_EQ(e->Next(1, got, &fetched), S_FALSE);
  IEnumMixerIn* clone = nullptr;
  ASSERT_EQ(e->Clone(&clone), S_OK);
  ASSERT_EQ(clone->Next(1, got, &fetched), S_OK);
  got[0]->Release();
  clone->Release();
  e->Release();

  IEnumMixerOut* ports = nullptr;
  ASSERT_EQ(itf->EnumMixerOut(&ports), S_OK);
  IQKMixerOut* port = nullptr;
  EXPECT_EQ(ports->Next(4, &port, &fetched), S_OK);
  EXPECT_EQ(fetched, 1u);
  port->Release();
  EXPECT_EQ(ports->Next(1, &port, &fetched), S_FALSE);
  ports->Release();

  IQKMixerIn* b = nullptr;
  EXPECT_EQ(itf->FindBus(&b, static_cast<EBUSTYPE>(6), 0), E_NOINTERFACE);
  EXPECT_EQ(itf->GetBusByIndex(&b, BUSTYPE_FX, 0), E_NOINTERFACE);
  ASSERT_EQ(itf->GetBusByIndex(&b, BUSTYPE_MAIN, 0), S_OK);
  EXPECT_EQ(b->GetRoutingId(), 1);
  // Names through the chain: bus -> master -> hardware bus 0's device.
  WCHAR name[64];
  ASSERT_EQ(b->GetDeviceName(name, 64), S_OK);
  EXPECT_EQ(RouteText(name), "Out 1");
  ASSERT_EQ(b->GetInputName(name, 64), S_OK);
  EXPECT_EQ(RouteText(name), "Off");
  b->Release();
  ASSERT_EQ(itf->GetOutDeviceName(name, 64, BUSTYPE_OUTPUT_PORTS, 5), S_OK);
  EXPECT_EQ(RouteText(name), "In 1");

  // An input bus reads its port's name; unrouted it has no device.
  IQKMixerIn* in = nullptr;
  ASSERT_EQ(itf->AddInputBus(-2, 0, &in), S_OK);
  ASSERT_EQ(in->GetInputName(name, 64), S_OK);
  EXPECT_EQ(RouteText(name), "In 1");
  ASSERT_EQ(in->GetDeviceName(name, 64), S_OK);
  EXPECT_EQ(RouteText(name), "(None)");
  IQKMixerOut* p = nullptr;
  DWORD channel = 0;
  in->GetInputPort(&p, &channel);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(channel, 3u);
  // The bus is the port's client bus: what the port records is delivered to it.
  void* client = nullptr;
  EXPECT_EQ(p->GetClient(0, &client), S_OK);
  EXPECT_EQ(client, static_cast<void*>(in));
  // The same port with another channel only stores the channel; -2 takes the port away.
  EXPECT_EQ(in->SetInputPort(0, nullptr, 1), S_OK);
  in->GetInputPort(nullptr, &channel);
  EXPECT_EQ(channel, 1u);
  EXPECT_EQ(in->SetInputPort(-2, nullptr, 3), S_OK);
  EXPECT_EQ(p->GetClient(0, &client), S_FALSE);
  p->Release();
  ASSERT_EQ(in->GetInputName(name, 64), S_OK);
  EXPECT_EQ(RouteText(name), "Off");
  in->Release();
}

TEST_F(RoutingTest, OutputOffsetInFramesOfTheMixRate) {
  Make(1, 0, 2, 0);
  struct Row {
    DWORD rate;
    LONGLONG set, get;
  } rows[] = {
      {48000, 100000, 100000},  // 10 ms: 480 frames
      {44100, 1000, 907},       // 4.41 frames: stored as 4, read back as 907.03
      {48000, -5, -1},          // negative: none
      {0, 100000, 0},           // no mix rate
  };
  for (const Row& r : rows) {
    WAVEFORMATEX f{};
    f.nSamplesPerSec = r.rate;
    mixer->SetMixFormat(f);
    ASSERT_EQ(itf->SetOutputOffset(r.set), S_OK);
    EXPECT_EQ(itf->GetOutputOffset(), r.get) << r.rate << " " << r.set;
  }
}

TEST_F(RoutingTest, NotifyHostSendsTheBusEvent) {
  Make(1, 0, 2, 1);
  EXPECT_EQ(Main(1)->NotifyHost(3), S_FALSE);  // no host
  RecordingHost host;
  mixer->SetHostInterface(&host);
  EXPECT_EQ(Main(1)->NotifyHost(5), S_OK);
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(Main(1)->NotifyHost(3), S_OK);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0], std::make_pair(0x80100000u, BUSTYPE_MAIN));
  mixer->SetHostInterface(nullptr);
}

WAVEFORMATEX PcmFormat(WORD bits, WORD tag = 1) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = 2;
  f.nSamplesPerSec = 48000;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<WORD>(bits / 8 * 2);
  f.nAvgBytesPerSec = 48000 * f.nBlockAlign;
  return f;
}

TEST_F(RoutingTest, SnapshotsKeepBlocksInOrderWithoutGrowing) {
  Make(1, 0, 2, 1);
  mixer->SetBufferLayout(20000, 2);  // 2 ms: 48 frames per block
  CQKVMixerIn* bus = Main(1);
  const WAVEFORMATEX s16 = PcmFormat(16);
  bus->SetRouteTarget(nullptr);
  tQKSNAPSHOT early, late;
  QkSnapshot_Init(&early);
  QkSnapshot_Init(&late);
  ASSERT_EQ(QkSnapshot_Attach(&early, bus), S_OK);  // before preparation: reserved at Prepare
  std::vector<int16_t> block(2 * 48);
  EXPECT_EQ(bus->FeedSnapshots(&s16, block.data(), 0, 48), S_FALSE);  // no buffer yet: dropped
  EXPECT_EQ(early.dropped, 48u);
  early.dropped = 0;
  ASSERT_EQ(bus->Prepare(&s16, 0), S_OK);
  ASSERT_EQ(QkSnapshot_Attach(&late, bus), S_OK);
  ASSERT_NE(early.pData, nullptr);
  ASSERT_NE(late.pData, nullptr);
  const BYTE* buffer = early.pData;

  // Two feeds without reading: both blocks in order in one buffer.
  for (int i = 0; i < 96; ++i) block[i] = static_cast<int16_t>(i);
  ASSERT_EQ(bus->FeedSnapshots(&s16, block.data(), 0, 48), S_OK);
  for (int i = 0; i < 96; ++i) block[i] = static_cast<int16_t>(1000 + i);
  ASSERT_EQ(bus->FeedSnapshots(&s16, block.data(), 0, 48), S_OK);
  ASSERT_EQ(early.stored, 96u);
  auto* got = reinterpret_cast<const int16_t*>(early.pData);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[95], 95);
  EXPECT_EQ(got[96], 1000);
  EXPECT_EQ(got[191], 1095);
  EXPECT_EQ(std::memcmp(early.pData, late.pData, 96 * 4), 0);

  // The client reads 40 frames; the rest moves to the start when the next block comes.
  early.readOffset = 40;
  early.stored = 56;
  ASSERT_EQ(bus->FeedSnapshots(&s16, block.data(), 0, 48), S_OK);
  EXPECT_EQ(early.readOffset, 0u);
  EXPECT_EQ(early.stored, 104u);
  EXPECT_EQ(got[0], 80);  // frame 40, left

  // A format change while frames wait is refused for that record; the data stays as it was.
  const WAVEFORMATEX f32 = PcmFormat(32, 3);
  std::vector<float> fblock(2 * 48, 0.5f);
  late.stored = 0;  // this one was read empty: it takes the new format
  EXPECT_EQ(bus->FeedSnapshots(&f32, fblock.data(), 0, 48), S_OK);
  EXPECT_EQ(early.refused, 1u);
  EXPECT_EQ(early.stored, 104u);
  EXPECT_EQ(early.pFormat->wFormatTag, 1);
  EXPECT_EQ(late.pFormat->wFormatTag, 3);
  EXPECT_EQ(reinterpret_cast<const float*>(late.pData)[0], 0.5f);

  // A full buffer drops what does not fit; the buffer never moves.
  for (int i = 0; i < 20; ++i) bus->FeedSnapshots(&s16, block.data(), 0, 48);
  EXPECT_EQ(early.pData, buffer);
  EXPECT_EQ(early.stored, early.capacity);
  EXPECT_GT(early.dropped, 0u);
  EXPECT_EQ(early.stored + early.dropped, 104u + 20u * 48u);

  QkSnapshot_Destroy(&late);
  EXPECT_EQ(late.pBus, nullptr);
  EXPECT_EQ(bus->RemoveSnapshot(&late), S_FALSE);
  QkSnapshot_Destroy(&early);
  EXPECT_EQ(bus->FeedSnapshots(&s16, block.data(), 0, 48), S_FALSE);
  bus->Unprepare();
}

}  // namespace
