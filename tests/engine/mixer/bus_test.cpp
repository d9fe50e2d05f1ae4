// The busses: names and labels, gains, mute and solo, stored values, data clients, the
// preparation of a chain of busses, and the mixer's preferences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "fake_devices.h"

namespace {

// Narrows each 16-bit unit to one char and stops at the zero terminator. That is enough for the
// plain ASCII names used here; other characters would lose their upper bits.
std::string BusText(const WCHAR* s) {
  std::string out;
  for (; *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// The hardware end of a chain: records registrations and answers a fixed block size.
class HardwareBusDouble : public QkMixerInDefaults {
 public:
  // The recorder is borrowed, not owned, so it must outlive this object. The block size given here
  // is what GetBlockSize answers for the object's whole life.
  explicit HardwareBusDouble(CallRecorder* rec, DWORD block) : m_rec(rec), m_block(block) {}
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constants, so no Release made by a bus can destroy this object; the tests keep
  // it on the stack.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  // Writes down bus type, mask and mode as one string, so a test can compare the whole
  // registration at once. The answer comes from addAnswer, which lets a test play a target that
  // refuses.
  STDMETHOD(AddInputBus)(IQKMixerIn* bus, const WAVEFORMATEX*, DWORD mask, DWORD mode) override {
    m_rec->Add("hw.AddInputBus(" + std::to_string(bus->GetBusType()) + "," + std::to_string(mask) + "," +
               std::to_string(mode) + ")");
    return addAnswer;
  }
  STDMETHOD(RemoveInputBus)(IQKMixerIn* bus) override {
    m_rec->Add("hw.RemoveInputBus(" + std::to_string(bus->GetBusType()) + ")");
    return S_OK;
  }
  STDMETHOD(ReprepareFromInput)() override {
    m_rec->Add("hw.ReprepareFromInput");
    return S_OK;
  }
  STDMETHOD_(DWORD, GetBlockSize)() override { return m_block; }
  HRESULT addAnswer = S_OK;

 private:
  CallRecorder* m_rec;
  DWORD m_block;
};

// A data client that counts its references.
struct CountedClient : IUnknown {
  // Starts at 1 for the test's own reference. Release never deletes, so the count can still be
  // read after a bus has let the client go.
  std::atomic<LONG> refs{1};
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
};

// Builds a 32-bit float format (tag 3 is IEEE float in WAVEFORMATEX) with the derived fields kept
// consistent. For 48000 Hz and 2 channels the block align is 4 * 2 = 8 bytes and the byte rate
// 48000 * 8 = 384000. The braces leave the extra size at 0.
WAVEFORMATEX FloatFormat(DWORD rate, WORD channels) {
  WAVEFORMATEX f{};
  f.wFormatTag = 3;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 32;
  f.nBlockAlign = static_cast<WORD>(4 * channels);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

class BusTest : public ::testing::Test {
 protected:
  // The tests use the same mixer through two pointers: the class pointer for members outside the
  // interface, and itf, whose reference is the one given back in TearDown. ASSERT is used because
  // no test can run on a mixer that failed to initialise.
  void SetUp() override {
    mixer = CQKMixer::CQKMixerShared(nullptr, &cls);
    ASSERT_EQ(mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf)), S_OK);
    ASSERT_EQ(mixer->Init(MIXERTYPE_STEREO, 2, 1), S_OK);
  }
  // The busses go first, while their mixer is still alive. The final count of 0 also makes each
  // test fail if it leaves a reference on the mixer behind, so whatever a test obtains beyond the
  // owned list it has to release itself.
  void TearDown() override {
    for (auto* b : owned) b->Release();
    EXPECT_EQ(itf->Release(), 0u);
  }
  // A new virtual bus held by the test.
  CQKVMixerIn* NewBus(EBUSTYPE kind, IQKMixerIn* target = nullptr) {
    auto* b = new CQKVMixerIn(mixer, kind, 7);
    // This reference belongs to the test and is the one TearDown gives back through the owned
    // list. A test that releases a bus itself must take it out of that list first.
    b->AddRef();
    // A null target leaves the bus unrouted, which is the default for NewBus.
    b->SetRouteTarget(target);
    owned.push_back(b);
    return b;
  }
  CallRecorder rec;
  // Takes the address of rec, so rec has to stay declared before it: members are constructed in
  // declaration order.
  FakeAudioClass cls{&rec, 1, 1};
  CQKMixer* mixer = nullptr;
  IQKMixer* itf = nullptr;
  std::vector<CQKVMixerIn*> owned;
};

TEST_F(BusTest, NamesAndChannelLabels) {
  CQKVMixerIn* bus = NewBus(BUSTYPE_MAIN);
  WCHAR text[300], left[64], right[64];
  ASSERT_EQ(bus->GetName(text, 300), S_OK);
  EXPECT_EQ(BusText(text), "(None)");
  // A null buffer and a zero length are both refused as invalid arguments, each checked on a
  // different getter.
  EXPECT_EQ(bus->GetName(nullptr, 10), E_INVALIDARG);
  EXPECT_EQ(bus->GetDisplayName(text, 0), E_INVALIDARG);

  // The name is longer than the bus keeps, while the buffer of 300 used to read it back could hold
  // more than 259 characters. The cut therefore happens in the bus and not in the copy out.
  std::u16string longName(300, u'x');
  ASSERT_EQ(bus->SetName(longName.c_str()), S_OK);
  ASSERT_EQ(bus->GetName(text, 300), S_OK);
  EXPECT_EQ(BusText(text).size(), 259u);

  // No labels: the display name and the side; one label stored and both asked: both defaults.
  bus->SetDisplayName(u"Drums");
  // The return value tells where the text came from: S_OK for labels built from the display name,
  // S_FALSE for stored ones.
  EXPECT_EQ(bus->GetChannelLabels(left, 64, right, 64), S_OK);
  EXPECT_EQ(BusText(left), "Drums Left");
  EXPECT_EQ(BusText(right), "Drums Right");
  bus->SetChannelLabels(u"Kick", u"");
  EXPECT_EQ(bus->GetChannelLabels(left, 64, right, 64), S_OK);
  EXPECT_EQ(BusText(left), "Drums Left");
  // Asking for the left side alone needs only the left label, so the stored "Kick" now counts
  // although the right one is still empty.
  EXPECT_EQ(bus->GetChannelLabels(left, 64, nullptr, 0), S_FALSE);
  EXPECT_EQ(BusText(left), "Kick");
  bus->SetChannelLabels(u"Kick", u"Snare");
  EXPECT_EQ(bus->GetChannelLabels(left, 64, right, 64), S_FALSE);
  EXPECT_EQ(BusText(left) + "/" + BusText(right), "Kick/Snare");
  // With both labels stored, the answer stays S_FALSE even when there is no buffer to write to.
  EXPECT_EQ(bus->GetChannelLabels(nullptr, 0, nullptr, 0), S_FALSE);
  // The default label never exceeds its buffer.
  bus->SetChannelLabels(u"", u"");
  // Five letters and the terminator fill all six places, so " Left" is cut away completely.
  WCHAR small[6];
  EXPECT_EQ(bus->GetChannelLabels(small, 6, nullptr, 0), S_OK);
  EXPECT_EQ(BusText(small), "Drums");
}

TEST_F(BusTest, GainSelectorsPickBankAndSlots) {
  CQKVMixerIn* bus = NewBus(BUSTYPE_MAIN);
  // Each row gives a selector, the bank it reaches and the slots it writes. Several bits may share
  // one slot, as 0x600 does with slot 8, and one selector may write two, as 0x30 does with 2 and
  // 3. The last two rows show that 0x80000000 moves the write to bank 1, but together with
  // 0x40000000 it stays in bank 0.
  struct Case {
    DWORD selector;
    int bank;
    std::vector<int> slots;
  } cases[] = {{0x1, 0, {0}},       {0x2, 0, {1}},         {0x3, 0, {0, 1}},   {0x4, 0, {4}},
               {0x8, 0, {5}},       {0x30, 0, {2, 3}},     {0xC0, 0, {6, 7}},  {0x600, 0, {8}},
               {0x5000, 0, {10}},   {0x28000, 0, {12}},    {0x80000001, 1, {0}}, {0xC0000001, 0, {0}}};
  for (const Case& c : cases) {
    // A fresh bus for each row, so that a slot written by an earlier selector cannot hide a wrong
    // write in this one.
    CQKVMixerIn* b = NewBus(BUSTYPE_MAIN);
    ASSERT_EQ(b->SetGain(0.25, c.selector), S_OK) << std::hex << c.selector;
    for (int bank = 0; bank < 2; ++bank)
      for (int s = 0; s < 16; ++s) {
        bool hit = bank == c.bank && std::find(c.slots.begin(), c.slots.end(), s) != c.slots.end();
        // Slots 0 and 1 start at unity and the others at silence. The test value 0.25 differs from
        // both, so each of the 32 slots shows whether it was touched.
        double def = s < 2 ? 1.0 : 0.0;
        EXPECT_EQ(b->GainBank(bank)[s], hit ? 0.25 : def) << std::hex << c.selector << " bank " << bank << " slot " << s;
      }
    EXPECT_EQ(b->GetGain(c.selector), 0.25);
  }
  // A selector covering two slots writes both but reads only the first: after slot 1 alone moves
  // to 0.75, reading 0x3 still gives 0.5.
  EXPECT_EQ(bus->SetGain(0.5, 0x3), S_OK);
  bus->SetGain(0.75, 0x2);
  EXPECT_EQ(bus->GetGain(0x3), 0.5);  // slot 0
  // A selector that matches no slot is not an error: the write answers S_FALSE and the read gives
  // 0.0.
  EXPECT_EQ(bus->SetGain(0.1, 0x100), S_FALSE);
  EXPECT_EQ(bus->GetGain(0x100), 0.0);
}

TEST_F(BusTest, MuteSoloAndStoredValues) {
  CQKVMixerIn* bus = NewBus(BUSTYPE_MAIN);
  bus->SetMute(1);
  EXPECT_EQ(bus->IsMuted(), S_OK);
  // Mute and solo exclude each other, and the later call wins: soloing clears the mute set above,
  // and muting again clears the solo.
  EXPECT_EQ(bus->SetSolo(1), S_OK);
  EXPECT_EQ(bus->IsSolo(), S_OK);
  EXPECT_EQ(bus->IsMuteSet(), S_FALSE);
  bus->SetMute(1);
  EXPECT_EQ(bus->IsSolo(), S_FALSE);
  EXPECT_EQ(bus->IsMuteSet(), S_OK);
  bus->SetMute(0);
  // An implicit mute silences the bus without being its own mute. IsMuted reports the combined
  // state, while IsMuteSet reports only what SetMute stored.
  bus->SetImplicitMuteCount(1);
  EXPECT_EQ(bus->IsMuted(), S_OK);
  EXPECT_EQ(bus->IsSecondMuted(), S_OK);
  EXPECT_EQ(bus->IsMuteSet(), S_FALSE);
  EXPECT_EQ(bus->SetSecondMute(1), E_NOTIMPL);

  // Length in frames at the bus rate.
  bus->SetBusFormat(FloatFormat(48000, 2));
  // Lengths are in 100 ns units, so 10000000 is one second, or 48000 frames at 48000 Hz. The
  // format is set first because the conversion needs the rate.
  bus->SetLength(10000000);
  EXPECT_EQ(bus->LengthFrames(), 48000);

  // Properties: 64, 97 and 4096 stored, 96 accepted and ignored, the rest refused.
  DWORD v = 77;
  // The record length staying at 512 shows that 96 was accepted without being stored; 97 then
  // changes it to 77.
  EXPECT_EQ(bus->SetPropertyEx(96, &v), S_OK);
  EXPECT_EQ(bus->PeakRecordLength(), 512u);
  EXPECT_EQ(bus->SetPropertyEx(97, &v), S_OK);
  EXPECT_EQ(bus->PeakRecordLength(), 77u);
  EXPECT_EQ(bus->SetPropertyEx(4096, &v), S_OK);
  EXPECT_EQ(bus->Property4096(), 77u);
  EXPECT_EQ(bus->SetPropertyEx(5, &v), E_NOTIMPL);
  // SetProperty takes a narrower set of ids than SetPropertyEx: 97 is refused here though it was
  // accepted above, while 64 is stored.
  EXPECT_EQ(bus->SetProperty(97, &v), E_NOTIMPL);
  EXPECT_EQ(bus->SetProperty(64, &v), S_OK);
  EXPECT_EQ(bus->Preference64(), 77u);

  // The second argument is a mask of sides. Mask 3 sets both to 0.5, then mask 2 changes only the
  // second to 0.25. Reading with 9, which includes bit 0, gives the first side's value.
  bus->SetOutputTrim(0.5, 3);
  bus->SetOutputTrim(0.25, 2);
  EXPECT_EQ(bus->GetOutputTrim(1), 0.5);
  EXPECT_EQ(bus->GetOutputTrim(2), 0.25);
  EXPECT_EQ(bus->GetOutputTrim(9), 0.5);
  EXPECT_EQ(bus->GetIndex(), -2);
  EXPECT_EQ(bus->GetOption1(), 1u);
  bus->SetOption1(0);
  EXPECT_EQ(bus->GetOption1(), 0u);
  EXPECT_EQ(bus->GetOption2(), 1u);
  bus->AdjustSecondCount(0);  // not below 0
  bus->AdjustSecondCount(1);
}

TEST_F(BusTest, ClientAddedTwiceIsReleasedTwice) {
  CQKVMixerIn* bus = NewBus(BUSTYPE_MAIN);
  IQKMixerDataProvider* provider = nullptr;
  ASSERT_EQ(bus->QueryInterface(IID_IQKMixerDataProvider, reinterpret_cast<void**>(&provider)), S_OK);
  CountedClient a, b;
  EXPECT_EQ(provider->AddClient(&a), S_OK);
  EXPECT_EQ(provider->AddClient(&a), S_OK);
  EXPECT_EQ(provider->AddClient(&b), S_OK);
  // One reference from the test plus one for each of the two adds.
  EXPECT_EQ(a.refs.load(), 3);
  // A single removal drops both entries of the same client, taking its count from 3 back to 1 and
  // leaving only b in the list.
  EXPECT_EQ(provider->RemoveClient(&a), S_OK);
  EXPECT_EQ(a.refs.load(), 1);
  EXPECT_EQ(bus->ClientCount(), 1);
  // Answers 0 although the test still holds the bus and goes on using it, so this figure must not
  // be read as the reference count of the bus.
  EXPECT_EQ(provider->Release(), 0u);
  // The last release of the bus lets the remaining client go.
  owned.clear();
  // The owned list was emptied beforehand so that TearDown does not release this bus a second
  // time.
  EXPECT_EQ(bus->Release(), 0u);
  EXPECT_EQ(b.refs.load(), 1);
}

TEST_F(BusTest, PreparationSizesBlocksAlongTheChain) {
  mixer->SetBufferLayout(1000000, 2);  // 100 ms, 2 buffers
  const WAVEFORMATEX f = FloatFormat(48000, 2);

  // Unrouted: the frames per buffer.
  CQKVMixerIn* lone = NewBus(BUSTYPE_MAIN);
  // 100 ms at 48000 Hz is 4800 frames, and split over 2 buffers that makes the 2400 expected
  // below.
  ASSERT_EQ(lone->Prepare(&f, 0), S_OK);
  EXPECT_EQ(lone->GetBlockSize(), 2400u);
  EXPECT_EQ(lone->Flags() & (QKBUS_PREPARED | QKBUS_RMS_METERS | QKBUS_PEAK_METERS | QKBUS_SPAN_METER),
            QKBUS_PREPARED | QKBUS_RMS_METERS | QKBUS_PEAK_METERS | QKBUS_SPAN_METER);
  EXPECT_EQ(lone->QueuedBlocks(), 10u);
  EXPECT_EQ(lone->SurroundBuffer(), nullptr);

  // bus -> master -> hardware: the hardware end registers the master first, the block size
  // flows back down.
  HardwareBusDouble hw(&rec, 512);
  CQKVMixerIn* master = NewBus(BUSTYPE_MASTER, &hw);
  CQKVMixerIn* bus = NewBus(BUSTYPE_MAIN, master);
  // Forgets the calls recorded so far, so the comparison below sees only what this preparation
  // causes.
  rec.Clear();
  // Preparing the lowest bus is enough: it brings its target up as well. The hardware double sees
  // one call, for the master, while the master counts the bus as its single input. Block size 512
  // instead of 2400 shows that the target's size replaces the one worked out from the buffers.
  ASSERT_EQ(bus->Prepare(&f, 0), S_OK);
  EXPECT_EQ(rec.Calls(), std::vector<std::string>{"hw.AddInputBus(2,3,0)"});
  EXPECT_EQ(master->Flags() & QKBUS_PREPARED, QKBUS_PREPARED);
  EXPECT_EQ(master->InputBusCount(), 1);
  EXPECT_EQ(bus->GetBlockSize(), 512u);
  EXPECT_EQ(bus->Prepare(&f, 0), S_OK);  // nothing the second time
  EXPECT_EQ(rec.Calls().size(), 1u);

  // Undoes the registration with the master, whose input count returns to 0. Calling it again on
  // an unprepared bus is harmless and still answers S_OK.
  ASSERT_EQ(bus->Unprepare(), S_OK);
  EXPECT_EQ(master->InputBusCount(), 0);
  EXPECT_EQ(bus->Flags() & QKBUS_PREPARED, 0u);
  EXPECT_EQ(bus->Unprepare(), S_OK);

  // A refusing target leaves the bus unprepared with the failure.
  HardwareBusDouble refusing(&rec, 512);
  refusing.addAnswer = E_FAIL;
  CQKVMixerIn* m2 = NewBus(BUSTYPE_MASTER, &refusing);
  EXPECT_EQ(m2->Prepare(&f, 0), E_FAIL);
  EXPECT_EQ(m2->Flags() & QKBUS_PREPARED, 0u);

  // Offline: meters off, 4 queued blocks.
  CQKVMixerIn* offline = NewBus(BUSTYPE_MAIN);
  ASSERT_EQ(offline->Prepare(&f, 1), S_OK);
  EXPECT_EQ(offline->Flags() & (QKBUS_RMS_METERS | QKBUS_PEAK_METERS | QKBUS_SPAN_METER), 0u);
  EXPECT_EQ(offline->QueuedBlocks(), 4u);
  float levels[2];
  // With the meters off there are no levels to give, which is reported as S_FALSE and not as a
  // failure.
  EXPECT_EQ(offline->GetRmsLevels(0, levels, 3), S_FALSE);

  // No buffers: block size 0, nothing set up.
  mixer->SetBufferLayout(1000000, 0);
  CQKVMixerIn* none = NewBus(BUSTYPE_MAIN);
  // S_OK alone does not prove that a bus is prepared; a caller has to look at the QKBUS_PREPARED
  // flag as well.
  EXPECT_EQ(none->Prepare(&f, 0), S_OK);
  EXPECT_EQ(none->Flags() & QKBUS_PREPARED, 0u);
}

TEST_F(BusTest, PreferenceTable) {
  DWORD v32 = 0xAAAA;
  // Values travel through an untyped pointer, so the variable must have the width its id expects:
  // ids 6 and 7 use 64 bits here, the others a DWORD.
  LONGLONG v64 = 0;
  // Before a mix format is set the rate reads as 0. The odd starting value of v32 proves that the
  // 0 was really written.
  EXPECT_EQ(itf->GetPref(18, &v32), S_OK);
  EXPECT_EQ(v32, 0u);
  mixer->SetMixFormat(FloatFormat(48000, 2));
  EXPECT_EQ(itf->GetPref(18, &v32), S_OK);
  EXPECT_EQ(v32, 48000u);

  mixer->SetBufferLayout(123, 2);
  // Id 7 accepts a write but does not take it over: 999 is answered with S_OK, yet reading gives
  // the 123 from SetBufferLayout.
  LONGLONG seven = 999;
  EXPECT_EQ(itf->SetPref(7, &seven), S_OK);
  EXPECT_EQ(itf->GetPref(7, &v64), S_OK);
  EXPECT_EQ(v64, 123);

  v32 = 1;
  EXPECT_EQ(itf->SetPref(200, &v32), E_NOTIMPL);
  EXPECT_EQ(itf->SetPref(4095, &v32), E_NOTIMPL);
  EXPECT_EQ(itf->SetPref(5000, &v32), E_NOTIMPL);
  DWORD p4096 = 9;
  // This value is handed on to the main busses and cannot be read back from the mixer, so the loop
  // checks it on each bus. The assertion of more than one bus makes sure that it reaches further
  // than the first.
  EXPECT_EQ(itf->SetPref(4096, &p4096), S_OK);
  const tQKLIST* mains = mixer->MainBusses();
  ASSERT_GT(mains->itemCount, 1);
  for (INT i = 0; i < mains->itemCount; ++i)
    EXPECT_EQ(reinterpret_cast<CQKBaseMixerIn**>(mains->items)[i]->Property4096(), 9u);
  EXPECT_EQ(itf->GetPref(4096, &v32), E_NOTIMPL);

  v32 = 0x5555;
  // An id without a value answers S_FALSE and leaves the caller's variable untouched, so callers
  // should initialise it.
  EXPECT_EQ(itf->GetPref(12, &v32), S_FALSE);
  EXPECT_EQ(v32, 0x5555u);

  struct Opt {
    DWORD id, bit;
  } opts[] = {{114, 0x1}, {115, 0x2}, {116, 0x4}, {130, 0x10}, {131, 0x20}};
  for (const Opt& o : opts) {
    // 3 is binary 11, so bit 0 is set and the option goes on, reading back as a plain 1. The 2
    // used further down is binary 10, with bit 0 clear, and switches the option off although it is
    // not zero.
    DWORD on = 3;  // bit 0 only counts
    ASSERT_EQ(itf->SetPref(o.id, &on), S_OK);
    EXPECT_EQ(mixer->Options() & o.bit, o.bit) << o.id;
    EXPECT_EQ(itf->GetPref(o.id, &v32), S_OK);
    EXPECT_EQ(v32, 1u);
    on = 2;
    itf->SetPref(o.id, &on);
    EXPECT_EQ(mixer->Options() & o.bit, 0u) << o.id;
  }
  LONGLONG p6 = 5000000;
  // Unlike id 7, id 6 keeps the value written to it.
  EXPECT_EQ(itf->SetPref(6, &p6), S_OK);
  EXPECT_EQ(itf->GetPref(6, &v64), S_OK);
  EXPECT_EQ(v64, 5000000);
  DWORD p64 = 48;
  EXPECT_EQ(itf->SetPref(64, &p64), S_OK);
  EXPECT_EQ(reinterpret_cast<CQKBaseMixerIn**>(mains->items)[0]->Preference64(), 48u);
  EXPECT_EQ(itf->GetPref(64, &v32), S_OK);
  EXPECT_EQ(v32, 48u);
}

// The context is the address of the caller's vector carried as an integer, so that vector must
// outlive the walk. Each visit must also bring a non-null value.
LONG CollectPrefs(IQKMixer*, ULONGLONG context, DWORD id, void* value) {
  auto* ids = reinterpret_cast<std::vector<DWORD>*>(context);
  ids->push_back(id);
  EXPECT_NE(value, nullptr);
  return 0;
}

TEST(MixerPrefs, SetMixerPrefsVisitsEveryIdInOrder) {
  std::vector<DWORD> ids;
  EXPECT_EQ(Mixer_SetMixerPrefs(CollectPrefs, reinterpret_cast<ULONGLONG>(&ids)), S_OK);
  // The order is part of the expectation, and it is not numeric: 116 comes before 115, for
  // example.
  EXPECT_EQ(ids, (std::vector<DWORD>{130, 112, 113, 131, 6, 7, 10, 11, 114, 116, 115, 96, 97, 64, 144, 145, 128, 129}));
  EXPECT_EQ(Mixer_SetMixerPrefs(nullptr, 0), E_POINTER);
}

}  // namespace

// Every slot of every bus class against the bus table: a slot the table gives a behaviour (the
// base class's, or the class's own) is not left on the "not implemented" default, and the slots
// the table marks 0x80004001 for the class answer it.
namespace {
// The defaults' own table: a slot a class did not override points at the same function.
struct BusSlotDefaults final : QkMixerInDefaults {
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 1; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
};

// Reads the function table pointer from the start of the object, relying on the COM binary layout.
// The argument must be the IQKMixerIn pointer itself, since a pointer to another base could lead
// to a different table.
void* const* BusSlots(IQKMixerIn* bus) { return *reinterpret_cast<void* const* const*>(bus); }

// The slots answering 0x80004001, called as the table names them.
HRESULT CallNotImplementedSlot(IQKMixerIn* b, int slot) {
  // A non-null marker, so that a method which forgets to clear its out pointer can be told from
  // one that clears it.
  void* p = reinterpret_cast<void*>(1);
  LONG id = 0;
  switch (slot) {
    case 50: return b->SetSecondMute(1);
    case 81: {
      HRESULT hr = b->Reserved81(&p);
      return p == nullptr ? hr : E_FAIL;  // the out pointer is cleared first
    }
    case 83: return b->Reserved83();
    case 95: return b->SetOutputRouting(0, 3);
    case 96: return b->GetOutputRouting(&id, 3);
    case 97: return b->IsRoutingRefused(0, 3);
    case 98: return b->IsSendTarget(nullptr);
    case 99: return b->SetInputPort(-2, nullptr, 3);
    case 101: return b->SetInstrument(nullptr, 0);
    case 102: return b->GetInstrumentInterface(reinterpret_cast<IUnknown**>(&p));
    case 105: {
      double ratio = 0;
      return b->GetFillRatio(&ratio);
    }
    case 126: return b->RenderSurroundPair(nullptr, 0, 0, 0, 0, 3, 1.0, nullptr, 0, nullptr, nullptr);
    case 127: return b->RenderMonitorSplit(nullptr, 0, 0, 0, 3, nullptr, 0, nullptr);
    case 142: return b->ApplySolo(0);
    case 143: return b->ApplySoloAlt(0);
    // A slot marked in the test's list but without a case here yields S_OK, which fails the
    // E_NOTIMPL check. A new entry in the list therefore needs a call here too.
    default: return S_OK;
  }
}
}  // namespace

TEST_F(BusTest, EverySlotOfEveryBusClassStandsAsTheTableSays) {
  BusSlotDefaults defaults;
  void* const* stub = BusSlots(&defaults);
  // Not made through NewBus, so TearDown knows nothing of it; the test releases it itself on the
  // last line.
  auto* hardware = new CQKMixerIn(mixer, 5);
  hardware->AddRef();
  struct Class {
    const char* name;
    IQKMixerIn* bus;
    std::vector<int> notImplemented;
  } classes[] = {
      {"virtual bus", NewBus(BUSTYPE_MAIN), {50, 81, 83, 105}},
      {"hardware bus", hardware, {50, 81, 83, 95, 96, 97, 98, 99, 101, 102, 126, 127, 142, 143}},
  };
  for (const Class& c : classes) {
    void* const* slots = BusSlots(c.bus);
    // Slots 0 to 2 are the IUnknown methods, which both classes have to define anyway. From 3 on,
    // an entry equal to the one in the defaults' table means that the method was never overridden.
    // Marked slots are called instead of compared.
    for (int slot = 3; slot <= 143; ++slot) {
      const bool marked = std::find(c.notImplemented.begin(), c.notImplemented.end(), slot) != c.notImplemented.end();
      if (marked)
        EXPECT_EQ(CallNotImplementedSlot(c.bus, slot), E_NOTIMPL) << c.name << " slot " << slot;
      else
        EXPECT_NE(slots[slot], stub[slot]) << c.name << " slot " << slot << " is left on the default";
    }
  }

  // The hardware bus answers the base's sends, records, port and graph queries: it is neither a
  // sender nor a send target, has no input port and no graph until one is asked for.
  IQKMixerIn* sender = nullptr;
  // The sender serves as the key for the input records below and comes with a reference that the
  // test has to give back.
  ASSERT_EQ(itf->AddBus(0x80000000u, &sender), S_OK);
  IQKMixerIn* h = hardware;
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(h->QueryInternalInterface(IID_IQKMixer, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // A hardware bus has no sends, so reads give zero and writes answer S_FALSE; neither is treated
  // as an error.
  EXPECT_EQ(h->GetSendLevel(BUSTYPE_MAIN, 0), 0.0);
  EXPECT_EQ(h->SetSendLevel(BUSTYPE_MAIN, 0, 1.0), S_FALSE);
  EXPECT_EQ(h->GetSendFlags(BUSTYPE_MAIN, 0), 0u);
  EXPECT_EQ(h->SetSendFlags(BUSTYPE_MAIN, 0, 1), S_FALSE);
  EXPECT_EQ(h->SetSendParams(BUSTYPE_MAIN, 0, 0.5f, 1, 2), S_FALSE);
  EXPECT_EQ(h->GetSendParams(BUSTYPE_MAIN, 0, nullptr, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(h->GetSendCount(), 0);
  EXPECT_EQ(h->GetSend(0, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(h->GetInputCount(), 0);
  EXPECT_EQ(h->GetInput(0, nullptr, nullptr), S_FALSE);
  IQKMixerOut* port = reinterpret_cast<IQKMixerOut*>(1);
  DWORD channel = 0;
  // With no port, -2 is returned, the port pointer is cleared and the channel mask becomes 3,
  // replacing the starting values.
  EXPECT_EQ(h->GetInputPort(&port, &channel), -2);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(channel, 3u);
  tQKINPUTRECORD record{};
  EXPECT_EQ(h->GetInputRecord(&record, sender), S_OK);  // made on first asking
  // Changed, stored and then read into a second, empty record, so the 0.25 must come from the bus
  // and not from the test's own copy.
  record.dLevel = 0.25;
  EXPECT_EQ(h->SetInputRecord(&record, sender), S_OK);
  EXPECT_EQ(h->GetInputCount(), 1);
  tQKINPUTRECORD back{};
  EXPECT_EQ(h->GetInputRecord(&back, sender), S_OK);
  EXPECT_EQ(back.dLevel, 0.25);
  EXPECT_EQ(h->RemoveInputRecord(sender), S_OK);
  // The first removal took the record away, so a second one finds nothing and says so with
  // S_FALSE.
  EXPECT_EQ(h->RemoveInputRecord(sender), S_FALSE);
  EXPECT_EQ(h->IsGraphActive(), S_FALSE);
  EXPECT_EQ(h->IsGraphRestarting(), S_OK);
  LONGLONG latency = 7;
  // The latency is overwritten with 0 even though the answer is S_FALSE.
  EXPECT_EQ(h->GetGraphLatency(&latency, 1), S_FALSE);
  EXPECT_EQ(latency, 0);
  EXPECT_EQ(h->SetTrackGraph(nullptr, 1), S_FALSE);
  // The enabled flag exists apart from any graph and starts at 1. Setting it to the value it
  // already has answers S_FALSE.
  EXPECT_EQ(h->IsGraphEnabled(), 1u);
  EXPECT_EQ(h->SetGraphEnabled(0), S_OK);
  EXPECT_EQ(h->SetGraphEnabled(0), S_FALSE);
  EXPECT_EQ(h->IsGraphEnabled(), 0u);
  sender->Release();
  // A count of 0 shows that neither the records nor the graph calls left a reference on the bus.
  // It has to go before TearDown expects the mixer's last release.
  EXPECT_EQ(hardware->Release(), 0u);
}
