// The outside objects' operations stand at their table positions: driver libraries and soft
// synths built elsewhere call and answer by position, not by name.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/mixer/qkaudiodev.h"
#include "mixer_fixture.h"

namespace {

// The table position of a virtual member function (x86-64 C++ ABI: a pointer to a virtual member
// holds 1 + the byte offset of its slot).
template <class PMF>
int SlotOf(PMF pmf) {
  // The copy below reads exactly two words, which is how this ABI lays out a pointer to member
  // function: first the function pointer or slot code, then the adjustment of the object pointer.
  // Any other size stops the build instead of giving a wrong slot.
  static_assert(sizeof(PMF) == 2 * sizeof(uintptr_t));
  uintptr_t words[2];
  std::memcpy(words, &pmf, sizeof(words));
  // Slot offsets are multiples of the pointer size, so adding 1 makes the word odd, while a
  // non-virtual member leaves a plain even function address here. No row expects -1, so an
  // operation that stops being virtual fails its row.
  if ((words[0] & 1) == 0) return -1;  // not virtual
  // For Release at position 2 the byte offset is 16 and the word holds 17, so (17 - 1) / 8 gives
  // 2. The second word, the object adjustment, plays no part.
  return static_cast<int>((words[0] - 1) / sizeof(void*));
}

// Positions count from the start of the whole table, inherited entries included: the three
// IUnknown operations take 0 to 2, so the first operation an enumerator adds, Next, stands at 3.
TEST(MixerContracts, OperationsStandAtTheirPositions) {
  struct Case {
    const char* name;
    int slot;
    // Written out by hand, not derived from the declarations, so a changed interface cannot move
    // both sides of the comparison together.
    int expected;
  };
  // A virtual member inserted or removed shifts everything declared after it. One more ahead of
  // Cue in IDriverModelDevice would turn 48, 49, 50 and 51 into 49 to 52, and those rows would
  // fail together.
  const Case cases[] = {
      {"dmd QueryInterface", SlotOf(&IDriverModelDevice::QueryInterface), 0},
      {"dmd Release", SlotOf(&IDriverModelDevice::Release), 2},
      {"dmd GetPosition", SlotOf(&IDriverModelDevice::GetPosition), 32},
      {"dmd GetClockValue", SlotOf(&IDriverModelDevice::GetClockValue), 33},
      {"dmd NegotiateFormat", SlotOf(&IDriverModelDevice::NegotiateFormat), 39},
      {"dmd EnableProcessing", SlotOf(&IDriverModelDevice::EnableProcessing), 47},
      {"dmd Cue", SlotOf(&IDriverModelDevice::Cue), 48},
      {"dmd Start", SlotOf(&IDriverModelDevice::Start), 49},
      {"dmd Stop", SlotOf(&IDriverModelDevice::Stop), 50},
      {"dmd SetRecordRange", SlotOf(&IDriverModelDevice::SetRecordRange), 51},
      {"synth GetName", SlotOf(&IQKSoftSynth::GetName), 7},
      {"synth SetAttached", SlotOf(&IQKSoftSynth::SetAttached), 26},
      {"synth GetAttached", SlotOf(&IQKSoftSynth::GetAttached), 27},
      {"synth Detach", SlotOf(&IQKSoftSynth::Detach), 37},
      {"synth Prepare", SlotOf(&IQKSoftSynth::Prepare), 38},
      {"synth Unprepare", SlotOf(&IQKSoftSynth::Unprepare), 39},
      {"synth Start", SlotOf(&IQKSoftSynth::Start), 40},
      {"synth Stop", SlotOf(&IQKSoftSynth::Stop), 41},
      {"synth Cue", SlotOf(&IQKSoftSynth::Cue), 42},
      {"synth Arm", SlotOf(&IQKSoftSynth::Arm), 43},
      {"synth Disarm", SlotOf(&IQKSoftSynth::Disarm), 44},
      {"synth GetInfo", SlotOf(&IQKSoftSynth::GetInfo), 50},
      {"synth GetOutput", SlotOf(&IQKSoftSynth::GetOutput), 51},
      {"synth GetPrimary", SlotOf(&IQKSoftSynth::GetPrimary), 52},
      {"group EnumMembers", SlotOf(&IQKSoftSynthGroup::EnumMembers), 59},
      {"enum Next", SlotOf(&IEnumQKSoftSynth::Next), 3},
      {"classes EnumInputs", SlotOf(&IAudioClasses::EnumInputs), 10},
      {"classes EnumOutputs", SlotOf(&IAudioClasses::EnumOutputs), 11},
      {"class GetClassKind", SlotOf(&IAudioClass::GetClassKind), 5},
      {"class SetClassThreadMode", SlotOf(&IAudioClass::SetClassThreadMode), 12},
      {"class SetBufferInfo", SlotOf(&IAudioClass::SetBufferInfo), 19},
      {"class Open", SlotOf(&IAudioClass::Open), 21},
      {"class EnumOutputs", SlotOf(&IAudioClass::EnumOutputs), 35},
      {"device GetRebuildFlags", SlotOf(&IAudioDevice::GetRebuildFlags), 8},
      {"device SetChannelMask", SlotOf(&IAudioDevice::SetChannelMask), 13},
      {"device QueryRecordOffset", SlotOf(&IAudioDevice::QueryRecordOffset), 22},
      {"device Open", SlotOf(&IAudioDevice::Open), 23},
      {"device Cue", SlotOf(&IAudioDevice::Cue), 31},
      {"device GetCounter", SlotOf(&IAudioDevice::GetCounter), 33},
      {"device EnumOutputs", SlotOf(&IAudioDevice::EnumOutputs), 37},
      {"out GetDisplayName", SlotOf(&IAudioOut::GetDisplayName), 12},
      {"out IsFormatSupported", SlotOf(&IAudioOut::IsFormatSupported), 18},
      {"out Open", SlotOf(&IAudioOut::Open), 19},
      {"out Cue", SlotOf(&IAudioOut::Cue), 23},
      {"out GetStatistic", SlotOf(&IAudioOut::GetStatistic), 27},
      {"out GetPlayedFrames", SlotOf(&IAudioOut::GetPlayedFrames), 29},
      {"out SetProperty", SlotOf(&IAudioOut::SetProperty), 35},
      {"in GetDisplayName", SlotOf(&IAudioIn::GetDisplayName), 8},
      {"in GetPeaks", SlotOf(&IAudioIn::GetPeaks), 21},
      {"in Open", SlotOf(&IAudioIn::Open), 24},
      {"in Prime", SlotOf(&IAudioIn::Prime), 29},
      {"in GetPositionFrames", SlotOf(&IAudioIn::GetPositionFrames), 32},
      {"in SetProperty", SlotOf(&IAudioIn::SetProperty), 36},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists every moved operation; the name
  // tells the rows apart, as they share this source line.
  for (const Case& c : cases) EXPECT_EQ(c.slot, c.expected) << c.name;
}

TEST(MixerContracts, UncalledPositionsAnswerNotImplemented) {
  // Declared before the fake, which keeps its address, so it is destroyed after it.
  CallRecorder rec;
  FakeDriverModelDevice dmd(&rec);
  // Calls go through the interface pointer, as an outside caller would make them.
  IDriverModelDevice* d = &dmd;
  EXPECT_EQ(d->Reserved3(), E_NOTIMPL);
  EXPECT_EQ(d->Reserved46(), E_NOTIMPL);
  // The fake answers through the interface, in call order.
  EXPECT_EQ(d->EnableProcessing(1), 1);
  EXPECT_EQ(d->Cue(5000, 1, 0), S_FALSE);
  // The whole list is compared, so this also shows that the two reserved calls above recorded
  // nothing.
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"dmd.EnableProcessing(1)", "dmd.Cue(5000)"}));
  IUnknown* u = nullptr;
  EXPECT_EQ(d->QueryInterface(qk_iid<IDriverModelDevice>(), reinterpret_cast<void**>(&u)), S_OK);
  // The query added a reference, and releasing it leaves the one the fake started with.
  EXPECT_EQ(u->Release(), 1u);
}

}  // namespace
